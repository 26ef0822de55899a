// Not an API header: MIME type names as the MIME database spells them.
#ifndef ZOMIMETYPENAME_P_H
#define ZOMIMETYPENAME_P_H

#include "zoservice_export.h"

#include <QMimeType>
#include <QString>

class QMimeDatabase;

// MIME type names are case-insensitive, while the database answers only the spelling it keeps
// (application/vnd.ms-excel.sheet.macroEnabled.12): a name in any other case, such as the
// lower-case names the cache stores, is first turned into the database's spelling.
namespace ZoMimeTypeName
{
// The type `name` stands for, in whatever case it is written, aliases resolved; an invalid
// type when the database knows no such name. The tools of this tree use it too, so it is exported.
ZOSERVICE_EXPORT QMimeType mimeTypeForName(const QMimeDatabase &db, const QString &name);
}

#endif

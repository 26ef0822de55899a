#include "zomimetypename_p.h"

#include <QHash>
#include <QMimeDatabase>
#include <QMutex>

namespace
{
// Every name and alias of the database, by its lower-case form. Made on the first name that
// the database does not know as written; the database itself stays as it was at process start.
QMutex s_spellingsMutex;
QHash<QString, QString> s_spellings;
bool s_spellingsKnown = false;

QString databaseSpelling(const QMimeDatabase &db, const QString &name)
{
    QMutexLocker locker(&s_spellingsMutex);
    if (!s_spellingsKnown) {
        const QList<QMimeType> types = db.allMimeTypes();
        for (const QMimeType &type : types) {
            s_spellings.insert(type.name().toLower(), type.name());
            const QStringList aliases = type.aliases();
            for (const QString &alias : aliases) {
                s_spellings.insert(alias.toLower(), alias);
            }
        }
        s_spellingsKnown = true;
    }
    return s_spellings.value(name.toLower());
}
}

QMimeType ZoMimeTypeName::mimeTypeForName(const QMimeDatabase &db, const QString &name)
{
    const QMimeType exact = db.mimeTypeForName(name);
    if (exact.isValid() || name.isEmpty()) {
        return exact;
    }
    const QString spelling = databaseSpelling(db, name);
    return spelling.isEmpty() ? exact : db.mimeTypeForName(spelling);
}

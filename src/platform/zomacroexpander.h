#ifndef ZOMACROEXPANDER_H
#define ZOMACROEXPANDER_H

#include "zoservice_export.h"

#include <QChar>
#include <QHash>
#include <QString>

/*
 * Single-character macros such as the "%u" and "%t" of command templates.
 */
namespace ZoMacroExpander
{
// text with every escape character followed by a key of map replaced by that key's text, in
// one pass from left to right: a replacement is never expanded again. The escape character
// doubled gives the escape character itself; followed by anything else (or at the end) it
// is kept as it is.
ZOSERVICE_EXPORT QString expandMacros(const QString &text, const QHash<QChar, QString> &map,
                                      QChar escape = QLatin1Char('%'));
}

#endif

/*
 * Scans the text once by index and appends to a separate result, so inserted text is never looked
 * at again.
 */
#include "zomacroexpander.h"

QString ZoMacroExpander::expandMacros(const QString &text, const QHash<QChar, QString> &map, QChar escape)
{
    QString result;
    result.reserve(text.size());
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        if (c != escape || i + 1 >= n) {
            result += c;
            continue;
        }
        const QChar key = text.at(i + 1);
        if (key == escape) {
            result += escape;
            ++i;
            continue;
        }
        const auto it = map.constFind(key);
        // An unknown key copies just the escape; the next round copies the key as ordinary text.
        if (it == map.constEnd()) {
            result += c;
            continue;
        }
        result += it.value();
        ++i;
    }
    return result;
}

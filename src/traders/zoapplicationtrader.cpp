#include "zoapplicationtrader.h"

bool ZoApplicationTrader::isSubsequence(const QString &pattern, const QString &text, Qt::CaseSensitivity cs)
{
    if (pattern.isEmpty()) {
        return false;
    }
    const bool ignoreCase = cs == Qt::CaseInsensitive;
    int matched = 0;
    for (const QChar c : text) {
        const QChar wanted = pattern.at(matched);
        if (ignoreCase ? c.toLower() == wanted.toLower() : c == wanted) {
            if (++matched == pattern.size()) {
                return true;
            }
        }
    }
    return false;
}

#ifndef ZOAPPLICATIONTRADER_H
#define ZOAPPLICATIONTRADER_H

#include "zoservice_export.h"

#include <QString>

/*
 * Questions about applications that need no query language.
 */
namespace ZoApplicationTrader
{

/*
 * True when every character of `pattern` occurs in `text` in the same order, not necessarily
 * next to each other ("vm" in "vim"). With Qt::CaseInsensitive the characters are compared
 * after QChar::toLower. An empty pattern is never a subsequence.
 */
ZOSERVICE_EXPORT bool isSubsequence(const QString &pattern, const QString &text, Qt::CaseSensitivity cs);

}

#endif

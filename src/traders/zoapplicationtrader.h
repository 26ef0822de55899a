#ifndef ZOAPPLICATIONTRADER_H
#define ZOAPPLICATIONTRADER_H

#include "zoservice.h"
#include "zoservice_export.h"

#include <QList>
#include <QString>

#include <functional>

/*
 * Questions about applications that need no query language. Every answer holds services of the
 * caller's own: changing one through the builder's setters changes no other answer.
 */
namespace ZoApplicationTrader
{
// Asked for every candidate; an empty function keeps all.
using FilterFunc = std::function<bool(const ZoServicePtr &)>;

// Every application that passes `filter` and may be shown in the current desktop, in the
// cache's order. Empty without cache.
ZOSERVICE_EXPORT QList<ZoServicePtr> query(FilterFunc filter = FilterFunc());

/*
 * The applications associated with the MIME type (an alias finds its canonical type; a
 * "x-scheme-handler/" name is taken as given), best first, that pass `filter`; applications
 * hidden in the current desktop are included. Services that are not applications never are.
 * Empty, with a warning, for a type neither the MIME database nor the cache knows.
 */
ZOSERVICE_EXPORT QList<ZoServicePtr> queryByMimeType(const QString &mimeType, FilterFunc filter = FilterFunc());

// The first of queryByMimeType(mimeType), whether or not it may be used as a default; null when
// there is none.
ZOSERVICE_EXPORT ZoServicePtr preferredService(const QString &mimeType);

/*
 * Makes `service` the user's default for the MIME type: the only entry under the type in
 * "Default Applications" of the user's "mimeapps.list", and the first under it in "Added
 * Associations"; in "filetypesrc" the type is no longer embedded ("EmbedSettings",
 * "embed-TYPE" = false). Every other group, key and comment of the files stays. Does nothing for
 * an empty type or a null or invalid service. Queries see the change once the cache has been
 * rebuilt from the changed file. A file that cannot be written is left as it was, with a
 * warning from the configuration layer.
 */
ZOSERVICE_EXPORT void setPreferredService(const QString &mimeType, ZoServicePtr service);

/*
 * True when every character of `pattern` occurs in `text` in the same order, not necessarily
 * next to each other ("vm" in "vim"). With Qt::CaseInsensitive the characters are compared
 * after QChar::toLower. An empty pattern is never a subsequence.
 */
ZOSERVICE_EXPORT bool isSubsequence(const QString &pattern, const QString &text, Qt::CaseSensitivity cs);

}

#endif

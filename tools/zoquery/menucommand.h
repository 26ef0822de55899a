// zoquery menu [PATH]: the menu tree below a group, in layout order.
#ifndef ZOQUERY_MENUCOMMAND_H
#define ZOQUERY_MENUCOMMAND_H

#include <QByteArray>
#include <QString>

struct ZoQueryMenuResult {
    // 0 on success, 1 when there is no menu group of that path.
    int status = 0;
    // UTF-8 text for standard output.
    QByteArray output;
    // For standard error when status is not 0.
    QString error;
};

/*
 * The menu tree below `path` (the root for an empty path; "Games", "Games/" and "/Games/" name
 * the same group) as the user sees it: in layout order, with separators, without entries that
 * are not for display.
 *
 * Text: one line per entry, indented by two spaces per level; a group as its caption followed
 * by "/", an application as its menu id, a separator as "----".
 * JSON: an array of objects with "kind" "group" (with "path", "caption", "icon", "comment",
 * "children"), "application" (with "storageId", "name", "entryPath", "desktopEntryName",
 * "menuId", "exec", "type") or "separator".
 */
ZoQueryMenuResult zoqueryMenu(const QString &path, bool json);

#endif

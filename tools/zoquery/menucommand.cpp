/*
 * Turns one menu group into either indented text lines or nested JSON objects. The requested path
 * is normalized and looked up, and a recursive writer then walks the group's children, descending
 * into subgroups as it meets them. Both formats draw on the same child list and the same record of
 * groups currently being walked, which stops the recursion when a group turns up inside itself.
 * Nothing is printed here: output, or an error with a non-zero status, goes back to the caller.
 */
#include "menucommand.h"

#include "zoservice.h"
#include "zoservicegroup.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QStringList>

namespace
{
// A damaged cache may hold a group among its own descendants; the walk ends there.
constexpr int MaxDepth = 64;
const QString SeparatorLine = QStringLiteral("----");

// Brings the spellings of a path to one form, without leading slashes and with one added at the
// end if missing: "/Games" becomes "Games/". "/" and the empty path both become empty, meaning the
// root, so no slash is appended then.
QString normalizedPath(const QString &path)
{
    QString result = path;
    while (result.startsWith(QLatin1Char('/'))) {
        result.remove(0, 1);
    }
    if (!result.isEmpty() && !result.endsWith(QLatin1Char('/'))) {
        result.append(QLatin1Char('/'));
    }
    return result;
}

// The single source of children for both writers, so text and JSON show the same entries in the
// same order.
QList<ZoVarnexEntryPtr> visibleChildren(const ZoServiceGroupPtr &group)
{
    return group->entries(true, true, true, false);
}

QJsonObject applicationObject(const ZoService *service)
{
    QJsonObject object;
    object.insert(QStringLiteral("kind"), QStringLiteral("application"));
    object.insert(QStringLiteral("storageId"), service->storageId());
    object.insert(QStringLiteral("name"), service->name());
    object.insert(QStringLiteral("entryPath"), service->entryPath());
    object.insert(QStringLiteral("desktopEntryName"), service->desktopEntryName());
    object.insert(QStringLiteral("menuId"), service->menuId());
    object.insert(QStringLiteral("exec"), service->exec());
    object.insert(QStringLiteral("type"), service->type());
    return object;
}

// Use a fresh writer for each walk: lines keeps growing with every writeText call. writeJson
// leaves lines alone and returns its result instead.
class TreeWriter
{
public:
    void writeText(const ZoServiceGroupPtr &group, int depth)
    {
        if (!enter(group, depth)) {
            return;
        }
        const QString indent(2 * depth, QLatin1Char(' '));
        const QList<ZoVarnexEntryPtr> children = visibleChildren(group);
        for (const ZoVarnexEntryPtr &child : children) {
            // An entry that is neither a separator, a group nor a service is passed over. The type
            // tests are also what makes the casts below valid.
            if (child->isSeparator()) {
                lines.append(indent + SeparatorLine);
            } else if (child->isType(EntryTypeServiceGroup)) {
                const ZoServiceGroupPtr sub(static_cast<ZoServiceGroup *>(child.data()));
                // The caption is written before the recursion decides whether to enter, so a group
                // refused by enter still shows its own line, with nothing below it. At depth 2 the
                // line starts with four spaces.
                lines.append(indent + sub->caption() + QLatin1Char('/'));
                writeText(sub, depth + 1);
            } else if (child->isType(EntryTypeService)) {
                lines.append(indent + static_cast<const ZoService *>(child.data())->menuId());
            }
        }
        leave(group);
    }

    QJsonArray writeJson(const ZoServiceGroupPtr &group, int depth)
    {
        QJsonArray array;
        // A refused group yields an empty array, so its object in the parent still has a
        // "children" key.
        if (!enter(group, depth)) {
            return array;
        }
        const QList<ZoVarnexEntryPtr> children = visibleChildren(group);
        for (const ZoVarnexEntryPtr &child : children) {
            if (child->isSeparator()) {
                array.append(QJsonObject{{QStringLiteral("kind"), QStringLiteral("separator")}});
            } else if (child->isType(EntryTypeServiceGroup)) {
                const ZoServiceGroupPtr sub(static_cast<ZoServiceGroup *>(child.data()));
                QJsonObject object;
                object.insert(QStringLiteral("kind"), QStringLiteral("group"));
                object.insert(QStringLiteral("path"), sub->relPath());
                object.insert(QStringLiteral("caption"), sub->caption());
                object.insert(QStringLiteral("icon"), sub->icon());
                object.insert(QStringLiteral("comment"), sub->comment());
                object.insert(QStringLiteral("children"), writeJson(sub, depth + 1));
                array.append(object);
            } else if (child->isType(EntryTypeService)) {
                array.append(applicationObject(static_cast<const ZoService *>(child.data())));
            }
        }
        leave(group);
        return array;
    }

    QStringList lines;

private:
    // Each true result must be matched by one leave after the children are done. After false,
    // leave must not be called: the path may belong to an outer call still at work, and removing
    // it would lift the protection against cycles.
    bool enter(const ZoServiceGroupPtr &group, int depth)
    {
        if (depth > MaxDepth || onPath.contains(group->relPath())) {
            return false;
        }
        onPath.insert(group->relPath());
        return true;
    }
    void leave(const ZoServiceGroupPtr &group) { onPath.remove(group->relPath()); }

    // Paths of the groups from the start down to the current one, not of all groups seen, so a
    // group that appears in two separate branches is written in both.
    QSet<QString> onPath;
};
}

ZoQueryMenuResult zoqueryMenu(const QString &path, bool json)
{
    ZoQueryMenuResult result;
    const QString relPath = normalizedPath(path);
    const ZoServiceGroupPtr group = ZoServiceGroup::group(relPath);
    // An empty relPath means that even the root is absent, which gets its own message. A group
    // that exists but has no visible children is a success with empty text or an empty array.
    if (!group) {
        result.status = 1;
        result.error = relPath.isEmpty() ? QStringLiteral("no menu in the cache")
                                         : QStringLiteral("no menu group \"%1\"").arg(relPath);
        return result;
    }
    TreeWriter writer;
    if (json) {
        result.output = QJsonDocument(writer.writeJson(group, 0)).toJson(QJsonDocument::Indented);
    } else {
        writer.writeText(group, 0);
        for (const QString &line : qAsConst(writer.lines)) {
            result.output += line.toUtf8() + '\n';
        }
    }
    return result;
}

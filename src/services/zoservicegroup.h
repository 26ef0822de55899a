#ifndef ZOSERVICEGROUP_H
#define ZOSERVICEGROUP_H

#include "zoservice.h"
#include "zoservice_export.h"
#include "zovarnexentry.h"

#include <QExplicitlySharedDataPointer>
#include <QFlags>
#include <QList>
#include <QString>
#include <QStringList>

class QDataStream;
class ZoServiceGroup;
class ZoServiceGroupPrivate;

using ZoServiceGroupPtr = QExplicitlySharedDataPointer<ZoServiceGroup>;

/*
 * One submenu of the application menu: caption, icon and comment from its ".directory" file,
 * the applications and submenus it holds, and the layout list that orders them.
 *
 * The path of a group is its menu path below the root with a trailing slash ("Games/Arcade/");
 * the root is "/". Hidden groups that collect the services naming a parent application have
 * the path "#parent#" followed by that application's name.
 *
 * A group read from the cache holds its children only when it was loaded deep (root(),
 * group() and childGroup() do that); the listings below reload a shallow group deep by its path.
 */
class ZOSERVICE_EXPORT ZoServiceGroup : public ZoVarnexEntry
{
public:
    using Ptr = ZoServiceGroupPtr;
    using List = QList<Ptr>;
    using SPtr = ZoVarnexEntryPtr;

    enum EntriesOption {
        NoOptions = 0x0,
        SortItems = 0x1,
        SkipNoDisplay = 0x2,
        WithSeparators = 0x4,
        GenericNameFirst = 0x8,
    };
    Q_DECLARE_FLAGS(EntriesOptions, EntriesOption)

    // A group with only its path (the hidden parent-application groups).
    explicit ZoServiceGroup(const QString &name);
    // A group described by the desktop-format file `configFile`; an empty name stands for
    // `relPath` + ".directory". A relative file is looked for in the applications directories;
    // a file that cannot be read leaves the defaults (caption from the path, icon "folder").
    ZoServiceGroup(const QString &configFile, const QString &relPath);
    // Reader side, for the factory: `str` stands behind the type code of the group stored at
    // `offset`. On damaged data the group is invalid and the stream's status is no longer Ok.
    // With `deep` the children are resolved through the calling thread's cache.
    ZoServiceGroup(QDataStream &str, int offset, bool deep);
    ~ZoServiceGroup() override;

    QString relPath() const;
    QString caption() const;
    QString icon() const;
    QString comment() const;
    // The number of visible applications below this group, counted once and cached.
    int childCount() const;
    // The directory file's no-display test, or a caption beginning with ".".
    bool noDisplay() const;

    bool showEmptyMenu() const;
    void setShowEmptyMenu(bool b);
    bool showInlineHeader() const;
    void setShowInlineHeader(bool b);
    bool inlineAlias() const;
    void setInlineAlias(bool b);
    bool allowInline() const;
    void setAllowInline(bool b);
    // Inline only when the submenu has at most this many children; 4 until a layout option
    // sets it.
    int inlineValue() const;
    void setInlineValue(int i);

    QStringList suppressGenericNames() const;
    // The layout tokens: ":S" separator, ":M" remaining submenus, ":F" remaining applications,
    // ":A" both mixed, ":O" + option words, "/" + submenu name, or a menu id.
    QStringList layoutInfo() const;
    void setLayoutInfo(const QStringList &layout);
    // The well-known name under which the group can also be found; empty for most groups.
    QString baseGroupName() const;
    QString directoryEntryPath() const;

    // The children. Without sort, in stored order. With sort, in layout order: named entries
    // where the layout names them, the rest sorted by the user's locale. An empty list when the
    // group cannot be loaded from the cache.
    QList<SPtr> entries(bool sort, bool excludeNoDisplay, bool allowSeparators, bool sortByGenericName = false);
    QList<SPtr> entries(bool sort, bool excludeNoDisplay);
    QList<SPtr> entries(bool sort = false);

    // The subgroups, resp. the services, of the listing. A separator appears as a placeholder
    // (isSeparator() true, nothing else may be asked of it), only between two kept entries.
    List groupEntries(EntriesOptions options = NoOptions);
    ZoService::List serviceEntries(EntriesOptions options = NoOptions);

    // Builder side: appends a child.
    void addEntry(const SPtr &entry);

    // From the calling thread's cache, loaded deep; null when there is no such group.
    static Ptr root();
    // root() for an empty path.
    static Ptr group(const QString &relPath);
    // The hidden group of the services whose parent application is `parent`.
    static Ptr childGroup(const QString &parent);

    // The placeholder that stands for a separator in groupEntries().
    static Ptr separatorPlaceholder();

private:
    friend class ZoServiceGroupFactory;
    friend class ZoServiceGroupPrivate;
    friend class ZoBuildServiceGroupFactory;
    // The separator placeholder: no private part.
    ZoServiceGroup();
    Q_DISABLE_COPY(ZoServiceGroup)
    ZoServiceGroupPrivate *d_func();
    const ZoServiceGroupPrivate *d_func() const;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(ZoServiceGroup::EntriesOptions)

#endif

// Not an API header: the menu engine of the cache builder.
#ifndef ZOVFOLDERMENU_P_H
#define ZOVFOLDERMENU_P_H

#include "zomenuapplication_p.h"
#include "zoservice_export.h"

#include <QDomDocument>
#include <QDomElement>
#include <QHash>
#include <QList>
#include <QObject>
#include <QStringList>

#include <memory>
#include <vector>

class VFolderMenuPrivate;
class ZoMenuDirListings;

/*
 * Applications by menu id, as the engine's rules combine them: at most one per id, a later
 * insertion replacing the earlier one. The table compares the numbers the engine gives the ids
 * (ZoMenuApplication::menuNumber), so only registered records go in; it does not own them (the
 * engine does, for its lifetime). Iteration gives the applications in no meaningful order.
 */
class ZOSERVICE_TESTS_EXPORT ZoMenuItemTable
{
public:
    using const_iterator = std::vector<ZoMenuApplication *>::const_iterator;

    int size() const { return int(m_items.size()); }
    bool isEmpty() const { return m_items.empty(); }
    const_iterator begin() const { return m_items.begin(); }
    const_iterator end() const { return m_items.end(); }

    // By the engine's number of a menu id; null when absent.
    ZoMenuApplication *find(int menuNumber) const;
    void insert(ZoMenuApplication *application);
    void remove(int menuNumber);
    // Calls `keep` for every application: it returns the application to hold in its place (one
    // of the same menu id) or null to drop it.
    template<typename Keep>
    void retain(Keep keep);
    void reserve(int count);
    void clear();
    // The applications in the order of their menu ids.
    std::vector<ZoMenuApplication *> sortedByMenuId() const;

    // By menu id text, walking the whole table: for tests and tools, not for the engine's work.
    ZoMenuApplicationPtr value(const QString &menuId) const;
    bool contains(const QString &menuId) const;
    QStringList keys() const;

private:
    int slotOf(int menuNumber) const;
    void rebuildSlots(size_t slotCount);

    // Open addressing, linear probing; the number is kept in the slot so that probing reads no
    // record.
    struct Slot {
        int menuNumber = -1;
        int index = -1; // into m_items; -1: empty
    };
    std::vector<ZoMenuApplication *> m_items;
    std::vector<Slot> m_slots;
};

template<typename Keep>
void ZoMenuItemTable::retain(Keep keep)
{
    size_t kept = 0;
    for (ZoMenuApplication *application : m_items) {
        if (ZoMenuApplication *replacement = keep(application)) {
            m_items[kept++] = replacement;
        }
    }
    if (kept != m_items.size()) {
        m_items.resize(kept);
        rebuildSlots(m_slots.size());
    }
}

/*
 * Turns the XDG menu definition into a tree of menu nodes.
 *
 * The engine finds the root menu file, reads it and every file merged into it, and rewrites the
 * document until each <Menu> holds its complete, de-duplicated content. It then walks that
 * document in three passes: pass 0 creates the nodes and loads the applications of every
 * <AppDir> and <LegacyDir> into pools, pass 1 applies the rules of ordinary menus, pass 2 those
 * of <OnlyUnallocated> menus against what nobody took and performs the <Move>s; the layouts are
 * computed last.
 *
 * Applications come from a ZoMenuApplicationSource. The engine owns the tree; one engine serves
 * one build. Bad input (missing or broken files, loops through merges or symbolic links, absurd
 * nesting or size) costs a warning and the part concerned, never the build.
 */
class ZOSERVICE_TESTS_EXPORT VFolderMenu : public QObject
{
    Q_OBJECT
public:
    using ItemTable = ZoMenuItemTable; // menu id -> application

    struct AppPool {
        struct Member {
            int menuNumber;
            ZoMenuApplication *application;
        };
        // Category -> the applications read into the pool that name it; indexPools keeps those
        // the pool still holds (the winners of their ids, not yet dropped).
        QHash<QString, std::vector<Member>> categories;
        ItemTable applications; // every application loaded into the pool, by desktop-file id
    };

    class ZOSERVICE_TESTS_EXPORT MenuNode
    {
    public:
        MenuNode();
        ~MenuNode();
        MenuNode(const MenuNode &) = delete;
        MenuNode &operator=(const MenuNode &) = delete;

        // The first submenu of that name, or null.
        MenuNode *subMenu(const QString &name) const;

        QString name;
        QString directoryFile; // absolute; empty when none was found
        std::vector<std::unique_ptr<MenuNode>> subMenus; // in creation order
        ItemTable items;
        ItemTable excludedItems; // kept for merging nodes
        QDomElement defaultLayout;
        QDomElement layout;
        bool deleted = false;
        QStringList layoutList; // the layout tokens read back by the menu groups
        AppPool *pool = nullptr; // owned by the engine
    };

    // `source` must outlive the engine.
    explicit VFolderMenu(ZoMenuApplicationSource *source, QObject *parent = nullptr);
    ~VFolderMenu() override;

    // Builds the tree from the menu file `fileName` ("applications.menu" for the builder) and
    // returns its root, owned by the engine. Never null: a missing or unreadable root file gives
    // a root without name, items or submenus, and the default application directories are still
    // read, so every application reaches the source's registerApplication.
    MenuNode *buildMenuTree(const QString &fileName);
    MenuNode *rootNode() const;

    // Tracing is on when `id` is not empty: the decisions about that menu id go to standard output.
    void setTraceId(const QString &id);

    // Starts listing the application directories `dirs` and everything below them on threads
    // of their own, for an engine made later that is given the listings (setDirectoryListings):
    // it then reads each directory's listing from there instead of listing it again. A listing
    // made ahead is used once; the threads end with the last holder of the result.
    static std::shared_ptr<ZoMenuDirListings> listDirectoriesAhead(const QStringList &dirs);
    void setDirectoryListings(const std::shared_ptr<ZoMenuDirListings> &listings);

    // With a directory set, every pass writes its state there ("NN-pass.xml" / "NN-pass.txt").
    void setDumpDirectory(const QString &directory);

    // Every directory that can influence the menu, sorted, without entries whose ancestor is listed.
    QStringList watchedDirectories() const;

    // The applications handed to registerApplication, in that order.
    QList<ZoMenuApplicationPtr> registeredApplications() const;

    // -- The steps below are the engine's own; they are public for the tests. --

    // Reads `fileName` and every file merged into it into document(), expanded.
    void loadRootMenu(const QString &fileName);
    QDomDocument document() const;

    QStringList defaultApplicationDirs() const;
    QStringList defaultDirectoryDirs() const;

    // The absolute path of a menu file, honouring XDG_MENU_PREFIX; empty when not found.
    QString findMenuFile(const QString &fileName) const;
    // A directory ending in "/", or empty when a relative directory is found nowhere.
    QString resolveDir(const QString &dir, const QString &baseDir, bool keepRelative) const;

    static QStringList parseLayout(const QDomElement &element);
    static QString layoutOptions(const QDomElement &element);

private:
    Q_DECLARE_PRIVATE(VFolderMenu)
    std::unique_ptr<VFolderMenuPrivate> const d_ptr;
};

#endif

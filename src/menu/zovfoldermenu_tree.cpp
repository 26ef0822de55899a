/*
 * Builds the node tree from the loaded menu document by walking the same Menu elements three
 * times. Pass 0 creates the nodes and reads application directories into pools, pass 1 applies the
 * rules of ordinary menus, and pass 2 applies those of OnlyUnallocated menus and then the moves.
 * Between the walks the pools are indexed, the second time without the applications already used,
 * so the order of the passes is fixed. During a walk the current node, the pool stack and the
 * directory search list describe the menu being visited, and each level undoes its own changes to
 * them on the way out.
 */
#include "zovfoldermenuengine_p.h"

// ------------------------------------------------------------------------------------------------
// Building: the tree
// ------------------------------------------------------------------------------------------------

VFolderMenu::MenuNode *VFolderMenu::buildMenuTree(const QString &fileName)
{
    Q_D(VFolderMenu);
    d->currentPool = nullptr;
    for (const QString &dir : menusDirectories()) {
        d->registerDirectory(dir);
    }
    loadRootMenu(fileName);

    // Drops what the previous build left, so a node pointer returned earlier is dangling from here
    // on. The current node, the pool stack and the scanned list hold plain pointers into the tree
    // and the pools, and therefore have to be emptied together with their owners.
    d->root.reset();
    d->currentNode = nullptr;
    d->legacyNodes.clear();
    d->poolStack.clear();
    d->allPools.clear();
    d->menuNumbers.clear();
    d->usedNumbers.clear();
    d->scanned.clear();
    d->registered.clear();
    d->directorySearchList.clear();
    d->directoryScans = 0;
    d->ruleEvaluations = 0;

    const QDomElement rootElement = d->doc.documentElement();
    // A null root element has no children to read, yet this pass still creates a nameless root
    // node, so the later passes have a node to work on.
    d->runPass("createNodes", [d, &rootElement] { return d->walkMenu(rootElement, 0, 1); });
    if (rootElement.isNull()) {
        d->runPass("loadFallbackApplications", [d] { return d->loadFallbackApplications(); });
    }
    d->runPass("settleApplications", [d] { return d->settleApplications(); });
    d->runPass("indexPools", [d] {
        d->indexPools(false);
        return true;
    });
    d->runPass("fillMenus", [d, &rootElement] { return d->walkMenu(rootElement, 1, 1); });
    // Rules in the last walk must see just what no ordinary Include took. The used marks are
    // complete only when pass 1 has visited the whole document, since a menu near its end may
    // still claim an application.
    d->runPass("dropAllocated", [d] {
        d->indexPools(true);
        return true;
    });
    d->runPass("fillUnallocatedAndMove", [d, &rootElement] { return d->walkMenu(rootElement, 2, 1); });
    // Runs after the moves, because they change which submenus a node has.
    d->runPass("layout", [d] {
        d->layoutTree(d->root.get(), QStringList{QStringLiteral(":M"), QStringLiteral(":F")}, 1);
        return true;
    });
    // The tree stays owned by the private object; the caller must neither delete it nor keep it
    // past the next build.
    return d->root.get();
}

// Visits one menu and, recursively, its submenus. The result is false if a menu was too deep or
// had no node, but its siblings are still walked.
bool VFolderMenuPrivate::walkMenu(const QDomElement &element, int pass, int depth)
{
    if (depth > MaxMenuDepth) {
        return false; // expandMenus already dropped such menus and said so
    }
    MenuNode *const parent = currentNode;
    // Entries are added only at the front, so the old length is enough to restore the list: with 2
    // entries on entry and 3 added, removing from the front until 2 remain leaves the outer menus'
    // entries untouched.
    const int searchListLength = directorySearchList.size();
    // Needs the whole element read ahead of any child: the name selects the node, and the
    // directories must be in the search list before createNode looks for the directory file.
    const MenuSettings settings = readMenuSettings(element, pass);
    MenuNode *const node = pass == 0 ? createNode(parent, settings) : (parent ? parent->subMenu(settings.name) : root.get());

    bool ok = node != nullptr; // a node is missing only if the document changed between passes
    if (node) {
        currentNode = node;
        if (pass == 0) {
            scanMenuDirectories(element);
        }
        loadPool();
        // The flag is read afresh from the element in each pass, so a menu's rules run in exactly
        // one of the two walks, even where several elements share a node.
        if ((pass == 1 && !settings.onlyUnallocated) || (pass == 2 && settings.onlyUnallocated)) {
            applyRules(element);
        }
        forEachChildElement(element, [&](const QDomElement &child) {
            if (child.tagName() == QLatin1String("Menu")) {
                // The recursive call stands before ok, as the short circuit would otherwise skip
                // all further submenus after one failure.
                ok = walkMenu(child, pass, depth + 1) && ok;
            } else if (pass == 0 && child.tagName() == QLatin1String("LegacyDir")) {
                // The legacy tree was read by scanMenuDirectories above; merging it here, among
                // the submenus, keeps document order.
                mergeLegacyNodes(child);
            }
        });
        // Waits until the submenus have been walked, because they are looked up by the names and
        // places pass 0 gave them. It also means that moves of inner menus happen before those of
        // the menus around them.
        if (pass == 2) {
            applyMoves(element);
        }
        unloadPool();
    }
    while (directorySearchList.size() > searchListLength) {
        directorySearchList.removeFirst();
    }
    currentNode = parent;
    return ok;
}

// Reads the settings of a menu (the last element of each kind wins) and puts its directory-file
// directories in front of the search list, where they stay until the menu is left.
VFolderMenuPrivate::MenuSettings VFolderMenuPrivate::readMenuSettings(const QDomElement &element, int pass)
{
    MenuSettings settings;
    forEachChildElement(element, [&](const QDomElement &child) {
        const QString tag = child.tagName();
        if (tag == QLatin1String("Name")) {
            settings.name = child.text();
        } else if (tag == QLatin1String("Directory")) {
            settings.directoryFileName = elementText(child);
        } else if (tag == QLatin1String("DirectoryDir")) {
            addDirectoryDir(child, pass);
        } else if (tag == QLatin1String("OnlyUnallocated")) {
            settings.onlyUnallocated = true;
        } else if (tag == QLatin1String("NotOnlyUnallocated")) {
            settings.onlyUnallocated = false;
        } else if (tag == QLatin1String("Deleted")) {
            settings.deleted = true;
        } else if (tag == QLatin1String("NotDeleted")) {
            settings.deleted = false;
        } else if (tag == QLatin1String("DefaultLayout")) {
            settings.defaultLayout = child;
        } else if (tag == QLatin1String("Layout")) {
            settings.layout = child;
        }
    });
    return settings;
}

void VFolderMenuPrivate::addDirectoryDir(const QDomElement &element, int pass)
{
    const QString dir = resolveDir(elementText(element), element.attribute(BaseDirAttribute), false);
    if (dir.isEmpty()) {
        return;
    }
    if (directorySearchList.size() >= MaxDirectorySearchList) {
        if (!warnedSearchList) {
            qCWarning(ZOSERVICE_VARNEX) << "More than" << MaxDirectorySearchList
                                        << "directory-file directories in effect; the rest is ignored";
            warnedSearchList = true;
        }
        return;
    }
    // The front is searched first, so a later entry outranks an earlier one and an inner menu's
    // entries outrank those of the menus around it.
    directorySearchList.prepend(dir);
    // A new .directory file there changes a caption.
    if (pass == 0) {
        registerDirectory(dir);
    }
}

// Pass 0: the parent's first submenu of that name (menus of one name share a node), or a new one.
VFolderMenu::MenuNode *VFolderMenuPrivate::createNode(MenuNode *parent, const MenuSettings &settings)
{
    MenuNode *node = parent ? parent->subMenu(settings.name) : root.get();
    if (!node) {
        auto created = std::make_unique<MenuNode>();
        created->name = settings.name;
        node = created.get();
        if (parent) {
            parent->subMenus.push_back(std::move(created));
        } else {
            root = std::move(created);
        }
    }
    // When several elements share the node, a failed lookup keeps the directory file found
    // earlier. The fields below are overwritten regardless: a first element marked Deleted and a
    // second one without the mark give a node that is not deleted.
    const QString directoryFile = findDirectoryFile(settings.directoryFileName);
    if (!directoryFile.isEmpty()) {
        node->directoryFile = directoryFile;
    }
    node->deleted = settings.deleted;
    node->defaultLayout = settings.defaultLayout;
    node->layout = settings.layout;
    return node;
}

bool VFolderMenuPrivate::countDirectoryScan()
{
    // The count goes up even when the answer is no: directory 1024 is still read, 1025 and later
    // ones are not.
    if (++directoryScans <= MaxDirectoryScans) {
        return true;
    }
    if (!warnedDirectoryScans) {
        qCWarning(ZOSERVICE_VARNEX) << "More than" << MaxDirectoryScans
                                    << "application and legacy directories; the rest is not read";
        warnedDirectoryScans = true;
    }
    return false;
}

void VFolderMenuPrivate::scanMenuDirectories(const QDomElement &element)
{
    forEachChildElement(element, [this](const QDomElement &child) {
        const QString tag = child.tagName();
        // The tag test comes first so that other elements don't use up the budget. The return
        // leaves just this child; the loop goes on with the next one.
        if ((tag == QLatin1String("AppDir") || tag == QLatin1String("LegacyDir")) && !countDirectoryScan()) {
            return;
        }
        if (tag == QLatin1String("AppDir")) {
            // Made before the path is resolved, so even an AppDir with an empty path leaves its
            // menu with a pool.
            createPool();
            const QString dir = resolveDir(elementText(child), child.attribute(BaseDirAttribute), false);
            if (!dir.isEmpty()) {
                registerDirectory(dir);
                scanAppDir(dir);
            }
        } else if (tag == QLatin1String("LegacyDir")) {
            // Has to precede the switch of the current node below, since the pool is attached to
            // whichever node is current and belongs to the menu, not to the temporary legacy node.
            createPool();
            const QString dir = resolveDir(elementText(child), child.attribute(BaseDirAttribute), false);
            if (dir.isEmpty()) {
                return;
            }
            MenuNode *const menuNode = currentNode;
            auto legacyNode = std::make_unique<MenuNode>();
            currentNode = legacyNode.get();
            registerDirectory(dir);
            QSet<QString> visited;
            scanLegacyDir(dir, child.attribute(QStringLiteral("prefix")), visited, 0);
            // Parked under the resolved path until mergeLegacyNodes collects it. If a menu names
            // the same directory twice, the later scan replaces the earlier one.
            legacyNodes[dir] = std::move(legacyNode);
            currentNode = menuNode;
        }
    });
}

// Rules take effect in document order: Include A followed by Exclude A leaves A out, the reverse
// order leaves it in.
void VFolderMenuPrivate::applyRules(const QDomElement &element)
{
    forEachChildElement(element, [this](const QDomElement &child) {
        const bool isInclude = child.tagName() == QLatin1String("Include");
        if (!isInclude && child.tagName() != QLatin1String("Exclude")) {
            return;
        }
        const QString before = isInclude ? QStringLiteral("Before <Include>") : QStringLiteral("Before <Exclude>");
        const QString after = isInclude ? QStringLiteral("After <Include>") : QStringLiteral("After <Exclude>");
        // Each rule element is evaluated and applied by itself, so two rules in one Include select
        // the union of their matches.
        for (QDomNode rule = child.firstChild(); !rule.isNull(); rule = rule.nextSibling()) {
            if (!rule.isElement()) {
                continue; // a comment or text selects nothing
            }
            const ItemTable result = evaluateRule(rule.toElement(), 1);
            trace(currentNode, result, before);
            if (isInclude) {
                include(currentNode->items, result);
                exclude(currentNode->excludedItems, result);
                // An Exclude does not take this mark back: an application included and then
                // excluded still counts as allocated and is not offered to OnlyUnallocated menus.
                markUsed(result);
            } else {
                exclude(currentNode->items, result);
                include(currentNode->excludedItems, result);
            }
            trace(currentNode, result, after);
        }
    });
}

void VFolderMenuPrivate::mergeLegacyNodes(const QDomElement &element)
{
    // Must resolve the path just as scanMenuDirectories did, because the result is the lookup key.
    const QString dir = resolveDir(elementText(element), element.attribute(BaseDirAttribute), false);
    auto it = legacyNodes.find(dir);
    if (dir.isEmpty() || it == legacyNodes.end()) {
        return;
    }
    // Ownership is taken before the entry is erased, which would otherwise destroy the node. A
    // second LegacyDir of the same path then finds nothing and is skipped.
    std::unique_ptr<MenuNode> legacyNode = std::move(it->second);
    legacyNodes.erase(it);
    mergeNodes(currentNode, std::move(legacyNode), false);
}

void VFolderMenuPrivate::applyMoves(const QDomElement &element)
{
    forEachChildElement(element, [this](const QDomElement &child) {
        if (child.tagName() != QLatin1String("Move")) {
            return;
        }
        QString oldPath;
        QString newPath;
        forEachChildElement(child, [&](const QDomElement &part) {
            if (part.tagName() == QLatin1String("Old")) {
                oldPath = part.text();
            } else if (part.tagName() == QLatin1String("New")) {
                newPath = part.text();
            }
        });
        int oldDepth = 0;
        int newDepth = 0;
        // For example, "/Games//Old/" becomes "Games/Old" with a depth of 2, while "/" becomes
        // empty, so a menu cannot name itself as source or target.
        oldPath = normalizedMenuPath(oldPath, &oldDepth);
        newPath = normalizedMenuPath(newPath, &newDepth);
        if (oldPath.isEmpty() || newPath.isEmpty()) {
            return;
        }
        if (newDepth > MaxMenuDepth || oldDepth > MaxMenuDepth) {
            qCWarning(ZOSERVICE_VARNEX) << "Move of" << oldPath.left(80) << "ignored: its paths are deeper than"
                                        << MaxMenuDepth << "menus";
            return;
        }
        // Both paths are relative to the current menu. The node is detached before it is inserted,
        // and an Old path that matches nothing makes the move a no-op. Moves run one after
        // another, each on the tree the previous one left.
        std::unique_ptr<MenuNode> moved = takeNode(currentNode, oldPath);
        if (moved) {
            insertNode(currentNode, newPath, std::move(moved), true);
        }
    });
}

// -- pools --

void VFolderMenuPrivate::createPool()
{
    // A menu's second AppDir or LegacyDir ends here and shares the pool made for its first.
    if (currentPool) {
        return;
    }
    auto pool = std::make_unique<AppPool>();
    pool->categories.reserve(PoolCategoriesCapacity);
    pool->applications.reserve(PoolApplicationsCapacity);
    currentPool = pool.get();
    poolStack.prepend(currentPool);
    // This list owns the pool; the stack and the node keep plain pointers, which stay valid when
    // the vector grows because the pool itself is on the heap.
    allPools.push_back(std::move(pool));
    currentNode->pool = currentPool;
}

void VFolderMenuPrivate::loadPool()
{
    currentPool = currentNode->pool;
    if (!currentPool) {
        return;
    }
    // In pass 0 createPool has already pushed the pool of this menu. A second push would survive
    // unloadPool, which removes one entry, and would leave the pool in effect for menus outside
    // this one.
    if (poolStack.isEmpty() || poolStack.constFirst() != currentPool) {
        poolStack.prepend(currentPool);
    }
}

void VFolderMenuPrivate::unloadPool()
{
    // Read again from the node, since walking the submenus has changed the current pool. A menu
    // without a pool returns below and so leaves the outer menus' entries on the stack.
    currentPool = currentNode->pool;
    if (!currentPool) {
        return;
    }
    if (!poolStack.isEmpty() && poolStack.constFirst() == currentPool) {
        poolStack.removeFirst();
        currentPool = nullptr;
    }
}

/*
 * Keeps applications in a hash table keyed by menu number, and holds the construction, settings
 * and path lookups of the menu engine. The table pairs a dense list of application pointers with
 * open-addressed slots that store positions in that list, so a change to one must be matched in
 * the other. The path lookups turn the names written in menu files into real files and
 * directories, starting from the base directory of the file being read. Directories noted during a
 * build are collected in one list and thinned out when a caller asks what to watch.
 */
#include "zovfoldermenuengine_p.h"

// ------------------------------------------------------------------------------------------------
// Item tables
// ------------------------------------------------------------------------------------------------

namespace
{
constexpr int NoItem = -1;
// Slot counts start here and only double, so they stay powers of two and "count - 1" works as a
// bit mask.
constexpr size_t MinimumSlots = 16;

// Menu numbers are dense from 0; an odd multiplier spreads any run of them over distinct slots.
size_t slotHash(int menuNumber, size_t mask)
{
    // With mask 31 the numbers 1, 2 and 3 go to slots 17, 2 and 19. The product is unsigned, so
    // overflow just wraps.
    return (quint32(menuNumber) * 2654435761u) & mask;
}
}

// Linear probing: gives the slot holding the number, or else the free slot where it would go. The
// table must have slots and at least one must be free, or the search has no end; filling at most
// half of them ensures that.
int ZoMenuItemTable::slotOf(int menuNumber) const
{
    const size_t mask = m_slots.size() - 1;
    size_t slot = slotHash(menuNumber, mask);
    while (m_slots[slot].index != NoItem && m_slots[slot].menuNumber != menuNumber) {
        slot = (slot + 1) & mask;
    }
    return int(slot);
}

void ZoMenuItemTable::rebuildSlots(size_t slotCount)
{
    m_slots.assign(slotCount, Slot());
    if (slotCount == 0) {
        return;
    }
    const size_t mask = slotCount - 1;
    // The numbers in the list are distinct, so looking for a free slot is enough and no number has
    // to be compared.
    for (size_t i = 0; i < m_items.size(); ++i) {
        const int number = m_items[i]->menuNumber();
        size_t slot = slotHash(number, mask);
        while (m_slots[slot].index != NoItem) {
            slot = (slot + 1) & mask;
        }
        m_slots[slot] = Slot{number, int(i)};
    }
}

void ZoMenuItemTable::reserve(int count)
{
    // At most half full.
    size_t wanted = MinimumSlots;
    // Eight applications fit in 16 slots; a ninth needs 18, so the table goes to 32. A smaller
    // request later leaves the slots as they are.
    while (wanted < 2 * size_t(std::max(count, 0))) {
        wanted *= 2;
    }
    if (wanted > m_slots.size()) {
        m_items.reserve(size_t(count));
        rebuildSlots(wanted);
    }
}

void ZoMenuItemTable::clear()
{
    m_items.clear();
    // With no slots left, the next insert() sees a full table and builds new ones through
    // reserve().
    m_slots.clear();
}

ZoMenuApplication *ZoMenuItemTable::find(int menuNumber) const
{
    // An empty table may have no slots at all, and slotOf() must not be called then.
    if (m_items.empty()) {
        return nullptr;
    }
    const int index = m_slots[size_t(slotOf(menuNumber))].index;
    return index == NoItem ? nullptr : m_items[size_t(index)];
}

void ZoMenuItemTable::insert(ZoMenuApplication *application)
{
    Q_ASSERT(application && application->menuNumber() >= 0);
    // Growing comes before the slot is looked up: a rebuild replaces the slots and would leave the
    // reference below dangling.
    if (2 * (m_items.size() + 1) > m_slots.size()) {
        reserve(int(m_items.size()) + 1);
    }
    const int number = application->menuNumber();
    Slot &slot = m_slots[size_t(slotOf(number))];
    // A number already present keeps its position in the list and gets the new application, so the
    // latest insert wins.
    if (slot.index != NoItem) {
        m_items[size_t(slot.index)] = application;
        return;
    }
    slot = Slot{number, int(m_items.size())};
    m_items.push_back(application);
}

void ZoMenuItemTable::remove(int menuNumber)
{
    if (m_items.empty()) {
        return;
    }
    const size_t mask = m_slots.size() - 1;
    const size_t slot = size_t(slotOf(menuNumber));
    const int index = m_slots[slot].index;
    if (index == NoItem) {
        return;
    }
    // The last application takes the place of the removed one in the list.
    const size_t last = m_items.size() - 1;
    // The moved application's slot is looked up while the probe runs are still whole; after the
    // deletion below has begun, slotOf() could stop early at the hole. Removal therefore changes
    // the list order.
    if (size_t(index) != last) {
        ZoMenuApplication *moved = m_items[last];
        m_slots[size_t(slotOf(moved->menuNumber()))].index = index;
        m_items[size_t(index)] = moved;
    }
    m_items.pop_back();
    // Backward-shift deletion: every later entry of the run that may sit in the freed slot moves up.
    size_t hole = slot;
    // Simply emptying the slot would cut off entries that had probed past it. With 16 slots,
    // numbers 1, 17 and 33 all start at slot 1 and fill slots 1 to 3; removing 1 moves 17 to slot
    // 1 and 33 to slot 2, and slot 3 becomes free.
    for (size_t next = (hole + 1) & mask; m_slots[next].index != NoItem; next = (next + 1) & mask) {
        const size_t home = slotHash(m_slots[next].menuNumber, mask);
        // The entry may fill the hole when its home is not within (hole, next].
        const bool movable = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
        // Across the wrap, with the hole at 15 and the entry at 0, an entry whose home is 15
        // moves, while one whose home is 0 stays, since a search for it never passes slot 15.
        if (movable) {
            m_slots[hole] = m_slots[next];
            hole = next;
        }
    }
    m_slots[hole] = Slot();
}

ZoMenuApplicationPtr ZoMenuItemTable::value(const QString &menuId) const
{
    // The slots know numbers only, so a search by id walks the whole list, and contains() costs
    // the same.
    for (ZoMenuApplication *application : m_items) {
        if (application->menuId() == menuId) {
            return ZoMenuApplicationPtr(application);
        }
    }
    return ZoMenuApplicationPtr();
}

bool ZoMenuItemTable::contains(const QString &menuId) const
{
    return bool(value(menuId));
}

std::vector<ZoMenuApplication *> ZoMenuItemTable::sortedByMenuId() const
{
    // A copy is sorted because the slots refer to positions in m_items; reordering that list
    // itself would break them.
    std::vector<ZoMenuApplication *> sorted = m_items;
    sortByText(sorted, [](const ZoMenuApplication *application) -> const QString & { return application->menuId(); });
    return sorted;
}

QStringList ZoMenuItemTable::keys() const
{
    QStringList ids;
    ids.reserve(size());
    for (const ZoMenuApplication *application : m_items) {
        ids.append(application->menuId());
    }
    return ids;
}

// ------------------------------------------------------------------------------------------------
// Construction
// ------------------------------------------------------------------------------------------------

VFolderMenu::MenuNode::MenuNode()
{
    items.reserve(NodeItemsCapacity);
}

VFolderMenu::MenuNode::~MenuNode() = default;

VFolderMenu::MenuNode *VFolderMenu::MenuNode::subMenu(const QString &childName) const
{
    // The returned node still belongs to this one; a name without a child gives null.
    for (const auto &child : subMenus) {
        if (child->name == childName) {
            return child.get();
        }
    }
    return nullptr;
}

VFolderMenuPrivate::VFolderMenuPrivate(ZoMenuApplicationSource *source)
    : source(source)
{
    defaultAppDirs = ZoStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
    defaultDirectoryDirs = ZoStandardPaths::locateAll(QStandardPaths::GenericDataLocation,
                                                      QStringLiteral("desktop-directories"),
                                                      QStandardPaths::LocateDirectory);
    menuNumbers.reserve(MenuNumbersCapacity);
}

VFolderMenu::VFolderMenu(ZoMenuApplicationSource *source, QObject *parent)
    : QObject(parent)
    , d_ptr(new VFolderMenuPrivate(source))
{
    // The application scans call the source without testing it for null.
    Q_ASSERT(source);
}

VFolderMenu::~VFolderMenu() = default;

void VFolderMenu::setTraceId(const QString &id)
{
    Q_D(VFolderMenu);
    d->traceId = id;
    // An empty id turns tracing off.
    d->tracing = !id.isEmpty();
}

void VFolderMenu::setDirectoryListings(const std::shared_ptr<ZoMenuDirListings> &listings)
{
    Q_D(VFolderMenu);
    // Has an effect only on directories scanned afterwards. Each listing is taken out when used,
    // and a scan without one lists the directory itself.
    d->listings = listings;
}

void VFolderMenu::setDumpDirectory(const QString &directory)
{
    Q_D(VFolderMenu);
    d->dumpDirectory = directory;
}

// ------------------------------------------------------------------------------------------------
// Lookups
// ------------------------------------------------------------------------------------------------

VFolderMenu::MenuNode *VFolderMenu::rootNode() const
{
    Q_D(const VFolderMenu);
    return d->root.get();
}

QDomDocument VFolderMenu::document() const
{
    Q_D(const VFolderMenu);
    // QDomDocument copies share one tree, so a change made through the result also shows in the
    // engine.
    return d->doc;
}

QStringList VFolderMenu::defaultApplicationDirs() const
{
    Q_D(const VFolderMenu);
    return d->defaultAppDirs;
}

QStringList VFolderMenu::defaultDirectoryDirs() const
{
    Q_D(const VFolderMenu);
    return d->defaultDirectoryDirs;
}

QList<ZoMenuApplicationPtr> VFolderMenu::registeredApplications() const
{
    Q_D(const VFolderMenu);
    return d->registered;
}

QStringList VFolderMenu::watchedDirectories() const
{
    Q_D(const VFolderMenu);
    QStringList sorted = d->watchedDirs;
    // Sorting puts a directory ahead of those below it, so comparing with the last one kept is
    // enough: "/a/", "/a/b/", "/c/" gives "/a/", "/c/".
    std::sort(sorted.begin(), sorted.end());
    QStringList result;
    for (const QString &dir : qAsConst(sorted)) {
        // Only a real ancestor drops a directory: "/a/menus" must not hide "/a/menus-extra/".
        if (result.isEmpty() || !isAncestorDirectory(result.constLast(), dir)) {
            result.append(dir);
        }
    }
    return result;
}

QString VFolderMenu::findMenuFile(const QString &fileName) const
{
    Q_D(const VFolderMenu);
    return d->findMenuFile(fileName);
}

QString VFolderMenu::resolveDir(const QString &dir, const QString &baseDir, bool keepRelative) const
{
    Q_D(const VFolderMenu);
    return d->resolveDir(dir, baseDir, keepRelative);
}

void VFolderMenuPrivate::registerDirectory(const QString &dir)
{
    if (!dir.isEmpty()) {
        watchedDirs.append(dir);
    }
}

void VFolderMenuPrivate::registerFile(const QString &file)
{
    const int slash = file.lastIndexOf(QLatin1Char('/'));
    if (slash >= 0) {
        // The directory is recorded, not the file: "/x/menus/a.menu" gives "/x/menus/". A name
        // without a slash records nothing.
        registerDirectory(file.left(slash + 1));
    }
}

QString VFolderMenuPrivate::findMenuFile(const QString &fileName) const
{
    if (QDir::isAbsolutePath(fileName)) {
        return QFileInfo(fileName).isFile() ? fileName : QString();
    }
    // A file entered by absolute path outside every "menus" directory has an absolute baseDir;
    // the files it names are then relative to it, not to the configuration search path.
    auto locate = [](const QString &relative) -> QString {
        if (QDir::isAbsolutePath(relative)) {
            return QFileInfo(relative).isFile() ? relative : QString();
        }
        return ZoStandardPaths::locate(QStandardPaths::GenericConfigLocation, QLatin1String("menus/") + relative,
                                       QStandardPaths::LocateFile);
    };
    const QString prefix = QString::fromLocal8Bit(qgetenv("XDG_MENU_PREFIX"));
    if (!prefix.isEmpty()) {
        const QFileInfo info(fileName);
        QString component = info.fileName();
        // With the prefix "my-" and base directory "x/", "sub/a.menu" is first sought as
        // "x/sub/my-a.menu", then as "x/sub/a.menu". A name that already has the prefix does not
        // get it twice.
        if (!component.startsWith(prefix)) {
            component.prepend(prefix);
        }
        const QString found = locate(QDir::cleanPath(currentFile.baseDir + info.path() + QLatin1Char('/') + component));
        if (!found.isEmpty()) {
            return found;
        }
    }
    return locate(QDir::cleanPath(currentFile.baseDir + fileName));
}

QString VFolderMenuPrivate::findDirectoryFile(const QString &fileName) const
{
    if (fileName.isEmpty()) {
        return QString();
    }
    if (QDir::isAbsolutePath(fileName)) {
        return QFileInfo(fileName).isFile() ? fileName : QString();
    }
    for (const QString &dir : directorySearchList) {
        // Plain concatenation, so the entries of the search list must end in "/". The first hit
        // wins.
        const QString candidate = dir + fileName;
        if (QFileInfo(candidate).isFile()) {
            return candidate;
        }
    }
    return QString();
}

QString VFolderMenuPrivate::resolveDir(const QString &dir, const QString &baseDir, bool keepRelative) const
{
    // An empty element names no directory (it would otherwise resolve to "menus/" itself).
    if (dir.isEmpty()) {
        return QString();
    }
    QString result = dir;
    if (QDir::isRelativePath(result)) {
        result.prepend(baseDir);
    }
    // Tested after the base directory was put in front: an absolute base makes the result
    // absolute, and it is then not searched for below "menus/".
    const bool relative = QDir::isRelativePath(result);
    if (relative && !keepRelative) {
        result = ZoStandardPaths::locate(QStandardPaths::GenericConfigLocation, QLatin1String("menus/") + result,
                                         QStandardPaths::LocateDirectory);
        // Found nowhere: nothing, never the working directory that an empty path would become.
        if (result.isEmpty()) {
            return QString();
        }
    }
    if (!(relative && keepRelative)) {
        // canonicalPath() is empty for a missing directory; the path as written is kept in that
        // case, so a non-empty result does not prove that the directory exists.
        const QString canonical = QDir(result).canonicalPath();
        if (!canonical.isEmpty()) {
            result = canonical;
        }
    }
    // Callers append names directly to the result, so each non-empty result ends in "/".
    if (!result.endsWith(QLatin1Char('/'))) {
        result.append(QLatin1Char('/'));
    }
    return result;
}

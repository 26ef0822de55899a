#include "zodirwalk_p.h"
#include "zovfoldermenu_p.h"

#include "zoservicelogging_p.h"
#include "zostandardpaths_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QStandardPaths>
#include <QTextStream>
#include <QXmlStreamReader>

#include <algorithm>
#include <utility>
#include <vector>
#include <cstdio>
#include <functional>
#include <map>
#include <cstring>


/*
 * Limits against hostile menus. Real menu files are a few kilobytes, nest a handful of levels and
 * merge a few dozen files; every limit is far above that and keeps the build bounded in time,
 * memory and stack depth whatever the files say.
 */
namespace
{
constexpr qint64 MaxMenuFileSize = 4 * 1024 * 1024; // one menu file
constexpr qint64 MaxMenuBytesPerBuild = 32 * 1024 * 1024; // all menu files of one build
constexpr int MaxMergedFiles = 1000; // files spliced into one document
constexpr int MaxMergeChain = 32; // files merging files merging files ...
constexpr int MaxElementDepth = 256; // element nesting within one file, checked before parsing
constexpr int MaxMenuDepth = 128; // <Menu> nesting of the expanded document
constexpr int MaxRuleDepth = 128; // <And>/<Or>/<Not> nesting
constexpr int MaxScanDepth = 64; // subdirectories below an application or legacy directory
constexpr int MaxLayoutItems = 4096; // items named by one layout element
constexpr int MaxMenus = 4096; // <Menu> elements of the expanded document
constexpr int MaxDirectoryScans = 1024; // <AppDir> and <LegacyDir> directories read per build
constexpr int MaxDirectorySearchList = 256; // <DirectoryDir> entries in effect at once
constexpr int MaxRuleEvaluations = 200000; // rule elements evaluated per build

// Capacities of the tables, sized for a typical desktop.
constexpr int MenuNumbersCapacity = 797;
constexpr int NodeItemsCapacity = 43;
constexpr int PoolCategoriesCapacity = 53;
constexpr int PoolApplicationsCapacity = 997;

const QLatin1String MenuSuffix(".menu");
const QLatin1String BaseDirAttribute("__BaseDir");
const QLatin1String BasePathAttribute("__BasePath");
// Canonical paths of the files through which an element was merged, root first, one per line.
// It plays the part of the file stack once the files have been left: expansion visits spliced
// content after the file is closed, so only the element itself can say where it came from.
const QLatin1String MergeChainAttribute("__MergeChain");

QString elementText(const QDomElement &element)
{
    return element.text().trimmed();
}

QString canonicalOrSelf(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

QString withoutMenuSuffix(const QString &name)
{
    return name.endsWith(MenuSuffix) ? name.chopped(MenuSuffix.size()) : name;
}

// Element children in document order; the next one is taken before the current one is handed
// out, so the caller may remove it.
template<typename Fn>
void forEachChildElement(const QDomElement &parent, Fn fn)
{
    QDomElement child = parent.firstChildElement();
    while (!child.isNull()) {
        const QDomElement next = child.nextSiblingElement();
        fn(child);
        child = next;
    }
}

QStringList menusDirectories()
{
    return ZoStandardPaths::locateAll(QStandardPaths::GenericConfigLocation, QStringLiteral("menus"),
                                      QStandardPaths::LocateDirectory);
}

// The deepest element nesting of `data`, read without building a tree: Qt's DOM parser is
// quadratic in the depth and its tree code recursive, so depth is checked first.
int elementDepth(const QByteArray &data, int limit)
{
    QXmlStreamReader reader(data);
    int depth = 0;
    int deepest = 0;
    while (!reader.atEnd()) {
        switch (reader.readNext()) {
        case QXmlStreamReader::StartElement:
            deepest = std::max(deepest, ++depth);
            if (deepest > limit) {
                return deepest;
            }
            break;
        case QXmlStreamReader::EndElement:
            --depth;
            break;
        default:
            break;
        }
    }
    return deepest; // a syntax error is left to the DOM parser, which reports it with a position
}

bool isAncestorDirectory(const QString &ancestor, const QString &path)
{
    if (!path.startsWith(ancestor)) {
        return false;
    }
    return ancestor.endsWith(QLatin1Char('/')) || path.size() == ancestor.size() || path.at(ancestor.size()) == QLatin1Char('/');
}

// Menu paths of <Move>: components separated by "/", empty components (leading, doubled or
// trailing slashes) dropped.
QString normalizedMenuPath(const QString &path, int *components)
{
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    *components = parts.size();
    return parts.join(QLatin1Char('/'));
}
}

namespace
{
struct MenuFileInfo {
    QString baseDir; // relative to a "menus" directory, empty or ending in "/"
    QString baseName;
    QString path; // absolute, empty when not found
};

// What expanding one <Menu> remembers about its children.
struct MenuExpansion {
    // Element text (a <Move>: its Old path) to the last element of that kind seen.
    QHash<QString, QDomElement> appDirs;
    QHash<QString, QDomElement> directoryDirs;
    QHash<QString, QDomElement> legacyDirs;
    QHash<QString, QDomElement> directories;
    QHash<QString, QDomElement> moves;
    QHash<QString, QList<QDomElement>> menusByName;
    QStringList menuNames; // first-seen order, for a stable folding order
    QDomElement defaultLayout;
    QDomElement layout;
    QString name;

    QHash<QString, QDomElement> *foldTable(const QString &tag)
    {
        if (tag == QLatin1String("AppDir")) {
            return &appDirs;
        }
        if (tag == QLatin1String("DirectoryDir")) {
            return &directoryDirs;
        }
        if (tag == QLatin1String("LegacyDir")) {
            return &legacyDirs;
        }
        if (tag == QLatin1String("Directory")) {
            return &directories;
        }
        if (tag == QLatin1String("Move")) {
            return &moves;
        }
        return nullptr;
    }
};
}

namespace
{
// Menu id -> the number the engine gives it, numbers counting from 0 in the order the ids are
// first met. Open addressing over the ids' hashes, the texts kept by number (shared with the
// records): one flat array instead of a node per id.
class MenuNumberTable
{
public:
    int size() const { return int(m_texts.size()); }

    // -1 when the id has no number.
    int find(const QString &id) const
    {
        if (m_texts.empty()) {
            return -1;
        }
        const uint hash = qHash(id);
        return m_slots[slotOf(id, hash)].number;
    }

    int findOrAdd(const QString &id)
    {
        if (2 * (m_texts.size() + 1) > m_slots.size()) {
            grow();
        }
        const uint hash = qHash(id);
        Slot &slot = m_slots[slotOf(id, hash)];
        if (slot.number < 0) {
            slot.hash = hash;
            slot.number = int(m_texts.size());
            m_texts.push_back(id);
        }
        return slot.number;
    }

    void reserve(int count)
    {
        m_texts.reserve(size_t(count));
        size_t wanted = MinimumSlots;
        while (wanted < 2 * size_t(count)) {
            wanted *= 2;
        }
        if (wanted > m_slots.size()) {
            rehash(wanted);
        }
    }

    void clear()
    {
        m_texts.clear();
        m_slots.clear();
    }

private:
    struct Slot {
        uint hash = 0;
        int number = -1;
    };
    static constexpr size_t MinimumSlots = 64;

    size_t slotOf(const QString &id, uint hash) const
    {
        const size_t mask = m_slots.size() - 1;
        size_t slot = hash & mask;
        while (m_slots[slot].number >= 0
               && (m_slots[slot].hash != hash || m_texts[size_t(m_slots[slot].number)] != id)) {
            slot = (slot + 1) & mask;
        }
        return slot;
    }

    void grow() { rehash(std::max(MinimumSlots, 2 * m_slots.size())); }

    void rehash(size_t slotCount)
    {
        std::vector<Slot> old;
        old.swap(m_slots);
        m_slots.assign(slotCount, Slot());
        const size_t mask = slotCount - 1;
        for (const Slot &entry : old) {
            if (entry.number < 0) {
                continue;
            }
            size_t slot = entry.hash & mask;
            while (m_slots[slot].number >= 0) {
                slot = (slot + 1) & mask;
            }
            m_slots[slot] = entry;
        }
    }

    std::vector<QString> m_texts; // by number
    std::vector<Slot> m_slots;
};
}

class VFolderMenuPrivate
{
public:
    using MenuNode = VFolderMenu::MenuNode;
    using AppPool = VFolderMenu::AppPool;
    using ItemTable = VFolderMenu::ItemTable;

    explicit VFolderMenuPrivate(ZoMenuApplicationSource *source);

    // -- menu files --
    void registerDirectory(const QString &dir);
    void registerFile(const QString &file);
    QString findMenuFile(const QString &fileName) const;
    QString findDirectoryFile(const QString &fileName) const;
    QString resolveDir(const QString &dir, const QString &baseDir, bool keepRelative) const;
    void enterMenuFile(const QString &fileName, const QString &baseDir, const QStringList &chain);
    void enterParentMenuFile(const QString &basePath, const QString &baseDir, const QStringList &chain);
    void refuseLoopsAndDepth(const QStringList &chain);
    void leaveMenuFile();
    QDomDocument readMenuDocument(const QStringList &chain);
    bool readMenuBytes(const QString &path, QByteArray *data);
    void annotateDocument(QDomDocument &document, const QString &path, const QString &chainText) const;
    bool readRootFile(const QString &fileName);
    QString expandMenus(QDomElement &menu, int depth);
    QDomNode expandChild(QDomElement &menu, QDomElement element, MenuExpansion &state, int depth);
    void expandSubMenu(QDomElement &menu, QDomElement &element, MenuExpansion &state, int depth);
    static QString foldKey(const QDomElement &element);
    void replaceByDirectories(QDomElement &menu, const QDomElement &element, const QString &tagName,
                              const QStringList &dirs);
    void mergeFile(QDomElement &menu, const QDomElement &element);
    void mergeDir(QDomElement &menu, const QDomElement &element);
    void spliceMenuFile(QDomElement &parent, QDomNode after, const QStringList &chain);
    static void foldMenus(QDomElement &menu, const QHash<QString, QList<QDomElement>> &menusByName,
                          const QStringList &names);

    // -- the tree --
    struct MenuSettings {
        QString name;
        QString directoryFileName;
        bool onlyUnallocated = false;
        bool deleted = false;
        QDomElement defaultLayout;
        QDomElement layout;
    };
    bool walkMenu(const QDomElement &element, int pass, int depth);
    MenuSettings readMenuSettings(const QDomElement &element, int pass);
    void addDirectoryDir(const QDomElement &element, int pass);
    MenuNode *createNode(MenuNode *parent, const MenuSettings &settings);
    void scanMenuDirectories(const QDomElement &element);
    bool countDirectoryScan();
    void applyRules(const QDomElement &element);
    void mergeLegacyNodes(const QDomElement &element);
    void applyMoves(const QDomElement &element);
    void createPool();
    void loadPool();
    void unloadPool();
    struct FoundFile {
        QString path;
        QString id;
    };
    void scanAppDir(const QString &dir);
    void collectAppDir(const QString &dir, const QString &prefix, QSet<QString> &visited, int depth,
                       std::vector<FoundFile> &files);
    void scanLegacyDir(const QString &dir, const QString &prefix, QSet<QString> &visited, int depth);
    bool registerApplication(const QString &id, const ZoMenuApplicationPtr &application);
    bool loadFallbackApplications();
    bool settleApplications();
    void settleItems(MenuNode *node);
    void markUsed(const ItemTable &table);
    void indexPools(bool dropUsed);
    ItemTable evaluateRule(const QDomElement &element, int depth);
    ItemTable allApplications() const;
    ItemTable lookupApplication(const QString &id) const;
    void mergeNodes(MenuNode *target, std::unique_ptr<MenuNode> source, bool targetWins);
    void insertNode(MenuNode *parent, const QString &path, std::unique_ptr<MenuNode> node, bool targetWins);
    std::unique_ptr<MenuNode> takeNode(MenuNode *parent, const QString &path);
    void layoutTree(MenuNode *node, const QStringList &defaultLayout, int depth);
    void trace(const MenuNode *node, const ItemTable &table, const QString &comment) const;

    static void include(ItemTable &target, const ItemTable &items);
    static void exclude(ItemTable &target, const ItemTable &items);
    static void match(ItemTable &target, const ItemTable &items);

    // -- debugging --
    bool runPass(const char *name, const std::function<bool()> &pass);
    void dumpState(const char *name);
    static void dumpNode(QTextStream &out, const MenuNode *node, int indent);

    ZoMenuApplicationSource *const source;

    QStringList watchedDirs; // duplicates allowed; watchedDirectories() cleans up
    QStringList defaultAppDirs;
    QStringList defaultDirectoryDirs;
    QStringList defaultMergeDirs;
    MenuFileInfo currentFile;
    QList<MenuFileInfo> fileStack;
    QDomDocument doc;
    qint64 bytesRead = 0;
    int mergedFiles = 0;
    bool warnedMenuDepth = false;
    bool warnedRuleDepth = false;
    bool warnedScanDepth = false;
    bool warnedMergeBudget = false;
    int menuCount = 0;
    bool warnedMenuCount = false;
    int directoryScans = 0;
    bool warnedDirectoryScans = false;
    bool warnedSearchList = false;
    int ruleEvaluations = 0;
    bool warnedRuleEvaluations = false;

    QStringList directorySearchList; // front = highest priority
    std::map<QString, std::unique_ptr<MenuNode>> legacyNodes;
    AppPool *currentPool = nullptr;
    QList<AppPool *> poolStack; // front = innermost
    std::vector<std::unique_ptr<AppPool>> allPools;
    // Menu id -> its number (ZoMenuApplication::menuNumber), for every id registered.
    MenuNumberTable menuNumbers;
    std::vector<bool> usedNumbers; // by menu number: an <Include> of an ordinary menu took it
    std::unique_ptr<MenuNode> root;
    MenuNode *currentNode = nullptr;
    QString traceId;
    bool tracing = false;

    // Every application read, in reading order, with the pool it went to; settled after pass 0.
    // The records are owned here (the tables point into it); a record's readIndex is its place.
    std::vector<std::pair<ZoMenuApplicationPtr, AppPool *>> scanned;
    QList<ZoMenuApplicationPtr> registered;

    QString dumpDirectory;
    int passNumber = 0;
};

// ------------------------------------------------------------------------------------------------
// Item tables
// ------------------------------------------------------------------------------------------------

namespace
{
// Sorts `items` by a text of each (`textOf`), in the order of QString's operator< (UTF-16 units
// unsigned, a text before the longer ones it starts). The texts are sorted a few units at a
// time, as numbers held next to their index: first by their first six units, then each run
// that agrees there by the next six, and so on, so that the sort seldom reads a text itself
// even when thousands share a long start ("org.example.").
template<typename T, typename TextOf>
void sortByText(std::vector<T> &items, TextOf textOf)
{
    constexpr int UnitBits = 17; // a unit plus one, so that a text's end (0) sorts first
    constexpr int UnitsPerWord = 3;
    constexpr int UnitsPerRound = 2 * UnitsPerWord;
    constexpr quint64 LastUnitMask = (quint64(1) << UnitBits) - 1;
    struct Keyed {
        quint64 high;
        quint64 low;
        size_t index;
    };
    struct Range {
        size_t begin;
        size_t end;
        int offset;
    };
    std::vector<Keyed> keyed(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        keyed[i].index = i;
    }
    std::vector<Range> pending{Range{0, keyed.size(), 0}};
    while (!pending.empty()) {
        const Range range = pending.back();
        pending.pop_back();
        for (size_t i = range.begin; i < range.end; ++i) {
            const QString &text = textOf(items[keyed[i].index]);
            const ushort *units = reinterpret_cast<const ushort *>(text.constData());
            const int length = text.size();
            quint64 words[2] = {0, 0};
            for (int u = 0; u < UnitsPerRound; ++u) {
                const int at = range.offset + u;
                const quint64 unit = at < length ? quint64(units[at]) + 1 : 0;
                words[u / UnitsPerWord] |= unit << (UnitBits * (UnitsPerWord - 1 - u % UnitsPerWord));
            }
            keyed[i].high = words[0];
            keyed[i].low = words[1];
        }
        std::sort(keyed.begin() + range.begin, keyed.begin() + range.end,
                  [](const Keyed &a, const Keyed &b) { return a.high != b.high ? a.high < b.high : a.low < b.low; });
        for (size_t run = range.begin; run < range.end;) {
            size_t runEnd = run + 1;
            while (runEnd < range.end && keyed[runEnd].high == keyed[run].high && keyed[runEnd].low == keyed[run].low) {
                ++runEnd;
            }
            // Texts that agree up to their common end are equal: nothing more to order.
            if (runEnd - run > 1 && (keyed[run].low & LastUnitMask) != 0) {
                pending.push_back(Range{run, runEnd, range.offset + UnitsPerRound});
            }
            run = runEnd;
        }
    }
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (const Keyed &k : keyed) {
        sorted.push_back(std::move(items[k.index]));
    }
    items.swap(sorted);
}

constexpr int NoItem = -1;
constexpr size_t MinimumSlots = 16;

// Menu numbers are dense from 0; an odd multiplier spreads any run of them over distinct slots.
size_t slotHash(int menuNumber, size_t mask)
{
    return (quint32(menuNumber) * 2654435761u) & mask;
}
}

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
    m_slots.clear();
}

ZoMenuApplication *ZoMenuItemTable::find(int menuNumber) const
{
    if (m_items.empty()) {
        return nullptr;
    }
    const int index = m_slots[size_t(slotOf(menuNumber))].index;
    return index == NoItem ? nullptr : m_items[size_t(index)];
}

void ZoMenuItemTable::insert(ZoMenuApplication *application)
{
    Q_ASSERT(application && application->menuNumber() >= 0);
    if (2 * (m_items.size() + 1) > m_slots.size()) {
        reserve(int(m_items.size()) + 1);
    }
    const int number = application->menuNumber();
    Slot &slot = m_slots[size_t(slotOf(number))];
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
    if (size_t(index) != last) {
        ZoMenuApplication *moved = m_items[last];
        m_slots[size_t(slotOf(moved->menuNumber()))].index = index;
        m_items[size_t(index)] = moved;
    }
    m_items.pop_back();
    // Backward-shift deletion: every later entry of the run that may sit in the freed slot moves up.
    size_t hole = slot;
    for (size_t next = (hole + 1) & mask; m_slots[next].index != NoItem; next = (next + 1) & mask) {
        const size_t home = slotHash(m_slots[next].menuNumber, mask);
        // The entry may fill the hole when its home is not within (hole, next].
        const bool movable = hole <= next ? (home <= hole || home > next) : (home <= hole && home > next);
        if (movable) {
            m_slots[hole] = m_slots[next];
            hole = next;
        }
    }
    m_slots[hole] = Slot();
}

ZoMenuApplicationPtr ZoMenuItemTable::value(const QString &menuId) const
{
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
    Q_ASSERT(source);
}

VFolderMenu::~VFolderMenu() = default;

void VFolderMenu::setTraceId(const QString &id)
{
    Q_D(VFolderMenu);
    d->traceId = id;
    d->tracing = !id.isEmpty();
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
        const QString canonical = QDir(result).canonicalPath();
        if (!canonical.isEmpty()) {
            result = canonical;
        }
    }
    if (!result.endsWith(QLatin1Char('/'))) {
        result.append(QLatin1Char('/'));
    }
    return result;
}

// ------------------------------------------------------------------------------------------------
// Building: menu files
// ------------------------------------------------------------------------------------------------

void VFolderMenuPrivate::enterMenuFile(const QString &fileName, const QString &baseDir, const QStringList &chain)
{
    fileStack.append(currentFile);

    if (!baseDir.isEmpty()) {
        if (QDir::isRelativePath(baseDir)) {
            currentFile.baseDir = baseDir;
        } else {
            const QString canonical = QDir(baseDir).canonicalPath();
            QString relative = baseDir;
            if (!canonical.isEmpty()) {
                for (const QString &menus : menusDirectories()) {
                    const QString menusCanonical = QDir(menus).canonicalPath();
                    if (canonical == menusCanonical) {
                        relative.clear();
                        break;
                    }
                    if (canonical.startsWith(menusCanonical + QLatin1Char('/'))) {
                        // Kept ending in "/", like every baseDir.
                        relative = canonical.mid(menusCanonical.size() + 1) + QLatin1Char('/');
                        break;
                    }
                }
            }
            currentFile.baseDir = relative;
        }
    }

    QString fullName = fileName;
    if (QDir::isAbsolutePath(fileName)) {
        registerFile(fileName);
    } else {
        fullName.prepend(currentFile.baseDir);
    }

    currentFile.path = findMenuFile(fileName);
    refuseLoopsAndDepth(chain);
    if (currentFile.path.isEmpty()) {
        currentFile.baseDir.clear();
        currentFile.baseName.clear();
        qCDebug(ZOSERVICE_VARNEX) << "Menu" << fileName << "not found.";
        return;
    }
    qCDebug(ZOSERVICE_VARNEX) << "Found menu file" << currentFile.path;

    const int slash = fullName.lastIndexOf(QLatin1Char('/'));
    if (slash > 0) {
        currentFile.baseDir = fullName.left(slash + 1);
        currentFile.baseName = withoutMenuSuffix(fullName.mid(slash + 1));
    } else {
        currentFile.baseDir.clear();
        currentFile.baseName = withoutMenuSuffix(fullName);
    }
}

void VFolderMenuPrivate::enterParentMenuFile(const QString &basePath, const QString &baseDir, const QStringList &chain)
{
    fileStack.append(currentFile);
    currentFile.baseDir = baseDir;
    const QString component = QFileInfo(basePath).fileName();
    currentFile.baseName = withoutMenuSuffix(component);

    QStringList found = ZoStandardPaths::locateAll(QStandardPaths::GenericConfigLocation,
                                                   QLatin1String("menus/") + QDir::cleanPath(baseDir + component),
                                                   QStandardPaths::LocateFile);
    const QString baseCanonical = canonicalOrSelf(basePath);
    while (!found.isEmpty() && found.constFirst() != basePath && canonicalOrSelf(found.constFirst()) != baseCanonical) {
        found.removeFirst();
    }
    // The same file one level further down the configuration search path.
    currentFile.path = found.size() > 1 ? found.at(1) : QString();
    refuseLoopsAndDepth(chain);
}

void VFolderMenuPrivate::refuseLoopsAndDepth(const QStringList &chain)
{
    if (currentFile.path.isEmpty()) {
        return;
    }
    if (chain.contains(canonicalOrSelf(currentFile.path))) {
        qCWarning(ZOSERVICE_VARNEX) << "Menu file" << currentFile.path
                                    << "merges itself, directly or through other files; not merged again";
        currentFile.path.clear();
    } else if (chain.size() >= MaxMergeChain || fileStack.size() > MaxMergeChain) {
        qCWarning(ZOSERVICE_VARNEX) << "Menu file" << currentFile.path << "is merged through more than" << MaxMergeChain
                                    << "files; not merged";
        currentFile.path.clear();
    }
}

void VFolderMenuPrivate::leaveMenuFile()
{
    if (!fileStack.isEmpty()) {
        currentFile = fileStack.takeLast();
    }
}

QDomDocument VFolderMenuPrivate::readMenuDocument(const QStringList &chain)
{
    const QString path = currentFile.path;
    QByteArray data;
    if (path.isEmpty()) {
        return QDomDocument();
    }
    if (!readMenuBytes(path, &data)) {
        return QDomDocument();
    }
    QDomDocument document;
    QString message;
    int line = 0;
    int column = 0;
    if (!document.setContent(data, false, &message, &line, &column)) {
        qCWarning(ZOSERVICE_VARNEX) << "Parse error in " << path << ", line " << line << ", col " << column << ": "
                                    << message;
        return QDomDocument();
    }
    annotateDocument(document, path, (QStringList(chain) << canonicalOrSelf(path)).join(QLatin1Char('\n')));
    return document;
}

// The bytes of a menu file, when they are worth parsing; false (with a warning for anything but
// an empty file) otherwise.
bool VFolderMenuPrivate::readMenuBytes(const QString &path, QByteArray *data)
{
    // Opening a FIFO or a device would block or never end; only regular files are menus.
    if (!QFileInfo(path).isFile()) {
        qCWarning(ZOSERVICE_VARNEX) << "Menu file" << path << "is not a regular file; ignored";
        return false;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(ZOSERVICE_VARNEX) << "Could not open " << path;
        return false;
    }
    const qint64 size = file.size();
    if (size == 0) {
        return false;
    }
    if (size > MaxMenuFileSize) {
        qCWarning(ZOSERVICE_VARNEX) << "Menu file" << path << "is" << size << "bytes, more than the" << MaxMenuFileSize
                                    << "a menu file may have; ignored";
        return false;
    }
    if (bytesRead + size > MaxMenuBytesPerBuild) {
        qCWarning(ZOSERVICE_VARNEX) << "Menu file" << path << "ignored: the menu files of this build exceed"
                                    << MaxMenuBytesPerBuild << "bytes";
        return false;
    }
    *data = file.read(MaxMenuFileSize);
    bytesRead += data->size();
    if (elementDepth(*data, MaxElementDepth) > MaxElementDepth) {
        qCWarning(ZOSERVICE_VARNEX) << "Menu file" << path << "nests elements deeper than" << MaxElementDepth
                                    << "levels; ignored";
        return false;
    }
    return true;
}

// Marks the elements whose meaning depends on the file they came from, so that it survives
// splicing into another document.
void VFolderMenuPrivate::annotateDocument(QDomDocument &document, const QString &path, const QString &chainText) const
{
    auto annotate = [this, &path, &chainText](QDomElement element) {
        const QString tag = element.tagName();
        if (tag == QLatin1String("MergeFile")) {
            element.setAttribute(BaseDirAttribute, currentFile.baseDir);
            element.setAttribute(BasePathAttribute, path);
            element.setAttribute(MergeChainAttribute, chainText);
        } else if (tag == QLatin1String("MergeDir")) {
            element.setAttribute(BaseDirAttribute, currentFile.baseDir);
            element.setAttribute(MergeChainAttribute, chainText);
        } else if (tag == QLatin1String("DefaultMergeDirs")) {
            element.setAttribute(MergeChainAttribute, chainText);
        } else if (tag == QLatin1String("DirectoryDir") || tag == QLatin1String("AppDir") || tag == QLatin1String("LegacyDir")) {
            element.setAttribute(BaseDirAttribute, currentFile.baseDir);
        } else if (tag == QLatin1String("Layout") || tag == QLatin1String("DefaultLayout")) {
            // Lets the layout warning name the file, long after the file was left.
            element.setAttribute(BasePathAttribute, path);
        }
    };
    // Iterative walk: the depth is bounded, but there is no reason to recurse.
    const QDomNode top = document.documentElement();
    QDomNode node = top;
    while (!node.isNull()) {
        if (node.isElement()) {
            annotate(node.toElement());
        }
        if (node.hasChildNodes()) {
            node = node.firstChild();
            continue;
        }
        while (node != top && node.nextSibling().isNull()) {
            node = node.parentNode();
        }
        node = node == top ? QDomNode() : node.nextSibling();
    }
}

void VFolderMenu::loadRootMenu(const QString &fileName)
{
    Q_D(VFolderMenu);
    d->doc = QDomDocument();
    d->bytesRead = 0;
    d->mergedFiles = 0;
    d->menuCount = 0;
    if (!d->runPass("readRootFile", [d, &fileName] { return d->readRootFile(fileName); })) {
        return;
    }
    d->runPass("expandMenus", [d] {
        QDomElement rootElement = d->doc.documentElement();
        d->expandMenus(rootElement, 1);
        return true;
    });
}

bool VFolderMenuPrivate::readRootFile(const QString &fileName)
{
    defaultMergeDirs.clear();
    if (!fileName.endsWith(MenuSuffix)) {
        return false;
    }
    enterMenuFile(fileName, QString(), QStringList());
    defaultMergeDirs = QStringList{QStringLiteral("applications-merged/")};
    doc = readMenuDocument(QStringList());
    if (doc.documentElement().isNull()) {
        if (!currentFile.path.isEmpty()) {
            qCWarning(ZOSERVICE_VARNEX) << "Load error (" << currentFile.path << ")";
        } else {
            qCDebug(ZOSERVICE_VARNEX) << fileName << " not found in " << watchedDirs;
        }
    }
    leaveMenuFile();
    return !doc.documentElement().isNull();
}

QString VFolderMenuPrivate::expandMenus(QDomElement &menu, int depth)
{
    MenuExpansion state;
    QDomNode node = menu.firstChild();
    while (!node.isNull()) {
        node = node.isElement() ? expandChild(menu, node.toElement(), state, depth) : node.nextSibling();
    }
    foldMenus(menu, state.menusByName, state.menuNames);
    return state.name;
}

QDomNode VFolderMenuPrivate::expandChild(QDomElement &menu, QDomElement element, MenuExpansion &state, int depth)
{
    const QString tag = element.tagName();
    // A child that is replaced is followed by what now stands in its place: merged content and
    // expanded default directories are visited like the file's own elements.
    const QDomNode previous = element.previousSibling();
    auto resumeAfterReplacement = [&menu, previous] {
        return previous.isNull() ? menu.firstChild() : previous.nextSibling();
    };

    if (tag == QLatin1String("DefaultAppDirs")) {
        replaceByDirectories(menu, element, QStringLiteral("AppDir"), defaultAppDirs);
        return resumeAfterReplacement();
    }
    if (tag == QLatin1String("DefaultDirectoryDirs")) {
        replaceByDirectories(menu, element, QStringLiteral("DirectoryDir"), defaultDirectoryDirs);
        return resumeAfterReplacement();
    }
    if (tag == QLatin1String("DefaultMergeDirs")) {
        replaceByDirectories(menu, element, QStringLiteral("MergeDir"), defaultMergeDirs);
        return resumeAfterReplacement();
    }
    if (tag == QLatin1String("MergeFile")) {
        mergeFile(menu, element);
        return resumeAfterReplacement();
    }
    if (tag == QLatin1String("MergeDir")) {
        mergeDir(menu, element);
        return resumeAfterReplacement();
    }
    const QDomNode next = element.nextSibling();
    if (tag == QLatin1String("Menu")) {
        expandSubMenu(menu, element, state, depth);
    } else if (tag == QLatin1String("Name")) {
        state.name = element.text();
    } else if (tag == QLatin1String("DefaultLayout") || tag == QLatin1String("Layout")) {
        QDomElement &kept = tag == QLatin1String("Layout") ? state.layout : state.defaultLayout;
        if (!kept.isNull()) {
            menu.removeChild(kept);
        }
        kept = element;
    } else if (QHash<QString, QDomElement> *table = state.foldTable(tag)) {
        // The later of two equal elements wins: the earlier one goes.
        const QString key = foldKey(element);
        auto it = table->find(key);
        if (it != table->end()) {
            menu.removeChild(*it);
            *it = element;
        } else {
            table->insert(key, element);
        }
    }
    return next;
}

QString VFolderMenuPrivate::foldKey(const QDomElement &element)
{
    if (element.tagName() != QLatin1String("Move")) {
        return elementText(element);
    }
    const QString old = elementText(element.firstChildElement(QStringLiteral("Old")));
    return old.isEmpty() ? element.text() : old;
}

void VFolderMenuPrivate::expandSubMenu(QDomElement &menu, QDomElement &element, MenuExpansion &state, int depth)
{
    if (depth >= MaxMenuDepth) {
        if (!warnedMenuDepth) {
            qCWarning(ZOSERVICE_VARNEX) << "Menus nested deeper than" << MaxMenuDepth << "levels are ignored";
            warnedMenuDepth = true;
        }
        menu.removeChild(element);
        return;
    }
    if (++menuCount > MaxMenus) {
        if (!warnedMenuCount) {
            qCWarning(ZOSERVICE_VARNEX) << "More than" << MaxMenus << "menus; the rest is ignored";
            warnedMenuCount = true;
        }
        menu.removeChild(element);
        return;
    }
    const QString subName = expandMenus(element, depth + 1);
    auto it = state.menusByName.find(subName);
    if (it == state.menusByName.end()) {
        state.menuNames.append(subName);
        it = state.menusByName.insert(subName, {});
    }
    it->append(element);
}

// Two <Menu> children of one name become the later one, holding the earlier one's children
// first. Done once the parent is visited, in one move per child: folding each pair as it is met
// would move the accumulated children again at every further duplicate.
void VFolderMenuPrivate::foldMenus(QDomElement &menu, const QHash<QString, QList<QDomElement>> &menusByName,
                                   const QStringList &names)
{
    for (const QString &name : names) {
        const QList<QDomElement> &elements = menusByName[name];
        if (elements.size() < 2) {
            continue;
        }
        QDomElement target = elements.constLast();
        const QDomNode anchor = target.firstChild(); // null when empty: insertBefore then appends
        for (int i = 0; i < elements.size() - 1; ++i) {
            QDomElement earlier = elements.at(i);
            while (earlier.hasChildNodes()) {
                target.insertBefore(earlier.firstChild(), anchor);
            }
            menu.removeChild(earlier);
        }
    }
}

void VFolderMenuPrivate::replaceByDirectories(QDomElement &menu, const QDomElement &element, const QString &tagName,
                                              const QStringList &dirs)
{
    const QString chain = element.attribute(MergeChainAttribute);
    for (const QString &dir : dirs) {
        QDomElement replacement = doc.createElement(tagName);
        replacement.appendChild(doc.createTextNode(dir));
        if (!chain.isEmpty()) {
            replacement.setAttribute(MergeChainAttribute, chain);
        }
        // Each right after the replaced element: the list ends up reversed, lowest precedence
        // first, so that the user's directory is read last and wins.
        menu.insertAfter(replacement, element);
    }
    menu.removeChild(element);
}

void VFolderMenuPrivate::mergeFile(QDomElement &menu, const QDomElement &element)
{
    const QStringList chain = element.attribute(MergeChainAttribute).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (element.attribute(QStringLiteral("type")) == QLatin1String("parent")) {
        enterParentMenuFile(element.attribute(BasePathAttribute), element.attribute(BaseDirAttribute), chain);
    } else {
        enterMenuFile(elementText(element), element.attribute(BaseDirAttribute), chain);
    }
    if (!currentFile.path.isEmpty()) {
        spliceMenuFile(menu, element, chain);
    }
    leaveMenuFile();
    menu.removeChild(element);
}

void VFolderMenuPrivate::mergeDir(QDomElement &menu, const QDomElement &element)
{
    const QStringList chain = element.attribute(MergeChainAttribute).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QString dir = resolveDir(elementText(element), element.attribute(BaseDirAttribute), true);
    const bool relative = QDir::isRelativePath(dir);
    QStringList dirs;
    if (dir.isEmpty()) {
        // nothing to merge
    } else if (relative) {
        dirs = ZoStandardPaths::locateAll(QStandardPaths::GenericConfigLocation, QLatin1String("menus/") + dir,
                                          QStandardPaths::LocateDirectory);
    } else if (QFileInfo(dir).isDir()) {
        // An absolute directory is merged from where it is; looking it up below "menus/" would
        // never find it.
        dirs.append(dir);
    }

    QStringList fileNames;
    QSet<QString> seen;
    for (const QString &found : qAsConst(dirs)) {
        registerDirectory(found);
        QStringList entries;
        for (const ZoDirWalk::Entry &entry : ZoDirWalk::list(found)) {
            if (entry.isFile && entry.name.endsWith(QLatin1String(".menu"), Qt::CaseInsensitive)) {
                entries.append(entry.name);
            }
        }
        std::sort(entries.begin(), entries.end(), [](const QString &a, const QString &b) {
            const int folded = a.compare(b, Qt::CaseInsensitive);
            return folded != 0 ? folded < 0 : a < b;
        });
        for (const QString &entry : entries) {
            const QString fileName = relative ? dir + entry : QDir(found).filePath(entry);
            if (!seen.contains(fileName)) {
                seen.insert(fileName);
                fileNames.append(fileName);
            }
        }
    }

    QDomNode after = element;
    for (const QString &fileName : qAsConst(fileNames)) {
        enterMenuFile(fileName, QString(), chain);
        if (!currentFile.path.isEmpty()) {
            spliceMenuFile(menu, after, chain);
        }
        leaveMenuFile();
    }
    menu.removeChild(element);
}

void VFolderMenuPrivate::spliceMenuFile(QDomElement &parent, QDomNode after, const QStringList &chain)
{
    if (mergedFiles >= MaxMergedFiles) {
        if (!warnedMergeBudget) {
            qCWarning(ZOSERVICE_VARNEX) << "More than" << MaxMergedFiles << "menu files merged; the rest is ignored, from"
                                        << currentFile.path;
            warnedMergeBudget = true;
        }
        return;
    }
    ++mergedFiles;
    const QDomDocument merged = readMenuDocument(chain);
    for (QDomElement child = merged.documentElement().firstChildElement(); !child.isNull();
         child = child.nextSiblingElement()) {
        if (child.tagName() == QLatin1String("Name")) {
            continue;
        }
        // A copy owned by our document; the merged document goes away with this scope.
        const QDomNode imported = doc.importNode(child, true);
        parent.insertAfter(imported, after);
        after = imported;
    }
}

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
    d->runPass("dropAllocated", [d] {
        d->indexPools(true);
        return true;
    });
    d->runPass("fillUnallocatedAndMove", [d, &rootElement] { return d->walkMenu(rootElement, 2, 1); });
    d->runPass("layout", [d] {
        d->layoutTree(d->root.get(), QStringList{QStringLiteral(":M"), QStringLiteral(":F")}, 1);
        return true;
    });
    return d->root.get();
}

bool VFolderMenuPrivate::walkMenu(const QDomElement &element, int pass, int depth)
{
    if (depth > MaxMenuDepth) {
        return false; // expandMenus already dropped such menus and said so
    }
    MenuNode *const parent = currentNode;
    const int searchListLength = directorySearchList.size();
    const MenuSettings settings = readMenuSettings(element, pass);
    MenuNode *const node = pass == 0 ? createNode(parent, settings) : (parent ? parent->subMenu(settings.name) : root.get());

    bool ok = node != nullptr; // a node is missing only if the document changed between passes
    if (node) {
        currentNode = node;
        if (pass == 0) {
            scanMenuDirectories(element);
        }
        loadPool();
        if ((pass == 1 && !settings.onlyUnallocated) || (pass == 2 && settings.onlyUnallocated)) {
            applyRules(element);
        }
        forEachChildElement(element, [&](const QDomElement &child) {
            if (child.tagName() == QLatin1String("Menu")) {
                ok = walkMenu(child, pass, depth + 1) && ok;
            } else if (pass == 0 && child.tagName() == QLatin1String("LegacyDir")) {
                mergeLegacyNodes(child);
            }
        });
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
        if ((tag == QLatin1String("AppDir") || tag == QLatin1String("LegacyDir")) && !countDirectoryScan()) {
            return;
        }
        if (tag == QLatin1String("AppDir")) {
            createPool();
            const QString dir = resolveDir(elementText(child), child.attribute(BaseDirAttribute), false);
            if (!dir.isEmpty()) {
                registerDirectory(dir);
                scanAppDir(dir);
            }
        } else if (tag == QLatin1String("LegacyDir")) {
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
            legacyNodes[dir] = std::move(legacyNode);
            currentNode = menuNode;
        }
    });
}

void VFolderMenuPrivate::applyRules(const QDomElement &element)
{
    forEachChildElement(element, [this](const QDomElement &child) {
        const bool isInclude = child.tagName() == QLatin1String("Include");
        if (!isInclude && child.tagName() != QLatin1String("Exclude")) {
            return;
        }
        const QString before = isInclude ? QStringLiteral("Before <Include>") : QStringLiteral("Before <Exclude>");
        const QString after = isInclude ? QStringLiteral("After <Include>") : QStringLiteral("After <Exclude>");
        for (QDomNode rule = child.firstChild(); !rule.isNull(); rule = rule.nextSibling()) {
            if (!rule.isElement()) {
                continue; // a comment or text selects nothing
            }
            const ItemTable result = evaluateRule(rule.toElement(), 1);
            trace(currentNode, result, before);
            if (isInclude) {
                include(currentNode->items, result);
                exclude(currentNode->excludedItems, result);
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
    const QString dir = resolveDir(elementText(element), element.attribute(BaseDirAttribute), false);
    auto it = legacyNodes.find(dir);
    if (dir.isEmpty() || it == legacyNodes.end()) {
        return;
    }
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
        std::unique_ptr<MenuNode> moved = takeNode(currentNode, oldPath);
        if (moved) {
            insertNode(currentNode, newPath, std::move(moved), true);
        }
    });
}

// -- pools --

void VFolderMenuPrivate::createPool()
{
    if (currentPool) {
        return;
    }
    auto pool = std::make_unique<AppPool>();
    pool->categories.reserve(PoolCategoriesCapacity);
    pool->applications.reserve(PoolApplicationsCapacity);
    currentPool = pool.get();
    poolStack.prepend(currentPool);
    allPools.push_back(std::move(pool));
    currentNode->pool = currentPool;
}

void VFolderMenuPrivate::loadPool()
{
    currentPool = currentNode->pool;
    if (!currentPool) {
        return;
    }
    if (poolStack.isEmpty() || poolStack.constFirst() != currentPool) {
        poolStack.prepend(currentPool);
    }
}

void VFolderMenuPrivate::unloadPool()
{
    currentPool = currentNode->pool;
    if (!currentPool) {
        return;
    }
    if (!poolStack.isEmpty() && poolStack.constFirst() == currentPool) {
        poolStack.removeFirst();
        currentPool = nullptr;
    }
}

// -- loading applications --

namespace
{
// The entries of a directory, sorted by name: which of two files giving the same menu id
// (office-app.desktop and office/app.desktop) wins must not depend on the file system.
// One directory entry as the scans need it. A directory of tens of thousands of applications
// is listed at once, so an entry holds its texts and kind, nothing of a file information object.
struct ListedEntry {
    QString name;
    QString filePath; // directories only
    QString absoluteFilePath; // what the file is read and registered under
    bool isDir = false;
    bool isSymLink = false; // directories only
    bool isFile = false;
};

// A listing keeps the entries the directory rule keeps (ZoDirWalk): directories, and of the
// regular files those whose name ends in ".desktop".
std::vector<ListedEntry> sortedEntries(const QString &dir)
{
    std::vector<ListedEntry> entries;
    const QString base = dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
    // An absolute, clean directory gives the absolute paths of its entries by concatenation.
    const bool cleanBase = QDir::isAbsolutePath(base)
        && (base == QLatin1String("/") || QDir::cleanPath(base) + QLatin1Char('/') == base);
    const std::vector<ZoDirWalk::Entry> listed = ZoDirWalk::list(dir);
    entries.reserve(listed.size());
    for (const ZoDirWalk::Entry &found : listed) {
        if (found.isFile && !found.name.endsWith(QLatin1String(".desktop"))) {
            continue;
        }
        ListedEntry entry;
        entry.name = found.name;
        entry.isDir = found.isDir;
        entry.isFile = found.isFile;
        entry.isSymLink = found.isDir && found.isSymLink; // only kept for directories
        // Sized exactly: the path of every application stays with its service for the whole build.
        QString filePath;
        filePath.reserve(base.size() + entry.name.size());
        filePath.append(base).append(entry.name);
        entry.absoluteFilePath = cleanBase ? filePath : QFileInfo(filePath).absoluteFilePath();
        if (entry.isDir) {
            entry.filePath = filePath;
        }
        entries.push_back(std::move(entry));
    }
    sortByText(entries, [](const ListedEntry &entry) -> const QString & { return entry.name; });
    return entries;
}

// The desktop files of a listing, in listing order.
QStringList desktopFilesOf(const std::vector<ListedEntry> &listing)
{
    QStringList paths;
    for (const ListedEntry &entry : listing) {
        if (!entry.isDir && entry.isFile && entry.name.endsWith(QLatin1String(".desktop"))) {
            paths.append(entry.absoluteFilePath);
        }
    }
    return paths;
}

// Records a directory as visited by its canonical path; false when it was visited before
// (a loop through symbolic links, or the same tree reached twice).
bool visitOnce(QSet<QString> &visited, const QString &dir)
{
    const QString canonical = QDir(dir).canonicalPath();
    if (canonical.isEmpty()) {
        return false; // vanished, or a dangling link
    }
    if (visited.contains(canonical)) {
        return false;
    }
    visited.insert(canonical);
    return true;
}
}

// The desktop files of a whole application directory are found first and announced to the
// source at once, so that a source reading them ahead does so for the subdirectories too.
void VFolderMenuPrivate::scanAppDir(const QString &dir)
{
    QSet<QString> visited;
    std::vector<FoundFile> files;
    collectAppDir(dir, QString(), visited, 0, files);
    QStringList paths;
    paths.reserve(int(files.size()));
    for (const FoundFile &file : files) {
        paths.append(file.path);
    }
    source->prepareApplications(paths);
    // Room for every file at once, rather than growing the tables on the way.
    menuNumbers.reserve(menuNumbers.size() + int(files.size()));
    if (currentPool) {
        currentPool->applications.reserve(currentPool->applications.size() + int(files.size()));
    }
    for (const FoundFile &file : files) {
        const ZoMenuApplicationPtr application = source->createApplication(file.path, file.id);
        if (application) {
            registerApplication(file.id, application);
        }
    }
}

// Depth first, each directory in name order: the order in which the files are read.
void VFolderMenuPrivate::collectAppDir(const QString &dir, const QString &prefix, QSet<QString> &visited, int depth,
                                       std::vector<FoundFile> &files)
{
    qCDebug(ZOSERVICE_VARNEX) << "Looking up applications under" << dir;
    if (!visitOnce(visited, dir)) {
        return;
    }
    const std::vector<ListedEntry> listing = sortedEntries(dir);
    for (const ListedEntry &info : listing) {
        const QString &fileName = info.name;
        if (info.isDir) {
            if (info.isSymLink) {
                continue;
            }
            if (depth >= MaxScanDepth) {
                if (!warnedScanDepth) {
                    qCWarning(ZOSERVICE_VARNEX) << "Directories nested deeper than" << MaxScanDepth << "levels below"
                                                << dir << "are not read";
                    warnedScanDepth = true;
                }
                continue;
            }
            collectAppDir(info.filePath, prefix + fileName + QLatin1Char('-'), visited, depth + 1, files);
        } else if (info.isFile && fileName.endsWith(QLatin1String(".desktop"))) {
            // At the top the id is the file name itself, one text for both.
            files.push_back(FoundFile{info.absoluteFilePath, prefix.isEmpty() ? fileName : prefix + fileName});
        }
    }
}

void VFolderMenuPrivate::scanLegacyDir(const QString &dir, const QString &prefix, QSet<QString> &visited, int depth)
{
    if (!visitOnce(visited, dir)) {
        return;
    }
    ItemTable found;
    const std::vector<ListedEntry> listing = sortedEntries(dir);
    source->prepareApplications(desktopFilesOf(listing));
    for (const ListedEntry &info : listing) {
        const QString &fileName = info.name;
        if (info.isDir) {
            // Symbolic links are followed here, so loops end at the visited set; a link back to
            // an ancestor gives no submenu at all.
            if (depth >= MaxScanDepth || visited.contains(QDir(info.filePath).canonicalPath())) {
                if (depth >= MaxScanDepth && !warnedScanDepth) {
                    qCWarning(ZOSERVICE_VARNEX) << "Directories nested deeper than" << MaxScanDepth << "levels below"
                                                << dir << "are not read";
                    warnedScanDepth = true;
                }
                continue;
            }
            auto node = std::make_unique<MenuNode>();
            node->name = fileName;
            node->directoryFile = info.absoluteFilePath + QLatin1String("/.directory");
            MenuNode *const parentNode = currentNode;
            currentNode = node.get();
            parentNode->subMenus.push_back(std::move(node));
            scanLegacyDir(info.filePath, prefix, visited, depth + 1);
            currentNode = parentNode;
        } else if (info.isFile && fileName.endsWith(QLatin1String(".desktop"))) {
            // At the top the id is the file name itself, one text for both.
            const QString id = prefix.isEmpty() ? fileName : prefix + fileName;
            const ZoMenuApplicationPtr application = source->createApplication(info.absoluteFilePath, id);
            if (application && registerApplication(id, application)) {
                found.insert(application.data());
                if (application->categories().isEmpty()) {
                    currentNode->items.insert(application.data());
                }
            }
        }
    }
    markUsed(found);
}

bool VFolderMenuPrivate::registerApplication(const QString &id, const ZoMenuApplicationPtr &application)
{
    application->setMenuId(id);
    if (application->isHidden()) {
        // Hidden=true means the entry does not exist: the copies read before it (lower
        // precedence) go too.
        const int number = menuNumbers.find(id);
        if (number >= 0) {
            currentPool->applications.remove(number);
        }
        return false;
    }
    const int number = menuNumbers.findOrAdd(id);
    application->setMenuNumber(number);
    application->setReadIndex(int(scanned.size()));
    currentPool->applications.insert(application.data());
    // Indexed while the record is at hand; indexPools drops the copies that lose their id.
    for (const QString &category : application->categories()) {
        currentPool->categories[category].push_back(AppPool::Member{number, application.data()});
    }
    scanned.emplace_back(application, currentPool);
    return true;
}

bool VFolderMenuPrivate::loadFallbackApplications()
{
    // Without a menu the menu stays empty, but the applications must still become services.
    currentNode = root.get();
    createPool();
    for (auto it = defaultAppDirs.crbegin(); it != defaultAppDirs.crend(); ++it) {
        const QString dir = resolveDir(*it, QString(), false);
        if (dir.isEmpty() || !QFileInfo(dir).isDir()) {
            continue;
        }
        registerDirectory(dir);
        scanAppDir(dir);
    }
    currentPool = nullptr;
    poolStack.clear();
    currentNode = nullptr;
    return true;
}

bool VFolderMenuPrivate::settleApplications()
{
    // An application read earlier may have lost its id to a later copy or a hidden one; only
    // the winners become services, and the legacy menus' items point to the winners.
    registered.reserve(int(scanned.size()));
    for (const auto &entry : scanned) {
        if (entry.second->applications.find(entry.first->menuNumber()) == entry.first.data()) {
            registered.append(entry.first);
            source->registerApplication(entry.first);
        }
    }
    settleItems(root.get());
    return true;
}

void VFolderMenuPrivate::settleItems(MenuNode *node)
{
    if (!node) {
        return;
    }
    node->items.retain([this](ZoMenuApplication *application) -> ZoMenuApplication * {
        const AppPool *pool = scanned[size_t(application->readIndex())].second;
        return pool->applications.find(application->menuNumber());
    });
    for (const auto &child : node->subMenus) {
        settleItems(child.get());
    }
}

void VFolderMenuPrivate::markUsed(const ItemTable &table)
{
    if (usedNumbers.size() < size_t(menuNumbers.size())) {
        usedNumbers.resize(size_t(menuNumbers.size()), false);
    }
    for (const ZoMenuApplication *application : table) {
        usedNumbers[size_t(application->menuNumber())] = true;
    }
}

void VFolderMenuPrivate::indexPools(bool dropUsed)
{
    for (const auto &pool : allPools) {
        if (dropUsed) {
            pool->applications.retain([this](ZoMenuApplication *application) -> ZoMenuApplication * {
                const size_t number = size_t(application->menuNumber());
                return number < usedNumbers.size() && usedNumbers[number] ? nullptr : application;
            });
        }
        // A member stays while the pool holds it under its number: not replaced by a later
        // copy, removed by a hidden one, or dropped above.
        const ItemTable &held = pool->applications;
        for (auto it = pool->categories.begin(); it != pool->categories.end();) {
            std::vector<AppPool::Member> &members = it.value();
            members.erase(std::remove_if(members.begin(), members.end(),
                                         [&held](const AppPool::Member &member) {
                                             return held.find(member.menuNumber) != member.application;
                                         }),
                          members.end());
            it = members.empty() ? pool->categories.erase(it) : std::next(it);
        }
    }
}

// -- rules --

void VFolderMenuPrivate::include(ItemTable &target, const ItemTable &items)
{
    if (target.isEmpty()) {
        target = items;
        return;
    }
    target.reserve(target.size() + items.size());
    for (ZoMenuApplication *application : items) {
        target.insert(application);
    }
}

void VFolderMenuPrivate::exclude(ItemTable &target, const ItemTable &items)
{
    if (target.isEmpty()) {
        return;
    }
    for (const ZoMenuApplication *application : items) {
        target.remove(application->menuNumber());
    }
}

void VFolderMenuPrivate::match(ItemTable &target, const ItemTable &items)
{
    target.retain([&items](ZoMenuApplication *application) { return items.find(application->menuNumber()); });
}

VFolderMenu::ItemTable VFolderMenuPrivate::allApplications() const
{
    // Innermost first, so that for equal ids the outermost pool's application is the one kept.
    ItemTable result;
    for (const AppPool *pool : poolStack) {
        include(result, pool->applications);
    }
    return result;
}

VFolderMenu::ItemTable VFolderMenuPrivate::lookupApplication(const QString &id) const
{
    ItemTable result;
    const int number = menuNumbers.find(id);
    if (number < 0) {
        return result;
    }
    for (const AppPool *pool : poolStack) {
        if (ZoMenuApplication *application = pool->applications.find(number)) {
            result.insert(application);
            break;
        }
    }
    return result;
}

VFolderMenu::ItemTable VFolderMenuPrivate::evaluateRule(const QDomElement &element, int depth)
{
    ItemTable result;
    if (depth > MaxRuleDepth) {
        if (!warnedRuleDepth) {
            qCWarning(ZOSERVICE_VARNEX) << "Rules nested deeper than" << MaxRuleDepth << "levels select nothing";
            warnedRuleDepth = true;
        }
        return result;
    }
    // Each evaluation may copy a whole pool; a file of a million <All/> must not cost hours.
    if (++ruleEvaluations > MaxRuleEvaluations) {
        if (!warnedRuleEvaluations) {
            qCWarning(ZOSERVICE_VARNEX) << "More than" << MaxRuleEvaluations << "rules evaluated; the rest select nothing";
            warnedRuleEvaluations = true;
        }
        return result;
    }
    const QString tag = element.tagName();
    if (tag == QLatin1String("And")) {
        QDomElement child = element.firstChildElement();
        if (child.isNull()) {
            return result;
        }
        result = evaluateRule(child, depth + 1);
        for (child = child.nextSiblingElement(); !child.isNull(); child = child.nextSiblingElement()) {
            if (child.tagName() == QLatin1String("Not")) {
                forEachChildElement(child, [&](const QDomElement &negated) {
                    exclude(result, evaluateRule(negated, depth + 2));
                });
            } else {
                match(result, evaluateRule(child, depth + 1));
            }
        }
    } else if (tag == QLatin1String("Or")) {
        QDomElement child = element.firstChildElement();
        if (child.isNull()) {
            return result;
        }
        result = evaluateRule(child, depth + 1);
        for (child = child.nextSiblingElement(); !child.isNull(); child = child.nextSiblingElement()) {
            include(result, evaluateRule(child, depth + 1));
        }
    } else if (tag == QLatin1String("Not")) {
        result = allApplications();
        forEachChildElement(element, [&](const QDomElement &negated) {
            exclude(result, evaluateRule(negated, depth + 1));
        });
    } else if (tag == QLatin1String("Category")) {
        const QString category = elementText(element);
        for (const AppPool *pool : qAsConst(poolStack)) {
            const auto members = pool->categories.constFind(category);
            if (members == pool->categories.cend()) {
                continue;
            }
            result.reserve(result.size() + int(members->size()));
            for (const AppPool::Member &member : *members) {
                result.insert(member.application);
            }
        }
    } else if (tag == QLatin1String("All")) {
        result = allApplications();
    } else if (tag == QLatin1String("Filename")) {
        result = lookupApplication(elementText(element));
    }
    return result;
}

// -- merging and moving nodes --

void VFolderMenuPrivate::mergeNodes(MenuNode *target, std::unique_ptr<MenuNode> source, bool targetWins)
{
    if (tracing) {
        trace(target, source->items, QStringLiteral("Before MenuMerge w. %1 (incl)").arg(source->name));
        trace(target, source->excludedItems, QStringLiteral("Before MenuMerge w. %1 (excl)").arg(source->name));
    }
    if (targetWins) {
        exclude(source->items, target->excludedItems);
        include(target->items, source->items);
        exclude(source->excludedItems, target->items);
        include(target->excludedItems, source->excludedItems);
    } else {
        exclude(target->items, source->excludedItems);
        include(target->items, source->items);
        include(target->excludedItems, source->excludedItems);
        // A source without a <Deleted> of its own (a legacy directory's tree) must not revive a
        // menu that the menu file deleted.
        target->deleted = target->deleted || source->deleted;
    }

    while (!source->subMenus.empty()) {
        std::unique_ptr<MenuNode> child = std::move(source->subMenus.front());
        source->subMenus.erase(source->subMenus.begin());
        const QString childName = child->name;
        insertNode(target, childName, std::move(child), targetWins);
    }

    if (targetWins) {
        if (target->directoryFile.isEmpty()) {
            target->directoryFile = source->directoryFile;
        }
        if (target->defaultLayout.isNull()) {
            target->defaultLayout = source->defaultLayout;
        }
        if (target->layout.isNull()) {
            target->layout = source->layout;
        }
    } else {
        if (!source->directoryFile.isEmpty()) {
            target->directoryFile = source->directoryFile;
        }
        if (!source->defaultLayout.isNull()) {
            target->defaultLayout = source->defaultLayout;
        }
        if (!source->layout.isNull()) {
            target->layout = source->layout;
        }
    }

    if (tracing) {
        trace(target, source->items, QStringLiteral("After MenuMerge w. %1 (incl)").arg(source->name));
        trace(target, source->excludedItems, QStringLiteral("After MenuMerge w. %1 (excl)").arg(source->name));
    }
    // `source` is destroyed here; its submenus have all moved.
}

void VFolderMenuPrivate::insertNode(MenuNode *parent, const QString &path, std::unique_ptr<MenuNode> node, bool targetWins)
{
    const int slash = path.indexOf(QLatin1Char('/'));
    const QString head = slash < 0 ? path : path.left(slash);
    const QString rest = slash < 0 ? QString() : path.mid(slash + 1);
    if (MenuNode *child = parent->subMenu(head)) {
        if (slash < 0) {
            mergeNodes(child, std::move(node), targetWins);
        } else {
            insertNode(child, rest, std::move(node), targetWins);
        }
        return;
    }
    if (slash < 0) {
        node->name = path;
        parent->subMenus.push_back(std::move(node));
        return;
    }
    auto created = std::make_unique<MenuNode>();
    created->name = head;
    MenuNode *const createdNode = created.get();
    parent->subMenus.push_back(std::move(created));
    insertNode(createdNode, rest, std::move(node), false);
}

std::unique_ptr<VFolderMenu::MenuNode> VFolderMenuPrivate::takeNode(MenuNode *parent, const QString &path)
{
    const int slash = path.indexOf(QLatin1Char('/'));
    const QString head = slash <= 0 ? path : path.left(slash);
    const QString rest = slash < 0 ? QString() : path.mid(slash + 1);
    for (auto it = parent->subMenus.begin(); it != parent->subMenus.end(); ++it) {
        if ((*it)->name != head) {
            continue;
        }
        if (slash < 0) {
            std::unique_ptr<MenuNode> taken = std::move(*it);
            parent->subMenus.erase(it);
            return taken;
        }
        return takeNode(it->get(), rest);
    }
    return nullptr;
}

// -- layout --

void VFolderMenuPrivate::layoutTree(MenuNode *node, const QStringList &defaultLayout, int depth)
{
    if (!node) {
        return;
    }
    QStringList childDefault = defaultLayout;
    if (!node->defaultLayout.isNull()) {
        childDefault = VFolderMenu::parseLayout(node->defaultLayout);
    }
    if (!node->layout.isNull()) {
        node->layoutList = VFolderMenu::parseLayout(node->layout);
        if (node->layoutList.isEmpty()) {
            node->layoutList = childDefault;
        }
    } else {
        node->layoutList = childDefault;
    }
    // The tree below a node is at most as deep as the menus and legacy directories allow.
    if (depth > MaxMenuDepth + MaxScanDepth) {
        return;
    }
    for (const auto &child : node->subMenus) {
        layoutTree(child.get(), childDefault, depth + 1);
    }
}

QStringList VFolderMenu::parseLayout(const QDomElement &element)
{
    QStringList layout;
    if (element.tagName() == QLatin1String("DefaultLayout")) {
        const QString options = layoutOptions(element);
        if (!options.isEmpty()) {
            layout.append(options);
        }
    }
    bool mergeSeen = false;
    int items = 0;
    bool warnedItems = false;
    auto roomForItem = [&]() {
        if (items < MaxLayoutItems) {
            ++items;
            return true;
        }
        if (!warnedItems) {
            qCWarning(ZOSERVICE_VARNEX) << "A layout in" << element.attribute(BasePathAttribute) << "names more than"
                                        << MaxLayoutItems << "items; the rest is ignored";
            warnedItems = true;
        }
        return false;
    };
    forEachChildElement(element, [&](const QDomElement &child) {
        const QString tag = child.tagName();
        if (tag == QLatin1String("Separator")) {
            if (roomForItem()) {
                layout.append(QStringLiteral(":S"));
            }
        } else if (tag == QLatin1String("Filename")) {
            if (roomForItem()) {
                layout.append(elementText(child));
            }
        } else if (tag == QLatin1String("Menuname")) {
            if (roomForItem()) {
                layout.append(QLatin1Char('/') + elementText(child));
                const QString options = layoutOptions(child);
                if (!options.isEmpty()) {
                    layout.append(options);
                }
            }
        } else if (tag == QLatin1String("Merge")) {
            mergeSeen = true;
            const QString type = child.attribute(QStringLiteral("type"));
            if (type == QLatin1String("files")) {
                layout.append(QStringLiteral(":F"));
            } else if (type == QLatin1String("menus")) {
                layout.append(QStringLiteral(":M"));
            } else if (type == QLatin1String("all")) {
                layout.append(QStringLiteral(":A"));
            }
        }
    });
    if (!mergeSeen) {
        layout.append(QStringLiteral(":M"));
        layout.append(QStringLiteral(":F"));
        qCWarning(ZOSERVICE_VARNEX) << "The menu spec file (" << element.attribute(BasePathAttribute)
                                    << ") contains a Layout or DefaultLayout tag without the mandatory Merge tag inside. Please fix it.";
    }
    return layout;
}

QString VFolderMenu::layoutOptions(const QDomElement &element)
{
    QString options;
    const QString showEmpty = element.attribute(QStringLiteral("show_empty"));
    if (showEmpty == QLatin1String("true")) {
        options += QLatin1String("ME ");
    } else if (showEmpty == QLatin1String("false")) {
        options += QLatin1String("NME ");
    }
    if (element.hasAttribute(QStringLiteral("inline"))) {
        const QString value = element.attribute(QStringLiteral("inline"));
        if (value == QLatin1String("true")) {
            options += QLatin1String("I ");
        } else if (value == QLatin1String("false")) {
            options += QLatin1String("NI ");
        } else {
            qCDebug(ZOSERVICE_VARNEX) << " Error in parsing inline attribute :" << value;
        }
    }
    if (element.hasAttribute(QStringLiteral("inline_limit"))) {
        bool ok = false;
        const int limit = element.attribute(QStringLiteral("inline_limit")).toInt(&ok);
        if (ok) {
            options += QStringLiteral("IL[%1] ").arg(limit);
        }
    }
    if (element.hasAttribute(QStringLiteral("inline_header"))) {
        const QString value = element.attribute(QStringLiteral("inline_header"));
        if (value == QLatin1String("true")) {
            options += QLatin1String("IH ");
        } else if (value == QLatin1String("false")) {
            options += QLatin1String("NIH ");
        } else {
            qCDebug(ZOSERVICE_VARNEX) << " Error in parsing of inline_header attribute :" << value;
        }
    }
    if (element.attribute(QStringLiteral("inline_alias")) == QLatin1String("true")) {
        options += QLatin1String("IA");
    }
    if (!options.isEmpty()) {
        options.prepend(QLatin1String(":O"));
    }
    return options;
}

// ------------------------------------------------------------------------------------------------
// Debugging
// ------------------------------------------------------------------------------------------------

void VFolderMenuPrivate::trace(const MenuNode *node, const ItemTable &table, const QString &comment) const
{
    if (!tracing || !node) {
        return;
    }
    const int number = menuNumbers.find(traceId);
    if (number < 0 || !table.find(number)) {
        return;
    }
    printf("%s: %s INCL %d EXCL %d\n", qPrintable(node->name), qPrintable(comment), node->items.find(number) ? 1 : 0,
           node->excludedItems.find(number) ? 1 : 0);
    fflush(stdout);
}

bool VFolderMenuPrivate::runPass(const char *name, const std::function<bool()> &pass)
{
    qCDebug(ZOSERVICE_VARNEX) << "Menu pass" << name;
    const bool ok = pass();
    if (!ok) {
        qCDebug(ZOSERVICE_VARNEX) << "Menu pass" << name << "found nothing to work on";
    }
    dumpState(name);
    return ok;
}

void VFolderMenuPrivate::dumpState(const char *name)
{
    ++passNumber;
    if (dumpDirectory.isEmpty() || !QDir().mkpath(dumpDirectory)) {
        return;
    }
    const QString stem = QStringLiteral("%1/%2-%3").arg(dumpDirectory).arg(passNumber, 2, 10, QLatin1Char('0')).arg(QLatin1String(name));
    QFile xml(stem + QLatin1String(".xml"));
    if (xml.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        xml.write(doc.toByteArray(1));
    }
    QFile text(stem + QLatin1String(".txt"));
    if (root && text.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        QTextStream out(&text);
        dumpNode(out, root.get(), 0);
    }
}

void VFolderMenuPrivate::dumpNode(QTextStream &out, const MenuNode *node, int indent)
{
    QStringList ids = node->items.keys();
    ids.sort();
    out << QString(indent * 2, QLatin1Char(' ')) << '[' << node->name << ']' << (node->deleted ? " deleted" : "")
        << " dir=" << node->directoryFile << " items=" << ids.join(QLatin1Char(',')) << " layout="
        << node->layoutList.join(QLatin1Char(',')) << '\n';
    for (const auto &child : node->subMenus) {
        dumpNode(out, child.get(), indent + 1);
    }
}

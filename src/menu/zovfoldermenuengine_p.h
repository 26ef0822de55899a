// Not an API header: the menu engine's state and helpers, shared by the files of its passes
// (zovfoldermenu.cpp: construction, lookups and item tables; _files: reading and merging menu
// files; _tree: the menu tree and its pools; _applications: finding application files; _rules:
// include and exclude rules, merging and moving menus; _layout: the layout of each menu).
#ifndef ZOVFOLDERMENUENGINE_P_H
#define ZOVFOLDERMENUENGINE_P_H

#include "zovfoldermenu_p.h"
#include "zoprobetable_p.h"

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
namespace ZoMenuEngine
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

inline QString elementText(const QDomElement &element)
{
    return element.text().trimmed();
}

inline QString canonicalOrSelf(const QString &path)
{
    const QString canonical = QFileInfo(path).canonicalFilePath();
    return canonical.isEmpty() ? path : canonical;
}

inline QString withoutMenuSuffix(const QString &name)
{
    return name.endsWith(MenuSuffix) ? name.chopped(MenuSuffix.size()) : name;
}

// Element children in document order; the next one is taken before the current one is handed
// out, so the caller may remove it.
template<typename Fn>
inline void forEachChildElement(const QDomElement &parent, Fn fn)
{
    QDomElement child = parent.firstChildElement();
    while (!child.isNull()) {
        const QDomElement next = child.nextSiblingElement();
        fn(child);
        child = next;
    }
}

inline QStringList menusDirectories()
{
    return ZoStandardPaths::locateAll(QStandardPaths::GenericConfigLocation, QStringLiteral("menus"),
                                      QStandardPaths::LocateDirectory);
}

// The deepest element nesting of `data`, read without building a tree: Qt's DOM parser is
// quadratic in the depth and its tree code recursive, so depth is checked first.
inline int elementDepth(const QByteArray &data, int limit)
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

inline bool isAncestorDirectory(const QString &ancestor, const QString &path)
{
    if (!path.startsWith(ancestor)) {
        return false;
    }
    return ancestor.endsWith(QLatin1Char('/')) || path.size() == ancestor.size() || path.at(ancestor.size()) == QLatin1Char('/');
}

// Menu paths of <Move>: components separated by "/", empty components (leading, doubled or
// trailing slashes) dropped.
inline QString normalizedMenuPath(const QString &path, int *components)
{
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    *components = parts.size();
    return parts.join(QLatin1Char('/'));
}
}

namespace ZoMenuEngine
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

namespace ZoMenuEngine
{
// Menu id -> the number the engine gives it, numbers counting from 0 in the order the ids are
// first met. Open addressing over the ids' hashes, the texts kept by number (shared with the
// records): one flat array instead of a node per id.
class MenuNumberTable
{
    struct Slot {
        uint hash;
        int number; // -1: free
    };
    struct Traits {
        static Slot empty() { return Slot{0, -1}; }
        static bool isEmpty(const Slot &slot) { return slot.number < 0; }
        size_t hashOf(const Slot &slot) const { return slot.hash; }
    };
    using Table = ZoProbeTable<Slot, Traits>;

    auto matching(const QString &id, uint hash) const
    {
        return [this, &id, hash](const Slot &slot) {
            return slot.hash == hash && m_texts[size_t(slot.number)] == id;
        };
    }

public:
    int size() const { return int(m_texts.size()); }

    // -1 when the id has no number.
    int find(const QString &id) const
    {
        const uint hash = qHash(id);
        const Slot *slot = m_table.find(hash, matching(id, hash));
        return slot ? slot->number : -1;
    }

    int findOrAdd(const QString &id)
    {
        const uint hash = qHash(id);
        bool isNew = false;
        Slot &slot = m_table.insert(hash, matching(id, hash), &isNew);
        if (isNew) {
            slot = Slot{hash, int(m_texts.size())};
            m_texts.push_back(id);
        }
        return slot.number;
    }

    void reserve(int count)
    {
        m_texts.reserve(size_t(count));
        m_table.reserve(size_t(count));
    }

    void clear()
    {
        m_texts.clear();
        m_table = Table();
    }

private:
    std::vector<QString> m_texts; // by number
    Table m_table;
};
}

namespace ZoMenuEngine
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
}

// The engine's files all work inside the engine's own names.
using namespace ZoMenuEngine;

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
    // Listings made ahead of the engine (none: every directory is listed when it is scanned).
    std::shared_ptr<ZoMenuDirListings> listings;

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

#endif

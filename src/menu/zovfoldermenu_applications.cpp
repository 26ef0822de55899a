#include "zovfoldermenuengine_p.h"
#include "zodirwalk_p.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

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

// A directory as a key of the listings made ahead: without the "/" that ends it.
QString listingKey(const QString &dir)
{
    return dir.endsWith(QLatin1Char('/')) && dir.size() > 1 ? dir.left(dir.size() - 1) : dir;
}
}

/*
 * The listings of application directories made ahead, one thread for each directory given,
 * which lists it and then every directory below it (not through symbolic links, as the scan
 * goes) in the scan's order. The engine takes a directory's listing when it scans it, waiting
 * while the thread that will list it has not got there yet; a directory outside those given,
 * or one asked for again, is listed by the engine itself.
 */
class ZoMenuDirListings
{
public:
    explicit ZoMenuDirListings(const QStringList &dirs)
    {
        // The scan meets a directory under its canonical name; the root of each thread is
        // named so too.
        QStringList roots;
        for (const QString &dir : dirs) {
            const QString canonical = QDir(dir).canonicalPath();
            if (!canonical.isEmpty() && !roots.contains(canonical) && QFileInfo(canonical).isDir()) {
                roots.append(canonical);
            }
        }
        m_roots.resize(size_t(roots.size()));
        for (int i = 0; i < roots.size(); ++i) {
            m_roots[size_t(i)].key = listingKey(roots.at(i));
        }
        for (size_t i = 0; i < m_roots.size(); ++i) {
            m_roots[i].thread = std::thread([this, i]() {
                listTree(m_roots[i].key, 0);
                {
                    const std::lock_guard<std::mutex> hold(m_lock);
                    m_roots[i].finished = true;
                }
                m_changed.notify_all();
            });
        }
    }

    ~ZoMenuDirListings()
    {
        m_stop = true;
        for (Root &root : m_roots) {
            root.thread.join();
        }
    }

    ZoMenuDirListings(const ZoMenuDirListings &) = delete;
    ZoMenuDirListings &operator=(const ZoMenuDirListings &) = delete;

    // The listing of `dir` made ahead, moved into `listing`; false when there is none.
    bool take(const QString &dir, std::vector<ListedEntry> &listing)
    {
        const QString key = listingKey(dir);
        const Root *owner = nullptr;
        for (const Root &root : m_roots) {
            if (key == root.key || (key.startsWith(root.key) && key.at(root.key.size()) == QLatin1Char('/'))) {
                owner = &root;
                break;
            }
        }
        if (!owner) {
            return false;
        }
        std::unique_lock<std::mutex> hold(m_lock);
        m_changed.wait(hold, [this, owner, &key]() { return owner->finished || m_listed.contains(key); });
        auto it = m_listed.find(key);
        if (it == m_listed.end()) {
            return false;
        }
        listing = std::move(it.value());
        m_listed.erase(it);
        return true;
    }

private:
    struct Root {
        QString key;
        std::thread thread;
        bool finished = false; // under the lock
    };

    void listTree(const QString &dir, int depth)
    {
        if (m_stop) {
            return;
        }
        std::vector<ListedEntry> listing = sortedEntries(dir);
        QStringList below;
        if (depth < MaxScanDepth) {
            for (const ListedEntry &entry : listing) {
                if (entry.isDir && !entry.isSymLink) {
                    below.append(entry.filePath);
                }
            }
        }
        {
            const std::lock_guard<std::mutex> hold(m_lock);
            m_listed.insert(listingKey(dir), std::move(listing));
        }
        m_changed.notify_all();
        for (const QString &sub : qAsConst(below)) {
            listTree(sub, depth + 1);
        }
    }

    std::vector<Root> m_roots;
    std::atomic<bool> m_stop{false};
    std::mutex m_lock;
    std::condition_variable m_changed;
    QHash<QString, std::vector<ListedEntry>> m_listed;
};

std::shared_ptr<ZoMenuDirListings> VFolderMenu::listDirectoriesAhead(const QStringList &dirs)
{
    return std::make_shared<ZoMenuDirListings>(dirs);
}

namespace
{
// The listing of `dir`: made ahead when there is one, else now.
std::vector<ListedEntry> listingOf(ZoMenuDirListings *listings, const QString &dir)
{
    std::vector<ListedEntry> listing;
    if (listings && listings->take(dir, listing)) {
        return listing;
    }
    return sortedEntries(dir);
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
    const std::vector<ListedEntry> listing = listingOf(listings.get(), dir);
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
    const std::vector<ListedEntry> listing = listingOf(listings.get(), dir);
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
    // The records lie all over the heap: each is asked for a few rounds before it is read.
    constexpr size_t Ahead = 8;
    for (size_t i = 0; i < scanned.size(); ++i) {
        if (i + Ahead < scanned.size()) {
            __builtin_prefetch(scanned[i + Ahead].first.data());
        }
        const auto &entry = scanned[i];
        if (entry.second->applications.find(entry.first->menuNumber()) == entry.first.data()) {
            registered.append(entry.first);
        }
    }
    source->registerApplications(registered);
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

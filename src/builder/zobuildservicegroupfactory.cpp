/*
 * Builds the menu tree of a build in memory and writes it out. addGroup() and
 * addToParentAppGroup() register groups by path through addEntry(), and addToGroup() then fills
 * their child lists, so a group has to be registered before anything is put into it.
 * prepareCounts() may start a thread that notes which services are hidden. save() waits for that
 * thread, lets countChildren() turn the notes into child counts, and then writes the groups, the
 * base-group dictionary and the header, in that order.
 */
#include "zobuildservicegroupfactory_p.h"
#include "zovarnexformat_p.h"
#include "zoservicegroup_p.h"
#include "zoservicelogging_p.h"
#include "zovarnex.h"
#include "zovarnexdict.h"
#include "zoparallel_p.h"
#include "zoservice.h"

#include <QDataStream>
#include <QHash>
#include <QIODevice>

#include <algorithm>
#include <atomic>
#include <functional>
#include <utility>
#include <vector>

namespace
{
const QString RootPath = QStringLiteral("/");
const QString ParentGroupPrefix = QStringLiteral("#parent#");
// From this many children of all groups on, whether each service is shown is asked on a few
// threads before the groups are saved, in shares of this many children.
constexpr size_t ParallelCountChildren = 4096;
// In countChildren() a share never spans two groups, so small groups give shares smaller than
// this.
constexpr size_t CountShare = 1024;
constexpr unsigned MaxCountThreads = 8;

// "Games/Arcade/" has the parent "Games/"; "Games/" and anything without an inner "/" have "/".
QString parentPathOf(const QString &menuName)
{
    // The closing slash goes first, since lastIndexOf() would otherwise find it instead of the one
    // before the last path part.
    QString parent = menuName.left(menuName.length() - 1);
    const int slash = parent.lastIndexOf(QLatin1Char('/'));
    // -1 means there is no inner slash; 0 means the only one left is a leading slash, as in
    // "/Games/". Both lead to the root.
    if (slash <= 0) {
        return RootPath;
    }
    return parent.left(slash + 1);
}
}

// ---------------------------------------------------------------------------------------------
// Construction

ZoBuildServiceGroupFactory::ZoBuildServiceGroupFactory(ZoVarnex *owner)
    : ZoServiceGroupFactory(owner)
{
    setBaseGroupDict(new ZoVarnexDict);
}

ZoBuildServiceGroupFactory::~ZoBuildServiceGroupFactory()
{
    // Destroying a std::thread that is still joinable ends the program, and the thread writes to
    // m_hiddenServices, so it has to finish before the members go away.
    if (m_preparing.joinable()) {
        m_preparing.join();
    }
}

void ZoBuildServiceGroupFactory::prepareCounts(std::function<ZoService::List()> services)
{
    // A second call waits for the first: the earlier thread may still be about to fill the list
    // cleared below, and assigning to a joinable std::thread ends the program.
    if (m_preparing.joinable()) {
        m_preparing.join();
    }
    m_hiddenServices.clear();
    // Below this many children the groups count themselves while they are saved.
    size_t children = 0;
    // Counts the children present at this moment, so the groups should be filled before the call.
    // A service listed in two groups counts twice.
    if (const ZoVarnexEntryDict *dict = entryDict()) {
        for (auto it = dict->constBegin(); it != dict->constEnd(); ++it) {
            if (it.value() && it.value()->isType(EntryTypeServiceGroup)) {
                children += size_t(static_cast<ZoServiceGroup *>(it.value().data())->d_func()->m_serviceList.size());
            }
        }
    }
    if (children < ParallelCountChildren) {
        return;
    }
    // `services` is called on the new thread, so whatever it refers to has to stay valid until the
    // join in save() or the destructor.
    m_preparing = std::thread([this, services = std::move(services)]() {
        const ZoService::List list = services();
        // A few configuration lookups for each service: on a few threads, in shares.
        std::vector<std::pair<const ZoVarnexEntry *, bool>> hidden(size_t(list.size()));
        std::atomic<int> next(0);
        ZoParallel::run(ZoParallel::threadCount(MaxCountThreads / 2), [&list, &hidden, &next](unsigned) {
            // Each value of `next` is handed out once, so no two threads write the same element
            // and no lock is needed. With 2500 services the shares start at 0, 1024 and 2048; the
            // next value gives 3072, which ends the loop.
            for (int first = int(CountShare) * next++; first < list.size(); first = int(CountShare) * next++) {
                const int end = std::min(list.size(), first + int(CountShare));
                for (int i = first; i < end; ++i) {
                    hidden[size_t(i)] = {list.at(i).data(), list.at(i)->noDisplay()};
                }
            }
        });
        // std::less orders unrelated pointers consistently, which a plain < does not promise.
        // countChildren() searches with the same ordering, so the two have to change together.
        std::sort(hidden.begin(), hidden.end(), [](const auto &a, const auto &b) {
            return std::less<const ZoVarnexEntry *>()(a.first, b.first);
        });
        // The member is touched only once the list is complete, and save() reads it only after
        // joining, so it needs no lock.
        m_hiddenServices.swap(hidden);
    });
}

ZoVarnexDict *ZoBuildServiceGroupFactory::baseGroupDictionary() const
{
    return baseGroupDict();
}

int ZoBuildServiceGroupFactory::groupCount() const
{
    const ZoVarnexEntryDict *dict = entryDict();
    return dict ? dict->size() : 0;
}

int ZoBuildServiceGroupFactory::baseGroupDictOffset() const
{
    return m_baseGroupDictOffset;
}

// ---------------------------------------------------------------------------------------------
// Lookups

ZoVarnexEntry *ZoBuildServiceGroupFactory::createEntry(const QString &)
{
    qCWarning(ZOSERVICE_VARNEX) << "called!";
    return nullptr;
}

ZoVarnexEntry *ZoBuildServiceGroupFactory::createEntry(int)
{
    return nullptr;
}

ZoServiceGroupPtr ZoBuildServiceGroupFactory::groupByPath(const QString &path, bool)
{
    const ZoVarnexEntryDict *dict = entryDict();
    // The type is checked before the cast below; an entry of another kind under this path gives
    // null, like a missing one.
    const ZoVarnexEntryPtr entry = dict ? dict->value(path) : ZoVarnexEntryPtr();
    if (!entry || !entry->isType(EntryTypeServiceGroup)) {
        return ZoServiceGroupPtr();
    }
    return ZoServiceGroupPtr(static_cast<ZoServiceGroup *>(entry.data()));
}

// ---------------------------------------------------------------------------------------------
// Building

void ZoBuildServiceGroupFactory::addEntry(const ZoVarnexEntryPtr &entry)
{
    if (!entry || !entry->isType(EntryTypeServiceGroup)) {
        return;
    }
    ZoVarnexFactory::addEntry(entry);
    auto *group = static_cast<ZoServiceGroup *>(entry.data());
    ZoServiceGroupPrivate *d = group->d_func();
    // A group taken over from the previous cache is refilled by this build.
    d->m_serviceList.clear();
    // The children's paths as the previous file stored them are of no further use either.
    d->childPaths = QStringList();
    d->m_inMemory = true;
    d->m_bDeep = false;
    const QString baseGroupName = group->baseGroupName();
    if (!baseGroupName.isEmpty()) {
        baseGroupDict()->add(baseGroupName, entry);
    }
}

ZoServiceGroupPtr ZoBuildServiceGroupFactory::addGroup(const QString &menuName, const QString &file,
                                                       ZoServiceGroupPtr group, bool deleted)
{
    // For a path already present, the `group` and `deleted` arguments are ignored and the parent's
    // child list is left as it is.
    const ZoVarnexEntryDict *dict = entryDict();
    if (dict) {
        const ZoVarnexEntryPtr existing = dict->value(menuName);
        if (existing && existing->isType(EntryTypeServiceGroup)) {
            qCWarning(ZOSERVICE_VARNEX) << "( " << menuName << ", " << file << " ): menu already exists!";
            return ZoServiceGroupPtr(static_cast<ZoServiceGroup *>(existing.data()));
        }
    }
    if (!group) {
        group = ZoServiceGroupPtr(new ZoServiceGroup(file, menuName));
    }
    // -1 marks a group as not yet counted. A group handed in with an older count would otherwise
    // keep it, because countChildren() takes any other value as final.
    group->d_func()->m_childCount = -1;
    // addEntry() empties the child list, so children can be added only after this. The group is
    // registered before its parent is looked up, and so can be found by path even when the parent
    // is missing.
    addEntry(ZoVarnexEntryPtr(group.data()));

    // parentPathOf("/") is "/" again, so without this return the root would become its own child.
    if (menuName == RootPath) {
        return group;
    }
    const QString parentPath = parentPathOf(menuName);
    // Parents have to be added first: "/", then "Games/", then "Games/Arcade/".
    const ZoServiceGroupPtr parent = groupByPath(parentPath, false);
    if (!parent) {
        qCWarning(ZOSERVICE_VARNEX) << "( " << menuName << ", " << file << " ): parent menu does not exist!";
        return group;
    }
    // A deleted menu, or one its directory file hides, can be found by path but is not listed.
    if (!deleted && !group->isDeleted()) {
        parent->addEntry(ZoVarnexEntryPtr(group.data()));
    }
    return group;
}

void ZoBuildServiceGroupFactory::addToGroup(const QString &menuName, const ZoVarnexEntryPtr &entry)
{
    const ZoServiceGroupPtr group = groupByPath(menuName, false);
    if (!group) {
        qCWarning(ZOSERVICE_VARNEX) << "( " << menuName << ", " << (entry ? entry->name() : QString())
                                    << " ): menu does not exists!";
        return;
    }
    group->addEntry(entry);
}

void ZoBuildServiceGroupFactory::addToParentAppGroup(const QString &parentApp, const ZoServicePtr &service)
{
    // Such a group goes straight to addEntry() and not through addGroup(), so it is not linked
    // below any menu. A null service still creates the group, empty.
    const QString path = ParentGroupPrefix + parentApp;
    ZoServiceGroupPtr group = groupByPath(path, false);
    if (!group) {
        group = ZoServiceGroupPtr(new ZoServiceGroup(path));
        addEntry(ZoVarnexEntryPtr(group.data()));
    }
    if (service) {
        group->addEntry(ZoVarnexEntryPtr(service.data()));
    }
}

void ZoBuildServiceGroupFactory::saveHeader(QDataStream &str)
{
    ZoVarnexFactory::saveHeader(str);
    ZoVarnexFormat::writeOffsetField(str, m_baseGroupDictOffset);
}

void ZoBuildServiceGroupFactory::countChildren()
{
    // Every group's record holds its number of shown children, which asks each service whether
    // it is displayed: a few property and configuration lookups for each of tens of thousands of
    // services. Those answers are taken on a few threads first; the counts are then summed as
    // ZoServiceGroupPrivate::childCount() sums them, group by group in the order of saving.
    const ZoVarnexEntryDict *dict = entryDict();
    if (!dict) {
        return;
    }
    std::vector<std::pair<const QString *, ZoServiceGroupPrivate *>> groups;
    size_t children = 0;
    for (auto it = dict->constBegin(); it != dict->constEnd(); ++it) {
        if (it.value() && it.value()->isType(EntryTypeServiceGroup)) {
            ZoServiceGroupPrivate *group = static_cast<ZoServiceGroup *>(it.value().data())->d_func();
            groups.emplace_back(&it.key(), group);
            children += size_t(group->m_serviceList.size());
        }
    }
    const unsigned threads = ZoParallel::threadCount(MaxCountThreads);
    if (children < ParallelCountChildren || threads < 2) {
        return; // the groups count themselves while they are saved
    }
    // The order matters only where groups contain each other. If A and B do, and each also has one
    // shown service, starting at A gives B 1 and A 2, while starting at B gives the reverse.
    std::sort(groups.begin(), groups.end(), [](const auto &a, const auto &b) { return *a.first < *b.first; });
    // Per group, per child: whether it is a service that is not displayed.
    std::vector<std::vector<char>> hidden(groups.size());
    struct Share {
        size_t group;
        int first;
        int end;
    };
    std::vector<Share> shares;
    for (size_t g = 0; g < groups.size(); ++g) {
        const int size = groups[g].second->m_serviceList.size();
        // The flags are sized before the threads start, so these write to separate bytes.
        // std::vector<bool> would pack neighbouring flags together and make such writes collide.
        hidden[g].assign(size_t(size), 0);
        // A group of 2500 children gives the ranges 0 to 1024, 1024 to 2048 and 2048 to 2500, each
        // end excluded; an empty group gives none.
        for (int first = 0; first < size; first += int(CountShare)) {
            shares.push_back(Share{g, first, std::min(size, first + int(CountShare))});
        }
    }
    std::atomic<size_t> next(0);
    ZoParallel::run(threads, [&](unsigned) {
        for (size_t task = next++; task < shares.size(); task = next++) {
            const Share &share = shares[task];
            const QList<ZoVarnexEntryPtr> &list = groups[share.group].second->m_serviceList;
            std::vector<char> &flags = hidden[share.group];
            for (int i = share.first; i < share.end; ++i) {
                const ZoVarnexEntryPtr &entry = list.at(i);
                // Null entries and subgroups keep the flag 0, which the summing below does not
                // read for them.
                if (entry && entry->isType(EntryTypeService)) {
                    const ZoVarnexEntry *const object = entry.data();
                    // lower_bound() gives the first object not below the wanted one, so the match
                    // is checked afterwards. When prepareCounts() left no list, or the service is
                    // not in it, the service is asked here.
                    const auto known = std::lower_bound(
                        m_hiddenServices.cbegin(), m_hiddenServices.cend(), object,
                        [](const std::pair<const ZoVarnexEntry *, bool> &held, const ZoVarnexEntry *wanted) {
                            return std::less<const ZoVarnexEntry *>()(held.first, wanted);
                        });
                    const bool hidden = known != m_hiddenServices.cend() && known->first == object
                        ? known->second
                        : static_cast<const ZoService *>(object)->noDisplay();
                    flags[size_t(i)] = hidden ? 1 : 0;
                }
            }
        }
    });
    QHash<const ZoServiceGroupPrivate *, size_t> places;
    places.reserve(int(groups.size()));
    for (size_t g = 0; g < groups.size(); ++g) {
        places.insert(groups[g].second, g);
    }
    auto findGroup = [&groups, &places](const ZoServiceGroupPrivate *group) -> size_t {
        // groups.size() stands for "not found", which is never a valid index.
        return places.value(group, groups.size());
    };
    // A group's own count is marked 0 while it is being counted, so that a group that (in a
    // damaged tree) contains itself counts 0 there, exactly as childCount() does.
    std::function<int(size_t)> count = [&](size_t g) -> int {
        ZoServiceGroupPrivate *group = groups[g].second;
        if (group->m_childCount != -1) {
            return group->m_childCount;
        }
        group->m_childCount = 0;
        int total = 0;
        const QList<ZoVarnexEntryPtr> &list = group->m_serviceList;
        for (int i = 0; i < list.size(); ++i) {
            const ZoVarnexEntryPtr &entry = list.at(i);
            if (!entry) {
                continue;
            }
            if (entry->isType(EntryTypeService)) {
                total += hidden[g][size_t(i)] ? 0 : 1;
            } else if (entry->isType(EntryTypeServiceGroup)) {
                const ZoServiceGroup *child = static_cast<const ZoServiceGroup *>(entry.data());
                const size_t at = findGroup(child->d_func());
                // A subgroup adds its own total, not 1: two shown services, one hidden one and a
                // subgroup with 4 give 6. A subgroup not registered under a path here counts
                // itself.
                total += at < groups.size() ? count(at) : child->childCount();
            }
        }
        group->m_childCount = total;
        return total;
    };
    // Starting from "/" alone would miss groups that are not linked into the tree, such as the
    // "#parent#" ones. Groups already reached return their stored count at once.
    for (size_t g = 0; g < groups.size(); ++g) {
        count(g);
    }
}

void ZoBuildServiceGroupFactory::save(QDataStream &str)
{
    if (m_preparing.joinable()) {
        m_preparing.join();
    }
    countChildren();
    // Swapping with an empty temporary also releases the memory, which clear() would not do.
    std::vector<std::pair<const ZoVarnexEntry *, bool>>().swap(m_hiddenServices);
    ZoVarnexFactory::save(str);
    // The dictionary's position is known only now, so the header is written after it.
    m_baseGroupDictOffset = int(str.device()->pos());
    baseGroupDict()->save(str);
    const qint64 end = str.device()->pos();
    saveHeader(str);
    // Puts the device back behind the dictionary, so that later output follows it wherever writing
    // the header left the position.
    str.device()->seek(end);
}

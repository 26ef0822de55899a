#include "zobuildservicefactory_p.h"
#include "zobuildmimetypefactory_p.h"
#include "zobuildservicegroupinterface_p.h"
#include "zobuildservicetypefactory_p.h"
#include "zodesktopfile.h"
#include "zomimeappslistreader_p.h"
#include "zomimetypename_p.h"
#include "zokeysort_p.h"
#include "zoparallel_p.h"
#include "zoprobetable_p.h"
#include "zoservicelogging_p.h"
#include "zoservicetype.h"
#include "zovarnexdict.h"
#include "zovarnexformat_p.h"

#include <QDataStream>
#include <QElapsedTimer>
#include <QHash>
#include <QDir>
#include <QIODevice>
#include <QMimeDatabase>
#include <QSet>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <utility>
#include <vector>

namespace
{
// From this many services on, the dictionaries' position searches run on a thread of their own
// while the offers are computed; below it a thread costs more than it saves.
constexpr int BackgroundDictionaryServices = 4096;
constexpr unsigned MaxDictionaryThreads = 4;
// Threads that read the services' names for the lookup tables.
constexpr unsigned MaxNameThreads = 8;
// Threads that work out the services' offers while the building thread adds them to the table,
// from this many services on: below it the MIME database's answers, which come one at a time,
// take most of the collection, and the threads would only wait for each other.
constexpr unsigned MaxCollectThreads = 4;
constexpr int ParallelCollectServices = 4096;
// From this many offers on, the records are sorted on a few threads.
constexpr size_t ParallelSortOffers = size_t(1) << 16;
const QString SchemeHandlerPrefix = QStringLiteral("x-scheme-handler/");
const QString ApplicationType = QStringLiteral("Application");

// Services by one of their names (desktop name, entry path or menu id) for the lookups of the
// association files: an open-addressing table of places in the build's list of services, the
// name read back from the service itself, so that a large installation's services cost a few
// bytes each instead of a hash node and a reference per table. A byte of each key's hash kept
// beside its slot spares reading the services of most slots a probe passes.
class ServiceIndex
{
    // A place in the list, and a byte of its key's hash.
    struct Slot {
        qint32 place; // -1: free
        quint8 tag;
    };
    struct Traits {
        const ServiceIndex *index;
        static Slot empty() { return Slot{-1, 0}; }
        static bool isEmpty(const Slot &slot) { return slot.place < 0; }
        size_t hashOf(const Slot &slot) const { return qHash(index->m_keyOf(*index->m_services->at(slot.place))); }
    };
    static quint8 tagOf(uint hash) { return quint8(hash >> 24); }
    auto matching(const QString &key, uint hash) const
    {
        const quint8 tag = tagOf(hash);
        return [this, &key, tag](const Slot &slot) {
            return slot.tag == tag && m_keyOf(*m_services->at(slot.place)) == key;
        };
    }

public:
    using KeyOf = QString (*)(const ZoService &);
    explicit ServiceIndex(KeyOf keyOf)
        : m_keyOf(keyOf)
        , m_table(Traits{this})
    {
    }
    ServiceIndex(const ServiceIndex &) = delete;
    ServiceIndex &operator=(const ServiceIndex &) = delete;

    // The list the places refer to; it must outlive the index and not change.
    void setServices(const ZoService::List *services) { m_services = services; }
    void reserve(int count) { m_table.reserve(size_t(count)); }

    ZoServicePtr value(const QString &key) const { return value(key, qHash(key)); }
    // The same with the key's qHash() given.
    ZoServicePtr value(const QString &key, uint hash) const
    {
        const Slot *slot = m_table.find(hash, matching(key, hash));
        return slot ? m_services->at(slot->place) : ZoServicePtr();
    }

    // Files the service at `place` of the list under `key`, its own name of this kind, whose
    // qHash() is `hash`; replaces one filed there before.
    void insert(const QString &key, uint hash, int place)
    {
        m_table.insert(hash, matching(key, hash)) = Slot{qint32(place), tagOf(hash)};
    }

private:
    KeyOf m_keyOf;
    const ZoService::List *m_services = nullptr;
    ZoProbeTable<Slot, Traits> m_table;
};

QString desktopNameOf(const ZoService &service)
{
    return service.desktopEntryName();
}

QString entryPathOf(const ZoService &service)
{
    return service.entryPath();
}

QString menuIdOf(const ZoService &service)
{
    return service.menuId();
}

// The entry objects added so far, by identity: open addressing over the pointers, at most half
// full, instead of a hash node for each of tens of thousands of services.
class EntrySet
{
public:
    // False when the entry was there already.
    bool insert(const ZoVarnexEntry *entry)
    {
        bool isNew = false;
        m_table.insert(qHash(quintptr(entry)), [entry](const ZoVarnexEntry *held) { return held == entry; }, &isNew) =
            entry;
        return isNew;
    }

private:
    struct Traits {
        static const ZoVarnexEntry *empty() { return nullptr; }
        static bool isEmpty(const ZoVarnexEntry *entry) { return !entry; }
        size_t hashOf(const ZoVarnexEntry *entry) const { return qHash(quintptr(entry)); }
    };
    ZoProbeTable<const ZoVarnexEntry *, Traits> m_table;
};
}

ZoBuildServiceGroupInterface::~ZoBuildServiceGroupInterface() = default;

namespace
{
// Memory freed on a worker thread goes back to that thread's own heap, where the building
// thread cannot reuse it: handed back to the system, it adds nothing to the build's peak.
void releaseFreedMemory()
{
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}
}

class ZoBuildServiceFactory::Private
{
public:
    ZoBuildServiceTypeFactory *serviceTypeFactory = nullptr;
    ZoBuildMimeTypeFactory *mimeTypeFactory = nullptr;
    ZoBuildServiceGroupInterface *groupFactory = nullptr;

    ZoVarnexDict nameDict;
    ZoVarnexDict relativePathDict;
    ZoVarnexDict menuIdDict;
    ServiceIndex nameMemoryHash{desktopNameOf};
    ServiceIndex relativePathMemoryHash{entryPathOf};
    ServiceIndex menuIdMemoryHash{menuIdOf};
    EntrySet addedEntries;
    // The same entries in the order they were added: while no entry replaced another (of the
    // same storage id), exactly the entries of the table.
    std::vector<ZoVarnexEntry *> addedInOrder;
    // The built services in storage-id order, which the lookup tables refer to.
    ZoService::List sortedServices;
    // How many of them are applications.
    int applicationCount = 0;

    ServiceOfferTable offerTable;
    // The offer table numbers the services by their places in sortedServices, as the offers
    // are added in that order; false when it numbered services before (they are then numbered
    // as they come).
    bool numberedByPlace = false;
    QMimeDatabase mimeDb;
    // Every offer table record in writing order, with the type entry it belongs to (0: none)
    // and its offers sorted; computed once, so that offset assignment and writing agree.
    struct WrittenRecord {
        QString name;
        ZoVarnexEntryPtr typeEntry;
        // The offer table's record, sorted in place: it takes no offers after this point.
        int record = -1;
    };
    std::vector<WrittenRecord> writtenRecords;

    // Fills sortedServices from the entry table.
    void orderServices(const ZoVarnexEntryDict *table);
    // The position searches of the dictionaries of services, which go on after finishServices()
    // until save() needs them; the three of the lookup tables start once those are filled.
    std::thread preparingDictionaries;
    std::mutex dictionariesLock;
    std::condition_variable tablesFilledChanged;
    bool tablesFilled = false;
    void finishDictionaries()
    {
        if (preparingDictionaries.joinable()) {
            preparingDictionaries.join();
        }
    }
    // The MIME database's answers asked for ahead (startAskingMimeTypes).
    std::thread asking;
    void finishAsking()
    {
        if (asking.joinable()) {
            asking.join();
        }
    }
    // The ordering started ahead (startOrdering), and whether its result still holds.
    std::thread ordering;
    bool orderedAhead = false;
    // Waits for the ordering started ahead; with `keep` false its result is dropped.
    void finishOrdering(bool keep)
    {
        if (ordering.joinable()) {
            ordering.join();
        }
        if (!keep) {
            orderedAhead = false;
        }
    }
    // The lookup tables and the services' dictionaries, on up to `threads` threads.
    void fillLookupTables(unsigned threads);
    // The offers of the services' own types are worked out in shares of services on a few
    // threads, each share into a list of offers to add; the lists are then added to the offer
    // table one share after another in the services' order, which gives the table exactly what
    // one walk over the services gives it (records first seen in the same order, the same offers).
    struct PendingOffer {
        enum Kind : quint8 { NextService, ServiceType, MimeType, SchemeHandler };
        // NextService: the service's place in sortedServices; ServiceType and SchemeHandler: the
        // name's place in the share's names; MimeType: the canonical name's number.
        qint32 target;
        // NextService: unused (the offer table keeps each service's allowed-as-default flag);
        // else the offer's preference.
        qint32 preference;
        Kind kind;
    };
    struct OfferShare {
        std::vector<PendingOffer> offers;
        std::vector<QString> names;
        bool done = false;
    };
    class OfferCollector;
    // The offers of every service's own types, on up to `threads` threads beside this one.
    void collectOffers(unsigned threads);
    void addPendingOffers(OfferShare &share);
    // Numbers the names and collects the ancestors of their types, taking the lock for each.
    void askMimeTypes(const QStringList &names);
    // Guards the numbered names below while the offers are collected on several threads.
    std::mutex mimeNamesLock;
    // By canonical number, on the building thread only: the offer table's record of the name
    // (-1: none yet).
    std::vector<int> mimeRecords;
    // MIME database answers are asked for hundreds of thousands of times with few distinct
    // arguments, and every call of the database takes its lock and walks its tables. Names are
    // therefore numbered once, and each distinct question is put to the database once.
    struct MimeName {
        QString name;
        QString canonical; // empty: not a MIME type
        int canonicalId = -1;
        // Of a canonical name: the database's parents of the type, once asked.
        QStringList parents;
        bool parentsRead = false;
    };
    int mimeNameId(const QString &name);
    // The parents the database gives for the type `id` names (none for a name it does not know).
    const QStringList &parentsOf(int id);
    QHash<QString, int> mimeNameIds;
    std::vector<MimeName> mimeNames;
    // For each type (by canonical number): the numbers of the type itself and of every type
    // it derives from, each parent taken by its canonical name, which is the walk the MIME
    // database makes for one inherits() question. Collected once per type, so that a question
    // costs a short scan instead of a database walk under its lock.
    const std::vector<int> &ancestorsOf(int canonicalId);
    // By canonical number; empty until collected (a collected list holds the type itself).
    std::vector<std::vector<int>> ancestors;
    // What was known of the names when the collection of offers began, read by its threads
    // without the lock: every name the build's MIME types gave when they were asked ahead.
    struct KnownNames {
        QHash<QString, int> ids;
        std::vector<int> canonicalIds; // by number
        std::vector<std::vector<int>> ancestors; // by canonical number, as above
    };
    KnownNames known;
    // Copies what is known now into `known`; no other thread may use the names meanwhile.
    void keepKnownNames()
    {
        known.ids = mimeNameIds;
        known.canonicalIds.resize(mimeNames.size());
        for (size_t i = 0; i < mimeNames.size(); ++i) {
            known.canonicalIds[i] = mimeNames[i].canonicalId;
        }
        known.ancestors = ancestors;
    }
    void inheritMimeTypeOffers();
    void inherit(const QString &name, int depth, QSet<QString> &visited);
    void assignOfferOffsets();
    void writeOfferRecords(QDataStream &str);
};

// ---------------------------------------------------------------------------------------------
// Construction

ZoBuildServiceFactory::ZoBuildServiceFactory(ZoVarnex *owner, ZoBuildServiceTypeFactory *serviceTypeFactory,
                                             ZoBuildMimeTypeFactory *mimeTypeFactory,
                                             ZoBuildServiceGroupInterface *groupFactory)
    : ZoServiceFactory(owner)
    , d(new Private)
{
    d->serviceTypeFactory = serviceTypeFactory;
    d->mimeTypeFactory = mimeTypeFactory;
    d->groupFactory = groupFactory;
    // A service renders its record from its own fields alone.
    setEntriesSaveIndependently(true);
    resourceList()->append(ResourceSpec("services", QStringLiteral("zoservices5"), QStringLiteral("*.desktop")));
}

ZoBuildServiceFactory::~ZoBuildServiceFactory()
{
    d->finishOrdering(false);
    d->finishAsking();
    d->finishDictionaries();
}

ZoVarnexEntry *ZoBuildServiceFactory::createEntry(const QString &file)
{
    const QString fileName = file.mid(file.lastIndexOf(QLatin1Char('/')) + 1);
    if (!fileName.endsWith(QLatin1String(".desktop"))) {
        return nullptr;
    }
    ZoService *service = nullptr;
    // An application's absolute path is told apart without a file information object.
    if (!file.startsWith(QLatin1Char('/')) && QDir::isRelativePath(file)) {
        const ZoDesktopFile desktopFile(QStandardPaths::GenericDataLocation, QLatin1String("zoservices5/") + file);
        service = new ZoService(&desktopFile, file);
    } else {
        service = new ZoService(file);
    }
    if (service->isValid() && !service->isDeleted()) {
        return service;
    }
    if (!service->isDeleted()) {
        qCWarning(ZOSERVICE_VARNEX) << "Invalid Service : " << file;
    }
    delete service;
    return nullptr;
}

ZoVarnexEntry *ZoBuildServiceFactory::createEntry(int)
{
    return nullptr;
}

void ZoBuildServiceFactory::addEntry(const ZoVarnexEntryPtr &entry)
{
    if (!entry || !d->addedEntries.insert(entry.data())) {
        return;
    }
    d->addedInOrder.push_back(entry.data());
    d->finishOrdering(false);
    ZoVarnexFactory::addEntry(entry);
}

void ZoBuildServiceFactory::reserveEntries(int count)
{
    if (ZoVarnexEntryDict *entries = entryDict()) {
        entries->reserve(entries->size() + count);
    }
    varnexDict()->reserve(varnexDict()->count() + count);
    d->addedInOrder.reserve(d->addedInOrder.size() + size_t(count));
}

// ---------------------------------------------------------------------------------------------
// Lookups

ZoServicePtr ZoBuildServiceFactory::findServiceByDesktopName(const QString &name)
{
    return d->nameMemoryHash.value(name);
}

ZoServicePtr ZoBuildServiceFactory::findServiceByDesktopPath(const QString &path)
{
    return d->relativePathMemoryHash.value(path);
}

ZoServicePtr ZoBuildServiceFactory::findServiceByMenuId(const QString &menuId)
{
    return d->menuIdMemoryHash.value(menuId);
}

bool ZoBuildServiceFactory::isBuiltService(const ZoServicePtr &service) const
{
    if (!service) {
        return false;
    }
    const ZoVarnexEntryDict *dict = entryDict();
    if (!dict) {
        return false;
    }
    const ZoVarnexEntryPtr stored = dict->value(service->storageId());
    return stored.data() == service.data();
}

ZoService::List ZoBuildServiceFactory::builtServices() const
{
    ZoService::List result;
    const ZoVarnexEntryDict *dict = entryDict();
    if (!dict) {
        return result;
    }
    result.reserve(dict->size());
    for (const ZoVarnexEntryPtr &entry : *dict) {
        if (entry && entry->isType(EntryTypeService)) {
            result.append(ZoServicePtr(static_cast<ZoService *>(entry.data())));
        }
    }
    return result;
}

int ZoBuildServiceFactory::orderedServiceCount() const
{
    return d->sortedServices.size();
}

int ZoBuildServiceFactory::orderedApplicationCount() const
{
    return d->applicationCount;
}

ServiceOfferTable &ZoBuildServiceFactory::offerTable()
{
    return d->offerTable;
}

// ---------------------------------------------------------------------------------------------
// Building

void ZoBuildServiceFactory::startOrdering()
{
    if (d->orderedAhead) {
        return; // started already, and nothing was added since
    }
    d->finishOrdering(false);
    const ZoVarnexEntryDict *table = entryDict();
    if (!table || table->size() < BackgroundDictionaryServices || ZoParallel::threadCount(MaxDictionaryThreads) < 2) {
        return; // ordered in no time where it is needed
    }
    d->orderedAhead = true;
    // The table and the services are only read until the result is taken or dropped.
    d->ordering = std::thread([this, table]() { d->orderServices(table); });
}

void ZoBuildServiceFactory::startAskingMimeTypes()
{
    d->finishAsking();
    // Each answer is asked under the names' lock, as the collectors of the offers ask theirs.
    d->asking = std::thread([this, names = d->mimeTypeFactory->mimeTypeNames()]() { d->askMimeTypes(names); });
}

void ZoBuildServiceFactory::finishServices()
{
    d->numberedByPlace = d->offerTable.serviceCount() == 0;
    ZoService::List &services = d->sortedServices;
    // The services in storage-id order are the table in its key order, for the save.
    auto handOrder = [this, &services]() {
        std::vector<ZoVarnexEntry *> ordered;
        ordered.reserve(size_t(services.size()));
        for (const ZoServicePtr &service : qAsConst(services)) {
            ordered.push_back(service.data());
        }
        setEntryOrder(std::move(ordered));
    };
    // When each step ended, in milliseconds from here, for the debug message below; each is
    // written by the thread that ran the step, and read once they all have ended.
    QElapsedTimer timer;
    timer.start();
    enum Step { Ordered, Collected, Filled, MimeTypesAsked, Associated, Inherited, Assigned, StepCount };
    double ended[StepCount] = {};
    auto stepDone = [&timer, &ended](Step step) { ended[step] = double(timer.nsecsElapsed()) / 1e6; };
    auto logSteps = [&ended]() {
        const auto ms = [&ended](Step step) { return QString::number(ended[step], 'f', 1); };
        qCDebug(ZOSERVICE_VARNEX).noquote() << "Offers step (ms, ended at): ordered" << ms(Ordered) << "collected"
                                            << ms(Collected) << "lookup tables" << ms(Filled) << "MIME types asked"
                                            << ms(MimeTypesAsked) << "associations" << ms(Associated)
                                            << "inherited" << ms(Inherited) << "positions" << ms(Assigned);
    };
    // The association files find services through the lookup tables.
    auto computeOffers = [this, &stepDone]() {
        MimeAppsListReader reader(d->offerTable, *this);
        reader.parseAll();
        stepDone(Associated);
        d->inheritMimeTypeOffers();
        stepDone(Inherited);
        d->assignOfferOffsets();
        stepDone(Assigned);
    };
    const ZoVarnexEntryDict *table = entryDict();
    auto order = [this, table]() {
        d->finishOrdering(true);
        if (!d->orderedAhead) {
            d->orderServices(table);
        }
        d->orderedAhead = false;
    };
    const unsigned threads = ZoParallel::threadCount(MaxDictionaryThreads);
    if (!table || table->size() < BackgroundDictionaryServices || threads < 2) {
        d->finishAsking();
        order();
        handOrder();
        stepDone(Ordered);
        d->fillLookupTables(1);
        stepDone(Filled);
        d->collectOffers(1);
        stepDone(Collected);
        stepDone(MimeTypesAsked);
        computeOffers();
        logSteps();
        return;
    }
    // The position searches of the four dictionaries of services (they only read the keys,
    // and nothing adds to them from here on) run beside the rest on the spare threads, leaving
    // saving with the writing alone: the storage ids' at once, the other three together once
    // the lookup tables have filled them.
    std::mutex lock;
    std::condition_variable filled;
    // The searches go on after this returns, while the factories before this one are saved;
    // save() waits for them.
    d->finishDictionaries();
    d->tablesFilled = false;
    d->preparingDictionaries = std::thread([this, threads]() {
        if (ZoVarnexDict *dict = varnexDict()) {
            dict->prepare(threads - 1);
            releaseFreedMemory();
        }
        {
            std::unique_lock<std::mutex> hold(d->dictionariesLock);
            d->tablesFilledChanged.wait(hold, [this]() { return d->tablesFilled; });
        }
        // The three searches at once: their columns come to a few megabytes more than one
        // search holds, below what saving holds later.
        ZoVarnexDict *const dicts[] = {&d->relativePathDict, &d->menuIdDict, &d->nameDict};
        ZoParallel::run(3, [&dicts, threads](unsigned which) { dicts[which]->prepare(threads - 1); });
        releaseFreedMemory();
    });
    // The MIME database answers one question at a time: those about the MIME types of the
    // build (which the offers and their inheritance ask) are put to it on a thread of its own
    // while the services are ordered.
    const QStringList mimeTypes = d->mimeTypeFactory->mimeTypeNames();
    d->finishAsking();
    d->keepKnownNames();
    bool mimeTypesAsked = false;
    ZoParallel::run(2, [&](unsigned worker) {
        if (worker == 1) {
            // Those asked ahead are known by now; any type added since is asked here.
            d->askMimeTypes(mimeTypes);
            stepDone(MimeTypesAsked);
            {
                const std::lock_guard<std::mutex> hold(lock);
                mimeTypesAsked = true;
            }
            filled.notify_all();
            return;
        }
        {
            order();
            handOrder();
            stepDone(Ordered);
            // The offers of the services' own types need no lookup table: they are collected
            // while the tables fill on the other threads.
            ZoParallel::run(2, [&](unsigned part) {
                if (part == 0) {
                    d->collectOffers(d->sortedServices.size() < ParallelCollectServices
                                         ? 1u
                                         : ZoParallel::threadCount(MaxCollectThreads));
                    stepDone(Collected);
                    d->known = Private::KnownNames();
                    return;
                }
                d->fillLookupTables(threads);
                stepDone(Filled);
                {
                    const std::lock_guard<std::mutex> hold(d->dictionariesLock);
                    d->tablesFilled = true;
                }
                d->tablesFilledChanged.notify_all();
            });
            {
                // Inheritance numbers names without the lock.
                std::unique_lock<std::mutex> hold(lock);
                filled.wait(hold, [&mimeTypesAsked]() { return mimeTypesAsked; });
            }
            computeOffers();
            return;
        }
    });
    releaseFreedMemory();
    logSteps();
}

void ZoBuildServiceFactory::Private::orderServices(const ZoVarnexEntryDict *table)
{
    // In storage-id order, so that offers of equal rank keep the same order in every build
    // instead of the entry table's hash order.
    // The services are the entries of the table that are services, in the table's order.
    // The list that stays is made first: the memory of the work below, freed above it, can
    // then go back to the system.
    ZoService::List &services = sortedServices;
    services.clear();
    services.reserve(table ? table->size() : 0);
    std::vector<ZoVarnexEntry *> entries;
    if (table && addedInOrder.size() == size_t(table->size())) {
        // None replaced: the table holds every entry added (each once), and the walk through
        // its nodes, all over the heap, is saved.
        entries = addedInOrder;
    } else if (table) {
        entries.reserve(size_t(table->size()));
        for (auto it = table->constBegin(); it != table->constEnd(); ++it) {
            entries.push_back(it.value().data());
        }
    }
    // In storage-id order; the ids are read on a few threads, then sorted once.
    std::vector<QString> ids(entries.size());
    std::vector<char> isService(entries.size(), 0);
    // The applications among them are counted while each is at hand, for the build's figures.
    std::atomic<int> applications(0);
    auto readIds = [&entries, &ids, &isService, &applications](size_t begin, size_t end) {
        int found = 0;
        for (size_t i = begin; i < end; ++i) {
            ZoVarnexEntry *entry = entries[i];
            if (entry && entry->isType(EntryTypeService)) {
                ids[i] = entry->storageId();
                isService[i] = 1;
                found += static_cast<ZoService *>(entry)->isApplication() ? 1 : 0;
            }
        }
        applications += found;
    };
    constexpr size_t IdShare = 1024;
    const unsigned idThreads =
        entries.size() < size_t(BackgroundDictionaryServices) ? 1u : ZoParallel::threadCount(MaxDictionaryThreads);
    std::atomic<size_t> nextShare(0);
    ZoParallel::run(idThreads, [&](unsigned) {
        for (size_t first = IdShare * nextShare++; first < entries.size(); first = IdShare * nextShare++) {
            readIds(first, std::min(entries.size(), first + IdShare));
        }
    });
    applicationCount = applications.load();
    std::vector<size_t> places;
    places.reserve(entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        if (isService[i]) {
            places.push_back(i);
        }
    }
    const std::vector<size_t> order = ZoKeySort::order(places, [&ids](size_t place) -> const QString & { return ids[place]; });
    // Each copy of an id lets go of a text somewhere on the heap: in the same shares.
    nextShare = 0;
    ZoParallel::run(idThreads, [&](unsigned) {
        for (size_t first = IdShare * nextShare++; first < ids.size(); first = IdShare * nextShare++) {
            for (size_t i = first; i < std::min(ids.size(), first + IdShare); ++i) {
                ids[i] = QString();
            }
        }
    });
    ids.clear();
    for (size_t at : order) {
        services.append(ZoServicePtr(static_cast<ZoService *>(entries[places[at]])));
    }
}


void ZoBuildServiceFactory::Private::fillLookupTables(unsigned threads)
{
    const ZoService::List &services = sortedServices;
    nameMemoryHash.setServices(&services);
    relativePathMemoryHash.setServices(&services);
    menuIdMemoryHash.setServices(&services);
    nameMemoryHash.reserve(services.size());
    relativePathMemoryHash.reserve(services.size());
    menuIdMemoryHash.reserve(services.size());
    nameDict.reserve(services.size());
    relativePathDict.reserve(services.size());
    menuIdDict.reserve(services.size());
    // Each service's names are read once, in shares on a few threads: the services lie all
    // over the heap, and a walk that reads one name of each waits for memory at every one.
    struct Names {
        QString desktopName;
        QString entryPath;
        QString menuId;
        QString parentApp; // of a service that is not deleted
        uint desktopNameHash;
        uint entryPathHash;
        uint menuIdHash;
    };
    std::vector<Names> names(size_t(services.size()));
    constexpr int NameShare = 1024;
    const bool parentApps = groupFactory != nullptr;
    auto readNames = [&services, &names, parentApps](int first, int end) {
        for (int i = first; i < end; ++i) {
            const ZoService &service = *services.at(i);
            Names &n = names[size_t(i)];
            n.desktopName = service.desktopEntryName();
            n.entryPath = service.entryPath();
            n.menuId = service.menuId();
            if (parentApps && !service.isDeleted()) {
                n.parentApp = service.parentApp();
            }
            n.desktopNameHash = qHash(n.desktopName);
            n.entryPathHash = qHash(n.entryPath);
            n.menuIdHash = qHash(n.menuId);
        }
    };
    std::atomic<int> nextShare(0);
    ZoParallel::run(threads < 2 ? 1u : ZoParallel::threadCount(MaxNameThreads), [&](unsigned) {
        for (int first = NameShare * nextShare++; first < services.size(); first = NameShare * nextShare++) {
            readNames(first, std::min(services.size(), first + NameShare));
        }
    });
    // Then five independent walks over the names, each filling tables of its own in the
    // services' order: on a few threads for a large build.
    auto fill = [this, &services, &names](int table) {
        switch (table) {
        case 0:
            if (!groupFactory) {
                return;
            }
            for (int i = 0; i < services.size(); ++i) {
                if (!names[size_t(i)].parentApp.isEmpty()) {
                    groupFactory->addToParentAppGroup(names[size_t(i)].parentApp, services.at(i));
                }
            }
            return;
        case 1:
            for (int i = 0; i < services.size(); ++i) {
                const ZoServicePtr &service = services.at(i);
                const QString &name = names[size_t(i)].desktopName;
                const uint hash = names[size_t(i)].desktopNameHash;
                const ZoServicePtr existing = nameMemoryHash.value(name, hash);
                if (!existing) {
                    nameDict.add(name, service);
                    nameMemoryHash.insert(name, hash, i);
                } else if (existing->storageId().endsWith(service->storageId())) {
                    // foo.desktop keeps the name against sub/foo.desktop, whichever came first.
                    nameDict.remove(name);
                    nameDict.add(name, service);
                    nameMemoryHash.insert(name, hash, i);
                }
            }
            return;
        case 2:
            for (int i = 0; i < services.size(); ++i) {
                const QString &path = names[size_t(i)].entryPath;
                relativePathDict.add(path, services.at(i));
                relativePathMemoryHash.insert(path, names[size_t(i)].entryPathHash, i);
            }
            return;
        case 3:
            for (int i = 0; i < services.size(); ++i) {
                const QString &menuId = names[size_t(i)].menuId;
                if (!menuId.isEmpty()) {
                    menuIdDict.add(menuId, services.at(i));
                    menuIdMemoryHash.insert(menuId, names[size_t(i)].menuIdHash, i);
                }
            }
            return;
        default:
            // The offer table's numbers of the services, which the offers are added by.
            if (numberedByPlace) {
                offerTable.numberInOrder(services);
            }
            return;
        }
    };
    constexpr int TableCount = 5;
    std::atomic<int> next(0);
    ZoParallel::run(threads < 2 ? 1u : std::min(threads + 1, unsigned(TableCount)), [&](unsigned) {
        for (int task = next++; task < TableCount; task = next++) {
            fill(task);
        }
    });
}

int ZoBuildServiceFactory::Private::mimeNameId(const QString &name)
{
    auto it = mimeNameIds.constFind(name);
    if (it != mimeNameIds.constEnd()) {
        return it.value();
    }
    const int id = int(mimeNames.size());
    mimeNameIds.insert(name, id);
    mimeNames.emplace_back();
    mimeNames.back().name = name;
    // Entries keep their names in lower case, which the database may spell otherwise.
    const QMimeType mime = ZoMimeTypeName::mimeTypeForName(mimeDb, name);
    if (mime.isValid()) {
        const QString canonical = mime.name();
        const int canonicalId = canonical == name ? id : mimeNameId(canonical);
        mimeNames[size_t(id)].canonical = canonical;
        mimeNames[size_t(id)].canonicalId = canonicalId;
    }
    return id;
}

const QStringList &ZoBuildServiceFactory::Private::parentsOf(int id)
{
    static const QStringList none;
    const int canonicalId = mimeNames[size_t(id)].canonicalId;
    if (canonicalId < 0) {
        return none;
    }
    if (!mimeNames[size_t(canonicalId)].parentsRead) {
        const QStringList parents = mimeDb.mimeTypeForName(mimeNames[size_t(canonicalId)].canonical).parentMimeTypes();
        mimeNames[size_t(canonicalId)].parents = parents;
        mimeNames[size_t(canonicalId)].parentsRead = true;
    }
    return mimeNames[size_t(canonicalId)].parents;
}

const std::vector<int> &ZoBuildServiceFactory::Private::ancestorsOf(int canonicalId)
{
    if (size_t(canonicalId) < ancestors.size() && !ancestors[size_t(canonicalId)].empty()) {
        return ancestors[size_t(canonicalId)];
    }
    std::vector<int> found{canonicalId};
    std::vector<int> pending{canonicalId};
    while (!pending.empty()) {
        const int current = pending.back();
        pending.pop_back();
        const QStringList parents = parentsOf(current);
        for (const QString &parentName : parents) {
            const int parentId = mimeNameId(parentName);
            const int resolved = mimeNames[size_t(parentId)].canonicalId >= 0 ? mimeNames[size_t(parentId)].canonicalId
                                                                             : parentId;
            if (std::find(found.begin(), found.end(), resolved) == found.end()) {
                found.push_back(resolved);
                pending.push_back(resolved);
            }
        }
    }
    if (ancestors.size() <= size_t(canonicalId)) {
        ancestors.resize(std::max(size_t(canonicalId) + 1, mimeNames.size()));
    }
    ancestors[size_t(canonicalId)] = std::move(found);
    return ancestors[size_t(canonicalId)];
}

// Works out the offers of services into shares, on one thread. The MIME database's answers come
// through the numbered names, each question asked once under their lock; what a collector has
// asked it keeps, so that it takes the lock a few thousand times in all.
class ZoBuildServiceFactory::Private::OfferCollector
{
public:
    explicit OfferCollector(Private &d)
        : d(d)
    {
    }
    // Appends to `share` the offers of the service at `place` of sortedServices; `shownHere`:
    // whether the service is shown in the current desktop.
    void collect(ZoService &service, int place, bool shownHere, OfferShare &share);

private:
    // What a type name stands for: a service type (with its parent), else, once asked, its
    // number among the numbered names.
    struct NameInfo {
        bool isServiceType = false;
        QString parent;
        int id = -1;
    };
    NameInfo &infoOf(const QString &name);
    int idOf(NameInfo &info, const QString &name);
    int wantedOf(int id) const
    {
        // The database resolves an alias before comparing; a name it does not know stands for itself.
        const int canonical = canonicalIds[size_t(id)];
        return canonical >= 0 ? canonical : id;
    }
    bool isDeclared(int wanted) const
    {
        return size_t(wanted) < declaredMarks.size() && declaredMarks[size_t(wanted)] == declaredGeneration;
    }
    const std::vector<int> &ancestorsOf(int canonicalId);
    // `declaredHere`: the name is one of those the service declares (not a parent appended).
    void addMimeTypeOffer(int id, const QString &name, int preference, bool declaredHere, OfferShare &share);
    static qint32 nameIndex(OfferShare &share, const QString &name);

    Private &d;
    QHash<QString, NameInfo> names;
    // By number, for the numbers idOf gave: the canonical name's number (-1: not a MIME type).
    std::vector<int> canonicalIds;
    // By canonical number; empty until asked (a list holds the type itself).
    std::vector<std::vector<int>> ancestors;
    // What the current service's declared types stand for in an inheritance question (see
    // wantedOf), marked with the service's generation.
    std::vector<quint32> declaredMarks;
    quint32 declaredGeneration = 0;
    int distinctWanted = 0;
};

ZoBuildServiceFactory::Private::OfferCollector::NameInfo &
ZoBuildServiceFactory::Private::OfferCollector::infoOf(const QString &name)
{
    auto it = names.find(name);
    if (it == names.end()) {
        NameInfo info;
        if (const ZoServiceTypePtr serviceType = d.serviceTypeFactory->serviceTypeByName(name)) {
            info.isServiceType = true;
            info.parent = serviceType->parentServiceType();
        }
        it = names.insert(name, info);
    }
    return it.value();
}

int ZoBuildServiceFactory::Private::OfferCollector::idOf(NameInfo &info, const QString &name)
{
    if (info.id < 0) {
        int canonical = -1;
        const auto it = d.known.ids.constFind(name);
        if (it != d.known.ids.constEnd()) {
            info.id = it.value();
            canonical = d.known.canonicalIds[size_t(info.id)];
        } else {
            const std::lock_guard<std::mutex> hold(d.mimeNamesLock);
            info.id = d.mimeNameId(name);
            canonical = d.mimeNames[size_t(info.id)].canonicalId;
        }
        if (canonicalIds.size() <= size_t(info.id)) {
            canonicalIds.resize(size_t(info.id) + 1, -1);
        }
        canonicalIds[size_t(info.id)] = canonical;
    }
    return info.id;
}

const std::vector<int> &ZoBuildServiceFactory::Private::OfferCollector::ancestorsOf(int canonicalId)
{
    if (ancestors.size() <= size_t(canonicalId)) {
        ancestors.resize(size_t(canonicalId) + 1);
    }
    std::vector<int> &known = ancestors[size_t(canonicalId)];
    if (known.empty()) {
        if (size_t(canonicalId) < d.known.ancestors.size() && !d.known.ancestors[size_t(canonicalId)].empty()) {
            known = d.known.ancestors[size_t(canonicalId)];
        } else {
            const std::lock_guard<std::mutex> hold(d.mimeNamesLock);
            known = d.ancestorsOf(canonicalId);
        }
    }
    return known;
}

qint32 ZoBuildServiceFactory::Private::OfferCollector::nameIndex(OfferShare &share, const QString &name)
{
    // A share names a few service types and scheme handlers.
    const auto it = std::find(share.names.cbegin(), share.names.cend(), name);
    if (it != share.names.cend()) {
        return qint32(it - share.names.cbegin());
    }
    share.names.push_back(name);
    return qint32(share.names.size() - 1);
}

void ZoBuildServiceFactory::Private::OfferCollector::collect(ZoService &service, int place, bool shownHere,
                                                             OfferShare &share)
{
    share.offers.push_back(PendingOffer{qint32(place), 0, PendingOffer::NextService});
    const QVector<ServiceTypeWithPreference> &types = service._k_accessServiceTypes();
    const int declaredCount = types.size();
    // The parents of its service types, which the walk visits after the declared types; a type
    // that is already listed is not appended again, which ends a cycle of derivations. (The
    // lists are a handful of names: searching them beats building a set for every service.)
    std::vector<ServiceTypeWithPreference> appended;
    auto listed = [&types, &appended](const QString &name) {
        auto named = [&name](const ServiceTypeWithPreference &t) { return t.serviceType == name; };
        return std::any_of(types.cbegin(), types.cend(), named) || std::any_of(appended.cbegin(), appended.cend(), named);
    };
    // The numbers of the declared names, once a name is met that is not a service type.
    std::vector<int> declared;
    bool declaredRead = false;
    for (int i = 0; i < declaredCount + int(appended.size()); ++i) {
        const ServiceTypeWithPreference &element = i < declaredCount ? types.at(i) : appended[size_t(i - declaredCount)];
        const QString &name = element.serviceType;
        const int preference = element.preference;
        if (!shownHere && name != ApplicationType) {
            continue;
        }
        NameInfo &info = infoOf(name);
        if (info.isServiceType) {
            share.offers.push_back(PendingOffer{nameIndex(share, name), preference, PendingOffer::ServiceType});
            // Last: appending may move `element`.
            if (!info.parent.isEmpty() && !listed(info.parent)) {
                appended.push_back(ServiceTypeWithPreference(preference, info.parent));
            }
            continue;
        }
        if (!declaredRead) {
            declared.reserve(size_t(declaredCount));
            if (++declaredGeneration == 0) {
                std::fill(declaredMarks.begin(), declaredMarks.end(), 0);
                declaredGeneration = 1;
            }
            distinctWanted = 0;
            for (int k = 0; k < declaredCount; ++k) {
                const QString &declaredName = types.at(k).serviceType;
                const int id = idOf(infoOf(declaredName), declaredName);
                declared.push_back(id);
                const int wanted = wantedOf(id);
                if (declaredMarks.size() <= size_t(wanted)) {
                    declaredMarks.resize(std::max(size_t(wanted) + 1, 2 * declaredMarks.size()), 0);
                }
                if (declaredMarks[size_t(wanted)] != declaredGeneration) {
                    declaredMarks[size_t(wanted)] = declaredGeneration;
                    ++distinctWanted;
                }
            }
            declaredRead = true;
        }
        const bool declaredHere = i < declaredCount;
        addMimeTypeOffer(declaredHere ? declared[size_t(i)] : idOf(infoOf(name), name), name, preference, declaredHere,
                         share);
    }
}

void ZoBuildServiceFactory::Private::OfferCollector::addMimeTypeOffer(int id, const QString &name, int preference,
                                                                      bool declaredHere, OfferShare &share)
{
    const int canonicalId = canonicalIds[size_t(id)];
    if (canonicalId >= 0) {
        // A service that also lists an ancestor of this type reaches it by inheritance; an
        // offer of its own here would rank it as if it handled the type specially. (Another
        // declared name of this same type is no ancestor: a declared type that is the only one
        // the service declares has nothing to ask.)
        if (distinctWanted > 1 || !declaredHere) {
            for (int ancestor : ancestorsOf(canonicalId)) {
                if (ancestor != canonicalId && isDeclared(ancestor)) {
                    return;
                }
            }
        }
        share.offers.push_back(PendingOffer{qint32(canonicalId), preference, PendingOffer::MimeType});
    } else if (name.startsWith(SchemeHandlerPrefix)) {
        share.offers.push_back(PendingOffer{nameIndex(share, name), preference, PendingOffer::SchemeHandler});
    }
}

void ZoBuildServiceFactory::Private::collectOffers(unsigned threads)
{
    const ZoService::List &services = sortedServices;
    constexpr int ShareServices = 1024;
    const int shareCount = (services.size() + ShareServices - 1) / ShareServices;
    std::vector<OfferShare> shares(static_cast<size_t>(shareCount));
    auto collectShare = [this, &services, &shares](OfferCollector &collector, int index) {
        const int first = index * ShareServices;
        const int end = std::min(services.size(), first + ShareServices);
        OfferShare &share = shares[size_t(index)];
        share.offers.reserve(size_t(end - first) * 8);
        for (int i = first; i < end; ++i) {
            ZoService &service = *services.at(i);
            collector.collect(service, i, service.showInCurrentDesktop(), share);
        }
    };
    if (threads < 2 || shareCount < 2) {
        OfferCollector collector(*this);
        for (int index = 0; index < shareCount; ++index) {
            collectShare(collector, index);
            addPendingOffers(shares[size_t(index)]);
        }
        return;
    }
    // This thread adds the shares in order as they are done; the others collect them, taking
    // them in order, so that the one awaited is mostly the next to be done.
    std::mutex doneLock;
    std::condition_variable shareDone;
    std::atomic<int> next(0);
    ZoParallel::run(threads + 1, [&](unsigned worker) {
        if (worker == 0) {
            for (int index = 0; index < shareCount; ++index) {
                OfferShare &share = shares[size_t(index)];
                {
                    std::unique_lock<std::mutex> hold(doneLock);
                    shareDone.wait(hold, [&share]() { return share.done; });
                }
                addPendingOffers(share);
            }
            return;
        }
        OfferCollector collector(*this);
        for (int index = next++; index < shareCount; index = next++) {
            collectShare(collector, index);
            {
                const std::lock_guard<std::mutex> hold(doneLock);
                shares[size_t(index)].done = true;
            }
            shareDone.notify_one();
        }
    });
}

void ZoBuildServiceFactory::Private::askMimeTypes(const QStringList &names)
{
    for (const QString &name : names) {
        const std::lock_guard<std::mutex> hold(mimeNamesLock);
        const int canonicalId = mimeNames[size_t(mimeNameId(name))].canonicalId;
        if (canonicalId >= 0) {
            ancestorsOf(canonicalId);
        }
    }
}

void ZoBuildServiceFactory::Private::addPendingOffers(OfferShare &share)
{
    // The records of the share's names, found at their first offer: the table numbers its
    // records in the order they are first asked for.
    std::vector<int> records(share.names.size(), -1);
    qint32 number = -1;
    for (const PendingOffer &pending : share.offers) {
        switch (pending.kind) {
        case PendingOffer::NextService:
            number = numberedByPlace ? pending.target : offerTable.numberOf(sortedServices.at(pending.target));
            break;
        case PendingOffer::ServiceType: {
            int &record = records[size_t(pending.target)];
            if (record < 0) {
                record = offerTable.recordOf(share.names[size_t(pending.target)]);
            }
            offerTable.addOffer(record, number, pending.preference, 0);
            break;
        }
        case PendingOffer::MimeType: {
            const size_t canonicalId = size_t(pending.target);
            if (mimeRecords.size() <= canonicalId) {
                mimeRecords.resize(canonicalId + 1, -1);
            }
            if (mimeRecords[canonicalId] < 0) {
                QString canonical;
                {
                    const std::lock_guard<std::mutex> hold(mimeNamesLock);
                    canonical = mimeNames[canonicalId].canonical;
                }
                mimeRecords[canonicalId] = offerTable.recordOf(canonical);
            }
            offerTable.addOffer(mimeRecords[canonicalId], number, pending.preference, 0);
            break;
        }
        case PendingOffer::SchemeHandler: {
            const QString &name = share.names[size_t(pending.target)];
            mimeTypeFactory->ensureMimeTypeEntry(name);
            offerTable.addOffer(offerTable.recordOf(name), number, pending.preference, 0);
            break;
        }
        }
    }
    std::vector<PendingOffer>().swap(share.offers);
    std::vector<QString>().swap(share.names);
}

void ZoBuildServiceFactory::Private::inheritMimeTypeOffers()
{
    QSet<QString> visited;
    // The level of an inherited offer depends on which type reaches a parent first; a fixed
    // order gives every build the same levels.
    QStringList names = mimeTypeFactory->mimeTypeNames();
    names.sort();
    for (const QString &name : names) {
        inherit(name, 0, visited);
    }
}

void ZoBuildServiceFactory::Private::inherit(const QString &entryName, int depth, QSet<QString> &visited)
{
    // The entries keep their names in lower case, the offer table the database's spelling
    // (application/vnd.ms-excel.sheet.macroEnabled.12): inherited offers must land in the same
    // record as the type's own ones.
    // The database's answers come through the numbered names, each asked once.
    const int id = mimeNameId(entryName);
    const bool known = mimeNames[size_t(id)].canonicalId >= 0;
    const QString name = known ? mimeNames[size_t(id)].canonical : entryName;
    if (visited.contains(name)) {
        return;
    }
    visited.insert(name);
    if (!known) {
        return;
    }
    // A copy: numbering the parents below may move the names.
    const QStringList parents = parentsOf(id);
    for (const QString &parentName : parents) {
        const int parentId = mimeNameId(parentName);
        const QString parent =
            mimeNames[size_t(parentId)].canonicalId >= 0 ? mimeNames[size_t(parentId)].canonical : parentName;
        inherit(parent, depth + 1, visited);
        offerTable.inheritOffers(name, parent, depth + 1);
    }
}

void ZoBuildServiceFactory::Private::assignOfferOffsets()
{
    writtenRecords.clear();
    int running = 0;
    const std::vector<ServiceOfferTable::TypeOffers> &records = offerTable.records();
    for (int index = 0; index < int(records.size()); ++index) {
        const ServiceOfferTable::TypeOffers &rec = records[size_t(index)];
        WrittenRecord written;
        written.name = rec.name;
        written.record = index;
        if (const ZoServiceTypePtr serviceType = serviceTypeFactory->serviceTypeByName(rec.name)) {
            serviceType->setServiceOffersOffset(running);
            written.typeEntry = serviceType;
        } else if (ZoMimeTypeFactory::MimeTypeEntryPtr entry = mimeTypeFactory->mimeTypeEntryByName(rec.name)) {
            entry->setServiceOffersOffset(running);
            written.typeEntry = entry;
        } else if (rec.name.startsWith(SchemeHandlerPrefix)) {
            entry = mimeTypeFactory->ensureMimeTypeEntry(rec.name);
            entry->setServiceOffersOffset(running);
            written.typeEntry = entry;
        } else {
            if (rec.name.isEmpty()) {
                qCDebug(ZOSERVICE_VARNEX) << "Empty service type";
            } else {
                qCWarning(ZOSERVICE_VARNEX) << "Service type not found:" << rec.name;
            }
            continue;
        }
        running += int(ZoVarnexFormat::offerRecordsLength(qint64(rec.offers.size())));
        writtenRecords.push_back(std::move(written));
    }
    // Sorting keeps every record's size, so the positions above hold; the records are
    // independent, and a large build's million offers are sorted on a few threads.
    const size_t offers = size_t(ZoVarnexFormat::offerRecordCount(running));
    const unsigned threads = offers < ParallelSortOffers ? 1u : ZoParallel::threadCount(MaxDictionaryThreads);
    std::atomic<size_t> next(0);
    ZoParallel::run(threads, [this, &next](unsigned) {
        for (size_t i = next++; i < writtenRecords.size(); i = next++) {
            offerTable.sortOffers(writtenRecords[i].record);
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Writing

void ZoBuildServiceFactory::save(QDataStream &str)
{
    d->finishDictionaries();
    ZoVarnexFactory::save(str);
    QIODevice *device = str.device();

    // What is written is let go at once: the factories saved after this one, and the end of
    // the build, do not hold it too.
    const int nameDictOffset = int(device->pos());
    d->nameDict.save(str);
    d->nameDict.clear();
    const int relativePathDictOffset = int(device->pos());
    d->relativePathDict.save(str);
    d->relativePathDict.clear();
    const int offerListOffset = int(device->pos());
    d->writeOfferRecords(str);
    d->offerTable.releaseOffers();
    d->writtenRecords.clear();
    const int menuIdDictOffset = int(device->pos());
    d->menuIdDict.save(str);
    d->menuIdDict.clear();

    setHeaderOffsets(nameDictOffset, relativePathDictOffset, offerListOffset, menuIdDictOffset);
    const qint64 end = device->pos();
    saveHeader(str);
    device->seek(end);
}

void ZoBuildServiceFactory::Private::writeOfferRecords(QDataStream &str)
{
    // Millions of records in a large installation: each type's records are encoded into one
    // block and written at once, instead of four stream writes each.
    // The services' positions, read once: millions of records name the same few thousand
    // services, scattered over the heap.
    std::vector<qint32> serviceOffsets(size_t(offerTable.serviceCount()));
    for (size_t i = 0; i < serviceOffsets.size(); ++i) {
        serviceOffsets[i] = qint32(offerTable.serviceAt(qint32(i))->offset());
    }
    QByteArray block;
    for (const WrittenRecord &rec : qAsConst(writtenRecords)) {
        const qint32 typeOffset = rec.typeEntry->offset();
        if (typeOffset == 0) {
            // The type factories are saved before this one, so a type entry without position
            // means it was never written. Its records are still written: leaving them out would
            // shift the positions assigned to every type after it.
            qCDebug(ZOSERVICE_VARNEX) << "Didn't find servicetype or MIME type" << rec.name;
        }
        const std::vector<ServiceOfferTable::Offer> &offers = offerTable.records()[size_t(rec.record)].offers;
        block.resize(int(ZoVarnexFormat::offerRecordsLength(qint64(offers.size()))));
        for (size_t i = 0; i < offers.size(); ++i) {
            const ServiceOfferTable::Offer &offer = offers[i];
            ZoVarnexFormat::encodeOfferRecord(block.data() + ZoVarnexFormat::offerRecordsLength(qint64(i)),
                                              {typeOffset, serviceOffsets[size_t(offer.service)], qint32(offerTable.preferenceOf(offer)),
                                               qint32(offerTable.levelOf(offer))});
        }
        str.writeRawData(block.constData(), block.size());
    }
    str << ZoVarnexFormat::OfferTableEnd;
}

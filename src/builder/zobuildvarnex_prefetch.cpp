#include "zobuildvarnex_p.h"
#include "zobuildoutput_p.h"
#include "zoconfiggroupreader_p.h"
#include "zoctimefactory_p.h"
#include "zomenuapplication_p.h"
#include "zodesktopfile_p.h"
#include "zoparallel_p.h"
#include "zoservice_p.h"
#include "zovarnexaccess_p.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <sched.h>
#include <thread>
#include <typeinfo>
#include <vector>

using namespace ZoBuild;
using ZoBuildOutput::RecordSpill;

namespace
{
// Not more workers than processors this process may run on (a build pinned to two of them
// gains nothing from ten threads taking turns).
unsigned workerCount()
{
    unsigned threads = ZoParallel::threadCount(ReadAheadThreads);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        threads = std::min(threads, unsigned(std::max(1, CPU_COUNT(&allowed))));
    }
    return threads;
}

// Many files check many TryExec programs: one listing of the PATH directories, shared by the
// workers, costs less than a probe of every directory for each. For fewer files the probes cost
// less than the listing.
constexpr int SharedProgramIndexFiles = 16384;

// Nothing of a service changes after its parse but its menu id (its record is written from its
// fields at the save): its record is rendered at once, on the thread that read it, and written
// aside, and the service keeps only what the rest of the build reads. Whatever the thread's
// heap held of the rest is free again for the next file.
void spillService(const ZoVarnexEntryPtr &entry, RecordSpill::Writer *writer, const std::shared_ptr<RecordSpill> &spill)
{
    if (!writer || !entry || !entry->isType(EntryTypeService) || !entry->isValid()) {
        return;
    }
    ZoServicePrivate *d = ZoServicePrivate::dataOf(static_cast<ZoService *>(entry.data()));
    if (!d || typeid(*d) != typeid(ZoServicePrivate) || d->isSpilled() || d->ref.loadAcquire() != 1) {
        return;
    }
    thread_local QByteArray record;
    record.resize(0);
    int menuIdAt = 0;
    int typesAt = 0;
    d->renderSpillRecord(record, menuIdAt, typesAt);
    const qint64 at = writer->append(record.constData(), record.size());
    d->setSpilled(spill, at, record.size(), menuIdAt, typesAt);
    if (record.capacity() > 64 * 1024) {
        record = QByteArray();
    }
}
}

/*
 * The files of a full build, read on worker threads while the building thread goes on: it takes
 * each file's result as makeEntry() asks for it, waiting for a file still being read and reading
 * one itself that no worker has taken yet. The workers touch nothing but their files, their
 * results and the factory's createEntry(), which reads no state of the build: the tables the
 * building thread changes meanwhile (the stamps of this build, the entries it adds) are only
 * looked at when a result is taken.
 */
struct ZoBuildVarnexPrivate::ReadAhead {
    enum State { Unclaimed, Claimed, Done, Taken };

    ZoVarnexFactory *factory = nullptr;
    QStringList files;
    QString subdir;
    QByteArray resource;
    // The files are the menu's applications (absolute paths).
    bool menuFiles = false;
    // An incremental build: the previous file as it is being read, and its services, read back
    // where a file is unchanged once the previous stamps are in (a file met before is parsed).
    const PreviousLoad *previous = nullptr;
    const PreviousServices *previousServices = nullptr;
    const PreviousServices *previousRecords = nullptr;
    std::vector<Prefetched> results;
    std::unique_ptr<std::atomic<int>[]> states;
    std::atomic<int> next{0};
    // Where the building thread expects the next file: files are asked for in order, nearly always.
    int cursor = 0;
    int taken = 0;
    QHash<QString, int> positions; // made at the first file asked for out of order
    std::unique_ptr<ZoProgramIndex> programs;
    std::vector<std::thread> workers;
    // The building thread's own reads look up what the workers do once, and share texts and
    // the program listing like theirs.
    std::unique_ptr<WorkerLookups> ownLookups;
    std::unique_ptr<ZoConfigGroupReader::SharedTexts> ownTexts;
    std::unique_ptr<ZoProgramIndex::Scope> ownPrograms;
    std::unique_ptr<PreviousServices::Reader> ownRecords;
    // Where the services' records go as they are read; none when the cache's directory takes no
    // such file (the services then keep everything until the save).
    std::shared_ptr<RecordSpill> spill;
    std::unique_ptr<RecordSpill::Writer> ownSpill;

    // Stamps file i and parses it, or in an incremental build reads back its previous service
    // when the file did not change, exactly as makeEntry() would do it. Whether this build met
    // the file before is the building thread's to tell when it takes the result.
    void read(int i, PreviousServices::Reader &records, RecordSpill::Writer *spillWriter)
    {
        readFile(i, records);
        spillService(results[size_t(i)].entry, spillWriter, spill);
    }

    void readFile(int i, PreviousServices::Reader &records)
    {
        Prefetched &result = results[size_t(i)];
        const QString &file = files.at(i);
        result.stamp = ZoBuildVarnex::calcResourceHash(subdir, file);
        if (result.stamp == 0) {
            return;
        }
        if (previous && previous->ready()) {
            result.oldStamp = previous->stamps.value(file, resource);
            result.oldStampKnown = true;
            if (result.oldStamp == result.stamp) {
                // Taken over: read back here when it can be, else by makeEntry().
                result.entry = records.serviceFor(file);
                result.readBack = bool(result.entry);
                if (result.readBack || (previousServices && previousServices->offset(file) != 0)) {
                    return;
                }
            }
        }
        result.entry = ZoVarnexEntryPtr(factory->createEntry(file));
        result.parsed = true;
        if (!result.entry && menuFiles) {
            // The menu asks whether such a file hides the copies of its id read before it.
            result.hidden = ZoMenuDesktopFileSource::isHiddenDesktopFile(file);
            result.hiddenKnown = true;
        }
    }

    bool claim(int i)
    {
        int expected = Unclaimed;
        return states[size_t(i)].compare_exchange_strong(expected, Claimed, std::memory_order_acq_rel);
    }

    void work(bool fillPrograms)
    {
        const WorkerLookups lookups;
        const std::unique_ptr<ZoProgramIndex::Scope> programScope(programs ? new ZoProgramIndex::Scope(*programs) : nullptr);
        if (programs && fillPrograms) {
            programs->fill(); // while the others read
        }
        // The services keep what they parsed for the whole build: equal keys and list items of
        // the files a worker reads are kept once.
        const ZoConfigGroupReader::SharedTexts sharedTexts;
        PreviousServices::Reader records(previousRecords);
        const std::unique_ptr<RecordSpill::Writer> spillWriter(spill ? new RecordSpill::Writer(*spill) : nullptr);
        for (int i = next++; i < files.size(); i = next++) {
            if (claim(i)) {
                read(i, records, spillWriter.get());
                states[size_t(i)].store(Done, std::memory_order_release);
            }
        }
    }

    // The result for file i, once; a result taken before comes back empty. While a worker
    // still reads it, this thread reads the next file no one has taken, as a worker would.
    Prefetched take(int i)
    {
        if (states[size_t(i)].load(std::memory_order_acquire) == Taken) {
            return Prefetched();
        }
        if (claim(i)) {
            read(i, *ownRecords, ownSpill.get());
        } else {
            while (states[size_t(i)].load(std::memory_order_acquire) != Done) {
                const int other = next.load(std::memory_order_relaxed) < files.size() ? next++ : int(files.size());
                if (other < files.size() && claim(other)) {
                    read(other, *ownRecords, ownSpill.get());
                    states[size_t(other)].store(Done, std::memory_order_release);
                } else {
                    std::this_thread::yield();
                }
            }
        }
        states[size_t(i)].store(Taken, std::memory_order_relaxed);
        ++taken;
        return std::move(results[size_t(i)]);
    }

    int position(const QString &file)
    {
        if (cursor < files.size() && files.at(cursor) == file) {
            return cursor++;
        }
        if (positions.isEmpty()) {
            positions.reserve(files.size());
            for (int i = 0; i < files.size(); ++i) {
                positions.insert(files.at(i), i);
            }
        }
        const int i = positions.value(file, -1);
        if (i >= 0) {
            cursor = i + 1;
        }
        return i;
    }

    ~ReadAhead()
    {
        // No worker takes a new file from here on; those being read are finished.
        next = int(files.size());
        for (std::thread &worker : workers) {
            worker.join();
        }
    }
};

void ZoBuildVarnexPrivate::ReadAheadDeleter::operator()(ReadAhead *readAhead) const
{
    delete readAhead;
}

void ZoBuildVarnexPrivate::finishReadAhead()
{
    readAhead.reset();
}

ZoBuildVarnexPrivate::Prefetched ZoBuildVarnexPrivate::takePrefetched(ZoVarnexFactory *factory, const QString &file)
{
    Prefetched ahead;
    if (readAhead && factory == readAhead->factory) {
        const int i = readAhead->position(file);
        if (i >= 0) {
            ahead = readAhead->take(i);
        }
        if (readAhead->taken >= readAhead->files.size()) {
            finishReadAhead(); // all taken: the workers have ended
        }
        return ahead;
    }
    if (!prefetched.isEmpty() && factory == prefetchFactory) {
        const auto it = prefetched.find(file);
        if (it != prefetched.end()) {
            ahead = std::move(it.value());
            prefetched.erase(it);
        }
    }
    return ahead;
}

void ZoBuildVarnexPrivate::prefetch(ZoVarnexFactory *factory, const QStringList &files, bool parse, bool menu)
{
    // What an earlier call left unread is read again by makeEntry() if it is asked for.
    finishReadAhead();
    // Below this many files the threads cost more than they save.
    constexpr int PrefetchThreshold = 64;
    if (files.size() < PrefetchThreshold || !factory) {
        return;
    }
    if (timestampsFactory) {
        // Every file read ahead is stamped: room for them at once.
        timestampsFactory->reserve(timestampsFactory->count() + files.size());
    }
    const unsigned threads = workerCount();
    if (threads < 2) {
        return;
    }
    const bool incremental = oldEntryLists && previousLoad;
    if (parse && (!incremental || factory == serviceFactory)) {
        // Every file is read while this thread goes on: parsed, or in an incremental build read
        // back from the previous file when it did not change.
        readAhead.reset(new ReadAhead);
        ReadAhead &ahead = *readAhead;
        ahead.factory = factory;
        ahead.files = files;
        ahead.subdir = currentSubdir;
        ahead.resource = currentResource;
        ahead.menuFiles = menu;
        if (incremental) {
            ahead.previous = previousLoad.get();
            ahead.previousServices = previousServices.get();
            // Read back only while the cache object still reads the file their positions belong to.
            ZoVarnex *db = previousServices ? ZoVarnex::self() : nullptr;
            ahead.previousRecords = db && ZoVarnexAccess::fileSerial(db) == previousServices->fileSerial()
                ? previousServices.get()
                : nullptr;
        }
        ahead.ownRecords.reset(new PreviousServices::Reader(ahead.previousRecords));
        if (outputDir && !menuTestMode) {
            ahead.spill = RecordSpill::create(*outputDir);
            if (ahead.spill) {
                ahead.ownSpill.reset(new RecordSpill::Writer(*ahead.spill));
            }
        }
        ahead.results.resize(size_t(files.size()));
        ahead.states.reset(new std::atomic<int>[size_t(files.size())]);
        for (int i = 0; i < files.size(); ++i) {
            ahead.states[size_t(i)].store(ReadAhead::Unclaimed, std::memory_order_relaxed);
        }
        if (files.size() >= SharedProgramIndexFiles) {
            ahead.programs.reset(new ZoProgramIndex);
        }
        ahead.workers.reserve(threads - 1);
        for (unsigned i = 1; i < threads; ++i) {
            ahead.workers.emplace_back([&ahead, i] { ahead.work(i == 1); });
        }
        ahead.ownLookups.reset(new WorkerLookups);
        ahead.ownTexts.reset(new ZoConfigGroupReader::SharedTexts);
        if (ahead.programs) {
            ahead.ownPrograms.reset(new ZoProgramIndex::Scope(*ahead.programs));
        }
        return;
    }

    // The files of the other factories (services are read ahead above, in every build). The
    // workers only read the builder's tables; this thread waits for them before it goes on, so
    // nothing changes the tables meanwhile. Each file is stamped and, unless its entry
    // will be taken over from the previous file, parsed, exactly as makeEntry() would do it.
    const ZoPreviousStamps *previous = readyStamps();
    std::vector<Prefetched> results(size_t(files.size()));
    const QString subdir = currentSubdir;
    const QByteArray resource = currentResource;
    const EntryMap *oldEntries = currentEntryMap;
    const ZoCTimeFactory *recorded = timestampsFactory;
    std::atomic<int> next(0);
    std::unique_ptr<ZoProgramIndex> programs;
    if (parse && files.size() >= SharedProgramIndexFiles) {
        programs.reset(new ZoProgramIndex);
    }
    ZoParallel::run(threads, [&](unsigned worker) {
        const WorkerLookups lookups;
        const std::unique_ptr<ZoProgramIndex::Scope> programScope(programs ? new ZoProgramIndex::Scope(*programs) : nullptr);
        if (programs && worker == 0) {
            programs->fill(); // while the others start
        }
        const ZoConfigGroupReader::SharedTexts sharedTexts;
        for (int i = next++; i < files.size(); i = next++) {
            const QString &file = files.at(i);
            if (recorded && recorded->timestamp(file, resource) != 0) {
                continue; // seen before in this build: makeEntry() uses that stamp
            }
            Prefetched &result = results[size_t(i)];
            result.stamp = ZoBuildVarnex::calcResourceHash(subdir, file);
            if (result.stamp == 0) {
                continue;
            }
            if (previous) {
                result.oldStamp = previous->value(file, resource);
                result.oldStampKnown = true;
            }
            if (previous && result.oldStamp == result.stamp && oldEntries && oldEntries->contains(file)) {
                continue; // taken over
            }
            if (parse) {
                result.entry = ZoVarnexEntryPtr(factory->createEntry(file));
                result.parsed = true;
            }
        }
    });
    if (factory != prefetchFactory) {
        prefetched.clear();
        prefetchFactory = factory;
    }
    // Room for all of them at once, rather than rehashing the table several times on the way.
    prefetched.reserve(prefetched.size() + files.size());
    for (int i = 0; i < files.size(); ++i) {
        if (results[size_t(i)].stamp != 0) {
            prefetched.insert(files.at(i), std::move(results[size_t(i)]));
        }
    }
}

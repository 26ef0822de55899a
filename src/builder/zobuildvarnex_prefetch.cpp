#include "zobuildvarnex_p.h"
#include "zoconfiggroupreader_p.h"
#include "zoctimefactory_p.h"
#include "zodesktopfile_p.h"
#include "zoparallel_p.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <sched.h>
#include <vector>

using namespace ZoBuild;

void ZoBuildVarnexPrivate::prefetch(ZoVarnexFactory *factory, const QStringList &files, bool parse)
{
    // Below this many files the threads cost more than they save.
    constexpr int PrefetchThreshold = 64;
    if (files.size() < PrefetchThreshold || !factory) {
        return;
    }
    // Not more workers than processors this process may run on (a build pinned to two of them
    // gains nothing from ten threads taking turns).
    unsigned threads = ZoParallel::threadCount(ReadAheadThreads);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) == 0) {
        threads = std::min(threads, unsigned(std::max(1, CPU_COUNT(&allowed))));
    }
    if (threads < 2) {
        return;
    }
    // The workers only read the builder's tables; this thread waits for them before it goes
    // on, so nothing changes the tables meanwhile. Each file is stamped and, unless its entry
    // will be taken over from the previous file, parsed, exactly as makeEntry() would do it.
    std::vector<Prefetched> results(size_t(files.size()));
    const QString subdir = currentSubdir;
    const QByteArray resource = currentResource;
    const ZoCTimeFactory::Table *previous = oldEntryLists ? oldTimestamps.get() : nullptr;
    const EntryMap *oldEntries = currentEntryMap;
    const ZoCTimeFactory *recorded = timestampsFactory;
    std::atomic<int> next(0);
    // Many files check many TryExec programs: one listing of the PATH directories, shared by
    // the workers, costs less than a probe of every directory for each. The building thread
    // makes it while the others start; for fewer files the probes cost less than the listing.
    constexpr int SharedProgramIndexFiles = 16384;
    std::unique_ptr<ZoProgramIndex> programs;
    if (parse && files.size() >= SharedProgramIndexFiles) {
        programs.reset(new ZoProgramIndex);
    }
    ZoParallel::run(threads, [&](unsigned worker) {
        const WorkerLookups lookups;
        std::unique_ptr<ZoProgramIndex::Scope> programScope(programs ? new ZoProgramIndex::Scope(*programs) : nullptr);
        if (programs && worker == 0) {
            programs->fill();
        }
        // The services keep what they parsed for the whole build: equal keys and list items of
        // the files a worker reads are kept once.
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
            if (previous && previous->value(ZoCTimeFactory::key(file, resource), 0) == result.stamp && oldEntries
                && oldEntries->contains(file)) {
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
    for (int i = 0; i < files.size(); ++i) {
        if (results[size_t(i)].stamp != 0) {
            prefetched.insert(files.at(i), std::move(results[size_t(i)]));
        }
    }
}

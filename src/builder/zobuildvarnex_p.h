// Not an API header: the build driver's state, shared by the files of its stages (the driver in
// zobuildvarnex.cpp; the file status in _stat, the previous file in _previous, the scan in _scan,
// reading ahead in _prefetch, writing and committing in _write).
#ifndef ZOBUILDVARNEX_P_H
#define ZOBUILDVARNEX_P_H

#include "zobuildvarnex.h"
#include "zobuildmimetypefactory_p.h"
#include "zobuildoutput_p.h"
#include "zobuildservicefactory_p.h"
#include "zobuildservicegroupfactory_p.h"
#include "zobuildservicetypefactory_p.h"
#include "zoctimefactory_p.h"
#include "zostandardpaths_p.h"
#include "zovarnexfactory.h"
#include "zovarnexformat_p.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QHash>
#include <QMap>
#include <QString>
#include <QStringList>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <vector>


namespace ZoBuild
{
// Threads, the building one included, that read files or records ahead.
constexpr unsigned ReadAheadThreads = 10;
inline const QString UpdateFileName = QStringLiteral("update_zovarnex");
inline const QString ServicesSubdir = QStringLiteral("zoservices5");
inline const QString ApplicationsSubdir = QStringLiteral("applications");
inline const QString ServiceTypesSubdir = QStringLiteral("zoservicetypes5");
inline const QString MimeSubdir = QStringLiteral("mime");

// The generic data directories joined with ':', as the header records them.
QString dataDirectoriesText();
// A file without a usable time counts as changed now; taken once, so that it stays stable
// within a process.
quint32 processStartSeconds();

// The builder looks at the time of every source file of the system; QFileInfo::lastModified()
// converts each one to local time (re-reading the time zone), which costs more than the stat.
struct FileStat {
    bool exists = false;
    bool isDir = false;
    bool isSymLink = false;
    bool isReadableFile = false;
    qint64 mtimeMsecs = 0;
    qint64 mtimeSecs = 0;
};

FileStat statPath(const QString &path);
// QDir::isRelativePath() without making a file information object for the many paths that
// start with "/" (every application file of a build).
inline bool isRelativePath(const QString &path)
{
    return !path.startsWith(QLatin1Char('/')) && QDir::isRelativePath(path);
}

// A build asks for the resource hash of every file it meets; what does not change while it
// runs is looked up once per build (not per process: a client may rebuild after its
// environment changed).
struct BuildLookups {
    bool active = false;
    QStringList dataDirs()
    {
        if (!dataDirsKnown) {
            m_dataDirs = ZoStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
            dataDirsKnown = true;
        }
        return m_dataDirs;
    }
    // Whether the embedded resources have that subdirectory at all.
    bool hasEmbedded(const QString &subdir)
    {
        auto it = embeddedSubdirs.constFind(subdir);
        if (it == embeddedSubdirs.constEnd()) {
            it = embeddedSubdirs.insert(subdir, QFileInfo(QLatin1String(":/") + subdir).isDir());
        }
        return it.value();
    }
    void reset()
    {
        active = false;
        dataDirsKnown = false;
        m_dataDirs.clear();
        embeddedSubdirs.clear();
    }

private:
    bool dataDirsKnown = false;
    QStringList m_dataDirs;
    QHash<QString, bool> embeddedSubdirs;
};
extern thread_local BuildLookups t_buildLookups;

// The name the scan or the menu gives the file of an entry stored under `entryPath`: some
// factories record the full path of the file they read, which is found again relative to the
// resource directory (which copy of the file won is covered by the resource hash, which sums
// all copies).
QString reuseKey(const QString &entryPath, const ZoVarnexFactory::ResourceSpecList &resources);

// Incremental build: where the previous file keeps the record of each service, by the name the
// scan and the menu give its file. Reading a record back costs a fraction of parsing the file,
// but only records of unchanged files are needed: they are read when such a file is met, on the
// read-ahead threads where the previous file is mapped.
class PreviousServices
{
public:
    // What the positions are found by: a 64-bit hash of the name. A record found through it is
    // taken only when its own name is that name.
    static quint64 nameHash(const QString &name);

    // `mapped` (of `size` bytes) is the previous file when it is mapped, else null: then only
    // the building thread reads it, through its cache object. `fileSerial` tells that file apart
    // from any the cache object may open later. `resources` are those of the service factory,
    // which turn a record's path into its file's name.
    PreviousServices(const char *mapped, qint64 size, quint64 fileSerial, ZoVarnexFactory::ResourceSpecList resources)
        : m_mapped(mapped)
        , m_size(size)
        , m_fileSerial(fileSerial)
        , m_resources(std::move(resources))
    {
    }
    // Where the records lie, by name hash; set once, before any lookup.
    void setPositions(QHash<quint64, qint32> positions) { m_positions = std::move(positions); }
    // 0 when the previous file has no record under that name.
    qint32 offset(const QString &file) const { return m_positions.value(nameHash(file), 0); }
    quint64 fileSerial() const { return m_fileSerial; }
    int size() const { return m_positions.size(); }
    // Whether `entry`, read at offset(file), is the record of `file`.
    bool isRecordOf(const ZoVarnexEntryPtr &entry, const QString &file) const
    {
        return entry && reuseKey(entry->entryPath(), m_resources) == file;
    }

    // One thread's own stream over the mapped previous file.
    class Reader
    {
    public:
        // With null `services` (or a previous file that is not mapped) it reads nothing.
        explicit Reader(const PreviousServices *services);
        ~Reader();
        Reader(const Reader &) = delete;
        Reader &operator=(const Reader &) = delete;
        // The service recorded for `file`; null when there is none, or when the record is not a
        // sound service (the building thread then reads it through its cache object, which
        // reports the damage).
        ZoVarnexEntryPtr serviceFor(const QString &file);

    private:
        const PreviousServices *const m_services;
        QBuffer *m_buffer = nullptr;
        QDataStream *m_stream = nullptr;
        int m_sinceRelease = 0;
    };

private:
    friend class Reader;
    QHash<quint64, qint32> m_positions;
    const char *const m_mapped;
    const qint64 m_size;
    const quint64 m_fileSerial;
    const ZoVarnexFactory::ResourceSpecList m_resources;
};

// When a large previous file is read (tests choose, to see each way give the same file): on
// threads of its own while the other files are (the default); at once, before the build goes on;
// or only once the other files are read, so that all of those are parsed.
enum class PreviousFileTiming { Overlapped, AtOnce, AfterTheFiles };
ZOSERVICE_TESTS_EXPORT void setPreviousFileTiming(PreviousFileTiming timing);

// From how many services of the previous file, and with how many read-ahead threads, an
// incremental build parses every file as a full build does instead of reading the kept services
// back (see loadPreviousFile()). Tests lower them to see that way give the same file.
constexpr int ParseEverythingServices = 8192;
ZOSERVICE_TESTS_EXPORT void setParseEverythingBounds(int services, unsigned threads);

// Incremental build: the previous file's stamps, where its services lie and its menu groups,
// read on threads of their own while the build goes on (a small or unmapped file at once).
// Nothing of it is used before all of it is in and sound, which ready() tells; until then the
// build parses what it meets, as a full build does.
struct PreviousLoad {
    enum State { Loading, Ready, Failed };
    std::atomic<int> state{Loading};
    ZoPreviousStamps stamps;
    ZoVarnexEntryList groups;
    // The stamps of the menu's directory files, which the menu step looks up and removes.
    ZoCTimeFactory::Table menuStamps;
    // The first damaged service or group record met, reported by the building thread (which
    // owns the cache object); 0: none.
    qint32 damagedRecord = 0;
    qint32 damagedGroupRecord = 0;
    // No longer one of the cache object's factories; read by the loading thread.
    std::unique_ptr<ZoCTimeFactory> timestampsFactory;
    std::thread thread;
    // Reads the rest, on the calling thread, when the reading is put off to the wait for it.
    std::function<void()> putOff;
    bool awaited = false;
    bool ready() const { return state.load(std::memory_order_acquire) == Ready; }
    ~PreviousLoad()
    {
        if (thread.joinable()) {
            thread.join();
        }
    }
};

// A worker thread of a build looks up what the building thread does, once for its share of the
// work; the building thread (which also takes a share) keeps its own lookups.
class WorkerLookups
{
public:
    WorkerLookups()
        : m_own(!t_buildLookups.active)
    {
        if (m_own) {
            t_buildLookups.active = true;
        }
    }
    ~WorkerLookups()
    {
        if (m_own) {
            t_buildLookups.reset();
        }
    }
    WorkerLookups(const WorkerLookups &) = delete;
    WorkerLookups &operator=(const WorkerLookups &) = delete;

private:
    const bool m_own;
};

}

class ZoMenuDirListings;

class ZoBuildVarnexPrivate
{
public:
    using EntryMap = QHash<QString, ZoVarnexEntryPtr>;

    explicit ZoBuildVarnexPrivate(ZoBuildVarnex *q)
        : q(q)
    {
    }

    // Starts reading the previous file (a large one on threads of its own, while the build goes on);
    // false when nothing of it can be taken over.
    bool loadPreviousFile();
    // Waits until the previous file is read; false when nothing of it is taken over (then
    // nothing of it was: ready stamps are the only way in).
    bool awaitPreviousFile();
    // Once nothing more is taken over: what is left of the previous file (its stamps, where its
    // records lie, the entries no file took) goes, and the pages of it that were read go back,
    // so that none of it adds to the memory of the writing that follows.
    void dropPreviousFile();
    // The previous stamps once the previous file is read and sound; null before, or in a full
    // build. Nothing is taken over without them.
    const ZoPreviousStamps *readyStamps() const
    {
        return oldEntryLists && previousLoad && previousLoad->ready() ? &previousLoad->stamps : nullptr;
    }
    bool writeFile(const QString &path);
    bool openOutput(ZoBuildOutput::SaveFile &file, const QString &path);
    static void logRecreating(const QString &path);
    bool commitOutput(ZoBuildOutput::SaveFile &file, const QString &path);
    void createFactories();
    void deleteFactories();
    bool scanSources();
    void scanSubdirectory(const QString &subdir, const QByteArray &resource);
    void runMenuStep();
    ZoVarnexEntryPtr makeEntry(ZoVarnexFactory *factory, const QString &file);
    // Reads the files ahead on several threads when there are many: their stamps, and their
    // entries: parsed, or for unchanged services read back from the previous file. In a full
    // build the reading goes on while this thread does, until finishReadAhead().
    // `menu`: the files are the menu engine's applications.
    void prefetch(ZoVarnexFactory *factory, const QStringList &files, bool parse = true, bool menu = false);
    // Stops the reading ahead of a full build and drops what it read and nobody asked for.
    void finishReadAhead();
    void writeDatabase(QDataStream &str);
    ZoVarnexFormat::FactoryTable factoryTable() const;
    void linkCompatibilityName(const QString &path);
    // The previous file's entry for `file` when it is to be taken over (its stamp is unchanged):
    // the one read ahead, else the one read now; null when that file had none.
    ZoVarnexEntryPtr previousEntry(ZoVarnexFactory *factory, const QString &file, ZoVarnexEntryPtr aheadEntry);
    void cleanUp();

    ZoBuildVarnex *const q;

    // The directory of the cache file while recreate() runs; every file beside the cache is made
    // and replaced through it.
    ZoBuildOutput::Directory *outputDir = nullptr;
    QMap<QString, qint64> resourceDirStamps;
    // The subdirectories met while stamping each resource directory, stored for the check.
    QMap<QString, QMap<QString, QStringList>> resourceSubdirectories;
    QMap<QString, qint64> extraFileStamps;
    QString traceId;
    QByteArray currentResource;
    QString currentSubdir;
    // Incremental build: the previous file's entries, by factory id; services are not among them
    // but in `previousServices`, read only when their file is found unchanged.
    std::unique_ptr<QHash<int, ZoVarnexEntryList>> oldEntryLists;
    std::unique_ptr<ZoBuild::PreviousServices> previousServices;
    std::unique_ptr<ZoBuild::PreviousLoad> previousLoad;
    std::vector<EntryMap> entryMaps;
    EntryMap *currentEntryMap = nullptr;
    EntryMap *groupEntryMap = nullptr;
    qint64 buildTimeStamp = 0;
    bool menuTestMode = false;
    // The application directories, listed ahead for the menu step from the start of the scan.
    std::shared_ptr<ZoMenuDirListings> menuListings;
    // Frees what the menu engine held, from the menu step on; joined by cleanUp().
    std::thread menuDisposal;
    ZoService::List createdServices;
    // What prefetch() read, by file as makeEntry() receives it; used once, then dropped.
    struct Prefetched {
        ZoVarnexEntryPtr entry;
        quint32 stamp = 0;
        bool parsed = false;
        // `entry` is the previous file's, for a file whose stamp did not change.
        bool readBack = false;
        // The file's stamp in the previous build (0: none), when an incremental build looked.
        quint32 oldStamp = 0;
        bool oldStampKnown = false;
        // For a file of the menu that gave no entry: whether it says Hidden=true (such a file
        // still masks the copies of its menu id read before it), found out where it was read.
        bool hidden = false;
        bool hiddenKnown = false;
    };
    QHash<QString, Prefetched> prefetched;
    // What the read-ahead found out about the last file makeEntry() gave no entry for.
    QString lastMissedFile;
    int lastMissedHidden = -1; // -1: not known
    // The factory the files in `prefetched` were read for; reading ahead for another one drops
    // what is left (a relative name means a file of the subdirectory its factory reads).
    ZoVarnexFactory *prefetchFactory = nullptr;
    // What was read ahead for `file` of `factory`, once (empty when nothing was).
    Prefetched takePrefetched(ZoVarnexFactory *factory, const QString &file);
    struct ReadAhead;
    struct ReadAheadDeleter {
        void operator()(ReadAhead *readAhead) const;
    };
    std::unique_ptr<ReadAhead, ReadAheadDeleter> readAhead;

    // In builder order: service type, MIME type, [service group,] service, timestamps.
    std::vector<ZoVarnexFactory *> factories;
    ZoBuildServiceTypeFactory *serviceTypeFactory = nullptr;
    ZoBuildMimeTypeFactory *mimeTypeFactory = nullptr;
    ZoBuildServiceGroupFactory *groupFactory = nullptr;
    ZoBuildServiceFactory *serviceFactory = nullptr;
    ZoCTimeFactory *timestampsFactory = nullptr;

    ZoBuildVarnex::Statistics stats;
    QElapsedTimer phaseTimer;
    QStringList phaseTimes;
    void phaseDone(const char *name)
    {
        // With the peak memory so far, which tells the phase that sets it.
        struct rusage usage = {};
        getrusage(RUSAGE_SELF, &usage);
        long pages = 0;
        if (FILE *statm = fopen("/proc/self/statm", "r")) {
            if (fscanf(statm, "%*s %ld", &pages) != 1) {
                pages = 0;
            }
            fclose(statm);
        }
        const long residentMb = pages * (sysconf(_SC_PAGESIZE) / 1024) / 1024;
        phaseTimes.append(QLatin1String(name) + QLatin1Char('=') + QString::number(phaseTimer.restart())
                          + QLatin1Char('/') + QString::number(residentMb) + QLatin1Char('/')
                          + QString::number(usage.ru_maxrss / 1024) + QLatin1String("MB"));
    }
};

#endif

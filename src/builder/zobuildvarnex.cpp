#include "zobuildvarnex.h"
#include "zobuildlisting_p.h"
#include "zobuildmenu_p.h"
#include "zobuildmimetypefactory_p.h"
#include "zobuildoutput_p.h"
#include "zobuildservicefactory_p.h"
#include "zobuildservicegroupfactory_p.h"
#include "zobuildservicetypefactory_p.h"
#include "zoctimefactory_p.h"
#include "zodirstamp_p.h"
#include "zolockfile_p.h"
#include "zomemfile_p.h"
#include "zomimeappslistreader_p.h"
#include "zomimetypefactory.h"
#include "zoservice.h"
#include "zoservicefactory.h"
#include "zoservicelogging_p.h"
#include "zoservicetype.h"
#include "zoservicetypefactory_p.h"
#include "zosharedconfig.h"
#include "zovarnex_p.h"
#include "zoparallel_p.h"
#include "zovarnexreader_p.h"
#include "zostandardpaths_p.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QMap>
#include <QMutex>
#include <QSet>
#include <QStandardPaths>
#include <QtEndian>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <functional>
#include <vector>

namespace
{
// Threads, the building one included, that read files or records ahead.
constexpr unsigned ReadAheadThreads = 6;
constexpr qint32 FactoryTableEnd = 0;
constexpr int StreamVersion = QDataStream::Qt_5_2;
constexpr qint64 OffsetSize = 4;
const char BuilderName[] = "zobuildvarnex5";
const char LockSuffix[] = ".lock";
const char CompatibilityName[] = "zovarnex5";
// The menu files a build read are stamped under this resource.
const QByteArray MenuResource = QByteArrayLiteral("xdgconf-menu");
// What a build depends on beyond its source files and the header's fields is recorded beside the
// stamps, under this resource with the stamp 1: the desktops, which decide what the menu groups
// list (OnlyShowIn, NotShowIn), and the version of the builder, whose rules made all that was
// computed from the sources.
const QByteArray EnvironmentResource = QByteArrayLiteral("xdgenv");
constexpr quint32 EnvironmentStamp = 1;

QStringList environmentKeys()
{
    return {QLatin1String("XDG_CURRENT_DESKTOP=") + QString::fromLocal8Bit(qgetenv("XDG_CURRENT_DESKTOP")),
            QStringLiteral("builder=" ZOSERVICE_VERSION_STRING)};
}
const QString UpdateFileName = QStringLiteral("update_zovarnex");
const QString ServicesSubdir = QStringLiteral("zoservices5");
const QString ApplicationsSubdir = QStringLiteral("applications");
const QString ServiceTypesSubdir = QStringLiteral("zoservicetypes5");
const QString MimeSubdir = QStringLiteral("mime");

// One build at a time per process; the lock file cannot tell the threads of one process apart
// from each other, and a nested build on the same thread (a corruption report while the
// previous file is read) would wait for itself forever.
QMutex s_buildMutex;
thread_local bool t_building = false;

// Published while recreate() examines the previous file.
QByteArray s_varnexPath;
bool s_varnexPathSet = false;

// The directory lists depend on the data directories only; a process that changes them (tests
// do, between functions) gets lists of its own for each set.
QMutex s_dirCacheMutex;
QHash<QString, QStringList> s_factoryResourceDirs;
QHash<QString, QStringList> s_existingResourceDirs;

QString dataDirectoriesText()
{
    return ZoStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).join(QLatin1Char(':'));
}

qint64 msecsOf(const QDateTime &time)
{
    return time.isValid() ? time.toMSecsSinceEpoch() : 0;
}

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

// Passes everything written on to the save file, and every megabyte asks the kernel to start
// writing out what came so far: the commit's flush then waits for the last part only,
// instead of for the whole file after the last byte.
class WriteBehindDevice : public QIODevice
{
public:
    explicit WriteBehindDevice(QFile *file)
        : m_file(file)
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_file->size(); }
    bool seek(qint64 pos) override { return QIODevice::seek(pos) && m_file->seek(pos); }

    // What made the first write fail; the file's own error is reset by its next seek.
    QString writeError() const { return m_writeError; }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 length) override
    {
        const qint64 written = m_file->write(data, length);
        if (written != length && m_writeError.isEmpty()) {
            // The file's own text of a failed flush says nothing; the system's reason is errno.
            const int error = errno;
            m_writeError = error != 0 ? qt_error_string(error) : m_file->errorString();
        }
        if (written > 0) {
            m_sinceWriteBehind += written;
            if (m_sinceWriteBehind >= WriteBehindBytes && m_file->flush()) {
                ::sync_file_range(m_file->handle(), 0, 0, SYNC_FILE_RANGE_WRITE);
                m_sinceWriteBehind = 0;
            }
        }
        return written;
    }

private:
    static constexpr qint64 WriteBehindBytes = 1024 * 1024;
    QFile *const m_file;
    qint64 m_sinceWriteBehind = 0;
    QString m_writeError;
};

// Reads the service records at `offsets` out of the mapped previous file on several threads,
// each through its own stream over the mapping. Returns false, with nothing kept, when any
// record is not a sound service: the caller then reads them one by one the usual way, which
// reports the damage.
bool readServicesAhead(const char *data, qint64 size, int streamVersion, const qint32 *offsets, size_t count,
                       std::vector<ZoVarnexEntryPtr> &out, unsigned threads)
{
    out.assign(count, ZoVarnexEntryPtr());
    std::atomic<size_t> next(0);
    std::atomic<bool> failed(false);
    ZoParallel::run(threads, [&](unsigned) {
        QBuffer buffer;
        buffer.setData(QByteArray::fromRawData(data, int(size)));
        if (!buffer.open(QIODevice::ReadOnly)) {
            failed = true;
            return;
        }
        QDataStream str(&buffer);
        str.setVersion(streamVersion);
        for (size_t i = next++; i < count && !failed; i = next++) {
            const qint32 offset = offsets[i];
            qint32 type = 0;
            if (offset <= 0 || !ZoVarnexReader::begin(str, offset) || !ZoVarnexReader::readInt(str, type)
                || type != EntryTypeService) {
                failed = true;
                return;
            }
            auto *service = new ZoService(str, offset);
            if (!service->isValid() || !ZoVarnexReader::isOk(str)) {
                delete service;
                failed = true;
                return;
            }
            out[i] = ZoVarnexEntryPtr(service);
        }
    });
    if (failed) {
        out.clear();
        return false;
    }
    return true;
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
thread_local BuildLookups t_buildLookups;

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

FileStat statPath(const QString &path)
{
    FileStat result;
    if (path.startsWith(QLatin1String(":/"))) {
        // Embedded resources have no stat; their time is whatever the resource system keeps.
        const QFileInfo info(path);
        result.exists = info.exists();
        result.isDir = info.isDir();
        result.isReadableFile = info.isFile() && info.isReadable();
        result.mtimeMsecs = msecsOf(info.lastModified());
        result.mtimeSecs = result.mtimeMsecs / 1000;
        return result;
    }
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st;
    if (::lstat(encoded.constData(), &st) != 0) {
        return result;
    }
    if (S_ISLNK(st.st_mode)) {
        result.isSymLink = true;
        if (::stat(encoded.constData(), &st) != 0) {
            return result;
        }
    }
    result.exists = true;
    result.isDir = S_ISDIR(st.st_mode);
    result.isReadableFile = S_ISREG(st.st_mode) && ZoBuildListing::isReadable(st, AT_FDCWD, encoded.constData());
    result.mtimeSecs = qint64(st.st_mtim.tv_sec);
    result.mtimeMsecs = qint64(st.st_mtim.tv_sec) * 1000 + qint64(st.st_mtim.tv_nsec) / 1000000;
    return result;
}


// A directory's stamp as the staleness check computes it (the same walk, so that the two agree):
// its newest modification time, its subdirectories' included where the directory rule makes it
// a tree; 0 when it does not exist.
qint64 directoryStamp(const QString &dir)
{
    return qMax<qint64>(0, ZoDirStamp::newestDirTime(dir, ZoDirStamp::isTreeDirectory(dir)));
}

// The scan names files relative to their resource directory; some factories record the full
// path of the file they read (service types do). Such an entry is found again under the path
// relative to the resource directory; which copy of the file won is covered by the resource
// hash, which sums all copies.
QString reuseKey(const QString &entryPath, const ZoVarnexFactory::ResourceSpecList &resources)
{
    if (QDir::isRelativePath(entryPath)) {
        return entryPath;
    }
    for (const ZoVarnexFactory::ResourceSpec &resourceSpec : resources) {
        const QString marker = QLatin1Char('/') + resourceSpec.subdir + QLatin1Char('/');
        const int index = entryPath.lastIndexOf(marker);
        if (index >= 0) {
            return entryPath.mid(index + marker.length());
        }
    }
    return entryPath;
}

ZoVarnexPrivate *readerOf(ZoVarnex *db)
{
    return db ? db->d_func() : nullptr;
}

void installBuilderHooks()
{
    ZoVarnexPrivate::setBuilderHooks(
        [](bool reuse) {
            ZoBuildVarnex builder;
            return builder.recreate(reuse);
        },
        &ZoBuildVarnex::factoryExtraFiles);
}
}

Q_CONSTRUCTOR_FUNCTION(installBuilderHooks)

ZoBuildVarnexInterface::~ZoBuildVarnexInterface() = default;

class ZoBuildVarnexPrivate
{
public:
    using EntryMap = QHash<QString, ZoVarnexEntryPtr>;

    explicit ZoBuildVarnexPrivate(ZoBuildVarnex *q)
        : q(q)
    {
    }

    bool loadPreviousFile();
    enum class CarryOver { NotPossible, Done, Failed };
    // Writes the previous file again with new stamps when that is all a build would change.
    CarryOver carryOver(const QString &path);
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
    // Reads the files ahead on several threads when there are many: their stamps, and for the
    // ones that will not be taken over from the previous file, their entries.
    void prefetch(ZoVarnexFactory *factory, const QStringList &files, bool parse = true);
    void writeDatabase(QDataStream &str);
    void linkCompatibilityName(const QString &path);
    void cleanUp();

    ZoBuildVarnex *const q;

    // The directory of the cache file while recreate() runs; every file beside the cache is made
    // and replaced through it.
    ZoBuildOutput::Directory *outputDir = nullptr;
    QMap<QString, qint64> resourceDirStamps;
    QMap<QString, qint64> extraFileStamps;
    QString traceId;
    QByteArray currentResource;
    QString currentSubdir;
    // Incremental build: the previous file's entries, by factory id.
    std::unique_ptr<QHash<int, ZoVarnexEntryList>> oldEntryLists;
    std::unique_ptr<ZoCTimeFactory::Table> oldTimestamps;
    std::vector<EntryMap> entryMaps;
    EntryMap *currentEntryMap = nullptr;
    EntryMap *groupEntryMap = nullptr;
    qint64 buildTimeStamp = 0;
    bool menuTestMode = false;
    ZoService::List createdServices;
    // What prefetch() read, by file as makeEntry() receives it; used once, then dropped.
    struct Prefetched {
        ZoVarnexEntryPtr entry;
        quint32 stamp = 0;
        bool parsed = false;
    };
    QHash<QString, Prefetched> prefetched;
    // The factory the files in `prefetched` were read for; reading ahead for another one drops
    // what is left (a relative name means a file of the subdirectory its factory reads).
    ZoVarnexFactory *prefetchFactory = nullptr;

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

// ---------------------------------------------------------------------------------------------
// Construction

ZoBuildVarnex::ZoBuildVarnex()
    : ZoVarnex(true)
    , d(new ZoBuildVarnexPrivate(this))
{
}

ZoBuildVarnex::~ZoBuildVarnex()
{
    d->deleteFactories();
}

bool ZoBuildVarnex::isBuilding()
{
    return true;
}

void ZoBuildVarnex::setMenuTestMode(bool menuTestMode)
{
    d->menuTestMode = menuTestMode;
}

void ZoBuildVarnex::setTraceId(const QString &traceId)
{
    d->traceId = traceId;
}

ZoBuildVarnex::Statistics ZoBuildVarnex::statistics() const
{
    return d->stats;
}

const char *ZoBuildVarnex::varnexPath()
{
    return s_varnexPathSet ? s_varnexPath.constData() : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Lookups

QStringList ZoBuildVarnex::factoryResourceDirs()
{
    const QString key = dataDirectoriesText();
    QMutexLocker locker(&s_dirCacheMutex);
    auto it = s_factoryResourceDirs.constFind(key);
    if (it != s_factoryResourceDirs.constEnd()) {
        return it.value();
    }
    const QStringList dirs = ZoVarnexFactory::allDirectories(ServiceTypesSubdir)
        + ZoVarnexFactory::allDirectories(MimeSubdir) + ZoServiceFactory::resourceDirs();
    s_factoryResourceDirs.insert(key, dirs);
    return dirs;
}

QStringList ZoBuildVarnex::existingResourceDirs()
{
    const QStringList all = factoryResourceDirs();
    const QString key = dataDirectoriesText();
    QMutexLocker locker(&s_dirCacheMutex);
    auto it = s_existingResourceDirs.constFind(key);
    if (it != s_existingResourceDirs.constEnd()) {
        return it.value();
    }
    QStringList dirs;
    for (const QString &dir : all) {
        const QFileInfo info(dir);
        if (info.isDir() && info.isReadable()) {
            dirs.append(dir);
        }
    }
    s_existingResourceDirs.insert(key, dirs);
    return dirs;
}

QStringList ZoBuildVarnex::factoryExtraFiles()
{
    return MimeAppsListReader::listMimeAppsFiles();
}

quint32 ZoBuildVarnex::calcResourceHash(const QString &resourceSubDir, const QString &filename)
{
    // Every file a build reads comes through here, most of them found at once: the sum is taken
    // as the files are looked at, and the list of files is made only for the message about none.
    quint32 hash = 0;
    auto add = [&hash](const FileStat &st) {
        if (st.isReadableFile) {
            const quint32 seconds = quint32(st.mtimeSecs);
            hash += seconds != 0 ? seconds : ZoBuildListing::processStartSeconds();
        }
    };
    // Calls `visit` with each file standing for `filename` and its status.
    auto forEachCopy = [&](const auto &visit) {
        if (!QDir::isRelativePath(filename)) {
            visit(filename, statPath(filename));
            return;
        }
        const QString relativePath = resourceSubDir + QLatin1Char('/') + filename;
        if (!t_buildLookups.active || t_buildLookups.hasEmbedded(resourceSubDir)) {
            const QString resource = QLatin1String(":/") + relativePath;
            const FileStat embedded = statPath(resource);
            if (embedded.exists) {
                visit(resource, embedded);
                return;
            }
        }
        // What ZoStandardPaths::locateAll() finds, with one stat per candidate.
        const QStringList dataDirs = t_buildLookups.active
            ? t_buildLookups.dataDirs()
            : ZoStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
        for (const QString &dir : dataDirs) {
            const QString candidate = dir + QLatin1Char('/') + relativePath;
            visit(candidate, statPath(candidate));
        }
    };
    forEachCopy([&add](const QString &, const FileStat &st) { add(st); });
    if (hash == 0 && !filename.endsWith(UpdateFileName) && !filename.endsWith(QLatin1String(".directory"))) {
        QStringList files;
        forEachCopy([&files](const QString &file, const FileStat &st) {
            if (st.exists) {
                files.append(file);
            }
        });
        if (files.isEmpty()) {
            qCDebug(ZOSERVICE_VARNEX) << "File not found anymore:" << filename << " -- probably deleted meanwhile";
        } else {
            qCDebug(ZOSERVICE_VARNEX) << "File(s) found but not readable (or disappeared meanwhile)" << files;
        }
    }
    return hash;
}

bool ZoBuildVarnex::checkGlobalHeader()
{
    const QString language = QLocale().bcp47Name();
    const quint32 updateSignature = calcResourceHash(ServicesSubdir, UpdateFileName);
    const QString dataDirs = dataDirectoriesText();
    ZoVarnexPrivate *reader = readerOf(ZoVarnex::self());
    if (!reader) {
        return false;
    }
    const ZoVarnexPrivate::DatabaseHeader header = reader->readVarnexHeader();
    return header.updateSignature == updateSignature && header.language == language
        && header.dataDirectories == dataDirs && header.timeStamp != 0;
}

void ZoBuildVarnex::prepareServices(const QStringList &paths)
{
    d->prefetch(d->serviceFactory, paths);
}

ZoServicePtr ZoBuildVarnex::createService(const QString &path)
{
    const ZoVarnexEntryPtr entry = d->serviceFactory ? d->makeEntry(d->serviceFactory, path) : ZoVarnexEntryPtr();
    if (!entry || !entry->isType(EntryTypeService)) {
        return ZoServicePtr();
    }
    const ZoServicePtr service(static_cast<ZoService *>(entry.data()));
    d->createdServices.append(service);
    return service;
}

// ---------------------------------------------------------------------------------------------
// Building

bool ZoBuildVarnex::recreate(bool reuse)
{
    if (t_building) {
        qCDebug(ZOSERVICE_VARNEX) << "A build is already running on this thread; not starting another";
        return false;
    }
    t_building = true;
    d->stats = Statistics();

    const QString path = ZoVarnex::absoluteFilePath();
    const QString dir = QFileInfo(path).absolutePath();
    if (!QDir().mkpath(dir)) {
        qCWarning(ZOSERVICE_VARNEX) << "Couldn't create" << dir;
        t_building = false;
        return false;
    }

    // A file size limit below the cache's size makes the writes fail; it must not end the process.
    const ZoBuildOutput::FileSizeSignalGuard fileSizeGuard;
    bool waited = false;
    if (!s_buildMutex.tryLock()) {
        qCDebug(ZOSERVICE_VARNEX) << "Waiting for already running" << BuilderName << "to finish.";
        s_buildMutex.lock();
        waited = true;
    }
    ZoBuildOutput::Directory outputDir(dir);
    ZoLockFile lock(path + QLatin1String(LockSuffix));
    uid_t sudoUid;
    gid_t sudoGid;
    if (ZoBuildOutput::sudoOwner(sudoUid, sudoGid)) {
        // Later builds of the user of sudo lock it too.
        lock.setNewFileOwner(sudoUid, sudoGid);
    }
    bool result = false;
    if (!lock.tryLock()) {
        if (lock.error() == 0) {
            if (!waited) {
                qCDebug(ZOSERVICE_VARNEX) << "Waiting for already running" << BuilderName << "to finish.";
            }
            waited = true;
        }
        // A lock held elsewhere is waited for in the kernel: the release wakes this builder at once.
        if (lock.error() != 0 || !lock.lock()) {
            qCWarning(ZOSERVICE_VARNEX) << "Couldn't lock" << lock.path() << qt_error_string(lock.error());
            s_buildMutex.unlock();
            t_building = false;
            return false;
        }
    }
    d->outputDir = &outputDir;
    d->stats.waited = waited;

    bool needed = true;
    if (waited) {
        // The other builder may have written exactly what we were about to write. Read the
        // header of the file as it is now on this builder's own state and build only when that
        // file is stale already (or missing).
        ZoVarnexPrivate *own = d_func();
        if (own->checkDatabase(ZoVarnexPrivate::DoNothingIfMissing)) {
            needed = own->needsRebuild();
        }
        own->closeDatabase();
    }
    if (!needed) {
        qCDebug(ZOSERVICE_VARNEX) << "The cache was rebuilt by another builder meanwhile";
        result = true;
    } else {
        s_varnexPath = path.toLocal8Bit();
        s_varnexPathSet = true;
        d->oldEntryLists.reset();
        d->oldTimestamps.reset();
        d->phaseTimes.clear();
        d->phaseTimer.start();
        // Every service asks the default configuration for its control-module restriction. The
        // shared configuration lives only while someone holds it, so without this handle each
        // of those questions would read and parse the configuration files anew.
        const ZoSharedConfigPtr heldConfig = ZoSharedConfig::openConfig();
        // No program search scope here: its listing of every PATH directory is held for the whole
        // build (megabytes with a large directory of programs on PATH), while the TryExec
        // searches it saves are spread over the read-ahead workers, which search file by file.
        t_buildLookups.reset();
        t_buildLookups.active = true;
        ZoBuildVarnexPrivate::CarryOver carried = ZoBuildVarnexPrivate::CarryOver::NotPossible;
        if (reuse && checkGlobalHeader()) {
            qCDebug(ZOSERVICE_VARNEX) << "Reusing existing zovarnex";
            carried = d->carryOver(path);
            if (carried == ZoBuildVarnexPrivate::CarryOver::NotPossible) {
                d->loadPreviousFile();
            }
        }
        d->phaseDone("load");
        s_varnexPathSet = false;
        s_varnexPath.clear();
        if (carried == ZoBuildVarnexPrivate::CarryOver::NotPossible) {
            result = d->writeFile(path);
        } else {
            result = carried == ZoBuildVarnexPrivate::CarryOver::Done;
        }
        d->phaseDone("commit");
        qCDebug(ZOSERVICE_VARNEX) << "Build phases (ms/resident/peak memory):" << d->phaseTimes.join(QLatin1Char(' '));
    }
    d->cleanUp();
    d->outputDir = nullptr;
    t_buildLookups.reset();
    lock.unlock();
    s_buildMutex.unlock();
    t_building = false;
    return result;
}

bool ZoBuildVarnexPrivate::loadPreviousFile()
{
    ZoVarnex *db = ZoVarnex::self();
    ZoVarnexPrivate *reader = readerOf(db);
    if (!reader || reader->errorFlagged) {
        // That file was found damaged once; nothing of it is trusted.
        return false;
    }
    // The timestamps decide what may be taken over; a file without them (or with a damaged
    // table) gives nothing to compare against, so everything is parsed again.
    auto *ctime = new ZoCTimeFactory(db);
    bool ok = false;
    ZoCTimeFactory::Table table;
    if (ctime->stream()) {
        table = ctime->loadTimestamps(&ok);
    }
    db->factories()->removeOne(ctime);
    delete ctime;
    if (!ok) {
        return false;
    }

    // The offset lists are read here instead of through allEntries(), whose limit of entries
    // per factory a large installation exceeds; the count is bounded by the bytes in the file.
    constexpr int ReleasePagesEvery = 2048;
    static constexpr size_t ReadAheadBatch = 8192;
    auto releasePages = [reader]() { reader->releaseMappedPages(); };
    auto readAll = [&releasePages, reader](ZoVarnexFactory *factory, ZoVarnexEntryList &out,
                                           const std::function<ZoVarnexEntryPtr(int)> &read = {},
                                           bool services = false) {
        QDataStream *str = factory ? factory->stream() : nullptr;
        if (!str || !ZoVarnexReader::begin(*str, factory->entryListOffset())) {
            return;
        }
        quint32 count = 0;
        if (!ZoVarnexReader::readCount(*str, count, 0x7FFFFFFF, OffsetSize)) {
            return;
        }
        std::vector<qint32> offsets(count);
        for (quint32 i = 0; i < count; ++i) {
            if (!ZoVarnexReader::readInt(*str, offsets[i])) {
                return;
            }
        }
        out.reserve(int(count));
        size_t first = 0;
        if (services && reader->mappedData && count >= ReleasePagesEvery) {
            // Reading records back costs about what parsing their files does, and parsing runs on
            // several threads: so does this, a batch at a time, the pages of each batch given
            // back before the next.
            const unsigned threads = ZoParallel::threadCount(ReadAheadThreads);
            std::vector<ZoVarnexEntryPtr> batch;
            while (threads > 1 && first < count) {
                const size_t size = std::min<size_t>(ReadAheadBatch, count - first);
                if (!readServicesAhead(reader->mappedData, reader->mappedSize, str->version(), offsets.data() + first,
                                       size, batch, threads)) {
                    break;
                }
                for (ZoVarnexEntryPtr &entry : batch) {
                    out.append(std::move(entry));
                }
                first += size;
                releasePages();
            }
        }
        int sinceRelease = 0;
        for (size_t i = first; i < count; ++i) {
            const qint32 offset = offsets[i];
            // The pages read so far go back now and then, so that the mapping never adds the
            // previous file's size to the entries being built from it.
            if (++sinceRelease == ReleasePagesEvery) {
                releasePages();
                sinceRelease = 0;
            }
            if (read) {
                if (ZoVarnexEntryPtr entry = read(offset)) {
                    out.append(entry);
                }
            } else if (ZoVarnexEntry *entry = factory->createEntry(offset)) {
                out.append(ZoVarnexEntryPtr(entry));
            }
        }
    };

    auto lists = std::make_unique<QHash<int, ZoVarnexEntryList>>();
    readAll(reader->serviceTypeFactory(), (*lists)[FactoryServiceType]);
    readAll(reader->mimeTypeFactory(), (*lists)[FactoryMimeType]);
    ZoServiceGroupFactory *groups = reader->serviceGroupFactory();
    readAll(groups, (*lists)[FactoryServiceGroup], [groups](int offset) {
        return ZoVarnexEntryPtr(groups->groupWithoutChildren(offset).data());
    });
    readAll(reader->serviceFactory(), (*lists)[FactoryService], {}, true);
    if (reader->errorFlagged) {
        return false;
    }
    // Everything taken over now lives in the entries; the previous file's pages would only
    // add its size to the build's memory.
    reader->releaseMappedPages();
    int loaded = 0;
    for (const ZoVarnexEntryList &list : *lists) {
        loaded += list.size();
    }
    qCDebug(ZOSERVICE_VARNEX) << "Previous file:" << loaded << "entries," << table.size() << "timestamps";
    oldEntryLists = std::move(lists);
    oldTimestamps.reset(new ZoCTimeFactory::Table(table));
    return true;
}

// ---------------------------------------------------------------------------------------------
// Carrying the previous file over
//
// When the only change since the previous build is the stamp of a few service files, and each
// of them still gives exactly the record stored for it, a build would write the previous file
// again: the same entries, offers, dictionaries and menu, with those stamps and the build time
// as the only new values. The file is then copied with these values rewritten in place, which
// costs one listing of the resource directories and a copy instead of a build. Anything else
// (a new, removed or really edited file, another menu or association file, damage) goes the
// usual way.

namespace
{
// More changed files than this are not worth checking one by one.
constexpr int MaxCarriedChanges = 64;

// The engine only reads the menu files here; no application is asked for.
class MenuFileProbe : public ZoMenuApplicationSource
{
public:
    ZoMenuApplicationPtr createApplication(const QString &, const QString &) override
    {
        return ZoMenuApplicationPtr();
    }
};
}

using namespace ZoBuildListing;

ZoBuildVarnexPrivate::CarryOver ZoBuildVarnexPrivate::carryOver(const QString &path)
{
    if (menuTestMode || !traceId.isEmpty()) {
        return CarryOver::NotPossible; // both need the menu engine to run
    }
    ZoVarnexPrivate *reader = readerOf(ZoVarnex::self());
    if (!reader || reader->errorFlagged || !reader->mappedData || reader->mappedSize <= 0) {
        return CarryOver::NotPossible;
    }
    const MappedBytes bytes{reinterpret_cast<const uchar *>(reader->mappedData), reader->mappedSize};
    auto refuse = [](const char *why, const QString &what = QString()) {
        qCDebug(ZOSERVICE_VARNEX) << "Not carrying the previous file over:" << why << what;
        return CarryOver::NotPossible;
    };

    // Most likely the previous file goes over as it is: the copy starts now, beside the checks,
    // and is thrown away when they refuse (the save file is then never committed).
    ZoBuildOutput::SaveFile file(*outputDir, QFileInfo(path).fileName());
    if (!file.open() || file.handle() < 0) {
        return refuse("the new file cannot be opened"); // the usual build reports why
    }
    const int source = reader->mappedFile && reader->mappedFile->isOpen() ? reader->mappedFile->handle() : -1;
    BackgroundCopy copy(source, reader->mappedData, bytes.size, file.handle());

    // The association files and the directories, as the header recorded them.
    QMap<QString, qint64> extraFiles;
    for (const QString &file : ZoBuildVarnex::factoryExtraFiles()) {
        extraFiles.insert(file, statPath(file).mtimeMsecs);
    }
    if (extraFiles != reader->extraFileStamps) {
        return refuse("association files changed");
    }
    for (const QString &dir : ZoBuildVarnex::factoryResourceDirs()) {
        if (!reader->resourceDirStamps.contains(dir)) {
            return refuse("directory not recorded:", dir);
        }
    }
    for (auto it = reader->resourceDirStamps.constBegin(); it != reader->resourceDirStamps.constEnd(); ++it) {
        if (directoryStamp(it.key()) != it.value()) {
            return refuse("directory changed:", it.key());
        }
    }
    phaseDone("carry-header");

    // The resources the factories read, and where.
    createFactories();
    const auto done = [this](CarryOver result) {
        deleteFactories();
        return result;
    };
    QHash<QByteArray, QString> subdirOf;
    subdirOf.insert("apps", ApplicationsSubdir);
    subdirOf.insert(MenuResource, QString());
    subdirOf.insert(EnvironmentResource, QString());
    RecordedNames names;
    QSet<QString> embeddedSubdirs;
    const QStringList dataDirs = ZoStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    for (ZoVarnexFactory *factory : factories) {
        for (const ZoVarnexFactory::ResourceSpec &resourceSpec : *factory->resourceList()) {
            subdirOf.insert(resourceSpec.resource, resourceSpec.subdir);
            if (QFileInfo(QLatin1String(":/") + resourceSpec.subdir).isDir()) {
                embeddedSubdirs.insert(resourceSpec.subdir);
            }
            QMap<QString, quint32> copies;
            for (const QString &dataDir : dataDirs) {
                const QString canonical = QDir(dataDir + QLatin1Char('/') + resourceSpec.subdir).canonicalPath();
                if (!canonical.isEmpty()) {
                    ++copies[canonical + QLatin1Char('/')];
                }
            }
            for (auto it = copies.constBegin(); it != copies.constEnd(); ++it) {
                names.sources.push_back({it.key(), resourceSpec.resource, resourceSpec.extension, it.value()});
            }
        }
    }

    // The previous stamps, with their places in the file.
    HeaderPlaces places;
    PreviousStamps stamps;
    if (!findHeaderPlaces(bytes, places) || !readPreviousStamps(bytes, places.stampTable, stamps)) {
        return done(refuse("no timestamps"));
    }
    names.stamps = &stamps;
    phaseDone("carry-table");
    for (const QString &subdir : qAsConst(embeddedSubdirs)) {
        QDirIterator embedded(QLatin1String(":/") + subdir, QDir::Files, QDirIterator::Subdirectories);
        while (embedded.hasNext()) {
            const QString name = embedded.next().mid(subdir.size() + 3);
            for (const RecordedNames::Source &source : names.sources) {
                if (subdirOf.value(source.resource) == subdir && name.endsWith(source.extension)
                    && stamps.find(ZoCTimeFactory::key(name, source.resource)) < 0) {
                    return done(refuse("new embedded file:", name));
                }
            }
        }
    }

    // No file that a build would read and the previous one did not, and each recorded file's
    // resource hash now, from the same listing.
    bool complete = false;
    const QString unrecorded = listResourceDirectories(reader->resourceDirStamps.keys(), names, stamps, complete);
    if (!complete) {
        return done(refuse("the resource directories could not be read to their end"));
    }
    if (!unrecorded.isEmpty()) {
        return done(refuse("new file:", unrecorded));
    }
    phaseDone("carry-list");
    int menuStamps = 0;
    std::vector<std::pair<const PreviousStamp *, StampKeyParts>> changed;
    const QByteArray menuKeyPrefix = utf16BigEndian(QString::fromLatin1(MenuResource) + QLatin1Char('|'));
    QList<QByteArray> embeddedKeyPrefixes;
    for (auto it = subdirOf.constBegin(); it != subdirOf.constEnd(); ++it) {
        if (embeddedSubdirs.contains(it.value())) {
            embeddedKeyPrefixes.append(utf16BigEndian(QString::fromLatin1(it.key()) + QLatin1Char('|')));
        }
    }
    const auto startsWith = [&bytes](const PreviousStamp &stamp, const QByteArray &prefix) {
        return stamp.keyEnd - stamp.keyBegin >= prefix.size()
            && memcmp(bytes.data + stamp.keyBegin, prefix.constData(), size_t(prefix.size())) == 0;
    };
    const QByteArray environmentKeyPrefix =
        utf16BigEndian(QString::fromLatin1(EnvironmentResource) + QLatin1Char('|'));
    int environmentStamps = 0;
    for (PreviousStamp &stamp : stamps.stamps) {
        if (startsWith(stamp, menuKeyPrefix)) {
            ++menuStamps;
        }
        if (startsWith(stamp, environmentKeyPrefix)) {
            ++environmentStamps; // no file: compared below as a whole
            continue;
        }
        // Embedded files, and any file outside the listed directories, the usual way.
        bool recompute = !stamp.listed;
        for (const QByteArray &prefix : qAsConst(embeddedKeyPrefixes)) {
            recompute = recompute || startsWith(stamp, prefix);
        }
        StampKeyParts parts;
        if (recompute) {
            if (!splitStampKey(bytes, stamp, subdirOf, parts)) {
                return done(refuse("unexpected timestamp key", bytes.text(stamp.keyBegin, stamp.keyEnd)));
            }
            stamp.now = ZoBuildVarnex::calcResourceHash(parts.subdir, parts.file);
        }
        if (stamp.now == stamp.previous) {
            continue;
        }
        if (!recompute && !splitStampKey(bytes, stamp, subdirOf, parts)) {
            return done(refuse("unexpected timestamp key", bytes.text(stamp.keyBegin, stamp.keyEnd)));
        }
        if (stamp.now == 0) {
            return done(refuse("file gone:", parts.file));
        }
        const bool serviceFile = (parts.resource == "services" || parts.resource == "apps")
            && parts.file.endsWith(QLatin1String(".desktop"));
        if (!serviceFile) {
            return done(refuse("changed file is not a service:", parts.file));
        }
        if (int(changed.size()) == MaxCarriedChanges) {
            return done(refuse("too many changed files"));
        }
        changed.emplace_back(&stamp, parts);
    }
    const QStringList environment = environmentKeys();
    bool sameEnvironment = environmentStamps == environment.size();
    for (const QString &key : environment) {
        sameEnvironment = sameEnvironment && stamps.find(ZoCTimeFactory::key(key, EnvironmentResource)) >= 0;
    }
    if (!sameEnvironment) {
        return done(refuse("the environment changed:", environment.join(QLatin1Char(' '))));
    }
    phaseDone("carry-stamps");

    // The same menu files (their stamps are among the unchanged ones by now).
    {
        MenuFileProbe probeSource;
        VFolderMenu probe(&probeSource);
        probe.loadRootMenu(QStringLiteral("applications.menu"));
        const QStringList menuFiles = probe.menuFiles();
        if (menuFiles.size() != menuStamps) {
            return done(refuse("menu files changed"));
        }
        for (const QString &file : menuFiles) {
            if (stamps.find(ZoCTimeFactory::key(file, MenuResource)) < 0) {
                return done(refuse("menu file not recorded:", file));
            }
        }
    }
    phaseDone("carry-menu");

    // The stored records of the changed files, and the counts of the report.
    ZoServiceFactory *oldServices = reader->serviceFactory();
    if (!oldServices || !oldServices->stream()) {
        return done(refuse("no services"));
    }
    // Read on a few threads for a large file: each record costs a look at a page of the mapping.
    std::vector<QByteArray> wanted; // the stored paths, in the order of `changed`
    for (const auto &entry : changed) {
        wanted.push_back(utf16BigEndian(entry.second.file));
    }
    std::vector<qint32> oldOffsets(changed.size(), 0);
    const QByteArray applicationType = utf16BigEndian(QStringLiteral("Application"));
    quint32 services = 0;
    std::atomic<int> applications(0);
    QSet<QByteArray> storedPaths; // of every service record, as stored (UTF-16 big-endian)
    {
        const qint64 list = oldServices->entryListOffset();
        if (!bytes.u32(list, services) || qint64(services) > (bytes.size - list - 4) / 4) {
            return done(refuse("damaged service list"));
        }
        constexpr quint32 Block = 2048;
        std::atomic<quint32> next(0);
        std::atomic<bool> damaged(false);
        QMutex found;
        ZoParallel::run(ZoParallel::threadCount(services >= 2 * Block ? ReadAheadThreads : 1), [&](unsigned) {
            int counted = 0;
            QSet<QByteArray> paths;
            for (quint32 first = next.fetch_add(Block); first < services && !damaged; first = next.fetch_add(Block)) {
                for (quint32 i = first; i < qMin(services, first + Block); ++i) {
                    quint32 offset = 0;
                    quint32 type = 0;
                    qint64 pathBegin = 0;
                    qint64 pathEnd = 0;
                    qint64 typeBegin = 0;
                    qint64 typeEnd = 0;
                    if (!bytes.u32(list + 4 + 4 * qint64(i), offset) || !bytes.u32(offset, type)
                        || type != EntryTypeService || !bytes.string(qint64(offset) + 4, pathBegin, pathEnd)
                        || !bytes.string(pathEnd, typeBegin, typeEnd)) {
                        damaged = true;
                        break;
                    }
                    if (bytes.equals(typeBegin, typeEnd, applicationType)) {
                        ++counted;
                    }
                    paths.insert(QByteArray::fromRawData(reinterpret_cast<const char *>(bytes.data + pathBegin),
                                                         int(pathEnd - pathBegin)));
                    for (size_t w = 0; w < wanted.size(); ++w) {
                        if (bytes.equals(pathBegin, pathEnd, wanted[w])) {
                            const QMutexLocker locker(&found);
                            oldOffsets[w] = qint32(offset);
                        }
                    }
                }
            }
            applications += counted;
            const QMutexLocker locker(&found);
            storedPaths.unite(paths);
        });
        if (damaged) {
            return done(refuse("damaged service record"));
        }
    }

    // A service file that gave no entry (hidden, or its TryExec program missing) has nothing
    // stored to compare with, and what it gives may have changed without its stamp: it is read
    // again, and the previous file goes over only while it still gives none.
    {
        const QByteArray desktopSuffix = utf16BigEndian(QStringLiteral(".desktop"));
        const QByteArray prefixes[] = {utf16BigEndian(QStringLiteral("services|")),
                                       utf16BigEndian(QStringLiteral("apps|"))};
        QStringList withoutEntry;
        for (const PreviousStamp &stamp : stamps.stamps) {
            const qint64 length = stamp.keyEnd - stamp.keyBegin;
            const char *key = reinterpret_cast<const char *>(bytes.data + stamp.keyBegin);
            if (length < desktopSuffix.size()
                || memcmp(key + length - desktopSuffix.size(), desktopSuffix.constData(), size_t(desktopSuffix.size())) != 0) {
                continue;
            }
            for (const QByteArray &prefix : prefixes) {
                if (!startsWith(stamp, prefix)
                    || storedPaths.contains(QByteArray::fromRawData(key + prefix.size(), int(length - prefix.size())))) {
                    continue;
                }
                StampKeyParts parts;
                if (!splitStampKey(bytes, stamp, subdirOf, parts)) {
                    return done(refuse("unexpected timestamp key", bytes.text(stamp.keyBegin, stamp.keyEnd)));
                }
                withoutEntry.append(parts.file);
            }
        }
        // Parsed on a few threads, as the usual build would (a tree has hundreds of them).
        std::atomic<int> next(0);
        std::atomic<int> givesOne(-1);
        const unsigned threads = ZoParallel::threadCount(withoutEntry.size() >= 64 ? ReadAheadThreads : 1);
        ZoParallel::run(threads, [&](unsigned) {
            const WorkerLookups lookups;
            for (int i = next++; i < withoutEntry.size() && givesOne < 0; i = next++) {
                const ZoVarnexEntryPtr fresh(serviceFactory->createEntry(withoutEntry.at(i)));
                if (fresh && fresh->isValid()) {
                    givesOne = i;
                }
            }
        });
        if (givesOne >= 0) {
            return done(refuse("a file without an entry now gives one:", withoutEntry.at(givesOne)));
        }
        qCDebug(ZOSERVICE_VARNEX) << "Files still without an entry:" << withoutEntry.size();
    }

    // Each changed file, read again, must give its stored record byte for byte; the menu id is
    // the one the menu gave it, which depends on nothing but the unchanged menu and directories.
    for (size_t i = 0; i < changed.size(); ++i) {
        const QString &changedFile = changed[i].second.file;
        const qint32 offset = oldOffsets[i];
        ZoVarnexEntryPtr fresh(serviceFactory->createEntry(changedFile));
        if (fresh && !fresh->isValid()) {
            fresh.reset();
        }
        if (offset <= 0 && !fresh && changed[i].second.resource == "services") {
            // It gave no service before and gives none now. (Not so for an application: a
            // hidden one masks other copies, which the stored file does not tell.)
            continue;
        }
        const ZoVarnexEntryPtr stored(offset > 0 ? oldServices->createEntry(offset) : nullptr);
        if (!fresh || !fresh->isType(EntryTypeService) || !stored || !stored->isType(EntryTypeService)) {
            return done(refuse("changed file without the same service:", changedFile));
        }
        const QString menuId = static_cast<ZoService *>(stored.data())->menuId();
        if (!menuId.isEmpty()) {
            static_cast<ZoService *>(fresh.data())->setMenuId(menuId);
        }
        QByteArray record;
        QBuffer buffer(&record);
        buffer.open(QIODevice::WriteOnly);
        QDataStream str(&buffer);
        str.setVersion(StreamVersion);
        fresh->save(str);
        if (str.status() != QDataStream::Ok || !bytes.equals(offset, offset + record.size(), record)) {
            return done(refuse("changed file gives another record:", changedFile));
        }
    }
    for (const auto &entry : changed) {
        qCDebug(ZOSERVICE_VARNEX) << "modified:" << entry.second.file;
    }
    const auto countOf = [&bytes](ZoVarnexFactory *factory) {
        quint32 count = 0;
        return factory && factory->stream() && bytes.u32(factory->entryListOffset(), count) ? int(count) : 0;
    };
    stats.carriedOver = true;
    stats.services = int(services);
    stats.applications = applications;
    stats.parsedFiles = int(changed.size());
    stats.serviceTypes = countOf(reader->serviceTypeFactory());
    stats.mimeTypes = countOf(reader->mimeTypeFactory());
    stats.menuGroups = countOf(reader->serviceGroupFactory());
    stats.reusedEntries = stats.serviceTypes + stats.mimeTypes + stats.menuGroups + stats.services - stats.parsedFiles;
    deleteFactories();
    phaseDone("carry-records");

    // The values to rewrite: the build time in the header, then the changed stamps.
    std::vector<std::pair<qint64, QByteArray>> patches;
    buildTimeStamp = QDateTime::currentMSecsSinceEpoch();
    QByteArray time(8, Qt::Uninitialized);
    qToBigEndian<qint64>(buildTimeStamp, time.data());
    patches.emplace_back(places.buildTime, time);
    for (const auto &entry : changed) {
        QByteArray value(4, Qt::Uninitialized);
        qToBigEndian<quint32>(entry.first->now, value.data());
        patches.emplace_back(entry.first->keyEnd, value);
    }
    std::sort(patches.begin(), patches.end(),
              [](const std::pair<qint64, QByteArray> &a, const std::pair<qint64, QByteArray> &b) {
                  return a.first < b.first;
              });

    qCDebug(ZOSERVICE_VARNEX) << "Carrying the previous file over;" << changed.size() << "changed files";
    logRecreating(path);
    int error = 0;
    bool ok = copy.finish(error);
    for (const auto &patch : patches) {
        ok = ok && writeAll(file.handle(), patch.second.constData(), patch.second.size(), patch.first);
        if (!ok && error == 0) {
            error = errno;
        }
    }
    reader->releaseMappedPages();
    if (!ok) {
        qCWarning(ZOSERVICE_VARNEX) << "Couldn't write" << file.fileName() << ":" << qt_error_string(error);
        file.cancelWriting(qt_error_string(error));
    }
    phaseDone("carry-write");
    return commitOutput(file, path) ? CarryOver::Done : CarryOver::Failed;
}

void ZoBuildVarnexPrivate::createFactories()
{
    ZoVarnexPrivate *own = q->d_func();
    serviceTypeFactory = new ZoBuildServiceTypeFactory(q);
    own->serviceTypeFactoryPtr = serviceTypeFactory;
    mimeTypeFactory = new ZoBuildMimeTypeFactory(q);
    own->mimeTypeFactoryPtr = mimeTypeFactory;
    groupFactory = new ZoBuildServiceGroupFactory(q);
    own->serviceGroupFactoryPtr = groupFactory;
    serviceFactory = new ZoBuildServiceFactory(q, serviceTypeFactory, mimeTypeFactory, groupFactory);
    own->serviceFactoryPtr = serviceFactory;
    factories = {serviceTypeFactory, mimeTypeFactory, groupFactory, serviceFactory};
}

void ZoBuildVarnexPrivate::deleteFactories()
{
    ZoVarnexPrivate *own = q->d_func();
    qDeleteAll(*q->factories());
    q->factories()->clear();
    own->serviceTypeFactoryPtr = nullptr;
    own->mimeTypeFactoryPtr = nullptr;
    own->serviceFactoryPtr = nullptr;
    own->serviceGroupFactoryPtr = nullptr;
    factories.clear();
    serviceTypeFactory = nullptr;
    mimeTypeFactory = nullptr;
    groupFactory = nullptr;
    serviceFactory = nullptr;
    timestampsFactory = nullptr;
}

bool ZoBuildVarnexPrivate::openOutput(ZoBuildOutput::SaveFile &file, const QString &path)
{
    // The new file is made in the directory and renamed into place: a file at the name that
    // cannot be written (or a link) is replaced as it is, not opened.
    if (!file.open()) {
        qCWarning(ZOSERVICE_VARNEX) << "ERROR creating database" << path << ":" << file.errorString();
        return false;
    }
    logRecreating(path);
    return true;
}

void ZoBuildVarnexPrivate::logRecreating(const QString &path)
{
    qCDebug(ZOSERVICE_VARNEX).nospace() << "Recreating zovarnex file (" << path << ", version "
                                        << ZoVarnex::version() << ")";
}

bool ZoBuildVarnexPrivate::writeFile(const QString &path)
{
    ZoBuildOutput::SaveFile file(*outputDir, QFileInfo(path).fileName());
    if (!openOutput(file, path)) {
        return false;
    }

    WriteBehindDevice device(file.device());
    auto str = std::make_unique<QDataStream>(&device);
    str->setVersion(StreamVersion);
    buildTimeStamp = QDateTime::currentMSecsSinceEpoch();

    createFactories();
    const bool write = scanSources();
    phaseDone("scan");
    if (!write) {
        str.reset();
        file.cancelWriting();
        return true;
    }

    writeDatabase(*str);
    if (str->status() != QDataStream::Ok) {
        file.cancelWriting(device.writeError());
    }
    str.reset();
    return commitOutput(file, path);
}

bool ZoBuildVarnexPrivate::commitOutput(ZoBuildOutput::SaveFile &file, const QString &path)
{
    // Under sudo the new file belongs to the user whose cache it is; only that file, which this
    // builder created, is given away.
    file.giveToSudoUser();

    if (!file.commit()) {
        qCWarning(ZOSERVICE_VARNEX) << "ERROR writing database" << file.fileName() << file.errorString();
        return false;
    }
    stats.wrote = true;
    linkCompatibilityName(path);

    // Whatever this builder reads the cache with, clients may use shared memory: an opener that
    // only compares sizes would miss new contents of the same length.
    ZoMemFile::bumpGeneration(path);
    return true;
}

void ZoBuildVarnexPrivate::linkCompatibilityName(const QString &path)
{
    ZoBuildOutput::Directory cacheDir(ZoStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation));
    const QByteArray old(CompatibilityName);
    struct stat oldStat;
    struct stat newStat;
    const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
    if (!cacheDir.isOpen() || ::fstatat(cacheDir.fd(), old.constData(), &oldStat, AT_SYMLINK_NOFOLLOW) != 0) {
        return; // no such file: none is made
    }
    // With ZOXVARNEX naming that very file, or with the name a hard link of it already, nothing
    // is to be done.
    if (::fstatat(outputDir->fd(), name.constData(), &newStat, AT_SYMLINK_NOFOLLOW) == 0
        && oldStat.st_dev == newStat.st_dev && oldStat.st_ino == newStat.st_ino) {
        return;
    }
    ZoBuildOutput::replaceWithLink(*outputDir, QFileInfo(path).fileName(), cacheDir, QString::fromLatin1(old));
}

void ZoBuildVarnexPrivate::cleanUp()
{
    oldTimestamps.reset();
    oldEntryLists.reset();
    entryMaps.clear();
    currentEntryMap = nullptr;
    groupEntryMap = nullptr;
}

bool ZoBuildVarnexPrivate::scanSources()
{
    entryMaps.assign(factories.size(), EntryMap());
    EntryMap *serviceMap = nullptr;
    for (size_t i = 0; i < factories.size(); ++i) {
        if (oldEntryLists) {
            const ZoVarnexEntryList old = oldEntryLists->value(factories[i]->factoryTypeId());
            entryMaps[i].reserve(old.size());
            for (const ZoVarnexEntryPtr &entry : old) {
                entryMaps[i].insert(reuseKey(entry->entryPath(), *factories[i]->resourceList()), entry);
            }
        }
        if (factories[i] == serviceFactory) {
            serviceMap = &entryMaps[i];
        } else if (factories[i] == groupFactory) {
            groupEntryMap = &entryMaps[i];
        }
    }

    const QStringList resourceDirs = ZoBuildVarnex::factoryResourceDirs();
    for (const QString &dir : resourceDirs) {
        resourceDirStamps.insert(dir, directoryStamp(dir));
    }
    const QStringList extraFiles = ZoBuildVarnex::factoryExtraFiles();
    for (const QString &file : extraFiles) {
        extraFileStamps.insert(file, statPath(file).mtimeMsecs);
    }

    QMap<QString, QByteArray> subdirs;
    for (ZoVarnexFactory *factory : factories) {
        for (const ZoVarnexFactory::ResourceSpec &resourceSpec : *factory->resourceList()) {
            subdirs.insert(resourceSpec.subdir, resourceSpec.resource);
        }
    }

    timestampsFactory = new ZoCTimeFactory(q);
    factories.push_back(timestampsFactory);

    for (auto it = subdirs.constBegin(); it != subdirs.constEnd(); ++it) {
        scanSubdirectory(it.key(), it.value());
    }

    currentResource = "apps";
    currentSubdir = ApplicationsSubdir;
    currentEntryMap = serviceMap;
    phaseDone("files");
    runMenuStep();
    phaseDone("menu");

    if (oldTimestamps && !oldTimestamps->isEmpty()) {
        qCDebug(ZOSERVICE_VARNEX) << "Still in time dict:";
        qCDebug(ZOSERVICE_VARNEX) << oldTimestamps->keys();
    }
    entryMaps.clear();
    currentEntryMap = nullptr;
    prefetched.clear();
    prefetchFactory = nullptr;
    return !menuTestMode;
}

void ZoBuildVarnexPrivate::scanSubdirectory(const QString &subdir, const QByteArray &resource)
{
    currentSubdir = subdir;
    currentResource = resource;

    QStringList dirs = ZoStandardPaths::locateAll(QStandardPaths::GenericDataLocation, subdir,
                                                  QStandardPaths::LocateDirectory);
    const QString embedded = QLatin1String(":/") + subdir;
    if (QFileInfo(embedded).isDir()) {
        dirs.append(embedded);
    }
    qCDebug(ZOSERVICE_VARNEX) << "Looking for subdir" << subdir << "=>" << dirs;

    // A name found in several directories is handled once: the factories and the resource hash
    // resolve it across all of them.
    QSet<QString> names;
    for (const QString &dir : qAsConst(dirs)) {
        const int prefixLength = dir.length() + 1;
        QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            names.insert(it.next().mid(prefixLength));
        }
    }

    for (size_t i = 0; i < factories.size(); ++i) {
        ZoVarnexFactory *factory = factories[i];
        currentEntryMap = i < entryMaps.size() ? &entryMaps[i] : nullptr;
        for (const ZoVarnexFactory::ResourceSpec &resourceSpec : *factory->resourceList()) {
            if (resourceSpec.resource != currentResource) {
                continue;
            }
            QStringList matching;
            for (const QString &name : qAsConst(names)) {
                if (name.endsWith(resourceSpec.extension)) {
                    matching.append(name);
                }
            }
            // Only service files are parsed ahead; the other factories' files are cheap to
            // read, and their entries are made on this thread.
            prefetch(factory, matching, factory == serviceFactory);
            for (const QString &name : qAsConst(names)) {
                if (!name.endsWith(resourceSpec.extension)) {
                    continue;
                }
                if (const ZoVarnexEntryPtr entry = makeEntry(factory, name)) {
                    factory->addEntry(entry);
                    if (factory == serviceTypeFactory) {
                        ++stats.serviceTypes;
                    }
                }
            }
        }
    }
}

void ZoBuildVarnexPrivate::runMenuStep()
{
    ZoBuildMenu::Context context;
    context.builder = q;
    context.serviceFactory = serviceFactory;
    context.groupFactory = groupFactory;
    context.timestamps = timestampsFactory;
    context.oldTimestamps = oldEntryLists ? oldTimestamps.get() : nullptr;
    context.oldGroups = oldEntryLists ? groupEntryMap : nullptr;
    context.resource = currentResource;
    context.traceId = traceId;
    context.menuTestMode = menuTestMode;
    QStringList menuFiles;
    context.menuFiles = &menuFiles;
    const QStringList watched = ZoBuildMenu::run(context);
    // The menu files are sources of the build as much as the desktop files: a later build may
    // carry this file over only while they are unchanged.
    for (const QString &file : qAsConst(menuFiles)) {
        const quint32 stamp = QDir::isAbsolutePath(file) ? ZoBuildVarnex::calcResourceHash(QString(), file) : 0;
        if (stamp != 0 && timestampsFactory) {
            timestampsFactory->addTimestamp(file, MenuResource, stamp);
        }
        if (oldTimestamps) {
            oldTimestamps->remove(ZoCTimeFactory::key(file, MenuResource));
        }
    }
    for (const QString &key : environmentKeys()) {
        if (timestampsFactory) {
            timestampsFactory->addTimestamp(key, EnvironmentResource, EnvironmentStamp);
        }
        if (oldTimestamps) {
            oldTimestamps->remove(ZoCTimeFactory::key(key, EnvironmentResource));
        }
    }
    for (QString dir : watched) {
        if (dir.endsWith(QLatin1Char('/'))) {
            dir.chop(1);
        }
        if (!resourceDirStamps.contains(dir)) {
            resourceDirStamps.insert(dir, directoryStamp(dir));
        }
    }
}

void ZoBuildVarnexPrivate::prefetch(ZoVarnexFactory *factory, const QStringList &files, bool parse)
{
    // Below this many files the threads cost more than they save.
    constexpr int PrefetchThreshold = 64;
    if (files.size() < PrefetchThreshold || !factory) {
        return;
    }
    const unsigned threads = ZoParallel::threadCount(ReadAheadThreads);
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
    // The workers search PATH for TryExec programs file by file: a listing of every PATH
    // directory per worker would cost more (time and memory) than the searches it saves.
    ZoParallel::run(threads, [&](unsigned) {
        const WorkerLookups lookups;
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

ZoVarnexEntryPtr ZoBuildVarnexPrivate::makeEntry(ZoVarnexFactory *factory, const QString &file)
{
    Prefetched ahead;
    if (!prefetched.isEmpty() && factory == prefetchFactory) {
        const auto it = prefetched.find(file);
        if (it != prefetched.end()) {
            ahead = std::move(it.value());
            prefetched.erase(it);
        }
    }
    quint32 stamp = timestampsFactory ? timestampsFactory->timestamp(file, currentResource) : 0;
    if (stamp == 0) {
        stamp = ahead.stamp != 0 ? ahead.stamp : ZoBuildVarnex::calcResourceHash(currentSubdir, file);
        if (stamp == 0) {
            return ZoVarnexEntryPtr();
        }
    }
    if (ahead.stamp != stamp) {
        // Read ahead under another stamp (the file was met before in this build): not used.
        ahead = Prefetched();
    }

    ZoVarnexEntryPtr entry;
    if (oldEntryLists && oldTimestamps) {
        const auto old = oldTimestamps->find(ZoCTimeFactory::key(file, currentResource));
        const quint32 oldStamp = old == oldTimestamps->end() ? 0 : old.value();
        const bool traced = file.contains(QLatin1String("fake"));
        if (traced) {
            qCDebug(ZOSERVICE_VARNEX) << "m_ctimeDict->ctime(" << file << ") = " << oldStamp << "compared with"
                                      << stamp;
        }
        if (stamp == oldStamp) {
            if (currentEntryMap) {
                entry = currentEntryMap->value(file);
            }
            if (traced) {
                qCDebug(ZOSERVICE_VARNEX) << "reusing (and removing) old entry for:" << file << "entry=" << bool(entry);
            }
            oldTimestamps->erase(old);
        } else if (oldStamp != 0) {
            oldTimestamps->erase(old);
            qCDebug(ZOSERVICE_VARNEX) << "modified:" << file;
        } else {
            qCDebug(ZOSERVICE_VARNEX) << "new:" << file;
        }
    }
    if (timestampsFactory) {
        timestampsFactory->addTimestamp(file, currentResource, stamp);
    }

    if (entry) {
        ++stats.reusedEntries;
        // Offer positions are computed anew by every build; a taken-over type must not keep the
        // position of the previous file's table.
        if (entry->isType(EntryTypeServiceType)) {
            static_cast<ZoServiceType *>(entry.data())->setServiceOffersOffset(-1);
        } else if (entry->isType(EntryTypeMimeType)) {
            static_cast<ZoMimeTypeFactory::MimeTypeEntry *>(entry.data())->setServiceOffersOffset(-1);
        }
    } else {
        ++stats.parsedFiles;
        entry = ahead.parsed ? ahead.entry : ZoVarnexEntryPtr(factory->createEntry(file));
        if (!entry) {
            return ZoVarnexEntryPtr();
        }
    }
    return entry->isValid() ? entry : ZoVarnexEntryPtr();
}

void ZoBuildVarnexPrivate::writeDatabase(QDataStream &str)
{
    QIODevice *device = str.device();
    device->seek(0);
    str << qint32(ZoVarnex::version());
    for (ZoVarnexFactory *factory : factories) {
        str << qint32(factory->factoryTypeId()) << qint32(factory->offset());
    }
    str << FactoryTableEnd;

    str << dataDirectoriesText() << qint64(buildTimeStamp) << QLocale().bcp47Name()
        << quint32(ZoBuildVarnex::calcResourceHash(ServicesSubdir, UpdateFileName));
    str << QStringList(resourceDirStamps.keys());
    for (qint64 stamp : qAsConst(resourceDirStamps)) {
        str << stamp;
    }
    str << QStringList(extraFileStamps.keys());
    for (qint64 stamp : qAsConst(extraFileStamps)) {
        str << stamp;
    }

    if (serviceFactory) {
        serviceFactory->finishServices();
    }
    phaseDone("offers");

    qCDebug(ZOSERVICE_VARNEX) << "Saving";
    for (ZoVarnexFactory *factory : factories) {
        factory->save(str);
        if (str.status() != QDataStream::Ok) {
            // The caller cancels the file; a partial header must not look like a finished one.
            return;
        }
    }

    phaseDone("save");
    const ZoService::List services = serviceFactory ? serviceFactory->builtServices() : ZoService::List();
    stats.services = services.size();
    stats.applications = int(std::count_if(services.cbegin(), services.cend(),
                                           [](const ZoServicePtr &service) { return service->isApplication(); }));
    stats.menuGroups = groupFactory ? groupFactory->groupCount() : 0;
    stats.mimeTypes = mimeTypeFactory ? mimeTypeFactory->allEntries().size() : 0;

    const qint64 end = device->pos();
    device->seek(0);
    str << qint32(ZoVarnex::version());
    for (ZoVarnexFactory *factory : factories) {
        str << qint32(factory->factoryTypeId()) << qint32(factory->offset());
    }
    str << FactoryTableEnd;
    device->seek(end);
}

#include "zobuildvarnex.h"
#include "zobuildmenu_p.h"
#include "zobuildmimetypefactory_p.h"
#include "zobuildoutput_p.h"
#include "zobuildservicefactory_p.h"
#include "zobuildservicegroupfactory_p.h"
#include "zobuildservicetypefactory_p.h"
#include "zoctimefactory_p.h"
#include "zodirstamp_p.h"
#include "zodirwalk_p.h"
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
#include "zovarnexaccess_p.h"
#include "zovarnexformat_p.h"
#include "zoparallel_p.h"
#include "zovarnexreader_p.h"
#include "zostandardpaths_p.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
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
const char BuilderName[] = "zobuildvarnex5";
const char LockSuffix[] = ".lock";
const char CompatibilityName[] = "zovarnex5";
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

// What access(R_OK) answers for the file `name` whose status is `st`, without the call where the
// permission bits already decide it: the real user's own file is readable exactly when its owner
// may read it, and the super user may read every file. Other files depend on groups and access
// lists, which the call knows.
bool isReadable(const struct stat &st, const char *name)
{
    static const uid_t user = ::getuid();
    if (user == 0) {
        return true;
    }
    if (st.st_uid == user) {
        return (st.st_mode & S_IRUSR) != 0;
    }
    return ::access(name, R_OK) == 0;
}

// A file without a usable time counts as changed now; taken once, so that it stays stable
// within a process.
quint32 processStartSeconds()
{
    static const quint32 now = quint32(QDateTime::currentDateTimeUtc().toSecsSinceEpoch());
    return now;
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
    result.isReadableFile = S_ISREG(st.st_mode) && isReadable(st, encoded.constData());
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

void installBuilderHooks()
{
    ZoVarnexAccess::setBuilderHooks(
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
    ZoVarnexFormat::FactoryTable factoryTable() const;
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
            hash += seconds != 0 ? seconds : processStartSeconds();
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
    ZoVarnex *reader = ZoVarnex::self();
    if (!reader) {
        return false;
    }
    const ZoVarnexAccess::StoredHeader header = ZoVarnexAccess::storedHeader(reader);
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
        needed = ZoVarnexAccess::fileOnDiskIsStale(this);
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
        if (reuse && checkGlobalHeader()) {
            qCDebug(ZOSERVICE_VARNEX) << "Reusing existing zovarnex";
            d->loadPreviousFile();
        }
        d->phaseDone("load");
        s_varnexPathSet = false;
        s_varnexPath.clear();
        result = d->writeFile(path);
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
    if (!db || ZoVarnexAccess::wasFoundDamaged(db)) {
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
    auto readAll = [db](ZoVarnexFactory *factory, ZoVarnexEntryList &out,
                            const std::function<ZoVarnexEntryPtr(int)> &read = {}) {
        QDataStream *str = factory ? factory->stream() : nullptr;
        if (!str || !ZoVarnexReader::begin(*str, factory->entryListOffset())) {
            return;
        }
        quint32 count = 0;
        if (!ZoVarnexReader::readCount(*str, count, 0x7FFFFFFF, ZoVarnexFormat::PositionSize)) {
            return;
        }
        std::vector<qint32> offsets(count);
        for (quint32 i = 0; i < count; ++i) {
            if (!ZoVarnexReader::readInt(*str, offsets[i])) {
                return;
            }
        }
        out.reserve(int(count));
        int sinceRelease = 0;
        for (size_t i = 0; i < count; ++i) {
            const qint32 offset = offsets[i];
            // The pages read so far go back now and then, so that the mapping never adds the
            // previous file's size to the entries being built from it.
            if (++sinceRelease == ReleasePagesEvery) {
                ZoVarnexAccess::releaseMappedPages(db);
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
    readAll(ZoVarnexAccess::serviceTypeFactory(db), (*lists)[FactoryServiceType]);
    readAll(ZoVarnexAccess::mimeTypeFactory(db), (*lists)[FactoryMimeType]);
    ZoServiceGroupFactory *groups = ZoVarnexAccess::serviceGroupFactory(db);
    readAll(groups, (*lists)[FactoryServiceGroup], [groups](int offset) {
        return ZoVarnexEntryPtr(groups->groupWithoutChildren(offset).data());
    });
    readAll(ZoVarnexAccess::serviceFactory(db), (*lists)[FactoryService]);
    if (ZoVarnexAccess::wasFoundDamaged(db)) {
        return false;
    }
    // Everything taken over now lives in the entries; the previous file's pages would only
    // add its size to the build's memory.
    ZoVarnexAccess::releaseMappedPages(db);
    int loaded = 0;
    for (const ZoVarnexEntryList &list : *lists) {
        loaded += list.size();
    }
    qCDebug(ZOSERVICE_VARNEX) << "Previous file:" << loaded << "entries," << table.size() << "timestamps";
    oldEntryLists = std::move(lists);
    oldTimestamps.reset(new ZoCTimeFactory::Table(table));
    return true;
}

void ZoBuildVarnexPrivate::createFactories()
{
    serviceTypeFactory = new ZoBuildServiceTypeFactory(q);
    ZoVarnexAccess::factorySlot(q, FactoryServiceType) = serviceTypeFactory;
    mimeTypeFactory = new ZoBuildMimeTypeFactory(q);
    ZoVarnexAccess::factorySlot(q, FactoryMimeType) = mimeTypeFactory;
    groupFactory = new ZoBuildServiceGroupFactory(q);
    ZoVarnexAccess::factorySlot(q, FactoryServiceGroup) = groupFactory;
    serviceFactory = new ZoBuildServiceFactory(q, serviceTypeFactory, mimeTypeFactory, groupFactory);
    ZoVarnexAccess::factorySlot(q, FactoryService) = serviceFactory;
    factories = {serviceTypeFactory, mimeTypeFactory, groupFactory, serviceFactory};
}

void ZoBuildVarnexPrivate::deleteFactories()
{
    qDeleteAll(*q->factories());
    q->factories()->clear();
    ZoVarnexAccess::factorySlot(q, FactoryServiceType) = nullptr;
    ZoVarnexAccess::factorySlot(q, FactoryMimeType) = nullptr;
    ZoVarnexAccess::factorySlot(q, FactoryService) = nullptr;
    ZoVarnexAccess::factorySlot(q, FactoryServiceGroup) = nullptr;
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
    str->setVersion(ZoVarnexFormat::StreamVersion);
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
    // The directories are listed by the rule the staleness check walks them by: hidden entries
    // and whatever lies below a hidden directory are no sources.
    QSet<QString> found;
    for (const QString &dir : qAsConst(dirs)) {
        const QStringList files = ZoDirWalk::filesBelow(dir);
        for (const QString &file : files) {
            found.insert(file);
        }
    }
    // In name order, so that the entries and so the file come out the same in every build.
    QStringList names(found.cbegin(), found.cend());
    std::sort(names.begin(), names.end());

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
    const QStringList watched = ZoBuildMenu::run(context);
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

ZoVarnexFormat::FactoryTable ZoBuildVarnexPrivate::factoryTable() const
{
    ZoVarnexFormat::FactoryTable table;
    for (ZoVarnexFactory *factory : factories) {
        table.append({qint32(factory->factoryTypeId()), qint32(factory->offset())});
    }
    return table;
}

void ZoBuildVarnexPrivate::writeDatabase(QDataStream &str)
{
    ZoVarnexFormat::Header header;
    header.version = ZoVarnex::version();
    header.factories = factoryTable(); // offsets still 0: written again below
    header.dataDirectories = dataDirectoriesText();
    header.buildTime = buildTimeStamp;
    header.language = QLocale().bcp47Name();
    header.updateSignature = ZoBuildVarnex::calcResourceHash(ServicesSubdir, UpdateFileName);
    header.resourceDirStamps = resourceDirStamps;
    header.extraFileStamps = extraFileStamps;
    ZoVarnexFormat::writeHeader(str, header);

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

    ZoVarnexFormat::rewriteFactoryTable(str, ZoVarnex::version(), factoryTable());
}

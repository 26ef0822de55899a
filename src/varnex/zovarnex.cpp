#include "zovarnex.h"
#include "zovarnex_p.h"
#include "zovarnexformat_p.h"
#include "zodirstamp_p.h"
#include "zovarnexdevice_p.h"
#include "zovarnexfactory.h"
#include "zovarnexreader_p.h"
#include "zoconfiggroup.h"
#include "zodirwatch.h"
#include "zosandbox.h"
#include "zoservicelogging_p.h"
#include "zosharedconfig.h"
#include "zostandardpaths_p.h"

#include <QAtomicInt>
#include <QBuffer>
#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QMetaMethod>
#include <QStandardPaths>
#include <QThread>
#include <QThreadStorage>

#include <algorithm>
#include <fcntl.h>
#include <limits>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// Shortest time between two staleness checks in ensureCacheValid(): a call 1499 ms after the last
// check returns at once, one after 1500 ms looks at the disk.
int zovarnex_ms_between_checks = 1500;
bool zoservice_require_zoxd = true;

namespace
{
constexpr int CurrentVersion = 305;
constexpr int OldestRefusedVersion = 304;
constexpr const char *BuilderName = "zobuildvarnex5";
constexpr const char *CacheFileBaseName = "zovarnex5";
constexpr const char *EnvCachePath = "ZOXVARNEX";
constexpr const char *ConfigGroupName = "ZoVarnex";
constexpr const char *StrategyKey = "strategy";
// Globals and every configuration directory, as for any default configuration.
constexpr int DefaultConfigFlags = 3;

// The per-thread instances; a thread's instance is deleted when the thread ends.
struct ZoVarnexHolder {
    QThreadStorage<ZoVarnex *> instances;
};
Q_GLOBAL_STATIC(ZoVarnexHolder, varnexHolder)

// Only the first open of the process looks for a sandbox.
QAtomicInt sandboxChecked(0);

// Process-wide, unlike the instances: one setBuilderHooks() call serves every thread. While the
// first is null buildVarnex() fails; a null second one counts as an empty list of extra files.
ZoVarnexPrivate::RecreateHook s_recreateHook = nullptr;
ZoVarnexPrivate::ExtraFilesHook s_extraFilesHook = nullptr;

QString dataDirectoryText()
{
    return ZoStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).join(QLatin1Char(':'));
}

// The configured reading strategy of the process's default configuration.
QString strategySetting();

// The builder is recognised by application name alone. It has to be told apart because opening the
// cache or meeting an error would otherwise make it start a build from within itself.
bool isBuilderProcess()
{
    return QCoreApplication::applicationName() == QLatin1String(BuilderName);
}

// Only a regular file can be a cache: opening a FIFO blocks until someone writes to it, a device
// may never end. Anything else at the path counts as no file.
bool isReadableRegularFile(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st;
    return ::stat(encoded.constData(), &st) == 0 && S_ISREG(st.st_mode) && ::access(encoded.constData(), R_OK) == 0;
}

// Opens `file` read-only on `path` when that is a regular file. The open itself does not block
// (what was found a file may be a FIFO by now), and the descriptor's own status decides.
bool openRegularFile(QFile &file, const QString &path)
{
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::fcntl(fd, F_SETFL, 0) != 0
        || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return false;
    }
    return true;
}

bool isKnownFactoryId(qint32 id)
{
    switch (id) {
    case FactoryService:
    case FactoryServiceType:
    case FactoryServiceGroup:
    case FactoryMimeType:
    case FactoryTimestamps:
        return true;
    default:
        return false;
    }
}

// Sets a flag for the lifetime of this object, then gives it back its earlier value.
class FlagScope
{
public:
    explicit FlagScope(bool &flag)
        : m_flag(flag)
        , m_saved(flag)
    {
        m_flag = true;
    }
    ~FlagScope()
    {
        m_flag = m_saved;
    }

private:
    Q_DISABLE_COPY(FlagScope)
    bool &m_flag;
    const bool m_saved;
};

// Files opened by any instance of the process, numbered.
QAtomicInteger<quint64> openedFiles(0);
}

// ---------------------------------------------------------------------------------------------
// Construction

void ZoVarnexPrivate::setBuilderHooks(RecreateHook recreate, ExtraFilesHook extraFiles)
{
    s_recreateHook = recreate;
    s_extraFilesHook = extraFiles;
}

ZoVarnexPrivate::RecreateHook ZoVarnexPrivate::recreateHook()
{
    return s_recreateHook;
}

ZoVarnexPrivate::ExtraFilesHook ZoVarnexPrivate::extraFilesHook()
{
    return s_extraFilesHook;
}

ZoVarnexPrivate::ZoVarnexPrivate(ZoVarnex *owner, bool inert)
    : owner(owner)
    , inert(inert)
{
    if (!inert) {
        setStrategyFromString(strategySetting());
    }
}

ZoVarnexPrivate::~ZoVarnexPrivate()
{
    closeDatabase();
    delete watcher;
}

// Names are matched exactly, case included. An empty name silently keeps the current strategy; an
// unknown one keeps it too, with a warning.
void ZoVarnexPrivate::setStrategyFromString(const QString &strategyName)
{
    if (strategyName == QLatin1String("mmap")) {
        strategy = MapStrategy;
    } else if (strategyName == QLatin1String("file")) {
        strategy = PlainFileStrategy;
    } else if (strategyName == QLatin1String("sharedmem")) {
        strategy = SharedMemoryStrategy;
    } else if (!strategyName.isEmpty()) {
        qCWarning(ZOSERVICE_VARNEX) << "Unknown varnex strategy:" << strategyName;
    }
}

ZoVarnex::ZoVarnex()
    : d(new ZoVarnexPrivate(this))
{
    d->listensToWatcher = true;
}

// Has a watcher like the default constructor but leaves its signals unconnected, so a change of
// the file does not reach slotDatabaseChanged() from here.
ZoVarnex::ZoVarnex(bool)
    : d(new ZoVarnexPrivate(this))
{
}

struct ZoVarnex::InertTag {
};

ZoVarnex::ZoVarnex(const InertTag &)
    : d(new ZoVarnexPrivate(this, true))
{
}

ZoVarnex::~ZoVarnex()
{
    // The destructor of the private object closes once more; that is harmless because
    // closeDatabase() empties its lists and nulls its pointers.
    d->closeDatabase();
}

ZoVarnex *ZoVarnex::self()
{
    // Callers write self()->member() without a check, also from destructors of globals that
    // run after the holder is gone. They get this instance then: made on the first call, while
    // the process is whole, and never deleted, since exit may reach it at any point.
    static ZoVarnex *const inertInstance = new ZoVarnex(InertTag());
    if (varnexHolder.isDestroyed()) {
        return inertInstance;
    }
    QThreadStorage<ZoVarnex *> &storage = varnexHolder()->instances;
    // Made on a thread's first call. The stream position belongs to the instance, so a seek in one
    // thread does not disturb a read in another.
    if (!storage.hasLocalData()) {
        storage.setLocalData(new ZoVarnex);
    }
    return storage.localData();
}

ZoVarnexPrivate *ZoVarnex::d_func() const
{
    return d.get();
}

int ZoVarnex::version()
{
    return CurrentVersion;
}

QString ZoVarnex::absoluteFilePath(DatabaseType)
{
    const QByteArray overridden = qgetenv(EnvCachePath);
    if (!overridden.isEmpty()) {
        if (overridden.startsWith('/')) {
            return QString::fromLocal8Bit(overridden);
        }
        // Relative to whatever directory a client runs in: invalid, as a relative XDG path is.
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) {
            qCWarning(ZOSERVICE_VARNEX) << EnvCachePath << "is not an absolute path, ignored:" << QString::fromLocal8Bit(overridden);
        }
    }
    const QByteArray digest = QCryptographicHash::hash(dataDirectoryText().toUtf8(), QCryptographicHash::Sha1);
    QString suffix = QLatin1Char('_') + QLocale().bcp47Name() + QLatin1Char('_') + QString::fromLatin1(digest.toBase64());
    suffix.replace(QLatin1Char('/'), QLatin1Char('_'));
    return ZoStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) + QLatin1Char('/')
        + QLatin1String(CacheFileBaseName) + suffix;
}

bool ZoVarnex::isBuilding()
{
    return false;
}

// ---------------------------------------------------------------------------------------------
// Opening and closing

void ZoVarnexPrivate::watchFile(const QString &path)
{
    // Made with the first file to watch: until then it would have nothing to tell, and a
    // one-shot client that finds its file and has no listeners never needs it.
    if (!watcher && !inert && !watchingDisabled) {
        watcher = new ZoDirWatch;
        if (listensToWatcher) {
            const auto changed = [this] {
                slotDatabaseChanged();
            };
            QObject::connect(watcher, &ZoDirWatch::created, owner, changed);
            QObject::connect(watcher, &ZoDirWatch::dirty, owner, changed);
        }
    }
    if (watcher) {
        watcher->addFile(path);
    }
}

QString ZoVarnexPrivate::findDatabase()
{
    const QString path = ZoVarnex::absoluteFilePath();
    if (isReadableRegularFile(path)) {
        if (listenersConnected) {
            watchFile(path);
        }
        return path;
    }
    // Watched while missing, so that its creation is noticed.
    watchFile(path);
    return QString();
}

bool ZoVarnexPrivate::openDatabase()
{
    delete m_device;
    m_device = nullptr;

    if (cachePath.isEmpty()) {
        cachePath = findDatabase();
        if (cachePath.isEmpty()) {
            return false;
        }
    }
    if (sandboxChecked.testAndSetRelaxed(0, 1) && ZoSandbox::isFlatpak()) {
        qCDebug(ZOSERVICE_VARNEX) << "flatpak detected, ignoring" << cachePath;
        return false;
    }
    qCDebug(ZOSERVICE_VARNEX) << "Opening zovarnex from" << cachePath;
    fileModified = ZoDirStamp::modificationTime(cachePath);
    fileSerial = ++openedFiles;
    repairWritten = false;
    return checkVersion();
}

bool ZoVarnexPrivate::checkVersion()
{
    QDataStream *str = device()->dataStream();
    qint32 foundVersion = 0;
    if (!ZoVarnexFormat::readVersion(*str, foundVersion)) {
        foundVersion = 0;
    }
    fileVersion = foundVersion;
    if (foundVersion > OldestRefusedVersion) {
        status = Ready;
        return true;
    }
    qCDebug(ZOSERVICE_VARNEX) << "Found version" << foundVersion << ", expecting version" << ZoVarnex::version()
                              << "or higher.";
    status = VersionRefused;
    return false;
}

bool ZoVarnexPrivate::tryMmap()
{
    mappedFile = new QFile(cachePath);
    if (!openRegularFile(*mappedFile, cachePath)) {
        return false;
    }
    mappedSize = mappedFile->size();
    void *mapping = MAP_FAILED;
    // The reading buffer and every stored offset are 32-bit; a bigger file cannot be one of ours.
    if (mappedSize > 0 && mappedSize <= std::numeric_limits<qint32>::max()) {
        mapping = mmap(nullptr, size_t(mappedSize), PROT_READ, MAP_SHARED, mappedFile->handle(), 0);
    }
    if (mapping != MAP_FAILED) {
        mappedData = static_cast<const char *>(mapping);
        return true;
    }
    qCDebug(ZOSERVICE_VARNEX).nospace() << "mmap failed. (length = " << mappedSize << ")";
    mappedData = nullptr;
    return false;
}

// Drops the pages from this process's memory but keeps the mapping, so pointers into it stay valid
// and the next access brings the page back from the file.
void ZoVarnexPrivate::releaseMappedPages()
{
    if (mappedData && mappedSize > 0) {
        madvise(const_cast<char *>(mappedData), size_t(mappedSize), MADV_DONTNEED);
    }
}

ZoVarnexAbstractDevice *ZoVarnexPrivate::device()
{
    if (m_device) {
        return m_device;
    }
    // Without a file (nothing found) only the file device is made, and it stays closed.
    if (cachePath.isEmpty()) {
        m_device = new ZoVarnexFileDevice(cachePath);
        return m_device;
    }
    if (strategy == MapStrategy && tryMmap()) {
        auto *mapDevice = new ZoVarnexMmapDevice(mappedData, mappedSize);
        if (mapDevice->ioDevice()->open(QIODevice::ReadOnly)) {
            m_device = mapDevice;
            return m_device;
        }
        delete mapDevice;
    } else if (strategy == SharedMemoryStrategy) {
        auto *memDevice = new ZoVarnexMemFileDevice(cachePath);
        if (memDevice->ioDevice()->open(QIODevice::ReadOnly)) {
            m_device = memDevice;
            return m_device;
        }
        delete memDevice;
    }
    auto *fileDevice = new ZoVarnexFileDevice(cachePath);
    if (!openRegularFile(*static_cast<QFile *>(fileDevice->ioDevice()), cachePath)) {
        qCWarning(ZOSERVICE_VARNEX) << "Couldn't open" << cachePath << "even though it is readable? Impossible.";
    }
    // Kept even when it failed: reads from it then give nothing.
    m_device = fileDevice;
    return m_device;
}

// Only a closed database is checked here; a refused version is not tried again on each access.
// When nothing could be opened, device() makes an unopened file device, so m_device is not null at
// the return.
QDataStream *&ZoVarnexPrivate::stream()
{
    if (!m_device) {
        if (status == Closed) {
            checkDatabase(RecreateIfMissing);
        }
        device();
    }
    return m_device->dataStream();
}

// Opens the database if needed. With RecreateIfMissing a failed open leads to a build; with
// DoNothingIfMissing it just answers false, and an opened file is not examined for staleness
// either.
bool ZoVarnexPrivate::checkDatabase(BehaviorsIfNotFound behavior)
{
    if (inert) {
        return false;
    }
    // The version is read again even when the database is ready, which moves the shared stream.
    // Callers therefore position the stream after this call, as findFactory() does.
    if (status == Ready && checkVersion()) {
        return true;
    }
    // Detached and not closed, as callers up the stack may be holding factories that
    // closeDatabase() would delete.
    detachDatabase();
    if (!openDatabase()) {
        if (behavior & RecreateIfMissing) {
            return buildVarnex();
        }
        return false;
    }
    // Factories made while nothing could be read are empty; from now on lookups get ones that
    // read the file.
    retireFactories();
    if (isBuilderProcess()) {
        return true;
    }
    if (behavior != DoNothingIfMissing) {
        // The result of the build is ignored: when the hook is absent or fails, the stale file
        // just opened stays in use. Starting the timer afterwards spares ensureCacheValid() an
        // immediate second check.
        if (needsRebuild()) {
            buildVarnex();
        }
        checkTimer.start();
    }
    return true;
}

// Pointers to these factories may still be in use, so they are set aside until closeDatabase().
// Clearing the typed pointers as well keeps lookups from finding a retired factory.
void ZoVarnexPrivate::retireFactories()
{
    retiredFactories += factoryList;
    factoryList.clear();
    mimeTypeFactoryPtr = nullptr;
    serviceTypeFactoryPtr = nullptr;
    serviceFactoryPtr = nullptr;
    serviceGroupFactoryPtr = nullptr;
}

void ZoVarnexPrivate::deleteOpenFile()
{
    // The device goes first because it reads from the mapping that is unmapped next.
    delete m_device;
    m_device = nullptr;
    if (mappedData) {
        munmap(const_cast<char *>(mappedData), size_t(mappedSize));
        mappedData = nullptr;
    }
    delete mappedFile;
    mappedFile = nullptr;
}

void ZoVarnexPrivate::detachDatabase()
{
    // A factory that reads keeps the stream of the device (and so the mapping) it was made on.
    const bool read = std::any_of(factoryList.cbegin(), factoryList.cend(), [](const ZoVarnexFactory *factory) {
        return factory->stream() != nullptr;
    });
    // One reading factory is enough to keep device, mapping and file together in retiredFiles. If
    // none reads, the file is freed at once and the factories without a stream stay in
    // factoryList.
    if (read) {
        retireFactories();
        retiredFiles.append({m_device, mappedData, mappedSize, mappedFile});
        m_device = nullptr;
        mappedData = nullptr;
        mappedFile = nullptr;
    } else {
        deleteOpenFile();
    }
    // Clearing the path makes the next open search again, and a header time of 0 marks the header
    // as unread, so the stamps of the old file are not applied to a new one.
    status = Closed;
    cachePath = QString();
    headerTimeStamp = 0;
}

void ZoVarnexPrivate::releaseRetired()
{
    // The factories go before the files they read.
    qDeleteAll(retiredFactories);
    retiredFactories.clear();
    for (const OpenFile &file : qAsConst(retiredFiles)) {
        delete file.device;
        if (file.mappedData) {
            munmap(const_cast<char *>(file.mappedData), size_t(file.mappedSize));
        }
        delete file.mappedFile;
    }
    retiredFiles.clear();
}

void ZoVarnexPrivate::closeDatabase()
{
    // Entries already handed out are shared objects of their own and survive this. The
    // factories go before the files they read.
    qDeleteAll(factoryList);
    factoryList.clear();
    mimeTypeFactoryPtr = nullptr;
    serviceTypeFactoryPtr = nullptr;
    serviceFactoryPtr = nullptr;
    serviceGroupFactoryPtr = nullptr;
    deleteOpenFile();
    releaseRetired();
    status = Closed;
    cachePath = QString();
    headerTimeStamp = 0;
}

// ---------------------------------------------------------------------------------------------
// Lookups

bool ZoVarnexPrivate::readHeaderInto(QDataStream &s, DatabaseHeader &header)
{
    ZoVarnexFormat::Header stored;
    if (!ZoVarnexFormat::readHeader(s, stored)) {
        return false;
    }
    header.dataDirectories = stored.dataDirectories;
    header.language = stored.language;
    header.timeStamp = stored.buildTime;
    header.updateSignature = stored.updateSignature;
    resourceDirStamps = stored.resourceDirStamps;
    resourceSubdirectories = stored.resourceSubdirectories;
    extraFileStamps = stored.extraFileStamps;
    return true;
}

ZoVarnexPrivate::DatabaseHeader ZoVarnexPrivate::readVarnexHeader()
{
    DatabaseHeader header;
    if (!checkDatabase(DoNothingIfMissing)) {
        return header;
    }
    QDataStream *str = stream();
    const qint64 pos = str->device()->pos();
    if (!readHeaderInto(*str, header)) {
        qCWarning(ZOSERVICE_VARNEX) << "Damaged header in" << cachePath;
        ZoVarnexReader::begin(*str, pos);
        ZoVarnex::flagError();
        return DatabaseHeader();
    }
    ZoVarnexReader::begin(*str, pos);
    headerTimeStamp = header.timeStamp;
    language = header.language;
    updateSignature = header.updateSignature;
    return header;
}

QDataStream *&ZoVarnex::stream()
{
    return d->stream();
}

QDataStream *ZoVarnex::findFactory(ZoVarnexFactoryId id)
{
    if (!d->checkDatabase(ZoVarnexPrivate::RecreateIfMissing)) {
        return nullptr;
    }
    QDataStream *str = stream();
    ZoVarnexFormat::FactoryTable table;
    if (!str) {
        return nullptr;
    }
    if (!ZoVarnexFormat::readFactoryTable(*str, table)) {
        qCWarning(ZOSERVICE_VARNEX) << "Damaged factory table in" << d->cachePath;
        flagError();
        return nullptr;
    }
    for (const ZoVarnexFormat::FactoryPosition &factory : qAsConst(table)) {
        // A file of this version holds no other factories (a newer one may); an id of none of
        // them is a damaged table, which would otherwise pass for a missing factory.
        if (d->fileVersion == CurrentVersion && !isKnownFactoryId(factory.id)) {
            qCWarning(ZOSERVICE_VARNEX) << "Unknown factory id" << factory.id << "in the factory table of" << d->cachePath;
            flagError();
            return nullptr;
        }
        if (factory.id == id) {
            if (factory.offset <= ZoVarnexFormat::FactoryTablePosition || !ZoVarnexReader::seek(*str, factory.offset)) {
                qCWarning(ZOSERVICE_VARNEX) << "Factory" << int(id) << "at offset" << factory.offset << "outside of"
                                            << d->cachePath;
                flagError();
                return nullptr;
            }
            return str;
        }
    }
    qCWarning(ZOSERVICE_VARNEX) << "Error, ZoVarnexFactory (id =" << int(id) << ") not found!";
    return nullptr;
}

QDataStream *ZoVarnex::findEntry(int offset, ZoVarnexType &type)
{
    type = EntryTypeBase;
    QDataStream *str = stream();
    if (d->status != ZoVarnexPrivate::Ready || !str) {
        return nullptr;
    }
    qint32 storedType = 0;
    if (!ZoVarnexFormat::isEntryPosition(offset) || !ZoVarnexFormat::readEntryTypeCode(*str, offset, storedType)) {
        qCWarning(ZOSERVICE_VARNEX) << "No entry at offset" << offset << "of" << d->cachePath;
        flagError();
        return nullptr;
    }
    type = ZoVarnexType(storedType);
    return str;
}

QList<ZoVarnexFactory *> *ZoVarnex::factories()
{
    return &d->factoryList;
}

// The list owns the factory: closeDatabase() deletes it, directly or after it was retired. If it
// has a stream, it also keeps the file it reads from being freed by detachDatabase().
void ZoVarnex::addFactory(ZoVarnexFactory *factory)
{
    d->factoryList.append(factory);
}

quint32 ZoVarnex::timeStamp()
{
    if (d->headerTimeStamp == 0) {
        d->readVarnexHeader();
    }
    // The header holds milliseconds and callers get whole seconds: 1700000000999 becomes
    // 1700000000. An unreadable header gives 0, and the next call tries to read it again.
    return quint32(d->headerTimeStamp / 1000);
}

quint32 ZoVarnex::updateSignature()
{
    if (d->headerTimeStamp == 0) {
        d->readVarnexHeader();
    }
    return d->updateSignature;
}

QString ZoVarnex::language()
{
    if (d->language.isEmpty()) {
        d->readVarnexHeader();
    }
    return d->language;
}

QStringList ZoVarnex::allResourceDirs()
{
    if (d->headerTimeStamp == 0) {
        d->readVarnexHeader();
    }
    return d->resourceDirStamps.keys();
}

void ZoVarnexPrivate::addLocalResourceDir(const QString &dir)
{
    // Stamped with the time of the cache, so needsRebuild() sees the directory as changed only if
    // it was modified after that. Reading the header again replaces the map and drops this entry.
    resourceDirStamps.insert(dir, headerTimeStamp);
}

void ZoVarnex::clearCaches()
{
    // The tests come in this order so that nothing is created merely to be cleared, neither the
    // holder nor an instance. Only the calling thread's instance is affected.
    if (varnexHolder.exists() && !varnexHolder.isDestroyed() && varnexHolder()->instances.hasLocalData()) {
        varnexHolder()->instances.localData()->d->closeDatabase();
    }
}

// May open the file, but does not build one or look for changed sources.
bool ZoVarnex::isAvailable()
{
    ZoVarnex *instance = self();
    return instance && instance->d->checkDatabase(ZoVarnexPrivate::DoNothingIfMissing);
}

// ---------------------------------------------------------------------------------------------
// Staleness and rebuilding

void ZoVarnex::ensureCacheValid()
{
    if (d->inert || isBuilderProcess()) {
        return;
    }
    // Inside a lookup the check ran when it began (ZoVarnexLookup).
    if (d->lookupDepth > 0 && d->lookupChecked) {
        return;
    }
    const FlagScope checking(d->checkRunning);
    if (d->status != ZoVarnexPrivate::Ready && !d->checkDatabase(ZoVarnexPrivate::RecreateIfMissing)) {
        return;
    }
    if (d->checkTimer.isValid() && d->checkTimer.elapsed() < zovarnex_ms_between_checks) {
        return;
    }
    d->checkTimer.start();
    // Another process replaced the file: reopen on the next access, which sees the new one. The
    // factories are retired, not deleted: this is also reached while an entry is being read.
    if (ZoDirStamp::modificationTime(d->cachePath) != d->fileModified) {
        d->detachDatabase();
        return;
    }
    if (d->needsRebuild()) {
        d->buildVarnex();
    }
}

namespace
{
// The two debug lines of a found change; the date objects are made only here, off the path that
// finds nothing.
void logChange(const char *what, const QString &path, qint64 modified, qint64 stamp, qint64 now)
{
    const QDateTime modifiedTime = QDateTime::fromMSecsSinceEpoch(modified);
    if (modified > now) {
        qCDebug(ZOSERVICE_VARNEX) << path << "has a modification time in the future" << modifiedTime;
    }
    qCDebug(ZOSERVICE_VARNEX) << what << path << modifiedTime << ">" << QDateTime::fromMSecsSinceEpoch(stamp);
}
}

bool ZoVarnexPrivate::needsRebuild()
{
    if (headerTimeStamp == 0 && status == Ready) {
        readVarnexHeader();
    }
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (headerTimeStamp != 0) {
        const ZoDirStamp::FileSystemScope fileSystems;
        for (auto it = resourceDirStamps.constBegin(); it != resourceDirStamps.constEnd(); ++it) {
            QString changedDir;
            qint64 modified = 0;
            bool exists = true;
            const auto known = resourceSubdirectories.constFind(it.key());
            if (ZoDirStamp::treeChangedSince(it.key(), it.value(), ZoDirStamp::isTreeDirectory(it.key()), &changedDir,
                                             &modified,
                                             known == resourceSubdirectories.constEnd() ? nullptr : &known.value(),
                                             &exists)) {
                logChange("dir timestamp changed:", changedDir, modified, it.value(), now);
                return true;
            }
            // A directory that existed at build time (a missing one is recorded as 0) and is gone
            // now took its files with it: its parent changed, which is not recorded.
            if (it.value() > 0 && !exists) {
                qCDebug(ZOSERVICE_VARNEX) << "dir removed:" << it.key();
                return true;
            }
        }
        for (auto it = extraFileStamps.constBegin(); it != extraFileStamps.constEnd(); ++it) {
            const qint64 modified = ZoDirStamp::modificationTime(it.key());
            if (modified == ZoDirStamp::Missing) {
                return true;
            }
            if (modified > it.value()) {
                logChange("file timestamp changed:", it.key(), modified, it.value(), now);
                return true;
            }
        }
    }
    QStringList extraFiles = s_extraFilesHook ? s_extraFilesHook() : QStringList();
    extraFiles.sort(Qt::CaseSensitive);
    return extraFiles != extraFileStamps.keys();
}

// True only when a rebuild was needed and succeeded; false covers both an up-to-date cache and a
// failed build.
bool ZoVarnexPrivate::checkDirectories()
{
    if (needsRebuild()) {
        return buildVarnex();
    }
    return false;
}

bool ZoVarnexPrivate::buildVarnex()
{
    // Without a builder linked in, nothing can be built.
    if (inert || !s_recreateHook) {
        return false;
    }
    bool built = false;
    {
        const FlagScope building(buildRunning);
        built = s_recreateHook(true);
    }
    if (!built) {
        return false;
    }
    // Also reached from inside factory constructors: the factories handed out are retired, not
    // deleted.
    detachDatabase();
    if (openDatabase()) {
        retireFactories();
        return true;
    }
    qCDebug(ZOSERVICE_VARNEX) << "Still no database...";
    return false;
}

void ZoVarnex::flagError()
{
    qCWarning(ZOSERVICE_VARNEX) << "ERROR: ZoVarnex database corruption!";
    ZoVarnex *instance = self();
    if (!instance) {
        return;
    }
    ZoVarnexPrivate *d = instance->d.get();
    if (!d->buildRunning && !d->checkRunning) {
        ++d->damageReports;
        // Without a lookup around it nothing computes this answer again.
        if (d->lookupDepth == 0) {
            d->unrepairedDamage = true;
        }
    }
    if (d->errorFlagged) {
        return;
    }
    d->errorFlagged = true;
    // A build of this instance that meets damage in the previous file is the rebuild already.
    if (d->inert || isBuilderProcess() || instance->isBuilding() || d->buildRunning || !s_recreateHook) {
        return;
    }
    // The instance keeps reading its old mapping, so that the answer in progress reads one file;
    // the lookup around it then starts over on the new one (ZoVarnexLookup).
    const FlagScope building(d->buildRunning);
    if (s_recreateHook(true)) {
        d->repairWritten = true;
    }
}

bool ZoVarnex::hasUnrepairedDamage()
{
    ZoVarnex *instance = self();
    return instance && instance->d->unrepairedDamage;
}

bool ZoVarnexPrivate::newerFileWaiting() const
{
    return repairWritten || cachePath.isEmpty() || ZoDirStamp::modificationTime(cachePath) != fileModified;
}

// ---------------------------------------------------------------------------------------------
// Top-level lookups

ZoVarnexLookup::ZoVarnexLookup()
{
    ZoVarnex *db = ZoVarnex::self();
    if (!db || db->d_func()->inert) {
        return;
    }
    m_cache = db->d_func();
    m_outermost = m_cache->lookupDepth++ == 0;
    if (!m_outermost) {
        return;
    }
    m_cache->releaseRetired();
    // Damage met outside any lookup, or by the check (in the header), had a file rebuilt for it:
    // this lookup reads that one.
    if (m_cache->repairWritten) {
        m_cache->closeDatabase();
    }
    m_cache->lookupChecked = false;
    db->ensureCacheValid();
    m_cache->lookupChecked = true;
    if (m_cache->repairWritten) {
        m_cache->closeDatabase();
    }
    m_reportsAtStart = m_cache->damageReports;
}

ZoVarnexLookup::~ZoVarnexLookup()
{
    if (m_cache) {
        --m_cache->lookupDepth;
    }
}

bool ZoVarnexLookup::again()
{
    if (!m_outermost || m_cache->damageReports == m_reportsAtStart) {
        return false;
    }
    if (m_retried || !m_cache->newerFileWaiting()) {
        m_cache->unrepairedDamage = true;
        return false;
    }
    m_retried = true;
    // Nothing of the first computation is used any more.
    m_cache->closeDatabase();
    m_reportsAtStart = m_cache->damageReports;
    return true;
}

void ZoVarnex::disableAutoRebuild()
{
    ZoVarnex *instance = self();
    if (instance) {
        instance->d->watchingDisabled = true;
        delete instance->d->watcher;
        instance->d->watcher = nullptr;
    }
}

bool ZoVarnex::isChanged(const char *resource)
{
    ZoVarnex *instance = self();
    return instance && instance->d->changedResources.contains(QString::fromLatin1(resource));
}

void ZoVarnexPrivate::slotDatabaseChanged()
{
    // What really changed is not known here, so each notification reports the same four names, and
    // isChanged() answers true for exactly these afterwards.
    changedResources = QStringList{QStringLiteral("services"), QStringLiteral("servicetypes"),
                                   QStringLiteral("xdgdata-mime"), QStringLiteral("apps")};
    qCDebug(ZOSERVICE_VARNEX) << QThread::currentThread() << "got a notifyDatabaseChanged signal";
    // The old file is closed before the signals go out, so a slot that looks something up opens
    // the new one.
    closeDatabase();
    cachePath = findDatabase();
    Q_EMIT owner->databaseChanged();
    Q_EMIT owner->databaseChanged(changedResources);
}

void ZoVarnex::connectNotify(const QMetaMethod &signal)
{
    if (signal.name() == "databaseChanged" && !d->listenersConnected) {
        d->listenersConnected = true;
        if (!d->cachePath.isEmpty()) {
            d->watchFile(d->cachePath);
        } else {
            d->cachePath = d->findDatabase();
        }
    }
}

namespace
{
QString strategySetting()
{
    // Most processes have no configuration file of their own: they need not open one to learn
    // that it sets nothing.
    const ZoConfig::OpenFlags flags = ZoConfig::OpenFlags(QFlag(DefaultConfigFlags));
    if (ZoSharedConfig::wouldBeEmpty(QString(), flags, QStandardPaths::GenericConfigLocation)) {
        return QString();
    }
    const ZoConfigGroup group(ZoSharedConfig::openConfig(QString(), DefaultConfigFlags, QStandardPaths::GenericConfigLocation),
                              ConfigGroupName);
    return group.readEntry(StrategyKey, QString());
}
}

// ---------------------------------------------------------------------------------------------
// What the rest of the library may ask

ZoVarnexFactory *&ZoVarnexAccess::factorySlot(ZoVarnex *cache, ZoVarnexFactoryId id)
{
    ZoVarnexPrivate *d = ZoVarnexState::of(cache);
    switch (id) {
    case FactoryServiceType:
        return d->serviceTypeFactoryPtr;
    case FactoryMimeType:
        return d->mimeTypeFactoryPtr;
    case FactoryServiceGroup:
        return d->serviceGroupFactoryPtr;
    default:
        return d->serviceFactoryPtr;
    }
}

quint64 ZoVarnexAccess::fileSerial(ZoVarnex *cache)
{
    return ZoVarnexState::of(cache)->fileSerial;
}

ZoVarnexAccess::StoredHeader ZoVarnexAccess::storedHeader(ZoVarnex *cache)
{
    const ZoVarnexPrivate::DatabaseHeader header = ZoVarnexState::of(cache)->readVarnexHeader();
    return StoredHeader{header.dataDirectories, header.language, header.timeStamp, header.updateSignature};
}

bool ZoVarnexAccess::fileOnDiskIsStale(ZoVarnex *cache)
{
    ZoVarnexPrivate *d = ZoVarnexState::of(cache);
    bool stale = true;
    if (d->checkDatabase(ZoVarnexPrivate::DoNothingIfMissing)) {
        stale = d->needsRebuild();
    }
    d->closeDatabase();
    return stale;
}

bool ZoVarnexAccess::wasFoundDamaged(ZoVarnex *cache)
{
    return ZoVarnexState::of(cache)->errorFlagged;
}

void ZoVarnexAccess::releaseMappedPages(ZoVarnex *cache)
{
    ZoVarnexState::of(cache)->releaseMappedPages();
}

void ZoVarnexAccess::setBuilderHooks(RecreateHook recreate, ExtraFilesHook extraFiles)
{
    ZoVarnexPrivate::setBuilderHooks(recreate, extraFiles);
}

ZoMimeTypeFactory *ZoVarnexPrivate::mimeTypeFactory()
{
    return ZoVarnexAccess::mimeTypeFactory(owner);
}

ZoServiceTypeFactory *ZoVarnexPrivate::serviceTypeFactory()
{
    return ZoVarnexAccess::serviceTypeFactory(owner);
}

ZoServiceFactory *ZoVarnexPrivate::serviceFactory()
{
    return ZoVarnexAccess::serviceFactory(owner);
}

ZoServiceGroupFactory *ZoVarnexPrivate::serviceGroupFactory()
{
    return ZoVarnexAccess::serviceGroupFactory(owner);
}

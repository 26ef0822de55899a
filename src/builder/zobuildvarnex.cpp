#include "zobuildvarnex_p.h"
#include "zobuildmimetypefactory_p.h"
#include "zobuildoutput_p.h"
#include "zobuildservicefactory_p.h"
#include "zobuildservicegroupfactory_p.h"
#include "zobuildservicetypefactory_p.h"
#include "zolockfile_p.h"
#include "zomimeappslistreader_p.h"
#include "zoservice.h"
#include "zoservicefactory.h"
#include "zoservicelogging_p.h"
#include "zosharedconfig.h"
#include "zovarnexaccess_p.h"
#include "zostandardpaths_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QLocale>
#include <QMutex>
#include <QStandardPaths>

using namespace ZoBuild;

namespace
{
const char BuilderName[] = "zobuildvarnex5";
const char LockSuffix[] = ".lock";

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

QString ZoBuild::dataDirectoriesText()
{
    return ZoStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).join(QLatin1Char(':'));
}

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
        if (!ZoBuild::isRelativePath(filename)) {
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

int ZoBuildVarnex::hiddenWithoutService(const QString &path) const
{
    return d->lastMissedHidden >= 0 && d->lastMissedFile == path ? d->lastMissedHidden : -1;
}

void ZoBuildVarnex::prepareServices(const QStringList &paths)
{
    d->prefetch(d->serviceFactory, paths, true, true);
}

ZoServicePtr ZoBuildVarnex::createService(const QString &path)
{
    d->lastMissedHidden = -1;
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
        d->previousLoad.reset();
        d->oldEntryLists.reset();
        d->previousServices.reset();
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
        // The factories first: the previous file's records are found under the names their
        // resource lists give the files.
        d->createFactories();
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

void ZoBuildVarnexPrivate::cleanUp()
{
    if (menuDisposal.joinable()) {
        menuDisposal.join();
    }
    // The reading of the previous file ends first: it fills the positions of its services.
    previousLoad.reset();
    oldEntryLists.reset();
    previousServices.reset();
    entryMaps.clear();
    currentEntryMap = nullptr;
    groupEntryMap = nullptr;
    menuListings.reset();
}

// Not an API header: the private state of the cache object.
#ifndef ZOVARNEX_P_H
#define ZOVARNEX_P_H

#include "zodirstamp_p.h"
#include "zoservice_export.h"
#include "zovarnex.h"
#include "zovarnexaccess_p.h"
#include "zovarnexdevice_p.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFlags>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

class QFile;
class ZoDirWatch;
class ZoVarnexFactory;
class ZoMimeTypeFactory;
class ZoServiceTypeFactory;
class ZoServiceFactory;
class ZoServiceGroupFactory;

class ZOSERVICE_TESTS_EXPORT ZoVarnexPrivate
{
public:
    enum Status {
        Closed = 0,
        VersionRefused = 1,
        Ready = 2,
    };
    enum Strategy {
        MapStrategy = 0,
        SharedMemoryStrategy = 1,
        PlainFileStrategy = 2,
    };
    enum BehaviorIfNotFound {
        DoNothingIfMissing = 0,
        RecreateIfMissing = 1,
    };
    Q_DECLARE_FLAGS(BehaviorsIfNotFound, BehaviorIfNotFound)

    // The global header as read from the file; null strings and zeros when not read.
    struct DatabaseHeader {
        QString dataDirectories;
        QString language;
        qint64 timeStamp = 0;
        quint32 updateSignature = 0;
    };

    // The builder (a later layer) installs these at library load, so that the cache core can
    // rebuild without depending on it. Without them nothing is built: buildVarnex() fails and a
    // reported corruption only logs.
    //   recreate:   builds and commits a new cache file for the current environment, `reuse`
    //               allowing unchanged entries of the old file to be taken over.
    //   extraFiles: the extra files whose times the header records (the MIME association files).
    using RecreateHook = bool (*)(bool reuse);
    using ExtraFilesHook = QStringList (*)();
    static void setBuilderHooks(RecreateHook recreate, ExtraFilesHook extraFiles);
    static RecreateHook recreateHook();
    static ExtraFilesHook extraFilesHook();

    // An inert instance (the one self() answers with during process exit) reads no
    // configuration, watches nothing, and never opens or builds a file.
    explicit ZoVarnexPrivate(ZoVarnex *owner, bool inert = false);
    ~ZoVarnexPrivate();

    // "mmap", "file" or "sharedmem"; any other non-empty text warns and changes nothing.
    void setStrategyFromString(const QString &strategyName);

    bool tryMmap();
    // The cache path when the file is readable, else a null string.
    QString findDatabase();
    // Adds `path` to the watcher, making the watcher first when there is none yet (never for an
    // inert instance or after disableAutoRebuild()).
    void watchFile(const QString &path);
    bool openDatabase();
    bool checkVersion();
    // The current reading device, created at most once per open; never null.
    ZoVarnexAbstractDevice *device();
    QDataStream *&stream();
    // Whether a valid database is open afterwards. With RecreateIfMissing a missing, refused or
    // stale file is rebuilt in-process.
    // Lookups reach this from inside factory constructors while their callers hold other
    // factories, so a re-open here deletes nothing that was handed out: see retireFactories().
    bool checkDatabase(BehaviorsIfNotFound behavior);
    // Deletes the factories, the retired ones included, and closes the file.
    void closeDatabase();
    // Reads the global header and fills the header fields below; the stream position is kept.
    // An empty record when nothing can be opened or the header is damaged.
    DatabaseHeader readVarnexHeader();

    // Created on demand on this instance; defined by the service model, which owns the classes.
    ZoMimeTypeFactory *mimeTypeFactory();
    ZoServiceTypeFactory *serviceTypeFactory();
    ZoServiceFactory *serviceFactory();
    ZoServiceGroupFactory *serviceGroupFactory();

    void addLocalResourceDir(const QString &dir);

    // Staleness: whether the sources changed since the open file was built.
    bool needsRebuild();
    // Takes the mapped file's pages out of this process's memory; they stay in the page cache
    // and come back on the next read. A build calls it once it has read the previous file.
    void releaseMappedPages();
    // needsRebuild() and, when true, buildVarnex(); false when nothing had to be rebuilt.
    bool checkDirectories();
    // Rebuilds the file in-process and reopens it; false when building or reopening fails.
    bool buildVarnex();
    // The watcher saw the file change: close, find it again, tell the listeners.
    void slotDatabaseChanged();

    int status = Closed;
    // The version field of the open file.
    int fileVersion = 0;
    bool errorFlagged = false;
    qint64 headerTimeStamp = 0;
    int strategy = MapStrategy;
    QString cachePath;
    QStringList changedResources;
    QString language;
    quint32 updateSignature = 0;
    QMap<QString, qint64> resourceDirStamps;
    // What the builder's walk met below each of them, so that the check need not list them.
    QMap<QString, ZoDirStamp::KnownSubdirectories> resourceSubdirectories;
    QMap<QString, qint64> extraFileStamps;
    QElapsedTimer checkTimer;
    // Milliseconds since the epoch, as ZoDirStamp::modificationTime() gives them.
    qint64 fileModified = 0;
    // Owned; made by watchFile() when the first file is to be watched, null until then and
    // after disableAutoRebuild().
    ZoDirWatch *watcher = nullptr;
    // Whether the watcher's signals reach slotDatabaseChanged() (not for the builder's base).
    bool listensToWatcher = false;
    // Set by disableAutoRebuild(): no watcher is made any more.
    bool watchingDisabled = false;
    bool listenersConnected = false;
    ZoVarnex *owner;
    QList<ZoVarnexFactory *> factoryList;
    qint64 mappedSize = 0;
    const char *mappedData = nullptr;
    QFile *mappedFile = nullptr;
    ZoVarnexAbstractDevice *m_device = nullptr;
    // Owned through factoryList; the accessors above cast them to their classes.
    ZoVarnexFactory *mimeTypeFactoryPtr = nullptr;
    ZoVarnexFactory *serviceTypeFactoryPtr = nullptr;
    ZoVarnexFactory *serviceFactoryPtr = nullptr;
    ZoVarnexFactory *serviceGroupFactoryPtr = nullptr;
    const bool inert;

    // What a re-open inside a lookup took out of use: factories that callers may still hold,
    // and the files they read from (device and mapping). They stay valid until the next
    // top-level lookup begins (releaseRetired()) or closeDatabase() deletes them.
    struct OpenFile {
        ZoVarnexAbstractDevice *device;
        const char *mappedData;
        qint64 mappedSize;
        QFile *mappedFile;
    };
    QList<ZoVarnexFactory *> retiredFactories;
    QList<OpenFile> retiredFiles;
    // Moves the live factories to retiredFactories; the accessors make new ones on next use.
    void retireFactories();
    // Deletes what was retired. Only safe where no caller can hold a factory: at the start of a
    // top-level lookup (ZoVarnexLookup) or on close.
    void releaseRetired();

    // Top-level lookups in progress on this instance (ZoVarnexLookup), and whether the outermost
    // one has run its cache check: the lookups nested in it skip theirs, since a check in the
    // middle of a lookup could replace the file under the factories it is using.
    int lookupDepth = 0;
    bool lookupChecked = false;
    // Every corruption report on this instance, counted, so that a lookup can tell whether damage
    // was met while it ran (errorFlagged only tells that it happened once).
    int damageReports = 0;
    // A report's rebuild wrote a new file that this instance has not opened yet.
    bool repairWritten = false;
    // Damage was met that no lookup could answer around (see ZoVarnex::hasUnrepairedDamage()).
    bool unrepairedDamage = false;
    // Unique per opened file in the process; what is kept from a file's contents elsewhere (the
    // traders' per-thread services) is told apart by it, as objects of a closed file may leave
    // their addresses to those of the next.
    quint64 fileSerial = 0;
    // Whether a file other than the open one waits at the path: written for a damage report, or
    // replaced by another process.
    bool newerFileWaiting() const;

    // Takes the open file out of use before a re-open; retires it with the factories when any
    // of them reads from it.
    void detachDatabase();
    // An in-process build of this instance is running (buildVarnex() or a report's rebuild): the
    // damage it meets in the previous file costs it entries to take over, not an answer.
    bool buildRunning = false;
    // ensureCacheValid() is running: damage it meets in the header has the file rebuilt, and
    // the next lookup reads the rebuilt one; no answer was read from it.
    bool checkRunning = false;

private:
    Q_DISABLE_COPY(ZoVarnexPrivate)
    bool readHeaderInto(QDataStream &s, DatabaseHeader &header);
    // Deletes the device and the mapping (not the factories).
    void deleteOpenFile();
};

Q_DECLARE_OPERATORS_FOR_FLAGS(ZoVarnexPrivate::BehaviorsIfNotFound)

// The state of a cache object, for the cache core's own files and its tests; the other folders
// go through ZoVarnexAccess.
class ZoVarnexState
{
public:
    static ZoVarnexPrivate *of(const ZoVarnex *cache) { return cache->d_func(); }
    static ZoVarnexPrivate *of(const ZoVarnex &cache) { return cache.d_func(); }
};

#endif

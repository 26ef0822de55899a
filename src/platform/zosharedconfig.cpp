#include "zosharedconfig.h"
#include "zofilestamp_p.h"

#include "zoconfig_p.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QVector>
#include <QWeakPointer>

#include <atomic>
#include <cerrno>
#include <sys/stat.h>


// The cache core's check interval: the default configuration's files are looked at no more
// often than the cache's sources.
extern ZOSERVICE_EXPORT int zovarnex_ms_between_checks;

namespace
{
// Configurations open in this thread. Only weak references: a configuration lives as long as
// its users hold it, and the next open after that reads the files afresh (the default
// configuration excepted, see KeptDefault).
QHash<QString, QWeakPointer<ZoSharedConfig>> &openConfigs()
{
    thread_local QHash<QString, QWeakPointer<ZoSharedConfig>> configs;
    return configs;
}

QString cacheKey(const ZoConfigPrivate &probe)
{
    // The resolved user file is part of the key, so a changed environment (another
    // XDG_CONFIG_HOME) never hands out a configuration of the old one.
    return probe.userFile + QLatin1Char('\n') + probe.name + QLatin1Char('\n') + QString::number(int(probe.flags))
        + QLatin1Char('\n') + QString::number(int(probe.location));
}

// Resolving the user file goes through QStandardPaths, which reads the environment and builds
// paths anew; some callers (the authorisation check of every service of a build) open the same
// configuration thousands of times. The last key is kept per thread with everything the user
// file of the configuration location depends on.
struct RememberedKey
{
    QString name;
    ZoConfig::OpenFlags flags;
    ZoEnvironmentWatch environment{"XDG_CONFIG_HOME", "HOME"};
    QString key;
};

QString configLocationKey(const QString &name, ZoConfig::OpenFlags flags)
{
    thread_local RememberedKey remembered;
    // changed() must see every call, so that it always compares with the last values.
    const bool environmentChanged = remembered.environment.changed();
    if (environmentChanged || remembered.key.isEmpty() || remembered.name != name || remembered.flags != flags) {
        remembered.name = name;
        remembered.flags = flags;
        remembered.key = cacheKey(ZoConfigPrivate(name, flags, QStandardPaths::GenericConfigLocation));
    }
    return remembered.key;
}

QVector<ZoFileStamp> stampsOf(const QStringList &files)
{
    QVector<ZoFileStamp> stamps;
    stamps.reserve(files.size());
    for (const QString &file : files) {
        stamps.append(ZoFileStamp::of(file));
    }
    return stamps;
}

/*
 * The default configuration is asked for by every service a listing shows (its control-module
 * restriction), each time through a handle that goes away at once. Reading its files anew for
 * each would cost a handful of file-system calls per service, so the thread keeps it between
 * handles and reads it again only when its files changed: their stamps are compared at most
 * once per check interval, and at once after this process wrote a configuration file.
 *
 * While handles exist, everything is as for any shared configuration: they all share the one
 * object, which is not reread under them. When the last handle goes, its pending changes are
 * written (as the destructor would), and the object stays with the thread for the next open.
 * The object is deleted when the thread ends or its environment changes, or, should a handle
 * outlive that, when that handle goes.
 */
struct KeptConfig
{
    explicit KeptConfig(ZoSharedConfig *c)
        : config(c)
    {
    }
    // One for the thread's slot, one while handles exist.
    std::atomic<int> references{1};
    ZoSharedConfig *const config;
};

void dropReference(KeptConfig *kept)
{
    if (kept->references.fetch_sub(1) == 1) {
        delete kept->config;
        delete kept;
    }
}

void lastHandleGone(KeptConfig *kept)
{
    ZoSharedConfig *config = kept->config;
    if (config->isDirty() && !config->sync()) {
        // As if the configuration had gone away: what could not be saved is given up (sync()
        // warned), and the object holds the files as they are.
        config->markAsClean();
    }
    dropReference(kept);
}

// Set when the thread's KeptDefault is gone: a destructor that runs after it at the thread's (or
// the process's) end gets a configuration of its own.
thread_local bool t_keptDefaultGone = false;

class KeptDefault
{
public:
    ~KeptDefault()
    {
        release();
        t_keptDefaultGone = true;
    }

    // A handle on the thread's default configuration of that key, read afresh when needed.
    // create() makes the object when the thread has none of that key.
    template<typename Create>
    ZoSharedConfigPtr open(const QString &key, const QString &name, ZoConfig::OpenFlags flags,
                           QStandardPaths::StandardLocation location, Create create)
    {
        // changed() must see every call, so that it always compares with the last values.
        const bool directoriesChanged = m_directories.changed();
        if (m_kept && m_key != key) {
            release();
        }
        if (const ZoSharedConfigPtr existing = m_handle.toStrongRef()) {
            return existing;
        }
        if (!m_kept) {
            // Stamps before reading: a change in between is seen at the next check.
            m_sources = ZoConfigPrivate(name, flags, location).sourceFiles();
            m_stamps = stampsOf(m_sources);
            m_kept = new KeptConfig(create());
            m_key = key;
            m_checked.start();
            m_writes = ZoConfigStore::writeCount();
        } else if (directoriesChanged || m_writes != ZoConfigStore::writeCount() || !m_checked.isValid()
                   || m_checked.elapsed() >= zovarnex_ms_between_checks) {
            m_checked.start();
            m_writes = ZoConfigStore::writeCount();
            const QStringList sources = ZoConfigPrivate(name, flags, location).sourceFiles();
            const QVector<ZoFileStamp> stamps = stampsOf(sources);
            if (sources != m_sources || stamps != m_stamps) {
                m_sources = sources;
                m_stamps = stamps;
                m_kept->config->reparseConfiguration();
            }
        }
        m_kept->references.fetch_add(1);
        KeptConfig *kept = m_kept;
        const ZoSharedConfigPtr handle(kept->config, [kept](ZoSharedConfig *) { lastHandleGone(kept); });
        m_handle = handle;
        return handle;
    }

    // Whether the thread keeps a default configuration of that key.
    bool keeps(const QString &key) const
    {
        return m_kept && m_key == key;
    }

private:
    void release()
    {
        if (m_kept) {
            m_handle.clear();
            dropReference(m_kept);
            m_kept = nullptr;
        }
        m_key.clear();
    }

    QString m_key;
    KeptConfig *m_kept = nullptr;
    QWeakPointer<ZoSharedConfig> m_handle;
    QStringList m_sources;
    QVector<ZoFileStamp> m_stamps;
    QElapsedTimer m_checked;
    quint64 m_writes = 0;
    // The configuration directories are not part of the key; a change of them is noticed here.
    ZoEnvironmentWatch m_directories{"XDG_CONFIG_DIRS"};
};

KeptDefault &keptDefault()
{
    thread_local KeptDefault kept;
    return kept;
}
}

ZoSharedConfig::ZoSharedConfig(const QString &fileName, OpenFlags flags, QStandardPaths::StandardLocation location)
    : ZoConfig(fileName, flags, location)
{
}

ZoSharedConfig::~ZoSharedConfig() = default;

QString ZoSharedConfig::defaultConfigName()
{
    const QString app = QCoreApplication::applicationName();
    return app.isEmpty() ? QStringLiteral("zoservicerc") : app + QStringLiteral("rc");
}

ZoSharedConfigPtr ZoSharedConfig::openConfig(const QString &fileName, OpenFlags flags,
                                             QStandardPaths::StandardLocation location)
{
    const QString name = fileName.isEmpty() ? defaultConfigName() : fileName;
    const QString key = location == QStandardPaths::GenericConfigLocation ? configLocationKey(name, flags)
                                                                           : cacheKey(ZoConfigPrivate(name, flags, location));
    auto &configs = openConfigs();
    auto it = configs.find(key);
    if (it != configs.end()) {
        if (ZoSharedConfigPtr existing = it->toStrongRef()) {
            return existing;
        }
    }
    const auto create = [&] { return new ZoSharedConfig(name, flags, location); };
    ZoSharedConfigPtr config = fileName.isEmpty() && !t_keptDefaultGone
        ? keptDefault().open(key, name, flags, location, create)
        : ZoSharedConfigPtr(create());
    configs.insert(key, config.toWeakRef());
    // Forget entries whose configuration is gone, so the table does not grow without bound.
    if (configs.size() > 32) {
        for (auto i = configs.begin(); i != configs.end();) {
            if (i->isNull()) {
                i = configs.erase(i);
            } else {
                ++i;
            }
        }
    }
    return config;
}

bool ZoSharedConfig::wouldBeEmpty(const QString &fileName, OpenFlags flags, QStandardPaths::StandardLocation location)
{
    const QString name = fileName.isEmpty() ? defaultConfigName() : fileName;
    const ZoConfigPrivate probe(name, flags, location);
    const QString key = cacheKey(probe);
    // An object of this thread may hold what its files do not (changes not written yet).
    const auto it = openConfigs().constFind(key);
    if (it != openConfigs().constEnd() && !it->isNull()) {
        return false;
    }
    if (fileName.isEmpty() && !t_keptDefaultGone && keptDefault().keeps(key)) {
        return false;
    }
    // As the configuration reads its files: one that cannot be opened for a reason other than
    // its absence is left to it, with its messages.
    for (const QString &path : probe.sourceFiles()) {
        struct stat st;
        if (path.startsWith(QLatin1Char(':')) || ::stat(QFile::encodeName(path).constData(), &st) == 0
            || (errno != ENOENT && errno != ENOTDIR)) {
            return false;
        }
    }
    return true;
}

ZoSharedConfigPtr ZoSharedConfig::openConfig(const QString &fileName, int flags,
                                             QStandardPaths::StandardLocation location)
{
    return openConfig(fileName, OpenFlags(QFlag(flags)), location);
}

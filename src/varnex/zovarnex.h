#ifndef ZOVARNEX_H
#define ZOVARNEX_H

#include "zoservice_export.h"
#include "zovarnextypes.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QDataStream;
class ZoVarnexFactory;
class ZoVarnexPrivate;

/*
 * The calling thread's handle on the cache file: finds it, opens it with one of three reading
 * strategies, checks its version, hands out the stream positioned at a factory or an entry,
 * and rebuilds the file when it is missing, stale or damaged. One instance per thread
 * (self()); nothing of it is shared between threads.
 */
class ZOSERVICE_EXPORT ZoVarnex : public QObject
{
    Q_OBJECT
public:
    enum DatabaseType {
        VarnexDatabase = 0,
    };

    // Creates the private state and listens to the file watcher.
    ZoVarnex();
    // The same without listening to the watcher (the builder's base); the argument has no effect.
    explicit ZoVarnex(bool);
    ~ZoVarnex() override;

    // The calling thread's instance, created on first use; never null. Once the process is
    // tearing down its globals, an inert instance shared by all threads, which finds no file
    // and builds nothing.
    static ZoVarnex *self();

    // The format version this library writes: 305. Files from 305 up are accepted.
    static int version();
    // The cache file for the current data directories and language (ZOXVARNEX, when set and not
    // empty, is the whole path). Recomputed on every call.
    static QString absoluteFilePath(DatabaseType type = VarnexDatabase);

    // The cheap check every public lookup calls first: opens (and builds) the file when needed,
    // and at most once per zovarnex_ms_between_checks looks for a replaced file or changed
    // sources.
    void ensureCacheValid();
    // Whether a valid database can be opened; never builds.
    static bool isAvailable();

    // The current device's stream; opens the file first when nothing is open.
    QDataStream *&stream();
    // The stream positioned at the header block of factory `id`; null when the file cannot be
    // opened or holds no such factory.
    QDataStream *findFactory(ZoVarnexFactoryId id);
    // The stream positioned behind the type code of the entry at `offset`, the code in `type`;
    // null (type EntryTypeBase) when nothing is open or the offset lies outside the file.
    QDataStream *findEntry(int offset, ZoVarnexType &type);

    QList<ZoVarnexFactory *> *factories();
    // Every factory calls this from its constructor; the instance owns it from then on.
    void addFactory(ZoVarnexFactory *factory);

    // Header fields (read on demand): the build time in whole seconds, the update signature,
    // the builder's language and the resource directories, sorted. Zero or empty without file.
    quint32 timeStamp();
    quint32 updateSignature();
    QString language();
    QStringList allResourceDirs();

    // Closes the calling thread's database, if that thread has an instance; never creates one.
    static void clearCaches();
    // Reports corruption found while reading: logs a warning and, once per instance, rebuilds.
    // The lookup that met it computes its answer again from the rebuilt file.
    static void flagError();
    // Whether the calling thread's instance met damage in the cache file that it could not answer
    // around: a lookup met damage again in the file rebuilt for it, no rebuilt file could be
    // written, or the damage was met outside any lookup that could start over. Answers given
    // since then may be incomplete or wrong. Never reset.
    static bool hasUnrepairedDamage();
    // The calling thread's instance gets no change notifications from now on.
    static void disableAutoRebuild();
    // Whether the last change notification of the calling thread's instance named `resource`.
    static bool isChanged(const char *resource);

    // False; the builder answers true, so factories made on it are in builder mode.
    virtual bool isBuilding();

Q_SIGNALS:
    void databaseChanged();
    void databaseChanged(const QStringList &changedResources);

protected:
    void connectNotify(const QMetaMethod &signal) override;

private:
    // The private state: the cache core's own (ZoVarnexState), reached from elsewhere through
    // the named operations of zovarnexaccess_p.h.
    ZoVarnexPrivate *d_func() const;
    friend class ZoVarnexLookup;
    friend class ZoVarnexState;
    struct InertTag;
    explicit ZoVarnex(const InertTag &);
    Q_DISABLE_COPY(ZoVarnex)
    std::unique_ptr<ZoVarnexPrivate> const d;
};

// Minimum time in milliseconds between two staleness checks of one instance (1500); read anew
// on every check. Tests set it to 0.
ZOSERVICE_EXPORT extern int zovarnex_ms_between_checks;
// For host programs; nothing in this library reads it.
ZOSERVICE_EXPORT extern bool zoservice_require_zoxd;

#endif

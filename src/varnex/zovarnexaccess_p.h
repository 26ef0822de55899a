// Not an API header: what the rest of the library may ask of a cache object.
#ifndef ZOVARNEXACCESS_P_H
#define ZOVARNEXACCESS_P_H

#include "zoservice_export.h"
#include "zovarnextypes.h"

#include <QString>
#include <QStringList>

class ZoMimeTypeFactory;
class ZoServiceFactory;
class ZoServiceGroupFactory;
class ZoServiceTypeFactory;
class ZoVarnex;
class ZoVarnexFactory;
class ZoVarnexPrivate;

/*
 * The cache object's state (ZoVarnexPrivate) is the cache core's own; the service model, the
 * traders, the builder and the tools reach it only through these named operations.
 */
namespace ZoVarnexAccess
{
// The factories of a cache object, made on first use. Defined by the service model, which owns
// their classes, on top of factorySlot().
ZOSERVICE_TESTS_EXPORT ZoServiceFactory *serviceFactory(ZoVarnex *cache);
ZOSERVICE_TESTS_EXPORT ZoServiceTypeFactory *serviceTypeFactory(ZoVarnex *cache);
ZOSERVICE_TESTS_EXPORT ZoMimeTypeFactory *mimeTypeFactory(ZoVarnex *cache);
ZOSERVICE_TESTS_EXPORT ZoServiceGroupFactory *serviceGroupFactory(ZoVarnex *cache);
// Where the cache object keeps its factory of that id (services, service types, MIME types,
// menu groups); the object owns what is put there. A builder installs its own factories here.
ZOSERVICE_TESTS_EXPORT ZoVarnexFactory *&factorySlot(ZoVarnex *cache, ZoVarnexFactoryId id);

// Unique per file opened in the process: what is kept from a file's contents elsewhere is told
// apart by it.
ZOSERVICE_TESTS_EXPORT quint64 fileSerial(ZoVarnex *cache);

// The global header of the file the cache object reads (opening it if needed, never building);
// an empty record when nothing can be opened or the header is damaged.
struct StoredHeader {
    QString dataDirectories;
    QString language;
    qint64 timeStamp = 0;
    quint32 updateSignature = 0;
};
ZOSERVICE_TESTS_EXPORT StoredHeader storedHeader(ZoVarnex *cache);
// Whether the file at the cache object's path is missing or out of date now; the object's file is
// closed afterwards.
ZOSERVICE_TESTS_EXPORT bool fileOnDiskIsStale(ZoVarnex *cache);
// Whether the cache object found its file damaged once: nothing of it is to be trusted.
ZOSERVICE_TESTS_EXPORT bool wasFoundDamaged(ZoVarnex *cache);
// Takes the mapped file's pages out of this process's memory (they come back on the next read).
ZOSERVICE_TESTS_EXPORT void releaseMappedPages(ZoVarnex *cache);

// The builder (a later layer) installs these at library load, so that the cache core can rebuild
// without depending on it; see ZoVarnexPrivate::setBuilderHooks().
using RecreateHook = bool (*)(bool reuse);
using ExtraFilesHook = QStringList (*)();
ZOSERVICE_TESTS_EXPORT void setBuilderHooks(RecreateHook recreate, ExtraFilesHook extraFiles);
}

/*
 * One top-level lookup of the library (a static of the service model, a trader's query) on the
 * calling thread's cache object, from construction to destruction. The outermost one first frees
 * what earlier re-opens retired (nothing of an earlier lookup can be held any more), and runs the
 * cache check once for itself and every lookup nested in it.
 *
 * A damaged file is found only while it is read, in the middle of an answer: the report rebuilds
 * the file, but the answer already read is incomplete. run() therefore computes the answer again,
 * once, from the rebuilt file when damage was reported during the first computation; damage met
 * again (or without a rebuilt file to go to) stays reported through
 * ZoVarnex::hasUnrepairedDamage().
 */
class ZOSERVICE_TESTS_EXPORT ZoVarnexLookup
{
public:
    ZoVarnexLookup();
    ~ZoVarnexLookup();

    // True at most once, on the outermost lookup only, when damage was reported since it began
    // (or since the last true) and a newer file waits: the database is closed then, so that the
    // next read opens that file, and the caller computes its answer again.
    bool again();

    // `compute()` as one lookup, computed again after damage as again() says.
    template<typename Compute>
    static auto run(Compute compute) -> decltype(compute())
    {
        ZoVarnexLookup lookup;
        auto answer = compute();
        while (lookup.again()) {
            answer = compute();
        }
        return answer;
    }

private:
    Q_DISABLE_COPY(ZoVarnexLookup)
    ZoVarnexPrivate *m_cache = nullptr; // none during process exit
    bool m_outermost = false;
    bool m_retried = false;
    int m_reportsAtStart = 0;
};

#endif

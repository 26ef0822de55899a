#ifndef ZOBUILDVARNEX_H
#define ZOBUILDVARNEX_H

#include "zobuildvarnexinterface.h"
#include "zoservice_export.h"
#include "zovarnex.h"

#include <QString>
#include <QStringList>

#include <memory>

class ZoBuildVarnexPrivate;

/*
 * Compiles the source files of the current environment into a new cache file and replaces the
 * old one atomically. Builders of one cache file are serialized by a lock file beside it (across
 * processes) and by a mutex (across the threads of one process); a builder that had to wait
 * builds only when the file the other one wrote is stale already. Entries of unchanged files are
 * taken over from the previous file when it was built for the same data directories, language
 * and update signature.
 *
 * One object serves one recreate() call. It must run on a thread that may use ZoVarnex::self(),
 * through which the previous file is read.
 */
class ZOSERVICE_EXPORT ZoBuildVarnex : public ZoVarnex, public ZoBuildVarnexInterface
{
    Q_OBJECT
    Q_INTERFACES(ZoBuildVarnexInterface)
public:
    // What the last recreate() did, for reports and tests.
    struct Statistics {
        int parsedFiles = 0; // source files parsed by a factory
        int reusedEntries = 0; // entries taken over from the previous file
        int services = 0; // applications included
        int applications = 0;
        int serviceTypes = 0;
        int mimeTypes = 0;
        int menuGroups = 0;
        bool wrote = false; // a new file was committed
        bool waited = false; // another builder held the lock first
    };

    ZoBuildVarnex();
    ~ZoBuildVarnex() override;

    // Builds and commits the cache file; `reuse` allows taking unchanged entries over from the
    // previous file. True on success, also when another builder did the work meanwhile, and in
    // menu-test mode (nothing is written). False, with a warning, when the directory, the lock
    // or the file cannot be made or written; the previous file then stays as it was. A call made
    // while this thread is already building returns false at once.
    bool recreate(bool reuse = true);

    // The sum (mod 2^32) of the modification times in seconds of the files standing for
    // `filename`: itself when absolute, else the embedded resource of that relative path below
    // `resourceSubDir`, else every copy in the generic data directories. 0 when none is readable.
    static quint32 calcResourceHash(const QString &resourceSubDir, const QString &filename);
    // Whether the previous file may serve for reuse: same update signature, language and data
    // directories, and a header that was written.
    bool checkGlobalHeader();

    // The directories the factories read ("zoservicetypes5", "mime", "zoservices5",
    // "applications" below every data directory). Computed once per process.
    static QStringList factoryResourceDirs();
    // The same without the missing or unreadable ones. Computed once per process.
    static QStringList existingResourceDirs();
    // The MIME association files, most important first.
    static QStringList factoryExtraFiles();
    // While recreate() examines the previous file: the new file's path (local 8-bit); else null.
    static const char *varnexPath();

    // For the menu engine: the service of an application file, kept alive until this builder
    // goes away; it is not added to any factory here.
    ZoServicePtr createService(const QString &path) override;
    // For the menu engine: the absolute paths of application files it is about to ask services
    // for. A large directory is read ahead on several threads; createService() then hands out
    // what was read, exactly as it would have read it.
    void prepareServices(const QStringList &paths);
    // For the menu engine, after createService(path) gave no service: 1 when that file says
    // Hidden=true, 0 when it does not, -1 when the builder did not find out (then the file is
    // to be asked).
    int hiddenWithoutService(const QString &path) const;

    // Menu-test mode: the menu is printed instead of written, nothing is committed.
    void setMenuTestMode(bool menuTestMode);
    // The menu id whose decisions the menu engine traces.
    void setTraceId(const QString &traceId);

    bool isBuilding() override;

    Statistics statistics() const;

private:
    Q_DISABLE_COPY(ZoBuildVarnex)
    friend class ZoBuildVarnexPrivate;
    std::unique_ptr<ZoBuildVarnexPrivate> const d;
};

#endif

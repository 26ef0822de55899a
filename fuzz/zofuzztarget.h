#ifndef ZOFUZZTARGET_H
#define ZOFUZZTARGET_H

#include "zoservice.h"
#include "zoservicegroup.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class ZoTestEnvironment;

/*
 * One fuzz target: a part of the library fed with arbitrary bytes.
 *
 * The same targets serve two programs: the libFuzzer programs of the fuzz build (zofuzzmain.cpp),
 * and zofuzzreplay, which the test suite runs over every saved input (zofuzzreplay.cpp). Both give
 * the target an isolated XDG tree of its own before anything reads the environment.
 *
 * run() must survive every input. What a target finds wrong beyond a crash (a broken promise of
 * the library, such as a written value that reads back differently) it reports through
 * zoFuzzFail(), which aborts, so that the fuzzer records the input.
 */
class ZoFuzzTarget
{
public:
    virtual ~ZoFuzzTarget();

    // Prepares the tree below `env` (fixtures, a first cache); called once, before any input.
    // False when the tree cannot be prepared: the program then stops before fuzzing.
    virtual bool setUp(ZoTestEnvironment &env) = 0;
    // Feeds one input to the library.
    virtual void run(const QByteArray &input) = 0;
    // Seeds that exist only at run time (a cache file, whose format is the library's own), added
    // to the files of fuzz/corpus/NAME.
    virtual QList<QByteArray> generatedSeeds() const;
};

struct ZoFuzzTargetInfo {
    const char *name;
    std::function<std::unique_ptr<ZoFuzzTarget>()> create;
};

// Every target, by name.
const QList<ZoFuzzTargetInfo> &zoFuzzTargets();
// Null for an unknown name.
std::unique_ptr<ZoFuzzTarget> zoCreateFuzzTarget(const QString &name);

// A broken promise: prints `what` to standard error and aborts.
[[noreturn]] void zoFuzzFail(const char *what, const QString &detail = QString());

// Writes `contents` to `path` (making its directory); false when it cannot.
bool zoFuzzWriteFile(const QString &path, const QByteArray &contents);

// Replaces the system's MIME database on the data path of `env` with a few types of our own (with a
// parent and an alias), so that a cache holds a handful of MIME type entries instead of every type
// of the system: a small cache gives the fuzzer far more runs. Must run before anything in the
// process uses the MIME database, which is read once.
bool zoFuzzUseSmallMimeDatabase(ZoTestEnvironment &env);

// Calls every accessor of a service and of its actions, the way a client lists them.
void zoFuzzTouchService(const ZoServicePtr &service);
// Walks the menu below `group` as a client draws it, at most `depth` levels deep.
void zoFuzzWalkGroup(const ZoServiceGroup::Ptr &group, int depth);

/*
 * While one lives, a report of cache corruption aborts the program: for targets that read a cache
 * the library has just written, which must be sound.
 */
class ZoFuzzCorruptionGuard
{
public:
    ZoFuzzCorruptionGuard();
    ~ZoFuzzCorruptionGuard();
    ZoFuzzCorruptionGuard(const ZoFuzzCorruptionGuard &) = delete;
    ZoFuzzCorruptionGuard &operator=(const ZoFuzzCorruptionGuard &) = delete;
};

// Drops the library's messages (fuzzing produces millions of expected warnings); the guard above
// still sees them. ZOFUZZ_VERBOSE=1 keeps them.
void zoFuzzQuietMessages();

// The targets, one file each.
std::unique_ptr<ZoFuzzTarget> zoCreateDesktopFileTarget();
std::unique_ptr<ZoFuzzTarget> zoCreateConstraintTarget();
std::unique_ptr<ZoFuzzTarget> zoCreateCacheReaderTarget();
std::unique_ptr<ZoFuzzTarget> zoCreateMenuTarget();
std::unique_ptr<ZoFuzzTarget> zoCreateBuilderTarget();

#endif

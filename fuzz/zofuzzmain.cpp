// The libFuzzer program of one target (ZO_FUZZ_TARGET names it).
//
// Before anything reads the environment, the program gets an isolated XDG tree of its own below
// the temporary directory (TMPDIR), removed at a normal exit. With ZOFUZZ_SEED_DIR set, the
// target's run-time seeds are written there first, so that the fuzzer can start from them.
#include "zofuzztarget.h"

#include "zotestenvironment.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace
{
ZoFuzzTarget *s_target = nullptr;

void writeSeeds(const QList<QByteArray> &seeds)
{
    const QString dir = qEnvironmentVariable("ZOFUZZ_SEED_DIR");
    if (dir.isEmpty()) {
        return;
    }
    for (const QByteArray &seed : seeds) {
        const QString name = QString::fromLatin1(QCryptographicHash::hash(seed, QCryptographicHash::Sha1).toHex());
        if (!zoFuzzWriteFile(dir + QLatin1Char('/') + name, seed)) {
            zoFuzzFail("cannot write a seed into", dir);
        }
    }
}
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    static ZoTestEnvironment environment;
    static int appArgc = 1;
    static char *appArgv[] = {(*argv)[0], nullptr};
    static QCoreApplication app(appArgc, appArgv);
    // The library's diagnostics to standard output (the query scanner's, the builder's) would
    // drown the fuzzer's own report.
    if (qEnvironmentVariableIntValue("ZOFUZZ_VERBOSE") == 0 && !std::freopen("/dev/null", "w", stdout)) {
        zoFuzzFail("cannot silence standard output");
    }
    zoFuzzQuietMessages();
    static std::unique_ptr<ZoFuzzTarget> target = zoCreateFuzzTarget(QStringLiteral(ZO_FUZZ_TARGET));
    if (!target) {
        zoFuzzFail("unknown target", QStringLiteral(ZO_FUZZ_TARGET));
    }
    if (!target->setUp(environment)) {
        zoFuzzFail("the target's tree could not be prepared", environment.root());
    }
    writeSeeds(target->generatedSeeds());
    s_target = target.get();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    s_target->run(QByteArray::fromRawData(reinterpret_cast<const char *>(data), int(size)));
    return 0;
}

// zobuildvarnex5: builds the registry's cache for the current environment.
#include "zobuildvarnex.h"
#include "zovarnex.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <cstdio>
#include <cstdlib>

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace
{
const char usage[] =
    "Usage: zobuildvarnex5 [--noincremental] [--menutest] [--track MENU-ID] [--quiet]\n"
    "\n"
    "Builds the cache of installed services for the current environment.\n"
    "\n"
    "Options:\n"
    "  --noincremental  parse every source file again instead of reusing unchanged entries\n"
    "  --menutest       print the menu (caption path, menu id, file) instead of writing the cache\n"
    "  --track MENU-ID  trace the menu engine's decisions about MENU-ID on standard output\n"
    "  --quiet          no summary line\n"
    "  --help           show this help\n"
    "  --version        show the version\n";

struct Options {
    bool incremental = true;
    bool menuTest = false;
    bool quiet = false;
    QString traceId;
};

// 0: go on; otherwise the exit code (help and version are answered here).
int parseArguments(const QStringList &args, Options &options)
{
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("--help")) {
            std::fputs(usage, stdout);
            return -1;
        } else if (arg == QLatin1String("--version")) {
            std::printf("zobuildvarnex5 %s\n", ZOBUILDVARNEX_VERSION);
            return -1;
        } else if (arg == QLatin1String("--noincremental")) {
            options.incremental = false;
        } else if (arg == QLatin1String("--menutest")) {
            options.menuTest = true;
        } else if (arg == QLatin1String("--quiet")) {
            options.quiet = true;
        } else if (arg == QLatin1String("--track")) {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "zobuildvarnex5: --track needs a menu id\n\n%s", usage);
                return 1;
            }
            options.traceId = args.at(++i);
        } else {
            std::fprintf(stderr, "zobuildvarnex5: unknown argument \"%s\"\n\n%s", qPrintable(arg), usage);
            return 1;
        }
    }
    return 0;
}
}

int main(int argc, char **argv)
{
#ifdef __GLIBC__
    // A fixed bound for the blocks the allocator maps of their own. By default the bound rises
    // to the size of every large block freed, so that the build's many-megabyte buffers of one
    // stage come from the heaps, and what they leave there when freed is not given back: at
    // 50 000 applications that is several megabytes of the peak, for no gain in time.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);
#endif
    QCoreApplication app(argc, argv);
    // The cache core recognises its builder by this name: no staleness checks or repairs of its
    // own start a nested build here.
    QCoreApplication::setApplicationName(QStringLiteral("zobuildvarnex5"));

    Options options;
    const int parsed = parseArguments(app.arguments().mid(1), options);
    if (parsed != 0) {
        return parsed < 0 ? 0 : parsed;
    }

    QElapsedTimer timer;
    timer.start();
    const QString path = ZoVarnex::absoluteFilePath();
    ZoBuildVarnex builder;
    builder.setMenuTestMode(options.menuTest);
    if (!options.traceId.isEmpty()) {
        builder.setTraceId(options.traceId);
    }
    if (!builder.recreate(options.incremental)) {
        std::fprintf(stderr, "zobuildvarnex5: could not build the cache %s\n", qPrintable(path));
        return 1;
    }
    if (!options.quiet) {
        const ZoBuildVarnex::Statistics stats = builder.statistics();
        if (stats.wrote) {
            std::fprintf(stderr,
                         "zobuildvarnex5: %s: %d services (%d applications), %d service types, %d MIME types, "
                         "%d menu groups; %d files parsed, %d entries reused; %lld ms\n",
                         qPrintable(path), stats.services, stats.applications, stats.serviceTypes, stats.mimeTypes,
                         stats.menuGroups,
                         stats.parsedFiles, stats.reusedEntries, static_cast<long long>(timer.elapsed()));
        } else if (options.menuTest) {
            std::fprintf(stderr, "zobuildvarnex5: menu test, nothing written; %lld ms\n",
                         static_cast<long long>(timer.elapsed()));
        } else {
            std::fprintf(stderr, "zobuildvarnex5: %s: already rebuilt by another builder; %lld ms\n",
                         qPrintable(path), static_cast<long long>(timer.elapsed()));
        }
    }
    // The cache is committed and every lock released: what is left is freeing the entries,
    // dictionaries and tables of the build one by one, a sizeable part of the run for a large
    // tree, and the operating system reclaims the memory at once. (The library's in-process
    // rebuilds go through the destructors as usual.)
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(0);
}

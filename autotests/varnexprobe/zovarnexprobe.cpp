#include "zovarnex.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <cstdlib>

namespace
{
// Runs after the cache's per-thread holder is gone, as destructors of a client's globals do.
void duringExit()
{
    ZoVarnex *db = ZoVarnex::self();
    if (!db) {
        std::fputs("during exit: null\n", stdout);
        std::fflush(stdout);
        return;
    }
    db->ensureCacheValid();
    const bool inert = !db->findFactory(FactoryService) && !ZoVarnex::isAvailable() && db->timeStamp() == 0
        && db->language().isEmpty() && db->factories()->isEmpty() && ZoVarnex::self() == db;
    std::fputs(inert ? "during exit: inert\n" : "during exit: reads\n", stdout);
    std::fflush(stdout);
}
}

// zovarnexprobe path          prints ZoVarnex::absoluteFilePath()
// zovarnexprobe exit          reads the cache, then uses self() again during process exit
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    QTextStream out(stdout);
    if (args.value(1) == QLatin1String("path")) {
        out << ZoVarnex::absoluteFilePath() << '\n';
        return 0;
    }
    if (args.value(1) == QLatin1String("exit")) {
        // Registered before the holder exists, so it runs after the holder is destroyed.
        std::atexit(duringExit);
        out << "before: " << (ZoVarnex::isAvailable() ? "available" : "missing") << '\n';
        out.flush();
        return 0;
    }
    fprintf(stderr, "usage: zovarnexprobe path|exit\n");
    return 2;
}

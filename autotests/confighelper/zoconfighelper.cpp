// zoconfighelper FILE GROUP PREFIX COUNT
// Writes the keys PREFIX0 .. PREFIX<COUNT-1> (value: the index) into GROUP of FILE through one
// long-lived configuration object, syncing after every key. Exit code 0 when every sync succeeded.
//
// zoconfighelper --visibility DESKTOPFILE MENUID INTERVAL
// A long-lived client: the service of DESKTOPFILE, with the menu id MENUID, answers "hidden" or
// "shown" (its noDisplay()) on standard output for every line read from standard input, with the
// cache's check interval set to INTERVAL milliseconds. Ends at the end of its input.
#include "zoconfig.h"
#include "zoconfiggroup.h"
#include "zoservice.h"
#include "zovarnex.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

namespace
{
int answerVisibility(const QStringList &args)
{
    if (args.size() != 5) {
        return 2;
    }
    zovarnex_ms_between_checks = args.at(4).toInt();
    const ZoServicePtr service(new ZoService(args.at(2)));
    service->setMenuId(args.at(3));
    char line[256];
    while (std::fgets(line, sizeof(line), stdin)) {
        std::puts(service->noDisplay() ? "hidden" : "shown");
        std::fflush(stdout);
    }
    return 0;
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.value(1) == QLatin1String("--visibility")) {
        return answerVisibility(args);
    }
    if (args.size() != 5) {
        return 2;
    }
    ZoConfig config(args.at(1), ZoConfig::SimpleConfig);
    ZoConfigGroup group(&config, args.at(2));
    const int count = args.at(4).toInt();
    for (int i = 0; i < count; ++i) {
        group.writeEntry(args.at(3) + QString::number(i), i);
        if (!config.sync()) {
            return 1;
        }
    }
    return 0;
}

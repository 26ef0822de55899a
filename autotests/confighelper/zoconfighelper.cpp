// zoconfighelper FILE GROUP PREFIX COUNT
// Writes the keys PREFIX0 .. PREFIX<COUNT-1> (value: the index) into GROUP of FILE through one
// long-lived configuration object, syncing after every key. Exit code 0 when every sync succeeded.
#include "zoconfig.h"
#include "zoconfiggroup.h"

#include <QCoreApplication>
#include <QStringList>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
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

// zoautostarthelper NAME SETTING VALUE
// Opens the autostart entry NAME, prints "ready", waits for one line on standard input (so
// that several helpers change the entry at the same moment), then makes one change and writes it.
// SETTING: hidden (VALUE true or false), command, name, tryexec, phase (0, 1, 2).
// Exit code 0 when the change was written, 1 when it was not, 2 on wrong usage.
#include "zoautostart.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() != 4) {
        return 2;
    }
    ZoAutostart entry(args.at(1));
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof(line), stdin)) {
        return 2;
    }
    const QString &setting = args.at(2);
    const QString &value = args.at(3);
    if (setting == QLatin1String("hidden")) {
        entry.setAutostarts(value != QLatin1String("true"));
    } else if (setting == QLatin1String("command")) {
        entry.setCommand(value);
    } else if (setting == QLatin1String("name")) {
        entry.setVisibleName(value);
    } else if (setting == QLatin1String("tryexec")) {
        entry.setCommandToCheck(value);
    } else if (setting == QLatin1String("phase")) {
        entry.setStartPhase(ZoAutostart::StartPhase(value.toInt()));
    } else {
        return 2;
    }
    return entry.sync() ? 0 : 1;
}

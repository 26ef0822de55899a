// zoquery: asks the registry what a client would ask.
#include <QCoreApplication>
#include <QStandardPaths>
#include <QTextStream>

#include <cstdio>

namespace
{
const char usage[] =
    "Usage: zoquery [--json] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  report        what the registry holds for the current user\n"
    "\n"
    "Options:\n"
    "  --help        show this help\n"
    "  --version     show the version\n";

int report()
{
    QTextStream out(stdout);
    out << "ZoService " << ZOQUERY_VERSION << "\n";
    out << "data directories: "
        << QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).join(QLatin1Char(':')) << "\n";
    out << "cache directory: " << QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation) << "\n";
    return 0;
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.isEmpty()) {
        std::fputs(usage, stderr);
        return 2;
    }
    const QString command = args.first();
    if (command == QLatin1String("--help")) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (command == QLatin1String("--version")) {
        std::printf("zoquery %s\n", ZOQUERY_VERSION);
        return 0;
    }
    if (command == QLatin1String("report")) {
        return report();
    }
    std::fprintf(stderr, "zoquery: unknown command \"%s\"\n\n%s", qPrintable(command), usage);
    return 2;
}

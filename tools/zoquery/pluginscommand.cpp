// zoquery plugins: the installed plugins the plugin trader finds.
#include "subcommands.h"
#include "zoqueryoutput.h"

#include "zoaboutperson.h"
#include "zoplugininfo.h"
#include "zoplugintrader.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace
{
// Reads the arguments in one pass, puts one query to the plugin trader and writes the valid
// results to out, as ids or as JSON objects. The trader is asked only after every argument has
// been accepted, so a usage error costs no search and leaves out untouched. Errors take a separate
// path: usage text to standard error and status 2.
const char pluginsUsage[] =
    "Usage: zoquery [--json] plugins SUBDIR [--type SERVICETYPE] [--constraint TEXT]\n"
    "\n"
    "The plugins in the plugin sub-directory SUBDIR of every plugin search path (SUBDIR may also\n"
    "be a directory path of its own), one plugin id a line, in the order they are found.\n"
    "Plugins are read by their metadata only; none is loaded.\n"
    "\n"
    "  --type SERVICETYPE    only plugins offering SERVICETYPE\n"
    "  --constraint TEXT     only plugins satisfying TEXT, a constraint of the query language\n"
    "  --json                a JSON array of objects: id, name, description, version, category,\n"
    "                        license, authors, serviceTypes, enabledByDefault, libraryPath\n"
    "  --help                show this help\n"
    "\n"
    "Exit status: 0 success (also for an empty list or an unknown SUBDIR), 2 wrong usage.\n";

// Returns the exit status so that a caller can report and leave in one statement.
int pluginsUsageError(const QString &message)
{
    std::fprintf(stderr, "zoquery: %s\n\n%s", qPrintable(message), pluginsUsage);
    return 2;
}

// Builds the JSON form of one plugin. QJsonObject keeps its keys sorted, so the order of the
// inserts does not show in the output; the names must match the list in the usage text.
QJsonObject pluginObject(const ZoPluginInfo &info)
{
    QJsonArray authors;
    // The named list keeps the authors alive after the temporary metadata object is gone.
    const QList<ZoAboutPerson> people = info.toMetaData().authors();
    for (const ZoAboutPerson &person : people) {
        authors.append(QJsonObject{{QStringLiteral("name"), person.name()}, {QStringLiteral("email"), person.emailAddress()}});
    }
    QJsonObject object;
    object.insert(QStringLiteral("id"), info.pluginName());
    object.insert(QStringLiteral("name"), info.name());
    object.insert(QStringLiteral("description"), info.comment());
    object.insert(QStringLiteral("version"), info.version());
    object.insert(QStringLiteral("category"), info.category());
    object.insert(QStringLiteral("license"), info.license());
    object.insert(QStringLiteral("authors"), authors);
    object.insert(QStringLiteral("serviceTypes"), QJsonArray::fromStringList(info.serviceTypes()));
    object.insert(QStringLiteral("enabledByDefault"), info.isPluginEnabledByDefault());
    object.insert(QStringLiteral("libraryPath"), info.libraryPath());
    return object;
}

}

int zoqueryPlugins(const QStringList &args, bool json, QByteArray &out)
{
    QStringList positional;
    QString serviceType;
    QString constraint;
    // Set by a bare "--"; from then on even an argument such as "--type" is taken as SUBDIR.
    bool optionsEnded = false;
    // Counts by index because optionValue() is handed the position along with the list.
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (optionsEnded || !arg.startsWith(QLatin1String("--"))) {
            positional.append(arg);
        } else if (arg == QLatin1String("--")) {
            optionsEnded = true;
        } else if (arg == QLatin1String("--help")) {
            // Leaves at once, so the order matters: "--help --bogus" prints help with status 0,
            // while "--bogus --help" fails with 2.
            out = pluginsUsage;
            return 0;
        } else if (arg == QLatin1String("--json")) {
            // Only ever switched on, so a --json given before the command name stays in force.
            json = true;
        } else if (ZoQueryOutput::isOption(arg, QStringLiteral("--type"))) {
            if (!ZoQueryOutput::optionValue(args, i, QStringLiteral("--type"), serviceType)) {
                return pluginsUsageError(QStringLiteral("--type needs a service type"));
            }
        } else if (ZoQueryOutput::isOption(arg, QStringLiteral("--constraint"))) {
            if (!ZoQueryOutput::optionValue(args, i, QStringLiteral("--constraint"), constraint)) {
                return pluginsUsageError(QStringLiteral("--constraint needs a text"));
            }
        } else {
            return pluginsUsageError(QStringLiteral("unknown option \"%1\"").arg(arg));
        }
    }
    // Also guarantees that first() below has an element.
    if (positional.size() != 1) {
        return pluginsUsageError(QStringLiteral("plugins takes 1 argument, %1 given").arg(positional.size()));
    }

    // A filter that was not given is passed as a null string.
    const QList<ZoPluginInfo> plugins = ZoPluginTrader::self()->query(positional.first(), serviceType, constraint);
    if (json) {
        QJsonArray array;
        for (const ZoPluginInfo &info : plugins) {
            if (info.isValid()) {
                array.append(pluginObject(info));
            }
        }
        // With no valid plugin this is still an empty array, whereas the text form adds nothing.
        out = QJsonDocument(array).toJson(QJsonDocument::Indented);
    } else {
        for (const ZoPluginInfo &info : plugins) {
            if (info.isValid()) {
                out += info.pluginName().toUtf8() + '\n';
            }
        }
    }
    return 0;
}

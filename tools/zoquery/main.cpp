// zoquery: asks the registry what a client would ask.
#include "zoapplicationtrader.h"
#include "zoconfig.h"
#include "zoconfiggroup.h"
#include "zomimetypetrader.h"
#include "zoservice.h"
#include "zoservicetype.h"
#include "zoservicetypetrader.h"
#include "zovarnex.h"
#include "zovarnexfactory.h"

#include "menucommand.h"
#include "subcommands.h"
#include "zoservicegroup.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

#include <unistd.h>

namespace
{
const char usage[] =
    "Usage: zoquery [--json] COMMAND [ARGS]\n"
    "\n"
    "Commands:\n"
    "  mime MIMETYPE [--generic TYPE] [--constraint TEXT]\n"
    "                        services for the MIME type offering TYPE (default Application), best first\n"
    "  default MIMETYPE      the preferred application for the MIME type\n"
    "  type SERVICETYPE [--constraint TEXT]\n"
    "                        services offering the service type, best first\n"
    "                        (--constraint-file FILE reads TEXT from FILE, - for standard input;\n"
    "                        for constraints longer than a command line allows)\n"
    "  apps                  every application shown in the current desktop\n"
    "  service ID            one service by storage id, menu id, path or desktop name\n"
    "  set-default MIMETYPE ID\n"
    "                        make the application ID the user's default for the MIME type\n"
    "  menu [PATH]           the menu tree below PATH (the root by default), in layout order\n"
    "  report                what the registry holds for the current user\n"
    "\n"
    "Options:\n"
    "  --json                JSON output: an array of services (an object for service)\n"
    "  --help                show this help\n"
    "  --version             show the version\n"
    "\n"
    "Lists print one storage id per line. Exit status: 0 success (also for an empty list),\n"
    "1 nothing found (default, service), an unknown MIME type or service type, or a failed\n"
    "write (set-default), 2 wrong usage.\n";

enum ExitStatus {
    Success = 0,
    NotFound = 1,
    UsageError = 2,
};

struct Invocation {
    bool json = false;
    QString command;
    QStringList arguments; // positional
    QString genericType = QStringLiteral("Application");
    QString constraint;
    bool hasGeneric = false;
    bool hasConstraint = false;
};

int usageError(const QString &message)
{
    std::fprintf(stderr, "zoquery: %s\n\n%s", qPrintable(message), usage);
    return UsageError;
}

// The value of "--name VALUE" or "--name=VALUE" at args[i]; advances i past it.
bool takeValue(const QStringList &args, int &i, const QString &name, QString &value)
{
    const QString &arg = args.at(i);
    if (arg == name) {
        if (i + 1 >= args.size()) {
            return false;
        }
        value = args.at(++i);
        return true;
    }
    value = arg.mid(name.size() + 1);
    return true;
}

// Longer than any sensible query, short enough to hold in memory without a second thought.
constexpr qint64 MaxConstraintFileSize = 16 * 1024 * 1024;

bool readConstraintFile(const QString &fileName, QString &constraint)
{
    QFile file;
    const bool opened = fileName == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly)
                                                        : (file.setFileName(fileName), file.open(QIODevice::ReadOnly));
    if (!opened) {
        return false;
    }
    const QByteArray bytes = file.read(MaxConstraintFileSize + 1);
    if (bytes.size() > MaxConstraintFileSize) {
        return false;
    }
    constraint = QString::fromUtf8(bytes).trimmed();
    return true;
}

// Success, or the exit status to end with (help and version end with Success here).
int parseArguments(const QStringList &args, Invocation &inv, bool &done)
{
    done = false;
    bool optionsEnded = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (optionsEnded || !arg.startsWith(QLatin1String("--"))) {
            if (inv.command.isEmpty()) {
                inv.command = arg;
            } else {
                inv.arguments.append(arg);
            }
            continue;
        }
        if (arg == QLatin1String("--")) {
            optionsEnded = true;
        } else if (arg == QLatin1String("--help")) {
            std::fputs(usage, stdout);
            done = true;
            return Success;
        } else if (arg == QLatin1String("--version")) {
            std::printf("zoquery %s\n", ZOQUERY_VERSION);
            done = true;
            return Success;
        } else if (arg == QLatin1String("--json")) {
            inv.json = true;
        } else if (arg == QLatin1String("--generic") || arg.startsWith(QLatin1String("--generic="))) {
            if (!takeValue(args, i, QStringLiteral("--generic"), inv.genericType)) {
                return usageError(QStringLiteral("--generic needs a service type"));
            }
            inv.hasGeneric = true;
        } else if (arg == QLatin1String("--constraint") || arg.startsWith(QLatin1String("--constraint="))) {
            if (!takeValue(args, i, QStringLiteral("--constraint"), inv.constraint)) {
                return usageError(QStringLiteral("--constraint needs a text"));
            }
            inv.hasConstraint = true;
        } else if (arg == QLatin1String("--constraint-file") || arg.startsWith(QLatin1String("--constraint-file="))) {
            QString fileName;
            if (!takeValue(args, i, QStringLiteral("--constraint-file"), fileName)) {
                return usageError(QStringLiteral("--constraint-file needs a file name"));
            }
            if (!readConstraintFile(fileName, inv.constraint)) {
                std::fprintf(stderr, "zoquery: cannot read the constraint from \"%s\"\n", qPrintable(fileName));
                return NotFound;
            }
            inv.hasConstraint = true;
        } else {
            return usageError(QStringLiteral("unknown option \"%1\"").arg(arg));
        }
    }
    return Success;
}

// ---------------------------------------------------------------------------------------------
// Output

QJsonObject serviceObject(const ZoServicePtr &service)
{
    QJsonObject object;
    object.insert(QStringLiteral("storageId"), service->storageId());
    object.insert(QStringLiteral("name"), service->name());
    object.insert(QStringLiteral("entryPath"), service->entryPath());
    object.insert(QStringLiteral("desktopEntryName"), service->desktopEntryName());
    object.insert(QStringLiteral("menuId"), service->menuId());
    // exec() warns about an application without a command line; asking the property does not.
    object.insert(QStringLiteral("exec"), service->property(QStringLiteral("Exec")).toString());
    object.insert(QStringLiteral("type"), service->type());
    object.insert(QStringLiteral("icon"), service->icon());
    object.insert(QStringLiteral("comment"), service->comment());
    object.insert(QStringLiteral("genericName"), service->genericName());
    object.insert(QStringLiteral("serviceTypes"), QJsonArray::fromStringList(service->serviceTypes()));
    object.insert(QStringLiteral("noDisplay"), service->noDisplay());
    object.insert(QStringLiteral("allowAsDefault"), service->allowAsDefault());
    return object;
}

// The answer, written to standard output once the library calls are done: the query scanner
// reports bytes it does not recognise on standard output, which must not mix with it.
QByteArray answer;

void writeOut(const QByteArray &bytes)
{
    answer += bytes;
}

// While it lives, whatever the library prints to standard output goes to standard error.
class StdoutToStderr
{
public:
    StdoutToStderr()
    {
        std::fflush(stdout);
        m_saved = ::dup(STDOUT_FILENO);
        if (m_saved >= 0) {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
        }
    }
    ~StdoutToStderr()
    {
        std::fflush(stdout);
        if (m_saved >= 0) {
            ::dup2(m_saved, STDOUT_FILENO);
            ::close(m_saved);
        }
    }

private:
    Q_DISABLE_COPY(StdoutToStderr)
    int m_saved = -1;
};

int printList(const Invocation &inv, const QList<ZoServicePtr> &services)
{
    if (inv.json) {
        QJsonArray array;
        for (const ZoServicePtr &service : services) {
            array.append(serviceObject(service));
        }
        writeOut(QJsonDocument(array).toJson(QJsonDocument::Indented));
        return Success;
    }
    QByteArray text;
    for (const ZoServicePtr &service : services) {
        text += service->storageId().toUtf8();
        text += '\n';
    }
    writeOut(text);
    return Success;
}

int printOne(const Invocation &inv, const ZoServicePtr &service)
{
    if (inv.json) {
        writeOut(QJsonDocument(serviceObject(service)).toJson(QJsonDocument::Indented));
    } else {
        writeOut(service->storageId().toUtf8() + '\n');
    }
    return Success;
}

int printDefault(const Invocation &inv, const ZoServicePtr &service)
{
    if (inv.json) {
        return printList(inv, QList<ZoServicePtr>{service});
    } else {
        writeOut(service->storageId().toUtf8() + '\n');
    }
    return Success;
}

// ---------------------------------------------------------------------------------------------
// Commands

bool isKnownMimeType(const QString &mimeType)
{
    const QMimeDatabase db;
    if (db.mimeTypeForName(mimeType).isValid() || mimeType.startsWith(QLatin1String("x-scheme-handler/"))) {
        return true;
    }
    // MIME type names are case-insensitive; the database knows only its own spelling.
    const QList<QMimeType> types = db.allMimeTypes();
    return std::any_of(types.cbegin(), types.cend(), [&mimeType](const QMimeType &type) {
        const QStringList aliases = type.aliases();
        return type.name().compare(mimeType, Qt::CaseInsensitive) == 0
            || aliases.contains(mimeType, Qt::CaseInsensitive);
    });
}

int notFound(const QString &message)
{
    std::fprintf(stderr, "zoquery: %s\n", qPrintable(message));
    return NotFound;
}

int commandMime(const Invocation &inv)
{
    const QString &mimeType = inv.arguments.at(0);
    const QList<ZoServicePtr> services = ZoMimeTypeTrader::self()->query(mimeType, inv.genericType, inv.constraint);
    if (!isKnownMimeType(mimeType)) {
        return notFound(QStringLiteral("unknown MIME type \"%1\"").arg(mimeType));
    }
    if (inv.hasGeneric && !ZoServiceType::serviceType(inv.genericType)) {
        return notFound(QStringLiteral("unknown service type \"%1\"").arg(inv.genericType));
    }
    return printList(inv, services);
}

int commandDefault(const Invocation &inv)
{
    const QString &mimeType = inv.arguments.at(0);
    const ZoServicePtr service = ZoApplicationTrader::preferredService(mimeType);
    if (!service) {
        if (!isKnownMimeType(mimeType)) {
            return notFound(QStringLiteral("unknown MIME type \"%1\"").arg(mimeType));
        }
        return notFound(QStringLiteral("no application for \"%1\"").arg(mimeType));
    }
    return printDefault(inv, service);
}

int commandType(const Invocation &inv)
{
    const QString &serviceType = inv.arguments.at(0);
    const QList<ZoServicePtr> services = ZoServiceTypeTrader::self()->query(serviceType, inv.constraint);
    if (services.isEmpty() && !ZoServiceType::serviceType(serviceType)) {
        return notFound(QStringLiteral("unknown service type \"%1\"").arg(serviceType));
    }
    return printList(inv, services);
}

int commandApps(const Invocation &inv)
{
    return printList(inv, ZoApplicationTrader::query());
}

int commandService(const Invocation &inv)
{
    const QString &id = inv.arguments.at(0);
    const ZoServicePtr service = id.isEmpty() ? ZoServicePtr() : ZoService::serviceByStorageId(id);
    if (!service || !service->isValid()) {
        return notFound(QStringLiteral("no service \"%1\"").arg(id));
    }
    return printOne(inv, service);
}

// Whether the user's file names `storageId` alone as the type's default, read back from disk.
bool defaultWasWritten(const QString &mimeType, const QString &storageId)
{
    const ZoConfig mimeApps(QStringLiteral("mimeapps.list"), ZoConfig::SimpleConfig, QStandardPaths::GenericConfigLocation);
    const ZoConfigGroup defaults(&mimeApps, QStringLiteral("Default Applications"));
    return defaults.readXdgListEntry(mimeType) == QStringList{storageId};
}

int commandSetDefault(const Invocation &inv)
{
    const QString &mimeType = inv.arguments.at(0);
    const QString &id = inv.arguments.at(1);
    if (!isKnownMimeType(mimeType)) {
        return notFound(QStringLiteral("unknown MIME type \"%1\"").arg(mimeType));
    }
    const ZoServicePtr service = id.isEmpty() ? ZoServicePtr() : ZoService::serviceByStorageId(id);
    if (!service || !service->isValid()) {
        return notFound(QStringLiteral("no service \"%1\"").arg(id));
    }
    ZoApplicationTrader::setPreferredService(mimeType, service);
    if (!defaultWasWritten(mimeType, service->storageId())) {
        return notFound(QStringLiteral("could not write the default for \"%1\" into %2")
                            .arg(mimeType, QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                                     + QLatin1String("/mimeapps.list")));
    }
    return Success;
}

// ---------------------------------------------------------------------------------------------
// Report

int countEntries(ZoVarnexFactoryId id)
{
    const QList<ZoVarnexFactory *> *factories = ZoVarnex::self()->factories();
    for (ZoVarnexFactory *factory : *factories) {
        if (factory->factoryTypeId() == id) {
            return factory->allEntries().count();
        }
    }
    return -1;
}

// The groups reachable from `group`, itself included; bounded against a damaged cache.
int countGroups(const ZoServiceGroupPtr &group, int depth)
{
    if (!group || depth > 64) {
        return 0;
    }
    int count = 1;
    const auto children = group->groupEntries(ZoServiceGroup::SortItems);
    for (const auto &child : children) {
        count += countGroups(child, depth + 1);
    }
    return count;
}

int commandReport()
{
    QString text;
    QTextStream out(&text);
    ZoVarnex::self()->ensureCacheValid();
    const QString path = ZoVarnex::absoluteFilePath();
    const QFileInfo cacheFile(path);

    out << "ZoService " << ZOQUERY_VERSION << "\n";
    out << "data directories: "
        << QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).join(QLatin1Char(':')) << "\n";
    out << "cache: " << path << " (" << (cacheFile.exists() ? QString::number(cacheFile.size()) + QLatin1String(" bytes") : QStringLiteral("missing"))
        << ")\n";

    const QList<ZoServicePtr> services = ZoService::allServices();
    int applications = 0;
    for (const ZoServicePtr &service : services) {
        applications += service->isApplication() ? 1 : 0;
    }
    out << "services: " << services.count() << "\n";
    out << "applications: " << applications << " (" << ZoApplicationTrader::query().count()
        << " shown in this desktop)\n";
    out << "service types: " << ZoServiceType::allServiceTypes().count() << "\n";
    // Any MIME lookup brings the MIME type factory in.
    ZoMimeTypeTrader::self()->preferredService(QStringLiteral("text/plain"));
    out << "MIME types: " << qMax(0, countEntries(FactoryMimeType)) << "\n";

    const ZoServiceGroupPtr root = ZoServiceGroup::root();
    if (root) {
        out << "menu groups: " << countGroups(root, 0) << "\n";
        out << "menu:\n";
        const auto children = root->groupEntries(ZoServiceGroup::SortItems);
        for (const auto &child : children) {
            out << "  " << child->caption() << "\n";
        }
    } else {
        out << "menu: not available\n";
    }

    out << "preferred applications:\n";
    const char *const types[] = {"text/plain",      "text/html",       "image/png",
                                 "application/pdf", "inode/directory", "x-scheme-handler/https"};
    for (const char *type : types) {
        const ZoServicePtr service = ZoApplicationTrader::preferredService(QLatin1String(type));
        out << "  " << QLatin1String(type) << ": " << (service ? service->storageId() : QStringLiteral("(none)")) << "\n";
    }
    out.flush();
    writeOut(text.toUtf8());
    return Success;
}

// ---------------------------------------------------------------------------------------------
// Dispatch

struct Command {
    const char *name;
    int minArguments;
    int maxArguments;
    bool takesGeneric;
    bool takesConstraint;
    int (*run)(const Invocation &);
};

int runReport(const Invocation &)
{
    return commandReport();
}

int commandMenu(const Invocation &inv)
{
    const ZoQueryMenuResult result = zoqueryMenu(inv.arguments.value(0), inv.json);
    if (result.status != 0) {
        return notFound(result.error);
    }
    writeOut(result.output);
    return Success;
}

const Command commands[] = {
    {"mime", 1, 1, true, true, commandMime},
    {"default", 1, 1, false, false, commandDefault},
    {"type", 1, 1, false, true, commandType},
    {"apps", 0, 0, false, false, commandApps},
    {"service", 1, 1, false, false, commandService},
    {"set-default", 2, 2, false, false, commandSetDefault},
    {"menu", 0, 1, false, false, commandMenu},
    {"report", 0, 0, false, false, runReport},
};

// Commands that parse their own options.
const struct {
    const char *name;
    ZoQuerySubcommand run;
} subcommands[] = {
    {nullptr, nullptr},
};

ZoQuerySubcommand findSubcommand(const QString &name)
{
    for (const auto &entry : subcommands) {
        if (entry.name && name == QLatin1String(entry.name)) {
            return entry.run;
        }
    }
    return nullptr;
}

// The position of the command's name among the arguments when it is a command with options
// of its own (only --json may come before it), or -1.
int subcommandIndex(const QStringList &args)
{
    for (int i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--json")) {
            continue;
        }
        return findSubcommand(args.at(i)) ? i : -1;
    }
    return -1;
}

int dispatch(const Invocation &inv)
{
    for (const Command &command : commands) {
        if (inv.command != QLatin1String(command.name)) {
            continue;
        }
        if (inv.arguments.size() < command.minArguments || inv.arguments.size() > command.maxArguments) {
            const QString expected = command.minArguments == command.maxArguments
                ? QString::number(command.minArguments)
                : QStringLiteral("%1 to %2").arg(command.minArguments).arg(command.maxArguments);
            return usageError(QStringLiteral("%1 takes %2 argument(s), %3 given")
                                  .arg(inv.command, expected)
                                  .arg(inv.arguments.size()));
        }
        if ((inv.hasGeneric && !command.takesGeneric) || (inv.hasConstraint && !command.takesConstraint)) {
            return usageError(QStringLiteral("%1 takes no %2").arg(inv.command, inv.hasGeneric && !command.takesGeneric
                                                                               ? QStringLiteral("--generic")
                                                                               : QStringLiteral("--constraint")));
        }
        return command.run(inv);
    }
    return usageError(QStringLiteral("unknown command \"%1\"").arg(inv.command));
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zoquery"));

    const QStringList args = app.arguments().mid(1);
    const int sub = subcommandIndex(args);
    if (sub >= 0) {
        int status;
        {
            const StdoutToStderr guard;
            status = findSubcommand(args.at(sub))(args.mid(sub + 1), sub > 0, answer);
        }
        std::fwrite(answer.constData(), 1, size_t(answer.size()), stdout);
        return status;
    }

    Invocation inv;
    bool done = false;
    const int parsed = parseArguments(args, inv, done);
    if (parsed != Success || done) {
        return parsed;
    }
    if (inv.command.isEmpty()) {
        return usageError(QStringLiteral("no command given"));
    }
    int status;
    {
        const StdoutToStderr guard;
        status = dispatch(inv);
    }
    std::fwrite(answer.constData(), 1, size_t(answer.size()), stdout);
    return status;
}

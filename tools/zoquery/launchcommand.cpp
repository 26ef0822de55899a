/*
 * Resolves command line arguments to applications and starts them, or only describes the processes
 * in a dry run. Both commands parse their options the same way, end up with a service and a list
 * of URLs, and hand these to a Runner. The open command finds the service from each argument's
 * type and groups the arguments by service, while launch takes the service from its first
 * argument. The Runner collects the results of its run() calls, and write() puts them into the
 * output at the end, so it has to be called last.
 */
#include "launchcommand.h"
#include "subcommands.h"

#include "zoapplicationtrader.h"
#include "zoexecline.h"
#include "zoprocesslauncher.h"
#include "zoqueryoutput.h"
#include "zoservice.h"
#include "zoshell.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace
{
const char openUsage[] =
    "Usage: zoquery [--json] open [--dry-run] FILE|URL...\n"
    "\n"
    "Starts the preferred application of each argument's type: a file's type by its content and\n"
    "name, x-scheme-handler/SCHEME for a URL. Arguments that go to the same application are given\n"
    "to it together, as its command line asks for them (one process per file for %f and %u).\n";

const char launchUsage[] =
    "Usage: zoquery [--json] launch [--dry-run] ID [FILE|URL...]\n"
    "\n"
    "Starts the application ID (storage id, menu id, desktop file path or desktop name) with the\n"
    "files or URLs given.\n";

// Shared tail of both usage texts: it is printed straight after openUsage or launchUsage, which is
// why it begins with an empty line.
const char commonOptions[] =
    "\n"
    "Options:\n"
    "  --dry-run   print each process that would be started (its arguments, working directory\n"
    "              and the variables set in its environment) and start nothing\n"
    "  --json      one JSON object per process, in an array: \"service\", \"argv\",\n"
    "              \"workingDirectory\", \"environment\" (and \"pid\" once started)\n"
    "  --help      show this help\n"
    "\n"
    "Exit status: 0 when everything was started, 1 when nothing handles an argument or a start\n"
    "failed, 2 wrong usage.\n";

// These values are returned as the result of both commands, so they must stay in step with the
// exit statuses promised in commonOptions.
enum Status {
    Success = 0,
    Failure = 1,
    UsageError = 2,
};

struct Options {
    bool json = false;
    bool dryRun = false;
    bool help = false;
    QStringList positional;
};

void message(const QString &text)
{
    std::fprintf(stderr, "zoquery: %s\n", qPrintable(text));
}

int usageError(const QString &text, const char *usage)
{
    std::fprintf(stderr, "zoquery: %s\n\n%s%s", qPrintable(text), usage, commonOptions);
    return UsageError;
}

// Returns false only for an unknown option, with the message already printed and status set;
// otherwise status is not touched. Only words beginning with "--" are options, so "-h" lands in
// positional. Options may also follow positional arguments: "a.txt --dry-run" is a dry run on
// a.txt.
bool parseOptions(const QStringList &args, bool json, Options &options, const char *usage, int &status)
{
    options.json = json;
    bool optionsEnded = false;
    for (const QString &arg : args) {
        if (optionsEnded || !arg.startsWith(QLatin1String("--"))) {
            options.positional.append(arg);
        } else if (arg == QLatin1String("--")) {
            optionsEnded = true;
        } else if (arg == QLatin1String("--dry-run")) {
            options.dryRun = true;
        } else if (arg == QLatin1String("--json")) {
            options.json = true;
        } else if (arg == QLatin1String("--help")) {
            // Only noted here, so parsing goes on and an unknown option after --help is still a
            // usage error.
            options.help = true;
        } else {
            status = usageError(QStringLiteral("unknown option \"%1\"").arg(arg), usage);
            return false;
        }
    }
    return true;
}

// Serves both as the name shown to the user and as the key by which zoqueryOpen() decides that two
// services are the same.
QString serviceId(const ZoServicePtr &service)
{
    return service->storageId();
}

// Describes a process before it is started; Runner::run() adds "pid" afterwards, so a dry run has
// no such key.
QJsonObject commandObject(const ZoServicePtr &service, const ZoLaunchCommand &command)
{
    QJsonObject object;
    object.insert(QStringLiteral("service"), serviceId(service));
    object.insert(QStringLiteral("argv"), QJsonArray::fromStringList(QStringList{command.program} + command.arguments));
    object.insert(QStringLiteral("workingDirectory"), command.workingDirectory);
    QJsonObject environment;
    // The second argument is the same one that Runner::run() passes to start(). Change them
    // together, or the description may no longer match the process.
    const QStringList added = ZoProcessLauncher::addedEnvironment(command, QByteArray());
    for (const QString &entry : added) {
        // Splits at the first "=" only, since a value may contain more of them: "A=b=c" becomes
        // the key "A" with the value "b=c".
        const int eq = entry.indexOf(QLatin1Char('='));
        environment.insert(entry.left(eq), entry.mid(eq + 1));
    }
    object.insert(QStringLiteral("environment"), environment);
    return object;
}

// The process as an equivalent shell line, every word quoted.
QString commandLine(const ZoLaunchCommand &command)
{
    QString line;
    if (!command.workingDirectory.isEmpty()) {
        // With "&&" the program does not run in the wrong directory if cd fails. A full line looks
        // like: cd DIR && env NAME=VALUE PROGRAM ARGUMENT.
        line += QLatin1String("cd ") + ZoShell::quoteArg(command.workingDirectory) + QLatin1String(" && ");
    }
    const QStringList added = ZoProcessLauncher::addedEnvironment(command, QByteArray());
    if (!added.isEmpty()) {
        line += QLatin1String("env ") + ZoShell::joinArgs(added) + QLatin1Char(' ');
    }
    return line + ZoShell::joinArgs(QStringList{command.program} + command.arguments);
}

// Starts (or, dry, describes) `service` with `urls`; false after a message when it fails.
class Runner
{
public:
    // Only a reference is kept, so the Options object must outlive the Runner.
    explicit Runner(const Options &options)
        : m_options(options)
    {
    }

    bool run(const ZoServicePtr &service, const QList<QUrl> &urls)
    {
        int errorNumber = 0;
        QString errorText;
        const QList<ZoLaunchCommand> commands = ZoExecLine::commands(service, urls, &errorNumber, &errorText);
        // An empty list is the sign of failure, with the reason in errorText. One service can
        // yield several commands, for instance one per file.
        if (commands.isEmpty()) {
            message(QStringLiteral("cannot start %1: %2").arg(serviceId(service), errorText));
            return false;
        }
        for (const ZoLaunchCommand &command : commands) {
            QJsonObject object = commandObject(service, command);
            if (m_options.dryRun) {
                m_objects.append(object);
                m_lines.append(commandLine(command));
                continue;
            }
            qint64 pid = 0;
            if (ZoProcessLauncher::start(command, QByteArray(), ZoProcessLauncher::WaitForStart, &pid, &errorText) != 0) {
                message(QStringLiteral("cannot start %1: %2").arg(serviceId(service), errorText));
                // Gives up on the remaining commands of this service. Those started earlier keep
                // running and stay in m_objects, so write() still lists them with their pids.
                return false;
            }
            object.insert(QStringLiteral("pid"), pid);
            m_objects.append(object);
        }
        return true;
    }

    // JSON takes precedence over the shell lines of a dry run. A real start without --json prints
    // nothing here.
    void write(QByteArray &out) const
    {
        if (m_options.json) {
            out += QJsonDocument(m_objects).toJson(QJsonDocument::Indented);
        } else if (m_options.dryRun) {
            for (const QString &line : m_lines) {
                out += line.toUtf8() + '\n';
            }
        }
    }

private:
    const Options &m_options;
    QJsonArray m_objects;
    QStringList m_lines;
};
}

// Returns either an error text or a URL with its MIME type, so callers must check error first.
// Existing files win over URLs: a file named "a:b" in the current directory is opened as a file.
ZoQueryOpenTarget zoqueryOpenTarget(const QString &argument)
{
    ZoQueryOpenTarget target;
    if (argument.isEmpty()) {
        target.error = QStringLiteral("an empty argument names no file");
        return target;
    }
    QString path;
    if (argument.startsWith(QLatin1Char('/')) || QFileInfo::exists(argument)) {
        path = QFileInfo(argument).absoluteFilePath();
    } else {
        const QUrl url(argument);
        // A scheme of one letter is not accepted, so "c:notes" is taken as a path. A plain name
        // such as "notes.txt" has no scheme and also goes to the path branch.
        if (url.isValid() && url.scheme().size() > 1) {
            if (!url.isLocalFile()) {
                target.url = url;
                target.mimeType = QLatin1String("x-scheme-handler/") + url.scheme().toLower();
                return target;
            }
            // A file: URL becomes a path and passes the same existence check and type detection as
            // a typed file name.
            path = url.toLocalFile();
        } else {
            path = QFileInfo(argument).absoluteFilePath();
        }
    }
    const QFileInfo info(path);
    if (!info.exists()) {
        target.error = QStringLiteral("\"%1\": no such file or directory").arg(argument);
        return target;
    }
    target.url = QUrl::fromLocalFile(path);
    target.mimeType = ZoQueryOutput::mimeTypeOfFile(path).name();
    return target;
}

// First resolves all arguments and groups them, then starts each application once with its whole
// group. An argument that cannot be resolved sets Failure but does not keep the others from being
// opened.
int zoqueryOpen(const QStringList &args, bool json, QByteArray &out)
{
    Options options;
    int status = Success;
    if (!parseOptions(args, json, options, openUsage, status)) {
        return status;
    }
    if (options.help) {
        out += openUsage;
        out += commonOptions;
        return Success;
    }
    if (options.positional.isEmpty()) {
        return usageError(QStringLiteral("open needs a file or URL"), openUsage);
    }

    // Arguments for the same application go to it together, in the order given.
    QList<ZoServicePtr> services;
    // Runs parallel to services: urls[i] belongs to services[i], so both must grow together.
    QList<QList<QUrl>> urls;
    for (const QString &argument : qAsConst(options.positional)) {
        const ZoQueryOpenTarget target = zoqueryOpenTarget(argument);
        if (!target.error.isEmpty()) {
            message(target.error);
            status = Failure;
            continue;
        }
        const ZoServicePtr service = ZoApplicationTrader::preferredService(target.mimeType);
        if (!service) {
            message(QStringLiteral("no application opens \"%1\" (%2)").arg(argument, target.mimeType));
            status = Failure;
            continue;
        }
        int i = 0;
        // Looks for the group by id; i equals services.size() when there is none yet. If a.txt and
        // c.txt go to one application and b.png to another, the groups are [a.txt, c.txt] and
        // [b.png], in order of first appearance.
        while (i < services.size() && serviceId(services.at(i)) != serviceId(service)) {
            ++i;
        }
        if (i == services.size()) {
            services.append(service);
            urls.append(QList<QUrl>());
        }
        urls[i].append(target.url);
    }

    Runner runner(options);
    for (int i = 0; i < services.size(); ++i) {
        if (!runner.run(services.at(i), urls.at(i))) {
            status = Failure;
        }
    }
    // Also reached after failures, so that what did start is reported.
    runner.write(out);
    return status;
}

int zoqueryLaunch(const QStringList &args, bool json, QByteArray &out)
{
    Options options;
    int status = Success;
    if (!parseOptions(args, json, options, launchUsage, status)) {
        return status;
    }
    if (options.help) {
        out += launchUsage;
        out += commonOptions;
        return Success;
    }
    if (options.positional.isEmpty()) {
        return usageError(QStringLiteral("launch needs an application"), launchUsage);
    }
    const QString id = options.positional.first();
    // An empty id is not looked up but becomes a null service, which the next check turns into the
    // "no application" message.
    const ZoServicePtr service = id.isEmpty() ? ZoServicePtr() : ZoService::serviceByStorageId(id);
    if (!service || !service->isValid() || !service->isApplication()) {
        message(QStringLiteral("no application \"%1\"").arg(id));
        return Failure;
    }
    QList<QUrl> urls;
    // Starts at 1 because the first positional argument is the id. With no further arguments the
    // list stays empty and the application is run without files.
    for (int i = 1; i < options.positional.size(); ++i) {
        urls.append(ZoExecLine::urlFromText(options.positional.at(i)));
    }
    Runner runner(options);
    if (!runner.run(service, urls)) {
        status = Failure;
    }
    runner.write(out);
    return status;
}

// zoquery: asks the registry what a client would ask.
#include "zoapplicationtrader.h"
#include "zoconfig.h"
#include "zoconfiggroup.h"
#include "zomimetypename_p.h"
#include "zomimetypetrader.h"
#include "zoservice.h"
#include "zoservicetype.h"
#include "zoservicetypetrader.h"
#include "zostandardpaths_p.h"
#include "zovarnex.h"
#include "zovarnexfactory.h"

#include "menucommand.h"
#include "subcommands.h"
#include "zomimetypefactory.h"
#include "zoqueryoutput.h"
#include "zoservicefactory.h"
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

#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace
{
// Help prints this whole text on standard output. A usage error prints it on standard error, below
// its message. Both pass it as data and not as a format string, so a percent sign in it would
// print as it stands.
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
    "  autostart [list] [--desktop NAME]\n"
    "                        the entries started at login: whether each starts, and why not\n"
    "  autostart enable NAME | disable NAME\n"
    "                        switch an autostart entry on or off for this user\n"
    "                        (zoquery autostart --help tells more)\n"
    "  plugins SUBDIR [--type SERVICETYPE] [--constraint TEXT]\n"
    "                        installed plugins in the plugin sub-directory SUBDIR, one id a line\n"
    "                        (not loaded; an unknown SUBDIR is an empty list; plugins --help)\n"
    "  open [--dry-run] FILE|URL...\n"
    "                        start the preferred application of each file's or URL's type\n"
    "  launch [--dry-run] ID [FILE|URL...]\n"
    "                        start one application (storage id, menu id, path or desktop name)\n"
    "                        (--dry-run prints what would be started and starts nothing)\n"
    "  explain MIMETYPE [ID] why the applications for the MIME type come in their order\n"
    "  check [--stale] [FILE]\n"
    "                        whether the cache (FILE, or the current one) is sound (or out of date)\n"
    "  validate FILE...      what the builder makes of desktop-entry files, with each problem's line\n"
    "  filetype FILE...      the MIME type of each file, by content and name\n"
    "  complete WHAT [PREFIX]\n"
    "                        words for shell completion (mimetypes, ids, servicetypes)\n"
    "\n"
    "Options:\n"
    "  --json                JSON output: an array of services (an object for service and report)\n"
    "  -h, --help            show this help (COMMAND --help: the command's own)\n"
    "  --version             show the version\n"
    "\n"
    "Lists print one storage id per line. Exit status: 0 success (also for an empty list),\n"
    "1 nothing found (default, service), an unknown MIME type or service type, a constraint\n"
    "that does not parse, a failed write (set-default), a damaged cache that could not be\n"
    "rebuilt, a damaged file (check) or a rejected file (validate), 2 wrong usage.\n";

// These values become the exit status of the process, as the last paragraph of the usage text
// promises, so scripts depend on the numbers. Besides missing things, NotFound covers failures
// such as an unreadable constraint file, a constraint that does not parse or a default that was
// not written.
enum ExitStatus {
    Success = 0,
    NotFound = 1,
    UsageError = 2,
};

// Filled by parseArguments, then passed as const through dispatch to the command. The two flags
// record that an option was given. The values cannot tell that, since genericType starts with a
// default and a constraint may be given as an empty text.
struct Invocation {
    bool json = false;
    QString command;
    QStringList arguments; // positional
    QString genericType = QStringLiteral("Application");
    QString constraint;
    bool hasGeneric = false;
    bool hasConstraint = false;
};

// Messages of the library, held back until the command ends: printed when it succeeds, dropped
// when it fails, since the tool's own message then says what went wrong, once. With logging
// rules set (QT_LOGGING_RULES) everything is printed as it comes.
struct HeldMessage {
    // The bare text, without the prefix a message pattern may add; zoqueryHeldReason and
    // constraintParses search in this one.
    QString raw;
    // Formatted on arrival, because the message type and context that formatting needs are not
    // kept.
    QString formatted;
};
// Shared by the handler and the commands: holdMessage appends, constraintParses removes what its
// trial parse added, zoqueryHeldReason searches, and releaseMessages empties it. Whoever needs a
// reason from here must ask before main releases the messages.
QList<HeldMessage> heldMessages;

// Installed by main as the Qt message handler. Only warnings and critical messages are held.
// Debug, info and fatal messages are printed at once, whatever the command's outcome.
void holdMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString formatted = qFormatLogMessage(type, context, message);
    if (type == QtDebugMsg || type == QtInfoMsg || type == QtFatalMsg) {
        std::fprintf(stderr, "%s\n", qPrintable(formatted));
        // A fatal message ends the process here, so releaseMessages would not get to print it
        // later; that is why it is written before this point.
        if (type == QtFatalMsg) {
            std::abort();
        }
        return;
    }
    heldMessages.append({message, formatted});
}

// The status must be the final one, after refuseDamagedAnswer, so that a success turned into a
// failure drops the messages too. The list ends up empty in both cases.
void releaseMessages(int status)
{
    if (status == 0) {
        for (const HeldMessage &message : qAsConst(heldMessages)) {
            std::fprintf(stderr, "%s\n", qPrintable(message.formatted));
        }
    }
    heldMessages.clear();
}

}

// Gives the tail of the first held message that mentions `about`, for use in the tool's own error
// text. It is empty when nothing matches, and also when QT_LOGGING_RULES is set, since then
// nothing is held. It stands outside the unnamed namespace, so other source files can link to it.
QString zoqueryHeldReason(const QString &about)
{
    for (const HeldMessage &message : qAsConst(heldMessages)) {
        const int colon = message.raw.indexOf(QLatin1String(": "));
        // Cuts at the first ": " only. With "a: b: c" the colon is at 1 and mid(3) gives "b: c". A
        // message without the separator, or starting with it, is passed over and the search goes
        // on.
        if (message.raw.contains(about) && colon > 0) {
            return message.raw.mid(colon + 2);
        }
    }
    return QString();
}

namespace
{
int usageError(const QString &message)
{
    // The message may quote words from the command line, so it goes in as an argument and not as
    // the format.
    std::fprintf(stderr, "zoquery: %s\n\n%s", qPrintable(message), usage);
    return UsageError;
}

// Longer than any sensible query, short enough to hold in memory without a second thought.
constexpr qint64 MaxConstraintFileSize = 16 * 1024 * 1024;

// Leaves `constraint` untouched unless it returns true. The file name "-" stands for standard
// input, so a file of that name needs a path such as "./-".
bool readConstraintFile(const QString &fileName, QString &constraint)
{
    QFile file;
    // The comma expression sets the name before it opens the file, and its value is the result of
    // open().
    const bool opened = fileName == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly)
                                                        : (file.setFileName(fileName), file.open(QIODevice::ReadOnly));
    if (!opened) {
        return false;
    }
    // Asks for one byte more than the limit: a text of exactly 16777216 bytes passes, and one byte
    // more shows that the input is too long. This needs no file size, which a pipe on standard
    // input could not give.
    const QByteArray bytes = file.read(MaxConstraintFileSize + 1);
    if (bytes.size() > MaxConstraintFileSize) {
        return false;
    }
    // Trimming drops the line end that a text file usually closes with. A file of white space only
    // gives an empty constraint, which constraintParses accepts.
    constraint = QString::fromUtf8(bytes).trimmed();
    return true;
}

// Success, or the exit status to end with (help and version end with Success here).
int parseArguments(const QStringList &args, Invocation &inv, bool &done)
{
    // Tells the two kinds of Success apart: with `done` set, help or version has been printed and
    // main ends without running a command.
    done = false;
    bool optionsEnded = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        // Needs its own test, ahead of the next one: other words with a single dash, "-" included,
        // count as positional.
        if (!optionsEnded && arg == QLatin1String("-h")) {
            std::fputs(usage, stdout);
            done = true;
            return Success;
        }
        // The first positional word is the command and the later ones are its arguments, so
        // options may stand before, between or after them. After a bare "--" everything is
        // positional: in "service -- --json" the id is "--json".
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
            // The option is accepted as one word with "=" or as a word of its own, so optionValue
            // gets the whole list and the position, not just this word.
            if (!ZoQueryOutput::optionValue(args, i, QStringLiteral("--generic"), inv.genericType)) {
                return usageError(QStringLiteral("--generic needs a service type"));
            }
            inv.hasGeneric = true;
        } else if (arg == QLatin1String("--constraint") || arg.startsWith(QLatin1String("--constraint="))) {
            if (!ZoQueryOutput::optionValue(args, i, QStringLiteral("--constraint"), inv.constraint)) {
                return usageError(QStringLiteral("--constraint needs a text"));
            }
            inv.hasConstraint = true;
        } else if (arg == QLatin1String("--constraint-file") || arg.startsWith(QLatin1String("--constraint-file="))) {
            QString fileName;
            if (!ZoQueryOutput::optionValue(args, i, QStringLiteral("--constraint-file"), fileName)) {
                return usageError(QStringLiteral("--constraint-file needs a file name"));
            }
            // Writes into the same field as --constraint, so the option that comes later on the
            // command line decides. A file that cannot be read ends with status 1 and without the
            // usage text, since the command line itself was well formed.
            if (!readConstraintFile(fileName, inv.constraint)) {
                std::fprintf(stderr, "zoquery: cannot read the constraint from \"%s\"\n", qPrintable(fileName));
                return NotFound;
            }
            inv.hasConstraint = true;
        } else {
            return usageError(QStringLiteral("unknown option \"%1\"").arg(ZoQueryOutput::shortened(arg)));
        }
    }
    return Success;
}

// ---------------------------------------------------------------------------------------------
// Output

QJsonObject serviceObject(const ZoServicePtr &service)
{
    // Used both for the single object of `service` and for the elements of the arrays that lists
    // print, so a key added or renamed here changes each of these outputs.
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

// Only collects. The bytes reach standard output at the end of main, which is what lets
// refuseDamagedAnswer still withdraw them.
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
        // Text already in the stdio buffer belongs to the real output. Without this flush it would
        // be written after the switch and land on standard error.
        std::fflush(stdout);
        // Close-on-exec: a program the command starts must not hold on to the real output.
        m_saved = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        // Without a saved descriptor there would be no way back, so a failed duplication leaves
        // standard output where it is, and the destructor then restores nothing.
        if (m_saved >= 0) {
            ::dup2(STDERR_FILENO, STDOUT_FILENO);
        }
    }
    ~StdoutToStderr()
    {
        // What the library left in the buffer must go out while descriptor 1 still points to
        // standard error. Otherwise it would appear on the real output, in front of the answer.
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

// Keeps the order it is given, which is the order of preference for the queries. An empty list is
// a success: "[]" in JSON, no output at all as text.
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

// The file of a service, located when its entry path is relative.
QString serviceFile(const ZoServicePtr &service)
{
    // An empty or absolute path is returned as it is. A relative one such as "foo.desktop" is
    // looked for among the applications first and then as "zoservices5/foo.desktop" in the data
    // directories. When neither exists the relative path itself comes back, so the caller has
    // something to show.
    const QString path = service->entryPath();
    if (path.isEmpty() || QFileInfo(path).isAbsolute()) {
        return path;
    }
    const QString application = ZoStandardPaths::locate(QStandardPaths::ApplicationsLocation, path);
    if (!application.isEmpty()) {
        return application;
    }
    const QString located = ZoStandardPaths::locate(QStandardPaths::GenericDataLocation, QLatin1String("zoservices5/") + path);
    return located.isEmpty() ? path : located;
}

int printOne(const Invocation &inv, const ZoServicePtr &service)
{
    if (inv.json) {
        writeOut(QJsonDocument(serviceObject(service)).toJson(QJsonDocument::Indented));
        return Success;
    }
    QStringList types;
    // A copy, since the loop below extends it with the scheme handlers found among the service
    // types.
    QStringList mimeTypes = service->mimeTypes();
    const QStringList declared = service->serviceTypes();
    // Splits the declared types into two output lines. With mimeTypes() giving "text/plain" and
    // the declared types "Application", "text/plain" and "x-scheme-handler/http", the service
    // types line shows "Application" and the MIME types line "text/plain, x-scheme-handler/http".
    for (const QString &type : declared) {
        if (type.startsWith(QLatin1String("x-scheme-handler/"))) {
            mimeTypes.append(type);
        } else if (!mimeTypes.contains(type)) {
            types.append(type);
        }
    }
    QString shown = service->showInCurrentDesktop() ? QStringLiteral("yes") : QStringLiteral("no");
    // Adds the desktop restrictions behind the verdict, as in "no (OnlyShowIn=VALUE)", so the
    // reader sees the reason; an empty key adds nothing.
    for (const char *key : {"OnlyShowIn", "NotShowIn"}) {
        const QString value = service->property(QLatin1String(key), QMetaType::QString).toString();
        if (!value.isEmpty()) {
            // Both values go into one arg() call, which replaces the markers in a single pass. A
            // percent sequence inside the value is thus not taken for a marker.
            shown += QStringLiteral(" (%1=%2)").arg(QLatin1String(key), value);
        }
    }
    QString text;
    QTextStream out(&text);
    out << "storage id: " << service->storageId() << "\n";
    out << "name: " << service->name() << "\n";
    out << "file: " << serviceFile(service) << "\n";
    out << "type: " << service->type() << "\n";
    out << "exec: " << service->property(QStringLiteral("Exec")).toString() << "\n";
    out << "service types: " << types.join(QStringLiteral(", ")) << "\n";
    out << "MIME types: " << mimeTypes.join(QStringLiteral(", ")) << "\n";
    out << "shown in this desktop: " << shown << "\n";
    if (service->noDisplay()) {
        out << "shown in menus: no\n";
    }
    out.flush();
    writeOut(text.toUtf8());
    return Success;
}

int printDefault(const Invocation &inv, const ZoServicePtr &service)
{
    if (inv.json) {
        // In JSON even the single default is an array, of one element, as the usage text says for
        // everything but service and report.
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
    // MIME type names are case-insensitive; the database knows only its own spelling.
    return ZoMimeTypeName::mimeTypeForName(QMimeDatabase(), mimeType).isValid()
        || mimeType.startsWith(QLatin1String("x-scheme-handler/"), Qt::CaseInsensitive);
}

// Whether the constraint parses; otherwise the parser's report. The trial parse writes nothing
// of its own: the scanner's remarks come once, from the query itself.
bool constraintParses(const QString &constraint, QString &report)
{
    // No constraint means no filter. It returns before touching standard output, and `report`
    // stays as the caller passed it.
    if (constraint.isEmpty()) {
        return true;
    }
    // Marks where the trial parse's own messages begin. Earlier ones stay held and are released at
    // the end of the command.
    const int held = heldMessages.size();
    bool ok;
    {
        // Flushed before descriptor 1 is moved, so that earlier output is not thrown away with the
        // scanner's.
        std::fflush(stdout);
        // Main's StdoutToStderr guard is normally active here, so this saves the redirected
        // descriptor. Restoring it below returns to the guard's state, not to the real output.
        const int saved = ::dup(STDOUT_FILENO);
        const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        // If the null device cannot be opened the trial still runs; the scanner's remarks then go
        // wherever standard output points.
        if (null >= 0) {
            ::dup2(null, STDOUT_FILENO);
            ::close(null);
        }
        ok = ZoServiceTypeTrader::isValidConstraint(constraint);
        // The scanner's remarks must leave the buffer while descriptor 1 still points to the null
        // device, or they would surface after the restore.
        std::fflush(stdout);
        if (saved >= 0) {
            ::dup2(saved, STDOUT_FILENO);
            ::close(saved);
        }
    }
    // The last message of the trial decides the report. When logging rules are set nothing is
    // held, the loop does not run and the report stays empty, but the returned verdict is the
    // same.
    for (int i = held; i < heldMessages.size(); ++i) {
        const QString &raw = heldMessages.at(i).raw;
        // Keeps what follows the last " gave: ", which is 7 characters long: from `x gave: "y"` it
        // takes `"y"`, and the step below strips the quotes to leave y. A message without that
        // marker is used whole.
        const int gave = raw.lastIndexOf(QLatin1String(" gave: "));
        report = gave >= 0 ? raw.mid(gave + 7) : raw;
    }
    // The query parses it again and says the same.
    heldMessages.erase(heldMessages.begin() + held, heldMessages.end());
    // The size test matters for a text that is one quote character: it both starts and ends with a
    // quote, yet has no pair to strip.
    if (report.startsWith(QLatin1Char('"')) && report.endsWith(QLatin1Char('"')) && report.size() > 1) {
        report = report.mid(1, report.size() - 2);
    }
    return ok;
}

// For failures where the command line was in order: it prints the message alone, without the usage
// text. The nonzero status also makes releaseMessages drop the library's messages.
int notFound(const QString &message)
{
    std::fprintf(stderr, "zoquery: %s\n", qPrintable(message));
    return NotFound;
}

int commandMime(const Invocation &inv)
{
    // Taking at(0) without a check relies on dispatch, which has already compared the number of
    // arguments with the table.
    const QString &mimeType = inv.arguments.at(0);
    const QList<ZoServicePtr> services = ZoMimeTypeTrader::self()->query(mimeType, inv.genericType, inv.constraint);
    // Tested even when the query returned something, so an unknown type is an error here, while a
    // known type without services gives an empty list and status 0.
    if (!isKnownMimeType(mimeType)) {
        return notFound(QStringLiteral("unknown MIME type \"%1\"").arg(ZoQueryOutput::shortened(mimeType)));
    }
    // Only a type the user named is checked. The built-in default is not, so its absence from the
    // registry shows as an empty list.
    if (inv.hasGeneric && !ZoServiceType::serviceType(inv.genericType)) {
        return notFound(QStringLiteral("unknown service type \"%1\"").arg(ZoQueryOutput::shortened(inv.genericType)));
    }
    return printList(inv, services);
}

int commandDefault(const Invocation &inv)
{
    const QString &mimeType = inv.arguments.at(0);
    const ZoServicePtr service = ZoApplicationTrader::preferredService(mimeType);
    if (!service) {
        // This only chooses between two messages; both end with status 1. A type the MIME database
        // does not know is still answered when the trader finds an application for it.
        if (!isKnownMimeType(mimeType)) {
            return notFound(QStringLiteral("unknown MIME type \"%1\"").arg(ZoQueryOutput::shortened(mimeType)));
        }
        return notFound(QStringLiteral("no application for \"%1\"").arg(ZoQueryOutput::shortened(mimeType)));
    }
    return printDefault(inv, service);
}

int commandType(const Invocation &inv)
{
    const QString &serviceType = inv.arguments.at(0);
    const QList<ZoServicePtr> services = ZoServiceTypeTrader::self()->query(serviceType, inv.constraint);
    // An empty result alone is no error. Only together with a service type that is not registered
    // does it become one, so a known type that nothing offers prints an empty list with status 0.
    if (services.isEmpty() && !ZoServiceType::serviceType(serviceType)) {
        return notFound(QStringLiteral("unknown service type \"%1\"").arg(ZoQueryOutput::shortened(serviceType)));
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
    // An empty id is not looked up at all; the null pointer takes it straight to the "no service"
    // message.
    const ZoServicePtr service = id.isEmpty() ? ZoServicePtr() : ZoService::serviceByStorageId(id);
    if (!service || !service->isValid()) {
        return notFound(QStringLiteral("no service \"%1\"").arg(ZoQueryOutput::shortened(id)));
    }
    return printOne(inv, service);
}

// Whether the user's file names `storageId` alone as the type's default, read back from disk.
bool defaultWasWritten(const QString &mimeType, const QString &storageId)
{
    const ZoConfig mimeApps(QStringLiteral("mimeapps.list"), ZoConfig::SimpleConfig, QStandardPaths::GenericConfigLocation);
    const ZoConfigGroup defaults(&mimeApps, QStringLiteral("Default Applications"));
    // Compares with a list of one, so a leftover second entry counts as a failure just like a
    // missing or different one.
    return defaults.readXdgListEntry(mimeType) == QStringList{storageId};
}

// Checks the type, the service and its kind before anything is written, so a refused request
// leaves the user's file alone.
int commandSetDefault(const Invocation &inv)
{
    const QString &mimeType = inv.arguments.at(0);
    const QString &id = inv.arguments.at(1);
    if (!isKnownMimeType(mimeType)) {
        return notFound(QStringLiteral("unknown MIME type \"%1\"").arg(ZoQueryOutput::shortened(mimeType)));
    }
    const ZoServicePtr service = id.isEmpty() ? ZoServicePtr() : ZoService::serviceByStorageId(id);
    if (!service || !service->isValid()) {
        return notFound(QStringLiteral("no service \"%1\"").arg(ZoQueryOutput::shortened(id)));
    }
    // Only an application can open a file; the traders ignore any other default. One that does
    // not list the type is fine: the added association is what makes it offer it.
    if (!service->isApplication()) {
        return notFound(QStringLiteral("\"%1\" is not an application (Type=%2)").arg(id, service->type()));
    }
    // Nothing is taken from this call as a sign of success; reading the entry back from the file
    // decides that.
    ZoApplicationTrader::setPreferredService(mimeType, service);
    if (!defaultWasWritten(mimeType, service->storageId())) {
        const QString file =
            ZoConfig(QStringLiteral("mimeapps.list"), ZoConfig::SimpleConfig, QStandardPaths::GenericConfigLocation).userFilePath();
        // Has to be asked here: the status returned below makes main drop the held messages, and
        // the reason for the failed write with them.
        const QString reason = zoqueryHeldReason(QStringLiteral("mimeapps.list"));
        return notFound(QStringLiteral("could not write the default for \"%1\" into %2%3")
                            .arg(ZoQueryOutput::shortened(mimeType), file,
                                 reason.isEmpty() ? QString() : QStringLiteral(": ") + reason));
    }
    return Success;
}

// ---------------------------------------------------------------------------------------------
// Report

int countEntries(ZoVarnexFactoryId id)
{
    // Looks only at the factories registered so far. When the wanted one is not among them the
    // result is -1, which is different from a factory with no entries.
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
    // The root comes in at depth 0, so groups down to depth 64 count and a deeper one gives 0. If
    // damaged data made a group its own descendant, the recursion would otherwise not end.
    if (!group || depth > 64) {
        return 0;
    }
    // Starts at 1 for the group itself: a root with two childless groups gives 3.
    int count = 1;
    const auto children = group->groupEntries(ZoServiceGroup::SortItems);
    for (const auto &child : children) {
        count += countGroups(child, depth + 1);
    }
    return count;
}

// The inheritance level of the service's offer for the MIME type (0 for the type itself), and
// for an inherited one the nearest ancestor that offers it for itself.
int inheritanceOf(const QString &mimeType, const ZoServicePtr &service, QString &parent)
{
    auto *mimeTypes = ZoQueryOutput::factoryOf<ZoMimeTypeFactory>(FactoryMimeType);
    auto *services = ZoQueryOutput::factoryOf<ZoServiceFactory>(FactoryService);
    // Without the factories or a service there is nothing to compare, and the offer is treated as
    // direct.
    if (!mimeTypes || !services || !service) {
        return 0;
    }
    // Gives the level at which the type's own offers list the service, or -1 when the type has no
    // usable entry or does not list it. The -1 must stay apart from 0, since 0 is what marks a
    // direct offer below.
    auto levelFor = [&](const QString &type) {
        const int entry = mimeTypes->entryOffsetOf(type);
        const int offers = entry > 0 ? mimeTypes->offersOffsetOf(type) : -1;
        if (offers >= 0) {
            const QList<ZoServiceOffer> list = services->offers(entry, offers);
            for (const ZoServiceOffer &offer : list) {
                // Compares the position in the cache and not the pointers, since separate lookups
                // may hand out separate objects for one service.
                if (offer.service() && offer.service()->offset() == service->offset()) {
                    return offer.mimeTypeInheritanceLevel();
                }
            }
        }
        return -1;
    };
    const QMimeType type = QMimeDatabase().mimeTypeForName(mimeType);
    // An alias is replaced by the database's name for the type. A name the database does not know
    // is used as given.
    const int level = levelFor(type.isValid() ? type.name() : mimeType);
    if (level > 0) {
        // Stops at the first ancestor whose own list has the service at level 0. If "text/html"
        // lists it at level 1 and its ancestor "text/plain" at level 0, `parent` becomes
        // "text/plain" and 1 is returned. When no ancestor qualifies, `parent` is left as it was.
        const QStringList ancestors = type.allAncestors();
        for (const QString &ancestor : ancestors) {
            if (levelFor(ancestor) == 0) {
                parent = ancestor;
                break;
            }
        }
    }
    // A service that is preferred without being among the offers has level -1. It is reported as
    // 0, so the report claims no parent type for it.
    return qMax(level, 0);
}

// The menu file the menu engine starts from, or an empty string when there is none.
QString menuFile()
{
    // With XDG_MENU_PREFIX set to "gnome-" the name is "menus/gnome-applications.menu"; without
    // the variable it is "menus/applications.menu".
    const QString name = QLatin1String("menus/") + QString::fromLocal8Bit(qgetenv("XDG_MENU_PREFIX"))
        + QLatin1String("applications.menu");
    return ZoStandardPaths::locate(QStandardPaths::GenericConfigLocation, name);
}

// Builds the text and the JSON side by side and picks one at the end, so a new figure has to be
// added to both.
int commandReport(const Invocation &inv)
{
    QString text;
    QTextStream out(&text);
    QJsonObject json;
    // Comes before the file is looked at, so that the size shown is that of the cache the figures
    // below are read from.
    ZoVarnex::self()->ensureCacheValid();
    const QString path = ZoVarnex::absoluteFilePath();
    const QFileInfo cacheFile(path);
    const QStringList dataDirs = ZoStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);

    out << "ZoService " << ZOQUERY_VERSION << "\n";
    out << "data directories: " << dataDirs.join(QLatin1Char(':')) << "\n";
    out << "cache: " << path << " (" << (cacheFile.exists() ? QString::number(cacheFile.size()) + QLatin1String(" bytes") : QStringLiteral("missing"))
        << ")\n";
    json.insert(QStringLiteral("version"), QStringLiteral(ZOQUERY_VERSION));
    json.insert(QStringLiteral("dataDirectories"), QJsonArray::fromStringList(dataDirs));
    json.insert(QStringLiteral("cache"), path);
    // In JSON a missing cache has size -1, which keeps it apart from an existing empty file.
    json.insert(QStringLiteral("cacheSize"), cacheFile.exists() ? cacheFile.size() : -1);

    const QList<ZoServicePtr> services = ZoService::allServices();
    int applications = 0;
    for (const ZoServicePtr &service : services) {
        applications += service->isApplication() ? 1 : 0;
    }
    const int shown = ZoApplicationTrader::query().count();
    const int serviceTypes = ZoServiceType::allServiceTypes().count();
    out << "services: " << services.count() << "\n";
    out << "applications: " << applications << " (" << shown << " shown in this desktop)\n";
    out << "service types: " << serviceTypes << "\n";
    // Any MIME lookup brings the MIME type factory in.
    ZoMimeTypeTrader::self()->preferredService(QStringLiteral("text/plain"));
    // Turns the -1 of a factory that is still not registered into 0.
    const int mimeTypes = qMax(0, countEntries(FactoryMimeType));
    out << "MIME types: " << mimeTypes << "\n";
    json.insert(QStringLiteral("services"), services.count());
    json.insert(QStringLiteral("applications"), applications);
    json.insert(QStringLiteral("applicationsShown"), shown);
    json.insert(QStringLiteral("serviceTypes"), serviceTypes);
    json.insert(QStringLiteral("mimeTypes"), mimeTypes);

    // The root can be null. Then there are no children, the group count is 0 and one of the
    // empty-menu lines is printed.
    const ZoServiceGroupPtr root = ZoServiceGroup::root();
    const auto children = root ? root->groupEntries(ZoServiceGroup::SortItems) : QList<ZoServiceGroupPtr>();
    QJsonArray menuJson;
    const int groups = root ? countGroups(root, 0) : 0;
    out << "menu groups: " << groups << "\n";
    json.insert(QStringLiteral("menuGroups"), groups);
    const QString menu = menuFile();
    json.insert(QStringLiteral("menuFile"), menu);
    // Only the top level is listed by caption. An empty menu is split into two cases, no menu file
    // found and a file that shows nothing, because they call for different remedies.
    if (!children.isEmpty()) {
        out << "menu:\n";
        for (const auto &child : children) {
            out << "  " << child->caption() << "\n";
            menuJson.append(child->caption());
        }
    } else if (menu.isEmpty()) {
        out << "menu: empty: no menu file (menus/applications.menu) in the configuration directories\n";
    } else {
        out << "menu: empty (" << menu << " shows nothing here)\n";
    }
    json.insert(QStringLiteral("menu"), menuJson);

    out << "preferred applications:\n";
    QJsonObject preferredJson;
    // A fixed sample, including a directory and a URL scheme, which are looked up in the same way
    // as file types.
    const char *const types[] = {"text/plain",      "text/html",       "image/png",
                                 "application/pdf", "inode/directory", "x-scheme-handler/https"};
    for (const char *type : types) {
        const QString mimeType = QLatin1String(type);
        const ZoServicePtr service = ZoApplicationTrader::preferredService(mimeType);
        out << "  " << mimeType << ": ";
        if (!service) {
            out << "(none)\n";
            // A default-constructed QJsonValue is null, so the key stays in the object and a
            // reader can tell "no application" from "not asked".
            preferredJson.insert(mimeType, QJsonValue());
            continue;
        }
        QString parent;
        const int level = inheritanceOf(mimeType, service, parent);
        out << service->storageId();
        if (!service->name().isEmpty()) {
            out << " (" << service->name() << ")";
        }
        if (level > 0) {
            out << ", through the parent type " << (parent.isEmpty() ? QStringLiteral("(unknown)") : parent);
        }
        out << "\n";
        QJsonObject entry{{QStringLiteral("storageId"), service->storageId()}, {QStringLiteral("name"), service->name()}};
        // The key appears only for inherited offers. When no ancestor could be named its value is
        // an empty string, where the text says "(unknown)".
        if (level > 0) {
            entry.insert(QStringLiteral("throughParent"), parent);
        }
        preferredJson.insert(mimeType, entry);
    }
    json.insert(QStringLiteral("preferred"), preferredJson);
    out.flush();
    writeOut(inv.json ? QJsonDocument(json).toJson(QJsonDocument::Indented) : text.toUtf8());
    return Success;
}

// ---------------------------------------------------------------------------------------------
// Dispatch

struct Command {
    // One row describes what dispatch must check before it calls `run`, so the command functions
    // need not repeat these checks.
    const char *name;
    // Both limits count positional arguments without the command's name. Equal limits give "takes
    // 1 argument(s)", different ones "takes 0 to 1 argument(s)".
    int minArguments;
    int maxArguments;
    bool takesGeneric;
    bool takesConstraint;
    int (*run)(const Invocation &);
    // Only looks up: once its answer is out, nothing is left for the process to save.
    bool onlyReads;
};

int runReport(const Invocation &inv)
{
    return commandReport(inv);
}

int commandMenu(const Invocation &inv)
{
    // value(0) gives an empty string when no PATH was given, where at(0) would require one to
    // exist.
    const ZoQueryMenuResult result = zoqueryMenu(inv.arguments.value(0), inv.json);
    if (result.status != 0) {
        return notFound(result.error);
    }
    writeOut(result.output);
    return Success;
}

// The columns follow the fields of Command. The last one is false for `set-default` and `report`,
// which therefore leave through a normal return from main. Giving a command that still has
// something to save a true here would end the process before its destructors run.
const Command commands[] = {
    {"mime", 1, 1, true, true, commandMime, true},
    {"default", 1, 1, false, false, commandDefault, true},
    {"type", 1, 1, false, true, commandType, true},
    {"apps", 0, 0, false, false, commandApps, true},
    {"service", 1, 1, false, false, commandService, true},
    {"set-default", 2, 2, false, false, commandSetDefault, false},
    {"menu", 0, 1, false, false, commandMenu, true},
    {"report", 0, 0, false, false, runReport, false},
};

// Commands that parse their own options.
struct Subcommand {
    // Names in this table are looked up before those in `commands`, so a name present in both
    // would run from here.
    const char *name;
    // Called with the arguments after the name, whether --json came before the name, and the
    // buffer that collects the output. Its result is the exit status.
    ZoQuerySubcommand run;
    // A command that starts programs leaves standard output as it is, for them to inherit.
    bool startsPrograms;
};

// The closing row has a null name, which findSubcommand must test for before it compares.
const Subcommand subcommands[] = {
    {"explain", zoqueryExplain, false},
    {"check", zoqueryCheck, false},
    {"validate", zoqueryValidate, false},
    {"filetype", zoqueryFiletype, false},
    {"complete", zoqueryComplete, false},
    {"autostart", zoqueryAutostart, false},
    {"plugins", zoqueryPlugins, false},
    {"open", zoqueryOpen, true},
    {"launch", zoqueryLaunch, true},
    {nullptr, nullptr, false},
};

// The pointer refers to the static table, so it stays valid for the whole run; null means that the
// name is not a subcommand.
const Subcommand *findSubcommand(const QString &name)
{
    for (const auto &entry : subcommands) {
        if (entry.name && name == QLatin1String(entry.name)) {
            return &entry;
        }
    }
    return nullptr;
}

// The position of the command's name among the arguments when it is a command with options
// of its own (only --json may come before it), or -1.
int subcommandIndex(const QStringList &args)
{
    // Only the first word other than --json decides. "--json open x" gives 1, while "mime open"
    // gives -1, since "open" is an argument there.
    for (int i = 0; i < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--json")) {
            continue;
        }
        return findSubcommand(args.at(i)) ? i : -1;
    }
    return -1;
}

const Command *findCommand(const QString &name)
{
    for (const Command &command : commands) {
        if (name == QLatin1String(command.name)) {
            return &command;
        }
    }
    return nullptr;
}

int dispatch(const Invocation &inv)
{
    if (const Command *found = findCommand(inv.command)) {
        const Command &command = *found;
        // Guards the unchecked at(0) and at(1) calls in the command functions; a table row with
        // too low a minimum would break them.
        if (inv.arguments.size() < command.minArguments || inv.arguments.size() > command.maxArguments) {
            const QString expected = command.minArguments == command.maxArguments
                ? QString::number(command.minArguments)
                : QStringLiteral("%1 to %2").arg(command.minArguments).arg(command.maxArguments);
            return usageError(QStringLiteral("%1 takes %2 argument(s), %3 given")
                                  .arg(inv.command, expected)
                                  .arg(inv.arguments.size()));
        }
        // An option the command would ignore is refused, so that the user does not take an
        // unfiltered answer for a filtered one. When both options are out of place the message
        // names --generic.
        if ((inv.hasGeneric && !command.takesGeneric) || (inv.hasConstraint && !command.takesConstraint)) {
            return usageError(QStringLiteral("%1 takes no %2").arg(inv.command, inv.hasGeneric && !command.takesGeneric
                                                                               ? QStringLiteral("--generic")
                                                                               : QStringLiteral("--constraint")));
        }
        QString report;
        // The trial parse comes before the command runs, because a bad constraint should end with
        // the parser's report and not look like a query without results.
        if (inv.hasConstraint && !constraintParses(inv.constraint, report)) {
            return notFound(QStringLiteral("the constraint \"%1\" does not parse: %2")
                                .arg(ZoQueryOutput::shortened(inv.constraint), report));
        }
        return command.run(inv);
    }
    return usageError(QStringLiteral("unknown command \"%1\"").arg(ZoQueryOutput::shortened(inv.command)));
}

// Writes the answer and ends the process with `status`. After a command that only looked up,
// the process ends without tearing down what the lookups built (the cache mapping, the
// factories, the entries, the application object): a builder it ran has finished and committed
// its file, the command wrote no setting, and freeing it all only costs time. The exit status is
// the one a return from main() gives.
int finish(int status, bool onlyReads)
{
    // Must run after main's guard is gone, or the answer would go to standard error.
    std::fwrite(answer.constData(), 1, size_t(answer.size()), stdout);
    if (!onlyReads) {
        return status;
    }
    // _exit() does not flush the stdio buffers, so without these two calls an answer still in the
    // buffer would be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

// A lookup that met a damaged cache and could not start over on a rebuilt one answered from what
// it could read: that answer is not given.
int refuseDamagedAnswer(int status)
{
    // A usage error has already been explained and does not depend on the cache, so it passes. Any
    // other status, success or failure, is replaced when damage remains.
    if (status == UsageError || !ZoVarnex::hasUnrepairedDamage()) {
        return status;
    }
    // Withdraws only the collected output. What the command has already done, such as writing a
    // default or starting a program, stays done.
    answer.clear();
    std::fprintf(stderr, "zoquery: the cache \"%s\" is damaged and could not be rebuilt; no answer\n",
                 qPrintable(ZoVarnex::absoluteFilePath()));
    return NotFound;
}
}

int main(int argc, char **argv)
{
    // Constructed first, since arguments() below reads the command line through it.
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zoquery"));

    if (!qEnvironmentVariableIsSet("QT_LOGGING_RULES")) {
        qInstallMessageHandler(holdMessage);
    }

    const QStringList args = app.arguments().mid(1);
    // Decides between the two ways of parsing: a subcommand gets its arguments unparsed,
    // everything else goes through parseArguments.
    const int sub = subcommandIndex(args);
    if (sub >= 0) {
        const Subcommand *command = findSubcommand(args.at(sub));
        int status;
        // `sub > 0` means that something stood before the name, and subcommandIndex lets only
        // --json stand there. Without the guard, whatever the library prints during these commands
        // goes to the real output.
        if (command->startsPrograms) {
            status = refuseDamagedAnswer(command->run(args.mid(sub + 1), sub > 0, answer));
        } else {
            // Lives until the end of this block, so standard output is restored before the answer
            // is written below.
            const StdoutToStderr guard;
            status = refuseDamagedAnswer(command->run(args.mid(sub + 1), sub > 0, answer));
        }
        releaseMessages(status);
        std::fwrite(answer.constData(), 1, size_t(answer.size()), stdout);
        return status;
    }

    Invocation inv;
    bool done = false;
    const int parsed = parseArguments(args, inv, done);
    // Leaves for help and version as well as for errors; the message or text has been printed by
    // then.
    if (parsed != Success || done) {
        return parsed;
    }
    if (inv.command.isEmpty()) {
        return usageError(QStringLiteral("no command given"));
    }
    int status;
    {
        // The inner block ends the guard's life before finish() writes. Moving finish() inside it
        // would send the answer to standard error.
        const StdoutToStderr guard;
        status = refuseDamagedAnswer(dispatch(inv));
        releaseMessages(status);
    }
    // Looked up again because dispatch returns only a status. For an unknown command the pointer
    // is null, and the process then ends by the normal return.
    const Command *command = findCommand(inv.command);
    return finish(status, command && command->onlyReads);
}

/*
 * Starts services and programs, and opens the mail client, the browser and the terminal by the
 * user's settings. The public start operations go through startThrough() to
 * startServiceInternal(), which tells from the operation's name whether to look up a service or
 * run a program, builds the commands, emits zoapplication_hook and launches. The invoke operations
 * choose a program, build its arguments and end in the same place. They show failures to the user,
 * where the start operations return an error number and text. Calls have to come from the main
 * thread, and the state they share is the instance behind self().
 */
#include "zostandardpaths_p.h"
#include "zotoolinvocation.h"
#include "zotoolinvocation_p.h"

#include "zoapplicationtrader.h"
#include "zoconfiggroup.h"
#include "zoexecline.h"
#include "zoi18n.h"
#include "zomacroexpander.h"
#include "zomessage.h"
#include "zoprocesslauncher.h"
#include "zoservicefactory.h"
#include "zoservicelogging_p.h"
#include "zosharedconfig.h"
#include "zoshell.h"
#include "zovarnex.h"
#include "zovarnexaccess_p.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>
#include <QUrlQuery>

#include <cerrno>
#include <cstring>

// Compared with the storage id of the preferred mail client; on a match mailerCommand() uses a
// fixed command line instead of the service's own.
const char ZoToolInvocationPrivate::OwnMailClientId[] = "zomail.desktop";
// The fallback of terminalApplication() when the settings lead to no service.
const char ZoToolInvocationPrivate::OwnTerminalId[] = "zoterm.desktop";

namespace
{
// Created on first use and destroyed at exit. After that s_self() gives null, which startThrough()
// provides for.
Q_GLOBAL_STATIC(ZoToolInvocation, s_self)

// Group "General" of the process's default configuration, with the global settings.
ZoConfigGroup generalSettings()
{
    return ZoConfigGroup(ZoSharedConfig::openConfig(QString(), ZoConfig::FullConfig, QStandardPaths::GenericConfigLocation),
                         "General");
}

void showError(const QString &text, const QString &caption)
{
    ZoMessage::message(ZoMessage::Error, text, caption);
}

void showMailerError(const QString &error)
{
    showError(zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Could not launch the mail client:\n\n%1", error),
              zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Could not launch Mail Client"));
}

void showBrowserError(const QString &error)
{
    showError(zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Could not launch the browser:\n\n%1", error),
              zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Could not launch Browser"));
}

void showTerminalError(const QString &error)
{
    showError(zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Could not launch the terminal client:\n\n%1", error),
              zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Could not launch Terminal Client"));
}

int failWith(int errorNumber, const QString &text, QString *error)
{
    if (error) {
        *error = text;
    }
    return errorNumber;
}

// Stores what a start operation reports back.
void setPid(int *pid, qint64 value)
{
    if (pid) {
        *pid = int(value);
    }
}

// ---- Finding the service a start operation names

ZoServicePtr serviceByName(const QString &name)
{
    // Without a registry or its factory the answer is the same as for an unknown name: null.
    ZoVarnex *db = ZoVarnex::self();
    if (!db) {
        return ZoServicePtr();
    }
    db->ensureCacheValid();
    ZoServiceFactory *factory = ZoVarnexAccess::serviceFactory(db);
    if (!factory) {
        return ZoServicePtr();
    }
    const ZoServicePtr found = factory->findServiceByName(name);
    if (found) {
        return found;
    }
    // The dictionary is keyed by storage id: a name that is not also one is found by walking.
    const ZoService::List all = factory->allServices();
    // Where several services share a name, the first one in the list wins.
    for (const ZoServicePtr &service : all) {
        if (service->name() == name) {
            return service;
        }
    }
    return ZoServicePtr();
}

// Tries in turn the registry with the path as given, the registry with the path found in the data
// folders, and the file itself. An invalid service is turned into null.
ZoServicePtr serviceByDesktopPath(const QString &path)
{
    ZoServicePtr service = ZoService::serviceByDesktopPath(path);
    // Stays the given path when that is absolute, so that the file check below covers it too.
    QString absolute = path;
    if (!service && QFileInfo(path).isRelative()) {
        // Relative to the folders desktop files are found in.
        absolute = ZoStandardPaths::locate(QStandardPaths::ApplicationsLocation, path);
        if (absolute.isEmpty()) {
            // Example: "x.desktop", when not found among the applications, is looked for as
            // "zoservices5/x.desktop" in the data folders.
            absolute = ZoStandardPaths::locate(QStandardPaths::GenericDataLocation, QLatin1String("zoservices5/") + path);
        }
        service = absolute.isEmpty() ? ZoServicePtr() : ZoService::serviceByDesktopPath(absolute);
    }
    if (!service && !absolute.isEmpty() && QFileInfo(absolute).isAbsolute() && QFileInfo(absolute).isFile()) {
        // A desktop file outside the registry is read on the spot.
        service = ZoServicePtr(new ZoService(absolute));
    }
    return service && service->isValid() ? service : ZoServicePtr();
}

// The last branch stands for start_service_by_name: startServiceInternal() has turned away unknown
// names before it calls this.
ZoServicePtr serviceFor(const QByteArray &function, const QString &name)
{
    ZoServicePtr service;
    if (function == "start_service_by_desktop_path") {
        service = serviceByDesktopPath(name);
    } else if (function == "start_service_by_desktop_name") {
        service = ZoService::serviceByDesktopName(name);
    } else {
        service = serviceByName(name);
    }
    return service && service->isValid() ? service : ZoServicePtr();
}

// Gives one URL per text in the same order; a line with %f or %u later makes one process of each.
QList<QUrl> urlsFromTexts(const QStringList &texts)
{
    QList<QUrl> urls;
    urls.reserve(texts.size());
    for (const QString &text : texts) {
        urls.append(ZoExecLine::urlFromText(text));
    }
    return urls;
}

// Starts every command; the first failure ends it (the processes started so far keep running).
int startCommands(const QList<ZoLaunchCommand> &commands, const QByteArray &startupId, ZoProcessLauncher::StartMode mode,
                  QString *error, int *pid)
{
    // A line with %f and three files makes three processes, but the caller has room for one pid
    // and gets the first.
    bool first = true;
    for (const ZoLaunchCommand &command : commands) {
        qint64 started = 0;
        // start() fills in the error text itself. When a later command fails, pid keeps the value
        // of the first.
        const int result = ZoProcessLauncher::start(command, startupId, mode, &started, error);
        if (result != 0) {
            return result;
        }
        if (first) {
            setPid(pid, started);
            first = false;
        }
    }
    return 0;
}
}

// ---------------------------------------------------------------------------------------------
// The mail client's command line

QStringList ZoToolInvocationPrivate::splitAddressList(const QString &text)
{
    // Splits in one pass at the commas outside quotes and parentheses. Example: "a, b" c (d, e), f
    // gives two entries, "a, b" c (d, e) and f.
    QStringList addresses;
    if (text.isEmpty()) {
        return addresses;
    }
    auto append = [&addresses](const QString &part) {
        // Runs of white space become one space and empty parts vanish, so that a,,b gives two
        // entries.
        const QString address = part.simplified();
        if (!address.isEmpty()) {
            addresses.append(address);
        }
    };
    bool quoted = false;
    int depth = 0;
    int start = 0;
    const int n = text.size();
    for (int i = 0; i < n; ++i) {
        // A character outside Latin-1 becomes 0 and matches none of the tests below, which look
        // for ASCII characters.
        const char c = text.at(i).toLatin1();
        // A quote inside parentheses is plain text, as is a parenthesis inside quotes.
        if (c == '"' && depth == 0) {
            quoted = !quoted;
        } else if (c == '(' && !quoted) {
            // Parentheses may nest, so they are counted: the comma in (a (b), c) is still inside.
            ++depth;
        } else if (c == ')' && !quoted) {
            if (depth == 0) {
                // A ")" without its "(" ends the list. The entries before it are kept, the current
                // part and the rest are dropped: a, b) c, d gives just a.
                return addresses;
            }
            --depth;
        } else if (c == '\\') {
            // Skips the character after the backslash, so that \" does not close a quoted string
            // and \, does not separate. A backslash at the very end simply ends the loop.
            ++i;
        } else if (c == ',' && !quoted && depth == 0) {
            append(text.mid(start, i - start));
            start = i + 1;
        }
    }
    // With a quote or parenthesis still open the last part is incomplete and is left out.
    if (!quoted && depth == 0) {
        append(text.mid(start));
    }
    return addresses;
}

namespace
{
QString encodedMailAddress(const QString &address)
{
    // An empty field stays empty instead of becoming a bare "mailto:".
    if (address.isEmpty()) {
        return address;
    }
    QUrl url;
    url.setScheme(QStringLiteral("mailto"));
    // DecodedMode takes the text literally: a "%" in it is encoded and not read as the start of an
    // escape.
    url.setPath(address, QUrl::DecodedMode);
    return QString::fromLatin1(url.toEncoded());
}

// A query value is taken in its pretty-decoded form, where "%20" would stand for a space: a
// literal "%" of the user's text is encoded first, so that "50%20 off" stays what it was.
void addQueryItem(QUrlQuery &query, const QString &key, const QString &value)
{
    QString encoded = value;
    encoded.replace(QLatin1Char('%'), QLatin1String("%25"));
    query.addQueryItem(key, encoded);
}

// Example: the recipients "a, b" and the subject "x" give the path "a" and the query
// "to=b&subject=x".
QUrl mailtoUrl(const ZoToolInvocationPrivate::MailFields &f)
{
    QUrl url;
    QUrlQuery query;
    if (!f.to.isEmpty()) {
        const QStringList to = ZoToolInvocationPrivate::splitAddressList(f.to);
        // A "to" with no address in it (just a comma) gives a URL without recipient.
        if (!to.isEmpty()) {
            url.setPath(to.first(), QUrl::DecodedMode);
            for (int i = 1; i < to.size(); ++i) {
                addQueryItem(query, QStringLiteral("to"), to.at(i));
            }
        }
    }
    const QStringList cc = ZoToolInvocationPrivate::splitAddressList(f.cc);
    for (const QString &address : cc) {
        addQueryItem(query, QStringLiteral("cc"), address);
    }
    const QStringList bcc = ZoToolInvocationPrivate::splitAddressList(f.bcc);
    for (const QString &address : bcc) {
        addQueryItem(query, QStringLiteral("bcc"), address);
    }
    for (const QString &attachment : f.attachments) {
        addQueryItem(query, QStringLiteral("attach"), attachment);
    }
    if (!f.subject.isEmpty()) {
        addQueryItem(query, QStringLiteral("subject"), f.subject);
    }
    if (!f.body.isEmpty()) {
        addQueryItem(query, QStringLiteral("body"), f.body);
    }
    url.setQuery(query);
    // The scheme is added when there is something to address or to say. With all fields empty the
    // URL stays empty, while a "to" of just a comma gives a bare "mailto:".
    if (!f.to.isEmpty() || url.hasQuery()) {
        url.setScheme(QStringLiteral("mailto"));
    }
    return url;
}
}

// The order matters: the line is completed, then split into arguments, and the fields are filled
// in last. A subject with spaces or quotes therefore stays within its argument and cannot make new
// ones.
QStringList ZoToolInvocationPrivate::mailerCommand(const ZoService &client, const MailFields &fields)
{
    MailFields f = fields;
    QString command = client.exec();
    if (client.storageId() == QLatin1String(OwnMailClientId)) {
        // This line has no %u: it takes the fields one by one, with the addresses as mailto URLs.
        // By convention "--" ends the options, so that the text for %t is not read as one.
        command = QStringLiteral("zomail --composer -s %s -c %c -b %b --body %B --attach %A -- %t");
        f.to = encodedMailAddress(f.to);
        f.cc = encodedMailAddress(f.cc);
        f.bcc = encodedMailAddress(f.bcc);
    } else if (!command.contains(QLatin1Char('%'))) {
        // A line without a "%" has no place for the message, so the URL is added at the end:
        // "mail" becomes "mail %u".
        command += QLatin1String(" %u");
    }
    if (client.terminal()) {
        // The terminal's words come first, so the first token is the terminal's program and the
        // client follows among its arguments. The setting may hold options of its own, as the line
        // is split afterwards.
        command = generalSettings().readPathEntry("TerminalApplication", QStringLiteral("zoterm")) + QLatin1String(" -e ")
            + command;
    }
    const QStringList tokens = ZoShell::splitArgs(command);
    if (tokens.isEmpty()) {
        return tokens;
    }

    const QString url = mailtoUrl(f).toString();
    QHash<QChar, QString> macros;
    // The letters have their own meaning here, apart from the Exec field codes: %c, for example,
    // is the list of cc addresses.
    macros.insert(QLatin1Char('t'), f.to);
    macros.insert(QLatin1Char('s'), f.subject);
    macros.insert(QLatin1Char('c'), f.cc);
    macros.insert(QLatin1Char('b'), f.bcc);
    macros.insert(QLatin1Char('B'), f.body);
    macros.insert(QLatin1Char('u'), url);
    // Mail clients declare their URL as %U as often as %u; both get the one mailto URL.
    macros.insert(QLatin1Char('U'), url);
    // Used where %A is part of a longer token; a token that is just %A is replaced in the loop
    // below.
    macros.insert(QLatin1Char('A'), QLatin1Char('\'') + f.attachments.join(QLatin1Char(',')) + QLatin1Char('\''));

    QStringList result{tokens.first()};
    for (int i = 1; i < tokens.size(); ++i) {
        const QString &token = tokens.at(i);
        if (token != QLatin1String("%A")) {
            result.append(ZoMacroExpander::expandMacros(token, macros, QLatin1Char('%')));
            continue;
        }
        // The token before "%A" is the attachment option: each attachment gets its own, and
        // without attachments the option goes too.
        QString option;
        // At i == 1 the token before is the program itself, which has to stay. The option then
        // remains null and the attachments are added bare.
        if (i > 1) {
            option = result.takeLast();
        }
        // Example: "--attach %A" with the attachments x and y gives "--attach x --attach y".
        for (const QString &attachment : qAsConst(f.attachments)) {
            if (!option.isNull()) {
                result.append(option);
            }
            result.append(attachment);
        }
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Construction

ZoToolInvocation::ZoToolInvocation()
    : QObject(nullptr)
{
}

ZoToolInvocation::~ZoToolInvocation() = default;

ZoToolInvocation *ZoToolInvocation::self()
{
    // Null once the instance has been destroyed at exit.
    return s_self();
}

bool ZoToolInvocation::isMainThreadActive(QString *error)
{
    const QCoreApplication *app = QCoreApplication::instance();
    // Without an application object there is no main thread to compare with, and the call is let
    // through.
    if (!app || QThread::currentThread() == app->thread()) {
        return true;
    }
    // The text goes to the caller's string where one is given and to the log otherwise; the invoke
    // operations use the log.
    const QString text = zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Function must be called from the main thread.");
    if (error) {
        *error = text;
    } else {
        qWarning().noquote() << text;
    }
    return false;
}

// ---------------------------------------------------------------------------------------------
// Start operations

int ZoToolInvocation::startServiceInternal(const char *_function, const QString &name, const QStringList &URLs,
                                           QString *error, QString *serviceName, int *pid, const QByteArray &startup_id,
                                           bool noWait, const QString &workdir, const QStringList &envs)
{
    // Needed here besides the check in startThrough(), because invokeTerminal() calls this method
    // directly.
    if (!isMainThreadActive(error)) {
        return EINVAL;
    }
    // A null function becomes an empty name, which is turned away below like an unknown one.
    const QByteArray function(_function ? _function : "");
    const bool exec = function == "zoxinit_exec" || function == "zoxinit_exec_wait" || function == "zoxinit_exec_with_workdir";
    const bool service = function == "start_service_by_name" || function == "start_service_by_desktop_path"
        || function == "start_service_by_desktop_name";
    if (!exec && !service) {
        return failWith(EINVAL, zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Unknown way to start \"%1\".", name), error);
    }

    QList<ZoLaunchCommand> commands;
    if (exec) {
        // Here name is the program and URLs are its plain arguments: they are neither converted to
        // URLs nor searched for field codes.
        commands.append(ZoLaunchCommand{name, URLs, QString(), QStringList()});
    } else {
        const ZoServicePtr found = serviceFor(function, name);
        if (!found) {
            return failWith(ENOENT, zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Could not find the service \"%1\".", name), error);
        }
        int errorNumber = 0;
        // commands() stores the message itself, so just the number has to be passed on when it
        // gives nothing to start.
        commands = ZoExecLine::commands(found, urlsFromTexts(URLs), &errorNumber, error);
        if (commands.isEmpty()) {
            return errorNumber;
        }
    }

    // The parameters are const, so the signal gets local copies; what they hold afterwards goes to
    // the commands. A lookup that failed above has returned before the hook is reached.
    QStringList env = envs;
    QByteArray startupId = startup_id;
    Q_EMIT zoapplication_hook(env, startupId);
    for (ZoLaunchCommand &command : commands) {
        // A given workdir takes the place of the service's own directory; without one that
        // directory stays.
        if (!workdir.isEmpty()) {
            command.workingDirectory = workdir;
        }
        command.environment = env;
    }

    ZoProcessLauncher::StartMode mode = noWait ? ZoProcessLauncher::NoWait : ZoProcessLauncher::WaitForStart;
    // Waiting for the program's end takes precedence over noWait.
    if (function == "zoxinit_exec_wait") {
        mode = ZoProcessLauncher::WaitForExit;
    }
    const int result = startCommands(commands, startupId, mode, error, pid);
    // Emptied on success; after a failure the caller's string is as it was.
    if (result == 0 && serviceName) {
        serviceName->clear();
    }
    return result;
}

namespace
{
int startThrough(const char *function, const QString &name, const QStringList &urls, QString *error,
                 QString *serviceName, int *pid, const QByteArray &startupId, bool noWait)
{
    // Checked before self(), because that call may create the instance, and a QObject belongs to
    // the thread that creates it.
    if (!ZoToolInvocation::isMainThreadActive(error)) {
        return EINVAL;
    }
    ZoToolInvocation *self = ZoToolInvocation::self();
    if (!self) {
        // At exit, after the instance is gone: start without it (and without its hook).
        ZoToolInvocation transient;
        return transient.startServiceInternal(function, name, urls, error, serviceName, pid, startupId, noWait);
    }
    return self->startServiceInternal(function, name, urls, error, serviceName, pid, startupId, noWait);
}
}

// The name may be a storage id or the service's name; serviceByName() tries them in that order.
int ZoToolInvocation::startServiceByName(const QString &name, const QStringList &URLs, QString *error,
                                         QString *serviceName, int *pid, const QByteArray &startup_id, bool noWait)
{
    return startThrough("start_service_by_name", name, URLs, error, serviceName, pid, startup_id, noWait);
}

int ZoToolInvocation::startServiceByName(const QString &name, const QString &URL, QString *error,
                                         QString *serviceName, int *pid, const QByteArray &startup_id, bool noWait)
{
    // An empty URL means none: a list holding one empty text would count as an item to open.
    const QStringList URLs = URL.isEmpty() ? QStringList() : QStringList{URL};
    return startServiceByName(name, URLs, error, serviceName, pid, startup_id, noWait);
}

// The path may be absolute or relative to the folders that serviceByDesktopPath() searches, and
// the file need not be in the registry.
int ZoToolInvocation::startServiceByDesktopPath(const QString &name, const QStringList &URLs, QString *error,
                                                QString *serviceName, int *pid, const QByteArray &startup_id,
                                                bool noWait)
{
    return startThrough("start_service_by_desktop_path", name, URLs, error, serviceName, pid, startup_id, noWait);
}

int ZoToolInvocation::startServiceByDesktopPath(const QString &name, const QString &URL, QString *error,
                                                QString *serviceName, int *pid, const QByteArray &startup_id,
                                                bool noWait)
{
    const QStringList URLs = URL.isEmpty() ? QStringList() : QStringList{URL};
    return startServiceByDesktopPath(name, URLs, error, serviceName, pid, startup_id, noWait);
}

int ZoToolInvocation::startServiceByDesktopName(const QString &name, const QStringList &URLs, QString *error,
                                                QString *serviceName, int *pid, const QByteArray &startup_id,
                                                bool noWait)
{
    return startThrough("start_service_by_desktop_name", name, URLs, error, serviceName, pid, startup_id, noWait);
}

int ZoToolInvocation::startServiceByDesktopName(const QString &name, const QString &URL, QString *error,
                                                QString *serviceName, int *pid, const QByteArray &startup_id,
                                                bool noWait)
{
    const QStringList URLs = URL.isEmpty() ? QStringList() : QStringList{URL};
    return startServiceByDesktopName(name, URLs, error, serviceName, pid, startup_id, noWait);
}

// Returns when exec has succeeded or failed, so that a program that cannot be run is reported to
// the caller.
int ZoToolInvocation::zoxinitExec(const QString &name, const QStringList &args, QString *error, int *pid,
                                  const QByteArray &startup_id)
{
    return startThrough("zoxinit_exec", name, args, error, nullptr, pid, startup_id, false);
}

// Blocks the calling thread until the program has ended, so the pid it stores is that of a process
// already gone.
int ZoToolInvocation::zoxinitExecWait(const QString &name, const QStringList &args, QString *error, int *pid,
                                      const QByteArray &startup_id)
{
    return startThrough("zoxinit_exec_wait", name, args, error, nullptr, pid, startup_id, false);
}

// Does nothing: the start operations fork from this process and need no helper to be running.
void ZoToolInvocation::ensureZoxinitRunning()
{
}

// ---------------------------------------------------------------------------------------------
// Mail client

void ZoToolInvocation::invokeMailer(const QString &address, const QString &subject, const QByteArray &startup_id)
{
    if (!isMainThreadActive()) {
        return;
    }
    invokeMailer(address, QString(), QString(), subject, QString(), QString(), QStringList(), startup_id);
}

void ZoToolInvocation::invokeMailer(const QUrl &mailtoURL, const QByteArray &startup_id, bool allowAttachments)
{
    if (!isMainThreadActive()) {
        return;
    }
    // The path may hold several addresses separated by commas; "to" items of the query are added
    // to them below.
    QString address = mailtoURL.path(QUrl::FullyDecoded);
    QString subject;
    QString cc;
    QString bcc;
    QString body;
    QStringList attachments;
    auto appendAddress = [](QString &field, const QString &value) {
        // Repeated items add up: "cc=a&cc=b" gives "a,b", which splitAddressList() can take apart
        // again.
        field = field.isEmpty() ? value : field + QLatin1Char(',') + value;
    };
    // Fully decoded: these become the message's own texts, where "%25" must be a "%" and "%26"
    // an "&" (the URL built from them encodes them again).
    const auto items = QUrlQuery(mailtoURL).queryItems(QUrl::FullyDecoded);
    for (const auto &item : items) {
        // Keys are compared without regard to case, and unknown ones are ignored.
        const QString key = item.first.toLower();
        const QString &value = item.second;
        if (key == QLatin1String("subject")) {
            // Subject and body hold a single text, so the last item of the name wins.
            subject = value;
        } else if (key == QLatin1String("cc")) {
            appendAddress(cc, value);
        } else if (key == QLatin1String("bcc")) {
            appendAddress(bcc, value);
        } else if (key == QLatin1String("body")) {
            body = value;
        } else if (key == QLatin1String("attach") || key == QLatin1String("attachment")) {
            // Unless the caller allows them, attachments are dropped without a message, and the
            // mail client still opens with the rest.
            if (allowAttachments) {
                attachments.append(value);
            }
        } else if (key == QLatin1String("to")) {
            appendAddress(address, value);
        }
    }
    invokeMailer(address, cc, bcc, subject, body, QString(), attachments, startup_id);
}

void ZoToolInvocation::invokeMailer(const QString &to, const QString &cc, const QString &bcc, const QString &subject,
                                    const QString &body, const QString &messageFile, const QStringList &attachURLs,
                                    const QByteArray &startup_id)
{
    Q_UNUSED(messageFile)
    if (!isMainThreadActive()) {
        return;
    }
    // By desktop convention the handler of a URL scheme is registered under the MIME type
    // "x-scheme-handler/" and the scheme.
    const ZoServicePtr client = ZoApplicationTrader::preferredService(QStringLiteral("x-scheme-handler/mailto"));
    if (!client) {
        showMailerError(zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "No application is set up to open \"mailto\" links."));
        return;
    }
    // The fields are filled by position, so the order here has to be that of the members of
    // MailFields.
    const QStringList command =
        ZoToolInvocationPrivate::mailerCommand(*client, {to, cc, bcc, subject, body, attachURLs});
    if (command.isEmpty()) {
        showMailerError(zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "The command line \"%1\" of \"%2\" cannot be read.",
                                client->exec(), client->name()));
        return;
    }
    QString error;
    // Started as a plain program, because mailerCommand() has already put the fields in place of
    // the codes.
    if (zoxinitExec(command.first(), command.mid(1), &error, nullptr, startup_id) != 0) {
        showMailerError(error);
    }
}

// ---------------------------------------------------------------------------------------------
// Browser

void ZoToolInvocation::invokeBrowser(const QString &url, const QByteArray &startup_id)
{
    if (!isMainThreadActive()) {
        return;
    }
    // The URL stays the last argument; configured options are put before it.
    QStringList args{url};
    QString error;
    const QString xdgOpen = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    QString program;
    // Outside a full session an installed xdg-open takes the URL, and the browser settings are not
    // read.
    if (qEnvironmentVariableIsEmpty("ZOX_FULL_SESSION")) {
        program = xdgOpen;
    }
    // Reached with an empty program in a full session or where xdg-open is missing. The setting
    // may be empty, a command line after "!", the storage id of a service or the name of a
    // program.
    if (program.isEmpty()) {
        const QString browser = generalSettings().readPathEntry("BrowserApplication", QString());
        if (browser.isEmpty()) {
            const ZoServicePtr htmlApp = ZoApplicationTrader::preferredService(QStringLiteral("text/html"));
            if (!htmlApp) {
                // Has an effect in a full session; outside one, xdg-open has already been found
                // missing and program stays empty.
                program = xdgOpen;
            } else {
                QString path = htmlApp->entryPath();
                if (path.endsWith(QLatin1String("zofmclient_html.desktop"))) {
                    // Example: "zofmclient_html.desktop" has 23 characters, so 5 are removed at 23
                    // - 13 = 10, which leaves "zofmclient.desktop".
                    path.remove(path.size() - int(std::strlen("_html.desktop")), int(std::strlen("_html")));
                }
                int pid = 0;
                // When this fails, the message is shown and program is still empty, so the
                // fallback below is tried as well.
                if (startServiceByDesktopPath(path, url, &error, nullptr, &pid, startup_id) == 0) {
                    return;
                }
                showBrowserError(error);
            }
        } else if (browser.startsWith(QLatin1Char('!'))) {
            // Example: "!tool --new" gives the program "tool" with the arguments "--new" and the
            // URL. When the split yields nothing, program stays empty and the fallback below is
            // used.
            const QStringList tokens = ZoShell::splitArgs(browser.mid(1));
            if (!tokens.isEmpty()) {
                program = tokens.first();
                args = tokens.mid(1) + args;
            }
        } else {
            // A text that is no storage id is taken whole as a program name, without splitting off
            // arguments.
            const ZoServicePtr service = ZoService::serviceByStorageId(browser);
            if (service) {
                if (startServiceByDesktopPath(service->entryPath(), args, &error, nullptr, nullptr, startup_id) != 0) {
                    showBrowserError(error);
                }
                return;
            }
            program = browser;
        }
    }
    if (program.isEmpty()) {
        program = QStringLiteral("zox-open");
    }
    if (zoxinitExec(program, args, &error, nullptr, startup_id) != 0) {
        showBrowserError(error);
    }
}

// ---------------------------------------------------------------------------------------------
// Terminal

ZoServicePtr ZoToolInvocation::terminalApplication(const QString &command, const QString &workingDir)
{
    // TerminalService comes before TerminalApplication. When it names a service that is not found,
    // the own terminal is used and TerminalApplication is not tried.
    const ZoConfigGroup general = generalSettings();
    const QString terminalService = general.readEntry("TerminalService", QString());
    const QString terminalApp = general.readEntry("TerminalApplication", QString());
    ZoServicePtr service;
    if (!terminalService.isEmpty()) {
        service = ZoService::serviceByStorageId(terminalService);
    } else if (!terminalApp.isEmpty()) {
        // This setting is a command line and not a service, so a service is made to carry it.
        service = ZoServicePtr(new ZoService(QStringLiteral("terminal"), terminalApp, QStringLiteral("utilities-terminal")));
    }
    if (!service) {
        service = ZoService::serviceByStorageId(QLatin1String(ZoToolInvocationPrivate::OwnTerminalId));
        if (!service) {
            // Null tells the caller that there is no terminal to start.
            return service;
        }
    }
    // The service may come from the cache: change a copy of our own.
    service = ZoService::lightCopy(service);

    // Kept unchanged while exec grows. The comparisons are exact: a line with options of its own,
    // such as "xterm -b 2", gets no further option here.
    const QString ownExec = service->exec();
    QString exec = ownExec;
    if (!command.isEmpty()) {
        if (exec == QLatin1String("zoterm")) {
            exec += QLatin1String(" --noclose");
        } else if (exec == QLatin1String("xterm")) {
            // Keeps the xterm window open after the command has ended, so that its output can
            // still be read.
            exec += QLatin1String(" -hold");
        }
        // The command goes in unquoted because invokeTerminal() splits the whole line: "ls -l"
        // arrives as two arguments.
        exec += QLatin1String(" -e ") + command;
    }
    if (ownExec == QLatin1String("zoterm") && !workingDir.isEmpty()) {
        exec += QLatin1String(" --workdir %1").arg(ZoShell::quoteArg(workingDir));
    }
    service->setExec(exec);
    // Without a workingDir the copy keeps the directory of the service it was made from.
    if (!workingDir.isEmpty()) {
        service->setWorkingDirectory(workingDir);
    }
    return service;
}

void ZoToolInvocation::invokeTerminal(const QString &command, const QStringList &envs, const QString &workdir,
                                      const QByteArray &startup_id)
{
    if (!isMainThreadActive()) {
        return;
    }
    const ZoServicePtr terminal = terminalApplication(command, workdir);
    if (!terminal) {
        showError(zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Unable to determine the default terminal"), QString());
        return;
    }
    const QStringList tokens = ZoShell::splitArgs(terminal->exec());
    QString error;
    if (tokens.isEmpty()) {
        showTerminalError(zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "The command line \"%1\" of \"%2\" cannot be read.",
                                  terminal->exec(), terminal->name()));
        return;
    }
    // Called directly, because startThrough() has no parameters for the working directory and the
    // variables. With noWait false, a terminal that cannot be executed is still reported below.
    if (startServiceInternal("zoxinit_exec_with_workdir", tokens.first(), tokens.mid(1), &error, nullptr, nullptr,
                             startup_id, false, workdir, envs)
        != 0) {
        showTerminalError(error);
    }
}

void ZoToolInvocation::invokeTerminal(const QString &command, const QString &workdir, const QByteArray &startup_id)
{
    invokeTerminal(command, QStringList(), workdir, startup_id);
}

// zoquery autostart: the entries started at login, and switching one on or off.
#include "subcommands.h"
#include "zoqueryoutput.h"

#include "zoautostart.h"
#include "zostandardpaths_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QStandardPaths>
#include <QTextCodec>

#include <cstdio>

#include <sys/stat.h>

namespace
{
// Turns the arguments of one run into either a listing or a change of a single entry. The argument
// loop parts options from positional words, and the first positional word picks the path. For a
// listing, one file is chosen for each entry name, tested for being readable as an entry and
// judged against the desktops; results are appended to the caller's buffer while problems go to
// standard error. For a change, the entry object is edited and written, and a second object then
// reads it back to confirm the result. The exit status is the return value along both paths.
const char usage[] =
    "Usage: zoquery [--json] autostart [list] [--desktop NAME]\n"
    "       zoquery autostart enable NAME\n"
    "       zoquery autostart disable NAME\n"
    "\n"
    "list (the default): every entry of the autostart folders once (the user's entry masks a\n"
    "system entry of the same name), in name order, one line each, fields separated by tabs:\n"
    "  NAME  yes|no  PHASE  COMMAND  [WHY]\n"
    "yes when the entry starts in the desktop (its TryExec program and its start condition\n"
    "checked too); WHY says why not. --desktop NAME tests that desktop instead of\n"
    "XDG_CURRENT_DESKTOP (several separated by \":\"; an empty NAME tests none).\n"
    "--json prints an array of objects: name, file, visibleName, starts, phase, command,\n"
    "reason (\"\", \"no-desktop-entry\", \"hidden\", \"desktop\", \"tryexec\", \"condition\") and why.\n"
    "\n"
    "enable NAME / disable NAME: switch the entry NAME (\".desktop\" may be left out) on or\n"
    "off for this user (its Hidden key). A system entry is copied into the user's autostart\n"
    "folder first; the system file is never changed.\n"
    "\n"
    "Exit status: 0 success; 1 an entry that cannot be read as one (not UTF-8, no\n"
    "[Desktop Entry] group, a user path that is not a file), an unknown NAME, or a change that\n"
    "could not be written; 2 wrong usage.\n";

// These values are the exit statuses that the usage text promises, so they must not be renumbered.
// The enum is unscoped, which lets functions returning int hand them out directly.
enum Status {
    Success = 0,
    Failure = 1,
    UsageError = 2,
};

// 16777216 bytes. entryFileProblem() asks for one byte more than this, which is how it tells a
// file at the limit from one above it.
constexpr qint64 MaxEntrySize = 16 * 1024 * 1024;
const QString DesktopSuffix = QStringLiteral(".desktop");

// Returns the exit status so that a caller can end with `return usageError(...)`. Nothing is added
// to `out`, so standard output stays free of the message.
int usageError(const QString &message)
{
    std::fprintf(stderr, "zoquery: autostart: %s\n\n%s", qPrintable(message), usage);
    return UsageError;
}

// Goes to standard error, which keeps the table or the JSON array on standard output parseable
// even when some entries have problems.
void report(const QString &message)
{
    std::fprintf(stderr, "zoquery: autostart: %s\n", qPrintable(message));
}

// A regular file, or a link to one: what the entry lookup takes as an entry.
bool isEntryFile(const QString &path)
{
    // stat() follows links, so a link to a regular file passes, while a dangling link, a directory
    // or a FIFO does not.
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 && S_ISREG(st.st_mode);
}

// lstat() looks at the link itself, so a dangling link counts as existing here although
// isEntryFile() refuses it. setEnabled() combines the two to find something that blocks the user's
// path.
bool existsAtAll(const QString &path)
{
    struct stat st;
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
}

// The order matters: collectEntries() keeps the first file it meets for a name, so an earlier
// folder masks a later one.
QStringList autostartDirs()
{
    QStringList dirs;
    const QStringList configDirs = ZoStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    for (const QString &dir : configDirs) {
        dirs.append(dir + QStringLiteral("/autostart"));
    }
    return dirs;
}

// Nothing is appended to `name`, so it has to be the full file name. setEnabled() therefore passes
// what ZoAutostart gives back as the name, not the word that was typed. The file need not exist.
QString userEntryPath(const QString &name)
{
    return ZoStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart/") + name;
}

// Empty when the file reads as an entry, else what is wrong with it.
QString entryFileProblem(const QString &path, const ZoAutostart &entry)
{
    // `path` and `entry` must stand for the same file: the bytes are read from `path` here, while
    // the group check uses what `entry` has already parsed.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("%1: cannot read: %2").arg(path, file.errorString());
    }
    // Reading at most one byte past the limit bounds the memory used whatever the file's size. A
    // file of 16777216 bytes passes, and one of 16777217 or more fills the extra byte and is
    // refused.
    const QByteArray bytes = file.read(MaxEntrySize + 1);
    if (bytes.size() > MaxEntrySize) {
        return QStringLiteral("%1: too large for an autostart entry").arg(path);
    }
    QTextCodec::ConverterState state;
    // The decoded text is thrown away; the conversion runs for the count of invalid characters it
    // leaves in `state`.
    QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars > 0) {
        return QStringLiteral("%1: not valid UTF-8").arg(path);
    }
    // Tested last, so a file that is both badly encoded and without the group is reported for its
    // encoding.
    if (entry.failedCheck() == ZoAutostart::NoDesktopEntryGroup) {
        return QStringLiteral("%1: no [Desktop Entry] group").arg(path);
    }
    return QString();
}

// ---------------------------------------------------------------- list

struct Verdict {
    // `reason` is the fixed word for JSON readers and `why` the sentence for people. Both stay
    // empty as long as `failed` is NoFailedCheck.
    ZoAutostart::FailedCheck failed = ZoAutostart::NoFailedCheck;
    QString reason;
    QString why;
};

// Whether the entry is shown in the desktops, as the rest of the library decides it for
// several current desktops: one of them allowed by OnlyShowIn, or none excluded by NotShowIn.
bool shownInDesktops(const ZoAutostart &entry, const QStringList &desktops)
{
    // No desktop to test against means no desktop filter. This is the case of an empty --desktop
    // NAME.
    if (desktops.isEmpty()) {
        return true;
    }
    const bool hasAllowed = !entry.allowedEnvironments().isEmpty();
    for (const QString &desktop : desktops) {
        // With an OnlyShowIn list the first allowed desktop settles the answer as shown; without
        // one the first refused desktop settles it as not shown. Other results leave the question
        // to the next desktop.
        const bool allowed = entry.checkAllowedEnvironment(desktop);
        if (hasAllowed && allowed) {
            return true;
        }
        if (!hasAllowed && !allowed) {
            return false;
        }
    }
    // The loop ended undecided: with an OnlyShowIn list no desktop matched it, so the entry is not
    // shown; without one nothing was excluded, so it is. For OnlyShowIn=B, the desktops A:B return
    // true at B, while A:C end here with false.
    return !hasAllowed;
}

// Runs the checks in stages and keeps the first failure, so an entry has one reason even when
// several apply. A later stage runs only if the earlier ones found nothing.
Verdict judge(const ZoAutostart &entry, const QStringList &desktops)
{
    Verdict v;
    v.failed = entry.failedCheck();
    if (v.failed == ZoAutostart::NoFailedCheck && !shownInDesktops(entry, desktops)) {
        v.failed = ZoAutostart::EnvironmentNotAllowed;
    }
    if (v.failed == ZoAutostart::NoFailedCheck) {
        // The desktop argument is left empty because shownInDesktops() has already answered for
        // the whole list; the flags ask for the two remaining checks.
        v.failed = entry.failedCheck(QString(), ZoAutostart::CheckTryExec | ZoAutostart::CheckStartCondition);
    }
    switch (v.failed) {
    case ZoAutostart::NoFailedCheck:
        break;
    case ZoAutostart::NoDesktopEntryGroup:
        v.reason = QStringLiteral("no-desktop-entry");
        v.why = QStringLiteral("no [Desktop Entry] group");
        break;
    case ZoAutostart::HiddenEntry:
        v.reason = QStringLiteral("hidden");
        v.why = QStringLiteral("hidden (Hidden=true)");
        break;
    case ZoAutostart::EnvironmentNotAllowed: {
        const QStringList allowed = entry.allowedEnvironments();
        // The message names the key that decided. shownInDesktops() gives OnlyShowIn precedence,
        // so NotShowIn is quoted only when there is no allow list.
        v.reason = QStringLiteral("desktop");
        v.why = QStringLiteral("not shown in %1 (%2)")
                    .arg(desktops.join(QLatin1Char(':')),
                         allowed.isEmpty() ? QStringLiteral("NotShowIn=") + entry.excludedEnvironments().join(QLatin1Char(';'))
                                           : QStringLiteral("OnlyShowIn=") + allowed.join(QLatin1Char(';')));
        break;
    }
    case ZoAutostart::TryExecNotFound:
        v.reason = QStringLiteral("tryexec");
        v.why = QStringLiteral("TryExec program \"%1\" not found").arg(entry.commandToCheck());
        break;
    case ZoAutostart::StartConditionNotMet: {
        // The condition is split into file, group, key and default. "apprc:General:Start:true"
        // reads as key "Start" of group "General" in "apprc" with default true. value() gives an
        // empty string for a field that is absent, so a short condition still yields a message.
        const QStringList fields = entry.startCondition().split(QLatin1Char(':'));
        v.reason = QStringLiteral("condition");
        v.why = QStringLiteral("condition not met: key \"%3\" of group \"%2\" in \"%1\" is false (default %4)")
                    .arg(fields.value(0), fields.value(1), fields.value(2), fields.value(3));
        break;
    }
    }
    return v;
}

// Every entry name with the file the entry lookup reads for it; problems of what is in the
// folders but cannot be an entry go to `problems`.
QMap<QString, QString> collectEntries(QStringList &problems)
{
    // A QMap iterates in key order, which gives list() its name order without a sort.
    QMap<QString, QString> entries;
    for (const QString &dir : autostartDirs()) {
        // The Hidden and System filters bring in dot files, FIFOs and dangling links too, so that
        // the odd ones can be reported below instead of being silently passed over.
        const QFileInfoList infos = QDir(dir).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                                            QDir::Name);
        for (const QFileInfo &info : infos) {
            const QString name = info.fileName();
            if (!name.endsWith(DesktopSuffix)) {
                continue;
            }
            const QString path = dir + QLatin1Char('/') + name;
            if (!isEntryFile(path)) {
                // The name is not taken by such an item, so a regular file of the same name in a
                // later folder can still become the entry.
                problems.append(QStringLiteral("%1: not a regular file, ignored").arg(path));
            } else if (!entries.contains(name)) {
                entries.insert(name, path);
            }
        }
    }
    return entries;
}

int list(const QStringList &desktops, bool json, QByteArray &out)
{
    QStringList problems;
    const QMap<QString, QString> entries = collectEntries(problems);
    QJsonArray array;
    QByteArray text;
    for (auto it = entries.constBegin(); it != entries.constEnd(); ++it) {
        // The object finds its file by name, while the problem check reads the path from
        // collectEntries(). Both must agree on which folder wins, or a problem would be reported
        // for a file other than the one judged.
        const ZoAutostart entry(it.key());
        const QString problem = entryFileProblem(it.value(), entry);
        // A problem does not drop the entry from the listing: it is still judged and printed, and
        // only the exit status changes.
        if (!problem.isEmpty()) {
            problems.append(problem);
        }
        const Verdict v = judge(entry, desktops);
        const bool starts = v.failed == ZoAutostart::NoFailedCheck;
        if (json) {
            QJsonObject object;
            object.insert(QStringLiteral("name"), it.key());
            object.insert(QStringLiteral("file"), it.value());
            object.insert(QStringLiteral("visibleName"), entry.visibleName());
            object.insert(QStringLiteral("starts"), starts);
            object.insert(QStringLiteral("phase"), ZoAutostart::startPhaseName(entry.startPhase()));
            object.insert(QStringLiteral("command"), entry.command());
            object.insert(QStringLiteral("reason"), v.reason);
            object.insert(QStringLiteral("why"), v.why);
            array.append(object);
            continue;
        }
        // A starting entry has four fields. The fifth, the explanation, is added only for one that
        // does not start, so a script must not expect it on each line.
        QStringList fields{it.key(), starts ? QStringLiteral("yes") : QStringLiteral("no"), ZoAutostart::startPhaseName(entry.startPhase()),
                           entry.command()};
        if (!starts) {
            fields.append(v.why);
        }
        text += fields.join(QLatin1Char('\t')).toUtf8() + '\n';
    }
    // Without entries the JSON form still prints an empty array, while the text form prints
    // nothing.
    out += json ? QJsonDocument(array).toJson(QJsonDocument::Indented) : text;
    for (const QString &problem : qAsConst(problems)) {
        report(problem);
    }
    return problems.isEmpty() ? Success : Failure;
}

// ---------------------------------------------------------------- enable, disable

int setEnabled(const QString &name, bool enable)
{
    const QString verb = enable ? QStringLiteral("enable") : QStringLiteral("disable");
    int status = Success;
    QString entryName;
    {
        // The inner block ends this object's life before the check below makes its own, so the
        // check does not share an object with the edit. Only the name and the status outlive the
        // block.
        ZoAutostart entry(name);
        entryName = entry.name();
        const QString userPath = userEntryPath(entryName);
        // Something other than a file sits at the user's path, such as a directory or a dangling
        // link. It is refused before any edit, since the changed entry has to be written to that
        // very path.
        if (existsAtAll(userPath) && !isEntryFile(userPath)) {
            report(QStringLiteral("%1: not a regular file, \"%2\" left unchanged").arg(userPath, entryName));
            return Failure;
        }
        if (!isEntryFile(entry.fileName())) {
            report(QStringLiteral("no autostart entry \"%1\"").arg(entryName));
            return Failure;
        }
        // A file that cannot be read as an entry is refused before the edit, so its contents are
        // not rewritten on the strength of a failed parse.
        const QString problem = entryFileProblem(entry.fileName(), entry);
        if (!problem.isEmpty()) {
            report(QStringLiteral("%1, \"%2\" left unchanged").arg(problem, entryName));
            return Failure;
        }
        entry.setAutostarts(enable);
        if (!entry.sync()) {
            // The extra reason may be empty; then the parentheses are left out of the message as
            // well.
            const QString reason = zoqueryHeldReason(QStringLiteral("autostart"));
            report(QStringLiteral("could not %1 \"%2\": %3 was not written%4")
                       .arg(verb, entryName, userPath, reason.isEmpty() ? QString() : QStringLiteral(" (") + reason + QLatin1Char(')')));
            status = Failure;
        }
    }
    if (status == Success) {
        // What the next reader sees is what counts.
        const ZoAutostart check(entryName);
        // Both sides being equal means failure. After enable, still hidden gives true == true;
        // after disable, not hidden gives false == false. The other two combinations are the
        // wanted outcomes.
        if ((check.failedCheck() == ZoAutostart::HiddenEntry) == enable) {
            report(QStringLiteral("could not %1 \"%2\": %3 still reads otherwise").arg(verb, entryName, check.fileName()));
            status = Failure;
        }
    }
    return status;
}

// A slash would let the path built in userEntryPath() point outside the autostart folder, and a
// bare suffix has no name in front of it.
bool isPlainEntryName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && name != DesktopSuffix;
}
}

// `json` may already be set by the caller; --json among the arguments can switch it on but nothing
// here switches it off.
int zoqueryAutostart(const QStringList &args, bool json, QByteArray &out)
{
    QStringList positional;
    QString desktop;
    bool hasDesktop = false;
    for (int i = 0; i < args.size(); ++i) {
        const QString &arg = args.at(i);
        if (arg == QLatin1String("--help")) {
            out += usage;
            return Success;
        } else if (arg == QLatin1String("--json")) {
            json = true;
        } else if (ZoQueryOutput::isOption(arg, QStringLiteral("--desktop"))) {
            if (!ZoQueryOutput::optionValue(args, i, QStringLiteral("--desktop"), desktop)) {
                return usageError(QStringLiteral("--desktop needs a desktop name"));
            }
            // Kept apart from the text because an empty NAME is a valid request: it means "test no
            // desktop", not "option absent".
            hasDesktop = true;
        } else if (arg.startsWith(QLatin1String("--")) && arg.size() > 2) {
            // A lone "--" and single-dash words do not get here. They join the positional words
            // and are then judged as an action or a name.
            return usageError(QStringLiteral("unknown option \"%1\"").arg(arg));
        } else {
            positional.append(arg);
        }
    }
    const QString action = positional.value(0, QStringLiteral("list"));
    if (action == QLatin1String("list")) {
        if (positional.size() > 1) {
            return usageError(QStringLiteral("list takes no arguments"));
        }
        QStringList desktops;
        if (hasDesktop) {
            // Empty parts are skipped, so "A::B" gives A and B, and an empty NAME gives an empty
            // list, which shownInDesktops() takes as no filter.
            desktops = desktop.split(QLatin1Char(':'), Qt::SkipEmptyParts);
        } else {
            // As the rest of the library reads the current desktop.
            desktops = QString::fromLatin1(qgetenv("XDG_CURRENT_DESKTOP")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
            // The fallback belongs to the environment variable alone. Applied to --desktop as
            // well, it would make an empty NAME test ZOX instead of nothing.
            if (desktops.isEmpty()) {
                desktops.append(QStringLiteral("ZOX"));
            }
        }
        return list(desktops, json, out);
    }
    if (action == QLatin1String("enable") || action == QLatin1String("disable")) {
        // The count includes the action word itself, so two means exactly one entry name.
        if (positional.size() != 2) {
            return usageError(QStringLiteral("%1 takes one entry name").arg(action));
        }
        if (hasDesktop) {
            return usageError(QStringLiteral("%1 takes no --desktop").arg(action));
        }
        // Must come before setEnabled(), which joins the name to the user's folder without testing
        // it again.
        if (!isPlainEntryName(positional.at(1))) {
            return usageError(QStringLiteral("\"%1\" is not an entry name").arg(positional.at(1)));
        }
        return setEnabled(positional.at(1), action == QLatin1String("enable"));
    }
    return usageError(QStringLiteral("unknown action \"%1\"").arg(action));
}

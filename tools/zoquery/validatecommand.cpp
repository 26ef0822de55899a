// zoquery validate: what the builder makes of desktop-entry files, and every problem on the way.
#include "subcommands.h"
#include "zoqueryoutput.h"

#include "zoconfiggroup.h"
#include "zodesktopfile.h"
#include "zoservice.h"
#include "zostandardpaths_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QSet>
#include <QStandardPaths>
#include <QTextCodec>

#include <algorithm>
#include <cstdio>

namespace
{
// Judges each file twice: a line-by-line scan of its own finds faults of form, then the library
// parses the same file while a message handler collects its warnings. Both sets of findings go
// into one problem list, sorted by line, and the parsed service decides what the file becomes. The
// collected warnings pass through a file-level pointer that is set only around that parse. The
// command then prints one result per file and returns 1 if any of them was rejected.
const char help[] =
    "Usage: zoquery [--json] validate FILE...\n"
    "\n"
    "Parses each desktop-entry FILE as the cache builder does and prints, with the file and the\n"
    "line, every warning the parse gives, the keys and groups this system ignores or rejects and\n"
    "malformed lines and escapes; then what the file becomes: an application, a service or\n"
    "nothing (and why). Exit status 1 when any file would be rejected, 0 otherwise (a file that\n"
    "only hides itself, or whose TryExec program is missing here, is not rejected).\n";

const QString DesktopGroup = QStringLiteral("Desktop Entry");
// The trailing space is part of the prefix: cutting it from "Desktop Action new" leaves "new", the
// form in which Actions lists it.
const QString ActionGroupPrefix = QStringLiteral("Desktop Action ");

// The keys of the desktop group that the parse reads, the standard ones it leaves to others,
// and those it ignores.
const QSet<QString> &knownKeys()
{
    // Looked up without the locale suffix, so Name also covers Name[de]. A key that is neither
    // here, nor in ignoredKeys(), nor begins with X- gets a note.
    static const QSet<QString> keys{
        QStringLiteral("Type"), QStringLiteral("Version"), QStringLiteral("Name"), QStringLiteral("GenericName"), QStringLiteral("NoDisplay"),
        QStringLiteral("Comment"), QStringLiteral("Icon"), QStringLiteral("Hidden"), QStringLiteral("OnlyShowIn"),
        QStringLiteral("NotShowIn"), QStringLiteral("DBusActivatable"), QStringLiteral("TryExec"), QStringLiteral("Exec"),
        QStringLiteral("Path"), QStringLiteral("Terminal"), QStringLiteral("Actions"), QStringLiteral("MimeType"),
        QStringLiteral("Categories"), QStringLiteral("Implements"), QStringLiteral("Keywords"),
        QStringLiteral("StartupNotify"), QStringLiteral("StartupWMClass"), QStringLiteral("URL"),
        QStringLiteral("PrefersNonDefaultGPU"), QStringLiteral("SingleMainWindow"), QStringLiteral("ServiceTypes"),
        QStringLiteral("InitialPreference"), QStringLiteral("AllowDefault"), QStringLiteral("TerminalOptions"),
        QStringLiteral("DocPath")};
    return keys;
}

const QSet<QString> &ignoredKeys()
{
    // Version (of the file format) is ignored too, but is no fault worth a line in every file.
    static const QSet<QString> keys{QStringLiteral("Encoding")};
    return keys;
}

// One finding. The severity is more than a label: the explanation of a rejected file quotes the
// line of the first "error".
struct Problem {
    int line; // 0: the file as a whole
    QString severity; // "error", "warning" or "note"
    QString text;
};

// What is known about one file. Becoming nothing and being rejected are separate: a file with
// Hidden=true becomes nothing but leaves rejected false, and only rejected affects the exit
// status.
struct Validation {
    QString file;
    QString becomes; // "application", "service" or "nothing"
    QString why; // for "nothing"
    bool rejected = false;
    QList<Problem> problems;
};

// The library's warnings during one parse.
QStringList *capturedMessages = nullptr;

// Qt takes a plain function as message handler, with no room for a context argument, so the target
// list is reached through capturedMessages. While this is installed nothing is printed: warnings
// and worse are stored, debug and info messages are dropped.
void captureMessage(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    if (capturedMessages && type != QtDebugMsg && type != QtInfoMsg) {
        capturedMessages->append(message);
    }
}

// The first backslash sequence of a value that no reader of this system undoes, or an empty text.
QString badEscape(const QString &value)
{
    for (int i = 0; i < value.size(); ++i) {
        if (value.at(i) != QLatin1Char('\\')) {
            continue;
        }
        // Must come before the look at the next character, which would otherwise read past the
        // end.
        if (i + 1 >= value.size()) {
            return QStringLiteral("\\ at the end of the value");
        }
        const QChar c = value.at(i + 1);
        if (QStringLiteral("sntr\\;,").contains(c)) {
            // Skips the escaped character too. In \\q the second backslash belongs to the first,
            // and without the skip it would be reported as a bad \q.
            ++i;
            continue;
        }
        // Needs two hex digits within the value: \x41 has size 4 and passes from i = 0, while \x4
        // has size 3 and is reported as \x.
        if (c == QLatin1Char('x') && i + 3 < value.size() && isxdigit(value.at(i + 2).toLatin1())
            && isxdigit(value.at(i + 3).toLatin1())) {
            // Together with the loop's own step this moves past all four characters.
            i += 3;
            continue;
        }
        return QStringLiteral("\\") + c;
    }
    return QString();
}

// The parse's entry path for `path`: relative to its resource directory when the file lies in
// one (as the builder names it), otherwise the file name, so that only the contents are judged.
QString entryPathFor(const QString &path, QStandardPaths::StandardLocation &location)
{
    // Both sides of the comparison are canonical, so a file reached through a symbolic link is
    // still matched to its real directory.
    const QString canonical = QFileInfo(path).canonicalFilePath();
    const QStringList applicationDirs = ZoStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
    for (const QString &dir : applicationDirs) {
        const QString base = QFileInfo(dir).canonicalFilePath();
        // canonicalFilePath() is empty for a directory that does not exist, and an empty base
        // would match every absolute path. The added slash keeps /a/apps from claiming
        // /a/apps-old/x.desktop.
        if (!base.isEmpty() && canonical.startsWith(base + QLatin1Char('/'))) {
            location = QStandardPaths::ApplicationsLocation;
            // An application keeps its full canonical path; only the services below are cut to a
            // relative one.
            return canonical;
        }
    }
    const QStringList dataDirs = ZoStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    for (const QString &dir : dataDirs) {
        const QString base = QFileInfo(dir + QLatin1String("/zoservices5")).canonicalFilePath();
        if (!base.isEmpty() && canonical.startsWith(base + QLatin1Char('/'))) {
            location = QStandardPaths::GenericDataLocation;
            // The extra 1 drops the slash: with base /usr/share/zoservices5, the file
            // /usr/share/zoservices5/a/b.desktop gives a/b.desktop.
            return canonical.mid(base.size() + 1);
        }
    }
    location = QStandardPaths::ApplicationsLocation;
    return QFileInfo(path).fileName();
}

// Runs the scan, the library's parse and the verdict for one file, in that order: the parse's
// warnings are placed with the line numbers the scan recorded, and the verdict may quote a problem
// found by either.
Validation validate(const QString &path)
{
    Validation result;
    result.file = path;
    QFile file(path);
    // An unreadable file counts as rejected and ends here with an empty problem list, before the
    // message handler is touched.
    if (!file.open(QIODevice::ReadOnly)) {
        result.becomes = QStringLiteral("nothing");
        result.why = QStringLiteral("cannot be read: ") + file.errorString();
        result.rejected = true;
        return result;
    }
    const QByteArray bytes = file.readAll();
    file.close();

    // Line by line, as a person reads the file.
    QHash<QString, int> desktopKeyLines;
    // Doubles as the flag for the group having been seen; real line numbers start at 1.
    int desktopGroupLine = 0;
    QStringList actionGroups;
    QHash<QString, int> actionGroupLines;
    QString group;
    bool groupKnown = false;
    QSet<QString> keysInGroup;
    // A final newline gives one more, empty element, which is skipped as a blank line.
    const QList<QByteArray> lines = bytes.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        const int number = i + 1;
        QByteArray raw = lines.at(i);
        if (raw.endsWith('\r')) {
            raw.chop(1);
        }
        // A fresh state for each line, so the count of invalid characters belongs to this line
        // alone. The check precedes the skipping of comments, so bad bytes in a comment are
        // reported too.
        QTextCodec::ConverterState state;
        const QString line = QTextCodec::codecForName("UTF-8")->toUnicode(raw.constData(), raw.size(), &state).trimmed();
        if (state.invalidChars > 0) {
            result.problems.append({number, QStringLiteral("warning"), QStringLiteral("invalid UTF-8")});
        }
        if (line.isEmpty() || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        if (line.startsWith(QLatin1Char('['))) {
            if (!line.endsWith(QLatin1Char(']'))) {
                result.problems.append({number, QStringLiteral("warning"), QStringLiteral("malformed group header, line ignored")});
                // The current group stays as it was, so the keys that follow are still counted
                // under the previous header.
                continue;
            }
            // Strips the brackets: "[Desktop Entry]" has 15 characters, and the 13 from position 1
            // are the name.
            group = line.mid(1, line.size() - 2);
            // Repeated keys are looked for below one header at a time; the same key in two groups
            // is normal.
            keysInGroup.clear();
            groupKnown = group == DesktopGroup || group.startsWith(ActionGroupPrefix) || group.startsWith(QLatin1String("X-"));
            if (group == DesktopGroup) {
                if (desktopGroupLine != 0) {
                    result.problems.append({number, QStringLiteral("warning"),
                                            QStringLiteral("a second [Desktop Entry] group; its keys join the first")});
                } else {
                    desktopGroupLine = number;
                }
            } else if (group.startsWith(ActionGroupPrefix)) {
                // Keyed by the action's name for the comparison with Actions; a repeated group
                // keeps its last line.
                actionGroupLines.insert(group.mid(ActionGroupPrefix.size()), number);
            } else if (!groupKnown) {
                result.problems.append({number, QStringLiteral("warning"),
                                        QStringLiteral("unknown group [%1], ignored (custom groups begin with X-)").arg(group)});
            }
            continue;
        }
        const int equals = line.indexOf(QLatin1Char('='));
        // Covers a missing sign (-1) and a line that starts with one (0), which would have an
        // empty key.
        if (equals <= 0) {
            result.problems.append({number, QStringLiteral("warning"), QStringLiteral("not a key=value line, ignored")});
            continue;
        }
        if (group.isEmpty()) {
            result.problems.append({number, QStringLiteral("warning"), QStringLiteral("a key outside any group, ignored")});
            continue;
        }
        const QString key = line.left(equals).trimmed();
        // Only the first equals sign splits, so "Exec=app --opt=1" has the value "app --opt=1".
        const QString value = line.mid(equals + 1).trimmed();
        // Compares the key with its locale suffix, so Name and Name[de] do not count as repeats.
        if (keysInGroup.contains(key)) {
            result.problems.append({number, QStringLiteral("warning"), QStringLiteral("%1 given again; this line wins").arg(key)});
        }
        keysInGroup.insert(key);
        const QString escape = badEscape(value);
        if (!escape.isEmpty()) {
            result.problems.append({number, QStringLiteral("warning"),
                                    QStringLiteral("bad escape %1 in %2 (the known ones are \\s \\n \\t \\r \\\\ and, in lists, \\; \\,)")
                                        .arg(escape, key)});
        }
        // Keys of action and custom groups get only the checks above; the key tables apply to the
        // desktop group.
        if (group != DesktopGroup) {
            continue;
        }
        const QString plainKey = key.section(QLatin1Char('['), 0, 0);
        // Stored under the full key, and a later line replaces an earlier one, in keeping with the
        // last line winning.
        desktopKeyLines.insert(key, number);
        if (ignoredKeys().contains(plainKey)) {
            result.problems.append({number, QStringLiteral("note"), QStringLiteral("%1 is ignored by this system").arg(plainKey)});
        } else if (!knownKeys().contains(plainKey) && !plainKey.startsWith(QLatin1String("X-"))) {
            result.problems.append({number, QStringLiteral("note"),
                                    QStringLiteral("%1 is no standard key (custom keys begin with X-); kept as a property").arg(plainKey)});
        }
        if (plainKey == QLatin1String("Actions")) {
            // Empty parts are dropped, so the usual closing semicolon in "new;open;" adds no third
            // name.
            actionGroups = value.split(QLatin1Char(';'), Qt::SkipEmptyParts);
        }
    }
    if (desktopGroupLine == 0) {
        result.problems.append({0, QStringLiteral("error"), QStringLiteral("no [Desktop Entry] group")});
    }
    // Waits until the whole file is read, because Actions may stand below the groups it names. The
    // hash has no fixed order; the sort at the end puts these in place.
    for (auto it = actionGroupLines.constBegin(); it != actionGroupLines.constEnd(); ++it) {
        if (!actionGroups.contains(it.key())) {
            result.problems.append({it.value(), QStringLiteral("warning"),
                                    QStringLiteral("action group [%1%2] is not listed in Actions, ignored").arg(ActionGroupPrefix, it.key())});
        }
    }

    // The builder's parse, with its warnings attributed to the line they concern.
    QStringList messages;
    // Set before the handler is installed and cleared after the old one is back, so the handler
    // finds a valid list for as long as it is in use. The list is local to this call, so the
    // pointer must not outlive it.
    capturedMessages = &messages;
    const QtMessageHandler previous = qInstallMessageHandler(captureMessage);
    QStandardPaths::StandardLocation location;
    const QString entryPath = entryPathFor(path, location);
    const QString absolute = QFileInfo(path).absoluteFilePath();
    ZoServicePtr service;
    {
        // The inner block destroys the desktop file while the handler is still installed, so a
        // warning given at that point is collected as well.
        const ZoDesktopFile desktopFile(absolute);
        service = new ZoService(&desktopFile, entryPath);
    }
    qInstallMessageHandler(previous);
    capturedMessages = nullptr;

    // A key absent from the file falls back to the line of the group header, or to 0 when there is
    // no such group.
    auto lineOf = [&](const QString &key) { return desktopKeyLines.value(key, desktopGroupLine); };
    // Taken before the library's messages are added, so a message is suppressed only by a finding
    // of the scan, never by another message.
    QSet<int> linesWithProblems;
    for (const Problem &problem : qAsConst(result.problems)) {
        linesWithProblems.insert(problem.line);
    }
    for (const QString &message : qAsConst(messages)) {
        // The settings reader names the file and line itself; the lines above already say it.
        const QString prefix = absolute + QLatin1Char(':');
        if (message.startsWith(prefix)) {
            // With the prefix cut, "7: some reason" gives the number 7 and, further down, the text
            // "some reason". Text without a leading number gives 0, which is never suppressed.
            const int number = message.mid(prefix.size()).section(QLatin1Char(':'), 0, 0).toInt();
            if (number > 0 && linesWithProblems.contains(number)) {
                continue;
            }
            result.problems.append({number, QStringLiteral("warning"), message.mid(prefix.size()).section(QLatin1Char(':'), 1).trimmed()});
            continue;
        }
        int line = 0;
        QString severity = QStringLiteral("warning");
        // The remaining messages carry no line, so they are recognised by their wording, here with
        // the inner quotes escaped or plain. A message whose wording matches none of these tests
        // stays a warning on the file as a whole.
        if (message.contains(QLatin1String("instead of \\\"Application\\\"")) || message.contains(QLatin1String("instead of \"Application\""))) {
            line = lineOf(QStringLiteral("Type"));
            severity = QStringLiteral("error");
        } else if (message.contains(QLatin1String("but no Exec line"))) {
            line = desktopGroupLine;
            severity = QStringLiteral("error");
        } else if (message.contains(QLatin1String("but is located under"))) {
            // Concerns where the file lies rather than one of its lines, so the line stays 0.
            severity = QStringLiteral("error");
        } else if (message.contains(QLatin1String("X-ZOX-Library key"))) {
            line = lineOf(QStringLiteral("X-ZOX-Library"));
        } else if (message.contains(QLatin1String("empty MimeType"))) {
            line = lineOf(QStringLiteral("MimeType"));
        }
        result.problems.append({line, severity, message});
    }

    if (service->isValid() && !service->isDeleted()) {
        result.becomes = service->isApplication() ? QStringLiteral("application") : QStringLiteral("service");
    } else {
        result.becomes = QStringLiteral("nothing");
        // Reads the file again to find the reason. The previous handler is back by now, so
        // messages from this reading do not join the problem list.
        const ZoDesktopFile desktopFile(absolute);
        const ZoConfigGroup desktop = desktopFile.desktopGroup();
        // Asked before TryExec, so a hidden file whose program is also missing is explained by
        // Hidden.
        if (desktop.readEntry("Hidden", false)) {
            result.why = QStringLiteral("Hidden=true deletes it");
        } else if (!desktopFile.tryExec()) {
            result.why = QStringLiteral("its TryExec program \"%1\" is not installed here")
                             .arg(desktop.readEntry("TryExec", QString()));
        } else {
            result.why = QStringLiteral("the parse rejects it");
            // The list is not sorted yet, so this is the first error in order of discovery, not
            // necessarily the one on the lowest line.
            for (const Problem &problem : qAsConst(result.problems)) {
                if (problem.severity == QLatin1String("error")) {
                    result.why += QStringLiteral(" (line %1)").arg(problem.line);
                    break;
                }
            }
            result.rejected = true;
        }
    }
    // Overrides the verdict above, whatever the parse made of the file.
    if (desktopGroupLine == 0) {
        result.rejected = true;
        result.becomes = QStringLiteral("nothing");
        result.why = QStringLiteral("it has no [Desktop Entry] group");
    }
    std::stable_sort(result.problems.begin(), result.problems.end(),
                     [](const Problem &a, const Problem &b) { return a.line < b.line; });
    return result;
}
}

// Reads all arguments before touching a file, so a wrong option after several file names still
// means that none is validated. Options and files may be mixed until a "--".
int zoqueryValidate(const QStringList &args, bool json, QByteArray &out)
{
    QStringList files;
    bool optionsEnded = false;
    for (const QString &arg : args) {
        if (!optionsEnded && (arg == QLatin1String("--help") || arg == QLatin1String("-h"))) {
            out += help;
            return 0;
        } else if (!optionsEnded && arg == QLatin1String("--json")) {
            json = true;
        } else if (!optionsEnded && arg == QLatin1String("--")) {
            optionsEnded = true;
        } else if (!optionsEnded && arg.startsWith(QLatin1Char('-'))) {
            std::fprintf(stderr, "zoquery: validate: unknown option \"%s\"\n\n%s", qPrintable(arg), help);
            return 2;
        } else {
            files.append(arg);
        }
    }
    if (files.isEmpty()) {
        std::fprintf(stderr, "zoquery: validate needs at least one file\n\n%s", help);
        return 2;
    }
    int status = 0;
    QJsonArray array;
    for (const QString &path : qAsConst(files)) {
        const Validation result = validate(path);
        // Once 1, the status stays 1: a good file after a rejected one does not reset it.
        status = result.rejected ? 1 : status;
        if (json) {
            QJsonArray problems;
            for (const Problem &problem : result.problems) {
                problems.append(QJsonObject{{QStringLiteral("line"), problem.line},
                                            {QStringLiteral("severity"), problem.severity},
                                            {QStringLiteral("text"), problem.text}});
            }
            // Collected over all files, so the output is one array; the text form is appended file
            // by file.
            array.append(QJsonObject{{QStringLiteral("file"), path},
                                     {QStringLiteral("becomes"), result.becomes},
                                     {QStringLiteral("why"), result.why},
                                     {QStringLiteral("rejected"), result.rejected},
                                     {QStringLiteral("problems"), problems}});
            continue;
        }
        QString text;
        for (const Problem &problem : result.problems) {
            text += path + QLatin1Char(':') + (problem.line > 0 ? QString::number(problem.line) + QLatin1Char(':') : QString())
                + QLatin1Char(' ') + problem.severity + QLatin1String(": ") + problem.text + QLatin1Char('\n');
        }
        text += path + QLatin1String(": becomes ") + result.becomes
            + (result.why.isEmpty() ? QString() : QLatin1String(": ") + result.why) + QLatin1Char('\n');
        out += text.toUtf8();
    }
    if (json) {
        out += ZoQueryOutput::json(array);
    }
    return status;
}

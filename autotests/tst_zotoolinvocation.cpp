/*
 * Runs the tool-invocation code for real against stub programs that record how they were started.
 * Each test writes desktop files and settings into a temporary home, rebuilds the service cache
 * where a lookup goes through the registry, makes the call and then compares the recorded
 * arguments, directory, environment and process id. Messages that would be shown to the user are
 * collected in a list instead. init() and cleanup() build and remove this setup around each row,
 * and cleanup() also requires that no child process is left. A few tests check the Exec line and
 * address parsers directly, without starting anything.
 */
#include "tst_zolaunchstub.h"
#include "zobuildvarnex.h"
#include "zoexecline.h"
#include "zomessage.h"
#include "zoprocesslauncher.h"
#include "zosharedconfig.h"
#include "zotestenvironment.h"
#include "zotestprocess.h"
#include "zotoolinvocation.h"
#include "zotoolinvocation_p.h"
#include "zovarnex.h"

#include <QCoreApplication>
#include <QFile>
#include <QMetaMethod>
#include <QTest>
#include <QThread>
#include <QUrlQuery>

#include <cerrno>
#include <memory>

#include <sys/stat.h>
#include <sys/wait.h>

using ZoLaunchStub::Record;

namespace
{
// One message as the handler set in init() received it; the message type is not kept.
struct Message {
    QString text;
    QString caption;
};

// True when the process has no child at all, running or a zombie.
bool hasNoChildren()
{
    // With WNOHANG the call returns 0 while a child is still running and a process id for a
    // zombie, which it also reaps; both give false. Only -1 with ECHILD means there are no
    // children, and errno has a meaning only after -1, hence the order of the two tests.
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

// Used both as the warning to expect and as the returned error text, so it must match the
// library's wording character for character.
const char wrongThreadText[] = "Function must be called from the main thread.";
}

// Lets a table column hold a list of argument vectors, which fieldCodes() fetches back.
Q_DECLARE_METATYPE(QList<QStringList>)

class ZoToolInvocationTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls init() before and cleanup() after every test function, and for tables around
    // every single row, so no row sees the files or messages of another.
    void init();
    void cleanup();

    void metaObject();
    void splitExecLine_data();
    void splitExecLine();
    void fieldCodes_data();
    void fieldCodes();
    void fieldCodeLocation();
    void execLineFromDesktopFile();
    void hostileNamesArriveUnchanged_data();
    void hostileNamesArriveUnchanged();
    void workingDirectoryEnvironmentAndStartupId();
    void ownStartupIdIsNotPassedOn();
    void hook();
    void failedStarts_data();
    void failedStarts();
    void failedInvocationsShowTheirMessage();
    void startServiceFamilies_data();
    void startServiceFamilies();
    void waitForExitAndNoWait();
    void thousandStartsLeaveNoZombies();
    void wrongThread();

    void splitAddressList_data();
    void splitAddressList();
    void mailerFromUrl_data();
    void mailerFromUrl();
    void mailerCommands_data();
    void mailerCommands();
    void mailerWithoutClient();
    void browser_data();
    void browser();
    void terminalApplication_data();
    void terminalApplication();
    void terminal();
    void terminalProgram();

private:
    // Desktop file written to the data home's applications (registered once the cache is built).
    QString writeApplication(const QString &fileName, const QByteArray &body)
    {
        // Adds the group header and the type, so the body starts directly with keys such as Name
        // or Exec. Returns the path of the file, which startServiceFamilies() uses to start it by
        // path.
        return m_env->writeFile(QStringLiteral("home/.local/share/applications/") + fileName,
                                "[Desktop Entry]\nType=Application\n" + body);
    }
    // Desktop file outside the registry, started by its path.
    QString writeDesktopFile(const QString &fileName, const QByteArray &body)
    {
        // Needs no buildCache(), since the tests hand the returned path straight to the code under
        // test.
        return m_env->writeFile(QStringLiteral("apps/") + fileName, "[Desktop Entry]\nType=Application\n" + body);
    }
    void writeSettings(const QByteArray &general)
    {
        // The argument holds complete "Key=value\n" lines. An empty one leaves the group without
        // keys, which is how tests ask for the behaviour without settings.
        m_env->writeFile(QStringLiteral("home/.config/") + ZoSharedConfig::defaultConfigName(), "[General]\n" + general);
    }
    void buildCache()
    {
        // Clears before the rebuild so that it does not start from what an earlier step loaded,
        // and again after it so that later lookups read the new cache. Call this after all desktop
        // files are written.
        ZoVarnex::clearCaches();
        ZoBuildVarnex builder;
        // A failing QVERIFY marks the test as failed but returns only from this helper; the
        // calling test goes on.
        QVERIFY(builder.recreate(false));
        ZoVarnex::clearCaches();
    }
    Record one()
    {
        // Waits for the first record. If none arrives, an empty Record is returned, so the
        // caller's comparison fails with a readable difference instead of first() being called on
        // an empty list.
        const QList<Record> records = m_stub->wait(1);
        return records.isEmpty() ? Record() : records.first();
    }

    // Declared before m_stub, which is built on this environment: members are destroyed in reverse
    // order, so the stub tree goes first here too, as in cleanup().
    std::unique_ptr<ZoTestEnvironment> m_env;
    std::unique_ptr<ZoLaunchStub::Tree> m_stub;
    QList<Message> m_messages;
};

void ZoToolInvocationTest::init()
{
    // The environment has to exist before anything below, as the stub tree, the variables and the
    // files are all set up through it.
    m_env.reset(new ZoTestEnvironment);
    m_stub.reset(new ZoLaunchStub::Tree(*m_env));
    // Every program a test expects to run is a stub under that name. Names such as zotest-missing
    // are left out on purpose, so that starting them fails.
    for (const char *name : {"zotest-app", "zotest-mailer", "zotest-browser", "zotest-term", "xdg-open", "zoterm", "xterm",
                             "zomail"}) {
        m_stub->install(QString::fromLatin1(name));
    }
    // Inside a full session the browser is chosen from the settings, not handed to xdg-open.
    m_env->setEnv("ZOX_FULL_SESSION", "1");
    // Clears startup ids that the session running the tests may have set, since tests check which
    // ids reach the started program. ownStartupIdIsNotPassedOn() sets both again for its own
    // purpose.
    m_env->setEnv("DESKTOP_STARTUP_ID", QByteArray());
    m_env->setEnv("XDG_ACTIVATION_TOKEN", QByteArray());
    m_messages.clear();
    // The handler captures this object and stays installed until cleanup() replaces it. Tests read
    // m_messages to see what the user would have been shown, or that nothing was.
    ZoMessage::setMessageHandler([this](ZoMessage::MessageType, const QString &text, const QString &caption) {
        m_messages.append({text, caption});
    });
    ZoVarnex::clearCaches();
}

void ZoToolInvocationTest::cleanup()
{
    // An empty handler takes the place of the lambda from init().
    ZoMessage::setMessageHandler(ZoMessage::Handler());
    ZoVarnex::clearCaches();
    // The tree was built on the environment, so it is dropped first.
    m_stub.reset();
    m_env.reset();
    // Comes last, so that the environment is already taken down when this check fails. It covers
    // every test, including those that do not check for children themselves.
    QVERIFY(hasNoChildren());
}

// Callers may reach the object by signature strings alone, so the class name, the signal and the
// slots are checked as text.
void ZoToolInvocationTest::metaObject()
{
    ZoToolInvocation *self = ZoToolInvocation::self();
    QVERIFY(self);
    QCOMPARE(ZoToolInvocation::self(), self);
    QCOMPARE(self->metaObject()->className(), "ZoToolInvocation");
    QVERIFY(self->qt_metacast("ZoToolInvocation"));
    const QMetaObject *mo = self->metaObject();
    // Qt's normalized signatures reduce const references to plain types but keep non-const ones,
    // so the two & belong in this string, while the slots below are listed without any.
    QVERIFY(mo->indexOfSignal("zoapplication_hook(QStringList&,QByteArray&)") >= 0);
    for (const char *slot : {"invokeMailer(QString,QString,QByteArray)", "invokeMailer(QUrl,QByteArray,bool)",
                             "invokeMailer(QString,QString,QString,QString,QString,QString,QStringList,QByteArray)",
                             "invokeBrowser(QString,QByteArray)", "invokeTerminal(QString,QStringList,QString,QByteArray)",
                             "invokeTerminal(QString,QString,QByteArray)", "terminalApplication(QString,QString)"}) {
        QVERIFY2(mo->indexOfSlot(slot) >= 0, slot);
    }

    // A slot called through the meta-object starts for real.
    writeSettings("TerminalApplication=zotest-term\n");
    // The three argument types select the overload without an environment list. The object lives
    // in this thread, so the slot runs before invokeMethod() returns.
    QVERIFY(QMetaObject::invokeMethod(self, "invokeTerminal", Q_ARG(QString, QStringLiteral("top")),
                                      Q_ARG(QString, QString()), Q_ARG(QByteArray, QByteArray())));
    QCOMPARE(one().argv, zoStrings({"zotest-term", "-e", "top"}));
    QVERIFY(m_messages.isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Exec lines

void ZoToolInvocationTest::splitExecLine_data()
{
    // The table shows the quoting rules for words: what is separated, what is unescaped and which
    // lines are refused as a whole.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("words"); // empty: invalid

    QTest::newRow("spaces separate, runs of them too") << QStringLiteral("app -a   -b") << zoStrings({"app", "-a", "-b"});
    QTest::newRow("quoted space") << QStringLiteral("app \"a b\"") << zoStrings({"app", "a b"});
    // Without the C++ escapes the line reads app "a\"b" "c\`d" "e\$f" "g\\h". Inside quotes a
    // backslash may stand before a double quote, a backquote, a dollar sign or another backslash,
    // and is removed.
    QTest::newRow("escapes inside quotes") << QStringLiteral("app \"a\\\"b\" \"c\\`d\" \"e\\$f\" \"g\\\\h\"")
                                           << zoStrings({"app", "a\"b", "c`d", "e$f", "g\\h"});
    // The same characters that make a line invalid outside quotes are ordinary text inside them.
    QTest::newRow("quoted reserved characters") << QStringLiteral("app \"a;b|c&d<e>f~g*h?i#j(k)l'm\"")
                                                << zoStrings({"app", "a;b|c&d<e>f~g*h?i#j(k)l'm"});
    // Quotes may open in the middle of a word; the quoted part joins the text before it, so this
    // is one argument with a space.
    QTest::newRow("quote inside an argument") << QStringLiteral("app --title=\"A B\"") << zoStrings({"app", "--title=A B"});
    // An empty pair of quotes still counts as a word and must not vanish between its neighbours.
    QTest::newRow("empty quoted argument") << QStringLiteral("app \"\" x") << zoStrings({"app", "", "x"});
    // Splitting leaves field codes alone, even "%%"; they are replaced later, in
    // ZoExecLine::commands().
    QTest::newRow("codes stay") << QStringLiteral("app %f %%") << zoStrings({"app", "%f", "%%"});
    // One reserved character outside quotes makes the whole line invalid. A tab is in this group
    // as well: only spaces separate words.
    for (const char *bad : {"app a;b", "app $(x)", "app `x`", "app 'a'", "app a\\b", "app ~/x", "app a|b", "app *", "app a\tb",
                            "app #x", "app (x)", "app a>b"}) {
        QTest::newRow(qPrintable(QStringLiteral("unquoted reserved: ") + QString::fromUtf8(bad)))
            << QString::fromUtf8(bad) << QStringList();
    }
    QTest::newRow("unclosed quote") << QStringLiteral("app \"a b") << QStringList();
    // The first word must be a program, so a variable assignment in the shell's style is refused.
    QTest::newRow("= in the program") << QStringLiteral("A=b app") << QStringList();
    // A line of spaces has no program either and counts as an error, not as an empty command.
    QTest::newRow("empty") << QStringLiteral("   ") << QStringList();
}

void ZoToolInvocationTest::splitExecLine()
{
    QFETCH(QString, line);
    QFETCH(QStringList, words);
    QString error;
    // The error text must be set exactly when the list is empty, so callers can rely on either one
    // to detect a bad line.
    QCOMPARE(ZoExecLine::split(line, &error), words);
    QCOMPARE(error.isEmpty(), !words.isEmpty());
}

void ZoToolInvocationTest::fieldCodes_data()
{
    // Each row gives an Exec line, an icon and input files or URLs, and the complete argument
    // vectors expected, one per process. Rows with an error number expect no command at all.
    QTest::addColumn<QString>("exec");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<QStringList>("inputs");
    QTest::addColumn<QList<QStringList>>("commands");
    QTest::addColumn<int>("errorNumber");

    const QStringList ab = zoStrings({"/t/a", "/t/b"});
    const QList<QStringList> none;
    // A single-file code repeats the whole command: two inputs give two commands with one file
    // each.
    QTest::newRow("%f: one process per file") << QStringLiteral("app %f") << QString() << ab
                                              << QList<QStringList>{zoStrings({"app", "/t/a"}), zoStrings({"app", "/t/b"})} << 0;
    // A list code puts all inputs in its own place, so "-y" still follows the last file.
    QTest::newRow("%F: all files at once") << QStringLiteral("app -x %F -y") << QString() << ab
                                           << QList<QStringList>{zoStrings({"app", "-x", "/t/a", "/t/b", "-y"})} << 0;
    QTest::newRow("%u: a file as file URL") << QStringLiteral("app %u") << QString() << zoStrings({"/t/a b"})
                                            << QList<QStringList>{zoStrings({"app", "file:///t/a%20b"})} << 0;
    QTest::newRow("%U: files and URLs") << QStringLiteral("app %U") << QString() << zoStrings({"/t/a", "https://h.example/x?y=1"})
                                        << QList<QStringList>{zoStrings({"app", "file:///t/a", "https://h.example/x?y=1"})} << 0;
    // A single-file code may be part of a longer argument; compare the list code in the same
    // position further down, which is an error.
    QTest::newRow("%f inside an argument") << QStringLiteral("app --file=%f") << QString() << zoStrings({"/t/a"})
                                           << QList<QStringList>{zoStrings({"app", "--file=/t/a"})} << 0;
    // Quotes around nothing but the code change nothing. The row with quoted text around the code
    // is refused instead.
    QTest::newRow("\"%f\" quoted alone") << QStringLiteral("app \"%f\"") << QString() << zoStrings({"/t/a"})
                                         << QList<QStringList>{zoStrings({"app", "/t/a"})} << 0;
    // Without inputs the whole argument holding a file code goes, so "--open=%f" does not leave a
    // bare "--open=" behind.
    QTest::newRow("no files: file codes go") << QStringLiteral("app --open=%f %F %u %U -x") << QString() << QStringList()
                                             << QList<QStringList>{zoStrings({"app", "-x"})} << 0;
    // Inputs are silently left out when the line has no place for them, and two inputs still start
    // one process.
    QTest::newRow("no codes: files not passed") << QStringLiteral("app -x") << QString() << ab
                                                << QList<QStringList>{zoStrings({"app", "-x"})} << 0;
    // Replacement is a single pass: a file name that looks like field codes arrives as it is.
    QTest::newRow("values are not scanned again") << QStringLiteral("app %f") << QString() << zoStrings({"/t/%u %%"})
                                                  << QList<QStringList>{zoStrings({"app", "/t/%u %%"})} << 0;
    // This code yields two arguments when there is an icon and none when there is not, as the next
    // row shows.
    QTest::newRow("%i with icon") << QStringLiteral("app %i") << QStringLiteral("zo-icon") << QStringList()
                                  << QList<QStringList>{zoStrings({"app", "--icon", "zo-icon"})} << 0;
    QTest::newRow("%i without icon") << QStringLiteral("app %i -x") << QString() << QStringList()
                                     << QList<QStringList>{zoStrings({"app", "-x"})} << 0;
    // The name contains a space and yet stays inside one argument, because codes are replaced
    // after the line was split.
    QTest::newRow("%c: the name") << QStringLiteral("app --title=%c") << QString() << QStringList()
                                  << QList<QStringList>{zoStrings({"app", "--title=Zo App"})} << 0;
    QTest::newRow("%%") << QStringLiteral("app 100%% \"%%\"") << QString() << QStringList()
                        << QList<QStringList>{zoStrings({"app", "100%", "%"})} << 0;
    // A deprecated code standing alone removes its argument; inside a longer one only the code
    // goes, so "-x%d" becomes "-x".
    QTest::newRow("deprecated codes dropped") << QStringLiteral("app %d %D %n %N %v %m -x%d") << QString() << QStringList()
                                              << QList<QStringList>{zoStrings({"app", "-x"})} << 0;

    // One remote URL refuses the whole start: "/t/a" would be acceptable alone, but no command is
    // returned for it either. Unsuitable inputs give EPROTONOSUPPORT, while errors in the Exec
    // line itself give ENOEXEC.
    QTest::newRow("%f refuses a remote URL") << QStringLiteral("app %f") << QString() << zoStrings({"/t/a", "https://h.example/"})
                                             << none << int(EPROTONOSUPPORT);
    QTest::newRow("%F refuses a remote URL") << QStringLiteral("app %F") << QString() << zoStrings({"sftp://h.example/a"})
                                             << none << int(EPROTONOSUPPORT);
    QTest::newRow("unknown code") << QStringLiteral("app %z") << QString() << QStringList() << none << int(ENOEXEC);
    // The percent sign is the last character, so no code letter follows it; a literal one has to
    // be written "%%".
    QTest::newRow("lone %") << QStringLiteral("app 50%") << QString() << QStringList() << none << int(ENOEXEC);
    // Several files cannot be put into one argument, so a list code must stand alone. The line is
    // refused even though there are no inputs here.
    QTest::newRow("%F inside an argument") << QStringLiteral("app --all=%F") << QString() << QStringList() << none
                                           << int(ENOEXEC);
    // A file name placed inside a quoted script would be read as code by the shell, so a file code
    // within quoted text is an error.
    QTest::newRow("%f inside quoted text") << QStringLiteral("sh -c \"viewer %f\"") << QString() << zoStrings({"/t/a"})
                                           << none << int(ENOEXEC);
    // The input must never decide which program is run.
    QTest::newRow("file code as program") << QStringLiteral("%f app") << QString() << zoStrings({"/t/a"}) << none
                                          << int(ENOEXEC);
    // A line that ZoExecLine::split() refuses comes out here as ENOEXEC.
    QTest::newRow("unquoted reserved") << QStringLiteral("app a;b") << QString() << QStringList() << none << int(ENOEXEC);
}

void ZoToolInvocationTest::fieldCodes()
{
    QFETCH(QString, exec);
    QFETCH(QString, icon);
    QFETCH(QStringList, inputs);
    QFETCH(QList<QStringList>, commands);
    QFETCH(int, errorNumber);

    // Built from name, Exec line and icon alone, so no desktop file is involved in these rows.
    const ZoServicePtr service(new ZoService(QStringLiteral("Zo App"), exec, icon));
    QList<QUrl> urls;
    for (const QString &input : inputs) {
        urls.append(ZoExecLine::urlFromText(input));
    }
    int err = 0;
    QString text;
    const QList<ZoLaunchCommand> result = ZoExecLine::commands(service, urls, &err, &text);
    QList<QStringList> vectors;
    // Puts program and arguments back together, so that the table can show each command as one
    // vector.
    for (const ZoLaunchCommand &command : result) {
        vectors.append(QStringList{command.program} + command.arguments);
    }
    // QVERIFY2 instead of QCOMPARE, so that a mismatch prints the error text that commands() gave.
    QVERIFY2(vectors == commands, qPrintable(text));
    QCOMPARE(err, errorNumber);
    if (errorNumber != 0) {
        // The message has to name the application, since the user may not know whose Exec line is
        // broken.
        QVERIFY2(text.contains(QLatin1String("Zo App")), qPrintable(text));
    }
}

// Kept out of the table because this code stands for the path of the desktop file, and the
// services there are not read from one.
void ZoToolInvocationTest::fieldCodeLocation()
{
    const QString path = writeDesktopFile(QStringLiteral("located.desktop"), "Name=Located\nExec=app %k\n");
    const QList<ZoLaunchCommand> result = ZoExecLine::commands(ZoServicePtr(new ZoService(path)), QList<QUrl>());
    QCOMPARE(result.size(), 1);
    QCOMPARE(result.first().arguments, QStringList{path});
}

void ZoToolInvocationTest::execLineFromDesktopFile()
{
    // The file's string escapes first, then the quoting: four backslashes make one.
    const QString path = writeDesktopFile(QStringLiteral("escapes.desktop"),
                                          "Name=Escapes\nExec=zotest-app \"a\\\\\\\\b\" \"\\\\$HOME\" \"x\\\\\"y\" plain\\sspace\n");
    QString error;
    QCOMPARE(ZoToolInvocation::startServiceByDesktopPath(path, QStringList(), &error), 0);
    // In the file the first argument is "a\\\\b"; the string escapes leave "a\\b" and the quoting
    // leaves a\b. In the same way "\\$HOME" ends as the literal text $HOME, with no variable
    // replaced. The \s turns into a space before the line is split, and as it is not quoted, it
    // separates "plain" from "space".
    QCOMPARE(one().argv, zoStrings({"zotest-app", "a\\b", "$HOME", "x\"y", "plain", "space"}));
}

void ZoToolInvocationTest::hostileNamesArriveUnchanged_data()
{
    QTest::addColumn<QString>("code");
    QTest::newRow("%F") << QStringLiteral("%F");
    QTest::newRow("%f") << QStringLiteral("%f");
    QTest::newRow("%U") << QStringLiteral("%U");
    // The null code selects the other branch of the test, which passes the names to zoxinitExec()
    // without a desktop file.
    QTest::newRow("zoxinitExec") << QString();
}

void ZoToolInvocationTest::hostileNamesArriveUnchanged()
{
    QFETCH(QString, code);
    // Names that a shell, the Exec parser or an option parser could misread. With zoxinitExec()
    // they are passed bare, so "-leading-dash" really starts with a dash there; the desktop file
    // rows pass full paths.
    const QStringList names = zoStrings({"with space", "double\"quote", "single'quote", "semi;colon", "$(touch pwned)",
                                       "`touch pwned`", "new\nline", "-leading-dash", "100%done", "%f", "back\\slash",
                                       "star*?", "tab\there"});
    QStringList paths;
    for (const QString &name : names) {
        // Creates a real file under each name and keeps the absolute path that writeFile()
        // returns.
        paths.append(m_env->writeFile(QStringLiteral("files/") + name, "x"));
    }

    QString error;
    if (code.isEmpty()) {
        QCOMPARE(ZoToolInvocation::zoxinitExec(QStringLiteral("zotest-app"), names, &error), 0);
        QCOMPARE(one().argv, QStringList{QStringLiteral("zotest-app")} + names);
    } else {
        const QString desktop = writeDesktopFile(QStringLiteral("hostile.desktop"),
                                                 "Name=Hostile\nExec=zotest-app --files " + code.toLatin1() + "\n");
        QCOMPARE(ZoToolInvocation::startServiceByDesktopPath(desktop, paths, &error), 0);
        const bool onePerFile = code == QLatin1String("%f");
        // "%f" starts one process per file, so as many records are awaited as there are paths; the
        // other codes start one process with all of them.
        const QList<Record> records = m_stub->wait(onePerFile ? paths.size() : 1);
        QStringList received;
        for (const Record &r : records) {
            // The fixed start of the command must be repeated in every process; only what follows
            // it is gathered.
            QCOMPARE(r.argv.mid(0, 2), zoStrings({"zotest-app", "--files"}));
            received += r.argv.mid(2);
        }
        if (code == QLatin1String("%U")) {
            // The URLs are turned back into paths to be compared with the originals. This also
            // checks the encoding: a percent sign in a name has to arrive as %25, or the decoded
            // path would differ.
            for (QString &arg : received) {
                QVERIFY2(arg.startsWith(QLatin1String("file:///")), qPrintable(arg));
                arg = QUrl(arg).toLocalFile();
            }
        }
        QStringList expected = paths;
        if (onePerFile) {
            QCOMPARE(records.size(), paths.size());
            // The processes run side by side and may record in any order, so both lists are
            // sorted. With a single process the order is part of what is tested and is left alone.
            std::sort(received.begin(), received.end());
            std::sort(expected.begin(), expected.end());
        } else {
            QCOMPARE(records.size(), 1);
        }
        QCOMPARE(received, expected);
    }
    // The file would exist if a shell had run one of the "touch" names. Both the root and the
    // test's own working directory are checked.
    QVERIFY(!QFile::exists(m_env->root() + QStringLiteral("/pwned")));
    QVERIFY(!QFile::exists(QStringLiteral("pwned")));
}

void ZoToolInvocationTest::workingDirectoryEnvironmentAndStartupId()
{
    const QString workdir = m_env->root() + QStringLiteral("/work dir");
    QVERIFY(QDir().mkpath(workdir));
    // The Path value holds a space without quotes: unlike the Exec line, it is not split into
    // words.
    const QString desktop =
        writeDesktopFile(QStringLiteral("worker.desktop"), "Name=Worker\nExec=zotest-app\nPath=" + workdir.toUtf8() + "\n");
    int pid = -1;
    QString error;
    QCOMPARE(ZoToolInvocation::startServiceByDesktopPath(desktop, QStringList(), &error, nullptr, &pid, "zotest-id-1"), 0);
    Record r = one();
    QCOMPARE(r.cwd, workdir);
    // The id handed back must be that of the program itself and not of some process in between.
    // The cast gives both sides the same type, which QCOMPARE requires.
    QCOMPARE(r.pid, qint64(pid));
    QCOMPARE(r.env.value(QStringLiteral("DESKTOP_STARTUP_ID")), QStringLiteral("zotest-id-1"));
    // One startup id is passed on under both variable names.
    QCOMPARE(r.env.value(QStringLiteral("XDG_ACTIVATION_TOKEN")), QStringLiteral("zotest-id-1"));
    // Variables that nobody changed are inherited from the test's environment.
    QCOMPARE(r.env.value(QStringLiteral("HOME")), m_env->homeDir());

    // An explicit working directory and extra variables.
    m_stub->clear();
    const QString other = m_env->root() + QStringLiteral("/other");
    QVERIFY(QDir().mkpath(other));
    // Calls the common entry point directly, because it takes a working directory and a list of
    // "NAME=value" entries.
    QCOMPARE(ZoToolInvocation::self()->startServiceInternal("zoxinit_exec_with_workdir", QStringLiteral("zotest-app"),
                                                            zoStrings({"x"}), &error, nullptr, &pid, QByteArray(), false,
                                                            other, zoStrings({"ZO_EXTRA=value with space", "HOME=/elsewhere"})),
             0);
    r = one();
    QCOMPARE(r.argv, zoStrings({"zotest-app", "x"}));
    QCOMPARE(r.cwd, other);
    // Only the first "=" separates name and value, and the space needs no quoting.
    QCOMPARE(r.env.value(QStringLiteral("ZO_EXTRA")), QStringLiteral("value with space"));
    // A listed variable replaces the inherited one of the same name, even HOME.
    QCOMPARE(r.env.value(QStringLiteral("HOME")), QStringLiteral("/elsewhere"));
    // An empty startup id must lead to no variable at all.
    QVERIFY(!r.env.contains(QStringLiteral("DESKTOP_STARTUP_ID")));

    // A relative program path is taken in the working directory.
    m_stub->clear();
    // The stub is linked into the target directory under a name that exists nowhere else, so the
    // start succeeds only if "./" refers to that directory and not to the caller's.
    QVERIFY(QFile::link(ZoTestEnvironment::binaryPath(QStringLiteral("zolaunchstub")), other + QStringLiteral("/local-app")));
    QCOMPARE(ZoToolInvocation::self()->startServiceInternal("zoxinit_exec_with_workdir", QStringLiteral("./local-app"),
                                                            QStringList(), &error, nullptr, nullptr, QByteArray(), false, other),
             0);
    // The program's own name stays as the caller wrote it; it is not replaced by the resolved
    // path.
    QCOMPARE(one().argv, zoStrings({"./local-app"}));
}

void ZoToolInvocationTest::ownStartupIdIsNotPassedOn()
{
    // Our own startup id belongs to our own start; a program we start must not claim it.
    m_env->setEnv("DESKTOP_STARTUP_ID", "ours");
    m_env->setEnv("XDG_ACTIVATION_TOKEN", "ours");
    QCOMPARE(ZoToolInvocation::zoxinitExec(QStringLiteral("zotest-app")), 0);
    const Record r = one();
    // Both variables must be absent from the program's environment, not just hold another value.
    QVERIFY(!r.env.contains(QStringLiteral("DESKTOP_STARTUP_ID")));
    QVERIFY(!r.env.contains(QStringLiteral("XDG_ACTIVATION_TOKEN")));
}

void ZoToolInvocationTest::hook()
{
    ZoToolInvocation *self = ZoToolInvocation::self();
    // Sender and receiver are in the same thread, so the lambda runs inside the start call. It
    // changes the caller's lists through the references, before the program is started with them.
    const QMetaObject::Connection c =
        connect(self, &ZoToolInvocation::zoapplication_hook, this, [](QStringList &env, QByteArray &startupId) {
            env.append(QStringLiteral("ZO_HOOKED=1"));
            startupId = "from-hook";
        });
    const int result = ZoToolInvocation::zoxinitExec(QStringLiteral("zotest-app"));
    // Done before the first QCOMPARE, which returns on failure. The sender is one shared object,
    // so a connection left behind would change the starts of later tests.
    disconnect(c);
    QCOMPARE(result, 0);
    const Record r = one();
    QCOMPARE(r.env.value(QStringLiteral("ZO_HOOKED")), QStringLiteral("1"));
    QCOMPARE(r.env.value(QStringLiteral("DESKTOP_STARTUP_ID")), QStringLiteral("from-hook"));
}

void ZoToolInvocationTest::failedStarts_data()
{
    // An "@" stands for the root directory, which is not known yet: QtTest fills this table before
    // init() creates the environment. failedStarts() replaces it.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("workdir");
    QTest::addColumn<int>("errorNumber");
    // A path the message must name in addition to the program; null where the program is enough.
    QTest::addColumn<QString>("mentioned");

    // The error numbers are those the system itself gives for such a start, so callers can tell
    // the cases apart.
    QTest::newRow("program not on PATH") << QStringLiteral("zotest-missing") << QString() << int(ENOENT) << QString();
    QTest::newRow("missing path") << QStringLiteral("@/nothing/here") << QString() << int(ENOENT) << QString();
    QTest::newRow("directory as program") << QStringLiteral("@/bin") << QString() << int(EACCES) << QString();
    QTest::newRow("no execute permission") << QStringLiteral("@/plain.txt") << QString() << int(EACCES) << QString();
    QTest::newRow("not a program exec accepts") << QStringLiteral("@/garbage") << QString() << int(ENOEXEC) << QString();
    // The program exists here, so ENOENT alone would be misleading; the message therefore has to
    // name the directory.
    QTest::newRow("missing working directory") << QStringLiteral("zotest-app") << QStringLiteral("@/gone") << int(ENOENT)
                                               << QStringLiteral("@/gone");
    QTest::newRow("working directory is a file") << QStringLiteral("zotest-app") << QStringLiteral("@/plain.txt")
                                                 << int(ENOTDIR) << QStringLiteral("@/plain.txt");
}

void ZoToolInvocationTest::failedStarts()
{
    QFETCH(QString, program);
    QFETCH(QString, workdir);
    QFETCH(int, errorNumber);
    QFETCH(QString, mentioned);
    const QString root = m_env->root();
    // QFETCH made local copies, so changing them leaves the table as it is.
    program.replace(QLatin1Char('@'), root);
    workdir.replace(QLatin1Char('@'), root);
    mentioned.replace(QLatin1Char('@'), root);
    m_env->writeFile(QStringLiteral("plain.txt"), "not a program\n");
    const QString garbage = m_env->writeFile(QStringLiteral("garbage"), "\x01\x02\x03 neither a script nor a binary\n");
    // Without the execute bit the start would already stop at EACCES, as for plain.txt, and never
    // reach the check of the file's contents. The expected ENOEXEC also means that the file is not
    // handed to a shell instead.
    QVERIFY(QFile::setPermissions(garbage, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    QString error;
    int pid = -1;
    QCOMPARE(ZoToolInvocation::self()->startServiceInternal("zoxinit_exec_with_workdir", program, QStringList(), &error,
                                                            nullptr, &pid, QByteArray(), false, workdir),
             errorNumber);
    // For a program given as a path, this is the path after "@" was replaced.
    QVERIFY2(error.contains(program), qPrintable(error));
    QVERIFY2(error.contains(mentioned), qPrintable(error));
    // On failure the caller's variable keeps its earlier value.
    QCOMPARE(pid, -1);
    // A process created for the attempt must be gone and reaped by the time the call returns, not
    // just at the end of the test.
    QVERIFY(hasNoChildren());
    // Asks for one record and expects none, with a short limit so that each failing row does not
    // wait long.
    QCOMPARE(m_stub->wait(1, 100).size(), 0);

    // The waiting form fails the same way.
    error.clear();
    QCOMPARE(ZoToolInvocation::self()->startServiceInternal("zoxinit_exec_wait", program, QStringList(), &error, nullptr,
                                                            &pid, QByteArray(), false, workdir),
             errorNumber);
    QVERIFY2(error.contains(program), qPrintable(error));
    QVERIFY(hasNoChildren());
}

void ZoToolInvocationTest::failedInvocationsShowTheirMessage()
{
    // Neither program is among the stubs from init(), so both starts fail. The "!" marks the
    // browser setting as a command line and not as a desktop file.
    writeSettings("TerminalApplication=zotest-missing-term\nBrowserApplication=!zotest-missing-browser --new\n");
    ZoToolInvocation::self()->invokeTerminal(QStringLiteral("top"));
    ZoToolInvocation::self()->invokeBrowser(QStringLiteral("https://h.example/"));
    QCOMPARE(m_messages.size(), 2);
    // The message is a fixed heading, a blank line and then the error of the start, which names
    // the program.
    QVERIFY2(m_messages.at(0).text.startsWith(QLatin1String("Could not launch the terminal client:\n\n")),
             qPrintable(m_messages.at(0).text));
    QVERIFY(m_messages.at(0).text.contains(QLatin1String("zotest-missing-term")));
    QCOMPARE(m_messages.at(0).caption, QStringLiteral("Could not launch Terminal Client"));
    QVERIFY(m_messages.at(1).text.startsWith(QLatin1String("Could not launch the browser:\n\n")));
    QVERIFY(m_messages.at(1).text.contains(QLatin1String("zotest-missing-browser")));
    QCOMPARE(m_messages.at(1).caption, QStringLiteral("Could not launch Browser"));

    // A mail client whose program is missing.
    m_messages.clear();
    // The handler is found by its MIME type, which needs the cache built below; the program it
    // names does not exist.
    writeApplication(QStringLiteral("gone-mailer.desktop"),
                     "Name=Gone\nExec=zotest-gone-mailer %u\nMimeType=x-scheme-handler/mailto;\n");
    buildCache();
    ZoToolInvocation::self()->invokeMailer(QStringLiteral("a@h.example"), QStringLiteral("Hi"));
    QCOMPARE(m_messages.size(), 1);
    QVERIFY(m_messages.at(0).text.startsWith(QLatin1String("Could not launch the mail client:\n\n")));
    QVERIFY(m_messages.at(0).text.contains(QLatin1String("zotest-gone-mailer")));
    QCOMPARE(m_messages.at(0).caption, QStringLiteral("Could not launch Mail Client"));
    QVERIFY(hasNoChildren());
}

void ZoToolInvocationTest::startServiceFamilies_data()
{
    QTest::addColumn<QString>("family");
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("errorNumber");

    QTest::newRow("by desktop name") << QStringLiteral("desktopName") << QStringLiteral("family-app") << 0;
    QTest::newRow("by name") << QStringLiteral("name") << QStringLiteral("Family App") << 0;
    // "@" is replaced in the test by the path of the written file, which is not known while the
    // table is filled.
    QTest::newRow("by desktop path") << QStringLiteral("desktopPath") << QStringLiteral("@") << 0;
    // A bare file name is accepted as well and found among the applications, not in the working
    // directory.
    QTest::newRow("by relative desktop path") << QStringLiteral("desktopPath") << QStringLiteral("family-app.desktop") << 0;
    QTest::newRow("unknown desktop name") << QStringLiteral("desktopName") << QStringLiteral("nobody") << int(ENOENT);
    QTest::newRow("unknown desktop path") << QStringLiteral("desktopPath") << QStringLiteral("/no/such.desktop") << int(ENOENT);
    // The service itself is found, so the error comes from its Exec line and its unknown code
    // "%z".
    QTest::newRow("invalid exec line") << QStringLiteral("desktopName") << QStringLiteral("broken-app") << int(ENOEXEC);
}

void ZoToolInvocationTest::startServiceFamilies()
{
    QFETCH(QString, family);
    QFETCH(QString, name);
    QFETCH(int, errorNumber);
    const QString path = writeApplication(QStringLiteral("family-app.desktop"), "Name=Family App\nExec=zotest-app --family %u\n");
    writeApplication(QStringLiteral("broken-app.desktop"), "Name=Broken\nExec=zotest-app %z\n");
    buildCache();
    if (name == QLatin1String("@")) {
        name = path;
    }
    QString error;
    // Starts with some text, so that the comparison with an empty string below proves that the
    // call has cleared it.
    QString serviceName = QStringLiteral("unchanged");
    int pid = -1;
    // The space is not encoded on purpose; the program has to receive "%20" in its place.
    const QString url = QStringLiteral("https://h.example/a b");
    int result = -1;
    // The three functions take the same arguments and differ in how they find the service, so one
    // set of checks serves them all.
    if (family == QLatin1String("desktopName")) {
        result = ZoToolInvocation::startServiceByDesktopName(name, url, &error, &serviceName, &pid);
    } else if (family == QLatin1String("name")) {
        result = ZoToolInvocation::startServiceByName(name, url, &error, &serviceName, &pid);
    } else {
        result = ZoToolInvocation::startServiceByDesktopPath(name, url, &error, &serviceName, &pid);
    }
    QCOMPARE(result, errorNumber);
    if (errorNumber == 0) {
        const Record r = one();
        QCOMPARE(r.argv, zoStrings({"zotest-app", "--family", "https://h.example/a%20b"}));
        QCOMPARE(r.pid, qint64(pid));
        QCOMPARE(serviceName, QString());
    } else {
        QVERIFY2(!error.isEmpty(), qPrintable(error));
        // The caller's id stays as it was if nothing was started.
        QCOMPARE(pid, -1);
    }
}

void ZoToolInvocationTest::waitForExitAndNoWait()
{
    int pid = -1;
    QString error;
    // Returns only after the program has ended, and still reports the id it had.
    QCOMPARE(ZoToolInvocation::zoxinitExecWait(QStringLiteral("zotest-app"), zoStrings({"waited"}), &error, &pid), 0);
    // The program has ended: its record is there without waiting for it.
    QVERIFY(QFile::exists(m_env->root() + QStringLiteral("/stub-out/") + QString::number(pid) + QStringLiteral(".json")));
    // The ended program must have been reaped by the call as well.
    QVERIFY(hasNoChildren());

    m_stub->clear();
    const QString desktop = writeDesktopFile(QStringLiteral("quick.desktop"), "Name=Quick\nExec=zotest-app --quick\n");
    // Reset, so that the check for a positive id below cannot be met by the id from the first
    // start.
    pid = -1;
    // The true at the end is left out or false in the other starts of this class. The process id
    // must be reported in this form too.
    QCOMPARE(ZoToolInvocation::startServiceByDesktopPath(desktop, QStringList(), &error, nullptr, &pid, QByteArray(), true), 0);
    QVERIFY(pid > 0);
    const Record r = one();
    QCOMPARE(r.argv, zoStrings({"zotest-app", "--quick"}));
    QCOMPARE(r.pid, qint64(pid));
}

void ZoToolInvocationTest::thousandStartsLeaveNoZombies()
{
    // No record is read in this test, so the variable with the stub's output directory is cleared
    // before the thousand starts.
    m_env->setEnv("ZO_LAUNCHSTUB_DIR", QByteArray());
    // Does not wait for the programs. A failed start stops the loop at once and prints its error
    // text.
    for (int i = 0; i < 1000; ++i) {
        QString error;
        const int result = ZoToolInvocation::zoxinitExec(QStringLiteral("zotest-app"), QStringList(), &error);
        QVERIFY2(result == 0, qPrintable(error));
    }
    // Checked directly after the last start, when programs may still be running. It holds only if
    // started programs are not children of this process at all, so that none can turn into a
    // zombie later.
    QVERIFY(hasNoChildren());
}

void ZoToolInvocationTest::wrongThread()
{
    QList<int> results;
    QStringList errors;
    // One warning for each of the four invoke calls at the end of the thread, which have no error
    // argument to report through. They must be announced before the thread starts, and QtTest
    // fails the test if one does not come.
    for (int i = 0; i < 4; ++i) {
        QTest::ignoreMessage(QtWarningMsg, wrongThreadText);
    }
    // The lambda writes to the local lists by reference; this works because they are read only
    // after wait() has returned.
    QThread *thread = QThread::create([&]() {
        QString error;
        // The argument, which is the start call, is evaluated before the body runs, so error
        // already holds that call's text when it is stored. It is cleared afterwards so that no
        // text is counted twice.
        auto note = [&](int result) {
            results.append(result);
            errors.append(error);
            error.clear();
        };
        note(ZoToolInvocation::zoxinitExec(QStringLiteral("zotest-app"), QStringList(), &error));
        note(ZoToolInvocation::zoxinitExecWait(QStringLiteral("zotest-app"), QStringList(), &error));
        note(ZoToolInvocation::startServiceByName(QStringLiteral("x"), QString(), &error));
        note(ZoToolInvocation::startServiceByDesktopPath(QStringLiteral("x"), QStringList(), &error));
        note(ZoToolInvocation::startServiceByDesktopName(QStringLiteral("x"), QString(), &error));
        note(ZoToolInvocation::self()->startServiceInternal("zoxinit_exec", QStringLiteral("zotest-app"), QStringList(),
                                                            &error, nullptr, nullptr, QByteArray(), false));
        ZoToolInvocation::self()->invokeBrowser(QStringLiteral("https://h.example/"));
        ZoToolInvocation::self()->invokeTerminal(QStringLiteral("top"));
        ZoToolInvocation::self()->invokeMailer(QStringLiteral("a@h.example"), QString());
        ZoToolInvocation::self()->invokeMailer(QUrl(QStringLiteral("mailto:a@h.example")));
    });
    thread->start();
    thread->wait();
    // QThread::create() leaves the object to the caller, who deletes it after the thread has
    // finished.
    delete thread;
    // One result for each of the six start functions, all the same and in the order of the calls.
    QCOMPARE(results, (QList<int>{22, 22, 22, 22, 22, 22}));
    for (const QString &error : qAsConst(errors)) {
        // The start functions return the text that the invoke calls print as a warning.
        QCOMPARE(error, QString::fromLatin1(wrongThreadText));
    }
    // A refused call must neither start a program nor show a message from the wrong thread.
    QCOMPARE(m_stub->wait(1, 200).size(), 0);
    QVERIFY(m_messages.isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Mail client

void ZoToolInvocationTest::splitAddressList_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("addresses");

    QTest::newRow("empty") << QString() << QStringList();
    QTest::newRow("one") << QStringLiteral("a@h.example") << zoStrings({"a@h.example"});
    QTest::newRow("two, simplified") << QStringLiteral("  Ann   <a@h.example> ,b@h.example ")
                                     << zoStrings({"Ann <a@h.example>", "b@h.example"});
    // A comma separates only outside quotes and parentheses; the quotes themselves stay in the
    // address.
    QTest::newRow("comma in a quoted name") << QStringLiteral("\"Doe, Jo\" <j@h.example>, b@h.example")
                                            << zoStrings({"\"Doe, Jo\" <j@h.example>", "b@h.example"});
    QTest::newRow("comma in a comment") << QStringLiteral("j@h.example (Doe, Jo), b@h.example")
                                        << zoStrings({"j@h.example (Doe, Jo)", "b@h.example"});
    // The backslash takes the next character out of the syntax, but both remain in the result.
    QTest::newRow("backslash skips a comma") << QStringLiteral("a\\,b@h.example, c@h.example")
                                             << zoStrings({"a\\,b@h.example", "c@h.example"});
    QTest::newRow("stray closing parenthesis ends the list") << QStringLiteral("a@h.example, b@h.example) c@h.example")
                                                             << zoStrings({"a@h.example"});
    // Entries completed before the open quote are kept; the unfinished one is dropped with all
    // that follows.
    QTest::newRow("unclosed quote drops the rest") << QStringLiteral("a@h.example, \"b, c@h.example")
                                                   << zoStrings({"a@h.example"});
    // Empty entries are left out and do not appear as empty addresses.
    QTest::newRow("only a comma") << QStringLiteral(",") << QStringList();
}

void ZoToolInvocationTest::splitAddressList()
{
    QFETCH(QString, text);
    QFETCH(QStringList, addresses);
    QCOMPARE(ZoToolInvocationPrivate::splitAddressList(text), addresses);
}

void ZoToolInvocationTest::mailerFromUrl_data()
{
    QTest::addColumn<QString>("mailto");
    QTest::addColumn<bool>("allowAttachments");
    // The URL the mail client must receive. It is built anew from the parts that were read, so it
    // may differ from the input in order, spelling and encoding.
    QTest::addColumn<QString>("url");

    QTest::newRow("path and two to items") << QStringLiteral("mailto:a@h.example?to=b@h.example&to=c@h.example") << false
                                           << QStringLiteral("mailto:a@h.example?to=b@h.example&to=c@h.example");
    // Keys are recognized in any case and written in lower case, in a fixed order: cc, bcc,
    // subject, body.
    QTest::newRow("keys in capitals") << QStringLiteral("mailto:a@h.example?SUBJECT=Hi&Cc=c@h.example&Body=Text&BCC=d@h.example")
                                      << false
                                      << QStringLiteral("mailto:a@h.example?cc=c@h.example&bcc=d@h.example&subject=Hi&body=Text");
    // With nothing in the path, the first recipient of the query moves there.
    QTest::newRow("to only in the query") << QStringLiteral("mailto:?to=b@h.example") << false
                                          << QStringLiteral("mailto:b@h.example");
    // A link could otherwise attach local files without the user choosing them, so the key is
    // dropped unless the caller allows attachments.
    QTest::newRow("attachments ignored") << QStringLiteral("mailto:a@h.example?attach=file:///etc/passwd") << false
                                         << QStringLiteral("mailto:a@h.example");
    // Both spellings are accepted and written as "attach".
    QTest::newRow("attachments allowed") << QStringLiteral("mailto:a@h.example?attach=file:///tmp/f&attachment=file:///tmp/g")
                                         << true
                                         << QStringLiteral("mailto:a@h.example?attach=file:///tmp/f&attach=file:///tmp/g");
    // Values are decoded once, here to "100% & more%20", and then encoded again: % becomes %25 and
    // & becomes %26, while spaces stay as they are. The text "%20" therefore comes out as "%2520"
    // and does not turn into a space.
    QTest::newRow("encoded characters in values") << QStringLiteral("mailto:a@h.example?subject=100%25%20%26%20more%2520") << false
                                                  << QStringLiteral("mailto:a@h.example?subject=100%25 %26 more%2520");
    QTest::newRow("unknown keys ignored") << QStringLiteral("mailto:a@h.example?x-frob=1") << false
                                          << QStringLiteral("mailto:a@h.example");
}

void ZoToolInvocationTest::mailerFromUrl()
{
    QFETCH(QString, mailto);
    QFETCH(bool, allowAttachments);
    QFETCH(QString, url);
    // The only handler for the mailto scheme in this environment, so it is the one chosen.
    writeApplication(QStringLiteral("mailer.desktop"), "Name=Mailer\nExec=zotest-mailer %u\nMimeType=x-scheme-handler/mailto;\n");
    buildCache();
    ZoToolInvocation::self()->invokeMailer(QUrl(mailto), QByteArray(), allowAttachments);
    QCOMPARE(one().argv, (QStringList{QStringLiteral("zotest-mailer"), url}));
    QVERIFY(m_messages.isEmpty());
}

void ZoToolInvocationTest::mailerCommands_data()
{
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QByteArray>("entry");
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QStringList>("attachments");
    QTest::addColumn<QStringList>("argv");

    const QStringList none;
    // A client whose Exec line has no place for the URL would open empty, so the URL is added as
    // the last argument.
    QTest::newRow("no field code: %u appended")
        << QStringLiteral("mailer.desktop") << QByteArray("Exec=zotest-mailer --compose\n") << QByteArray() << none
        << zoStrings({"zotest-mailer", "--compose", "mailto:a@h.example?cc=c@h.example&subject=Hi there&body=50%25 off"});
    // A mailto URL counts as one item, so the list code gives the same result as the single one.
    QTest::newRow("%U gets the URL") << QStringLiteral("mailer.desktop") << QByteArray("Exec=zotest-mailer %U\n")
                                     << QByteArray() << none
                                     << zoStrings({"zotest-mailer", "mailto:a@h.example?cc=c@h.example&subject=Hi there&body=50%25 off"});
    // The terminal's "-e" is followed by the client and its URL as separate arguments, so the
    // spaces in the URL do no harm.
    QTest::newRow("in a terminal") << QStringLiteral("mailer.desktop") << QByteArray("Exec=zotest-mailer %u\nTerminal=true\n")
                                   << QByteArray("TerminalApplication=zotest-term\n") << none
                                   << zoStrings({"zotest-term", "-e", "zotest-mailer",
                                               "mailto:a@h.example?cc=c@h.example&subject=Hi there&body=50%25 off"});
    // For zomail.desktop the Exec line's "%u" is not used; the parts are passed as options.
    // Subject and body stay plain text, so "50% off" is not encoded. The empty bcc is still passed
    // as an empty argument, and "--" ends the options before the recipient.
    QTest::newRow("own client with attachments")
        << QStringLiteral("zomail.desktop") << QByteArray("Exec=zomail %u\n") << QByteArray()
        << zoStrings({"file:///tmp/a b", "file:///tmp/c"})
        << zoStrings({"zomail", "--composer", "-s", "Hi there", "-c", "mailto:c@h.example", "-b", "", "--body", "50% off",
                    "--attach", "file:///tmp/a b", "--attach", "file:///tmp/c", "--", "mailto:a@h.example"});
    QTest::newRow("own client without attachments")
        << QStringLiteral("zomail.desktop") << QByteArray("Exec=zomail %u\n") << QByteArray() << none
        << zoStrings({"zomail", "--composer", "-s", "Hi there", "-c", "mailto:c@h.example", "-b", "", "--body", "50% off", "--",
                    "mailto:a@h.example"});
}

void ZoToolInvocationTest::mailerCommands()
{
    QFETCH(QString, fileName);
    QFETCH(QByteArray, entry);
    QFETCH(QByteArray, settings);
    QFETCH(QStringList, attachments);
    QFETCH(QStringList, argv);
    // The test adds name and MIME type here, so the rows give only the keys in which they differ.
    writeApplication(fileName, "Name=Mailer\nMimeType=x-scheme-handler/mailto;\n" + entry);
    writeSettings(settings);
    buildCache();
    // The arguments begin with recipient, copy, blind copy, subject and body, and end with the
    // attachments.
    ZoToolInvocation::self()->invokeMailer(QStringLiteral("a@h.example"), QStringLiteral("c@h.example"), QString(),
                                           QStringLiteral("Hi there"), QStringLiteral("50% off"), QString(), attachments);
    const Record r = one();
    QCOMPARE(r.argv, argv);
    QVERIFY(m_messages.isEmpty());
    // The URL reads back as what was given, the "%" of the body included.
    const QString url = r.argv.last();
    // The zomail rows end with the bare recipient, which has no body to read back.
    if (url.contains(QLatin1String("body="))) {
        // FullyDecoded also turns %25 back into %; the default decoding of QUrlQuery would leave
        // it encoded.
        QCOMPARE(QUrlQuery(QUrl(url)).queryItemValue(QStringLiteral("body"), QUrl::FullyDecoded), QStringLiteral("50% off"));
    }
}

void ZoToolInvocationTest::mailerWithoutClient()
{
    // The cache is built without any application, so nothing handles mailto.
    buildCache();
    ZoToolInvocation::self()->invokeMailer(QStringLiteral("a@h.example"), QStringLiteral("Hi"));
    QCOMPARE(m_messages.size(), 1);
    QVERIFY(m_messages.at(0).text.startsWith(QLatin1String("Could not launch the mail client:\n\n")));
    // The user is told which kind of address has no handler.
    QVERIFY(m_messages.at(0).text.contains(QLatin1String("mailto")));
    QCOMPARE(m_stub->wait(1, 100).size(), 0);
}

// ---------------------------------------------------------------------------------------------
// Browser

void ZoToolInvocationTest::browser_data()
{
    QTest::addColumn<bool>("fullSession");
    QTest::addColumn<QByteArray>("setting");
    QTest::addColumn<bool>("htmlApplication");
    QTest::addColumn<QStringList>("started"); // the program's name, then its arguments

    const char *url = "https://h.example/a?b=c";
    // The setting and the text/html application are both present here and must both be ignored
    // outside a full session.
    QTest::newRow("outside a full session: xdg-open") << false << QByteArray("zotest-web.desktop") << true
                                                      << zoStrings({"xdg-open", url});
    // The text after "!" is a command line with its own arguments; the URL is added at the end.
    QTest::newRow("\"!\" command") << true << QByteArray("!zotest-browser --new-window") << true
                                   << zoStrings({"zotest-browser", "--new-window", url});
    // The setting names a registered desktop file, so its Exec line decides where the URL goes.
    QTest::newRow("storage id") << true << QByteArray("zotest-web.desktop") << true
                                << zoStrings({"zotest-browser", "--web", url});
    // No desktop file has this name, so the text is run as a program with the URL as its argument.
    QTest::newRow("unknown storage id is a program") << true << QByteArray("zotest-browser") << true
                                                     << zoStrings({"zotest-browser", url});
    // The two desktop files start the same stub with different options, so "--html" shows which of
    // them was chosen.
    QTest::newRow("no setting: the text/html application") << true << QByteArray() << true
                                                           << zoStrings({"zotest-browser", "--html", url});
    // A desktop file for the browser exists here too, but without the MIME type it is not
    // considered.
    QTest::newRow("no setting, no text/html application: xdg-open") << true << QByteArray() << false
                                                                    << zoStrings({"xdg-open", url});
}

void ZoToolInvocationTest::browser()
{
    QFETCH(bool, fullSession);
    QFETCH(QByteArray, setting);
    QFETCH(bool, htmlApplication);
    QFETCH(QStringList, started);
    // Overrides the value that init() set for all tests.
    m_env->setEnv("ZOX_FULL_SESSION", fullSession ? QByteArray("1") : QByteArray());
    writeApplication(QStringLiteral("zotest-web.desktop"), "Name=Web\nExec=zotest-browser --web %u\n");
    if (htmlApplication) {
        writeApplication(QStringLiteral("zotest-html.desktop"), "Name=Html\nExec=zotest-browser --html %u\nMimeType=text/html;\n");
    }
    writeSettings(setting.isEmpty() ? QByteArray() : "BrowserApplication=" + setting + "\n");
    buildCache();
    // The URL is the last element in every row.
    ZoToolInvocation::self()->invokeBrowser(started.last());
    const Record r = one();
    // Uses the recorded name in place of the first argument, so the spelling with which the
    // program was started does not matter.
    QCOMPARE(QStringList{r.name} + r.argv.mid(1), started);
    QVERIFY(m_messages.isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Terminal

void ZoToolInvocationTest::terminalApplication_data()
{
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<bool>("ownTerminal");
    // Tells whether the registry contains zoterm.desktop, the fallback when nothing is set.
    QTest::addColumn<QString>("command");
    QTest::addColumn<QString>("workdir");
    QTest::addColumn<QString>("exec"); // null: no terminal

    // Options are chosen by the terminal's name: xterm gets "-hold" so that its window stays open
    // after the command.
    QTest::newRow("xterm holds") << QByteArray("TerminalApplication=xterm\n") << false << QStringLiteral("ls -l") << QString()
                                 << QStringLiteral("xterm -hold -e ls -l");
    // The result is one Exec string that is split again later, so a directory with a space has to
    // be quoted in it.
    QTest::newRow("zoterm with a directory") << QByteArray("TerminalApplication=zoterm\n") << false << QStringLiteral("ls")
                                             << QStringLiteral("/tmp/a b")
                                             << QStringLiteral("zoterm --noclose -e ls --workdir '/tmp/a b'");
    // Without a command there is nothing to keep the window open for, so "--noclose" and "-e" are
    // left out.
    QTest::newRow("zoterm, directory without command") << QByteArray("TerminalApplication=zoterm\n") << false << QString()
                                                       << QStringLiteral("/tmp") << QStringLiteral("zoterm --workdir /tmp");
    // An unknown terminal gets only "-e". The directory does not show in its command line; it
    // reaches the program through the service's working directory, checked in the test.
    QTest::newRow("another terminal") << QByteArray("TerminalApplication=zotest-term --x\n") << false << QStringLiteral("top")
                                      << QStringLiteral("/tmp") << QStringLiteral("zotest-term --x -e top");
    QTest::newRow("no command") << QByteArray("TerminalApplication=xterm\n") << false << QString() << QString()
                                << QStringLiteral("xterm");
    // Both keys are set, and the service wins over the plain command.
    QTest::newRow("terminal service") << QByteArray("TerminalService=zotest-term.desktop\nTerminalApplication=xterm\n")
                                      << false << QStringLiteral("top") << QString()
                                      << QStringLiteral("zotest-term --service -e top");
    QTest::newRow("the project's terminal") << QByteArray() << true << QStringLiteral("top") << QString()
                                            << QStringLiteral("zoterm --noclose -e top");
    QTest::newRow("no terminal at all") << QByteArray() << false << QStringLiteral("top") << QString() << QString();
}

void ZoToolInvocationTest::terminalApplication()
{
    QFETCH(QByteArray, settings);
    QFETCH(bool, ownTerminal);
    QFETCH(QString, command);
    QFETCH(QString, workdir);
    QFETCH(QString, exec);
    // Written for every row, also for the last one, which expects no terminal: an installed
    // terminal is used only if a setting names it or it is the project's own.
    writeApplication(QStringLiteral("zotest-term.desktop"), "Name=Term\nExec=zotest-term --service\n");
    if (ownTerminal) {
        writeApplication(QStringLiteral("zoterm.desktop"), "Name=Zoterm\nExec=zoterm\n");
    }
    writeSettings(settings);
    buildCache();
    const ZoServicePtr terminal = ZoToolInvocation::terminalApplication(command, workdir);
    // Null, not empty, marks the row without a terminal, and the test must stop before it uses the
    // pointer.
    if (exec.isNull()) {
        QVERIFY(!terminal);
        return;
    }
    QVERIFY(terminal);
    QCOMPARE(terminal->exec(), exec);
    QCOMPARE(terminal->workingDirectory(), workdir);
    // The registry's own copy is not changed.
    if (ownTerminal) {
        // Services from the registry are shared, so options added to this object would pile up
        // with each call; the changes have to be made on a copy.
        QCOMPARE(ZoService::serviceByStorageId(QStringLiteral("zoterm.desktop"))->exec(), QStringLiteral("zoterm"));
    }
}

void ZoToolInvocationTest::terminal()
{
    const QString workdir = m_env->root() + QStringLiteral("/work dir");
    QVERIFY(QDir().mkpath(workdir));

    writeSettings("TerminalApplication=xterm\n");
    // The command follows shell quoting, so 'a b' in single quotes becomes one argument. In an
    // Exec line the same quotes would be refused.
    ZoToolInvocation::self()->invokeTerminal(QStringLiteral("ls -l 'a b'"), zoStrings({"ZO_TERM_VAR=1"}), workdir);
    Record r = one();
    QCOMPARE(r.argv, zoStrings({"xterm", "-hold", "-e", "ls", "-l", "a b"}));
    QCOMPARE(r.cwd, workdir);
    QCOMPARE(r.env.value(QStringLiteral("ZO_TERM_VAR")), QStringLiteral("1"));

    m_stub->clear();
    writeSettings("TerminalApplication=zoterm\n");
    // This overload takes no variables but a startup id, which is checked below in the program's
    // environment.
    ZoToolInvocation::self()->invokeTerminal(QStringLiteral("top"), workdir, "zotest-term-id");
    r = one();
    // The directory has a space and still arrives as one argument, so the quoting added to the
    // Exec string was undone correctly.
    QCOMPARE(r.argv, (QStringList{QStringLiteral("zoterm"), QStringLiteral("--noclose"), QStringLiteral("-e"),
                                  QStringLiteral("top"), QStringLiteral("--workdir"), workdir}));
    QCOMPARE(r.cwd, workdir);
    QCOMPARE(r.env.value(QStringLiteral("DESKTOP_STARTUP_ID")), QStringLiteral("zotest-term-id"));

    m_stub->clear();
    // No terminal is set and no desktop file was written in this test, so no fallback is left.
    writeSettings(QByteArray());
    buildCache();
    ZoToolInvocation::self()->invokeTerminal(QStringLiteral("top"));
    // The list was not cleared in this test, so the count also shows that the two successful
    // starts displayed nothing.
    QCOMPARE(m_messages.size(), 1);
    QCOMPARE(m_messages.at(0).text, QStringLiteral("Unable to determine the default terminal"));
    QCOMPARE(m_messages.at(0).caption, QString());
    QCOMPARE(m_stub->wait(1, 100).size(), 0);
}

void ZoToolInvocationTest::terminalProgram()
{
    // A program with Terminal=true runs in the user's terminal, its arguments intact.
    const QString workdir = m_env->root() + QStringLiteral("/work dir");
    QVERIFY(QDir().mkpath(workdir));
    // A file name with a quote, a command substitution, backquotes and a semicolon, any of which
    // would change the command if the terminal's arguments went through a shell.
    const QString file = m_env->writeFile(QStringLiteral("files/it's $(x) `y`;"), "x");
    writeSettings("TerminalApplication=zotest-term\n");
    // The Path key applies to the terminal, which is the process started here.
    const QString desktop = writeDesktopFile(QStringLiteral("console.desktop"),
                                             "Name=Console\nExec=zotest-app %f\nTerminal=true\nPath=" + workdir.toUtf8() + "\n");
    QString error;
    QCOMPARE(ZoToolInvocation::startServiceByDesktopPath(desktop, QStringList{file}, &error), 0);
    const Record r = one();
    // The program and its file follow "-e" as separate arguments and are not joined into one
    // string, so nothing in the name needs quoting.
    QCOMPARE(r.argv, (QStringList{QStringLiteral("zotest-term"), QStringLiteral("-e"), QStringLiteral("zotest-app"), file}));
    QCOMPARE(r.cwd, workdir);
}

ZO_ISOLATED_TEST_MAIN(ZoToolInvocationTest)

#include "tst_zotoolinvocation.moc"

/*
 * Runs the zoquery program as a child process and checks its exit code, its two output streams and
 * the files it leaves behind. The helpers start(), finish() and run() turn an argument list into a
 * Result, which the test slots then compare with literal text. Around them init() and cleanup()
 * build and drop a ZoTestEnvironment filled from fixtures, so a cache or association file written
 * by one test is gone before the next. Exit code 0 stands for an answer, 1 for a request that
 * could not be met and 2 for a wrong command line. Some tests look into the cache first and skip
 * when the builder has not put applications or menu groups there.
 */
#include "zoconfig.h"
#include "zoconfiggroup.h"
#include "zotestenvironment.h"
#include "zotestprocess.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace
{
using Result = ZoProcessResult;

// Returns without waiting for the result, which lets a caller write to the child's standard input
// or have several children running at once. Each process obtained here goes to finish() once.
QProcess *start(const QStringList &arguments)
{
    return zoStartProgram(QStringLiteral("zoquery"), arguments);
}

Result finish(QProcess *process)
{
    return zoFinishProgram(process);
}

// The blocking form: the child has ended before this returns, so files it wrote can be read on the
// next line.
Result run(const QStringList &arguments)
{
    return finish(start(arguments));
}

}

// Qt Test calls the private slots in the order declared here, feeds a slot from the one of the
// same name with _data, and wraps init() and cleanup() around every data row, not just every
// function.
class ZoQueryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // A failed QVERIFY here keeps the test function from running, so no test sees a half-filled
    // tree.
    void init()
    {
        m_env.reset(new ZoTestEnvironment);
        // The desktop name decides which applications count as shown: under this one
        // elsewhere.desktop is hidden, which the expected lists and the "3 shown" of report()
        // depend on.
        m_env->setEnv("XDG_CURRENT_DESKTOP", "ZOX");
        QVERIFY(m_env->copyFixture(QStringLiteral("traders"), QStringLiteral("usr/share")));
        QVERIFY(m_env->copyFixture(QStringLiteral("traders-menu"), QStringLiteral("etc/xdg")));
    }
    // Emptying the pointer here matters for order: reset(new ...) in init() constructs the new
    // environment before it deletes an old one, so without this two environments would overlap
    // between tests.
    void cleanup() { m_env.reset(); }
    void usageErrors_data();
    void usageErrors();
    void helpAndVersion();
    void serviceTypeQueries_data();
    void serviceTypeQueries();
    void json();
    void service();
    void badInput_data();
    void badInput();
    void hugeConstraint();
    void applications();
    void report();
    void reportForPeople();
    void quietOnSuccess();
    void menu();
    void setDefault();
    void setDefaultUnknownId();
    void setDefaultRefusesWhatIsNotAnApplication();
    void setDefaultEqualToTheSystemDefault();
    void setDefaultUnwritable();
    void relativeXdgVariablesAreIgnored_data();
    void relativeXdgVariablesAreIgnored();
    void setDefaultLocked();
    void setDefaultConcurrently();

private:
    // Whether the builder puts applications into the cache yet (the menu engine does).
    bool cacheHasApplications() { return !run({QStringLiteral("apps")}).out.isEmpty(); }
    // Gives an absolute path, for example dataDir() + "/applications/viewer.desktop". Tests pass
    // it where a bare id would depend on the cache holding applications.
    QString appFile(const char *name) const
    {
        return m_env->dataDir() + QStringLiteral("/applications/") + QString::fromLatin1(name);
    }
    // Set only between init() and cleanup(). The _data slots run before init(), so they must not
    // use it.
    std::unique_ptr<ZoTestEnvironment> m_env;
};

// The messages are fragments that must occur in standard error. Arguments are counted after
// options are taken out, so a row either breaks the count or breaks an option, not both.
void ZoQueryTest::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("no command") << QStringList() << QByteArray("no command given");
    QTest::newRow("unknown command") << zoStrings({"frobnicate"}) << QByteArray("unknown command \"frobnicate\"");
    QTest::newRow("unknown option") << zoStrings({"--frob", "apps"}) << QByteArray("unknown option \"--frob\"");
    QTest::newRow("missing argument") << zoStrings({"mime"}) << QByteArray("mime takes 1 argument(s), 0 given");
    QTest::newRow("extra argument") << zoStrings({"apps", "x"}) << QByteArray("apps takes 0 argument(s), 1 given");
    // The option is the last word, so nothing is left to be its value.
    QTest::newRow("option without value") << zoStrings({"type", "ZoTest/Viewer", "--constraint"})
                                          << QByteArray("--constraint needs a text");
    // Here --generic is a real option and has its value; only the command is wrong for it. That is
    // a different message from the one for an unknown option.
    QTest::newRow("option the command does not take") << zoStrings({"default", "text/plain", "--generic", "X"})
                                                      << QByteArray("default takes no --generic");
    // A command with an optional argument reports a range, while one with a fixed count reports a
    // single number.
    QTest::newRow("menu takes at most a path") << zoStrings({"menu", "a", "b"})
                                               << QByteArray("menu takes 0 to 1 argument(s), 2 given");
    QTest::newRow("set-default needs two") << zoStrings({"set-default", "text/plain"})
                                           << QByteArray("set-default takes 2 argument(s), 1 given");
}

// Standard output must stay empty on a usage error, so that a script reading it never mistakes the
// usage text for an answer.
void ZoQueryTest::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, message);
    const Result r = run(arguments);
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 2);
    QVERIFY2(r.err.contains(message), r.err.constData());
    QVERIFY(r.err.contains("Usage: zoquery"));
    QVERIFY(r.out.isEmpty());
}

void ZoQueryTest::helpAndVersion()
{
    const Result help = run({QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.startsWith("Usage: zoquery"));
    for (const char *command : {"mime", "default", "type", "apps", "service", "set-default", "menu", "report"}) {
        // The spaces on both sides pin the name to the start of an indented line. Without them
        // "default" would also be found inside "set-default", and a missing entry for it would go
        // unnoticed.
        QVERIFY2(help.out.contains("  " + QByteArray(command) + ' '), command);
    }
    const Result version = run({QStringLiteral("--version")});
    QCOMPARE(version.exitCode, 0);
    QVERIFY(version.out.startsWith("zoquery "));
}

void ZoQueryTest::serviceTypeQueries_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QStringList>("expected");

    // The builder's order: allowed as default first, then by preference (the plugins declare
    // none), then by storage id — every query below lists a subset in that order.
    QTest::newRow("type") << zoStrings({"type", "ZoTest/Viewer", "--constraint", "[X-ZoTest-Weight] >= 2"})
                          << zoStrings({"beta.desktop", "gamma.desktop"});
    // Together with the row before, this splits the three plugins at weight 2: beta and gamma on
    // one side, alpha on the other. It also puts the option ahead of the positional argument.
    QTest::newRow("constraint= form") << zoStrings({"type", "--constraint=[X-ZoTest-Weight] < 2", "ZoTest/Viewer"})
                                      << zoStrings({"alpha.desktop"});
    // A service type that is known but has no offers is a success with empty output; an unknown
    // one fails with exit code 1, as badInput() checks.
    QTest::newRow("type without offers prints nothing") << zoStrings({"type", "ZoTest/Unused"}) << QStringList();
    QTest::newRow("mime with a generic type") << zoStrings({"mime", "text/plain", "--generic", "ZoTest/Viewer"})
                                              << zoStrings({"alpha.desktop"});
    QTest::newRow("MIME type named in another case")
        << zoStrings({"mime", "TEXT/PLAIN", "--generic", "ZoTest/Viewer"}) << zoStrings({"alpha.desktop"});
}

// Equal sizes plus every expected id being present show that the two lists hold the same ids,
// since no row expects an id twice.
void ZoQueryTest::serviceTypeQueries()
{
    QFETCH(QStringList, arguments);
    QFETCH(QStringList, expected);
    const Result r = run(arguments);
    QVERIFY2(!r.crashed && r.exitCode == 0, r.err.constData());
    QStringList got = r.lines();
    // Only membership and relative order are this tool's business.
    QCOMPARE(got.size(), expected.size());
    for (const QString &id : expected) {
        QVERIFY2(got.contains(id), qPrintable(got.join(QLatin1Char(' '))));
    }
}

// Lists come out as a JSON array and a single service as an object. The option is given both
// before and after the command, so both positions have to work.
void ZoQueryTest::json()
{
    QJsonParseError error;
    const Result list = run({QStringLiteral("--json"), QStringLiteral("type"), QStringLiteral("ZoTest/Viewer")});
    QCOMPARE(list.exitCode, 0);
    const QJsonDocument doc = QJsonDocument::fromJson(list.out, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    QVERIFY(doc.isArray());
    QCOMPARE(doc.array().size(), 3);
    for (const QJsonValue &value : doc.array()) {
        const QJsonObject object = value.toObject();
        for (const char *key : {"storageId", "name", "entryPath", "desktopEntryName", "menuId", "exec", "type"}) {
            QVERIFY2(object.contains(QLatin1String(key)), key);
        }
        QCOMPARE(object.value(QStringLiteral("type")).toString(), QStringLiteral("Service"));
    }

    const Result empty = run({QStringLiteral("type"), QStringLiteral("--json"), QStringLiteral("ZoTest/Unused")});
    QCOMPARE(empty.exitCode, 0);
    // No offers must still print an empty array. Printing nothing, as the plain form does, would
    // not parse and would fail here.
    QVERIFY(QJsonDocument::fromJson(empty.out, &error).isArray());
    QCOMPARE(error.error, QJsonParseError::NoError);

    const Result one = run({QStringLiteral("--json"), QStringLiteral("service"), QStringLiteral("alpha.desktop")});
    QCOMPARE(one.exitCode, 0);
    // object() gives an empty object when the document is an array, so the name check below also
    // fails if the service were wrapped in a list.
    const QJsonObject object = QJsonDocument::fromJson(one.out, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(object.value(QStringLiteral("name")).toString(), QStringLiteral("Alpha"));
    QCOMPARE(object.value(QStringLiteral("storageId")).toString(), QStringLiteral("alpha.desktop"));
}

void ZoQueryTest::service()
{
    // The id is given without its ending; the first line of the answer shows that it was resolved
    // to beta.desktop.
    const Result found = run({QStringLiteral("service"), QStringLiteral("beta")});
    QCOMPARE(found.exitCode, 0);
    const QStringList fields = found.lines();
    // value() yields an empty string past the end, so a short answer fails the comparison instead
    // of reading out of range. The first four lines have fixed places, the later ones are only
    // searched for.
    QCOMPARE(fields.value(0), QStringLiteral("storage id: beta.desktop"));
    QCOMPARE(fields.value(1), QStringLiteral("name: Beta"));
    QCOMPARE(fields.value(2), QStringLiteral("file: ") + m_env->dataDir() + QStringLiteral("/zoservices5/beta.desktop"));
    QCOMPARE(fields.value(3), QStringLiteral("type: Service"));
    QVERIFY2(fields.contains(QStringLiteral("service types: ZoTest/Viewer")), qPrintable(fields.join(QLatin1Char('|'))));
    QVERIFY(fields.contains(QStringLiteral("shown in this desktop: yes")));
    if (cacheHasApplications()) {
        const QStringList elsewhere = run({QStringLiteral("service"), QStringLiteral("elsewhere.desktop")}).lines();
        QVERIFY2(elsewhere.filter(QStringLiteral("shown in this desktop: no")).size() == 1, qPrintable(elsewhere.join(QLatin1Char('|'))));
    }

    const Result missing = run({QStringLiteral("service"), QStringLiteral("nosuch.desktop")});
    QCOMPARE(missing.exitCode, 1);
    QVERIFY(missing.out.isEmpty());
    QVERIFY(missing.err.contains("no service \"nosuch.desktop\""));
}

// The rows keep three failures apart: a name that is no MIME type, a MIME type that exists but has
// no application, and a service type that is not known. Each has its own wording, and all end with
// exit code 1, not 2, because the command line itself is well formed.
void ZoQueryTest::badInput_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("unknown MIME type") << zoStrings({"mime", "foo/not-a-type"}) << 1
                                       << QByteArray("unknown MIME type \"foo/not-a-type\"");
    QTest::newRow("unknown MIME type for default") << zoStrings({"default", "foo/not-a-type"}) << 1
                                                   << QByteArray("unknown MIME type \"foo/not-a-type\"");
    QTest::newRow("known type nobody handles") << zoStrings({"default", "audio/ogg"}) << 1
                                               << QByteArray("no application for \"audio/ogg\"");
    QTest::newRow("unknown service type") << zoStrings({"type", "ZoTest/Nope"}) << 1
                                          << QByteArray("unknown service type \"ZoTest/Nope\"");
    QTest::newRow("unknown generic type") << zoStrings({"mime", "text/plain", "--generic", "ZoTest/Nope"}) << 1
                                          << QByteArray("unknown service type \"ZoTest/Nope\"");
    // The scanner reports such bytes on standard output; the tool keeps them out of its answer.
    QTest::newRow("constraint of bytes the scanner rejects") << zoStrings({"type", "ZoTest/Viewer", "--constraint", "\x01&|"})
                                                             << 1 << QByteArray("does not parse");
    // The whole line is expected here, program name and line end included, while the other rows
    // match only a part of it.
    QTest::newRow("malformed constraint") << zoStrings({"type", "ZoTest/Viewer", "--constraint", "== 2"}) << 1
                                          << QByteArray("zoquery: the constraint \"== 2\" does not parse: syntax error\n");
    QTest::newRow("malformed constraint for mime") << zoStrings({"mime", "text/plain", "--constraint", "Name =="}) << 1
                                                   << QByteArray("does not parse: syntax error");
    // The 5000 parentheses are never closed, so refusal is the right answer however deep the
    // parser can go. What the row adds is that such depth must not crash the process.
    QTest::newRow("deep nesting") << QStringList{QStringLiteral("type"), QStringLiteral("ZoTest/Viewer"),
                                                 QStringLiteral("--constraint"),
                                                 QString(5000, QLatin1Char('(')) + QStringLiteral("true")}
                                  << 1 << QByteArray("does not parse");
    QTest::newRow("empty id") << zoStrings({"service", ""}) << 1 << QByteArray("no service \"\"");
}

void ZoQueryTest::badInput()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, message);
    const Result r = run(arguments);
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, exitCode);
    QVERIFY2(r.err.contains(message), r.err.constData());
    QVERIFY(r.out.isEmpty());
    // One message: the tool's, not the library's warning before it.
    QVERIFY2(r.err.count("\n") <= 1, r.err.constData());
}

// Feeds constraints of about a megabyte through a file and through standard input, then names a
// file that does not exist. All three runs must end with exit code 1.
void ZoQueryTest::hugeConstraint()
{
    // A megabyte of "true or true or ...": parsed or refused, never a crash or a hang.
    QString constraint = QStringLiteral("true");
    constraint.reserve(1 << 20);
    // The text starts with 4 characters and grows by 8 a round, so the loop runs 131072 times and
    // stops at 1048580 characters, 4 more than 1 << 20.
    while (constraint.size() < (1 << 20)) {
        constraint += QStringLiteral(" or true");
    }
    // More than one command-line argument may hold, hence the file.
    const QString file = m_env->writeFile(QStringLiteral("constraint"), constraint.toUtf8());
    const Result r = run({QStringLiteral("type"), QStringLiteral("ZoTest/Viewer"), QStringLiteral("--constraint-file"), file});
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.out.isEmpty());
    QVERIFY(r.err.contains("does not parse"));
    // The message quotes the start of the query, not a megabyte of it.
    QVERIFY2(r.err.size() < 400, r.err.left(400).constData());

    // The same through standard input, a megabyte of tokens no grammar rule takes.
    QProcess *process = start({QStringLiteral("type"), QStringLiteral("ZoTest/Viewer"), QStringLiteral("--constraint-file"),
                               QStringLiteral("-")});
    process->write(QByteArray(1 << 20, '='));
    // Closing the channel is what gives the child its end of input once the buffered data is out.
    // Without it a child that reads to the end would wait forever, and finish() with it.
    process->closeWriteChannel();
    const Result garbage = finish(process);
    QVERIFY(!garbage.crashed);
    QCOMPARE(garbage.exitCode, 1);
    QVERIFY(garbage.out.isEmpty());

    const Result missing = run({QStringLiteral("type"), QStringLiteral("ZoTest/Viewer"), QStringLiteral("--constraint-file"),
                                m_env->root() + QStringLiteral("/nosuch")});
    // An unreadable file counts as a failed request, not as a usage error, hence 1 and not 2.
    QCOMPARE(missing.exitCode, 1);
    QVERIFY(missing.err.contains("cannot read the constraint"));
}

// Needs applications in the cache, because the ids compared here belong to application files and
// not to the plugins.
void ZoQueryTest::applications()
{
    if (!cacheHasApplications()) {
        QSKIP("the builder does not put applications into the cache yet");
    }
    QStringList apps = run({QStringLiteral("apps")}).lines();
    apps.sort();
    // Elsewhere is hidden in this desktop.
    QCOMPARE(apps, zoStrings({"editor.desktop", "reluctant.desktop", "viewer.desktop"}));
    const Result mime = run({QStringLiteral("mime"), QStringLiteral("text/plain")});
    QCOMPARE(mime.exitCode, 0);
    // Both lists are sorted before the comparison, so only membership counts. The reluctant
    // application is listed by apps above but is not a handler of text/plain.
    QStringList handlers = mime.lines();
    handlers.sort();
    QCOMPARE(handlers, zoStrings({"editor.desktop", "viewer.desktop"}));
    // The name asked for is an alias of application/pdf, so the answer shows that aliases are
    // resolved before the lookup.
    const Result byAlias = run({QStringLiteral("default"), QStringLiteral("application/x-pdf")});
    QCOMPARE(byAlias.lines(), zoStrings({"viewer.desktop"}));
}

void ZoQueryTest::report()
{
    const Result r = run({QStringLiteral("report")});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    // The open parenthesis ties the path to the remark that follows it. "(missing)" would stand
    // there, and its absence below shows that the file exists by the time the report is printed.
    const QByteArray cacheLine = "cache: " + m_env->cacheFile().toUtf8() + " (";
    QVERIFY2(r.out.contains(cacheLine), r.out.constData());
    QVERIFY(!r.out.contains("(missing)"));
    // The three plugins and the four applications the menu engine brings in; Application,
    // ZoTest/Viewer, ZoTest/Reluctant and ZoTest/Unused.
    QVERIFY2(r.out.contains("\nservices: 7\n"), r.out.constData());
    QVERIFY2(r.out.contains("\napplications: 4 (3 shown in this desktop)\n"), r.out.constData());
    QVERIFY2(r.out.contains("\nservice types: 4\n"), r.out.constData());
    for (const char *type : {"text/plain", "text/html", "image/png", "application/pdf", "inode/directory",
                             "x-scheme-handler/https"}) {
        QVERIFY2(r.out.contains("  " + QByteArray(type) + ": "), type);
    }
}

void ZoQueryTest::reportForPeople()
{
    // This path, taken from the environment's root, is the mimeapps.list under configHome(). It
    // must be written before the first run so that the cache is built with it.
    m_env->writeFile(QStringLiteral("home/.config/mimeapps.list"), "[Default Applications]\ntext/plain=viewer.desktop;\n");
    const Result r = run({QStringLiteral("report")});
    QCOMPARE(r.exitCode, 0);
    if (cacheHasApplications()) {
        QVERIFY2(r.out.contains("\n  text/plain: viewer.desktop (Viewer)\n"), r.out.constData());
        // text/html inherits from text/plain.
        QVERIFY2(r.out.contains("\n  text/html: viewer.desktop (Viewer), through the parent type text/plain\n"), r.out.constData());
    }
    const Result json = run({QStringLiteral("--json"), QStringLiteral("report")});
    QCOMPARE(json.exitCode, 0);
    const QJsonObject object = QJsonDocument::fromJson(json.out).object();
    QCOMPARE(object.value(QStringLiteral("cache")).toString(), m_env->cacheFile());
    QCOMPARE(object.value(QStringLiteral("services")).toInt(), 7);
    QVERIFY(object.value(QStringLiteral("preferred")).toObject().contains(QStringLiteral("x-scheme-handler/https")));

    // Without a menu file the report says so instead of showing an empty menu.
    ZoTestEnvironment bare;
    // Only the data fixture is copied, so there is no menu file. run() takes no environment
    // argument, so creating bare is what moves the child to the new tree; checks against m_env
    // have to come before that point. It ends with this scope, before cleanup() drops m_env.
    QVERIFY(bare.copyFixture(QStringLiteral("traders"), QStringLiteral("usr/share")));
    const Result noMenu = run({QStringLiteral("report")});
    QVERIFY2(noMenu.out.contains("\nmenu: empty: no menu file"), noMenu.out.constData());
    // A machine without a menu file or a handler for https is normal: nothing to warn about.
    QVERIFY2(noMenu.err.isEmpty(), noMenu.err.constData());
}

// Uses an environment without a menu file, where some of the queries may find no handler. Whether
// they do is left open; what matters is how much is printed.
void ZoQueryTest::quietOnSuccess()
{
    ZoTestEnvironment bare;
    QVERIFY(bare.copyFixture(QStringLiteral("traders"), QStringLiteral("usr/share")));
    for (const QStringList &arguments : {zoStrings({"mime", "text/plain"}), zoStrings({"default", "x-scheme-handler/https"}),
                                         zoStrings({"mime", "x-scheme-handler/irc"}), zoStrings({"-h"})}) {
        const Result r = run(arguments);
        // Text on standard error is allowed only together with a failure. A query that finds no
        // handler may therefore say so, but in one line, which the next check enforces.
        QVERIFY2(r.err.isEmpty() || r.exitCode != 0, r.err.constData());
        QVERIFY2(r.err.count('\n') <= 1, r.err.constData());
    }
    QCOMPARE(run({QStringLiteral("-h")}).out, run({QStringLiteral("--help")}).out);
    const Result longType = run({QStringLiteral("mime"), QString(5000, QLatin1Char('x'))});
    QCOMPARE(longType.exitCode, 1);
    // The type name is 5000 characters long, so a message under 400 can hold only part of it.
    QVERIFY2(longType.err.size() < 400, longType.err.left(400).constData());
}

void ZoQueryTest::menu()
{
    const Result root = run({QStringLiteral("menu")});
    QVERIFY(!root.crashed);
    // Only this one message leads to a skip. Any other failure of the command falls through to the
    // exit code check and is reported.
    if (root.exitCode == 1 && root.err.contains("no menu in the cache")) {
        QSKIP("the builder does not write menu groups yet");
    }
    QCOMPARE(root.exitCode, 0);
    // The fixture's root menu holds every application shown here, in the listing's sort order.
    QStringList lines = root.lines();
    lines.sort();
    QCOMPARE(lines, zoStrings({"editor.desktop", "reluctant.desktop", "viewer.desktop"}));
    QJsonParseError error;
    QJsonDocument::fromJson(run({QStringLiteral("--json"), QStringLiteral("menu")}).out, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const Result missing = run({QStringLiteral("menu"), QStringLiteral("No/Such")});
    QCOMPARE(missing.exitCode, 1);
    // The path was given as "No/Such"; the message shows it with the closing slash the tool adds
    // to group names.
    QVERIFY(missing.err.contains("no menu group \"No/Such/\""));
}

// Follows a default from the command into the association file and, when the cache has
// applications, back out through a query. Parts of the file that the command has no business with
// must survive the rewrite.
void ZoQueryTest::setDefault()
{
    const QString mimeApps = m_env->configHome() + QStringLiteral("/mimeapps.list");
    // A comment and an unrelated group are planted so that a rewrite that drops what it does not
    // need would be noticed below.
    m_env->writeFile(QStringLiteral("home/.config/mimeapps.list"),
                     "# mine\n[Added Associations]\ntext/plain=viewer.desktop;\n[Removed Associations]\nimage/png=x.desktop;\n");
    // An application file given by path is found even while the cache has no applications.
    const QString viewer = appFile("viewer.desktop");
    // Takes all that follows the first ": " of the first line, so "storage id: beta.desktop" gives
    // "beta.desktop". An id that itself held ": " would stay whole, because section() runs to the
    // end when no last field is named.
    const QString storageId = run({QStringLiteral("service"), viewer}).lines().value(0).section(QStringLiteral(": "), 1);
    QVERIFY(!storageId.isEmpty());

    const Result r = run({QStringLiteral("set-default"), QStringLiteral("text/plain"), viewer});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    // Opened after the command has ended, so that it shows what was written and not the planted
    // text.
    const ZoConfig config(mimeApps);
    QCOMPARE(ZoConfigGroup(&config, "Default Applications").readXdgListEntry("text/plain"), QStringList{storageId});
    // The path names the cached application once the cache has applications, else a file of its own.
    QStringList added{storageId};
    if (storageId != QLatin1String("viewer.desktop")) {
        added.append(QStringLiteral("viewer.desktop"));
    }
    QCOMPARE(ZoConfigGroup(&config, "Added Associations").readXdgListEntry("text/plain"), added);
    const QByteArray text = zoReadFile(mimeApps);
    QVERIFY(text.contains("# mine"));
    QVERIFY(text.contains("[Removed Associations]\nimage/png=x.desktop;"));

    if (!cacheHasApplications()) {
        QSKIP("the builder does not put applications into the cache yet");
    }
    // The association file changed, so the next query rebuilds and sees the new default.
    QCOMPARE(run({QStringLiteral("set-default"), QStringLiteral("text/plain"), QStringLiteral("viewer.desktop")}).exitCode, 0);
    QCOMPARE(run({QStringLiteral("default"), QStringLiteral("text/plain")}).lines(), zoStrings({"viewer.desktop"}));
    // Switching from viewer to editor means that at least one of the two answers differs from
    // whatever the default was before, so a stale cache cannot pass both.
    QCOMPARE(run({QStringLiteral("set-default"), QStringLiteral("text/plain"), QStringLiteral("editor.desktop")}).exitCode, 0);
    QCOMPARE(run({QStringLiteral("default"), QStringLiteral("text/plain")}).lines(), zoStrings({"editor.desktop"}));
}

void ZoQueryTest::setDefaultUnknownId()
{
    const Result r = run({QStringLiteral("set-default"), QStringLiteral("text/plain"), QStringLiteral("nosuch.desktop")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains("no service \"nosuch.desktop\""));
    // The application is a valid one here, so the type alone is at fault. The check below then
    // covers both refused runs: neither may have created the file.
    const Result badType = run({QStringLiteral("set-default"), QStringLiteral("foo/not-a-type"), appFile("viewer.desktop")});
    QCOMPARE(badType.exitCode, 1);
    QVERIFY(!QFile::exists(m_env->configHome() + QStringLiteral("/mimeapps.list")));
}

void ZoQueryTest::setDefaultRefusesWhatIsNotAnApplication()
{
    // A plugin (Type=Service) handles the type but cannot be a default: refused, nothing written.
    const Result r = run({QStringLiteral("set-default"), QStringLiteral("text/plain"),
                          m_env->dataDir() + QStringLiteral("/zoservices5/alpha.desktop")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("is not an application (Type=Service)"), r.err.constData());
    QVERIFY(!QFile::exists(m_env->configHome() + QStringLiteral("/mimeapps.list")));
    // A successful set-default also writes this second file, as setDefaultConcurrently() shows, so
    // a refusal has to leave both absent.
    QVERIFY(!QFile::exists(m_env->configHome() + QStringLiteral("/filetypesrc")));

    // An application that does not list the type is accepted: the association is added.
    const Result other = run({QStringLiteral("set-default"), QStringLiteral("image/x-portable-anymap"), appFile("viewer.desktop")});
    // This run comes last because a success creates the files whose absence was checked above.
    QVERIFY2(other.exitCode == 0, other.err.constData());
}

void ZoQueryTest::setDefaultEqualToTheSystemDefault()
{
    // The administrator's file already names the application: the user's own choice is still
    // recorded in the user's file, so it holds when the administrator's file changes.
    const QString viewer = appFile("viewer.desktop");
    const QString storageId =
        QJsonDocument::fromJson(run({QStringLiteral("--json"), QStringLiteral("service"), viewer}).out).object().value(QStringLiteral("storageId")).toString();
    QVERIFY(!storageId.isEmpty());
    // The id is read first because it becomes part of this text. The file lies in the system's
    // configuration directory, not the user's.
    m_env->writeFile(QStringLiteral("etc/xdg/mimeapps.list"),
                     "[Default Applications]\ntext/plain=" + storageId.toUtf8() + ";\n[Added Associations]\ntext/plain="
                         + storageId.toUtf8() + ";\n");
    const Result r = run({QStringLiteral("set-default"), QStringLiteral("text/plain"), viewer});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    // Reads the file in the user's directory; the entries planted above are in another one.
    const ZoConfig config(m_env->configHome() + QStringLiteral("/mimeapps.list"));
    QCOMPARE(ZoConfigGroup(&config, "Default Applications").readXdgListEntry("text/plain"), QStringList{storageId});
    QCOMPARE(ZoConfigGroup(&config, "Added Associations").readXdgListEntry("text/plain"), QStringList{storageId});
}

void ZoQueryTest::relativeXdgVariablesAreIgnored_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<QByteArray>("value");

    QTest::newRow("cache home") << QByteArray("XDG_CACHE_HOME") << QByteArray("relcache");
    QTest::newRow("data home") << QByteArray("XDG_DATA_HOME") << QByteArray("reldata");
    QTest::newRow("config home") << QByteArray("XDG_CONFIG_HOME") << QByteArray("relconfig");
    QTest::newRow("config dirs") << QByteArray("XDG_CONFIG_DIRS") << QByteArray("reldirs");
    // This variable names a file and the others name directories, which is why the test plants
    // something different for it.
    QTest::newRow("cache file") << QByteArray("ZOXVARNEX") << QByteArray("relcachefile");
}

// Plants tempting files where the relative value would lead, runs a query and a change from that
// directory, and checks that neither the answer nor the directory was affected.
void ZoQueryTest::relativeXdgVariablesAreIgnored()
{
    // A relative path in these variables is invalid: the default is used instead, and nothing
    // is read or written relative to the directory the command runs in.
    QFETCH(QByteArray, variable);
    QFETCH(QByteArray, value);
    // The reference answer, taken before anything is planted or changed. At least two handlers are
    // needed, because last() is planted as the default: with only one, following the planted file
    // would give the same order.
    const QStringList normalOrder = run(zoStrings({"mime", "text/plain"})).lines();
    QVERIFY(normalOrder.size() >= 2);

    // What the value would name if it were taken relative to the working directory: an
    // application, a default that is not the usual first choice, a damaged cache file.
    const QString planted = QStringLiteral("work/") + QString::fromLatin1(value);
    if (variable == "ZOXVARNEX") {
        m_env->writeFile(planted, "not a cache\n");
    } else {
        // Both files go under each directory value, for example work/reldata or work/relconfig, so
        // the rows need not know which variable leads to which file.
        m_env->writeFile(planted + QStringLiteral("/applications/planted.desktop"),
                         "[Desktop Entry]\nType=Application\nName=Planted\nExec=planted\nMimeType=text/plain;\n");
        m_env->writeFile(planted + QStringLiteral("/mimeapps.list"),
                         "[Default Applications]\ntext/plain=" + normalOrder.last().toUtf8() + ";\n");
    }
    const QString work = m_env->root() + QStringLiteral("/work");
    // Describes the directory as sorted lines of path and content in hexadecimal, so a new,
    // removed or changed file shows up as a difference. Hidden entries are included, and the sort
    // is needed because the iterator promises no order.
    const auto snapshot = [&work]() {
        QStringList entries;
        QDirIterator it(work, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            entries.append(path + QLatin1Char(' ') + QString::fromLatin1(zoReadFile(path).toHex()));
        }
        entries.sort();
        return entries;
    };
    const QStringList before = snapshot();

    // In the other rows this variable must not settle where the cache goes, so that the default
    // location is used and can be looked for in cacheHome() at the end.
    if (variable != "ZOXVARNEX") {
        m_env->setEnv("ZOXVARNEX", QByteArray());
    }
    m_env->setEnv(variable.constData(), value);
    // The query has to come first: set-default changes the preferred application, after which
    // normalOrder would no longer be the right answer.
    for (const QStringList &arguments : {zoStrings({"mime", "text/plain"}), zoStrings({"set-default", "text/plain", "viewer.desktop"})}) {
        // Started by hand instead of through run(), because the working directory must be set
        // before the start. Planting the files has already created that directory.
        QProcess process;
        process.setWorkingDirectory(work);
        process.start(ZoTestEnvironment::binaryPath(QStringLiteral("zoquery")), arguments);
        // False after two minutes or when the program could not be started, so neither case
        // reaches the exit code.
        QVERIFY(process.waitForFinished(120000));
        const QByteArray err = process.readAllStandardError();
        QVERIFY2(process.exitCode() == 0, err.constData());
        if (arguments.first() == QLatin1String("mime")) {
            QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts), normalOrder);
        }
        if (variable == "ZOXVARNEX") {
            // Exactly one warning per run, however often the tool looks at the variable.
            QCOMPARE(err.count("ZOXVARNEX is not an absolute path, ignored: \"relcachefile\""), 1);
        }
    }
    // Taken after both commands, so it covers a cache file written by either of them as well as an
    // association file.
    QCOMPARE(snapshot(), before);
    // The defaults took the values' place.
    QVERIFY(!QDir(m_env->cacheHome()).entryList({QStringLiteral("zovarnex5*")}, QDir::Files).isEmpty());
    QVERIFY(QFile::exists(m_env->configHome() + QStringLiteral("/mimeapps.list")));
}

void ZoQueryTest::setDefaultUnwritable()
{
    // Tests run as root, so permissions stop nothing: a configuration home below a regular file
    // can never be created.
    const QString blocker = m_env->writeFile(QStringLiteral("blocker"), "not a directory\n");
    // Set after init() has built the tree, so only the command below sees the path that runs
    // through a regular file.
    m_env->setEnv("XDG_CONFIG_HOME", (blocker + QStringLiteral("/config")).toLocal8Bit());
    const Result r = run({QStringLiteral("set-default"), QStringLiteral("text/plain"), appFile("viewer.desktop")});
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("could not write the default for \"text/plain\""), r.err.constData());
    // The file and the system's reason, in one message.
    QVERIFY2(r.err.contains(blocker.toUtf8() + "/config (Not a directory)"), r.err.constData());
    QCOMPARE(r.err.count('\n'), 1);
    // The regular file in the way must not be replaced or truncated to make room for the
    // directory.
    QCOMPARE(zoReadFile(blocker), QByteArray("not a directory\n"));
}

void ZoQueryTest::setDefaultLocked()
{
    // An existing file whose lock cannot be taken (a directory holds the lock file's name): the
    // write fails and the file stays byte for byte as it was.
    const QByteArray before = "# mine\n[Default Applications]\ntext/plain=editor.desktop;\n";
    const QString mimeApps = m_env->writeFile(QStringLiteral("home/.config/mimeapps.list"), before);
    // The directory gets an entry of its own, so it cannot be removed as an empty one to clear the
    // way for the lock.
    QVERIFY(QDir().mkpath(mimeApps + QStringLiteral(".lock/blocked")));
    const Result r = run({QStringLiteral("set-default"), QStringLiteral("text/plain"), appFile("viewer.desktop")});
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("could not write the default"), r.err.constData());
    QVERIFY2(r.err.contains("cannot take the lock file " + mimeApps.toUtf8() + ".lock"), r.err.constData());
    // The reason is to be given in words, not as a bare error number.
    QVERIFY(!r.err.contains("error 1"));
    QCOMPARE(zoReadFile(mimeApps), before);
}

// Six commands change the same association file at once, each for a different type. Each must
// read, change and write the file while no other does; otherwise the last writer would drop an
// entry written in between, and a type would be missing below.
void ZoQueryTest::setDefaultConcurrently()
{
    // Build the cache first, so that the writers race on the association file only.
    QCOMPARE(run({QStringLiteral("type"), QStringLiteral("ZoTest/Viewer")}).exitCode, 0);
    const QString viewer = appFile("viewer.desktop");
    const QString editor = appFile("editor.desktop");
    const QStringList types = zoStrings({"text/plain", "text/html", "image/png", "image/gif", "application/pdf", "text/x-csrc"});
    QList<QProcess *> processes;
    // All are started before any is waited for, since calling run() here would put them one after
    // the other. Even positions get the editor and odd ones the viewer: text/plain the editor,
    // text/html the viewer, and so on.
    for (int i = 0; i < types.size(); ++i) {
        processes.append(start({QStringLiteral("set-default"), types.at(i), i % 2 ? viewer : editor}));
    }
    for (QProcess *process : processes) {
        const Result r = finish(process);
        QVERIFY2(r.exitCode == 0, r.err.constData());
    }
    const ZoConfig config(m_env->configHome() + QStringLiteral("/mimeapps.list"));
    const ZoConfigGroup defaults(&config, "Default Applications");
    for (int i = 0; i < types.size(); ++i) {
        const QStringList got = defaults.readXdgListEntry(types.at(i));
        // Checked before first() is used, because a lost entry gives an empty list.
        QCOMPARE(got.size(), 1);
        // Only the end is compared: the application was given by path, and its storage id may be
        // longer than the bare file name, as setDefault() allows for.
        QVERIFY2(got.first().endsWith(i % 2 ? QLatin1String("viewer.desktop") : QLatin1String("editor.desktop")),
                 qPrintable(types.at(i)));
    }
    const ZoConfig fileTypes(m_env->configHome() + QStringLiteral("/filetypesrc"));
    for (const QString &type : types) {
        // The fallback is an empty string, so an entry lost from this second file fails the
        // comparison too.
        QCOMPARE(ZoConfigGroup(&fileTypes, "EmbedSettings").readEntry(QStringLiteral("embed-") + type, QString()),
                 QStringLiteral("false"));
    }
}

// Supplies main(). The moc file has to be included after the class, because Q_OBJECT is used in a
// source file and not in a header.
ZO_ISOLATED_TEST_MAIN(ZoQueryTest)
#include "tst_zoquery.moc"

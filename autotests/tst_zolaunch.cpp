/*
 * Runs the zoquery program as a separate process and checks which programs it starts, with which
 * arguments, and what it prints. For each test row init() builds a new tree of desktop files,
 * configuration and sample files, and installs a recording stub under five program names. A test
 * then calls zoquery() and collects the stub's records through m_stub->wait(). Expected values are
 * written with "@" and pass through inTree() inside the test functions, because QtTest calls the
 * _data functions before init() has made the tree.
 */
#include "tst_zolaunchstub.h"
#include "zotestenvironment.h"
#include "zotestprocess.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QTest>

#include <memory>

using ZoLaunchStub::Record;

namespace
{
using Result = ZoProcessResult;

// The result covers zoquery itself: exit code, crash flag and both output streams. What the
// started programs were given is only known from the records in m_stub.
Result zoquery(const QStringList &arguments)
{
    return zoRunProgram(QStringLiteral("zoquery"), arguments);
}

}

// launch_data() has a column of this type, and addColumn() and QFETCH go through the meta-type
// system. The macro specialises a template of Qt's, so it stands outside the anonymous namespace.
Q_DECLARE_METATYPE(QList<QStringList>)

class ZoLaunchTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void openStartsTheDefault_data();
    void openStartsTheDefault();
    void openGivesArgumentsTogether();
    void dryRun();
    void failures_data();
    void failures();
    void launch_data();
    void launch();
    void usage_data();
    void usage();

private:
    // "@" in a text stands for the test tree.
    QString inTree(QString text) const { return text.replace(QLatin1Char('@'), m_env->root()); }
    QStringList inTree(QStringList texts) const
    {
        for (QString &text : texts) {
            text = inTree(text);
        }
        return texts;
    }

    // Declared before m_stub because the stub tree keeps a reference to it: members are destroyed
    // in reverse order, so the environment outlives the stub.
    std::unique_ptr<ZoTestEnvironment> m_env;
    std::unique_ptr<ZoLaunchStub::Tree> m_stub;
};

// A copy that fails ends init() at once, and QtTest then skips the test function for that row.
void ZoLaunchTest::init()
{
    m_env.reset(new ZoTestEnvironment);
    QVERIFY(m_env->copyFixture(QStringLiteral("launch/applications"), QStringLiteral("usr/share/applications")));
    QVERIFY(m_env->copyFixture(QStringLiteral("launch/config"), QStringLiteral("home/.config")));
    QVERIFY(m_env->copyFixture(QStringLiteral("launch/files"), QStringLiteral("files")));
    // Constructing the tree also points PATH at its bin directory, so it has to come before the
    // first zoquery() call.
    m_stub.reset(new ZoLaunchStub::Tree(*m_env));
    // No row expects zotest-decoy; a start of it would leave a record that matches no expected
    // argument vector. The name zotest-missing is left out on purpose for the "missing program"
    // row of failures_data().
    for (const char *name : {"zotest-text", "zotest-image", "zotest-files", "zotest-web", "zotest-decoy"}) {
        m_stub->install(QString::fromLatin1(name));
    }
}

void ZoLaunchTest::cleanup()
{
    // The stub goes first, as it refers to *m_env.
    m_stub.reset();
    m_env.reset();
}

void ZoLaunchTest::openStartsTheDefault_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QStringList>("argv");

    QTest::newRow("text file") << QStringLiteral("@/files/notes.txt") << zoStrings({"zotest-text", "@/files/notes.txt"});
    // With no extension to go by, the image program can only be chosen from the file's bytes.
    QTest::newRow("PNG without extension, by content") << QStringLiteral("@/files/picture")
                                                       << zoStrings({"zotest-image", "--view", "@/files/picture"});
    // The argument is a plain path; the file URL is what the program receives, with each space
    // written as %20.
    QTest::newRow("directory as file URL") << QStringLiteral("@/files/folder with space")
                                           << zoStrings({"zotest-files", "file://@/files/folder%20with%20space"});
    QTest::newRow("https URL") << QStringLiteral("https://h.example/a?b=c#d")
                               << zoStrings({"zotest-web", "https://h.example/a?b=c#d"});
    // The reverse of the directory row: a file URL goes in and this program gets a local path.
    QTest::newRow("file URL") << QStringLiteral("file://@/files/notes.txt") << zoStrings({"zotest-text", "@/files/notes.txt"});
}

void ZoLaunchTest::openStartsTheDefault()
{
    QFETCH(QString, argument);
    QFETCH(QStringList, argv);
    const Result r = zoquery({QStringLiteral("open"), inTree(argument)});
    QVERIFY2(r.exitCode == 0 && !r.crashed, r.err.constData());
    // zoquery may exit before the started program has written its record, so the record is waited
    // for.
    const QList<Record> records = m_stub->wait(1);
    // Guards first() below, which must not be called on an empty list; a failing QCOMPARE leaves
    // the function.
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().argv, inTree(argv));
}

void ZoLaunchTest::openGivesArgumentsTogether()
{
    // The two text files go to one %F process; the PNG to its own; a relative path is made absolute.
    QProcess process;
    // The process is set up by hand because "notes.txt" has to be resolved against a chosen
    // working directory, which zoquery() has no parameter for.
    process.setWorkingDirectory(m_env->root() + QStringLiteral("/files"));
    // The PNG stands between the two text files, so joining only neighbouring arguments would not
    // pass. The second text file is written while the argument list is built, before the process
    // starts.
    process.start(ZoTestEnvironment::binaryPath(QStringLiteral("zoquery")),
                  {QStringLiteral("open"), QStringLiteral("notes.txt"), inTree(QStringLiteral("@/files/picture")),
                   m_env->writeFile(QStringLiteral("files/more notes.txt"), "more\n")});
    QVERIFY(process.waitForFinished(120000));
    QCOMPARE(process.exitCode(), 0);
    const QList<Record> records = m_stub->wait(2);
    QCOMPARE(records.size(), 2);
    // The order is that of wait(), sorted by argument vector: "zotest-image" comes before
    // "zotest-text", although a text file was named first.
    QCOMPARE(records.at(0).argv, inTree(zoStrings({"zotest-image", "--view", "@/files/picture"})));
    QCOMPARE(records.at(1).argv, inTree(zoStrings({"zotest-text", "@/files/notes.txt", "@/files/more notes.txt"})));
}

void ZoLaunchTest::dryRun()
{
    // Four targets for four different programs, so no two are joined and the answer has four
    // elements. Later calls pick single targets by index.
    const QStringList targets = inTree(zoStrings({"@/files/notes.txt", "@/files/picture", "@/files/folder with space",
                                                "https://h.example/"}));
    const Result r = zoquery(QStringList{QStringLiteral("--json"), QStringLiteral("open"), QStringLiteral("--dry-run")} + targets);
    QVERIFY2(r.exitCode == 0, r.err.constData());
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(r.out, &error);
    QVERIFY2(error.error == QJsonParseError::NoError, qPrintable(error.errorString()));
    const QJsonArray array = doc.array();
    QCOMPARE(array.size(), 4);
    QStringList services;
    for (const QJsonValue &v : array) {
        const QJsonObject o = v.toObject();
        services.append(o.value(QStringLiteral("service")).toString());
        QVERIFY(o.value(QStringLiteral("argv")).isArray());
        QVERIFY(o.value(QStringLiteral("workingDirectory")).isString());
        QVERIFY(o.value(QStringLiteral("environment")).isObject());
        // A pid exists only once a process runs; launch() checks the opposite case, where it is
        // reported.
        QVERIFY(!o.contains(QStringLiteral("pid")));
    }
    // Unlike the stub's records, the answer is compared unsorted: it keeps the order of the
    // targets.
    QCOMPARE(services, zoStrings({"zotest-text.desktop", "zotest-image.desktop", "zotest-files.desktop", "zotest-web.desktop"}));
    QCOMPARE(array.at(1).toObject().value(QStringLiteral("argv")).toArray(),
             QJsonArray::fromStringList(inTree(zoStrings({"zotest-image", "--view", "@/files/picture"}))));

    // --json after the command name too; text: one quoted line per process. Nothing started.
    const Result json = zoquery({QStringLiteral("launch"), QStringLiteral("--dry-run"), QStringLiteral("--json"),
                                 QStringLiteral("zotest-image.desktop"), targets.at(0), targets.at(1)});
    QCOMPARE(json.exitCode, 0);
    QCOMPARE(QJsonDocument::fromJson(json.out).array().size(), 2);
    const Result text = zoquery({QStringLiteral("open"), QStringLiteral("--dry-run"), targets.at(2)});
    QCOMPARE(text.exitCode, 0);
    QCOMPARE(QString::fromUtf8(text.out), inTree(QStringLiteral("zotest-files file://@/files/folder%20with%20space\n")));
    // Asking for one record makes wait() use its full 200 ms when none comes, which gives a
    // wrongly started program time to leave one.
    QCOMPARE(m_stub->wait(1, 200).size(), 0);
}

void ZoLaunchTest::failures_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("started"); // the processes still started

    QTest::newRow("missing file") << zoStrings({"open", "@/files/nothing.txt"}) << QStringLiteral("@/files/nothing.txt") << 0;
    // The message must name both the URL and the type looked up, which is "x-scheme-handler/"
    // followed by the scheme.
    QTest::newRow("scheme without handler") << zoStrings({"open", "zotest-none://h/x"})
                                            << QStringLiteral("no application opens \"zotest-none://h/x\" "
                                                              "(x-scheme-handler/zotest-none)")
                                            << 0;
    QTest::newRow("remote URL to a files-only program") << zoStrings({"open", "zotest-remote://h/x"})
                                                        << QStringLiteral("can only open local files") << 0;
    // The desktop file is found but its program is not: PATH holds just the tree's bin, where
    // init() puts no zotest-missing.
    QTest::newRow("missing program") << zoStrings({"launch", "zotest-broken.desktop", "@/files/notes.txt"})
                                     << QStringLiteral("zotest-missing") << 0;
    QTest::newRow("unknown application") << zoStrings({"launch", "zotest-nobody"}) << QStringLiteral("zotest-nobody") << 0;
    // The bad argument comes first, so this also shows that a failure does not stop the arguments
    // after it, while the exit code still reports it.
    QTest::newRow("the others still open") << zoStrings({"open", "@/files/nothing.txt", "@/files/notes.txt"})
                                           << QStringLiteral("nothing.txt") << 1;
}

void ZoLaunchTest::failures()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, message);
    QFETCH(int, started);
    const Result r = zoquery(inTree(arguments));
    // Every row here is a request that was understood but could not be carried out, which gives 1;
    // wrong usage gives 2, as in usage_data().
    QCOMPARE(r.exitCode, 1);
    QVERIFY(!r.crashed);
    QVERIFY2(QString::fromUtf8(r.err).contains(inTree(message)), r.err.constData());
    QCOMPARE(m_stub->wait(started, started ? 20000 : 200).size(), started);
}

void ZoLaunchTest::launch_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QStringList>("arguments");
    // One argument vector per expected process, listed in the sorted order of wait(). The first
    // row passes picture before notes.txt but expects notes.txt first, as "n" sorts before "p".
    QTest::addColumn<QList<QStringList>>("argvs");

    QTest::newRow("storage id, %f once per file")
        << QStringLiteral("zotest-image.desktop") << zoStrings({"@/files/picture", "@/files/notes.txt"})
        << QList<QStringList>{zoStrings({"zotest-image", "--view", "@/files/notes.txt"}),
                              zoStrings({"zotest-image", "--view", "@/files/picture"})};
    QTest::newRow("desktop name, no files") << QStringLiteral("zotest-web") << QStringList()
                                            << QList<QStringList>{zoStrings({"zotest-web"})};
    // launch accepts a file that is missing, so a program can create it; open refuses one, see
    // failures_data(). The id holds "@" too, which is why launch() passes it through inTree().
    QTest::newRow("path, a file that does not exist yet")
        << QStringLiteral("@/usr/share/applications/zotest-text.desktop") << zoStrings({"@/files/new file.txt"})
        << QList<QStringList>{zoStrings({"zotest-text", "@/files/new file.txt"})};
}

void ZoLaunchTest::launch()
{
    QFETCH(QString, id);
    QFETCH(QStringList, arguments);
    QFETCH(QList<QStringList>, argvs);
    const Result r = zoquery(QStringList{QStringLiteral("--json"), QStringLiteral("launch"), inTree(id)} + inTree(arguments));
    QVERIFY2(r.exitCode == 0, r.err.constData());
    const QList<Record> records = m_stub->wait(argvs.size());
    QCOMPARE(records.size(), argvs.size());
    // Sets, because the records are sorted by arguments and the JSON answer need not list the
    // processes in that order.
    QSet<qint64> pids;
    for (int i = 0; i < argvs.size(); ++i) {
        QCOMPARE(records.at(i).argv, inTree(argvs.at(i)));
        pids.insert(records.at(i).pid);
    }
    // The JSON answer holds the pid of each process started.
    QSet<qint64> reported;
    for (const QJsonValue &v : QJsonDocument::fromJson(r.out).array()) {
        // JSON numbers are read as double, which holds any pid exactly.
        reported.insert(qint64(v.toObject().value(QStringLiteral("pid")).toDouble()));
    }
    QCOMPARE(reported, pids);
}

void ZoLaunchTest::usage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("output"); // on standard output for 0, standard error otherwise

    QTest::newRow("open without argument") << zoStrings({"open"}) << 2 << QStringLiteral("open needs a file or URL");
    // An option does not count as the application, so the id is still missing.
    QTest::newRow("launch without id") << zoStrings({"launch", "--dry-run"}) << 2 << QStringLiteral("launch needs an application");
    QTest::newRow("unknown option") << zoStrings({"open", "--frob", "x"}) << 2 << QStringLiteral("unknown option \"--frob\"");
    QTest::newRow("open --help") << zoStrings({"open", "--help"}) << 0 << QStringLiteral("--dry-run");
    QTest::newRow("launch --help") << zoStrings({"launch", "--help"}) << 0 << QStringLiteral("Usage: zoquery [--json] launch");
    QTest::newRow("listed in the help") << zoStrings({"--help"}) << 0 << QStringLiteral("launch [--dry-run] ID [FILE|URL...]");
    // After "--" the text "--frob" is a file name, so the failure is a missing file with exit code
    // 1 and not an unknown option with 2.
    QTest::newRow("-- ends the options") << zoStrings({"open", "--dry-run", "--", "--frob"}) << 1
                                         << QStringLiteral("\"--frob\": no such file or directory");
}

void ZoLaunchTest::usage()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, output);
    const Result r = zoquery(arguments);
    QCOMPARE(r.exitCode, exitCode);
    // The exit code has been compared by now, so the expected value picks the stream: help goes to
    // standard output, complaints to standard error.
    const QByteArray &text = exitCode == 0 ? r.out : r.err;
    QVERIFY2(QString::fromUtf8(text).contains(output), text.constData());
}

ZO_ISOLATED_TEST_MAIN(ZoLaunchTest)

#include "tst_zolaunch.moc"

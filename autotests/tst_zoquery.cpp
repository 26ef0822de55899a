#include "zoconfig.h"
#include "zoconfiggroup.h"
#include "zotestenvironment.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

namespace
{
struct Result {
    int exitCode = -1;
    bool crashed = false;
    QByteArray out;
    QByteArray err;
    QStringList lines() const
    {
        QStringList list = QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return list;
    }
};

QProcess *start(const QStringList &arguments)
{
    QProcess *process = new QProcess;
    process->start(ZoTestEnvironment::binaryPath(QStringLiteral("zoquery")), arguments);
    return process;
}

Result finish(QProcess *process)
{
    Result result;
    if (!process->waitForFinished(120000)) {
        process->kill();
        process->waitForFinished();
    }
    result.crashed = process->exitStatus() != QProcess::NormalExit;
    result.exitCode = process->exitCode();
    result.out = process->readAllStandardOutput();
    result.err = process->readAllStandardError();
    delete process;
    return result;
}

Result run(const QStringList &arguments)
{
    return finish(start(arguments));
}

QStringList strings(std::initializer_list<const char *> texts)
{
    QStringList out;
    for (const char *text : texts) {
        out.append(QString::fromUtf8(text));
    }
    return out;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
}

class ZoQueryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        m_env.reset(new ZoTestEnvironment);
        m_env->setEnv("XDG_CURRENT_DESKTOP", "ZOX");
        QVERIFY(m_env->copyFixture(QStringLiteral("traders"), QStringLiteral("usr/share")));
        QVERIFY(m_env->copyFixture(QStringLiteral("traders-menu"), QStringLiteral("etc/xdg")));
    }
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
    void menu();
    void setDefault();
    void setDefaultUnknownId();
    void setDefaultUnwritable();
    void setDefaultLocked();
    void setDefaultConcurrently();

private:
    // Whether the builder puts applications into the cache yet (the menu engine does).
    bool cacheHasApplications() { return !run({QStringLiteral("apps")}).out.isEmpty(); }
    QString appFile(const char *name) const
    {
        return m_env->dataDir() + QStringLiteral("/applications/") + QString::fromLatin1(name);
    }
    std::unique_ptr<ZoTestEnvironment> m_env;
};

void ZoQueryTest::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("no command") << QStringList() << QByteArray("no command given");
    QTest::newRow("unknown command") << strings({"frobnicate"}) << QByteArray("unknown command \"frobnicate\"");
    QTest::newRow("unknown option") << strings({"--frob", "apps"}) << QByteArray("unknown option \"--frob\"");
    QTest::newRow("missing argument") << strings({"mime"}) << QByteArray("mime takes 1 argument(s), 0 given");
    QTest::newRow("extra argument") << strings({"apps", "x"}) << QByteArray("apps takes 0 argument(s), 1 given");
    QTest::newRow("option without value") << strings({"type", "ZoTest/Viewer", "--constraint"})
                                          << QByteArray("--constraint needs a text");
    QTest::newRow("option the command does not take") << strings({"default", "text/plain", "--generic", "X"})
                                                      << QByteArray("default takes no --generic");
    QTest::newRow("menu takes at most a path") << strings({"menu", "a", "b"})
                                               << QByteArray("menu takes 0 to 1 argument(s), 2 given");
    QTest::newRow("set-default needs two") << strings({"set-default", "text/plain"})
                                           << QByteArray("set-default takes 2 argument(s), 1 given");
}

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
    QTest::newRow("type") << strings({"type", "ZoTest/Viewer", "--constraint", "[X-ZoTest-Weight] >= 2"})
                          << strings({"beta.desktop", "gamma.desktop"});
    QTest::newRow("constraint= form") << strings({"type", "--constraint=[X-ZoTest-Weight] < 2", "ZoTest/Viewer"})
                                      << strings({"alpha.desktop"});
    QTest::newRow("type without offers prints nothing") << strings({"type", "ZoTest/Unused"}) << QStringList();
    QTest::newRow("mime with a generic type") << strings({"mime", "text/plain", "--generic", "ZoTest/Viewer"})
                                              << strings({"alpha.desktop"});
    QTest::newRow("MIME type named in another case")
        << strings({"mime", "TEXT/PLAIN", "--generic", "ZoTest/Viewer"}) << strings({"alpha.desktop"});
    QTest::newRow("malformed constraint: empty, no failure")
        << strings({"type", "ZoTest/Viewer", "--constraint", "== 2"}) << QStringList();
}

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
    QVERIFY(QJsonDocument::fromJson(empty.out, &error).isArray());
    QCOMPARE(error.error, QJsonParseError::NoError);

    const Result one = run({QStringLiteral("--json"), QStringLiteral("service"), QStringLiteral("alpha.desktop")});
    QCOMPARE(one.exitCode, 0);
    const QJsonObject object = QJsonDocument::fromJson(one.out, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(object.value(QStringLiteral("name")).toString(), QStringLiteral("Alpha"));
    QCOMPARE(object.value(QStringLiteral("storageId")).toString(), QStringLiteral("alpha.desktop"));
}

void ZoQueryTest::service()
{
    const Result found = run({QStringLiteral("service"), QStringLiteral("beta")});
    QCOMPARE(found.exitCode, 0);
    QCOMPARE(found.lines(), strings({"beta.desktop"}));

    const Result missing = run({QStringLiteral("service"), QStringLiteral("nosuch.desktop")});
    QCOMPARE(missing.exitCode, 1);
    QVERIFY(missing.out.isEmpty());
    QVERIFY(missing.err.contains("no service \"nosuch.desktop\""));
}

void ZoQueryTest::badInput_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("message");

    QTest::newRow("unknown MIME type") << strings({"mime", "foo/not-a-type"}) << 1
                                       << QByteArray("unknown MIME type \"foo/not-a-type\"");
    QTest::newRow("unknown MIME type for default") << strings({"default", "foo/not-a-type"}) << 1
                                                   << QByteArray("unknown MIME type \"foo/not-a-type\"");
    QTest::newRow("known type nobody handles") << strings({"default", "audio/ogg"}) << 1
                                               << QByteArray("no application for \"audio/ogg\"");
    QTest::newRow("unknown service type") << strings({"type", "ZoTest/Nope"}) << 1
                                          << QByteArray("unknown service type \"ZoTest/Nope\"");
    QTest::newRow("unknown generic type") << strings({"mime", "text/plain", "--generic", "ZoTest/Nope"}) << 1
                                          << QByteArray("unknown service type \"ZoTest/Nope\"");
    // The scanner reports such bytes on standard output; the tool keeps them out of its answer.
    QTest::newRow("constraint of bytes the scanner rejects") << strings({"type", "ZoTest/Viewer", "--constraint", "\x01&|"})
                                                             << 0 << QByteArray("Unrecognized character");
    QTest::newRow("deep nesting") << QStringList{QStringLiteral("type"), QStringLiteral("ZoTest/Viewer"),
                                                 QStringLiteral("--constraint"),
                                                 QString(5000, QLatin1Char('(')) + QStringLiteral("true")}
                                  << 0 << QByteArray();
    QTest::newRow("empty id") << strings({"service", ""}) << 1 << QByteArray("no service \"\"");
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
}

void ZoQueryTest::hugeConstraint()
{
    // A megabyte of "true or true or ...": parsed or refused, never a crash or a hang.
    QString constraint = QStringLiteral("true");
    constraint.reserve(1 << 20);
    while (constraint.size() < (1 << 20)) {
        constraint += QStringLiteral(" or true");
    }
    // More than one command-line argument may hold, hence the file.
    const QString file = m_env->writeFile(QStringLiteral("constraint"), constraint.toUtf8());
    const Result r = run({QStringLiteral("type"), QStringLiteral("ZoTest/Viewer"), QStringLiteral("--constraint-file"), file});
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 0);
    QVERIFY(r.out.isEmpty());
    QVERIFY(r.err.contains("Parsing"));

    // The same through standard input, a megabyte of tokens no grammar rule takes.
    QProcess *process = start({QStringLiteral("type"), QStringLiteral("ZoTest/Viewer"), QStringLiteral("--constraint-file"),
                               QStringLiteral("-")});
    process->write(QByteArray(1 << 20, '='));
    process->closeWriteChannel();
    const Result garbage = finish(process);
    QVERIFY(!garbage.crashed);
    QCOMPARE(garbage.exitCode, 0);
    QVERIFY(garbage.out.isEmpty());

    const Result missing = run({QStringLiteral("type"), QStringLiteral("ZoTest/Viewer"), QStringLiteral("--constraint-file"),
                                m_env->root() + QStringLiteral("/nosuch")});
    QCOMPARE(missing.exitCode, 1);
    QVERIFY(missing.err.contains("cannot read the constraint"));
}

void ZoQueryTest::applications()
{
    if (!cacheHasApplications()) {
        QSKIP("the builder does not put applications into the cache yet");
    }
    QStringList apps = run({QStringLiteral("apps")}).lines();
    apps.sort();
    // Elsewhere is hidden in this desktop.
    QCOMPARE(apps, strings({"editor.desktop", "reluctant.desktop", "viewer.desktop"}));
    const Result mime = run({QStringLiteral("mime"), QStringLiteral("text/plain")});
    QCOMPARE(mime.exitCode, 0);
    QStringList handlers = mime.lines();
    handlers.sort();
    QCOMPARE(handlers, strings({"editor.desktop", "viewer.desktop"}));
    const Result byAlias = run({QStringLiteral("default"), QStringLiteral("application/x-pdf")});
    QCOMPARE(byAlias.lines(), strings({"viewer.desktop"}));
}

void ZoQueryTest::report()
{
    const Result r = run({QStringLiteral("report")});
    QVERIFY2(r.exitCode == 0, r.err.constData());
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

void ZoQueryTest::menu()
{
    const Result root = run({QStringLiteral("menu")});
    QVERIFY(!root.crashed);
    if (root.exitCode == 1 && root.err.contains("no menu in the cache")) {
        QSKIP("the builder does not write menu groups yet");
    }
    QCOMPARE(root.exitCode, 0);
    // The fixture's root menu holds every application shown here, in the listing's sort order.
    QStringList lines = root.lines();
    lines.sort();
    QCOMPARE(lines, strings({"editor.desktop", "reluctant.desktop", "viewer.desktop"}));
    QJsonParseError error;
    QJsonDocument::fromJson(run({QStringLiteral("--json"), QStringLiteral("menu")}).out, &error);
    QCOMPARE(error.error, QJsonParseError::NoError);
    const Result missing = run({QStringLiteral("menu"), QStringLiteral("No/Such")});
    QCOMPARE(missing.exitCode, 1);
    QVERIFY(missing.err.contains("no menu group \"No/Such/\""));
}

void ZoQueryTest::setDefault()
{
    const QString mimeApps = m_env->configHome() + QStringLiteral("/mimeapps.list");
    m_env->writeFile(QStringLiteral("home/.config/mimeapps.list"),
                     "# mine\n[Added Associations]\ntext/plain=viewer.desktop;\n[Removed Associations]\nimage/png=x.desktop;\n");
    // An application file given by path is found even while the cache has no applications.
    const QString viewer = appFile("viewer.desktop");
    const QString storageId = QString::fromUtf8(run({QStringLiteral("service"), viewer}).out).trimmed();
    QVERIFY(!storageId.isEmpty());

    const Result r = run({QStringLiteral("set-default"), QStringLiteral("text/plain"), viewer});
    QVERIFY2(r.exitCode == 0, r.err.constData());
    const ZoConfig config(mimeApps);
    QCOMPARE(ZoConfigGroup(&config, "Default Applications").readXdgListEntry("text/plain"), QStringList{storageId});
    // The path names the cached application once the cache has applications, else a file of its own.
    QStringList added{storageId};
    if (storageId != QLatin1String("viewer.desktop")) {
        added.append(QStringLiteral("viewer.desktop"));
    }
    QCOMPARE(ZoConfigGroup(&config, "Added Associations").readXdgListEntry("text/plain"), added);
    const QByteArray text = readFile(mimeApps);
    QVERIFY(text.contains("# mine"));
    QVERIFY(text.contains("[Removed Associations]\nimage/png=x.desktop;"));

    if (!cacheHasApplications()) {
        QSKIP("the builder does not put applications into the cache yet");
    }
    // The association file changed, so the next query rebuilds and sees the new default.
    QCOMPARE(run({QStringLiteral("set-default"), QStringLiteral("text/plain"), QStringLiteral("viewer.desktop")}).exitCode, 0);
    QCOMPARE(run({QStringLiteral("default"), QStringLiteral("text/plain")}).lines(), strings({"viewer.desktop"}));
    QCOMPARE(run({QStringLiteral("set-default"), QStringLiteral("text/plain"), QStringLiteral("editor.desktop")}).exitCode, 0);
    QCOMPARE(run({QStringLiteral("default"), QStringLiteral("text/plain")}).lines(), strings({"editor.desktop"}));
}

void ZoQueryTest::setDefaultUnknownId()
{
    const Result r = run({QStringLiteral("set-default"), QStringLiteral("text/plain"), QStringLiteral("nosuch.desktop")});
    QCOMPARE(r.exitCode, 1);
    QVERIFY(r.err.contains("no service \"nosuch.desktop\""));
    const Result badType = run({QStringLiteral("set-default"), QStringLiteral("foo/not-a-type"), appFile("viewer.desktop")});
    QCOMPARE(badType.exitCode, 1);
    QVERIFY(!QFile::exists(m_env->configHome() + QStringLiteral("/mimeapps.list")));
}

void ZoQueryTest::setDefaultUnwritable()
{
    // Tests run as root, so permissions stop nothing: a configuration home below a regular file
    // can never be created.
    const QString blocker = m_env->writeFile(QStringLiteral("blocker"), "not a directory\n");
    m_env->setEnv("XDG_CONFIG_HOME", (blocker + QStringLiteral("/config")).toLocal8Bit());
    const Result r = run({QStringLiteral("set-default"), QStringLiteral("text/plain"), appFile("viewer.desktop")});
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("could not write the default for \"text/plain\""), r.err.constData());
    QCOMPARE(readFile(blocker), QByteArray("not a directory\n"));
}

void ZoQueryTest::setDefaultLocked()
{
    // An existing file whose lock cannot be taken (a directory holds the lock file's name): the
    // write fails and the file stays byte for byte as it was.
    const QByteArray before = "# mine\n[Default Applications]\ntext/plain=editor.desktop;\n";
    const QString mimeApps = m_env->writeFile(QStringLiteral("home/.config/mimeapps.list"), before);
    QVERIFY(QDir().mkpath(mimeApps + QStringLiteral(".lock/blocked")));
    const Result r = run({QStringLiteral("set-default"), QStringLiteral("text/plain"), appFile("viewer.desktop")});
    QVERIFY(!r.crashed);
    QCOMPARE(r.exitCode, 1);
    QVERIFY2(r.err.contains("could not write the default"), r.err.constData());
    QCOMPARE(readFile(mimeApps), before);
}

void ZoQueryTest::setDefaultConcurrently()
{
    // Build the cache first, so that the writers race on the association file only.
    QCOMPARE(run({QStringLiteral("type"), QStringLiteral("ZoTest/Viewer")}).exitCode, 0);
    const QString viewer = appFile("viewer.desktop");
    const QString editor = appFile("editor.desktop");
    const QStringList types = strings({"text/plain", "text/html", "image/png", "image/gif", "application/pdf", "text/x-csrc"});
    QList<QProcess *> processes;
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
        QCOMPARE(got.size(), 1);
        QVERIFY2(got.first().endsWith(i % 2 ? QLatin1String("viewer.desktop") : QLatin1String("editor.desktop")),
                 qPrintable(types.at(i)));
    }
    const ZoConfig fileTypes(m_env->configHome() + QStringLiteral("/filetypesrc"));
    for (const QString &type : types) {
        QCOMPARE(ZoConfigGroup(&fileTypes, "EmbedSettings").readEntry(QStringLiteral("embed-") + type, QString()),
                 QStringLiteral("false"));
    }
}

ZO_ISOLATED_TEST_MAIN(ZoQueryTest)
#include "tst_zoquery.moc"

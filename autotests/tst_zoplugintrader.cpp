/*
 * Queries the test plugins through the trader and through the zoquery program, and checks which
 * plugins come back, in what order, and which warnings are printed. The tests that search copy the
 * built plugins into a temporary tree, point the library paths at it and check that no marker file
 * shows up, which would mean that plugin code ran. One test starts this executable again as
 * another user, to meet directories whose permissions the superuser would ignore. Results are
 * compared without sorting, so the expected lists also fix the order.
 */
#include "zotestmessages.h"
#include "zoplugininfo.h"
#include "zoplugintrader.h"
#include "zotestenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <grp.h>
#include <unistd.h>

namespace
{
const QString builtPluginDir = QStringLiteral(ZO_TEST_PLUGIN_DIR);
// Listed alphabetically, the order in which the queries return them. For two of them ZoPluginInfo
// gives another name than ZoPluginMetaData does: zotestflat, not zotestflatplugin, and
// zotestlisted, not zotestlistedplugin.
const QStringList allPlugins = {QStringLiteral("zotestbadtypesplugin"), QStringLiteral("zotestflat"), QStringLiteral("zotestlisted"),
                                QStringLiteral("zotestotherplugin"), QStringLiteral("zotestplugin")};

QStringList sl(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *text : texts) {
        list.append(QString::fromUtf8(text));
    }
    return list;
}

QStringList idsOf(const QList<ZoPluginInfo> &plugins)
{
    QStringList ids;
    for (const ZoPluginInfo &info : plugins) {
        // An invalid entry gets a visible placeholder, so it makes a comparison fail instead of
        // passing as an empty name.
        ids.append(info.isValid() ? info.pluginName() : QStringLiteral("(invalid)"));
    }
    return ids;
}

QString builtPlugin(const QString &name)
{
    return builtPluginDir + QLatin1Char('/') + name + QLatin1String(".so");
}

// The test plugins copied into root()/plugins/zotest, with a marker file that a plugin's code
// would create if it were ever loaded, and the library paths pointing there.
class PluginTree
{
public:
    PluginTree(ZoTestEnvironment &env)
        : m_env(env)
        , m_libraryPaths(QCoreApplication::libraryPaths())
    {
        dir = env.root() + QLatin1String("/plugins/zotest");
        QDir().mkpath(dir);
        const QStringList built = QDir(builtPluginDir).entryList({QStringLiteral("*.so")}, QDir::Files);
        for (const QString &file : built) {
            // Copies let a test put broken files beside the plugins without touching the build
            // directory. A copy that fails shows up later as a name missing from the results.
            QFile::copy(builtPluginDir + QLatin1Char('/') + file, dir + QLatin1Char('/') + file);
        }
        marker = env.root() + QLatin1String("/loaded");
        // Being in the environment, the setting also reaches programs that a test starts, so
        // loaded() covers them too.
        env.setEnv("ZO_TEST_PLUGIN_MARKER", QFile::encodeName(marker));
        // This replaces the whole list, so plugins elsewhere on the system stay out of the
        // results. The path ends above zotest because queries name that sub-directory themselves.
        QCoreApplication::setLibraryPaths({env.root() + QLatin1String("/plugins")});
    }
    // Runs on early returns from failed checks too, so the next test starts with the original
    // paths.
    ~PluginTree() { QCoreApplication::setLibraryPaths(m_libraryPaths); }
    bool loaded() const { return QFile::exists(marker); }

    QString dir;
    QString marker;

private:
    ZoTestEnvironment &m_env;
    QStringList m_libraryPaths;
};

// The warnings of the library's categories while it lives.
struct WarningLog : ZoTestMessages {
    // Limited to warnings of one category, because badEntriesAreSkipped() compares their exact
    // number and unrelated messages would upset it.
    WarningLog()
        : ZoTestMessages(PassOn, "zf.service.services", WarningsOnly)
    {
    }
};

// Runs a program as the unprivileged user "nobody" (uid and gid 65534), for what permissions
// must stop and do not stop the superuser.
class UnprivilegedProcess : public QProcess
{
protected:
    // QProcess calls this in the child between fork and exec, so the change of user affects only
    // the program being started.
    void setupChildProcess() override
    {
        // The order matters: after setuid() has given up the superuser's rights, the groups can no
        // longer be changed. A child that cannot switch must not run with full rights, so it
        // leaves through _exit(), without the parent's cleanup handlers, and with 125, the code
        // the starting test looks for.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) {
            ::_exit(125);
        }
    }
};

ZoPluginInfo weighted(const char *id, int weight, const QByteArray &extra = QByteArray())
{
    // extra is pasted in before the closing brace and has to bring its own comma. For "w2", 2 and
    // the extra text for Numbers, the result is {"ZoPlugin": {"Id": "w2"}, "Weight": 2, "Numbers":
    // [1, 2]}.
    const QByteArray json = QByteArray("{\"ZoPlugin\": {\"Id\": \"") + id + "\"}, \"Weight\": " + QByteArray::number(weight) + extra + "}";
    return ZoPluginInfo(ZoPluginMetaData(QJsonDocument::fromJson(json).object(), QStringLiteral("/p/%1.so").arg(QLatin1String(id))));
}
}

class ZoPluginTraderTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void query_data();
    void query();
    void applyConstraints_data();
    void applyConstraints();
    void wrongTypesAreHarmless();
    void badEntriesAreSkipped();
    void unreadableDirectoryAsUnprivilegedUser();
    void zoqueryPlugins_data();
    void zoqueryPlugins();
    void zoqueryPluginsJson();
};

void ZoPluginTraderTest::query_data()
{
    QTest::addColumn<QString>("serviceType");
    QTest::addColumn<QString>("constraint");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("no type: every plugin") << QString() << QString() << allPlugins;
    QTest::newRow("type in the current layout") << QStringLiteral("ZoTest/Plugin") << QString() << sl({"zotestplugin"});
    QTest::newRow("type only under X-ZOX-ServiceTypes") << QStringLiteral("ZoTest/Flat") << QString() << sl({"zotestflat"});
    QTest::newRow("type only under ServiceTypes") << QStringLiteral("ZoTest/Listed") << QString() << sl({"zotestlisted"});
    QTest::newRow("types compare case-sensitively") << QStringLiteral("ZoTest/plugin") << QString() << QStringList();
    QTest::newRow("a MIME type of the flat layout is no service type") << QStringLiteral("text/plain") << QString() << QStringList();
    QTest::newRow("whole JSON numbers compare as numbers") << QString() << QStringLiteral("Weight == 2") << sl({"zotestflat"});
    // Both numeric rows leave out the plugin whose weight is the text 'heavy'. zotestflat, at 2,
    // passes both; zotestlisted passes only this one.
    QTest::newRow("and order as numbers") << QString() << QStringLiteral("Weight >= 2") << sl({"zotestflat", "zotestlisted"});
    QTest::newRow("a text weight") << QString() << QStringLiteral("Weight == 'heavy'") << sl({"zotestbadtypesplugin"});
    // Both conditions must hold: the type leaves only zotestflat, whose weight is 2, so nothing
    // remains.
    QTest::newRow("type and constraint") << QStringLiteral("ZoTest/Flat") << QStringLiteral("Weight == 3") << QStringList();
    QTest::newRow("a flat key") << QString() << QStringLiteral("'Flat' ~ Name") << sl({"zotestflat"});
    // Blanks are not an empty constraint: an empty one keeps everything, while this one matches
    // nothing.
    QTest::newRow("only blanks") << QString() << QStringLiteral("   ") << QStringList();
}

void ZoPluginTraderTest::query()
{
    QFETCH(QString, serviceType);
    QFETCH(QString, constraint);
    QFETCH(QStringList, expected);
    ZoTestEnvironment env;
    PluginTree tree(env);
    QCOMPARE(idsOf(ZoPluginTrader::self()->query(QStringLiteral("zotest"), serviceType, constraint)), expected);
    // The same through the directory's own path.
    QCOMPARE(idsOf(ZoPluginTrader::self()->query(tree.dir, serviceType, constraint)), expected);
    QVERIFY2(!tree.loaded(), "finding, listing or filtering loaded a plugin");
    QVERIFY(ZoPluginTrader::self()->query(QStringLiteral("nosuchdir"), serviceType).isEmpty());
}

void ZoPluginTraderTest::applyConstraints_data()
{
    QTest::addColumn<QString>("constraint");
    QTest::addColumn<QStringList>("expected");
    // Weights 1, 2, 3, written as whole JSON numbers, in this order; only w2 has Numbers [1, 2].
    QTest::newRow("max == 1: the survivors decide, all removed") << QStringLiteral("max Weight == 1") << QStringList();
    // The rows fit a value scaled from -1 to 1 over the entries still in the list. Here w1 is
    // lowest, gives -1 and stays, so w2 and w3 come out higher. In the row above w1 goes first,
    // then w2 is the lowest of the rest and goes, and w3 alone does not reach 1.
    QTest::newRow("max == -1 keeps the first") << QStringLiteral("max Weight == -1") << sl({"w1"});
    QTest::newRow("min == 1 keeps the first") << QStringLiteral("min Weight == 1") << sl({"w1"});
    QTest::newRow("integer equality") << QStringLiteral("Weight == 2") << sl({"w2"});
    QTest::newRow("integer against decimal") << QStringLiteral("Weight > 1.5") << sl({"w2", "w3"});
    QTest::newRow("arithmetic") << QStringLiteral("Weight * 2 == 6") << sl({"w3"});
    QTest::newRow("whole numbers in a list") << QStringLiteral("2 in [Numbers]") << sl({"w2"});
    QTest::newRow("empty keeps all") << QString() << sl({"w1", "w2", "w3"});
    QTest::newRow("only blanks removes all") << QStringLiteral("  ") << QStringList();
}

void ZoPluginTraderTest::applyConstraints()
{
    QFETCH(QString, constraint);
    QFETCH(QStringList, expected);
    QList<ZoPluginInfo> list{weighted("w1", 1), weighted("w2", 2, ", \"Numbers\": [1, 2]"), weighted("w3", 3)};
    ZoPluginTrader::applyConstraints(list, constraint);
    QCOMPARE(idsOf(list), expected);
}

void ZoPluginTraderTest::wrongTypesAreHarmless()
{
    ZoTestEnvironment env;
    PluginTree tree(env);
    // Metadata values of the wrong JSON types read as absent.
    const QList<ZoPluginInfo> found = ZoPluginTrader::self()->query(QStringLiteral("zotest"), QString(), QStringLiteral("exist Weight"));
    const auto bad = std::find_if(found.begin(), found.end(),
                                  [](const ZoPluginInfo &info) { return info.pluginName() == QLatin1String("zotestbadtypesplugin"); });
    QVERIFY(bad != found.end());
    QVERIFY(bad->name().isEmpty());
    QVERIFY(bad->author().isEmpty());
    QVERIFY(bad->serviceTypes().isEmpty());
    QVERIFY(!bad->isPluginEnabledByDefault());
    QCOMPARE(bad->property(QStringLiteral("Weight")), QVariant(QStringLiteral("heavy")));
    // Listed under neither place with a usable type.
    QVERIFY(ZoPluginTrader::self()->query(QStringLiteral("zotest"), QStringLiteral("12")).isEmpty());
    QVERIFY(!tree.loaded());

    // An invalid description in the list has no properties.
    QList<ZoPluginInfo> list{ZoPluginInfo(), weighted("w1", 1)};
    ZoPluginTrader::applyConstraints(list, QStringLiteral("exist Weight"));
    QCOMPARE(idsOf(list), sl({"w1"}));
}

void ZoPluginTraderTest::badEntriesAreSkipped()
{
    ZoTestEnvironment env;
    PluginTree tree(env);
    const QString dir = tree.dir;
    // Files named like libraries that are none.
    env.writeFile(QStringLiteral("plugins/zotest/notaplugin.so"), "just text, no library");
    QFile real(builtPlugin(QStringLiteral("zotestotherplugin")));
    QVERIFY(real.open(QIODevice::ReadOnly));
    QByteArray bytes = real.readAll();
    env.writeFile(QStringLiteral("plugins/zotest/truncated.so"), bytes.left(bytes.size() / 2));
    const int metadata = bytes.indexOf("QTMETADATA");
    // indexOf() gives -1 when the text is absent; the loop below would then overwrite the wrong
    // bytes.
    QVERIFY(metadata > 0);
    // Starts 16 bytes after the beginning of the marker text, which is 10 long, so the marker
    // survives and the 32 bytes overwritten lie in what follows it.
    for (int i = metadata + 16; i < metadata + 48; ++i) {
        bytes[i] = char(0xff);
    }
    env.writeFile(QStringLiteral("plugins/zotest/corrupt.so"), bytes);
    // 2 000 entries that are no plugins at all: text files, links (to text, to a real plugin's
    // directory, to nothing) and sub-directories, one of them unreadable.
    for (int i = 0; i < 1000; ++i) {
        env.writeFile(QStringLiteral("plugins/zotest/note-%1.txt").arg(i), "text");
    }
    for (int i = 0; i < 500; ++i) {
        // Indexes 0 to 499 give 167 links to a text file, 167 to nothing and 166 to a directory.
        // The targets are relative, so they resolve inside dir; sub-1 is created only by the next
        // loop.
        const QString target = i % 3 == 0 ? QStringLiteral("note-1.txt") : i % 3 == 1 ? QStringLiteral("nowhere.so") : QStringLiteral("sub-1");
        QVERIFY(QFile::link(target, dir + QStringLiteral("/link-%1").arg(i)));
    }
    for (int i = 0; i < 499; ++i) {
        QVERIFY(QDir().mkpath(dir + QStringLiteral("/sub-%1").arg(i)));
    }
    const QString locked = dir + QLatin1String("/locked");
    QVERIFY(QDir().mkpath(locked));
    // A search path whose plugin directory cannot be read.
    const QString lockedPath = env.root() + QLatin1String("/lockedplugins/zotest");
    QVERIFY(QDir().mkpath(lockedPath));
    for (const QString &path : {locked, lockedPath}) {
        QVERIFY(QFile::setPermissions(path, QFileDevice::Permissions()));
    }
    // Run as root, permissions do not stop reading: then there is nothing to warn about (the
    // next test runs this one as an unprivileged user).
    const bool lockedIsUnreadable = !QFileInfo(lockedPath).isReadable();
    // Set by the next test, whose child process runs without superuser rights: there the
    // unreadable case must really occur, or the run would pass without testing it.
    if (!qEnvironmentVariableIsEmpty("ZO_TEST_EXPECT_UNREADABLE")) {
        QVERIFY(lockedIsUnreadable);
    }
    // The locked path comes first, and so its warning heads the list. PluginTree puts the original
    // paths back.
    QCoreApplication::setLibraryPaths({env.root() + QLatin1String("/lockedplugins"), env.root() + QLatin1String("/plugins")});

    QList<ZoPluginInfo> found;
    QStringList warnings;
    {
        // The log lives only for the query, so messages from the setup and from the checks stay
        // out of the count.
        WarningLog log;
        found = ZoPluginTrader::self()->query(QStringLiteral("zotest"));
        warnings = log.warnings();
    }
    // Given back before the checks, since a failing check returns at once and would leave
    // directories that cannot be entered for cleaning up.
    for (const QString &path : {locked, lockedPath}) {
        QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    QCOMPARE(idsOf(found), allPlugins);
    QVERIFY(!tree.loaded());

    // One warning for each broken library, one for all the rest, one for the locked directory.
    QStringList expected;
    // Warnings are matched by position: the locked directory first, then the broken libraries by
    // name, then the summary of the directory.
    if (lockedIsUnreadable) {
        expected.append(QStringLiteral("^Cannot read plugin directory \".*/lockedplugins/zotest\"$"));
    }
    expected.append(QStringLiteral("^Skipped plugin \".*/corrupt.so\": no readable plugin metadata \\(.+\\)$"));
    expected.append(QStringLiteral("^Skipped plugin \".*/notaplugin.so\": no readable plugin metadata \\(.+\\)$"));
    expected.append(QStringLiteral("^Skipped plugin \".*/truncated.so\": no readable plugin metadata \\(.+\\)$"));
    // Notes (1000) and links to text or to nothing (167 + 167) make 1334. Sub-directories are 499,
    // the locked one and 166 links to one: 666. Together that is the 2000 entries created above.
    expected.append(QStringLiteral("^Plugin directory \".*/plugins/zotest\": skipped 1334 entries that are not plugin libraries "
                                   "\\(and 666 sub-directories\\)$"));
    QCOMPARE(warnings.size(), expected.size());
    for (int i = 0; i < expected.size(); ++i) {
        QVERIFY2(QRegularExpression(expected.at(i)).match(warnings.at(i)).hasMatch(), qPrintable(warnings.at(i)));
    }
}

void ZoPluginTraderTest::unreadableDirectoryAsUnprivilegedUser()
{
    if (::geteuid() != 0) {
        QSKIP("not run as the superuser: badEntriesAreSkipped already met an unreadable directory");
    }
    UnprivilegedProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZO_TEST_EXPECT_UNREADABLE"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    child.setWorkingDirectory(QDir::tempPath());
    // The argument is a test function name, so Qt Test runs just that one in the child.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("badEntriesAreSkipped")});
    QVERIFY(child.waitForFinished(120000));
    const QByteArray output = child.readAllStandardOutput() + child.readAllStandardError();
    // 125 is what setupChildProcess() exits with when it cannot change user; that says nothing
    // about the directory test, so it is a skip.
    if (child.exitCode() == 125) {
        QSKIP("cannot switch to the user nobody here");
    }
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
    // Three, because Qt Test counts initTestCase and cleanupTestCase besides the one function. A
    // skipped test would not give this line.
    QVERIFY2(output.contains("Totals: 3 passed, 0 failed"), output.constData());
}

void ZoPluginTraderTest::zoqueryPlugins_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("output");
    auto lines = [](const QStringList &ids) -> QByteArray {
        // The newline at the end is added even for an empty list, so rows that expect no output
        // use a plain QByteArray instead.
        QByteArray text = ids.join(QLatin1Char('\n')).toUtf8();
        text.append('\n');
        return text;
    };
    QTest::newRow("all") << sl({"plugins", "zotest"}) << 0 << lines(allPlugins);
    QTest::newRow("by type") << sl({"plugins", "zotest", "--type", "ZoTest/Flat"}) << 0 << lines({QStringLiteral("zotestflat")});
    QTest::newRow("by type, option form with =") << sl({"plugins", "--type=ZoTest/Listed", "zotest"}) << 0
                                                 << lines({QStringLiteral("zotestlisted")});
    QTest::newRow("by constraint") << sl({"plugins", "zotest", "--constraint", "Weight >= 2"}) << 0
                                   << lines({QStringLiteral("zotestflat"), QStringLiteral("zotestlisted")});
    QTest::newRow("nothing offers the type") << sl({"plugins", "zotest", "--type", "ZoTest/None"}) << 0 << QByteArray();
    // Finding nothing is a success with empty output; exit code 2 is for wrong arguments, as in
    // the rows below.
    QTest::newRow("unknown sub-directory: empty list") << sl({"plugins", "nosuchdir"}) << 0 << QByteArray();
    QTest::newRow("no sub-directory") << sl({"plugins"}) << 2 << QByteArray();
    QTest::newRow("two sub-directories") << sl({"plugins", "a", "b"}) << 2 << QByteArray();
    QTest::newRow("unknown option") << sl({"plugins", "zotest", "--bogus"}) << 2 << QByteArray();
    QTest::newRow("option without value") << sl({"plugins", "zotest", "--type"}) << 2 << QByteArray();
}

void ZoPluginTraderTest::zoqueryPlugins()
{
    QFETCH(QStringList, args);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, output);
    ZoTestEnvironment env;
    PluginTree tree(env);
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // setLibraryPaths() affects only this process, so the child gets the directory through the
    // variable from which Qt builds its own library paths.
    environment.insert(QStringLiteral("QT_PLUGIN_PATH"), env.root() + QLatin1String("/plugins"));
    process.setProcessEnvironment(environment);
    process.start(ZoTestEnvironment::binaryPath(QStringLiteral("zoquery")), args);
    QVERIFY(process.waitForFinished(60000));
    const QByteArray errors = process.readAllStandardError();
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == exitCode, errors.constData());
    QCOMPARE(process.readAllStandardOutput(), output);
    if (exitCode == 2) {
        QVERIFY2(errors.startsWith("zoquery: "), errors.constData());
    }
    QVERIFY(!tree.loaded());
}

void ZoPluginTraderTest::zoqueryPluginsJson()
{
    ZoTestEnvironment env;
    PluginTree tree(env);
    QProcess process;
    // The directory is passed by its full path, so unlike in zoqueryPlugins() no QT_PLUGIN_PATH is
    // needed.
    process.start(ZoTestEnvironment::binaryPath(QStringLiteral("zoquery")),
                  {QStringLiteral("--json"), QStringLiteral("plugins"), tree.dir, QStringLiteral("--type"), QStringLiteral("ZoTest/Plugin")});
    QVERIFY(process.waitForFinished(60000));
    QCOMPARE(process.exitCode(), 0);
    const QJsonArray array = QJsonDocument::fromJson(process.readAllStandardOutput()).array();
    QCOMPARE(array.size(), 1);
    const QJsonObject plugin = array.first().toObject();
    QCOMPARE(plugin.value(QLatin1String("id")).toString(), QStringLiteral("zotestplugin"));
    QCOMPARE(plugin.value(QLatin1String("name")).toString(), QStringLiteral("Test Plugin"));
    QCOMPARE(plugin.value(QLatin1String("description")).toString(), QStringLiteral("A plugin for the tests"));
    QCOMPARE(plugin.value(QLatin1String("version")).toString(), QStringLiteral("1.2"));
    QCOMPARE(plugin.value(QLatin1String("category")).toString(), QStringLiteral("Testing"));
    QCOMPARE(plugin.value(QLatin1String("license")).toString(), QStringLiteral("LGPL"));
    QCOMPARE(plugin.value(QLatin1String("authors")).toArray(),
             QJsonArray({QJsonObject{{QStringLiteral("name"), QStringLiteral("Ada Example")}, {QStringLiteral("email"), QStringLiteral("ada@example.org")}}}));
    QCOMPARE(plugin.value(QLatin1String("serviceTypes")).toArray(), QJsonArray({QStringLiteral("ZoTest/Plugin")}));
    QCOMPARE(plugin.value(QLatin1String("enabledByDefault")).toBool(), true);
    QCOMPARE(plugin.value(QLatin1String("libraryPath")).toString(), tree.dir + QLatin1String("/zotestplugin.so"));

    // --help answers on standard output, with success.
    QProcess help;
    help.start(ZoTestEnvironment::binaryPath(QStringLiteral("zoquery")), {QStringLiteral("plugins"), QStringLiteral("--help")});
    QVERIFY(help.waitForFinished(60000));
    QCOMPARE(help.exitCode(), 0);
    QVERIFY(help.readAllStandardOutput().startsWith("Usage: zoquery [--json] plugins SUBDIR"));
    QVERIFY(!tree.loaded());
}

// unreadableDirectoryAsUnprivilegedUser() starts this executable with a test function's name, so
// the main() supplied here has to pass its arguments on to Qt Test.
ZO_ISOLATED_TEST_MAIN(ZoPluginTraderTest)

#include "tst_zoplugintrader.moc"

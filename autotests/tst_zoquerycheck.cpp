// zoquery check on the caches the builder writes and on damaged copies of them.
#include "zotestcache.h"
#include "zotestenvironment.h"
#include "zotestprocess.h"

#include <QDataStream>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QDir>
#include <QTest>

namespace
{
using Run = ZoProcessResult;

using ZoTestCacheBytes::intAt;
using ZoTestCacheBytes::setIntAt;
}

// Every slot makes its own ZoTestEnvironment, so no test sees another's tree or cache. Apart from
// usage(), each runs zobuildvarnex5 first, then zoquery check as a separate process, and judges it
// by exit code and output: 0 for a good cache, 1 for a problem found, 2 for a wrong command line.
class ZoQueryCheckTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void soundCaches_data();
    void soundCaches();
    void damagedFiles_data();
    void damagedFiles();
    void stale();
    void usage();
};

void ZoQueryCheckTest::soundCaches_data()
{
    QTest::addColumn<QStringList>("fixtures"); // pairs: fixture, target below the root

    // With an empty list the fixture loop makes no pass, so the builder runs on a tree no fixture
    // was copied into.
    QTest::newRow("empty tree") << QStringList();
    QTest::newRow("traders and menu") << zoStrings({"traders", "usr/share", "traders-menu", "etc/xdg"});
    QTest::newRow("menu-realistic") << zoStrings({"menu-realistic", ""});
    QTest::newRow("build-offers") << zoStrings({"build-offers", ""});
    QTest::newRow("groups-menu") << zoStrings({"groups-menu", ""});
    QTest::newRow("services-lookup") << zoStrings({"services-lookup", "home/.local/share"});
    QTest::newRow("plugin-desktop") << zoStrings({"plugin-desktop", "usr/share"});
    QTest::newRow("explain") << zoStrings({"explain/share", "usr/share", "explain/etc", "etc", "explain/home-config", "home/.config"});
    // The check reads the entry list as the factories do: no fixed limit on a large installation.
    QTest::newRow("9000 applications") << zoStrings({"generated:9000", ""});
}

// Whatever the builder writes reads back without a single complaint.
void ZoQueryCheckTest::soundCaches()
{
    QFETCH(QStringList, fixtures);
    ZoTestEnvironment env;
    env.setEnv("XDG_CURRENT_DESKTOP", "ZOX");
    // Steps over the list in pairs; the i + 1 bound keeps at(i + 1) inside the list. The "explain"
    // row has six strings, so i takes 0, 2 and 4 and three fixtures are copied.
    for (int i = 0; i + 1 < fixtures.size(); i += 2) {
        if (fixtures.at(i).startsWith(QLatin1String("generated:"))) {
            // "generated:9000" split at the colon gives 9000 in section 1, so app0.desktop to
            // app8999.desktop are written instead of a fixture being copied.
            const int count = fixtures.at(i).section(QLatin1Char(':'), 1).toInt();
            for (int n = 0; n < count; ++n) {
                const QByteArray name = "app" + QByteArray::number(n);
                env.writeFile(QStringLiteral("usr/share/applications/%1.desktop").arg(QString::fromLatin1(name)),
                              "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + name + "\n");
            }
            // The pair's target goes unused here: generated files have a fixed place under
            // usr/share/applications.
            continue;
        }
        QVERIFY(env.copyFixture(fixtures.at(i), fixtures.at(i + 1)));
    }
    QCOMPARE(zoRunProgram(QStringLiteral("zobuildvarnex5"), {QStringLiteral("--quiet")}).exitCode, 0);
    const Run run = zoRunProgram(QStringLiteral("zoquery"), {QStringLiteral("check"), QStringLiteral("--stale")});
    QVERIFY2(run.exitCode == 0, run.out.constData());
    // The whole output is compared, not a part of it, so one extra complaint fails the test even
    // when the exit code is 0. The soundness line comes first, and --stale accounts for the
    // second.
    QCOMPARE(run.out, (env.cacheFile() + QLatin1String(": sound\n") + env.cacheFile() + QLatin1String(": up to date\n")).toUtf8());
}

// One row per builder input. Rows differ in which fixtures are laid out and where; soundCaches()
// expects the same two lines from all of them.
void ZoQueryCheckTest::damagedFiles_data()
{
    QTest::addColumn<QString>("damage");
    QTest::addColumn<QString>("message");

    // The first string selects a branch in damagedFiles() and must match it exactly. A name
    // without a branch would leave the bytes as built, and the exit code comparison would then
    // fail.
    QTest::newRow("truncated") << "truncate" << "past the end of the file";
    QTest::newRow("too short for a version") << "two bytes" << "truncated: the file is too short";
    QTest::newRow("offset past the end") << "factory offset" << "past the end of the file";
    QTest::newRow("dictionary outside the file") << "dictionary slot" << "main dictionary points at";
    // The number in the message is the one the "version" branch writes, so the two have to change
    // together.
    QTest::newRow("wrong version") << "version" << "wrong version 304";
    QTest::newRow("entry of another type") << "entry type" << "the entry has type 2 instead of 1";
}

// Each damage is reported (exit 1, a line naming it) and the damaged file is left as it was.
void ZoQueryCheckTest::damagedFiles()
{
    QFETCH(QString, damage);
    QFETCH(QString, message);
    ZoTestEnvironment env;
    QVERIFY(env.copyFixture(QStringLiteral("traders"), QStringLiteral("usr/share")));
    QVERIFY(env.copyFixture(QStringLiteral("traders-menu"), QStringLiteral("etc/xdg")));
    QCOMPARE(zoRunProgram(QStringLiteral("zobuildvarnex5"), {QStringLiteral("--quiet")}).exitCode, 0);
    // The damage is done to this copy in memory; the cache file the builder wrote is not touched.
    QByteArray bytes = zoReadFile(env.cacheFile());
    // Makes sure the builder wrote a cache of some size before offsets are followed in it and half
    // of it is cut away.
    QVERIFY(bytes.size() > 1000);

    if (damage == QLatin1String("truncate")) {
        bytes.truncate(bytes.size() / 2);
    } else if (damage == QLatin1String("two bytes")) {
        bytes.truncate(2);
    } else if (damage == QLatin1String("factory offset")) {
        // The first factory's offset in the table.
        setIntAt(bytes, ZoVarnexFormat::factoryTableEntryPosition(0) + ZoVarnexFormat::PositionSize, bytes.size() + 100);
    } else if (damage == QLatin1String("dictionary slot")) {
        // Goes from the factory table to the service factory, from its header to the dictionary,
        // and there to a slot in use, so that the bad value replaces a real reference.
        const qint64 factory = ZoTestCacheBytes::factoryOffset(bytes, FactoryService);
        const qint64 slot = ZoTestCacheBytes::firstFilledDictSlot(bytes, ZoTestCacheBytes::factoryHeader(bytes, factory).dictionaryOffset);
        // A position of zero or less would not be a slot, and writing there would damage something
        // other than the dictionary.
        QVERIFY(slot > 0);
        setIntAt(bytes, slot, bytes.size() + 1000);
    } else if (damage == QLatin1String("version")) {
        setIntAt(bytes, ZoVarnexFormat::VersionField, 304);
    } else if (damage == QLatin1String("entry type")) {
        // Overwrites the integer at the start of the service factory's first entry, which holds
        // the entry's type. Offsets elsewhere stay valid, so the type mismatch is what check has
        // to find.
        const qint64 factory = ZoTestCacheBytes::factoryOffset(bytes, FactoryService);
        const qint32 firstEntry = ZoTestCacheBytes::factoryHeader(bytes, factory).firstEntryOffset;
        setIntAt(bytes, firstEntry, EntryTypeServiceType);
    }
    // The copy lies under the environment's root beside the built tree, and its path is passed to
    // check explicitly so that this file is examined and not the environment's own cache.
    const QString damaged = env.root() + QStringLiteral("/damaged-cache");
    QVERIFY(zoWriteFile(damaged, bytes));

    const Run run = zoRunProgram(QStringLiteral("zoquery"), {QStringLiteral("check"), damaged});
    // Tested before the exit code, so that a reader that crashes on bad offsets is told apart from
    // one that reports them.
    QVERIFY(!run.crashed);
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.out.contains(message.toUtf8()), run.out.constData());
    QVERIFY(run.out.startsWith(damaged.toUtf8() + ": "));
    QCOMPARE(zoReadFile(damaged), bytes);

    const Run json = zoRunProgram(QStringLiteral("zoquery"), {QStringLiteral("--json"), QStringLiteral("check"), damaged});
    const QJsonObject object = QJsonDocument::fromJson(json.out).object();
    // The fallback is true on purpose: if the output is not JSON or lacks the key, toBool(true)
    // yields true and the comparison fails instead of passing by accident.
    QCOMPARE(object.value(QStringLiteral("sound")).toBool(true), false);
    QVERIFY(!object.value(QStringLiteral("problems")).toArray().isEmpty());
}

// Two kinds of change are tried in turn, a file added and a directory removed. The rebuild between
// them takes in new.desktop, so the second check starts from a fresh cache.
void ZoQueryCheckTest::stale()
{
    ZoTestEnvironment env;
    QVERIFY(env.copyFixture(QStringLiteral("traders"), QStringLiteral("usr/share")));
    QCOMPARE(zoRunProgram(QStringLiteral("zobuildvarnex5"), {QStringLiteral("--quiet")}).exitCode, 0);
    QTest::qWait(20); // a later modification time than the build's
    // Adding a file alters the modification time of the applications directory, and it is the
    // directory that the expected message names.
    env.writeFile(QStringLiteral("usr/share/applications/new.desktop"), "[Desktop Entry]\nName=New\nExec=new\n");
    const Run run = zoRunProgram(QStringLiteral("zoquery"), {QStringLiteral("check"), QStringLiteral("--stale")});
    QCOMPARE(run.exitCode, 1);
    QVERIFY2(run.out.contains("out of date: the directory " + env.dataDir().toUtf8() + "/applications changed"),
             run.out.constData());
    // Checking built nothing: the cache is as stale as before.
    QCOMPARE(zoRunProgram(QStringLiteral("zoquery"), {QStringLiteral("check"), QStringLiteral("--stale")}).exitCode, 1);

    // A resource directory removed since the build is a change too, as the cache object sees it.
    QCOMPARE(zoRunProgram(QStringLiteral("zobuildvarnex5"), {QStringLiteral("--quiet")}).exitCode, 0);
    // removeRecursively() also returns true for a directory that does not exist, so it is the "was
    // removed" message below that proves there was one to remove.
    QVERIFY(QDir(env.dataDir() + QStringLiteral("/zoservicetypes5")).removeRecursively());
    const Run removed = zoRunProgram(QStringLiteral("zoquery"), {QStringLiteral("check"), QStringLiteral("--stale")});
    QCOMPARE(removed.exitCode, 1);
    QVERIFY2(removed.out.contains("out of date: the directory " + env.dataDir().toUtf8() + "/zoservicetypes5 was removed"),
             removed.out.constData());
}

void ZoQueryCheckTest::usage()
{
    ZoTestEnvironment env;
    // A path that cannot be read counts as a failed check (1), while the unknown option on the
    // next line is a usage error (2).
    QCOMPARE(zoRunProgram(QStringLiteral("zoquery"), {QStringLiteral("check"), QStringLiteral("/no/such/cache")}).exitCode, 1);
    QCOMPARE(zoRunProgram(QStringLiteral("zoquery"), {QStringLiteral("check"), QStringLiteral("--frob")}).exitCode, 2);
    const Run help = zoRunProgram(QStringLiteral("zoquery"), {QStringLiteral("check"), QStringLiteral("-h")});
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.startsWith("Usage: zoquery [--json] check"));
}

ZO_ISOLATED_TEST_MAIN(ZoQueryCheckTest)

#include "tst_zoquerycheck.moc"

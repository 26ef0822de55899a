#include "varnexprobe/zovarnextestcache.h"
#include "zodirstamp_p.h"
#include "zotestenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>

#include <sys/time.h>

namespace
{
constexpr qint64 BuildSeconds = 1600000000;

bool setTime(const QString &path, qint64 seconds)
{
    const struct timeval times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    return ::utimes(QFile::encodeName(path).constData(), times) == 0;
}

int s_builds = 0;
bool countBuild(bool)
{
    ++s_builds;
    return false;
}

// zoservices5/sub/deeper, zoservices5/.hidden, zoservices5/link -> elsewhere, applications/sub
// and mimeapps.list, every time at BuildSeconds.
void makeSourceTree(ZoTestEnvironment &env, const QString &data)
{
    for (const QString &dir : {QStringLiteral("zoservices5/sub/deeper"), QStringLiteral("zoservices5/.hidden"),
                               QStringLiteral("applications/sub"), QStringLiteral("elsewhere")}) {
        QVERIFY(QDir().mkpath(data + dir));
    }
    QVERIFY(QFile::link(data + QStringLiteral("elsewhere"), data + QStringLiteral("zoservices5/link")));
    env.writeFile(QStringLiteral("usr/share/mimeapps.list"), "[Default Applications]\n");
    for (const QString &path : {QStringLiteral("zoservices5/sub/deeper"), QStringLiteral("zoservices5/sub"),
                                QStringLiteral("zoservices5/.hidden"), QStringLiteral("elsewhere"),
                                QStringLiteral("zoservices5"), QStringLiteral("applications/sub"),
                                QStringLiteral("applications"), QStringLiteral("mimeapps.list")}) {
        QVERIFY(setTime(data + path, BuildSeconds));
    }
}

QStringList s_extraFiles;
QStringList currentExtraFiles()
{
    return s_extraFiles;
}
}

class ZoVarnexStalenessTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void needsRebuild_data();
    void needsRebuild();
    void newestDirTime();
    void checksRunOncePerInterval();
    void watcherReportsReplacedFile();
    void cleanup();
};

// The files here are written by the tests; the library's own builder must not replace them.
void ZoVarnexStalenessTest::init()
{
    ZoVarnexPrivate::setBuilderHooks(nullptr, nullptr);
}

void ZoVarnexStalenessTest::cleanup()
{
    ZoVarnexPrivate::setBuilderHooks(nullptr, nullptr);
}

void ZoVarnexStalenessTest::needsRebuild_data()
{
    QTest::addColumn<QString>("touched");   // path below the data dir whose time moves on, or empty
    QTest::addColumn<QString>("removed");   // path below the data dir that is removed, or empty
    QTest::addColumn<QStringList>("extra"); // extra files of the current environment, below the data dir
    QTest::addColumn<bool>("expected");

    const QStringList recorded{QStringLiteral("mimeapps.list")};
    // Every time equals its stamp: only a greater time counts.
    QTest::newRow("nothing changed") << QString() << QString() << recorded << false;
    QTest::newRow("subdirectory of a services tree") << QStringLiteral("zoservices5/sub/deeper") << QString() << recorded
                                                     << true;
    QTest::newRow("applications directory itself") << QStringLiteral("applications") << QString() << recorded << true;
    QTest::newRow("subdirectory of applications counts not") << QStringLiteral("applications/sub") << QString() << recorded
                                                             << false;
    // The walk follows no link (a loop must not hang it) and, like a listing without hidden
    // files, leaves dot directories out.
    QTest::newRow("linked directory counts not") << QStringLiteral("elsewhere") << QString() << recorded << false;
    QTest::newRow("hidden subdirectory counts not") << QStringLiteral("zoservices5/.hidden") << QString() << recorded
                                                    << false;
    QTest::newRow("extra file touched") << QStringLiteral("mimeapps.list") << QString() << recorded << true;
    QTest::newRow("extra file removed") << QString() << QStringLiteral("mimeapps.list") << recorded << true;
    // Removing a directory moves only its parent's time, which is not recorded.
    QTest::newRow("applications directory removed") << QString() << QStringLiteral("applications") << recorded << true;
    QTest::newRow("new extra file") << QString() << QString()
                                    << (recorded + QStringList{QStringLiteral("a-mimeapps.list")}) << true;
}

void ZoVarnexStalenessTest::needsRebuild()
{
    QFETCH(QString, touched);
    QFETCH(QString, removed);
    QFETCH(QStringList, extra);
    QFETCH(bool, expected);
    ZoTestEnvironment env;
    const QString data = env.dataDir() + QLatin1Char('/');
    makeSourceTree(env, data);
    if (QTest::currentTestFailed()) {
        return;
    }
    TestCacheLayout layout = defaultTestCacheLayout();
    // The service types directory did not exist at build time, and is still missing.
    layout.resourceDirs = {{data + QStringLiteral("zoservices5"), BuildSeconds * 1000},
                         {data + QStringLiteral("applications"), BuildSeconds * 1000},
                         {data + QStringLiteral("zoservicetypes5"), 0}};
    layout.extraFiles = {{data + QStringLiteral("mimeapps.list"), BuildSeconds * 1000}};
    QVERIFY(writeTestCache(env.cacheFile(), layout));

    s_extraFiles.clear();
    for (const QString &file : extra) {
        s_extraFiles.append(data + file);
    }
    ZoVarnexPrivate::setBuilderHooks(nullptr, currentExtraFiles);
    if (!touched.isEmpty()) {
        QVERIFY(setTime(data + touched, BuildSeconds + 5));
    }
    if (!removed.isEmpty()) {
        QVERIFY(QFileInfo(data + removed).isDir() ? QDir(data + removed).removeRecursively() : QFile::remove(data + removed));
    }
    ZoVarnex reader;
    QVERIFY(ZoVarnexState::of(reader)->checkDatabase(ZoVarnexPrivate::DoNothingIfMissing));
    QCOMPARE(ZoVarnexState::of(reader)->needsRebuild(), expected);
}

// The builder records its stamps by the same rule as the check compares them.
void ZoVarnexStalenessTest::newestDirTime()
{
    ZoTestEnvironment env;
    const QString data = env.dataDir() + QLatin1Char('/');
    makeSourceTree(env, data);
    if (QTest::currentTestFailed()) {
        return;
    }
    QVERIFY(setTime(data + QStringLiteral("zoservices5/sub/deeper"), BuildSeconds + 7));
    QVERIFY(setTime(data + QStringLiteral("zoservices5/.hidden"), BuildSeconds + 9));
    QVERIFY(setTime(data + QStringLiteral("elsewhere"), BuildSeconds + 9));
    const QString services = data + QStringLiteral("zoservices5");
    QCOMPARE(ZoDirStamp::newestDirTime(services, true), (BuildSeconds + 7) * 1000);
    QCOMPARE(ZoDirStamp::newestDirTime(services, false), BuildSeconds * 1000);
    QCOMPARE(ZoDirStamp::newestDirTime(data + QStringLiteral("missing"), true), ZoDirStamp::Missing);

    QString changed;
    qint64 modified = 0;
    QVERIFY(ZoDirStamp::treeChangedSince(services, BuildSeconds * 1000, true, &changed, &modified));
    QCOMPARE(changed, data + QStringLiteral("zoservices5/sub/deeper"));
    QCOMPARE(modified, (BuildSeconds + 7) * 1000);
    QVERIFY(!ZoDirStamp::treeChangedSince(services, (BuildSeconds + 7) * 1000, true));
}

void ZoVarnexStalenessTest::checksRunOncePerInterval()
{
    ZoTestEnvironment env;
    // The recorded association file is gone, so every check finds the cache stale.
    TestCacheLayout layout = defaultTestCacheLayout();
    layout.extraFiles = {{env.dataDir() + QStringLiteral("/mimeapps.list"), BuildSeconds * 1000}};
    QVERIFY(writeTestCache(env.cacheFile(), layout));
    s_builds = 0;
    ZoVarnexPrivate::setBuilderHooks(countBuild, nullptr);
    const int savedInterval = zovarnex_ms_between_checks;

    ZoVarnex reader;
    reader.ensureCacheValid();
    QCOMPARE(s_builds, 1); // the open checked and restarted the timer
    QTest::qWait(100);
    reader.ensureCacheValid();
    reader.ensureCacheValid();
    QCOMPARE(s_builds, 1);

    zovarnex_ms_between_checks = 0;
    reader.ensureCacheValid();
    reader.ensureCacheValid();
    zovarnex_ms_between_checks = savedInterval;
    QCOMPARE(s_builds, 3);
    // A failed rebuild leaves the open file in use.
    QCOMPARE(ZoVarnexState::of(reader)->status, int(ZoVarnexPrivate::Ready));
}

void ZoVarnexStalenessTest::watcherReportsReplacedFile()
{
    ZoTestEnvironment env;
    QVERIFY(writeTestCache(env.cacheFile(), defaultTestCacheLayout()));
    ZoVarnex *varnex = ZoVarnex::self();
    QSignalSpy changed(varnex, SIGNAL(databaseChanged(QStringList)));
    QSignalSpy changedPlain(varnex, SIGNAL(databaseChanged()));
    QVERIFY(ZoVarnexState::of(varnex)->listenersConnected);
    QVERIFY(!ZoVarnex::isChanged("services"));

    TestCacheLayout layout = defaultTestCacheLayout();
    layout.updateSignature = 77;
    QVERIFY(writeTestCache(env.cacheFile(), layout));
    QVERIFY(changed.wait(10000));
    const QStringList resources{QStringLiteral("services"), QStringLiteral("servicetypes"),
                                QStringLiteral("xdgdata-mime"), QStringLiteral("apps")};
    QCOMPARE(changed.first().first().toStringList(), resources);
    QCOMPARE(changedPlain.size(), changed.size());
    QVERIFY(ZoVarnex::isChanged("services"));
    QVERIFY(!ZoVarnex::isChanged("Services"));
    QCOMPARE(varnex->updateSignature(), quint32(77));

    // Without its watcher the instance hears nothing more.
    ZoVarnex::disableAutoRebuild();
    changed.clear();
    QVERIFY(writeTestCache(env.cacheFile(), defaultTestCacheLayout()));
    QVERIFY(!changed.wait(500));
    ZoVarnexState::of(varnex)->closeDatabase();
}

ZO_ISOLATED_TEST_MAIN(ZoVarnexStalenessTest)
#include "tst_zovarnexstaleness.moc"

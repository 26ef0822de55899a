#include "varnexprobe/zovarnextestcache.h"
#include "zobuildvarnex.h"
#include "zodirstamp_p.h"
#include "zotestenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTest>
#include <QThread>

#include <sys/time.h>

namespace
{
// In whole seconds, as utimes() takes them here; the stamps in the cache are milliseconds, hence
// the factor of 1000 further down.
constexpr qint64 BuildSeconds = 1600000000;

bool setTime(const QString &path, qint64 seconds)
{
    // Access and modification time are set together. utimes() follows a symbolic link, so a link's
    // own time is not changed by this.
    const struct timeval times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    return ::utimes(QFile::encodeName(path).constData(), times) == 0;
}

int s_builds = 0;
// Counts the call and reports failure, so the reader has no new file to turn to.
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
        // A failing QVERIFY returns from this helper only, which is why callers ask
        // currentTestFailed() afterwards.
        QVERIFY(QDir().mkpath(data + dir));
    }
    QVERIFY(QFile::link(data + QStringLiteral("elsewhere"), data + QStringLiteral("zoservices5/link")));
    env.writeFile(QStringLiteral("usr/share/mimeapps.list"), "[Default Applications]\n");
    // Setting a directory's time leaves its parent's time alone, so the order within this list
    // does not matter.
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

// Makes `path` below `data` as a new directory (its time is now) and puts the times of the
// directories above it back to BuildSeconds, as a copy that keeps the times of the directories
// it copies into leaves them.
bool makeDirKeepingParentTimes(const QString &data, const QString &path)
{
    if (!QDir().mkpath(data + path)) {
        return false;
    }
    for (QString parent = QFileInfo(path).path(); parent != QLatin1String("."); parent = QFileInfo(parent).path()) {
        if (!setTime(data + parent, BuildSeconds)) {
            return false;
        }
    }
    return true;
}

QString sortedText(QStringList names)
{
    names.sort();
    return names.join(QLatin1Char(','));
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
    void knownSubdirectoriesOutOfStep_data();
    void knownSubdirectoriesOutOfStep();
    void subdirectoriesRecord();
    void builtFileNoticesNewSubdirectory();
    void checksRunOncePerInterval();
    void watcherReportsCreatedFile();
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
    // Runs after a failed test as well, so a hook set by one test does not reach the next.
    ZoVarnexPrivate::setBuilderHooks(nullptr, nullptr);
}

void ZoVarnexStalenessTest::needsRebuild_data()
{
    QTest::addColumn<QString>("touched");   // path below the data dir whose time moves on, or empty
    QTest::addColumn<QString>("removed");   // path below the data dir that is removed, or empty
    QTest::addColumn<QString>("made");      // new directory below the data dir, its parents' times kept
    QTest::addColumn<QStringList>("extra"); // extra files of the current environment, below the data dir
    QTest::addColumn<bool>("recorded");     // the file records the subdirectories the build met
    QTest::addColumn<bool>("expected");

    const QStringList recorded{QStringLiteral("mimeapps.list")};
    struct Row {
        const char *name;
        QString touched;
        QString removed;
        QString made;
        QStringList extra;
        bool expected;
    };
    const QList<Row> rows{
        // Every time equals its stamp: only a greater time counts.
        {"nothing changed", QString(), QString(), QString(), recorded, false},
        {"subdirectory of a services tree", QStringLiteral("zoservices5/sub/deeper"), QString(), QString(), recorded, true},
        {"applications directory itself", QStringLiteral("applications"), QString(), QString(), recorded, true},
        {"subdirectory of applications counts not", QStringLiteral("applications/sub"), QString(), QString(), recorded,
         false},
        // The walk follows no link (a loop must not hang it) and, like a listing without hidden
        // files, leaves dot directories out.
        {"linked directory counts not", QStringLiteral("elsewhere"), QString(), QString(), recorded, false},
        {"hidden subdirectory counts not", QStringLiteral("zoservices5/.hidden"), QString(), QString(), recorded, false},
        // A new subdirectory is found by its own time, even where its parent's time was put back.
        {"new subdirectory of a services tree", QString(), QString(), QStringLiteral("zoservices5/added"), recorded, true},
        {"new subdirectory deeper down", QString(), QString(), QStringLiteral("zoservices5/sub/deeper/added"), recorded,
         true},
        {"new hidden subdirectory counts not", QString(), QString(), QStringLiteral("zoservices5/.added"), recorded, false},
        {"extra file touched", QStringLiteral("mimeapps.list"), QString(), QString(), recorded, true},
        {"extra file removed", QString(), QStringLiteral("mimeapps.list"), QString(), recorded, true},
        // Removing a directory moves only its parent's time, which is not recorded.
        {"applications directory removed", QString(), QStringLiteral("applications"), QString(), recorded, true},
        {"new extra file", QString(), QString(), QString(), recorded + QStringList{QStringLiteral("a-mimeapps.list")}, true},
    };
    // A file of an older builder records no subdirectories: both kinds of file notice the same.
    for (const bool withRecord : {false, true}) {
        for (const Row &row : rows) {
            const QByteArray name = QByteArray(row.name) + (withRecord ? ", subdirectories recorded" : "");
            QTest::newRow(name.constData()) << row.touched << row.removed << row.made << row.extra << withRecord
                                            << row.expected;
        }
    }
}

void ZoVarnexStalenessTest::needsRebuild()
{
    QFETCH(QString, touched);
    QFETCH(QString, removed);
    QFETCH(QString, made);
    QFETCH(QStringList, extra);
    QFETCH(bool, recorded);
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
    if (recorded) {
        ZoDirStamp::KnownSubdirectories met;
        QCOMPARE(ZoDirStamp::newestDirTime(data + QStringLiteral("zoservices5"), true, &met), BuildSeconds * 1000);
        layout.resourceSubdirectories.insert(data + QStringLiteral("zoservices5"), met);
    }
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
    if (!made.isEmpty()) {
        QVERIFY(makeDirKeepingParentTimes(data, made));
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

    // A damaged cache may name a directory with a NUL inside: the system would see the part
    // before it, a directory with subdirectories here, and the walk would list it again at every
    // level until the stack ran out. Such a name is no directory.
    const QString withNul = services + QChar(0) + QStringLiteral("sub");
    bool exists = true;
    QCOMPARE(ZoDirStamp::newestDirTime(withNul, true), ZoDirStamp::Missing);
    QVERIFY(!ZoDirStamp::treeChangedSince(withNul, 0, true, nullptr, nullptr, nullptr, &exists));
    QVERIFY(!exists);
    QCOMPARE(ZoDirStamp::modificationTime(withNul), ZoDirStamp::Missing);

    // What the walk met: every subdirectory (hidden ones too, as the link count has them) of each
    // directory it entered that has any; no link, nothing below a hidden directory.
    QVERIFY(QDir().mkpath(services + QStringLiteral("/.hidden/below")));
    ZoDirStamp::KnownSubdirectories met;
    ZoDirStamp::newestDirTime(services, true, &met);
    if (met.isEmpty()) {
        QSKIP("this file system does not count subdirectories: nothing is recorded");
    }
    QCOMPARE(met.keys(), (QStringList{QString(), QStringLiteral("sub")}));
    QCOMPARE(sortedText(met.value(QString())), QStringLiteral(".hidden,sub"));
    QCOMPARE(met.value(QStringLiteral("sub")), QStringList{QStringLiteral("deeper")});
    // With what it met, a walk finds the same.
    changed.clear();
    QVERIFY(ZoDirStamp::treeChangedSince(services, BuildSeconds * 1000, true, &changed, &modified, &met));
    QCOMPARE(changed, data + QStringLiteral("zoservices5/sub/deeper"));
    QVERIFY(!ZoDirStamp::treeChangedSince(services, (BuildSeconds + 7) * 1000, true, nullptr, nullptr, &met));
}

// A record of what an earlier walk met is used only where it is in step with the disk: whatever
// it says, a new subdirectory is found.
void ZoVarnexStalenessTest::knownSubdirectoriesOutOfStep_data()
{
    QTest::addColumn<QStringList>("names"); // recorded below the top of the services tree
    QTest::newRow("in step") << QStringList{QStringLiteral("sub"), QStringLiteral(".hidden"), QStringLiteral("added")};
    QTest::newRow("recorded before the new one") << QStringList{QStringLiteral("sub"), QStringLiteral(".hidden")};
    QTest::newRow("a name twice") << QStringList{QStringLiteral("sub"), QStringLiteral("sub"), QStringLiteral(".hidden")};
    QTest::newRow("the parent") << QStringList{QStringLiteral("sub"), QStringLiteral(".hidden"), QStringLiteral("..")};
    QTest::newRow("a path") << QStringList{QStringLiteral("sub"), QStringLiteral(".hidden"), QStringLiteral("sub/deeper")};
    QTest::newRow("a file") << QStringList{QStringLiteral("sub"), QStringLiteral(".hidden"), QStringLiteral("file")};
    QTest::newRow("a link") << QStringList{QStringLiteral("sub"), QStringLiteral(".hidden"), QStringLiteral("link")};
    QTest::newRow("a name that is gone") << QStringList{QStringLiteral("sub"), QStringLiteral(".hidden"),
                                                        QStringLiteral("gone")};
    // The system would see "sub" and then the same directory again below it, at every level.
    QTest::newRow("a name holding a NUL") << QStringList{QStringLiteral("sub"), QStringLiteral(".hidden"),
                                                         QString(QChar(0)) + QStringLiteral("x")};
}

void ZoVarnexStalenessTest::knownSubdirectoriesOutOfStep()
{
    QFETCH(QStringList, names);
    ZoTestEnvironment env;
    const QString data = env.dataDir() + QLatin1Char('/');
    makeSourceTree(env, data);
    if (QTest::currentTestFailed()) {
        return;
    }
    env.writeFile(QStringLiteral("usr/share/zoservices5/file"), "not a directory");
    QVERIFY(makeDirKeepingParentTimes(data, QStringLiteral("zoservices5/added")));
    const ZoDirStamp::KnownSubdirectories known{{QString(), names}};
    QString changed;
    QVERIFY(ZoDirStamp::treeChangedSince(data + QStringLiteral("zoservices5"), BuildSeconds * 1000, true, &changed, nullptr,
                                         &known));
    QCOMPARE(changed, data + QStringLiteral("zoservices5/added"));
}

// The record is read back beside every other header field, and a file without it (one of an
// older builder) reads as before, with no subdirectories known.
void ZoVarnexStalenessTest::subdirectoriesRecord()
{
    ZoTestEnvironment env;
    const QString services = env.dataDir() + QStringLiteral("/zoservices5");
    TestCacheLayout layout = defaultTestCacheLayout();
    layout.resourceDirs = {{services, BuildSeconds * 1000}};
    layout.extraFiles = {{env.dataDir() + QStringLiteral("/mimeapps.list"), BuildSeconds * 1000}};
    for (const bool withRecord : {false, true}) {
        layout.resourceSubdirectories.clear();
        if (withRecord) {
            layout.resourceSubdirectories.insert(services, {{QString(), {QStringLiteral("sub"), QStringLiteral(".git")}},
                                                            {QStringLiteral("sub"), {QStringLiteral("deeper")}}});
        }
        QVERIFY(writeTestCache(env.cacheFile(), layout));
        ZoVarnex reader;
        QVERIFY(ZoVarnexState::of(reader)->checkDatabase(ZoVarnexPrivate::DoNothingIfMissing));
        const ZoVarnexPrivate::DatabaseHeader header = ZoVarnexState::of(reader)->readVarnexHeader();
        QCOMPARE(header.timeStamp, layout.timeStamp);
        QCOMPARE(header.updateSignature, layout.updateSignature);
        QCOMPARE(ZoVarnexState::of(reader)->resourceDirStamps, layout.resourceDirs);
        QCOMPARE(ZoVarnexState::of(reader)->extraFileStamps, layout.extraFiles);
        QCOMPARE(ZoVarnexState::of(reader)->resourceSubdirectories, layout.resourceSubdirectories);
        // Every factory is still found at its offset, behind the record.
        auto *factory = new TestFactory(FactoryService, EntryTypeService, &reader);
        QCOMPARE(factory->allEntries().size(), layout.factories.at(1).names.size());
        ZoVarnexState::of(reader)->closeDatabase();
    }
}

// The builder records what its walk met, and a file it wrote still notices a new subdirectory
// whose parent kept its time.
void ZoVarnexStalenessTest::builtFileNoticesNewSubdirectory()
{
    ZoTestEnvironment env;
    env.writeFile(QStringLiteral("usr/share/zoservicetypes5/zotest-plugin.desktop"),
                  "[Desktop Entry]\nType=ServiceType\nX-ZOX-ServiceType=ZoTest/Plugin\n");
    env.writeFile(QStringLiteral("usr/share/zoservices5/sub/plugin.desktop"),
                  "[Desktop Entry]\nType=Service\nName=Plugin\nX-ZOX-ServiceTypes=ZoTest/Plugin\n");
    const QString data = env.dataDir() + QLatin1Char('/');
    for (const QString &dir : {QStringLiteral("zoservices5/sub"), QStringLiteral("zoservices5")}) {
        QVERIFY(setTime(data + dir, BuildSeconds));
    }
    ZoBuildVarnex builder;
    QVERIFY(builder.recreate(false));

    const QString services = data + QStringLiteral("zoservices5");
    ZoVarnex reader;
    QVERIFY(ZoVarnexState::of(reader)->checkDatabase(ZoVarnexPrivate::DoNothingIfMissing));
    QVERIFY(!ZoVarnexState::of(reader)->needsRebuild());
    const ZoDirStamp::KnownSubdirectories met = ZoVarnexState::of(reader)->resourceSubdirectories.value(services);
    ZoDirStamp::KnownSubdirectories expected;
    ZoDirStamp::newestDirTime(services, true, &expected);
    QCOMPARE(met, expected);
    ZoVarnexState::of(reader)->closeDatabase();

    QVERIFY(makeDirKeepingParentTimes(data, QStringLiteral("zoservices5/added")));
    QVERIFY(ZoVarnexState::of(reader)->checkDatabase(ZoVarnexPrivate::DoNothingIfMissing));
    QVERIFY(ZoVarnexState::of(reader)->needsRebuild());
    ZoVarnexState::of(reader)->closeDatabase();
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

// A listener that connected while there was no file hears of its creation, unless its thread
// gave up notifications before anything was watched.
void ZoVarnexStalenessTest::watcherReportsCreatedFile()
{
    ZoTestEnvironment env;
    for (const bool disabledFirst : {false, true}) {
        QFile::remove(env.cacheFile());
        bool heard = false;
        bool built = false;
        QThread *thread = QThread::create([&] {
            if (disabledFirst) {
                ZoVarnex::disableAutoRebuild();
            }
            QSignalSpy changed(ZoVarnex::self(), SIGNAL(databaseChanged()));
            built = writeTestCache(env.cacheFile(), defaultTestCacheLayout());
            heard = changed.wait(disabledFirst ? 500 : 10000);
        });
        thread->start();
        QVERIFY(thread->wait(30000));
        delete thread;
        QVERIFY(built);
        QCOMPARE(heard, !disabledFirst);
    }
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

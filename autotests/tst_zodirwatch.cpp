#include "zodirwatch.h"
#include "zotestprocess.h"
#include "zotestenvironment.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <cstdio>

namespace
{
// Notifications come through the event loop; a second is plenty for inotify.
constexpr int signalTimeoutMs = 1000;
// After a signal, how long to keep listening for a duplicate of it.
constexpr int settleMs = 200;

// Saves the way editors and our own builders do: write a temporary file, rename it over.
bool replaceByRename(const QString &path, const QByteArray &contents)
{
    const QString tmp = path + QLatin1String(".new");
    return zoWriteFile(tmp, contents)
        && std::rename(QFile::encodeName(tmp).constData(), QFile::encodeName(path).constData()) == 0;
}

// Every signal of the watcher, in order, as "signal path".
struct Recorder {
    // The spies count from here on; signals sent before a Recorder exists are not seen.
    explicit Recorder(ZoDirWatch *watch)
        : created(watch, &ZoDirWatch::created)
        , dirty(watch, &ZoDirWatch::dirty)
        , deleted(watch, &ZoDirWatch::deleted)
    {
    }
    // Compared with 1, this shows both that the expected signal came once and that no signal of
    // another kind came with it.
    int total() const { return created.count() + dirty.count() + deleted.count(); }
    void clear()
    {
        created.clear();
        dirty.clear();
        deleted.clear();
    }
    QSignalSpy created, dirty, deleted;
};
}

class ZoDirWatchTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void missingFileAppears();
    void missingDirectoryChainAppears();
    void replacedByRenameTwice();
    void editedInPlace();
    void deletedAndRecreated();
    void removeFileStopsSignals();
    void pathsAreNormalized();
    void slotDeletingTheWatch();
};

void ZoDirWatchTest::missingFileAppears()
{
    ZoTestEnvironment env;
    const QString path = env.cacheHome() + QLatin1String("/zovarnex5test");
    ZoDirWatch watch;
    QVERIFY(watch.addFile(path));
    Recorder rec(&watch);

    QVERIFY(zoWriteFile(path, "v1"));
    QVERIFY(rec.created.wait(signalTimeoutMs));
    QCOMPARE(rec.created.first().first().toString(), path);
    QTest::qWait(settleMs);
    QCOMPARE(rec.total(), 1);
}

void ZoDirWatchTest::missingDirectoryChainAppears()
{
    ZoTestEnvironment env;
    const QString path = env.root() + QLatin1String("/a/b/c/file");
    ZoDirWatch watch;
    watch.addFile(path);
    Recorder rec(&watch);

    // Each level appears in its own step, so the watch must follow the growing chain.
    QVERIFY(QDir().mkdir(env.root() + QLatin1String("/a")));
    QTest::qWait(50);
    QVERIFY(QDir().mkpath(env.root() + QLatin1String("/a/b/c")));
    QTest::qWait(50);
    QVERIFY(zoWriteFile(path, "x"));
    QVERIFY(rec.created.wait(signalTimeoutMs));
    QCOMPARE(rec.created.first().first().toString(), path);
}

void ZoDirWatchTest::replacedByRenameTwice()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("watched"), "v1");
    const QString neighbour = env.writeFile(QStringLiteral("neighbour"), "n");
    ZoDirWatch watch;
    watch.addFile(path);
    Recorder rec(&watch);

    QVERIFY(replaceByRename(path, "v2"));
    QVERIFY(rec.dirty.wait(signalTimeoutMs));
    QCOMPARE(rec.dirty.first().first().toString(), path);
    QTest::qWait(settleMs);
    // Writing the temporary file and touching a neighbour are not changes of the watched file.
    QVERIFY(zoWriteFile(neighbour, "changed"));
    QTest::qWait(settleMs);
    QCOMPARE(rec.total(), 1);

    // The second replacement is only seen if the watch moved to the new file.
    rec.clear();
    QVERIFY(replaceByRename(path, "v3"));
    QVERIFY(rec.dirty.wait(signalTimeoutMs));
    QTest::qWait(settleMs);
    QCOMPARE(rec.total(), 1);
}

void ZoDirWatchTest::editedInPlace()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("watched"), "v1");
    ZoDirWatch watch;
    watch.addFile(path);
    Recorder rec(&watch);

    // Appending keeps the same file, unlike a rename, so the change has to be noticed on the file
    // itself.
    QFile f(path);
    QVERIFY(f.open(QIODevice::Append));
    f.write("more");
    f.close();
    QVERIFY(rec.dirty.wait(signalTimeoutMs));
    // The number of dirty signals is left open, since a write and a close may be reported
    // separately.
    QCOMPARE(rec.created.count() + rec.deleted.count(), 0);
}

void ZoDirWatchTest::deletedAndRecreated()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("watched"), "v1");
    ZoDirWatch watch;
    watch.addFile(path);
    Recorder rec(&watch);

    QVERIFY(QFile::remove(path));
    QVERIFY(rec.deleted.wait(signalTimeoutMs));
    QVERIFY(zoWriteFile(path, "v2"));
    QVERIFY(rec.created.wait(signalTimeoutMs));
    QTest::qWait(settleMs);
    QCOMPARE(rec.dirty.count(), 0);
    QCOMPARE(rec.deleted.count(), 1);
    QCOMPARE(rec.created.count(), 1);
}

void ZoDirWatchTest::removeFileStopsSignals()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("watched"), "v1");
    ZoDirWatch watch;
    watch.addFile(path);
    watch.removeFile(path);
    QVERIFY(!watch.contains(path));
    Recorder rec(&watch);
    QVERIFY(replaceByRename(path, "v2"));
    QTest::qWait(settleMs);
    QCOMPARE(rec.total(), 0);
}

void ZoDirWatchTest::pathsAreNormalized()
{
    ZoTestEnvironment env;
    const QString path = env.writeFile(QStringLiteral("dir/watched"), "v1");
    ZoDirWatch watch;
    // An empty path is refused. The two calls below succeed but name the same file, so it is
    // listed once, in its clean form.
    QVERIFY(!watch.addFile(QString()));
    QVERIFY(watch.addFile(env.root() + QLatin1String("/dir/../dir/watched")));
    QVERIFY(watch.addFile(path));
    QCOMPARE(watch.files(), QStringList(path));
    QVERIFY(watch.contains(env.root() + QLatin1String("/dir/./watched")));
}

void ZoDirWatchTest::slotDeletingTheWatch()
{
    ZoTestEnvironment env;
    auto *watch = new ZoDirWatch;
    watch->addFile(env.root() + QLatin1String("/one"));
    watch->addFile(env.root() + QLatin1String("/two"));
    int calls = 0;
    connect(watch, &ZoDirWatch::created, this, [&]() {
        ++calls;
        delete watch;
    });
    QSignalSpy destroyed(watch, &QObject::destroyed);
    // Both files appear before the event loop runs, so one notice reports two creations.
    QVERIFY(zoWriteFile(env.root() + QLatin1String("/one"), "1"));
    QVERIFY(zoWriteFile(env.root() + QLatin1String("/two"), "2"));
    QVERIFY(destroyed.wait(signalTimeoutMs));
    QCOMPARE(calls, 1);
}

ZO_ISOLATED_TEST_MAIN(ZoDirWatchTest)
#include "tst_zodirwatch.moc"

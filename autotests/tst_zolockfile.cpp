// The lock file of builders and configuration writers: exclusion, waiters that get the lock as it
// is released, and a name that is never followed through a link.
#include "zoconfig.h"
#include "zoconfiggroup.h"
#include "zolockfile_p.h"
#include "zotestenvironment.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>
#include <QThread>

#include <cerrno>
#include <sys/file.h>
#include <sys/stat.h>

namespace
{
QByteArray fileContents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Holds an flock() of `path` the way any other program might, and lets go after `ms`.
class ForeignHolder : public QThread
{
public:
    ForeignHolder(const QString &path, int ms)
        : m_file(path)
        , m_ms(ms)
    {
        m_held = m_file.open(QIODevice::WriteOnly) && ::flock(m_file.handle(), LOCK_EX | LOCK_NB) == 0;
    }
    bool isHeld() const { return m_held; }

protected:
    void run() override
    {
        QThread::msleep(m_ms);
        m_file.close(); // releases the flock(); the file stays
    }

private:
    QFile m_file;
    int m_ms;
    bool m_held = false;
};
}

class ZoLockFileTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void excludesAndIsRemovedOnRelease();
    void waiterGetsTheLockWhenReleased_data();
    void waiterGetsTheLockWhenReleased();
    void nameIsNotFollowed_data();
    void nameIsNotFollowed();
    void configurationWriterWaitsForTheLock();
};

void ZoLockFileTest::excludesAndIsRemovedOnRelease()
{
    ZoTestEnvironment env;
    const QString path = env.root() + QStringLiteral("/file.lock");
    ZoLockFile first(path);
    ZoLockFile second(path);
    QVERIFY(first.tryLock());
    QVERIFY(!second.tryLock());
    QCOMPARE(second.error(), 0); // held elsewhere, not broken
    QVERIFY(!second.tryLock(30));
    // The file names its holder for lock files of the older kind.
    QVERIFY(fileContents(path).startsWith(QByteArray::number(QCoreApplication::applicationPid()) + '\n'));
    first.unlock();
    QVERIFY(!QFile::exists(path));
    QVERIFY(second.tryLock());
    second.unlock();
    QVERIFY(!QFile::exists(path));
}

void ZoLockFileTest::waiterGetsTheLockWhenReleased_data()
{
    QTest::addColumn<int>("timeoutMs");
    QTest::newRow("without limit") << -1;
    QTest::newRow("with a limit") << 20000;
}

void ZoLockFileTest::waiterGetsTheLockWhenReleased()
{
    // The holder is not one of ours: it neither removes the file nor writes into it.
    QFETCH(int, timeoutMs);
    ZoTestEnvironment env;
    const QString path = env.root() + QStringLiteral("/file.lock");
    ForeignHolder holder(path, 100);
    QVERIFY(holder.isHeld());
    holder.start();
    ZoLockFile lock(path);
    QVERIFY(lock.tryLock(timeoutMs));
    QVERIFY(holder.wait());
    QVERIFY(lock.isLocked());
}

void ZoLockFileTest::nameIsNotFollowed_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("link to a file") << QStringLiteral("link");
    QTest::newRow("dangling link") << QStringLiteral("dangling");
    QTest::newRow("pipe") << QStringLiteral("fifo");
}

void ZoLockFileTest::nameIsNotFollowed()
{
    QFETCH(QString, kind);
    ZoTestEnvironment env;
    const QString path = env.root() + QStringLiteral("/file.lock");
    const QString target = env.writeFile(QStringLiteral("target"), "not a lock\n");
    if (kind == QLatin1String("link")) {
        QVERIFY(QFile::link(target, path));
    } else if (kind == QLatin1String("dangling")) {
        QVERIFY(QFile::link(env.root() + QStringLiteral("/nowhere"), path));
    } else {
        QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    }
    ZoLockFile lock(path);
    QVERIFY(lock.tryLock());
    struct stat st;
    QCOMPARE(::lstat(QFile::encodeName(path).constData(), &st), 0);
    QVERIFY(S_ISREG(st.st_mode));
    QCOMPARE(fileContents(target), QByteArray("not a lock\n"));
    QVERIFY(!QFile::exists(env.root() + QStringLiteral("/nowhere")));
    lock.unlock();

    // A directory at the name is no lock and not removed.
    QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
    ZoLockFile blocked(path);
    QVERIFY(!blocked.tryLock(-1));
    QCOMPARE(blocked.error(), EISDIR);
    QVERIFY(QFileInfo(path + QStringLiteral("/inside")).isDir());
}

void ZoLockFileTest::configurationWriterWaitsForTheLock()
{
    // Another writer of the same file holds its lock for a moment: the write waits for it and
    // goes through as soon as it is released.
    ZoTestEnvironment env;
    const QString file = env.configHome() + QStringLiteral("/waitingrc");
    QVERIFY(QDir().mkpath(env.configHome()));
    ForeignHolder holder(file + QStringLiteral(".lock"), 200);
    QVERIFY(holder.isHeld());
    holder.start();
    ZoConfig config(QStringLiteral("waitingrc"), ZoConfig::SimpleConfig);
    ZoConfigGroup(&config, "Group").writeEntry("key", QStringLiteral("value"));
    QVERIFY(config.sync());
    QVERIFY(holder.wait());
    QVERIFY(fileContents(file).contains("key=value"));
}

ZO_ISOLATED_TEST_MAIN(ZoLockFileTest)
#include "tst_zolockfile.moc"

// How a client gets back on its feet: damaged cache files answered from the rebuilt file or
// refused, mappings of replaced files given back, what is not a file at the cache path, and
// source directories that disappear.
#include "varnexprobe/zovarnextestcache.h"
#include "zotestprocess.h"
#include "zoapplicationtrader.h"
#include "zomimetypetrader.h"
#include "zoservice.h"
#include "zoservicetypetrader.h"
#include "zotestcache.h"
#include "zotestenvironment.h"

#include <QDir>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSet>
#include <QTest>
#include <QThread>
#include <QtEndian>

#include <sys/stat.h>
#include <sys/time.h>

namespace
{
struct Result {
    int exitCode = -1;
    bool finished = false;
    QByteArray out;
    QByteArray err;
};

Result runTool(const QString &tool, const QStringList &arguments, int timeoutMs = 60000)
{
    QProcess process;
    process.start(ZoTestEnvironment::binaryPath(tool), arguments);
    Result result;
    result.finished = process.waitForFinished(timeoutMs) && process.exitStatus() == QProcess::NormalExit;
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

Result zoquery(const QStringList &arguments, int timeoutMs = 60000)
{
    return runTool(QStringLiteral("zoquery"), arguments, timeoutMs);
}

bool setTime(const QString &path, qint64 seconds)
{
    const struct timeval times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    return ::utimes(QFile::encodeName(path).constData(), times) == 0;
}

void putInt(QByteArray &bytes, qint64 pos, qint32 value)
{
    ZoTestCacheBytes::setIntAt(bytes, pos, value);
}

// The factory table behind the version: id to the position of the factory's header block.
QMap<int, int> factoryTable(const QByteArray &bytes)
{
    QMap<int, int> table;
    for (const ZoVarnexFormat::FactoryPosition &factory : ZoTestCacheBytes::factoryTable(bytes)) {
        table.insert(factory.id, factory.offset);
    }
    return table;
}

// Damage done to a sound cache file.
enum class Damage {
    CutAfterVersion,     // only the version is left
    CutInFactoryTable,
    UnknownFactoryId,    // the first factory of the table has an id no factory has
    CutInServiceTypes,   // a little of the service type factory is left
    CutInMimeTypes,
    CutBeforeServices,
    ServiceDictionaryOutside, // the services' desktop-name dictionary lies past the end
    OfferTableOutside,   // the offer table starts past the end
    ServiceTypeCountTooBig, // the service types' offset list claims more entries than allowed
    MimeDictionaryOutside,
};

QByteArray damaged(const QByteArray &sound, Damage damage)
{
    const QMap<int, int> table = factoryTable(sound);
    const int services = table.value(FactoryService);
    const int serviceTypes = table.value(FactoryServiceType);
    QByteArray bytes = sound;
    switch (damage) {
    case Damage::CutAfterVersion:
        return bytes.left(int(ZoVarnexFormat::FactoryTablePosition));
    case Damage::CutInFactoryTable:
        return bytes.left(int(ZoVarnexFormat::factoryTableEntryPosition(2)));
    case Damage::UnknownFactoryId:
        putInt(bytes, ZoVarnexFormat::factoryTableEntryPosition(0), 123);
        return bytes;
    case Damage::CutInServiceTypes:
        return bytes.left(serviceTypes + 100);
    case Damage::CutInMimeTypes:
        return bytes.left(table.value(FactoryMimeType) + 1000);
    case Damage::CutBeforeServices:
        return bytes.left(services + 10);
    case Damage::ServiceDictionaryOutside:
        putInt(bytes, ZoVarnexFormat::serviceFactoryFieldPosition(services, ZoVarnexFormat::ServiceFactoryField::DesktopNameDict),
               bytes.size() + 64);
        return bytes;
    case Damage::OfferTableOutside:
        putInt(bytes, ZoVarnexFormat::serviceFactoryFieldPosition(services, ZoVarnexFormat::ServiceFactoryField::OfferTable),
               bytes.size() + 16);
        return bytes;
    case Damage::ServiceTypeCountTooBig:
        putInt(bytes, ZoTestCacheBytes::factoryHeader(bytes, serviceTypes).entryListOffset, 8193);
        return bytes;
    case Damage::MimeDictionaryOutside:
        putInt(bytes, ZoVarnexFormat::factoryHeaderFieldPosition(table.value(FactoryMimeType), ZoVarnexFormat::FactoryHeaderField::Dictionary),
               0x7FFFFFFF);
        return bytes;
    }
    return bytes;
}

void addDamageRows(const QStringList &commands)
{
    const struct {
        const char *name;
        Damage damage;
    } damages[] = {
        {"cut after the version", Damage::CutAfterVersion},
        {"cut in the factory table", Damage::CutInFactoryTable},
        {"unknown factory id", Damage::UnknownFactoryId},
        {"cut in the service types", Damage::CutInServiceTypes},
        {"cut in the MIME types", Damage::CutInMimeTypes},
        {"cut before the services", Damage::CutBeforeServices},
        {"service dictionary outside", Damage::ServiceDictionaryOutside},
        {"offer table outside", Damage::OfferTableOutside},
        {"service type count too big", Damage::ServiceTypeCountTooBig},
        {"MIME dictionary outside", Damage::MimeDictionaryOutside},
    };
    for (const auto &row : damages) {
        for (const QString &command : commands) {
            QTest::newRow(qPrintable(QStringLiteral("%1: %2").arg(QLatin1String(row.name), command)))
                << int(row.damage) << command.split(QLatin1Char(' '));
        }
    }
}

// What a client asks, as text; computed on a thread of its own, so that every answer comes from a
// cache object that has met no damage before.
struct Answers {
    QStringList mime;
    QStringList apps;
    QString preferred;
    QStringList plugins;
    bool unrepaired = false;
};

QStringList ids(const QList<ZoServicePtr> &services)
{
    QStringList list;
    for (const ZoServicePtr &service : services) {
        list.append(service->storageId());
    }
    return list;
}

Answers askOnNewThread()
{
    Answers answers;
    QThread *thread = QThread::create([&answers] {
        answers.mime = ids(ZoMimeTypeTrader::self()->query(QStringLiteral("text/plain")));
        answers.apps = ids(ZoApplicationTrader::query());
        const ZoServicePtr preferred = ZoApplicationTrader::preferredService(QStringLiteral("text/plain"));
        answers.preferred = preferred ? preferred->storageId() : QString();
        answers.plugins = ids(ZoServiceTypeTrader::self()->query(QStringLiteral("ZoTest/Viewer")));
        answers.unrepaired = ZoVarnex::hasUnrepairedDamage();
    });
    thread->start();
    thread->wait();
    delete thread;
    return answers;
}

// Stands in for a builder that keeps writing the same damaged file.
QByteArray s_rewritten;
bool rewriteDamage(bool)
{
    return zoWriteFile(ZoVarnex::absoluteFilePath(), s_rewritten);
}

// The distinct files of `path` (the cache as it was at some time) this process has mapped.
int mappedFilesOf(const QString &path)
{
    QSet<QByteArray> inodes;
    const QList<QByteArray> lines = zoReadFile(QStringLiteral("/proc/self/maps")).split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        if (fields.size() >= 6 && fields.at(5) == QFile::encodeName(path)) {
            inodes.insert(fields.at(4));
        }
    }
    return inodes.size();
}

const char desktopEntry[] = "[Desktop Entry]\nType=Application\nName=Added\nExec=added\n";
}

class ZoVarnexRecoveryTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void damagedCacheThroughTheTool_data();
    void damagedCacheThroughTheTool();
    void damagedCacheInProcess_data();
    void damagedCacheInProcess();
    void damageThatStays();
    void replacedMappingsAreGivenBack();
    void fifoAtTheCachePath();
    void removedApplicationsDirectory();

private:
    // The fixture's cache, built by the tool.
    QByteArray buildSoundCache();
    std::unique_ptr<ZoTestEnvironment> m_env;
};

void ZoVarnexRecoveryTest::init()
{
    m_env.reset(new ZoTestEnvironment);
    m_env->setEnv("XDG_CURRENT_DESKTOP", "ZOX");
    QVERIFY(m_env->copyFixture(QStringLiteral("traders"), QStringLiteral("usr/share")));
}

void ZoVarnexRecoveryTest::cleanup()
{
    m_env.reset();
}

QByteArray ZoVarnexRecoveryTest::buildSoundCache()
{
    const Result built = runTool(QStringLiteral("zobuildvarnex5"), {QStringLiteral("--quiet")});
    if (!built.finished || built.exitCode != 0) {
        return QByteArray();
    }
    return zoReadFile(m_env->cacheFile());
}

void ZoVarnexRecoveryTest::damagedCacheThroughTheTool_data()
{
    QTest::addColumn<int>("damage");
    QTest::addColumn<QStringList>("arguments");
    addDamageRows({QStringLiteral("apps"), QStringLiteral("mime text/plain"), QStringLiteral("default text/plain"),
                   QStringLiteral("type ZoTest/Viewer")});
}

// Each query answers as from the sound file (it met the damage, had the file rebuilt and asked
// again), or fails with exit 1 saying so; it never gives a partial answer as a whole one.
void ZoVarnexRecoveryTest::damagedCacheThroughTheTool()
{
    QFETCH(int, damage);
    QFETCH(QStringList, arguments);
    const QByteArray sound = buildSoundCache();
    QVERIFY(!sound.isEmpty());
    const Result expected = zoquery(arguments);
    QCOMPARE(expected.exitCode, 0);
    QVERIFY(!expected.out.isEmpty());

    QVERIFY(zoWriteFile(m_env->cacheFile(), damaged(sound, Damage(damage))));
    const Result result = zoquery(arguments);
    QVERIFY(result.finished);
    if (result.exitCode == 1) {
        QVERIFY2(result.err.contains("damaged"), result.err.constData());
        QVERIFY(result.out.isEmpty());
    } else {
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.out, expected.out);
    }
    // The next client finds a sound file.
    QCOMPARE(zoquery(arguments).out, expected.out);
}

void ZoVarnexRecoveryTest::damagedCacheInProcess_data()
{
    QTest::addColumn<int>("damage");
    QTest::addColumn<QStringList>("arguments"); // unused: every question is asked
    addDamageRows({QStringLiteral("all questions")});
}

void ZoVarnexRecoveryTest::damagedCacheInProcess()
{
    QFETCH(int, damage);
    const QByteArray sound = buildSoundCache();
    QVERIFY(!sound.isEmpty());
    const Answers expected = askOnNewThread();
    QVERIFY(!expected.unrepaired);
    QVERIFY(!expected.mime.isEmpty());
    QVERIFY(!expected.apps.isEmpty());
    QVERIFY(!expected.plugins.isEmpty());

    QVERIFY(zoWriteFile(m_env->cacheFile(), damaged(sound, Damage(damage))));
    MessageCounter messages;
    const Answers answers = askOnNewThread();
    QCOMPARE(answers.mime, expected.mime);
    QCOMPARE(answers.apps, expected.apps);
    QCOMPARE(answers.preferred, expected.preferred);
    QCOMPARE(answers.plugins, expected.plugins);
    QVERIFY(!answers.unrepaired);
}

// When the rebuilt file is as damaged as the first, the lookup does not go round in circles: it
// answers once more, from what it could read, and the damage stays reported.
void ZoVarnexRecoveryTest::damageThatStays()
{
    const QByteArray sound = buildSoundCache();
    QVERIFY(!sound.isEmpty());
    s_rewritten = damaged(sound, Damage::OfferTableOutside);
    QVERIFY(zoWriteFile(m_env->cacheFile(), s_rewritten));
    const ZoVarnexPrivate::RecreateHook builder = ZoVarnexPrivate::recreateHook();
    const ZoVarnexPrivate::ExtraFilesHook extraFiles = ZoVarnexPrivate::extraFilesHook();
    ZoVarnexPrivate::setBuilderHooks(rewriteDamage, extraFiles);
    MessageCounter messages;
    const Answers answers = askOnNewThread();
    ZoVarnexPrivate::setBuilderHooks(builder, extraFiles);
    QVERIFY(answers.unrepaired);
    QVERIFY(messages.warnings() > 0);
}

// A client without listeners rebuilds a stale cache in the middle of its lookups, again and again;
// what the old file's factories read from is given back by the next lookup.
void ZoVarnexRecoveryTest::replacedMappingsAreGivenBack()
{
    QVERIFY(!buildSoundCache().isEmpty());
    const QString applications = m_env->dataDir() + QStringLiteral("/applications/");
    const int savedInterval = zovarnex_ms_between_checks;
    zovarnex_ms_between_checks = 0;
    int found = 0;
    int mostMapped = 0;
    // Each round moves the directory's time on by a second, past what the last build recorded.
    const qint64 startSeconds = QFileInfo(applications).lastModified().toSecsSinceEpoch() + 1;
    QThread *client = QThread::create([&] {
        for (int i = 1; i <= 20; ++i) {
            const QString name = QStringLiteral("added%1").arg(i);
            m_env->writeFile(QStringLiteral("usr/share/applications/%1.desktop").arg(name), desktopEntry);
            setTime(applications, startSeconds + i);
            found += ZoService::serviceByDesktopName(name) ? 1 : 0;
            // Something of the file in use, so that its factories are busy when the next rebuild comes.
            ZoMimeTypeTrader::self()->query(QStringLiteral("text/plain"));
            mostMapped = qMax(mostMapped, mappedFilesOf(m_env->cacheFile()));
        }
    });
    client->start();
    client->wait();
    delete client;
    zovarnex_ms_between_checks = savedInterval;
    QCOMPARE(found, 20);
    QVERIFY2(mostMapped <= 2, qPrintable(QStringLiteral("%1 mappings").arg(mostMapped)));
}

// A FIFO at the cache path would block every client in open(); it is no cache, and the query
// answers from the file built in its place.
void ZoVarnexRecoveryTest::fifoAtTheCachePath()
{
    QVERIFY(!buildSoundCache().isEmpty());
    const Result expected = zoquery({QStringLiteral("apps")});
    QVERIFY(!expected.out.isEmpty());
    QVERIFY(QFile::remove(m_env->cacheFile()));
    QCOMPARE(::mkfifo(QFile::encodeName(m_env->cacheFile()).constData(), 0600), 0);

    const Result result = zoquery({QStringLiteral("apps")}, 20000);
    QVERIFY2(result.finished, "the query hangs on the FIFO");
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, expected.out);
}

// Removing a directory changes its parent, which the cache does not record; the directory's own
// absence makes the cache stale.
void ZoVarnexRecoveryTest::removedApplicationsDirectory()
{
    m_env->writeFile(QStringLiteral("home/.local/share/applications/mine.desktop"), desktopEntry);
    QVERIFY(!buildSoundCache().isEmpty());
    QVERIFY(zoquery({QStringLiteral("apps")}).out.contains("mine.desktop"));

    QVERIFY(QDir(m_env->dataHome() + QStringLiteral("/applications")).removeRecursively());
    const Result result = zoquery({QStringLiteral("apps")});
    QCOMPARE(result.exitCode, 0);
    QVERIFY(!result.out.contains("mine.desktop"));
    QVERIFY(result.out.contains("editor.desktop"));
}

ZO_ISOLATED_TEST_MAIN(ZoVarnexRecoveryTest)
#include "tst_zovarnexrecovery.moc"

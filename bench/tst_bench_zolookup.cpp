// Cost of a client's single lookups and of the staleness check every lookup may run, in-process
// on a cache built from a generated tree of 10 000 applications.
//
// The tree is ZO_BENCH_CORPUS when set (a folder made by gen-corpus), else one made in a
// temporary folder by the program ZO_GEN_CORPUS (default /work/shared/tools/gen-corpus) with
// ZO_BENCH_APPS applications (default 10000).
#include "zotestenvironment.h"

#include "zoservice.h"
#include "zovarnex.h"

#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace
{
// Each timed lookup block makes this many calls: the figure per iteration divided by it is the
// cost of one call.
constexpr int CallsPerBlock = 100;

QString corpusGenerator()
{
    const QByteArray configured = qgetenv("ZO_GEN_CORPUS");
    return configured.isEmpty() ? QStringLiteral("/work/shared/tools/gen-corpus") : QString::fromLocal8Bit(configured);
}

enum class Lookup {
    DesktopName,
    MenuId,
    DesktopPath,
    StorageId,
};
}
Q_DECLARE_METATYPE(Lookup)

class ZoLookupBench : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void lookup_data();
    void lookup();
    void stalenessCheck();
    void cleanupTestCase();

private:
    std::unique_ptr<ZoTestEnvironment> m_env;
    QTemporaryDir m_corpusDir;
    ZoServicePtr m_app;
    ZoServicePtr m_plugin;
    int m_savedInterval = 0;
};

void ZoLookupBench::initTestCase()
{
    QString corpus = QString::fromLocal8Bit(qgetenv("ZO_BENCH_CORPUS"));
    if (corpus.isEmpty()) {
        const QByteArray apps = qgetenv("ZO_BENCH_APPS").isEmpty() ? QByteArray("10000") : qgetenv("ZO_BENCH_APPS");
        corpus = m_corpusDir.path() + QStringLiteral("/corpus");
        QProcess gen;
        gen.start(corpusGenerator(), {QStringLiteral("--apps"), QString::fromLatin1(apps), QStringLiteral("--out"), corpus});
        if (!gen.waitForFinished(600000) || gen.exitCode() != 0) {
            QSKIP("no corpus: set ZO_BENCH_CORPUS or ZO_GEN_CORPUS");
        }
    }
    m_env.reset(new ZoTestEnvironment);
    m_env->setEnv("XDG_DATA_DIRS", (corpus + QStringLiteral("/share")).toLocal8Bit());
    m_env->setEnv("XDG_CONFIG_DIRS", (corpus + QStringLiteral("/config")).toLocal8Bit());
    m_env->setEnv("PATH", qgetenv("PATH") + ':' + (corpus + QStringLiteral("/bin")).toLocal8Bit());

    // Builds the cache (outside the timing).
    ZoVarnex::self()->ensureCacheValid();
    QVERIFY(QFileInfo::exists(ZoVarnex::absoluteFilePath()));
    QDirIterator apps(corpus + QStringLiteral("/share/applications"), {QStringLiteral("*.desktop")}, QDir::Files);
    while (apps.hasNext() && !m_app) {
        m_app = ZoService::serviceByDesktopName(QFileInfo(apps.next()).completeBaseName());
    }
    QDirIterator plugins(corpus + QStringLiteral("/share/zoservices5"), {QStringLiteral("*.desktop")}, QDir::Files,
                         QDirIterator::Subdirectories);
    while (plugins.hasNext() && !m_plugin) {
        m_plugin = ZoService::serviceByDesktopName(QFileInfo(plugins.next()).completeBaseName());
    }
    if (!m_app) {
        QSKIP("no application in the cache");
    }
    // Every lookup then runs the full staleness check, as the first lookup after each interval does.
    m_savedInterval = zovarnex_ms_between_checks;
}

void ZoLookupBench::cleanupTestCase()
{
    zovarnex_ms_between_checks = m_savedInterval;
}

void ZoLookupBench::lookup_data()
{
    QTest::addColumn<Lookup>("lookup");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected"); // entry path of the answer, empty for none
    const auto rows = [](const char *what, const ZoServicePtr &service) {
        if (!service) {
            return;
        }
        const auto row = [what](const char *by) -> QTestData & {
            return QTest::newRow(QByteArray(QByteArray(what) + " by " + by).constData());
        };
        row("desktop name") << Lookup::DesktopName << service->desktopEntryName() << service->entryPath();
        row("entry path") << Lookup::DesktopPath << service->entryPath() << service->entryPath();
        row("storage id") << Lookup::StorageId << service->storageId() << service->entryPath();
        if (!service->menuId().isEmpty()) {
            row("menu id") << Lookup::MenuId << service->menuId() << service->entryPath();
        }
    };
    rows("application", m_app);
    rows("plugin", m_plugin);
    QTest::newRow("miss by desktop name") << Lookup::DesktopName << QStringLiteral("no-such-service-here") << QString();
    QTest::newRow("miss by storage id") << Lookup::StorageId << QStringLiteral("no-such-service-here.desktop")
                                        << QString();
}

void ZoLookupBench::lookup()
{
    QFETCH(Lookup, lookup);
    QFETCH(QString, key);
    QFETCH(QString, expected);
    ZoServicePtr service;
    QBENCHMARK {
        for (int i = 0; i < CallsPerBlock; ++i) {
            switch (lookup) {
            case Lookup::DesktopName:
                service = ZoService::serviceByDesktopName(key);
                break;
            case Lookup::MenuId:
                service = ZoService::serviceByMenuId(key);
                break;
            case Lookup::DesktopPath:
                service = ZoService::serviceByDesktopPath(key);
                break;
            case Lookup::StorageId:
                service = ZoService::serviceByStorageId(key);
                break;
            }
        }
    }
    QCOMPARE(service ? service->entryPath() : QString(), expected);
}

// The check a lookup runs once per interval: every recorded directory tree and extra file.
void ZoLookupBench::stalenessCheck()
{
    zovarnex_ms_between_checks = 0;
    ZoServicePtr service;
    QBENCHMARK {
        service = ZoService::serviceByDesktopName(m_app->desktopEntryName());
    }
    zovarnex_ms_between_checks = m_savedInterval;
    QVERIFY(service);
    QCOMPARE(ZoVarnex::self()->allResourceDirs().isEmpty(), false);
}

ZO_ISOLATED_TEST_MAIN(ZoLookupBench)
#include "tst_bench_zolookup.moc"

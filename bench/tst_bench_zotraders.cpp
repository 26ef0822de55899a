// Cost of the lookups a client makes most, in-process on a cache built from a generated tree of
// 10 000 applications: a service by desktop name, and the applications for text/plain.
//
// The tree is ZO_BENCH_CORPUS when set (a folder made by gen-corpus), else one made in a
// temporary folder by the program ZO_GEN_CORPUS (default /work/shared/tools/gen-corpus) with
// ZO_BENCH_APPS applications (default 10000).
#include "zotestenvironment.h"
// The cache writer of the tests needs the internals that only builds with tests export.
#if defined(ZOSERVICE_BUILD_TESTS)
#include "../autotests/tst_zoservicecache.h"
#define ZO_BENCH_HAVE_WRITER 1
#endif

#include "zoapplicationtrader.h"
#include "zomimetypetrader.h"
#include "zoservice.h"
#include "zoservicetypetrader.h"
#include "zovarnex.h"

#include <QDir>
#include <QHash>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace
{
// Each timed block of the desktop-name lookup makes this many calls, so the figure per iteration
// divided by it is the cost of one call; the other blocks make one call.
constexpr int CallsPerBlock = 100;

#ifdef ZO_BENCH_HAVE_WRITER
/*
 * While the builder leaves applications out, the same corpus's application files written into a
 * cache with the test writer: every valid file one service (menu id from its path), one
 * "Application" offer each and one offer per declared MIME type, preferences as declared.
 */
bool writeApplicationCache(const QString &corpus, const QString &path)
{
    using namespace ZoServiceTestCache;
    Writer writer;
    writer.addServiceType(QStringLiteral("application.desktop"));
    QList<OfferRecord> applications;
    QHash<QString, QList<OfferRecord>> byMimeType;
    const QString root = corpus + QStringLiteral("/share/applications/");
    QDirIterator it(root, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        ZoServicePtr service(new ZoService(file));
        if (!service->isValid()) {
            continue;
        }
        service->setMenuId(file.mid(root.size()).replace(QLatin1Char('/'), QLatin1Char('-')));
        writer.addService(service);
        applications.append({service, service->initialPreference(), 0});
        for (const QString &type : service->serviceTypes()) {
            if (type.contains(QLatin1Char('/'))) {
                byMimeType[type].append({service, service->initialPreference(), 0});
            }
        }
    }
    writer.addOffers(QStringLiteral("Application"), applications);
    for (auto i = byMimeType.cbegin(); i != byMimeType.cend(); ++i) {
        writer.addOffers(i.key(), i.value());
    }
    if (!writer.write(path)) {
        return false;
    }
    reopenCache();
    return true;
}
#endif

QString corpusGenerator()
{
    const QByteArray configured = qgetenv("ZO_GEN_CORPUS");
    return configured.isEmpty() ? QStringLiteral("/work/shared/tools/gen-corpus") : QString::fromLocal8Bit(configured);
}
}

class ZoTradersBench : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void serviceByDesktopName_data();
    void serviceByDesktopName();
    void mimeTypeQuery_data();
    void mimeTypeQuery();
    void applicationsByMimeType();
    void serviceTypeQuery();

private:
    std::unique_ptr<ZoTestEnvironment> m_env;
    QTemporaryDir m_corpusDir;
    QString m_appName;
    QString m_pluginName;
};

void ZoTradersBench::initTestCase()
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
#ifdef ZO_BENCH_HAVE_WRITER
    if (ZoApplicationTrader::query().isEmpty()) {
        qInfo("the builder left the applications out: timing a cache written from the same files instead");
        QVERIFY(writeApplicationCache(corpus, m_env->cacheFile()));
    }
#endif
    QDirIterator apps(corpus + QStringLiteral("/share/applications"), {QStringLiteral("*.desktop")}, QDir::Files);
    while (apps.hasNext() && m_appName.isEmpty()) {
        const QString name = QFileInfo(apps.next()).completeBaseName();
        if (ZoService::serviceByDesktopName(name)) {
            m_appName = name;
        }
    }
    QDirIterator plugins(corpus + QStringLiteral("/share/zoservices5"), {QStringLiteral("*.desktop")}, QDir::Files,
                         QDirIterator::Subdirectories);
    while (plugins.hasNext() && m_pluginName.isEmpty()) {
        const QString name = QFileInfo(plugins.next()).completeBaseName();
        if (ZoService::serviceByDesktopName(name)) {
            m_pluginName = name;
        }
    }
}

void ZoTradersBench::serviceByDesktopName_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("found");
    if (!m_appName.isEmpty()) {
        QTest::newRow("application") << m_appName << true;
    }
    if (!m_pluginName.isEmpty()) {
        QTest::newRow("plugin") << m_pluginName << true;
    }
    QTest::newRow("miss") << QStringLiteral("no-such-service-here") << false;
}

void ZoTradersBench::serviceByDesktopName()
{
    QFETCH(QString, name);
    QFETCH(bool, found);
    ZoServicePtr service;
    QBENCHMARK {
        for (int i = 0; i < CallsPerBlock; ++i) {
            service = ZoService::serviceByDesktopName(name);
        }
    }
    QCOMPARE(bool(service), found);
}

void ZoTradersBench::mimeTypeQuery_data()
{
    QTest::addColumn<QString>("mimeType");
    QTest::newRow("text/plain") << QStringLiteral("text/plain");
    QTest::newRow("image/png") << QStringLiteral("image/png");
    QTest::newRow("x-scheme-handler/https") << QStringLiteral("x-scheme-handler/https");
}

void ZoTradersBench::mimeTypeQuery()
{
    QFETCH(QString, mimeType);
    if (ZoMimeTypeTrader::self()->query(mimeType).isEmpty()) {
        QSKIP("no applications for this type in the cache");
    }
    QList<ZoServicePtr> services;
    QBENCHMARK {
        services = ZoMimeTypeTrader::self()->query(mimeType);
    }
    QVERIFY(!services.isEmpty());
}

void ZoTradersBench::applicationsByMimeType()
{
    ZoServicePtr preferred;
    QBENCHMARK {
        preferred = ZoApplicationTrader::preferredService(QStringLiteral("text/plain"));
    }
    if (!preferred) {
        QSKIP("no application for text/plain in the cache");
    }
}

void ZoTradersBench::serviceTypeQuery()
{
    if (ZoServiceTypeTrader::self()->defaultOffers(QStringLiteral("ZoTest/Plugin")).isEmpty()) {
        QSKIP("no plugins in this cache");
    }
    QList<ZoServicePtr> services;
    QBENCHMARK {
        services = ZoServiceTypeTrader::self()->query(QStringLiteral("ZoTest/Plugin"), QStringLiteral("[X-ZOX-Weight] > 10"));
    }
    QVERIFY(!services.isEmpty());
}

ZO_ISOLATED_TEST_MAIN(ZoTradersBench)
#include "tst_bench_zotraders.moc"

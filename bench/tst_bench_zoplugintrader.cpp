// Cost of finding plugins with ZoPluginTrader::query over a directory of plugin libraries (copies
// of one test plugin under other names, so that every copy has an id of its own): warm, in this
// process, for 100, 500 and 1000 libraries, to show the cost per plugin; and cold, the first
// query of a new process over 500 libraries (target: under 50 ms). Each copy is read by its
// metadata only; the benchmark checks that no plugin was loaded.
#include "zoplugintrader.h"
#include "zotestenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>

namespace
{
const QString pluginSource = QStringLiteral(ZO_BENCH_PLUGIN);
const QString serviceType = QStringLiteral("ZoTest/Other");
// Evaluated for every plugin, true for all of them.
const QString constraint = QStringLiteral("not exist [X-Bench-Missing]");
constexpr int ColdPlugins = 500;
constexpr int ColdRuns = 7;

// root/plugins-N/zobench holding N copies.
QString makePluginDirectory(const QString &root, int count)
{
    const QString dir = root + QStringLiteral("/plugins-%1/zobench").arg(count);
    QDir().mkpath(dir);
    for (int i = 0; i < count; ++i) {
        QFile::copy(pluginSource, dir + QStringLiteral("/zobench%1.so").arg(i, 4, 10, QLatin1Char('0')));
    }
    return dir;
}

// The child of the cold run: one query in a fresh process, its time on standard output.
int runColdChild(const QString &dir)
{
    QElapsedTimer timer;
    timer.start();
    const int found = ZoPluginTrader::self()->query(dir, serviceType, constraint).size();
    const qint64 ns = timer.nsecsElapsed();
    std::printf("%d %lld\n", found, static_cast<long long>(ns));
    return 0;
}
}

class ZoPluginTraderBench : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY2(QFile::exists(pluginSource), qPrintable(pluginSource));
        QVERIFY(m_dir.isValid());
        m_marker = m_dir.path() + QStringLiteral("/loaded");
        qputenv("ZO_TEST_PLUGIN_MARKER", QFile::encodeName(m_marker));
        for (int count : {100, 500, 1000}) {
            m_dirs.insert(count, makePluginDirectory(m_dir.path(), count));
        }
    }

    void cleanupTestCase() { QVERIFY2(!QFile::exists(m_marker), "a plugin was loaded"); }

    void warmQuery_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("100 plugins") << 100;
        QTest::newRow("500 plugins") << 500;
        QTest::newRow("1000 plugins") << 1000;
    }

    void warmQuery()
    {
        QFETCH(int, count);
        const QString dir = m_dirs.value(count);
        ZoPluginTrader::self()->query(dir, serviceType, constraint);
        int found = 0;
        QBENCHMARK {
            found = ZoPluginTrader::self()->query(dir, serviceType, constraint).size();
        }
        QCOMPARE(found, count);
    }

    // A new process per run; the figures are the median of the in-process time of the first query
    // and of the whole process (start, library loading, query, exit).
    void coldQuery()
    {
        const QString dir = m_dirs.value(ColdPlugins);
        QList<double> queryMs;
        QList<double> processMs;
        for (int run = 0; run < ColdRuns; ++run) {
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(QStringLiteral("ZO_BENCH_COLD_DIR"), dir);
            child.setProcessEnvironment(environment);
            QElapsedTimer timer;
            timer.start();
            child.start(QCoreApplication::applicationFilePath(), QStringList());
            QVERIFY(child.waitForFinished(60000));
            processMs.append(timer.nsecsElapsed() / 1e6);
            const QList<QByteArray> fields = child.readAllStandardOutput().trimmed().split(' ');
            QCOMPARE(fields.size(), 2);
            QCOMPARE(fields.at(0).toInt(), ColdPlugins);
            queryMs.append(fields.at(1).toLongLong() / 1e6);
        }
        std::sort(queryMs.begin(), queryMs.end());
        std::sort(processMs.begin(), processMs.end());
        qInfo("cold query of %d plugins: median %.2f ms (min %.2f, max %.2f); whole process: median %.2f ms",
              ColdPlugins, queryMs.at(ColdRuns / 2), queryMs.first(), queryMs.last(), processMs.at(ColdRuns / 2));
        QVERIFY(!QFile::exists(m_marker));
    }

private:
    QTemporaryDir m_dir;
    QString m_marker;
    QHash<int, QString> m_dirs;
};

int main(int argc, char **argv)
{
    ZoTestEnvironment processEnvironment;
    QCoreApplication app(argc, argv);
    const QString coldDir = qEnvironmentVariable("ZO_BENCH_COLD_DIR");
    if (!coldDir.isEmpty()) {
        return runColdChild(coldDir);
    }
    ZoPluginTraderBench bench;
    return QTest::qExec(&bench, argc, argv);
}

#include "tst_bench_zoplugintrader.moc"

// Every saved fuzz input runs through its target again: the seeds of fuzz/corpus/NAME and every
// input that once made a target crash or fail, kept in fuzz/regressions/NAME. Each target runs in a
// replay process of its own, in an isolated tree, so that a crash fails its row with the output
// naming the input.
#include "zotestenvironment.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

namespace
{
QString fuzzDir()
{
    return QDir::cleanPath(ZoTestEnvironment::fixturePath(QStringLiteral("../../fuzz")));
}

QString replayProgram()
{
    return ZoTestEnvironment::binaryPath(QStringLiteral("zofuzzreplay"));
}
}

class ZoFuzzRegressionsTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void savedInputs_data();
    void savedInputs();
};

void ZoFuzzRegressionsTest::savedInputs_data()
{
    QTest::addColumn<QString>("target");
    QProcess list;
    list.start(replayProgram(), {QStringLiteral("--list")});
    QVERIFY2(list.waitForFinished(60000) && list.exitCode() == 0, qPrintable(list.errorString()));
    const QStringList targets = QString::fromUtf8(list.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY(targets.size() >= 5);
    for (const QString &target : targets) {
        QTest::newRow(qPrintable(target)) << target;
    }
}

void ZoFuzzRegressionsTest::savedInputs()
{
    QFETCH(QString, target);
    QStringList args{target};
    for (const char *kind : {"corpus", "regressions"}) {
        const QString dir = fuzzDir() + QLatin1Char('/') + QLatin1String(kind) + QLatin1Char('/') + target;
        if (QFileInfo(dir).isDir()) {
            args.append(dir);
        }
    }
    QProcess replay;
    replay.setProcessChannelMode(QProcess::MergedChannels);
    replay.start(replayProgram(), args);
    QVERIFY2(replay.waitForFinished(500000), "the replay did not finish");
    const QByteArray output = replay.readAll();
    QVERIFY2(replay.exitStatus() == QProcess::NormalExit && replay.exitCode() == 0, output.constData());
    QVERIFY2(output.contains(" inputs ran"), output.constData());
}

ZO_ISOLATED_TEST_MAIN(ZoFuzzRegressionsTest)
#include "tst_zofuzzregressions.moc"

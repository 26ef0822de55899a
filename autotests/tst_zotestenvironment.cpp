// The isolated XDG tree every test runs in: nothing may leak to or from the real home.
#include "zotestenvironment.h"

#include <QMimeDatabase>
#include <QStandardPaths>
#include <QTest>

// Checks that a ZoTestEnvironment points the standard data, config and cache locations and
// ZOXVARNEX into its own tree, and that destroying it puts the earlier variables back. Each slot
// constructs its own environment; nestedEnvironmentsRestore also relies on one already being in
// force outside, because it expects ZOXVARNEX to be set again after the inner one is gone.
class ZoTestEnvironmentTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void locationsPointIntoTheTree()
    {
        ZoTestEnvironment env;
        QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation), env.dataHome());
        QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation), env.configHome());
        QCOMPARE(QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation), env.cacheHome());
        for (const QString &dir : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
            QVERIFY2(dir.startsWith(env.root()), qPrintable(dir));
        }
        QCOMPARE(qgetenv("ZOXVARNEX"), QFile::encodeName(env.cacheFile()));
    }

    void mimeDatabaseIsReachable()
    {
        ZoTestEnvironment env;
        QVERIFY(QMimeDatabase().mimeTypeForName(QStringLiteral("text/plain")).isValid());
    }

    void nestedEnvironmentsRestore()
    {
        const QByteArray outerHome = qgetenv("HOME");
        {
            ZoTestEnvironment inner(ZoTestEnvironment::NoCacheOverride);
            QVERIFY(qgetenv("HOME") != outerHome);
            QVERIFY(!qEnvironmentVariableIsSet("ZOXVARNEX"));
            // XDG_CURRENT_DESKTOP must be unset outside, since the check after the block expects
            // the destructor to remove it again.
            inner.setEnv("XDG_CURRENT_DESKTOP", "A:B");
        }
        QCOMPARE(qgetenv("HOME"), outerHome);
        QVERIFY(!qEnvironmentVariableIsSet("XDG_CURRENT_DESKTOP"));
        QVERIFY(qEnvironmentVariableIsSet("ZOXVARNEX"));
    }
};

ZO_ISOLATED_TEST_MAIN(ZoTestEnvironmentTest)
#include "tst_zotestenvironment.moc"

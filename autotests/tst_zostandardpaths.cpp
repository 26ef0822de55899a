// Location lookups ignore XDG variables that are not absolute paths: a relative *_HOME stands
// for its default below the home directory, relative list entries are skipped, and nothing is
// ever looked up or created relative to the working directory.
#include "zoconfig.h"
#include "zostandardpaths_p.h"
#include "zotestenvironment.h"

#include <QDir>
#include <QTest>

namespace
{
// Runs in its own directory, which holds everything a relative value could name.
class WorkingDirectory
{
public:
    // Stores the old directory in the initializer list, before the body changes it. The current
    // directory belongs to the whole process, so the object must live as long as the lookups under
    // test.
    explicit WorkingDirectory(const QString &dir)
        : m_saved(QDir::currentPath())
    {
        QDir::setCurrent(dir);
    }
    // Locals are destroyed in reverse order, so an object declared after the environment goes back
    // to the old directory while the environment still exists.
    ~WorkingDirectory() { QDir::setCurrent(m_saved); }

private:
    QString m_saved;
};
}

class ZoStandardPathsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs the _data slot first, then the test of the same name once for each row.
    void relativeHomeIsTheDefault_data();
    void relativeHomeIsTheDefault();
    void relativeListEntriesAreSkipped();
    void validVariablesAreQtsOwn();
};

void ZoStandardPathsTest::relativeHomeIsTheDefault_data()
{
    QTest::addColumn<QByteArray>("variable");
    QTest::addColumn<int>("location");
    QTest::addColumn<QString>("expected"); // below HOME

    QTest::newRow("config") << QByteArray("XDG_CONFIG_HOME") << int(QStandardPaths::GenericConfigLocation)
                            << QStringLiteral("/.config");
    QTest::newRow("data") << QByteArray("XDG_DATA_HOME") << int(QStandardPaths::GenericDataLocation)
                          << QStringLiteral("/.local/share");
    QTest::newRow("applications") << QByteArray("XDG_DATA_HOME") << int(QStandardPaths::ApplicationsLocation)
                                  << QStringLiteral("/.local/share/applications");
    QTest::newRow("cache") << QByteArray("XDG_CACHE_HOME") << int(QStandardPaths::GenericCacheLocation)
                           << QStringLiteral("/.cache");
    // Same variable and expectation as "config"; the test reads this row's tag and sets "."
    // instead of "rel".
    QTest::newRow("dot") << QByteArray("XDG_CONFIG_HOME") << int(QStandardPaths::GenericConfigLocation)
                         << QStringLiteral("/.config");
}

void ZoStandardPathsTest::relativeHomeIsTheDefault()
{
    QFETCH(QByteArray, variable);
    QFETCH(int, location);
    QFETCH(QString, expected);

    ZoTestEnvironment env;
    const QString work = env.root() + QStringLiteral("/work");
    // Creates work, rel and rel/applications in one go. The subdirectory is for the applications
    // row, whose location adds /applications to the data home.
    QVERIFY(QDir().mkpath(work + QStringLiteral("/rel/applications")));
    env.writeFile(QStringLiteral("work/rel/found.txt"), "relative\n");
    env.writeFile(QStringLiteral("work/rel/applications/found.txt"), "relative\n");
    const WorkingDirectory cwd(work);
    // The QByteArray on one side makes this a comparison of text; two plain char pointers would be
    // compared by address.
    env.setEnv(variable.constData(), QTest::currentDataTag() == QByteArray("dot") ? "." : "rel");
    const auto type = QStandardPaths::StandardLocation(location);

    const QString home = env.homeDir() + expected;
    QCOMPARE(ZoStandardPaths::writableLocation(type), home);
    const QStringList dirs = ZoStandardPaths::standardLocations(type);
    // Guards the first() below, which must not be called on an empty list.
    QVERIFY(!dirs.isEmpty());
    QCOMPARE(dirs.first(), home);
    for (const QString &dir : dirs) {
        QVERIFY2(dir.startsWith(QLatin1Char('/')), qPrintable(dir));
    }
    // Nothing is found in the working directory, though a file is there under the value's name.
    QVERIFY(ZoStandardPaths::locate(type, QStringLiteral("found.txt")).isEmpty());
    QVERIFY(ZoStandardPaths::locateAll(type, QStringLiteral("found.txt")).isEmpty());
    // writeFile() takes a path relative to the root, so the root and its slash are cut off: with
    // root /r and home /r/home/.config, mid(3) leaves home/.config. The same lookup that found
    // nothing above must now find this file.
    env.writeFile(home.mid(env.root().size() + 1) + QStringLiteral("/found.txt"), "home\n");
    QCOMPARE(ZoStandardPaths::locate(type, QStringLiteral("found.txt")), home + QStringLiteral("/found.txt"));

    // The configuration layer writes where the lookups say.
    if (type == QStandardPaths::GenericConfigLocation) {
        // Applies to the config and dot rows only, the two with this location.
        QCOMPARE(ZoConfig(QStringLiteral("somerc"), ZoConfig::SimpleConfig).userFilePath(), home + QStringLiteral("/somerc"));
    }
}

void ZoStandardPathsTest::relativeListEntriesAreSkipped()
{
    ZoTestEnvironment env;
    const QString work = env.root() + QStringLiteral("/work");
    // Sits where the relative entry "etc" would lead from the working directory, so a lookup that
    // resolved it would return this file too.
    env.writeFile(QStringLiteral("work/etc/menus/applications.menu"), "<Menu/>\n");
    const QString system = env.writeFile(QStringLiteral("system/menus/applications.menu"), "<Menu/>\n");
    const WorkingDirectory cwd(work);
    // A relative entry, an empty one (no path either) and an absolute one.
    env.setEnv("XDG_CONFIG_DIRS", QFile::encodeName(QStringLiteral("etc::") + env.root() + QStringLiteral("/system")));

    // The user's directory comes first, then the one absolute entry; "etc" and the empty string
    // between the two colons leave no trace.
    QCOMPARE(ZoStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation),
             QStringList({env.configHome(), env.root() + QStringLiteral("/system")}));
    QCOMPARE(ZoStandardPaths::locateAll(QStandardPaths::GenericConfigLocation, QStringLiteral("menus/applications.menu")),
             QStringList{system});
    // The name looked up is a directory, so the lookup has to be told to accept directories.
    QCOMPARE(ZoStandardPaths::locate(QStandardPaths::GenericConfigLocation, QStringLiteral("menus"),
                                     QStandardPaths::LocateDirectory),
             env.root() + QStringLiteral("/system/menus"));
}

// Sets no variable itself: with the environment as ZoTestEnvironment prepares it, both the
// writable path and the whole list must equal Qt's answer, order included.
void ZoStandardPathsTest::validVariablesAreQtsOwn()
{
    ZoTestEnvironment env;
    for (auto type : {QStandardPaths::GenericConfigLocation, QStandardPaths::GenericDataLocation,
                      QStandardPaths::ApplicationsLocation, QStandardPaths::GenericCacheLocation}) {
        QCOMPARE(ZoStandardPaths::writableLocation(type), QStandardPaths::writableLocation(type));
        QCOMPARE(ZoStandardPaths::standardLocations(type), QStandardPaths::standardLocations(type));
    }
}

ZO_ISOLATED_TEST_MAIN(ZoStandardPathsTest)
#include "tst_zostandardpaths.moc"

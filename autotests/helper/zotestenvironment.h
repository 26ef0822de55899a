#ifndef ZOTESTENVIRONMENT_H
#define ZOTESTENVIRONMENT_H

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QTemporaryDir>

/*
 * An isolated XDG tree for one test (or one test function).
 *
 * Construction makes a fresh temporary directory and points HOME, XDG_DATA_HOME,
 * XDG_CONFIG_HOME, XDG_CACHE_HOME, XDG_DATA_DIRS, XDG_CONFIG_DIRS, XDG_RUNTIME_DIR,
 * XDG_CURRENT_DESKTOP, XDG_MENU_PREFIX, LC_ALL/LANG/LANGUAGE and ZOXVARNEX into it; destruction
 * restores every variable as it was. Environments nest: an inner one shadows the outer one for
 * its lifetime.
 *
 * Layout below root():
 *   home/                     HOME
 *   home/.local/share         XDG_DATA_HOME       (dataHome())
 *   home/.config              XDG_CONFIG_HOME     (configHome())
 *   home/.cache               XDG_CACHE_HOME      (cacheHome())
 *   usr/share                 XDG_DATA_DIRS       (dataDir()); usr/share/mime links to the system
 *                                                 MIME database, which Debian's Qt needs
 *   etc/xdg                   XDG_CONFIG_DIRS     (configDir())
 *   runtime                   XDG_RUNTIME_DIR
 *   home/.cache/zovarnex5test ZOXVARNEX           (cacheFile()), unless Option::NoCacheOverride
 *
 * No test reads the real home or /usr/share/applications through this tree.
 */
class ZoTestEnvironment
{
public:
    enum Option {
        Default = 0,
        NoCacheOverride = 1, // leave ZOXVARNEX unset, so the cache name is computed
    };

    explicit ZoTestEnvironment(int options = Default, const QByteArray &language = QByteArrayLiteral("C"));
    ~ZoTestEnvironment();
    ZoTestEnvironment(const ZoTestEnvironment &) = delete;
    ZoTestEnvironment &operator=(const ZoTestEnvironment &) = delete;

    bool isValid() const;
    QString root() const;
    QString homeDir() const;
    QString dataHome() const;
    QString configHome() const;
    QString cacheHome() const;
    QString dataDir() const;
    QString configDir() const;
    QString runtimeDir() const;
    QString cacheFile() const;

    // Sets (or, with a null value, unsets) a variable until this environment ends.
    void setEnv(const char *name, const QByteArray &value);

    // Writes `contents` to root()/relativePath, making the directories on the way. A file in a
    // configuration directory is seen at once by this thread's default configuration (as by a
    // client after its check interval).
    QString writeFile(const QString &relativePath, const QByteArray &contents) const;
    // Copies a fixture folder (a path relative to autotests/data) into root()/relativeTarget.
    bool copyFixture(const QString &fixture, const QString &relativeTarget) const;

    // Path of a fixture below autotests/data.
    static QString fixturePath(const QString &relative);
    // Path of a program built by this project (build/bin).
    static QString binaryPath(const QString &name);

private:
    QTemporaryDir m_dir;
    QList<QPair<QByteArray, QPair<bool, QByteArray>>> m_saved; // name, (was set, old value)
};

// A test main that isolates the whole process before the application object exists (so that
// nothing created at start-up sees the real home) and then runs the test class.
#define ZO_ISOLATED_TEST_MAIN(TestObject)                                                          \
    int main(int argc, char **argv)                                                                \
    {                                                                                              \
        ZoTestEnvironment processEnvironment;                                                      \
        QCoreApplication app(argc, argv);                                                          \
        app.setAttribute(Qt::AA_Use96Dpi, true);                                                   \
        TestObject tc;                                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                                 \
        return QTest::qExec(&tc, argc, argv);                                                      \
    }

#endif

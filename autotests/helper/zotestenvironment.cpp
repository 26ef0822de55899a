/*
 * Builds a temporary directory tree, redirects the process environment into it and fills it with
 * test files. The constructor makes the directories before it publishes their paths. Variables are
 * changed through setEnv(), which pushes the old state onto m_saved; the destructor unwinds that
 * list. The environment belongs to the whole process, so nested instances must end in reverse
 * order of their construction.
 */
#include "zotestenvironment.h"

#include "zosharedconfig.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cstdlib>

namespace
{
const char *const systemMimeDir = "/usr/share/mime";

bool ensureDir(const QString &path)
{
    return QDir().mkpath(path);
}
}

ZoTestEnvironment::ZoTestEnvironment(int options, const QByteArray &language)
    : m_dir(QDir::tempPath() + QStringLiteral("/zotest-XXXXXX"))
{
    if (!m_dir.isValid()) {
        qFatal("cannot create the test environment's temporary directory");
    }
    for (const QString &dir : {homeDir(), dataHome(), configHome(), cacheHome(), dataDir(), configDir(), runtimeDir()}) {
        ensureDir(dir);
    }
    // The XDG runtime directory must be accessible to its owner alone, while mkpath() follows the
    // umask, which commonly gives 0755.
    QFile::setPermissions(runtimeDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QFile::link(QString::fromLatin1(systemMimeDir), dataDir() + QStringLiteral("/mime"));

    setEnv("HOME", QFile::encodeName(homeDir()));
    setEnv("XDG_DATA_HOME", QFile::encodeName(dataHome()));
    setEnv("XDG_CONFIG_HOME", QFile::encodeName(configHome()));
    setEnv("XDG_CACHE_HOME", QFile::encodeName(cacheHome()));
    setEnv("XDG_DATA_DIRS", QFile::encodeName(dataDir()));
    setEnv("XDG_CONFIG_DIRS", QFile::encodeName(configDir()));
    setEnv("XDG_RUNTIME_DIR", QFile::encodeName(runtimeDir()));
    // A null QByteArray makes setEnv() remove the variable instead of setting it to an empty
    // string.
    setEnv("XDG_CURRENT_DESKTOP", QByteArray());
    setEnv("XDG_MENU_PREFIX", QByteArray());
    setEnv("LC_ALL", language);
    setEnv("LANG", language);
    // LANGUAGE can outrank LC_ALL when gettext chooses a translation, so a value from the caller's
    // session would defeat the language given here.
    setEnv("LANGUAGE", QByteArray());
    setEnv("LC_MESSAGES", QByteArray());
    setEnv("SUDO_UID", QByteArray());
    setEnv("SUDO_GID", QByteArray());
    setEnv("ZOXVARNEX", (options & NoCacheOverride) ? QByteArray() : QFile::encodeName(cacheFile()));
}

// The variables are restored in the body, before the member m_dir is destroyed and removes the
// tree they point into.
ZoTestEnvironment::~ZoTestEnvironment()
{
    // Restore in reverse order, so a variable set twice gets its first saved value back.
    for (int i = m_saved.size() - 1; i >= 0; --i) {
        const auto &entry = m_saved.at(i);
        if (entry.second.first) {
            qputenv(entry.first.constData(), entry.second.second);
        } else {
            qunsetenv(entry.first.constData());
        }
    }
}

bool ZoTestEnvironment::isValid() const
{
    return m_dir.isValid();
}

QString ZoTestEnvironment::root() const
{
    return m_dir.path();
}

QString ZoTestEnvironment::homeDir() const
{
    return root() + QStringLiteral("/home");
}

QString ZoTestEnvironment::dataHome() const
{
    return homeDir() + QStringLiteral("/.local/share");
}

QString ZoTestEnvironment::configHome() const
{
    return homeDir() + QStringLiteral("/.config");
}

QString ZoTestEnvironment::cacheHome() const
{
    return homeDir() + QStringLiteral("/.cache");
}

QString ZoTestEnvironment::dataDir() const
{
    return root() + QStringLiteral("/usr/share");
}

QString ZoTestEnvironment::configDir() const
{
    return root() + QStringLiteral("/etc/xdg");
}

QString ZoTestEnvironment::runtimeDir() const
{
    return root() + QStringLiteral("/runtime");
}

QString ZoTestEnvironment::cacheFile() const
{
    return cacheHome() + QStringLiteral("/zovarnex5test");
}

void ZoTestEnvironment::setEnv(const char *name, const QByteArray &value)
{
    // Each call saves a state, also for a variable changed before: going from "x" to "y" to "z"
    // stores "x" and "y", and the destructor puts back "y", then "x". The flag tells an unset
    // variable from an empty one.
    m_saved.append({QByteArray(name), {qEnvironmentVariableIsSet(name), qgetenv(name)}});
    if (value.isNull()) {
        qunsetenv(name);
    } else {
        qputenv(name, value);
    }
}

QString ZoTestEnvironment::writeFile(const QString &relativePath, const QByteArray &contents) const
{
    const QString path = root() + QLatin1Char('/') + relativePath;
    ensureDir(QFileInfo(path).absolutePath());
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(contents) != contents.size()) {
        qWarning("cannot write test file %s", qPrintable(path));
        return QString();
    }
    // Closing flushes the buffered bytes, which the configuration must find in the file when it
    // parses it again below.
    file.close();
    // A client looks at its default configuration's files again once per check interval; a test
    // that has just written one is that client after the interval.
    for (const QString &dir : QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation)) {
        // The added slash keeps a sibling such as /etc/xdg-old from matching /etc/xdg. The
        // locations follow the current variables, so a file written through an outer environment
        // does not match while an inner one is active.
        if (path.startsWith(dir + QLatin1Char('/'))) {
            ZoSharedConfig::openConfig()->reparseConfiguration();
            break;
        }
    }
    return path;
}

bool ZoTestEnvironment::copyFixture(const QString &fixture, const QString &relativeTarget) const
{
    const QString source = fixturePath(fixture);
    const QString target = root() + QLatin1Char('/') + relativeTarget;
    // Iterating a missing folder would simply yield no files and end in true, so a mistyped
    // fixture name has to be caught here.
    if (!QFileInfo(source).isDir()) {
        return false;
    }
    // The iterator yields files, hidden ones included; an empty fixture directory is therefore not
    // recreated in the target.
    QDirIterator it(source, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString file = it.next();
        // The remainder keeps its leading slash: source /d/menus and file /d/menus/a/b.menu give
        // the target followed by /a/b.menu.
        const QString dest = target + file.mid(source.size());
        ensureDir(QFileInfo(dest).absolutePath());
        // QFile::copy() refuses to overwrite, so a file from an earlier copy has to go first.
        QFile::remove(dest);
        if (!QFile::copy(file, dest)) {
            return false;
        }
        // The copy takes over the fixture's permissions; one from a read-only source tree could
        // not be changed by the test otherwise.
        QFile::setPermissions(dest, QFile::permissions(dest) | QFileDevice::WriteOwner);
    }
    return true;
}

QString ZoTestEnvironment::fixturePath(const QString &relative)
{
    return QStringLiteral(ZO_TEST_DATA_DIR "/") + relative;
}

QString ZoTestEnvironment::binaryPath(const QString &name)
{
    return QStringLiteral(ZO_TEST_BIN_DIR "/") + name;
}

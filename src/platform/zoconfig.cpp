/*
 * Works out which files make up a configuration, in order of importance, and has the store read
 * them. The private object settles the user's file once, at construction. The list of source files
 * is built anew for each load, whether that comes from a constructor, markAsClean() or
 * reparseConfiguration(). Writing is left to syncToDisk(), reached through sync() or the
 * destructor. The path helpers and the environment watch make it cheap to tell a file's location
 * from its path.
 */
#include "zoconfig.h"

#include "zoconfig_p.h"
#include "zostandardpaths_p.h"

#include <QDir>

#include <cstdlib>
#include <cstring>

namespace
{
// Settings shared by every program, underneath each program's own file (open flag IncludeGlobals).
const char GlobalsFileName[] = "zoxglobals";

// Matches whole segments: "/usr/share" holds "/usr/share/a" but not "/usr/shared/a", nor itself.
// Both paths must be clean, since a trailing slash on dir would defeat the test. The size
// comparison comes first so that at() stays inside path.
bool isUnder(const QString &path, const QString &dir)
{
    return path.size() > dir.size() && path.startsWith(dir) && path.at(dir.size()) == QLatin1Char('/');
}

// The cleaned directories of the two data locations. QStandardPaths builds them from the
// environment on every call; they are kept per thread for as long as the variables they come
// from stay the same (tests and programs do change them at run time).
struct DataDirectories
{
    ZoEnvironmentWatch environment{"XDG_DATA_HOME", "XDG_DATA_DIRS", "HOME"};
    QStringList applications;
    QStringList data;
};

// The reference stays valid for the life of the thread, but a later call may refill the lists
// behind it.
const DataDirectories &dataDirectories()
{
    thread_local DataDirectories cached;
    if (cached.environment.changed()) {
        cached.applications.clear();
        cached.data.clear();
        for (const QString &dir : ZoStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
            // isUnder() compares text, so directories taken from the environment have to be
            // cleaned in the same way as the path.
            cached.applications.append(QDir::cleanPath(dir));
        }
        for (const QString &dir : ZoStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
            cached.data.append(QDir::cleanPath(dir));
        }
    }
    return cached;
}

// Every file of that name in the location's directories, least important first.
QStringList cascade(QStandardPaths::StandardLocation location, const QString &name, const QString &userFile)
{
    QStringList result;
    const QStringList dirs = ZoStandardPaths::standardLocations(location);
    // The location's directories come most important first, so they are walked backwards:
    // "/home/u/.config" and "/etc/xdg" give the file in "/etc/xdg" first.
    for (auto it = dirs.crbegin(); it != dirs.crend(); ++it) {
        const QString path = *it + QLatin1Char('/') + name;
        // The user's file is left out because sourceFiles() appends it last itself.
        if (path != userFile && !result.contains(path)) {
            result.append(path);
        }
    }
    return result;
}
}

// Reads nothing yet. The ZoConfig constructors call open() afterwards, so whoever passes in a
// private object of their own can still adjust it first.
ZoConfigPrivate::ZoConfigPrivate(const QString &fileName, ZoConfig::OpenFlags openFlags,
                                 QStandardPaths::StandardLocation loc)
    : name(fileName)
    , flags(openFlags)
    , location(loc)
{
    if (name.isEmpty()) {
        return;
    }
    if (ZoConfigPaths::isAbsolutePath(name)) {
        userFile = ZoConfigPaths::cleanPath(name);
    } else {
        userFile = ZoStandardPaths::writableLocation(location) + QLatin1Char('/') + name;
    }
}

QStringList ZoConfigPrivate::sourceFiles() const
{
    QStringList result;
    if (name.isEmpty()) {
        return result;
    }
    if (ZoConfigPaths::isAbsolutePath(name)) {
        result.append(userFile);
        return result;
    }
    if (flags & ZoConfig::IncludeGlobals) {
        const QString globals = QString::fromLatin1(GlobalsFileName);
        // The empty user file excludes nothing here, so the user's own copy of the shared settings
        // is among the results.
        result += cascade(QStandardPaths::GenericConfigLocation, globals, QString());
    }
    if (flags & ZoConfig::CascadeConfig) {
        // Comes after the globals, because a later file overrides an earlier one.
        result += cascade(location, name, userFile);
    }
    result.append(userFile);
    return result;
}

void ZoConfigPrivate::open()
{
    load(sourceFiles(), false);
}

QStandardPaths::StandardLocation ZoConfigPrivate::locationOfPath(const QString &path)
{
    const QString clean = ZoConfigPaths::cleanPath(path);
    const DataDirectories &dirs = dataDirectories();
    // The applications directories are tried first because they lie inside data directories:
    // "/usr/share/applications/a.desktop" is under "/usr/share" as well.
    for (const QString &dir : dirs.applications) {
        if (isUnder(clean, dir)) {
            return QStandardPaths::ApplicationsLocation;
        }
    }
    for (const QString &dir : dirs.data) {
        if (isUnder(clean, dir)) {
            return QStandardPaths::GenericDataLocation;
        }
    }
    return QStandardPaths::ApplicationsLocation;
}

// ---------------------------------------------------------------- environment

ZoEnvironmentWatch::ZoEnvironmentWatch(std::initializer_list<const char *> names)
{
    // The pointers are kept, not the characters, so the names must outlive the watch, as string
    // literals do.
    for (const char *name : names) {
        Q_ASSERT(m_count < MaxVariables);
        m_variables[m_count++].name = name;
    }
}

bool ZoEnvironmentWatch::changed()
{
    bool changed = !m_seen;
    m_seen = true;
    // The loop goes on after a difference, so that every new value is remembered in one call and
    // the next call does not report it again.
    for (int i = 0; i < m_count; ++i) {
        Variable &v = m_variables[i];
        const char *value = std::getenv(v.name);
        // An unset variable and one set to an empty text count as different. The comparison works
        // on the environment's own characters, without a copy.
        if ((value != nullptr) != v.set || (value && std::strcmp(v.value.constData(), value) != 0)) {
            v.set = value != nullptr;
            v.value = value ? QByteArray(value) : QByteArray();
            changed = true;
        }
    }
    // Test mode moves the standard directories without touching any variable.
    const bool testMode = QStandardPaths::isTestModeEnabled();
    if (testMode != m_testMode) {
        m_testMode = testMode;
        changed = true;
    }
    return changed;
}

// ---------------------------------------------------------------- paths

bool ZoConfigPaths::isCleanAbsolutePath(const QString &path)
{
    const int n = path.size();
    if (n == 0 || path.at(0) != QLatin1Char('/')) {
        return false;
    }
    if (n == 1) {
        return true;
    }
    if (path.at(n - 1) == QLatin1Char('/')) {
        return false;
    }
    const QChar *p = path.constData();
    // Looks at what follows each slash; the rest tests keep the look-ahead within the text. In
    // "/a/../b" the slash at 2 has rest 4 and is followed by "../", so the path is refused, while
    // "/a/..b" passes.
    for (int i = 0; i < n; ++i) {
        if (p[i] == QLatin1Char('\\')) {
            return false; // leave whatever Qt makes of it to Qt
        }
        if (p[i] != QLatin1Char('/')) {
            continue;
        }
        // A segment starts at i + 1; it must not be empty, "." or "..".
        const int rest = n - i - 1;
        if (rest == 0 || p[i + 1] == QLatin1Char('/')) {
            return false;
        }
        if (p[i + 1] == QLatin1Char('.')) {
            if (rest == 1 || p[i + 2] == QLatin1Char('/')) {
                return false;
            }
            if (p[i + 2] == QLatin1Char('.') && (rest == 2 || p[i + 3] == QLatin1Char('/'))) {
                return false;
            }
        }
    }
    return true;
}

QString ZoConfigPaths::cleanPath(const QString &path)
{
    return isCleanAbsolutePath(path) ? path : QDir::cleanPath(path);
}

bool ZoConfigPaths::isAbsolutePath(const QString &path)
{
    // The second test catches other absolute forms, such as a drive letter on Windows.
    return path.startsWith(QLatin1Char('/')) || QDir::isAbsolutePath(path);
}

// ---------------------------------------------------------------- ZoConfig

ZoConfig::ZoConfig(const QString &fileName, OpenFlags flags, QStandardPaths::StandardLocation location)
    : d_ptr(new ZoConfigPrivate(fileName, flags, location))
{
    d_ptr->open();
}

ZoConfig::ZoConfig(const QString &fileName, int flags, QStandardPaths::StandardLocation location)
    : ZoConfig(fileName, OpenFlags(QFlag(flags)), location)
{
}

// Takes ownership of dd, which must have been created with new.
ZoConfig::ZoConfig(ZoConfigPrivate *dd)
    : d_ptr(dd)
{
    d_ptr->open();
}

ZoConfig::~ZoConfig()
{
    // The result is dropped, so a caller who needs to know whether the write succeeded calls
    // sync() beforehand.
    if (d_ptr->isDirty()) {
        d_ptr->syncToDisk();
    }
}

QString ZoConfig::name() const
{
    return d_ptr->name;
}

ZoConfig::OpenFlags ZoConfig::openFlags() const
{
    return d_ptr->flags;
}

QString ZoConfig::userFilePath() const
{
    return d_ptr->userFile;
}

QStandardPaths::StandardLocation ZoConfig::locationType() const
{
    // Worked out on the first request and then kept, so a later change of the environment does not
    // alter the answer.
    if (d_ptr->locationFromPath) {
        d_ptr->location = ZoConfigPrivate::locationOfPath(d_ptr->userFile);
        d_ptr->locationFromPath = false;
    }
    return d_ptr->location;
}

bool ZoConfig::sync()
{
    return d_ptr->syncToDisk();
}

bool ZoConfig::isDirty() const
{
    return d_ptr->isDirty();
}

void ZoConfig::markAsClean()
{
    // These two are reset before the reload; load() with false then does not carry the pending
    // entries over.
    d_ptr->templateContents.clear();
    d_ptr->mustWrite = false;
    d_ptr->load(d_ptr->sourceFiles(), false);
}

void ZoConfig::reparseConfiguration()
{
    // The true keeps the pending changes. The list of files is rebuilt, but the user's file stays
    // the one chosen at construction.
    d_ptr->load(d_ptr->sourceFiles(), true);
}

ZoConfigStore *ZoConfig::configStore() const
{
    // The private object is itself the store, so it stays owned by this configuration and must not
    // be deleted by the caller.
    return d_ptr.data();
}

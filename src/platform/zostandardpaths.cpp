#include "zostandardpaths_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>
#include <cstring>

namespace
{
// The variable that names a location's user directory, and that directory's default below the
// home directory; null for locations without one.
struct HomeVariable
{
    const char *name;
    const char *defaultBelowHome;
};

HomeVariable homeVariable(QStandardPaths::StandardLocation type)
{
    switch (type) {
    case QStandardPaths::GenericConfigLocation:
    case QStandardPaths::ConfigLocation:
    case QStandardPaths::AppConfigLocation:
        return {"XDG_CONFIG_HOME", "/.config"};
    case QStandardPaths::GenericDataLocation:
    case QStandardPaths::AppDataLocation:
    case QStandardPaths::AppLocalDataLocation:
    case QStandardPaths::ApplicationsLocation:
        return {"XDG_DATA_HOME", "/.local/share"};
    case QStandardPaths::GenericCacheLocation:
    case QStandardPaths::CacheLocation:
        return {"XDG_CACHE_HOME", "/.cache"};
    default:
        return {nullptr, nullptr};
    }
}

// The list of system directories a location reads QStandardPaths does not clean itself.
const char *listVariable(QStandardPaths::StandardLocation type)
{
    switch (type) {
    case QStandardPaths::GenericConfigLocation:
    case QStandardPaths::ConfigLocation:
    case QStandardPaths::AppConfigLocation:
        return "XDG_CONFIG_DIRS";
    default:
        // XDG_DATA_DIRS: QStandardPaths skips relative entries itself.
        return nullptr;
    }
}

// The value when the variable is set to a path that is not absolute, else null.
const char *relativeValue(const char *name)
{
    if (!name) {
        return nullptr;
    }
    const char *value = std::getenv(name);
    return value && *value && *value != '/' ? value : nullptr;
}

bool hasRelativeEntry(const char *name)
{
    const char *value = name ? std::getenv(name) : nullptr;
    if (!value || !*value) {
        return false;
    }
    // An entry starts at the beginning and after every ':'; an empty one is no path either.
    for (const char *entry = value;; ++entry) {
        if (*entry != '/') {
            return true;
        }
        entry = std::strchr(entry, ':');
        if (!entry) {
            return false;
        }
    }
}

// Whether QStandardPaths' answer for the location may rest on an invalid value (the test mode
// of QStandardPaths reads none of the variables).
bool needsCleaning(QStandardPaths::StandardLocation type)
{
    if (QStandardPaths::isTestModeEnabled()) {
        return false;
    }
    return relativeValue(homeVariable(type).name) || hasRelativeEntry(listVariable(type));
}

bool existsAs(const QString &path, QStandardPaths::LocateOptions options)
{
    if (options & QStandardPaths::LocateDirectory) {
        return QFileInfo(path).isDir();
    }
    return QFileInfo(path).isFile();
}
}

QString ZoStandardPaths::writableLocation(QStandardPaths::StandardLocation type)
{
    const QString location = QStandardPaths::writableLocation(type);
    if (QStandardPaths::isTestModeEnabled()) {
        return location;
    }
    const HomeVariable variable = homeVariable(type);
    const char *relative = relativeValue(variable.name);
    if (!relative) {
        return location;
    }
    // QStandardPaths put the value first and added what the location adds to it (an
    // application's own directory, "/applications"); the default takes the value's place.
    const QString value = QFile::decodeName(relative);
    const QString home = QDir::homePath() + QLatin1String(variable.defaultBelowHome);
    return location.startsWith(value) ? home + location.mid(value.size()) : location;
}

QStringList ZoStandardPaths::standardLocations(QStandardPaths::StandardLocation type)
{
    QStringList dirs = QStandardPaths::standardLocations(type);
    if (!needsCleaning(type) || dirs.isEmpty()) {
        return dirs;
    }
    // The first directory is the writable one; the others are the system's.
    QStringList result{writableLocation(type)};
    for (int i = 1; i < dirs.size(); ++i) {
        const QString &dir = dirs.at(i);
        if (dir.startsWith(QLatin1Char('/')) && !result.contains(dir)) {
            result.append(dir);
        }
    }
    return result;
}

QString ZoStandardPaths::locate(QStandardPaths::StandardLocation type, const QString &fileName,
                                QStandardPaths::LocateOptions options)
{
    if (!needsCleaning(type)) {
        return QStandardPaths::locate(type, fileName, options);
    }
    for (const QString &dir : standardLocations(type)) {
        const QString path = dir + QLatin1Char('/') + fileName;
        if (existsAs(path, options)) {
            return QDir::cleanPath(path);
        }
    }
    return QString();
}

QStringList ZoStandardPaths::locateAll(QStandardPaths::StandardLocation type, const QString &fileName,
                                       QStandardPaths::LocateOptions options)
{
    if (!needsCleaning(type)) {
        return QStandardPaths::locateAll(type, fileName, options);
    }
    QStringList result;
    for (const QString &dir : standardLocations(type)) {
        const QString path = dir + QLatin1Char('/') + fileName;
        if (existsAs(path, options)) {
            result.append(QDir::cleanPath(path));
        }
    }
    return result;
}

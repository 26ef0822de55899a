#include "zoconfig.h"

#include "zoconfig_p.h"

#include <QDir>

namespace
{
// Settings shared by every program, underneath each program's own file (open flag IncludeGlobals).
const char GlobalsFileName[] = "zoxglobals";

bool isUnder(const QString &path, const QString &dir)
{
    return path.size() > dir.size() && path.startsWith(dir) && path.at(dir.size()) == QLatin1Char('/');
}

// Every file of that name in the location's directories, least important first.
QStringList cascade(QStandardPaths::StandardLocation location, const QString &name, const QString &userFile)
{
    QStringList result;
    const QStringList dirs = QStandardPaths::standardLocations(location);
    for (auto it = dirs.crbegin(); it != dirs.crend(); ++it) {
        const QString path = *it + QLatin1Char('/') + name;
        if (path != userFile && !result.contains(path)) {
            result.append(path);
        }
    }
    return result;
}
}

ZoConfigPrivate::ZoConfigPrivate(const QString &fileName, ZoConfig::OpenFlags openFlags,
                                 QStandardPaths::StandardLocation loc)
    : name(fileName)
    , flags(openFlags)
    , location(loc)
{
    if (name.isEmpty()) {
        return;
    }
    if (QDir::isAbsolutePath(name)) {
        userFile = QDir::cleanPath(name);
    } else {
        userFile = QStandardPaths::writableLocation(location) + QLatin1Char('/') + name;
    }
}

QStringList ZoConfigPrivate::sourceFiles() const
{
    QStringList result;
    if (name.isEmpty()) {
        return result;
    }
    if (QDir::isAbsolutePath(name)) {
        result.append(userFile);
        return result;
    }
    if (flags & ZoConfig::IncludeGlobals) {
        const QString globals = QString::fromLatin1(GlobalsFileName);
        result += cascade(QStandardPaths::GenericConfigLocation, globals, QString());
    }
    if (flags & ZoConfig::CascadeConfig) {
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
    const QString clean = QDir::cleanPath(path);
    for (const QString &dir : QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
        if (isUnder(clean, QDir::cleanPath(dir))) {
            return QStandardPaths::ApplicationsLocation;
        }
    }
    for (const QString &dir : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation)) {
        if (isUnder(clean, QDir::cleanPath(dir))) {
            return QStandardPaths::GenericDataLocation;
        }
    }
    return QStandardPaths::ApplicationsLocation;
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

ZoConfig::ZoConfig(ZoConfigPrivate *dd)
    : d_ptr(dd)
{
    d_ptr->open();
}

ZoConfig::~ZoConfig()
{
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
    d_ptr->templateContents.clear();
    d_ptr->mustWrite = false;
    d_ptr->load(d_ptr->sourceFiles(), false);
}

void ZoConfig::reparseConfiguration()
{
    d_ptr->load(d_ptr->sourceFiles(), true);
}

ZoConfigStore *ZoConfig::configStore() const
{
    return d_ptr.data();
}

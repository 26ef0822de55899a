#include "zodesktopfile.h"

#include "zoconfig_p.h"
#include "zostandardpaths_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QVector>

#include <dirent.h>
#include <qplatformdefs.h>
#include <unistd.h>

namespace
{
const char DesktopEntryGroup[] = "Desktop Entry";
const char ActionGroupPrefix[] = "Desktop Action ";

ZoConfigPrivate *privateForPath(const QString &fileName)
{
    // A clean absolute path is its own absolute file path; only others need a QFileInfo.
    QString path;
    if (ZoConfigPaths::isCleanAbsolutePath(fileName)) {
        path = fileName;
    } else if (!fileName.isEmpty()) {
        path = QFileInfo(fileName).absoluteFilePath();
    }
    auto *d = new ZoConfigPrivate(path, ZoConfig::SimpleConfig, QStandardPaths::ApplicationsLocation);
    // Deciding the location costs a look at every data directory; most callers never ask.
    d->locationFromPath = !path.isEmpty();
    return d;
}

ZoConfigPrivate *privateForLocation(QStandardPaths::StandardLocation location, const QString &relativePath)
{
    QString path;
    if (QDir::isAbsolutePath(relativePath)) {
        path = relativePath;
    } else {
        path = ZoStandardPaths::locate(location, relativePath);
        if (path.isEmpty()) {
            path = ZoStandardPaths::writableLocation(location) + QLatin1Char('/') + relativePath;
        }
    }
    return new ZoConfigPrivate(path, ZoConfig::SimpleConfig, location);
}

bool isUnder(const QString &path, const QString &dir)
{
    return path.size() > dir.size() && path.startsWith(dir) && path.at(dir.size()) == QLatin1Char('/');
}

// The PATH listings of the innermost ProgramSearchScope of this thread.
struct ProgramListings
{
    int scopes = 0;
    bool filled = false;
    bool usable = false; // false: PATH holds a relative directory, ask QStandardPaths
    QByteArray path; // the PATH value the listings are for
    QStringList directories;
    QVector<QSet<QByteArray>> names; // the entries' names as the file system has them
};

ProgramListings &programListings()
{
    thread_local ProgramListings listings;
    return listings;
}

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

// QStandardPaths::findExecutable's answer for a bare name, from the listings.
bool findInListings(ProgramListings &listings, const QString &program)
{
    const QByteArray path = qgetenv("PATH");
    if (!listings.filled || path != listings.path || path.isNull()) {
        listings.filled = true;
        listings.path = path;
        listings.usable = !path.isNull();
        listings.directories.clear();
        listings.names.clear();
        // The directories as QStandardPaths cleans them, in PATH order.
        const QStringList raw = QString::fromLocal8Bit(path.constData()).split(QLatin1Char(':'), Qt::SkipEmptyParts);
        for (const QString &entry : raw) {
            QString dir = QDir::cleanPath(entry);
            if (dir.size() > 1 && dir.endsWith(QLatin1Char('/'))) {
                dir.chop(1);
            }
            // A relative directory depends on the current one; a directory we may search but
            // not list hides its programs from a listing.
            const QFileInfo dirInfo(dir);
            if (!dir.startsWith(QLatin1Char('/')) || (dirInfo.exists() && !dirInfo.isReadable())) {
                listings.usable = false;
                break;
            }
            // The raw names, unsorted and without a stat per entry (/usr/bin holds thousands);
            // a name is compared in the file system's encoding, as the probe would open it.
            QSet<QByteArray> names;
            if (DIR *d = ::opendir(QFile::encodeName(dir).constData())) {
                while (const dirent *entry = ::readdir(d)) {
                    names.insert(QByteArray(entry->d_name));
                }
                ::closedir(d);
            }
            listings.directories.append(dir);
            listings.names.append(names);
        }
    }
    if (!listings.usable) {
        return !QStandardPaths::findExecutable(program).isEmpty();
    }
    const QByteArray encoded = QFile::encodeName(program);
    for (int i = 0; i < listings.directories.size(); ++i) {
        if (listings.names.at(i).contains(encoded)
            && isExecutableFile(listings.directories.at(i) + QLatin1Char('/') + program)) {
            return true;
        }
    }
    return false;
}

// The PATH directories of this thread's last bare-name search, in the file system's encoding.
struct ProgramPath
{
    bool filled = false;
    bool usable = false; // false: PATH is unset or holds a relative directory, ask QStandardPaths
    QByteArray path; // the PATH value the directories are for
    QVector<QByteArray> directories; // cleaned as QStandardPaths cleans them, each ending in '/'
};

// QStandardPaths::findExecutable's answer for a bare name, probing each PATH directory with one
// stat() of a path built in bytes (no file information objects, no current directory).
bool findInPath(const QString &program)
{
    thread_local ProgramPath cached;
    const QByteArray path = qgetenv("PATH");
    if (!cached.filled || path != cached.path || path.isNull()) {
        cached.filled = true;
        cached.path = path;
        cached.usable = !path.isNull();
        cached.directories.clear();
        const QStringList raw = QString::fromLocal8Bit(path.constData()).split(QLatin1Char(':'), Qt::SkipEmptyParts);
        for (const QString &entry : raw) {
            QString dir = QDir::cleanPath(entry);
            if (!dir.startsWith(QLatin1Char('/'))) {
                cached.usable = false;
                break;
            }
            if (!dir.endsWith(QLatin1Char('/'))) {
                dir.append(QLatin1Char('/'));
            }
            cached.directories.append(QFile::encodeName(dir));
        }
    }
    if (!cached.usable) {
        return !QStandardPaths::findExecutable(program).isEmpty();
    }
    const QByteArray name = QFile::encodeName(program);
    QByteArray candidate;
    for (const QByteArray &dir : qAsConst(cached.directories)) {
        candidate.resize(0);
        candidate.append(dir).append(name);
        QT_STATBUF st;
        if (QT_STAT(candidate.constData(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.constData(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

QStringList currentDesktops()
{
    QStringList desktops = QString::fromLatin1(qgetenv("XDG_CURRENT_DESKTOP")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (desktops.isEmpty()) {
        desktops.append(QStringLiteral("ZOX"));
    }
    return desktops;
}
}

ZoDesktopFile::ZoDesktopFile(const QString &fileName)
    : ZoConfig(privateForPath(fileName))
{
}

ZoDesktopFile::ZoDesktopFile(QStandardPaths::StandardLocation location, const QString &relativePath)
    : ZoConfig(privateForLocation(location, relativePath))
{
}

ZoDesktopFile::~ZoDesktopFile() = default;

bool ZoDesktopFile::isDesktopFile(const QString &path)
{
    return path.endsWith(QLatin1String(".desktop"));
}

QString ZoDesktopFile::locateLocal(const QString &path)
{
    if (QDir::isRelativePath(path)) {
        return ZoStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QLatin1Char('/') + path;
    }
    const QString clean = QDir::cleanPath(path);
    for (QStandardPaths::StandardLocation location : {QStandardPaths::GenericDataLocation, QStandardPaths::GenericConfigLocation}) {
        for (const QString &dir : ZoStandardPaths::standardLocations(location)) {
            const QString cleanDir = QDir::cleanPath(dir);
            if (isUnder(clean, cleanDir)) {
                return ZoStandardPaths::writableLocation(location) + clean.mid(cleanDir.size());
            }
        }
    }
    return path;
}

QString ZoDesktopFile::fileName() const
{
    return d_func()->userFile;
}

ZoConfigGroup ZoDesktopFile::desktopGroup() const
{
    return ZoConfigGroup(this, QString::fromLatin1(DesktopEntryGroup));
}

ZoConfigGroup ZoDesktopFile::actionGroup(const QString &action)
{
    return ZoConfigGroup(this, QLatin1String(ActionGroupPrefix) + action);
}

const ZoConfigGroup ZoDesktopFile::actionGroup(const QString &action) const
{
    return ZoConfigGroup(this, QLatin1String(ActionGroupPrefix) + action);
}

bool ZoDesktopFile::hasActionGroup(const QString &action) const
{
    return hasGroup(QLatin1String(ActionGroupPrefix) + action);
}

QStringList ZoDesktopFile::readActions() const
{
    return desktopGroup().readXdgListEntry("Actions");
}

QString ZoDesktopFile::readName() const
{
    return desktopGroup().readEntry("Name", QString());
}

QString ZoDesktopFile::readComment() const
{
    return desktopGroup().readEntry("Comment", QString());
}

QString ZoDesktopFile::readGenericName() const
{
    return desktopGroup().readEntry("GenericName", QString());
}

QString ZoDesktopFile::readIcon() const
{
    return desktopGroup().readEntry("Icon", QString());
}

QString ZoDesktopFile::readPath() const
{
    return desktopGroup().readPathEntry("Path", QString());
}

QString ZoDesktopFile::readType() const
{
    return desktopGroup().readEntry("Type", QString());
}

QString ZoDesktopFile::readUrl() const
{
    return desktopGroup().readEntry("URL", QString());
}

QString ZoDesktopFile::readDevice() const
{
    return desktopGroup().readEntry("Dev", QString());
}

bool ZoDesktopFile::tryExec() const
{
    const QString program = desktopGroup().readPathEntry("TryExec", QString()).trimmed();
    if (program.isEmpty()) {
        return true;
    }
    if (QDir::isAbsolutePath(program)) {
        return isExecutableFile(program);
    }
    ProgramListings &listings = programListings();
    if (program.contains(QLatin1Char('/'))) {
        return !QStandardPaths::findExecutable(program).isEmpty();
    }
    return listings.scopes > 0 ? findInListings(listings, program) : findInPath(program);
}

ZoDesktopFile::ProgramSearchScope::ProgramSearchScope()
{
    ++programListings().scopes;
}

ZoDesktopFile::ProgramSearchScope::~ProgramSearchScope()
{
    ProgramListings &listings = programListings();
    if (--listings.scopes == 0) {
        listings = ProgramListings();
    }
}

bool ZoDesktopFile::noDisplay() const
{
    const ZoConfigGroup group = desktopGroup();
    if (group.readEntry("NoDisplay", false) || group.readEntry("Hidden", false)) {
        return true;
    }
    if (!group.hasKey("OnlyShowIn") && !group.hasKey("NotShowIn")) {
        return false;
    }
    const QStringList desktops = currentDesktops();
    if (group.hasKey("OnlyShowIn")) {
        const QStringList only = group.readXdgListEntry("OnlyShowIn");
        bool shown = false;
        for (const QString &desktop : desktops) {
            shown = shown || only.contains(desktop);
        }
        if (!shown) {
            return true;
        }
    }
    if (group.hasKey("NotShowIn")) {
        const QStringList notIn = group.readXdgListEntry("NotShowIn");
        for (const QString &desktop : desktops) {
            if (notIn.contains(desktop)) {
                return true;
            }
        }
    }
    return false;
}

bool ZoDesktopFile::hasApplicationType() const
{
    return readType() == QLatin1String("Application");
}

bool ZoDesktopFile::hasLinkType() const
{
    return readType() == QLatin1String("Link");
}

ZoDesktopFile *ZoDesktopFile::copyTo(const QString &file) const
{
    auto *copy = new ZoDesktopFile(file);
    ZoConfigPrivate *cd = copy->d_func();
    const ZoConfigPrivate *sd = d_func();
    // The copy starts from this file's bytes on disk, so comments and order carry over,
    // and takes this object's pending changes along.
    QByteArray contents;
    bool exists = false;
    if (ZoConfigStore::readFile(sd->userFile, &contents, &exists) && exists) {
        cd->templateContents = sd->mergedContents(contents);
    } else {
        cd->templateContents = sd->mergedContents(QByteArray());
    }
    cd->resetFromContents(cd->templateContents, sd->userFile);
    cd->mustWrite = true;
    return copy;
}

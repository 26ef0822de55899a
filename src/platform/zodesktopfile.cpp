#include "zodesktopfile.h"
#include "zodesktopfile_p.h"

#include "zoconfig_p.h"
#include "zostandardpaths_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QVector>

#include <dirent.h>
#include <cstring>
#include <qplatformdefs.h>
#include <unistd.h>

namespace
{
const char DesktopEntryGroup[] = "Desktop Entry";
const char ActionGroupPrefix[] = "Desktop Action ";

// An empty name passes through neither branch: the path stays empty and locationFromPath is set to
// false, so no location is derived from it.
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

// The slash test keeps siblings apart: "/usr/share2/a" starts with "/usr/share", but the character
// at index 10 is "2", so it is not under it. The size test comes first because it keeps that index
// in range; it also means a directory is not under itself.
bool isUnder(const QString &path, const QString &dir)
{
    return path.size() > dir.size() && path.startsWith(dir) && path.at(dir.size()) == QLatin1Char('/');
}

bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}
}

namespace
{
// The entry names of one directory as the file system has them, in one block of bytes with an
// open-addressing table over it: a directory of tens of thousands of programs is listed without
// an allocation per name.
class NameSet
{
public:
    void add(const char *name)
    {
        m_offsets.append(m_names.size());
        m_names.append(name, int(std::strlen(name)) + 1);
    }
    // Builds the table; add() must not be called after.
    void seal()
    {
        int size = 16;
        while (size < 2 * m_offsets.size()) {
            size *= 2;
        }
        m_slots.fill(-1, size);
        for (int offset : qAsConst(m_offsets)) {
            const char *name = m_names.constData() + offset;
            int slot = int(qHashBits(name, std::strlen(name)) & uint(size - 1));
            while (m_slots.at(slot) >= 0) {
                slot = (slot + 1) & (size - 1);
            }
            m_slots[slot] = offset;
        }
        m_offsets = QVector<int>();
    }
    bool contains(const QByteArray &name) const
    {
        if (m_slots.isEmpty()) {
            return false;
        }
        const int mask = m_slots.size() - 1;
        for (int slot = int(qHashBits(name.constData(), size_t(name.size())) & uint(mask));; slot = (slot + 1) & mask) {
            const int offset = m_slots.at(slot);
            if (offset < 0) {
                return false;
            }
            const char *candidate = m_names.constData() + offset;
            if (std::strncmp(candidate, name.constData(), size_t(name.size())) == 0 && candidate[name.size()] == '\0') {
                return true;
            }
        }
    }

private:
    QByteArray m_names; // each name followed by a NUL
    QVector<int> m_offsets;
    QVector<int> m_slots; // offsets into m_names, -1 for a free slot
};
}

// The PATH directories with the names they hold.
struct ZoProgramListings
{
    bool usable = false; // false: PATH holds a relative directory, ask QStandardPaths
    QByteArray path; // the PATH value the listings are for
    QStringList directories;
    QVector<NameSet> names;
};

namespace
{
ZoProgramListings listPath(const QByteArray &path)
{
    ZoProgramListings listings;
    listings.path = path;
    listings.usable = !path.isNull();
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
        NameSet names;
        if (DIR *d = ::opendir(QFile::encodeName(dir).constData())) {
            while (const dirent *entry = ::readdir(d)) {
                names.add(entry->d_name);
            }
            ::closedir(d);
        }
        names.seal();
        listings.directories.append(dir);
        listings.names.append(names);
    }
    return listings;
}

// QStandardPaths::findExecutable's answer for a bare name, from usable listings.
bool findInListings(const ZoProgramListings &listings, const QString &program)
{
    const QByteArray encoded = QFile::encodeName(program);
    for (int i = 0; i < listings.directories.size(); ++i) {
        if (listings.names.at(i).contains(encoded)
            && isExecutableFile(listings.directories.at(i) + QLatin1Char('/') + program)) {
            return true;
        }
    }
    return false;
}

}

struct ZoProgramIndexAccess {
    static const ZoProgramListings *filled(const ZoProgramIndex &index)
    {
        return index.m_filled.load(std::memory_order_acquire);
    }
};

namespace
{
// What tryExec() searches with on this thread: the listings of the innermost
// ProgramSearchScope, or a shared index.
struct ProgramSearch
{
    int scopes = 0;
    bool filled = false;
    ZoProgramListings own;
    const ZoProgramIndex *shared = nullptr;
};

ProgramSearch &programSearch()
{
    thread_local ProgramSearch search;
    return search;
}

// The scope's listings of PATH, made at the first search and again when PATH changed.
bool findInOwnListings(ProgramSearch &search, const QString &program)
{
    const QByteArray path = qgetenv("PATH");
    if (!search.filled || path != search.own.path || path.isNull()) {
        search.filled = true;
        search.own = listPath(path);
    }
    if (!search.own.usable) {
        return !QStandardPaths::findExecutable(program).isEmpty();
    }
    return findInListings(search.own, program);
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
    // Also reached when the variable holds nothing but colons, since empty parts are skipped;
    // callers therefore get at least one desktop.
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

// Looks for the group itself and does not consult the "Actions" key, so a name from readActions()
// can still give false here.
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
    if (program.contains(QLatin1Char('/'))) {
        return !QStandardPaths::findExecutable(program).isEmpty();
    }
    ProgramSearch &search = programSearch();
    if (const ZoProgramListings *shared = search.shared ? ZoProgramIndexAccess::filled(*search.shared) : nullptr) {
        if (shared->usable && shared->path == qgetenv("PATH")) {
            return findInListings(*shared, program);
        }
    }
    return search.scopes > 0 ? findInOwnListings(search, program) : findInPath(program);
}

ZoDesktopFile::ProgramSearchScope::ProgramSearchScope()
{
    ++programSearch().scopes;
}

ZoDesktopFile::ProgramSearchScope::~ProgramSearchScope()
{
    ProgramSearch &search = programSearch();
    if (--search.scopes == 0) {
        search.filled = false;
        search.own = ZoProgramListings();
    }
}

ZoProgramIndex::ZoProgramIndex()
    : m_filled(nullptr)
{
}

ZoProgramIndex::~ZoProgramIndex() = default;

void ZoProgramIndex::fill()
{
    if (m_listings) {
        return;
    }
    m_listings.reset(new ZoProgramListings(listPath(qgetenv("PATH"))));
    m_filled.store(m_listings.get(), std::memory_order_release);
}

ZoProgramIndex::Scope::Scope(const ZoProgramIndex &index)
    : m_previous(programSearch().shared)
{
    programSearch().shared = &index;
}

ZoProgramIndex::Scope::~Scope()
{
    programSearch().shared = m_previous;
}

bool ZoDesktopFile::noDisplay() const
{
    const ZoConfigGroup group = desktopGroup();
    if (group.readEntry("NoDisplay", false) || group.readEntry("Hidden", false)) {
        return true;
    }
    // Entries with neither key are the quick case: they return before the environment is read.
    if (!group.hasKey("OnlyShowIn") && !group.hasKey("NotShowIn")) {
        return false;
    }
    const QStringList desktops = currentDesktops();
    // One match among the current desktops is enough to pass. With desktops "A:B", a list of "B"
    // passes and a list of "C" hides the entry. Passing does not settle the answer, as NotShowIn
    // is still checked.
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
        // Here a single match hides the entry: with desktops "A:B", a list of "B" is enough even
        // though "A" is not named.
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
    // Both results are needed, because readFile() also returns true for a missing file. Without
    // bytes to start from, the merge is made on empty contents and yields just the pending
    // changes.
    if (ZoConfigStore::readFile(sd->userFile, &contents, &exists) && exists) {
        cd->templateContents = sd->mergedContents(contents);
    } else {
        cd->templateContents = sd->mergedContents(QByteArray());
    }
    // Replaces whatever the constructor read from an existing file at the new path, so reads on
    // the copy match what it will write. The source's name is passed so that parse warnings point
    // at the file the text came from.
    cd->resetFromContents(cd->templateContents, sd->userFile);
    // Without this the copy would have no pending changes of its own to write, and an existing
    // target file would keep its old contents.
    cd->mustWrite = true;
    return copy;
}

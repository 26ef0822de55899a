#include "zodirstamp_p.h"
#include "zodirwalk_p.h"

#include <QFile>

#include <dirent.h>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace
{
constexpr qint64 MsecsPerSecond = 1000;
constexpr qint64 NsecsPerMsec = 1000000;

qint64 msecsOf(const struct stat &st)
{
    return qint64(st.st_mtim.tv_sec) * MsecsPerSecond + qint64(st.st_mtim.tv_nsec) / NsecsPerMsec;
}

// File systems known to count a directory's subdirectories in its link count (2 + one per
// subdirectory, hidden ones included). Elsewhere (btrfs answers 1, network and FUSE file systems
// answer what they like) the count means nothing and every directory is read to its end.
bool countsSubdirectories(int fd)
{
    constexpr decltype(statfs::f_type) Ext = 0xEF53;
    constexpr decltype(statfs::f_type) Xfs = 0x58465342;
    constexpr decltype(statfs::f_type) Tmpfs = 0x01021994;
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) {
        return false;
    }
    return fs.f_type == Ext || fs.f_type == Xfs || fs.f_type == Tmpfs;
}

constexpr nlink_t OwnLinks = 2;     // the parent's entry and its own "."
constexpr int UnknownSubdirs = -1;  // the link count cannot tell

// How many subdirectories a directory with this status holds, on a file system that counts them.
int subdirectoryCount(const struct stat &st, bool counted)
{
    if (!counted || st.st_nlink < OwnLinks) {
        return UnknownSubdirs;
    }
    return int(qMin<nlink_t>(st.st_nlink - OwnLinks, nlink_t(std::numeric_limits<int>::max())));
}

// One directory of the walk: where it is and what its own status says.
struct WalkDir {
    int fd;
    QByteArray path;
    dev_t device;
    bool counted;     // its file system counts subdirectories
    int subdirs;      // its subdirectories, UnknownSubdirs when not counted
};

/*
 * Calls `visit(path, msecs)` for every subdirectory below `dir`, depth first in listing order,
 * until it answers true; closes `dir.fd`. Hidden entries are left out, as a listing without
 * hidden files gives them; symbolic links are never entered, so a link loop cannot hang the walk.
 * The type of an entry comes from the listing itself (only a file system that does not tell it
 * costs a stat), and where the link count tells how many subdirectories there are, the listing
 * stops once all were met: a directory of files alone is not read at all.
 */
template<typename Visit>
bool walkSubdirectories(const WalkDir &dir, Visit &visit)
{
    if (dir.subdirs == 0) {
        ::close(dir.fd);
        return false;
    }
    DIR *stream = fdopendir(dir.fd);
    if (!stream) {
        ::close(dir.fd);
        return false;
    }
    bool stopped = false;
    int seen = 0;
    while (!stopped && (dir.subdirs == UnknownSubdirs || seen < dir.subdirs)) {
        const struct dirent *entry = readdir(stream);
        if (!entry) {
            break;
        }
        const char *name = entry->d_name;
        if ((entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) || qstrcmp(name, ".") == 0
            || qstrcmp(name, "..") == 0) {
            continue;
        }
        struct stat st;
        if (fstatat(dirfd(stream), name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
            continue;
        }
        ++seen;
        if (ZoDirWalk::isHidden(name)) {
            continue;
        }
        WalkDir child{-1, dir.path + '/' + name, st.st_dev, dir.counted, UnknownSubdirs};
        if (visit(child.path, msecsOf(st))) {
            stopped = true;
            break;
        }
        // A mount point starts another file system, which may count differently.
        const bool mountPoint = child.device != dir.device;
        if (!mountPoint && subdirectoryCount(st, child.counted) == 0) {
            continue;
        }
        child.fd = openat(dirfd(stream), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child.fd < 0) {
            continue;
        }
        if (mountPoint) {
            child.counted = countsSubdirectories(child.fd);
        }
        child.subdirs = subdirectoryCount(st, child.counted);
        stopped = walkSubdirectories(child, visit);
    }
    closedir(stream);
    return stopped;
}

// As walkSubdirectories() for the tree below `path`, whose status is `st`; false when it cannot
// be opened.
template<typename Visit>
bool walkTree(const QByteArray &path, const struct stat &st, Visit &visit)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    const bool counted = countsSubdirectories(fd);
    return walkSubdirectories(WalkDir{fd, path, st.st_dev, counted, subdirectoryCount(st, counted)}, visit);
}
}

qint64 ZoDirStamp::modificationTime(const QString &path)
{
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        return Missing;
    }
    return msecsOf(st);
}

bool ZoDirStamp::isTreeDirectory(const QString &dir)
{
    return !dir.contains(QLatin1String("/applications")) && !dir.contains(QLatin1String("/zoservicetypes5"));
}

bool ZoDirStamp::treeChangedSince(const QString &dir, qint64 stamp, bool recurse, QString *changedDir,
                                  qint64 *changedTime)
{
    const QByteArray encoded = QFile::encodeName(dir);
    struct stat st;
    if (::stat(encoded.constData(), &st) != 0) {
        return false;
    }
    QByteArray foundPath;
    qint64 foundTime = msecsOf(st);
    bool changed = foundTime > stamp;
    if (changed) {
        foundPath = encoded;
    } else if (recurse) {
        auto newer = [stamp, &foundPath, &foundTime](const QByteArray &path, qint64 msecs) {
            if (msecs <= stamp) {
                return false;
            }
            foundPath = path;
            foundTime = msecs;
            return true;
        };
        changed = walkTree(encoded, st, newer);
    }
    if (changed) {
        if (changedDir) {
            *changedDir = QFile::decodeName(foundPath);
        }
        if (changedTime) {
            *changedTime = foundTime;
        }
    }
    return changed;
}

qint64 ZoDirStamp::newestDirTime(const QString &dir, bool recurse)
{
    const QByteArray encoded = QFile::encodeName(dir);
    struct stat st;
    if (::stat(encoded.constData(), &st) != 0) {
        return Missing;
    }
    qint64 newest = msecsOf(st);
    if (recurse) {
        auto keepNewest = [&newest](const QByteArray &, qint64 msecs) {
            newest = qMax(newest, msecs);
            return false;
        };
        walkTree(encoded, st, keepNewest);
    }
    return newest;
}

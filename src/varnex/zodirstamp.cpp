#include "zodirstamp_p.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
constexpr qint64 MsecsPerSecond = 1000;
constexpr qint64 NsecsPerMsec = 1000000;

qint64 msecsOf(const struct stat &st)
{
    return qint64(st.st_mtim.tv_sec) * MsecsPerSecond + qint64(st.st_mtim.tv_nsec) / NsecsPerMsec;
}

// Calls `visit(relativePath, msecs)` for every subdirectory below the open directory `fd`, depth
// first in listing order, until it answers true; consumes `fd`. Hidden entries are left out, as a
// listing without hidden files gives them; symbolic links are never entered. The type of an entry
// comes from the listing itself; only a file system that does not tell it costs a stat.
template<typename Visit>
bool walkSubdirectories(int fd, const QByteArray &relativePath, Visit &visit)
{
    DIR *dir = fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return false;
    }
    bool stopped = false;
    while (!stopped) {
        const struct dirent *entry = readdir(dir);
        if (!entry) {
            break;
        }
        if (entry->d_name[0] == '.' || (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN)) {
            continue;
        }
        struct stat st;
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
            continue;
        }
        QByteArray childPath = relativePath;
        childPath += '/';
        childPath += entry->d_name;
        if (visit(childPath, msecsOf(st))) {
            stopped = true;
            break;
        }
        const int childFd = openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (childFd >= 0 && walkSubdirectories(childFd, childPath, visit)) {
            stopped = true;
        }
    }
    closedir(dir);
    return stopped;
}

// As walkSubdirectories() for the tree below `dir`; false when it cannot be opened.
template<typename Visit>
bool walkTree(const QByteArray &dir, Visit &visit)
{
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    return walkSubdirectories(fd, dir, visit);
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
        changed = walkTree(encoded, newer);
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
        walkTree(encoded, keepNewest);
    }
    return newest;
}

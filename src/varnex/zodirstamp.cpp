#include "zodirstamp_p.h"
#include "zodirwalk_p.h"

#include <QFile>

#include <algorithm>
#include <dirent.h>
#include <limits>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
constexpr qint64 MsecsPerSecond = 1000;
constexpr qint64 NsecsPerMsec = 1000000;

qint64 msecsOf(const struct stat &st)
{
    return qint64(st.st_mtim.tv_sec) * MsecsPerSecond + qint64(st.st_mtim.tv_nsec) / NsecsPerMsec;
}

// What the file systems of the devices met answered, while a FileSystemScope lives.
struct FileSystemAnswers {
    int scopes = 0;
    std::vector<std::pair<dev_t, bool>> counted;
};
thread_local FileSystemAnswers t_fileSystems;

// File systems known to count a directory's subdirectories in its link count (2 + one per
// subdirectory, hidden ones included). Elsewhere (btrfs answers 1, network and FUSE file systems
// answer what they like) the count means nothing and every directory is read to its end.
// `device` is that of `path`.
bool countsSubdirectories(const char *path, dev_t device)
{
    FileSystemAnswers &answers = t_fileSystems;
    if (answers.scopes > 0) {
        for (const auto &answer : answers.counted) {
            if (answer.first == device) {
                return answer.second;
            }
        }
    }
    constexpr decltype(statfs::f_type) Ext = 0xEF53;
    constexpr decltype(statfs::f_type) Xfs = 0x58465342;
    constexpr decltype(statfs::f_type) Tmpfs = 0x01021994;
    struct statfs fs;
    const bool counts = ::statfs(path, &fs) == 0 && (fs.f_type == Ext || fs.f_type == Xfs || fs.f_type == Tmpfs);
    if (answers.scopes > 0) {
        answers.counted.emplace_back(device, counts);
    }
    return counts;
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
    QByteArray path;
    QString relative; // below the top, "" for the top; kept only while known or met is in use
    struct stat st;
    bool counted; // its file system counts subdirectories
    bool top;     // the top may be reached through a link; nothing below it is
};

// A name that a listing can give for a subdirectory: one path component, neither "." nor "..".
bool isEntryName(const QString &name)
{
    return !name.isEmpty() && !name.contains(QLatin1Char('/')) && !name.contains(QChar(0))
        && name != QLatin1String(".") && name != QLatin1String("..");
}

// stat() of a path as the file system sees it. A path holding a NUL byte (a damaged cache can
// name one) names no file: the system would see only its part before the NUL, and a walk below
// it would list that same directory again at every level.
bool statPath(const QByteArray &path, struct stat &st)
{
    return !path.contains('\0') && ::stat(path.constData(), &st) == 0;
}

/*
 * Calls `visit(path, msecs)` for every subdirectory below the top of the walk, depth first in
 * listing order, until it answers true. Hidden entries are left out, as a listing without hidden
 * files gives them; symbolic links are never entered, so that a link loop cannot hang the walk.
 * The type of an entry comes from the listing itself (only a file system that does not tell it
 * costs a stat), and where the link count tells how many subdirectories there are, the listing
 * stops once all were met: a directory of files alone is not read at all. Where an earlier walk
 * met a directory's subdirectories and the count shows they are still all there is, the
 * directory is not read either (see KnownSubdirectories).
 */
template<typename Visit>
class Walker
{
public:
    Walker(Visit &visit, const ZoDirStamp::KnownSubdirectories *known, ZoDirStamp::KnownSubdirectories *met)
        : m_visit(visit)
        , m_known(known && !known->isEmpty() ? known : nullptr)
        , m_met(met)
    {
    }

    // The walk below `dir`; true when `visit` stopped it.
    bool below(const WalkDir &dir)
    {
        const int subdirs = subdirectoryCount(dir.st, dir.counted);
        if (subdirs == 0) {
            return false;
        }
        if (m_known && subdirs > 0) {
            const auto it = m_known->constFind(dir.relative);
            if (it != m_known->constEnd() && it->size() == subdirs) {
                const Known result = belowKnown(dir, *it);
                if (result != Known::Outdated) {
                    return result == Known::Stopped;
                }
            }
        }
        return belowListed(dir);
    }

private:
    enum class Known { Done, Stopped, Outdated };

    WalkDir child(const WalkDir &dir, const QByteArray &name, const QString &decoded, const struct stat &st) const
    {
        WalkDir next{dir.path + '/' + name, QString(), st, dir.counted, false};
        if (m_known || m_met) {
            next.relative = dir.relative.isEmpty() ? decoded : dir.relative + QLatin1Char('/') + decoded;
        }
        return next;
    }

    // Visits `dir` (already found a subdirectory of its parent) and what lies below it.
    bool enter(WalkDir &dir, dev_t parentDevice)
    {
        if (m_visit(dir.path, msecsOf(dir.st))) {
            return true;
        }
        // A mount point starts another file system, which may count differently.
        if (dir.st.st_dev != parentDevice) {
            dir.counted = countsSubdirectories(dir.path.constData(), dir.st.st_dev);
        }
        return below(dir);
    }

    // Outdated, before anything was visited, when `names` are not the directory's
    // subdirectories any more; the caller lists it then.
    Known belowKnown(const WalkDir &dir, const QStringList &names)
    {
        QStringList sorted = names;
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.cbegin(), sorted.cend()) != sorted.cend()
            || !std::all_of(sorted.cbegin(), sorted.cend(), isEntryName)) {
            return Known::Outdated;
        }
        // The names are looked at from the directory itself: each one is a single step then, not
        // the whole path again (with every link on the way to the top).
        const int fd = ::open(dir.path.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC | (dir.top ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            return Known::Outdated;
        }
        std::vector<WalkDir> children;
        children.reserve(size_t(names.size()));
        for (const QString &name : names) {
            const QByteArray encoded = QFile::encodeName(name);
            struct stat st;
            if (::fstatat(fd, encoded.constData(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
                ::close(fd);
                return Known::Outdated;
            }
            if (!ZoDirWalk::isHidden(encoded.constData())) {
                children.push_back(child(dir, encoded, name, st));
            }
        }
        ::close(fd);
        // The link count says how many subdirectories there are, and each name is one of them:
        // there are no others.
        for (WalkDir &next : children) {
            if (enter(next, dir.st.st_dev)) {
                return Known::Stopped;
            }
        }
        return Known::Done;
    }

    bool belowListed(const WalkDir &dir)
    {
        const int subdirs = subdirectoryCount(dir.st, dir.counted);
        const int fd = ::open(dir.path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir.top ? 0 : O_NOFOLLOW));
        if (fd < 0) {
            return false;
        }
        DIR *stream = fdopendir(fd);
        if (!stream) {
            ::close(fd);
            return false;
        }
        QStringList met;
        bool stopped = false;
        int seen = 0;
        while (!stopped && (subdirs == UnknownSubdirs || seen < subdirs)) {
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
            const QString decoded = (m_known || m_met) ? QFile::decodeName(name) : QString();
            if (m_met && dir.counted) {
                met.append(decoded);
            }
            if (ZoDirWalk::isHidden(name)) {
                continue;
            }
            WalkDir next = child(dir, QByteArray(name), decoded, st);
            stopped = enter(next, dir.st.st_dev);
        }
        closedir(stream);
        // Recorded only where the link count can later confirm it.
        if (m_met && !stopped && !met.isEmpty()) {
            m_met->insert(dir.relative, met);
        }
        return stopped;
    }

    Visit &m_visit;
    const ZoDirStamp::KnownSubdirectories *m_known;
    ZoDirStamp::KnownSubdirectories *m_met;
};

// The walk below the top `path`, whose status is `st`; true when `visit` stopped it.
template<typename Visit>
bool walkTree(const QByteArray &path, const struct stat &st, Visit &visit,
              const ZoDirStamp::KnownSubdirectories *known = nullptr, ZoDirStamp::KnownSubdirectories *met = nullptr)
{
    Walker<Visit> walker(visit, known, met);
    return walker.below(WalkDir{path, QString(), st, countsSubdirectories(path.constData(), st.st_dev), true});
}
}

ZoDirStamp::FileSystemScope::FileSystemScope()
{
    ++t_fileSystems.scopes;
}

ZoDirStamp::FileSystemScope::~FileSystemScope()
{
    if (--t_fileSystems.scopes == 0) {
        t_fileSystems.counted.clear();
    }
}

qint64 ZoDirStamp::modificationTime(const QString &path)
{
    struct stat st;
    if (!statPath(QFile::encodeName(path), st)) {
        return Missing;
    }
    return msecsOf(st);
}

bool ZoDirStamp::isTreeDirectory(const QString &dir)
{
    return !dir.contains(QLatin1String("/applications")) && !dir.contains(QLatin1String("/zoservicetypes5"));
}

bool ZoDirStamp::treeChangedSince(const QString &dir, qint64 stamp, bool recurse, QString *changedDir,
                                  qint64 *changedTime, const KnownSubdirectories *known, bool *exists)
{
    const QByteArray encoded = QFile::encodeName(dir);
    struct stat st;
    const bool found = statPath(encoded, st);
    if (exists) {
        *exists = found;
    }
    if (!found) {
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
        changed = walkTree(encoded, st, newer, known);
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

qint64 ZoDirStamp::newestDirTime(const QString &dir, bool recurse, KnownSubdirectories *met)
{
    if (met) {
        met->clear();
    }
    const QByteArray encoded = QFile::encodeName(dir);
    struct stat st;
    if (!statPath(encoded, st)) {
        return Missing;
    }
    qint64 newest = msecsOf(st);
    if (recurse) {
        auto keepNewest = [&newest](const QByteArray &, qint64 msecs) {
            newest = qMax(newest, msecs);
            return false;
        };
        walkTree(encoded, st, keepNewest, nullptr, met);
    }
    return newest;
}

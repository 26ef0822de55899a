/*
 * Lists directories and gathers the files below them, both on disk and in Qt resources. A disk
 * directory is read with readdir, and each entry is sorted into file or directory, mostly without
 * a stat per entry; a resource path goes through QDirIterator instead. The recursive walk builds
 * on the single-directory listing and carries a set of visited directories through one call.
 * Results keep the order the directory gave them, unsorted.
 */
#include "zodirwalk_p.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace
{
// What an entry of the directory open at `dirFd` is, by the rule above; false when it is left out.
bool classify(int dirFd, const struct dirent *raw, ZoDirWalk::Entry &entry)
{
    const char *name = raw->d_name;
    if (ZoDirWalk::isHidden(name)) {
        return false;
    }
    unsigned char type = raw->d_type;
    // Some file systems leave d_type unset. The stat must not follow links here, or a link would
    // pass for its target and isSymLink would stay unset.
    if (type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return false;
        }
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    if (type == DT_LNK) {
        struct stat st;
        if (::fstatat(dirFd, name, &st, 0) != 0) {
            return false; // dangling
        }
        // The entry takes its target's kind but stays marked as a link, which is what keeps
        // collectFiles() from descending into it.
        entry.isSymLink = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    entry.isDir = type == DT_DIR;
    entry.isFile = type == DT_REG;
    // Sockets, pipes and devices are neither, so they are left out.
    return entry.isDir || entry.isFile;
}

// A file name as QFile::decodeName() gives it; a plain ASCII name (nearly every one) is the same
// text in every encoding a file system uses, and is made without the codec.
QString nameText(const char *name)
{
    const char *p = name;
    while (*p && uchar(*p) < 0x80) {
        ++p;
    }
    // If the scan reached the NUL, p - name is the length: 3 for "abc".
    return *p ? QFile::decodeName(name) : QString::fromLatin1(name, int(p - name));
}

bool isResource(const QString &dir)
{
    return dir.startsWith(QLatin1String(":/"));
}

std::vector<ZoDirWalk::Entry> listResource(const QString &dir)
{
    std::vector<ZoDirWalk::Entry> entries;
    QDirIterator it(dir, QDir::AllEntries | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        ZoDirWalk::Entry entry;
        entry.name = info.fileName();
        entry.isDir = info.isDir();
        entry.isFile = info.isFile();
        if (!ZoDirWalk::isHidden(entry.name)) {
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

// Inode numbers are unique only within one device, so both fields are compared.
struct DirId {
    dev_t device;
    ino_t inode;
    bool operator==(const DirId &other) const { return device == other.device && inode == other.inode; }
};
uint qHash(const DirId &id, uint seed = 0)
{
    return ::qHash(quint64(id.inode), seed) ^ ::qHash(quint64(id.device), seed);
}

void collectFiles(const QString &dir, const QString &prefix, int depth, int maxDepth, QSet<DirId> &visited,
                  QStringList &out)
{
    // Resources have no device and inode to record. On disk, this stops a directory reachable by
    // two routes, such as a bind mount, from being walked twice.
    if (!isResource(dir)) {
        struct stat st;
        if (::stat(QFile::encodeName(dir).constData(), &st) != 0) {
            return;
        }
        const DirId id{st.st_dev, st.st_ino};
        if (visited.contains(id)) {
            return;
        }
        visited.insert(id);
    }
    const std::vector<ZoDirWalk::Entry> entries = ZoDirWalk::list(dir);
    for (const ZoDirWalk::Entry &entry : entries) {
        if (entry.isFile) {
            // A negative maxDepth means no limit. With maxDepth 1, "a/x" is listed but "a/b/y" is
            // not, because "a/b" is met at depth 1.
            out.append(prefix + entry.name);
        } else if (entry.isDir && !entry.isSymLink && (maxDepth < 0 || depth < maxDepth)) {
            collectFiles(dir + QLatin1Char('/') + entry.name, prefix + entry.name + QLatin1Char('/'), depth + 1,
                         maxDepth, visited, out);
        }
    }
}
}

bool ZoDirWalk::isHidden(const QString &name)
{
    return name.startsWith(QLatin1Char('.'));
}

std::vector<ZoDirWalk::Entry> ZoDirWalk::list(const QString &dir)
{
    if (isResource(dir)) {
        return listResource(dir);
    }
    std::vector<Entry> entries;
    DIR *stream = ::opendir(QFile::encodeName(dir).constData());
    // A directory that cannot be opened gives the same empty list as an empty one.
    if (!stream) {
        return entries;
    }
    // The descriptor belongs to the stream and closedir() releases it, so it must not be closed
    // separately.
    const int dirFd = ::dirfd(stream);
    while (const struct dirent *raw = ::readdir(stream)) {
        Entry entry;
        if (classify(dirFd, raw, entry)) {
            entry.name = nameText(raw->d_name);
            entries.push_back(std::move(entry));
        }
    }
    ::closedir(stream);
    return entries;
}

QStringList ZoDirWalk::filesBelow(const QString &dir, int maxDepth)
{
    // Names come out relative to dir, since the prefix starts empty.
    QStringList files;
    QSet<DirId> visited;
    collectFiles(dir, QString(), 0, maxDepth, visited, files);
    return files;
}

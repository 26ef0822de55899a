// Not an API header: modification times of source directories, as the staleness rule sees them.
#ifndef ZODIRSTAMP_P_H
#define ZODIRSTAMP_P_H

#include "zoservice_export.h"

#include <QMap>
#include <QString>
#include <QStringList>

// The staleness check runs in every client process at least once, so these work on raw stat and
// readdir results: no QFileInfo (a stat per listed file, directories or not) and no QDateTime
// (a time zone conversion per call).
namespace ZoDirStamp
{
// No modification time: the path does not exist (or cannot be reached).
constexpr qint64 Missing = -1;

/*
 * The subdirectories that a walk of one tree met, so that the next walk need not list large
 * directories of files to find them again: for each directory of the tree that has any, by its
 * path relative to the top ("" for the top itself, "sub/deeper" below), the names of its
 * subdirectories in listing order, hidden ones included (they count in the link count), links
 * left out.
 *
 * A walk trusts a directory's names only where the file system counts subdirectories in the
 * link count and the count still equals the number of names, each of which is still a
 * directory: then the directory holds exactly those subdirectories, whatever its modification
 * time says. Anywhere else that directory is listed as without them.
 */
using KnownSubdirectories = QMap<QString, QStringList>;

// While one lives on the calling thread, the walks ask each device's file system at most once
// whether it counts subdirectories: a check of several trees on one disk asks once, and that
// question costs as much as several stats.
class ZOSERVICE_TESTS_EXPORT FileSystemScope
{
public:
    FileSystemScope();
    ~FileSystemScope();
    FileSystemScope(const FileSystemScope &) = delete;
    FileSystemScope &operator=(const FileSystemScope &) = delete;
};

// The modification time of `path` in milliseconds since the epoch, symbolic links followed;
// Missing when it does not exist.
ZOSERVICE_TESTS_EXPORT qint64 modificationTime(const QString &path);

// Whether a resource directory counts with its subdirectories: every directory except the
// applications and service type directories, which count alone.
ZOSERVICE_TESTS_EXPORT bool isTreeDirectory(const QString &dir);

// The first directory met, depth first in listing order, whose modification time is greater than
// `stamp`: `dir` itself and, with `recurse`, its subdirectories (not hidden ones, and not through
// symbolic links, so that a link loop cannot hang the walk). Answers false when none is newer;
// otherwise true, with the directory and its time in the optional outputs. A missing `dir`
// answers false (and sets `exists`, when given, to false). `known`, when given, is what an
// earlier walk of the same tree met.
ZOSERVICE_TESTS_EXPORT bool treeChangedSince(const QString &dir, qint64 stamp, bool recurse,
                                             QString *changedDir = nullptr, qint64 *changedTime = nullptr,
                                             const KnownSubdirectories *known = nullptr, bool *exists = nullptr);

// The newest modification time of `dir` and, with `recurse`, of its subdirectories under the same
// rule as treeChangedSince(); Missing when `dir` does not exist. With `met`, the subdirectories
// that the walk met are recorded there (emptied first), for a later treeChangedSince().
ZOSERVICE_TESTS_EXPORT qint64 newestDirTime(const QString &dir, bool recurse, KnownSubdirectories *met = nullptr);
}

#endif

// Not an API header: the one rule by which the library lists source directories.
#ifndef ZODIRWALK_P_H
#define ZODIRWALK_P_H

#include "zoservice_export.h"

#include <QString>
#include <QStringList>

#include <vector>

struct dirent;

/*
 * Every place that reads a tree of source files (the builder's scan, the menu engine, the
 * staleness check) lists it by the same rule, so that they cannot disagree about what a build
 * reads:
 *   - hidden entries (a name starting with '.') are left out, files and directories alike, and
 *     so is everything below a hidden directory;
 *   - a symbolic link counts as what it points at: a link to a regular file is a file, a
 *     dangling link is nothing; a directory reached through a link is not entered by a tree
 *     walk (menu directories of the legacy kind may ask for it), so that a link loop cannot
 *     hang it, and every directory is entered once;
 *   - only directories and regular files are kept: devices, FIFOs and sockets are dropped.
 * Listings come from readdir with the entry types it gives; a stat only where it gives none or
 * a link. Embedded resource directories (":/...") are listed through the resource system.
 */
namespace ZoDirWalk
{
struct Entry {
    QString name;
    bool isDir = false;
    bool isFile = false;
    bool isSymLink = false; // reached through a symbolic link
};

// Whether an entry of this name is left out of every listing ("." and ".." included).
inline bool isHidden(const char *name)
{
    return name[0] == '.';
}
ZOSERVICE_TESTS_EXPORT bool isHidden(const QString &name);

// The kept entries of one directory, in listing order; empty when it cannot be read.
ZOSERVICE_TESTS_EXPORT std::vector<Entry> list(const QString &dir);

// The regular files below `dir` as paths relative to it, depth first: subdirectories are entered
// unless reached through a link or deeper than `maxDepth` levels (no limit when negative).
ZOSERVICE_TESTS_EXPORT QStringList filesBelow(const QString &dir, int maxDepth = -1);
}

#endif

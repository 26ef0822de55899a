// Not an API header: what a file looks like from outside, to tell that it changed.
#ifndef ZOFILESTAMP_P_H
#define ZOFILESTAMP_P_H

#include <QString>

#include <sys/types.h>

/*
 * Any difference between two stamps of a path is a change. The inode tells a replacement by
 * rename apart from an edit in place; the nanosecond times catch edits that keep the size. A
 * path that does not exist has a stamp too.
 */
struct ZoFileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;

    static ZoFileStamp of(const QString &path);

    bool operator==(const ZoFileStamp &other) const
    {
        return exists == other.exists && device == other.device && inode == other.inode && size == other.size
            && modifiedNs == other.modifiedNs && changedNs == other.changedNs;
    }
    bool operator!=(const ZoFileStamp &other) const { return !(*this == other); }
};

#endif

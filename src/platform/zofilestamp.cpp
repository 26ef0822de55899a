/*
 * Turns one stat call into a stamp to compare with an earlier one.
 */
#include "zofilestamp_p.h"

#include <QFile>

#include <sys/stat.h>

ZoFileStamp ZoFileStamp::of(const QString &path)
{
    ZoFileStamp stamp;
    struct stat st;
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        // Any failure, not just a missing file, gives the default stamp, with exists false.
        return stamp;
    }
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    stamp.changedNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return stamp;
}

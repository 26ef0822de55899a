#include "zobuildvarnex_p.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

using namespace ZoBuild;

namespace
{
qint64 msecsOf(const QDateTime &time)
{
    return time.isValid() ? time.toMSecsSinceEpoch() : 0;
}

// What access(R_OK) answers for the file `name` whose status is `st`, without the call where the
// permission bits already decide it: the real user's own file is readable exactly when its owner
// may read it, and the super user may read every file. Other files depend on groups and access
// lists, which the call knows.
bool isReadable(const struct stat &st, const char *name)
{
    static const uid_t user = ::getuid();
    if (user == 0) {
        return true;
    }
    if (st.st_uid == user) {
        return (st.st_mode & S_IRUSR) != 0;
    }
    return ::access(name, R_OK) == 0;
}
}

thread_local BuildLookups ZoBuild::t_buildLookups;

quint32 ZoBuild::processStartSeconds()
{
    static const quint32 now = quint32(QDateTime::currentDateTimeUtc().toSecsSinceEpoch());
    return now;
}

FileStat ZoBuild::statPath(const QString &path)
{
    FileStat result;
    if (path.startsWith(QLatin1String(":/"))) {
        // Embedded resources have no stat; their time is whatever the resource system keeps.
        const QFileInfo info(path);
        result.exists = info.exists();
        result.isDir = info.isDir();
        result.isReadableFile = info.isFile() && info.isReadable();
        result.mtimeMsecs = msecsOf(info.lastModified());
        result.mtimeSecs = result.mtimeMsecs / 1000;
        return result;
    }
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st;
    if (::lstat(encoded.constData(), &st) != 0) {
        return result;
    }
    if (S_ISLNK(st.st_mode)) {
        result.isSymLink = true;
        if (::stat(encoded.constData(), &st) != 0) {
            return result;
        }
    }
    result.exists = true;
    result.isDir = S_ISDIR(st.st_mode);
    result.isReadableFile = S_ISREG(st.st_mode) && isReadable(st, encoded.constData());
    result.mtimeSecs = qint64(st.st_mtim.tv_sec);
    result.mtimeMsecs = qint64(st.st_mtim.tv_sec) * 1000 + qint64(st.st_mtim.tv_nsec) / 1000000;
    return result;
}

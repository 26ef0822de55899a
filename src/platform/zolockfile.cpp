#include "zolockfile_p.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QThread>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// How often a name that keeps changing under us is tried again before giving up.
constexpr int NameAttempts = 16;
// A wait with a time limit looks again this often (flock() itself has no time limit).
constexpr unsigned long PollMs = 2;

bool sameFile(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
}

ZoLockFile::ZoLockFile(const QString &path)
    : m_path(path)
    , m_name(QFile::encodeName(QFileInfo(path).fileName()))
{
    m_dirFd = ::open(QFile::encodeName(QFileInfo(path).absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_dirFd < 0) {
        m_dirError = errno;
    }
}

ZoLockFile::~ZoLockFile()
{
    unlock();
    if (m_dirFd >= 0) {
        ::close(m_dirFd);
    }
}

void ZoLockFile::setNewFileOwner(uid_t uid, gid_t gid)
{
    m_chown = true;
    m_uid = uid;
    m_gid = gid;
}

int ZoLockFile::openLockFile()
{
    // Read-only is all an flock() needs, so a lock file made by another user still serves.
    constexpr int Flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    for (int attempt = 0; attempt < NameAttempts; ++attempt) {
        bool created = true;
        int fd = ::openat(m_dirFd, m_name.constData(), Flags | O_RDWR | O_CREAT | O_EXCL, 0644);
        if (fd < 0 && errno == EEXIST) {
            created = false;
            fd = ::openat(m_dirFd, m_name.constData(), Flags | O_RDONLY);
            if (fd < 0 && errno == ENOENT) {
                continue; // removed meanwhile
            }
        }
        if (fd < 0 && errno == ELOOP) {
            // A symbolic link at the name: the name is replaced, the link's target left alone.
            ::unlinkat(m_dirFd, m_name.constData(), 0);
            continue;
        }
        if (fd < 0) {
            m_error = errno;
            return -1;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            m_error = errno;
            ::close(fd);
            return -1;
        }
        if (!S_ISREG(st.st_mode)) {
            // A pipe, socket or device at the name: no file to lock, and not ours to read.
            ::close(fd);
            if (S_ISDIR(st.st_mode)) {
                m_error = EISDIR;
                return -1;
            }
            ::unlinkat(m_dirFd, m_name.constData(), 0);
            continue;
        }
        if (created) {
            const QByteArray holder = QByteArray::number(qint64(::getpid())) + '\n'
                + QCoreApplication::applicationName().toUtf8() + '\n' + QSysInfo::machineHostName().toLocal8Bit() + '\n';
            if (::write(fd, holder.constData(), size_t(holder.size())) != holder.size()) {
                // Only lock files of the older kind are read; the lock itself is the flock().
            }
            if (m_chown && ::fchown(fd, m_uid, m_gid) != 0) {
                // Still usable: a read-only open needs no ownership.
            }
        }
        return fd;
    }
    m_error = ELOOP;
    return -1;
}

bool ZoLockFile::attempt(bool wait)
{
    for (int attempt = 0; attempt < NameAttempts; ++attempt) {
        if (m_fd < 0) {
            m_fd = openLockFile();
            if (m_fd < 0) {
                return false;
            }
        }
        int result;
        do {
            result = ::flock(m_fd, LOCK_EX | (wait ? 0 : LOCK_NB));
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            if (errno == EWOULDBLOCK) {
                return false; // held elsewhere; the descriptor serves the next attempt
            }
            m_error = errno;
            ::close(m_fd);
            m_fd = -1;
            return false;
        }
        // Locked; but the name may have been removed or replaced meanwhile (its holder lets go
        // that way), and then another one can lock the file now at the name. Only that one counts.
        struct stat held;
        struct stat named;
        if (::fstat(m_fd, &held) == 0 && ::fstatat(m_dirFd, m_name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0
            && sameFile(held, named)) {
            m_locked = true;
            return true;
        }
        ::close(m_fd);
        m_fd = -1;
    }
    m_error = ELOOP;
    return false;
}

bool ZoLockFile::tryLock(int timeoutMs)
{
    if (m_locked) {
        return true;
    }
    m_error = 0;
    if (m_dirFd < 0) {
        m_error = m_dirError;
        return false;
    }
    if (timeoutMs <= 0) {
        return attempt(timeoutMs < 0);
    }
    QElapsedTimer timer;
    timer.start();
    while (!attempt(false)) {
        if (m_error != 0 || timer.elapsed() >= timeoutMs) {
            return false;
        }
        QThread::msleep(PollMs);
    }
    return true;
}

void ZoLockFile::unlock()
{
    if (m_fd < 0) {
        return;
    }
    // Removed while still held, so that nobody locks it anew in between; waiters holding it open
    // find it gone and go on with a new one. Closing the descriptor releases the lock, and the
    // waiters wake at once.
    struct stat held;
    struct stat named;
    if (m_locked && ::fstat(m_fd, &held) == 0
        && ::fstatat(m_dirFd, m_name.constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 && sameFile(held, named)) {
        ::unlinkat(m_dirFd, m_name.constData(), 0);
    }
    ::close(m_fd);
    m_fd = -1;
    m_locked = false;
}

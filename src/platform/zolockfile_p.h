// Not an API header: a lock file that waiters get the moment it is released.
#ifndef ZOLOCKFILE_P_H
#define ZOLOCKFILE_P_H

#include "zoservice_export.h"

#include <QByteArray>
#include <QString>

#include <sys/types.h>

/*
 * A lock between processes (and between threads, each with its own object): an flock() of a
 * regular file at `path`. A waiter sleeps in the kernel and gets the lock the moment it is
 * released; the lock of a process that dies goes with it.
 *
 * The file is opened in its directory without following a symbolic link: a link, pipe or other
 * non-file at the name is replaced, a directory there makes the lock fail. The holder removes the
 * file as it lets go, and a waiter that finds the file it locked gone from the name tries again
 * with the file now there. While the file exists it names its holder the way lock files of the
 * older kind do (process id, program, host), so that their users wait for this one and notice
 * when it dies; their holders take an flock() of their own, which this lock waits for.
 */
class ZOSERVICE_TESTS_EXPORT ZoLockFile
{
public:
    explicit ZoLockFile(const QString &path);
    ~ZoLockFile();
    ZoLockFile(const ZoLockFile &) = delete;
    ZoLockFile &operator=(const ZoLockFile &) = delete;

    // A file this lock creates gets that owner (through its descriptor); by default it keeps
    // the process's.
    void setNewFileOwner(uid_t uid, gid_t gid);

    // 0: without waiting; a positive time: waiting up to that many milliseconds; negative:
    // waiting as long as another holds it. False when it is held elsewhere (error() 0) or cannot
    // be had at all (error() the errno).
    bool tryLock(int timeoutMs = 0);
    bool lock() { return tryLock(-1); }
    void unlock();
    bool isLocked() const { return m_locked; }
    int error() const { return m_error; }
    QString path() const { return m_path; }

private:
    int openLockFile();
    bool attempt(bool wait);

    QString m_path;
    QByteArray m_name;
    int m_dirFd = -1;
    int m_dirError = 0;
    int m_fd = -1;
    bool m_locked = false;
    int m_error = 0;
    bool m_chown = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
};

#endif

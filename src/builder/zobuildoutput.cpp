/*
 * Creates and replaces files relative to one opened directory, and sets a build's bytes aside in a
 * nameless scratch file. A SaveFile goes through open, writes to its device, an optional change of
 * owner, and commit; discard is the shared way out for success, failure and destruction.
 * replaceWithLink tries a hard link under a temporary name and falls back to a SaveFile copy. A
 * RecordSpill hands out places from one atomic end, and its Writers fill blocks that belong at
 * those places. A block that cannot be written stays in a map, which read consults before the
 * file.
 */
#include "zobuildoutput_p.h"

#include <QCoreApplication>
#include <QRandomGenerator>

#include <cerrno>
#include <pthread.h>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// How often a name that keeps changing under us is tried again before giving up.
constexpr int NameAttempts = 16;

QString errorText(int error)
{
    return QString::fromLocal8Bit(strerror(error));
}

// A name beside `name` that nobody uses: the new file's name until the rename.
QByteArray temporaryName(const QByteArray &name)
{
    // 64 random bits in base 36 take at most 13 digits, so the suffix adds at most 14 characters
    // with the dot. The callers still handle a collision themselves.
    return name + '.' + QByteArray::number(QRandomGenerator::global()->generate64(), 36);
}
}

bool ZoBuildOutput::sudoOwner(uid_t &uid, gid_t &gid)
{
    const QByteArray sudoUid = qgetenv("SUDO_UID");
    if (sudoUid.isEmpty()) {
        return false;
    }
    // toInt() gives 0 for text that is no number or does not fit an int, so a missing SUDO_GID,
    // "abc" and "0" all end in the refusal below. The output arguments are set only when the
    // result is true.
    const int user = sudoUid.toInt();
    const int group = qgetenv("SUDO_GID").toInt();
    if (user <= 0 || group <= 0) {
        return false;
    }
    uid = uid_t(user);
    gid = gid_t(group);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Directory

ZoBuildOutput::Directory::Directory(const QString &path)
    : m_path(path)
{
    m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_fd < 0) {
        // Kept at once, because later calls overwrite errno and the error is reported only when a
        // SaveFile is opened here.
        m_error = errno;
    }
}

ZoBuildOutput::Directory::~Directory()
{
    if (m_fd >= 0) {
        ::close(m_fd);
    }
}

// ---------------------------------------------------------------------------------------------
// SaveFile

ZoBuildOutput::SaveFile::SaveFile(Directory &dir, const QString &name)
    : m_dir(dir)
    , m_name(QFile::encodeName(name))
{
}

ZoBuildOutput::SaveFile::~SaveFile()
{
    // Drops a file that was not committed; after a commit nothing is left to drop. The Directory
    // must outlive this object, since the temporary name is removed through its descriptor.
    discard();
}

QString ZoBuildOutput::SaveFile::fileName() const
{
    return m_dir.path() + QLatin1Char('/') + QFile::decodeName(m_name);
}

void ZoBuildOutput::SaveFile::fail(const QString &what, int error)
{
    // An error of 0 means there is no system error to append. This only records the text; callers
    // release the file themselves.
    m_errorString = error != 0 ? what + QLatin1String(": ") + errorText(error) : what;
}

bool ZoBuildOutput::SaveFile::open()
{
    // Opening again starts over: an earlier uncommitted file, its cancellation and its message are
    // dropped.
    discard();
    m_cancelled = false;
    m_errorString.clear();
    if (!m_dir.isOpen()) {
        fail(QStringLiteral("Cannot open the directory %1").arg(m_dir.path()), m_dir.error());
        return false;
    }
#ifdef O_TMPFILE
    // An unnamed file, where the file system has them: a builder that is killed leaves nothing.
    // It gets its name through /proc at the commit.
    if (::access("/proc/self/fd", X_OK) == 0) {
        m_fd = ::openat(m_dir.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    }
#endif
    // Runs only when no unnamed file could be made, whatever the reason. O_EXCL refuses any
    // existing name, a dangling symbolic link included, so EEXIST just means another random name;
    // a different error would come back with every name and ends the loop.
    for (int attempt = 0; m_fd < 0 && attempt < NameAttempts; ++attempt) {
        const QByteArray name = temporaryName(m_name);
        m_fd = ::openat(m_dir.fd(), name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (m_fd >= 0) {
            m_tempName = name;
        } else if (errno != EEXIST) {
            break;
        }
    }
    if (m_fd < 0) {
        fail(QStringLiteral("Cannot create a file in %1").arg(m_dir.path()), errno);
        return false;
    }
    // The descriptor stays this object's: commit() still syncs and links through it after the
    // device has flushed, and discard() closes it.
    if (!m_device.open(m_fd, QIODevice::WriteOnly, QFileDevice::DontCloseHandle)) {
        fail(m_device.errorString(), 0);
        discard();
        return false;
    }
    return true;
}

void ZoBuildOutput::SaveFile::giveToSudoUser()
{
    uid_t uid;
    gid_t gid;
    // Has an effect only between open() and commit(), so the file already has its new owner when
    // it appears under its final name.
    if (m_fd >= 0 && sudoOwner(uid, gid) && ::fchown(m_fd, uid, gid) != 0) {
        // The file stays the builder's own; the user can still read it.
    }
}

void ZoBuildOutput::SaveFile::cancelWriting(const QString &reason)
{
    // The first cancellation decides the message. If it came without a reason, a later reason is
    // ignored and commit() reports its general text.
    if (!m_cancelled && !reason.isEmpty()) {
        m_errorString = reason;
    }
    m_cancelled = true;
}

void ZoBuildOutput::SaveFile::discard()
{
    // The device goes first: closing it writes out its buffer, which needs a descriptor that is
    // still open. Each step checks its own state, so this may be called at any stage and more than
    // once.
    if (m_device.isOpen()) {
        m_device.close();
    }
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_tempName.isEmpty()) {
        ::unlinkat(m_dir.fd(), m_tempName.constData(), 0);
        m_tempName.clear();
    }
}

bool ZoBuildOutput::SaveFile::commit()
{
    if (m_fd < 0) {
        // The message of a failed open() is kept. The general one appears when nothing was
        // recorded, as on a second commit after a successful one.
        if (m_errorString.isEmpty()) {
            fail(QStringLiteral("No file to commit"), 0);
        }
        return false;
    }
    // A failed write leaves the device's error; it says more than the cancellation.
    if (m_device.error() != QFileDevice::NoError) {
        fail(m_device.errorString(), 0);
        discard();
        return false;
    }
    if (m_cancelled) {
        if (m_errorString.isEmpty()) {
            fail(QStringLiteral("Writing canceled by the application"), 0);
        }
        discard();
        return false;
    }
    // Moves the device's buffer to the system before the sync below, which knows nothing of bytes
    // still held in the process.
    if (!m_device.flush() || m_device.error() != QFileDevice::NoError) {
        fail(m_device.errorString(), 0);
        discard();
        return false;
    }
    // The data must be on disk before the rename; otherwise a crash could leave the final name on
    // a file with missing content, the old one being gone.
    if (::fdatasync(m_fd) != 0) {
        fail(QStringLiteral("Cannot write %1 out").arg(fileName()), errno);
        discard();
        return false;
    }
    // An unnamed file first gets a temporary name, because linkat() cannot replace an existing
    // name while renameat() can. For descriptor 7 the source is /proc/self/fd/7, and
    // AT_SYMLINK_FOLLOW links the file behind that entry rather than the entry.
    if (m_tempName.isEmpty()) {
        const QByteArray procPath = "/proc/self/fd/" + QByteArray::number(m_fd);
        for (int attempt = 0; m_tempName.isEmpty() && attempt < NameAttempts; ++attempt) {
            const QByteArray name = temporaryName(m_name);
            if (::linkat(AT_FDCWD, procPath.constData(), m_dir.fd(), name.constData(), AT_SYMLINK_FOLLOW) == 0) {
                m_tempName = name;
            } else if (errno != EEXIST) {
                break;
            }
        }
        if (m_tempName.isEmpty()) {
            fail(QStringLiteral("Cannot name the new file in %1").arg(m_dir.path()), errno);
            discard();
            return false;
        }
    }
    // The rename replaces whatever has the name, a symbolic link as a link.
    if (::renameat(m_dir.fd(), m_tempName.constData(), m_dir.fd(), m_name.constData()) != 0) {
        fail(QStringLiteral("Cannot rename the new file to %1").arg(fileName()), errno);
        discard();
        return false;
    }
    // The temporary name no longer exists after the rename, so discard() must only close the
    // device and the descriptor.
    m_tempName.clear();
    discard();
    return true;
}

// ---------------------------------------------------------------------------------------------
// FileSizeSignalGuard

ZoBuildOutput::FileSizeSignalGuard::FileSizeSignalGuard()
{
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGXFSZ);
    if (pthread_sigmask(SIG_BLOCK, &block, &m_previous) == 0) {
        // If the signal was blocked already, as inside another guard, the destructor leaves both
        // the mask and a pending signal to whoever blocked it. A failed call leaves m_changed
        // false too, and m_previous is then not used.
        m_changed = !sigismember(&m_previous, SIGXFSZ);
    }
}

ZoBuildOutput::FileSizeSignalGuard::~FileSizeSignalGuard()
{
    if (!m_changed) {
        return;
    }
    // A pending signal has to be taken before the mask is restored, or it would be delivered at
    // that moment and by default end the process. The zero timeout makes sigtimedwait() return at
    // once when none is left. The guard must be destroyed on the thread that made it, as the mask
    // belongs to a thread.
    sigset_t pending;
    sigemptyset(&pending);
    if (sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ)) {
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, SIGXFSZ);
        const struct timespec none = {0, 0};
        while (sigtimedwait(&only, nullptr, &none) == SIGXFSZ) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &m_previous, nullptr);
}

// ---------------------------------------------------------------------------------------------

bool ZoBuildOutput::replaceWithLink(Directory &fromDir, const QString &fromName, Directory &dir, const QString &name)
{
    const QByteArray from = QFile::encodeName(fromName);
    const QByteArray to = QFile::encodeName(name);
    if (!fromDir.isOpen() || !dir.isOpen()) {
        return false;
    }
    for (int attempt = 0; attempt < NameAttempts; ++attempt) {
        const QByteArray temp = temporaryName(to);
        // Linked under a temporary name because linkat() fails when the target exists. With flags
        // 0 a symbolic link at the source is not followed, which matches O_NOFOLLOW in the copy
        // below.
        if (::linkat(fromDir.fd(), from.constData(), dir.fd(), temp.constData(), 0) == 0) {
            if (::renameat(dir.fd(), temp.constData(), dir.fd(), to.constData()) == 0) {
                return true;
            }
            ::unlinkat(dir.fd(), temp.constData(), 0);
            return false;
        }
        // A collision tries another name; any other error leads to the copy.
        if (errno != EEXIST) {
            break;
        }
    }
    // No hard link here (another file system, or one without them): a copy of our own.
    const int source = ::openat(fromDir.fd(), from.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (source < 0) {
        return false;
    }
    SaveFile copy(dir, name);
    bool ok = copy.open();
    char buffer[64 * 1024];
    while (ok) {
        const ssize_t got = ::read(source, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // 0 is the end of the source and a success; a negative count is a read error.
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        ok = copy.device()->write(buffer, got) == got;
    }
    ::close(source);
    // Returning without a commit lets the destructor of the copy remove the new file.
    if (!ok) {
        return false;
    }
    // A hard link shares the owner of the source, but a copy is a new file of the builder's and
    // has to be handed over.
    copy.giveToSudoUser();
    return copy.commit();
}

// ---------------------------------------------------------------------------------------------
// RecordSpill

namespace
{
// A writer's block: large enough that the writes cost little, small enough that ten writers
// hold little.
constexpr int SpillBlockBytes = 256 * 1024;
std::atomic<int> s_spillFailure{int(ZoBuildOutput::RecordSpill::Failure::None)};

bool spillFails(ZoBuildOutput::RecordSpill::Failure failure)
{
    // Relaxed order is enough: the flag stands alone and no other data is published through it.
    return s_spillFailure.load(std::memory_order_relaxed) == int(failure);
}
}

void ZoBuildOutput::RecordSpill::setFailureForTesting(Failure failure)
{
    s_spillFailure.store(int(failure));
}

std::shared_ptr<ZoBuildOutput::RecordSpill> ZoBuildOutput::RecordSpill::create(Directory &dir)
{
    if (!dir.isOpen() || spillFails(Failure::Create)) {
        return nullptr;
    }
    int fd = -1;
#ifdef O_TMPFILE
    if (!spillFails(Failure::Unnamed)) {
        fd = ::openat(dir.fd(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    }
#endif
    if (fd < 0) {
        // A file system without unnamed files: a name of our own, gone again at once.
        for (int attempt = 0; attempt < NameAttempts && fd < 0; ++attempt) {
            const QByteArray name = temporaryName(QByteArrayLiteral(".zovarnex-spill"));
            fd = ::openat(dir.fd(), name.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            // The open descriptor keeps the file alive without its name, and the system frees it
            // at the last close. If the name cannot be removed, the spill is given up.
            if (fd >= 0 && ::unlinkat(dir.fd(), name.constData(), 0) != 0) {
                ::close(fd);
                return nullptr;
            }
            if (fd < 0 && errno != EEXIST) {
                return nullptr;
            }
        }
    }
    if (fd < 0) {
        return nullptr;
    }
    // std::make_shared cannot reach the private constructor.
    return std::shared_ptr<RecordSpill>(new RecordSpill(fd));
}

ZoBuildOutput::RecordSpill::RecordSpill(int fd)
    : m_fd(fd)
{
}

ZoBuildOutput::RecordSpill::~RecordSpill()
{
    ::close(m_fd);
}

qint64 ZoBuildOutput::RecordSpill::reserve(qint64 size)
{
    // Returns the end before the addition, so concurrent writers get separate ranges: two blocks
    // of 262144 bytes start at 0 and 262144. No lock is needed for writing, since pwrite() takes
    // its own offset.
    return m_end.fetch_add(size);
}

void ZoBuildOutput::RecordSpill::store(qint64 at, const char *bytes, int size)
{
    const char *data = bytes;
    qint64 left = size;
    qint64 to = at;
    bool written = !spillFails(Failure::Write);
    while (written && left > 0) {
        const ssize_t n = ::pwrite(m_fd, data, size_t(left), off_t(to));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A short write continues with the rest; 0 counts as a failure, or the loop might not end.
        if (n <= 0) {
            written = false;
            break;
        }
        data += n;
        to += n;
        left -= n;
    }
    if (!written) {
        // The whole block is kept even if part of it reached the file, since read() looks here
        // first. The QByteArray copies the bytes, so the Writer may reuse its buffer.
        m_keptBytes += size;
        const std::lock_guard<std::mutex> hold(m_lock);
        m_kept.emplace(at, QByteArray(bytes, size));
    }
}

qint64 ZoBuildOutput::RecordSpill::keptBytes() const
{
    return m_keptBytes.load();
}

bool ZoBuildOutput::RecordSpill::read(qint64 at, int size, char *to) const
{
    if (size < 0 || at < 0) {
        return false;
    }
    if (m_keptBytes.load() != 0) {
        const std::lock_guard<std::mutex> hold(m_lock);
        // Finds the last kept block starting at or before the place. With 1000 bytes kept at
        // 262144, a read of 100 at 262200 starts 56 bytes into that block; a read at 600000 lies
        // past its end and goes to the file.
        auto it = m_kept.upper_bound(at);
        if (it != m_kept.begin()) {
            --it;
            if (at - it->first < it->second.size()) {
                // A piece lies within one block.
                if (at - it->first + size > it->second.size()) {
                    return false;
                }
                memcpy(to, it->second.constData() + (at - it->first), size_t(size));
                return true;
            }
        }
    }
    if (spillFails(Failure::Read)) {
        return false;
    }
    qint64 done = 0;
    while (done < size) {
        const ssize_t n = ::pread(m_fd, to + done, size_t(size - done), off_t(at + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The end of the file before all bytes are read is a failure. Bytes still in a Writer's
        // block are not in the file yet, so flush the Writer before reading its pieces.
        if (n <= 0) {
            return false;
        }
        done += n;
    }
    return true;
}

ZoBuildOutput::RecordSpill::Writer::Writer(RecordSpill &spill)
    : m_spill(spill)
{
}

ZoBuildOutput::RecordSpill::Writer::~Writer()
{
    // The spill must outlive its writers, because this last block is still stored through the
    // reference.
    flush();
}

qint64 ZoBuildOutput::RecordSpill::Writer::append(const char *data, int size)
{
    if (size > SpillBlockBytes) {
        // A piece of its own.
        const qint64 at = m_spill.reserve(size);
        m_spill.store(at, data, size);
        return at;
    }
    // A piece is not split across blocks. With 200000 bytes held, 100000 more would make 300000,
    // over 262144, so the block is written and a new one begun; the unused tail of its range stays
    // a gap.
    if (m_base >= 0 && m_block.size() + size > SpillBlockBytes) {
        flush();
    }
    if (m_base < 0) {
        // The block's place is taken whole at once: pieces know theirs before it is written.
        m_base = m_spill.reserve(SpillBlockBytes);
        m_block.reserve(SpillBlockBytes);
    }
    const qint64 at = m_base + m_block.size();
    m_block.append(data, size);
    return at;
}

void ZoBuildOutput::RecordSpill::Writer::flush()
{
    if (m_base < 0) {
        return;
    }
    if (!m_block.isEmpty()) {
        m_spill.store(m_base, m_block.constData(), m_block.size());
    }
    m_block.resize(0);
    // Marks that no range is held, so the next append() reserves a new one and a second flush does
    // nothing.
    m_base = -1;
}

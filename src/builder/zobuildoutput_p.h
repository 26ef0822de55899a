// Not an API header: how the cache builder creates and replaces the files beside the cache.
#ifndef ZOBUILDOUTPUT_P_H
#define ZOBUILDOUTPUT_P_H

#include "zoservice_export.h"
#include "zoservice_p.h"

#include <QByteArray>
#include <QFile>
#include <QString>

#include <atomic>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>

/*
 * The builder may run with more rights than the owner of the cache directory (a user's
 * environment kept under sudo). Whatever that owner placed in the directory, the builder only
 * creates files of its own there and renames them into place: a name is never opened through a
 * symbolic link, a link found at a name is replaced as a name, and ownership is changed only on
 * a descriptor of a file the builder itself created. (The lock beside the cache is a ZoLockFile,
 * which keeps to the same rules.)
 */
namespace ZoBuildOutput
{
// The user a build under sudo works for: SUDO_UID and SUDO_GID, both set and not 0.
bool sudoOwner(uid_t &uid, gid_t &gid);

// An open directory, the base of every name below.
class Directory
{
public:
    explicit Directory(const QString &path);
    ~Directory();
    Directory(const Directory &) = delete;
    Directory &operator=(const Directory &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    QString path() const { return m_path; }
    int error() const { return m_error; }

private:
    QString m_path;
    int m_fd = -1;
    int m_error = 0;
};

/*
 * A new file that replaces `name` in `dir` on commit, by a rename within the directory; until
 * then nobody sees it, and a cancelled or failed one leaves nothing behind. Unlike QSaveFile it
 * never resolves a symbolic link at `name`: the link is what gets replaced.
 */
class SaveFile
{
public:
    SaveFile(Directory &dir, const QString &name);
    ~SaveFile();
    SaveFile(const SaveFile &) = delete;
    SaveFile &operator=(const SaveFile &) = delete;

    bool open();
    bool isOpen() const { return m_fd >= 0; }
    // For writing and seeking, over the new file's descriptor.
    QFile *device() { return &m_device; }
    int handle() const { return m_fd; }
    QString fileName() const;
    // Gives the new file to the user of sudo, if any; through its descriptor.
    void giveToSudoUser();
    // The commit fails from now on, with `reason` when given; the new file goes away.
    void cancelWriting(const QString &reason = QString());
    // Writes out what is buffered, syncs, and renames the new file over `name`.
    bool commit();
    QString errorString() const { return m_errorString; }

private:
    void fail(const QString &what, int error);
    void discard();

    Directory &m_dir;
    QByteArray m_name;
    QByteArray m_tempName; // the new file's name while it has one; empty for an unnamed one
    int m_fd = -1;
    QFile m_device;
    bool m_cancelled = false;
    QString m_errorString;
};

/*
 * While it lives, a file size limit (ulimit -f) does not end the process: SIGXFSZ is held back on
 * this thread and on the threads it starts meanwhile, so that a write past the limit fails with
 * EFBIG like any other write error and the build reports it. A signal held back is dropped.
 */
class FileSizeSignalGuard
{
public:
    FileSizeSignalGuard();
    ~FileSizeSignalGuard();
    FileSizeSignalGuard(const FileSizeSignalGuard &) = delete;
    FileSizeSignalGuard &operator=(const FileSizeSignalGuard &) = delete;

private:
    sigset_t m_previous;
    bool m_changed = false;
};

/*
 * Bytes a build sets aside until it saves them: a file without a name in the cache's directory,
 * whose pages belong to the system's file cache rather than to the builder. Each thread that
 * writes has a Writer of its own, which fills a block and writes it whole; a piece's place is
 * known as soon as it is appended. A block that cannot be written (a full disk, a file size
 * limit) is kept in memory instead, so that everything appended can be read back.
 */
class ZOSERVICE_TESTS_EXPORT RecordSpill : public ZoServiceRecordSpill
{
public:
    // Null when the directory takes no such file.
    static std::shared_ptr<RecordSpill> create(Directory &dir);
    ~RecordSpill() override;
    RecordSpill(const RecordSpill &) = delete;
    RecordSpill &operator=(const RecordSpill &) = delete;

    class ZOSERVICE_TESTS_EXPORT Writer
    {
    public:
        explicit Writer(RecordSpill &spill);
        // Writes out what is left.
        ~Writer();
        Writer(const Writer &) = delete;
        Writer &operator=(const Writer &) = delete;
        // The place of the `size` bytes of `data` in the spill.
        qint64 append(const char *data, int size);
        void flush();

    private:
        RecordSpill &m_spill;
        QByteArray m_block;
        qint64 m_base = -1;
    };

    bool read(qint64 at, int size, char *to) const override;
    // How many bytes were kept in memory because they could not be written.
    qint64 keptBytes() const;

    // For tests: what fails from now on in this process (the file not made, an unnamed file not
    // made (a named one is made and removed at once), its writes, its reads).
    enum class Failure { None, Create, Unnamed, Write, Read };
    static void setFailureForTesting(Failure failure);

private:
    explicit RecordSpill(int fd);
    qint64 reserve(qint64 size);
    // Writes `bytes` at `at`, or keeps them.
    void store(qint64 at, const char *bytes, int size);

    const int m_fd;
    std::atomic<qint64> m_end{0};
    mutable std::mutex m_lock;
    std::map<qint64, QByteArray> m_kept;
    std::atomic<qint64> m_keptBytes{0};
};

// Makes `name` in `dir` another name of the file `fromName` in `fromDir`, replacing whatever
// was there (a link included, as a name) in one rename; a copy where no hard link can be made.
bool replaceWithLink(Directory &fromDir, const QString &fromName, Directory &dir, const QString &name);
}

#endif

#include "zobuildvarnex_p.h"
#include "zobuildoutput_p.h"
#include "zomemfile_p.h"
#include "zoservice.h"
#include "zoservicelogging_p.h"
#include "zovarnexformat_p.h"
#include "zostandardpaths_p.h"

#include <QDataStream>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QStandardPaths>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

using namespace ZoBuild;

namespace
{
const char CompatibilityName[] = "zovarnex5";

// Passes everything written on to the save file from a thread of its own, so that the copy of
// a hundred megabytes into the file leaves the building thread free for the rest of the save:
// what is written is collected into blocks at their file positions, and the thread writes them
// in order. Every megabyte a third thread asks the kernel to start writing out what came so far
// (the writer goes on copying meanwhile): the commit's flush then waits for the last part only,
// instead of for the whole file after the last byte. A failed write is remembered; later writes are refused, and finish() says so.
class WriteBehindDevice : public QIODevice
{
public:
    explicit WriteBehindDevice(QFile *file)
        : m_fd(file->handle())
    {
        open(QIODevice::WriteOnly | QIODevice::Unbuffered);
        m_writer = std::thread([this]() { writeQueued(); });
        m_starter = std::thread([this]() { startWriteOuts(); });
    }
    ~WriteBehindDevice() override { finish(); }
    bool isSequential() const override { return false; }
    qint64 size() const override { return m_extent; }

    // Waits until everything written so far is in the file; false when a write failed.
    bool finish()
    {
        if (!m_finished) {
            m_finished = true;
            queueCurrent();
            {
                const std::lock_guard<std::mutex> hold(m_lock);
                m_done = true;
            }
            m_changed.notify_all();
            m_writer.join();
            {
                const std::lock_guard<std::mutex> hold(m_writeOutLock);
                m_writeOutDone = true;
            }
            m_writeOutAsked.notify_all();
            m_starter.join();
        }
        return !m_failed.load();
    }
    // What made the first write fail.
    QString writeError() const
    {
        const std::lock_guard<std::mutex> hold(m_lock);
        return m_writeError;
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 length) override
    {
        if (m_failed.load() || m_finished) {
            return -1;
        }
        const qint64 at = pos();
        if (!m_current.bytes.isEmpty() && m_current.at + m_current.bytes.size() != at) {
            queueCurrent();
        }
        // A large write (a dictionary's table) goes by blocks: no block holds a copy of all of it.
        for (qint64 done = 0; done < length;) {
            if (m_current.bytes.isEmpty()) {
                m_current.at = at + done;
            }
            const qint64 piece = std::min(length - done, std::max<qint64>(BlockBytes - m_current.bytes.size(), 1));
            m_current.bytes.append(data + done, int(piece));
            done += piece;
            if (m_current.bytes.size() >= BlockBytes) {
                queueCurrent();
            }
        }
        m_extent = std::max(m_extent, at + length);
        return length;
    }

private:
    struct Block {
        qint64 at = 0;
        QByteArray bytes;
    };

    void queueCurrent()
    {
        if (m_current.bytes.isEmpty()) {
            return;
        }
        {
            std::unique_lock<std::mutex> hold(m_lock);
            // Bounded, so that a slow disk holds back the build instead of its memory growing.
            m_changed.wait(hold, [this]() { return m_queue.size() < MaxQueuedBlocks || m_failed.load(); });
            m_queue.push_back(std::move(m_current));
        }
        m_changed.notify_all();
        m_current = Block();
        m_current.bytes.reserve(int(BlockBytes + BlockBytes / 4));
    }

    void writeQueued()
    {
        qint64 sinceWriteBehind = 0;
        for (;;) {
            Block block;
            {
                std::unique_lock<std::mutex> hold(m_lock);
                m_changed.wait(hold, [this]() { return !m_queue.empty() || m_done; });
                if (m_queue.empty()) {
                    return;
                }
                block = std::move(m_queue.front());
                m_queue.pop_front();
            }
            m_changed.notify_all();
            if (m_failed.load()) {
                continue;
            }
            const char *data = block.bytes.constData();
            qint64 left = block.bytes.size();
            qint64 at = block.at;
            while (left > 0) {
                const ssize_t written = ::pwrite(m_fd, data, size_t(left), off_t(at));
                if (written < 0 && errno == EINTR) {
                    continue;
                }
                if (written <= 0) {
                    // The system's reason is errno; a write of nothing is a full disk.
                    const int error = written < 0 ? errno : ENOSPC;
                    {
                        const std::lock_guard<std::mutex> hold(m_lock);
                        m_writeError = qt_error_string(error);
                    }
                    m_failed.store(true);
                    m_changed.notify_all();
                    break;
                }
                data += written;
                at += written;
                left -= written;
                sinceWriteBehind += written;
            }
            if (sinceWriteBehind >= WriteBehindBytes) {
                {
                    const std::lock_guard<std::mutex> hold(m_writeOutLock);
                    m_writeOutPending = true;
                }
                m_writeOutAsked.notify_one();
                sinceWriteBehind = 0;
            }
        }
    }

    // Starts the kernel writing out what is in the file so far, each time the writer asks.
    void startWriteOuts()
    {
        for (;;) {
            {
                std::unique_lock<std::mutex> hold(m_writeOutLock);
                m_writeOutAsked.wait(hold, [this]() { return m_writeOutPending || m_writeOutDone; });
                if (!m_writeOutPending) {
                    return;
                }
                m_writeOutPending = false;
            }
            ::sync_file_range(m_fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        }
    }

    static constexpr qint64 BlockBytes = 128 * 1024;
    static constexpr size_t MaxQueuedBlocks = 4;
    static constexpr qint64 WriteBehindBytes = 1024 * 1024;
    const int m_fd;
    Block m_current;
    qint64 m_extent = 0;
    bool m_finished = false;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::deque<Block> m_queue;
    bool m_done = false;
    std::atomic<bool> m_failed{false};
    QString m_writeError;
    std::thread m_writer;
    std::mutex m_writeOutLock;
    std::condition_variable m_writeOutAsked;
    bool m_writeOutPending = false;
    bool m_writeOutDone = false;
    std::thread m_starter;
};
}

bool ZoBuildVarnexPrivate::openOutput(ZoBuildOutput::SaveFile &file, const QString &path)
{
    // The new file is made in the directory and renamed into place: a file at the name that
    // cannot be written (or a link) is replaced as it is, not opened.
    if (!file.open()) {
        qCWarning(ZOSERVICE_VARNEX) << "ERROR creating database" << path << ":" << file.errorString();
        return false;
    }
    logRecreating(path);
    return true;
}

void ZoBuildVarnexPrivate::logRecreating(const QString &path)
{
    qCDebug(ZOSERVICE_VARNEX).nospace() << "Recreating zovarnex file (" << path << ", version "
                                        << ZoVarnex::version() << ")";
}

namespace
{
// The cache file a full build replaces is read by nobody in this process: its pages in the page
// cache are let go on a thread of its own while the build goes on. Otherwise the commit, whose
// rename drops the last name of that file, frees them all on the building thread (a hundred
// megabytes for a large installation). Pages that clients have mapped stay where they are.
class PreviousFileRelease
{
public:
    PreviousFileRelease(const ZoBuildOutput::Directory &dir, const QString &fileName)
    {
        if (!dir.isOpen()) {
            return;
        }
        const int dirFd = dir.fd();
        m_thread = std::thread([dirFd, name = QFile::encodeName(fileName)]() {
            // Only a regular file is opened (never a link, a device or a pipe put there), and
            // never waiting for a writer should it become a pipe meanwhile.
            struct stat named;
            if (::fstatat(dirFd, name.constData(), &named, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(named.st_mode)) {
                return;
            }
            const int fd = ::openat(dirFd, name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            if (fd < 0) {
                return;
            }
            struct stat st;
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            }
            ::close(fd);
        });
    }
    ~PreviousFileRelease()
    {
        if (m_thread.joinable()) {
            m_thread.join();
        }
    }
    PreviousFileRelease(const PreviousFileRelease &) = delete;
    PreviousFileRelease &operator=(const PreviousFileRelease &) = delete;

private:
    std::thread m_thread;
};
}

bool ZoBuildVarnexPrivate::writeFile(const QString &path)
{
    ZoBuildOutput::SaveFile file(*outputDir, QFileInfo(path).fileName());
    if (!openOutput(file, path)) {
        return false;
    }
    // An incremental build reads the previous file until it is written.
    std::unique_ptr<PreviousFileRelease> release(
        oldEntryLists ? nullptr : new PreviousFileRelease(*outputDir, QFileInfo(path).fileName()));

    WriteBehindDevice device(file.device());
    auto str = std::make_unique<QDataStream>(&device);
    str->setVersion(ZoVarnexFormat::StreamVersion);
    buildTimeStamp = QDateTime::currentMSecsSinceEpoch();

    const bool write = scanSources();
    phaseDone("scan");
    if (!write) {
        str.reset();
        file.cancelWriting();
        return true;
    }

    writeDatabase(*str);
    const bool written = device.finish();
    if (str->status() != QDataStream::Ok || !written) {
        file.cancelWriting(device.writeError());
    }
    str.reset();
    return commitOutput(file, path);
}

bool ZoBuildVarnexPrivate::commitOutput(ZoBuildOutput::SaveFile &file, const QString &path)
{
    // Under sudo the new file belongs to the user whose cache it is; only that file, which this
    // builder created, is given away.
    file.giveToSudoUser();

    if (!file.commit()) {
        qCWarning(ZOSERVICE_VARNEX) << "ERROR writing database" << file.fileName() << file.errorString();
        return false;
    }
    stats.wrote = true;
    linkCompatibilityName(path);

    // Whatever this builder reads the cache with, clients may use shared memory: an opener that
    // only compares sizes would miss new contents of the same length.
    ZoMemFile::bumpGeneration(path);
    return true;
}

void ZoBuildVarnexPrivate::linkCompatibilityName(const QString &path)
{
    ZoBuildOutput::Directory cacheDir(ZoStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation));
    const QByteArray old(CompatibilityName);
    struct stat oldStat;
    struct stat newStat;
    const QByteArray name = QFile::encodeName(QFileInfo(path).fileName());
    if (!cacheDir.isOpen() || ::fstatat(cacheDir.fd(), old.constData(), &oldStat, AT_SYMLINK_NOFOLLOW) != 0) {
        return; // no such file: none is made
    }
    // With ZOXVARNEX naming that very file, or with the name a hard link of it already, nothing
    // is to be done.
    if (::fstatat(outputDir->fd(), name.constData(), &newStat, AT_SYMLINK_NOFOLLOW) == 0
        && oldStat.st_dev == newStat.st_dev && oldStat.st_ino == newStat.st_ino) {
        return;
    }
    ZoBuildOutput::replaceWithLink(*outputDir, QFileInfo(path).fileName(), cacheDir, QString::fromLatin1(old));
}

ZoVarnexFormat::FactoryTable ZoBuildVarnexPrivate::factoryTable() const
{
    ZoVarnexFormat::FactoryTable table;
    for (ZoVarnexFactory *factory : factories) {
        table.append({qint32(factory->factoryTypeId()), qint32(factory->offset())});
    }
    return table;
}

void ZoBuildVarnexPrivate::writeDatabase(QDataStream &str)
{
    ZoVarnexFormat::Header header;
    header.version = ZoVarnex::version();
    header.factories = factoryTable(); // offsets still 0: written again below
    header.dataDirectories = dataDirectoriesText();
    header.buildTime = buildTimeStamp;
    header.language = QLocale().bcp47Name();
    header.updateSignature = ZoBuildVarnex::calcResourceHash(ServicesSubdir, UpdateFileName);
    header.resourceDirStamps = resourceDirStamps;
    header.resourceSubdirectories = resourceSubdirectories;
    header.extraFileStamps = extraFileStamps;
    ZoVarnexFormat::writeHeader(str, header);

    // Counting the groups' shown children asks every service whether it is displayed: asked
    // beside the offers' work, which only reads the services.
    if (groupFactory && serviceFactory) {
        groupFactory->prepareCounts([this]() { return serviceFactory->builtServices(); });
    }
    if (serviceFactory) {
        serviceFactory->finishServices();
    }
    phaseDone("offers");

    qCDebug(ZOSERVICE_VARNEX) << "Saving";
    // The timestamps are saved last: they are put in order while the other factories save.
    if (timestampsFactory) {
        timestampsFactory->prepareSave();
    }
    for (ZoVarnexFactory *factory : factories) {
        factory->save(str);
        if (str.status() != QDataStream::Ok) {
            // The caller cancels the file; a partial header must not look like a finished one.
            return;
        }
    }

    phaseDone("save");
    // Counted when they were put in order (nothing is added after that).
    stats.services = serviceFactory ? serviceFactory->orderedServiceCount() : 0;
    stats.applications = serviceFactory ? serviceFactory->orderedApplicationCount() : 0;
    stats.menuGroups = groupFactory ? groupFactory->groupCount() : 0;
    stats.mimeTypes = mimeTypeFactory ? mimeTypeFactory->allEntries().size() : 0;

    ZoVarnexFormat::rewriteFactoryTable(str, ZoVarnex::version(), factoryTable());
}

#include "zomemfile_p.h"
#include "zoservicelogging_p.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSharedMemory>
#include <QThread>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <unistd.h>

namespace
{
// Layout of the info segment; native byte order, only ever read on this machine.
struct SegmentInfo {
    int generation;
    qint64 size;
};
static_assert(sizeof(SegmentInfo) == 16, "the info segment is 16 bytes");

constexpr int InfoGeneration = -1;
constexpr int FirstGeneration = 1;
// System V keys are made with ftok() from the inode of a key file in the temporary directory,
// and two key files whose inode numbers agree in their low 16 bits share one key. Such a clash
// lasts only while the other key file exists, which for other users of shared memory is
// usually a moment; a failed open is tried again that many times, waiting a little longer
// each time (10, 20, 40, 80 ms).
constexpr int OpenAttempts = 5;
constexpr unsigned long FirstRetryDelayMs = 10;

QString tr(const char *text)
{
    return QCoreApplication::translate("", text);
}

QString canonicalPathOf(const QString &path)
{
    return QDir(path).canonicalPath();
}

/*
 * The machine-wide mutex of one file, held by everyone who creates, attaches, detaches or
 * announces its segments. It is an flock() of the directory holding the file, not a System V
 * semaphore: those are found through ftok() keys that unrelated key files can share, and a
 * shared one left at zero by a dead process would block forever. The segments are keyed
 * natively for the same reason, so QSharedMemory takes no semaphore of its own either. A
 * directory keeps its inode when the file in it is replaced, needs no lock file, and the lock
 * goes away with a process that dies.
 *
 * When the directory cannot be locked the open goes ahead unlocked: two openers racing then
 * make one of them fail, and that one reads the file directly.
 */
class FileLock
{
public:
    explicit FileLock(const QString &path)
    {
        QString canonical = canonicalPathOf(path);
        if (canonical.isEmpty()) {
            canonical = QFileInfo(path).absoluteFilePath();
        }
        const QByteArray dir = QFile::encodeName(QFileInfo(canonical).absolutePath());
        m_fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (m_fd < 0) {
            qCDebug(ZOSERVICE_VARNEX) << "Cannot lock" << dir << strerror(errno);
            return;
        }
        int result;
        do {
            result = ::flock(m_fd, LOCK_EX);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            qCDebug(ZOSERVICE_VARNEX) << "Cannot lock" << dir << strerror(errno);
        }
    }
    ~FileLock()
    {
        // Closing the descriptor releases the lock.
        if (m_fd >= 0) {
            ::close(m_fd);
        }
    }

private:
    Q_DISABLE_COPY(FileLock)
    int m_fd = -1;
};
}

class ZoMemFilePrivate
{
public:
    explicit ZoMemFilePrivate(ZoMemFile *parent)
        : q(parent)
    {
    }

    // One attempt at attaching or loading the segments, under the file's lock.
    bool attachOrLoad();
    bool loadIntoSegment(SegmentInfo *info);
    // Detaches both segments; takes the file's lock unless the caller holds it.
    void release(bool locked);
    bool fail(const QString &error)
    {
        release(true);
        q->setErrorString(error);
        return false;
    }

    QString sourcePath;
    QSharedMemory infoSegment;
    QSharedMemory dataSegment;
    qint64 readPos = 0;
    qint64 dataSize = 0;
    ZoMemFile *const q;
};

QString ZoMemFile::nativeSegmentKey(const QString &path, int generation)
{
    const QByteArray digest = QCryptographicHash::hash(segmentKey(path, generation).toUtf8(), QCryptographicHash::Sha1);
    return QDir::tempPath() + QStringLiteral("/zomemfile_") + QString::fromLatin1(digest.toHex());
}

QString ZoMemFile::segmentKey(const QString &path, int generation)
{
    const QByteArray text = (canonicalPathOf(path) + QString::number(generation)).toUtf8();
    const QByteArray digest = QCryptographicHash::hash(text, QCryptographicHash::Sha1);
    // Read as Latin-1 up to the first zero byte. A digest that starts with one (one path in 256)
    // would give the empty key, which QSharedMemory refuses: every open of that file would fail.
    // That key is the digest in hex instead, which no truncated digest can equal.
    const int length = int(qstrnlen(digest.constData(), uint(digest.size())));
    if (length == 0) {
        return QString::fromLatin1(digest.toHex());
    }
    return QString::fromLatin1(digest.constData(), length);
}

ZoMemFile::ZoMemFile(const QString &fileName, QObject *parent)
    : QIODevice(parent)
    , d(new ZoMemFilePrivate(this))
{
    d->sourcePath = fileName;
}

ZoMemFile::~ZoMemFile()
{
    close();
}

bool ZoMemFile::isSequential() const
{
    return false;
}

bool ZoMemFile::open(OpenMode mode)
{
    if (isOpen()) {
        QIODevice::open(mode);
        return false;
    }
    if (mode != QIODevice::ReadOnly) {
        setErrorString(tr("Only 'ReadOnly' allowed"));
        return false;
    }
    unsigned long delay = FirstRetryDelayMs;
    for (int attempt = 1;; ++attempt) {
        if (!QFile::exists(d->sourcePath)) {
            setErrorString(tr("File %1 does not exist").arg(d->sourcePath));
            return false;
        }
        // A segment cannot be empty: no attempt can succeed.
        const qint64 fileSize = QFileInfo(d->sourcePath).size();
        if (d->attachOrLoad()) {
            break;
        }
        if (attempt == OpenAttempts || fileSize <= 0) {
            return false;
        }
        QThread::msleep(delay);
        delay *= 2;
    }
    const auto *info = static_cast<const SegmentInfo *>(d->infoSegment.constData());
    // Never trust the size beyond the segment actually attached.
    d->dataSize = qBound<qint64>(0, info->size, d->dataSegment.size());
    d->readPos = 0;
    // The data is in memory already; a second buffer in QIODevice would only copy it again.
    QIODevice::open(mode | QIODevice::Unbuffered);
    return true;
}

bool ZoMemFilePrivate::attachOrLoad()
{
    FileLock lock(sourcePath);

    infoSegment.setNativeKey(ZoMemFile::nativeSegmentKey(sourcePath, InfoGeneration));
    if (infoSegment.attach(QSharedMemory::ReadWrite)) {
        if (infoSegment.size() < int(sizeof(SegmentInfo))) {
            // A foreign segment under our key: not ours to interpret.
            qCDebug(ZOSERVICE_VARNEX) << "Foreign info segment for" << sourcePath;
            return fail(tr("Cannot create memory segment for file %1").arg(sourcePath));
        }
        auto *info = static_cast<SegmentInfo *>(infoSegment.data());
        dataSegment.setNativeKey(ZoMemFile::nativeSegmentKey(sourcePath, info->generation));
        bool attached = dataSegment.attach(QSharedMemory::ReadOnly);
        if (attached && info->size != QFileInfo(sourcePath).size()) {
            // The file was replaced without an announcement (by a writer that does not use
            // shared memory): the segment holds other contents. Announce it here instead, so
            // that this and later openers load the file as it is now.
            dataSegment.detach();
            ++info->generation;
            info->size = 0;
            attached = false;
        }
        return attached || loadIntoSegment(info);
    }
    if (!infoSegment.create(int(sizeof(SegmentInfo)), QSharedMemory::ReadWrite)) {
        qCDebug(ZOSERVICE_VARNEX) << "No info segment for" << sourcePath << infoSegment.errorString();
        return fail(tr("Cannot create memory segment for file %1").arg(sourcePath));
    }
    auto *info = static_cast<SegmentInfo *>(infoSegment.data());
    std::memset(info, 0, sizeof(SegmentInfo));
    info->size = 0;
    info->generation = FirstGeneration;
    return loadIntoSegment(info);
}

bool ZoMemFilePrivate::loadIntoSegment(SegmentInfo *info)
{
    if (!QFile::exists(sourcePath)) {
        return fail(tr("File %1 does not exist").arg(sourcePath));
    }
    QFile file(sourcePath);
    if (!file.open(QIODevice::ReadOnly)) {
        return fail(tr("Cannot open %1 for reading").arg(sourcePath));
    }
    const qint64 fileSize = file.size();
    info->size = fileSize;
    dataSegment.setNativeKey(ZoMemFile::nativeSegmentKey(sourcePath, info->generation));
    if (fileSize <= 0 || fileSize > std::numeric_limits<int>::max()
        || !dataSegment.create(int(fileSize), QSharedMemory::ReadWrite)) {
        // The failure path releases the info segment too, so a later opener starts over.
        qCDebug(ZOSERVICE_VARNEX) << "No data segment for" << sourcePath << dataSegment.errorString();
        info->size = 0;
        return fail(tr("Cannot create memory segment for file %1").arg(sourcePath));
    }
    const qint64 got = file.read(static_cast<char *>(dataSegment.data()), fileSize);
    if (got != fileSize) {
        info->size = 0;
        return fail(tr("Could not read data from %1 into shm").arg(sourcePath));
    }
    return true;
}

void ZoMemFilePrivate::release(bool locked)
{
    // A detach removes the segment when it was the last one attached, so it is excluded from
    // openers like creating and attaching are.
    if (!locked && (dataSegment.isAttached() || infoSegment.isAttached())) {
        FileLock lock(sourcePath);
        dataSegment.detach();
        infoSegment.detach();
    } else {
        dataSegment.detach();
        infoSegment.detach();
    }
    readPos = 0;
    dataSize = 0;
}

void ZoMemFile::close()
{
    QIODevice::close();
    d->release(false);
}

qint64 ZoMemFile::size() const
{
    return d->dataSize;
}

bool ZoMemFile::seek(qint64 pos)
{
    if (pos >= 0 && pos <= d->dataSize) {
        d->readPos = pos;
        QIODevice::seek(pos);
        return true;
    }
    setErrorString(tr("Cannot seek past eof"));
    return false;
}

qint64 ZoMemFile::readData(char *data, qint64 maxSize)
{
    if (!(openMode() & QIODevice::ReadOnly) || maxSize < 0) {
        return -1;
    }
    const qint64 count = qBound<qint64>(0, qMin(size() - d->readPos, maxSize), size());
    if (count > 0) {
        std::memcpy(data, static_cast<const char *>(d->dataSegment.constData()) + d->readPos, size_t(count));
        d->readPos += count;
    }
    return count;
}

qint64 ZoMemFile::writeData(const char *, qint64)
{
    return -1;
}

void ZoMemFile::bumpGeneration(const QString &fileName)
{
    FileLock lock(fileName);
    QSharedMemory info;
    info.setNativeKey(nativeSegmentKey(fileName, InfoGeneration));
    if (info.attach(QSharedMemory::ReadWrite)) {
        if (info.size() >= int(sizeof(SegmentInfo))) {
            auto *segment = static_cast<SegmentInfo *>(info.data());
            segment->size = 0;
            ++segment->generation;
        }
        info.detach();
    }
}

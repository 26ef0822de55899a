#include "zomemfile_p.h"
#include "zoservicelogging_p.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSharedMemory>
#include <QSystemSemaphore>

#include <cstring>
#include <limits>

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

QString tr(const char *text)
{
    return QCoreApplication::translate("", text);
}

QString canonicalPathOf(const QString &path)
{
    return QDir(path).canonicalPath();
}

/*
 * The machine-wide mutex of one file, around opening and announcing. It is the semaphore that
 * a QSharedMemory keyed by the canonical path would lock; a QSharedMemory that never attached
 * has not set up that semaphore, so its lock() would not exclude anyone.
 *
 * Every writer of a file's info segment (openers and announcers) holds this lock, so the info
 * and data segments are not locked on their own as well. System V keys are made with ftok()
 * and can collide between unrelated files; with only one lock held at a time a collision can
 * only make an opener wait, never deadlock two of them.
 */
class FileLock
{
public:
    explicit FileLock(const QString &path)
        : m_semaphore(canonicalPathOf(path), 1, QSystemSemaphore::Open)
    {
        m_locked = m_semaphore.acquire();
    }
    ~FileLock()
    {
        if (m_locked) {
            m_semaphore.release();
        }
    }

private:
    Q_DISABLE_COPY(FileLock)
    QSystemSemaphore m_semaphore;
    bool m_locked = false;
};
}

class ZoMemFilePrivate
{
public:
    explicit ZoMemFilePrivate(ZoMemFile *parent)
        : q(parent)
    {
    }

    bool loadIntoSegment(SegmentInfo *info);
    void release();
    bool fail(const QString &error)
    {
        release();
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

QString ZoMemFile::segmentKey(const QString &path, int generation)
{
    const QByteArray text = (canonicalPathOf(path) + QString::number(generation)).toUtf8();
    const QByteArray digest = QCryptographicHash::hash(text, QCryptographicHash::Sha1);
    // Read as Latin-1 up to the first zero byte.
    return QString::fromLatin1(digest.constData(), int(qstrnlen(digest.constData(), uint(digest.size()))));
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
    if (!QFile::exists(d->sourcePath)) {
        setErrorString(tr("File %1 does not exist").arg(d->sourcePath));
        return false;
    }
    FileLock lock(d->sourcePath);

    d->infoSegment.setKey(segmentKey(d->sourcePath, InfoGeneration));
    if (d->infoSegment.attach(QSharedMemory::ReadWrite)) {
        if (d->infoSegment.size() < int(sizeof(SegmentInfo))) {
            // A foreign segment under our key: not ours to interpret.
            d->infoSegment.detach();
            setErrorString(tr("Cannot create memory segment for file %1").arg(d->sourcePath));
            return false;
        }
        auto *info = static_cast<SegmentInfo *>(d->infoSegment.data());
        d->dataSegment.setKey(segmentKey(d->sourcePath, info->generation));
        bool attached = d->dataSegment.attach(QSharedMemory::ReadOnly);
        if (attached && info->size != QFileInfo(d->sourcePath).size()) {
            // The file was replaced without an announcement (by a writer that does not use
            // shared memory): the segment holds other contents. Announce it here instead, so
            // that this and later openers load the file as it is now.
            d->dataSegment.detach();
            ++info->generation;
            info->size = 0;
            attached = false;
        }
        if (!attached) {
            if (!d->loadIntoSegment(info)) {
                d->infoSegment.detach();
                return false;
            }
        }
    } else {
        if (!d->infoSegment.create(int(sizeof(SegmentInfo)), QSharedMemory::ReadWrite)) {
            qCDebug(ZOSERVICE_VARNEX) << "No info segment for" << d->sourcePath << d->infoSegment.errorString();
            setErrorString(tr("Cannot create memory segment for file %1").arg(d->sourcePath));
            return false;
        }
        auto *info = static_cast<SegmentInfo *>(d->infoSegment.data());
        std::memset(info, 0, sizeof(SegmentInfo));
        info->size = 0;
        info->generation = FirstGeneration;
        if (!d->loadIntoSegment(info)) {
            d->infoSegment.detach();
            return false;
        }
    }
    const auto *info = static_cast<const SegmentInfo *>(d->infoSegment.constData());
    // Never trust the size beyond the segment actually attached.
    d->dataSize = qBound<qint64>(0, info->size, d->dataSegment.size());
    d->readPos = 0;
    // The data is in memory already; a second buffer in QIODevice would only copy it again.
    QIODevice::open(mode | QIODevice::Unbuffered);
    return true;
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
    dataSegment.setKey(ZoMemFile::segmentKey(sourcePath, info->generation));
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

void ZoMemFilePrivate::release()
{
    dataSegment.detach();
    infoSegment.detach();
    readPos = 0;
    dataSize = 0;
}

void ZoMemFile::close()
{
    QIODevice::close();
    d->release();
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
    QSharedMemory info(segmentKey(fileName, InfoGeneration));
    if (info.attach(QSharedMemory::ReadWrite)) {
        if (info.size() >= int(sizeof(SegmentInfo))) {
            auto *segment = static_cast<SegmentInfo *>(info.data());
            segment->size = 0;
            ++segment->generation;
        }
        info.detach();
    }
}

/*
 * Puts one stream interface over three backings: a memory mapping, a plain file and a
 * shared-memory file. Each subclass owns its device and supplies it through ioDevice(); the base
 * builds one stream on that, so callers share its position and status.
 */
#include "zovarnexdevice_p.h"
#include "zovarnexformat_p.h"
#include "zomemfile_p.h"

#include <QBuffer>
#include <QDataStream>
#include <QFile>

namespace
{
// The Qt 5.2 encoding; the whole file uses it and nothing else.
constexpr int CacheStreamVersion = ZoVarnexFormat::StreamVersion;
}

ZoVarnexAbstractDevice::ZoVarnexAbstractDevice() = default;

ZoVarnexAbstractDevice::~ZoVarnexAbstractDevice()
{
    // The subclass destructor has already deleted the device; the stream does not own it.
    delete m_stream;
}

QDataStream *&ZoVarnexAbstractDevice::dataStream()
{
    // Cannot move to the constructor: ioDevice() is still pure virtual there.
    if (!m_stream) {
        m_stream = new QDataStream(ioDevice());
        m_stream->setVersion(CacheStreamVersion);
    }
    return m_stream;
}

// `data` must stay mapped while this object is read.
ZoVarnexMmapDevice::ZoVarnexMmapDevice(const char *data, qint64 size)
    : m_buffer(new QBuffer)
{
    // No copy: the buffer reads the mapping in place.
    m_buffer->setData(QByteArray::fromRawData(data, int(size)));
}

ZoVarnexMmapDevice::~ZoVarnexMmapDevice()
{
    delete m_buffer;
}

QIODevice *ZoVarnexMmapDevice::ioDevice()
{
    return m_buffer;
}

ZoVarnexFileDevice::ZoVarnexFileDevice(const QString &path)
    : m_file(new QFile(path))
{
}

ZoVarnexFileDevice::~ZoVarnexFileDevice()
{
    delete m_file;
}

QIODevice *ZoVarnexFileDevice::ioDevice()
{
    return m_file;
}

ZoVarnexMemFileDevice::ZoVarnexMemFileDevice(const QString &path)
    : m_file(new ZoMemFile(path))
{
}

ZoVarnexMemFileDevice::~ZoVarnexMemFileDevice()
{
    delete m_file;
}

QIODevice *ZoVarnexMemFileDevice::ioDevice()
{
    return m_file;
}

// Not an API header: the devices through which the cache object reads its file.
#ifndef ZOVARNEXDEVICE_P_H
#define ZOVARNEXDEVICE_P_H

#include "zoservice_export.h"

#include <QString>

class QBuffer;
class QDataStream;
class QFile;
class QIODevice;
class ZoMemFile;

// Owns the stream (version 15, big-endian) over ioDevice(), created on first use. The device is
// never opened here; the cache object opens it read-only.
class ZOSERVICE_TESTS_EXPORT ZoVarnexAbstractDevice
{
public:
    ZoVarnexAbstractDevice();
    virtual ~ZoVarnexAbstractDevice();
    virtual QIODevice *ioDevice() = 0;
    QDataStream *&dataStream();

private:
    Q_DISABLE_COPY(ZoVarnexAbstractDevice)
    QDataStream *m_stream = nullptr;
};

// The memory mapping, wrapped without copying.
class ZOSERVICE_TESTS_EXPORT ZoVarnexMmapDevice : public ZoVarnexAbstractDevice
{
public:
    ZoVarnexMmapDevice(const char *data, qint64 size);
    ~ZoVarnexMmapDevice() override;
    QIODevice *ioDevice() override;

private:
    QBuffer *m_buffer;
};

// The plain file; its descriptor is closed on exec once open.
class ZOSERVICE_TESTS_EXPORT ZoVarnexFileDevice : public ZoVarnexAbstractDevice
{
public:
    explicit ZoVarnexFileDevice(const QString &path);
    ~ZoVarnexFileDevice() override;
    QIODevice *ioDevice() override;

private:
    QFile *m_file;
};

// The file served from a machine-wide shared-memory segment.
class ZOSERVICE_TESTS_EXPORT ZoVarnexMemFileDevice : public ZoVarnexAbstractDevice
{
public:
    explicit ZoVarnexMemFileDevice(const QString &path);
    ~ZoVarnexMemFileDevice() override;
    QIODevice *ioDevice() override;

private:
    ZoMemFile *m_file;
};

#endif

/*
 * Reads integers, strings and lists from a QDataStream whose contents may be damaged, checking
 * each length or count against the bytes left on the device before using it. The string and list
 * readers are built on the integer reader, so a failure at any depth comes back as false and stays
 * in the stream's status. That status is the only state shared between calls: after one failure
 * later reads fail too, until begin() resets it for the next record.
 */
#include "zovarnexreader_p.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

namespace
{
constexpr quint32 NullStringLength = 0xFFFFFFFFu;
constexpr qint64 Int32Size = 4;
constexpr qint64 Utf16UnitSize = 2;
}

qint64 ZoVarnexReader::bytesLeft(const QDataStream &s)
{
    const QIODevice *dev = s.device();
    if (!dev) {
        return 0;
    }
    const qint64 left = dev->size() - dev->pos();
    return left > 0 ? left : 0;
}

bool ZoVarnexReader::isInside(const QDataStream &s, qint64 pos, qint64 length)
{
    const QIODevice *dev = s.device();
    if (!dev) {
        return false;
    }
    const qint64 size = dev->size();
    // Subtract, never add: pos + length could overflow for hostile values.
    return pos >= 0 && length >= 0 && length <= size && pos <= size - length;
}

bool ZoVarnexReader::seek(QDataStream &s, qint64 pos)
{
    QIODevice *dev = s.device();
    // Length 0 lets pos equal the device size, so seeking to the very end succeeds and the next
    // read fails instead.
    if (!dev || !isInside(s, pos, 0) || !dev->seek(pos)) {
        markCorrupt(s);
        return false;
    }
    return true;
}

bool ZoVarnexReader::begin(QDataStream &s, qint64 pos)
{
    s.resetStatus();
    return seek(s, pos);
}

bool ZoVarnexReader::readInt(QDataStream &s, qint32 &value)
{
    value = 0;
    if (bytesLeft(s) < Int32Size) {
        if (s.status() == QDataStream::Ok) {
            s.setStatus(QDataStream::ReadPastEnd);
        }
        return false;
    }
    s >> value;
    // An error left by an earlier read gives false here even when four bytes were present.
    return s.status() == QDataStream::Ok;
}

bool ZoVarnexReader::readCount(QDataStream &s, quint32 &count, quint32 limit, qint64 minElementSize)
{
    count = 0;
    qint32 raw = 0;
    if (!readInt(s, raw)) {
        return false;
    }
    // As unsigned, -1 becomes 4294967295, so a negative count meets the same upper bounds as a
    // huge one. With minElementSize 0 only limit applies.
    const quint32 value = quint32(raw);
    if (value > limit || (minElementSize > 0 && qint64(value) > bytesLeft(s) / minElementSize)) {
        markCorrupt(s);
        return false;
    }
    count = value;
    return true;
}

bool ZoVarnexReader::readString(QDataStream &s, QString &value)
{
    value.clear();
    qint32 raw = 0;
    if (!readInt(s, raw)) {
        return false;
    }
    const quint32 bytes = quint32(raw);
    // Must come before the parity check: the null marker is an odd number and would be rejected as
    // damage.
    if (bytes == NullStringLength) {
        value = QString();
        return true;
    }
    if (bytes % Utf16UnitSize != 0 || qint64(bytes) > bytesLeft(s)) {
        markCorrupt(s);
        return false;
    }
    if (bytes == 0) {
        value = QLatin1String("");
        return true;
    }
    // The length is known to fit in the file, so the allocation is bounded by the file.
    const int units = int(bytes / Utf16UnitSize);
    // Exactly the size read: resize() would reserve room to grow, up to twice the text, in
    // every string of every entry read.
    value = QString(units, Qt::Uninitialized);
    char *raw16 = reinterpret_cast<char *>(value.data());
    if (s.readRawData(raw16, int(bytes)) != int(bytes)) {
        value.clear();
        markCorrupt(s);
        return false;
    }
    // readRawData() does no byte swapping, so the big-endian units are converted to host order in
    // place: bytes 00 41 become 0x0041, "A".
    qFromBigEndian<ushort>(raw16, units, raw16);
    return true;
}

bool ZoVarnexReader::readStringList(QDataStream &s, QStringList &value, quint32 limit)
{
    value.clear();
    quint32 count = 0;
    // Each string takes at least its 4-byte length.
    if (!readCount(s, count, limit, Int32Size)) {
        return false;
    }
    value.reserve(int(count));
    for (quint32 i = 0; i < count; ++i) {
        QString str;
        if (!readString(s, str)) {
            // Strings already read are dropped, so a caller never sees a partial list.
            value.clear();
            return false;
        }
        value.append(str);
    }
    return true;
}

bool ZoVarnexReader::readIntList(QDataStream &s, QList<int> &value, quint32 limit)
{
    value.clear();
    quint32 count = 0;
    // Elements have a fixed size, so this check covers the whole list: with 10 bytes left, a count
    // of 3 fails before anything is reserved.
    if (!readCount(s, count, limit, Int32Size)) {
        return false;
    }
    value.reserve(int(count));
    for (quint32 i = 0; i < count; ++i) {
        qint32 v = 0;
        if (!readInt(s, v)) {
            value.clear();
            return false;
        }
        value.append(v);
    }
    return true;
}

void ZoVarnexReader::markCorrupt(QDataStream &s)
{
    if (s.status() == QDataStream::Ok) {
        s.setStatus(QDataStream::ReadCorruptData);
    }
}

bool ZoVarnexReader::isOk(const QDataStream &s)
{
    return s.status() == QDataStream::Ok;
}

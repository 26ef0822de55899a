// Not an API header: bounds-checked reading of the cache stream.
#ifndef ZOVARNEXREADER_P_H
#define ZOVARNEXREADER_P_H

#include "zoservice_export.h"

#include <QList>
#include <QString>
#include <QStringList>

class QDataStream;

/*
 * The cache file is never trusted: every reader of it goes through these checks. Each function
 * returns false on damaged data and then leaves the stream's status at ReadCorruptData (or
 * ReadPastEnd), so that a caller can also read a whole record and check status() once at its
 * end. Counts are bounded by the bytes left in the file before anything is allocated from them.
 * Exported in every build, for entry classes made outside the library.
 */
class ZOSERVICE_EXPORT ZoVarnexReader
{
public:
    // Bytes between the stream's position and the end of its device (0 without device).
    static qint64 bytesLeft(const QDataStream &s);
    // Seeks when 0 <= pos <= size; otherwise marks the stream corrupt and returns false.
    static bool seek(QDataStream &s, qint64 pos);
    // Starts reading one independent record at `pos`: clears an error left by an earlier record
    // (the status keeps the first error until reset), then seeks.
    static bool begin(QDataStream &s, qint64 pos);
    // Whether `pos` is a position inside the file at which `length` bytes can be read.
    static bool isInside(const QDataStream &s, qint64 pos, qint64 length);
    // A qint32 read; false when the bytes are not there.
    static bool readInt(QDataStream &s, qint32 &value);
    // A count of at most `limit` elements of at least `minElementSize` bytes each that fit in
    // the bytes left; a negative count is damage too.
    static bool readCount(QDataStream &s, quint32 &count, quint32 limit, qint64 minElementSize);
    // A QString (0xFFFFFFFF: null); an odd byte length or one past the end is damage.
    static bool readString(QDataStream &s, QString &value);
    static bool readStringList(QDataStream &s, QStringList &value, quint32 limit = 0xFFFFFFFFu);
    static bool readIntList(QDataStream &s, QList<int> &value, quint32 limit = 0xFFFFFFFFu);
    // Marks the stream corrupt (keeping an earlier error).
    static void markCorrupt(QDataStream &s);
    static bool isOk(const QDataStream &s);
};

#endif

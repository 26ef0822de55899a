// Not an API header: the one reader of the service factory's offer table.
#ifndef ZOSERVICEOFFERCURSOR_P_H
#define ZOSERVICEOFFERCURSOR_P_H

#include "zoservice_export.h"
#include "zovarnexformat_p.h"

#include <QByteArray>

class QIODevice;
class ZoServiceFactory;

/*
 * Walks the offer records of one type in stored order, reading the table in blocks: up to the
 * end marker or the first record of another type. A record cut short by the end of the file is
 * damage, reported (and the file flagged) when the walk gets there. The service factory's offer
 * lists and the traders read through it alike; every record moves forward by its size, so a walk
 * ends within the file.
 */
class ZOSERVICE_TESTS_EXPORT ZoServiceOfferCursor
{
public:
    struct Record {
        int serviceOffset;
        int preference;
        int inheritanceLevel;
    };

    // Nothing to walk without factory, without stream or with a negative `offersOffset`.
    ZoServiceOfferCursor(ZoServiceFactory *factory, int typeOffset, int offersOffset);
    // The next record; false once the type's records are done.
    bool next(Record &record);
    // Moves past records until `met(serviceOffset)` is true for one (true) or the records are done
    // (false); the records in between are decoded no further than their service.
    template<typename Met>
    bool skipUntil(Met met);
    // Where the next record lies in the file, and going on from such a place of an earlier walk.
    qint64 position() const { return m_block.filePosition(m_at); }
    void resumeAt(qint64 position);

private:
    bool load();

    QIODevice *m_device = nullptr;
    qint64 m_size = 0;
    qint64 m_at = 0; // next record within m_block
    ZoVarnexFormat::OfferBlock m_block;
    int m_typeOffset = 0;
    bool m_loaded = false;
    bool m_more = false;
};

template<typename Met>
bool ZoServiceOfferCursor::skipUntil(Met met)
{
    // Whole records of this type inside the block are compared in stored byte order; the block's
    // end, the end of the type and damage are left to next().
    const bool comparable = m_typeOffset != ZoVarnexFormat::OfferTableEnd;
    const qint32 storedType = ZoVarnexFormat::storedOfferType(m_typeOffset);
    while (m_more) {
        if (m_loaded && comparable) {
            const qint64 lastWhole = m_block.lastWholeRecord();
            qint64 at = m_at;
            while (at <= lastWhole) {
                const char *data = m_block.recordAt(at);
                if (ZoVarnexFormat::rawOfferType(data) != storedType) {
                    break;
                }
                const int serviceOffset = ZoVarnexFormat::decodeOfferService(data);
                at = ZoVarnexFormat::nextOfferRecord(at);
                if (met(serviceOffset)) {
                    m_at = at;
                    return true;
                }
            }
            m_at = at;
        }
        Record record;
        if (!next(record)) {
            return false;
        }
        if (met(record.serviceOffset)) {
            return true;
        }
    }
    return false;
}

#endif

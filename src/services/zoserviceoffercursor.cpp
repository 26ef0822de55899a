#include "zoserviceoffercursor_p.h"

#include "zoservicefactory.h"
#include "zoservicelogging_p.h"
#include "zovarnex.h"

#include <QDataStream>
#include <QIODevice>

namespace
{
// Records read from the table at once: one stream read per field costs more than everything
// else a query does.
constexpr qint64 RecordsPerBlock = 256;

void reportDamagedOfferList(qint64 pos)
{
    qCWarning(ZOSERVICE_SERVICES) << "ZoServiceFactory: offer list runs past the end of the file at offset" << pos;
    ZoVarnex::flagError();
}
}

ZoServiceOfferCursor::ZoServiceOfferCursor(ZoServiceFactory *factory, int typeOffset, int offersOffset)
    : m_typeOffset(typeOffset)
{
    QDataStream *str = factory ? factory->stream() : nullptr;
    if (!str || !str->device() || offersOffset < 0) {
        return;
    }
    m_device = str->device();
    m_size = m_device->size();
    m_block.assign(ZoVarnexFormat::offerRecordsPosition(factory->offerListOffset(), offersOffset), QByteArray());
    m_more = true;
}

bool ZoServiceOfferCursor::load()
{
    const qint64 pos = m_block.filePosition();
    const qint64 savedPos = m_device->pos();
    if (pos < 0 || pos > m_size - ZoVarnexFormat::OfferTypeFieldSize || !m_device->seek(pos)) {
        reportDamagedOfferList(pos);
        m_device->seek(savedPos);
        return false;
    }
    m_block.assign(pos, m_device->read(qMin(m_size - pos, ZoVarnexFormat::OfferBlock::lengthFor(RecordsPerBlock))));
    m_device->seek(savedPos);
    m_at = 0;
    m_loaded = true;
    return true;
}

bool ZoServiceOfferCursor::next(Record &record)
{
    using namespace ZoVarnexFormat;
    const qint64 FullBlock = OfferBlock::lengthFor(RecordsPerBlock);
    while (m_more) {
        const qint64 length = m_block.length();
        if (m_loaded && m_block.holdsType(m_at)) {
            const char *data = m_block.recordAt(m_at);
            const qint32 recordType = decodeOfferType(data);
            if (recordType == OfferTableEnd || recordType != m_typeOffset) {
                // Another type's records begin here, so a whole record of it must be in the file.
                if (recordType != OfferTableEnd && !m_block.holdsRecord(m_at) && length < FullBlock) {
                    reportDamagedOfferList(m_block.filePosition(m_at));
                }
                m_more = false;
                break;
            }
            if (m_block.holdsRecord(m_at)) {
                const OfferRecord stored = decodeOfferRecord(data);
                record = Record{stored.serviceOffset, stored.preference, stored.inheritanceLevel};
                m_at = nextOfferRecord(m_at);
                return true;
            }
            // The rest of this record lies in the next block, or past the end of the file.
            if (length < FullBlock) {
                reportDamagedOfferList(m_block.filePosition(m_at));
                m_more = false;
                break;
            }
        } else if (m_loaded && length < FullBlock) {
            // The file ends before the table's end marker.
            reportDamagedOfferList(m_block.filePosition(m_at));
            m_more = false;
            break;
        }
        m_block.assign(m_block.filePosition(m_at), QByteArray());
        m_at = 0;
        if (!load()) {
            m_more = false;
        }
    }
    // Nothing of the table is held once the walk is over.
    m_block.clear();
    return false;
}

void ZoServiceOfferCursor::resumeAt(qint64 position)
{
    m_block.assign(position, QByteArray());
    m_at = 0;
    m_loaded = false;
}

/*
 * Saves an owner's factories as a cache file and finds fields in the bytes of one. The writer
 * streams header and factory blocks once, then rewrites the table with offsets known only after
 * the saves. The lookups chain: factoryOffset() searches factoryTable(), and its result is the
 * position that factoryHeader() and serviceFactoryFields() take. The position from
 * firstFilledDictSlot() can go to intAt() or setIntAt().
 */
#include "zotestcache.h"

#include "zovarnexfactory.h"
#include "zovarnexformat_p.h"

#include <QBuffer>
#include <QDataStream>
#include <QDateTime>
#include <QLocale>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>
#include <QtEndian>

#include <utility>

ZoTestBuilderOwner::ZoTestBuilderOwner()
    : ZoVarnex(true)
{
}

bool ZoTestBuilderOwner::isBuilding()
{
    return true;
}

bool zoWriteTestCache(const QString &path, ZoVarnex *owner)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    QDataStream s(&file);
    s.setVersion(ZoTestCacheStreamVersion);
    // One copy of the list serves both tables and the save loop, so the second table has as many
    // entries, in the same order, as the one it overwrites.
    const QList<ZoVarnexFactory *> factories = *owner->factories();
    const auto table = [&factories]() {
        ZoVarnexFormat::FactoryTable table;
        for (ZoVarnexFactory *factory : factories) {
            table.append({qint32(factory->factoryTypeId()), qint32(factory->offset())});
        }
        return table;
    };
    ZoVarnexFormat::Header header;
    header.version = ZoVarnex::version();
    header.factories = table();
    header.dataDirectories = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).join(QLatin1Char(':'));
    header.buildTime = QDateTime::currentMSecsSinceEpoch();
    header.language = QLocale().bcp47Name();
    ZoVarnexFormat::writeHeader(s, header);
    for (ZoVarnexFactory *factory : factories) {
        factory->save(s);
    }
    ZoVarnexFormat::rewriteFactoryTable(s, ZoVarnex::version(), table());
    // Returning without commit() makes QSaveFile drop its temporary file, so a failed save leaves
    // an existing file at the path as it was.
    return s.status() == QDataStream::Ok && file.commit();
}

namespace
{
// Runs `read` on a stream over a copy of `file`.
template<typename Read>
auto readBytes(const QByteArray &file, Read read) -> decltype(read(std::declval<QDataStream &>()))
{
    QBuffer buffer;
    buffer.setData(file);
    buffer.open(QIODevice::ReadOnly);
    // The stream starts at byte 0 on each call; a reader that wants another place must seek first.
    QDataStream str(&buffer);
    str.setVersion(ZoVarnexFormat::StreamVersion);
    return read(str);
}
}

qint32 ZoTestCacheBytes::intAt(const QByteArray &file, qint64 pos)
{
    // A field ending exactly at the end of the file is accepted: with 4 stored bytes and a 10-byte
    // file, position 6 is read and 7 gives 0.
    if (pos < 0 || pos + ZoVarnexFormat::StoredInt32Size > file.size()) {
        return 0;
    }
    return qFromBigEndian<qint32>(file.constData() + pos);
}

void ZoTestCacheBytes::setIntAt(QByteArray &file, qint64 pos, qint32 value)
{
    Q_ASSERT(pos >= 0 && pos + ZoVarnexFormat::StoredInt32Size <= file.size());
    // data() detaches the array, so other copies of the same bytes stay unpatched.
    qToBigEndian<qint32>(value, file.data() + pos);
}

ZoVarnexFormat::FactoryTable ZoTestCacheBytes::factoryTable(const QByteArray &file)
{
    return readBytes(file, [](QDataStream &str) {
        ZoVarnexFormat::FactoryTable table;
        if (!ZoVarnexFormat::readFactoryTable(str, table)) {
            // A failed read may have appended some entries; callers get the whole table or none.
            table.clear();
        }
        return table;
    });
}

qint64 ZoTestCacheBytes::factoryOffset(const QByteArray &file, qint32 id)
{
    for (const ZoVarnexFormat::FactoryPosition &factory : factoryTable(file)) {
        if (factory.id == id) {
            return factory.offset;
        }
    }
    return -1;
}

ZoVarnexFormat::FactoryHeader ZoTestCacheBytes::factoryHeader(const QByteArray &file, qint64 factoryOffset)
{
    return readBytes(file, [factoryOffset](QDataStream &str) {
        ZoVarnexFormat::FactoryHeader header;
        if (!str.device()->seek(factoryOffset) || !ZoVarnexFormat::readFactoryHeader(str, header)) {
            header = ZoVarnexFormat::FactoryHeader();
        }
        return header;
    });
}

ZoVarnexFormat::ServiceFactoryFields ZoTestCacheBytes::serviceFactoryFields(const QByteArray &file, qint64 factoryOffset)
{
    return readBytes(file, [factoryOffset](QDataStream &str) {
        ZoVarnexFormat::ServiceFactoryFields fields;
        // The position is computed from the block's start, so callers pass the same offset as for
        // factoryHeader().
        if (!str.device()->seek(ZoVarnexFormat::factoryFieldsPosition(factoryOffset))
            || !ZoVarnexFormat::readServiceFactoryFields(str, fields)) {
            fields = ZoVarnexFormat::ServiceFactoryFields();
        }
        return fields;
    });
}

qint64 ZoTestCacheBytes::firstFilledDictSlot(const QByteArray &file, qint64 dictOffset)
{
    return readBytes(file, [&file, dictOffset](QDataStream &str) -> qint64 {
        ZoVarnexFormat::DictHeader header;
        if (ZoVarnexFormat::readDictHeader(str, dictOffset, header) != ZoVarnexFormat::DictHeaderStatus::Ok) {
            return -1;
        }
        for (quint32 slot = 0; slot < header.slotCount; ++slot) {
            const qint64 pos = ZoVarnexFormat::dictSlotPosition(header.tableStart, slot);
            // Zero and negative values are passed over: slots holding 0, -120 and 340 give the
            // position of the third. A slot beyond the end of the file reads as 0 and is skipped
            // too.
            if (intAt(file, pos) > 0) {
                return pos;
            }
        }
        return -1;
    });
}

/*
 * Keeps one stamp per pair of resource and file, writes the pairs as the last block of the cache,
 * and reads the block of the previous cache back. Changes go into a hash in memory; save() groups
 * them by resource, writes them, then stores the block's offset in the factory header, where the
 * constructor of a reader finds it. The stored block can be loaded as a hash of texts, or as an
 * index of slots that point into the raw bytes. Grouping may run ahead on a thread that reads the
 * hash, so whatever changes the hash must first go through finishPreparing().
 */
#include "zoctimefactory_p.h"
#include "zovarnex.h"
#include "zovarnexformat_p.h"
#include "zovarnexreader_p.h"
#include "zoservicelogging_p.h"

#include <QtEndian>

#include <cstring>
#include <utility>

#include <QDataStream>
#include <QIODevice>
#include <QVarLengthArray>

ZoCTimeFactory::ZoCTimeFactory(ZoVarnex *owner)
    : ZoVarnexFactory(FactoryTimestamps, owner)
{
    QDataStream *str = stream();
    if (str) {
        qint32 offset = 0;
        // When the field can't be read the offset stays 0, a value both loadTimestamps() forms
        // refuse.
        if (ZoVarnexFormat::readOffsetField(*str, offset)) {
            m_timestampsOffset = offset;
        }
    }
}

ZoCTimeFactory::~ZoCTimeFactory()
{
    // Destroying a std::thread that is still joinable ends the program, and the thread uses
    // members of this object, so it is joined first.
    finishPreparing(false);
}

ZoVarnexFactoryId ZoCTimeFactory::factoryTypeId() const
{
    return FactoryTimestamps;
}

ZoVarnexEntry *ZoCTimeFactory::createEntry(const QString &)
{
    return nullptr;
}

ZoVarnexEntry *ZoCTimeFactory::createEntry(int)
{
    return nullptr;
}

// The resource "apps" and the file "/a/b.desktop" give "apps|/a/b.desktop". storedKey() has to
// produce the same characters, or lookups in a stored table would miss.
QString ZoCTimeFactory::key(const QString &file, const QByteArray &resource)
{
    return QString::fromLatin1(resource) + QLatin1Char('|') + file;
}

void ZoCTimeFactory::addTimestamp(const QString &file, const QByteArray &resource, quint32 stamp)
{
    // The thread walks m_timestamps, so an insert while it runs would be a data race; groups made
    // before this change are dropped because they would lack the new stamp.
    finishPreparing(false);
    m_timestamps.insert(StampKey{resource, file}, stamp);
}

quint32 ZoCTimeFactory::timestamp(const QString &file, const QByteArray &resource) const
{
    return m_timestamps.value(StampKey{resource, file}, 0);
}

void ZoCTimeFactory::removeTimestamp(const QString &file, const QByteArray &resource)
{
    finishPreparing(false);
    m_timestamps.remove(StampKey{resource, file});
}

void ZoCTimeFactory::dumpTimestamps() const
{
    QStringList keys;
    keys.reserve(m_timestamps.size());
    for (auto it = m_timestamps.constBegin(); it != m_timestamps.constEnd(); ++it) {
        keys.append(key(it.key().file, it.key().resource));
    }
    qCDebug(ZOSERVICE_VARNEX) << keys;
}

ZoCTimeFactory::Table ZoCTimeFactory::loadTimestamps(bool *ok, QDataStream *over)
{
    Table table;
    if (ok) {
        *ok = true;
    }
    QDataStream *str = stream() ? (over ? over : stream()) : nullptr;
    if (!str) {
        return table;
    }
    // No corruption report from here: the only caller is a builder, which is already replacing
    // the file and just refrains from reusing anything of it.
    if (m_timestampsOffset <= 0 || !ZoVarnexReader::begin(*str, m_timestampsOffset)) {
        qCWarning(ZOSERVICE_VARNEX) << "Timestamps table offset" << m_timestampsOffset << "lies outside the cache";
        if (ok) {
            *ok = false;
        }
        return table;
    }
    if (ZoVarnexFormat::readTimestamps(*str, table)) {
        return table;
    }
    qCWarning(ZOSERVICE_VARNEX) << "Damaged timestamps table at offset" << m_timestampsOffset;
    if (ok) {
        *ok = false;
    }
    // The pairs read before the damage are discarded too, so the caller sees a whole table or an
    // empty one.
    return Table();
}

void ZoCTimeFactory::save(QDataStream &str)
{
    ZoVarnexFactory::save(str);
    // The table starts where the base class stopped writing. This position is known only now,
    // which is why the header is written again further down.
    m_timestampsOffset = int(str.device()->pos());
    // Joins the thread but keeps its result; m_prepared must not be touched before the join.
    finishPreparing(true);
    ZoVarnexFormat::TimestampGroups groups = m_isPrepared ? std::move(m_prepared) : groupedTimestamps();
    // The groups were moved out, so both members are reset; a second save then groups the stamps
    // afresh instead of writing an emptied set.
    m_prepared = ZoVarnexFormat::TimestampGroups();
    m_isPrepared = false;
    ZoVarnexFormat::writeTimestamps(str, std::move(groups));
    const qint64 end = str.device()->pos();
    saveHeader(str);
    // Back to the end of the table, so that whatever is written next follows it.
    str.device()->seek(end);
}

bool ZoCTimeFactory::loadTimestamps(ZoPreviousStamps &stamps, const char *file, qint64 size)
{
    stamps = ZoPreviousStamps();
    QDataStream *str = file ? nullptr : stream();
    const qint64 fileSize = file ? size : (str && str->device() ? str->device()->size() : 0);
    if (!file && !str) {
        return true; // no table in that file: nothing to compare against
    }
    if (m_timestampsOffset <= ZoVarnexFormat::FactoryTablePosition || m_timestampsOffset >= fileSize) {
        qCWarning(ZOSERVICE_VARNEX) << "Timestamps table offset" << m_timestampsOffset << "lies outside the cache";
        return false;
    }
    bool ok = false;
    if (file) {
        ok = stamps.load(file + m_timestampsOffset, size - m_timestampsOffset);
    } else {
        // The table is the file's last block: the rest of the file from its start.
        QIODevice *device = str->device();
        ok = device->seek(m_timestampsOffset) && stamps.load(device->read(fileSize - m_timestampsOffset));
    }
    if (!ok) {
        qCWarning(ZOSERVICE_VARNEX) << "Damaged timestamps table at offset" << m_timestampsOffset;
    }
    return ok;
}

namespace
{
// Of the characters of a key as the file stores them (UTF-16, big-endian): a multiply-shift hash
// over eight bytes at a time.
quint64 keyHash(const char *key, quint32 bytes)
{
    constexpr quint64 Multiplier = 0x9e3779b97f4a7c15ull;
    quint64 hash = quint64(bytes) * Multiplier;
    quint32 i = 0;
    for (; i + 8 <= bytes; i += 8) {
        quint64 word;
        // Copying avoids an unaligned read. The value depends on the machine's byte order, which
        // does no harm: hashes are made and compared in memory and not stored.
        memcpy(&word, key + i, sizeof(word));
        hash = (hash ^ word) * Multiplier;
        hash ^= hash >> 29;
    }
    // The last 0 to 7 bytes, padded with zeros; a 30-byte key gives three whole words and a tail
    // of 6. Keys that differ just in trailing zeros still start from different values, since the
    // length seeds the hash.
    quint64 tail = 0;
    memcpy(&tail, key + i, bytes - i);
    hash = (hash ^ tail) * Multiplier;
    hash ^= hash >> 32;
    return hash * Multiplier;
}

// The key of (file, resource) as the file stores its characters.
void storedKey(const QString &file, const QByteArray &resource, QVarLengthArray<char, 512> &out)
{
    const int units = resource.size() + 1 + file.size();
    out.resize(units * 2);
    char *at = out.data();
    auto put = [&at](ushort unit) {
        qToBigEndian<quint16>(unit, at);
        at += 2;
    };
    for (const char c : resource) {
        // Without the cast, a byte such as 0xE9 would be sign-extended to 0xFFE9 where char is
        // signed, and the key would not match the stored one.
        put(uchar(c)); // read as Latin-1
    }
    put(ushort('|'));
    for (const QChar c : file) {
        put(c.unicode());
    }
}

QString keyFromStored(const char *key, quint32 bytes)
{
    QString text(int(bytes / 2), Qt::Uninitialized);
    qFromBigEndian<quint16>(key, bytes / 2, text.data());
    return text;
}
}

bool ZoPreviousStamps::load(const QByteArray &table)
{
    if (!load(table.constData(), table.size())) {
        return false;
    }
    // Set after the inner load, which resets the whole object. The byte array shares its buffer
    // with `table`, so m_table stays valid.
    m_own = table; // the slots point into these bytes
    return true;
}

bool ZoPreviousStamps::load(const char *table, qint64 size)
{
    *this = ZoPreviousStamps();
    // Where each pair lies first (the stored pairs are walked once), then the slots.
    std::vector<Slot> pairs;
    qint64 at = 0;
    bool ended = false;
    // Running out of bytes here leaves `ended` false, so a table cut short is refused even if its
    // pairs so far were sound.
    while (size - at >= ZoVarnexFormat::MinTimestampPairSize) {
        const quint32 bytes = qFromBigEndian<quint32>(table + at);
        at += 4;
        if (bytes == 0xffffffffu || bytes == 0) {
            ended = true; // the terminator, and its stamp
            break;
        }
        // A key needs whole UTF-16 units, room for itself and its 4-byte stamp, and a position
        // that fits the 32-bit keyAt. With 33 bytes left, a key of 30 is refused because 34 are
        // needed.
        if (bytes % 2 != 0 || qint64(bytes) + 4 > size - at || at + bytes > 0xffffffffll) {
            break;
        }
        Slot pair;
        // At least 4, since the length field comes first; that leaves 0 free to mark an empty
        // slot.
        pair.keyAt = quint32(at);
        pair.keyBytes = bytes;
        pair.hash = keyHash(table + at, bytes);
        at += bytes;
        pair.stamp = qFromBigEndian<quint32>(table + at);
        at += 4;
        pairs.push_back(pair);
    }
    if (!ended) {
        return false;
    }
    // A power of two, so that a mask can replace the modulo, and at least twice the number of
    // pairs, so that probing meets an empty slot. For 20 pairs it grows from 16 over 32 to 64,
    // with the mask 63.
    quint64 capacity = 16;
    while (capacity < pairs.size() * 2) {
        capacity *= 2;
    }
    m_slots.assign(size_t(capacity), Slot());
    m_mask = capacity - 1;
    m_table = table;
    for (const Slot &pair : pairs) {
        // A key stored twice keeps its last stamp, as a table of texts would.
        quint64 i = pair.hash & m_mask;
        while (m_slots[size_t(i)].keyAt != 0) {
            Slot &slot = m_slots[size_t(i)];
            if (slot.hash == pair.hash && slot.keyBytes == pair.keyBytes
                && memcmp(table + slot.keyAt, table + pair.keyAt, pair.keyBytes) == 0) {
                break;
            }
            i = (i + 1) & m_mask;
        }
        Slot &slot = m_slots[size_t(i)];
        // Counted just for a new key, so m_count is the number of distinct keys, not of stored
        // pairs.
        if (slot.keyAt == 0) {
            ++m_count;
        }
        slot = pair;
    }
    return true;
}

const ZoPreviousStamps::Slot *ZoPreviousStamps::find(const char *key, quint32 bytes, quint64 hash) const
{
    if (m_slots.empty()) {
        return nullptr;
    }
    // Probes slot after slot, wrapping at the end, and stops at the first empty one. Hash and
    // length are compared first, so the key bytes are rarely read for a slot that doesn't match.
    for (quint64 i = hash & m_mask;; i = (i + 1) & m_mask) {
        const Slot &slot = m_slots[size_t(i)];
        if (slot.keyAt == 0) {
            return nullptr;
        }
        if (slot.hash == hash && slot.keyBytes == bytes && memcmp(m_table + slot.keyAt, key, bytes) == 0) {
            return &slot;
        }
    }
}

quint32 ZoPreviousStamps::value(const QString &file, const QByteArray &resource) const
{
    if (m_count == 0) {
        return 0;
    }
    QVarLengthArray<char, 512> key;
    storedKey(file, resource, key);
    const Slot *slot = find(key.constData(), quint32(key.size()), keyHash(key.constData(), quint32(key.size())));
    return slot ? slot->stamp : 0;
}

QString ZoPreviousStamps::keyText(const Slot &slot) const
{
    return keyFromStored(m_table + slot.keyAt, slot.keyBytes);
}

QStringList ZoPreviousStamps::keys() const
{
    QStringList keys;
    keys.reserve(m_count);
    for (const Slot &slot : m_slots) {
        if (slot.keyAt != 0) {
            keys.append(keyText(slot));
        }
    }
    return keys;
}

// Goes through all slots, as the hash of a whole key says nothing about its end. An empty suffix
// matches every key.
QHash<QString, quint32> ZoPreviousStamps::pairsEndingWith(const QString &suffix) const
{
    QVarLengthArray<char, 512> end;
    storedKey(suffix, QByteArray(), end);
    // Without the "|" that storedKey() puts in front.
    const quint32 bytes = quint32(end.size() - 2);
    const char *endChars = end.constData() + 2;
    QHash<QString, quint32> pairs;
    for (const Slot &slot : m_slots) {
        if (slot.keyAt != 0 && slot.keyBytes >= bytes
            && memcmp(m_table + slot.keyAt + slot.keyBytes - bytes, endChars, bytes) == 0) {
            pairs.insert(keyText(slot), slot.stamp);
        }
    }
    return pairs;
}

ZoVarnexFormat::TimestampGroups ZoCTimeFactory::groupedTimestamps() const
{
    // The files under their resource: the writer makes no key of its own.
    std::vector<QByteArray> resources;
    // groups[i] belongs to resources[i]; both grow together. The resource is found by a linear
    // search for each stamp, which suits a small number of resources. Pairs come out in hash
    // order, so prepareSave() orders them afterwards.
    ZoVarnexFormat::TimestampGroups grouped;
    std::vector<ZoVarnexFormat::TimestampGroup> &groups = grouped.groups;
    for (auto it = m_timestamps.constBegin(); it != m_timestamps.constEnd(); ++it) {
        const QByteArray &resource = it.key().resource;
        size_t group = 0;
        while (group < resources.size() && resources[group] != resource) {
            ++group;
        }
        if (group == resources.size()) {
            resources.push_back(resource);
            groups.push_back(ZoVarnexFormat::TimestampGroup{QString::fromLatin1(resource) + QLatin1Char('|'), {}});
        }
        groups[group].pairs.emplace_back(it.key().file, it.value());
    }
    return grouped;
}

void ZoCTimeFactory::prepareSave()
{
    // Assigning to a std::thread that is still joinable would end the program, so an earlier run
    // is joined first.
    finishPreparing(false);
    // The table is only read from here until the save or a change, which wait for the thread.
    m_preparing = std::thread([this]() {
        m_prepared = groupedTimestamps();
        ZoVarnexFormat::orderTimestamps(m_prepared);
    });
    // Says that the work was started, not that it is done; save() joins the thread before it
    // relies on this.
    m_isPrepared = true;
}

void ZoCTimeFactory::finishPreparing(bool keep)
{
    if (m_preparing.joinable()) {
        m_preparing.join();
    }
    // Cleared after the join, because the thread writes m_prepared until then.
    if (!keep) {
        m_prepared = ZoVarnexFormat::TimestampGroups();
        m_isPrepared = false;
    }
}

void ZoCTimeFactory::saveHeader(QDataStream &str)
{
    ZoVarnexFactory::saveHeader(str);
    // Follows the base header directly, where the constructor reads it back.
    ZoVarnexFormat::writeOffsetField(str, m_timestampsOffset);
}

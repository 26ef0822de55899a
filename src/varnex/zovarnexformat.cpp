/*
 * Writes and reads the binary pieces of the cache file: the header with its factory table, stamps
 * and optional subdirectory record, then timestamp tables, dictionaries, entry lists and offer
 * records. Writers and readers form pairs that agree on field order alone, so a change to one side
 * needs the same change on the other. The stream's position is the state they share: some
 * functions seek to a given place, others continue where the previous call stopped, and those must
 * run in file order. Readers treat the bytes as possibly damaged and answer with false or a
 * status. Functions that render into byte arrays take the byte order as an argument or fix it as
 * big-endian.
 */
#include "zovarnexformat_p.h"
#include "zovarnexreader_p.h"
#include "zokeysort_p.h"
#include "zoconfiggroupreader_p.h"

#include <QBuffer>
#include <QIODevice>
#include <QStringList>
#include <QVarLengthArray>
#include <QtEndian>

#include <algorithm>
#include <cstring>

namespace
{
// Writes at the stream's current position, so callers seek first. The pairs end with a marker
// instead of a leading count, which means no factory may use FactoryTableEnd as its id. Two
// factories take six qint32 values: version, id, offset, id, offset, end.
void writeFactoryTableAt(QDataStream &str, qint32 version, const ZoVarnexFormat::FactoryTable &table)
{
    str << version;
    for (const ZoVarnexFormat::FactoryPosition &factory : table) {
        str << factory.id << factory.offset;
    }
    str << ZoVarnexFormat::FactoryTableEnd;
}

// Names go first as one list, then the stamps without names. Both come from the same QMap in
// ascending key order, which is what pairs them again on reading: {"a": 5, "b": 7} becomes the
// list "a", "b" followed by 5 and 7.
void writeStamps(QDataStream &str, const QMap<QString, qint64> &stamps)
{
    str << QStringList(stamps.keys());
    for (qint64 stamp : stamps) {
        str << stamp;
    }
}

bool readStamps(QDataStream &str, QMap<QString, qint64> &stamps)
{
    QStringList names;
    // One stamp of 8 bytes follows per name, so the names can be no more than the bytes left allow.
    if (!ZoVarnexReader::readStringList(str, names) || qint64(names.size()) > ZoVarnexReader::bytesLeft(str) / 8) {
        return false;
    }
    stamps.clear();
    for (const QString &name : qAsConst(names)) {
        qint64 stamp = 0;
        str >> stamp;
        stamps.insert(name, stamp);
    }
    // The stamps in the loop are extracted without a check each, so the stream's status decides
    // here for the whole run. On false the map may hold some of the pairs.
    return ZoVarnexReader::isOk(str);
}

// Layout: marker, list of directories, then per directory a list of paths, followed by one list of
// names per path. Key order ties each list to its owner, as with the stamps.
void writeSubdirectories(QDataStream &str, const QMap<QString, QMap<QString, QStringList>> &record)
{
    // An empty record leaves no trace, not even the marker; readSubdirectories() takes the absence
    // of the marker as an empty record.
    if (record.isEmpty()) {
        return;
    }
    str << ZoVarnexFormat::SubdirectoriesMarker << QStringList(record.keys());
    for (const QMap<QString, QStringList> &tree : record) {
        str << QStringList(tree.keys());
        for (const QStringList &names : tree) {
            str << names;
        }
    }
}

// Reads the record between the stream's position and `end`, if one starts there.
bool readSubdirectories(QDataStream &str, qint64 end, QMap<QString, QMap<QString, QStringList>> &record)
{
    record.clear();
    QIODevice *device = str.device();
    const qint64 start = device->pos();
    qint32 marker = 0;
    // Too little room for a marker before the first factory means that there is no record, which
    // is not damage. With start and end both at 200, the result is an empty record and success.
    if (end - start < qint64(sizeof(qint32)) || !ZoVarnexReader::readInt(str, marker)) {
        return ZoVarnexReader::isOk(str);
    }
    // These four bytes belong to something else, so the position goes back to where it was before
    // the marker was tried.
    if (marker != ZoVarnexFormat::SubdirectoriesMarker) {
        return ZoVarnexReader::seek(str, start);
    }
    // Each list is checked against the bytes left in the file as it is read; the record as a
    // whole must end before the first factory.
    QStringList dirs;
    if (!ZoVarnexReader::readStringList(str, dirs)) {
        return false;
    }
    for (const QString &dir : qAsConst(dirs)) {
        QStringList paths;
        // A list can fit in the file and still run past `end` into the first factory's data, hence
        // the second condition.
        if (!ZoVarnexReader::readStringList(str, paths) || device->pos() > end) {
            return false;
        }
        // The subscript creates the tree even when `paths` is empty, so a directory without paths
        // survives writing and reading.
        QMap<QString, QStringList> &tree = record[dir];
        for (const QString &path : qAsConst(paths)) {
            QStringList names;
            if (!ZoVarnexReader::readStringList(str, names) || device->pos() > end) {
                return false;
            }
            tree.insert(path, names);
        }
    }
    // When `dirs` is empty the loop checks nothing, so the end of that first list is compared with
    // the limit here.
    return device->pos() <= end;
}
}

// Bytes before VersionField are left alone. The order of fields is the one readHeaderFields()
// expects, and buildTimePosition() also relies on the build time following the data directories
// directly. The subdirectory record comes last because it may be absent.
void ZoVarnexFormat::writeHeader(QDataStream &str, const Header &header)
{
    str.device()->seek(VersionField);
    writeFactoryTableAt(str, header.version, header.factories);
    str << header.dataDirectories << header.buildTime << header.language << header.updateSignature;
    writeStamps(str, header.resourceDirStamps);
    writeStamps(str, header.extraFileStamps);
    writeSubdirectories(str, header.resourceSubdirectories);
}

// Overwrites the table in place, for offsets that become known after the header was written. The
// table must have as many pairs as the one written before: the data directories follow it
// directly, and one extra pair would overwrite their first 8 bytes. The stream returns to its
// former position, so writing can go on there.
void ZoVarnexFormat::rewriteFactoryTable(QDataStream &str, qint32 version, const FactoryTable &table)
{
    QIODevice *device = str.device();
    const qint64 end = device->pos();
    device->seek(VersionField);
    writeFactoryTableAt(str, version, table);
    device->seek(end);
}

// Seeks by itself, so the stream may stand anywhere before the call; afterwards it stands behind
// the version.
bool ZoVarnexFormat::readVersion(QDataStream &str, qint32 &version)
{
    return ZoVarnexReader::begin(str, VersionField) && ZoVarnexReader::readInt(str, version);
}

bool ZoVarnexFormat::readEntryTypeCode(QDataStream &str, qint64 offset, qint32 &type)
{
    return ZoVarnexReader::begin(str, offset) && ZoVarnexReader::readInt(str, type);
}

// On success the stream stands behind the end marker, which is where readHeaderFields() has to
// start. On failure the table may hold the pairs read so far.
bool ZoVarnexFormat::readFactoryTable(QDataStream &str, FactoryTable &table)
{
    table.clear();
    if (!ZoVarnexReader::begin(str, FactoryTablePosition)) {
        return false;
    }
    // Each pair consumes bytes, so a damaged table ends at the end of the file.
    for (;;) {
        FactoryPosition factory;
        if (!ZoVarnexReader::readInt(str, factory.id)) {
            return false;
        }
        if (factory.id == FactoryTableEnd) {
            return true;
        }
        if (!ZoVarnexReader::readInt(str, factory.offset)) {
            return false;
        }
        table.append(factory);
    }
}

// The left side must run first: it fills the factory table and leaves the stream at the fields
// that the right side reads. The version is not read here, so header.version keeps its value;
// readVersion() delivers it.
bool ZoVarnexFormat::readHeader(QDataStream &str, Header &header)
{
    return readFactoryTable(str, header.factories) && readHeaderFields(str, header);
}

// Expects the stream directly behind the factory table and header.factories already filled, since
// the offsets in it limit the subdirectory record. The room for each fixed-size number is checked
// before it is extracted, so a file cut short gives false and not a zero value.
bool ZoVarnexFormat::readHeaderFields(QDataStream &str, Header &header)
{
    if (!ZoVarnexReader::readString(str, header.dataDirectories)
        || ZoVarnexReader::bytesLeft(str) < qint64(sizeof(qint64))) {
        return false;
    }
    str >> header.buildTime;
    if (!ZoVarnexReader::readString(str, header.language) || ZoVarnexReader::bytesLeft(str) < qint64(sizeof(quint32))) {
        return false;
    }
    str >> header.updateSignature;
    if (!readStamps(str, header.resourceDirStamps) || !readStamps(str, header.extraFileStamps)
        || !ZoVarnexReader::isOk(str)) {
        return false;
    }
    // Finds the smallest positive factory offset, which is where the header area must end. Offsets
    // 0, 900 and 400 give 400; zero and negative ones do not count.
    qint64 firstFactory = -1;
    for (const FactoryPosition &factory : qAsConst(header.factories)) {
        if (factory.offset > 0 && (firstFactory < 0 || factory.offset < firstFactory)) {
            firstFactory = factory.offset;
        }
    }
    header.resourceSubdirectories.clear();
    // Without a positive offset there is no limit to read against, so the record stays empty and
    // the header still counts as read.
    return firstFactory < 0 || readSubdirectories(str, firstFactory, header.resourceSubdirectories);
}

// Returns the byte position of the build time within a complete file image, or -1 when the file is
// damaged or has fewer than 8 bytes there. The table and the data directories vary in length, so
// both must be read through to find it.
qint64 ZoVarnexFormat::buildTimePosition(const QByteArray &file)
{
    QBuffer buffer;
    buffer.setData(file);
    if (!buffer.open(QIODevice::ReadOnly)) {
        return -1;
    }
    QDataStream str(&buffer);
    str.setVersion(StreamVersion);
    FactoryTable table;
    QString dataDirectories;
    if (!readFactoryTable(str, table) || !ZoVarnexReader::readString(str, dataDirectories)
        || ZoVarnexReader::bytesLeft(str) < qint64(sizeof(qint64))) {
        return -1;
    }
    // QDataStream does not read ahead of what it was asked for, so the buffer's position is
    // exactly the first byte of the build time.
    return buffer.pos();
}

// Places the four fields at their fixed positions in big-endian order, whatever the machine's
// order is. The caller provides the memory, which must reach past the last field.
void ZoVarnexFormat::encodeOfferRecord(char *at, const OfferRecord &record)
{
    qToBigEndian<qint32>(record.typeOffset, at + OfferTypeField);
    qToBigEndian<qint32>(record.serviceOffset, at + OfferServiceField);
    qToBigEndian<qint32>(record.preference, at + OfferPreferenceField);
    qToBigEndian<qint32>(record.inheritanceLevel, at + OfferLevelField);
}

ZoVarnexFormat::OfferRecord ZoVarnexFormat::decodeOfferRecord(const char *at)
{
    // The values are given in the order in which the struct declares its members; reordering the
    // members would silently swap fields of the same type.
    return OfferRecord{qFromBigEndian<qint32>(at + OfferTypeField), qFromBigEndian<qint32>(at + OfferServiceField),
                       qFromBigEndian<qint32>(at + OfferPreferenceField), qFromBigEndian<qint32>(at + OfferLevelField)};
}

qint32 ZoVarnexFormat::decodeOfferType(const char *at)
{
    return qFromBigEndian<qint32>(at + OfferTypeField);
}

qint32 ZoVarnexFormat::decodeOfferService(const char *at)
{
    return qFromBigEndian<qint32>(at + OfferServiceField);
}

// Gives a number whose bytes in memory equal those in the file, so it can be compared with
// rawOfferType() without converting each record. This holds for equality, not for order: on a
// little-endian machine 1 becomes 0x01000000 and 256 becomes 0x00010000, which is smaller.
qint32 ZoVarnexFormat::storedOfferType(qint32 typeOffset)
{
    return qToBigEndian<qint32>(typeOffset);
}

qint32 ZoVarnexFormat::rawOfferType(const char *at)
{
    qint32 type;
    // Copied bytewise because a record inside a byte buffer need not be aligned for a qint32.
    memcpy(&type, at + OfferTypeField, sizeof(type));
    return type;
}

bool ZoVarnexFormat::sharesRecordTexts()
{
    return ZoConfigGroupReader::sharesTexts();
}

// The length is passed explicitly, so the text needs no terminating zero. Each byte stands for one
// character.
QString ZoVarnexFormat::sharedRecordText(const char *latin1, int length)
{
    return ZoConfigGroupReader::keyText(QLatin1String(latin1, length));
}

void ZoVarnexFormat::writeTimestamps(QDataStream &str, TimestampList pairs)
{
    // In key order, whatever order the caller's table gives: two builds of one tree write the
    // same bytes.
    const std::vector<size_t> order = ZoKeySort::order(
        pairs, [](const std::pair<QString, quint32> &pair) -> const QString & { return pair.first; },
        [](const std::pair<QString, quint32> &a, const std::pair<QString, quint32> &b) { return a.second < b.second; });
    // Streams of another byte order go through their own operators; the block path below is taken
    // for big-endian ones.
    if (str.byteOrder() != QDataStream::BigEndian) {
        for (size_t i : order) {
            str << pairs[i].first << pairs[i].second;
        }
        // The terminator is a pair with an empty key, at which readTimestamps() stops. A real pair
        // must therefore never have an empty key, or the pairs after it would be lost to the
        // reader.
        str << QString() << quint32(0);
        return;
    }
    // Rendered as the stream renders a QString and a quint32, and written in blocks of a few
    // tens of kilobytes.
    BlockWriter blocks(str);
    for (size_t i : order) {
        blocks.writer().string(pairs[i].first);
        // The cast keeps the bit pattern, and the reader casts back: 4294967295 is stored as -1
        // and read as 4294967295.
        blocks.writer().int32(qint32(pairs[i].second));
        blocks.recordDone();
    }
    blocks.writer().string(QString());
    blocks.writer().int32(0);
    blocks.finish();
}

// Sorts the groups and their files and sets `ordered`, or leaves the groups as they are and clears
// it; callers must look at the flag. For example "a b|" sorts before "a|" because a space is
// smaller than "|", and so does every key built from these two heads. An empty list counts as
// ordered.
void ZoVarnexFormat::orderTimestamps(TimestampGroups &groups)
{
    // When every head holds its one "|" at its end, no head begins another, and the keys of two
    // groups compare as their heads do: the groups in head order, each group's files in their
    // order, are the keys in key order.
    std::vector<TimestampGroup> &list = groups.groups;
    // The first "|" must also be the last character: "a|b|" has it at 1 instead of 3, and "ab"
    // gives -1 instead of 1. The test for emptiness is needed because an empty head would give -1
    // on both sides and pass.
    groups.ordered = std::all_of(list.cbegin(), list.cend(), [](const TimestampGroup &group) {
        return !group.head.isEmpty() && group.head.indexOf(QLatin1Char('|')) == group.head.size() - 1;
    });
    if (!groups.ordered) {
        return;
    }
    std::sort(list.begin(), list.end(), [](const TimestampGroup &a, const TimestampGroup &b) { return a.head < b.head; });
    for (TimestampGroup &group : list) {
        const std::vector<size_t> order = ZoKeySort::order(
            group.pairs, [](const std::pair<QString, quint32> &pair) -> const QString & { return pair.first; },
            [](const std::pair<QString, quint32> &a, const std::pair<QString, quint32> &b) { return a.second < b.second; });
        TimestampList sorted;
        sorted.reserve(group.pairs.size());
        for (size_t i : order) {
            // The pairs are moved out one by one, which leaves hollow ones behind; the swap below
            // replaces that list with the sorted one.
            sorted.push_back(std::move(group.pairs[i]));
        }
        group.pairs.swap(sorted);
    }
}

// Writes the same format as the overload for plain pairs, with each key being the group's head
// followed by the pair's text. The groups are taken by value, so sorting them does not touch the
// caller's. Groups already marked as ordered are written as they stand.
void ZoVarnexFormat::writeTimestamps(QDataStream &str, TimestampGroups groups)
{
    if (!groups.ordered) {
        orderTimestamps(groups);
    }
    // Groups that cannot be put in order as a whole get their full keys built here, and the other
    // overload sorts those.
    if (!groups.ordered || str.byteOrder() != QDataStream::BigEndian) {
        TimestampList pairs;
        for (const TimestampGroup &group : groups.groups) {
            for (const auto &pair : group.pairs) {
                pairs.emplace_back(group.head + pair.first, pair.second);
            }
        }
        writeTimestamps(str, std::move(pairs));
        return;
    }
    BlockWriter blocks(str);
    for (const TimestampGroup &group : groups.groups) {
        for (const auto &pair : group.pairs) {
            // Head and rest form one stored string, so the reader gets the joined key without it
            // being built here.
            blocks.writer().string(group.head, pair.first);
            blocks.writer().int32(qint32(pair.second));
            blocks.recordDone();
        }
    }
    blocks.writer().string(QString());
    blocks.writer().int32(0);
    blocks.finish();
}

bool ZoVarnexFormat::readTimestamps(QDataStream &str, QHash<QString, quint32> &table, qint64 *damagedAt)
{
    // Each pair takes bytes of the file, so the loop cannot outrun the file; a table that does not
    // end with its terminator is damage.
    qint64 pairAt = str.device() ? str.device()->pos() : 0;
    // Pairs are added to what the table already holds, but damage empties the table altogether.
    // `pairAt` is set before a pair and again behind it: if a pair fails, it marks that pair's
    // start, and if too few bytes remain after an intact pair ending at 130, it is 130.
    while (ZoVarnexReader::bytesLeft(str) >= MinTimestampPairSize) {
        pairAt = str.device()->pos();
        QString key;
        qint32 stamp = 0;
        if (!ZoVarnexReader::readString(str, key) || !ZoVarnexReader::readInt(str, stamp)) {
            break;
        }
        // The terminator's stamp has been read by now too, so the stream stands behind the whole
        // table.
        if (key.isEmpty()) {
            return true;
        }
        table.insert(key, quint32(stamp));
        pairAt = str.device()->pos();
    }
    table.clear();
    if (damagedAt) {
        *damagedAt = pairAt;
    }
    return false;
}

// The header is meant for use when the result is Ok; with other results it may be partly filled.
// The statuses separate unreadable data, counts over the limits, and a slot table that does not
// fit in the file.
ZoVarnexFormat::DictHeaderStatus ZoVarnexFormat::readDictHeader(QDataStream &str, qint64 offset, DictHeader &header)
{
    header = DictHeader();
    qint32 slotCount = 0;
    qint32 positionCount = 0;
    // The two counts first, so that a damaged list count is refused before the list is read.
    if (!ZoVarnexReader::begin(str, offset) || !ZoVarnexReader::readInt(str, slotCount)
        || !ZoVarnexReader::readInt(str, positionCount)) {
        return DictHeaderStatus::Damaged;
    }
    // As unsigned numbers, negative counts become very large, -1 for example 4294967295, so the
    // upper limits below are enough to refuse them.
    header.slotCount = quint32(slotCount);
    header.positionCount = quint32(positionCount);
    if (header.slotCount > MaxDictSlotCount || header.positionCount > MaxDictPositionCount) {
        return DictHeaderStatus::OutOfRange;
    }
    // Goes back to the start because the position count just read is also the list's own length
    // prefix, which readIntList() needs to see. The slot count is read again to step over it.
    if (!ZoVarnexReader::seek(str, offset) || !ZoVarnexReader::readInt(str, slotCount)
        || !ZoVarnexReader::readIntList(str, header.positions, MaxDictPositionCount)) {
        return DictHeaderStatus::Damaged;
    }
    header.tableStart = str.device()->pos();
    if (!ZoVarnexReader::isInside(str, header.tableStart, dictTableLength(header.slotCount))) {
        return DictHeaderStatus::TableOutside;
    }
    return DictHeaderStatus::Ok;
}

qint64 ZoVarnexFormat::writeDictHeader(QDataStream &str, quint32 slotCount, const QList<int> &positions)
{
    // The list is streamed with its count in front, which is the position count that
    // readDictHeader() checks. The position returned below is where the slot table starts.
    str << qint32(slotCount) << positions;
    return str.device()->pos();
}

bool ZoVarnexFormat::readDictSlot(QDataStream &str, const DictHeader &header, quint32 slot, qint32 &value)
{
    // A slot outside the table gives the empty value together with false, before the stream is
    // moved. For a table of 8 slots, slot 7 is the last one read.
    value = DictEmptySlot;
    return slot < header.slotCount && ZoVarnexReader::begin(str, dictSlotPosition(header.tableStart, slot))
        && ZoVarnexReader::readInt(str, value);
}

namespace
{
// Whether the stored string at the stream's position equals `key`, compared in place without
// building a QString; the stream ends up behind it.
bool readStringEquals(QDataStream &s, const QString &key, bool &equal)
{
    equal = false;
    qint32 raw = 0;
    if (!ZoVarnexReader::readInt(s, raw)) {
        return false;
    }
    const quint32 bytes = quint32(raw);
    // This length marks a null string, and no characters follow it. It equals a null key but not
    // one that is empty without being null.
    if (bytes == 0xFFFFFFFFu) {
        equal = key.isNull();
        return true;
    }
    // Lengths count bytes, and a UTF-16 unit has two, so an odd length cannot come from a stored
    // string.
    if (bytes % 2 != 0 || qint64(bytes) > ZoVarnexReader::bytesLeft(s)) {
        ZoVarnexReader::markCorrupt(s);
        return false;
    }
    // Strings of different lengths cannot be equal, so the characters are skipped unread; the
    // stream must still end up behind them for the next pair.
    if (bytes != quint32(key.size()) * 2) {
        return s.skipRawData(int(bytes)) == int(bytes);
    }
    // Keys of up to 128 characters are compared without a heap allocation.
    QVarLengthArray<char, 256> stored;
    stored.resize(int(bytes));
    if (s.readRawData(stored.data(), int(bytes)) != int(bytes)) {
        ZoVarnexReader::markCorrupt(s);
        return false;
    }
    const QChar *units = key.constData();
    equal = true;
    for (int i = 0; i < key.size() && equal; ++i) {
        // Units are stored with the high byte first: "A" is 00 41.
        equal = qFromBigEndian<quint16>(stored.constData() + 2 * i) == units[i].unicode();
    }
    return true;
}

void appendInt(QByteArray &out, qint32 value, QDataStream::ByteOrder order)
{
    char bytes[4];
    if (order == QDataStream::BigEndian) {
        qToBigEndian<qint32>(value, bytes);
    } else {
        qToLittleEndian<qint32>(value, bytes);
    }
    out.append(bytes, 4);
}
}

// Has two modes: with `key` set it reads the text into it and `equal` stays false; with null it
// compares the stored text with `equalTo` and sets `equal`. True with DictListEnd as target is the
// regular end of a list, while false means damage, so the result must be checked before the
// target.
bool ZoVarnexFormat::readDictListPair(QDataStream &str, qint32 &target, QString *key, const QString &equalTo, bool &equal)
{
    equal = false;
    target = DictListEnd;
    if (!ZoVarnexReader::readInt(str, target)) {
        // The failed read may have changed the target, so it is set again.
        target = DictListEnd;
        return false;
    }
    if (target == DictListEnd) {
        return true;
    }
    return key ? ZoVarnexReader::readString(str, *key) : readStringEquals(str, equalTo, equal);
}

void ZoVarnexFormat::appendDictSlot(QByteArray &table, qint32 value, QDataStream::ByteOrder order)
{
    appendInt(table, value, order);
}

// Overwrites a slot in place, so the table must already reach past it. The position is computed
// from 0 because the array holds the slots alone, without the header before them.
void ZoVarnexFormat::setDictSlot(QByteArray &table, quint32 slot, qint32 value, QDataStream::ByteOrder order)
{
    char *at = table.data() + dictSlotPosition(0, slot);
    if (order == QDataStream::BigEndian) {
        qToBigEndian<qint32>(value, at);
    } else {
        qToLittleEndian<qint32>(value, at);
    }
}

// Renders a pair as readDictListPair() reads it: target, length in bytes, then the UTF-16 units.
// "ab" in big-endian order takes 12 bytes: the target, a length of 4, and 00 61 00 62.
void ZoVarnexFormat::appendDictListPair(QByteArray &lists, qint32 target, const QString &key, QDataStream::ByteOrder order)
{
    // Keys are never null (the dictionary takes no empty key).
    const int units = key.size();
    appendInt(lists, target, order);
    appendInt(lists, qint32(units * 2), order);
    const int at = lists.size();
    // The old size is noted before this and data() is called after it, because growing the array
    // may move its memory.
    lists.resize(at + units * 2);
    if (order == QDataStream::BigEndian) {
        qToBigEndian<ushort>(key.constData(), units, lists.data() + at);
    } else {
        qToLittleEndian<ushort>(key.constData(), units, lists.data() + at);
    }
}

// The end is the target value alone; no key follows it, and the reader looks for none.
void ZoVarnexFormat::appendDictListEnd(QByteArray &lists, QDataStream::ByteOrder order)
{
    appendInt(lists, DictListEnd, order);
}

// Seeks to the factory's block and leaves the stream behind the three offsets, where a factory's
// own header fields follow. readFactoryHeader() does not seek, so its caller has to position the
// stream.
void ZoVarnexFormat::writeFactoryHeader(QDataStream &str, qint64 factoryOffset, const FactoryHeader &header)
{
    str.device()->seek(factoryOffset);
    str << header.dictionaryOffset << header.firstEntryOffset << header.entryListOffset;
}

bool ZoVarnexFormat::readFactoryHeader(QDataStream &str, FactoryHeader &header)
{
    return ZoVarnexReader::readInt(str, header.dictionaryOffset) && ZoVarnexReader::readInt(str, header.firstEntryOffset)
        && ZoVarnexReader::readInt(str, header.entryListOffset);
}

void ZoVarnexFormat::writeServiceFactoryFields(QDataStream &str, const ServiceFactoryFields &fields)
{
    str << fields.desktopNameDictOffset << fields.entryPathDictOffset << fields.offerTableOffset << fields.menuIdDictOffset;
}

bool ZoVarnexFormat::readServiceFactoryFields(QDataStream &str, ServiceFactoryFields &fields)
{
    // Reading stops at the first field that fails, and the fields after it keep their former
    // values.
    return ZoVarnexReader::readInt(str, fields.desktopNameDictOffset) && ZoVarnexReader::readInt(str, fields.entryPathDictOffset)
        && ZoVarnexReader::readInt(str, fields.offerTableOffset) && ZoVarnexReader::readInt(str, fields.menuIdDictOffset);
}

void ZoVarnexFormat::writeOffsetField(QDataStream &str, qint32 offset)
{
    str << offset;
}

bool ZoVarnexFormat::readOffsetField(QDataStream &str, qint32 &offset)
{
    return ZoVarnexReader::readInt(str, offset);
}

void ZoVarnexFormat::writePropertyTypes(QDataStream &str, const QMap<QString, int> &types)
{
    // The reader refuses a larger count, so surplus types, the last in key order, are dropped to
    // keep the file readable. The loop must write exactly the count announced.
    const int count = qMin(types.size(), MaxPropertyTypeCount);
    str << qint32(count);
    int written = 0;
    for (auto it = types.constBegin(); it != types.constEnd() && written < count; ++it, ++written) {
        str << it.key() << qint32(it.value());
    }
}

bool ZoVarnexFormat::readPropertyTypes(QDataStream &str, QMap<QString, int> &types)
{
    types.clear();
    quint32 count = 0;
    if (!ZoVarnexReader::readCount(str, count, quint32(MaxPropertyTypeCount), MinPropertyTypeSize)) {
        return false;
    }
    for (quint32 i = 0; i < count; ++i) {
        QString name;
        qint32 type = 0;
        // The builder stores QVariant type numbers, QVariant::UserType at most; anything else
        // would be handed on as a QMetaType::Type value outside that enumeration.
        if (!ZoVarnexReader::readString(str, name) || !ZoVarnexReader::readInt(str, type) || type < 0
            || type > int(QVariant::UserType)) {
            // Gives either the whole map or an empty one, never part of it.
            types.clear();
            return false;
        }
        types.insert(name, type);
    }
    return true;
}

// Renders the count and the offsets in memory and hands them to the stream in one write; three
// offsets make 16 bytes. The inner block ends the memory stream before its bytes are used.
void ZoVarnexFormat::writeEntryList(QDataStream &str, const std::vector<qint32> &offsets)
{
    QByteArray list;
    {
        MemoryStream out(list, str);
        out.stream() << qint32(offsets.size());
        for (qint32 entryOffset : offsets) {
            out.stream() << entryOffset;
        }
    }
    // Written raw, since the stream operator for a byte array would put a length in front that
    // readEntryList() does not expect.
    str.writeRawData(list.constData(), list.size());
}

ZoVarnexFormat::EntryListStatus ZoVarnexFormat::readEntryList(QDataStream &str, qint64 at, std::vector<qint32> &offsets)
{
    offsets.clear();
    quint32 count = 0;
    // A negative count is damage. The list is bounded by the bytes it occupies, not by a fixed
    // count: a machine may have tens of thousands of applications.
    if (!ZoVarnexReader::begin(str, at) || !ZoVarnexReader::readCount(str, count, 0xFFFFFFFFu, 0)) {
        return EntryListStatus::Damaged;
    }
    // Tested before the resize, so that a damaged count cannot request a huge allocation. With 40
    // bytes left and 4 per offset, a count of 10 passes and 11 is too long.
    if (qint64(count) > ZoVarnexReader::bytesLeft(str) / EntryListOffsetSize) {
        return EntryListStatus::TooLong;
    }
    offsets.resize(count);
    for (quint32 i = 0; i < count; ++i) {
        if (!ZoVarnexReader::readInt(str, offsets[i])) {
            offsets.clear();
            return EntryListStatus::Damaged;
        }
    }
    return EntryListStatus::Ok;
}

ZoVarnexFormat::OfferReadStatus ZoVarnexFormat::readOfferRecord(QDataStream &str, OfferRecord &record)
{
    record = OfferRecord();
    // The type is read alone first because the end marker takes the place of a type and has no
    // further fields; asking for a whole record here would take the end of the table for a
    // truncated one.
    if (!ZoVarnexReader::readInt(str, record.typeOffset)) {
        return OfferReadStatus::Truncated;
    }
    if (record.typeOffset == OfferTableEnd) {
        return OfferReadStatus::End;
    }
    // Checks the rest of the record at once, from the service field on, so the three reads below
    // need no checks of their own.
    if (ZoVarnexReader::bytesLeft(str) < OfferRecordSize - OfferServiceField) {
        return OfferReadStatus::Truncated;
    }
    ZoVarnexReader::readInt(str, record.serviceOffset);
    ZoVarnexReader::readInt(str, record.preference);
    ZoVarnexReader::readInt(str, record.inheritanceLevel);
    return OfferReadStatus::Record;
}

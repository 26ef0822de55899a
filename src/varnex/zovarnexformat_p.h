// Not an API header: the byte layout of the cache file, in one place.
#ifndef ZOVARNEXFORMAT_P_H
#define ZOVARNEXFORMAT_P_H

#include "zoservice_export.h"

#include <QBuffer>
#include <QDataStream>
#include <QStringList>
#include <QVariant>
#include <QtEndian>
#include <QHash>
#include <QList>
#include <QMap>
#include <QString>
#include <QVector>

#include <utility>
#include <vector>

/*
 * What the cache file looks like, for everyone who writes or reads it: the builder, the cache
 * object, the service factory and its offer cursor, the traders, the whole-file check and the
 * tests. Positions stored in the file are absolute qint32 offsets; everything is written through
 * a QDataStream of StreamVersion (big-endian).
 *
 *   header      version, factory table ((id, offset) pairs closed by 0), data directories,
 *               build time, language, update signature, directory stamps, extra file stamps,
 *               and, where a tree has any, the subdirectories record (see below)
 *   factories   one block each at its table offset: a header block (the common offsets and
 *               the fields of its kind), the entries, the entry list and the dictionaries
 *   offers      the service factory's table of OfferRecordSize records, closed by 0
 *   timestamps  (key, stamp) pairs closed by an empty key
 *
 * The records of the entries themselves are read and written by their classes, with the stored
 * value encodings and the RecordReader/RecordWriter below.
 *
 * Readers never trust the file: every read function checks against the end of the device and
 * answers false on damage, leaving the stream's status set.
 */
namespace ZoVarnexFormat
{
constexpr int StreamVersion = QDataStream::Qt_5_2;
// The version field is the file's first value; the factory table follows it.
constexpr qint64 VersionField = 0;
constexpr qint64 FactoryTablePosition = 4;
constexpr qint32 FactoryTableEnd = 0;
// A stored position: qint32.
constexpr qint64 PositionSize = 4;
// The widths of the stored integers that records hold besides positions.
constexpr qint64 StoredInt32Size = 4;
constexpr qint64 StoredInt8Size = 1;

struct FactoryPosition {
    qint32 id = 0;
    qint32 offset = 0;
};
using FactoryTable = QVector<FactoryPosition>;
// A factory table pair: id and offset.
constexpr qint64 FactoryPositionSize = 8;
// Where the `index`th pair of the factory table lies.
inline qint64 factoryTableEntryPosition(int index)
{
    return FactoryTablePosition + qint64(index) * FactoryPositionSize;
}
// Every entry starts with its qint32 type code.
constexpr qint64 EntryTypeCodeSize = 4;
// Whether `offset` can be where an entry starts: entries lie behind the version field.
inline bool isEntryPosition(qint64 offset)
{
    return offset > FactoryTablePosition;
}
// Where the fields of the entry at `entryOffset` start, behind its type code.
inline qint64 entryFieldsPosition(qint64 entryOffset)
{
    return entryOffset + EntryTypeCodeSize;
}
// Reads the version field (the file's first value); false when the file is too short to hold it.
ZOSERVICE_TESTS_EXPORT bool readVersion(QDataStream &str, qint32 &version);
// Reads the type code of the entry at `offset` and leaves the stream behind it, where the entry's
// own fields follow; false when it cannot be read.
ZOSERVICE_TESTS_EXPORT bool readEntryTypeCode(QDataStream &str, qint64 offset, qint32 &type);

// Parts of the file rendered into a buffer first (entries saved in parallel, the collision lists
// of a dictionary): what lies at `offsetInRun` in the buffer lies at this offset in the file once
// the buffer is written at `runPosition`.
inline qint32 placedOffset(qint64 runPosition, qint64 offsetInRun)
{
    return qint32(runPosition + offsetInRun);
}

struct Header {
    qint32 version = 0;
    FactoryTable factories;
    QString dataDirectories;
    qint64 buildTime = 0;
    QString language;
    quint32 updateSignature = 0;
    QMap<QString, qint64> resourceDirStamps;
    QMap<QString, qint64> extraFileStamps;
    // Per resource directory (a key of resourceDirStamps), the subdirectories the builder's walk
    // of its tree met: directory path relative to the top ("" for the top) -> names of its
    // subdirectories. Only directories that have any are listed; empty when none are.
    QMap<QString, QMap<QString, QStringList>> resourceSubdirectories;
};

/*
 * The subdirectories record follows the extra file stamps, before the first factory block, and
 * is written only when it holds something: SubdirectoriesMarker, the resource directories
 * (QStringList), then for each of them its directory paths (QStringList) and for each path the
 * names (QStringList). A file without it has its first factory right behind the stamps; a reader
 * that does not know the record never reads there, since every factory is found by its offset.
 * Bytes there that do not start with the marker are none of this reader's business.
 */
constexpr qint32 SubdirectoriesMarker = 0x5A6F5364;

// Writes the whole header at the stream's position 0 (the factory offsets as given; see
// rewriteFactoryTable()).
ZOSERVICE_TESTS_EXPORT void writeHeader(QDataStream &str, const Header &header);
// Writes the version and the factory table again over the ones written first (same length),
// and comes back to where the stream was.
ZOSERVICE_TESTS_EXPORT void rewriteFactoryTable(QDataStream &str, qint32 version, const FactoryTable &table);
// Reads the factory table from its position; false on damage (a table that runs to the end of
// the file without its terminator).
ZOSERVICE_TESTS_EXPORT bool readFactoryTable(QDataStream &str, FactoryTable &table);
// Reads the header after the version field; false on damage.
ZOSERVICE_TESTS_EXPORT bool readHeader(QDataStream &str, Header &header);
// The fields after the factory table, from the stream's position; false on damage. The
// subdirectories record is looked for only up to the first factory of `header.factories`
// (without factories there, it is taken as absent); a damaged one is damage of the header.
ZOSERVICE_TESTS_EXPORT bool readHeaderFields(QDataStream &str, Header &header);
// Where the build time lies in `file` (-1 when its header cannot be read): the one field that
// two builds of one tree write differently.
ZOSERVICE_TESTS_EXPORT qint64 buildTimePosition(const QByteArray &file);

// ---------------------------------------------------------------------------------------------
// Offer records: one table in the service factory's block. The records of one type follow each
// other from the type's offers offset (relative to the table), up to the terminator or the first
// record of another type.
constexpr qint64 OfferRecordSize = 16;
constexpr qint64 OfferTypeField = 0;
// The type field alone: what a reader needs to see the table's terminator.
constexpr qint64 OfferTypeFieldSize = 4;
constexpr qint64 OfferServiceField = 4;
constexpr qint64 OfferPreferenceField = 8;
constexpr qint64 OfferLevelField = 12;
constexpr qint32 OfferTableEnd = 0;

struct OfferRecord {
    qint32 typeOffset = 0;
    qint32 serviceOffset = 0;
    qint32 preference = 0;
    qint32 inheritanceLevel = 0;
};
// The position of the record behind the one at `at`.
inline qint64 nextOfferRecord(qint64 at)
{
    return at + OfferRecordSize;
}

// Reads the record at the stream's position: End at the table's terminator (only the type field
// is read then), Truncated when the record or the terminator is cut off by the end of the file.
enum class OfferReadStatus { Record, End, Truncated };
ZOSERVICE_TESTS_EXPORT OfferReadStatus readOfferRecord(QDataStream &str, OfferRecord &record);

// The bytes that `count` records of one type take; the next type's records start behind them.
inline qint64 offerRecordsLength(qint64 count)
{
    return count * OfferRecordSize;
}
// The records that `length` bytes of whole records hold.
inline qint64 offerRecordCount(qint64 length)
{
    return length / OfferRecordSize;
}
// The file position of a type's first record.
inline qint64 offerRecordsPosition(qint32 offerTableOffset, qint32 typeOffersOffset)
{
    return qint64(offerTableOffset) + typeOffersOffset;
}
// The record's four fields in stored byte order at `at` (OfferRecordSize bytes).
ZOSERVICE_TESTS_EXPORT void encodeOfferRecord(char *at, const OfferRecord &record);
ZOSERVICE_TESTS_EXPORT OfferRecord decodeOfferRecord(const char *at);
// The type field alone, and the same in stored byte order (for comparing without decoding).
ZOSERVICE_TESTS_EXPORT qint32 decodeOfferType(const char *at);
ZOSERVICE_TESTS_EXPORT qint32 decodeOfferService(const char *at);
ZOSERVICE_TESTS_EXPORT qint32 storedOfferType(qint32 typeOffset);
ZOSERVICE_TESTS_EXPORT qint32 rawOfferType(const char *at);

// A run of consecutive offer records read from the file at once, read by block position (0 is
// the block's first byte).
class OfferBlock
{
public:
    // `records` records read from `filePosition` (fewer when the file ends first).
    static qint64 lengthFor(qint64 records) { return offerRecordsLength(records); }

    void assign(qint64 filePosition, const QByteArray &bytes)
    {
        m_filePosition = filePosition;
        m_bytes = bytes;
    }
    void clear() { m_bytes.clear(); }
    qint64 length() const { return m_bytes.size(); }
    // Where the block position `at` lies in the file.
    qint64 filePosition(qint64 at = 0) const { return m_filePosition + at; }
    // Whether the type field, or the whole record, at `at` is in the block.
    bool holdsType(qint64 at) const { return at + OfferTypeFieldSize <= length(); }
    bool holdsRecord(qint64 at) const { return at + OfferRecordSize <= length(); }
    // The last position at which a whole record is held (negative when none is).
    qint64 lastWholeRecord() const { return length() - OfferRecordSize; }
    const char *recordAt(qint64 at) const { return m_bytes.constData() + at; }

private:
    qint64 m_filePosition = 0;
    QByteArray m_bytes;
};

// ---------------------------------------------------------------------------------------------
// Timestamps table: (key, stamp) pairs in key order, closed by an empty key and a 0.
using TimestampList = std::vector<std::pair<QString, quint32>>;
// The smallest pair: an empty string's length and a stamp.
constexpr qint64 MinTimestampPairSize = 8;
ZOSERVICE_TESTS_EXPORT void writeTimestamps(QDataStream &str, TimestampList pairs);
// The same pairs given as groups of (file, stamp) pairs under one key beginning each (a
// resource name and "|"): each key is written from its two parts, without being made.
struct TimestampGroup {
    QString head;
    TimestampList pairs;
};
struct TimestampGroups {
    std::vector<TimestampGroup> groups;
    // Put in key order by orderTimestamps.
    bool ordered = false;
};
// Puts the groups, and the pairs of each, in key order when the keys allow it (every head
// holds its one "|" at its end); otherwise leaves them as they are.
ZOSERVICE_TESTS_EXPORT void orderTimestamps(TimestampGroups &groups);
// Orders the groups first unless they are ordered already.
ZOSERVICE_TESTS_EXPORT void writeTimestamps(QDataStream &str, TimestampGroups groups);
// Reads the pairs from the stream's position; false, with `table` empty, on damage (no
// terminator within the file), and then with `damagedAt` the position of the pair that failed.
ZOSERVICE_TESTS_EXPORT bool readTimestamps(QDataStream &str, QHash<QString, quint32> &table, qint64 *damagedAt = nullptr);

// ---------------------------------------------------------------------------------------------
// Factory header blocks, at each factory's table offset: the three offsets every factory has
// (main dictionary, first entry, entry list), then the fields of the factory's own kind:
//   services       desktop-name dictionary, entry-path dictionary, offer table, menu-id dictionary
//   service types  property type table: qint32 count, then (QString name, qint32 type) pairs
//   menu groups    base-group dictionary
//   timestamps     timestamp table
//   MIME types     none; their block ends with MimeTypeBlockEnd behind the main dictionary
// The builder writes each block twice (a placeholder first, the final values once the data
// behind it is written), so both writes of one block must have the same length.
// At the entry list: qint32 count, then count qint32 entry offsets.
constexpr qint64 FactoryHeaderSize = 12;
constexpr qint64 EntryListCountSize = 4;
constexpr qint64 EntryListOffsetSize = 4;
constexpr qint32 MimeTypeBlockEnd = 0;
constexpr int MaxPropertyTypeCount = 1024;
// A property type pair takes at least an empty name's length and the type.
constexpr qint64 MinPropertyTypeSize = 8;

// Where the fields of the factory's kind start.
inline qint64 factoryFieldsPosition(qint64 factoryOffset)
{
    return factoryOffset + FactoryHeaderSize;
}
// The fields of the common part, and those of the service factory's own (from
// factoryFieldsPosition()), by their place in the block.
enum class FactoryHeaderField { Dictionary = 0, FirstEntry = 1, EntryList = 2 };
enum class ServiceFactoryField { DesktopNameDict = 0, EntryPathDict = 1, OfferTable = 2, MenuIdDict = 3 };
inline qint64 factoryHeaderFieldPosition(qint64 factoryOffset, FactoryHeaderField field)
{
    return factoryOffset + qint64(field) * PositionSize;
}
inline qint64 serviceFactoryFieldPosition(qint64 factoryOffset, ServiceFactoryField field)
{
    return factoryFieldsPosition(factoryOffset) + qint64(field) * PositionSize;
}

struct FactoryHeader {
    qint32 dictionaryOffset = 0;
    qint32 firstEntryOffset = 0;
    qint32 entryListOffset = 0;
};
struct ServiceFactoryFields {
    qint32 desktopNameDictOffset = 0;
    qint32 entryPathDictOffset = 0;
    qint32 offerTableOffset = 0;
    qint32 menuIdDictOffset = 0;
};
// Writes the common part at `factoryOffset`; the stream is left behind it, where the fields of
// the factory's kind follow.
ZOSERVICE_TESTS_EXPORT void writeFactoryHeader(QDataStream &str, qint64 factoryOffset, const FactoryHeader &header);
// Reads the common part from the stream's position (the factory's offset) and leaves the stream
// behind it; false on damage.
ZOSERVICE_TESTS_EXPORT bool readFactoryHeader(QDataStream &str, FactoryHeader &header);
ZOSERVICE_TESTS_EXPORT void writeServiceFactoryFields(QDataStream &str, const ServiceFactoryFields &fields);
ZOSERVICE_TESTS_EXPORT bool readServiceFactoryFields(QDataStream &str, ServiceFactoryFields &fields);
// The one offset field of the menu group factory (its base-group dictionary) and of the
// timestamps factory (its table).
ZOSERVICE_TESTS_EXPORT void writeOffsetField(QDataStream &str, qint32 offset);
ZOSERVICE_TESTS_EXPORT bool readOffsetField(QDataStream &str, qint32 &offset);
// Writes the first MaxPropertyTypeCount properties in name order.
ZOSERVICE_TESTS_EXPORT void writePropertyTypes(QDataStream &str, const QMap<QString, int> &types);
// False, with `types` empty, on damage: a count beyond the limit or the bytes left, a pair that
// cannot be read, or a type number that is no QVariant type (QVariant::UserType at most).
ZOSERVICE_TESTS_EXPORT bool readPropertyTypes(QDataStream &str, QMap<QString, int> &types);
// Writes the entry list at the stream's position, rendered as one block.
ZOSERVICE_TESTS_EXPORT void writeEntryList(QDataStream &str, const std::vector<qint32> &offsets);
// Reads the entry list at `at`: Damaged when it cannot be read, TooLong when its count does not
// fit in the bytes left (nothing is allocated from it then).
enum class EntryListStatus { Ok, Damaged, TooLong };
ZOSERVICE_TESTS_EXPORT EntryListStatus readEntryList(QDataStream &str, qint64 at, std::vector<qint32> &offsets);

// ---------------------------------------------------------------------------------------------
// String dictionary, at the offset its factory's header gives:
//   slot count S (qint32), hash positions (QList<int>), S slots of qint32, then the collision
//   lists of the slots that hold several keys, in slot order: (qint32 entry offset, QString key)
//   pairs closed by a qint32 0.
// A slot holds 0 (no key), an entry offset (one key, not stored) or the negated position of its
// collision list. An empty dictionary is a slot count of 0 and an empty position list.
constexpr quint32 MaxDictSlotCount = 0xFFFFF;
constexpr quint32 MaxDictPositionCount = 1024;
constexpr qint64 DictSlotSize = 4;
constexpr qint64 EmptyDictSize = 8;
constexpr qint32 DictEmptySlot = 0;
constexpr qint32 DictListEnd = 0;
// The slot count a dictionary of `keys` keys is written with: about four slots per key, avoiding
// small factors so that the modulo does not fold patterns of the hashes.
inline quint32 dictSlotCountFor(size_t keys)
{
    quint32 count = 4 * quint32(keys) + 1;
    while (count % 13 == 0 || count % 11 == 0 || count % 7 == 0 || count % 5 == 0 || count % 3 == 0) {
        count += 2;
    }
    return count;
}

struct DictHeader {
    // As stored; beyond the limits when readDictHeader() answers OutOfRange.
    quint32 slotCount = 0;
    quint32 positionCount = 0;
    QList<int> positions;
    // The position of the first slot.
    qint64 tableStart = 0;
};
enum class DictHeaderStatus { Ok, Damaged, OutOfRange, TableOutside };
// Reads the header at `offset`: Damaged when it cannot be read, OutOfRange when the slot or
// position count is beyond the format's limits, TableOutside when the slots run past the end.
ZOSERVICE_TESTS_EXPORT DictHeaderStatus readDictHeader(QDataStream &str, qint64 offset, DictHeader &header);
// Writes the header at the stream's position and answers where the slots start.
ZOSERVICE_TESTS_EXPORT qint64 writeDictHeader(QDataStream &str, quint32 slotCount, const QList<int> &positions);
inline qint64 dictSlotPosition(qint64 tableStart, quint32 slot)
{
    return tableStart + qint64(slot) * DictSlotSize;
}
inline qint64 dictTableLength(quint32 slotCount)
{
    return qint64(slotCount) * DictSlotSize;
}
// A slot's value is a collision list's position negated.
inline bool isDictCollisionSlot(qint32 value)
{
    return value < 0;
}
inline qint64 dictCollisionListPosition(qint32 slotValue)
{
    return -qint64(slotValue);
}
inline qint32 dictCollisionSlotValue(qint64 listPosition)
{
    return qint32(-listPosition);
}
// Reads one slot; false on damage.
ZOSERVICE_TESTS_EXPORT bool readDictSlot(QDataStream &str, const DictHeader &header, quint32 slot, qint32 &value);
// Reads the next pair of a collision list from the stream's position: `target` 0 is the end of
// the list (no key follows). With `key`, the key is read into it; otherwise `equalTo` is compared
// with the stored key in place and `equal` says whether they match. False on damage.
ZOSERVICE_TESTS_EXPORT bool readDictListPair(QDataStream &str, qint32 &target, QString *key, const QString &equalTo,
                                             bool &equal);
// The writer's pieces, rendered in `order` as `QDataStream << qint32 << QString` renders them:
// a slot table of slot count times DictSlotSize bytes, and the collision lists behind it.
ZOSERVICE_TESTS_EXPORT void appendDictSlot(QByteArray &table, qint32 value, QDataStream::ByteOrder order);
ZOSERVICE_TESTS_EXPORT void setDictSlot(QByteArray &table, quint32 slot, qint32 value, QDataStream::ByteOrder order);
ZOSERVICE_TESTS_EXPORT void appendDictListPair(QByteArray &lists, qint32 target, const QString &key,
                                               QDataStream::ByteOrder order);
ZOSERVICE_TESTS_EXPORT void appendDictListEnd(QByteArray &lists, QDataStream::ByteOrder order);

// ---------------------------------------------------------------------------------------------
// Stored values: QDataStream's encodings (version 15, big-endian) of strings, lists, variants.
// A stored QString is at least its quint32 length (0xFFFFFFFF for a null string), then UTF-16.
constexpr qint64 MinStoredStringSize = 4;
// A stored QVariant is at least its quint32 type id and its qint8 null flag.
constexpr qint64 MinStoredVariantSize = 5;
// Variants nest maps and lists; more than this is not something a builder wrote.
constexpr int MaxStoredVariantDepth = 8;

// A record read straight from the bytes of a cache held in memory (the mapping the builder and
// the readers use), instead of a stream call per value. It takes only what a record normally
// holds and gives up on anything else, damage included; the stream reader then reads the same
// record with all its checks and reports.
// Within a build, texts read from records are shared like the texts its parse reads (on threads
// that share them, see ZoConfigGroupReader::SharedTexts): whether this thread does, and the
// shared text of `length` plain ASCII characters.
ZOSERVICE_TESTS_EXPORT bool sharesRecordTexts();
ZOSERVICE_TESTS_EXPORT QString sharedRecordText(const char *latin1, int length);
// Longer texts are nearly always one record's own.
constexpr int MaxSharedRecordText = 80;

class RecordReader
{
public:
    RecordReader(const char *begin, const char *end)
        : m_pos(begin)
        , m_end(end)
    {
    }
    // Reads `file` (the whole cache held in memory) from the file position `start`, which must
    // lie within it.
    RecordReader(const QByteArray &file, qint64 start)
        : m_pos(file.constData() + start)
        , m_end(file.constData() + file.size())
        , m_file(file.constData())
    {
    }

    const char *position() const { return m_pos; }
    // The file position reached, for a reader made on the whole file.
    qint64 filePosition() const { return m_pos - m_file; }

    bool int8(qint8 &value)
    {
        if (m_end - m_pos < 1) {
            return false;
        }
        value = qint8(*m_pos++);
        return true;
    }
    bool int32(qint32 &value)
    {
        if (m_end - m_pos < 4) {
            return false;
        }
        value = qFromBigEndian<qint32>(m_pos);
        m_pos += 4;
        return true;
    }
    bool string(QString &text)
    {
        qint32 raw = 0;
        if (!int32(raw)) {
            return false;
        }
        const quint32 bytes = quint32(raw);
        if (bytes == NullStringMarker) {
            text = QString();
            return true;
        }
        if (bytes % 2 != 0 || bytes > quint32(m_end - m_pos)) {
            return false;
        }
        if (bytes == 0) {
            text = QLatin1String("");
            return true;
        }
        const int units = int(bytes / 2);
        text = QString(units, Qt::Uninitialized);
        qFromBigEndian<ushort>(m_pos, units, text.data());
        m_pos += bytes;
        return true;
    }
    bool count(quint32 &value, qint64 minElementSize)
    {
        qint32 raw = 0;
        if (!int32(raw)) {
            return false;
        }
        value = quint32(raw);
        return qint64(value) <= (m_end - m_pos) / minElementSize;
    }
    // As string(); on a thread that shares texts, a short plain-ASCII text is the one shared text
    // of its characters. For the texts many records hold alike: keys, list items, type names,
    // short values.
    bool sharedString(QString &text)
    {
        if (m_share < 0) {
            m_share = sharesRecordTexts() ? 1 : 0;
        }
        if (m_share == 0 || m_end - m_pos < 4) {
            return string(text);
        }
        const quint32 bytes = qFromBigEndian<quint32>(m_pos);
        if (bytes == 0 || bytes % 2 != 0 || bytes > 2 * MaxSharedRecordText || bytes > quint32(m_end - m_pos - 4)) {
            return string(text);
        }
        const char *at = m_pos + 4;
        const int units = int(bytes / 2);
        char latin1[MaxSharedRecordText];
        for (int i = 0; i < units; ++i) {
            const char c = at[2 * i + 1];
            if (at[2 * i] != 0 || uchar(c) >= 0x80 || c == '\\') {
                return string(text);
            }
            latin1[i] = c;
        }
        text = sharedRecordText(latin1, units);
        m_pos += 4 + bytes;
        return true;
    }
    bool stringList(QStringList &list)
    {
        list.clear();
        quint32 n = 0;
        if (!count(n, MinStoredStringSize)) {
            return false;
        }
        list.reserve(int(n));
        for (quint32 i = 0; i < n; ++i) {
            QString text;
            if (!sharedString(text)) {
                return false;
            }
            list.append(text);
        }
        return true;
    }
    bool variant(QVariant &value, int depth = 0)
    {
        qint32 typeId = 0;
        qint8 isNull = 0;
        if (depth > MaxStoredVariantDepth || !int32(typeId) || !int8(isNull)) {
            return false;
        }
        switch (typeId) {
        case QMetaType::UnknownType:
            value = QVariant();
            return true;
        case QMetaType::QString: {
            QString text;
            if (!sharedString(text)) {
                return false;
            }
            value = text;
            return true;
        }
        case QMetaType::QStringList: {
            QStringList list;
            if (!stringList(list)) {
                return false;
            }
            value = list;
            return true;
        }
        case QMetaType::QVariantMap: {
            quint32 n = 0;
            if (!count(n, MinStoredStringSize + MinStoredVariantSize)) {
                return false;
            }
            QVariantMap map;
            for (quint32 i = 0; i < n; ++i) {
                QString key;
                QVariant element;
                if (!sharedString(key) || !variant(element, depth + 1)) {
                    return false;
                }
                map.insert(key, element);
            }
            value = map;
            return true;
        }
        default:
            // Lists, hashes and the scalar types are rare here; the stream reader has them.
            return false;
        }
    }

private:
    static constexpr quint32 NullStringMarker = 0xFFFFFFFFu;
    const char *m_pos;
    const char *m_end;
    const char *m_file = nullptr;
    int m_share = -1; // whether this thread shares texts, once asked
};

// The record after the entry header, rendered into one block as QDataStream (version 15,
// big-endian) renders each value, so that it leaves in one write instead of one device write per
// value. Variants other than strings, string lists and invalid ones go through a QDataStream of
// their own.
class RecordWriter
{
public:
    RecordWriter(QByteArray &out, int version)
        : m_out(out)
        , m_version(version)
    {
    }

    void int8(qint8 value) { m_out.append(char(value)); }
    void int32(qint32 value)
    {
        const quint32 v = quint32(value);
        const char bytes[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
        m_out.append(bytes, 4);
    }
    void string(const QString &text)
    {
        if (text.isNull()) {
            int32(qint32(NullStringMarker));
            return;
        }
        const int units = text.size();
        int32(qint32(units * 2));
        const int at = m_out.size();
        m_out.resize(at + units * 2);
        qToBigEndian<ushort>(text.constData(), units, m_out.data() + at);
    }
    // The string `head` followed by `tail`, as the stream renders the two joined.
    void string(const QString &head, const QString &tail)
    {
        const int headUnits = head.size();
        const int units = headUnits + tail.size();
        int32(qint32(units * 2));
        const int at = m_out.size();
        m_out.resize(at + units * 2);
        qToBigEndian<ushort>(head.constData(), headUnits, m_out.data() + at);
        qToBigEndian<ushort>(tail.constData(), tail.size(), m_out.data() + at + headUnits * 2);
    }
    void stringList(const QStringList &list)
    {
        int32(list.size());
        for (const QString &text : list) {
            string(text);
        }
    }
    void variant(const QVariant &value)
    {
        const QVariant::DataPtr &d = value.data_ptr();
        switch (value.userType()) {
        case QMetaType::UnknownType:
            int32(QMetaType::UnknownType);
            int8(d.is_null ? 1 : 0);
            return;
        case QMetaType::QString:
            int32(QMetaType::QString);
            int8(d.is_null ? 1 : 0);
            string(*static_cast<const QString *>(value.constData()));
            return;
        case QMetaType::QStringList:
            int32(QMetaType::QStringList);
            int8(d.is_null ? 1 : 0);
            stringList(*static_cast<const QStringList *>(value.constData()));
            return;
        default:
            break;
        }
        QBuffer buffer(&m_out);
        buffer.open(QIODevice::WriteOnly | QIODevice::Append);
        QDataStream stream(&buffer);
        stream.setVersion(m_version);
        stream << value;
    }

private:
    static constexpr quint32 NullStringMarker = 0xFFFFFFFFu;
    QByteArray &m_out;
    int m_version;
};

// A stream that renders into `bytes` as `like` renders (version, byte order, precision): a
// record made in memory and written to the file in one piece.
class MemoryStream
{
public:
    MemoryStream(QByteArray &bytes, const QDataStream &like)
        : m_buffer(&bytes)
    {
        m_buffer.open(QIODevice::WriteOnly);
        m_stream.setDevice(&m_buffer);
        m_stream.setVersion(like.version());
        m_stream.setByteOrder(like.byteOrder());
        m_stream.setFloatingPointPrecision(like.floatingPointPrecision());
    }
    QDataStream &stream() { return m_stream; }
    // Empties the bytes, for the next record.
    void restart()
    {
        m_buffer.buffer().resize(0);
        m_buffer.seek(0);
    }

private:
    QBuffer m_buffer;
    QDataStream m_stream;
};

// Records rendered by a RecordWriter into blocks of a few tens of kilobytes, each written to
// `str` once it is full; the rest by finish().
class BlockWriter
{
public:
    explicit BlockWriter(QDataStream &str)
        : m_str(str)
        , m_writer(m_block, str.version())
    {
        m_block.reserve(BlockBytes + 1024);
    }
    RecordWriter &writer() { return m_writer; }
    // After each record.
    void recordDone()
    {
        if (m_block.size() >= BlockBytes) {
            finish();
        }
    }
    void finish()
    {
        m_str.writeRawData(m_block.constData(), m_block.size());
        m_block.resize(0);
    }

private:
    static constexpr int BlockBytes = 64 * 1024;
    QDataStream &m_str;
    QByteArray m_block;
    RecordWriter m_writer;
};
}

#endif

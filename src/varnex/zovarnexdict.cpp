#include "zovarnexdict.h"
#include "zovarnex.h"
#include "zoparallel_p.h"
#include "zovarnexformat_p.h"
#include "zovarnexreader_p.h"
#include "zoservicelogging_p.h"

#include <QByteArray>
#include <QDataStream>
#include <QIODevice>
#include <QtAlgorithms>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

namespace
{
constexpr quint32 HashMask = 0x3FFFFFF;
constexpr quint32 HashMultiplier = 13;
// Keys times positions above which a position search uses several threads, and at most how many.
constexpr size_t ParallelSpreadWork = size_t(1) << 20;
constexpr unsigned MaxSpreadThreads = 4;
constexpr quint32 CodeUnitModulus = 29;
constexpr const char *BuilderName = "zobuildvarnex5";

struct DictEntry {
    quint32 hash = 0;
    int length = 0;
    QString key;
    ZoVarnexEntryPtr target;
};

inline quint32 hashStep(quint32 h, ushort unit)
{
    return (h * HashMultiplier + ((unit & 0xFFu) % CodeUnitModulus)) & HashMask;
}

// The code unit at position `p` (1-based from the start, or |p| from the end), when it exists.
inline bool unitAt(const QString &key, qint64 p, ushort &unit)
{
    const qint64 length = key.length();
    if (p > 0 && p <= length) {
        unit = key.at(int(p - 1)).unicode();
        return true;
    }
    if (p < 0 && -p < length) {
        unit = key.at(int(length + p)).unicode();
        return true;
    }
    return false;
}

// Slot marks of the table being written (see writeTable).
constexpr qint32 EmptySlot = -1;
}

class ZoVarnexDictPrivate
{
public:
    // By value: a dictionary of a large installation holds tens of thousands of pairs.
    std::vector<DictEntry> entries;
    QDataStream *stream = nullptr;
    qint64 tableStart = 0;
    quint32 slotCount = 0;
    QList<int> positionList;
    // Whether positionList and the pairs' hashes were chosen for the current pairs (prepare());
    // adding or removing a pair clears it.
    bool prepared = false;

    qint32 slotValue(const QString &key) const;
    int lookUp(const QString &key, QList<int> *all) const;
    void reportCorruption(const char *what, qint64 pos) const;
    void choosePositions(quint32 tableSize, unsigned maxThreads);
    void writeTable(QDataStream &str, quint32 tableSize) const;
    const ZoVarnexDict *q = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Construction

ZoVarnexDict::ZoVarnexDict()
    : d(new ZoVarnexDictPrivate)
{
    d->q = this;
}

ZoVarnexDict::ZoVarnexDict(QDataStream *str, int offset)
    : d(new ZoVarnexDictPrivate)
{
    d->q = this;
    d->stream = str;
    if (!str) {
        return;
    }
    ZoVarnexFormat::DictHeader header;
    switch (ZoVarnexFormat::readDictHeader(*str, offset, header)) {
    case ZoVarnexFormat::DictHeaderStatus::Ok:
        d->slotCount = header.slotCount;
        d->positionList = header.positions;
        d->tableStart = header.tableStart;
        return;
    case ZoVarnexFormat::DictHeaderStatus::OutOfRange:
        qCWarning(ZOSERVICE_VARNEX) << "Dictionary header out of range at offset" << offset << "table size"
                                    << header.slotCount << "position count" << header.positionCount;
        ZoVarnex::flagError();
        return;
    case ZoVarnexFormat::DictHeaderStatus::Damaged:
    case ZoVarnexFormat::DictHeaderStatus::TableOutside:
        d->reportCorruption("header", offset);
        return;
    }
}

ZoVarnexDict::~ZoVarnexDict() = default;

void ZoVarnexDictPrivate::reportCorruption(const char *what, qint64 pos) const
{
    qCWarning(ZOSERVICE_VARNEX) << "Damaged dictionary" << what << "at offset" << pos;
    ZoVarnex::flagError();
}

// ---------------------------------------------------------------------------------------------
// Lookups

quint32 ZoVarnexDict::hashKey(const QString &key, const QList<int> &positions)
{
    quint32 h = 0;
    for (int p : positions) {
        ushort unit = 0;
        if (p != 0 && unitAt(key, p, unit)) {
            h = hashStep(h, unit);
        }
    }
    return h;
}

qint32 ZoVarnexDictPrivate::slotValue(const QString &key) const
{
    if (!stream || tableStart == 0) {
        qCWarning(ZOSERVICE_VARNEX) << "No zovarnex database available! Tried running" << BuilderName << "?";
        return 0;
    }
    if (slotCount == 0) {
        return 0;
    }
    ZoVarnexFormat::DictHeader header;
    header.slotCount = slotCount;
    header.tableStart = tableStart;
    const quint32 slot = ZoVarnexDict::hashKey(key, positionList) % slotCount;
    qint32 value = 0;
    if (!ZoVarnexFormat::readDictSlot(*stream, header, slot, value)) {
        reportCorruption("slot", ZoVarnexFormat::dictSlotPosition(tableStart, slot));
        return 0;
    }
    return value;
}

int ZoVarnexDict::find_string(const QString &key) const
{
    return d ? d->lookUp(key, nullptr) : 0;
}

QList<int> ZoVarnexDict::findMultiString(const QString &key) const
{
    QList<int> found;
    if (d) {
        d->lookUp(key, &found);
    }
    return found;
}

// The first candidate for `key`, or 0; with `all`, every candidate is collected there.
int ZoVarnexDictPrivate::lookUp(const QString &key, QList<int> *all) const
{
    const qint32 o = slotValue(key);
    if (o == 0) {
        return 0;
    }
    if (!ZoVarnexFormat::isDictCollisionSlot(o)) {
        if (all) {
            all->append(o);
        }
        return o;
    }
    // A collision list: pairs (offset, key) closed by 0. Every pair consumes bytes, so a damaged
    // list ends at the end of the file at the latest.
    const qint64 listPos = ZoVarnexFormat::dictCollisionListPosition(o);
    QDataStream &s = *stream;
    if (!ZoVarnexReader::seek(s, listPos)) {
        reportCorruption("collision list", listPos);
        return 0;
    }
    int first = 0;
    for (;;) {
        qint32 entryOffset = 0;
        bool equal = false;
        if (!ZoVarnexFormat::readDictListPair(s, entryOffset, nullptr, key, equal)) {
            reportCorruption("collision list", listPos);
            return first;
        }
        if (entryOffset == ZoVarnexFormat::DictListEnd) {
            return first;
        }
        if (equal) {
            if (first == 0) {
                first = entryOffset;
            }
            if (!all) {
                return first;
            }
            all->append(entryOffset);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Building

void ZoVarnexDict::add(const QString &key, const ZoVarnexEntryPtr &entry)
{
    if (!d || key.isEmpty() || !entry) {
        return;
    }
    d->entries.emplace_back();
    DictEntry &pair = d->entries.back();
    pair.length = key.length();
    pair.key = key;
    pair.target = entry;
    d->prepared = false;
}

void ZoVarnexDict::reserve(int count)
{
    if (d && count > 0) {
        d->entries.reserve(size_t(count));
    }
}

void ZoVarnexDict::remove(const QString &key)
{
    if (!d) {
        return;
    }
    auto it = std::find_if(d->entries.begin(), d->entries.end(), [&key](const DictEntry &e) {
        return e.key == key;
    });
    if (it == d->entries.end()) {
        qCDebug(ZOSERVICE_VARNEX) << "key not found:" << key;
        return;
    }
    d->entries.erase(it);
    d->prepared = false;
}

uint ZoVarnexDict::count() const
{
    return d ? uint(d->entries.size()) : 0;
}

void ZoVarnexDict::clear()
{
    d.reset();
}

QList<int> ZoVarnexDict::positionList() const
{
    return d ? d->positionList : QList<int>();
}

uint ZoVarnexDict::slotCount() const
{
    return d ? d->slotCount : 0;
}

// Exact remainder by a fixed 32-bit divisor through one 64-bit multiplication (Lemire, Kaser
// and Kurz, "Faster remainder by direct computation"): the position search takes the remainder
// of every key's hash for every candidate position, and a division per key dominated it.
class FastModulo
{
public:
    explicit FastModulo(quint32 divisor)
        : m_divisor(divisor)
        , m_inverse(~quint64(0) / divisor + 1)
    {
    }
    quint32 operator()(quint32 value) const
    {
        const quint64 low = m_inverse * value;
        return quint32((static_cast<unsigned __int128>(low) * m_divisor) >> 64);
    }

private:
    quint64 m_divisor;
    quint64 m_inverse;
};

// Greedy search for the character positions whose hash spreads the keys best over the table:
// each round folds in the position that sets the most distinct table, until no position improves
// on the previous round. Positions far below the round's average are dropped from later rounds.
//
// The spread of a position does not depend on the order of the keys, so the search works on
// the keys sorted by descending length: the keys that have a given position are then a prefix,
// and the code units of every position lie in one contiguous column, already reduced to what
// the hash step adds. The working hashes follow the same order and go back to the pairs at the
// end; the result is the same position list as a plain walk over the pairs.
void ZoVarnexDictPrivate::choosePositions(quint32 tableSize, unsigned maxThreads)
{
    const size_t n = entries.size();
    int longest = 0;
    for (DictEntry &e : entries) {
        e.hash = 0;
        longest = std::max(longest, e.length);
    }
    positionList.clear();

    // atLeast[l]: how many keys have a length of l or more (a prefix of `order`).
    std::vector<size_t> atLeast(size_t(longest) + 2, 0);
    for (const DictEntry &e : entries) {
        ++atLeast[size_t(e.length)];
    }
    for (int l = longest - 1; l >= 0; --l) {
        atLeast[size_t(l)] += atLeast[size_t(l) + 1];
    }
    // Longest first, pairs of one length in their order (a stable counting sort): the keys of
    // length l go after the atLeast[l + 1] longer ones.
    std::vector<const DictEntry *> order(n);
    {
        std::vector<size_t> next(atLeast.begin() + 1, atLeast.end());
        for (const DictEntry &e : entries) {
            order[next[size_t(e.length)]++] = &e;
        }
    }
    // Position p > 0 exists for lengths >= p, position p < 0 for lengths >= 1 - p.
    auto keysWith = [&atLeast, longest](int p) -> size_t {
        const int need = p > 0 ? p : 1 - p;
        return need > longest ? 0 : atLeast[size_t(need)];
    };
    // Columns of the reduced code units, indexed by p + longest; column p holds keysWith(p) values.
    // Filled key by key, each key's text read once (walking the keys once per position fetched
    // every key from memory hundreds of times), and only for the positions the search still
    // measures after its first round (see below).
    const size_t width = size_t(2 * longest + 1);
    std::vector<std::vector<quint8>> columns(width);
    std::vector<bool> built(width, false);
    auto reduce = [](QChar unit) { return quint8((unit.unicode() & 0xFFu) % CodeUnitModulus); };
    // The passes over the keys and the positions of one round are independent of each other,
    // so the large dictionaries of a big installation run them on several threads; the round's
    // decisions are then taken in position order exactly as one thread would take them.
    const size_t positionCount = size_t(2 * longest + 1);
    const unsigned workers = n * positionCount < ParallelSpreadWork ? 1u : ZoParallel::threadCount(maxThreads);
    auto fillColumns = [&](const std::vector<bool> &wanted) {
        bool any = false;
        for (int p = -longest; p <= longest; ++p) {
            const size_t at = size_t(p + longest);
            if (p != 0 && wanted[at] && !built[at]) {
                columns[at].resize(keysWith(p));
                any = true;
            }
        }
        if (!any) {
            return;
        }
        // Keys are taken in blocks and each block is turned into its column pieces at once, so
        // that every column is written a cache line at a time rather than one byte per key.
        // Blocks fill separate parts of the columns.
        constexpr size_t Block = 64;
        const size_t blockCount = (n + Block - 1) / Block;
        std::atomic<size_t> nextBlock(0);
        ZoParallel::run(workers, [&](unsigned) {
        std::vector<quint8> rows(Block * width);
        for (size_t block = nextBlock++; block < blockCount; block = nextBlock++) {
            const size_t first = block * Block;
            const size_t count = std::min(Block, n - first);
            for (size_t r = 0; r < count; ++r) {
                const DictEntry *e = order[first + r];
                const int length = e->length;
                const QChar *units = e->key.constData();
                quint8 *row = rows.data() + r * width;
                for (int k = 0; k < length; ++k) {
                    const quint8 unit = reduce(units[k]);
                    // Unit k is position k + 1, and position -(length - k) when that exists.
                    row[size_t(longest + k + 1)] = unit;
                    if (k > 0) {
                        row[size_t(longest - (length - k))] = unit;
                    }
                }
            }
            for (int p = -longest; p <= longest; ++p) {
                const size_t at = size_t(p + longest);
                if (p == 0 || !wanted[at] || built[at]) {
                    continue;
                }
                std::vector<quint8> &column = columns[at];
                // The keys with this position are a prefix of the order (longest first).
                const size_t have = column.size() > first ? std::min(count, column.size() - first) : 0;
                const quint8 *source = rows.data() + at;
                quint8 *target = column.data() + first;
                for (size_t r = 0; r < have; ++r) {
                    target[r] = source[r * width];
                }
            }
        }
        });
        for (size_t at = 0; at < width; ++at) {
            if (wanted[at]) {
                built[at] = true;
            }
        }
    };
    // The first round starts from hashes of 0, so a position's spread is just how many distinct
    // slots its reduced units (below 29) fall into: one pass over the keys gives it for every
    // position, and the positions that this round's cut-off drops need no column at all.
    // Each thread takes a share of the keys; the shares' slot sets are joined after.
    std::vector<std::vector<quint32>> firstRounds(workers, std::vector<quint32>(width, 0));
    ZoParallel::run(workers, [&](unsigned worker) {
        std::vector<quint32> &reached = firstRounds[worker];
        const size_t begin = n * worker / workers;
        const size_t end = n * (worker + 1) / workers;
        for (size_t i = begin; i < end; ++i) {
            const DictEntry *e = order[i];
            const int length = e->length;
            const QChar *units = e->key.constData();
            for (int k = 0; k < length; ++k) {
                const quint32 bit = quint32(1) << (reduce(units[k]) % tableSize);
                reached[size_t(longest + k + 1)] |= bit;
                if (k > 0) {
                    reached[size_t(longest - (length - k))] |= bit;
                }
            }
        }
    });
    std::vector<quint32> &firstRound = firstRounds[0];
    for (unsigned worker = 1; worker < workers; ++worker) {
        for (size_t at = 0; at < width; ++at) {
            firstRound[at] |= firstRounds[worker][at];
        }
    }
    std::vector<quint32> hashes(n, 0);

    const FastModulo modulo(tableSize);
    const size_t wordCount = (size_t(tableSize) + 63) / 64;
    // The spread of one position: how many distinct slots the keys reach when it is folded in.
    auto spreadOf = [&](int p, std::vector<quint64> &bits) {
        std::fill(bits.begin(), bits.end(), 0);
        const std::vector<quint8> &column = columns[size_t(p + longest)];
        const size_t count = column.size();
        const quint8 *units = column.data();
        const quint32 *h = hashes.data();
        quint64 *words = bits.data();
        int spread = 0;
        for (size_t i = 0; i < count; ++i) {
            const quint32 slot = modulo((h[i] * HashMultiplier + units[i]) & HashMask);
            const quint64 mask = quint64(1) << (slot & 63);
            quint64 &word = words[slot >> 6];
            spread += (word & mask) == 0;
            word |= mask;
        }
        return spread;
    };
    std::vector<std::vector<quint64>> workerBits(workers, std::vector<quint64>(wordCount));
    std::vector<int> spreads(positionCount, 0);
    std::vector<int> pending;
    pending.reserve(positionCount);
    std::vector<int> lastSpread(positionCount, 0);
    int cutOff = 0;
    int previousBest = 0;
    for (bool first = true;; first = false) {
        pending.clear();
        for (int p = -longest; p <= longest; ++p) {
            if (p != 0 && lastSpread[size_t(p + longest)] >= cutOff) {
                pending.push_back(p);
            }
        }
        if (first) {
            for (int p : pending) {
                spreads[size_t(p + longest)] = qPopulationCount(firstRound[size_t(p + longest)]);
            }
        } else {
            // A position dropped after the first round comes back only if the cut-off falls to 0.
            std::vector<bool> missing(width, false);
            for (int p : pending) {
                missing[size_t(p + longest)] = !built[size_t(p + longest)];
            }
            fillColumns(missing);
            std::atomic<size_t> next(0);
            ZoParallel::run(pending.size() > 1 ? workers : 1u, [&](unsigned worker) {
                for (size_t i = next++; i < pending.size(); i = next++) {
                    spreads[size_t(pending[i] + longest)] = spreadOf(pending[i], workerBits[worker]);
                }
            });
        }
        int bestSpread = 0;
        int bestPosition = 0;
        qint64 spreadSum = 0;
        qint64 spreadCount = 0;
        for (int p = -longest; p <= longest; ++p) {
            int &last = lastSpread[size_t(p + longest)];
            if (last < cutOff) {
                last = 0;
                continue;
            }
            const int spread = p == 0 ? 0 : spreads[size_t(p + longest)];
            if (spread > bestSpread) {
                bestSpread = spread;
                bestPosition = p;
            }
            last = spread;
            spreadSum += spread;
            ++spreadCount;
        }
        if (spreadCount != 0) {
            cutOff = int((3 * spreadSum) / (4 * spreadCount));
        }
        if (bestSpread <= previousBest) {
            break;
        }
        previousBest = bestSpread;
        if (first) {
            // The columns of the positions the next round measures, and of the one folded in now.
            std::vector<bool> wanted(width, false);
            for (int p = -longest; p <= longest; ++p) {
                wanted[size_t(p + longest)] = p != 0 && (lastSpread[size_t(p + longest)] >= cutOff || p == bestPosition);
            }
            fillColumns(wanted);
        }
        const std::vector<quint8> &column = columns[size_t(bestPosition + longest)];
        for (size_t i = 0; i < column.size(); ++i) {
            hashes[i] = (hashes[i] * HashMultiplier + column[i]) & HashMask;
        }
        positionList.append(bestPosition);
    }
    for (size_t i = 0; i < n; ++i) {
        const_cast<DictEntry *>(order[i])->hash = hashes[i];
    }
}

void ZoVarnexDictPrivate::writeTable(QDataStream &str, quint32 tableSize) const
{
    // The table is a list head per slot (the last pair that fell there, times two, plus one when
    // others fell there before it) and a link per pair to the one before it in the same slot:
    // four bytes a slot, where a record per slot with its own collision list came to a large
    // part of a build's peak for a big dictionary.
    const size_t n = entries.size();
    std::vector<qint32> heads(tableSize, EmptySlot);
    std::vector<qint32> previous(n, EmptySlot);
    for (size_t i = 0; i < n; ++i) {
        qint32 &head = heads[entries[i].hash % tableSize];
        previous[i] = head == EmptySlot ? EmptySlot : head >> 1;
        head = qint32(2 * i) | (head == EmptySlot ? 0 : 1);
    }
    // The targets' positions, read once in pair order: they are scattered over the heap, so
    // the objects of the pairs some steps ahead, and then their private parts, are fetched
    // while the current one is read.
    std::vector<qint32> offsets(n);
    constexpr size_t Ahead = 24;
    for (size_t i = 0; i < n; ++i) {
        if (i + 2 * Ahead < n) {
            __builtin_prefetch(entries[i + 2 * Ahead].target.data());
        }
        if (i + Ahead < n) {
            __builtin_prefetch(entries[i + Ahead].target->d_ptr);
        }
        offsets[i] = qint32(entries[i].target->offset());
    }

    // The slots go out as one block. The collision lists are rendered once into a block after it;
    // the slots that point at them are filled in afterwards, which leaves the same bytes as
    // writing everything twice.
    const QDataStream::ByteOrder order = str.byteOrder();
    QByteArray slotBytes;
    slotBytes.reserve(int(ZoVarnexFormat::dictTableLength(tableSize)));
    bool anyCollision = false;
    for (quint32 slot = 0; slot < tableSize; ++slot) {
        const qint32 head = heads[slot];
        const bool single = head != EmptySlot && (head & 1) == 0;
        anyCollision = anyCollision || (head != EmptySlot && (head & 1) != 0);
        ZoVarnexFormat::appendDictSlot(slotBytes, single ? offsets[size_t(head >> 1)] : ZoVarnexFormat::DictEmptySlot, order);
    }
    QIODevice *device = str.device();
    device->seek(tableStart);
    str.writeRawData(slotBytes.constData(), slotBytes.size());
    if (!anyCollision) {
        return;
    }
    // The lists go out in blocks of about this size as they are rendered: a large dictionary's
    // lists, held whole, came to a few megabytes of the save's peak.
    constexpr int ListBlock = 64 * 1024;
    const qint64 listsStart = device->pos();
    qint64 listsWritten = 0;
    QByteArray lists;
    lists.reserve(ListBlock + 4096);
    std::vector<qint32> chain;
    for (quint32 slot = 0; slot < tableSize; ++slot) {
        const qint32 head = heads[slot];
        if (head == EmptySlot || (head & 1) == 0) {
            continue;
        }
        // The pairs in the order they were added.
        chain.clear();
        for (qint32 at = head >> 1; at != EmptySlot; at = previous[size_t(at)]) {
            chain.push_back(at);
        }
        if (lists.size() >= ListBlock) {
            str.writeRawData(lists.constData(), lists.size());
            listsWritten += lists.size();
            lists.resize(0);
        }
        const qint64 listOffset = ZoVarnexFormat::placedOffset(listsStart, listsWritten + lists.size());
        for (auto it = chain.crbegin(); it != chain.crend(); ++it) {
            const DictEntry &e = entries[size_t(*it)];
            const qint32 offset = offsets[size_t(*it)];
            if (offset == 0) {
                qCDebug(ZOSERVICE_VARNEX) << "about to assert! dict=" << static_cast<const void *>(q)
                                          << "storageId=" << e.target->storageId()
                                          << static_cast<const void *>(e.target.data());
            }
            ZoVarnexFormat::appendDictListPair(lists, offset, e.key, order);
        }
        ZoVarnexFormat::appendDictListEnd(lists, order);
        ZoVarnexFormat::setDictSlot(slotBytes, slot, ZoVarnexFormat::dictCollisionSlotValue(listOffset), order);
    }
    str.writeRawData(lists.constData(), lists.size());
    const qint64 end = device->pos();
    device->seek(tableStart);
    str.writeRawData(slotBytes.constData(), slotBytes.size());
    device->seek(end);
}

void ZoVarnexDict::prepare(unsigned maxThreads)
{
    if (!d || d->entries.empty()) {
        return;
    }
    d->choosePositions(ZoVarnexFormat::dictSlotCountFor(d->entries.size()), std::max(1u, maxThreads));
    d->prepared = true;
}

void ZoVarnexDict::save(QDataStream &str)
{
    if (!d) {
        return;
    }
    if (d->entries.empty()) {
        d->slotCount = 0;
        d->positionList.clear();
        ZoVarnexFormat::writeDictHeader(str, 0, d->positionList);
        return;
    }
    const quint32 tableSize = ZoVarnexFormat::dictSlotCountFor(d->entries.size());
    // The search leaves every key's hash under the positions it chose.
    if (!d->prepared) {
        d->choosePositions(tableSize, MaxSpreadThreads);
    }
    d->slotCount = tableSize;

    d->tableStart = ZoVarnexFormat::writeDictHeader(str, d->slotCount, d->positionList);
    d->writeTable(str, tableSize);
}

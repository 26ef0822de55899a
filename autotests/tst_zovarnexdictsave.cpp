// The dictionary writer chooses hash positions with a fast search over sorted columns; the file
// format fixes which positions must be chosen. This test writes each key set through the
// dictionary (searching while it saves, or prepared ahead on one or several threads) and through
// a plain, slow rendering of the documented search and layout, and wants the same bytes.
#include "varnexprobe/zovarnextestcache.h"
#include "zotestenvironment.h"

#include <QBuffer>
#include <QRandomGenerator>
#include <QTest>

#include <map>
#include <vector>

namespace
{
// The order of pairs in a vector is the order of adding, and also their order within a collision
// list. Keys may repeat.
struct Pair {
    QString key;
    qint32 offset;
};

quint32 step(quint32 h, ushort unit)
{
    // h is below 2^26, so h * 13 + 28 stays below 2^30 and cannot overflow before the mask is
    // applied.
    return (h * 13 + ((unit & 0xFFu) % 29)) & 0x3FFFFFF;
}

// Positions count from 1 at the front and from -1 at the end, and 0 names no unit. In "ab", -1 is
// 'b', while 'a' is reached by 1 alone. When the result is false, unit is left as it was.
bool unitAt(const QString &key, int p, ushort &unit)
{
    const int length = key.length();
    if (p > 0 && p <= length) {
        unit = key.at(p - 1).unicode();
        return true;
    }
    if (p < 0 && -p < length) {
        unit = key.at(length + p).unicode();
        return true;
    }
    return false;
}

// The search and the table exactly as documented, one pair at a time.
QByteArray referenceBytes(const std::vector<Pair> &pairs, int start)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QDataStream out(&buffer);
    out.setVersion(QDataStream::Qt_5_2);
    out.writeRawData("padding!", 8);
    // Collision list positions are absolute in the buffer, so the padding must be as long here as
    // in dictionaryBytes.
    Q_ASSERT(buffer.pos() == start);

    int longest = 0;
    for (const Pair &pair : pairs) {
        longest = std::max(longest, pair.key.length());
    }
    // The sizing rule written out again on purpose, as a cross-check of the format module's.
    quint32 size = 4 * quint32(pairs.size()) + 1;
    // 4n + 1 is odd and the steps are 2, so the size is never even. Twelve pairs: 49 and 51 are
    // rejected, 53 stays.
    while (size % 13 == 0 || size % 11 == 0 || size % 7 == 0 || size % 5 == 0 || size % 3 == 0) {
        size += 2;
    }
    std::vector<quint32> hashes(pairs.size(), 0);
    // The entry for position p is at p + longest. With all entries and cutOff at 0, the first
    // round measures every position.
    std::vector<int> lastSpread(size_t(2 * longest + 1), 0);
    QList<int> positions;
    int cutOff = 0;
    int previousBest = 0;
    for (;;) {
        int bestSpread = 0;
        int bestPosition = 0;
        qint64 sum = 0;
        qint64 count = 0;
        for (int p = -longest; p <= longest; ++p) {
            int &last = lastSpread[size_t(p + longest)];
            // A position that fell below the cut-off is not measured and does not enter the next
            // mean. Its 0 keeps it out for as long as the cut-off is above 0.
            if (last < cutOff) {
                last = 0;
                continue;
            }
            int spread = 0;
            if (p != 0) {
                std::vector<bool> bits(size, false);
                for (size_t i = 0; i < pairs.size(); ++i) {
                    ushort unit = 0;
                    if (unitAt(pairs[i].key, p, unit)) {
                        // The spread is the number of distinct slots hit. A pair with no unit at p
                        // sets no bit, although its hash so far would still give it a slot.
                        bits[step(hashes[i], unit) % size] = true;
                    }
                }
                spread = int(std::count(bits.begin(), bits.end(), true));
            }
            // Positions run upwards and the comparison is strict, so the lowest position wins a
            // tie.
            if (spread > bestSpread) {
                bestSpread = spread;
                bestPosition = p;
            }
            last = spread;
            sum += spread;
            ++count;
        }
        if (count != 0) {
            // Three quarters of the mean spread, rounded down. Position 0 counts in the first
            // mean: "hello" has 11 positions with a sum of 9, so 27 / 44 gives 0.
            cutOff = int((3 * sum) / (4 * count));
        }
        // This round's best position is dropped when it brings no gain. The spread must rise each
        // round and cannot exceed the number of pairs, so the loop ends.
        if (bestSpread <= previousBest) {
            break;
        }
        previousBest = bestSpread;
        for (size_t i = 0; i < pairs.size(); ++i) {
            ushort unit = 0;
            if (unitAt(pairs[i].key, bestPosition, unit)) {
                hashes[i] = step(hashes[i], unit);
            }
        }
        positions.append(bestPosition);
    }

    std::map<quint32, std::vector<size_t>> slotTable;
    for (size_t i = 0; i < pairs.size(); ++i) {
        // Pairs enter a slot in the order of adding, and the map walks the slots in ascending
        // order; together they fix the byte order of the collision lists.
        slotTable[ZoVarnexDict::hashKey(pairs[i].key, positions) % size].push_back(i);
    }
    out << qint32(size) << positions;
    const qint64 tableStart = buffer.pos();
    std::map<quint32, qint64> listPositions;
    // The first pass does not know where the lists will lie and writes 0 for shared slots. The
    // second overwrites the same bytes with the recorded positions. For "duplicates", slot 3 holds
    // 0 and then -88.
    for (int pass = 0; pass < 2; ++pass) {
        buffer.seek(tableStart);
        for (quint32 s = 0; s < size; ++s) {
            const auto it = slotTable.find(s);
            if (it == slotTable.end()) {
                out << qint32(0);
            } else if (it->second.size() == 1) {
                out << pairs[it->second.front()].offset;
            } else {
                out << qint32(-listPositions[s]);
            }
        }
        for (const auto &slot : slotTable) {
            if (slot.second.size() < 2) {
                continue;
            }
            listPositions[slot.first] = buffer.pos();
            for (size_t i : slot.second) {
                out << pairs[i].offset << pairs[i].key;
            }
            // The 0 in place of an offset ends the list.
            out << qint32(0);
        }
    }
    return bytes;
}

// How the search runs before the dictionary is written.
enum class Search {
    // No prepare() call: save() has to search by itself.
    InSave,
    PreparedOnOneThread,
    // The number of threads must not change the positions chosen.
    PreparedOnThreeThreads,
    // Prepared before the last pair came in: save() must not keep positions chosen without it.
    PreparedTooEarly,
};

QByteArray dictionaryBytes(const std::vector<Pair> &pairs, Search search)
{
    ZoVarnexDict dict;
    for (size_t i = 0; i < pairs.size(); ++i) {
        const Pair &pair = pairs[i];
        // With a single pair, this prepares a dictionary that is still empty.
        if (search == Search::PreparedTooEarly && i + 1 == pairs.size()) {
            dict.prepare(1);
        }
        auto *entry = new TestEntry(EntryTypeService, pair.key, pair.key, 0);
        entry->setOffset(pair.offset);
        dict.add(pair.key, ZoVarnexEntryPtr(entry));
    }
    if (search == Search::PreparedOnOneThread) {
        dict.prepare(1);
    } else if (search == Search::PreparedOnThreeThreads) {
        dict.prepare(3);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QDataStream out(&buffer);
    out.setVersion(QDataStream::Qt_5_2);
    out.writeRawData("padding!", 8);
    dict.save(out);
    return bytes;
}

std::vector<Pair> pairsOf(const QStringList &keys)
{
    std::vector<Pair> pairs;
    for (int i = 0; i < keys.size(); ++i) {
        // Equal keys still get different offsets, so a wrong order in a collision list shows in
        // the bytes.
        pairs.push_back({keys.at(i), 100 + 24 * i});
    }
    return pairs;
}

QStringList randomKeys(int count, int maxLength, quint32 seed)
{
    // The fixed seed gives the same keys in each run, so a failing row can be repeated.
    QRandomGenerator random(seed);
    QStringList keys;
    for (int i = 0; i < count; ++i) {
        QString key;
        // bounded() excludes its limit: lengths run from 1 to maxLength, so no key is empty.
        const int length = 1 + int(random.bounded(maxLength));
        for (int j = 0; j < length; ++j) {
            // Mostly ASCII, some code units above 255 whose low byte is what counts.
            key.append(random.bounded(8) == 0 ? QChar(ushort(0x100 + random.bounded(0x500)))
                                              : QChar(ushort('a' + random.bounded(26))));
        }
        keys.append(key);
    }
    return keys;
}
}

class ZoVarnexDictSaveTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void sameBytesAsTheDocumentedSearch_data();
    void sameBytesAsTheDocumentedSearch();
};

void ZoVarnexDictSaveTest::sameBytesAsTheDocumentedSearch_data()
{
    QTest::addColumn<QStringList>("keys");
    QStringList paths;
    QStringList ids;
    for (int i = 0; i < 3000; ++i) {
        paths.append(QStringLiteral("/usr/share/applications/vendor%1/org.example.app%2.desktop").arg(i % 7).arg(i));
        // 7919 and 5003 share no factor and i stays below 5003, so the ids are distinct but out of
        // order: app0, app2916, app829.
        ids.append(QStringLiteral("app%1.desktop").arg(i * 7919 % 5003));
    }
    QTest::newRow("one key") << QStringList{QStringLiteral("hello")};
    // Position 1 fills three slots, the others two at most. A second round gains nothing, so "a"
    // and "ab" end up sharing slot 10, "b" and "ba" slot 11.
    QTest::newRow("keys of one and two units") << QStringList{QStringLiteral("a"), QStringLiteral("b"),
                                                              QStringLiteral("ab"), QStringLiteral("ba"),
                                                              QStringLiteral("c")};
    QTest::newRow("duplicates") << QStringList{QStringLiteral("twin"), QStringLiteral("other"),
                                               QStringLiteral("twin"), QStringLiteral("twin")};
    QTest::newRow("MIME names") << QStringList{
        QStringLiteral("text/plain"), QStringLiteral("text/html"), QStringLiteral("image/png"),
        QStringLiteral("image/jpeg"), QStringLiteral("application/pdf"), QStringLiteral("inode/directory"),
        QStringLiteral("x-scheme-handler/http"), QStringLiteral("x-scheme-handler/https"),
        QStringLiteral("application/vnd.ms-excel.sheet.macroEnabled.12")};
    QTest::newRow("long paths with a common prefix") << paths;
    QTest::newRow("storage ids") << ids;
    QTest::newRow("random, units above 255") << randomKeys(2000, 40, 7);
    // Keys of up to 3 units beside keys of up to 200 leave most positions without a unit in the
    // short ones.
    QTest::newRow("random, very different lengths") << randomKeys(500, 200, 11) + randomKeys(500, 3, 13);
    // Enough keys times positions for the search to measure positions on several threads.
    QStringList manyPaths;
    for (int i = 0; i < 12000; ++i) {
        manyPaths.append(QStringLiteral("/usr/share/applications/vendor%1/org.example.app%2.desktop").arg(i % 13).arg(i * 31 % 12007));
    }
    QTest::newRow("many long paths") << manyPaths;
}

void ZoVarnexDictSaveTest::sameBytesAsTheDocumentedSearch()
{
    QFETCH(QStringList, keys);
    const std::vector<Pair> pairs = pairsOf(keys);
    const QByteArray expected = referenceBytes(pairs, 8);
    for (Search search : {Search::InSave, Search::PreparedOnOneThread, Search::PreparedOnThreeThreads,
                          Search::PreparedTooEarly}) {
        const QByteArray actual = dictionaryBytes(pairs, search);
        // Compared first, so that a difference in length is reported with both numbers before the
        // contents are checked.
        QCOMPARE(actual.size(), expected.size());
        QVERIFY2(actual == expected, qPrintable(QStringLiteral("search mode %1").arg(int(search))));
    }
}

ZO_ISOLATED_TEST_MAIN(ZoVarnexDictSaveTest)
#include "tst_zovarnexdictsave.moc"

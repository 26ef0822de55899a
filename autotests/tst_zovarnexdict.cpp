/*
 * Saves small and large ZoVarnexDict objects to memory and reads them back, checking both the
 * lookups and the stored layout. A test adds pairs and hands the dictionary to SavedDict, which
 * writes it and opens a second ZoVarnexDict on the same stream; the test then asks that reader or
 * decodes the slots itself. A key's slot is hashKey(key, positions) modulo the slot count. A slot
 * holds 0, one entry's offset, or the negated position of a collision list. The damage tests give
 * the reader altered bytes and register the expected warnings before the call that raises them.
 */
#include "varnexprobe/zovarnextestcache.h"
#include "zotestenvironment.h"

#include <QBuffer>
#include <QRegularExpression>
#include <QTest>

namespace
{
// The offset is what lookups give back for the key. It has to be above 0, since 0 marks an empty
// slot and a negative value points at a collision list.
ZoVarnexEntryPtr entryAt(const QString &key, int offset)
{
    auto *entry = new TestEntry(EntryTypeService, key, key, 0);
    entry->setOffset(offset);
    return ZoVarnexEntryPtr(entry);
}

// A saved dictionary and a reader over it. The dictionary starts behind some padding, as it
// would inside a cache file.
struct SavedDict {
    explicit SavedDict(ZoVarnexDict &dict)
    {
        buffer.open(QIODevice::ReadWrite);
        stream.setDevice(&buffer);
        stream.setVersion(QDataStream::Qt_5_2);
        stream.writeRawData("padding!", 8);
        // start is 8 here. Collision list positions count from the beginning of the buffer, not of
        // the dictionary; with a start of 0 the two could not be told apart.
        start = int(buffer.pos());
        dict.save(stream);
        end = buffer.pos();
        reader.reset(new ZoVarnexDict(&stream, start));
    }
    // The stored expectedSlots, as the file holds them.
    QVector<qint32> storedSlots()
    {
        // Decodes the layout by hand: slot count, position list (a count and its values), then one
        // qint32 for each slot. This moves the stream that reader shares, so a lookup made
        // afterwards has to seek for itself.
        QVector<qint32> slotValues;
        buffer.seek(start);
        qint32 count = 0;
        QList<int> positions;
        stream >> count >> positions;
        for (qint32 i = 0; i < count; ++i) {
            qint32 v;
            stream >> v;
            slotValues.append(v);
        }
        return slotValues;
    }
    // Members are destroyed from the bottom up: reader goes before the stream it reads from, and
    // the stream before its buffer. Keep this order.
    QBuffer buffer;
    QDataStream stream;
    int start = 0;
    qint64 end = 0;
    std::unique_ptr<ZoVarnexDict> reader;
};
}

class ZoVarnexDictTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    // Qt Test runs keyHash_data first, then keyHash once for each row it added; the other _data
    // methods work alike.
    void keyHash_data();
    void keyHash();
    void tableSize_data();
    void tableSize();
    void singlePairChoosesOnePosition();
    void duplicateKeysShareASlot();
    void findsEveryKeyOfALargeDictionary();
    void removeDropsTheFirstPair();
    void emptyDictionary();
    void damagedHeaderIsRefused_data();
    void damagedHeaderIsRefused();
    void damagedCollisionListEnds();
};

void ZoVarnexDictTest::initTestCase()
{
    // Damaged dictionaries report corruption; nothing is to be rebuilt for them here.
    ZoVarnexPrivate::setBuilderHooks(nullptr, nullptr);
}

void ZoVarnexDictTest::keyHash_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QList<int>>("positions");
    QTest::addColumn<quint32>("expected");

    const QList<int> firstAndLast{1, -1};
    // 'a' is 97 and 97 % 29 = 10, 'b' gives 11, so the hash is 10 * 13 + 11 = 141.
    QTest::newRow("two units, first and last") << QStringLiteral("ab") << firstAndLast << quint32(10 * 13 + 11);
    QTest::newRow("-1 needs a length above 1") << QStringLiteral("a") << firstAndLast << quint32(10);
    // Counting from the end stops short of the first unit: for length 3, -1 and -2 exist, and the
    // first unit is reached by position 1 alone. A position the key lacks leaves the hash as it
    // was, here 0.
    QTest::newRow("-3 does not exist for length 3") << QStringLiteral("abc") << QList<int>{-3} << quint32(0);
    QTest::newRow("3 exists for length 3") << QStringLiteral("abc") << QList<int>{3} << quint32('c' % 29);
    QTest::newRow("position 0 is skipped") << QStringLiteral("abc") << QList<int>{0, 1} << quint32('a' % 29);
    QTest::newRow("beyond the key") << QStringLiteral("ab") << QList<int>{7, -7} << quint32(0);
    // 0x41 is 65 and 65 % 29 = 7; the high byte plays no part.
    QTest::newRow("low 8 bits of a wide unit") << QString(QChar(0x141)) << QList<int>{1} << quint32(0x41 % 29);
    // 20 steps of *13 overflow 26 bits; the mask keeps the value below 2^26.
    QTest::newRow("masked to 26 bits") << QString(20, QLatin1Char('z'))
                                       << QList<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}
                                       << [] {
                                              quint32 h = 0;
                                              for (int i = 0; i < 20; ++i) {
                                                  h = (h * 13 + 'z' % 29) & 0x3FFFFFF;
                                              }
                                              return h;
                                          }();
}

void ZoVarnexDictTest::keyHash()
{
    QFETCH(QString, key);
    QFETCH(QList<int>, positions);
    QFETCH(quint32, expected);
    QCOMPARE(ZoVarnexDict::hashKey(key, positions), expected);
    // expected equals the computed hash by now, so this bounds the result of hashKey as well.
    QVERIFY(expected < (1u << 26));
}

void ZoVarnexDictTest::tableSize_data()
{
    QTest::addColumn<int>("pairs");
    QTest::addColumn<uint>("expectedSlots");
    // 5 passes 7, 9, 11, 13, 15 (each divisible by 3, 5, 7, 11 or 13) and ends at 17.
    QTest::newRow("one pair") << 1 << 17u;
    QTest::newRow("five pairs: 21 is divisible by 3") << 5 << 23u;
    // 4 * 10 + 1 = 41 has none of the divisors and is taken at once.
    QTest::newRow("ten pairs") << 10 << 41u;
}

void ZoVarnexDictTest::tableSize()
{
    QFETCH(int, pairs);
    QFETCH(uint, expectedSlots);
    ZoVarnexDict dict;
    for (int i = 0; i < pairs; ++i) {
        dict.add(QStringLiteral("key%1").arg(i), entryAt(QStringLiteral("key%1").arg(i), 100 + i));
    }
    SavedDict saved(dict);
    // Read after SavedDict has saved the dictionary: the writer, the reader and the stored bytes
    // must agree on one size.
    QCOMPARE(dict.slotCount(), expectedSlots);
    QCOMPARE(saved.reader->slotCount(), expectedSlots);
    QCOMPARE(saved.storedSlots().size(), int(expectedSlots));
    QCOMPARE(saved.reader->positionList(), dict.positionList());
}

void ZoVarnexDictTest::singlePairChoosesOnePosition()
{
    ZoVarnexDict dict;
    // With one pair no position can fill more than one slot, so the search takes the first that
    // fills one and stops when the second round brings no gain.
    dict.add(QStringLiteral("hello"), entryAt(QStringLiteral("hello"), 1234));
    SavedDict saved(dict);
    // -5 does not exist for a key of length 5, so -4 is the first position with a spread.
    QCOMPARE(saved.reader->positionList(), QList<int>{-4});
    const QVector<qint32> slotValues = saved.storedSlots();
    QCOMPARE(slotValues.size(), 17);
    QCOMPARE(slotValues.count(0), 16);
    // Position -4 is the 'e': 101 % 29 = 14 and 14 % 17 = 14, so slot 14 holds 1234.
    QCOMPARE(slotValues.value(int(ZoVarnexDict::hashKey(QStringLiteral("hello"), {-4}) % 17)), 1234);
    QCOMPARE(saved.reader->find_string(QStringLiteral("hello")), 1234);
    // A deliberate cross-check of the layout, field by field: slot count, position count, one
    // position, 17 slots and no collision list.
    QCOMPARE(saved.end, qint64(saved.start + 4 + 4 + 4 + 17 * 4));
}

void ZoVarnexDictTest::duplicateKeysShareASlot()
{
    ZoVarnexDict dict;
    dict.add(QStringLiteral("other"), entryAt(QStringLiteral("other"), 300));
    dict.add(QStringLiteral("twin"), entryAt(QStringLiteral("twin"), 100));
    dict.add(QStringLiteral("twin"), entryAt(QStringLiteral("twin"), 200));
    QCOMPARE(dict.count(), 3u);
    SavedDict saved(dict);
    // find_string gives the pair added first, findMultiString all of them in the order of adding.
    QCOMPARE(saved.reader->find_string(QStringLiteral("twin")), 100);
    QCOMPARE(saved.reader->findMultiString(QStringLiteral("twin")), (QList<int>{100, 200}));
    QCOMPARE(saved.reader->findMultiString(QStringLiteral("other")), QList<int>{300});
    // The collision list ends the dictionary: the slot points at it, negated.
    const QVector<qint32> slotValues = saved.storedSlots();
    // Three pairs rule out 13 and 15 and get 17 slots. Position -3 is the first to separate the
    // keys: 'w' gives 3 for twin, 'h' gives 17 and so slot 0 for other. The table ends at 8 + 12 +
    // 17 * 4 = 88, so slot 3 holds -88.
    const qint32 twinSlot = slotValues.at(int(ZoVarnexDict::hashKey(QStringLiteral("twin"), saved.reader->positionList())
                                               % saved.reader->slotCount()));
    QVERIFY(twinSlot < 0);
    QVERIFY(-twinSlot > saved.start && -twinSlot < saved.end);
}

void ZoVarnexDictTest::findsEveryKeyOfALargeDictionary()
{
    const int keyCount = 10000;
    ZoVarnexDict dict;
    QHash<int, QString> keyOfOffset;
    for (int i = 0; i < keyCount; ++i) {
        const QString key = QStringLiteral("org.example.app%1.desktop").arg(i);
        // The offsets are distinct, so keyOfOffset leads from a returned offset back to a single
        // key.
        const int offset = 1000 + 16 * i;
        dict.add(key, entryAt(key, offset));
        keyOfOffset.insert(offset, key);
    }
    SavedDict saved(dict);
    for (int i = 0; i < keyCount; ++i) {
        const QString key = QStringLiteral("org.example.app%1.desktop").arg(i);
        // Keys that share a slot are told apart by the names in its collision list, so the exact
        // offset is expected for each added key.
        QCOMPARE(saved.reader->find_string(key), 1000 + 16 * i);
    }
    // An absent key gives 0 or another key's candidate, which the caller rejects by its name.
    for (const QString &absent : {QStringLiteral("org.example.app10000.desktop"), QStringLiteral("x"),
                                  QStringLiteral("org.example.missing.desktop")}) {
        const int candidate = saved.reader->find_string(absent);
        // A slot with one pair stores the offset without the key, so the lookup itself cannot
        // notice a different name.
        QVERIFY2(candidate == 0 || (keyOfOffset.contains(candidate) && keyOfOffset.value(candidate) != absent),
                 qPrintable(absent));
    }
}

void ZoVarnexDictTest::removeDropsTheFirstPair()
{
    ZoVarnexDict dict;
    dict.add(QStringLiteral("twin"), entryAt(QStringLiteral("twin"), 100));
    dict.add(QStringLiteral("twin"), entryAt(QStringLiteral("twin"), 200));
    // An empty key and a null entry are turned away, so the count stays at 2.
    dict.add(QString(), entryAt(QStringLiteral("ignored"), 300));
    dict.add(QStringLiteral("null entry"), ZoVarnexEntryPtr());
    QCOMPARE(dict.count(), 2u);
    // Only the pair added first goes, which leaves 200; removing an unknown key changes nothing.
    dict.remove(QStringLiteral("twin"));
    dict.remove(QStringLiteral("never added"));
    QCOMPARE(dict.count(), 1u);
    SavedDict saved(dict);
    QCOMPARE(saved.reader->findMultiString(QStringLiteral("twin")), QList<int>{200});
}

void ZoVarnexDictTest::emptyDictionary()
{
    ZoVarnexDict dict;
    SavedDict saved(dict);
    QCOMPARE(saved.end - saved.start, ZoVarnexFormat::EmptyDictSize);
    {
        // Table size 0 answers 0 for every key, without a warning.
        MessageCounter messages;
        QCOMPARE(saved.reader->find_string(QStringLiteral("anything")), 0);
        QVERIFY(saved.reader->findMultiString(QStringLiteral("anything")).isEmpty());
        QCOMPARE(messages.warnings(), 0);
    }

    QTest::ignoreMessage(QtWarningMsg, "No zovarnex database available! Tried running zobuildvarnex5 ?");
    // This dictionary was never given a stream, so find_string warns and answers 0, where the
    // saved empty one above answers quietly.
    ZoVarnexDict builderSide;
    QCOMPARE(builderSide.find_string(QStringLiteral("anything")), 0);

    dict.clear();
    QCOMPARE(dict.count(), 0u);
}

void ZoVarnexDictTest::damagedHeaderIsRefused_data()
{
    QTest::addColumn<QByteArray>("bytes");
    // Writes the two header fields and then extra zero bytes, so a row sets separately what the
    // header claims and how much data follows it.
    const auto header = [](qint32 tableSize, qint32 positionCount, int extra) {
        QByteArray bytes;
        QDataStream s(&bytes, QIODevice::WriteOnly);
        s << tableSize << positionCount;
        bytes.append(QByteArray(extra, '\0'));
        return bytes;
    };
    // The first two rows append the length dictTableLength gives for their counts, so the limits
    // on the counts have to refuse them, not the end of the data.
    QTest::newRow("table size 0x100000") << header(0x100000, 0, int(ZoVarnexFormat::dictTableLength(0x100000)));
    QTest::newRow("position count 1025") << header(1, 1025, int(ZoVarnexFormat::dictTableLength(1025 + 1)));
    QTest::newRow("negative table size") << header(-1, 0, 64);
    // 1000 slots of 4 bytes need 4000 bytes, and only 40 follow.
    QTest::newRow("table past the end") << header(1000, 0, 40);
    QTest::newRow("positions past the end") << header(1, 10, 8);
    // The length is passed explicitly because a C string would end at the first zero byte.
    QTest::newRow("truncated header") << QByteArray("\0\0\0", 3);
}

void ZoVarnexDictTest::damagedHeaderIsRefused()
{
    QFETCH(QByteArray, bytes);
    ZoTestEnvironment env;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QDataStream stream(&buffer);
    // The constructor raises these warnings, so they are registered before it runs. Qt Test fails
    // the test if an expected message does not come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Dictionary header out of range|^Damaged dictionary header")));
    QTest::ignoreMessage(QtWarningMsg, "ERROR: ZoVarnex database corruption!");
    ZoVarnexDict dict(&stream, 0);
    QCOMPARE(dict.slotCount(), 0u);
    // After a refused header, lookups behave as in a dictionary that has no stream: a warning and
    // 0.
    QTest::ignoreMessage(QtWarningMsg, "No zovarnex database available! Tried running zobuildvarnex5 ?");
    QCOMPARE(dict.find_string(QStringLiteral("key")), 0);
}

void ZoVarnexDictTest::damagedCollisionListEnds()
{
    ZoTestEnvironment env;
    ZoVarnexDict dict;
    dict.add(QStringLiteral("twin"), entryAt(QStringLiteral("twin"), 100));
    dict.add(QStringLiteral("twin"), entryAt(QStringLiteral("twin"), 200));
    SavedDict saved(dict);
    // Cut the file inside the collision list: the walk stops at the end instead of reading on.
    QByteArray bytes = saved.buffer.data();
    // The list starts at 88. A record takes 4 bytes of offset, 4 of key length and 8 of text, so
    // the records span 88 to 104 and 104 to 120, and the closing 0 ends at 124. Without the last 6
    // bytes the first record is whole, while the second key lacks its last unit.
    bytes.chop(6);
    QBuffer cut(&bytes);
    cut.open(QIODevice::ReadOnly);
    QDataStream stream(&cut);
    ZoVarnexDict reader(&stream, saved.start);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Damaged dictionary collision list")));
    QTest::ignoreMessage(QtWarningMsg, "ERROR: ZoVarnex database corruption!");
    QCOMPARE(reader.findMultiString(QStringLiteral("twin")), QList<int>{100});
}

ZO_ISOLATED_TEST_MAIN(ZoVarnexDictTest)
#include "tst_zovarnexdict.moc"

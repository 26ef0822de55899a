/*
 * Saves tables of time stamps, keyed by resource and file name, and checks both the stored bytes
 * and what is read back from them. The tests on the writing side fill a factory and pass it to
 * saveAndParse(), which decodes the block on its own, without the factory's loading code. Two
 * others run a real build and load the table from the cache file, once whole and once cut short.
 * The last one looks stamps up directly in the stored bytes. A stamp of 0 means that there is
 * none, and a null key with stamp 0 ends the table.
 */
#include "zovarnexformat_p.h"
#include "zobuildvarnex.h"
#include "zoctimefactory_p.h"
#include "zotestenvironment.h"
#include "zovarnex_p.h"

#include <QBuffer>
#include <QDataStream>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>

namespace
{
// The defaults are values that no correct table gives: an entry count of -1 cannot pass for the
// expected 0, and terminated stays false unless the end is really found.
struct StoredTable {
    qint32 timestampsOffset = 0;
    qint32 entryCount = -1;
    QList<QPair<QString, quint32>> pairs; // in stored order, terminator excluded
    bool terminated = false;
};

// Writes a builder-side table at a position inside a larger file, as the driver does, and reads
// the block back field by field.
StoredTable saveAndParse(ZoCTimeFactory &factory)
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    QDataStream str(&buffer);
    str.setVersion(QDataStream::Qt_5_2);
    // Eight bytes in front put the block at a position other than 0, so an offset counted from the
    // block instead of from the start of the file would lead to the wrong place.
    str.writeRawData("header..", 8);
    factory.save(str);
    // save() must leave the stream behind its last byte, as this position is taken as the end of
    // the table.
    const qint64 end = buffer.pos();

    StoredTable table;
    buffer.seek(factory.offset());
    qint32 dictionaryOffset = 0;
    qint32 firstEntryOffset = 0;
    qint32 entryListOffset = 0;
    // Four 32-bit offsets open the block, 16 bytes in all. The first two are read only to get past
    // them.
    str >> dictionaryOffset >> firstEntryOffset >> entryListOffset >> table.timestampsOffset;
    buffer.seek(entryListOffset);
    str >> table.entryCount;
    buffer.seek(table.timestampsOffset);
    // Bounded by the end of the block, so a table without a terminator ends the loop with
    // terminated still false.
    while (buffer.pos() < end) {
        QString key;
        quint32 stamp = 0;
        str >> key >> stamp;
        // QDataStream stores a null string with a length mark of its own, different from that of
        // an empty one, so isNull() is the test here and not isEmpty().
        if (key.isNull()) {
            // The terminator counts only with stamp 0 and as the very last bytes of the block.
            table.terminated = stamp == 0 && buffer.pos() == end;
            break;
        }
        table.pairs.append({key, stamp});
    }
    return table;
}
}

class ZoCTimeFactoryTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void keysAndStamps();
    void storedInKeyOrder_data();
    void storedInKeyOrder();
    void preparedSaveTakesLaterChanges();
    void emptyTableIsOnlyTheTerminator();
    void tableRoundTripsThroughABuild();
    void damagedTableGivesNothingToReuse();
    void previousStampsAreLookedUpInTheStoredTable();
};

void ZoCTimeFactoryTest::keysAndStamps()
{
    // The owner is declared before the factory that is constructed with its address, so it is
    // there for as long as the factory is used.
    ZoBuildVarnex owner;
    ZoCTimeFactory *factory = new ZoCTimeFactory(&owner);
    factory->addTimestamp(QStringLiteral("viewer.desktop"), "services", 11);
    factory->addTimestamp(QStringLiteral("viewer.desktop"), "apps", 22);
    // The same file and resource again: 33 replaces 11, and the 22 stored under "apps" is
    // untouched.
    factory->addTimestamp(QStringLiteral("viewer.desktop"), "services", 33);
    QCOMPARE(factory->timestamp(QStringLiteral("viewer.desktop"), "services"), 33u);
    QCOMPARE(factory->timestamp(QStringLiteral("viewer.desktop"), "apps"), 22u);
    QCOMPARE(factory->timestamp(QStringLiteral("other.desktop"), "apps"), 0u);
    factory->removeTimestamp(QStringLiteral("viewer.desktop"), "apps");
    QCOMPARE(factory->timestamp(QStringLiteral("viewer.desktop"), "apps"), 0u);

    const StoredTable stored = saveAndParse(*factory);
    // Stamps are not entries of the factory's entry list, which stays empty even though one pair
    // is stored.
    QCOMPARE(stored.entryCount, 0);
    QVERIFY(stored.terminated);
    QCOMPARE(stored.pairs.size(), 1);
    // The stored key is the resource, a '|' and then the file name. The removed pair has left
    // nothing behind.
    QCOMPARE(stored.pairs.first().first, QStringLiteral("services|viewer.desktop"));
    QCOMPARE(stored.pairs.first().second, 33u);
}

using Stamps = QList<QPair<QPair<QByteArray, QString>, quint32>>;

void ZoCTimeFactoryTest::storedInKeyOrder_data()
{
    QTest::addColumn<Stamps>("stamps");
    // A resource name that begins another: "servicetypes|..." sorts before "services|...".
    QTest::newRow("resource names sharing a beginning")
        << Stamps{{{"services", QStringLiteral("b.desktop")}, 1},
                  {{"servicetypes", QStringLiteral("a.desktop")}, 2},
                  {{"services", QStringLiteral("a.desktop")}, 3},
                  {{"apps", QStringLiteral("z/y.desktop")}, 4},
                  {{"servicetypes", QStringLiteral("B.desktop")}, 5}};
    QTest::newRow("files past the basic plane and in many directories")
        << Stamps{{{"services", QStringLiteral("d\u00e9j\u00e0/\U0001F600.desktop")}, 6},
                  {{"services", QStringLiteral("d/e.desktop")}, 7},
                  {{"services", QStringLiteral("d\u00e9j\u00e0/a.desktop")}, 8},
                  {{"xdgdata-mime", QStringLiteral("text/plain.xml")}, 9}};
    // Keys joined from different parts that come out the same, and a resource name holding the
    // separator: ordered by the joined key, equal keys by their stamps.
    QTest::newRow("separator inside a resource name")
        << Stamps{{{"a|b", QStringLiteral("c")}, 12},
                  {{"a", QStringLiteral("b|c")}, 10},
                  {{"a", QStringLiteral("b")}, 11},
                  {{"a|", QStringLiteral("")}, 13},
                  {{"a", QStringLiteral("z~")}, 14},
                  {{"a|z", QStringLiteral("")}, 15}};
}

void ZoCTimeFactoryTest::storedInKeyOrder()
{
    QFETCH(Stamps, stamps);
    ZoBuildVarnex owner;
    ZoCTimeFactory *factory = new ZoCTimeFactory(&owner);
    QList<QPair<QString, quint32>> expected;
    for (const auto &stamp : qAsConst(stamps)) {
        // A row names the resource first, but addTimestamp() takes the file first.
        factory->addTimestamp(stamp.first.second, stamp.first.first, stamp.second);
        expected.append({QString::fromLatin1(stamp.first.first) + QLatin1Char('|') + stamp.first.second, stamp.second});
    }
    // Pairs compare by key and then by stamp. In the separator row the stamps come out as 11, 10,
    // 12, 15, 14, 13: "a|b" is a beginning of "a|b|c", which occurs twice, and '|' sorts before
    // '~' but after 'z'.
    std::sort(expected.begin(), expected.end());
    const StoredTable stored = saveAndParse(*factory);
    QVERIFY(stored.terminated);
    QCOMPARE(stored.pairs, expected);
}

void ZoCTimeFactoryTest::preparedSaveTakesLaterChanges()
{
    ZoBuildVarnex owner;
    ZoCTimeFactory *factory = new ZoCTimeFactory(&owner);
    factory->addTimestamp(QStringLiteral("b.desktop"), "services", 1);
    factory->addTimestamp(QStringLiteral("a.desktop"), "services", 2);
    // The table is prepared with a and b. The add and the remove that follow must still reach the
    // file, so save() may not write the prepared state as it stands.
    factory->prepareSave();
    factory->addTimestamp(QStringLiteral("c.desktop"), "apps", 3);
    factory->removeTimestamp(QStringLiteral("b.desktop"), "services");
    const QList<QPair<QString, quint32>> changed{{QStringLiteral("apps|c.desktop"), 3u},
                                                 {QStringLiteral("services|a.desktop"), 2u}};
    QCOMPARE(saveAndParse(*factory).pairs, changed);

    // Prepared and unchanged: the same pairs as a save without preparing, saved again.
    factory->prepareSave();
    QCOMPARE(saveAndParse(*factory).pairs, changed);
    QCOMPARE(saveAndParse(*factory).pairs, changed);
}

void ZoCTimeFactoryTest::emptyTableIsOnlyTheTerminator()
{
    ZoBuildVarnex owner;
    ZoCTimeFactory *factory = new ZoCTimeFactory(&owner);
    const StoredTable stored = saveAndParse(*factory);
    // The block's offset fields are written even when there are no stamps, so the table starts
    // some way behind the block's own start.
    QVERIFY(stored.timestampsOffset > factory->offset());
    QVERIFY(stored.pairs.isEmpty());
    QVERIFY(stored.terminated);
}

void ZoCTimeFactoryTest::tableRoundTripsThroughABuild()
{
    ZoTestEnvironment env;
    env.writeFile(QStringLiteral("usr/share/zoservices5/sub/plugin.desktop"),
                  "[Desktop Entry]\nType=Service\nName=Plugin\nExec=true\n");
    {
        ZoBuildVarnex builder;
        QVERIFY(builder.recreate(false));
    }
    // Makes ZoVarnex::self() start from the new build and not from state this process already
    // holds.
    ZoVarnex::clearCaches();
    ZoCTimeFactory *reader = new ZoCTimeFactory(ZoVarnex::self());
    bool ok = false;
    const ZoCTimeFactory::Table table = reader->loadTimestamps(&ok);
    QVERIFY(ok);
    // The key has the resource name "services", not the directory zoservices5, and the path below
    // that directory. The stamp must equal what calcResourceHash() gives for the same file.
    QCOMPARE(table.value(QStringLiteral("services|sub/plugin.desktop")),
             ZoBuildVarnex::calcResourceHash(QStringLiteral("zoservices5"), QStringLiteral("sub/plugin.desktop")));
    // The test wrote no such file, so its stamp cannot be predicted. Only that there is one is
    // checked.
    QVERIFY(table.value(QStringLiteral("servicetypes|application.desktop")) != 0);
    // The terminator's null key must not end up in the table as a pair.
    QVERIFY(!table.contains(QString()));
    ZoVarnex::clearCaches();
}

void ZoCTimeFactoryTest::damagedTableGivesNothingToReuse()
{
    ZoTestEnvironment env;
    env.writeFile(QStringLiteral("usr/share/zoservices5/plugin.desktop"),
                  "[Desktop Entry]\nType=Service\nName=Plugin\nExec=true\n");
    {
        ZoBuildVarnex builder;
        QVERIFY(builder.recreate(false));
    }
    ZoVarnex::clearCaches();

    // Cut the file inside the table: the terminator is gone.
    qint32 timestampsOffset = 0;
    {
        ZoCTimeFactory *reader = new ZoCTimeFactory(ZoVarnex::self());
        QVERIFY(reader->stream());
        QDataStream *str = reader->stream();
        // Behind the fields common to factories comes this factory's first own field, the offset
        // of the table.
        str->device()->seek(ZoVarnexFormat::factoryFieldsPosition(reader->offset()));
        *str >> timestampsOffset;
        // Lets go of the cache before the file is cut. The reader and its stream are not used
        // after this.
        ZoVarnex::clearCaches();
    }
    QVERIFY(timestampsOffset > 0);
    // Ten bytes are the first key's 4-byte length and three of its UTF-16 characters, so the cut
    // falls inside that key.
    QVERIFY(QFile::resize(env.cacheFile(), timestampsOffset + 10));

    ZoCTimeFactory *reader = new ZoCTimeFactory(ZoVarnex::self());
    // Starts as true, so the check below passes only if the call itself sets it to false.
    bool ok = true;
    // Has to be announced before the call that logs it. The test also fails if the warning does
    // not come.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Damaged timestamps table")));
    QVERIFY(reader->loadTimestamps(&ok).isEmpty());
    QVERIFY(!ok);
    ZoVarnex::clearCaches();
}

// The previous build's stamps are looked up where the file stores them: every stored key gives
// its stamp (also a key that begins another, one with characters outside Latin-1, and one file
// under two resources), any other key 0, and a table without its terminator nothing at all.
void ZoCTimeFactoryTest::previousStampsAreLookedUpInTheStoredTable()
{
    ZoBuildVarnex owner;
    ZoCTimeFactory *factory = new ZoCTimeFactory(&owner);
    QHash<QString, quint32> expected;
    auto add = [&](const QString &file, const QByteArray &resource, quint32 stamp) {
        factory->addTimestamp(file, resource, stamp);
        // Uses the factory's own key function, so the expected keys have the stored form.
        expected.insert(ZoCTimeFactory::key(file, resource), stamp);
    };
    // Many keys spread over seven directories: i = 7 gives dir0/app7.desktop with stamp 1007.
    for (int i = 0; i < 3000; ++i) {
        add(QStringLiteral("dir%1/app%2.desktop").arg(i % 7).arg(i), "apps", quint32(1000 + i));
    }
    add(QStringLiteral("viewer.desktop"), "services", 11);
    add(QStringLiteral("viewer.desktop"), "apps", 22);
    add(QStringLiteral("viewer.desktop.old"), "apps", 23);
    add(QStringLiteral("/usr/share/applications/\u00e9diteur-\u6587\u5b57.desktop"), "apps", 33);
    add(QStringLiteral("Games/.directory"), "apps", 44);

    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    QDataStream str(&buffer);
    str.setVersion(ZoVarnexFormat::StreamVersion);
    str.writeRawData("header..", 8);
    factory->save(str);
    // Saved a second time only to learn where the table starts. The offset fits the first buffer
    // too, because both have eight bytes in front of the block and the same stamps.
    const StoredTable stored = saveAndParse(*factory);
    const QByteArray bytes = buffer.data();
    // The table is the last thing in the buffer, so this runs to the end and its last 8 bytes are
    // the terminator.
    const QByteArray table = bytes.mid(stored.timestampsOffset);

    ZoPreviousStamps stamps;
    // The bytes are passed by pointer. They are declared before the lookup object and so outlive
    // it.
    QVERIFY(stamps.load(table.constData(), table.size()));
    QCOMPARE(stamps.size(), expected.size());
    for (auto it = expected.constBegin(); it != expected.constEnd(); ++it) {
        // The first '|' divides the key: in "services|viewer.desktop" it is at 8. No resource name
        // used here contains one.
        const int separator = it.key().indexOf(QLatin1Char('|'));
        QCOMPARE(stamps.value(it.key().mid(separator + 1), it.key().left(separator).toLatin1()), it.value());
    }
    QCOMPARE(stamps.value(QStringLiteral("viewer.desktop"), "servicetypes"), 0u);
    // The beginning of a stored name is not a match, and neither is a stored file under another
    // resource, as the next line asks.
    QCOMPARE(stamps.value(QStringLiteral("viewer.deskto"), "apps"), 0u);
    QCOMPARE(stamps.value(QStringLiteral("dir0/app7.desktop"), "services"), 0u);
    // Neither list has to come in a given order, so both are sorted before they are compared.
    QStringList keys = stamps.keys();
    QStringList expectedKeys = expected.keys();
    std::sort(keys.begin(), keys.end());
    std::sort(expectedKeys.begin(), expectedKeys.end());
    QCOMPARE(keys, expectedKeys);
    QCOMPARE(stamps.pairsEndingWith(QStringLiteral(".directory")), (QHash<QString, quint32>{{QStringLiteral("apps|Games/.directory"), 44}}));

    // Cut before the terminator, or with a key length past the end: nothing is looked up.
    QVERIFY(!stamps.load(table.constData(), table.size() - 8));
    QVERIFY(stamps.isEmpty());
    QCOMPARE(stamps.value(QStringLiteral("viewer.desktop"), "apps"), 0u);
    QByteArray damaged = table;
    // The key length is stored with its highest byte first, so 0x7f in the second byte makes it at
    // least 0x7f0000, over eight million bytes and far past the end.
    damaged[1] = char(0x7f);
    QVERIFY(!stamps.load(damaged));
    // A failed load must also drop the table that was loaded before it.
    QVERIFY(stamps.isEmpty());
    // A copy of its own serves as the stored table does.
    QVERIFY(stamps.load(table));
    QCOMPARE(stamps.value(QStringLiteral("viewer.desktop"), "apps"), 22u);
}

ZO_ISOLATED_TEST_MAIN(ZoCTimeFactoryTest)
#include "tst_zoctimefactory.moc"

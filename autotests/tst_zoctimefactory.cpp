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

namespace
{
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
    str.writeRawData("header..", 8);
    factory.save(str);
    const qint64 end = buffer.pos();

    StoredTable table;
    buffer.seek(factory.offset());
    qint32 dictionaryOffset = 0;
    qint32 firstEntryOffset = 0;
    qint32 entryListOffset = 0;
    str >> dictionaryOffset >> firstEntryOffset >> entryListOffset >> table.timestampsOffset;
    buffer.seek(entryListOffset);
    str >> table.entryCount;
    buffer.seek(table.timestampsOffset);
    while (buffer.pos() < end) {
        QString key;
        quint32 stamp = 0;
        str >> key >> stamp;
        if (key.isNull()) {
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
    void emptyTableIsOnlyTheTerminator();
    void tableRoundTripsThroughABuild();
    void damagedTableGivesNothingToReuse();
};

void ZoCTimeFactoryTest::keysAndStamps()
{
    ZoBuildVarnex owner;
    ZoCTimeFactory *factory = new ZoCTimeFactory(&owner);
    factory->addTimestamp(QStringLiteral("viewer.desktop"), "services", 11);
    factory->addTimestamp(QStringLiteral("viewer.desktop"), "apps", 22);
    factory->addTimestamp(QStringLiteral("viewer.desktop"), "services", 33);
    QCOMPARE(factory->timestamp(QStringLiteral("viewer.desktop"), "services"), 33u);
    QCOMPARE(factory->timestamp(QStringLiteral("viewer.desktop"), "apps"), 22u);
    QCOMPARE(factory->timestamp(QStringLiteral("other.desktop"), "apps"), 0u);
    factory->removeTimestamp(QStringLiteral("viewer.desktop"), "apps");
    QCOMPARE(factory->timestamp(QStringLiteral("viewer.desktop"), "apps"), 0u);

    const StoredTable stored = saveAndParse(*factory);
    QCOMPARE(stored.entryCount, 0);
    QVERIFY(stored.terminated);
    QCOMPARE(stored.pairs.size(), 1);
    QCOMPARE(stored.pairs.first().first, QStringLiteral("services|viewer.desktop"));
    QCOMPARE(stored.pairs.first().second, 33u);
}

void ZoCTimeFactoryTest::emptyTableIsOnlyTheTerminator()
{
    ZoBuildVarnex owner;
    ZoCTimeFactory *factory = new ZoCTimeFactory(&owner);
    const StoredTable stored = saveAndParse(*factory);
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
    ZoVarnex::clearCaches();
    ZoCTimeFactory *reader = new ZoCTimeFactory(ZoVarnex::self());
    bool ok = false;
    const ZoCTimeFactory::Table table = reader->loadTimestamps(&ok);
    QVERIFY(ok);
    QCOMPARE(table.value(QStringLiteral("services|sub/plugin.desktop")),
             ZoBuildVarnex::calcResourceHash(QStringLiteral("zoservices5"), QStringLiteral("sub/plugin.desktop")));
    QVERIFY(table.value(QStringLiteral("servicetypes|application.desktop")) != 0);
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
        str->device()->seek(ZoVarnexFormat::factoryFieldsPosition(reader->offset()));
        *str >> timestampsOffset;
        ZoVarnex::clearCaches();
    }
    QVERIFY(timestampsOffset > 0);
    QVERIFY(QFile::resize(env.cacheFile(), timestampsOffset + 10));

    ZoCTimeFactory *reader = new ZoCTimeFactory(ZoVarnex::self());
    bool ok = true;
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Damaged timestamps table")));
    QVERIFY(reader->loadTimestamps(&ok).isEmpty());
    QVERIFY(!ok);
    ZoVarnex::clearCaches();
}

ZO_ISOLATED_TEST_MAIN(ZoCTimeFactoryTest)
#include "tst_zoctimefactory.moc"

/*
 * Times two lookups on synthetic data: a key in a dictionary saved to memory, and an entry created
 * from its offset in a cache file. Setup fills both stores once, and the timed blocks then only
 * read them. The dictionary and the cache file are independent, so the offsets of one mean nothing
 * in the other.
 */
#include "../autotests/varnexprobe/zovarnextestcache.h"
#include "zotestenvironment.h"

#include <QBuffer>
#include <QTest>

#include <memory>

// Each timed block makes CallsPerBlock calls, so the figure per iteration divided by it is the
// cost of one call.
namespace
{
constexpr int KeyCount = 10000;
// Must not exceed KeyCount or CacheEntries: the strides are integer quotients, here 10 and 5, and
// would fall to 0, repeating the first item.
constexpr int CallsPerBlock = 1000;
constexpr int CacheEntries = 5000;

QString keyName(int i)
{
    return QStringLiteral("org.example.application%1.desktop").arg(i);
}
}

class ZoVarnexBench : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void findString_data();
    void findString();
    void entryByOffset();
    void cleanupTestCase();

private:
    QBuffer m_buffer;
    // Works on m_buffer and is used by m_dict, so the three are declared in that order and
    // destroyed in reverse.
    QDataStream m_stream;
    std::unique_ptr<ZoVarnexDict> m_dict;
    std::unique_ptr<ZoTestEnvironment> m_env;
    std::unique_ptr<ZoVarnex> m_reader;
    TestFactory *m_factory = nullptr;
    QList<int> m_offsets;
};

void ZoVarnexBench::initTestCase()
{
    ZoVarnexDict dict;
    for (int i = 0; i < KeyCount; ++i) {
        auto *entry = new TestEntry(EntryTypeService, keyName(i), keyName(i), i);
        // Gives key 3 the offset 1024, for example. Starting at 1000 keeps offsets nonzero, since
        // findString counts 0 as not found.
        entry->setOffset(1000 + 8 * i);
        dict.add(keyName(i), ZoVarnexEntryPtr(entry));
    }
    m_buffer.open(QIODevice::ReadWrite);
    m_stream.setDevice(&m_buffer);
    m_stream.setVersion(QDataStream::Qt_5_2);
    // Fills the first four bytes, so the dictionary starts at position 4, where it is reopened
    // below.
    m_stream << qint32(0);
    dict.save(m_stream);
    m_dict.reset(new ZoVarnexDict(&m_stream, 4));

    m_env.reset(new ZoTestEnvironment);
    TestCacheLayout layout;
    QStringList names;
    for (int i = 0; i < CacheEntries; ++i) {
        names.append(keyName(i));
    }
    layout.factories.append({FactoryService, EntryTypeService, names});
    // The cache file has to be written before the reader is made and the factory lists its
    // entries.
    QVERIFY(writeTestCache(m_env->cacheFile(), layout));
    m_reader.reset(new ZoVarnex);
    m_factory = new TestFactory(FactoryService, EntryTypeService, m_reader.get());
    for (const ZoVarnexEntryPtr &entry : m_factory->allEntries()) {
        m_offsets.append(entry->offset());
    }
    QCOMPARE(m_offsets.size(), CacheEntries);
}

void ZoVarnexBench::findString_data()
{
    QTest::addColumn<bool>("present");
    QTest::newRow("hit") << true;
    QTest::newRow("miss") << false;
}

void ZoVarnexBench::findString()
{
    QFETCH(bool, present);
    QStringList keys;
    for (int i = 0; i < CallsPerBlock; ++i) {
        // Hits are spread over the whole range, keys 0, 10, 20 up to 9990. Misses share the
        // "org.example." prefix but match no stored key.
        keys.append(present ? keyName(i * (KeyCount / CallsPerBlock)) : QStringLiteral("org.example.absent%1").arg(i));
    }
    int found = 0;
    // Reset inside the block because its body can run many times; otherwise the count would pass
    // 1000.
    QBENCHMARK {
        found = 0;
        for (const QString &key : qAsConst(keys)) {
            found += m_dict->find_string(key) != 0 ? 1 : 0;
        }
    }
    if (present) {
        QCOMPARE(found, CallsPerBlock);
    }
    for (int i = 0; i < CallsPerBlock && present; ++i) {
        QCOMPARE(m_dict->find_string(keys.at(i)), 1000 + 8 * (i * (KeyCount / CallsPerBlock)));
    }
}

void ZoVarnexBench::entryByOffset()
{
    int valid = 0;
    QBENCHMARK {
        valid = 0;
        for (int i = 0; i < CallsPerBlock; ++i) {
            // The unique_ptr frees each entry, so the figure includes its destruction. A null
            // result counts as invalid.
            std::unique_ptr<ZoVarnexEntry> entry(m_factory->createEntry(m_offsets.at(i * (CacheEntries / CallsPerBlock))));
            valid += entry && entry->isValid() ? 1 : 0;
        }
    }
    QCOMPARE(valid, CallsPerBlock);
}

void ZoVarnexBench::cleanupTestCase()
{
    // The reader goes before the environment that supplied its cache file.
    m_reader.reset();
    m_env.reset();
}

ZO_ISOLATED_TEST_MAIN(ZoVarnexBench)
#include "tst_bench_zovarnex.moc"

#include "varnexprobe/zovarnextestcache.h"
#include "zotestchild.h"
#include "zotestenvironment.h"

#include <QFile>
#include <QRandomGenerator>
#include <QTest>

// Under the address sanitizer any single allocation above 64 MiB aborts the run: the caches here
// are a few kilobytes, so such an allocation could only come from trusting a damaged count.
#if defined(__SANITIZE_ADDRESS__)
extern "C" const char *__asan_default_options()
{
    return "max_allocation_size_mb=64:allocator_may_return_null=0";
}
#endif

namespace
{
// Small enough for an exhaustive sweep, big enough for collision lists in both dictionaries.
TestCacheLayout sweepLayout()
{
    TestCacheLayout layout;
    layout.resourceDirs.insert(QStringLiteral("/nowhere/zoservices5"), 1000);
    layout.extraFiles.insert(QStringLiteral("/nowhere/mimeapps.list"), 3000);
    layout.factories.append({FactoryServiceType, EntryTypeServiceType, testNames(QStringLiteral("t"), 9)});
    layout.factories.append({FactoryService, EntryTypeService, testNames(QStringLiteral("s"), 23)});
    return layout;
}

// Everything a client could ask of a damaged file. Returns whether every answer was consistent:
// entries found by name carry that name, entries of one factory have its type.
// One reader serves a whole sweep: closing it between files is what a client sees after a
// rebuild, and it keeps the sweep from paying for a configuration and a watcher per file.
bool readEverything(ZoVarnex &reader)
{
    ZoVarnexState::of(reader)->closeDatabase();
    reader.timeStamp();
    reader.allResourceDirs();
    bool consistent = true;
    for (const TestFactorySpec &f : sweepLayout().factories) {
        auto *factory = new TestFactory(f.id, f.type, &reader);
        for (const ZoVarnexEntryPtr &entry : factory->allEntries()) {
            consistent = consistent && entry->isType(f.type);
        }
        for (const QString &name : f.names) {
            const ZoVarnexEntryPtr found = factory->findByName(name);
            consistent = consistent && (!found || found->name() == name);
        }
        factory->findByName(QStringLiteral("absent"));
    }
    ZoVarnexState::of(reader)->closeDatabase();
    return consistent;
}

// readEverything() in a child process: a crash on a damaged file is that file's failure.
// Returns an empty text when the answers were consistent, else what went wrong.
QString readEverythingInChild(ZoVarnex &reader, MessageCounter &messages)
{
    const ZoChildResult result = zoRunInChild([&reader] { return readEverything(reader); });
    messages.add(result.warnings);
    return result.ok ? QString() : result.failure;
}

bool writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// The byte ranges that hold structure rather than entry bodies: the global header, each
// factory's header block, offset list and dictionary.
QList<QPair<int, int>> structureRanges(const QString &path, int fileSize)
{
    QList<QPair<int, int>> ranges;
    ZoVarnex reader;
    int headerEnd = fileSize;
    QList<TestFactory *> factories;
    for (const TestFactorySpec &f : sweepLayout().factories) {
        factories.append(new TestFactory(f.id, f.type, &reader));
        headerEnd = qMin(headerEnd, factories.last()->offset());
    }
    ranges.append({0, headerEnd});
    for (TestFactory *factory : factories) {
        ranges.append({factory->offset(), factory->firstEntryOffset()});
        ranges.append({factory->entryListOffset(), factory->dictionaryOffset()});
    }
    // The dictionaries run from their start to the next factory or the end of the file.
    QList<int> starts;
    for (TestFactory *factory : factories) {
        starts.append(factory->offset());
    }
    starts.append(fileSize);
    std::sort(starts.begin(), starts.end());
    for (TestFactory *factory : factories) {
        const int next = *std::upper_bound(starts.begin(), starts.end(), factory->dictionaryOffset());
        ranges.append({factory->dictionaryOffset(), next});
    }
    return ranges;
}
}

class ZoVarnexCorruptionTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void everyTruncation_data();
    void everyTruncation();
    void everyStructureByte();
    void randomBytesAnywhere();

private:
    QByteArray m_valid;
};

void ZoVarnexCorruptionTest::initTestCase()
{
    // The sweep is about the reader. With the library's builder a refused file would be
    // rebuilt for every mutation, and the sweep would read the rebuilt file instead.
    ZoVarnexPrivate::setBuilderHooks(nullptr, nullptr);
    ZoTestEnvironment env;
    QVERIFY(writeTestCache(env.cacheFile(), sweepLayout()));
    QFile file(env.cacheFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    m_valid = file.readAll();
    QVERIFY(m_valid.size() > 1000);
    ZoVarnex reader;
    QVERIFY(readEverything(reader));
}

void ZoVarnexCorruptionTest::everyTruncation_data()
{
    QTest::addColumn<QString>("strategy");
    QTest::newRow("mmap") << QStringLiteral("mmap");
    QTest::newRow("file") << QStringLiteral("file");
    QTest::newRow("sharedmem") << QStringLiteral("sharedmem");
}

void ZoVarnexCorruptionTest::everyTruncation()
{
    QFETCH(QString, strategy);
    ZoTestEnvironment env;
    ZoVarnex reader;
    ZoVarnexState::of(reader)->setStrategyFromString(strategy);
    MessageCounter messages;
    for (int length = 0; length < m_valid.size(); ++length) {
        QVERIFY(writeBytes(env.cacheFile(), m_valid.left(length)));
        const QString failure = readEverythingInChild(reader, messages);
        QVERIFY2(failure.isEmpty(), qPrintable(QStringLiteral("truncated at %1: %2").arg(length).arg(failure)));
    }
    QVERIFY(messages.warnings() > 0);
}

void ZoVarnexCorruptionTest::everyStructureByte()
{
    ZoTestEnvironment env;
    QVERIFY(writeBytes(env.cacheFile(), m_valid));
    const QList<QPair<int, int>> ranges = structureRanges(env.cacheFile(), m_valid.size());
    ZoVarnex reader;
    MessageCounter messages;
    int mutations = 0;
    for (const auto &range : ranges) {
        for (int pos = range.first; pos < range.second; ++pos) {
            const char original = m_valid.at(pos);
            // The values that turn lengths and offsets into the extremes: zero, tiny, the sign
            // bit, all ones, and the two one-bit flips of the original.
            for (char value : {char(0x00), char(0x01), char(0x7F), char(0x80), char(0xFF), char(original ^ 0x01),
                               char(original ^ 0x40)}) {
                if (value == original) {
                    continue;
                }
                QByteArray damaged = m_valid;
                damaged[pos] = value;
                QVERIFY(writeBytes(env.cacheFile(), damaged));
                const QString failure = readEverythingInChild(reader, messages);
                QVERIFY2(failure.isEmpty(),
                         qPrintable(QStringLiteral("byte %1 set to %2: %3").arg(pos).arg(uchar(value)).arg(failure)));
                ++mutations;
            }
        }
    }
    QVERIFY(mutations > 1000);
    QVERIFY(messages.warnings() > 0);
}

void ZoVarnexCorruptionTest::randomBytesAnywhere()
{
    ZoTestEnvironment env;
    QRandomGenerator random(20261222);
    ZoVarnex mapReader;
    ZoVarnex fileReader;
    ZoVarnexState::of(fileReader)->setStrategyFromString(QStringLiteral("file"));
    MessageCounter messages;
    for (int round = 0; round < 1500; ++round) {
        QByteArray damaged = m_valid;
        const int changes = 1 + int(random.bounded(4));
        for (int i = 0; i < changes; ++i) {
            damaged[int(random.bounded(damaged.size()))] = char(random.bounded(256));
        }
        QVERIFY(writeBytes(env.cacheFile(), damaged));
        const QString failure = readEverythingInChild(round % 3 == 0 ? fileReader : mapReader, messages);
        QVERIFY2(failure.isEmpty(), qPrintable(QStringLiteral("round %1: %2").arg(round).arg(failure)));
    }
}

ZO_ISOLATED_TEST_MAIN(ZoVarnexCorruptionTest)
#include "tst_zovarnexcorruption.moc"

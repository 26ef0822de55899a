/*
 * Checks the on-disk cache behind ZoVarnex by writing small cache files and reading them back
 * through the classes under test. Most tests set up a ZoTestEnvironment, write a layout with
 * writeTestCache(), create a ZoVarnex and look at its results and, through ZoVarnexState::of(), at
 * its internal state. The environment has to come before the cache object, because the file path
 * and the configuration are looked up in it. Hooks installed through BuilderHooks replace the real
 * builder and count their calls in s_rebuilds, the one piece of state that tests share. Language
 * and process exit are tested in the helper program zovarnexprobe.
 */
#include "varnexprobe/zovarnextestcache.h"
#include "zomimetypefactory.h"
#include "zoservicefactory.h"
#include "zoservicegroupfactory_p.h"
#include "zoservicetypefactory_p.h"
#include "zoconfiggroup.h"
#include "zosharedconfig.h"
#include "zotestenvironment.h"

#include <QBuffer>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <atomic>

namespace
{
// Reads every entry of the default cache through `owner`: by the offset list, by offset and by
// name. Returns what went wrong, or an empty text.
QString readWholeCache(ZoVarnex *owner)
{
    const TestCacheLayout layout = defaultTestCacheLayout();
    for (const TestFactorySpec &f : layout.factories) {
        // Not deleted here: a factory enters itself in the factories() list of its owner, and
        // closeDatabase() empties that list. Callers rely on this when they count the factories
        // afterwards.
        auto *factory = new TestFactory(f.id, f.type, owner);
        if (!factory->stream()) {
            return QStringLiteral("factory %1 not found").arg(int(f.id));
        }
        // The number is compared first, so a list that is too short is reported as such instead of
        // passing because the loop below has less to check.
        const ZoVarnexEntryList all = factory->allEntries();
        if (all.size() != f.names.size()) {
            return QStringLiteral("factory %1 lists %2 entries").arg(int(f.id)).arg(all.size());
        }
        for (const ZoVarnexEntryPtr &entry : all) {
            // Reads the same record a second time from its offset alone, so the list and the
            // direct access have to agree. The layout stores each path as "path/" plus the name,
            // which ties the two text fields together.
            ZoVarnexEntryPtr again(factory->createEntry(entry->offset()));
            if (!again || again->name() != entry->name() || again->entryPath() != QStringLiteral("path/") + entry->name()) {
                return QStringLiteral("entry at %1 reads differently").arg(entry->offset());
            }
        }
        // An entry's value is its index in the layout's name list, so a lookup that lands on a
        // neighbouring record is noticed even though it found something.
        for (int i = 0; i < f.names.size(); ++i) {
            const ZoVarnexEntryPtr found = factory->findByName(f.names.at(i));
            if (!found || static_cast<TestEntry *>(found.data())->value() != i) {
                return QStringLiteral("%1 not found by name").arg(f.names.at(i));
            }
        }
        // A lookup by hash can end at some existing record, so a name outside the layout must
        // still give null.
        if (factory->findByName(QStringLiteral("absent"))) {
            return QStringLiteral("an absent name was found");
        }
    }
    return QString();
}

// Returns the same words that the strategy setting uses, so tests can compare the result with the
// strategy text directly. A null device fails all three casts and gives "none".
const char *deviceKind(ZoVarnex &owner)
{
    ZoVarnexAbstractDevice *device = ZoVarnexState::of(owner)->m_device;
    if (dynamic_cast<ZoVarnexMmapDevice *>(device)) {
        return "mmap";
    }
    if (dynamic_cast<ZoVarnexMemFileDevice *>(device)) {
        return "sharedmem";
    }
    if (dynamic_cast<ZoVarnexFileDevice *>(device)) {
        return "file";
    }
    return "none";
}

// Atomic because a hook can run on a thread other than the one that reads the count, as in
// flagErrorRebuildsOnce().
std::atomic<int> s_rebuilds{0};

// Stands in for the builder: writes the default cache where the cache object looks for it.
bool writeDefaultCache(bool)
{
    // Counted before writing, so a build whose write fails is still seen as an attempt.
    ++s_rebuilds;
    return writeTestCache(ZoVarnex::absoluteFilePath(), defaultTestCacheLayout());
}

// Installs a builder hook for one scope and sets the count to zero, so each test counts only its
// own builds. The destructor puts back the null hooks that initTestCase() installed. Declare it
// after the environment and before the cache object: the cache object then goes first, while the
// hook is still in place.
struct BuilderHooks {
    explicit BuilderHooks(ZoVarnexPrivate::RecreateHook hook)
    {
        s_rebuilds = 0;
        ZoVarnexPrivate::setBuilderHooks(hook, nullptr);
    }
    ~BuilderHooks()
    {
        ZoVarnexPrivate::setBuilderHooks(nullptr, nullptr);
    }
};

// Stands in for a builder that writes a file this library refuses.
bool writeRefusedCache(bool)
{
    ++s_rebuilds;
    TestCacheLayout layout = defaultTestCacheLayout();
    // One below 305, the lowest version that versionRule() expects to be accepted.
    layout.version = 304;
    return writeTestCache(ZoVarnex::absoluteFilePath(), layout);
}

// Asks a helper process for its cache path under the given language. The variables are set only
// for the child, so the locale of the test process stays as it is. LC_ALL overrides the other
// locale variables, including any the child inherits. A timeout, a failed start or a nonzero exit
// code gives a null string, which callers must check before comparing two results.
QString probePath(ZoTestEnvironment &env, const QByteArray &language)
{
    QProcess probe;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("LC_ALL"), QString::fromLatin1(language));
    environment.insert(QStringLiteral("LANG"), QString::fromLatin1(language));
    probe.setProcessEnvironment(environment);
    probe.start(ZoTestEnvironment::binaryPath(QStringLiteral("zovarnexprobe")), {QStringLiteral("path")});
    if (!probe.waitForFinished(30000) || probe.exitCode() != 0) {
        return QString();
    }
    return QString::fromLocal8Bit(probe.readAllStandardOutput()).trimmed();
}
}

// Qt Test runs the private slots in the order of their declaration, with initTestCase() before the
// others. A slot whose name ends in _data fills the table for the slot of the same name, which
// then runs once per row.
class ZoVarnexTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void readBackThroughEachStrategy_data();
    void readBackThroughEachStrategy();
    void readFromSeveralThreads();
    void strategySetting_data();
    void strategySetting();
    void strategyFromEachSource_data();
    void strategyFromEachSource();
    void strategyFromConfiguration();
    void devicesFallBackToTheFile_data();
    void devicesFallBackToTheFile();
    void fileNameOverride();
    void fileNameDependsOnDirectoriesAndLanguage();
    void versionRule_data();
    void versionRule();
    void findFactoryInTable();
    void missingFactoryIsEmpty();
    void missingCacheWithoutBuilderHook();
    void missingCacheIsBuilt();
    void flagErrorRebuildsOnce();
    void headerAccessors();
    void entryOffsetListLimits_data();
    void entryOffsetListLimits();
    void builderFactoryKeepsOneEntryPerId();
    void entriesRenderedOnThreadsGiveTheSameBytes();
    void separatorPlaceholder();
    void replacedFileIsReopened();
    void heldFactoriesSurviveOtherFactories_data();
    void heldFactoriesSurviveOtherFactories();
    void heldFactoriesSurviveAFileThatAppears();
    void readingFactorySurvivesARefusedReopen();
    void selfDuringProcessExit();
};

void ZoVarnexTest::initTestCase()
{
    // These tests read files they wrote themselves; the library's own builder would replace
    // them whenever it finds them stale. Tests that need a builder install a stand-in.
    ZoVarnexPrivate::setBuilderHooks(nullptr, nullptr);
}

// Each strategy text doubles as the device name expected from deviceKind().
void ZoVarnexTest::readBackThroughEachStrategy_data()
{
    QTest::addColumn<QString>("strategy");
    QTest::newRow("mmap") << QStringLiteral("mmap");
    QTest::newRow("file") << QStringLiteral("file");
    QTest::newRow("sharedmem") << QStringLiteral("sharedmem");
}

// Reads the same file through each kind of device, then checks that the device really is the one
// asked for. Without that check a silent fallback to the plain file would pass, since the data
// read is the same.
void ZoVarnexTest::readBackThroughEachStrategy()
{
    QFETCH(QString, strategy);
    ZoTestEnvironment env;
    QVERIFY(writeTestCache(env.cacheFile(), defaultTestCacheLayout()));
    ZoVarnex reader;
    // Set before anything is read, so that the first opening of the file already uses it.
    ZoVarnexState::of(reader)->setStrategyFromString(strategy);
    const QString problem = readWholeCache(&reader);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(deviceKind(reader), qPrintable(strategy));
    QCOMPARE(reader.factories()->size(), 2);

    // An offset of the other factory holds the wrong type code: never handed out.
    auto *types = static_cast<TestFactory *>(reader.factories()->at(0));
    // readWholeCache() made one factory per factory of the layout, in the same order, which is why
    // positions 0 and 1 are the type and the service factory.
    auto *services = static_cast<TestFactory *>(reader.factories()->at(1));
    const int typeOffset = types->varnexDict()->find_string(QStringLiteral("type/3"));
    // find_string() gives 0 for a missing name. Without this check, createEntry() could return
    // null for lack of an offset and the type check would go untested.
    QVERIFY(typeOffset > 0);
    QVERIFY(!services->createEntry(typeOffset));

    // Closing has to empty the factory list as well as change the status; types and services must
    // not be used after this.
    ZoVarnexState::of(reader)->closeDatabase();
    QVERIFY(reader.factories()->isEmpty());
    QCOMPARE(ZoVarnexState::of(reader)->status, int(ZoVarnexPrivate::Closed));
}

// Six threads read one file at the same time, two for each strategy, each through the instance
// that self() gives it.
void ZoVarnexTest::readFromSeveralThreads()
{
    ZoTestEnvironment env;
    QVERIFY(writeTestCache(env.cacheFile(), defaultTestCacheLayout()));
    const QStringList strategies{QStringLiteral("mmap"), QStringLiteral("file"), QStringLiteral("sharedmem")};
    // Both vectors get their full size before a thread starts, and each thread writes only element
    // i, so no element is shared. Don't copy them while the threads run: a copy shares the data,
    // and the next write through operator[] would then detach and move it.
    QVector<QString> problems(6);
    QVector<ZoVarnex *> instances(6);
    QList<QThread *> threads;
    for (int i = 0; i < 6; ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and has to outlive the threads, which the waits below see to.
        threads.append(QThread::create([i, &strategies, &problems, &instances] {
            ZoVarnex *own = ZoVarnex::self();
            instances[i] = own;
            ZoVarnexState::of(own)->setStrategyFromString(strategies.at(i % 3));
            for (int round = 0; round < 20 && problems[i].isEmpty(); ++round) {
                problems[i] = readWholeCache(own);
                // Closing after every round makes the next one open the file again, so up to 20
                // openings per thread overlap with those of the others. It also empties the
                // factory list, which would otherwise grow each round.
                ZoVarnexState::of(own)->closeDatabase();
            }
        }));
    }
    for (QThread *t : threads) {
        t->start();
    }
    for (QThread *t : threads) {
        QVERIFY(t->wait(60000));
        delete t;
    }
    for (int i = 0; i < 6; ++i) {
        QVERIFY2(problems.at(i).isEmpty(), qPrintable(problems.at(i)));
        // Each thread must have had an instance of its own, different from that of the main
        // thread. The pointers are only compared here, since their threads have ended.
        QVERIFY(instances.at(i) != ZoVarnex::self());
        QCOMPARE(instances.count(instances.at(i)), 1);
    }
}

void ZoVarnexTest::strategySetting_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("expected");
    QTest::addColumn<bool>("warns");
    QTest::newRow("mmap") << QStringLiteral("mmap") << int(ZoVarnexPrivate::MapStrategy) << false;
    QTest::newRow("file") << QStringLiteral("file") << int(ZoVarnexPrivate::PlainFileStrategy) << false;
    QTest::newRow("sharedmem") << QStringLiteral("sharedmem") << int(ZoVarnexPrivate::SharedMemoryStrategy) << false;
    // Differs from a known word only in case, so it counts as unknown: it warns and leaves the
    // strategy as it was.
    QTest::newRow("case-sensitive") << QStringLiteral("File") << int(ZoVarnexPrivate::SharedMemoryStrategy) << true;
    QTest::newRow("empty changes nothing") << QString() << int(ZoVarnexPrivate::SharedMemoryStrategy) << false;
}

void ZoVarnexTest::strategySetting()
{
    QFETCH(QString, text);
    QFETCH(int, expected);
    QFETCH(bool, warns);
    ZoVarnex owner;
    // Starts from a value other than the default, MapStrategy. A text that is meant to change
    // nothing would otherwise look the same as one that resets the strategy.
    ZoVarnexState::of(owner)->strategy = ZoVarnexPrivate::SharedMemoryStrategy;
    if (warns) {
        // Has to come before the call that warns. Qt Test fails the test if the announced message
        // does not arrive, so this also proves that the warning is given.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Unknown varnex strategy: \"%1\"").arg(text)));
        ZoVarnexState::of(owner)->setStrategyFromString(text);
    } else {
        // The accepted texts and the empty one must pass without a warning, which ignoreMessage()
        // could not show.
        MessageCounter messages;
        ZoVarnexState::of(owner)->setStrategyFromString(text);
        QCOMPARE(messages.warnings(), 0);
    }
    QCOMPARE(ZoVarnexState::of(owner)->strategy, expected);
}

// File names are relative to the root of the test environment. The last row names no file, because
// its setting exists only in memory.
void ZoVarnexTest::strategyFromEachSource_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<bool>("unsaved");
    const QString configName = QCoreApplication::applicationName() + QStringLiteral("rc");
    QTest::newRow("the program's file") << QStringLiteral("home/.config/") + configName << false;
    QTest::newRow("the system's copy") << QStringLiteral("etc/xdg/") + configName << false;
    QTest::newRow("the shared globals") << QStringLiteral("home/.config/zoxglobals") << false;
    QTest::newRow("the system's globals") << QStringLiteral("etc/xdg/zoxglobals") << false;
    QTest::newRow("a change not yet written") << QString() << true;
}

// Wherever the default configuration gets the key from, a new cache object uses it; and with
// no file at all it keeps the default.
void ZoVarnexTest::strategyFromEachSource()
{
    QFETCH(QString, file);
    QFETCH(bool, unsaved);
    ZoTestEnvironment env;
    // Taken before any setting exists, so it proves the default. The temporary object lives until
    // the end of the full expression, long enough for its strategy to be read.
    QCOMPARE(ZoVarnexState::of(ZoVarnex())->strategy, int(ZoVarnexPrivate::MapStrategy));
    ZoSharedConfigPtr held;
    if (unsaved) {
        // Held so that the configuration object, and with it the unwritten entry, still exists
        // when the next cache object looks up its strategy.
        held = ZoSharedConfig::openConfig();
        ZoConfigGroup(held, "ZoVarnex").writeEntry("strategy", "file");
    } else {
        env.writeFile(file, "[ZoVarnex]\nstrategy=file\n");
    }
    QCOMPARE(ZoVarnexState::of(ZoVarnex())->strategy, int(ZoVarnexPrivate::PlainFileStrategy));
    if (held) {
        // Marked clean so that the entry made for this test is not written out when the
        // configuration object goes away.
        held->markAsClean();
    }
}

// Rewrites the program's configuration file between two cache objects. The second must see the new
// value, so the setting may not be remembered from the first. The last part follows the setting
// down to the device that reads the file.
void ZoVarnexTest::strategyFromConfiguration()
{
    ZoTestEnvironment env;
    const QString configName = QCoreApplication::applicationName() + QStringLiteral("rc");
    env.writeFile(QStringLiteral("home/.config/") + configName, "[ZoVarnex]\nstrategy=file\n");
    QCOMPARE(ZoVarnexState::of(ZoVarnex())->strategy, int(ZoVarnexPrivate::PlainFileStrategy));
    env.writeFile(QStringLiteral("home/.config/") + configName, "[ZoVarnex]\nstrategy=sharedmem\n");
    QCOMPARE(ZoVarnexState::of(ZoVarnex())->strategy, int(ZoVarnexPrivate::SharedMemoryStrategy));
    QVERIFY(writeTestCache(env.cacheFile(), defaultTestCacheLayout()));
    ZoVarnex reader;
    const QString problem = readWholeCache(&reader);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QCOMPARE(deviceKind(reader), "sharedmem");
}

// Both strategies need content to work on, and a file of zero bytes has none to map or copy.
void ZoVarnexTest::devicesFallBackToTheFile_data()
{
    QTest::addColumn<QString>("strategy");
    QTest::newRow("mmap of an empty file") << QStringLiteral("mmap");
    QTest::newRow("shared memory of an empty file") << QStringLiteral("sharedmem");
}

void ZoVarnexTest::devicesFallBackToTheFile()
{
    QFETCH(QString, strategy);
    ZoTestEnvironment env;
    // Has to be the path that env.cacheFile() names; otherwise the reader would meet a missing
    // file instead of an empty one.
    env.writeFile(QStringLiteral("home/.cache/zovarnex5test"), QByteArray());
    ZoVarnex reader;
    ZoVarnexState::of(reader)->setStrategyFromString(strategy);
    // The check fails because an empty file holds no version, yet the file has been opened: the
    // status is VersionRefused and a plain file device is in place.
    QVERIFY(!ZoVarnexState::of(reader)->checkDatabase(ZoVarnexPrivate::DoNothingIfMissing));
    QCOMPARE(ZoVarnexState::of(reader)->status, int(ZoVarnexPrivate::VersionRefused));
    QCOMPARE(deviceKind(reader), "file");
}

// Covers both ways to a path: given by the environment, or computed from the cache directory, the
// language and the data directories.
void ZoVarnexTest::fileNameOverride()
{
    ZoTestEnvironment env;
    QCOMPARE(ZoVarnex::absoluteFilePath(), env.cacheFile());

    // Laid over the first environment for the rest of the test. The two are destroyed in reverse
    // order, so the inner one is undone first.
    ZoTestEnvironment computed(ZoTestEnvironment::NoCacheOverride);
    const QString unsetName = ZoVarnex::absoluteFilePath();
    // A variable that is set but empty must count as not set, so the computed name stays the same.
    computed.setEnv("ZOXVARNEX", QByteArray(""));
    QCOMPARE(ZoVarnex::absoluteFilePath(), unsetName);

    // The contract of the name: language and the digest of the data directories, '/' as '_'.
    const QString dataDirs = computed.dataHome() + QLatin1Char(':') + computed.dataDir();
    // The user's data directory comes first and the order matters, since the digest is taken over
    // the joined text. A SHA-1 digest has 20 bytes, which gives 28 characters in Base64.
    const QByteArray digest = QCryptographicHash::hash(dataDirs.toUtf8(), QCryptographicHash::Sha1).toBase64();
    QString suffix = QLatin1Char('_') + QLocale().bcp47Name() + QLatin1Char('_') + QString::fromLatin1(digest);
    // Base64 text can contain '/', which would split the file name into directories. Only the
    // suffix is changed, because the cache directory in front of it needs its separators.
    suffix.replace(QLatin1Char('/'), QLatin1Char('_'));
    QCOMPARE(unsetName, computed.cacheHome() + QStringLiteral("/zovarnex5") + suffix);
}

// Changes one input of the name at a time: first the language, in a helper process, then the
// directory list, in this one.
void ZoVarnexTest::fileNameDependsOnDirectoriesAndLanguage()
{
    ZoTestEnvironment env(ZoTestEnvironment::NoCacheOverride);
    const QString here = ZoVarnex::absoluteFilePath();
    const QString first = probePath(env, "C");
    QVERIFY(!first.isEmpty());
    // A second run under the same language must give the same name; otherwise processes would not
    // find each other's cache.
    QCOMPARE(probePath(env, "C"), first);
    // Holds only while the test process itself runs under the C locale.
    QCOMPARE(first, here);
    const QString german = probePath(env, "de_DE.UTF-8");
    QVERIFY(!german.isEmpty());
    QVERIFY(german != first);

    // The language is unchanged here, so only the longer directory list can make the name differ.
    env.setEnv("XDG_DATA_DIRS", QFile::encodeName(env.dataDir() + QStringLiteral(":/opt/share")));
    QVERIFY(ZoVarnex::absoluteFilePath() != here);
}

// The rows surround the lower bound: 304 is just under it, 305 meets it, and 306 shows that newer
// versions are accepted too. With -305, a check that ignored the sign would wrongly pass.
void ZoVarnexTest::versionRule_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("304 refused") << 304 << false;
    QTest::newRow("305 accepted") << 305 << true;
    QTest::newRow("306 accepted") << 306 << true;
    QTest::newRow("negative refused") << -305 << false;
}

void ZoVarnexTest::versionRule()
{
    QFETCH(int, version);
    QFETCH(bool, accepted);
    ZoTestEnvironment env;
    TestCacheLayout layout = defaultTestCacheLayout();
    layout.version = version;
    QVERIFY(writeTestCache(env.cacheFile(), layout));
    ZoVarnex reader;
    QCOMPARE(ZoVarnexState::of(reader)->checkDatabase(ZoVarnexPrivate::DoNothingIfMissing), accepted);
    QCOMPARE(ZoVarnexState::of(reader)->status, int(accepted ? ZoVarnexPrivate::Ready : ZoVarnexPrivate::VersionRefused));
    // The invariant the table readers rely on: the stream stands behind the version.
    if (accepted) {
        QCOMPARE(reader.stream()->device()->pos(), ZoVarnexFormat::FactoryTablePosition);
    }
}

// Looks up factories in a table whose order differs from the numeric order of the ids, and
// compares the result with offsets read straight from the file, without the code under test.
void ZoVarnexTest::findFactoryInTable()
{
    ZoTestEnvironment env;
    TestCacheLayout layout = defaultTestCacheLayout();
    layout.factories.clear();
    const QList<ZoVarnexFactoryId> ids{FactoryServiceType, FactoryMimeType, FactoryServiceGroup, FactoryService,
                                       FactoryTimestamps};
    for (ZoVarnexFactoryId id : ids) {
        layout.factories.append({id, ZoVarnexType(int(id) == 100 ? 0 : int(id)), testNames(QStringLiteral("e"), 3)});
    }
    QVERIFY(writeTestCache(env.cacheFile(), layout));

    // The table as stored: (id, offset) pairs behind the version.
    QFile file(env.cacheFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QDataStream raw(&file);
    qint32 version, id, offset;
    raw >> version;
    QMap<int, int> table;
    // The table ends with an id of 0 that has no offset behind it. With five factories, the
    // version takes 4 bytes, the pairs 5 * 8 and the final id 4, so 48 bytes are read. At the end
    // of a file that is too short, QDataStream gives 0 as well, which also ends the loop.
    for (raw >> id; id != 0; raw >> id) {
        raw >> offset;
        table.insert(id, offset);
    }
    // The map is keyed by id, so an id stored twice would make it smaller than five.
    QCOMPARE(table.size(), 5);

    ZoVarnex reader;
    QDataStream *s = reader.findFactory(FactoryService);
    QVERIFY(s);
    // findFactory() hands out the shared stream positioned at the start of the factory's block,
    // not a stream of its own.
    QCOMPARE(s->device()->pos(), qint64(table.value(FactoryService)));
    // The table holds no id 5. The text must match to the letter, including the blank before the
    // closing bracket.
    QTest::ignoreMessage(QtWarningMsg, "Error, ZoVarnexFactory (id = 5 ) not found!");
    QVERIFY(!reader.findFactory(ZoVarnexFactoryId(5)));
}

// A factory that the file does not contain must act as an empty one, so callers can use it without
// asking first. It warns twice: when it is made, and when its dictionary is searched.
void ZoVarnexTest::missingFactoryIsEmpty()
{
    ZoTestEnvironment env;
    QVERIFY(writeTestCache(env.cacheFile(), defaultTestCacheLayout()));
    ZoVarnex reader;
    QTest::ignoreMessage(QtWarningMsg, "Error, ZoVarnexFactory (id = 6 ) not found!");
    auto *mime = new TestFactory(FactoryMimeType, EntryTypeMimeType, &reader);
    QVERIFY(!mime->stream());
    QVERIFY(mime->isEmpty());
    QVERIFY(mime->allEntries().isEmpty());
    QTest::ignoreMessage(QtWarningMsg, "No zovarnex database available! Tried running zobuildvarnex5 ?");
    // An offset of 0 means not found, here because the dictionary has no data at all.
    QCOMPARE(mime->varnexDict()->find_string(QStringLiteral("text/plain")), 0);
    // The factory is listed with its owner although it has no stream, so closing takes care of it
    // too.
    QCOMPARE(reader.factories()->size(), 1);
}

// With no builder to call, even RecreateIfMissing can only report failure. The lookups must fail
// quietly too, and none of the calls may leave a file behind.
void ZoVarnexTest::missingCacheWithoutBuilderHook()
{
    ZoTestEnvironment env;
    ZoVarnex reader;
    QVERIFY(!ZoVarnexState::of(reader)->checkDatabase(ZoVarnexPrivate::RecreateIfMissing));
    QVERIFY(!ZoVarnex::isAvailable());
    QVERIFY(!reader.findFactory(FactoryService));
    ZoVarnexType type;
    QVERIFY(!reader.findEntry(100, type));
    QVERIFY(!QFile::exists(env.cacheFile()));
}

void ZoVarnexTest::missingCacheIsBuilt()
{
    ZoTestEnvironment env;
    BuilderHooks hooks(writeDefaultCache);
    ZoVarnex reader;
    // The same object is asked twice on purpose: a first failure must not keep it from building
    // and opening the file when the second call permits that.
    QVERIFY(!ZoVarnexState::of(reader)->checkDatabase(ZoVarnexPrivate::DoNothingIfMissing));
    QCOMPARE(s_rebuilds.load(), 0);
    QVERIFY(ZoVarnexState::of(reader)->checkDatabase(ZoVarnexPrivate::RecreateIfMissing));
    QCOMPARE(s_rebuilds.load(), 1);
    QCOMPARE(ZoVarnexState::of(reader)->status, int(ZoVarnexPrivate::Ready));
    const QString problem = readWholeCache(&reader);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    // A fresh cache is not stale: no second build.
    QCOMPARE(s_rebuilds.load(), 1);
}

void ZoVarnexTest::flagErrorRebuildsOnce()
{
    ZoTestEnvironment env;
    BuilderHooks hooks(writeDefaultCache);
    // On a thread of its own, since the repair happens once per instance and thread.
    int warnings = 0;
    QThread *thread = QThread::create([&warnings] {
        MessageCounter messages;
        ZoVarnex::flagError();
        // Both calls warn, but only the first rebuilds, hence two warnings and one build. Without
        // that limit, a file that stays damaged would be rebuilt on every error.
        ZoVarnex::flagError();
        // A plain int is enough, because the main thread reads it only after wait() has returned.
        warnings = messages.warnings();
    });
    thread->start();
    QVERIFY(thread->wait(30000));
    delete thread;
    QCOMPARE(warnings, 2);
    QCOMPARE(s_rebuilds.load(), 1);
    QVERIFY(QFile::exists(env.cacheFile()));
}

void ZoVarnexTest::headerAccessors()
{
    ZoTestEnvironment env;
    TestCacheLayout layout = defaultTestCacheLayout();
    // Stored in milliseconds, while timeStamp() gives whole seconds: 1700000000123 / 1000 is
    // 1700000000, with the 123 ms dropped.
    layout.timeStamp = 1700000000123LL;
    layout.language = QStringLiteral("de-DE");
    // Has its top bit set, so it would not survive a detour through a signed value that is
    // range-checked or widened.
    layout.updateSignature = 0xDEADBEEF;
    layout.resourceDirs.clear();
    // Inserted in reverse order, since allResourceDirs() is expected to come back sorted by path.
    // The numbers are the stamps kept for each directory.
    layout.resourceDirs.insert(QStringLiteral("/b/dir"), 5);
    layout.resourceDirs.insert(QStringLiteral("/a/dir"), 6);
    QVERIFY(writeTestCache(env.cacheFile(), layout));
    ZoVarnex reader;
    QCOMPARE(reader.timeStamp(), quint32(1700000000));
    QCOMPARE(reader.updateSignature(), quint32(0xDEADBEEF));
    QCOMPARE(reader.language(), QStringLiteral("de-DE"));
    QCOMPARE(reader.allResourceDirs(), (QStringList{QStringLiteral("/a/dir"), QStringLiteral("/b/dir")}));
    QCOMPARE(ZoVarnexState::of(reader)->resourceDirStamps.value(QStringLiteral("/b/dir")), qint64(5));

    // The stream is shared with the table lookups, so reading the header must leave it where they
    // expect to start.
    reader.stream()->device()->seek(ZoVarnexFormat::FactoryTablePosition);
    const ZoVarnexPrivate::DatabaseHeader header = ZoVarnexState::of(reader)->readVarnexHeader();
    QCOMPARE(reader.stream()->device()->pos(), ZoVarnexFormat::FactoryTablePosition);
    QCOMPARE(header.dataDirectories, env.dataHome() + QLatin1Char(':') + env.dataDir());
    QCOMPARE(header.timeStamp, 1700000000123LL);

    // A close forgets the header time but keeps the language until a header is read again.
    ZoVarnexState::of(reader)->closeDatabase();
    QCOMPARE(ZoVarnexState::of(reader)->headerTimeStamp, qint64(0));
    QCOMPARE(ZoVarnexState::of(reader)->language, QStringLiteral("de-DE"));
}

void ZoVarnexTest::entryOffsetListLimits_data()
{
    QTest::addColumn<int>("entries");
    QTest::addColumn<qint32>("storedCount"); // 0: as written
    QTest::addColumn<int>("expected");
    // 8192 is no upper limit: this row and the next, with 10000 entries, must both be read in
    // full.
    QTest::newRow("8192 entries are read") << 8192 << 0 << 8192;
    QTest::newRow("more than 8192 entries are read too") << 10000 << 0 << 10000;
    QTest::newRow("a negative count is damage") << 3 << -1 << 0;
    // The file has only three entries, so a list of 4000 offsets would run past its end.
    QTest::newRow("a count past the end is damage") << 3 << 4000 << 0;
}

// Writes a sound file and, for the damaged rows, overwrites just the count in front of the entry
// list. Damage must give an empty list and two warnings, not a partial list.
void ZoVarnexTest::entryOffsetListLimits()
{
    QFETCH(int, entries);
    QFETCH(qint32, storedCount);
    QFETCH(int, expected);
    ZoTestEnvironment env;
    TestCacheLayout layout = defaultTestCacheLayout();
    layout.factories = {{FactoryService, EntryTypeService, testNames(QStringLiteral("s"), entries)}};
    QVERIFY(writeTestCache(env.cacheFile(), layout));
    if (storedCount != 0) {
        int listOffset = 0;
        {
            // The block ends the life of this object before the file is changed, so the damage is
            // not done under a reader that has the file open.
            ZoVarnex probe;
            listOffset = TestFactory(FactoryService, EntryTypeService, &probe).entryListOffset();
            // The factory above was a temporary and is already destroyed, but its address can
            // still be in the list. Emptying the list leaves probe no such pointer to follow when
            // it closes.
            probe.factories()->clear();
        }
        // Goes out of scope at the end of this branch, which closes the file and writes out its
        // buffer before the reader opens it.
        QFile file(env.cacheFile());
        QVERIFY(file.open(QIODevice::ReadWrite));
        // The list begins with its count, so these four bytes replace the count and leave the
        // offsets behind it alone.
        file.seek(listOffset);
        QDataStream(&file) << storedCount;
    }
    ZoVarnex reader;
    auto *factory = new TestFactory(FactoryService, EntryTypeService, &reader);
    if (expected == 0) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("error detected in factory")));
        QTest::ignoreMessage(QtWarningMsg, "ERROR: ZoVarnex database corruption!");
    }
    QCOMPARE(factory->allEntries().size(), expected);
}

// Fills a factory the way the builder does, with no file to read from, and checks the block it
// writes. Two entries share the name "same", so the second must replace the first in both the
// dictionary and the output.
void ZoVarnexTest::builderFactoryKeepsOneEntryPerId()
{
    ZoTestEnvironment env;
    TestBuilderOwner owner;
    auto *factory = new TestFactory(FactoryService, EntryTypeService, &owner);
    QVERIFY(!factory->stream());
    factory->addEntry(ZoVarnexEntryPtr(new TestEntry(EntryTypeService, QStringLiteral("a"), QStringLiteral("same"), 1)));
    factory->addEntry(ZoVarnexEntryPtr(new TestEntry(EntryTypeService, QStringLiteral("b"), QStringLiteral("same"), 2)));
    QCOMPARE(factory->varnexDict()->count(), 1u);

    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    QDataStream s(&buffer);
    s.setVersion(QDataStream::Qt_5_2);
    // Puts four bytes in front, so the block starts at 4 and an offset counted from the block
    // instead of from the file would show.
    s << qint32(0x12345678);
    factory->save(s);
    QCOMPARE(factory->offset(), 4);
    // The first entry right behind the block's header; the dictionary right behind the list of
    // the one entry.
    QCOMPARE(factory->firstEntryOffset(), ZoVarnexFormat::factoryFieldsPosition(factory->offset()));
    // Order within the block: entries, then the list of their offsets, then the dictionary.
    QVERIFY(factory->entryListOffset() > factory->firstEntryOffset());
    QCOMPARE(factory->dictionaryOffset(),
             factory->entryListOffset() + ZoVarnexFormat::EntryListCountSize + ZoVarnexFormat::EntryListOffsetSize);
    // The header written last holds the final offsets.
    buffer.seek(factory->offset());
    qint32 dict, first, list;
    s >> dict >> first >> list;
    QCOMPARE((QList<int>{dict, first, list}),
             (QList<int>{factory->dictionaryOffset(), factory->firstEntryOffset(), factory->entryListOffset()}));
    // A record starts with its type and its path. The path is "b", so the entry added last is the
    // one that was kept.
    buffer.seek(first);
    qint32 type;
    QString path;
    s >> type >> path;
    QCOMPARE(type, qint32(EntryTypeService));
    QCOMPARE(path, QStringLiteral("b"));
}

void ZoVarnexTest::entriesRenderedOnThreadsGiveTheSameBytes()
{
    // A factory large enough for its entries to be rendered in batches on several threads
    // writes what the same factory writes one entry after the other, with the same positions.
    class IndependentFactory : public TestFactory
    {
    public:
        IndependentFactory(ZoVarnex *owner, bool independent)
            : TestFactory(FactoryService, EntryTypeService, owner)
        {
            setEntriesSaveIndependently(independent);
        }
    };
    ZoTestEnvironment env;
    TestBuilderOwner owner;
    auto *sequential = new IndependentFactory(&owner, false);
    auto *parallel = new IndependentFactory(&owner, true);
    // Each factory needs entry objects of its own, because saving stores the position in the
    // entry. They are kept here so that the positions can be compared afterwards.
    std::vector<ZoVarnexEntryPtr> entriesOf[2];
    // Several batches, the last one partial; records of different lengths.
    for (int i = 0; i < 5000; ++i) {
        const QString path = QStringLiteral("dir%1/app%2.desktop").arg(i % 17).arg(i);
        // The text changes in length from one record to the next: for i = 100 it is ten times 'w'
        // (100 % 90 = 10, 100 % 26 = 22) followed by "100". The number at the end keeps the names
        // unique, even where the letters are missing, as for i = 90.
        const QString name = QString(i % 90, QLatin1Char('a' + i % 26)) + QString::number(i);
        for (int which = 0; which < 2; ++which) {
            entriesOf[which].emplace_back(new TestEntry(EntryTypeService, path, name, i));
            (which == 0 ? static_cast<TestFactory *>(sequential) : parallel)->addEntry(entriesOf[which].back());
        }
    }
    QByteArray bytes[2];
    TestFactory *factories[2] = {sequential, parallel};
    for (int which = 0; which < 2; ++which) {
        QBuffer buffer(&bytes[which]);
        buffer.open(QIODevice::ReadWrite);
        QDataStream s(&buffer);
        s.setVersion(QDataStream::Qt_5_2);
        s << qint32(0x12345678);
        factories[which]->save(s);
    }
    // The sizes come first because a difference there gives a readable message; QVERIFY then
    // compares the content without printing it.
    QCOMPARE(bytes[1].size(), bytes[0].size());
    QVERIFY(bytes[1] == bytes[0]);
    for (size_t i = 0; i < entriesOf[0].size(); ++i) {
        // An entry that was not saved has the offset 0, so this shows that the threaded way sets
        // the positions too.
        QVERIFY(entriesOf[1][i]->offset() > 0);
        QCOMPARE(entriesOf[1][i]->offset(), entriesOf[0][i]->offset());
    }

    // An entry that cannot give its record fails the save, which still comes to its end: the
    // threads rendering ahead of it and the one writing do not wait for each other for ever.
    class FailingPrivate : public TestEntryPrivate
    {
    public:
        using TestEntryPrivate::TestEntryPrivate;
        void save(QDataStream &s) override
        {
            // Writes no bytes and only marks the stream. A QDataStream keeps its first error until
            // the status is reset.
            s.setStatus(QDataStream::WriteFailed);
        }
    };
    class FailingEntry : public ZoVarnexEntry
    {
    public:
        explicit FailingEntry(const QString &path)
            : ZoVarnexEntry(*new FailingPrivate(EntryTypeService, path, path, 0))
        {
        }
    };
    // The failure is placed at the first entry, in the middle and at the last one, so that it
    // meets the writing thread with much, some or no work still ahead.
    for (int failingAt : {0, 2500, 4999}) {
        auto *failing = new IndependentFactory(&owner, true);
        for (int i = 0; i < 5000; ++i) {
            const QString path = QStringLiteral("app%1.desktop").arg(i);
            failing->addEntry(i == failingAt ? ZoVarnexEntryPtr(new FailingEntry(path))
                                             : ZoVarnexEntryPtr(new TestEntry(EntryTypeService, path, path, i)));
        }
        QByteArray failed;
        QBuffer buffer(&failed);
        buffer.open(QIODevice::ReadWrite);
        QDataStream s(&buffer);
        s.setVersion(QDataStream::Qt_5_2);
        failing->save(s);
        // The error has to reach the stream passed to save(), whichever thread rendered the entry.
        // If the threads waited for each other, the test would hang before this line.
        QCOMPARE(s.status(), QDataStream::WriteFailed);
    }
}

// An entry made without arguments serves as a separator and is not valid. A real entry matches its
// own type and the base type but no sibling type, uses its name as storage id, and has the offset
// 0 until it is saved.
void ZoVarnexTest::separatorPlaceholder()
{
    ZoVarnexEntry separator;
    QVERIFY(separator.isSeparator());
    QVERIFY(!separator.isValid());
    TestEntry entry(EntryTypeService, QStringLiteral("p"), QStringLiteral("n"), 0);
    QVERIFY(!entry.isSeparator());
    QVERIFY(entry.isType(EntryTypeService));
    QVERIFY(entry.isType(EntryTypeBase));
    QVERIFY(!entry.isType(EntryTypeServiceType));
    QCOMPARE(entry.storageId(), entry.name());
    QCOMPARE(entry.offset(), 0);
}

void ZoVarnexTest::replacedFileIsReopened()
{
    ZoTestEnvironment env;
    QVERIFY(writeTestCache(env.cacheFile(), defaultTestCacheLayout()));
    const int savedInterval = zovarnex_ms_between_checks;
    // With no interval between checks, each call to ensureCacheValid() looks at the file instead
    // of trusting a recent result.
    zovarnex_ms_between_checks = 0;
    ZoVarnex reader;
    reader.ensureCacheValid();
    QCOMPARE(ZoVarnexState::of(reader)->status, int(ZoVarnexPrivate::Ready));

    TestCacheLayout layout = defaultTestCacheLayout();
    layout.updateSignature = 99;
    QVERIFY(writeTestCache(env.cacheFile(), layout));
    QFile file(env.cacheFile());
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Both files can be written within the resolution of the file time, so the second is moved 10
    // seconds ahead to be told apart from the first.
    QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(10), QFileDevice::FileModificationTime));
    file.close();

    reader.ensureCacheValid();
    // ensureCacheValid() only closes the outdated file. The next accessor opens the new one, which
    // is why the signature read below is 99.
    QCOMPARE(ZoVarnexState::of(reader)->status, int(ZoVarnexPrivate::Closed));
    QCOMPARE(reader.updateSignature(), quint32(99));
    zovarnex_ms_between_checks = savedInterval;
}

// In none of the three cases does the file become readable; they differ in whether it is missing
// or refused and whether a builder is called.
void ZoVarnexTest::heldFactoriesSurviveOtherFactories_data()
{
    QTest::addColumn<int>("version"); // 0: no file
    QTest::addColumn<bool>("builder");
    QTest::newRow("missing, no builder") << 0 << false;
    QTest::newRow("refused, no builder") << 304 << false;
    QTest::newRow("missing, builder writes a refused file") << 0 << true;
}

// Every factory constructor re-opens a file that could not be read; callers hold one factory
// while they obtain another (a group with its services, a MIME type with its offers).
void ZoVarnexTest::heldFactoriesSurviveOtherFactories()
{
    QFETCH(int, version);
    QFETCH(bool, builder);
    ZoTestEnvironment env;
    if (version != 0) {
        TestCacheLayout layout = defaultTestCacheLayout();
        layout.version = version;
        QVERIFY(writeTestCache(env.cacheFile(), layout));
    }
    BuilderHooks hooks(builder ? writeRefusedCache : nullptr);
    ZoVarnex reader;
    ZoVarnexPrivate *d = ZoVarnexState::of(reader);
    // All four are fetched before the first is used, so each later constructor had its chance to
    // open the file again and drop the factories made before it.
    ZoServiceTypeFactory *types = d->serviceTypeFactory();
    ZoServiceGroupFactory *groups = d->serviceGroupFactory();
    ZoServiceFactory *services = d->serviceFactory();
    ZoMimeTypeFactory *mimeTypes = d->mimeTypeFactory();
    QVERIFY(d->status != ZoVarnexPrivate::Ready);

    QVERIFY(types->listServiceTypes().isEmpty());
    QVERIFY(!types->serviceTypeByName(QStringLiteral("Application")));
    QVERIFY(!groups->groupByPath(QStringLiteral("/"), true));
    QVERIFY(mimeTypes->entryOffsetOf(QStringLiteral("text/plain")) <= 0);
    QVERIFY(services->allEntries().isEmpty());
    // While nothing can be read, the same empty factories are handed out again.
    QCOMPARE(d->serviceTypeFactory(), types);
    QCOMPARE(d->serviceGroupFactory(), groups);
    QCOMPARE(d->serviceFactory(), services);
    QCOMPARE(d->mimeTypeFactory(), mimeTypes);
    // One factory of each kind; asking again added no duplicates.
    QCOMPARE(reader.factories()->size(), 4);
    if (builder) {
        QVERIFY(s_rebuilds.load() > 0);
    }
}

void ZoVarnexTest::heldFactoriesSurviveAFileThatAppears()
{
    ZoTestEnvironment env;
    ZoVarnex reader;
    auto *early = new TestFactory(FactoryServiceType, EntryTypeServiceType, &reader);
    QVERIFY(!early->stream());

    // Written by another process: the next factory reads it, the one held stays empty and alive
    // until the database closes.
    QVERIFY(writeTestCache(env.cacheFile(), defaultTestCacheLayout()));
    // Its constructor tries the file again, which now succeeds, so the status changes while early
    // is still held.
    auto *late = new TestFactory(FactoryService, EntryTypeService, &reader);
    QVERIFY(late->stream());
    QVERIFY(late->findByName(QStringLiteral("service-1")));
    QVERIFY(early->allEntries().isEmpty());
    QVERIFY(!early->findByName(QStringLiteral("type/1")));
    // The factory made without a file has left the list, so later lookups don't meet it. It is
    // kept among the retired factories until the close below, since callers may still hold it.
    QCOMPARE(*reader.factories(), QList<ZoVarnexFactory *>{late});

    ZoVarnexState::of(reader)->closeDatabase();
    QVERIFY(reader.factories()->isEmpty());
    QVERIFY(ZoVarnexState::of(reader)->retiredFactories.isEmpty());
}

// A factory that is reading from one open file must go on working after a later factory has made
// the owner open the file again.
void ZoVarnexTest::readingFactorySurvivesARefusedReopen()
{
    ZoTestEnvironment env;
    QVERIFY(writeTestCache(env.cacheFile(), defaultTestCacheLayout()));
    ZoVarnex reader;
    ZoVarnexState::of(reader)->setStrategyFromString(QStringLiteral("mmap"));
    auto *types = new TestFactory(FactoryServiceType, EntryTypeServiceType, &reader);
    QVERIFY(types->stream());
    const int offset = types->varnexDict()->find_string(QStringLiteral("type/2"));
    QVERIFY(offset > 0);

    // Rewritten in place with a refused version: the mapping shows it, the version check of
    // the next factory fails and the file is opened anew.
    {
        QFile file(env.cacheFile());
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Only the version at the start is overwritten. The rest of the file keeps its bytes and
        // positions, so the offsets the first factory knows still hold.
        QDataStream(&file) << qint32(304);
    }
    auto *services = new TestFactory(FactoryService, EntryTypeService, &reader);
    QVERIFY(!services->stream());
    QCOMPARE(ZoVarnexState::of(reader)->status, int(ZoVarnexPrivate::VersionRefused));
    // The held factory still reads its dictionary through the device it was made on.
    QCOMPARE(types->varnexDict()->find_string(QStringLiteral("type/2")), offset);
    // The file opened first is set aside instead of closed, because the held factory reads through
    // it. closeDatabase() finally lets it go, after which that factory must not be used.
    QCOMPARE(ZoVarnexState::of(reader)->retiredFiles.size(), 1);
    ZoVarnexState::of(reader)->closeDatabase();
    QVERIFY(ZoVarnexState::of(reader)->retiredFiles.isEmpty());
}

// Globals of a client are destroyed after the cache's holder and still call
// self()->ensureCacheValid() and friends.
void ZoVarnexTest::selfDuringProcessExit()
{
    ZoTestEnvironment env;
    QVERIFY(writeTestCache(env.cacheFile(), defaultTestCacheLayout()));
    QProcess probe;
    // Runs in a process of its own, because what happens during exit can only be seen from
    // outside.
    probe.start(ZoTestEnvironment::binaryPath(QStringLiteral("zovarnexprobe")), {QStringLiteral("exit")});
    QVERIFY(probe.waitForFinished(30000));
    const QByteArray out = probe.readAllStandardOutput();
    // A crash while globals are destroyed shows in the exit status, so it is checked before the
    // output, with the child's error output as the message.
    QVERIFY2(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0,
             probe.readAllStandardError().constData());
    // Before exit the file is read; during exit nothing is opened or built.
    QCOMPARE(out, QByteArray("before: available\nduring exit: inert\n"));
}

// The class with Q_OBJECT is defined in this source file and not in a header, so the output of moc
// has to be included below it.
ZO_ISOLATED_TEST_MAIN(ZoVarnexTest)
#include "tst_zovarnex.moc"

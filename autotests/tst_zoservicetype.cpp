/*
 * Exercises service type definitions in three stages: parsed straight from a desktop file,
 * collected and written to a cache by the build factories, and read back from that cache through
 * the normal lookups. Each test works in a ZoTestEnvironment of its own, usually by installing the
 * fixture files, building a cache from chosen ones and then asking for types by name. Cached state
 * is shared across the process, so it is cleared after each write and after each test; otherwise a
 * lookup could answer from an earlier file. Expected warnings must be registered before the call
 * that logs them. The later tests damage the written bytes on purpose and check that readers
 * answer with null or 0.
 */
#include "zovarnexaccess_p.h"
#include "zovarnexformat_p.h"
#include "zotestmessages.h"
#include "zotestchild.h"
#include "zobuildmimetypefactory_p.h"
#include "zobuildservicetypefactory_p.h"
#include "zodesktopfile.h"
#include "zoservicetype.h"
#include "zoservicetypefactory_p.h"
#include "zotestcache.h"
#include "zotestenvironment.h"
#include "zovarnex.h"
#include "zovarnex_p.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QtTest>

#include <memory>

namespace
{

// Counts the warnings logged while it exists.
struct WarningCounter : ZoTestMessages {
    WarningCounter()
        : ZoTestMessages(Swallow, nullptr, WarningsOnly)
    {
    }
};

// Holds definition files only after installFixture() has run or a test has written one there
// itself.
QString typesDir(const ZoTestEnvironment &env)
{
    return env.dataDir() + QStringLiteral("/zoservicetypes5");
}

// The target is given relative to the environment's root: with a root of /r and a data directory
// of /r/share, the fixture goes to "share".
bool installFixture(const ZoTestEnvironment &env)
{
    return env.copyFixture(QStringLiteral("servicetypes"), QDir(env.root()).relativeFilePath(env.dataDir()));
}

// Builds a cache of the given definition files (relative to "zoservicetypes5"), in that order.
bool buildCache(const ZoTestEnvironment &env, const QStringList &files)
{
    // Both factories are handed to this owner, and the owner is what zoWriteTestCache() gets, so
    // neither is deleted here.
    ZoTestBuilderOwner owner;
    auto *types = new ZoBuildServiceTypeFactory(&owner);
    // Gets no entries of its own; passing the owner to the constructor is what ties it to the
    // cache being written.
    new ZoBuildMimeTypeFactory(&owner);
    for (const QString &file : files) {
        // A refused file gives null and is skipped without making buildCache() fail. A test that
        // depends on a type therefore has to check that its lookup finds it.
        if (ZoVarnexEntry *entry = types->createEntry(file)) {
            types->addEntry(ZoVarnexEntryPtr(entry));
        }
    }
    // The result is held back so that the caches are cleared after a failed write too.
    const bool ok = zoWriteTestCache(env.cacheFile(), &owner);
    // The next lookup has to open the file just written, not carry on with one opened before.
    ZoVarnex::clearCaches();
    return ok;
}

// The order matters: the plugin definition comes before the derived one, so its property types win
// and the conflict warning names ZoTest/Derived. The orphan's parent is not in the list, and the
// two cycle files name each other.
const QStringList allFixtureTypes{
    QStringLiteral("application.desktop"),      QStringLiteral("zotest-plugin.desktop"),
    QStringLiteral("zotest-derived.desktop"),   QStringLiteral("zotest-grandchild.desktop"),
    QStringLiteral("zotest-orphan.desktop"),    QStringLiteral("zotest-cycle-a.desktop"),
    QStringLiteral("zotest-cycle-b.desktop"),
};

// zotest-plugin.desktop holds one value that does not convert; the configuration reader says so.
void expectBadValueWarning()
{
    // QTest::ignoreMessage() covers a single occurrence and fails the test if the message does not
    // come. Call this once for each time the plugin file is going to be parsed, and before the
    // parsing.
    QTest::ignoreMessage(QtWarningMsg, "Cannot read \"forty-two\" of key \"Value\" as int, using the default");
}

// Compared as a whole text, spaces included. The type in parentheses is the one whose definition
// came second, so this fits only when plugin is added before derived.
const char *const conflictWarning = "Property ' \"X-Test-Bool\" ' is defined multiple times ( \"ZoTest/Derived\" )";
}

// QtTest runs each private slot as a test of its own; a slot ending in _data fills the table whose
// rows are fed one by one to the slot of the same name without the suffix.
class ZoServiceTypeTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest calls this after each test function and each data row, also when a failed check
    // returned early, so nothing read from one environment's cache reaches the next test.
    void cleanup() { ZoVarnex::clearCaches(); }

    void readsDefinitionFile();
    void builderAcceptsOnlyServiceTypeFiles_data();
    void builderAcceptsOnlyServiceTypeFiles();
    void embeddedApplicationDefinition();
    void propertyTableKeepsFirstType();
    void propertyTableOverTheLimitIsCut();
    void roundTripThroughCache();
    void inheritsWalksTheCache_data();
    void inheritsWalksTheCache();
    void parentTypeWarnsOnce();
    void damagedPropertyTableIsCorruption_data();
    void damagedPropertyTableIsCorruption();
    void wrongOrDamagedEntryGivesNull();
    void poisonedBytesNeverCrash();
    void builtByTheCacheBuilder();
};

// Builds no cache: the types are constructed directly from desktop files, so a failure here points
// to the parsing and not to storing or reading back.
void ZoServiceTypeTest::readsDefinitionFile()
{
    ZoTestEnvironment env;
    QVERIFY(installFixture(env));
    ZoDesktopFile file(typesDir(env) + QStringLiteral("/zotest-plugin.desktop"));
    expectBadValueWarning();
    ZoServiceType type(&file);

    QCOMPARE(type.name(), QStringLiteral("ZoTest/Plugin"));
    QCOMPARE(type.entryPath(), file.fileName());
    QCOMPARE(type.comment(), QStringLiteral("Plugins of the test suite"));
    QVERIFY(type.isValid());
    QVERIFY(!type.isDerived());
    QVERIFY(type.parentServiceType().isEmpty());

    // These look at the definitions (name to type), while property() further down looks at the
    // values that the definition file itself supplies.
    QCOMPARE(type.propertyDef(QStringLiteral("X-Test-Bool")), QVariant::Bool);
    QCOMPARE(type.propertyDef(QStringLiteral("X-Test-Names")), QVariant::StringList);
    // Unknown type name: defined, but without a usable type; undefined names answer the same.
    QCOMPARE(type.propertyDef(QStringLiteral("X-Test-Weird")), QVariant::Invalid);
    // An Invalid answer cannot tell an unknown type from an undefined name; the list of names can.
    QVERIFY(type.propertyDefNames().contains(QStringLiteral("X-Test-Weird")));
    QCOMPARE(type.propertyDef(QStringLiteral("X-Nowhere")), QVariant::Invalid);
    // The comparison depends on the order: definition names come back in ascending order.
    QCOMPARE(type.propertyDefNames(),
             QStringList({QStringLiteral("X-Test-Bool"), QStringLiteral("X-Test-Names"), QStringLiteral("X-Test-Weird")}));

    // The type is checked as well as the number, because a string "42" would also give 42 from
    // toInt().
    const QVariant fixed = type.property(QStringLiteral("X-Test-Fixed"));
    QCOMPARE(fixed.type(), QVariant::Int);
    QCOMPARE(fixed.toInt(), 42);
    QCOMPARE(type.property(QStringLiteral("X-Test-List")).toStringList(), QStringList({QStringLiteral("a"), QStringLiteral("b")}));
    // A value that does not convert to its type, and a group without value, are left out.
    QVERIFY(!type.property(QStringLiteral("X-Test-Bad")).isValid());
    QVERIFY(!type.property(QStringLiteral("X-Test-NoValue")).isValid());
    // Name and Comment are answered as properties too, although the record read in
    // roundTripThroughCache() has neither of them in its stored map. They are listed after the
    // values from the file, so this list is not sorted as a whole.
    QCOMPARE(type.property(QStringLiteral("Name")).toString(), QStringLiteral("ZoTest/Plugin"));
    QCOMPARE(type.propertyNames(),
             QStringList({QStringLiteral("X-Test-Fixed"), QStringLiteral("X-Test-List"), QStringLiteral("Name"),
                          QStringLiteral("Comment")}));
    // Its own name needs no cache.
    QVERIFY(type.inherits(QStringLiteral("ZoTest/Plugin")));

    // The parent is known from the file alone, as a name; no lookup of that parent is needed for
    // isDerived() or parentServiceType(). The same name is also readable as an ordinary property.
    ZoDesktopFile derivedFile(typesDir(env) + QStringLiteral("/zotest-derived.desktop"));
    ZoServiceType derived(&derivedFile);
    QVERIFY(derived.isDerived());
    QCOMPARE(derived.parentServiceType(), QStringLiteral("ZoTest/Plugin"));
    QCOMPARE(derived.property(QStringLiteral("X-ZOX-Derived")).toString(), QStringLiteral("ZoTest/Plugin"));

    ZoDesktopFile nameless(typesDir(env) + QStringLiteral("/zotest-noname.desktop"));
    // The constructor accepts a file without a service type name and reports it through isValid().
    // The builder refuses the same file with a warning, as the next test shows.
    QVERIFY(!ZoServiceType(&nameless).isValid());
}

// An empty name means that createEntry() must return null; an empty warning means that none is
// registered for the row. The patterns are regular expressions because the path in front of the
// fixture directory differs with each environment.
void ZoServiceTypeTest::builderAcceptsOnlyServiceTypeFiles_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("warning");

    QTest::newRow("valid definition") << "zotest-plugin.desktop" << "ZoTest/Plugin" << QString();
    QTest::newRow("Type is not ServiceType")
        << "zotest-wrongtype.desktop" << QString()
        << "^The service type config file  \".*/zoservicetypes5/zotest-wrongtype.desktop\"  has Type= \"Service\"  "
           "instead of Type=ServiceType$";
    QTest::newRow("no X-ZOX-ServiceType")
        << "zotest-noname.desktop" << QString()
        << "^The service type config file  \".*/zoservicetypes5/zotest-noname.desktop\"  does not contain a "
           "ServiceType=... entry$";
    QTest::newRow("hidden, silently") << "zotest-hidden.desktop" << QString() << QString();
    // Nothing follows the last slash, so there is no definition to read.
    QTest::newRow("no file name") << "subdir/" << QString() << QString();
}

void ZoServiceTypeTest::builderAcceptsOnlyServiceTypeFiles()
{
    QFETCH(QString, file);
    QFETCH(QString, name);
    QFETCH(QString, warning);
    ZoTestEnvironment env;
    QVERIFY(installFixture(env));
    ZoTestBuilderOwner owner;
    ZoBuildServiceTypeFactory factory(&owner);
    // The factory lives on the stack and is destroyed before the owner, so it is taken off the
    // owner's list, which would otherwise keep a pointer to it.
    owner.factories()->removeAll(&factory);

    if (!warning.isEmpty()) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(warning));
    }
    // Only the row that expects this name gets far enough into the plugin file to meet its bad
    // value.
    if (name == QLatin1String("ZoTest/Plugin")) {
        expectBadValueWarning();
    }
    // createEntry() returns a plain pointer that the caller has to delete. The entry is declared
    // after the factory, so it goes first.
    std::unique_ptr<ZoVarnexEntry> entry(factory.createEntry(file));
    // Null becomes an empty string here, so one comparison covers both accepted and refused files.
    QCOMPARE(entry ? entry->name() : QString(), name);
}

void ZoServiceTypeTest::embeddedApplicationDefinition()
{
    QVERIFY(QFile::exists(QStringLiteral(":/zoservicetypes5/application.desktop")));

    // The complete list of properties the embedded definition declares, 23 in all. The size is
    // compared below, so a property added to application.desktop must be added here as well.
    static const struct {
        const char *name;
        QVariant::Type type;
    } expected[] = {
        {"NoDisplay", QVariant::Bool},
        {"DocPath", QVariant::String},
        {"X-DocPath", QVariant::String},
        {"X-ZOX-SubstituteUID", QVariant::Bool},
        {"X-ZOX-Username", QVariant::String},
        {"StartupWMClass", QVariant::String},
        {"StartupNotify", QVariant::Bool},
        {"X-ZOX-WMClass", QVariant::String},
        {"X-ZOX-StartupNotify", QVariant::Bool},
        {"X-DBUS-ServiceName", QVariant::String},
        {"X-DBUS-StartupType", QVariant::String},
        {"X-ZOX-ParentApp", QVariant::String},
        {"X-ZOX-HasTempFileOption", QVariant::Bool},
        {"X-ZOX-Protocols", QVariant::StringList},
        {"X-GNOME-UsesNotifications", QVariant::Bool},
        {"X-Flatpak", QVariant::String},
        {"X-Flatpak-RenamedFrom", QVariant::StringList},
        {"X-ZOX-Wayland-Interfaces", QVariant::StringList},
        {"X-ZOX-Wayland-VirtualKeyboard", QVariant::Bool},
        {"X-ZOX-DBUS-Restricted-Interfaces", QVariant::StringList},
        {"X-ZOX-AliasFor", QVariant::String},
        {"X-ZOX-Shortcuts", QVariant::StringList},
        {"X-SnapInstanceName", QVariant::String},
    };

    // The first pass has no installed definitions; the second has the fixture directory in place.
    // The result must be the same, because this definition is to come from the embedded resource.
    for (bool installedCopy : {false, true}) {
        ZoTestEnvironment env;
        if (installedCopy) {
            QVERIFY(installFixture(env));
        }
        QVERIFY(buildCache(env, {QStringLiteral("application.desktop")}));
        const ZoServiceTypePtr app = ZoServiceType::serviceType(QStringLiteral("Application"));
        QVERIFY(app);
        // A path starting with ":/" is a Qt resource path, which shows that the embedded file was
        // used.
        QVERIFY(app->entryPath().startsWith(QLatin1String(":/")));
        QCOMPARE(app->propertyDefNames().size(), int(sizeof(expected) / sizeof(expected[0])));
        ZoServiceTypeFactory *factory = ZoVarnexAccess::serviceTypeFactory(ZoVarnex::self());
        for (const auto &def : expected) {
            const QString name = QString::fromLatin1(def.name);
            // Two separate sources are checked: the definitions kept by the type itself, and the
            // factory's table that merges the definitions of all types in the cache.
            QCOMPARE(app->propertyDef(name), def.type);
            QCOMPARE(factory->propertyTypeByName(name), int(def.type));
        }
        // 0 is the table's answer for a name it does not have; it is the same number as
        // QVariant::Invalid.
        QCOMPARE(factory->propertyTypeByName(QStringLiteral("X-Installed-Only")), 0);
    }
}

void ZoServiceTypeTest::propertyTableKeepsFirstType()
{
    ZoTestEnvironment env;
    QVERIFY(installFixture(env));
    expectBadValueWarning();
    QTest::ignoreMessage(QtWarningMsg, conflictWarning);
    QVERIFY(buildCache(env, {QStringLiteral("zotest-plugin.desktop"), QStringLiteral("zotest-derived.desktop")}));

    ZoServiceTypeFactory *factory = ZoVarnexAccess::serviceTypeFactory(ZoVarnex::self());
    // Plugin says bool and Derived says string for this name. Plugin was added first, so bool
    // stays and the second definition only causes the warning.
    QCOMPARE(factory->propertyTypeByName(QStringLiteral("X-Test-Bool")), int(QVariant::Bool));
    QCOMPARE(factory->propertyTypeByName(QStringLiteral("X-Test-Names")), int(QVariant::StringList));
    // The unknown type of the first file does not block the usable definition of the second.
    QCOMPARE(factory->propertyTypeByName(QStringLiteral("X-Test-Weird")), int(QVariant::Int));
    QCOMPARE(factory->propertyTypeByName(QStringLiteral("X-Nowhere")), 0);
    // The type keeps its own definition even where the table decided otherwise.
    QCOMPARE(ZoServiceType::serviceType(QStringLiteral("ZoTest/Derived"))->propertyDef(QStringLiteral("X-Test-Bool")),
             QVariant::String);
}

void ZoServiceTypeTest::propertyTableOverTheLimitIsCut()
{
    // The reader takes a table of more than 1024 properties for damage; the builder must not
    // write one.
    ZoTestEnvironment env;
    // Written by hand because the file needs 1030 property groups, six more than the limit.
    QByteArray contents = "[Desktop Entry]\nType=ServiceType\nX-ZOX-ServiceType=ZoTest/Huge\n";
    for (int i = 0; i < 1030; ++i) {
        // Counting from 10000 keeps all names at the same length, so alphabetical order equals
        // numeric order and the cut falls at a known name.
        contents += "[PropertyDef::X-P" + QByteArray::number(10000 + i) + "]\nType=int\n";
    }
    env.writeFile(QDir(env.root()).relativeFilePath(typesDir(env)) + QStringLiteral("/zotest-huge.desktop"), contents);
    {
        WarningCounter warnings;
        QVERIFY(buildCache(env, {QStringLiteral("zotest-huge.desktop")}));
        // One warning for the whole cut, not one for each of the six dropped properties.
        QCOMPARE(warnings.count(), 1);
    }

    WarningCounter warnings;
    ZoServiceTypeFactory *factory = ZoVarnexAccess::serviceTypeFactory(ZoVarnex::self());
    // With 1024 entries kept, the last one is 10000 + 1023 = 11023, and X-P11024 is the first that
    // is missing.
    QCOMPARE(factory->propertyTypeByName(QStringLiteral("X-P10000")), int(QVariant::Int));
    QCOMPARE(factory->propertyTypeByName(QStringLiteral("X-P11023")), int(QVariant::Int));
    QCOMPARE(factory->propertyTypeByName(QStringLiteral("X-P11024")), 0);
    // The limit applies to the merged table only; the type's own record keeps all 1030
    // definitions.
    QCOMPARE(ZoServiceType::serviceType(QStringLiteral("ZoTest/Huge"))->propertyDefNames().size(), 1030);
    // Silence while reading proves that a table of exactly 1024 entries is not taken for damage.
    QCOMPARE(warnings.count(), 0);
}

void ZoServiceTypeTest::roundTripThroughCache()
{
    ZoTestEnvironment env;
    QVERIFY(installFixture(env));
    ZoDesktopFile file(typesDir(env) + QStringLiteral("/zotest-plugin.desktop"));
    expectBadValueWarning();
    const ZoServiceTypePtr original(new ZoServiceType(&file));
    // A recognisable value other than -1, which is what a type without an offers offset reads back
    // as (see the derived type below).
    original->setServiceOffersOffset(48);
    {
        ZoTestBuilderOwner owner;
        auto *types = new ZoBuildServiceTypeFactory(&owner);
        types->addEntry(ZoVarnexEntryPtr(original.data()));
        QTest::ignoreMessage(QtWarningMsg, conflictWarning);
        types->addEntry(ZoVarnexEntryPtr(types->createEntry(QStringLiteral("zotest-derived.desktop"))));
        // Types can be looked up in the build factory as soon as they are added, before anything
        // is written.
        QCOMPARE(types->serviceTypeByName(QStringLiteral("ZoTest/Plugin")), original);
        QVERIFY(!types->serviceTypeByName(QStringLiteral("ZoTest/None")));
        QVERIFY(zoWriteTestCache(env.cacheFile(), &owner));
        ZoVarnex::clearCaches();
    }
    // The file stands alone: the source is gone.
    QVERIFY(QFile::remove(file.fileName()));

    const ZoServiceTypePtr read = ZoServiceType::serviceType(QStringLiteral("ZoTest/Plugin"));
    QVERIFY(read);
    // Makes sure the comparisons below do not compare the builder's object with itself.
    QVERIFY(read.data() != original.data());
    // Writing the cache also sets the offset on the entries that were written, so the original
    // knows where its record lies.
    QCOMPARE(read->offset(), original->offset());
    QCOMPARE(read->entryPath(), original->entryPath());
    QCOMPARE(read->comment(), original->comment());
    QCOMPARE(read->serviceOffersOffset(), 48);
    QCOMPARE(read->propertyDefs(), original->propertyDefs());
    QCOMPARE(read->propertyNames(), original->propertyNames());
    for (const QString &name : original->propertyNames()) {
        QCOMPARE(read->property(name), original->property(name));
    }
    // Comparing variants can convert between types, so equality above does not prove that the int
    // stayed an int.
    QCOMPARE(read->property(QStringLiteral("X-Test-Fixed")).type(), QVariant::Int);
    QVERIFY(!read->isDerived());

    const ZoServiceTypePtr derived = ZoServiceType::serviceType(QStringLiteral("ZoTest/Derived"));
    QVERIFY(derived);
    QVERIFY(derived->isDerived());
    QCOMPARE(derived->serviceOffersOffset(), -1);
    QCOMPARE(derived->parentType()->name(), QStringLiteral("ZoTest/Plugin"));

    QVERIFY(!ZoServiceType::serviceType(QStringLiteral("ZoTest/None")));
    // Lookup by name is case-sensitive.
    QVERIFY(!ZoServiceType::serviceType(QStringLiteral("zotest/plugin")));
    QStringList names;
    for (const ZoServiceTypePtr &type : ZoServiceType::allServiceTypes()) {
        names.append(type->name());
    }
    // The test does not rely on the order in which allServiceTypes() lists the types.
    names.sort();
    QCOMPARE(names, QStringList({QStringLiteral("ZoTest/Derived"), QStringLiteral("ZoTest/Plugin")}));

    // Entries outlive the file they were read from.
    ZoVarnex::clearCaches();
    QCOMPARE(read->name(), QStringLiteral("ZoTest/Plugin"));

    // The stored record keeps both maps in ascending key order (Qt's QMap operator would write
    // them descending), with the reserved fields in place.
    QFile cache(env.cacheFile());
    QVERIFY(cache.open(QIODevice::ReadOnly));
    QDataStream s(&cache);
    // Must match the version the cache was written with, since the layout of streamed values such
    // as variants depends on it.
    s.setVersion(ZoTestCacheStreamVersion);
    // An entry's offset points to the start of its record, where the type code comes first.
    QVERIFY(cache.seek(read->offset()));
    qint32 typeCode = 0;
    QString path, name, reserved, comment;
    s >> typeCode >> path >> name >> reserved >> comment;
    QCOMPARE(typeCode, qint32(EntryTypeServiceType));
    QCOMPARE(name, QStringLiteral("ZoTest/Plugin"));
    // Must be null and not just empty: QDataStream stores the two differently.
    QVERIFY(reserved.isNull());
    // Reads one stored map as a count followed by key and value pairs, and returns the keys in
    // file order. Values are read although they are not used, to bring the stream to the next key.
    // The status check ends the loop if the count promises more than the file holds.
    const auto readKeys = [&s](bool withVariant) {
        quint32 count = 0;
        s >> count;
        QStringList keys;
        for (quint32 i = 0; i < count && s.status() == QDataStream::Ok; ++i) {
            QString key;
            s >> key;
            keys.append(key);
            if (withVariant) {
                QVariant value;
                s >> value;
            } else {
                quint32 type = 0;
                s >> type;
            }
        }
        return keys;
    };
    // Both calls advance the same stream, so they must follow the order of the record: values
    // first, then definitions.
    QCOMPARE(readKeys(true), QStringList({QStringLiteral("X-Test-Fixed"), QStringLiteral("X-Test-List")}));
    QCOMPARE(readKeys(false), read->propertyDefNames());
    qint8 reservedFlag = 0;
    qint32 offersOffset = 0;
    s >> reservedFlag >> offersOffset;
    QCOMPARE(reservedFlag, qint8(1));
    QCOMPARE(offersOffset, 48);
    // The status stays at its first error, so this one check covers all the reads above.
    QCOMPARE(s.status(), QDataStream::Ok);
}

// The chain behind the first rows is Grandchild, Derived, Plugin. Having a parent's name is not
// enough: Orphan names ZoTest/Missing, but that type cannot be found, so the answer is false.
void ZoServiceTypeTest::inheritsWalksTheCache_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("ancestor");
    QTest::addColumn<bool>("inherits");

    QTest::newRow("own name") << "ZoTest/Grandchild" << "ZoTest/Grandchild" << true;
    QTest::newRow("parent") << "ZoTest/Grandchild" << "ZoTest/Derived" << true;
    QTest::newRow("grandparent") << "ZoTest/Grandchild" << "ZoTest/Plugin" << true;
    QTest::newRow("unrelated") << "ZoTest/Grandchild" << "Application" << false;
    QTest::newRow("comparison is exact") << "ZoTest/Grandchild" << "zotest/plugin" << false;
    QTest::newRow("parent is not a child") << "ZoTest/Plugin" << "ZoTest/Derived" << false;
    QTest::newRow("unknown parent ends the walk") << "ZoTest/Orphan" << "ZoTest/Missing" << false;
    QTest::newRow("inside a cycle") << "ZoTest/CycleA" << "ZoTest/CycleB" << true;
    QTest::newRow("cycle back to itself") << "ZoTest/CycleB" << "ZoTest/CycleB" << true;
    // The walk goes from CycleA to CycleB and back without meeting the wanted name, so it ends
    // only if inherits() notices the cycle.
    QTest::newRow("outside a cycle") << "ZoTest/CycleA" << "ZoTest/Plugin" << false;
}

void ZoServiceTypeTest::inheritsWalksTheCache()
{
    QFETCH(QString, type);
    QFETCH(QString, ancestor);
    QFETCH(bool, inherits);
    ZoTestEnvironment env;
    QVERIFY(installFixture(env));
    expectBadValueWarning();
    QTest::ignoreMessage(QtWarningMsg, conflictWarning);
    // The whole set is built for each row, which is why both warnings are expected whatever types
    // the row asks about.
    QVERIFY(buildCache(env, allFixtureTypes));

    const ZoServiceTypePtr serviceType = ZoServiceType::serviceType(type);
    QVERIFY(serviceType);
    QCOMPARE(serviceType->inherits(ancestor), inherits);
}

void ZoServiceTypeTest::parentTypeWarnsOnce()
{
    ZoTestEnvironment env;
    QVERIFY(installFixture(env));
    expectBadValueWarning();
    QTest::ignoreMessage(QtWarningMsg, conflictWarning);
    QVERIFY(buildCache(env, allFixtureTypes));

    const ZoServiceTypePtr orphan = ZoServiceType::serviceType(QStringLiteral("ZoTest/Orphan"));
    QVERIFY(orphan);
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^\".*zotest-orphan.desktop\" specifies undefined MIME "
                                                           "type/servicetype \"ZoTest/Missing\"$")));
    // The first call searches for the parent, logs the warning and gives null.
    QVERIFY(!orphan->parentType());
    {
        WarningCounter warnings;
        // The second call must give null again without repeating the warning.
        QVERIFY(!orphan->parentType());
        QCOMPARE(warnings.count(), 0);
    }

    const ZoServiceTypePtr grandchild = ZoServiceType::serviceType(QStringLiteral("ZoTest/Grandchild"));
    const ZoServiceTypePtr parent = grandchild->parentType();
    QVERIFY(parent);
    QCOMPARE(parent->name(), QStringLiteral("ZoTest/Derived"));
    // Compares pointers: a second call returns the very same parent object.
    QCOMPARE(grandchild->parentType(), parent);
    // A type that names no parent gives null as well.
    QVERIFY(!ZoServiceType::serviceType(QStringLiteral("ZoTest/Plugin"))->parentType());
}

void ZoServiceTypeTest::damagedPropertyTableIsCorruption_data()
{
    QTest::addColumn<bool>("firstType"); // the first entry's type number instead of the count
    QTest::addColumn<qint32>("value");
    // One more than the 1024 entries the reader accepts.
    QTest::newRow("1025 entries") << false << qint32(1025);
    QTest::newRow("negative") << false << qint32(-1);
    // 1000 pairs take at least 8000 bytes; the whole file is smaller.
    QTest::newRow("more than the file holds") << false << qint32(1000);
    // Found by fuzzing (fuzz/regressions/cachereader): not a QMetaType::Type value.
    QTest::newRow("type number beyond the user type") << true << qint32(33554434);
    QTest::newRow("negative type number") << true << qint32(-2);
}

void ZoServiceTypeTest::damagedPropertyTableIsCorruption()
{
    QFETCH(bool, firstType);
    QFETCH(qint32, value);
    ZoTestEnvironment env;
    QVERIFY(buildCache(env, {QStringLiteral("application.desktop")}));

    int factoryOffset = 0;
    {
        ZoServiceTypeFactory *factory = ZoVarnexAccess::serviceTypeFactory(ZoVarnex::self());
        // Shows that the intact file gives the right answer, so the 0 at the end can only come
        // from the patch.
        QCOMPARE(factory->propertyTypeByName(QStringLiteral("NoDisplay")), int(QVariant::Bool));
        factoryOffset = factory->offset();
        // The patched file has to be read afresh. The factory pointer must not be used after this,
        // so only the offset leaves the block.
        ZoVarnex::clearCaches();
    }
    QFile file(env.cacheFile());
    QVERIFY(file.open(QIODevice::ReadWrite));
    QByteArray bytes = file.readAll();
    // The table follows the three offsets of the factory's header block: the count, then pairs of
    // a name (its byte length first) and a type number.
    qint64 position = ZoVarnexFormat::factoryFieldsPosition(factoryOffset);
    if (firstType) {
        QDataStream read(bytes);
        read.device()->seek(position + ZoVarnexFormat::StoredInt32Size);
        quint32 nameBytes = 0;
        read >> nameBytes;
        // Together with the check on the stored type number below, this confirms that the computed
        // position is right before anything is overwritten.
        QVERIFY(nameBytes > 0 && nameBytes < 200);
        // Behind the count and the name's length field and its bytes: the first type number.
        position += ZoVarnexFormat::StoredInt32Size + ZoVarnexFormat::MinStoredStringSize + qint64(nameBytes);
        read.device()->seek(position);
        qint32 stored = 0;
        read >> stored;
        QVERIFY(stored > 0 && stored < int(QVariant::UserType));
    }
    // WriteOnly without Truncate leaves the array's contents in place, so only the four bytes at
    // the position change and the length stays the same.
    QDataStream patch(&bytes, QIODevice::WriteOnly);
    patch.device()->seek(position);
    patch << value;
    // readAll() left the file position at the end; shrinking the file to nothing also brings it
    // back to the start, so the write replaces the whole contents.
    file.resize(0);
    file.write(bytes);
    file.close();

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("damaged property type table")));
    QTest::ignoreMessage(QtWarningMsg, "ERROR: ZoVarnex database corruption!");
    ZoServiceTypeFactory *factory = ZoVarnexAccess::serviceTypeFactory(ZoVarnex::self());
    // With the table refused, a name that had a type before is answered like an undefined one.
    QCOMPARE(factory->propertyTypeByName(QStringLiteral("NoDisplay")), 0);
}

void ZoServiceTypeTest::wrongOrDamagedEntryGivesNull()
{
    ZoTestEnvironment env;
    int mimeOffset = 0;
    int typeOffset = 0;
    // A reported corruption may rebuild the file from the sources, so every step starts from a
    // freshly written cache.
    const auto writeFixture = [&]() {
        // Drops whatever the previous step has read before its file is replaced.
        ZoVarnex::clearCaches();
        ZoTestBuilderOwner owner;
        auto *types = new ZoBuildServiceTypeFactory(&owner);
        auto *mimes = new ZoBuildMimeTypeFactory(&owner);
        types->addEntry(ZoVarnexEntryPtr(types->createEntry(QStringLiteral("application.desktop"))));
        const ZoMimeTypeFactory::MimeTypeEntryPtr mime = mimes->ensureMimeTypeEntry(QStringLiteral("text/plain"));
        const bool written = zoWriteTestCache(env.cacheFile(), &owner);
        // Offsets are assigned by the write, so they can be taken only after it, and they are
        // valid only for this file.
        mimeOffset = mime->offset();
        typeOffset = types->serviceTypeByName(QStringLiteral("Application"))->offset();
        return written;
    };
    QVERIFY(writeFixture());
    QTest::ignoreMessage(QtWarningMsg, "ZoServiceTypeFactory: unexpected object entry in ZoVarnex database (type= 6 )");
    QTest::ignoreMessage(QtWarningMsg, "ERROR: ZoVarnex database corruption!");
    // The offset is that of a real record, but of a MIME type. The service type factory must see
    // the wrong type code and give null instead of reading the fields as its own.
    QVERIFY(!ZoVarnexAccess::serviceTypeFactory(ZoVarnex::self())->createEntry(mimeOffset));

    // Poison the stored property map's count: the entry must be refused, not allocated from.
    // Record: type code, path, name, reserved null string, comment, then the map count.
    QVERIFY(writeFixture());
    QFile file(env.cacheFile());
    QVERIFY(file.open(QIODevice::ReadWrite));
    QDataStream s(&file);
    // Skips the type code and lands on the path, the first of the common fields.
    QVERIFY(file.seek(ZoVarnexFormat::entryFieldsPosition(typeOffset)));
    QString path, name, reserved, comment;
    s >> path >> name >> reserved >> comment;
    // Confirms that the fields were read at the right place, so the position after the comment
    // really is the map's count.
    QCOMPARE(name, QStringLiteral("Application"));
    const qint64 countPos = file.pos();
    QVERIFY(file.seek(countPos));
    // Claims 2147483647 entries, far more than the file could hold.
    s << quint32(0x7FFFFFFF);
    file.close();

    QTest::ignoreMessage(QtWarningMsg, "ZoServiceTypeFactory: corrupt object in ZoVarnex database!");
    QTest::ignoreMessage(QtWarningMsg, "ERROR: ZoVarnex database corruption!");
    QVERIFY(!ZoVarnexAccess::serviceTypeFactory(ZoVarnex::self())->createEntry(typeOffset));
}

void ZoServiceTypeTest::poisonedBytesNeverCrash()
{
    ZoTestEnvironment env;
    QVERIFY(installFixture(env));
    int begin = 0;
    {
        WarningCounter quiet;
        QVERIFY(buildCache(env, {QStringLiteral("application.desktop"), QStringLiteral("zotest-plugin.desktop")}));
        // Bytes before this position are left alone; the loop below runs from here to the end of
        // the file.
        begin = ZoVarnexAccess::serviceTypeFactory(ZoVarnex::self())->offset();
        ZoVarnex::clearCaches();
    }
    QFile file(env.cacheFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray original = file.readAll();
    file.close();

    // Every byte of the service type block in turn: overwritten, and the file cut there. Each
    // variant is read completely; what comes back must be whole types or nothing.
    WarningCounter quiet;
    for (int pos = begin; pos < original.size(); ++pos) {
        for (bool truncate : {false, true}) {
            QByteArray bytes = original;
            if (truncate) {
                // Leaves exactly pos bytes, so the byte at pos is the first one missing.
                bytes.truncate(pos);
            } else {
                // Inverting all bits guarantees a different value whatever the byte was, for
                // instance 0x00 becomes 0xFF.
                bytes[pos] = char(~bytes.at(pos));
            }
            // Must come before the child runs, so that it opens the damaged file and not one
            // already read.
            ZoVarnex::clearCaches();
            QFile out(env.cacheFile());
            QVERIFY(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
            out.write(bytes);
            out.close();

            // In a child process: a crash on this file is this file's failure.
            const ZoChildResult result = zoRunInChild([] {
                ZoServiceTypeFactory *factory = ZoVarnexAccess::serviceTypeFactory(ZoVarnex::self());
                bool whole = true;
                for (const ZoServiceTypePtr &type : factory->listServiceTypes()) {
                    // A type that is returned at all must at least have its name; returning no
                    // types is a valid outcome.
                    whole = whole && !type->name().isEmpty();
                    // The results are not needed; the calls are there to go through both maps of a
                    // possibly damaged entry.
                    type->propertyDefs();
                    type->propertyNames();
                }
                // Lookup by name and the property table are reached by other paths than the
                // listing, so they are tried too, whatever they answer.
                factory->serviceTypeByName(QStringLiteral("Application"));
                factory->propertyTypeByName(QStringLiteral("NoDisplay"));
                return whole;
            });
            // Gives the byte position along with the child's failure, so that the damaged file can
            // be made again.
            QVERIFY2(result.ok, qPrintable(QStringLiteral("%1: %2").arg(pos).arg(result.failure)));
        }
    }
}

void ZoServiceTypeTest::builtByTheCacheBuilder()
{
    // No cache yet: the first lookup builds one in-process from the installed definitions, with
    // the embedded Application in place of the installed copy.
    ZoTestEnvironment env;
    QVERIFY(installFixture(env));
    // An existing cache would be read instead of built, and the warnings expected below would not
    // appear.
    QVERIFY(!QFile::exists(env.cacheFile()));
    // The builder goes through the whole directory, so refused files are reported as well. The
    // hidden definition is refused too, but without a message.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("zotest-wrongtype.desktop\"  has Type= \"Service\"")));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("zotest-noname.desktop\"  does not contain")));
    expectBadValueWarning();
    // Which of the two types wins depends on the scan order.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Property ' \"X-Test-Bool\" ' is defined multiple times")));
    // This lookup triggers the build, so all expected messages have to be registered above it.
    const ZoServiceTypePtr app = ZoServiceType::serviceType(QStringLiteral("Application"));
    QVERIFY(QFile::exists(env.cacheFile()));
    QVERIFY(app);
    QCOMPARE(app->propertyDef(QStringLiteral("NoDisplay")), QVariant::Bool);
    // The name is not defined by the embedded Application; finding it would mean that the
    // installed copy was used.
    QCOMPARE(app->propertyDef(QStringLiteral("X-Installed-Only")), QVariant::Invalid);

    const ZoServiceTypePtr grandchild = ZoServiceType::serviceType(QStringLiteral("ZoTest/Grandchild"));
    QVERIFY(grandchild);
    // Parents are found by name in the finished cache, so the order in which the files were
    // scanned does not matter here.
    QVERIFY(grandchild->inherits(QStringLiteral("ZoTest/Plugin")));
    // Files that were refused or hidden must not have left a type behind.
    QVERIFY(!ZoServiceType::serviceType(QStringLiteral("ZoTest/WrongType")));
    QVERIFY(!ZoServiceType::serviceType(QStringLiteral("ZoTest/Hidden")));

    ZoServiceTypeFactory *factory = ZoVarnexAccess::serviceTypeFactory(ZoVarnex::self());
    QCOMPARE(factory->propertyTypeByName(QStringLiteral("X-ZOX-Protocols")), int(QVariant::StringList));
    QCOMPARE(factory->propertyTypeByName(QStringLiteral("X-Installed-Only")), 0);
    // The MIME type entries come from the MIME database on the data path.
    ZoMimeTypeFactory *mimes = ZoVarnexAccess::mimeTypeFactory(ZoVarnex::self());
    QVERIFY(mimes->entryOffsetOf(QStringLiteral("text/plain")) > 0);
    // A MIME type that is not in the cache answers -1, which cannot be mistaken for an offset.
    QCOMPARE(mimes->offersOffsetOf(QStringLiteral("text/x-no-such-type")), -1);
}

ZO_ISOLATED_TEST_MAIN(ZoServiceTypeTest)
#include "tst_zoservicetype.moc"

/*
 * Tests how plugin descriptions are read from libraries, JSON files and desktop files, and how a
 * search over the library paths picks among them. Small helpers turn results and literals into
 * lists that compare easily, and a guard object puts process-wide state back after a test. One
 * search test names a marker file in the environment and expects it not to appear; the last test
 * loads a plugin to show that the file does appear when plugin code runs. That test has to stay
 * last, because a loaded plugin remains in the process.
 */
#include "zoaboutperson.h"
#include "zopluginloader.h"
#include "zopluginmetadata.h"
#include "zotestenvironment.h"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonValue>
#include <QJsonDocument>
#include <QLocale>
#include <QPluginLoader>
#include <QtTest>

namespace
{
const QString pluginDir = QStringLiteral(ZO_TEST_PLUGIN_DIR);

QString pluginFile(const QString &base)
{
    return pluginDir + QLatin1Char('/') + base + QLatin1String(".so");
}

QStringList ids(const QVector<ZoPluginMetaData> &list)
{
    QStringList result;
    // Order and duplicates are kept, so a plugin that is found twice shows up as two entries in a
    // comparison.
    for (const ZoPluginMetaData &md : list) {
        result.append(md.pluginId());
    }
    return result;
}

// "a,b" -> {"a", "b"}; "" -> {}
QStringList list(const char *commaSeparated)
{
    // Splitting an empty string gives a list with one empty entry, not an empty list, so that case
    // is answered separately.
    const QString s = QString::fromUtf8(commaSeparated);
    return s.isEmpty() ? QStringList() : s.split(QLatin1Char(','));
}

QJsonObject parse(const QByteArray &json)
{
    // Malformed JSON, or JSON whose top level is no object, gives an empty object here without any
    // error. A typing mistake in a test row therefore looks like a missing key.
    return QJsonDocument::fromJson(json).object();
}

// Restores the library paths and the default locale that a test changes.
struct ProcessStateGuard {
    // The member initialisers take the snapshot when the guard is created, so it has to be
    // declared before the test changes anything.
    QStringList libraryPaths = QCoreApplication::libraryPaths();
    QLocale locale;
    // QCOMPARE and QVERIFY leave a test function by returning, so a destructor is what restores
    // the state after a failed check as well.
    ~ProcessStateGuard()
    {
        QCoreApplication::setLibraryPaths(libraryPaths);
        QLocale::setDefault(locale);
    }
};
}

// Qt Test runs the private slots in the order they are declared here, which is what keeps
// markerProvesLoading at the end. A slot ending in _data fills the table of rows for the slot of
// the same name, which then runs once for each row.
class ZoPluginMetaDataTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void findPluginsReadsMetadataWithoutLoading();
    void findPluginsEarlierPathWins();
    void findPluginsSkipsFilesWithoutMetadata();
    void embeddedMetadataAccessors();
    void jsonFile();
    void jsonFileBroken();
    void readStringList_data();
    void readStringList();
    void readTranslatedString_data();
    void readTranslatedString();
    void enabledByDefault_data();
    void enabledByDefault();
    void validity();
    void fromDesktopFile();
    void fromDesktopFileWithoutDesktopGroup();
    void markerProvesLoading();
};

void ZoPluginMetaDataTest::findPluginsReadsMetadataWithoutLoading()
{
    ZoTestEnvironment env;
    ProcessStateGuard guard;
    const QString marker = env.root() + QLatin1String("/loaded");
    // Set before the first search, so that plugin code run by any of the searches below would
    // leave the marker file behind.
    env.setEnv("ZO_TEST_PLUGIN_MARKER", QFile::encodeName(marker));
    // A search for "zotest" looks for a directory of that name below each library path, so the
    // path set here is the parent: for /build/zotest, absolutePath() gives /build.
    QCoreApplication::setLibraryPaths({QFileInfo(pluginDir).absolutePath()});

    QStringList all = ids(ZoPluginLoader::findPlugins(QStringLiteral("zotest")));
    all.sort();
    QCOMPARE(all, QStringList({QStringLiteral("zotestbadtypesplugin"), QStringLiteral("zotestflatplugin"), QStringLiteral("zotestlistedplugin"),
                               QStringLiteral("zotestotherplugin"), QStringLiteral("zotestplugin")}));

    const auto filtered = ZoPluginLoader::findPlugins(QStringLiteral("zotest"), [](const ZoPluginMetaData &md) {
        return md.serviceTypes().contains(QLatin1String("ZoTest/Other"));
    });
    // This check comes before first(), which must not be called on an empty vector; on a mismatch
    // the function returns here.
    QCOMPARE(ids(filtered), QStringList(QStringLiteral("zotestotherplugin")));
    QCOMPARE(filtered.first().fileName(), pluginFile(QStringLiteral("zotestotherplugin")));

    // The directory itself is searched too, without any library path leading to it.
    QCoreApplication::setLibraryPaths({});
    QCOMPARE(ids(ZoPluginLoader::findPluginsById(pluginDir, QStringLiteral("zotestplugin"))),
             QStringList(QStringLiteral("zotestplugin")));

    // Checked at the end so that it covers the plain search, the filtered one and the search by
    // id.
    QVERIFY2(!QFile::exists(marker), "reading plugin metadata ran the plugin's code");
}

void ZoPluginMetaDataTest::findPluginsEarlierPathWins()
{
    ZoTestEnvironment env;
    ProcessStateGuard guard;
    const QString first = env.root() + QLatin1String("/first");
    const QString second = env.root() + QLatin1String("/second");
    for (const QString &base : {first, second}) {
        QVERIFY(QDir().mkpath(base + QLatin1String("/zotest")));
        QVERIFY(QFile::copy(pluginFile(QStringLiteral("zotestplugin")), base + QLatin1String("/zotest/zotestplugin.so")));
    }
    // The same directory through a second spelling must not be scanned twice either.
    QCoreApplication::setLibraryPaths({first, second, first + QLatin1String("/.")});

    // Three library paths lead to two copies, yet one result is expected: the copy below /first
    // wins because its path stands earlier in the list.
    const auto found = ZoPluginLoader::findPlugins(QStringLiteral("zotest"));
    QCOMPARE(found.size(), 1);
    QCOMPARE(found.first().fileName(), first + QLatin1String("/zotest/zotestplugin.so"));

    // A preferred copy that the filter rejects still hides the older one.
    const auto rejected = ZoPluginLoader::findPlugins(QStringLiteral("zotest"), [&](const ZoPluginMetaData &md) {
        // This accepts only the copy below /second. An empty result shows that the duplicate is
        // dropped even though the filter refuses the winner; filtering before dropping duplicates
        // would return the second copy.
        return md.fileName().startsWith(second);
    });
    QVERIFY(rejected.isEmpty());
}

void ZoPluginMetaDataTest::findPluginsSkipsFilesWithoutMetadata()
{
    ZoTestEnvironment env;
    ProcessStateGuard guard;
    // The .so suffix makes both files look like libraries by name, so what turns them down is
    // their content.
    env.writeFile(QStringLiteral("plugins/zotest/notaplugin.so"), "just text, no ELF");
    env.writeFile(QStringLiteral("plugins/zotest/empty.so"), QByteArray());
    QCoreApplication::setLibraryPaths({env.root() + QLatin1String("/plugins")});

    // One warning for each file that looks like a plugin library and is none.
    for (const char *name : {"empty.so", "notaplugin.so"}) {
        // The messages have to be announced before the search that prints them, and Qt Test fails
        // the function if an announced message never arrives.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Skipped plugin \".*/%1\": no readable plugin metadata")
                                                                  .arg(QLatin1String(name))));
    }
    QVERIFY(ZoPluginLoader::findPlugins(QStringLiteral("zotest")).isEmpty());
    QVERIFY(ZoPluginLoader::findPlugins(QStringLiteral("no-such-dir")).isEmpty());
    QVERIFY(!ZoPluginMetaData(env.root() + QLatin1String("/plugins/zotest/notaplugin.so")).isValid());
    QVERIFY(!ZoPluginMetaData(env.root() + QLatin1String("/missing.so")).isValid());
}

void ZoPluginMetaDataTest::embeddedMetadataAccessors()
{
    ZoTestEnvironment env;
    ProcessStateGuard guard;
    const ZoPluginMetaData md(pluginFile(QStringLiteral("zotestplugin")));
    QVERIFY(md.isValid());
    QCOMPARE(md.pluginId(), QStringLiteral("zotestplugin"));
    QCOMPARE(md.name(), QStringLiteral("Test Plugin"));
    QCOMPARE(md.description(), QStringLiteral("A plugin for the tests"));
    QCOMPARE(md.iconName(), QStringLiteral("zo-test"));
    QCOMPARE(md.category(), QStringLiteral("Testing"));
    QCOMPARE(md.license(), QStringLiteral("LGPL"));
    QCOMPARE(md.version(), QStringLiteral("1.2"));
    QCOMPARE(md.website(), QStringLiteral("https://example.org/zotest"));
    QCOMPARE(md.serviceTypes(), QStringList(QStringLiteral("ZoTest/Plugin")));
    QCOMPARE(md.dependencies(), QStringList(QStringLiteral("zobase")));
    QVERIFY(md.mimeTypes().isEmpty());
    QVERIFY(md.isEnabledByDefault());
    QCOMPARE(md.authors().size(), 1);
    QCOMPARE(md.authors().first().name(), QStringLiteral("Ada Example"));
    QCOMPARE(md.authors().first().emailAddress(), QStringLiteral("ada@example.org"));
    QCOMPARE(md.rawData().value(QLatin1String("X-ZOX-Custom")).toString(), QStringLiteral("kept"));
    QCOMPARE(md.fileName(), pluginFile(QStringLiteral("zotestplugin")));
    // Here the description sits inside the library, so both names are the same; a desktop file
    // gives two different ones.
    QCOMPARE(md.metaDataFileName(), md.fileName());

    // The same object answers in German after the switch, so the translation is chosen at the call
    // and not when the metadata is read. The untranslated name had to be checked before this line.
    QLocale::setDefault(QLocale(QStringLiteral("de_DE")));
    QCOMPARE(md.name(), QStringLiteral("Testerweiterung"));
}

void ZoPluginMetaDataTest::jsonFile()
{
    ZoTestEnvironment env;
    const QString path = QStringLiteral(ZO_TEST_DATA_DIR "/plugin-json/zojsonplugin.json");
    const ZoPluginMetaData md(path);
    QVERIFY(md.isValid());
    QCOMPARE(md.fileName(), path);
    QCOMPARE(md.metaDataFileName(), path);
    QCOMPARE(md.pluginId(), QStringLiteral("zojsonplugin"));
    QCOMPARE(md.name(), QStringLiteral("JSON Plugin"));
    // A single author given as an object, not a list.
    QCOMPARE(md.authors().size(), 1);
    QCOMPARE(md.authors().first().name(), QStringLiteral("Bo Example"));
    QCOMPARE(md.mimeTypes(), QStringList({QStringLiteral("text/plain"), QStringLiteral("image/png")}));
}

void ZoPluginMetaDataTest::jsonFileBroken()
{
    ZoTestEnvironment env;
    // The first text breaks off in the middle of an object and fails in the parser; the second is
    // valid JSON but has an array at the top level, which is refused with its own message.
    const QString broken = env.writeFile(QStringLiteral("broken.json"), "{ \"ZoPlugin\": { \"Name\": ");
    const QString array = env.writeFile(QStringLiteral("array.json"), "[1, 2]");
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Invalid plugin metadata in .*broken.json")));
    QVERIFY(!ZoPluginMetaData(broken).isValid());
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Invalid plugin metadata in .*not a JSON object")));
    QVERIFY(!ZoPluginMetaData(array).isValid());
}

void ZoPluginMetaDataTest::readStringList_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("array") << QByteArray(R"({"k": ["a", "b"]})") << list("a,b");
    QTest::newRow("array keeps only strings") << QByteArray(R"({"k": ["a", 1, null, "b"]})") << list("a,b");
    QTest::newRow("single string") << QByteArray(R"({"k": "a"})") << list("a");
    // Text is split at commas, blanks around the parts are removed and empty parts dropped: "a,
    // b,,c" becomes a, b, c.
    QTest::newRow("old flat comma list") << QByteArray(R"({"k": "a, b,,c"})") << list("a,b,c");
    QTest::newRow("empty string") << QByteArray(R"({"k": ""})") << QStringList();
    QTest::newRow("number") << QByteArray(R"({"k": 3})") << QStringList();
    QTest::newRow("missing") << QByteArray(R"({"other": ["a"]})") << QStringList();
}

void ZoPluginMetaDataTest::readStringList()
{
    QFETCH(QByteArray, json);
    QFETCH(QStringList, expected);
    QCOMPARE(ZoPluginMetaData::readStringList(parse(json), QStringLiteral("k")), expected);
}

void ZoPluginMetaDataTest::readTranslatedString_data()
{
    QTest::addColumn<QString>("locale");
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("expected");
    const QByteArray all = R"({"Name": "plain", "Name[pt]": "pt", "Name[pt_BR]": "pt_BR"})";
    QTest::newRow("pt_BR exact") << QStringLiteral("pt_BR") << all << QStringLiteral("pt_BR");
    QTest::newRow("pt_PT falls back to language") << QStringLiteral("pt_PT") << all << QStringLiteral("pt");
    QTest::newRow("de falls back to plain") << QStringLiteral("de_DE") << all << QStringLiteral("plain");
    QTest::newRow("C uses plain") << QStringLiteral("C") << all << QStringLiteral("plain");
    // A translation of the wrong type counts as absent, and the lookup goes on to the plain key.
    QTest::newRow("non-string translation ignored") << QStringLiteral("pt_BR") << QByteArray(R"({"Name": "plain", "Name[pt_BR]": 5})") << QStringLiteral("plain");
    // The caller's default is used once the plain key is missing as well.
    QTest::newRow("missing gives default") << QStringLiteral("pt_BR") << QByteArray(R"({"Other": "x"})") << QStringLiteral("default");
}

void ZoPluginMetaDataTest::readTranslatedString()
{
    QFETCH(QString, locale);
    QFETCH(QByteArray, json);
    QFETCH(QString, expected);
    ProcessStateGuard guard;
    QLocale::setDefault(QLocale(locale));
    QCOMPARE(ZoPluginMetaData::readTranslatedString(parse(json), QStringLiteral("Name"), QStringLiteral("default")),
             expected);
}

void ZoPluginMetaDataTest::enabledByDefault_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("expected");
    QTest::newRow("bool true") << QByteArray(R"({"ZoPlugin": {"EnabledByDefault": true}})") << true;
    QTest::newRow("bool false") << QByteArray(R"({"ZoPlugin": {"EnabledByDefault": false}})") << false;
    // Text is accepted too, and capitals do not matter for the word true, but "yes" in the next
    // row counts as false.
    QTest::newRow("text TRUE") << QByteArray(R"({"ZoPlugin": {"EnabledByDefault": "TRUE"}})") << true;
    QTest::newRow("text yes") << QByteArray(R"({"ZoPlugin": {"EnabledByDefault": "yes"}})") << false;
    QTest::newRow("absent") << QByteArray(R"({"ZoPlugin": {}})") << false;
    // The key is looked up inside the ZoPlugin object, so the same key at the top level has no
    // effect.
    QTest::newRow("top level does not count") << QByteArray(R"({"EnabledByDefault": true})") << false;
}

void ZoPluginMetaDataTest::enabledByDefault()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, expected);
    QCOMPARE(ZoPluginMetaData(parse(json), QStringLiteral("/x/p.so")).isEnabledByDefault(), expected);
}

void ZoPluginMetaDataTest::validity()
{
    QVERIFY(!ZoPluginMetaData().isValid());
    QVERIFY(!ZoPluginMetaData(QJsonObject(), QString()).isValid());
    // Either a file name or a JSON description is enough for validity; the two empty objects above
    // have neither.
    const ZoPluginMetaData onlyFile(QJsonObject(), QStringLiteral("/usr/lib/plugins/org.zo.thing.so"));
    QVERIFY(onlyFile.isValid());
    // Only the last suffix is cut off: org.zo.thing.so becomes org.zo.thing, and the earlier dots
    // stay.
    QCOMPARE(onlyFile.pluginId(), QStringLiteral("org.zo.thing"));
    const ZoPluginMetaData onlyJson(parse(R"({"ZoPlugin": {"Name": "n"}})"), QString(), QStringLiteral("/a/b.desktop"));
    QVERIFY(onlyJson.isValid());
    QCOMPARE(onlyJson.metaDataFileName(), QStringLiteral("/a/b.desktop"));
    QCOMPARE(onlyJson, ZoPluginMetaData(onlyJson));
    QVERIFY(onlyJson != onlyFile);
}

void ZoPluginMetaDataTest::fromDesktopFile()
{
    ZoTestEnvironment env;
    ProcessStateGuard guard;
    // The fixture has to be in place first: both the desktop file and the service type definition
    // are looked up below the data directory.
    QVERIFY(env.copyFixture(QStringLiteral("plugin-desktop"), QStringLiteral("usr/share")));
    const QString path = env.dataDir() + QLatin1String("/zoservices5/zotestold.desktop");
    // The definition is found by its name below the data directories.
    const ZoPluginMetaData md = ZoPluginMetaData::fromDesktopFile(path, {QStringLiteral("zotestplugin.desktop")});
    QVERIFY(md.isValid());
    // For a desktop file this is a bare name without directory or suffix, while metaDataFileName()
    // keeps the full path.
    QCOMPARE(md.fileName(), QStringLiteral("zotestold"));
    QCOMPARE(md.metaDataFileName(), path);
    QCOMPARE(md.pluginId(), QStringLiteral("zotestold"));
    QCOMPARE(md.name(), QStringLiteral("Old Style Plugin"));
    QCOMPARE(md.description(), QStringLiteral("Described by a desktop file"));
    QCOMPARE(md.iconName(), QStringLiteral("zo-old"));
    QCOMPARE(md.category(), QStringLiteral("Testing"));
    QCOMPARE(md.version(), QStringLiteral("0.9"));
    QCOMPARE(md.website(), QStringLiteral("https://example.org/old"));
    QCOMPARE(md.license(), QStringLiteral("GPL"));
    QVERIFY(md.isEnabledByDefault());
    QCOMPARE(md.authors().size(), 1);
    QCOMPARE(md.authors().first().name(), QStringLiteral("Cy Example"));
    QCOMPARE(md.authors().first().emailAddress(), QStringLiteral("cy@example.org"));
    QCOMPARE(md.serviceTypes(), list("ZoTest/Plugin,ZoTest/Other,ZoTest/Third"));
    QCOMPARE(md.mimeTypes(), list("text/plain,image/png"));
    QCOMPARE(md.dependencies(), list("zobase,zoextra"));

    const QJsonObject raw = md.rawData();
    QVERIFY(raw.value(QLatin1String("ZoPlugin")).isObject());
    // The definition file gives the plugin's own keys their types: a list becomes an array whose
    // items stay text, the flag a bool and the count a number. X-ZoTest-Text stays one string in
    // spite of its comma.
    QCOMPARE(raw.value(QLatin1String("X-ZoTest-Numbers")).toArray(), QJsonArray({QStringLiteral("1"), QStringLiteral("2"), QStringLiteral("3")}));
    QCOMPARE(raw.value(QLatin1String("X-ZoTest-Flag")), QJsonValue(true));
    QCOMPARE(raw.value(QLatin1String("X-ZoTest-Count")), QJsonValue(42));
    QCOMPARE(raw.value(QLatin1String("X-ZoTest-Text")), QJsonValue(QStringLiteral("a,b")));
    QCOMPARE(raw.value(QLatin1String("Name[de]")), QJsonValue(QStringLiteral("Alte Erweiterung")));

    QLocale::setDefault(QLocale(QStringLiteral("de_DE")));
    QCOMPARE(md.name(), QStringLiteral("Alte Erweiterung"));
    QCOMPARE(md.description(), QStringLiteral("Von einer Desktop-Datei beschrieben"));

    // Without the definitions, the plugin's own keys stay text; the file constructor
    // reads a desktop file the same way.
    const ZoPluginMetaData untyped = ZoPluginMetaData::fromDesktopFile(path);
    QCOMPARE(ZoPluginMetaData(path), untyped);
    QCOMPARE(untyped.rawData().value(QLatin1String("X-ZoTest-Count")), QJsonValue(QStringLiteral("42")));
    // A definition that cannot be found costs only a warning; the description stays valid.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Service type definition \"nosuch.desktop\" not found")));
    QVERIFY(ZoPluginMetaData::fromDesktopFile(path, {QStringLiteral("nosuch.desktop")}).isValid());
}

void ZoPluginMetaDataTest::fromDesktopFileWithoutDesktopGroup()
{
    ZoTestEnvironment env;
    const QString path = env.fixturePath(QStringLiteral("plugin-desktop/zoservices5/nogroup.desktop"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("has no desktop group$")));
    QVERIFY(!ZoPluginMetaData::fromDesktopFile(path).isValid());
    QVERIFY(!ZoPluginMetaData::fromDesktopFile(env.root() + QLatin1String("/missing.desktop")).isValid());
}

// Run last: it loads the plugin, which the earlier tests must not have done.
void ZoPluginMetaDataTest::markerProvesLoading()
{
    ZoTestEnvironment env;
    const QString marker = env.root() + QLatin1String("/loaded");
    env.setEnv("ZO_TEST_PLUGIN_MARKER", QFile::encodeName(marker));
    QPluginLoader loader(pluginFile(QStringLiteral("zotestotherplugin")));
    // This gives the earlier check its meaning: if loading did not create the marker, its absence
    // would prove nothing. The QPluginLoader does not unload the library when it is destroyed.
    QVERIFY2(loader.load(), qPrintable(loader.errorString()));
    QVERIFY(QFile::exists(marker));
}

// The macro has to supply main(), as none is written here. The .moc include below it is needed
// because the Q_OBJECT class is defined in a .cpp file.
ZO_ISOLATED_TEST_MAIN(ZoPluginMetaDataTest)
#include "tst_zopluginmetadata.moc"

/*
 * Checks how ZoPluginInfo builds one description of a plugin from metadata in the old flat or the
 * current nested layout, from plugin arguments, from desktop files and from cached services. Tests
 * feed it small JSON texts through parse() and currentLayout(), or make their own
 * ZoTestEnvironment and, where services are looked up, fill a cache with writeCache(). Expected
 * warnings are announced before the call that prints them; where silence is expected, a MessageLog
 * is made first and found empty afterwards. The later tests cover the record that copies share,
 * ordering, loading and saving of the enabled state, and the fatal use of an invalid object.
 */
#include "zotestmessages.h"
#include "tst_zoservicecache.h"
#include "zoconfig.h"
#include "zoconfiggroup.h"
#include "zodesktopfile.h"
#include "zoplugininfo.h"
#include "zoplugininfo_p.h"
#include "zoservicetypetrader.h"
#include "zotestenvironment.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

using namespace ZoServiceTestCache;

namespace
{
// Texts are read as UTF-8. An empty literal gives an empty string that compares equal to a null
// QString.
QStringList sl(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *text : texts) {
        list.append(QString::fromUtf8(text));
    }
    return list;
}

// The elements stay JSON strings: ja({"1", "2"}) does not equal an array of the numbers 1 and 2.
QJsonArray ja(std::initializer_list<const char *> texts)
{
    return QJsonArray::fromStringList(sl(texts));
}

// A typing error in a test's JSON ends the program instead of letting the test run on with an
// empty object. Valid JSON whose top level is not an object passes the check and gives an empty
// object.
QJsonObject parse(const QByteArray &json)
{
    QJsonParseError error;
    const QJsonObject object = QJsonDocument::fromJson(json, &error).object();
    if (error.error != QJsonParseError::NoError) {
        qFatal("bad JSON in the test: %s", json.constData());
    }
    return object;
}

// Puts the given object under the ZoPlugin key: {"Id": "cur"} becomes {"ZoPlugin": {"Id": "cur"}}.
// Metadata in this shape is taken as it is, without the old-style warning. The file name turns up
// in expected messages and library paths.
ZoPluginMetaData currentLayout(const QByteArray &pluginJson, const QString &file = QStringLiteral("/plugins/p.so"))
{
    return ZoPluginMetaData(parse("{\"ZoPlugin\": " + pluginJson + "}"), file);
}

// The services of the plugin-info fixture in a cache: ZoCModule offers the three settings
// modules, ZoTest/Plugin offers "mixed".
void writeCache(ZoTestEnvironment &env)
{
    env.copyFixture(QStringLiteral("plugin-info"), QStringLiteral("home/.local/share"));
    // The path under zoservices5 finds the file, while the service is given the relative name
    // alone. The desktop file object ends with the lambda and the service outlives it.
    auto service = [](const char *file) {
        const QString relative = QString::fromLatin1(file);
        const ZoDesktopFile desktopFile(QStandardPaths::GenericDataLocation, QStringLiteral("zoservices5/") + relative);
        return ZoServicePtr(new ZoService(&desktopFile, relative));
    };
    Writer writer;
    // The service types declare what type a property has. fromCachedService() and
    // propertyConversions() depend on that, so a type that cannot be read ends the program.
    for (const char *type : {"application.desktop", "zocmodule.desktop", "zotest-plugin.desktop"}) {
        if (!writer.addServiceType(QString::fromLatin1(type))) {
            qFatal("cannot read service type %s", type);
        }
    }
    const ZoServicePtr mixed = service("mixed.desktop");
    const ZoServicePtr quote = service("module-quote.desktop");
    const ZoServicePtr backslash = service("module-backslash.desktop");
    const ZoServicePtr other = service("module-other.desktop");
    for (const ZoServicePtr &s : {mixed, quote, backslash, other}) {
        writer.addService(s);
    }
    writer.addOffers(QStringLiteral("ZoCModule"), {{quote, 1, 0}, {backslash, 1, 0}, {other, 1, 0}});
    writer.addOffers(QStringLiteral("ZoTest/Plugin"), {{mixed, 1, 0}});
    if (!writer.write(env.cacheFile())) {
        qFatal("cannot write %s", qPrintable(env.cacheFile()));
    }
    reopenCache();
}

// Records every message while it lives (QTest's handler still sees them).
struct MessageLog : ZoTestMessages {
    QStringList messages() const { return lines(); }
};

// The file name of the metadata takes the place of %1. Tests that care about the file compare this
// whole text, others just its beginning.
const char oldStyleWarning[] = "Constructing a ZoPluginInfo object from old style JSON. Please use "
                               "zocoreaddons_desktop_to_json() for \"%1\" instead of zoservice_desktop_to_json() in your CMake code.";
}

// There is no init() here: a test that needs files, a cache or a configuration makes its own
// environment. The last two functions belong together, the first starting this program again to
// run the second.
class ZoPluginInfoTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void deserializeList_data();
    void deserializeList();
    void flatMetadataIsRewritten();
    void flatEnabledByDefault_data();
    void flatEnabledByDefault();
    void flatMimeTypes_data();
    void flatMimeTypes();
    void currentLayoutIsKept();
    void fromPluginArguments_data();
    void fromPluginArguments();
    void fromDesktopFiles();
    void fromZoPartsInstanceName();
    void fromCachedService();
    void deletedMarkStaysWithItsAnswer();
    void settingsModulesOfQuotedNames_data();
    void settingsModulesOfQuotedNames();
    void propertyConversions();
    void deprecatedKeys();
    void copiesShareOneRecord();
    void ordering_data();
    void ordering();
    void enabledState();
    void invalidObjectIsFatal();
    void invalidObjectIsFatalChild();
};

void ZoPluginInfoTest::deserializeList_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("empty text, empty list") << QString() << QStringList();
    // The literal is two characters, a backslash and a zero. This spelling tells a list with one
    // empty string from an empty list, which is written as empty text.
    QTest::newRow("backslash zero, one empty string") << QStringLiteral("\\0") << QStringList(QString());
    QTest::newRow("both separators") << QStringLiteral("a,b;c") << sl({"a", "b", "c"});
    // Each separator ends a piece and starts another, so two commas give three pieces.
    QTest::newRow("trailing separator keeps an empty last piece") << QStringLiteral("a,b,") << sl({"a", "b", ""});
    QTest::newRow("escaped comma") << QStringLiteral("a\\,b") << sl({"a,b"});
    QTest::newRow("escaped backslash then separator") << QStringLiteral("a\\\\;b") << sl({"a\\", "b"});
    // A backslash at the end has nothing left to escape and does not reach the result.
    QTest::newRow("trailing backslash dropped") << QStringLiteral("a\\") << sl({"a"});
    QTest::newRow("only a separator") << QStringLiteral(";") << sl({"", ""});
}

void ZoPluginInfoTest::deserializeList()
{
    QFETCH(QString, text);
    QFETCH(QStringList, expected);
    QCOMPARE(ZoPluginInfoText::deserializeList(text), expected);
}

void ZoPluginInfoTest::flatMetadataIsRewritten()
{
    ZoTestEnvironment env;
    const ZoPluginMetaData flat(parse(R"({
        "Name": "Flat", "Name[de]": "Flach", "Comment": "Old layout", "Icon": "zo-flat",
        "X-ZOX-PluginInfo-Author": "Ann", "X-ZOX-PluginInfo-Email": "ann@example.org",
        "X-ZOX-PluginInfo-Category": "Cat", "X-ZOX-PluginInfo-License": "MIT",
        "X-ZOX-PluginInfo-Name": "flat", "X-ZOX-PluginInfo-Version": "1.0",
        "X-ZOX-PluginInfo-Website": "https://example.org", "X-ZOX-PluginInfo-Depends": "a,b",
        "FormFactors": ["desktop"], "X-ZOX-ServiceTypes": ["T/One"], "ServiceTypes": ["T/Ignored"],
        "X-Own": 5 })"),
                                QStringLiteral("/plugins/flat.so"));
    // The constructor prints this warning while it rewrites the flat keys, so it has to be
    // announced before the object is made.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QString::fromLatin1(oldStyleWarning).arg(QLatin1String("/plugins/flat.so"))));
    const ZoPluginInfo info(flat);
    QVERIFY(info.isValid());
    QVERIFY(!info.isHidden());
    QCOMPARE(info.pluginName(), QStringLiteral("flat"));
    QCOMPARE(info.name(), QStringLiteral("Flat"));
    QCOMPARE(info.comment(), QStringLiteral("Old layout"));
    QCOMPARE(info.icon(), QStringLiteral("zo-flat"));
    QCOMPARE(info.author(), QStringLiteral("Ann"));
    QCOMPARE(info.email(), QStringLiteral("ann@example.org"));
    QCOMPARE(info.category(), QStringLiteral("Cat"));
    QCOMPARE(info.license(), QStringLiteral("MIT"));
    QCOMPARE(info.version(), QStringLiteral("1.0"));
    QCOMPARE(info.website(), QStringLiteral("https://example.org"));
    QCOMPARE(info.dependencies(), sl({"a", "b"}));
    QCOMPARE(info.formFactors(), sl({"desktop"}));
    // X-ZOX-ServiceTypes wins over ServiceTypes.
    QCOMPARE(info.serviceTypes(), sl({"T/One"}));
    // Metadata from a plugin file gives the same path for library and entry; fromDesktopFiles()
    // shows the two differing.
    QCOMPARE(info.libraryPath(), QStringLiteral("/plugins/flat.so"));
    QCOMPARE(info.entryPath(), QStringLiteral("/plugins/flat.so"));
    QVERIFY(!info.service());
    // The flat keys stay beside the new object.
    QCOMPARE(info.properties().value(QStringLiteral("X-Own")).toInt(), 5);
    QVERIFY(info.toMetaData().rawData().value(QLatin1String("ZoPlugin")).isObject());

    // Without X-ZOX-ServiceTypes, ServiceTypes gives the types; without author, no author.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QString::fromLatin1(oldStyleWarning).arg(QLatin1String("/plugins/other.so"))));
    const ZoPluginInfo other(ZoPluginMetaData(parse(R"({"Name": "Other", "ServiceTypes": "T/Two,T/Three"})"),
                                              QStringLiteral("/plugins/other.so")));
    QCOMPARE(other.serviceTypes(), sl({"T/Two", "T/Three"}));
    QCOMPARE(other.author(), QString());
    // There is no X-ZOX-PluginInfo-Name, so the name comes from the file, /plugins/other.so. The
    // key Name would have given Other with a capital.
    QCOMPARE(other.pluginName(), QStringLiteral("other"));
}

void ZoPluginInfoTest::flatEnabledByDefault_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<bool>("expected");
    QTest::newRow("text True") << QByteArray("\"True\"") << true;
    QTest::newRow("text TRUE") << QByteArray("\"TRUE\"") << true;
    // Of the texts, the word true counts, in whatever case; yes does not. Of the other JSON values
    // the boolean true counts and the number 1 does not.
    QTest::newRow("text yes") << QByteArray("\"yes\"") << false;
    QTest::newRow("JSON true") << QByteArray("true") << true;
    QTest::newRow("JSON false") << QByteArray("false") << false;
    QTest::newRow("a number") << QByteArray("1") << false;
    // An empty value tells the test function to leave the key out of the JSON.
    QTest::newRow("absent") << QByteArray() << false;
}

void ZoPluginInfoTest::flatEnabledByDefault()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, expected);
    const QByteArray json = value.isEmpty() ? QByteArray("{\"Name\": \"n\"}")
                                            : "{\"Name\": \"n\", \"X-ZOX-PluginInfo-EnabledByDefault\": " + value + "}";
    // The pattern is tied to the start of the message and leaves the rest open, as the file name
    // does not matter here.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Constructing a ZoPluginInfo object from old style JSON")));
    const ZoPluginInfo info(ZoPluginMetaData(parse(json), QStringLiteral("/p.so")));
    QCOMPARE(info.isPluginEnabledByDefault(), expected);
}

void ZoPluginInfoTest::flatMimeTypes_data()
{
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QStringList>("mimeTypes");
    QTest::addColumn<QJsonValue>("stored");
    // The text is split by the rules of deserializeList(), so the last semicolon leaves an empty
    // third MIME type.
    QTest::newRow("text ending in a semicolon")
        << QByteArray("\"text/plain;text/html;\"") << sl({"text/plain", "text/html", ""})
        << QJsonValue(ja({"text/plain", "text/html", ""}));
    // The key is still written, with a JSON null and not an empty array.
    QTest::newRow("empty text becomes null") << QByteArray("\"\"") << QStringList() << QJsonValue(QJsonValue::Null);
    QTest::newRow("array kept") << QByteArray("[\"image/png\"]") << sl({"image/png"}) << QJsonValue(ja({"image/png"}));
}

void ZoPluginInfoTest::flatMimeTypes()
{
    QFETCH(QByteArray, value);
    QFETCH(QStringList, mimeTypes);
    QFETCH(QJsonValue, stored);
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Constructing a ZoPluginInfo object from old style JSON")));
    const ZoPluginInfo info(ZoPluginMetaData(parse("{\"ServiceTypes\": [\"T/A\"], \"MimeType\": " + value + "}"), QStringLiteral("/p.so")));
    QCOMPARE(info.toMetaData().mimeTypes(), mimeTypes);
    // The MIME types are appended to the service types, so T/A comes first.
    QCOMPARE(info.serviceTypes(), QStringList(QStringLiteral("T/A")) + mimeTypes);
    // The flat key is MimeType, while the rewritten object keeps the list under MimeTypes.
    QCOMPARE(info.toMetaData().rawData().value(QLatin1String("ZoPlugin")).toObject().value(QLatin1String("MimeTypes")), stored);
}

void ZoPluginInfoTest::currentLayoutIsKept()
{
    const ZoPluginMetaData md = currentLayout(R"({"Id": "cur", "Name": "Current"})");
    MessageLog log;
    const ZoPluginInfo info = ZoPluginInfo::fromMetaData(md);
    QVERIFY(log.messages().isEmpty());
    QCOMPARE(info.toMetaData(), md);
    QCOMPARE(ZoPluginInfo::toMetaData(info), md);
    // Invalid metadata is not rewritten into a valid description.
    QVERIFY(!ZoPluginInfo(ZoPluginMetaData()).isValid());
    QVERIFY(log.messages().isEmpty());

    // The list factory keeps invalid elements; the list conversion keeps the order.
    const ZoPluginInfo::List list = ZoPluginInfo::fromMetaData(QVector<ZoPluginMetaData>{ZoPluginMetaData(), md});
    // Invalid elements keep their place, so the result matches the input index by index.
    // fromFiles() and fromServices() leave them out instead.
    QCOMPARE(list.size(), 2);
    QVERIFY(!list.at(0).isValid());
    QCOMPARE(list.at(1).pluginName(), QStringLiteral("cur"));
    const QVector<ZoPluginMetaData> back = ZoPluginInfo::toMetaData(ZoPluginInfo::List{info, info});
    QCOMPARE(back, (QVector<ZoPluginMetaData>{md, md}));
}

void ZoPluginInfoTest::fromPluginArguments_data()
{
    QTest::addColumn<QVariantList>("args");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("pluginName");
    const QVariantMap current{{QStringLiteral("MetaData"), QVariantMap{{QStringLiteral("ZoPlugin"), QVariantMap{{QStringLiteral("Id"), QStringLiteral("arg")}}}}}};
    QTest::newRow("metadata map") << QVariantList{current} << true << QStringLiteral("arg");
    // The search passes over a text, a number and a map without a MetaData key before it finds the
    // right argument.
    QTest::newRow("other arguments before it") << QVariantList{QStringLiteral("text"), 3, QVariantMap{{QStringLiteral("Other"), 1}}, current}
                                             << true << QStringLiteral("arg");
    // A hidden desktop file or a deleted service gives a valid object that reports itself hidden;
    // hidden plugin arguments give an invalid one.
    QTest::newRow("hidden plugin is invalid here")
        << QVariantList{QVariantMap{{QStringLiteral("MetaData"), QVariantMap{{QStringLiteral("Hidden"), true}}}}} << false << QString();
    QTest::newRow("MetaData that is no map") << QVariantList{QVariantMap{{QStringLiteral("MetaData"), QStringLiteral("x")}}} << false << QString();
    QTest::newRow("no arguments") << QVariantList() << false << QString();
}

void ZoPluginInfoTest::fromPluginArguments()
{
    QFETCH(QVariantList, args);
    QFETCH(bool, valid);
    QFETCH(QString, pluginName);
    const ZoPluginInfo info(args, QStringLiteral("/lib/arg.so"));
    QCOMPARE(info.isValid(), valid);
    // Accessors such as pluginName() end the process on an invalid object, so they are called for
    // the valid rows alone.
    if (valid) {
        QCOMPARE(info.pluginName(), pluginName);
        QCOMPARE(info.libraryPath(), QStringLiteral("/lib/arg.so"));
    }
}

void ZoPluginInfoTest::fromDesktopFiles()
{
    ZoTestEnvironment env;
    // The two fixtures go to two data directories, the system one and the user's own, and the
    // paths below pick files from both.
    env.copyFixture(QStringLiteral("plugin-desktop"), QStringLiteral("usr/share"));
    env.copyFixture(QStringLiteral("plugin-info"), QStringLiteral("home/.local/share"));
    const QString old = env.dataDir() + QLatin1String("/zoservices5/zotestold.desktop");
    const QString hidden = env.dataHome() + QLatin1String("/zoservices5/hidden.desktop");
    const QString noGroup = env.dataDir() + QLatin1String("/zoservices5/nogroup.desktop");

    const ZoPluginInfo info(old);
    QVERIFY(info.isValid());
    QCOMPARE(info.pluginName(), QStringLiteral("zotestold"));
    QCOMPARE(info.name(), QStringLiteral("Old Style Plugin"));
    QCOMPARE(info.author(), QStringLiteral("Cy Example"));
    // The library is the name given in the file, without a path, while entryPath() is the desktop
    // file itself.
    QCOMPARE(info.libraryPath(), QStringLiteral("zotestold"));
    QCOMPARE(info.entryPath(), old);
    QVERIFY(info.isPluginEnabledByDefault());

    const ZoPluginInfo hiddenInfo(hidden);
    QVERIFY(hiddenInfo.isValid());
    QVERIFY(hiddenInfo.isHidden());
    QVERIFY(hiddenInfo.name().isEmpty());
    // Hidden does not mean invalid: the object is valid and may be asked for its name, but the
    // metadata it hands out is not valid.
    QVERIFY(!hiddenInfo.toMetaData().isValid());

    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("\"%1\" has no desktop group, cannot construct a ZoPluginInfo object from it.").arg(noGroup)));
    QVERIFY(!ZoPluginInfo(noGroup).isValid());

    // The list leaves the invalid one out and gives every element the group.
    ZoConfig config(QStringLiteral("zopluginsrc"), ZoConfig::SimpleConfig);
    const ZoConfigGroup group(&config, QStringLiteral("Plugins"));
    // The file without a group is read again for the list, so its warning comes a second time.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("has no desktop group")));
    const ZoPluginInfo::List list = ZoPluginInfo::fromFiles({old, noGroup, hidden}, group);
    QCOMPARE(list.size(), 2);
    QVERIFY(list.at(1).isHidden());
    QCOMPARE(list.at(0).config().name(), QStringLiteral("Plugins"));
}

void ZoPluginInfoTest::fromZoPartsInstanceName()
{
    ZoTestEnvironment env;
    env.copyFixture(QStringLiteral("plugin-info"), QStringLiteral("home/.local/share"));
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("nogroup.desktop\" has no desktop group")));
    ZoPluginInfo::List list = ZoPluginInfo::fromZoPartsInstanceName(QStringLiteral("zotestparts"));
    // The order in which files are found is not part of the check. Sorted by path, the hidden file
    // comes before the other one.
    std::sort(list.begin(), list.end(), [](const ZoPluginInfo &a, const ZoPluginInfo &b) { return a.entryPath() < b.entryPath(); });
    // notes.txt is no desktop file; the hidden one is listed, hidden.
    QCOMPARE(list.size(), 2);
    QVERIFY(list.at(0).isHidden());
    QCOMPARE(list.at(1).pluginName(), QStringLiteral("part"));
    QVERIFY(ZoPluginInfo::fromZoPartsInstanceName(QStringLiteral("nosuchinstance")).isEmpty());
}

void ZoPluginInfoTest::fromCachedService()
{
    ZoTestEnvironment env;
    writeCache(env);
    const ZoServicePtr service = ZoService::serviceByDesktopName(QStringLiteral("mixed"));
    QVERIFY(service);

    MessageLog log;
    const ZoPluginInfo info(service);
    // Made from a service: no old-style warning.
    QVERIFY2(log.messages().isEmpty(), qPrintable(log.messages().join(QLatin1Char('\n'))));
    QVERIFY(info.isValid());
    QVERIFY(!info.isHidden());
    // The pointers are compared: the object keeps the very service it was made from, not an equal
    // one.
    QCOMPARE(info.service(), service);
    QCOMPARE(info.pluginName(), QStringLiteral("mixed"));
    QCOMPARE(info.name(), QStringLiteral("Mixed"));
    QCOMPARE(info.comment(), QStringLiteral("A plugin of several kinds"));
    QCOMPARE(info.icon(), QStringLiteral("zo-mixed"));
    QCOMPARE(info.author(), QStringLiteral("Di Example"));
    QCOMPARE(info.category(), QStringLiteral("Mixing"));
    QVERIFY(info.isPluginEnabledByDefault());
    QCOMPARE(info.libraryPath(), QStringLiteral("zomixed"));
    QCOMPARE(info.entryPath(), service->entryPath());

    // The declared names split: a MIME type and a pattern with "*" on one side, the type on the other.
    const QJsonObject raw = info.toMetaData().rawData();
    QCOMPARE(raw.value(QLatin1String("MimeType")), QJsonValue(ja({"text/plain", "image/*"})));
    QCOMPARE(raw.value(QLatin1String("X-ZOX-ServiceTypes")), QJsonValue(ja({"ZoTest/Plugin"})));
    // The key is present and holds null. A missing key would read as undefined, which is not equal
    // to null. The declared names have moved to MimeType and X-ZOX-ServiceTypes, checked above.
    QCOMPARE(raw.value(QLatin1String("ServiceTypes")), QJsonValue(QJsonValue::Null));
    QCOMPARE(info.serviceTypes(), sl({"ZoTest/Plugin", "text/plain", "image/*"}));
    // Typed by the service types of the cache.
    QCOMPARE(raw.value(QLatin1String("X-ZoTest-Count")), QJsonValue(7));
    QCOMPARE(raw.value(QLatin1String("X-ZoTest-Numbers")), QJsonValue(ja({"1", "2"})));
    // property() asks the service itself.
    QCOMPARE(info.property(QStringLiteral("X-ZoTest-Count")), QVariant(7));
    QCOMPARE(info.property(QStringLiteral("Library")), QVariant(QStringLiteral("zomixed")));

    QVERIFY(!ZoPluginInfo(ZoServicePtr()).isValid());
    // The null service is dropped, so the list is shorter than the input.
    const ZoPluginInfo::List list = ZoPluginInfo::fromServices({ZoServicePtr(), service});
    QCOMPARE(list.size(), 1);
    QCOMPARE(list.first().service(), service);
}

void ZoPluginInfoTest::deletedMarkStaysWithItsAnswer()
{
    ZoTestEnvironment env;
    writeCache(env);
    const ZoServicePtr marked = ZoService::serviceByDesktopName(QStringLiteral("mixed"));
    QVERIFY(marked);
    // The mark is set on this one object. The lookups further down, made while it is still held,
    // must return others without it.
    marked->setDeleted(true);

    // A deleted service gives a valid, hidden object without metadata.
    const ZoPluginInfo deleted(marked);
    QVERIFY(deleted.isValid());
    QVERIFY(deleted.isHidden());
    QVERIFY(deleted.name().isEmpty());
    QCOMPARE(deleted.service(), marked);

    // Every other answer is still as read.
    const ZoServicePtr again = ZoService::serviceByDesktopName(QStringLiteral("mixed"));
    QVERIFY(!again->isDeleted());
    const ZoPluginInfo fresh(again);
    QVERIFY(!fresh.isHidden());
    QCOMPARE(fresh.name(), QStringLiteral("Mixed"));
    const QList<ZoServicePtr> offered = ZoServiceTypeTrader::self()->query(QStringLiteral("ZoTest/Plugin"));
    QCOMPARE(offered.size(), 1);
    QVERIFY(!offered.first()->isDeleted());
    QVERIFY(!ZoPluginInfo(offered.first()).isHidden());
    QVERIFY(marked->isDeleted());
    marked->setDeleted(false);
    QVERIFY(!marked->isDeleted());
}

void ZoPluginInfoTest::settingsModulesOfQuotedNames_data()
{
    QTest::addColumn<QString>("pluginName");
    QTest::addColumn<QStringList>("modules");
    QTest::newRow("plain name") << QStringLiteral("someone-else") << QStringList(QStringLiteral("Module other"));
    // Put into a quoted constraint as it stands, this name would close the quote and add a
    // condition that is true for all three modules. The single expected answer shows that it is
    // compared as plain text.
    QTest::newRow("a quote cannot open the query") << QStringLiteral("x' or 'a' == 'a") << QStringList(QStringLiteral("Module quote"));
    // The name contains one backslash; the second belongs to the C++ literal.
    QTest::newRow("a backslash is literal") << QStringLiteral("back\\slash") << QStringList(QStringLiteral("Module backslash"));
    QTest::newRow("no module") << QStringLiteral("lonely") << QStringList();
}

void ZoPluginInfoTest::settingsModulesOfQuotedNames()
{
    QFETCH(QString, pluginName);
    QFETCH(QStringList, modules);
    ZoTestEnvironment env;
    writeCache(env);
    // Built as an object and not from JSON text, so quotes and backslashes in the name need no
    // escaping.
    QJsonObject plugin{{QStringLiteral("Id"), pluginName}};
    const ZoPluginInfo info(ZoPluginMetaData(QJsonObject{{QStringLiteral("ZoPlugin"), plugin}}, QStringLiteral("/p.so")));
    QCOMPARE(info.pluginName(), pluginName);
    QCOMPARE(namesOf(info.zocmServices()), modules);
    // Asked once: a copy answers from the same record.
    const ZoPluginInfo copy = info;
    QCOMPARE(namesOf(copy.zocmServices()), modules);
}

void ZoPluginInfoTest::propertyConversions()
{
    ZoTestEnvironment env;
    // No service is looked up here; the cache supplies the declared types by which property()
    // converts JSON values.
    writeCache(env);
    const ZoPluginInfo info(ZoPluginMetaData(parse(R"({"ZoPlugin": {"Name": "P"},
        "X-ZoTest-Count": 3, "Weight": 2.5, "Undeclared": "a,b",
        "X-ZoTest-Numbers": "1,2;3"})"),
                                             QStringLiteral("/p.so")));
    QCOMPARE(info.property(QStringLiteral("X-ZoTest-Count")), QVariant(qlonglong(3)));
    QCOMPARE(info.property(QStringLiteral("Weight")), QVariant(2.5));
    // No service type declares this key, so the comma does not split it: the text comes back
    // whole.
    QCOMPARE(info.property(QStringLiteral("Undeclared")), QVariant(QStringLiteral("a,b")));
    QVERIFY(!info.property(QStringLiteral("Nothing")).isValid());
    // A declared string list given as one text is split the old way.
    QCOMPARE(info.property(QStringLiteral("X-ZoTest-Numbers")), QVariant(sl({"1", "2", "3"})));

    // Each element becomes text, so the number 1 and the boolean true give "1" and "true".
    const ZoPluginInfo array(ZoPluginMetaData(parse(R"({"ZoPlugin": {}, "X-ZoTest-Numbers": [1, "two", true]})"), QStringLiteral("/p.so")));
    QCOMPARE(array.property(QStringLiteral("X-ZoTest-Numbers")), QVariant(sl({"1", "two", "true"})));

    const ZoPluginInfo object(ZoPluginMetaData(parse(R"({"ZoPlugin": {}, "X-ZoTest-Numbers": {"a": 1}})"), QStringLiteral("/p.so")));
    // A JSON object cannot become a string list. property() warns and then returns the map
    // unconverted.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Cannot interpret QVariant\\(QVariantMap.* into a string list$")));
    QCOMPARE(object.property(QStringLiteral("X-ZoTest-Numbers")).userType(), int(QMetaType::QVariantMap));
    QCOMPARE(object.properties().value(QStringLiteral("X-ZoTest-Numbers")).toMap().value(QStringLiteral("a")).toInt(), 1);
}

void ZoPluginInfoTest::deprecatedKeys()
{
    const ZoPluginInfo info(currentLayout(R"({"Id": "dep", "Name": "Dep", "Description": "About",
        "Authors": [{"Name": "Eve", "Email": "eve@example.org"}], "Category": "C", "License": "L",
        "Version": "2", "Website": "w", "Dependencies": ["d"], "FormFactors": ["tablet"],
        "ServiceTypes": ["T/X"], "MimeTypes": ["text/plain"], "EnabledByDefault": true})"));
    // Each old key must still answer with the value of its accessor and print a message naming
    // that accessor. ServiceTypes and X-ZOX-ServiceTypes both lead to serviceTypes(), so their
    // rows expect the MIME type after T/X.
    const struct {
        const char *key;
        const char *accessor;
        QVariant expected;
    } rows[] = {
        {"X-ZOX-PluginInfo-Author", "author()", QStringLiteral("Eve")},
        {"X-ZOX-PluginInfo-Category", "category()", QStringLiteral("C")},
        {"Comment", "comment()", QStringLiteral("About")},
        {"X-ZOX-PluginInfo-Depends", "dependencies()", sl({"d"})},
        {"X-ZOX-PluginInfo-Email", "email()", QStringLiteral("eve@example.org")},
        {"X-ZOX-PluginInfo-EnabledByDefault", "isPluginEnabledByDefault()", true},
        {"X-ZOX-Library", "libraryPath()", QStringLiteral("/plugins/p.so")},
        {"X-ZOX-PluginInfo-License", "license()", QStringLiteral("L")},
        {"Name", "name()", QStringLiteral("Dep")},
        {"X-ZOX-PluginInfo-Name", "pluginName()", QStringLiteral("dep")},
        {"ServiceTypes", "serviceTypes()", sl({"T/X", "text/plain"})},
        {"X-ZOX-PluginInfo-Version", "version()", QStringLiteral("2")},
        {"X-ZOX-PluginInfo-Website", "website()", QStringLiteral("w")},
        {"X-ZOX-ServiceTypes", "serviceTypes()", sl({"T/X", "text/plain"})},
        {"X-ZOX-FormFactors", "formFactors()", sl({"tablet"})},
    };
    for (const auto &row : rows) {
        const QString message = QStringLiteral("Calling ZoPluginInfo::property(\"%1\") is deprecated, use ZoPluginInfo::%2 in \"/plugins/p.so\" instead.")
                                    .arg(QLatin1String(row.key), QLatin1String(row.accessor));
        QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
        QCOMPARE(info.property(QString::fromLatin1(row.key)), row.expected);
    }
    // Matched exactly: another spelling is just a missing key.
    MessageLog log;
    QVERIFY(!info.property(QStringLiteral("comment")).isValid());
    QVERIFY(log.messages().isEmpty());
}

void ZoPluginInfoTest::copiesShareOneRecord()
{
    const ZoPluginMetaData md = currentLayout(R"({"Id": "shared"})");
    ZoPluginInfo first(md);
    const ZoPluginInfo copy = first;
    ZoPluginInfo assigned;
    assigned = first;
    // The change is made after copying and assigning, and both other objects see it. Unlike Qt's
    // implicitly shared classes, a write does not detach the copies.
    first.setPluginEnabled(true);
    QVERIFY(copy.isPluginEnabled());
    QVERIFY(assigned.isPluginEnabled());
    QVERIFY(copy == first);
    // Objects that compare equal must hash alike, or the set below would count a copy twice.
    QCOMPARE(qHash(copy), qHash(first));

    // Made separately from the same metadata: equal contents, different objects.
    const ZoPluginInfo separate(md);
    QVERIFY(separate != first);
    QVERIFY(!separate.isPluginEnabled());
    // first and copy are one record and separate is another, so three insertions leave two
    // elements.
    QCOMPARE(QSet<ZoPluginInfo>({first, copy, separate}).size(), 2);

    QVERIFY(ZoPluginInfo() == ZoPluginInfo());
    QVERIFY(ZoPluginInfo() != first);
    assigned = ZoPluginInfo();
    QVERIFY(!assigned.isValid());
    QVERIFY(first.isValid());
}

void ZoPluginInfoTest::ordering_data()
{
    QTest::addColumn<QString>("categoryA");
    QTest::addColumn<QString>("nameA");
    QTest::addColumn<QString>("categoryB");
    QTest::addColumn<QString>("nameB");
    // Both directions are stored, because equal objects are neither less nor greater: b > a cannot
    // be taken as the opposite of a > b.
    QTest::addColumn<bool>("less");
    QTest::addColumn<bool>("greater");
    QTest::newRow("category first") << QStringLiteral("A") << QStringLiteral("z") << QStringLiteral("B") << QStringLiteral("a") << true << false;
    QTest::newRow("category decides against the name") << QStringLiteral("B") << QStringLiteral("a") << QStringLiteral("A") << QStringLiteral("z") << false << true;
    QTest::newRow("same category, by name") << QStringLiteral("C") << QStringLiteral("a") << QStringLiteral("C") << QStringLiteral("b") << true << false;
    QTest::newRow("equal") << QStringLiteral("C") << QStringLiteral("a") << QStringLiteral("C") << QStringLiteral("a") << false << false;
    // Characters are compared by code, where C (67) comes before c (99), so the object with the
    // small letter is the greater one.
    QTest::newRow("case counts") << QStringLiteral("c") << QStringLiteral("a") << QStringLiteral("C") << QStringLiteral("a") << false << true;
}

void ZoPluginInfoTest::ordering()
{
    QFETCH(QString, categoryA);
    QFETCH(QString, nameA);
    QFETCH(QString, categoryB);
    QFETCH(QString, nameB);
    QFETCH(bool, less);
    QFETCH(bool, greater);
    auto make = [](const QString &category, const QString &name) {
        return ZoPluginInfo(ZoPluginMetaData(
            QJsonObject{{QStringLiteral("ZoPlugin"), QJsonObject{{QStringLiteral("Category"), category}, {QStringLiteral("Name"), name}}}},
            QStringLiteral("/p.so")));
    };
    const ZoPluginInfo a = make(categoryA, nameA);
    const ZoPluginInfo b = make(categoryB, nameB);
    QCOMPARE(a < b, less);
    QCOMPARE(a > b, greater);
}

void ZoPluginInfoTest::enabledState()
{
    ZoTestEnvironment env;
    ZoPluginInfo info(currentLayout(R"({"Id": "state", "EnabledByDefault": true})"));
    // This metadata does not name a default, which means disabled; info above is enabled by
    // default.
    ZoPluginInfo off(currentLayout(R"({"Id": "off"})"));
    ZoConfig config(QStringLiteral("zopluginsrc"), ZoConfig::SimpleConfig);
    ZoConfigGroup group(&config, QStringLiteral("Plugins"));

    // A group without the key gives the default.
    info.load(group);
    QVERIFY(info.isPluginEnabled());
    // Switched on first, so that the load is seen to fall back to the default, false.
    off.setPluginEnabled(true);
    off.load(group);
    QVERIFY(!off.isPluginEnabled());

    info.setPluginEnabled(false);
    info.save(group);
    // The key is the plugin name followed by Enabled. The fallback true differs from the saved
    // value, so reading false shows that save() wrote the entry.
    QCOMPARE(group.readEntry("stateEnabled", true), false);
    // defaults() changes the object and leaves the group alone, so the load after it brings back
    // the saved false.
    info.defaults();
    QVERIFY(info.isPluginEnabled());
    info.load(group);
    QVERIFY(!info.isPluginEnabled());

    // Without a group of the call, the object's own.
    ZoConfigGroup own(&config, QStringLiteral("Own"));
    off.setConfig(own);
    off.setPluginEnabled(true);
    off.save();
    QCOMPARE(own.readEntry("offEnabled", false), true);
    off.setPluginEnabled(false);
    off.load();
    QVERIFY(off.isPluginEnabled());

    // Neither: a warning, nothing done.
    ZoPluginInfo lonely(currentLayout(R"({"Id": "lonely"})"));
    QTest::ignoreMessage(QtWarningMsg, "no ZoConfigGroup, cannot save");
    lonely.save();
    // The default of this metadata is false, so a load that went on without a group and fell back
    // to it would be noticed.
    lonely.setPluginEnabled(true);
    QTest::ignoreMessage(QtWarningMsg, "no ZoConfigGroup, cannot load");
    lonely.load();
    QVERIFY(lonely.isPluginEnabled());
}

void ZoPluginInfoTest::invalidObjectIsFatal()
{
    // The violation ends the process, so it runs in a child: this test program running only the
    // function below.
    QProcess child;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("ZO_TEST_PLUGININFO_FATAL"), QStringLiteral("1"));
    child.setProcessEnvironment(environment);
    // Qt Test runs just the functions named on the command line, so the child does not come back
    // to this one and start further children.
    child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("invalidObjectIsFatalChild")});
    QVERIFY(child.waitForFinished(60000));
    // Both streams are searched, so the check does not depend on where the child's messages go.
    const QByteArray output = child.readAllStandardOutput() + child.readAllStandardError();
    QVERIFY2(output.contains("Accessed invalid ZoPluginInfo object"), output.constData());
    QVERIFY2(!output.contains("still alive"), output.constData());
    // How a fatal message ends a process depends on the platform. It may show as a crash or as an
    // exit code other than zero, and either counts.
    QVERIFY(child.exitStatus() == QProcess::CrashExit || child.exitCode() != 0);
}

void ZoPluginInfoTest::invalidObjectIsFatalChild()
{
    // In a normal run the variable is not set and the function is skipped; otherwise it would end
    // the whole test program.
    if (qEnvironmentVariableIsEmpty("ZO_TEST_PLUGININFO_FATAL")) {
        QSKIP("runs only as the child of invalidObjectIsFatal");
    }
    const ZoPluginInfo invalid;
    // Allowed on an invalid object.
    QVERIFY(!invalid.isValid());
    QVERIFY(invalid == ZoPluginInfo());
    QVERIFY(!(invalid < ZoPluginInfo()));
    qHash(invalid);
    // This call has to end the process. If it returns, the next line prints the text that makes
    // the parent test fail.
    invalid.name();
    qInfo("still alive");
}

ZO_ISOLATED_TEST_MAIN(ZoPluginInfoTest)

#include "tst_zoplugininfo.moc"

/*
 * Checks which services the cache offers for a type, in what order, and with which preference and
 * inheritance level. Some tests write desktop files into an isolated environment, build the cache
 * in-process and read the offers back as a client would. Others feed the build factories by hand
 * and look at them after finishServices(), or drive the offer table alone with services made in
 * memory. In the tests that build a cache, environment variables, files and expected warnings have
 * to be in place before the build, and offers are read only after it, once the caches of this
 * thread have been cleared.
 */
#include "zobuildmimetypefactory_p.h"
#include "zobuildservicefactory_p.h"
#include "zobuildservicegroupinterface_p.h"
#include "zobuildservicetypefactory_p.h"
#include "zobuildvarnex.h"
#include "zomimeappslistreader_p.h"
#include "zoserviceoffertable_p.h"
#include "zomimetypefactory.h"
#include "zomimetypetrader.h"
#include "zoservicefactory.h"
#include "zoservicetype.h"
#include "zotestenvironment.h"
#include "zovarnex_p.h"

#include <limits>

#include <QTest>

namespace
{
// Holds just the values the tests compare. The level is 0 for an offer made for the type itself
// and at least 1 for one inherited from a parent type.
struct StoredOffer {
    QString storageId;
    int preference;
    int level;
};

// The offers the cache of the current environment stores for a service type or MIME type, as
// a client's service factory reads them.
QList<StoredOffer> offersInCache(const QString &name)
{
    // Reads through the ZoVarnex object of the calling thread, so after a build the result is
    // current only once buildCache() has cleared the caches.
    ZoVarnexPrivate *db = ZoVarnexState::of(ZoVarnex::self());
    QList<ZoServiceOffer> offers;
    // Service types are tried first; a name that is no service type is looked up as a MIME type.
    if (const ZoServiceTypePtr type = ZoServiceType::serviceType(name)) {
        offers = db->serviceFactory()->offers(type->offset(), type->serviceOffersOffset());
    } else {
        // A negative offset means there are no offers to read. The result then stays empty and the
        // caller's comparison fails on a plain list, rather than on data read from a wrong
        // position.
        const int offersOffset = db->mimeTypeFactory()->offersOffsetOf(name);
        if (offersOffset >= 0) {
            offers = db->serviceFactory()->offers(db->mimeTypeFactory()->entryOffsetOf(name), offersOffset);
        }
    }
    // The order the factory returns is kept, so comparing the lists also checks the ranking.
    QList<StoredOffer> result;
    for (const ZoServiceOffer &offer : qAsConst(offers)) {
        result.append({offer.service()->storageId(), offer.preference(), offer.mimeTypeInheritanceLevel()});
    }
    return result;
}

// Flattens the offers for QCOMPARE: storage id "filter.desktop" with preference 7 becomes
// "filter.desktop:7". The level is left out and is checked separately where it matters.
QStringList idsAndPreferences(const QList<StoredOffer> &offers)
{
    QStringList result;
    for (const StoredOffer &offer : offers) {
        result.append(offer.storageId + QLatin1Char(':') + QString::number(offer.preference));
    }
    return result;
}

// Builds the cache of the current environment in-process and makes this thread read it.
bool buildCache()
{
    ZoBuildVarnex builder;
    // The result is held back so that the caches are cleared after a failed build too.
    const bool ok = builder.recreate(false);
    ZoVarnex::clearCaches();
    return ok;
}

// Has to be called before the build that gives the warning. QtTest also fails a test in which an
// announced message does not arrive, so this checks the warning as well as silencing it.
void ignoreFixtureWarnings()
{
    // The user's file removes an association under the alias, which names no entry of its own.
    QTest::ignoreMessage(QtWarningMsg, "Service type not found: \"application/x-pdf\"");
}

// Takes the place of the real group builder and notes each call as one string, such as
// "host>plugin.desktop", so a test can count the calls and see the parent application.
class RecordingGroups : public ZoBuildServiceGroupInterface
{
public:
    void addToParentAppGroup(const QString &parentApp, const ZoServicePtr &service) override
    {
        calls.append(parentApp + QLatin1Char('>') + service->storageId());
    }
    QStringList calls;
};

// The extra text lands behind the last key of the [Desktop Entry] group, so it can add keys to
// that group; each added line needs its own newline.
QByteArray application(const QByteArray &extra)
{
    return "[Desktop Entry]\nType=Application\nName=App\nExec=true\n" + extra;
}

// The factories of a build, fed by hand.
struct DirectBuild {
    // Members are initialised in the order they are declared, not in the order of this list. The
    // owner and the recording groups therefore exist before the factories that take their
    // addresses, and the service factory comes last because it is given the other two factories.
    DirectBuild()
        : serviceTypes(new ZoBuildServiceTypeFactory(&owner))
        , mimeTypes(new ZoBuildMimeTypeFactory(&owner))
        , services(new ZoBuildServiceFactory(&owner, serviceTypes, mimeTypes, &groups))
    {
    }
    // Writes the desktop file, parses it and hands it to the service factory. The returned pointer
    // is the very object that was added, which lets a test add it again or compare it with a
    // lookup.
    ZoServicePtr add(const ZoTestEnvironment &env, const QString &name, const QByteArray &extra)
    {
        const QString path = env.writeFile(QStringLiteral("home/.local/share/applications/") + name, application(extra));
        ZoServicePtr service(new ZoService(path));
        services->addEntry(service);
        return service;
    }
    ZoBuildVarnex owner; // owns the factories
    RecordingGroups groups;
    ZoBuildServiceTypeFactory *serviceTypes;
    ZoBuildMimeTypeFactory *mimeTypes;
    ZoBuildServiceFactory *services;
};
}

// A slot ending in _data supplies the rows for the slot of the same name, which runs once per row.
// Tests that touch files create their own environment, so none depends on what an earlier one left
// behind.
class ZoBuildServiceFactoryTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void storedOffers_data();
    void storedOffers();
    void inheritedOffersCarryTheirLevel();
    void mixedCaseTypesInherit_data();
    void mixedCaseTypesInherit();
    void desktopSpecificFileGivesOnlyDefaults();
    void sameServiceAddedTwiceIsKeptOnce();
    void offerPositionsFollowTheRecordSizes();
    void parentApplicationsGoToTheGroupBuilder();
    void offerTableKeepsOneOfferPerService_data();
    void offerTableKeepsOneOfferPerService();
    void offerTableKeepsLargeValuesExact_data();
    void offerTableKeepsLargeValuesExact();
};

void ZoBuildServiceFactoryTest::storedOffers_data()
{
    // The column names and types must match the QFETCH calls in storedOffers().
    QTest::addColumn<QString>("type");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("derived service type offers its own services")
        << QStringLiteral("ZoTest/Filter") << QStringList{QStringLiteral("filter.desktop:7")};
    // For service types the offers travel from the derived type up to its base, and the preference
    // 7 arrives unchanged.
    QTest::newRow("base service type receives the derived type's services")
        << QStringLiteral("ZoTest/Plugin") << QStringList{QStringLiteral("filter.desktop:7")};
    // In a cycle, each of the two types must get the service once: following the derivations
    // neither runs on for ever nor adds the offer again on the way round.
    QTest::newRow("cycle of derivations ends, first type")
        << QStringLiteral("ZoTest/LoopA") << QStringList{QStringLiteral("loop.desktop:9")};
    QTest::newRow("cycle of derivations ends, second type")
        << QStringLiteral("ZoTest/LoopB") << QStringList{QStringLiteral("loop.desktop:9")};
    // The list runs from the highest preference down, 8 to 2.
    QTest::newRow("Application lists OnlyShowIn services too")
        << QStringLiteral("Application")
        << QStringList{QStringLiteral("mailer.desktop:8"), QStringLiteral("otherdesk.desktop:6"),
                       QStringLiteral("texteditor.desktop:5"), QStringLiteral("pdfviewer.desktop:4"),
                       QStringLiteral("csrcviewer.desktop:3"), QStringLiteral("removed.desktop:2")};
    // With two association files the system file counts from 1000 and the user's from 1050. A
    // default adds 25, hence 1075 here. An offer that comes only from the service's own file keeps
    // its small preference, so 5 and 2 rank below every association.
    QTest::newRow("user default outranks, OnlyShowIn service absent")
        << QStringLiteral("text/plain")
        << QStringList{QStringLiteral("csrcviewer.desktop:1075"), QStringLiteral("texteditor.desktop:5"),
                       QStringLiteral("removed.desktop:2")};
    QTest::newRow("alias key adds to the canonical type, alias removal removes nothing")
        << QStringLiteral("application/pdf")
        << QStringList{QStringLiteral("texteditor.desktop:1050"), QStringLiteral("pdfviewer.desktop:1025")};
    // Within one association file each further service ranks one lower: 1050, then 1049. The
    // system file's entry follows at 1000.
    QTest::newRow("two levels of association files, unknown service skipped")
        << QStringLiteral("image/png")
        << QStringList{QStringLiteral("texteditor.desktop:1050"), QStringLiteral("pdfviewer.desktop:1049"),
                       QStringLiteral("mailer.desktop:1000")};
    QTest::newRow("scheme handler named only in an association file")
        << QStringLiteral("x-scheme-handler/mailto") << QStringList{QStringLiteral("mailer.desktop:1050")};
}

void ZoBuildServiceFactoryTest::storedOffers()
{
    QFETCH(QString, type);
    QFETCH(QStringList, expected);
    ZoTestEnvironment env;
    QVERIFY(env.copyFixture(QStringLiteral("build-offers"), QString()));
    // Announced once per row, because each row runs a build of its own.
    ignoreFixtureWarnings();
    QVERIFY(buildCache());
    QCOMPARE(idsAndPreferences(offersInCache(type)), expected);
}

void ZoBuildServiceFactoryTest::inheritedOffersCarryTheirLevel()
{
    ZoTestEnvironment env;
    QVERIFY(env.copyFixture(QStringLiteral("build-offers"), QString()));
    ignoreFixtureWarnings();
    QVERIFY(buildCache());

    // csrcviewer lists text/plain too, so text/x-csrc reaches it only through its parent; the
    // service removed for text/x-csrc by the user's file is not inherited back.
    const QList<StoredOffer> offers = offersInCache(QStringLiteral("text/x-csrc"));
    // These are the preferences text/plain stores, so inheriting does not change them. Of its
    // three offers removed.desktop:2 is missing, on account of the removal for text/x-csrc.
    QCOMPARE(idsAndPreferences(offers),
             (QStringList{QStringLiteral("csrcviewer.desktop:1075"), QStringLiteral("texteditor.desktop:5")}));
    for (const StoredOffer &offer : offers) {
        // A level of 0 would mean that the offer was stored for text/x-csrc itself, although the
        // preferences alone would look right.
        QVERIFY2(offer.level >= 1, qPrintable(offer.storageId));
    }
    // Two steps down (text/plain, text/x-csrc, text/x-chdr) the offers still arrive.
    const QList<StoredOffer> header = offersInCache(QStringLiteral("text/x-chdr"));
    // Two and not the three of text/plain: the removal made for text/x-csrc holds for the type
    // below it too.
    QCOMPARE(header.size(), 2);
    for (const StoredOffer &offer : header) {
        QVERIFY(offer.level >= 1);
    }
    for (const StoredOffer &offer : offersInCache(QStringLiteral("text/plain"))) {
        // Counter-check: offers of the type that names the services stay at level 0.
        QCOMPARE(offer.level, 0);
    }
}

void ZoBuildServiceFactoryTest::mixedCaseTypesInherit_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("expected");

    // The database spells the type with capitals; the cache keeps its entry in lower case, and
    // clients may write it either way.
    const QString macroSheet = QStringLiteral("application/vnd.ms-excel.sheet.macroEnabled.12");
    // Neither desktop file sets a preference, so the level decides the order: the type's own
    // service first, the parent's after it.
    const QStringList withParent{QStringLiteral("macro.desktop"), QStringLiteral("sheet.desktop")};
    QTest::newRow("database spelling") << macroSheet << withParent;
    QTest::newRow("lower case") << macroSheet.toLower() << withParent;
    QTest::newRow("upper case") << macroSheet.toUpper() << withParent;
    // MIME type offers go only from parent to child, the opposite direction to service types, so
    // the parent must not list macro.desktop.
    QTest::newRow("parent keeps its own") << QStringLiteral("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet")
                                          << QStringList{QStringLiteral("sheet.desktop")};
    QTest::newRow("plain type in capitals") << QStringLiteral("TEXT/PLAIN") << QStringList{QStringLiteral("text.desktop")};
}

void ZoBuildServiceFactoryTest::mixedCaseTypesInherit()
{
    QFETCH(QString, name);
    QFETCH(QStringList, expected);
    ZoTestEnvironment env;
    env.writeFile(QStringLiteral("usr/share/applications/macro.desktop"),
                  application("MimeType=application/vnd.ms-excel.sheet.macroEnabled.12;\n"));
    env.writeFile(QStringLiteral("usr/share/applications/sheet.desktop"),
                  application("MimeType=application/vnd.openxmlformats-officedocument.spreadsheetml.sheet;\n"));
    env.writeFile(QStringLiteral("usr/share/applications/text.desktop"), application("MimeType=text/plain;\n"));
    QVERIFY(buildCache());

    // The trader gets the name exactly as the row spells it, because coping with upper case is the
    // point of this check.
    QStringList offered;
    for (const ZoServicePtr &service : ZoMimeTypeTrader::self()->query(name)) {
        offered.append(service->storageId());
    }
    QCOMPARE(offered, expected);
    // The parent's offer is stored one level down.
    const QList<StoredOffer> stored = offersInCache(name.toLower());
    QCOMPARE(stored.size(), expected.size());
    // With two offers the last is the parent's, at level 1; with a single offer it is the type's
    // own, at level 0. The size check above makes last() valid, since no row expects an empty
    // list.
    QCOMPARE(stored.last().level, expected.size() > 1 ? 1 : 0);
}

void ZoBuildServiceFactoryTest::desktopSpecificFileGivesOnlyDefaults()
{
    ZoTestEnvironment env;
    QVERIFY(env.copyFixture(QStringLiteral("build-offers"), QString()));
    // The variable is a colon-separated list of desktop names. The lower-case form of a name gives
    // the file prefix, so TestDesk leads to testdesk-mimeapps.list; Other has no such file and
    // adds nothing to the list below.
    env.setEnv("XDG_CURRENT_DESKTOP", "Other:TestDesk");
    // All three sections are filled so that each can show its effect: the added and removed
    // associations of a desktop-specific file must be ignored, its default must count.
    env.writeFile(QStringLiteral("etc/xdg/testdesk-mimeapps.list"),
                  "[Added Associations]\nimage/gif=texteditor.desktop;\n"
                  "[Removed Associations]\nimage/png=texteditor.desktop;\n"
                  "[Default Applications]\nimage/gif=pdfviewer.desktop;\n");
    const QStringList files = MimeAppsListReader::listMimeAppsFiles();
    // The files are listed from the most important to the least: the user's, the desktop's, the
    // system's. This is checked ahead of the build, so that a wrong list is not mistaken for a
    // wrong preference.
    QCOMPARE(files,
             (QStringList{env.configHome() + QStringLiteral("/mimeapps.list"),
                          env.configDir() + QStringLiteral("/testdesk-mimeapps.list"),
                          env.configDir() + QStringLiteral("/mimeapps.list")}));
    ignoreFixtureWarnings();
    QVERIFY(buildCache());

    // Three files: system 1000, desktop file 1050 (+25 for its default), user 1100.
    QCOMPARE(idsAndPreferences(offersInCache(QStringLiteral("image/gif"))),
             QStringList{QStringLiteral("pdfviewer.desktop:1075")});
    // texteditor.desktop is still there despite the desktop file's removal. The user's entries
    // stand 50 higher than with two files, at 1100 and 1099, because the desktop file takes the
    // step between; the system's entry stays at 1000.
    QCOMPARE(idsAndPreferences(offersInCache(QStringLiteral("image/png"))),
             (QStringList{QStringLiteral("texteditor.desktop:1100"), QStringLiteral("pdfviewer.desktop:1099"),
                          QStringLiteral("mailer.desktop:1000")}));
}

void ZoBuildServiceFactoryTest::sameServiceAddedTwiceIsKeptOnce()
{
    ZoTestEnvironment env;
    DirectBuild build;
    // The MIME type gets an entry of its own first, as no database scan runs in a hand-fed build.
    build.mimeTypes->addEntry(ZoVarnexEntryPtr(build.mimeTypes->createEntry(QStringLiteral("image/png.xml"))));
    const ZoServicePtr viewer = build.add(env, QStringLiteral("viewer.desktop"), "MimeType=image/png;\n");
    // add() has already passed this object to the factory, so this is the second time. Neither the
    // list of services nor the offers of image/png may grow from it.
    build.services->addEntry(viewer);
    build.services->finishServices();
    QCOMPARE(build.services->builtServices().size(), 1);
    QCOMPARE(build.services->offerTable().offersOf(QStringLiteral("image/png")).size(), 1);
    // Compares pointers: the lookup by desktop name has to return the object that was added.
    QCOMPARE(build.services->findServiceByDesktopName(QStringLiteral("viewer")), viewer);
}

void ZoBuildServiceFactoryTest::offerPositionsFollowTheRecordSizes()
{
    ZoTestEnvironment env;
    DirectBuild build;
    build.mimeTypes->addEntry(ZoVarnexEntryPtr(build.mimeTypes->createEntry(QStringLiteral("image/png.xml"))));
    build.mimeTypes->addEntry(ZoVarnexEntryPtr(build.mimeTypes->createEntry(QStringLiteral("image/gif.xml"))));
    build.add(env, QStringLiteral("a.desktop"), "MimeType=image/png;\n");
    build.add(env, QStringLiteral("b.desktop"), "MimeType=image/png;\n");
    build.add(env, QStringLiteral("c.desktop"), "MimeType=image/png;image/gif;\n");
    build.services->finishServices();

    // Each record's position is the previous one's plus 16 bytes per offer of the previous one:
    // image/png with three offers, then image/gif at 48.
    int expected = 0;
    // The records are taken in table order, which is also the order of their positions.
    const auto &records = build.services->offerTable().records();
    QStringList names;
    for (const ServiceOfferTable::TypeOffers &record : records) {
        names.append(record.name);
    }
    // No service type was added, so only the two MIME types may have a record. On failure the
    // names found are printed.
    QVERIFY2(records.size() == 2, qPrintable(names.join(QLatin1Char(' '))));
    for (const ServiceOfferTable::TypeOffers &record : records) {
        // The expected position starts at 0 and only grows, so -2 can match none of them. A record
        // whose name neither factory knows therefore fails the comparison.
        int position = -2;
        if (const ZoServiceTypePtr type = build.serviceTypes->serviceTypeByName(record.name)) {
            position = type->serviceOffersOffset();
        } else if (const auto entry = build.mimeTypes->mimeTypeEntryByName(record.name)) {
            position = entry->serviceOffersOffset();
        }
        // Compared before this record's size is added, because a position marks where a record
        // starts.
        QCOMPARE(position, expected);
        expected += 16 * int(record.offers.size());
    }
    QCOMPARE(build.services->offerTable().offersOf(QStringLiteral("image/png")).size(), 3);
}

void ZoBuildServiceFactoryTest::parentApplicationsGoToTheGroupBuilder()
{
    ZoTestEnvironment env;
    DirectBuild build;
    build.add(env, QStringLiteral("plugin-one.desktop"), "X-ZOX-ParentApp=host\n");
    build.add(env, QStringLiteral("standalone.desktop"), "");
    build.services->finishServices();
    // Only the service with the parent key may be passed on. The count also has to be right before
    // first() is used on the list.
    QCOMPARE(build.groups.calls.size(), 1);
    // Only the part before the storage id is compared, which leaves the form of the id open.
    QVERIFY(build.groups.calls.first().startsWith(QLatin1String("host>")));
}

namespace
{
// "name:preference:level" for each offer of a record, in order.
QStringList describe(const ServiceOfferTable &table, const QString &name)
{
    QStringList result;
    for (const ZoServiceOffer &offer : table.offersOf(name)) {
        // Uses the name and not the storage id, since the table test has two services that share a
        // storage id and must be told apart.
        result.append(offer.service()->name() + QLatin1Char(':') + QString::number(offer.preference()) + QLatin1Char(':')
                      + QString::number(offer.mimeTypeInheritanceLevel()));
    }
    return result;
}
}

void ZoBuildServiceFactoryTest::offerTableKeepsOneOfferPerService_data()
{
    // Small records are searched directly, large ones through an index: both must behave alike.
    QTest::addColumn<int>("others");
    QTest::newRow("small record") << 0;
    // Together with a, b and twin this makes 43 offers in the record, with the 40 others in front.
    QTest::newRow("large record") << 40;
}

void ZoBuildServiceFactoryTest::offerTableKeepsOneOfferPerService()
{
    QFETCH(int, others);
    auto make = [](const QString &name, const QString &menuId) {
        ZoServicePtr service(new ZoService(name, name, QString()));
        // The menu id is what gives these services their storage ids, as they come from no file.
        service->setMenuId(menuId);
        return service;
    };
    const ZoServicePtr a = make(QStringLiteral("a"), QStringLiteral("a.desktop"));
    const ZoServicePtr b = make(QStringLiteral("b"), QStringLiteral("b.desktop"));
    // Another object under b's storage id, as a user's copy of a system file would be.
    const ZoServicePtr twin = make(QStringLiteral("twin"), QStringLiteral("b.desktop"));
    const QString text = QStringLiteral("text/plain");
    const QString csrc = QStringLiteral("text/x-csrc");

    ServiceOfferTable table;
    QStringList expectedOthers;
    for (int i = 0; i < others; ++i) {
        const ZoServicePtr other = make(QStringLiteral("o%1").arg(i), QStringLiteral("o%1.desktop").arg(i));
        table.addOffer(text, ZoServiceOffer(other, 1, 0, true));
        expectedOthers.append(QStringLiteral("o%1:1:0").arg(i));
    }
    table.addOffer(text, ZoServiceOffer(a, 5, 0, true));
    table.addOffer(text, ZoServiceOffer(b, 3, 0, true));
    // Has its own place behind b although both share a storage id: duplicates are recognised by
    // the service object.
    table.addOffer(text, ZoServiceOffer(twin, 2, 0, true));
    // A second offer of a service only raises its preference, in place: right after its first
    // one (the last offer of the record) as well as later.
    table.addOffer(text, ZoServiceOffer(twin, 1, 0, true));
    // Raises a from 5 to 9; the offer of 4 that follows is lower and changes nothing. In the same
    // way twin stays at 2 after its offer of 1.
    table.addOffer(text, ZoServiceOffer(a, 9, 0, true));
    table.addOffer(text, ZoServiceOffer(a, 4, 0, true));
    const QStringList added{QStringLiteral("a:9:0"), QStringLiteral("b:3:0"), QStringLiteral("twin:2:0")};
    QCOMPARE(describe(table, text), expectedOthers + added);

    // Removing b takes every offer of its storage id away; its twin stays counted as offered,
    // so a later offer of the twin adds nothing, while b itself may be offered again.
    table.removeOffer(text, b);
    QCOMPARE(describe(table, text), expectedOthers + QStringList{QStringLiteral("a:9:0")});
    QVERIFY(table.isRemoved(text, b));
    QVERIFY(!table.isRemoved(text, twin));
    table.addOffer(text, ZoServiceOffer(twin, 8, 0, true));
    QCOMPARE(describe(table, text), expectedOthers + QStringList{QStringLiteral("a:9:0")});

    // Inheritance copies the parent's offers with the new level, skips what the child removed,
    // raises the preference of an offer the child has and makes the child's record on demand.
    table.removeOffer(csrc, a);
    QCOMPARE(describe(table, csrc), QStringList());
    table.addOffer(csrc, ZoServiceOffer(twin, 1, 0, true));
    if (others > 0) {
        // Gives the child an offer of its own for o0, with preference 0, which is lower than the
        // parent's 1.
        table.addOffer(csrc, ZoServiceOffer(table.offersOf(text).first().service(), 0, 0, true));
    }
    table.inheritOffers(csrc, text, 2);
    QStringList expectedChild{QStringLiteral("twin:1:0")};
    for (int i = 0; i < others; ++i) {
        // o0 was the child's own offer: its preference rises from 0 to 1 but its level stays 0.
        // The others are new to the child and take the level passed in, 2.
        expectedChild.append(i == 0 ? QStringLiteral("o0:1:0") : QStringLiteral("o%1:1:2").arg(i));
    }
    QCOMPARE(describe(table, csrc), expectedChild);
    // Nothing to inherit from an unknown parent, and no record is made for it.
    const int records = table.count();
    table.inheritOffers(QStringLiteral("text/x-other"), QStringLiteral("text/x-unknown"), 1);
    QCOMPARE(table.count(), records);
}

void ZoBuildServiceFactoryTest::offerTableKeepsLargeValuesExact_data()
{
    // An offer packs small preferences and levels into one word; any other value is kept
    // exactly beside it.
    QTest::addColumn<int>("preference");
    QTest::addColumn<int>("level");
    QTest::newRow("small") << 7 << 3;
    // 32767 and -32768 are the ends of the signed 16-bit range, so these two rows sit right on the
    // edge of the packed form.
    QTest::newRow("largest packed") << 32767 << 32767;
    QTest::newRow("smallest packed") << -32768 << 0;
    // Just past the edge: cut down to 16 bits, 40000 would come back as -25536.
    QTest::newRow("large preference") << 40000 << 1;
    QTest::newRow("negative preference") << -40000 << 1;
    QTest::newRow("extreme preferences") << std::numeric_limits<int>::max() << 2;
    QTest::newRow("lowest preference") << std::numeric_limits<int>::min() << 2;
    // Here only the level is out of range, so a small preference must not lead to the level being
    // packed.
    QTest::newRow("deep level") << 5 << 40000;
}

void ZoBuildServiceFactoryTest::offerTableKeepsLargeValuesExact()
{
    QFETCH(int, preference);
    QFETCH(int, level);
    const ZoServicePtr a(new ZoService(QStringLiteral("a"), QStringLiteral("a"), QString()));
    const ZoServicePtr b(new ZoService(QStringLiteral("b"), QStringLiteral("b"), QString()));
    const QString parent = QStringLiteral("text/plain");
    const QString child = QStringLiteral("text/x-csrc");
    const auto entry = [](const QString &name, int pref, int lvl) -> QString {
        return name + QLatin1Char(':') + QString::number(pref) + QLatin1Char(':') + QString::number(lvl);
    };

    ServiceOfferTable table;
    table.addOffer(parent, ZoServiceOffer(a, preference, level, true));
    // A raise from a small value to this one, and inheritance at this level.
    table.addOffer(parent, ZoServiceOffer(b, 0, 0, true));
    // An offer is only ever raised, so for a preference of -40000 b stays at 0; this is the
    // std::max in the expected lists. For 40000 an offer that began small has to take on a large
    // value in place.
    table.addOffer(parent, ZoServiceOffer(b, preference, 0, true));
    QCOMPARE(describe(table, parent),
             (QStringList{entry(QStringLiteral("a"), preference, level),
                          entry(QStringLiteral("b"), std::max(preference, 0), 0)}));
    // The level passed in replaces the stored one and is not added to it: with level 3, a is at 3
    // in the child too, not at 6.
    table.inheritOffers(child, parent, level);
    QCOMPARE(describe(table, child),
             (QStringList{entry(QStringLiteral("a"), preference, level),
                          entry(QStringLiteral("b"), std::max(preference, 0), level)}));
    // Ranking by level, then preference, reads the same values.
    table.sortOffers(table.recordOf(parent));
    const QList<ZoServiceOffer> sorted = table.offersOf(parent);
    QCOMPARE(sorted.size(), 2);
    // The lower level wins first, and b is at level 0. When a is at level 0 as well, the higher
    // preference decides: in the row with -32768, b leads with its 0.
    QCOMPARE(sorted.first().service()->name(), level > 0 || preference < 0 ? QStringLiteral("b") : QStringLiteral("a"));
}

ZO_ISOLATED_TEST_MAIN(ZoBuildServiceFactoryTest)
#include "tst_zobuildservicefactory.moc"

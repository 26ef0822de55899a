/*
 * Checks how preferences per service type, kept in servicetype_profilerc, are applied to lists of
 * offers, written, deleted and reloaded. The tests set up a ZoTestEnvironment, give it a profile
 * as raw file text or through the writing API, and compare the outcome as short strings: offers as
 * id and preference, groups as key=value lines. Loaded profiles stay in a store shared by the
 * whole process until it is dropped, so a file has to be in place before a test's first lookup.
 * Some tests look a type up early to fill the store and then see which operations refresh it.
 */
#include "zovarnexaccess_p.h"
#include "zoconfig.h"
#include "zoconfiggroup.h"
#include "zoservice.h"
#include "zoserviceoffer.h"
#include "zoservicetypefactory_p.h"
#include "zoservicetypeprofile.h"
#include "zoservicetypeprofile_p.h"
#include "zotestenvironment.h"
#include "zotestprocess.h"
#include "zovarnex.h"
#include "zovarnex_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTest>
#include <QThread>

#include <atomic>
#include <memory>
#include <vector>

namespace
{
const QString profileFile = QStringLiteral("home/.config/servicetype_profilerc");
const QString testType = QStringLiteral("ZoTest/Plugin");

// A service whose storage id is `id`, with the allow-as-default flag given; its file lies in
// the data home of the test's environment.
ZoServicePtr service(const QString &id, bool allowAsDefault = true)
{
    QByteArray contents = "[Desktop Entry]\nType=Service\nName=" + id.toUtf8() + "\nX-ZOX-Library=" + id.toUtf8() + "\n";
    if (!allowAsDefault) {
        contents += "AllowDefault=false\n";
    }
    // The data home is read from the environment variable at call time, so a ZoTestEnvironment has
    // to be alive before this is called.
    const QString path = QString::fromLocal8Bit(qgetenv("XDG_DATA_HOME")) + QStringLiteral("/zoservices5/") + id
        + QStringLiteral(".desktop");
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    // A short write counts as a failure too. The helper returns a service and cannot report a test
    // failure, so it ends the process.
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size()) {
        qFatal("cannot write %s", qPrintable(path));
    }
    // Closing flushes the buffered bytes; without it the ZoService constructor could read an
    // incomplete file.
    file.close();
    ZoServicePtr made(new ZoService(path));
    // Profile entries and expected strings use the bare id, so storageId() has to give "a" and not
    // something based on the path.
    made->setMenuId(id);
    return made;
}

// "id:preference" per offer, in list order.
QStringList describe(const QList<ZoServiceOffer> &offers)
{
    QStringList out;
    for (const ZoServiceOffer &offer : offers) {
        out.append(offer.service()->storageId() + QLatin1Char(':') + QString::number(offer.preference()));
    }
    return out;
}

// The group as the file on disk has it, key=value, in file order.
QStringList groupOnDisk(const QString &group)
{
    // A new config object reads the file itself and not the loaded profile store. SimpleConfig
    // keeps system-wide files out, so the result shows what was written to the user's file.
    const ZoConfig config(QStringLiteral("servicetype_profilerc"), ZoConfig::SimpleConfig);
    const ZoConfigGroup g(&config, group);
    QStringList out;
    for (const QString &key : g.keyList()) {
        out.append(key + QLatin1Char('=') + g.readEntry(key, QString()));
    }
    return out;
}
}

class ZoServiceTypeProfileTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // QtTest runs this before each test function and each data row. Without it, a profile loaded
    // from an earlier row's environment would still answer.
    void init() { ZoServiceTypeProfilePrivate::clearProfiles(); }
    void applyProfile_data();
    void applyProfile();
    void hasProfile_data();
    void hasProfile();
    void writeProfile_data();
    void writeProfile();
    void writeKeepsOtherGroups();
    void writeReloadsStore();
    void deleteProfile();
    void closingTheCacheReloadsStore();
    void concurrentUse();
};

// Offers allowed as default come first, then higher preferences, and ties keep the input order.
// Once the type has a group, stored preferences no longer count: an unlisted offer stays with 0,
// while an offer listed with 0 or less is removed.
void ZoServiceTypeProfileTest::applyProfile_data()
{
    QTest::addColumn<QByteArray>("profile");
    QTest::addColumn<QStringList>("expected");

    // Offers a (pref 5), b (pref 7, not allowed as default), c (pref 9), d (pref 1), in this order.
    QTest::newRow("no group: stored preferences, allowed-as-default first")
        << QByteArray("[Other]\nNumberOfEntries=1\nEntry0_Service=a\nEntry0_Preference=50\n")
        << zoStrings({"c:9", "a:5", "d:1", "b:7"});
    // c is listed with 0 and disappears; b is not listed, so it stays with 0.
    QTest::newRow("listed in the user's order, unlisted at 0, 0 disables")
        << QByteArray("[ZoTest/Plugin]\nNumberOfEntries=3\nEntry0_Service=d\nEntry0_Preference=3\n"
                      "Entry1_Service=a\nEntry1_Preference=2\nEntry2_Service=c\nEntry2_Preference=0\n")
        << zoStrings({"d:3", "a:2", "b:0"});
    // The 9 of b beats the zeros of the others, but the default flag is compared before the
    // preference.
    QTest::newRow("a listed service not allowed as default still goes after the allowed ones")
        << QByteArray("[ZoTest/Plugin]\nNumberOfEntries=1\nEntry0_Service=b\nEntry0_Preference=9\n")
        << zoStrings({"a:0", "c:0", "d:0", "b:9"});
    QTest::newRow("empty group makes every offer unlisted")
        << QByteArray("[ZoTest/Plugin]\n") << zoStrings({"a:0", "c:0", "d:0", "b:0"});
    QTest::newRow("negative preference disables")
        << QByteArray("[ZoTest/Plugin]\nNumberOfEntries=1\nEntry0_Service=a\nEntry0_Preference=-4\n")
        << zoStrings({"c:0", "d:0", "b:0"});
    // Entry0 alone would disable a; Entry1 replaces that 0 with 4, which also puts a in front.
    QTest::newRow("a later entry for the same id replaces an earlier one")
        << QByteArray("[ZoTest/Plugin]\nNumberOfEntries=2\nEntry0_Service=a\nEntry0_Preference=0\n"
                      "Entry1_Service=a\nEntry1_Preference=4\n")
        << zoStrings({"a:4", "c:0", "d:0", "b:0"});
    // With a count of 1 just index 0 is valid. If Entry1 were read, its 0 would remove a from the
    // result.
    QTest::newRow("entries at or past NumberOfEntries are ignored")
        << QByteArray("[ZoTest/Plugin]\nNumberOfEntries=1\nEntry0_Service=d\nEntry0_Preference=2\n"
                      "Entry1_Service=a\nEntry1_Preference=0\n")
        << zoStrings({"d:2", "a:0", "c:0", "b:0"});
    QTest::newRow("NumberOfEntries missing: no entries")
        << QByteArray("[ZoTest/Plugin]\nEntry0_Service=d\nEntry0_Preference=2\n") << zoStrings({"a:0", "c:0", "d:0", "b:0"});
    // Index 2000000000 is below the count, so the entry is valid. Code that stepped through the
    // indices from 0 would need about two billion lookups to reach it.
    QTest::newRow("a huge NumberOfEntries costs only the keys present")
        << QByteArray("[ZoTest/Plugin]\nNumberOfEntries=2147483647\nEntry2000000000_Service=d\n"
                      "Entry2000000000_Preference=2\n")
        << zoStrings({"d:2", "a:0", "c:0", "b:0"});
    // If "01" were taken as 1, it would be below the count of 2 and d would come first with 2.
    QTest::newRow("zero-padded index is not the entry of that number")
        << QByteArray("[ZoTest/Plugin]\nNumberOfEntries=2\nEntry01_Service=d\nEntry01_Preference=2\n")
        << zoStrings({"a:0", "c:0", "d:0", "b:0"});
    QTest::newRow("missing preference is 0, which disables")
        << QByteArray("[ZoTest/Plugin]\nNumberOfEntries=1\nEntry0_Service=a\n") << zoStrings({"c:0", "d:0", "b:0"});
    QTest::newRow("empty storage id is skipped")
        << QByteArray("[ZoTest/Plugin]\nNumberOfEntries=1\nEntry0_Service=\nEntry0_Preference=5\n")
        << zoStrings({"a:0", "c:0", "d:0", "b:0"});
}

void ZoServiceTypeProfileTest::applyProfile()
{
    QFETCH(QByteArray, profile);
    QFETCH(QStringList, expected);
    ZoTestEnvironment env;
    env.writeFile(profileFile, profile);

    // a and c have non-zero inheritance levels, so the level check below would notice if they were
    // passed through.
    const QList<ZoServiceOffer> offers{
        ZoServiceOffer(service(QStringLiteral("a")), 5, 2, true),
        ZoServiceOffer(service(QStringLiteral("b"), false), 7, 0, false),
        ZoServiceOffer(service(QStringLiteral("c")), 9, 1, true),
        ZoServiceOffer(service(QStringLiteral("d")), 1, 0, true),
    };
    const QList<ZoServiceOffer> result = ZoServiceTypeProfilePrivate::applyProfile(offers, testType);
    QCOMPARE(describe(result), expected);
    for (const ZoServiceOffer &offer : result) {
        // Levels are dropped and the flag is the service's own, whatever the input offer said.
        QCOMPARE(offer.mimeTypeInheritanceLevel(), 0);
        QCOMPARE(offer.allowAsDefault(), offer.service()->allowAsDefault());
    }
}

// The presence of the group decides, not its content: a group without entries, or with a count of
// 0, is still a profile.
void ZoServiceTypeProfileTest::hasProfile_data()
{
    QTest::addColumn<QByteArray>("userFile");
    QTest::addColumn<QByteArray>("systemFile");
    QTest::addColumn<bool>("expected");

    QTest::newRow("no file") << QByteArray() << QByteArray() << false;
    QTest::newRow("another type only") << QByteArray("[Other]\nNumberOfEntries=0\n") << QByteArray() << false;
    QTest::newRow("group with entries") << QByteArray("[ZoTest/Plugin]\nNumberOfEntries=1\nEntry0_Service=a\n")
                                        << QByteArray() << true;
    QTest::newRow("empty group, NumberOfEntries missing") << QByteArray("[ZoTest/Plugin]\n") << QByteArray() << true;
    // Lookups merge the system directories with the user's file, so a group found just there is
    // enough.
    QTest::newRow("group in a system configuration directory")
        << QByteArray() << QByteArray("[ZoTest/Plugin]\nNumberOfEntries=0\n") << true;
}

void ZoServiceTypeProfileTest::hasProfile()
{
    QFETCH(QByteArray, userFile);
    QFETCH(QByteArray, systemFile);
    QFETCH(bool, expected);
    ZoTestEnvironment env;
    // A null array means that no file is created, which is a different case from a file without
    // content.
    if (!userFile.isNull()) {
        env.writeFile(profileFile, userFile);
    }
    if (!systemFile.isNull()) {
        env.writeFile(QStringLiteral("etc/xdg/servicetype_profilerc"), systemFile);
    }
    QCOMPARE(ZoServiceTypeProfile::hasProfile(testType), expected);
}

void ZoServiceTypeProfileTest::writeProfile_data()
{
    QTest::addColumn<QStringList>("services"); // "-" stands for a null service
    QTest::addColumn<QStringList>("disabled");
    QTest::addColumn<QStringList>("expected");

    // The service at index i of n gets n - i, here 3, 2 and 1. Disabled services continue the
    // numbering, so d becomes Entry3 with 0, and the count is 3 + 1 = 4.
    QTest::newRow("first of n gets n, disabled get 0")
        << zoStrings({"a", "b", "c"}) << zoStrings({"d"})
        << zoStrings({"NumberOfEntries=4",    "Entry0_Service=a",    "Entry0_Preference=3", "Entry1_Service=b",
                       "Entry1_Preference=2", "Entry2_Service=c",    "Entry2_Preference=1", "Entry3_Service=d",
                       "Entry3_Preference=0"});
    // Indices 1 and 3 belong to the null services and have no keys, yet the count is 3 + 2 = 5. c
    // still gets 3 - 2 = 1, as its position is unchanged.
    QTest::newRow("null services keep their index and count")
        << zoStrings({"a", "-", "c"}) << zoStrings({"-", "d"})
        << zoStrings({"NumberOfEntries=5",    "Entry0_Service=a", "Entry0_Preference=3", "Entry2_Service=c",
                       "Entry2_Preference=1", "Entry4_Service=d", "Entry4_Preference=0"});
    // The group is written even without entries, so the type has a profile afterwards in which
    // each offer is unlisted.
    QTest::newRow("nothing listed") << QStringList() << QStringList() << zoStrings({"NumberOfEntries=0"});
}

void ZoServiceTypeProfileTest::writeProfile()
{
    QFETCH(QStringList, services);
    QFETCH(QStringList, disabled);
    QFETCH(QStringList, expected);
    ZoTestEnvironment env;
    // Keys of the old group that the new one does not write must go.
    env.writeFile(profileFile, "[ZoTest/Plugin]\nNumberOfEntries=9\nEntry8_Service=old\nEntry8_Preference=4\n");

    // Real ids go through service(), which writes a desktop file, so this has to run while env is
    // alive.
    auto toServices = [](const QStringList &ids) {
        QList<ZoServicePtr> list;
        for (const QString &id : ids) {
            list.append(id == QLatin1String("-") ? ZoServicePtr() : service(id));
        }
        return list;
    };
    ZoServiceTypeProfile::writeServiceTypeProfile(testType, toServices(services), toServices(disabled));
    QCOMPARE(groupOnDisk(testType), expected);
    QVERIFY(ZoServiceTypeProfile::hasProfile(testType));
}

void ZoServiceTypeProfileTest::writeKeepsOtherGroups()
{
    ZoTestEnvironment env;
    env.writeFile(profileFile, "# the user's note\n[Other]\nNumberOfEntries=1\nEntry0_Service=x\nEntry0_Preference=1\n");
    ZoServiceTypeProfile::writeServiceTypeProfile(testType, {service(QStringLiteral("a"))});
    QCOMPARE(groupOnDisk(QStringLiteral("Other")),
             (zoStrings({"NumberOfEntries=1", "Entry0_Service=x", "Entry0_Preference=1"})));
    // The raw bytes are read because a note in the file is not a key and would not show up through
    // groupOnDisk().
    QFile file(env.root() + QLatin1Char('/') + profileFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains("# the user's note"));

    // An empty type name is a caller's mistake: nothing is written.
    ZoServiceTypeProfile::writeServiceTypeProfile(QString(), {service(QStringLiteral("a"))});
    const ZoConfig config(QStringLiteral("servicetype_profilerc"), ZoConfig::SimpleConfig);
    // The two groups are Other and the one from the first write; the call with the empty name
    // added none.
    QCOMPARE(config.groupList().size(), 2);
}

void ZoServiceTypeProfileTest::writeReloadsStore()
{
    ZoTestEnvironment env;
    const QList<ZoServiceOffer> offers{ZoServiceOffer(service(QStringLiteral("a")), 5, 0),
                                       ZoServiceOffer(service(QStringLiteral("b")), 4, 0)};
    // This lookup loads the store while no file exists. The checks after the write therefore pass
    // only if writing also refreshes the store.
    QVERIFY(!ZoServiceTypeProfile::hasProfile(testType));
    QCOMPARE(describe(ZoServiceTypeProfilePrivate::applyProfile(offers, testType)), (zoStrings({"a:5", "b:4"})));

    // b is the single enabled service and gets 1; a is written with 0 and so drops out of the
    // result.
    ZoServiceTypeProfile::writeServiceTypeProfile(testType, {service(QStringLiteral("b"))}, {service(QStringLiteral("a"))});
    QVERIFY(ZoServiceTypeProfile::hasProfile(testType));
    QCOMPARE(describe(ZoServiceTypeProfilePrivate::applyProfile(offers, testType)), zoStrings({"b:1"}));

    // Another process's edit is not seen until the store is dropped.
    env.writeFile(profileFile, "[Other]\n");
    QVERIFY(ZoServiceTypeProfile::hasProfile(testType));
    ZoServiceTypeProfilePrivate::clearProfiles();
    QVERIFY(!ZoServiceTypeProfile::hasProfile(testType));
}

void ZoServiceTypeProfileTest::deleteProfile()
{
    ZoTestEnvironment env;
    env.writeFile(profileFile, "[ZoTest/Plugin]\nNumberOfEntries=0\n[Other]\nNumberOfEntries=0\n");
    env.writeFile(QStringLiteral("etc/xdg/servicetype_profilerc"), "[ZoTest/Plugin]\nNumberOfEntries=0\n");
    // Loads the store from both files, so that the deletion below has a loaded entry to remove.
    QVERIFY(ZoServiceTypeProfile::hasProfile(testType));

    // Deleting takes the group out of the user's file and the type out of the loaded store,
    // without reading the files again; a fresh read would bring the system group back at once.
    ZoServiceTypeProfile::deleteServiceTypeProfile(testType);
    const ZoConfig config(QStringLiteral("servicetype_profilerc"), ZoConfig::SimpleConfig);
    QCOMPARE(config.groupList(), zoStrings({"Other"}));
    // The loaded store forgets the type, even though a system file still has a group for it...
    QVERIFY(!ZoServiceTypeProfile::hasProfile(testType));
    QVERIFY(ZoServiceTypeProfile::hasProfile(QStringLiteral("Other")));
    // ...which applies again once the store is read anew.
    ZoServiceTypeProfilePrivate::clearProfiles();
    QVERIFY(ZoServiceTypeProfile::hasProfile(testType));
}

void ZoServiceTypeProfileTest::closingTheCacheReloadsStore()
{
    ZoTestEnvironment env;
    // Fills the store before the file exists, so the next lookup still answers from the old state.
    QVERIFY(!ZoServiceTypeProfile::hasProfile(testType));
    env.writeFile(profileFile, "[ZoTest/Plugin]\n");
    QVERIFY(!ZoServiceTypeProfile::hasProfile(testType));

    // A reader-side service type factory going away means the cache was closed.
    ZoVarnexPrivate::setBuilderHooks(nullptr, nullptr);
    // QtTest fails the test if an expected message never arrives, so this also checks that opening
    // the database was tried and failed.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("Could not open varnex database")));
    // The factory has to exist before clearCaches() can destroy it; the call is made for that
    // effect and its result is not needed.
    ZoVarnexAccess::serviceTypeFactory(ZoVarnex::self());
    ZoVarnex::clearCaches();
    QVERIFY(ZoServiceTypeProfile::hasProfile(testType));
}

void ZoServiceTypeProfileTest::concurrentUse()
{
    ZoTestEnvironment env;
    env.writeFile(profileFile, "[ZoTest/Plugin]\nNumberOfEntries=1\nEntry0_Service=b\nEntry0_Preference=3\n");
    // The offers are built before the threads start and are just read by them, so they need no
    // lock.
    const QList<ZoServiceOffer> offers{ZoServiceOffer(service(QStringLiteral("a")), 5, 0),
                                       ZoServiceOffer(service(QStringLiteral("b")), 4, 0)};
    // A QVERIFY inside a reader would merely return from its lambda, so mismatches are counted
    // here and compared in the test's own thread.
    std::atomic<int> wrong{0};
    std::atomic<bool> stop{false};
    std::vector<std::unique_ptr<QThread>> readers;
    for (int i = 0; i < 4; ++i) {
        readers.emplace_back(QThread::create([&] {
            while (!stop) {
                const QStringList got = describe(ZoServiceTypeProfilePrivate::applyProfile(offers, testType));
                // Whatever moment the clear hits, a reader sees one whole profile.
                if (got != zoStrings({"b:3", "a:0"}) || !ZoServiceTypeProfile::hasProfile(testType)) {
                    ++wrong;
                }
            }
        }));
        readers.back()->start();
    }
    for (int i = 0; i < 200; ++i) {
        ZoServiceTypeProfilePrivate::clearProfiles();
    }
    // Has to come before the waits, as the readers loop until they see it.
    stop = true;
    for (auto &thread : readers) {
        QVERIFY(thread->wait(10000));
    }
    // The readers have finished by now, so the count is final.
    QCOMPARE(wrong.load(), 0);
}

ZO_ISOLATED_TEST_MAIN(ZoServiceTypeProfileTest)
#include "tst_zoservicetypeprofile.moc"

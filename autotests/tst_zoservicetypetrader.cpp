/*
 * Runs trader queries against a small service cache and checks constraint filtering, warnings, the
 * effect of user profiles and the independence of returned services. Before each test, init()
 * creates an environment, writes three plugins with their offers into a cache file, reopens the
 * cache and drops loaded profiles, so the tests start from the same stored order: Beta, Alpha,
 * Gamma. Most expected lists follow from that order and from the plugins' weights, where Alpha has
 * the lowest and Gamma the highest. A test that needs a profile adds it afterwards, before its
 * first query.
 */
#include "zotestmessages.h"
#include "tst_zoservicecache.h"
#include "zodesktopfile.h"
#include "zoservicetypeprofile.h"
#include "zoservicetypeprofile_p.h"
#include "zoservicetypetrader.h"
#include "zotestenvironment.h"
#include "zotestprocess.h"

#include <QRegularExpression>
#include <QTest>

#include <functional>

using namespace ZoServiceTestCache;

namespace
{
const QString viewerType = QStringLiteral("ZoTest/Viewer");

// The plugins of the trader fixture in a cache whose ZoTest/Viewer offers are stored as Beta
// (2), Alpha (1), Gamma (3, not allowed as default); ZoTest/Reluctant offers only Gamma and
// ZoTest/Unused nothing.
void writeCache(ZoTestEnvironment &env)
{
    // The desktop files have to be in the data directory first, because the lambda below finds
    // them through GenericDataLocation.
    env.copyFixture(QStringLiteral("traders"), QStringLiteral("home/.local/share"));
    auto plugin = [](const char *file) {
        const QString relative = QString::fromLatin1(file);
        const ZoDesktopFile desktopFile(QStandardPaths::GenericDataLocation, QStringLiteral("zoservices5/") + relative);
        // The relative path identifies the service from here on: profile entries name it as
        // "alpha.desktop", for example.
        return ZoServicePtr(new ZoService(&desktopFile, relative));
    };
    const ZoServicePtr alpha = plugin("alpha.desktop");
    const ZoServicePtr beta = plugin("beta.desktop");
    const ZoServicePtr gamma = plugin("gamma.desktop");

    Writer writer;
    // The unused type is registered without offers, so that a known type with an empty result can
    // be told apart from an unknown one, which warns.
    for (const char *type : {"application.desktop", "zotest-viewer.desktop", "zotest-reluctant.desktop", "zotest-unused.desktop"}) {
        if (!writer.addServiceType(QString::fromLatin1(type))) {
            qFatal("cannot read service type %s", type);
        }
    }
    for (const ZoServicePtr &s : {alpha, beta, gamma}) {
        writer.addService(s);
    }
    // Gamma has the highest preference but stands last, as it is not allowed as default. Tests
    // rely on this to tell sorting by flag from sorting by number alone.
    writer.addOffers(viewerType, {{beta, 2, 0}, {alpha, 1, 0}, {gamma, 3, 0}});
    writer.addOffers(QStringLiteral("ZoTest/Reluctant"), {{gamma, 1, 0}});
    if (!writer.write(env.cacheFile())) {
        qFatal("cannot write %s", qPrintable(env.cacheFile()));
    }
    // Comes after the write so that lookups read the new file and not a cache opened earlier.
    reopenCache();
}

// Counts the messages of the traders' category while it lives.
struct MessageCounter : ZoTestMessages {
    // Messages are passed on as well as counted, so a test can use the counter together with
    // QTest::ignoreMessage().
    MessageCounter()
        : ZoTestMessages(PassOn, "zf.service.services")
    {
    }
};
}

class ZoServiceTypeTraderTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        // The old environment is already gone through cleanup(). That matters because reset(new
        // ...) would otherwise construct the new one before destroying the old one.
        m_env.reset(new ZoTestEnvironment);
        writeCache(*m_env);
        // A profile loaded by an earlier test would otherwise still reorder or drop offers here.
        ZoServiceTypeProfilePrivate::clearProfiles();
    }
    void cleanup() { m_env.reset(); }
    void query_data();
    void query();
    void malformedConstraintWarns_data();
    void malformedConstraintWarns();
    void unknownTypeWarnsOnce();
    void typeWithoutOffersIsSilent();
    void profileReordersAndDisables();
    void weightedOffersWithoutProfile();
    void preferredService_data();
    void preferredService();
    void applyConstraintsOnNullAndEmpty();
    void megabyteConstraints();
    void answersAreIndependent();

private:
    std::unique_ptr<ZoTestEnvironment> m_env;
};

void ZoServiceTypeTraderTest::query_data()
{
    QTest::addColumn<QString>("serviceType");
    QTest::addColumn<QString>("constraint");
    QTest::addColumn<QStringList>("expected");

    QTest::newRow("no constraint: stored order") << viewerType << QString() << zoStrings({"Beta", "Alpha", "Gamma"});
    QTest::newRow("property typed by the service type") << viewerType << QStringLiteral("[X-ZoTest-Weight] >= 2")
                                                        << zoStrings({"Beta", "Gamma"});
    // The operator looks for the left text inside the right one and ignores case: "al" matches the
    // start of "Alpha" and occurs in neither "Beta" nor "Gamma".
    QTest::newRow("fixed property") << viewerType << QStringLiteral("'al' ~~ Name") << zoStrings({"Alpha"});
    // Over the whole list, Gamma's 3 is the maximum even though Alpha and Beta do not pass.
    QTest::newRow("max over the whole list given") << viewerType << QStringLiteral("max [X-ZoTest-Weight] == 1")
                                                   << zoStrings({"Gamma"});
    // Alpha has the lowest weight and is the one candidate whose min value lies above 0.5, so that
    // adding 1 takes it past 1.5.
    QTest::newRow("min and arithmetic") << viewerType << QStringLiteral("min [X-ZoTest-Weight] + 1 > 1.5")
                                        << zoStrings({"Alpha"});
    QTest::newRow("missing property fails the candidate") << viewerType << QStringLiteral("[X-ZoTest-None] == 1")
                                                          << QStringList();
    // Comparing a missing property gives no value at all, so not() has nothing to turn into true
    // and the candidate is dropped.
    QTest::newRow("failure is not false: not() drops too")
        << viewerType << QStringLiteral("not ([X-ZoTest-None] == 1)") << QStringList();
    QTest::newRow("exist is a test, not a failure") << viewerType << QStringLiteral("not exist [X-ZoTest-None]")
                                                    << zoStrings({"Beta", "Alpha", "Gamma"});
    QTest::newRow("non-boolean root keeps nothing") << viewerType << QStringLiteral("[X-ZoTest-Weight]") << QStringList();
    // Just an empty constraint means "no filter". A blank is parsed as a constraint, has no
    // expression in it and so matches nothing.
    QTest::newRow("one blank keeps nothing") << viewerType << QStringLiteral(" ") << QStringList();
    // Gamma is returned although it is not allowed as default; that flag affects the order of a
    // query, not membership.
    QTest::newRow("only the type's own offers") << QStringLiteral("ZoTest/Reluctant") << QString() << zoStrings({"Gamma"});
}

void ZoServiceTypeTraderTest::query()
{
    QFETCH(QString, serviceType);
    QFETCH(QString, constraint);
    QFETCH(QStringList, expected);
    QCOMPARE(namesOf(ZoServiceTypeTrader::self()->query(serviceType, constraint)), expected);
    // Without a profile both give the same.
    QCOMPARE(namesOf(ZoServiceTypeTrader::self()->defaultOffers(serviceType, constraint)), expected);
}

void ZoServiceTypeTraderTest::malformedConstraintWarns_data()
{
    QTest::addColumn<QString>("constraint");
    QTest::addColumn<QStringList>("expected");

    // A constraint that cannot be used gives an empty result, not the unfiltered list.
    QTest::newRow("error before any expression") << QStringLiteral("== 2") << QStringList();
    // The stray parenthesis causes the warning, but the expression before it is complete and still
    // filters.
    QTest::newRow("complete leading expression is used") << QStringLiteral("Name == 'Beta' )") << zoStrings({"Beta"});
    QTest::newRow("missing operand") << QStringLiteral("Name == ") << QStringList();
}

void ZoServiceTypeTraderTest::malformedConstraintWarns()
{
    QFETCH(QString, constraint);
    QFETCH(QStringList, expected);
    // Has to be set before the query. It also works as a check, since QtTest fails the test if no
    // such warning is printed.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Parsing .* gave:")));
    QCOMPARE(namesOf(ZoServiceTypeTrader::self()->query(viewerType, constraint)), expected);
}

void ZoServiceTypeTraderTest::unknownTypeWarnsOnce()
{
    const MessageCounter counter;
    // This accepts one matching message; the counter below proves that no second one of the
    // category follows.
    QTest::ignoreMessage(QtWarningMsg, "ZoServiceTypeTrader: serviceType \"ZoTest/Nope\" not found");
    QVERIFY(ZoServiceTypeTrader::self()->query(QStringLiteral("ZoTest/Nope")).isEmpty());
    QCOMPARE(counter.count(), 1);
}

void ZoServiceTypeTraderTest::typeWithoutOffersIsSilent()
{
    const MessageCounter counter;
    QVERIFY(ZoServiceTypeTrader::self()->query(QStringLiteral("ZoTest/Unused")).isEmpty());
    QVERIFY(ZoServiceTypeTrader::weightedOffers(QStringLiteral("ZoTest/Unused")).isEmpty());
    // With no offer to choose from, the result is a null pointer, which the caller has to test
    // for.
    QVERIFY(!ZoServiceTypeTrader::self()->preferredService(QStringLiteral("ZoTest/Unused")));
    QCOMPARE(counter.count(), 0);
}

void ZoServiceTypeTraderTest::profileReordersAndDisables()
{
    // Alpha first, Gamma disabled, Beta unlisted.
    m_env->writeFile(QStringLiteral("home/.config/servicetype_profilerc"),
                     "[ZoTest/Viewer]\nNumberOfEntries=2\nEntry0_Service=alpha.desktop\nEntry0_Preference=4\n"
                     "Entry1_Service=gamma.desktop\nEntry1_Preference=0\n");
    ZoServiceTypeTrader *trader = ZoServiceTypeTrader::self();
    // Alpha is listed with 4, Beta is unlisted and stays with 0, and Gamma is listed with 0 and
    // removed.
    QCOMPARE(namesOf(trader->query(viewerType)), zoStrings({"Alpha", "Beta"}));
    // The constraint tests the plugin's weight property, not the profile's preference, so Alpha
    // fails despite its 4.
    QCOMPARE(namesOf(trader->query(viewerType, QStringLiteral("[X-ZoTest-Weight] > 1"))), zoStrings({"Beta"}));
    // defaultOffers() leaves the profile out, so the stored order and the disabled Gamma are back.
    QCOMPARE(namesOf(trader->defaultOffers(viewerType)), zoStrings({"Beta", "Alpha", "Gamma"}));
    QCOMPARE(trader->preferredService(viewerType)->name(), QStringLiteral("Alpha"));

    const QList<ZoServiceOffer> weighted = ZoServiceTypeTrader::weightedOffers(viewerType);
    QCOMPARE(weighted.size(), 2);
    QCOMPARE(weighted.at(0).preference(), 4);
    QCOMPARE(weighted.at(1).preference(), 0);

    // Written through the profile API, the change shows at the next query.
    const QList<ZoServicePtr> all = trader->defaultOffers(viewerType);
    // The list is Beta, Alpha, Gamma, so this enables Gamma with 2 and Beta with 1 and disables
    // Alpha. Beta still comes first in the next query, because Gamma is not allowed as default.
    ZoServiceTypeProfile::writeServiceTypeProfile(viewerType, {all.at(2), all.at(0)}, {all.at(1)});
    QCOMPARE(namesOf(trader->query(viewerType)), zoStrings({"Beta", "Gamma"}));
    // No group is left for the type, so the stored order applies again, including Alpha.
    ZoServiceTypeProfile::deleteServiceTypeProfile(viewerType);
    QCOMPARE(namesOf(trader->query(viewerType)), zoStrings({"Beta", "Alpha", "Gamma"}));
}

void ZoServiceTypeTraderTest::weightedOffersWithoutProfile()
{
    // Stored preferences, allowed-as-default first; levels dropped.
    const QList<ZoServiceOffer> offers = ZoServiceTypeTrader::weightedOffers(viewerType);
    QStringList got;
    for (const ZoServiceOffer &offer : offers) {
        got.append(offer.service()->name() + QLatin1Char(':') + QString::number(offer.preference()));
    }
    QCOMPARE(got, zoStrings({"Beta:2", "Alpha:1", "Gamma:3"}));
}

void ZoServiceTypeTraderTest::preferredService_data()
{
    QTest::addColumn<QString>("serviceType");
    QTest::addColumn<QString>("expected");

    QTest::newRow("best allowed offer") << viewerType << QStringLiteral("Beta");
    // Gamma is the sole offer of this type, but it is not picked, and the null service is compared
    // as an empty name.
    QTest::newRow("best offer not allowed as default") << QStringLiteral("ZoTest/Reluctant") << QString();
}

void ZoServiceTypeTraderTest::preferredService()
{
    QFETCH(QString, serviceType);
    QFETCH(QString, expected);
    const ZoServicePtr service = ZoServiceTypeTrader::self()->preferredService(serviceType);
    QCOMPARE(service ? service->name() : QString(), expected);
}

void ZoServiceTypeTraderTest::applyConstraintsOnNullAndEmpty()
{
    // A null element is a candidate without properties: dropped by a test, kept without one.
    QList<ZoServicePtr> list = ZoServiceTypeTrader::self()->defaultOffers(viewerType);
    list.insert(1, ZoServicePtr());
    // applyConstraints() changes the list in place, so the case without a constraint gets its own
    // copy.
    QList<ZoServicePtr> unfiltered = list;
    ZoServiceTypeTrader::applyConstraints(unfiltered, QString());
    QCOMPARE(unfiltered.size(), 4);
    // Beta and Alpha are below 3 and Gamma is not. The null element has no weight, so the
    // comparison fails for it.
    ZoServiceTypeTrader::applyConstraints(list, QStringLiteral("[X-ZoTest-Weight] < 3"));
    QCOMPARE(namesOf(list), zoStrings({"Beta", "Alpha"}));

    QList<ZoServicePtr> empty;
    ZoServiceTypeTrader::applyConstraints(empty, QStringLiteral("== broken"));
    QVERIFY(empty.isEmpty());
}

void ZoServiceTypeTraderTest::megabyteConstraints()
{
    // Deeper than the parser takes: refused as a whole and reported, never a crash or a partial
    // result.
    QString chain = QStringLiteral("true");
    // Each step adds 8 characters, so reaching 1048576 takes 131072 "or" operators. The text is
    // well formed and would match each offer if it were evaluated, so the empty result shows the
    // refusal.
    while (chain.size() < (1 << 20)) {
        chain += QStringLiteral(" or true");
    }
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Parsing .* gave:")));
    QVERIFY(ZoServiceTypeTrader::self()->query(viewerType, chain).isEmpty());

    // An expected message covers one occurrence, so the second query needs its own.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Parsing .* gave:")));
    QVERIFY(ZoServiceTypeTrader::self()->query(viewerType, QString(1 << 20, QLatin1Char('='))).isEmpty());
}

void ZoServiceTypeTraderTest::answersAreIndependent()
{
    // Each lookup, asked again after its answer was changed through a setter, answers as read.
    const QList<std::function<QList<ZoServicePtr>()>> lookups = {
        [] { return ZoServiceTypeTrader::self()->query(viewerType); },
        [] { return ZoServiceTypeTrader::self()->query(viewerType, QStringLiteral("Name == 'Beta'")); },
        [] { return ZoServiceTypeTrader::self()->defaultOffers(viewerType); },
        [] { return QList<ZoServicePtr>{ZoServiceTypeTrader::self()->preferredService(viewerType)}; },
        [] {
            // Collects the services out of the offers so that this lookup can be changed and
            // compared like the others.
            QList<ZoServicePtr> services;
            for (const ZoServiceOffer &offer : ZoServiceTypeTrader::weightedOffers(viewerType)) {
                services.append(offer.service());
            }
            return services;
        },
    };
    for (int i = 0; i < lookups.size(); ++i) {
        const QList<ZoServicePtr> first = lookups.at(i)();
        // The services are dereferenced below, so an empty or null answer has to stop the test
        // here. The number in the message tells which lookup failed.
        QVERIFY2(!first.isEmpty() && first.first(), qPrintable(QString::number(i)));
        // The name is left alone, because it is used to match the second answer with the first.
        for (const ZoServicePtr &service : first) {
            service->setExec(QStringLiteral("changed"));
            service->setDeleted(true);
        }
        const QList<ZoServicePtr> second = lookups.at(i)();
        // Equal name lists also mean equal lengths, which keeps the index into first valid in the
        // loop below.
        QCOMPARE(namesOf(second), namesOf(first));
        for (int j = 0; j < second.size(); ++j) {
            // first still holds its services, so their addresses cannot have been reused and
            // different pointers prove different objects.
            QVERIFY(second.at(j).data() != first.at(j).data());
            QVERIFY2(second.at(j)->exec() != QLatin1String("changed"), qPrintable(QString::number(i)));
            QVERIFY2(!second.at(j)->isDeleted(), qPrintable(QString::number(i)));
            // The second lookup must not have reset the objects already handed out either.
            QVERIFY(first.at(j)->isDeleted());
        }
    }
}

ZO_ISOLATED_TEST_MAIN(ZoServiceTypeTraderTest)
#include "tst_zoservicetypetrader.moc"

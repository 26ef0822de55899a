/*
 * Checks the MIME type trader's queries, preferred services and offer filters against a small
 * service cache that the test writes for itself. init() makes a new environment and writeCache()
 * fills it: desktop files first, then services and offer lists, then the file on disk, and last
 * reopenCache(), so that lookups read the new file. Expected answers are service names in stored
 * order, worked out from the table at writeCache(). Some tests go on to change the desktop
 * variable or replace the cache, to see that remembered answers do not outlive their source;
 * another cuts the file short.
 */
#include "zovarnexaccess_p.h"
#include "tst_zoservicecache.h"
#include "zoapplicationtrader.h"
#include "zodesktopfile.h"
#include "zomimetypetrader.h"
#include "zotestenvironment.h"
#include "zotestprocess.h"

#include <QFile>
#include <QRegularExpression>
#include <QTest>

using namespace ZoServiceTestCache;

namespace
{
/*
 * The trader fixture in a cache with these stored offer lists (order and numbers as given):
 *   Application      Viewer, Editor, Elsewhere, Reluctant
 *   ZoTest/Viewer    Alpha
 *   text/plain       Editor, Alpha (a plugin), Elsewhere (hidden here), Viewer
 *   image/gif        Reluctant (not allowed as default), Elsewhere, Viewer (both level 1)
 *   application/pdf  Viewer
 *   x-scheme-handler/https  Viewer
 *   audio/ogg        none
 */
void writeCache(ZoTestEnvironment &env, bool editorIsApplication = true)
{
    // elsewhere.desktop is shown or hidden by the current desktop: under ZOX the filters drop it,
    // and answersFollowTheDesktop() sets another value to bring it back.
    env.setEnv("XDG_CURRENT_DESKTOP", "ZOX");
    env.copyFixture(QStringLiteral("traders"), QStringLiteral("home/.local/share"));
    auto application = [&env](const char *file) {
        const QString name = QString::fromLatin1(file);
        ZoServicePtr service(new ZoService(env.dataHome() + QStringLiteral("/applications/") + name));
        service->setMenuId(name);
        return service;
    };
    const ZoServicePtr editor = application("editor.desktop");
    const ZoServicePtr viewer = application("viewer.desktop");
    const ZoServicePtr elsewhere = application("elsewhere.desktop");
    const ZoServicePtr reluctant = application("reluctant.desktop");
    // Alpha comes from zoservices5, not from applications, and gets no menu id. Application does
    // not list it, so a query for applications drops it from text/plain.
    const ZoDesktopFile alphaFile(QStandardPaths::GenericDataLocation, QStringLiteral("zoservices5/alpha.desktop"));
    const ZoServicePtr alpha(new ZoService(&alphaFile, QStringLiteral("alpha.desktop")));

    Writer writer;
    // The trader can filter by a generic type only if the cache knows it. ZoTest/Nope stays
    // unregistered, which unknownGenericTypeRemovesNothing() relies on.
    writer.addServiceType(QStringLiteral("application.desktop"));
    writer.addServiceType(QStringLiteral("zotest-viewer.desktop"));
    for (const ZoServicePtr &s : {editor, viewer, elsewhere, reluctant, alpha}) {
        writer.addService(s);
    }
    // Without its Application record the editor is no application for the filter, though it stays
    // first in the text/plain list below.
    if (editorIsApplication) {
        writer.addOffers(QStringLiteral("Application"), {{viewer, 10, 0}, {editor, 5, 0}, {elsewhere, 1, 0}, {reluctant, 1, 0}});
    } else {
        writer.addOffers(QStringLiteral("Application"), {{viewer, 10, 0}, {elsewhere, 1, 0}, {reluctant, 1, 0}});
    }
    writer.addOffers(QStringLiteral("ZoTest/Viewer"), {{alpha, 1, 0}});
    writer.addOffers(QStringLiteral("text/plain"), {{editor, 10, 0}, {alpha, 5, 0}, {elsewhere, 3, 0}, {viewer, 1, 0}});
    // The third number of a record is the level. Reluctant, at level 0, stands ahead of the two at
    // level 1, so it is the first offer even though it may not be a default.
    writer.addOffers(QStringLiteral("image/gif"), {{reluctant, 5, 0}, {elsewhere, 4, 1}, {viewer, 1, 1}});
    writer.addOffers(QStringLiteral("application/pdf"), {{viewer, 1, 0}});
    writer.addOffers(QStringLiteral("x-scheme-handler/https"), {{viewer, 1, 0}});
    writer.addOffers(QStringLiteral("audio/ogg"), {});
    // qFatal() and not QVERIFY: a failing QVERIFY would only leave this helper, and the calling
    // test would go on without its cache.
    if (!writer.write(env.cacheFile())) {
        qFatal("cannot write %s", qPrintable(env.cacheFile()));
    }
    reopenCache();
}

// QTest::ignoreMessage() compares the whole text, and an announced message that does not come
// fails the test. These patterns must therefore follow the trader's wording exactly, down to the
// blank before the line break in the second one.
const char notFoundPattern[] = "ZoMimeTypeTrader: MIME type \"%1\" not found";
const char missingTypePattern[] = "ZoMimeTypeTrader: couldn't find service type \"%1\" \nPlease ensure that the .desktop "
                                  "file for it is installed; then run zobuildvarnex5.";
}

// Qt Test runs init() and cleanup() around each test function and also around each data row, so
// the eight rows of query() get eight separate caches.
class ZoMimeTypeTraderTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        m_env.reset(new ZoTestEnvironment);
        writeCache(*m_env);
    }
    // Emptying m_env here lets the old environment end before the next begins. reset() in init()
    // gets an object already built, so a leftover would still be alive while the new one is
    // constructed.
    void cleanup() { m_env.reset(); }
    void query_data();
    void query();
    void queryNotFound_data();
    void queryNotFound();
    void unknownGenericTypeRemovesNothing();
    void preferredService_data();
    void preferredService();
    void preferredServiceMessages();
    void filterOffers();
    void filtersFollowARewrittenCache();
    void answersFollowTheDesktop();
    void damagedOfferTable_data();
    void damagedOfferTable();
    void longOfferLists();
    void answersAreIndependent();

private:
    std::unique_ptr<ZoTestEnvironment> m_env;
};

void ZoMimeTypeTraderTest::query_data()
{
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QString>("genericType");
    QTest::addColumn<QString>("constraint");
    QTest::addColumn<QStringList>("expected");

    const QString app = QStringLiteral("Application");
    // Stored are Editor, Alpha, Elsewhere, Viewer. Alpha goes because Application does not list
    // it, Elsewhere because the ZOX desktop hides it.
    QTest::newRow("applications only, hidden ones removed, stored order")
        << QStringLiteral("text/plain") << app << QString() << zoStrings({"Editor", "Viewer"});
    QTest::newRow("another generic type keeps its own services")
        << QStringLiteral("text/plain") << QStringLiteral("ZoTest/Viewer") << QString() << zoStrings({"Alpha"});
    QTest::newRow("constraint applies after the filters")
        << QStringLiteral("text/plain") << app << QStringLiteral("'View' ~ Name") << zoStrings({"Viewer"});
    // A single blank counts as a constraint, and one that yields no services. The null string of
    // the first row means no constraint.
    QTest::newRow("malformed constraint empties") << QStringLiteral("text/plain") << app << QStringLiteral(" ")
                                                  << QStringList();
    // The cache has an entry for application/pdf and none for the alias, so the name must be
    // resolved before the lookup.
    QTest::newRow("an alias finds its canonical type")
        << QStringLiteral("application/x-pdf") << app << QString() << zoStrings({"Viewer"});
    QTest::newRow("a stored scheme handler") << QStringLiteral("x-scheme-handler/https") << app << QString()
                                             << zoStrings({"Viewer"});
    // Elsewhere is hidden and drops out. Reluctant stays, because being unfit as a default matters
    // to preferredService() and not to query().
    QTest::newRow("levels as stored") << QStringLiteral("image/gif") << app << QString() << zoStrings({"Reluctant", "Viewer"});
    QTest::newRow("entry without offers") << QStringLiteral("audio/ogg") << app << QString() << QStringList();
}

void ZoMimeTypeTraderTest::query()
{
    QFETCH(QString, mimeType);
    QFETCH(QString, genericType);
    QFETCH(QString, constraint);
    QFETCH(QStringList, expected);
    QCOMPARE(namesOf(ZoMimeTypeTrader::self()->query(mimeType, genericType, constraint)), expected);
}

void ZoMimeTypeTraderTest::queryNotFound_data()
{
    QTest::addColumn<QString>("mimeType");

    QTest::newRow("unknown to the MIME database") << QStringLiteral("foo/bar-not-a-type");
    QTest::newRow("known type the cache lacks") << QStringLiteral("image/png");
    QTest::newRow("scheme handler the cache lacks") << QStringLiteral("x-scheme-handler/gopher");
    QTest::newRow("empty name") << QString();
    // With capitals the name is taken as an ordinary MIME type. The prefix test in queryNotFound()
    // is case-sensitive too, so this row expects the warning although the cache holds the
    // lower-case https entry.
    QTest::newRow("scheme prefix is case-sensitive") << QStringLiteral("X-Scheme-Handler/https");
}

void ZoMimeTypeTraderTest::queryNotFound()
{
    QFETCH(QString, mimeType);
    // A scheme nobody handles is normal: only a debug message.
    if (!mimeType.startsWith(QLatin1String("x-scheme-handler/"))) {
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QString::fromLatin1(notFoundPattern).arg(mimeType)));
    }
    QVERIFY(ZoMimeTypeTrader::self()->query(mimeType).isEmpty());
}

void ZoMimeTypeTraderTest::unknownGenericTypeRemovesNothing()
{
    // Without the generic type nothing can be checked, so nothing is removed, not even the plugin
    // or the hidden application.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QString::fromLatin1(missingTypePattern).arg(QStringLiteral("ZoTest/Nope"))));
    QCOMPARE(namesOf(ZoMimeTypeTrader::self()->query(QStringLiteral("text/plain"), QStringLiteral("ZoTest/Nope"))),
             zoStrings({"Editor", "Alpha", "Elsewhere", "Viewer"}));
}

void ZoMimeTypeTraderTest::preferredService_data()
{
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QString>("genericType");
    QTest::addColumn<QString>("expected");

    QTest::newRow("first remaining offer") << QStringLiteral("text/plain") << QStringLiteral("Application")
                                           << QStringLiteral("Editor");
    // After the filters Reluctant and Viewer remain. Reluctant is first but not allowed as
    // default, and the search does not move on to Viewer: the answer is a null service.
    QTest::newRow("first offer not allowed as default gives none")
        << QStringLiteral("image/gif") << QStringLiteral("Application") << QString();
    QTest::newRow("generic type of plugins") << QStringLiteral("text/plain") << QStringLiteral("ZoTest/Viewer")
                                             << QStringLiteral("Alpha");
    QTest::newRow("alias") << QStringLiteral("application/x-pdf") << QStringLiteral("Application")
                           << QStringLiteral("Viewer");
    QTest::newRow("scheme handler") << QStringLiteral("x-scheme-handler/https") << QStringLiteral("Application")
                                    << QStringLiteral("Viewer");
}

void ZoMimeTypeTraderTest::preferredService()
{
    QFETCH(QString, mimeType);
    QFETCH(QString, genericType);
    QFETCH(QString, expected);
    const ZoServicePtr service = ZoMimeTypeTrader::self()->preferredService(mimeType, genericType);
    // A null service is turned into a null string, which is how the rows write that none is
    // expected.
    QCOMPARE(service ? service->name() : QString(), expected);
}

void ZoMimeTypeTraderTest::preferredServiceMessages()
{
    // A type the cache lacks is only a debug message here, and a scheme handler not even that;
    // a name the MIME database does not know is still a warning.
    QVERIFY(!ZoMimeTypeTrader::self()->preferredService(QStringLiteral("image/png")));
    QVERIFY(!ZoMimeTypeTrader::self()->preferredService(QStringLiteral("x-scheme-handler/gopher")));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QString::fromLatin1(notFoundPattern).arg(QStringLiteral("foo/bar"))));
    QVERIFY(!ZoMimeTypeTrader::self()->preferredService(QStringLiteral("foo/bar")));
    // An unknown generic type filters nothing: the first stored offer, the plugin included.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QString::fromLatin1(missingTypePattern).arg(QStringLiteral("ZoTest/Nope"))));
    const ZoServicePtr first = ZoMimeTypeTrader::self()->preferredService(QStringLiteral("text/plain"), QStringLiteral("ZoTest/Nope"));
    QVERIFY(first);
    QCOMPARE(first->name(), QStringLiteral("Editor"));
}

void ZoMimeTypeTraderTest::filterOffers()
{
    // The same rules on a list a caller made, offers and services alike.
    const QList<ZoServicePtr> all = ZoService::allServices();
    // The filter changes the list in place, so it gets a copy and the full list is kept for the
    // second half.
    QList<ZoServicePtr> services = all;
    ZoMimeTypeTrader::filterMimeTypeOffers(services, QStringLiteral("Application"));
    QStringList names = namesOf(services);
    names.sort();
    QCOMPARE(names, zoStrings({"Editor", "Reluctant", "Viewer"}));

    QList<ZoServiceOffer> offers;
    for (const ZoServicePtr &service : all) {
        offers.append(ZoServiceOffer(service, 1, 0));
    }
    ZoMimeTypeTrader::filterMimeTypeOffers(offers, QStringLiteral("ZoTest/Viewer"));
    QCOMPARE(offers.size(), 1);
    QCOMPARE(offers.first().service()->name(), QStringLiteral("Alpha"));
}

void ZoMimeTypeTraderTest::filtersFollowARewrittenCache()
{
    // What a thread remembers of the generic type's offers goes with the cache it came from.
    QCOMPARE(namesOf(ZoMimeTypeTrader::self()->query(QStringLiteral("text/plain"))), zoStrings({"Editor", "Viewer"}));
    // Only the Application list loses the editor; text/plain is written as before. If Editor still
    // came back, the offers would have been filtered by the list remembered from the old cache.
    writeCache(*m_env, false);
    QCOMPARE(namesOf(ZoMimeTypeTrader::self()->query(QStringLiteral("text/plain"))), zoStrings({"Viewer"}));
}

void ZoMimeTypeTraderTest::answersFollowTheDesktop()
{
    // Asked twice, so that the second answer may come from what the thread remembers.
    for (int i = 0; i < 2; ++i) {
        QCOMPARE(namesOf(ZoMimeTypeTrader::self()->query(QStringLiteral("text/plain"))), zoStrings({"Editor", "Viewer"}));
    }
    // The cache file is untouched, so the remembered answer must also depend on the desktop.
    // Elsewhere returns at its stored place, between Editor and Viewer.
    m_env->setEnv("XDG_CURRENT_DESKTOP", "Elsewhere");
    QCOMPARE(namesOf(ZoMimeTypeTrader::self()->query(QStringLiteral("text/plain"))),
             zoStrings({"Editor", "Elsewhere", "Viewer"}));
    QVERIFY(!ZoMimeTypeTrader::self()->preferredService(QStringLiteral("image/gif")));
    m_env->setEnv("XDG_CURRENT_DESKTOP", "ZOX");
    QCOMPARE(namesOf(ZoMimeTypeTrader::self()->query(QStringLiteral("text/plain"))), zoStrings({"Editor", "Viewer"}));
    // A constraint filters the remembered answer without changing it.
    QCOMPARE(namesOf(ZoMimeTypeTrader::self()->query(QStringLiteral("text/plain"), QStringLiteral("Application"),
                                                     QStringLiteral("Name == 'Viewer'"))),
             zoStrings({"Viewer"}));
    // Had the constraint cut down the remembered list itself, Editor would be missing from this
    // answer.
    QCOMPARE(namesOf(ZoMimeTypeTrader::self()->query(QStringLiteral("text/plain"))), zoStrings({"Editor", "Viewer"}));
}

void ZoMimeTypeTraderTest::damagedOfferTable_data()
{
    QTest::addColumn<int>("cut"); // bytes kept after the start of the offer table

    // The values are lengths kept: 0 ends the file where the table starts. They must stay below
    // the table's length, as QFile::resize() also lengthens files.
    for (int cut : {0, 2, 4, 7, 16, 17, 31, 60, 64, 100}) {
        QTest::addRow("cut at %d", cut) << cut;
    }
}

void ZoMimeTypeTraderTest::damagedOfferTable()
{
    QFETCH(int, cut);
    ZoVarnex::self()->ensureCacheValid();
    const int table = ZoVarnexAccess::serviceFactory(ZoVarnex::self())->offerListOffset();
    QVERIFY(table > 0);
    // The open cache is let go before the file changes under it, and reopenCache() then makes the
    // queries start from the shortened file.
    ZoVarnex::clearCaches();
    QFile file(m_env->cacheFile());
    QVERIFY(file.resize(table + cut));
    reopenCache();
    // The reports differ with the cut; each row must give at least one, and no crash.
    static int warnings;
    warnings = 0;
    // A message handler is a plain function pointer, to which a lambda converts only if it
    // captures nothing; hence the counter with static storage.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext &, const QString &) {
        warnings += type == QtWarningMsg ? 1 : 0;
    });
    const QList<ZoServicePtr> services = ZoMimeTypeTrader::self()->query(QStringLiteral("text/plain"));
    const QList<ZoServicePtr> gif = ZoMimeTypeTrader::self()->query(QStringLiteral("image/gif"));
    // Put back before the checks, because a failing QVERIFY returns at once and would leave the
    // counting handler installed.
    qInstallMessageHandler(previous);
    // Whatever still reads is answered; nothing is read past the end.
    QVERIFY(services.size() <= 2);
    // Two is the size of either full answer: Editor and Viewer above, Reluctant and Viewer here.
    QVERIFY(gif.size() <= 2);
    QVERIFY(warnings > 0);
}

void ZoMimeTypeTraderTest::longOfferLists()
{
    // Lists longer than one read of the offer table, so that the walk over the generic type goes
    // on in later blocks and ends at the very last record: App000..App599 are applications,
    // App600..App699 are not.
    QList<ZoServicePtr> all;
    Writer writer;
    writer.addServiceType(QStringLiteral("application.desktop"));
    QList<OfferRecord> applications;
    for (int i = 0; i < 700; ++i) {
        const QString name = QStringLiteral("App%1").arg(i, 3, 10, QLatin1Char('0'));
        ZoServicePtr service(new ZoService(name, QStringLiteral("/bin/true"), QString()));
        service->setMenuId(name + QStringLiteral(".desktop"));
        writer.addService(service);
        all.append(service);
        if (i < 600) {
            applications.append({service, 1, 0});
        }
    }
    writer.addOffers(QStringLiteral("Application"), applications);
    // App650 is no application and goes, although it stands first. The other three keep the order
    // 520, 010, 300, which is not their order in the Application list.
    writer.addOffers(QStringLiteral("text/plain"), {{all[650], 9, 0}, {all[520], 8, 0}, {all[10], 7, 0}, {all[300], 6, 0}});
    // App599 is the last of the 600 Application records; a walk that stopped one short would lose
    // it.
    writer.addOffers(QStringLiteral("text/html"), {{all[599], 1, 0}});
    writer.addOffers(QStringLiteral("text/csv"), {{all[650], 2, 0}, {all[651], 1, 0}});
    QVERIFY(writer.write(m_env->cacheFile()));
    reopenCache();

    struct Case {
        const char *mimeType;
        QStringList answer;
    };
    const Case cases[] = {
        {"text/plain", zoStrings({"App520", "App010", "App300"})},
        {"text/html", zoStrings({"App599"})},
        {"text/csv", {}},
    };
    for (const Case &c : cases) {
        const QString mimeType = QString::fromLatin1(c.mimeType);
        // value(0) gives a null string for the empty list of text/csv, matching the null service
        // there.
        const QString preferred = c.answer.value(0);
        QCOMPARE(namesOf(ZoMimeTypeTrader::self()->query(mimeType)), c.answer);
        QCOMPARE(namesOf(ZoApplicationTrader::queryByMimeType(mimeType)), c.answer);
        const ZoServicePtr viaMime = ZoMimeTypeTrader::self()->preferredService(mimeType);
        QCOMPARE(viaMime ? viaMime->name() : QString(), preferred);
        const ZoServicePtr viaApplications = ZoApplicationTrader::preferredService(mimeType);
        QCOMPARE(viaApplications ? viaApplications->name() : QString(), preferred);
    }
    QCOMPARE(ZoApplicationTrader::query().size(), 600);
}

void ZoMimeTypeTraderTest::answersAreIndependent()
{
    // What one caller changes through the setters stays with that caller, also when the second
    // answer comes from what the thread remembers.
    for (int round = 0; round < 2; ++round) {
        const QList<ZoServicePtr> first = ZoMimeTypeTrader::self()->query(QStringLiteral("text/plain"));
        const ZoServicePtr preferred = ZoMimeTypeTrader::self()->preferredService(QStringLiteral("text/plain"));
        QCOMPARE(namesOf(first), zoStrings({"Editor", "Viewer"}));
        QVERIFY(preferred);
        for (const ZoServicePtr &service : first + QList<ZoServicePtr>{preferred}) {
            service->setExec(QStringLiteral("changed"));
        }
        // first and preferred are still held here. Their objects stay alive, so a new service
        // cannot happen to get the same address, which the pointer checks below depend on.
        const QList<ZoServicePtr> second = ZoMimeTypeTrader::self()->query(QStringLiteral("text/plain"));
        const ZoServicePtr again = ZoMimeTypeTrader::self()->preferredService(QStringLiteral("text/plain"));
        QCOMPARE(namesOf(second), zoStrings({"Editor", "Viewer"}));
        for (int i = 0; i < second.size(); ++i) {
            QVERIFY(second.at(i).data() != first.at(i).data());
            QVERIFY(second.at(i)->exec() != QLatin1String("changed"));
        }
        QVERIFY(again.data() != preferred.data());
        QVERIFY(again->exec() != QLatin1String("changed"));
    }
}

ZO_ISOLATED_TEST_MAIN(ZoMimeTypeTraderTest)
#include "tst_zomimetypetrader.moc"

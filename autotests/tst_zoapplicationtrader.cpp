/*
 * Checks the application lookups by list, by MIME type and by preference, and what choosing a
 * preferred application writes to the configuration. init() makes a new environment before each
 * run and writeCache() fills it with a small service cache, so the tests share no files. The tests
 * then compare service names, or read mimeapps.list and filetypesrc back from disk. In
 * writeCache() the order matters: the desktop name and the fixture files come first, the services
 * are built from those files, and the cache is written before it is reopened.
 */
#include "tst_zoservicecache.h"
#include "zoapplicationtrader.h"
#include "zoconfig.h"
#include "zoconfiggroup.h"
#include "zodesktopfile.h"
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
 *   Application      Viewer, Editor, Elsewhere (hidden here), Reluctant
 *   text/plain       Editor, Alpha (a plugin), Elsewhere, Viewer
 *   image/gif        Reluctant (not allowed as default), Elsewhere, Viewer
 *   application/pdf  Viewer
 *   x-scheme-handler/https  Viewer
 */
void writeCache(ZoTestEnvironment &env)
{
    // Elsewhere counts as hidden because of the current desktop, so the name is fixed here and not
    // taken from the session that runs the tests.
    env.setEnv("XDG_CURRENT_DESKTOP", "ZOX");
    env.copyFixture(QStringLiteral("traders"), QStringLiteral("home/.local/share"));
    // Builds a service from a copied fixture by its absolute path. The menu id is set to the plain
    // file name, the key that byName() uses later, for example "viewer.desktop".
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
    // The plugin comes from zoservices5 and not from the applications folder. It is in the cache
    // so that the queries by type have something to leave out.
    const ZoDesktopFile alphaFile(QStandardPaths::GenericDataLocation, QStringLiteral("zoservices5/alpha.desktop"));
    const ZoServicePtr alpha(new ZoService(&alphaFile, QStringLiteral("alpha.desktop")));

    Writer writer;
    writer.addServiceType(QStringLiteral("application.desktop"));
    writer.addServiceType(QStringLiteral("zotest-viewer.desktop"));
    for (const ZoServicePtr &s : {editor, viewer, elsewhere, reluctant, alpha}) {
        writer.addService(s);
    }
    writer.addOffers(QStringLiteral("Application"), {{viewer, 10, 0}, {editor, 5, 0}, {elsewhere, 1, 0}, {reluctant, 1, 0}});
    writer.addOffers(QStringLiteral("ZoTest/Viewer"), {{alpha, 1, 0}});
    // Alpha stands between two applications, so leaving it out must close the gap without changing
    // the order: Editor, Elsewhere, Viewer remain.
    writer.addOffers(QStringLiteral("text/plain"), {{editor, 10, 0}, {alpha, 5, 0}, {elsewhere, 3, 0}, {viewer, 1, 0}});
    // The one list whose last numbers differ: Reluctant has 0, the other two have 1. The row
    // "stored order across levels" depends on it.
    writer.addOffers(QStringLiteral("image/gif"), {{reluctant, 5, 0}, {elsewhere, 4, 1}, {viewer, 1, 1}});
    writer.addOffers(QStringLiteral("application/pdf"), {{viewer, 1, 0}});
    writer.addOffers(QStringLiteral("x-scheme-handler/https"), {{viewer, 1, 0}});
    // A failing QVERIFY would only return from this helper and let the test go on; qFatal() ends
    // the program instead of testing against a missing cache.
    if (!writer.write(env.cacheFile())) {
        qFatal("cannot write %s", qPrintable(env.cacheFile()));
    }
    // Comes after the write so that the lookups read this test's file and not a cache opened
    // earlier.
    reopenCache();
}

// A message announced as a string must match in full, so this text has to follow the trader's
// warning exactly. With image/png it becomes: mimeType "image/png" not found.
const char notFoundPattern[] = "ZoApplicationTrader: mimeType \"%1\" not found";
}

// Qt Test runs init() and cleanup() around each test function, and again around each row of a
// function with a _data slot, so a test may change files and variables without regard to the
// others.
class ZoApplicationTraderTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init()
    {
        m_env.reset(new ZoTestEnvironment);
        writeCache(*m_env);
    }
    // Releases the environment before the next init(): reset(new ...) constructs the new object
    // before it deletes the old one, so without this step two environments would exist at once.
    void cleanup() { m_env.reset(); }
    void query();
    void queryByMimeType_data();
    void queryByMimeType();
    void queryByMimeTypeNotFound_data();
    void queryByMimeTypeNotFound();
    void preferredService_data();
    void preferredService();
    void setPreferredService();
    void setPreferredServiceKeepsTheRest();
    void setPreferredServiceRefused();
    void setPreferredServiceUnwritable();
    void answersAreIndependent();

private:
    // Takes the id that writeCache() set, which is the full file name with its suffix.
    ZoServicePtr byName(const QString &menuId) { return ZoService::serviceByMenuId(menuId); }
    QString mimeAppsPath() const { return m_env->configHome() + QStringLiteral("/mimeapps.list"); }
    std::unique_ptr<ZoTestEnvironment> m_env;
};

void ZoApplicationTraderTest::query()
{
    // Stored order; hidden applications and plugins never; the predicate before the desktop.
    QCOMPARE(namesOf(ZoApplicationTrader::query()), zoStrings({"Viewer", "Editor", "Reluctant"}));
    QStringList asked;
    // The recorded names show what the answer alone cannot: Elsewhere is offered to the predicate
    // and accepted, and is dropped only afterwards. Editor is refused here, which leaves Viewer
    // and Reluctant out of four.
    const QList<ZoServicePtr> found = ZoApplicationTrader::query([&asked](const ZoServicePtr &service) {
        asked.append(service->name());
        return service->name() != QLatin1String("Editor");
    });
    QCOMPARE(namesOf(found), zoStrings({"Viewer", "Reluctant"}));
    QCOMPARE(asked, zoStrings({"Viewer", "Editor", "Elsewhere", "Reluctant"}));
}

void ZoApplicationTraderTest::queryByMimeType_data()
{
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<bool>("filterEditor");
    QTest::addColumn<QStringList>("expected");

    // Unlike query(), a query by type keeps Elsewhere although this desktop hides it. Alpha,
    // second in the stored list, is left out.
    QTest::newRow("hidden applications stay, plugins go") << QStringLiteral("text/plain") << false
                                                          << zoStrings({"Editor", "Elsewhere", "Viewer"});
    QTest::newRow("predicate") << QStringLiteral("text/plain") << true << zoStrings({"Elsewhere", "Viewer"});
    // The cache has no list under application/x-pdf; Viewer can only come from the list of
    // application/pdf.
    QTest::newRow("alias") << QStringLiteral("application/x-pdf") << false << zoStrings({"Viewer"});
    QTest::newRow("scheme handler") << QStringLiteral("x-scheme-handler/https") << false << zoStrings({"Viewer"});
    QTest::newRow("stored order across levels") << QStringLiteral("image/gif") << false
                                                << zoStrings({"Reluctant", "Elsewhere", "Viewer"});
}

void ZoApplicationTraderTest::queryByMimeType()
{
    QFETCH(QString, mimeType);
    QFETCH(bool, filterEditor);
    QFETCH(QStringList, expected);
    // Stays empty unless the row asks for the filter, so the other rows also check that an empty
    // function means no filtering.
    ZoApplicationTrader::FilterFunc filter;
    if (filterEditor) {
        filter = [](const ZoServicePtr &service) { return service->name() != QLatin1String("Editor"); };
    }
    QCOMPARE(namesOf(ZoApplicationTrader::queryByMimeType(mimeType, filter)), expected);
}

void ZoApplicationTraderTest::queryByMimeTypeNotFound_data()
{
    QTest::addColumn<QString>("mimeType");

    QTest::newRow("unknown to the MIME database") << QStringLiteral("foo/bar-not-a-type");
    QTest::newRow("known type the cache lacks") << QStringLiteral("image/png");
    QTest::newRow("scheme handler the cache lacks") << QStringLiteral("x-scheme-handler/gopher");
}

void ZoApplicationTraderTest::queryByMimeTypeNotFound()
{
    QFETCH(QString, mimeType);
    // A scheme nobody handles is normal: only a debug message.
    if (!mimeType.startsWith(QLatin1String("x-scheme-handler/"))) {
        // Has to be announced before the query. Qt Test fails a test whose announced message does
        // not arrive, so the warning is required here and not merely tolerated.
        QTest::ignoreMessage(QtWarningMsg, qPrintable(QString::fromLatin1(notFoundPattern).arg(mimeType)));
    }
    QVERIFY(ZoApplicationTrader::queryByMimeType(mimeType).isEmpty());
}

void ZoApplicationTraderTest::preferredService_data()
{
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QString>("expected");

    QTest::newRow("first application") << QStringLiteral("text/plain") << QStringLiteral("Editor");
    // Reluctant leads the stored list for image/gif, and not being allowed as default does not
    // make preferredService() pass on to Elsewhere.
    QTest::newRow("first even when not allowed as default") << QStringLiteral("image/gif") << QStringLiteral("Reluctant");
    QTest::newRow("alias") << QStringLiteral("application/x-pdf") << QStringLiteral("Viewer");
}

void ZoApplicationTraderTest::preferredService()
{
    QFETCH(QString, mimeType);
    QFETCH(QString, expected);
    const ZoServicePtr service = ZoApplicationTrader::preferredService(mimeType);
    // A null answer turns into an empty name, so a failed lookup shows up as a comparison error
    // and not as a crash.
    QCOMPARE(service ? service->name() : QString(), expected);
}

void ZoApplicationTraderTest::setPreferredService()
{
    // Viewer is already associated, but second. Choosing it must move it to the front without
    // listing it twice: editor, viewer becomes viewer, editor.
    m_env->writeFile(QStringLiteral("home/.config/mimeapps.list"),
                     "[Added Associations]\ntext/plain=editor.desktop;viewer.desktop;\n");
    ZoApplicationTrader::setPreferredService(QStringLiteral("text/plain"), byName(QStringLiteral("viewer.desktop")));

    // Constructed after the call, so it reads what reached the disk.
    const ZoConfig mimeApps(mimeAppsPath());
    QCOMPARE(ZoConfigGroup(&mimeApps, "Default Applications").readXdgListEntry("text/plain"), zoStrings({"viewer.desktop"}));
    QCOMPARE(ZoConfigGroup(&mimeApps, "Added Associations").readXdgListEntry("text/plain"),
             zoStrings({"viewer.desktop", "editor.desktop"}));
    const ZoConfig fileTypes(m_env->configHome() + QStringLiteral("/filetypesrc"));
    // The default is an empty string, so a missing key cannot pass for the stored "false".
    QCOMPARE(ZoConfigGroup(&fileTypes, "EmbedSettings").readEntry("embed-text/plain", QString()), QStringLiteral("false"));

    // Again for another type: the first change stays, the new list starts fresh.
    ZoApplicationTrader::setPreferredService(QStringLiteral("image/gif"), byName(QStringLiteral("editor.desktop")));
    // A new object is needed, since mimeApps was read before the second change.
    const ZoConfig again(mimeAppsPath());
    QCOMPARE(ZoConfigGroup(&again, "Default Applications").readXdgListEntry("text/plain"), zoStrings({"viewer.desktop"}));
    QCOMPARE(ZoConfigGroup(&again, "Default Applications").readXdgListEntry("image/gif"), zoStrings({"editor.desktop"}));
    // Only the chosen editor is listed; the cache's own offers for image/gif (Reluctant,
    // Elsewhere, Viewer) are not copied into the file.
    QCOMPARE(ZoConfigGroup(&again, "Added Associations").readXdgListEntry("image/gif"), zoStrings({"editor.desktop"}));
}

void ZoApplicationTraderTest::setPreferredServiceKeepsTheRest()
{
    // Holds what a rewrite from parsed values could lose: comments, entries for other types, an
    // unrelated group and a translated key. text/plain has no default yet, so its entry must be
    // added to an existing group.
    const QByteArray before = "# chosen by hand\n"
                              "[Default Applications]\n"
                              "image/gif=viewer.desktop;\n"
                              "# keep this one\n"
                              "text/html=viewer.desktop;\n"
                              "\n"
                              "[Removed Associations]\n"
                              "text/plain=elsewhere.desktop;\n"
                              "\n"
                              "[X-Vendor Settings]\n"
                              "Key[de]=Wert\n";
    m_env->writeFile(QStringLiteral("home/.config/mimeapps.list"), before);
    ZoApplicationTrader::setPreferredService(QStringLiteral("text/plain"), byName(QStringLiteral("editor.desktop")));

    const QByteArray after = zoReadFile(mimeAppsPath());
    // Compares fragments and not the whole file, because the call adds lines of its own. The
    // fragment with the line break also shows that the removed association is still directly below
    // its group heading.
    for (const char *kept : {"# chosen by hand", "image/gif=viewer.desktop;", "# keep this one", "text/html=viewer.desktop;",
                             "[Removed Associations]\ntext/plain=elsewhere.desktop;", "[X-Vendor Settings]", "Key[de]=Wert"}) {
        QVERIFY2(after.contains(kept), kept);
    }
    const ZoConfig mimeApps(mimeAppsPath());
    QCOMPARE(ZoConfigGroup(&mimeApps, "Default Applications").readXdgListEntry("text/plain"), zoStrings({"editor.desktop"}));
    // Groups keep their order in the file.
    QVERIFY(after.indexOf("[Default Applications]") < after.indexOf("[Removed Associations]"));
    QVERIFY(after.indexOf("[Removed Associations]") < after.indexOf("[X-Vendor Settings]"));
}

// Tries an empty type, a null service and an invalid service in turn. The checks at the end serve
// all three: neither configuration file exists beforehand, so a single accepted call would leave
// one behind.
void ZoApplicationTraderTest::setPreferredServiceRefused()
{
    const ZoServicePtr editor = byName(QStringLiteral("editor.desktop"));
    ZoApplicationTrader::setPreferredService(QString(), editor);
    ZoApplicationTrader::setPreferredService(QStringLiteral("text/plain"), ZoServicePtr());
    // A file that is no service: invalid.
    const QString bogus = m_env->writeFile(QStringLiteral("home/.local/share/applications/bogus.desktop"),
                                           "[Desktop Entry]\nType=Application\nName=Bogus\n");
    // The warning comes while the service is being constructed, so it must be announced before
    // that line.
    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("bogus.desktop.* but no Exec line")));
    const ZoServicePtr invalid(new ZoService(bogus));
    QVERIFY(!invalid->isValid());
    ZoApplicationTrader::setPreferredService(QStringLiteral("text/plain"), invalid);
    QVERIFY(!QFile::exists(mimeAppsPath()));
    QVERIFY(!QFile::exists(m_env->configHome() + QStringLiteral("/filetypesrc")));
}

void ZoApplicationTraderTest::setPreferredServiceUnwritable()
{
    // Running as root, permissions stop nothing: a configuration home below a regular file can
    // never be created.
    const QString blocker = m_env->writeFile(QStringLiteral("blocker"), "a file, not a directory\n");
    // Only the configuration home moves. The cache was written in init(), so the editor can still
    // be looked up.
    m_env->setEnv("XDG_CONFIG_HOME", (blocker + QStringLiteral("/config")).toLocal8Bit());
    // Both warnings are required, so failing to write one file must not keep the other from being
    // tried.
    for (const char *file : {"mimeapps.list", "filetypesrc"}) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QLatin1String("/blocker/config/") + QLatin1String(file)
                                                              + QLatin1String(": cannot create the directory")));
    }
    ZoApplicationTrader::setPreferredService(QStringLiteral("text/plain"), byName(QStringLiteral("editor.desktop")));
    // The blocking file must not be replaced by a directory to make room for the configuration.
    QCOMPARE(zoReadFile(blocker), QByteArray("a file, not a directory\n"));
}

void ZoApplicationTraderTest::answersAreIndependent()
{
    // Every lookup twice: what the first caller changes must not reach the second, whether the
    // second answer is read anew or comes from what the thread remembers.
    const QList<std::function<QList<ZoServicePtr>()>> lookups = {
        [] { return ZoApplicationTrader::query(); },
        [] { return ZoApplicationTrader::queryByMimeType(QStringLiteral("text/plain")); },
        [] { return QList<ZoServicePtr>{ZoApplicationTrader::preferredService(QStringLiteral("text/plain"))}; },
        [] { return QList<ZoServicePtr>{ZoApplicationTrader::preferredService(QStringLiteral("image/gif"))}; },
    };
    // The index names the failing lookup in the messages: 0 is query(), 1 the query by type, 2 and
    // 3 the preferred services. The single services are wrapped in a list so that one loop serves
    // all four, and a null one is caught by the first check.
    for (int i = 0; i < lookups.size(); ++i) {
        for (int round = 0; round < 2; ++round) {
            const QList<ZoServicePtr> first = lookups.at(i)();
            QVERIFY2(!first.isEmpty() && first.first(), qPrintable(QString::number(i)));
            for (const ZoServicePtr &service : first) {
                service->setExec(QStringLiteral("changed"));
                service->setMenuId(QStringLiteral("changed.desktop"));
            }
            const QList<ZoServicePtr> second = lookups.at(i)();
            QCOMPARE(second.size(), first.size());
            for (int j = 0; j < second.size(); ++j) {
                // The first answer is still held here, so its objects cannot have been freed and
                // their addresses used again; different pointers do mean different objects.
                QVERIFY(second.at(j).data() != first.at(j).data());
                QVERIFY2(second.at(j)->exec() != QLatin1String("changed"), qPrintable(QString::number(i)));
                QVERIFY(second.at(j)->menuId() != QLatin1String("changed.desktop"));
            }
        }
    }
    // A predicate is shown the caller's copy; the desktop check after it is not misled, and no
    // later answer sees the change.
    const QList<ZoServicePtr> shown = ZoApplicationTrader::query([](const ZoServicePtr &service) {
        service->setExec(QStringLiteral("changed"));
        return true;
    });
    QCOMPARE(namesOf(shown), zoStrings({"Viewer", "Editor", "Reluctant"}));
    // The change does reach this caller, as the objects shown to the predicate are the ones
    // returned.
    QCOMPARE(shown.first()->exec(), QStringLiteral("changed"));
    QVERIFY(ZoApplicationTrader::query().first()->exec() != QLatin1String("changed"));
    QVERIFY(byName(QStringLiteral("viewer.desktop"))->exec() != QLatin1String("changed"));
}

ZO_ISOLATED_TEST_MAIN(ZoApplicationTraderTest)
#include "tst_zoapplicationtrader.moc"

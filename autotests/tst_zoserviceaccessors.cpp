/*
 * Checks the answers of ZoService's read accessors against small desktop entries written into a
 * temporary ZoTestEnvironment. Most data flows one way: parse() writes an entry from the keys of a
 * test row and builds a service from that file, and the test compares its answers with the
 * expected column. Tests that depend on the service cache first fill a Writer, write it to the
 * environment's cache file and call reopenCache(), and only then query. One answer is taken before
 * main() and kept in a file-level object, because the test slots run too late to ask for it.
 */
#include "tst_zoservicecache.h"
#include "zodesktopfile.h"
#include "zotestenvironment.h"

#include <QCoreApplication>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QTest>

using namespace ZoServiceTestCache;

namespace
{
// Appends the keys behind a fixed Name and Exec, so they land in the [Desktop Entry] group. A
// second call with the same name and environment would write to the same path, which is why tests
// needing two services pass a name of their own.
ZoServicePtr parse(const ZoTestEnvironment &env, const QByteArray &keys,
                   const QString &name = QStringLiteral("acc.desktop"))
{
    const QString path = env.writeFile(QStringLiteral("home/.local/share/applications/") + name,
                                       QByteArray("[Desktop Entry]\nName=Acc\nExec=acc\n") + keys);
    // The service is built directly from the file and not looked up in the cache, so its offset()
    // stays 0; typesWithoutCacheOffset() relies on that.
    return ZoServicePtr(new ZoService(path));
}

// Asked before any application object exists (see the constructor function below).
struct WithoutApplication {
    // The defaults are the opposite of what the test expects (ran and shownOnPlatform false,
    // noDisplay true), so a question that was never asked cannot pass as a correct answer.
    bool ran = false;
    bool shownOnPlatform = false;
    bool noDisplay = true;
};
// Has only constant initial values, so it is ready before the constructor function writes to it
// and no later initialisation overwrites the results.
WithoutApplication withoutApplication;

// Runs outside any test slot, where QVERIFY and QCOMPARE have no test to report to. It therefore
// only records the answers, and showOnPlatformWithoutApplication() checks them later.
void askWithoutApplication()
{
    ZoTestEnvironment env;
    // The entry admits only a platform called "nothing". With any other platform name known it
    // would be hidden, so a "shown" answer proves that the platform filter is skipped when there
    // is no application to ask.
    const ZoServicePtr service = parse(env, "X-ZOX-OnlyShowOnQtPlatforms=nothing;\n");
    withoutApplication.shownOnPlatform = service->showOnCurrentPlatform();
    withoutApplication.noDisplay = service->noDisplay();
    // Set last, so that true means both answers above have been stored.
    withoutApplication.ran = true;
}
}
// Makes the call part of static initialisation, which happens before main() is entered.
Q_CONSTRUCTOR_FUNCTION(askWithoutApplication)

class ZoServiceAccessorsTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void showInCurrentDesktop_data();
    void showInCurrentDesktop();
    void showOnCurrentPlatform_data();
    void showOnCurrentPlatform();
    void showOnPlatformWithoutApplication();
    void noDisplay_data();
    void noDisplay();
    void plainAccessors();
    void allowMultipleFiles_data();
    void allowMultipleFiles();
    void username_data();
    void username();
    void runOnDiscreteGpu_data();
    void runOnDiscreteGpu();
    void protocolsAndMimeTypes();
    void execWarnsWithoutCommandLine();
    void locateLocal_data();
    void locateLocal();
    void newServicePath();
    void pluginName();
    void typesWithoutCacheOffset();
    void typesWithCacheOffset();
    void propertyTypeFromServiceTypes();
};

// Qt Test calls this slot after each test function and, for data-driven tests, after each row. The
// local ZoTestEnvironment is already destroyed by then, so cached state that refers to it must not
// carry over into the next row.
void ZoServiceAccessorsTest::cleanup()
{
    ZoVarnex::clearCaches();
}

// ---------------------------------------------------------------------------------------------
// Visibility

void ZoServiceAccessorsTest::showInCurrentDesktop_data()
{
    QTest::addColumn<QByteArray>("desktop");
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<bool>("shown");

    // Null and therefore empty. The rows using it expect the same answers as on a desktop named
    // ZOX: OnlyShowIn=ZOX shows the entry and NotShowIn=ZOX hides it.
    const QByteArray unset;
    QTest::newRow("unset: only in ZOX") << unset << QByteArray("OnlyShowIn=ZOX;\n") << true;
    QTest::newRow("unset: not in ZOX") << unset << QByteArray("NotShowIn=ZOX;\n") << false;
    QTest::newRow("unset: only elsewhere") << unset << QByteArray("OnlyShowIn=Other;\n") << false;
    QTest::newRow("no keys") << QByteArray("Other") << QByteArray() << true;
    // "First::Second" splits at the colons into First, an empty piece and Second. The empty piece
    // must not disturb the match, and both real names count, as this row and the next one show.
    QTest::newRow("two names and two colons: second counts")
        << QByteArray("First::Second") << QByteArray("OnlyShowIn=Second;\n") << true;
    QTest::newRow("two names and two colons: first counts")
        << QByteArray("First::Second") << QByteArray("NotShowIn=X;First;\n") << false;
    QTest::newRow("set names replace ZOX") << QByteArray("First") << QByteArray("OnlyShowIn=ZOX;\n") << false;
    // Splitting "::" leaves nothing but empty pieces, so no name is set and the ZOX default
    // applies, which matches OnlyShowIn=ZOX.
    QTest::newRow("only colons count as unset") << QByteArray("::") << QByteArray("OnlyShowIn=ZOX;\n") << true;
    // A key that is present but empty differs from a missing key: the list of allowed desktops
    // exists and nothing can match it, whereas the row "no keys" is shown.
    QTest::newRow("empty OnlyShowIn hides everywhere") << unset << QByteArray("OnlyShowIn=\n") << false;
    QTest::newRow("case-sensitive") << QByteArray("first") << QByteArray("OnlyShowIn=First;\n") << false;
    // Once OnlyShowIn is present it settles the answer: First is listed, so the result is true
    // although NotShowIn names First too. The platform keys behave differently, see "allowed, then
    // excluded" below.
    QTest::newRow("OnlyShowIn decides before NotShowIn")
        << QByteArray("First") << QByteArray("OnlyShowIn=First;\nNotShowIn=First;\n") << true;
}

void ZoServiceAccessorsTest::showInCurrentDesktop()
{
    QFETCH(QByteArray, desktop);
    QFETCH(QByteArray, keys);
    QFETCH(bool, shown);

    ZoTestEnvironment env;
    env.setEnv("XDG_CURRENT_DESKTOP", desktop);
    const ZoServicePtr service = parse(env, keys);
    QCOMPARE(service->showInCurrentDesktop(), shown);
    // Nothing else in these rows hides the entry, as they set neither NoDisplay nor a platform
    // key. noDisplay() must therefore be the exact negation of the desktop answer.
    QCOMPARE(service->noDisplay(), !shown);
}

void ZoServiceAccessorsTest::showOnCurrentPlatform_data()
{
    QTest::addColumn<QString>("platform");
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<bool>("shown");

    // Without a platform name there is nothing to compare with, so the entry is shown even though
    // only xcb is allowed.
    QTest::newRow("no platform name") << QString() << QByteArray("X-ZOX-OnlyShowOnQtPlatforms=xcb;\n") << true;
    QTest::newRow("not among the only platforms")
        << QStringLiteral("wayland") << QByteArray("X-ZOX-OnlyShowOnQtPlatforms=xcb;\n") << false;
    QTest::newRow("among the only platforms")
        << QStringLiteral("wayland") << QByteArray("X-ZOX-OnlyShowOnQtPlatforms=xcb;wayland\n") << true;
    QTest::newRow("excluded platform")
        << QStringLiteral("wayland") << QByteArray("X-ZOX-NotShowOnQtPlatforms=wayland\n") << false;
    QTest::newRow("other platform excluded")
        << QStringLiteral("wayland") << QByteArray("X-ZOX-NotShowOnQtPlatforms=xcb\n") << true;
    // Both platform keys have to agree: xcb passes the OnlyShow list and is then rejected by the
    // NotShow list, so the result is false. For desktops the matching OnlyShowIn would have ended
    // the decision with true.
    QTest::newRow("allowed, then excluded")
        << QStringLiteral("xcb") << QByteArray("X-ZOX-OnlyShowOnQtPlatforms=xcb\nX-ZOX-NotShowOnQtPlatforms=xcb\n")
        << false;
}

void ZoServiceAccessorsTest::showOnCurrentPlatform()
{
    QFETCH(QString, platform);
    QFETCH(QByteArray, keys);
    QFETCH(bool, shown);

    ZoTestEnvironment env;
    const ZoServicePtr service = parse(env, keys);
    // The platform name is read from a property of the application object, so the test can pretend
    // to run on any platform by setting that property.
    qApp->setProperty("platformName", platform);
    // Both answers are fetched while the property is set and compared only after it has been
    // reset. QCOMPARE returns from the function on failure, so comparing here would leave the fake
    // platform in place for later tests.
    const bool answer = service->showOnCurrentPlatform();
    const bool hidden = service->noDisplay();
    // Assigning an invalid QVariant removes a dynamic property, which puts the application back to
    // having no test platform.
    qApp->setProperty("platformName", QVariant());
    QCOMPARE(answer, shown);
    QCOMPARE(hidden, !shown);
}

void ZoServiceAccessorsTest::showOnPlatformWithoutApplication()
{
    // Checked first, because the two other values are mere defaults if the early function did not
    // run.
    QVERIFY(withoutApplication.ran);
    QVERIFY(withoutApplication.shownOnPlatform);
    QVERIFY(!withoutApplication.noDisplay);
}

void ZoServiceAccessorsTest::noDisplay_data()
{
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<QByteArray>("restrictions");
    QTest::addColumn<bool>("hidden");

    QTest::newRow("NoDisplay true") << QByteArray("NoDisplay=true\n") << QByteArray() << true;
    QTest::newRow("NoDisplay false") << QByteArray("NoDisplay=false\n") << QByteArray() << false;
    // The restriction group maps a menu id to a boolean, and false refuses the module. The entry
    // is hidden although it has no NoDisplay key of its own; the next row shows that refusing
    // other.desktop leaves mod.desktop alone.
    QTest::newRow("module refused by the restrictions")
        << QByteArray() << QByteArray("[ZOX Control Module Restrictions]\nmod.desktop=false\n") << true;
    QTest::newRow("another module refused")
        << QByteArray() << QByteArray("[ZOX Control Module Restrictions]\nother.desktop=false\n") << false;
}

void ZoServiceAccessorsTest::noDisplay()
{
    QFETCH(QByteArray, keys);
    QFETCH(QByteArray, restrictions);
    QFETCH(bool, hidden);

    ZoTestEnvironment env;
    if (!restrictions.isEmpty()) {
        // The restrictions go into the configuration file named after the running application,
        // here its name followed by "rc". The file is written before the service is queried so
        // that the lookup can find it.
        env.writeFile(QStringLiteral("home/.config/") + QCoreApplication::applicationName() + QStringLiteral("rc"),
                      restrictions);
    }
    const ZoServicePtr service = parse(env, keys);
    // The restrictions are matched by menu id and not by file name: the file is acc.desktop, while
    // the rows name mod.desktop. Without this call the refusing row would find no match.
    service->setMenuId(QStringLiteral("mod.desktop"));
    QCOMPARE(service->noDisplay(), hidden);
}

// ---------------------------------------------------------------------------------------------
// Values from the properties

void ZoServiceAccessorsTest::plainAccessors()
{
    ZoTestEnvironment env;
    // Both documentation keys are given to show their precedence: X-DocPath wins over DocPath, so
    // docPath() is first/index.html. The alias is a full path, of which aliasFor() keeps the file
    // name without the .desktop suffix: org.zo.Real, with its inner dots intact.
    const ZoServicePtr service = parse(env,
                                       "X-ZOX-ParentApp=zocontrol\nX-ZOX-PluginKeyword=kw\n"
                                       "X-DocPath=first/index.html\nDocPath=second/index.html\n"
                                       "X-ZOX-AliasFor=/usr/share/applications/org.zo.Real.desktop\n"
                                       "X-ZOX-SubstituteUID=true\nGenericName=Gen\n");
    QCOMPARE(service->parentApp(), QStringLiteral("zocontrol"));
    QCOMPARE(service->pluginKeyword(), QStringLiteral("kw"));
    QCOMPARE(service->docPath(), QStringLiteral("first/index.html"));
    QCOMPARE(service->aliasFor(), QStringLiteral("org.zo.Real"));
    QVERIFY(service->substituteUid());
    QCOMPARE(service->untranslatedGenericName(), QStringLiteral("Gen"));
    // The storage id falls back to the entry path as long as no menu id is set; after setMenuId()
    // below it is the menu id.
    QCOMPARE(service->storageId(), service->entryPath());
    service->setMenuId(QStringLiteral("acc.desktop"));
    QCOMPARE(service->storageId(), QStringLiteral("acc.desktop"));

    // Covers the fallbacks: DocPath is used when X-DocPath is missing, and absent keys give null
    // or empty strings, or false. The last entry has neither documentation key, so its docPath()
    // is null.
    const ZoServicePtr bare = parse(env, "DocPath=second/index.html\n", QStringLiteral("bare.desktop"));
    QCOMPARE(bare->docPath(), QStringLiteral("second/index.html"));
    QVERIFY(bare->parentApp().isNull());
    QVERIFY(bare->aliasFor().isEmpty());
    QVERIFY(!bare->substituteUid());
    QVERIFY(bare->untranslatedGenericName().isNull());
    const ZoServicePtr none = parse(env, QByteArray(), QStringLiteral("none.desktop"));
    QVERIFY(none->docPath().isNull());
}

void ZoServiceAccessorsTest::allowMultipleFiles_data()
{
    QTest::addColumn<QString>("exec");
    QTest::addColumn<bool>("multiple");
    // The columns are QString, and Qt Test converts the string literals streamed into a row. Only
    // the upper-case field codes take several files; the row with %f, %u, %n and %d gives false,
    // so the check has to be case-sensitive.
    QTest::newRow("%F") << "app %F" << true;
    QTest::newRow("%U") << "app %U" << true;
    QTest::newRow("%N") << "app %N" << true;
    QTest::newRow("%D") << "app %D" << true;
    QTest::newRow("single-file codes only") << "app %f %u %n %d" << false;
    QTest::newRow("no field code") << "app" << false;
}

void ZoServiceAccessorsTest::allowMultipleFiles()
{
    QFETCH(QString, exec);
    QFETCH(bool, multiple);
    // Needs no environment, since the service is built from a name and a command line instead of a
    // file.
    const ZoService service(QStringLiteral("M"), exec, QString());
    QCOMPARE(service.allowMultipleFiles(), multiple);
}

void ZoServiceAccessorsTest::username_data()
{
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<QByteArray>("adminAccount");
    QTest::addColumn<QString>("user");
    QTest::newRow("from the key") << QByteArray("X-ZOX-Username=alice\n") << QByteArray("admin") << "alice";
    QTest::newRow("from ADMIN_ACCOUNT") << QByteArray() << QByteArray("admin") << "admin";
    QTest::newRow("root at last") << QByteArray() << QByteArray() << "root";
    // An empty value counts like a missing key. The search goes on to ADMIN_ACCOUNT, which is
    // empty here too, and ends at root.
    QTest::newRow("empty key is no user") << QByteArray("X-ZOX-Username=\n") << QByteArray() << "root";
}

void ZoServiceAccessorsTest::username()
{
    QFETCH(QByteArray, keys);
    QFETCH(QByteArray, adminAccount);
    QFETCH(QString, user);
    ZoTestEnvironment env;
    // Set for every row, also with an empty value, so that the row and not the surrounding shell
    // determines the account.
    env.setEnv("ADMIN_ACCOUNT", adminAccount);
    QCOMPARE(parse(env, keys)->username(), user);
}

void ZoServiceAccessorsTest::runOnDiscreteGpu_data()
{
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<bool>("discrete");
    QTest::newRow("standard key") << QByteArray("PrefersNonDefaultGPU=true\n") << true;
    QTest::newRow("own key") << QByteArray("X-ZOX-RunOnDiscreteGpu=true\n") << true;
    // The presence of PrefersNonDefaultGPU decides, not its value: it is there and says false, so
    // the X-ZOX key with true is not consulted. The own key counts only when the standard one is
    // missing.
    QTest::newRow("standard key decides first")
        << QByteArray("PrefersNonDefaultGPU=false\nX-ZOX-RunOnDiscreteGpu=true\n") << false;
    QTest::newRow("neither") << QByteArray() << false;
}

void ZoServiceAccessorsTest::runOnDiscreteGpu()
{
    QFETCH(QByteArray, keys);
    QFETCH(bool, discrete);
    ZoTestEnvironment env;
    QCOMPARE(parse(env, keys)->runOnDiscreteGpu(), discrete);
}

void ZoServiceAccessorsTest::protocolsAndMimeTypes()
{
    ZoTestEnvironment env;
    // Traced through: MimeType yields http, http and ftp in file order. Of ftp,smb,smb the ftp is
    // already present, the first smb is appended and the second one then finds it there, which
    // leaves four protocols.
    const ZoServicePtr service = parse(env,
                                       "MimeType=x-scheme-handler/http;text/plain;x-scheme-handler/http;"
                                       "application/x-zo-unknown;text/x-csrc;x-scheme-handler/ftp;\n"
                                       "X-ZOX-Protocols=ftp,smb,smb\n");
    // A scheme declared twice stays twice; X-ZOX-Protocols adds only what is missing.
    QCOMPARE(service->supportedProtocols(), QStringList({QStringLiteral("http"), QStringLiteral("http"),
                                                         QStringLiteral("ftp"), QStringLiteral("smb")}));
    // Scheme handlers are taken out before comparing, so the check concerns only real file types.
    // Of these, application/x-zo-unknown is declared but must be missing from the result, because
    // the MIME database does not know it.
    QStringList mimeTypes = service->mimeTypes();
    mimeTypes.removeAll(QStringLiteral("x-scheme-handler/http"));
    mimeTypes.removeAll(QStringLiteral("x-scheme-handler/ftp"));
    QCOMPARE(mimeTypes, QStringList({QStringLiteral("text/plain"), QStringLiteral("text/x-csrc")}));

    // The alias comes from the installed MIME database instead of being written out here, since
    // the set of aliases depends on that database. The check for emptiness guards first(), which
    // requires a non-empty list.
    const QStringList aliases = QMimeDatabase().mimeTypeForName(QStringLiteral("text/x-csrc")).aliases();
    QVERIFY(!aliases.isEmpty());
    // Asking by alias has to find the declared canonical name text/x-csrc, so the query must be
    // resolved before it is compared with the entry's types.
    QVERIFY(service->hasMimeType(aliases.first()));
    QVERIFY(service->hasMimeType(QStringLiteral("text/plain")));
    QVERIFY(!service->hasMimeType(QStringLiteral("text/html")));
    QVERIFY(!service->hasMimeType(QStringLiteral("application/x-zo-unknown")));
}

void ZoServiceAccessorsTest::execWarnsWithoutCommandLine()
{
    const ZoService service(QStringLiteral("Empty"), QString(), QString());
    // Has to be registered before exec() is called, because exec() emits the warning. Qt Test also
    // fails the function if the expected message does not arrive. The path in the text is empty as
    // the service has no file.
    QTest::ignoreMessage(QtWarningMsg,
                         "The desktop entry file \"\" has Type= \"Application\" but has no Exec field.");
    QVERIFY(service.exec().isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Paths

void ZoServiceAccessorsTest::locateLocal_data()
{
    QTest::addColumn<QString>("entryPath");
    QTest::addColumn<QString>("menuId");
    QTest::addColumn<QByteArray>("keys");
    QTest::addColumn<bool>("byMenuId");

    QTest::newRow("no menu id") << "applications/acc.desktop" << QString() << QByteArray() << false;
    // "%1" stands for the environment's data directory, which is known only at run time;
    // locateLocal() fills it in.
    QTest::newRow("absolute path with menu id") << "%1/applications/acc.desktop" << "vendor-acc.desktop"
                                                << QByteArray() << true;
    // A menu id alone is not enough for a relative entry path: without Categories the local copy
    // follows the entry path. The next row adds Categories and gets the path built from the menu
    // id.
    QTest::newRow("relative path without categories")
        << "acc.desktop" << "vendor-acc.desktop" << QByteArray() << false;
    QTest::newRow("relative path with categories")
        << "acc.desktop" << "vendor-acc.desktop" << QByteArray("Categories=Utility;\n") << true;
    // Has both a menu id and Categories, yet the leading dot of the entry path makes the result
    // follow the entry path.
    QTest::newRow("hidden entry") << ".hidden/acc.desktop" << "vendor-acc.desktop"
                                  << QByteArray("Categories=Utility;\n") << false;
}

void ZoServiceAccessorsTest::locateLocal()
{
    QFETCH(QString, entryPath);
    QFETCH(QString, menuId);
    QFETCH(QByteArray, keys);
    QFETCH(bool, byMenuId);

    ZoTestEnvironment env;
    const QString file = env.writeFile(QStringLiteral("usr/share/applications/acc.desktop"),
                                       QByteArray("[Desktop Entry]\nType=Application\nName=A\nExec=a\n") + keys);
    // The check keeps arg() away from paths without a placeholder, for which Qt prints a warning.
    if (entryPath.contains(QLatin1String("%1"))) {
        entryPath = entryPath.arg(env.dataDir());
    }
    const ZoDesktopFile desktopFile(file);
    // The entry path is passed separately from the desktop file, so one file on disk can serve for
    // absolute, relative and hidden paths alike.
    const ZoServicePtr service(new ZoService(&desktopFile, entryPath));
    QVERIFY(service->isValid());
    service->setMenuId(menuId);
    // By menu id the local file is placed in the user's applications directory, for example
    // applications/vendor-acc.desktop below dataHome(). Otherwise the answer must equal what
    // ZoDesktopFile gives for the same entry path.
    const QString expected = byMenuId ? env.dataHome() + QStringLiteral("/applications/") + menuId
                                      : ZoDesktopFile::locateLocal(entryPath);
    QCOMPARE(service->locateLocal(), expected);
}

void ZoServiceAccessorsTest::newServicePath()
{
    ZoTestEnvironment env;
    const QString apps = env.dataHome() + QStringLiteral("/applications/");
    Writer writer;
    const ZoServicePtr known = parse(env, QByteArray(), QStringLiteral("known.desktop"));
    // The file is called known.desktop, so taken.desktop exists only as a menu id in the cache. A
    // collision with "taken" can thus be found only through the cache.
    known->setMenuId(QStringLiteral("taken.desktop"));
    writer.addService(known);
    QVERIFY(writer.write(env.cacheFile()));
    reopenCache();
    // Written after the cache, so installed.desktop exists only on disk and the collision has to
    // be found by looking for the file.
    env.writeFile(QStringLiteral("usr/share/applications/installed.desktop"), "[Desktop Entry]\nName=I\nExec=i\n");

    QString menuId;
    QCOMPARE(ZoService::newServicePath(true, QStringLiteral("fresh"), &menuId), apps + QStringLiteral("fresh.desktop"));
    QCOMPARE(menuId, QStringLiteral("fresh.desktop"));
    // Reserved ids count as used although no file or cached service has them: fresh.desktop and
    // fresh-2.desktop are both refused, so the numbering, which starts at 2, arrives at
    // fresh-3.desktop.
    const QStringList reserved{QStringLiteral("fresh.desktop"), QStringLiteral("fresh-2.desktop")};
    QCOMPARE(ZoService::newServicePath(false, QStringLiteral("fresh"), &menuId, &reserved),
             apps + QStringLiteral("fresh-3.desktop"));
    QCOMPARE(menuId, QStringLiteral("fresh-3.desktop"));
    QCOMPARE(ZoService::newServicePath(false, QStringLiteral("taken")), apps + QStringLiteral("taken-2.desktop"));
    QCOMPARE(ZoService::newServicePath(false, QStringLiteral("installed")),
             apps + QStringLiteral("installed-2.desktop"));
}

void ZoServiceAccessorsTest::pluginName()
{
    ZoTestEnvironment env;
    const QString pluginPath = env.writeFile(QStringLiteral("home/.local/share/zoservices5/plug.desktop"),
                                             "[Desktop Entry]\nType=Service\nName=P\nX-ZOX-Library=libplug\n");
    // Goes through the conversion from ZoService to ZoPluginName, which takes the plugin name from
    // X-ZOX-Library.
    const ZoPluginName plugin = ZoService(pluginPath);
    QVERIFY(plugin.isValid());
    QCOMPARE(plugin.name(), QStringLiteral("libplug"));

    const QString noLibraryPath = env.writeFile(QStringLiteral("home/.local/share/zoservices5/nolib.desktop"),
                                                "[Desktop Entry]\nType=Service\nName=N\n");
    // A valid service without a library converts to an error that carries the path of its file.
    const ZoPluginName noLibrary = ZoService(noLibraryPath);
    QVERIFY(noLibrary.isError());
    QCOMPARE(noLibrary.errorString(), QStringLiteral("The service '%1' provides no library or the Library key is missing")
                                          .arg(noLibraryPath));

    const QString linkPath = env.writeFile(QStringLiteral("home/.local/share/applications/link.desktop"),
                                           "[Desktop Entry]\nType=Link\n");
    // Must precede the construction below, which emits the warning. The text is put together at
    // run time because it contains the path inside the temporary environment.
    QTest::ignoreMessage(QtWarningMsg, QByteArray("The desktop entry file \"" + linkPath.toUtf8()
                                                  + "\" has Type= \"Link\" instead of \"Application\" or \"Service\"")
                                           .constData());
    // This entry has no library either, but the error speaks of an invalid service: validity is
    // tested before the library.
    const ZoPluginName invalid = ZoService(linkPath);
    QVERIFY(invalid.isError());
    QCOMPARE(invalid.errorString(), QStringLiteral("The provided service is not valid"));
}

// ---------------------------------------------------------------------------------------------
// Service types and MIME types through the cache

void ZoServiceAccessorsTest::typesWithoutCacheOffset()
{
    ZoTestEnvironment env;
    env.writeFile(QStringLiteral("usr/share/zoservicetypes5/base.desktop"),
                  "[Desktop Entry]\nType=ServiceType\nX-ZOX-ServiceType=Test/Base\n");
    // Test/Derived names Test/Base as its parent, which gives the test an inheritance chain to
    // follow.
    env.writeFile(QStringLiteral("usr/share/zoservicetypes5/derived.desktop"),
                  "[Desktop Entry]\nType=ServiceType\nX-ZOX-ServiceType=Test/Derived\nX-ZOX-Derived=Test/Base\n");
    Writer writer;
    QVERIFY(writer.addServiceType(QStringLiteral("application.desktop")));
    QVERIFY(writer.addServiceType(QStringLiteral("base.desktop")));
    QVERIFY(writer.addServiceType(QStringLiteral("derived.desktop")));
    QVERIFY(writer.write(env.cacheFile()));
    reopenCache();

    const ZoServicePtr service = parse(env, "ServiceTypes=Test/Derived\n");
    // Confirms the precondition of this test: at offset 0 the answers come from the declared types
    // and their parents, not from offer lists. Only Test/Derived is declared, yet Test/Base is
    // found as its parent, and Application counts as a type although the entry does not list it.
    QCOMPARE(service->offset(), 0);
    QVERIFY(service->hasServiceType(QStringLiteral("Test/Derived")));
    QVERIFY(service->hasServiceType(QStringLiteral("Test/Base")));
    QVERIFY(service->hasServiceType(QStringLiteral("Application")));
    QVERIFY(!service->hasServiceType(QStringLiteral("Test/Unknown")));

    const ZoServicePtr other = parse(env, "ServiceTypes=Test/Base\n", QStringLiteral("other.desktop"));
    // Inheritance works in one direction only: a service declaring the base type does not gain the
    // derived one.
    QVERIFY(!other->hasServiceType(QStringLiteral("Test/Derived")));
}

void ZoServiceAccessorsTest::typesWithCacheOffset()
{
    ZoTestEnvironment env;
    // Both entries declare text/plain, so any difference in their answers further down can only
    // come from the offer lists.
    const ZoServicePtr listed = parse(env, "MimeType=text/plain;text/html;\n", QStringLiteral("listed.desktop"));
    const ZoServicePtr unlisted = parse(env, "MimeType=text/plain;\n", QStringLiteral("unlisted.desktop"));
    Writer writer;
    QVERIFY(writer.addServiceType(QStringLiteral("application.desktop")));
    writer.addService(listed);
    writer.addService(unlisted);
    // The offer lists answer, not the declarations: "unlisted" is in no list.
    writer.addOffers(QStringLiteral("Application"), {{listed, 1, 0}});
    writer.addOffers(QStringLiteral("text/plain"), {{listed, 1, 0}});
    QVERIFY(writer.write(env.cacheFile()));
    reopenCache();

    // Fetched through the cache instead of reusing the parsed objects, because only a service
    // loaded from there has the offset above zero that this test is about.
    const ZoServicePtr cachedListed = ZoService::serviceByDesktopName(QStringLiteral("listed"));
    const ZoServicePtr cachedUnlisted = ZoService::serviceByDesktopName(QStringLiteral("unlisted"));
    QVERIFY(cachedListed && cachedUnlisted);
    QVERIFY(cachedListed->offset() > 0);
    QVERIFY(cachedListed->hasServiceType(QStringLiteral("Application")));
    QVERIFY(!cachedUnlisted->hasServiceType(QStringLiteral("Application")));
    QVERIFY(cachedListed->hasMimeType(QStringLiteral("text/plain")));
    QVERIFY(!cachedUnlisted->hasMimeType(QStringLiteral("text/plain")));
    // Declared, but the cache has no entry for it.
    QVERIFY(!cachedListed->hasMimeType(QStringLiteral("text/html")));
}

void ZoServiceAccessorsTest::propertyTypeFromServiceTypes()
{
    ZoTestEnvironment env;
    // The two lists use different separators, semicolons for X-Flatpak-RenamedFrom and commas for
    // X-ZOX-Protocols, and both must come out as two separate strings.
    const ZoServicePtr service = parse(env, "NoDisplay=true\nX-Flatpak-RenamedFrom=a.desktop;b.desktop;\n"
                                            "X-ZOX-Protocols=ftp,smb\n");
    Writer writer;
    // Puts the Application service type into the cache before the properties are read, so that its
    // property definitions are available when property() picks a type for a value.
    QVERIFY(writer.addServiceType(QStringLiteral("application.desktop")));
    QVERIFY(writer.write(env.cacheFile()));
    reopenCache();

    const QVariant noDisplay = service->property(QStringLiteral("NoDisplay"));
    // The type is compared first because toBool() alone proves little: a QVariant holding the
    // string "true" would convert to true as well.
    QCOMPARE(noDisplay.userType(), int(QMetaType::Bool));
    QCOMPARE(noDisplay.toBool(), true);
    const QVariant renamed = service->property(QStringLiteral("X-Flatpak-RenamedFrom"));
    // An unsplit string would become a list with a single element here, so two elements show that
    // the value was read as a list. The trailing semicolon adds no empty third one.
    QCOMPARE(renamed.toStringList(), QStringList({QStringLiteral("a.desktop"), QStringLiteral("b.desktop")}));
    QCOMPARE(service->property(QStringLiteral("X-ZOX-Protocols")).toStringList(),
             QStringList({QStringLiteral("ftp"), QStringLiteral("smb")}));
}

// Supplies main() for the test class. The moc output is included below it because a class with
// Q_OBJECT is defined in this source file and not in a header.
ZO_ISOLATED_TEST_MAIN(ZoServiceAccessorsTest)

#include "tst_zoserviceaccessors.moc"

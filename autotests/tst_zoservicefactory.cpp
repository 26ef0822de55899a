#include "zovarnexaccess_p.h"
#include "tst_zoservicecache.h"
#include "zodesktopfile.h"
#include "zoserviceoffer.h"
#include "zotestenvironment.h"
#include "zovarnexdict.h"

#include <QFile>
#include <QIODevice>
#include <QThread>
#include <QTest>

#include <algorithm>

using namespace ZoServiceTestCache;

namespace
{
// The lookup fixture parsed the way the builder and the menu engine would hand it over.
struct Fixture {
    // The plugin has no path here, as it is located by a relative name and not through the
    // applications directory.
    QString viewerPath;
    QString editorPath;
    QString toolPath;
    // These are the parsed objects and not ones read back from the file. The offer records are
    // written with their offset(), so the very objects added to the writer have to be used in the
    // offers too.
    ZoServicePtr viewer;
    ZoServicePtr editor;
    ZoServicePtr tool;
    ZoServicePtr plugin;
};

// Needs a live environment, since the copied files and the cache file belong to it. The values set
// here, such as menu ids, preferences and levels, are what the tests below expect.
Fixture writeLookupCache(const ZoTestEnvironment &env)
{
    Fixture f;
    env.copyFixture(QStringLiteral("services-lookup"), QStringLiteral("home/.local/share"));
    const QString apps = env.dataHome() + QStringLiteral("/applications/");
    f.viewerPath = apps + QStringLiteral("viewer.desktop");
    f.editorPath = apps + QStringLiteral("editor.desktop");
    f.toolPath = apps + QStringLiteral("vendor/tool.desktop");
    f.viewer = new ZoService(f.viewerPath);
    f.viewer->setMenuId(QStringLiteral("viewer.desktop"));
    f.editor = new ZoService(f.editorPath);
    f.editor->setMenuId(QStringLiteral("editor.desktop"));
    f.tool = new ZoService(f.toolPath);
    // The menu id differs from the desktop name "tool", so a test can tell a lookup by menu id
    // from one by desktop name.
    f.tool->setMenuId(QStringLiteral("vendor-tool.desktop"));
    const ZoDesktopFile pluginFile(QStandardPaths::GenericDataLocation, QStringLiteral("zoservices5/plugin.desktop"));
    // The second argument is the relative path under which the plugin is later found. It gets no
    // menu id, unlike the three applications.
    f.plugin = new ZoService(&pluginFile, QStringLiteral("plugin.desktop"));

    Writer writer;
    // Has to come before the offers for "Application": addOffers() makes a MIME type entry for a
    // name that the service type factory does not know.
    writer.addServiceType(QStringLiteral("application.desktop"));
    for (const ZoServicePtr &s : {f.viewer, f.editor, f.tool, f.plugin}) {
        writer.addService(s);
    }
    // text/plain, then a type without offers, then text/html: adjacent lists.
    writer.addOffers(QStringLiteral("text/plain"), {{f.editor, 9, 0}, {f.viewer, 1, 0}});
    // A record takes 16 bytes, so the lists start at 0 for text/plain, 32 for image/png, 32 for
    // text/html and 48 for Application. The empty list shares its start with the next one, and
    // just the type offset stored in a record tells whose it is.
    writer.addOffers(QStringLiteral("image/png"), {});
    writer.addOffers(QStringLiteral("text/html"), {{f.viewer, 3, 1}});
    writer.addOffers(QStringLiteral("Application"), {{f.viewer, 1, 0}, {f.tool, 1, 0}, {f.editor, 44, 0}});
    // QVERIFY returns without a value and so cannot be used in a function that returns a Fixture;
    // qFatal ends the run instead.
    if (!writer.write(env.cacheFile())) {
        qFatal("cannot write %s", qPrintable(env.cacheFile()));
    }
    // Comes after the write, so that the next lookup opens the new file instead of using one
    // opened earlier on this thread.
    reopenCache();
    return f;
}

ZoServiceFactory *serviceFactory()
{
    ZoVarnex::self()->ensureCacheValid();
    return ZoVarnexAccess::serviceFactory(ZoVarnex::self());
}

ZoMimeTypeFactory *mimeTypeFactory()
{
    return ZoVarnexAccess::mimeTypeFactory(ZoVarnex::self());
}

// Keeps the order of the list, so comparing the names also checks the ranking. The offers must
// hold a service, as it is dereferenced without a check.
QStringList namesOf(const QList<ZoServiceOffer> &offers)
{
    QStringList names;
    for (const ZoServiceOffer &offer : offers) {
        names.append(offer.service()->name());
    }
    return names;
}

}

class ZoServiceFactoryTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cleanup();
    void lookups_data();
    void lookups();
    void storageIdOfFileOutsideCache();
    void readBackEqualsParsed();
    void allServices();
    void offerLists_data();
    void offerLists();
    void hasOfferKeepsStreamPosition();
    void collisionAnswersNull();
    void repeatedLookupsStayApart();
    void lookupsFromThreads();
    void wrongEntryType();
    void damagedCache_data();
    void damagedCache();
    void offerOrdering_data();
    void offerOrdering();
    void offerDefaults();
};

// QtTest runs this after each test function and each data row. Without it the next row could be
// answered from the file of an environment that no longer exists.
void ZoServiceFactoryTest::cleanup()
{
    ZoVarnex::clearCaches();
}

// ---------------------------------------------------------------------------------------------
// Lookups

void ZoServiceFactoryTest::lookups_data()
{
    // Selects the lookup function; a value other than the first three in lookups() means
    // serviceByStorageId(). An empty expected name means that the lookup has to answer null.
    QTest::addColumn<QString>("how");
    // %1 is the data home.
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");

    QTest::newRow("desktop name") << "desktopName" << "tool" << "Tool";
    QTest::newRow("unknown desktop name") << "desktopName" << "nothing" << QString();
    // Desktop names and menu ids are separate key spaces. The same file is "tool" in one and
    // "vendor-tool.desktop" in the other, and neither key may work in the other lookup.
    QTest::newRow("desktop name is not a menu id") << "desktopName" << "vendor-tool" << QString();
    QTest::newRow("absolute path") << "path" << "%1/applications/viewer.desktop" << "Viewer";
    QTest::newRow("relative path") << "path" << "plugin.desktop" << "Plugin";
    QTest::newRow("menu id") << "menuId" << "vendor-tool.desktop" << "Tool";
    QTest::newRow("menu id is not a desktop name") << "menuId" << "tool" << QString();
    QTest::newRow("storage id: menu id") << "storageId" << "vendor-tool.desktop" << "Tool";
    QTest::newRow("storage id: entry path") << "storageId" << "plugin.desktop" << "Plugin";
    QTest::newRow("storage id: absolute path in the cache")
        << "storageId" << "%1/applications/vendor/tool.desktop" << "Tool";
    // No such file exists, so the directory and the suffix are dropped and "editor" is tried as a
    // desktop name. The next rows do the same for a relative path, a bare name and the other
    // suffix.
    QTest::newRow("storage id: missing absolute path falls to the name")
        << "storageId" << "/nonexistent/editor.desktop" << "Editor";
    QTest::newRow("storage id: relative path falls to the name") << "storageId" << "a/b/tool.desktop" << "Tool";
    QTest::newRow("storage id: bare name") << "storageId" << "tool" << "Tool";
    QTest::newRow("storage id: link suffix") << "storageId" << "x/tool.zoxlnk" << "Tool";
    QTest::newRow("storage id: unknown") << "storageId" << "nothing.desktop" << QString();
    QTest::newRow("storage id: empty") << "storageId" << "" << QString();
}

void ZoServiceFactoryTest::lookups()
{
    QFETCH(QString, how);
    QFETCH(QString, key);
    QFETCH(QString, expected);

    ZoTestEnvironment env;
    writeLookupCache(env);
    // The data home is known once the environment exists, so it is filled in here and not in the
    // data function. QString::arg() warns when the text has no placeholder, hence the condition.
    if (key.contains(QLatin1String("%1"))) {
        key = key.arg(env.dataHome());
    }
    ZoServicePtr found;
    if (how == QLatin1String("desktopName")) {
        found = ZoService::serviceByDesktopName(key);
    } else if (how == QLatin1String("path")) {
        found = ZoService::serviceByDesktopPath(key);
    } else if (how == QLatin1String("menuId")) {
        found = ZoService::serviceByMenuId(key);
    } else {
        found = ZoService::serviceByStorageId(key);
    }
    QCOMPARE(found ? found->name() : QString(), expected);
    if (found) {
        // An offset above 0 shows that the service was read from the cache; one parsed directly
        // from its desktop file has offset 0.
        QVERIFY(found->offset() > 0);
    }
}

void ZoServiceFactoryTest::storageIdOfFileOutsideCache()
{
    ZoTestEnvironment env;
    writeLookupCache(env);
    // Not in the cache and not a valid application (no Exec): parsed on the spot all the same.
    const QString path = env.writeFile(QStringLiteral("elsewhere/tool.desktop"), "[Desktop Entry]\nName=Other\n");
    QTest::ignoreMessage(QtWarningMsg,
                         QByteArray("The desktop entry file \"" + path.toUtf8()
                                    + "\" has Type= \"Application\" but no Exec line")
                             .constData());
    const ZoServicePtr found = ZoService::serviceByStorageId(path);
    QVERIFY(found);
    // The file shares its base name with the cached "Tool". An existing absolute path outranks the
    // search by name, so the answer is "Other".
    QCOMPARE(found->name(), QStringLiteral("Other"));
    QCOMPARE(found->offset(), 0);
    QVERIFY(!found->isValid());
}

void ZoServiceFactoryTest::readBackEqualsParsed()
{
    ZoTestEnvironment env;
    const Fixture f = writeLookupCache(env);
    for (const ZoServicePtr &parsed : {f.viewer, f.editor, f.tool, f.plugin}) {
        // Uses the storage id of the parsed object as the key, so the id it reports has to lead
        // back to the same entry.
        const ZoServicePtr read = ZoService::serviceByStorageId(parsed->storageId());
        QVERIFY(read);
        QCOMPARE(read->entryPath(), parsed->entryPath());
        QCOMPARE(read->type(), parsed->type());
        QCOMPARE(read->exec(), parsed->exec());
        QCOMPARE(read->icon(), parsed->icon());
        QCOMPARE(read->menuId(), parsed->menuId());
        QCOMPARE(read->library(), parsed->library());
        QCOMPARE(read->categories(), parsed->categories());
        QCOMPARE(read->allowAsDefault(), parsed->allowAsDefault());
        QCOMPARE(read->_k_accessServiceTypes(), parsed->_k_accessServiceTypes());
        QCOMPARE(read->propertyNames(), parsed->propertyNames());
        QCOMPARE(read->actions().size(), parsed->actions().size());
        // The stream form of an action leaves out its service, so the link has to be set again
        // after reading.
        for (const ZoServiceAction &action : read->actions()) {
            QVERIFY(action.service());
            QCOMPARE(action.service()->name(), parsed->name());
        }
    }
    // The parsed object keeps 300, while the one read back has 44, which is 300 modulo 256. That
    // is why the loop above leaves this value out.
    QCOMPARE(f.editor->initialPreference(), 300);
    QCOMPARE(ZoService::serviceByDesktopName(QStringLiteral("editor"))->initialPreference(), 44);
}

void ZoServiceFactoryTest::allServices()
{
    ZoTestEnvironment env;
    writeLookupCache(env);
    QStringList names = namesOf(ZoService::allServices());
    // Sorted because the test makes no demand on the order in which the services are listed.
    names.sort();
    QCOMPARE(names, QStringList({QStringLiteral("Editor"), QStringLiteral("Plugin"), QStringLiteral("Tool"),
                                 QStringLiteral("Viewer")}));
}

// ---------------------------------------------------------------------------------------------
// Offer lists

void ZoServiceFactoryTest::offerLists_data()
{
    QTest::addColumn<QString>("mimeType");
    QTest::addColumn<QStringList>("names");
    QTest::addColumn<QList<int>>("preferences");
    QTest::addColumn<QList<int>>("levels");
    QTest::addColumn<QList<bool>>("allowAsDefault");

    // Reading past the end of this list would add a third offer, Viewer with preference 3 and
    // level 1, from text/html. The records hold no allowAsDefault value, so the last column
    // reflects the services: false for Editor, true for Viewer.
    QTest::newRow("first of adjacent lists stops at the next type")
        << "text/plain" << QStringList{QStringLiteral("Editor"), QStringLiteral("Viewer")} << QList<int>{9, 1}
        << QList<int>{0, 0} << QList<bool>{false, true};
    // The record found at this type's offset belongs to text/html, so the reader has to compare
    // the type before it takes the first record.
    QTest::newRow("type without offers") << "image/png" << QStringList() << QList<int>() << QList<int>()
                                         << QList<bool>();
    QTest::newRow("list after an empty one") << "text/html" << QStringList{QStringLiteral("Viewer")} << QList<int>{3}
                                             << QList<int>{1} << QList<bool>{true};
}

void ZoServiceFactoryTest::offerLists()
{
    QFETCH(QString, mimeType);
    QFETCH(QStringList, names);
    QFETCH(QList<int>, preferences);
    QFETCH(QList<int>, levels);
    QFETCH(QList<bool>, allowAsDefault);

    ZoTestEnvironment env;
    writeLookupCache(env);
    ZoServiceFactory *factory = serviceFactory();
    const int entryOffset = mimeTypeFactory()->entryOffsetOf(mimeType);
    const int offersOffset = mimeTypeFactory()->offersOffsetOf(mimeType);
    QVERIFY(entryOffset > 0);
    // Zero is a proper value here, because offers offsets count from the start of the records and
    // text/plain comes first. An entry offset counts from the start of the file, where the version
    // is stored, so it has to be above 0.
    QVERIFY(offersOffset >= 0);

    const QList<ZoServiceOffer> offers = factory->offers(entryOffset, offersOffset);
    QCOMPARE(namesOf(offers), names);
    QList<int> gotPreferences;
    QList<int> gotLevels;
    QList<bool> gotAllow;
    for (const ZoServiceOffer &offer : offers) {
        gotPreferences.append(offer.preference());
        gotLevels.append(offer.mimeTypeInheritanceLevel());
        gotAllow.append(offer.allowAsDefault());
    }
    QCOMPARE(gotPreferences, preferences);
    QCOMPARE(gotLevels, levels);
    QCOMPARE(gotAllow, allowAsDefault);
    // The variant without preferences and levels has to give the same services in the same order.
    QCOMPARE(namesOf(factory->serviceOffers(entryOffset, offersOffset)), names);
}

void ZoServiceFactoryTest::hasOfferKeepsStreamPosition()
{
    ZoTestEnvironment env;
    const Fixture f = writeLookupCache(env);
    ZoServiceFactory *factory = serviceFactory();
    const ZoServiceTypePtr application = ZoServiceType::serviceType(QStringLiteral("Application"));
    QVERIFY(application);
    const ZoServicePtr viewer = ZoService::serviceByDesktopName(QStringLiteral("viewer"));
    const ZoServicePtr plugin = ZoService::serviceByDesktopName(QStringLiteral("plugin"));
    QVERIFY(viewer && plugin);
    QCOMPARE(namesOf(factory->serviceOffers(application)),
             QStringList({QStringLiteral("Viewer"), QStringLiteral("Tool"), QStringLiteral("Editor")}));

    QDataStream *str = ZoVarnex::self()->stream();
    // An arbitrary place in the stream that the factory shares with other readers. The seek
    // follows the lookups above, which move the position themselves.
    const qint64 somewhere = 7;
    str->device()->seek(somewhere);
    QVERIFY(factory->hasOffer(application, viewer));
    QCOMPARE(str->device()->pos(), somewhere);
    // The plugin has no offer, so this search ends without a match. The position has to be
    // restored on this way out as well as after a hit.
    QVERIFY(!factory->hasOffer(application, plugin));
    QCOMPARE(str->device()->pos(), somewhere);
    QCOMPARE(str->status(), QDataStream::Ok);
    // The editor's records of text/plain come before those of the Application type.
    const int textOffset = mimeTypeFactory()->entryOffsetOf(QStringLiteral("text/plain"));
    // The viewer is offered for both types, but the search starts at text/html's list, 32 bytes in
    // and behind both text/plain records. The first record there has another type, so the answer
    // is no.
    QVERIFY(!factory->hasOffer(textOffset, mimeTypeFactory()->offersOffsetOf(QStringLiteral("text/html")),
                               viewer->offset()));
    // An offers offset of -1 stands for "no list", so the answer is no although Application does
    // offer the viewer.
    QVERIFY(!factory->hasOffer(application->offset(), -1, viewer->offset()));
}

void ZoServiceFactoryTest::collisionAnswersNull()
{
    ZoTestEnvironment env;
    writeLookupCache(env);
    ZoServiceFactory *factory = serviceFactory();
    // The dictionary maps a hash slot to an offset and does not store the names. An unknown name
    // can therefore land in a used slot, and the lookup has to compare the name of the service it
    // finds there.
    const ZoVarnexDict names(ZoVarnex::self()->stream(), factory->desktopNameDictOffset());
    QVERIFY(names.slotCount() > 0);
    // The same hash, position list and modulo as in the loop below, so equal results mean the same
    // slot.
    const quint32 toolSlot = ZoVarnexDict::hashKey(QStringLiteral("tool"), names.positionList()) % names.slotCount();

    // A name that is in no service but lands in the slot of "tool".
    QString collider;
    // Tries x0, x1, x2 and so on until one shares the slot. The limit keeps the loop finite, and
    // the check after it reports a search without success.
    for (int i = 0; i < 100000 && collider.isEmpty(); ++i) {
        const QString candidate = QStringLiteral("x%1").arg(i);
        if (ZoVarnexDict::hashKey(candidate, names.positionList()) % names.slotCount() == toolSlot) {
            collider = candidate;
        }
    }
    QVERIFY(!collider.isEmpty());
    // The dictionary alone reports a hit for the unknown name; without this the null answers below
    // would prove nothing.
    QVERIFY(names.find_string(collider) != 0);
    // Read and kept before: a kept service still answers only its own name.
    QVERIFY(ZoService::serviceByDesktopName(QStringLiteral("tool")));
    QVERIFY(!ZoService::serviceByDesktopName(collider));
    QVERIFY(!ZoService::serviceByMenuId(collider));
    // The refused lookups must not disturb the service kept for the real name.
    QVERIFY(ZoService::serviceByDesktopName(QStringLiteral("tool")));
}

// The factory keeps what it read, but every caller gets a service of its own: a change made to
// one answer shows in no later one, and a new file is read anew.
void ZoServiceFactoryTest::repeatedLookupsStayApart()
{
    ZoTestEnvironment env;
    const Fixture f = writeLookupCache(env);
    const ZoServicePtr first = ZoService::serviceByDesktopName(QStringLiteral("tool"));
    QVERIFY(first);
    // Taken before the change, so the later answers are compared with what the file holds.
    const QString storedExec = first->exec();
    first->setExec(QStringLiteral("changed-by-caller"));
    first->setMenuId(QStringLiteral("changed.desktop"));

    // Three kinds of lookup lead to the same entry, as the equal offsets show. Each has to answer
    // with a new object that carries the stored values and not the caller's changes.
    for (const ZoServicePtr &again : {ZoService::serviceByDesktopName(QStringLiteral("tool")),
                                      ZoService::serviceByMenuId(QStringLiteral("vendor-tool.desktop")),
                                      ZoService::serviceByDesktopPath(f.tool->entryPath())}) {
        QVERIFY(again);
        QVERIFY(again.data() != first.data());
        QCOMPARE(again->exec(), storedExec);
        QCOMPARE(again->menuId(), QStringLiteral("vendor-tool.desktop"));
        QCOMPARE(again->offset(), first->offset());
    }
    // The menu id set by the caller changed that one object and did not become a key for lookups.
    QVERIFY(!ZoService::serviceByMenuId(QStringLiteral("changed.desktop")));

    // Another file in place of the first: nothing kept from the old one answers.
    f.tool->setExec(QStringLiteral("tool --rewritten"));
    // The second file holds just the tool with a new command line. Finding the old command or the
    // editor afterwards would mean that something kept from the first file still answers.
    Writer writer;
    writer.addServiceType(QStringLiteral("application.desktop"));
    writer.addService(f.tool);
    QVERIFY(writer.write(env.cacheFile()));
    reopenCache();
    const ZoServicePtr rewritten = ZoService::serviceByDesktopName(QStringLiteral("tool"));
    QVERIFY(rewritten);
    QCOMPARE(rewritten->exec(), QStringLiteral("tool --rewritten"));
    QVERIFY(!ZoService::serviceByDesktopName(QStringLiteral("editor")));
}

void ZoServiceFactoryTest::lookupsFromThreads()
{
    ZoTestEnvironment env;
    writeLookupCache(env);
    // Each thread reads through a cache object of its own, deleted when the thread ends.
    QAtomicInt failures(0);
    // The threads are all created before the first one starts, so that their lookups overlap more.
    QList<QThread *> threads;
    for (int t = 0; t < 4; ++t) {
        // The lambda refers to a local variable of the test, so the threads have to be finished
        // before the function returns. They count failures, because a QtTest check inside the
        // lambda would leave just the lambda and not the test.
        threads.append(QThread::create([&failures] {
            for (int i = 0; i < 50; ++i) {
                const ZoServicePtr tool = ZoService::serviceByStorageId(QStringLiteral("vendor-tool.desktop"));
                const ZoServicePtr viewer = ZoService::serviceByDesktopName(QStringLiteral("viewer"));
                if (!tool || tool->name() != QLatin1String("Tool") || !viewer || viewer->actions().size() != 2) {
                    failures.ref();
                }
            }
        }));
    }
    for (QThread *thread : qAsConst(threads)) {
        thread->start();
    }
    for (QThread *thread : qAsConst(threads)) {
        // The limit of 60 seconds turns a hanging lookup into a failed test. A QThread may be
        // deleted only after it has finished, so the wait comes first.
        QVERIFY(thread->wait(60000));
        delete thread;
    }
    QCOMPARE(failures.loadRelaxed(), 0);
}

void ZoServiceFactoryTest::wrongEntryType()
{
    ZoTestEnvironment env;
    writeLookupCache(env);
    ZoServiceFactory *factory = serviceFactory();
    // A real entry offset, but of a MIME type. The factory has to notice the foreign entry type,
    // warn and answer null instead of reading the bytes as a service.
    const int mimeEntry = mimeTypeFactory()->entryOffsetOf(QStringLiteral("text/plain"));
    QTest::ignoreMessage(QtWarningMsg, "ZoServiceFactory: unexpected object entry in ZoVarnex database (type= 6 )");
    QVERIFY(!factory->createEntry(mimeEntry));
}

namespace
{
int swallowed = 0;
// Takes the place of the normal handler while damaged files are read, since these can cause a
// flood of warnings.
void swallowMessages(QtMsgType, const QMessageLogContext &, const QString &)
{
    ++swallowed;
}

// Every reader of this factory on the current file; a crash or a hang is the failure.
void readEverything()
{
    // The results are ignored here and below, because a damaged file may give any answer. The ids
    // cover menu ids, an entry path, a bare name and a relative path.
    ZoService::allServices();
    for (const char *id : {"viewer.desktop", "plugin.desktop", "vendor-tool.desktop", "editor", "a/b/tool.desktop"}) {
        if (const ZoServicePtr service = ZoService::serviceByStorageId(QString::fromLatin1(id))) {
            service->actions();
            service->property(QStringLiteral("X-Unknown"));
        }
    }
    // A refused file closes the cache at the next factory made, deleting the others: every
    // factory is fetched right before its use.
    for (const char *mimeType : {"text/plain", "image/png", "text/html"}) {
        const QString name = QString::fromLatin1(mimeType);
        // The offsets are passed on without the checks of offerLists(), so the service factory
        // also has to cope with those of a type that was not found.
        const int entryOffset = mimeTypeFactory()->entryOffsetOf(name);
        const int offersOffset = mimeTypeFactory()->offersOffsetOf(name);
        serviceFactory()->offers(entryOffset, offersOffset);
        // The version number fills the first four bytes, so in an intact file no service starts at
        // 1 and no matching record can end the search early.
        serviceFactory()->hasOffer(entryOffset, offersOffset, 1);
    }
    const ZoServiceTypePtr application = ZoServiceType::serviceType(QStringLiteral("Application"));
    // The type can be null when its entry is damaged, and it is passed on regardless.
    serviceFactory()->serviceOffers(application);
}
}

void ZoServiceFactoryTest::damagedCache_data()
{
    QTest::addColumn<bool>("truncate");
    QTest::newRow("every length of the file") << true;
    QTest::newRow("every 4-byte word set to 0x7fffffff") << false;
}

void ZoServiceFactoryTest::damagedCache()
{
    QFETCH(bool, truncate);
    ZoTestEnvironment env;
    writeLookupCache(env);
    QFile file(env.cacheFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray original = file.readAll();
    file.close();

    // The handler is global to the process, so each way out of this function below has to put the
    // previous one back.
    const QtMessageHandler previous = qInstallMessageHandler(swallowMessages);
    // Cutting covers the lengths from 0 to size - 1. Overwriting covers whole words: a file of
    // 1002 bytes has 250 of them, and its last 2 bytes stay as they are.
    const int steps = truncate ? original.size() : original.size() / 4;
    for (int i = 0; i < steps; ++i) {
        QByteArray damaged = original;
        if (truncate) {
            damaged.truncate(i);
        } else {
            // 0x7fffffff is the largest qint32, which makes an offset or a count far too big.
            // Words are counted from the start of the file and may span two fields.
            damaged.replace(4 * i, 4, QByteArray::fromHex("7fffffff"));
        }
        QFile out(env.cacheFile());
        if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate) || out.write(damaged) != damaged.size()) {
            // QFAIL returns from the function, so the handler has to be restored before it.
            qInstallMessageHandler(previous);
            QFAIL("cannot write the damaged cache");
        }
        // Closing writes out the buffered bytes, and clearCaches() drops the cache opened on the
        // previous variant. Both have to happen before the next read.
        out.close();
        ZoVarnex::clearCaches();
        readEverything();
    }
    qInstallMessageHandler(previous);
    ZoVarnex::clearCaches();
}

// ---------------------------------------------------------------------------------------------
// Offers

void ZoServiceFactoryTest::offerOrdering_data()
{
    QTest::addColumn<int>("levelA");
    QTest::addColumn<bool>("defaultA");
    QTest::addColumn<int>("prefA");
    QTest::addColumn<int>("levelB");
    QTest::addColumn<bool>("defaultB");
    QTest::addColumn<int>("prefB");
    QTest::addColumn<bool>("aFirst");
    QTest::addColumn<bool>("bFirst");

    // An offer that is "less" comes first. The level decides, then the permission to be the
    // default, then the higher preference; in each row the later criteria are equal or favour the
    // other offer.
    QTest::newRow("higher preference first") << 0 << true << 10 << 0 << true << 5 << true << false;
    QTest::newRow("allowed as default beats preference") << 0 << true << 1 << 0 << false << 100 << true << false;
    QTest::newRow("lower level beats everything") << 0 << false << 1 << 1 << true << 100 << true << false;
    QTest::newRow("equal offers are not ordered") << 2 << true << 7 << 2 << true << 7 << false << false;
}

void ZoServiceFactoryTest::offerOrdering()
{
    QFETCH(int, levelA);
    QFETCH(bool, defaultA);
    QFETCH(int, prefA);
    QFETCH(int, levelB);
    QFETCH(bool, defaultB);
    QFETCH(int, prefB);
    QFETCH(bool, aFirst);
    QFETCH(bool, bFirst);

    const ZoServicePtr a(new ZoService(QStringLiteral("A"), QStringLiteral("a"), QString()));
    const ZoServicePtr b(new ZoService(QStringLiteral("B"), QStringLiteral("b"), QString()));
    const ZoServiceOffer offerA(a, prefA, levelA, defaultA);
    const ZoServiceOffer offerB(b, prefB, levelB, defaultB);
    // Checked in both directions, because std::stable_sort needs a strict ordering: two offers
    // must not both come before each other, and equal ones give false twice.
    QCOMPARE(offerA < offerB, aFirst);
    QCOMPARE(offerB < offerA, bFirst);

    // A stable sort keeps equal offers in their input order.
    QList<ZoServiceOffer> list{offerB, offerA};
    std::stable_sort(list.begin(), list.end());
    QCOMPARE(list.first().service()->name(), aFirst ? QStringLiteral("A") : QStringLiteral("B"));
}

void ZoServiceFactoryTest::offerDefaults()
{
    // An offer without a service is invalid and has preference -1, which sets it apart from a real
    // offer with preference 0.
    const ZoServiceOffer none;
    QVERIFY(!none.isValid());
    QCOMPARE(none.preference(), -1);
    QVERIFY(!none.service());

    const ZoServicePtr s(new ZoService(QStringLiteral("S"), QStringLiteral("s"), QString()));
    // Preference 0 is valid. The fourth argument is left out, so the offer is allowed as default.
    ZoServiceOffer zero(s, 0, 2);
    QVERIFY(zero.isValid());
    QVERIFY(zero.allowAsDefault());
    // The setters act on the copy alone; the original has to keep preference 0 and level 2, while
    // both refer to the same service.
    ZoServiceOffer copy = zero;
    copy.setPreference(5);
    copy.setMimeTypeInheritanceLevel(0);
    QCOMPARE(zero.preference(), 0);
    QCOMPARE(zero.mimeTypeInheritanceLevel(), 2);
    QCOMPARE(copy.service(), s);
}

ZO_ISOLATED_TEST_MAIN(ZoServiceFactoryTest)

#include "tst_zoservicefactory.moc"

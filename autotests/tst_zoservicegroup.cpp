// Menu groups: reading directory files, the layout listing with its sort keys, options and
// separators, and groups written to a cache and read back through the factory.

// The tables below are mostly literal names; they read better without a wrapper around each.
#undef QT_NO_CAST_FROM_ASCII
#include "zovarnexaccess_p.h"
#include "zovarnexformat_p.h"
#include "zotestchild.h"
#include "zobuildservicegroupfactory_p.h"
#include "zoservicefactory.h"
#include "zoservicegroup.h"
#include "zoservicegroup_p.h"
#include "zoservicegroupfactory_p.h"
#include "zoserviceseparator.h"
#include "zotestenvironment.h"
#include "zovarnex.h"
#include "zovarnex_p.h"
#include "zovarnexdict.h"

#include <QDataStream>
#include <QDateTime>
#include <QDir>
#include "zotestcache.h"

#include <QFile>
#include <QTest>

namespace
{
// Both cache writers below set this version on their streams, so that strings, lists and dates get
// the same encoding in each.
constexpr int StreamVersion = ZoTestCacheStreamVersion;
using BuilderOwner = ZoTestBuilderOwner;

// Writes a cache holding only a group factory and a service factory, laid out as the builder
// lays a file out.
class GroupCacheWriter
{
public:
    // The members are initialised in the order they are declared, so the owner exists before its
    // raw pointer goes to the two factories.
    GroupCacheWriter()
        : owner(new BuilderOwner)
        , groups(new ZoBuildServiceGroupFactory(owner.get()))
        , services(new ZoServiceFactory(owner.get()))
    {
    }

    // Writes in two passes: first the header with a factory table whose offsets are all 0, then
    // each factory's data, and last the table again with the real offsets. Returns false if the
    // file can't be opened, the stream has recorded an error or the final flush fails.
    bool write(const QString &path)
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return false;
        }
        QDataStream str(&file);
        str.setVersion(StreamVersion);
        // Groups are saved before services. damagedEntries() depends on this order, since it takes
        // the offset of the service factory as the end of the group data.
        const QList<ZoVarnexFactory *> factories{groups, services};
        str << qint32(ZoVarnex::version());
        // A table row is two qint32, 8 bytes, in both passes, so the second pass from this
        // position overwrites the placeholders exactly and touches nothing behind them.
        const qint64 tablePos = file.pos();
        for (ZoVarnexFactory *factory : factories) {
            str << qint32(factory->factoryTypeId()) << qint32(0);
        }
        // This zero follows the last row. The second pass rewrites only the rows and leaves it as
        // it is.
        str << qint32(0);
        // The explicit integer types are part of the layout: QDataStream writes a qint64 as eight
        // bytes and a quint32 as four, so a changed type would shift everything behind it.
        str << QStringLiteral("test") << qint64(QDateTime::currentMSecsSinceEpoch()) << QStringLiteral("C")
            << quint32(1) << QStringList() << QStringList();
        QList<qint32> offsets;
        for (ZoVarnexFactory *factory : factories) {
            // The position has to be taken before save() moves it: it is where this factory's data
            // begins.
            offsets.append(qint32(file.pos()));
            factory->save(str);
        }
        file.seek(tablePos);
        for (int i = 0; i < factories.size(); ++i) {
            str << qint32(factories.at(i)->factoryTypeId()) << offsets.at(i);
        }
        // flush() reports a failure to write bytes that are still buffered. Leaving it to the
        // destructor of the file would lose that result.
        return str.status() == QDataStream::Ok && file.flush();
    }

    std::unique_ptr<BuilderOwner> owner;
    ZoBuildServiceGroupFactory *groups;
    ZoServiceFactory *services;
};

// The calling thread's cache reads the file anew at the next lookup, without building one.
void reopenCache()
{
    ZoVarnexPrivate::setBuilderHooks(nullptr, nullptr);
    ZoVarnex::clearCaches();
}

// Writes a desktop file below the applications directory of the environment and builds the service
// from it. An empty genericName leaves the key out of the file altogether, which is not the same
// as writing an empty value.
ZoServicePtr makeApp(const ZoTestEnvironment &env, const QString &id, const QString &name, const QString &genericName,
                     bool noDisplay = false)
{
    QByteArray text = "[Desktop Entry]\nType=Application\nExec=" + id.toUtf8() + "\nName=" + name.toUtf8() + '\n';
    if (!genericName.isEmpty()) {
        text += "GenericName=" + genericName.toUtf8() + '\n';
    }
    if (noDisplay) {
        text += "NoDisplay=true\n";
    }
    const QString path = env.writeFile(QStringLiteral("usr/share/applications/") + id, text);
    ZoServicePtr service(new ZoService(path));
    // The menu id is set by hand. It is what describe() returns for a service and what the layouts
    // in the tables use to name an application, such as "zed.desktop".
    service->setMenuId(id);
    return service;
}

// "g:Path/:Caption[:nodisplay]" or "a:id:Name:Generic[:nodisplay]", in stored child order.
ZoServiceGroupPtr makeGroup(const ZoTestEnvironment &env, const QString &path, const QStringList &children)
{
    ZoServiceGroupPtr group(new ZoServiceGroup(path));
    for (const QString &childSpec : children) {
        // An application needs its third colon even without a generic name: "a:zed.desktop:Zed:"
        // splits into four parts, the last one empty, and parts.at(3) is read below without a
        // check.
        const QStringList parts = childSpec.split(QLatin1Char(':'));
        // Only the number of parts decides, not the text of the last one.
        // "a:h.desktop:H::nodisplay" has five parts and "g:Q/:Quiet:nodisplay" has four, each one
        // more than the plain form.
        const bool noDisplay = parts.size() > 4 || (parts.first() == QLatin1String("g") && parts.size() > 3);
        if (parts.first() == QLatin1String("g")) {
            QByteArray text = "[Desktop Entry]\nName=" + parts.at(2).toUtf8() + '\n';
            if (noDisplay) {
                text += "NoDisplay=true\n";
            }
            // The relative path already ends in a slash, so "Top/A/" gives
            // "dirs/Top/A/.directory". A second group made in the same environment with the same
            // child path writes to the same file.
            const QString file = env.writeFile(QStringLiteral("dirs/") + parts.at(1) + QStringLiteral(".directory"), text);
            group->addEntry(ZoVarnexEntryPtr(new ZoServiceGroup(file, parts.at(1))));
        } else {
            // The entry is wrapped in a second smart pointer through data(), here and in the tests
            // below. This works only as long as the reference count lives in the entry itself, so
            // that both pointers share it.
            group->addEntry(ZoVarnexEntryPtr(makeApp(env, parts.at(1), parts.at(2), parts.at(3), noDisplay).data()));
        }
    }
    return group;
}

// Turns an entry into the short text used in the expected lists: "--" for a separator, the menu id
// for a service and the entry path for the rest, which for a group is its relative path, such as
// "Top/B/".
QString describe(const ZoVarnexEntryPtr &entry)
{
    if (entry->isSeparator()) {
        return QStringLiteral("--");
    }
    if (entry->isType(EntryTypeService)) {
        return static_cast<ZoService *>(entry.data())->menuId();
    }
    return entry->entryPath();
}

QStringList describe(const QList<ZoVarnexEntryPtr> &list)
{
    QStringList result;
    for (const ZoVarnexEntryPtr &entry : list) {
        result.append(describe(entry));
    }
    return result;
}

// Finds a direct child by its path, or returns nullptr. The result is the object the group itself
// stores, so options set by a listing can be read from it. It is not counted for the caller, who
// must keep the group alive while using it.
ZoServiceGroup *subGroup(const ZoServiceGroupPtr &group, const QString &path)
{
    for (const ZoVarnexEntryPtr &entry : group->entries(false)) {
        if (entry->isType(EntryTypeServiceGroup) && entry->entryPath() == path) {
            return static_cast<ZoServiceGroup *>(entry.data());
        }
    }
    return nullptr;
}
}

// Qt Test runs a slot with a matching _data slot once for each row of its table, and the others
// once. Tests that write files create a ZoTestEnvironment of their own, so no row depends on files
// left by another.
class ZoServiceGroupTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void directoryFile_data();
    void directoryFile();
    void defaultDirectoryFileIsAnApplicationsFile();
    void separator();

    void listing_data();
    void listing();
    void defaultLayoutSetsInlineOptions();
    void layoutOptions_data();
    void layoutOptions();
    void hiddenNamedSubmenuPassesItsOptionsOn();
    void groupAndServiceEntries_data();
    void groupAndServiceEntries();
    void childCount();

    void cacheRoundTrip();
    void lookupsWithoutGroupFactory();
    void damagedEntries_data();
    void damagedEntries();
};

// ---------------------------------------------------------------------------------------------
// Directory files

void ZoServiceGroupTest::directoryFile_data()
{
    QTest::addColumn<QString>("relPath");
    // Empty contents mean that no file is written at all: directoryFile() then passes the path of
    // a file that does not exist.
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("icon");
    QTest::addColumn<bool>("noDisplay");
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<QString>("baseGroup");
    QTest::addColumn<QStringList>("suppressed");

    QTest::newRow("every key") << "Games/"
                               << QByteArray("[Desktop Entry]\nName=Play\nIcon=joystick\nComment=Fun\n"
                                             "X-ZOX-BaseGroup=games\nX-ZOX-SuppressGenericNames=A,B\n")
                               << "Play" << "joystick" << false << false << "games" << QStringList{"A", "B"};
    // Without a Name key the caption falls back to the last part of the path, here "Office". The
    // next row shows that only the last part counts: "Games/Arcade/" gives "Arcade", and without
    // an Icon key the icon is "folder".
    QTest::newRow("no Name: last path part") << "Office/" << QByteArray("[Desktop Entry]\nIcon=x\n") << "Office" << "x"
                                             << false << false << QString() << QStringList();
    QTest::newRow("no Name, nested path") << "Games/Arcade/" << QByteArray("[Desktop Entry]\n") << "Arcade" << "folder"
                                          << false << false << QString() << QStringList();
    // Hidden=true sets both flags, deleted and not for display. NoDisplay=true in the next row
    // sets only the second.
    QTest::newRow("Hidden marks deleted") << "Old/" << QByteArray("[Desktop Entry]\nName=Old\nHidden=true\n") << "Old"
                                          << "folder" << true << true << QString() << QStringList();
    QTest::newRow("NoDisplay") << "Quiet/" << QByteArray("[Desktop Entry]\nName=Quiet\nNoDisplay=true\n") << "Quiet"
                               << "folder" << true << false << QString() << QStringList();
    // No key in this file hides the group. The leading dot in its caption is enough to make it not
    // for display.
    QTest::newRow("caption with a leading dot") << "Dot/" << QByteArray("[Desktop Entry]\nName=.dot\n") << ".dot"
                                                << "folder" << true << false << QString() << QStringList();
    QTest::newRow("unreadable file") << "Gone/" << QByteArray() << "Gone" << "folder" << false << false << QString()
                                     << QStringList();
}

void ZoServiceGroupTest::directoryFile()
{
    QFETCH(QString, relPath);
    QFETCH(QByteArray, contents);
    ZoTestEnvironment env;
    const QString file = contents.isEmpty() ? env.root() + QStringLiteral("/missing.directory")
                                            : env.writeFile(QStringLiteral("d/x.directory"), contents);
    const ZoServiceGroup group(file, relPath);
    QCOMPARE(group.relPath(), relPath);
    // name() gives the relative path, not the caption that a menu would show.
    QCOMPARE(group.name(), relPath);
    QCOMPARE(group.directoryEntryPath(), file);
    // QTEST compares with the column of that name in the current row, so these columns need no
    // QFETCH.
    QTEST(group.caption(), "caption");
    QTEST(group.icon(), "icon");
    QTEST(group.noDisplay(), "noDisplay");
    QTEST(group.isDeleted(), "deleted");
    QTEST(group.baseGroupName(), "baseGroup");
    QTEST(group.suppressGenericNames(), "suppressed");
    QVERIFY(group.isType(EntryTypeServiceGroup));
    QCOMPARE(group.varnexType(), EntryTypeServiceGroup);
    // 4 is the inline limit of a group that no layout options have touched. Later tests use it to
    // tell that a group was left alone.
    QCOMPARE(group.inlineValue(), 4);
    QCOMPARE(group.childCount(), 0);
}

void ZoServiceGroupTest::defaultDirectoryFileIsAnApplicationsFile()
{
    ZoTestEnvironment env;
    // A stray file below the working directory must not describe the menu; the copy in an
    // applications directory does.
    env.writeFile(QStringLiteral("cwd/Games/.directory"), "[Desktop Entry]\nName=Stray\n");
    const QString previous = QDir::currentPath();
    // The default file name is the relative path "Games/.directory". From this working directory
    // it would resolve to the stray file if it were opened as it stands.
    QVERIFY(QDir::setCurrent(env.root() + QStringLiteral("/cwd")));
    const ZoServiceGroup stray(QString(), QStringLiteral("Games/"));
    // The path is reported in its short default form, and the caption comes from the path,
    // "Games", which shows that "Stray" was not read.
    QCOMPARE(stray.directoryEntryPath(), QStringLiteral("Games/.directory"));
    QCOMPARE(stray.caption(), QStringLiteral("Games"));
    env.writeFile(QStringLiteral("usr/share/applications/Games/.directory"), "[Desktop Entry]\nName=Play\n");
    const ZoServiceGroup located(QString(), QStringLiteral("Games/"));
    // A failing QCOMPARE returns from the function at once, so the working directory is put back
    // ahead of the remaining comparisons.
    QDir::setCurrent(previous);
    QCOMPARE(located.caption(), QStringLiteral("Play"));

    // The root's default name is "/.directory": looked for in the applications directories too.
    env.writeFile(QStringLiteral("usr/share/applications/.directory"), "[Desktop Entry]\nName=All\nIcon=start\n");
    const ZoServiceGroup root(QString(), QStringLiteral("/"));
    QCOMPARE(root.directoryEntryPath(), QStringLiteral("/.directory"));
    QCOMPARE(root.icon(), QStringLiteral("start"));
}

void ZoServiceGroupTest::separator()
{
    const ZoServiceSeparator separator;
    QVERIFY(separator.isSeparator());
    QVERIFY(separator.isType(EntryTypeSeparator));
    // isType() also accepts the base type, while varnexType() gives only the exact one.
    QVERIFY(separator.isType(EntryTypeBase));
    QVERIFY(!separator.isType(EntryTypeServiceGroup));
    QCOMPARE(separator.varnexType(), EntryTypeSeparator);
    QCOMPARE(separator.name(), QStringLiteral("separator"));

    // The placeholder of groupEntries() answers with empty values instead of crashing.
    const ZoServiceGroupPtr placeholder = ZoServiceGroup::separatorPlaceholder();
    // groupEntries() returns a list of group pointers, and a ZoServiceSeparator is not a group. A
    // separator in that list therefore has to be an object of the group class that answers true to
    // isSeparator().
    QVERIFY(placeholder->isSeparator());
    QVERIFY(!placeholder->isValid());
    QVERIFY(placeholder->caption().isEmpty());
    QVERIFY(placeholder->entries(true).isEmpty());
}

// ---------------------------------------------------------------------------------------------
// Listing

void ZoServiceGroupTest::listing_data()
{
    // A row holds the path of the group, its children in the notation of makeGroup(), the layout,
    // the three flags in the order entries() takes them, and the listing as describe() prints it.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QStringList>("children");
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<bool>("excludeNoDisplay");
    QTest::addColumn<bool>("separators");
    QTest::addColumn<bool>("genericFirst");
    QTest::addColumn<QStringList>("expected");

    // The children are stored interleaved and in reverse order, so a listing that merely kept the
    // stored order could not pass for a sorted one.
    const QStringList mixed{"a:zed.desktop:Zed:", "g:Top/B/:Beta", "a:amy.desktop:Amy:", "g:Top/A/:Alpha"};
    QTest::newRow("no layout: submenus, then applications, each sorted")
        << "Top/" << mixed << QStringList() << true << false << false
        << QStringList{"Top/A/", "Top/B/", "amy.desktop", "zed.desktop"};
    // zed.desktop comes first by name, and :F adds the one application left, amy.desktop. "/B" is
    // resolved below the group's own path to "Top/B/", and :M adds the submenu left, "Top/A/".
    // Entries named anywhere in the layout are kept out of the merge tokens.
    QTest::newRow("named entries where named, the rest sorted")
        << "Top/" << mixed << QStringList{"zed.desktop", ":F", "/B", ":M"} << true << false << false
        << QStringList{"zed.desktop", "amy.desktop", "Top/B/", "Top/A/"};
    // The sort keys are Alpha, Amy, Beta and Zed, so submenus and applications alternate.
    QTest::newRow(":A mixes both kinds by key")
        << "Top/" << mixed << QStringList{":A"} << true << false << false
        << QStringList{"Top/A/", "amy.desktop", "Top/B/", "zed.desktop"};
    // The name and the generic name of a service are joined with a space, so "Same" and "Thing"
    // give "Same Thing", equal to the caption of the submenu. The submenu is stored first, so the
    // expected order can't come from the stored one.
    QTest::newRow(":A puts the service first on equal keys")
        << "/" << QStringList{"g:Same/:Same Thing", "a:same.desktop:Same:Thing"} << QStringList{":A"} << true << false << false
        << QStringList{"same.desktop", "Same/"};
    // In the root, "/Office" means "Office/". Putting the root's path in front, as for other
    // groups, would give "/Office/", which matches no child.
    QTest::newRow("root names its submenus without a base path")
        << "/" << QStringList{"g:Games/:Games", "g:Office/:Office"} << QStringList{"/Office", ":M"} << true << false
        << false << QStringList{"Office/", "Games/"};
    // Both services have the key "Twin Gen". The sorted set holds one entry for a key, so
    // two.desktop replaces one.desktop and the listing has a single entry.
    QTest::newRow("equal keys: the later one among the sorted")
        << "/" << QStringList{"a:one.desktop:Twin:Gen", "a:two.desktop:Twin:Gen"} << QStringList{":F"} << true << false
        << false << QStringList{"two.desktop"};
    // The layout finds one.desktop by its id, not by its key, so it no longer competes with
    // two.desktop and both are listed.
    QTest::newRow("equal keys: the earlier one where it is named")
        << "/" << QStringList{"a:one.desktop:Twin:Gen", "a:two.desktop:Twin:Gen"}
        << QStringList{"one.desktop", ":F"} << true << false << false << QStringList{"one.desktop", "two.desktop"};
    // With the generic name in front the keys start with "Zebra" and "Yak", so b.desktop comes
    // first. In the next row they start with "Apple" and "Banana", and the order turns round.
    QTest::newRow("generic name first changes the order")
        << "/" << QStringList{"a:a.desktop:Apple:Zebra", "a:b.desktop:Banana:Yak"} << QStringList{":F"} << true
        << false << true << QStringList{"b.desktop", "a.desktop"};
    QTest::newRow("name first")
        << "/" << QStringList{"a:a.desktop:Apple:Zebra", "a:b.desktop:Banana:Yak"} << QStringList{":F"} << true
        << false << false << QStringList{"a.desktop", "b.desktop"};
    // A separator is kept only if an entry has been listed before it, so neither of the two at the
    // start appears.
    QTest::newRow("no leading separator")
        << "/" << QStringList{"a:a.desktop:A:", "a:b.desktop:B:"} << QStringList{":S", ":S", ":F"} << true << true
        << false << QStringList{"a.desktop", "b.desktop"};
    // A separator token only marks that one is due. The second :S finds the mark already set, and
    // b.desktop then brings in a single separator.
    QTest::newRow("two separators between two applications give one")
        << "/" << QStringList{"a:a.desktop:A:", "a:b.desktop:B:"} << QStringList{"a.desktop", ":S", ":S", "b.desktop"}
        << true << true << false << QStringList{"a.desktop", "--", "b.desktop"};
    // The separator waits for a following entry, and none comes.
    QTest::newRow("no trailing separator")
        << "/" << QStringList{"a:a.desktop:A:"} << QStringList{"a.desktop", ":S"} << true << true << false
        << QStringList{"a.desktop"};
    QTest::newRow("separators not allowed")
        << "/" << QStringList{"a:a.desktop:A:", "a:b.desktop:B:"} << QStringList{"a.desktop", ":S", "b.desktop"}
        << true << false << false << QStringList{"a.desktop", "b.desktop"};
    // h.desktop is left out and does not use up the waiting separator, which then goes in front of
    // b.desktop.
    QTest::newRow("a separator before an entry not for display waits for the next one")
        << "/" << QStringList{"a:a.desktop:A:", "a:h.desktop:H::nodisplay", "a:b.desktop:B:"}
        << QStringList{"a.desktop", ":S", "h.desktop", "b.desktop"} << true << true << false
        << QStringList{"a.desktop", "--", "b.desktop"};
    QTest::newRow("not for display: left out")
        << "/" << QStringList{"a:h.desktop:H::nodisplay", "g:Q/:Quiet:nodisplay", "a:a.desktop:A:"}
        << QStringList{":M", ":F"} << true << false << false << QStringList{"a.desktop"};
    QTest::newRow("not for display: kept without excludeNoDisplay")
        << "/" << QStringList{"a:h.desktop:H::nodisplay", "g:Q/:Quiet:nodisplay", "a:a.desktop:A:"}
        << QStringList{":M", ":F"} << false << false << false << QStringList{"Q/", "a.desktop", "h.desktop"};
    // The first :F lists a.desktop, and :A has only the submenu G/ left to add. The :M and the
    // second :F find nothing new.
    QTest::newRow("a merge token twice lists each entry once")
        << "/" << QStringList{"a:a.desktop:A:", "g:G/:G"} << QStringList{":F", ":A", ":M", ":F"} << true << false
        << false << QStringList{"a.desktop", "G/"};
    QTest::newRow("unknown tokens, empty items and unknown names are ignored")
        << "/" << QStringList{"a:a.desktop:A:"} << QStringList{":X", "", "nothere.desktop", "/Nothere", ":F"} << true
        << false << false << QStringList{"a.desktop"};
}

void ZoServiceGroupTest::listing()
{
    QFETCH(QString, path);
    QFETCH(QStringList, children);
    QFETCH(QStringList, layout);
    QFETCH(bool, excludeNoDisplay);
    QFETCH(bool, separators);
    QFETCH(bool, genericFirst);
    ZoTestEnvironment env;
    const ZoServiceGroupPtr group = makeGroup(env, path, children);
    group->setLayoutInfo(layout);
    QTEST(describe(group->entries(true, excludeNoDisplay, separators, genericFirst)), "expected");
    // Unsorted: as stored.
    QCOMPARE(group->entries(false).size(), children.size());
}

void ZoServiceGroupTest::defaultLayoutSetsInlineOptions()
{
    ZoTestEnvironment env;
    const ZoServiceGroupPtr group = makeGroup(env, QStringLiteral("Top/"), {"g:Top/A/:A", "a:x.desktop:X:"});
    // Both options are switched on first, to show that a sorted listing overwrites what a submenu
    // had before.
    ZoServiceGroup *sub = subGroup(group, QStringLiteral("Top/A/"));
    sub->setAllowInline(true);
    sub->setShowEmptyMenu(true);
    group->entries(true);
    // A sorted listing of a group without a layout stores the default one in the group. Its last
    // item, ":OIH IL[4]", turns the inline header on and sets the limit to 4. The options it does
    // not mention end up off, including the two set above.
    QCOMPARE(group->layoutInfo(), (QStringList{":M", ":F", ":OIH IL[4]"}));
    QVERIFY(sub->showInlineHeader());
    QCOMPARE(sub->inlineValue(), 4);
    QVERIFY(!sub->showEmptyMenu());
    QVERIFY(!sub->allowInline());
    QVERIFY(!sub->inlineAlias());
}

void ZoServiceGroupTest::layoutOptions_data()
{
    QTest::addColumn<QString>("item");
    QTest::addColumn<bool>("showEmpty");
    QTest::addColumn<bool>("allowInline");
    QTest::addColumn<bool>("header");
    QTest::addColumn<bool>("alias");
    QTest::addColumn<int>("limit");

    QTest::newRow("as the menu engine writes it") << ":OME I IL[7] IH IA" << true << true << true << true << 7;
    QTest::newRow("negations") << ":ONME NI NIH NIA" << false << false << false << false << -1;
    // The words are read from left to right, so NME undoes ME and NI undoes I.
    QTest::newRow("later words win") << ":OME NME I NI" << false << false << false << false << -1;
    QTest::newRow("limit that is no number") << ":OIL[x]" << false << false << false << false << -1;
    // The unknown word is skipped, and reading goes on to ME, which still takes effect.
    QTest::newRow("unsupported words change nothing") << ":OBOGUS ME" << true << false << false << false << -1;
    // An option item with no words still counts: flags it does not mention are off and the limit
    // is -1, not the 4 of an untouched group.
    QTest::newRow("options only") << ":O" << false << false << false << false << -1;
}

void ZoServiceGroupTest::layoutOptions()
{
    QFETCH(QString, item);
    ZoTestEnvironment env;
    const ZoServiceGroupPtr group = makeGroup(env, QStringLiteral("/"), {"g:A/:A", "g:B/:B"});
    // As an item of its own: for every submenu; behind a named submenu: for that one alone.
    group->setLayoutInfo({item, ":M"});
    // The listing is run only for its side effect: it is what puts the options of the layout on
    // the submenu objects checked below.
    group->entries(true);
    for (const QString &path : {QStringLiteral("A/"), QStringLiteral("B/")}) {
        const ZoServiceGroup *sub = subGroup(group, path);
        QTEST(sub->showEmptyMenu(), "showEmpty");
        QTEST(sub->allowInline(), "allowInline");
        QTEST(sub->showInlineHeader(), "header");
        QTEST(sub->inlineAlias(), "alias");
        QTEST(sub->inlineValue(), "limit");
    }
    const ZoServiceGroupPtr named = makeGroup(env, QStringLiteral("/"), {"g:A/:A", "g:B/:B"});
    // Here the options directly follow "/A" and belong to that submenu alone. The limits in the
    // table are 7 or -1, so a 4 on B/ proves that the item did not reach it.
    named->setLayoutInfo({"/A", item, ":M"});
    QCOMPARE(describe(named->entries(true)), (QStringList{"A/", "B/"}));
    QTEST(subGroup(named, QStringLiteral("A/"))->inlineValue(), "limit");
    QCOMPARE(subGroup(named, QStringLiteral("B/"))->inlineValue(), 4);
}

void ZoServiceGroupTest::hiddenNamedSubmenuPassesItsOptionsOn()
{
    ZoTestEnvironment env;
    const ZoServiceGroupPtr group = makeGroup(env, QStringLiteral("/"), {"g:Q/:Quiet:nodisplay", "g:B/:B"});
    // Q/ is not for display and gets skipped, so ":OME" no longer follows a listed submenu. It
    // then counts as an item of its own and applies to the submenus :M adds, here B/.
    group->setLayoutInfo({"/Q", ":OME", ":M"});
    QCOMPARE(describe(group->entries(true, true)), QStringList{"B/"});
    QVERIFY(subGroup(group, QStringLiteral("B/"))->showEmptyMenu());
    QVERIFY(!subGroup(group, QStringLiteral("Q/"))->showEmptyMenu());
}

void ZoServiceGroupTest::groupAndServiceEntries_data()
{
    QTest::addColumn<QStringList>("layout");
    QTest::addColumn<int>("options");
    QTest::addColumn<QStringList>("groups");
    QTest::addColumn<QStringList>("services");

    const int sorted = ZoServiceGroup::SortItems | ZoServiceGroup::SkipNoDisplay;
    // SortItems is not set here, yet the expected lists follow the layout: A/ comes before B/
    // although B/ is stored first. WithSeparators is enough to have the layout applied.
    const int withSeparators = ZoServiceGroup::WithSeparators | ZoServiceGroup::SkipNoDisplay;
    QTest::newRow("sorted") << QStringList() << sorted << QStringList{"A/", "B/"}
                            << QStringList{"a.desktop", "b.desktop"};
    // A layout may name an application before a submenu; the submenus after it are still
    // submenus of the group.
    QTest::newRow("submenu after an application") << QStringList{"a.desktop", "/B", ":M", ":F"} << sorted
                                                   << QStringList{"B/", "A/"} << QStringList{"a.desktop", "b.desktop"};
    // Each method sees only its own kind. Between A/ and B/ stand two separators with a.desktop in
    // the middle, and as services are dropped from groupEntries(), the two give one. The
    // separators at both ends disappear. serviceEntries() does the same around "/B".
    QTest::newRow("separators only between kept entries")
        << QStringList{":S", "/A", ":S", "a.desktop", ":S", "/B", ":S", "b.desktop", ":S"} << withSeparators
        << QStringList{"A/", "--", "B/"} << QStringList{"a.desktop", "--", "b.desktop"};
    // Without options the layout is ignored. The entries come in stored order, and h.desktop is
    // included although it is not for display.
    QTest::newRow("unsorted") << QStringList{"b.desktop"} << int(ZoServiceGroup::NoOptions) << QStringList{"B/", "A/"}
                              << QStringList{"b.desktop", "a.desktop", "h.desktop"};
}

void ZoServiceGroupTest::groupAndServiceEntries()
{
    QFETCH(QStringList, layout);
    QFETCH(int, options);
    ZoTestEnvironment env;
    const ZoServiceGroupPtr group =
        makeGroup(env, QStringLiteral("/"),
                  {"g:B/:B", "a:b.desktop:B:", "g:A/:A", "a:a.desktop:A:", "a:h.desktop:H::nodisplay"});
    group->setLayoutInfo(layout);
    QStringList groups;
    // The table holds the options as a plain int, so they are converted back to the flags type
    // here.
    for (const ZoServiceGroupPtr &g : group->groupEntries(ZoServiceGroup::EntriesOptions(options))) {
        groups.append(g->isSeparator() ? QStringLiteral("--") : g->relPath());
    }
    QTEST(groups, "groups");
    QStringList services;
    for (const ZoServicePtr &s : group->serviceEntries(ZoServiceGroup::EntriesOptions(options))) {
        // With separators requested, the list of services contains placeholders, so isSeparator()
        // has to be asked before an item is treated as a service.
        if (s->isSeparator()) {
            // A caller that forgets to check gets empty answers, not a crash.
            QVERIFY(s->menuId().isEmpty() && s->exec().isEmpty() && s->name().isEmpty() && !s->isValid());
            QVERIFY(s->property(QStringLiteral("Name")).isNull() && s->serviceTypes().isEmpty());
        }
        services.append(s->isSeparator() ? QStringLiteral("--") : s->menuId());
    }
    QTEST(services, "services");
}

void ZoServiceGroupTest::childCount()
{
    ZoTestEnvironment env;
    const ZoServiceGroupPtr top = makeGroup(env, QStringLiteral("/"), {"a:a.desktop:A:", "a:h.desktop:H::nodisplay"});
    const ZoServiceGroupPtr games =
        makeGroup(env, QStringLiteral("Games/"), {"a:b.desktop:B:", "a:c.desktop:C:"});
    // Hidden groups count with their children all the same.
    const ZoServiceGroupPtr quiet = makeGroup(env, QStringLiteral("Quiet/"), {"a:d.desktop:D:"});
    top->addEntry(ZoVarnexEntryPtr(games.data()));
    top->addEntry(ZoVarnexEntryPtr(quiet.data()));
    top->addEntry(ZoVarnexEntryPtr(new ZoServiceSeparator));
    // a.desktop counts 1, Games/ adds its 2 services and Quiet/ its 1, which makes 4. The hidden
    // h.desktop and the separator add nothing.
    QCOMPARE(top->childCount(), 4);
    // Counted once: a child added later does not change the cached count.
    top->addEntry(ZoVarnexEntryPtr(makeApp(env, QStringLiteral("e.desktop"), QStringLiteral("E"), QString()).data()));
    QCOMPARE(top->childCount(), 4);
}

// ---------------------------------------------------------------------------------------------
// The cache

void ZoServiceGroupTest::cacheRoundTrip()
{
    ZoTestEnvironment env;
    const ZoServicePtr chess = makeApp(env, QStringLiteral("chess.desktop"), QStringLiteral("Chess"), QString());
    const ZoServicePtr tetris = makeApp(env, QStringLiteral("tetris.desktop"), QStringLiteral("Tetris"), QString());
    const ZoServicePtr plugin = makeApp(env, QStringLiteral("plugin.desktop"), QStringLiteral("Plugin"), QString());
    const QString gamesFile =
        env.writeFile(QStringLiteral("d/games.directory"),
                      "[Desktop Entry]\nName=Games\nIcon=joy\nComment=Fun\nX-ZOX-BaseGroup=games\n"
                      "X-ZOX-SuppressGenericNames=Board\nNoDisplay=true\n");

    {
        // The writer lives only in this block. Everything checked after it comes from the file and
        // not from the objects built here.
        GroupCacheWriter writer;
        for (const ZoServicePtr &s : {chess, tetris, plugin}) {
            writer.services->addEntry(ZoVarnexEntryPtr(s.data()));
        }
        ZoBuildServiceGroupFactory *groups = writer.groups;
        // addGroup() returns the group it has added, so the layout can be set on the result. It
        // also enters the group in its parent: nothing here adds Games/ to the root or Arcade to
        // Games/, yet the listings below contain them.
        groups->addGroup(QStringLiteral("/"), QString(), ZoServiceGroupPtr(), false)->setLayoutInfo({":M", ":F"});
        const ZoServiceGroupPtr games = groups->addGroup(QStringLiteral("Games/"), gamesFile, ZoServiceGroupPtr(), false);
        games->setLayoutInfo({"/Arcade", ":OME I IL[9] IH IA", ":F"});
        // These two flags belong to Games/ itself and have to survive the file. The option words
        // in its layout are meant for Arcade, so after reading, the header of Games/ is still off
        // and its limit still 4.
        games->setShowEmptyMenu(true);
        games->setAllowInline(true);
        groups->addGroup(QStringLiteral("Games/Arcade/"), QString(), ZoServiceGroupPtr(), false);
        groups->addToGroup(QStringLiteral("Games/"), ZoVarnexEntryPtr(chess.data()));
        groups->addToGroup(QStringLiteral("Games/Arcade/"), ZoVarnexEntryPtr(tetris.data()));
        // Puts the plugin in a separate group for "myapp", which is read back below through
        // childGroup() under the path "#parent#myapp".
        groups->addToParentAppGroup(QStringLiteral("myapp"), plugin);
        QVERIFY(writer.write(env.cacheFile()));
    }
    reopenCache();

    const ZoServiceGroupPtr root = ZoServiceGroup::root();
    QVERIFY(root);
    QCOMPARE(root->relPath(), QStringLiteral("/"));
    // An empty path is taken as the root.
    QCOMPARE(ZoServiceGroup::group(QString())->relPath(), QStringLiteral("/"));
    // chess.desktop and tetris.desktop, both below Games/. That Games/ is not for display does not
    // take them out of the count.
    QCOMPARE(root->childCount(), 2);
    // Games is not for display: the default listing leaves it out.
    QVERIFY(root->entries(true).isEmpty());
    QCOMPARE(describe(root->entries(true, false)), QStringList{"Games/"});

    const ZoServiceGroupPtr games = ZoServiceGroup::group(QStringLiteral("Games/"));
    QVERIFY(games);
    QCOMPARE(games->caption(), QStringLiteral("Games"));
    QCOMPARE(games->icon(), QStringLiteral("joy"));
    QCOMPARE(games->comment(), QStringLiteral("Fun"));
    QCOMPARE(games->baseGroupName(), QStringLiteral("games"));
    QCOMPARE(games->suppressGenericNames(), QStringList{"Board"});
    QCOMPARE(games->directoryEntryPath(), gamesFile);
    QCOMPARE(games->layoutInfo(), (QStringList{"/Arcade", ":OME I IL[9] IH IA", ":F"}));
    QVERIFY(games->noDisplay());
    QVERIFY(games->showEmptyMenu());
    QVERIFY(games->allowInline());
    QVERIFY(!games->showInlineHeader());
    QCOMPARE(games->inlineValue(), 4);
    QCOMPARE(games->childCount(), 2);

    // The subgroup comes back shallow; its listing reloads it deep, and the options of the
    // layout land on the group object in the list.
    const QList<ZoVarnexEntryPtr> children = games->entries(true);
    QCOMPARE(describe(children), (QStringList{"Games/Arcade/", "chess.desktop"}));
    // The list keeps the group alive, so the plain pointer is good as long as children exists.
    auto *arcade = static_cast<ZoServiceGroup *>(children.first().data());
    QCOMPARE(arcade->caption(), QStringLiteral("Arcade"));
    QCOMPARE(arcade->icon(), QStringLiteral("folder"));
    QCOMPARE(arcade->inlineValue(), 9);
    QVERIFY(arcade->showInlineHeader() && arcade->inlineAlias() && arcade->showEmptyMenu());
    QCOMPARE(describe(arcade->entries(true)), QStringList{"tetris.desktop"});
    // No layout was set for Arcade when it was written. The sorted listing just above gave it the
    // default one, so the two checks must stay in this order.
    QCOMPARE(arcade->layoutInfo(), (QStringList{":M", ":F", ":OIH IL[4]"}));

    const ZoServiceGroupPtr parentGroup = ZoServiceGroup::childGroup(QStringLiteral("myapp"));
    QVERIFY(parentGroup);
    QCOMPARE(parentGroup->relPath(), QStringLiteral("#parent#myapp"));
    QCOMPARE(describe(parentGroup->entries(false)), QStringList{"plugin.desktop"});
    QVERIFY(!ZoServiceGroup::childGroup(QStringLiteral("other")));
    QVERIFY(!ZoServiceGroup::group(QStringLiteral("Nothere/")));

    ZoServiceGroupFactory *factory = ZoVarnexAccess::serviceGroupFactory(ZoVarnex::self());
    // This lookup goes by the base group name from the directory file, with an exact match. The
    // path "Games/" is no such name, and Arcade has none, so the next two calls return null.
    QCOMPARE(factory->groupByBaseName(QStringLiteral("games"), false)->relPath(), QStringLiteral("Games/"));
    QVERIFY(!factory->groupByBaseName(QStringLiteral("Games/"), false));
    QVERIFY(!factory->groupByBaseName(QStringLiteral("arcade"), false));
    // The four are the root, Games/, Games/Arcade/ and #parent#myapp.
    QCOMPARE(factory->allEntries().size(), 4);
}

void ZoServiceGroupTest::lookupsWithoutGroupFactory()
{
    ZoTestEnvironment env;
    {
        // Writes a cache whose factory table lists the service factory alone, so the group lookups
        // after reopening find no group factory and must return null.
        BuilderOwner owner;
        auto *services = new ZoServiceFactory(&owner);
        QFile file(env.cacheFile());
        QVERIFY(file.open(QIODevice::WriteOnly));
        QDataStream str(&file);
        str.setVersion(StreamVersion);
        ZoVarnexFormat::Header header;
        header.version = ZoVarnex::version();
        // The offset stays 0 until the header is written, because only then is the start of the
        // factory data known. The table is rewritten with the real offset after save().
        header.factories = {{qint32(FactoryService), 0}};
        header.dataDirectories = QStringLiteral("test");
        header.buildTime = 1;
        header.language = QStringLiteral("C");
        header.updateSignature = 1;
        ZoVarnexFormat::writeHeader(str, header);
        header.factories[0].offset = qint32(file.pos());
        services->save(str);
        ZoVarnexFormat::rewriteFactoryTable(str, header.version, header.factories);
    }
    reopenCache();
    QVERIFY(!ZoServiceGroup::root());
    QVERIFY(!ZoServiceGroup::childGroup(QStringLiteral("x")));
}

void ZoServiceGroupTest::damagedEntries_data()
{
    QTest::addColumn<int>("pattern");
    QTest::addColumn<bool>("truncate");
    // Each row damages every byte position of the group factory's block in turn.
    QTest::newRow("4 bytes 0x7f: huge counts and lengths") << 0x7f << false;
    // Four bytes of 0xff are -1 as a qint32, and QDataStream uses the same bytes as the length of
    // a null QString.
    QTest::newRow("4 bytes 0xff: negative counts, null strings") << 0xff << false;
    QTest::newRow("4 bytes 0x00: zero offsets and counts") << 0x00 << false;
    // The pattern is not used in this row. The file ends at the damaged position instead.
    QTest::newRow("file cut") << 0 << true;
}

namespace
{
// Swallows all messages, since reading damaged files over and over could flood the output of the
// test.
void ignoreMessages(QtMsgType, const QMessageLogContext &, const QString &)
{
}

// Everything a client may ask of the groups of a damaged file.
void readEveryGroup()
{
    // Null is a valid answer for a damaged file. The results of the calls below are thrown away:
    // what counts is that they all return.
    const ZoServiceGroupPtr root = ZoServiceGroup::root();
    if (root) {
        root->childCount();
        // Entries not for display and separators are asked for as well, so that as much of the
        // stored data as possible is used.
        for (const ZoVarnexEntryPtr &entry : root->entries(true, false, true)) {
            if (entry->isType(EntryTypeServiceGroup)) {
                auto *child = static_cast<ZoServiceGroup *>(entry.data());
                child->entries(true, false, true);
                child->childCount();
            }
        }
        root->groupEntries(ZoServiceGroup::SortItems);
        root->serviceEntries(ZoServiceGroup::WithSeparators);
    }
    if (const ZoServiceGroupPtr g = ZoServiceGroup::group(QStringLiteral("G/"))) {
        g->entries(true);
    }
    if (const ZoServiceGroupPtr parent = ZoServiceGroup::childGroup(QStringLiteral("app"))) {
        parent->entries(false);
    }
    // The damage begins at the group factory's own data, so the factory table in the header is
    // still whole and still names this factory.
    ZoVarnexAccess::serviceGroupFactory(ZoVarnex::self())->allEntries();
}
}

void ZoServiceGroupTest::damagedEntries()
{
    QFETCH(int, pattern);
    QFETCH(bool, truncate);
    ZoTestEnvironment env;
    int groupsBegin = 0;
    int groupsEnd = 0;
    {
        GroupCacheWriter writer;
        const ZoServicePtr app = makeApp(env, QStringLiteral("a.desktop"), QStringLiteral("A"), QString());
        writer.services->addEntry(ZoVarnexEntryPtr(app.data()));
        const QString file = env.writeFile(QStringLiteral("d/g.directory"), "[Desktop Entry]\nName=G\nX-ZOX-BaseGroup=g\n");
        // The layout has one item of each sort: a named submenu, options, a separator and a merge
        // token.
        writer.groups->addGroup(QStringLiteral("/"), QString(), ZoServiceGroupPtr(), false)->setLayoutInfo({"/G", ":OME", ":S", ":A"});
        writer.groups->addGroup(QStringLiteral("G/"), file, ZoServiceGroupPtr(), false);
        writer.groups->addToGroup(QStringLiteral("G/"), ZoVarnexEntryPtr(app.data()));
        writer.groups->addToGroup(QStringLiteral("/"), ZoVarnexEntryPtr(app.data()));
        writer.groups->addToParentAppGroup(QStringLiteral("app"), app);
        QVERIFY(writer.write(env.cacheFile()));
        // The offsets are read after write(), which has saved both factories by then. The group
        // data runs from its own offset up to that of the services.
        groupsBegin = writer.groups->offset();
        groupsEnd = writer.services->offset();
    }
    QFile file(env.cacheFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray original = file.readAll();
    file.close();
    // With an empty range the loop below would not run once and the test would pass without
    // checking anything.
    QVERIFY(groupsBegin > 0 && groupsEnd > groupsBegin);

    const QtMessageHandler previous = qInstallMessageHandler(ignoreMessages);
    for (int pos = groupsBegin; pos < groupsEnd; ++pos) {
        // Each round starts from the undamaged bytes, so damage never adds up. When cutting, the
        // first round leaves just the header and each later one a byte more.
        QByteArray bytes = truncate ? original.left(pos) : original;
        // Near the end of the range the four bytes reach past it: at groupsEnd - 1, three of them
        // fall into the service data. The size check stops the write at the end of the file.
        for (int i = pos; !truncate && i < pos + 4 && i < bytes.size(); ++i) {
            bytes[i] = char(pattern);
        }
        QFile damaged(env.cacheFile());
        QVERIFY(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
        damaged.write(bytes);
        // Closed before the child starts, so that the child finds the complete bytes on disk.
        damaged.close();
        // In a child process: a crash on this file is this file's failure.
        const ZoChildResult result = zoRunInChild([] {
            // The cache is reopened inside the child, so a crash while the file is being opened is
            // caught too. Reaching the return is all that success means here.
            reopenCache();
            readEveryGroup();
            return true;
        });
        // The message gives the byte position, which together with the row name is enough to
        // rebuild the failing file.
        QVERIFY2(result.ok, qPrintable(QStringLiteral("damage at %1: %2").arg(pos).arg(result.failure)));
    }
    qInstallMessageHandler(previous);

    // The undamaged file still reads after all that.
    QFile intact(env.cacheFile());
    QVERIFY(intact.open(QIODevice::WriteOnly | QIODevice::Truncate));
    intact.write(original);
    intact.close();
    reopenCache();
    QVERIFY(ZoServiceGroup::group(QStringLiteral("G/")));
}

// The test class uses Q_OBJECT in a source file, so the moc output has to be included at the end,
// after the class definition.
ZO_ISOLATED_TEST_MAIN(ZoServiceGroupTest)
#include "tst_zoservicegroup.moc"

// The menu engine: reading and merging menu files, the application pools, the rules, moves,
// layouts, and its behaviour on hostile menus.
#include "zotestmessages.h"
#include "zotestenvironment.h"
#include "zovfoldermenu_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryFile>
#include <QTest>

#include <cstdio>
#include <map>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Stands in for the builder: reads the few keys the engine needs straight from the file, so
// that these tests do not depend on the service model. Remembers what it was asked and given.
class StandInSource : public ZoMenuApplicationSource
{
public:
    // Stores the id of a request before opening the file, so a request that yields no application
    // shows in "created" too. Returns a null pointer when the file can't be opened or has no
    // [Desktop Entry] group. Only Name, Categories, Hidden and NoDisplay are read; a test that
    // needs another key to act must use ZoMenuDesktopFileSource instead.
    ZoMenuApplicationPtr createApplication(const QString &path, const QString &menuId) override
    {
        created.append(menuId);
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            return {};
        }
        ZoMenuApplicationPtr application(new ZoMenuApplication(menuId, path));
        // "inEntry" says whether the current line belongs to the group, "sawEntry" whether the
        // group was ever met. With [Desktop Entry], Name=X, [Other], Name=Y the second name is
        // skipped because inEntry is false again, yet the file still counts as an application
        // because sawEntry stays true.
        bool inEntry = false;
        bool sawEntry = false;
        for (const QByteArray &rawLine : file.readAll().split('\n')) {
            // Trimming also takes off a carriage return at the end of the line, which splitting at
            // the newline leaves there.
            const QString line = QString::fromUtf8(rawLine).trimmed();
            if (line.startsWith(QLatin1Char('['))) {
                inEntry = line == QLatin1String("[Desktop Entry]");
                sawEntry = sawEntry || inEntry;
                continue;
            }
            // Only the first equals sign separates key from value, so a value may hold more of
            // them. A line without one, such as an empty line, gives -1 and is passed over.
            const int eq = line.indexOf(QLatin1Char('='));
            if (!inEntry || eq < 0) {
                continue;
            }
            const QString key = line.left(eq);
            const QString value = line.mid(eq + 1);
            if (key == QLatin1String("Name")) {
                application->setName(value);
            } else if (key == QLatin1String("Categories")) {
                // Desktop files usually end the list with a semicolon; skipping empty parts makes
                // "A;B;" and "A;B" the same two categories, with no empty third one.
                application->setCategories(value.split(QLatin1Char(';'), Qt::SkipEmptyParts));
            } else if (key == QLatin1String("Hidden")) {
                // Anything but the exact text "true" counts as false, and a later line with the
                // same key overrides an earlier one.
                application->setHidden(value == QLatin1String("true"));
            } else if (key == QLatin1String("NoDisplay")) {
                application->setNoDisplay(value == QLatin1String("true"));
            }
        }
        // A readable file without the group is unusable and gives null, as the text "not a desktop
        // file" does in usersCopyWins. The engine must then fall back to a copy in another
        // directory.
        return sawEntry ? application : ZoMenuApplicationPtr();
    }

    // Keeps both a list and a hash: the list would show an id that was registered twice, while the
    // hash holds just the path of the last call.
    void registerApplication(const ZoMenuApplicationPtr &application) override
    {
        registered.append(application->menuId());
        registeredPaths.insert(application->menuId(), application->entryPath());
    }

    // Ids in the order the engine asked for them, with repeats. The directory listing tests
    // compare this order, since it decides which of several copies wins.
    QStringList created;
    // Ids in the order of registration, with repeats, so that a test can prove that an id was
    // registered exactly once.
    QStringList registered;
    // Maps an id to the path of the copy that was registered, which tells the user's copy from the
    // system's.
    QHash<QString, QString> registeredPaths;
};

using MenuNode = VFolderMenu::MenuNode;

// Follows a path such as "Games/Arcade" one submenu at a time. Once a part is missing the pointer
// stays null for the remaining parts, so the result is null and no caller has to check the steps
// between. Doubled or outer slashes are skipped, and a path without parts gives back the node
// itself.
const MenuNode *nodeAt(const MenuNode *node, const QString &path)
{
    for (const QString &part : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        node = node ? node->subMenu(part) : nullptr;
    }
    return node;
}

// Sorts the keys so that expected texts do not depend on the order in which the table holds its
// items.
QStringList sortedIds(const VFolderMenu::ItemTable &items)
{
    QStringList ids = items.keys();
    ids.sort();
    return ids;
}

// A missing node gives "<no node>" and not an empty text, so a test that expects an empty menu
// can't pass because the menu isn't there at all.
QString ids(const MenuNode *node)
{
    return node ? sortedIds(node->items).join(QLatin1Char(' ')) : QStringLiteral("<no node>");
}

// Keeps the order of the children, unlike the item ids, because the place where a menu is spliced
// in is part of what the tests check. A null node gives an empty list.
QStringList subMenuNames(const MenuNode *node)
{
    QStringList names;
    if (node) {
        for (const auto &child : node->subMenus) {
            names.append(child->name);
        }
    }
    return names;
}

// "Name(items){child;child}" for a whole tree, children in order, items sorted.
QString describe(const MenuNode *node)
{
    // Reads the node at once, so the caller must pass a real one, whereas ids() and subMenuNames()
    // take null as well.
    QString text = node->name;
    // A deleted menu is still described with its items and children and only gains a "!" after its
    // name, as in "Old!(old.desktop){Tools!(tool.desktop)}".
    if (node->deleted) {
        text += QLatin1Char('!');
    }
    if (!node->items.isEmpty()) {
        text += QLatin1Char('(') + sortedIds(node->items).join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    // The braces appear only when there are children, and the parentheses above only when there
    // are items, so an empty menu is just its name.
    if (!node->subMenus.empty()) {
        QStringList children;
        for (const auto &child : node->subMenus) {
            children.append(describe(child.get()));
        }
        text += QLatin1Char('{') + children.join(QLatin1Char(';')) + QLatin1Char('}');
    }
    return text;
}

// The element children of the root menu as "Tag" or "Tag(text)" (for path-like elements), and
// "Menu[...]" recursively.
QString signature(const QDomElement &menu)
{
    // Walks elements only: comments and text between the tags leave no trace in the result, and
    // neither do attributes such as the type of a Merge.
    QStringList parts;
    for (QDomElement child = menu.firstChildElement(); !child.isNull(); child = child.nextSiblingElement()) {
        const QString tag = child.tagName();
        if (tag == QLatin1String("Menu")) {
            parts.append(QLatin1String("Menu[") + signature(child) + QLatin1Char(']'));
        } else if (QStringList{QStringLiteral("Name"), QStringLiteral("AppDir"), QStringLiteral("DirectoryDir"),
                               QStringLiteral("LegacyDir"), QStringLiteral("Directory"), QStringLiteral("Filename"),
                               QStringLiteral("Category")}
                       .contains(tag)) {
            // The text is part of the result because folding compares these elements by it:
            // AppDir(/a) and AppDir(/b) must be told apart.
            parts.append(tag + QLatin1Char('(') + child.text().trimmed() + QLatin1Char(')'));
        } else if (tag == QLatin1String("Include") || tag == QLatin1String("Exclude") || tag == QLatin1String("Layout")
                   || tag == QLatin1String("Move")) {
            // These are containers, so their children are listed by the same function. Old and New
            // are not among the tags printed with their text, which is why a move always reads
            // "Move[Old New]".
            parts.append(tag + QLatin1Char('[') + signature(child) + QLatin1Char(']'));
        } else {
            // Every other element shows as its bare tag, without its text and its children; a
            // DefaultLayout reads the same whatever it holds.
            parts.append(tag);
        }
    }
    return parts.join(QLatin1Char(' '));
}

// Builds a minimal application. Empty categories leave the Categories line out altogether, which
// is what makes an application eligible for a legacy menu. The extra lines are appended while
// [Desktop Entry] is still the open group, so "Hidden=true\n" takes effect there.
QByteArray desktopFile(const QByteArray &categories, const QByteArray &extra = QByteArray())
{
    QByteArray text = "[Desktop Entry]\nType=Application\nName=App\nExec=app\n";
    if (!categories.isEmpty()) {
        text += "Categories=" + categories + "\n";
    }
    return text + extra;
}

// Wraps the body in the root Menu element that both a root file and a merged file need. The body
// brings its own Name, so a file made only to be merged can go without one.
QByteArray menuFile(const QByteArray &body)
{
    return "<!DOCTYPE Menu PUBLIC \"-//freedesktop//DTD Menu 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/menu-spec/1.0/menu.dtd\">\n<Menu>"
        + body + "</Menu>\n";
}

// "a|b|c" as a list, for tables of layout tokens.
QStringList tokens(const char *text)
{
    // Keeps empty parts, so an empty text would give a list with one empty token. Rows that expect
    // no entries at all therefore use QStringList().
    return QString::fromUtf8(text).split(QLatin1Char('|'));
}

// These four are relative to the root of the test environment, the form that writeFile() takes.
// The system files lie below configDir() and dataDir(), the user's files below dataHome() and the
// home configuration directory, which is searched before the system's.
const char *const SystemMenu = "etc/xdg/menus/applications.menu";
const char *const UserMenu = "home/.config/menus/applications.menu";
// This path and the next end with a slash because the tests append the file name directly.
const char *const SystemApps = "usr/share/applications/";
const char *const UserApps = "home/.local/share/applications/";

// Counts the warnings logged while it lives, passing every message on to the test's handler.
struct WarningCounter : ZoTestMessages {
    WarningCounter()
        : ZoTestMessages(PassOn, nullptr, WarningsOnly)
    {
    }
};

// Standard output of `fn`, for the trace lines.
template<typename Fn>
QByteArray captureStdout(Fn fn)
{
    // Writes out what stdio still buffers from before, so that this older text goes to the real
    // standard output and not into the capture.
    fflush(stdout);
    QTemporaryFile capture;
    capture.open();
    // Redirection is done on the file descriptor, so the trace is caught however deep inside the
    // engine it is printed. The duplicate keeps the real output reachable until it is put back.
    const int saved = dup(fileno(stdout));
    dup2(capture.handle(), fileno(stdout));
    fn();
    // Must come before the descriptor is restored: with a file as its target stdout may hold
    // everything in its buffer, and a later flush would send it to the real output and leave the
    // capture empty.
    fflush(stdout);
    dup2(saved, fileno(stdout));
    close(saved);
    // The redirected descriptor shares its file position with the temporary file, so after the
    // writes the position is at the end and reading without the seek would return nothing.
    capture.seek(0);
    return capture.readAll();
}
}

// Apart from the two item table tests and parseLayout, each test makes a fresh ZoTestEnvironment,
// writes menu and desktop files below its root, lets a new VFolderMenu read them and compares the
// outcome as text. A slot ending in _data fills the table for the slot named like it without the
// ending, which Qt Test then runs once per row.
class ZoVFolderMenuTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void realisticMenuBuildsTheTree();
    void xdgMenuPrefix_data();
    void xdgMenuPrefix();
    void parentMergeFile_data();
    void parentMergeFile();
    void mergedFileTakenOnceFromUsersCopy();
    void emptyFiles();
    void folding_data();
    void folding();
    void defaultAppDirsPutTheUserLast();
    void resolveDir_data();
    void resolveDir();
    void relativeDirectoryFoundNowhereReadsNothing();
    void usersCopyWins_data();
    void usersCopyWins();
    void missingOrBrokenRootStillLoadsApplications_data();
    void missingOrBrokenRootStillLoadsApplications();
    void rules_data();
    void rules();
    void itemTableFollowsAMap_data();
    void itemTableFollowsAMap();
    void itemTableSortsByMenuId();
    void outermostPoolWinsForEqualIds();
    void moves_data();
    void moves();
    void legacyDirectoryKeepsDeletedMenusDeleted();
    void legacyItemsFollowTheWinningCopy_data();
    void legacyItemsFollowTheWinningCopy();
    void parseLayout_data();
    void parseLayout();
    void watchedDirectoriesDropOnlyRealDescendants();
    void tracePrintsTheDecisions();
    void passesDumpTheirState();
    void hostileMenus_data();
    void hostileMenus();
    void symlinkLoopsInApplicationDirectories();
    void applicationDirectoryListsItsKindsOfEntries();
    void directoriesListedAheadGiveTheSameTree();
    void desktopFileSource_data();
    void desktopFileSource();
};

// Runs every pass together on one larger set of files: merges, legacy directory, rules, a
// deletion, a move and layouts. The tests after it take these apart one at a time, so when this
// one fails along with another, the smaller one is the better place to look.
void ZoVFolderMenuTest::realisticMenuBuildsTheTree()
{
    ZoTestEnvironment env;
    QVERIFY(env.copyFixture(QStringLiteral("menu-realistic"), QString()));
    StandInSource source;
    VFolderMenu menu(&source);
    const MenuNode *root = menu.buildMenuTree(QStringLiteral("applications.menu"));
    QVERIFY(root);

    QCOMPARE(root->name, QStringLiteral("Applications"));
    // Science comes from applications-merged/, "sub" from the legacy directory; Office moved into Work.
    QCOMPARE(subMenuNames(root), (QStringList{QStringLiteral("Science"), QStringLiteral("sub"), QStringLiteral("Games"),
                                              QStringLiteral("Internet"), QStringLiteral("Obsolete"),
                                              QStringLiteral("Other"), QStringLiteral("Work")}));
    // Applications at the top of a legacy directory go into the menu that names the directory,
    // those in a subdirectory into a submenu named like it.
    QCOMPARE(ids(root), QStringLiteral("legacy-old.desktop"));
    QCOMPARE(ids(nodeAt(root, QStringLiteral("Science"))), QStringLiteral("atlas.desktop"));
    QCOMPARE(ids(nodeAt(root, QStringLiteral("sub"))), QStringLiteral("legacy-subapp.desktop"));
    // A menu made from a legacy subdirectory takes the .directory file found inside it, without
    // any Directory element naming it.
    QCOMPARE(nodeAt(root, QStringLiteral("sub"))->directoryFile,
             env.root() + QStringLiteral("/etc/xdg/menus/legacy/sub/.directory"));
    // The merged Games fragment (solitaire by file name) folded into the file's own Games.
    QCOMPARE(ids(nodeAt(root, QStringLiteral("Games"))), QStringLiteral("chess.desktop solitaire.desktop"));
    QCOMPARE(ids(nodeAt(root, QStringLiteral("Games/Arcade"))), QStringLiteral("tetris.desktop"));
    QCOMPARE(ids(nodeAt(root, QStringLiteral("Internet"))), QStringLiteral("browser.desktop mail.desktop"));
    // Deleted is a mark and removes nothing here: the node stays in the tree, and its rules still
    // ran and hold on to junk.desktop, which is why that id does not turn up in Other.
    QVERIFY(nodeAt(root, QStringLiteral("Obsolete"))->deleted);
    QCOMPARE(ids(nodeAt(root, QStringLiteral("Obsolete"))), QStringLiteral("junk.desktop"));
    QVERIFY(!nodeAt(root, QStringLiteral("Games"))->deleted);
    // Only what no rule included: the legacy items count as taken, and so does the old browser,
    // which Internet included before excluding it.
    QCOMPARE(ids(nodeAt(root, QStringLiteral("Other"))), QStringLiteral("orphan.desktop vendor-term.desktop"));
    const MenuNode *office = nodeAt(root, QStringLiteral("Work/Office"));
    QCOMPARE(ids(office), QStringLiteral("calc.desktop writer.desktop"));
    // The item must be the winning copy itself. An id alone would look the same if the menu still
    // held the system's application.
    QCOMPARE(office->items.value(QStringLiteral("calc.desktop"))->entryPath(),
             env.dataHome() + QStringLiteral("/applications/calc.desktop"));
    QCOMPARE(office->directoryFile, env.dataDir() + QStringLiteral("/desktop-directories/office.directory"));
    // A move leaves nothing behind at the old place; a copy would pass the checks above and fail
    // here.
    QVERIFY(!nodeAt(root, QStringLiteral("Office")));

    // Layouts: the root's own, an explicit one with Menuname options, and the inherited default.
    QCOMPARE(root->layoutList,
             (QStringList{QStringLiteral(":M"), QStringLiteral(":S"), QStringLiteral("legacy-old.desktop"), QStringLiteral(":F")}));
    // "/Arcade" names a submenu, and the ":O" token right after it holds that submenu's options:
    // ME for show_empty="true", NI for inline="false". The order of the tokens is therefore part
    // of their meaning.
    QCOMPARE(nodeAt(root, QStringLiteral("Games"))->layoutList,
             (QStringList{QStringLiteral("/Arcade"), QStringLiteral(":OME NI "), QStringLiteral(":S"),
                          QStringLiteral("chess.desktop"), QStringLiteral(":F")}));
    // The leading ":O" token holds the options of the DefaultLayout itself. Arcade gets this list
    // although its parent Games has a Layout of its own: an explicit Layout holds for one menu
    // only, while the default reaches down through the levels.
    const QStringList inherited{QStringLiteral(":ONME "), QStringLiteral(":M"), QStringLiteral(":F")};
    QCOMPARE(nodeAt(root, QStringLiteral("Games/Arcade"))->layoutList, inherited);
    QCOMPARE(nodeAt(root, QStringLiteral("Work/Office"))->layoutList, inherited);

    // Every application became a service once; the user's calc.desktop replaced the system's.
    QStringList registered = source.registered;
    // The order of registration is not what is tested here, so both lists are compared sorted. A
    // repeated id would still show, as one entry too many.
    registered.sort();
    QCOMPARE(registered,
             (QStringList{QStringLiteral("atlas.desktop"), QStringLiteral("browser.desktop"), QStringLiteral("calc.desktop"),
                          QStringLiteral("chess.desktop"), QStringLiteral("junk.desktop"), QStringLiteral("legacy-old.desktop"),
                          QStringLiteral("legacy-subapp.desktop"), QStringLiteral("mail.desktop"),
                          QStringLiteral("oldbrowser.desktop"), QStringLiteral("orphan.desktop"),
                          QStringLiteral("solitaire.desktop"), QStringLiteral("tetris.desktop"),
                          QStringLiteral("vendor-term.desktop"), QStringLiteral("writer.desktop")}));
    QCOMPARE(source.registeredPaths.value(QStringLiteral("calc.desktop")),
             env.dataHome() + QStringLiteral("/applications/calc.desktop"));
    // The engine's own account must agree with the calls the source received, so that no
    // application is registered without being listed, or the reverse.
    QCOMPARE(menu.registeredApplications().size(), source.registered.size());

    const QStringList watched = menu.watchedDirectories();
    // The menu directory is reported without a slash at its end, the application directories below
    // with one; the texts must match exactly.
    QVERIFY2(watched.contains(env.configDir() + QStringLiteral("/menus")), qPrintable(watched.join(QLatin1Char(' '))));
    QVERIFY2(watched.contains(env.dataDir() + QStringLiteral("/applications/")), qPrintable(watched.join(QLatin1Char(' '))));
    QVERIFY2(watched.contains(env.dataHome() + QStringLiteral("/applications/")), qPrintable(watched.join(QLatin1Char(' '))));
    // The legacy and merge directories lie below the "menus" directory, which covers them.
    QVERIFY(!watched.contains(env.configDir() + QStringLiteral("/menus/legacy/")));
}

void ZoVFolderMenuTest::xdgMenuPrefix_data()
{
    // "files" are created below the menus directory, "request" is what the engine is asked for. A
    // null "expected" means that no file may be found.
    QTest::addColumn<QByteArray>("prefix");
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QString>("request");
    QTest::addColumn<QString>("expected");

    const QStringList both{QStringLiteral("zo-applications.menu"), QStringLiteral("applications.menu")};
    QTest::newRow("prefixed file first") << QByteArray("zo-") << both << "applications.menu"
                                         << "zo-applications.menu";
    QTest::newRow("plain file without a prefixed one")
        << QByteArray("zo-") << QStringList{QStringLiteral("applications.menu")} << "applications.menu"
        << "applications.menu";
    QTest::newRow("no prefix set") << QByteArray() << both << "applications.menu" << "applications.menu";
    // The doubly prefixed file really exists, so an engine that put the prefix in front again
    // would find it and return the wrong path instead of merely falling back.
    QTest::newRow("already prefixed name is not prefixed twice")
        << QByteArray("zo-") << QStringList{QStringLiteral("zo-applications.menu"), QStringLiteral("zo-zo-applications.menu")}
        << "zo-applications.menu"
        << "zo-applications.menu";
    // The prefix belongs to the file name: "sub/x.menu" becomes "sub/zo-x.menu" and not
    // "zo-sub/x.menu". The plain file exists as well and must come second.
    QTest::newRow("prefix applies to the last component")
        << QByteArray("zo-") << QStringList{QStringLiteral("sub/zo-x.menu"), QStringLiteral("sub/x.menu")} << "sub/x.menu"
        << "sub/zo-x.menu";
    QTest::newRow("nothing found") << QByteArray("zo-") << QStringList() << "applications.menu" << QString();
}

void ZoVFolderMenuTest::xdgMenuPrefix()
{
    QFETCH(QByteArray, prefix);
    QFETCH(QStringList, files);
    QFETCH(QString, request);
    QFETCH(QString, expected);
    ZoTestEnvironment env;
    env.setEnv("XDG_MENU_PREFIX", prefix);
    for (const QString &file : files) {
        // Each file carries its own path as the name of its root menu, so the name of the built
        // tree tells below which file was read.
        env.writeFile(QStringLiteral("etc/xdg/menus/") + file, menuFile("<Name>" + file.toUtf8() + "</Name>"));
    }
    StandInSource source;
    VFolderMenu menu(&source);
    QCOMPARE(menu.findMenuFile(request),
             expected.isEmpty() ? QString() : env.configDir() + QStringLiteral("/menus/") + expected);

    // Repeats the lookup through buildMenuTree() for the rows that ask for the usual root file.
    // Rows that find nothing are left out because their tree has no name to compare.
    if (request == QLatin1String("applications.menu") && !expected.isEmpty()) {
        // The root file is found the same way.
        QCOMPARE(menu.buildMenuTree(request)->name, expected);
    }
}

void ZoVFolderMenuTest::parentMergeFile_data()
{
    // The user's file exists in both rows; only the file further down the search path comes and
    // goes.
    QTest::addColumn<bool>("systemFileExists");
    QTest::addColumn<QString>("expected");
    QTest::newRow("next file down the search path is spliced") << true << "Root{User;System}";
    QTest::newRow("no file further down: nothing spliced") << false << "Root{User}";
}

void ZoVFolderMenuTest::parentMergeFile()
{
    QFETCH(bool, systemFileExists);
    QFETCH(QString, expected);
    ZoTestEnvironment env;
    // The user's directory is searched first, so this is the root file, and a merge of type
    // "parent" continues the search behind it. Starting from the top again would find this same
    // file.
    env.writeFile(QLatin1String(UserMenu), menuFile("<Name>Root</Name><Menu><Name>User</Name></Menu>"
                                                    "<MergeFile type=\"parent\">applications.menu</MergeFile>"));
    if (systemFileExists) {
        // Its own parent merge finds nothing further down and ends there.
        env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>Ignored</Name><Menu><Name>System</Name></Menu>"
                                                          "<MergeFile type=\"parent\">applications.menu</MergeFile>"));
    }
    StandInSource source;
    VFolderMenu menu(&source);
    // Only the children of the merged root are spliced in. Its Name "Ignored" must not rename the
    // menu, and System comes after User because the MergeFile stands after User.
    QCOMPARE(describe(menu.buildMenuTree(QStringLiteral("applications.menu"))), expected);
}

void ZoVFolderMenuTest::mergedFileTakenOnceFromUsersCopy()
{
    ZoTestEnvironment env;
    // DefaultMergeDirs derives the directory name from the root file: applications.menu reads
    // applications-merged, in the system's and in the user's configuration directory.
    env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>Root</Name><DefaultMergeDirs/>"));
    // a.menu exists in both directories and b.menu in the system's only. Files are matched by name
    // across the directories, so FromSystem must not appear, while OnlySystem shows that the
    // system's directory is still read.
    env.writeFile(QStringLiteral("etc/xdg/menus/applications-merged/a.menu"), menuFile("<Menu><Name>FromSystem</Name></Menu>"));
    env.writeFile(QStringLiteral("etc/xdg/menus/applications-merged/b.menu"), menuFile("<Menu><Name>OnlySystem</Name></Menu>"));
    env.writeFile(QStringLiteral("home/.config/menus/applications-merged/a.menu"), menuFile("<Menu><Name>FromUser</Name></Menu>"));
    StandInSource source;
    VFolderMenu menu(&source);
    // Each file is spliced right after the MergeDir, so the last file name comes first.
    QCOMPARE(describe(menu.buildMenuTree(QStringLiteral("applications.menu"))), QStringLiteral("Root{OnlySystem;FromUser}"));
}

void ZoVFolderMenuTest::emptyFiles()
{
    ZoTestEnvironment env;
    // An empty file that is merged in contributes nothing and gives no warning, and the menu after
    // it is read as usual.
    env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>Root</Name><MergeFile>empty.menu</MergeFile>"
                                                      "<Menu><Name>Kept</Name></Menu>"));
    env.writeFile(QStringLiteral("etc/xdg/menus/empty.menu"), QByteArray());
    {
        StandInSource source;
        VFolderMenu menu(&source);
        // Must be made before the tree is built. The block around it ends its life before the
        // second half of the test, which provokes a warning on purpose.
        WarningCounter warnings;
        QCOMPARE(describe(menu.buildMenuTree(QStringLiteral("applications.menu"))), QStringLiteral("Root{Kept}"));
        QCOMPARE(warnings.count(), 0);
    }
    // An empty root file is a load error.
    const QString root = env.writeFile(QLatin1String(SystemMenu), QByteArray());
    StandInSource source;
    VFolderMenu menu(&source);
    // Given a plain text, ignoreMessage() compares the whole message, including the spaces inside
    // the parentheses, and the test fails if the message never comes.
    QTest::ignoreMessage(QtWarningMsg, qPrintable(QStringLiteral("Load error ( \"%1\" )").arg(root)));
    // The result is still a node, one without name, items and children, which describe() turns
    // into an empty text. A null pointer would crash here.
    QCOMPARE(describe(menu.buildMenuTree(QStringLiteral("applications.menu"))), QString());
}

void ZoVFolderMenuTest::folding_data()
{
    // "body" goes into the root menu, "expected" is the signature() of that menu once loading has
    // folded the repeats.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("expected");

    // The first "/a" goes and the one at the end stays, which gives "/b" before "/a". Position
    // matters because later directories override earlier ones.
    QTest::newRow("two AppDir of one text keep the later")
        << QByteArray("<AppDir>/a</AppDir><Name>N</Name><AppDir>/b</AppDir><AppDir>/a</AppDir>")
        << "Name(N) AppDir(/b) AppDir(/a)";
    // Each pair keeps its second element, so the order of the result is that of the second halves:
    // Directory, LegacyDir, DirectoryDir.
    QTest::newRow("DirectoryDir, LegacyDir and Directory fold the same way")
        << QByteArray("<DirectoryDir>/d</DirectoryDir><LegacyDir>/l</LegacyDir><Directory>x.directory</Directory>"
                      "<Directory>x.directory</Directory><LegacyDir>/l</LegacyDir><DirectoryDir>/d</DirectoryDir>")
        << "Directory(x.directory) LegacyDir(/l) DirectoryDir(/d)";
    // The tag is part of what makes two elements equal. Folding by the text alone would lose one
    // of two directories that are read in different ways.
    QTest::newRow("different kinds with one text stay apart")
        << QByteArray("<AppDir>/a</AppDir><LegacyDir>/a</LegacyDir>") << "AppDir(/a) LegacyDir(/a)";
    // The merged menu stands where the second M stood, after Other. Children of the first M go in
    // front of those of the second, so rules still run in document order; the repeated Name is
    // harmless and remains.
    QTest::newRow("two Menu of one name become the later, earlier children first")
        << QByteArray("<Menu><Name>M</Name><Include><Filename>1</Filename></Include></Menu>"
                      "<Menu><Name>Other</Name></Menu>"
                      "<Menu><Name>M</Name><Include><Filename>2</Filename></Include></Menu>")
        << "Menu[Name(Other)] Menu[Name(M) Include[Filename(1)] Name(M) Include[Filename(2)]]";
    // Folding pairs must also work in a chain: whichever pair is joined first, the children have
    // to end up as 1, 2, 3.
    QTest::newRow("three Menu of one name keep document order of their children")
        << QByteArray("<Menu><Name>M</Name><Directory>1</Directory></Menu><Menu><Name>M</Name><Directory>2</Directory></Menu>"
                      "<Menu><Name>M</Name><Directory>3</Directory></Menu>")
        << "Menu[Name(M) Directory(1) Name(M) Directory(2) Name(M) Directory(3)]";
    // Layouts replace each other instead of adding up: only the Filename of the second one is
    // left.
    QTest::newRow("the later Layout is kept")
        << QByteArray("<Layout><Filename>1</Filename><Merge type=\"all\"/></Layout><Name>N</Name>"
                      "<Layout><Filename>2</Filename><Merge type=\"all\"/></Layout>")
        << "Name(N) Layout[Filename(2) Merge]";
    QTest::newRow("the later DefaultLayout is kept")
        << QByteArray("<DefaultLayout><Separator/></DefaultLayout><DefaultLayout><Merge type=\"all\"/></DefaultLayout>")
        << "DefaultLayout";
    // The move of A to B gives way to the later move of A to E, and the move of C stays, so two of
    // three remain.
    QTest::newRow("Move folds by its Old path")
        << QByteArray("<Move><Old>A</Old><New>B</New></Move><Move><Old>C</Old><New>D</New></Move>"
                      "<Move><Old>A</Old><New>E</New></Move>")
        << "Move[Old New] Move[Old New]";
    // Rules act one after another, so a repeated Include is not redundant once an Exclude stands
    // between the two. Folding must therefore pass over rules, equal or not.
    QTest::newRow("rules are left alone")
        << QByteArray("<Include><Category>X</Category></Include><Include><Category>X</Category></Include>"
                      "<OnlyUnallocated/><Deleted/>")
        << "Include[Category(X)] Include[Category(X)] OnlyUnallocated Deleted";
}

void ZoVFolderMenuTest::folding()
{
    QFETCH(QByteArray, body);
    QFETCH(QString, expected);
    ZoTestEnvironment env;
    env.writeFile(QLatin1String(SystemMenu), menuFile(body));
    StandInSource source;
    VFolderMenu menu(&source);
    // Only loads the file, with its merges and folding, and builds no tree. The document can then
    // be examined before any later pass uses it up.
    menu.loadRootMenu(QStringLiteral("applications.menu"));
    QCOMPARE(signature(menu.document().documentElement()), expected);
}

void ZoVFolderMenuTest::defaultAppDirsPutTheUserLast()
{
    ZoTestEnvironment env;
    const QString second = env.root() + QStringLiteral("/opt/share");
    // XDG_DATA_DIRS lists the most important directory first, so dataDir() outranks "second" and
    // the user's directory outranks both.
    env.setEnv("XDG_DATA_DIRS", QFile::encodeName(env.dataDir() + QLatin1Char(':') + second));
    env.writeFile(QLatin1String(SystemMenu), menuFile("<DefaultAppDirs/><DefaultDirectoryDirs/>"));
    // Both system data directories get a desktop-directories directory and the user's gets none
    // from this test; the expected text accordingly has three AppDir but two DirectoryDir
    // elements.
    env.writeFile(QStringLiteral("usr/share/desktop-directories/x.directory"), "[Desktop Entry]\n");
    env.writeFile(QStringLiteral("opt/share/desktop-directories/x.directory"), "[Desktop Entry]\n");
    StandInSource source;
    VFolderMenu menu(&source);
    menu.loadRootMenu(QStringLiteral("applications.menu"));
    // Lowest precedence first, so that later directories override earlier ones.
    QCOMPARE(signature(menu.document().documentElement()),
             QStringLiteral("AppDir(%1/applications) AppDir(%2/applications) AppDir(%3/applications) "
                            "DirectoryDir(%1/desktop-directories) DirectoryDir(%2/desktop-directories)")
                 .arg(second, env.dataDir(), env.dataHome()));
}

void ZoVFolderMenuTest::resolveDir_data()
{
    QTest::addColumn<QString>("dir");
    QTest::addColumn<QString>("baseDir");
    QTest::addColumn<bool>("keepRelative");
    QTest::addColumn<QString>("expected"); // "@" stands for the configuration directory's "menus"

    QTest::newRow("relative, found under menus/") << "sub" << QString() << false << "@/sub/";
    // The base directory is that of the file naming the directory, relative to the menus
    // directory: "sub/" and "deeper" are looked up together as "sub/deeper".
    QTest::newRow("relative with base dir") << "deeper" << "sub/" << false << "@/sub/deeper/";
    // The empty result matters to the callers: anything else, such as "missing/", would be taken
    // relative to the working directory.
    QTest::newRow("relative, found nowhere: nothing") << "missing" << QString() << false << QString();
    // With keepRelative the base is put in front and nothing is looked up on disk, so even a
    // directory that doesn't exist gives "sub/missing/".
    QTest::newRow("relative kept relative") << "missing" << "sub/" << true << "sub/missing/";
    // The canonical path has no ".." left, so one directory named in two ways gives one text. The
    // base plays no part for an absolute path.
    QTest::newRow("absolute: canonical, slash appended") << "@/sub/../sub" << "ignored/" << false << "@/sub/";
    // There is no canonical path for a missing directory. The written path is kept, with a slash
    // added, and is not turned into an empty one.
    QTest::newRow("absolute that does not exist: as written") << "/no/such/dir" << QString() << false << "/no/such/dir/";
    QTest::newRow("empty text names no directory") << QString() << "sub/" << false << QString();
}

void ZoVFolderMenuTest::resolveDir()
{
    QFETCH(QString, dir);
    QFETCH(QString, baseDir);
    QFETCH(bool, keepRelative);
    QFETCH(QString, expected);
    ZoTestEnvironment env;
    // Makes "sub" along with "deeper", which covers all the rows that expect to find something.
    QVERIFY(QDir().mkpath(env.configDir() + QStringLiteral("/menus/sub/deeper")));
    const QString menus = env.configDir() + QStringLiteral("/menus");
    StandInSource source;
    VFolderMenu menu(&source);
    // The table is filled before the environment exists, so its rows can't know the temporary
    // path; "@" is replaced in the input and in the expected text alike.
    QCOMPARE(menu.resolveDir(QString(dir).replace(QLatin1Char('@'), menus), baseDir, keepRelative),
             QString(expected).replace(QLatin1Char('@'), menus));
}

void ZoVFolderMenuTest::relativeDirectoryFoundNowhereReadsNothing()
{
    ZoTestEnvironment env;
    // The working directory holds applications; a directory that resolves to nothing must not
    // end up reading them.
    env.writeFile(QStringLiteral("cwd/stray.desktop"), desktopFile("A;"));
    // Has no categories, so that a LegacyDir read from the working directory would pick it up,
    // whereas the file above would be caught by an AppDir.
    env.writeFile(QStringLiteral("cwd/sub/stray.desktop"), desktopFile(""));
    env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>R</Name><AppDir>missing</AppDir><LegacyDir>missing</LegacyDir>"
                                                      "<DirectoryDir>missing</DirectoryDir><Include><All/></Include>"));
    // The working directory belongs to the whole process and would otherwise stay changed for the
    // tests after this one.
    const QString saved = QDir::currentPath();
    QVERIFY(QDir::setCurrent(env.root() + QStringLiteral("/cwd")));
    StandInSource source;
    VFolderMenu menu(&source);
    const QString tree = describe(menu.buildMenuTree(QStringLiteral("applications.menu")));
    // Put back before the comparisons, because a failing QCOMPARE leaves the function at once and
    // would skip it.
    QDir::setCurrent(saved);
    QCOMPARE(tree, QStringLiteral("R"));
    // The tree alone could hide a file that was read and then dropped; the source must not even
    // have been asked.
    QCOMPARE(source.created, QStringList());
}

void ZoVFolderMenuTest::usersCopyWins_data()
{
    QTest::addColumn<QByteArray>("systemCopy");
    QTest::addColumn<QByteArray>("userCopy"); // empty: none
    QTest::addColumn<QString>("expectedOwner"); // "system", "user" or empty: the application does not exist

    const QByteArray plain = desktopFile("Utility;");
    QTest::newRow("user's copy replaces the system's") << plain << plain << "user";
    // The user's file is usable and wins, and being Hidden it then takes the id away altogether.
    // Falling back to the system's copy would bring back an application the user has removed.
    QTest::newRow("user's Hidden copy removes the application")
        << plain << desktopFile("Utility;", "Hidden=true\n") << QString();
    // NoDisplay concerns showing only: the application exists, is registered and is held by the
    // menu, in the user's copy.
    QTest::newRow("user's NoDisplay copy still replaces it")
        << plain << desktopFile("Utility;", "NoDisplay=true\n") << "user";
    // The source returns null for this file, so it can't win over anything, in contrast to the
    // Hidden copy two rows up.
    QTest::newRow("an unusable user's file masks nothing") << plain << QByteArray("not a desktop file\n") << "system";
    QTest::newRow("no user's copy") << plain << QByteArray() << "system";
    QTest::newRow("a Hidden system file is no application") << desktopFile("Utility;", "Hidden=true\n") << QByteArray()
                                                            << QString();
}

void ZoVFolderMenuTest::usersCopyWins()
{
    QFETCH(QByteArray, systemCopy);
    QFETCH(QByteArray, userCopy);
    QFETCH(QString, expectedOwner);
    ZoTestEnvironment env;
    env.writeFile(QLatin1String(SystemMenu),
                  menuFile("<DefaultAppDirs/><Menu><Name>All</Name><Include><All/></Include></Menu>"));
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("app.desktop"), systemCopy);
    // Present in every row, it shows that the menu was built and its rule ran when app.desktop is
    // expected to be absent.
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("other.desktop"), desktopFile("Utility;"));
    if (!userCopy.isEmpty()) {
        env.writeFile(QLatin1String(UserApps) + QLatin1String("app.desktop"), userCopy);
    }
    StandInSource source;
    VFolderMenu menu(&source);
    const MenuNode *root = menu.buildMenuTree(QStringLiteral("applications.menu"));
    const MenuNode *all = nodeAt(root, QStringLiteral("All"));
    const QString id = QStringLiteral("app.desktop");
    // Hidden in the winning copy means that neither the menu nor the builder sees the id. The
    // checks below need an item, so the test ends here.
    if (expectedOwner.isEmpty()) {
        QCOMPARE(ids(all), QStringLiteral("other.desktop"));
        QVERIFY(!source.registered.contains(id));
        return;
    }
    QCOMPARE(ids(all), QStringLiteral("app.desktop other.desktop"));
    const QString expectedPath = (expectedOwner == QLatin1String("user") ? env.dataHome() : env.dataDir())
        + QStringLiteral("/applications/app.desktop");
    // Menu and builder must agree on the copy: first the item in the menu is checked, then the
    // path that was registered.
    QCOMPARE(all->items.value(id)->entryPath(), expectedPath);
    // Two files with this id may have been read, but only the winner may be registered.
    QCOMPARE(source.registered.count(id), 1);
    QCOMPARE(source.registeredPaths.value(id), expectedPath);
}

void ZoVFolderMenuTest::missingOrBrokenRootStillLoadsApplications_data()
{
    QTest::addColumn<QByteArray>("rootFile"); // null: no file
    QTest::addColumn<QString>("message");
    QTest::newRow("missing root file") << QByteArray() << " not found in ";
    QTest::newRow("unparsable root file") << QByteArray("<Menu><Name>x</Menu>") << "Load error (";
    // The 300 letters only mark the row. The test recognises them and writes 300 nested Menu
    // elements instead.
    QTest::newRow("root file nested too deep") << QByteArray(300, 'x') << "Load error (";
}

void ZoVFolderMenuTest::missingOrBrokenRootStillLoadsApplications()
{
    QFETCH(QByteArray, rootFile);
    QFETCH(QString, message);
    ZoTestEnvironment env;
    // This row has to be picked out first, since its contents are not null and it would otherwise
    // be treated as the unparsable one.
    if (rootFile == QByteArray(300, 'x')) {
        // Every element is closed, so the text is well-formed XML and nothing but its depth can be
        // the reason for turning it down.
        rootFile = QByteArray("<Menu>").repeated(300) + QByteArray("</Menu>").repeated(300);
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("nests elements deeper than")));
    } else if (!rootFile.isNull()) {
        // A broken file gives two messages: this one from the parser and the load error expected
        // further down.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Parse error in ")));
    }
    if (!rootFile.isNull()) {
        env.writeFile(QLatin1String(SystemMenu), rootFile);
    }
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("app.desktop"), desktopFile("Utility;"));
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("office/writer.desktop"), desktopFile("Office;"));
    env.writeFile(QLatin1String(UserApps) + QLatin1String("app.desktop"), desktopFile("Utility;"));
    // The user's Hidden copy has to mask the system's gone.desktop even when there is no menu, so
    // the pools must work the same way without one.
    env.writeFile(QLatin1String(UserApps) + QLatin1String("gone.desktop"), desktopFile("", "Hidden=true\n"));
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("gone.desktop"), desktopFile("Utility;"));

    // A missing menu file is normal (a debug message); a broken one is worth a warning.
    if (!rootFile.isNull()) {
        // Escaped because the text is used as a pattern and "Load error (" has an open
        // parenthesis, which would make the pattern invalid.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(message)));
    }
    StandInSource source;
    VFolderMenu menu(&source);
    const MenuNode *root = menu.buildMenuTree(QStringLiteral("applications.menu"));

    // The menu is empty...
    QVERIFY(root);
    QCOMPARE(root->name, QString());
    QVERIFY(root->items.isEmpty());
    QVERIFY(root->subMenus.empty());
    // ... but every application still becomes a service, the user's copy winning.
    QStringList registered = source.registered;
    registered.sort();
    // The subdirectory becomes part of the id, with "-" for the slash: office/writer.desktop is
    // office-writer.desktop. app.desktop occurs once although there are two files, and
    // gone.desktop not at all.
    QCOMPARE(registered, (QStringList{QStringLiteral("app.desktop"), QStringLiteral("office-writer.desktop")}));
    QCOMPARE(source.registeredPaths.value(QStringLiteral("app.desktop")),
             env.dataHome() + QStringLiteral("/applications/app.desktop"));
}

void ZoVFolderMenuTest::rules_data()
{
    QTest::addColumn<QByteArray>("rule");
    // The "expected" column lists the ids the rule selects, sorted and separated by spaces.
    // Besides the applications named below there is sub-d.desktop (category D) from a
    // subdirectory, which shows up wherever a rule selects by negation.
    QTest::addColumn<QString>("expected");

    // Applications: a (A), ab (A;B), b (B), c (C), none (no category).
    QTest::newRow("Category") << QByteArray("<Category>A</Category>") << "a.desktop ab.desktop";
    // Categories are compared with case, so "a" does not find "A".
    QTest::newRow("Category matches exactly") << QByteArray("<Category>a</Category>") << "";
    // Category A gives a and ab; the Not takes away ab, which has B as well.
    QTest::newRow("And of Category and Not")
        << QByteArray("<And><Category>A</Category><Not><Category>B</Category></Not></And>") << "a.desktop";
    // A comment is a node of the document but no operand. Counted as an operand that selects
    // nothing, it would empty the whole And.
    QTest::newRow("And ignores a comment between its operands")
        << QByteArray("<And><Category>A</Category><!-- note --><Category>B</Category></And>") << "ab.desktop";
    // A Not excludes what any of its children selects. From all six applications a, ab (category
    // A) and c (by name) go, which leaves b, none and sub-d.
    QTest::newRow("And with a Not of several children")
        << QByteArray("<And><All/><Not><Category>A</Category><Filename>c.desktop</Filename></Not></And>")
        << "b.desktop none.desktop sub-d.desktop";
    // Without operands there is no first set to narrow down; the result is empty and not
    // everything.
    QTest::newRow("empty And selects nothing") << QByteArray("<And/>") << "";
    QTest::newRow("Or") << QByteArray("<Or><Category>B</Category><Filename>c.desktop</Filename></Or>")
                        << "ab.desktop b.desktop c.desktop";
    QTest::newRow("Not") << QByteArray("<Not><Category>A</Category><Category>C</Category></Not>")
                         << "b.desktop none.desktop sub-d.desktop";
    QTest::newRow("All") << QByteArray("<All/>") << "a.desktop ab.desktop b.desktop c.desktop none.desktop sub-d.desktop";
    QTest::newRow("Filename") << QByteArray("<Filename>none.desktop</Filename>") << "none.desktop";
    QTest::newRow("Filename of a subdirectory's id") << QByteArray("<Filename>sub-d.desktop</Filename>")
                                                     << "sub-d.desktop";
    QTest::newRow("Filename not in the pool") << QByteArray("<Filename>missing.desktop</Filename>") << "";
    // The And gives ab. The inner Or covers a, ab, b and c, so its Not gives none and sub-d, and
    // the outer Or joins both results.
    QTest::newRow("nested operators")
        << QByteArray("<Or><And><Category>A</Category><Category>B</Category></And><Not><Or><Category>A</Category>"
                      "<Category>B</Category><Category>C</Category></Or></Not></Or>")
        << "ab.desktop none.desktop sub-d.desktop";
    QTest::newRow("unknown element selects nothing") << QByteArray("<Keyword>A</Keyword>") << "";
    QTest::newRow("several rules in one Include add up")
        << QByteArray("<Category>C</Category><Filename>b.desktop</Filename>") << "b.desktop c.desktop";
}

void ZoVFolderMenuTest::rules()
{
    QFETCH(QByteArray, rule);
    QFETCH(QString, expected);
    ZoTestEnvironment env;
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("a.desktop"), desktopFile("A;"));
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("ab.desktop"), desktopFile("A;B;"));
    // Written without the usual semicolon at the end, which must make no difference to the
    // category.
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("b.desktop"), desktopFile("B"));
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("c.desktop"), desktopFile("C;"));
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("none.desktop"), desktopFile(""));
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("sub/d.desktop"), desktopFile("D;"));
    // The directory is named by the root and the rule stands in the submenu M, so each row also
    // relies on a submenu seeing the pool of the menus above it.
    env.writeFile(QLatin1String(SystemMenu),
                  menuFile("<Name>R</Name><AppDir>" + QFile::encodeName(env.dataDir()) + "/applications</AppDir>"
                           "<Menu><Name>M</Name><Include>" + rule + "</Include></Menu>"));
    StandInSource source;
    VFolderMenu menu(&source);
    const MenuNode *node = nodeAt(menu.buildMenuTree(QStringLiteral("applications.menu")), QStringLiteral("M"));
    QCOMPARE(ids(node), expected);
}

void ZoVFolderMenuTest::itemTableFollowsAMap_data()
{
    QTest::addColumn<int>("stride");
    // The stride is the distance between menu numbers: the second row uses 0, 1024, 2048 up to
    // 306176, so the ten lowest bits are the same in all of them.
    QTest::addColumn<int>("numbers");
    // Dense numbers, as the engine gives them, and numbers that share their home slots.
    QTest::newRow("dense") << 1 << 300;
    QTest::newRow("colliding") << 1024 << 300;
}

// Inserting, replacing, removing (with the shifts of open addressing) and filtering, checked
// against a plain map after every step.
void ZoVFolderMenuTest::itemTableFollowsAMap()
{
    QFETCH(int, stride);
    QFETCH(int, numbers);
    // Owns the applications. The table is given raw pointers, so this vector is declared before it
    // and is destroyed after it.
    std::vector<ZoMenuApplicationPtr> records;
    for (int copy = 0; copy < 2; ++copy) {
        for (int i = 0; i < numbers; ++i) {
            // Index i is the first copy of a number and i + numbers the second. Both have the same
            // id and the same menu number and differ only in their path, so inserting one while
            // the other is held must replace it.
            ZoMenuApplicationPtr record(new ZoMenuApplication(QStringLiteral("app%1.desktop").arg(i), QString::number(copy)));
            record->setMenuNumber(i * stride);
            records.push_back(record);
        }
    }
    ZoMenuItemTable table;
    std::map<int, ZoMenuApplication *> expected;
    // Compares the table with the map in three ways: by size, by iterating and by looking up each
    // number. Size and iteration together reveal an item held twice, which the map built here
    // would swallow.
    auto check = [&]() {
        QCOMPARE(table.size(), int(expected.size()));
        std::map<int, ZoMenuApplication *> held;
        for (ZoMenuApplication *application : table) {
            held[application->menuNumber()] = application;
        }
        QVERIFY(held == expected);
        // Also asks for the numbers that are not held. After a removal an open addressing table
        // can lose an item behind the gap or still find the removed one, and only looking up every
        // number shows both.
        for (int i = 0; i < numbers; ++i) {
            const auto it = expected.find(i * stride);
            QCOMPARE(table.find(i * stride), it == expected.end() ? nullptr : it->second);
        }
    };
    // A fixed seed gives the same steps in every run, so a failure "by step N" can be repeated.
    // The arithmetic is unsigned, where overflow wraps around by definition.
    quint32 random = 12345;
    auto next = [&random](int bound) {
        random = random * 1103515245u + 12345u;
        // The lowest bits of such a generator repeat after a few steps; shifting by eight leaves
        // them out before the remainder is taken.
        return int((random >> 8) % quint32(bound));
    };
    for (int step = 0; step < 2000; ++step) {
        ZoMenuApplication *record = records[size_t(next(int(records.size())))].data();
        const int number = record->menuNumber();
        // Two steps in three insert and one removes, so the table fills up while numbers keep
        // leaving it. A removal may hit a number that is not held and must then change nothing.
        if (next(3) != 0) {
            table.insert(record);
            expected[number] = record;
        } else {
            table.remove(number);
            expected.erase(number);
        }
        if (step % 500 == 499) {
            // Drop every third number, and put the other copy in place of the rest.
            table.retain([&](ZoMenuApplication *application) -> ZoMenuApplication * {
                // Undoes the multiplication from the setup and gives the index of the first copy,
                // for both strides.
                const size_t i = size_t(application->menuNumber() / stride);
                // Returning null drops the item, another pointer replaces it. With 300 numbers, i
                // = 4 turns records[4] into records[304] and back, while i = 3 is dropped. The
                // replacement has the same menu number, so it belongs in the same place.
                return i % 3 == 0 ? nullptr : records[application == records[i].data() ? i + size_t(numbers) : i].data();
            });
            // Makes the same change to the map. erase() already returns the next element, so the
            // iterator is only advanced when the element stays.
            for (auto it = expected.begin(); it != expected.end();) {
                const size_t i = size_t(it->first / stride);
                if (i % 3 == 0) {
                    it = expected.erase(it);
                } else {
                    it->second = records[it->second == records[i].data() ? i + size_t(numbers) : i].data();
                    ++it;
                }
            }
        }
        // A damaged table stays damaged: looking every few steps finds it close to the cause.
        if (step % 8 == 0 || step % 500 == 499) {
            check();
            // A failing QCOMPARE inside the lambda leaves the lambda only, so the loop has to ask
            // and stop by itself.
            if (QTest::currentTestFailed()) {
                QFAIL(qPrintable(QStringLiteral("by step %1").arg(step)));
            }
        }
    }
    check();
    // Looks up by the text of the id, which check() doesn't cover. records[1] has the menu number
    // "stride"; whether it is still held depends on the steps, and -1 stands for absent on both
    // sides.
    QCOMPARE(table.value(records[1]->menuId()) ? table.value(records[1]->menuId())->menuNumber() : -1,
             expected.count(stride) ? stride : -1);
}

// In QString's order, also where ids share a long start, one starts another, units above the
// ASCII range (and surrogates) decide, or a text holds U+0000.
void ZoVFolderMenuTest::itemTableSortsByMenuId()
{
    // QString compares UTF-16 units, not characters: a surrogate pair sorts before a unit from
    // 0xE000 up although its character has the greater code point. Ids that agree in their first
    // eight units test that a comparison goes on past a shared start.
    const QStringList ids = {QStringLiteral("abcdefgh.desktop"), QStringLiteral("abcdefgh"), QStringLiteral("abcdefghb.desktop"),
                             QStringLiteral("abcdefg"), QStringLiteral("abc"), QStringLiteral("b.desktop"),
                             QStringLiteral("a-b.desktop"), QStringLiteral("A.desktop"), QString::fromUtf8("\xc3\xa9t\xc3\xa9.desktop"),
                             QString::fromUtf8("\xef\xbd\x81.desktop"), QString::fromUtf8("\xf0\x9f\x98\x80.desktop"),
                             QStringLiteral("abcdefgh.desktoq"), QStringLiteral("io.github.example.Bribo35378.desktop"),
                             QStringLiteral("io.github.example.Briboa39224.desktop"), QStringLiteral("io.github.example.Bribo"),
                             QStringLiteral("io.github.example.Bribo3537.desktop"), QStringLiteral("ab") + QChar(0),
                             QStringLiteral("ab") + QChar(0) + QChar(0), QStringLiteral("ab") + QChar(1)};
    std::vector<ZoMenuApplicationPtr> records;
    ZoMenuItemTable table;
    for (const QString &id : ids) {
        records.emplace_back(new ZoMenuApplication(id, QString()));
        // Each application needs a number of its own, since the table tells items apart by it and
        // equal numbers would replace each other.
        records.back()->setMenuNumber(int(records.size()) - 1);
        table.insert(records.back().data());
    }
    QStringList sorted;
    for (const ZoMenuApplication *application : table.sortedByMenuId()) {
        sorted.append(application->menuId());
    }
    // QStringList::sort() defines the right order, so the expected list need not be written out by
    // hand.
    QStringList expected = ids;
    expected.sort();
    QCOMPARE(sorted, expected);
}

void ZoVFolderMenuTest::outermostPoolWinsForEqualIds()
{
    ZoTestEnvironment env;
    env.writeFile(QStringLiteral("outer/x.desktop"), desktopFile("A;"));
    // The same id in both directories, and with the same category, so that only the choice of the
    // pool can decide which file Inner gets.
    env.writeFile(QStringLiteral("inner/x.desktop"), desktopFile("A;"));
    env.writeFile(QStringLiteral("inner/y.desktop"), desktopFile("A;"));
    const QByteArray root = QFile::encodeName(env.root());
    // The first child's loadPool leaves no pool current, so the second child gets a pool of its own.
    env.writeFile(QLatin1String(SystemMenu),
                  menuFile("<AppDir>" + root + "/outer</AppDir><Menu><Name>First</Name></Menu>"
                           "<Menu><Name>Inner</Name><AppDir>" + root + "/inner</AppDir>"
                           "<Include><Category>A</Category></Include></Menu>"
                           "<Include><Category>A</Category></Include>"));
    StandInSource source;
    VFolderMenu menu(&source);
    const MenuNode *tree = menu.buildMenuTree(QStringLiteral("applications.menu"));
    const MenuNode *inner = nodeAt(tree, QStringLiteral("Inner"));
    QCOMPARE(ids(inner), QStringLiteral("x.desktop y.desktop"));
    // Between the pools of nested menus the outer one wins. This is the reverse of the rule within
    // one menu, where a later AppDir overrides an earlier one.
    QCOMPARE(inner->items.value(QStringLiteral("x.desktop"))->entryPath(), env.root() + QStringLiteral("/outer/x.desktop"));
    // The outer menu's rules see its own pool only.
    QCOMPARE(ids(tree), QStringLiteral("x.desktop"));
}

void ZoVFolderMenuTest::moves_data()
{
    QTest::addColumn<QByteArray>("moves");
    QTest::addColumn<QString>("expected");

    // A holds 1.desktop, a directory file and a submenu; B holds 2.desktop and excludes 1.desktop.
    // Unmoved they read "R{A(1.desktop){Inner};B(2.desktop)}", the text the rows without effect
    // expect.
    const QByteArray menus = "<Menu><Name>A</Name><Directory>a.directory</Directory><Include><Filename>1.desktop</Filename>"
                             "</Include><Menu><Name>Inner</Name></Menu></Menu>"
                             "<Menu><Name>B</Name><Include><Filename>2.desktop</Filename></Include>"
                             "<Exclude><Filename>1.desktop</Filename></Exclude></Menu>";
    QTest::newRow("to a new place") << QByteArray(menus + "<Move><Old>A</Old><New>C</New></Move>") << "R{B(2.desktop);C(1.desktop){Inner}}";
    // The missing X is created on the way, and Inner takes the name Y from the last part of the
    // path. A loses its submenu but stays.
    QTest::newRow("to a new nested place creates the way")
        << QByteArray(menus + "<Move><Old>A/Inner</Old><New>X/Y</New></Move>") << "R{A(1.desktop);B(2.desktop);X{Y}}";
    // The rules of A go in front of those of B, so A's Include of 1.desktop runs first and B's
    // Exclude then takes it out again. The submenu Inner comes along unharmed.
    QTest::newRow("onto an existing menu: merged, the destination's own settings win")
        << QByteArray(menus + "<Move><Old>A</Old><New>B</New></Move>") << "R{B(2.desktop){Inner}}";
    // Nothing is moved, and the destination C must not be left behind as an empty menu either.
    QTest::newRow("old menu that does not exist") << QByteArray(menus + "<Move><Old>Z</Old><New>C</New></Move>")
                                                 << "R{A(1.desktop){Inner};B(2.desktop)}";
    // Empty parts of a path count for nothing: "/A/" is A and "C//D/" is C/D.
    QTest::newRow("stray slashes in the paths")
        << QByteArray(menus + "<Move><Old>/A/</Old><New>C//D/</New></Move>") << "R{B(2.desktop);C{D(1.desktop){Inner}}}";
    QTest::newRow("empty New is ignored") << QByteArray(menus + "<Move><Old>A</Old><New></New></Move>")
                                         << "R{A(1.desktop){Inner};B(2.desktop)}";
    // Neither Z nor Q has any effect: had the first Old counted, nothing would move, and had the
    // first New counted, the menu would be called Q.
    QTest::newRow("last Old and New count") << QByteArray(menus + "<Move><Old>Z</Old><Old>A</Old><New>Q</New><New>C</New></Move>")
                                           << "R{B(2.desktop);C(1.desktop){Inner}}";
}

void ZoVFolderMenuTest::moves()
{
    QFETCH(QByteArray, moves);
    QFETCH(QString, expected);
    ZoTestEnvironment env;
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("1.desktop"), desktopFile("A;"));
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("2.desktop"), desktopFile("A;"));
    env.writeFile(QStringLiteral("usr/share/desktop-directories/a.directory"), "[Desktop Entry]\n");
    env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>R</Name><DefaultAppDirs/><DefaultDirectoryDirs/>" + moves));
    StandInSource source;
    VFolderMenu menu(&source);
    const MenuNode *root = menu.buildMenuTree(QStringLiteral("applications.menu"));
    QCOMPARE(describe(root), expected);
    // describe() doesn't show directory files, so this row gets a check of its own. It is chosen
    // by the text of its name: whoever renames the row must change it here too, or the check
    // silently stops running.
    if (QTest::currentDataTag() == QByteArray("onto an existing menu: merged, the destination's own settings win")) {
        // The destination had no directory file, so it takes the moved menu's; its exclusion
        // of 1.desktop keeps that application out.
        QCOMPARE(nodeAt(root, QStringLiteral("B"))->directoryFile,
                 env.dataDir() + QStringLiteral("/desktop-directories/a.directory"));
    }
}

void ZoVFolderMenuTest::legacyDirectoryKeepsDeletedMenusDeleted()
{
    ZoTestEnvironment env;
    // Without categories a file in a legacy directory becomes an item of the legacy menu;
    // categorized.desktop below has one and must stay out.
    env.writeFile(QStringLiteral("etc/xdg/menus/legacy/old.desktop"), desktopFile(""));
    env.writeFile(QStringLiteral("etc/xdg/menus/legacy/Tools/tool.desktop"), desktopFile(""));
    env.writeFile(QStringLiteral("etc/xdg/menus/legacy/Tools/categorized.desktop"), desktopFile("Utility;"));
    // The legacy directory has a Tools of its own, which meets the Tools that the menu file marks
    // as deleted. Joining the two must keep the mark, and so must adding old.desktop to Old.
    env.writeFile(QLatin1String(SystemMenu),
                  menuFile("<Name>R</Name><Menu><Name>Old</Name><Deleted/><Menu><Name>Tools</Name><Deleted/></Menu>"
                           "<LegacyDir>legacy</LegacyDir></Menu>"));
    StandInSource source;
    VFolderMenu menu(&source);
    const MenuNode *root = menu.buildMenuTree(QStringLiteral("applications.menu"));
    // Applications with categories are in the pool, not in the legacy menu.
    QCOMPARE(describe(root), QStringLiteral("R{Old!(old.desktop){Tools!(tool.desktop)}}"));
}

void ZoVFolderMenuTest::legacyItemsFollowTheWinningCopy_data()
{
    QTest::addColumn<QByteArray>("userCopy");
    QTest::addColumn<QString>("expected");
    QTest::newRow("a later copy replaces the legacy one in the legacy menu") << desktopFile("") << "user";
    QTest::newRow("a later Hidden copy removes it from the legacy menu") << desktopFile("", "Hidden=true\n") << QString();
}

void ZoVFolderMenuTest::legacyItemsFollowTheWinningCopy()
{
    QFETCH(QByteArray, userCopy);
    QFETCH(QString, expected);
    ZoTestEnvironment env;
    env.writeFile(QStringLiteral("etc/xdg/menus/legacy/Tools/tool.desktop"), desktopFile(""));
    // Has the same id as the legacy file: the id of legacy/Tools/tool.desktop carries no directory
    // name, whereas in an application directory it would be Tools-tool.desktop.
    env.writeFile(QLatin1String(UserApps) + QLatin1String("tool.desktop"), userCopy);
    // The legacy directory is read first, the user's directory after it.
    env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>R</Name><LegacyDir>legacy</LegacyDir><DefaultAppDirs/>"));
    StandInSource source;
    VFolderMenu menu(&source);
    const MenuNode *tools = nodeAt(menu.buildMenuTree(QStringLiteral("applications.menu")), QStringLiteral("Tools"));
    // The menu must exist in both rows; a removed application leaves it empty but does not take it
    // away.
    QVERIFY(tools);
    // The item was put into Tools while the legacy directory was read, before the Hidden copy was
    // known, so it has to be taken out again afterwards.
    if (expected.isEmpty()) {
        QVERIFY(tools->items.isEmpty());
        QVERIFY(source.registered.isEmpty());
        return;
    }
    QCOMPARE(ids(tools), QStringLiteral("tool.desktop"));
    // The menu was filled from the legacy file first; its item must be exchanged for the later
    // copy and not merely share its id.
    QCOMPARE(tools->items.value(QStringLiteral("tool.desktop"))->entryPath(),
             env.dataHome() + QStringLiteral("/applications/tool.desktop"));
    QCOMPARE(source.registered, QStringList{QStringLiteral("tool.desktop")});
}

void ZoVFolderMenuTest::parseLayout_data()
{
    QTest::addColumn<QByteArray>("xml");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("warns"); // missing Merge

    // The tokens are a plain id for a Filename, ":S" for a Separator, "/" and the name for a
    // Menuname, and ":M", ":F" and ":A" for a Merge of menus, files or all.
    QTest::newRow("items in order") << QByteArray("<Layout><Filename>a.desktop</Filename><Separator/><Menuname>Sub</Menuname>"
                                                  "<Merge type=\"menus\"/><Merge type=\"files\"/><Merge type=\"all\"/></Layout>")
                                    << tokens("a.desktop|:S|/Sub|:M|:F|:A") << false;
    QTest::newRow("Menuname with options")
        << QByteArray("<Layout><Menuname show_empty=\"true\" inline=\"false\">Games</Menuname><Merge type=\"all\"/></Layout>")
        << tokens("/Games|:OME NI |:A") << false;
    // The attributes are written in the reverse order on purpose: the token has a fixed order
    // whatever the file says. IL[4] is the inline_limit, NIH stands for inline_header="false" and
    // IA for inline_alias="true".
    QTest::newRow("every option in order")
        << QByteArray("<Layout><Menuname inline_alias=\"true\" inline_header=\"false\" inline_limit=\"4\" inline=\"true\" "
                      "show_empty=\"false\">G</Menuname><Merge type=\"all\"/></Layout>")
        << tokens("/G|:ONME I IL[4] NIH IA|:A") << false;
    // A switch takes only "true" or "false" and the limit only a number. If no option yields
    // anything, the ":O" token is left out too, and so inline_alias="false" adds nothing either.
    QTest::newRow("bad option values add nothing")
        << QByteArray("<Layout><Menuname show_empty=\"yes\" inline=\"1\" inline_limit=\"many\" inline_header=\"x\" "
                      "inline_alias=\"false\">G</Menuname><Merge type=\"all\"/></Layout>")
        << tokens("/G|:A") << false;
    // Here the options belong to the layout as a whole, not to a menu named in it, so their token
    // is the first of the list.
    QTest::newRow("DefaultLayout options come first")
        << QByteArray("<DefaultLayout inline=\"true\" inline_limit=\"6\"><Merge type=\"menus\"/></DefaultLayout>")
        << tokens(":OI IL[6] |:M") << false;
    QTest::newRow("options of a Layout are not read")
        << QByteArray("<Layout inline=\"true\"><Merge type=\"menus\"/></Layout>") << tokens(":M") << false;
    // Gives no token, yet satisfies the demand for a Merge: no warning comes and no ":M" and ":F"
    // are appended, unlike in the next row.
    QTest::newRow("unknown Merge type counts as a Merge")
        << QByteArray("<Layout><Filename>a</Filename><Merge type=\"other\"/></Layout>") << tokens("a") << false;
    QTest::newRow("without Merge: menus and files appended, one warning")
        << QByteArray("<Layout><Filename>a</Filename><Separator/></Layout>") << tokens("a|:S|:M|:F") << true;
    // Has no Merge either, so it is treated like the row above and does not mean a menu that shows
    // nothing.
    QTest::newRow("empty Layout") << QByteArray("<Layout/>") << tokens(":M|:F") << true;
}

void ZoVFolderMenuTest::parseLayout()
{
    QFETCH(QByteArray, xml);
    QFETCH(QStringList, expected);
    QFETCH(bool, warns);
    // parseLayout() is static and needs only an element, so this test does without an environment
    // and without an engine.
    QDomDocument doc;
    QVERIFY(doc.setContent(xml));
    if (warns) {
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                               "contains a Layout or DefaultLayout tag without the mandatory Merge tag")));
    }
    QCOMPARE(VFolderMenu::parseLayout(doc.documentElement()), expected);
}

void ZoVFolderMenuTest::watchedDirectoriesDropOnlyRealDescendants()
{
    ZoTestEnvironment env;
    const QByteArray root = QFile::encodeName(env.root());
    // "apps/sub" really lies below "apps", while "apps-extra" only begins with the same letters.
    // Comparing the paths without a slash at the end would drop both.
    for (const char *dir : {"apps", "apps/sub", "apps-extra"}) {
        QVERIFY(QDir().mkpath(env.root() + QLatin1Char('/') + QLatin1String(dir)));
    }
    env.writeFile(QLatin1String(SystemMenu), menuFile("<AppDir>" + root + "/apps</AppDir><AppDir>" + root
                                                      + "/apps/sub</AppDir><AppDir>" + root + "/apps-extra</AppDir>"));
    StandInSource source;
    VFolderMenu menu(&source);
    menu.buildMenuTree(QStringLiteral("applications.menu"));
    // The order is that of the texts: "apps-extra/" comes before "apps/" because "-" sorts before
    // "/".
    QCOMPARE(menu.watchedDirectories(),
             (QStringList{env.root() + QStringLiteral("/apps-extra/"), env.root() + QStringLiteral("/apps/"),
                          env.configDir() + QStringLiteral("/menus")}));
}

void ZoVFolderMenuTest::tracePrintsTheDecisions()
{
    ZoTestEnvironment env;
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("x.desktop"), desktopFile("A;"));
    env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>R</Name><DefaultAppDirs/><Menu><Name>M</Name>"
                                                      "<Include><Category>A</Category></Include>"
                                                      "<Exclude><Filename>x.desktop</Filename></Exclude></Menu>"));
    StandInSource source;
    VFolderMenu menu(&source);
    // Set before the tree is built, since the trace is printed while the rules run.
    menu.setTraceId(QStringLiteral("x.desktop"));
    // The trace goes to standard output and not through Qt's messages, so ignoreMessage() and
    // WarningCounter would not see it.
    const QByteArray output = captureStdout([&menu] { menu.buildMenuTree(QStringLiteral("applications.menu")); });
    // INCL and EXCL count whether the traced id is among the included or the excluded items. The
    // Include takes it in (1 and 0) and the Exclude moves it over (0 and 1), so it is never
    // counted on both sides. The root has no rules and prints nothing.
    QCOMPARE(output, QByteArray("M: Before <Include> INCL 0 EXCL 0\n"
                                "M: After <Include> INCL 1 EXCL 0\n"
                                "M: Before <Exclude> INCL 1 EXCL 0\n"
                                "M: After <Exclude> INCL 0 EXCL 1\n"));
}

void ZoVFolderMenuTest::passesDumpTheirState()
{
    ZoTestEnvironment env;
    QVERIFY(env.copyFixture(QStringLiteral("menu-realistic"), QString()));
    StandInSource source;
    VFolderMenu menu(&source);
    // The test only names this directory and does not make it.
    const QString dumps = env.root() + QStringLiteral("/dumps");
    menu.setDumpDirectory(dumps);
    menu.buildMenuTree(QStringLiteral("applications.menu"));
    // The names begin with the number of the pass, so sorting by name lists them in running order,
    // which makes the failure messages below readable.
    const QStringList files = QDir(dumps).entryList(QDir::Files, QDir::Name);
    QVERIFY2(files.contains(QStringLiteral("02-expandMenus.xml")), qPrintable(files.join(QLatin1Char(' '))));
    QFile tree(dumps + QStringLiteral("/09-layout.txt"));
    QVERIFY2(tree.open(QIODevice::ReadOnly), qPrintable(files.join(QLatin1Char(' '))));
    QVERIFY(tree.readAll().contains("[Office] dir="));
}

void ZoVFolderMenuTest::hostileMenus_data()
{
    // "scenario" selects the branch that writes the files, and "warning" is a part of the message
    // the engine must log. The legacy-link row expects no message: links found while listing a
    // directory are passed over quietly.
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("warning");
    QTest::newRow("a file that merges itself") << "self" << "merges itself";
    QTest::newRow("files that merge each other") << "mutual" << "merges itself";
    QTest::newRow("a MergeDir loop through a symbolic link") << "mergedir-link" << "merges itself";
    QTest::newRow("merges that double at every level") << "doubling" << "menu files merged; the rest is ignored";
    QTest::newRow("10 000 nested Menu elements") << "deep-file" << "nests elements deeper than";
    QTest::newRow("Menu elements nested through merges") << "deep-merge" << "Menus nested deeper than";
    QTest::newRow("a 50 MB menu file") << "huge" << "a menu file may have";
    QTest::newRow("a layout naming 100 000 items") << "long-layout" << "names more than";
    QTest::newRow("deeply nested rules") << "deep-rules" << "Rules nested deeper than";
    QTest::newRow("a Move into 100 000 levels") << "deep-move" << "paths are deeper than";
    QTest::newRow("a symbolic-link loop in a legacy directory") << "legacy-link" << QString();
    QTest::newRow("100 000 menus") << "many-menus" << "menus; the rest is ignored";
    QTest::newRow("300 000 rules") << "many-rules" << "rules evaluated; the rest select nothing";
    QTest::newRow("2000 application directories") << "many-appdirs" << "application and legacy directories";
    QTest::newRow("300 directory-file directories") << "many-directorydirs" << "directory-file directories in effect";
}

void ZoVFolderMenuTest::hostileMenus()
{
    QFETCH(QString, scenario);
    QFETCH(QString, warning);
    ZoTestEnvironment env;
    const QString menus = env.configDir() + QStringLiteral("/menus/");
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("app.desktop"), desktopFile("A;"));
    // Part of every scenario that can be parsed. Kept with its one application shows that a limit
    // cuts off only the excess and leaves the rest of the menu working.
    const QByteArray appDirs = "<DefaultAppDirs/><Menu><Name>Kept</Name><Include><All/></Include></Menu>";
    // The usual outcome. A branch changes it where the excess leaves a trace of its own, and
    // clears it where the exact shape of what is left is not compared.
    QString expected = QStringLiteral("R{Kept(app.desktop)}");

    if (scenario == QLatin1String("self")) {
        env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>R</Name>" + appDirs + "<MergeFile>applications.menu</MergeFile>"));
    } else if (scenario == QLatin1String("mutual")) {
        env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>R</Name>" + appDirs + "<MergeFile>a.menu</MergeFile>"));
        env.writeFile(QStringLiteral("etc/xdg/menus/a.menu"), menuFile("<MergeFile>b.menu</MergeFile>"));
        env.writeFile(QStringLiteral("etc/xdg/menus/b.menu"), menuFile("<MergeFile>a.menu</MergeFile>"));
    } else if (scenario == QLatin1String("mergedir-link")) {
        env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>R</Name>" + appDirs + "<MergeDir>loop</MergeDir>"));
        // "again" is resolved relative to the directory of x.menu and leads back to it through the
        // link, so the same file would come up again and again under an ever longer path. Only
        // comparing what the paths really point to can end this.
        env.writeFile(QStringLiteral("etc/xdg/menus/loop/x.menu"), menuFile("<MergeDir>again</MergeDir>"));
        QVERIFY(QFile::link(menus + QStringLiteral("loop"), menus + QStringLiteral("loop/again")));
    } else if (scenario == QLatin1String("doubling")) {
        env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>R</Name>" + appDirs + "<MergeFile>f0.menu</MergeFile>"));
        // Every file merges the next one twice, so f1 would be read 2 times, f2 4 times and f23
        // 8388608 times. No file ever merges itself, so the loop check can't help and only a limit
        // on the number of merges does.
        for (int i = 0; i < 24; ++i) {
            const QByteArray next = "<MergeFile>f" + QByteArray::number(i + 1) + ".menu</MergeFile>";
            env.writeFile(QStringLiteral("etc/xdg/menus/f%1.menu").arg(i), menuFile(next + next));
        }
    } else if (scenario == QLatin1String("deep-file")) {
        // Balanced and well-formed; a reader that calls itself for each level could run out of
        // stack on it.
        env.writeFile(QLatin1String(SystemMenu), QByteArray("<Menu>").repeated(10000) + QByteArray("</Menu>").repeated(10000));
        // The root file is refused as a whole, so a load error comes in addition to the message
        // about the nesting that the row names.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Load error")));
        expected.clear();
    } else if (scenario == QLatin1String("deep-merge")) {
        // Each file stays well within the nesting allowed per file; the merges add up.
        const QByteArray nest = QByteArray("<Menu><Name>n</Name>").repeated(100);
        const QByteArray close = QByteArray("</Menu>").repeated(100);
        // The merge stands in the innermost of the 100 menus, so the three files together reach
        // 300 levels.
        env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>R</Name>" + appDirs + nest + "<MergeFile>m1.menu</MergeFile>" + close));
        env.writeFile(QStringLiteral("etc/xdg/menus/m1.menu"), menuFile(nest + "<MergeFile>m2.menu</MergeFile>" + close));
        env.writeFile(QStringLiteral("etc/xdg/menus/m2.menu"), menuFile(nest + close));
        expected.clear();
    } else if (scenario == QLatin1String("huge")) {
        QByteArray body = "<Name>R</Name>" + appDirs;
        const QByteArray filler = "<!-- " + QByteArray(1000, 'x') + " -->\n";
        // Each filler has 1010 bytes, which makes 51712000 bytes in all. They are nothing but
        // comments, so the size is the only thing that can be objected to.
        body += filler.repeated(50 * 1024);
        env.writeFile(QStringLiteral("etc/xdg/menus/huge.menu"), menuFile(body));
        env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>R</Name>" + appDirs + "<MergeFile>huge.menu</MergeFile>"));
    } else if (scenario == QLatin1String("long-layout")) {
        QByteArrayList items;
        for (int i = 0; i < 100000; ++i) {
            items.append("<Filename>a" + QByteArray::number(i) + "</Filename>");
        }
        // The Merge comes after all the names, so cutting the list short must not lose it; the
        // check at the end looks for it.
        const QByteArray layout = "<Layout>" + items.join() + "<Merge type=\"files\"/></Layout>";
        env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>R</Name>" + appDirs + layout));
    } else if (scenario == QLatin1String("deep-rules")) {
        // The All in the middle would select everything. Beyond the permitted depth a rule selects
        // nothing, hence the empty Deep in the expected tree.
        const QByteArray rule = QByteArray("<Or>").repeated(200) + "<All/>" + QByteArray("</Or>").repeated(200);
        env.writeFile(QLatin1String(SystemMenu),
                      menuFile("<Name>R</Name>" + appDirs + "<Menu><Name>Deep</Name><Include>" + rule + "</Include></Menu>"));
        expected = QStringLiteral("R{Kept(app.desktop);Deep}");
    } else if (scenario == QLatin1String("deep-move")) {
        // Gives 100001 path components, each of which would become a menu. The whole move is
        // dropped, not shortened, so Kept stays where it is and the usual tree is expected.
        const QByteArray path = QByteArray("a/").repeated(100000) + "b";
        env.writeFile(QLatin1String(SystemMenu),
                      menuFile("<Name>R</Name>" + appDirs + "<Move><Old>Kept</Old><New>" + path + "</New></Move>"));
    } else if (scenario == QLatin1String("many-menus")) {
        QByteArrayList parts;
        for (int i = 0; i < 100000; ++i) {
            parts.append("<Menu><Name>m" + QByteArray::number(i) + "</Name></Menu>");
        }
        env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>R</Name>" + appDirs + parts.join()));
        expected.clear();
    } else if (scenario == QLatin1String("many-rules")) {
        env.writeFile(QLatin1String(SystemMenu),
                      menuFile("<Name>R</Name>" + appDirs + "<Include>" + QByteArray("<All/>").repeated(300000) + "</Include>"));
        // The root's rules run first and use up the budget, so Kept's rule selects nothing.
        expected = QStringLiteral("R(app.desktop){Kept}");
    } else if (scenario == QLatin1String("many-appdirs") || scenario == QLatin1String("many-directorydirs")) {
        // The two scenarios differ in tag and count only. The default application directory comes
        // before all of these in the file, so it is within the limit and app.desktop is still
        // found.
        const QByteArray tag = scenario == QLatin1String("many-appdirs") ? "AppDir" : "DirectoryDir";
        const int count = scenario == QLatin1String("many-appdirs") ? 2000 : 300;
        QByteArrayList parts;
        for (int i = 0; i < count; ++i) {
            // The directories really exist, so that none of them drops out as missing before the
            // limit is reached.
            QVERIFY(QDir().mkpath(env.root() + QStringLiteral("/dirs/%1").arg(i)));
            parts.append("<" + tag + ">" + QFile::encodeName(env.root()) + "/dirs/" + QByteArray::number(i) + "</" + tag + ">");
        }
        env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>R</Name>" + appDirs + parts.join()));
    } else if (scenario == QLatin1String("legacy-link")) {
        env.writeFile(QStringLiteral("etc/xdg/menus/legacy/sub/tool.desktop"), desktopFile(""));
        // One link leads back up to the directory itself and would never end; the other gives
        // "sub" a second name. "zlink" sorts after "sub", so the real directory is met first and
        // keeps its place.
        QVERIFY(QFile::link(menus + QStringLiteral("legacy"), menus + QStringLiteral("legacy/sub/up")));
        QVERIFY(QFile::link(menus + QStringLiteral("legacy/sub"), menus + QStringLiteral("legacy/zlink")));
        env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>R</Name>" + appDirs + "<LegacyDir>legacy</LegacyDir>"));
        // The loop back up and the second way into "sub" give no submenus.
        expected = QStringLiteral("R{Kept(app.desktop tool.desktop);sub(tool.desktop)}");
    }
    if (!warning.isEmpty()) {
        // Has to be announced before the engine runs. The test fails if the message doesn't come,
        // so a limit that is no longer reached is noticed too.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QRegularExpression::escape(warning)));
    }

    QElapsedTimer timer;
    timer.start();
    StandInSource source;
    VFolderMenu menu(&source);
    const MenuNode *root = menu.buildMenuTree(QStringLiteral("applications.menu"));
    QVERIFY(root);
    if (!expected.isEmpty()) {
        QCOMPARE(describe(root), expected);
    }
    if (scenario == QLatin1String("long-layout")) {
        // The list is cut far below the 100000 names, yet its last token is still the one for the
        // remaining files.
        QVERIFY(root->layoutList.size() <= 4097);
        QCOMPARE(root->layoutList.constLast(), QStringLiteral(":F"));
    } else if (scenario == QLatin1String("deep-merge")) {
        // The nested menus come after Kept, so taking the last child each time goes down the long
        // branch. Without a limit for the merged whole the three files would give 300 levels.
        int depth = 0;
        for (const MenuNode *node = root; !node->subMenus.empty(); node = node->subMenus.back().get()) {
            ++depth;
        }
        QVERIFY2(depth < 200, QByteArray::number(depth));
    }
    // Every application still reaches the builder.
    QVERIFY(source.registered.contains(QStringLiteral("app.desktop")));
}

void ZoVFolderMenuTest::symlinkLoopsInApplicationDirectories()
{
    ZoTestEnvironment env;
    const QString apps = env.dataDir() + QStringLiteral("/applications");
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("office/writer.desktop"), desktopFile("Office;"));
    // Following these links would give endless ids such as office-loop-office-writer.desktop and,
    // through the second link, the extra id alias-writer.desktop.
    QVERIFY(QFile::link(apps, apps + QStringLiteral("/office/loop")));
    QVERIFY(QFile::link(apps + QStringLiteral("/office"), apps + QStringLiteral("/alias")));
    env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>R</Name><DefaultAppDirs/><Include><All/></Include>"));
    StandInSource source;
    VFolderMenu menu(&source);
    // Linked directories are not entered: ids follow the real tree only.
    QCOMPARE(describe(menu.buildMenuTree(QStringLiteral("applications.menu"))), QStringLiteral("R(office-writer.desktop)"));
}

// What an application directory's listing reads: desktop files (through links too) and
// directories, sorted by name; not hidden entries, other files, dangling links or FIFOs.
void ZoVFolderMenuTest::applicationDirectoryListsItsKindsOfEntries()
{
    ZoTestEnvironment env;
    const QString apps = env.dataDir() + QStringLiteral("/applications");
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("b.desktop"), desktopFile("A;"));
    // Has the same id as a/c.desktop below, because the slash of the subdirectory is written as
    // "-" in an id.
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("a-c.desktop"), desktopFile("A;"));
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("a/c.desktop"), desktopFile("A;"));
    // A directory whose name ends like a desktop file must be entered and not read as a file.
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("tools.desktop/t.desktop"), desktopFile("A;"));
    env.writeFile(QLatin1String(SystemApps) + QLatin1String(".hidden.desktop"), desktopFile("A;"));
    env.writeFile(QLatin1String(SystemApps) + QLatin1String(".hiddendir/h.desktop"), desktopFile("A;"));
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("notes.txt"), desktopFile("A;"));
    env.writeFile(QStringLiteral("elsewhere/target.desktop"), desktopFile("A;"));
    QVERIFY(QFile::link(env.root() + QStringLiteral("/elsewhere/target.desktop"), apps + QStringLiteral("/linked.desktop")));
    QVERIFY(QFile::link(apps + QStringLiteral("/missing"), apps + QStringLiteral("/dangling.desktop")));
    // Opening a FIFO for reading waits until somebody writes to it, so a listing that took it for
    // a file would hang the test here and not just add an id.
    QCOMPARE(::mkfifo(QFile::encodeName(apps + QStringLiteral("/fifo.desktop")).constData(), 0600), 0);
    env.writeFile(QLatin1String(SystemMenu), menuFile("<Name>R</Name><DefaultAppDirs/><Include><All/></Include>"));
    StandInSource source;
    VFolderMenu menu(&source);
    const MenuNode *root = menu.buildMenuTree(QStringLiteral("applications.menu"));
    // Names are read in the order a, a-c.desktop, b.desktop, linked.desktop, tools.desktop, which
    // gives a-c.desktop twice in a row. The hidden entries, notes.txt, the dangling link and the
    // FIFO must not even be asked for.
    QCOMPARE(source.created, (QStringList{QStringLiteral("a-c.desktop"), QStringLiteral("a-c.desktop"), QStringLiteral("b.desktop"),
                                          QStringLiteral("linked.desktop"), QStringLiteral("tools.desktop-t.desktop")}));
    // Of the two copies of one id the later in name order wins ("a" before "a-c.desktop"); a
    // link keeps its own path.
    QCOMPARE(root->items.value(QStringLiteral("a-c.desktop"))->entryPath(), apps + QStringLiteral("/a-c.desktop"));
    QCOMPARE(root->items.value(QStringLiteral("linked.desktop"))->entryPath(), apps + QStringLiteral("/linked.desktop"));
}

// Directories listed ahead of the engine (as the builder lists the default application
// directories while it reads other files first) give exactly the tree and the reading order of
// directories the engine lists itself: nested and linked directories, a user's copy, an
// application directory outside the default ones, and one scanned twice.
void ZoVFolderMenuTest::directoriesListedAheadGiveTheSameTree()
{
    ZoTestEnvironment env;
    const QString apps = env.dataDir() + QStringLiteral("/applications");
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("b.desktop"), desktopFile("A;"));
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("a-c.desktop"), desktopFile("A;"));
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("a/c.desktop"), desktopFile("A;"));
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("a/deeper/d.desktop"), desktopFile("B;"));
    env.writeFile(QLatin1String(SystemApps) + QLatin1String(".hiddendir/h.desktop"), desktopFile("A;"));
    env.writeFile(QLatin1String(SystemApps) + QLatin1String("notes.txt"), desktopFile("A;"));
    QVERIFY(QFile::link(apps + QStringLiteral("/a"), apps + QStringLiteral("/alias")));
    QVERIFY(QFile::link(apps, apps + QStringLiteral("/a/loop")));
    // Moves b.desktop to category B, so the menu that holds it tells which of the copies won.
    env.writeFile(QLatin1String(UserApps) + QLatin1String("b.desktop"), desktopFile("B;"));
    env.writeFile(QLatin1String(UserApps) + QLatin1String("gone.desktop"), desktopFile("", "Hidden=true\n"));
    env.writeFile(QStringLiteral("opt/apps/o.desktop"), desktopFile("B;"));
    // The system's application directory is named twice, by DefaultAppDirs and again right after
    // it. Listings made ahead must serve the second scan as well as the first.
    env.writeFile(QLatin1String(SystemMenu),
                  menuFile("<Name>R</Name><DefaultAppDirs/><AppDir>" + QFile::encodeName(apps) + "</AppDir><AppDir>"
                           + QFile::encodeName(env.root()) + "/opt/apps</AppDir><Include><Category>A</Category></Include>"
                           "<Menu><Name>B</Name><Include><Category>B</Category></Include></Menu>"));

    // Builds once more from the same files with a source and an engine of its own. The result has
    // the tree, the ids in reading order and the registered ids with their paths, so a difference
    // in order shows even when the trees are equal.
    auto build = [](const std::shared_ptr<ZoMenuDirListings> &listings) {
        StandInSource source;
        VFolderMenu menu(&source);
        menu.setDirectoryListings(listings);
        const QString tree = describe(menu.buildMenuTree(QStringLiteral("applications.menu")));
        QStringList registered;
        // The list is not const here, and a range-based loop over it could make a deep copy of it;
        // qAsConst() prevents that.
        for (const QString &id : qAsConst(source.registered)) {
            registered.append(id + QLatin1Char('=') + source.registeredPaths.value(id));
        }
        return QStringList{tree, source.created.join(QLatin1Char(' ')), registered.join(QLatin1Char(' '))};
    };
    const QStringList listedByTheEngine = build(nullptr);
    // The system directory, read again last, gives b.desktop its copy of highest precedence.
    QCOMPARE(listedByTheEngine.at(0), QStringLiteral("R(a-c.desktop b.desktop){B(a-deeper-d.desktop o.desktop)}"));
    // One of these directories does not exist, and opt/apps is left out on purpose, so that the
    // engine has to combine what it was given with what it lists itself.
    const std::shared_ptr<ZoMenuDirListings> listings =
        VFolderMenu::listDirectoriesAhead(QStringList{apps, env.dataHome() + QStringLiteral("/applications"),
                                                      env.root() + QStringLiteral("/missing")});
    QCOMPARE(build(listings), listedByTheEngine);
    // Used once: an engine given them again lists everything itself.
    QCOMPARE(build(listings), listedByTheEngine);
}

void ZoVFolderMenuTest::desktopFileSource_data()
{
    // Null and empty contents differ: for null the test writes no file at all.
    QTest::addColumn<QByteArray>("contents"); // null: no file
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("categories");
    QTest::addColumn<bool>("hidden");
    QTest::addColumn<bool>("noDisplay");

    QTest::newRow("plain application")
        << QByteArray("[Desktop Entry]\nType=Application\nName=Writer\nCategories=Office;WordProcessor;\n") << true
        << "Writer" << tokens("Office|WordProcessor") << false << false;
    // The file has a backslash before the first semicolon, so that one is part of the name "A;B"
    // and only the second one separates.
    QTest::newRow("escaped separator inside a category")
        << QByteArray("[Desktop Entry]\nName=X\nCategories=A\\;B;C\n") << true << "X" << tokens("A;B|C") << false << false;
    // The file has no NoDisplay line: a hidden application reports itself as not displayed as
    // well.
    QTest::newRow("Hidden is also not displayed")
        << QByteArray("[Desktop Entry]\nName=X\nHidden=true\n") << true << "X" << QStringList() << true << true;
    QTest::newRow("NoDisplay only") << QByteArray("[Desktop Entry]\nName=X\nNoDisplay=true\n") << true << "X"
                                    << QStringList() << false << true;
    // The test sets the current desktop to "Here", which OnlyShowIn does not list. That makes the
    // application undisplayed, but neither hidden nor invalid.
    QTest::newRow("not shown in the current desktop")
        << QByteArray("[Desktop Entry]\nName=X\nOnlyShowIn=Elsewhere;\n") << true << "X" << QStringList() << false << true;
    QTest::newRow("no Desktop Entry group") << QByteArray("[Other]\nName=X\n") << false << QString() << QStringList()
                                            << false << false;
    // Both questions must respect the group: the file is no application, and its Hidden key
    // doesn't make it a hidden one.
    QTest::newRow("Hidden outside the Desktop Entry group")
        << QByteArray("[Other]\nHidden=true\n") << false << QString() << QStringList() << false << false;
    QTest::newRow("missing file") << QByteArray() << false << QString() << QStringList() << false << false;
}

void ZoVFolderMenuTest::desktopFileSource()
{
    QFETCH(QByteArray, contents);
    QFETCH(bool, valid);
    QFETCH(QString, name);
    QFETCH(QStringList, categories);
    QFETCH(bool, hidden);
    QFETCH(bool, noDisplay);
    ZoTestEnvironment env;
    // Needed before the source looks at the file, since OnlyShowIn is judged by the current
    // desktop; otherwise the result would depend on the session that runs the test.
    env.setEnv("XDG_CURRENT_DESKTOP", "Here");
    const QString path = contents.isNull() ? env.root() + QStringLiteral("/missing.desktop")
                                           : env.writeFile(QStringLiteral("usr/share/applications/x.desktop"), contents);
    ZoMenuDesktopFileSource source;
    const ZoMenuApplicationPtr application = source.createApplication(path, QStringLiteral("x.desktop"));
    QCOMPARE(bool(application), valid);
    // Asked for every row, also where no application came of the file: it works from the path
    // alone and has to answer false for a missing file.
    QCOMPARE(ZoMenuDesktopFileSource::isHiddenDesktopFile(path), hidden);
    // In these rows the pointer is null, so the checks of its fields must not be reached.
    if (!valid) {
        return;
    }
    QCOMPARE(application->menuId(), QStringLiteral("x.desktop"));
    QCOMPARE(application->entryPath(), path);
    QCOMPARE(application->name(), name);
    QCOMPARE(application->categories(), categories);
    QCOMPARE(application->isHidden(), hidden);
    QCOMPARE(application->noDisplay(), noDisplay);
}

ZO_ISOLATED_TEST_MAIN(ZoVFolderMenuTest)
#include "tst_zovfoldermenu.moc"

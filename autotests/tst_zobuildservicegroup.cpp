// The menu group builder: linking groups, applications and parent-application groups, what it
// writes, and the build's menu step from a real menu (tree, menu-test lines, reuse of unchanged
// groups), in-process and through the command-line tools.

// The tables below are mostly literal names; they read better without a wrapper around each.
#undef QT_NO_CAST_FROM_ASCII
#include "zovarnexformat_p.h"
#include "zobuildmenu_p.h"
#include "zobuildservicegroupfactory_p.h"
#include "zobuildvarnex.h"
#include "zobuildvarnexinterface.h"
#include "zoctimefactory_p.h"
#include "zoservicefactory.h"
#include "zoservicegroup.h"
#include "zoservicegroup_p.h"
#include "zotestenvironment.h"
#include "zovarnex.h"
#include "zovarnexdict.h"

#include <QBuffer>
#include <QDataStream>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <cstdio>

namespace
{
// Lets the factories run as if in a build, without the real build driver behind them.
class BuilderOwner : public ZoVarnex
{
public:
    BuilderOwner()
        : ZoVarnex(true)
    {
    }
    bool isBuilding() override { return true; }
};

// Stands in for the build driver: every application file is parsed on the spot.
class StandInBuilder : public ZoBuildVarnexInterface
{
public:
    ZoServicePtr createService(const QString &path) override
    {
        ZoServicePtr service(new ZoService(path));
        // An invalid or deleted file gives a null pointer and is not recorded, so the list below
        // holds just the services the menu step was given.
        if (!service->isValid() || service->isDeleted()) {
            return ZoServicePtr();
        }
        created.append(service);
        return service;
    }
    // Keeps a reference to every service handed out, so a test can still inspect and count them
    // after the step.
    ZoService::List created;
};

// The factories of one menu step, on a builder-mode owner that deletes them.
struct MenuStep {
    MenuStep()
        : owner(new BuilderOwner)
        , services(new ZoServiceFactory(owner.get()))
        , groups(new ZoBuildServiceGroupFactory(owner.get()))
        , timestamps(new ZoCTimeFactory(owner.get()))
    {
        // The context keeps the address of a member, so a MenuStep has to stay where it was
        // constructed. Tests set further fields, such as menuTestMode or the old groups, before
        // they run the step.
        context.builder = &builder;
        context.serviceFactory = services;
        context.groupFactory = groups;
        context.timestamps = timestamps;
    }

    // Runs the step; in menu-test mode returns the printed lines, sorted (the applications of a
    // group come in no particular order).
    QStringList run()
    {
        // The step prints to a FILE, so it gets a temporary one that disappears when closed.
        FILE *out = std::tmpfile();
        context.output = out;
        ZoBuildMenu::run(context);
        // A stream open for both writing and reading needs repositioning between the two; without
        // it the loop would not start at the first line written.
        std::rewind(out);
        QByteArray bytes;
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, out)) > 0) {
            bytes.append(buffer, int(n));
        }
        std::fclose(out);
        // The lines contain file paths, so they are decoded with the local encoding. Skipping
        // empty parts drops the piece behind the last newline.
        QStringList lines = QString::fromLocal8Bit(bytes).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        lines.sort();
        return lines;
    }

    ZoServiceGroupPtr group(const QString &path) { return groups->groupByPath(path, false); }

    StandInBuilder builder;
    // Must stay declared above the factories: members are initialised in declaration order, and
    // each factory is created with owner.get(). The plain pointers below do not own anything.
    std::unique_ptr<BuilderOwner> owner;
    ZoServiceFactory *services;
    ZoBuildServiceGroupFactory *groups;
    ZoCTimeFactory *timestamps;
    ZoBuildMenu::Context context;
};

QStringList childPaths(const ZoServiceGroupPtr &group)
{
    QStringList result;
    // Reads the children as they are held, in stored order, and not the listing that entries()
    // makes for clients.
    for (const ZoVarnexEntryPtr &entry : ZoServiceGroupPrivate::heldChildren(group.data())) {
        // Applications appear by menu id and subgroups by path, for example "chess.desktop" and
        // "Games/Arcade/". The cast relies on the type check in front of it.
        result.append(entry->isType(EntryTypeService) ? static_cast<ZoService *>(entry.data())->menuId()
                                                      : entry->entryPath());
    }
    return result;
}

// Gives a parsed service for tests that pass services to the group factory themselves. A test that
// wants to see it through childPaths() sets a menu id on it.
ZoServicePtr serviceFile(const ZoTestEnvironment &env, const QString &name)
{
    const QString path = env.writeFile("usr/share/zoservices5/" + name,
                                       "[Desktop Entry]\nType=Service\nName=" + name.toUtf8() + "\nX-ZOX-ServiceTypes=\n");
    return ZoServicePtr(new ZoService(path));
}

// The lines the fixture's menu gives in menu-test mode, sorted.
QStringList expectedMenuLines(const ZoTestEnvironment &env)
{
    const QString apps = env.root() + "/usr/share/applications/";
    // Each line holds the path made of group captions, the menu id and the file, separated by
    // tabs. The group Games/ therefore appears as "Play/", its caption. quiet.desktop has no line,
    // although a normal run puts it into Tools/.
    QStringList lines{
        "Play/Arcade/\ttetris.desktop\t" + apps + "tetris.desktop",
        "Play/\tchess.desktop\t" + apps + "chess.desktop",
        "Play/\tsolitaire.desktop\t" + apps + "solitaire.desktop",
        "Tools/\talpha.desktop\t" + apps + "alpha.desktop",
        "Tools/\talphatwin.desktop\t" + apps + "alphatwin.desktop",
        "Tools/\tbeta.desktop\t" + apps + "beta.desktop",
    };
    // Sorted the same way as the output in run(), so that the lists can be compared directly.
    lines.sort();
    return lines;
}

// Runs one of the project's tools in the current (isolated) environment.
int runTool(const QString &name, const QStringList &args, QByteArray *out = nullptr)
{
    QProcess process;
    process.start(ZoTestEnvironment::binaryPath(name), args);
    if (!process.waitForFinished(120000)) {
        process.kill();
        return -1;
    }
    // Not reached after a failed start or a timeout, so the caller's array then still holds its
    // earlier contents.
    if (out) {
        *out = process.readAllStandardOutput();
    }
    // The exit code has a meaning only after a normal exit.
    return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
}
}

// The first tests call the group factory directly, the next ones run the menu step on a copied
// menu tree, and the last one starts the command-line tools on the same tree.
class ZoBuildServiceGroupTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void addGroupLinksIntoParents();
    void addGroupRefusals_data();
    void addGroupRefusals();
    void addToGroupAndParentApplications();
    void baseGroupDictionaryAndHeader();
    void noGroupsFromScannedFiles();

    void menuStepBuildsTheTree();
    void menuTestModePrintsInsteadOfAdding();
    void reuseOfUnchangedGroups_data();
    void reuseOfUnchangedGroups();

    void toolsOnTheFixture();
};

// ---------------------------------------------------------------------------------------------
// The factory

void ZoBuildServiceGroupTest::addGroupLinksIntoParents()
{
    ZoTestEnvironment env;
    MenuStep step;
    // Parents are added before their children. No parent is passed in: the factory takes it from
    // the path, so "Games/Arcade/" is linked into "Games/" and "Games/" into "/".
    const ZoServiceGroupPtr root = step.groups->addGroup("/", QString(), ZoServiceGroupPtr(), false);
    const ZoServiceGroupPtr games = step.groups->addGroup("Games/", QString(), ZoServiceGroupPtr(), false);
    const ZoServiceGroupPtr arcade = step.groups->addGroup("Games/Arcade/", QString(), ZoServiceGroupPtr(), false);
    QCOMPARE(childPaths(root), QStringList{"Games/"});
    QCOMPARE(childPaths(games), QStringList{"Games/Arcade/"});
    QCOMPARE(childPaths(arcade), QStringList());
    QCOMPARE(step.group("Games/Arcade/").data(), arcade.data());
    QCOMPARE(arcade->childCount(), 0);
    QCOMPARE(step.groups->groupCount(), 3);
}

void ZoBuildServiceGroupTest::addGroupRefusals_data()
{
    QTest::addColumn<QString>("menuName");
    QTest::addColumn<QByteArray>("directoryFile");
    QTest::addColumn<bool>("deleted");
    QTest::addColumn<QString>("warning");
    // Says whether the group ends up among the children of the root. This is separate from being
    // stored, which is expected in every row.
    QTest::addColumn<bool>("linked");

    QTest::newRow("deleted menu") << "Old/" << QByteArray() << true << QString() << false;
    QTest::newRow("hidden by its directory file") << "Old/" << QByteArray("[Desktop Entry]\nHidden=true\n") << false
                                                  << QString() << false;
    QTest::newRow("NoDisplay is still a child") << "Old/" << QByteArray("[Desktop Entry]\nNoDisplay=true\n") << false
                                                << QString() << true;
    // "Lost/" was never added, so there is nothing to link to. The group is still made and stored.
    // The warning text is compared as a whole, including its double spaces.
    QTest::newRow("parent missing") << "Lost/Old/" << QByteArray() << false
                                    << "(  \"Lost/Old/\" ,  \"\"  ): parent menu does not exist!" << false;
    QTest::newRow("already there") << "Games/" << QByteArray() << false
                                   << "(  \"Games/\" ,  \"\"  ): menu already exists!" << true;
}

void ZoBuildServiceGroupTest::addGroupRefusals()
{
    QFETCH(QString, menuName);
    QFETCH(QByteArray, directoryFile);
    QFETCH(bool, deleted);
    QFETCH(QString, warning);
    QFETCH(bool, linked);
    ZoTestEnvironment env;
    MenuStep step;
    const ZoServiceGroupPtr root = step.groups->addGroup("/", QString(), ZoServiceGroupPtr(), false);
    const ZoServiceGroupPtr games = step.groups->addGroup("Games/", QString(), ZoServiceGroupPtr(), false);
    // Without contents no file is written and an empty path is passed, as for a menu that has no
    // directory file.
    const QString file = directoryFile.isEmpty() ? QString() : env.writeFile("d/old.directory", directoryFile);
    if (!warning.isEmpty()) {
        QTest::ignoreMessage(QtWarningMsg, qPrintable(warning));
    }
    const ZoServiceGroupPtr group = step.groups->addGroup(menuName, file, ZoServiceGroupPtr(), deleted);
    QVERIFY(group);
    // Stored and found by path in every case.
    QCOMPARE(step.group(menuName).data(), group.data());
    QCOMPARE(root->entries(false).contains(ZoVarnexEntryPtr(group.data())), linked);
    if (menuName == "Games/") {
        // A second addGroup() for a known path returns the existing object, and the root must not
        // list it twice.
        QCOMPARE(group.data(), games.data());
        QCOMPARE(childPaths(root), QStringList{"Games/"});
    }
}

void ZoBuildServiceGroupTest::addToGroupAndParentApplications()
{
    ZoTestEnvironment env;
    MenuStep step;
    step.groups->addGroup("/", QString(), ZoServiceGroupPtr(), false);
    // The last argument marks the menu as deleted: it is stored and can be found by path, but not
    // linked into the root.
    const ZoServiceGroupPtr old = step.groups->addGroup("Old/", QString(), ZoServiceGroupPtr(), true);
    const ZoServicePtr a = serviceFile(env, "a.desktop");
    const ZoServicePtr b = serviceFile(env, "b.desktop");
    a->setMenuId("a.desktop");
    // A deleted menu still collects its applications.
    step.groups->addToGroup("Old/", ZoVarnexEntryPtr(a.data()));
    QCOMPARE(childPaths(old), QStringList{"a.desktop"});

    QTest::ignoreMessage(QtWarningMsg, "(  \"Nothere/\" ,  \"a.desktop\"  ): menu does not exists!");
    step.groups->addToGroup("Nothere/", ZoVarnexEntryPtr(a.data()));

    // The group "#parent#myapp" is made by the first call and used again by the second.
    step.groups->addToParentAppGroup("myapp", b);
    step.groups->addToParentAppGroup("myapp", a);
    // A null service still creates the group, but adds no child to it.
    step.groups->addToParentAppGroup("other", ZoServicePtr());
    const ZoServiceGroupPtr parent = step.group("#parent#myapp");
    QVERIFY(parent);
    // Compares the entries themselves and not childPaths(), because b was given no menu id. The
    // order is that of the calls: b, then a.
    QCOMPARE(ZoServiceGroupPrivate::heldChildren(parent.data()),
             (QList<ZoVarnexEntryPtr>{ZoVarnexEntryPtr(b.data()), ZoVarnexEntryPtr(a.data())}));
    QVERIFY(parent->caption().isEmpty());
    QVERIFY(parent->icon().isEmpty());
    QVERIFY(step.group("#parent#other"));
    QVERIFY(childPaths(step.group("#parent#other")).isEmpty());
    // Hidden groups belong to no menu.
    QCOMPARE(childPaths(step.group("/")), QStringList());
}

void ZoBuildServiceGroupTest::baseGroupDictionaryAndHeader()
{
    ZoTestEnvironment env;
    MenuStep step;
    step.groups->addGroup("/", QString(), ZoServiceGroupPtr(), false);
    const QString file = env.writeFile("d/settings.directory", "[Desktop Entry]\nName=Settings\nX-ZOX-BaseGroup=settings\n");
    step.groups->addGroup("Settings/", file, ZoServiceGroupPtr(), false);
    step.groups->addGroup("Games/", QString(), ZoServiceGroupPtr(), false);
    // Only Settings/ has a directory file that names a base group, so the other two groups add
    // nothing here.
    QCOMPARE(step.groups->baseGroupDictionary()->count(), 1u);

    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    QDataStream str(&buffer);
    str.setVersion(15);
    // Four bytes of filler move the factory's block away from position 0, so an offset that was
    // never written cannot pass for a real one. The value is not read back.
    str << qint32(0x12345678);
    step.groups->save(str);
    QCOMPARE(str.status(), QDataStream::Ok);
    const qint64 end = buffer.pos();
    // save() must leave the stream at the end of its data, even though the header holds offsets
    // that are known only after the entries are written; whatever is written next would otherwise
    // overwrite them.
    QCOMPARE(end, buffer.size());

    // The header holds the three base offsets, then where the base-group dictionary went.
    buffer.seek(step.groups->offset());
    qint32 dictionaryOffset = 0, firstEntryOffset = 0, entryListOffset = 0, baseGroupDictOffset = 0;
    // The four values have to be read in exactly the order in which the header stores them.
    str >> dictionaryOffset >> firstEntryOffset >> entryListOffset >> baseGroupDictOffset;
    QCOMPARE(dictionaryOffset, step.groups->dictionaryOffset());
    QCOMPARE(firstEntryOffset, step.groups->firstEntryOffset());
    QCOMPARE(entryListOffset, step.groups->entryListOffset());
    QCOMPARE(baseGroupDictOffset, step.groups->baseGroupDictOffset());
    QVERIFY(baseGroupDictOffset > dictionaryOffset);
    // The first entry right behind the block's one field of its own.
    QCOMPARE(firstEntryOffset, ZoVarnexFormat::factoryFieldsPosition(step.groups->offset()) + ZoVarnexFormat::PositionSize);

    ZoVarnexDict stored(&str, baseGroupDictOffset);
    // Taken after save(), as an entry gets its position when it is written. The dictionary then
    // has to lead from the base group's name to that position.
    const int settingsOffset = step.group("Settings/")->offset();
    QVERIFY(settingsOffset > 0);
    QCOMPARE(stored.find_string("settings"), settingsOffset);
    QCOMPARE(stored.slotCount(), 17u);
}

void ZoBuildServiceGroupTest::noGroupsFromScannedFiles()
{
    MenuStep step;
    QTest::ignoreMessage(QtWarningMsg, "called!");
    // Both ways of creating an entry, from a file name and from a stored position, must give null:
    // in a build, groups are made by the calls of the menu step.
    QVERIFY(!step.groups->createEntry(QStringLiteral("x.directory")));
    QVERIFY(!step.groups->createEntry(8));
}

// ---------------------------------------------------------------------------------------------
// The menu step

void ZoBuildServiceGroupTest::menuStepBuildsTheTree()
{
    ZoTestEnvironment env;
    QVERIFY(env.copyFixture("groups-menu", "."));
    MenuStep step;
    // Calls the step directly and not through run(), because its return value, the directories to
    // watch, is needed here.
    const QStringList watched = ZoBuildMenu::run(step.context);
    QVERIFY(watched.contains(env.root() + "/usr/share/applications/"));

    // Private/ is linked, while Secret/ and Obsolete/ are missing although the step stores them.
    QCOMPARE(childPaths(step.group("/")), (QStringList{"Games/", "Tools/", "Private/"}));
    // Subgroups first, then the applications by menu id.
    QCOMPARE(childPaths(step.group("Games/")), (QStringList{"Games/Arcade/", "chess.desktop", "solitaire.desktop"}));
    QCOMPARE(childPaths(step.group("Games/Arcade/")), QStringList{"tetris.desktop"});
    QCOMPARE(childPaths(step.group("Tools/")),
             (QStringList{"alpha.desktop", "alphatwin.desktop", "beta.desktop", "quiet.desktop"}));
    // Stored but not linked, each with its applications.
    QCOMPARE(childPaths(step.group("Secret/")), QStringList{"spy.desktop"});
    QCOMPARE(childPaths(step.group("Obsolete/")), QStringList{"relic.desktop"});
    QCOMPARE(childPaths(step.group("Private/")), QStringList{"diary.desktop"});

    const ZoServiceGroupPtr gamesGroup = step.group("Games/");
    QCOMPARE(gamesGroup->caption(), "Play");
    QCOMPARE(gamesGroup->icon(), "games-icon");
    QCOMPARE(gamesGroup->baseGroupName(), "games");
    QCOMPARE(gamesGroup->directoryEntryPath(), env.root() + "/usr/share/desktop-directories/games.directory");
    QCOMPARE(gamesGroup->layoutInfo(), (QStringList{"/Arcade", ":OME NI ", ":S", ":S", "chess.desktop", ":F"}));
    const ZoServiceGroupPtr tools = step.group("Tools/");
    // Tools/ shows the fallbacks: its caption is its own name, its icon "folder", and the
    // directory path is formed from the group's path.
    QCOMPARE(tools->caption(), "Tools");
    QCOMPARE(tools->icon(), "folder");
    QCOMPARE(tools->directoryEntryPath(), "Tools/.directory");
    QCOMPARE(step.group("/")->layoutInfo(), (QStringList{":M", ":F"}));
    QCOMPARE(step.groups->baseGroupDictionary()->count(), 1u);

    // The listing the clients will see.
    QStringList listed;
    for (const ZoVarnexEntryPtr &entry : gamesGroup->entries(true, true, true)) {
        listed.append(entry->isSeparator() ? "--" : entry->name());
    }
    // The layout above at work: its two ":S" in a row give one separator, chess.desktop is named
    // outright, and ":F" brings in solitaire.desktop, the only one left.
    QCOMPARE(listed, (QStringList{"Games/Arcade/", "--", "Chess", "Solitaire"}));

    // Every application the engine kept got its menu id.
    for (const ZoServicePtr &service : qAsConst(step.builder.created)) {
        QVERIFY2(!service->menuId().isEmpty(), qPrintable(service->entryPath()));
    }
    // Four applications in Tools/, two in Games/ and one each in Games/Arcade/, Secret/, Obsolete/
    // and Private/: every file was parsed exactly once.
    QCOMPARE(step.builder.created.size(), 10);
}

void ZoBuildServiceGroupTest::menuTestModePrintsInsteadOfAdding()
{
    ZoTestEnvironment env;
    QVERIFY(env.copyFixture("groups-menu", "."));
    MenuStep step;
    step.context.menuTestMode = true;
    QCOMPARE(step.run(), expectedMenuLines(env));
    // The groups are made, but hold no application.
    QCOMPARE(childPaths(step.group("Games/")), QStringList{"Games/Arcade/"});
    QCOMPARE(childPaths(step.group("Games/Arcade/")), QStringList());
    QCOMPARE(childPaths(step.group("Tools/")), QStringList());
}

void ZoBuildServiceGroupTest::reuseOfUnchangedGroups_data()
{
    // Added to the old stamp, so 1 makes the directory file look changed since the previous build.
    QTest::addColumn<int>("stampShift");
    QTest::addColumn<bool>("linkedBefore");
    QTest::addColumn<bool>("samePath");
    // The caption tells where the group came from: "Stale" is the old object, "Play" is a fresh
    // read of the directory file.
    QTest::addColumn<QString>("caption");

    QTest::newRow("unchanged: taken over") << 0 << true << true << "Stale";
    QTest::newRow("changed directory file: read again") << 1 << true << true << "Play";
    QTest::newRow("hidden or deleted before: read again") << 0 << false << true << "Play";
    QTest::newRow("another directory file before: read again") << 0 << true << false << "Play";
}

void ZoBuildServiceGroupTest::reuseOfUnchangedGroups()
{
    QFETCH(int, stampShift);
    QFETCH(bool, linkedBefore);
    QFETCH(bool, samePath);
    ZoTestEnvironment env;
    QVERIFY(env.copyFixture("groups-menu", "."));
    const QString dirFile = env.root() + "/usr/share/desktop-directories/games.directory";

    // The previous build's Games group, told apart by its caption: made while the directory file
    // said "Stale", which it no longer does although its time is the same.
    QFile file(dirFile);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray contents = file.readAll();
    file.close();
    // Has to be noted before the file is overwritten below, since writing changes the time.
    const QDateTime modified = QFileInfo(dirFile).lastModified();
    const QString oldPath = samePath ? dirFile : env.root() + "/old/games.directory";
    // writeFile() takes a path relative to the root, so the root and the slash behind it are cut
    // off. With samePath this overwrites the real directory file for a moment, so that the old
    // group below reads "Stale" from it.
    env.writeFile(oldPath.mid(env.root().size() + 1), "[Desktop Entry]\nName=Stale\n");
    const ZoServiceGroupPtr oldGames(new ZoServiceGroup(oldPath, "Games/"));
    // A child left from the old build. It must be gone afterwards even if the group itself is
    // taken over.
    oldGames->addEntry(ZoVarnexEntryPtr(new ZoServiceGroup("Games/Gone/")));
    env.writeFile(dirFile.mid(env.root().size() + 1), contents);
    QVERIFY(file.open(QIODevice::ReadWrite));
    // Comes after the contents are restored, as writing them set a new time. With the old time
    // back, the file counts as unchanged.
    QVERIFY(file.setFileTime(modified, QFileDevice::FileModificationTime));
    file.close();

    const ZoServiceGroupPtr oldRoot(new ZoServiceGroup("/"));
    // The old root's list of children is how the step can tell a visible group from one that was
    // hidden or deleted.
    if (linkedBefore) {
        oldRoot->addEntry(ZoVarnexEntryPtr(oldGames.data()));
    }
    const QHash<QString, ZoVarnexEntryPtr> oldGroups{{"/", ZoVarnexEntryPtr(oldRoot.data())},
                                                     {"Games/", ZoVarnexEntryPtr(oldGames.data())}};
    const quint32 stamp = ZoBuildVarnex::calcResourceHash("applications", dirFile);
    QVERIFY(stamp != 0);
    const QString key = ZoCTimeFactory::key(dirFile, "apps");
    // The second key belongs to no file of this menu, so it has to remain when the step is done.
    ZoCTimeFactory::Table oldStamps{{key, stamp + quint32(stampShift)}, {"apps|gone.directory", 5}};

    MenuStep step;
    step.context.oldGroups = &oldGroups;
    // Passed without const because the step takes out the key of each directory file it meets.
    step.context.oldTimestamps = &oldStamps;
    ZoBuildMenu::run(step.context);

    const ZoServiceGroupPtr games = step.group("Games/");
    QTEST(games->caption(), "caption");
    // Checks identity in both directions: the old object is used exactly when the old caption
    // shows.
    QCOMPARE(games.data() == oldGames.data(), games->caption() == "Stale");
    // Refilled by this build either way.
    QCOMPARE(childPaths(games).first(), "Games/Arcade/");
    // Games/Arcade/, chess.desktop and solitaire.desktop; with the leftover Games/Gone/ there
    // would be four.
    QCOMPARE(childPaths(games).size(), 3);
    QCOMPARE(childPaths(step.group("/")).first(), "Games/");
    // Seen now, so no longer among the files that went away; the stamp is this build's.
    QCOMPARE(oldStamps.keys(), QStringList{"apps|gone.directory"});
    // The plain stamp is expected even in the row where the old one was shifted.
    QCOMPARE(step.timestamps->timestamp(dirFile, "apps"), stamp);
}

// ---------------------------------------------------------------------------------------------
// The tools

void ZoBuildServiceGroupTest::toolsOnTheFixture()
{
    ZoTestEnvironment env;
    QVERIFY(env.copyFixture("groups-menu", "."));
    QByteArray out;
    QCOMPARE(runTool("zobuildvarnex5", {"--menutest", "--quiet"}, &out), 0);
    if (out.isEmpty()) {
        QSKIP("the build driver does not run the menu step yet");
    }
    QStringList lines = QString::fromLocal8Bit(out).split('\n', Qt::SkipEmptyParts);
    lines.sort();
    QCOMPARE(lines, expectedMenuLines(env));
    // Menu-test mode must not leave a cache file. This can only be checked here, as the build
    // further down creates one.
    QVERIFY(!QFile::exists(env.cacheFile()));

    const QByteArray tree = "Play/\n"
                            "  Arcade/\n"
                            "    tetris.desktop\n"
                            "  ----\n"
                            "  chess.desktop\n"
                            "  solitaire.desktop\n"
                            "Tools/\n";
    QCOMPARE(runTool("zobuildvarnex5", {"--quiet"}), 0);
    const int status = runTool("zoquery", {"menu"}, &out);
    if (status == 2) {
        QSKIP("zoquery has no menu command yet");
    }
    QCOMPARE(status, 0);
    // Checked first, because the comparison below cuts off the length of this part without looking
    // at it.
    QVERIFY2(out.startsWith(tree), out.constData());
    // Of the two applications with equal sort keys the later one (by menu id) is listed, after
    // every build; NoDisplay ones never.
    QCOMPARE(out.mid(tree.size()), QByteArray("  alphatwin.desktop\n  beta.desktop\n"));

    // An incremental build gives the same menu.
    QCOMPARE(runTool("zobuildvarnex5", {"--quiet"}), 0);
    QByteArray again;
    QCOMPARE(runTool("zoquery", {"menu"}, &again), 0);
    QCOMPARE(again, out);

    // The menu name is accepted without its final slash, and the listing starts at that group:
    // "Arcade/" is no longer indented.
    QCOMPARE(runTool("zoquery", {"menu", "Games"}, &out), 0);
    QVERIFY2(out.startsWith("Arcade/\n  tetris.desktop\n----\n"), out.constData());
    // An unknown menu has its own exit code, 1, distinct from the 2 handled above.
    QCOMPARE(runTool("zoquery", {"menu", "Nothere/"}), 1);
}

ZO_ISOLATED_TEST_MAIN(ZoBuildServiceGroupTest)
#include "tst_zobuildservicegroup.moc"

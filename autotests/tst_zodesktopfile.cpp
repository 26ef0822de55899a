// Desktop files as freedesktop.org desktop entries are written: translations in the
// LC_MESSAGES order, lists and escapes, actions, TryExec, visibility and locations.
#include "zoconfiggroup.h"
#include "zodesktopfile.h"
#include "zodesktopfile_p.h"
#include "zotestenvironment.h"

#include <QDir>
#include <QFile>
#include <QTest>

#include <memory>
#include <thread>

namespace
{
// Relative both to the fixture directory "desktopfiles" and to the test tree, because
// copyFixture() with an empty target copies the one onto the root of the other.
const char FixtureApp[] = "usr/share/applications/zotexteditor.desktop";

QByteArray fileContents(const QString &path)
{
    // A file that cannot be opened gives the same empty array as an empty file. Callers that need
    // to know the difference have to check the size.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray nullIfEmpty(const QByteArray &value)
{
    // A variable that a row leaves empty is to be unset, not set to "". Returning a
    // default-constructed array makes sure that setEnv() gets a null value whichever kind of empty
    // comes in.
    return value.isEmpty() ? QByteArray() : value;
}

QString desktopEntry(const QByteArray &lines)
{
    // The extra lines land in [Desktop Entry], the only group. With no lines at all the result is
    // a valid plain application entry.
    return QString::fromUtf8("[Desktop Entry]\nType=Application\nName=N\nExec=x\n" + lines);
}
}

// Qt Test runs each slot that has a partner ending in _data once per row of that partner. Tests
// that need files build a ZoTestEnvironment of their own, so nothing written or set in one row is
// meant to reach the next.
class ZoDesktopFileTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void translationsFollowTheLanguage_data();
    void translationsFollowTheLanguage();
    void desktopEntryValues();
    void actions();
    void tryExec_data();
    void tryExec();
    void programSearchScope();
    void noDisplay_data();
    void noDisplay();
    void locationOfAFileOpenedByPath_data();
    void locationOfAFileOpenedByPath();
    void locationFollowsTheDataDirectories();
    void pathsAreCleaned_data();
    void pathsAreCleaned();
    void openingByLocation();
    void locateLocal_data();
    void locateLocal();
    void copyToWritesACompleteCopy();
    void changesGoBackIntoTheFile();
    void brokenFileStillReads();
    void everyTruncationReads();
    void isDesktopFile();
};

void ZoDesktopFileTest::translationsFollowTheLanguage_data()
{
    // The three variables stand in their order of precedence. An empty array means that the
    // variable is unset for that row.
    QTest::addColumn<QByteArray>("lcAll");
    QTest::addColumn<QByteArray>("lcMessages");
    QTest::addColumn<QByteArray>("lang");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("comment");

    const QString plainName = QStringLiteral("Text Editor");
    const QString plainComment = QStringLiteral("Edit plain text files");
    const QString deComment = QStringLiteral("Textdateien bearbeiten");
    QTest::newRow("C locale reads the plain key") << QByteArray("C") << QByteArray() << QByteArray() << plainName << plainComment;
    QTest::newRow("de_DE falls back to de") << QByteArray("de_DE.UTF-8") << QByteArray() << QByteArray()
                                            << QStringLiteral("Texteditor") << deComment;
    // Each key falls back by itself: the name has a variant for Austria, while the comment is
    // found one step further, under de.
    QTest::newRow("de_AT has its own name, de comment") << QByteArray("de_AT.UTF-8") << QByteArray() << QByteArray()
                                                        << QStringLiteral("Texteditor (AT)") << deComment;
    QTest::newRow("pt_BR") << QByteArray("pt_BR.UTF-8") << QByteArray() << QByteArray() << QStringLiteral("Editor de Texto (BR)")
                           << QStringLiteral("Editar arquivos de texto");
    // Brazilian texts are no fallback for Portugal. The name comes from pt, and the comment, which
    // has no pt variant, from the plain key.
    QTest::newRow("pt_PT falls back to pt, then plain") << QByteArray("pt_PT") << QByteArray() << QByteArray()
                                                        << QStringLiteral("Editor de texto") << plainComment;
    // The encoding takes no part in the match: what counts of this value is sr_RS@latin.
    QTest::newRow("country and modifier") << QByteArray("sr_RS.UTF-8@latin") << QByteArray() << QByteArray()
                                          << QStringLiteral("Uređivač teksta (RS)") << plainComment;
    QTest::newRow("modifier without that country") << QByteArray("sr_ME@latin") << QByteArray() << QByteArray()
                                                   << QStringLiteral("Uređivač teksta") << plainComment;
    // The file has Serbian names, but only with a modifier. A user without one gets the plain name
    // and not a script that was not asked for.
    QTest::newRow("no modifier never takes a modified key") << QByteArray("sr_RS") << QByteArray() << QByteArray() << plainName
                                                            << plainComment;
    QTest::newRow("untranslated language") << QByteArray("fr_FR.UTF-8") << QByteArray() << QByteArray() << plainName << plainComment;
    // LANG names another language with a translation of its own, so the row fails if LANG is taken
    // before LC_MESSAGES.
    QTest::newRow("LC_MESSAGES when LC_ALL is unset") << QByteArray() << QByteArray("de_AT.UTF-8") << QByteArray("pt_BR")
                                                      << QStringLiteral("Texteditor (AT)") << deComment;
    QTest::newRow("LANG last") << QByteArray() << QByteArray() << QByteArray("pt_BR.UTF-8") << QStringLiteral("Editor de Texto (BR)")
                               << QStringLiteral("Editar arquivos de texto");
}

void ZoDesktopFileTest::translationsFollowTheLanguage()
{
    QFETCH(QByteArray, lcAll);
    QFETCH(QByteArray, lcMessages);
    QFETCH(QByteArray, lang);
    QFETCH(QString, name);
    QFETCH(QString, comment);
    ZoTestEnvironment env;
    QVERIFY(env.copyFixture(QStringLiteral("desktopfiles"), QString()));
    // Set before the file is opened, and all three each time, so that no variable of the calling
    // shell decides the language.
    env.setEnv("LC_ALL", nullIfEmpty(lcAll));
    env.setEnv("LC_MESSAGES", nullIfEmpty(lcMessages));
    env.setEnv("LANG", nullIfEmpty(lang));

    ZoDesktopFile file(env.root() + QLatin1Char('/') + QLatin1String(FixtureApp));
    QCOMPARE(file.readName(), name);
    QCOMPARE(file.readComment(), comment);
    const ZoConfigGroup group = file.desktopGroup();
    // Must be the plain text in every row, whatever name the language selects.
    QCOMPARE(group.readEntryUntranslated("Name"), QStringLiteral("Text Editor"));
    // entryMap gives the translated value under the plain key, and every variant by its own key.
    const QMap<QString, QString> map = group.entryMap();
    QCOMPARE(map.value(QStringLiteral("Name")), name);
    // Present in every row, because the map also lists the variants that the current language does
    // not use.
    QCOMPARE(map.value(QStringLiteral("Name[pt_BR]")), QStringLiteral("Editor de Texto (BR)"));
}

void ZoDesktopFileTest::desktopEntryValues()
{
    ZoTestEnvironment env;
    QVERIFY(env.copyFixture(QStringLiteral("desktopfiles"), QString()));
    ZoDesktopFile file(env.root() + QLatin1Char('/') + QLatin1String(FixtureApp));
    QCOMPARE(file.readType(), QStringLiteral("Application"));
    QCOMPARE(file.readIcon(), QStringLiteral("zotexteditor"));
    QCOMPARE(file.readPath(), QStringLiteral("/tmp"));
    QCOMPARE(file.readGenericName(), QStringLiteral("Text Editor"));
    QVERIFY(file.hasApplicationType());
    const ZoConfigGroup group = file.desktopGroup();
    QCOMPARE(group.readEntry("Exec", QString()), QStringLiteral("zotexteditor %U"));
    QCOMPARE(group.readXdgListEntry("Categories"), (QStringList{QStringLiteral("Utility"), QStringLiteral("TextEditor")}));
    // The file separates items with ';' and writes \; for one inside an item, so the third item
    // keeps its semicolon.
    QCOMPARE(group.readXdgListEntry("Keywords"),
             (QStringList{QStringLiteral("text"), QStringLiteral("editor"), QStringLiteral("semi;colon")}));
    // The escapes are decoded by the read: the result has a real line break, a real tab and a
    // single backslash.
    QCOMPARE(group.readEntry("X-ZOX-Multiline", QString()), QStringLiteral("first line\nsecond line\ttabbed\\backslash"));
    // Spaces at both ends belong to the value here and must survive the trimming that an ordinary
    // line gets.
    QCOMPARE(group.readEntry("X-ZOX-Padded", QString()), QStringLiteral("  padded  "));
    // The default is the opposite of what the file says, so false can only come from the file.
    QCOMPARE(group.readEntry("Terminal", true), false);
    // A scalar read leaves list escapes alone; the list reader needs them.
    QCOMPARE(group.readEntry("Keywords", QString()), QStringLiteral("text;editor;semi\\;colon;"));
    QCOMPARE(group.entryMap().value(QStringLiteral("Keywords")), QStringLiteral("text;editor;semi\\;colon;"));

    // The language is changed while the group is already open. The same group object must answer
    // in German from here on, so reads may not be tied to the language at the time of opening.
    env.setEnv("LC_ALL", "de_DE.UTF-8");
    QCOMPARE(group.readXdgListEntry("Keywords"), (QStringList{QStringLiteral("Text"), QStringLiteral("Editor")}));

    ZoDesktopFile service(env.root() + QStringLiteral("/usr/share/zoservices5/zothumbnailer.desktop"));
    QCOMPARE(service.desktopGroup().readEntry("X-ZOX-ServiceTypes", QStringList()),
             (QStringList{QStringLiteral("ThumbCreator"), QStringLiteral("ZoTest/Plugin")}));
    QCOMPARE(service.readType(), QStringLiteral("Service"));
}

void ZoDesktopFileTest::actions()
{
    ZoTestEnvironment env(ZoTestEnvironment::Default, "de_DE.UTF-8");
    QVERIFY(env.copyFixture(QStringLiteral("desktopfiles"), QString()));
    ZoDesktopFile file(env.root() + QLatin1Char('/') + QLatin1String(FixtureApp));
    // The names are returned as the Actions key lists them, including one without a group. A
    // caller has to ask hasActionGroup() before using a name from this list.
    QCOMPARE(file.readActions(),
             (QStringList{QStringLiteral("new-window"), QStringLiteral("new-document"), QStringLiteral("missing-group")}));
    // Groups come in the order of the file, and the listed action that has no group does not
    // appear.
    QCOMPARE(file.groupList(), (QStringList{QStringLiteral("Desktop Entry"), QStringLiteral("Desktop Action new-window"),
                                            QStringLiteral("Desktop Action new-document")}));
    QVERIFY(file.hasActionGroup(QStringLiteral("new-window")));
    QVERIFY(!file.hasActionGroup(QStringLiteral("missing-group")));
    const ZoConfigGroup window = file.actionGroup(QStringLiteral("new-window"));
    // Translation works in action groups as in the main one. Exec, on the next line, has no
    // variant and comes back plain.
    QCOMPARE(window.readEntry("Name", QString()), QStringLiteral("Neues Fenster"));
    QCOMPARE(window.readEntry("Exec", QString()), QStringLiteral("zotexteditor --new-window"));
    QVERIFY(file.actionGroup(QStringLiteral("new-document")).hasKey("Exec"));
    // The main group does have an Icon. An action group answers only for its own keys and does not
    // fall back to the main group.
    QVERIFY(!file.actionGroup(QStringLiteral("new-document")).hasKey("Icon"));
    QCOMPARE(file.actionGroup(QStringLiteral("new-document")).keyList(), (QStringList{QStringLiteral("Name"), QStringLiteral("Exec")}));
}

void ZoDesktopFileTest::tryExec_data()
{
    QTest::addColumn<QByteArray>("line"); // %ROOT% is the test tree
    QTest::addColumn<bool>("found");

    // An entry that names no program to look for counts as usable.
    QTest::newRow("no TryExec") << QByteArray() << true;
    QTest::newRow("program on PATH") << QByteArray("TryExec=sh") << true;
    QTest::newRow("program nowhere on PATH") << QByteArray("TryExec=zo-no-such-program") << false;
    QTest::newRow("absolute executable") << QByteArray("TryExec=%ROOT%/bin/tool") << true;
    QTest::newRow("absolute path that does not exist") << QByteArray("TryExec=%ROOT%/bin/missing") << false;
    // Existing is not enough: the file also needs execute permission.
    QTest::newRow("absolute file without execute permission") << QByteArray("TryExec=%ROOT%/bin/data") << false;
    // Directories usually carry the execute bit as well, so the check has to ask for a regular
    // file too.
    QTest::newRow("a directory") << QByteArray("TryExec=%ROOT%/bin") << false;
    QTest::newRow("environment variable in the path") << QByteArray("TryExec=$ZOTEST_BIN/tool") << true;
    // PATH is the test's bin directories, then the system's.
    QTest::newRow("program in a test PATH directory") << QByteArray("TryExec=tool") << true;
    // bin/twice is a plain data file and bin2/twice a program. The search must go on after the
    // first match by name that cannot be run.
    QTest::newRow("not executable there, executable in a later directory") << QByteArray("TryExec=twice") << true;
    QTest::newRow("not executable in any directory") << QByteArray("TryExec=data") << false;
    QTest::newRow("a directory of that name") << QByteArray("TryExec=subdir") << false;
    // A name with a slash that is not absolute is looked for below each PATH directory: here it is
    // found as bin2/sub/inner.
    QTest::newRow("a name with a directory part") << QByteArray("TryExec=sub/inner") << true;
    // These two rows guard the lookup in a directory listing. "too" is a beginning of tool and
    // toolbox, and "toolbox2" goes on after toolbox, but only a whole name may match.
    QTest::newRow("the start of a program's name") << QByteArray("TryExec=too") << false;
    QTest::newRow("a program's name with more after it") << QByteArray("TryExec=toolbox2") << false;
}

void ZoDesktopFileTest::tryExec()
{
    QFETCH(QByteArray, line);
    QFETCH(bool, found);
    ZoTestEnvironment env;
    const QString tool = env.writeFile(QStringLiteral("bin/tool"), "#!/bin/sh\n");
    // The permissions are set explicitly for each file, so the rows do not depend on the mode with
    // which writeFile() creates it.
    QVERIFY(QFile::setPermissions(tool, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString data = env.writeFile(QStringLiteral("bin/data"), "not a program\n");
    QVERIFY(QFile::setPermissions(data, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    env.setEnv("ZOTEST_BIN", QFile::encodeName(env.root() + QStringLiteral("/bin")));
    const QString twiceData = env.writeFile(QStringLiteral("bin/twice"), "not a program\n");
    QVERIFY(QFile::setPermissions(twiceData, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    const QString twice = env.writeFile(QStringLiteral("bin2/twice"), "#!/bin/sh\n");
    QVERIFY(QFile::setPermissions(twice, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString inner = env.writeFile(QStringLiteral("bin2/sub/inner"), "#!/bin/sh\n");
    QVERIFY(QFile::setPermissions(inner, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    const QString toolbox = env.writeFile(QStringLiteral("bin/toolbox"), "#!/bin/sh\n");
    QVERIFY(QFile::setPermissions(toolbox, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner));
    QVERIFY(QDir().mkpath(env.root() + QStringLiteral("/bin/subdir")));
    // The test's directories come first and the system's PATH stays behind them, which is where
    // the row with sh finds its program. The second directory ends in a slash, which must make no
    // difference.
    env.setEnv("PATH", QFile::encodeName(env.root() + QStringLiteral("/bin:") + env.root() + QStringLiteral("/bin2/:"))
                   + qgetenv("PATH"));
    // The row could not hold the real path, because the tree is created only when the test
    // function runs.
    line.replace("%ROOT%", QFile::encodeName(env.root()));
    const QString path = env.writeFile(QStringLiteral("usr/share/applications/t.desktop"), desktopEntry(line).toUtf8());
    // The first answer comes without an index or a scope. All the later ones must agree with it.
    QCOMPARE(ZoDesktopFile(path).tryExec(), found);
    // The same answers from a shared index: before it is filled (the probes), then from its
    // listing on the thread that filled it and on another.
    {
        ZoProgramIndex index;
        // Makes the index the one that tryExec() uses on this thread for the rest of the block.
        // The second thread below needs a Scope of its own.
        const ZoProgramIndex::Scope indexScope(index);
        QCOMPARE(ZoDesktopFile(path).tryExec(), found);
        index.fill();
        QCOMPARE(ZoDesktopFile(path).tryExec(), found);
        // Starts as the wrong answer, so a thread that never gets to assign it makes the test
        // fail.
        bool answer = !found;
        std::thread other([&] {
            const ZoProgramIndex::Scope otherScope(index);
            answer = ZoDesktopFile(path).tryExec();
        });
        // Joined before the answer is read and before the locals that the thread refers to go
        // away. The comparison stays on the main thread.
        other.join();
        QCOMPARE(answer, found);
    }
    // The same answers from the PATH listings of a search scope, asked twice.
    const ZoDesktopFile::ProgramSearchScope scope;
    QCOMPARE(ZoDesktopFile(path).tryExec(), found);
    QCOMPARE(ZoDesktopFile(path).tryExec(), found);
}

void ZoDesktopFileTest::programSearchScope()
{
    ZoTestEnvironment env;
    QVERIFY(QDir().mkpath(env.root() + QStringLiteral("/bin")));
    QVERIFY(QDir().mkpath(env.root() + QStringLiteral("/other")));
    // PATH is the test's directory alone, so no program of the system can answer for "tool".
    env.setEnv("PATH", QFile::encodeName(env.root() + QStringLiteral("/bin")));
    const QString path = env.writeFile(QStringLiteral("usr/share/applications/t.desktop"), desktopEntry("TryExec=tool").toUtf8());
    // Returns whether the permission could be set, so that callers can wrap the whole installation
    // in QVERIFY.
    const auto install = [&env](const QString &relative) {
        const QString file = env.writeFile(relative, "#!/bin/sh\n");
        return QFile::setPermissions(file, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    };
    {
        const ZoDesktopFile::ProgramSearchScope scope;
        // This question also makes the scope list bin while it is still empty, which the next
        // steps rely on.
        QVERIFY(!ZoDesktopFile(path).tryExec());
        // Installed while the scope lives: promised to be seen only by the next scope.
        QVERIFY(install(QStringLiteral("bin/tool")));
        QVERIFY(!ZoDesktopFile(path).tryExec());
        {
            // A nested scope goes on with the outer one's listing and does not start afresh. Only
            // the end of the outermost scope drops it.
            const ZoDesktopFile::ProgramSearchScope nested;
            QVERIFY(!ZoDesktopFile(path).tryExec());
        }
        // Another PATH is listed afresh.
        QVERIFY(install(QStringLiteral("other/tool")));
        env.setEnv("PATH", QFile::encodeName(env.root() + QStringLiteral("/other")));
        // The listing belongs to a value of PATH, so the change of the variable leads to a new
        // one, made after other/tool was installed.
        QVERIFY(ZoDesktopFile(path).tryExec());
        // A program found is checked on disk each time: its removal is seen at once.
        QVERIFY(QFile::remove(env.root() + QStringLiteral("/other/tool")));
        // The listing still names the tool, so a positive answer has to be confirmed on disk.
        // bin/tool exists but is not on PATH at this point.
        QVERIFY(!ZoDesktopFile(path).tryExec());
    }
    // Without a scope every question looks on disk.
    env.setEnv("PATH", QFile::encodeName(env.root() + QStringLiteral("/bin")));
    // bin/tool, which the ended scope never saw, is found now that PATH leads to bin again.
    QVERIFY(ZoDesktopFile(path).tryExec());
    // Lists bin anew, with the tool in it. This scope lives until the end of the function,
    // together with the index made below.
    const ZoDesktopFile::ProgramSearchScope scope;
    QVERIFY(ZoDesktopFile(path).tryExec());

    // A shared index lists PATH as it was when filled: a program installed after is not seen
    // through it, but another PATH is searched as without the index.
    ZoProgramIndex index;
    // Filled while bin holds only "tool". That moment decides what the index can answer for this
    // PATH.
    index.fill();
    const ZoProgramIndex::Scope indexScope(index);
    QVERIFY(ZoDesktopFile(path).tryExec());
    const QString shared = env.writeFile(QStringLiteral("usr/share/applications/s.desktop"), desktopEntry("TryExec=later").toUtf8());
    QVERIFY(install(QStringLiteral("bin/later")));
    // The program is there on disk, but neither listing of this PATH has it.
    QVERIFY(!ZoDesktopFile(shared).tryExec());
    QVERIFY(install(QStringLiteral("other/later")));
    env.setEnv("PATH", QFile::encodeName(env.root() + QStringLiteral("/other")));
    // The index was filled for another PATH and must not answer "no" for this one.
    QVERIFY(ZoDesktopFile(shared).tryExec());
}

void ZoDesktopFileTest::noDisplay_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QByteArray>("currentDesktop");
    QTest::addColumn<bool>("hidden");

    QTest::newRow("plain entry") << QByteArray() << QByteArray() << false;
    QTest::newRow("NoDisplay") << QByteArray("NoDisplay=true") << QByteArray() << true;
    QTest::newRow("NoDisplay false") << QByteArray("NoDisplay=false") << QByteArray() << false;
    QTest::newRow("Hidden") << QByteArray("Hidden=true") << QByteArray() << true;
    // With XDG_CURRENT_DESKTOP unset the desktop counts as ZOX. This row and the NotShowIn row
    // with ZOX depend on that default.
    QTest::newRow("OnlyShowIn the default desktop") << QByteArray("OnlyShowIn=ZOX;") << QByteArray() << false;
    QTest::newRow("OnlyShowIn another desktop") << QByteArray("OnlyShowIn=Other;") << QByteArray() << true;
    // The variable is a list with ':' between the names. One name found in both lists is enough,
    // wherever it stands.
    QTest::newRow("OnlyShowIn one of the current desktops") << QByteArray("OnlyShowIn=Alpha;Beta;") << QByteArray("Gamma:Beta")
                                                           << false;
    QTest::newRow("empty parts of the desktop list are skipped") << QByteArray("OnlyShowIn=Beta;") << QByteArray("Alpha::Beta")
                                                                 << false;
    // A key that is present with no names differs from an absent one: it allows no desktop at all,
    // while the plain entry shows everywhere.
    QTest::newRow("OnlyShowIn empty hides everywhere") << QByteArray("OnlyShowIn=") << QByteArray("Alpha") << true;
    QTest::newRow("NotShowIn the default desktop") << QByteArray("NotShowIn=ZOX;") << QByteArray() << true;
    QTest::newRow("NotShowIn another desktop") << QByteArray("NotShowIn=Alpha;") << QByteArray("Beta") << false;
    // Beta is only the second of the current desktops, but a match with any of them hides the
    // entry.
    QTest::newRow("NotShowIn one of the current desktops") << QByteArray("NotShowIn=Beta;") << QByteArray("Alpha:Beta") << true;
}

void ZoDesktopFileTest::noDisplay()
{
    QFETCH(QByteArray, lines);
    QFETCH(QByteArray, currentDesktop);
    QFETCH(bool, hidden);
    ZoTestEnvironment env;
    // An empty column unsets the variable, which is how the rows for the default desktop get it.
    env.setEnv("XDG_CURRENT_DESKTOP", nullIfEmpty(currentDesktop));
    const QString path = env.writeFile(QStringLiteral("usr/share/applications/n.desktop"), desktopEntry(lines).toUtf8());
    QCOMPARE(ZoDesktopFile(path).noDisplay(), hidden);
}

void ZoDesktopFileTest::locationOfAFileOpenedByPath_data()
{
    QTest::addColumn<QString>("path"); // below the test tree
    QTest::addColumn<int>("location");

    // The column holds the enum as int, so the test function casts the file's answer before
    // comparing.
    const int apps = QStandardPaths::ApplicationsLocation;
    const int data = QStandardPaths::GenericDataLocation;
    QTest::newRow("system applications") << QStringLiteral("usr/share/applications/a.desktop") << apps;
    // Directories below applications belong to it as well, at whatever place they hold the file.
    QTest::newRow("subdirectory of applications") << QStringLiteral("usr/share/applications/vendor/b.desktop") << apps;
    QTest::newRow("user applications") << QStringLiteral("home/.local/share/applications/c.desktop") << apps;
    QTest::newRow("system services") << QStringLiteral("usr/share/zoservices5/d.desktop") << data;
    QTest::newRow("user services") << QStringLiteral("home/.local/share/zoservices5/e.desktop") << data;
    // The directory has to match as a whole path segment. Comparing only the beginning of the text
    // would take applicationsX for applications.
    QTest::newRow("a name that only starts like applications") << QStringLiteral("usr/share/applicationsX/g.desktop") << data;
    // A file that lies in no data directory is given the applications location as fallback.
    QTest::newRow("outside every data directory") << QStringLiteral("elsewhere/f.desktop") << apps;
}

void ZoDesktopFileTest::locationOfAFileOpenedByPath()
{
    QFETCH(QString, path);
    QFETCH(int, location);
    ZoTestEnvironment env;
    const QString file = env.writeFile(path, desktopEntry(QByteArray()).toUtf8());
    QCOMPARE(int(ZoDesktopFile(file).locationType()), location);
}

void ZoDesktopFileTest::locationFollowsTheDataDirectories()
{
    // The data directories are remembered between files, but never past a change of the
    // variables they come from.
    ZoTestEnvironment env;
    const QString file = env.writeFile(QStringLiteral("opt/share/zoservices5/a.desktop"), desktopEntry(QByteArray()).toUtf8());
    // opt/share is not a data directory yet, so this is the fallback. The four answers alternate,
    // and a remembered list that was not renewed would fail at the next step.
    QCOMPARE(ZoDesktopFile(file).locationType(), QStandardPaths::ApplicationsLocation);
    env.setEnv("XDG_DATA_DIRS", QFile::encodeName(env.root() + QStringLiteral("/opt/share")));
    QCOMPARE(ZoDesktopFile(file).locationType(), QStandardPaths::GenericDataLocation);
    env.setEnv("XDG_DATA_DIRS", QFile::encodeName(env.dataDir()));
    QCOMPARE(ZoDesktopFile(file).locationType(), QStandardPaths::ApplicationsLocation);
    // Now the same directory comes in through the other variable, and with a slash at its end,
    // which must not prevent the match.
    env.setEnv("XDG_DATA_HOME", QFile::encodeName(env.root() + QStringLiteral("/opt/share/")));
    QCOMPARE(ZoDesktopFile(file).locationType(), QStandardPaths::GenericDataLocation);
}

void ZoDesktopFileTest::pathsAreCleaned_data()
{
    QTest::addColumn<QString>("given"); // below the test tree, "." for the current directory
    QTest::addColumn<QString>("expected");
    const QString clean = QStringLiteral("usr/share/applications/a.desktop");
    QTest::newRow("clean") << clean << clean;
    QTest::newRow("double slash") << QStringLiteral("usr//share/applications/a.desktop") << clean;
    QTest::newRow("dot segment") << QStringLiteral("usr/share/./applications/a.desktop") << clean;
    // This test creates no directory "other", so the segment has to be removed from the text of
    // the path and not by walking the file system.
    QTest::newRow("dot-dot segment") << QStringLiteral("usr/share/other/../applications/a.desktop") << clean;
    // A name may start with two dots. Only a segment that is nothing but dots has a meaning of its
    // own.
    QTest::newRow("dots inside names stay") << QStringLiteral("usr/share/applications/..a.desktop")
                                            << QStringLiteral("usr/share/applications/..a.desktop");
    QTest::newRow("relative to the current directory") << QStringLiteral("./usr/share/applications/a.desktop") << clean;
}

void ZoDesktopFileTest::pathsAreCleaned()
{
    QFETCH(QString, given);
    QFETCH(QString, expected);
    ZoTestEnvironment env;
    // The file is written at the clean path, so a row can read it only if its spelling leads
    // there.
    env.writeFile(expected, desktopEntry(QByteArray()).toUtf8());
    const QString previous = QDir::currentPath();
    QVERIFY(QDir::setCurrent(env.root()));
    // A row that starts with a dot is passed on as it is, relative to the directory set above. The
    // others are made absolute by joining text, which keeps their double slashes and dot segments.
    const QString path = given.startsWith(QLatin1Char('.')) ? given : env.root() + QLatin1Char('/') + given;
    const ZoDesktopFile file(path);
    // Put back at once, before a failing check could leave the function. The file must already
    // know its absolute path, since it is asked for its name only afterwards.
    QDir::setCurrent(previous);
    // The current directory is reported with symbolic links resolved, so the relative row needs
    // the canonical form of the root to compare with.
    QCOMPARE(file.fileName(), QDir(env.root()).canonicalPath() + QLatin1Char('/') + expected);
    QCOMPARE(file.readName(), QStringLiteral("N"));
    QCOMPARE(file.locationType(), QStandardPaths::ApplicationsLocation);
}

void ZoDesktopFileTest::openingByLocation()
{
    ZoTestEnvironment env;
    QVERIFY(env.copyFixture(QStringLiteral("desktopfiles"), QString()));
    // Given a location and a relative path, the constructor searches the directories of that
    // location itself.
    ZoDesktopFile service(QStandardPaths::GenericDataLocation, QStringLiteral("zoservices5/zothumbnailer.desktop"));
    QCOMPARE(service.fileName(), env.root() + QStringLiteral("/usr/share/zoservices5/zothumbnailer.desktop"));
    QCOMPARE(service.locationType(), QStandardPaths::GenericDataLocation);
    QCOMPARE(service.readName(), QStringLiteral("Text Thumbnailer"));

    // The user's file of the same relative path comes first.
    env.writeFile(QStringLiteral("home/.local/share/zoservices5/zothumbnailer.desktop"), "[Desktop Entry]\nName=Mine\n");
    QCOMPARE(ZoDesktopFile(QStandardPaths::GenericDataLocation, QStringLiteral("zoservices5/zothumbnailer.desktop")).readName(),
             QStringLiteral("Mine"));

    // Nothing there yet: the file is where a new one would be written.
    ZoDesktopFile fresh(QStandardPaths::GenericConfigLocation, QStringLiteral("autostart/new.desktop"));
    // A new file belongs in the user's own directory, never in a system one.
    QCOMPARE(fresh.fileName(), env.configHome() + QStringLiteral("/autostart/new.desktop"));
    QVERIFY(!fresh.desktopGroup().exists());
    // The location is the one given to the constructor, although there is no file that it could be
    // derived from.
    QCOMPARE(fresh.locationType(), QStandardPaths::GenericConfigLocation);
}

void ZoDesktopFileTest::locateLocal_data()
{
    QTest::addColumn<QString>("path"); // %ROOT% is the test tree
    QTest::addColumn<QString>("expected"); // below the test tree

    QTest::newRow("system application") << QStringLiteral("%ROOT%/usr/share/applications/a.desktop")
                                        << QStringLiteral("home/.local/share/applications/a.desktop");
    // The subdirectory is kept, and a path that is already the user's comes back unchanged.
    QTest::newRow("already the user's") << QStringLiteral("%ROOT%/home/.local/share/applications/sub/a.desktop")
                                        << QStringLiteral("home/.local/share/applications/sub/a.desktop");
    QTest::newRow("system service") << QStringLiteral("%ROOT%/usr/share/zoservices5/s.desktop")
                                    << QStringLiteral("home/.local/share/zoservices5/s.desktop");
    // Configuration files map to the user's configuration directory and not to the data directory.
    QTest::newRow("system autostart entry") << QStringLiteral("%ROOT%/etc/xdg/autostart/x.desktop")
                                            << QStringLiteral("home/.config/autostart/x.desktop");
    // A relative path is taken as lying below the user's data directory.
    QTest::newRow("relative path") << QStringLiteral("applications/r.desktop") << QStringLiteral("home/.local/share/applications/r.desktop");
    // There is no local counterpart for such a file, so the path itself is returned.
    QTest::newRow("outside every directory") << QStringLiteral("%ROOT%/elsewhere/f.desktop") << QStringLiteral("elsewhere/f.desktop");
}

void ZoDesktopFileTest::locateLocal()
{
    QFETCH(QString, path);
    QFETCH(QString, expected);
    ZoTestEnvironment env;
    path.replace(QLatin1String("%ROOT%"), env.root());
    QCOMPARE(ZoDesktopFile::locateLocal(path), env.root() + QLatin1Char('/') + expected);
}

void ZoDesktopFileTest::copyToWritesACompleteCopy()
{
    ZoTestEnvironment env;
    QVERIFY(env.copyFixture(QStringLiteral("desktopfiles"), QString()));
    const QString source = env.root() + QLatin1Char('/') + QLatin1String(FixtureApp);
    // Read before anything is changed, as the reference for both comparisons at the end.
    const QByteArray original = fileContents(source);
    const QString target = env.configHome() + QStringLiteral("/autostart/zotexteditor.desktop");
    // An older file already lies at the target. Its Name must not show up in the copy, which
    // replaces it and is not merged with it.
    env.writeFile(QStringLiteral("home/.config/autostart/zotexteditor.desktop"), "[Desktop Entry]\nName=Old copy\n");

    auto file = std::make_unique<ZoDesktopFile>(source);
    // Not saved at this point. The copy has to take the change along from memory.
    file->desktopGroup().writeEntry("Hidden", true);
    // copyTo() returns an object that the caller owns, and the smart pointer takes it over.
    std::unique_ptr<ZoDesktopFile> copy(file->copyTo(target));
    QCOMPARE(copy->fileName(), target);
    QCOMPARE(copy->readName(), QStringLiteral("Text Editor"));
    QCOMPARE(copy->desktopGroup().readEntry("Hidden", false), true);
    QCOMPARE(copy->readActions().size(), 3);
    // Drops the pending change in the source object. Without it the next line would write Hidden
    // into the source file as well, since a desktop file saves its changes when it is destroyed.
    file->markAsClean();
    file.reset();
    // The copy is destroyed before its bytes are compared, so that anything it still has to write
    // is on disk by then.
    copy.reset();

    // The copy replaced the old one, comments and order included, with the pending change.
    QByteArray expected = original;
    // Actions is the last key of the main group, and a new key goes directly behind it. Everything
    // else must stay byte for byte.
    expected.replace("Actions=new-window;new-document;missing-group;\n", "Actions=new-window;new-document;missing-group;\nHidden=true\n");
    QCOMPARE(fileContents(target), expected);
    QCOMPARE(fileContents(source), original);
}

void ZoDesktopFileTest::changesGoBackIntoTheFile()
{
    ZoTestEnvironment env;
    QVERIFY(env.copyFixture(QStringLiteral("desktopfiles"), QString()));
    const QString path = env.root() + QLatin1Char('/') + QLatin1String(FixtureApp);
    const QByteArray original = fileContents(path);
    {
        // The block ends the object's life, and that is what writes the changes. There is no
        // explicit save.
        ZoDesktopFile file(path);
        file.desktopGroup().writeEntry("Exec", QStringLiteral("zotexteditor --changed %U"));
        file.desktopGroup().writeXdgListEntry("OnlyShowIn", {QStringLiteral("ZOX")});
    }
    QByteArray expected = original;
    // The %U makes the text unique to the main group's Exec: the one in the new-window action has
    // --new-window there and stays as it is.
    expected.replace("Exec=zotexteditor %U", "Exec=zotexteditor --changed %U");
    // The list was written with one item and still ends in ';', as every item of such a list does.
    expected.replace("Actions=new-window;new-document;missing-group;\n", "Actions=new-window;new-document;missing-group;\nOnlyShowIn=ZOX;\n");
    QCOMPARE(fileContents(path), expected);
}

void ZoDesktopFileTest::brokenFileStillReads()
{
    ZoTestEnvironment env(ZoTestEnvironment::Default, "de_DE.UTF-8");
    const QString path = env.writeFile(QStringLiteral("usr/share/applications/broken.desktop"),
                                       "[Desktop Entry]\nName=Broken\nName[de]=Kaputt \xff\nno equals sign\n"
                                       "[Desktop Action half\nName=lost\n[Desktop Action whole]\nName=Whole\n");
    QTest::ignoreMessage(QtWarningMsg, qPrintable(path + QStringLiteral(":4: line without \"=\" ignored")));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(path + QStringLiteral(":5: unterminated group header, the entries below it are ignored")));
    QTest::ignoreMessage(QtWarningMsg, qPrintable(path + QStringLiteral(":3: invalid UTF-8, bad bytes replaced by U+FFFD")));
    ZoDesktopFile file(path);
    // The rest of the translated value is kept, and only the bad byte is replaced.
    QCOMPARE(file.readName(), QStringLiteral("Kaputt \uFFFD"));
    QVERIFY(!file.hasActionGroup(QStringLiteral("half")));
    QCOMPARE(file.actionGroup(QStringLiteral("whole")).readEntry("Name", QString()), QStringLiteral("Whole"));
    // Neither the line without '=' nor the Name below the broken header has become a key here. Had
    // the header just been skipped, "lost" would have landed in this group.
    QCOMPARE(file.desktopGroup().keyList(), (QStringList{QStringLiteral("Name"), QStringLiteral("Name[de]")}));

    // A missing file reads as empty, without a warning.
    ZoDesktopFile missing(env.root() + QStringLiteral("/usr/share/applications/missing.desktop"));
    QVERIFY(!missing.desktopGroup().exists());
    QCOMPARE(missing.readName(), QString());
    // An entry without a file names no program and no desktop, so nothing speaks against running
    // or showing it.
    QVERIFY(missing.tryExec());
    QVERIFY(!missing.noDisplay());
}

void ZoDesktopFileTest::everyTruncationReads()
{
    // A file cut at any byte (a partial download, a full disk) must read without a crash and
    // keep what lies before the cut; run under the sanitizers this also checks every bound.
    ZoTestEnvironment env(ZoTestEnvironment::Default, "sr_RS.UTF-8@latin");
    const QByteArray contents = fileContents(ZoTestEnvironment::fixturePath(QLatin1String("desktopfiles/") + QLatin1String(FixtureApp)));
    // A fixture that is missing reads as empty, and the loop below would then pass with a single
    // round. This stops the test instead.
    QVERIFY(contents.size() > 1000);
    const QString path = env.root() + QStringLiteral("/cut.desktop");
    // 17 is the length of the line searched for: 5 for "Name=", 11 for the value and 1 for the
    // line break. From this size on the plain name is complete.
    const int nameEnd = contents.indexOf("Name=Text Editor\n") + 17;
    // Many of the cuts leave half a line or header and log a warning, so messages are dropped for
    // the duration of the loop.
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {});
    // Runs from the empty file up to and including the whole one.
    for (int size = 0; size <= contents.size(); ++size) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(contents.constData(), size);
        // Closed so that the bytes are out of the buffer before the file is read back.
        file.close();
        ZoDesktopFile cut(path);
        // The results of these three calls are not used. They are there to send the cut text
        // through translation, escapes and list parsing.
        cut.readName();
        cut.desktopGroup().entryMap();
        cut.readActions();
        if (size >= nameEnd) {
            QCOMPARE(cut.desktopGroup().readEntryUntranslated("Name"), QStringLiteral("Text Editor"));
        }
    }
    qInstallMessageHandler(previous);
}

void ZoDesktopFileTest::isDesktopFile()
{
    QVERIFY(ZoDesktopFile::isDesktopFile(QStringLiteral("/usr/share/applications/a.desktop")));
    QVERIFY(ZoDesktopFile::isDesktopFile(QStringLiteral("b.desktop")));
    QVERIFY(!ZoDesktopFile::isDesktopFile(QStringLiteral("c.directory")));
    // The suffix has to end the name, so an editor's backup copy is not taken for a desktop file.
    QVERIFY(!ZoDesktopFile::isDesktopFile(QStringLiteral("d.desktop~")));
    // The comparison is case-sensitive.
    QVERIFY(!ZoDesktopFile::isDesktopFile(QStringLiteral("e.DESKTOP")));
}

ZO_ISOLATED_TEST_MAIN(ZoDesktopFileTest)
#include "tst_zodesktopfile.moc"

// zoquery autostart run as a user runs it: the listing of a large tree against answers fixed
// by hand, enabling and disabling, and every failure leaving the files as they were.
#include "zotestenvironment.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <memory>

#include <grp.h>
#include <unistd.h>

namespace
{
// Permissions do not stop root: run as root, the cases that need them run the command as this user.
constexpr uid_t OtherUser = 65534;
constexpr gid_t OtherGroup = 65534;

// Runs the command under the identity of the test itself, or, with asOtherUser set before start(),
// under an unprivileged one. Only root may switch, so callers set the flag only when the effective
// user is root.
class CommandProcess : public QProcess
{
public:
    bool asOtherUser = false;

protected:
    // QProcess calls this in the child between fork and exec, so the change of user touches only
    // the command and the test process stays root.
    void setupChildProcess() override
    {
        // Groups go first and the user last: after setuid() the child is no longer root and could
        // not change its groups any more. If a step fails, the child ends through _exit(), so the
        // command never runs with root's rights and the test's own exit handlers do not run in the
        // child.
        if (asOtherUser && (::setgroups(0, nullptr) != 0 || ::setgid(OtherGroup) != 0 || ::setuid(OtherUser) != 0)) {
            ::_exit(127);
        }
    }
};

// What one finished run left behind. exitCode means something only while crashed is false.
struct Result {
    int exitCode = -1;
    bool crashed = false;
    QByteArray out;
    QByteArray err;
};

// Starts zoquery, waits for its end and collects both output streams whole. Blocks for up to two
// minutes.
Result run(const QStringList &arguments, bool asOtherUser = false)
{
    CommandProcess process;
    process.asOtherUser = asOtherUser;
    process.start(ZoTestEnvironment::binaryPath(QStringLiteral("zoquery")), arguments);
    Result result;
    if (!process.waitForFinished(120000)) {
        // A command that hangs is killed and then waited for, so its exit status is settled before
        // it is read below; the kill shows up as crashed.
        process.kill();
        process.waitForFinished();
    }
    result.crashed = process.exitStatus() != QProcess::NormalExit;
    result.exitCode = process.exitCode();
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// An empty result stands for an empty file as well as for one that could not be opened.
QByteArray fileContents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Everything below dir: kind and contents of each path.
QMap<QString, QByteArray> snapshot(const QString &dir)
{
    QMap<QString, QByteArray> result;
    // Hidden is needed to see .config, and System to see links whose target is gone.
    // Subdirectories alone does not follow links to directories, so a link cannot lead the walk
    // out of dir or round in a circle.
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info = it.fileInfo();
        // Links are tested first, because isDir() looks through a link and would report the kind
        // of its target. Owners and permissions are not recorded, so two equal snapshots say
        // nothing about them.
        if (info.isSymLink()) {
            result.insert(path, "link to " + QFile::encodeName(info.symLinkTarget()));
        } else if (info.isDir()) {
            result.insert(path, "directory");
        } else {
            result.insert(path, fileContents(path));
        }
    }
    return result;
}

// ---- the generated tree: kinds of entries, each with its answer worked out by hand

enum Where {
    System, // the first system configuration directory
    System2, // the second one
    User,
    UserOverSystem, // the user's entry masks a system entry of the same name
    SystemOverSystem2, // the first system directory masks the second
};

// One row describes an entry file and the answers expected for it in two of the listings. The tag
// becomes part of the file name and is the key for the third listing, so it has to be unique.
struct Kind {
    const char *tag;
    const char *lines; // below the common lines; @ROOT@ is the tree
    Where where;
    // nullptr means there is no entry underneath; an empty string means there is one, holding just
    // the common lines.
    const char *maskedLines; // the entry underneath, for the masking kinds
    // For the current desktops "Alpha:Beta": reason code ("" when it starts) and text.
    const char *reason;
    // Compared only when reason is not empty; @ROOT@ is replaced here too, since some texts quote
    // a path in the tree.
    const char *why;
    const char *reasonInGamma; // with --desktop Gamma
    // The phase as listed, not as written in the file: 0 is listed as BaseDesktop, and both a
    // missing phase and the unknown value "late" as Applications.
    const char *phase;
};

// A condition is written as file:group:key:default. For zoasrc:General:off:true the file holds
// off=false, and that value wins over the default true, so the entry does not start.
const char CondOff[] = "condition not met: key \"off\" of group \"General\" in \"zoasrc\" is false (default true)";

// The rows with two obstacles fix which one is reported: hidden comes before desktop, desktop
// before tryexec, and tryexec before condition. The desktops of "Alpha:Beta" are tried in order:
// only-and-not-alpha starts because OnlyShowIn already accepts Alpha, while for not-beta Alpha
// decides nothing and Beta then rules it out. A condition with fewer than four parts, as in
// cond-two-parts, does not hold an entry back.
const Kind kinds[] = {
    {"plain", "", System, nullptr, "", "", "", "Applications"},
    {"hidden", "Hidden=true\n", System, nullptr, "hidden", "hidden (Hidden=true)", "hidden", "Applications"},
    {"shown", "Hidden=false\n", User, nullptr, "", "", "", "Applications"},
    {"only-alpha", "OnlyShowIn=Alpha;\n", System, nullptr, "", "", "desktop", "Applications"},
    {"only-beta-gamma", "OnlyShowIn=Beta;Gamma;\n", System2, nullptr, "", "", "", "Applications"},
    {"only-gamma", "OnlyShowIn=Gamma;\n", System, nullptr, "desktop", "not shown in Alpha:Beta (OnlyShowIn=Gamma)", "",
     "Applications"},
    {"not-beta", "NotShowIn=Beta;\n", User, nullptr, "desktop", "not shown in Alpha:Beta (NotShowIn=Beta)", "", "Applications"},
    {"not-gamma", "NotShowIn=Gamma;\n", System, nullptr, "", "", "desktop", "Applications"},
    {"only-and-not-alpha", "OnlyShowIn=Alpha;\nNotShowIn=Alpha;\n", System, nullptr, "", "", "desktop", "Applications"},
    {"tryexec-path", "TryExec=@ROOT@/bin/zo-present\n", System, nullptr, "", "", "", "Applications"},
    {"tryexec-path-absent", "TryExec=@ROOT@/bin/zo-absent\n", System, nullptr, "tryexec",
     "TryExec program \"@ROOT@/bin/zo-absent\" not found", "tryexec", "Applications"},
    {"tryexec-name", "TryExec=zo-present\n", User, nullptr, "", "", "", "Applications"},
    {"tryexec-name-absent", "TryExec=zo-absent\n", System2, nullptr, "tryexec", "TryExec program \"zo-absent\" not found",
     "tryexec", "Applications"},
    {"tryexec-not-executable", "TryExec=@ROOT@/bin/zo-plain\n", System, nullptr, "tryexec",
     "TryExec program \"@ROOT@/bin/zo-plain\" not found", "tryexec", "Applications"},
    {"cond-on", "X-ZOX-autostart-condition=zoasrc:General:on:false\n", System, nullptr, "", "", "", "Applications"},
    {"cond-off", "X-ZOX-autostart-condition=zoasrc:General:off:true\n", System, nullptr, "condition", CondOff, "condition",
     "Applications"},
    {"cond-absent-true", "X-ZOX-autostart-condition=zoasrc:General:absent:TRUE\n", User, nullptr, "", "", "", "Applications"},
    {"cond-absent-false", "X-ZOX-autostart-condition=zoasrc:General:absent:false\n", System, nullptr, "condition",
     "condition not met: key \"absent\" of group \"General\" in \"zoasrc\" is false (default false)", "condition",
     "Applications"},
    {"cond-two-parts", "X-ZOX-autostart-condition=zoasrc:General\n", System, nullptr, "", "", "", "Applications"},
    {"cond-system-file", "X-ZOX-autostart-condition=zosysrc:General:sys:false\n", System, nullptr, "", "", "", "Applications"},
    {"cond-user-over-system", "X-ZOX-autostart-condition=zolayerrc:General:k:true\n", System2, nullptr, "condition",
     "condition not met: key \"k\" of group \"General\" in \"zolayerrc\" is false (default true)", "condition",
     "Applications"},
    {"hidden-and-gamma", "Hidden=true\nOnlyShowIn=Gamma;\n", System, nullptr, "hidden", "hidden (Hidden=true)", "hidden",
     "Applications"},
    {"gamma-and-absent", "OnlyShowIn=Gamma;\nTryExec=zo-absent\n", System, nullptr, "desktop",
     "not shown in Alpha:Beta (OnlyShowIn=Gamma)", "tryexec", "Applications"},
    {"absent-and-cond-off", "TryExec=zo-absent\nX-ZOX-autostart-condition=zoasrc:General:off:true\n", User, nullptr, "tryexec",
     "TryExec program \"zo-absent\" not found", "tryexec", "Applications"},
    {"user-shows-system-hidden", "", UserOverSystem, "Hidden=true\n", "", "", "", "Applications"},
    {"user-hides-system", "Hidden=true\n", UserOverSystem, "", "hidden", "hidden (Hidden=true)", "hidden", "Applications"},
    {"system-hides-system2", "Hidden=true\n", SystemOverSystem2, "", "hidden", "hidden (Hidden=true)", "hidden", "Applications"},
    {"phase-0", "X-ZOX-autostart-phase=0\n", System, nullptr, "", "", "", "BaseDesktop"},
    {"phase-services", "X-ZOX-autostart-phase=DesktopServices\nNotShowIn=Alpha;\n", User, nullptr, "desktop",
     "not shown in Alpha:Beta (NotShowIn=Alpha)", "", "DesktopServices"},
    {"phase-other", "X-ZOX-autostart-phase=late\n", System2, nullptr, "", "", "", "Applications"},
};
// Counted from the table, so a new row joins the tree by itself. The new row shifts which kind
// each later index gets, and the tests work that out with the same i % KindCount.
constexpr int KindCount = int(sizeof(kinds) / sizeof(kinds[0]));
// With the 30 rows above each kind occurs ten times. The value must not fall below KindCount, or
// the last rows would go untested.
constexpr int TreeSize = 300;

// The comment, the blank line and the second group are there to be preserved: an edit has to land
// inside [Desktop Entry] and leave everything else byte for byte as it was.
const QByteArray Clock = "# the clock\n[Desktop Entry]\nType=Application\nName=Clock\nExec=zoclock\n\n[Other]\nKey=value\n";
}

class ZoAutostartCommandTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();

    void listingAGeneratedTree();
    void enableAndDisable();
    void missingConfigurationHomeIsMade();
    void failuresChangeNothing_data();
    void failuresChangeNothing();
    void usage_data();
    void usage();

private:
    QString path(const QString &relative) const
    {
        return m_env->root() + QLatin1Char('/') + relative;
    }
    QString systemEntry(const QString &name) const
    {
        return path(QStringLiteral("etc/xdg/autostart/") + name);
    }
    // Right as long as the configuration home is home/.config; a test that points XDG_CONFIG_HOME
    // elsewhere has to build its own path.
    QString userEntry(const QString &name) const
    {
        return path(QStringLiteral("home/.config/autostart/") + name);
    }
    // Lets the other user read the tree and own the configuration home.
    void shareTreeWithOtherUser();

    // Made by init() and dropped by cleanup(), so each test function, and each row of a
    // data-driven one, works in an environment of its own.
    std::unique_ptr<ZoTestEnvironment> m_env;
};

// Qt Test calls this before each test function and each data row. The variables set here are the
// defaults; a test may override them before it runs the command.
void ZoAutostartCommandTest::init()
{
    m_env.reset(new ZoTestEnvironment);
    QVERIFY(m_env->isValid());
    // The order matters: the first directory has precedence, which is why an entry in etc/xdg
    // masks one of the same name in etc/xdg2.
    m_env->setEnv("XDG_CONFIG_DIRS", QFile::encodeName(path(QStringLiteral("etc/xdg")) + QLatin1Char(':')
                                                       + path(QStringLiteral("etc/xdg2"))));
    m_env->setEnv("XDG_CURRENT_DESKTOP", "Alpha:Beta");
    // The tree's bin comes first so that TryExec=zo-present, given without a path, is found there.
    m_env->setEnv("PATH", QFile::encodeName(path(QStringLiteral("bin"))) + ":/usr/bin:/bin");
}

void ZoAutostartCommandTest::cleanup()
{
    m_env.reset();
}

// Does nothing unless the test runs as root, because otherwise the command runs as the user who
// made the tree. The directories below must already exist, so callers create them first.
void ZoAutostartCommandTest::shareTreeWithOtherUser()
{
    if (::geteuid() != 0) {
        return;
    }
    // The other user may enter and read the root directory but not write to it.
    QFile::setPermissions(m_env->root(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                             | QFileDevice::ReadOther | QFileDevice::ExeOther);
    // chown() is not recursive: whatever lies deeper, such as the autostart folder, keeps its
    // owner unless the caller changes it.
    for (const QString &dir : {path(QStringLiteral("home")), path(QStringLiteral("home/.config"))}) {
        QVERIFY(::chown(QFile::encodeName(dir).constData(), OtherUser, OtherGroup) == 0);
    }
}

// Writes 300 entries from the table and lists them three times: as text for the current desktops,
// as JSON for Gamma, and as JSON with no desktop at all.
void ZoAutostartCommandTest::listingAGeneratedTree()
{
    const QString root = m_env->root();
    m_env->writeFile(QStringLiteral("bin/zo-present"), "#!/bin/sh\n");
    // The execute bit is what separates zo-present from zo-plain, which exists but must still be
    // reported as not found.
    QFile::setPermissions(path(QStringLiteral("bin/zo-present")), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    m_env->writeFile(QStringLiteral("bin/zo-plain"), "not a program\n");
    m_env->writeFile(QStringLiteral("home/.config/zoasrc"), "[General]\non=true\noff=false\n");
    // zosysrc exists only in the second system directory, so cond-system-file starts only if the
    // search for the file goes that far.
    m_env->writeFile(QStringLiteral("etc/xdg2/zosysrc"), "[General]\nsys=true\n");
    // The same key is true here and false in the user's file below; the user's value has to win,
    // or cond-user-over-system would start.
    m_env->writeFile(QStringLiteral("etc/xdg/zolayerrc"), "[General]\nk=true\n");
    m_env->writeFile(QStringLiteral("home/.config/zolayerrc"), "[General]\nk=false\n");

    const char *const folders[] = {"etc/xdg/autostart/", "etc/xdg2/autostart/", "home/.config/autostart/"};
    // Gives the folder of an entry, or with masked set the folder of the one underneath it. masked
    // makes a difference only for the two masking places.
    auto folderOf = [&folders](Where where, bool masked) -> const char * {
        switch (where) {
        case System:
            return folders[0];
        case System2:
            return folders[1];
        case User:
            return folders[2];
        case UserOverSystem:
            return masked ? folders[0] : folders[2];
        case SystemOverSystem2:
            return masked ? folders[1] : folders[0];
        }
        // None of the enum's values gets here; the line gives the lambda a result on every path.
        return folders[0];
    };
    // The tree's location is known only at run time, so the static table carries the placeholder
    // and it is filled in both for the files written and for the texts expected.
    auto expand = [&root](const char *text) { return QString::fromUtf8(text).replace(QLatin1String("@ROOT@"), root); };

    QStringList names;
    for (int i = 0; i < TreeSize; ++i) {
        const Kind &kind = kinds[i % KindCount];
        // The index is padded to three digits so that sorting by name gives the order of the
        // indexes: entry 31 is entry031-hidden.desktop. With more than 1000 entries the two orders
        // would part.
        const QString name = QStringLiteral("entry%1-%2.desktop").arg(i, 3, 10, QLatin1Char('0')).arg(QLatin1String(kind.tag));
        names.append(name);
        const QByteArray head = "[Desktop Entry]\nType=Application\nName=Entry " + QByteArray::number(i) + '\n';
        // The program's number ties a listed line to its file, and zoprogram as opposed to
        // zomasked shows which of two files with one name was read.
        m_env->writeFile(QLatin1String(folderOf(kind.where, false)) + name,
                         head + "Exec=zoprogram-" + QByteArray::number(i) + '\n' + expand(kind.lines).toUtf8());
        // Tests the pointer, not the text, so the empty string also writes a file. These lines are
        // not expanded, so @ROOT@ cannot be used in them.
        if (kind.maskedLines) {
            m_env->writeFile(QLatin1String(folderOf(kind.where, true)) + name,
                             head + "Exec=zomasked-" + QByteArray::number(i) + '\n' + kind.maskedLines);
        }
    }

    const Result text = run({QStringLiteral("autostart")});
    QCOMPARE(text.crashed, false);
    // Compared before the exit code, so that a failing run shows its message in the test log.
    QCOMPARE(QString::fromUtf8(text.err), QString());
    QCOMPARE(text.exitCode, 0);
    const QList<QByteArray> lines = text.out.split('\n');
    QCOMPARE(lines.size(), TreeSize + 1); // and the empty rest after the last line end
    for (int i = 0; i < TreeSize; ++i) {
        const Kind &kind = kinds[i % KindCount];
        const bool starts = QByteArray(kind.reason).isEmpty();
        // The columns are name, yes or no, phase and program, with the reason as a fifth only when
        // the entry does not start. Entry 31 reads entry031-hidden.desktop, no, Applications,
        // zoprogram-31, hidden (Hidden=true), joined by tabs.
        QStringList expected{names.at(i), starts ? QStringLiteral("yes") : QStringLiteral("no"), QLatin1String(kind.phase),
                             QStringLiteral("zoprogram-%1").arg(i)};
        if (!starts) {
            expected.append(expand(kind.why));
        }
        // Comparing line i with name i also checks that entries from all three folders come out
        // merged into one order by name.
        QCOMPARE(QString::fromUtf8(lines.at(i)), expected.join(QLatin1Char('\t')));
    }

    // --desktop takes the place of XDG_CURRENT_DESKTOP: only-gamma now starts and only-alpha no
    // longer does.
    const Result json = run({QStringLiteral("--json"), QStringLiteral("autostart"), QStringLiteral("--desktop"),
                             QStringLiteral("Gamma")});
    QCOMPARE(json.exitCode, 0);
    const QJsonArray array = QJsonDocument::fromJson(json.out).array();
    QCOMPARE(array.size(), TreeSize);
    for (int i = 0; i < TreeSize; ++i) {
        const Kind &kind = kinds[i % KindCount];
        const QJsonObject object = array.at(i).toObject();
        QCOMPARE(object.value(QLatin1String("name")).toString(), names.at(i));
        // A missing key reads as an empty string, so an entry that starts may either leave out the
        // reason or give an empty one.
        QCOMPARE(object.value(QLatin1String("reason")).toString(), QLatin1String(kind.reasonInGamma));
        QCOMPARE(object.value(QLatin1String("starts")).toBool(), QByteArray(kind.reasonInGamma).isEmpty());
        // For the masking kinds this has to be the file on top, not the one it hides.
        QCOMPARE(object.value(QLatin1String("file")).toString(), path(QLatin1String(folderOf(kind.where, false)) + names.at(i)));
        QCOMPARE(object.value(QLatin1String("visibleName")).toString(), QStringLiteral("Entry %1").arg(i));
    }

    // An empty desktop name tests no desktop: what only the desktop stopped starts, and the
    // next check speaks for the rest.
    const Result anywhere = run({QStringLiteral("--json"), QStringLiteral("autostart"), QStringLiteral("--desktop=")});
    QCOMPARE(anywhere.exitCode, 0);
    const QJsonArray anywhereArray = QJsonDocument::fromJson(anywhere.out).array();
    QCOMPARE(anywhereArray.size(), TreeSize);
    // Keyed by tag, with the reason left once desktops no longer count. gamma-and-absent was
    // stopped by its desktop under Alpha:Beta; without that test its missing program shows, hence
    // tryexec.
    const QMap<QString, QString> notDesktop{{QStringLiteral("only-gamma"), QString()},
                                            {QStringLiteral("not-beta"), QString()},
                                            {QStringLiteral("phase-services"), QString()},
                                            {QStringLiteral("gamma-and-absent"), QStringLiteral("tryexec")},
                                            {QStringLiteral("only-alpha"), QString()}};
    for (int i = 0; i < TreeSize; ++i) {
        const QString tag = QLatin1String(kinds[i % KindCount].tag);
        const QString reason = anywhereArray.at(i).toObject().value(QLatin1String("reason")).toString();
        // Holds for each entry; the exact reason is compared only for the tags in the map.
        QVERIFY(reason != QLatin1String("desktop"));
        if (notDesktop.contains(tag)) {
            QCOMPARE(reason, notDesktop.value(tag));
        }
    }
}

void ZoAutostartCommandTest::missingConfigurationHomeIsMade()
{
    const QString system = m_env->writeFile(QStringLiteral("etc/xdg/autostart/clock.desktop"), Clock);
    // Neither fresh nor fresh/config has been made, so the command has to create several levels of
    // directories before it can write the copy.
    const QString configHome = path(QStringLiteral("fresh/config"));
    m_env->setEnv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
    const Result result = run({QStringLiteral("autostart"), QStringLiteral("disable"), QStringLiteral("clock")});
    QCOMPARE(QString::fromUtf8(result.err), QString());
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(fileContents(system), Clock);
    // The line ends on both sides make sure that Hidden=true is a whole line and not part of
    // another.
    QVERIFY(fileContents(configHome + QStringLiteral("/autostart/clock.desktop")).contains("\nHidden=true\n"));
}

// Takes one system entry through enable, disable and enable again, checking after the changes both
// the user's copy and what the listing makes of it. The system file has to stay untouched
// throughout.
void ZoAutostartCommandTest::enableAndDisable()
{
    const QString system = m_env->writeFile(QStringLiteral("etc/xdg/autostart/clock.desktop"), Clock);

    // Enabling what is enabled writes nothing.
    QCOMPARE(run({QStringLiteral("autostart"), QStringLiteral("enable"), QStringLiteral("clock")}).exitCode, 0);
    QVERIFY(!QFileInfo::exists(userEntry(QStringLiteral("clock.desktop"))));

    // The name is given with its suffix here and without it elsewhere; both forms must reach the
    // same entry.
    const Result disabled = run({QStringLiteral("autostart"), QStringLiteral("disable"), QStringLiteral("clock.desktop")});
    QCOMPARE(QString::fromUtf8(disabled.err), QString());
    QCOMPARE(disabled.exitCode, 0);
    QCOMPARE(fileContents(system), Clock);
    QByteArray expected = Clock;
    // The new key belongs after the last key of [Desktop Entry], before the blank line and
    // [Other]. At the end of the file it would fall into the wrong group.
    expected.replace("Exec=zoclock\n", "Exec=zoclock\nHidden=true\n");
    QCOMPARE(fileContents(userEntry(QStringLiteral("clock.desktop"))), expected);
    QCOMPARE(run({QStringLiteral("autostart")}).out, QByteArray("clock.desktop\tno\tApplications\tzoclock\thidden (Hidden=true)\n"));

    QCOMPARE(run({QStringLiteral("autostart"), QStringLiteral("enable"), QStringLiteral("clock")}).exitCode, 0);
    // Enabling again changes the value in the user's copy; it neither removes the line nor deletes
    // the copy.
    expected.replace("Hidden=true", "Hidden=false");
    QCOMPARE(fileContents(userEntry(QStringLiteral("clock.desktop"))), expected);
    QCOMPARE(fileContents(system), Clock);
    QCOMPARE(run({QStringLiteral("autostart")}).out, QByteArray("clock.desktop\tyes\tApplications\tzoclock\n"));
}

// setup names the branch that failuresChangeNothing() takes to prepare the tree, and an empty one
// leaves just the clock entry. output is compared exactly, while message only has to be found
// somewhere in standard error.
void ZoAutostartCommandTest::failuresChangeNothing_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message"); // a regular expression for standard error
    QTest::addColumn<QByteArray>("output");

    const QStringList disable{QStringLiteral("autostart"), QStringLiteral("disable"), QStringLiteral("clock")};
    const QStringList list{QStringLiteral("autostart")};
    const QByteArray listed = "clock.desktop\tyes\tApplications\tzoclock\n";
    QTest::newRow("user copy is a directory: disable") << "directory" << disable << 1 << "autostart/clock.desktop: not a regular file"
                                                       << QByteArray();
    // A listing goes on past a bad file: the system entry is still listed, and the trouble shows
    // in standard error and the exit code.
    QTest::newRow("user copy is a directory: list") << "directory" << list << 1 << "autostart/clock.desktop: not a regular file"
                                                    << listed;
    QTest::newRow("not UTF-8: disable") << "not utf-8" << disable << 1 << "clock.desktop: not valid UTF-8" << QByteArray();
    // The byte that cannot be decoded is listed as the replacement character U+FFFD, which is ef
    // bf bd in UTF-8.
    QTest::newRow("not UTF-8: list") << "not utf-8" << list << 1 << "clock.desktop: not valid UTF-8"
                                     << QByteArray("clock.desktop\tyes\tApplications\tzoclock\xef\xbf\xbd\n");
    QTest::newRow("no desktop entry group: disable") << "no group" << disable << 1 << "no \\[Desktop Entry\\] group" << QByteArray();
    // Without the group there is no program to show, so its column stays empty and two tabs follow
    // each other.
    QTest::newRow("no desktop entry group: list")
        << "no group" << list << 1 << "no \\[Desktop Entry\\] group"
        << QByteArray("clock.desktop\tno\tApplications\t\tno [Desktop Entry] group\n");
    QTest::newRow("unknown entry") << "" << QStringList{QStringLiteral("autostart"), QStringLiteral("enable"), QStringLiteral("nothere")}
                                   << 1 << "no autostart entry \"nothere.desktop\"" << QByteArray();
    QTest::newRow("configuration home cannot be made") << "no home" << disable << 1 << "cannot create the directory"
                                                       << QByteArray();
    QTest::newRow("read-only autostart folder") << "read-only folder" << disable << 1 << "could not disable \"clock.desktop\""
                                                << QByteArray();
    QTest::newRow("read-only autostart folder holding the copy")
        << "read-only folder with copy" << disable << 1 << "could not disable \"clock.desktop\"" << QByteArray();
    QTest::newRow("read-only configuration home") << "read-only home" << disable << 1 << "cannot create the directory"
                                                  << QByteArray();
}

void ZoAutostartCommandTest::failuresChangeNothing()
{
    QFETCH(QString, setup);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, message);
    QFETCH(QByteArray, output);

    // Written first for every row; the "not utf-8" and "no group" setups then overwrite this same
    // file.
    m_env->writeFile(QStringLiteral("etc/xdg/autostart/clock.desktop"), Clock);
    bool asOtherUser = false;
    const QString configHome = path(QStringLiteral("home/.config"));
    const QString folder = configHome + QStringLiteral("/autostart");
    if (setup == QLatin1String("directory")) {
        // Makes a directory that bears the name of the entry file.
        QVERIFY(QDir().mkpath(userEntry(QStringLiteral("clock.desktop"))));
    } else if (setup == QLatin1String("not utf-8")) {
        // The byte ff occurs nowhere in valid UTF-8.
        m_env->writeFile(QStringLiteral("etc/xdg/autostart/clock.desktop"), "[Desktop Entry]\nExec=zoclock\xff\n");
    } else if (setup == QLatin1String("no group")) {
        m_env->writeFile(QStringLiteral("etc/xdg/autostart/clock.desktop"), "[Other]\nExec=zoclock\n");
    } else if (setup == QLatin1String("no home")) {
        // A path below a regular file cannot be created by anyone, root included, so this row
        // needs no change of user.
        const QString blocker = m_env->writeFile(QStringLiteral("blocker"), "a file, not a directory\n");
        m_env->setEnv("XDG_CONFIG_HOME", QFile::encodeName(blocker + QStringLiteral("/config")));
    } else if (setup.startsWith(QLatin1String("read-only"))) {
        // The copy has to be written while the folder is still writable.
        if (setup == QLatin1String("read-only folder with copy")) {
            m_env->writeFile(QStringLiteral("home/.config/autostart/clock.desktop"), Clock);
        }
        const QString readOnly = setup == QLatin1String("read-only home") ? configHome : folder;
        // This also creates home/.config on the way, which shareTreeWithOtherUser() needs in order
        // to hand it over.
        QVERIFY(QDir().mkpath(readOnly));
        shareTreeWithOtherUser();
        if (::geteuid() == 0) {
            // The directory is given to the user who runs the command, so that the missing write
            // permission is what stops the command, not a foreign owner.
            QVERIFY(::chown(QFile::encodeName(readOnly).constData(), OtherUser, OtherGroup) == 0);
            asOtherUser = true;
        }
        // Comes after all the writing above. Read and execute stay, so the folder can still be
        // listed by the command and by snapshot().
        QFile::setPermissions(readOnly, QFileDevice::ReadOwner | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                            | QFileDevice::ExeOther);
    }

    // Taken once the setup is complete, so that only what the command does can make a difference.
    const QMap<QString, QByteArray> before = snapshot(m_env->root());
    const Result result = run(arguments, asOtherUser);
    QCOMPARE(result.crashed, false);
    // On a mismatch the whole standard error goes into the test log.
    QVERIFY2(QString::fromUtf8(result.err).contains(QRegularExpression(message)), result.err.constData());
    QCOMPARE(result.exitCode, exitCode);
    QCOMPARE(result.out, output);
    // A temporary file left behind would fail here too, as a path that was not there before.
    QCOMPARE(snapshot(m_env->root()), before);
}

// Exit code 2 marks a wrong command line, as opposed to 1 for a correct one that could not be
// carried out.
void ZoAutostartCommandTest::usage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");

    QTest::newRow("help") << QStringList{QStringLiteral("autostart"), QStringLiteral("--help")} << 0;
    QTest::newRow("enable without a name") << QStringList{QStringLiteral("autostart"), QStringLiteral("enable")} << 2;
    // The name must be refused as such, so that it cannot lead out of the autostart folder.
    QTest::newRow("a path is not a name")
        << QStringList{QStringLiteral("autostart"), QStringLiteral("disable"), QStringLiteral("../clock")} << 2;
    QTest::newRow("--desktop with disable") << QStringList{QStringLiteral("autostart"), QStringLiteral("disable"),
                                                           QStringLiteral("clock"), QStringLiteral("--desktop=Alpha")}
                                            << 2;
    QTest::newRow("--desktop without a value") << QStringList{QStringLiteral("autostart"), QStringLiteral("--desktop")} << 2;
    QTest::newRow("unknown action") << QStringList{QStringLiteral("autostart"), QStringLiteral("start")} << 2;
    QTest::newRow("unknown option") << QStringList{QStringLiteral("autostart"), QStringLiteral("--all")} << 2;
}

void ZoAutostartCommandTest::usage()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);

    // With the entry in place, a failure comes from the arguments and not from a missing clock.
    m_env->writeFile(QStringLiteral("etc/xdg/autostart/clock.desktop"), Clock);
    const QMap<QString, QByteArray> before = snapshot(m_env->root());
    const Result result = run(arguments);
    QCOMPARE(result.exitCode, exitCode);
    // Help that was asked for goes to standard output; after a mistake the same usage text goes to
    // standard error.
    QVERIFY((exitCode == 0 ? result.out : result.err).contains("Usage: zoquery [--json] autostart"));
    QCOMPARE(snapshot(m_env->root()), before);
}

ZO_ISOLATED_TEST_MAIN(ZoAutostartCommandTest)

#include "tst_zoautostartcommand.moc"

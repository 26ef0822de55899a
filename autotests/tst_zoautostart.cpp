// Autostart entries: names and files, the checks that decide whether an entry starts, the
// start phases, and edits that go into the user's copy and never into a system file.
#include "zoautostart.h"
#include "zotestenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <functional>
#include <memory>

#include <unistd.h>

namespace
{
// Both folders are relative to the root of the test tree and end in a slash, so a file name can be
// appended directly.
const char SystemFolder[] = "etc/xdg/autostart/";
const char UserFolder[] = "home/.config/autostart/";

// An entry with a value for every key the setters change.
const QByteArray ClockEntry = "[Desktop Entry]\n"
                              "Type=Application\n"
                              "Name=Clock\n"
                              "Exec=zoclock --tray\n"
                              "TryExec=zoclock\n"
                              "OnlyShowIn=Alpha;Beta;\n"
                              "NotShowIn=Delta;\n"
                              "X-ZOX-autostart-phase=1\n";

// A missing or unreadable file gives the same empty array as an empty one. Tests that must tell
// these apart ask QFileInfo::exists() as well.
QByteArray fileContents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Makes an entry that passes the checks unless the added lines say otherwise. The lines land in
// the [Desktop Entry] group, and each must end in a newline. There is no Name key, so a test that
// needs one has to add it.
QByteArray entryWith(const QByteArray &lines)
{
    return "[Desktop Entry]\nType=Application\nExec=zoprogram\n" + lines;
}

using Operation = std::function<void(ZoAutostart &)>;
}

// Data columns keep their values in QVariant, which needs these types declared. The macro
// specializes a Qt template, so it must stand outside the unnamed namespace and before the first
// use of the types.
Q_DECLARE_METATYPE(Operation)
Q_DECLARE_METATYPE(ZoAutostart::StartPhase)
Q_DECLARE_METATYPE(ZoAutostart::FailedCheck)
Q_DECLARE_METATYPE(ZoAutostart::Conditions)

class ZoAutostartTest : public QObject
{
    Q_OBJECT
private Q_SLOTS:
    // Called again for each data row, so every row has a tree of its own and files made for one
    // row cannot answer for the next.
    void init();
    void cleanup();

    void entryNames_data();
    void entryNames();
    void environments_data();
    void environments();
    void startConditions_data();
    void startConditions();
    void startPhases_data();
    void startPhases();
    void checksInOrder_data();
    void checksInOrder();

    void settersWriteTheUserCopy_data();
    void settersWriteTheUserCopy();
    void unchangedValuesWriteNothing_data();
    void unchangedValuesWriteNothing();
    void systemEntryIsCopiedWhole();
    void userCopyMadeMeanwhileIsKept();
    void systemEntryRemovedMeanwhile();
    void unusableUserPathKeepsEverything_data();
    void unusableUserPathKeepsEverything();
    void missingEntryIsCreatedForTheUser();
    void isServiceRegistered_data();
    void isServiceRegistered();
    void twoProcessesChangeTwoKeys_data();
    void twoProcessesChangeTwoKeys();

private:
    QString path(const QString &relative) const
    {
        return m_env->root() + QLatin1Char('/') + relative;
    }
    // Returns the file's absolute path, which the tests keep to compare with fileName() and to
    // show that the system file was not touched.
    QString writeSystemEntry(const QString &name, const QByteArray &contents) const
    {
        return m_env->writeFile(QLatin1String(SystemFolder) + name, contents);
    }
    // Only works out the path and creates nothing; several tests depend on the user's folder not
    // existing yet.
    QString userEntry(const QString &name) const
    {
        return path(QLatin1String(UserFolder) + name);
    }
    // An executable program in the tree, on PATH.
    QString makeProgram(const QString &name) const
    {
        const QString program = m_env->writeFile(QStringLiteral("bin/") + name, "#!/bin/sh\n");
        // writeFile() alone does not make a file executable: checksInOrder() writes zo-plain that
        // way and expects it to be refused as a program.
        QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return program;
    }

    std::unique_ptr<ZoTestEnvironment> m_env;
};

void ZoAutostartTest::init()
{
    m_env.reset(new ZoTestEnvironment);
    QVERIFY(m_env->isValid());
    // The tree's bin folder comes first, so a TryExec name such as zo-present is found there. The
    // system folders stay on the path behind it.
    m_env->setEnv("PATH", QFile::encodeName(path(QStringLiteral("bin"))) + ":/usr/bin:/bin");
}

void ZoAutostartTest::cleanup()
{
    m_env.reset();
}

// ---------------------------------------------------------------- reading

void ZoAutostartTest::entryNames_data()
{
    QTest::addColumn<QString>("entryName"); // @ROOT@ stands for the tree
    QTest::addColumn<QStringList>("files"); // made before the lookup
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("file");

    const QStringList system{QStringLiteral("etc/xdg/autostart/clock.desktop")};
    QTest::newRow("suffix appended, found in the system folder")
        << "clock" << system << "clock.desktop" << "etc/xdg/autostart/clock.desktop";
    QTest::newRow("suffix not doubled") << "clock.desktop" << system << "clock.desktop" << "etc/xdg/autostart/clock.desktop";
    // Both files exist in this row. Each carries its own path as its Name, so visibleName() shows
    // which of them was really read.
    QTest::newRow("the user's entry masks the system one")
        << "clock" << (system + QStringList{QStringLiteral("home/.config/autostart/clock.desktop")}) << "clock.desktop"
        << "home/.config/autostart/clock.desktop";
    QTest::newRow("absolute path is the file itself")
        << "@ROOT@/elsewhere/timer.desktop" << QStringList{QStringLiteral("elsewhere/timer.desktop")} << "timer.desktop"
        << "elsewhere/timer.desktop";
    // No suffix is appended to an absolute path: the name stays "timer", whereas the relative
    // "clock" becomes "clock.desktop".
    QTest::newRow("absolute path keeps its name as it is")
        << "@ROOT@/elsewhere/timer" << QStringList{QStringLiteral("elsewhere/timer")} << "timer" << "elsewhere/timer";
    // The system folder holds only clock.desktop, so nothing is found for "absent". fileName()
    // then gives the path in the user's folder where a change would be written, and visibleName()
    // is empty.
    QTest::newRow("missing entry is where a new one goes")
        << "absent" << system << "absent.desktop" << "home/.config/autostart/absent.desktop";
    // The application's name is that of this test program, so the system file is named after it.
    QTest::newRow("empty name is the application's")
        << "" << QStringList{QStringLiteral("etc/xdg/autostart/tst_zoautostart.desktop")} << "tst_zoautostart.desktop"
        << "etc/xdg/autostart/tst_zoautostart.desktop";
}

void ZoAutostartTest::entryNames()
{
    QFETCH(QString, entryName);
    QFETCH(QStringList, files);
    QFETCH(QString, name);
    QFETCH(QString, file);

    for (const QString &f : files) {
        // The name stored in each file is its relative path, for example
        // "etc/xdg/autostart/clock.desktop", which lets the last check below tell the files apart.
        m_env->writeFile(f, entryWith("Name=" + f.toUtf8() + '\n'));
    }
    // Qt Test calls the _data function before init(), when no tree exists yet. The rows therefore
    // hold @ROOT@, and the real root is put in here.
    const ZoAutostart entry(entryName.replace(QLatin1String("@ROOT@"), m_env->root()));
    QCOMPARE(entry.name(), name);
    QCOMPARE(entry.fileName(), path(file));
    QCOMPARE(entry.visibleName(), files.contains(file) ? file : QString());
}

void ZoAutostartTest::environments_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<bool>("allowed");
    QTest::addColumn<bool>("starts");

    QTest::newRow("OnlyShowIn lists it") << QByteArray("OnlyShowIn=Alpha;\n") << "Alpha" << true << true;
    QTest::newRow("OnlyShowIn lists another") << QByteArray("OnlyShowIn=Alpha;\n") << "Beta" << false << false;
    QTest::newRow("OnlyShowIn is case-sensitive") << QByteArray("OnlyShowIn=Alpha;\n") << "alpha" << false << false;
    QTest::newRow("NotShowIn lists it") << QByteArray("NotShowIn=Alpha;\n") << "Alpha" << false << false;
    QTest::newRow("NotShowIn lists another") << QByteArray("NotShowIn=Alpha;\n") << "Beta" << true << true;
    QTest::newRow("neither key: everywhere") << QByteArray() << "Alpha" << true << true;
    // Both keys name Alpha and contradict each other; the entry is still allowed, so NotShowIn has
    // no say once OnlyShowIn is present.
    QTest::newRow("OnlyShowIn decides over NotShowIn")
        << QByteArray("OnlyShowIn=Alpha;\nNotShowIn=Alpha;\n") << "Alpha" << true << true;
    // The two methods differ here on purpose: checkAllowedEnvironment("") is false because the
    // list holds only Alpha, while autostarts("") leaves the environment test out and is true.
    QTest::newRow("empty environment is not tested") << QByteArray("OnlyShowIn=Alpha;\n") << "" << false << true;
}

void ZoAutostartTest::environments()
{
    QFETCH(QByteArray, lines);
    QFETCH(QString, environment);
    QFETCH(bool, allowed);
    QFETCH(bool, starts);

    writeSystemEntry(QStringLiteral("clock.desktop"), entryWith(lines));
    const ZoAutostart entry(QStringLiteral("clock"));
    QCOMPARE(entry.checkAllowedEnvironment(environment), allowed);
    QCOMPARE(entry.autostarts(environment), starts);
    // The entry has nothing else that could stop it, so a failed environment check and not
    // starting must go together in every row.
    QCOMPARE(entry.failedCheck(environment) == ZoAutostart::EnvironmentNotAllowed, !starts);
}

void ZoAutostartTest::startConditions_data()
{
    QTest::addColumn<QString>("condition");
    QTest::addColumn<QByteArray>("userFile"); // zoasrc in the configuration home
    QTest::addColumn<QByteArray>("systemFile"); // zoasrc in the configuration directories
    QTest::addColumn<bool>("met");

    const QByteArray settings = "[General]\non=true\noff=false\n";
    // A condition reads file:group:key:default. With these settings "zoasrc:General:off:true"
    // finds off=false and is not met; the default counts only where the key has no value. A
    // condition that is empty or has fewer than four parts does not block the entry and counts as
    // met.
    QTest::newRow("empty") << "" << settings << QByteArray() << true;
    QTest::newRow("two parts") << "zoasrc:General" << settings << QByteArray() << true;
    QTest::newRow("three parts") << "zoasrc:General:off" << settings << QByteArray() << true;
    // An empty file or key part also counts as met, even though the default given here is false.
    QTest::newRow("empty file part") << ":General:off:false" << settings << QByteArray() << true;
    QTest::newRow("empty key part") << "zoasrc:General::false" << settings << QByteArray() << true;
    QTest::newRow("key true") << "zoasrc:General:on:false" << settings << QByteArray() << true;
    QTest::newRow("key false") << "zoasrc:General:off:true" << settings << QByteArray() << false;
    // The default is compared with "true" without regard to case, so TRUE and True hold. Other
    // words do not, not even "yes" further down.
    QTest::newRow("missing key, default TRUE") << "zoasrc:General:absent:TRUE" << settings << QByteArray() << true;
    QTest::newRow("missing key, default True") << "zoasrc:General:absent:True" << settings << QByteArray() << true;
    QTest::newRow("missing key, default false") << "zoasrc:General:absent:false" << settings << QByteArray() << false;
    QTest::newRow("missing key, default yes is not true") << "zoasrc:General:absent:yes" << settings << QByteArray() << false;
    QTest::newRow("missing group") << "zoasrc:Elsewhere:on:false" << settings << QByteArray() << false;
    // zonorc is not written for any row, so the default decides and the missing file is no error.
    QTest::newRow("missing file, default true") << "zonorc:General:on:true" << QByteArray() << QByteArray() << true;
    QTest::newRow("parts after the fourth ignored") << "zoasrc:General:on:false:x:y" << settings << QByteArray() << true;
    QTest::newRow("system file read") << "zoasrc:General:sys:false" << QByteArray() << QByteArray("[General]\nsys=true\n")
                                      << true;
    // The same key stands in both files, and the value in the configuration home wins: false over
    // true.
    QTest::newRow("user file overrides the system one")
        << "zoasrc:General:sys:false" << QByteArray("[General]\nsys=false\n") << QByteArray("[General]\nsys=true\n") << false;
}

void ZoAutostartTest::startConditions()
{
    QFETCH(QString, condition);
    QFETCH(QByteArray, userFile);
    QFETCH(QByteArray, systemFile);
    QFETCH(bool, met);

    // An empty column means that the file does not exist, which is a different case from an empty
    // file.
    if (!userFile.isEmpty()) {
        m_env->writeFile(QStringLiteral("home/.config/zoasrc"), userFile);
    }
    if (!systemFile.isEmpty()) {
        m_env->writeFile(QStringLiteral("etc/xdg/zoasrc"), systemFile);
    }
    // Asked before any entry exists: the static function needs only the condition and the settings
    // files.
    QCOMPARE(ZoAutostart::isStartConditionMet(condition), met);

    // Now the same condition goes through an entry. startCondition() must give the text back
    // unchanged, colons and an empty value included.
    writeSystemEntry(QStringLiteral("clock.desktop"), entryWith("X-ZOX-autostart-condition=" + condition.toUtf8() + '\n'));
    const ZoAutostart entry(QStringLiteral("clock"));
    QCOMPARE(entry.startCondition(), condition);
    QCOMPARE(entry.checkStartCondition(), met);
    QCOMPARE(entry.autostarts(QString(), ZoAutostart::CheckStartCondition), met);
    // Without the flag the condition is not consulted, so the entry starts even in the rows where
    // it is not met.
    QVERIFY(entry.autostarts());
}

void ZoAutostartTest::startPhases_data()
{
    QTest::addColumn<QByteArray>("lines");
    QTest::addColumn<ZoAutostart::StartPhase>("phase");

    // Applications is also the fallback: a missing key, an empty value, unknown text and a name in
    // the wrong case all lead to it. The numbers 0 to 2 and the three exact names are the values
    // recognized.
    QTest::newRow("missing key") << QByteArray() << ZoAutostart::Applications;
    QTest::newRow("0") << QByteArray("X-ZOX-autostart-phase=0\n") << ZoAutostart::BaseDesktop;
    QTest::newRow("BaseDesktop") << QByteArray("X-ZOX-autostart-phase=BaseDesktop\n") << ZoAutostart::BaseDesktop;
    QTest::newRow("1") << QByteArray("X-ZOX-autostart-phase=1\n") << ZoAutostart::DesktopServices;
    QTest::newRow("DesktopServices") << QByteArray("X-ZOX-autostart-phase=DesktopServices\n") << ZoAutostart::DesktopServices;
    QTest::newRow("2") << QByteArray("X-ZOX-autostart-phase=2\n") << ZoAutostart::Applications;
    QTest::newRow("Applications") << QByteArray("X-ZOX-autostart-phase=Applications\n") << ZoAutostart::Applications;
    QTest::newRow("names are case-sensitive") << QByteArray("X-ZOX-autostart-phase=desktopservices\n") << ZoAutostart::Applications;
    QTest::newRow("other text") << QByteArray("X-ZOX-autostart-phase=soon\n") << ZoAutostart::Applications;
    QTest::newRow("empty value") << QByteArray("X-ZOX-autostart-phase=\n") << ZoAutostart::Applications;
}

void ZoAutostartTest::startPhases()
{
    QFETCH(QByteArray, lines);
    QFETCH(ZoAutostart::StartPhase, phase);

    // Every row also gets the key for startAfter(), so the two are read side by side and an odd
    // phase value must not disturb the key after it.
    writeSystemEntry(QStringLiteral("clock.desktop"), entryWith(lines + "X-ZOX-autostart-after=zopanel\n"));
    const ZoAutostart entry(QStringLiteral("clock"));
    QCOMPARE(entry.startPhase(), phase);
    QCOMPARE(entry.startAfter(), QStringLiteral("zopanel"));
}

void ZoAutostartTest::checksInOrder_data()
{
    QTest::addColumn<QByteArray>("contents");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<ZoAutostart::Conditions>("check");
    QTest::addColumn<ZoAutostart::FailedCheck>("failed");

    // Several rows break two checks at once and expect the earlier one to be reported. Together
    // they fix the order: desktop entry group, Hidden, environment, TryExec, start condition.
    const ZoAutostart::Conditions all = ZoAutostart::CheckTryExec | ZoAutostart::CheckStartCondition;
    const QByteArray absent = "TryExec=zo-absent-program\n";
    // Relies on the zoasrc that checksInOrder() writes with off=false; the key exists, so the
    // default "true" is not used and the condition fails.
    const QByteArray unmet = "X-ZOX-autostart-condition=zoasrc:General:off:true\n";
    QTest::newRow("empty file") << QByteArray() << "" << all << ZoAutostart::NoDesktopEntryGroup;
    // An Exec key in another group does not make up for the missing [Desktop Entry] group.
    QTest::newRow("no desktop entry group") << QByteArray("[Other]\nExec=zoprogram\n") << "" << all
                                            << ZoAutostart::NoDesktopEntryGroup;
    // The entry is hidden and is also meant for Beta only, while the environment is Alpha.
    // HiddenEntry is expected, so Hidden is looked at first.
    QTest::newRow("hidden before the environment")
        << entryWith("Hidden=true\nOnlyShowIn=Beta;\n") << "Alpha" << all << ZoAutostart::HiddenEntry;
    QTest::newRow("Hidden=false starts") << entryWith("Hidden=false\n") << "Alpha" << all << ZoAutostart::NoFailedCheck;
    QTest::newRow("environment before TryExec")
        << entryWith("OnlyShowIn=Beta;\n" + absent) << "Alpha" << all << ZoAutostart::EnvironmentNotAllowed;
    QTest::newRow("TryExec before the condition")
        << entryWith(absent + unmet) << "Alpha" << all << ZoAutostart::TryExecNotFound;
    // The program is missing, but only the start condition is asked for, and this entry has none;
    // nothing fails.
    QTest::newRow("TryExec not checked unless asked")
        << entryWith(absent) << "Alpha" << ZoAutostart::Conditions(ZoAutostart::CheckStartCondition) << ZoAutostart::NoFailedCheck;
    QTest::newRow("TryExec program on PATH")
        << entryWith("TryExec=zo-present\n") << "Alpha" << all << ZoAutostart::NoFailedCheck;
    QTest::newRow("TryExec absolute path") << entryWith("TryExec=@ROOT@/bin/zo-present\n") << "Alpha" << all
                                           << ZoAutostart::NoFailedCheck;
    // The file exists, so this row shows that being executable is required as well.
    QTest::newRow("TryExec file that is not executable")
        << entryWith("TryExec=@ROOT@/bin/zo-plain\n") << "Alpha" << all << ZoAutostart::TryExecNotFound;
    QTest::newRow("condition not checked unless asked")
        << entryWith(unmet) << "Alpha" << ZoAutostart::Conditions(ZoAutostart::CheckTryExec) << ZoAutostart::NoFailedCheck;
    QTest::newRow("condition not met") << entryWith(unmet) << "Alpha" << all << ZoAutostart::StartConditionNotMet;
}

void ZoAutostartTest::checksInOrder()
{
    QFETCH(QByteArray, contents);
    QFETCH(QString, environment);
    QFETCH(ZoAutostart::Conditions, check);
    QFETCH(ZoAutostart::FailedCheck, failed);

    // The two programs and the settings are made for every row, whether it needs them or not, so a
    // row differs from the others only in its columns.
    makeProgram(QStringLiteral("zo-present"));
    m_env->writeFile(QStringLiteral("bin/zo-plain"), "not a program\n");
    m_env->writeFile(QStringLiteral("home/.config/zoasrc"), "[General]\noff=false\n");
    // The rows were built before the tree existed, so the root for absolute TryExec paths is
    // filled in here. QFETCH gave a local copy, so the row itself is not changed.
    writeSystemEntry(QStringLiteral("clock.desktop"), contents.replace("@ROOT@", QFile::encodeName(m_env->root())));
    const ZoAutostart entry(QStringLiteral("clock"));
    QCOMPARE(entry.failedCheck(environment, check), failed);
    // autostarts() must agree with failedCheck() for the same arguments: true exactly when no
    // check failed.
    QCOMPARE(entry.autostarts(environment, check), failed == ZoAutostart::NoFailedCheck);
}

// ---------------------------------------------------------------- writing

void ZoAutostartTest::settersWriteTheUserCopy_data()
{
    QTest::addColumn<Operation>("operation");
    QTest::addColumn<QByteArray>("line"); // in the user's copy afterwards
    QTest::addColumn<QByteArray>("gone"); // a line of the original that the change replaced

    // Taking an Operation turns each lambda, which has a type of its own, into the one type the
    // column was declared with. Passing a lambda straight to the row would not match the column.
    auto row = [](const char *name, Operation op, const char *line, const char *gone) {
        QTest::newRow(name) << op << QByteArray(line) << QByteArray(gone);
    };
    // The original has no Hidden key, so the line is added and none is replaced; "gone" is empty.
    row("setAutostarts(false)", [](ZoAutostart &e) { e.setAutostarts(false); }, "Hidden=true", "");
    row("setVisibleName", [](ZoAutostart &e) { e.setVisibleName(QStringLiteral("Big Clock")); }, "Name=Big Clock",
        "Name=Clock");
    row("setCommand", [](ZoAutostart &e) { e.setCommand(QStringLiteral("zoclock --window")); }, "Exec=zoclock --window",
        "Exec=zoclock --tray");
    row("setCommandToCheck", [](ZoAutostart &e) { e.setCommandToCheck(QStringLiteral("zoclock2")); }, "TryExec=zoclock2",
        "TryExec=zoclock");
    // The original's 1 already means DesktopServices, yet the name is written in its place. An
    // equal phase is therefore not enough to count as unchanged; the stored text has to be the
    // same.
    row("setStartPhase(DesktopServices) writes the name", [](ZoAutostart &e) { e.setStartPhase(ZoAutostart::DesktopServices); },
        "X-ZOX-autostart-phase=DesktopServices", "X-ZOX-autostart-phase=1");
    row("setStartPhase(BaseDesktop)", [](ZoAutostart &e) { e.setStartPhase(ZoAutostart::BaseDesktop); },
        "X-ZOX-autostart-phase=BaseDesktop", "X-ZOX-autostart-phase=1");
    // 7 is none of the named phases. It is stored as Applications and not as a number.
    row("setStartPhase of another value writes Applications",
        [](ZoAutostart &e) { e.setStartPhase(ZoAutostart::StartPhase(7)); }, "X-ZOX-autostart-phase=Applications",
        "X-ZOX-autostart-phase=1");
    row("setAllowedEnvironments", [](ZoAutostart &e) { e.setAllowedEnvironments({QStringLiteral("Gamma")}); },
        "OnlyShowIn=Gamma;", "OnlyShowIn=Alpha;Beta;");
    // The same two names in another order are a change, since the list is written in the order
    // given.
    row("setAllowedEnvironments in another order",
        [](ZoAutostart &e) { e.setAllowedEnvironments({QStringLiteral("Beta"), QStringLiteral("Alpha")}); },
        "OnlyShowIn=Beta;Alpha;", "OnlyShowIn=Alpha;Beta;");
    // The new name goes to the end and the existing order stays: Alpha, Beta, then Gamma.
    row("addToAllowedEnvironments", [](ZoAutostart &e) { e.addToAllowedEnvironments(QStringLiteral("Gamma")); },
        "OnlyShowIn=Alpha;Beta;Gamma;", "OnlyShowIn=Alpha;Beta;");
    row("removeFromAllowedEnvironments", [](ZoAutostart &e) { e.removeFromAllowedEnvironments(QStringLiteral("Alpha")); },
        "OnlyShowIn=Beta;", "OnlyShowIn=Alpha;Beta;");
    row("setExcludedEnvironments", [](ZoAutostart &e) { e.setExcludedEnvironments({QStringLiteral("Zeta")}); },
        "NotShowIn=Zeta;", "NotShowIn=Delta;");
    row("addToExcludedEnvironments", [](ZoAutostart &e) { e.addToExcludedEnvironments(QStringLiteral("Epsilon")); },
        "NotShowIn=Delta;Epsilon;", "NotShowIn=Delta;");
    // Delta was the only name in the list. The key stays with an empty value and is not removed
    // from the file.
    row("removeFromExcludedEnvironments", [](ZoAutostart &e) { e.removeFromExcludedEnvironments(QStringLiteral("Delta")); },
        "NotShowIn=", "NotShowIn=Delta;");
}

void ZoAutostartTest::settersWriteTheUserCopy()
{
    QFETCH(Operation, operation);
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, gone);

    const QString system = writeSystemEntry(QStringLiteral("clock.desktop"), ClockEntry);
    {
        ZoAutostart entry(QStringLiteral("clock"));
        operation(entry);
        // The object points to the user's copy as soon as the setter has run, before sync() is
        // called.
        QCOMPARE(entry.fileName(), userEntry(QStringLiteral("clock.desktop")));
        QVERIFY(entry.sync());
    }
    // Byte for byte the same: the setter must not write to the file it read the entry from.
    QCOMPARE(fileContents(system), ClockEntry);
    const QList<QByteArray> copy = fileContents(userEntry(QStringLiteral("clock.desktop"))).split('\n');
    QVERIFY2(copy.contains(line), copy.join('\n').constData());
    // Each line of the original must be in the copy, except the one the change replaced. A user's
    // file with nothing but the changed key would hide Type, Name and Exec of the system entry and
    // fail here.
    for (const QByteArray &original : ClockEntry.split('\n')) {
        QVERIFY2(copy.contains(original) || original == gone, original.constData());
    }
    // A new object has no memory of the change, so it must find the user's copy by its own lookup.
    const ZoAutostart later(QStringLiteral("clock"));
    QCOMPARE(later.fileName(), userEntry(QStringLiteral("clock.desktop")));
}

void ZoAutostartTest::unchangedValuesWriteNothing_data()
{
    QTest::addColumn<Operation>("operation");

    // ClockEntry has no Hidden key and so starts already; writing Hidden=false would be a needless
    // copy.
    QTest::newRow("setAutostarts(true) on a shown entry") << Operation([](ZoAutostart &e) { e.setAutostarts(true); });
    QTest::newRow("setCommand to the current command")
        << Operation([](ZoAutostart &e) { e.setCommand(QStringLiteral("zoclock --tray")); });
    QTest::newRow("setVisibleName to the current name")
        << Operation([](ZoAutostart &e) { e.setVisibleName(QStringLiteral("Clock")); });
    QTest::newRow("setAllowedEnvironments to the current list")
        << Operation([](ZoAutostart &e) { e.setAllowedEnvironments({QStringLiteral("Alpha"), QStringLiteral("Beta")}); });
    // Beta is in the list already, so it must not be added a second time, nor may the list be
    // written again.
    QTest::newRow("addToAllowedEnvironments of a listed one")
        << Operation([](ZoAutostart &e) { e.addToAllowedEnvironments(QStringLiteral("Beta")); });
    // NotShowIn holds only Delta, so there is no Alpha to take out.
    QTest::newRow("removeFromExcludedEnvironments of an unlisted one")
        << Operation([](ZoAutostart &e) { e.removeFromExcludedEnvironments(QStringLiteral("Alpha")); });
}

void ZoAutostartTest::unchangedValuesWriteNothing()
{
    QFETCH(Operation, operation);

    const QString system = writeSystemEntry(QStringLiteral("clock.desktop"), ClockEntry);
    {
        ZoAutostart entry(QStringLiteral("clock"));
        operation(entry);
        // Still the system path: a setter that changes nothing must not move the object to a
        // user's copy.
        QCOMPARE(entry.fileName(), system);
        // With nothing to write, sync() reports success.
        QVERIFY(entry.sync());
    }
    QCOMPARE(fileContents(system), ClockEntry);
    // Looks for the folder and not just the file, so even an empty autostart folder made in
    // advance would fail the test. An unneeded copy would mask later updates of the system entry.
    QVERIFY(!QFileInfo::exists(path(QLatin1String(UserFolder))));
}

void ZoAutostartTest::systemEntryIsCopiedWhole()
{
    // Has comments, a translated name, a key of its own and two further groups. Name and Exec also
    // occur in the action group, so a change aimed at the wrong group would show.
    const QByteArray original = "# Clock in the tray\n"
                                "[Desktop Entry]\n"
                                "Type=Application\n"
                                "Name=Clock\n"
                                "Name[de]=Uhr\n"
                                "# the command\n"
                                "Exec=zoclock --tray\n"
                                "X-Custom=kept\n"
                                "\n"
                                "[Desktop Action Settings]\n"
                                "Name=Settings\n"
                                "Exec=zoclock --settings\n"
                                "\n"
                                "[Other Group]\n"
                                "Key=value\n";
    const QString system = writeSystemEntry(QStringLiteral("clock.desktop"), original);
    const QString user = userEntry(QStringLiteral("clock.desktop"));
    {
        // There is no sync() in this block. The change must be in the file once the object is
        // gone, and autostarts() must report it before that.
        ZoAutostart entry(QStringLiteral("clock"));
        QVERIFY(entry.autostarts());
        entry.setAutostarts(false);
        QVERIFY(!entry.autostarts());
    }
    QCOMPARE(fileContents(system), original);
    QByteArray expected = original;
    // The new key belongs at the end of its own group, directly after X-Custom and before the
    // blank line, not at the end of the file. The rest must equal the original byte for byte.
    expected.replace("X-Custom=kept\n", "X-Custom=kept\nHidden=true\n");
    QCOMPARE(fileContents(user), expected);

    // Later objects read the copy, and a second change goes into it without copying again.
    {
        ZoAutostart entry(QStringLiteral("clock"));
        QCOMPARE(entry.fileName(), user);
        QVERIFY(!entry.autostarts());
        QCOMPARE(entry.visibleName(), QStringLiteral("Clock"));
        entry.setCommand(QStringLiteral("zoclock --window"));
        QVERIFY(entry.sync());
    }
    QCOMPARE(fileContents(system), original);
    // Only the command of the main group is replaced; "Exec=zoclock --settings" in the action
    // group stays. Hidden=true from the first change must still be there, which a second copy of
    // the system file would have lost.
    expected.replace("Exec=zoclock --tray\n", "Exec=zoclock --window\n");
    QCOMPARE(fileContents(user), expected);
    // Hidden files are listed too, so a temporary or lock file left beside the entry would fail
    // the comparison.
    QCOMPARE(QDir(path(QLatin1String(UserFolder))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral("clock.desktop")});
}

void ZoAutostartTest::userCopyMadeMeanwhileIsKept()
{
    // Another object (in a real session: another process) makes the copy while this one
    // still reads the system file; its change must survive this one's.
    const QString system = writeSystemEntry(QStringLiteral("clock.desktop"), ClockEntry);
    // Has to be constructed before the other object makes its change, so that it starts out with
    // the system file.
    ZoAutostart early(QStringLiteral("clock"));
    QCOMPARE(early.fileName(), system);
    {
        ZoAutostart other(QStringLiteral("clock"));
        other.setCommand(QStringLiteral("zoclock --window"));
        QVERIFY(other.sync());
    }
    // At this point the object must notice that a user's copy exists by now and change that one.
    early.setAutostarts(false);
    QVERIFY(early.sync());
    QCOMPARE(early.fileName(), userEntry(QStringLiteral("clock.desktop")));
    const QList<QByteArray> copy = fileContents(userEntry(QStringLiteral("clock.desktop"))).split('\n');
    // Copying the system file again would have brought back "Exec=zoclock --tray".
    QVERIFY(copy.contains("Exec=zoclock --window"));
    QVERIFY(copy.contains("Hidden=true"));
    QCOMPARE(fileContents(system), ClockEntry);
}

void ZoAutostartTest::systemEntryRemovedMeanwhile()
{
    // The package that installed the entry went away while the object was open: the change
    // makes the user's entry, and the system path stays empty.
    const QString system = writeSystemEntry(QStringLiteral("clock.desktop"), ClockEntry);
    // The object reads the complete entry here, before the file is removed.
    ZoAutostart entry(QStringLiteral("clock"));
    QVERIFY(QFile::remove(system));
    entry.setCommand(QStringLiteral("zoclock --window"));
    QVERIFY(entry.sync());
    QVERIFY(!QFileInfo::exists(system));
    // The exact contents matter: just the group and the changed key. Name, TryExec and the other
    // values the object had read are not written back.
    QCOMPARE(fileContents(userEntry(QStringLiteral("clock.desktop"))), QByteArray("[Desktop Entry]\nExec=zoclock --window\n"));
}

void ZoAutostartTest::unusableUserPathKeepsEverything_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("the user's copy is a directory") << "directory";
    QTest::newRow("a dangling link at the user's path") << "dangling link";
    QTest::newRow("the configuration home cannot be made") << "no home";
    QTest::newRow("the user's autostart folder is read-only") << "read-only";
}

void ZoAutostartTest::unusableUserPathKeepsEverything()
{
    QFETCH(QString, kind);

    const QString system = writeSystemEntry(QStringLiteral("clock.desktop"), ClockEntry);
    const QString user = userEntry(QStringLiteral("clock.desktop"));
    // The place the dangling link points to. It is never created here, so a file found there later
    // would mean that the entry was written through the link.
    const QString linkTarget = path(QStringLiteral("elsewhere/planted.desktop"));
    if (kind == QLatin1String("directory")) {
        // Makes a directory named clock.desktop at the very path where the copy would go.
        QVERIFY(QDir().mkpath(user));
    } else if (kind == QLatin1String("dangling link")) {
        // The parent folder has to exist before a link can be placed in it.
        QVERIFY(QDir().mkpath(QFileInfo(user).absolutePath()));
        QVERIFY(QFile::link(linkTarget, user));
    } else if (kind == QLatin1String("no home")) {
        const QString blocker = m_env->writeFile(QStringLiteral("blocker"), "a file, not a directory\n");
        // Nothing can be created below a regular file, which holds for root too, so this row needs
        // no skip.
        m_env->setEnv("XDG_CONFIG_HOME", QFile::encodeName(blocker + QStringLiteral("/config")));
    } else {
        if (::geteuid() == 0) {
            QSKIP("permissions do not stop root; the command test runs this case as another user");
        }
        const QString dir = QFileInfo(user).absolutePath();
        QVERIFY(QDir().mkpath(dir));
        // Without write permission the folder can still be searched, so the lookup finds no user's
        // entry there, but no file can be added.
        QFile::setPermissions(dir, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    }

    {
        ZoAutostart entry(QStringLiteral("clock"));
        // Must be announced before the setter runs. The warning is required, so a change that is
        // dropped silently would fail as well.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("the autostart entry \"clock.desktop\" is left unchanged")));
        entry.setAutostarts(false);
        // This return value is how a caller learns that the change was not stored.
        QVERIFY(!entry.sync());
        // Nothing changed, so the entry still reads as it did.
        QVERIFY(entry.autostarts());
        // The object must not switch to a user's path that it could not write.
        QCOMPARE(entry.fileName(), system);
    }
    QCOMPARE(fileContents(system), ClockEntry);
    if (kind == QLatin1String("directory")) {
        QVERIFY(QFileInfo(user).isDir());
    } else if (kind == QLatin1String("dangling link")) {
        // The link itself must remain. Replacing it with a regular file would have been a change
        // to the user's folder.
        QVERIFY(QFileInfo(user).isSymLink());
        QVERIFY(!QFileInfo::exists(linkTarget));
    } else if (kind == QLatin1String("read-only")) {
        // Comes before the check below: a failing QVERIFY returns at once and would leave the
        // folder read-only.
        QFile::setPermissions(QFileInfo(user).absolutePath(),
                              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        QVERIFY(!QFileInfo::exists(user));
    }
}

void ZoAutostartTest::missingEntryIsCreatedForTheUser()
{
    // No file of this name exists in either folder. Reading still works and gives defaults: an
    // empty command and the Applications phase.
    ZoAutostart entry(QStringLiteral("fresh"));
    QVERIFY(!entry.autostarts());
    QCOMPARE(entry.failedCheck(), ZoAutostart::NoDesktopEntryGroup);
    QCOMPARE(entry.command(), QString());
    QCOMPARE(entry.startPhase(), ZoAutostart::Applications);
    entry.setCommand(QStringLiteral("zofresh"));
    QVERIFY(entry.sync());
    // Only the group heading and the key that was set are written; no Type or Name is made up.
    QCOMPARE(fileContents(userEntry(QStringLiteral("fresh.desktop"))), QByteArray("[Desktop Entry]\nExec=zofresh\n"));
    // The same object must see the group it has just created, though it found none when it was
    // constructed.
    QVERIFY(entry.autostarts());
    QVERIFY(ZoAutostart::isServiceRegistered(QStringLiteral("fresh")));
}

void ZoAutostartTest::isServiceRegistered_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("entryName");
    QTest::addColumn<bool>("registered");

    QTest::newRow("the user's entry") << "home/.config/autostart/clock.desktop" << "clock" << true;
    // The lookup is for clock.desktop.desktop, which does not exist. The constructor treats names
    // differently: there a suffix that is present is not doubled.
    QTest::newRow(".desktop is always appended") << "home/.config/autostart/clock.desktop" << "clock.desktop" << false;
    // The entry exists and could start, but only the user's own folder counts for this function.
    QTest::newRow("a system entry is not looked at") << "etc/xdg/autostart/clock.desktop" << "clock" << false;
    QTest::newRow("no entry") << "" << "clock" << false;
}

void ZoAutostartTest::isServiceRegistered()
{
    QFETCH(QString, file);
    QFETCH(QString, entryName);
    QFETCH(bool, registered);

    if (!file.isEmpty()) {
        m_env->writeFile(file, ClockEntry);
    }
    QCOMPARE(ZoAutostart::isServiceRegistered(entryName), registered);
}

void ZoAutostartTest::twoProcessesChangeTwoKeys_data()
{
    QTest::addColumn<bool>("userCopyFirst");
    QTest::newRow("a system entry, copied by both at once") << false;
    QTest::newRow("the user's copy exists") << true;
}

void ZoAutostartTest::twoProcessesChangeTwoKeys()
{
    QFETCH(bool, userCopyFirst);

    // As used here, the helper takes an entry name, what to change and the new value, prints
    // "ready", and waits for a line before making the change.
    const QString helper = ZoTestEnvironment::binaryPath(QStringLiteral("zoautostarthelper"));
    // Whether the two writes really meet depends on timing, so the race is run several times. Each
    // round has an entry name of its own, so a copy from an earlier round cannot help or spoil the
    // next.
    constexpr int Rounds = 12;
    for (int round = 0; round < Rounds; ++round) {
        const QString name = QStringLiteral("race%1.desktop").arg(round);
        const QString system = writeSystemEntry(name, ClockEntry);
        // Without this file both processes find only the system entry, and each has to make the
        // copy; with it they only compete over changing the same file.
        if (userCopyFirst) {
            m_env->writeFile(QLatin1String(UserFolder) + name, ClockEntry);
        }
        const QString command = QStringLiteral("zoclock --round %1").arg(round);
        QProcess hide;
        QProcess rename;
        hide.start(helper, {name, QStringLiteral("hidden"), QStringLiteral("true")});
        rename.start(helper, {name, QStringLiteral("command"), command});
        // Both must be ready before either gets the signal. Otherwise the time one takes to start
        // could let the other finish first, and the writes would not overlap. The time limit turns
        // a hanging helper into a failure.
        for (QProcess *p : {&hide, &rename}) {
            QVERIFY(p->waitForStarted());
            QVERIFY(p->waitForReadyRead(10000));
            QCOMPARE(p->readLine(), QByteArray("ready\n"));
        }
        hide.write("go\n");
        rename.write("go\n");
        for (QProcess *p : {&hide, &rename}) {
            // A process that waits for the other, for example for a lock, must still get its turn
            // within this time.
            QVERIFY(p->waitForFinished(20000));
            QCOMPARE(p->exitCode(), 0);
        }
        // Both changes must be in the one copy. If the later writer had saved what it read before
        // the other's change, one of the two lines would be missing.
        const QList<QByteArray> copy = fileContents(userEntry(name)).split('\n');
        QVERIFY2(copy.contains("Hidden=true"), qPrintable(name));
        QVERIFY2(copy.contains("Exec=" + command.toUtf8()), qPrintable(name));
        // A line that neither process changes shows that the copy was made from the whole entry.
        QVERIFY(copy.contains("Name=Clock"));
        QCOMPARE(fileContents(system), ClockEntry);
    }
}

ZO_ISOLATED_TEST_MAIN(ZoAutostartTest)

#include "tst_zoautostart.moc"

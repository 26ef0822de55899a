/*
 * Reads, checks and changes autostart entries, the .desktop files in the autostart folders of the
 * configuration directories. An object opens the file it finds, which may belong to the system,
 * and the getters and checks read from that. Each setter first compares the old value with the
 * new, then calls copyBeforeChange(), which makes a copy in the user's folder where one is needed
 * and switches the object to it, and only then writes the key. A change whose copy fails is
 * dropped with a warning, and the next sync() returns false for it. The setters therefore return
 * nothing, and a caller that needs to know must call sync().
 */
#include "zoautostart.h"

#include "zoconfig.h"
#include "zoconfiggroup.h"
#include "zodesktopfile.h"
#include "zoservicelogging_p.h"
#include "zostandardpaths_p.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QTemporaryFile>

#include <cerrno>
#include <cstring>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace
{
const char AutostartFolder[] = "autostart";
const char DesktopSuffix[] = ".desktop";

const char HiddenKey[] = "Hidden";
const char ExecKey[] = "Exec";
const char NameKey[] = "Name";
const char TryExecKey[] = "TryExec";
const char OnlyShowInKey[] = "OnlyShowIn";
const char NotShowInKey[] = "NotShowIn";
const char PhaseKey[] = "X-ZOX-autostart-phase";
const char AfterKey[] = "X-ZOX-autostart-after";
const char ConditionKey[] = "X-ZOX-autostart-condition";

// FILE:GROUP:KEY:DEFAULT
enum ConditionField { FieldFile, FieldGroup, FieldKey, FieldDefault, FieldCount };

// Gives "autostart/foo.desktop" for "foo.desktop", the form that locate() and the ZoDesktopFile
// constructor take relative to the configuration directories.
QString relativeEntryPath(const QString &name)
{
    return QLatin1String(AutostartFolder) + QLatin1Char('/') + name;
}

QString userAutostartDir()
{
    return ZoStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QLatin1Char('/')
        + QLatin1String(AutostartFolder);
}

// What is at the user's path of an entry, seen without following a link at that name.
enum class UserPath {
    // Nothing has the name yet; the one state in which copyBeforeChange() may publish a copy.
    Missing,
    File, // a regular file, or a link to one (the user's own arrangement)
    Unusable, // a directory, a dangling link, anything else: not ours to replace
};

// Uses lstat() first, so that a link is seen as a link, and follows it with stat() only to learn
// whether it ends at a regular file. A link to a directory and a dangling link both come out as
// Unusable.
UserPath userPathState(const QString &path)
{
    const QByteArray encoded = QFile::encodeName(path);
    struct stat st;
    if (::lstat(encoded.constData(), &st) != 0) {
        // ENOTDIR: a file stands where a folder of the path should be, which making the
        // folders reports.
        return errno == ENOENT || errno == ENOTDIR ? UserPath::Missing : UserPath::Unusable;
    }
    if (S_ISREG(st.st_mode)) {
        return UserPath::File;
    }
    // The order of the tests matters: S_ISLNK reads what lstat() stored, and stat() then
    // overwrites st with the data of the link's target for the last test.
    if (S_ISLNK(st.st_mode) && ::stat(encoded.constData(), &st) == 0 && S_ISREG(st.st_mode)) {
        return UserPath::File;
    }
    return UserPath::Unusable;
}

// Whether path lies directly in the autostart folder of a system configuration directory.
bool isSystemEntryFile(const QString &path)
{
    // Both sides are compared as cleaned path text, without resolving links. The folder must match
    // exactly, so a file in a subfolder of autostart does not count.
    const QString dir = QDir::cleanPath(QFileInfo(path).absolutePath());
    const QString userDir = QDir::cleanPath(userAutostartDir());
    // Tested before the loop, so that the user's own folder is never taken for a system one, even
    // if the list of configuration directories contains it.
    if (dir == userDir) {
        return false;
    }
    const QStringList configDirs = ZoStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    for (const QString &configDir : configDirs) {
        if (dir == QDir::cleanPath(configDir + QLatin1Char('/') + QLatin1String(AutostartFolder))) {
            return true;
        }
    }
    return false;
}
}

// The state behind one entry. It starts on the file found at construction and moves to the user's
// copy at most when a change is about to be made; copySettled records that this question has been
// answered.
class ZoAutostartPrivate
{
public:
    // Taken afresh from the current desktopFile at each call. Do not keep a group across
    // copyBeforeChange(), since rebind() may have destroyed the file it came from; the setters
    // call group() again for the write.
    ZoConfigGroup group() const
    {
        return desktopFile->desktopGroup();
    }

    // False means that the change must not be written; dropChange() has then already logged the
    // reason and set the flag.
    bool copyBeforeChange();
    bool publishCopy(const QString &local);
    void rebind(const QString &path);
    void dropChange(const QString &message);

    // The file name without a folder, such as "foo.desktop"; the user's copy gets the same name.
    QString name;
    std::unique_ptr<ZoDesktopFile> desktopFile;
    // The user's copy has been made, or is known not to be needed.
    bool copySettled = false;
    // A change was dropped because the user's copy could not be made; sync() reports it.
    bool changeDropped = false;
};

// The flag outlives the setter that failed and is cleared only by sync(), so a later change that
// succeeds does not hide the lost one.
void ZoAutostartPrivate::dropChange(const QString &message)
{
    // Both texts go into one arg() call, which replaces the markers in a single pass, so a "%2"
    // inside a path in the message stays as it is.
    qCWarning(ZOSERVICE_SERVICES).noquote()
        << QStringLiteral("%1, the autostart entry \"%2\" is left unchanged").arg(message, name);
    changeDropped = true;
}

void ZoAutostartPrivate::rebind(const QString &path)
{
    // Nothing is pending on the old file: the copy is made before the first change.
    desktopFile.reset(new ZoDesktopFile(path));
}

// Writes the copy under a temporary name beside the user's path and links it into place:
// the link fails when the name is taken, so a copy (maybe already changed) that another
// process made in the meantime is never replaced, and a link planted at that name is
// never followed. Readers never see a partial copy.
bool ZoAutostartPrivate::publishCopy(const QString &local)
{
    // The staging file must be in the same folder as the final name, because link() cannot cross
    // file systems.
    const QString dir = QFileInfo(local).absolutePath();
    if (!QDir().mkpath(dir)) {
        dropChange(QStringLiteral("%1: cannot create the directory").arg(dir));
        return false;
    }
    // For "foo.desktop" this gives a name such as ".foo.desktop.aB3xYz": hidden, and without the
    // .desktop ending, so it does not look like an entry. The destructor removes the name on each
    // way out, and after a successful link() the data lives on under the final name.
    QTemporaryFile staging(dir + QStringLiteral("/.") + name + QStringLiteral(".XXXXXX"));
    if (!staging.open()) {
        dropChange(QStringLiteral("%1: cannot write: %2").arg(dir, staging.errorString()));
        return false;
    }
    // QTemporaryFile creates its file for the owner alone; this opens it to 0644, so that others
    // can read it as they can an ordinary configuration file.
    staging.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                           | QFileDevice::ReadOther);
    // Closes the handle but keeps the file and its name, which copyTo() needs next.
    staging.close();
    {
        // The copy lives only in this block, so it is destroyed before the file gets its final
        // name and cannot write to it afterwards.
        std::unique_ptr<ZoDesktopFile> copy(desktopFile->copyTo(staging.fileName()));
        if (!copy->sync()) {
            copy->markAsClean(); // the configuration layer has said why; do not try again on destruction
            dropChange(QStringLiteral("%1: cannot write the user's copy").arg(local));
            return false;
        }
    }
    const QByteArray from = QFile::encodeName(staging.fileName());
    const QByteArray to = QFile::encodeName(local);
    if (::link(from.constData(), to.constData()) != 0) {
        // Saved at once, because userPathState() makes system calls of its own that may change
        // errno before the message is built.
        const int error = errno;
        // A taken name is a success only if a usable file stands there; the caller then switches
        // to that file. A directory or a dangling link at the name also gives EEXIST, and the
        // change is dropped.
        if (error == EEXIST && userPathState(local) == UserPath::File) {
            return true; // another process's copy came first; the change goes into it
        }
        dropChange(QStringLiteral("%1: cannot create: %2").arg(local, QString::fromLocal8Bit(std::strerror(error))));
        return false;
    }
    return true;
}

// Decides once which file receives the changes. A failure leaves copySettled false, so the next
// setter looks at the user's path again and may succeed.
bool ZoAutostartPrivate::copyBeforeChange()
{
    if (copySettled) {
        return true;
    }
    const QString local = userAutostartDir() + QLatin1Char('/') + name;
    switch (userPathState(local)) {
    // An object opened on /tmp/foo.desktop, with no foo.desktop in the autostart folders, writes
    // to /tmp/foo.desktop itself. If a system folder does hold that name, the open file's content
    // is copied to the user's folder and the change goes there.
    case UserPath::Missing:
        // A system file is never the one to write, even when it went away since it was read.
        if (!isSystemEntryFile(desktopFile->fileName())
            && ZoStandardPaths::locate(QStandardPaths::GenericConfigLocation, relativeEntryPath(name)).isEmpty()) {
            break; // no entry of that name anywhere: the open file is the one to write
        }
        if (!publishCopy(local)) {
            // No dropChange() here, since publishCopy() has already reported the failure.
            return false;
        }
        rebind(local);
        break;
    case UserPath::File:
        // The user's copy appeared after this object opened the system file.
        if (desktopFile->fileName() != local && isSystemEntryFile(desktopFile->fileName())) {
            // Changes then build on what the user's file says, not on the system file read
            // earlier. An open file that is neither of the two, such as one given by an absolute
            // path elsewhere, is kept and written in place.
            rebind(local);
        }
        break;
    case UserPath::Unusable:
        dropChange(QStringLiteral("%1: not a regular file").arg(local));
        return false;
    }
    copySettled = true;
    return true;
}

// ---------------------------------------------------------------- construction

ZoAutostart::ZoAutostart(const QString &entryName, QObject *parent)
    : QObject(parent)
    , d_ptr(new ZoAutostartPrivate)
{
    Q_D(ZoAutostart);
    // An absolute path is opened as given, without a search or an added suffix:
    // "/etc/xdg/autostart/foo.desktop" gives the name "foo.desktop". copySettled stays false, so
    // the first change still checks whether this is a system file.
    if (QDir::isAbsolutePath(entryName)) {
        d->name = entryName.mid(entryName.lastIndexOf(QLatin1Char('/')) + 1);
        d->desktopFile.reset(new ZoDesktopFile(entryName));
        return;
    }
    // An empty name stands for the running application. The suffix is added only when it is
    // missing, so "foo" and "foo.desktop" open the same entry.
    d->name = entryName.isEmpty() ? QCoreApplication::applicationName() : entryName;
    if (!d->name.endsWith(QLatin1String(DesktopSuffix))) {
        d->name += QLatin1String(DesktopSuffix);
    }
    // The file found may be the user's or the system's. That is not decided here but at the first
    // change, because the user's copy can still appear in between.
    const QString found = ZoStandardPaths::locate(QStandardPaths::GenericConfigLocation, relativeEntryPath(d->name));
    if (!found.isEmpty()) {
        d->desktopFile.reset(new ZoDesktopFile(found));
    } else {
        // Where a new entry will be written.
        d->desktopFile.reset(new ZoDesktopFile(QStandardPaths::GenericConfigLocation, relativeEntryPath(d->name)));
        // With no entry found there is nothing to copy, so the setters write straight to the new
        // file.
        d->copySettled = true;
    }
}

ZoAutostart::~ZoAutostart() = default;

// Gives the text that setStartPhase() stores and startPhase() recognises; the two must be kept in
// step.
QString ZoAutostart::startPhaseName(StartPhase phase)
{
    switch (phase) {
    case BaseDesktop:
        return QStringLiteral("BaseDesktop");
    case DesktopServices:
        return QStringLiteral("DesktopServices");
    case Applications:
        break;
    }
    // Any other value is stored as the last phase.
    return QStringLiteral("Applications");
}

// Looks in the user's folder alone, so an entry installed only by the system gives false, and a
// Hidden key in the file is not considered. The suffix is always added, so pass the name without
// it.
bool ZoAutostart::isServiceRegistered(const QString &entryName)
{
    return QFile::exists(userAutostartDir() + QLatin1Char('/') + entryName + QLatin1String(DesktopSuffix));
}

QString ZoAutostart::name() const
{
    return d_func()->name;
}

// The path can change during the object's life: it names the system file until the first change
// that needs a copy, and the user's file after that.
QString ZoAutostart::fileName() const
{
    return d_func()->desktopFile->fileName();
}

// Writes the file even when a change was dropped, so the changes that did get through are kept.
// The flag is cleared here, so a dropped change makes one call return false and not the following
// ones.
bool ZoAutostart::sync()
{
    Q_D(ZoAutostart);
    const bool written = d->desktopFile->sync();
    const bool dropped = d->changeDropped;
    d->changeDropped = false;
    return written && !dropped;
}

// ---------------------------------------------------------------- checks

bool ZoAutostart::autostarts(const QString &environment, Conditions check) const
{
    return failedCheck(environment, check) == NoFailedCheck;
}

// Returns the first check that fails, in this fixed order: a hidden entry whose TryExec program is
// also missing gives HiddenEntry. An empty environment skips the environment check, and the last
// two checks run only when their flags are set.
ZoAutostart::FailedCheck ZoAutostart::failedCheck(const QString &environment, Conditions check) const
{
    Q_D(const ZoAutostart);
    const ZoConfigGroup group = d->group();
    if (!group.exists()) {
        return NoDesktopEntryGroup;
    }
    if (group.readEntry(HiddenKey, false)) {
        return HiddenEntry;
    }
    if (!environment.isEmpty() && !checkAllowedEnvironment(environment)) {
        return EnvironmentNotAllowed;
    }
    if ((check & CheckTryExec) && !d->desktopFile->tryExec()) {
        return TryExecNotFound;
    }
    if ((check & CheckStartCondition) && !checkStartCondition()) {
        return StartConditionNotMet;
    }
    return NoFailedCheck;
}

// The allowed list wins, and the excluded one is read only when it is empty. With "A" in both
// lists, A is allowed; with both empty, any environment is. Names must match exactly, case
// included.
bool ZoAutostart::checkAllowedEnvironment(const QString &environment) const
{
    const QStringList allowed = allowedEnvironments();
    if (!allowed.isEmpty()) {
        return allowed.contains(environment);
    }
    const QStringList excluded = excludedEnvironments();
    if (!excluded.isEmpty()) {
        return !excluded.contains(environment);
    }
    return true;
}

bool ZoAutostart::checkStartCondition() const
{
    return isStartConditionMet(startCondition());
}

// "foorc:General:Autostart:true" reads the key Autostart in the group General of foorc, and is met
// if that key is missing. A condition that is empty, has fewer than four fields, or lacks the file
// or the key counts as met, so a malformed one does not hold the entry back. Fields after the
// fourth are ignored, so a default containing a colon is cut there.
bool ZoAutostart::isStartConditionMet(const QString &condition)
{
    if (condition.isEmpty()) {
        return true;
    }
    const QStringList parts = condition.split(QLatin1Char(':'));
    if (parts.size() < FieldCount) {
        return true;
    }
    if (parts.at(FieldFile).isEmpty() || parts.at(FieldKey).isEmpty()) {
        return true;
    }
    const ZoConfig config(parts.at(FieldFile), ZoConfig::CascadeConfig, QStandardPaths::GenericConfigLocation);
    const ZoConfigGroup group(&config, parts.at(FieldGroup));
    // Only "true", in any case, gives a true default; "1", "yes" and an empty field give false.
    const bool fallback = parts.at(FieldDefault).toLower() == QLatin1String("true");
    return group.readEntry(parts.at(FieldKey).toUtf8().constData(), fallback);
}

// ---------------------------------------------------------------- getters

QString ZoAutostart::visibleName() const
{
    return d_func()->desktopFile->readName();
}

QString ZoAutostart::command() const
{
    return d_func()->group().readEntry(ExecKey, QString());
}

QString ZoAutostart::commandToCheck() const
{
    return d_func()->group().readPathEntry(TryExecKey, QString());
}

// Accepts the number or the name for the first two phases, so "0" and "BaseDesktop" mean the same.
// A missing key and any other text, "2" or a different case included, give Applications.
ZoAutostart::StartPhase ZoAutostart::startPhase() const
{
    const ZoConfigGroup group = d_func()->group();
    if (!group.hasKey(PhaseKey)) {
        return Applications;
    }
    const QString value = group.readEntry(PhaseKey, QString());
    if (value == QLatin1String("0") || value == QLatin1String("BaseDesktop")) {
        return BaseDesktop;
    }
    if (value == QLatin1String("1") || value == QLatin1String("DesktopServices")) {
        return DesktopServices;
    }
    return Applications;
}

QStringList ZoAutostart::allowedEnvironments() const
{
    return d_func()->group().readXdgListEntry(OnlyShowInKey);
}

QStringList ZoAutostart::excludedEnvironments() const
{
    return d_func()->group().readXdgListEntry(NotShowInKey);
}

QString ZoAutostart::startAfter() const
{
    return d_func()->group().readEntry(AfterKey, QString());
}

QString ZoAutostart::startCondition() const
{
    return d_func()->group().readEntry(ConditionKey, QString());
}

// ---------------------------------------------------------------- setters

void ZoAutostart::setAutostarts(bool autostart)
{
    Q_D(ZoAutostart);
    // Hidden is the opposite of autostart, and a missing key reads as false. Calling this with
    // true on an entry without the key therefore changes nothing.
    const bool hidden = d->group().readEntry(HiddenKey, false);
    // The comparison must stand before copyBeforeChange(): setting the value already in force then
    // makes no user copy, and the system's later updates of the entry still reach the user. The
    // other setters keep the same order.
    if (autostart == !hidden || !d->copyBeforeChange()) {
        return;
    }
    d->group().writeEntry(HiddenKey, !autostart);
}

void ZoAutostart::setVisibleName(const QString &name)
{
    Q_D(ZoAutostart);
    // A missing key reads as an empty string, so setting an empty name on an entry without one
    // writes nothing.
    if (d->group().readEntry(NameKey, QString()) == name || !d->copyBeforeChange()) {
        return;
    }
    d->group().writeEntry(NameKey, name);
}

void ZoAutostart::setCommand(const QString &command)
{
    Q_D(ZoAutostart);
    if (d->group().readEntry(ExecKey, QString()) == command || !d->copyBeforeChange()) {
        return;
    }
    d->group().writeEntry(ExecKey, command);
}

void ZoAutostart::setCommandToCheck(const QString &exec)
{
    Q_D(ZoAutostart);
    if (d->group().readEntry(TryExecKey, QString()) == exec || !d->copyBeforeChange()) {
        return;
    }
    d->group().writePathEntry(TryExecKey, exec);
}

void ZoAutostart::setStartPhase(StartPhase phase)
{
    Q_D(ZoAutostart);
    const QString value = startPhaseName(phase);
    // Compares the stored text, not the phase it means: an entry with "0" set to BaseDesktop is
    // rewritten with the name, and one without the key gets "Applications" written out.
    if (d->group().readEntry(PhaseKey, QString()) == value || !d->copyBeforeChange()) {
        return;
    }
    d->group().writeEntry(PhaseKey, value);
}

void ZoAutostart::setAllowedEnvironments(const QStringList &environments)
{
    Q_D(ZoAutostart);
    // Lists are compared in order, so the same names in another order count as a change and may
    // cause a copy.
    if (allowedEnvironments() == environments || !d->copyBeforeChange()) {
        return;
    }
    d->group().writeXdgListEntry(OnlyShowInKey, environments);
}

void ZoAutostart::setExcludedEnvironments(const QStringList &environments)
{
    Q_D(ZoAutostart);
    if (excludedEnvironments() == environments || !d->copyBeforeChange()) {
        return;
    }
    d->group().writeXdgListEntry(NotShowInKey, environments);
}

// Adds a name only once. On an entry that had no allowed list, the first name added shuts out the
// other environments.
void ZoAutostart::addToAllowedEnvironments(const QString &environment)
{
    QStringList environments = allowedEnvironments();
    if (!environments.contains(environment)) {
        environments.append(environment);
        setAllowedEnvironments(environments);
    }
}

// Removes the first match only, so a name listed twice stays allowed. When the last name goes, the
// list no longer restricts anything and the excluded list decides.
void ZoAutostart::removeFromAllowedEnvironments(const QString &environment)
{
    QStringList environments = allowedEnvironments();
    if (environments.removeOne(environment)) {
        setAllowedEnvironments(environments);
    }
}

// The name has an effect in checkAllowedEnvironment() only while the allowed list is empty.
void ZoAutostart::addToExcludedEnvironments(const QString &environment)
{
    QStringList environments = excludedEnvironments();
    if (!environments.contains(environment)) {
        environments.append(environment);
        setExcludedEnvironments(environments);
    }
}

// A name that is not in the list leaves the entry untouched, without a copy or a write.
void ZoAutostart::removeFromExcludedEnvironments(const QString &environment)
{
    QStringList environments = excludedEnvironments();
    if (environments.removeOne(environment)) {
        setExcludedEnvironments(environments);
    }
}

#ifndef ZOAUTOSTART_H
#define ZOAUTOSTART_H

#include "zoservice_export.h"

#include <QFlags>
#include <QObject>
#include <QScopedPointer>
#include <QString>
#include <QStringList>

class ZoAutostartPrivate;

/*
 * One autostart entry: a desktop-entry file in the "autostart" folder of the configuration
 * directories, telling whether and when a program starts at login.
 *
 * Edits never touch a system-wide file. Before the first change of an entry that lives in a
 * system directory, the entry is copied into the user's autostart folder and the copy is
 * edited; the copy is created only when no file of that name is there yet, so another
 * process's copy (and its changes) are never replaced. When the user's path is taken by
 * something else (a directory, a dangling link) or cannot be written, the change is dropped
 * with a warning and the system file stays as it is.
 *
 * Changes are written when the object is destroyed (or its entry is written by sync()).
 */
class ZOSERVICE_EXPORT ZoAutostart : public QObject
{
    Q_OBJECT
public:
    enum StartPhase {
        BaseDesktop = 0,
        DesktopServices = 1,
        Applications = 2,
    };

    enum Condition {
        NoConditions = 0x00,
        CheckTryExec = 0x01,
        CheckStartCondition = 0x02,
        CheckAll = 0xff,
    };
    Q_DECLARE_FLAGS(Conditions, Condition)

    // The checks of autostarts(), in the order it makes them.
    enum FailedCheck {
        NoFailedCheck = 0, // the entry starts
        NoDesktopEntryGroup, // the file has no "Desktop Entry" group (or does not exist)
        HiddenEntry, // Hidden=true
        EnvironmentNotAllowed, // OnlyShowIn / NotShowIn rule the environment out
        TryExecNotFound, // the TryExec program cannot be found
        StartConditionNotMet, // the X-ZOX-autostart-condition key reads false
    };

    // entryName: an absolute path is that file (the entry's name is its last component);
    // otherwise a name (the application's name when empty), ".desktop" appended when
    // missing, looked up as "autostart/" + name in the configuration directories. When no
    // such file exists, changes create it in the user's autostart folder.
    explicit ZoAutostart(const QString &entryName = QString(), QObject *parent = nullptr);
    // Writes pending changes.
    ~ZoAutostart() override;

    // Whether the entry starts in the environment (an empty one is not tested), optionally
    // checking the TryExec program and the start condition. False for a missing file.
    bool autostarts(const QString &environment = QString(), Conditions check = NoConditions) const;
    // The first check of autostarts() that fails, NoFailedCheck when the entry starts.
    FailedCheck failedCheck(const QString &environment = QString(), Conditions check = NoConditions) const;
    // OnlyShowIn, when set, must contain the environment; else NotShowIn must not.
    bool checkAllowedEnvironment(const QString &environment) const;
    bool checkStartCondition() const;
    // "FILE:GROUP:KEY:DEFAULT": the boolean KEY of GROUP in the configuration FILE (every
    // configuration directory, the user's file first), DEFAULT ("true" in any case, else
    // false) when it is not set. An empty or malformed condition (fewer than four parts, no
    // file or no key) is met.
    static bool isStartConditionMet(const QString &condition);

    // The entry's file name, ending in ".desktop".
    QString name() const;
    // The file read (and written): the user's copy once a system entry has been changed.
    QString fileName() const;

    QString visibleName() const;
    QString command() const;
    QString commandToCheck() const;
    StartPhase startPhase() const;
    QStringList allowedEnvironments() const;
    QStringList excludedEnvironments() const;
    QString startAfter() const;
    // The X-ZOX-autostart-condition value as written.
    QString startCondition() const;

    // Each setter does nothing when the entry holds the value already.
    void setAutostarts(bool autostart);
    void setVisibleName(const QString &name);
    void setCommand(const QString &command);
    void setCommandToCheck(const QString &exec);
    void setStartPhase(StartPhase phase);
    void setAllowedEnvironments(const QStringList &environments);
    void setExcludedEnvironments(const QStringList &environments);
    void addToAllowedEnvironments(const QString &environment);
    void removeFromAllowedEnvironments(const QString &environment);
    void addToExcludedEnvironments(const QString &environment);
    void removeFromExcludedEnvironments(const QString &environment);

    // Writes pending changes now. False (with a warning) when a change could not be made or
    // written; the files on disk are then as they were.
    bool sync();

    // The name a phase is stored under: "BaseDesktop", "DesktopServices", "Applications".
    static QString startPhaseName(StartPhase phase);

    // Whether the user's autostart folder holds name + ".desktop" (".desktop" is always added).
    static bool isServiceRegistered(const QString &entryName);

private:
    Q_DECLARE_PRIVATE(ZoAutostart)
    Q_DISABLE_COPY(ZoAutostart)
    QScopedPointer<ZoAutostartPrivate> d_ptr;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(ZoAutostart::Conditions)

#endif

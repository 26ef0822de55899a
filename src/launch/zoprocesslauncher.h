#ifndef ZOPROCESSLAUNCHER_H
#define ZOPROCESSLAUNCHER_H

#include "zoservice_export.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

/*
 * One program to start: the program (a name looked up on PATH, or a path), its arguments
 * (never handed to a shell), the directory to start it in (empty: the caller's) and the
 * variables to set in its environment ("NAME=VALUE"; everything else is inherited).
 */
struct ZoLaunchCommand {
    QString program;
    QStringList arguments;
    QString workingDirectory;
    QStringList environment;
};

/*
 * Starts programs as argument vectors with fork and exec: QProcess cannot report the error
 * number of a failed start, nor start a program that is no child of ours, and both are needed
 * here. A started program never stays our child (it is handed to the system's reaper at once),
 * so a process that starts many programs collects no zombies, except with WaitForExit, which
 * waits for its own child.
 *
 * Error numbers are those of the C library: ENOENT for a program that is not found or a working
 * directory that does not exist, EACCES for a directory or a file without execute permission,
 * whatever exec or fork reported otherwise. The error text is translated and names the program.
 */
namespace ZoProcessLauncher
{
enum StartMode {
    // Returns once exec has succeeded or failed: failures are reported.
    WaitForStart = 0,
    // Returns once the process exists; a failure of exec itself is no longer reported.
    NoWait = 1,
    // Returns once the program has ended.
    WaitForExit = 2,
};

/*
 * Starts `command` with `startupId` (when not empty) as DESKTOP_STARTUP_ID and
 * XDG_ACTIVATION_TOKEN; without one, the caller's own values of both are not passed on.
 * Returns 0 and stores the process id in *pid, or returns the error number and stores the
 * message in *errorText (each pointer may be null).
 */
ZOSERVICE_EXPORT int start(const ZoLaunchCommand &command, const QByteArray &startupId = QByteArray(),
                           StartMode mode = WaitForStart, qint64 *pid = nullptr, QString *errorText = nullptr);

/*
 * The executable that `program` names: a name without "/" is looked up on PATH; a relative
 * path is taken relative to `workingDirectory` (the current directory when empty). Null, with
 * the error number and text, when there is none that may be executed.
 */
ZOSERVICE_EXPORT QString findExecutable(const QString &program, const QString &workingDirectory = QString(),
                                        int *errorNumber = nullptr, QString *errorText = nullptr);

// The variables that start() sets for `command` besides the inherited ones, "NAME=VALUE".
ZOSERVICE_EXPORT QStringList addedEnvironment(const ZoLaunchCommand &command, const QByteArray &startupId);
}

#endif

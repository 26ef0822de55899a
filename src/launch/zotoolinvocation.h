#ifndef ZOTOOLINVOCATION_H
#define ZOTOOLINVOCATION_H

#include "zoservice.h"
#include "zoservice_export.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

/*
 * The one place through which applications start the user's mail client, browser and terminal,
 * a service or a program. The program is chosen from the user's settings (group "General" of
 * the process's default configuration) and the MIME associations; its command line is built
 * and started as an argument vector, never through a shell.
 *
 * Every operation belongs to the application's main thread. The start operations return an
 * error number: 0 on success (with the process id in *pid), 22 (EINVAL) when called from another
 * thread, otherwise the error of the failed start, with a translated text naming the program in
 * *error. The invoke slots return nothing; a failure is shown to the user through ZoMessage.
 *
 * The startup id reaches the started program as DESKTOP_STARTUP_ID and XDG_ACTIVATION_TOKEN.
 * With noWait the start operations return as soon as the process exists; otherwise they wait
 * until its program has been executed, so that a failure of exec is reported too.
 */
class ZOSERVICE_EXPORT ZoToolInvocation : public QObject
{
    Q_OBJECT

public:
    ZoToolInvocation();
    ~ZoToolInvocation() override;

    // The process-wide instance, made on first use; null once it has been destroyed at exit.
    static ZoToolInvocation *self();

    // True without application object or on its thread. Otherwise false, with the translated
    // reason in *error, or logged as a warning when error is null.
    static bool isMainThreadActive(QString *error = nullptr);

    // A service by its name, its desktop file (a path relative to the data directories' service
    // folders, or absolute) or its desktop entry name, started with the files or URLs given
    // (paths or URLs) as its exec line asks for them. serviceName is set to an empty text: no
    // started program registers a name here.
    static int startServiceByName(const QString &name, const QStringList &URLs = QStringList(), QString *error = nullptr,
                                  QString *serviceName = nullptr, int *pid = nullptr,
                                  const QByteArray &startup_id = QByteArray(), bool noWait = false);
    static int startServiceByName(const QString &name, const QString &URL, QString *error = nullptr,
                                  QString *serviceName = nullptr, int *pid = nullptr,
                                  const QByteArray &startup_id = QByteArray(), bool noWait = false);
    static int startServiceByDesktopPath(const QString &name, const QStringList &URLs = QStringList(),
                                         QString *error = nullptr, QString *serviceName = nullptr, int *pid = nullptr,
                                         const QByteArray &startup_id = QByteArray(), bool noWait = false);
    static int startServiceByDesktopPath(const QString &name, const QString &URL, QString *error = nullptr,
                                         QString *serviceName = nullptr, int *pid = nullptr,
                                         const QByteArray &startup_id = QByteArray(), bool noWait = false);
    static int startServiceByDesktopName(const QString &name, const QStringList &URLs = QStringList(),
                                         QString *error = nullptr, QString *serviceName = nullptr, int *pid = nullptr,
                                         const QByteArray &startup_id = QByteArray(), bool noWait = false);
    static int startServiceByDesktopName(const QString &name, const QString &URL, QString *error = nullptr,
                                         QString *serviceName = nullptr, int *pid = nullptr,
                                         const QByteArray &startup_id = QByteArray(), bool noWait = false);

    // The program (a name on PATH or a path) with its arguments. zoxinitExecWait returns once
    // the program has ended; its exit status is not reported.
    static int zoxinitExec(const QString &name, const QStringList &args = QStringList(), QString *error = nullptr,
                           int *pid = nullptr, const QByteArray &startup_id = QByteArray());
    static int zoxinitExecWait(const QString &name, const QStringList &args = QStringList(), QString *error = nullptr,
                               int *pid = nullptr, const QByteArray &startup_id = QByteArray());

    // Nothing to do: the launcher lives in each process.
    static void ensureZoxinitRunning();

    /*
     * What every start operation ends in. `_function` says what `name` and `URLs` are:
     * "zoxinit_exec", "zoxinit_exec_wait" and "zoxinit_exec_with_workdir" take a program and its
     * arguments; "start_service_by_name", "start_service_by_desktop_path" and
     * "start_service_by_desktop_name" a service and its files or URLs. `workdir` (a program's
     * working directory) and `envs` ("NAME=VALUE" to set) apply to all of them. Emits
     * zoapplication_hook before anything is started. EINVAL for an unknown function.
     */
    int startServiceInternal(const char *_function, const QString &name, const QStringList &URLs, QString *error,
                             QString *serviceName, int *pid, const QByteArray &startup_id, bool noWait,
                             const QString &workdir = QString(), const QStringList &envs = QStringList());

Q_SIGNALS:
    // Lets the application adjust the environment and startup id of a program about to start.
    // Connect directly: the arguments are changed in place.
    void zoapplication_hook(QStringList &env, QByteArray &startup_id);

public Q_SLOTS:
    void invokeMailer(const QString &address, const QString &subject, const QByteArray &startup_id = QByteArray());
    void invokeMailer(const QUrl &mailtoURL, const QByteArray &startup_id = QByteArray(), bool allowAttachments = false);
    // messageFile is not used.
    void invokeMailer(const QString &to, const QString &cc, const QString &bcc, const QString &subject,
                      const QString &body, const QString &messageFile = QString(),
                      const QStringList &attachURLs = QStringList(), const QByteArray &startup_id = QByteArray());
    void invokeBrowser(const QString &url, const QByteArray &startup_id = QByteArray());
    void invokeTerminal(const QString &command, const QStringList &envs, const QString &workdir = QString(),
                        const QByteArray &startup_id = QByteArray());
    void invokeTerminal(const QString &command, const QString &workdir = QString(),
                        const QByteArray &startup_id = QByteArray());

    /*
     * The user's terminal ("TerminalService", else "TerminalApplication", else the project's
     * terminal) as a service whose exec line runs `command` (when given) in `workingDir`.
     * Null when there is no terminal.
     */
    static ZoServicePtr terminalApplication(const QString &command = QString(), const QString &workingDir = QString());
};

#endif

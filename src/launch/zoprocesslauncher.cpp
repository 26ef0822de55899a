/*
 * Turns a ZoLaunchCommand into a running process. start() resolves the executable, converts
 * everything to byte strings while allocation is still allowed, and hands the result to spawn(),
 * which forks and learns the outcome through a pipe. The detached modes fork twice and get the pid
 * from the intermediate process, while WaitForExit keeps the program as a direct child and reaps
 * it. Failures come back as errno values, and the message is stored where the failure is met.
 */
#include "zoprocesslauncher.h"

#include "zoi18n.h"
#include "zoservicelogging_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QStandardPaths>

#include <vector>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
const QString StartupIdVariable = QStringLiteral("DESKTOP_STARTUP_ID");
const QString ActivationTokenVariable = QStringLiteral("XDG_ACTIVATION_TOKEN");

// What a child tells its parent through the report pipe. The write end is closed on exec, so
// the end of the pipe without a failure record means that exec succeeded.
enum ReportKind : int {
    // The kinds start at 1 because a kind of 0 stands for "no failure" in spawn() and
    // readReports().
    ReportPid = 1,
    ReportChdirFailed = 2,
    ReportExecFailed = 3,
    ReportForkFailed = 4,
};

// Sent as raw bytes between forked copies of one process, so the layout agrees on both ends. A
// record is far smaller than PIPE_BUF and goes out in one piece, even when program and
// intermediate process write at the same moment.
struct Report {
    int kind;
    // The pid for ReportPid, otherwise an errno value.
    int value;
};

// Everything the child needs, converted before fork: after fork only async-signal-safe calls
// are allowed, so nothing may allocate there.
struct Prepared {
    // The path given to execve; argv[0] keeps the name as the command has it.
    QByteArray executable;
    QByteArray workingDirectory;
    std::vector<QByteArray> argumentBytes;
    std::vector<QByteArray> environmentBytes;
    // argv and envp point into the byte arrays above and end with a null pointer. The arrays must
    // not change while the pointers are in use.
    std::vector<char *> argv;
    std::vector<char *> envp;
};

QString errorString(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

int fail(int errorNumber, const QString &text, QString *errorText)
{
    if (errorText) {
        *errorText = text;
    }
    return errorNumber;
}

// The environment of the child: ours without a startup id of our own, then the command's
// variables, then its startup id.
QProcessEnvironment childEnvironment(const ZoLaunchCommand &command, const QByteArray &startupId)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A startup id belongs to one launch: the one this process was started with would otherwise be
    // inherited by the new program.
    env.remove(StartupIdVariable);
    env.remove(ActivationTokenVariable);
    const QStringList added = ZoProcessLauncher::addedEnvironment(command, startupId);
    for (const QString &entry : added) {
        const int eq = entry.indexOf(QLatin1Char('='));
        // addedEnvironment() lets through entries with a name before the "=", so eq is at least 1.
        // The first "=" splits: "A=b=c" sets A to "b=c". A later entry of the same name replaces
        // an earlier one.
        env.insert(entry.left(eq), entry.mid(eq + 1));
    }
    return env;
}

void prepare(Prepared &p, const QString &executable, const ZoLaunchCommand &command, const QByteArray &startupId)
{
    p.executable = QFile::encodeName(executable);
    p.workingDirectory = QFile::encodeName(command.workingDirectory);
    p.argumentBytes.push_back(QFile::encodeName(command.program));
    for (const QString &arg : command.arguments) {
        p.argumentBytes.push_back(arg.toLocal8Bit());
    }
    const QStringList env = childEnvironment(command, startupId).toStringList();
    for (const QString &entry : env) {
        p.environmentBytes.push_back(entry.toLocal8Bit());
    }
    // The pointers are taken in a second pass, when the vectors have stopped growing.
    for (QByteArray &b : p.argumentBytes) {
        p.argv.push_back(b.data());
    }
    p.argv.push_back(nullptr);
    for (QByteArray &b : p.environmentBytes) {
        p.envp.push_back(b.data());
    }
    p.envp.push_back(nullptr);
}

// ---- In the child: async-signal-safe calls only.

void report(int fd, int kind, int value)
{
    const Report r{kind, value};
    ssize_t n;
    do {
        n = ::write(fd, &r, sizeof r);
    } while (n < 0 && errno == EINTR);
}

// The program starts with the signal state of a fresh process: nothing blocked, nothing ignored
// (our caller may ignore SIGPIPE, which the program would otherwise inherit).
void resetSignals()
{
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    // exec resets handlers by itself, but an ignored signal stays ignored across it. SIGKILL and
    // SIGSTOP cannot be changed.
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig != SIGKILL && sig != SIGSTOP) {
            sigaction(sig, &dfl, nullptr);
        }
    }
}

// Does not return: either execve replaces the process, or the error goes up the pipe and _exit
// ends it without running the exit handlers and stdio flushes inherited from the parent.
[[noreturn]] void execChild(const Prepared &p, int reportFd)
{
    resetSignals();
    // The directory changes before execve, which would resolve a relative executable path in the
    // new directory. findExecutable() therefore joins relative paths to their base beforehand.
    if (!p.workingDirectory.isEmpty() && ::chdir(p.workingDirectory.constData()) != 0) {
        report(reportFd, ReportChdirFailed, errno);
        ::_exit(127);
    }
    ::execve(p.executable.constData(), p.argv.data(), p.envp.data());
    report(reportFd, ReportExecFailed, errno);
    ::_exit(127);
}

// ---- In the parent.

pid_t waitForChild(pid_t pid, int *status)
{
    pid_t r;
    // A signal handler of the calling program may interrupt the wait; giving up then would leave a
    // zombie.
    do {
        r = ::waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r;
}

// Reads reports until the pipe ends (or, with stopAtPid, until the pid is known).
void readReports(int fd, bool stopAtPid, pid_t *pid, Report *failure)
{
    for (;;) {
        Report r;
        const ssize_t n = ::read(fd, &r, sizeof r);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // Zero bytes mean that the write ends are closed, by exec or by exit. A read error ends
        // the loop as well.
        if (n != ssize_t(sizeof r)) {
            return;
        }
        if (r.kind == ReportPid) {
            *pid = pid_t(r.value);
            // An exec failure that reached the pipe before the pid is recorded by now and still
            // gets reported; a later one is not read.
            if (stopAtPid) {
                return;
            }
        } else if (failure->kind == 0) {
            *failure = r;
        }
    }
}

QString failureText(const Report &failure, const ZoLaunchCommand &command)
{
    switch (failure.kind) {
    case ReportChdirFailed:
        return zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Could not launch \"%1\": cannot change to the working directory \"%2\": %3",
                       command.program, command.workingDirectory, errorString(failure.value));
    // Also used when the pipe cannot be created or the pid never arrives.
    case ReportForkFailed:
        return zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Could not launch \"%1\": cannot create a process: %2", command.program,
                       errorString(failure.value));
    default:
        return zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Could not launch \"%1\": %2", command.program,
                       errorString(failure.value));
    }
}

// Forks the child; detached, through an intermediate process that starts it in a session of its
// own and exits at once, so that the system's reaper adopts it.
int spawn(const Prepared &p, const ZoLaunchCommand &command, ZoProcessLauncher::StartMode mode, qint64 *pidOut,
          QString *errorText)
{
    int fds[2];
    // O_CLOEXEC makes a successful exec visible as the end of the pipe. Set in the same call, it
    // also keeps the descriptors out of programs that another thread starts meanwhile.
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        // Saved at once, since building the message may change errno.
        const int err = errno;
        return fail(err, failureText(Report{ReportForkFailed, err}, command), errorText);
    }
    const bool detached = mode != ZoProcessLauncher::WaitForExit;
    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return fail(err, failureText(Report{ReportForkFailed, err}, command), errorText);
    }
    if (child == 0) {
        ::close(fds[0]);
        if (!detached) {
            execChild(p, fds[1]);
        }
        ::setsid();
        // setsid() above made this process the leader of a new session. The program is a member
        // but not the leader, so it does not acquire a controlling terminal just by opening one.
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            report(fds[1], ReportForkFailed, errno);
            ::_exit(1);
        }
        if (grandchild == 0) {
            execChild(p, fds[1]);
        }
        // The program's own failure report may come before this one; readReports() takes either
        // order.
        report(fds[1], ReportPid, int(grandchild));
        ::_exit(0);
    }
    ::close(fds[1]);

    // The parent's write end has to be closed by now, or the read below would never see the end of
    // the pipe. A direct child's pid is known from fork; a detached one stays 0 until it is
    // reported.
    pid_t started = detached ? 0 : child;
    Report failure{0, 0};
    if (detached) {
        // The intermediate process exits right after its fork; reaping it leaves nothing of ours.
        waitForChild(child, nullptr);
    }
    readReports(fds[0], mode == ZoProcessLauncher::NoWait, &started, &failure);
    ::close(fds[0]);

    if (failure.kind != 0) {
        // A direct child that failed has to be reaped here; a detached one is not ours to wait
        // for.
        if (!detached) {
            waitForChild(child, nullptr);
        }
        // 0 would mean success to the caller, so a record without an errno becomes EIO.
        const int err = failure.value != 0 ? failure.value : EIO;
        return fail(err, failureText(failure, command), errorText);
    }
    if (started <= 0) {
        // The intermediate process died before it could tell the pid.
        return fail(ECHILD, failureText(Report{ReportForkFailed, ECHILD}, command), errorText);
    }
    if (pidOut) {
        *pidOut = started;
    }
    // The pid is stored before the wait, but the caller sees it after the program has ended. The
    // result 0 says that the program was started, not how it ended.
    if (!detached) {
        int status = 0;
        waitForChild(child, &status);
    }
    return 0;
}
}

QString ZoProcessLauncher::findExecutable(const QString &program, const QString &workingDirectory, int *errorNumber,
                                          QString *errorText)
{
    auto notFound = [&](int err, const QString &text) {
        if (errorNumber) {
            *errorNumber = err;
        }
        if (errorText) {
            *errorText = text;
        }
        return QString();
    };
    if (program.isEmpty()) {
        return notFound(ENOENT, zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Could not launch the program: no program was given."));
    }
    if (!program.contains(QLatin1Char('/'))) {
        const QString found = QStandardPaths::findExecutable(program);
        if (found.isEmpty()) {
            return notFound(ENOENT, zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Could not find the program \"%1\".", program));
        }
        return found;
    }
    const QString base = workingDirectory.isEmpty() ? QDir::currentPath() : workingDirectory;
    // Example: "bin/tool" with the working directory "/opt/app" gives "/opt/app/bin/tool".
    const QString path = QDir::isAbsolutePath(program) ? program : QDir(base).absoluteFilePath(program);
    const QByteArray bytes = QFile::encodeName(path);
    struct stat st;
    if (::stat(bytes.constData(), &st) != 0) {
        const int err = errno;
        return notFound(err, err == ENOENT
                                 ? zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Could not find the program \"%1\".", program)
                                 : zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Could not launch \"%1\": %2", program, errorString(err)));
    }
    // Directories carry execute permission too, as the right to enter them, so access() alone
    // would let them pass.
    if (S_ISDIR(st.st_mode)) {
        return notFound(EACCES, zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Could not launch \"%1\": it is a directory, not a program.", program));
    }
    if (::access(bytes.constData(), X_OK) != 0) {
        return notFound(EACCES, zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Could not launch \"%1\": the file may not be executed.", program));
    }
    return path;
}

QStringList ZoProcessLauncher::addedEnvironment(const ZoLaunchCommand &command, const QByteArray &startupId)
{
    QStringList added;
    for (const QString &entry : command.environment) {
        // An entry without "=" or without a name sets nothing.
        if (entry.indexOf(QLatin1Char('=')) > 0) {
            // "A=1" and "A=" are kept, "=1" and "A" are dropped.
            added.append(entry);
        }
    }
    if (!startupId.isEmpty()) {
        const QString id = QString::fromLocal8Bit(startupId);
        // Appended last, so that the startup id wins over a variable of the same name in the
        // command.
        added.append(StartupIdVariable + QLatin1Char('=') + id);
        added.append(ActivationTokenVariable + QLatin1Char('=') + id);
    }
    return added;
}

int ZoProcessLauncher::start(const ZoLaunchCommand &command, const QByteArray &startupId, StartMode mode, qint64 *pid,
                             QString *errorText)
{
    int err = 0;
    const QString executable = findExecutable(command.program, command.workingDirectory, &err, errorText);
    if (executable.isEmpty()) {
        qCDebug(ZOSERVICE_SERVICES) << "Not starting" << command.program << ":" << err;
        return err;
    }
    Prepared prepared;
    // Has to be complete before spawn() forks, as the child works on its copy of this memory.
    prepare(prepared, executable, command, startupId);
    const int result = spawn(prepared, command, mode, pid, errorText);
    if (result != 0) {
        qCDebug(ZOSERVICE_SERVICES) << "Starting" << executable << "failed:" << result;
    }
    return result;
}

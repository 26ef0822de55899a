/*
 * Forks a child to run the check and brings its answer back through a pipe as two ints, the
 * verdict and the warning count. The parent reads first, then reaps the child, and judges the run
 * by both the exit status and the number of bytes received.
 */
#include "zotestchild.h"

#include <QAtomicInt>

#include <cerrno>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
QAtomicInt s_childWarnings;

void countingHandler(QtMsgType type, const QMessageLogContext &, const QString &)
{
    if (type == QtWarningMsg || type == QtCriticalMsg) {
        s_childWarnings.ref();
    }
}
}

ZoChildResult zoRunInChild(const std::function<bool()> &check)
{
    ZoChildResult result;
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) {
        result.failure = QStringLiteral("no pipe to a child");
        return result;
    }
    // Text still buffered at the fork would exist in both processes and could be printed twice.
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        result.failure = QStringLiteral("no child process");
        return result;
    }
    if (pid == 0) {
        ::close(pipeFds[0]);
        s_childWarnings.storeRelaxed(0);
        qInstallMessageHandler(countingHandler);
        // Braced initialisers run left to right, so the check has finished before its warnings are
        // counted.
        const int answer[2] = {check() ? 1 : 0, s_childWarnings.loadRelaxed()};
        // Leaving by _exit() skips the exit handlers and static destructors inherited from the
        // parent.
        const ssize_t written = ::write(pipeFds[1], answer, sizeof answer);
        ::_exit(written == ssize_t(sizeof answer) ? 0 : 3);
    }
    ::close(pipeFds[1]);
    int answer[2] = {0, 0};
    ssize_t got = 0;
    // The parent has closed its own write end, so a child that dies early ends the loop with a
    // read of 0.
    while (got < ssize_t(sizeof answer)) {
        const ssize_t n = ::read(pipeFds[0], reinterpret_cast<char *>(answer) + got, sizeof answer - size_t(got));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += n;
    }
    ::close(pipeFds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFSIGNALED(status)) {
        result.failure = QStringLiteral("the child crashed with signal %1").arg(WTERMSIG(status));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || got != ssize_t(sizeof answer)) {
        result.failure = QStringLiteral("the child ended with status %1").arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    } else {
        result.ok = answer[0] == 1;
        result.warnings = answer[1];
        // A false answer is a normal end, so the warning count is kept beside the failure text.
        if (!result.ok) {
            result.failure = QStringLiteral("inconsistent answers");
        }
    }
    return result;
}

/*
 * Runs built programs and collects their results, with small file and string helpers beside.
 * Starting and finishing are separate steps, so a caller can have several programs running at
 * once; each started process must go to zoFinishProgram() exactly once, which deletes it.
 */
#include "zotestprocess.h"

#include <QFile>
#include "zotestenvironment.h"

#include <QProcess>

namespace
{
constexpr int TimeLimitMs = 120000;
}

QStringList ZoProcessResult::lines() const
{
    return QString::fromUtf8(out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QProcess *zoStartProgram(const QString &program, const QStringList &arguments)
{
    auto *process = new QProcess;
    process->start(ZoTestEnvironment::binaryPath(program), arguments);
    return process;
}

ZoProcessResult zoFinishProgram(QProcess *process)
{
    ZoProcessResult result;
    const bool ended = process->waitForFinished(TimeLimitMs);
    if (!ended) {
        process->kill();
        process->waitForFinished();
    }
    // A program that could not be started also lands here with ended false, although its
    // exitStatus() would still say NormalExit.
    result.crashed = !ended || process->exitStatus() != QProcess::NormalExit;
    result.exitCode = result.crashed ? -1 : process->exitCode();
    result.out = process->readAllStandardOutput();
    result.err = process->readAllStandardError();
    delete process;
    return result;
}

ZoProcessResult zoRunProgram(const QString &program, const QStringList &arguments)
{
    return zoFinishProgram(zoStartProgram(program, arguments));
}

QStringList zoStrings(std::initializer_list<const char *> texts)
{
    QStringList list;
    for (const char *text : texts) {
        list.append(QString::fromUtf8(text));
    }
    return list;
}

QByteArray zoReadFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool zoWriteFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // write() may only fill QFile's buffer; a full disk can first show in flush(), so its result
    // counts too.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size() && file.flush();
}

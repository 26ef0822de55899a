#ifndef ZOTESTPROCESS_H
#define ZOTESTPROCESS_H

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <initializer_list>

class QProcess;

// What one of the tree's programs did, run as a user runs it.
struct ZoProcessResult {
    // -1 when the program did not end by itself (a crash, or killed after the time limit).
    int exitCode = -1;
    bool crashed = true;
    QByteArray out;
    QByteArray err;
    // The lines of standard output, empty ones left out.
    QStringList lines() const;
};

// Starts a program of the build tree's bin directory (zoquery, zobuildvarnex5, ...).
QProcess *zoStartProgram(const QString &program, const QStringList &arguments);
// Waits for a started program (at most two minutes, then it is killed), takes its output and
// deletes the process.
ZoProcessResult zoFinishProgram(QProcess *process);
ZoProcessResult zoRunProgram(const QString &program, const QStringList &arguments);

QStringList zoStrings(std::initializer_list<const char *> texts);

// A whole file's bytes (empty when it cannot be read), and a file written whole (false on any failure).
QByteArray zoReadFile(const QString &path);
bool zoWriteFile(const QString &path, const QByteArray &bytes);

#endif

// zofuzzreplay --list: the names of the targets, one a line.
// zofuzzreplay TARGET PATH...: runs every input (a file, or every file of a directory, in name
// order) through the fuzz target TARGET once, in an isolated XDG tree, and prints one line per
// input before running it, so that a crash shows which input it was. Exit 0 when all ran; 2 on a
// usage error; a crash is the input's finding.
#include "zofuzztarget.h"

#include "zotestenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace
{
QStringList inputFiles(const QStringList &paths)
{
    QStringList files;
    for (const QString &path : paths) {
        if (QFileInfo(path).isDir()) {
            const QDir dir(path);
            for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden, QDir::Name)) {
                if (name != QLatin1String("README")) {
                    files.append(dir.filePath(name));
                }
            }
        } else {
            files.append(path);
        }
    }
    return files;
}
}

int main(int argc, char **argv)
{
    ZoTestEnvironment environment;
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args == QStringList{QStringLiteral("--list")}) {
        for (const ZoFuzzTargetInfo &info : zoFuzzTargets()) {
            std::printf("%s\n", info.name);
        }
        return 0;
    }
    std::unique_ptr<ZoFuzzTarget> target = args.isEmpty() ? nullptr : zoCreateFuzzTarget(args.first());
    if (!target) {
        std::fprintf(stderr, "usage: zofuzzreplay --list | TARGET PATH...\ntargets:");
        for (const ZoFuzzTargetInfo &info : zoFuzzTargets()) {
            std::fprintf(stderr, " %s", info.name);
        }
        std::fprintf(stderr, "\n");
        return 2;
    }
    zoFuzzQuietMessages();
    if (!target->setUp(environment)) {
        std::fprintf(stderr, "zofuzzreplay: the tree of %s could not be prepared\n", qPrintable(args.first()));
        return 1;
    }
    int count = 0;
    for (const QString &path : inputFiles(args.mid(1))) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            std::fprintf(stderr, "zofuzzreplay: cannot read %s\n", qPrintable(path));
            return 1;
        }
        std::fprintf(stderr, "zofuzzreplay: %s\n", qPrintable(path));
        target->run(file.readAll());
        ++count;
    }
    // Generated seeds run too: they are what the fuzzer starts from.
    for (const QByteArray &seed : target->generatedSeeds()) {
        target->run(seed);
        ++count;
    }
    std::fprintf(stderr, "zofuzzreplay: %s: %d inputs ran\n", qPrintable(args.first()), count);
    return 0;
}

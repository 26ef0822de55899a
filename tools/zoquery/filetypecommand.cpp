// zoquery filetype: the MIME type of files, decided from their content and their name.
#include "subcommands.h"
#include "zoqueryoutput.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>

namespace
{
// Goes to out with status 0 when help is asked for, and to stderr below the error line with status
// 2 on wrong usage.
const char help[] =
    "Usage: zoquery [--json] filetype FILE...\n"
    "\n"
    "The MIME type of each FILE as a file is opened with it: from the name and the content\n"
    "together (a directory is inode/directory). One \"FILE: TYPE\" line per file; --json gives\n"
    "an array of objects with the type's aliases and parents. Exit status 1 when a file does\n"
    "not exist.\n";
}

// Works in two passes: the arguments are sorted into options and files first, then each file is
// reported in the order given. Returns 0, 1 when at least one file is missing, or 2 on wrong
// usage, in which case out is left untouched.
int zoqueryFiletype(const QStringList &args, bool json, QByteArray &out)
{
    QStringList files;
    bool optionsEnded = false;
    // No file is looked at until this loop ends, so "a.txt --json" and "--json a.txt" give the
    // same result. The caller may already have set json; the loop can switch it on but not off.
    for (const QString &arg : args) {
        if (!optionsEnded && (arg == QLatin1String("--help") || arg == QLatin1String("-h"))) {
            out += help;
            return 0;
        } else if (!optionsEnded && arg == QLatin1String("--json")) {
            json = true;
        } else if (!optionsEnded && arg == QLatin1String("--")) {
            // From here on everything is a file name: "-- --json" reports on a file called
            // "--json", and a second "--" is a name as well. A lone "-" is a name even before this
            // point.
            optionsEnded = true;
        } else if (!optionsEnded && arg.startsWith(QLatin1Char('-')) && arg != QLatin1String("-")) {
            std::fprintf(stderr, "zoquery: filetype: unknown option \"%s\"\n\n%s", qPrintable(arg), help);
            return 2;
        } else {
            files.append(arg);
        }
    }
    if (files.isEmpty()) {
        std::fprintf(stderr, "zoquery: filetype needs at least one file\n\n%s", help);
        return 2;
    }
    int status = 0;
    QJsonArray array;
    for (const QString &file : qAsConst(files)) {
        if (!QFileInfo::exists(file)) {
            // A missing file is reported and skipped, so the remaining files still get their
            // answer while the status stays 1. A symbolic link whose target is gone counts as
            // missing too.
            ZoQueryOutput::fail(QStringLiteral("no file \"%1\"").arg(ZoQueryOutput::shortened(file)));
            status = 1;
            continue;
        }
        const QMimeType type = ZoQueryOutput::mimeTypeOfFile(file);
        if (json) {
            // The name is kept as it was typed, not made absolute, so a caller can match each
            // object to its argument.
            array.append(QJsonObject{{QStringLiteral("file"), file},
                                     {QStringLiteral("mimeType"), type.name()},
                                     {QStringLiteral("comment"), type.comment()},
                                     {QStringLiteral("aliases"), QJsonArray::fromStringList(type.aliases())},
                                     {QStringLiteral("parents"), QJsonArray::fromStringList(type.parentMimeTypes())},
                                     {QStringLiteral("ancestors"), QJsonArray::fromStringList(type.allAncestors())}});
        } else {
            out += (file + QLatin1String(": ") + type.name() + QLatin1Char('\n')).toUtf8();
        }
    }
    if (json) {
        // Written once after the loop, so even when every file was missing the output is still an
        // array, an empty one.
        out += ZoQueryOutput::json(array);
    }
    return status;
}

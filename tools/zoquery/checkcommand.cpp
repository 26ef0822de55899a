// zoquery check: whether a cache file is sound, and whether it is up to date.
#include "subcommands.h"
#include "zoqueryoutput.h"

#include "zovarnex.h"
#include "zovarnexcheck.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>

#include <cstdio>

namespace
{
// Checks one cache file and reports what the library's checker finds, as text lines or as one JSON
// object. The arguments settle the path first, and a path that does not exist ends the run before
// any check. The list of problems and the optional reason for being out of date are then computed
// once, and both output forms and the exit status are derived from these two values.
const char help[] =
    "Usage: zoquery [--json] check [--stale] [FILE]\n"
    "\n"
    "Reads the whole cache FILE (the current user's cache by default) through the library's\n"
    "bounds-checked reader and prints every problem met, one line each: the file, the factory,\n"
    "the offset and what is wrong. Nothing is rebuilt. Exit status 0 when the file is sound, 1\n"
    "otherwise.\n"
    "\n"
    "  --stale   also say whether the cache is out of date, and which directory or file makes\n"
    "            it so (exit status 1 when it is)\n";
}

int zoqueryCheck(const QStringList &args, bool json, QByteArray &out)
{
    bool stale = false;
    QStringList files;
    for (const QString &arg : args) {
        if (arg == QLatin1String("--help") || arg == QLatin1String("-h")) {
            out += help;
            return 0;
        } else if (arg == QLatin1String("--stale")) {
            stale = true;
        } else if (arg == QLatin1String("--json")) {
            json = true;
        } else if (arg.startsWith(QLatin1Char('-'))) {
            std::fprintf(stderr, "zoquery: check: unknown option \"%s\"\n\n%s", qPrintable(arg), help);
            return 2;
        } else {
            files.append(arg);
        }
    }
    if (files.size() > 1) {
        std::fprintf(stderr, "zoquery: check takes at most one file\n\n%s", help);
        return 2;
    }
    const QString path = files.isEmpty() ? ZoVarnex::absoluteFilePath() : files.first();
    // An absent file is a failure of the command, not a problem in the list, so no JSON object is
    // produced for it. The hint in parentheses is added only for the default path.
    if (!QFileInfo::exists(path)) {
        return ZoQueryOutput::fail(QStringLiteral("no cache file \"%1\"%2")
                                       .arg(path, files.isEmpty() ? QStringLiteral(" (any query builds it)") : QString()));
    }

    const QList<ZoVarnexCheck::Problem> problems = ZoVarnexCheck::checkFile(path);
    // An empty reason means up to date. Without --stale it stays empty, so staleness cannot affect
    // the status of a plain check.
    const QString staleReason = stale ? ZoVarnexCheck::staleReason(path) : QString();
    // Either finding alone gives 1: a sound file that is out of date fails under --stale, and
    // passes without it.
    const int status = problems.isEmpty() && staleReason.isEmpty() ? 0 : 1;

    if (json) {
        QJsonArray list;
        for (const ZoVarnexCheck::Problem &problem : problems) {
            list.append(QJsonObject{{QStringLiteral("factory"), problem.factory},
                                    {QStringLiteral("offset"), problem.offset},
                                    {QStringLiteral("problem"), problem.what}});
        }
        // "sound" speaks of the problems only. An out-of-date file can be sound and still come
        // with exit status 1.
        QJsonObject object{{QStringLiteral("file"), path}, {QStringLiteral("sound"), problems.isEmpty()},
                           {QStringLiteral("problems"), list}};
        // Both keys are absent unless --stale was given, so a reader can tell "not asked" from "up
        // to date".
        if (stale) {
            object.insert(QStringLiteral("stale"), !staleReason.isEmpty());
            object.insert(QStringLiteral("staleReason"), staleReason);
        }
        out += ZoQueryOutput::json(object);
        return status;
    }
    for (const ZoVarnexCheck::Problem &problem : problems) {
        // The factory and the offset are optional parts: an empty name or a negative offset is
        // left out. With both, a line reads "FILE: FACTORY: offset 120: what is wrong"; offset 0
        // is a real position and is printed.
        QString line = path + QLatin1String(": ");
        if (!problem.factory.isEmpty()) {
            line += problem.factory + QLatin1String(": ");
        }
        if (problem.offset >= 0) {
            line += QStringLiteral("offset %1: ").arg(problem.offset);
        }
        out += (line + problem.what + QLatin1Char('\n')).toUtf8();
    }
    // Printed independently of the staleness line below, so "sound" and "out of date" can both
    // appear for one file.
    if (problems.isEmpty()) {
        out += (path + QLatin1String(": sound\n")).toUtf8();
    }
    if (stale) {
        out += (path + QLatin1String(": ")
                + (staleReason.isEmpty() ? QStringLiteral("up to date") : QStringLiteral("out of date: ") + staleReason)
                + QLatin1Char('\n'))
                   .toUtf8();
    }
    return status;
}

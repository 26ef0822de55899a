// Commands of zoquery that read their own options.
#ifndef ZOQUERY_SUBCOMMANDS_H
#define ZOQUERY_SUBCOMMANDS_H

#include <QByteArray>
#include <QStringList>

/*
 * A command that parses its own arguments: `args` holds everything after the command's name
 * (its options included), `json` whether --json came before the name. What belongs on standard
 * output goes into `out` (written once the library calls are done); messages go to standard error,
 * prefixed "zoquery: ". Returns the exit status: 0 success, 1 nothing found or a failure, 2 wrong usage.
 */
using ZoQuerySubcommand = int (*)(const QStringList &args, bool json, QByteArray &out);

/*
 * Why the library failed, when it said so in a held warning ("FILE: reason") that mentions
 * `about`: the reason, for the command's own message (empty when it said nothing). A failing
 * command prints one message; the library's warnings are not shown beside it.
 */
QString zoqueryHeldReason(const QString &about);

// One line per command (keep the table in main.cpp in step).
int zoqueryAutostart(const QStringList &args, bool json, QByteArray &out);
int zoqueryPlugins(const QStringList &args, bool json, QByteArray &out);
int zoqueryOpen(const QStringList &args, bool json, QByteArray &out);
int zoqueryLaunch(const QStringList &args, bool json, QByteArray &out);
int zoqueryExplain(const QStringList &args, bool json, QByteArray &out);
int zoqueryCheck(const QStringList &args, bool json, QByteArray &out);
int zoqueryValidate(const QStringList &args, bool json, QByteArray &out);
int zoqueryFiletype(const QStringList &args, bool json, QByteArray &out);
int zoqueryComplete(const QStringList &args, bool json, QByteArray &out);

#endif

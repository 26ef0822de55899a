#ifndef ZOSHELL_H
#define ZOSHELL_H

#include "zoservice_export.h"

#include <QFlags>
#include <QString>
#include <QStringList>

/*
 * Word splitting and quoting by the rules of the POSIX shell, for command lines read from
 * desktop files and settings. Nothing here runs a shell.
 */
namespace ZoShell
{
enum Option {
    NoOptions = 0,
    // Expand an unquoted leading "~" or "~user" of each word (see tildeExpand).
    TildeExpand = 1,
    // Refuse commands that only a real shell could run: unquoted | & ; < > ( ) ` $ * ? [ ] { }
    // or a word starting with "#", and $ or ` inside double quotes.
    AbortOnMeta = 2,
};
Q_DECLARE_FLAGS(Options, Option)

enum Errors {
    NoError = 0,
    // A quote was not closed, or the command ends with a lone backslash.
    BadQuoting = 1,
    // AbortOnMeta was given and a shell meta character was found.
    FoundMeta = 2,
};

// The words of cmd. Blanks (space, tab, newline) separate words outside quotes; '...' is
// literal; "..." keeps everything but \$ \` \" \\ and backslash-newline; an unquoted
// backslash makes the next character literal. On an error the result is empty and *err
// (when given) says why; otherwise *err is NoError.
ZOSERVICE_EXPORT QStringList splitArgs(const QString &cmd, Options flags = NoOptions, Errors *err = nullptr);

// arg as one shell word: unchanged when it holds only characters no shell treats specially,
// else in single quotes (an embedded ' becomes '\''); an empty arg is ''.
ZOSERVICE_EXPORT QString quoteArg(const QString &arg);

// The words quoted with quoteArg and joined by single spaces.
ZOSERVICE_EXPORT QString joinArgs(const QStringList &args);

// fname with a leading "~" (followed by "/" or the end) replaced by the home directory, or
// "~user" by that user's home directory. Anything else, including "~user" for an unknown
// user, is returned unchanged.
ZOSERVICE_EXPORT QString tildeExpand(const QString &fname);
}

Q_DECLARE_OPERATORS_FOR_FLAGS(ZoShell::Options)

#endif

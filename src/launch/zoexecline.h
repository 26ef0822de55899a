#ifndef ZOEXECLINE_H
#define ZOEXECLINE_H

#include "zoprocesslauncher.h"
#include "zoservice.h"
#include "zoservice_export.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUrl>

/*
 * The command lines of a desktop entry's Exec key.
 *
 * An exec line (with the string escapes of the file already undone) is a program and arguments
 * separated by spaces. An argument may be enclosed in double quotes, inside which \" \` \$ and
 * \\ stand for the character after the backslash. Outside quotes the reserved characters
 * (tab, newline, " ' \ > < ~ | & ; $ * ? # ( ) and backtick) are not allowed, and the program
 * name may not contain "=".
 *
 * Field codes: %f one local file (one process per file), %F all local files, %u one URL (one
 * process per URL), %U all URLs, %i "--icon" and the icon (nothing without icon), %c the name,
 * %k the desktop file, %% a "%". The deprecated %d %D %n %N %v %m are dropped; any other code,
 * or a lone "%", makes the line invalid. %F, %U and %i stand only as whole arguments. A value is
 * inserted as it is, as (part of) one argument, and never scanned again. A file or URL code
 * inside a quoted argument is only taken when the quoted argument is just that code ("%f"):
 * quoted text around it is typically handed on to a shell, where a file name would run as
 * commands.
 */
namespace ZoExecLine
{
// The arguments of `execLine` with the quoting undone; field codes are left in place. Empty,
// with the reason in *error, for an invalid line.
ZOSERVICE_EXPORT QStringList split(const QString &execLine, QString *error = nullptr);

/*
 * The processes that start `service` with `urls`: a local file is given where the line asks
 * for files and as a "file:" URL where it asks for URLs; a line with %f or %u (and no %F or
 * %U) gives one process per item; a line without file or URL codes gets none of them. The
 * working directory is the service's Path; a service with Terminal=true is started in the
 * user's terminal.
 *
 * Empty, with an error number and a translated message naming the service, when the exec line
 * is invalid (ENOEXEC), when a URL that is not a local file is offered to a program that takes
 * only files (EPROTONOSUPPORT), or when no terminal can be found for a terminal program (ENOENT).
 */
ZOSERVICE_EXPORT QList<ZoLaunchCommand> commands(const ZoServicePtr &service, const QList<QUrl> &urls,
                                                 int *errorNumber = nullptr, QString *errorText = nullptr);

// A text given as file or URL: an absolute path, a URL with a scheme, or else a path relative
// to the current directory.
ZOSERVICE_EXPORT QUrl urlFromText(const QString &text);
}

#endif

// Not an API header: the user's and the system's directories, with invalid XDG variables ignored.
#ifndef ZOSTANDARDPATHS_P_H
#define ZOSTANDARDPATHS_P_H

#include "zoservice_export.h"

#include <QStandardPaths>
#include <QString>
#include <QStringList>

/*
 * QStandardPaths, as every location lookup of the library makes it, with the rule for the XDG
 * variables applied: a path that is not absolute is invalid and ignored. A relative
 * XDG_CONFIG_HOME, XDG_DATA_HOME or XDG_CACHE_HOME stands for its default below the home
 * directory (QStandardPaths would use it relative to the working directory, and the library
 * would create and write files wherever a program happens to run); relative entries of
 * XDG_CONFIG_DIRS and XDG_DATA_DIRS are skipped. With valid variables (the usual case) every
 * call is QStandardPaths' own. The tools of this tree use it too, so it is exported.
 */
namespace ZoStandardPaths
{
ZOSERVICE_EXPORT QString writableLocation(QStandardPaths::StandardLocation type);
ZOSERVICE_EXPORT QStringList standardLocations(QStandardPaths::StandardLocation type);
ZOSERVICE_EXPORT QString locate(QStandardPaths::StandardLocation type, const QString &fileName,
                                QStandardPaths::LocateOptions options = QStandardPaths::LocateFile);
ZOSERVICE_EXPORT QStringList locateAll(QStandardPaths::StandardLocation type, const QString &fileName,
                                       QStandardPaths::LocateOptions options = QStandardPaths::LocateFile);
}

#endif

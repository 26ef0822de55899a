#ifndef ZOMIMEASSOCIATIONS_H
#define ZOMIMEASSOCIATIONS_H

#include "zoservice_export.h"

#include <QString>
#include <QStringList>

/*
 * The MIME association files as the cache builder reads them, for tools that explain an offer
 * list: which files count and the preference each file's lines give. Nothing here is cached;
 * every call looks at the disk.
 */
namespace ZoMimeAssociations
{
// The existing "mimeapps.list" and desktop-specific "NAME-mimeapps.list" files, most important
// first (the user's configuration, the system's, then the applications directories).
ZOSERVICE_EXPORT QStringList files();
// The preference the first service of an "Added Associations" line of files().at(index) gets
// (the next one gets one less, and so on); a "Default Applications" line adds
// defaultApplicationBonus().
ZOSERVICE_EXPORT int basePreference(int index, int fileCount);
ZOSERVICE_EXPORT int defaultApplicationBonus();
// Whether the file only names defaults (a desktop-specific file): its association groups are
// not read.
ZOSERVICE_EXPORT bool isDesktopSpecific(const QString &path);
}

#endif

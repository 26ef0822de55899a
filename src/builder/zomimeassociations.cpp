/*
 * Answers from the reader's own file list and ranks a file by arithmetic on its position alone.
 */
#include "zomimeassociations.h"
#include "zomimeappslistreader_p.h"

namespace
{
// The ranks MimeAppsListReader::parseAll() gives; the explaining tools and the reader must agree.
constexpr int LeastImportantFilePreference = 1000;
constexpr int FilePreferenceStep = 50;
constexpr int DefaultApplicationBonus = 25;
}

QStringList ZoMimeAssociations::files()
{
    return MimeAppsListReader::listMimeAppsFiles();
}

int ZoMimeAssociations::basePreference(int index, int fileCount)
{
    // With three files, index 0 gives 1100 and index 2 gives 1000.
    return LeastImportantFilePreference + FilePreferenceStep * (fileCount - 1 - index);
}

int ZoMimeAssociations::defaultApplicationBonus()
{
    return DefaultApplicationBonus;
}

bool ZoMimeAssociations::isDesktopSpecific(const QString &path)
{
    // The leading slash keeps "NAME-mimeapps.list" from matching.
    return !path.endsWith(QLatin1String("/mimeapps.list"));
}

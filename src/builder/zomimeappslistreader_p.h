// Not an API header: applies the MIME association files to the offers of a build.
#ifndef ZOMIMEAPPSLISTREADER_P_H
#define ZOMIMEAPPSLISTREADER_P_H

#include "zoservice_export.h"

#include <QString>
#include <QStringList>

class ServiceOfferTable;
class ZoBuildServiceFactory;
class ZoConfigGroup;

/*
 * Reads the user's and the system's association files ("mimeapps.list" and the desktop-specific
 * "NAME-mimeapps.list") and adds or removes offers in the builder's offer table. Files are
 * applied from the least to the most important, so a more important file can undo what a less
 * important one (or a desktop file) did; each file's entries rank 50 above those of the file
 * after it, its default applications 25 above its added associations.
 */
class ZOSERVICE_TESTS_EXPORT MimeAppsListReader
{
public:
    // Both must outlive the reader.
    MimeAppsListReader(ServiceOfferTable &offers, ZoBuildServiceFactory &serviceFactory);

    void parseAll();
    // The existing association files, most important first.
    static QStringList listMimeAppsFiles();

    void parseFile(const QString &path, int basePreference);
    void parseAddedGroup(const ZoConfigGroup &group, const QString &path, int basePreference);
    void parseRemovedGroup(const ZoConfigGroup &group, const QString &path);

private:
    ServiceOfferTable &m_offers;
    ZoBuildServiceFactory &m_serviceFactory;
};

#endif

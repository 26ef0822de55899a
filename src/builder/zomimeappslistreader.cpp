/*
 * Turns the mimeapps.list files of the system and the user into weighted offers of services for
 * MIME types. parseAll() takes the files from least to most important and raises the base
 * preference for each; parseFile() hands their groups to the two group parsers, which add offers
 * to the shared table or remove them. Services are looked up in the service factory, so it must be
 * able to find them before parseAll() runs.
 */
#include "zomimeappslistreader_p.h"
#include "zobuildservicefactory_p.h"
#include "zoconfig.h"
#include "zoconfiggroup.h"
#include "zoservicelogging_p.h"
#include "zoserviceoffertable_p.h"
#include "zostandardpaths_p.h"

#include <QFile>
#include <QMimeDatabase>
#include <QStandardPaths>

namespace
{
// With three files the bases are 1000, 1050 and 1100, and their defaults start at 1025, 1075 and
// 1125. Each further service in a list gets one less, so these bands stay apart for lists of up to
// 25 services.
constexpr int LeastImportantFilePreference = 1000;
constexpr int FilePreferenceStep = 50;
constexpr int DefaultApplicationBonus = 25;
const QString SchemeHandlerPrefix = QStringLiteral("x-scheme-handler/");
}

MimeAppsListReader::MimeAppsListReader(ServiceOfferTable &offers, ZoBuildServiceFactory &serviceFactory)
    : m_offers(offers)
    , m_serviceFactory(serviceFactory)
{
}

QStringList MimeAppsListReader::listMimeAppsFiles()
{
    // The result runs from most to least important. "One:Two" gives one-mimeapps.list,
    // two-mimeapps.list, then mimeapps.list; with the variable unset only the last remains.
    QStringList fileNames;
    const QStringList desktops =
        QString::fromLocal8Bit(qgetenv("XDG_CURRENT_DESKTOP")).split(QLatin1Char(':'), Qt::SkipEmptyParts);
    for (const QString &desktop : desktops) {
        fileNames.append(desktop.toLower() + QLatin1String("-mimeapps.list"));
    }
    fileNames.append(QStringLiteral("mimeapps.list"));

    const QStringList dirs = ZoStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation)
        + ZoStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
    QStringList result;
    // The directory counts before the file name: a plain mimeapps.list in an earlier directory
    // outranks a desktop-specific one in a later directory.
    for (const QString &dir : dirs) {
        for (const QString &fileName : qAsConst(fileNames)) {
            const QString path = dir + QLatin1Char('/') + fileName;
            // A path reached twice keeps its first, more important place.
            if (!result.contains(path) && QFile::exists(path)) {
                result.append(path);
            }
        }
    }
    return result;
}

void MimeAppsListReader::parseAll()
{
    const QStringList files = listMimeAppsFiles();
    int basePreference = LeastImportantFilePreference;
    // Backwards, so that the removals of a more important file are handled after the offers of the
    // less important ones.
    for (int i = files.size() - 1; i >= 0; --i) {
        parseFile(files.at(i), basePreference);
        basePreference += FilePreferenceStep;
    }
}

void MimeAppsListReader::parseFile(const QString &path, int basePreference)
{
    const ZoConfig config(path, ZoConfig::SimpleConfig, QStandardPaths::GenericConfigLocation);
    // The desktop-specific files only name defaults; associations live in the generic file.
    if (path.endsWith(QLatin1String("/mimeapps.list"))) {
        // The slash in the test matters: "one-mimeapps.list" ends with "mimeapps.list" too, but
        // not with "/mimeapps.list".
        parseAddedGroup(ZoConfigGroup(&config, "Added Associations"), path, basePreference);
        parseRemovedGroup(ZoConfigGroup(&config, "Removed Associations"), path);
        parseAddedGroup(ZoConfigGroup(&config, "Added ZOX Service Associations"), path, basePreference);
        parseRemovedGroup(ZoConfigGroup(&config, "Removed ZOX Service Associations"), path);
    }
    parseAddedGroup(ZoConfigGroup(&config, "Default Applications"), path, basePreference + DefaultApplicationBonus);
}

void MimeAppsListReader::parseAddedGroup(const ZoConfigGroup &group, const QString &path, int basePreference)
{
    const QMimeDatabase db;
    const QStringList keys = group.keyList();
    for (const QString &key : keys) {
        const QStringList services = group.readXdgListEntry(key);
        // Scheme handlers are taken as written, being no types of the MIME database. Other keys
        // become the database's own name for the type, so an alias adds to the same type.
        const QString mimeType = key.startsWith(SchemeHandlerPrefix) ? key : db.mimeTypeForName(key).name();
        if (mimeType.isEmpty()) {
            qCDebug(ZOSERVICE_VARNEX) << path << "specifies unknown MIME type" << key << "in" << group.name();
            continue;
        }
        // Starts again for each key, since services compete only within one type.
        int preference = basePreference;
        for (const QString &storageId : services) {
            const ZoServicePtr service = m_serviceFactory.findServiceByStorageId(storageId);
            // An absolute path outside the build resolves to a service parsed on the spot; it is
            // never written, so an offer of it would point nowhere.
            if (!m_serviceFactory.isBuiltService(service)) {
                qCDebug(ZOSERVICE_VARNEX) << path << "specifies unknown service" << storageId << "in" << group.name();
                // Leaves the preference as it is: of "a;b;c" at 1050 with b unknown, a gets 1050
                // and c 1049.
                continue;
            }
            m_offers.addOffer(mimeType, ZoServiceOffer(service, preference, 0, service->allowAsDefault()));
            --preference;
        }
    }
}

void MimeAppsListReader::parseRemovedGroup(const ZoConfigGroup &group, const QString &path)
{
    Q_UNUSED(path)
    const QStringList keys = group.keyList();
    for (const QString &key : keys) {
        const QStringList services = group.readXdgListEntry(key);
        for (const QString &storageId : services) {
            const ZoServicePtr service = m_serviceFactory.findServiceByStorageId(storageId);
            // parseAddedGroup() offers built services only, so others have no offer from here to
            // take back.
            if (m_serviceFactory.isBuiltService(service)) {
                m_offers.removeOffer(key, service);
            }
        }
    }
}

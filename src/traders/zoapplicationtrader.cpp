#include "zoapplicationtrader.h"

#include "zoconfiggroup.h"
#include "zoservicefactory.h"
#include "zoservicelogging_p.h"
#include "zoservicetype.h"
#include "zosharedconfig.h"
#include "zotraderoffers_p.h"
#include "zovarnexaccess_p.h"

#include <algorithm>

namespace
{
enum class DesktopCheck {
    Skip,
    Apply,
};

/*
 * `services` are the thread's kept objects; what survives is handed out as copies, in the same
 * order. The predicate is asked before the desktop, and is shown the caller's copy, so that
 * whatever it changes stays with the caller.
 */
void removeByPredicate(QList<ZoServicePtr> &services, const ZoApplicationTrader::FilterFunc &filter, DesktopCheck check)
{
    const ZoTraderOffers::DesktopVisibility visibility;
    QList<ZoServicePtr> kept;
    kept.reserve(services.size());
    for (const ZoServicePtr &service : qAsConst(services)) {
        // Without a predicate nothing sees a service before the desktop check, so only the
        // survivors are copied.
        const ZoServicePtr copy = filter ? ZoTraderOffers::handOut(service) : ZoServicePtr();
        if (filter && !filter(copy)) {
            continue;
        }
        if (check == DesktopCheck::Apply && !visibility.isShown(service)) {
            continue;
        }
        kept.append(filter ? copy : ZoTraderOffers::handOut(service));
    }
    services.swap(kept);
}

void warnMimeTypeNotFound(const QString &mimeType)
{
    // A scheme nobody handles is normal on a small installation.
    if (ZoTraderOffers::isSchemeHandler(mimeType)) {
        qCDebug(ZOSERVICE_SERVICES) << "ZoApplicationTrader: mimeType" << mimeType << "not found";
        return;
    }
    qCWarning(ZOSERVICE_SERVICES) << "ZoApplicationTrader: mimeType" << mimeType << "not found";
}

// Applications only: a plugin associated with a MIME type is not something to open a file with.
void keepApplications(QList<ZoServicePtr> &services)
{
    if (services.isEmpty()) {
        return;
    }
    const ZoServiceTypePtr applicationType = ZoServiceType::serviceType(QStringLiteral("Application"));
    ZoServiceFactory *factory = ZoTraderOffers::serviceFactory();
    if (!applicationType || !factory || applicationType->serviceOffersOffset() < 0) {
        services.clear();
        return;
    }
    auto notApplication = [&](const ZoServicePtr &service) {
        return !ZoTraderOffers::offersService(factory, applicationType->offset(), applicationType->serviceOffersOffset(),
                                              service);
    };
    services.erase(std::remove_if(services.begin(), services.end(), notApplication), services.end());
}

// A write that failed (and said so) is not tried again when the last handle goes away, which
// would only repeat the warning.
void syncOrDiscard(const ZoSharedConfigPtr &config)
{
    if (!config->sync()) {
        config->markAsClean();
    }
}

const QString mimeAppsFileName = QStringLiteral("mimeapps.list");
const QString fileTypesFileName = QStringLiteral("filetypesrc");
}

// ---------------------------------------------------------------------------------------------
// Lookups
//
// Each public lookup reads the cache once through its ...Once function below; ZoVarnexLookup
// starts it over when the cache turned out damaged on the way.

static QList<ZoServicePtr> queryOnce(const ZoApplicationTrader::FilterFunc &filter)
{
    QList<ZoServicePtr> services;
    const ZoServiceTypePtr applicationType = ZoServiceType::serviceType(QStringLiteral("Application"));
    if (applicationType && applicationType->serviceOffersOffset() != -1) {
        if (ZoServiceFactory *factory = ZoTraderOffers::serviceFactory()) {
            services = ZoTraderOffers::services(factory, applicationType->offset(), applicationType->serviceOffersOffset());
        }
    }
    removeByPredicate(services, filter, DesktopCheck::Apply);
    qCDebug(ZOSERVICE_SERVICES) << "query returning" << services.count() << "offers";
    return services;
}

QList<ZoServicePtr> ZoApplicationTrader::query(FilterFunc filter)
{
    return ZoVarnexLookup::run([&] { return queryOnce(filter); });
}

static QList<ZoServicePtr> queryByMimeTypeOnce(const QString &mimeType, const ZoApplicationTrader::FilterFunc &filter)
{
    QList<ZoServicePtr> services;
    const QString name = ZoTraderOffers::resolveMimeTypeName(mimeType);
    if (name.isEmpty()) {
        warnMimeTypeNotFound(mimeType);
    } else {
        // The applications of a type, before the caller's predicate, are kept per thread until
        // the cache closes (the key cannot clash with the MIME type trader's, which holds a
        // newline).
        ZoServiceFactory *factory = ZoTraderOffers::serviceFactory();
        if (!ZoTraderOffers::rememberedAnswer(factory, name, services)) {
            const ZoTraderOffers::MimeOffersLocation location = ZoTraderOffers::locateMimeOffers(name);
            if (location.entryOffset == 0) {
                warnMimeTypeNotFound(mimeType);
            }
            services = ZoTraderOffers::servicesAt(location);
            keepApplications(services);
            if (location.entryOffset != 0) {
                ZoTraderOffers::rememberAnswer(factory, name, services);
            }
        }
    }
    removeByPredicate(services, filter, DesktopCheck::Skip);
    qCDebug(ZOSERVICE_SERVICES) << "query for mimeType" << mimeType << "returning" << services.count() << "offers";
    return services;
}

QList<ZoServicePtr> ZoApplicationTrader::queryByMimeType(const QString &mimeType, FilterFunc filter)
{
    return ZoVarnexLookup::run([&] { return queryByMimeTypeOnce(mimeType, filter); });
}

static ZoServicePtr preferredServiceOnce(const QString &mimeType)
{
    const QString name = ZoTraderOffers::resolveMimeTypeName(mimeType);
    if (name.isEmpty()) {
        warnMimeTypeNotFound(mimeType);
        qCDebug(ZOSERVICE_SERVICES) << "query for mimeType" << mimeType << "returning" << 0 << "offers";
        return ZoServicePtr();
    }
    ZoServiceFactory *factory = ZoTraderOffers::serviceFactory();
    QList<ZoServicePtr> services;
    if (ZoTraderOffers::rememberedAnswer(factory, name, services)) {
        qCDebug(ZOSERVICE_SERVICES) << "query for mimeType" << mimeType << "returning" << services.count() << "offers";
        return services.isEmpty() ? ZoServicePtr() : ZoTraderOffers::handOut(services.first());
    }

    // The first of queryByMimeType(), but only that one service is read: a one-shot client (a
    // file manager opening one file) would otherwise read a thousand for text/plain.
    const ZoTraderOffers::MimeOffersLocation location = ZoTraderOffers::locateMimeOffers(name);
    if (location.entryOffset == 0) {
        warnMimeTypeNotFound(mimeType);
    }
    // Counting every application of the type walks all the applications; only the debug line
    // wants the count. Without it, the type's best offer is usually the answer: then one record
    // of the type and the applications up to that one are all that is read.
    const bool counting = ZOSERVICE_SERVICES().isDebugEnabled();
    ZoTraderOffers::OfferRecord best;
    if (!counting && ZoTraderOffers::firstRecordAt(factory, location, best)) {
        const ZoServiceTypePtr applicationType = ZoServiceType::serviceType(QStringLiteral("Application"));
        if (applicationType
            && ZoTraderOffers::offersService(factory, applicationType->offset(), applicationType->serviceOffersOffset(),
                                             best.serviceOffset)) {
            if (const ZoServicePtr service = ZoTraderOffers::serviceAt(factory, best.serviceOffset)) {
                return ZoTraderOffers::handOut(service);
            }
        }
    }
    const QVector<ZoTraderOffers::OfferRecord> records = ZoTraderOffers::recordsAt(factory, location);
    const ZoServiceTypePtr applicationType =
        records.isEmpty() ? ZoServiceTypePtr() : ZoServiceType::serviceType(QStringLiteral("Application"));
    ZoServicePtr first;
    int count = 0;
    if (applicationType && applicationType->serviceOffersOffset() >= 0) {
        for (const ZoTraderOffers::OfferRecord &record : records) {
            if (!ZoTraderOffers::offersService(factory, applicationType->offset(), applicationType->serviceOffersOffset(),
                                               record.serviceOffset)) {
                continue;
            }
            ++count;
            if (!first) {
                first = ZoTraderOffers::serviceAt(factory, record.serviceOffset);
            }
            if (first && !counting) {
                break;
            }
        }
    }
    qCDebug(ZOSERVICE_SERVICES) << "query for mimeType" << mimeType << "returning" << count << "offers";
    return ZoTraderOffers::handOut(first);
}

ZoServicePtr ZoApplicationTrader::preferredService(const QString &mimeType)
{
    return ZoVarnexLookup::run([&] { return preferredServiceOnce(mimeType); });
}

// ---------------------------------------------------------------------------------------------
// Writing

void ZoApplicationTrader::setPreferredService(const QString &mimeType, ZoServicePtr service)
{
    if (mimeType.isEmpty() || !service || !service->isValid()) {
        return;
    }
    const QString storageId = service->storageId();

    const ZoSharedConfigPtr mimeApps = ZoSharedConfig::openConfig(mimeAppsFileName, ZoConfig::CascadeConfig,
                                                                   QStandardPaths::GenericConfigLocation);
    // The shared object may have been read long ago; the list below is edited from what is on
    // disk now, so that another program's association under this type is not undone.
    mimeApps->reparseConfiguration();
    ZoConfigGroup defaults(mimeApps, QStringLiteral("Default Applications"));
    defaults.writeXdgListEntry(mimeType, QStringList{storageId});
    ZoConfigGroup added(mimeApps, QStringLiteral("Added Associations"));
    QStringList associations = added.readXdgListEntry(mimeType);
    associations.removeAll(storageId);
    associations.prepend(storageId);
    added.writeXdgListEntry(mimeType, associations);
    syncOrDiscard(mimeApps);

    const ZoSharedConfigPtr fileTypes = ZoSharedConfig::openConfig(fileTypesFileName, ZoConfig::CascadeConfig,
                                                                    QStandardPaths::GenericConfigLocation);
    ZoConfigGroup embedSettings(fileTypes, QStringLiteral("EmbedSettings"));
    embedSettings.writeEntry(QLatin1String("embed-") + mimeType, false);
    syncOrDiscard(fileTypes);
}

// ---------------------------------------------------------------------------------------------
// Query language support

bool ZoApplicationTrader::isSubsequence(const QString &pattern, const QString &text, Qt::CaseSensitivity cs)
{
    if (pattern.isEmpty()) {
        return false;
    }
    const bool ignoreCase = cs == Qt::CaseInsensitive;
    int matched = 0;
    for (const QChar c : text) {
        const QChar wanted = pattern.at(matched);
        if (ignoreCase ? c.toLower() == wanted.toLower() : c == wanted) {
            if (++matched == pattern.size()) {
                return true;
            }
        }
    }
    return false;
}

#include "zomimetypetrader.h"

#include "zoservicefactory.h"
#include "zoservicelogging_p.h"
#include "zoservicetype.h"
#include "zoservicetypetrader.h"
#include "zotraderoffers_p.h"

class ZoMimeTypeTraderSingleton
{
public:
    ZoMimeTypeTrader instance;
};

Q_GLOBAL_STATIC(ZoMimeTypeTraderSingleton, mimeTypeTraderSingleton)

namespace
{
void warnMimeTypeNotFound(const QString &mimeType)
{
    qCWarning(ZOSERVICE_SERVICES) << "ZoMimeTypeTrader: MIME type" << mimeType << "not found";
}

ZoServicePtr serviceOf(const ZoServicePtr &service)
{
    return service;
}

ZoServicePtr serviceOf(const ZoServiceOffer &offer)
{
    return offer.service();
}

template<typename Element>
void filterOffers(QList<Element> &list, const QString &genericServiceType)
{
    const ZoServiceTypePtr genericType = ZoServiceType::serviceType(genericServiceType);
    if (!genericType) {
        qCWarning(ZOSERVICE_SERVICES) << "ZoMimeTypeTrader: couldn't find service type" << genericServiceType
                                      << "\nPlease ensure that the .desktop file for it is installed; then run zobuildvarnex5.";
        return;
    }
    ZoServiceFactory *factory = ZoTraderOffers::serviceFactory();
    if (!factory) {
        return;
    }
    // A type without offers offers nothing, so nothing qualifies.
    const ZoTraderOffers::OfferedServices offered(factory, genericType->offset(), genericType->serviceOffersOffset());
    auto rejected = [&](const Element &element) {
        const ZoServicePtr service = serviceOf(element);
        return !offered.contains(service) || !service->showInCurrentDesktop();
    };
    list.erase(std::remove_if(list.begin(), list.end(), rejected), list.end());
}
}

// ---------------------------------------------------------------------------------------------
// Construction

ZoMimeTypeTrader::ZoMimeTypeTrader() = default;

ZoMimeTypeTrader::~ZoMimeTypeTrader() = default;

ZoMimeTypeTrader *ZoMimeTypeTrader::self()
{
    ZoMimeTypeTraderSingleton *singleton = mimeTypeTraderSingleton();
    return singleton ? &singleton->instance : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Lookups

QList<ZoServicePtr> ZoMimeTypeTrader::query(const QString &mimeType, const QString &genericServiceType,
                                            const QString &constraint) const
{
    QList<ZoServicePtr> services;
    const QString name = ZoTraderOffers::resolveMimeTypeName(mimeType);
    if (name.isEmpty()) {
        warnMimeTypeNotFound(mimeType);
    } else {
        const ZoTraderOffers::MimeOffersLocation location = ZoTraderOffers::locateMimeOffers(name);
        if (location.entryOffset == 0) {
            warnMimeTypeNotFound(mimeType);
        }
        services = ZoTraderOffers::servicesAt(location);
    }
    filterMimeTypeOffers(services, genericServiceType);
    ZoServiceTypeTrader::applyConstraints(services, constraint);
    return services;
}

ZoServicePtr ZoMimeTypeTrader::preferredService(const QString &mimeType, const QString &genericServiceType)
{
    QList<ZoServiceOffer> offers;
    const QString name = ZoTraderOffers::resolveMimeTypeName(mimeType);
    if (name.isEmpty()) {
        warnMimeTypeNotFound(mimeType);
    } else {
        const ZoTraderOffers::MimeOffersLocation location = ZoTraderOffers::locateMimeOffers(name);
        if (location.entryOffset == 0 && !ZoTraderOffers::isSchemeHandler(mimeType)) {
            qCDebug(ZOSERVICE_SERVICES) << "ZoMimeTypeTrader: no entry offset for" << mimeType;
        }
        offers = ZoTraderOffers::offersAt(location);
    }
    filterMimeTypeOffers(offers, genericServiceType);
    if (offers.isEmpty() || !offers.first().allowAsDefault()) {
        return ZoServicePtr();
    }
    return offers.first().service();
}

// ---------------------------------------------------------------------------------------------
// Filtering

void ZoMimeTypeTrader::filterMimeTypeOffers(QList<ZoServiceOffer> &offers, const QString &genericServiceType)
{
    filterOffers(offers, genericServiceType);
}

void ZoMimeTypeTrader::filterMimeTypeOffers(QList<ZoServicePtr> &services, const QString &genericServiceType)
{
    filterOffers(services, genericServiceType);
}

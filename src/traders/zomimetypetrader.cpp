/*
 * Answers which services handle a MIME type and also offer a generic service type. A query
 * resolves the MIME type name, locates its stored offers, drops those that lack the generic type
 * or are hidden in the desktop, applies the constraint and hands out copies. The filtered list is
 * remembered per thread, before the constraint, so that differing constraints share it.
 * preferredService() applies the same rules but reads records one at a time and stops at the first
 * that qualifies. Both run inside ZoVarnexLookup::run(), which may start them over, so each pass
 * builds its result from nothing.
 */
#include "zomimetypetrader.h"

#include "zoservicefactory.h"
#include "zoservicelogging_p.h"
#include "zoservicetype.h"
#include "zoservicetypetrader.h"
#include "zotraderoffers_p.h"
#include "zovarnexaccess_p.h"

// The trader's constructor is private and this class is its friend, so the global static can
// create the trader as a member of it.
class ZoMimeTypeTraderSingleton
{
public:
    ZoMimeTypeTrader instance;
};

// Created on first use, and safely so when several threads ask at once.
Q_GLOBAL_STATIC(ZoMimeTypeTraderSingleton, mimeTypeTraderSingleton)

namespace
{
void warnMimeTypeNotFound(const QString &mimeType)
{
    if (ZoTraderOffers::isSchemeHandler(mimeType)) {
        qCDebug(ZOSERVICE_SERVICES) << "ZoMimeTypeTrader: MIME type" << mimeType << "not found";
        return;
    }
    qCWarning(ZOSERVICE_SERVICES) << "ZoMimeTypeTrader: MIME type" << mimeType << "not found";
}

// This overload and the next let filterOffers() treat plain services and offers alike.
ZoServicePtr serviceOf(const ZoServicePtr &service)
{
    return service;
}

ZoServicePtr serviceOf(const ZoServiceOffer &offer)
{
    return offer.service();
}

void warnGenericTypeNotFound(const QString &genericServiceType)
{
    qCWarning(ZOSERVICE_SERVICES) << "ZoMimeTypeTrader: couldn't find service type" << genericServiceType
                                  << "\nPlease ensure that the .desktop file for it is installed; then run zobuildvarnex5.";
}

// False, with the warning, when the generic type is unknown (nothing is removed then).
template<typename Element>
bool filterOffers(QList<Element> &list, const QString &genericServiceType)
{
    const ZoServiceTypePtr genericType = ZoServiceType::serviceType(genericServiceType);
    if (!genericType) {
        warnGenericTypeNotFound(genericServiceType);
        return false;
    }
    ZoServiceFactory *factory = ZoTraderOffers::serviceFactory();
    // No warning here, but the result is still false and the list untouched, so query() does not
    // remember an unfiltered list.
    if (!factory) {
        return false;
    }
    // A type without offers offers nothing, so nothing qualifies.
    const ZoTraderOffers::DesktopVisibility visibility;
    // The desktop is asked only about services that offer the generic type.
    auto rejected = [&](const Element &element) {
        const ZoServicePtr service = serviceOf(element);
        return !ZoTraderOffers::offersService(factory, genericType->offset(), genericType->serviceOffersOffset(), service)
            || !visibility.isShown(service);
    };
    // remove_if keeps the order of what stays, which matters because the lists are sorted best
    // first: from A, B, C with B hidden, A, C remains.
    list.erase(std::remove_if(list.begin(), list.end(), rejected), list.end());
    return true;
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
    // The body may run more than once when the cache proves damaged, so the list is local to it
    // and a partial answer from an earlier pass cannot leak into the next.
    return ZoVarnexLookup::run([&]() -> QList<ZoServicePtr> {
        QList<ZoServicePtr> services;
        const QString name = ZoTraderOffers::resolveMimeTypeName(mimeType);
        if (name.isEmpty()) {
            warnMimeTypeNotFound(mimeType);
            // The list is empty here; the call is made for its warning about an unknown generic
            // type.
            filterMimeTypeOffers(services, genericServiceType);
        } else {
            // Clients ask the same few types again and again; the filtered answer is kept per thread
            // until the cache closes.
            ZoServiceFactory *factory = ZoTraderOffers::serviceFactory();
            // The newline keeps the two names apart, as in "text/plain", newline, "Application".
            // The constraint is not part of the key, so it must not influence what is stored under
            // it.
            const QString key = name + QLatin1Char('\n') + genericServiceType;
            if (!ZoTraderOffers::rememberedAnswer(factory, key, services)) {
                const ZoTraderOffers::MimeOffersLocation location = ZoTraderOffers::locateMimeOffers(name);
                if (location.entryOffset == 0) {
                    warnMimeTypeNotFound(mimeType);
                }
                services = ZoTraderOffers::servicesAt(location);
                const bool genericKnown = filterOffers(services, genericServiceType);
                // An answer for a type without an entry, or one left unfiltered, is not kept. The
                // next query therefore looks again and repeats its warning.
                if (location.entryOffset != 0 && genericKnown) {
                    ZoTraderOffers::rememberAnswer(factory, key, services);
                }
            }
        }
        // This has to come after rememberAnswer(); otherwise a later query with another constraint
        // would get a list already narrowed by this one.
        ZoServiceTypeTrader::applyConstraints(services, constraint);
        // Copying comes last, so only services that passed the constraint are copied and the
        // remembered objects stay out of the caller's hands.
        ZoTraderOffers::handOut(services);
        return services;
    });
}

ZoServicePtr ZoMimeTypeTrader::preferredService(const QString &mimeType, const QString &genericServiceType)
{
    return ZoVarnexLookup::run([&]() -> ZoServicePtr {
        // As query() without constraint, but only the services up to the first that qualifies are read.
        ZoTraderOffers::MimeOffersLocation location;
        ZoServiceFactory *factory = ZoTraderOffers::serviceFactory();
        const QString name = ZoTraderOffers::resolveMimeTypeName(mimeType);
        if (name.isEmpty()) {
            warnMimeTypeNotFound(mimeType);
        } else {
            location = ZoTraderOffers::locateMimeOffers(name);
            if (location.entryOffset == 0 && !ZoTraderOffers::isSchemeHandler(mimeType)) {
                qCDebug(ZOSERVICE_SERVICES) << "ZoMimeTypeTrader: no entry offset for" << mimeType;
            }
        }
        // Looked up even when the MIME type was not resolved, so that both warnings appear, as
        // they do in query().
        const ZoServiceTypePtr genericType = ZoServiceType::serviceType(genericServiceType);
        if (!genericType) {
            warnGenericTypeNotFound(genericServiceType);
        }
        if (!factory) {
            return ZoServicePtr();
        }
        // The type's best offer usually qualifies: then only its record, the generic type's records up
        // to it and its service are read.
        ZoTraderOffers::OfferRecord best;
        // A shortcut only: when the best offer fails a test, control falls through to the loop
        // below, which starts again from the first record.
        if (ZoTraderOffers::firstRecordAt(factory, location, best)
            && (!genericType
                || ZoTraderOffers::offersService(factory, genericType->offset(), genericType->serviceOffersOffset(),
                                                 best.serviceOffset))) {
            const ZoServicePtr service = ZoTraderOffers::serviceAt(factory, best.serviceOffset);
            if (service && (!genericType || ZoTraderOffers::DesktopVisibility().isShown(service))) {
                // The first qualifying service settles the answer, even if it may not be a
                // default. With A first and not allowed, and B second and allowed, the result is
                // null, not B.
                return service->allowAsDefault() ? ZoTraderOffers::handOut(service) : ZoServicePtr();
            }
        }
        const QVector<ZoTraderOffers::OfferRecord> records = ZoTraderOffers::recordsAt(factory, location);
        // Without the generic type nothing is filtered out.
        const ZoTraderOffers::DesktopVisibility visibility;
        for (const ZoTraderOffers::OfferRecord &record : qAsConst(records)) {
            // Tested on the record's offset alone, before serviceAt(), so services that lack the
            // generic type are not read.
            if (genericType
                && !ZoTraderOffers::offersService(factory, genericType->offset(), genericType->serviceOffersOffset(),
                                                  record.serviceOffset)) {
                continue;
            }
            const ZoServicePtr service = ZoTraderOffers::serviceAt(factory, record.serviceOffset);
            // A record whose service cannot be had is passed over and the search goes on; hidden
            // services count only when a generic type is in force.
            if (!service || (genericType && !visibility.isShown(service))) {
                continue;
            }
            return service->allowAsDefault() ? ZoTraderOffers::handOut(service) : ZoServicePtr();
        }
        return ZoServicePtr();
    });
}

// ---------------------------------------------------------------------------------------------
// Filtering

void ZoMimeTypeTrader::filterMimeTypeOffers(QList<ZoServiceOffer> &offers, const QString &genericServiceType)
{
    // The result is dropped: it only tells query() whether its answer may be remembered.
    filterOffers(offers, genericServiceType);
}

void ZoMimeTypeTrader::filterMimeTypeOffers(QList<ZoServicePtr> &services, const QString &genericServiceType)
{
    filterOffers(services, genericServiceType);
}

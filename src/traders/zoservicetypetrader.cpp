/*
 * Answers which services offer a type: finds the type's entry, reads its stored offer records
 * through ZoTraderOffers, ranks them by the user's profile where one applies, and filters them by
 * a constraint. Each lookup runs its body inside ZoVarnexLookup::run and works on service objects
 * the calling thread keeps. Copying with handOut therefore comes last, so that callers never
 * receive a kept object.
 */
#include "zoservicetypetrader.h"

#include "zoservicefactory.h"
#include "zoservicelogging_p.h"
#include "zoservicetypeprofile.h"
#include "zoservicetypeprofile_p.h"
#include "zotraderconstraint_p.h"
#include "zotraderoffers_p.h"
#include "zovarnexaccess_p.h"
#include "zotraderparse_p.h"

// ZoServiceTypeTrader has a private constructor and names this class a friend; the wrapper is what
// lets Q_GLOBAL_STATIC build the instance on first use.
class ZoServiceTypeTraderSingleton
{
public:
    ZoServiceTypeTrader instance;
};

Q_GLOBAL_STATIC(ZoServiceTypeTraderSingleton, serviceTypeTraderSingleton)

namespace
{
/*
 * The type's entry when its offers may be read: null with the warning for an unknown type, null
 * silently for a type without offers.
 */
ZoServiceTypePtr typeWithOffers(const QString &serviceType)
{
    const ZoServiceTypePtr type = ZoTraderOffers::serviceTypeByName(serviceType);
    if (!type) {
        qCWarning(ZOSERVICE_SERVICES) << "ZoServiceTypeTrader: serviceType" << serviceType << "not found";
        return ZoServiceTypePtr();
    }
    // -1 marks a type with no offer list. That is an ordinary state, so unlike an unknown name it
    // is not logged.
    if (type->serviceOffersOffset() == -1) {
        return ZoServiceTypePtr();
    }
    return type;
}

// weightedOffers() with the thread's kept services, for answers that hand out only some of them.
QList<ZoServiceOffer> keptWeightedOffers(const QString &serviceType)
{
    const ZoServiceTypePtr type = typeWithOffers(serviceType);
    // The factory is asked for only once a type is found, so one null check covers an unknown
    // type, a type without offers and a missing cache.
    ZoServiceFactory *factory = type ? ZoTraderOffers::serviceFactory() : nullptr;
    if (!factory) {
        return QList<ZoServiceOffer>();
    }
    return ZoServiceTypeProfilePrivate::applyProfile(ZoTraderOffers::offers(factory, type->offset(), type->serviceOffersOffset()),
                                                     serviceType);
}
}

// ---------------------------------------------------------------------------------------------
// Construction

ZoServiceTypeTrader::ZoServiceTypeTrader() = default;

ZoServiceTypeTrader::~ZoServiceTypeTrader() = default;

ZoServiceTypeTrader *ZoServiceTypeTrader::self()
{
    ZoServiceTypeTraderSingleton *singleton = serviceTypeTraderSingleton();
    return singleton ? &singleton->instance : nullptr;
}

// ---------------------------------------------------------------------------------------------
// Lookups

QList<ZoServicePtr> ZoServiceTypeTrader::query(const QString &serviceType, const QString &constraint) const
{
    return ZoVarnexLookup::run([&]() -> QList<ZoServicePtr> {
        // A profile group without entries counts as a profile too, so such a type takes the
        // weighted path below rather than the cache's order.
        if (!ZoServiceTypeProfile::hasProfile(serviceType)) {
            return defaultOffers(serviceType, constraint);
        }
        const QList<ZoServiceOffer> offers = keptWeightedOffers(serviceType);
        QList<ZoServicePtr> services;
        services.reserve(offers.size());
        for (const ZoServiceOffer &offer : offers) {
            services.append(offer.service());
        }
        // Filtering runs on the kept objects, so only the services that pass are copied.
        applyConstraints(services, constraint);
        ZoTraderOffers::handOut(services);
        return services;
    });
}

QList<ZoServicePtr> ZoServiceTypeTrader::defaultOffers(const QString &serviceType, const QString &constraint) const
{
    return ZoVarnexLookup::run([&]() -> QList<ZoServicePtr> {
        const ZoServiceTypePtr type = typeWithOffers(serviceType);
        ZoServiceFactory *factory = type ? ZoTraderOffers::serviceFactory() : nullptr;
        if (!factory) {
            return QList<ZoServicePtr>();
        }
        QList<ZoServicePtr> services = ZoTraderOffers::services(factory, type->offset(), type->serviceOffersOffset());
        applyConstraints(services, constraint);
        ZoTraderOffers::handOut(services);
        return services;
    });
}

QList<ZoServiceOffer> ZoServiceTypeTrader::weightedOffers(const QString &serviceType)
{
    return ZoVarnexLookup::run([&]() -> QList<ZoServiceOffer> {
        QList<ZoServiceOffer> offers = keptWeightedOffers(serviceType);
        // Replaces the service in each offer by a copy; preference, inheritance level and default
        // flag carry over.
        ZoTraderOffers::handOut(offers);
        return offers;
    });
}

ZoServicePtr ZoServiceTypeTrader::preferredService(const QString &serviceType) const
{
    return ZoVarnexLookup::run([&]() -> ZoServicePtr {
        const QList<ZoServiceOffer> offers = keptWeightedOffers(serviceType);
        // Only the top offer counts: if the one with preference 10 may not be a default, the
        // answer is null even when the one with 5 may.
        if (offers.isEmpty() || !offers.first().allowAsDefault()) {
            return ZoServicePtr();
        }
        return ZoTraderOffers::handOut(offers.first().service());
    });
}

// ---------------------------------------------------------------------------------------------
// Filtering

bool ZoServiceTypeTrader::isValidConstraint(const QString &constraint)
{
    return constraint.isEmpty() || ZoTraderParse::parseQuery(constraint);
}

void ZoServiceTypeTrader::applyConstraints(QList<ZoServicePtr> &list, const QString &constraint)
{
    // An empty list returns before parsing, so a malformed constraint is not reported in that
    // case.
    if (list.isEmpty() || constraint.isEmpty()) {
        return;
    }
    const ZoTraderParse::ParseTreeBase::Ptr tree = ZoTraderParse::parseQuery(constraint);
    if (!tree) {
        list.clear();
        return;
    }
    // `max` and `min` rank every candidate against the list as it was given.
    const QList<ZoServicePtr> offers = list;
    QList<ZoServicePtr> kept;
    kept.reserve(offers.size());
    for (const ZoServicePtr &service : offers) {
        // A result of -1, such as for a missing property, drops the service just as 0 does:
        // results 1, -1, 0 keep only the first.
        if (ZoTraderParse::testConstraint(tree, service, offers) == 1) {
            kept.append(service);
        }
    }
    list.swap(kept);
}

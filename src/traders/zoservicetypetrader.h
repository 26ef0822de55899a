#ifndef ZOSERVICETYPETRADER_H
#define ZOSERVICETYPETRADER_H

#include "zoservice.h"
#include "zoservice_export.h"
#include "zoserviceoffer.h"

#include <QList>
#include <QString>

/*
 * Which services offer a service type, best first: the offers the cache stores for the type,
 * reordered by the user's profile when there is one, filtered by a constraint of the query
 * language ("exist Library and 'Edit' ~ Name"). Lookups use the calling thread's cache.
 * Every answer holds services of the caller's own: changing one through the builder's setters
 * changes no other answer.
 */
class ZOSERVICE_EXPORT ZoServiceTypeTrader
{
public:
    // The instance; null once it has been destroyed at process exit.
    static ZoServiceTypeTrader *self();

    // The type's services after the profile, filtered by `constraint`. Empty, with a warning,
    // for a type the cache does not know; empty for a malformed constraint (the parser reports
    // it) unless it starts with a complete expression, which is then used.
    QList<ZoServicePtr> query(const QString &serviceType, const QString &constraint = QString()) const;
    // The same in the cache's order, ignoring the profile.
    QList<ZoServicePtr> defaultOffers(const QString &serviceType, const QString &constraint = QString()) const;
    // The type's offers after the profile (or with their stored preferences), sorted; empty for
    // an unknown type.
    static QList<ZoServiceOffer> weightedOffers(const QString &serviceType);
    // The best weighted offer's service when it may be used as a default; null otherwise, also
    // when a later offer may.
    ZoServicePtr preferredService(const QString &serviceType) const;

    // Keeps the services that satisfy `constraint`, in order. `max` and `min` see the whole list
    // as given. An empty constraint keeps all; one that does not parse removes all.
    static void applyConstraints(QList<ZoServicePtr> &list, const QString &constraint);
    // Whether `constraint` parses (an empty one does); the parser reports why not.
    static bool isValidConstraint(const QString &constraint);

    ~ZoServiceTypeTrader();

private:
    ZoServiceTypeTrader();
    Q_DISABLE_COPY(ZoServiceTypeTrader)
    friend class ZoServiceTypeTraderSingleton;
};

#endif

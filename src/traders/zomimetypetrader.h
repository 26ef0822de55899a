#ifndef ZOMIMETYPETRADER_H
#define ZOMIMETYPETRADER_H

#include "zoservice.h"
#include "zoservice_export.h"
#include "zoserviceoffer.h"

#include <QList>
#include <QString>

/*
 * Which services handle a MIME type for a generic service type ("Application" for programs,
 * another type for embeddable components), best first, in the order the cache stores (the user's
 * associations already applied by the builder). URL schemes are asked for as
 * "x-scheme-handler/SCHEME". The user profile of service types plays no part here.
 * Every answer holds services of the caller's own: changing one through the builder's setters
 * changes no other answer.
 */
class ZOSERVICE_EXPORT ZoMimeTypeTrader
{
public:
    // The instance; null once it has been destroyed at process exit.
    static ZoMimeTypeTrader *self();

    // The services for the MIME type (an alias finds its canonical type) that also offer the
    // generic type and may be shown in the current desktop, filtered by `constraint`. Empty, with
    // a warning, for a MIME type neither the MIME database nor the cache knows.
    QList<ZoServicePtr> query(const QString &mimeType, const QString &genericServiceType = QStringLiteral("Application"),
                              const QString &constraint = QString()) const;
    // The first of those offers when it may be used as a default; null otherwise.
    ZoServicePtr preferredService(const QString &mimeType, const QString &genericServiceType = QStringLiteral("Application"));

    // Removes the offers whose service does not offer the generic type or is hidden in the
    // current desktop; the rest keep their order. A generic type the cache does not know is
    // warned about and removes nothing.
    static void filterMimeTypeOffers(QList<ZoServiceOffer> &offers, const QString &genericServiceType);
    static void filterMimeTypeOffers(QList<ZoServicePtr> &services, const QString &genericServiceType);

    ~ZoMimeTypeTrader();

private:
    ZoMimeTypeTrader();
    Q_DISABLE_COPY(ZoMimeTypeTrader)
    friend class ZoMimeTypeTraderSingleton;
};

#endif

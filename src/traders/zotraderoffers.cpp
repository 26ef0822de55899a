#include "zotraderoffers_p.h"

#include "zomimetypefactory.h"
#include "zoservicefactory.h"
#include "zoservicetypefactory_p.h"
#include "zovarnex.h"
#include "zovarnex_p.h"

#include <QMimeDatabase>

namespace
{
const QString schemeHandlerPrefix = QStringLiteral("x-scheme-handler/");

ZoVarnexPrivate *validCache()
{
    ZoVarnex *cache = ZoVarnex::self();
    if (!cache) {
        return nullptr;
    }
    cache->ensureCacheValid();
    return cache->d_func();
}
}

ZoServiceFactory *ZoTraderOffers::serviceFactory()
{
    ZoVarnexPrivate *cache = validCache();
    return cache ? cache->serviceFactory() : nullptr;
}

ZoServiceTypePtr ZoTraderOffers::serviceTypeByName(const QString &serviceType)
{
    ZoVarnexPrivate *cache = validCache();
    if (!cache || serviceType.isEmpty()) {
        return ZoServiceTypePtr();
    }
    return cache->serviceTypeFactory()->serviceTypeByName(serviceType);
}

bool ZoTraderOffers::isSchemeHandler(const QString &mimeType)
{
    return mimeType.startsWith(schemeHandlerPrefix);
}

QString ZoTraderOffers::resolveMimeTypeName(const QString &mimeType)
{
    if (mimeType.isEmpty()) {
        return QString();
    }
    const QString name = QMimeDatabase().mimeTypeForName(mimeType).name();
    if (!name.isEmpty()) {
        return name;
    }
    return isSchemeHandler(mimeType) ? mimeType : QString();
}

ZoTraderOffers::MimeOffersLocation ZoTraderOffers::locateMimeOffers(const QString &resolvedName)
{
    MimeOffersLocation location;
    ZoVarnexPrivate *cache = validCache();
    if (!cache || resolvedName.isEmpty()) {
        return location;
    }
    ZoMimeTypeFactory *factory = cache->mimeTypeFactory();
    const int candidate = factory->entryOffsetOf(resolvedName);
    if (candidate <= 0) {
        return location;
    }
    // The dictionary answers with whatever entry shares the name's slot; only an entry of that
    // very name counts as being in the cache.
    const ZoMimeTypeFactory::MimeTypeEntryPtr entry(static_cast<ZoMimeTypeFactory::MimeTypeEntry *>(factory->createEntry(candidate)));
    if (!entry || entry->name() != resolvedName.toLower()) {
        return location;
    }
    location.entryOffset = candidate;
    location.offersOffset = entry->serviceOffersOffset();
    return location;
}

QList<ZoServicePtr> ZoTraderOffers::servicesAt(const MimeOffersLocation &location)
{
    if (location.entryOffset == 0 || location.offersOffset < 0) {
        return QList<ZoServicePtr>();
    }
    ZoServiceFactory *factory = serviceFactory();
    return factory ? factory->serviceOffers(location.entryOffset, location.offersOffset) : QList<ZoServicePtr>();
}

QList<ZoServiceOffer> ZoTraderOffers::offersAt(const MimeOffersLocation &location)
{
    if (location.entryOffset == 0 || location.offersOffset < 0) {
        return QList<ZoServiceOffer>();
    }
    ZoServiceFactory *factory = serviceFactory();
    return factory ? factory->offers(location.entryOffset, location.offersOffset) : QList<ZoServiceOffer>();
}

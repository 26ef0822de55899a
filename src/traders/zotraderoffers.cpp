#include "zotraderoffers_p.h"

#include "zomimetypefactory.h"
#include "zoservicefactory.h"
#include "zoservicetypefactory_p.h"
#include "zovarnex.h"
#include "zovarnex_p.h"

#include "zovarnexreader_p.h"

#include <QDataStream>
#include <QIODevice>
#include <QMimeDatabase>
#include <QThreadStorage>

namespace
{
const QString schemeHandlerPrefix = QStringLiteral("x-scheme-handler/");

// Record layout of the service factory's offer table.
constexpr qint64 OfferRecordSize = 16;
constexpr qint32 OfferTableEnd = 0;

struct OfferedSetKey {
    const ZoServiceFactory *factory;
    int typeOffset;
    int offersOffset;
    bool operator==(const OfferedSetKey &other) const
    {
        return factory == other.factory && typeOffset == other.typeOffset && offersOffset == other.offersOffset;
    }
};

uint qHash(const OfferedSetKey &key, uint seed = 0)
{
    return ::qHash(quintptr(key.factory), seed) ^ ::qHash(key.typeOffset, seed) ^ ::qHash(key.offersOffset, seed);
}

// Per thread, as the cache objects whose offsets they hold. A global with a known end: a thread's
// cache may close during process exit, after this is gone.
using OfferedSets = QThreadStorage<QHash<OfferedSetKey, QSet<int>>>;
Q_GLOBAL_STATIC(OfferedSets, offeredSets)

// The service offsets of the type's records, read the way the service factory reads them: up to
// the end marker, the first record of another type, or damage (which the factory's own walks
// report).
QSet<int> readOfferedOffsets(ZoServiceFactory *factory, int typeOffset, int offersOffset)
{
    QSet<int> offsets;
    QDataStream *str = factory->stream();
    if (!str || !str->device() || offersOffset < 0) {
        return offsets;
    }
    QIODevice *device = str->device();
    const qint64 savedPos = device->pos();
    const QDataStream::Status savedStatus = str->status();
    // Every record moves forward by its size, so the walk ends within the file.
    for (qint64 pos = qint64(factory->offerListOffset()) + offersOffset;; pos += OfferRecordSize) {
        qint32 recordType = 0;
        qint32 serviceOffset = 0;
        if (!ZoVarnexReader::begin(*str, pos) || !ZoVarnexReader::readInt(*str, recordType)
            || recordType == OfferTableEnd || recordType != typeOffset || !ZoVarnexReader::readInt(*str, serviceOffset)) {
            break;
        }
        offsets.insert(serviceOffset);
    }
    str->resetStatus();
    device->seek(savedPos);
    str->setStatus(savedStatus);
    return offsets;
}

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

ZoTraderOffers::OfferedServices::OfferedServices(ZoServiceFactory *factory, int typeOffset, int offersOffset)
{
    if (!factory || offersOffset < 0) {
        return;
    }
    OfferedSets *storage = offeredSets();
    if (!storage) {
        m_offsets = readOfferedOffsets(factory, typeOffset, offersOffset);
        return;
    }
    QHash<OfferedSetKey, QSet<int>> &sets = storage->localData();
    const OfferedSetKey key{factory, typeOffset, offersOffset};
    auto it = sets.find(key);
    if (it == sets.end()) {
        it = sets.insert(key, readOfferedOffsets(factory, typeOffset, offersOffset));
    }
    m_offsets = it.value();
}

bool ZoTraderOffers::OfferedServices::contains(const ZoServicePtr &service) const
{
    return service && m_offsets.contains(service->offset());
}

void ZoTraderOffers::forgetOfferedServices()
{
    if (!offeredSets.exists() || offeredSets.isDestroyed()) {
        return;
    }
    if (offeredSets->hasLocalData()) {
        offeredSets->localData().clear();
    }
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

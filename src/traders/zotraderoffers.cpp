#include "zotraderoffers_p.h"

#include "zoprobetable_p.h"

#include "zomimetypefactory.h"
#include "zomimetypename_p.h"
#include "zoservicelogging_p.h"
#include "zoservicefactory.h"
#include "zoservicetypefactory_p.h"
#include "zovarnex.h"
#include "zovarnexaccess_p.h"


#include <QDataStream>
#include <QtEndian>
#include <QIODevice>
#include <QMimeDatabase>
#include <QThreadStorage>
#include <QVector>

#include <cstring>
#include <unordered_map>
#include <vector>

namespace
{
const QString schemeHandlerPrefix = QStringLiteral("x-scheme-handler/");

// At most this many services are kept per thread; past it the memo starts again.
constexpr int MaxKeptServices = 50000;

using ZoTraderOffers::OfferRecord;

// A set of service offsets in one array (0 marks a free slot): a type of fifty thousand offers
// costs one allocation, not one per offer, to fill and to free.
class OffsetSet
{
public:
    bool contains(int offset) const
    {
        return offset > 0 && m_table.find(hashOf(offset), [offset](int held) { return held == offset; });
    }
    // No service lies at offset 0 or before; such an offset is never held.
    void insert(int offset)
    {
        if (offset > 0) {
            m_table.insert(hashOf(offset), [offset](int held) { return held == offset; }) = offset;
        }
    }

private:
    // Offsets of records that share an alignment share their low bits; mixed before masking.
    static size_t hashOf(int offset)
    {
        quint32 x = quint32(offset);
        x = (x ^ (x >> 16)) * 0x45d9f3bu;
        x ^= x >> 16;
        return size_t(x);
    }
    struct Traits {
        static int empty() { return 0; }
        static bool isEmpty(int offset) { return offset == 0; }
        size_t hashOf(int offset) const { return OffsetSet::hashOf(offset); }
    };
    ZoProbeTable<int, Traits> m_table;
};

// What the thread's walks over one type's records met, and where the last one stopped.
struct KnownOffers {
    OffsetSet met;
    qint64 nextRecord = -1; // -1: not walked yet
    bool complete = false;
    bool askedBefore = false;
};

quint64 knownOffersKey(int typeOffset, int offersOffset)
{
    return (quint64(quint32(typeOffset)) << 32) | quint32(offersOffset);
}

// What one thread keeps of the cache its factory reads.
struct ThreadOffers {
    const ZoServiceFactory *factory = nullptr;
    quint64 fileSerial = 0;
    QHash<int, ZoServicePtr> services;
    std::unordered_map<quint64, KnownOffers> known;
    // showInCurrentDesktop() of the kept services, and whole filtered answers, for the desktops
    // named below.
    QHash<int, bool> shown;
    QHash<QString, QList<ZoServicePtr>> answers;
    QByteArray shownForDesktops;

    void useDesktops(const QByteArray &desktops)
    {
        if (desktops != shownForDesktops) {
            shown.clear();
            answers.clear();
            shownForDesktops = desktops;
        }
    }

    // Everything kept belongs to `current` on the file numbered `serial`, or is dropped first: a
    // factory of the next file may well get the address of the last one.
    void use(const ZoServiceFactory *current, quint64 serial)
    {
        if (factory != current || fileSerial != serial) {
            clear();
            factory = current;
            fileSerial = serial;
        }
    }
    void clear()
    {
        factory = nullptr;
        services.clear();
        known.clear();
        shown.clear();
        answers.clear();
    }
};

// Per thread, as the cache objects whose offsets they hold. A global with a known end: a thread's
// cache may close during process exit, after this is gone.
using ThreadOffersStorage = QThreadStorage<ThreadOffers>;
Q_GLOBAL_STATIC(ThreadOffersStorage, threadOffers)

ThreadOffers *threadOffersFor(const ZoServiceFactory *factory)
{
    ThreadOffersStorage *storage = threadOffers();
    if (!storage) {
        return nullptr;
    }
    ThreadOffers *kept = &storage->localData();
    kept->use(factory, ZoVarnexAccess::fileSerial(ZoVarnex::self()));
    return kept;
}

QVector<OfferRecord> readOfferRecords(ZoServiceFactory *factory, int typeOffset, int offersOffset)
{
    QVector<OfferRecord> records;
    ZoServiceOfferCursor cursor(factory, typeOffset, offersOffset);
    OfferRecord record;
    while (cursor.next(record)) {
        records.append(record);
    }
    return records;
}

// The service at `offset`, from what the thread kept or read now; null when none can be read.
ZoServicePtr keptServiceAt(ZoServiceFactory *factory, ThreadOffers *kept, int offset)
{
    if (kept) {
        const auto it = kept->services.constFind(offset);
        if (it != kept->services.constEnd()) {
            return it.value();
        }
    }
    ZoVarnexEntry *entry = factory->createEntry(offset);
    if (!entry) {
        return ZoServicePtr();
    }
    if (!entry->isType(EntryTypeService)) {
        delete entry;
        return ZoServicePtr();
    }
    ZoServicePtr service(static_cast<ZoService *>(entry));
    if (kept) {
        if (kept->services.size() >= MaxKeptServices) {
            kept->services.clear();
            kept->shown.clear();
            kept->answers.clear();
        }
        kept->services.insert(offset, service);
    }
    return service;
}

ZoVarnex *validCache()
{
    ZoVarnex *cache = ZoVarnex::self();
    if (!cache) {
        return nullptr;
    }
    cache->ensureCacheValid();
    return cache;
}
}

ZoServiceFactory *ZoTraderOffers::serviceFactory()
{
    ZoVarnex *cache = validCache();
    return cache ? ZoVarnexAccess::serviceFactory(cache) : nullptr;
}

ZoServiceTypePtr ZoTraderOffers::serviceTypeByName(const QString &serviceType)
{
    ZoVarnex *cache = validCache();
    if (!cache || serviceType.isEmpty()) {
        return ZoServiceTypePtr();
    }
    return ZoVarnexAccess::serviceTypeFactory(cache)->serviceTypeByName(serviceType);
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
    // In whatever case the caller wrote it: MIME type names are case-insensitive.
    const QString name = ZoMimeTypeName::mimeTypeForName(QMimeDatabase(), mimeType).name();
    if (!name.isEmpty()) {
        return name;
    }
    return isSchemeHandler(mimeType) ? mimeType : QString();
}

ZoTraderOffers::MimeOffersLocation ZoTraderOffers::locateMimeOffers(const QString &resolvedName)
{
    MimeOffersLocation location;
    ZoVarnex *cache = validCache();
    if (!cache || resolvedName.isEmpty()) {
        return location;
    }
    ZoMimeTypeFactory *factory = ZoVarnexAccess::mimeTypeFactory(cache);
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

QList<ZoServiceOffer> ZoTraderOffers::offers(ZoServiceFactory *factory, int typeOffset, int offersOffset)
{
    QList<ZoServiceOffer> result;
    if (!factory || offersOffset < 0) {
        return result;
    }
    ThreadOffers *kept = threadOffersFor(factory);
    const QVector<OfferRecord> records = readOfferRecords(factory, typeOffset, offersOffset);
    result.reserve(records.size());
    for (const OfferRecord &record : records) {
        const ZoServicePtr service = keptServiceAt(factory, kept, record.serviceOffset);
        if (service) {
            result.append(ZoServiceOffer(service, record.preference, record.inheritanceLevel, service->allowAsDefault()));
        }
    }
    return result;
}

QList<ZoServicePtr> ZoTraderOffers::services(ZoServiceFactory *factory, int typeOffset, int offersOffset)
{
    QList<ZoServicePtr> result;
    if (!factory || offersOffset < 0) {
        return result;
    }
    ThreadOffers *kept = threadOffersFor(factory);
    const QVector<OfferRecord> records = readOfferRecords(factory, typeOffset, offersOffset);
    result.reserve(records.size());
    for (const OfferRecord &record : records) {
        const ZoServicePtr service = keptServiceAt(factory, kept, record.serviceOffset);
        if (service) {
            result.append(service);
        }
    }
    return result;
}

ZoServicePtr ZoTraderOffers::handOut(const ZoServicePtr &service)
{
    return ZoService::lightCopy(service);
}

void ZoTraderOffers::handOut(QList<ZoServicePtr> &services)
{
    for (ZoServicePtr &service : services) {
        service = handOut(service);
    }
}

void ZoTraderOffers::handOut(QList<ZoServiceOffer> &offers)
{
    for (ZoServiceOffer &offer : offers) {
        offer = ZoServiceOffer(handOut(offer.service()), offer.preference(), offer.mimeTypeInheritanceLevel(),
                               offer.allowAsDefault());
    }
}

ZoTraderOffers::DesktopVisibility::DesktopVisibility()
{
    if (!threadOffers.exists() || threadOffers.isDestroyed() || !threadOffers->hasLocalData()) {
        return;
    }
    ThreadOffers *kept = &threadOffers->localData();
    kept->useDesktops(qgetenv("XDG_CURRENT_DESKTOP"));
    m_kept = kept;
}

bool ZoTraderOffers::DesktopVisibility::isShown(const ZoServicePtr &service) const
{
    if (!service) {
        return false;
    }
    ThreadOffers *kept = static_cast<ThreadOffers *>(m_kept);
    // Only for the very object this thread read from its cache: its properties cannot change.
    const auto known = kept ? kept->services.constFind(service->offset()) : QHash<int, ZoServicePtr>::const_iterator();
    if (!kept || known == kept->services.constEnd() || known.value().data() != service.data()) {
        return service->showInCurrentDesktop();
    }
    auto it = kept->shown.constFind(service->offset());
    if (it == kept->shown.constEnd()) {
        it = kept->shown.insert(service->offset(), service->showInCurrentDesktop());
    }
    return it.value();
}

bool ZoTraderOffers::rememberedAnswer(ZoServiceFactory *factory, const QString &key, QList<ZoServicePtr> &answer)
{
    ThreadOffers *kept = factory ? threadOffersFor(factory) : nullptr;
    if (!kept) {
        return false;
    }
    kept->useDesktops(qgetenv("XDG_CURRENT_DESKTOP"));
    const auto it = kept->answers.constFind(key);
    if (it == kept->answers.constEnd()) {
        return false;
    }
    answer = it.value();
    return true;
}

void ZoTraderOffers::rememberAnswer(ZoServiceFactory *factory, const QString &key, const QList<ZoServicePtr> &answer)
{
    if (ThreadOffers *kept = factory ? threadOffersFor(factory) : nullptr) {
        kept->answers.insert(key, answer);
    }
}

void ZoTraderOffers::forgetOfferedServices()
{
    if (!threadOffers.exists() || threadOffers.isDestroyed()) {
        return;
    }
    if (threadOffers->hasLocalData()) {
        threadOffers->localData().clear();
    }
}

QVector<OfferRecord> ZoTraderOffers::recordsAt(ZoServiceFactory *factory, const MimeOffersLocation &location)
{
    if (!factory || location.entryOffset == 0 || location.offersOffset < 0) {
        return QVector<OfferRecord>();
    }
    return readOfferRecords(factory, location.entryOffset, location.offersOffset);
}

bool ZoTraderOffers::firstRecordAt(ZoServiceFactory *factory, const MimeOffersLocation &location, OfferRecord &record)
{
    if (!factory || location.entryOffset == 0 || location.offersOffset < 0) {
        return false;
    }
    return ZoServiceOfferCursor(factory, location.entryOffset, location.offersOffset).next(record);
}

bool ZoTraderOffers::offersService(ZoServiceFactory *factory, int typeOffset, int offersOffset, int serviceOffset)
{
    if (!factory || offersOffset < 0 || serviceOffset <= 0) {
        return false;
    }
    ZoServiceOfferCursor cursor(factory, typeOffset, offersOffset);
    ThreadOffers *kept = threadOffersFor(factory);
    if (!kept) {
        return cursor.skipUntil([serviceOffset](int offset) {
            return offset == serviceOffset;
        });
    }
    KnownOffers &known = kept->known[knownOffersKey(typeOffset, offersOffset)];
    if (known.met.contains(serviceOffset)) {
        return true;
    }
    if (known.complete) {
        return false;
    }
    // A one-shot client asks one question per type: that walk only compares. What is met is kept
    // from the second question on.
    if (!known.askedBefore) {
        known.askedBefore = true;
        return cursor.skipUntil([serviceOffset](int offset) {
            return offset == serviceOffset;
        });
    }
    if (known.nextRecord >= 0) {
        cursor.resumeAt(known.nextRecord);
    }
    const bool found = cursor.skipUntil([&known, serviceOffset](int offset) {
        known.met.insert(offset);
        return offset == serviceOffset;
    });
    known.nextRecord = cursor.position();
    known.complete = !found;
    return found;
}

bool ZoTraderOffers::offersService(ZoServiceFactory *factory, int typeOffset, int offersOffset, const ZoServicePtr &service)
{
    return service && offersService(factory, typeOffset, offersOffset, service->offset());
}

ZoServicePtr ZoTraderOffers::serviceAt(ZoServiceFactory *factory, int offset)
{
    return factory ? keptServiceAt(factory, threadOffersFor(factory), offset) : ZoServicePtr();
}

QList<ZoServicePtr> ZoTraderOffers::servicesAt(const MimeOffersLocation &location)
{
    if (location.entryOffset == 0 || location.offersOffset < 0) {
        return QList<ZoServicePtr>();
    }
    return services(serviceFactory(), location.entryOffset, location.offersOffset);
}

QList<ZoServiceOffer> ZoTraderOffers::offersAt(const MimeOffersLocation &location)
{
    if (location.entryOffset == 0 || location.offersOffset < 0) {
        return QList<ZoServiceOffer>();
    }
    return offers(serviceFactory(), location.entryOffset, location.offersOffset);
}

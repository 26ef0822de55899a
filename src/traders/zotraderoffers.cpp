#include "zotraderoffers_p.h"

#include "zomimetypefactory.h"
#include "zoservicelogging_p.h"
#include "zoservicefactory.h"
#include "zoservicetypefactory_p.h"
#include "zovarnex.h"
#include "zovarnex_p.h"


#include <QDataStream>
#include <QtEndian>
#include <QIODevice>
#include <QMimeDatabase>
#include <QThreadStorage>
#include <QVector>

namespace
{
const QString schemeHandlerPrefix = QStringLiteral("x-scheme-handler/");

// Record layout of the service factory's offer table.
constexpr qint64 OfferRecordSize = 16;
// Byte positions of the four qint32 fields in a record.
constexpr qint64 RecordTypeField = 0;
constexpr qint64 RecordServiceField = 4;
constexpr qint64 RecordPreferenceField = 8;
constexpr qint64 RecordLevelField = 12;
constexpr qint32 OfferTableEnd = 0;

// At most this many services are kept per thread; past it the memo starts again.
constexpr int MaxKeptServices = 50000;

struct OfferedSetKey {
    int typeOffset;
    int offersOffset;
    bool operator==(const OfferedSetKey &other) const
    {
        return typeOffset == other.typeOffset && offersOffset == other.offersOffset;
    }
};

uint qHash(const OfferedSetKey &key, uint seed = 0)
{
    return ::qHash(key.typeOffset, seed) ^ ::qHash(key.offersOffset, seed);
}

using ZoTraderOffers::OfferRecord;

// What one thread keeps of the cache its factory reads.
struct ThreadOffers {
    const ZoServiceFactory *factory = nullptr;
    QHash<OfferedSetKey, QSet<int>> offeredSets;
    QHash<int, ZoServicePtr> services;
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

    // Everything kept belongs to `current`'s cache, or is dropped first.
    void use(const ZoServiceFactory *current)
    {
        if (factory != current) {
            clear();
            factory = current;
        }
    }
    void clear()
    {
        factory = nullptr;
        offeredSets.clear();
        services.clear();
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
    kept->use(factory);
    return kept;
}

void reportDamagedOfferList(qint64 pos)
{
    qCWarning(ZOSERVICE_SERVICES) << "ZoServiceFactory: offer list runs past the end of the file at offset" << pos;
    ZoVarnex::flagError();
}

/*
 * The type's records, read the way the service factory reads them: up to the end marker or the
 * first record of another type. The table is read in blocks and decoded here, as one stream read
 * per field costs more than everything else a query does. Every record moves forward by its
 * size, so the walk ends within the file; a record cut short by the end of the file is damage,
 * reported as the factory does.
 */
QVector<OfferRecord> readOfferRecords(ZoServiceFactory *factory, int typeOffset, int offersOffset)
{
    constexpr qint64 RecordsPerBlock = 256;
    QVector<OfferRecord> records;
    QDataStream *str = factory->stream();
    if (!str || !str->device() || offersOffset < 0) {
        return records;
    }
    QIODevice *device = str->device();
    const qint64 savedPos = device->pos();
    const qint64 size = device->size();
    QByteArray block;
    qint64 pos = qint64(factory->offerListOffset()) + offersOffset;
    for (bool more = true; more;) {
        if (pos < 0 || pos > size - qint64(sizeof(qint32)) || !device->seek(pos)) {
            reportDamagedOfferList(pos);
            break;
        }
        block = device->read(qMin(size - pos, RecordsPerBlock * OfferRecordSize));
        const char *data = block.constData();
        const qint64 length = block.size();
        qint64 at = 0;
        for (; at + qint64(sizeof(qint32)) <= length; at += OfferRecordSize) {
            const qint32 recordType = qFromBigEndian<qint32>(data + at + RecordTypeField);
            if (recordType == OfferTableEnd || recordType != typeOffset) {
                more = false;
                break;
            }
            if (at + OfferRecordSize > length) {
                // The rest of this record lies in the next block, or past the end of the file.
                if (length < RecordsPerBlock * OfferRecordSize) {
                    reportDamagedOfferList(pos + at);
                    more = false;
                }
                break;
            }
            records.append(OfferRecord{qFromBigEndian<qint32>(data + at + RecordServiceField),
                                       qFromBigEndian<qint32>(data + at + RecordPreferenceField),
                                       qFromBigEndian<qint32>(data + at + RecordLevelField)});
        }
        if (more && at + qint64(sizeof(qint32)) > length && length < RecordsPerBlock * OfferRecordSize) {
            // The file ends before the table's end marker.
            reportDamagedOfferList(pos + at);
            more = false;
        }
        pos += at;
    }
    device->seek(savedPos);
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

QSet<int> offsetsOf(const QVector<OfferRecord> &records)
{
    QSet<int> offsets;
    offsets.reserve(records.size());
    for (const OfferRecord &record : records) {
        offsets.insert(record.serviceOffset);
    }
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

ZoTraderOffers::OfferedServices::OfferedServices(ZoServiceFactory *factory, int typeOffset, int offersOffset)
{
    if (!factory || offersOffset < 0) {
        return;
    }
    ThreadOffers *kept = threadOffersFor(factory);
    if (!kept) {
        m_offsets = offsetsOf(readOfferRecords(factory, typeOffset, offersOffset));
        return;
    }
    const OfferedSetKey key{typeOffset, offersOffset};
    auto it = kept->offeredSets.find(key);
    if (it == kept->offeredSets.end()) {
        it = kept->offeredSets.insert(key, offsetsOf(readOfferRecords(factory, typeOffset, offersOffset)));
    }
    m_offsets = it.value();
}

bool ZoTraderOffers::OfferedServices::contains(const ZoServicePtr &service) const
{
    return service && m_offsets.contains(service->offset());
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

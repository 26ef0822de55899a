/*
 * Finds services in the cache file and, in builder mode, writes the service part of that file. A
 * reader takes four offsets from its header and opens three dictionaries; a lookup turns a key
 * into a candidate offset, gets the service there through keptServiceAt() and accepts it when the
 * service's own field equals the key. Offer lists are walked by a cursor and bypass the kept
 * services. save() works the other way round: entries first, then dictionaries and offer table,
 * whose positions are noted as they are written, and the header last.
 */
#include "zoservicefactory.h"
#include "zoservice_p.h"
#include "zoservicelogging_p.h"
#include "zoserviceoffercursor_p.h"
#include "zoservicetype.h"

#include "zovarnex.h"
#include "zovarnexaccess_p.h"
#include "zovarnexdict.h"
#include "zovarnexreader_p.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QIODevice>

namespace
{
// Services found through the dictionaries, kept by offset until the factory goes (with its cache
// file): reading a record costs far more than the dictionary lookup in front of it, and clients
// ask for the same few services again and again. Callers get a copy, which shares the kept one's
// strings and lists, so that a caller changing its service (setExec and the like) changes no
// other caller's. Offer lists are not kept here: one walk over all applications would hold
// thousands of services for the process's life (the traders keep what their queries read).
// Bounded all the same; when full it starts over.
constexpr int MaxKeptServices = 2048;

const QString DesktopSuffix = QStringLiteral(".desktop");
const QString LinkSuffix = QStringLiteral(".zoxlnk");
}

// In a reader the offsets come from the header during construction; in a builder save() or
// setHeaderOffsets() supplies them for saveHeader(). They are 0 until then.
class ZoServiceFactoryPrivate
{
public:
    int nameDictOffset = 0;
    int relativePathDictOffset = 0;
    int offerListOffset = 0;
    int menuIdDictOffset = 0;
    // Reader side only; none when no header was read.
    std::unique_ptr<ZoVarnexDict> nameDict;
    std::unique_ptr<ZoVarnexDict> relativePathDict;
    std::unique_ptr<ZoVarnexDict> menuIdDict;
    // Keyed by entry offset. Callers get lightCopy() results from keptServiceAt(), not these
    // objects.
    QHash<int, ZoServicePtr> keptServices;
};

// ---------------------------------------------------------------------------------------------
// Construction

ZoServiceFactory::ZoServiceFactory(ZoVarnex *db)
    : ZoVarnexFactory(FactoryService, db)
    , d(new ZoServiceFactoryPrivate)
{
    QDataStream *str = stream();
    // A builder, or a factory without a stream, ends here with zero offsets and null dictionaries;
    // the finders test for a null dictionary and answer null.
    if (!db || db->isBuilding() || !str) {
        return;
    }
    ZoVarnexFormat::ServiceFactoryFields fields;
    // The fields are read into a local first, so a damaged header leaves the offsets at 0 and no
    // dictionary is opened at a bad position.
    if (!ZoVarnexFormat::readServiceFactoryFields(*str, fields)) {
        qCWarning(ZOSERVICE_SERVICES) << "ZoServiceFactory: damaged factory header at offset" << offset();
        ZoVarnex::flagError();
        return;
    }
    d->nameDictOffset = fields.desktopNameDictOffset;
    d->relativePathDictOffset = fields.entryPathDictOffset;
    d->offerListOffset = fields.offerTableOffset;
    d->menuIdDictOffset = fields.menuIdDictOffset;
    // The dictionaries are opened on the same stream and may move it, so the end of the header is
    // noted before them and passed to begin() after them.
    const qint64 headerEnd = str->device()->pos();
    d->nameDict.reset(new ZoVarnexDict(str, fields.desktopNameDictOffset));
    d->relativePathDict.reset(new ZoVarnexDict(str, fields.entryPathDictOffset));
    d->menuIdDict.reset(new ZoVarnexDict(str, fields.menuIdDictOffset));
    ZoVarnexReader::begin(*str, headerEnd);
}

ZoServiceFactory::~ZoServiceFactory() = default;

ZoVarnexFactoryId ZoServiceFactory::factoryTypeId() const
{
    return FactoryService;
}

void ZoServiceFactory::virtual_hook(int id, void *data)
{
    ZoVarnexFactory::virtual_hook(id, data);
}

ZoServiceFactory *ZoVarnexAccess::serviceFactory(ZoVarnex *cache)
{
    // The slot is a reference into the cache's own storage: a factory made on first use is kept
    // there, and later calls return the same one. The cast relies on this slot holding nothing but
    // a ZoServiceFactory.
    ZoVarnexFactory *&slot = ZoVarnexAccess::factorySlot(cache, FactoryService);
    if (!slot) {
        slot = new ZoServiceFactory(cache);
    }
    return static_cast<ZoServiceFactory *>(slot);
}

// ---------------------------------------------------------------------------------------------
// Lookups

ZoVarnexEntry *ZoServiceFactory::createEntry(const QString &)
{
    return nullptr;
}

ZoVarnexEntry *ZoServiceFactory::createEntry(int offset)
{
    ZoVarnex *db = owner();
    ZoVarnexType type = EntryTypeBase;
    QDataStream *str = db ? db->findEntry(offset, type) : nullptr;
    if (!str) {
        return nullptr;
    }
    // An offset that leads to another kind of entry is refused before parsing, because the bytes
    // there do not have a service's layout.
    if (type != EntryTypeService) {
        qCWarning(ZOSERVICE_SERVICES) << "ZoServiceFactory: unexpected object entry in ZoVarnex database (type="
                                      << int(type) << ")";
        return nullptr;
    }
    // The service reads itself from the stream. Failure can show in the object or in the stream's
    // state, so both are tested, and a rejected object is deleted here because no smart pointer
    // owns it yet.
    auto *newEntry = new ZoService(*str, offset);
    if (newEntry->isValid() && ZoVarnexReader::isOk(*str)) {
        return newEntry;
    }
    qCWarning(ZOSERVICE_SERVICES) << "ZoServiceFactory: corrupt object in ZoVarnex database!";
    delete newEntry;
    ZoVarnex::flagError();
    return nullptr;
}

ZoServicePtr ZoServiceFactory::serviceAt(int offset)
{
    // 0 is what a dictionary lookup gives for a key it does not find, so it is answered without
    // touching the stream.
    if (offset == 0) {
        return ZoServicePtr();
    }
    return ZoServicePtr(static_cast<ZoService *>(createEntry(offset)));
}

ZoServicePtr ZoServiceFactory::keptServiceAt(int offset)
{
    if (offset == 0) {
        return ZoServicePtr();
    }
    const auto kept = d->keptServices.constFind(offset);
    if (kept != d->keptServices.constEnd()) {
        return ZoService::lightCopy(kept.value());
    }
    const ZoServicePtr service = serviceAt(offset);
    // A failed read is not kept, so the same offset is tried again at the next lookup.
    if (!service) {
        return service;
    }
    // With 2048 services kept, the next new offset empties the hash and becomes its single entry.
    // Copies already handed out live on through their own reference counts.
    if (d->keptServices.size() >= MaxKeptServices) {
        d->keptServices.clear();
    }
    d->keptServices.insert(offset, service);
    return ZoService::lightCopy(service);
}

ZoServicePtr ZoServiceFactory::findServiceByName(const QString &name)
{
    // Needs both the stream and the base factory's main dictionary; a factory that has neither
    // answers null.
    if (!stream() || !varnexDict()) {
        return ZoServicePtr();
    }
    // The dictionary's answer may belong to another key; only the entry's own name decides.
    const ZoServicePtr newService = keptServiceAt(varnexDict()->find_string(name));
    return newService && newService->name() == name ? newService : ZoServicePtr();
}

ZoServicePtr ZoServiceFactory::findServiceByDesktopName(const QString &name)
{
    if (!d->nameDict) {
        return ZoServicePtr();
    }
    const ZoServicePtr newService = keptServiceAt(d->nameDict->find_string(name));
    return newService && newService->desktopEntryName() == name ? newService : ZoServicePtr();
}

ZoServicePtr ZoServiceFactory::findServiceByDesktopPath(const QString &path)
{
    if (!d->relativePathDict) {
        return ZoServicePtr();
    }
    // The key's absence is handled apart from a failed read, so the debug message below appears
    // just for an offset that the dictionary gave but that yields no service.
    const int offset = d->relativePathDict->find_string(path);
    if (offset == 0) {
        return ZoServicePtr();
    }
    const ZoServicePtr newService = keptServiceAt(offset);
    if (!newService) {
        qCDebug(ZOSERVICE_SERVICES) << "createEntry failed!";
        return ZoServicePtr();
    }
    return newService->entryPath() == path ? newService : ZoServicePtr();
}

ZoServicePtr ZoServiceFactory::findServiceByMenuId(const QString &menuId)
{
    if (!d->menuIdDict) {
        return ZoServicePtr();
    }
    const ZoServicePtr newService = keptServiceAt(d->menuIdDict->find_string(menuId));
    return newService && newService->menuId() == menuId ? newService : ZoServicePtr();
}

ZoServicePtr ZoServiceFactory::findServiceByStorageId(const QString &storageId)
{
    // Without this an empty id would pass through each lookup below as an empty key.
    if (storageId.isEmpty()) {
        return ZoServicePtr();
    }
    ZoServicePtr service = findServiceByMenuId(storageId);
    if (service) {
        return service;
    }
    service = findServiceByDesktopPath(storageId);
    if (service) {
        return service;
    }
    // A file outside the cache is parsed on the spot, valid or not: the caller named it.
    if (!QDir::isRelativePath(storageId) && QFile::exists(storageId)) {
        return ZoServicePtr(new ZoService(storageId));
    }
    // Without a slash lastIndexOf() gives -1, so mid(0) keeps the whole id. The suffixes are tried
    // one after the other: "sub/foo.desktop" gives "foo", "foo.zoxlnk.desktop" also gives "foo",
    // but "foo.desktop.zoxlnk" gives "foo.desktop".
    QString suffix = storageId.mid(storageId.lastIndexOf(QLatin1Char('/')) + 1);
    if (suffix.endsWith(DesktopSuffix)) {
        suffix.chop(DesktopSuffix.size());
    }
    if (suffix.endsWith(LinkSuffix)) {
        suffix.chop(LinkSuffix.size());
    }
    return findServiceByDesktopName(suffix);
}

ZoService::List ZoServiceFactory::allServices()
{
    ZoService::List result;
    const ZoVarnexEntryList list = allEntries();
    for (const ZoVarnexEntryPtr &entry : list) {
        if (entry->isType(EntryTypeService)) {
            // The new pointer raises the count kept inside the entry, so the service outlives the
            // local list.
            result.append(ZoServicePtr(static_cast<ZoService *>(entry.data())));
        }
    }
    return result;
}

QStringList ZoServiceFactory::resourceDirs()
{
    return ZoVarnexFactory::allDirectories(QStringLiteral("zoservices5"))
        + ZoVarnexFactory::allDirectories(QStringLiteral("applications"));
}

// ---------------------------------------------------------------------------------------------
// Offer lists

QList<ZoServiceOffer> ZoServiceFactory::offers(int serviceTypeOffset, int serviceOffersOffset)
{
    QList<ZoServiceOffer> list;
    // The cursor keeps its own place in the table, so reading a service between two records does
    // not disturb the walk. serviceAt() makes a new object per record: a service named by two
    // records is read twice.
    ZoServiceOfferCursor cursor(this, serviceTypeOffset, serviceOffersOffset);
    ZoServiceOfferCursor::Record record;
    while (cursor.next(record)) {
        const ZoServicePtr serv = serviceAt(record.serviceOffset);
        if (serv) {
            list.append(ZoServiceOffer(serv, record.preference, record.inheritanceLevel, serv->allowAsDefault()));
        }
    }
    return list;
}

ZoService::List ZoServiceFactory::serviceOffers(const ZoServiceTypePtr &serviceType)
{
    if (!serviceType) {
        return ZoService::List();
    }
    return serviceOffers(serviceType->offset(), serviceType->serviceOffersOffset());
}

ZoService::List ZoServiceFactory::serviceOffers(int serviceTypeOffset, int serviceOffersOffset)
{
    // The same walk as offers(), keeping only the services.
    ZoService::List list;
    // Goes through full offers, so a record whose service cannot be read is missing here too and
    // the result can be shorter than the stored table.
    const QList<ZoServiceOffer> all = offers(serviceTypeOffset, serviceOffersOffset);
    list.reserve(all.size());
    for (const ZoServiceOffer &offer : all) {
        list.append(offer.service());
    }
    return list;
}

bool ZoServiceFactory::hasOffer(const ZoServiceTypePtr &serviceType, const ZoServicePtr &testedService)
{
    if (!serviceType || !testedService) {
        return false;
    }
    return hasOffer(serviceType->offset(), serviceType->serviceOffersOffset(), testedService->offset());
}

bool ZoServiceFactory::hasOffer(int serviceTypeOffset, int serviceOffersOffset, int testedServiceOffset)
{
    // The cursor reads the table beside the stream's position, which callers read on from.
    ZoServiceOfferCursor cursor(this, serviceTypeOffset, serviceOffersOffset);
    // Compares offsets alone, which spares reading a single service record.
    return cursor.skipUntil([testedServiceOffset](int serviceOffset) { return serviceOffset == testedServiceOffset; });
}

// ---------------------------------------------------------------------------------------------
// Building

int ZoServiceFactory::desktopNameDictOffset() const
{
    return d->nameDictOffset;
}

int ZoServiceFactory::relativePathDictOffset() const
{
    return d->relativePathDictOffset;
}

int ZoServiceFactory::offerListOffset() const
{
    return d->offerListOffset;
}

int ZoServiceFactory::menuIdDictOffset() const
{
    return d->menuIdDictOffset;
}

// Stores the values in memory; they reach the file when saveHeader() runs, so a subclass must call
// this first.
void ZoServiceFactory::setHeaderOffsets(int desktopNameDict, int relativePathDict, int offerList, int menuIdDict)
{
    d->nameDictOffset = desktopNameDict;
    d->relativePathDictOffset = relativePathDict;
    d->offerListOffset = offerList;
    d->menuIdDictOffset = menuIdDict;
}

// Writes nothing by default: save() then produces a table that consists of its end mark.
void ZoServiceFactory::writeOfferRecords(QDataStream &)
{
}

void ZoServiceFactory::saveHeader(QDataStream &str)
{
    // The base header has to come first, since this factory's fields follow directly behind it.
    // The constructor reads them back through the matching readServiceFactoryFields().
    ZoVarnexFactory::saveHeader(str);
    ZoVarnexFormat::ServiceFactoryFields fields;
    fields.desktopNameDictOffset = d->nameDictOffset;
    fields.entryPathDictOffset = d->relativePathDictOffset;
    fields.offerTableOffset = d->offerListOffset;
    fields.menuIdDictOffset = d->menuIdDictOffset;
    ZoVarnexFormat::writeServiceFactoryFields(str, fields);
}

void ZoServiceFactory::save(QDataStream &str)
{
    // Without a dictionary of collected entries there is nothing to save, and the stream is left
    // untouched.
    const ZoVarnexEntryDict *entries = entryDict();
    if (!entries) {
        return;
    }
    // The entries are written before the rest because the dictionaries and offer records refer to
    // them by offset, which is known once they are in the file.
    ZoVarnexFactory::save(str);

    // Of two services with one desktop name, the one whose storage id the other's ends with
    // keeps it (foo.desktop over sub/foo.desktop); otherwise the first one met.
    QHash<QString, ZoVarnexEntryPtr> byDesktopName;
    ZoVarnexDict relativePathDict;
    ZoVarnexDict menuIdDict;
    for (auto it = entries->constBegin(); it != entries->constEnd(); ++it) {
        const ZoVarnexEntryPtr &entry = it.value();
        if (!entry || !entry->isType(EntryTypeService)) {
            continue;
        }
        const auto *service = static_cast<const ZoService *>(entry.data());
        const QString desktopName = service->desktopEntryName();
        const auto known = byDesktopName.constFind(desktopName);
        // If "sub/foo.desktop" is held and "foo.desktop" comes, the held id ends with the new one
        // and is replaced. In the other order "foo.desktop" does not end with "sub/foo.desktop"
        // and stays, so both orders give the same holder.
        if (known == byDesktopName.constEnd() || known.value()->storageId().endsWith(service->storageId())) {
            byDesktopName.insert(desktopName, entry);
        }
        relativePathDict.add(service->entryPath(), entry);
        // A service without a menu id is left out, so it cannot be found through an empty one.
        if (!service->menuId().isEmpty()) {
            menuIdDict.add(service->menuId(), entry);
        }
    }
    // Filled after the loop, when the holder of each desktop name is settled, so a name is added
    // once.
    ZoVarnexDict desktopNameDict;
    for (auto it = byDesktopName.constBegin(); it != byDesktopName.constEnd(); ++it) {
        desktopNameDict.add(it.key(), it.value());
    }

    // Each position is taken right before its block is written; the order of the blocks is free as
    // long as position and block stay paired.
    d->nameDictOffset = int(str.device()->pos());
    desktopNameDict.save(str);
    d->relativePathDictOffset = int(str.device()->pos());
    relativePathDict.save(str);
    // Type entries count their record positions from here, so nothing may be written between this
    // line and the records.
    d->offerListOffset = int(str.device()->pos());
    writeOfferRecords(str);
    str << ZoVarnexFormat::OfferTableEnd;
    d->menuIdDictOffset = int(str.device()->pos());
    menuIdDict.save(str);

    // The header can be written only now that the offsets are known. The stream then returns to
    // the end, so that whatever is saved next follows this factory's data and does not overwrite
    // it.
    const qint64 endOfFactory = str.device()->pos();
    saveHeader(str);
    str.device()->seek(endOfFactory);
}

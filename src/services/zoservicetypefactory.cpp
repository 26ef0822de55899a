/*
 * Reads service types and the table of property types out of the cache for code that only looks
 * things up. The factory is made on first request and kept in the cache's slot; its constructor
 * loads the table, and a lookup by name goes through the dictionary to an offset and from there
 * through createEntry() to an object. Damage met on the way is reported with ZoVarnex::flagError()
 * and answered with null or an empty table. Loading the library also registers the embedded
 * resource, and destroying a reader runs one process-wide hook.
 */
#include "zoservicetypefactory_p.h"
#include "zoservicetype.h"

#include "zoservicelogging_p.h"
#include "zovarnex.h"
#include "zovarnexaccess_p.h"
#include "zovarnexdict.h"
#include "zovarnexformat_p.h"
#include "zovarnexreader_p.h"

#include <QDataStream>

namespace
{
ZoServiceTypeFactory::ReaderClosedHook s_readerClosedHook = nullptr;
}

// The embedded "Application" definition is registered while the library is loaded, so that
// the builder finds it beside (and in place of) any installed copy.
static void registerEmbeddedServiceTypes()
{
    // The macro declares a function of the global namespace, so it has to be used in a function
    // outside any namespace; the struct below therefore only calls through to here.
    Q_INIT_RESOURCE(zoservicetypes);
}

static void unregisterEmbeddedServiceTypes()
{
    Q_CLEANUP_RESOURCE(zoservicetypes);
}

namespace
{
// Ties the resource to the lifetime of one static object: registered during static initialization,
// removed again at unload or exit.
struct EmbeddedServiceTypesRegistration {
    EmbeddedServiceTypesRegistration() { registerEmbeddedServiceTypes(); }
    ~EmbeddedServiceTypesRegistration() { unregisterEmbeddedServiceTypes(); }
};
const EmbeddedServiceTypesRegistration embeddedServiceTypesRegistration;
}

// ---------------------------------------------------------------------------------------------
// Construction

ZoServiceTypeFactory::ZoServiceTypeFactory(ZoVarnex *owner)
    : ZoVarnexFactory(FactoryServiceType, owner)
    , m_building(owner && owner->isBuilding())
{
    // In a build the header is not read and the table starts empty, open to subclasses through
    // propertyTypeTable(). A null owner counts as not building and ends in the warning below.
    if (m_building) {
        return;
    }
    QDataStream *str = stream();
    if (!str) {
        qWarning() << "Could not open varnex database, you must run zobuildvarnex first!";
        return;
    }
    if (!ZoVarnexFormat::readPropertyTypes(*str, m_propertyTypeDict)) {
        qCWarning(ZOSERVICE_SERVICES) << "ZoServiceTypeFactory: damaged property type table at offset" << offset();
        ZoVarnex::flagError();
    }
}

ZoServiceTypeFactory::~ZoServiceTypeFactory()
{
    // Only m_building is asked, so a reader that never got a stream runs the hook as well.
    if (!m_building && s_readerClosedHook) {
        s_readerClosedHook();
    }
}

void ZoServiceTypeFactory::setReaderClosedHook(ReaderClosedHook hook)
{
    s_readerClosedHook = hook;
}

ZoServiceTypeFactory *ZoVarnexAccess::serviceTypeFactory(ZoVarnex *cache)
{
    // A reference to the cache's own slot: the assignment below stores the factory there, and
    // later calls return it without reading the header again.
    ZoVarnexFactory *&slot = ZoVarnexAccess::factorySlot(cache, FactoryServiceType);
    if (!slot) {
        slot = new ZoServiceTypeFactory(cache);
    }
    return static_cast<ZoServiceTypeFactory *>(slot);
}

ZoVarnexFactoryId ZoServiceTypeFactory::factoryTypeId() const
{
    return FactoryServiceType;
}

// ---------------------------------------------------------------------------------------------
// Lookups

ZoVarnexEntry *ZoServiceTypeFactory::createEntry(const QString &)
{
    return nullptr;
}

ZoVarnexEntry *ZoServiceTypeFactory::createEntry(int offset)
{
    ZoVarnex *cache = owner();
    if (!cache) {
        return nullptr;
    }
    ZoVarnexType type = EntryTypeBase;
    QDataStream *str = cache->findEntry(offset, type);
    if (!str) {
        return nullptr;
    }
    if (type != EntryTypeServiceType) {
        qCWarning(ZOSERVICE_SERVICES) << "ZoServiceTypeFactory: unexpected object entry in ZoVarnex database (type="
                                      << int(type) << ")";
        ZoVarnex::flagError();
        return nullptr;
    }
    ZoServiceType *serviceType = new ZoServiceType(*str, offset);
    // The stream is checked too, since a read can fail although the object looks valid. Nobody
    // owns the object yet, so it is deleted here before null is returned.
    if (!serviceType->isValid() || !ZoVarnexReader::isOk(*str)) {
        qCWarning(ZOSERVICE_SERVICES) << "ZoServiceTypeFactory: corrupt object in ZoVarnex database!";
        delete serviceType;
        ZoVarnex::flagError();
        return nullptr;
    }
    return serviceType;
}

ZoServiceTypePtr ZoServiceTypeFactory::serviceTypeByName(const QString &name)
{
    // A factory without stream (no cache, or the cache lacks this factory) finds nothing.
    if (!stream()) {
        return ZoServiceTypePtr();
    }
    const int entryOffset = varnexDict()->find_string(name);
    // Offset 0 stands for "no such name" and is never passed on to createEntry().
    if (!entryOffset) {
        return ZoServiceTypePtr();
    }
    ZoServiceTypePtr serviceType(static_cast<ZoServiceType *>(createEntry(entryOffset)));
    // The dictionary gives a candidate only; another name at that slot is a miss.
    if (serviceType && serviceType->name() != name) {
        serviceType.reset();
    }
    return serviceType;
}

int ZoServiceTypeFactory::propertyTypeByName(const QString &name) const
{
    return m_propertyTypeDict.value(name, 0);
}

ZoServiceTypeList ZoServiceTypeFactory::listServiceTypes()
{
    ZoServiceTypeList result;
    const ZoVarnexEntryList entries = allEntries();
    for (const ZoVarnexEntryPtr &entry : entries) {
        // The type check is what makes the static_cast below legitimate; entries of another type
        // are left out.
        if (entry->isType(EntryTypeServiceType)) {
            result.append(ZoServiceTypePtr(static_cast<ZoServiceType *>(entry.data())));
        }
    }
    return result;
}

QStringList ZoServiceTypeFactory::resourceDirs()
{
    return ZoVarnexFactory::allDirectories(QStringLiteral("zoservicetypes5"));
}

QMap<QString, int> &ZoServiceTypeFactory::propertyTypeTable()
{
    return m_propertyTypeDict;
}

const QMap<QString, int> &ZoServiceTypeFactory::propertyTypeTable() const
{
    return m_propertyTypeDict;
}

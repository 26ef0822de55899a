/*
 * Reads menu groups from the cache and finds them by path or by base-group name. Both lookups get
 * an offset from a dictionary, go through loadGroup() to readGroup(), and return the group only if
 * its own field equals the requested key. The constructor has to set up the base-group dictionary
 * from the header before names can be looked up; paths use the main dictionary instead.
 */
#include "zoservicegroupfactory_p.h"
#include "zoservicefactory.h"
#include "zoservicegroup_p.h"
#include "zoservicelogging_p.h"
#include "zovarnex.h"
#include "zovarnexaccess_p.h"
#include "zovarnexdict.h"
#include "zovarnexformat_p.h"
#include "zovarnexreader_p.h"

#include <QDataStream>
#include <QIODevice>

// ---------------------------------------------------------------------------------------------
// Construction

ZoServiceGroupFactory::ZoServiceGroupFactory(ZoVarnex *owner)
    : ZoVarnexFactory(FactoryServiceGroup, owner)
{
    QDataStream *str = stream();
    // During a build or without a stream m_baseGroupDict stays null, which groupByBaseName()
    // checks for.
    if (!str || (owner && owner->isBuilding())) {
        return;
    }
    qint32 baseGroupDictOffset = 0;
    if (!ZoVarnexFormat::readOffsetField(*str, baseGroupDictOffset)) {
        qCWarning(ZOSERVICE_SERVICES) << "ZoServiceGroupFactory: damaged header at offset" << offset();
        ZoVarnex::flagError();
        return;
    }
    // Taken before the dictionary gets the same stream, since begin() needs the position right
    // behind the header field.
    const qint64 headerEnd = str->device()->pos();
    m_baseGroupDict.reset(new ZoVarnexDict(str, baseGroupDictOffset));
    ZoVarnexReader::begin(*str, headerEnd);
}

// Defaulted here because the header only forward-declares ZoVarnexDict, and unique_ptr needs the
// complete type to delete it.
ZoServiceGroupFactory::~ZoServiceGroupFactory() = default;

ZoServiceGroupFactory *ZoVarnexAccess::serviceGroupFactory(ZoVarnex *cache)
{
    // The slot is a reference, so the factory created below is found again by later calls for this
    // cache.
    ZoVarnexFactory *&slot = ZoVarnexAccess::factorySlot(cache, FactoryServiceGroup);
    if (!slot) {
        slot = new ZoServiceGroupFactory(cache);
    }
    return static_cast<ZoServiceGroupFactory *>(slot);
}

ZoVarnexFactoryId ZoServiceGroupFactory::factoryTypeId() const
{
    return FactoryServiceGroup;
}

ZoVarnexDict *ZoServiceGroupFactory::baseGroupDict() const
{
    return m_baseGroupDict.get();
}

void ZoServiceGroupFactory::setBaseGroupDict(ZoVarnexDict *dict)
{
    // Takes ownership of dict and deletes the dictionary held before.
    m_baseGroupDict.reset(dict);
}

// ---------------------------------------------------------------------------------------------
// Lookups

ZoVarnexEntry *ZoServiceGroupFactory::createEntry(const QString &)
{
    return nullptr;
}

ZoVarnexEntry *ZoServiceGroupFactory::createEntry(int offset)
{
    return readGroup(offset, true);
}

ZoServiceGroupPtr ZoServiceGroupFactory::groupByPath(const QString &path, bool deep)
{
    if (!stream() || !varnexDict()) {
        return ZoServiceGroupPtr();
    }
    const int offset = varnexDict()->find_string(path);
    // Offset 0 means that the dictionary has no such string.
    if (offset == 0) {
        return ZoServiceGroupPtr();
    }
    const ZoServiceGroupPtr group = loadGroup(offset, deep);
    // The dictionary's answer may belong to another path.
    return group && group->relPath() == path ? group : ZoServiceGroupPtr();
}

ZoServiceGroupPtr ZoServiceGroupFactory::groupByBaseName(const QString &baseGroupName, bool deep)
{
    if (!stream() || !m_baseGroupDict) {
        return ZoServiceGroupPtr();
    }
    const int offset = m_baseGroupDict->find_string(baseGroupName);
    if (offset == 0) {
        return ZoServiceGroupPtr();
    }
    const ZoServiceGroupPtr group = loadGroup(offset, deep);
    return group && group->baseGroupName() == baseGroupName ? group : ZoServiceGroupPtr();
}

ZoServiceGroupPtr ZoServiceGroupFactory::loadGroup(int offset, bool deep)
{
    return ZoServiceGroupPtr(readGroup(offset, deep));
}

ZoServiceGroup *ZoServiceGroupFactory::readGroup(int offset, bool deep)
{
    ZoVarnex *db = owner();
    if (!db || !stream()) {
        return nullptr;
    }
    ZoVarnexType type = EntryTypeBase;
    QDataStream *str = db->findEntry(offset, type);
    if (!str) {
        return nullptr;
    }
    // Another kind of entry only causes a warning; unlike a corrupt group, it does not flag the
    // database here.
    if (type != EntryTypeServiceGroup) {
        qCWarning(ZOSERVICE_SERVICES) << "ZoServiceGroupFactory: unexpected object entry in ZoVarnex database (type = "
                                      << int(type) << ")";
        return nullptr;
    }
    auto *group = new ZoServiceGroup(*str, offset, false);
    // Both the object and the stream are checked, and the group is still a raw pointer, so it must
    // be deleted by hand on failure.
    if (!group->isValid() || !ZoVarnexReader::isOk(*str)) {
        qCWarning(ZOSERVICE_SERVICES) << "ZoServiceGroupFactory: corrupt object in ZoVarnex database!";
        delete group;
        ZoVarnex::flagError();
        return nullptr;
    }
    // Children are loaded only once the group itself has passed the check, so a corrupt group
    // starts no further reads.
    if (deep) {
        group->d_func()->loadChildren(this, ZoVarnexAccess::serviceFactory(db));
    }
    return group;
}

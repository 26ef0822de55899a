#include "zobuildservicegroupfactory_p.h"
#include "zovarnexformat_p.h"
#include "zoservicegroup_p.h"
#include "zoservicelogging_p.h"
#include "zovarnex.h"
#include "zovarnexdict.h"

#include <QDataStream>
#include <QIODevice>

namespace
{
const QString RootPath = QStringLiteral("/");
const QString ParentGroupPrefix = QStringLiteral("#parent#");

// "Games/Arcade/" has the parent "Games/"; "Games/" and anything without an inner "/" have "/".
QString parentPathOf(const QString &menuName)
{
    QString parent = menuName.left(menuName.length() - 1);
    const int slash = parent.lastIndexOf(QLatin1Char('/'));
    if (slash <= 0) {
        return RootPath;
    }
    return parent.left(slash + 1);
}
}

// ---------------------------------------------------------------------------------------------
// Construction

ZoBuildServiceGroupFactory::ZoBuildServiceGroupFactory(ZoVarnex *owner)
    : ZoServiceGroupFactory(owner)
{
    setBaseGroupDict(new ZoVarnexDict);
}

ZoBuildServiceGroupFactory::~ZoBuildServiceGroupFactory() = default;

ZoVarnexDict *ZoBuildServiceGroupFactory::baseGroupDictionary() const
{
    return baseGroupDict();
}

int ZoBuildServiceGroupFactory::groupCount() const
{
    const ZoVarnexEntryDict *dict = entryDict();
    return dict ? dict->size() : 0;
}

int ZoBuildServiceGroupFactory::baseGroupDictOffset() const
{
    return m_baseGroupDictOffset;
}

// ---------------------------------------------------------------------------------------------
// Lookups

ZoVarnexEntry *ZoBuildServiceGroupFactory::createEntry(const QString &)
{
    qCWarning(ZOSERVICE_VARNEX) << "called!";
    return nullptr;
}

ZoVarnexEntry *ZoBuildServiceGroupFactory::createEntry(int)
{
    return nullptr;
}

ZoServiceGroupPtr ZoBuildServiceGroupFactory::groupByPath(const QString &path, bool)
{
    const ZoVarnexEntryDict *dict = entryDict();
    const ZoVarnexEntryPtr entry = dict ? dict->value(path) : ZoVarnexEntryPtr();
    if (!entry || !entry->isType(EntryTypeServiceGroup)) {
        return ZoServiceGroupPtr();
    }
    return ZoServiceGroupPtr(static_cast<ZoServiceGroup *>(entry.data()));
}

// ---------------------------------------------------------------------------------------------
// Building

void ZoBuildServiceGroupFactory::addEntry(const ZoVarnexEntryPtr &entry)
{
    if (!entry || !entry->isType(EntryTypeServiceGroup)) {
        return;
    }
    ZoVarnexFactory::addEntry(entry);
    auto *group = static_cast<ZoServiceGroup *>(entry.data());
    ZoServiceGroupPrivate *d = group->d_func();
    // A group taken over from the previous cache is refilled by this build.
    d->m_serviceList.clear();
    // The children's paths as the previous file stored them are of no further use either.
    d->childPaths = QStringList();
    d->m_inMemory = true;
    d->m_bDeep = false;
    const QString baseGroupName = group->baseGroupName();
    if (!baseGroupName.isEmpty()) {
        baseGroupDict()->add(baseGroupName, entry);
    }
}

ZoServiceGroupPtr ZoBuildServiceGroupFactory::addGroup(const QString &menuName, const QString &file,
                                                       ZoServiceGroupPtr group, bool deleted)
{
    const ZoVarnexEntryDict *dict = entryDict();
    if (dict) {
        const ZoVarnexEntryPtr existing = dict->value(menuName);
        if (existing && existing->isType(EntryTypeServiceGroup)) {
            qCWarning(ZOSERVICE_VARNEX) << "( " << menuName << ", " << file << " ): menu already exists!";
            return ZoServiceGroupPtr(static_cast<ZoServiceGroup *>(existing.data()));
        }
    }
    if (!group) {
        group = ZoServiceGroupPtr(new ZoServiceGroup(file, menuName));
    }
    group->d_func()->m_childCount = -1;
    addEntry(ZoVarnexEntryPtr(group.data()));

    if (menuName == RootPath) {
        return group;
    }
    const QString parentPath = parentPathOf(menuName);
    const ZoServiceGroupPtr parent = groupByPath(parentPath, false);
    if (!parent) {
        qCWarning(ZOSERVICE_VARNEX) << "( " << menuName << ", " << file << " ): parent menu does not exist!";
        return group;
    }
    // A deleted menu, or one its directory file hides, can be found by path but is not listed.
    if (!deleted && !group->isDeleted()) {
        parent->addEntry(ZoVarnexEntryPtr(group.data()));
    }
    return group;
}

void ZoBuildServiceGroupFactory::addToGroup(const QString &menuName, const ZoVarnexEntryPtr &entry)
{
    const ZoServiceGroupPtr group = groupByPath(menuName, false);
    if (!group) {
        qCWarning(ZOSERVICE_VARNEX) << "( " << menuName << ", " << (entry ? entry->name() : QString())
                                    << " ): menu does not exists!";
        return;
    }
    group->addEntry(entry);
}

void ZoBuildServiceGroupFactory::addToParentAppGroup(const QString &parentApp, const ZoServicePtr &service)
{
    const QString path = ParentGroupPrefix + parentApp;
    ZoServiceGroupPtr group = groupByPath(path, false);
    if (!group) {
        group = ZoServiceGroupPtr(new ZoServiceGroup(path));
        addEntry(ZoVarnexEntryPtr(group.data()));
    }
    if (service) {
        group->addEntry(ZoVarnexEntryPtr(service.data()));
    }
}

void ZoBuildServiceGroupFactory::saveHeader(QDataStream &str)
{
    ZoVarnexFactory::saveHeader(str);
    ZoVarnexFormat::writeOffsetField(str, m_baseGroupDictOffset);
}

void ZoBuildServiceGroupFactory::save(QDataStream &str)
{
    ZoVarnexFactory::save(str);
    m_baseGroupDictOffset = int(str.device()->pos());
    baseGroupDict()->save(str);
    const qint64 end = str.device()->pos();
    saveHeader(str);
    str.device()->seek(end);
}

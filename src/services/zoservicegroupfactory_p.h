// Not an API header: the reader-side factory of menu groups.
#ifndef ZOSERVICEGROUPFACTORY_P_H
#define ZOSERVICEGROUPFACTORY_P_H

#include "zoservice_export.h"
#include "zoservicegroup.h"
#include "zovarnexfactory.h"

#include <QString>

#include <memory>

class ZoVarnex;
class ZoVarnexDict;

/*
 * The menu groups of the cache. The main dictionary maps group paths to offsets; a second one,
 * the base-group dictionary, maps well-known base-group names to offsets. Every dictionary hit
 * is confirmed against the group's own field, so a hash collision answers null.
 *
 * Factory header after the base header: qint32 baseGroupDictOffset.
 */
class ZOSERVICE_TESTS_EXPORT ZoServiceGroupFactory : public ZoVarnexFactory
{
public:
    // Outside a build reads the base-group dictionary's position from the cache.
    explicit ZoServiceGroupFactory(ZoVarnex *owner);
    ~ZoServiceGroupFactory() override;

    ZoVarnexFactoryId factoryTypeId() const override;
    // Groups are never made from source files by the generic scan: null.
    ZoVarnexEntry *createEntry(const QString &file) override;
    // The group stored at `offset`, loaded deep; null (with a warning) when something else or a
    // damaged group is stored there.
    ZoVarnexEntry *createEntry(int offset) override;

    // The group of that path; null when there is none. A deep group comes with its children.
    virtual ZoServiceGroupPtr groupByPath(const QString &path, bool deep);
    // The group of that base-group name; null when there is none.
    ZoServiceGroupPtr groupByBaseName(const QString &baseGroupName, bool deep);
    // The group at `offset` without its children: a build takes old groups over with emptied
    // child lists, and reading the children would read every application a second time.
    ZoServiceGroupPtr groupWithoutChildren(int offset) { return loadGroup(offset, false); }

protected:
    // The group at `offset`; null without stream, for another kind of entry or a damaged group.
    ZoServiceGroupPtr loadGroup(int offset, bool deep);
    // The same as a new object that nothing refers to yet (createEntry() hands it on so).
    ZoServiceGroup *readGroup(int offset, bool deep);
    ZoVarnexDict *baseGroupDict() const;
    void setBaseGroupDict(ZoVarnexDict *dict);

private:
    Q_DISABLE_COPY(ZoServiceGroupFactory)
    std::unique_ptr<ZoVarnexDict> m_baseGroupDict;
};

#endif

// Not an API header: the reader-side factory of service types.
#ifndef ZOSERVICETYPEFACTORY_P_H
#define ZOSERVICETYPEFACTORY_P_H

#include "zoservice_export.h"
#include "zoservicetype.h"
#include "zovarnexfactory.h"

#include <QMap>
#include <QString>
#include <QStringList>

class ZoVarnex;

/*
 * The service types of the cache and the table of property types: for every property that some
 * service type defines, its QVariant::Type number. Services convert their textual property
 * values with this table.
 *
 * Factory header after the base header: qint32 count (at most 1024), then per property in
 * ascending name order the QString name and the qint32 type number.
 */
class ZOSERVICE_TESTS_EXPORT ZoServiceTypeFactory : public ZoVarnexFactory
{
public:
    // Outside a build reads the header of the cache's service type factory; a damaged header is
    // reported as corruption and leaves the table empty.
    explicit ZoServiceTypeFactory(ZoVarnex *owner);
    ~ZoServiceTypeFactory() override;

    ZoVarnexFactoryId factoryTypeId() const override;
    // Only the builder makes entries from files: null here.
    ZoVarnexEntry *createEntry(const QString &file) override;
    // The service type stored at `offset`; null (with a warning) when another kind of entry or a
    // damaged one is stored there.
    ZoVarnexEntry *createEntry(int offset) override;

    // The type of that name; null on a miss.
    virtual ZoServiceTypePtr serviceTypeByName(const QString &name);
    // The QVariant::Type number recorded for the property; 0 when no type defines it.
    int propertyTypeByName(const QString &name) const;
    // Every stored service type, in stored order.
    ZoServiceTypeList listServiceTypes();

    // "zoservicetypes5" below every generic data directory.
    static QStringList resourceDirs();

    // The in-process store of user profiles lives above this layer; it installs here what is to
    // run when a reader-side factory goes away (the cache was closed, the profiles may be stale).
    using ReaderClosedHook = void (*)();
    static void setReaderClosedHook(ReaderClosedHook hook);

protected:
    // The property type table, by property name.
    QMap<QString, int> &propertyTypeTable();
    const QMap<QString, int> &propertyTypeTable() const;

private:
    QMap<QString, int> m_propertyTypeDict;
    bool m_building;
};

#endif

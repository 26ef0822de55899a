// Not an API header: the builder-side factory of service types.
#ifndef ZOBUILDSERVICETYPEFACTORY_P_H
#define ZOBUILDSERVICETYPEFACTORY_P_H

#include "zoservicetypefactory_p.h"

/*
 * Turns service type definition files (below "zoservicetypes5") into service types and
 * gathers the property type table from their "PropertyDef::" groups. A property defined by
 * two types with different types keeps the type of the first one added.
 */
class ZOSERVICE_TESTS_EXPORT ZoBuildServiceTypeFactory : public ZoServiceTypeFactory
{
public:
    // `owner` must be building; the factory registers with it.
    explicit ZoBuildServiceTypeFactory(ZoVarnex *owner);
    ~ZoBuildServiceTypeFactory() override;

    // The collected type of that name, or null.
    ZoServiceTypePtr serviceTypeByName(const QString &name) override;
    // `file` is relative to a "zoservicetypes5" directory; the library's embedded definition of
    // the same relative path wins over an installed file. Null for hidden, malformed or invalid
    // definitions (with a warning for the last two).
    ZoVarnexEntry *createEntry(const QString &file) override;
    // Nothing is read during a build: null.
    ZoVarnexEntry *createEntry(int offset) override;
    // Keeps the type and merges its property definitions into the property type table.
    void addEntry(const ZoVarnexEntryPtr &entry) override;
    void save(QDataStream &str) override;
    void saveHeader(QDataStream &str) override;
};

#endif

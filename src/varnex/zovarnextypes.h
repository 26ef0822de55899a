#ifndef ZOVARNEXTYPES_H
#define ZOVARNEXTYPES_H

#include "zoservice_export.h"

// Type code stored in front of every entry in the cache; a reader checks it before it
// constructs an entry, so a factory never hands out an entry of another kind.
enum ZoVarnexType {
    EntryTypeBase = 0,
    EntryTypeService = 1,
    EntryTypeServiceType = 2,
    EntryTypeMimeType = 6,
    EntryTypeServiceGroup = 7,
    // Only in menu listings; never stored.
    EntryTypeSeparator = 10,
};

// Ids of the factory table at the start of the cache. 0 closes the table and is never an id.
enum ZoVarnexFactoryId {
    FactoryService = 1,
    FactoryServiceType = 2,
    FactoryServiceGroup = 3,
    FactoryMimeType = 6,
    FactoryTimestamps = 100,
};

#endif

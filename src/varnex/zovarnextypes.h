#ifndef ZOVARNEXTYPES_H
#define ZOVARNEXTYPES_H

#include "zoservice_export.h"

#include <QtGlobal>

// Type code stored in front of every entry in the cache; a reader checks it before it
// constructs an entry, so a factory never hands out an entry of another kind. The underlying
// type is fixed because a damaged file can hold any 32-bit code, which must still be a value of
// the type (for the "unexpected object entry" warnings) rather than undefined behaviour.
enum ZoVarnexType : qint32 {
    EntryTypeBase = 0,
    EntryTypeService = 1,
    EntryTypeServiceType = 2,
    EntryTypeMimeType = 6,
    EntryTypeServiceGroup = 7,
    // Only in menu listings; never stored.
    EntryTypeSeparator = 10,
};

// Ids of the factory table at the start of the cache. 0 closes the table and is never an id.
enum ZoVarnexFactoryId : qint32 {
    FactoryService = 1,
    FactoryServiceType = 2,
    FactoryServiceGroup = 3,
    FactoryMimeType = 6,
    FactoryTimestamps = 100,
};

#endif

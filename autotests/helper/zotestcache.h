#ifndef ZOTESTCACHE_H
#define ZOTESTCACHE_H

#include "zovarnex.h"

#include <QString>

/*
 * Writing small cache files in tests, without the build driver.
 *
 * ZoTestBuilderOwner is a cache object in builder mode: every factory made on it collects its
 * entries in memory. zoWriteTestCache() lays the owner's factories out as the driver does —
 * version, factory table, global header (the current data directories and language, no
 * directory or extra-file stamps, so a reader sees nothing stale), the factory blocks, then the
 * factory table again with the real offsets — and commits the file atomically.
 */
class ZoTestBuilderOwner : public ZoVarnex
{
public:
    ZoTestBuilderOwner();
    bool isBuilding() override;
};

// The cache's stream version.
constexpr int ZoTestCacheStreamVersion = 15;

// False when the file cannot be written or a factory's save fails.
bool zoWriteTestCache(const QString &path, ZoVarnex *owner);

#endif

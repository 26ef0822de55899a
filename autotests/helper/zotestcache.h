#ifndef ZOTESTCACHE_H
#define ZOTESTCACHE_H

#include "zovarnex.h"
#include "zovarnexformat_p.h"

#include <QByteArray>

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

/*
 * Places in the bytes of a cache file, found through the format module's readers, for tests that
 * damage or patch a file at a chosen field.
 */
namespace ZoTestCacheBytes
{
// The stored qint32 at `pos` (0 outside the file), and writing one there.
qint32 intAt(const QByteArray &file, qint64 pos);
void setIntAt(QByteArray &file, qint64 pos, qint32 value);
// The factory table; empty when it cannot be read.
ZoVarnexFormat::FactoryTable factoryTable(const QByteArray &file);
// The offset of the block of factory `id`, or -1.
qint64 factoryOffset(const QByteArray &file, qint32 id);
// The common header of the factory block at `factoryOffset`; all 0 when it cannot be read.
ZoVarnexFormat::FactoryHeader factoryHeader(const QByteArray &file, qint64 factoryOffset);
// The service factory's own fields; all 0 when they cannot be read.
ZoVarnexFormat::ServiceFactoryFields serviceFactoryFields(const QByteArray &file, qint64 factoryOffset);
// The position of the first slot of the dictionary at `dictOffset` that names an entry, or -1.
qint64 firstFilledDictSlot(const QByteArray &file, qint64 dictOffset);
}

#endif

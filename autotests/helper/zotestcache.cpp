/*
 * Writes the factory table twice around the factories' save() calls: the first pass reserves the
 * space, the second, after seeking back to the start, fills in the offsets known by then. An early
 * return leaves the target untouched, since QSaveFile replaces it in commit() alone.
 */
#include "zotestcache.h"

#include "zovarnexfactory.h"

#include <QDataStream>
#include <QDateTime>
#include <QLocale>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringList>

ZoTestBuilderOwner::ZoTestBuilderOwner()
    : ZoVarnex(true)
{
}

bool ZoTestBuilderOwner::isBuilding()
{
    return true;
}

bool zoWriteTestCache(const QString &path, ZoVarnex *owner)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return false;
    }
    QDataStream s(&file);
    s.setVersion(ZoTestCacheStreamVersion);
    const QList<ZoVarnexFactory *> factories = *owner->factories();
    const auto writeTable = [&]() {
        s << qint32(ZoVarnex::version());
        for (ZoVarnexFactory *factory : factories) {
            s << qint32(factory->factoryTypeId()) << qint32(factory->offset());
        }
        s << qint32(0);
    };
    writeTable();
    s << QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).join(QLatin1Char(':'))
      << qint64(QDateTime::currentMSecsSinceEpoch()) << QLocale().bcp47Name() << quint32(0);
    s << QStringList() << QStringList();
    for (ZoVarnexFactory *factory : factories) {
        factory->save(s);
    }
    const qint64 end = file.pos();
    file.seek(0);
    // Overwrites the first table exactly: its fields have fixed widths, so both passes take the
    // same number of bytes.
    writeTable();
    file.seek(end);
    return s.status() == QDataStream::Ok && file.commit();
}

#include "zotestcache.h"

#include "zovarnexfactory.h"
#include "zovarnexformat_p.h"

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
    const auto table = [&factories]() {
        ZoVarnexFormat::FactoryTable table;
        for (ZoVarnexFactory *factory : factories) {
            table.append({qint32(factory->factoryTypeId()), qint32(factory->offset())});
        }
        return table;
    };
    ZoVarnexFormat::Header header;
    header.version = ZoVarnex::version();
    header.factories = table();
    header.dataDirectories = QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).join(QLatin1Char(':'));
    header.buildTime = QDateTime::currentMSecsSinceEpoch();
    header.language = QLocale().bcp47Name();
    ZoVarnexFormat::writeHeader(s, header);
    for (ZoVarnexFactory *factory : factories) {
        factory->save(s);
    }
    ZoVarnexFormat::rewriteFactoryTable(s, ZoVarnex::version(), table());
    return s.status() == QDataStream::Ok && file.commit();
}

// Writes small cache files for the service tests, laid out as the builder lays them out: the
// version, the factory table, the global header, then the service type, MIME type and service
// factories with the offer records a test asks for.
#ifndef TST_ZOSERVICECACHE_H
#define TST_ZOSERVICECACHE_H

#include "zovarnexformat_p.h"
#include "zobuildmimetypefactory_p.h"
#include "zotestcache.h"
#include "zobuildservicetypefactory_p.h"
#include "zoservice.h"
#include "zoservicefactory.h"
#include "zoservicetype.h"
#include "zovarnex.h"
#include "zovarnex_p.h"
#include "zovarnexentry_p.h"

#include <QDataStream>
#include <QDateTime>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>

namespace ZoServiceTestCache
{
constexpr int StreamVersion = ZoTestCacheStreamVersion;

// An owner in builder mode: factories made on it collect entries instead of reading.
using BuilderOwner = ZoTestBuilderOwner;

struct OfferRecord {
    ZoServicePtr service;
    int preference;
    int level;
};

// The service factory's write side with the offer records of the test.
class ServiceFactory : public ZoServiceFactory
{
public:
    using ZoServiceFactory::ZoServiceFactory;
    // In table order: the type entry and its records.
    QList<QPair<ZoVarnexEntryPtr, QList<OfferRecord>>> offerLists;

protected:
    void writeOfferRecords(QDataStream &str) override
    {
        for (const auto &list : qAsConst(offerLists)) {
            for (const OfferRecord &record : list.second) {
                char stored[ZoVarnexFormat::OfferRecordSize];
                ZoVarnexFormat::encodeOfferRecord(stored, {qint32(list.first->offset()), qint32(record.service->offset()),
                                                           qint32(record.preference), qint32(record.level)});
                str.writeRawData(stored, sizeof stored);
            }
        }
    }
};

class Writer
{
public:
    Writer()
        : owner(new BuilderOwner)
        , serviceTypes(new ZoBuildServiceTypeFactory(owner.get()))
        , mimeTypes(new ZoBuildMimeTypeFactory(owner.get()))
        , services(new ServiceFactory(owner.get()))
    {
    }

    // The embedded "Application" definition, or a file below a "zoservicetypes5" directory.
    ZoServiceTypePtr addServiceType(const QString &file)
    {
        ZoServiceTypePtr type(static_cast<ZoServiceType *>(serviceTypes->createEntry(file)));
        if (type) {
            serviceTypes->addEntry(ZoVarnexEntryPtr(type.data()));
        }
        return type;
    }

    void addService(const ZoServicePtr &service) { services->addEntry(ZoVarnexEntryPtr(service.data())); }

    // The records of one type (a service type known to the writer, else a MIME type entry made
    // for the name), contiguous in the order given.
    void addOffers(const QString &typeName, const QList<OfferRecord> &records)
    {
        ZoVarnexEntryPtr typeEntry(serviceTypes->serviceTypeByName(typeName).data());
        if (!typeEntry) {
            typeEntry = ZoVarnexEntryPtr(mimeTypes->ensureMimeTypeEntry(typeName).data());
        }
        services->offerLists.append(qMakePair(typeEntry, records));
    }

    bool write(const QString &path)
    {
        // Each type's records start behind those of the types before it.
        int relative = 0;
        for (const auto &list : qAsConst(services->offerLists)) {
            const ZoVarnexEntryPtr &typeEntry = list.first;
            if (typeEntry->isType(EntryTypeServiceType)) {
                static_cast<ZoServiceType *>(typeEntry.data())->setServiceOffersOffset(relative);
            } else {
                static_cast<ZoMimeTypeFactory::MimeTypeEntry *>(typeEntry.data())->setServiceOffersOffset(relative);
            }
            relative += int(ZoVarnexFormat::offerRecordsLength(list.second.size()));
        }
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
            return false;
        }
        QDataStream str(&file);
        str.setVersion(StreamVersion);
        const QList<ZoVarnexFactory *> factories{serviceTypes, mimeTypes, services};
        ZoVarnexFormat::Header header;
        header.version = ZoVarnex::version();
        for (ZoVarnexFactory *factory : factories) {
            header.factories.append({qint32(factory->factoryTypeId()), 0});
        }
        header.dataDirectories = QStringLiteral("test");
        header.buildTime = QDateTime::currentMSecsSinceEpoch();
        header.language = QStringLiteral("en_US");
        header.updateSignature = 1;
        ZoVarnexFormat::writeHeader(str, header);
        for (int i = 0; i < factories.size(); ++i) {
            header.factories[i].offset = qint32(file.pos());
            factories.at(i)->save(str);
        }
        ZoVarnexFormat::rewriteFactoryTable(str, header.version, header.factories);
        return str.status() == QDataStream::Ok && file.flush();
    }

    // Owns the factories below.
    std::unique_ptr<BuilderOwner> owner;
    ZoBuildServiceTypeFactory *serviceTypes;
    ZoBuildMimeTypeFactory *mimeTypes;
    ServiceFactory *services;
};

// The calling thread's cache reads the file anew at the next lookup, without building one.
inline void reopenCache()
{
    ZoVarnexPrivate::setBuilderHooks(nullptr, nullptr);
    ZoVarnex::clearCaches();
}

// The names of the services, in their order ("(null)" for a null pointer).
inline QStringList namesOf(const QList<ZoServicePtr> &services)
{
    QStringList names;
    for (const ZoServicePtr &service : services) {
        names.append(service ? service->name() : QStringLiteral("(null)"));
    }
    return names;
}
}

#endif

#ifndef ZOSERVICEFACTORY_H
#define ZOSERVICEFACTORY_H

#include "zoservice.h"
#include "zoservice_export.h"
#include "zoserviceoffer.h"
#include "zovarnexfactory.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class ZoServiceType;
class ZoServiceFactoryPrivate;
class ZoVarnexDict;

using ZoServiceTypePtr = QExplicitlySharedDataPointer<ZoServiceType>;

/*
 * The services of the cache. Finds a service by desktop entry name, entry path, menu id or
 * storage id, lists all services and reads the offer lists stored per service type and MIME
 * type. Every dictionary hit is confirmed against the service's own field, so a hash collision
 * answers null, never another service.
 *
 * Header after the base factory's: qint32 desktop-name dictionary offset, entry-path dictionary
 * offset, offer list offset, menu-id dictionary offset.
 *
 * Offer lists: one table of 16-byte records (qint32 type entry offset, service entry offset,
 * preference, MIME type inheritance level) starting at the offer list offset, the records of one
 * type contiguous and already sorted, the table closed by a single qint32 0. A type entry keeps
 * the position of its first record relative to the table's start.
 *
 * In builder mode (its owner is building) the factory collects services through addEntry() and
 * save() writes them with the three dictionaries and the offer table; a builder subclass either
 * fills the offer table through writeOfferRecords() or replaces save() and sets the header
 * offsets itself.
 */
class ZOSERVICE_EXPORT ZoServiceFactory : public ZoVarnexFactory
{
public:
    explicit ZoServiceFactory(ZoVarnex *db);
    ~ZoServiceFactory() override;

    ZoVarnexFactoryId factoryTypeId() const override;
    // Only the builder makes services from files: null here.
    ZoVarnexEntry *createEntry(const QString &file) override;
    // The service stored at `offset`, or null (with a warning) when something else or a damaged
    // record is stored there.
    ZoVarnexEntry *createEntry(int offset) override;

    // By storage id through the main dictionary, confirmed against name().
    ZoServicePtr findServiceByName(const QString &name);
    virtual ZoServicePtr findServiceByDesktopName(const QString &name);
    virtual ZoServicePtr findServiceByDesktopPath(const QString &path);
    virtual ZoServicePtr findServiceByMenuId(const QString &menuId);
    // Menu id, entry path, an existing absolute file parsed on the spot, then the desktop name of
    // the file name without ".desktop" / ".zoxlnk".
    ZoServicePtr findServiceByStorageId(const QString &storageId);

    ZoService::List allServices();
    static QStringList resourceDirs();

    // The offers of the type whose entry lies at `serviceTypeOffset` and whose records start at
    // `serviceOffersOffset` (relative to the table), in stored order. A record whose service
    // cannot be read is skipped. Empty on a factory without offer table.
    QList<ZoServiceOffer> offers(int serviceTypeOffset, int serviceOffersOffset);
    ZoService::List serviceOffers(const ZoServiceTypePtr &serviceType);
    ZoService::List serviceOffers(int serviceTypeOffset, int serviceOffersOffset);
    // Whether that type's records name the service; the stream is left where it was.
    bool hasOffer(const ZoServiceTypePtr &serviceType, const ZoServicePtr &testedService);
    bool hasOffer(int serviceTypeOffset, int serviceOffersOffset, int testedServiceOffset);

    // Builder mode: writes the entries, the dictionaries and the offer table.
    void save(QDataStream &str) override;
    void saveHeader(QDataStream &str) override;

    int desktopNameDictOffset() const;
    int relativePathDictOffset() const;
    int offerListOffset() const;
    int menuIdDictOffset() const;

protected:
    // Builder mode: called by save() where the offer records belong, after the services were
    // written (their offset() is known); writes the 16-byte records but not the closing 0.
    virtual void writeOfferRecords(QDataStream &str);
    // For builder subclasses that write their own data: the values saveHeader() writes.
    void setHeaderOffsets(int desktopNameDict, int relativePathDict, int offerList, int menuIdDict);
    void virtual_hook(int id, void *data) override;

private:
    // A service read at a dictionary's candidate offset, or null.
    ZoServicePtr serviceAt(int offset);
    // serviceAt() through the services kept for dictionary lookups; a copy of its own each call.
    ZoServicePtr keptServiceAt(int offset);
    std::unique_ptr<ZoServiceFactoryPrivate> const d;
};

#endif

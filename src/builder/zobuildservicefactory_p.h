// Not an API header: the builder-side factory of services and the offer lists.
#ifndef ZOBUILDSERVICEFACTORY_P_H
#define ZOBUILDSERVICEFACTORY_P_H

#include "zoservice_export.h"
#include "zoservicefactory.h"
#include "zoserviceoffertable_p.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <memory>

class ZoBuildMimeTypeFactory;
class ZoBuildServiceGroupInterface;
class ZoBuildServiceTypeFactory;
class ZoVarnexDict;

/*
 * Collects the services of a build, answers lookups by desktop name, entry path and menu id
 * from memory, and computes the offer lists: the services' own service types and MIME types,
 * service type derivation, the association files, then MIME type inheritance.
 *
 * Written data after the base block: the desktop-name dictionary, the entry-path dictionary,
 * the offer records, the menu-id dictionary; the header holds their four positions.
 *
 * The other builders are owned by the driver and must outlive this factory; the group builder
 * may be null (parent-application groups are then not kept).
 */
class ZOSERVICE_TESTS_EXPORT ZoBuildServiceFactory : public ZoServiceFactory
{
public:
    // `owner` must be building; the factory registers with it.
    ZoBuildServiceFactory(ZoVarnex *owner, ZoBuildServiceTypeFactory *serviceTypeFactory,
                          ZoBuildMimeTypeFactory *mimeTypeFactory, ZoBuildServiceGroupInterface *groupFactory);
    ~ZoBuildServiceFactory() override;

    // `file` is relative to a "zoservices5" directory or absolute; null (with a warning for an
    // invalid file) when it gives no usable service.
    ZoVarnexEntry *createEntry(const QString &file) override;
    // Nothing is read during a build: null.
    ZoVarnexEntry *createEntry(int offset) override;
    // The same object added twice is kept once.
    void addEntry(const ZoVarnexEntryPtr &entry) override;
    // Room for `count` more entries, which are about to be added.
    void reserveEntries(int count);

    // From the tables that finishServices() fills; null before it.
    ZoServicePtr findServiceByDesktopName(const QString &name) override;
    ZoServicePtr findServiceByDesktopPath(const QString &path) override;
    ZoServicePtr findServiceByMenuId(const QString &menuId) override;

    // Whether `service` is one of the services of this build (and will be written).
    bool isBuiltService(const ZoServicePtr &service) const;
    // The services of this build, in the entry table's order.
    ZoService::List builtServices() const;
    // After finishServices(): how many services the build has, and how many of them are
    // applications.
    int orderedServiceCount() const;
    int orderedApplicationCount() const;

    // Starts putting the services in the order finishServices() works in, on a thread of its
    // own, for a caller that adds no more services but has other work first. Adding one after
    // this drops that work (finishServices() then orders them itself).
    void startOrdering();
    // Starts putting the questions about the build's MIME types, whose answers the offers
    // need, to the MIME database on a thread of its own, for a caller that has other work
    // before finishServices(). The MIME type builder must not change until then.
    void startAskingMimeTypes();
    // Fills the lookup tables and dictionaries, computes the offers and assigns every type its
    // offer-list position. Called once, before any factory is saved.
    void finishServices();

    ServiceOfferTable &offerTable();

    void save(QDataStream &str) override;

private:
    class Private;
    std::unique_ptr<Private> const d;
};

#endif

/*
 * Collects offers per name, merging repeats of one service into a single offer that keeps the
 * highest preference. Additions and removals go through record(), which creates what it doesn't
 * find, while the queries use findRecord() and leave the table unchanged. Removals are remembered
 * per name, and inheritOffers() honours them, so they must be made before the inheritance they are
 * to block; addOffer() doesn't consult them.
 */
#include "zoserviceoffertable_p.h"

#include <algorithm>

// The reference holds only until another new name is recorded, as growing m_records may move its
// elements.
ServiceOfferTable::TypeOffers &ServiceOfferTable::record(const QString &name)
{
    auto it = m_index.constFind(name);
    if (it != m_index.constEnd()) {
        return m_records[size_t(it.value())];
    }
    // The size before the append is the new record's position, so the first name gets 0.
    m_index.insert(name, int(m_records.size()));
    m_records.emplace_back();
    m_records.back().name = name;
    return m_records.back();
}

const ServiceOfferTable::TypeOffers *ServiceOfferTable::findRecord(const QString &name) const
{
    auto it = m_index.constFind(name);
    return it == m_index.constEnd() ? nullptr : &m_records[size_t(it.value())];
}

void ServiceOfferTable::addOffer(const QString &name, const ZoServiceOffer &offer)
{
    TypeOffers &rec = record(name);
    const ZoService *service = offer.service().data();
    const auto at = rec.offeredServices.constFind(service);
    if (at == rec.offeredServices.constEnd()) {
        rec.offeredServices.insert(service, rec.offers.size());
        rec.offers.append(offer);
        return;
    }
    if (at.value() >= 0) {
        ZoServiceOffer &existing = rec.offers[at.value()];
        if (existing.preference() < offer.preference()) {
            existing.setPreference(offer.preference());
        }
    }
}

void ServiceOfferTable::inheritOffers(const QString &name, const QList<ZoServiceOffer> &offers, int level)
{
    // Every MIME type receives the offers of all its ancestors, so this runs for millions of
    // offers in a large installation: the record is looked up once, and an offer is copied only
    // when it is really added.
    const TypeOffers *existing = findRecord(name);
    // While this is null, nothing has been added. If `existing` is null too, it stays so after
    // record() makes the record, which is harmless: a new record has no removals.
    TypeOffers *rec = nullptr;
    for (const ZoServiceOffer &offer : offers) {
        const ZoService *service = offer.service().data();
        if (existing && existing->removedServices.contains(service)) {
            continue;
        }
        if (!rec) {
            rec = &record(name);
        }
        const auto at = rec->offeredServices.constFind(service);
        if (at == rec->offeredServices.constEnd()) {
            rec->offeredServices.insert(service, rec->offers.size());
            rec->offers.append(offer);
            rec->offers.last().setMimeTypeInheritanceLevel(level);
        } else if (at.value() >= 0) {
            ZoServiceOffer &current = rec->offers[at.value()];
            if (current.preference() < offer.preference()) {
                current.setPreference(offer.preference());
            }
        }
    }
}

void ServiceOfferTable::removeOffer(const QString &name, const ZoServicePtr &service)
{
    // Creates the record even for an unknown name, so that the removal is there when inheritance
    // comes.
    TypeOffers &rec = record(name);
    rec.removedServices.insert(service.data());
    rec.offeredServices.remove(service.data());
    const QString storageId = service->storageId();
    auto removed = std::remove_if(rec.offers.begin(), rec.offers.end(), [&storageId](const ZoServiceOffer &offer) {
        return offer.service()->storageId() == storageId;
    });
    rec.offers.erase(removed, rec.offers.end());
    // Erasing shifts the later offers, so every place is reset and then renumbered from the list.
    // With A, B, C at 0, 1, 2, removing B leaves A at 0 and C at 1.
    for (auto it = rec.offeredServices.begin(); it != rec.offeredServices.end(); ++it) {
        it.value() = -1;
    }
    for (int i = 0; i < rec.offers.size(); ++i) {
        rec.offeredServices[rec.offers.at(i).service().data()] = i;
    }
}

bool ServiceOfferTable::isRemoved(const QString &name, const ZoServicePtr &service) const
{
    const TypeOffers *rec = findRecord(name);
    return rec && rec->removedServices.contains(service.data());
}

QList<ZoServiceOffer> ServiceOfferTable::offersOf(const QString &name) const
{
    const TypeOffers *rec = findRecord(name);
    return rec ? rec->offers : QList<ZoServiceOffer>();
}

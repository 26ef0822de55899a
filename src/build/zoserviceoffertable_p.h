// Not an API header: the offer lists a build computes, by service type or MIME type name.
#ifndef ZOSERVICEOFFERTABLE_P_H
#define ZOSERVICEOFFERTABLE_P_H

#include "zoservice_export.h"
#include "zoserviceoffer.h"

#include <QHash>
#include <QList>
#include <QSet>
#include <QString>

#include <vector>

/*
 * For every service type or MIME type name (exact), the offers in the order they were added,
 * the services offered (a service appears once: a second offer only raises the preference) and
 * the services that an association file removed for that name, which inheritance must not bring
 * back.
 *
 * Records are visited in the order their names were first seen, so two walks over an unchanged
 * table (offset assignment, then writing) meet the records in the same order, and the same
 * sources always give the same file.
 */
class ZOSERVICE_TESTS_EXPORT ServiceOfferTable
{
public:
    struct TypeOffers {
        QString name;
        QList<ZoServiceOffer> offers;
        // By identity (the builder holds exactly one object per service): the services offered,
        // each with the place of its offer in `offers`, so that a repeated offer raises the
        // preference in place instead of searching the thousands of offers of a popular type;
        // -1 when a removal by storage id took the offer away from another object.
        QHash<const ZoService *, int> offeredServices;
        QSet<const ZoService *> removedServices;
    };

    void addOffer(const QString &name, const ZoServiceOffer &offer);
    // Like addOffer for each of `offers` with its inheritance level set to `level`, skipping
    // the services removed from `name`; the record of `name` is made at the first offer added.
    void inheritOffers(const QString &name, const QList<ZoServiceOffer> &offers, int level);
    void removeOffer(const QString &name, const ZoServicePtr &service);
    bool isRemoved(const QString &name, const ZoServicePtr &service) const;
    // A copy; empty when the name has no record.
    QList<ZoServiceOffer> offersOf(const QString &name) const;

    // In the order the names were first seen.
    const std::vector<TypeOffers> &records() const { return m_records; }
    int count() const { return int(m_records.size()); }

private:
    TypeOffers &record(const QString &name);
    const TypeOffers *findRecord(const QString &name) const;

    std::vector<TypeOffers> m_records;
    QHash<QString, int> m_index;
};

#endif

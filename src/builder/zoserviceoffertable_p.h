// Not an API header: the offer lists a build computes, by service type or MIME type name.
#ifndef ZOSERVICEOFFERTABLE_P_H
#define ZOSERVICEOFFERTABLE_P_H

#include "zoservice_export.h"
#include "zoserviceoffer.h"
#include "zoprobetable_p.h"

#include <QHash>
#include <QList>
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
 *
 * A large installation has millions of offers once every MIME type has received those of its
 * ancestors, so an offer is an 8-byte record naming its service by number; the table keeps the
 * one reference to each service.
 */
class ZOSERVICE_TESTS_EXPORT ServiceOfferTable
{
public:
    ServiceOfferTable() = default;
    // The number table refers back to the table it belongs to.
    ServiceOfferTable(const ServiceOfferTable &) = delete;
    ServiceOfferTable &operator=(const ServiceOfferTable &) = delete;

    // The allowed-as-default flag of an offer is always its service's own, so it is kept once
    // per service. Preference and inheritance level share one word while both are small (the
    // usual case by far); a pair that does not fit is kept exactly in a side list the word then
    // names. Read them through preferenceOf and levelOf.
    struct Offer {
        qint32 service; // number in the table's service list
        quint32 value;
    };
    static_assert(sizeof(Offer) == 8, "an offer is kept in 8 bytes");
    int preferenceOf(const Offer &offer) const
    {
        return offer.value & WideBit ? m_wide[offer.value & ~WideBit].preference : int(qint16(quint16(offer.value)));
    }
    int levelOf(const Offer &offer) const
    {
        return offer.value & WideBit ? m_wide[offer.value & ~WideBit].level : int(offer.value >> 16);
    }
    bool allowAsDefaultOf(const Offer &offer) const { return m_allowAsDefault[size_t(offer.service)] != 0; }

    // Service number and place, in one array (dropping it frees one block).
    struct Position {
        qint32 service; // -1: free
        qint32 place;
    };
    struct PositionTraits {
        static Position empty() { return Position{-1, 0}; }
        static bool isEmpty(const Position &slot) { return slot.service < 0; }
        size_t hashOf(const Position &slot) const { return qHash(slot.service); }
    };
    class Positions
    {
    public:
        void reserve(size_t count) { m_table.reserve(count); }
        void insert(qint32 service, qint32 place)
        {
            m_table.insert(qHash(service), [service](const Position &slot) { return slot.service == service; }) =
                Position{service, place};
        }
        qint32 value(qint32 service, qint32 otherwise) const
        {
            const Position *slot =
                m_table.find(qHash(service), [service](const Position &slot) { return slot.service == service; });
            return slot ? slot->place : otherwise;
        }

    private:
        ZoProbeTable<Position, PositionTraits> m_table;
    };

    struct TypeOffers {
        QString name;
        std::vector<Offer> offers;
        // Services counted as offered although a removal by storage id took their offer away
        // (another object of the same storage id was removed): a later offer of theirs changes
        // nothing, as for any service already offered.
        std::vector<qint32> withdrawn;
        // Services an association file removed for this name.
        std::vector<qint32> removed;
        // Service number to place in `offers`, kept only for records that grow large while
        // offers arrive one by one; the others are searched directly.
        Positions positions;
        bool indexed = false;
        // No service numbered above this has ever been offered here (or withdrawn): services
        // are numbered as they first offer, so most offers are found new without a search.
        qint32 highestService = -1;
    };

    void addOffer(const QString &name, const ZoServiceOffer &offer);
    void addOffer(const QString &name, const ZoServicePtr &service, int preference, int level);
    // The same by record (see recordOf) and service number (see numberOf), for a caller that
    // adds many offers and keeps both.
    void addOffer(int record, qint32 service, int preference, int level);
    // The record of `name`, made when missing; its number stays valid for the table's life.
    int recordOf(const QString &name);
    // The number of `service`, given at its first use.
    qint32 numberOf(const ZoServicePtr &service) { return serviceNumber(service); }
    // Numbers the services of `services` by their places in it, for a table that has numbered
    // none yet (serviceCount() 0); each object must be in the list once. Offers may be added
    // by those numbers meanwhile on another thread (addOffer by record), but nothing may ask
    // for a number or a service until this returns.
    void numberInOrder(const ZoService::List &services);
    // Like addOffer for each offer of `parent` with its inheritance level set to `level`,
    // skipping the services removed from `name`; the record of `name` is made at the first
    // offer added.
    void inheritOffers(const QString &name, const QString &parent, int level);
    void removeOffer(const QString &name, const ZoServicePtr &service);
    bool isRemoved(const QString &name, const ZoServicePtr &service) const;
    // A copy; empty when the name has no record.
    QList<ZoServiceOffer> offersOf(const QString &name) const;

    // In the order the names were first seen.
    const std::vector<TypeOffers> &records() const { return m_records; }
    int count() const { return int(m_records.size()); }
    const ZoServicePtr &serviceAt(qint32 number) const { return m_services[size_t(number)]; }
    int serviceCount() const { return int(m_services.size()); }
    // Stable sort of one record's offers in ranking order (the order of ZoServiceOffer); the
    // table takes no offers afterwards.
    void sortOffers(int record);
    // Drops every record's offers once they are written, keeping the records' names and the
    // services: a large build's millions of offers are not held while the rest is saved.
    void releaseOffers();

private:
    enum { NotOffered = -2, Withdrawn = -1 };
    static constexpr quint32 WideBit = 0x80000000u;
    static constexpr int MaxPackedLevel = 0x7fff;
    Offer makeOffer(qint32 service, int preference, int level);
    void setPreference(Offer &offer, int preference);
    int recordIndex(const QString &name) const;
    TypeOffers &record(const QString &name);
    qint32 serviceNumber(const ZoServicePtr &service);
    qint32 findService(const QString &name, const ZoServicePtr &service) const;
    static qint32 place(TypeOffers &rec, qint32 service);
    static void append(TypeOffers &rec, const Offer &offer);

    std::vector<TypeOffers> m_records;
    QHash<QString, int> m_index;
    std::vector<ZoServicePtr> m_services;
    // Per service number, whether the service may be a default.
    std::vector<quint8> m_allowAsDefault;
    // Preference and level of the offers whose pair does not fit in an offer's word.
    struct Wide {
        qint32 preference;
        qint32 level;
    };
    std::vector<Wide> m_wide;
    // Service object to number, by identity.
    struct NumberTraits {
        const ServiceOfferTable *table;
        static qint32 empty() { return -1; }
        static bool isEmpty(qint32 number) { return number < 0; }
        size_t hashOf(qint32 number) const { return qHash(quintptr(table->m_services[size_t(number)].data())); }
    };
    ZoProbeTable<qint32, NumberTraits> m_numbers{NumberTraits{this}};
    // Scratch for inheritOffers: per service number, its place in the record being filled,
    // valid where the generation matches.
    // A service's mark and the round it was set in, side by side: one memory access apiece.
    struct Mark {
        quint32 generation;
        qint32 value;
    };
    std::vector<Mark> m_marks;
    quint32 m_generation = 0;
};

#endif

#include "zoserviceoffertable_p.h"

#include <algorithm>

namespace
{
// Up to this many offers a record is searched directly; a larger one keeps an index.
constexpr size_t DirectSearchLimit = 32;
}

ServiceOfferTable::Offer ServiceOfferTable::makeOffer(qint32 service, int preference, int level)
{
    if (preference >= -0x8000 && preference <= 0x7fff && level >= 0 && level <= MaxPackedLevel) {
        return Offer{service, quint32(level) << 16 | quint16(qint16(preference))};
    }
    // Exact values that do not fit the word: rare enough for a list.
    if (m_wide.size() >= WideBit) {
        qFatal("Too many offers with large preferences or levels");
    }
    m_wide.push_back(Wide{qint32(preference), qint32(level)});
    return Offer{service, WideBit | quint32(m_wide.size() - 1)};
}

void ServiceOfferTable::setPreference(Offer &offer, int preference)
{
    if (offer.value & WideBit) {
        m_wide[offer.value & ~WideBit].preference = preference;
    } else {
        offer = makeOffer(offer.service, preference, levelOf(offer));
    }
}

int ServiceOfferTable::recordIndex(const QString &name) const
{
    return m_index.value(name, -1);
}

ServiceOfferTable::TypeOffers &ServiceOfferTable::record(const QString &name)
{
    auto it = m_index.constFind(name);
    if (it != m_index.constEnd()) {
        return m_records[size_t(it.value())];
    }
    m_index.insert(name, int(m_records.size()));
    m_records.emplace_back();
    m_records.back().name = name;
    return m_records.back();
}

qint32 ServiceOfferTable::serviceNumber(const ZoServicePtr &service)
{
    // By identity: the builder holds exactly one object per service.
    const ZoService *const object = service.data();
    bool isNew = false;
    qint32 &number = m_numbers.insert(qHash(quintptr(object)),
                                      [this, object](qint32 held) { return m_services[size_t(held)].data() == object; },
                                      &isNew);
    if (isNew) {
        number = qint32(m_services.size());
        m_services.push_back(service);
        m_allowAsDefault.push_back(service->allowAsDefault());
    }
    return number;
}

void ServiceOfferTable::numberInOrder(const ZoService::List &services)
{
    Q_ASSERT(m_services.empty());
    m_services.reserve(size_t(services.size()));
    m_allowAsDefault.reserve(size_t(services.size()));
    m_numbers.reserve(size_t(services.size()));
    for (const ZoServicePtr &service : services) {
        const ZoService *const object = service.data();
        m_numbers.insert(qHash(quintptr(object)),
                         [this, object](qint32 held) { return m_services[size_t(held)].data() == object; }) =
            qint32(m_services.size());
        m_services.push_back(service);
        m_allowAsDefault.push_back(service->allowAsDefault());
    }
}

qint32 ServiceOfferTable::place(TypeOffers &rec, qint32 service)
{
    if (service > rec.highestService) {
        return NotOffered;
    }
    // A service's offers of one record usually arrive together: the last one is its own.
    if (service == rec.highestService && !rec.offers.empty() && rec.offers.back().service == service) {
        return qint32(rec.offers.size() - 1);
    }
    if (!rec.indexed && rec.offers.size() > DirectSearchLimit) {
        rec.positions.reserve(rec.offers.size() * 2);
        for (size_t i = 0; i < rec.offers.size(); ++i) {
            rec.positions.insert(rec.offers[i].service, qint32(i));
        }
        for (qint32 gone : rec.withdrawn) {
            rec.positions.insert(gone, Withdrawn);
        }
        rec.indexed = true;
    }
    if (rec.indexed) {
        return rec.positions.value(service, NotOffered);
    }
    for (size_t i = 0; i < rec.offers.size(); ++i) {
        if (rec.offers[i].service == service) {
            return qint32(i);
        }
    }
    return std::find(rec.withdrawn.begin(), rec.withdrawn.end(), service) != rec.withdrawn.end() ? Withdrawn
                                                                                                : NotOffered;
}

void ServiceOfferTable::append(TypeOffers &rec, const Offer &offer)
{
    rec.highestService = std::max(rec.highestService, offer.service);
    if (rec.indexed) {
        rec.positions.insert(offer.service, qint32(rec.offers.size()));
    }
    rec.offers.push_back(offer);
}

void ServiceOfferTable::addOffer(const QString &name, const ZoServiceOffer &offer)
{
    // The flag is the service's own; the table keeps it by service.
    Q_ASSERT(offer.allowAsDefault() == offer.service()->allowAsDefault());
    addOffer(name, offer.service(), offer.preference(), offer.mimeTypeInheritanceLevel());
}

void ServiceOfferTable::addOffer(const QString &name, const ZoServicePtr &service, int preference, int level)
{
    const qint32 number = serviceNumber(service);
    addOffer(recordOf(name), number, preference, level);
}

int ServiceOfferTable::recordOf(const QString &name)
{
    auto it = m_index.constFind(name);
    if (it != m_index.constEnd()) {
        return it.value();
    }
    record(name);
    return int(m_records.size()) - 1;
}

void ServiceOfferTable::addOffer(int record, qint32 number, int preference, int level)
{
    TypeOffers &rec = m_records[size_t(record)];
    const qint32 at = place(rec, number);
    if (at == NotOffered) {
        append(rec, makeOffer(number, preference, level));
    } else if (at >= 0 && preferenceOf(rec.offers[size_t(at)]) < preference) {
        setPreference(rec.offers[size_t(at)], preference);
    }
}

void ServiceOfferTable::inheritOffers(const QString &name, const QString &parent, int level)
{
    // Every MIME type receives the offers of all its ancestors, so this runs for millions of
    // offers: the places of the receiving record's services are marked once in a scratch array
    // instead of being kept in an index per record.
    const int from = recordIndex(parent);
    int to = recordIndex(name);
    if (from < 0 || from == to || m_records[size_t(from)].offers.empty()) {
        return;
    }
    if (m_marks.size() < m_services.size()) {
        m_marks.resize(m_services.size(), Mark{0, 0});
    }
    if (++m_generation == 0) {
        std::fill(m_marks.begin(), m_marks.end(), Mark{0, 0});
        m_generation = 1;
    }
    constexpr qint32 Skip = -3;
    Mark *const marks = m_marks.data();
    const quint32 generation = m_generation;
    if (to >= 0) {
        const TypeOffers &target = m_records[size_t(to)];
        for (size_t i = 0; i < target.offers.size(); ++i) {
            marks[target.offers[i].service] = Mark{generation, qint32(i)};
        }
        for (qint32 gone : target.withdrawn) {
            marks[gone] = Mark{generation, Withdrawn};
        }
        for (qint32 removed : target.removed) {
            marks[removed] = Mark{generation, Skip};
        }
    }
    // Counted first, so that the receiving list grows once to its exact size: doubling capacity
    // over millions of inherited offers left a third of them as slack.
    size_t adding = 0;
    for (const Offer &offer : m_records[size_t(from)].offers) {
        adding += marks[offer.service].generation != generation;
    }
    if (adding > 0) {
        if (to < 0) {
            record(name);
            to = recordIndex(name);
        }
        TypeOffers &target = m_records[size_t(to)];
        target.offers.reserve(target.offers.size() + adding);
        // Inheritance finds places through the marks; an index kept up to date over millions
        // of inherited offers would only cost memory. It is rebuilt if ever needed again.
        target.positions = Positions();
        target.indexed = false;
    }
    if (to < 0) {
        return; // nothing to add, and no record to raise a preference in
    }
    // No record is made below: both stay where they are.
    const std::vector<Offer> &offers = m_records[size_t(from)].offers;
    TypeOffers &target = m_records[size_t(to)];
    for (const Offer &offer : offers) {
        Mark &mark = marks[offer.service];
        const qint32 at = mark.generation == generation ? mark.value : NotOffered;
        if (at == Skip || at == Withdrawn) {
            continue;
        }
        const int preference = preferenceOf(offer);
        if (at == NotOffered) {
            mark = Mark{generation, qint32(target.offers.size())};
            append(target, makeOffer(offer.service, preference, level));
        } else if (preferenceOf(target.offers[size_t(at)]) < preference) {
            setPreference(target.offers[size_t(at)], preference);
        }
    }
}

void ServiceOfferTable::removeOffer(const QString &name, const ZoServicePtr &service)
{
    const qint32 number = serviceNumber(service);
    TypeOffers &rec = record(name);
    if (std::find(rec.removed.begin(), rec.removed.end(), number) == rec.removed.end()) {
        rec.removed.push_back(number);
    }
    const QString storageId = service->storageId();
    std::vector<Offer> kept;
    kept.reserve(rec.offers.size());
    for (const Offer &offer : rec.offers) {
        if (m_services[size_t(offer.service)]->storageId() == storageId) {
            // Another object of the same storage id stays counted as offered, without an offer.
            if (offer.service != number) {
                rec.withdrawn.push_back(offer.service);
            }
        } else {
            kept.push_back(offer);
        }
    }
    rec.offers.swap(kept);
    // The removed service itself is no longer offered: a later offer of it is appended again.
    rec.withdrawn.erase(std::remove(rec.withdrawn.begin(), rec.withdrawn.end(), number), rec.withdrawn.end());
    rec.positions = Positions();
    rec.indexed = false;
}

bool ServiceOfferTable::isRemoved(const QString &name, const ZoServicePtr &service) const
{
    const int index = recordIndex(name);
    if (index < 0) {
        return false;
    }
    const ZoService *const object = service.data();
    const qint32 *found = m_numbers.find(qHash(quintptr(object)),
                                         [this, object](qint32 held) { return m_services[size_t(held)].data() == object; });
    const qint32 number = found ? *found : -1;
    const std::vector<qint32> &removed = m_records[size_t(index)].removed;
    return number >= 0 && std::find(removed.begin(), removed.end(), number) != removed.end();
}

QList<ZoServiceOffer> ServiceOfferTable::offersOf(const QString &name) const
{
    QList<ZoServiceOffer> result;
    const int index = recordIndex(name);
    if (index < 0) {
        return result;
    }
    for (const Offer &offer : m_records[size_t(index)].offers) {
        result.append(ZoServiceOffer(m_services[size_t(offer.service)], preferenceOf(offer), levelOf(offer),
                                     allowAsDefaultOf(offer)));
    }
    return result;
}

void ServiceOfferTable::sortOffers(int index)
{
    TypeOffers &rec = m_records[size_t(index)];
    // The order of ZoServiceOffer: lower inheritance level, then allowed as default, then the
    // higher preference.
    std::stable_sort(rec.offers.begin(), rec.offers.end(), [this](const Offer &a, const Offer &b) {
        const int levelA = levelOf(a);
        const int levelB = levelOf(b);
        if (levelA != levelB) {
            return levelA < levelB;
        }
        const bool allowA = allowAsDefaultOf(a);
        if (allowA != allowAsDefaultOf(b)) {
            return allowA;
        }
        return preferenceOf(a) > preferenceOf(b);
    });
    rec.positions = Positions();
    rec.indexed = false;
}

void ServiceOfferTable::releaseOffers()
{
    for (TypeOffers &rec : m_records) {
        std::vector<Offer>().swap(rec.offers);
        std::vector<qint32>().swap(rec.withdrawn);
        std::vector<qint32>().swap(rec.removed);
        rec.positions = Positions();
        rec.indexed = false;
        rec.highestService = -1;
    }
    std::vector<Wide>().swap(m_wide);
}

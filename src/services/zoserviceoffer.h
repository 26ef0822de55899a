#ifndef ZOSERVICEOFFER_H
#define ZOSERVICEOFFER_H

#include "zoservice.h"
#include "zoservice_export.h"

#include <QList>

#include <memory>

class ZoServiceOfferPrivate;

/*
 * A service offered for a service type or MIME type, with the numbers that rank it: the
 * preference, the MIME type inheritance level (0 for the type itself, more for a type reached
 * through its parents) and whether it may be used as the default handler. Copying copies the
 * numbers; the service is shared.
 */
class ZOSERVICE_EXPORT ZoServiceOffer
{
public:
    using List = QList<ZoServiceOffer>;

    // Preference -1: an invalid offer.
    ZoServiceOffer();
    ZoServiceOffer(const ZoServicePtr &service, int pref, int mimeTypeInheritanceLevel, bool allowAsDefault);
    // Allowed as default.
    ZoServiceOffer(const ZoServicePtr &service, int pref, int mimeTypeInheritanceLevel);
    ZoServiceOffer(const ZoServiceOffer &other);
    ZoServiceOffer(ZoServiceOffer &&other) noexcept;
    ZoServiceOffer &operator=(const ZoServiceOffer &other);
    ZoServiceOffer &operator=(ZoServiceOffer &&other) noexcept;
    ~ZoServiceOffer();
    void swap(ZoServiceOffer &other) noexcept { d.swap(other.d); }

    // True when this offer ranks before `other`: the lower inheritance level first, then the one
    // allowed as default, then the higher preference. Offers equal in all three are not ordered;
    // offer lists are sorted with a stable sort, so they keep their order.
    bool operator<(const ZoServiceOffer &other) const;

    bool allowAsDefault() const;
    int preference() const;
    void setPreference(int p);
    ZoServicePtr service() const;
    // The preference is 0 or more.
    bool isValid() const;
    int mimeTypeInheritanceLevel() const;
    void setMimeTypeInheritanceLevel(int level);

private:
    std::unique_ptr<ZoServiceOfferPrivate> d;
};

Q_DECLARE_TYPEINFO(ZoServiceOffer, Q_MOVABLE_TYPE);

#endif

/*
 * Wraps a service and its three ranking values in a private object owned by d, and defines the
 * order in which offers rank. Copies clone that object. Moves hand it over and leave the source
 * with a null d, so the getters, the setters and operator< need an offer that has not been moved
 * from.
 */
#include "zoserviceoffer.h"

class ZoServiceOfferPrivate
{
public:
    int preference = -1;
    int mimeTypeInheritanceLevel = 0;
    bool allowAsDefault = false;
    ZoServicePtr service;
};

ZoServiceOffer::ZoServiceOffer()
    : d(new ZoServiceOfferPrivate)
{
}

ZoServiceOffer::ZoServiceOffer(const ZoServicePtr &service, int pref, int mimeTypeInheritanceLevel, bool allowAsDefault)
    : d(new ZoServiceOfferPrivate)
{
    d->service = service;
    d->preference = pref;
    d->mimeTypeInheritanceLevel = mimeTypeInheritanceLevel;
    d->allowAsDefault = allowAsDefault;
}

ZoServiceOffer::ZoServiceOffer(const ZoServicePtr &service, int pref, int mimeTypeInheritanceLevel)
    : ZoServiceOffer(service, pref, mimeTypeInheritanceLevel, true)
{
}

// Copying an offer whose d is null yields a default one with preference -1, so the copy has a
// private object again.
ZoServiceOffer::ZoServiceOffer(const ZoServiceOffer &other)
    : d(other.d ? new ZoServiceOfferPrivate(*other.d) : new ZoServiceOfferPrivate)
{
}

// A moved-from offer may only be assigned to or destroyed.
ZoServiceOffer::ZoServiceOffer(ZoServiceOffer &&other) noexcept = default;

ZoServiceOffer &ZoServiceOffer::operator=(const ZoServiceOffer &other)
{
    if (this != &other) {
        d.reset(other.d ? new ZoServiceOfferPrivate(*other.d) : new ZoServiceOfferPrivate);
    }
    return *this;
}

ZoServiceOffer &ZoServiceOffer::operator=(ZoServiceOffer &&other) noexcept = default;

ZoServiceOffer::~ZoServiceOffer() = default;

bool ZoServiceOffer::operator<(const ZoServiceOffer &other) const
{
    if (d->mimeTypeInheritanceLevel != other.d->mimeTypeInheritanceLevel) {
        return d->mimeTypeInheritanceLevel < other.d->mimeTypeInheritanceLevel;
    }
    // The flags differ here, so returning this offer's own flag is enough: true means the other
    // one's is false.
    if (d->allowAsDefault != other.d->allowAsDefault) {
        return d->allowAsDefault;
    }
    // Reached only on equal level and flag: preference 10 ranks before 5, while 5 against 5 gives
    // false both ways.
    return d->preference > other.d->preference;
}

bool ZoServiceOffer::allowAsDefault() const
{
    return d->allowAsDefault;
}

int ZoServiceOffer::preference() const
{
    return d->preference;
}

void ZoServiceOffer::setPreference(int p)
{
    d->preference = p;
}

ZoServicePtr ZoServiceOffer::service() const
{
    return d->service;
}

bool ZoServiceOffer::isValid() const
{
    return d->preference >= 0;
}

int ZoServiceOffer::mimeTypeInheritanceLevel() const
{
    return d->mimeTypeInheritanceLevel;
}

void ZoServiceOffer::setMimeTypeInheritanceLevel(int level)
{
    d->mimeTypeInheritanceLevel = level;
}

// Not an API header: applying and dropping the in-process store of user profiles.
#ifndef ZOSERVICETYPEPROFILE_P_H
#define ZOSERVICETYPEPROFILE_P_H

#include "zoservice_export.h"
#include "zoserviceoffer.h"

#include <QList>
#include <QString>

namespace ZoServiceTypeProfilePrivate
{
/*
 * The offers reordered by the type's profile: with a profile, a service listed with preference
 * 1 or more takes that preference, one listed with 0 or less is dropped and an unlisted one gets
 * 0; without a profile every offer keeps its preference. Inheritance levels become 0 and the
 * allow-as-default flag is the service's own. The result is stable-sorted by the offer ordering.
 */
ZOSERVICE_TESTS_EXPORT QList<ZoServiceOffer> applyProfile(const QList<ZoServiceOffer> &offers, const QString &serviceType);

// Drops every loaded profile, so that the next use reads the file again. Does nothing when the
// store was never created or is already gone at process exit.
ZOSERVICE_TESTS_EXPORT void clearProfiles();
}

#endif

#ifndef ZOSERVICETYPEPROFILE_H
#define ZOSERVICETYPEPROFILE_H

#include "zoservice.h"
#include "zoservice_export.h"

#include <QList>
#include <QString>

/*
 * The user's own order of the services offered for a service type, kept in
 * "servicetype_profilerc" (one group per service type; EntryN_Service / EntryN_Preference pairs,
 * a preference of 0 or less disabling the service). The file is read once per process into a
 * store guarded by a mutex and read again after this process writes it or the cache is closed;
 * changes other processes make are seen only then.
 */
class ZOSERVICE_EXPORT ZoServiceTypeProfile
{
public:
    // Whether the profile file has a group for the type, even an empty one.
    static bool hasProfile(const QString &serviceType);

    // Replaces the type's group in the user's file: `services` in the order given, the first
    // preferred most, then `disabledServices`, which the type's offers will leave out. Null
    // elements keep their place in the numbering but write nothing. An empty type name is
    // ignored; a failed write leaves the file as it was (the configuration layer warns).
    static void writeServiceTypeProfile(const QString &serviceType, const QList<ZoServicePtr> &services,
                                        const QList<ZoServicePtr> &disabledServices = QList<ZoServicePtr>());

    // Removes the type's group from the user's file; the type then has no profile in this process
    // (a group in a system configuration directory still applies once the store is read again).
    static void deleteServiceTypeProfile(const QString &serviceType);

private:
    ZoServiceTypeProfile() = delete;
};

#endif

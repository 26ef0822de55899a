/*
 * Holds the user's service preferences for each service type in one store per process and applies
 * them to lists of offers. Lookups lock the store, load it from the profile file if needed and
 * then search it. Writing goes to the file first and afterwards drops the stored data, either all
 * of it or the one type deleted. A hook installed during static initialization also empties the
 * store when the cache reader closes.
 */
#include "zoservicetypeprofile.h"
#include "zoservicetypeprofile_p.h"

#include "zoconfig.h"
#include "zoconfiggroup.h"
#include "zoservicetypefactory_p.h"
#include "zotraderoffers_p.h"

#include <QHash>
#include <QMap>
#include <QMutex>
#include <QMutexLocker>
#include <QRegularExpression>

#include <algorithm>

namespace
{
const QString profileFileName = QStringLiteral("servicetype_profilerc");
const QString numberOfEntriesKey = QStringLiteral("NumberOfEntries");

// serviceKey(2) gives "Entry2_Service". The pattern in entryIndices() must accept exactly what
// this builds, or written entries would not be found again.
QString serviceKey(int index)
{
    return QLatin1String("Entry") + QString::number(index) + QLatin1String("_Service");
}

QString preferenceKey(int index)
{
    return QLatin1String("Entry") + QString::number(index) + QLatin1String("_Preference");
}

// Storage id to preference, for one service type.
using PreferenceMap = QHash<QString, int>;

// `loaded` is separate from `profiles` because a file without groups leaves the map empty; without
// the flag it would be read again on each lookup.
struct ProfileStore {
    QMutex mutex;
    bool loaded = false;
    QHash<QString, PreferenceMap> profiles;

    // The caller holds the mutex.
    void ensureLoaded();
    // The caller holds the mutex. Both members are reset together: emptying the map alone would
    // make every type look as if it had no profile, since ensureLoaded() would not read the file
    // again.
    void clear()
    {
        profiles.clear();
        loaded = false;
    }
};

Q_GLOBAL_STATIC(ProfileStore, profileStore)

/*
 * The indices N below the group's NumberOfEntries that have an EntryN_Service key, ascending.
 * Taken from the keys the group has rather than by counting up to NumberOfEntries, so that a
 * hand-edited count of two billion costs nothing; the result is the same.
 */
QList<int> entryIndices(const ZoConfigGroup &group, int numberOfEntries)
{
    // Accepts numbers only in the form QString::number() writes. "Entry12_Service" matches,
    // "Entry01_Service" does not, because serviceKey(1) would then read a different key.
    static const QRegularExpression serviceKeyPattern(QStringLiteral("^Entry(0|[1-9][0-9]{0,9})_Service$"));
    QList<int> indices;
    const QStringList keys = group.keyList();
    for (const QString &key : keys) {
        const QRegularExpressionMatch match = serviceKeyPattern.match(key);
        if (!match.hasMatch()) {
            continue;
        }
        bool ok = false;
        // Ten digits can exceed an int (9999999999), so the number is compared as 64 bits and
        // narrowed only once it is below the count. With a count of 2, "Entry5_Service" is left
        // out; with a count of 0 or less, every entry is.
        const qlonglong index = match.captured(1).toLongLong(&ok);
        if (ok && index < numberOfEntries) {
            indices.append(int(index));
        }
    }
    // Numeric order is needed because keys sorted as text would put Entry10 before Entry2, and
    // ensureLoaded() lets the later index win for a repeated service.
    std::sort(indices.begin(), indices.end());
    indices.erase(std::unique(indices.begin(), indices.end()), indices.end());
    return indices;
}

void ProfileStore::ensureLoaded()
{
    if (loaded) {
        return;
    }
    // Set before reading, so a file that yields nothing is not tried again until clear() resets
    // the flag.
    loaded = true;
    const ZoConfig config(profileFileName, ZoConfig::CascadeConfig, QStandardPaths::GenericConfigLocation);
    const QStringList groups = config.groupList();
    for (const QString &serviceType : groups) {
        const ZoConfigGroup group = config.group(serviceType);
        const int numberOfEntries = group.readEntry(numberOfEntriesKey, 0);
        // Even a group without entries is a profile: it makes every offer an unlisted one.
        PreferenceMap &preferences = profiles[serviceType];
        const QList<int> indices = entryIndices(group, numberOfEntries);
        for (int index : indices) {
            const QString storageId = group.readEntry(serviceKey(index), QString());
            if (!storageId.isEmpty()) {
                // A missing preference key reads as 0, which applyProfile() treats as disabled.
                // For a storage id listed twice, insert() replaces the earlier value, so the
                // highest index counts.
                preferences.insert(storageId, group.readEntry(preferenceKey(index), 0));
            }
        }
    }
}

// The profile store is stale once the cache it was applied to goes away, and so are the offer
// sets the traders keep for the closing thread.
void clearProfilesWhenReaderCloses()
{
    ZoServiceTypeProfilePrivate::clearProfiles();
    ZoTraderOffers::forgetOfferedServices();
}

// Ties the hook to the lifetime of a static object: the destructor takes it out again, so the
// factory does not keep a pointer to the function after this object is gone.
struct ReaderClosedHookInstaller {
    ReaderClosedHookInstaller() { ZoServiceTypeFactory::setReaderClosedHook(clearProfilesWhenReaderCloses); }
    ~ReaderClosedHookInstaller() { ZoServiceTypeFactory::setReaderClosedHook(nullptr); }
};
const ReaderClosedHookInstaller readerClosedHookInstaller;
}

// ---------------------------------------------------------------------------------------------
// Lookups

bool ZoServiceTypeProfile::hasProfile(const QString &serviceType)
{
    ProfileStore *store = profileStore();
    // The store is null once destroyed at process exit; types then count as having no profile.
    if (!store) {
        return false;
    }
    QMutexLocker locker(&store->mutex);
    store->ensureLoaded();
    return store->profiles.contains(serviceType);
}

QList<ZoServiceOffer> ZoServiceTypeProfilePrivate::applyProfile(const QList<ZoServiceOffer> &offers,
                                                                const QString &serviceType)
{
    // Copied out under the lock so that the offers are built without holding it.
    bool hasMap = false;
    PreferenceMap preferences;
    if (ProfileStore *store = profileStore()) {
        QMutexLocker locker(&store->mutex);
        store->ensureLoaded();
        const auto it = store->profiles.constFind(serviceType);
        if (it != store->profiles.constEnd()) {
            hasMap = true;
            preferences = it.value();
        }
    }

    QList<ZoServiceOffer> result;
    result.reserve(offers.size());
    for (const ZoServiceOffer &offer : offers) {
        const ZoServicePtr service = offer.service();
        if (!service) {
            continue;
        }
        int preference = offer.preference();
        // With a profile of A = 2 and B = 0, offers A (10), B (8) and C (5) become A (2) and C
        // (0), and B is dropped. A profile with no entries still sets hasMap, so all three would
        // get 0 instead of keeping 10, 8 and 5.
        if (hasMap) {
            const auto it = preferences.constFind(service->storageId());
            if (it == preferences.constEnd()) {
                preference = 0;
            } else if (it.value() > 0) {
                preference = it.value();
            } else {
                continue;
            }
        }
        result.append(ZoServiceOffer(service, preference, 0, service->allowAsDefault()));
    }
    // Offers that compare equal keep the order they came in.
    std::stable_sort(result.begin(), result.end());
    return result;
}

void ZoServiceTypeProfilePrivate::clearProfiles()
{
    // Tested before profileStore() is called, because that call would create the store just to
    // empty it.
    if (!profileStore.exists() || profileStore.isDestroyed()) {
        return;
    }
    ProfileStore *store = profileStore();
    QMutexLocker locker(&store->mutex);
    store->clear();
}

// ---------------------------------------------------------------------------------------------
// Writing

void ZoServiceTypeProfile::writeServiceTypeProfile(const QString &serviceType, const QList<ZoServicePtr> &services,
                                                   const QList<ZoServicePtr> &disabledServices)
{
    if (serviceType.isEmpty()) {
        return;
    }
    ZoConfig config(profileFileName, ZoConfig::SimpleConfig, QStandardPaths::GenericConfigLocation);
    // Clears the old entries first. Otherwise an old entry could show through at an index that a
    // null element leaves unwritten.
    config.deleteGroup(serviceType);
    ZoConfigGroup group = config.group(serviceType);
    // This is the upper bound for indices, not the number of entries written, so nulls count. For
    // services A, null, B and disabled C it is 4, with A at index 0 (preference 3), B at 2
    // (preference 1) and C at 3 (preference 0).
    group.writeEntry(numberOfEntriesKey, services.count() + disabledServices.count());

    // Null elements still take an index, so the numbering follows the lists as given.
    int index = 0;
    for (const ZoServicePtr &service : services) {
        if (service) {
            group.writeEntry(serviceKey(index), service->storageId());
            // Counts down to 1 for the last service, so every service in this list stays above 0,
            // the value that disables.
            group.writeEntry(preferenceKey(index), services.count() - index);
        }
        ++index;
    }
    for (const ZoServicePtr &service : disabledServices) {
        if (service) {
            group.writeEntry(serviceKey(index), service->storageId());
            group.writeEntry(preferenceKey(index), 0);
        }
        ++index;
    }
    // The file is written before the store is dropped; the other way round, another thread could
    // load the old contents in between and keep them.
    config.sync();
    ZoServiceTypeProfilePrivate::clearProfiles();
}

void ZoServiceTypeProfile::deleteServiceTypeProfile(const QString &serviceType)
{
    if (serviceType.isEmpty()) {
        return;
    }
    ZoConfig config(profileFileName, ZoConfig::SimpleConfig, QStandardPaths::GenericConfigLocation);
    config.deleteGroup(serviceType);
    config.sync();
    if (!profileStore.exists() || profileStore.isDestroyed()) {
        return;
    }
    ProfileStore *store = profileStore();
    QMutexLocker locker(&store->mutex);
    // Only this type is dropped and the other profiles stay loaded. If the store has not been
    // loaded yet, there is nothing to remove and the next load reads the changed file.
    store->profiles.remove(serviceType);
}

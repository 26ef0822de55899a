#include "zobuildvarnex_p.h"
#include "zobuildmenu_p.h"
#include "zoctimefactory_p.h"
#include "zodirstamp_p.h"
#include "zodirwalk_p.h"
#include "zomimetypefactory.h"
#include "zoservice.h"
#include "zoservicelogging_p.h"
#include "zoservicetype.h"
#include "zostandardpaths_p.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QSet>
#include <QStandardPaths>

#include <algorithm>

using namespace ZoBuild;

namespace
{
// A directory's stamp as the staleness check computes it (the same walk, so that the two agree):
// its newest modification time, its subdirectories' included where the directory rule makes it
// a tree; 0 when it does not exist.
qint64 directoryStamp(const QString &dir)
{
    return qMax<qint64>(0, ZoDirStamp::newestDirTime(dir, ZoDirStamp::isTreeDirectory(dir)));
}

// The scan names files relative to their resource directory; some factories record the full
// path of the file they read (service types do). Such an entry is found again under the path
// relative to the resource directory; which copy of the file won is covered by the resource
// hash, which sums all copies.
QString reuseKey(const QString &entryPath, const ZoVarnexFactory::ResourceSpecList &resources)
{
    if (QDir::isRelativePath(entryPath)) {
        return entryPath;
    }
    for (const ZoVarnexFactory::ResourceSpec &resourceSpec : resources) {
        const QString marker = QLatin1Char('/') + resourceSpec.subdir + QLatin1Char('/');
        const int index = entryPath.lastIndexOf(marker);
        if (index >= 0) {
            return entryPath.mid(index + marker.length());
        }
    }
    return entryPath;
}
}

bool ZoBuildVarnexPrivate::scanSources()
{
    entryMaps.assign(factories.size(), EntryMap());
    EntryMap *serviceMap = nullptr;
    for (size_t i = 0; i < factories.size(); ++i) {
        if (oldEntryLists) {
            const ZoVarnexEntryList old = oldEntryLists->value(factories[i]->factoryTypeId());
            entryMaps[i].reserve(old.size());
            for (const ZoVarnexEntryPtr &entry : old) {
                entryMaps[i].insert(reuseKey(entry->entryPath(), *factories[i]->resourceList()), entry);
            }
        }
        if (factories[i] == serviceFactory) {
            serviceMap = &entryMaps[i];
        } else if (factories[i] == groupFactory) {
            groupEntryMap = &entryMaps[i];
        }
    }

    const QStringList resourceDirs = ZoBuildVarnex::factoryResourceDirs();
    for (const QString &dir : resourceDirs) {
        resourceDirStamps.insert(dir, directoryStamp(dir));
    }
    const QStringList extraFiles = ZoBuildVarnex::factoryExtraFiles();
    for (const QString &file : extraFiles) {
        extraFileStamps.insert(file, statPath(file).mtimeMsecs);
    }

    QMap<QString, QByteArray> subdirs;
    for (ZoVarnexFactory *factory : factories) {
        for (const ZoVarnexFactory::ResourceSpec &resourceSpec : *factory->resourceList()) {
            subdirs.insert(resourceSpec.subdir, resourceSpec.resource);
        }
    }

    timestampsFactory = new ZoCTimeFactory(q);
    factories.push_back(timestampsFactory);

    for (auto it = subdirs.constBegin(); it != subdirs.constEnd(); ++it) {
        scanSubdirectory(it.key(), it.value());
    }

    currentResource = "apps";
    currentSubdir = ApplicationsSubdir;
    currentEntryMap = serviceMap;
    phaseDone("files");
    runMenuStep();
    phaseDone("menu");

    if (oldTimestamps && !oldTimestamps->isEmpty()) {
        qCDebug(ZOSERVICE_VARNEX) << "Still in time dict:";
        qCDebug(ZOSERVICE_VARNEX) << oldTimestamps->keys();
    }
    entryMaps.clear();
    currentEntryMap = nullptr;
    finishReadAhead();
    prefetched.clear();
    prefetchFactory = nullptr;
    return !menuTestMode;
}

void ZoBuildVarnexPrivate::scanSubdirectory(const QString &subdir, const QByteArray &resource)
{
    currentSubdir = subdir;
    currentResource = resource;

    QStringList dirs = ZoStandardPaths::locateAll(QStandardPaths::GenericDataLocation, subdir,
                                                  QStandardPaths::LocateDirectory);
    const QString embedded = QLatin1String(":/") + subdir;
    if (QFileInfo(embedded).isDir()) {
        dirs.append(embedded);
    }
    qCDebug(ZOSERVICE_VARNEX) << "Looking for subdir" << subdir << "=>" << dirs;

    // A name found in several directories is handled once: the factories and the resource hash
    // resolve it across all of them.
    // The directories are listed by the rule the staleness check walks them by: hidden entries
    // and whatever lies below a hidden directory are no sources.
    QSet<QString> found;
    for (const QString &dir : qAsConst(dirs)) {
        const QStringList files = ZoDirWalk::filesBelow(dir);
        for (const QString &file : files) {
            found.insert(file);
        }
    }
    // In name order, so that the entries and so the file come out the same in every build.
    QStringList names(found.cbegin(), found.cend());
    std::sort(names.begin(), names.end());

    for (size_t i = 0; i < factories.size(); ++i) {
        ZoVarnexFactory *factory = factories[i];
        currentEntryMap = i < entryMaps.size() ? &entryMaps[i] : nullptr;
        for (const ZoVarnexFactory::ResourceSpec &resourceSpec : *factory->resourceList()) {
            if (resourceSpec.resource != currentResource) {
                continue;
            }
            QStringList matching;
            for (const QString &name : qAsConst(names)) {
                if (name.endsWith(resourceSpec.extension)) {
                    matching.append(name);
                }
            }
            // Only service files are parsed ahead; the other factories' files are cheap to
            // read, and their entries are made on this thread.
            prefetch(factory, matching, factory == serviceFactory);
            for (const QString &name : qAsConst(names)) {
                if (!name.endsWith(resourceSpec.extension)) {
                    continue;
                }
                if (const ZoVarnexEntryPtr entry = makeEntry(factory, name)) {
                    factory->addEntry(entry);
                    if (factory == serviceTypeFactory) {
                        ++stats.serviceTypes;
                    }
                }
            }
        }
    }
}

void ZoBuildVarnexPrivate::runMenuStep()
{
    ZoBuildMenu::Context context;
    context.builder = q;
    context.serviceFactory = serviceFactory;
    context.groupFactory = groupFactory;
    context.timestamps = timestampsFactory;
    context.oldTimestamps = oldEntryLists ? oldTimestamps.get() : nullptr;
    context.oldGroups = oldEntryLists ? groupEntryMap : nullptr;
    context.resource = currentResource;
    context.traceId = traceId;
    context.menuTestMode = menuTestMode;
    const QStringList watched = ZoBuildMenu::run(context);
    for (QString dir : watched) {
        if (dir.endsWith(QLatin1Char('/'))) {
            dir.chop(1);
        }
        if (!resourceDirStamps.contains(dir)) {
            resourceDirStamps.insert(dir, directoryStamp(dir));
        }
    }
}

ZoVarnexEntryPtr ZoBuildVarnexPrivate::makeEntry(ZoVarnexFactory *factory, const QString &file)
{
    Prefetched ahead = takePrefetched(factory, file);
    quint32 stamp = timestampsFactory ? timestampsFactory->timestamp(file, currentResource) : 0;
    if (stamp == 0) {
        stamp = ahead.stamp != 0 ? ahead.stamp : ZoBuildVarnex::calcResourceHash(currentSubdir, file);
        if (stamp == 0) {
            return ZoVarnexEntryPtr();
        }
    }
    if (ahead.stamp != stamp) {
        // Read ahead under another stamp (the file was met before in this build): not used.
        ahead = Prefetched();
    }

    ZoVarnexEntryPtr entry;
    if (oldEntryLists && oldTimestamps) {
        const auto old = oldTimestamps->find(ZoCTimeFactory::key(file, currentResource));
        const quint32 oldStamp = old == oldTimestamps->end() ? 0 : old.value();
        const bool traced = file.contains(QLatin1String("fake"));
        if (traced) {
            qCDebug(ZOSERVICE_VARNEX) << "m_ctimeDict->ctime(" << file << ") = " << oldStamp << "compared with"
                                      << stamp;
        }
        if (stamp == oldStamp) {
            if (currentEntryMap) {
                entry = currentEntryMap->value(file);
            }
            if (traced) {
                qCDebug(ZOSERVICE_VARNEX) << "reusing (and removing) old entry for:" << file << "entry=" << bool(entry);
            }
            oldTimestamps->erase(old);
        } else if (oldStamp != 0) {
            oldTimestamps->erase(old);
            qCDebug(ZOSERVICE_VARNEX) << "modified:" << file;
        } else {
            qCDebug(ZOSERVICE_VARNEX) << "new:" << file;
        }
    }
    if (timestampsFactory) {
        timestampsFactory->addTimestamp(file, currentResource, stamp);
    }

    if (entry) {
        ++stats.reusedEntries;
        // Offer positions are computed anew by every build; a taken-over type must not keep the
        // position of the previous file's table.
        if (entry->isType(EntryTypeServiceType)) {
            static_cast<ZoServiceType *>(entry.data())->setServiceOffersOffset(-1);
        } else if (entry->isType(EntryTypeMimeType)) {
            static_cast<ZoMimeTypeFactory::MimeTypeEntry *>(entry.data())->setServiceOffersOffset(-1);
        }
    } else {
        ++stats.parsedFiles;
        entry = ahead.parsed ? ahead.entry : ZoVarnexEntryPtr(factory->createEntry(file));
        if (!entry) {
            return ZoVarnexEntryPtr();
        }
    }
    return entry->isValid() ? entry : ZoVarnexEntryPtr();
}

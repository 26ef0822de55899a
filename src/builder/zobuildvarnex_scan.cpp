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
// a tree; 0 when it does not exist. The subdirectories the walk met go to `subdirs`, so that the
// check need not list the tree's directories again to find them.
qint64 directoryStamp(const QString &dir, QMap<QString, QMap<QString, QStringList>> &subdirs)
{
    ZoDirStamp::KnownSubdirectories met;
    const qint64 stamp = qMax<qint64>(0, ZoDirStamp::newestDirTime(dir, ZoDirStamp::isTreeDirectory(dir), &met));
    if (!met.isEmpty()) {
        subdirs.insert(dir, met);
    }
    return stamp;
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
        resourceDirStamps.insert(dir, directoryStamp(dir, resourceSubdirectories));
    }
    // Listed after their stamps were taken, as every source is read after them: a change made
    // meanwhile shows at the next check.
    menuListings = ZoBuildMenu::listApplicationDirectories();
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

    const ZoPreviousStamps *previousStamps = readyStamps();
    if (previousStamps && ZOSERVICE_VARNEX().isDebugEnabled()) {
        // The files of the previous build that this one did not meet (deleted since): the
        // previous stamps without a stamp of this build.
        QStringList unseen;
        const QStringList keys = previousStamps->keys();
        for (const QString &key : keys) {
            const int separator = key.indexOf(QLatin1Char('|'));
            if (separator < 0 || timestampsFactory->timestamp(key.mid(separator + 1), key.left(separator).toLatin1()) == 0) {
                unseen.append(key);
            }
        }
        if (!unseen.isEmpty()) {
            std::sort(unseen.begin(), unseen.end());
            qCDebug(ZOSERVICE_VARNEX) << "Still in time dict:";
            qCDebug(ZOSERVICE_VARNEX) << unseen;
        }
    }
    entryMaps.clear();
    currentEntryMap = nullptr;
    groupEntryMap = nullptr;
    finishReadAhead();
    prefetched.clear();
    prefetchFactory = nullptr;
    dropPreviousFile();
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
    // The applications are nearly all of the services: from here on all of the previous file is
    // in (it is read while the other files are, and takes less time than they do).
    awaitPreviousFile();
    ZoBuildMenu::Context context;
    context.builder = q;
    context.serviceFactory = serviceFactory;
    context.groupFactory = groupFactory;
    context.timestamps = timestampsFactory;
    const bool incremental = readyStamps() != nullptr;
    context.oldTimestamps = incremental ? &previousLoad->menuStamps : nullptr;
    context.oldGroups = incremental ? groupEntryMap : nullptr;
    context.resource = currentResource;
    context.traceId = traceId;
    context.menuTestMode = menuTestMode;
    context.listings = std::move(menuListings);
    context.disposal = &menuDisposal;
    const QStringList watched = ZoBuildMenu::run(context);
    for (QString dir : watched) {
        if (dir.endsWith(QLatin1Char('/'))) {
            dir.chop(1);
        }
        if (!resourceDirStamps.contains(dir)) {
            resourceDirStamps.insert(dir, directoryStamp(dir, resourceSubdirectories));
        }
    }
}


ZoVarnexEntryPtr ZoBuildVarnexPrivate::makeEntry(ZoVarnexFactory *factory, const QString &file)
{
    Prefetched ahead = takePrefetched(factory, file);
    // The stamp recorded when this build met the file before, else its stamp now, recorded.
    auto stampNow = [&ahead, this, &file]() {
        return ahead.stamp != 0 ? ahead.stamp : ZoBuildVarnex::calcResourceHash(currentSubdir, file);
    };
    const quint32 stamp =
        timestampsFactory ? timestampsFactory->timestampOrAdd(file, currentResource, stampNow) : stampNow();
    if (stamp == 0) {
        return ZoVarnexEntryPtr();
    }
    if (ahead.stamp != stamp) {
        // Read ahead under another stamp (the file was met before in this build): not used.
        ahead = Prefetched();
    }

    ZoVarnexEntryPtr entry;
    // Before the previous file is read, every file is parsed, as in a full build.
    if (const ZoPreviousStamps *previousStamps = readyStamps()) {
        // The previous stamps stay as they are: what this build did not meet is found at the
        // end, against this build's stamps.
        const quint32 oldStamp = ahead.oldStampKnown ? ahead.oldStamp : previousStamps->value(file, currentResource);
        const bool traced = file.contains(QLatin1String("fake"));
        if (traced) {
            qCDebug(ZOSERVICE_VARNEX) << "m_ctimeDict->ctime(" << file << ") = " << oldStamp << "compared with"
                                      << stamp;
        }
        if (stamp == oldStamp) {
            // A file parsed ahead (before the previous file was in) keeps its parse.
            if (!ahead.parsed) {
                entry = previousEntry(factory, file, ahead.readBack ? ahead.entry : ZoVarnexEntryPtr());
            }
            if (traced) {
                qCDebug(ZOSERVICE_VARNEX) << "reusing (and removing) old entry for:" << file << "entry=" << bool(entry);
            }
        } else if (oldStamp != 0) {
            qCDebug(ZOSERVICE_VARNEX) << "modified:" << file;
        } else {
            qCDebug(ZOSERVICE_VARNEX) << "new:" << file;
        }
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
            if (ahead.parsed && ahead.hiddenKnown) {
                lastMissedFile = file;
                lastMissedHidden = ahead.hidden ? 1 : 0;
            }
            return ZoVarnexEntryPtr();
        }
    }
    return entry->isValid() ? entry : ZoVarnexEntryPtr();
}

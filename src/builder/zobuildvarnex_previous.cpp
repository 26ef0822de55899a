#include "zobuildvarnex_p.h"
#include "zoctimefactory_p.h"
#include "zoservice.h"
#include "zoservicelogging_p.h"
#include "zovarnexaccess_p.h"
#include "zovarnexformat_p.h"
#include "zovarnexreader_p.h"

#include <QDataStream>
#include <QHash>

#include <functional>
#include <vector>

using namespace ZoBuild;

bool ZoBuildVarnexPrivate::loadPreviousFile()
{
    ZoVarnex *db = ZoVarnex::self();
    if (!db || ZoVarnexAccess::wasFoundDamaged(db)) {
        // That file was found damaged once; nothing of it is trusted.
        return false;
    }
    // The timestamps decide what may be taken over; a file without them (or with a damaged
    // table) gives nothing to compare against, so everything is parsed again.
    auto *ctime = new ZoCTimeFactory(db);
    bool ok = false;
    ZoCTimeFactory::Table table;
    if (ctime->stream()) {
        table = ctime->loadTimestamps(&ok);
    }
    db->factories()->removeOne(ctime);
    delete ctime;
    if (!ok) {
        return false;
    }

    // The offset lists are read here instead of through allEntries(), so that the mapped pages
    // can be released every so often while the entries are read.
    constexpr int ReleasePagesEvery = 2048;
    auto readAll = [db](ZoVarnexFactory *factory, ZoVarnexEntryList &out,
                            const std::function<ZoVarnexEntryPtr(int)> &read = {}) {
        QDataStream *str = factory ? factory->stream() : nullptr;
        std::vector<qint32> offsets;
        if (!str || ZoVarnexFormat::readEntryList(*str, factory->entryListOffset(), offsets) != ZoVarnexFormat::EntryListStatus::Ok) {
            return;
        }
        const size_t count = offsets.size();
        out.reserve(int(count));
        int sinceRelease = 0;
        for (size_t i = 0; i < count; ++i) {
            const qint32 offset = offsets[i];
            // The pages read so far go back now and then, so that the mapping never adds the
            // previous file's size to the entries being built from it.
            if (++sinceRelease == ReleasePagesEvery) {
                ZoVarnexAccess::releaseMappedPages(db);
                sinceRelease = 0;
            }
            if (read) {
                if (ZoVarnexEntryPtr entry = read(offset)) {
                    out.append(entry);
                }
            } else if (ZoVarnexEntry *entry = factory->createEntry(offset)) {
                out.append(ZoVarnexEntryPtr(entry));
            }
        }
    };

    auto lists = std::make_unique<QHash<int, ZoVarnexEntryList>>();
    readAll(ZoVarnexAccess::serviceTypeFactory(db), (*lists)[FactoryServiceType]);
    readAll(ZoVarnexAccess::mimeTypeFactory(db), (*lists)[FactoryMimeType]);
    ZoServiceGroupFactory *groups = ZoVarnexAccess::serviceGroupFactory(db);
    readAll(groups, (*lists)[FactoryServiceGroup], [groups](int offset) {
        return ZoVarnexEntryPtr(groups->groupWithoutChildren(offset).data());
    });
    readAll(ZoVarnexAccess::serviceFactory(db), (*lists)[FactoryService]);
    if (ZoVarnexAccess::wasFoundDamaged(db)) {
        return false;
    }
    // Everything taken over now lives in the entries; the previous file's pages would only
    // add its size to the build's memory.
    ZoVarnexAccess::releaseMappedPages(db);
    int loaded = 0;
    for (const ZoVarnexEntryList &list : *lists) {
        loaded += list.size();
    }
    qCDebug(ZOSERVICE_VARNEX) << "Previous file:" << loaded << "entries," << table.size() << "timestamps";
    oldEntryLists = std::move(lists);
    oldTimestamps.reset(new ZoCTimeFactory::Table(table));
    return true;
}

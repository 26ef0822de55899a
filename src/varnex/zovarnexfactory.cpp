#include "zovarnexfactory.h"
#include "zovarnex.h"
#include "zovarnexdict.h"
#include "zovarnexentry_p.h"
#include "zokeysort_p.h"
#include "zoparallel_p.h"
#include "zovarnexformat_p.h"
#include "zovarnexreader_p.h"
#include "zoservicelogging_p.h"
#include "zostandardpaths_p.h"

#include <QBuffer>
#include <QDataStream>
#include <QIODevice>
#include <QStandardPaths>
#include <QThread>

#include <atomic>
#include <memory>
#include <thread>
#include <algorithm>
#include <utility>
#include <vector>

namespace
{
// Format limit of one factory's entry offset list.
// Entries that save independently are rendered on a few threads from this many on, each thread
// taking runs of entries, at most a window of runs ahead of the one being written.
constexpr size_t ParallelSaveEntries = 4096;
constexpr size_t SaveRunEntries = 64;
constexpr size_t SaveWindowRuns = 24;
constexpr unsigned MaxSaveThreads = 8;
}

class ZoVarnexFactoryPrivate
{
public:
    ZoVarnexFactory::ResourceSpecList resourceList;
    std::unique_ptr<ZoVarnexEntryDict> entryDict;
    QDataStream *stream = nullptr;
    ZoVarnex *owner = nullptr;
    int offset = 0;
    int dictionaryOffset = 0;
    int firstEntryOffset = 0;
    int entryListOffset = 0;
    std::unique_ptr<ZoVarnexDict> dict;
    bool entriesSaveIndependently = false;
    std::vector<ZoVarnexEntry *> entryOrder;
    // Counts the changes of the table, so that an order handed in before a change is not used.
    quint64 changes = 0;
    quint64 entryOrderChanges = 0;

    // Writes the entries in order; their positions come back in the same order.
    std::vector<qint32> saveEntries(QDataStream &str, const std::vector<ZoVarnexEntry *> &entries);
};

// ---------------------------------------------------------------------------------------------
// Construction

ZoVarnexFactory::ZoVarnexFactory(ZoVarnexFactoryId id, ZoVarnex *owner)
    : d(new ZoVarnexFactoryPrivate)
{
    d->owner = owner;
    if (owner && !owner->isBuilding()) {
        QDataStream *str = owner->findFactory(id);
        if (str) {
            d->offset = int(str->device()->pos());
            ZoVarnexFormat::FactoryHeader header;
            if (ZoVarnexFormat::readFactoryHeader(*str, header)) {
                d->stream = str;
                d->dictionaryOffset = header.dictionaryOffset;
                d->firstEntryOffset = header.firstEntryOffset;
                d->entryListOffset = header.entryListOffset;
                d->dict.reset(new ZoVarnexDict(str, header.dictionaryOffset));
                // The subclass constructor reads the fields of its kind from behind the header.
                ZoVarnexReader::begin(*str, ZoVarnexFormat::factoryFieldsPosition(d->offset));
                owner->addFactory(this);
                return;
            }
            qCWarning(ZOSERVICE_VARNEX) << "Damaged header of factory" << int(id) << "at offset" << d->offset;
            ZoVarnex::flagError();
            d->offset = 0;
        }
    }
    d->entryDict.reset(new ZoVarnexEntryDict);
    d->dict.reset(new ZoVarnexDict);
    if (owner) {
        owner->addFactory(this);
    }
}

ZoVarnexFactory::~ZoVarnexFactory() = default;

void ZoVarnexFactory::virtual_hook(int, void *)
{
}

// ---------------------------------------------------------------------------------------------
// Lookups

int ZoVarnexFactory::offset() const
{
    return d->offset;
}

int ZoVarnexFactory::dictionaryOffset() const
{
    return d->dictionaryOffset;
}

int ZoVarnexFactory::firstEntryOffset() const
{
    return d->firstEntryOffset;
}

int ZoVarnexFactory::entryListOffset() const
{
    return d->entryListOffset;
}

const ZoVarnexFactory::ResourceSpecList *ZoVarnexFactory::resourceList() const
{
    return &d->resourceList;
}

ZoVarnexFactory::ResourceSpecList *ZoVarnexFactory::resourceList()
{
    return &d->resourceList;
}

ZoVarnexDict *ZoVarnexFactory::varnexDict() const
{
    return d->dict.get();
}

bool ZoVarnexFactory::isEmpty() const
{
    return d->firstEntryOffset == d->entryListOffset;
}

QDataStream *ZoVarnexFactory::stream() const
{
    return d->stream;
}

ZoVarnexEntryDict *ZoVarnexFactory::entryDict() const
{
    return d->entryDict.get();
}

ZoVarnex *ZoVarnexFactory::owner() const
{
    return d->owner;
}

void ZoVarnexFactory::setEntriesSaveIndependently(bool independent)
{
    d->entriesSaveIndependently = independent;
}

QStringList ZoVarnexFactory::allDirectories(const QString &subdir)
{
    QStringList result;
    const QStringList roots = ZoStandardPaths::standardLocations(QStandardPaths::GenericDataLocation);
    result.reserve(roots.size());
    for (const QString &root : roots) {
        result.append(root + QLatin1Char('/') + subdir);
    }
    return result;
}

ZoVarnexEntryList ZoVarnexFactory::allEntries()
{
    ZoVarnexEntryList list;
    QDataStream *str = d->stream;
    if (!str) {
        return list;
    }
    std::vector<qint32> offsets;
    switch (ZoVarnexFormat::readEntryList(*str, d->entryListOffset, offsets)) {
    case ZoVarnexFormat::EntryListStatus::Ok:
        break;
    case ZoVarnexFormat::EntryListStatus::Damaged:
        qCWarning(ZOSERVICE_VARNEX) << "Damaged entry list of factory" << int(factoryTypeId()) << "at offset"
                                    << d->entryListOffset;
        ZoVarnex::flagError();
        return list;
    case ZoVarnexFormat::EntryListStatus::TooLong:
        qCWarning(ZOSERVICE_VARNEX) << QThread::currentThread() << "error detected in factory"
                                    << static_cast<const void *>(this);
        ZoVarnex::flagError();
        return list;
    }
    // Reading an entry moves the stream, so all offsets come first.
    list.reserve(int(offsets.size()));
    for (qint32 entryOffset : offsets) {
        if (ZoVarnexEntry *entry = createEntry(entryOffset)) {
            list.append(ZoVarnexEntryPtr(entry));
        }
    }
    return list;
}

// ---------------------------------------------------------------------------------------------
// Building

void ZoVarnexFactory::addEntry(const ZoVarnexEntryPtr &entry)
{
    if (!d->entryDict || !d->dict || !entry) {
        return;
    }
    const QString key = entry->storageId();
    if (d->entryDict->value(key)) {
        removeEntry(key);
    }
    d->entryDict->insert(key, entry);
    d->dict->add(key, entry);
    ++d->changes;
}

void ZoVarnexFactory::removeEntry(const QString &name)
{
    if (!d->entryDict || !d->dict) {
        return;
    }
    d->entryDict->remove(name);
    d->dict->remove(name);
    ++d->changes;
}

void ZoVarnexFactory::saveHeader(QDataStream &str)
{
    ZoVarnexFormat::FactoryHeader header;
    header.dictionaryOffset = d->dictionaryOffset;
    header.firstEntryOffset = d->firstEntryOffset;
    header.entryListOffset = d->entryListOffset;
    ZoVarnexFormat::writeFactoryHeader(str, d->offset, header);
}

std::vector<qint32> ZoVarnexFactoryPrivate::saveEntries(QDataStream &str, const std::vector<ZoVarnexEntry *> &entries)
{
    std::vector<qint32> offsets(entries.size());
    const unsigned threads = ZoParallel::threadCount(MaxSaveThreads);
    if (!entriesSaveIndependently || entries.size() < ParallelSaveEntries || threads < 2) {
        // Each entry is rendered into memory and leaves in one write, instead of one device
        // write per value (a menu group holds tens of thousands of paths). Entries that do not
        // save independently may refer to the ones before them, so each is placed before the
        // next one is rendered.
        QByteArray bytes;
        ZoVarnexFormat::MemoryStream out(bytes, str);
        QIODevice *device = str.device();
        for (size_t i = 0; i < entries.size(); ++i) {
            out.restart();
            entries[i]->save(out.stream());
            if (out.stream().status() != QDataStream::Ok) {
                // An entry that could not give its record (a build's record set aside and not
                // read back) fails the file.
                str.setStatus(QDataStream::WriteFailed);
                return offsets;
            }
            if (ZoVarnexEntryPrivate *entry = entries[i]->d_ptr) {
                entry->mOffset = ZoVarnexFormat::placedOffset(device->pos(), entry->mOffset);
            }
            offsets[i] = qint32(entries[i]->offset());
            str.writeRawData(bytes.constData(), bytes.size());
        }
        return offsets;
    }
    // Each run of entries is rendered into a buffer of its own through a stream like `str`;
    // an entry then records its place in that buffer, which becomes its place in the file once
    // the runs before it are written. The bytes are those of saving one entry after the other.
    // The threads take the runs in order, at most a window of them ahead of the last one
    // written (which bounds the memory held in buffers); the building thread writes each run as
    // soon as it is rendered and renders while it waits.
    QIODevice *device = str.device();
    const size_t runCount = (entries.size() + SaveRunEntries - 1) / SaveRunEntries;
    std::vector<QByteArray> buffers(SaveWindowRuns);
    std::unique_ptr<std::atomic<bool>[]> rendered(new std::atomic<bool>[runCount]);
    for (size_t run = 0; run < runCount; ++run) {
        rendered[run].store(false, std::memory_order_relaxed);
    }
    std::atomic<size_t> next(0);
    std::atomic<size_t> written(0);
    std::atomic<bool> failed(false);
    // Renders run `run` once its buffer is free again.
    auto render = [&](size_t run) {
        while (run >= written.load(std::memory_order_acquire) + SaveWindowRuns) {
            std::this_thread::yield();
        }
        if (!failed.load(std::memory_order_relaxed)) {
            QByteArray &bytes = buffers[run % SaveWindowRuns];
            bytes.resize(0);
            ZoVarnexFormat::MemoryStream out(bytes, str);
            const size_t end = std::min(entries.size(), (run + 1) * SaveRunEntries);
            for (size_t i = run * SaveRunEntries; i < end; ++i) {
                entries[i]->save(out.stream());
            }
            if (out.stream().status() != QDataStream::Ok) {
                failed.store(true);
            }
        }
        rendered[run].store(true, std::memory_order_release);
    };
    // A run that can be rendered without waiting, claimed; runCount for none.
    auto claimReady = [&]() -> size_t {
        size_t run = next.load(std::memory_order_relaxed);
        while (run < runCount && run < written.load(std::memory_order_acquire) + SaveWindowRuns) {
            if (next.compare_exchange_weak(run, run + 1)) {
                return run;
            }
        }
        return runCount;
    };
    ZoParallel::run(std::min<size_t>(threads, runCount), [&](unsigned worker) {
        if (worker != 0) {
            for (size_t run = next++; run < runCount; run = next++) {
                render(run);
            }
            return;
        }
        for (size_t run = 0; run < runCount; ++run) {
            while (!rendered[run].load(std::memory_order_acquire)) {
                const size_t other = claimReady();
                if (other < runCount) {
                    render(other);
                } else {
                    std::this_thread::yield();
                }
            }
            if (!failed.load(std::memory_order_relaxed)) {
                const qint64 runPosition = device->pos();
                const size_t end = std::min(entries.size(), (run + 1) * SaveRunEntries);
                for (size_t i = run * SaveRunEntries; i < end; ++i) {
                    if (ZoVarnexEntryPrivate *entry = entries[i]->d_ptr) {
                        entry->mOffset = ZoVarnexFormat::placedOffset(runPosition, entry->mOffset);
                        offsets[i] = entry->mOffset;
                    }
                }
                const QByteArray &bytes = buffers[run % SaveWindowRuns];
                str.writeRawData(bytes.constData(), bytes.size());
            }
            written.store(run + 1, std::memory_order_release);
        }
    });
    if (failed.load()) {
        str.setStatus(QDataStream::WriteFailed);
    }
    return offsets;
}

void ZoVarnexFactory::setEntryOrder(std::vector<ZoVarnexEntry *> entries)
{
    d->entryOrder = std::move(entries);
    d->entryOrderChanges = d->changes;
}

void ZoVarnexFactory::save(QDataStream &str)
{
    if (!d->entryDict || !d->dict) {
        return;
    }
    d->offset = int(str.device()->pos());
    d->dictionaryOffset = 0;
    // Reserves the header block; rewritten below with the final offsets.
    saveHeader(str);

    d->firstEntryOffset = int(str.device()->pos());
    std::vector<ZoVarnexEntry *> entries;
    entries.reserve(size_t(d->entryDict->size()));
    if (d->entryOrderChanges == d->changes && d->entryOrder.size() == size_t(d->entryDict->size())) {
        entries = std::move(d->entryOrder);
    } else {
        // In key order, whatever order the hash gives: two builds of one tree write the same bytes.
        std::vector<std::pair<const QString *, ZoVarnexEntry *>> byKey;
        byKey.reserve(size_t(d->entryDict->size()));
        for (auto it = d->entryDict->constBegin(); it != d->entryDict->constEnd(); ++it) {
            byKey.emplace_back(&it.key(), it.value().data());
        }
        for (size_t i : ZoKeySort::order(byKey, [](const auto &pair) -> const QString & { return *pair.first; })) {
            entries.push_back(byKey[i].second);
        }
    }
    d->entryOrder.clear();
    const std::vector<qint32> offsets = d->saveEntries(str, entries);

    d->entryListOffset = int(str.device()->pos());
    ZoVarnexFormat::writeEntryList(str, offsets);

    d->dictionaryOffset = int(str.device()->pos());
    d->dict->save(str);

    const qint64 endOfFactory = str.device()->pos();
    saveHeader(str);
    str.device()->seek(endOfFactory);
}

#include "zobuildvarnex_p.h"
#include "zoctimefactory_p.h"
#include "zoparallel_p.h"
#include "zoservice.h"
#include "zoservicefactory.h"
#include "zoservicegroup.h"
#include "zoservicegroupfactory_p.h"
#include "zoservicelogging_p.h"
#include "zovarnexaccess_p.h"
#include "zovarnexformat_p.h"
#include "zovarnexreader_p.h"

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QHash>

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

using namespace ZoBuild;

namespace
{
// The mapped pages read so far go back now and then, so that the mapping never adds the
// previous file's size to the entries being built from it.
constexpr int ReleasePagesEvery = 2048;

// The mapped previous file, when the cache object reads it through a mapping: other threads
// may then read it through streams of their own.
QByteArray mappedBytes(QDataStream *str)
{
    auto *buffer = str ? qobject_cast<QBuffer *>(str->device()) : nullptr;
    return buffer ? buffer->data() : QByteArray();
}

void releasePages(const char *mapped, qint64 size)
{
    // The mapping starts on a page (it is the cache object's whole file); other threads reading
    // it meanwhile read the pages back in.
    madvise(const_cast<char *>(mapped), size_t(size), MADV_DONTNEED);
}
}

QString ZoBuild::reuseKey(const QString &entryPath, const ZoVarnexFactory::ResourceSpecList &resources)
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

PreviousServices::Reader::Reader(const PreviousServices *services)
    : m_services(services)
{
    if (!services || !services->m_mapped) {
        return;
    }
    m_buffer = new QBuffer;
    m_buffer->setData(QByteArray::fromRawData(services->m_mapped, int(services->m_size)));
    if (!m_buffer->open(QIODevice::ReadOnly)) {
        return;
    }
    m_stream = new QDataStream(m_buffer);
    m_stream->setVersion(ZoVarnexFormat::StreamVersion);
}

PreviousServices::Reader::~Reader()
{
    if (m_stream && m_sinceRelease > 0) {
        releasePages(m_services->m_mapped, m_services->m_size);
    }
    delete m_stream;
    delete m_buffer;
}

quint64 PreviousServices::nameHash(const QString &name)
{
    return (quint64(qHash(name, 0x9e3779b9u)) << 32) | quint64(qHash(name, 0x85ebca6bu));
}

ZoVarnexEntryPtr PreviousServices::Reader::serviceFor(const QString &file)
{
    const qint32 offset = m_stream ? m_services->offset(file) : 0;
    if (offset == 0) {
        return ZoVarnexEntryPtr();
    }
    if (++m_sinceRelease == ReleasePagesEvery) {
        releasePages(m_services->m_mapped, m_services->m_size);
        m_sinceRelease = 0;
    }
    // What the service factory does for the building thread, without its reports: a record that
    // fails here is read again there.
    m_stream->resetStatus();
    qint32 type = 0;
    if (offset <= ZoVarnexFormat::FactoryTablePosition || !ZoVarnexReader::begin(*m_stream, offset)
        || !ZoVarnexReader::readInt(*m_stream, type) || type != EntryTypeService) {
        return ZoVarnexEntryPtr();
    }
    ZoVarnexEntryPtr service(new ZoService(*m_stream, offset));
    if (!service->isValid() || !ZoVarnexReader::isOk(*m_stream) || !m_services->isRecordOf(service, file)) {
        return ZoVarnexEntryPtr();
    }
    return service;
}

namespace
{
PreviousFileTiming s_previousFileTiming = PreviousFileTiming::Overlapped;
int s_parseEverythingServices = ParseEverythingServices;
unsigned s_parseEverythingThreads = ReadAheadThreads;

// The group records, read like the group factory reads them, through a stream of the reading
// thread. The position of the first damaged one goes to `damaged` (0: none).
void readGroups(QDataStream &str, const std::vector<qint32> &offsets, ZoVarnexEntryList &out, qint32 &damaged)
{
    out.reserve(int(offsets.size()));
    for (const qint32 offset : offsets) {
        str.resetStatus();
        qint32 type = 0;
        if (!ZoVarnexFormat::isEntryPosition(offset) || !ZoVarnexReader::begin(str, offset)
            || !ZoVarnexReader::readInt(str, type)) {
            damaged = offset;
            return;
        }
        if (type != EntryTypeServiceGroup) {
            continue; // not a group: skipped, as the group factory skips it
        }
        ZoVarnexEntryPtr group(new ZoServiceGroup(str, offset, false));
        if (!group->isValid() || !ZoVarnexReader::isOk(str)) {
            damaged = offset;
            return;
        }
        out.append(group);
    }
}
}

void ZoBuild::setPreviousFileTiming(PreviousFileTiming timing)
{
    s_previousFileTiming = timing;
}

void ZoBuild::setParseEverythingBounds(int services, unsigned threads)
{
    s_parseEverythingServices = services;
    s_parseEverythingThreads = threads;
}

bool ZoBuildVarnexPrivate::loadPreviousFile()
{
    ZoVarnex *db = ZoVarnex::self();
    if (!db || ZoVarnexAccess::wasFoundDamaged(db)) {
        // That file was found damaged once; nothing of it is trusted.
        return false;
    }
    // The timestamps decide what may be taken over; a file without them (or with a damaged
    // table) gives nothing to compare against, so everything is parsed again.
    std::unique_ptr<ZoCTimeFactory> ctime(new ZoCTimeFactory(db));
    db->factories()->removeOne(ctime.get());
    if (!ctime->stream()) {
        return false;
    }

    // Of the services only where each record lies is read now: the records themselves are read
    // when their files turn out to be unchanged (most of them on the read-ahead threads), in
    // place of parsing the files.
    // Where a factory's records lie, by its entry list; none when the list is damaged.
    auto entryOffsets = [](ZoVarnexFactory *factory, QDataStream *str) {
        auto offsets = std::make_shared<std::vector<qint32>>();
        if (str && ZoVarnexFormat::readEntryList(*str, factory->entryListOffset(), *offsets) != ZoVarnexFormat::EntryListStatus::Ok) {
            offsets->clear();
        }
        return offsets;
    };
    ZoServiceFactory *services = ZoVarnexAccess::serviceFactory(db);
    QDataStream *serviceStream = services ? services->stream() : nullptr;
    const auto serviceOffsets = entryOffsets(services, serviceStream);
    // Reading a kept service back costs less than parsing its file, but once the files are
    // parsed on every read-ahead thread there is, reading a large previous file and holding the
    // services read from it (larger than parsed ones) cost more than the parsing they save: on
    // 15 processors an incremental build took 1.02-1.08 of a full one at 50 000 applications and
    // 0.91-1.05 at 10 000, and held a third more memory, against 0.88-0.95 on 2 to 8 processors.
    // Such a build parses everything, as a full build does; the file it writes is the same.
    if (int(serviceOffsets->size()) >= s_parseEverythingServices
        && ZoParallel::threadCount(ReadAheadThreads) >= s_parseEverythingThreads) {
        qCDebug(ZOSERVICE_VARNEX) << "Parsing every file: reading" << serviceOffsets->size()
                                  << "services back would cost more on this many threads";
        return false;
    }
    const QByteArray mapped = mappedBytes(serviceStream);
    const ZoVarnexFactory::ResourceSpecList serviceResources = *serviceFactory->resourceList();

    // The other factories hold few entries. Service types and MIME types are read whole, now,
    // through the cache object; the groups (which list every application they hold) where the
    // timestamps are read.
    auto lists = std::make_unique<QHash<int, ZoVarnexEntryList>>();
    auto readAll = [db](ZoVarnexFactory *factory, ZoVarnexEntryList &out) {
        QDataStream *str = factory ? factory->stream() : nullptr;
        std::vector<qint32> offsets;
        if (!str || ZoVarnexFormat::readEntryList(*str, factory->entryListOffset(), offsets) != ZoVarnexFormat::EntryListStatus::Ok) {
            return;
        }
        out.reserve(int(offsets.size()));
        int sinceRelease = 0;
        for (const qint32 offset : offsets) {
            if (++sinceRelease == ReleasePagesEvery) {
                ZoVarnexAccess::releaseMappedPages(db);
                sinceRelease = 0;
            }
            if (ZoVarnexEntry *entry = factory->createEntry(offset)) {
                out.append(ZoVarnexEntryPtr(entry));
            }
        }
    };
    readAll(ZoVarnexAccess::serviceTypeFactory(db), (*lists)[FactoryServiceType]);
    readAll(ZoVarnexAccess::mimeTypeFactory(db), (*lists)[FactoryMimeType]);
    ZoServiceGroupFactory *groups = ZoVarnexAccess::serviceGroupFactory(db);
    QDataStream *groupStream = groups ? groups->stream() : nullptr;
    const auto groupOffsets = entryOffsets(groups, groupStream);
    if (ZoVarnexAccess::wasFoundDamaged(db)) {
        return false;
    }

    auto load = std::make_unique<PreviousLoad>();
    PreviousLoad *const loading = load.get();
    previousServices.reset(new PreviousServices(mapped.isEmpty() ? nullptr : mapped.constData(), mapped.size(),
                                                ZoVarnexAccess::fileSerial(db), serviceResources));
    PreviousServices *const positions = previousServices.get();
    ZoCTimeFactory *const stamps = ctime.get();
    load->timestampsFactory = std::move(ctime);

    // The rest, read through streams of the reading threads over the mapped file, or without a
    // mapping through the cache object's streams on this thread.
    constexpr size_t KeysPerTurn = 1024;
    const bool overMapping = !mapped.isEmpty();
    auto readRest = [=](unsigned threads) {
        const std::vector<qint32> &offsets = *serviceOffsets;
        // The hash of the name each record is found under, by position.
        std::vector<quint64> serviceKeys(offsets.size());
        std::atomic<size_t> damaged(offsets.size());
        auto readKeys = [&](QDataStream &str, size_t first, size_t end) {
            QString path;
            for (size_t i = first; i < end; ++i) {
                qint32 type = 0;
                str.resetStatus();
                if (offsets[i] <= ZoVarnexFormat::FactoryTablePosition || !ZoVarnexReader::begin(str, offsets[i])
                    || !ZoVarnexReader::readInt(str, type) || type != EntryTypeService
                    || !ZoVarnexReader::readString(str, path)) {
                    size_t known = damaged;
                    while (i < known && !damaged.compare_exchange_weak(known, i)) {
                    }
                    return;
                }
                serviceKeys[i] = PreviousServices::nameHash(reuseKey(path, serviceResources));
            }
        };
        bool stampsOk = false;
        qint32 damagedGroup = 0;
        if (!overMapping) {
            stampsOk = stamps->loadTimestamps(loading->stamps);
            if (stampsOk && groupStream) {
                readGroups(*groupStream, *groupOffsets, loading->groups, damagedGroup);
            }
            if (stampsOk && serviceStream) {
                readKeys(*serviceStream, 0, offsets.size());
            }
        } else {
            std::atomic<size_t> next(0);
            ZoParallel::run(threads, [&](unsigned index) {
                QBuffer buffer;
                buffer.setData(QByteArray::fromRawData(mapped.constData(), mapped.size()));
                if (!buffer.open(QIODevice::ReadOnly)) {
                    return;
                }
                QDataStream str(&buffer);
                str.setVersion(ZoVarnexFormat::StreamVersion);
                if (index == 0) {
                    stampsOk = stamps->loadTimestamps(loading->stamps, mapped.constData(), mapped.size());
                }
                if (index == (threads > 1 ? 1 : 0)) {
                    readGroups(str, *groupOffsets, loading->groups, damagedGroup);
                }
                for (size_t first = next.fetch_add(KeysPerTurn); first < offsets.size(); first = next.fetch_add(KeysPerTurn)) {
                    readKeys(str, first, std::min(first + KeysPerTurn, offsets.size()));
                }
            });
        }
        if (damaged < offsets.size()) {
            loading->damagedRecord = offsets[damaged];
        } else if (damagedGroup != 0) {
            loading->damagedGroupRecord = damagedGroup;
        }
        if (!stampsOk || loading->damagedRecord != 0 || loading->damagedGroupRecord != 0) {
            loading->state.store(PreviousLoad::Failed, std::memory_order_release);
            return;
        }
        QHash<quint64, qint32> found;
        found.reserve(int(serviceKeys.size()));
        for (size_t i = 0; i < serviceKeys.size(); ++i) {
            found.insert(serviceKeys[i], offsets[i]);
        }
        positions->setPositions(std::move(found));
        loading->state.store(PreviousLoad::Ready, std::memory_order_release);
    };

    oldEntryLists = std::move(lists);
    previousLoad = std::move(load);
    // A mapped file of some size is read on threads of their own while the build goes on; until
    // all of it is in, the build parses what it meets. (From about a thousand services on this
    // costs less than reading it first: at 1 000 applications 5 % of an incremental build.) A
    // small one is read at once.
    constexpr size_t OverlappedRecords = 512;
    const unsigned threads = ZoParallel::threadCount(ReadAheadThreads);
    if (overMapping && threads >= 2 && serviceOffsets->size() >= OverlappedRecords) {
        if (s_previousFileTiming == PreviousFileTiming::Overlapped) {
            previousLoad->thread = std::thread([readRest, threads]() { readRest(threads - 1); });
            return true;
        }
        if (s_previousFileTiming == PreviousFileTiming::AfterTheFiles) {
            previousLoad->putOff = [readRest, threads]() { readRest(threads); };
            return true;
        }
        readRest(threads);
        return awaitPreviousFile();
    }
    readRest(1);
    return awaitPreviousFile();
}

bool ZoBuildVarnexPrivate::awaitPreviousFile()
{
    if (!previousLoad) {
        return false;
    }
    if (previousLoad->thread.joinable()) {
        previousLoad->thread.join();
    }
    if (previousLoad->putOff) {
        const std::function<void()> readRest = std::move(previousLoad->putOff);
        previousLoad->putOff = nullptr;
        readRest();
    }
    if (previousLoad->awaited) {
        return previousLoad->ready();
    }
    previousLoad->awaited = true;
    ZoVarnex *db = ZoVarnex::self();
    if (previousLoad->damagedRecord != 0 || previousLoad->damagedGroupRecord != 0) {
        // Read the usual way, the damaged record is reported; nothing of the file is taken over.
        if (db && previousLoad->damagedRecord != 0) {
            if (ZoServiceFactory *services = ZoVarnexAccess::serviceFactory(db)) {
                delete services->createEntry(previousLoad->damagedRecord);
            }
        } else if (db) {
            if (ZoServiceGroupFactory *groups = ZoVarnexAccess::serviceGroupFactory(db)) {
                groups->groupWithoutChildren(previousLoad->damagedGroupRecord);
            }
        }
    }
    if (!previousLoad->ready() || !db || ZoVarnexAccess::wasFoundDamaged(db)) {
        // No reader of the previous file is left when it is dropped.
        finishReadAhead();
        previousLoad->state.store(PreviousLoad::Failed, std::memory_order_relaxed);
        oldEntryLists.reset();
        previousServices.reset();
        return false;
    }
    // Everything read so far lives in the entries and the keys; the previous file's pages would
    // only add its size to the build's memory.
    ZoVarnexAccess::releaseMappedPages(db);
    const ZoVarnexEntryList &groups = previousLoad->groups;
    (*oldEntryLists)[FactoryServiceGroup] = groups;
    if (groupEntryMap) {
        groupEntryMap->reserve(groups.size());
        for (const ZoVarnexEntryPtr &entry : groups) {
            groupEntryMap->insert(reuseKey(entry->entryPath(), *groupFactory->resourceList()), entry);
        }
    }
    // The menu groups take their directory files' stamps from a table of their own.
    previousLoad->menuStamps = previousLoad->stamps.pairsEndingWith(QStringLiteral(".directory"));
    int loaded = previousServices->size();
    for (const ZoVarnexEntryList &list : qAsConst(*oldEntryLists)) {
        loaded += list.size();
    }
    qCDebug(ZOSERVICE_VARNEX) << "Previous file:" << loaded << "entries," << previousLoad->stamps.size() << "timestamps";
    return true;
}

void ZoBuildVarnexPrivate::dropPreviousFile()
{
    if (!previousLoad && !oldEntryLists) {
        return;
    }
    previousLoad.reset();
    oldEntryLists.reset();
    previousServices.reset();
    if (ZoVarnex *db = ZoVarnex::self()) {
        ZoVarnexAccess::releaseMappedPages(db);
    }
}

ZoVarnexEntryPtr ZoBuildVarnexPrivate::previousEntry(ZoVarnexFactory *factory, const QString &file,
                                                     ZoVarnexEntryPtr aheadEntry)
{
    if (factory != serviceFactory) {
        return currentEntryMap ? currentEntryMap->value(file) : ZoVarnexEntryPtr();
    }
    if (aheadEntry || !previousServices || !readyStamps()) {
        return aheadEntry;
    }
    const qint32 offset = previousServices->offset(file);
    ZoVarnex *db = ZoVarnex::self();
    if (offset == 0 || !db || ZoVarnexAccess::wasFoundDamaged(db)
        || ZoVarnexAccess::fileSerial(db) != previousServices->fileSerial()) {
        // No record, or the previous file is no longer the one the positions belong to.
        return ZoVarnexEntryPtr();
    }
    ZoServiceFactory *services = ZoVarnexAccess::serviceFactory(db);
    const ZoVarnexEntryPtr entry(services ? services->createEntry(offset) : nullptr);
    return previousServices->isRecordOf(entry, file) ? entry : ZoVarnexEntryPtr();
}

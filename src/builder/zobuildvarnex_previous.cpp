#include "zobuildvarnex_p.h"
#include "zoctimefactory_p.h"
#include "zoparallel_p.h"
#include "zoservice.h"
#include "zoservicefactory.h"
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
    bool ok = false;
    ZoCTimeFactory::Table table;

    // Of the services only where each record lies is read now: the records themselves are read
    // when their files turn out to be unchanged (most of them on the read-ahead threads), in
    // place of parsing the files.
    ZoServiceFactory *services = ZoVarnexAccess::serviceFactory(db);
    QDataStream *serviceStream = services ? services->stream() : nullptr;
    std::vector<qint32> serviceOffsets;
    if (serviceStream
        && ZoVarnexFormat::readEntryList(*serviceStream, services->entryListOffset(), serviceOffsets)
            != ZoVarnexFormat::EntryListStatus::Ok) {
        serviceOffsets.clear();
    }
    const QByteArray mapped = mappedBytes(serviceStream);
    const ZoVarnexFactory::ResourceSpecList serviceResources = *serviceFactory->resourceList();
    // The hash of the name each record is found under, by position.
    std::vector<quint64> serviceKeys(serviceOffsets.size());
    std::atomic<size_t> damaged(serviceOffsets.size());
    auto readKeys = [&](QDataStream &str, size_t first, size_t end) {
        QString path;
        for (size_t i = first; i < end; ++i) {
            qint32 type = 0;
            str.resetStatus();
            if (serviceOffsets[i] <= ZoVarnexFormat::FactoryTablePosition || !ZoVarnexReader::begin(str, serviceOffsets[i])
                || !ZoVarnexReader::readInt(str, type) || type != EntryTypeService || !ZoVarnexReader::readString(str, path)) {
                size_t known = damaged;
                while (i < known && !damaged.compare_exchange_weak(known, i)) {
                }
                return;
            }
            serviceKeys[i] = PreviousServices::nameHash(reuseKey(path, serviceResources));
        }
    };

    // The other factories hold few entries; they are read whole, on this thread, while the
    // other threads read the timestamps and where the services lie.
    auto lists = std::make_unique<QHash<int, ZoVarnexEntryList>>();
    auto readAll = [db](ZoVarnexFactory *factory, ZoVarnexEntryList &out,
                        const std::function<ZoVarnexEntryPtr(int)> &read = {}) {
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
            if (read) {
                if (ZoVarnexEntryPtr entry = read(offset)) {
                    out.append(entry);
                }
            } else if (ZoVarnexEntry *entry = factory->createEntry(offset)) {
                out.append(ZoVarnexEntryPtr(entry));
            }
        }
    };
    auto readOthers = [&]() {
        readAll(ZoVarnexAccess::serviceTypeFactory(db), (*lists)[FactoryServiceType]);
        readAll(ZoVarnexAccess::mimeTypeFactory(db), (*lists)[FactoryMimeType]);
        ZoServiceGroupFactory *groups = ZoVarnexAccess::serviceGroupFactory(db);
        readAll(groups, (*lists)[FactoryServiceGroup], [groups](int offset) {
            return ZoVarnexEntryPtr(groups->groupWithoutChildren(offset).data());
        });
    };

    constexpr size_t KeysPerTurn = 1024;
    const unsigned threads = mapped.isEmpty() || serviceOffsets.size() < 2 * KeysPerTurn
        ? 1
        : ZoParallel::threadCount(ReadAheadThreads);
    if (threads < 2) {
        if (ctime->stream()) {
            table = ctime->loadTimestamps(&ok);
        }
        if (ok) {
            readOthers();
            if (serviceStream) {
                readKeys(*serviceStream, 0, serviceOffsets.size());
            }
        }
    } else {
        std::atomic<size_t> next(0);
        ZoParallel::run(threads, [&](unsigned index) {
            if (index == 0) {
                readOthers(); // through the cache object, which belongs to this thread
            }
            QBuffer buffer;
            buffer.setData(QByteArray::fromRawData(mapped.constData(), mapped.size()));
            if (!buffer.open(QIODevice::ReadOnly)) {
                return;
            }
            QDataStream str(&buffer);
            str.setVersion(ZoVarnexFormat::StreamVersion);
            if (index == 1 && ctime->stream()) {
                // Through this thread's own stream: the factory's belongs to the building thread.
                table = ctime->loadTimestamps(&ok, &str);
            }
            for (size_t first = next.fetch_add(KeysPerTurn); first < serviceOffsets.size();
                 first = next.fetch_add(KeysPerTurn)) {
                readKeys(str, first, std::min(first + KeysPerTurn, serviceOffsets.size()));
            }
        });
    }
    db->factories()->removeOne(ctime.get());
    ctime.reset();
    if (!ok) {
        return false;
    }
    if (damaged < serviceOffsets.size()) {
        // Read the usual way, the damaged record is reported; nothing of the file is taken over.
        delete services->createEntry(serviceOffsets[damaged]);
        return false;
    }
    if (ZoVarnexAccess::wasFoundDamaged(db)) {
        return false;
    }
    // Everything read so far lives in the entries and the keys; the previous file's pages would
    // only add its size to the build's memory.
    ZoVarnexAccess::releaseMappedPages(db);

    QHash<quint64, qint32> positions;
    positions.reserve(int(serviceKeys.size()));
    for (size_t i = 0; i < serviceKeys.size(); ++i) {
        positions.insert(serviceKeys[i], serviceOffsets[i]);
    }
    int loaded = int(serviceKeys.size());
    for (const ZoVarnexEntryList &list : qAsConst(*lists)) {
        loaded += list.size();
    }
    qCDebug(ZOSERVICE_VARNEX) << "Previous file:" << loaded << "entries," << table.size() << "timestamps";
    oldEntryLists = std::move(lists);
    oldTimestamps.reset(new ZoCTimeFactory::Table(std::move(table)));
    previousServices.reset(new PreviousServices(std::move(positions), mapped.isEmpty() ? nullptr : mapped.constData(),
                                                mapped.size(), ZoVarnexAccess::fileSerial(db), serviceResources));
    return true;
}

ZoVarnexEntryPtr ZoBuildVarnexPrivate::previousEntry(ZoVarnexFactory *factory, const QString &file,
                                                     ZoVarnexEntryPtr aheadEntry)
{
    if (factory != serviceFactory) {
        return currentEntryMap ? currentEntryMap->value(file) : ZoVarnexEntryPtr();
    }
    if (aheadEntry || !previousServices) {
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

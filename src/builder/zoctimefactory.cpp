#include "zoctimefactory_p.h"
#include "zovarnex.h"
#include "zovarnexformat_p.h"
#include "zovarnexreader_p.h"
#include "zoservicelogging_p.h"

#include <utility>

#include <QDataStream>
#include <QIODevice>

ZoCTimeFactory::ZoCTimeFactory(ZoVarnex *owner)
    : ZoVarnexFactory(FactoryTimestamps, owner)
{
    QDataStream *str = stream();
    if (str) {
        qint32 offset = 0;
        if (ZoVarnexFormat::readOffsetField(*str, offset)) {
            m_timestampsOffset = offset;
        }
    }
}

ZoCTimeFactory::~ZoCTimeFactory()
{
    finishPreparing(false);
}

ZoVarnexFactoryId ZoCTimeFactory::factoryTypeId() const
{
    return FactoryTimestamps;
}

ZoVarnexEntry *ZoCTimeFactory::createEntry(const QString &)
{
    return nullptr;
}

ZoVarnexEntry *ZoCTimeFactory::createEntry(int)
{
    return nullptr;
}

QString ZoCTimeFactory::key(const QString &file, const QByteArray &resource)
{
    return QString::fromLatin1(resource) + QLatin1Char('|') + file;
}

void ZoCTimeFactory::addTimestamp(const QString &file, const QByteArray &resource, quint32 stamp)
{
    finishPreparing(false);
    m_timestamps.insert(StampKey{resource, file}, stamp);
}

quint32 ZoCTimeFactory::timestamp(const QString &file, const QByteArray &resource) const
{
    return m_timestamps.value(StampKey{resource, file}, 0);
}

void ZoCTimeFactory::removeTimestamp(const QString &file, const QByteArray &resource)
{
    finishPreparing(false);
    m_timestamps.remove(StampKey{resource, file});
}

void ZoCTimeFactory::dumpTimestamps() const
{
    QStringList keys;
    keys.reserve(m_timestamps.size());
    for (auto it = m_timestamps.constBegin(); it != m_timestamps.constEnd(); ++it) {
        keys.append(key(it.key().file, it.key().resource));
    }
    qCDebug(ZOSERVICE_VARNEX) << keys;
}

ZoCTimeFactory::Table ZoCTimeFactory::loadTimestamps(bool *ok, QDataStream *over)
{
    Table table;
    if (ok) {
        *ok = true;
    }
    QDataStream *str = stream() ? (over ? over : stream()) : nullptr;
    if (!str) {
        return table;
    }
    // No corruption report from here: the only caller is a builder, which is already replacing
    // the file and just refrains from reusing anything of it.
    if (m_timestampsOffset <= 0 || !ZoVarnexReader::begin(*str, m_timestampsOffset)) {
        qCWarning(ZOSERVICE_VARNEX) << "Timestamps table offset" << m_timestampsOffset << "lies outside the cache";
        if (ok) {
            *ok = false;
        }
        return table;
    }
    if (ZoVarnexFormat::readTimestamps(*str, table)) {
        return table;
    }
    qCWarning(ZOSERVICE_VARNEX) << "Damaged timestamps table at offset" << m_timestampsOffset;
    if (ok) {
        *ok = false;
    }
    return Table();
}

void ZoCTimeFactory::save(QDataStream &str)
{
    ZoVarnexFactory::save(str);
    m_timestampsOffset = int(str.device()->pos());
    finishPreparing(true);
    ZoVarnexFormat::TimestampGroups groups = m_isPrepared ? std::move(m_prepared) : groupedTimestamps();
    m_prepared = ZoVarnexFormat::TimestampGroups();
    m_isPrepared = false;
    ZoVarnexFormat::writeTimestamps(str, std::move(groups));
    const qint64 end = str.device()->pos();
    saveHeader(str);
    str.device()->seek(end);
}

ZoVarnexFormat::TimestampGroups ZoCTimeFactory::groupedTimestamps() const
{
    // The files under their resource: the writer makes no key of its own.
    std::vector<QByteArray> resources;
    ZoVarnexFormat::TimestampGroups grouped;
    std::vector<ZoVarnexFormat::TimestampGroup> &groups = grouped.groups;
    for (auto it = m_timestamps.constBegin(); it != m_timestamps.constEnd(); ++it) {
        const QByteArray &resource = it.key().resource;
        size_t group = 0;
        while (group < resources.size() && resources[group] != resource) {
            ++group;
        }
        if (group == resources.size()) {
            resources.push_back(resource);
            groups.push_back(ZoVarnexFormat::TimestampGroup{QString::fromLatin1(resource) + QLatin1Char('|'), {}});
        }
        groups[group].pairs.emplace_back(it.key().file, it.value());
    }
    return grouped;
}

void ZoCTimeFactory::prepareSave()
{
    finishPreparing(false);
    // The table is only read from here until the save or a change, which wait for the thread.
    m_preparing = std::thread([this]() {
        m_prepared = groupedTimestamps();
        ZoVarnexFormat::orderTimestamps(m_prepared);
    });
    m_isPrepared = true;
}

void ZoCTimeFactory::finishPreparing(bool keep)
{
    if (m_preparing.joinable()) {
        m_preparing.join();
    }
    if (!keep) {
        m_prepared = ZoVarnexFormat::TimestampGroups();
        m_isPrepared = false;
    }
}

void ZoCTimeFactory::saveHeader(QDataStream &str)
{
    ZoVarnexFactory::saveHeader(str);
    ZoVarnexFormat::writeOffsetField(str, m_timestampsOffset);
}

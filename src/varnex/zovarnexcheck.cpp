#include "zostandardpaths_p.h"
#include "zovarnexcheck.h"

#include "zodirstamp_p.h"
#include "zomimetypefactory.h"
#include "zoservice.h"
#include "zoservicegroup.h"
#include "zoservicetype.h"
#include "zovarnex.h"
#include "zovarnex_p.h"
#include "zovarnexformat_p.h"
#include "zovarnexreader_p.h"
#include "zovarnextypes.h"

#include <QBuffer>
#include <QDataStream>
#include <QFile>
#include <QHash>
#include <QLocale>
#include <QMap>
#include <QSet>
#include <QStandardPaths>

#include <limits>

namespace
{
constexpr int StreamVersion = 15;
constexpr qint32 OldestReadableVersion = 305;
constexpr int IntSize = 4;
constexpr int BaseHeaderSize = 3 * IntSize;
constexpr int EmptyDictionarySize = 2 * IntSize;
constexpr int OfferRecordSize = int(ZoVarnexFormat::OfferRecordSize);
constexpr quint32 MaxFactories = 64;
constexpr quint32 MaxEntriesPerFactory = 8192;
constexpr quint32 MaxDictionarySlots = 0xFFFFF;
constexpr quint32 MaxHashPositions = 1024;
constexpr quint32 MaxPropertyTypes = 1024;
constexpr int MaxReportedPerPart = 20;

QString factoryName(qint32 id)
{
    switch (id) {
    case FactoryService:
        return QStringLiteral("services");
    case FactoryServiceType:
        return QStringLiteral("service types");
    case FactoryServiceGroup:
        return QStringLiteral("menu groups");
    case FactoryMimeType:
        return QStringLiteral("MIME types");
    case FactoryTimestamps:
        return QStringLiteral("timestamps");
    default:
        return QStringLiteral("factory %1").arg(id);
    }
}

qint32 entryTypeOf(qint32 factoryId)
{
    switch (factoryId) {
    case FactoryService:
        return EntryTypeService;
    case FactoryServiceType:
        return EntryTypeServiceType;
    case FactoryServiceGroup:
        return EntryTypeServiceGroup;
    case FactoryMimeType:
        return EntryTypeMimeType;
    default:
        return -1;
    }
}

struct Factory {
    qint32 id = 0;
    qint32 offset = 0;
    qint32 dictionaryOffset = 0;
    qint32 firstEntryOffset = 0;
    qint32 entryListOffset = 0;
    QList<QPair<QString, qint32>> extraDictionaries; // name, offset
    qint32 offerListOffset = 0;
    qint32 timestampsOffset = 0;
    QSet<qint32> entries;
    bool headerRead = false;
};

class Checker
{
public:
    Checker(QDataStream &stream, qint64 size)
        : m_s(stream)
        , m_size(size)
    {
    }

    QList<ZoVarnexCheck::Problem> run()
    {
        if (!readFileHeader()) {
            return m_problems;
        }
        for (Factory &factory : m_factories) {
            readFactory(factory);
        }
        for (const Factory &factory : qAsConst(m_factories)) {
            if (!factory.headerRead) {
                continue;
            }
            checkDictionary(factory, QStringLiteral("main dictionary"), factory.dictionaryOffset);
            for (const auto &extra : factory.extraDictionaries) {
                checkDictionary(factory, extra.first, extra.second);
            }
            if (factory.id == FactoryService) {
                checkOffers(factory);
            }
            if (factory.id == FactoryTimestamps) {
                checkTimestamps(factory);
            }
        }
        return m_problems;
    }

private:
    void report(const QString &factory, qint64 offset, const QString &what)
    {
        m_problems.append({factory, offset, what});
    }

    bool readFileHeader()
    {
        qint32 version = 0;
        if (!ZoVarnexReader::begin(m_s, ZoVarnexFormat::VersionField) || !ZoVarnexReader::readInt(m_s, version)) {
            report(QString(), 0, QStringLiteral("truncated: the file is too short to hold a version (%1 bytes)").arg(m_size));
            return false;
        }
        if (version < OldestReadableVersion) {
            report(QString(), 0,
                   QStringLiteral("wrong version %1: this library reads version %2 and later").arg(version).arg(OldestReadableVersion));
            return false;
        }
        for (quint32 i = 0;; ++i) {
            const qint64 position = m_s.device()->pos();
            qint32 id = 0;
            if (!ZoVarnexReader::readInt(m_s, id)) {
                report(QString(), position, QStringLiteral("truncated inside the factory table"));
                return false;
            }
            if (id == 0) {
                break;
            }
            qint32 offset = 0;
            if (i >= MaxFactories || !ZoVarnexReader::readInt(m_s, offset)) {
                report(QString(), position, i >= MaxFactories ? QStringLiteral("the factory table has no end")
                                                              : QStringLiteral("truncated inside the factory table"));
                return false;
            }
            if (entryTypeOf(id) < 0 && id != FactoryTimestamps) {
                report(QString(), position, QStringLiteral("unknown factory id %1 in the factory table").arg(id));
                continue;
            }
            if (!ZoVarnexReader::isInside(m_s, offset, BaseHeaderSize)) {
                report(factoryName(id), position,
                       QStringLiteral("the factory table points at %1, past the end of the file (%2 bytes)").arg(offset).arg(m_size));
                continue;
            }
            Factory factory;
            factory.id = id;
            factory.offset = offset;
            m_factories.append(factory);
        }
        const qint64 headerStart = m_s.device()->pos();
        ZoVarnexFormat::Header header;
        if (!ZoVarnexFormat::readHeaderFields(m_s, header)) {
            report(QString(), headerStart, QStringLiteral("the global header is truncated or damaged"));
        }
        return true;
    }

    // Whether `offset` can hold the start of a record of `length` bytes; reports when it cannot.
    bool expectInside(const Factory &factory, qint64 at, qint32 offset, qint64 length, const QString &what)
    {
        if (ZoVarnexReader::isInside(m_s, offset, length)) {
            return true;
        }
        report(factoryName(factory.id), at,
               QStringLiteral("%1 points at %2, outside the file (%3 bytes)").arg(what).arg(offset).arg(m_size));
        return false;
    }

    void readFactory(Factory &factory)
    {
        const QString name = factoryName(factory.id);
        if (!ZoVarnexReader::begin(m_s, factory.offset) || !ZoVarnexReader::readInt(m_s, factory.dictionaryOffset)
            || !ZoVarnexReader::readInt(m_s, factory.firstEntryOffset) || !ZoVarnexReader::readInt(m_s, factory.entryListOffset)) {
            report(name, factory.offset, QStringLiteral("the factory header is truncated"));
            return;
        }
        bool ok = true;
        switch (factory.id) {
        case FactoryService: {
            qint32 desktopNames = 0, paths = 0, menuIds = 0;
            ok = ZoVarnexReader::readInt(m_s, desktopNames) && ZoVarnexReader::readInt(m_s, paths)
                && ZoVarnexReader::readInt(m_s, factory.offerListOffset) && ZoVarnexReader::readInt(m_s, menuIds);
            factory.extraDictionaries = {{QStringLiteral("desktop-name dictionary"), desktopNames},
                                         {QStringLiteral("entry-path dictionary"), paths},
                                         {QStringLiteral("menu-id dictionary"), menuIds}};
            break;
        }
        case FactoryServiceType: {
            quint32 count = 0;
            ok = ZoVarnexReader::readCount(m_s, count, MaxPropertyTypes, 2 * IntSize);
            for (quint32 i = 0; ok && i < count; ++i) {
                QString property;
                qint32 type = 0;
                ok = ZoVarnexReader::readString(m_s, property) && ZoVarnexReader::readInt(m_s, type);
            }
            break;
        }
        case FactoryServiceGroup: {
            qint32 baseGroups = 0;
            ok = ZoVarnexReader::readInt(m_s, baseGroups);
            factory.extraDictionaries = {{QStringLiteral("base-group dictionary"), baseGroups}};
            break;
        }
        case FactoryTimestamps:
            ok = ZoVarnexReader::readInt(m_s, factory.timestampsOffset);
            break;
        default:
            break;
        }
        if (!ok) {
            report(name, factory.offset, QStringLiteral("the factory header is truncated or damaged"));
            return;
        }
        factory.headerRead = true;
        const qint64 headerAt = factory.offset;
        expectInside(factory, headerAt, factory.dictionaryOffset, EmptyDictionarySize, QStringLiteral("the main dictionary offset"));
        for (const auto &extra : qAsConst(factory.extraDictionaries)) {
            expectInside(factory, headerAt, extra.second, EmptyDictionarySize, QStringLiteral("the %1 offset").arg(extra.first));
        }
        if (factory.id == FactoryService) {
            expectInside(factory, headerAt, factory.offerListOffset, IntSize, QStringLiteral("the offer list offset"));
        }
        if (!expectInside(factory, headerAt, factory.entryListOffset, IntSize, QStringLiteral("the entry list offset"))) {
            return;
        }
        readEntries(factory);
    }

    void readEntries(Factory &factory)
    {
        const QString name = factoryName(factory.id);
        quint32 count = 0;
        if (!ZoVarnexReader::begin(m_s, factory.entryListOffset)
            || !ZoVarnexReader::readCount(m_s, count, 0xFFFFFFFFu, IntSize)) {
            report(name, factory.entryListOffset, QStringLiteral("the entry list runs past the end of the file"));
            return;
        }
        if (count > MaxEntriesPerFactory) {
            report(name, factory.entryListOffset,
                   QStringLiteral("the entry list holds %1 entries, more than %2").arg(count).arg(MaxEntriesPerFactory));
            return;
        }
        QVector<qint32> offsets;
        offsets.reserve(int(count));
        for (quint32 i = 0; i < count; ++i) {
            qint32 offset = 0;
            ZoVarnexReader::readInt(m_s, offset);
            offsets.append(offset);
        }
        const qint32 wanted = entryTypeOf(factory.id);
        int reported = 0;
        for (const qint32 offset : qAsConst(offsets)) {
            const QString problem = checkEntry(offset, wanted);
            if (problem.isEmpty()) {
                factory.entries.insert(offset);
            } else if (reported++ < MaxReportedPerPart) {
                report(name, offset, problem);
            }
        }
        if (reported > MaxReportedPerPart) {
            report(name, -1, QStringLiteral("%1 more damaged entries").arg(reported - MaxReportedPerPart));
        }
    }

    // Empty when the entry at `offset` reads as a sound entry of type `wanted`.
    QString checkEntry(qint32 offset, qint32 wanted)
    {
        qint32 type = 0;
        if (!ZoVarnexReader::isInside(m_s, offset, IntSize) || !ZoVarnexReader::begin(m_s, offset)
            || !ZoVarnexReader::readInt(m_s, type)) {
            return QStringLiteral("the entry offset lies outside the file (%1 bytes)").arg(m_size);
        }
        if (type != wanted) {
            return QStringLiteral("the entry has type %1 instead of %2").arg(type).arg(wanted);
        }
        bool valid = false;
        switch (type) {
        case EntryTypeService:
            valid = ZoService(m_s, offset).isValid();
            break;
        case EntryTypeServiceType:
            valid = ZoServiceType(m_s, offset).isValid();
            break;
        case EntryTypeServiceGroup:
            valid = ZoServiceGroup(m_s, offset, false).isValid();
            break;
        case EntryTypeMimeType:
            valid = ZoMimeTypeFactory::MimeTypeEntry(m_s, offset).isValid();
            break;
        default:
            break;
        }
        if (!ZoVarnexReader::isOk(m_s)) {
            return QStringLiteral("the entry's record is truncated or damaged");
        }
        return valid ? QString() : QStringLiteral("the entry reads as an invalid record");
    }

    const Factory *factoryById(qint32 id) const
    {
        for (const Factory &factory : m_factories) {
            if (factory.id == id) {
                return &factory;
            }
        }
        return nullptr;
    }

    void checkDictionary(const Factory &factory, const QString &what, qint32 offset)
    {
        const QString name = factoryName(factory.id);
        qint32 slotCount = 0;
        QList<int> positions;
        if (!ZoVarnexReader::isInside(m_s, offset, EmptyDictionarySize) || !ZoVarnexReader::begin(m_s, offset)
            || !ZoVarnexReader::readInt(m_s, slotCount) || !ZoVarnexReader::readIntList(m_s, positions, MaxHashPositions)) {
            report(name, offset, QStringLiteral("the %1 is truncated or damaged").arg(what));
            return;
        }
        if (quint32(slotCount) > MaxDictionarySlots) {
            report(name, offset, QStringLiteral("the %1 claims %2 slots").arg(what).arg(quint32(slotCount)));
            return;
        }
        const qint64 tableStart = m_s.device()->pos();
        if (!ZoVarnexReader::isInside(m_s, tableStart, qint64(slotCount) * IntSize)) {
            report(name, offset, QStringLiteral("the %1's table runs past the end of the file").arg(what));
            return;
        }
        QVector<qint32> slotValues(slotCount);
        for (qint32 i = 0; i < slotCount; ++i) {
            ZoVarnexReader::readInt(m_s, slotValues[i]);
        }
        const bool checkTargets = !factory.entries.isEmpty() || factory.id != FactoryTimestamps;
        int reported = 0;
        auto checkTarget = [&](qint64 at, qint32 target) {
            if (!ZoVarnexReader::isInside(m_s, target, IntSize)) {
                if (reported++ < MaxReportedPerPart) {
                    report(name, at,
                           QStringLiteral("the %1 points at %2, outside the file (%3 bytes)").arg(what).arg(target).arg(m_size));
                }
            } else if (checkTargets && !factory.entries.contains(target)) {
                if (reported++ < MaxReportedPerPart) {
                    report(name, at, QStringLiteral("the %1 points at %2, which is no sound entry of the factory").arg(what).arg(target));
                }
            }
        };
        for (qint32 i = 0; i < slotCount; ++i) {
            const qint32 value = slotValues.at(i);
            const qint64 at = tableStart + qint64(i) * IntSize;
            if (value > 0) {
                checkTarget(at, value);
            } else if (value < 0) {
                const qint64 list = -qint64(value);
                if (!ZoVarnexReader::isInside(m_s, list, IntSize) || !ZoVarnexReader::begin(m_s, list)) {
                    if (reported++ < MaxReportedPerPart) {
                        report(name, at, QStringLiteral("the %1's collision list at %2 lies outside the file").arg(what).arg(list));
                    }
                    continue;
                }
                for (;;) {
                    qint32 target = 0;
                    QString key;
                    const qint64 pairAt = m_s.device()->pos();
                    if (!ZoVarnexReader::readInt(m_s, target)) {
                        report(name, pairAt, QStringLiteral("the %1's collision list runs past the end of the file").arg(what));
                        break;
                    }
                    if (target == 0) {
                        break;
                    }
                    if (!ZoVarnexReader::readString(m_s, key)) {
                        report(name, pairAt, QStringLiteral("the %1's collision list holds a damaged key").arg(what));
                        break;
                    }
                    checkTarget(pairAt, target);
                }
            }
        }
        if (reported > MaxReportedPerPart) {
            report(name, offset, QStringLiteral("%1 more bad slots in the %2").arg(reported - MaxReportedPerPart).arg(what));
        }
    }

    void checkOffers(const Factory &factory)
    {
        const QString name = factoryName(factory.id);
        if (!ZoVarnexReader::isInside(m_s, factory.offerListOffset, IntSize) || !ZoVarnexReader::begin(m_s, factory.offerListOffset)) {
            return; // reported with the header
        }
        const Factory *serviceTypes = factoryById(FactoryServiceType);
        const Factory *mimeTypes = factoryById(FactoryMimeType);
        int reported = 0;
        for (;;) {
            const qint64 at = m_s.device()->pos();
            qint32 typeOffset = 0;
            if (!ZoVarnexReader::readInt(m_s, typeOffset)) {
                report(name, at, QStringLiteral("the offer list has no end"));
                return;
            }
            if (typeOffset == 0) {
                break;
            }
            qint32 service = 0, preference = 0, level = 0;
            if (ZoVarnexReader::bytesLeft(m_s) < OfferRecordSize - IntSize) {
                report(name, at, QStringLiteral("the offer list is truncated"));
                return;
            }
            ZoVarnexReader::readInt(m_s, service);
            ZoVarnexReader::readInt(m_s, preference);
            ZoVarnexReader::readInt(m_s, level);
            QString problem;
            const bool knownType = (serviceTypes && serviceTypes->entries.contains(typeOffset))
                || (mimeTypes && mimeTypes->entries.contains(typeOffset));
            if (!knownType) {
                problem = QStringLiteral("an offer names the type at %1, which is no sound service type or MIME type entry").arg(typeOffset);
            } else if (!factory.entries.contains(service)) {
                problem = QStringLiteral("an offer names the service at %1, which is no sound service entry").arg(service);
            } else if (level < 0) {
                problem = QStringLiteral("an offer has the inheritance level %1").arg(level);
            }
            if (!problem.isEmpty() && reported++ < MaxReportedPerPart) {
                report(name, at, problem);
            }
        }
        if (reported > MaxReportedPerPart) {
            report(name, factory.offerListOffset, QStringLiteral("%1 more bad offer records").arg(reported - MaxReportedPerPart));
        }
    }

    void checkTimestamps(const Factory &factory)
    {
        const QString name = factoryName(factory.id);
        if (!expectInside(factory, factory.offset, factory.timestampsOffset, IntSize, QStringLiteral("the timestamp table offset"))) {
            return;
        }
        ZoVarnexReader::begin(m_s, factory.timestampsOffset);
        for (;;) {
            const qint64 at = m_s.device()->pos();
            QString key;
            qint32 stamp = 0;
            if (!ZoVarnexReader::readString(m_s, key) || !ZoVarnexReader::readInt(m_s, stamp)) {
                report(name, at, QStringLiteral("the timestamp table is truncated or damaged"));
                return;
            }
            if (key.isNull()) {
                return;
            }
        }
    }

    QDataStream &m_s;
    qint64 m_size;
    QList<Factory> m_factories;
    QList<ZoVarnexCheck::Problem> m_problems;
};
}

QList<ZoVarnexCheck::Problem> ZoVarnexCheck::checkFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {{QString(), -1, QStringLiteral("cannot be read: %1").arg(file.errorString())}};
    }
    const qint64 size = file.size();
    if (size == 0) {
        return {{QString(), -1, QStringLiteral("truncated: the file is empty")}};
    }
    // Every position in the file is a qint32.
    if (size > std::numeric_limits<qint32>::max()) {
        return {{QString(), -1, QStringLiteral("%1 bytes: larger than any cache file can be").arg(size)}};
    }
    uchar *mapped = file.map(0, size);
    QByteArray bytes = mapped ? QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), int(size)) : file.readAll();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QDataStream stream(&buffer);
    stream.setVersion(StreamVersion);
    Checker checker(stream, size);
    return checker.run();
}

QString ZoVarnexCheck::staleReason(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("the cache %1 cannot be read (%2)").arg(path, file.errorString());
    }
    QDataStream s(&file);
    s.setVersion(StreamVersion);
    qint32 version = 0;
    if (!ZoVarnexReader::readInt(s, version) || version < OldestReadableVersion) {
        return QStringLiteral("the cache %1 has no version this library reads").arg(path);
    }
    ZoVarnexFormat::Header header;
    if (!ZoVarnexFormat::readFactoryTable(s, header.factories) || header.factories.size() > int(MaxFactories)) {
        return QStringLiteral("the cache %1 is damaged").arg(path);
    }
    if (!ZoVarnexFormat::readHeaderFields(s, header)) {
        return QStringLiteral("the header of %1 is damaged").arg(path);
    }
    const QString &dataDirs = header.dataDirectories;
    const QString &language = header.language;
    const QMap<QString, qint64> &dirStamps = header.resourceDirStamps;
    const QMap<QString, qint64> &fileStamps = header.extraFileStamps;
    const QString currentDirs = ZoStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).join(QLatin1Char(':'));
    if (dataDirs != currentDirs) {
        return QStringLiteral("it was built for the data directories %1, not %2").arg(dataDirs, currentDirs);
    }
    if (language != QLocale().bcp47Name()) {
        return QStringLiteral("it was built for the language %1, not %2").arg(language, QLocale().bcp47Name());
    }
    for (auto it = dirStamps.constBegin(); it != dirStamps.constEnd(); ++it) {
        QString changed;
        if (ZoDirStamp::treeChangedSince(it.key(), it.value(), ZoDirStamp::isTreeDirectory(it.key()), &changed)) {
            return QStringLiteral("the directory %1 changed after the cache was built").arg(changed);
        }
    }
    for (auto it = fileStamps.constBegin(); it != fileStamps.constEnd(); ++it) {
        const qint64 modified = ZoDirStamp::modificationTime(it.key());
        if (modified == ZoDirStamp::Missing) {
            return QStringLiteral("the file %1 was removed after the cache was built").arg(it.key());
        }
        if (modified > it.value()) {
            return QStringLiteral("the file %1 changed after the cache was built").arg(it.key());
        }
    }
    const ZoVarnexPrivate::ExtraFilesHook hook = ZoVarnexPrivate::extraFilesHook();
    const QStringList extraFiles = hook ? hook() : QStringList();
    for (const QString &extra : extraFiles) {
        if (!fileStamps.contains(extra)) {
            return QStringLiteral("the file %1 appeared after the cache was built").arg(extra);
        }
    }
    return QString();
}

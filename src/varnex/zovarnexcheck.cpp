/*
 * Examines a cache file from outside the cache object and answers two separate questions. For
 * soundness, the whole file is put behind one data stream and a checker follows its structure:
 * version, factory table, factory headers, entry lists, then the dictionaries, offers and
 * timestamp table that refer to those entries. Each stage relies on offsets and entry sets
 * collected by the one before, and damage is gathered into a list instead of ending the walk
 * wherever the remainder can still be located. For freshness, only the header is read and compared
 * with the current environment, directories and files, and the first difference found is returned
 * as text.
 */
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
using namespace ZoVarnexFormat;
constexpr qint32 OldestReadableVersion = 305;
// Upper limit on factory table entries, so that a table without an end marker is told apart from a
// long one. A table of exactly 64 entries passes; 65 are refused.
constexpr int MaxFactories = 64;
// Keeps one broken part from flooding the result. Counting goes on past the limit: 25 damaged
// entries in one factory give 20 problems and a closing line saying "5 more damaged entries",
// while exactly 20 give no closing line.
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

// The type code that entries of a factory must carry. The -1 has two uses: readFileHeader() takes
// it as the sign of an unknown factory id, with the timestamps factory exempted, and readEntries()
// passes it on as the wanted type, which no entry can satisfy.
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

// What the first pass learns about one factory and the second pass needs. Offsets are stored as
// read, even when they point outside the file, so their users have to test them again.
struct Factory {
    qint32 id = 0;
    qint32 offset = 0;
    qint32 dictionaryOffset = 0;
    qint32 firstEntryOffset = 0;
    qint32 entryListOffset = 0;
    QList<QPair<QString, qint32>> extraDictionaries; // name, offset
    qint32 offerListOffset = 0;
    qint32 timestampsOffset = 0;
    // Offsets of the entries that passed checkEntry(), not of all listed ones. Dictionaries and
    // offers are compared with this set, so a single damaged entry also shows up as a problem
    // wherever something points at it.
    QSet<qint32> entries;
    // Set once the fixed and the factory-specific header fields have been read. While it is false
    // the offsets above may be incomplete, and run() skips the factory's second pass.
    bool headerRead = false;
};

// Good for one run() only: factories and problems are appended to the members and never cleared.
// The methods share one stream and each moves it, so a method has to set its own position before
// reading and cannot expect the position to survive a call to another.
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
        // All factories are read before any cross-reference is checked, because checkOffers() of
        // the services factory needs the entry sets of the service type and MIME type factories,
        // which may come later in the table.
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
    // An empty factory name marks a problem of the file as a whole, and offset -1 one that has no
    // single position, such as the closing "more" lines.
    void report(const QString &factory, qint64 offset, const QString &what)
    {
        m_problems.append({factory, offset, what});
    }

    // False means that the factories cannot be located and the check ends here. A bad table entry
    // is only reported and left out, so that the other factories are still checked.
    bool readFileHeader()
    {
        qint32 version = 0;
        if (!ZoVarnexFormat::readVersion(m_s, version)) {
            report(QString(), 0, QStringLiteral("truncated: the file is too short to hold a version (%1 bytes)").arg(m_size));
            return false;
        }
        if (version < OldestReadableVersion) {
            report(QString(), 0,
                   QStringLiteral("wrong version %1: this library reads version %2 and later").arg(version).arg(OldestReadableVersion));
            return false;
        }
        FactoryTable table;
        // A failed read that had already collected 64 or more entries is described as a table
        // without end; with fewer, say 3, the file stopped inside the table. The test after this
        // block catches an overlong table that did read to its end.
        if (!readFactoryTable(m_s, table)) {
            report(QString(), FactoryTablePosition, table.size() >= MaxFactories ? QStringLiteral("the factory table has no end")
                                                                                 : QStringLiteral("truncated inside the factory table"));
            return false;
        }
        if (table.size() > MaxFactories) {
            report(QString(), FactoryTablePosition, QStringLiteral("the factory table has no end"));
            return false;
        }
        for (int i = 0; i < table.size(); ++i) {
            const qint64 position = factoryTableEntryPosition(i);
            const qint32 id = table.at(i).id;
            const qint32 offset = table.at(i).offset;
            if (entryTypeOf(id) < 0 && id != FactoryTimestamps) {
                report(QString(), position, QStringLiteral("unknown factory id %1 in the factory table").arg(id));
                continue;
            }
            // Only the fixed part of the factory header has to fit here; the fields behind it are
            // tested when readFactory() reads them.
            if (!ZoVarnexReader::isInside(m_s, offset, FactoryHeaderSize)) {
                report(factoryName(id), position,
                       QStringLiteral("the factory table points at %1, past the end of the file (%2 bytes)").arg(offset).arg(m_size));
                continue;
            }
            Factory factory;
            factory.id = id;
            factory.offset = offset;
            m_factories.append(factory);
        }
        // The global header fields follow the factory table directly, so the position must be
        // taken now, before reading moves the stream.
        const qint64 headerStart = m_s.device()->pos();
        Header header;
        header.factories = table;
        // Damage here does not end the check: the factories are reached through the offsets of the
        // table, not through these fields.
        if (!readHeaderFields(m_s, header)) {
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
        // The problem is placed at `at`, where the pointer belongs, not at the target, which does
        // not exist in the file. readFactory() passes the start of the factory header for all of
        // its offsets.
        report(factoryName(factory.id), at,
               QStringLiteral("%1 points at %2, outside the file (%3 bytes)").arg(what).arg(offset).arg(m_size));
        return false;
    }

    // Fills in `factory` from its header and then checks its entries. The specific fields follow
    // the fixed header in the stream, so nothing may move the stream between the first read and
    // the end of the switch.
    void readFactory(Factory &factory)
    {
        const QString name = factoryName(factory.id);
        FactoryHeader header;
        if (!ZoVarnexReader::begin(m_s, factory.offset) || !readFactoryHeader(m_s, header)) {
            report(name, factory.offset, QStringLiteral("the factory header is truncated"));
            return;
        }
        factory.dictionaryOffset = header.dictionaryOffset;
        factory.firstEntryOffset = header.firstEntryOffset;
        factory.entryListOffset = header.entryListOffset;
        bool ok = true;
        switch (factory.id) {
        case FactoryService: {
            ServiceFactoryFields fields;
            ok = readServiceFactoryFields(m_s, fields);
            factory.offerListOffset = fields.offerTableOffset;
            factory.extraDictionaries = {{QStringLiteral("desktop-name dictionary"), fields.desktopNameDictOffset},
                                         {QStringLiteral("entry-path dictionary"), fields.entryPathDictOffset},
                                         {QStringLiteral("menu-id dictionary"), fields.menuIdDictOffset}};
            break;
        }
        case FactoryServiceType: {
            // The map is dropped again; it is read only to learn whether the property types can be
            // read.
            QMap<QString, int> types;
            ok = readPropertyTypes(m_s, types);
            break;
        }
        case FactoryServiceGroup: {
            qint32 baseGroups = 0;
            ok = readOffsetField(m_s, baseGroups);
            factory.extraDictionaries = {{QStringLiteral("base-group dictionary"), baseGroups}};
            break;
        }
        case FactoryTimestamps:
            ok = readOffsetField(m_s, factory.timestampsOffset);
            break;
        default:
            break;
        }
        if (!ok) {
            report(name, factory.offset, QStringLiteral("the factory header is truncated or damaged"));
            return;
        }
        // Set before the offsets are tested, so a factory with one bad offset still has its
        // dictionaries checked in the second pass.
        factory.headerRead = true;
        const qint64 headerAt = factory.offset;
        // The length asked for is that of an empty dictionary, so this tests only where the
        // dictionary starts. Whether its slot table fits as well is found out in
        // checkDictionary().
        expectInside(factory, headerAt, factory.dictionaryOffset, EmptyDictSize, QStringLiteral("the main dictionary offset"));
        for (const auto &extra : qAsConst(factory.extraDictionaries)) {
            expectInside(factory, headerAt, extra.second, EmptyDictSize, QStringLiteral("the %1 offset").arg(extra.first));
        }
        if (factory.id == FactoryService) {
            expectInside(factory, headerAt, factory.offerListOffset, PositionSize, QStringLiteral("the offer list offset"));
        }
        // Without an entry list the set of sound entries stays empty, and the second pass then
        // reports the dictionary targets of this factory too, up to the limit per part.
        if (!expectInside(factory, headerAt, factory.entryListOffset, EntryListCountSize, QStringLiteral("the entry list offset"))) {
            return;
        }
        readEntries(factory);
    }

    // Tries each listed entry on its own, so a damaged one does not hide those after it. An offset
    // listed twice is checked twice but held once in the set.
    void readEntries(Factory &factory)
    {
        const QString name = factoryName(factory.id);
        std::vector<qint32> offsets;
        switch (readEntryList(m_s, factory.entryListOffset, offsets)) {
        case EntryListStatus::Ok:
            break;
        case EntryListStatus::Damaged:
        case EntryListStatus::TooLong:
            report(name, factory.entryListOffset, QStringLiteral("the entry list runs past the end of the file"));
            return;
        }
        const qint32 wanted = entryTypeOf(factory.id);
        int reported = 0;
        for (const qint32 offset : offsets) {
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
        if (!ZoVarnexReader::isInside(m_s, offset, EntryTypeCodeSize)
            || !ZoVarnexFormat::readEntryTypeCode(m_s, offset, type)) {
            return QStringLiteral("the entry offset lies outside the file (%1 bytes)").arg(m_size);
        }
        if (type != wanted) {
            return QStringLiteral("the entry has type %1 instead of %2").arg(type).arg(wanted);
        }
        bool valid = false;
        // The record is checked by building the service model's own object from the stream; the
        // temporary is dropped at once and only its validity is kept.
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
        // Asked before `valid` is looked at: after a failed read the object's own verdict says
        // nothing, and the record counts as damaged even if the object calls itself valid.
        if (!ZoVarnexReader::isOk(m_s)) {
            return QStringLiteral("the entry's record is truncated or damaged");
        }
        return valid ? QString() : QStringLiteral("the entry reads as an invalid record");
    }

    // Null when the table holds no such factory, which callers must expect. If an id occurs twice,
    // both factories are checked, but the first one is found here.
    const Factory *factoryById(qint32 id) const
    {
        for (const Factory &factory : m_factories) {
            if (factory.id == id) {
                return &factory;
            }
        }
        return nullptr;
    }

    // Checks that each filled slot leads, directly or through a collision list, to a sound entry
    // of the same factory. The keys are not compared with the entries they lead to.
    void checkDictionary(const Factory &factory, const QString &what, qint32 offset)
    {
        const QString name = factoryName(factory.id);
        DictHeader header;
        switch (readDictHeader(m_s, offset, header)) {
        case DictHeaderStatus::Ok:
            break;
        case DictHeaderStatus::OutOfRange:
            // The slot count is blamed only when the position count is within its limit. With both
            // out of range the header as a whole is implausible, and the general message below is
            // used.
            if (header.slotCount > MaxDictSlotCount && header.positionCount <= MaxDictPositionCount) {
                report(name, offset, QStringLiteral("the %1 claims %2 slots").arg(what).arg(header.slotCount));
                return;
            }
            Q_FALLTHROUGH();
        case DictHeaderStatus::Damaged:
            report(name, offset, QStringLiteral("the %1 is truncated or damaged").arg(what));
            return;
        case DictHeaderStatus::TableOutside:
            report(name, offset, QStringLiteral("the %1's table runs past the end of the file").arg(what));
            return;
        }
        // The table is copied out first, since following a collision list moves the stream away
        // from it.
        QVector<qint32> slotValues(int(header.slotCount));
        for (quint32 slot = 0; slot < header.slotCount; ++slot) {
            readDictSlot(m_s, header, slot, slotValues[int(slot)]);
        }
        // False only for the timestamps factory, whose entry set is always empty as no entry has
        // the wanted type -1; its targets are tested against the file bounds alone. For the other
        // factories an empty set means that no target can be right.
        const bool checkTargets = !factory.entries.isEmpty() || factory.id != FactoryTimestamps;
        int reported = 0;
        // Shared by direct slots and collision pairs, so both count towards the same limit. `at`
        // is the position of the slot or pair that holds the pointer.
        auto checkTarget = [&](qint64 at, qint32 target) {
            if (!ZoVarnexReader::isInside(m_s, target, EntryTypeCodeSize)) {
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
        for (quint32 slot = 0; slot < header.slotCount; ++slot) {
            const qint32 value = slotValues.at(int(slot));
            const qint64 at = dictSlotPosition(header.tableStart, slot);
            if (value == DictEmptySlot) {
                continue;
            }
            if (!isDictCollisionSlot(value)) {
                checkTarget(at, value);
                continue;
            }
            // The slot value encodes where the list lies, and at least one position must fit there
            // before reading starts.
            const qint64 list = dictCollisionListPosition(value);
            if (!ZoVarnexReader::isInside(m_s, list, PositionSize) || !ZoVarnexReader::begin(m_s, list)) {
                if (reported++ < MaxReportedPerPart) {
                    report(name, at, QStringLiteral("the %1's collision list at %2 lies outside the file").arg(what).arg(list));
                }
                continue;
            }
            // The list stores no length; it goes on until the end marker or a failed read.
            for (;;) {
                qint32 target = 0;
                QString key;
                bool equal = false;
                const qint64 pairAt = m_s.device()->pos();
                // The key is read only to see whether it can be read; `equal` is not used. A
                // failure is reported outside the limit, but at most once per collision slot,
                // because it ends that list. A target still 0 then means that not even the offset
                // could be read.
                if (!readDictListPair(m_s, target, &key, QString(), equal)) {
                    report(name, pairAt,
                           target == 0 ? QStringLiteral("the %1's collision list runs past the end of the file").arg(what)
                               : QStringLiteral("the %1's collision list holds a damaged key").arg(what));
                    break;
                }
                if (target == DictListEnd) {
                    break;
                }
                checkTarget(pairAt, target);
            }
        }
        if (reported > MaxReportedPerPart) {
            report(name, offset, QStringLiteral("%1 more bad slots in the %2").arg(reported - MaxReportedPerPart).arg(what));
        }
    }

    // Goes through the offer records up to their end marker and tests both ends of each: the type
    // offered for and the service offered. It needs the entry sets of three factories, hence its
    // place in the second pass.
    void checkOffers(const Factory &factory)
    {
        const QString name = factoryName(factory.id);
        if (!ZoVarnexReader::isInside(m_s, factory.offerListOffset, PositionSize)
            || !ZoVarnexReader::begin(m_s, factory.offerListOffset)) {
            return; // reported with the header
        }
        // Either pointer may be null when the file lacks that factory; offers can then be matched
        // only against the other one.
        const Factory *serviceTypes = factoryById(FactoryServiceType);
        const Factory *mimeTypes = factoryById(FactoryMimeType);
        int reported = 0;
        for (;;) {
            const qint64 at = m_s.device()->pos();
            OfferRecord record;
            const OfferReadStatus status = readOfferRecord(m_s, record);
            if (status == OfferReadStatus::End) {
                break;
            }
            // The start of the next record cannot be found after a broken one, so the check of the
            // offers stops. A type offset still 0 means that the list ended where a further record
            // or the end marker was expected; otherwise it broke off inside a record.
            if (status == OfferReadStatus::Truncated) {
                report(name, at, record.typeOffset == 0 ? QStringLiteral("the offer list has no end")
                                                        : QStringLiteral("the offer list is truncated"));
                return;
            }
            const qint32 typeOffset = record.typeOffset;
            const qint32 service = record.serviceOffset;
            const qint32 level = record.inheritanceLevel;
            QString problem;
            // Offers are kept for service types and MIME types in one list, so the type may belong
            // to either factory.
            const bool knownType = (serviceTypes && serviceTypes->entries.contains(typeOffset))
                || (mimeTypes && mimeTypes->entries.contains(typeOffset));
            // The tests are chained, so a record wrong in several ways yields one problem, with an
            // unknown type named first.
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
        // readFactory() does not test this offset, so it has to happen here before the table is
        // read.
        if (!expectInside(factory, factory.offset, factory.timestampsOffset, PositionSize, QStringLiteral("the timestamp table offset"))) {
            return;
        }
        QHash<QString, quint32> table;
        // Starts at the table itself, so that the problem has a position even when the stream
        // cannot be set there; readTimestamps() can replace it by the place of the damage.
        qint64 damagedAt = factory.timestampsOffset;
        if (!ZoVarnexReader::begin(m_s, factory.timestampsOffset) || !readTimestamps(m_s, table, &damagedAt)) {
            report(name, damagedAt, QStringLiteral("the timestamp table is truncated or damaged"));
        }
    }

    QDataStream &m_s;
    // Used in messages only; the bounds tests ask the stream.
    qint64 m_size;
    QList<Factory> m_factories;
    QList<ZoVarnexCheck::Problem> m_problems;
};
}

// An empty list means that no damage was found. A file that cannot be opened, is empty or is too
// large gives a single problem with offset -1, and no checker is run.
QList<ZoVarnexCheck::Problem> ZoVarnexCheck::checkFile(const QString &path)
{
    // Must be declared before the byte array, buffer and stream: the mapping they read from lasts
    // only as long as this object, and locals are destroyed in reverse order.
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
    // The mapped bytes are used in place without a copy. When mapping fails, the contents are read
    // into memory instead. The cast to int holds because of the size test above.
    QByteArray bytes = mapped ? QByteArray::fromRawData(reinterpret_cast<const char *>(mapped), int(size)) : file.readAll();
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QDataStream stream(&buffer);
    stream.setVersion(ZoVarnexFormat::StreamVersion);
    Checker checker(stream, size);
    return checker.run();
}

// Empty when the file is up to date. The tests run from cheap header comparisons to the directory
// trees, and the first that fails gives the answer, so other reasons may exist beside the one
// returned. Entries and dictionaries are not looked at; that is the work of checkFile().
QString ZoVarnexCheck::staleReason(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return QStringLiteral("the cache %1 cannot be read (%2)").arg(path, file.errorString());
    }
    QDataStream s(&file);
    s.setVersion(ZoVarnexFormat::StreamVersion);
    qint32 version = 0;
    if (!ZoVarnexFormat::readVersion(s, version) || version < OldestReadableVersion) {
        return QStringLiteral("the cache %1 has no version this library reads").arg(path);
    }
    ZoVarnexFormat::Header header;
    if (!ZoVarnexFormat::readFactoryTable(s, header.factories) || header.factories.size() > MaxFactories) {
        return QStringLiteral("the cache %1 is damaged").arg(path);
    }
    if (!ZoVarnexFormat::readHeaderFields(s, header)) {
        return QStringLiteral("the header of %1 is damaged").arg(path);
    }
    const QString &dataDirs = header.dataDirectories;
    const QString &language = header.language;
    const QMap<QString, qint64> &dirStamps = header.resourceDirStamps;
    const QMap<QString, qint64> &fileStamps = header.extraFileStamps;
    // Compared as one joined string, so the same directories in another order also make the file
    // stale.
    const QString currentDirs = ZoStandardPaths::standardLocations(QStandardPaths::GenericDataLocation).join(QLatin1Char(':'));
    if (dataDirs != currentDirs) {
        return QStringLiteral("it was built for the data directories %1, not %2").arg(dataDirs, currentDirs);
    }
    if (language != QLocale().bcp47Name()) {
        return QStringLiteral("it was built for the language %1, not %2").arg(language, QLocale().bcp47Name());
    }
    for (auto it = dirStamps.constBegin(); it != dirStamps.constEnd(); ++it) {
        QString changed;
        bool exists = true;
        // What the build recorded below this directory, if anything; without a record a null
        // pointer is passed on.
        const auto known = header.resourceSubdirectories.constFind(it.key());
        if (ZoDirStamp::treeChangedSince(it.key(), it.value(), ZoDirStamp::isTreeDirectory(it.key()), &changed, nullptr,
                                         known == header.resourceSubdirectories.constEnd() ? nullptr : &known.value(),
                                         &exists)) {
            return QStringLiteral("the directory %1 changed after the cache was built").arg(changed);
        }
        // As the cache object's check: a directory that existed at build time (a missing one is
        // recorded as 0) and is gone now is a change.
        if (it.value() > 0 && !exists) {
            return QStringLiteral("the directory %1 was removed after the cache was built").arg(it.key());
        }
    }
    for (auto it = fileStamps.constBegin(); it != fileStamps.constEnd(); ++it) {
        const qint64 modified = ZoDirStamp::modificationTime(it.key());
        // Missing is a marker and not a time, so it must be dealt with before the comparison
        // below.
        if (modified == ZoDirStamp::Missing) {
            return QStringLiteral("the file %1 was removed after the cache was built").arg(it.key());
        }
        // Only a later time counts. With 5000 recorded, 5000 is still current and 5001 is a
        // change, while a file replaced by one with an earlier time goes unnoticed.
        if (modified > it.value()) {
            return QStringLiteral("the file %1 changed after the cache was built").arg(it.key());
        }
    }
    // The loop above knows only the files recorded at build time; new ones are found by asking the
    // builder for the current list. Where no builder has installed its hook, the list is empty and
    // this test finds nothing.
    const ZoVarnexPrivate::ExtraFilesHook hook = ZoVarnexPrivate::extraFilesHook();
    const QStringList extraFiles = hook ? hook() : QStringList();
    for (const QString &extra : extraFiles) {
        if (!fileStamps.contains(extra)) {
            return QStringLiteral("the file %1 appeared after the cache was built").arg(extra);
        }
    }
    return QString();
}

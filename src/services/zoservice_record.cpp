/*
 * Reads and writes the binary cache record of a service, and moves much of its data out to a spill
 * store and back. load() tries loadFromMemory() on the raw bytes of a QBuffer, then falls back to
 * the QDataStream. save() writes the same fields in one block, or through stream operators for
 * another byte order or version. For a spilled service it joins the stored bytes with the menu id
 * and service types still in memory. The record carries no field names, so loaders and writers
 * must change together whenever a field's order or type does.
 */
#include "zoservice.h"
#include "zoservice_p.h"
#include "zoservicefactory.h"
#include "zoservicetypefactory_p.h"

#include "zoconfiggroup.h"
#include "zovarnex.h"
#include "zovarnexaccess_p.h"
#include "zovarnexformat_p.h"
#include "zovarnexreader_p.h"

#include <QBuffer>
#include <QDataStream>

namespace
{
// Lower bounds for the stored size of one element, passed along with each count that is read. They
// follow the record layout: a field added to an action or a service type has to be added to its
// sum as well.
constexpr qint64 ByteSize = ZoVarnexFormat::StoredInt8Size;
constexpr qint64 MinVariantSize = ZoVarnexFormat::MinStoredVariantSize;
constexpr qint64 MinStringSize = ZoVarnexFormat::MinStoredStringSize;
// An action is four strings, a variant and a byte; a service type a qint32 and a string.
constexpr qint64 MinActionSize = 4 * MinStringSize + MinVariantSize + ByteSize;
constexpr qint64 MinServiceTypeSize = ZoVarnexFormat::StoredInt32Size + MinStringSize;
constexpr int MaxVariantDepth = ZoVarnexFormat::MaxStoredVariantDepth;

// Checks for the byte before reading it, and sets ReadPastEnd only on a stream that is still Ok,
// so an earlier error is kept. On a stream that had already failed the result is false even if a
// byte was there to read.
bool readInt8(QDataStream &str, qint8 &value)
{
    value = 0;
    if (ZoVarnexReader::bytesLeft(str) < ByteSize) {
        if (str.status() == QDataStream::Ok) {
            str.setStatus(QDataStream::ReadPastEnd);
        }
        return false;
    }
    str >> value;
    return str.status() == QDataStream::Ok;
}

// Declared ahead because variants and containers recurse into each other: readVariantPairs() reads
// its values with readVariantAt(), which calls it again for a nested map or hash.
bool readVariantAt(QDataStream &str, QVariant &value, int depth);

// Maps and hashes share one stored form, a count followed by key and value pairs. Exactly one of
// the two pointers must be set: without a map the hash is dereferenced unchecked. If a key occurs
// twice the later value wins, and on failure the pairs read so far stay in the container.
bool readVariantPairs(QDataStream &str, QVariantMap *map, QVariantHash *hash, int depth)
{
    quint32 count = 0;
    if (!ZoVarnexReader::readCount(str, count, 0xFFFFFFFFu, MinStringSize + MinVariantSize)) {
        return false;
    }
    for (quint32 i = 0; i < count; ++i) {
        QString key;
        QVariant element;
        if (!ZoVarnexReader::readString(str, key) || !readVariantAt(str, element, depth + 1)) {
            return false;
        }
        if (map) {
            map->insert(key, element);
        } else {
            hash->insert(key, element);
        }
    }
    return true;
}

// Strings, string lists and variant containers are decoded here, so that counts and nesting are
// checked at every level; other built-in types are handed to Qt. Containers are filled in a local
// and assigned to the value once complete, so a failure inside one leaves the value invalid.
bool readVariantAt(QDataStream &str, QVariant &value, int depth)
{
    value = QVariant();
    // Bounds the recursion, as damaged data could otherwise nest deeply enough to exhaust the
    // stack. A top-level variant has depth 0, an element of a list inside it depth 1.
    if (depth > MaxVariantDepth) {
        ZoVarnexReader::markCorrupt(str);
        return false;
    }
    // Remembered because Qt's operator expects the type id and null flag itself. A bool, for
    // example, has its 4-byte id and 1-byte flag read here, falls to the default case, and is read
    // again by Qt from this position.
    const qint64 start = str.device() ? str.device()->pos() : 0;
    qint32 typeId = 0;
    qint8 isNull = 0;
    if (!ZoVarnexReader::readInt(str, typeId) || !readInt8(str, isNull)) {
        return false;
    }
    switch (typeId) {
    // An invalid variant consists of its header alone, so nothing more is read and the value stays
    // invalid.
    case QMetaType::UnknownType:
        return true;
    case QMetaType::QString: {
        QString text;
        if (!ZoVarnexReader::readString(str, text)) {
            return false;
        }
        value = text;
        return true;
    }
    case QMetaType::QStringList: {
        QStringList list;
        if (!ZoVarnexReader::readStringList(str, list)) {
            return false;
        }
        value = list;
        return true;
    }
    case QMetaType::QVariantList: {
        quint32 count = 0;
        if (!ZoVarnexReader::readCount(str, count, 0xFFFFFFFFu, MinVariantSize)) {
            return false;
        }
        QVariantList list;
        for (quint32 i = 0; i < count; ++i) {
            QVariant element;
            if (!readVariantAt(str, element, depth + 1)) {
                return false;
            }
            list.append(element);
        }
        value = list;
        return true;
    }
    case QMetaType::QVariantMap: {
        QVariantMap map;
        if (!readVariantPairs(str, &map, nullptr, depth)) {
            return false;
        }
        value = map;
        return true;
    }
    case QMetaType::QVariantHash: {
        QVariantHash hash;
        if (!readVariantPairs(str, nullptr, &hash, depth)) {
            return false;
        }
        value = hash;
        return true;
    }
    default:
        break;
    }
    // Qt's reader reserves the raw count of list types before reading them; only the types that
    // do not are left to it. User types name a type this process may not know.
    if (typeId >= QMetaType::User || typeId == QMetaType::QByteArrayList || typeId < 0
        || !QMetaType::isRegistered(typeId)) {
        ZoVarnexReader::markCorrupt(str);
        return false;
    }
    // Back to the type id, which has to be in front of the stream for Qt's reader.
    if (!ZoVarnexReader::seek(str, start)) {
        return false;
    }
    str >> value;
    return str.status() == QDataStream::Ok;
}
}

// ---------------------------------------------------------------------------------------------
// Stream helpers

bool ZoServiceStream::readVariant(QDataStream &str, QVariant &value)
{
    return readVariantAt(str, value, 0);
}

void ZoServiceStream::writeVariantMap(QDataStream &str, const QMap<QString, QVariant> &map)
{
    // Qt's own operator writes the pairs from the last key to the first; the record promises
    // ascending order.
    str << quint32(map.size());
    for (auto it = map.constBegin(); it != map.constEnd(); ++it) {
        str << it.key() << it.value();
    }
}

// Clears the map first, so entries from an earlier attempt do not survive. The values start at
// depth 1, one level further in than a variant read by readVariant(). After false the map may be
// partly filled.
bool ZoServiceStream::readVariantMap(QDataStream &str, QMap<QString, QVariant> &map)
{
    map.clear();
    return readVariantPairs(str, &map, nullptr, 0);
}

// Turns a stored property into the type it is defined with. A string "5" wanted as an Int passes
// both tests below and reaches ZoConfigGroup as text, together with a null Int variant that names
// the target type. A request for QString returns the value as it is stored, even when that is a
// list.
QVariant ZoServiceStream::convertStored(const QString &name, const QVariant &stored, QMetaType::Type t)
{
    // A value stored with its final type (a string list such as X-Flatpak-RenamedFrom) must not
    // go through its text: a list of two or more elements has no string form and would come
    // back empty.
    if (t == QMetaType::QString || stored.userType() == int(t)) {
        return stored;
    }
    if (stored.userType() == QMetaType::QStringList) {
        // Converted on a copy, because a failed convert() does not leave the variant as it was,
        // and the text route below still needs the stored value.
        QVariant converted = stored;
        if (converted.convert(int(t))) {
            return converted;
        }
    }
    return ZoConfigGroup::convertToQVariant(name.toUtf8().constData(), stored.toString().toUtf8(),
                                            QVariant(QVariant::Type(t)));
}

// Returns UnknownType when there is no database or no service type factory, so callers cannot tell
// those cases from a type the factory itself reports as unknown.
QMetaType::Type ZoServiceStream::definedPropertyType(const QString &name)
{
    // Asked while a service is read from the cache: no cache check here, which could replace the
    // file under the factory that is reading.
    ZoVarnex *db = ZoVarnex::self();
    if (!db) {
        return QMetaType::UnknownType;
    }
    ZoServiceTypeFactory *factory = ZoVarnexAccess::serviceTypeFactory(db);
    return factory ? QMetaType::Type(factory->propertyTypeByName(name)) : QMetaType::UnknownType;
}

// ---------------------------------------------------------------------------------------------
// The cache record

bool ZoServicePrivate::loadFromMemory(QDataStream &s)
{
    // The record reader works on the bytes directly and is told neither byte order nor version, so
    // a stream with any other format, or on a device that is not a QBuffer, is left to the
    // field-by-field path in load().
    auto *buffer = qobject_cast<QBuffer *>(s.device());
    if (!buffer || s.status() != QDataStream::Ok || s.byteOrder() != QDataStream::BigEndian
        || s.version() != ZoVarnexFormat::StreamVersion) {
        return false;
    }
    const QByteArray &bytes = buffer->data();
    const qint64 start = buffer->pos();
    if (start < 0 || start > bytes.size()) {
        return false;
    }
    ZoVarnexFormat::RecordReader r(bytes, start);
    qint8 def = 0;
    qint8 term = 0;
    qint8 dst = 0;
    qint8 initpref = 0;
    quint32 mapCount = 0;
    // The && chain stops at the first field that fails, and every later loop and step tests ok
    // again, so a bad field ends the reading without an early return and all failures meet in the
    // one cleanup below.
    bool ok = r.string(m_strType) && r.string(details().m_strName) && r.string(details().m_strExec) && r.string(details().m_strIcon) && r.int8(term)
        && r.string(details().m_strTerminalOptions) && r.string(details().m_strWorkingDirectory) && r.string(details().m_strComment) && r.int8(def)
        && r.count(mapCount, MinStringSize + MinVariantSize);
    m_mapProps.clear();
    for (quint32 i = 0; ok && i < mapCount; ++i) {
        QString key;
        QVariant value;
        ok = r.sharedString(key) && r.variant(value);
        if (ok) {
            m_mapProps.insert(key, value);
        }
    }
    quint32 actionCount = 0;
    ok = ok && r.string(details().m_strLibrary) && r.int8(dst) && r.string(m_strDesktopEntryName) && r.int8(initpref)
        && r.stringList(details().m_lstKeywords) && r.string(details().m_strGenName) && r.stringList(categories) && r.string(menuId)
        && r.count(actionCount, MinActionSize);
    for (quint32 i = 0; ok && i < actionCount; ++i) {
        QString name;
        QString text;
        QString icon;
        QString exec;
        QVariant data;
        qint8 noDisplay = 0;
        ok = r.string(name) && r.string(text) && r.string(icon) && r.string(exec) && r.variant(data) && r.int8(noDisplay);
        if (ok) {
            // The record holds six fields per action and no link to the service, so the action is
            // built without one.
            ZoServiceAction action(name, text, icon, exec, noDisplay != 0);
            action.setData(data);
            details().m_actions.append(action);
        }
    }
    quint32 typeCount = 0;
    ok = ok && r.count(typeCount, MinServiceTypeSize);
    if (ok) {
        m_serviceTypes.reserve(int(typeCount));
    }
    for (quint32 i = 0; ok && i < typeCount; ++i) {
        qint32 preference = 0;
        QString serviceType;
        ok = r.int32(preference) && r.sharedString(serviceType);
        if (ok) {
            m_serviceTypes.append(ServiceTypeWithPreference(preference, serviceType));
        }
    }
    // The stream has not moved while the reader worked on the bytes. Setting the buffer to the end
    // of the record lets the next read through the stream continue behind it; if that fails the
    // record counts as unread.
    ok = ok && r.stringList(details().m_lstFormFactors) && buffer->seek(r.filePosition());
    if (!ok) {
        // load() now reads the same record again through the stream and appends to these two
        // lists, so leftovers would appear twice. The position goes back to the start for the same
        // reason. The plain fields are simply overwritten, and the property map is cleared by
        // readVariantMap().
        details().m_actions.clear();
        m_serviceTypes.clear();
        buffer->seek(start);
        return false;
    }
    // The flags were read into locals and reach the members once the whole record has been
    // accepted. Any nonzero byte counts as true.
    m_bAllowAsDefault = def != 0;
    m_bTerminal = term != 0;
    m_DBUSStartusType = (dst >= ZoService::StartupNone && dst <= ZoService::StartupMulti) ? ZoService::DBusStartupType(dst)
                                                                                        : ZoService::StartupNone;
    m_initialPreference = initpref;
    m_bValid = true;
    return true;
}

void ZoServicePrivate::load(QDataStream &s)
{
    // A failure here does not change the stream's status. The second pass below runs into the same
    // damage through the stream, which is where the caller looks for the error.
    if (loadFromMemory(s)) {
        return;
    }
    qint8 def = 0;
    qint8 term = 0;
    qint8 dst = 0;
    qint8 initpref = 0;
    // Each step reads only when the previous one succeeded; the caller checks the status.
    const bool ok = ZoVarnexReader::readString(s, m_strType) && ZoVarnexReader::readString(s, details().m_strName)
        && ZoVarnexReader::readString(s, details().m_strExec) && ZoVarnexReader::readString(s, details().m_strIcon)
        && readInt8(s, term) && ZoVarnexReader::readString(s, details().m_strTerminalOptions)
        && ZoVarnexReader::readString(s, details().m_strWorkingDirectory) && ZoVarnexReader::readString(s, details().m_strComment)
        && readInt8(s, def) && ZoServiceStream::readVariantMap(s, m_mapProps)
        && ZoVarnexReader::readString(s, details().m_strLibrary) && readInt8(s, dst)
        && ZoVarnexReader::readString(s, m_strDesktopEntryName) && readInt8(s, initpref)
        && ZoVarnexReader::readStringList(s, details().m_lstKeywords) && ZoVarnexReader::readString(s, details().m_strGenName)
        && ZoVarnexReader::readStringList(s, categories) && ZoVarnexReader::readString(s, menuId);
    if (!ok) {
        m_bValid = false;
        return;
    }
    m_bAllowAsDefault = def != 0;
    m_bTerminal = term != 0;
    // One byte on disk; a value outside the enumeration is damage and must not reach the enum.
    m_DBUSStartusType = (dst >= ZoService::StartupNone && dst <= ZoService::StartupMulti) ? ZoService::DBusStartupType(dst)
                                                                                        : ZoService::StartupNone;
    m_initialPreference = initpref;

    quint32 count = 0;
    if (!ZoVarnexReader::readCount(s, count, 0xFFFFFFFFu, MinActionSize)) {
        m_bValid = false;
        return;
    }
    for (quint32 i = 0; i < count; ++i) {
        ZoServiceAction action;
        s >> action;
        // The operator returns no verdict of its own, so the stream is asked after each action,
        // before a half-read one can be appended.
        if (!ZoVarnexReader::isOk(s)) {
            m_bValid = false;
            return;
        }
        details().m_actions.append(action);
    }

    if (!ZoVarnexReader::readCount(s, count, 0xFFFFFFFFu, MinServiceTypeSize)) {
        m_bValid = false;
        return;
    }
    m_serviceTypes.reserve(int(count));
    for (quint32 i = 0; i < count; ++i) {
        qint32 preference = 0;
        QString serviceType;
        if (!ZoVarnexReader::readInt(s, preference) || !ZoVarnexReader::readString(s, serviceType)) {
            m_bValid = false;
            return;
        }
        m_serviceTypes.append(ServiceTypeWithPreference(preference, serviceType));
    }
    if (!ZoVarnexReader::readStringList(s, details().m_lstFormFactors)) {
        m_bValid = false;
        return;
    }
    // Set last: each failed step above leaves with m_bValid false, so a valid service is one whose
    // record was read to its end.
    m_bValid = true;
}

ZoServiceRecordSpill::~ZoServiceRecordSpill() = default;

namespace
{
// The fields of a record from the type to the categories.
void writeHead(ZoVarnexFormat::RecordWriter &w, const ZoServicePrivate &d)
{
    // The order must match both loaders. The menu id, next in the full record, is not written here
    // because the spilled form leaves a gap at that point, which readSpilled() fills from memory.
    w.string(d.m_strType);
    w.string(d.details().m_strName);
    w.string(d.details().m_strExec);
    w.string(d.details().m_strIcon);
    w.int8(d.m_bTerminal ? 1 : 0);
    w.string(d.details().m_strTerminalOptions);
    w.string(d.details().m_strWorkingDirectory);
    w.string(d.details().m_strComment);
    w.int8(d.m_bAllowAsDefault ? 1 : 0);
    // Ascending key order, as writeVariantMap writes it.
    w.int32(d.m_mapProps.size());
    for (auto it = d.m_mapProps.constBegin(); it != d.m_mapProps.constEnd(); ++it) {
        w.string(it.key());
        w.variant(it.value());
    }
    w.string(d.details().m_strLibrary);
    w.int8(qint8(d.m_DBUSStartusType));
    w.string(d.m_strDesktopEntryName);
    w.int8(qint8(d.m_initialPreference));
    w.stringList(d.details().m_lstKeywords);
    w.string(d.details().m_strGenName);
    w.stringList(d.categories);
}

void writeActions(ZoVarnexFormat::RecordWriter &w, const QList<ZoServiceAction> &actions)
{
    // Same fields in the same order as the action loop of loadFromMemory(). The service an action
    // belongs to is not stored.
    w.int32(actions.size());
    for (const ZoServiceAction &action : actions) {
        w.string(action.name());
        w.string(action.text());
        w.string(action.icon());
        w.string(action.exec());
        w.variant(action.data());
        w.int8(action.noDisplay() ? 1 : 0);
    }
}

void writeServiceTypes(ZoVarnexFormat::RecordWriter &w, const QVector<ServiceTypeWithPreference> &types)
{
    // The preference stands before the name, the reverse of a desktop file's list: "text/plain"
    // with preference 5 is stored as 5, then "text/plain".
    w.int32(types.size());
    for (const ServiceTypeWithPreference &st : types) {
        w.int32(st.preference);
        w.string(st.serviceType);
    }
}

// A record of an unusual size should not keep its memory for the rest of the thread.
void releaseLarge(QByteArray &block)
{
    // The limit is 65536 bytes of capacity, not of content. The block is emptied, so callers do
    // this after the last use of its bytes.
    if (block.capacity() > 64 * 1024) {
        block = QByteArray();
    }
}
}

// Renders the full record except for the menu id and the service types, and reports where each is
// to be inserted. The offsets count from the start of the output, while readSpilled() applies them
// to the block it reads back, so the output has to be empty on entry.
void ZoServicePrivate::renderSpillRecord(QByteArray &out, int &menuIdAt, int &typesAt) const
{
    ZoVarnexFormat::RecordWriter w(out, ZoVarnexFormat::StreamVersion);
    // The entry header, as the base class streams it.
    w.int32(qint32(varnexType()));
    w.string(path);
    writeHead(w, *this);
    // The menu id belongs between the categories and the actions, the service types between the
    // actions and the form factors.
    menuIdAt = out.size();
    writeActions(w, details().m_actions);
    typesAt = out.size();
    w.stringList(details().m_lstFormFactors);
}

// A property that is needed while the service is spilled must be listed here; others are gone from
// memory until restoreSpilled() reads them back.
bool ZoServicePrivate::keptWhenSpilled(const QString &key)
{
    // What noDisplay(), showInCurrentDesktop(), showOnCurrentPlatform() and parentApp() read.
    static const QStringList kept{
        QStringLiteral("NoDisplay"),
        QStringLiteral("OnlyShowIn"),
        QStringLiteral("NotShowIn"),
        QStringLiteral("X-ZOX-OnlyShowOnQtPlatforms"),
        QStringLiteral("X-ZOX-NotShowOnQtPlatforms"),
        QStringLiteral("X-ZOX-ParentApp"),
    };
    return kept.contains(key);
}

// Call this after renderSpillRecord() has produced the bytes and they can be read from the store
// at the given place: the details are dropped here and exist afterwards only in that record. The
// shared pointer keeps the store alive for as long as this service refers to it.
void ZoServicePrivate::setSpilled(std::shared_ptr<const ZoServiceRecordSpill> spill, qint64 at, int size, int menuIdAt,
                                  int typesAt)
{
    m_spill.spill = std::move(spill);
    m_spill.at = at;
    m_spill.size = size;
    m_spill.menuIdAt = menuIdAt;
    m_spill.typesAt = typesAt;
    // Kept: the type, the flags and numbers, the desktop name, the categories (the menu), the
    // menu id and the types, and the few properties the build asks about.
    m_details.reset();
    QMap<QString, QVariant> kept;
    for (auto it = m_mapProps.constBegin(); it != m_mapProps.constEnd(); ++it) {
        if (keptWhenSpilled(it.key())) {
            kept.insert(it.key(), it.value());
        }
    }
    // A map of its own only where something is kept: most services keep none.
    m_mapProps.swap(kept);
    // The kept lists and texts anew, at their sizes: made now, after the parse let go of its
    // own memory, they fill the room it left rather than lie between its pieces.
    QStringList keptCategories;
    keptCategories.reserve(categories.size());
    for (const QString &category : qAsConst(categories)) {
        keptCategories.append(category);
    }
    categories.swap(keptCategories);
    QVector<ServiceTypeWithPreference> keptTypes;
    keptTypes.reserve(m_serviceTypes.size());
    for (const ServiceTypeWithPreference &type : qAsConst(m_serviceTypes)) {
        keptTypes.append(type);
    }
    m_serviceTypes.swap(keptTypes);
    if (!m_strDesktopEntryName.isEmpty()) {
        // A plain copy would share the old block; building from the characters gives a new one.
        // The empty case is skipped, since a null string would otherwise turn into an empty one.
        m_strDesktopEntryName = QString(m_strDesktopEntryName.constData(), m_strDesktopEntryName.size());
    }
}

// Puts the full record together from the stored bytes and the two parts kept in memory. With
// menuIdAt 200, typesAt 260 and size 300 it copies bytes 0 to 199, writes the menu id, copies 60
// bytes of actions, writes the service types, and copies the last 40 bytes. Other fields come from
// the stored bytes, so changes made to them after spilling do not show up here. On failure the
// output is untouched.
bool ZoServicePrivate::readSpilled(QByteArray &out) const
{
    // Demands 0 <= menuIdAt <= typesAt <= size, so that none of the lengths below is negative;
    // QByteArray::append() would take a negative length as a request to measure the text up to its
    // terminating zero.
    if (!m_spill.spill || m_spill.size < m_spill.typesAt || m_spill.typesAt < m_spill.menuIdAt || m_spill.menuIdAt < 0) {
        return false;
    }
    thread_local QByteArray stored;
    stored.resize(m_spill.size);
    if (!m_spill.spill->read(m_spill.at, m_spill.size, stored.data())) {
        return false;
    }
    out.resize(0);
    out.append(stored.constData(), m_spill.menuIdAt);
    ZoVarnexFormat::RecordWriter w(out, ZoVarnexFormat::StreamVersion);
    w.string(menuId);
    out.append(stored.constData() + m_spill.menuIdAt, m_spill.typesAt - m_spill.menuIdAt);
    writeServiceTypes(w, m_serviceTypes);
    out.append(stored.constData() + m_spill.typesAt, m_spill.size - m_spill.typesAt);
    releaseLarge(stored);
    return true;
}

// Reads the spilled data back by parsing the joined record into a temporary service. True without
// a spill, as nothing is missing then. On failure this service is unchanged and still spilled, so
// the call can be repeated.
bool ZoServicePrivate::restoreSpilled()
{
    if (!m_spill.spill) {
        return true;
    }
    QByteArray record;
    if (!readSpilled(record)) {
        return false;
    }
    QBuffer buffer(&record);
    buffer.open(QIODevice::ReadOnly);
    QDataStream str(&buffer);
    str.setVersion(ZoVarnexFormat::StreamVersion);
    qint32 type = 0;
    // The record opens with the entry type, which has to be consumed before the constructor takes
    // over the stream at the path.
    str >> type;
    ZoServicePrivate full(str, 0);
    if (str.status() != QDataStream::Ok || !full.m_bValid) {
        return false;
    }
    // The dropped fields; the kept ones stay as the build set them.
    m_details.reset(new Details(full.details()));
    m_mapProps = full.m_mapProps;
    // Drops the reference to the store and marks the service as complete again, so save() takes
    // the normal route from now on.
    m_spill = SpillPlace();
    return true;
}

// Writes the whole entry, header included. A spilled service goes out as raw bytes if the stream
// has the format of the spilled record; for another format its fields are restored first and
// written one by one. If the spilled data cannot be read, nothing is written and the stream is set
// to WriteFailed.
void ZoServicePrivate::save(QDataStream &s)
{
    if (m_spill.spill) {
        if (s.byteOrder() == QDataStream::BigEndian && s.version() == ZoVarnexFormat::StreamVersion) {
            // ZoVarnexEntryPrivate::save() is not called on this route, as the record already
            // contains the header. The entry's offset is therefore noted here, before its first
            // byte is written.
            mOffset = s.device() ? int(s.device()->pos()) : 0;
            thread_local QByteArray record;
            if (!readSpilled(record)) {
                // Nothing but the whole record may stand here.
                s.setStatus(QDataStream::WriteFailed);
                return;
            }
            s.writeRawData(record.constData(), record.size());
            releaseLarge(record);
            return;
        }
        if (!restoreSpilled()) {
            s.setStatus(QDataStream::WriteFailed);
            return;
        }
    }
    // The header has to precede the fields, the order in which restoreSpilled() and the spilled
    // record have it too.
    ZoVarnexEntryPrivate::save(s);
    if (s.byteOrder() == QDataStream::BigEndian && s.version() == ZoVarnexFormat::StreamVersion) {
        thread_local QByteArray block;
        block.resize(0);
        ZoVarnexFormat::RecordWriter w(block, s.version());
        writeHead(w, *this);
        w.string(menuId);
        writeActions(w, details().m_actions);
        writeServiceTypes(w, m_serviceTypes);
        w.stringList(details().m_lstFormFactors);
        // The block has the same layout as the operators below produce, so a reader need not know
        // which route wrote it.
        s.writeRawData(block.constData(), block.size());
        releaseLarge(block);
        return;
    }
    // Used for streams of another byte order or version, which the record writer's block would not
    // match. The sequence must stay the same as in writeHead() and the calls after it.
    s << m_strType << details().m_strName << details().m_strExec << details().m_strIcon << qint8(m_bTerminal ? 1 : 0) << details().m_strTerminalOptions
      << details().m_strWorkingDirectory << details().m_strComment << qint8(m_bAllowAsDefault ? 1 : 0);
    ZoServiceStream::writeVariantMap(s, m_mapProps);
    // The initial preference keeps only its low 8 bits; the per-type preferences keep 32.
    s << details().m_strLibrary << qint8(m_DBUSStartusType) << m_strDesktopEntryName << qint8(m_initialPreference)
      << details().m_lstKeywords << details().m_strGenName << categories << menuId;
    s << quint32(details().m_actions.size());
    for (const ZoServiceAction &action : qAsConst(details().m_actions)) {
        s << action;
    }
    s << quint32(m_serviceTypes.size());
    for (const ServiceTypeWithPreference &st : qAsConst(m_serviceTypes)) {
        s << qint32(st.preference) << st.serviceType;
    }
    s << details().m_lstFormFactors;
}

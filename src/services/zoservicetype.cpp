/*
 * Builds service types from a definition file or from a stored cache record, writes that record,
 * and answers questions about properties and parents. The public class forwards to
 * ZoServiceTypePrivate, which init() fills from the file's groups and load() from the stream.
 * load() and save() have to agree on the order and width of every field. Parents are held by name
 * only and resolved through the cache: parentType() remembers its result, while inherits() looks
 * up each ancestor anew.
 */
#include "zoservicetype.h"
#include "zoservicetype_p.h"
#include "zoservice_p.h"
#include "zoservicetypefactory_p.h"

#include "zodesktopfile.h"
#include "zoservicelogging_p.h"
#include "zovarnex.h"
#include "zovarnexaccess_p.h"
#include "zovarnexformat_p.h"
#include "zovarnexreader_p.h"

#include <QDataStream>
#include <QIODevice>
#include <QSet>

namespace
{
// Serves both as the key in the definition file and as the key in m_mapProps, where
// parentServiceType() reads it back.
const QString DerivedKey = QStringLiteral("X-ZOX-Derived");
const QString PropertyPrefix = QStringLiteral("Property::");
// Does not overlap with PropertyPrefix: "PropertyDef::Size" has a "D" where "Property::" needs a
// colon, so the order of the two tests in init() does not matter.
const QString PropertyDefPrefix = QStringLiteral("PropertyDef::");
// save() writes this value and load() reads the byte without looking at it; the byte still has to
// be there to keep the following offset in place.
constexpr qint8 ReservedFlag = 1;
// A property definition takes at least its name's length field and its type number.
constexpr qint64 MinPropertyDefSize = ZoVarnexFormat::MinStoredStringSize + ZoVarnexFormat::StoredInt32Size;
// Text converts to these types without a way to fail, so an empty (null) result is still a value.
bool convertsFromAnyText(QVariant::Type t)
{
    return t == QVariant::String || t == QVariant::ByteArray || t == QVariant::Invalid;
}

}

// ---------------------------------------------------------------------------------------------
// Construction

ZoServiceTypePrivate::ZoServiceTypePrivate(const QString &path)
    : ZoVarnexEntryPrivate(path)
    , m_bDerived(false)
    , m_parentTypeLoaded(false)
{
}

ZoServiceTypePrivate::ZoServiceTypePrivate(QDataStream &s, int offset)
    : ZoVarnexEntryPrivate(s, offset)
    , m_bDerived(false)
    , m_parentTypeLoaded(false)
{
    // The base constructor has already read the entry header; if that failed, load() is not tried
    // at all.
    if (!ZoVarnexReader::isOk(s) || !load(s)) {
        // An invalid type is what the factory drops; no half-read fields survive.
        m_strName.clear();
        m_strComment.clear();
        m_mapProps.clear();
        m_propertyDefs.clear();
        ZoVarnexReader::markCorrupt(s);
        return;
    }
    // The flag is not stored in the record. It is rebuilt from the presence of the parent key
    // among the loaded properties.
    m_bDerived = m_mapProps.contains(DerivedKey);
}

ZoServiceTypePrivate::~ZoServiceTypePrivate() = default;

void ZoServiceTypePrivate::init(ZoDesktopFile *config)
{
    const ZoConfigGroup desktopGroup = config->desktopGroup();
    m_strName = desktopGroup.readEntry("X-ZOX-ServiceType", QString());
    m_strComment = desktopGroup.readEntry("Comment", QString());
    deleted = desktopGroup.readEntry("Hidden", false);

    const QString derived = desktopGroup.readEntry(DerivedKey, QString());
    if (!derived.isEmpty()) {
        m_bDerived = true;
        // Keeping the parent name among the properties means that save() stores it with the map
        // and needs no field of its own for it.
        m_mapProps.insert(DerivedKey, derived);
    }

    const QStringList groups = config->groupList();
    for (const QString &groupName : groups) {
        if (groupName.startsWith(PropertyPrefix)) {
            const ZoConfigGroup group(config, groupName);
            // A missing or unknown type name yields QVariant::Invalid, which convertsFromAnyText()
            // accepts like text.
            const QVariant::Type t = QVariant::nameToType(group.readEntry("Type", QString()).toLatin1().constData());
            // A missing Value or one that does not convert to the type would come back as the
            // empty default; such a property has no value and is left out.
            if (!group.hasKey("Value")) {
                continue;
            }
            // The default value carries the type t and so tells readEntry() what to convert the
            // text to.
            const QVariant value = group.readEntry("Value", QVariant(t));
            // With Type=QString a null string is kept, while a null value under a type such as int
            // is dropped.
            if (value.isValid() && (!value.isNull() || convertsFromAnyText(t))) {
                // The key is the group name without its prefix: "Property::Size" is stored as
                // "Size".
                m_mapProps.insert(groupName.mid(PropertyPrefix.size()), value);
            }
        } else if (groupName.startsWith(PropertyDefPrefix)) {
            const ZoConfigGroup group(config, groupName);
            const QVariant::Type t = QVariant::nameToType(group.readEntry("Type", QString()).toLatin1().constData());
            // A definition is entered even when its type is Invalid. propertyDefNames() then lists
            // it, although propertyDef() answers the same as for an undefined name.
            m_propertyDefs.insert(groupName.mid(PropertyDefPrefix.size()), t);
        }
    }
}

// A null config gives an empty path and skips init(), so the name stays empty.
ZoServiceType::ZoServiceType(ZoDesktopFile *config)
    : ZoVarnexEntry(*new ZoServiceTypePrivate(config ? config->fileName() : QString()))
{
    if (config) {
        d_func()->init(config);
    }
}

ZoServiceType::ZoServiceType(QDataStream &str, int offset)
    : ZoVarnexEntry(*new ZoServiceTypePrivate(str, offset))
{
}

ZoServiceType::~ZoServiceType() = default;

ZoServiceTypePrivate *ZoServiceType::d_func()
{
    // The cast holds because both constructors hand a ZoServiceTypePrivate to the base class.
    return static_cast<ZoServiceTypePrivate *>(d_ptr);
}

const ZoServiceTypePrivate *ZoServiceType::d_func() const
{
    return static_cast<const ZoServiceTypePrivate *>(d_ptr);
}

// ---------------------------------------------------------------------------------------------
// Stored form

bool ZoServiceTypePrivate::load(QDataStream &s)
{
    // Read only to move the stream past the reserved field; the text is dropped.
    QString reserved;
    if (!ZoVarnexReader::readString(s, m_strName) || !ZoVarnexReader::readString(s, reserved)
        || !ZoVarnexReader::readString(s, m_strComment) || !ZoServiceStream::readVariantMap(s, m_mapProps)) {
        return false;
    }
    quint32 defCount = 0;
    if (!ZoVarnexReader::readCount(s, defCount, 0xFFFFFFFFu, MinPropertyDefSize)) {
        return false;
    }
    for (quint32 i = 0; i < defCount; ++i) {
        QString defName;
        qint32 type = 0;
        if (!ZoVarnexReader::readString(s, defName) || !ZoVarnexReader::readInt(s, type)) {
            return false;
        }
        // If a name occurs twice in the record, the later type replaces the earlier one.
        m_propertyDefs.insert(defName, QVariant::Type(type));
    }
    qint32 offersOffset = -1;
    // The flag byte is read with the plain stream operator below, so its presence is checked here
    // first.
    if (ZoVarnexReader::bytesLeft(s) < ZoVarnexFormat::StoredInt8Size) {
        return false;
    }
    qint8 reservedFlag = 0;
    s >> reservedFlag;
    if (!ZoVarnexReader::readInt(s, offersOffset)) {
        return false;
    }
    // Assigned only after a successful read; a record that ends before this field leaves the
    // initial -1.
    m_serviceOffersOffset = offersOffset;
    return ZoVarnexReader::isOk(s);
}

void ZoServiceTypePrivate::save(QDataStream &s)
{
    // The base part must come first, because the base constructor reads it before load() runs.
    ZoVarnexEntryPrivate::save(s);
    s << m_strName << QString() << m_strComment;
    ZoServiceStream::writeVariantMap(s, m_mapProps);
    s << quint32(m_propertyDefs.size());
    for (auto it = m_propertyDefs.constBegin(); it != m_propertyDefs.constEnd(); ++it) {
        // Written as quint32 and read back as qint32; both take four bytes, so the fields stay
        // aligned.
        s << it.key() << quint32(it.value());
    }
    s << ReservedFlag << qint32(m_serviceOffersOffset);
}

// ---------------------------------------------------------------------------------------------
// Lookups

bool ZoServiceTypePrivate::isType(ZoVarnexType t) const
{
    return t == EntryTypeServiceType || ZoVarnexEntryPrivate::isType(t);
}

ZoVarnexType ZoServiceTypePrivate::varnexType() const
{
    return EntryTypeServiceType;
}

// The two built-in names are tested before the map, so a "Property::Name" group cannot replace the
// type's own name. An unknown name gives an invalid QVariant.
QVariant ZoServiceTypePrivate::property(const QString &name) const
{
    if (name == QLatin1String("Name")) {
        return QVariant(m_strName);
    }
    if (name == QLatin1String("Comment")) {
        return QVariant(m_strComment);
    }
    return m_mapProps.value(name);
}

QStringList ZoServiceTypePrivate::propertyNames() const
{
    QStringList names = m_mapProps.keys();
    names.append(QStringLiteral("Name"));
    names.append(QStringLiteral("Comment"));
    return names;
}

QString ZoServiceTypePrivate::name() const
{
    return m_strName;
}

QString ZoServiceTypePrivate::comment() const
{
    return m_strComment;
}

int ZoServiceTypePrivate::serviceOffersOffset() const
{
    return m_serviceOffersOffset;
}

QString ZoServiceType::comment() const
{
    return d_func()->comment();
}

QString ZoServiceType::parentServiceType() const
{
    // Without a parent key the property is invalid and converts to an empty string, which callers
    // take as no parent.
    return property(DerivedKey).toString();
}

bool ZoServiceType::isDerived() const
{
    return d_func()->m_bDerived;
}

QVariant::Type ZoServiceType::propertyDef(const QString &name) const
{
    return d_func()->m_propertyDefs.value(name, QVariant::Invalid);
}

QStringList ZoServiceType::propertyDefNames() const
{
    return d_func()->m_propertyDefs.keys();
}

QMap<QString, QVariant::Type> ZoServiceType::propertyDefs() const
{
    return d_func()->m_propertyDefs;
}

int ZoServiceType::serviceOffersOffset() const
{
    return d_func()->serviceOffersOffset();
}

// save() writes the value held at that moment, so the offset must be set before the type is saved.
void ZoServiceType::setServiceOffersOffset(int offset)
{
    d_func()->m_serviceOffersOffset = offset;
}

ZoServiceTypePtr ZoServiceType::parentType()
{
    ZoServiceTypePrivate *d = d_func();
    if (d->m_parentTypeLoaded) {
        return d->parentType;
    }
    // Set before the lookup, so a failed one counts as done too: later calls return null without
    // searching or warning again.
    d->m_parentTypeLoaded = true;
    const QString parentName = parentServiceType();
    if (parentName.isEmpty()) {
        return ZoServiceTypePtr();
    }
    ZoVarnex *cache = ZoVarnex::self();
    if (!cache) {
        return ZoServiceTypePtr();
    }
    cache->ensureCacheValid();
    d->parentType = ZoVarnexAccess::serviceTypeFactory(cache)->serviceTypeByName(parentName);
    if (!d->parentType) {
        qCWarning(ZOSERVICE_SERVICES) << entryPath() << "specifies undefined MIME type/servicetype" << parentName;
    }
    return d->parentType;
}

bool ZoServiceType::inherits(const QString &servTypeName) const
{
    if (name() == servTypeName) {
        return true;
    }
    // Definition files may name each other as parents; a name seen twice ends the walk.
    QSet<QString> seen{name()};
    QString parent = parentServiceType();
    while (!parent.isEmpty()) {
        // If A names B and B names A, the walk from A looks up B, then finds A already in the set
        // and stops.
        if (seen.contains(parent)) {
            return false;
        }
        seen.insert(parent);
        // The lookup comes before the name comparison, so a parent the cache does not know gives
        // false even when its name equals servTypeName.
        const ZoServiceTypePtr parentType = ZoServiceType::serviceType(parent);
        if (!parentType) {
            return false;
        }
        if (parentType->name() == servTypeName) {
            return true;
        }
        // For A derived from B and B from C, asking A about C fails on B, moves on to C here and
        // matches in the next round.
        parent = parentType->parentServiceType();
    }
    return false;
}

ZoServiceTypePtr ZoServiceType::serviceType(const QString &name)
{
    return ZoVarnexLookup::run([&] {
        ZoVarnex *cache = ZoVarnex::self();
        if (!cache) {
            // Spelled out as an empty pointer because all returns of a lambda without a declared
            // return type must have the same type.
            return ZoServiceTypePtr();
        }
        cache->ensureCacheValid();
        return ZoVarnexAccess::serviceTypeFactory(cache)->serviceTypeByName(name);
    });
}

ZoServiceTypeList ZoServiceType::allServiceTypes()
{
    return ZoVarnexLookup::run([] {
        ZoVarnex *cache = ZoVarnex::self();
        if (!cache) {
            return ZoServiceTypeList();
        }
        // The cache is brought up to date before its factory is fetched, in the same order as in
        // serviceType() and parentType().
        cache->ensureCacheValid();
        return ZoVarnexAccess::serviceTypeFactory(cache)->listServiceTypes();
    });
}

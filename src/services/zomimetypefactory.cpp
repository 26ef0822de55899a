/*
 * Answers where the offers of a MIME type start in the cache, and reads and writes the small
 * records that hold this position. A lookup lower-cases the name, asks the stored dictionary for a
 * candidate offset, has createEntry(int) build an entry from the record there and compares the
 * entry's name before using its offers offset. The stream constructor and save() are two halves of
 * one format and have to change together. The factory itself sits in a slot of its cache and is
 * made on first request.
 */
#include "zomimetypefactory.h"
#include "zomimetypefactory_p.h"

#include "zoservicelogging_p.h"
#include "zovarnex.h"
#include "zovarnexaccess_p.h"
#include "zovarnexdict.h"
#include "zovarnexreader_p.h"

#include <QDataStream>

// ---------------------------------------------------------------------------------------------
// Entries

ZoMimeTypeFactory::MimeTypeEntryPrivate::MimeTypeEntryPrivate(const QString &file, const QString &name)
    : ZoVarnexEntryPrivate(file)
    , m_name(name.toLower())
{
}

// The base constructor reads the entry header first, which leaves the stream at the name; the
// fields then follow in the order save() writes them.
ZoMimeTypeFactory::MimeTypeEntryPrivate::MimeTypeEntryPrivate(QDataStream &s, int offset)
    : ZoVarnexEntryPrivate(s, offset)
{
    // Read into a local, so a record cut short leaves the member at its default of -1.
    qint32 offersOffset = -1;
    if (!ZoVarnexReader::isOk(s) || !ZoVarnexReader::readString(s, m_name) || !ZoVarnexReader::readInt(s, offersOffset)) {
        // Invalid: the factory drops it.
        m_name.clear();
        ZoVarnexReader::markCorrupt(s);
        return;
    }
    m_serviceOffersOffset = offersOffset;
}

void ZoMimeTypeFactory::MimeTypeEntryPrivate::save(QDataStream &s)
{
    ZoVarnexEntryPrivate::save(s);
    // The cast fixes the stored offset at four bytes, matching the qint32 that the stream
    // constructor reads back.
    s << m_name << qint32(m_serviceOffersOffset);
}

bool ZoMimeTypeFactory::MimeTypeEntryPrivate::isType(ZoVarnexType t) const
{
    return t == EntryTypeMimeType || ZoVarnexEntryPrivate::isType(t);
}

ZoVarnexType ZoMimeTypeFactory::MimeTypeEntryPrivate::varnexType() const
{
    return EntryTypeMimeType;
}

QString ZoMimeTypeFactory::MimeTypeEntryPrivate::name() const
{
    return m_name;
}

ZoMimeTypeFactory::MimeTypeEntry::MimeTypeEntry(const QString &file, const QString &name)
    : ZoVarnexEntry(*new MimeTypeEntryPrivate(file, name))
{
}

ZoMimeTypeFactory::MimeTypeEntry::MimeTypeEntry(QDataStream &s, int offset)
    : ZoVarnexEntry(*new MimeTypeEntryPrivate(s, offset))
{
}

ZoMimeTypeFactory::MimeTypeEntry::~MimeTypeEntry() = default;

ZoMimeTypeFactory::MimeTypeEntryPrivate *ZoMimeTypeFactory::MimeTypeEntry::d_func()
{
    return static_cast<MimeTypeEntryPrivate *>(d_ptr);
}

const ZoMimeTypeFactory::MimeTypeEntryPrivate *ZoMimeTypeFactory::MimeTypeEntry::d_func() const
{
    return static_cast<const MimeTypeEntryPrivate *>(d_ptr);
}

int ZoMimeTypeFactory::MimeTypeEntry::serviceOffersOffset() const
{
    return d_func()->m_serviceOffersOffset;
}

void ZoMimeTypeFactory::MimeTypeEntry::setServiceOffersOffset(int offset)
{
    d_func()->m_serviceOffersOffset = offset;
}

// ---------------------------------------------------------------------------------------------
// Construction

ZoMimeTypeFactory::ZoMimeTypeFactory(ZoVarnex *owner)
    : ZoVarnexFactory(FactoryMimeType, owner)
{
}

ZoMimeTypeFactory::~ZoMimeTypeFactory() = default;

ZoMimeTypeFactory *ZoVarnexAccess::mimeTypeFactory(ZoVarnex *cache)
{
    // A reference into the cache, so the assignment below stores the new factory there and the
    // next call returns the same object.
    ZoVarnexFactory *&slot = ZoVarnexAccess::factorySlot(cache, FactoryMimeType);
    if (!slot) {
        slot = new ZoMimeTypeFactory(cache);
    }
    return static_cast<ZoMimeTypeFactory *>(slot);
}

ZoVarnexFactoryId ZoMimeTypeFactory::factoryTypeId() const
{
    return FactoryMimeType;
}

// ---------------------------------------------------------------------------------------------
// Lookups

int ZoMimeTypeFactory::entryOffsetOf(const QString &mimeType) const
{
    // Without a stream there is no stored dictionary to ask.
    if (!stream()) {
        return -1;
    }
    return varnexDict()->find_string(mimeType.toLower());
}

int ZoMimeTypeFactory::offersOffsetOf(const QString &mimeType)
{
    const int entryOffset = entryOffsetOf(mimeType);
    // Folds two misses into one answer: 0 for a name the dictionary lacks and -1 for no open
    // cache.
    if (entryOffset <= 0) {
        return -1;
    }
    // Takes ownership, so the temporary entry is freed on each return below.
    QExplicitlySharedDataPointer<MimeTypeEntry> entry(static_cast<MimeTypeEntry *>(createEntry(entryOffset)));
    // A dictionary hit is only a candidate: another type may share the slot.
    if (!entry || entry->name() != mimeType.toLower()) {
        return -1;
    }
    // May itself be -1, so a caller cannot tell a type without offers from an unknown one.
    return entry->serviceOffersOffset();
}

ZoVarnexEntry *ZoMimeTypeFactory::createEntry(const QString &)
{
    return nullptr;
}

ZoVarnexEntry *ZoMimeTypeFactory::createEntry(int offset)
{
    ZoVarnex *cache = owner();
    if (!cache) {
        return nullptr;
    }
    ZoVarnexType type = EntryTypeBase;
    QDataStream *str = cache->findEntry(offset, type);
    if (!str) {
        return nullptr;
    }
    // Checked before the record is read, since another kind of entry has other fields behind its
    // type code.
    if (type != EntryTypeMimeType) {
        qCWarning(ZOSERVICE_SERVICES) << "ZoMimeTypeFactory: unexpected object entry in ZoVarnex database (type="
                                      << int(type) << ")";
        ZoVarnex::flagError();
        return nullptr;
    }
    MimeTypeEntry *entry = new MimeTypeEntry(*str, offset);
    // Both are tested because a failed read shows on the entry, through its cleared name, and on
    // the stream.
    if (!entry->isValid() || !ZoVarnexReader::isOk(*str)) {
        qCWarning(ZOSERVICE_SERVICES) << "ZoMimeTypeFactory: corrupt object in ZoVarnex database!\n";
        delete entry;
        ZoVarnex::flagError();
        return nullptr;
    }
    return entry;
}

QStringList ZoMimeTypeFactory::resourceDirs()
{
    return ZoVarnexFactory::allDirectories(QStringLiteral("mime"));
}

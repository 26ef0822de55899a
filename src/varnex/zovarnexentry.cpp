/*
 * Gives every cache entry its shared base behaviour, split between a public handle and a
 * reference-counted private part. Handle calls go through virtual functions of the private part,
 * so a subclass changes the answers by overriding there. A handle with no private part answers
 * with fixed defaults. Saving sets the offset that dictionaries and entry lists later store, so
 * entries are written before them.
 */
#include "zovarnexentry.h"
#include "zovarnexentry_p.h"
#include "zovarnexreader_p.h"

#include <QDataStream>
#include <QIODevice>

ZoVarnexEntryPrivate::ZoVarnexEntryPrivate(const QString &entryPath)
    : mOffset(0)
    , deleted(false)
    , path(entryPath)
{
}

ZoVarnexEntryPrivate::ZoVarnexEntryPrivate(QDataStream &s, int offset)
    : mOffset(offset)
    , deleted(false)
{
    ZoVarnexReader::readString(s, path);
}

ZoVarnexEntryPrivate::~ZoVarnexEntryPrivate() = default;

void ZoVarnexEntryPrivate::save(QDataStream &s)
{
    mOffset = s.device() ? int(s.device()->pos()) : 0;
    // The virtual call writes the subclass's code even from this base method; the stream
    // constructor expects that code to be consumed already.
    s << qint32(varnexType()) << path;
}

bool ZoVarnexEntryPrivate::isType(ZoVarnexType t) const
{
    return t == EntryTypeBase;
}

ZoVarnexType ZoVarnexEntryPrivate::varnexType() const
{
    return EntryTypeBase;
}

bool ZoVarnexEntryPrivate::isValid() const
{
    return !name().isEmpty();
}

QVariant ZoVarnexEntryPrivate::property(const QString &) const
{
    return QVariant();
}

QStringList ZoVarnexEntryPrivate::propertyNames() const
{
    return QStringList();
}

QString ZoVarnexEntryPrivate::storageId() const
{
    // The factory keys its table by this value, so entries with equal names replace one another
    // unless a subclass overrides it.
    return name();
}

ZoVarnexEntryPrivate *ZoVarnexEntryPrivate::duplicate() const
{
    return nullptr;
}

ZoVarnexEntry::ZoVarnexEntry()
    : d_ptr(nullptr)
{
}

// Takes over the count of 1 that new private data starts with, so `dd` must come from new.
ZoVarnexEntry::ZoVarnexEntry(ZoVarnexEntryPrivate &dd)
    : d_ptr(&dd)
{
}

ZoVarnexEntry::~ZoVarnexEntry()
{
    if (d_ptr && !d_ptr->ref.deref()) {
        delete d_ptr;
    }
}

bool ZoVarnexEntry::isType(ZoVarnexType t) const
{
    return d_ptr && d_ptr->isType(t);
}

ZoVarnexType ZoVarnexEntry::varnexType() const
{
    return d_ptr ? d_ptr->varnexType() : EntryTypeSeparator;
}

QString ZoVarnexEntry::entryPath() const
{
    return d_ptr ? d_ptr->path : QString();
}

QString ZoVarnexEntry::storageId() const
{
    return d_ptr ? d_ptr->storageId() : QString();
}

QString ZoVarnexEntry::name() const
{
    return d_ptr ? d_ptr->name() : QString();
}

bool ZoVarnexEntry::isValid() const
{
    return d_ptr && d_ptr->isValid();
}

QVariant ZoVarnexEntry::property(const QString &name) const
{
    return d_ptr ? d_ptr->property(name) : QVariant();
}

QStringList ZoVarnexEntry::propertyNames() const
{
    return d_ptr ? d_ptr->propertyNames() : QStringList();
}

int ZoVarnexEntry::offset() const
{
    return d_ptr ? d_ptr->mOffset : 0;
}

bool ZoVarnexEntry::isDeleted() const
{
    return d_ptr && d_ptr->deleted;
}

void ZoVarnexEntry::setDeleted(bool deleted)
{
    if (!d_ptr) {
        return;
    }
    // A light copy shares its data with the copy the factory keeps and with every other answer
    // made from it: the mark must land on data of this entry's own.
    if (d_ptr->ref.loadAcquire() != 1) {
        ZoVarnexEntryPrivate *own = d_ptr->duplicate();
        if (own) {
            // With two owners the count drops from 2 to 1 and the data stays; if the other owner
            // let go since the check, it reaches 0 and is deleted here.
            if (!d_ptr->ref.deref()) {
                delete d_ptr;
            }
            d_ptr = own;
        }
    }
    d_ptr->deleted = deleted;
}

bool ZoVarnexEntry::isSeparator() const
{
    // The null test is needed because isType() answers false for every code without a private
    // part.
    return !d_ptr || d_ptr->isType(EntryTypeSeparator);
}

void ZoVarnexEntry::save(QDataStream &s)
{
    if (d_ptr) {
        d_ptr->save(s);
    }
}

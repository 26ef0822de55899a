// Not an API header: the private base of every cache entry.
#ifndef ZOVARNEXENTRY_P_H
#define ZOVARNEXENTRY_P_H

#include "zoservice_export.h"
#include "zovarnextypes.h"

#include <QAtomicInt>
#include <QString>
#include <QStringList>
#include <QVariant>

class QDataStream;

/*
 * Stored form at the entry's offset: qint32 type code, QString path, then the subclass's own
 * fields. A subclass's save() calls this save() first; its stream constructor calls the stream
 * constructor below first.
 *
 * The stream constructor reads the path with the bounds-checked reader (ZoVarnexReader); on
 * damaged data the path stays empty and the stream's status is no longer Ok. Every subclass
 * reads its fields the same way, and the factory's createEntry(offset) drops the entry when the
 * stream's status is not Ok afterwards or the entry is not valid.
 *
 * Exported in every build: entry classes made outside the library (and the benchmarks, built
 * without tests) derive from it.
 */
class ZOSERVICE_EXPORT ZoVarnexEntryPrivate
{
public:
    // Builder side: a new entry made from `entryPath`, never written (offset 0).
    explicit ZoVarnexEntryPrivate(const QString &entryPath);
    // Reader side: `s` stands behind the type code of the entry stored at `offset`.
    ZoVarnexEntryPrivate(QDataStream &s, int offset);
    virtual ~ZoVarnexEntryPrivate();

    // Records the stream position as the offset, then writes the type code and the path.
    virtual void save(QDataStream &s);
    // True for EntryTypeBase; each subclass also answers true for its own code.
    virtual bool isType(ZoVarnexType t) const;
    virtual ZoVarnexType varnexType() const;
    virtual bool isValid() const;
    virtual QVariant property(const QString &name) const;
    virtual QStringList propertyNames() const;
    virtual QString name() const = 0;
    virtual QString storageId() const;
    // A private copy of this data for an entry that shares it and is about to change it; null
    // for data that is never shared (the base, and every kind but services).
    virtual ZoVarnexEntryPrivate *duplicate() const;

    int mOffset;
    bool deleted;
    QString path;
    // Owners of this private data. Entries normally own theirs alone; a service handed out as a
    // light copy shares it until either side writes (ZoService detaches before any change).
    QAtomicInt ref = 1;

private:
    Q_DISABLE_COPY(ZoVarnexEntryPrivate)
};

#endif

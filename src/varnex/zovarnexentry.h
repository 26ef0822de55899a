#ifndef ZOVARNEXENTRY_H
#define ZOVARNEXENTRY_H

#include "zoservice_export.h"
#include "zovarnextypes.h"

#include <QExplicitlySharedDataPointer>
#include <QList>
#include <QSharedData>
#include <QString>
#include <QStringList>
#include <QVariant>

class QDataStream;
class ZoVarnexEntryPrivate;

/*
 * Base of every entry stored in the cache (services, service types, MIME type entries, menu
 * groups). Entries are shared, reference-counted objects handed out as
 * QExplicitlySharedDataPointer; they outlive the factory and the open file they came from.
 * All behaviour lives in the private part; subclasses pass their own private (derived from
 * ZoVarnexEntryPrivate) to the protected constructor.
 */
class ZOSERVICE_EXPORT ZoVarnexEntry : public QSharedData
{
public:
    // An entry without private part: only the separator placeholder of menu listings.
    // isSeparator() is true, isValid() false; nothing else may be called on it.
    ZoVarnexEntry();
    virtual ~ZoVarnexEntry();

    bool isType(ZoVarnexType t) const;
    ZoVarnexType varnexType() const;
    // The file the entry was made from, as its factory names it (relative or absolute).
    QString entryPath() const;
    QString storageId() const;
    QString name() const;
    // False without private part or when name() is empty.
    bool isValid() const;
    // An invalid QVariant when the entry has no such property.
    QVariant property(const QString &name) const;
    QStringList propertyNames() const;
    // Position of the entry in the cache file; 0 for an entry that was never written.
    int offset() const;
    bool isDeleted() const;
    void setDeleted(bool deleted);
    bool isSeparator() const;

    // Builder side: writes the entry at the stream's position and records that position as its
    // offset. Does nothing for the separator placeholder.
    void save(QDataStream &s);

protected:
    explicit ZoVarnexEntry(ZoVarnexEntryPrivate &dd);
    // Owned; null only for the separator placeholder.
    ZoVarnexEntryPrivate *d_ptr;

private:
    // A dictionary being written reads the positions of thousands of scattered entries and
    // fetches their private parts ahead.
    friend class ZoVarnexDictPrivate;
    // A factory rendering entries into buffers moves their recorded positions to the file's.
    friend class ZoVarnexFactoryPrivate;
    Q_DISABLE_COPY(ZoVarnexEntry)
};

using ZoVarnexEntryPtr = QExplicitlySharedDataPointer<ZoVarnexEntry>;
using ZoVarnexEntryList = QList<ZoVarnexEntryPtr>;

#endif

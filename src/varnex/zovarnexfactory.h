#ifndef ZOVARNEXFACTORY_H
#define ZOVARNEXFACTORY_H

#include "zoservice_export.h"
#include "zovarnexentry.h"
#include "zovarnextypes.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QDataStream;
class ZoVarnex;
class ZoVarnexDict;
class ZoVarnexFactoryPrivate;

// Builder side: the entries a factory collected, by storage id.
using ZoVarnexEntryDict = QHash<QString, ZoVarnexEntryPtr>;

/*
 * Base of the reader- and builder-side factories. The mode is fixed at construction: when the
 * owner is not building and the cache holds this factory's id, the factory reads (stream
 * present, entries created on demand by offset); otherwise it collects entries in memory and
 * writes them with save(). A reader factory whose id is missing from the cache is empty.
 *
 * Stored block at offset(): qint32 dictionaryOffset, firstEntryOffset, entryListOffset, then the
 * subclass's header fields; then the entries from firstEntryOffset; at entryListOffset the
 * offset list (qint32 count, count qint32 offsets); at dictionaryOffset the main dictionary.
 *
 * The constructor registers the factory with its owner, which deletes it on close.
 */
class ZOSERVICE_EXPORT ZoVarnexFactory
{
public:
    // What a builder factory scans: the files ending in `extension` below `subdir` of every
    // generic data directory, handed to the factory whose resource name matches.
    struct ResourceSpec {
        ResourceSpec() = default;
        // `filter` is a name filter such as "*.desktop"; the extension is the filter without its
        // first character.
        ResourceSpec(const QByteArray &resource, const QString &subdir, const QString &filter)
            : resource(resource)
            , subdir(subdir)
            , extension(filter.mid(1))
        {
        }
        QByteArray resource;
        QString subdir;
        QString extension;
    };
    using ResourceSpecList = QList<ResourceSpec>;

    ZoVarnexFactory(ZoVarnexFactoryId id, ZoVarnex *owner);

    virtual ZoVarnexFactoryId factoryTypeId() const = 0;
    virtual ~ZoVarnexFactory();

    // Builder side: parses one source file into a new entry; null when it cannot.
    virtual ZoVarnexEntry *createEntry(const QString &file) = 0;
    // Builder side: keeps `entry` under its storage id (a later entry with the same id replaces
    // the earlier one) and adds it to the dictionary. Does nothing on a reader factory.
    virtual void addEntry(const ZoVarnexEntryPtr &entry);
    // Reader side: the entry stored at `offset`, a new object owned by the caller; null when
    // the offset does not hold an entry of this factory or the entry is damaged.
    virtual ZoVarnexEntry *createEntry(int offset) = 0;
    // Reader side: every stored entry, in stored order; empty without a stream or on a damaged
    // offset list (which is reported as corruption).
    virtual ZoVarnexEntryList allEntries();
    // Builder side: writes the block at the stream's position; nothing on a reader factory.
    virtual void save(QDataStream &str);
    // Writes the three header offsets at offset(). A subclass with header fields of its own
    // calls this first and then writes them; both writes must have the same length.
    virtual void saveHeader(QDataStream &str);

    int offset() const;
    int dictionaryOffset() const;
    int firstEntryOffset() const;
    int entryListOffset() const;

    const ResourceSpecList *resourceList() const;
    // Builder subclasses append their resource entries here in their constructors.
    ResourceSpecList *resourceList();

    // The main dictionary; never null.
    ZoVarnexDict *varnexDict() const;
    bool isEmpty() const;
    // The cache stream of a reader factory, null on the builder side or when the id was missing.
    QDataStream *stream() const;
    // Builder side: drops every entry stored under `name` and the key once from the dictionary.
    void removeEntry(const QString &name);

    // Every generic data directory, in order, followed by "/" and `subdir`.
    static QStringList allDirectories(const QString &subdir);

protected:
    // The entries collected on the builder side; null on a reader factory.
    ZoVarnexEntryDict *entryDict() const;
    // Builder side: whether the entries' save() only reads their own entry and writes nothing
    // but the stream it is given, so that save() may render a large factory's entries on a few
    // threads into buffers written in order. Off unless a subclass turns it on.
    void setEntriesSaveIndependently(bool independent);
    // Builder side: every entry of the table in the order of their keys, when the subclass has
    // sorted them already; the next save() takes them instead of sorting the table, unless an
    // entry was added or removed since.
    void setEntryOrder(std::vector<ZoVarnexEntry *> entries);
    ZoVarnex *owner() const;

    virtual void virtual_hook(int id, void *data);

private:
    Q_DISABLE_COPY(ZoVarnexFactory)
    std::unique_ptr<ZoVarnexFactoryPrivate> const d;
};

#endif

#ifndef ZOVARNEXDICT_H
#define ZOVARNEXDICT_H

#include "zoservice_export.h"
#include "zovarnexentry.h"

#include <QList>
#include <QString>

#include <memory>

class QDataStream;
class ZoVarnexDictPrivate;

/*
 * String-to-offset hash dictionary stored in the cache. The builder adds (key, entry) pairs and
 * save() writes a table whose hash uses character positions chosen for spread. The table keeps
 * no key for a slot with one key, so a hit is only a candidate: the caller confirms it against
 * the entry's own field before using it.
 */
class ZOSERVICE_EXPORT ZoVarnexDict
{
public:
    // Empty builder-side dictionary.
    ZoVarnexDict();
    // Reader side: the dictionary stored at `offset` of the cache behind `str`. A damaged header
    // is reported as corruption and gives a dictionary that finds nothing.
    ZoVarnexDict(QDataStream *str, int offset);
    ~ZoVarnexDict();

    // Appends a pair; an empty key or a null entry is ignored. Duplicate keys are kept.
    void add(const QString &key, const ZoVarnexEntryPtr &entry);
    // Room for `count` pairs in all, for a builder that knows how many it will add.
    void reserve(int count);
    // Removes the first pair with this key.
    void remove(const QString &key);
    // A candidate entry offset for `key`, or 0.
    int find_string(const QString &key) const;
    // All candidate offsets for `key`, in stored order; empty when none.
    QList<int> findMultiString(const QString &key) const;
    // The number of pairs added.
    uint count() const;
    // Drops all state; afterwards only count() and destruction may be used.
    void clear();
    // Runs the search for the hash positions ahead of save(), on at most `maxThreads` threads;
    // save() then only writes, unless pairs were added or removed in between. It reads the keys
    // and changes nothing but this dictionary, so dictionaries may be prepared on threads of
    // their own while their entries are in use elsewhere.
    void prepare(unsigned maxThreads);
    // Writes the dictionary at the stream's position. The targets must have been written
    // already (their offset() is set).
    void save(QDataStream &str);

    // The hash parameters in use (read from the file, or chosen by the last save()).
    QList<int> positionList() const;
    uint slotCount() const;
    // The stored hash of `key` under the character positions `positions`.
    static quint32 hashKey(const QString &key, const QList<int> &positions);

private:
    Q_DISABLE_COPY(ZoVarnexDict)
    std::unique_ptr<ZoVarnexDictPrivate> d;
};

#endif

// Not an API header: the table of source-file stamps that makes incremental builds possible.
#ifndef ZOCTIMEFACTORY_P_H
#define ZOCTIMEFACTORY_P_H

#include "zoservice_export.h"
#include "zovarnexfactory.h"
#include "zovarnexformat_p.h"

#include <QByteArray>
#include <QHash>
#include <QString>

#include <thread>
#include <vector>

/*
 * The previous build's stamps, looked up where the stored table lies instead of being copied
 * into a table of texts: a 64-bit hash of each key and the key's position. Reading the stamps of
 * a large tree so makes no text at all; every hit is confirmed against the stored key. The bytes
 * it was loaded from must stay as they are while it is used; it is only read after loading, by
 * any number of threads.
 */
class ZOSERVICE_TESTS_EXPORT ZoPreviousStamps
{
public:
    // Reads the stored pairs from the `size` bytes at `table`, as ZoCTimeFactory::loadTimestamps()
    // reads them. false, and an empty table, when they do not end with the terminator.
    bool load(const char *table, qint64 size);
    // The same from bytes of its own (a copy of the stored table).
    bool load(const QByteArray &table);
    // 0 when the file was not recorded.
    quint32 value(const QString &file, const QByteArray &resource) const;
    int size() const { return m_count; }
    bool isEmpty() const { return m_count == 0; }
    // Every key as text, in no particular order.
    QStringList keys() const;
    // The pairs whose key ends with `suffix`, as a table of texts.
    QHash<QString, quint32> pairsEndingWith(const QString &suffix) const;

private:
    struct Slot {
        quint64 hash = 0;
        quint32 keyAt = 0; // where the key's characters begin; 0 in an empty slot
        quint32 keyBytes = 0;
        quint32 stamp = 0;
    };
    const Slot *find(const char *key, quint32 bytes, quint64 hash) const;
    QString keyText(const Slot &slot) const;
    std::vector<Slot> m_slots;
    quint64 m_mask = 0;
    int m_count = 0;
    const char *m_table = nullptr;
    QByteArray m_own;
};

/*
 * For every source file that went into a build, the resource hash it had then (the sum of the
 * modification times of all its copies), under the key "RESOURCE|FILE". The next build compares
 * against it to take unchanged entries over instead of parsing their files again.
 *
 * Stored block: the base header plus qint32 timestampsOffset; no entries; an empty dictionary;
 * at timestampsOffset the pairs (QString key, quint32 stamp) closed by a null string and 0.
 */
class ZOSERVICE_TESTS_EXPORT ZoCTimeFactory : public ZoVarnexFactory
{
public:
    using Table = QHash<QString, quint32>;

    // On a reader, reads timestampsOffset from the cache; a cache without this factory gives an
    // empty table.
    explicit ZoCTimeFactory(ZoVarnex *owner);
    ~ZoCTimeFactory() override;

    ZoVarnexFactoryId factoryTypeId() const override;
    // The factory has no entries: both give null.
    ZoVarnexEntry *createEntry(const QString &file) override;
    ZoVarnexEntry *createEntry(int offset) override;

    void addTimestamp(const QString &file, const QByteArray &resource, quint32 stamp);
    // 0 when the file was not recorded.
    quint32 timestamp(const QString &file, const QByteArray &resource) const;
    // The stamp recorded for the file; when there is none, records and returns what `stamp`
    // gives (nothing is recorded for 0). One search of the table for timestamp() and
    // addTimestamp() together.
    template<typename Stamp>
    quint32 timestampOrAdd(const QString &file, const QByteArray &resource, Stamp stamp)
    {
        finishPreparing(false);
        const StampKey key{resource, file};
        quint32 &recorded = m_timestamps[key];
        if (recorded == 0) {
            recorded = stamp();
            if (recorded == 0) {
                m_timestamps.remove(key);
                return 0;
            }
        }
        return recorded;
    }
    // Room for `count` stamps in all.
    void reserve(int count) { m_timestamps.reserve(count); }
    int count() const { return m_timestamps.size(); }
    void removeTimestamp(const QString &file, const QByteArray &resource);
    void dumpTimestamps() const;

    // Reader side: the stored table; empty without stream. A damaged table gives a warning, an
    // empty table and false in `ok`, so that the builder takes nothing over from that file.
    // With `over`, another stream over the same file, the table is read through that one: on
    // another thread, this factory's own stream is not touched.
    Table loadTimestamps(bool *ok = nullptr, QDataStream *over = nullptr);
    // The same into `stamps`, from the `size` bytes at `file` (the whole stored file, mapped);
    // with null `file` from a copy of the table read through this factory's stream. Only the
    // mapped form may be read on another thread.
    bool loadTimestamps(ZoPreviousStamps &stamps, const char *file = nullptr, qint64 size = 0);

    // Starts putting the stamps in writing order on a thread of its own, for a save to come
    // that then only writes them; a change of the table before that save drops the work.
    void prepareSave();
    void save(QDataStream &str) override;
    void saveHeader(QDataStream &str) override;

    static QString key(const QString &file, const QByteArray &resource);

private:
    // The key kept in its two parts: the file name is the text the entry itself holds, so a
    // large tree's paths are not held a second time inside "RESOURCE|FILE" keys; the whole key
    // is made only when the table is written.
    struct StampKey {
        QByteArray resource;
        QString file;
        bool operator==(const StampKey &other) const { return file == other.file && resource == other.resource; }
    };
    friend uint qHash(const StampKey &key, uint seed) { return qHash(key.file, seed) ^ qHash(key.resource, seed); }
    QHash<StampKey, quint32> m_timestamps;
    ZoVarnexFormat::TimestampGroups groupedTimestamps() const;
    // Waits for prepareSave's thread; with `keep` false its work is dropped.
    void finishPreparing(bool keep);
    std::thread m_preparing;
    ZoVarnexFormat::TimestampGroups m_prepared;
    bool m_isPrepared = false;
    int m_timestampsOffset = 0;
};

#endif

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

// Not an API header: the entries of a configuration, its pending changes and the merge into the user's file.
#ifndef ZOCONFIGSTORE_P_H
#define ZOCONFIGSTORE_P_H

#include "zoiniparser_p.h"
#include "zoservice_export.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

#include <cstring>
#include <optional>

/*
 * Values are kept raw (still escaped, as in the file); ZoConfigGroup resolves escapes and
 * list forms on reading, so that a list is split on the text that was written.
 *
 * Reading: sources are parsed from the least to the most important file; a later file's key
 * replaces an earlier one, as a later duplicate in one file does.
 * Writing: every change is applied to the entries at once and remembered per group and key;
 * sync() re-reads the user's file under a lock and applies only the remembered changes to
 * its lines, so everything else in it (other keys, order, comments, other processes' changes)
 * stays as it is.
 */
class ZOSERVICE_TESTS_EXPORT ZoConfigStore
{
public:
    ZoConfigStore();
    virtual ~ZoConfigStore();

    // ---- reading
    // Replaces the entries by those of the files (least important first); pending changes are
    // applied again on top when keepPending.
    void load(const QStringList &sourcesLeastImportantFirst, bool keepPending);
    // Replaces the entries by those of the bytes (a copy of another file's contents).
    void resetFromContents(const QByteArray &data, const QString &fileName);
    // Parses one file's bytes into the entries; problems are reported once per kind, naming
    // fileName and the first line.
    void parseInto(const QByteArray &data, const QString &fileName);

    // ---- lookups (raw values: still escaped, as in the file)
    bool hasGroup(const QString &name) const;
    QStringList groupList() const;
    QStringList keyList(const QString &group) const;
    bool rawValue(const QString &group, const QString &key, QString *raw) const;
    // The key for the current language, then the plain key.
    bool localizedRawValue(const QString &group, const QString &key, QString *raw) const;
    // Calls f(key, raw) for every entry of the group in file order.
    template<typename F>
    void forEachEntry(const QString &group, F f) const
    {
        const GroupData *g = findGroup(group);
        if (!g) {
            return;
        }
        for (const Entry &e : g->entries) {
            if (e.keyLength >= 0) {
                f(text(e.buffer, e.keyOffset, e.keyLength), text(e.buffer, e.valueOffset, e.valueLength));
            }
        }
    }

    // The same, with a plain key's value taken for the current language when a translation exists.
    template<typename F>
    void forEachLocalizedEntry(const QString &group, F f) const
    {
        const GroupData *g = findGroup(group);
        if (!g) {
            return;
        }
        const QList<QByteArray> suffixes = ZoIni::localeSuffixes();
        for (const Entry &e : g->entries) {
            if (e.keyLength < 0) {
                continue;
            }
            const char *key = m_buffers.at(e.buffer).constData() + e.keyOffset;
            const Entry *value = &e;
            if (!std::memchr(key, '[', size_t(e.keyLength))) {
                value = localizedEntry(*g, key, e.keyLength, suffixes);
            }
            f(text(e.buffer, e.keyOffset, e.keyLength), text(value->buffer, value->valueOffset, value->valueLength));
        }
    }

    // The hash of a key's bytes in the lookup tables: keys are short, so a byte loop beats a
    // general-purpose hash, and the final mix spreads the low bits that pick a slot.
    static uint keyHash(const char *key, int length)
    {
        uint h = 2166136261u;
        for (int i = 0; i < length; ++i) {
            h = (h ^ uchar(key[i])) * 16777619u;
        }
        h ^= h >> 16;
        h *= 0x85ebca6bu;
        h ^= h >> 13;
        return h;
    }

    // ---- changes
    void writeRaw(const QString &group, const QString &key, const QString &raw);
    void deleteKey(const QString &group, const QString &key);
    void deleteGroup(const QString &group);
    bool isDirty() const;
    void discardPending();

    // ---- writing
    // The file that sync() writes; empty for a configuration kept in memory only.
    QString userFile;
    // Contents to start from when the user's file does not exist yet; with mustWrite (a copy
    // of another file) they replace whatever the file holds, even without further changes.
    QByteArray templateContents;
    bool mustWrite = false;

    // Writes the pending changes into userFile (see above). False, with a warning, when the
    // directory cannot be made, the lock cannot be taken, the existing file cannot be read or the
    // new one cannot be written; the file on disk is then unchanged and the changes stay pending.
    bool syncToDisk();
    // How many times this process has replaced a configuration file (any store's syncToDisk);
    // whoever keeps contents read earlier compares it to know when to look at its files again.
    static quint64 writeCount();
    // The user's file contents with the pending changes applied (what syncToDisk writes).
    QByteArray mergedContents(const QByteArray &current) const;

    // Reads a whole file for parsing; false with a warning when it exists but cannot be read
    // or is absurdly large. A missing file gives true and no data.
    static bool readFile(const QString &path, QByteArray *data, bool *exists);

private:
    friend class ZoConfigGroupReader;

    // Entries point into the buffers (the files' bytes, and a pool for what was written), so
    // reading a file costs no allocation per line: text is made only when a value is asked for.
    struct Entry
    {
        uint hash;
        int buffer;
        int keyOffset;
        int keyLength; // -1: deleted (the slot stays, so the hash table needs no tombstones)
        int valueOffset;
        int valueLength;
    };
    struct GroupData
    {
        QString name;
        QVector<Entry> entries; // file order
        QVector<int> table; // open addressing, entry index + 1, 0 is free; size a power of two
        bool hasLocalizedKeys = false; // some key holds "[": only then can a translation exist
    };
    struct PendingGroup
    {
        bool deleted = false; // remove every section of this group before adding the keys below
        QVector<QString> order;
        QHash<QString, std::optional<QString>> values; // nullopt: delete the key
    };

    QString text(int buffer, int offset, int length) const;
    const GroupData *findGroup(const QString &name) const;
    GroupData &groupForWriting(const QString &name);
    void removeGroup(const QString &name);
    int findEntry(const GroupData &g, const char *key, int length, uint hash) const;
    // suffixes: ZoIni::localeSuffixes(), taken once by a caller that looks up many keys.
    const Entry *localizedEntry(const GroupData &g, const char *key, int length, const QList<QByteArray> &suffixes) const;
    // Adds or replaces the entry of that key; the key and value are [offset, length) of buffer.
    void setEntry(GroupData &g, const Entry &entry);
    // Sizes an empty group's list and table for about that many entries.
    void reserveEntries(GroupData &g, int count);
    void setEntryFromText(GroupData &g, const QString &key, const QString &raw);
    void removeEntry(GroupData &g, const QString &key);
    void applyPending();
    void recordChange(const QString &group, const QString &key, const std::optional<QString> &raw);

    QVector<QByteArray> m_buffers;
    int m_pool = -1; // index of the buffer that takes written keys and values
    QVector<GroupData> m_groups;
    QHash<QString, int> m_groupIndex;
    QVector<QString> m_pendingOrder;
    QHash<QString, PendingGroup> m_pending;
    QStringList m_sources;
    // The buffer holding the user's file as read (-1: not read): a value taken from there
    // needs no writing again, one from another file does.
    int m_userBuffer = -1;
};

#endif

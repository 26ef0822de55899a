// Not an API header: the entries of a configuration, its pending changes and the merge into the user's file.
#ifndef ZOCONFIGSTORE_P_H
#define ZOCONFIGSTORE_P_H

#include "zoservice_export.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QVector>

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
    struct GroupData
    {
        QString name;
        QVector<QString> keys; // file order
        QHash<QString, QString> values; // full key ("Name[de]" included) -> raw value
    };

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

    // ---- lookups
    const GroupData *findGroup(const QString &name) const;
    QStringList groupList() const;
    const QString *rawValue(const QString &group, const QString &key) const;
    // The key for the current language, then the plain key.
    const QString *localizedRawValue(const QString &group, const QString &key) const;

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
    // The user's file contents with the pending changes applied (what syncToDisk writes).
    QByteArray mergedContents(const QByteArray &current) const;

    // Reads a whole file for parsing; false with a warning when it exists but cannot be read
    // or is absurdly large. A missing file gives true and no data.
    static bool readFile(const QString &path, QByteArray *data, bool *exists);

private:
    struct PendingGroup
    {
        bool deleted = false; // remove every section of this group before adding the keys below
        QVector<QString> order;
        QHash<QString, std::optional<QString>> values; // nullopt: delete the key
    };

    GroupData &groupForWriting(const QString &name);
    void applyPending();
    void recordChange(const QString &group, const QString &key, const std::optional<QString> &raw);

    QVector<GroupData> m_groups;
    QHash<QString, int> m_groupIndex;
    QVector<QString> m_pendingOrder;
    QHash<QString, PendingGroup> m_pending;
    QStringList m_sources;
};

#endif

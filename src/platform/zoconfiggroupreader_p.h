// Not an API header: many reads of one group in a row, for parsers that read most keys of a small group.
#ifndef ZOCONFIGGROUPREADER_P_H
#define ZOCONFIGGROUPREADER_P_H

#include "zoconfigstore_p.h"
#include "zoservice_export.h"

#include <QLatin1String>
#include <QList>
#include <QString>
#include <QStringList>
#include <QVariant>

class ZoConfigGroup;

/*
 * The reads of ZoConfigGroup with the same answers, for a caller that asks a group for
 * dozens of keys at once (the service parser reads some thirty of every desktop file): the
 * group is found and the current language taken once, when the reader is made, and keys are
 * UTF-8 bytes (a QLatin1String is used only as a view of them), so that a read builds no
 * text for its key. A reader must not outlive its configuration or see it changed.
 */
class ZOSERVICE_TESTS_EXPORT ZoConfigGroupReader
{
public:
    explicit ZoConfigGroupReader(const ZoConfigGroup &group);

    // The group has entries or a header.
    bool exists() const { return m_group != nullptr; }

    // As ZoConfigGroup::hasKey: the key or its variant for the current language exists.
    bool hasKey(QLatin1String key) const;
    // The key itself exists, not only a translation of it.
    bool hasPlainKey(QLatin1String key) const { return plainEntry(key) != nullptr; }
    // As ZoConfigGroup::readEntry with a QString default.
    QString readEntry(QLatin1String key, const QString &aDefault = QString()) const;
    // As ZoConfigGroup::readEntry with an empty QStringList default (the "," list form).
    QStringList readListEntry(QLatin1String key) const;
    // As ZoConfigGroup::readEntry with a bool or int default.
    bool readBoolEntry(QLatin1String key, bool aDefault) const;
    int readIntEntry(QLatin1String key, int aDefault) const;
    // As ZoConfigGroup::readEntryUntranslated.
    QString readEntryUntranslated(QLatin1String key, const QString &aDefault = QString()) const;
    // As ZoConfigGroup::readPathEntry with a QString default.
    QString readPathEntry(QLatin1String key, const QString &aDefault = QString()) const;
    // As ZoConfigGroup::readXdgListEntry with an empty default.
    QStringList readXdgListEntry(QLatin1String key) const;

    // Calls f(key) for every key of the group in file order (localized variants included),
    // key being a view of its UTF-8 bytes.
    template<typename F>
    void forEachKey(F f) const
    {
        if (!m_group) {
            return;
        }
        for (const ZoConfigStore::Entry &e : m_group->entries) {
            if (e.keyLength >= 0) {
                f(QLatin1String(bytes(e) + e.keyOffset, e.keyLength));
            }
        }
    }
    // The value that ZoConfigGroup::entryMap() lists for a key of forEachKey(): a plain key's
    // text for the current language, a localized variant's own text.
    QString readListedEntry(QLatin1String key) const;
    // A key's text (as ZoConfigGroup::keyList() gives it).
    static QString keyText(QLatin1String key);
    // Whether a SharedTexts scope lives on this thread.
    static bool sharesTexts();
    // As readListedEntry, but a short value is shared like the list items (see SharedTexts).
    QString readListedEntryShared(QLatin1String key) const;

    // While one of these lives on a thread, the readers of that thread give out one shared text
    // for equal keys, list items and short values of SharedTexts-aware reads (readXdgListEntry,
    // readListEntry, keyText, readListedEntryShared), instead of a copy per file: a build parses
    // tens of thousands of files that name the same MIME types, categories and keys, and keeps
    // what it parsed until the end. The texts are the same either way. Scopes nest; the shared
    // texts are let go with the outermost one (the texts handed out stay valid).
    class ZOSERVICE_TESTS_EXPORT SharedTexts
    {
    public:
        SharedTexts();
        ~SharedTexts();

    private:
        Q_DISABLE_COPY(SharedTexts)
    };

private:
    const char *bytes(const ZoConfigStore::Entry &e) const { return m_store->m_buffers.at(e.buffer).constData(); }
    const ZoConfigStore::Entry *plainEntry(QLatin1String key) const;
    // The entry that answers for the key in the current language: a translation or the key.
    const ZoConfigStore::Entry *localizedEntry(QLatin1String key) const;
    // The raw (still escaped) value.
    QString rawText(const ZoConfigStore::Entry &e) const;
    // The value with its escapes resolved.
    QString text(const ZoConfigStore::Entry &e) const;
    QVariant convert(QLatin1String key, const ZoConfigStore::Entry &e, const QVariant &aDefault) const;
    // ZoIni::splitList of the raw value.
    QStringList splitValue(const ZoConfigStore::Entry &e, char separator) const;

    const ZoConfigStore *m_store = nullptr;
    const ZoConfigStore::GroupData *m_group = nullptr;
    QList<QByteArray> m_suffixes;
};

#endif

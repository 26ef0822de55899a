#ifndef ZOCONFIGGROUP_H
#define ZOCONFIGGROUP_H

#include "zoconfigbase.h"
#include "zosharedconfig.h"

#include <QByteArray>
#include <QMap>
#include <QSharedDataPointer>
#include <QString>
#include <QStringBuilder>
#include <QStringList>
#include <QVariant>

class ZoConfigGroupPrivate;

/*
 * One group of a configuration: a cheap value that refers to its configuration.
 *
 * Made from a raw ZoConfigBase pointer it does not own the configuration, which must
 * outlive it; made from a ZoSharedConfigPtr it keeps the configuration alive.
 *
 * Value forms:
 *  - readEntry / writeEntry with a QString: the text, with the escapes \s \t \n \r \\;
 *    reads take the value for the current language (LC_ALL, LC_MESSAGES, LANG: key[ll_CC@mod],
 *    key[ll_CC], key[ll@mod], key[ll]) before the plain key;
 *  - a QStringList (the configuration list form): elements separated by ",", "\," inside one;
 *  - readXdgListEntry / writeXdgListEntry: the Desktop Entry form, ";" after every element, "\;"
 *    inside one;
 *  - other types go through QVariant (convertToQVariant): bool ("true"/"false"; also
 *    on/off, yes/no, 1/0), integers, doubles, QByteArray, QVariantList, QPoint, QSize, QRect,
 *    QDate, QTime, QDateTime (ISO 8601), QUrl.
 * A value that cannot be converted gives the default and a warning.
 * Reads on an invalid group give the default; writes on it are ignored with a warning.
 */
class ZOSERVICE_EXPORT ZoConfigGroup
{
public:
    typedef ZoConfigBase::WriteConfigFlags WriteConfigFlags;

    ZoConfigGroup();
    ZoConfigGroup(ZoConfigBase *config, const QString &group);
    ZoConfigGroup(ZoConfigBase *config, const char *group);
    ZoConfigGroup(const ZoConfigBase *config, const QString &group);
    ZoConfigGroup(const ZoConfigBase *config, const char *group);
    ZoConfigGroup(const ZoSharedConfigPtr &config, const QString &group);
    ZoConfigGroup(const ZoSharedConfigPtr &config, const char *group);
    ZoConfigGroup(const ZoConfigGroup &other);
    ZoConfigGroup(ZoConfigGroup &&other) noexcept;
    ZoConfigGroup &operator=(const ZoConfigGroup &other);
    ZoConfigGroup &operator=(ZoConfigGroup &&other) noexcept;
    ~ZoConfigGroup();
    void swap(ZoConfigGroup &other) noexcept { d.swap(other.d); }

    QString name() const;
    // A configuration and a non-empty name.
    bool isValid() const;
    // The group has a header or an entry in some file, or has been written.
    bool exists() const;
    // The configuration, or null for an invalid group.
    ZoConfigBase *config() const;

    bool hasKey(const QString &key) const;
    bool hasKey(const char *key) const;
    // The keys in file order, localized variants ("Name[de]") included.
    QStringList keyList() const;
    // Every key with its text (escapes resolved); a plain key maps to its value for the
    // current language, and localized variants appear under their own keys ("Name[de]").
    QMap<QString, QString> entryMap() const;

    QString readEntry(const QString &key, const QString &aDefault) const;
    QString readEntry(const char *key, const QString &aDefault) const;
    QString readEntry(const QString &key, const char *aDefault = nullptr) const;
    QString readEntry(const char *key, const char *aDefault = nullptr) const;
    QStringList readEntry(const QString &key, const QStringList &aDefault) const;
    QStringList readEntry(const char *key, const QStringList &aDefault) const;
    QVariant readEntry(const QString &key, const QVariant &aDefault) const;
    QVariant readEntry(const char *key, const QVariant &aDefault) const;
    QVariantList readEntry(const QString &key, const QVariantList &aDefault) const;
    QVariantList readEntry(const char *key, const QVariantList &aDefault) const;
    template<typename T>
    T readEntry(const QString &key, const T &aDefault) const
    {
        return qvariant_cast<T>(readEntry(key, QVariant::fromValue(aDefault)));
    }
    template<typename T>
    T readEntry(const char *key, const T &aDefault) const
    {
        return readEntry<T>(QString::fromUtf8(key), aDefault);
    }
    template<typename A, typename B>
    QString readEntry(const QString &key, const QStringBuilder<A, B> &aDefault) const
    {
        return readEntry(key, QString(aDefault));
    }
    template<typename A, typename B>
    QString readEntry(const char *key, const QStringBuilder<A, B> &aDefault) const
    {
        return readEntry(key, QString(aDefault));
    }

    // The plain key only, never a localized variant.
    QString readEntryUntranslated(const QString &key, const QString &aDefault = QString()) const;
    QString readEntryUntranslated(const char *key, const QString &aDefault = QString()) const;
    // A file path: as readEntry, then $VAR and ${VAR} replaced from the environment ("$$" is "$").
    QString readPathEntry(const QString &key, const QString &aDefault) const;
    QString readPathEntry(const char *key, const QString &aDefault) const;
    QStringList readPathEntry(const QString &key, const QStringList &aDefault) const;
    QStringList readPathEntry(const char *key, const QStringList &aDefault) const;
    // A ";" list as freedesktop.org desktop entries write it ("a;b;" is a, b).
    QStringList readXdgListEntry(const QString &key, const QStringList &aDefault = QStringList()) const;
    QStringList readXdgListEntry(const char *key, const QStringList &aDefault = QStringList()) const;

    void writeEntry(const QString &key, const QString &value, WriteConfigFlags flags = ZoConfigBase::Normal);
    void writeEntry(const char *key, const QString &value, WriteConfigFlags flags = ZoConfigBase::Normal);
    void writeEntry(const QString &key, const char *value, WriteConfigFlags flags = ZoConfigBase::Normal);
    void writeEntry(const char *key, const char *value, WriteConfigFlags flags = ZoConfigBase::Normal);
    void writeEntry(const QString &key, const QByteArray &value, WriteConfigFlags flags = ZoConfigBase::Normal);
    void writeEntry(const char *key, const QByteArray &value, WriteConfigFlags flags = ZoConfigBase::Normal);
    void writeEntry(const QString &key, const QStringList &value, WriteConfigFlags flags = ZoConfigBase::Normal);
    void writeEntry(const char *key, const QStringList &value, WriteConfigFlags flags = ZoConfigBase::Normal);
    void writeEntry(const QString &key, const QVariantList &value, WriteConfigFlags flags = ZoConfigBase::Normal);
    void writeEntry(const char *key, const QVariantList &value, WriteConfigFlags flags = ZoConfigBase::Normal);
    void writeEntry(const QString &key, const QVariant &value, WriteConfigFlags flags = ZoConfigBase::Normal);
    void writeEntry(const char *key, const QVariant &value, WriteConfigFlags flags = ZoConfigBase::Normal);
    template<typename T>
    void writeEntry(const QString &key, const T &value, WriteConfigFlags flags = ZoConfigBase::Normal)
    {
        writeEntry(key, QVariant::fromValue(value), flags);
    }
    template<typename T>
    void writeEntry(const char *key, const T &value, WriteConfigFlags flags = ZoConfigBase::Normal)
    {
        writeEntry(QString::fromUtf8(key), QVariant::fromValue(value), flags);
    }
    template<typename A, typename B>
    void writeEntry(const QString &key, const QStringBuilder<A, B> &value, WriteConfigFlags flags = ZoConfigBase::Normal)
    {
        writeEntry(key, QString(value), flags);
    }
    template<typename A, typename B>
    void writeEntry(const char *key, const QStringBuilder<A, B> &value, WriteConfigFlags flags = ZoConfigBase::Normal)
    {
        writeEntry(key, QString(value), flags);
    }

    // Writes the path so that readPathEntry gives it back unchanged.
    void writePathEntry(const QString &key, const QString &path, WriteConfigFlags flags = ZoConfigBase::Normal);
    void writePathEntry(const char *key, const QString &path, WriteConfigFlags flags = ZoConfigBase::Normal);
    void writePathEntry(const QString &key, const QStringList &paths, WriteConfigFlags flags = ZoConfigBase::Normal);
    void writePathEntry(const char *key, const QStringList &paths, WriteConfigFlags flags = ZoConfigBase::Normal);
    void writeXdgListEntry(const QString &key, const QStringList &value, WriteConfigFlags flags = ZoConfigBase::Normal);
    void writeXdgListEntry(const char *key, const QStringList &value, WriteConfigFlags flags = ZoConfigBase::Normal);

    // Removes the plain key (localized variants stay).
    void deleteEntry(const QString &key, WriteConfigFlags flags = ZoConfigBase::Normal);
    void deleteEntry(const char *key, WriteConfigFlags flags = ZoConfigBase::Normal);
    // Removes this group and every entry of it.
    void deleteGroup(WriteConfigFlags flags = ZoConfigBase::Normal);

    // Converts stored text to the type of aDefault (an invalid default gives the text as a
    // QString). Text that does not convert gives aDefault and a warning naming pKey.
    static QVariant convertToQVariant(const char *pKey, const QByteArray &value, const QVariant &aDefault);

private:
    QSharedDataPointer<ZoConfigGroupPrivate> d;
};

Q_DECLARE_SHARED(ZoConfigGroup)

#endif

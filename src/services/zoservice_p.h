// Not an API header: the data of a service and its cache record.
#ifndef ZOSERVICE_P_H
#define ZOSERVICE_P_H

#include "zoservice.h"
#include "zoservice_export.h"
#include "zovarnexentry_p.h"

#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <QVector>

#include <memory>

class QDataStream;
class ZoDesktopFile;

// Where a build keeps the records of its services between the parse and the save: bytes written
// aside, read back by their place.
class ZOSERVICE_TESTS_EXPORT ZoServiceRecordSpill
{
public:
    virtual ~ZoServiceRecordSpill();
    // Copies the `size` bytes at `at` to `to`; false when they cannot be read.
    virtual bool read(qint64 at, int size, char *to) const = 0;
};

/*
 * Cache record, after the entry header: type, name, exec, icon (QString); terminal (qint8);
 * terminal options, working directory, comment (QString); allow as default (qint8); properties
 * (quint32 count, then key and QVariant value in ascending key order); library (QString); bus
 * start-up type (qint8); desktop entry name (QString); initial preference (qint8: a value
 * outside -128..127 keeps only its low 8 bits); keywords (QStringList); generic name (QString);
 * categories (QStringList); menu id (QString); actions (quint32 count, then each action);
 * service types (quint32 count, then qint32 preference and QString name each); form factors
 * (QStringList).
 */
class ZOSERVICE_TESTS_EXPORT ZoServicePrivate : public ZoVarnexEntryPrivate
{
public:
    explicit ZoServicePrivate(const QString &path);
    ZoServicePrivate(QDataStream &str, int offset);
    // Every field, the entry base's included.
    ZoServicePrivate(const ZoServicePrivate &other);
    ~ZoServicePrivate() override;

    // Fills the fields from the desktop file; `q` is the service being built (the actions get a
    // copy of it).
    void init(const ZoDesktopFile *config, ZoService *q);
    void parseActions(const ZoDesktopFile *config, ZoService *q);
    void load(QDataStream &str);
    // load() for a stream over a QBuffer (the mapped cache): reads the bytes in place. False,
    // with the stream where it was, when the record is anything but plainly sound.
    bool loadFromMemory(QDataStream &str);

    void save(QDataStream &str) override;
    bool isType(ZoVarnexType t) const override;
    ZoVarnexType varnexType() const override;
    bool isValid() const override;
    QVariant property(const QString &name) const override;
    QStringList propertyNames() const override;
    QString name() const override;
    QString storageId() const override;
    ZoVarnexEntryPrivate *duplicate() const override;

    QVariant property(const QString &name, QMetaType::Type t) const;
    QStringList serviceTypes() const;

    // The data of `service`, shared or not; null for none.
    static ZoServicePrivate *dataOf(ZoService *service);

    // ---- A build's services hold their records aside until the save
    // The record as save() writes it, but for the menu id and the service types, which the build
    // may still set and which stay in memory: `menuIdAt` and `typesAt` tell where they go.
    void renderSpillRecord(QByteArray &out, int &menuIdAt, int &typesAt) const;
    // The record rendered by renderSpillRecord() is now `size` bytes at `at` of `spill`: drops
    // every field the rest of a build does not read (see keptWhenSpilled()); save() then writes
    // the record from the spill.
    void setSpilled(std::shared_ptr<const ZoServiceRecordSpill> spill, qint64 at, int size, int menuIdAt, int typesAt);
    bool isSpilled() const { return bool(m_spill.spill); }
    // Reads the dropped fields back from the spill; the service then saves from its fields
    // again. False (the fields stay dropped) when the spill cannot be read.
    bool restoreSpilled();
    // The whole record after the entry's offset, the entry header included, from the spill.
    bool readSpilled(QByteArray &out) const;
    // The property keys a spilled service keeps: those the build asks about (whether it is
    // shown, its parent application).
    static bool keptWhenSpilled(const QString &key);

    // The order packs the fields: a build holds tens of thousands of services.
    int m_initialPreference = 1;
    QStringList categories;
    QString menuId;
    QString m_strType;
    QVector<ServiceTypeWithPreference> m_serviceTypes;
    QString m_strDesktopEntryName;
    QMap<QString, QVariant> m_mapProps;
    // The fields a build does not read: held apart, so that a build's service whose record is
    // set aside holds none of them (nor room for them).
    struct Details {
        QStringList m_lstFormFactors;
        QString m_strName;
        QString m_strExec;
        QString m_strIcon;
        QString m_strTerminalOptions;
        QString m_strWorkingDirectory;
        QString m_strComment;
        QString m_strLibrary;
        QStringList m_lstKeywords;
        QString m_strGenName;
        QList<ZoServiceAction> m_actions;
    };
    // Empty fields when there are none.
    const Details &details() const { return m_details ? *m_details : emptyDetails(); }
    // Made when missing.
    Details &details()
    {
        if (!m_details) {
            m_details.reset(new Details);
        }
        return *m_details;
    }
    static const Details &emptyDetails();
    std::unique_ptr<Details> m_details;
    struct SpillPlace {
        std::shared_ptr<const ZoServiceRecordSpill> spill;
        qint64 at = 0;
        int size = 0;
        int menuIdAt = 0;
        int typesAt = 0;
    };
    SpillPlace m_spill;
    ZoService::DBusStartupType m_DBUSStartusType = ZoService::StartupNone;
    bool m_bAllowAsDefault : 1;
    bool m_bTerminal : 1;
    bool m_bValid : 1;

private:
    ZoServicePrivate &operator=(const ZoServicePrivate &) = delete;
};

// Variant and map encodings of the cache records, read through the bounds-checked reader so
// that no count from the file is trusted before it fits in the bytes left.
namespace ZoServiceStream
{
// A QVariant in Qt's stream form. Strings, string lists, maps and lists (nested at most a few
// levels) and the plain scalar types are read with the checks; any other built-in type through
// Qt's own reader; a user type is damage. False (stream status not Ok) on damage.
ZOSERVICE_TESTS_EXPORT bool readVariant(QDataStream &str, QVariant &value);
// The map as a quint32 count and the pairs in ascending key order.
ZOSERVICE_TESTS_EXPORT void writeVariantMap(QDataStream &str, const QMap<QString, QVariant> &map);
ZOSERVICE_TESTS_EXPORT bool readVariantMap(QDataStream &str, QMap<QString, QVariant> &map);
// A stored variant as `t`: unchanged when it already has that type or `t` is QString; else the
// configuration library's conversion of its text.
ZOSERVICE_TESTS_EXPORT QVariant convertStored(const QString &name, const QVariant &stored, QMetaType::Type t);
// The type that the installed service types define for a property (after making sure the
// calling thread's cache is valid); UnknownType when none does.
ZOSERVICE_TESTS_EXPORT QMetaType::Type definedPropertyType(const QString &name);
}

#endif

#ifndef ZOCONFIGBASE_H
#define ZOCONFIGBASE_H

#include "zoservice_export.h"

#include <QFlags>
#include <QString>
#include <QStringList>

class ZoConfigGroup;
class ZoConfigStore;

/*
 * Common base of configuration objects: a set of named groups of key=value entries.
 * Groups are reached through group(); the entries themselves are read and written
 * through ZoConfigGroup. Not thread-safe: an object is used by one thread at a time.
 */
class ZOSERVICE_EXPORT ZoConfigBase
{
public:
    // Accepted by every write for compatibility; every write is persistent (written by the next sync()).
    enum WriteConfigFlag {
        Persistent = 0x01,
        Global = 0x02,
        Localized = 0x04,
        Normal = Persistent,
    };
    Q_DECLARE_FLAGS(WriteConfigFlags, WriteConfigFlag)

    virtual ~ZoConfigBase();

    // A handle on the group; the group need not exist yet (writing to it creates it).
    ZoConfigGroup group(const QString &name);
    ZoConfigGroup group(const char *name);
    const ZoConfigGroup group(const QString &name) const;
    const ZoConfigGroup group(const char *name) const;

    // Every group with a header or an entry, in file order (the most important file first).
    QStringList groupList() const;
    bool hasGroup(const QString &name) const;
    bool hasGroup(const char *name) const;

    // Removes the group and all its entries; the next sync() removes it from the user's file.
    void deleteGroup(const QString &name, WriteConfigFlags flags = Normal);
    void deleteGroup(const char *name, WriteConfigFlags flags = Normal);

protected:
    ZoConfigBase();

private:
    friend class ZoConfigGroup;
    friend class ZoConfigGroupPrivate;
    friend class ZoConfigGroupReader;
    // The entries behind this object; every group reads and writes through it.
    virtual ZoConfigStore *configStore() const = 0;

    Q_DISABLE_COPY(ZoConfigBase)
};

Q_DECLARE_OPERATORS_FOR_FLAGS(ZoConfigBase::WriteConfigFlags)

#endif

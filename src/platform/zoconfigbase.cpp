/*
 * Forwards group access: group() returns a handle bound to this object, while listing, testing and
 * deleting go to the store that the subclass supplies through configStore().
 */
#include "zoconfigbase.h"

#include "zoconfiggroup.h"
#include "zoconfigstore_p.h"

ZoConfigBase::ZoConfigBase() = default;
ZoConfigBase::~ZoConfigBase() = default;

ZoConfigGroup ZoConfigBase::group(const QString &name)
{
    return ZoConfigGroup(this, name);
}

ZoConfigGroup ZoConfigBase::group(const char *name)
{
    return ZoConfigGroup(this, QString::fromUtf8(name));
}

// The const handle keeps the non-const write methods out of direct reach for callers holding a
// const configuration.
const ZoConfigGroup ZoConfigBase::group(const QString &name) const
{
    return ZoConfigGroup(this, name);
}

const ZoConfigGroup ZoConfigBase::group(const char *name) const
{
    return ZoConfigGroup(this, QString::fromUtf8(name));
}

QStringList ZoConfigBase::groupList() const
{
    return configStore()->groupList();
}

bool ZoConfigBase::hasGroup(const QString &name) const
{
    return configStore()->hasGroup(name);
}

bool ZoConfigBase::hasGroup(const char *name) const
{
    return hasGroup(QString::fromUtf8(name));
}

// The flags are ignored; the deletion goes to the store whatever they say.
void ZoConfigBase::deleteGroup(const QString &name, WriteConfigFlags)
{
    configStore()->deleteGroup(name);
}

void ZoConfigBase::deleteGroup(const char *name, WriteConfigFlags flags)
{
    deleteGroup(QString::fromUtf8(name), flags);
}

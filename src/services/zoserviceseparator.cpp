/*
 * Provides a menu entry that carries no data of its own and answers type and name queries with
 * fixed values.
 */
#include "zoserviceseparator.h"
#include "zovarnexentry_p.h"

namespace
{
const QString SeparatorName = QStringLiteral("separator");
}

class ZoServiceSeparatorPrivate : public ZoVarnexEntryPrivate
{
public:
    ZoServiceSeparatorPrivate()
        : ZoVarnexEntryPrivate(SeparatorName)
    {
    }

    bool isType(ZoVarnexType t) const override
    {
        // Asking the base as well keeps every type it accepts valid for a separator.
        return t == EntryTypeSeparator || ZoVarnexEntryPrivate::isType(t);
    }
    ZoVarnexType varnexType() const override { return EntryTypeSeparator; }
    QString name() const override { return SeparatorName; }
};

ZoServiceSeparator::ZoServiceSeparator()
    : ZoVarnexEntry(*new ZoServiceSeparatorPrivate)
{
}

ZoServiceSeparator::~ZoServiceSeparator() = default;

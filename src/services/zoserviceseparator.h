#ifndef ZOSERVICESEPARATOR_H
#define ZOSERVICESEPARATOR_H

#include "zoservice_export.h"
#include "zovarnexentry.h"

/*
 * A separator between two entries of a menu listing (ZoServiceGroup::entries() with separators
 * allowed). It exists only in those lists and is never written to the cache; its name is
 * "separator".
 */
class ZOSERVICE_EXPORT ZoServiceSeparator : public ZoVarnexEntry
{
public:
    ZoServiceSeparator();
    ~ZoServiceSeparator() override;

private:
    Q_DISABLE_COPY(ZoServiceSeparator)
};

#endif

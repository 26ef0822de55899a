#include "zoauthorized.h"

#include "zoconfiggroup.h"
#include "zosharedconfig.h"

bool ZoAuthorized::authorizeControlModule(const QString &menuId)
{
    if (menuId.isEmpty()) {
        return true;
    }
    const ZoConfigGroup restrictions(ZoSharedConfig::openConfig(), "ZOX Control Module Restrictions");
    return restrictions.readEntry(menuId, true);
}

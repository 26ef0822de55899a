#include "zoauthorized.h"

#include "zoconfiggroup.h"
#include "zosharedconfig.h"

bool ZoAuthorized::authorizeControlModule(const QString &menuId)
{
    if (menuId.isEmpty()) {
        return true;
    }
    // Asked for every service a build lists in the menu; nearly no configuration restricts
    // anything, so the group's absence answers before any value is read.
    static const QString restrictionsGroup = QStringLiteral("ZOX Control Module Restrictions");
    const ZoSharedConfigPtr config = ZoSharedConfig::openConfig();
    if (!config->hasGroup(restrictionsGroup)) {
        return true;
    }
    const ZoConfigGroup restrictions(config, restrictionsGroup);
    return restrictions.readEntry(menuId, true);
}

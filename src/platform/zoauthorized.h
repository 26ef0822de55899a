#ifndef ZOAUTHORIZED_H
#define ZOAUTHORIZED_H

#include "zoservice_export.h"

#include <QString>

namespace ZoAuthorized
{
// Whether the user may open the configuration module with that menu id: true unless the
// default configuration's group "ZOX Control Module Restrictions" sets the id's key to false.
ZOSERVICE_EXPORT bool authorizeControlModule(const QString &menuId);
}

#endif

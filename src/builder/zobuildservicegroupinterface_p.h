// Not an API header: what the service factory builder needs of the menu group builder.
#ifndef ZOBUILDSERVICEGROUPINTERFACE_P_H
#define ZOBUILDSERVICEGROUPINTERFACE_P_H

#include "zoservice.h"
#include "zoservice_export.h"

#include <QString>

/*
 * The menu group builder keeps, besides the menu groups, one hidden group per parent
 * application ("#parent#" + name) that collects the services naming it. The service factory
 * builder hands those services over through this interface, so that it does not depend on how
 * groups are built.
 */
class ZOSERVICE_TESTS_EXPORT ZoBuildServiceGroupInterface
{
public:
    virtual ~ZoBuildServiceGroupInterface();
    // Appends `service` to the hidden group of `parentApp`, creating the group on first use.
    virtual void addToParentAppGroup(const QString &parentApp, const ZoServicePtr &service) = 0;
};

#endif

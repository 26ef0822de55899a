// Not an API header: logging categories of the library.
#ifndef ZOSERVICELOGGING_P_H
#define ZOSERVICELOGGING_P_H

#include "zoservice_export.h"
#include <QLoggingCategory>

// Cache core, builder and menu engine.
ZOSERVICE_TESTS_EXPORT const QLoggingCategory &ZOSERVICE_VARNEX();
// Service model, groups, traders and the platform layer.
ZOSERVICE_TESTS_EXPORT const QLoggingCategory &ZOSERVICE_SERVICES();

#endif

#include "zoservicelogging_p.h"

// Both categories show info and above; debug output is enabled through logging rules.
Q_LOGGING_CATEGORY(ZOSERVICE_VARNEX, "zf.service.varnex", QtInfoMsg)
Q_LOGGING_CATEGORY(ZOSERVICE_SERVICES, "zf.service.services", QtInfoMsg)

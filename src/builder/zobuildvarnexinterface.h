#ifndef ZOBUILDVARNEXINTERFACE_H
#define ZOBUILDVARNEXINTERFACE_H

#include "zoservice.h"
#include "zoservice_export.h"

#include <QObject>
#include <QString>

/*
 * What the menu engine asks of the cache builder: a service for an application file it found.
 * The builder parses it (or takes it over from the previous cache when the file is unchanged)
 * and keeps it alive for the whole build.
 */
class ZOSERVICE_EXPORT ZoBuildVarnexInterface
{
public:
    virtual ~ZoBuildVarnexInterface();
    // The service for the desktop file at `path` (absolute); null when the file gives none.
    virtual ZoServicePtr createService(const QString &path) = 0;
};

Q_DECLARE_INTERFACE(ZoBuildVarnexInterface, "ZoBuildVarnexInterface")

#endif

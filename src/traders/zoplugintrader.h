#ifndef ZOPLUGINTRADER_H
#define ZOPLUGINTRADER_H

#include "zoplugininfo.h"
#include "zoservice_export.h"

#include <QList>
#include <QString>

/*
 * Which installed plugins offer a service type. Plugins are found as loadable modules carrying
 * their own metadata (not through the cache) and are never loaded to be found, listed or
 * filtered. A constraint of the query language filters the answer.
 */
class ZOSERVICE_EXPORT ZoPluginTrader
{
public:
    // The process's instance.
    static ZoPluginTrader *self();

    // The plugins of the plugin sub-directory `subDirectory` (of every plugin search path) that
    // offer `serviceType` (every plugin when it is empty), as their metadata lists it under the
    // current layout's service types, else under "X-ZOX-ServiceTypes", else under "ServiceTypes";
    // then filtered by `constraint`. Empty when nothing is found, and for a malformed constraint
    // (the parser reports it) unless it starts with a complete expression, which is then used.
    QList<ZoPluginInfo> query(const QString &subDirectory, const QString &serviceType = QString(),
                              const QString &constraint = QString());

    // Removes the plugins that do not satisfy `constraint`; an empty constraint keeps all, one
    // that does not parse removes all. Unlike the service-type trader, `max` and `min` see the
    // plugins not yet removed: each candidate's extremes come from the survivors before it,
    // itself and everything after it.
    static void applyConstraints(QList<ZoPluginInfo> &list, const QString &constraint);

private:
    ZoPluginTrader() = default;
    Q_DISABLE_COPY(ZoPluginTrader)
};

#endif

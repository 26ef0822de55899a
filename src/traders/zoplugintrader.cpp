/*
 * Finds plugins in a subdirectory by reading their metadata, keeps those that name the wanted
 * service type, and then removes those that fail the constraint.
 */
#include "zoplugintrader.h"

#include "zopluginloader.h"
#include "zotraderconstraint_p.h"
#include "zotraderparse_p.h"

#include <QJsonValue>
#include <QVariant>

namespace
{
// Looks in three places, cheapest to state first: the parsed list, then two keys of the raw JSON.
// A missing key converts to an empty list, and a plain string to a list of one, without splitting
// at commas.
bool listsServiceType(const ZoPluginMetaData &md, const QString &serviceType)
{
    const QStringList types = md.serviceTypes();
    if (!types.isEmpty() && types.contains(serviceType)) {
        return true;
    }
    const QJsonObject raw = md.rawData();
    const QStringList flatTypes = raw.value(QLatin1String("X-ZOX-ServiceTypes")).toVariant().toStringList();
    if (!flatTypes.isEmpty() && flatTypes.contains(serviceType)) {
        return true;
    }
    return raw.value(QLatin1String("ServiceTypes")).toVariant().toStringList().contains(serviceType);
}
}

ZoPluginTrader *ZoPluginTrader::self()
{
    static ZoPluginTrader instance;
    return &instance;
}

QList<ZoPluginInfo> ZoPluginTrader::query(const QString &subDirectory, const QString &serviceType,
                                          const QString &constraint)
{
    ZoPluginLoader::MetaDataFilter filter;
    if (!serviceType.isEmpty()) {
        // Captures the parameter by reference, so the filter must not outlive this call.
        filter = [&serviceType](const ZoPluginMetaData &md) { return listsServiceType(md, serviceType); };
    }
    QList<ZoPluginInfo> list = ZoPluginInfo::fromMetaData(ZoPluginLoader::findPlugins(subDirectory, filter));
    applyConstraints(list, constraint);
    return list;
}

void ZoPluginTrader::applyConstraints(QList<ZoPluginInfo> &list, const QString &constraint)
{
    if (list.isEmpty() || constraint.isEmpty()) {
        return;
    }
    const ZoTraderParse::ParseTreeBase::Ptr tree = ZoTraderParse::parseQuery(constraint);
    // A constraint that cannot be parsed matches nothing, whereas an empty one keeps the whole
    // list.
    if (!tree) {
        list.clear();
        return;
    }
    // Each candidate is tested against the list as it stands, so `max` and `min` no longer see
    // the plugins already removed.
    for (auto it = list.begin(); it != list.end();) {
        // Only a result of exactly 1 keeps a plugin. If A of A, B, C fails, B is then tested
        // against B, C.
        if (ZoTraderParse::testConstraint(tree, *it, list) == 1) {
            ++it;
        } else {
            // erase() invalidates the iterator and returns the next position, so this branch must
            // not advance it again.
            it = list.erase(it);
        }
    }
}

// Not an API header: testing a parsed constraint against one candidate of an offer list.
#ifndef ZOTRADERCONSTRAINT_P_H
#define ZOTRADERCONSTRAINT_P_H

#include "zoservice_export.h"
#include "zoplugininfo.h"
#include "zoservice.h"
#include "zotraderparsetree_p.h"

#include <QList>

namespace ZoTraderParse
{

/*
 * Evaluates `tree` for `candidate`, with a fresh range table for `max` and `min`.
 * Returns 1 when the tree is null or evaluates to true, 0 when it evaluates to false, and -1 when
 * evaluation fails (a missing property, an unsupported property type, operands that do not fit)
 * or the result is not a boolean. Callers keep a candidate only for 1.
 */
ZOSERVICE_TESTS_EXPORT int testConstraint(const ParseTreeBase::Ptr &tree, const ConstraintCandidate &candidate);

// The same for one service of `offers`, the whole list being filtered (which `max` and `min` walk).
ZOSERVICE_TESTS_EXPORT int testConstraint(const ParseTreeBase::Ptr &tree, const ZoServicePtr &service, const QList<ZoServicePtr> &offers);

// The same for one plugin of `pluginOffers`, the list being filtered.
ZOSERVICE_TESTS_EXPORT int testConstraint(const ParseTreeBase::Ptr &tree, const ZoPluginInfo &plugin,
                                          const QList<ZoPluginInfo> &pluginOffers);

/*
 * A service of an offer list: `ServicePtr` is a shared pointer type whose target answers
 * `QVariant property(const QString &)`. A null service has no properties; null elements of the
 * list contribute no value to `max` and `min`. Both references must outlive the candidate.
 */
template<typename ServicePtr>
class ServiceCandidate final : public ConstraintCandidate
{
public:
    ServiceCandidate(const ServicePtr &service, const QList<ServicePtr> &offers)
        : m_service(service)
        , m_offers(offers)
    {
    }
    QVariant property(const QString &name) const override
    {
        return m_service ? m_service->property(name) : QVariant();
    }
    int offerCount() const override
    {
        return m_offers.size();
    }
    QVariant offerProperty(int index, const QString &name) const override
    {
        const ServicePtr &offer = m_offers.at(index);
        return offer ? offer->property(name) : QVariant();
    }

private:
    const ServicePtr &m_service;
    const QList<ServicePtr> &m_offers;
};

/*
 * A plugin description of a plugin list: `Plugin` is a value type with `bool isValid() const`
 * and `QVariant property(const QString &) const`. An invalid description has no properties and
 * contributes no value to `max` and `min`. Values are taken as metadataValueForEvaluation()
 * gives them, so whole JSON numbers count as numbers.
 */
template<typename Plugin>
class PluginCandidate final : public ConstraintCandidate
{
public:
    PluginCandidate(const Plugin &plugin, const QList<Plugin> &pluginOffers)
        : m_plugin(plugin)
        , m_offers(pluginOffers)
    {
    }
    QVariant property(const QString &name) const override
    {
        return m_plugin.isValid() ? metadataValueForEvaluation(m_plugin.property(name)) : QVariant();
    }
    int offerCount() const override
    {
        return m_offers.size();
    }
    QVariant offerProperty(int index, const QString &name) const override
    {
        const Plugin &offer = m_offers.at(index);
        return offer.isValid() ? metadataValueForEvaluation(offer.property(name)) : QVariant();
    }

private:
    const Plugin &m_plugin;
    const QList<Plugin> &m_offers;
};

}

#endif

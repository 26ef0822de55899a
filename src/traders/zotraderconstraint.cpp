#include "zotraderconstraint_p.h"

namespace ZoTraderParse
{

int testConstraint(const ParseTreeBase::Ptr &tree, const ConstraintCandidate &candidate)
{
    if (!tree) {
        return 1;
    }
    // The range table lives for this one candidate only: the extremes are collected again for
    // the next candidate, from the list it comes with.
    PropertyRangeTable ranges;
    EvalContext context(&candidate, &ranges);
    if (!tree->evaluate(context) || context.kind != EvalContext::Boolean) {
        return -1;
    }
    return context.boolean ? 1 : 0;
}

int testConstraint(const ParseTreeBase::Ptr &tree, const ZoServicePtr &service, const QList<ZoServicePtr> &offers)
{
    const ServiceCandidate<ZoServicePtr> candidate(service, offers);
    return testConstraint(tree, candidate);
}

int testConstraint(const ParseTreeBase::Ptr &tree, const ZoPluginInfo &plugin, const QList<ZoPluginInfo> &pluginOffers)
{
    const PluginCandidate<ZoPluginInfo> candidate(plugin, pluginOffers);
    return testConstraint(tree, candidate);
}

}

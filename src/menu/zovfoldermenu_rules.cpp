/*
 * Evaluates rule elements into tables of applications, and merges, inserts and detaches nodes of
 * the menu tree. evaluateRule recurses through the operators and combines partial tables with
 * include, exclude and match; its leaves read the pools on poolStack, so a result depends on which
 * pools are stacked at the time. mergeNodes and insertNode call each other: inserting at an
 * occupied path merges, and merging inserts the source's submenus one by one. Ownership of a node
 * travels with the unique_ptr arguments and results.
 */
#include "zovfoldermenuengine_p.h"

// -- rules --

void VFolderMenuPrivate::include(ItemTable &target, const ItemTable &items)
{
    if (target.isEmpty()) {
        target = items;
        return;
    }
    // An upper bound: tables of 3 and 4 applications sharing 2 ids reserve 7 and end with 5.
    target.reserve(target.size() + items.size());
    for (ZoMenuApplication *application : items) {
        target.insert(application);
    }
}

void VFolderMenuPrivate::exclude(ItemTable &target, const ItemTable &items)
{
    if (target.isEmpty()) {
        return;
    }
    for (const ZoMenuApplication *application : items) {
        target.remove(application->menuNumber());
    }
}

void VFolderMenuPrivate::match(ItemTable &target, const ItemTable &items)
{
    // find returns the record held by items, so for an id in both tables that one replaces the
    // target's; null drops the id.
    target.retain([&items](ZoMenuApplication *application) { return items.find(application->menuNumber()); });
}

VFolderMenu::ItemTable VFolderMenuPrivate::allApplications() const
{
    // Innermost first, so that for equal ids the outermost pool's application is the one kept.
    ItemTable result;
    for (const AppPool *pool : poolStack) {
        include(result, pool->applications);
    }
    return result;
}

// The first hit ends the search, so the innermost pool wins here, whereas allApplications keeps
// the outermost application of an id.
VFolderMenu::ItemTable VFolderMenuPrivate::lookupApplication(const QString &id) const
{
    ItemTable result;
    const int number = menuNumbers.find(id);
    if (number < 0) {
        return result;
    }
    for (const AppPool *pool : poolStack) {
        if (ZoMenuApplication *application = pool->applications.find(number)) {
            result.insert(application);
            break;
        }
    }
    return result;
}

VFolderMenu::ItemTable VFolderMenuPrivate::evaluateRule(const QDomElement &element, int depth)
{
    ItemTable result;
    // A rule cut off here or by the count below yields an empty table, which inside a Not excludes
    // nothing.
    if (depth > MaxRuleDepth) {
        if (!warnedRuleDepth) {
            qCWarning(ZOSERVICE_VARNEX) << "Rules nested deeper than" << MaxRuleDepth << "levels select nothing";
            warnedRuleDepth = true;
        }
        return result;
    }
    // Each evaluation may copy a whole pool; a file of a million <All/> must not cost hours.
    if (++ruleEvaluations > MaxRuleEvaluations) {
        if (!warnedRuleEvaluations) {
            qCWarning(ZOSERVICE_VARNEX) << "More than" << MaxRuleEvaluations << "rules evaluated; the rest select nothing";
            warnedRuleEvaluations = true;
        }
        return result;
    }
    const QString tag = element.tagName();
    if (tag == QLatin1String("And")) {
        QDomElement child = element.firstChildElement();
        if (child.isNull()) {
            return result;
        }
        // The first child supplies the starting table, so a leading Not takes the Not branch and
        // starts from all applications.
        result = evaluateRule(child, depth + 1);
        for (child = child.nextSiblingElement(); !child.isNull(); child = child.nextSiblingElement()) {
            // A later Not is subtracted directly, without building its complement over all pools:
            // a table of a, b, c followed by a Not around b leaves a and c. The depth grows by 2
            // because the Not is a level of its own that is skipped here.
            if (child.tagName() == QLatin1String("Not")) {
                forEachChildElement(child, [&](const QDomElement &negated) {
                    exclude(result, evaluateRule(negated, depth + 2));
                });
            } else {
                match(result, evaluateRule(child, depth + 1));
            }
        }
    } else if (tag == QLatin1String("Or")) {
        QDomElement child = element.firstChildElement();
        if (child.isNull()) {
            return result;
        }
        result = evaluateRule(child, depth + 1);
        for (child = child.nextSiblingElement(); !child.isNull(); child = child.nextSiblingElement()) {
            include(result, evaluateRule(child, depth + 1));
        }
    } else if (tag == QLatin1String("Not")) {
        result = allApplications();
        forEachChildElement(element, [&](const QDomElement &negated) {
            exclude(result, evaluateRule(negated, depth + 1));
        });
    } else if (tag == QLatin1String("Category")) {
        const QString category = elementText(element);
        // The pools come innermost first and insert replaces, so the outer pool's application is
        // kept for an id found in several.
        for (const AppPool *pool : qAsConst(poolStack)) {
            const auto members = pool->categories.constFind(category);
            if (members == pool->categories.cend()) {
                continue;
            }
            result.reserve(result.size() + int(members->size()));
            for (const AppPool::Member &member : *members) {
                result.insert(member.application);
            }
        }
    } else if (tag == QLatin1String("All")) {
        result = allApplications();
    } else if (tag == QLatin1String("Filename")) {
        result = lookupApplication(elementText(element));
    }
    return result;
}

// -- merging and moving nodes --

void VFolderMenuPrivate::mergeNodes(MenuNode *target, std::unique_ptr<MenuNode> source, bool targetWins)
{
    if (tracing) {
        trace(target, source->items, QStringLiteral("Before MenuMerge w. %1 (incl)").arg(source->name));
        trace(target, source->excludedItems, QStringLiteral("Before MenuMerge w. %1 (excl)").arg(source->name));
    }
    // The winner settles an id on which the nodes disagree. If the target excludes id 7 and the
    // source includes it, 7 stays out of the target's items with targetWins and enters them
    // without. A winning target also keeps its own deleted flag.
    if (targetWins) {
        exclude(source->items, target->excludedItems);
        include(target->items, source->items);
        // Runs after the include, so it also clears exclusions of ids the target has just received
        // from the source.
        exclude(source->excludedItems, target->items);
        include(target->excludedItems, source->excludedItems);
    } else {
        // Comes before the include so that an id the source both includes and excludes ends up
        // included.
        exclude(target->items, source->excludedItems);
        include(target->items, source->items);
        include(target->excludedItems, source->excludedItems);
        // A source without a <Deleted> of its own (a legacy directory's tree) must not revive a
        // menu that the menu file deleted.
        target->deleted = target->deleted || source->deleted;
    }

    while (!source->subMenus.empty()) {
        std::unique_ptr<MenuNode> child = std::move(source->subMenus.front());
        source->subMenus.erase(source->subMenus.begin());
        // Copied because the call below moves child away, and the order in which its arguments are
        // evaluated is not specified.
        const QString childName = child->name;
        insertNode(target, childName, std::move(child), targetWins);
    }

    // Whichever side wins, an empty or null value does not override one that is set.
    if (targetWins) {
        if (target->directoryFile.isEmpty()) {
            target->directoryFile = source->directoryFile;
        }
        if (target->defaultLayout.isNull()) {
            target->defaultLayout = source->defaultLayout;
        }
        if (target->layout.isNull()) {
            target->layout = source->layout;
        }
    } else {
        if (!source->directoryFile.isEmpty()) {
            target->directoryFile = source->directoryFile;
        }
        if (!source->defaultLayout.isNull()) {
            target->defaultLayout = source->defaultLayout;
        }
        if (!source->layout.isNull()) {
            target->layout = source->layout;
        }
    }

    if (tracing) {
        trace(target, source->items, QStringLiteral("After MenuMerge w. %1 (incl)").arg(source->name));
        trace(target, source->excludedItems, QStringLiteral("After MenuMerge w. %1 (excl)").arg(source->name));
    }
    // `source` is destroyed here; its submenus have all moved.
}

// Walks the path one component at a time and creates the menus missing on the way. With only A
// present, the path A/B/C enters A, creates B and puts the node there under the name C, whatever
// it was called before.
void VFolderMenuPrivate::insertNode(MenuNode *parent, const QString &path, std::unique_ptr<MenuNode> node, bool targetWins)
{
    const int slash = path.indexOf(QLatin1Char('/'));
    const QString head = slash < 0 ? path : path.left(slash);
    const QString rest = slash < 0 ? QString() : path.mid(slash + 1);
    if (MenuNode *child = parent->subMenu(head)) {
        if (slash < 0) {
            mergeNodes(child, std::move(node), targetWins);
        } else {
            insertNode(child, rest, std::move(node), targetWins);
        }
        return;
    }
    if (slash < 0) {
        node->name = path;
        parent->subMenus.push_back(std::move(node));
        return;
    }
    auto created = std::make_unique<MenuNode>();
    created->name = head;
    MenuNode *const createdNode = created.get();
    parent->subMenus.push_back(std::move(created));
    // The created menu has no submenus yet, so nothing can be merged further down and the value of
    // targetWins has no effect.
    insertNode(createdNode, rest, std::move(node), false);
}

// Detaches the node at the path and gives it to the caller: A/B takes B out of A and leaves A in
// place. The result is null when a component is not found.
std::unique_ptr<VFolderMenu::MenuNode> VFolderMenuPrivate::takeNode(MenuNode *parent, const QString &path)
{
    const int slash = path.indexOf(QLatin1Char('/'));
    const QString head = slash <= 0 ? path : path.left(slash);
    const QString rest = slash < 0 ? QString() : path.mid(slash + 1);
    for (auto it = parent->subMenus.begin(); it != parent->subMenus.end(); ++it) {
        if ((*it)->name != head) {
            continue;
        }
        if (slash < 0) {
            std::unique_ptr<MenuNode> taken = std::move(*it);
            parent->subMenus.erase(it);
            return taken;
        }
        // Only the first submenu of this name is searched; a later one of the same name is not
        // tried when the rest of the path is missing.
        return takeNode(it->get(), rest);
    }
    return nullptr;
}

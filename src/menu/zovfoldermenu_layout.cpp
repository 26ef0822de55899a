/*
 * Fills the layout token lists of a menu tree and writes out the engine's state for debugging.
 * Layouts go top-down: parseLayout flattens an element into a string list, layoutOptions packs its
 * attributes into one token, and layoutTree hands a default down to the submenus without a layout
 * of their own. A pass started through runPass leaves a numbered snapshot of the document and the
 * node tree when a dump directory is set, while trace follows a single menu id on standard output.
 */
#include "zovfoldermenuengine_p.h"

// -- layout --

void VFolderMenuPrivate::layoutTree(MenuNode *node, const QStringList &defaultLayout, int depth)
{
    if (!node) {
        return;
    }
    QStringList childDefault = defaultLayout;
    // A DefaultLayout replaces the inherited default for this node and its subtree, until a node
    // further down brings its own.
    if (!node->defaultLayout.isNull()) {
        childDefault = VFolderMenu::parseLayout(node->defaultLayout);
    }
    if (!node->layout.isNull()) {
        node->layoutList = VFolderMenu::parseLayout(node->layout);
        // parseLayout adds tokens itself when no Merge is present, so an empty list means the
        // Layout held a Merge of an unknown type and no items. The default applies then.
        if (node->layoutList.isEmpty()) {
            node->layoutList = childDefault;
        }
    } else {
        node->layoutList = childDefault;
    }
    // The tree below a node is at most as deep as the menus and legacy directories allow.
    if (depth > MaxMenuDepth + MaxScanDepth) {
        return;
    }
    for (const auto &child : node->subMenus) {
        layoutTree(child.get(), childDefault, depth + 1);
    }
}

// Tokens keep the document order: ":S" for a separator, the bare text for a file, a leading slash
// for a menu, and ":F", ":M" or ":A" for a merge. A Layout with Filename a.desktop, Menuname Games
// and a Merge of type files gives "a.desktop", "/Games", ":F".
QStringList VFolderMenu::parseLayout(const QDomElement &element)
{
    QStringList layout;
    if (element.tagName() == QLatin1String("DefaultLayout")) {
        const QString options = layoutOptions(element);
        if (!options.isEmpty()) {
            layout.append(options);
        }
    }
    bool mergeSeen = false;
    int items = 0;
    bool warnedItems = false;
    // Claims a place as it answers, so call it only when an item is about to be added. A Menuname
    // counts once even if its options add a second token. Merges are not counted and still take
    // effect after the limit is reached.
    auto roomForItem = [&]() {
        if (items < MaxLayoutItems) {
            ++items;
            return true;
        }
        if (!warnedItems) {
            qCWarning(ZOSERVICE_VARNEX) << "A layout in" << element.attribute(BasePathAttribute) << "names more than"
                                        << MaxLayoutItems << "items; the rest is ignored";
            warnedItems = true;
        }
        return false;
    };
    forEachChildElement(element, [&](const QDomElement &child) {
        const QString tag = child.tagName();
        if (tag == QLatin1String("Separator")) {
            if (roomForItem()) {
                layout.append(QStringLiteral(":S"));
            }
        } else if (tag == QLatin1String("Filename")) {
            if (roomForItem()) {
                layout.append(elementText(child));
            }
        } else if (tag == QLatin1String("Menuname")) {
            if (roomForItem()) {
                layout.append(QLatin1Char('/') + elementText(child));
                const QString options = layoutOptions(child);
                if (!options.isEmpty()) {
                    layout.append(options);
                }
            }
        } else if (tag == QLatin1String("Merge")) {
            // Set before the type is looked at: a Merge of an unknown type adds no token but still
            // suppresses the fallback below.
            mergeSeen = true;
            const QString type = child.attribute(QStringLiteral("type"));
            if (type == QLatin1String("files")) {
                layout.append(QStringLiteral(":F"));
            } else if (type == QLatin1String("menus")) {
                layout.append(QStringLiteral(":M"));
            } else if (type == QLatin1String("all")) {
                layout.append(QStringLiteral(":A"));
            }
        }
    });
    if (!mergeSeen) {
        layout.append(QStringLiteral(":M"));
        layout.append(QStringLiteral(":F"));
        qCWarning(ZOSERVICE_VARNEX) << "The menu spec file (" << element.attribute(BasePathAttribute)
                                    << ") contains a Layout or DefaultLayout tag without the mandatory Merge tag inside. Please fix it.";
    }
    return layout;
}

// Packs the recognised attributes into one token, in a fixed order and separated by spaces.
// show_empty="true" with inline_limit="4" gives ":OME IL[4] ". When nothing is recognised the
// string stays empty, which tells parseLayout to add no token.
QString VFolderMenu::layoutOptions(const QDomElement &element)
{
    QString options;
    const QString showEmpty = element.attribute(QStringLiteral("show_empty"));
    if (showEmpty == QLatin1String("true")) {
        options += QLatin1String("ME ");
    } else if (showEmpty == QLatin1String("false")) {
        options += QLatin1String("NME ");
    }
    if (element.hasAttribute(QStringLiteral("inline"))) {
        const QString value = element.attribute(QStringLiteral("inline"));
        if (value == QLatin1String("true")) {
            options += QLatin1String("I ");
        } else if (value == QLatin1String("false")) {
            options += QLatin1String("NI ");
        } else {
            qCDebug(ZOSERVICE_VARNEX) << " Error in parsing inline attribute :" << value;
        }
    }
    if (element.hasAttribute(QStringLiteral("inline_limit"))) {
        bool ok = false;
        const int limit = element.attribute(QStringLiteral("inline_limit")).toInt(&ok);
        if (ok) {
            options += QStringLiteral("IL[%1] ").arg(limit);
        }
    }
    if (element.hasAttribute(QStringLiteral("inline_header"))) {
        const QString value = element.attribute(QStringLiteral("inline_header"));
        if (value == QLatin1String("true")) {
            options += QLatin1String("IH ");
        } else if (value == QLatin1String("false")) {
            options += QLatin1String("NIH ");
        } else {
            qCDebug(ZOSERVICE_VARNEX) << " Error in parsing of inline_header attribute :" << value;
        }
    }
    // Only "true" leaves a mark; "false" gives the same token as a missing attribute.
    if (element.attribute(QStringLiteral("inline_alias")) == QLatin1String("true")) {
        options += QLatin1String("IA");
    }
    if (!options.isEmpty()) {
        options.prepend(QLatin1String(":O"));
    }
    return options;
}

// ------------------------------------------------------------------------------------------------
// Debugging
// ------------------------------------------------------------------------------------------------

void VFolderMenuPrivate::trace(const MenuNode *node, const ItemTable &table, const QString &comment) const
{
    if (!tracing || !node) {
        return;
    }
    // Nothing is printed for an id without a number or one absent from the table at hand. The two
    // flags describe the node, not that table.
    const int number = menuNumbers.find(traceId);
    if (number < 0 || !table.find(number)) {
        return;
    }
    printf("%s: %s INCL %d EXCL %d\n", qPrintable(node->name), qPrintable(comment), node->items.find(number) ? 1 : 0,
           node->excludedItems.find(number) ? 1 : 0);
    fflush(stdout);
}

bool VFolderMenuPrivate::runPass(const char *name, const std::function<bool()> &pass)
{
    qCDebug(ZOSERVICE_VARNEX) << "Menu pass" << name;
    const bool ok = pass();
    if (!ok) {
        qCDebug(ZOSERVICE_VARNEX) << "Menu pass" << name << "found nothing to work on";
    }
    dumpState(name);
    return ok;
}

void VFolderMenuPrivate::dumpState(const char *name)
{
    // Counted before the early return, so the number follows the passes run even when nothing is
    // written. A count of 3 and the name x give the stem "03-x".
    ++passNumber;
    if (dumpDirectory.isEmpty() || !QDir().mkpath(dumpDirectory)) {
        return;
    }
    const QString stem = QStringLiteral("%1/%2-%3").arg(dumpDirectory).arg(passNumber, 2, 10, QLatin1Char('0')).arg(QLatin1String(name));
    QFile xml(stem + QLatin1String(".xml"));
    if (xml.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        xml.write(doc.toByteArray(1));
    }
    QFile text(stem + QLatin1String(".txt"));
    // root is tested first so that no empty text file is created while there is no tree.
    if (root && text.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text)) {
        QTextStream out(&text);
        dumpNode(out, root.get(), 0);
    }
}

void VFolderMenuPrivate::dumpNode(QTextStream &out, const MenuNode *node, int indent)
{
    // The table has no meaningful iteration order; sorting makes the dumps of two runs comparable.
    QStringList ids = node->items.keys();
    ids.sort();
    out << QString(indent * 2, QLatin1Char(' ')) << '[' << node->name << ']' << (node->deleted ? " deleted" : "")
        << " dir=" << node->directoryFile << " items=" << ids.join(QLatin1Char(',')) << " layout="
        << node->layoutList.join(QLatin1Char(',')) << '\n';
    for (const auto &child : node->subMenus) {
        dumpNode(out, child.get(), indent + 1);
    }
}

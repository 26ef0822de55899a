// The application menu as a tree: groups with their captions, applications with their names.
//   menu-tree
#include <ZoService/zoservicegroup.h>
#include <zoservice.h>

#include <QCoreApplication>
#include <QTextStream>

namespace
{
// Prints the menu to standard output by recursion from the root group that main passes in. At each
// level the subgroups come first, each followed at once by its own contents, then the services of
// the group itself, indented two spaces per level. Separators are skipped in both lists.
void printGroup(QTextStream &out, const ZoServiceGroup::Ptr &group, int depth)
{
    const QString indent(2 * depth, QLatin1Char(' '));
    const QList<ZoServiceGroup::Ptr> groups = group->groupEntries(ZoServiceGroup::SortItems);
    for (const ZoServiceGroup::Ptr &child : groups) {
        if (child->isSeparator()) {
            continue;
        }
        out << indent << child->caption() << "/\n";
        // Bounds the recursion: at depth 16 the captions of the subgroups are still printed,
        // indented 32 spaces, but nothing inside them.
        if (depth < 16) {
            printGroup(out, child, depth + 1);
        }
    }
    const QList<ZoService::Ptr> services = group->serviceEntries(ZoServiceGroup::SortItems);
    for (const ZoService::Ptr &service : services) {
        if (service->isSeparator()) {
            continue;
        }
        out << indent << service->name() << " [" << service->menuId() << "]\n";
    }
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    const ZoServiceGroup::Ptr root = ZoServiceGroup::root();
    if (!root) {
        out << "no menu\n";
        return 1;
    }
    printGroup(out, root, 0);
    return 0;
}

// The menu engine: the input is the user's root menu file. The system's menu files, directory
// files and applications of the fixture stay around it, so that merges (of the parent file, of
// applications-merged/, of the file itself), rules, moves and layouts have something to work on.
#include "zofuzztarget.h"

#include "zomenuapplication_p.h"
#include "zotestenvironment.h"
#include "zovfoldermenu_p.h"

namespace
{
void walk(const VFolderMenu::MenuNode *node, int depth)
{
    if (!node || depth > 64) {
        return;
    }
    node->name.size();
    node->directoryFile.size();
    node->layoutList.size();
    for (ZoMenuApplication *application : node->items.sortedByMenuId()) {
        application->menuId();
        application->name();
        application->noDisplay();
    }
    node->excludedItems.size();
    for (const auto &child : node->subMenus) {
        walk(child.get(), depth + 1);
    }
}

class MenuTarget : public ZoFuzzTarget
{
public:
    bool setUp(ZoTestEnvironment &env) override
    {
        m_menuPath = env.configHome() + QStringLiteral("/menus/applications.menu");
        return env.copyFixture(QStringLiteral("menu-realistic"), QString());
    }

    void run(const QByteArray &input) override
    {
        if (!zoFuzzWriteFile(m_menuPath, input)) {
            zoFuzzFail("cannot write the input file", m_menuPath);
        }
        ZoMenuDesktopFileSource source;
        VFolderMenu menu(&source);
        const VFolderMenu::MenuNode *root = menu.buildMenuTree(QStringLiteral("applications.menu"));
        if (!root) {
            zoFuzzFail("the menu engine gave no root");
        }
        walk(root, 0);
        menu.watchedDirectories();
        menu.registeredApplications();
    }

private:
    QString m_menuPath;
};
}

std::unique_ptr<ZoFuzzTarget> zoCreateMenuTarget()
{
    return std::make_unique<MenuTarget>();
}

#include "zomenuapplication_p.h"

#include "zodesktopfile.h"
#include "zoservicelogging_p.h"

#include <QFileInfo>

ZoMenuApplication::ZoMenuApplication(const QString &menuId, const QString &entryPath)
    : m_menuId(menuId)
    , m_entryPath(entryPath)
{
}

ZoMenuApplication::~ZoMenuApplication() = default;

ZoMenuApplicationSource::~ZoMenuApplicationSource() = default;

void ZoMenuApplicationSource::registerApplication(const ZoMenuApplicationPtr &)
{
}

void ZoMenuApplicationSource::registerApplications(const QList<ZoMenuApplicationPtr> &applications)
{
    for (const ZoMenuApplicationPtr &application : applications) {
        registerApplication(application);
    }
}

void ZoMenuApplicationSource::prepareApplications(const QStringList &)
{
}

bool ZoMenuDesktopFileSource::readDesktopFile(const QString &path, ZoMenuApplication *application)
{
    // Tested before the parse, so an unreadable path fails without a ZoDesktopFile being built for
    // it.
    if (!QFileInfo(path).isReadable()) {
        return false;
    }
    const ZoDesktopFile file(path);
    const ZoConfigGroup group = file.desktopGroup();
    if (!group.exists()) {
        qCDebug(ZOSERVICE_VARNEX) << "No Desktop Entry group in" << path;
        return false;
    }
    application->setEntryPath(path);
    application->setName(file.readName());
    application->setCategories(group.readXdgListEntry("Categories"));
    // A missing key reads as false. A hidden entry still counts as read, because the engine needs
    // its record.
    application->setHidden(group.readEntry("Hidden", false));
    application->setNoDisplay(file.noDisplay());
    return true;
}

bool ZoMenuDesktopFileSource::isHiddenDesktopFile(const QString &path)
{
    // An unreadable file gives no group, as readDesktopFile's check of it would.
    const ZoDesktopFile file(path);
    const ZoConfigGroup group = file.desktopGroup();
    return group.exists() && group.readEntry("Hidden", false);
}

ZoMenuApplicationPtr ZoMenuDesktopFileSource::createApplication(const QString &path, const QString &menuId)
{
    ZoMenuApplicationPtr application(new ZoMenuApplication(menuId, path));
    // The local pointer holds the sole reference, so returning null frees the half-filled record.
    if (!readDesktopFile(path, application.data())) {
        return ZoMenuApplicationPtr();
    }
    return application;
}

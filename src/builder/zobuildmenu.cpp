#include "zobuildmenu_p.h"
#include "zobuildservicefactory_p.h"
#include "zobuildservicegroupfactory_p.h"
#include "zobuildvarnex.h"
#include "zobuildvarnexinterface.h"
#include "zoservicegroup.h"
#include "zoservicegroup_p.h"
#include "zoservice_p.h"
#include "zoservicelogging_p.h"
#include "zostandardpaths_p.h"
#include "zovarnexfactory.h"

#include <QDir>
#include <QElapsedTimer>
#include <QSet>
#include <QStandardPaths>

#include <vector>

namespace
{
const QString ApplicationsSubdir = QStringLiteral("applications");
const QString DirectorySuffix = QStringLiteral(".directory");
const QString RootPath = QStringLiteral("/");

// How far ahead the loops over a node's applications ask for the memory they will read: the
// records and services of a large menu lie all over the heap.
constexpr size_t PrefetchDistance = 8;

ZoService *serviceOf(const ZoMenuApplication *application)
{
    const auto *record = dynamic_cast<const ZoBuildMenuApplication *>(application);
    return record ? record->serviceData() : nullptr;
}

class TreeConverter
{
public:
    explicit TreeConverter(const ZoBuildMenu::Context &context)
        : c(context)
    {
        collectLinkedGroups();
    }

    void convertRoot(const VFolderMenu::MenuNode *root)
    {
        const ZoServiceGroupPtr group = c.groupFactory->addGroup(RootPath, root->directoryFile, ZoServiceGroupPtr(), false);
        if (group) {
            group->setLayoutInfo(root->layoutList);
        }
        convert(root, QString(), QString());
    }

private:
    // A taken-over group keeps everything it stored, but not the Hidden mark of its directory
    // file, which lives only in memory. A hidden group was never linked into its parent, so
    // only groups that were linked in the previous cache are taken over; the others are read
    // again from their file.
    void collectLinkedGroups()
    {
        if (!c.oldGroups) {
            return;
        }
        for (const ZoVarnexEntryPtr &entry : *c.oldGroups) {
            if (!entry || !entry->isType(EntryTypeServiceGroup)) {
                continue;
            }
            auto *group = static_cast<ZoServiceGroup *>(entry.data());
            const QList<ZoVarnexEntryPtr> children = ZoServiceGroupPrivate::heldChildren(group);
            for (const ZoVarnexEntryPtr &child : children) {
                if (child && child->isType(EntryTypeServiceGroup)) {
                    linkedGroups.insert(child->entryPath());
                }
            }
        }
    }

    quint32 directoryStamp(const QString &dirFile) const
    {
        const quint32 stamp = c.timestamps ? c.timestamps->timestamp(dirFile, c.resource) : 0;
        return stamp != 0 ? stamp : ZoBuildVarnex::calcResourceHash(ApplicationsSubdir, dirFile);
    }

    ZoServiceGroupPtr previousGroup(const QString &subName, const QString &dirFile, quint32 stamp)
    {
        if (!c.oldGroups || !c.oldTimestamps || stamp == 0) {
            return ZoServiceGroupPtr();
        }
        const QString key = ZoCTimeFactory::key(dirFile, c.resource);
        const quint32 oldStamp = c.oldTimestamps->value(key, 0);
        if (oldStamp != 0) {
            c.oldTimestamps->remove(key);
        }
        if (oldStamp != stamp || !linkedGroups.contains(subName)) {
            return ZoServiceGroupPtr();
        }
        const ZoVarnexEntryPtr entry = c.oldGroups->value(subName);
        if (!entry || !entry->isType(EntryTypeServiceGroup)) {
            return ZoServiceGroupPtr();
        }
        ZoServiceGroupPtr group(static_cast<ZoServiceGroup *>(entry.data()));
        return group->directoryEntryPath() == dirFile ? group : ZoServiceGroupPtr();
    }

    void convert(const VFolderMenu::MenuNode *node, QString caption, QString name)
    {
        for (const std::unique_ptr<VFolderMenu::MenuNode> &sub : node->subMenus) {
            const QString subName = name + sub->name + QLatin1Char('/');
            const QString dirFile = sub->directoryFile.isEmpty() ? subName + DirectorySuffix : sub->directoryFile;
            const quint32 stamp = directoryStamp(dirFile);
            const ZoServiceGroupPtr previous = previousGroup(subName, dirFile, stamp);
            if (stamp != 0 && c.timestamps) {
                c.timestamps->addTimestamp(dirFile, c.resource, stamp);
            }
            // The node's own directory file, possibly empty: the group then names its default.
            const ZoServiceGroupPtr group = c.groupFactory->addGroup(subName, sub->directoryFile, previous, sub->deleted);
            if (!group) {
                continue;
            }
            group->setLayoutInfo(sub->layoutList);
            if (!(c.menuTestMode && group->noDisplay())) {
                convert(sub.get(), caption + group->caption() + QLatin1Char('/'), subName);
            }
        }

        if (caption.isEmpty()) {
            caption = RootPath;
        }
        if (name.isEmpty()) {
            name = RootPath;
        }
        // By menu id rather than in the hash's order, which changes from process to process: of
        // two applications with equal sort keys the listing keeps the later one, and that must be
        // the same one after every build.
        const std::vector<ZoMenuApplication *> applications = node->items.sortedByMenuId();
        std::vector<ZoService *> services;
        services.reserve(applications.size());
        for (size_t i = 0; i < applications.size(); ++i) {
            if (i + PrefetchDistance < applications.size()) {
                __builtin_prefetch(applications[i + PrefetchDistance]);
            }
            if (ZoService *service = serviceOf(applications[i])) {
                services.push_back(service);
            }
        }
        // Looked up once for the node: adding applications changes no group.
        const ZoServiceGroupPtr group = c.menuTestMode ? ZoServiceGroupPtr() : c.groupFactory->groupByPath(name, false);
        for (size_t i = 0; i < services.size(); ++i) {
            if (i + PrefetchDistance < services.size()) {
                __builtin_prefetch(services[i + PrefetchDistance]);
            }
            ZoService *service = services[i];
            if (group) {
                group->addEntry(ZoVarnexEntryPtr(service));
            } else if (!c.menuTestMode) {
                c.groupFactory->addToGroup(name, ZoVarnexEntryPtr(service)); // warns: no such group
            } else if (!node->deleted && !service->noDisplay()) {
                printMenuLine(caption, ZoServicePtr(service));
            }
        }
    }

    void printMenuLine(const QString &caption, const ZoServicePtr &service) const
    {
        // Applications found by the engine carry their absolute path already; a relative one is
        // resolved the way a client would find it.
        const QString entryPath = service->entryPath();
        const QString located = QDir::isRelativePath(entryPath)
            ? ZoStandardPaths::locate(QStandardPaths::ApplicationsLocation, entryPath)
            : entryPath;
        std::fprintf(c.output ? c.output : stdout, "%s\t%s\t%s\n", caption.toLocal8Bit().constData(),
                     service->menuId().toLocal8Bit().constData(), located.toLocal8Bit().constData());
    }

    const ZoBuildMenu::Context &c;
    QSet<QString> linkedGroups;
};
}

// ---------------------------------------------------------------------------------------------
// Construction

ZoBuildMenuApplication::ZoBuildMenuApplication(const ZoServicePtr &service, const QString &menuId,
                                               const QString &path)
    : ZoMenuApplication(menuId, path)
    , m_service(service)
{
    if (service) {
        setCategories(service->categories());
    }
}

ZoBuildMenuApplication::~ZoBuildMenuApplication() = default;

QString ZoBuildMenuApplication::name() const
{
    return m_service ? m_service->name() : ZoMenuApplication::name();
}

bool ZoBuildMenuApplication::noDisplay() const
{
    return m_service ? m_service->noDisplay() : ZoMenuApplication::noDisplay();
}

ZoBuildMenuSource::ZoBuildMenuSource(ZoBuildVarnexInterface *builder, ZoVarnexFactory *serviceFactory)
    : m_builder(builder)
    , m_serviceFactory(serviceFactory)
{
}

ZoMenuApplicationPtr ZoBuildMenuSource::createApplication(const QString &path, const QString &menuId)
{
    const ZoServicePtr service = m_builder ? m_builder->createService(path) : ZoServicePtr();
    if (service) {
        return ZoMenuApplicationPtr(new ZoBuildMenuApplication(service, menuId, path));
    }
    // The builder gives no service for a hidden file, but that file still removes the copies of
    // its menu id read before it. A file read ahead was asked where it was read.
    auto *builder = dynamic_cast<ZoBuildVarnex *>(m_builder);
    const int known = builder ? builder->hiddenWithoutService(path) : -1;
    if (known > 0 || (known < 0 && ZoMenuDesktopFileSource::isHiddenDesktopFile(path))) {
        ZoMenuApplicationPtr hidden(new ZoBuildMenuApplication(ZoServicePtr(), menuId, path));
        hidden->setHidden(true);
        return hidden;
    }
    return ZoMenuApplicationPtr();
}

void ZoBuildMenuSource::prepareApplications(const QStringList &paths)
{
    if (auto *builder = dynamic_cast<ZoBuildVarnex *>(m_builder)) {
        QElapsedTimer timer;
        timer.start();
        builder->prepareServices(paths);
        m_prepareNanoseconds += timer.nsecsElapsed();
    }
}

void ZoBuildMenuSource::registerApplication(const ZoMenuApplicationPtr &application)
{
    const ZoServicePtr service(serviceOf(application.data()));
    if (!service) {
        return;
    }
    // The menu id is the service's storage id from now on, so it is set before the factory
    // files the service under it.
    service->setMenuId(application->menuId());
    if (m_serviceFactory) {
        m_serviceFactory->addEntry(ZoVarnexEntryPtr(service.data()));
    }
}

void ZoBuildMenuSource::registerApplications(const QList<ZoMenuApplicationPtr> &applications)
{
    // The records and the services, and the services' data, lie all over the heap, each read
    // by one thread while the engine went on: each is asked for a few rounds before it is read.
    constexpr size_t Ahead = 16;
    std::vector<std::pair<ZoService *, const ZoMenuApplication *>> services;
    services.reserve(size_t(applications.size()));
    for (int i = 0; i < applications.size(); ++i) {
        if (i + int(Ahead) < applications.size()) {
            __builtin_prefetch(applications.at(i + int(Ahead)).data());
        }
        const ZoMenuApplication *application = applications.at(i).data();
        if (ZoService *service = serviceOf(application)) {
            services.emplace_back(service, application);
        }
    }
    auto *factory = dynamic_cast<ZoBuildServiceFactory *>(m_serviceFactory);
    if (factory) {
        factory->reserveEntries(int(services.size()));
    }
    for (size_t i = 0; i < services.size(); ++i) {
        if (i + 2 * Ahead < services.size()) {
            __builtin_prefetch(services[i + 2 * Ahead].first);
        }
        if (i + Ahead < services.size()) {
            __builtin_prefetch(ZoServicePrivate::dataOf(services[i + Ahead].first));
        }
        ZoService *service = services[i].first;
        // As registerApplication() does it.
        service->setMenuId(services[i].second->menuId());
        if (m_serviceFactory) {
            m_serviceFactory->addEntry(ZoVarnexEntryPtr(service));
        }
    }
    if (factory && m_orderWhenRegistered) {
        // The last service of the build is in.
        factory->startOrdering();
    }
}

// ---------------------------------------------------------------------------------------------
// Building

std::shared_ptr<ZoMenuDirListings> ZoBuildMenu::listApplicationDirectories()
{
    return VFolderMenu::listDirectoriesAhead(ZoStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation));
}

QStringList ZoBuildMenu::run(const Context &context, const QString &menuFile)
{
    QElapsedTimer timer;
    timer.start();
    auto *services = dynamic_cast<ZoBuildServiceFactory *>(context.serviceFactory);
    if (services && !context.menuTestMode) {
        // The MIME types are known from the files read before the menu; the offers will ask
        // the MIME database about them, which it answers one question at a time.
        services->startAskingMimeTypes();
    }
    ZoBuildMenuSource source(context.builder, context.serviceFactory);
    source.setOrderWhenRegistered(services && !context.menuTestMode);
    QStringList watched;
    qint64 treeNanoseconds = 0;
    {
        std::unique_ptr<VFolderMenu> owned(new VFolderMenu(&source));
        VFolderMenu &engine = *owned;
        if (!context.traceId.isEmpty()) {
            engine.setTraceId(context.traceId);
        }
        engine.setDirectoryListings(context.listings);
        const VFolderMenu::MenuNode *root = engine.buildMenuTree(menuFile);
        treeNanoseconds = timer.nsecsElapsed();
        // Every service of the build has been added: the service factory puts them in order
        // while the groups are made (started when the engine settled its applications, unless
        // a service came after).
        if (services && !context.menuTestMode) {
            services->startOrdering();
        }
        if (root && context.groupFactory) {
            convertTree(context, root);
        }
        watched = engine.watchedDirectories();
        if (context.disposal && !context.disposal->joinable()) {
            // It holds references to the services, whose counts are atomic, and calls nothing.
            *context.disposal = std::thread([engine = owned.release()]() { delete engine; });
        }
    }
    // What this thread spent beside the reading ahead, which runs on threads of its own.
    const auto ms = [](qint64 nanoseconds) { return QString::number(double(nanoseconds) / 1e6, 'f', 1); };
    const qint64 all = timer.nsecsElapsed();
    const qint64 ahead = source.prepareNanoseconds();
    qCDebug(ZOSERVICE_VARNEX).noquote() << "Menu step (ms):" << ms(all) << "reading ahead" << ms(ahead) << "engine"
                                        << ms(treeNanoseconds - ahead) << "groups and clean-up" << ms(all - treeNanoseconds);
    return watched;
}

void ZoBuildMenu::convertTree(const Context &context, const VFolderMenu::MenuNode *root)
{
    if (!root || !context.groupFactory) {
        return;
    }
    TreeConverter converter(context);
    converter.convertRoot(root);
}

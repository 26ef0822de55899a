// Not an API header: the build driver's menu step.
#ifndef ZOBUILDMENU_P_H
#define ZOBUILDMENU_P_H

#include "zoctimefactory_p.h"
#include "zomenuapplication_p.h"
#include "zoservice.h"
#include "zoservice_export.h"
#include "zovfoldermenu_p.h"

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <memory>
#include <thread>

class ZoBuildServiceGroupFactory;
class ZoBuildVarnexInterface;
class ZoVarnexFactory;

/*
 * The menu engine's record of an application, carrying the service the builder made from the
 * same file, so that the tree hands back exactly the objects that went into the service factory.
 */
class ZOSERVICE_TESTS_EXPORT ZoBuildMenuApplication : public ZoMenuApplication
{
public:
    ZoBuildMenuApplication(const ZoServicePtr &service, const QString &menuId, const QString &path);
    ~ZoBuildMenuApplication() override;

    ZoServicePtr service() const { return m_service; }
    ZoService *serviceData() const { return m_service.data(); }
    // Asked of the service when wanted: the engine reads neither.
    QString name() const override;
    bool noDisplay() const override;

private:
    ZoServicePtr m_service;
};

/*
 * Where the menu engine gets its applications during a build: each file becomes a service
 * through the builder (parsed, or taken over from the previous cache when unchanged); the
 * winner of each menu id gets that id and goes into the service factory.
 */
class ZOSERVICE_TESTS_EXPORT ZoBuildMenuSource : public ZoMenuApplicationSource
{
public:
    // Both must outlive the source.
    ZoBuildMenuSource(ZoBuildVarnexInterface *builder, ZoVarnexFactory *serviceFactory);

    // Null when the file gives no service, except for Hidden=true, which gives a hidden record
    // (it masks the copies of the same id read before it).
    ZoMenuApplicationPtr createApplication(const QString &path, const QString &menuId) override;
    void registerApplication(const ZoMenuApplicationPtr &application) override;
    void registerApplications(const QList<ZoMenuApplicationPtr> &applications) override;
    // Passed on to the cache builder, which reads a large directory ahead.
    void prepareApplications(const QStringList &paths) override;

    // Whether the service factory starts putting its services in order as soon as the last of
    // them is added (registerApplications), while the engine finishes its tree.
    void setOrderWhenRegistered(bool order) { m_orderWhenRegistered = order; }

    // The time spent in prepareApplications, on this thread and the read-ahead threads.
    qint64 prepareNanoseconds() const { return m_prepareNanoseconds; }

private:
    ZoBuildVarnexInterface *m_builder;
    ZoVarnexFactory *m_serviceFactory;
    qint64 m_prepareNanoseconds = 0;
    bool m_orderWhenRegistered = false;
};

/*
 * Runs the menu engine and turns its tree into menu groups.
 *
 * Groups are stored with their subgroups first, in the order of the engine's submenus, then
 * their applications; the listing sorts them. In an incremental build a group whose directory
 * file is unchanged is taken over from the previous cache.
 */
class ZOSERVICE_TESTS_EXPORT ZoBuildMenu
{
public:
    struct Context {
        // Makes the services of application files (the build driver).
        ZoBuildVarnexInterface *builder = nullptr;
        // Receives every application that won its menu id.
        ZoVarnexFactory *serviceFactory = nullptr;
        ZoBuildServiceGroupFactory *groupFactory = nullptr;
        // This build's stamps; directory files are recorded here under `resource`.
        ZoCTimeFactory *timestamps = nullptr;
        // Incremental build only (else null): the previous file's stamps, from which the stamps
        // of the directory files seen now are removed, and its groups by path.
        ZoCTimeFactory::Table *oldTimestamps = nullptr;
        const QHash<QString, ZoVarnexEntryPtr> *oldGroups = nullptr;
        QByteArray resource = QByteArrayLiteral("apps");
        // The menu id whose decisions the engine traces; empty for none.
        QString traceId;
        // Nothing is added to the groups; the menu lines "caption path, menu id, file" are
        // printed to `output` instead.
        bool menuTestMode = false;
        FILE *output = stdout;
        // The application directories listed ahead (listApplicationDirectories); none: the
        // engine lists them itself.
        std::shared_ptr<ZoMenuDirListings> listings;
        // Where the engine's records (tens of thousands of objects) are freed once its tree is
        // made into groups, while the build goes on: the caller joins it. None: at once.
        std::thread *disposal = nullptr;
    };

    // Starts listing the default application directories, which the menu step will scan, while
    // the build does other work first.
    static std::shared_ptr<ZoMenuDirListings> listApplicationDirectories();

    // The driver's menu step: builds the tree of `menuFile`, converts it and returns the
    // directories the menu depends on (the engine's watched directories).
    static QStringList run(const Context &context, const QString &menuFile = QStringLiteral("applications.menu"));

    // Converts a finished tree; the root becomes the group "/".
    static void convertTree(const Context &context, const VFolderMenu::MenuNode *root);
};

#endif

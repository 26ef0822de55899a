// The cache reader: the input is a cache file. A sound cache built from the fixtures is the seed;
// the fuzzer damages it. Every lookup a client makes runs over it, through the mapping or through
// the plain file, with the builder unhooked so that a damaged file is read, not replaced.
#include "zofuzztarget.h"

#include "zoapplicationtrader.h"
#include "zobuildvarnex.h"
#include "zomimetypetrader.h"
#include "zoservicegroup.h"
#include "zoservicetype.h"
#include "zoservicetypetrader.h"
#include "zotestenvironment.h"
#include "zovarnex.h"
#include "zovarnex_p.h"

#include <QFile>
#include <QSet>

namespace
{
// Enough to reach every entry of the seed; a damaged file may claim thousands.
constexpr int MaxTouched = 300;

void touchServiceType(const ZoServiceTypePtr &type)
{
    if (!type) {
        return;
    }
    type->name();
    type->comment();
    type->isValid();
    type->isDerived();
    type->inherits(QStringLiteral("Application"));
    type->propertyDefNames();
    type->propertyDefs();
    type->serviceOffersOffset();
    // Parents may name each other in a damaged file: follow a bounded chain.
    ZoServiceTypePtr parent = type;
    for (int i = 0; i < 16 && parent; ++i) {
        parent->parentServiceType();
        parent = parent->parentType();
    }
}

class CacheReaderTarget : public ZoFuzzTarget
{
public:
    ~CacheReaderTarget() override
    {
        ZoVarnexPrivate::setBuilderHooks(m_recreateHook, m_extraFilesHook);
    }

    bool setUp(ZoTestEnvironment &env) override
    {
        // The sources of the seed: applications, plugins, service types, associations and a menu.
        if (!zoFuzzUseSmallMimeDatabase(env) || !env.copyFixture(QStringLiteral("menu-realistic"), QString())
            || !env.copyFixture(QStringLiteral("build-offers"), QString())
            || !env.copyFixture(QStringLiteral("traders"), QStringLiteral("usr/share"))) {
            return false;
        }
        m_cachePath = env.cacheFile();
        {
            ZoBuildVarnex builder;
            if (!builder.recreate(false)) {
                return false;
            }
        }
        QFile file(m_cachePath);
        if (!file.open(QIODevice::ReadOnly)) {
            return false;
        }
        m_valid = file.readAll();
        collectNames();
        const bool offers = !ZoMimeTypeTrader::self()->query(QStringLiteral("text/plain")).isEmpty()
            && !ZoMimeTypeTrader::self()->query(QStringLiteral("application/x-pdf")).isEmpty();
        // From here on a damaged file is only read: no rebuild replaces it, no watcher reacts.
        m_recreateHook = ZoVarnexPrivate::recreateHook();
        m_extraFilesHook = ZoVarnexPrivate::extraFilesHook();
        ZoVarnexPrivate::setBuilderHooks(nullptr, nullptr);
        ZoVarnex::disableAutoRebuild();
        ZoVarnex::clearCaches();
        return offers && !m_storageIds.isEmpty() && m_groupPaths.size() > 1;
    }

    QList<QByteArray> generatedSeeds() const override
    {
        return {m_valid};
    }

    void run(const QByteArray &input) override
    {
        if (!zoFuzzWriteFile(m_cachePath, input)) {
            zoFuzzFail("cannot write the input file", m_cachePath);
        }
        // The mapping for inputs of even size, the plain file (three times slower: it asks the
        // file's size at every read) for the others: each input still takes one path the same way
        // every time it runs.
        ZoVarnex::clearCaches();
        ZoVarnexState::of(ZoVarnex::self())->setStrategyFromString(input.size() % 2 == 0 ? QStringLiteral("mmap") : QStringLiteral("file"));
        readEverything();
        ZoVarnex::clearCaches();
    }

private:
    // The names a client would ask for, taken from the sound file.
    void collectNames()
    {
        QSet<QString> mimeTypes;
        for (const ZoServicePtr &service : ZoService::allServices()) {
            m_storageIds.append(service->storageId());
            m_desktopNames.append(service->desktopEntryName());
            m_menuIds.append(service->menuId());
            m_entryPaths.append(service->entryPath());
            for (const QString &type : service->mimeTypes()) {
                mimeTypes.insert(type);
            }
        }
        for (const ZoServiceTypePtr &type : ZoServiceType::allServiceTypes()) {
            m_serviceTypes.append(type->name());
        }
        m_mimeTypes = QStringList(mimeTypes.cbegin(), mimeTypes.cend());
        m_mimeTypes.sort();
        m_mimeTypes << QStringLiteral("inode/directory") << QStringLiteral("application/x-pdf");
        collectGroups(ZoServiceGroup::root(), 8);
    }

    void collectGroups(const ZoServiceGroup::Ptr &group, int depth)
    {
        if (!group || depth == 0) {
            return;
        }
        m_groupPaths.append(group->relPath());
        for (const ZoServiceGroup::Ptr &child : group->groupEntries()) {
            collectGroups(ZoServiceGroup::group(child->relPath()), depth - 1);
        }
    }

    void readEverything()
    {
        ZoVarnex *db = ZoVarnex::self();
        ZoVarnex::isAvailable();
        db->ensureCacheValid();
        db->timeStamp();
        db->updateSignature();
        db->language();
        db->allResourceDirs();
        ZoVarnexState::of(db)->needsRebuild();

        int touched = 0;
        for (const ZoServicePtr &service : ZoService::allServices()) {
            if (++touched > MaxTouched) {
                break;
            }
            zoFuzzTouchService(service);
        }
        for (int i = 0; i < m_storageIds.size(); ++i) {
            zoFuzzTouchService(ZoService::serviceByStorageId(m_storageIds.at(i)));
            ZoService::serviceByDesktopName(m_desktopNames.at(i));
            ZoService::serviceByMenuId(m_menuIds.at(i));
            ZoService::serviceByDesktopPath(m_entryPaths.at(i));
        }
        ZoService::serviceByStorageId(QStringLiteral("absent.desktop"));

        touched = 0;
        for (const ZoServiceTypePtr &type : ZoServiceType::allServiceTypes()) {
            if (++touched > MaxTouched) {
                break;
            }
            touchServiceType(type);
        }
        ZoServiceTypeTrader *typeTrader = ZoServiceTypeTrader::self();
        for (const QString &name : qAsConst(m_serviceTypes)) {
            touchServiceType(ZoServiceType::serviceType(name));
            typeTrader->query(name);
            typeTrader->query(name, QStringLiteral("exist Name and max [X-ZoTest-Weight] > -2"));
            ZoServiceTypeTrader::weightedOffers(name);
            typeTrader->preferredService(name);
        }

        ZoMimeTypeTrader *mimeTrader = ZoMimeTypeTrader::self();
        for (const QString &mimeType : qAsConst(m_mimeTypes)) {
            mimeTrader->query(mimeType);
            mimeTrader->query(mimeType, QStringLiteral("ZoTest/Viewer"), QStringLiteral("exist Exec"));
            mimeTrader->preferredService(mimeType);
            ZoApplicationTrader::queryByMimeType(mimeType);
            zoFuzzTouchService(ZoApplicationTrader::preferredService(mimeType));
        }
        ZoApplicationTrader::query();

        zoFuzzWalkGroup(ZoServiceGroup::root(), 8);
        for (const QString &path : qAsConst(m_groupPaths)) {
            ZoServiceGroup::group(path);
        }
    }

    QString m_cachePath;
    QByteArray m_valid;
    QStringList m_storageIds, m_desktopNames, m_menuIds, m_entryPaths;
    QStringList m_serviceTypes, m_mimeTypes, m_groupPaths;
    ZoVarnexPrivate::RecreateHook m_recreateHook = nullptr;
    ZoVarnexPrivate::ExtraFilesHook m_extraFilesHook = nullptr;
};
}

std::unique_ptr<ZoFuzzTarget> zoCreateCacheReaderTarget()
{
    return std::make_unique<CacheReaderTarget>();
}

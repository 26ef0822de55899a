#include "zosharedconfig.h"

#include "zoconfig_p.h"

#include <QCoreApplication>
#include <QHash>
#include <QWeakPointer>

namespace
{
// Configurations open in this thread. Only weak references: a configuration lives as long as
// its users hold it, and the next open after that reads the files afresh.
QHash<QString, QWeakPointer<ZoSharedConfig>> &openConfigs()
{
    thread_local QHash<QString, QWeakPointer<ZoSharedConfig>> configs;
    return configs;
}

QString cacheKey(const ZoConfigPrivate &probe)
{
    // The resolved user file is part of the key, so a changed environment (another
    // XDG_CONFIG_HOME) never hands out a configuration of the old one.
    return probe.userFile + QLatin1Char('\n') + probe.name + QLatin1Char('\n') + QString::number(int(probe.flags))
        + QLatin1Char('\n') + QString::number(int(probe.location));
}

// Resolving the user file goes through QStandardPaths, which reads the environment and builds
// paths anew; some callers (the authorisation check of every service of a build) open the same
// configuration thousands of times. The last key is kept per thread with everything the user
// file of the configuration location depends on.
struct RememberedKey
{
    QString name;
    ZoConfig::OpenFlags flags;
    ZoEnvironmentWatch environment{"XDG_CONFIG_HOME", "HOME"};
    QString key;
};

QString configLocationKey(const QString &name, ZoConfig::OpenFlags flags)
{
    thread_local RememberedKey remembered;
    // changed() must see every call, so that it always compares with the last values.
    const bool environmentChanged = remembered.environment.changed();
    if (environmentChanged || remembered.key.isEmpty() || remembered.name != name || remembered.flags != flags) {
        remembered.name = name;
        remembered.flags = flags;
        remembered.key = cacheKey(ZoConfigPrivate(name, flags, QStandardPaths::GenericConfigLocation));
    }
    return remembered.key;
}
}

ZoSharedConfig::ZoSharedConfig(const QString &fileName, OpenFlags flags, QStandardPaths::StandardLocation location)
    : ZoConfig(fileName, flags, location)
{
}

ZoSharedConfig::~ZoSharedConfig() = default;

QString ZoSharedConfig::defaultConfigName()
{
    const QString app = QCoreApplication::applicationName();
    return app.isEmpty() ? QStringLiteral("zoservicerc") : app + QStringLiteral("rc");
}

ZoSharedConfigPtr ZoSharedConfig::openConfig(const QString &fileName, OpenFlags flags,
                                             QStandardPaths::StandardLocation location)
{
    const QString name = fileName.isEmpty() ? defaultConfigName() : fileName;
    const QString key = location == QStandardPaths::GenericConfigLocation ? configLocationKey(name, flags)
                                                                           : cacheKey(ZoConfigPrivate(name, flags, location));
    auto &configs = openConfigs();
    auto it = configs.find(key);
    if (it != configs.end()) {
        if (ZoSharedConfigPtr existing = it->toStrongRef()) {
            return existing;
        }
    }
    ZoSharedConfigPtr config(new ZoSharedConfig(name, flags, location));
    configs.insert(key, config.toWeakRef());
    // Forget entries whose configuration is gone, so the table does not grow without bound.
    if (configs.size() > 32) {
        for (auto i = configs.begin(); i != configs.end();) {
            if (i->isNull()) {
                i = configs.erase(i);
            } else {
                ++i;
            }
        }
    }
    return config;
}

ZoSharedConfigPtr ZoSharedConfig::openConfig(const QString &fileName, int flags,
                                             QStandardPaths::StandardLocation location)
{
    return openConfig(fileName, OpenFlags(QFlag(flags)), location);
}

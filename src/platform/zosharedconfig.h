#ifndef ZOSHAREDCONFIG_H
#define ZOSHAREDCONFIG_H

#include "zoconfig.h"

#include <QEnableSharedFromThis>
#include <QSharedPointer>

class ZoSharedConfig;
// Shared handles are QSharedPointers: the configuration lives as long as one handle (or a
// ZoConfigGroup made from a handle) exists, and is synced when the last one goes away.
// The default configuration (an empty name) is kept by the thread after that and reused by
// the next open, unless its files changed meanwhile: they are checked at most once per
// zovarnex_ms_between_checks, and at once after this process wrote a configuration file.
typedef QSharedPointer<ZoSharedConfig> ZoSharedConfigPtr;

/*
 * A ZoConfig shared by everyone in the same thread who opens the same name with the same
 * flags and location. Handles are per thread because ZoConfig is not thread-safe.
 * Every ZoConfigGroup of a shared configuration holds it, however the group was made, so
 * `ZoSharedConfig::openConfig()->group("General")` stays valid after the handle is gone.
 */
class ZOSERVICE_EXPORT ZoSharedConfig : public ZoConfig, public QEnableSharedFromThis<ZoSharedConfig>
{
public:
    // An empty name is the process's default configuration: the application name
    // (QCoreApplication::applicationName()) followed by "rc", or "zoservicerc" when the
    // application has no name. Never null.
    static ZoSharedConfigPtr openConfig(const QString &fileName = QString(), OpenFlags flags = FullConfig,
                                        QStandardPaths::StandardLocation location = QStandardPaths::GenericConfigLocation);
    static ZoSharedConfigPtr openConfig(const QString &fileName, int flags,
                                        QStandardPaths::StandardLocation location = QStandardPaths::GenericConfigLocation);

    // The file name that an empty name stands for.
    static QString defaultConfigName();

    // True when this thread holds no such configuration and none of the files it would read
    // exists: opening it now would give an empty configuration. Costs a stat per file and
    // creates nothing, for a caller that wants one value and would otherwise open it for that.
    static bool wouldBeEmpty(const QString &fileName, OpenFlags flags,
                             QStandardPaths::StandardLocation location = QStandardPaths::GenericConfigLocation);

    ~ZoSharedConfig() override;

private:
    ZoSharedConfig(const QString &fileName, OpenFlags flags, QStandardPaths::StandardLocation location);
    Q_DISABLE_COPY(ZoSharedConfig)
};

#endif

#ifndef ZOCONFIG_H
#define ZOCONFIG_H

#include "zoconfigbase.h"

#include <QScopedPointer>
#include <QStandardPaths>

class ZoConfigPrivate;

/*
 * An INI-style configuration file: "[Group]" headers, "key=value" lines, localized keys
 * "key[ll_CC@mod]", "#" comments.
 *
 * A relative name is looked up in the directories of the given location:
 *  - SimpleConfig (0): only the user's file (the writable location + name);
 *  - CascadeConfig (2): the name in every directory of the location, the user's file
 *    overriding the system ones and an earlier system directory overriding a later one;
 *  - FullConfig (3): as CascadeConfig, plus the global settings file "zoxglobals" of the
 *    configuration directories underneath everything.
 * An absolute name is that file only, whatever the flags. An empty name is an in-memory
 * configuration that sync() never writes.
 *
 * The files are read on construction. Changes are kept in memory and written by sync()
 * (or the destructor) into the user's file only: sync() merges them into the file as it is
 * on disk at that moment, under a lock, so other processes' changes to other keys survive.
 */
class ZOSERVICE_EXPORT ZoConfig : public ZoConfigBase
{
public:
    enum OpenFlag {
        SimpleConfig = 0x00,
        IncludeGlobals = 0x01,
        CascadeConfig = 0x02,
        FullConfig = IncludeGlobals | CascadeConfig,
        NoCascade = IncludeGlobals,
        NoGlobals = CascadeConfig,
    };
    Q_DECLARE_FLAGS(OpenFlags, OpenFlag)

    explicit ZoConfig(const QString &fileName = QString(), OpenFlags flags = FullConfig,
                      QStandardPaths::StandardLocation location = QStandardPaths::GenericConfigLocation);
    // The same with the open flags as a plain number (0, 2, 3).
    ZoConfig(const QString &fileName, int flags,
             QStandardPaths::StandardLocation location = QStandardPaths::GenericConfigLocation);
    // Writes pending changes (as sync()) before going away.
    ~ZoConfig() override;

    // The name given to the constructor.
    QString name() const;
    OpenFlags openFlags() const;
    // The file that sync() writes (empty for an in-memory configuration).
    QString userFilePath() const;
    // The location given to the constructor (a desktop file may deduce it from its path).
    QStandardPaths::StandardLocation locationType() const;

    // Writes the pending changes into the user's file. True when there was nothing to do
    // or everything was written; false (with a warning) when the file could not be
    // locked, read or replaced, in which case the file on disk is left as it was and the
    // changes stay pending.
    bool sync();
    // True while changes wait for sync().
    bool isDirty() const;
    // Discards the pending changes and reads the files again.
    void markAsClean();
    // Reads the files again, keeping the pending changes on top.
    void reparseConfiguration();

protected:
    // For subclasses that decide the file and location themselves (see ZoDesktopFile).
    explicit ZoConfig(ZoConfigPrivate *dd);
    ZoConfigPrivate *d_func() const { return d_ptr.data(); }

private:
    ZoConfigStore *configStore() const override;

    QScopedPointer<ZoConfigPrivate> d_ptr;
    friend class ZoConfigPrivate;
    friend class ZoDesktopFile;
};

Q_DECLARE_OPERATORS_FOR_FLAGS(ZoConfig::OpenFlags)

#endif

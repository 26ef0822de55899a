// Not an API header: private data of ZoConfig and its subclasses.
#ifndef ZOCONFIG_P_H
#define ZOCONFIG_P_H

#include "zoconfig.h"
#include "zoconfigstore_p.h"

#include <initializer_list>

// Path helpers for the per-file work of a cache build, which must not pay for a QFileInfo or a
// fresh directory list for each of tens of thousands of files.
namespace ZoConfigPaths
{
// An absolute path that QDir::cleanPath gives back unchanged (no "//", "." or ".." segment,
// no trailing slash).
bool isCleanAbsolutePath(const QString &path);
// QDir::cleanPath, without its work for a path that is clean already.
QString cleanPath(const QString &path);
// QDir::isAbsolutePath, without a QFileInfo for a path starting with "/".
bool isAbsolutePath(const QString &path);
}

// A few environment variables and the QStandardPaths test mode, to tell cheaply (no allocation
// while nothing changed) whether what was computed from them is still good.
class ZoEnvironmentWatch
{
public:
    explicit ZoEnvironmentWatch(std::initializer_list<const char *> names);
    // True on the first call and whenever a value differs from the last call's; remembers the
    // values seen.
    bool changed();

private:
    struct Variable
    {
        const char *name = nullptr;
        bool set = false;
        QByteArray value;
    };
    static constexpr int MaxVariables = 4;
    Variable m_variables[MaxVariables];
    int m_count = 0;
    bool m_testMode = false;
    bool m_seen = false;
};

class ZoConfigPrivate : public ZoConfigStore
{
public:
    ZoConfigPrivate(const QString &fileName, ZoConfig::OpenFlags flags, QStandardPaths::StandardLocation location);

    // The files to read, least important first, and the user's file, from name, flags and location.
    QStringList sourceFiles() const;
    void open();

    // The location of a file opened by path: ApplicationsLocation under an "applications" data
    // directory, GenericDataLocation under another data directory, else ApplicationsLocation.
    static QStandardPaths::StandardLocation locationOfPath(const QString &path);

    QString name;
    ZoConfig::OpenFlags flags;
    QStandardPaths::StandardLocation location;
    // Desktop files opened by path learn their location from the path on first request.
    mutable bool locationFromPath = false;
};

#endif

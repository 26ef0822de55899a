#include "zopluginloader.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibrary>
#include <QSet>

namespace
{
// Each directory once, in search order, compared by canonical path so that a path listed
// twice (or through a symbolic link) is not scanned twice.
QStringList searchDirectories(const QString &directory)
{
    QStringList candidates;
    const QStringList libraryPaths = QCoreApplication::libraryPaths();
    for (const QString &base : libraryPaths) {
        candidates.append(directory.isEmpty() ? base : base + QLatin1Char('/') + directory);
    }
    if (!directory.isEmpty()) {
        candidates.append(directory);
    }
    QStringList dirs;
    QSet<QString> seen;
    for (const QString &candidate : qAsConst(candidates)) {
        const QString canonical = QFileInfo(candidate).canonicalFilePath();
        if (canonical.isEmpty() || seen.contains(canonical) || !QFileInfo(canonical).isDir()) {
            continue;
        }
        seen.insert(canonical);
        dirs.append(candidate);
    }
    return dirs;
}
}

QVector<ZoPluginMetaData> ZoPluginLoader::findPlugins(const QString &directory, const MetaDataFilter &filter)
{
    QVector<ZoPluginMetaData> found;
    QSet<QString> ids;
    const QStringList dirs = searchDirectories(directory);
    for (const QString &dir : dirs) {
        // Sorted by name so that the result does not depend on the file system's order.
        const QFileInfoList entries = QDir(dir).entryInfoList(QDir::Files | QDir::Readable, QDir::Name);
        for (const QFileInfo &entry : entries) {
            if (!QLibrary::isLibrary(entry.fileName())) {
                continue;
            }
            const ZoPluginMetaData md(entry.absoluteFilePath());
            if (!md.isValid() || ids.contains(md.pluginId())) {
                continue;
            }
            // Recorded before filtering: an older copy must not slip through because the
            // preferred one was filtered out.
            ids.insert(md.pluginId());
            if (!filter || filter(md)) {
                found.append(md);
            }
        }
    }
    return found;
}

QVector<ZoPluginMetaData> ZoPluginLoader::findPluginsById(const QString &directory, const QString &pluginId)
{
    return findPlugins(directory, [&pluginId](const ZoPluginMetaData &md) { return md.pluginId() == pluginId; });
}

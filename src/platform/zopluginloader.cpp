#include "zopluginloader.h"
#include "zopluginmetadata_p.h"
#include "zoservicelogging_p.h"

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

// The plugin libraries of one directory, sorted by name so that the result does not depend on
// the file system's order. Every other entry is skipped: a library-named file that holds no
// readable plugin with a warning of its own, everything else (other files, links that lead
// nowhere or to something else, sub-directories) counted into one warning for the directory,
// so that a directory full of strangers costs one line and not thousands.
QVector<ZoPluginMetaData> pluginsInDirectory(const QString &dir)
{
    QVector<ZoPluginMetaData> plugins;
    const QFileInfo dirInfo(dir);
    if (!dirInfo.isReadable() || !dirInfo.isExecutable()) {
        qCWarning(ZOSERVICE_SERVICES) << "Cannot read plugin directory" << dir;
        return plugins;
    }
    const QFileInfoList entries =
        QDir(dir).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Name);
    int strangers = 0;
    int subDirectories = 0;
    for (const QFileInfo &entry : entries) {
        if (entry.isDir()) {
            ++subDirectories;
            continue;
        }
        // Hidden files were never taken for plugins.
        if (!entry.isFile() || entry.fileName().startsWith(QLatin1Char('.')) || !QLibrary::isLibrary(entry.fileName())) {
            ++strangers;
            continue;
        }
        const QString path = entry.absoluteFilePath();
        if (!entry.isReadable()) {
            qCWarning(ZOSERVICE_SERVICES).noquote() << QStringLiteral("Skipped plugin \"%1\": the file cannot be read").arg(path);
            continue;
        }
        QString error;
        const ZoPluginMetaData md = ZoPluginMetaDataReader::fromLibrary(path, &error);
        if (!md.isValid()) {
            qCWarning(ZOSERVICE_SERVICES).noquote()
                << QStringLiteral("Skipped plugin \"%1\": no readable plugin metadata (%2)").arg(path, error);
            continue;
        }
        plugins.append(md);
    }
    if (strangers > 0) {
        qCWarning(ZOSERVICE_SERVICES).noquote()
            << QStringLiteral("Plugin directory \"%1\": skipped %2 entries that are not plugin libraries (and %3 sub-directories)")
                   .arg(dir)
                   .arg(strangers)
                   .arg(subDirectories);
    } else if (subDirectories > 0) {
        // Plugins are grouped in sub-directories by design: nothing to warn about.
        qCDebug(ZOSERVICE_SERVICES) << "Skipped" << subDirectories << "sub-directories of plugin directory" << dir;
    }
    return plugins;
}
}

QVector<ZoPluginMetaData> ZoPluginLoader::findPlugins(const QString &directory, const MetaDataFilter &filter)
{
    QVector<ZoPluginMetaData> found;
    QSet<QString> ids;
    const QStringList dirs = searchDirectories(directory);
    for (const QString &dir : dirs) {
        const QVector<ZoPluginMetaData> plugins = pluginsInDirectory(dir);
        for (const ZoPluginMetaData &md : plugins) {
            if (ids.contains(md.pluginId())) {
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

#ifndef ZOPLUGINLOADER_H
#define ZOPLUGINLOADER_H

#include "zopluginmetadata.h"

#include <QString>
#include <QVector>

#include <functional>

/*
 * Discovery of installed Qt plugins by their metadata alone: no plugin code is loaded.
 */
namespace ZoPluginLoader
{
using MetaDataFilter = std::function<bool(const ZoPluginMetaData &)>;

// The metadata of every plugin library in the subdirectory `directory` of each plugin
// search path (QCoreApplication::libraryPaths(), in order), and in `directory` itself
// (absolute, or relative to the current directory), for which filter returns true (no
// filter accepts all). Libraries without metadata are skipped. A plugin id found in an
// earlier directory hides the same id later on, so an installation in a preferred path
// overrides older copies. Empty when nothing is found.
ZOSERVICE_EXPORT QVector<ZoPluginMetaData> findPlugins(const QString &directory,
                                                       const MetaDataFilter &filter = MetaDataFilter());

// The plugins of findPlugins whose pluginId() is pluginId.
ZOSERVICE_EXPORT QVector<ZoPluginMetaData> findPluginsById(const QString &directory, const QString &pluginId);
}

#endif

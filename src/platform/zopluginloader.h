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
// filter accepts all). Everything else is skipped and the rest still found: a file named like a
// library that holds no readable plugin metadata (not a library, truncated, damaged metadata)
// with one warning naming it and the reason; the other files and links of a directory with one
// warning for the whole directory (sub-directories alone are normal and give none); an
// unreadable directory with one warning. A plugin id found in an
// earlier directory hides the same id later on, so an installation in a preferred path
// overrides older copies. Empty when nothing is found.
ZOSERVICE_EXPORT QVector<ZoPluginMetaData> findPlugins(const QString &directory,
                                                       const MetaDataFilter &filter = MetaDataFilter());

// The plugins of findPlugins whose pluginId() is pluginId.
ZOSERVICE_EXPORT QVector<ZoPluginMetaData> findPluginsById(const QString &directory, const QString &pluginId);
}

#endif

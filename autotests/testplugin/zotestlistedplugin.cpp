/*
 * Only leaves a trace: loadMarker's constructor runs when this Qt plugin is loaded, touching the
 * marker file.
 */
#include "zotestplugininterface.h"

namespace
{
struct LoadMarker {
    LoadMarker() { zoTestPluginTouchMarker(); }
} loadMarker;
}

class ZoTestListedPlugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ZoTestPluginInterface_iid FILE "zotestlistedplugin.json")
};

#include "zotestlistedplugin.moc"

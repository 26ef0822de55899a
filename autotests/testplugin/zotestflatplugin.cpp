/*
 * An empty Qt plugin whose static loadMarker object touches the marker file as the library loads.
 */
#include "zotestplugininterface.h"

namespace
{
struct LoadMarker {
    LoadMarker() { zoTestPluginTouchMarker(); }
} loadMarker;
}

class ZoTestFlatPlugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ZoTestPluginInterface_iid FILE "zotestflatplugin.json")
};

#include "zotestflatplugin.moc"

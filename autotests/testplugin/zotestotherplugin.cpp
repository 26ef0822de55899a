/*
 * A bare plugin whose static loadMarker object leaves a trace when its library loads.
 */
#include "zotestplugininterface.h"

namespace
{
struct LoadMarker {
    LoadMarker() { zoTestPluginTouchMarker(); }
} loadMarker;
}

class ZoTestOtherPlugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ZoTestPluginInterface_iid FILE "zotestotherplugin.json")
};

#include "zotestotherplugin.moc"

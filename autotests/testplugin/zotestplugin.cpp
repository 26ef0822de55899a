/*
 * Carries metadata alone; constructing the static loadMarker records that the library was loaded.
 */
#include "zotestplugininterface.h"

namespace
{
struct LoadMarker {
    LoadMarker() { zoTestPluginTouchMarker(); }
} loadMarker;
}

class ZoTestPlugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ZoTestPluginInterface_iid FILE "zotestplugin.json")
};

#include "zotestplugin.moc"

/*
 * Makes a Qt plugin without functions of its own; loading it constructs loadMarker, which touches
 * the marker file.
 */
#include "zotestplugininterface.h"

namespace
{
struct LoadMarker {
    LoadMarker() { zoTestPluginTouchMarker(); }
} loadMarker;
}

class ZoTestBadTypesPlugin : public QObject
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID ZoTestPluginInterface_iid FILE "zotestbadtypesplugin.json")
};

#include "zotestbadtypesplugin.moc"

#ifndef ZOTESTPLUGININTERFACE_H
#define ZOTESTPLUGININTERFACE_H

#include <QFile>
#include <QObject>

#define ZoTestPluginInterface_iid "org.zo.ZoTestPluginInterface"

// Touches the file named by ZO_TEST_PLUGIN_MARKER when the plugin's code runs at load time.
inline void zoTestPluginTouchMarker()
{
    const QByteArray marker = qgetenv("ZO_TEST_PLUGIN_MARKER");
    if (!marker.isEmpty()) {
        QFile f(QFile::decodeName(marker));
        f.open(QIODevice::WriteOnly | QIODevice::Append);
    }
}

#endif

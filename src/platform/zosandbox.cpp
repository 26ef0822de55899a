#include "zosandbox.h"

#include <QFileInfo>

bool ZoSandbox::isFlatpak()
{
    // Asked once per process: a process does not move into or out of a sandbox.
    static const bool flatpak = QFileInfo::exists(QStringLiteral("/.flatpak-info"));
    return flatpak;
}

#ifndef ZOSANDBOX_H
#define ZOSANDBOX_H

#include "zoservice_export.h"

/*
 * Whether this process runs inside an application sandbox, where the host's services and
 * files are not what they seem.
 */
namespace ZoSandbox
{
// True when the file "/.flatpak-info" exists (every Flatpak sandbox has it).
ZOSERVICE_EXPORT bool isFlatpak();
}

#endif

#include "subcommands.h"
int zoqueryCheck(const QStringList &, bool, QByteArray &) { return 0; }

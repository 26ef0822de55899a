#include "subcommands.h"
int zoqueryValidate(const QStringList &, bool, QByteArray &) { return 0; }

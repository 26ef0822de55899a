// Not an API header: reading the metadata of one plugin library with the reason of a failure.
#ifndef ZOPLUGINMETADATA_P_H
#define ZOPLUGINMETADATA_P_H

#include "zopluginmetadata.h"

#include <QString>

namespace ZoPluginMetaDataReader
{
// The metadata embedded in the Qt plugin library `file`, read without loading the library.
// Invalid when the file is no plugin library or its metadata cannot be read; `error` (when given)
// then says why.
ZoPluginMetaData fromLibrary(const QString &file, QString *error);
}

#endif

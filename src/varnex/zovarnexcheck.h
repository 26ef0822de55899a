#ifndef ZOVARNEXCHECK_H
#define ZOVARNEXCHECK_H

#include "zoservice_export.h"

#include <QList>
#include <QString>

/*
 * Reads a whole cache file the way no client does (every factory, every entry, every dictionary
 * slot and offer record) through the same bounds-checked reader, and reports what is wrong with
 * it. The file is only read: nothing is rebuilt, whatever is found, and the calling thread's
 * cache is not touched.
 */
class ZOSERVICE_EXPORT ZoVarnexCheck
{
public:
    struct Problem {
        QString factory; // empty for the file's own header
        qint64 offset = -1; // where it was met; -1 when it concerns the file as a whole
        QString what;
    };

    // Every problem met in the file at `path`; empty when it is sound.
    static QList<Problem> checkFile(const QString &path);

    // Why the cache at `path` is out of date for the current environment (a changed source
    // directory or association file, other data directories or language); empty when it is up
    // to date. A file that cannot be read is out of date.
    static QString staleReason(const QString &path);
};

#endif

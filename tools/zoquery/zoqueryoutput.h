// What the commands of zoquery share: messages for people and the factories of the open cache.
#ifndef ZOQUERYOUTPUT_H
#define ZOQUERYOUTPUT_H

#include "zovarnex.h"
#include "zovarnexfactory.h"

#include <QByteArray>
#include <QJsonValue>
#include <QMimeType>
#include <QString>
#include <QStringList>

namespace ZoQueryOutput
{
// At most about 200 characters of `text`, cut with an ellipsis and the full length, so that a
// message about a huge query stays readable.
QString shortened(const QString &text);
// "zoquery: MESSAGE" on standard error; returns `status`.
int fail(const QString &message, int status = 1);
// The compact or indented JSON text of a value, with a final line feed.
QByteArray json(const QJsonValue &value);

// Whether args[i] is the option `name`, as "--name VALUE" or "--name=VALUE".
bool isOption(const QString &arg, const QString &name);
// The value of "--name VALUE" or "--name=VALUE" at args[i]; advances i past it. False when the
// value is missing.
bool optionValue(const QStringList &args, int &i, const QString &name, QString &value);

// The type a file is opened as (open, filetype): a directory is inode/directory, anything else
// is judged by its name and content together.
QMimeType mimeTypeOfFile(const QString &path);

// The factory of that id among those the calling thread's cache has created, or null.
template<typename Factory>
Factory *factoryOf(ZoVarnexFactoryId id)
{
    const QList<ZoVarnexFactory *> *factories = ZoVarnex::self()->factories();
    if (!factories) {
        return nullptr;
    }
    for (ZoVarnexFactory *factory : *factories) {
        if (factory->factoryTypeId() == id) {
            return static_cast<Factory *>(factory);
        }
    }
    return nullptr;
}
}

#endif

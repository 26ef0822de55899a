/*
 * Routes a message to one process-wide handler, or to standard error while none is installed. The
 * sender and the installer share the handler slot, guarded by one mutex that is held just long
 * enough to copy or replace it.
 */
#include "zomessage.h"

#include <QMutex>
#include <QMutexLocker>

#include <cstdio>

namespace
{
QMutex handlerMutex;
// Callers must hold handlerMutex for as long as they use the returned reference.
ZoMessage::Handler &installedHandler()
{
    static ZoMessage::Handler handler;
    return handler;
}

QString typeName(ZoMessage::MessageType type)
{
    switch (type) {
    case ZoMessage::Error:
        return QStringLiteral("Error");
    case ZoMessage::Information:
        return QStringLiteral("Information");
    case ZoMessage::Warning:
        return QStringLiteral("Warning");
    case ZoMessage::Sorry:
        return QStringLiteral("Sorry");
    case ZoMessage::Fatal:
        return QStringLiteral("Fatal");
    }
    return QStringLiteral("Message");
}
}

void ZoMessage::message(MessageType type, const QString &text, const QString &caption)
{
    Handler handler;
    {
        // A copy, called outside the lock, so a handler may itself send a message or
        // install another handler.
        QMutexLocker lock(&handlerMutex);
        handler = installedHandler();
    }
    if (handler) {
        handler(type, text, caption);
        return;
    }
    const QString line = (caption.isEmpty() ? typeName(type) : caption) + QLatin1String(": ") + text
        + QLatin1Char('\n');
    // Converted before writing, since the byte count can differ from the character count.
    const QByteArray bytes = line.toLocal8Bit();
    fwrite(bytes.constData(), 1, size_t(bytes.size()), stderr);
    fflush(stderr);
}

void ZoMessage::setMessageHandler(const Handler &handler)
{
    QMutexLocker lock(&handlerMutex);
    installedHandler() = handler;
}

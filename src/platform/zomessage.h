#ifndef ZOMESSAGE_H
#define ZOMESSAGE_H

#include "zoservice_export.h"

#include <QString>

#include <functional>

/*
 * Messages for the user, from code that has no window of its own. By default they go to
 * standard error; an application with a user interface installs a handler that shows them.
 */
namespace ZoMessage
{
enum MessageType {
    Error = 0,
    Information = 1,
    Warning = 2,
    Sorry = 3,
    Fatal = 4,
};

using Handler = std::function<void(MessageType type, const QString &text, const QString &caption)>;

// Shows text to the user through the installed handler, or writes one line to standard
// error: the caption (or the type's name when there is none), ": " and the text.
ZOSERVICE_EXPORT void message(MessageType type, const QString &text, const QString &caption = QString());

// Replaces the handler for the whole process; an empty handler restores standard error.
// Safe to call from any thread; a message being shown at that moment still goes to the old one.
ZOSERVICE_EXPORT void setMessageHandler(const Handler &handler);
}

#endif

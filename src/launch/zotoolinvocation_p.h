// Not an API header: how the tool invocation composes the mail client's command line.
#ifndef ZOTOOLINVOCATION_P_H
#define ZOTOOLINVOCATION_P_H

#include "zoservice.h"
#include "zoservice_export.h"

#include <QString>
#include <QStringList>

namespace ZoToolInvocationPrivate
{
// The desktop entries of the project's own mail client and terminal.
extern const char OwnMailClientId[];
extern const char OwnTerminalId[];

/*
 * The addresses of a mail header field, split at the commas that lie outside double quotes and
 * parentheses, each simplified. A closing parenthesis without an opening one ends the list; an
 * unclosed quote or parenthesis drops the rest.
 */
ZOSERVICE_TESTS_EXPORT QStringList splitAddressList(const QString &text);

struct MailFields {
    QString to;
    QString cc;
    QString bcc;
    QString subject;
    QString body;
    QStringList attachments;
};

// The program and arguments that start `client` composing the message; an empty program when
// the client's command line cannot be split.
ZOSERVICE_TESTS_EXPORT QStringList mailerCommand(const ZoService &client, const MailFields &fields);
}

#endif

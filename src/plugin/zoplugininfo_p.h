// Not an API header: helpers of the plugin descriptions that tests reach directly.
#ifndef ZOPLUGININFO_P_H
#define ZOPLUGININFO_P_H

#include "zoservice_export.h"

#include <QString>
#include <QStringList>

namespace ZoPluginInfoText
{
/*
 * A list held as one text in old metadata: split at every "," and ";" not escaped by a
 * backslash; a backslash makes the next character literal and is dropped; the last piece is
 * always kept ("a,b," gives "a", "b" and ""). An empty text is the empty list, the text "\0"
 * (backslash, zero) a list of one empty string.
 */
ZOSERVICE_TESTS_EXPORT QStringList deserializeList(const QString &text);

// The constraint that finds the settings modules of a plugin: its name as a string literal
// of the query language, then " in [X-ZOX-ParentComponents]". Empty when the name cannot be
// written as a literal (it holds a single quote or a zero character).
ZOSERVICE_TESTS_EXPORT QString parentComponentConstraint(const QString &pluginName);
}

#endif

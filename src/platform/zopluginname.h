#ifndef ZOPLUGINNAME_H
#define ZOPLUGINNAME_H

#include "zoservice_export.h"

#include <QString>

/*
 * The name of a plugin library to load, or the reason why there is none: what a service
 * answers when asked for its plugin. Made in place by the caller:
 *   return ZoPluginName(library);
 *   return ZoPluginName::fromErrorString(text);
 */
class ZOSERVICE_EXPORT ZoPluginName
{
public:
    // A library name (an empty name makes an invalid value without error text).
    explicit ZoPluginName(const QString &name = QString())
        : m_name(name)
    {
    }
    // An error-marked value carrying errorString.
    static ZoPluginName fromErrorString(const QString &errorString)
    {
        ZoPluginName result;
        result.m_name = errorString;
        result.m_isError = true;
        return result;
    }

    // True when it holds a non-empty library name.
    bool isValid() const { return !m_isError && !m_name.isEmpty(); }
    bool isError() const { return m_isError; }
    // The library name; empty for an error-marked value.
    QString name() const { return m_isError ? QString() : m_name; }
    // The error text; empty unless error-marked.
    QString errorString() const { return m_isError ? m_name : QString(); }

    bool operator==(const ZoPluginName &other) const { return m_isError == other.m_isError && m_name == other.m_name; }
    bool operator!=(const ZoPluginName &other) const { return !(*this == other); }

private:
    QString m_name;
    bool m_isError = false;
};

Q_DECLARE_TYPEINFO(ZoPluginName, Q_MOVABLE_TYPE);

#endif

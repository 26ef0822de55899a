#ifndef ZOI18N_H
#define ZOI18N_H

#include "zolocalizedstring.h"

/*
 * Translation of user-visible texts through gettext. The catalog of a domain is looked up as
 * "locale/LANG/LC_MESSAGES/DOMAIN.mo" in the generic data directories (the user's first),
 * falling back to /usr/share/locale; the language is the one of the C library's locale and
 * the LANGUAGE variable, as for every gettext program.
 */

// The library's own translation domain.
#define ZOSERVICE_TRANSLATION_DOMAIN "zoservice5"

// text (UTF-8) translated in domain, arguments for %1, %2, ... in order.
ZOSERVICE_EXPORT QString zoi18nd(const char *domain, const char *text);
template<typename... Args>
inline QString zoi18nd(const char *domain, const char *text, const Args &...args)
{
    ZoLocalizedString s(domain, nullptr, text);
    ((s = s.subs(args)), ...);
    return s.toString();
}

// The same with a disambiguating context (gettext's msgctxt).
ZOSERVICE_EXPORT QString zoi18ndc(const char *domain, const char *context, const char *text);
template<typename... Args>
inline QString zoi18ndc(const char *domain, const char *context, const char *text, const Args &...args)
{
    ZoLocalizedString s(domain, context, text);
    ((s = s.subs(args)), ...);
    return s.toString();
}

// The untranslated text, to be translated later with subs()/toString().
ZOSERVICE_EXPORT ZoLocalizedString zoki18nd(const char *domain, const char *text);
ZOSERVICE_EXPORT ZoLocalizedString zoki18ndc(const char *domain, const char *context, const char *text);

#endif

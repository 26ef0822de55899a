#ifndef ZOLOCALIZEDSTRING_H
#define ZOLOCALIZEDSTRING_H

#include "zoservice_export.h"

#include <QByteArray>
#include <QChar>
#include <QString>
#include <QStringList>

/*
 * A user-visible text kept untranslated together with its translation domain and the
 * arguments for its placeholders, translated only when toString() is called, so that the
 * language in effect at that moment is used.
 *
 * Placeholders are %1 to %99. All of them are replaced in one pass over the translated text:
 * an argument that itself contains "%2" stays as it is. A placeholder without an argument is
 * left in the text.
 */
class ZOSERVICE_EXPORT ZoLocalizedString
{
public:
    // An empty text: toString() gives an empty string.
    ZoLocalizedString();
    // text (UTF-8) in the gettext domain; context may be null. Both are copied.
    ZoLocalizedString(const char *domain, const char *context, const char *text);

    bool isEmpty() const;
    QByteArray domain() const { return m_domain; }
    QString untranslatedText() const;

    // A copy with the next argument appended.
    ZoLocalizedString subs(const QString &a, int fieldWidth = 0, QChar fillChar = QLatin1Char(' ')) const;
    ZoLocalizedString subs(int a, int fieldWidth = 0, int base = 10, QChar fillChar = QLatin1Char(' ')) const;
    ZoLocalizedString subs(uint a, int fieldWidth = 0, int base = 10, QChar fillChar = QLatin1Char(' ')) const;
    ZoLocalizedString subs(long a, int fieldWidth = 0, int base = 10, QChar fillChar = QLatin1Char(' ')) const;
    ZoLocalizedString subs(ulong a, int fieldWidth = 0, int base = 10, QChar fillChar = QLatin1Char(' ')) const;
    ZoLocalizedString subs(qlonglong a, int fieldWidth = 0, int base = 10, QChar fillChar = QLatin1Char(' ')) const;
    ZoLocalizedString subs(qulonglong a, int fieldWidth = 0, int base = 10, QChar fillChar = QLatin1Char(' ')) const;
    ZoLocalizedString subs(double a, int fieldWidth = 0, char format = 'g', int precision = -1,
                           QChar fillChar = QLatin1Char(' ')) const;
    ZoLocalizedString subs(QChar a, int fieldWidth = 0, QChar fillChar = QLatin1Char(' ')) const;
    // Another localized text as argument, translated now.
    ZoLocalizedString subs(const ZoLocalizedString &a, int fieldWidth = 0, QChar fillChar = QLatin1Char(' ')) const;

    // The translation for the current language (the untranslated text when there is none)
    // with the arguments in place.
    QString toString() const;

    // The text with the arguments but without translation.
    QString toUntranslatedString() const;

private:
    QString substitute(const QString &format) const;

    QByteArray m_domain;
    QByteArray m_context;
    QByteArray m_text;
    QStringList m_arguments;
};

#endif

/*
 * Keeps a text, its gettext domain and context, and its arguments together, and produces the final
 * string on request. Each subs() overload formats its value to a string and returns a copy with
 * that string appended; toString() looks the text up through translate() and hands the result to
 * substitute(), which fills the placeholders. The first lookup in a domain also finds its catalog
 * directory and binds it, under a mutex and once per process. The free functions at the end wrap
 * the class: two translate at once, the other two return the object so that arguments can still be
 * added.
 */
#include "zolocalizedstring.h"
#include "zoi18n.h"
#include "zostandardpaths_p.h"

#include <QFile>
#include <QLocale>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QStandardPaths>

#include <libintl.h>

namespace
{
constexpr char contextSeparator = '\004'; // gettext joins msgctxt and msgid with EOT
constexpr int maxPlaceholder = 99;

QMutex bindMutex;

// Languages whose catalog may exist for the current locale, most specific first.
QStringList candidateLanguages()
{
    QStringList langs;
    // LANGUAGE comes before the locale, as it does in gettext. With LANGUAGE=pt_BR:pt and the
    // locale de_DE the list is pt_BR, pt, de_DE, de.
    const QByteArray language = qgetenv("LANGUAGE");
    for (const QByteArray &l : language.split(':')) {
        if (!l.isEmpty()) {
            langs.append(QString::fromLocal8Bit(l));
        }
    }
    const QString name = QLocale().name();
    langs.append(name);
    // A name without an underscore is added twice, which costs one more search and changes
    // nothing.
    langs.append(name.section(QLatin1Char('_'), 0, 0));
    return langs;
}

// The directory holding the domain's catalogs. A catalog under the data directories wins,
// so that a library installed in another prefix (listed in XDG_DATA_DIRS) finds its own.
QByteArray localeDirectory(const QByteArray &domain)
{
    const QString file = QLatin1String("/LC_MESSAGES/") + QString::fromUtf8(domain) + QLatin1String(".mo");
    for (const QString &lang : candidateLanguages()) {
        const QString found =
            ZoStandardPaths::locate(QStandardPaths::GenericDataLocation, QLatin1String("locale/") + lang + file);
        if (!found.isEmpty()) {
            // Cuts "/", the language and the file part off the end, since bindtextdomain() wants
            // the directory above the languages: "/usr/share/locale/de/LC_MESSAGES/app.mo" loses
            // 19 + 2 + 1 characters and leaves "/usr/share/locale".
            return QFile::encodeName(found.left(found.size() - file.size() - lang.size() - 1));
        }
    }
    return QByteArrayLiteral("/usr/share/locale");
}

void ensureDomainBound(const QByteArray &domain)
{
    // Read and changed only with bindMutex held. The lock lasts until the binding is done, so a
    // second thread cannot find the domain listed here and translate before its directory is set.
    static QSet<QByteArray> bound;
    QMutexLocker lock(&bindMutex);
    if (bound.contains(domain)) {
        return;
    }
    bound.insert(domain);
    const QByteArray dir = localeDirectory(domain);
    bindtextdomain(domain.constData(), dir.constData());
    // translate() decodes what gettext returns as UTF-8; without this call gettext would convert
    // to the character set of the locale.
    bind_textdomain_codeset(domain.constData(), "UTF-8");
}

QString translate(const QByteArray &domain, const QByteArray &context, const QByteArray &text)
{
    if (domain.isEmpty()) {
        return QString::fromUtf8(text);
    }
    ensureDomainBound(domain);
    // A null context and an empty one both end up here, as a lookup without msgctxt.
    if (context.isEmpty()) {
        return QString::fromUtf8(dgettext(domain.constData(), text.constData()));
    }
    const QByteArray key = context + contextSeparator + text;
    // The result may point into key itself, so key has to live until the text has been converted.
    const char *translated = dgettext(domain.constData(), key.constData());
    // gettext hands the key back untouched when there is no translation.
    if (translated == key.constData() || qstrcmp(translated, key.constData()) == 0) {
        // Returning the key instead would show the user the context and the separator in front of
        // the text.
        return QString::fromUtf8(text);
    }
    return QString::fromUtf8(translated);
}

// A positive width aligns right, a negative one left: "42" becomes "   42" with 5 and "42   " with
// -5. Longer text is never cut, and width 0 changes nothing.
QString padded(const QString &s, int fieldWidth, QChar fill)
{
    const int width = qAbs(fieldWidth);
    if (s.size() >= width) {
        return s;
    }
    const QString padding(width - s.size(), fill);
    return fieldWidth > 0 ? padding + s : s + padding;
}
}

ZoLocalizedString::ZoLocalizedString() = default;

ZoLocalizedString::ZoLocalizedString(const char *domain, const char *context, const char *text)
    : m_domain(domain)
    , m_context(context)
    , m_text(text)
{
}

bool ZoLocalizedString::isEmpty() const
{
    return m_text.isEmpty();
}

QString ZoLocalizedString::untranslatedText() const
{
    return QString::fromUtf8(m_text);
}

// The object itself stays unchanged, so one text can be reused with different arguments. The order
// of the calls gives the numbers: the first argument fills %1.
ZoLocalizedString ZoLocalizedString::subs(const QString &a, int fieldWidth, QChar fillChar) const
{
    ZoLocalizedString copy(*this);
    copy.m_arguments.append(padded(a, fieldWidth, fillChar));
    return copy;
}

// QString::number() ignores the locale, so numbers get no group separators in any language.
ZoLocalizedString ZoLocalizedString::subs(int a, int fieldWidth, int base, QChar fillChar) const
{
    return subs(QString::number(a, base), fieldWidth, fillChar);
}

ZoLocalizedString ZoLocalizedString::subs(uint a, int fieldWidth, int base, QChar fillChar) const
{
    return subs(QString::number(a, base), fieldWidth, fillChar);
}

ZoLocalizedString ZoLocalizedString::subs(long a, int fieldWidth, int base, QChar fillChar) const
{
    return subs(QString::number(a, base), fieldWidth, fillChar);
}

ZoLocalizedString ZoLocalizedString::subs(ulong a, int fieldWidth, int base, QChar fillChar) const
{
    return subs(QString::number(a, base), fieldWidth, fillChar);
}

ZoLocalizedString ZoLocalizedString::subs(qlonglong a, int fieldWidth, int base, QChar fillChar) const
{
    return subs(QString::number(a, base), fieldWidth, fillChar);
}

ZoLocalizedString ZoLocalizedString::subs(qulonglong a, int fieldWidth, int base, QChar fillChar) const
{
    return subs(QString::number(a, base), fieldWidth, fillChar);
}

ZoLocalizedString ZoLocalizedString::subs(double a, int fieldWidth, char format, int precision, QChar fillChar) const
{
    return subs(QString::number(a, format, precision), fieldWidth, fillChar);
}

ZoLocalizedString ZoLocalizedString::subs(QChar a, int fieldWidth, QChar fillChar) const
{
    return subs(QString(a), fieldWidth, fillChar);
}

// The inner text is fixed in the current language here, even if the outer one is translated later
// under another.
ZoLocalizedString ZoLocalizedString::subs(const ZoLocalizedString &a, int fieldWidth, QChar fillChar) const
{
    return subs(a.toString(), fieldWidth, fillChar);
}

QString ZoLocalizedString::toString() const
{
    // gettext answers an empty id with the header of the catalog, so an empty text must not get as
    // far as the lookup.
    if (m_text.isEmpty()) {
        return QString();
    }
    return substitute(translate(m_domain, m_context, m_text));
}

QString ZoLocalizedString::toUntranslatedString() const
{
    return substitute(QString::fromUtf8(m_text));
}

QString ZoLocalizedString::substitute(const QString &format) const
{
    QString result;
    result.reserve(format.size());
    const int n = format.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = format.at(i);
        // A "%" counts as plain text unless a digit other than "0" follows, so "100%", "%s" and
        // "%0" stay. There is no escape: "%%1" gives "%" and then the first argument.
        if (c != QLatin1Char('%') || i + 1 >= n || !format.at(i + 1).isDigit() || format.at(i + 1) == QLatin1Char('0')) {
            result += c;
            continue;
        }
        // Up to two digits: "%10" is the tenth argument, "%100" the tenth followed by "0".
        int number = format.at(i + 1).digitValue();
        int length = 2;
        // The second digit is taken whether or not such an argument exists: with two arguments
        // "%12" stays "%12" and does not become the first argument followed by "2".
        if (i + 2 < n && format.at(i + 2).isDigit() && number * 10 + format.at(i + 2).digitValue() <= maxPlaceholder) {
            number = number * 10 + format.at(i + 2).digitValue();
            length = 3;
        }
        if (number <= m_arguments.size()) {
            result += m_arguments.at(number - 1);
        } else {
            result += format.midRef(i, length);
        }
        // The loop adds the last step itself: a "%10" found at 4 moves i to 6, and the scan goes
        // on at 7.
        i += length - 1;
    }
    return result;
}

QString zoi18nd(const char *domain, const char *text)
{
    return ZoLocalizedString(domain, nullptr, text).toString();
}

QString zoi18ndc(const char *domain, const char *context, const char *text)
{
    return ZoLocalizedString(domain, context, text).toString();
}

ZoLocalizedString zoki18nd(const char *domain, const char *text)
{
    return ZoLocalizedString(domain, nullptr, text);
}

ZoLocalizedString zoki18ndc(const char *domain, const char *context, const char *text)
{
    return ZoLocalizedString(domain, context, text);
}

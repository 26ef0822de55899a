/*
 * Gives typed access to the entries of one named group. A read fetches the entry's raw, still
 * escaped text from the configuration's store and then unescapes, splits or converts it; a write
 * checks the group and key names, turns the value into raw text and hands that to the store. The
 * group keeps no values itself, so handles on the same configuration see each other's writes.
 * Overloads taking the key as const char * decode it as UTF-8 and forward to the QString ones. The
 * type of a variant default decides how an entry's text is read.
 */
#include "zoconfiggroup.h"

#include "zoconfigstore_p.h"
#include "zoiniparser_p.h"
#include "zoservicelogging_p.h"

#include <QDate>
#include <QDateTime>
#include <QLocale>
#include <QPoint>
#include <QPointF>
#include <QRect>
#include <QRectF>
#include <QSize>
#include <QSizeF>
#include <QTime>
#include <QUrl>

// What a group handle refers to. The config pointer does not own anything: a configuration that is
// not shared has to outlive its groups, while for a shared one the owner handle takes care of
// that.
class ZoConfigGroupPrivate : public QSharedData
{
public:
    ZoConfigBase *config = nullptr;
    ZoSharedConfigPtr owner; // keeps a shared configuration alive
    QString name;

    // Null without a configuration, which is why the methods below test isValid() or go through
    // writableStore() before they use the result.
    ZoConfigStore *store() const { return config ? config->configStore() : nullptr; }
};

namespace
{
// The comma separates lists in ordinary entries, the semicolon those in the freedesktop.org style
// of desktop files. Reader and writer of an entry must agree on which one is used.
const QChar ConfigListSeparator = QLatin1Char(',');
const QChar XdgListSeparator = QLatin1Char(';');

// Refuses keys that would read back as something else. A leading "[" looks like a group header and
// a leading "#" like a comment, while key "a=b" with value "c" would give "a=b=c", whose key is
// "a". A bracket further on is accepted, so "Name[de]" is a valid key.
bool isValidKey(const QString &key)
{
    // The empty test has to stay first, as at(0) needs at least one character.
    if (key.isEmpty() || key.at(0) == QLatin1Char('[') || key.at(0) == QLatin1Char('#') || key.at(0) == QLatin1Char(';')
        || key.at(0).isSpace() || key.at(key.size() - 1).isSpace()) {
        return false;
    }
    for (QChar c : key) {
        // The control characters include the line break, which would cut the entry in two.
        if (c == QLatin1Char('=') || c.unicode() < 0x20) {
            return false;
        }
    }
    return true;
}

// Spaces and brackets are accepted in a group name; an empty name or one with a control character,
// such as a line break, is not.
bool isValidGroupName(const QString &name)
{
    for (QChar c : name) {
        if (c.unicode() < 0x20) {
            return false;
        }
    }
    return !name.isEmpty();
}

QString numberText(double value)
{
    // Uses the shortest text that reads back as the same double, so 0.1 is written as "0.1" and no
    // precision is lost.
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

// Fixed-size number lists of the geometry types ("x,y", "w,h", "x,y,w,h").
template<typename Number>
bool parseNumbers(const QString &text, int count, Number *out)
{
    // Empty parts are kept by split(), so "1,2," has three parts and fails where two are wanted.
    const QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() != count) {
        return false;
    }
    // On failure out may be partly filled, so callers use it only after a true result. It must
    // have room for count numbers. Spaces around a number are accepted, as in "1, 2"; with int,
    // "1.5" is refused.
    for (int i = 0; i < count; ++i) {
        bool ok = false;
        if constexpr (std::is_same<Number, int>::value) {
            out[i] = parts.at(i).trimmed().toInt(&ok);
        } else {
            out[i] = parts.at(i).trimmed().toDouble(&ok);
        }
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The raw form of a variant, or nullopt when the type cannot be stored as text.
std::optional<QString> variantToRaw(const QVariant &value)
{
    // Texts that can hold any character go through the escaping functions or joinList(). Number,
    // geometry and date texts are made here of digits and plain punctuation and are returned as
    // they are.
    switch (value.userType()) {
    case QMetaType::UnknownType:
        // An invalid variant is stored as an empty entry; it does not count as a type that cannot
        // be stored.
        return QString();
    case QMetaType::QString:
        return ZoIni::escape(value.toString());
    case QMetaType::QByteArray:
        return ZoIni::escapeBytes(value.toByteArray());
    case QMetaType::QStringList:
        return ZoIni::joinList(value.toStringList(), ConfigListSeparator, false);
    case QMetaType::QVariantList: {
        QStringList texts;
        for (const QVariant &v : value.toList()) {
            // An element without a text form becomes an empty string, so the other elements keep
            // their positions.
            texts.append(v.toString());
        }
        return ZoIni::joinList(texts, ConfigListSeparator, false);
    }
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Double:
        return numberText(value.toDouble());
    case QMetaType::Float:
        // Widening comes first, so the text has the digits of the double: 0.1f is written as
        // 0.10000000149011612, which reads back as the same float.
        return numberText(double(value.toFloat()));
    case QMetaType::QPoint: {
        const QPoint p = value.toPoint();
        return QStringLiteral("%1,%2").arg(p.x()).arg(p.y());
    }
    case QMetaType::QPointF: {
        const QPointF p = value.toPointF();
        return numberText(p.x()) + QLatin1Char(',') + numberText(p.y());
    }
    case QMetaType::QSize: {
        const QSize s = value.toSize();
        return QStringLiteral("%1,%2").arg(s.width()).arg(s.height());
    }
    case QMetaType::QSizeF: {
        const QSizeF s = value.toSizeF();
        return numberText(s.width()) + QLatin1Char(',') + numberText(s.height());
    }
    case QMetaType::QRect: {
        const QRect r = value.toRect();
        // Stores width and height, not the right and bottom edges, to match the constructor call
        // in convertToQVariant().
        return QStringLiteral("%1,%2,%3,%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
    }
    case QMetaType::QRectF: {
        const QRectF r = value.toRectF();
        return numberText(r.x()) + QLatin1Char(',') + numberText(r.y()) + QLatin1Char(',') + numberText(r.width())
            + QLatin1Char(',') + numberText(r.height());
    }
    case QMetaType::QDate:
        // An invalid date gives an empty text, which a typed read later takes as "not set".
        return value.toDate().toString(Qt::ISODate);
    case QMetaType::QTime:
        return value.toTime().toString(Qt::ISODateWithMs);
    case QMetaType::QDateTime:
        return value.toDateTime().toString(Qt::ISODateWithMs);
    case QMetaType::QUrl:
        return ZoIni::escape(value.toUrl().toString());
    default:
        // Integers have no case of their own and end up here: 42 becomes "42".
        if (value.canConvert<QString>()) {
            return ZoIni::escape(value.toString());
        }
        // Differs from an empty text, which is a value that can be stored; writeEntry() answers
        // this one with a warning.
        return std::nullopt;
    }
}

// Warns and hands back the default, so that each case of convertToQVariant() can fail within a
// single expression. The text is logged as it was before trimming.
QVariant conversionFailed(const char *key, const QString &text, const QVariant &aDefault)
{
    qCWarning(ZOSERVICE_SERVICES).noquote() << QStringLiteral("Cannot read \"%1\" of key \"%2\" as %3, using the default")
                                                   .arg(text, QString::fromUtf8(key), QString::fromLatin1(aDefault.typeName()));
    return aDefault;
}
}

// ---------------------------------------------------------------- construction

ZoConfigGroup::ZoConfigGroup()
    : d(new ZoConfigGroupPrivate)
{
}

// Neither argument is checked here. A null configuration or an empty name gives a group for which
// isValid() is false: its reads return the defaults and its writes are refused with a warning.
ZoConfigGroup::ZoConfigGroup(ZoConfigBase *config, const QString &group)
    : d(new ZoConfigGroupPrivate)
{
    d->config = config;
    d->name = group;
    // A group outliving the last handle of a shared configuration is an easy mistake to make
    // (openConfig()->group(...)); holding the configuration makes it harmless.
    if (auto *shared = dynamic_cast<ZoSharedConfig *>(config)) {
        d->owner = shared->sharedFromThis();
    }
}

ZoConfigGroup::ZoConfigGroup(ZoConfigBase *config, const char *group)
    : ZoConfigGroup(config, QString::fromUtf8(group))
{
}

// A single stored pointer serves const and non-const configurations, so the const is dropped here.
// What holds back writes is the const on the returned handle, as with ZoConfigBase::group() const,
// because the write methods are not const.
ZoConfigGroup::ZoConfigGroup(const ZoConfigBase *config, const QString &group)
    : ZoConfigGroup(const_cast<ZoConfigBase *>(config), group)
{
}

ZoConfigGroup::ZoConfigGroup(const ZoConfigBase *config, const char *group)
    : ZoConfigGroup(const_cast<ZoConfigBase *>(config), QString::fromUtf8(group))
{
}

// A null handle is accepted and gives an invalid group.
ZoConfigGroup::ZoConfigGroup(const ZoSharedConfigPtr &config, const QString &group)
    : ZoConfigGroup(static_cast<ZoConfigBase *>(config.data()), group)
{
    d->owner = config;
}

ZoConfigGroup::ZoConfigGroup(const ZoSharedConfigPtr &config, const char *group)
    : ZoConfigGroup(config, QString::fromUtf8(group))
{
}

ZoConfigGroup::ZoConfigGroup(const ZoConfigGroup &other) = default;
// After a move the source should only be assigned to or destroyed, since the methods use the
// private object without testing for it.
ZoConfigGroup::ZoConfigGroup(ZoConfigGroup &&other) noexcept = default;
ZoConfigGroup &ZoConfigGroup::operator=(const ZoConfigGroup &other) = default;
ZoConfigGroup &ZoConfigGroup::operator=(ZoConfigGroup &&other) noexcept = default;
ZoConfigGroup::~ZoConfigGroup() = default;

// ---------------------------------------------------------------- lookups

QString ZoConfigGroup::name() const
{
    return d->name;
}

// Says nothing about whether the group exists, and does not look for control characters; writes
// apply the stricter isValidGroupName().
bool ZoConfigGroup::isValid() const
{
    return d->config && !d->name.isEmpty();
}

bool ZoConfigGroup::exists() const
{
    // The order matters: without a configuration there is no store to ask.
    return isValid() && d->store()->hasGroup(d->name);
}

ZoConfigBase *ZoConfigGroup::config() const
{
    return d->config;
}

bool ZoConfigGroup::hasKey(const QString &key) const
{
    QString raw;
    // Uses the same localized lookup as readEntry(), so both agree on whether an entry is there.
    // The text itself is not needed.
    return isValid() && d->store()->localizedRawValue(d->name, key, &raw);
}

bool ZoConfigGroup::hasKey(const char *key) const
{
    return hasKey(QString::fromUtf8(key));
}

QStringList ZoConfigGroup::keyList() const
{
    return isValid() ? d->store()->keyList(d->name) : QStringList();
}

QMap<QString, QString> ZoConfigGroup::entryMap() const
{
    QMap<QString, QString> result;
    if (!isValid()) {
        return result;
    }
    // A plain key stands for its value in the current language.
    d->store()->forEachLocalizedEntry(d->name, [&result](const QString &key, const QString &raw) {
        // The map sorts by key, so the order of the entries in the file is not kept.
        result.insert(key, ZoIni::unescape(raw, ZoIni::ScalarEscapes));
    });
    return result;
}

// ---------------------------------------------------------------- reading

QString ZoConfigGroup::readEntry(const QString &key, const QString &aDefault) const
{
    QString rawText;
    // The pointer doubles as the found flag: it is null for an invalid group or a missing entry.
    // An entry that is present but empty therefore returns an empty string, not the default. The
    // other read methods follow the same pattern.
    const QString *raw = isValid() && d->store()->localizedRawValue(d->name, key, &rawText) ? &rawText : nullptr;
    return raw ? ZoIni::unescape(*raw, ZoIni::ScalarEscapes) : aDefault;
}

QString ZoConfigGroup::readEntry(const char *key, const QString &aDefault) const
{
    return readEntry(QString::fromUtf8(key), aDefault);
}

QString ZoConfigGroup::readEntry(const QString &key, const char *aDefault) const
{
    return readEntry(key, aDefault ? QString::fromUtf8(aDefault) : QString());
}

QString ZoConfigGroup::readEntry(const char *key, const char *aDefault) const
{
    return readEntry(QString::fromUtf8(key), aDefault ? QString::fromUtf8(aDefault) : QString());
}

QStringList ZoConfigGroup::readEntry(const QString &key, const QStringList &aDefault) const
{
    QString rawText;
    const QString *raw = isValid() && d->store()->localizedRawValue(d->name, key, &rawText) ? &rawText : nullptr;
    // The raw text is split before any unescaping, because an unescaped comma could no longer be
    // told from a separator: "a\,b,c" is meant as the two elements "a,b" and "c".
    return raw ? ZoIni::splitList(*raw, ConfigListSeparator) : aDefault;
}

QStringList ZoConfigGroup::readEntry(const char *key, const QStringList &aDefault) const
{
    return readEntry(QString::fromUtf8(key), aDefault);
}

// The type held by aDefault selects the type of the result: with QVariant(5) the text "12" comes
// back as the int 12, while "abc" gives a warning and 5.
QVariant ZoConfigGroup::readEntry(const QString &key, const QVariant &aDefault) const
{
    QString rawText;
    const QString *raw = isValid() && d->store()->localizedRawValue(d->name, key, &rawText) ? &rawText : nullptr;
    if (!raw) {
        return aDefault;
    }
    // Lists and bytes are cut from the raw text, so escaped separators and "\xHH" survive.
    switch (aDefault.userType()) {
    case QMetaType::QStringList:
        return ZoIni::splitList(*raw, ConfigListSeparator);
    case QMetaType::QVariantList: {
        QVariantList list;
        for (const QString &s : ZoIni::splitList(*raw, ConfigListSeparator)) {
            list.append(s);
        }
        return list;
    }
    case QMetaType::QByteArray:
        return ZoIni::unescapeToBytes(*raw, ZoIni::ScalarEscapes);
    default:
        // The temporary UTF-8 key lives until the end of this statement, which is long enough for
        // the call. The result must not refer to it.
        return convertToQVariant(key.toUtf8().constData(), ZoIni::unescape(*raw, ZoIni::ScalarEscapes).toUtf8(), aDefault);
    }
}

QVariant ZoConfigGroup::readEntry(const char *key, const QVariant &aDefault) const
{
    return readEntry(QString::fromUtf8(key), aDefault);
}

QVariantList ZoConfigGroup::readEntry(const QString &key, const QVariantList &aDefault) const
{
    // The explicit QVariant selects the variant overload and its list case; passing aDefault as it
    // is would call this method again. Elements read from the file are strings, even if the
    // default holds numbers.
    return readEntry(key, QVariant(aDefault)).toList();
}

QVariantList ZoConfigGroup::readEntry(const char *key, const QVariantList &aDefault) const
{
    return readEntry(QString::fromUtf8(key), aDefault);
}

QString ZoConfigGroup::readEntryUntranslated(const QString &key, const QString &aDefault) const
{
    QString rawText;
    // Asks for the plain key, bypassing the localized lookup: "Name" gives its own value even
    // where "Name[de]" would suit the current language.
    const QString *raw = isValid() && d->store()->rawValue(d->name, key, &rawText) ? &rawText : nullptr;
    return raw ? ZoIni::unescape(*raw, ZoIni::ScalarEscapes) : aDefault;
}

QString ZoConfigGroup::readEntryUntranslated(const char *key, const QString &aDefault) const
{
    return readEntryUntranslated(QString::fromUtf8(key), aDefault);
}

namespace
{
// Doubles each "$" so that readPathEntry() does not take it for the start of a variable: "/a/$b"
// is stored as "/a/$$b".
QString protectVariables(const QString &path)
{
    QString out = path;
    return out.replace(QLatin1Char('$'), QLatin1String("$$"));
}
}

QString ZoConfigGroup::readPathEntry(const QString &key, const QString &aDefault) const
{
    QString rawText;
    const QString *raw = isValid() && d->store()->localizedRawValue(d->name, key, &rawText) ? &rawText : nullptr;
    // Unescaping comes before expansion, so a backslash in a variable's value is not read as an
    // escape. The default is returned as given, without expansion.
    return raw ? ZoIni::expandVariables(ZoIni::unescape(*raw, ZoIni::ScalarEscapes)) : aDefault;
}

QString ZoConfigGroup::readPathEntry(const char *key, const QString &aDefault) const
{
    return readPathEntry(QString::fromUtf8(key), aDefault);
}

QStringList ZoConfigGroup::readPathEntry(const QString &key, const QStringList &aDefault) const
{
    QString rawText;
    const QString *raw = isValid() && d->store()->localizedRawValue(d->name, key, &rawText) ? &rawText : nullptr;
    if (!raw) {
        return aDefault;
    }
    // Splitting comes before expansion, so a comma in a variable's value does not break an element
    // in two.
    QStringList list = ZoIni::splitList(*raw, ConfigListSeparator);
    for (QString &path : list) {
        path = ZoIni::expandVariables(path);
    }
    return list;
}

QStringList ZoConfigGroup::readPathEntry(const char *key, const QStringList &aDefault) const
{
    return readPathEntry(QString::fromUtf8(key), aDefault);
}

QStringList ZoConfigGroup::readXdgListEntry(const QString &key, const QStringList &aDefault) const
{
    QString rawText;
    const QString *raw = isValid() && d->store()->localizedRawValue(d->name, key, &rawText) ? &rawText : nullptr;
    return raw ? ZoIni::splitList(*raw, XdgListSeparator) : aDefault;
}

QStringList ZoConfigGroup::readXdgListEntry(const char *key, const QStringList &aDefault) const
{
    return readXdgListEntry(QString::fromUtf8(key), aDefault);
}

// ---------------------------------------------------------------- conversion

QVariant ZoConfigGroup::convertToQVariant(const char *pKey, const QByteArray &value, const QVariant &aDefault)
{
    // The value is expected to be unescaped already. Conversion runs in two stages: the first
    // switch handles types for which an empty text is a real value, the second those for which it
    // means "not set".
    const int type = aDefault.userType();
    // Null for null bytes, and up to the first zero byte, as the text has always been taken.
    const QString text = value.isNull()
        ? QString()
        : ZoIni::fromUtf8(value.constData(), int(qstrnlen(value.constData(), uint(value.size()))));
    switch (type) {
    // A default without a type asks for nothing in particular and gets the text.
    case QMetaType::UnknownType:
    case QMetaType::QString:
        return text;
    case QMetaType::QByteArray:
        // Returns the bytes as they came, including those after a zero byte, which the text leaves
        // out.
        return value;
    case QMetaType::QStringList:
        // readEntry() does not come here for lists, as it cuts them from the raw text. This serves
        // callers that pass bytes in directly, whose text is split in the TextList manner.
        return ZoIni::splitList(text, ConfigListSeparator, ZoIni::TextList);
    case QMetaType::QVariantList: {
        QVariantList list;
        for (const QString &s : ZoIni::splitList(text, ConfigListSeparator, ZoIni::TextList)) {
            list.append(s);
        }
        return list;
    }
    default:
        break;
    }

    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty()) {
        return aDefault; // an empty value means "not set" for every typed read
    }
    bool ok = false;
    switch (type) {
    case QMetaType::Bool: {
        // The words are matched in any letter case. Other text, such as "2" or "enabled", is a
        // failure and not true.
        const QString lower = trimmed.toLower();
        if (lower == QLatin1String("true") || lower == QLatin1String("on") || lower == QLatin1String("yes")
            || lower == QLatin1String("1")) {
            return true;
        }
        if (lower == QLatin1String("false") || lower == QLatin1String("off") || lower == QLatin1String("no")
            || lower == QLatin1String("0")) {
            return false;
        }
        return conversionFailed(pKey, text, aDefault);
    }
    case QMetaType::Int: {
        // The whole text has to be a decimal number in the range of the type: "12px", "0x10" and
        // "3000000000" all lead to the default. The other integer cases differ in range.
        const int v = trimmed.toInt(&ok);
        return ok ? QVariant(v) : conversionFailed(pKey, text, aDefault);
    }
    case QMetaType::UInt: {
        const uint v = trimmed.toUInt(&ok);
        return ok ? QVariant(v) : conversionFailed(pKey, text, aDefault);
    }
    case QMetaType::LongLong: {
        const qlonglong v = trimmed.toLongLong(&ok);
        return ok ? QVariant(v) : conversionFailed(pKey, text, aDefault);
    }
    case QMetaType::ULongLong: {
        const qulonglong v = trimmed.toULongLong(&ok);
        return ok ? QVariant(v) : conversionFailed(pKey, text, aDefault);
    }
    case QMetaType::Double: {
        const double v = trimmed.toDouble(&ok);
        return ok ? QVariant(v) : conversionFailed(pKey, text, aDefault);
    }
    case QMetaType::Float: {
        const float v = trimmed.toFloat(&ok);
        return ok ? QVariant(v) : conversionFailed(pKey, text, aDefault);
    }
    case QMetaType::QPoint: {
        int n[2];
        // The numbers are read only when parseNumbers() succeeded, as they are uninitialized until
        // then.
        return parseNumbers(trimmed, 2, n) ? QVariant(QPoint(n[0], n[1])) : conversionFailed(pKey, text, aDefault);
    }
    case QMetaType::QPointF: {
        double n[2];
        return parseNumbers(trimmed, 2, n) ? QVariant(QPointF(n[0], n[1])) : conversionFailed(pKey, text, aDefault);
    }
    case QMetaType::QSize: {
        int n[2];
        return parseNumbers(trimmed, 2, n) ? QVariant(QSize(n[0], n[1])) : conversionFailed(pKey, text, aDefault);
    }
    case QMetaType::QSizeF: {
        double n[2];
        return parseNumbers(trimmed, 2, n) ? QVariant(QSizeF(n[0], n[1])) : conversionFailed(pKey, text, aDefault);
    }
    case QMetaType::QRect: {
        int n[4];
        // Expects x, y, width and height: "1,2,30,40" is a rectangle 30 wide and 40 high at (1,
        // 2), while "1,2,30" gives the default.
        return parseNumbers(trimmed, 4, n) ? QVariant(QRect(n[0], n[1], n[2], n[3])) : conversionFailed(pKey, text, aDefault);
    }
    case QMetaType::QRectF: {
        double n[4];
        return parseNumbers(trimmed, 4, n) ? QVariant(QRectF(n[0], n[1], n[2], n[3])) : conversionFailed(pKey, text, aDefault);
    }
    case QMetaType::QDate: {
        const QDate v = QDate::fromString(trimmed, Qt::ISODate);
        // fromString() has no ok flag, so failure shows in the validity of the result;
        // "2023-02-30" is well formed but no date, and gives the default.
        return v.isValid() ? QVariant(v) : conversionFailed(pKey, text, aDefault);
    }
    case QMetaType::QTime: {
        const QTime v = QTime::fromString(trimmed, Qt::ISODateWithMs);
        return v.isValid() ? QVariant(v) : conversionFailed(pKey, text, aDefault);
    }
    case QMetaType::QDateTime: {
        const QDateTime v = QDateTime::fromString(trimmed, Qt::ISODateWithMs);
        return v.isValid() ? QVariant(v) : conversionFailed(pKey, text, aDefault);
    }
    case QMetaType::QUrl:
        // There is no failure branch here: text that QUrl cannot parse gives an invalid QUrl, not
        // the default.
        return QUrl(text);
    default: {
        QVariant v(text);
        // Types without a case of their own depend on QVariant's conversion from a string, and on
        // the default if there is none.
        if (v.convert(type)) {
            return v;
        }
        return conversionFailed(pKey, text, aDefault);
    }
    }
}

// ---------------------------------------------------------------- writing

namespace
{
// Returns the store to write into, or null (with a warning) for misuse.
ZoConfigStore *writableStore(const ZoConfigGroupPrivate *d, const QString &key)
{
    // Names are checked before anything reaches the store, because a bad one would damage the
    // structure of the file at the next sync(). The configuration is tested first, so d->store()
    // below has one to ask.
    if (!d->config || !isValidGroupName(d->name)) {
        qCWarning(ZOSERVICE_SERVICES).noquote() << QStringLiteral("Cannot write key \"%1\": invalid group \"%2\"").arg(key, d->name);
        return nullptr;
    }
    if (!isValidKey(key)) {
        qCWarning(ZOSERVICE_SERVICES).noquote() << QStringLiteral("Cannot write invalid key \"%1\" in group \"%2\"").arg(key, d->name);
        return nullptr;
    }
    return d->store();
}
}

// The flags are accepted but not used. The value goes into the store in memory and reaches the
// disk with the next sync(). After a refused name nothing changes.
void ZoConfigGroup::writeEntry(const QString &key, const QString &value, WriteConfigFlags)
{
    if (ZoConfigStore *store = writableStore(d.constData(), key)) {
        store->writeRaw(d->name, key, ZoIni::escape(value));
    }
}

void ZoConfigGroup::writeEntry(const char *key, const QString &value, WriteConfigFlags flags)
{
    writeEntry(QString::fromUtf8(key), value, flags);
}

void ZoConfigGroup::writeEntry(const QString &key, const char *value, WriteConfigFlags flags)
{
    // A null value does not delete the entry: it becomes a null QString and is written like any
    // other text.
    writeEntry(key, QString::fromUtf8(value), flags);
}

void ZoConfigGroup::writeEntry(const char *key, const char *value, WriteConfigFlags flags)
{
    writeEntry(QString::fromUtf8(key), QString::fromUtf8(value), flags);
}

void ZoConfigGroup::writeEntry(const QString &key, const QByteArray &value, WriteConfigFlags)
{
    if (ZoConfigStore *store = writableStore(d.constData(), key)) {
        // Bytes have an escaping of their own since they need not be valid UTF-8. Reading with a
        // QByteArray default turns them back through unescapeToBytes().
        store->writeRaw(d->name, key, ZoIni::escapeBytes(value));
    }
}

void ZoConfigGroup::writeEntry(const char *key, const QByteArray &value, WriteConfigFlags flags)
{
    writeEntry(QString::fromUtf8(key), value, flags);
}

void ZoConfigGroup::writeEntry(const QString &key, const QStringList &value, WriteConfigFlags)
{
    if (ZoConfigStore *store = writableStore(d.constData(), key)) {
        // Each element is escaped as part of the joining, so the result must not go through
        // escape() again.
        store->writeRaw(d->name, key, ZoIni::joinList(value, ConfigListSeparator, false));
    }
}

void ZoConfigGroup::writeEntry(const char *key, const QStringList &value, WriteConfigFlags flags)
{
    writeEntry(QString::fromUtf8(key), value, flags);
}

void ZoConfigGroup::writeEntry(const QString &key, const QVariantList &value, WriteConfigFlags flags)
{
    // The explicit QVariant leads to the variant overload, where variantToRaw() builds the element
    // texts. Without it this method would call itself.
    writeEntry(key, QVariant(value), flags);
}

void ZoConfigGroup::writeEntry(const char *key, const QVariantList &value, WriteConfigFlags flags)
{
    writeEntry(QString::fromUtf8(key), QVariant(value), flags);
}

void ZoConfigGroup::writeEntry(const QString &key, const QVariant &value, WriteConfigFlags)
{
    // Checking the names before converting means that a misuse gives one warning, not two.
    ZoConfigStore *store = writableStore(d.constData(), key);
    if (!store) {
        return;
    }
    const std::optional<QString> raw = variantToRaw(value);
    // Nothing is written for a type without a text form, so an earlier value of the entry stays in
    // place.
    if (!raw) {
        qCWarning(ZOSERVICE_SERVICES).noquote()
            << QStringLiteral("Cannot write key \"%1\": values of type %2 cannot be stored").arg(key, QString::fromLatin1(value.typeName()));
        return;
    }
    store->writeRaw(d->name, key, *raw);
}

void ZoConfigGroup::writeEntry(const char *key, const QVariant &value, WriteConfigFlags flags)
{
    writeEntry(QString::fromUtf8(key), value, flags);
}

void ZoConfigGroup::writePathEntry(const QString &key, const QString &path, WriteConfigFlags flags)
{
    // Variables are protected first and writeEntry() escapes afterwards; readPathEntry() undoes
    // the two steps in the opposite order.
    writeEntry(key, protectVariables(path), flags);
}

void ZoConfigGroup::writePathEntry(const char *key, const QString &path, WriteConfigFlags flags)
{
    writePathEntry(QString::fromUtf8(key), path, flags);
}

void ZoConfigGroup::writePathEntry(const QString &key, const QStringList &paths, WriteConfigFlags flags)
{
    QStringList protectedPaths;
    protectedPaths.reserve(paths.size());
    for (const QString &path : paths) {
        // Done for each path before joining, so that the list version of readPathEntry() can
        // expand the elements one by one after splitting.
        protectedPaths.append(protectVariables(path));
    }
    writeEntry(key, protectedPaths, flags);
}

void ZoConfigGroup::writePathEntry(const char *key, const QStringList &paths, WriteConfigFlags flags)
{
    writePathEntry(QString::fromUtf8(key), paths, flags);
}

// Entries written here are to be read with readXdgListEntry(). The QStringList version of
// readEntry() splits at commas and would not separate the elements.
void ZoConfigGroup::writeXdgListEntry(const QString &key, const QStringList &value, WriteConfigFlags)
{
    if (ZoConfigStore *store = writableStore(d.constData(), key)) {
        store->writeRaw(d->name, key, ZoIni::joinList(value, XdgListSeparator, true));
    }
}

void ZoConfigGroup::writeXdgListEntry(const char *key, const QStringList &value, WriteConfigFlags flags)
{
    writeXdgListEntry(QString::fromUtf8(key), value, flags);
}

void ZoConfigGroup::deleteEntry(const QString &key, WriteConfigFlags)
{
    // The key is not checked with isValidKey(), and an invalid group is passed over without a
    // warning, unlike in the write methods.
    if (isValid()) {
        d->store()->deleteKey(d->name, key);
    }
}

void ZoConfigGroup::deleteEntry(const char *key, WriteConfigFlags flags)
{
    deleteEntry(QString::fromUtf8(key), flags);
}

// The handle keeps its configuration and name, so it can still be used afterwards: writing an
// entry through it creates the group again.
void ZoConfigGroup::deleteGroup(WriteConfigFlags)
{
    if (isValid()) {
        d->store()->deleteGroup(d->name);
    }
}

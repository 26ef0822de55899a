#include "zoconfiggroupreader_p.h"

#include "zoconfigbase.h"
#include "zoconfiggroup.h"
#include "zoiniparser_p.h"

#include <QHash>

#include <cstring>

namespace
{
bool equalBytes(const char *p, int n, QLatin1String text)
{
    return n == text.size() && std::memcmp(p, text.data(), size_t(n)) == 0;
}

bool isPlainAscii(const char *begin, const char *end)
{
    for (const char *p = begin; p < end; ++p) {
        if (uchar(*p) >= 0x80 || *p == '\\') {
            return false;
        }
    }
    return true;
}

// The texts shared on this thread while a SharedTexts scope lives, by their bytes.
struct TextPool {
    int scopes = 0;
    QHash<QByteArray, QString> texts;
};

// Room for the longest MIME type names (office formats have names of some seventy letters);
// longer texts are nearly always one file's own (a command line, a comment): sharing them
// would only cost the table's memory. The table stops growing at its limit, which no real
// set of files reaches; what comes after is copied as without a scope.
constexpr int MaxSharedLength = 80;
constexpr int MaxSharedTexts = 1 << 17;

TextPool &textPool()
{
    thread_local TextPool pool;
    return pool;
}

// The text of plain ASCII bytes, shared when a scope lives.
QString plainText(const char *begin, int length)
{
    TextPool &pool = textPool();
    if (pool.scopes == 0 || length > MaxSharedLength || length == 0) {
        return QString::fromLatin1(begin, length);
    }
    const auto it = pool.texts.constFind(QByteArray::fromRawData(begin, length));
    if (it != pool.texts.constEnd()) {
        return it.value();
    }
    const QString text = QString::fromLatin1(begin, length);
    if (pool.texts.size() < MaxSharedTexts) {
        pool.texts.insert(QByteArray(begin, length), text);
    }
    return text;
}
}

ZoConfigGroupReader::SharedTexts::SharedTexts()
{
    ++textPool().scopes;
}

ZoConfigGroupReader::SharedTexts::~SharedTexts()
{
    TextPool &pool = textPool();
    if (--pool.scopes == 0) {
        pool.texts = QHash<QByteArray, QString>();
    }
}

ZoConfigGroupReader::ZoConfigGroupReader(const ZoConfigGroup &group)
{
    ZoConfigBase *config = group.config();
    // Leaving here keeps m_group null, the state both lookups test before touching m_store; reads
    // then give their defaults.
    if (!config || !group.isValid()) {
        return;
    }
    m_store = config->configStore();
    m_group = m_store->findGroup(group.name());
    if (m_group) {
        m_suffixes = ZoIni::localeSuffixes();
    }
}

const ZoConfigStore::Entry *ZoConfigGroupReader::plainEntry(QLatin1String key) const
{
    if (!m_group) {
        return nullptr;
    }
    const int index = m_store->findEntry(*m_group, key.data(), key.size(), ZoConfigStore::keyHash(key.data(), key.size()));
    // The pointer refers into the group's entry list, so use it before anything changes that list.
    return index < 0 ? nullptr : &m_group->entries.at(index);
}

const ZoConfigStore::Entry *ZoConfigGroupReader::localizedEntry(QLatin1String key) const
{
    if (!m_group) {
        return nullptr;
    }
    return m_store->localizedEntry(*m_group, key.data(), key.size(), m_suffixes);
}

QString ZoConfigGroupReader::rawText(const ZoConfigStore::Entry &e) const
{
    return m_store->text(e.buffer, e.valueOffset, e.valueLength);
}

QString ZoConfigGroupReader::text(const ZoConfigStore::Entry &e) const
{
    // One look at the bytes: plain ASCII without a backslash is its own text.
    const char *begin = bytes(e) + e.valueOffset;
    for (const char *p = begin, *end = begin + e.valueLength; p < end; ++p) {
        // The cast matters where char is signed, as such bytes would otherwise be negative and
        // pass as ASCII. Latin-1 would split a multi-byte character into one character per byte.
        if (uchar(*p) >= 0x80 || *p == '\\') {
            return ZoIni::unescape(rawText(e), ZoIni::ScalarEscapes);
        }
    }
    return QString::fromLatin1(begin, e.valueLength);
}

QString ZoConfigGroupReader::keyText(QLatin1String key)
{
    if (isPlainAscii(key.data(), key.data() + key.size())) {
        return plainText(key.data(), key.size());
    }
    bool valid = true;
    return ZoIni::decode(key.data(), key.data() + key.size(), &valid);
}

bool ZoConfigGroupReader::hasKey(QLatin1String key) const
{
    // Uses the same lookup as readEntry, so true means that readEntry returns stored text and not
    // its default.
    return localizedEntry(key) != nullptr;
}

QString ZoConfigGroupReader::readEntry(QLatin1String key, const QString &aDefault) const
{
    const ZoConfigStore::Entry *e = localizedEntry(key);
    return e ? text(*e) : aDefault;
}

QString ZoConfigGroupReader::readListedEntry(QLatin1String key) const
{
    // "Name[de]" is looked up exactly as written, while "Name" gives the value for the current
    // language.
    const bool localized = std::memchr(key.data(), '[', size_t(key.size())) != nullptr;
    const ZoConfigStore::Entry *e = localized ? plainEntry(key) : localizedEntry(key);
    return e ? text(*e) : QString();
}

QString ZoConfigGroupReader::readListedEntryShared(QLatin1String key) const
{
    const bool localized = std::memchr(key.data(), '[', size_t(key.size())) != nullptr;
    const ZoConfigStore::Entry *e = localized ? plainEntry(key) : localizedEntry(key);
    if (!e) {
        return QString();
    }
    const char *begin = bytes(*e) + e->valueOffset;
    if (isPlainAscii(begin, begin + e->valueLength)) {
        return plainText(begin, e->valueLength);
    }
    return text(*e);
}

QStringList ZoConfigGroupReader::splitValue(const ZoConfigStore::Entry &e, char separator) const
{
    // A plain ASCII value without escapes (nearly every list in a desktop file) is cut from the
    // bytes themselves, the same way ZoIni::splitList cuts its text.
    const char *begin = bytes(e) + e.valueOffset;
    const char *end = begin + e.valueLength;
    if (!isPlainAscii(begin, end)) {
        return ZoIni::splitList(rawText(e), QLatin1Char(separator));
    }
    QStringList result;
    const char *start = begin;
    for (const char *p = begin; p < end; ++p) {
        if (*p == separator) {
            result.append(plainText(start, int(p - start)));
            start = p + 1;
        }
    }
    if (start < end) {
        result.append(plainText(start, int(end - start)));
    }
    return result;
}

QStringList ZoConfigGroupReader::readListEntry(QLatin1String key) const
{
    const ZoConfigStore::Entry *e = localizedEntry(key);
    // A missing key and an empty value both give an empty list; hasKey tells them apart.
    return e ? splitValue(*e, ',') : QStringList();
}

QVariant ZoConfigGroupReader::convert(QLatin1String key, const ZoConfigStore::Entry &e, const QVariant &aDefault) const
{
    // The copy supplies the terminating NUL that a QLatin1String does not promise and a const char
    // * parameter needs.
    const QByteArray keyBytes(key.data(), key.size());
    return ZoConfigGroup::convertToQVariant(keyBytes.constData(),
                                            text(e).toUtf8(), aDefault);
}

bool ZoConfigGroupReader::readBoolEntry(QLatin1String key, bool aDefault) const
{
    const ZoConfigStore::Entry *e = localizedEntry(key);
    if (!e) {
        return aDefault;
    }
    // The two spellings that nearly every file uses need no conversion machinery.
    const char *value = bytes(*e) + e->valueOffset;
    if (equalBytes(value, e->valueLength, QLatin1String("true"))) {
        return true;
    }
    if (equalBytes(value, e->valueLength, QLatin1String("false"))) {
        return false;
    }
    // Other spellings, such as "on" or "1", end here. The bool inside the QVariant selects the
    // target type and is the result if conversion fails.
    return convert(key, *e, QVariant(aDefault)).toBool();
}

int ZoConfigGroupReader::readIntEntry(QLatin1String key, int aDefault) const
{
    const ZoConfigStore::Entry *e = localizedEntry(key);
    return e ? convert(key, *e, QVariant(aDefault)).toInt() : aDefault;
}

QString ZoConfigGroupReader::readEntryUntranslated(QLatin1String key, const QString &aDefault) const
{
    const ZoConfigStore::Entry *e = plainEntry(key);
    return e ? text(*e) : aDefault;
}

QString ZoConfigGroupReader::readPathEntry(QLatin1String key, const QString &aDefault) const
{
    const ZoConfigStore::Entry *e = localizedEntry(key);
    // Escapes are resolved before variables are expanded. The default is returned as given, so a
    // $VAR in it stays unexpanded.
    return e ? ZoIni::expandVariables(text(*e)) : aDefault;
}

QStringList ZoConfigGroupReader::readXdgListEntry(QLatin1String key) const
{
    const ZoConfigStore::Entry *e = localizedEntry(key);
    return e ? splitValue(*e, ';') : QStringList();
}

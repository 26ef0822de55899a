// Not an API header: the one line scanner of INI and desktop-entry files, with their escapes, list forms and locale keys.
#ifndef ZOINIPARSER_P_H
#define ZOINIPARSER_P_H

#include "zoservice_export.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QStringView>
#include <QVarLengthArray>

#include <cstring>

// One line of a file, as pointers into the caller's buffer (nothing is copied).
struct ZoIniLine
{
    enum Kind {
        Blank,
        Comment,
        Group, // name is the group name
        Entry, // name is the key, value the raw (still escaped) value
        Invalid, // problem says why
    };
    enum Problem {
        NoProblem,
        UnterminatedGroup,
        EmptyGroupName,
        MissingEquals,
        EmptyKey,
        ProblemCount,
    };

    Kind kind = Blank;
    Problem problem = NoProblem;
    int number = 0; // 1-based
    const char *begin = nullptr; // the whole line without its line feed ("\r" kept, so a rewrite is byte-exact)
    const char *end = nullptr;
    const char *nameBegin = nullptr;
    const char *nameEnd = nullptr;
    const char *valueBegin = nullptr;
    const char *valueEnd = nullptr;
};

// Cuts a buffer into lines and classifies each; a UTF-8 byte order mark at the start is skipped.
// Leading and trailing blanks of a line, and blanks around "=", are not part of key or value.
class ZOSERVICE_TESTS_EXPORT ZoIniLineReader
{
public:
    explicit ZoIniLineReader(const QByteArray &data);
    bool next(ZoIniLine &line);

private:
    const char *m_pos;
    const char *m_end;
    int m_number = 0;
};

namespace ZoIni
{
// Largest configuration or desktop file we read; anything bigger is not a settings file.
constexpr qint64 MaxFileSize = 16 * 1024 * 1024;

// Text of [begin, end) from UTF-8; *valid becomes false when the bytes are not valid UTF-8
// (the bad sequences become U+FFFD).
ZOSERVICE_TESTS_EXPORT QString decode(const char *begin, const char *end, bool *valid);
// UTF-8 text as it stands. QString::fromUtf8 takes a U+FEFF at the very start for a byte order
// mark and drops it, but a value or a name may begin with that character.
QString fromUtf8(const char *data, int length);
ZOSERVICE_TESTS_EXPORT bool isValidUtf8(const char *begin, const char *end);

enum EscapeMode {
    ScalarEscapes, // \s \t \n \r \\ \xHH resolved; "\;" and "\," stay as written, a list reader needs them
    ListEscapes, // the same plus "\;" and "\,"
};
// Resolves escapes of a raw value. Unknown escapes are kept as written.
ZOSERVICE_TESTS_EXPORT QString unescape(QStringView raw, EscapeMode mode);
// The same; a value without escapes comes back as the same (shared) text.
ZOSERVICE_TESTS_EXPORT QString unescape(const QString &raw, EscapeMode mode);
// The same into bytes, so that "\xHH" gives back any byte (QByteArray values).
ZOSERVICE_TESTS_EXPORT QByteArray unescapeToBytes(QStringView raw, EscapeMode mode);
// The raw form of a value: backslash, control characters, blanks at either end and (when not
// null) the list separator are escaped, so that unescape() gives the value back.
ZOSERVICE_TESTS_EXPORT QString escape(QStringView value, QChar separator = QChar());
// Raw form of bytes; bytes that are not UTF-8 are written as "\xHH".
ZOSERVICE_TESTS_EXPORT QString escapeBytes(const QByteArray &value);

// $VAR and ${VAR} replaced from the environment, "$$" by a dollar sign; anything else stays.
ZOSERVICE_TESTS_EXPORT QString expandVariables(const QString &text);

enum ListInput {
    RawList, // the value as stored in the file: every escape is resolved per element
    TextList, // a value already unescaped as a scalar: only "\" + separator remains to resolve
};
// Splits at every separator not escaped by "\". An empty value is the empty list; a separator
// at the very end closes the last element instead of starting an empty one (so "a;b;" is a, b).
ZOSERVICE_TESTS_EXPORT QStringList splitList(QStringView value, QChar separator, ListInput input = RawList);
// The raw value of a list. With trailingSeparator every element is closed by the separator
// (the Desktop Entry form); without, a separator is added only when the last element is empty,
// so that splitList() gives the same elements back.
ZOSERVICE_TESTS_EXPORT QString joinList(const QStringList &elements, QChar separator, bool trailingSeparator);

// The locale suffixes to try for a localized key, best first (ll_CC@mod, ll_CC, ll@mod, ll),
// from LC_ALL, LC_MESSAGES or LANG; empty for the C and POSIX locales.
ZOSERVICE_TESTS_EXPORT QList<QByteArray> localeSuffixes();
// Looks a key (UTF-8) up in its localized variants "key[suffix]" (suffixes as localeSuffixes()
// gives them) and then plain: find(bytes, length) returns a hit or a false value. Returns the
// first hit.
template<typename Find>
auto findLocalized(const char *key, int length, const QList<QByteArray> &suffixes, Find find)
    -> decltype(find(key, length))
{
    if (!suffixes.isEmpty()) {
        // "key[" is written once; each suffix only replaces what follows it.
        QVarLengthArray<char, 128> candidate;
        candidate.resize(length + 1);
        std::memcpy(candidate.data(), key, size_t(length));
        candidate[length] = '[';
        for (const QByteArray &suffix : suffixes) {
            const int size = length + 1 + suffix.size() + 1;
            candidate.resize(size);
            std::memcpy(candidate.data() + length + 1, suffix.constData(), size_t(suffix.size()));
            candidate[size - 1] = ']';
            if (auto hit = find(candidate.constData(), size)) {
                return hit;
            }
        }
    }
    return find(key, length);
}
}

#endif

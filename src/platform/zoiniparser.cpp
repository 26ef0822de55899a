/*
 * Scans INI text line by line and converts between the escaped form stored there and the text,
 * bytes and lists a program works with. The reader hands out pointers into the caller's buffer, so
 * that buffer must stay alive and unchanged while the reader or its lines are in use.
 * ZoIni::decode turns such a range into a string, still escaped, for unescape or splitList to
 * resolve. Text and byte output share one unescaping routine, and escape, escapeBytes and joinList
 * produce the form it reads back. Variable expansion and the locale suffixes are separate helpers
 * that read the environment.
 */
#include "zoiniparser_p.h"

#include <cstdlib>
#include <cstring>

namespace
{
inline bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

const char *skipBlanks(const char *p, const char *end)
{
    while (p < end && isBlank(*p)) {
        ++p;
    }
    return p;
}

// A "\r" counts as a blank at this end only, so lines ending in "\r\n" parse like those ending in
// "\n". An all-blank range comes back empty, as end stops at begin.
const char *trimBlanksRight(const char *begin, const char *end)
{
    while (end > begin && (isBlank(end[-1]) || end[-1] == '\r')) {
        --end;
    }
    return end;
}

// Takes both letter cases; -1 marks anything else, so a bad digit cannot be mistaken for the digit
// 0.
int hexValue(QChar c)
{
    const ushort u = c.unicode();
    if (u >= '0' && u <= '9') {
        return u - '0';
    }
    if (u >= 'a' && u <= 'f') {
        return u - 'a' + 10;
    }
    if (u >= 'A' && u <= 'F') {
        return u - 'A' + 10;
    }
    return -1;
}

// Output sinks of the one unescaping routine below.
struct TextSink
{
    QString out;
    void reserve(int n) { out.reserve(n); }
    void appendChar(QChar c) { out.append(c); }
    void appendChars(QStringView s) { out.append(s); }
    // A byte from 0x80 up is no character by itself, so it becomes U+FFFD: "\xc3\xa9" gives two of
    // them as text, while ByteSink gives the two bytes of one UTF-8 character.
    void appendByte(uchar b) { out.append(QChar(b < 0x80 ? ushort(b) : ushort(QChar::ReplacementCharacter))); }
};

struct ByteSink
{
    QByteArray out;
    void reserve(int n) { out.reserve(n); }
    void appendChar(QChar c) { appendChars(QStringView(&c, 1)); }
    void appendChars(QStringView s)
    {
        // ASCII is the same in UTF-8, so such a run is copied directly and only other text goes
        // through toUtf8().
        bool ascii = true;
        for (QChar c : s) {
            if (c.unicode() >= 0x80) {
                ascii = false;
                break;
            }
        }
        if (ascii) {
            for (QChar c : s) {
                out.append(char(c.unicode()));
            }
        } else {
            out.append(s.toUtf8());
        }
    }
    void appendByte(uchar b) { out.append(char(b)); }
};

template<typename Sink>
void unescapeInto(QStringView raw, ZoIni::EscapeMode mode, Sink &sink)
{
    sink.reserve(raw.size());
    const int n = raw.size();
    // Plain text is copied in whole runs, not by character: plainStart marks where the pending run
    // begins and must move past each escape once it is handled.
    int plainStart = 0;
    int i = 0;
    while (i < n) {
        // A backslash at the very end has no partner; it stays in the plain run and is copied as
        // it is.
        if (raw.at(i) != QLatin1Char('\\') || i + 1 >= n) {
            ++i;
            continue;
        }
        sink.appendChars(raw.mid(plainStart, i - plainStart));
        const QChar c = raw.at(i + 1);
        // Both characters of an escape are used up together, so in the raw text \\n the second
        // backslash cannot start another escape: the result is a backslash and an "n".
        int consumed = 2;
        switch (c.unicode()) {
        case 's':
            sink.appendChar(QLatin1Char(' '));
            break;
        case 't':
            sink.appendChar(QLatin1Char('\t'));
            break;
        case 'n':
            sink.appendChar(QLatin1Char('\n'));
            break;
        case 'r':
            sink.appendChar(QLatin1Char('\r'));
            break;
        case '\\':
            sink.appendChar(QLatin1Char('\\'));
            break;
        case ';':
        case ',':
            if (mode == ZoIni::ListEscapes) {
                sink.appendChar(c);
            } else {
                sink.appendChars(raw.mid(i, 2));
            }
            break;
        case 'x': {
            // Exactly two hex digits are needed: "\x41" gives 4 * 16 + 1 = 65, an "A". Otherwise
            // only "\x" is copied and scanning goes on behind it, so "\x4g" stays as written.
            const int hi = i + 2 < n ? hexValue(raw.at(i + 2)) : -1;
            const int lo = i + 3 < n ? hexValue(raw.at(i + 3)) : -1;
            if (hi >= 0 && lo >= 0) {
                sink.appendByte(uchar(hi * 16 + lo));
                consumed = 4;
            } else {
                sink.appendChars(raw.mid(i, 2));
            }
            break;
        }
        default:
            // Not ours (for instance the shell quoting inside Exec): keep it for the next reader.
            sink.appendChars(raw.mid(i, 2));
            break;
        }
        i += consumed;
        plainStart = i;
    }
    sink.appendChars(raw.mid(plainStart));
}

// Writes the low eight bits, and both digits even for small values, because the reader accepts no
// fewer than two: 7 becomes "\x07".
void appendHexEscape(QString &out, uint value)
{
    static const char digits[] = "0123456789abcdef";
    out.append(QLatin1String("\\x"));
    out.append(QLatin1Char(digits[(value >> 4) & 0xf]));
    out.append(QLatin1Char(digits[value & 0xf]));
}

// Length of the valid UTF-8 sequence at p, or 0 when it is not valid.
int utf8SequenceLength(const uchar *p, const uchar *end)
{
    // The first byte is read unchecked, so p must lie before end.
    const uchar b = *p;
    if (b < 0x80) {
        return 1;
    }
    int len;
    // The smallest code point that needs a sequence of this length.
    uint min;
    uint cp;
    if ((b & 0xe0) == 0xc0) {
        len = 2;
        min = 0x80;
        cp = b & 0x1f;
    } else if ((b & 0xf0) == 0xe0) {
        len = 3;
        min = 0x800;
        cp = b & 0x0f;
    } else if ((b & 0xf8) == 0xf0) {
        len = 4;
        min = 0x10000;
        cp = b & 0x07;
    } else {
        return 0;
    }
    // Checked before the loop, so a sequence cut off by the end of the range is rejected without
    // reading past it.
    if (end - p < len) {
        return 0;
    }
    for (int k = 1; k < len; ++k) {
        if ((p[k] & 0xc0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (p[k] & 0x3f);
    }
    // Rejects overlong forms, values beyond Unicode and UTF-16 surrogates. The bytes C0 80, for
    // instance, decode to 0, below the two-byte minimum of 0x80.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return 0;
    }
    return len;
}
}

// ---------------------------------------------------------------- line reader

ZoIniLineReader::ZoIniLineReader(const QByteArray &data)
    : m_pos(data.constData())
    , m_end(data.constData() + data.size())
{
    // Left in place, the mark would belong to the first line and hide a "[" or "#" behind it.
    if (m_end - m_pos >= 3 && std::memcmp(m_pos, "\xEF\xBB\xBF", 3) == 0) {
        m_pos += 3;
    }
}

// Returns false only at the end of the buffer; a malformed line still returns true, with kind
// Invalid, so the caller can report it and go on. A line feed at the very end does not produce an
// extra blank line.
bool ZoIniLineReader::next(ZoIniLine &line)
{
    if (m_pos >= m_end) {
        return false;
    }
    const char *begin = m_pos;
    const char *eol = static_cast<const char *>(std::memchr(begin, '\n', size_t(m_end - begin)));
    const char *end = eol ? eol : m_end;
    m_pos = eol ? eol + 1 : m_end;

    // The caller may pass the same object each time, so pointers and problem of the previous line
    // are cleared first.
    line = ZoIniLine();
    line.number = ++m_number;
    line.begin = begin;
    line.end = end;

    const char *p = skipBlanks(begin, end);
    const char *contentEnd = trimBlanksRight(p, end);
    if (p == contentEnd) {
        line.kind = ZoIniLine::Blank;
        return true;
    }
    // Tested only at the first non-blank character: in "key=a # b" the "#" belongs to the value.
    if (*p == '#' || *p == ';') {
        line.kind = ZoIniLine::Comment;
        return true;
    }
    if (*p == '[') {
        // The last "]" closes the name, so names may themselves hold brackets.
        const char *close = contentEnd;
        // Without any "]" this runs back to p, which the next test reports. "[a][b]" gives the
        // single name "a][b".
        while (close > p && close[-1] != ']') {
            --close;
        }
        if (close == p + 1 || close <= p) {
            line.kind = ZoIniLine::Invalid;
            line.problem = ZoIniLine::UnterminatedGroup;
            return true;
        }
        line.nameBegin = p + 1;
        line.nameEnd = close - 1;
        if (line.nameBegin == line.nameEnd) {
            line.kind = ZoIniLine::Invalid;
            line.problem = ZoIniLine::EmptyGroupName;
            return true;
        }
        line.kind = ZoIniLine::Group;
        return true;
    }
    // The first "=" divides the line, so "a=b=c" has the key "a" and the value "b=c".
    const char *eq = static_cast<const char *>(std::memchr(p, '=', size_t(contentEnd - p)));
    if (!eq) {
        line.kind = ZoIniLine::Invalid;
        line.problem = ZoIniLine::MissingEquals;
        return true;
    }
    const char *keyEnd = eq;
    while (keyEnd > p && isBlank(keyEnd[-1])) {
        --keyEnd;
    }
    if (keyEnd == p) {
        line.kind = ZoIniLine::Invalid;
        line.problem = ZoIniLine::EmptyKey;
        return true;
    }
    line.kind = ZoIniLine::Entry;
    line.nameBegin = p;
    line.nameEnd = keyEnd;
    // For "key=" both value pointers equal contentEnd: an empty value, not a null one.
    line.valueBegin = skipBlanks(eq + 1, contentEnd);
    line.valueEnd = contentEnd;
    return true;
}

// ---------------------------------------------------------------- text

bool ZoIni::isValidUtf8(const char *begin, const char *end)
{
    const uchar *p = reinterpret_cast<const uchar *>(begin);
    const uchar *e = reinterpret_cast<const uchar *>(end);
    while (p < e) {
        // Settings files are mostly ASCII: skip eight such bytes at a time.
        while (e - p >= 8) {
            quint64 word;
            // Copied rather than read through a cast pointer, since p need not be aligned for a
            // 64-bit read. The mask then tests the top bit of all eight bytes at once.
            std::memcpy(&word, p, sizeof(word));
            if (word & Q_UINT64_C(0x8080808080808080)) {
                break;
            }
            p += 8;
        }
        // The word loop may have consumed the range exactly, leaving no byte to read.
        if (p >= e) {
            break;
        }
        if (*p < 0x80) {
            ++p;
            continue;
        }
        const int len = utf8SequenceLength(p, e);
        if (len == 0) {
            return false;
        }
        p += len;
    }
    return true;
}

// *valid is written only on failure, so the caller sets it to true beforehand and can collect the
// result of several calls in one flag.
QString ZoIni::decode(const char *begin, const char *end, bool *valid)
{
    const char *p = begin;
    while (p < end && uchar(*p) < 0x80) {
        ++p;
    }
    if (p == end) {
        return QString::fromLatin1(begin, int(end - begin));
    }
    if (!isValidUtf8(p, end)) {
        *valid = false;
    }
    return fromUtf8(begin, int(end - begin));
}

QString ZoIni::fromUtf8(const char *data, int length)
{
    QString text = QString::fromUtf8(data, length);
    // Puts back the one mark that the conversion dropped.
    if (length >= 3 && std::memcmp(data, "\xEF\xBB\xBF", 3) == 0) {
        text.prepend(QChar(0xFEFF));
    }
    return text;
}

QString ZoIni::unescape(const QString &raw, EscapeMode mode)
{
    // Most values hold no escape: hand the same text back instead of a copy.
    if (!raw.contains(QLatin1Char('\\'))) {
        return raw;
    }
    TextSink sink;
    unescapeInto(raw, mode, sink);
    return sink.out;
}

// A view has no shared string to hand back, so even text without escapes is copied here.
QString ZoIni::unescape(QStringView raw, EscapeMode mode)
{
    if (!raw.contains(QLatin1Char('\\'))) {
        return raw.toString();
    }
    TextSink sink;
    unescapeInto(raw, mode, sink);
    return sink.out;
}

// Needs no shortcut for text without escapes: the routine then passes it to the sink as one run.
QByteArray ZoIni::unescapeToBytes(QStringView raw, EscapeMode mode)
{
    ByteSink sink;
    unescapeInto(raw, mode, sink);
    return sink.out;
}

QString ZoIni::escape(QStringView value, QChar separator)
{
    QString out;
    out.reserve(value.size() + 8);
    const int n = value.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = value.at(i);
        const ushort u = c.unicode();
        if (u == '\\') {
            out.append(QLatin1String("\\\\"));
        } else if (u == '\n') {
            out.append(QLatin1String("\\n"));
        } else if (u == '\t') {
            out.append(QLatin1String("\\t"));
        } else if (u == '\r') {
            out.append(QLatin1String("\\r"));
        } else if (u < 0x20 || u == 0x7f) {
            // The remaining control characters have no short escape. The reader takes exactly two
            // digits, so a digit that follows in the value is not drawn into the escape.
            appendHexEscape(out, u);
        } else if (u == ' ' && (i == 0 || i == n - 1)) {
            // The reader trims blanks at either end of a value.
            out.append(QLatin1String("\\s"));
        } else if (!separator.isNull() && c == separator) {
            out.append(QLatin1Char('\\'));
            out.append(c);
        } else {
            out.append(c);
        }
    }
    return out;
}

// Valid UTF-8 stays readable text. One bad byte switches the whole value to the byte form, where
// the bytes of valid non-ASCII characters are written as "\xHH" too; unescapeToBytes() restores
// either form.
QString ZoIni::escapeBytes(const QByteArray &value)
{
    const char *begin = value.constData();
    const char *end = begin + value.size();
    if (isValidUtf8(begin, end)) {
        return escape(fromUtf8(value.constData(), value.size()));
    }
    QString out;
    for (const char *p = begin; p < end; ++p) {
        const uchar b = uchar(*p);
        if (b >= 0x80) {
            appendHexEscape(out, b);
        } else {
            const QChar c{ushort(b)};
            // Blanks are escaped by position within the whole value, not the single character.
            if (b == ' ' && (p == begin || p == end - 1)) {
                out.append(QLatin1String("\\s"));
            } else {
                // A single blank is both first and last in its own view, so escape() returns "\s"
                // for it; the replacement undoes that for blanks inside the value.
                out.append(escape(QStringView(&c, 1)).replace(QLatin1String("\\s"), QLatin1String(" ")));
            }
        }
    }
    return out;
}

// ---------------------------------------------------------------- paths

namespace
{
// The range test is needed because isLetterOrNumber() also accepts letters and digits of other
// scripts.
bool isNameChar(QChar c)
{
    return c == QLatin1Char('_') || (c.unicode() < 0x80 && c.isLetterOrNumber());
}
}

// One pass from left to right: inserted values are not scanned again, so a "$" inside a variable's
// value stays. An unset variable expands to nothing.
QString ZoIni::expandVariables(const QString &text)
{
    if (!text.contains(QLatin1Char('$'))) {
        return text;
    }
    QString out;
    const int n = text.size();
    int i = 0;
    while (i < n) {
        const QChar c = text.at(i);
        if (c != QLatin1Char('$') || i + 1 >= n) {
            out.append(c);
            ++i;
            continue;
        }
        const QChar next = text.at(i + 1);
        if (next == QLatin1Char('$')) {
            out.append(QLatin1Char('$'));
            i += 2;
        } else if (next == QLatin1Char('{')) {
            const int close = text.indexOf(QLatin1Char('}'), i + 2);
            // Without a closing brace the rest of the text, "${" included, is copied unchanged.
            if (close < 0) {
                out.append(text.midRef(i));
                break;
            }
            out.append(QString::fromLocal8Bit(qgetenv(text.mid(i + 2, close - i - 2).toLocal8Bit().constData())));
            i = close + 1;
        } else if (isNameChar(next)) {
            // Takes the longest run of name characters, so "$HOME/x" looks up HOME but "$HOMEx"
            // looks up HOMEx; braces set the limit explicitly.
            int j = i + 1;
            while (j < n && isNameChar(text.at(j))) {
                ++j;
            }
            out.append(QString::fromLocal8Bit(qgetenv(text.mid(i + 1, j - i - 1).toLocal8Bit().constData())));
            i = j;
        } else {
            out.append(c);
            ++i;
        }
    }
    return out;
}

// ---------------------------------------------------------------- lists

QStringList ZoIni::splitList(QStringView value, QChar separator, ListInput input)
{
    QStringList result;
    if (value.isEmpty()) {
        return result;
    }
    const int n = value.size();
    int start = 0;
    bool escaped = false; // the current element holds a backslash
    // Appends the element from start to end and clears the flag for the next one; moving start is
    // left to the loop.
    auto take = [&](int end) {
        const QStringView element = value.mid(start, end - start);
        if (!escaped) {
            result.append(element.toString());
        } else if (input == RawList) {
            result.append(unescape(element, ListEscapes));
        } else {
            QString text = element.toString();
            // Other backslashes are already plain text in this form, so only those before a
            // separator are removed.
            text.replace(QString(QLatin1Char('\\')) + separator, QString(separator));
            result.append(text);
        }
        escaped = false;
    };
    for (int i = 0; i < n; ++i) {
        const QChar c = value.at(i);
        if (c == QLatin1Char('\\')) {
            escaped = true;
            // In raw input a backslash uses up whatever follows: in a\\;b the second backslash is
            // spent and the ";" still splits. In a TextList a backslash guards only a separator
            // directly behind it.
            if (input == RawList || (i + 1 < n && value.at(i + 1) == separator)) {
                ++i;
            }
        } else if (c == separator) {
            take(i);
            start = i + 1;
        }
    }
    // After a closing separator start equals n and nothing is added, so ";" is one empty element
    // and "a;;b" is three elements.
    if (start < n) {
        take(n);
    }
    return result;
}

QString ZoIni::joinList(const QStringList &elements, QChar separator, bool trailingSeparator)
{
    QString out;
    for (int i = 0; i < elements.size(); ++i) {
        if (i > 0) {
            out.append(separator);
        }
        out.append(escape(elements.at(i), separator));
    }
    // A list of one empty string would otherwise be written as an empty value, which reads back as
    // no elements at all.
    if (!elements.isEmpty() && (trailingSeparator || elements.constLast().isEmpty())) {
        out.append(separator);
    }
    return out;
}

// ---------------------------------------------------------------- locale

namespace
{
// For "de_AT.UTF-8@euro" the result is de_AT@euro, de_AT, de@euro, de; the encoding plays no part.
QList<QByteArray> suffixesForLocale(const QByteArray &locale)
{
    QList<QByteArray> result;
    QByteArray rest = locale;
    QByteArray modifier;
    // The modifier is taken off first, because cutting at the dot would discard it along with the
    // encoding.
    const int at = rest.indexOf('@');
    if (at >= 0) {
        modifier = rest.mid(at + 1);
        rest.truncate(at);
    }
    const int dot = rest.indexOf('.');
    if (dot >= 0) {
        rest.truncate(dot);
    }
    QByteArray language = rest;
    QByteArray country;
    const int underscore = rest.indexOf('_');
    if (underscore >= 0) {
        language = rest.left(underscore);
        country = rest.mid(underscore + 1);
    }
    // Tested after the encoding is gone, so "C.UTF-8" counts as the C locale too.
    if (language.isEmpty() || language == "C" || language == "POSIX") {
        return result;
    }
    if (!country.isEmpty() && !modifier.isEmpty()) {
        result.append(language + '_' + country + '@' + modifier);
    }
    if (!country.isEmpty()) {
        result.append(language + '_' + country);
    }
    if (!modifier.isEmpty()) {
        result.append(language + '@' + modifier);
    }
    result.append(language);
    return result;
}
}

QList<QByteArray> ZoIni::localeSuffixes()
{
    // The environment is read on every call (tests and programs change the language at run
    // time); the parsed suffixes are cached per thread for as long as the value stays the same.
    const char *locale = std::getenv("LC_ALL");
    // A variable that is set but empty counts as unset and passes the choice on to the next one.
    if (!locale || !*locale) {
        locale = std::getenv("LC_MESSAGES");
    }
    if (!locale || !*locale) {
        locale = std::getenv("LANG");
    }
    if (!locale) {
        locale = "";
    }
    thread_local QByteArray cachedLocale;
    thread_local QList<QByteArray> cachedSuffixes;
    thread_local bool cached = false;
    // Compares the text, not the pointer, and cachedLocale holds its own copy, so a changed
    // environment is noticed even if getenv() returns the same address.
    if (!cached || cachedLocale != locale) {
        cachedLocale = locale;
        cachedSuffixes = suffixesForLocale(cachedLocale);
        cached = true;
    }
    return cachedSuffixes;
}

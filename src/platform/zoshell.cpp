#include "zoshell.h"

#include <QDir>

#include <pwd.h>
#include <sys/types.h>

namespace
{
bool isBlank(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\n');
}

bool isUnquotedMeta(QChar c)
{
    static const QString meta = QStringLiteral("|&;<>()`$*?[]{}");
    return meta.contains(c);
}

// The home directory for "~" (empty user) or "~user"; null when the user is unknown.
QString homeOf(const QString &user)
{
    if (user.isEmpty()) {
        return QDir::homePath();
    }
    const QByteArray name = user.toLocal8Bit();
    const struct passwd *pw = getpwnam(name.constData());
    return pw && pw->pw_dir ? QFile::decodeName(pw->pw_dir) : QString();
}

// Expands a leading "~" or "~user" of a word; the tilde part ends at the first "/".
QString expandTildeWord(const QString &word)
{
    if (!word.startsWith(QLatin1Char('~'))) {
        return word;
    }
    int slash = word.indexOf(QLatin1Char('/'));
    if (slash < 0) {
        slash = word.size();
    }
    const QString home = homeOf(word.mid(1, slash - 1));
    return home.isNull() ? word : home + word.midRef(slash);
}
}

QStringList ZoShell::splitArgs(const QString &cmd, Options flags, Errors *err)
{
    QStringList words;
    QString word;
    bool inWord = false;
    // Only an unquoted tilde at the very start of a word may be expanded, so remember
    // whether the word started with one that no quote or backslash protected.
    bool tildeCandidate = false;
    const int n = cmd.size();
    auto fail = [&](Errors why) {
        if (err) {
            *err = why;
        }
        return QStringList();
    };
    auto finishWord = [&]() {
        if (inWord) {
            words.append(tildeCandidate && (flags & TildeExpand) ? expandTildeWord(word) : word);
        }
        word.clear();
        inWord = false;
        tildeCandidate = false;
    };

    for (int i = 0; i < n; ++i) {
        const QChar c = cmd.at(i);
        if (isBlank(c)) {
            finishWord();
            continue;
        }
        if (c == QLatin1Char('\'')) {
            const int close = cmd.indexOf(QLatin1Char('\''), i + 1);
            if (close < 0) {
                return fail(BadQuoting);
            }
            word += cmd.midRef(i + 1, close - i - 1);
            inWord = true;
            i = close;
        } else if (c == QLatin1Char('"')) {
            inWord = true;
            bool closed = false;
            for (++i; i < n; ++i) {
                const QChar d = cmd.at(i);
                if (d == QLatin1Char('"')) {
                    closed = true;
                    break;
                }
                if ((flags & AbortOnMeta) && (d == QLatin1Char('$') || d == QLatin1Char('`'))) {
                    return fail(FoundMeta);
                }
                if (d == QLatin1Char('\\') && i + 1 < n) {
                    const QChar e = cmd.at(i + 1);
                    if (e == QLatin1Char('\n')) {
                        ++i;
                        continue;
                    }
                    if (e == QLatin1Char('$') || e == QLatin1Char('`') || e == QLatin1Char('"')
                        || e == QLatin1Char('\\')) {
                        word += e;
                        ++i;
                        continue;
                    }
                }
                word += d;
            }
            if (!closed) {
                return fail(BadQuoting);
            }
        } else if (c == QLatin1Char('\\')) {
            if (i + 1 >= n) {
                return fail(BadQuoting);
            }
            ++i;
            if (cmd.at(i) != QLatin1Char('\n')) {
                word += cmd.at(i);
                inWord = true;
            }
        } else {
            if (flags & AbortOnMeta) {
                if (isUnquotedMeta(c) || (!inWord && c == QLatin1Char('#'))) {
                    return fail(FoundMeta);
                }
            }
            if (!inWord && c == QLatin1Char('~')) {
                tildeCandidate = true;
            }
            word += c;
            inWord = true;
        }
    }
    finishWord();
    if (err) {
        *err = NoError;
    }
    return words;
}

QString ZoShell::quoteArg(const QString &arg)
{
    if (arg.isEmpty()) {
        return QStringLiteral("''");
    }
    // Characters that no POSIX shell reads specially anywhere in a word; "~" and "#" are
    // only special at the start, but quoting them everywhere keeps this simple and safe.
    // "=" is left out: an unquoted "NAME=value" first word is an assignment, not a command.
    static const QString safe = QStringLiteral("%+,-./:@_");
    bool plain = true;
    for (const QChar c : arg) {
        if (!(c.unicode() < 0x80 && (c.isLetterOrNumber() || safe.contains(c)))) {
            plain = false;
            break;
        }
    }
    if (plain) {
        return arg;
    }
    QString quoted = arg;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString ZoShell::joinArgs(const QStringList &args)
{
    QStringList quoted;
    quoted.reserve(args.size());
    for (const QString &a : args) {
        quoted.append(quoteArg(a));
    }
    return quoted.join(QLatin1Char(' '));
}

QString ZoShell::tildeExpand(const QString &fname)
{
    return expandTildeWord(fname);
}

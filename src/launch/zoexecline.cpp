/*
 * Turns an application's command line into argument vectors, one for each process to start. The
 * line is first cut into words made of quoted and unquoted pieces, then each word becomes a
 * template, and only then are items filled in, so the parser never sees the values put in and
 * cannot split them or take a '%' in them for a field code. A mistake travels up as a false return
 * and a text to commands(), which adds an error number and gives up the whole list. split() stops
 * after the first stage and leaves field codes as they stand.
 */
#include "zoexecline.h"

#include "zoi18n.h"
#include "zoservicelogging_p.h"
#include "zoshell.h"
#include "zostandardpaths_p.h"
#include "zotoolinvocation.h"

#include <QDir>
#include <QStandardPaths>
#include <QVector>

#include <cerrno>

namespace
{
// One stretch of an argument, inside double quotes or not.
struct Piece {
    QString text;
    // Kept because expandWord() refuses %f and %u inside quotes unless the code is the whole
    // argument.
    bool quoted = false;
};
using Word = QVector<Piece>;

// These are errors outside double quotes. The space is not among them because it separates words;
// a tab is refused, not taken as a separator.
bool isReserved(QChar c)
{
    static const QString reserved = QStringLiteral("\t\n\"'\\><~|&;$*?#()`");
    return reserved.contains(c);
}

// Inside double quotes a backslash escapes only these; before any other character it is kept, so
// "a\n" yields a, a backslash and n.
bool isQuotedEscape(QChar c)
{
    return c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\');
}

// Stops at the first mistake with its text in `error` (may be null). `words` may then hold the
// words finished so far, so callers must not use it after a false return.
bool parseWords(const QString &line, QVector<Word> *words, QString *error)
{
    auto invalid = [error](const QString &why) {
        if (error) {
            *error = why;
        }
        return false;
    };
    Word word;
    bool inWord = false;
    const int n = line.size();
    for (int i = 0; i < n; ++i) {
        const QChar c = line.at(i);
        // Runs of spaces make no empty words; an empty argument is written "" and gives a word
        // with one empty piece.
        if (c == QLatin1Char(' ')) {
            if (inWord) {
                words->append(word);
                word.clear();
                inWord = false;
            }
            continue;
        }
        inWord = true;
        if (c == QLatin1Char('"')) {
            Piece piece;
            piece.quoted = true;
            bool closed = false;
            for (++i; i < n; ++i) {
                const QChar d = line.at(i);
                if (d == QLatin1Char('"')) {
                    closed = true;
                    break;
                }
                if (d == QLatin1Char('\\') && i + 1 < n && isQuotedEscape(line.at(i + 1))) {
                    piece.text += line.at(++i);
                } else {
                    piece.text += d;
                }
            }
            if (!closed) {
                return invalid(zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "a double quote is not closed"));
            }
            word.append(piece);
            continue;
        }
        if (isReserved(c)) {
            return invalid(zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "the character '%1' must be quoted", QString(c)));
        }
        // Text after a quoted piece needs its own piece, or it would count as quoted: --x="a b"c
        // is one word of three pieces.
        if (word.isEmpty() || word.last().quoted) {
            word.append(Piece());
        }
        word.last().text += c;
    }
    if (inWord) {
        words->append(word);
    }
    if (words->isEmpty()) {
        return invalid(zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "the command line is empty"));
    }
    // Quoted text counts too. A line such as A=1 prog is rejected here instead of taking A=1 for
    // the program.
    for (const Piece &piece : words->first()) {
        if (piece.text.contains(QLatin1Char('='))) {
            return invalid(zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "the program name may not contain '='"));
        }
    }
    return true;
}

// ---- Field codes

// What an argument becomes: literal text with at most one kind of item placeholder in it, or
// one of the whole-argument codes.
struct Template {
    enum Kind {
        Text,      // literal parts around the places of the current item
        AllFiles,  // %F
        AllUrls,   // %U
        Icon,      // %i
        Nothing,   // only deprecated codes: the argument goes
    };
    Kind kind = Text;
    // For Text: literal parts and, between them, the places of the current item.
    struct Part {
        QString text;
        bool isItem = false;
    };
    QVector<Part> parts;
    // For Text: the placeholders ask for a local file (%f) rather than a URL (%u).
    bool itemIsFile = false;
    // Lets argumentVector() drop the whole argument when there is no item to put in.
    bool hasItem = false;
};

// The templates of the line and what they ask for together: hasSingle (%f, %u) without hasMulti
// (%F, %U) means one process per item, and needsFiles (%f, %F) bars items that are not local
// files.
struct Expansion {
    QVector<Template> arguments;
    bool hasSingle = false;
    bool hasMulti = false;
    bool needsFiles = false;
};

// The values of %i, %c and %k, the same for every process of one call.
struct Context {
    QString icon;
    QString name;
    QString location;
};

bool isDeprecatedCode(QChar c)
{
    return QStringLiteral("dDnNvm").contains(c);
}

// `out` must be a fresh template, since parts are appended to it; the flags in `all` add up over
// the words. After a false return `out` may be half filled.
bool expandWord(const Word &word, const Context &context, Template *out, Expansion *all, QString *error)
{
    auto invalid = [error](const QString &why) {
        if (error) {
            *error = why;
        }
        return false;
    };
    // A word that is a code alone, quoted or not, may be any code.
    const bool alone = word.size() == 1 && word.first().text.size() == 2 && word.first().text.at(0) == QLatin1Char('%');
    // %F, %U and %i are finished here. Other lone codes go on to the loop, where `alone` still
    // matters: it lets "%f" be quoted.
    if (alone) {
        const QChar code = word.first().text.at(1);
        if (code == QLatin1Char('F') || code == QLatin1Char('U')) {
            out->kind = code == QLatin1Char('F') ? Template::AllFiles : Template::AllUrls;
            all->hasMulti = true;
            all->needsFiles |= code == QLatin1Char('F');
            return true;
        }
        if (code == QLatin1Char('i')) {
            out->kind = Template::Icon;
            return true;
        }
    }
    QString text;
    // Stays true only while every piece is made of deprecated codes alone. So %d vanishes as an
    // argument, while "" and a %c with an empty name remain as empty arguments.
    bool onlyDeprecated = true;
    for (const Piece &piece : word) {
        const QString &s = piece.text;
        onlyDeprecated = onlyDeprecated && !s.isEmpty();
        for (int i = 0; i < s.size(); ++i) {
            if (s.at(i) != QLatin1Char('%')) {
                text += s.at(i);
                onlyDeprecated = false;
                continue;
            }
            if (i + 1 >= s.size()) {
                return invalid(zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "a '%' stands alone; a literal '%' is written '%%'"));
            }
            const QChar code = s.at(++i);
            onlyDeprecated = onlyDeprecated && isDeprecatedCode(code);
            if (code == QLatin1Char('%')) {
                text += code;
            } else if (code == QLatin1Char('c')) {
                text += context.name;
            } else if (code == QLatin1Char('k')) {
                text += context.location;
            } else if (code == QLatin1Char('f') || code == QLatin1Char('u')) {
                if (piece.quoted && !alone) {
                    return invalid(zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN,
                                           "the field code '%%1' stands inside a quoted argument", QString(code)));
                }
                // itemIsFile holds for the whole argument, so %f%f can be expressed but %f%u
                // cannot.
                if (out->hasItem && out->itemIsFile != (code == QLatin1Char('f'))) {
                    return invalid(zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "one argument holds both '%f' and '%u'"));
                }
                // Closes the literal text before the item: --in=%f.bak ends up as the parts --in=,
                // the item and .bak.
                out->parts.append({text, false});
                out->parts.append({QString(), true});
                text.clear();
                out->hasItem = true;
                out->itemIsFile = code == QLatin1Char('f');
                all->hasSingle = true;
                all->needsFiles |= out->itemIsFile;
            } else if (code == QLatin1Char('F') || code == QLatin1Char('U') || code == QLatin1Char('i')) {
                return invalid(zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "the field code '%%1' must stand as an argument of its own",
                                       QString(code)));
            } else if (!isDeprecatedCode(code)) {
                return invalid(zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "unknown field code '%%1'", QString(code)));
            }
        }
    }
    // The text after the last item, or the whole argument when it has none; it may be empty.
    out->parts.append({text, false});
    if (onlyDeprecated) {
        out->kind = Template::Nothing;
    }
    return true;
}

// The value of one item as the argument asks for it.
QString itemText(const QUrl &url, bool asFile)
{
    // toLocalFile() is empty for a URL that is not local, so commands() must check the items
    // before they get here. In the URL form a space in a path becomes %20.
    return asFile ? url.toLocalFile() : url.toString(QUrl::FullyEncoded);
}

// The value of %k. A relative entry path is looked up in the data directories, and stays relative
// when nothing is found.
QString absoluteLocation(const ZoService &service)
{
    const QString path = service.entryPath();
    if (path.isEmpty() || QDir::isAbsolutePath(path)) {
        return path;
    }
    const QString located = ZoStandardPaths::locate(QStandardPaths::GenericDataLocation, path);
    return located.isEmpty() ? path : located;
}

// Either pointer may be null. commands() writes to neither on success, so a caller must not read
// an old number as a new failure.
int failWith(int errorNumber, const QString &text, int *errorNumberOut, QString *errorText)
{
    if (errorNumberOut) {
        *errorNumberOut = errorNumber;
    }
    if (errorText) {
        *errorText = text;
    }
    return errorNumber;
}

// The argument vector for one process: `item` is the item of %f / %u (may be null when
// there are none), `items` those of %F / %U.
QStringList argumentVector(const Expansion &e, const Context &context, const QList<QUrl> &items, const QUrl *item)
{
    QStringList argv;
    for (const Template &t : e.arguments) {
        switch (t.kind) {
        case Template::AllFiles:
        case Template::AllUrls:
            // Without items %F and %U add nothing, not even an empty argument.
            for (const QUrl &url : items) {
                argv.append(itemText(url, t.kind == Template::AllFiles));
            }
            break;
        case Template::Nothing:
            break;
        case Template::Icon:
            // Two arguments or none, so --icon never stands without its value.
            if (!context.icon.isEmpty()) {
                argv << QStringLiteral("--icon") << context.icon;
            }
            break;
        case Template::Text:
            if (t.hasItem && !item) {
                // Without files, the argument that would hold one is dropped as a whole.
                break;
            }
            QString arg;
            for (const Template::Part &part : t.parts) {
                // `item` is not null for an item part: hasItem is set whenever such a part is
                // added, and that case without an item has left above.
                arg += part.isItem ? itemText(*item, t.itemIsFile) : part.text;
            }
            argv.append(arg);
            break;
        }
    }
    return argv;
}
}

// Joins the pieces of each word, so the quotes are gone. An empty list means an invalid line, as a
// valid one has at least one word.
QStringList ZoExecLine::split(const QString &execLine, QString *error)
{
    QVector<Word> words;
    if (!parseWords(execLine, &words, error)) {
        return QStringList();
    }
    QStringList result;
    for (const Word &word : qAsConst(words)) {
        QString text;
        for (const Piece &piece : word) {
            text += piece.text;
        }
        result.append(text);
    }
    return result;
}

QUrl ZoExecLine::urlFromText(const QString &text)
{
    // Tested before any URL parsing, so that '#', '?' or '%' in an absolute path stays part of the
    // file name.
    if (text.startsWith(QLatin1Char('/'))) {
        return QUrl::fromLocalFile(text);
    }
    // A one-letter scheme would be a drive letter elsewhere; here it is a relative path.
    const QUrl url(text);
    // A plain name such as notes.txt is a valid URL without a scheme, so validity alone does not
    // decide; it is resolved against the current directory below.
    if (url.isValid() && url.scheme().size() > 1) {
        return url;
    }
    return QUrl::fromLocalFile(QDir::current().absoluteFilePath(text));
}

// An empty list always means failure, since a valid line gives at least one command even without
// `urls`.
QList<ZoLaunchCommand> ZoExecLine::commands(const ZoServicePtr &service, const QList<QUrl> &urls, int *errorNumber,
                                             QString *errorText)
{
    QList<ZoLaunchCommand> result;
    if (!service) {
        failWith(ENOENT, zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "No such application."), errorNumber, errorText);
        return result;
    }
    const QString serviceName = service->name().isEmpty() ? service->entryPath() : service->name();
    const QString execLine = service->exec();

    QVector<Word> words;
    QString why;
    Context context{service->icon(), service->name(), absoluteLocation(*service)};
    Expansion e;
    bool valid = parseWords(execLine, &words, &why);
    for (int i = 0; valid && i < words.size(); ++i) {
        Template t;
        valid = expandWord(words.at(i), context, &t, &e, &why);
        e.arguments.append(t);
    }
    // parseWords() guarantees a first word. A leading %c passes as text here; if the name is
    // empty, the check of each vector below catches it.
    if (valid && (e.arguments.first().kind != Template::Text || e.arguments.first().hasItem)) {
        valid = false;
        why = zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "the command line does not start with a program");
    }
    if (!valid) {
        failWith(ENOEXEC, zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "The command line \"%1\" of \"%2\" is invalid: %3.", execLine, serviceName, why),
                 errorNumber, errorText);
        return result;
    }

    // Only files that the program can read itself may go where it asks for files.
    if (e.needsFiles) {
        // One item that is not local fails the whole call before any command is built, even if
        // other arguments ask for URLs.
        for (const QUrl &url : urls) {
            if (!url.isLocalFile()) {
                failWith(EPROTONOSUPPORT,
                         zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "\"%1\" can only open local files, not \"%2\".", serviceName,
                                 url.toDisplayString()),
                         errorNumber, errorText);
                return result;
            }
        }
    }

    QVector<QStringList> vectors;
    // With %f and two items, two processes start. If %F or %U is there as well, one process gets
    // all items and %f takes the first. A line without item codes starts once, whatever `urls`
    // holds.
    if (!urls.isEmpty() && e.hasSingle && !e.hasMulti) {
        for (const QUrl &url : urls) {
            vectors.append(argumentVector(e, context, urls, &url));
        }
    } else {
        vectors.append(argumentVector(e, context, urls, urls.isEmpty() ? nullptr : &urls.first()));
    }

    for (const QStringList &argv : qAsConst(vectors)) {
        // The program can still be empty here, from a first word "" for instance.
        if (argv.isEmpty() || argv.first().isEmpty()) {
            failWith(ENOEXEC, zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "The command line \"%1\" of \"%2\" names no program.", execLine, serviceName),
                     errorNumber, errorText);
            return QList<ZoLaunchCommand>();
        }
        ZoLaunchCommand command;
        command.workingDirectory = service->workingDirectory();
        if (service->terminal()) {
            // The terminal is asked for with the whole vector joined into one line. Its own
            // command is split by ZoShell and does not pass through the field code stage.
            const ZoServicePtr terminal =
                ZoToolInvocation::terminalApplication(ZoShell::joinArgs(argv), command.workingDirectory);
            const QStringList terminalArgv = terminal ? ZoShell::splitArgs(terminal->exec()) : QStringList();
            if (terminalArgv.isEmpty()) {
                failWith(ENOENT, zoi18nd(ZOSERVICE_TRANSLATION_DOMAIN, "Unable to determine the default terminal"), errorNumber,
                         errorText);
                // Commands already built for earlier items are given up too: the caller gets all
                // or none.
                return QList<ZoLaunchCommand>();
            }
            command.program = terminalArgv.first();
            command.arguments = terminalArgv.mid(1);
            // A directory set by the terminal service replaces that of the application.
            if (!terminal->workingDirectory().isEmpty()) {
                command.workingDirectory = terminal->workingDirectory();
            }
        } else {
            command.program = argv.first();
            command.arguments = argv.mid(1);
        }
        result.append(command);
    }
    return result;
}

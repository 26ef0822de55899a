// The small helpers of the platform layer: shell words, macros, messages, translation,
// plugin names.
#include "zoi18n.h"
#include "zomacroexpander.h"
#include "zomessage.h"
#include "zopluginname.h"
#include "zoshell.h"
#include "zotestenvironment.h"

#include <QDataStream>
#include <QDir>
#include <QtTest>

#include <clocale>
#include <map>

// Qt Test stores column values in QVariant, so both flag types have to be known to the meta-type
// system before splitArgsErrors_data() can use them as columns.
Q_DECLARE_METATYPE(ZoShell::Errors)
Q_DECLARE_METATYPE(ZoShell::Options)

namespace
{
QStringList words(std::initializer_list<const char *> list)
{
    QStringList result;
    for (const char *w : list) {
        result.append(QString::fromUtf8(w));
    }
    return result;
}

// A gettext catalog (.mo) with the given translations, written by hand so the test needs no
// gettext tools. Without a hash table gettext binary-searches the originals, so they are
// sorted; the empty original is the header that declares UTF-8.
QByteArray moFile(std::map<QByteArray, QByteArray> messages)
{
    // The map is taken by value so the header can be added here. Its empty key sorts before every
    // other, and std::map keeps the remaining originals in the order the binary search needs.
    messages[QByteArray()] = "Content-Type: text/plain; charset=UTF-8\n";
    constexpr quint32 magic = 0x950412de;
    constexpr quint32 headerSize = 7 * 4;
    constexpr quint32 pairSize = 8;
    const quint32 n = quint32(messages.size());
    const quint32 originalsTable = headerSize;
    const quint32 translationsTable = originalsTable + n * pairSize;
    // Strings start behind both tables. With three messages and the header n is 4, so the
    // originals' table is at 28, the translations' table at 28 + 32 = 60 and the first string at
    // 60 + 32 = 92.
    quint32 stringPos = translationsTable + n * pairSize;

    QByteArray strings;
    QVector<QPair<quint32, quint32>> originals, translations;
    for (const auto &m : messages) {
        // The length leaves out the terminating zero, which is appended to the data all the same.
        // Offsets count from the start of the file: the empty header key sits at 92, so the next
        // original begins at 93.
        originals.append({quint32(m.first.size()), stringPos + quint32(strings.size())});
        strings += m.first + '\0';
    }
    for (const auto &m : messages) {
        translations.append({quint32(m.second.size()), stringPos + quint32(strings.size())});
        strings += m.second + '\0';
    }
    QByteArray out;
    QDataStream s(&out, QIODevice::WriteOnly);
    s.setByteOrder(QDataStream::LittleEndian);
    // The fields must be written in just this order. The zero after the two table offsets is the
    // hash table's size, which makes gettext fall back to searching the sorted originals.
    s << magic << quint32(0) << n << originalsTable << translationsTable << quint32(0) << stringPos;
    for (const auto &p : qAsConst(originals)) {
        s << p.first << p.second;
    }
    for (const auto &p : qAsConst(translations)) {
        s << p.first << p.second;
    }
    // Appended directly, because streaming a QByteArray would put a length in front of it and
    // shift every string from its recorded offset.
    out += strings;
    return out;
}
}

class ZoShellTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void splitArgs_data();
    void splitArgs();
    void splitArgsErrors_data();
    void splitArgsErrors();
    void splitArgsTilde();
    void quoteArgRoundTrip_data();
    void quoteArgRoundTrip();
    void tildeExpand();
    void expandMacros_data();
    void expandMacros();
    void messageHandler();
    void localizedStringSubstitution_data();
    void localizedStringSubstitution();
    void translationThroughGettext();
    void pluginName();
};

void ZoShellTest::splitArgs_data()
{
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("blanks separate") << QStringLiteral("  a \t b\nc  ") << words({"a", "b", "c"});
    QTest::newRow("empty") << QString() << QStringList();
    QTest::newRow("single quotes literal") << QStringLiteral("'a \"b\" \\c $d'") << words({"a \"b\" \\c $d"});
    // Inside double quotes a backslash escapes only a few characters, among them the quote, the
    // backslash, the dollar sign and the backquote. The next row shows that before others, such as
    // n, it remains in the word.
    QTest::newRow("double quote escapes") << QString::fromUtf8(R"("a \"b\" \\ \$x \`y")") << words({"a \"b\" \\ $x `y"});
    QTest::newRow("double quote keeps other backslashes") << QString::fromUtf8(R"("a\nb\c")") << words({"a\\nb\\c"});
    QTest::newRow("backslash outside quotes") << QString::fromUtf8(R"(a\ b \"c\" \\)") << words({"a b", "\"c\"", "\\"});
    QTest::newRow("line continuation") << QStringLiteral("ab\\\ncd \"ef\\\ngh\"") << words({"abcd", "efgh"});
    // A word ends at an unquoted blank, not at a closing quote. The plain a, the quoted part, the
    // double-quoted part and the f are joined into one word.
    QTest::newRow("adjacent parts make one word") << QString::fromUtf8(R"(a'b c'"d e"f)") << words({"ab cd ef"});
    // Quotes create a word even when nothing is between them, whereas a run of blanks creates
    // none. Without this an empty argument would vanish from a command line.
    QTest::newRow("empty quoted words kept") << QStringLiteral("'' \"\" x") << words({"", "", "x"});
    QTest::newRow("single quote inside double") << QString::fromUtf8(R"("it's")") << words({"it's"});
    QTest::newRow("meta characters literal by default") << QStringLiteral("a|b $HOME #c") << words({"a|b", "$HOME", "#c"});
    QTest::newRow("exec line") << QStringLiteral("zomail --composer -s %s -- %t") << words({"zomail", "--composer", "-s", "%s", "--", "%t"});
}

void ZoShellTest::splitArgs()
{
    QFETCH(QString, cmd);
    QFETCH(QStringList, expected);
    // Starts out as an error on purpose: finding NoError afterwards proves that a successful split
    // overwrites the caller's variable. The last call leaves the pointer out, which must give the
    // same words.
    ZoShell::Errors err = ZoShell::FoundMeta;
    QCOMPARE(ZoShell::splitArgs(cmd, ZoShell::NoOptions, &err), expected);
    QCOMPARE(err, ZoShell::NoError);
    QCOMPARE(ZoShell::splitArgs(cmd), expected);
}

void ZoShellTest::splitArgsErrors_data()
{
    QTest::addColumn<QString>("cmd");
    QTest::addColumn<ZoShell::Options>("options");
    QTest::addColumn<ZoShell::Errors>("expected");
    const ZoShell::Options none = ZoShell::NoOptions;
    const ZoShell::Options meta = ZoShell::AbortOnMeta;
    QTest::newRow("open single quote") << QStringLiteral("a 'b c") << none << ZoShell::BadQuoting;
    QTest::newRow("open double quote") << QStringLiteral("a \"b c") << none << ZoShell::BadQuoting;
    // The backslash makes the second quote part of the text, so the string is still open when the
    // input ends.
    QTest::newRow("escaped closing quote") << QString::fromUtf8(R"("a\")") << none << ZoShell::BadQuoting;
    QTest::newRow("trailing backslash") << QStringLiteral("a \\") << none << ZoShell::BadQuoting;
    QTest::newRow("pipe") << QStringLiteral("a | b") << meta << ZoShell::FoundMeta;
    QTest::newRow("variable") << QStringLiteral("echo $HOME") << meta << ZoShell::FoundMeta;
    // Double quotes do not stop a shell from expanding variables, so the dollar sign counts as a
    // meta character here too. Single quotes or a backslash would make it literal.
    QTest::newRow("variable in double quotes") << QStringLiteral("echo \"$HOME\"") << meta << ZoShell::FoundMeta;
    QTest::newRow("glob") << QStringLiteral("ls *.txt") << meta << ZoShell::FoundMeta;
    QTest::newRow("comment") << QStringLiteral("a #b") << meta << ZoShell::FoundMeta;
}

void ZoShellTest::splitArgsErrors()
{
    QFETCH(QString, cmd);
    QFETCH(ZoShell::Options, options);
    QFETCH(ZoShell::Errors, expected);
    ZoShell::Errors err = ZoShell::NoError;
    // On an error the whole result is empty. The words read before the bad spot, such as a in most
    // of the rows, are not returned.
    QCOMPARE(ZoShell::splitArgs(cmd, options, &err), QStringList());
    QCOMPARE(err, expected);
}

void ZoShellTest::splitArgsTilde()
{
    ZoTestEnvironment env;
    const QString home = QDir::homePath();
    ZoShell::Errors err;
    // Only an unquoted tilde at the start of a word is expanded. The quoted one, the one after a
    // and the escaped one come out as plain characters.
    QCOMPARE(ZoShell::splitArgs(QStringLiteral("~ ~/x '~/y' a~ \\~"), ZoShell::TildeExpand, &err),
             QStringList({home, home + QLatin1String("/x"), QStringLiteral("~/y"), QStringLiteral("a~"),
                          QStringLiteral("~")}));
    // Quoted meta characters are harmless even when meta characters abort.
    QCOMPARE(ZoShell::splitArgs(QStringLiteral("a '|' \"*\" \\$"), ZoShell::AbortOnMeta, &err),
             words({"a", "|", "*", "$"}));
    QCOMPARE(err, ZoShell::NoError);
}

void ZoShellTest::quoteArgRoundTrip_data()
{
    QTest::addColumn<QString>("arg");
    QTest::addColumn<QString>("quoted");
    QTest::newRow("plain") << QStringLiteral("/usr/bin/zo-term_2.0") << QStringLiteral("/usr/bin/zo-term_2.0");
    // An empty argument needs the quotes, since otherwise the word would disappear when the line
    // is split again.
    QTest::newRow("empty") << QString() << QStringLiteral("''");
    QTest::newRow("space") << QStringLiteral("/tmp/my dir") << QStringLiteral("'/tmp/my dir'");
    // A single quote cannot be escaped inside single quotes. The string is closed after it, an
    // escaped quote follows, and a new string is opened for the s.
    QTest::newRow("single quote") << QStringLiteral("it's") << QString::fromUtf8(R"('it'\''s')");
    QTest::newRow("meta") << QStringLiteral("$(rm -rf ~);`x`") << QStringLiteral("'$(rm -rf ~);`x`'");
    QTest::newRow("backslash and double quote") << QString::fromUtf8(R"(a\"b)") << QString::fromUtf8(R"('a\"b')");
    QTest::newRow("assignment-like") << QStringLiteral("A=b") << QStringLiteral("'A=b'");
    QTest::newRow("leading tilde") << QStringLiteral("~/x") << QStringLiteral("'~/x'");
    QTest::newRow("non-ASCII") << QStringLiteral("Bilder Ü") << QStringLiteral("'Bilder Ü'");
    QTest::newRow("newline") << QStringLiteral("a\nb") << QStringLiteral("'a\nb'");
}

void ZoShellTest::quoteArgRoundTrip()
{
    QFETCH(QString, arg);
    QFETCH(QString, quoted);
    QCOMPARE(ZoShell::quoteArg(arg), quoted);
    ZoShell::Errors err;
    // With AbortOnMeta any special character that quoting left exposed would give an empty list,
    // so this checks more than the round trip of the text.
    QCOMPARE(ZoShell::splitArgs(ZoShell::quoteArg(arg), ZoShell::AbortOnMeta, &err), QStringList(arg));
    const QStringList three({arg, QStringLiteral("x y"), arg});
    // The same argument stands first and last, which shows that it neither runs into its neighbour
    // nor loses anything at the ends of the line.
    QCOMPARE(ZoShell::splitArgs(ZoShell::joinArgs(three)), three);
}

void ZoShellTest::tildeExpand()
{
    ZoTestEnvironment env;
    const QString home = QDir::homePath();
    QCOMPARE(home, env.homeDir());
    QCOMPARE(ZoShell::tildeExpand(QStringLiteral("~")), home);
    QCOMPARE(ZoShell::tildeExpand(QStringLiteral("~/Documents")), home + QLatin1String("/Documents"));
    // Takes root's home directory from the system's user data, so the test expects it to be /root.
    // An unknown user, as in the next line, leaves the text untouched.
    QCOMPARE(ZoShell::tildeExpand(QStringLiteral("~root/x")), QStringLiteral("/root/x"));
    QCOMPARE(ZoShell::tildeExpand(QStringLiteral("~no-such-user-zo/x")), QStringLiteral("~no-such-user-zo/x"));
    QCOMPARE(ZoShell::tildeExpand(QStringLiteral("/a/~/b")), QStringLiteral("/a/~/b"));
    QCOMPARE(ZoShell::tildeExpand(QString()), QString());
}

void ZoShellTest::expandMacros_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("keys") << QStringLiteral("-s %s -t %t") << QStringLiteral("-s Hello -t a@b");
    QTest::newRow("doubled escape") << QStringLiteral("100%% %s") << QStringLiteral("100% Hello");
    // Neither a letter without a replacement nor an escape character at the end of the text is an
    // error; both are copied as they stand.
    QTest::newRow("unknown key kept") << QStringLiteral("%x %") << QStringLiteral("%x %");
    // The replacement itself contains %s, for which the map has a value. It has to survive, so the
    // text is expanded in a single pass and inserted text is not scanned.
    QTest::newRow("replacement not expanded again") << QStringLiteral("%u") << QStringLiteral("mailto:x?subject=%s");
    // A key mapped to an empty string is known and disappears, unlike the unknown %x above, which
    // stays.
    QTest::newRow("empty replacement") << QStringLiteral("[%e]") << QStringLiteral("[]");
}

void ZoShellTest::expandMacros()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    const QHash<QChar, QString> map{{QLatin1Char('s'), QStringLiteral("Hello")},
                                    {QLatin1Char('t'), QStringLiteral("a@b")},
                                    {QLatin1Char('u'), QStringLiteral("mailto:x?subject=%s")},
                                    {QLatin1Char('e'), QString()}};
    QCOMPARE(ZoMacroExpander::expandMacros(text, map), expected);
}

void ZoShellTest::messageHandler()
{
    QList<std::tuple<ZoMessage::MessageType, QString, QString>> seen;
    // The handler refers to a local list, so it has to be removed before this function returns.
    ZoMessage::setMessageHandler([&seen](ZoMessage::MessageType type, const QString &text, const QString &caption) {
        seen.append({type, text, caption});
    });
    ZoMessage::message(ZoMessage::Error, QStringLiteral("Could not launch"), QStringLiteral("Browser"));
    // An empty Handler takes the installed one away and brings back the default output.
    ZoMessage::setMessageHandler(ZoMessage::Handler());
    QCOMPARE(seen.size(), 1);
    QCOMPARE(std::get<0>(seen.first()), ZoMessage::Error);
    QCOMPARE(std::get<1>(seen.first()), QStringLiteral("Could not launch"));
    QCOMPARE(std::get<2>(seen.first()), QStringLiteral("Browser"));
    // Back on standard error: the handler is not called any more.
    ZoMessage::message(ZoMessage::Error, QStringLiteral("to stderr"));
    QCOMPARE(seen.size(), 1);
}

void ZoShellTest::localizedStringSubstitution_data()
{
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("expected");
    const char *domain = ZOSERVICE_TRANSLATION_DOMAIN;
    QTest::newRow("one argument") << zoi18nd(domain, "The service '%1' provides no library", QStringLiteral("/a.desktop"))
                                  << QStringLiteral("The service '/a.desktop' provides no library");
    // Replacing one placeholder after the other would first give "%2 and %2" and then "b and b".
    // Arguments therefore must not be searched for placeholders.
    QTest::newRow("argument holding a placeholder") << zoi18nd(domain, "%1 and %2", QStringLiteral("%2"), QStringLiteral("b"))
                                                    << QStringLiteral("%2 and b");
    QTest::newRow("reordered") << zoi18nd(domain, "%2-%1", 1, 2) << QStringLiteral("2-1");
    QTest::newRow("missing argument left") << zoi18nd(domain, "%1 %3", QStringLiteral("a")) << QStringLiteral("a %3");
    // The longest number is taken, so %10 is the tenth argument and not the first followed by a 0.
    // At the end %1 becomes 1, and %0 stays because numbering starts at 1.
    QTest::newRow("two digits") << zoki18nd(domain, "%10|%1%0").subs(1).subs(2).subs(3).subs(4).subs(5).subs(6).subs(7).subs(8).subs(9).subs(10).toString()
                                << QStringLiteral("10|1%0");
    // A positive width pads on the left, so 7 in width 3 gets two blanks in front. A negative
    // width pads on the right: 255 in base 16 is ff, followed by two blanks to fill 4.
    QTest::newRow("padding and bases") << zoki18nd(domain, "[%1][%2][%3]").subs(7, 3).subs(255, -4, 16).subs(QChar(0x263A)).toString()
                                       << QStringLiteral("[  7][ff  ][\u263A]");
    QTest::newRow("nested") << zoki18nd(domain, "Error: %1").subs(zoki18nd(domain, "in %1").subs(QStringLiteral("x"))).toString()
                            << QStringLiteral("Error: in x");
    // A default-constructed string has no text to put the argument into. The result is empty and
    // the argument is ignored.
    QTest::newRow("no text") << ZoLocalizedString().subs(1).toString() << QString();
}

void ZoShellTest::localizedStringSubstitution()
{
    QFETCH(QString, result);
    QFETCH(QString, expected);
    QCOMPARE(result, expected);
}

void ZoShellTest::translationThroughGettext()
{
    ZoTestEnvironment env;
    // The catalog lies in the user's data directory, where the domain's binding finds it.
    env.writeFile(QStringLiteral("home/.local/share/locale/de/LC_MESSAGES/zotestdomain.mo"),
                  moFile({{"Could not open %1", "Konnte %1 nicht öffnen"},
                          {QByteArray("menu\004Open"), "Öffnen (Menü)"},
                          {"Open", "Öffnen"}}));
    // gettext honours LANGUAGE under any locale but plain "C"; C.UTF-8 exists everywhere.
    env.setEnv("LC_ALL", "C.UTF-8");
    env.setEnv("LANGUAGE", "de");
    // Copied into a std::string because a later setlocale() call may overwrite the buffer behind
    // the returned pointer. Both variables above must be set first, as the call with "" reads the
    // environment.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "")) {
        QSKIP("no C.UTF-8 locale on this system");
    }
    // All translations are fetched before the locale is put back, and the comparisons come only
    // after that. A failing QCOMPARE returns at once and would otherwise leave the changed locale
    // to the tests that follow.
    const QString translated = zoi18nd("zotestdomain", "Could not open %1", QStringLiteral("/x"));
    const QString withContext = zoi18ndc("zotestdomain", "menu", "Open");
    const QString plain = zoi18nd("zotestdomain", "Open");
    const QString untranslated = zoi18nd("zotestdomain", "Not in the catalog");
    const QString unknownContext = zoi18ndc("zotestdomain", "toolbar", "Open");
    std::setlocale(LC_ALL, previous.c_str());

    QCOMPARE(translated, QStringLiteral("Konnte /x nicht öffnen"));
    QCOMPARE(withContext, QStringLiteral("Öffnen (Menü)"));
    QCOMPARE(plain, QStringLiteral("Öffnen"));
    QCOMPARE(untranslated, QStringLiteral("Not in the catalog"));
    // A context that is not in the catalog gives back the source text without the context. It does
    // not fall back on the translation of the plain Open.
    QCOMPARE(unknownContext, QStringLiteral("Open"));
}

void ZoShellTest::pluginName()
{
    const ZoPluginName library(QStringLiteral("zoplugin_thing"));
    QVERIFY(library.isValid());
    QVERIFY(!library.isError());
    QCOMPARE(library.name(), QStringLiteral("zoplugin_thing"));
    QVERIFY(library.errorString().isEmpty());

    const ZoPluginName error = ZoPluginName::fromErrorString(QStringLiteral("The provided service is not valid"));
    QVERIFY(!error.isValid());
    QVERIFY(error.isError());
    QVERIFY(error.name().isEmpty());
    QCOMPARE(error.errorString(), QStringLiteral("The provided service is not valid"));
    // Both hold the same text, once as an error and once as a library name. Comparing therefore
    // has to include the kind, not just the string.
    QVERIFY(error != ZoPluginName(error.errorString()));

    // A default-constructed name is a third state, neither valid nor an error, so callers cannot
    // conclude one from the absence of the other.
    QVERIFY(!ZoPluginName().isValid());
    QVERIFY(!ZoPluginName().isError());
}

ZO_ISOLATED_TEST_MAIN(ZoShellTest)
#include "tst_zoshell.moc"

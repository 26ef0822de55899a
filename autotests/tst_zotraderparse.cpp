// Scanning and parsing of constraint queries: the trees built, the reports on errors, the
// depth limit, hostile inputs and parsing in several threads at once.
#include "zotestenvironment.h"

#include "zotraderconstraint_p.h"
#include "zotraderparse_p.h"

#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>
#include <unistd.h>

using namespace ZoTraderParse;

namespace
{

// Records every message (category, level, text) and passes it on to QtTest's handler, so that
// QTest::ignoreMessage keeps working and a missing or extra report is still seen.
class MessageLog
{
public:
    enum Mode { Forward, Swallow };
    // Makes this object the one the static handler writes to. The lock is held until m_previous is
    // assigned, so a message from another thread cannot read that member too early. Since the
    // destructor sets s_current to null and not to an earlier log, only one log may exist at a
    // time.
    explicit MessageLog(Mode mode = Forward)
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        s_current = this;
        m_mode = mode;
        m_previous = qInstallMessageHandler(&MessageLog::handler);
    }
    ~MessageLog()
    {
        // The handler goes first, so that new messages no longer come here; a call that is already
        // on its way then finds s_current null and returns.
        qInstallMessageHandler(m_previous);
        std::lock_guard<std::mutex> lock(s_mutex);
        s_current = nullptr;
    }
    QStringList messages() const
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        return m_messages;
    }

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
    {
        // Only picked up under the lock and called after its release, so the earlier handler never
        // runs while the mutex is held and cannot block messages() or a report from another
        // thread.
        QtMessageHandler previous = nullptr;
        {
            std::lock_guard<std::mutex> lock(s_mutex);
            if (!s_current) {
                return;
            }
            const char *level = type == QtWarningMsg ? "warning" : type == QtDebugMsg ? "debug" : "other";
            s_current->m_messages << QString::fromLatin1(context.category) + QLatin1Char('/') + QLatin1String(level)
                    + QLatin1String(": ") + text;
            if (s_current->m_mode == Forward) {
                previous = s_current->m_previous;
            }
        }
        if (previous) {
            previous(type, context, text);
        }
    }

    // A standard mutex and standard threads below, so that ThreadSanitizer sees the ordering.
    static std::mutex s_mutex;
    static MessageLog *s_current;
    Mode m_mode = Forward;
    QtMessageHandler m_previous = nullptr;
    QStringList m_messages;
};

std::mutex MessageLog::s_mutex;
MessageLog *MessageLog::s_current = nullptr;

// Redirects the process's standard output into a temporary file while it lives.
class StdoutCapture
{
public:
    StdoutCapture()
    {
        // Text that is still buffered belongs to the real output; without this flush it would be
        // written to the temporary file later.
        std::fflush(stdout);
        // dup2 closes what the descriptor referred to, so this duplicate is the way back to the
        // real output.
        m_saved = ::dup(STDOUT_FILENO);
        m_file = std::tmpfile();
        ::dup2(::fileno(m_file), STDOUT_FILENO);
    }
    // A failed QCOMPARE returns from the test at once; the destructor then still gives standard
    // output back, or QtTest's later results would end up in the temporary file.
    ~StdoutCapture()
    {
        take();
    }
    // Ends the capture and returns the text. A null m_file marks a capture that is over, so the
    // destructor's later call neither restores twice nor reads a closed file.
    QByteArray take()
    {
        if (!m_file) {
            return m_text;
        }
        // Text printed through stdio may still be in its buffer; it has to be written out while
        // the descriptor points at the file.
        std::fflush(stdout);
        ::dup2(m_saved, STDOUT_FILENO);
        ::close(m_saved);
        // Writes through the duplicated descriptor share the file's offset and leave it at the
        // end, so reading has to start over.
        std::rewind(m_file);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0) {
            m_text.append(buffer, int(n));
        }
        std::fclose(m_file);
        m_file = nullptr;
        return m_text;
    }

private:
    int m_saved = -1;
    FILE *m_file = nullptr;
    QByteArray m_text;
};

// The report the parser gives for `query`, as the log shows it.
QString parseReport(const QString &query, const QString &report)
{
    QString quoted;
    // Streaming the UTF-8 bytes, not the QString, gives the same quoting as the parser's report: a
    // byte such as 0xC3 comes out as \xC3. nospace() keeps a blank from following the closing
    // quote.
    QDebug(&quoted).nospace() << query.toUtf8();
    return QLatin1String("Parsing ") + quoted + QLatin1String(" gave: ") + report;
}

QString parsed(const QString &query)
{
    return treeToString(parseQuery(query).data());
}

QString repeated(const char *piece, int count)
{
    return QString::fromLatin1(piece).repeated(count);
}

QString nested(int depth)
{
    return repeated("(", depth) + QLatin1String("a") + repeated(")", depth);
}

} // namespace

class ZoTraderParseTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Each row gives the expected tree in treeToString()'s notation, where cs and ci mean
    // case-sensitive and case-insensitive. A report and a tree can come together: when an error
    // follows a complete query, the part before it is kept, as in a == 1 ). When the error strikes
    // earlier, the tree is null.
    void parse_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("tree");
        QTest::addColumn<QString>("report"); // empty: no report expected
        QTest::addColumn<QByteArray>("output"); // what the scanner prints to standard output

        const QString none;
        const QString syntax = QStringLiteral("syntax error");
        auto row = [](const char *name, const QString &query, const char *tree, const QString &report,
                      const QByteArray &output = QByteArray()) {
            QTest::newRow(name) << query << QString::fromUtf8(tree) << report << output;
        };
        auto q = [](const char *text) {
            return QString::fromUtf8(text);
        };

        // Empty input is not an error.
        row("empty", q(""), "null", none);
        row("only whitespace", q(" \t\n "), "null", none);
        // Bytes the scanner does not know are printed to standard output and skipped. They cause
        // no parse error of their own, so what is left here is empty input.
        row("only unrecognized bytes", q("_&|"), "null", none,
            "Unrecognized character: _\nUnrecognized character: &\nUnrecognized character: |\n");

        // Grouping and precedence.
        row("or groups to the right", q("a or b or c"), "OR(ID(a), OR(ID(b), ID(c)))", none);
        row("and groups to the right", q("a and b and c"), "AND(ID(a), AND(ID(b), ID(c)))", none);
        row("and binds tighter than or", q("a or b and c or d"), "OR(ID(a), OR(AND(ID(b), ID(c)), ID(d)))", none);
        row("comparison binds tighter than and", q("a == 1 and b != 2"),
            "AND(CMP(ID(a), ==, NUM(1)), CMP(ID(b), !=, NUM(2)))", none);
        row("every comparison operator", q("a >= 1 or a <= 2 or a < 3 or a > 4 or a =~ 5 or a !~ 6"),
            "OR(CMP(ID(a), >=, NUM(1)), OR(CMP(ID(a), <=, NUM(2)), OR(CMP(ID(a), <, NUM(3)), "
            "OR(CMP(ID(a), >, NUM(4)), OR(CMP(ID(a), =~, NUM(5)), CMP(ID(a), !~, NUM(6)))))))",
            none);
        row("operators need no spaces", q("a<=b"), "CMP(ID(a), <=, ID(b))", none);
        // After a == 1 the query could end, so that comparison survives; the second == is the
        // error.
        row("comparisons do not chain", q("a == 1 == 2"), "CMP(ID(a), ==, NUM(1))", syntax);
        row("membership binds tighter than comparison", q("a in b == c"), "CMP(IN(ID(a), ID(b), cs), ==, ID(c))", none);
        row("membership takes a match chain", q("a ~ b in c"), "IN(MATCH(ID(a), ID(b), cs), ID(c), cs)", none);
        row("membership kinds", q("a ~in b or a subin c or a ~subin d"),
            "OR(IN(ID(a), ID(b), ci), OR(IN(ID(a), ID(c), cs), IN(ID(a), ID(d), ci)))", none);
        row("membership does not chain", q("a in b in c"), "IN(ID(a), ID(b), cs)", syntax);
        // The right side of in must be a name. The error comes before the membership is complete,
        // so the tree is null and not NUM(1).
        row("membership of a literal", q("1 in 'x'"), "null", syntax);
        row("membership of parentheses", q("1 in (Foo)"), "null", syntax);
        row("match chain groups to the left", q("a ~ b ~~ c subseq d ~subseq e"),
            "SUBSEQ(SUBSEQ(MATCH(MATCH(ID(a), ID(b), cs), ID(c), ci), ID(d), cs), ID(e), ci)", none);
        // A match with ~ or ~~ takes no further ~ after it, while the row above shows that ~~ and
        // subseq may follow.
        row("tilde cannot follow tilde", q("a ~ b ~ c"), "MATCH(ID(a), ID(b), cs)", syntax);
        row("tilde cannot follow ~~", q("a ~~ b ~ c"), "MATCH(ID(a), ID(b), ci)", syntax);
        row("sums bind tighter than matches", q("a + b ~ c - d"),
            "MATCH(CALC(ID(a), +, ID(b)), CALC(ID(c), -, ID(d)), cs)", none);
        row("sums group to the left", q("a - b - c"), "CALC(CALC(ID(a), -, ID(b)), -, ID(c))", none);
        row("products bind tighter than sums", q("a + b * c / d"),
            "CALC(ID(a), +, CALC(CALC(ID(b), *, ID(c)), /, ID(d)))", none);
        // not reaches only the single operand next to it, so this is (not a) == b; negating the
        // comparison takes parentheses.
        row("not takes one primary", q("not a == b"), "CMP(NOT(ID(a)), ==, ID(b))", none);
        row("not not", q("not not a"), "null", syntax);
        row("not over parentheses", q("not (a == b)"), "NOT(BRACKETS(CMP(ID(a), ==, ID(b))))", none);
        row("not exist", q("not exist Foo"), "NOT(EXIST(Foo))", none);
        row("parentheses hold an or", q("(a or b) and c"), "AND(BRACKETS(OR(ID(a), ID(b))), ID(c))", none);
        row("nested parentheses", q("((a))"), "BRACKETS(BRACKETS(ID(a)))", none);
        row("max and min", q("max Weight > min [X-Rank]"), "CMP(MAX(Weight), >, MIN(X-Rank))", none);

        // Operands that need a name, and operators without an operand.
        row("exist of parentheses", q("exist (Foo)"), "null", syntax);
        row("max of a literal", q("max 3"), "null", syntax);
        row("lone exist", q("exist"), "null", syntax);
        row("missing right operand", q("a =="), "null", syntax);
        row("unclosed parenthesis", q("(a == 1"), "null", syntax);
        row("error inside parentheses", q("(a == 1 == 2)"), "null", syntax);
        row("trailing parenthesis", q("a == 1 )"), "CMP(ID(a), ==, NUM(1))", syntax);
        row("two operands", q("(a) (b)"), "BRACKETS(ID(a))", syntax);
        row("comma is never valid", q("a , b"), "ID(a)", syntax);
        row("single equals is never valid", q("a = b"), "ID(a)", syntax);

        // No unary minus: a minus before digits belongs to the literal.
        row("minus before a name", q("-Foo == 1"), "null", syntax);
        row("minus before a spaced number", q("- 5"), "null", syntax);
        row("minus before parentheses", q("-(1)"), "null", syntax);
        row("negative literal", q("Foo == -1"), "CMP(ID(Foo), ==, NUM(-1))", none);
        // The scanner takes the longest token, -5, so the parser sees two numbers side by side.
        // Between digits, a difference needs the blank after the minus.
        row("3-5 is two literals", q("3-5"), "NUM(3)", syntax);
        row("3 - 5 is a difference", q("3 - 5"), "CALC(NUM(3), -, NUM(5))", none);
        row("name then negative literal", q("a -1"), "ID(a)", syntax);

        // Tokens: case of keywords and names, brackets, longest match.
        row("names are kept as written", q("Name == 'x' or NAME == 'x' or name == 'x'"),
            "OR(CMP(ID(Name), ==, STRING('x')), OR(CMP(ID(NAME), ==, STRING('x')), CMP(ID(name), ==, STRING('x'))))",
            none);
        row("keywords in any case", q("a AND b Or NOT c"), "OR(AND(ID(a), ID(b)), NOT(ID(c)))", none);
        row("booleans in any case", q("TRUE == False"), "CMP(BOOL(true), ==, BOOL(false))", none);
        row("keyword prefix of a name", q("notFoo or index or trueish"), "OR(ID(notFoo), OR(ID(index), ID(trueish)))", none);
        row("bracketed name with hyphens", q("[X-ZOX-Foo] == 3"), "CMP(ID(X-ZOX-Foo), ==, NUM(3))", none);
        row("unbracketed hyphens subtract", q("X-ZOX-Foo == 3"),
            "CMP(CALC(CALC(ID(X), -, ID(ZOX)), -, ID(Foo)), ==, NUM(3))", none);
        // A name cannot begin with a tilde, so ~in is the longest token and dex remains, while
        // index alone is one name.
        row("~index is ~in then dex", q("'a' ~index"), "IN(STRING('a'), ID(dex), ci)", none);
        row("underscore splits a name", q("Foo_bar"), "ID(Foo)", syntax, "Unrecognized character: _\n");
        row("lone bang", q("a !b"), "ID(a)", syntax, "Unrecognized character: !\n");
        row("bracket without letter", q("[1] == 2"), "CMP(NUM(1), ==, NUM(2))", none,
            "Unrecognized character: [\nUnrecognized character: ]\n");
        row("carriage return is skipped", q("a\r== 1"), "CMP(ID(a), ==, NUM(1))", none, "Unrecognized character: \r\n");
        row("bytes above 127 outside strings", q("a == 1 \xc3\xa9"), "CMP(ID(a), ==, NUM(1))", none,
            "Unrecognized character: \xc3\nUnrecognized character: \xa9\n");
        // The length is passed because fromUtf8() would otherwise stop at the NUL itself. It
        // counts all 14 bytes, so the unbalanced parentheses after the NUL are in the query and
        // must go unread.
        row("a NUL ends the query", QString::fromUtf8("a == 1\0 or (((", 14), "CMP(ID(a), ==, NUM(1))", none);

        // Numbers.
        row("decimal without leading digits", q(".5"), "DOUBLE(0.5)", none);
        row("decimal", q("12.25"), "DOUBLE(12.25)", none);
        row("point after digits", q("5."), "NUM(5)", none, "Unrecognized character: .\n");
        row("two points", q("1.2.3"), "DOUBLE(1.2)", syntax);
        // There is no exponent form, so 1.5 ends the number and e3 is scanned as a name: two
        // operands in a row.
        row("no exponent", q("1.5e3"), "DOUBLE(1.5)", syntax);
        row("largest integer", q("2147483647"), "NUM(2147483647)", none);
        row("smallest integer", q("-2147483648"), "NUM(-2147483648)", none);
        // Literals stop at the limits of a 32-bit integer; they do not wrap as sums do during
        // evaluation.
        row("too large saturates", q("99999999999999999999"), "NUM(2147483647)", none);
        row("too small saturates", q("-99999999999999999999"), "NUM(-2147483648)", none);
        row("long decimal", q("0.1234567890123"), "DOUBLE(0.1234567890123)", none);

        // Strings.
        row("empty string", q("''"), "STRING('')", none);
        row("escapes", q("'a\\\\b\\nc\\rd\\te'"), "STRING('a\\\\b\\nc\\rd\\te')", none);
        row("unknown escape drops both bytes", q("'a\\qb'"), "STRING('ab')", none);
        // A backslash does not protect a quote. The string ends at the second quote, the backslash
        // is dropped, and the name s that follows is the error.
        row("backslash before the closing quote", q("'It\\'s'"), "STRING('It')", syntax);
        row("raw newline inside", q("'a\nb'"), "STRING('a\\nb')", none);
        row("UTF-8 inside", q("'\xc3\xa9t\xc3\xa9'"), "STRING('\xc3\xa9t\xc3\xa9')", none);
        row("keywords inside", q("'a and b'"), "STRING('a and b')", none);
        // Without a closing quote there is no string at all: the quote is skipped as an unknown
        // byte and the rest is scanned as usual.
        row("unterminated", q("'abc"), "ID(abc)", none, "Unrecognized character: '\n");
    }

    void parse()
    {
        QFETCH(QString, query);
        QFETCH(QString, tree);
        QFETCH(QString, report);
        QFETCH(QByteArray, output);

        MessageLog log;
        QStringList expectedMessages;
        if (!report.isEmpty()) {
            const QString message = parseReport(query, report);
            // Does two jobs: QtTest does not print the warning, and the test fails if it never
            // comes. The log comparison at the end adds the category and catches extra messages.
            QTest::ignoreMessage(QtWarningMsg, qPrintable(message));
            expectedMessages << QLatin1String("zf.service.services/warning: ") + message;
        }
        StdoutCapture capture;
        const ParseTreeBase::Ptr root = parseQuery(query);
        QCOMPARE(capture.take(), output);
        QCOMPARE(treeToString(root.data()), tree);
        QCOMPARE(log.messages(), expectedMessages);
    }

    void reportFormat()
    {
        // The query is quoted the way the debug stream prints a byte array.
        QTest::ignoreMessage(QtWarningMsg, "Parsing \"a \\\"\\xC3\\xA9 ==\" gave: syntax error");
        // The query holds a double quote and the two bytes of é, which the scanner prints as
        // unrecognized; the capture keeps that out of the test's output. What remains is a ==
        // without a right side.
        StdoutCapture capture;
        QCOMPARE(parsed(QString::fromUtf8("a \"\xc3\xa9 ==")), QStringLiteral("null"));
    }

    void parseInsideAReport()
    {
        // A message handler may itself parse (a trader logging through a handler that filters
        // with a constraint): each call has its own state, so the outer parse keeps its tree.
        static QString innerTree;
        // Both variables are static because only a lambda without captures converts to the
        // function pointer that qInstallMessageHandler() takes.
        static QtMessageHandler previous = nullptr;
        previous = qInstallMessageHandler([](QtMsgType, const QMessageLogContext &, const QString &) {
            innerTree = parsed(QStringLiteral("b or c"));
        });
        const QString outer = parsed(QStringLiteral("a == 1 )"));
        qInstallMessageHandler(previous);
        QCOMPARE(outer, QStringLiteral("CMP(ID(a), ==, NUM(1))"));
        QCOMPARE(innerTree, QStringLiteral("OR(ID(b), ID(c))"));
    }

    void depthLimit_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("fits");
        // At the innermost closing parenthesis the stack holds the initial state, one entry per
        // open parenthesis, the inner expression and the parenthesis: 9999 entries at most, as the
        // stack of 10000 is full (and cannot grow) once its last entry is taken.
        QTest::newRow("deepest nesting") << nested(9996) << true;
        // 9997 parentheses need 1 + 9997 + 1 + 1 = 10000 entries, one more than the 9999 that fit.
        QTest::newRow("one level too deep") << nested(9997) << false;
        // Every pending `and` holds its left operand and the keyword.
        QTest::newRow("longest and chain") << QString(repeated("a and ", 4998) + QLatin1String("a")) << true;
        // With 4999 pending pairs the count is 1 + 2 * 4999 + 1 = 10000 once the last operand is
        // taken; 4998 pairs need only 9998.
        QTest::newRow("and chain one too long") << QString(repeated("a and ", 4999) + QLatin1String("a")) << false;
        QTest::newRow("100000 chained and") << QString(repeated("a and ", 100000) + QLatin1String("a")) << false;
        QTest::newRow("1 MB of open parentheses") << repeated("(", 1 << 20) << false;
        // Left-associative chains need no stack, but their trees are as deep as they are long;
        // they are held to the same depth (a leaf counts 1).
        QTest::newRow("longest sum chain") << QString(QLatin1String("1") + repeated(" + 1", 9999)) << true;
        // The leaf counts 1 and each addition 1 more: 9999 additions reach depth 10000, this chain
        // 10001.
        QTest::newRow("sum chain one too long") << QString(QLatin1String("1") + repeated(" + 1", 10000)) << false;
        QTest::newRow("1 MB of products") << QString(QLatin1String("2") + repeated("*2", 1 << 19)) << false;
        QTest::newRow("100000 chained ~~") << QString(QLatin1String("'a'") + repeated(" ~~ 'a'", 100000)) << false;
        // Neither part is too deep alone, but together they are: 5000 parentheses around a chain
        // of depth 5001 make 10001.
        QTest::newRow("long chain inside deep parentheses")
            << QString(repeated("(", 5000) + QLatin1String("1") + repeated(" - 1", 5000) + repeated(")", 5000)) << false;
    }

    void depthLimit()
    {
        QFETCH(QString, query);
        QFETCH(bool, fits);
        if (!fits) {
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^Parsing \".*\" gave: memory exhausted$")));
        }
        const ParseTreeBase::Ptr root = parseQuery(query);
        QCOMPARE(bool(root), fits);
    }

    void deepTreesEvaluate()
    {
        // The deepest trees the parser accepts are evaluated (and released) without trouble.
        struct NoProperties : ConstraintCandidate {
            // Every name is true, so the long chain of and never short-circuits and evaluation
            // goes down to its last operand.
            QVariant property(const QString &) const override { return true; }
            int offerCount() const override { return 0; }
            QVariant offerProperty(int, const QString &) const override { return QVariant(); }
        } candidate;
        const QString brackets = repeated("(", 9996) + QLatin1String("true") + repeated(")", 9996);
        QCOMPARE(testConstraint(parseQuery(brackets), candidate), 1);
        // Each level takes two entries, the not and the parenthesis, so 4998 levels come near the
        // limit of 9999. Their number is even, so the negations cancel out and the result is true.
        const QString nots = repeated("not (", 4998) + QLatin1String("true") + repeated(")", 4998);
        QCOMPARE(testConstraint(parseQuery(nots), candidate), 1);
        const QString ands = repeated("a and ", 4998) + QLatin1String("a");
        QCOMPARE(testConstraint(parseQuery(ands), candidate), 1);
        // 1 plus 9998 ones is 9999, a chain of depth 9999; the comparison above it brings the tree
        // to the limit of 10000.
        const QString sums = QLatin1String("1") + repeated(" + 1", 9998) + QLatin1String(" == 9999");
        QCOMPARE(testConstraint(parseQuery(sums), candidate), 1);
    }

    void hostileInput_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QRandomGenerator random(20261222);
        QByteArray noise(1 << 20, Qt::Uninitialized);
        for (char &c : noise) {
            c = char(1 + random.bounded(255)); // no NUL, so all of it is scanned
        }
        QTest::newRow("1 MB of random bytes") << noise;

        // Random sequences of real tokens reach far deeper into the grammar than byte noise.
        static const char *const tokens[] = {"(", ")", "a", "[X-Y]", "and", "or", "not", "exist", "max", "min",
                                             "==", "!=", "<", ">=", "=~", "~", "~~", "subseq", "in", "~subin",
                                             "+", "-", "*", "/", "1", "-2", ".5", "'s'", "true", ",", "!", " "};
        for (int seed = 1; seed <= 3; ++seed) {
            QRandomGenerator pick(seed);
            QByteArray text;
            while (text.size() < (1 << 20)) {
                text += tokens[pick.bounded(int(sizeof tokens / sizeof *tokens))];
                // The blank keeps neighbours apart; without it 1 and 1 would merge into 11, or not
                // and a into the name nota.
                text += ' ';
            }
            QTest::newRow(qPrintable(QStringLiteral("1 MB of random tokens, seed %1").arg(seed))) << text;
        }
        // No closing quote ever comes, so the input cannot be one string: it falls back to a lone
        // quote and one huge name.
        QTest::newRow("1 MB unterminated string") << QByteArray("'" + QByteArray(1 << 20, 'x'));
        QTest::newRow("1 MB of quotes") << QByteArray(1 << 20, '\'');
        QTest::newRow("1 MB of unclosed brackets") << QByteArray("[a-").repeated(1 << 18);
    }

    void hostileInput()
    {
        QFETCH(QByteArray, bytes);
        // A report quotes the whole query, about a megabyte of it, so it is recorded for the
        // checks below but kept out of the test's output.
        MessageLog log(MessageLog::Swallow);
        StdoutCapture capture;
        parseQuery(QString::fromUtf8(bytes));
        capture.take();
        // At most one report, and only of the two kinds the parser knows.
        const QStringList messages = log.messages();
        QVERIFY(messages.size() <= 1);
        for (const QString &m : messages) {
            QVERIFY(m.endsWith(QLatin1String("gave: syntax error")) || m.endsWith(QLatin1String("gave: memory exhausted")));
        }
    }

    void longStringLiteral()
    {
        const QString text(1 << 20, QLatin1Char('x'));
        const ParseTreeBase::Ptr root = parseQuery(QLatin1String("Big == '") + text + QLatin1String("'"));
        QVERIFY(root);
        struct Big : ConstraintCandidate {
            QString value;
            QVariant property(const QString &name) const override { return name == QLatin1String("Big") ? QVariant(value) : QVariant(); }
            int offerCount() const override { return 0; }
            QVariant offerProperty(int, const QString &) const override { return QVariant(); }
        } candidate;
        candidate.value = text;
        QCOMPARE(testConstraint(root, candidate), 1);
        // Differs only after 1048576 equal characters, so the comparison has to take in the full
        // length.
        candidate.value = text + QLatin1Char('y');
        QCOMPARE(testConstraint(root, candidate), 0);
    }

    void concurrentParses()
    {
        // Parses that overlap in time must not see each other's state, errors included.
        const QStringList queries = {
            QStringLiteral("a or b and c"),
            QStringLiteral("[X-ZOX-Foo] == 3 and 'x' ~in MimeTypes"),
            QStringLiteral("not (max Weight > 0.5) or Name ~~ 'vi' subseq Foo"),
            QStringLiteral("a == 1 == 2"),
            QStringLiteral("(a == 1"),
            QStringLiteral("1 + 2 * 3 - 4 / 5 >= -6"),
            nested(500),
            QString(repeated("a and ", 300) + QLatin1String("a")),
        };
        QStringList expected;
        for (const QString &query : queries) {
            // Lives for one turn only, so its destructor has run before the log below is
            // installed, and its messages do not count towards the total at the end.
            MessageLog log(MessageLog::Swallow);
            expected << parsed(query);
        }

        MessageLog log(MessageLog::Swallow);
        const int threadCount = 8;
        const int rounds = 200;
        // Each thread writes only its own element, so no lock is needed; the main thread reads
        // them after join().
        std::vector<int> mismatches(threadCount, 0);
        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) {
            // t is captured by value because the loop changes it while the thread runs; the rest
            // outlives the threads, which are joined below.
            threads.emplace_back([&, t] {
                for (int round = 0; round < rounds; ++round) {
                    for (int i = 0; i < queries.size(); ++i) {
                        // The offset t starts the threads on different queries, so good and
                        // failing parses can overlap. In each round a thread still visits all
                        // eight exactly once, which the message count relies on.
                        const int k = (i + t + round) % queries.size();
                        if (parsed(queries.at(k)) != expected.at(k)) {
                            ++mismatches[t];
                        }
                    }
                }
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        // Compared here in the main thread because a failing QCOMPARE returns from the function it
        // is in; inside a worker it would only leave the lambda.
        QCOMPARE(QVector<int>(mismatches.begin(), mismatches.end()), QVector<int>(threadCount, 0));
        // Two of the queries report an error on every parse.
        QCOMPARE(log.messages().size(), threadCount * rounds * 2);
    }

    void sharedTreeEvaluatedInThreads()
    {
        // A finished tree is only read, so many threads may evaluate it at once.
        const ParseTreeBase::Ptr root = parseQuery(QStringLiteral("Weight > 2 and max Weight >= 0"));
        struct Counter : ConstraintCandidate {
            int value;
            QVariant property(const QString &) const override { return value; }
            int offerCount() const override { return 8; }
            // Offer i has weight i, so the weights run from 0 to 7. For 3 the second test compares
            // -1/7 with 0 and fails, for 4 it compares 1/7 and holds; 0 to 2 already fail Weight >
            // 2.
            QVariant offerProperty(int index, const QString &) const override { return index; }
        };
        std::vector<int> results(8, -2);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                Counter candidate;
                candidate.value = t;
                int result = 0;
                for (int round = 0; round < 2000; ++round) {
                    result = testConstraint(root, candidate);
                }
                results[t] = result;
            });
        }
        for (std::thread &thread : threads) {
            thread.join();
        }
        // max Weight is -1 for 0 and 1 for 7: below the middle (3.5) the second test fails.
        QCOMPARE(QVector<int>(results.begin(), results.end()), (QVector<int>{0, 0, 0, 0, 1, 1, 1, 1}));
    }
};

ZO_ISOLATED_TEST_MAIN(ZoTraderParseTest)

#include "tst_zotraderparse.moc"

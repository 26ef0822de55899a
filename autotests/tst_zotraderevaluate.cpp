// Evaluation of constraints against stand-in services and plugins: kinds and promotions,
// near-equality, wrapping arithmetic, matching, membership, extremes, and the subsequence test.
#include "zotestenvironment.h"

#include "zoapplicationtrader.h"
#include "zotraderconstraint_p.h"
#include "zotraderparse_p.h"

#include <QDate>
#include <QTest>

#include <limits>

using namespace ZoTraderParse;

namespace
{

// Stand-in for a service: a shared entry answering property() from a map.
struct FakeService : QSharedData {
    explicit FakeService(const QVariantMap &p)
        : properties(p)
    {
    }
    QVariant property(const QString &name) const
    {
        // Counting here lets extremesCollectedOncePerCandidate see how often an offer is asked;
        // the counter is mutable because property() has to stay const.
        ++lookups;
        return properties.value(name);
    }
    QVariantMap properties;
    mutable int lookups = 0;
};
using FakeServicePtr = QExplicitlySharedDataPointer<FakeService>;

// Stand-in for a plugin description: a value that may be invalid.
struct FakePlugin {
    bool valid = false;
    QVariantMap properties;
    bool isValid() const { return valid; }
    // Answers even when valid is false, so a test that sees no properties on an invalid plugin
    // shows that PluginCandidate looked at isValid().
    QVariant property(const QString &name) const { return properties.value(name); }
};

int parseWarnings = 0;
void countWarnings(QtMsgType type, const QMessageLogContext &, const QString &)
{
    parseWarnings += type == QtWarningMsg;
}

// Evaluates `query` for a service with `properties` that is the only offer; -2 when the query
// itself does not parse cleanly (no row expects that).
int evaluateAlone(const QString &query, const QVariantMap &properties)
{
    parseWarnings = 0;
    const QtMessageHandler previous = qInstallMessageHandler(countWarnings);
    const ParseTreeBase::Ptr tree = parseQuery(query);
    // Restored before the evaluation and before the early return, so a warning given by
    // testConstraint() reaches the usual handler and is not counted as a parse problem.
    qInstallMessageHandler(previous);
    // Both checks are needed: a blank query gives a null tree without a warning, while a query
    // such as a == 1 ) gives a tree and a warning.
    if (!tree || parseWarnings) {
        return -2;
    }
    const FakeServicePtr service(new FakeService(properties));
    const QList<FakeServicePtr> offers{service};
    return testConstraint(tree, ServiceCandidate<FakeServicePtr>(service, offers));
}

// Builds one service per entry and keeps the order, so an index into weights is also an index into
// the offers. An invalid QVariant yields a service without a Weight property, not one with an
// empty value.
QList<FakeServicePtr> servicesWithWeights(const QVariantList &weights)
{
    QList<FakeServicePtr> offers;
    for (const QVariant &w : weights) {
        QVariantMap p;
        if (w.isValid()) {
            p.insert(QStringLiteral("Weight"), w);
        }
        offers << FakeServicePtr(new FakeService(p));
    }
    return offers;
}

// The types matter more than the values: Count, Unsigned and Long all hold 3, but of these only
// the plain int can be compared. Numbers starts with an integer and Texts with a string, which
// decides how membership reads them, and NullName is a null string, not merely an empty one.
const QVariantMap vim{
    {QStringLiteral("Name"), QStringLiteral("vim")},
    {QStringLiteral("Terminal"), true},
    {QStringLiteral("Weight"), 2.5},
    {QStringLiteral("Count"), 3},
    {QStringLiteral("MimeTypes"), QStringList{QStringLiteral("text/plain"), QStringLiteral("text/html")}},
    {QStringLiteral("Numbers"), QVariantList{1, QStringLiteral("x"), 3}},
    {QStringLiteral("Decimals"), QVariantList{1.0, 2.5}},
    {QStringLiteral("Empty"), QVariantList{}},
    {QStringLiteral("Texts"), QVariantList{QStringLiteral("3"), 3}},
    {QStringLiteral("Unsigned"), QVariant(3u)},
    {QStringLiteral("Long"), QVariant(qlonglong(3))},
    {QStringLiteral("Bytes"), QVariant(QByteArray("vim"))},
    {QStringLiteral("Map"), QVariantMap{{QStringLiteral("a"), 1}}},
    {QStringLiteral("Date"), QDate(2026, 12, 22)},
    {QStringLiteral("NullName"), QString()},
};

} // namespace

class ZoTraderEvaluateTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void evaluate_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<int>("expected"); // 1 true, 0 false, -1 evaluation failed

        auto row = [](const char *query, int expected) {
            QTest::newRow(query) << QString::fromUtf8(query) << expected;
        };

        // Properties and their kinds.
        row("exist Name", 1);
        row("exist Missing", 0);
        // exist only asks whether the property is there. The same value fails in Unsigned == 3
        // below, because an unsigned int is not a type the comparison can use.
        row("exist Unsigned", 1);
        row("Missing == 1", -1);
        // A failure is not the same as false: not passes -1 on instead of turning it into true.
        row("not (Missing == 1)", -1);
        row("Name == 'vim'", 1);
        row("Terminal == true", 1);
        row("Weight == 2.5", 1);
        row("Count == 3", 1);
        row("Unsigned == 3", -1);
        row("Long == 3", -1);
        row("Bytes == 'vim'", -1);
        row("Map == 1", -1);
        row("Date == 1", -1);
        row("NullName == ''", 1);

        // A root that is not a boolean fails.
        row("Name", -1);
        row("1 + 2", -1);
        row("max Weight", -1);

        // Logic: short-circuits, and a failure on the left fails the whole node.
        row("true or Missing == 1", 1);
        // The left side is evaluated first, so a true on the right cannot rescue it; with the
        // sides swapped, the failing part is never reached.
        row("Missing == 1 or true", -1);
        row("false and Missing == 1", 0);
        row("Missing == 1 and false", -1);
        row("true and 1", -1);
        row("1 or true", -1);
        row("not 1", -1);
        row("not false", 1);
        row("exist Missing or Name == 'vim'", 1);

        // Comparison: kinds that differ are unequal, integers meet decimals as decimals.
        row("Count != 'x'", 1);
        // Between an integer and a text, != and !~ give 1 while == and < give 0; differing kinds
        // are an answer here, not a failure.
        row("Count == 'x'", 0);
        row("Count !~ 'x'", 1);
        row("Count < 'x'", 0);
        row("MimeTypes == 'x'", 0);
        row("2 == 2.0", 1);
        row("3 > 2.5", 1);
        row("2.5 <= 3", 1);
        // In binary the sum is 0.30000000000000004, so this holds only with a tolerant comparison.
        row("0.1 + 0.2 == 0.3", 1);
        row("0.1 + 0.2 != 0.3", 0);
        row("1.0000000000001 == 1.0", 1);
        // The tolerance is relative: near 1.0 a difference of 1e-13 is accepted and one of 1e-11
        // is not. Against zero it shrinks to nothing, so 1e-13 == 0.0 is false two rows down.
        row("1.00000000001 == 1.0", 0);
        row("0.0 == 0", 1);
        row("0.0000000000001 == 0.0", 0);
        // The ordering operators work on numbers. For texts and booleans they give 0 without
        // failing, so even 'abc' >= 'abc' does not hold.
        row("'abc' < 'abd'", 0);
        row("'abc' >= 'abc'", 0);
        row("true > false", 0);
        row("true =~ true", 1);
        row("Name =~ 'VIM'", 1);
        row("Name !~ 'VIM'", 0);
        row("Name != 'VIM'", 1);
        row("Name == 'VIM'", 0);
        row("MimeTypes == MimeTypes", -1);
        row("MimeTypes != MimeTypes", -1);
        row("Numbers =~ Numbers", -1);
        row("MimeTypes < MimeTypes", 0);
        row("0.0 / 0 == 0.0 / 0", 0);
        row("0.0 / 0 != 0.0 / 0", 1);
        row("0.0 / 0 < 1", 0);
        row("0.0 / 0 >= 0.0 / 0", 0);

        // Arithmetic: booleans count as 1 and -1, 32-bit integers wrap, division never traps.
        row("true + 1 == 2", 1);
        // false counts as -1, not 0, so the sum is -1 + 1 = 0.
        row("false + 1 == 0", 1);
        row("1 - true == 0", 1);
        row("true + true == 2", -1);
        row("true * 2.5 == 2.5", 1);
        // false - 0.5 is -1 - 0.5 = -1.5, and 0 - -1.5 gives 1.5.
        row("0 - (false - 0.5) == 1.5", 1);
        row("7 / 0 == 0", 1);
        row("7 / 2 == 3", 1);
        row("-7 / 2 == -3", 1);
        row("7 / 2.0 == 3.5", 1);
        row("2147483647 + 1 == -2147483648", 1);
        row("-2147483648 - 1 == 2147483647", 1);
        row("65536 * 65536 == 0", 1);
        // The true quotient 2147483648 does not fit into 32 bits and wraps back to the smallest
        // integer. The plain int division is undefined in C++ and may trap, so this pair of
        // operands needs separate handling.
        row("-2147483648 / -1 == -2147483648", 1);
        row("1.0 / 0 > 2147483647", 1);
        row("(0 - 1.0) / 0 < -2147483648", 1);
        row("'a' + 1 == 1", -1);
        row("Name * 2 == 0", -1);
        row("MimeTypes + 1 == 1", -1);
        row("Count * Weight == 7.5", 1);

        // Substring and subsequence matches.
        row("'Vi' ~~ Name", 1);
        row("'Vi' ~ Name", 0);
        row("'im' ~ Name", 1);
        row("'' ~ Name", 1);
        row("'' ~ NullName", 1);
        row("Name ~ 'gvim -f'", 1);
        row("1 ~ Name", -1);
        row("Name ~ MimeTypes", -1);
        row("'vm' subseq Name", 1);
        // An empty pattern is a subsequence of nothing, although with ~ the empty text is found in
        // every text.
        row("'' subseq Name", 0);
        row("'mv' subseq Name", 0);
        row("'VM' subseq Name", 0);
        row("'VM' ~subseq Name", 1);
        row("1 subseq Name", -1);

        // Membership: whole elements, the first element of a list decides its element type.
        row("'text/plain' in MimeTypes", 1);
        row("'text' in MimeTypes", 0);
        // Whole elements are compared here too, just as with in: 'text' is only a part of
        // text/plain and is not found.
        row("'text' subin MimeTypes", 0);
        row("'TEXT/PLAIN' in MimeTypes", 0);
        row("'TEXT/PLAIN' ~in MimeTypes", 1);
        row("'TEXT/PLAIN' ~subin MimeTypes", 1);
        row("3 in Numbers", 1);
        row("2 in Numbers", 0);
        row("3 in Empty", 0);
        row("2.5 in Empty", 0);
        row("3 in Texts", -1);
        row("2.5 in Decimals", 1);
        row("2.5000000000001 in Decimals", 1);
        // Integers are not promoted to decimals here as they are in a comparison: Decimals starts
        // with 1.0, so an integer fails whatever its value.
        row("2 in Decimals", -1);
        row("2.5 in Numbers", -1);
        row("'x' in Numbers", -1);
        row("3 in MimeTypes", -1);
        row("true in Numbers", -1);
        row("3 in Missing", -1);
        row("'vim' in Name", -1);
    }

    void evaluate()
    {
        QFETCH(QString, query);
        QFETCH(int, expected);
        QCOMPARE(evaluateAlone(query, vim), expected);
    }

    void nullTreeAndMissingCandidate()
    {
        const FakeServicePtr none;
        const QList<FakeServicePtr> offers;
        // No constraint keeps every candidate.
        QCOMPARE(testConstraint(ParseTreeBase::Ptr(), ServiceCandidate<FakeServicePtr>(none, offers)), 1);
        // A null service has no properties at all.
        const ParseTreeBase::Ptr tree = parseQuery(QStringLiteral("exist Name or Name == 'vim'"));
        // exist Name gives 0 for the null service, so the or goes on to Name == 'vim', which fails
        // for want of the property.
        QCOMPARE(testConstraint(tree, ServiceCandidate<FakeServicePtr>(none, offers)), -1);
        QCOMPARE(testConstraint(parseQuery(QStringLiteral("not exist Name")), ServiceCandidate<FakeServicePtr>(none, offers)), 1);
        // A service wrapper from the service model takes the same path.
        QCOMPARE(testConstraint(tree, ZoServicePtr(), QList<ZoServicePtr>()), -1);
    }

    // max places the candidate between the smallest and the largest offered value on a scale from
    // -1 to 1, and min is the same with the sign turned. In the row named decimals, 1.625 lies
    // 1.125 above 0.5 in a range of 1.5, which is 0.75 of the way, and 2 * 0.75 - 1 = 0.5.
    void extremes_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QVariantList>("weights"); // one offer per value; invalid: no Weight
        QTest::addColumn<int>("candidate"); // index into the offers
        QTest::addColumn<int>("expected");

        const QVariant missing;
        QTest::newRow("max of the largest is 1") << "max Weight == 1" << QVariantList{1, 2, 3} << 2 << 1;
        QTest::newRow("max of the smallest is -1") << "max Weight == -1" << QVariantList{1, 2, 3} << 0 << 1;
        QTest::newRow("max of the middle is 0") << "max Weight == 0" << QVariantList{1, 2, 3} << 1 << 1;
        QTest::newRow("min of the smallest is 1") << "min Weight == 1" << QVariantList{1, 2, 3} << 0 << 1;
        QTest::newRow("min of the largest is -1") << "min Weight == -1" << QVariantList{3, 1, 2} << 0 << 1;
        QTest::newRow("decimals") << "max Weight == 0.5" << QVariantList{0.5, 2.0, 1.625} << 2 << 1;
        // With one offer the range is 0 and the result is NaN, so the comparison gives 0; it does
        // not fail with -1.
        QTest::newRow("single offer gives NaN") << "max Weight > 0.5" << QVariantList{1} << 0 << 0;
        QTest::newRow("NaN is not below either") << "max Weight <= 0.5" << QVariantList{4, 4} << 1 << 0;
        // 2 is a quarter of the way from 1 to 5, so max is -0.5 and min is 0.5.
        QTest::newRow("usable in arithmetic") << "max Weight + min Weight == 0" << QVariantList{1, 5, 2} << 2 << 1;
        QTest::newRow("offers without the property are skipped") << "max Weight == 1" << QVariantList{missing, 1, 5} << 2 << 1;
        QTest::newRow("candidate without the property") << "max Weight < 2" << QVariantList{missing, 1, 5} << 0 << -1;
        QTest::newRow("text value is not numeric") << "max Weight < 2" << QVariantList{QStringLiteral("1"), 2} << 0 << -1;
        // The candidate's own type decides how the other offers are read.
        QTest::newRow("integer candidate reads decimals as integers") << "max Weight == 1" << QVariantList{1.5, 3} << 1 << 1;
        // The range 2147483647 - -2147483648 wraps to -1. The candidate is the largest, so its
        // distance from the smallest wraps to the same -1, and the ratio is still 1.
        QTest::newRow("32-bit differences wrap consistently") << "max Weight == 1"
                                                              << QVariantList{std::numeric_limits<int>::min(), std::numeric_limits<int>::max()}
                                                              << 1 << 1;
    }

    void extremes()
    {
        QFETCH(QString, query);
        QFETCH(QVariantList, weights);
        QFETCH(int, candidate);
        QFETCH(int, expected);
        const QList<FakeServicePtr> offers = servicesWithWeights(weights);
        QCOMPARE(testConstraint(parseQuery(query), ServiceCandidate<FakeServicePtr>(offers.at(candidate), offers)), expected);
    }

    void extremesCollectedOncePerCandidate()
    {
        const QList<FakeServicePtr> offers = servicesWithWeights({1, 2, 3});
        // For weight 1 the three parts compare -1 > -2, 1 < 2 and -1 >= -1. All of them hold, so
        // no and stops early and each extreme node is evaluated.
        const ParseTreeBase::Ptr tree = parseQuery(QStringLiteral("max Weight > -2 and min Weight < 2 and max Weight >= -1"));
        for (const FakeServicePtr &s : offers) {
            s->lookups = 0;
        }
        QCOMPARE(testConstraint(tree, ServiceCandidate<FakeServicePtr>(offers.at(0), offers)), 1);
        // The candidate answers each of the three nodes; every offer is asked once in all.
        QCOMPARE(offers.at(0)->lookups, 3 + 1);
        QCOMPARE(offers.at(1)->lookups, 1);
        // A new evaluation collects anew.
        QCOMPARE(testConstraint(tree, ServiceCandidate<FakeServicePtr>(offers.at(1), offers)), 1);
        QCOMPARE(offers.at(1)->lookups, 1 + 3 + 1);
        QCOMPARE(offers.at(2)->lookups, 2);
    }

    void plugins()
    {
        FakePlugin first{true, {{QStringLiteral("Weight"), 1}, {QStringLiteral("Name"), QStringLiteral("one")}}};
        // Were this weight counted, the range would be 1 to 100 and the third plugin, with 3,
        // would score about -0.96 instead of 1.
        FakePlugin broken{false, {{QStringLiteral("Weight"), 100}}};
        FakePlugin third{true, {{QStringLiteral("Weight"), 3}}};
        const QList<FakePlugin> list{first, broken, third};
        // The invalid description contributes nothing to the extremes.
        QCOMPARE(testConstraint(parseQuery(QStringLiteral("max Weight == 1")), PluginCandidate<FakePlugin>(third, list)), 1);
        QCOMPARE(testConstraint(parseQuery(QStringLiteral("'ON' ~~ Name")), PluginCandidate<FakePlugin>(first, list)), 1);
        // An invalid candidate has no properties.
        QCOMPARE(testConstraint(parseQuery(QStringLiteral("exist Weight")), PluginCandidate<FakePlugin>(broken, list)), 0);
    }

    void isSubsequence_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ignoreCase");
        QTest::addColumn<bool>("expected");

        QTest::newRow("empty pattern") << "" << "abc" << false << false;
        QTest::newRow("empty pattern and text") << "" << "" << false << false;
        QTest::newRow("empty text") << "a" << "" << false << false;
        QTest::newRow("equal") << "abc" << "abc" << false << true;
        QTest::newRow("gaps") << "ac" << "abc" << false << true;
        QTest::newRow("order matters") << "ca" << "abc" << false << false;
        QTest::newRow("repeated character needs two") << "aa" << "a" << false << false;
        QTest::newRow("repeated character found twice") << "aa" << "banana" << false << true;
        QTest::newRow("case-sensitive") << "ABC" << "abc" << false << false;
        QTest::newRow("case-insensitive") << "ABC" << "aXbXc" << true << true;
        // The pattern is ÉTÉ and the text été, both given as UTF-8 bytes, so folding the case has
        // to work on Unicode characters and not only on ASCII.
        QTest::newRow("case-insensitive beyond ASCII") << QString::fromUtf8("\xc3\x89T\xc3\x89") << QString::fromUtf8("\xc3\xa9t\xc3\xa9") << true << true;
        QTest::newRow("longer than text") << "abcd" << "abc" << false << false;
    }

    void isSubsequence()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, text);
        QFETCH(bool, ignoreCase);
        QFETCH(bool, expected);
        QCOMPARE(ZoApplicationTrader::isSubsequence(pattern, text, ignoreCase ? Qt::CaseInsensitive : Qt::CaseSensitive), expected);
    }
};

ZO_ISOLATED_TEST_MAIN(ZoTraderEvaluateTest)

#include "tst_zotraderevaluate.moc"

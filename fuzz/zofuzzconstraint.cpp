// The constraint language: the input is a query. It is parsed and evaluated against services of a
// service type whose properties have mixed types, against candidates holding value types that no
// desktop file gives (as plugin metadata can), and through the service-type trader.
#include "zofuzztarget.h"

#include "zoservicetypetrader.h"
#include "zotestenvironment.h"
#include "zotraderconstraint_p.h"
#include "zotraderparse_p.h"

#include <QDate>
#include <QVariantMap>

#include <climits>

namespace
{
// Writes a service type and its services into the test environment, then runs each input as a
// query against them. setUp has to come first: it fills the two lists, services and variant maps,
// that run reads and leaves unchanged. run parses the text once and hands the same tree to
// testConstraint for every service and every variant candidate, with checkResult judging each
// answer. At the end the raw text goes to the trader, whose offers are only counted.
const QString ServiceType = QStringLiteral("ZoFuzz/Mixed");

const char serviceTypeFile[] =
    "[Desktop Entry]\n"
    "Type=ServiceType\n"
    "X-ZOX-ServiceType=ZoFuzz/Mixed\n"
    "\n"
    "[PropertyDef::X-Fuzz-Int]\nType=int\n"
    "[PropertyDef::X-Fuzz-Double]\nType=double\n"
    "[PropertyDef::X-Fuzz-Bool]\nType=bool\n"
    "[PropertyDef::X-Fuzz-List]\nType=QStringList\n"
    "[PropertyDef::X-Fuzz-Variants]\nType=QVariantList\n"
    "[PropertyDef::X-Fuzz-UInt]\nType=uint\n"
    "[PropertyDef::X-Fuzz-Long]\nType=qlonglong\n"
    "[PropertyDef::X-Fuzz-Date]\nType=QDate\n"
    "[PropertyDef::X-Fuzz-Bytes]\nType=QByteArray\n";

// Values at the edges of each type, and values that do not convert.
const char *const services[] = {
    "Name=Small\nX-Fuzz-Int=-2147483648\nX-Fuzz-Double=-0.0\nX-Fuzz-Bool=false\nX-Fuzz-List=\n"
    "X-Fuzz-Variants=\nX-Fuzz-UInt=0\nX-Fuzz-Long=-9223372036854775808\nX-Fuzz-Date=2000-01-01\n",
    "Name=Large\nX-Fuzz-Int=2147483647\nX-Fuzz-Double=1e308\nX-Fuzz-Bool=true\nX-Fuzz-List=a,b,c\n"
    "X-Fuzz-Variants=1,2.5,x\nX-Fuzz-UInt=4294967295\nX-Fuzz-Long=9223372036854775807\nX-Fuzz-Bytes=\\x00\n",
    "Name=Odd\nX-Fuzz-Int=seven\nX-Fuzz-Double=nan\nX-Fuzz-Bool=maybe\nX-Fuzz-List=\\,\nX-Fuzz-Date=never\n",
    "Name=Bare\n",
    "Name=Same\nX-Fuzz-Int=0\nX-Fuzz-Double=0\nX-Fuzz-List=Same\nKeywords=a;b;\n",
};

// A candidate whose properties are any QVariant, one of a list that `max` and `min` walk.
class VariantCandidate final : public ZoTraderParse::ConstraintCandidate
{
public:
    VariantCandidate(const QList<QVariantMap> &all, int index)
        : m_all(all)
        , m_index(index)
    {
    }
    // A name the map lacks gives an invalid QVariant, which is how a candidate reports a missing
    // property.
    QVariant property(const QString &name) const override
    {
        return m_all.at(m_index).value(name);
    }
    int offerCount() const override
    {
        return m_all.size();
    }
    // Here the index counts through the whole list, the candidate itself included, and must lie
    // between 0 and offerCount() - 1, since at() does not accept others.
    QVariant offerProperty(int index, const QString &name) const override
    {
        return m_all.at(index).value(name);
    }

private:
    // A reference, not a copy: the list must outlive the candidate and keep its size. In run the
    // candidate is a temporary over m_candidates, which satisfies both.
    const QList<QVariantMap> &m_all;
    int m_index;
};

// The same names as the services' properties, with other types in each candidate.
QList<QVariantMap> variantCandidates()
{
    const QString i = QStringLiteral("X-Fuzz-Int");
    const QString d = QStringLiteral("X-Fuzz-Double");
    const QString l = QStringLiteral("X-Fuzz-List");
    const QString v = QStringLiteral("X-Fuzz-Variants");
    const QString n = QStringLiteral("Name");
    QList<QVariantMap> all;
    all.append({{i, 3}, {d, 2.5}, {l, QStringList{QStringLiteral("x")}}, {v, QVariantList{1, 2, 3}}, {n, QStringLiteral("vim")}});
    all.append({{i, 2.5}, {d, 3}, {l, QVariantList{}}, {v, QVariantList{1.5, 2.5}}, {n, true}});
    // The number is text here, and LLONG_MAX has no exact double: converted, it rounds up to 2^63.
    all.append({{i, QStringLiteral("3")}, {d, qlonglong(LLONG_MAX)}, {l, QStringList{}}, {v, QVariantList{QStringLiteral("s"), 1}},
                {n, QVariantMap{{n, 1}}}});
    all.append({{i, INT_MIN}, {d, -1.0 / 3}, {l, QByteArray("x")}, {v, QVariantList{}}, {n, QDate(2000, 1, 1)}});
    // X-Fuzz-Double is present but invalid, while Name is absent; both read as an invalid
    // QVariant.
    all.append({{i, 4294967295u}, {d, QVariant()}, {l, QChar(u'x')}, {v, QVariantList{QVariant()}}});
    // The empty map makes every property missing.
    all.append(QVariantMap());
    return all;
}

// With a tree, -1, 0 and 1 pass. With a null tree only 1 does, so a result of 0 without a tree is
// reported.
void checkResult(int result, const ZoTraderParse::ParseTreeBase::Ptr &tree, const QString &query)
{
    if (result < -1 || result > 1 || (!tree && result != 1)) {
        zoFuzzFail("testConstraint gave an impossible result", QString::number(result) + QLatin1Char(' ') + query);
    }
}

class ConstraintTarget : public ZoFuzzTarget
{
public:
    bool setUp(ZoTestEnvironment &env) override
    {
        if (!zoFuzzWriteFile(env.dataHome() + QStringLiteral("/zoservicetypes5/zofuzz-mixed.desktop"), serviceTypeFile)) {
            return false;
        }
        int index = 0;
        for (const char *body : services) {
            const QByteArray file = QByteArray("[Desktop Entry]\nType=Service\nX-ZOX-ServiceTypes=ZoFuzz/Mixed\n") + body;
            // The index both names the file and counts it: mixed0 to mixed4 are written, and index
            // ends at 5, the number of offers expected below.
            if (!zoFuzzWriteFile(env.dataHome() + QStringLiteral("/zoservices5/mixed%1.desktop").arg(index++), file)) {
                return false;
            }
        }
        // Queried only after all the files are written, and without a constraint, so that this
        // list is the full set later results are measured against.
        m_services = ZoServiceTypeTrader::self()->query(ServiceType);
        m_candidates = variantCandidates();
        // A service missing from the offers fails the setup; otherwise run would loop over fewer
        // services, or none, without any sign of it.
        return m_services.size() == index;
    }

    void run(const QByteArray &input) override
    {
        // Bytes that are not valid UTF-8 become replacement characters, so any input yields a
        // string to parse.
        const QString query = QString::fromUtf8(input);
        const ZoTraderParse::ParseTreeBase::Ptr tree = ZoTraderParse::parseQuery(query);
        for (const ZoServicePtr &service : qAsConst(m_services)) {
            // The full list goes along with each service as the set of offers it is compared with.
            checkResult(ZoTraderParse::testConstraint(tree, service, m_services), tree, query);
        }
        for (int i = 0; i < m_candidates.size(); ++i) {
            checkResult(ZoTraderParse::testConstraint(tree, VariantCandidate(m_candidates, i)), tree, query);
        }
        // The way clients reach it.
        if (!query.isEmpty()) {
            const QList<ZoServicePtr> kept = ZoServiceTypeTrader::self()->query(ServiceType, query);
            // A constraint may only narrow the offers: anything from 0 to the 5 found in setUp
            // passes, and which ones remain is not checked.
            if (kept.size() > m_services.size()) {
                zoFuzzFail("a constraint added offers", query);
            }
        }
    }

private:
    QList<ZoServicePtr> m_services;
    QList<QVariantMap> m_candidates;
};
}

std::unique_ptr<ZoFuzzTarget> zoCreateConstraintTarget()
{
    return std::make_unique<ConstraintTarget>();
}

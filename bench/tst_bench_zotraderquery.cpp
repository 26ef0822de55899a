// Cost of a typical constraint against one service: parsing plus evaluation, and evaluation of an
// already parsed tree (what a trader pays per offer).
#include "zotestenvironment.h"

#include "zoservice.h"
#include "zotraderconstraint_p.h"
#include "zotraderparse_p.h"

#include <QTest>

using namespace ZoTraderParse;

class ZoTraderQueryBench : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        const QString path = m_env.writeFile(QStringLiteral("home/.local/share/applications/zoedit.desktop"),
                                             "[Desktop Entry]\n"
                                             "Type=Application\n"
                                             "Name=ZoEdit\n"
                                             "Exec=zoedit %U\n"
                                             "Icon=accessories-text-editor\n"
                                             "InitialPreference=5\n"
                                             "MimeType=text/plain;text/x-c++src;text/html;\n");
        m_service = ZoServicePtr(new ZoService(path));
        QVERIFY(m_service->isValid());
        m_offers = {m_service};
    }

    void parseAndEvaluate()
    {
        int result = -2;
        QBENCHMARK {
            result = testConstraint(parseQuery(m_query), m_service, m_offers);
        }
        QCOMPARE(result, 1);
    }

    void evaluate()
    {
        const ParseTreeBase::Ptr tree = parseQuery(m_query);
        QVERIFY(tree);
        int result = -2;
        QBENCHMARK {
            result = testConstraint(tree, m_service, m_offers);
        }
        QCOMPARE(result, 1);
    }

private:
    ZoTestEnvironment m_env;
    // Only properties a service answers from its own fields, so no cache lookup is timed.
    const QString m_query = QStringLiteral(
        "Type == 'Application' and 'text/plain' in ServiceTypes and (InitialPreference >= 3 or 'edit' ~~ Name) "
        "and not Terminal");
    ZoServicePtr m_service;
    QList<ZoServicePtr> m_offers;
};

ZO_ISOLATED_TEST_MAIN(ZoTraderQueryBench)

#include "tst_bench_zotraderquery.moc"

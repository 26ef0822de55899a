// Cost of listing a desktop's menu in-process, beside reading every application record, on caches
// built from generated trees of 1 000, 10 000 and 50 000 applications (N/10 plugins, seed 1): the
// whole menu as a panel lists it at start (every group's visible children, sorted, with
// separators), and the group and service listings of every group. The yardsticks read every
// application record: through the application trader (which keeps what it read) and one by one by
// path, as a group's children are read. A listing that pays a file-system call per application
// shows here as a multiple of the record reading.
//
// The trees are made by ZO_GEN_CORPUS (default /work/shared/tools/gen-corpus) in a temporary
// folder, or taken from ZO_BENCH_CORPUS_ROOT/c<N> when that folder holds them (made there when
// missing). ZO_BENCH_SIZES overrides the sizes (comma-separated).
#include "zotestenvironment.h"

#include "zoapplicationtrader.h"
#include "zoservice.h"
#include "zoservicegroup.h"
#include "zovarnex.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

namespace
{
// The panel's walk ends here even on a cache whose groups loop.
constexpr int MaxDepth = 64;

QString corpusGenerator()
{
    const QByteArray configured = qgetenv("ZO_GEN_CORPUS");
    return configured.isEmpty() ? QStringLiteral("/work/shared/tools/gen-corpus") : QString::fromLocal8Bit(configured);
}

QList<int> sizes()
{
    const QByteArray configured = qgetenv("ZO_BENCH_SIZES");
    QList<int> result;
    for (const QByteArray &part : (configured.isEmpty() ? QByteArray("1000,10000,50000") : configured).split(',')) {
        if (part.toInt() > 0) {
            result.append(part.toInt());
        }
    }
    return result;
}

enum class Listing {
    ApplicationRecords,
    ApplicationRecordsByPath,
    WholeMenu,
    GroupEntries,
    ServiceEntries,
};

// What a panel shows: every visible child of every group, in layout order; the count of the
// entries seen, so that nothing is optimised away.
int walkMenu(const ZoServiceGroupPtr &group, int depth)
{
    if (!group || depth > MaxDepth) {
        return 0;
    }
    int seen = 0;
    const QList<ZoVarnexEntryPtr> children = group->entries(true, true, true, false);
    for (const ZoVarnexEntryPtr &child : children) {
        ++seen;
        if (child->isType(EntryTypeServiceGroup)) {
            const ZoServiceGroupPtr sub(static_cast<ZoServiceGroup *>(child.data()));
            seen += sub->caption().size() > 0;
            seen += walkMenu(sub, depth + 1);
        } else if (child->isType(EntryTypeService)) {
            seen += static_cast<const ZoService *>(child.data())->menuId().size() > 0;
        }
    }
    return seen;
}

// Every group of the menu, found through the group listing.
void collectGroups(const ZoServiceGroupPtr &group, int depth, QList<ZoServiceGroupPtr> *groups)
{
    if (!group || depth > MaxDepth) {
        return;
    }
    groups->append(group);
    for (const ZoServiceGroupPtr &child : group->groupEntries(ZoServiceGroup::SortItems)) {
        collectGroups(child, depth + 1, groups);
    }
}
}
Q_DECLARE_METATYPE(Listing)

class ZoMenuListingBench : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void listing_data();
    void listing();

private:
    // Points the environment at the tree of that size and opens its cache (built when missing).
    bool useCorpus(int apps);

    std::unique_ptr<ZoTestEnvironment> m_env;
    QTemporaryDir m_corpusDir;
    QString m_corpusRoot;
    int m_current = 0;
};

void ZoMenuListingBench::initTestCase()
{
    m_corpusRoot = QString::fromLocal8Bit(qgetenv("ZO_BENCH_CORPUS_ROOT"));
    if (m_corpusRoot.isEmpty()) {
        m_corpusRoot = m_corpusDir.path();
    }
    m_env.reset(new ZoTestEnvironment);
}

bool ZoMenuListingBench::useCorpus(int apps)
{
    if (m_current == apps) {
        return true;
    }
    const QString corpus = m_corpusRoot + QStringLiteral("/c") + QString::number(apps);
    if (!QFileInfo::exists(corpus + QStringLiteral("/env.sh"))) {
        QProcess gen;
        gen.start(corpusGenerator(), {QStringLiteral("--apps"), QString::number(apps), QStringLiteral("--services"),
                                      QString::number(apps / 10), QStringLiteral("--seed"), QStringLiteral("1"),
                                      QStringLiteral("--out"), corpus});
        if (!gen.waitForFinished(600000) || gen.exitCode() != 0) {
            return false;
        }
    }
    m_env->setEnv("XDG_DATA_DIRS", (corpus + QStringLiteral("/share")).toLocal8Bit());
    m_env->setEnv("XDG_CONFIG_DIRS", (corpus + QStringLiteral("/config")).toLocal8Bit());
    m_env->setEnv("PATH", qgetenv("PATH") + ':' + (corpus + QStringLiteral("/bin")).toLocal8Bit());
    // One cache file per tree, kept beside it, so that neither going back to a size nor the next
    // run needs a build.
    QDir().mkpath(corpus + QStringLiteral("/cache"));
    m_env->setEnv("ZOXVARNEX", (corpus + QStringLiteral("/cache/zovarnex5-bench")).toLocal8Bit());
    ZoVarnex::clearCaches();
    ZoVarnex::self()->ensureCacheValid();
    m_current = apps;
    return ZoServiceGroup::root() != nullptr;
}

void ZoMenuListingBench::listing_data()
{
    QTest::addColumn<int>("apps");
    QTest::addColumn<Listing>("listing");
    for (int apps : sizes()) {
        const QByteArray size = QByteArray::number(apps);
        QTest::newRow(QByteArray(size + " apps: every application record").constData()) << apps << Listing::ApplicationRecords;
        QTest::newRow(QByteArray(size + " apps: every application record by path").constData())
            << apps << Listing::ApplicationRecordsByPath;
        QTest::newRow(QByteArray(size + " apps: whole menu").constData()) << apps << Listing::WholeMenu;
        QTest::newRow(QByteArray(size + " apps: groupEntries of every group").constData()) << apps << Listing::GroupEntries;
        QTest::newRow(QByteArray(size + " apps: serviceEntries of every group").constData()) << apps << Listing::ServiceEntries;
    }
}

void ZoMenuListingBench::listing()
{
    QFETCH(int, apps);
    QFETCH(Listing, listing);
    if (!useCorpus(apps)) {
        QSKIP("no corpus or no menu in its cache: set ZO_GEN_CORPUS");
    }
    QList<ZoServiceGroupPtr> groups;
    collectGroups(ZoServiceGroup::root(), 0, &groups);
    const ZoServiceGroup::EntriesOptions options(ZoServiceGroup::SortItems | ZoServiceGroup::SkipNoDisplay);
    int seen = 0;
    switch (listing) {
    case Listing::ApplicationRecords:
        QBENCHMARK {
            for (const ZoServicePtr &service : ZoApplicationTrader::query()) {
                seen += service->storageId().size() > 0;
            }
        }
        break;
    case Listing::ApplicationRecordsByPath: {
        // As a group's children are read: each record found by its path and read from the cache.
        QStringList paths;
        for (const ZoServicePtr &service : ZoApplicationTrader::query()) {
            paths.append(service->entryPath());
        }
        QBENCHMARK {
            for (const QString &path : qAsConst(paths)) {
                seen += ZoService::serviceByDesktopPath(path) != nullptr;
            }
        }
        break;
    }
    case Listing::WholeMenu:
        QBENCHMARK {
            seen += walkMenu(ZoServiceGroup::root(), 0);
        }
        break;
    case Listing::GroupEntries:
        QBENCHMARK {
            for (const ZoServiceGroupPtr &group : qAsConst(groups)) {
                seen += group->groupEntries(options).size();
            }
        }
        break;
    case Listing::ServiceEntries:
        QBENCHMARK {
            for (const ZoServiceGroupPtr &group : qAsConst(groups)) {
                seen += group->serviceEntries(options | ZoServiceGroup::WithSeparators).size();
            }
        }
        break;
    }
    QVERIFY(seen > 0);
}

ZO_ISOLATED_TEST_MAIN(ZoMenuListingBench)
#include "tst_bench_zomenulisting.moc"

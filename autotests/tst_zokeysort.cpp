/*
 * Checks the index permutation returned by ZoKeySort::order against one built with
 * std::stable_sort over the same input. One test feeds it pseudo-random strings shaped by data
 * rows, the other a fixed list of records with few distinct keys and ranks. Whole index vectors
 * are compared, so swapping two equal keys fails just as misplacing different ones does.
 */
#include "zokeysort_p.h"

#include <QRandomGenerator>
#include <QTest>

#include <algorithm>
#include <numeric>
#include <vector>

// The key sort must give exactly the order of std::sort by QString's operator< with ties in
// their order, whatever the keys share: a wrong order would change the bytes of a cache file.
class ZoKeySortTest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void matchesStringOrder_data();
    void matchesStringOrder();
    void tiesByCallerThenPlace();
};

namespace
{
std::vector<size_t> referenceOrder(const std::vector<QString> &keys)
{
    std::vector<size_t> order(keys.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::stable_sort(order.begin(), order.end(), [&keys](size_t a, size_t b) { return keys[a] < keys[b]; });
    return order;
}

// `count` keys of the given shared beginning, then a few units from `alphabet` (NUL included
// where it is one of them), of random lengths, duplicates likely.
std::vector<QString> randomKeys(const QString &shared, const QString &alphabet, int count, int maxTail, quint32 seed)
{
    // The fixed seed makes a failing row repeat with the same keys.
    QRandomGenerator random(seed);
    std::vector<QString> keys;
    for (int i = 0; i < count; ++i) {
        // About a quarter of the keys lack the shared beginning; with a tail of 0 such a key is
        // empty.
        QString key = random.bounded(4) == 0 ? QString() : shared;
        const int tail = random.bounded(maxTail + 1);
        for (int k = 0; k < tail; ++k) {
            key.append(alphabet.at(random.bounded(alphabet.size())));
        }
        keys.push_back(key);
    }
    return keys;
}
}

void ZoKeySortTest::matchesStringOrder_data()
{
    QTest::addColumn<QString>("shared");
    QTest::addColumn<QString>("alphabet");
    QTest::addColumn<int>("maxTail");

    const QString nul(QChar(0));
    // At most 3 units of "ab" give 1 + 2 + 4 + 8 = 15 distinct keys, so 300 keys must contain
    // duplicates.
    QTest::newRow("short keys, no shared part") << QString() << QStringLiteral("ab") << 3;
    QTest::newRow("long shared directory") << QStringLiteral("apps|/usr/share/applications/vendor/") << QStringLiteral("abc.-") << 12;
    // "x" and "x" followed by NUL differ only in length, so an end must not compare equal to a NUL
    // unit.
    QTest::newRow("NUL units and ends within a window") << QStringLiteral("x") << (nul + QStringLiteral("a")) << 20;
    QTest::newRow("units beyond Latin-1") << QStringLiteral("services|") << QStringLiteral("a\u00e9\u4e2d\uffff") << 9;
    QTest::newRow("keys equal for 16 units, then differing") << QStringLiteral("0123456789abcdef") << QStringLiteral("zy") << 2;
}

void ZoKeySortTest::matchesStringOrder()
{
    QFETCH(QString, shared);
    QFETCH(QString, alphabet);
    QFETCH(int, maxTail);
    for (int count : {0, 1, 15, 16, 17, 300, 5000}) {
        const std::vector<QString> keys = randomKeys(shared, alphabet, count, maxTail, quint32(count) * 7 + 1);
        const std::vector<size_t> order = ZoKeySort::order(keys, [](const QString &key) -> const QString & { return key; });
        QCOMPARE(order, referenceOrder(keys));
    }
}

void ZoKeySortTest::tiesByCallerThenPlace()
{
    struct Item {
        QString key;
        int rank;
    };
    std::vector<Item> items;
    for (int i = 0; i < 200; ++i) {
        // Since 37 % 5 is 2, ranks run 0, 2, 4, 1, 3 while keys cycle through three values. The
        // pair repeats every 15 items: items 0 and 15 share key and rank, leaving only their place
        // to decide.
        items.push_back({QStringLiteral("same/long/beginning/%1").arg(i % 3), (i * 37) % 5});
    }
    const std::vector<size_t> order = ZoKeySort::order(
        items, [](const Item &item) -> const QString & { return item.key; },
        [](const Item &a, const Item &b) { return a.rank < b.rank; });
    std::vector<size_t> expected(items.size());
    std::iota(expected.begin(), expected.end(), size_t(0));
    std::stable_sort(expected.begin(), expected.end(), [&items](size_t a, size_t b) {
        return items[a].key != items[b].key ? items[a].key < items[b].key : items[a].rank < items[b].rank;
    });
    QCOMPARE(order, expected);
}

QTEST_GUILESS_MAIN(ZoKeySortTest)

#include "tst_zokeysort.moc"

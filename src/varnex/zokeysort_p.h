// Not an API header: sorting many items by a string key each.
#ifndef ZOKEYSORT_P_H
#define ZOKEYSORT_P_H

#include <QString>

#include <algorithm>
#include <vector>

namespace ZoKeySort
{
namespace Detail
{
struct Ordered {
    quint64 head;
    quint64 next;
    size_t index;
};

// Eight code units of `key` from `at` in two numbers; missing units count as 0, below every unit
// but 0 itself, so that where the numbers differ they order the keys as the keys order themselves.
inline void window(const QString &key, int at, quint64 &head, quint64 &next)
{
    const ushort *units = key.utf16();
    const int length = key.size();
    quint64 prefix[2] = {0, 0};
    for (int k = 0; k < 8; ++k) {
        prefix[k / 4] = (prefix[k / 4] << 16) | (at + k < length ? units[at + k] : 0u);
    }
    head = prefix[0];
    next = prefix[1];
}

// How many code units `a` and `b` share from `at` on.
inline int sharedFrom(const QString &a, const QString &b, int at)
{
    const int end = std::min(a.size(), b.size());
    const ushort *x = a.utf16();
    const ushort *y = b.utf16();
    int i = at;
    while (i < end && x[i] == y[i]) {
        ++i;
    }
    return i - at;
}
}

/*
 * The order in which `items` stand when sorted by `keyOf(item)` (a const QString &) as QString's
 * operator< orders the keys, items of equal keys by `tieLess(a, b)` and then in their order:
 * the indices of the items. Keys of a large build share long beginnings (a directory, a
 * resource name), so the keys of a range are sorted by the eight code units behind what they
 * all share, and each run that agrees on those again from behind them: every key is read a few
 * times in all instead of at every comparison.
 */
template<typename Item, typename KeyOf, typename TieLess>
std::vector<size_t> order(const std::vector<Item> &items, KeyOf keyOf, TieLess tieLess)
{
    using Detail::Ordered;
    std::vector<Ordered> ordered(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        ordered[i] = Ordered{0, 0, i};
    }
    auto fullLess = [&](const Ordered &a, const Ordered &b) {
        const QString &x = keyOf(items[a.index]);
        const QString &y = keyOf(items[b.index]);
        if (x != y) {
            return x < y;
        }
        if (tieLess(items[a.index], items[b.index])) {
            return true;
        }
        if (tieLess(items[b.index], items[a.index])) {
            return false;
        }
        return a.index < b.index;
    };
    constexpr size_t SmallRange = 16;
    // Sorts ordered[begin, end), whose keys agree on their first `depth` code units.
    auto sortRange = [&](auto &self, size_t begin, size_t end, int depth) -> void {
        if (end - begin < SmallRange) {
            std::sort(ordered.begin() + begin, ordered.begin() + end, fullLess);
            return;
        }
        const QString &first = keyOf(items[ordered[begin].index]);
        int shared = std::max(0, first.size() - depth);
        for (size_t i = begin + 1; i < end && shared > 0; ++i) {
            shared = std::min(shared, Detail::sharedFrom(first, keyOf(items[ordered[i].index]), depth));
        }
        const int at = depth + shared;
        for (size_t i = begin; i < end; ++i) {
            Detail::window(keyOf(items[ordered[i].index]), at, ordered[i].head, ordered[i].next);
        }
        std::sort(ordered.begin() + begin, ordered.begin() + end, [](const Ordered &a, const Ordered &b) {
            return a.head != b.head ? a.head < b.head : a.next < b.next;
        });
        for (size_t run = begin; run < end;) {
            size_t runEnd = run + 1;
            bool longer = keyOf(items[ordered[run].index]).size() > at + 8;
            while (runEnd < end && ordered[runEnd].head == ordered[run].head && ordered[runEnd].next == ordered[run].next) {
                longer = longer || keyOf(items[ordered[runEnd].index]).size() > at + 8;
                ++runEnd;
            }
            if (runEnd - run > 1) {
                if (longer) {
                    self(self, run, runEnd, at + 8);
                } else {
                    // Keys that end within these units and agree on them: told apart by length,
                    // their ties by the caller's order.
                    std::sort(ordered.begin() + run, ordered.begin() + runEnd, fullLess);
                }
            }
            run = runEnd;
        }
    };
    sortRange(sortRange, 0, ordered.size(), 0);
    std::vector<size_t> result(ordered.size());
    for (size_t i = 0; i < ordered.size(); ++i) {
        result[i] = ordered[i].index;
    }
    return result;
}

template<typename Item, typename KeyOf>
std::vector<size_t> order(const std::vector<Item> &items, KeyOf keyOf)
{
    return order(items, keyOf, [](const Item &, const Item &) { return false; });
}
}

#endif

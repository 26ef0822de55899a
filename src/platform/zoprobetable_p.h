// Not an API header: the library's one open-addressing table.
#ifndef ZOPROBETABLE_P_H
#define ZOPROBETABLE_P_H

#include <cstddef>
#include <vector>

/*
 * Slots in one array, found by linear probing from a hash, the table kept at most half full so
 * that a probe ends after a slot or two; sizes are powers of two (64 at least). What a slot holds
 * and what a key is are the user's: `Slot` is a small value, `Traits` says
 *   static Slot empty();                      the value of a free slot
 *   static bool isEmpty(const Slot &slot);
 *   size_t hashOf(const Slot &slot) const;    the hash of what a slot holds, for growing
 * Lookups and insertions name the slot they want by a hash and a predicate. There is no
 * removal: the tables that use this fill once and go.
 */
template<typename Slot, typename Traits>
class ZoProbeTable
{
public:
    explicit ZoProbeTable(Traits traits = Traits())
        : m_traits(traits)
    {
    }

    bool isEmpty() const { return m_used == 0; }
    size_t size() const { return m_used; }

    // The slot for which `matches(slot)` is true, or null when none.
    template<typename Matches>
    const Slot *find(size_t hash, Matches matches) const
    {
        if (m_slots.empty()) {
            return nullptr;
        }
        const Slot &slot = m_slots[probe(hash, matches)];
        return Traits::isEmpty(slot) ? nullptr : &slot;
    }

    // The slot that `matches`, or the free slot where it goes (counted as used from now on);
    // `isNew` tells which. The reference is valid until the next insertion.
    template<typename Matches>
    Slot &insert(size_t hash, Matches matches, bool *isNew = nullptr)
    {
        reserve(m_used + 1);
        Slot &slot = m_slots[probe(hash, matches)];
        const bool fresh = Traits::isEmpty(slot);
        if (fresh) {
            ++m_used;
        }
        if (isNew) {
            *isNew = fresh;
        }
        return slot;
    }

    // Room for `count` slots in use without growing again.
    void reserve(size_t count)
    {
        size_t size = m_slots.empty() ? MinimumSize : m_slots.size();
        while (size < 2 * count) {
            size *= 2;
        }
        if (size == m_slots.size()) {
            return;
        }
        std::vector<Slot> old(size, Traits::empty());
        old.swap(m_slots);
        const size_t mask = size - 1;
        for (const Slot &slot : old) {
            if (Traits::isEmpty(slot)) {
                continue;
            }
            size_t at = m_traits.hashOf(slot) & mask;
            while (!Traits::isEmpty(m_slots[at])) {
                at = (at + 1) & mask;
            }
            m_slots[at] = slot;
        }
    }

private:
    static constexpr size_t MinimumSize = 64;

    template<typename Matches>
    size_t probe(size_t hash, Matches matches) const
    {
        const size_t mask = m_slots.size() - 1;
        for (size_t at = hash & mask;; at = (at + 1) & mask) {
            const Slot &slot = m_slots[at];
            if (Traits::isEmpty(slot) || matches(slot)) {
                return at;
            }
        }
    }

    Traits m_traits;
    std::vector<Slot> m_slots;
    size_t m_used = 0;
};

#endif

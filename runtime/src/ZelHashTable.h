/*
 * ZelHashTable.h: what the collections share: keeping values through their call-backs,
 * describing them, and the open-addressing table behind sets and dictionaries.
 *
 * The table probes linearly over a power-of-two slot array that is at most three quarters full,
 * so a probe always ends at an empty slot. Removal shifts the entries that follow back into the
 * gap instead of leaving tombstones; each slot keeps its key's hash, so growing and shifting call
 * no call-back. Keys may be NULL: a slot's own flag tells it is in use.
 */
#ifndef ZEL_HASH_TABLE_H
#define ZEL_HASH_TABLE_H

#include "ZelInternal.h"

#include <cstring>
#include <limits>

namespace zel {

constexpr ZelIndex kMaxIndex = std::numeric_limits<ZelIndex>::max();

/* NULL values are never handed to call-backs: collections may hold NULL with any record. A
 * retain that returns NULL for a value (a string key copy that ran out of memory) fails. */
inline bool retainValue(ZelRetainCallBack retain, const void *value, const void **retained) {
    *retained = (value && retain) ? retain(value) : value;
    return *retained != nullptr || value == nullptr;
}

inline void releaseValue(ZelReleaseCallBack release, const void *value) {
    if (value && release) release(value);
}

/* Identity, else the equal call-back; with no call-back identity alone. */
inline bool valuesEqual(ZelEqualCallBack equal, const void *value1, const void *value2) {
    if (value1 == value2) return true;
    return equal && value1 && value2 && equal(value1, value2);
}

/* Appends the value's description through its call-back, or its address without one. */
inline bool appendValueDescription(ZelMutableStringRef out, ZelCopyDescriptionCallBack describe,
                                   const void *value) {
    if (!value || !describe) return ZelStringAppendFormat(out, ZelSTR("<%p>"), value);
    Ref<ZelStringRef> description(describe(value));
    return description && ZelStringAppend(out, description.get());
}

/* The key call-backs of sets and dictionaries share this layout. */
struct KeyCallBacks {
    ZelRetainCallBack retain;
    ZelReleaseCallBack release;
    ZelCopyDescriptionCallBack copyDescription;
    ZelEqualCallBack equal;
    ZelHashCallBack hash;
};

template <typename Record> KeyCallBacks keyCallBacksOf(const Record *record) {
    if (!record) return KeyCallBacks{};
    return {record->retain, record->release, record->copyDescription, record->equal, record->hash};
}

struct HashSlot {
    const void *key;
    const void *value;
    ZelHashCode hash;
    bool used;
};

/* Lives inside a zeroed instance: all zero is an empty table without slots. */
struct HashTable {
    KeyCallBacks callBacks;
    HashSlot *slots;
    ZelIndex slotCount; /* 0 or a power of two */
    ZelIndex count;

    ZelHashCode hashOf(const void *key) const {
        return (key && callBacks.hash) ? callBacks.hash(key) : reinterpret_cast<ZelHashCode>(key);
    }

    /* The slot holding a key equal to key, or NULL. */
    HashSlot *find(const void *key) const { return find(key, hashOf(key)); }
    HashSlot *find(const void *key, ZelHashCode hash) const {
        if (count == 0) return nullptr;
        for (ZelIndex i = home(hash);; i = next(i)) {
            HashSlot &slot = slots[i];
            if (!slot.used) return nullptr;
            if (slot.hash == hash && valuesEqual(callBacks.equal, slot.key, key)) return &slot;
        }
    }

    /* Makes room for wanted entries; false, the table unchanged, when memory runs out. */
    bool reserve(ZelAllocatorRef allocator, ZelIndex wanted) {
        if (wanted <= slotCount / 4 * 3) return true;
        const ZelIndex needed = slotCountFor(wanted);
        if (needed == 0) return false;
        auto *fresh = static_cast<HashSlot *>(
            ZelAllocatorAllocate(allocator, needed * static_cast<ZelIndex>(sizeof(HashSlot))));
        if (!fresh) return false;
        std::memset(fresh, 0, static_cast<size_t>(needed) * sizeof(HashSlot));
        HashSlot *old = slots;
        const ZelIndex oldCount = slotCount;
        slots = fresh;
        slotCount = needed;
        for (ZelIndex i = 0; i < oldCount; i++)
            if (old[i].used) place(old[i]);
        ZelAllocatorDeallocate(allocator, old);
        return true;
    }

    /* Adds an entry whose key is absent; room must have been reserved. */
    void insert(const void *key, const void *value, ZelHashCode hash) {
        place(HashSlot{key, value, hash, true});
        count++;
    }

    /* Empties the slot and closes the gap it leaves in its probe run. */
    void remove(HashSlot *slot) {
        ZelIndex gap = slot - slots;
        for (ZelIndex i = next(gap); slots[i].used; i = next(i)) {
            const ZelIndex wanted = home(slots[i].hash);
            /* The entry may fill the gap unless its home lies cyclically in (gap, i]. */
            const bool staysPut =
                gap < i ? (wanted > gap && wanted <= i) : (wanted > gap || wanted <= i);
            if (staysPut) continue;
            slots[gap] = slots[i];
            gap = i;
        }
        slots[gap] = HashSlot{};
        count--;
    }

    void clear() {
        if (slots) std::memset(slots, 0, static_cast<size_t>(slotCount) * sizeof(HashSlot));
        count = 0;
    }

    void dispose(ZelAllocatorRef allocator) {
        ZelAllocatorDeallocate(allocator, slots);
        slots = nullptr;
        slotCount = count = 0;
    }

    /* Visits the entries in slot order. The visitor must not change the table. */
    template <typename Visitor> void forEach(Visitor &&visit) const {
        for (ZelIndex i = 0; i < slotCount; i++)
            if (slots[i].used) visit(slots[i]);
    }

    /* Like forEach, stopping at the first entry for which holds is false; true when none was. */
    template <typename Predicate> bool allOf(Predicate &&holds) const {
        for (ZelIndex i = 0; i < slotCount; i++)
            if (slots[i].used && !holds(slots[i])) return false;
        return true;
    }

private:
    /* Pointers and small integers make poor hashes on their own: mix all bits into the low ones. */
    ZelIndex home(ZelHashCode hash) const {
        uint64_t x = hash;
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdULL;
        x ^= x >> 33;
        return static_cast<ZelIndex>(x & static_cast<uint64_t>(slotCount - 1));
    }
    ZelIndex next(ZelIndex i) const { return (i + 1) & (slotCount - 1); }

    void place(const HashSlot &entry) {
        ZelIndex i = home(entry.hash);
        while (slots[i].used)
            i = next(i);
        slots[i] = entry;
    }

    /* The smallest slot count that holds wanted entries at most three quarters full; 0 when
     * that many slots would not fit in memory. */
    static ZelIndex slotCountFor(ZelIndex wanted) {
        constexpr ZelIndex kMaxSlots = kMaxIndex / static_cast<ZelIndex>(sizeof(HashSlot));
        ZelIndex slots = 8;
        while (slots / 4 * 3 < wanted) {
            if (slots > kMaxSlots / 2) return 0;
            slots *= 2;
        }
        return slots;
    }
};

} // namespace zel

#endif

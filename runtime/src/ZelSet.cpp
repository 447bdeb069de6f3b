/*
 * Sets: distinct members, where the call-backs say when two values are the same member.
 */
#include "ZelHashTable.h"

#define ZEL_FILE "runtime/src/ZelSet"

// A set instance. `table` holds each member as a key with a null value, and `base` comes first, as
// in the stream structs below.
struct __ZelSet {
    ZelRuntimeBase base;
    zel::HashTable table; /* members are the keys */
    // Only ZelSetCreateMutable and ZelSetCreateMutableCopy set this, from their capacity;
    // immutable sets get 0. hasRoomForOneMore checks it before each new member, never before
    // replacing an equal one.
    ZelIndex limit;       /* the most members a mutable set may hold; 0: no limit */
    // Every mutating function requires isMutableSet. ZelSetCreateCopy relies on an immutable set
    // never changing and returns it retained instead of copying it.
    bool isMutable;
};

namespace {

// Set references are const pointers. Finalize and the mutable copy's return drop the const through
// this.
__ZelSet *writable(ZelSetRef set) { return const_cast<__ZelSet *>(set); }
const __ZelSet *setOf(ZelTypeRef object) { return static_cast<const __ZelSet *>(object); }

// Each public entry point checks the type with this before reading any field.
bool isSet(ZelSetRef set) { return zel::isA(set, kZelSetTypeID); }
bool isMutableSet(ZelSetRef set) { return isSet(set) && set->isMutable; }
// For example, with limit 3 and count 3 this gives false, so a fourth distinct member is refused.
// With limit 0 it always gives true.
bool hasRoomForOneMore(ZelSetRef set) { return set->limit == 0 || set->table.count < set->limit; }

// Each member goes back through the release call-back the set was created with. Then the table
// storage goes back to the set's own allocator, the one createSet reserved it from.
void setFinalize(ZelTypeRef object) {
    __ZelSet *set = writable(setOf(object));
    set->table.forEach([&](const zel::HashSlot &slot) {
        zel::releaseValue(set->table.callBacks.release, slot.key);
    });
    set->table.dispose(ZelGetAllocator(set));
}

// Unequal counts end it at once. Otherwise each member of set1 is looked up in set2 with set2's
// call-backs. Since members are distinct, equal counts plus every lookup succeeding means the same
// members.
bool setEqual(ZelTypeRef object1, ZelTypeRef object2) {
    const __ZelSet *set1 = setOf(object1);
    const __ZelSet *set2 = setOf(object2);
    if (set1->table.count != set2->table.count) return false;
    return set1->table.allOf(
        [&](const zel::HashSlot &slot) { return set2->table.find(slot.key) != nullptr; });
}

/* The count alone: equal sets may be made with different call-backs, which hash differently. */
ZelHashCode setHash(ZelTypeRef object) {
    // Equal sets always have equal counts, so this hash agrees with setEqual.
    return static_cast<ZelHashCode>(setOf(object)->table.count);
}

// The text has the form "<ZelSet 0x…>{count = 2, values = (" with each member on its own
// tab-indented line, closed by ")}". The appends are chained with &&, so the first one that fails
// stops the rest.
ZelStringRef setCopyDescription(ZelTypeRef object) {
    const __ZelSet *set = setOf(object);
    zel::Ref<ZelMutableStringRef> text(ZelStringCreateMutable(nullptr, 0));
    if (!text) return nullptr;
    const bool written =
        ZelStringAppendFormat(text.get(), ZelSTR("<ZelSet %p>{count = %ld, values = (\n"), object,
                              set->table.count) &&
        set->table.allOf([&](const zel::HashSlot &slot) {
            return ZelStringAppendCString(text.get(), "\t", kZelStringEncodingASCII) &&
                   zel::appendValueDescription(text.get(), set->table.callBacks.copyDescription,
                                               slot.key) &&
                   ZelStringAppendCString(text.get(), "\n", kZelStringEncodingASCII);
        }) &&
        ZelStringAppendCString(text.get(), ")}", kZelStringEncodingASCII);
    // On success the string goes to the caller. When any append failed, `text` still owns it and
    // NULL comes back.
    return written ? text.release() : nullptr;
}

} // namespace

// The class record holds this file's finalize, equality, hash and description functions; the
// version is 0.
extern "C" const ZelRuntimeClass __kZelSetClass = {
    0, "ZelSet", sizeof(__ZelSet), nullptr, setFinalize, setEqual, setHash, setCopyDescription};

// Call-backs for sets whose members are runtime objects. Members are retained and released, and
// they are compared and hashed with ZelEqual and ZelHash.
const ZelSetCallBacks kZelTypeSetCallBacks = {0,        ZelRetain, ZelRelease, ZelCopyDescription,
                                              ZelEqual, ZelHash};

ZelTypeID ZelSetGetTypeID(void) { return kZelSetTypeID; }

namespace {

/* An empty set with room for reserved members, or NULL. */
__ZelSet *createSet(ZelAllocatorRef allocator, const zel::KeyCallBacks &callBacks,
                    ZelIndex reserved, ZelIndex limit, bool isMutable) {
    auto *set = static_cast<__ZelSet *>(
        const_cast<void *>(_ZelTypeCreateInstance(allocator, kZelSetTypeID)));
    if (!set) return nullptr;
    // These fields are filled before reserve can fail. The failure path releases the set, and
    // finalize then runs over the table with these call-backs.
    set->table.callBacks = callBacks;
    set->limit = limit;
    set->isMutable = isMutable;
    // ZelSetCreate reserves numValues even when values repeat. Mutable sets reserve 0 and grow one
    // member at a time through growAndInsert.
    if (!set->table.reserve(ZelGetAllocator(set), reserved)) {
        ZelRelease(set);
        return nullptr;
    }
    return set;
}

/* Retains value and adds it as a new member; room must have been reserved. */
bool insertRetained(__ZelSet *set, const void *value, ZelHashCode hash) {
    const void *retained;
    // A failed retain leaves the table untouched. Insert stores no value because a set has keys
    // only, and it takes the hash the caller already computed.
    if (!zel::retainValue(set->table.callBacks.retain, value, &retained)) return false;
    set->table.insert(retained, nullptr, hash);
    return true;
}

// The value is hashed once, and that hash serves both the lookup and the insert. A value equal to
// a member counts as success and is skipped, so {a, b, a} makes a set of 2 that keeps the first a.
bool addReserved(__ZelSet *set, const void *value) {
    const ZelHashCode hash = set->table.hashOf(value);
    return set->table.find(value, hash) || insertRetained(set, value, hash);
}

/* Members of from, retained into the empty set to; false when a retain fails. */
bool copyMembers(__ZelSet *to, const __ZelSet *from) {
    // Each slot's stored hash is reused without a lookup. This holds because both callers give the
    // copy the source's call-backs, and the source's members are already distinct.
    return from->table.allOf(
        [&](const zel::HashSlot &slot) { return insertRetained(to, slot.key, slot.hash); });
}

/* A failed creation releases the set, and with it every member retained so far. */
ZelSetRef finishCreation(__ZelSet *set, bool filled) {
    // A set that failed to fill is released here, and its members go with it.
    if (filled) return set;
    ZelRelease(set);
    return nullptr;
}

// Room for count + 1 is reserved first, so insertRetained's precondition holds. For example, count
// 4 reserves 5. If reserve fails, nothing has been retained.
bool growAndInsert(__ZelSet *set, const void *value, ZelHashCode hash) {
    return set->table.reserve(ZelGetAllocator(set), set->table.count + 1) &&
           insertRetained(set, value, hash);
}

/* The new member is retained before the old one is released: they may be one object. */
bool replaceMember(__ZelSet *set, zel::HashSlot *slot, const void *value) {
    const void *retained;
    if (!zel::retainValue(set->table.callBacks.retain, value, &retained)) return false;
    const void *old = slot->key;
    // The slot keeps its stored hash. That relies on the new value, equal to the old by the
    // call-backs, hashing the same.
    slot->key = retained;
    zel::releaseValue(set->table.callBacks.release, old);
    return true;
}

} // namespace

ZelSetRef ZelSetCreate(ZelAllocatorRef allocator, const void **values, ZelIndex numValues,
                       const ZelSetCallBacks *callBacks) {
    ZEL_REQUIRE(numValues >= 0 && (values != NULL || numValues == 0), nullptr);
    ZEL_REQUIRE(callBacks == NULL || callBacks->version == 0, nullptr);
    __ZelSet *set = createSet(allocator, zel::keyCallBacksOf(callBacks), numValues, 0, false);
    if (!set) return nullptr;
    bool filled = true;
    // The loop stops at the first failed retain, and finishCreation then releases the set along
    // with the members added so far.
    for (ZelIndex i = 0; filled && i < numValues; i++)
        filled = addReserved(set, values[i]);
    return finishCreation(set, filled);
}

ZelSetRef ZelSetCreateCopy(ZelAllocatorRef allocator, ZelSetRef set) {
    ZEL_REQUIRE(isSet(set), nullptr);
    // An immutable source on the same allocator (compared after zel::resolve) is shared by
    // retaining it instead of being copied.
    if (!set->isMutable && zel::resolve(allocator) == ZelGetAllocator(set))
        return static_cast<ZelSetRef>(ZelRetain(set));
    // The copy is immutable, has no limit and reserves exactly the source's count.
    __ZelSet *copy = createSet(allocator, set->table.callBacks, set->table.count, 0, false);
    if (!copy) return nullptr;
    return finishCreation(copy, copyMembers(copy, set));
}

ZelMutableSetRef ZelSetCreateMutable(ZelAllocatorRef allocator, ZelIndex capacity,
                                     const ZelSetCallBacks *callBacks) {
    ZEL_REQUIRE(capacity >= 0, nullptr);
    ZEL_REQUIRE(callBacks == NULL || callBacks->version == 0, nullptr);
    // The capacity becomes the member limit, not a reservation. With capacity 2, a third distinct
    // add fails its ZEL_REQUIRE.
    return createSet(allocator, zel::keyCallBacksOf(callBacks), 0, capacity, true);
}

ZelMutableSetRef ZelSetCreateMutableCopy(ZelAllocatorRef allocator, ZelIndex capacity,
                                         ZelSetRef set) {
    ZEL_REQUIRE(isSet(set), nullptr);
    // A capacity of 0 means no limit. Otherwise it must hold every member: a source of 5 with
    // capacity 3 is rejected.
    ZEL_REQUIRE(capacity == 0 || capacity >= set->table.count, nullptr);
    __ZelSet *copy = createSet(allocator, set->table.callBacks, set->table.count, capacity, true);
    if (!copy) return nullptr;
    // writable is needed because finishCreation returns a const reference.
    return writable(finishCreation(copy, copyMembers(copy, set)));
}

ZelIndex ZelSetGetCount(ZelSetRef set) {
    ZEL_REQUIRE(isSet(set), 0);
    return set->table.count;
}

bool ZelSetContainsValue(ZelSetRef set, const void *value) {
    ZEL_REQUIRE(isSet(set), false);
    return set->table.find(value) != nullptr;
}

// This returns the stored member, which may be a different object equal to candidate. A NULL
// result cannot tell a missing member from a NULL member; ZelSetGetValueIfPresent can.
const void *ZelSetGetValue(ZelSetRef set, const void *candidate) {
    ZEL_REQUIRE(isSet(set), nullptr);
    const zel::HashSlot *slot = set->table.find(candidate);
    return slot ? slot->key : nullptr;
}

bool ZelSetGetValueIfPresent(ZelSetRef set, const void *candidate, const void **value) {
    ZEL_REQUIRE(isSet(set), false);
    const zel::HashSlot *slot = set->table.find(candidate);
    if (!slot) return false;
    // A NULL `value` pointer just tests presence.
    if (value) *value = slot->key;
    return true;
}

void ZelSetGetValues(ZelSetRef set, const void **values) {
    ZEL_REQUIRE(isSet(set));
    // `values` must have room for count entries and is filled in table iteration order.
    ZEL_REQUIRE(values != NULL || set->table.count == 0);
    ZelIndex i = 0;
    set->table.forEach([&](const zel::HashSlot &slot) { values[i++] = slot.key; });
}

void ZelSetApplyFunction(ZelSetRef set, ZelSetApplierFunction applier, void *context) {
    ZEL_REQUIRE(isSet(set));
    ZEL_REQUIRE(applier != NULL);
    // The applier is called once per member, in table order, with `context` passed through
    // unchanged.
    set->table.forEach([&](const zel::HashSlot &slot) { applier(slot.key, context); });
}

bool ZelSetAddValue(ZelMutableSetRef set, const void *value) {
    ZEL_REQUIRE(isMutableSet(set), false);
    const ZelHashCode hash = set->table.hashOf(value);
    // A value equal to a member is success and leaves the existing member in place. The limit is
    // checked only after this, so a full set still accepts duplicates.
    if (set->table.find(value, hash)) return true;
    ZEL_REQUIRE(hasRoomForOneMore(set), false);
    return growAndInsert(set, value, hash);
}

bool ZelSetSetValue(ZelMutableSetRef set, const void *value) {
    ZEL_REQUIRE(isMutableSet(set), false);
    const ZelHashCode hash = set->table.hashOf(value);
    // An equal member is replaced by `value`. Otherwise `value` is added as ZelSetAddValue would
    // add it, under the same limit.
    if (zel::HashSlot *slot = set->table.find(value, hash)) return replaceMember(set, slot, value);
    ZEL_REQUIRE(hasRoomForOneMore(set), false);
    return growAndInsert(set, value, hash);
}

bool ZelSetReplaceValue(ZelMutableSetRef set, const void *value) {
    ZEL_REQUIRE(isMutableSet(set), false);
    zel::HashSlot *slot = set->table.find(value);
    // An absent value is not added, and the call still returns true.
    return !slot || replaceMember(set, slot, value);
}

void ZelSetRemoveValue(ZelMutableSetRef set, const void *value) {
    ZEL_REQUIRE(isMutableSet(set));
    zel::HashSlot *slot = set->table.find(value);
    if (!slot) return;
    // The member is read before remove takes its slot. It is released only after the table no
    // longer refers to it.
    const void *member = slot->key;
    set->table.remove(slot);
    zel::releaseValue(set->table.callBacks.release, member);
}

void ZelSetRemoveAllValues(ZelMutableSetRef set) {
    ZEL_REQUIRE(isMutableSet(set));
    // Each member is released before the table is cleared. The call-backs, limit and mutability
    // stay for later adds.
    set->table.forEach([&](const zel::HashSlot &slot) {
        zel::releaseValue(set->table.callBacks.release, slot.key);
    });
    set->table.clear();
}

/*
 * Dictionaries: keys mapped to values, both kept through their call-backs. A NULL value is a
 * value like any other: its key is present.
 */
#include "ZelHashTable.h"

// Implements the dictionary runtime type on top of zel::HashTable. The table holds each pair's
// key, value and hash along with the key call-backs, and the dictionary adds value call-backs, a
// pair limit and a mutability flag. Creation goes through createDictionary, which reserves table
// room first, then fills pairs through setReserved or copyPairs, and finishCreation decides
// whether the result survives. Mutating calls first pass isMutableDictionary and, when a new key
// would be added, hasRoomForOneMore, then grow the table by one slot before inserting the retained
// key and value.
#define ZEL_FILE "runtime/src/ZelDictionary"

struct __ZelDictionary {
    ZelRuntimeBase base;
    // Holds the pairs, their count and the key call-backs; each slot keeps its key's hash, so
    // copyPairs can reinsert without hashing again.
    zel::HashTable table;
    ZelDictionaryValueCallBacks valueCallBacks;
    // Checked only before a new key is added; immutable dictionaries are always created with 0
    // here.
    ZelIndex limit; /* the most pairs a mutable dictionary may hold; 0: no limit */
    // Every mutating entry point requires this through isMutableDictionary, and
    // ZelDictionaryCreateCopy shares an immutable source instead of copying it.
    bool isMutable;
};

namespace {

// Used by finalize, which receives the object as a const reference but must release its pairs and
// free its storage.
__ZelDictionary *writable(ZelDictionaryRef dictionary) {
    return const_cast<__ZelDictionary *>(dictionary);
}
// An unchecked downcast from a generic object; no type test is made here.
const __ZelDictionary *dictionaryOf(ZelTypeRef object) {
    return static_cast<const __ZelDictionary *>(object);
}

bool isDictionary(ZelDictionaryRef dictionary) {
    return zel::isA(dictionary, kZelDictionaryTypeID);
}
// A false result makes the mutating calls fail their ZEL_REQUIRE and return their failure value.
bool isMutableDictionary(ZelDictionaryRef dictionary) {
    return isDictionary(dictionary) && dictionary->isMutable;
}
// Example: with limit 3 and count 3 there is no room; with limit 0 any count has room.
bool hasRoomForOneMore(ZelDictionaryRef dictionary) {
    return dictionary->limit == 0 || dictionary->table.count < dictionary->limit;
}

// The key goes through the table's key call-backs and the value through the dictionary's value
// call-backs; the slot itself stays in the table for the caller to remove or clear.
void releasePair(const __ZelDictionary *dictionary, const zel::HashSlot &slot) {
    zel::releaseValue(dictionary->table.callBacks.release, slot.key);
    zel::releaseValue(dictionary->valueCallBacks.release, slot.value);
}

// Each pair is released while the slots are still readable, and only then is the storage disposed
// of through the dictionary's own allocator.
void dictionaryFinalize(ZelTypeRef object) {
    __ZelDictionary *dictionary = writable(dictionaryOf(object));
    dictionary->table.forEach([&](const zel::HashSlot &slot) { releasePair(dictionary, slot); });
    dictionary->table.dispose(ZelGetAllocator(dictionary));
}

// Counts are compared first so that a one-way check suffices: keys within a dictionary are unique,
// so with equal counts every key of the first being found in the second means the key sets match.
bool dictionaryEqual(ZelTypeRef object1, ZelTypeRef object2) {
    const __ZelDictionary *dictionary1 = dictionaryOf(object1);
    const __ZelDictionary *dictionary2 = dictionaryOf(object2);
    if (dictionary1->table.count != dictionary2->table.count) return false;
    return dictionary1->table.allOf([&](const zel::HashSlot &slot) {
        // The lookup uses the second dictionary's key call-backs, while values are compared with
        // the first dictionary's value equality.
        const zel::HashSlot *other = dictionary2->table.find(slot.key);
        return other &&
               zel::valuesEqual(dictionary1->valueCallBacks.equal, slot.value, other->value);
    });
}

/* The count alone: equal dictionaries may be made with call-backs that hash differently. */
ZelHashCode dictionaryHash(ZelTypeRef object) {
    return static_cast<ZelHashCode>(dictionaryOf(object)->table.count);
}

// Writes one line: tab, key, " = ", value, newline; the && chain stops at the first failed append
// and returns false.
bool appendPairDescription(ZelMutableStringRef text, const __ZelDictionary *dictionary,
                           const zel::HashSlot &slot) {
    return ZelStringAppendCString(text, "\t", kZelStringEncodingASCII) &&
           zel::appendValueDescription(text, dictionary->table.callBacks.copyDescription,
                                       slot.key) &&
           ZelStringAppendCString(text, " = ", kZelStringEncodingASCII) &&
           zel::appendValueDescription(text, dictionary->valueCallBacks.copyDescription,
                                       slot.value) &&
           ZelStringAppendCString(text, "\n", kZelStringEncodingASCII);
}

// The text is held by zel::Ref, which releases it on every early return; only a complete
// description is released from the Ref and handed to the caller.
ZelStringRef dictionaryCopyDescription(ZelTypeRef object) {
    const __ZelDictionary *dictionary = dictionaryOf(object);
    zel::Ref<ZelMutableStringRef> text(ZelStringCreateMutable(nullptr, 0));
    if (!text) return nullptr;
    // allOf stops at the first pair whose line fails, which leaves written false.
    const bool written =
        ZelStringAppendFormat(text.get(), ZelSTR("<ZelDictionary %p>{count = %ld, pairs = (\n"),
                              object, dictionary->table.count) &&
        dictionary->table.allOf([&](const zel::HashSlot &slot) {
            return appendPairDescription(text.get(), dictionary, slot);
        }) &&
        ZelStringAppendCString(text.get(), ")}", kZelStringEncodingASCII);
    return written ? text.release() : nullptr;
}

} // namespace

// Connects the four hooks above to the runtime, with sizeof(__ZelDictionary) as the size of each
// instance.
extern "C" const ZelRuntimeClass __kZelDictionaryClass = {0,
                                                          "ZelDictionary",
                                                          sizeof(__ZelDictionary),
                                                          nullptr,
                                                          dictionaryFinalize,
                                                          dictionaryEqual,
                                                          dictionaryHash,
                                                          dictionaryCopyDescription};

namespace {

/* String keys are copied on the way in, so that changing a mutable key later cannot move it
 * under the table; the copy of an immutable string is the string itself, retained. A copy comes
 * from the key's own allocator, so that a table built with one allocator stays within it. */
const void *copyStringKeyRetain(const void *key) {
    // Serves as the retain call-back, so the stored key is the copy, and ZelRelease as the release
    // call-back balances it.
    ZelStringRef string = static_cast<ZelStringRef>(key);
    return ZelStringCreateCopy(ZelGetAllocator(string), string);
}

} // namespace

// Keys are retained, released, described, compared and hashed through the generic object
// functions; the leading 0 is the version callBacksUsable requires.
const ZelDictionaryKeyCallBacks kZelTypeDictionaryKeyCallBacks = {
    0, ZelRetain, ZelRelease, ZelCopyDescription, ZelEqual, ZelHash};
// The same as the generic key call-backs, except that keys enter the table as copies.
const ZelDictionaryKeyCallBacks kZelCopyStringDictionaryKeyCallBacks = {
    0, copyStringKeyRetain, ZelRelease, ZelCopyDescription, ZelEqual, ZelHash};
// Value call-backs have no hash entry, since values are never looked up.
const ZelDictionaryValueCallBacks kZelTypeDictionaryValueCallBacks = {0, ZelRetain, ZelRelease,
                                                                      ZelCopyDescription, ZelEqual};

ZelTypeID ZelDictionaryGetTypeID(void) { return kZelDictionaryTypeID; }

namespace {

// Only version 0 call-back structures are accepted; NULL means none were given.
bool callBacksUsable(const ZelDictionaryKeyCallBacks *keyCallBacks,
                     const ZelDictionaryValueCallBacks *valueCallBacks) {
    return (keyCallBacks == NULL || keyCallBacks->version == 0) &&
           (valueCallBacks == NULL || valueCallBacks->version == 0);
}

/* An empty dictionary with room for reserved pairs, or NULL. */
__ZelDictionary *createDictionary(ZelAllocatorRef allocator, const zel::KeyCallBacks &keyCallBacks,
                                  const ZelDictionaryValueCallBacks *valueCallBacks,
                                  ZelIndex reserved, ZelIndex limit, bool isMutable) {
    // The instance comes back const, so the cast gives the writable form needed to set its fields.
    auto *dictionary = static_cast<__ZelDictionary *>(
        const_cast<void *>(_ZelTypeCreateInstance(allocator, kZelDictionaryTypeID)));
    if (!dictionary) return nullptr;
    dictionary->table.callBacks = keyCallBacks;
    if (valueCallBacks) dictionary->valueCallBacks = *valueCallBacks;
    dictionary->limit = limit;
    dictionary->isMutable = isMutable;
    // Room is reserved with the dictionary's own allocator, the same one later growth and disposal
    // use; if reserving fails, the half-made instance is released.
    if (!dictionary->table.reserve(ZelGetAllocator(dictionary), reserved)) {
        ZelRelease(dictionary);
        return nullptr;
    }
    return dictionary;
}

/* Retains key and value and adds them as a new pair; room must have been reserved. When a
 * retain fails nothing stays retained. */
bool insertRetained(__ZelDictionary *dictionary, const void *key, const void *value,
                    ZelHashCode hash) {
    const void *retainedKey;
    const void *retainedValue;
    // Example: if the key retains but the value's retain fails, the retained key is released and
    // the table is left untouched.
    if (!zel::retainValue(dictionary->table.callBacks.retain, key, &retainedKey)) return false;
    if (!zel::retainValue(dictionary->valueCallBacks.retain, value, &retainedValue)) {
        zel::releaseValue(dictionary->table.callBacks.release, retainedKey);
        return false;
    }
    // The hash already computed is passed in, so the key is not hashed twice.
    dictionary->table.insert(retainedKey, retainedValue, hash);
    return true;
}

/* The value is retained before the old one is released: they may be one object. */
bool replacePairValue(__ZelDictionary *dictionary, zel::HashSlot *slot, const void *value) {
    const void *retained;
    if (!zel::retainValue(dictionary->valueCallBacks.retain, value, &retained)) return false;
    const void *old = slot->value;
    // Only the value changes: the stored key stays the one first retained, even when an equal but
    // distinct key was passed.
    slot->value = retained;
    zel::releaseValue(dictionary->valueCallBacks.release, old);
    return true;
}

/* Adds the pair, or gives an equal key's pair the value; room must have been reserved. */
bool setReserved(__ZelDictionary *dictionary, const void *key, const void *value) {
    // The hash is computed once for both the lookup and the insertion. Duplicate keys in the
    // creation arrays meet here: the later value replaces the earlier one, so the count can end up
    // below numValues.
    const ZelHashCode hash = dictionary->table.hashOf(key);
    if (zel::HashSlot *slot = dictionary->table.find(key, hash))
        return replacePairValue(dictionary, slot, value);
    return insertRetained(dictionary, key, value, hash);
}

/* Pairs of from, retained into the empty dictionary to; false when a retain fails. */
bool copyPairs(__ZelDictionary *to, const __ZelDictionary *from) {
    // Both dictionaries share key call-backs, so each slot's stored hash is reused instead of
    // hashing the key again.
    return from->table.allOf([&](const zel::HashSlot &slot) {
        return insertRetained(to, slot.key, slot.value, slot.hash);
    });
}

/* A failed creation releases the dictionary, and with it every pair retained so far. */
__ZelDictionary *finishCreation(__ZelDictionary *dictionary, bool filled) {
    if (filled) return dictionary;
    ZelRelease(dictionary);
    return nullptr;
}

__ZelDictionary *createCopy(ZelAllocatorRef allocator, const __ZelDictionary *dictionary,
                            ZelIndex limit, bool isMutable) {
    // The copy keeps the source's key and value call-backs and reserves exactly the source's
    // count.
    __ZelDictionary *copy =
        createDictionary(allocator, dictionary->table.callBacks, &dictionary->valueCallBacks,
                         dictionary->table.count, limit, isMutable);
    if (!copy) return nullptr;
    return finishCreation(copy, copyPairs(copy, dictionary));
}

bool growAndInsert(__ZelDictionary *dictionary, const void *key, const void *value,
                   ZelHashCode hash) {
    // Room for count + 1 is reserved first; if that fails, insertRetained is never reached and
    // nothing is retained.
    return dictionary->table.reserve(ZelGetAllocator(dictionary), dictionary->table.count + 1) &&
           insertRetained(dictionary, key, value, hash);
}

} // namespace

// Builds an immutable dictionary from parallel arrays, reserving numValues slots up front so that
// setReserved never has to grow the table.
ZelDictionaryRef ZelDictionaryCreate(ZelAllocatorRef allocator, const void **keys,
                                     const void **values, ZelIndex numValues,
                                     const ZelDictionaryKeyCallBacks *keyCallBacks,
                                     const ZelDictionaryValueCallBacks *valueCallBacks) {
    ZEL_REQUIRE(numValues >= 0 && ((keys != NULL && values != NULL) || numValues == 0), nullptr);
    ZEL_REQUIRE(callBacksUsable(keyCallBacks, valueCallBacks), nullptr);
    __ZelDictionary *dictionary = createDictionary(allocator, zel::keyCallBacksOf(keyCallBacks),
                                                   valueCallBacks, numValues, 0, false);
    if (!dictionary) return nullptr;
    bool filled = true;
    // The loop stops at the first failed retain, and finishCreation then releases the dictionary
    // together with the pairs already in it.
    for (ZelIndex i = 0; filled && i < numValues; i++)
        filled = setReserved(dictionary, keys[i], values[i]);
    return finishCreation(dictionary, filled);
}

ZelDictionaryRef ZelDictionaryCreateCopy(ZelAllocatorRef allocator, ZelDictionaryRef dictionary) {
    ZEL_REQUIRE(isDictionary(dictionary), nullptr);
    // An immutable source that already lives in the requested allocator is shared by retaining it;
    // a mutable source, or a different allocator, gets a new immutable copy with no limit.
    if (!dictionary->isMutable && zel::resolve(allocator) == ZelGetAllocator(dictionary))
        return static_cast<ZelDictionaryRef>(ZelRetain(dictionary));
    return createCopy(allocator, dictionary, 0, false);
}

ZelMutableDictionaryRef
ZelDictionaryCreateMutable(ZelAllocatorRef allocator, ZelIndex capacity,
                           const ZelDictionaryKeyCallBacks *keyCallBacks,
                           const ZelDictionaryValueCallBacks *valueCallBacks) {
    // capacity becomes the pair limit rather than a size hint: 0 means unlimited. No room is
    // reserved now; the table grows one pair at a time.
    ZEL_REQUIRE(capacity >= 0, nullptr);
    ZEL_REQUIRE(callBacksUsable(keyCallBacks, valueCallBacks), nullptr);
    return createDictionary(allocator, zel::keyCallBacksOf(keyCallBacks), valueCallBacks, 0,
                            capacity, true);
}

ZelMutableDictionaryRef ZelDictionaryCreateMutableCopy(ZelAllocatorRef allocator, ZelIndex capacity,
                                                       ZelDictionaryRef dictionary) {
    ZEL_REQUIRE(isDictionary(dictionary), nullptr);
    // A non-zero capacity below the source's count would start the copy over its limit. Example: a
    // 5-pair source fails with capacity 3 and succeeds with 0 or 5.
    ZEL_REQUIRE(capacity == 0 || capacity >= dictionary->table.count, nullptr);
    return createCopy(allocator, dictionary, capacity, true);
}

ZelIndex ZelDictionaryGetCount(ZelDictionaryRef dictionary) {
    ZEL_REQUIRE(isDictionary(dictionary), 0);
    return dictionary->table.count;
}

bool ZelDictionaryContainsKey(ZelDictionaryRef dictionary, const void *key) {
    ZEL_REQUIRE(isDictionary(dictionary), false);
    // find hashes and compares with the key call-backs, so an equal key other than the stored one
    // is still found.
    return dictionary->table.find(key) != nullptr;
}

const void *ZelDictionaryGetValue(ZelDictionaryRef dictionary, const void *key) {
    ZEL_REQUIRE(isDictionary(dictionary), nullptr);
    const zel::HashSlot *slot = dictionary->table.find(key);
    // A NULL result cannot tell a missing key from a key stored with a NULL value;
    // ZelDictionaryGetValueIfPresent can.
    return slot ? slot->value : nullptr;
}

bool ZelDictionaryGetValueIfPresent(ZelDictionaryRef dictionary, const void *key,
                                    const void **value) {
    ZEL_REQUIRE(isDictionary(dictionary), false);
    const zel::HashSlot *slot = dictionary->table.find(key);
    if (!slot) return false;
    // value may be NULL when only presence is wanted.
    if (value) *value = slot->value;
    return true;
}

void ZelDictionaryGetKeysAndValues(ZelDictionaryRef dictionary, const void **keys,
                                   const void **values) {
    ZEL_REQUIRE(isDictionary(dictionary));
    // Each non-NULL array must hold at least count entries; keys and values are written in the
    // same table order, so entry i of each forms one pair.
    ZelIndex i = 0;
    dictionary->table.forEach([&](const zel::HashSlot &slot) {
        if (keys) keys[i] = slot.key;
        if (values) values[i] = slot.value;
        i++;
    });
}

void ZelDictionaryApplyFunction(ZelDictionaryRef dictionary, ZelDictionaryApplierFunction applier,
                                void *context) {
    ZEL_REQUIRE(isDictionary(dictionary));
    ZEL_REQUIRE(applier != NULL);
    // The applier is called once per pair, in table order.
    dictionary->table.forEach(
        [&](const zel::HashSlot &slot) { applier(slot.key, slot.value, context); });
}

bool ZelDictionaryAddValue(ZelMutableDictionaryRef dictionary, const void *key, const void *value) {
    ZEL_REQUIRE(isMutableDictionary(dictionary), false);
    const ZelHashCode hash = dictionary->table.hashOf(key);
    // An existing equal key leaves the dictionary as it is and still reports success; the new
    // value is not stored.
    if (dictionary->table.find(key, hash)) return true;
    // The limit matters only when a new key would be added.
    ZEL_REQUIRE(hasRoomForOneMore(dictionary), false);
    return growAndInsert(dictionary, key, value, hash);
}

bool ZelDictionarySetValue(ZelMutableDictionaryRef dictionary, const void *key, const void *value) {
    ZEL_REQUIRE(isMutableDictionary(dictionary), false);
    const ZelHashCode hash = dictionary->table.hashOf(key);
    // An existing key only has its value replaced, so the limit is not consulted.
    if (zel::HashSlot *slot = dictionary->table.find(key, hash))
        return replacePairValue(dictionary, slot, value);
    ZEL_REQUIRE(hasRoomForOneMore(dictionary), false);
    return growAndInsert(dictionary, key, value, hash);
}

bool ZelDictionaryReplaceValue(ZelMutableDictionaryRef dictionary, const void *key,
                               const void *value) {
    ZEL_REQUIRE(isMutableDictionary(dictionary), false);
    zel::HashSlot *slot = dictionary->table.find(key);
    // A missing key is not added and still counts as success; only a failed value retain returns
    // false.
    return !slot || replacePairValue(dictionary, slot, value);
}

void ZelDictionaryRemoveValue(ZelMutableDictionaryRef dictionary, const void *key) {
    ZEL_REQUIRE(isMutableDictionary(dictionary));
    zel::HashSlot *slot = dictionary->table.find(key);
    if (!slot) return;
    // The slot is copied first so that its key and value can be released after remove, once the
    // table no longer refers to them.
    const zel::HashSlot removed = *slot;
    dictionary->table.remove(slot);
    releasePair(dictionary, removed);
}

void ZelDictionaryRemoveAllValues(ZelMutableDictionaryRef dictionary) {
    ZEL_REQUIRE(isMutableDictionary(dictionary));
    // Pairs are released while still in the table, then clear drops all of them at once.
    dictionary->table.forEach([&](const zel::HashSlot &slot) { releasePair(dictionary, slot); });
    dictionary->table.clear();
}

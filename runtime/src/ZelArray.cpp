/*
 * Arrays: ordered values kept through their call-backs. An immutable array keeps its values in
 * the instance's own allocation; a mutable one in a block that grows geometrically.
 */
#include "ZelHashTable.h"

#define ZEL_FILE "runtime/src/ZelArray"

// An immutable array points values at its own trailing bytes, and a mutable one at a block from
// its allocator that reserve replaces. Slots from 0 to count hold values retained through
// callBacks. capacity and limit stay zero for an immutable array.
struct __ZelArray {
    ZelRuntimeBase base;
    ZelArrayCallBacks callBacks;
    const void **values;
    ZelIndex count;
    ZelIndex capacity; /* values the block of a mutable array holds */
    ZelIndex limit;    /* the most values a mutable array may hold; 0: no limit */
    bool isMutable;
};

namespace {

// kMaxValues is the largest count whose size in bytes, count * kValueSize, still fits in
// kMaxIndex, so size products below cannot overflow.
constexpr ZelIndex kValueSize = static_cast<ZelIndex>(sizeof(const void *));
constexpr ZelIndex kMaxValues = zel::kMaxIndex / kValueSize;
/* Runs this short are sorted by insertion: no scratch memory and little overhead. */
constexpr ZelIndex kInsertionSortRun = 8;

// Public refs are const pointers; the mutators cast that away to write the instance.
__ZelArray *writable(ZelArrayRef array) { return const_cast<__ZelArray *>(array); }
const __ZelArray *arrayOf(ZelTypeRef object) { return static_cast<const __ZelArray *>(object); }

bool isArray(ZelArrayRef array) { return zel::isA(array, kZelArrayTypeID); }
// The type is checked before isMutable is read, so a non-array is rejected without reading a field
// it may lack.
bool isMutableArray(ZelArrayRef array) { return isArray(array) && array->isMutable; }
bool hasRoomForOneMore(ZelArrayRef array) {
    // A limit of 0 never refuses; otherwise an array created with capacity 3 refuses a fourth
    // value.
    return array->limit == 0 || array->count < array->limit;
}
bool isIndexOf(ZelArrayRef array, ZelIndex index) { return index >= 0 && index < array->count; }

void copyValues(const void **to, const void *const *from, ZelIndex count) {
    // memmove, not memcpy: insert and remove shift values within the same block, where source and
    // destination overlap. A zero or negative count copies nothing.
    if (count > 0) std::memmove(to, from, static_cast<size_t>(count) * sizeof(const void *));
}

// Only the mutable block is freed here; an immutable array's values live in the instance
// allocation that ZelRelease frees after this returns.
void arrayFinalize(ZelTypeRef object) {
    __ZelArray *array = writable(arrayOf(object));
    for (ZelIndex i = 0; i < array->count; i++)
        zel::releaseValue(array->callBacks.release, array->values[i]);
    if (array->isMutable) ZelAllocatorDeallocate(ZelGetAllocator(array), array->values);
}

// Uses only the first array's equal call-back, so the result can depend on argument order when the
// two arrays were given different call-backs.
bool arrayEqual(ZelTypeRef object1, ZelTypeRef object2) {
    const __ZelArray *array1 = arrayOf(object1);
    const __ZelArray *array2 = arrayOf(object2);
    if (array1->count != array2->count) return false;
    for (ZelIndex i = 0; i < array1->count; i++)
        if (!zel::valuesEqual(array1->callBacks.equal, array1->values[i], array2->values[i]))
            return false;
    return true;
}

/* The count alone: values need not have a hash. */
ZelHashCode arrayHash(ZelTypeRef object) {
    // Arrays that compare equal have equal counts, so they always hash alike.
    return static_cast<ZelHashCode>(arrayOf(object)->count);
}

ZelStringRef arrayCopyDescription(ZelTypeRef object) {
    const __ZelArray *array = arrayOf(object);
    zel::Ref<ZelMutableStringRef> text(ZelStringCreateMutable(nullptr, 0));
    if (!text) return nullptr;
    // written stops the loop at the first failed append; the Ref then releases the partial text
    // and NULL is returned.
    bool written = ZelStringAppendFormat(
        text.get(), ZelSTR("<ZelArray %p>{count = %ld, values = (\n"), object, array->count);
    for (ZelIndex i = 0; written && i < array->count; i++)
        written = ZelStringAppendFormat(text.get(), ZelSTR("\t%ld : "), i) &&
                  zel::appendValueDescription(text.get(), array->callBacks.copyDescription,
                                              array->values[i]) &&
                  ZelStringAppendCString(text.get(), "\n", kZelStringEncodingASCII);
    written = written && ZelStringAppendCString(text.get(), ")}", kZelStringEncodingASCII);
    return written ? text.release() : nullptr;
}

} // namespace

// No init call-back: creation relies on the zeroed instance, so count, capacity and limit start at
// 0 and isMutable starts false.
extern "C" const ZelRuntimeClass __kZelArrayClass = {
    0,          "ZelArray", sizeof(__ZelArray),  nullptr, arrayFinalize,
    arrayEqual, arrayHash,  arrayCopyDescription};

const ZelArrayCallBacks kZelTypeArrayCallBacks = {0, ZelRetain, ZelRelease, ZelCopyDescription,
                                                  ZelEqual};

ZelTypeID ZelArrayGetTypeID(void) { return kZelArrayTypeID; }

namespace {

/* An immutable array of count values, retained through callBacks; NULL when memory runs out
 * or a retain fails, with nothing left retained. */
ZelArrayRef createImmutable(ZelAllocatorRef allocator, const void *const *values, ZelIndex count,
                            const ZelArrayCallBacks &callBacks) {
    // Refuses counts whose byte size would overflow before it reaches the instance allocator;
    // negative counts are refused by the public callers.
    if (count > kMaxValues) return nullptr;
    auto *array = static_cast<__ZelArray *>(const_cast<void *>(
        _ZelTypeCreateInstanceWithExtraBytes(allocator, kZelArrayTypeID, count * kValueSize)));
    if (!array) return nullptr;
    array->callBacks = callBacks;
    // The extra bytes begin just past the struct, so the values sit right after the fields in one
    // allocation.
    array->values = reinterpret_cast<const void **>(array + 1);
    // count advances only after a successful retain, so the ZelRelease on failure lets finalize
    // release exactly the values retained so far.
    for (; array->count < count; array->count++) {
        if (!zel::retainValue(callBacks.retain, values[array->count],
                              &array->values[array->count])) {
            ZelRelease(array);
            return nullptr;
        }
    }
    return array;
}

ZelArrayCallBacks callBacksOf(const ZelArrayCallBacks *callBacks) {
    // NULL yields an all-zero set, whose call-back members are all null.
    return callBacks ? *callBacks : ZelArrayCallBacks{};
}

/* Makes room for needed values; false, the array unchanged, when memory runs out. */
bool reserve(__ZelArray *array, ZelIndex needed) {
    // When needed fits, the block is kept; a fresh array asking for 0 values keeps values NULL.
    if (needed <= array->capacity) return true;
    // Doubles the capacity, capped at kMaxValues so the doubling cannot overflow, and grows to at
    // least needed and at least 4. For example, capacity 0 with needed 1 gives 4, and capacity 4
    // with needed 5 gives 8. The limit then caps the result; callers check room first, so the cap
    // never falls below needed.
    ZelIndex capacity = array->capacity > kMaxValues / 2 ? kMaxValues : array->capacity * 2;
    if (capacity < needed) capacity = needed < 4 ? 4 : needed;
    if (array->limit != 0 && capacity > array->limit) capacity = array->limit;
    // A new block is allocated rather than reallocated, so the old one stays intact until the copy
    // and a failure changes nothing. Deallocating the initial NULL block does nothing.
    auto *fresh = static_cast<const void **>(
        ZelAllocatorAllocate(ZelGetAllocator(array), capacity * kValueSize));
    if (!fresh) return false;
    copyValues(fresh, array->values, array->count);
    ZelAllocatorDeallocate(ZelGetAllocator(array), array->values);
    array->values = fresh;
    array->capacity = capacity;
    return true;
}

/* A mutable array with the given call-backs holding the values of source, or NULL. */
ZelMutableArrayRef createMutable(ZelAllocatorRef allocator, ZelIndex capacity,
                                 const ZelArrayCallBacks &callBacks, const __ZelArray *source) {
    auto *array = static_cast<__ZelArray *>(
        const_cast<void *>(_ZelTypeCreateInstance(allocator, kZelArrayTypeID)));
    if (!array) return nullptr;
    array->callBacks = callBacks;
    // The capacity argument becomes a hard limit on the count, not a hint.
    array->limit = capacity;
    array->isMutable = true;
    const ZelIndex count = source ? source->count : 0;
    // The source's whole count is reserved up front so each retain writes straight into its slot.
    // The same count-after-retain rule as createImmutable holds on failure.
    if (!reserve(array, count)) {
        ZelRelease(array);
        return nullptr;
    }
    for (; array->count < count; array->count++) {
        if (!zel::retainValue(callBacks.retain, source->values[array->count],
                              &array->values[array->count])) {
            ZelRelease(array);
            return nullptr;
        }
    }
    return array;
}

ZelIndex indexOfValue(ZelArrayRef array, ZelRange range, const void *value) {
    // A linear scan using the equal call-back; callers have already checked that the range lies
    // within count.
    for (ZelIndex i = range.location; i < range.location + range.length; i++)
        if (zel::valuesEqual(array->callBacks.equal, array->values[i], value)) return i;
    return kZelNotFound;
}

/* Room is checked by the caller; fails, the array unchanged, when memory or a retain fails. */
bool insertValue(__ZelArray *array, ZelIndex index, const void *value) {
    const void *retained;
    // Reserving before retaining means a failed allocation leaves no retained value to undo. A
    // failed retain may leave the block larger, but count and the values are unchanged.
    if (!reserve(array, array->count + 1)) return false;
    if (!zel::retainValue(array->callBacks.retain, value, &retained)) return false;
    // Moves the count - index values at and after index up one slot; appending at index == count
    // moves none.
    copyValues(array->values + index + 1, array->values + index, array->count - index);
    array->values[index] = retained;
    array->count++;
    return true;
}

bool isLess(ZelComparatorFunction comparator, const void *value1, const void *value2,
            void *context) {
    // Only a negative comparator result counts as less, so equal values never move past each
    // other.
    return static_cast<int>(comparator(value1, value2, context)) < 0;
}

void insertionSort(const void **values, ZelIndex count, ZelComparatorFunction comparator,
                   void *context) {
    for (ZelIndex i = 1; i < count; i++) {
        const void *value = values[i];
        ZelIndex j = i;
        // The loop stops at the first predecessor that is not greater, so equal values keep their
        // order.
        for (; j > 0 && isLess(comparator, value, values[j - 1], context); j--)
            values[j] = values[j - 1];
        values[j] = value;
    }
}

/* Sorts values stably; scratch holds at least count / 2 values. A value of the right run moves
 * before one of the left run only when it is strictly less, which keeps equal values in order. */
void mergeSort(const void **values, ZelIndex count, const void **scratch,
               ZelComparatorFunction comparator, void *context) {
    // Runs of up to kInsertionSortRun values go to insertion sort; larger ones split at middle =
    // count / 2, and the recursive calls need no more scratch than that.
    if (count <= kInsertionSortRun) return insertionSort(values, count, comparator, context);
    const ZelIndex middle = count / 2;
    mergeSort(values, middle, scratch, comparator, context);
    mergeSort(values + middle, count - middle, scratch, comparator, context);
    // Only the left half is copied out. out equals left + (right - middle), which stays below
    // right while left < middle, so writes never overwrite an unread right value.
    copyValues(scratch, values, middle);
    ZelIndex left = 0, right = middle, out = 0;
    while (left < middle && right < count)
        values[out++] = isLess(comparator, values[right], scratch[left], context) ? values[right++]
                                                                                  : scratch[left++];
    // Leftover scratch values are copied back. If the left run ran out first, the remaining right
    // values already sit in their final places.
    copyValues(values + out, scratch + left, middle - left);
}

} // namespace

ZelArrayRef ZelArrayCreate(ZelAllocatorRef allocator, const void **values, ZelIndex numValues,
                           const ZelArrayCallBacks *callBacks) {
    ZEL_REQUIRE(numValues >= 0 && (values != NULL || numValues == 0), nullptr);
    ZEL_REQUIRE(callBacks == NULL || callBacks->version == 0, nullptr);
    return createImmutable(allocator, values, numValues, callBacksOf(callBacks));
}

ZelArrayRef ZelArrayCreateCopy(ZelAllocatorRef allocator, ZelArrayRef array) {
    ZEL_REQUIRE(isArray(array), nullptr);
    // Immutable arrays are shared by retaining when the allocator matches (NULL resolves to the
    // system default). A mutable source or another allocator gets a fresh immutable copy that
    // retains each value.
    if (!array->isMutable && zel::resolve(allocator) == ZelGetAllocator(array))
        return static_cast<ZelArrayRef>(ZelRetain(array));
    return createImmutable(allocator, array->values, array->count, array->callBacks);
}

ZelMutableArrayRef ZelArrayCreateMutable(ZelAllocatorRef allocator, ZelIndex capacity,
                                         const ZelArrayCallBacks *callBacks) {
    ZEL_REQUIRE(capacity >= 0, nullptr);
    ZEL_REQUIRE(callBacks == NULL || callBacks->version == 0, nullptr);
    return createMutable(allocator, capacity, callBacksOf(callBacks), nullptr);
}

ZelMutableArrayRef ZelArrayCreateMutableCopy(ZelAllocatorRef allocator, ZelIndex capacity,
                                             ZelArrayRef array) {
    ZEL_REQUIRE(isArray(array), nullptr);
    // The copy's limit must hold the source's values; 0 leaves it unlimited.
    ZEL_REQUIRE(capacity == 0 || capacity >= array->count, nullptr);
    return createMutable(allocator, capacity, array->callBacks, array);
}

ZelIndex ZelArrayGetCount(ZelArrayRef array) {
    ZEL_REQUIRE(isArray(array), 0);
    return array->count;
}

const void *ZelArrayGetValueAtIndex(ZelArrayRef array, ZelIndex index) {
    ZEL_REQUIRE(isArray(array), nullptr);
    ZEL_REQUIRE(isIndexOf(array, index), nullptr);
    return array->values[index];
}

void ZelArrayGetValues(ZelArrayRef array, ZelRange range, const void **values) {
    ZEL_REQUIRE(isArray(array));
    ZEL_REQUIRE(ZelRangeIsWithin(range, array->count));
    ZEL_REQUIRE(values != NULL || range.length == 0);
    // Pointers are copied without retaining, so the caller's values stay owned by the array.
    copyValues(values, array->values + range.location, range.length);
}

bool ZelArrayContainsValue(ZelArrayRef array, ZelRange range, const void *value) {
    ZEL_REQUIRE(isArray(array), false);
    ZEL_REQUIRE(ZelRangeIsWithin(range, array->count), false);
    return indexOfValue(array, range, value) != kZelNotFound;
}

ZelIndex ZelArrayGetFirstIndexOfValue(ZelArrayRef array, ZelRange range, const void *value) {
    ZEL_REQUIRE(isArray(array), kZelNotFound);
    ZEL_REQUIRE(ZelRangeIsWithin(range, array->count), kZelNotFound);
    return indexOfValue(array, range, value);
}

void ZelArrayApplyFunction(ZelArrayRef array, ZelRange range, ZelArrayApplierFunction applier,
                           void *context) {
    ZEL_REQUIRE(isArray(array));
    ZEL_REQUIRE(ZelRangeIsWithin(range, array->count));
    ZEL_REQUIRE(applier != NULL);
    // Values are passed in index order without being retained.
    for (ZelIndex i = range.location; i < range.location + range.length; i++)
        applier(array->values[i], context);
}

bool ZelArrayAppendValue(ZelMutableArrayRef array, const void *value) {
    ZEL_REQUIRE(isMutableArray(array), false);
    ZEL_REQUIRE(hasRoomForOneMore(array), false);
    // Appending is an insert at count, which shifts nothing.
    return insertValue(array, array->count, value);
}

bool ZelArrayInsertValueAtIndex(ZelMutableArrayRef array, ZelIndex index, const void *value) {
    ZEL_REQUIRE(isMutableArray(array), false);
    ZEL_REQUIRE(index >= 0 && index <= array->count, false);
    ZEL_REQUIRE(hasRoomForOneMore(array), false);
    return insertValue(array, index, value);
}

bool ZelArraySetValueAtIndex(ZelMutableArrayRef array, ZelIndex index, const void *value) {
    ZEL_REQUIRE(isMutableArray(array), false);
    ZEL_REQUIRE(isIndexOf(array, index), false);
    const void *retained;
    // The new value is retained before the old one is released. Setting a value at its own slot
    // therefore cannot free it in between, even when the array holds its last reference.
    if (!zel::retainValue(array->callBacks.retain, value, &retained)) return false;
    const void *old = array->values[index];
    array->values[index] = retained;
    zel::releaseValue(array->callBacks.release, old);
    return true;
}

bool ZelArrayRemoveValueAtIndex(ZelMutableArrayRef array, ZelIndex index) {
    ZEL_REQUIRE(isMutableArray(array), false);
    ZEL_REQUIRE(isIndexOf(array, index), false);
    const void *removed = array->values[index];
    // The value is removed and the tail shifted down before the release call-back runs, so the
    // array is already consistent when it does.
    array->count--;
    copyValues(array->values + index, array->values + index + 1, array->count - index);
    zel::releaseValue(array->callBacks.release, removed);
    return true;
}

void ZelArrayRemoveAllValues(ZelMutableArrayRef array) {
    ZEL_REQUIRE(isMutableArray(array));
    // Values are released from the last down, with count dropping before each next release. The
    // block and its capacity are kept for reuse.
    for (; array->count > 0; array->count--)
        zel::releaseValue(array->callBacks.release, array->values[array->count - 1]);
}

bool ZelArrayExchangeValuesAtIndices(ZelMutableArrayRef array, ZelIndex index1, ZelIndex index2) {
    ZEL_REQUIRE(isMutableArray(array), false);
    ZEL_REQUIRE(isIndexOf(array, index1) && isIndexOf(array, index2), false);
    // Both values stay retained; only their slots change.
    std::swap(array->values[index1], array->values[index2]);
    return true;
}

void ZelArraySortValues(ZelMutableArrayRef array, ZelRange range, ZelComparatorFunction comparator,
                        void *context) {
    ZEL_REQUIRE(isMutableArray(array));
    ZEL_REQUIRE(ZelRangeIsWithin(range, array->count));
    ZEL_REQUIRE(comparator != NULL);
    const void **values = array->values + range.location;
    if (range.length <= kInsertionSortRun)
        return insertionSort(values, range.length, comparator, context);
    /* Without scratch memory the sort still completes, stable, in quadratic time. */
    ZelAllocatorRef allocator = ZelGetAllocator(array);
    // The scratch holds range.length / 2 values, which is as much as any merge copies out; a
    // length of 9 needs 4.
    auto *scratch =
        static_cast<const void **>(ZelAllocatorAllocate(allocator, range.length / 2 * kValueSize));
    if (!scratch) return insertionSort(values, range.length, comparator, context);
    mergeSort(values, range.length, scratch, comparator, context);
    ZelAllocatorDeallocate(allocator, scratch);
}

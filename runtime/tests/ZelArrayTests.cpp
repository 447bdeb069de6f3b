/*
 * Tests the array type through its public functions: creation and copies, edits at the edges,
 * range queries and appliers, object equality, stable sorting, and behaviour when allocation
 * fails. The ZelArrayCounted fixture resets global retain and release counters before each test.
 * At teardown it checks that both counts match, so any leaked or doubled retain in a test fails it
 * there. Out-of-range calls are expected to report once through the assertion handler, which
 * AssertionRecorder counts, and to return a failure value without changing the array. Sort tests
 * store Entry pointers with null call-backs and check stability through each entry's original
 * position.
 */
#include "TestSupport.h"

#include <string>
#include <vector>

using testsupport::AssertionRecorder;
using testsupport::expectNullOnEveryAllocationFailure;
using testsupport::FailingAllocator;
using testsupport::Owned;
using testsupport::text;

namespace {

/* Raw values whose retains and releases are counted; a retain can be made to fail. */
struct Counts {
    // Counts only successful retains: a refused retain is taken back off, so retains and releases
    // must end equal.
    int retains = 0;
    int releases = 0;
    // One-based number of the retain to refuse. Zero never matches, because retains is incremented
    // before the comparison and so is at least 1.
    int failRetainAt = 0;
};
Counts gCounts;

const void *countingRetain(const void *value) {
    // Returning null tells the array that the retain failed. Undoing the increment keeps the
    // teardown balance honest for tests that expect a failure.
    if (++gCounts.retains == gCounts.failRetainAt) {
        gCounts.retains--;
        return nullptr;
    }
    return value;
}
void countingRelease(const void *) { gCounts.releases++; }

// Only retain and release are supplied; the last two call-back slots stay null.
const ZelArrayCallBacks kCounting = {0, countingRetain, countingRelease, nullptr, nullptr};

class ZelArrayCounted : public ::testing::Test {
protected:
    // Resetting in SetUp keeps counts from an earlier test out of this one. TearDown then requires
    // every retain made during the test to be released by its end.
    void SetUp() override { gCounts = Counts{}; }
    void TearDown() override { EXPECT_EQ(gCounts.retains, gCounts.releases); }

    int values[6] = {0, 1, 2, 3, 4, 5};
    // Each pointer targets the int equal to its own index, so contentOf turns stored pointers back
    // into 0..5 for easy comparison.
    const void *pointers[6] = {&values[0], &values[1], &values[2],
                               &values[3], &values[4], &values[5]};
};

// Valid only for arrays whose every value points to an int; it reads each one in index order.
std::vector<int> contentOf(ZelArrayRef array) {
    std::vector<int> result;
    for (ZelIndex i = 0; i < ZelArrayGetCount(array); i++)
        result.push_back(*static_cast<const int *>(ZelArrayGetValueAtIndex(array, i)));
    return result;
}

TEST_F(ZelArrayCounted, CreationAndCopiesRetainEveryValueOnce) {
    ZelArrayRef array = ZelArrayCreate(nullptr, pointers, 3, &kCounting);
    EXPECT_EQ(gCounts.retains, 3);
    EXPECT_EQ(contentOf(array), (std::vector<int>{0, 1, 2}));

    // Copying an immutable array is expected to return the same object with no new retains. The
    // copy still counts as a reference, so it gets its own release below.
    ZelArrayRef same = ZelArrayCreateCopy(nullptr, array);
    EXPECT_EQ(same, array) << "an immutable array is its own copy";
    // A mutable copy holds its own references, adding 3 retains for a total of 6. An immutable
    // copy of a mutable array must be a new snapshot, which brings the total to 9.
    ZelMutableArrayRef mutableCopy = ZelArrayCreateMutableCopy(nullptr, 0, array);
    EXPECT_EQ(gCounts.retains, 6);
    ZelArrayRef snapshot = ZelArrayCreateCopy(nullptr, mutableCopy);
    EXPECT_EQ(gCounts.retains, 9);
    // The append retains pointers[3] once more, for 10 retains. The snapshot must not see it.
    ZelArrayAppendValue(mutableCopy, pointers[3]);
    EXPECT_EQ(contentOf(snapshot), (std::vector<int>{0, 1, 2}));

    ZelRelease(same);
    ZelRelease(array);
    // The three values are released only after both references to the first array are gone. The
    // mutable copy then releases 4 and the snapshot 3, so 10 releases match 10 retains at
    // teardown.
    EXPECT_EQ(gCounts.releases, 3);
    ZelRelease(mutableCopy);
    ZelRelease(snapshot);
}

TEST_F(ZelArrayCounted, InsertAndRemoveAtTheEdges) {
    Owned<ZelMutableArrayRef> array(ZelArrayCreateMutable(nullptr, 0, &kCounting));
    // Trace: append 2 gives [2]. Insert at 0 gives [0,2]. Insert at 2, which equals the count and
    // acts as an append, gives [0,2,3]. Insert at 1 gives [0,1,2,3].
    ASSERT_TRUE(ZelArrayAppendValue(array, pointers[2]));
    ASSERT_TRUE(ZelArrayInsertValueAtIndex(array, 0, pointers[0]));
    ASSERT_TRUE(ZelArrayInsertValueAtIndex(array, 2, pointers[3]));
    ASSERT_TRUE(ZelArrayInsertValueAtIndex(array, 1, pointers[1]));
    EXPECT_EQ(contentOf(array), (std::vector<int>{0, 1, 2, 3}));

    // Removing index 0 gives [1,2,3], so the old last element is now at index 2. Removing it
    // leaves [1,2], with two releases.
    ASSERT_TRUE(ZelArrayRemoveValueAtIndex(array, 0));
    ASSERT_TRUE(ZelArrayRemoveValueAtIndex(array, 2));
    EXPECT_EQ(contentOf(array), (std::vector<int>{1, 2}));
    EXPECT_EQ(gCounts.releases, 2);

    // Setting index 1 releases the 2 it replaces, giving [1,5]. The exchange then gives [5,1].
    ASSERT_TRUE(ZelArraySetValueAtIndex(array, 1, pointers[5]));
    ASSERT_TRUE(ZelArrayExchangeValuesAtIndices(array, 0, 1));
    EXPECT_EQ(contentOf(array), (std::vector<int>{5, 1}));
    EXPECT_EQ(gCounts.releases, 3) << "the replaced value is released";

    AssertionRecorder recorder;
    // With count 2, insertion accepts indices 0..2, but removal, set and exchange accept only
    // 0..1. Each of the six bad calls must report once and leave [5,1] unchanged.
    EXPECT_FALSE(ZelArrayInsertValueAtIndex(array, 3, pointers[0]));
    EXPECT_FALSE(ZelArrayInsertValueAtIndex(array, -1, pointers[0]));
    EXPECT_FALSE(ZelArrayRemoveValueAtIndex(array, 2));
    EXPECT_FALSE(ZelArraySetValueAtIndex(array, 2, pointers[0]));
    EXPECT_FALSE(ZelArrayExchangeValuesAtIndices(array, 0, 2));
    EXPECT_EQ(ZelArrayGetValueAtIndex(array, -1), nullptr);
    EXPECT_EQ(recorder.count(), 6u);
    EXPECT_EQ(contentOf(array), (std::vector<int>{5, 1}));

    // Releases both remaining values: 3 + 2 = 5. That matches the five successful retains (append,
    // three inserts, set).
    ZelArrayRemoveAllValues(array);
    EXPECT_EQ(ZelArrayGetCount(array), 0);
    EXPECT_EQ(gCounts.releases, 5);
}

TEST_F(ZelArrayCounted, AFailedRetainLeavesNothingRetained) {
    // Creating from five values: retains 1 and 2 succeed and the third is refused. The two already
    // retained must be released and the result must be null.
    gCounts.failRetainAt = 3;
    EXPECT_EQ(ZelArrayCreate(nullptr, pointers, 5, &kCounting), nullptr);
    EXPECT_EQ(gCounts.releases, 2);

    Owned<ZelMutableArrayRef> array(ZelArrayCreateMutable(nullptr, 0, &kCounting));
    // Makes the very next retain fail. The refused append must leave the array empty.
    gCounts.failRetainAt = gCounts.retains + 1;
    EXPECT_FALSE(ZelArrayAppendValue(array, pointers[0]));
    EXPECT_EQ(ZelArrayGetCount(array), 0);
}

TEST_F(ZelArrayCounted, CapacityLimitsTheCount) {
    // A capacity of 2 caps the count. The third append fails with a single report.
    Owned<ZelMutableArrayRef> array(ZelArrayCreateMutable(nullptr, 2, &kCounting));
    AssertionRecorder recorder;
    EXPECT_TRUE(ZelArrayAppendValue(array, pointers[0]));
    EXPECT_TRUE(ZelArrayAppendValue(array, pointers[1]));
    EXPECT_FALSE(ZelArrayAppendValue(array, pointers[2]));
    EXPECT_EQ(recorder.count(), 1u);
    EXPECT_EQ(ZelArrayGetCount(array), 2);
    // A mutable copy whose capacity is below the source's count must fail with null.
    EXPECT_EQ(ZelArrayCreateMutableCopy(nullptr, 1, array), nullptr);
}

TEST_F(ZelArrayCounted, QueriesAndAppliersWorkOnTheirRange) {
    Owned<ZelArrayRef> array(ZelArrayCreate(nullptr, pointers, 6, &kCounting));
    // Ranges are location and length: (0,4) covers indices 0..3, so the value at index 4 is
    // outside it.
    EXPECT_EQ(ZelArrayGetFirstIndexOfValue(array, ZelRangeMake(0, 6), pointers[4]), 4);
    EXPECT_EQ(ZelArrayGetFirstIndexOfValue(array, ZelRangeMake(0, 4), pointers[4]), kZelNotFound);
    // (2,2) covers indices 2 and 3 only.
    EXPECT_TRUE(ZelArrayContainsValue(array, ZelRangeMake(2, 2), pointers[3]));
    EXPECT_FALSE(ZelArrayContainsValue(array, ZelRangeMake(2, 2), pointers[1]));

    const void *slice[2] = {};
    ZelArrayGetValues(array, ZelRangeMake(4, 2), slice);
    EXPECT_EQ(slice[0], pointers[4]);
    EXPECT_EQ(slice[1], pointers[5]);

    std::vector<int> visited;
    // Visits indices 1, 2 and 3 in order and passes the context pointer through to each call.
    ZelArrayApplyFunction(
        array, ZelRangeMake(1, 3),
        [](const void *value, void *context) {
            static_cast<std::vector<int> *>(context)->push_back(*static_cast<const int *>(value));
        },
        &visited);
    EXPECT_EQ(visited, (std::vector<int>{1, 2, 3}));

    AssertionRecorder recorder;
    // (5,2) reaches index 6, one past the end, and (-1,2) starts before 0. Each must report once,
    // and the search must answer kZelNotFound.
    ZelArrayGetValues(array, ZelRangeMake(5, 2), slice);
    EXPECT_EQ(ZelArrayGetFirstIndexOfValue(array, ZelRangeMake(-1, 2), pointers[0]), kZelNotFound);
    EXPECT_EQ(recorder.count(), 2u);
}

// With the object call-backs, the array retains its values and compares them by ZelEqual. A
// distinct object with the same bytes is therefore found.
TEST(ZelArray, ObjectValuesCompareByEqual) {
    const uint8_t bytes[2] = {7, 8};
    Owned<ZelDataRef> first(ZelDataCreate(nullptr, bytes, 2));
    Owned<ZelDataRef> twin(ZelDataCreate(nullptr, bytes, 2));
    const void *values[1] = {first.get()};
    Owned<ZelArrayRef> array(ZelArrayCreate(nullptr, values, 1, &kZelTypeArrayCallBacks));
    // One reference from the Owned handle, one from the array.
    EXPECT_EQ(ZelGetRetainCount(first), 2);
    EXPECT_EQ(ZelArrayGetFirstIndexOfValue(array, ZelRangeMake(0, 1), twin.get()), 0);

    Owned<ZelMutableArrayRef> other(ZelArrayCreateMutable(nullptr, 0, &kZelTypeArrayCallBacks));
    ZelArrayAppendValue(other, twin.get());
    // Arrays of equal length whose values are equal pairwise must be equal and hash alike. A
    // second element breaks the equality.
    EXPECT_TRUE(ZelEqual(array, other));
    EXPECT_EQ(ZelHash(array), ZelHash(other));
    ZelArrayAppendValue(other, twin.get());
    EXPECT_FALSE(ZelEqual(array, other));
}

// key drives the sort; order records the original position so stability can be checked.
struct Entry {
    int key;
    int order;
};

/* Ascending by key; the context says how often it was called. */
ZelComparisonResult compareKeys(const void *value1, const void *value2, void *context) {
    // Counting calls through the context shows that the sort hands the caller's context to the
    // comparator.
    ++*static_cast<int *>(context);
    const int key1 = static_cast<const Entry *>(value1)->key;
    const int key2 = static_cast<const Entry *>(value2)->key;
    return key1 < key2   ? kZelCompareLessThan
           : key1 > key2 ? kZelCompareGreaterThan
                         : kZelCompareEqualTo;
}

void expectSortedStably(ZelArrayRef array, ZelIndex from, ZelIndex to) {
    // Checks adjacent pairs in [from, to). Keys must rise, or stay equal with rising original
    // order, which means equal keys kept their input order. ASSERT_TRUE stops only this helper at
    // the first bad pair.
    for (ZelIndex i = from + 1; i < to; i++) {
        auto *previous = static_cast<const Entry *>(ZelArrayGetValueAtIndex(array, i - 1));
        auto *current = static_cast<const Entry *>(ZelArrayGetValueAtIndex(array, i));
        ASSERT_TRUE(previous->key < current->key ||
                    (previous->key == current->key && previous->order < current->order))
            << "at " << i;
    }
}

class ZelArraySort : public ::testing::Test {
protected:
    /* 200 entries with only 7 keys, so equal keys abound; order numbers them as given. */
    void fill(ZelMutableArrayRef array) {
        // Since 37 mod 7 is 2, the keys run 0,2,4,6,1,3,5 and repeat. Of 200 entries, keys 0, 2, 4
        // and 6 occur 29 times and the others 28.
        for (int i = 0; i < 200; i++) {
            entries[i] = Entry{(i * 37) % 7, i};
            // Each entry goes in at its own index, so untouched slots can later be checked by
            // identity.
            ZelArrayAppendValue(array, &entries[i]);
        }
    }
    // Stored in the fixture, so the entries outlive the test's Owned array, which holds plain
    // pointers to them.
    Entry entries[200];
    int calls = 0;
};

TEST_F(ZelArraySort, SortIsStableAndPassesTheContext) {
    // Null call-backs: values are stored as raw pointers with no retain or release.
    Owned<ZelMutableArrayRef> array(ZelArrayCreateMutable(nullptr, 0, nullptr));
    fill(array);
    ZelArraySortValues(array, ZelRangeMake(0, 200), compareKeys, &calls);
    EXPECT_GT(calls, 0);
    expectSortedStably(array, 0, 200);
}

TEST_F(ZelArraySort, SortTouchesOnlyItsRange) {
    Owned<ZelMutableArrayRef> array(ZelArrayCreateMutable(nullptr, 0, nullptr));
    fill(array);
    ZelArraySortValues(array, ZelRangeMake(50, 100), compareKeys, &calls);
    expectSortedStably(array, 50, 150);
    // Indices just outside [50,150) and at both ends must still hold the entry originally placed
    // there.
    for (ZelIndex i : {ZelIndex(0), ZelIndex(49), ZelIndex(150), ZelIndex(199)})
        EXPECT_EQ(ZelArrayGetValueAtIndex(array, i), &entries[i]);
}

TEST_F(ZelArraySort, SortWithoutScratchMemoryStillSortsStably) {
    FailingAllocator failing;
    Owned<ZelMutableArrayRef> array(ZelArrayCreateMutable(failing.get(), 0, nullptr));
    fill(array);
    // Makes the next allocation, the sort's scratch request, fail. The sort must still produce a
    // stable order.
    failing.failAt(1);
    ZelArraySortValues(array, ZelRangeMake(0, 200), compareKeys, &calls);
    EXPECT_EQ(failing.calls(), 1) << "the scratch allocation was tried";
    expectSortedStably(array, 0, 200);
}

TEST(ZelArray, EveryCreationReturnsNullWhenAnAllocationFails) {
    const uint8_t byte = 1;
    Owned<ZelDataRef> data(ZelDataCreate(nullptr, &byte, 1));
    const void *values[3] = {data.get(), data.get(), data.get()};
    Owned<ZelMutableArrayRef> source(ZelArrayCreateMutable(nullptr, 0, &kZelTypeArrayCallBacks));
    ZelArrayAppendValue(source, data.get());

    // The helper makes each allocation of the creation fail in turn and expects null every time.
    expectNullOnEveryAllocationFailure(
        [&](ZelAllocatorRef a) { return ZelArrayCreate(a, values, 3, &kZelTypeArrayCallBacks); });
    expectNullOnEveryAllocationFailure(
        [&](ZelAllocatorRef a) { return ZelArrayCreateCopy(a, source); });
    expectNullOnEveryAllocationFailure(
        [](ZelAllocatorRef a) { return ZelArrayCreateMutable(a, 0, nullptr); });
    // A mutable copy is expected to make exactly two allocations.
    EXPECT_EQ(expectNullOnEveryAllocationFailure(
                  [&](ZelAllocatorRef a) { return ZelArrayCreateMutableCopy(a, 0, source); }),
              2);
    // The only references left must be the Owned handle and source, so no failed creation kept a
    // retain.
    EXPECT_EQ(ZelGetRetainCount(data), 2) << "every failed creation gave its retains back";
}

TEST(ZelArray, AppendThatCannotGrowLeavesTheArrayAsItWas) {
    FailingAllocator failing;
    Owned<ZelMutableArrayRef> array(ZelArrayCreateMutable(failing.get(), 0, nullptr));
    int values[4] = {};
    // Four appends fill the first block without growing it.
    for (int &value : values)
        ZelArrayAppendValue(array, &value);
    // The fifth append needs to grow. With that allocation failing it must return false and keep
    // the four values in place.
    failing.failAt(1);
    int extra = 0;
    EXPECT_FALSE(ZelArrayAppendValue(array, &extra)) << "the first block holds four values";
    EXPECT_EQ(ZelArrayGetCount(array), 4);
    EXPECT_EQ(ZelArrayGetValueAtIndex(array, 3), &values[3]);
}

TEST(ZelArray, DescriptionListsValuesThroughTheirCallBack) {
    Owned<ZelStringRef> first(ZelStringCreateWithCString(nullptr, "alpha", kZelStringEncodingUTF8));
    // A constant string, not owned, so it needs no release.
    ZelStringRef second = ZelSTR("beta");
    const void *values[2] = {first.get(), second};
    Owned<ZelArrayRef> array(ZelArrayCreate(nullptr, values, 2, &kZelTypeArrayCallBacks));
    Owned<ZelStringRef> description(ZelCopyDescription(array));
    const std::string shown = text(description);
    // The description shows the count and one "index : value" entry per element, each taken from
    // the value's own description.
    EXPECT_NE(shown.find("count = 2"), std::string::npos) << shown;
    EXPECT_NE(shown.find("0 : alpha"), std::string::npos) << shown;
    EXPECT_NE(shown.find("1 : beta"), std::string::npos) << shown;
}

} // namespace

/*
 * Exercises ZelData and mutable data through gtest: creation that copies or borrows bytes, copies
 * that share immutable objects and snapshot mutable ones, mutators that grow, shrink and replace
 * bytes (also from the data's own buffer), capacity limits, argument checks and allocation
 * failures. The helpers turn std::string into byte pointers and back, so each check compares plain
 * strings. FailingAllocator counts outstanding blocks and fails the allocation chosen with failAt.
 * AssertionRecorder counts the reports made while it is alive, so a test that expects a refusal
 * checks both the return value and that count.
 */
#include "TestSupport.h"

#include <climits>
#include <cstring>
#include <string>

using testsupport::AssertionRecorder;
using testsupport::expectNullOnEveryAllocationFailure;
using testsupport::FailingAllocator;
using testsupport::Owned;
using testsupport::text;

namespace {

// Points into the string's own storage without copying, so the pointer is only good while that
// string lives; a temporary passed straight into a call lasts until the call returns.
const uint8_t *bytesOf(const std::string &content) {
    return reinterpret_cast<const uint8_t *>(content.data());
}

// Copies exactly ZelDataGetLength bytes rather than stopping at a zero byte, so zeros added by
// SetLength stay visible; a null byte pointer gives an empty string.
std::string contentOf(ZelDataRef data) {
    const uint8_t *bytes = ZelDataGetBytePtr(data);
    return bytes ? std::string(reinterpret_cast<const char *>(bytes),
                               static_cast<size_t>(ZelDataGetLength(data)))
                 : std::string();
}

// Builds mutable data by appending content to a new, empty object and passes the capacity through
// unchanged; a failed append is recorded as a test failure, but the data is still returned.
ZelMutableDataRef mutableWith(const std::string &content, ZelIndex capacity = 0,
                              ZelAllocatorRef allocator = nullptr) {
    ZelMutableDataRef data = ZelDataCreateMutable(allocator, capacity);
    EXPECT_TRUE(ZelDataAppendBytes(data, bytesOf(content), (ZelIndex)content.size()));
    return data;
}

TEST(ZelData, CreateCopiesTheBytes) {
    std::string source = "abc";
    // The source string is changed after creation, so an unchanged result proves the bytes were
    // copied.
    Owned<ZelDataRef> data(ZelDataCreate(nullptr, bytesOf(source), 3));
    source[0] = 'X';
    EXPECT_EQ(contentOf(data), "abc");
    EXPECT_EQ(ZelGetTypeID(data), ZelDataGetTypeID());

    uint8_t middle[2] = {0, 0};
    // Location 1, length 2 of "abc" selects 'b' and 'c'.
    ZelDataGetBytes(data, ZelRangeMake(1, 2), middle);
    EXPECT_EQ(middle[0], 'b');
    EXPECT_EQ(middle[1], 'c');

    // A null pointer with zero length is accepted and still yields an object.
    Owned<ZelDataRef> empty(ZelDataCreate(nullptr, nullptr, 0));
    ASSERT_NE(empty.get(), nullptr);
    EXPECT_EQ(ZelDataGetLength(empty), 0);
}

TEST(ZelData, NoCopyDataFreesTheBufferOnceThroughItsDeallocator) {
    FailingAllocator owner;
    // The buffer comes from owner, so owner.outstanding() shows whether the data has freed it.
    auto *buffer = static_cast<uint8_t *>(ZelAllocatorAllocate(owner.get(), 4));
    std::memcpy(buffer, "wxyz", 4);
    ZelDataRef data = ZelDataCreateWithBytesNoCopy(nullptr, buffer, 4, owner.get());
    EXPECT_EQ(ZelDataGetBytePtr(data), buffer) << "the bytes are used in place";
    // Copying immutable data returns the same object with one more retain, so releasing data below
    // drops only one reference.
    Owned<ZelDataRef> copy(ZelDataCreateCopy(nullptr, data));
    ZelRelease(data);
    EXPECT_EQ(owner.outstanding(), 1) << "the copy still holds the buffer";
    copy.reset();
    EXPECT_EQ(owner.outstanding(), 0);
}

TEST(ZelData, NoCopyDataWithTheNullDeallocatorNeverFreesTheBuffer) {
    uint8_t onStack[3] = {1, 2, 3};
    // With kZelAllocatorNull as the deallocator the data only borrows the bytes, so the stack
    // array must outlive it.
    ZelDataRef data = ZelDataCreateWithBytesNoCopy(nullptr, onStack, 3, kZelAllocatorNull);
    EXPECT_EQ(ZelDataGetBytePtr(data), onStack);
    ZelRelease(data); /* freeing the stack would fail under the address sanitizer */
}

TEST(ZelData, FailedNoCopyCreationLeavesTheBufferToTheCaller) {
    FailingAllocator owner;
    FailingAllocator instances;
    auto *buffer = static_cast<uint8_t *>(ZelAllocatorAllocate(owner.get(), 4));
    // The first allocation from instances, for the object itself, fails; the buffer must then stay
    // the caller's, and it is freed by hand below.
    instances.failAt(1);
    EXPECT_EQ(ZelDataCreateWithBytesNoCopy(instances.get(), buffer, 4, owner.get()), nullptr);
    EXPECT_EQ(owner.outstanding(), 1);
    ZelAllocatorDeallocate(owner.get(), buffer);
}

TEST(ZelData, CopyOfImmutableDataIsTheSameObjectAndOfMutableDataASnapshot) {
    Owned<ZelDataRef> immutable(ZelDataCreate(nullptr, bytesOf("abc"), 3));
    Owned<ZelDataRef> same(ZelDataCreateCopy(nullptr, immutable));
    EXPECT_EQ(same.get(), immutable.get());
    // One reference is held through immutable and one through same.
    EXPECT_EQ(ZelGetRetainCount(immutable), 2);

    Owned<ZelMutableDataRef> data(mutableWith("abc"));
    Owned<ZelDataRef> snapshot(ZelDataCreateCopy(nullptr, data));
    // Mutable data is copied into a new object rather than retained.
    ASSERT_NE(snapshot.get(), static_cast<ZelDataRef>(data.get()));
    ZelDataAppendBytes(data, bytesOf("d"), 1);
    EXPECT_EQ(contentOf(snapshot), "abc");
    // Equality and hash follow the bytes: the snapshot matches immutable data with the same
    // content, but not its source once that has grown to "abcd".
    EXPECT_TRUE(ZelEqual(snapshot, immutable));
    EXPECT_EQ(ZelHash(snapshot), ZelHash(immutable));
    EXPECT_FALSE(ZelEqual(snapshot, data));

    // Writing through a cast to mutable data is refused and reported once per call, two reports in
    // all, and the content is kept.
    AssertionRecorder recorder;
    EXPECT_FALSE(ZelDataAppendBytes((ZelMutableDataRef)snapshot.get(), bytesOf("x"), 1))
        << "immutable data refuses mutation";
    EXPECT_EQ(ZelDataGetMutableBytePtr((ZelMutableDataRef)snapshot.get()), nullptr);
    EXPECT_EQ(recorder.count(), 2u);
    EXPECT_EQ(contentOf(snapshot), "abc");
}

TEST(ZelData, AppendingGrowsTheData) {
    Owned<ZelMutableDataRef> data(ZelDataCreateMutable(nullptr, 0));
    std::string expected;
    // A thousand appends starting from capacity 0 make the buffer grow many times; expected is
    // built alongside so the whole result can be compared.
    for (int i = 0; i < 1000; i++) {
        const std::string piece = std::to_string(i) + ",";
        ASSERT_TRUE(ZelDataAppendBytes(data, bytesOf(piece), (ZelIndex)piece.size()));
        expected += piece;
    }
    EXPECT_EQ(contentOf(data), expected);
}

// One replacement in "abcdef": range is given in the original bytes, and expected is the content
// after the call.
struct ReplaceCase {
    const char *name;
    ZelRange range;
    const char *replacement;
    const char *expected;
};
/* By its name: gtest would otherwise print the bytes, padding and all. */
void PrintTo(const ReplaceCase &c, std::ostream *out) { *out << c.name; }

class ZelDataReplace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(ZelDataReplace, ReplacesTheRange) {
    const ReplaceCase &c = GetParam();
    Owned<ZelMutableDataRef> data(mutableWith("abcdef"));
    const std::string replacement = c.replacement;
    ASSERT_TRUE(
        ZelDataReplaceBytes(data, c.range, bytesOf(replacement), (ZelIndex)replacement.size()));
    EXPECT_EQ(contentOf(data), c.expected);
}

// Example: shrinks replaces range {1, 4}, "bcde", with "X", giving "aXf"; growsPastTheBlock
// inserts 31 bytes at 3 with an empty range, taking the length from 6 to 37.
INSTANTIATE_TEST_SUITE_P(Cases, ZelDataReplace,
                         ::testing::Values(ReplaceCase{"sameLength", {1, 2}, "XY", "aXYdef"},
                                           ReplaceCase{"shrinks", {1, 4}, "X", "aXf"},
                                           ReplaceCase{"grows", {1, 1}, "WXYZ", "aWXYZcdef"},
                                           ReplaceCase{"insertsAtStart", {0, 0}, "XY", "XYabcdef"},
                                           ReplaceCase{"insertsAtEnd", {6, 0}, "XY", "abcdefXY"},
                                           ReplaceCase{"deletes", {2, 3}, "", "abf"},
                                           ReplaceCase{"replacesAll", {0, 6}, "Q", "Q"},
                                           ReplaceCase{"growsPastTheBlock",
                                                       {3, 0},
                                                       "0123456789012345678901234567890",
                                                       "abc0123456789012345678901234567890def"}),
                         [](const ::testing::TestParamInfo<ReplaceCase> &info) {
                             // The case's name becomes the test's name, so each name must be
                             // unique and usable as a gtest identifier.
                             return info.param.name;
                         });

// One replacement in "0123456789" whose new bytes are the sourceLength bytes at sourceOffset of
// that same data.
struct OverlapCase {
    const char *name;
    ZelRange range;
    ZelIndex sourceOffset;
    ZelIndex sourceLength;
};
/* By its name: gtest would otherwise print the bytes, padding and all. */
void PrintTo(const OverlapCase &c, std::ostream *out) { *out << c.name; }

class ZelDataReplaceFromItself : public ::testing::TestWithParam<OverlapCase> {};

/* The new bytes lie in the data being changed: the result must be as if they had been copied
 * out first. */
TEST_P(ZelDataReplaceFromItself, ReadsTheSourceBeforeOverwritingIt) {
    const OverlapCase &c = GetParam();
    const std::string initial = "0123456789";
    std::string expected = initial;
    // The expected content comes from std::string::replace on a separate copy, where source and
    // target cannot overlap.
    expected.replace((size_t)c.range.location, (size_t)c.range.length,
                     initial.substr((size_t)c.sourceOffset, (size_t)c.sourceLength));
    Owned<ZelMutableDataRef> data(mutableWith(initial));
    // The pointer is taken into the data's current buffer before the call, so the replacement must
    // read these bytes before moving or reallocating them.
    const uint8_t *source = ZelDataGetBytePtr(data) + c.sourceOffset;
    ASSERT_TRUE(ZelDataReplaceBytes(data, c.range, source, c.sourceLength));
    EXPECT_EQ(contentOf(data), expected);
}

// Example: shrinkFromTail replaces "23456" at {2, 5} with "678" from offset 6, giving "01678789";
// growFromHead replaces "8" with "012345", giving "012345670123459".
INSTANTIATE_TEST_SUITE_P(Cases, ZelDataReplaceFromItself,
                         ::testing::Values(OverlapCase{"shrinkFromTail", {2, 5}, 6, 3},
                                           OverlapCase{"shrinkFromHead", {4, 6}, 0, 2},
                                           OverlapCase{"shrinkOverlappingRange", {2, 6}, 3, 4},
                                           OverlapCase{"growFromTail", {2, 2}, 5, 5},
                                           OverlapCase{"growFromHead", {8, 1}, 0, 6},
                                           OverlapCase{"prependWhole", {0, 0}, 0, 10},
                                           OverlapCase{"appendWhole", {10, 0}, 0, 10}),
                         [](const ::testing::TestParamInfo<OverlapCase> &info) {
                             return info.param.name;
                         });

TEST(ZelData, DeleteAndSetLength) {
    Owned<ZelMutableDataRef> data(mutableWith("abcdef"));
    // Deleting {0, 2} removes "ab".
    ASSERT_TRUE(ZelDataDeleteBytes(data, ZelRangeMake(0, 2)));
    EXPECT_EQ(contentOf(data), "cdef");

    ASSERT_TRUE(ZelDataSetLength(data, 2));
    EXPECT_EQ(contentOf(data), "cd");
    ASSERT_TRUE(ZelDataSetLength(data, 4));
    EXPECT_EQ(contentOf(data), std::string("cd\0\0", 4)) << "bytes cut off come back as zeros";
    // IncreaseLength adds 40 zero bytes to the 4 already there: 2 letters and 42 zeros in all.
    ASSERT_TRUE(ZelDataIncreaseLength(data, 40));
    EXPECT_EQ(contentOf(data), std::string("cd") + std::string(42, '\0'));
}

// Capacity 4 caps the length: "abc" plus "d" fills it, and each of the three later attempts to
// grow fails with one report.
TEST(ZelData, CapacityLimitIsNeverExceeded) {
    AssertionRecorder recorder;
    Owned<ZelMutableDataRef> data(mutableWith("abc", 4));
    EXPECT_TRUE(ZelDataAppendBytes(data, bytesOf("d"), 1));
    EXPECT_FALSE(ZelDataAppendBytes(data, bytesOf("e"), 1));
    EXPECT_FALSE(ZelDataSetLength(data, 5));
    EXPECT_FALSE(ZelDataIncreaseLength(data, 1));
    EXPECT_EQ(recorder.count(), 3u);
    EXPECT_EQ(contentOf(data), "abcd");
    // Replacing two bytes with two keeps the length at 4, so it is allowed at full capacity.
    EXPECT_TRUE(ZelDataReplaceBytes(data, ZelRangeMake(0, 2), bytesOf("XY"), 2));

    EXPECT_EQ(ZelDataCreateMutableCopy(nullptr, 3, data), nullptr)
        << "a copy's limit must hold the data";
}

TEST(ZelData, BadArgumentsAreReportedAndLeaveTheDataUnchanged) {
    Owned<ZelMutableDataRef> data(mutableWith("abcdef"));
    const uint8_t *x = bytesOf("x");
    // Each range breaks a rule: a negative location or length, a start past the end of the 6 bytes
    // (7), an end past it ({6, 1}, {2, 5}), or a location plus length that overflows.
    const ZelRange badRanges[] = {{-1, 1}, {0, -1},       {7, 0},        {6, 1},
                                  {2, 5},  {LONG_MAX, 1}, {1, LONG_MAX}, {LONG_MIN, 2}};
    for (const ZelRange &range : badRanges) {
        AssertionRecorder recorder;
        uint8_t buffer[8] = {};
        EXPECT_FALSE(ZelDataReplaceBytes(data, range, x, 1));
        EXPECT_FALSE(ZelDataDeleteBytes(data, range));
        ZelDataGetBytes(data, range, buffer);
        // Replace, delete and get each report once per range, and GetBytes writes nothing into
        // buffer.
        EXPECT_EQ(recorder.count(), 3u) << range.location << "," << range.length;
        EXPECT_EQ(buffer[0], 0);
    }
    AssertionRecorder recorder;
    // Each of the ten calls from here to the null-data length query reports once: negative
    // lengths, a null source, growth that would overflow and bad creation arguments are all
    // refused.
    EXPECT_FALSE(ZelDataReplaceBytes(data, ZelRangeMake(0, 0), x, -1));
    EXPECT_FALSE(ZelDataReplaceBytes(data, ZelRangeMake(0, 0), nullptr, 1));
    EXPECT_FALSE(ZelDataAppendBytes(data, x, LONG_MAX)) << "the length would overflow";
    EXPECT_FALSE(ZelDataIncreaseLength(data, LONG_MAX));
    EXPECT_FALSE(ZelDataIncreaseLength(data, -1));
    EXPECT_FALSE(ZelDataSetLength(data, -1));
    EXPECT_EQ(ZelDataCreate(nullptr, nullptr, 1), nullptr);
    EXPECT_EQ(ZelDataCreate(nullptr, x, -1), nullptr);
    EXPECT_EQ(ZelDataCreateMutable(nullptr, -1), nullptr);
    EXPECT_EQ(ZelDataGetLength((ZelDataRef)kZelNull), 0);
    EXPECT_EQ(recorder.count(), 10u);
    EXPECT_EQ(contentOf(data), "abcdef");
}

TEST(ZelData, EveryCreationReturnsNullWhenAnAllocationFails) {
    Owned<ZelMutableDataRef> source(mutableWith("abc"));
    uint8_t onStack[2] = {1, 2};
    // The helper's result is the number of allocations the creation makes; ZelDataCreate needs
    // one.
    EXPECT_EQ(expectNullOnEveryAllocationFailure(
                  [](ZelAllocatorRef a) { return ZelDataCreate(a, bytesOf("abc"), 3); }),
              1);
    expectNullOnEveryAllocationFailure([&](ZelAllocatorRef a) {
        return ZelDataCreateWithBytesNoCopy(a, onStack, 2, kZelAllocatorNull);
    });
    expectNullOnEveryAllocationFailure(
        [&](ZelAllocatorRef a) { return ZelDataCreateCopy(a, source); });
    expectNullOnEveryAllocationFailure(
        [](ZelAllocatorRef a) { return ZelDataCreateMutable(a, 0); });
    // A mutable copy makes two allocations, and each failing one must give null.
    EXPECT_EQ(expectNullOnEveryAllocationFailure(
                  [&](ZelAllocatorRef a) { return ZelDataCreateMutableCopy(a, 0, source); }),
              2);
}

TEST(ZelData, MutatorsThatCannotGetMemoryLeaveTheDataAsItWas) {
    FailingAllocator failing;
    // The data allocates through failing, so failAt(1), set again before each call, makes that
    // call's first allocation fail.
    Owned<ZelMutableDataRef> data(mutableWith("abc", 0, failing.get()));
    const std::string big(100, 'z');
    failing.failAt(1);
    EXPECT_FALSE(ZelDataAppendBytes(data, bytesOf(big), (ZelIndex)big.size()));
    failing.failAt(1);
    EXPECT_FALSE(ZelDataSetLength(data, 1000));
    failing.failAt(1);
    EXPECT_FALSE(ZelDataReplaceBytes(data, ZelRangeMake(0, 0), ZelDataGetBytePtr(data), 3))
        << "growing from its own bytes needs a new block";
    // The content is still "abc" after all three failures, so no failed call changed the data even
    // partly.
    EXPECT_EQ(contentOf(data), "abc");
}

TEST(ZelData, DescriptionShowsLengthAndBytes) {
    const uint8_t bytes[3] = {0x01, 0xAB, 0xFF};
    Owned<ZelDataRef> data(ZelDataCreate(nullptr, bytes, 3));
    // The bytes follow the length as lowercase hex digits.
    Owned<ZelStringRef> description(ZelCopyDescription(data));
    const std::string shown = text(description);
    EXPECT_NE(shown.find("length = 3"), std::string::npos) << shown;
    EXPECT_NE(shown.find("0x01abff"), std::string::npos) << shown;

    // Only the first 32 of the 40 bytes are shown, as 64 hex digits, and the rest is cut to "..."
    // before the closing brace.
    std::string expected = "length = 40, bytes = 0x";
    for (int i = 0; i < 32; i++)
        expected += "5a";
    const std::vector<uint8_t> many(40, 0x5A);
    Owned<ZelDataRef> longer(ZelDataCreate(nullptr, many.data(), 40));
    Owned<ZelStringRef> cut(ZelCopyDescription(longer));
    EXPECT_NE(text(cut).find(expected + "...}"), std::string::npos) << text(cut);
}

} // namespace

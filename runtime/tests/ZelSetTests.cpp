/*
 * Tests sets built with custom call-backs. Item makes distinct objects equal by id, and it counts
 * the references the set holds, so TearDown can check that every retain was matched by a release.
 * The cases cover equal distinct members, the different rules of add, set and replace, removal,
 * copies keeping the call-backs, visiting members, equality and hashing independent of order,
 * capacity and immutability, failed allocations, and descriptions.
 */
#include "TestSupport.h"

#include <map>
#include <string>
#include <vector>

using testsupport::AssertionRecorder;
using testsupport::expectNullOnEveryAllocationFailure;
using testsupport::FailingAllocator;
using testsupport::Owned;
using testsupport::text;

namespace {

/* Items are the same member when their ids agree, whatever their payload; each counts the
 * references the set holds to it. */
struct Item {
    int id;
    char payload;
    // Net retains minus releases made by the set; 0 means the set holds nothing of this item.
    int references;
};

const void *itemRetain(const void *value) {
    // The set passes values as const, so the count is changed through a cast. The value is
    // returned unchanged, so the set stores the item itself.
    const_cast<Item *>(static_cast<const Item *>(value))->references++;
    return value;
}
void itemRelease(const void *value) {
    const_cast<Item *>(static_cast<const Item *>(value))->references--;
}
// Compares ids only, so a and b are one member although their payloads differ.
bool itemEqual(const void *value1, const void *value2) {
    return static_cast<const Item *>(value1)->id == static_cast<const Item *>(value2)->id;
}
ZelHashCode itemHash(const void *value) {
    // The hash is the id, so items that are equal by itemEqual always hash alike.
    return static_cast<ZelHashCode>(static_cast<const Item *>(value)->id);
}

// Version 0, then retain, release, no description call-back, equal and hash.
const ZelSetCallBacks kItemCallBacks = {0, itemRetain, itemRelease, nullptr, itemEqual, itemHash};

class ZelSetItems : public ::testing::Test {
protected:
    void TearDown() override {
        // After every set has been released, each item must have been released as often as it was
        // retained. The payload names the item in a failure.
        for (const Item *item : {&a, &b, &c, &d})
            EXPECT_EQ(item->references, 0) << item->payload;
    }
    ZelMutableSetRef makeMutable(std::initializer_list<const Item *> items) {
        // Capacity 0 leaves the set without a limit; the caller owns the result.
        ZelMutableSetRef set = ZelSetCreateMutable(nullptr, 0, &kItemCallBacks);
        for (const Item *item : items)
            EXPECT_TRUE(ZelSetAddValue(set, item));
        return set;
    }

    Item a{1, 'a', 0};
    Item b{1, 'b', 0}; /* the same member as a */
    Item c{2, 'c', 0};
    Item d{3, 'd', 0};
};

TEST_F(ZelSetItems, DistinctObjectsThatAreEqualAreOneMember) {
    const void *values[3] = {&a, &b, &c};
    Owned<ZelSetRef> set(ZelSetCreate(nullptr, values, 3, &kItemCallBacks));
    EXPECT_EQ(ZelSetGetCount(set), 2);
    // a came first, so it stays the member. b is never retained.
    EXPECT_EQ(ZelSetGetValue(set, &b), &a) << "the first of equal values is kept";
    EXPECT_EQ(b.references, 0);
    EXPECT_TRUE(ZelSetContainsValue(set, &c));
    EXPECT_FALSE(ZelSetContainsValue(set, &d));
    const void *found = &d;
    EXPECT_FALSE(ZelSetGetValueIfPresent(set, &d, &found));
    // When the value is absent, the out-parameter is left as it was.
    EXPECT_EQ(found, &d);
}

TEST_F(ZelSetItems, SetValueReplacesTheMemberAndAddValueKeepsIt) {
    Owned<ZelMutableSetRef> set(makeMutable({&a, &c}));
    // b is equal to a, which is already present, so the add succeeds but keeps a.
    ASSERT_TRUE(ZelSetAddValue(set, &b));
    EXPECT_EQ(ZelSetGetValue(set, &b), &a);
    EXPECT_EQ(b.references, 0);

    // Set replaces the equal member: b is retained and a is released.
    ASSERT_TRUE(ZelSetSetValue(set, &b));
    EXPECT_EQ(ZelSetGetValue(set, &a), &b) << "the set now holds the new object";
    EXPECT_EQ(a.references, 0);
    EXPECT_EQ(b.references, 1);
    EXPECT_EQ(ZelSetGetCount(set), 2);

    // Replace with a value that has no equal member does nothing and still returns true.
    ASSERT_TRUE(ZelSetReplaceValue(set, &d));
    EXPECT_FALSE(ZelSetContainsValue(set, &d)) << "replace adds nothing";
    ASSERT_TRUE(ZelSetReplaceValue(set, &a));
    EXPECT_EQ(ZelSetGetValue(set, &b), &a);
    // Setting the very object that is the member must leave it held once, not released to zero.
    ASSERT_TRUE(ZelSetSetValue(set, &a)) << "setting the member itself keeps it alive";
    EXPECT_EQ(a.references, 1);
}

TEST_F(ZelSetItems, RemovalReleasesTheMember) {
    Owned<ZelMutableSetRef> set(makeMutable({&a, &c, &d}));
    // Removing through b, an equal but distinct object, releases a, the object actually held.
    ZelSetRemoveValue(set, &b);
    EXPECT_EQ(a.references, 0) << "removed through an equal value";
    EXPECT_EQ(ZelSetGetCount(set), 2);
    // Removing a value that is no longer there changes nothing.
    ZelSetRemoveValue(set, &b);
    EXPECT_EQ(ZelSetGetCount(set), 2);
    ZelSetRemoveAllValues(set);
    EXPECT_EQ(ZelSetGetCount(set), 0);
    EXPECT_EQ(c.references, 0);
}

TEST_F(ZelSetItems, CopiesKeepTheCallBacks) {
    Owned<ZelMutableSetRef> source(makeMutable({&a, &c}));
    // The copy takes its own reference to each member. a keeps references after the source is
    // emptied.
    Owned<ZelSetRef> copy(ZelSetCreateCopy(nullptr, source));
    ZelSetRemoveAllValues(source);
    EXPECT_EQ(ZelSetGetCount(copy), 2);
    EXPECT_EQ(ZelSetGetValue(copy, &b), &a) << "the copy compares by the items' equal";
    EXPECT_EQ(a.references, 1);

    Owned<ZelMutableSetRef> mutableCopy(ZelSetCreateMutableCopy(nullptr, 0, copy));
    // Set in the mutable copy swaps a for b there only. The immutable copy still holds a.
    ASSERT_TRUE(ZelSetSetValue(mutableCopy, &b));
    EXPECT_EQ(ZelSetGetCount(mutableCopy), 2);
    EXPECT_EQ(b.references, 1);
    // Sets holding a and b are equal, because the items' equal call-back decides membership.
    EXPECT_TRUE(ZelEqual(copy, mutableCopy)) << "equal members by the call-backs";
    EXPECT_EQ(ZelHash(copy), ZelHash(mutableCopy));
}

TEST(ZelSet, ApplierAndGetValuesVisitEachMemberOnce) {
    std::vector<int> storage(1000);
    // Null call-backs: members are compared by pointer and not retained.
    Owned<ZelMutableSetRef> set(ZelSetCreateMutable(nullptr, 0, nullptr));
    for (int &value : storage)
        ZelSetAddValue(set, &value);
    // Removes indices 0, 3, ..., 999, which is 334 values, leaving 666.
    for (size_t i = 0; i < storage.size(); i += 3)
        ZelSetRemoveValue(set, &storage[i]);

    std::map<const void *, int> visits;
    ZelSetApplyFunction(
        set,
        [](const void *value, void *context) {
            (*static_cast<std::map<const void *, int> *>(context))[value]++;
        },
        &visits);
    std::vector<const void *> values(static_cast<size_t>(ZelSetGetCount(set)));
    ZelSetGetValues(set, values.data());

    EXPECT_EQ(visits.size(), 666u);
    for (size_t i = 0; i < storage.size(); i++) {
        const auto found = visits.find(&storage[i]);
        // Every removed index must be unvisited and every remaining one visited exactly once.
        EXPECT_EQ(found != visits.end() ? found->second : 0, i % 3 == 0 ? 0 : 1) << i;
    }
    for (const void *value : values)
        EXPECT_EQ(visits[value], 1);
}

TEST(ZelSet, EqualSetsDoNotDependOnInsertionOrder) {
    int values[3];
    const void *forward[3] = {&values[0], &values[1], &values[2]};
    const void *backward[3] = {&values[2], &values[1], &values[0]};
    Owned<ZelSetRef> set1(ZelSetCreate(nullptr, forward, 3, nullptr));
    Owned<ZelSetRef> set2(ZelSetCreate(nullptr, backward, 3, nullptr));
    // Only the first two values, so the count differs from set1.
    Owned<ZelSetRef> smaller(ZelSetCreate(nullptr, forward, 2, nullptr));
    EXPECT_TRUE(ZelEqual(set1, set2));
    EXPECT_EQ(ZelHash(set1), ZelHash(set2));
    EXPECT_FALSE(ZelEqual(set1, smaller));
}

TEST(ZelSet, CapacityLimitsTheCountAndImmutableSetsRefuseChanges) {
    int values[2];
    Owned<ZelMutableSetRef> set(ZelSetCreateMutable(nullptr, 1, nullptr));
    AssertionRecorder recorder;
    // Adding a value that is already present needs no room, so it succeeds at capacity 1.
    EXPECT_TRUE(ZelSetAddValue(set, &values[0]));
    EXPECT_TRUE(ZelSetAddValue(set, &values[0]));
    // A new value would exceed the capacity: it is refused and reported.
    EXPECT_FALSE(ZelSetAddValue(set, &values[1]));
    EXPECT_FALSE(ZelSetSetValue(set, &values[1]));
    Owned<ZelSetRef> copy(ZelSetCreateCopy(nullptr, set));
    // The copy is immutable. The cast lets the test try to add, which is refused and reported.
    EXPECT_FALSE(ZelSetAddValue((ZelMutableSetRef)copy.get(), &values[1]));
    // Three reports: two for capacity and one for the immutable set.
    EXPECT_EQ(recorder.count(), 3u);
    EXPECT_EQ(ZelSetGetCount(set), 1);
    EXPECT_EQ(ZelSetGetCount(copy), 1);
}

TEST(ZelSet, EveryCreationReturnsNullWhenAnAllocationFails) {
    const uint8_t bytes[2] = {1, 2};
    Owned<ZelDataRef> first(ZelDataCreate(nullptr, bytes, 1));
    Owned<ZelDataRef> second(ZelDataCreate(nullptr, bytes, 2));
    const void *values[2] = {first.get(), second.get()};
    // kZelTypeSetCallBacks retain the runtime objects they hold, which the counts at the end
    // check.
    Owned<ZelMutableSetRef> source(ZelSetCreateMutable(nullptr, 0, &kZelTypeSetCallBacks));
    ZelSetAddValue(source, first);

    expectNullOnEveryAllocationFailure(
        [&](ZelAllocatorRef a) { return ZelSetCreate(a, values, 2, &kZelTypeSetCallBacks); });
    expectNullOnEveryAllocationFailure(
        [&](ZelAllocatorRef a) { return ZelSetCreateCopy(a, source); });
    expectNullOnEveryAllocationFailure(
        [](ZelAllocatorRef a) { return ZelSetCreateMutable(a, 0, &kZelTypeSetCallBacks); });
    EXPECT_EQ(expectNullOnEveryAllocationFailure(
                  [&](ZelAllocatorRef a) { return ZelSetCreateMutableCopy(a, 0, source); }),
              2);
    // After every failed creation, first is held only by its Owned and by source, and second only
    // by its Owned. No failed creation left a retain behind.
    EXPECT_EQ(ZelGetRetainCount(first), 2);
    EXPECT_EQ(ZelGetRetainCount(second), 1);
}

TEST(ZelSet, AddThatCannotGrowLeavesTheSetAsItWas) {
    FailingAllocator failing;
    Owned<ZelMutableSetRef> set(ZelSetCreateMutable(failing.get(), 0, nullptr));
    int values[7];
    for (int i = 0; i < 6; i++)
        ZelSetAddValue(set, &values[i]);
    // The next allocation fails, and the seventh add needs room to grow.
    failing.failAt(1);
    EXPECT_FALSE(ZelSetAddValue(set, &values[6]));
    // The failed add leaves the count and every earlier member as they were.
    EXPECT_EQ(ZelSetGetCount(set), 6);
    for (int i = 0; i < 6; i++)
        EXPECT_TRUE(ZelSetContainsValue(set, &values[i]));
}

TEST(ZelSet, DescriptionListsMembersThroughTheirCallBack) {
    ZelStringRef member = ZelSTR("member");
    const void *values[1] = {member};
    Owned<ZelSetRef> set(ZelSetCreate(nullptr, values, 1, &kZelTypeSetCallBacks));
    Owned<ZelStringRef> description(ZelCopyDescription(set));
    // The member's own description appears on a tab-indented line of its own.
    EXPECT_NE(text(description).find("\tmember\n"), std::string::npos) << text(description);
}

} // namespace

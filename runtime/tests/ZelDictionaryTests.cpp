/*
 * Exercises the runtime's dictionary through gtest. It checks that a stored NULL value differs
 * from an absent key, the add, set and replace rules, and the retains that the object callbacks
 * take and give back. It also covers copied string keys, refused keys and values, growth and
 * removal under crowded hashes checked against a std::map model, enumeration order, copies, the
 * capacity limit and failed allocations. The helpers build data, numbers and object dictionaries
 * with the default allocator. The tests share only gHashModulus, which each model case sets before
 * it builds its dictionary.
 */
#include "TestSupport.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

using testsupport::AssertionRecorder;
using testsupport::expectNullOnEveryAllocationFailure;
using testsupport::FailingAllocator;
using testsupport::Owned;
using testsupport::text;

namespace {

// Wraps the bytes of the C string without its terminating NUL, so the same text always gives equal
// data objects that are still distinct objects.
ZelDataRef makeData(const char *content) {
    return ZelDataCreate(nullptr, reinterpret_cast<const uint8_t *>(content),
                         static_cast<ZelIndex>(std::strlen(content)));
}

// The number is created from the address of the local copy of the value, read as a long long.
ZelNumberRef makeNumber(long long value) {
    return ZelNumberCreate(nullptr, kZelNumberLongLongType, &value);
}

// Both callbacks are the type callbacks, so keys are found by equality rather than by identity,
// and keys and values are retained while stored. A capacity of 0 sets no limit, as the 5000-key
// test relies on.
ZelMutableDictionaryRef makeObjectDictionary(ZelAllocatorRef allocator = nullptr,
                                             ZelIndex capacity = 0) {
    return ZelDictionaryCreateMutable(allocator, capacity, &kZelTypeDictionaryKeyCallBacks,
                                      &kZelTypeDictionaryValueCallBacks);
}

// twin is equal to key but is a different object, so the lookups succeed only because keys compare
// by equality.
TEST(ZelDictionary, KeyWithNullValueIsPresent) {
    Owned<ZelDataRef> key(makeData("key"));
    Owned<ZelDataRef> twin(makeData("key"));
    Owned<ZelDataRef> absent(makeData("other"));
    Owned<ZelMutableDictionaryRef> dictionary(makeObjectDictionary());
    ASSERT_TRUE(ZelDictionarySetValue(dictionary, key, nullptr));

    // value starts out holding another object, so the expectation below shows that the lookup
    // really wrote NULL into it.
    const void *value = absent.get();
    EXPECT_TRUE(ZelDictionaryGetValueIfPresent(dictionary, twin, &value));
    EXPECT_EQ(value, nullptr);
    EXPECT_TRUE(ZelDictionaryContainsKey(dictionary, key));
    EXPECT_EQ(ZelDictionaryGetValue(dictionary, key), nullptr);
    EXPECT_FALSE(ZelDictionaryGetValueIfPresent(dictionary, absent, &value));

    const void *keys[1] = {key.get()};
    const void *values[1] = {nullptr};
    // The immutable dictionary built from arrays holds the same single pair, so ZelEqual compares
    // the pairs and ignores mutability. A NULL out-pointer is accepted when only presence is
    // asked.
    Owned<ZelDictionaryRef> made(ZelDictionaryCreate(nullptr, keys, values, 1,
                                                     &kZelTypeDictionaryKeyCallBacks,
                                                     &kZelTypeDictionaryValueCallBacks));
    EXPECT_TRUE(ZelDictionaryGetValueIfPresent(made, key, nullptr));
    EXPECT_TRUE(ZelEqual(made, dictionary));

    // Replacing the NULL value with an object makes the two dictionaries unequal.
    ZelDictionarySetValue(dictionary, key, absent);
    EXPECT_FALSE(ZelEqual(made, dictionary)) << "a NULL value differs from any object";
}

// Which value a lookup must find after the store, or that the key must be missing.
enum class Expect { OldValue, NewValue, Absent };

// One row of the store table. store has the signature shared by the add, set and replace
// functions. keyPresent decides whether an old value is stored first.
struct StoreCase {
    const char *name;
    bool (*store)(ZelMutableDictionaryRef, const void *, const void *);
    bool keyPresent;
    Expect expect;
};
/* By its name: gtest would otherwise print the bytes, padding and all. */
void PrintTo(const StoreCase &c, std::ostream *out) { *out << c.name; }

class ZelDictionaryStore : public ::testing::TestWithParam<StoreCase> {};

// A store that leaves the dictionary unchanged, such as Add on a present key or Replace on an
// absent one, must still return true.
TEST_P(ZelDictionaryStore, KeepsOrReplacesAsItsNameSays) {
    const StoreCase &c = GetParam();
    Owned<ZelDataRef> key(makeData("key"));
    Owned<ZelDataRef> oldValue(makeData("old"));
    Owned<ZelDataRef> newValue(makeData("new"));
    Owned<ZelMutableDictionaryRef> dictionary(makeObjectDictionary());
    if (c.keyPresent) ZelDictionarySetValue(dictionary, key, oldValue);

    ASSERT_TRUE(c.store(dictionary, key, newValue));

    const void *value = nullptr;
    const bool present = ZelDictionaryGetValueIfPresent(dictionary, key, &value);
    EXPECT_EQ(present, c.expect != Expect::Absent);
    const void *expected = c.expect == Expect::OldValue   ? oldValue.get()
                           : c.expect == Expect::NewValue ? newValue.get()
                                                          : nullptr;
    EXPECT_EQ(value, expected);
    // The test holds one reference to each value, and the dictionary adds one to the value it
    // keeps. A value that was replaced, or never stored, is back at 1, so replacing releases the
    // old value.
    EXPECT_EQ(ZelGetRetainCount(oldValue), c.expect == Expect::OldValue ? 2 : 1);
    EXPECT_EQ(ZelGetRetainCount(newValue), c.expect == Expect::NewValue ? 2 : 1);
    EXPECT_EQ(ZelDictionaryGetCount(dictionary), present ? 1 : 0);
}

// The lambda turns each row's name into the test name, which gtest requires to be made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZelDictionaryStore,
    ::testing::Values(
        StoreCase{"AddKeepsPresent", ZelDictionaryAddValue, true, Expect::OldValue},
        StoreCase{"AddAddsAbsent", ZelDictionaryAddValue, false, Expect::NewValue},
        StoreCase{"SetReplacesPresent", ZelDictionarySetValue, true, Expect::NewValue},
        StoreCase{"SetAddsAbsent", ZelDictionarySetValue, false, Expect::NewValue},
        StoreCase{"ReplaceReplacesPresent", ZelDictionaryReplaceValue, true, Expect::NewValue},
        StoreCase{"ReplaceIgnoresAbsent", ZelDictionaryReplaceValue, false, Expect::Absent}),
    [](const ::testing::TestParamInfo<StoreCase> &info) { return info.param.name; });

// One value is stored under two keys, so it is retained twice: 1 from the test plus 2 from the
// dictionary gives 3.
TEST(ZelDictionary, RemovalReleasesKeyAndValue) {
    Owned<ZelDataRef> key1(makeData("1"));
    Owned<ZelDataRef> key2(makeData("2"));
    Owned<ZelDataRef> value(makeData("v"));
    Owned<ZelMutableDictionaryRef> dictionary(makeObjectDictionary());
    ZelDictionarySetValue(dictionary, key1, value);
    ZelDictionarySetValue(dictionary, key2, value);
    EXPECT_EQ(ZelGetRetainCount(value), 3);

    // Removing the pair releases both its key, which is back at 1, and one retain of the shared
    // value.
    ZelDictionaryRemoveValue(dictionary, key1);
    EXPECT_FALSE(ZelDictionaryContainsKey(dictionary, key1));
    EXPECT_TRUE(ZelDictionaryContainsKey(dictionary, key2));
    EXPECT_EQ(ZelGetRetainCount(key1), 1);
    EXPECT_EQ(ZelGetRetainCount(value), 2);

    // Removing everything releases the remaining key and value, and the emptied dictionary still
    // takes new pairs.
    ZelDictionaryRemoveAllValues(dictionary);
    EXPECT_EQ(ZelDictionaryGetCount(dictionary), 0);
    EXPECT_EQ(ZelGetRetainCount(key2), 1);
    EXPECT_EQ(ZelGetRetainCount(value), 1);
    EXPECT_TRUE(ZelDictionarySetValue(dictionary, key1, value)) << "usable after emptying";
}

// With the copy-string key callbacks the dictionary stores its own copy of the mutable string and
// never retains the caller's string.
TEST(ZelDictionary, CopiedStringKeysAreUnaffectedByLaterChangesOfTheKey) {
    Owned<ZelMutableDictionaryRef> dictionary(ZelDictionaryCreateMutable(
        nullptr, 0, &kZelCopyStringDictionaryKeyCallBacks, &kZelTypeDictionaryValueCallBacks));
    Owned<ZelMutableStringRef> key(ZelStringCreateMutable(nullptr, 0));
    ZelStringAppendCString(key, "name", kZelStringEncodingUTF8);
    Owned<ZelDataRef> value(makeData("v"));
    ASSERT_TRUE(ZelDictionarySetValue(dictionary, key, value));
    EXPECT_EQ(ZelGetRetainCount(key), 1) << "the table keeps a copy, not the key";

    // After the caller's string changes, the stored copy still reads "name". The changed string no
    // longer matches, and a constant "name" still finds the value.
    ZelStringAppendCString(key, "X", kZelStringEncodingUTF8);
    EXPECT_EQ(ZelDictionaryGetValue(dictionary, ZelSTR("name")), value.get());
    EXPECT_FALSE(ZelDictionaryContainsKey(dictionary, key));
    const void *stored = nullptr;
    // One pair fits a one-slot keys buffer, and passing NULL for the values buffer skips them.
    ZelDictionaryGetKeysAndValues(dictionary, &stored, nullptr);
    EXPECT_EQ(text(static_cast<ZelStringRef>(stored)), "name");
}

// The copy-string callbacks cannot copy a data object, so the set fails, raises at least one
// assertion, stores nothing and leaves the value unretained.
TEST(ZelDictionary, AKeyThatCannotBeCopiedIsRefused) {
    Owned<ZelMutableDictionaryRef> dictionary(ZelDictionaryCreateMutable(
        nullptr, 0, &kZelCopyStringDictionaryKeyCallBacks, &kZelTypeDictionaryValueCallBacks));
    Owned<ZelDataRef> notAString(makeData("k"));
    Owned<ZelDataRef> value(makeData("v"));
    AssertionRecorder recorder;
    EXPECT_FALSE(ZelDictionarySetValue(dictionary, notAString, value));
    EXPECT_GE(recorder.count(), 1u);
    EXPECT_EQ(ZelDictionaryGetCount(dictionary), 0);
    EXPECT_EQ(ZelGetRetainCount(value), 1);
}

// A retain callback that returns NULL, which the dictionary treats as a failed retain.
const void *refusingRetain(const void *) { return nullptr; }

// Only the retain slot is filled. The values are plain int addresses and are never treated as
// objects. After the refusal the key's count is back at 1, so any retain taken on the key was
// undone.
TEST(ZelDictionary, AValueThatCannotBeRetainedGivesTheKeyBack) {
    const ZelDictionaryValueCallBacks refusing = {0, refusingRetain, nullptr, nullptr, nullptr};
    Owned<ZelMutableDictionaryRef> dictionary(
        ZelDictionaryCreateMutable(nullptr, 0, &kZelTypeDictionaryKeyCallBacks, &refusing));
    Owned<ZelDataRef> key(makeData("k"));
    int value = 0;
    EXPECT_FALSE(ZelDictionarySetValue(dictionary, key, &value));
    EXPECT_EQ(ZelDictionaryGetCount(dictionary), 0);
    EXPECT_EQ(ZelGetRetainCount(key), 1);
}

// 5000 inserts force the table to grow many times. Each key and value is dropped by the test at
// the end of its iteration, so only the dictionary's retains keep them alive.
TEST(ZelDictionary, GrowsOverThousandsOfKeysAndShrinksByRemoval) {
    Owned<ZelMutableDictionaryRef> dictionary(makeObjectDictionary());
    constexpr long long kKeys = 5000;
    for (long long i = 0; i < kKeys; i++) {
        Owned<ZelNumberRef> key(makeNumber(i));
        Owned<ZelNumberRef> value(makeNumber(i * 3));
        ASSERT_TRUE(ZelDictionarySetValue(dictionary, key, value));
    }
    EXPECT_EQ(ZelDictionaryGetCount(dictionary), kKeys);
    // The even keys are removed through fresh numbers that are equal but not identical, which
    // leaves 5000 / 2 = 2500 pairs.
    for (long long i = 0; i < kKeys; i += 2) {
        Owned<ZelNumberRef> key(makeNumber(i));
        ZelDictionaryRemoveValue(dictionary, key);
    }
    EXPECT_EQ(ZelDictionaryGetCount(dictionary), kKeys / 2);
    for (long long i = 0; i < kKeys; i++) {
        Owned<ZelNumberRef> key(makeNumber(i));
        const void *value = nullptr;
        const bool present = ZelDictionaryGetValueIfPresent(dictionary, key, &value);
        // Only the odd keys remain, and each must still map to three times itself. For example,
        // key 7 maps to 21.
        ASSERT_EQ(present, i % 2 == 1) << i;
        if (!present) continue;
        long long stored = -1;
        ZelNumberGetValue(static_cast<ZelNumberRef>(value), kZelNumberLongLongType, &stored);
        ASSERT_EQ(stored, i * 3);
    }
}

/* Few hash values make long probe runs, which removal must keep intact, also where a run wraps
 * around the end of the table. */
ZelHashCode gHashModulus = 1;
// The keys are small integers cast to pointers, so the hash is the integer modulo gHashModulus.
// For example, with modulus 5, keys 2, 7 and 12 all hash to 2.
ZelHashCode crowdedHash(const void *key) { return reinterpret_cast<uintptr_t>(key) % gHashModulus; }

// modulus is copied into gHashModulus, and keySpace bounds the keys to 0 through keySpace - 1.
struct CrowdingCase {
    const char *name;
    ZelHashCode modulus;
    uintptr_t keySpace;
};
/* By its name: gtest would otherwise print the bytes, padding and all. */
void PrintTo(const CrowdingCase &c, std::ostream *out) { *out << c.name; }

class ZelDictionaryModel : public ::testing::TestWithParam<CrowdingCase> {};

// Applies 20000 random sets and removals both to the dictionary and to a std::map, then compares
// them key by key. The fixed seed makes every run repeat the same sequence.
TEST_P(ZelDictionaryModel, RandomChangesMatchAModel) {
    const CrowdingCase &c = GetParam();
    // crowdedHash reads this global, so it has to be set before the dictionary hashes its first
    // key.
    gHashModulus = c.modulus;
    // Only the hash callback is given, and the value callbacks are NULL, so the keys and values
    // are bare integers that the dictionary stores as they are.
    const ZelDictionaryKeyCallBacks crowded = {0, nullptr, nullptr, nullptr, nullptr, crowdedHash};
    Owned<ZelMutableDictionaryRef> dictionary(
        ZelDictionaryCreateMutable(nullptr, 0, &crowded, nullptr));
    std::map<uintptr_t, uintptr_t> model;
    std::mt19937 random(12345);
    for (int step = 0; step < 20000; step++) {
        const uintptr_t key = random() % c.keySpace; /* key 0 is NULL: a key like any other */
        const auto *keyPointer = reinterpret_cast<const void *>(key);
        // About one step in three removes a key. The other steps set it to the step number, so the
        // latest set wins in both structures.
        if (random() % 3 == 0) {
            ZelDictionaryRemoveValue(dictionary, keyPointer);
            model.erase(key);
        } else {
            ZelDictionarySetValue(dictionary, keyPointer,
                                  reinterpret_cast<const void *>(static_cast<uintptr_t>(step)));
            model[key] = static_cast<uintptr_t>(step);
        }
    }
    ASSERT_EQ(ZelDictionaryGetCount(dictionary), static_cast<ZelIndex>(model.size()));
    // Every key in the key space is checked, including removed and never-used keys, so a broken
    // probe run shows up as a wrong absence or a stale presence.
    for (uintptr_t key = 0; key < c.keySpace; key++) {
        const void *value = nullptr;
        const bool present =
            ZelDictionaryGetValueIfPresent(dictionary, reinterpret_cast<const void *>(key), &value);
        const auto expected = model.find(key);
        ASSERT_EQ(present, expected != model.end()) << key;
        if (!present) continue;
        ASSERT_EQ(reinterpret_cast<uintptr_t>(value), expected->second) << key;
    }
}

// FiveHashes puts 300 keys on 5 hash values, ManySmallRuns puts 60 keys on 37 hash values, and
// DistinctHashes uses a modulus above its 2000 keys, so each key hashes to itself.
INSTANTIATE_TEST_SUITE_P(Cases, ZelDictionaryModel,
                         ::testing::Values(CrowdingCase{"FiveHashes", 5, 300},
                                           CrowdingCase{"ManySmallRuns", 37, 60},
                                           CrowdingCase{"DistinctHashes", 100000, 2000}),
                         [](const ::testing::TestParamInfo<CrowdingCase> &info) {
                             return info.param.name;
                         });

// With NULL callbacks the dictionary stores raw pointers. The key &storage[i] maps to &storage[19
// - i].
TEST(ZelDictionary, KeysValuesAndApplierAgreeOnThePairs) {
    Owned<ZelMutableDictionaryRef> dictionary(
        ZelDictionaryCreateMutable(nullptr, 0, nullptr, nullptr));
    int storage[20];
    for (int i = 0; i < 20; i++)
        ZelDictionarySetValue(dictionary, &storage[i], &storage[19 - i]);
    std::vector<const void *> keys(20), values(20);
    ZelDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());

    std::vector<std::pair<const void *, const void *>> visited;
    // The applier must visit the pairs in the same order in which ZelDictionaryGetKeysAndValues
    // wrote them.
    ZelDictionaryApplyFunction(
        dictionary,
        [](const void *key, const void *value, void *context) {
            static_cast<std::vector<std::pair<const void *, const void *>> *>(context)->push_back(
                {key, value});
        },
        &visited);
    ASSERT_EQ(visited.size(), 20u);
    for (size_t i = 0; i < 20; i++) {
        EXPECT_EQ(visited[i].first, keys[i]);
        EXPECT_EQ(visited[i].second, values[i]);
        // The index is recovered by pointer subtraction. For example, the key &storage[3] gives
        // index 3, whose value must be &storage[16].
        const int index = static_cast<int>(static_cast<const int *>(keys[i]) - storage);
        EXPECT_EQ(values[i], &storage[19 - index]);
    }
}

TEST(ZelDictionary, CopiesHoldThePairsAndKeepTheCallBacks) {
    Owned<ZelDataRef> key(makeData("k"));
    Owned<ZelDataRef> twin(makeData("k"));
    Owned<ZelDataRef> value(makeData("v"));
    Owned<ZelMutableDictionaryRef> source(makeObjectDictionary());
    ZelDictionarySetValue(source, key, value);

    // The immutable copy takes its own retains on the pair.
    Owned<ZelDictionaryRef> copy(ZelDictionaryCreateCopy(nullptr, source));
    Owned<ZelDictionaryRef> copyOfCopy(ZelDictionaryCreateCopy(nullptr, copy));
    // Copying an immutable dictionary returns that same object, so copyOfCopy adds no retains on
    // the pair.
    EXPECT_EQ(copyOfCopy.get(), copy.get());
    Owned<ZelMutableDictionaryRef> mutableCopy(ZelDictionaryCreateMutableCopy(nullptr, 0, copy));
    // The value is held by the test, source, copy and mutableCopy, which makes 4.
    EXPECT_EQ(ZelGetRetainCount(value), 4);
    ZelDictionaryRemoveValue(source, key);

    // Removing the pair from source leaves the copy intact, and the copy kept the type key
    // callbacks, so the equal twin still finds the value.
    EXPECT_EQ(ZelDictionaryGetValue(copy, twin), value.get()) << "keys still compare by equal";
    // twin equals the stored key, so this replaces the value rather than adding a pair. The value
    // drops to 2, held by the test and copy.
    ASSERT_TRUE(ZelDictionarySetValue(mutableCopy, twin, nullptr));
    EXPECT_EQ(ZelDictionaryGetCount(mutableCopy), 1);
    EXPECT_EQ(ZelGetRetainCount(value), 2);

    AssertionRecorder recorder;
    // The immutable copy, cast to mutable, refuses the set and raises the first assertion. A data
    // object passed as a dictionary raises the second.
    EXPECT_FALSE(ZelDictionarySetValue((ZelMutableDictionaryRef)copy.get(), key, nullptr))
        << "an immutable copy refuses mutation";
    EXPECT_EQ(ZelDictionaryCreateMutableCopy(nullptr, 0, (ZelDictionaryRef)key.get()), nullptr);
    EXPECT_EQ(recorder.count(), 2u);
}

// With capacity 1 the first pair fills the dictionary. Setting the same key again only replaces,
// but adding a second key fails with one assertion.
TEST(ZelDictionary, CapacityLimitsTheCount) {
    Owned<ZelMutableDictionaryRef> dictionary(
        ZelDictionaryCreateMutable(nullptr, 1, nullptr, nullptr));
    int a = 0, b = 0;
    AssertionRecorder recorder;
    EXPECT_TRUE(ZelDictionarySetValue(dictionary, &a, &b));
    EXPECT_TRUE(ZelDictionarySetValue(dictionary, &a, &a)) << "replacing needs no room";
    EXPECT_FALSE(ZelDictionaryAddValue(dictionary, &b, &b));
    EXPECT_EQ(recorder.count(), 1u);
    EXPECT_EQ(ZelDictionaryGetCount(dictionary), 1);
}

TEST(ZelDictionary, EveryCreationReturnsNullWhenAnAllocationFails) {
    Owned<ZelDataRef> key1(makeData("1"));
    Owned<ZelDataRef> key2(makeData("2"));
    const void *keys[2] = {key1.get(), key2.get()};
    const void *values[2] = {key2.get(), nullptr};
    Owned<ZelMutableDictionaryRef> source(makeObjectDictionary());
    ZelDictionarySetValue(source, key1, key2);

    // Each creation is retried under allocation failures and must return NULL every time. For the
    // mutable copy the helper's returned count is expected to be 2.
    expectNullOnEveryAllocationFailure([&](ZelAllocatorRef a) {
        return ZelDictionaryCreate(a, keys, values, 2, &kZelTypeDictionaryKeyCallBacks,
                                   &kZelTypeDictionaryValueCallBacks);
    });
    expectNullOnEveryAllocationFailure(
        [&](ZelAllocatorRef a) { return ZelDictionaryCreateCopy(a, source); });
    expectNullOnEveryAllocationFailure([](ZelAllocatorRef a) { return makeObjectDictionary(a); });
    EXPECT_EQ(expectNullOnEveryAllocationFailure(
                  [&](ZelAllocatorRef a) { return ZelDictionaryCreateMutableCopy(a, 0, source); }),
              2);
    // Each key is held by the test and by source, once as a key and once as a value, so the count
    // of 2 shows that every failed creation gave back the retains it took.
    EXPECT_EQ(ZelGetRetainCount(key1), 2);
    EXPECT_EQ(ZelGetRetainCount(key2), 2);
}

// Six pairs go in while the allocator still succeeds.
TEST(ZelDictionary, InsertThatCannotGrowLeavesTheDictionaryAsItWas) {
    FailingAllocator failing;
    Owned<ZelMutableDictionaryRef> dictionary(makeObjectDictionary(failing.get()));
    std::vector<Owned<ZelNumberRef>> keys;
    for (int i = 0; i < 7; i++)
        keys.emplace_back(makeNumber(i));
    for (int i = 0; i < 6; i++)
        ZelDictionarySetValue(dictionary, keys[i], keys[i]);
    // Once the allocator is armed, the seventh insert fails. The count stays 6, keys[6] is not
    // left retained, and every earlier pair is still found.
    failing.failAt(1);
    EXPECT_FALSE(ZelDictionarySetValue(dictionary, keys[6], keys[6]))
        << "the first table holds six pairs";
    EXPECT_EQ(ZelDictionaryGetCount(dictionary), 6);
    EXPECT_EQ(ZelGetRetainCount(keys[6]), 1);
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(ZelDictionaryGetValue(dictionary, keys[i]), keys[i].get());
}

// The description formats each pair through the key and value callbacks, which print these strings
// as their text.
TEST(ZelDictionary, DescriptionListsPairsThroughTheirCallBacks) {
    ZelStringRef key = ZelSTR("colour");
    ZelStringRef value = ZelSTR("green");
    const void *keys[1] = {key};
    const void *values[1] = {value};
    Owned<ZelDictionaryRef> dictionary(ZelDictionaryCreate(nullptr, keys, values, 1,
                                                           &kZelTypeDictionaryKeyCallBacks,
                                                           &kZelTypeDictionaryValueCallBacks));
    Owned<ZelStringRef> description(ZelCopyDescription(dictionary));
    EXPECT_NE(text(description).find("colour = green"), std::string::npos) << text(description);
}

} // namespace

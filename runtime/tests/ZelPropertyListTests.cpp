/*
 * Checks parsing of JSON bytes into a tree of runtime objects. It covers which object kind each
 * JSON value becomes, duplicate keys, string escapes and UTF-8 to UTF-16 decoding, rejection of
 * malformed input with a message, a nesting limit, the three mutability options, use of the given
 * allocator, and cleanup when an allocation fails. parse wraps the text in a data object, calls
 * ZelPropertyListCreateWithData and takes ownership of both the tree and any error string. member,
 * numberType, longLongValue, doubleValue and units read values out of the resulting tree. nested
 * builds deep documents, and collectObjects walks a tree to list its non-constant objects.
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

// Wraps the string's bytes and length in a data object with the default allocator; the text is
// passed as raw bytes, so embedded NULs and invalid UTF-8 reach the parser unchanged.
Owned<ZelDataRef> dataOf(const std::string &json) {
    return Owned<ZelDataRef>(ZelDataCreate(nullptr, reinterpret_cast<const uint8_t *>(json.data()),
                                           static_cast<ZelIndex>(json.size())));
}

// Both fields own their objects, so whichever of the tree or the error was produced is released
// with the Parsed value.
struct Parsed {
    Owned<ZelPropertyListRef> plist;
    Owned<ZelStringRef> error;
};

// Defaults to immutable results and does not ask for the format; error stays null unless the
// parser writes one.
Parsed parse(const std::string &json, ZelOptionFlags options = kZelPropertyListImmutable) {
    Owned<ZelDataRef> data = dataOf(json);
    ZelStringRef error = nullptr;
    ZelPropertyListRef plist =
        ZelPropertyListCreateWithData(nullptr, data, options, nullptr, &error);
    return Parsed{Owned<ZelPropertyListRef>(plist), Owned<ZelStringRef>(error)};
}

// Looks up a key through a UTF-8 string made for the lookup; that name string is released on
// return.
ZelTypeRef member(ZelTypeRef dictionary, const char *key) {
    Owned<ZelStringRef> name(ZelStringCreateWithCString(nullptr, key, kZelStringEncodingUTF8));
    return ZelDictionaryGetValue(static_cast<ZelDictionaryRef>(dictionary), name.get());
}

ZelNumberType numberType(ZelTypeRef number) {
    return ZelNumberGetType(static_cast<ZelNumberRef>(number));
}

// Reads the number as long long and fails the test if that conversion is not exact.
long long longLongValue(ZelTypeRef number) {
    long long value = 0;
    EXPECT_TRUE(
        ZelNumberGetValue(static_cast<ZelNumberRef>(number), kZelNumberLongLongType, &value));
    return value;
}

// Reads the number as double without checking the exactness flag.
double doubleValue(ZelTypeRef number) {
    double value = 0;
    ZelNumberGetValue(static_cast<ZelNumberRef>(number), kZelNumberDoubleType, &value);
    return value;
}

// Returns the string's UTF-16 code units, sized by its length, so tests can compare surrogates and
// embedded zeros unit by unit.
std::vector<ZelUniChar> units(ZelTypeRef string) {
    ZelStringRef s = static_cast<ZelStringRef>(string);
    std::vector<ZelUniChar> result(static_cast<size_t>(ZelStringGetLength(s)));
    ZelStringGetCharacters(s, ZelRangeMake(0, ZelStringGetLength(s)), result.data());
    return result;
}

// nested(2, "[", "]", "1") gives "[[1]]": depth copies of open, then inner, then depth copies of
// close.
std::string nested(int depth, const char *open, const char *close, const char *inner = "") {
    std::string json;
    for (int i = 0; i < depth; i++)
        json += open;
    json += inner;
    for (int i = 0; i < depth; i++)
        json += close;
    return json;
}

TEST(ZelPropertyList, EveryKindOfValueBecomesItsRuntimeObject) {
    Parsed parsed = parse(R"({"string": "text", "negative": -42, "largest": 9223372036854775807,
        "smallest": -9223372036854775808, "beyondSigned": 18446744073709551615,
        "beyondUnsigned": 18446744073709551616, "tooSmall": -9223372036854775809,
        "fraction": 1.5, "exponent": 1e3, "zero": 0, "true": true, "false": false,
        "null": null, "array": [1, "x", []], "object": {}})");
    ASSERT_NE(parsed.plist.get(), nullptr) << text(parsed.error);
    EXPECT_EQ(parsed.error.get(), nullptr);
    ZelTypeRef root = parsed.plist;
    ASSERT_EQ(ZelGetTypeID(root), ZelDictionaryGetTypeID());
    // The document above has fifteen distinct keys.
    EXPECT_EQ(ZelDictionaryGetCount(static_cast<ZelDictionaryRef>(root)), 15);

    EXPECT_EQ(text(static_cast<ZelStringRef>(member(root, "string"))), "text");
    struct IntegerCase {
        const char *key;
        long long value;
    };
    // Integers within int64_t, including both extremes and zero, become long long numbers.
    for (const IntegerCase &c : {IntegerCase{"negative", -42}, IntegerCase{"largest", INT64_MAX},
                                 IntegerCase{"smallest", INT64_MIN}, IntegerCase{"zero", 0}}) {
        EXPECT_EQ(numberType(member(root, c.key)), kZelNumberLongLongType) << c.key;
        EXPECT_EQ(longLongValue(member(root, c.key)), c.value) << c.key;
    }
    struct DoubleCase {
        const char *key;
        double value;
    };
    // Integers outside int64_t become doubles: 18446744073709551615 and 2^64 both round to 2^64,
    // and -9223372036854775809 rounds to -2^63. Fractions and exponents also become doubles, even
    // when whole, as 1e3 shows.
    for (const DoubleCase &c : {DoubleCase{"beyondSigned", 18446744073709551615.0},
                                DoubleCase{"beyondUnsigned", 18446744073709551616.0},
                                DoubleCase{"tooSmall", -9223372036854775809.0},
                                DoubleCase{"fraction", 1.5}, DoubleCase{"exponent", 1000.0}}) {
        EXPECT_EQ(numberType(member(root, c.key)), kZelNumberDoubleType) << c.key;
        EXPECT_DOUBLE_EQ(doubleValue(member(root, c.key)), c.value) << c.key;
    }
    // true, false and null map to the shared constants, which are compared by identity.
    EXPECT_EQ(member(root, "true"), kZelBooleanTrue);
    EXPECT_EQ(member(root, "false"), kZelBooleanFalse);
    EXPECT_EQ(member(root, "null"), kZelNull);

    ZelArrayRef array = static_cast<ZelArrayRef>(member(root, "array"));
    ASSERT_EQ(ZelGetTypeID(array), ZelArrayGetTypeID());
    ASSERT_EQ(ZelArrayGetCount(array), 3);
    EXPECT_EQ(longLongValue(ZelArrayGetValueAtIndex(array, 0)), 1);
    EXPECT_EQ(text(static_cast<ZelStringRef>(ZelArrayGetValueAtIndex(array, 1))), "x");
    EXPECT_EQ(ZelArrayGetCount(static_cast<ZelArrayRef>(ZelArrayGetValueAtIndex(array, 2))), 0);
    EXPECT_EQ(ZelGetTypeID(member(root, "object")), ZelDictionaryGetTypeID());
}

TEST(ZelPropertyList, AnyValueMayStandAtTheTop) {
    // Whitespace around a lone scalar is allowed.
    EXPECT_EQ(text(static_cast<ZelStringRef>(parse(R"( "alone" )").plist.get())), "alone");
    EXPECT_EQ(longLongValue(parse("7").plist), 7);
    EXPECT_EQ(parse(" null\n").plist.get(), kZelNull);
    EXPECT_EQ(parse("true").plist.get(), kZelBooleanTrue);
}

TEST(ZelPropertyList, NestedContainersKeepTheirOrderAndTheLastOfEqualKeysWins) {
    // "a" appears twice and the later object replaces 1, so the root has two keys; in the second
    // list element "k" ends up as "third".
    Parsed parsed = parse(R"({"a": 1, "list": [{"k": "first"}, {"k": "second", "k": "third"}],
                              "a": {"deeper": [[true]]}})");
    ASSERT_NE(parsed.plist.get(), nullptr) << text(parsed.error);
    ZelTypeRef root = parsed.plist;
    EXPECT_EQ(ZelDictionaryGetCount(static_cast<ZelDictionaryRef>(root)), 2);
    ZelTypeRef a = member(root, "a");
    ASSERT_EQ(ZelGetTypeID(a), ZelDictionaryGetTypeID());
    ZelArrayRef deeper = static_cast<ZelArrayRef>(member(a, "deeper"));
    ZelArrayRef inner = static_cast<ZelArrayRef>(ZelArrayGetValueAtIndex(deeper, 0));
    EXPECT_EQ(ZelArrayGetValueAtIndex(inner, 0), kZelBooleanTrue);

    ZelArrayRef list = static_cast<ZelArrayRef>(member(root, "list"));
    ASSERT_EQ(ZelArrayGetCount(list), 2);
    EXPECT_EQ(text(static_cast<ZelStringRef>(member(ZelArrayGetValueAtIndex(list, 0), "k"))),
              "first");
    EXPECT_EQ(text(static_cast<ZelStringRef>(member(ZelArrayGetValueAtIndex(list, 1), "k"))),
              "third");
}

TEST(ZelPropertyList, StringsDecodeEscapesAndUTF8ToUTF16) {
    struct Case {
        const char *json;
        std::vector<ZelUniChar> units;
    };
    const Case cases[] = {
        {R"("\"\\\/\b\f\n\r\t")", {'"', '\\', '/', 8, 12, 10, 13, 9}},
        {R"("\u00e9\u20AC")", {0x00E9, 0x20AC}},
        {R"("\ud83d\ude00")", {0xD83D, 0xDE00}},
        {"\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", {0x00E9, 0x20AC, 0xD83D, 0xDE00}},
        {R"("a\u0000b")", {'a', 0, 'b'}},
        {R"("")", {}},
    };
    for (const Case &c : cases) {
        Parsed parsed = parse(c.json);
        ASSERT_NE(parsed.plist.get(), nullptr) << c.json << ": " << text(parsed.error);
        EXPECT_EQ(units(parsed.plist), c.units) << c.json;
    }
    Parsed key = parse(R"({"\u00fcber": 1})");
    // The literal is split because a hex escape runs on through following hex digits, so "\xbcb"
    // would become one escape; the two pieces join into the UTF-8 bytes of the escaped key.
    EXPECT_NE(member(key.plist, "\xc3\xbc"
                                "ber"),
              nullptr);
}

TEST(ZelPropertyList, ALeadingByteOrderMarkIsSkippedAndTheFormatIsReported) {
    // The three bytes before the brace are a UTF-8 byte order mark.
    Owned<ZelDataRef> data = dataOf("\xef\xbb\xbf{\"a\": \"b\"}");
    // format starts at 0 and error at a non-null string, so the checks below show that the call
    // set the format and cleared the error.
    ZelPropertyListFormat format = static_cast<ZelPropertyListFormat>(0);
    ZelStringRef error = ZelSTR("untouched");
    Owned<ZelPropertyListRef> plist(
        ZelPropertyListCreateWithData(nullptr, data, kZelPropertyListImmutable, &format, &error));
    ASSERT_NE(plist.get(), nullptr);
    EXPECT_EQ(text(static_cast<ZelStringRef>(member(plist, "a"))), "b");
    EXPECT_EQ(format, kZelPropertyListJSONFormat);
    EXPECT_EQ(error, nullptr);
}

TEST(ZelPropertyList, WhatIsNoSingleJSONValueFailsWithAReason) {
    // Each input is empty, truncated or followed by more content. Others use syntax JSON lacks (a
    // trailing comma, single quotes, comments, a leading zero, a missing colon, a raw newline in a
    // string), overflow a double, hold malformed UTF-8 or stray bytes, break a surrogate pair, or
    // have a short or unknown escape. The last case passes an explicit length of 7, so its NUL
    // byte is part of the input.
    const std::string cases[] = {
        "",
        "   \n",
        "\xef\xbb\xbf",
        "{",
        "[1, 2",
        R"({"a": )",
        R"("unterminated)",
        R"({"a": 1} x)",
        "[1]]",
        "1 2",
        "[1,]",
        R"({"a" 1})",
        "{'a': 1}",
        "tru",
        "01",
        "1e400",
        "-",
        "/* comment */ 1",
        "\"a\nb\"",
        "\"\xff\"",
        "\"\xc3\x28\"",
        "\"\xed\xa0\x80\"",
        "\"\xf4\x90\x80\x80\"",
        "\"\xc3\"",
        "\xe2\x82\xac",
        R"("\ud800")",
        R"("\udc00")",
        R"("\ud800\u0041")",
        R"("\ud800\ud800")",
        R"("\u12")",
        R"("\x41")",
        std::string("[1,\0 2]", 7),
    };
    for (const std::string &json : cases) {
        Owned<ZelDataRef> data = dataOf(json);
        ZelPropertyListFormat format = static_cast<ZelPropertyListFormat>(0);
        ZelStringRef error = nullptr;
        Owned<ZelPropertyListRef> plist(ZelPropertyListCreateWithData(
            nullptr, data, kZelPropertyListMutableContainersAndLeaves, &format, &error));
        Owned<ZelStringRef> ownedError(error);
        EXPECT_EQ(plist.get(), nullptr) << "accepted: " << json;
        ASSERT_NE(error, nullptr) << json;
        EXPECT_GT(ZelStringGetLength(error), 0) << json;
        // On failure the format output must stay at its initial 0.
        EXPECT_EQ(format, 0) << json;
    }
}

TEST(ZelPropertyList, NestingIsBoundedAtTheMaximumDepth) {
    // The bound counts containers, not scalars: deepest arrays, or deepest objects around a 1, are
    // accepted.
    const int deepest = kZelPropertyListMaximumDepth;
    EXPECT_NE(parse(nested(deepest, "[", "]")).plist.get(), nullptr);
    EXPECT_NE(parse(nested(deepest, "{\"k\":", "}", "1")).plist.get(), nullptr);
    // Each "[{\"k\":" adds an array and an object, so deepest / 2 repetitions reach exactly
    // deepest levels.
    EXPECT_NE(parse(nested(deepest / 2, "[{\"k\":", "}]", "1")).plist.get(), nullptr)
        << "arrays and objects count alike";

    // One level past the bound fails in each form: the third adds an inner [] to deepest / 2 pairs
    // for deepest + 1 levels. 100000 levels fail with the same message.
    for (const std::string &json :
         {nested(deepest + 1, "[", "]"), nested(deepest + 1, "{\"k\":", "}", "1"),
          nested(deepest / 2, "[{\"k\":", "}]", "[]"), nested(100000, "[", "]")}) {
        Parsed parsed = parse(json);
        EXPECT_EQ(parsed.plist.get(), nullptr);
        // The message must name the limit as 512.
        EXPECT_NE(text(parsed.error).find("deeper than 512"), std::string::npos)
            << text(parsed.error);
    }
}

TEST(ZelPropertyList, MutabilityOptionsChooseWhatCanChange) {
    const char *json = R"({"list": ["leaf"], "map": {}})";
    struct Case {
        ZelOptionFlags options;
        bool containers, leaves;
    };
    // Immutable refuses every change. Mutable containers allow edits to dictionaries and arrays
    // but not to strings. Mutable containers and leaves allow both.
    for (const Case &c : {Case{kZelPropertyListImmutable, false, false},
                          Case{kZelPropertyListMutableContainers, true, false},
                          Case{kZelPropertyListMutableContainersAndLeaves, true, true}}) {
        Parsed parsed = parse(json, c.options);
        ASSERT_NE(parsed.plist.get(), nullptr);
        // Refused mutations raise assertions; the recorder absorbs them for this iteration.
        AssertionRecorder recorder;
        // The casts only let the mutators be called; whether a change succeeds is up to the object
        // itself.
        ZelMutableDictionaryRef root =
            const_cast<ZelMutableDictionaryRef>(static_cast<ZelDictionaryRef>(parsed.plist.get()));
        ZelMutableArrayRef list =
            const_cast<ZelMutableArrayRef>(static_cast<ZelArrayRef>(member(root, "list")));
        ZelMutableDictionaryRef map =
            const_cast<ZelMutableDictionaryRef>(static_cast<ZelDictionaryRef>(member(root, "map")));
        ZelMutableStringRef leaf = const_cast<ZelMutableStringRef>(
            static_cast<ZelStringRef>(ZelArrayGetValueAtIndex(list, 0)));
        EXPECT_EQ(ZelDictionarySetValue(root, ZelSTR("new"), kZelNull), c.containers);
        EXPECT_EQ(ZelArrayAppendValue(list, kZelNull), c.containers);
        EXPECT_EQ(ZelDictionarySetValue(map, ZelSTR("new"), kZelNull), c.containers);
        EXPECT_EQ(ZelStringAppend(leaf, ZelSTR("!")), c.leaves);
        // The leaf must be unchanged whenever the append was refused.
        EXPECT_EQ(text(leaf), c.leaves ? "leaf!" : "leaf");
    }
    // The leaves option also applies when a string is the whole document.
    Parsed top = parse("\"top\"", kZelPropertyListMutableContainersAndLeaves);
    EXPECT_TRUE(ZelStringAppend(
        const_cast<ZelMutableStringRef>(static_cast<ZelStringRef>(top.plist.get())), ZelSTR("!")));
}

/* Every object of the tree that is not a constant, so that the tree's allocator can be checked. */
void collectObjects(ZelTypeRef object, std::vector<ZelTypeRef> &objects) {
    // The three constants are shared objects rather than parsed ones, so the walk leaves them out.
    if (object == kZelNull || object == kZelBooleanTrue || object == kZelBooleanFalse) return;
    objects.push_back(object);
    if (ZelGetTypeID(object) == ZelArrayGetTypeID()) {
        ZelArrayRef array = static_cast<ZelArrayRef>(object);
        for (ZelIndex i = 0; i < ZelArrayGetCount(array); i++)
            collectObjects(ZelArrayGetValueAtIndex(array, i), objects);
    } else if (ZelGetTypeID(object) == ZelDictionaryGetTypeID()) {
        ZelDictionaryRef dictionary = static_cast<ZelDictionaryRef>(object);
        // Keys are gathered too, since each key string is a parsed object of its own.
        std::vector<const void *> keys(static_cast<size_t>(ZelDictionaryGetCount(dictionary)));
        std::vector<const void *> values(keys.size());
        ZelDictionaryGetKeysAndValues(dictionary, keys.data(), values.data());
        for (size_t i = 0; i < keys.size(); i++) {
            collectObjects(keys[i], objects);
            collectObjects(values[i], objects);
        }
    }
}

// Parses to 17 non-constant objects: the root and its five key strings; "bus"; the ids array and
// its three numbers; the inner dictionary with two keys and two string values; and the empty
// array. true is a constant, and the later "k" replaces null.
const char kSmallDocument[] = R"({"name": "bus", "ids": [1, 2.5, -3], "on": true,
                                  "inner": {"k": null, "k": "v", "u": "\u00e9"}, "empty": []})";

TEST(ZelPropertyList, EveryObjectComesFromTheGivenAllocator) {
    // Runs once for each of the option values 0, 1 and 2.
    for (ZelOptionFlags options : {0ul, 1ul, 2ul}) {
        FailingAllocator allocator;
        Owned<ZelDataRef> data = dataOf(kSmallDocument);
        Owned<ZelPropertyListRef> plist(
            ZelPropertyListCreateWithData(allocator.get(), data, options, nullptr, nullptr));
        ASSERT_NE(plist.get(), nullptr);
        std::vector<ZelTypeRef> objects;
        collectObjects(plist, objects);
        // The count is 17 only if the later "k" wins; keeping null would drop "v" and give 16.
        EXPECT_EQ(objects.size(), 17u);
        for (ZelTypeRef object : objects)
            EXPECT_EQ(ZelGetAllocator(object), allocator.get()) << "options " << options;
        // Releasing the root must return every allocation made through the allocator.
        plist.reset();
        EXPECT_EQ(allocator.outstanding(), 0);
    }
}

TEST(ZelPropertyList, AFailedAllocationAnywhereYieldsNothingAndLeaksNothing) {
    for (ZelOptionFlags options : {0ul, 1ul, 2ul}) {
        Owned<ZelDataRef> data = dataOf(kSmallDocument);
        // The helper fails each allocation in turn, expects null each time, and returns the number
        // of allocations that a successful parse made.
        const long allocations = expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
            ZelStringRef error = nullptr;
            ZelTypeRef plist =
                ZelPropertyListCreateWithData(allocator, data, options, nullptr, &error);
            // A successful parse must leave error null; a failed one may set it, and the error is
            // released here.
            EXPECT_TRUE(plist ? error == nullptr : true);
            if (error) ZelRelease(error);
            return plist;
        });
        // The parse must make more allocations than there are non-constant objects in the
        // document.
        EXPECT_GT(allocations, 17) << "options " << options;
    }
}

TEST(ZelPropertyList, ALargeDocumentIsReadWhole) {
    // 20000 objects of three keys each; the last element is checked by id and name, which shows
    // the parser read the input to its end.
    const int count = 20000;
    std::string json = "[";
    for (int i = 0; i < count; i++) {
        if (i) json += ",";
        json += "{\"id\":" + std::to_string(i) + ",\"name\":\"item " + std::to_string(i) +
                "\",\"tags\":[\"a\",\"b\"]}";
    }
    json += "]";
    Parsed parsed = parse(json);
    ASSERT_NE(parsed.plist.get(), nullptr);
    ZelArrayRef array = static_cast<ZelArrayRef>(parsed.plist.get());
    ASSERT_EQ(ZelArrayGetCount(array), count);
    ZelTypeRef last = ZelArrayGetValueAtIndex(array, count - 1);
    EXPECT_EQ(longLongValue(member(last, "id")), count - 1);
    EXPECT_EQ(text(static_cast<ZelStringRef>(member(last, "name"))),
              "item " + std::to_string(count - 1));

    // 1 << 20 = 1048576 ASCII characters must give a string of the same UTF-16 length.
    const std::string longText(1 << 20, 'x');
    Parsed longString = parse("\"" + longText + "\"");
    EXPECT_EQ(ZelStringGetLength(static_cast<ZelStringRef>(longString.plist.get())), 1 << 20);
}

TEST(ZelPropertyList, BadArgumentsAreReported) {
    AssertionRecorder recorder;
    ZelStringRef error = ZelSTR("untouched");
    // A null data object is reported and leaves error set to null.
    EXPECT_EQ(ZelPropertyListCreateWithData(nullptr, nullptr, 0, nullptr, &error), nullptr);
    EXPECT_EQ(error, nullptr);
    Owned<ZelDataRef> data = dataOf("1");
    // Option value 3 is not one of the accepted options and is reported.
    EXPECT_EQ(ZelPropertyListCreateWithData(nullptr, data, 3, nullptr, nullptr), nullptr);
    ASSERT_EQ(recorder.count(), 2u);
    // Each recorded assertion carries the name of the source file it came from.
    EXPECT_EQ(recorder.all()[0].file, "runtime/src/ZelPropertyList");
}

} // namespace

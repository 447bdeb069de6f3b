/*
 * Tests the Zel string runtime through its public calls: creation from UTF-8, other encodings and
 * UTF-16 units, constant and no-copy storage, mutation, comparison, inline-buffer reads,
 * conversion out, and allocation failure. Small helpers at the top turn strings into
 * std::u16string units or std::string bytes, so each expectation compares plain standard values.
 * Tests share no state. Each one builds its own strings and holds most of them in Owned wrappers.
 * AssertionRecorder counts the reports that bad arguments raise, and FailingAllocator counts or
 * refuses allocations. Many tests run one text through several storage kinds, because a call must
 * give the same answer whatever storage backs the string.
 */
#include "TestSupport.h"

#include <climits>
#include <cstring>
#include <string>
#include <vector>

using testsupport::AssertionRecorder;
using testsupport::expectNullOnEveryAllocationFailure;
using testsupport::FailingAllocator;
using testsupport::Owned;
using testsupport::text;

namespace {

// Short aliases keep the many encoding arguments in the tables below on one line.
constexpr ZelStringEncoding kUTF8 = kZelStringEncodingUTF8;
constexpr ZelStringEncoding kASCII = kZelStringEncodingASCII;
constexpr ZelStringEncoding kLatin1 = kZelStringEncodingISOLatin1;
constexpr ZelStringEncoding kUTF16 = kZelStringEncodingUTF16;

// Sizes a buffer to the string's length and copies the whole range into it, so any string,
// whatever its storage, can be compared with a u"" literal unit for unit.
std::u16string unitsOf(ZelStringRef string) {
    // The buffer is sized before the copy because ZelStringGetCharacters writes exactly
    // range.length units into the memory it is given.
    std::u16string units(static_cast<size_t>(ZelStringGetLength(string)), u'\0');
    ZelStringGetCharacters(string, ZelRangeMake(0, ZelStringGetLength(string)),
                           reinterpret_cast<ZelUniChar *>(&units[0]));
    return units;
}

// Creates with the default allocator. Invalid UTF-8 yields nullptr, which several tests compare
// against directly.
ZelStringRef utf8(const char *cStr) { return ZelStringCreateWithCString(nullptr, cStr, kUTF8); }

// Passes the units with an explicit count rather than relying on a terminator, so embedded NUL
// units and surrogates reach the string unchanged.
ZelStringRef fromUnits(const std::u16string &units) {
    return ZelStringCreateWithCharacters(nullptr,
                                         reinterpret_cast<const ZelUniChar *>(units.data()),
                                         static_cast<ZelIndex>(units.size()));
}

// The temporary immutable source only feeds the copy. A maxLength of 0, the default, places no
// limit that these tests reach: one of them appends 300 units to such a string.
ZelMutableStringRef mutableFrom(const char *cStr, ZelIndex maxLength = 0) {
    Owned<ZelStringRef> source(utf8(cStr));
    return ZelStringCreateMutableCopy(nullptr, maxLength, source);
}

// Uses the data's length rather than a terminator, so embedded NULs and an empty result are both
// represented exactly.
std::string dataText(ZelDataRef data) {
    return std::string(reinterpret_cast<const char *>(ZelDataGetBytePtr(data)),
                       static_cast<size_t>(ZelDataGetLength(data)));
}

/* ---- UTF-8 in and out -------------------------------------------------------------------- */

struct RoundTrip {
    // Encoded bytes as a NUL-terminated C string. The first row shows that an empty string
    // round-trips too.
    const char *utf8;
    // Expected UTF-16 units. Surrogates are written as \x escapes because a universal character
    // name cannot name a surrogate code point.
    std::u16string units;
};

// Rows that split a literal, such as "...\xAC" then "5", do so because a hex escape would
// otherwise swallow the following hex digit. Concatenating a u"" piece with a plain piece still
// gives a u"" literal.
const RoundTrip kRoundTrips[] = {
    {"", u""},
    {"plain ASCII", u"plain ASCII"},
    {"caf\xC3\xA9", u"caf\u00E9"}, /* 2-byte */
    {"\xE2\x82\xAC"
     "5",
     u"\u20AC"
     "5"},                                                                   /* 3-byte */
    {"\xF0\x9D\x84\x9E clef", u"\xD834\xDD1E clef"},                         /* 4-byte: a pair */
    {"a\xC2\x80\xE0\xA0\x80\xF0\x90\x80\x80", u"a\u0080\u0800\xD800\xDC00"}, /* smallest */
    {"\xDF\xBF\xEF\xBF\xBF\xF4\x8F\xBF\xBF", u"\u07FF\uFFFF\xDBFF\xDFFF"},   /* largest */
    {"\xED\x9F\xBF\xEE\x80\x80", u"\uD7FF\uE000"}, /* either side of the surrogates */
};

// Checks every way back out for each row: length in units, the unit sequence, the converted text,
// and the in-place C string pointer. It then builds the same text from units and requires
// identical bytes and equality.
TEST(ZelStringUTF8, RoundTripsKeepUnitsAndBytes) {
    for (const RoundTrip &trip : kRoundTrips) {
        SCOPED_TRACE(trip.utf8);
        Owned<ZelStringRef> string(utf8(trip.utf8));
        ASSERT_NE(string.get(), nullptr);
        EXPECT_EQ(ZelStringGetLength(string), static_cast<ZelIndex>(trip.units.size()));
        EXPECT_EQ(unitsOf(string), trip.units);
        EXPECT_EQ(text(string), trip.utf8);
        // A string created from valid UTF-8 must lend its bytes directly. The pointer is required
        // to be non-null before it is compared.
        const char *inPlace = ZelStringGetCStringPtr(string, kUTF8);
        ASSERT_NE(inPlace, nullptr);
        EXPECT_STREQ(inPlace, trip.utf8);

        Owned<ZelStringRef> fromCharacters(fromUnits(trip.units));
        EXPECT_EQ(text(fromCharacters), trip.utf8);
        EXPECT_TRUE(ZelEqual(string, fromCharacters));
    }
}

// Runs each invalid sequence through all three creation paths and through append. Every creation
// must return nullptr, and a failed append must leave the existing text as it was.
TEST(ZelStringUTF8, InvalidInputIsRefused) {
    const std::vector<std::string> invalid = {
        "\xC0\x80",             /* overlong NUL */
        "\xC1\xBF",             /* overlong 2-byte */
        "\xE0\x9F\xBF",         /* overlong 3-byte */
        "\xF0\x8F\xBF\xBF",     /* overlong 4-byte */
        "\xED\xA0\x80",         /* high surrogate */
        "\xED\xBF\xBF",         /* low surrogate */
        "\xF4\x90\x80\x80",     /* above U+10FFFF */
        "\xF5\x80\x80\x80",     /* lead byte that cannot occur */
        "\xFF",                 /* likewise */
        "ab\xE2\x82",           /* cut short at the end */
        "\xC3",                 /* likewise, a lone lead byte */
        "\xE2\x28\xA1",         /* lead byte followed by ASCII */
        "a\x80z",               /* stray continuation byte */
        "\xF0\x9D\x84\x9E\xBF", /* continuation after a whole sequence */
    };
    for (const std::string &bytes : invalid) {
        // PrintToString escapes the raw bytes, so the trace stays readable when a row fails.
        SCOPED_TRACE(::testing::PrintToString(bytes));
        const uint8_t *raw = reinterpret_cast<const uint8_t *>(bytes.data());
        EXPECT_EQ(
            ZelStringCreateWithBytes(nullptr, raw, static_cast<ZelIndex>(bytes.size()), kUTF8),
            nullptr);
        // Goes through c_str(), so this path sees the bytes only up to the first NUL, while the
        // bytes path above gets the exact size.
        EXPECT_EQ(utf8(bytes.c_str()), nullptr);
        EXPECT_EQ(
            ZelStringCreateWithCStringNoCopy(nullptr, bytes.c_str(), kUTF8, kZelAllocatorNull),
            nullptr);
        // A fresh mutable string for each row keeps one failed append from hiding a partial change
        // left by another.
        Owned<ZelMutableStringRef> string(mutableFrom("kept"));
        EXPECT_FALSE(ZelStringAppendCString(string, bytes.c_str(), kUTF8));
        EXPECT_EQ(text(string), "kept");
    }
}

// Bytes in Latin-1 and UTF-16 are decoded into units, while the same Latin-1 bytes read as ASCII
// are refused, because 0xE9 is outside ASCII.
TEST(ZelStringUTF8, OtherEncodingsIn) {
    const uint8_t latin1[] = {'c', 'a', 'f', 0xE9};
    Owned<ZelStringRef> fromLatin1(ZelStringCreateWithBytes(nullptr, latin1, 4, kLatin1));
    EXPECT_EQ(unitsOf(fromLatin1), u"caf\u00E9");
    EXPECT_EQ(ZelStringGetCStringPtr(fromLatin1, kLatin1), nullptr); /* kept as UTF-16 */
    EXPECT_EQ(ZelStringCreateWithBytes(nullptr, latin1, 4, kASCII), nullptr);

    /* UTF-16 in host order, from an odd address. */
    const std::u16string units = u"x\xD834\xDD1E\u00E9";
    // Offsetting the copy by one byte places the UTF-16 data at an odd address, so creation must
    // not assume the units are aligned.
    std::vector<uint8_t> bytes(1 + 2 * units.size());
    std::memcpy(bytes.data() + 1, units.data(), 2 * units.size());
    Owned<ZelStringRef> fromUTF16(ZelStringCreateWithBytes(
        nullptr, bytes.data() + 1, static_cast<ZelIndex>(2 * units.size()), kUTF16));
    EXPECT_EQ(unitsOf(fromUTF16), units);
    // Three bytes cannot form whole 16-bit units, so the creation is refused.
    EXPECT_EQ(ZelStringCreateWithBytes(nullptr, bytes.data() + 1, 3, kUTF16), nullptr);

    /* Bytes with a NUL inside are units like any other. */
    const uint8_t withNul[] = {'a', 0, 'b'};
    // Bytes are given with an explicit length, so the NUL is kept as a unit. That is why the
    // expected value is built with a count of 3.
    Owned<ZelStringRef> embedded(ZelStringCreateWithBytes(nullptr, withNul, 3, kUTF8));
    EXPECT_EQ(unitsOf(embedded), std::u16string(u"a\0b", 3));
}

/* ---- Constant strings ------------------------------------------------------------------ */

struct ConstantCase {
    // A string from ZelSTR, checked against its bytes and units.
    ZelStringRef constant;
    const char *utf8;
    std::u16string units;
    // True when the text is pure ASCII, so the ASCII accessors must lend the same bytes. Otherwise
    // they must return nullptr.
    bool ascii;
};

// Each accessor must agree with the constant's static bytes. Equality, hash and compare must match
// a created copy of the same text. Copy, description, substring and mutable copy must all work
// from the constant.
TEST(ZelStringConstant, EveryAccessorReadsTheStaticText) {
    const ConstantCase cases[] = {
        {ZelSTR("constant"), "constant", u"constant", true},
        {ZelSTR("d\xC3\xA9j\xC3\xA0 \xF0\x9D\x84\x9E!"), "d\xC3\xA9j\xC3\xA0 \xF0\x9D\x84\x9E!",
         u"d\u00E9j\u00E0 \xD834\xDD1E!", false},
    };
    for (const ConstantCase &c : cases) {
        SCOPED_TRACE(c.utf8);
        const ZelIndex length = static_cast<ZelIndex>(c.units.size());
        EXPECT_EQ(ZelGetTypeID(c.constant), ZelStringGetTypeID());
        EXPECT_EQ(ZelStringGetLength(c.constant), length);
        EXPECT_EQ(unitsOf(c.constant), c.units);
        for (ZelIndex i = 0; i < length; i++)
            EXPECT_EQ(ZelStringGetCharacterAtIndex(c.constant, i), c.units[size_t(i)]) << i;
        ZelUniChar middle[3];
        // Reads the last three units. In the second case these are a surrogate pair and '!', so
        // the read covers a pair that is not at the start.
        ZelStringGetCharacters(c.constant, ZelRangeMake(length - 3, 3), middle);
        EXPECT_EQ(std::u16string(reinterpret_cast<char16_t *>(middle), 3),
                  c.units.substr(c.units.size() - 3));

        // Constants store bytes, not units, so no direct pointer to units exists.
        EXPECT_EQ(ZelStringGetCharactersPtr(c.constant), nullptr);
        // Reaches into the constant's own record so the test can require that the UTF-8 C string
        // pointer is that very storage, not a converted copy.
        const char *bytes = reinterpret_cast<const __ZelConstantString *>(c.constant)->bytes;
        EXPECT_EQ(ZelStringGetCStringPtr(c.constant, kUTF8), bytes);
        EXPECT_EQ(ZelStringGetCStringPtr(c.constant, kASCII), c.ascii ? bytes : nullptr);
        EXPECT_EQ(_ZelStringGetASCIIPtr(c.constant),
                  c.ascii ? reinterpret_cast<const uint8_t *>(bytes) : nullptr);
        EXPECT_EQ(text(c.constant), c.utf8);

        Owned<ZelStringRef> created(utf8(c.utf8));
        EXPECT_TRUE(ZelEqual(c.constant, created));
        EXPECT_EQ(ZelHash(c.constant), ZelHash(created));
        EXPECT_EQ(ZelStringCompare(c.constant, created, 0), kZelCompareEqualTo);

        // One retain followed by two releases leaves the count one below balance. The constant
        // must still be readable afterwards, so retain and release cannot free it.
        ZelRetain(c.constant);
        ZelRelease(c.constant);
        ZelRelease(c.constant);
        EXPECT_EQ(ZelStringGetLength(c.constant), length);

        Owned<ZelStringRef> copy(ZelStringCreateCopy(nullptr, c.constant));
        // Copying a constant returns the same object rather than new storage.
        EXPECT_EQ(copy.get(), c.constant);
        Owned<ZelStringRef> description(ZelCopyDescription(c.constant));
        EXPECT_EQ(text(description), c.utf8);
        Owned<ZelStringRef> tail(
            ZelStringCreateWithSubstring(nullptr, c.constant, ZelRangeMake(1, length - 1)));
        EXPECT_EQ(unitsOf(tail), c.units.substr(1));
        // Appending the constant to a mutable copy of itself checks that a constant can be both
        // source and destination text.
        Owned<ZelMutableStringRef> grown(ZelStringCreateMutableCopy(nullptr, 0, c.constant));
        EXPECT_TRUE(ZelStringAppend(grown, c.constant));
        EXPECT_EQ(unitsOf(grown), c.units + c.units);
    }
}

// Bytes in a constant are not validated when it is made. Reading them instead maps each bad byte
// to U+FFFD: the lone 0xFF gives one replacement and the cut-short two-byte tail gives two.
// Converting back out encodes those replacements.
TEST(ZelStringConstant, BadBytesReadAsReplacementCharacters) {
    // The literal is split after \xFF so that 'b' is not read as part of the hex escape.
    ZelStringRef bad = ZelSTR("a\xFF"
                              "b\xE2\x82");
    EXPECT_EQ(unitsOf(bad), u"a\uFFFDb\uFFFD\uFFFD");
    EXPECT_EQ(ZelStringGetCStringPtr(bad, kUTF8), nullptr); /* not valid UTF-8 to lend */
    EXPECT_EQ(text(bad), "a\xEF\xBF\xBD"
                         "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ZelStringConstant, CannotBeMutated) {
    AssertionRecorder recorder;
    // The cast hides the constant behind the mutable type, so the runtime itself must detect the
    // constant and refuse.
    ZelMutableStringRef constant = (ZelMutableStringRef)(const void *)ZelSTR("fixed");
    EXPECT_FALSE(ZelStringAppend(constant, ZelSTR("x")));
    EXPECT_FALSE(ZelStringDelete(constant, ZelRangeMake(0, 1)));
    // Each refused edit raises exactly one report.
    EXPECT_EQ(recorder.count(), 2u);
    EXPECT_EQ(text(ZelSTR("fixed")), "fixed");
}

/* ---- C strings in place ------------------------------------------------------------------ */

TEST(ZelStringCStringPtr, InPlaceForEveryStringMadeFromUTF8) {
    // Three texts cover ASCII, two-byte and four-byte UTF-8, so in-place lending is not limited to
    // ASCII.
    const char *texts[] = {"ascii", "\xC3\xA9t\xC3\xA9", "\xF0\x9F\x98\x80"};
    FailingAllocator otherAllocator;
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        Owned<ZelStringRef> copied(utf8(t));
        EXPECT_STREQ(ZelStringGetCStringPtr(copied, kUTF8), t);
        // The copy uses a different allocator, so it is a separate object, yet it must still keep
        // its bytes as UTF-8.
        Owned<ZelStringRef> copyOfCopy(ZelStringCreateCopy(otherAllocator.get(), copied));
        EXPECT_NE(copyOfCopy.get(), copied.get());
        EXPECT_STREQ(ZelStringGetCStringPtr(copyOfCopy, kUTF8), t);
        Owned<ZelStringRef> lent(
            ZelStringCreateWithCStringNoCopy(nullptr, t, kUTF8, kZelAllocatorNull));
        // A no-copy string lends back exactly the pointer it was given, not an equal copy.
        EXPECT_EQ(ZelStringGetCStringPtr(lent, kUTF8), t);
        EXPECT_TRUE(ZelEqual(copied, lent));
    }
}

// The lending calls return nullptr unless the stored bytes already are the requested encoding.
// Units outside ASCII can be lent only as UTF-8, and only by strings that kept them as UTF-8.
TEST(ZelStringCStringPtr, NullWhereNoCStringIsKept) {
    Owned<ZelStringRef> fromCharacters(fromUnits(u"\u00E9"));
    EXPECT_EQ(ZelStringGetCStringPtr(fromCharacters, kUTF8), nullptr);
    Owned<ZelStringRef> nonASCII(utf8("\xC3\xA9"));
    EXPECT_EQ(ZelStringGetCStringPtr(nonASCII, kASCII), nullptr);
    EXPECT_EQ(ZelStringGetCStringPtr(nonASCII, kLatin1), nullptr);
    EXPECT_EQ(ZelStringGetCStringPtr(nonASCII, kUTF16), nullptr);
    Owned<ZelMutableStringRef> wide(mutableFrom("\xC3\xA9"));
    // A mutable copy holding a non-ASCII unit is stored as units, so it has no UTF-8 bytes to
    // lend.
    EXPECT_EQ(ZelStringGetCStringPtr(wide, kUTF8), nullptr);

    // Units that are all ASCII are stored narrow even when they were given as UTF-16, so Latin-1
    // can lend them.
    Owned<ZelStringRef> narrowFromCharacters(fromUnits(u"abc"));
    EXPECT_STREQ(ZelStringGetCStringPtr(narrowFromCharacters, kLatin1), "abc");
}

// A narrow mutable string must keep a NUL after its last byte through growth and deletion, because
// its C string pointer is read directly.
TEST(ZelStringCStringPtr, MutableNarrowStringsStayTerminated) {
    Owned<ZelMutableStringRef> string(ZelStringCreateMutable(nullptr, 0));
    EXPECT_STREQ(ZelStringGetCStringPtr(string, kUTF8), "");
    std::string expected;
    for (int i = 0; i < 100; i++) {
        ASSERT_TRUE(ZelStringAppendASCIIBytes(string, reinterpret_cast<const uint8_t *>("xyz"), 3));
        expected += "xyz";
    }
    // Comparing a const char * with a std::string compares contents. After 100 appends the pointer
    // must hold all 300 bytes.
    EXPECT_EQ(ZelStringGetCStringPtr(string, kASCII), expected);
    // On 300 units, deleting 294 starting at 3 keeps units 0 to 2 and 297 to 299, which is "xyz"
    // twice. The result must still be terminated.
    ASSERT_TRUE(ZelStringDelete(string, ZelRangeMake(3, 294)));
    EXPECT_STREQ(ZelStringGetCStringPtr(string, kUTF8), "xyzxyz");
}

/* ---- No-copy strings ----------------------------------------------------------------------- */

TEST(ZelStringNoCopy, FreesTheBufferThroughItsDeallocatorOnlyWhenMade) {
    // The second text is non-ASCII, so both narrow and UTF-8 no-copy strings must hand their
    // buffer to the deallocator.
    for (const char *t : {"owned", "own\xC3\xA9\x64"}) {
        SCOPED_TRACE(t);
        FailingAllocator contents;
        const size_t size = std::strlen(t) + 1;
        // The buffer comes from the same allocator that is passed as the deallocator, so
        // outstanding() can show exactly when the string frees it.
        char *buffer = static_cast<char *>(ZelAllocatorAllocate(contents.get(), ZelIndex(size)));
        std::memcpy(buffer, t, size);
        ZelStringRef string =
            ZelStringCreateWithCStringNoCopy(nullptr, buffer, kUTF8, contents.get());
        ASSERT_NE(string, nullptr);
        EXPECT_EQ(ZelStringGetCStringPtr(string, kUTF8), buffer);
        // The string keeps the buffer while it lives: one allocation stays outstanding until the
        // release below.
        EXPECT_EQ(contents.outstanding(), 1);
        ZelRelease(string);
        EXPECT_EQ(contents.outstanding(), 0);
    }

    FailingAllocator contents;
    // Three bytes are allocated to hold the two-byte invalid text and its NUL.
    char *bad = static_cast<char *>(ZelAllocatorAllocate(contents.get(), 3));
    std::memcpy(bad, "\xC3(", 3);
    EXPECT_EQ(ZelStringCreateWithCStringNoCopy(nullptr, bad, kUTF8, contents.get()), nullptr);
    EXPECT_EQ(contents.outstanding(), 1); /* still the caller's */
    // A refused no-copy creation leaves the buffer with the caller, so the test frees it here with
    // the same allocator.
    ZelAllocatorDeallocate(contents.get(), bad);
}

/* ---- Mutation -------------------------------------------------------------------------------- */

TEST(ZelStringMutable, WidensWhenANonASCIIUnitArrives) {
    // Starts narrow with only ASCII. The first non-ASCII unit must switch the storage to units,
    // and later ASCII appends must then be widened too.
    Owned<ZelMutableStringRef> string(ZelStringCreateMutable(nullptr, 0));
    ASSERT_TRUE(ZelStringAppendCString(string, "na", kASCII));
    EXPECT_NE(_ZelStringGetASCIIPtr(string), nullptr);
    EXPECT_EQ(ZelStringGetCharactersPtr(string), nullptr);

    ASSERT_TRUE(ZelStringAppendCString(string, "\xC3\xAF", kUTF8));
    EXPECT_EQ(_ZelStringGetASCIIPtr(string), nullptr);
    ASSERT_NE(ZelStringGetCharactersPtr(string), nullptr);
    ASSERT_TRUE(ZelStringAppendASCIIBytes(string, reinterpret_cast<const uint8_t *>("ve"), 2));
    // A surrogate pair appended as units must stay two units and be encoded back out as one
    // four-byte UTF-8 sequence.
    const ZelUniChar pair[] = {0xD83D, 0xDE00};
    ASSERT_TRUE(ZelStringAppendCharacters(string, pair, 2));
    EXPECT_EQ(unitsOf(string), u"na\u00EFve\xD83D\xDE00");
    // Seven units: n, a, the accented unit, v, e, and the two halves of the pair. The direct
    // pointer must expose all of them in order.
    EXPECT_EQ(
        std::u16string(reinterpret_cast<const char16_t *>(ZelStringGetCharactersPtr(string)), 7),
        u"na\u00EFve\xD83D\xDE00");
    EXPECT_EQ(text(string), "na\xC3\xAFve\xF0\x9F\x98\x80");
}

// Refuses the whole call when any byte is outside ASCII. The leading 'c' is not appended, and no
// assertion is raised, because this is a data refusal rather than a bad argument.
TEST(ZelStringMutable, AppendASCIIBytesRefusesOtherBytes) {
    Owned<ZelMutableStringRef> string(mutableFrom("ab"));
    AssertionRecorder recorder;
    const uint8_t bytes[] = {'c', 0x80};
    EXPECT_FALSE(ZelStringAppendASCIIBytes(string, bytes, 2));
    EXPECT_EQ(text(string), "ab");
    EXPECT_EQ(recorder.count(), 0u);
}

// One named edit. It returns the edit call's success, and expected is the UTF-8 text after editing
// the wide start.
struct EditCase {
    const char *name;
    std::function<bool(ZelMutableStringRef)> edit;
    const char *expected;
};

// Every edit sits at an edge: position 0, position 5 (the end of a five-unit text), an empty
// range, the whole text, or the string used as its own source. Each edit runs on both a wide and a
// narrow start.
TEST(ZelStringMutable, EditsAtTheEdges) {
    const EditCase cases[] = {
        {"insert at 0", [](ZelMutableStringRef s) { return ZelStringInsert(s, 0, ZelSTR(">")); },
         ">h\xC3\xA9llo"},
        {"insert at end",
         [](ZelMutableStringRef s) { return ZelStringInsert(s, 5, ZelSTR("\xE2\x82\xAC")); },
         "h\xC3\xA9llo\xE2\x82\xAC"},
        {"delete all", [](ZelMutableStringRef s) { return ZelStringDelete(s, ZelRangeMake(0, 5)); },
         ""},
        {"delete nothing at end",
         [](ZelMutableStringRef s) { return ZelStringDelete(s, ZelRangeMake(5, 0)); },
         "h\xC3\xA9llo"},
        {"delete first",
         [](ZelMutableStringRef s) { return ZelStringDelete(s, ZelRangeMake(0, 1)); },
         "\xC3\xA9llo"},
        {"replace last",
         [](ZelMutableStringRef s) {
             // Range (4,1) is the final 'o'. Replacing it with two units makes the text one unit
             // longer.
             return ZelStringReplace(s, ZelRangeMake(4, 1), ZelSTR("!!"));
         },
         "h\xC3\xA9ll!!"},
        {"replace empty range at end",
         [](ZelMutableStringRef s) { return ZelStringReplace(s, ZelRangeMake(5, 0), ZelSTR("+")); },
         "h\xC3\xA9llo+"},
        {"replace all with empty",
         [](ZelMutableStringRef s) { return ZelStringReplace(s, ZelRangeMake(0, 5), ZelSTR("")); },
         ""},
        {"replace middle, longer",
         [](ZelMutableStringRef s) {
             // Range (1,3) covers the second to fourth units, so only 'h' and the final 'o' remain
             // around the new text: "h" + "ELLO WORL" + "o".
             return ZelStringReplace(s, ZelRangeMake(1, 3), ZelSTR("ELLO WORL"));
         },
         "hELLO WORLo"},
        {"append itself", [](ZelMutableStringRef s) { return ZelStringAppend(s, s); },
         "h\xC3\xA9llo"
         "h\xC3\xA9llo"},
        {"insert itself in the middle",
         [](ZelMutableStringRef s) { return ZelStringInsert(s, 2, s); },
         "h\xC3\xA9h\xC3\xA9llollo"},
    };
    for (const EditCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Both starts have five units, so every range in the table fits either one.
        for (const char *start : {"h\xC3\xA9llo", "hello"}) {
            Owned<ZelMutableStringRef> string(mutableFrom(start));
            AssertionRecorder recorder;
            ASSERT_TRUE(c.edit(string));
            EXPECT_EQ(recorder.count(), 0u);
            /* The narrow start gives the same edit with e for é. */
            std::string expected = c.expected;
            // Only the narrow start has 'e' second. For it, each two-byte é in the expectation is
            // swapped for 'e', for example ">h\xC3\xA9llo" becomes ">hello".
            if (start[1] == 'e')
                for (size_t at; (at = expected.find("\xC3\xA9")) != std::string::npos;)
                    expected.replace(at, 2, "e");
            EXPECT_EQ(text(string), expected) << start;
        }
    }
}

// Against a five-unit text, each range is wrong in one way: it starts past the end, ends past the
// end, has a negative location, is too long, has a negative length, or has a length large enough
// to overflow the end position.
TEST(ZelStringMutable, RangesOutsideAreReportedAndChangeNothing) {
    const ZelRange badRanges[] = {ZelRangeMake(6, 0),  ZelRangeMake(5, 1),
                                  ZelRangeMake(-1, 1), ZelRangeMake(0, 6),
                                  ZelRangeMake(2, -1), ZelRangeMake(1, LONG_MAX)};
    Owned<ZelMutableStringRef> string(mutableFrom("h\xC3\xA9llo"));
    for (const ZelRange &range : badRanges) {
        SCOPED_TRACE(::testing::Message() << range.location << "," << range.length);
        AssertionRecorder recorder;
        EXPECT_FALSE(ZelStringDelete(string, range));
        EXPECT_FALSE(ZelStringReplace(string, range, ZelSTR("x")));
        // Delete and Replace each report once. Substring and GetCharacters below are checked only
        // for their result and the untouched buffer.
        EXPECT_EQ(recorder.count(), 2u);
        EXPECT_EQ(ZelStringCreateWithSubstring(nullptr, string, range), nullptr);
        // The buffer is filled with a marker, so any write by a refused read would show up in the
        // first element.
        ZelUniChar untouched[8] = {1, 1, 1, 1, 1, 1, 1, 1};
        ZelStringGetCharacters(string, range, untouched);
        EXPECT_EQ(untouched[0], 1);
        EXPECT_EQ(text(string), "h\xC3\xA9llo");
    }
    AssertionRecorder recorder;
    EXPECT_FALSE(ZelStringInsert(string, 6, ZelSTR("x")));
    EXPECT_FALSE(ZelStringInsert(string, -1, ZelSTR("x")));
    // Index 5 is one past the last unit. An index outside the string reads as 0 and is reported.
    EXPECT_EQ(ZelStringGetCharacterAtIndex(string, 5), 0);
    EXPECT_EQ(ZelStringGetCharacterAtIndex(string, -1), 0);
    EXPECT_EQ(recorder.count(), 4u);
    EXPECT_EQ(text(string), "h\xC3\xA9llo");
}

// Each call below is wrong in one argument: a null or kZelNull string, a null or immutable target,
// null units, an encoding these calls refuse, a negative capacity, or a source longer than the
// requested maximum. All twelve calls must report, and neither string may change.
TEST(ZelStringMutable, BadArgumentsAreReported) {
    Owned<ZelMutableStringRef> string(mutableFrom("abc"));
    Owned<ZelStringRef> immutable(utf8("abc"));
    AssertionRecorder recorder;
    EXPECT_EQ(ZelStringGetLength(nullptr), 0);
    EXPECT_EQ(ZelStringGetLength(static_cast<ZelStringRef>((const void *)kZelNull)), 0);
    EXPECT_FALSE(ZelStringAppend(string, nullptr));
    EXPECT_FALSE(ZelStringAppend((ZelMutableStringRef)(const void *)immutable.get(), string));
    EXPECT_FALSE(ZelStringAppendCharacters(string, nullptr, 1));
    EXPECT_FALSE(ZelStringAppendCharacters(string, nullptr, -1));
    EXPECT_FALSE(ZelStringAppendCString(string, "x", kUTF16));
    EXPECT_EQ(ZelStringCreateWithCString(nullptr, nullptr, kUTF8), nullptr);
    EXPECT_EQ(ZelStringCreateWithBytes(nullptr, nullptr, 2, kUTF8), nullptr);
    EXPECT_EQ(ZelStringCreateWithBytes(nullptr, reinterpret_cast<const uint8_t *>("x"), 1, 0x1234),
              nullptr);
    EXPECT_EQ(ZelStringCreateMutable(nullptr, -1), nullptr);
    // The source has three units but the maximum is 2, so the copy cannot fit.
    EXPECT_EQ(ZelStringCreateMutableCopy(nullptr, 2, string), nullptr); /* longer than allowed */
    EXPECT_EQ(recorder.count(), 12u);
    EXPECT_EQ(text(string), "abc");
    EXPECT_EQ(text(immutable), "abc");
}

// With a maximum of 4 and three units held, appending two units would reach 5 and is refused.
// Inserting two accented units would also reach 5. A single appended unit reaches exactly 4 and
// succeeds.
TEST(ZelStringMutable, MaximumLengthStopsAppends) {
    Owned<ZelMutableStringRef> string(mutableFrom("abc", 4));
    EXPECT_FALSE(ZelStringAppend(string, ZelSTR("de")));
    EXPECT_FALSE(ZelStringInsert(string, 0, ZelSTR("\xC3\xA9\xC3\xA9")));
    EXPECT_EQ(text(string), "abc");
    EXPECT_TRUE(ZelStringAppend(string, ZelSTR("d")));
    EXPECT_EQ(text(string), "abcd");
}

// Growth and widening both need new memory. When that allocation fails, the append returns false
// and leaves the old text and the narrow storage untouched.
TEST(ZelStringMutable, FailedGrowthLeavesTheText) {
    FailingAllocator failing;
    Owned<ZelMutableStringRef> string(ZelStringCreateMutable(failing.get(), 0));
    ASSERT_TRUE(ZelStringAppendCString(string, "short", kASCII));
    // 100 more units force the buffer to grow, so the refused allocation falls on that growth.
    const std::string longer(100, 'x');
    failing.failAt(1);
    EXPECT_FALSE(ZelStringAppendCString(string, longer.c_str(), kASCII));
    failing.failAt(1);
    EXPECT_FALSE(ZelStringAppendCString(string, "\xC3\xA9", kUTF8)); /* widening fails */
    EXPECT_EQ(text(string), "short");
    // Still narrow: the failed widening did not switch storage halfway.
    EXPECT_EQ(ZelStringGetCharactersPtr(string), nullptr);
    failing.failAt(0);
    EXPECT_TRUE(ZelStringAppendCString(string, "\xC3\xA9", kUTF8));
    EXPECT_EQ(text(string), "short\xC3\xA9");
}

/* ---- Equality, hashing, order ---------------------------------------------------------------- */

/* One text in every storage the runtime has. */
std::vector<ZelStringRef> everyStorageOf(const char *utf8Text, ZelStringRef constant) {
    std::vector<ZelStringRef> strings;
    Owned<ZelStringRef> created(utf8(utf8Text));
    strings.push_back(ZelStringCreateCopy(nullptr, constant));
    strings.push_back(ZelStringCreateCopy(nullptr, created));
    std::u16string units = unitsOf(created);
    strings.push_back(fromUnits(units));
    strings.push_back(ZelStringCreateWithBytes(nullptr,
                                               reinterpret_cast<const uint8_t *>(units.data()),
                                               ZelIndex(2 * units.size()), kUTF16));
    strings.push_back(ZelStringCreateMutableCopy(nullptr, 0, created));
    /* A wide mutable string holding the text (only ASCII units, for an ASCII text). */
    ZelMutableStringRef widened = ZelStringCreateMutable(nullptr, 0);
    // Appending a non-ASCII unit first forces unit storage. Deleting that unit afterwards leaves
    // the text stored wide, so even an ASCII text is covered in wide form.
    ZelStringAppend(widened, ZelSTR("\xC3\xA9"));
    ZelStringAppend(widened, created);
    ZelStringDelete(widened, ZelRangeMake(0, 1));
    strings.push_back(widened);
    strings.push_back(ZelStringCreateWithFormat(nullptr, ZelSTR("%@"), created.get()));
    return strings;
}

// Every pair of storages, each string also compared with itself, must be equal and hash alike, so
// the hash has to depend on the units and not on the storage. A text differing only in case must
// compare unequal.
TEST(ZelStringEquality, EqualAndHashedAlikeAcrossStorages) {
    const std::pair<const char *, ZelStringRef> texts[] = {
        {"plain text", ZelSTR("plain text")},
        {"h\xC3\xA9llo \xF0\x9D\x84\x9E", ZelSTR("h\xC3\xA9llo \xF0\x9D\x84\x9E")},
    };
    for (const auto &t : texts) {
        SCOPED_TRACE(t.first);
        std::vector<ZelStringRef> strings = everyStorageOf(t.first, t.second);
        for (size_t i = 0; i < strings.size(); i++) {
            ASSERT_NE(strings[i], nullptr) << i;
            for (size_t j = 0; j < strings.size(); j++) {
                EXPECT_TRUE(ZelEqual(strings[i], strings[j])) << i << " " << j;
                EXPECT_EQ(ZelHash(strings[i]), ZelHash(strings[j])) << i << " " << j;
            }
        }
        Owned<ZelStringRef> other(utf8("plain texT"));
        EXPECT_FALSE(ZelEqual(strings[0], other));
        // The strings came from raw creation calls, not Owned, so each is released by hand.
        for (ZelStringRef string : strings)
            ZelRelease(string);
    }
}

// Comparison uses UTF-16 unit values. In "ABC" against "abc", 'A' (0x41) is below 'a' (0x61). 'z'
// (0x7A) is below é (0xE9).
TEST(ZelStringEquality, CompareOrdersByUnits) {
    Owned<ZelStringRef> wideB(fromUnits(u"\u00E9b"));
    Owned<ZelStringRef> wideA(fromUnits(u"\u00E9a"));
    const struct {
        ZelStringRef a, b;
        ZelOptionFlags options;
        ZelComparisonResult expected;
    } cases[] = {
        {ZelSTR("abc"), ZelSTR("abd"), 0, kZelCompareLessThan},
        {ZelSTR("ab"), ZelSTR("abc"), 0, kZelCompareLessThan},
        {ZelSTR("abc"), ZelSTR("ab"), 0, kZelCompareGreaterThan},
        {ZelSTR(""), ZelSTR(""), 0, kZelCompareEqualTo},
        {ZelSTR("ABC"), ZelSTR("abc"), 0, kZelCompareLessThan},
        {ZelSTR("ABC"), ZelSTR("abc"), kZelCompareCaseInsensitive, kZelCompareEqualTo},
        {ZelSTR("a_"), ZelSTR("AB"), kZelCompareCaseInsensitive, kZelCompareLessThan},
        {ZelSTR("z"), ZelSTR("\xC3\xA9"), 0, kZelCompareLessThan},
        {wideB, wideA, 0, kZelCompareGreaterThan},
        {ZelSTR("\xEF\xBF\xBF"), ZelSTR("\xF0\x9F\x98\x80"), 0, kZelCompareGreaterThan},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(text(c.a) + " vs " + text(c.b));
        EXPECT_EQ(ZelStringCompare(c.a, c.b, c.options), c.expected);
    }
}

TEST(ZelStringEquality, PrefixAndSuffix) {
    Owned<ZelStringRef> string(fromUnits(u"pr\u00E9fix-suffix"));
    EXPECT_TRUE(ZelStringHasPrefix(string, ZelSTR("pr\xC3\xA9")));
    EXPECT_TRUE(ZelStringHasPrefix(string, ZelSTR("")));
    // The third unit is é, not 'e', so the ASCII prefix does not match.
    EXPECT_FALSE(ZelStringHasPrefix(string, ZelSTR("pre")));
    EXPECT_TRUE(ZelStringHasSuffix(string, ZelSTR("-suffix")));
    EXPECT_FALSE(ZelStringHasSuffix(string, ZelSTR("suffiX")));
    // A suffix longer than the string cannot match. A string is its own suffix.
    EXPECT_FALSE(ZelStringHasSuffix(ZelSTR("x"), string));
    EXPECT_TRUE(ZelStringHasSuffix(string, string));
}

/* ---- Inline buffer ------------------------------------------------------------------------ */

TEST(ZelStringInlineBuffer, ReadsEveryStorage) {
    std::u16string units;
    for (int i = 0; i < 150; i++)
        units += static_cast<char16_t>(u'a' + i % 26);
    Owned<ZelStringRef> ascii(fromUnits(units));
    // Changing one unit past the start to é makes this copy wide, while the 150-unit text stays
    // long enough to need more than one refill.
    units[100] = u'\u00E9';
    Owned<ZelStringRef> wide(fromUnits(units));
    std::string constantText(150, 'a');
    ZelStringRef nonDirect = ZelSTR("\xC3\xA9\xC3\xA8\xC3\xAA abcdefghijklmnopqrstuvwxyz "
                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZ 0123456789 \xF0\x9D\x84\x9E "
                                    "ABCDEFGHIJKLMNOPQRSTUVWXYZ abcdefghijklmnopqrstuvwxyz");
    EXPECT_NE(_ZelStringGetASCIIPtr(ascii), nullptr);
    EXPECT_NE(ZelStringGetCharactersPtr(wide), nullptr);
    EXPECT_EQ(_ZelStringGetASCIIPtr(nonDirect), nullptr);
    EXPECT_EQ(ZelStringGetCharactersPtr(nonDirect), nullptr);

    for (ZelStringRef string : {ascii.get(), wide.get(), nonDirect}) {
        const std::u16string expected = unitsOf(string);
        const ZelIndex length = static_cast<ZelIndex>(expected.size());
        // For 150 units the second range runs from 3 for 140 units, so index 0 of the buffer is
        // unit 3 of the string.
        for (ZelRange range : {ZelRangeMake(0, length), ZelRangeMake(3, length - 10)}) {
            ZelStringInlineBuffer buffer;
            ZelStringInitInlineBuffer(string, &buffer, range);
            std::u16string read;
            for (ZelIndex i = 0; i < range.length; i++)
                read += static_cast<char16_t>(ZelStringGetCharacterFromInlineBuffer(&buffer, i));
            EXPECT_EQ(read, expected.substr(size_t(range.location), size_t(range.length)));
            /* Backwards after forwards makes the buffer refill from the start. */
            EXPECT_EQ(ZelStringGetCharacterFromInlineBuffer(&buffer, 1),
                      expected[size_t(range.location) + 1]);
            // Indexes before 0 or at range.length are outside the range and read as 0.
            EXPECT_EQ(ZelStringGetCharacterFromInlineBuffer(&buffer, -1), 0);
            EXPECT_EQ(ZelStringGetCharacterFromInlineBuffer(&buffer, range.length), 0);
        }
    }
}

/* ---- Conversions out --------------------------------------------------------------------- */

TEST(ZelStringGetCString, EncodesOrRefuses) {
    // Lone surrogates, both high and low, must each encode to UTF-8 as one replacement character.
    // Literals are split so that 'b' and 'c' are not taken into the hex escapes.
    Owned<ZelStringRef> lone(fromUnits(u"a\xD800"
                                       "b\xDC00"
                                       "c\xD83D"));
    Owned<ZelStringRef> pair(fromUnits(u"\xD83D\xDE00"));
    Owned<ZelStringRef> latin(fromUnits(u"caf\u00E9"));
    Owned<ZelStringRef> euro(fromUnits(u"\u20AC"));
    const struct {
        ZelStringRef string;
        ZelStringEncoding encoding;
        bool ok;
        std::string bytes;
    } cases[] = {
        {pair, kUTF8, true, "\xF0\x9F\x98\x80"},
        {lone, kUTF8, true,
         "a\xEF\xBF\xBD"
         "b\xEF\xBF\xBD"
         "c\xEF\xBF\xBD"},
        {latin, kLatin1, true, "caf\xE9"},
        {latin, kASCII, false, ""},
        {euro, kLatin1, false, ""},
        {ZelSTR("caf\xC3\xA9"), kLatin1, true, "caf\xE9"},
        {ZelSTR("plain"), kASCII, true, "plain"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        char buffer[32];
        // The buffer of 32 bytes fits every expected output and its NUL. A false result is
        // required where a unit has no form in the target encoding.
        ASSERT_EQ(ZelStringGetCString(c.string, buffer, sizeof buffer, c.encoding), c.ok);
        if (c.ok) {
            EXPECT_EQ(std::string(buffer), c.bytes);
        }
    }
}

// Both texts take four bytes in UTF-8, so a size of 4 leaves no room for the NUL and fails, while
// 5 fits. The '#' fill shows that nothing is written past the given size.
TEST(ZelStringGetCString, NeedsRoomForTheNul) {
    for (ZelStringRef string : {ZelSTR("abcd"), ZelSTR("ab\xC3\xA9")}) {
        char buffer[8];
        std::memset(buffer, '#', sizeof buffer);
        EXPECT_FALSE(ZelStringGetCString(string, buffer, 4, kUTF8));
        EXPECT_EQ(buffer[4], '#'); /* nothing beyond the given size */
        EXPECT_TRUE(ZelStringGetCString(string, buffer, 5, kUTF8));
        EXPECT_EQ(buffer[4], '\0');
    }
    char one;
    // A size of 0 cannot hold even the NUL. An empty string needs exactly one byte.
    EXPECT_FALSE(ZelStringGetCString(ZelSTR("x"), &one, 0, kUTF8));
    EXPECT_TRUE(ZelStringGetCString(ZelSTR(""), &one, 1, kUTF8));
    EXPECT_EQ(one, '\0');
}

// The size is the length times the largest bytes per unit: 3 for UTF-8, 2 for UTF-16, 1 for ASCII
// and Latin-1. For example, 10 units in UTF-8 give 30.
TEST(ZelStringGetCString, MaximumSizes) {
    AssertionRecorder recorder;
    EXPECT_EQ(ZelStringGetMaximumSizeForEncoding(10, kUTF8), 30);
    EXPECT_EQ(ZelStringGetMaximumSizeForEncoding(10, kUTF16), 20);
    EXPECT_EQ(ZelStringGetMaximumSizeForEncoding(10, kASCII), 10);
    EXPECT_EQ(ZelStringGetMaximumSizeForEncoding(10, kLatin1), 10);
    EXPECT_EQ(ZelStringGetMaximumSizeForEncoding(0, kUTF8), 0);
    // Multiplying by 3 or 2 here would pass LONG_MAX, so -1 comes back quietly. A negative length
    // also gives -1 but raises a report.
    EXPECT_EQ(ZelStringGetMaximumSizeForEncoding(LONG_MAX / 3 + 1, kUTF8), -1);
    EXPECT_EQ(ZelStringGetMaximumSizeForEncoding(LONG_MAX / 2 + 1, kUTF16), -1);
    EXPECT_EQ(recorder.count(), 0u);
    EXPECT_EQ(ZelStringGetMaximumSizeForEncoding(-1, kUTF8), -1);
    EXPECT_EQ(recorder.count(), 1u);
}

TEST(ZelStringExternalRepresentation, BytesInEachEncoding) {
    Owned<ZelStringRef> string(fromUnits(u"a\u00E9\u20AC\xD83D\xDE00"));
    Owned<ZelDataRef> asUTF8(ZelStringCreateExternalRepresentation(nullptr, string, kUTF8, 0));
    EXPECT_EQ(dataText(asUTF8), "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
    Owned<ZelDataRef> asLatin1(
        ZelStringCreateExternalRepresentation(nullptr, string, kLatin1, '?'));
    EXPECT_EQ(dataText(asLatin1), "a\xE9???");
    Owned<ZelDataRef> asASCII(ZelStringCreateExternalRepresentation(nullptr, string, kASCII, '_'));
    EXPECT_EQ(dataText(asASCII), "a____");
    // A loss byte of 0 means unrepresentable units make the whole conversion fail.
    EXPECT_EQ(ZelStringCreateExternalRepresentation(nullptr, string, kLatin1, 0), nullptr);
    Owned<ZelDataRef> asUTF16(
        ZelStringCreateExternalRepresentation(nullptr, ZelSTR("h\xC3\xA9"), kUTF16, 0));
    const std::u16string units = u"h\u00E9";
    // UTF-16 output is two host-order bytes per unit with nothing added in front, so two units
    // give exactly 4 bytes.
    EXPECT_EQ(dataText(asUTF16), std::string(reinterpret_cast<const char *>(units.data()), 4));
    // An empty string gives a non-null data object of length 0, not nullptr.
    Owned<ZelDataRef> empty(ZelStringCreateExternalRepresentation(nullptr, ZelSTR(""), kUTF8, 0));
    ASSERT_NE(empty.get(), nullptr);
    EXPECT_EQ(ZelDataGetLength(empty), 0);
}

/* ---- Allocation failure ------------------------------------------------------------------- */

TEST(ZelStringAllocation, EveryCreationFailsCleanly) {
    // A wide mutable source, made long enough that copying, substring, format and conversion from
    // it all have to allocate.
    Owned<ZelMutableStringRef> wide(mutableFrom("w\xC3\xAF"
                                                "de text that is long enough"));
    const std::u16string units = u"wid\u00E9";
    const std::vector<std::pair<const char *, std::function<ZelTypeRef(ZelAllocatorRef)>>>
        creations = {
            {"CString ASCII",
             [](ZelAllocatorRef a) { return ZelStringCreateWithCString(a, "ascii", kUTF8); }},
            {"CString UTF-8",
             [](ZelAllocatorRef a) { return ZelStringCreateWithCString(a, "\xC3\xA9", kUTF8); }},
            {"Bytes UTF-16",
             [&](ZelAllocatorRef a) {
                 return ZelStringCreateWithBytes(a, reinterpret_cast<const uint8_t *>(units.data()),
                                                 8, kUTF16);
             }},
            {"NoCopy",
             [](ZelAllocatorRef a) {
                 return ZelStringCreateWithCStringNoCopy(a, "\xC3\xA9", kUTF8, kZelAllocatorNull);
             }},
            {"Characters",
             [&](ZelAllocatorRef a) {
                 return ZelStringCreateWithCharacters(
                     a, reinterpret_cast<const ZelUniChar *>(units.data()), 4);
             }},
            {"Copy", [&](ZelAllocatorRef a) { return ZelStringCreateCopy(a, wide); }},
            {"Substring",
             [&](ZelAllocatorRef a) {
                 return ZelStringCreateWithSubstring(a, wide, ZelRangeMake(1, 3));
             }},
            {"Format",
             [&](ZelAllocatorRef a) {
                 // The long fixed-point field and the %@ of the wide source make the formatted
                 // result large, so the formatting path must allocate as well.
                 return ZelStringCreateWithFormat(a, ZelSTR("%@ %d %.300f %s"), wide.get(), 42,
                                                  1e300, "\xC3\xA9");
             }},
            {"Mutable", [](ZelAllocatorRef a) { return ZelStringCreateMutable(a, 0); }},
            {"MutableCopy",
             [&](ZelAllocatorRef a) { return ZelStringCreateMutableCopy(a, 0, wide); }},
            {"External UTF-8",
             [&](ZelAllocatorRef a) {
                 return ZelStringCreateExternalRepresentation(a, wide, kUTF8, 0);
             }},
        };
    for (const auto &creation : creations) {
        SCOPED_TRACE(creation.first);
        // The helper is given each creation, and a positive result is required of it for each one.
        EXPECT_GT(expectNullOnEveryAllocationFailure(creation.second), 0);
    }
}

// An immutable string is its own description. For a mutable string the description is a separate
// snapshot, so a later append leaves it unchanged.
TEST(ZelStringDescription, IsTheTextItself) {
    Owned<ZelStringRef> immutable(utf8("d\xC3\xA9j\xC3\xA0"));
    Owned<ZelStringRef> same(ZelCopyDescription(immutable));
    EXPECT_EQ(same.get(), immutable.get());
    Owned<ZelMutableStringRef> changing(mutableFrom("d\xC3\xA9j\xC3\xA0"));
    Owned<ZelStringRef> snapshot(ZelCopyDescription(changing));
    ZelStringAppend(changing, ZelSTR("!"));
    EXPECT_EQ(text(snapshot), "d\xC3\xA9j\xC3\xA0");
}

} // namespace

/*
 * Tests KovStringCreateCStringCopy and ZelStringCreateStringByAddingHTMLEscapes. The copy must
 * give a string that holds a UTF-8 C string. When the input already has one, that same object
 * comes back with one more retain; when it holds only UTF-16 units, a new equal string comes back.
 * Escaping is checked unit by unit and over long strings of each storage kind. For both functions,
 * bad arguments must give null with one recorded report, and allocation failures are run through
 * the shared helper.
 */
#include "ZelString_Kov.h"

#include "TestSupport.h"

#include <string>
#include <vector>

using testsupport::AssertionRecorder;
using testsupport::expectNullOnEveryAllocationFailure;
using testsupport::Owned;
using testsupport::text;

namespace {

// Builds strings from UTF-16 units; testsupport::makeString supplies the UTF-8 overload.
Owned<ZelStringRef> makeString(const std::vector<ZelUniChar> &units) {
    return Owned<ZelStringRef>(
        ZelStringCreateWithCharacters(nullptr, units.data(), static_cast<ZelIndex>(units.size())));
}
using testsupport::makeString;

/* "héllo wörld" as UTF-16 units: a string that keeps no UTF-8 C string. */
const std::vector<ZelUniChar> kAccentedUnits = {'h', 0x00E9, 'l', 'l', 'o', ' ',
                                                'w', 0x00F6, 'r', 'l', 'd'};
// The same text in UTF-8: é is C3 A9, ö is C3 B6.
const char *const kAccentedUTF8 = "h\xC3\xA9llo w\xC3\xB6rld";

/* ---- C-string copy ---------------------------------------------------------------------- */

TEST(KovStringCreateCStringCopy, ReturnsAStringThatHasAUTF8CStringItself) {
    // Made from UTF-8 text, the string already holds a C string, so the copy must be the same
    // object with its retain count one higher.
    Owned<ZelStringRef> string = makeString(std::string(kAccentedUTF8));
    ASSERT_NE(ZelStringGetCStringPtr(string, kZelStringEncodingUTF8), nullptr);
    const ZelIndex retainCount = ZelGetRetainCount(string);
    Owned<ZelStringRef> copy(KovStringCreateCStringCopy(nullptr, string));
    EXPECT_EQ(copy.get(), string.get());
    EXPECT_EQ(ZelGetRetainCount(string), retainCount + 1);

    Owned<ZelStringRef> constant(KovStringCreateCStringCopy(nullptr, ZelSTR("constant")));
    EXPECT_EQ(text(constant), "constant");
    EXPECT_NE(ZelStringGetCStringPtr(constant, kZelStringEncodingUTF8), nullptr);
}

TEST(KovStringCreateCStringCopy, CopiesAStringOfUTF16Units) {
    Owned<ZelStringRef> string = makeString(kAccentedUnits);
    // Built from units, this string has no UTF-8 C string, so a separate but equal string must
    // come back, with no reports.
    ASSERT_EQ(ZelStringGetCStringPtr(string, kZelStringEncodingUTF8), nullptr);
    AssertionRecorder recorder;
    Owned<ZelStringRef> copy(KovStringCreateCStringCopy(nullptr, string));
    ASSERT_NE(copy.get(), nullptr);
    EXPECT_NE(copy.get(), string.get());
    EXPECT_TRUE(ZelEqual(copy, string));
    const char *cString = ZelStringGetCStringPtr(copy, kZelStringEncodingUTF8);
    ASSERT_NE(cString, nullptr);
    EXPECT_STREQ(cString, kAccentedUTF8);
    EXPECT_EQ(recorder.count(), 0u);
}

TEST(KovStringCreateCStringCopy, UsesTheGivenAllocatorAndLeaksNothingWhenItFails) {
    Owned<ZelStringRef> string = makeString(kAccentedUnits);
    // The helper's result must be at least 2 for the copy made with the given allocator.
    EXPECT_GE(expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
                  return KovStringCreateCStringCopy(allocator, string);
              }),
              2);
}

TEST(KovStringCreateCStringCopy, BadArgumentsAreReportedAndGiveNull) {
    AssertionRecorder recorder;
    EXPECT_EQ(KovStringCreateCStringCopy(nullptr, nullptr), nullptr);
    // kZelNull is not a string, so the type check must reject it just as it rejects null.
    EXPECT_EQ(KovStringCreateCStringCopy(nullptr, reinterpret_cast<ZelStringRef>(kZelNull)),
              nullptr);
    ASSERT_EQ(recorder.count(), 2u);
    for (const auto &report : recorder.all()) {
        EXPECT_EQ(report.expression, "_ZelTypeCheckValid(string, ZelStringGetTypeID())");
        EXPECT_EQ(report.function, "KovStringCreateCStringCopy");
        EXPECT_EQ(report.file, "src/ZelString_Kov");
    }
}

/* ---- HTML escaping ---------------------------------------------------------------------- */

std::string repeated(const std::string &piece, size_t count) {
    std::string result;
    for (size_t i = 0; i < count; i++)
        result += piece;
    return result;
}

// '<', '>' and '&' become named entities, while quotes, space and '~' stay as they are. Control
// units, DEL and every unit above 127 become decimal references. Each UTF-16 unit is escaped
// alone, so a surrogate pair gives two: 0xD83D is 55357 and 0xDE00 is 56832.
TEST(ZelStringCreateStringByAddingHTMLEscapes, EscapesEveryUnitByItsRule) {
    const struct {
        const char *name;
        std::vector<ZelUniChar> units;
        std::string escaped;
    } cases[] = {
        {"empty", {}, ""},
        {"markup", {'<', 'a', '>', '&', '<', '/', 'a', '>'}, "&lt;a&gt;&amp;&lt;/a&gt;"},
        {"quotes stay", {'"', '\'', ' ', '~'}, "\"' ~"},
        {"tab", {'\t'}, "&#9;"},
        {"newline and NUL", {'\n', 0}, "&#10;&#0;"},
        {"delete", {0x7F}, "&#127;"},
        {"e acute", {'e', 0x00E9}, "e&#233;"},
        {"highest unit", {0xFFFF}, "&#65535;"},
        {"surrogate pair", {0xD83D, 0xDE00}, "&#55357;&#56832;"},
    };
    for (const auto &c : cases) {
        Owned<ZelStringRef> string = makeString(c.units);
        Owned<ZelMutableStringRef> escaped(ZelStringCreateStringByAddingHTMLEscapes(string));
        ASSERT_NE(escaped.get(), nullptr) << c.name;
        EXPECT_EQ(text(escaped), c.escaped) << c.name;
    }
}

// The same rules over long input in three forms: ASCII text, UTF-8 text with é, and UTF-16 units
// above 127.
TEST(ZelStringCreateStringByAddingHTMLEscapes, EscapesLongTextOfEveryKindOfString) {
    const std::string plain = repeated("a<b", 700);
    Owned<ZelStringRef> ascii = makeString(plain);
    Owned<ZelMutableStringRef> escapedASCII(ZelStringCreateStringByAddingHTMLEscapes(ascii));
    EXPECT_EQ(text(escapedASCII), repeated("a&lt;b", 700));

    Owned<ZelStringRef> accented = makeString(repeated("\xC3\xA9&", 500));
    Owned<ZelMutableStringRef> escapedAccented(ZelStringCreateStringByAddingHTMLEscapes(accented));
    EXPECT_EQ(text(escapedAccented), repeated("&#233;&amp;", 500));

    const std::vector<ZelUniChar> wide(400, 0x20AC);
    Owned<ZelStringRef> units = makeString(wide);
    Owned<ZelMutableStringRef> escapedUnits(ZelStringCreateStringByAddingHTMLEscapes(units));
    EXPECT_EQ(text(escapedUnits), repeated("&#8364;", 400));
}

TEST(ZelStringCreateStringByAddingHTMLEscapes, BadArgumentsAreReportedAndGiveNull) {
    AssertionRecorder recorder;
    // Null input gives null and exactly one report of the string type check.
    EXPECT_EQ(ZelStringCreateStringByAddingHTMLEscapes(nullptr), nullptr);
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.all()[0].expression, "_ZelTypeCheckValid(string, ZelStringGetTypeID())");
    EXPECT_EQ(recorder.all()[0].function, "ZelStringCreateStringByAddingHTMLEscapes");
}

} // namespace

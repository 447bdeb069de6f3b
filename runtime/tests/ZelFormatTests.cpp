/*
 * Checks the runtime's printf-style formatter against the C library's snprintf for integer,
 * floating-point, character and C-string directives. It then covers what snprintf cannot check: %@
 * object descriptions, UTF-8 aware widths and precisions, %p output and unknown directives that
 * are copied. It also covers appending to mutable strings, including a format that is the string
 * itself, failures that leave the text unchanged, failed allocations and the log sink. format
 * feeds a va_list to the create function, and expectLikePrintf compares the runtime's result with
 * snprintf on the same arguments. The log test shares gLogLines with captureLog and resets the
 * sink when it is done.
 */
#include "TestSupport.h"

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using testsupport::AssertionRecorder;
using testsupport::expectNullOnEveryAllocationFailure;
using testsupport::Owned;
using testsupport::text;

namespace {

// A variadic helper that reaches the va_list form of creation. va_end comes only after the create
// call has consumed the list.
std::string format(ZelStringRef formatString, ...) {
    va_list arguments;
    va_start(arguments, formatString);
    Owned<ZelStringRef> result(
        ZelStringCreateWithFormatAndArguments(nullptr, formatString, arguments));
    va_end(arguments);
    // A NULL result becomes "<failed>", so a failed format shows up as a mismatch in the
    // expectation.
    return result ? text(result) : "<failed>";
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

/* The runtime's output for a format and its arguments must equal the C library's. */
template <typename... Arguments>
void expectLikePrintf(const char *formatText, Arguments... arguments) {
    // snprintf with a NULL buffer and size 0 returns the needed length. For example, "%d|%d|%d"
    // with 0, 42 and -42 gives "0|42|-42", which is 8 characters, so the buffer is 9 bytes with
    // the NUL.
    std::vector<char> expected(
        static_cast<size_t>(std::snprintf(nullptr, 0, formatText, arguments...)) + 1);
    std::snprintf(expected.data(), expected.size(), formatText, arguments...);
    Owned<ZelStringRef> formatString(
        ZelStringCreateWithCString(nullptr, formatText, kZelStringEncodingUTF8));
    // The same arguments are forwarded by value, so both formatters see identical varargs.
    Owned<ZelStringRef> result(ZelStringCreateWithFormat(nullptr, formatString, arguments...));
    EXPECT_EQ(text(result), expected.data()) << "format \"" << formatText << "\"";
}

#pragma GCC diagnostic pop

TEST(ZelFormatIntegers, SignedLikePrintf) {
    expectLikePrintf("%d|%d|%d", 0, 42, -42);
    expectLikePrintf("%d|%i", INT_MAX, INT_MIN);
    expectLikePrintf("[%5d][%-5d][%05d][%-05d]", 42, 42, -42, -42);
    expectLikePrintf("[%+d][% d][%+ d][% d][%+d]", 42, 42, 42, -42, 0);
    // A precision of 0 with the value 0 prints no digits, so "%5.0d" gives five spaces. With a
    // precision, the 0 flag is ignored, so "%08.3d" of 7 gives "     007".
    expectLikePrintf("[%.3d][%.0d][%5.0d][%08.3d][%.3d]", 7, 0, 0, 7, -7);
    expectLikePrintf("[%+08d][% 08d][%+.0d]", 12, 12, 0);
    // A negative width taken through * acts as the - flag with the positive width.
    expectLikePrintf("[%*d][%*d][%-*d]", 6, 42, -6, 42, 6, 42);
    // A negative precision taken through * counts as no precision at all.
    expectLikePrintf("[%.*d][%.*d][%*.*d]", 4, 42, -1, 42, 7, 4, -42);
    expectLikePrintf("&#%d;", 233);
}

TEST(ZelFormatIntegers, UnsignedOctalHexLikePrintf) {
    expectLikePrintf("%u|%u", 0u, UINT_MAX);
    // "%#.0o" of 0 still prints "0", while "%.0o" of 0 prints nothing.
    expectLikePrintf("[%o][%#o][%#o][%#.0o][%.0o][%#5o][%#.3o]", 8u, 8u, 0u, 0u, 0u, 8u, 8u);
    expectLikePrintf("[%x][%X][%#x][%#x][%#X]", 255u, 255u, 255u, 0u, 0xABCu);
    expectLikePrintf("[%#08x][%-#8x][%.5x][%#.5x][%08.5x]", 255u, 255u, 0xABu, 0xABu, 0xABu);
    expectLikePrintf("[%+u][% u][%+x]", 5u, 5u, 5u);
    // -1 formatted with %X prints all the digits of the unsigned int, because the width is only a
    // minimum.
    expectLikePrintf("0x%04X|%02X| %02X|0x%04X", 0x10, 0xA, 0xFF, -1);
}

TEST(ZelFormatIntegers, LengthModifiersLikePrintf) {
    // hh narrows to char. For example, 300 becomes 44, -129 becomes 127 and 257 becomes 1 as
    // unsigned, and 0x1FF prints as ff.
    expectLikePrintf("%hhd|%hhd|%hhu|%hhx", 300, -129, 257, 0x1FF);
    // h narrows to short, so 70000 becomes 70000 - 65536 = 4464 and 0x12345 prints as 2345.
    expectLikePrintf("%hd|%hu|%hx", 70000, 70000u, 0x12345u);
    expectLikePrintf("%ld|%ld|%lu|%lx|%lo", LONG_MIN, LONG_MAX, ULONG_MAX, ULONG_MAX, ULONG_MAX);
    expectLikePrintf("%lld|%llu|%llX|%lli", LLONG_MIN, ULLONG_MAX, ULLONG_MAX, LLONG_MAX);
    expectLikePrintf("%zu|%zd|%zx", SIZE_MAX, static_cast<ssize_t>(-5), size_t(0xBEEF));
    expectLikePrintf("%jd|%ju|%jx", INTMAX_MIN, UINTMAX_MAX, UINTMAX_MAX);
    expectLikePrintf("%td|%tu", static_cast<ptrdiff_t>(-3), static_cast<ptrdiff_t>(3));
    expectLikePrintf("[%-+12ld][%020lld]", -123456789L, -1234567890123LL);
}

TEST(ZelFormatFloatingPoint, LikePrintf) {
    expectLikePrintf("%f|%f|%f|%f", 0.0, 12.5, -1.0 / 3, -0.0);
    expectLikePrintf("%e|%E|%.3e|%.0e|%#.0e", 12345.678, 12345.678, 0.000123, 5.5, 5.0);
    expectLikePrintf("%g|%g|%G|%#g|%g|%.10g", 0.0001, 1e-5, 1e20, 1.0, 100000.0, M_PI);
    expectLikePrintf("%a|%A|%.2a", 1.0, -0.5, M_PI);
    expectLikePrintf("[%10.2f][%-10.2f][%+f][% f][%010.3f]", M_PI, M_PI, 2.0, 2.0, -3.5);
    expectLikePrintf("%F|%f|%f|[%010f]|%E", INFINITY, NAN, -INFINITY, INFINITY, -INFINITY);
    // Ties under %.0f must round exactly as the C library rounds them.
    expectLikePrintf("%.0f|%.0f|%#.0f|%.15g", 2.5, 3.5, 2.0, 0.1);
    // A precision of -1 falls back to the default of 6, and a width of -9 left-justifies in 9
    // columns.
    expectLikePrintf("[%*.*f][%.*f][%-*f]", 8, 2, M_PI, -1, 1.5, -9, 1.25);
    expectLikePrintf("%Lf|%.3Le|%Lg|%LA", 1.5L, 1e-300L, 1e30L, 0.75L);
    expectLikePrintf("%lf|%f", 2.25, 1e300);
}

TEST(ZelFormatFloatingPoint, LongResultsLikePrintf) {
    // The integer part of DBL_MAX has 309 digits, so the output outgrows any small fixed buffer.
    expectLikePrintf("%f", DBL_MAX);
    expectLikePrintf("%.20f", DBL_MAX);
    expectLikePrintf("%.400f|%500.3f|", 1.0 / 3, -2.5);
    expectLikePrintf("%Lf", LDBL_MAX);
}

TEST(ZelFormatText, CharactersAndCStrings) {
    expectLikePrintf("[%c][%3c][%-3c]", 'A', 'b', 'c');
    expectLikePrintf("[%s][%5s][%-5s][%.1s][%.0s][%8.3s]", "hi", "hi", "hi", "hi", "hi", "abcdef");
    // A NULL C string prints as "(null)" and is padded like any other text.
    EXPECT_EQ(format(ZelSTR("[%s][%8s]"), static_cast<const char *>(nullptr),
                     static_cast<const char *>(nullptr)),
              "[(null)][  (null)]");
    /* Width counts characters; precision counts bytes, and never splits a character. */
    EXPECT_EQ(format(ZelSTR("[%3s][%-3s]"), "\xC3\xA9", "\xC3\xA9"), "[  \xC3\xA9][\xC3\xA9  ]");
    EXPECT_EQ(format(ZelSTR("[%.1s][%.2s][%.3s]"), "\xC3\xA9z", "\xC3\xA9z", "\xC3\xA9z"),
              "[][\xC3\xA9][\xC3\xA9z]");
    EXPECT_EQ(format(ZelSTR("[%.3s]"), "a\xF0\x9F\x98\x80"), "[a]");
    /* Precision bounds the read: no NUL needed beyond it. */
    const char unterminated[3] = {'a', 'b', 'c'};
    EXPECT_EQ(format(ZelSTR("%.3s"), unterminated), "abc");
    /* A byte that is not UTF-8 stands for U+FFFD. */
    EXPECT_EQ(format(ZelSTR("%s"), "a\xFF"), "a\xEF\xBF\xBD");
    /* %c takes a byte as a Latin-1 character. */
    EXPECT_EQ(format(ZelSTR("%c%c"), 0xE9, 'x'), "\xC3\xA9x");
}

TEST(ZelFormatText, PointersAsLowerCaseHex) {
    // %p prints 0x and then lower-case hex without padding, and NULL prints as "0x0".
    EXPECT_EQ(format(ZelSTR("%p"), reinterpret_cast<void *>(0x1f)), "0x1f");
    EXPECT_EQ(format(ZelSTR("%p"), static_cast<void *>(nullptr)), "0x0");
    EXPECT_EQ(format(ZelSTR("[%6p][%-6p]"), reinterpret_cast<void *>(0xab),
                     reinterpret_cast<void *>(0xab)),
              "[  0xab][0xab  ]");
    /* Offsets of a hex dump go through %p. */
    EXPECT_EQ(format(ZelSTR("%p:%p:"), reinterpret_cast<void *>(0), reinterpret_cast<void *>(16)),
              "0x0:0x10:");
    char object;
    char expected[32];
    // The expected text goes through uintmax_t and %jx, so it matches whatever the pointer width
    // is.
    std::snprintf(expected, sizeof expected, "0x%jx",
                  static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(&object)));
    EXPECT_EQ(format(ZelSTR("%p"), static_cast<void *>(&object)), expected);
}

TEST(ZelFormatObjects, DescriptionsAndStrings) {
    Owned<ZelMutableStringRef> wide(ZelStringCreateMutable(nullptr, 0));
    ZelStringAppendCString(wide, "\xC3\xA9t\xC3\xA9", kZelStringEncodingUTF8);
    // %@ prints a string's text whatever its storage, and prints NULL as "(null)".
    EXPECT_EQ(format(ZelSTR("<%@|%@|%@>"), ZelSTR("const"), wide.get(), nullptr),
              "<const|\xC3\xA9t\xC3\xA9|(null)>");
    // Objects that are not strings print their description.
    EXPECT_EQ(
        format(ZelSTR("%@ %@"), (const void *)kZelNull, (const void *)kZelAllocatorSystemDefault),
        "<ZelNull> <ZelAllocator system default>");
    // Width and precision apply to %@ as they do to %s, and a NULL object pads like its "(null)"
    // text.
    EXPECT_EQ(format(ZelSTR("[%5@][%-5@][%.2@][%8@]"), wide.get(), wide.get(), wide.get(), nullptr),
              "[  \xC3\xA9t\xC3\xA9][\xC3\xA9t\xC3\xA9  ][\xC3\xA9t][  (null)]");
}

// An argument that is not a runtime object fails the whole format with one assertion, and a NULL
// format fails with a second one.
TEST(ZelFormatObjects, ForeignObjectFailsTheFormat) {
    AssertionRecorder recorder;
    const uintptr_t notAnObject[4] = {1, 2, 3, 4};
    EXPECT_EQ(ZelStringCreateWithFormat(nullptr, ZelSTR("%@"), notAnObject), nullptr);
    EXPECT_EQ(recorder.count(), 1u);
    EXPECT_EQ(ZelStringCreateWithFormat(nullptr, nullptr), nullptr);
    EXPECT_EQ(recorder.count(), 2u);
}

// The format may be a constant or a mutable string holding non-ASCII text. %% gives a single
// percent sign, and an empty format gives an empty string rather than NULL.
TEST(ZelFormatText, FormatsOfEveryStorage) {
    EXPECT_EQ(format(ZelSTR("%d \xE2\x82\xAC \xF0\x9D\x84\x9E %s!"), 5, "ok"),
              "5 \xE2\x82\xAC \xF0\x9D\x84\x9E ok!");
    Owned<ZelMutableStringRef> wideFormat(ZelStringCreateMutable(nullptr, 0));
    ZelStringAppendCString(wideFormat, "\xC3\xA9=%d%%", kZelStringEncodingUTF8);
    EXPECT_EQ(format(wideFormat, 7), "\xC3\xA9=7%");
    EXPECT_EQ(format(ZelSTR("no directives")), "no directives");
    EXPECT_EQ(format(ZelSTR("")), "");
}

TEST(ZelFormatText, UnknownAndIncompleteDirectivesAreCopied) {
    // An unknown conversion is copied with its percent sign and takes no argument, so the 5 still
    // reaches %d.
    EXPECT_EQ(format(ZelSTR("%y %d"), 5), "%y 5");
    EXPECT_EQ(format(ZelSTR("50%")), "50%");
    EXPECT_EQ(format(ZelSTR("%-08")), "%-08");
    EXPECT_EQ(format(ZelSTR("%ll")), "%ll");
    /* %n writes nothing and takes no argument. */
    EXPECT_EQ(format(ZelSTR("a%nb%d"), 7), "a%nb7");
    // The literal is split because a hex escape is greedy: written together, "\xA93" would be read
    // as one escape. A percent sign followed by a non-ASCII character is copied as it is.
    EXPECT_EQ(format(ZelSTR("%\xC3\xA9%d"), 3), "%\xC3\xA9"
                                                "3");
}

TEST(ZelFormatText, DescriptionOfAPacketLikeObject) {
    const char *formatText = "<%p:KovTarnPacket retainCount=%ld time=%f channel=%d "
                             "destination=0x%04X source=0x%04X version=0x%02X command=0x%04X>";
    Owned<ZelStringRef> formatString(
        ZelStringCreateWithCString(nullptr, formatText, kZelStringEncodingUTF8));
    // %ld needs a long, hence 1L. -1 under %04X prints all eight hex digits, and 0x10 under %02X
    // prints 10.
    EXPECT_EQ(
        format(formatString, reinterpret_cast<void *>(0x5a0), 1L, 12.5, 3, -1, 0x10, 0x10, 0xBEEF),
        "<0x5a0:KovTarnPacket retainCount=1 time=12.500000 channel=3 "
        "destination=0xFFFFFFFF source=0x0010 version=0x10 command=0xBEEF>");
}

TEST(ZelFormatAppend, AppendsAfterTheText) {
    Owned<ZelMutableStringRef> string(ZelStringCreateMutable(nullptr, 0));
    ZelStringAppendCString(string, "n=", kZelStringEncodingASCII);
    // 0.25 under %.1f gives 0.2, as snprintf would.
    EXPECT_TRUE(ZelStringAppendFormat(string, ZelSTR("%d, %.1f"), 3, 0.25));
    EXPECT_TRUE(ZelStringAppendFormat(string, ZelSTR(" %@"), ZelSTR("\xC3\xA9")));
    EXPECT_EQ(text(string), "n=3, 0.2 \xC3\xA9");
    std::string expected = text(string);
    // 200 further appends are compared with snprintf pieces, so the string has to grow many times
    // without losing text.
    for (int i = 0; i < 200; i++) {
        ASSERT_TRUE(ZelStringAppendFormat(string, ZelSTR("[%04d]"), i));
        char piece[16];
        std::snprintf(piece, sizeof piece, "[%04d]", i);
        expected += piece;
    }
    EXPECT_EQ(text(string), expected);
}

TEST(ZelFormatAppend, FormatAndArgumentMayBeTheStringItself) {
    Owned<ZelMutableStringRef> string(ZelStringCreateMutable(nullptr, 0));
    ZelStringAppendCString(string, "a%d", kZelStringEncodingASCII);
    // The format is the string's own text "a%d", which formats 5 as "a5", so the result is
    // "a%da5".
    EXPECT_TRUE(ZelStringAppendFormat(string, string, 5));
    EXPECT_EQ(text(string), "a%da5");
    // Both %@ arguments print the text from before the call, so the second one does not see the
    // first one's output.
    EXPECT_TRUE(ZelStringAppendFormat(string, ZelSTR("-%@-%@"), string.get(), string.get()));
    EXPECT_EQ(text(string), "a%da5-a%da5-a%da5"); /* its text before the call */
}

TEST(ZelFormatAppend, FailureLeavesTheTextAsItWas) {
    Owned<ZelMutableStringRef> string(ZelStringCreateMutable(nullptr, 8));
    ZelStringAppendCString(string, "ab", kZelStringEncodingASCII);
    // The capacity is 8, and "ab" plus "cd12345" is 9 characters, so the append fails as a whole
    // and "ab" stays.
    EXPECT_FALSE(ZelStringAppendFormat(string, ZelSTR("cd%d"), 12345));
    EXPECT_EQ(text(string), "ab");
    EXPECT_FALSE(ZelStringAppendFormat(string, ZelSTR("\xC3\xA9%f"), 1.0));
    EXPECT_EQ(text(string), "ab");
    EXPECT_STREQ(ZelStringGetCStringPtr(string, kZelStringEncodingASCII), "ab"); /* narrow again */

    AssertionRecorder recorder;
    const uintptr_t notAnObject[4] = {1, 2, 3, 4};
    EXPECT_FALSE(ZelStringAppendFormat(string, ZelSTR("x%@"), notAnObject));
    EXPECT_EQ(text(string), "ab");
    // A constant string cast to mutable refuses the append, which gives the second assertion along
    // with the foreign object's.
    EXPECT_FALSE(
        ZelStringAppendFormat((ZelMutableStringRef)(const void *)ZelSTR("c"), ZelSTR("%d"), 1));
    EXPECT_EQ(recorder.count(), 2u);
}

TEST(ZelFormatAllocation, FormatFailsCleanlyAtEveryAllocation) {
    const std::string longText(200, 'z');
    // The long %s, the 300-wide %d, the 500-digit %f and the %@ need more than two allocations,
    // and the format must return NULL when any one of them fails.
    EXPECT_GT(expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
                  return ZelStringCreateWithFormat(allocator, ZelSTR("%s|%-300d|%.500f|%@"),
                                                   longText.c_str(), 1, 2.0, ZelSTR("\xC3\xA9"));
              }),
              2);
}

// Filled by captureLog as pairs of level and message. It is a global because the sink is a plain
// function whose context pointer is unused.
std::vector<std::pair<int, std::string>> gLogLines;

void captureLog(int level, const char *message, void *) { gLogLines.emplace_back(level, message); }

TEST(ZelFormatLog, LinesGoThroughTheEngineToTheSink) {
    gLogLines.clear();
    // The sink is reset to NULL right after logging, so later logging cannot write into gLogLines.
    ZelLogSetSink(captureLog, nullptr);
    ZelLog(kZelLogLevelNotice, ZelSTR("KovRedisConnectionSendCommand: %d = %@\n"), 2,
           ZelSTR("caf\xC3\xA9"));
    ZelLog(kZelLogLevelError, ZelSTR("%s:%ld: %5.2f%%"), "file", 12L, 99.5);
    ZelLogSetSink(nullptr, nullptr);
    ASSERT_EQ(gLogLines.size(), 2u);
    // The notice level reaches the sink as 5 and the error level as 3, and the first message's
    // trailing newline is not passed on.
    EXPECT_EQ(gLogLines[0], std::make_pair(5, std::string("KovRedisConnectionSendCommand: 2 = "
                                                          "caf\xC3\xA9")));
    EXPECT_EQ(gLogLines[1], std::make_pair(3, std::string("file:12: 99.50%")));
}

} // namespace

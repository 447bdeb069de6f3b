/*
 * Tests the Kov additions to ZelData: CRC-16, Base64 encoding and tolerant decoding, hexadecimal
 * strings and dumps, SHA-256 digests and random bytes. The helpers at the top build data and
 * strings from plain bytes or UTF-16 units and copy results back into vectors, so each test
 * compares against known answers. An AssertionRecorder in scope catches the library's argument
 * checks, so bad calls are expected to give a null or zero result together with exactly one report
 * naming the failed expression, the function and the source file. Functions that take an allocator
 * are run through expectNullOnEveryAllocationFailure, and FailingRandomGenerator swaps libcrypto's
 * random method to drive the failure path of random bytes.
 */
#include "ZelData_Kov.h"

#include "ReferenceCrc.h"
#include "TestSupport.h"

#include <openssl/rand.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

using testsupport::AssertionRecorder;
using testsupport::expectNullOnEveryAllocationFailure;
using testsupport::Owned;
using testsupport::text;

namespace {

using Bytes = std::vector<uint8_t>;

Owned<ZelDataRef> makeData(const Bytes &bytes) {
    return Owned<ZelDataRef>(
        ZelDataCreate(nullptr, bytes.data(), static_cast<ZelIndex>(bytes.size())));
}

Owned<ZelDataRef> makeData(const std::string &bytes) {
    return makeData(Bytes(bytes.begin(), bytes.end()));
}

// Data with no byte pointer gives an empty vector, so empty results compare equal to Bytes()
// without reading through null.
Bytes bytesOf(ZelDataRef data) {
    const uint8_t *bytes = ZelDataGetBytePtr(data);
    return bytes ? Bytes(bytes, bytes + ZelDataGetLength(data)) : Bytes();
}

// A fixed seed gives the same bytes on every run for a given length. Only the low 8 bits of each
// 32-bit mt19937 draw are kept.
Bytes randomBytes(size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    Bytes bytes(count);
    for (uint8_t &byte : bytes)
        byte = static_cast<uint8_t>(generator());
    return bytes;
}

Owned<ZelStringRef> makeString(const std::string &utf8) {
    return Owned<ZelStringRef>(
        ZelStringCreateWithCString(nullptr, utf8.c_str(), kZelStringEncodingUTF8));
}

// Builds a string from raw UTF-16 units. Tests use it to put non-ASCII or wide units into a
// string.
Owned<ZelStringRef> makeString(const std::vector<ZelUniChar> &units) {
    return Owned<ZelStringRef>(
        ZelStringCreateWithCharacters(nullptr, units.data(), static_cast<ZelIndex>(units.size())));
}

uint16_t crcOfAll(ZelDataRef data) {
    return ZelDataCalcCrc16(data, ZelRangeMake(0, ZelDataGetLength(data)));
}

/* ---- CRC-16 ----------------------------------------------------------------------------- */

TEST(ZelCrc16, TableIsTheReflectedTableOfThePolynomial) {
    // Worked entry: 128 has only bit 7 set, so seven shifts bring it down to 1 and the eighth step
    // XORs in 0x8408.
    EXPECT_EQ(__kZelDataCrc16Table[1], 0x1189);
    EXPECT_EQ(__kZelDataCrc16Table[128], 0x8408);
    // Recomputes every entry bit by bit the reflected way: shift right, and XOR 0x8408 when the
    // bit shifted out was 1.
    for (unsigned i = 0; i < 256; i++) {
        unsigned shifted = i;
        for (int step = 0; step < 8; step++)
            shifted = (shifted & 1) ? (shifted >> 1) ^ 0x8408 : shifted >> 1;
        EXPECT_EQ(__kZelDataCrc16Table[i], shifted) << "entry " << i;
    }
}

TEST(ZelCrc16, CatalogueCheckValueAndResidue) {
    const std::string check = "123456789";
    Owned<ZelDataRef> data = makeData(check);
    EXPECT_EQ(crcOfAll(data), 0x906E);

    // The running form must agree with ZelDataCalcCrc16: start from 0xFFFF, feed each byte, then
    // finish with ZelCrc16End.
    uint16_t crc = ZelCrc16Start();
    EXPECT_EQ(crc, 0xFFFF);
    for (char c : check)
        crc = ZelCrc16CalcByte(crc, static_cast<uint8_t>(c));
    EXPECT_EQ(ZelCrc16End(crc), 0x906E);

    /* The catalogue's residue: the register after a block and its CRC, before the final XOR. */
    crc = ZelCrc16CalcByte(crc, 0x6E);
    // The CRC is fed low byte first (0x6E, then 0x90), the order a reflected CRC is sent in. The
    // end step then turns 0xF0B8 into 0xF0B8 ^ 0xFFFF = 0x0F47.
    crc = ZelCrc16CalcByte(crc, 0x90);
    EXPECT_EQ(crc, 0xF0B8);
    EXPECT_EQ(ZelCrc16End(crc), kZelCrc16Magic);
    EXPECT_EQ(kZelCrc16Magic, 0x0F47);
}

// The empty case shows the start and end steps cancel: the register stays 0xFFFF, and the end step
// gives 0x0000.
TEST(ZelCrc16, KnownAnswers) {
    const struct {
        std::string bytes;
        uint16_t crc;
    } cases[] = {
        {"", 0x0000},
        {"A", 0xA3F5},
        {"123456789", 0x906E},
        {std::string(32, '\0'), 0xCD70},
        {"The quick brown fox jumps over the lazy dog", 0x9358},
    };
    for (const auto &c : cases) {
        Owned<ZelDataRef> data = makeData(c.bytes);
        EXPECT_EQ(crcOfAll(data), c.crc) << "\"" << c.bytes << "\"";
    }
}

// Every start from 0 to 8, each with every length up to the end of the 300 bytes, is compared with
// bitwiseCrc. ASSERT stops at the first mismatch instead of flooding the log.
TEST(ZelCrc16, EveryLengthAndOffsetAgreesWithTheBitwiseCrc) {
    const Bytes bytes = randomBytes(300, 1);
    Owned<ZelDataRef> data = makeData(bytes);
    for (size_t location = 0; location < 9; location++) {
        for (size_t length = 0; location + length <= bytes.size(); length++) {
            const ZelRange range =
                ZelRangeMake(static_cast<ZelIndex>(location), static_cast<ZelIndex>(length));
            ASSERT_EQ(ZelDataCalcCrc16(data, range), bitwiseCrc(&bytes[location], length))
                << "location " << location << " length " << length;
        }
    }
}

TEST(ZelCrc16, BlockFollowedByItsCrcGivesTheMagicResidue) {
    // Lengths sit on and around 8, 16 and 4096, plus empty, so every framed block must leave the
    // residue.
    for (size_t length : {0, 1, 2, 7, 8, 9, 15, 16, 17, 64, 1000, 4097}) {
        Bytes block = randomBytes(length, static_cast<unsigned>(length));
        Owned<ZelDataRef> data = makeData(block);
        const uint16_t crc = crcOfAll(data);
        // The CRC is appended low byte first, so running the CRC over block plus CRC ends at
        // kZelCrc16Magic.
        block.push_back(static_cast<uint8_t>(crc));
        block.push_back(static_cast<uint8_t>(crc >> 8));
        Owned<ZelDataRef> framed = makeData(block);
        EXPECT_EQ(crcOfAll(framed), kZelCrc16Magic) << "length " << length;
    }
}

// A zero or negative length counts as an empty range, not an error: it gives 0x0000 and no report,
// whatever the location.
TEST(ZelCrc16, EmptyOrNegativeRangeGivesZeroWithoutReport) {
    AssertionRecorder recorder;
    Owned<ZelDataRef> data = makeData(std::string("abc"));
    EXPECT_EQ(ZelDataCalcCrc16(data, ZelRangeMake(1, 0)), 0x0000);
    EXPECT_EQ(ZelDataCalcCrc16(data, ZelRangeMake(0, -5)), 0x0000);
    EXPECT_EQ(recorder.count(), 0u);
}

// A result of 0 is also the CRC of empty input, so only the recorder tells these failures apart.
// Each case must give exactly one report.
TEST(ZelCrc16, BadArgumentsAreReportedAndGiveZero) {
    Owned<ZelDataRef> data = makeData(std::string("abcdef"));
    Owned<ZelStringRef> notData = makeString(std::string("abcdef"));
    // With location 2, a length of the largest ZelIndex makes location plus length overflow, and
    // the range check must still reject it.
    const ZelIndex huge = std::numeric_limits<ZelIndex>::max();
    const struct {
        const char *name;
        ZelDataRef data;
        ZelRange range;
        const char *expression;
    } cases[] = {
        {"null data", nullptr, ZelRangeMake(0, 1), "_ZelTypeCheckValid(data, ZelDataGetTypeID())"},
        {"a string", reinterpret_cast<ZelDataRef>(notData.get()), ZelRangeMake(0, 1),
         "_ZelTypeCheckValid(data, ZelDataGetTypeID())"},
        {"past the end", data, ZelRangeMake(4, 3),
         "range.length <= 0 || ZelRangeIsWithin(range, ZelDataGetLength(data))"},
        {"negative location", data, ZelRangeMake(-1, 2),
         "range.length <= 0 || ZelRangeIsWithin(range, ZelDataGetLength(data))"},
        {"overflowing end", data, ZelRangeMake(2, huge),
         "range.length <= 0 || ZelRangeIsWithin(range, ZelDataGetLength(data))"},
    };
    for (const auto &c : cases) {
        // A fresh recorder for each case keeps the counts from adding up across cases.
        AssertionRecorder recorder;
        EXPECT_EQ(ZelDataCalcCrc16(c.data, c.range), 0) << c.name;
        ASSERT_EQ(recorder.count(), 1u) << c.name;
        EXPECT_EQ(recorder.all()[0].expression, c.expression) << c.name;
        EXPECT_EQ(recorder.all()[0].function, "ZelDataCalcCrc16");
        EXPECT_EQ(recorder.all()[0].file, "src/ZelData_Kov");
    }
}

/* ---- Base64 ----------------------------------------------------------------------------- */

const struct {
    const char *bytes;
    const char *text;
} kRfc4648Vectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {"ABC", "QUJD"},
    {"A", "QQ=="},
    {"AB", "QUI="},
};

TEST(ZelBase64, IndicesInvertTheAlphabet) {
    // '=' sits at position 64 of the alphabet string. The index table therefore maps it, like any
    // character outside the alphabet, to 255, and only the 64 real digits get their positions.
    const std::string alphabet = __kZelDataBase64Chars;
    EXPECT_EQ(alphabet, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=");
    for (int code = 0; code < 128; code++) {
        const size_t position = alphabet.find(static_cast<char>(code));
        const int expected = position < 64 ? static_cast<int>(position) : 255;
        EXPECT_EQ(__kZelDataBase64Indices[code], expected) << "code " << code;
    }
}

TEST(ZelBase64, EncodesTheRfc4648Vectors) {
    for (const auto &vector : kRfc4648Vectors) {
        Owned<ZelDataRef> data = makeData(std::string(vector.bytes));
        Owned<ZelMutableStringRef> encoded(ZelDataCreateBase64String(data));
        ASSERT_NE(encoded.get(), nullptr);
        EXPECT_EQ(text(encoded), vector.text);
    }
}

TEST(ZelBase64, DecodesTheRfc4648Vectors) {
    for (const auto &vector : kRfc4648Vectors) {
        Owned<ZelStringRef> string = makeString(std::string(vector.text));
        Owned<ZelMutableDataRef> decoded(ZelDataCreateWithBase64String(string));
        ASSERT_NE(decoded.get(), nullptr);
        const std::string expected = vector.bytes;
        EXPECT_EQ(bytesOf(decoded), Bytes(expected.begin(), expected.end())) << vector.text;
    }
}

// Decoding skips white space, units above 127 and characters outside the alphabet, and it drops an
// incomplete group. A '=' that ends a group's third or fourth position stops that group, and
// decoding then goes on with the next group. The expected bytes for '=' in the first or second
// position match it counting as 62: {'=','Q','U','J'} gives (62<<2)|(16>>4) = 0xF9. In the
// wide-unit case, 0x0141 has the low byte 0x41 ('Q' would be 0x51), so taking only low bytes would
// wrongly add an 'A' digit.
TEST(ZelBase64, DecodesTolerantly) {
    const struct {
        const char *name;
        std::vector<ZelUniChar> units;
        Bytes bytes;
    } cases[] = {
        {"white space", {'Q', 'U', ' ', 'J', 'D', '\n'}, {'A', 'B', 'C'}},
        {"spread out", {'Q', '\t', 'U', '\r', '\n', 'J', ' ', 'D'}, {'A', 'B', 'C'}},
        {"url alphabet skipped", {'Q', 'U', 'J', 'D', '-', '_'}, {'A', 'B', 'C'}},
        {"incomplete group", {'Q', 'Q'}, {}},
        {"incomplete unpadded", {'Q', 'U', 'J'}, {}},
        {"incomplete last group", {'Q', 'U', 'J', 'D', 'Q', 'Q'}, {'A', 'B', 'C'}},
        {"padding in the middle", {'Q', 'Q', '=', '=', 'Q', 'U', 'J', 'D'}, {'A', 'A', 'B', 'C'}},
        {"pad after a whole group", {'Q', 'U', 'J', 'D', '='}, {'A', 'B', 'C'}},
        {"pad as c3", {'Q', 'U', 'I', '='}, {'A', 'B'}},
        {"pad as c2", {'Q', 'Q', '=', 'A'}, {'A'}},
        {"pad as c0", {'=', 'Q', 'U', 'J'}, {0xF9, 0x05, 0x09}},
        {"pad as c1", {'Q', '=', 'J', 'D'}, {0x43, 0xE2, 0x43}},
        {"pads as c0 and c1", {'=', '=', 'Q', 'Q'}, {0xFB, 0xE4, 0x10}},
        {"only pads", {'=', '=', '=', '='}, {0xFB}},
        {"units above 127 skipped", {'Q', 0x00E9, 'U', 'J', 0x20AC, 'D'}, {'A', 'B', 'C'}},
        {"low byte of a wide unit is no character",
         {'Q', 0x0141, 'U', 0x00C1, 'J', 'D'},
         {'A', 'B', 'C'}},
    };
    for (const auto &c : cases) {
        Owned<ZelStringRef> string = makeString(c.units);
        Owned<ZelMutableDataRef> decoded(ZelDataCreateWithBase64String(string));
        ASSERT_NE(decoded.get(), nullptr) << c.name;
        EXPECT_EQ(bytesOf(decoded), c.bytes) << c.name;
    }
}

/* UTF-16 units widened from ASCII text, with a non-ASCII unit in front so that the string
 * cannot keep its units as ASCII bytes. */
std::vector<ZelUniChar> widenedWithAccent(const std::string &ascii) {
    std::vector<ZelUniChar> units = {0x00E9};
    units.insert(units.end(), ascii.begin(), ascii.end());
    return units;
}

TEST(ZelBase64, RoundTripsRandomDataOfManyLengths) {
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 70; length++)
        lengths.push_back(length);
    // 3072 is a whole number of 3-byte groups, so its neighbours end with one or two leftover
    // bytes.
    for (size_t length : {1000, 3071, 3072, 3073, 4095, 9217})
        lengths.push_back(length);
    for (size_t length : lengths) {
        const Bytes bytes = randomBytes(length, static_cast<unsigned>(length) + 7);
        Owned<ZelDataRef> data = makeData(bytes);
        Owned<ZelMutableStringRef> encoded(ZelDataCreateBase64String(data));
        ASSERT_NE(encoded.get(), nullptr);
        const std::string encodedText = text(encoded);
        // Four characters per started group: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
        EXPECT_EQ(encodedText.size(), (length + 2) / 3 * 4) << "length " << length;

        Owned<ZelStringRef> utf16 = makeString(widenedWithAccent(encodedText));
        // Decodes both the encoder's own string and the UTF-16 copy. The leading é of the copy is
        // skipped, so both must give the original bytes.
        for (ZelStringRef string : {static_cast<ZelStringRef>(encoded.get()), utf16.get()}) {
            Owned<ZelMutableDataRef> decoded(ZelDataCreateWithBase64String(string));
            ASSERT_NE(decoded.get(), nullptr);
            EXPECT_EQ(bytesOf(decoded), bytes) << "length " << length;
        }
    }
}

// Ten "QUJD" groups make 40 characters. The three hundred-fold copies below give 300 "ABC", and
// the closing "QQ==" adds "A".
#define QUJD_TIMES_10 "QUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJDQUJD"
#define QUJD_TIMES_100                                                                             \
    QUJD_TIMES_10 QUJD_TIMES_10 QUJD_TIMES_10 QUJD_TIMES_10 QUJD_TIMES_10 QUJD_TIMES_10            \
        QUJD_TIMES_10 QUJD_TIMES_10 QUJD_TIMES_10 QUJD_TIMES_10

/* A constant with a non-ASCII character keeps its units nowhere in place: they are copied out
 * in chunks, and groups straddle the chunks. */
TEST(ZelBase64, DecodesAStringReadInChunks) {
    ZelStringRef constant = ZelSTR("\xC3\xA9" QUJD_TIMES_100 QUJD_TIMES_100 QUJD_TIMES_100 "QQ==");
    Owned<ZelMutableDataRef> decoded(ZelDataCreateWithBase64String(constant));
    ASSERT_NE(decoded.get(), nullptr);
    std::string expected;
    for (int i = 0; i < 300; i++)
        expected += "ABC";
    expected += "A";
    EXPECT_EQ(bytesOf(decoded), Bytes(expected.begin(), expected.end()));
}

TEST(ZelBase64, DecodesLineWrappedText) {
    const Bytes bytes = randomBytes(5000, 3);
    Owned<ZelDataRef> data = makeData(bytes);
    Owned<ZelMutableStringRef> encoded(ZelDataCreateBase64String(data));
    const std::string oneLine = text(encoded);
    std::string wrapped;
    // Lines of 76 characters end in CRLF. Since 76 is a multiple of 4, each break falls between
    // groups, and the decoder must skip the CR and LF.
    for (size_t i = 0; i < oneLine.size(); i += 76)
        wrapped += oneLine.substr(i, 76) + "\r\n";
    Owned<ZelStringRef> string = makeString(wrapped);
    Owned<ZelMutableDataRef> decoded(ZelDataCreateWithBase64String(string));
    ASSERT_NE(decoded.get(), nullptr);
    EXPECT_EQ(bytesOf(decoded), bytes);
}

TEST(ZelBase64, BadArgumentsAreReportedAndGiveNull) {
    Owned<ZelDataRef> data = makeData(std::string("QUJD"));
    Owned<ZelStringRef> string = makeString(std::string("QUJD"));
    AssertionRecorder recorder;
    // Four bad calls, each reported once. Calls 0 and 2 pass null, and calls 1 and 3 pass an
    // object of the wrong type, whose expressions are checked below.
    EXPECT_EQ(ZelDataCreateBase64String(nullptr), nullptr);
    EXPECT_EQ(ZelDataCreateBase64String(reinterpret_cast<ZelDataRef>(string.get())), nullptr);
    EXPECT_EQ(ZelDataCreateWithBase64String(nullptr), nullptr);
    EXPECT_EQ(ZelDataCreateWithBase64String(reinterpret_cast<ZelStringRef>(data.get())), nullptr);
    ASSERT_EQ(recorder.count(), 4u);
    EXPECT_EQ(recorder.all()[1].expression, "_ZelTypeCheckValid(data, ZelDataGetTypeID())");
    EXPECT_EQ(recorder.all()[3].expression, "_ZelTypeCheckValid(string, ZelStringGetTypeID())");
    EXPECT_EQ(recorder.all()[3].function, "ZelDataCreateWithBase64String");
}

/* ---- Hexadecimal text ------------------------------------------------------------------- */

TEST(ZelHex, HexStringHasTwoUpperCaseDigitsPerByte) {
    // Empty data gives an empty string, not null.
    Owned<ZelDataRef> empty = makeData(Bytes());
    Owned<ZelMutableStringRef> emptyText(ZelDataCreateHexString(empty));
    ASSERT_NE(emptyText.get(), nullptr);
    EXPECT_EQ(text(emptyText), "");

    Owned<ZelDataRef> two = makeData(Bytes{0x00, 0xAB});
    Owned<ZelMutableStringRef> twoText(ZelDataCreateHexString(two));
    EXPECT_EQ(text(twoText), "00AB");

    const Bytes bytes = randomBytes(5000, 5);
    std::string expected;
    for (uint8_t byte : bytes) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", byte);
        expected += digits;
    }
    Owned<ZelDataRef> data = makeData(bytes);
    Owned<ZelMutableStringRef> hex(ZelDataCreateHexString(data));
    EXPECT_EQ(text(hex), expected);
}

TEST(ZelHex, HexDumpHasSixteenBytesPerLineHeadedByTheOffset) {
    Bytes bytes(33);
    // i * 0x11 is kept to 8 bits: byte 16 is 0x110, giving 10, and byte 31 is 0x20F, giving 0F.
    for (size_t i = 0; i < bytes.size(); i++)
        bytes[i] = static_cast<uint8_t>(i * 0x11);
    const std::string line0 = "0x0: 00 11 22 33 44 55 66 77 88 99 AA BB CC DD EE FF";
    const std::string line1 = "0x10: 10 21 32 43 54 65 76 87 98 A9 BA CB DC ED FE 0F";
    // The offset is printed in hex without padding. Lines are joined with '\n', with no newline
    // after the last one, and an empty input gives an empty dump.
    const struct {
        size_t length;
        std::string dump;
    } cases[] = {
        {0, ""},
        {1, "0x0: 00"},
        {16, line0},
        {17, line0 + "\n0x10: 10"},
        {32, line0 + "\n" + line1},
        {33, line0 + "\n" + line1 + "\n0x20: 20"},
    };
    for (const auto &c : cases) {
        Owned<ZelDataRef> data = makeData(Bytes(bytes.begin(), bytes.begin() + c.length));
        Owned<ZelMutableStringRef> dump(ZelDataCreateHexDumpString(data));
        ASSERT_NE(dump.get(), nullptr);
        EXPECT_EQ(text(dump), c.dump) << c.length << " bytes";
    }
}

TEST(ZelHex, BadArgumentsAreReportedAndGiveNull) {
    AssertionRecorder recorder;
    // Both hex functions reject null data with one report each.
    EXPECT_EQ(ZelDataCreateHexString(nullptr), nullptr);
    EXPECT_EQ(ZelDataCreateHexDumpString(nullptr), nullptr);
    ASSERT_EQ(recorder.count(), 2u);
    EXPECT_EQ(recorder.all()[0].function, "ZelDataCreateHexString");
    EXPECT_EQ(recorder.all()[1].function, "ZelDataCreateHexDumpString");
    EXPECT_TRUE(recorder.saw("_ZelTypeCheckValid(data, ZelDataGetTypeID())"));
}

/* ---- SHA-256 ---------------------------------------------------------------------------- */

std::string hexOf(ZelDataRef data) {
    Owned<ZelMutableStringRef> hex(ZelDataCreateHexString(data));
    return text(hex);
}

// The FIPS 180 examples: the empty message, a single block, a two-block message and one million
// 'a'.
TEST(ZelSHA256, DigestsTheFips180Examples) {
    const struct {
        std::string message;
        const char *digest;
    } cases[] = {
        {"", "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"},
        {"abc", "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248D6A61D20638B8E5C026930C3E6039A33CE45964FF2167F6ECEDD419DB06C1"},
        {std::string(1000000, 'a'),
         "CDC76E5C9914FB9281A1C7E284D73E67F1809A48A497200E046D39CCC7112CD0"},
    };
    for (const auto &c : cases) {
        Owned<ZelDataRef> data = makeData(c.message);
        Owned<ZelDataRef> digest(ZelDataCreateSHA256Hash(nullptr, data));
        ASSERT_NE(digest.get(), nullptr);
        EXPECT_EQ(ZelDataGetLength(digest), 32);
        EXPECT_EQ(hexOf(digest), c.digest) << c.message.substr(0, 60);
    }
}

TEST(ZelSHA256, UsesTheGivenAllocatorAndLeaksNothingWhenItFails) {
    Owned<ZelDataRef> data = makeData(std::string("abc"));
    // The helper's result must be at least 1 for the hash made with the given allocator.
    EXPECT_GE(expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
                  return ZelDataCreateSHA256Hash(allocator, data);
              }),
              1);
}

TEST(ZelSHA256, BadArgumentsAreReportedAndGiveNull) {
    Owned<ZelStringRef> string = makeString(std::string("abc"));
    AssertionRecorder recorder;
    EXPECT_EQ(ZelDataCreateSHA256Hash(nullptr, nullptr), nullptr);
    EXPECT_EQ(ZelDataCreateSHA256Hash(nullptr, reinterpret_cast<ZelDataRef>(string.get())),
              nullptr);
    ASSERT_EQ(recorder.count(), 2u);
    EXPECT_EQ(recorder.all()[1].expression, "_ZelTypeCheckValid(data, ZelDataGetTypeID())");
    // The hash is checked in the OpenSSL-backed source, not in src/ZelData_Kov.
    EXPECT_EQ(recorder.all()[1].file, "src/ZelData_Kov_OpenSSL");
}

/* ---- Random bytes ----------------------------------------------------------------------- */

TEST(ZelRandomBytes, GivesTheAskedNumberOfFreshBytes) {
    // A count of zero gives an empty data object, not null.
    Owned<ZelDataRef> empty(ZelDataCreateWithRandomBytes(nullptr, 0));
    ASSERT_NE(empty.get(), nullptr);
    EXPECT_EQ(ZelDataGetLength(empty), 0);

    Owned<ZelDataRef> first(ZelDataCreateWithRandomBytes(nullptr, 32));
    Owned<ZelDataRef> second(ZelDataCreateWithRandomBytes(nullptr, 32));
    ASSERT_NE(first.get(), nullptr);
    ASSERT_NE(second.get(), nullptr);
    EXPECT_EQ(ZelDataGetLength(first), 32);
    // Two independent 32-byte draws match only with probability 2^-256, so any equality here
    // points at a generator that repeats.
    EXPECT_NE(bytesOf(first), bytesOf(second));

    Owned<ZelDataRef> odd(ZelDataCreateWithRandomBytes(nullptr, 1001));
    EXPECT_EQ(ZelDataGetLength(odd), 1001);
}

TEST(ZelRandomBytes, UsesTheGivenAllocatorAndLeaksNothingWhenItFails) {
    // Covers the zero-length path as well as one that needs a buffer.
    for (ZelIndex numBytes : {0, 64}) {
        expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
            return ZelDataCreateWithRandomBytes(allocator, numBytes);
        });
    }
}

TEST(ZelRandomBytes, NegativeCountIsReportedAndGivesNull) {
    AssertionRecorder recorder;
    EXPECT_EQ(ZelDataCreateWithRandomBytes(nullptr, -1), nullptr);
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.all()[0].expression, "numBytes >= 0");
    EXPECT_EQ(recorder.all()[0].function, "ZelDataCreateWithRandomBytes");
}

/*
 * Makes libcrypto's generator fail while it lives. The library, not this test, links libcrypto,
 * so the (deprecated) method calls are looked up at run time.
 */
class FailingRandomGenerator {
public:
    // If either libcrypto symbol cannot be found, nothing is installed and installed() stays
    // false, which the test asserts. Otherwise the current method is saved and replaced by one
    // whose bytes and status both report failure.
    FailingRandomGenerator() {
        get_ = reinterpret_cast<GetMethod>(dlsym(RTLD_DEFAULT, "RAND_get_rand_method"));
        set_ = reinterpret_cast<SetMethod>(dlsym(RTLD_DEFAULT, "RAND_set_rand_method"));
        if (!get_ || !set_) return;
        previous_ = get_();
        method_.bytes = [](unsigned char *, int) { return 0; };
        method_.status = [] { return 0; };
        // Only a successful set counts as installed, so the destructor restores the old method
        // only when it was actually replaced.
        installed_ = set_(&method_) == 1;
    }
    ~FailingRandomGenerator() {
        if (installed_) set_(previous_);
    }
    // Copying is deleted because two copies would each restore the saved method.
    FailingRandomGenerator(const FailingRandomGenerator &) = delete;
    FailingRandomGenerator &operator=(const FailingRandomGenerator &) = delete;
    bool installed() const { return installed_; }

private:
    using GetMethod = const RAND_METHOD *(*)();
    using SetMethod = int (*)(const RAND_METHOD *);
    GetMethod get_ = nullptr;
    SetMethod set_ = nullptr;
    const RAND_METHOD *previous_ = nullptr;
    // Zero-initialised, so only bytes and status are set. It is a member, so it stays valid for as
    // long as libcrypto may call it.
    RAND_METHOD method_ = {};
    bool installed_ = false;
};

TEST(ZelRandomBytes, FailingGeneratorIsReportedAndGivesNoBytes) {
    // The counting allocator outlives the inner scope, so after the generator fails it can show
    // that the buffer was returned.
    testsupport::FailingAllocator counting;
    {
        // The inner scope restores libcrypto's method before the later call, which must succeed
        // again.
        FailingRandomGenerator failing;
        ASSERT_TRUE(failing.installed());
        AssertionRecorder recorder;
        EXPECT_EQ(ZelDataCreateWithRandomBytes(counting.get(), 16), nullptr);
        ASSERT_EQ(recorder.count(), 1u);
        EXPECT_EQ(recorder.all()[0].expression, "RAND_bytes(buffer, numBytes) > 0");
        EXPECT_EQ(recorder.all()[0].file, "src/ZelData_Kov_OpenSSL");
    }
    // No allocation may be left over after the failed call.
    EXPECT_EQ(counting.outstanding(), 0);
    Owned<ZelDataRef> afterwards(ZelDataCreateWithRandomBytes(nullptr, 16));
    EXPECT_NE(afterwards.get(), nullptr);
}

} // namespace

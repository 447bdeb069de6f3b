/*
 * ZelData_Kov: the X-25 CRC-16, Base64 and hexadecimal text over the runtime's data.
 */
#define KOV_FILE "src/ZelData_Kov"

#include "ZelData_Kov.h"

#include "KovInternal.h"
#include "ZelData_KovInternal.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

extern "C" {

const uint16_t kZelCrc16Magic = 0x0F47;

// Indexed by the low byte of the register XORed with the input byte. crcStep and every slice built
// from it shift the register right by eight, so the register is kept in reflected bit order.
constexpr uint16_t __kZelDataCrc16Table[256] = {
    0x0000, 0x1189, 0x2312, 0x329B, 0x4624, 0x57AD, 0x6536, 0x74BF, 0x8C48, 0x9DC1, 0xAF5A, 0xBED3,
    0xCA6C, 0xDBE5, 0xE97E, 0xF8F7, 0x1081, 0x0108, 0x3393, 0x221A, 0x56A5, 0x472C, 0x75B7, 0x643E,
    0x9CC9, 0x8D40, 0xBFDB, 0xAE52, 0xDAED, 0xCB64, 0xF9FF, 0xE876, 0x2102, 0x308B, 0x0210, 0x1399,
    0x6726, 0x76AF, 0x4434, 0x55BD, 0xAD4A, 0xBCC3, 0x8E58, 0x9FD1, 0xEB6E, 0xFAE7, 0xC87C, 0xD9F5,
    0x3183, 0x200A, 0x1291, 0x0318, 0x77A7, 0x662E, 0x54B5, 0x453C, 0xBDCB, 0xAC42, 0x9ED9, 0x8F50,
    0xFBEF, 0xEA66, 0xD8FD, 0xC974, 0x4204, 0x538D, 0x6116, 0x709F, 0x0420, 0x15A9, 0x2732, 0x36BB,
    0xCE4C, 0xDFC5, 0xED5E, 0xFCD7, 0x8868, 0x99E1, 0xAB7A, 0xBAF3, 0x5285, 0x430C, 0x7197, 0x601E,
    0x14A1, 0x0528, 0x37B3, 0x263A, 0xDECD, 0xCF44, 0xFDDF, 0xEC56, 0x98E9, 0x8960, 0xBBFB, 0xAA72,
    0x6306, 0x728F, 0x4014, 0x519D, 0x2522, 0x34AB, 0x0630, 0x17B9, 0xEF4E, 0xFEC7, 0xCC5C, 0xDDD5,
    0xA96A, 0xB8E3, 0x8A78, 0x9BF1, 0x7387, 0x620E, 0x5095, 0x411C, 0x35A3, 0x242A, 0x16B1, 0x0738,
    0xFFCF, 0xEE46, 0xDCDD, 0xCD54, 0xB9EB, 0xA862, 0x9AF9, 0x8B70, 0x8408, 0x9581, 0xA71A, 0xB693,
    0xC22C, 0xD3A5, 0xE13E, 0xF0B7, 0x0840, 0x19C9, 0x2B52, 0x3ADB, 0x4E64, 0x5FED, 0x6D76, 0x7CFF,
    0x9489, 0x8500, 0xB79B, 0xA612, 0xD2AD, 0xC324, 0xF1BF, 0xE036, 0x18C1, 0x0948, 0x3BD3, 0x2A5A,
    0x5EE5, 0x4F6C, 0x7DF7, 0x6C7E, 0xA50A, 0xB483, 0x8618, 0x9791, 0xE32E, 0xF2A7, 0xC03C, 0xD1B5,
    0x2942, 0x38CB, 0x0A50, 0x1BD9, 0x6F66, 0x7EEF, 0x4C74, 0x5DFD, 0xB58B, 0xA402, 0x9699, 0x8710,
    0xF3AF, 0xE226, 0xD0BD, 0xC134, 0x39C3, 0x284A, 0x1AD1, 0x0B58, 0x7FE7, 0x6E6E, 0x5CF5, 0x4D7C,
    0xC60C, 0xD785, 0xE51E, 0xF497, 0x8028, 0x91A1, 0xA33A, 0xB2B3, 0x4A44, 0x5BCD, 0x6956, 0x78DF,
    0x0C60, 0x1DE9, 0x2F72, 0x3EFB, 0xD68D, 0xC704, 0xF59F, 0xE416, 0x90A9, 0x8120, 0xB3BB, 0xA232,
    0x5AC5, 0x4B4C, 0x79D7, 0x685E, 0x1CE1, 0x0D68, 0x3FF3, 0x2E7A, 0xE70E, 0xF687, 0xC41C, 0xD595,
    0xA12A, 0xB0A3, 0x8238, 0x93B1, 0x6B46, 0x7ACF, 0x4854, 0x59DD, 0x2D62, 0x3CEB, 0x0E70, 0x1FF9,
    0xF78F, 0xE606, 0xD49D, 0xC514, 0xB1AB, 0xA022, 0x92B9, 0x8330, 0x7BC7, 0x6A4E, 0x58D5, 0x495C,
    0x3DE3, 0x2C6A, 0x1EF1, 0x0F78};

// Sixty-four alphabet characters, then '=' at index 64 and the terminating NUL. base64Char masks
// its value to six bits, so it never reaches this '=', and padding is written as a literal
// instead.
constexpr char __kZelDataBase64Chars[66] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=";

// Read only by makeDecodeValues, which copies it for units below 128 and treats every higher unit
// as kSkipped; its 255 entries are the units the decoder skips.
constexpr uint8_t __kZelDataBase64Indices[128] = {
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255, 255,
    255, 255, 255, 255, 255, 62,  255, 255, 255, 63,  52,  53,  54,  55,  56,  57,  58,  59,  60,
    61,  255, 255, 255, 255, 255, 255, 255, 0,   1,   2,   3,   4,   5,   6,   7,   8,   9,   10,
    11,  12,  13,  14,  15,  16,  17,  18,  19,  20,  21,  22,  23,  24,  25,  255, 255, 255, 255,
    255, 255, 26,  27,  28,  29,  30,  31,  32,  33,  34,  35,  36,  37,  38,  39,  40,  41,  42,
    43,  44,  45,  46,  47,  48,  49,  50,  51,  255, 255, 255, 255, 255};

} // extern "C"

namespace {

/* ---- CRC-16 ----------------------------------------------------------------------------- */

uint16_t crcStep(uint16_t crc, uint8_t byte) {
    // One byte of the reflected table-driven step. The byte meets the register's low eight bits,
    // and the high eight bits shift down into the low half before the table value is XORed in.
    return static_cast<uint16_t>(__kZelDataCrc16Table[(crc ^ byte) & 0xFF] ^ (crc >> 8));
}

/*
 * Slicing by eight: slice k maps a byte to its effect on the register after k more zero bytes,
 * so eight bytes cost eight independent lookups instead of a chain of eight dependent steps.
 */
constexpr size_t kCrcSliceCount = 8;
using CrcSlices = std::array<std::array<uint16_t, 256>, kCrcSliceCount>;

// Slice 0 is the plain table. Each further slice feeds one zero byte through the previous slice's
// entry, which equals crcStep(previous, 0), so slice k holds a byte's contribution after k
// following zero bytes.
constexpr CrcSlices makeCrcSlices() {
    CrcSlices slices{};
    for (size_t i = 0; i < 256; i++)
        slices[0][i] = __kZelDataCrc16Table[i];
    for (size_t k = 1; k < kCrcSliceCount; k++) {
        for (size_t i = 0; i < 256; i++) {
            const uint16_t previous = slices[k - 1][i];
            slices[k][i] =
                static_cast<uint16_t>(__kZelDataCrc16Table[previous & 0xFF] ^ (previous >> 8));
        }
    }
    return slices;
}

// Built at compile time, so the eight 256-entry tables need no start-up work and cannot be read
// before they are filled.
constexpr CrcSlices kCrcSlices = makeCrcSlices();

uint16_t crcOfBytes(uint16_t crc, const uint8_t *bytes, ZelIndex count) {
    // The 16-bit register overlaps only the first two bytes of a block. Its low byte joins
    // bytes[0], which has seven bytes after it and so uses slice 7, and its high byte joins
    // bytes[1] in slice 6; the other six bytes carry no register bits. For count 19 this runs two
    // blocks and then three single steps.
    for (; count >= 8; bytes += 8, count -= 8) {
        crc = static_cast<uint16_t>(
            kCrcSlices[7][(crc ^ bytes[0]) & 0xFF] ^ kCrcSlices[6][((crc >> 8) ^ bytes[1]) & 0xFF] ^
            kCrcSlices[5][bytes[2]] ^ kCrcSlices[4][bytes[3]] ^ kCrcSlices[3][bytes[4]] ^
            kCrcSlices[2][bytes[5]] ^ kCrcSlices[1][bytes[6]] ^ kCrcSlices[0][bytes[7]]);
    }
    // The tail of fewer than eight bytes goes one byte at a time. A zero or negative count skips
    // both loops and returns crc unchanged.
    for (; count > 0; bytes++, count--)
        crc = crcStep(crc, *bytes);
    return crc;
}

/* ---- Text output ------------------------------------------------------------------------ */

/* Text is built in stack buffers of this size and appended to the result in runs. */
constexpr ZelIndex kTextChunk = 4096;

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Uppercase digits, high nibble first, so 0x3C becomes '3' then 'C'. The caller needs room for two
// bytes and goes on writing at the returned pointer.
uint8_t *writeHexByte(uint8_t *text, uint8_t byte) {
    text[0] = static_cast<uint8_t>(kHexDigits[byte >> 4]);
    text[1] = static_cast<uint8_t>(kHexDigits[byte & 0x0F]);
    return text + 2;
}

/* ---- Base64 encoding -------------------------------------------------------------------- */

uint8_t base64Char(unsigned value) {
    // Masks to six bits, so callers can pass a group that is only shifted right, without masking
    // it themselves.
    return static_cast<uint8_t>(__kZelDataBase64Chars[value & 0x3F]);
}

/* The two characters of every 12-bit half of a group, so that a group costs two lookups. */
using Base64Pairs = std::array<std::array<uint8_t, 2>, 4096>;

// Entry half holds the characters for its top six bits and its bottom six bits. For example, 0x041
// gives 'B','B' and 0xFFF gives the last alphabet character twice.
constexpr Base64Pairs makeBase64Pairs() {
    Base64Pairs pairs{};
    for (unsigned half = 0; half < pairs.size(); half++) {
        pairs[half][0] = static_cast<uint8_t>(__kZelDataBase64Chars[half >> 6]);
        pairs[half][1] = static_cast<uint8_t>(__kZelDataBase64Chars[half & 0x3F]);
    }
    return pairs;
}

constexpr Base64Pairs kBase64Pairs = makeBase64Pairs();

/* Writes the Base64 text of count bytes, the last group padded; returns the text's length. */
ZelIndex encodeBase64(const uint8_t *bytes, ZelIndex count, uint8_t *text) {
    uint8_t *out = text;
    for (; count >= 3; bytes += 3, count -= 3, out += 4) {
        // Three bytes make a 24-bit group, with the first byte in the top bits.
        const unsigned group = (unsigned{bytes[0]} << 16) | (unsigned{bytes[1]} << 8) | bytes[2];
        // The top twelve bits give characters one and two, and the bottom twelve bits give
        // characters three and four.
        const auto &high = kBase64Pairs[group >> 12];
        const auto &low = kBase64Pairs[group & 0xFFF];
        out[0] = high[0];
        out[1] = high[1];
        out[2] = low[0];
        out[3] = low[1];
    }
    // One or two bytes remain. For the single byte 0x4D the group is 0x4D0000: bits 23-18 give 19
    // ('T'), bits 17-12 give 16 ('Q'), and the result is "TQ==". With two bytes, a third character
    // comes from bits 11-6 and only one '=' follows.
    if (count > 0) {
        const unsigned group = (unsigned{bytes[0]} << 16) | (count == 2 ? bytes[1] << 8 : 0u);
        out[0] = base64Char(group >> 18);
        out[1] = base64Char(group >> 12);
        out[2] = count == 2 ? base64Char(group >> 6) : '=';
        out[3] = '=';
        out += 4;
    }
    return out - text;
}

/* ---- Base64 decoding -------------------------------------------------------------------- */

/*
 * The decoder never fails on its input: every unit is either taken as a value (0 to 63, or the
 * pad marker for '=') or skipped. The pad marker keeps its value 254 in the byte formulas
 * wherever it stands, and padding ends only its own group: text padded in the middle goes on.
 */
constexpr uint8_t kPadMarker = 254;
constexpr uint8_t kSkipped = 255;

using DecodeValues = std::array<uint8_t, 256>;

// Widens the 128-entry table to every byte value, so 8-bit units index it with no range check.
constexpr DecodeValues makeDecodeValues() {
    DecodeValues values{};
    for (size_t unit = 0; unit < values.size(); unit++)
        values[unit] = unit < 128 ? __kZelDataBase64Indices[unit] : kSkipped;
    // Set after the copy, so '=' becomes the pad marker whatever the copied table holds for it.
    values['='] = kPadMarker;
    return values;
}

constexpr DecodeValues kDecodeValues = makeDecodeValues();

// Units above 0xFF can only come from UTF-16 input and are skipped; every other unit indexes the
// 256-entry table directly.
template <typename Unit> uint8_t decodeValue(Unit unit) {
    return unit <= 0xFF ? kDecodeValues[unit] : kSkipped;
}

// Turns a run of units into bytes appended to data_. Decoded bytes collect in output_ and flush
// appends them in runs, while a partial group waits in group_ across feed calls. Callers may
// therefore split the text anywhere, as feedUnits does with its chunks. finish must come last, or
// the buffered bytes are never appended.
class Base64Decoder {
public:
    explicit Base64Decoder(ZelMutableDataRef data) : data_(data) {}

    /* Decodes count more units; false when the data cannot grow. */
    template <typename Unit> bool feed(const Unit *units, ZelIndex count) {
        for (ZelIndex i = 0; i < count;) {
            // writeBytes always stores three bytes, so once more than kOutputSize - 3 bytes are
            // buffered they are flushed first. After this check at least three bytes of room
            // remain, and a failed append ends decoding.
            if (outputLength_ > kOutputSize - 3 && !flush()) return false;
            // The fast path runs only at a group boundary, when no value waits in group_.
            if (taken_ == 0) {
                const ZelIndex next = feedPlainGroups(units, i, count);
                // An unchanged index means fewer than four units remain, or the first group holds
                // padding or a skipped unit. That unit then goes through take on its own.
                if (next != i) {
                    i = next;
                    continue;
                }
            }
            take(decodeValue(units[i++]));
        }
        return true;
    }

    /* Appends what is still buffered; an incomplete last group is dropped. */
    bool finish() { return flush(); }

private:
    // A multiple of three, so 1024 whole groups of three bytes fill the buffer exactly.
    static constexpr ZelIndex kOutputSize = 3072;

    /* Whole groups of four alphabet characters, the common case, in one step each, as many as
     * the output buffer takes; returns the index of the first unit not decoded. */
    template <typename Unit>
    ZelIndex feedPlainGroups(const Unit *units, ZelIndex i, ZelIndex count) {
        // Bounded by the whole groups left in the input and by the groups that fit in output_. The
        // room check in feed guarantees that at least one group fits.
        const ZelIndex groups = std::min((count - i) / 4, (kOutputSize - outputLength_) / 3);
        for (ZelIndex g = 0; g < groups; g++, i += 4) {
            const uint8_t c0 = decodeValue(units[i]), c1 = decodeValue(units[i + 1]);
            const uint8_t c2 = decodeValue(units[i + 2]), c3 = decodeValue(units[i + 3]);
            // Alphabet values stay below 64, while the pad marker and kSkipped are 254 and 255.
            // The OR therefore reaches 64 exactly when some unit of the group is not plain, and
            // that group is left for take.
            if ((c0 | c1 | c2 | c3) >= 64) break;
            writeBytes(c0, c1, c2, c3, 3);
        }
        return i;
    }

    // Skipped units do not count toward the group, so text broken by spaces or line breaks decodes
    // like the same text without them.
    void take(uint8_t value) {
        if (value == kSkipped) return;
        group_[taken_++] = value;
        if (taken_ < 4) return;
        taken_ = 0;
        const uint8_t c2 = group_[2], c3 = group_[3];
        // Of all values taken, only the pad marker has bit 0x80 set: padding in the third place
        // leaves one byte, in the fourth place two. "TQ==" gives 19, 16, 254, 254 and the single
        // byte (19 << 2) | (16 >> 4) = 0x4D. Padding in the first two places still yields three
        // bytes.
        writeBytes(group_[0], group_[1], c2, c3, (c2 & 0x80) ? 1 : (c3 & 0x80) ? 2 : 3);
    }

    // Writes all three bytes but advances only by count, so bytes past count are overwritten by
    // the next group; the casts drop bits shifted above eight.
    void writeBytes(uint8_t c0, uint8_t c1, uint8_t c2, uint8_t c3, ZelIndex count) {
        uint8_t *out = output_ + outputLength_;
        out[0] = static_cast<uint8_t>((c0 << 2) | ((c1 & 0x30) >> 4));
        out[1] = static_cast<uint8_t>((c1 << 4) | ((c2 & 0x3C) >> 2));
        // Masking c3 keeps the pad marker's high bits out, and c2's high bits fall out of the byte
        // when it is shifted by six.
        out[2] = static_cast<uint8_t>((c3 & 0x3F) | (c2 << 6));
        outputLength_ += count;
    }

    bool flush() {
        if (outputLength_ == 0) return true;
        // The length is cleared before appending, so a failed append also drops what was buffered.
        const ZelIndex length = std::exchange(outputLength_, 0);
        return ZelDataAppendBytes(data_, output_, length);
    }

    ZelMutableDataRef data_;
    uint8_t group_[4] = {};
    // Between calls this ranges from 0 to 3 and counts the values of the current group held in
    // group_.
    int taken_ = 0;
    ZelIndex outputLength_ = 0;
    uint8_t output_[kOutputSize];
};

/* Feeds the string's units in place when the string keeps them as ASCII or UTF-16, else in
 * chunks copied out of it. */
bool feedUnits(Base64Decoder &decoder, ZelStringRef string) {
    // Units that can be read in place need no copy. Otherwise fixed-size chunks are copied out,
    // and the decoder carries any partial group from one chunk to the next.
    const ZelIndex length = ZelStringGetLength(string);
    if (const uint8_t *ascii = _ZelStringGetASCIIPtr(string)) return decoder.feed(ascii, length);
    if (const ZelUniChar *units = ZelStringGetCharactersPtr(string))
        return decoder.feed(units, length);
    ZelUniChar chunk[__kZelStringInlineBufferLength * 16];
    const ZelIndex chunkLength = sizeof chunk / sizeof chunk[0];
    for (ZelIndex location = 0; location < length; location += chunkLength) {
        const ZelIndex count = std::min(chunkLength, length - location);
        ZelStringGetCharacters(string, ZelRangeMake(location, count), chunk);
        if (!decoder.feed(chunk, count)) return false;
    }
    return true;
}

} // namespace

/* ---- CRC-16 ----------------------------------------------------------------------------- */

uint16_t ZelCrc16Start(void) { return 0xFFFF; }

// Feeding bytes one by one between ZelCrc16Start and ZelCrc16End gives the same value as
// ZelDataCalcCrc16 over those bytes.
uint16_t ZelCrc16CalcByte(uint16_t crc, uint8_t byte) { return crcStep(crc, byte); }

// The final complement: the start value 0xFFFF ends as 0 when no byte is fed.
uint16_t ZelCrc16End(uint16_t crc) { return static_cast<uint16_t>(~crc); }

// Start and end are left to the caller, so one CRC can be built over several calls before
// ZelCrc16End.
uint16_t kov::crc16Update(uint16_t crc, const uint8_t *bytes, ZelIndex count) {
    return count > 0 ? crcOfBytes(crc, bytes, count) : crc;
}

uint16_t ZelDataCalcCrc16(ZelDataRef data, ZelRange range) {
    KOV_REQUIRE(_ZelTypeCheckValid(data, ZelDataGetTypeID()), 0);
    // A range of length zero or less is not checked against the data. It yields ~0xFFFF, which is
    // 0, the same value a failed requirement returns.
    KOV_REQUIRE(range.length <= 0 || ZelRangeIsWithin(range, ZelDataGetLength(data)), 0);
    uint16_t crc = ZelCrc16Start();
    if (range.length > 0)
        crc = crcOfBytes(crc, ZelDataGetBytePtr(data) + range.location, range.length);
    return ZelCrc16End(crc);
}

/* ---- Base64 ----------------------------------------------------------------------------- */

ZelMutableStringRef ZelDataCreateBase64String(ZelDataRef data) {
    KOV_REQUIRE(_ZelTypeCheckValid(data, ZelDataGetTypeID()), nullptr);
    kov::Ref<ZelMutableStringRef> result(ZelStringCreateMutable(nullptr, 0));
    if (!result) return nullptr;
    /* Whole groups per chunk, so that only the last chunk can end in padding. */
    constexpr ZelIndex chunkBytes = kTextChunk / 4 * 3;
    // Chunks of 3072 bytes encode to exactly 4096 characters, the size of text.
    uint8_t text[kTextChunk];
    const uint8_t *bytes = ZelDataGetBytePtr(data);
    // Empty data skips the loop and yields an empty string.
    for (ZelIndex remaining = ZelDataGetLength(data); remaining > 0;) {
        const ZelIndex count = std::min(remaining, chunkBytes);
        const ZelIndex textLength = encodeBase64(bytes, count, text);
        // release() below is reached only after every chunk has been appended; a failed append
        // returns nullptr instead.
        if (!ZelStringAppendASCIIBytes(result.get(), text, textLength)) return nullptr;
        bytes += count;
        remaining -= count;
    }
    return result.release();
}

ZelMutableDataRef ZelDataCreateWithBase64String(ZelStringRef string) {
    KOV_REQUIRE(_ZelTypeCheckValid(string, ZelStringGetTypeID()), nullptr);
    kov::Ref<ZelMutableDataRef> result(ZelDataCreateMutable(nullptr, 0));
    if (!result) return nullptr;
    Base64Decoder decoder(result.get());
    // Decoding itself cannot fail. nullptr comes only from an append into result that fails,
    // either while feeding or in the final flush.
    if (!feedUnits(decoder, string) || !decoder.finish()) return nullptr;
    return result.release();
}

/* ---- Hexadecimal text ------------------------------------------------------------------- */

ZelMutableStringRef ZelDataCreateHexString(ZelDataRef data) {
    KOV_REQUIRE(_ZelTypeCheckValid(data, ZelDataGetTypeID()), nullptr);
    kov::Ref<ZelMutableStringRef> result(ZelStringCreateMutable(nullptr, 0));
    if (!result) return nullptr;
    uint8_t text[kTextChunk];
    const uint8_t *bytes = ZelDataGetBytePtr(data);
    for (ZelIndex remaining = ZelDataGetLength(data); remaining > 0;) {
        // At most 2048 bytes per chunk, at two digits each, fill the 4096 bytes of text; empty
        // data gives an empty string.
        const ZelIndex count = std::min(remaining, kTextChunk / 2);
        uint8_t *out = text;
        for (ZelIndex i = 0; i < count; i++)
            out = writeHexByte(out, bytes[i]);
        if (!ZelStringAppendASCIIBytes(result.get(), text, out - text)) return nullptr;
        bytes += count;
        remaining -= count;
    }
    return result.release();
}

// Lines of up to sixteen bytes: the offset through "%p:", then a space and two digits for each
// byte. Twenty bytes give a full line of sixteen and a line of four, and empty data gives an empty
// string.
ZelMutableStringRef ZelDataCreateHexDumpString(ZelDataRef data) {
    KOV_REQUIRE(_ZelTypeCheckValid(data, ZelDataGetTypeID()), nullptr);
    kov::Ref<ZelMutableStringRef> result(ZelStringCreateMutable(nullptr, 0));
    if (!result) return nullptr;
    constexpr ZelIndex bytesPerLine = 16;
    const uint8_t *bytes = ZelDataGetBytePtr(data);
    const ZelIndex length = ZelDataGetLength(data);
    for (ZelIndex offset = 0; offset < length; offset += bytesPerLine) {
        /* The offset goes through the runtime's "%p", so dumps read like its own. */
        const void *offsetAsPointer =
            reinterpret_cast<const void *>(static_cast<uintptr_t>(offset));
        if (!ZelStringAppendFormat(result.get(), ZelSTR("%p:"), offsetAsPointer)) return nullptr;
        // 48 bytes for sixteen " XX" entries, plus one for the newline.
        uint8_t line[bytesPerLine * 3 + 1];
        uint8_t *out = line;
        const ZelIndex end = std::min(length, offset + bytesPerLine);
        for (ZelIndex i = offset; i < end; i++) {
            *out++ = ' ';
            out = writeHexByte(out, bytes[i]);
        }
        // Newlines go only between lines, so the dump has no trailing newline.
        if (end < length) *out++ = '\n';
        if (!ZelStringAppendASCIIBytes(result.get(), line, out - line)) return nullptr;
    }
    return result.release();
}

/*
 * What the library adds to data: the CRC-16, Base64 and hexadecimal text.
 *
 * The CRC of a range must be the CRC taken byte at a time and a plain bitwise X-25 CRC, and a
 * block followed by its CRC must give the magic value. Base64 text (the input read as Latin-1,
 * as UTF-16 and as UTF-8 when it is UTF-8) must decode as a plain reading of the decoding rules
 * does, unit by unit; what it decodes to must encode to text that decodes to the same bytes, and
 * the input's bytes themselves must come back from their own Base64 text. Hexadecimal text is
 * two upper-case digits per byte.
 */
#include "FuzzSupport.h"
#include "ReferenceCrc.h"

using namespace fuzz;

namespace {

void checkCrc(Input &input, const uint8_t *bytes, size_t size) {
    Owned<ZelDataRef> data = dataOf(bytes, size);
    const size_t location = size ? input.below(size + 1) : 0;
    const size_t length = input.below(size - location + 1);
    uint16_t register_ = ZelCrc16Start();
    for (size_t i = location; i < location + length; i++)
        register_ = ZelCrc16CalcByte(register_, bytes[i]);
    const uint16_t crc = ZelDataCalcCrc16(
        data, ZelRangeMake(static_cast<ZelIndex>(location), static_cast<ZelIndex>(length)));
    FUZZ_CHECK(length == 0 ? crc == 0 : crc == ZelCrc16End(register_));
    FUZZ_CHECK(length == 0 || crc == bitwiseCrc(bytes + location, length));

    Bytes block(bytes + location, bytes + location + length);
    const uint16_t whole = bitwiseCrc(block.data(), block.size());
    block.push_back(static_cast<uint8_t>(whole));
    block.push_back(static_cast<uint8_t>(whole >> 8));
    Owned<ZelDataRef> sealed = dataOf(block.data(), block.size());
    FUZZ_CHECK(ZelDataCalcCrc16(sealed, ZelRangeMake(0, static_cast<ZelIndex>(block.size()))) ==
               kZelCrc16Magic);
}

/* The decoding rules read plainly: alphabet characters count 0 to 63 and '=' counts 254 in the
 * byte formulas; every other unit is skipped. A group of four gives 1 byte when its third is
 * '=', else 2 when its fourth is, else 3; an incomplete last group gives nothing. */
Bytes decodePlainly(const std::vector<uint16_t> &units) {
    static const std::string alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    uint8_t group[4];
    int taken = 0;
    for (uint16_t unit : units) {
        uint8_t value;
        if (unit == '=') {
            value = 254;
        } else {
            const size_t found = unit < 0x80 ? alphabet.find(static_cast<char>(unit)) : std::string::npos;
            if (found == std::string::npos) continue;
            value = static_cast<uint8_t>(found);
        }
        group[taken++] = value;
        if (taken < 4) continue;
        taken = 0;
        const uint8_t decoded[3] = {
            static_cast<uint8_t>((group[0] << 2) | ((group[1] & 0x30) >> 4)),
            static_cast<uint8_t>((group[1] << 4) | ((group[2] & 0x3C) >> 2)),
            static_cast<uint8_t>((group[3] & 0x3F) | (group[2] << 6))};
        const int count = group[2] == 254 ? 1 : group[3] == 254 ? 2 : 3;
        out.insert(out.end(), decoded, decoded + count);
    }
    return out;
}

Bytes decodeBase64(ZelStringRef string) {
    Owned<ZelMutableDataRef> data(ZelDataCreateWithBase64String(string));
    FUZZ_CHECK(data);
    return bytesOf(data);
}

Bytes encodeThenDecode(const Bytes &bytes) {
    Owned<ZelDataRef> data = dataOf(bytes.data(), bytes.size());
    Owned<ZelMutableStringRef> text(ZelDataCreateBase64String(data));
    FUZZ_CHECK(text);
    FUZZ_CHECK(ZelStringGetLength(text) == static_cast<ZelIndex>((bytes.size() + 2) / 3 * 4));
    return decodeBase64(text);
}

void checkBase64(ZelStringRef string) {
    const Bytes decoded = decodeBase64(string);
    FUZZ_CHECK(decoded == decodePlainly(unitsOf(string)));
    FUZZ_CHECK(encodeThenDecode(decoded) == decoded);
}

void checkHex(const uint8_t *bytes, size_t size) {
    Owned<ZelDataRef> data = dataOf(bytes, size);
    Owned<ZelMutableStringRef> hex(ZelDataCreateHexString(data));
    FUZZ_CHECK(hex);
    const std::vector<uint16_t> units = unitsOf(hex);
    FUZZ_CHECK(units.size() == 2 * size);
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < size; i++)
        FUZZ_CHECK(units[2 * i] == digits[bytes[i] >> 4] && units[2 * i + 1] == digits[bytes[i] & 15]);
    Owned<ZelMutableStringRef> dump(ZelDataCreateHexDumpString(data));
    FUZZ_CHECK(dump);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    initialize();
    Input input(data, size);
    checkCrc(input, data, size);

    const auto length = static_cast<ZelIndex>(size);
    Owned<ZelStringRef> latin1(
        ZelStringCreateWithBytes(nullptr, data, length, kZelStringEncodingISOLatin1));
    FUZZ_CHECK(latin1);
    checkBase64(latin1);
    Owned<ZelStringRef> wide(
        ZelStringCreateWithBytes(nullptr, data, length & ~ZelIndex{1}, kZelStringEncodingUTF16));
    FUZZ_CHECK(wide);
    checkBase64(wide);
    Owned<ZelStringRef> utf8(ZelStringCreateWithBytes(nullptr, data, length, kZelStringEncodingUTF8));
    if (utf8) checkBase64(utf8);

    FUZZ_CHECK(encodeThenDecode(Bytes(data, data + size)) == Bytes(data, data + size));
    checkHex(data, size);
    return 0;
}

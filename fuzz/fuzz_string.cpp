/*
 * Strings from UTF-8 bytes (ZelStringCreateWithBytes, ZelStringCreateWithCString) against a
 * plain UTF-8 decoder: a string is made exactly when the bytes are valid UTF-8 (no overlong
 * form, surrogate, code point above U+10FFFF, cut sequence or stray continuation byte), and it
 * then holds the UTF-16 units of their code points and gives the same bytes back as UTF-8, in
 * place and as a copy. The same units made as UTF-16 must make an equal string. The library's
 * C string copy (KovStringCreateCStringCopy) and HTML escaping are checked on every string made.
 */
#include "FuzzSupport.h"

using namespace fuzz;

namespace {

/* The UTF-16 units of valid UTF-8, or false. */
bool decodePlainly(const uint8_t *bytes, size_t size, std::vector<uint16_t> &units) {
    for (size_t i = 0; i < size;) {
        const uint8_t lead = bytes[i];
        size_t count;
        uint32_t value, least;
        if (lead < 0x80) {
            count = 1, value = lead, least = 0;
        } else if ((lead & 0xE0) == 0xC0) {
            count = 2, value = lead & 0x1F, least = 0x80;
        } else if ((lead & 0xF0) == 0xE0) {
            count = 3, value = lead & 0x0F, least = 0x800;
        } else if ((lead & 0xF8) == 0xF0) {
            count = 4, value = lead & 0x07, least = 0x10000;
        } else {
            return false;
        }
        if (size - i < count) return false;
        for (size_t k = 1; k < count; k++) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            value = (value << 6) | (bytes[i + k] & 0x3F);
        }
        if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
            return false;
        if (value >= 0x10000) {
            units.push_back(static_cast<uint16_t>(0xD800 + ((value - 0x10000) >> 10)));
            units.push_back(static_cast<uint16_t>(0xDC00 + ((value - 0x10000) & 0x3FF)));
        } else {
            units.push_back(static_cast<uint16_t>(value));
        }
        i += count;
    }
    return true;
}

Bytes utf8Of(ZelStringRef string) {
    Owned<ZelDataRef> data(
        ZelStringCreateExternalRepresentation(nullptr, string, kZelStringEncodingUTF8, 0));
    FUZZ_CHECK(data);
    return bytesOf(data);
}

std::string escapedPlainly(const std::vector<uint16_t> &units) {
    std::string out;
    for (uint16_t unit : units) {
        if (unit == '<')
            out += "&lt;";
        else if (unit == '>')
            out += "&gt;";
        else if (unit == '&')
            out += "&amp;";
        else if (unit >= 0x20 && unit <= 0x7E)
            out += static_cast<char>(unit);
        else
            out += "&#" + std::to_string(unit) + ";";
    }
    return out;
}

/* What every string made from the input must do. */
void checkString(ZelStringRef string, const std::vector<uint16_t> &units, const Bytes &utf8) {
    FUZZ_CHECK(unitsOf(string) == units);
    FUZZ_CHECK(utf8Of(string) == utf8);
    const bool hasNul = std::find(utf8.begin(), utf8.end(), 0) != utf8.end();
    if (const char *inPlace = ZelStringGetCStringPtr(string, kZelStringEncodingUTF8))
        FUZZ_CHECK(hasNul || (std::strlen(inPlace) == utf8.size() &&
                              std::equal(utf8.begin(), utf8.end(), reinterpret_cast<const uint8_t *>(inPlace))));
    std::vector<char> buffer(utf8.size() + 1);
    FUZZ_CHECK(ZelStringGetCString(string, buffer.data(), static_cast<ZelIndex>(buffer.size()),
                                   kZelStringEncodingUTF8));
    FUZZ_CHECK(std::equal(utf8.begin(), utf8.end(), reinterpret_cast<const uint8_t *>(buffer.data())) &&
               buffer.back() == 0);
    if (!utf8.empty())
        FUZZ_CHECK(!ZelStringGetCString(string, buffer.data(),
                                        static_cast<ZelIndex>(utf8.size()), kZelStringEncodingUTF8));

    Owned<ZelStringRef> copy(KovStringCreateCStringCopy(nullptr, string));
    FUZZ_CHECK(copy);
    const char *copied = ZelStringGetCStringPtr(copy, kZelStringEncodingUTF8);
    FUZZ_CHECK(copied);
    FUZZ_CHECK(hasNul || ZelEqual(copy, string));
    FUZZ_CHECK(hasNul ||
               (std::strlen(copied) == utf8.size() && std::equal(utf8.begin(), utf8.end(), reinterpret_cast<const uint8_t *>(copied))));

    Owned<ZelMutableStringRef> escaped(ZelStringCreateStringByAddingHTMLEscapes(string));
    FUZZ_CHECK(escaped);
    const std::string expected = escapedPlainly(units);
    FUZZ_CHECK(utf8Of(escaped) == Bytes(expected.begin(), expected.end()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    initialize();
    const Bytes input(data, data + size);
    std::vector<uint16_t> units;
    const bool valid = decodePlainly(data, size, units);
    Owned<ZelStringRef> string(
        ZelStringCreateWithBytes(nullptr, data, static_cast<ZelIndex>(size), kZelStringEncodingUTF8));
    FUZZ_CHECK(static_cast<bool>(string) == valid);

    /* The C string of the input is its bytes up to the first NUL. */
    const std::string cString(input.begin(), std::find(input.begin(), input.end(), 0));
    std::vector<uint16_t> cUnits;
    const bool cValid =
        decodePlainly(reinterpret_cast<const uint8_t *>(cString.data()), cString.size(), cUnits);
    Owned<ZelStringRef> fromCString(
        ZelStringCreateWithCString(nullptr, cString.c_str(), kZelStringEncodingUTF8));
    FUZZ_CHECK(static_cast<bool>(fromCString) == cValid);
    if (fromCString) checkString(fromCString, cUnits, Bytes(cString.begin(), cString.end()));

    Owned<ZelStringRef> latin1(ZelStringCreateWithBytes(nullptr, data, static_cast<ZelIndex>(size),
                                                        kZelStringEncodingISOLatin1));
    FUZZ_CHECK(latin1 && unitsOf(latin1) == std::vector<uint16_t>(input.begin(), input.end()));
    if (!string) return 0;

    checkString(string, units, input);
    Owned<ZelStringRef> wide(ZelStringCreateWithCharacters(nullptr, units.data(),
                                                           static_cast<ZelIndex>(units.size())));
    FUZZ_CHECK(wide && ZelEqual(wide, string) && ZelHash(wide) == ZelHash(string));
    checkString(wide, units, input);
    return 0;
}

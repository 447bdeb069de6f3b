/*
 * ZelString_Kov: a string copy whose UTF-8 C string can be read in place, and HTML escaping.
 */
#define KOV_FILE "src/ZelString_Kov"

#include "ZelString_Kov.h"

#include "KovInternal.h"

#include <cstdio>
#include <cstring>
#include <limits>

namespace {

/* A new string over a UTF-8 copy of string's text, the copy owned by the new string. */
ZelStringRef createOverCStringCopy(ZelAllocatorRef allocator, ZelStringRef string,
                                   ZelStringEncoding encoding) {
    if (!allocator) allocator = kZelAllocatorSystemDefault;
    const ZelIndex maximum =
        ZelStringGetMaximumSizeForEncoding(ZelStringGetLength(string), encoding);
    if (maximum < 0 || maximum == std::numeric_limits<ZelIndex>::max()) return nullptr;
    const ZelIndex size = maximum + 1;
    char *buffer = static_cast<char *>(ZelAllocatorAllocate(allocator, size));
    if (!buffer) return nullptr;
    /* A failed conversion leaves the buffer undefined, not even terminated. */
    ZelStringRef result = nullptr;
    if (ZelStringGetCString(string, buffer, size, encoding))
        result = ZelStringCreateWithCStringNoCopy(allocator, buffer, encoding, allocator);
    if (!result) ZelAllocatorDeallocate(allocator, buffer);
    return result;
}

/* Escapes are built in a stack buffer and appended in runs; the longest is "&#65535;". */
constexpr ZelIndex kTextSize = 1024;
constexpr ZelIndex kLongestEscape = 8;

ZelIndex writeLiteral(uint8_t *text, const char *literal) {
    const size_t length = std::strlen(literal);
    std::memcpy(text, literal, length);
    return static_cast<ZelIndex>(length);
}

/* Writes the escaped form of one unit (room for kLongestEscape + 1 bytes); returns its length. */
ZelIndex writeEscaped(uint8_t *text, ZelUniChar unit) {
    switch (unit) {
    case '<':
        return writeLiteral(text, "&lt;");
    case '>':
        return writeLiteral(text, "&gt;");
    case '&':
        return writeLiteral(text, "&amp;");
    default:
        break;
    }
    if (unit >= 0x20 && unit <= 0x7E) {
        text[0] = static_cast<uint8_t>(unit);
        return 1;
    }
    return std::snprintf(reinterpret_cast<char *>(text), kLongestEscape + 1, "&#%d;", unit);
}

} // namespace

ZelStringRef KovStringCreateCStringCopy(ZelAllocatorRef allocator, ZelStringRef string) {
    KOV_REQUIRE(_ZelTypeCheckValid(string, ZelStringGetTypeID()), nullptr);
    const ZelStringEncoding encoding = kZelStringEncodingUTF8;
    kov::Ref<ZelStringRef> copy(ZelStringGetCStringPtr(string, encoding)
                                    ? static_cast<ZelStringRef>(ZelRetain(string))
                                    : createOverCStringCopy(allocator, string, encoding));
    const ZelStringRef result = copy.get();
    if (!result) return nullptr;
    KOV_REQUIRE(ZelStringGetCStringPtr(result, encoding) != NULL, nullptr);
    return copy.release();
}

ZelMutableStringRef ZelStringCreateStringByAddingHTMLEscapes(ZelStringRef string) {
    KOV_REQUIRE(_ZelTypeCheckValid(string, ZelStringGetTypeID()), nullptr);
    kov::Ref<ZelMutableStringRef> result(ZelStringCreateMutable(nullptr, 0));
    if (!result) return nullptr;
    const ZelIndex length = ZelStringGetLength(string);
    ZelStringInlineBuffer units;
    ZelStringInitInlineBuffer(string, &units, ZelRangeMake(0, length));
    uint8_t text[kTextSize];
    ZelIndex used = 0;
    for (ZelIndex i = 0; i < length; i++) {
        if (used > kTextSize - (kLongestEscape + 1)) {
            if (!ZelStringAppendASCIIBytes(result.get(), text, used)) return nullptr;
            used = 0;
        }
        used += writeEscaped(text + used, ZelStringGetCharacterFromInlineBuffer(&units, i));
    }
    if (used > 0 && !ZelStringAppendASCIIBytes(result.get(), text, used)) return nullptr;
    return result.release();
}

/*
 * Filters.cpp: which headers and header sets the output shows.
 */
#include "Filters.h"

#include <Zel/Zel.h>

#include <cctype>
#include <cstdlib>

namespace rivarudazo {
namespace {

/* A number 0..0xFFFF in hexadecimal with 0x (or 0X) or in decimal, the whole of text. */
std::optional<uint16_t> parseNumber(const std::string &text) {
    // Only text longer than the prefix counts as hex, so "0x" alone is read as decimal digits and
    // refused.
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // Six digits at most keeps strtoul far from overflowing unsigned long, and every digit is
    // checked before it is read. The range check below then refuses "70000" and "0x10000".
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    for (const char c : digits)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c))
                  : std::isdigit(static_cast<unsigned char>(c))))
            return std::nullopt;
    const unsigned long value = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
    if (value > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(value);
}

} // namespace

std::optional<MaskedValue> parseMaskedValue(const std::string &text) {
    const size_t slash = text.find('/');
    const std::optional<uint16_t> value = parseNumber(text.substr(0, slash));
    // Without a slash the mask is 0xFFFF, an exact match. "0x10/0xF0" gives value 0x10 and mask
    // 0xF0, so 0x1F passes (0x1F & 0xF0 == 0x10) and 0x20 does not. "a/b/c" fails because "b/c" is
    // not a number.
    const std::optional<uint16_t> mask = slash == std::string::npos
                                             ? std::optional<uint16_t>(0xFFFF)
                                             : parseNumber(text.substr(slash + 1));
    if (!value || !mask) return std::nullopt;
    return MaskedValue{*value, *mask};
}

bool Filters::passesHeaderFilters(KovTarnHeaderRef header) const {
    // A header is a datagram exactly when its version is the datagram version. Under kPacket any
    // other version passes, and under kDatagram only that one.
    if (kind != kAny &&
        (KovTarnHeaderGetVersion(header) == kKovTarnHeaderVersionDatagram) != (kind == kDatagram))
        return false;
    // A mask of 0 passes every value, so an unset filter among these three never rejects.
    return source.passes(static_cast<uint16_t>(KovTarnHeaderGetSourceAddress(header))) &&
           destination.passes(static_cast<uint16_t>(KovTarnHeaderGetDestinationAddress(header))) &&
           command.passes(static_cast<uint16_t>(KovTarnHeaderGetCommand(header)));
}

} // namespace rivarudazo

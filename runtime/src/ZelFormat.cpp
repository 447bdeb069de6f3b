/*
 * The format engine behind ZelStringCreateWithFormat, ZelStringAppendFormat and ZelLog: printf's
 * conversions plus %@. Integers are written here; floating-point values go through snprintf so
 * that they match the C library digit for digit. Output goes into the string in runs: literal
 * text between directives, padding, sign and digits each take one append.
 */
#include "ZelFormat.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

using namespace zel::strings;

// Appends printf-style output, plus %@ for objects, to an existing mutable string.
// zel::appendFormat copies the argument list, runs an Engine over the format text (bytes or UTF-16
// units), and on failure rolls the string back to a mark taken before any output. Engine::run
// alternates literal runs with directives. parse fills a Directive with flags, width, precision, a
// Length for the h, hh, l, ll, z, j, t or L modifier, and the conversion character, reading any
// '*' arguments in order; convert then reads the argument that the conversion and Length select.
// Integers, characters, C strings and objects are laid out here through padded, and floating-point
// directives are rebuilt into a C format for snprintf.
enum class Length { None, Char, Short, Long, LongLong, Size, Max, PtrDiff, LongDouble };

// One parsed directive; the five booleans are the '-', '+', ' ', '#' and '0' flags.
struct Directive {
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;
    // Never negative; a negative '*' width becomes the '-' flag instead.
    int width = 0;
    int precision = -1; /* -1: none given */
    Length length = Length::None;
    char conversion = 0;
};

/* Room for the common floating-point results; longer ones take a buffer from the allocator. */
constexpr size_t kNumberBufferSize = 320;

/* The length of bytes cut at size without a UTF-8 sequence cut in two. */
ZelIndex wholeSequences(const uint8_t *bytes, ZelIndex size) {
    ZelIndex lead = size;
    while (lead > 0 && size - lead < 4 && (bytes[lead - 1] & 0xC0) == 0x80)
        lead--;
    if (lead == 0) return size;
    const uint8_t first = bytes[lead - 1];
    const ZelIndex expected = first >= 0xF0 ? 4 : first >= 0xE0 ? 3 : first >= 0xC0 ? 2 : 1;
    return size - (lead - 1) < expected ? lead - 1 : size;
}

// Holds the destination, its length when formatting began (start_), and a pointer to the argument
// list, so that every helper advances the same va_list.
class Engine {
public:
    Engine(ZelMutableStringRef string, va_list *arguments)
        : string_(string), start_(length(string)), arguments_(arguments) {}

    // A Text carries either UTF-16 units or bytes; the ascii flag lets bytes be appended without
    // UTF-8 decoding.
    bool run(const Text &text) {
        if (text.units) return run(text.units, text.count, false);
        return run(text.bytes, text.count, text.ascii);
    }

private:
    // Example: "a%5db" appends "a", parses "5d" and converts it, then appends "b". Each literal
    // run before a '%' takes a single append.
    template <typename Unit> bool run(const Unit *text, ZelIndex count, bool ascii) {
        for (ZelIndex position = 0; position < count;) {
            ZelIndex end = position;
            while (end < count && text[end] != '%')
                end++;
            if (!appendLiteral(text + position, end - position, ascii)) return false;
            if (end == count) break;
            Directive directive;
            position = end + 1;
            // An incomplete directive is copied out as literal text from the '%' up to where
            // parsing stopped, and position resumes there, so a non-ASCII character starts the
            // next literal run.
            const bool complete = parse(text, count, &position, &directive);
            const bool done = complete ? convert(directive, text + end, position - end, ascii)
                                       : appendLiteral(text + end, position - end, ascii);
            if (!done) return false;
        }
        return true;
    }

    bool appendLiteral(const uint8_t *bytes, ZelIndex count, bool ascii) {
        if (ascii) return appendASCII(string_, reinterpret_cast<const char *>(bytes), count);
        return appendUTF8(string_, bytes, count);
    }

    // The ascii flag has no meaning for units.
    bool appendLiteral(const ZelUniChar *units, ZelIndex count, bool) {
        return appendUnits(string_, units, count);
    }

    /* Reads flags, width, precision, length and conversion; false when there is no conversion. */
    template <typename Unit>
    bool parse(const Unit *text, ZelIndex count, ZelIndex *position, Directive *directive) {
        ZelIndex at = parseFlags(text, count, *position, directive);
        long long width = 0;
        at = parseCount(text, count, at, &width);
        directive->left = directive->left || width < 0; /* a negative '*' width */
        directive->width = clamped(width < 0 ? -width : width);
        if (at < count && text[at] == '.') {
            long long precision = 0;
            at = parseCount(text, count, at + 1, &precision);
            // A negative '*' precision counts as none, as in C printf; a '.' with no digits gives
            // 0.
            directive->precision = precision < 0 ? -1 : clamped(precision);
        }
        at = parseLength(text, count, at, directive);
        /* A character outside ASCII is no conversion; it stays with the text that follows. */
        if (at >= count || text[at] >= 0x80) {
            *position = at;
            return false;
        }
        directive->conversion = static_cast<char>(text[at]);
        *position = at + 1;
        return true;
    }

    template <typename Unit>
    static ZelIndex parseFlags(const Unit *text, ZelIndex count, ZelIndex at,
                               Directive *directive) {
        // Flags may repeat and may come in any order.
        for (; at < count; at++) {
            switch (text[at]) {
            case '-':
                directive->left = true;
                break;
            case '+':
                directive->plus = true;
                break;
            case ' ':
                directive->space = true;
                break;
            case '#':
                directive->alternate = true;
                break;
            case '0':
                directive->zero = true;
                break;
            default:
                return at;
            }
        }
        return at;
    }

    /* A width or precision: '*' takes an int argument, digits are read up to INT_MAX. */
    template <typename Unit>
    ZelIndex parseCount(const Unit *text, ZelIndex count, ZelIndex at, long long *value) {
        // A '*' argument is read here, before the conversion's own argument, in the order the
        // arguments were passed.
        if (at < count && text[at] == '*') {
            *value = va_arg(*arguments_, int);
            return at + 1;
        }
        for (; at < count && text[at] >= '0' && text[at] <= '9'; at++)
            *value = std::min<long long>(*value * 10 + (text[at] - '0'), INT_MAX);
        return at;
    }

    // Caps only from above; the callers pass values that are not negative.
    static int clamped(long long value) {
        return static_cast<int>(std::min<long long>(value, INT_MAX));
    }

    template <typename Unit>
    static ZelIndex parseLength(const Unit *text, ZelIndex count, ZelIndex at,
                                Directive *directive) {
        if (at >= count) return at;
        // hh and ll are the only two-letter lengths; for z, j, t and L a repeated letter is not
        // consumed. Example: "hhd" sets Char and advances by 2.
        const bool doubled = at + 1 < count && text[at + 1] == text[at];
        switch (text[at]) {
        case 'h':
            directive->length = doubled ? Length::Char : Length::Short;
            return at + (doubled ? 2 : 1);
        case 'l':
            directive->length = doubled ? Length::LongLong : Length::Long;
            return at + (doubled ? 2 : 1);
        case 'z':
            directive->length = Length::Size;
            return at + 1;
        case 'j':
            directive->length = Length::Max;
            return at + 1;
        case 't':
            directive->length = Length::PtrDiff;
            return at + 1;
        case 'L':
            directive->length = Length::LongDouble;
            return at + 1;
        default:
            return at;
        }
    }

    /* An unknown conversion is copied through as it stands and takes no argument. */
    template <typename Unit>
    bool convert(const Directive &directive, const Unit *text, ZelIndex count, bool ascii) {
        switch (directive.conversion) {
        case 'd':
        case 'i':
            return signedInteger(directive);
        case 'u':
        case 'o':
        case 'x':
        case 'X':
            // The unsigned conversions share one path; writeDigits picks the base from the
            // conversion character.
            return integer(directive, unsignedArgument(directive.length), false);
        case 'p':
            // The pointer is read as void * and printed through the integer path, which gives it
            // the "0x" prefix.
            return integer(directive, reinterpret_cast<uintptr_t>(va_arg(*arguments_, void *)),
                           false);
        case 'c':
            return character(directive);
        case 's':
            return cString(directive);
        case '@':
            return object(directive);
        case 'e':
        case 'E':
        case 'f':
        case 'F':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            return floatingPoint(directive);
        case '%':
            // "%%" takes no argument, and any width parsed before it is ignored because padded is
            // not used.
            return appendASCII(string_, "%", 1);
        default:
            return appendLiteral(text, count, ascii);
        }
    }

    bool signedInteger(const Directive &directive) {
        const intmax_t value = signedArgument(directive.length);
        // Negating in unsigned arithmetic handles the most negative intmax_t without overflow.
        const uintmax_t magnitude =
            value < 0 ? 0 - static_cast<uintmax_t>(value) : static_cast<uintmax_t>(value);
        return integer(directive, magnitude, value < 0);
    }

    intmax_t signedArgument(Length length) {
        switch (length) {
        case Length::Char:
            // Char and Short arguments arrive promoted to int and are narrowed back, so %hhd of
            // 300 prints 44. An L length on an integer conversion is read as long long.
            return static_cast<signed char>(va_arg(*arguments_, int));
        case Length::Short:
            return static_cast<short>(va_arg(*arguments_, int));
        case Length::Long:
            return va_arg(*arguments_, long);
        case Length::LongLong:
        case Length::LongDouble:
            return va_arg(*arguments_, long long);
        case Length::Size:
            return va_arg(*arguments_, std::make_signed_t<size_t>);
        case Length::Max:
            return va_arg(*arguments_, intmax_t);
        case Length::PtrDiff:
            return va_arg(*arguments_, ptrdiff_t);
        default:
            return va_arg(*arguments_, int);
        }
    }

    uintmax_t unsignedArgument(Length length) {
        switch (length) {
        case Length::Char:
            return static_cast<unsigned char>(va_arg(*arguments_, unsigned));
        case Length::Short:
            // Example: %hu of 70000 prints 4464.
            return static_cast<unsigned short>(va_arg(*arguments_, unsigned));
        case Length::Long:
            return va_arg(*arguments_, unsigned long);
        case Length::LongLong:
        case Length::LongDouble:
            return va_arg(*arguments_, unsigned long long);
        case Length::Size:
            return va_arg(*arguments_, size_t);
        case Length::Max:
            return va_arg(*arguments_, uintmax_t);
        case Length::PtrDiff:
            // A negative ptrdiff_t wraps to its unsigned counterpart.
            return static_cast<std::make_unsigned_t<ptrdiff_t>>(va_arg(*arguments_, ptrdiff_t));
        default:
            return va_arg(*arguments_, unsigned);
        }
    }

    /*
     * Sign or hex prefix, zeros, digits, padded to the width. The precision gives the least
     * number of digits (none for a zero value and precision 0); %#o makes the first digit a 0,
     * %#x prefixes non-zero values, and %p always has "0x" (so a null pointer is "0x0").
     */
    bool integer(const Directive &directive, uintmax_t magnitude, bool negative) {
        // Three characters per byte hold even the octal digits of the largest uintmax_t.
        char digits[3 * sizeof(uintmax_t)];
        char *const end = digits + sizeof digits;
        // A zero value with precision 0 writes no digits, so first equals end and digitCount is 0.
        const char *first = magnitude == 0 && directive.precision == 0
                                ? end
                                : writeDigits(magnitude, directive.conversion, end);
        const ZelIndex digitCount = end - first;
        ZelIndex zeros = directive.precision > digitCount ? directive.precision - digitCount : 0;
        // Example: %#o of 8 writes "10", and one zero makes "010"; %#.3o of 8 already gets a
        // leading zero from the precision and adds none.
        if (directive.conversion == 'o' && directive.alternate && zeros == 0 &&
            (digitCount == 0 || *first != '0'))
            zeros = 1;
        // Holds at most two characters: a sign, or "0x" or "0X".
        char prefix[3];
        const ZelIndex prefixSize = writePrefix(directive, magnitude, negative, prefix);
        const ZelIndex size = prefixSize + zeros + digitCount;
        // The '0' flag turns the padding into zeros after the prefix and is ignored with '-' or a
        // precision. Example: %#08x of 255 has prefix "0x" and digits "ff", size 4, so 4 zeros
        // give "0x0000ff".
        if (directive.zero && !directive.left && directive.precision < 0 && directive.width > size)
            zeros += directive.width - size;
        return padded(directive, prefixSize + zeros + digitCount, [&] {
            return appendASCII(string_, prefix, prefixSize) &&
                   appendRepeatedASCII(string_, '0', zeros) &&
                   appendASCII(string_, first, digitCount);
        });
    }

    static bool isSigned(char conversion) { return conversion == 'd' || conversion == 'i'; }

    /* Writes the digits backwards from end and returns the first. */
    static char *writeDigits(uintmax_t magnitude, char conversion, char *end) {
        // Conversions other than o, u, d and i, including p, use base 16.
        const unsigned base = conversion == 'o'                           ? 8
                              : conversion == 'u' || isSigned(conversion) ? 10
                                                                          : 16;
        const char *alphabet = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
        do {
            *--end = alphabet[magnitude % base];
            magnitude /= base;
        } while (magnitude != 0);
        return end;
    }

    static ZelIndex writePrefix(const Directive &directive, uintmax_t magnitude, bool negative,
                                char *prefix) {
        const char conversion = directive.conversion;
        ZelIndex size = 0;
        // '+' wins when both '+' and ' ' are given; neither applies to unsigned conversions.
        if (negative)
            prefix[size++] = '-';
        else if (isSigned(conversion) && (directive.plus || directive.space))
            prefix[size++] = directive.plus ? '+' : ' ';
        const bool hex = conversion == 'x' || conversion == 'X';
        // %p is always prefixed, even for a null pointer, in lowercase; %#x and %#X only when the
        // value is non-zero.
        if (conversion == 'p' || (hex && directive.alternate && magnitude != 0)) {
            prefix[size++] = '0';
            prefix[size++] = conversion == 'X' ? 'X' : 'x';
        }
        return size;
    }

    /* The int is taken as a byte, and a byte as a Latin-1 character. */
    bool character(const Directive &directive) {
        const ZelUniChar unit = static_cast<unsigned char>(va_arg(*arguments_, int));
        // The width pads around it as a single unit.
        return padded(directive, 1, [&] { return appendUnits(string_, &unit, 1); });
    }

    /* A UTF-8 C string; the precision counts bytes, the width counts units. */
    bool cString(const Directive &directive) {
        const char *text = va_arg(*arguments_, const char *);
        // A NULL pointer prints "(null)" rather than failing.
        if (!text) text = "(null)";
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(text);
        ZelIndex size;
        if (directive.precision < 0) {
            size = static_cast<ZelIndex>(std::strlen(text));
        } else {
            // strnlen stops at the precision, so the text need not be terminated within it; only a
            // cut that lands exactly at the precision is trimmed back. Example: precision 4 over
            // "ab€" (a, b, E2 82 AC) ends inside the euro sign and is trimmed to 2.
            size = static_cast<ZelIndex>(strnlen(text, static_cast<size_t>(directive.precision)));
            if (size == directive.precision) size = wholeSequences(bytes, size);
        }
        // Padding counts units from utf8Length, not bytes.
        return padded(directive, utf8Length(bytes, size),
                      [&] { return appendUTF8(string_, bytes, size); });
    }

    /* A string inserts its own text, NULL "(null)", any other object its description. */
    bool object(const Directive &directive) {
        ZelTypeRef value = va_arg(*arguments_, ZelTypeRef);
        // The six characters of "(null)" are padded like any other field.
        if (!value) return padded(directive, 6, [&] { return appendASCII(string_, "(null)", 6); });
        if (zel::isA(value, kZelStringTypeID))
            return stringField(directive, static_cast<ZelStringRef>(value));
        // The description is owned by the Ref and released after it has been appended; a NULL
        // description fails the directive.
        zel::Ref<ZelStringRef> description(ZelCopyDescription(value));
        return description && stringField(directive, description.get());
    }

    /* The string being formatted into stands for its text before the call. */
    bool stringField(const Directive &directive, ZelStringRef text) {
        ZelIndex count = text == string_ ? start_ : length(text);
        // A precision cuts the field to that many units, taken from the start of the text.
        if (directive.precision >= 0 && directive.precision < count) count = directive.precision;
        return padded(directive, count, [&] { return appendString(string_, text, count); });
    }

    bool floatingPoint(const Directive &directive) {
        // Room for '%', five flags, two INT_MAX-capped numbers, '.', 'L', the conversion and the
        // terminator.
        char format[48];
        char *out = format;
        *out++ = '%';
        if (directive.left) *out++ = '-';
        if (directive.plus) *out++ = '+';
        if (directive.space) *out++ = ' ';
        if (directive.alternate) *out++ = '#';
        if (directive.zero) *out++ = '0';
        if (directive.width > 0) out = writeDecimal(directive.width, out);
        if (directive.precision >= 0) {
            *out++ = '.';
            out = writeDecimal(directive.precision, out);
        }
        // L is passed on and the argument read as long double; any other length is dropped, since
        // float arguments arrive as double.
        if (directive.length == Length::LongDouble) *out++ = 'L';
        *out++ = directive.conversion;
        *out = '\0';
        if (directive.length == Length::LongDouble)
            return printNumber(format, va_arg(*arguments_, long double));
        return printNumber(format, va_arg(*arguments_, double));
    }

    /* The digits of a value 0 to INT_MAX at out, without the cost of a formatted print; returns
     * the end. */
    static char *writeDecimal(int value, char *out) {
        char digits[3 * sizeof(int)];
        char *const end = digits + sizeof digits;
        char *first = end;
        do {
            *--first = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        return std::copy(first, end, out);
    }

    template <typename Number> bool printNumber(const char *format, Number value) {
        char buffer[kNumberBufferSize];
        // snprintf returns the full length it needed, so a result at or above the buffer size
        // means the output was cut. Example: %400f needs at least 400 characters, so it is printed
        // again into an allocated buffer of size + 1.
        const int size = std::snprintf(buffer, sizeof buffer, format, value);
        if (size < 0) return false;
        if (static_cast<size_t>(size) < sizeof buffer) return appendASCII(string_, buffer, size);
        ZelAllocatorRef allocator = ZelGetAllocator(string_);
        char *large = static_cast<char *>(ZelAllocatorAllocate(allocator, ZelIndex(size) + 1));
        if (!large) return false;
        // The same format and value print the same length again, so the return value is not
        // checked.
        std::snprintf(large, static_cast<size_t>(size) + 1, format, value);
        const bool appended = appendASCII(string_, large, size);
        ZelAllocatorDeallocate(allocator, large);
        return appended;
    }

    /* Spaces before the field, or after it for the '-' flag, up to the width in units. */
    template <typename Body> bool padded(const Directive &directive, ZelIndex size, Body body) {
        // Example: width 5 over a field of size 2 gives 3 spaces before it, or after it with '-'.
        const ZelIndex padding = directive.width > size ? directive.width - size : 0;
        if (!directive.left && !appendRepeatedASCII(string_, ' ', padding)) return false;
        if (!body()) return false;
        return !directive.left || appendRepeatedASCII(string_, ' ', padding);
    }

    ZelMutableStringRef string_;
    ZelIndex start_;
    // A pointer to appendFormat's own copy, so each va_arg here advances the one list that
    // appendFormat ends.
    va_list *arguments_;
};

} // namespace

// On failure the string is cut back to its mark, so the caller sees either all of the output or
// none of it.
bool zel::appendFormat(ZelMutableStringRef string, ZelStringRef format, va_list arguments) {
    /* A string formatted into itself would move under the engine's feet. */
    zel::Ref<ZelStringRef> copy(
        format == string ? ZelStringCreateCopy(ZelGetAllocator(string), format) : nullptr);
    if (format == string) {
        if (!copy) return false;
        format = copy.get();
    }
    // The mark is taken after the format copy is made, so a rollback removes only what the engine
    // appended.
    const Mark start = mark(string);
    va_list own;
    // Reading from a copy leaves the caller's va_list unread, and the copy is ended on both the
    // success and failure paths.
    va_copy(own, arguments);
    const bool formatted = Engine(string, &own).run(textOf(format));
    va_end(own);
    if (!formatted) rollBack(string, start);
    return formatted;
}

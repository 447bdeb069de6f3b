/*
 * ZelFormat.h: what the format engine and the strings module share.
 */
#ifndef ZEL_FORMAT_H
#define ZEL_FORMAT_H

#include "ZelInternal.h"

namespace zel {

/*
 * Appends format with its conversions filled from arguments. On failure (no memory, the string's
 * maximum length, an object without a description) returns false and leaves the text as it was.
 */
bool appendFormat(ZelMutableStringRef string, ZelStringRef format, va_list arguments);

/*
 * The string operations the engine writes with. string is a live mutable string; each append
 * returns false, the text unchanged, when memory or the maximum length runs out.
 */
namespace strings {

/* A string's text in place: bytes (ASCII, or UTF-8 when !ascii) or else UTF-16 units. */
struct Text {
    const uint8_t *bytes;
    const ZelUniChar *units;
    ZelIndex count;
    bool ascii;
};
Text textOf(ZelStringRef string);

ZelIndex length(ZelStringRef string);

/* Where a string stands, to go back to when a format fails halfway. */
struct Mark {
    ZelIndex length;
    bool narrow;
};
Mark mark(ZelMutableStringRef string);
/* Cuts the text back to the mark, and to one byte per unit again if it was kept so there. */
void rollBack(ZelMutableStringRef string, Mark mark);

/* bytes must all be ASCII. */
bool appendASCII(ZelMutableStringRef string, const char *bytes, ZelIndex count);
bool appendRepeatedASCII(ZelMutableStringRef string, char byte, ZelIndex count);
/* A byte that starts no valid sequence stands for U+FFFD, here and in utf8Length. */
bool appendUTF8(ZelMutableStringRef string, const uint8_t *bytes, ZelIndex count);
ZelIndex utf8Length(const uint8_t *bytes, ZelIndex count);
bool appendUnits(ZelMutableStringRef string, const ZelUniChar *units, ZelIndex count);
/* The first count units of appended, which may be string itself. */
bool appendString(ZelMutableStringRef string, ZelStringRef appended, ZelIndex count);

} // namespace strings
} // namespace zel

#endif

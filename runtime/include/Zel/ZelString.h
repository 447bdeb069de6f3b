/*
 * ZelString.h: strings of UTF-16 code units.
 *
 * A string presents UTF-16 code units. Inside, a string whose units are all ASCII keeps them as
 * one byte each, and a string made from UTF-8 keeps its bytes, so that ZelStringGetCStringPtr can
 * hand them out in place. Invalid UTF-8 is refused: the creation function returns NULL.
 *
 * Formats are printf's conversions, flags, widths and precisions (%d %i %u %o %x %X %c %s %p
 * %e %E %f %F %g %G %a %A %%, with the length modifiers hh h l ll z j t L) plus %@, which inserts
 * the description of an object (a string's own text; "(null)" for NULL).
 */
#ifndef ZEL_STRING_H
#define ZEL_STRING_H

#include <Zel/ZelBase.h>

ZEL_EXTERN_C_BEGIN

typedef uint16_t ZelUniChar;
typedef uint32_t ZelStringEncoding;

enum {
    kZelStringEncodingUTF16 = 0x0100, /* host byte order, for byte-level conversions */
    kZelStringEncodingISOLatin1 = 0x0201,
    kZelStringEncodingASCII = 0x0600,
    kZelStringEncodingUTF8 = 0x08000100
};

/* The layout of a constant string: 11 machine words after which no more fields follow. */
typedef struct {
    uintptr_t cookie;      /* kZelRuntimeCookie */
    uintptr_t retainCount; /* 0 */
    uintptr_t typeID;      /* 2, the string type */
    uintptr_t flags;       /* kZelRuntimeFlagStatic */
    const char *bytes;     /* UTF-8 text */
    uintptr_t isConstant;  /* 1 */
    uintptr_t length;      /* length of the text in bytes */
    uintptr_t reserved1;
    uintptr_t encoding; /* kZelStringEncodingUTF8 */
    uintptr_t reserved2;
    uintptr_t reserved3;
} __ZelConstantString;

/* A constant string from a C string literal: never released, valid forever.
 *
 * C++ gets a static object of the layout above from a lambda's local, which any compiler places in
 * static storage, also inside a brace initializer. C has no standard way to put a static object
 * inside an expression, so there the text is interned once by the runtime and the same constant
 * string comes back for every use of the same text (NULL only when memory runs out the first
 * time). */
#ifdef __cplusplus
#define ZelSTR(cStr)                                                                               \
    ([]() noexcept -> ZelStringRef {                                                               \
        static const __ZelConstantString __zelConstantString = {                                   \
            0x1337BABEu, 0, 2, 1, "" cStr "", 1, sizeof(cStr) - 1, 0, 0x08000100u, 0, 0};          \
        return (ZelStringRef)(const void *)&__zelConstantString;                                   \
    }())
#else
#define ZelSTR(cStr) __ZelStringMakeConstantString("" cStr "", sizeof(cStr) - 1)
#endif

/* The interned constant string of the length bytes at cStr (see ZelSTR). */
ZEL_EXPORT ZelStringRef __ZelStringMakeConstantString(const char *cStr, size_t length);

ZEL_EXPORT ZelTypeID ZelStringGetTypeID(void);

/* ---- Creation (results belong to the caller) --------------------------------------------- */

/* From a NUL-terminated C string in encoding (UTF-8, ASCII or Latin-1); NULL for a NULL cStr or
 * bytes that are not valid in the encoding. */
ZEL_EXPORT ZelStringRef ZelStringCreateWithCString(ZelAllocatorRef allocator, const char *cStr,
                                                   ZelStringEncoding encoding);
/* From numBytes bytes in encoding (UTF-8, ASCII, Latin-1 or UTF-16 in host order). */
ZEL_EXPORT ZelStringRef ZelStringCreateWithBytes(ZelAllocatorRef allocator, const uint8_t *bytes,
                                                 ZelIndex numBytes, ZelStringEncoding encoding);
/* Over cStr without copying it. The string owns cStr and frees it through contentsDeallocator
 * (NULL: the default allocator; kZelAllocatorNull: never). When the string cannot be made (bad
 * bytes, no memory), cStr stays the caller's. */
ZEL_EXPORT ZelStringRef ZelStringCreateWithCStringNoCopy(ZelAllocatorRef allocator,
                                                         const char *cStr,
                                                         ZelStringEncoding encoding,
                                                         ZelAllocatorRef contentsDeallocator);
ZEL_EXPORT ZelStringRef ZelStringCreateWithCharacters(ZelAllocatorRef allocator,
                                                      const ZelUniChar *characters,
                                                      ZelIndex numCharacters);
/* An immutable copy; an immutable string may come back retained instead. */
ZEL_EXPORT ZelStringRef ZelStringCreateCopy(ZelAllocatorRef allocator, ZelStringRef string);
ZEL_EXPORT ZelStringRef ZelStringCreateWithSubstring(ZelAllocatorRef allocator, ZelStringRef string,
                                                     ZelRange range);
ZEL_EXPORT ZelStringRef ZelStringCreateWithFormat(ZelAllocatorRef allocator, ZelStringRef format,
                                                  ...);
ZEL_EXPORT ZelStringRef ZelStringCreateWithFormatAndArguments(ZelAllocatorRef allocator,
                                                              ZelStringRef format,
                                                              va_list arguments);
/* maxLength 0 means no limit; otherwise appends beyond maxLength units fail. */
ZEL_EXPORT ZelMutableStringRef ZelStringCreateMutable(ZelAllocatorRef allocator,
                                                      ZelIndex maxLength);
ZEL_EXPORT ZelMutableStringRef ZelStringCreateMutableCopy(ZelAllocatorRef allocator,
                                                          ZelIndex maxLength, ZelStringRef string);
/* The string's text in encoding as new data; a unit that cannot be encoded becomes lossByte,
 * or makes the result NULL when lossByte is 0. */
ZEL_EXPORT ZelDataRef ZelStringCreateExternalRepresentation(ZelAllocatorRef allocator,
                                                            ZelStringRef string,
                                                            ZelStringEncoding encoding,
                                                            uint8_t lossByte);

/* ---- Access ------------------------------------------------------------------------------ */

/* Number of UTF-16 code units. */
ZEL_EXPORT ZelIndex ZelStringGetLength(ZelStringRef string);
/* The unit at index; 0 (and a report) for an index outside the string. */
ZEL_EXPORT ZelUniChar ZelStringGetCharacterAtIndex(ZelStringRef string, ZelIndex index);
ZEL_EXPORT void ZelStringGetCharacters(ZelStringRef string, ZelRange range, ZelUniChar *buffer);
/* The string's units in place when it keeps them as UTF-16, else NULL. */
ZEL_EXPORT const ZelUniChar *ZelStringGetCharactersPtr(ZelStringRef string);
/* A NUL-terminated C string in encoding, in place, or NULL when the string does not keep one.
 * Valid while the string lives and is not mutated. */
ZEL_EXPORT const char *ZelStringGetCStringPtr(ZelStringRef string, ZelStringEncoding encoding);
/* Writes the text and a NUL into buffer; false (buffer then undefined) when it does not fit or
 * cannot be encoded. */
ZEL_EXPORT bool ZelStringGetCString(ZelStringRef string, char *buffer, ZelIndex bufferSize,
                                    ZelStringEncoding encoding);
/* A string of a path in the file system's representation (UTF-8 bytes); NULL for bytes that are
 * not UTF-8. */
ZEL_EXPORT ZelStringRef ZelStringCreateWithFileSystemRepresentation(ZelAllocatorRef allocator,
                                                                    const char *buffer);
/* The path's file-system representation and a NUL in buffer; false when it does not fit. */
ZEL_EXPORT bool ZelStringGetFileSystemRepresentation(ZelStringRef string, char *buffer,
                                                     ZelIndex maxBufLen);
/* The most bytes that length units can take in encoding (without a NUL); -1 on overflow. */
ZEL_EXPORT ZelIndex ZelStringGetMaximumSizeForEncoding(ZelIndex length, ZelStringEncoding encoding);

enum { kZelCompareCaseInsensitive = 1 };
/* Compares unit by unit (ASCII letters folded with kZelCompareCaseInsensitive). */
ZEL_EXPORT ZelComparisonResult ZelStringCompare(ZelStringRef string1, ZelStringRef string2,
                                                ZelOptionFlags options);
ZEL_EXPORT bool ZelStringHasPrefix(ZelStringRef string, ZelStringRef prefix);
ZEL_EXPORT bool ZelStringHasSuffix(ZelStringRef string, ZelStringRef suffix);

/* ---- Mutation (false, string unchanged, on failure) --------------------------------------- */

ZEL_EXPORT bool ZelStringAppend(ZelMutableStringRef string, ZelStringRef appended);
ZEL_EXPORT bool ZelStringAppendCharacters(ZelMutableStringRef string, const ZelUniChar *characters,
                                          ZelIndex numCharacters);
ZEL_EXPORT bool ZelStringAppendCString(ZelMutableStringRef string, const char *cStr,
                                       ZelStringEncoding encoding);
/* Appends numBytes ASCII bytes (each below 0x80); false for any other byte. */
ZEL_EXPORT bool ZelStringAppendASCIIBytes(ZelMutableStringRef string, const uint8_t *bytes,
                                          ZelIndex numBytes);
ZEL_EXPORT bool ZelStringAppendFormat(ZelMutableStringRef string, ZelStringRef format, ...);
ZEL_EXPORT bool ZelStringAppendFormatAndArguments(ZelMutableStringRef string, ZelStringRef format,
                                                  va_list arguments);
ZEL_EXPORT bool ZelStringInsert(ZelMutableStringRef string, ZelIndex index, ZelStringRef inserted);
ZEL_EXPORT bool ZelStringDelete(ZelMutableStringRef string, ZelRange range);
ZEL_EXPORT bool ZelStringReplace(ZelMutableStringRef string, ZelRange range,
                                 ZelStringRef replacement);

/* ---- Inline buffer: fast sequential reading of units ------------------------------------ */

#define __kZelStringInlineBufferLength 64
typedef struct {
    ZelUniChar buffer[__kZelStringInlineBufferLength];
    ZelStringRef theString;
    const ZelUniChar *directUniChars; /* the units in place, when kept as UTF-16 */
    const uint8_t *directASCII;       /* the units in place, when kept as ASCII bytes */
    ZelRange rangeToBuffer;
    ZelIndex bufferedRangeStart;
    ZelIndex bufferedRangeEnd;
} ZelStringInlineBuffer;

/* The units kept as ASCII bytes in place, or NULL. */
ZEL_EXPORT const uint8_t *_ZelStringGetASCIIPtr(ZelStringRef string);

/* Prepares buffer for reading the units of range (which must lie within the string). */
static inline void ZelStringInitInlineBuffer(ZelStringRef string, ZelStringInlineBuffer *buffer,
                                             ZelRange range) {
    buffer->theString = string;
    buffer->rangeToBuffer = range;
    buffer->directUniChars = ZelStringGetCharactersPtr(string);
    buffer->directASCII = buffer->directUniChars ? NULL : _ZelStringGetASCIIPtr(string);
    buffer->bufferedRangeStart = buffer->bufferedRangeEnd = 0;
}

/* The unit at index (relative to the range); 0 outside the range. */
static inline ZelUniChar ZelStringGetCharacterFromInlineBuffer(ZelStringInlineBuffer *buffer,
                                                               ZelIndex index) {
    if (index < 0 || index >= buffer->rangeToBuffer.length) return 0;
    if (buffer->directASCII) return buffer->directASCII[index + buffer->rangeToBuffer.location];
    if (buffer->directUniChars)
        return buffer->directUniChars[index + buffer->rangeToBuffer.location];
    if (index >= buffer->bufferedRangeEnd || index < buffer->bufferedRangeStart) {
        ZelIndex start = index - (index % __kZelStringInlineBufferLength);
        ZelIndex end = start + __kZelStringInlineBufferLength;
        if (end > buffer->rangeToBuffer.length) end = buffer->rangeToBuffer.length;
        ZelStringGetCharacters(buffer->theString,
                               ZelRangeMake(buffer->rangeToBuffer.location + start, end - start),
                               buffer->buffer);
        buffer->bufferedRangeStart = start;
        buffer->bufferedRangeEnd = end;
    }
    return buffer->buffer[index - buffer->bufferedRangeStart];
}

ZEL_EXTERN_C_END

#endif

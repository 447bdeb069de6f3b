/*
 * ZelData_Kov.h: what the library adds to the runtime's data type: the X-25 CRC-16, Base64,
 * hexadecimal text, random bytes and SHA-256 digests.
 *
 * The CRC is appended to a block low byte first; the CRC over such a block, its CRC included,
 * is kZelCrc16Magic.
 */
#ifndef ZEL_DATA_KOV_H
#define ZEL_DATA_KOV_H

#include <KovBase.h>

ZEL_EXTERN_C_BEGIN

/* The finished CRC of any block followed by its own CRC, low byte first. */
KOV_EXPORT extern const uint16_t kZelCrc16Magic;
/* The reflected table of the polynomial 0x1021: entry i is i shifted through 8 steps. */
KOV_EXPORT extern const uint16_t __kZelDataCrc16Table[256];
/* The Base64 alphabet followed by the pad character '='. */
KOV_EXPORT extern const char __kZelDataBase64Chars[66];
/* The value 0 to 63 of each 7-bit character code in the Base64 alphabet, 255 for the others. */
KOV_EXPORT extern const uint8_t __kZelDataBase64Indices[128];

/* The initial CRC register, 0xFFFF. */
KOV_EXPORT uint16_t ZelCrc16Start(void);
/* The CRC register after feeding it one byte. */
KOV_EXPORT uint16_t ZelCrc16CalcByte(uint16_t crc, uint8_t byte);
/* The finished CRC of a register: its complement. */
KOV_EXPORT uint16_t ZelCrc16End(uint16_t crc);
/* The finished CRC of the bytes of range; 0 for an empty range and after a failed check (a
 * range outside the data). */
KOV_EXPORT uint16_t ZelDataCalcCrc16(ZelDataRef data, ZelRange range);

/* A new mutable string (the caller's) holding the Base64 text of the data's bytes, one line with
 * '=' padding; NULL for a bad argument or when memory runs out. */
KOV_EXPORT ZelMutableStringRef ZelDataCreateBase64String(ZelDataRef data);
/* New mutable data (the caller's) decoded from Base64 text. Characters outside the alphabet are
 * skipped and an incomplete last group is dropped; NULL only for a bad argument or no memory. */
KOV_EXPORT ZelMutableDataRef ZelDataCreateWithBase64String(ZelStringRef string);
/* A new mutable string (the caller's): two upper-case hexadecimal digits per byte. */
KOV_EXPORT ZelMutableStringRef ZelDataCreateHexString(ZelDataRef data);
/* A new mutable string (the caller's): a hex dump of 16 bytes per line, each line headed by its
 * offset, no newline after the last line. */
KOV_EXPORT ZelMutableStringRef ZelDataCreateHexDumpString(ZelDataRef data);

/* New data (the caller's) of numBytes random bytes from OpenSSL, made with allocator; empty for
 * 0, NULL for a negative count, a failing generator or no memory. */
KOV_EXPORT ZelDataRef ZelDataCreateWithRandomBytes(ZelAllocatorRef allocator, ZelIndex numBytes);
/* New data (the caller's) of the 32-byte SHA-256 digest of the data's bytes, made with
 * allocator; NULL for a bad argument or no memory. */
KOV_EXPORT ZelDataRef ZelDataCreateSHA256Hash(ZelAllocatorRef allocator, ZelDataRef data);

ZEL_EXTERN_C_END

#endif

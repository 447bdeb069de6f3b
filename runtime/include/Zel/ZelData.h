/*
 * ZelData.h: byte buffers, immutable and mutable.
 */
#ifndef ZEL_DATA_H
#define ZEL_DATA_H

#include <Zel/ZelBase.h>

ZEL_EXTERN_C_BEGIN

ZEL_EXPORT ZelTypeID ZelDataGetTypeID(void);

/* A copy of length bytes (NULL bytes allowed for a length of 0). */
ZEL_EXPORT ZelDataRef ZelDataCreate(ZelAllocatorRef allocator, const uint8_t *bytes,
                                    ZelIndex length);
/* Over bytes without copying them. The data owns bytes and frees them through
 * bytesDeallocator (NULL: the default allocator; kZelAllocatorNull: never). When the data cannot
 * be made, bytes stay the caller's. */
ZEL_EXPORT ZelDataRef ZelDataCreateWithBytesNoCopy(ZelAllocatorRef allocator, const uint8_t *bytes,
                                                   ZelIndex length,
                                                   ZelAllocatorRef bytesDeallocator);
/* An immutable copy; an immutable data may come back retained instead. */
ZEL_EXPORT ZelDataRef ZelDataCreateCopy(ZelAllocatorRef allocator, ZelDataRef data);
/* capacity 0 means no limit; otherwise the length can never exceed it. */
ZEL_EXPORT ZelMutableDataRef ZelDataCreateMutable(ZelAllocatorRef allocator, ZelIndex capacity);
/* A mutable data without limit whose first inlineCapacity bytes of room lie in the object's own
 * allocation: one allocation for data whose size is known and seldom changes. */
ZEL_EXPORT ZelMutableDataRef _ZelDataCreateMutableWithInlineCapacity(ZelAllocatorRef allocator,
                                                                     ZelIndex inlineCapacity);
ZEL_EXPORT ZelMutableDataRef ZelDataCreateMutableCopy(ZelAllocatorRef allocator, ZelIndex capacity,
                                                      ZelDataRef data);

ZEL_EXPORT ZelIndex ZelDataGetLength(ZelDataRef data);
/* The bytes in place (NULL for empty data may happen); valid until the data changes. */
ZEL_EXPORT const uint8_t *ZelDataGetBytePtr(ZelDataRef data);
ZEL_EXPORT uint8_t *ZelDataGetMutableBytePtr(ZelMutableDataRef data);
/* Copies the bytes of range (which must lie within the data) into buffer. */
ZEL_EXPORT void ZelDataGetBytes(ZelDataRef data, ZelRange range, uint8_t *buffer);

/* Mutators return false, the data unchanged, for a bad argument or when memory runs out. */
/* New bytes at the end are zero. */
ZEL_EXPORT bool ZelDataSetLength(ZelMutableDataRef data, ZelIndex length);
ZEL_EXPORT bool ZelDataIncreaseLength(ZelMutableDataRef data, ZelIndex extraLength);
ZEL_EXPORT bool ZelDataAppendBytes(ZelMutableDataRef data, const uint8_t *bytes, ZelIndex length);
/* Replaces the bytes of range with newLength bytes (which may lie in the data itself). */
ZEL_EXPORT bool ZelDataReplaceBytes(ZelMutableDataRef data, ZelRange range, const uint8_t *newBytes,
                                    ZelIndex newLength);
ZEL_EXPORT bool ZelDataDeleteBytes(ZelMutableDataRef data, ZelRange range);

ZEL_EXTERN_C_END

#endif

/*
 * KovTarnPacket.h: Tarn packets, protocol version 0x10: a header followed by frame data, whole
 * frames of 4 bytes each. Frame data bytes are full 8-bit bytes; the septett and CRC bytes exist
 * only in the live frame. docs/formats.md draws the live frame and the header record.
 */
#ifndef KOV_TARN_PACKET_H
#define KOV_TARN_PACKET_H

#include <KovTarnHeader.h>

ZEL_EXTERN_C_BEGIN

typedef const struct __KovTarnPacket *KovTarnPacketRef;

KOV_EXPORT ZelTypeID KovTarnPacketGetTypeID(void);
KOV_EXPORT bool _KovTarnPacketInitializeModule(void);

/* A new packet with no frames and the header of a new message; NULL when it cannot be made. */
KOV_EXPORT KovTarnPacketRef KovTarnPacketCreate(ZelAllocatorRef allocator);
/* Frame data length / 4, cut to a signed 8-bit value (128 frames read as -128). */
KOV_EXPORT int8_t KovTarnPacketGetFrameCount(KovTarnPacketRef packet);
/* Makes the frame data 4 x count bytes long; new bytes are zero. False for a negative count or
 * when memory runs out. */
KOV_EXPORT bool KovTarnPacketSetFrameCount(KovTarnPacketRef packet, ZelIndex count);
/* Copies as much of data as fits into the frame data and zeroes the rest; the frame count stays. */
KOV_EXPORT void KovTarnPacketSetFrameData(KovTarnPacketRef packet, ZelDataRef data);
/* A new immutable copy of the frame data, or NULL. */
KOV_EXPORT ZelDataRef KovTarnPacketCopyFrameData(KovTarnPacketRef packet);

/* The representations, normally reached through the KovTarnHeader functions. */
KOV_EXPORT ZelMutableDataRef _KovTarnPacketCreateLiveRepresentation(ZelAllocatorRef allocator,
                                                                    KovTarnPacketRef packet);
KOV_EXPORT KovTarnPacketRef _KovTarnPacketCreateFromLiveRepresentation(ZelAllocatorRef allocator,
                                                                       ZelDataRef data);
/* NULL for frame data too long for a record (more than 65509 bytes). */
KOV_EXPORT ZelMutableDataRef _KovTarnPacketCreateRecordedRepresentation(ZelAllocatorRef allocator,
                                                                        KovTarnPacketRef packet);
KOV_EXPORT KovTarnPacketRef
_KovTarnPacketCreateFromRecordedRepresentation(ZelAllocatorRef allocator, ZelDataRef data);

ZEL_EXTERN_C_END

#endif

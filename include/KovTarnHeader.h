/*
 * KovTarnHeader.h: the leading fields that every Tarn bus message shares.
 *
 * Packets (KovTarnPacket.h) and datagrams (KovTarnDatagram.h) begin with these fields; every
 * KovTarnHeader function takes either kind. Getters return 0 and setters do nothing for anything
 * that is not a packet or datagram.
 *
 * On the bus a header travels as a live frame: sync byte 0xAA, destination, source, version and
 * command, then a packet's frames or a datagram's value, in blocks closed by the 7-bit bus CRC.
 * docs/formats.md draws it (Live frame).
 */
#ifndef KOV_TARN_HEADER_H
#define KOV_TARN_HEADER_H

#include <KovBase.h>

ZEL_EXTERN_C_BEGIN

/* A packet or a datagram. */
typedef ZelTypeRef KovTarnHeaderRef;

enum { kKovTarnHeaderVersionPacket = 0x10, kKovTarnHeaderVersionDatagram = 0x20 };

/* Time of reception (or of the record), in seconds of Zel absolute time. */
KOV_EXPORT double KovTarnHeaderGetTime(KovTarnHeaderRef header);
KOV_EXPORT void KovTarnHeaderSetTime(KovTarnHeaderRef header, double time);
/* Bus channel the message came from; 0 by default. */
KOV_EXPORT int16_t KovTarnHeaderGetChannel(KovTarnHeaderRef header);
KOV_EXPORT void KovTarnHeaderSetChannel(KovTarnHeaderRef header, int16_t channel);
KOV_EXPORT int16_t KovTarnHeaderGetDestinationAddress(KovTarnHeaderRef header);
KOV_EXPORT void KovTarnHeaderSetDestinationAddress(KovTarnHeaderRef header, int16_t address);
KOV_EXPORT int16_t KovTarnHeaderGetSourceAddress(KovTarnHeaderRef header);
KOV_EXPORT void KovTarnHeaderSetSourceAddress(KovTarnHeaderRef header, int16_t address);
/* 0x10 for a packet, 0x20 for a datagram; fixed by the object's type. */
KOV_EXPORT int8_t KovTarnHeaderGetVersion(KovTarnHeaderRef header);
KOV_EXPORT int16_t KovTarnHeaderGetCommand(KovTarnHeaderRef header);
KOV_EXPORT void KovTarnHeaderSetCommand(KovTarnHeaderRef header, int16_t command);
/* Application tag: recorded and compared, never sent on the bus. */
KOV_EXPORT int16_t KovTarnHeaderGetInfo(KovTarnHeaderRef header);
KOV_EXPORT void KovTarnHeaderSetInfo(KovTarnHeaderRef header, int16_t info);

/* Orders by channel, version, destination, source, command, info (signed); time and payload do
 * not count; NULL sorts last. -1, 0 or 1. Usable as a ZelComparatorFunction (context ignored). */
KOV_EXPORT ZelComparisonResult KovTarnHeaderCompare(const void *header1, const void *header2,
                                                    void *context);

/*
 * Representations, chosen by protocol version (0x10 packet, 0x20 datagram; any other gives NULL).
 * Each result is new and belongs to the caller.
 */
/* The live frame of a packet or datagram. */
KOV_EXPORT ZelMutableDataRef KovTarnHeaderCreateLiveRepresentation(ZelAllocatorRef allocator,
                                                                   KovTarnHeaderRef header);
/* A new packet or datagram from one complete live frame whose CRCs the receiver has checked;
 * NULL for data shorter than its frame. Channel and info are 0, the time is now. */
KOV_EXPORT KovTarnHeaderRef KovTarnHeaderCreateFromLiveRepresentation(ZelAllocatorRef allocator,
                                                                      ZelDataRef data);
/* The header record of a packet or datagram (see KovTarnRecording.h). */
KOV_EXPORT ZelMutableDataRef KovTarnHeaderCreateRecordedRepresentation(ZelAllocatorRef allocator,
                                                                       KovTarnHeaderRef header);
/* A new packet or datagram from one header record; NULL for data shorter than the record.
 * The channel is 0: channel records set it. */
KOV_EXPORT KovTarnHeaderRef KovTarnHeaderCreateFromRecordedRepresentation(ZelAllocatorRef allocator,
                                                                          ZelDataRef data);

/* For the types built on the header. */
KOV_EXPORT bool _KovTarnHeaderInitializeInstance(KovTarnHeaderRef header, int8_t version);
KOV_EXPORT void _KovTarnHeaderFinalizeInstance(KovTarnHeaderRef header);
/* Stores the 32-bit word that context points to; nothing in the library reads it. */
KOV_EXPORT void _KovTarnHeaderInitializeWithContext(KovTarnHeaderRef header, const void *context);
KOV_EXPORT bool _KovTarnHeaderInitializeModule(void);

/* The bus CRC of length bytes, (0x7F - their sum) mod 128: 0x7F for length 0 or less. A block
 * followed by its CRC has CRC 0. */
KOV_EXPORT uint8_t _KovTarnHeaderCalcCrc(const uint8_t *bytes, ZelIndex length);
/* Writes in[0..length) to out[0..length) with bit 7 cleared, and into out[length] the septett:
 * bit i holds bit 7 of in[i] for the first 8 bytes (bits 7 of later bytes are lost; up to 7 bytes
 * keep the septett itself 7-bit). out and in may be the same buffer. A negative length is
 * refused through the assertion handler and writes nothing. */
KOV_EXPORT void _KovTarnHeaderExtractSeptett(uint8_t *out, const uint8_t *in, ZelIndex length);
/* Writes in[0..length) to out[0..length), with bit 7 set in the first 8 bytes where bit i of the
 * septett in[length] is set; later bytes are copied as they are. A negative length is refused
 * through the assertion handler and writes nothing. */
KOV_EXPORT void _KovTarnHeaderInjectSeptett(uint8_t *out, const uint8_t *in, ZelIndex length);

ZEL_EXTERN_C_END

#endif

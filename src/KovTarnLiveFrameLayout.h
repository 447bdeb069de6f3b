/*
 * KovTarnLiveFrameLayout.h: the live frame, a packet or datagram as its bytes go over the bus, for
 * its encoders (packets, datagrams), its decoders and the receiver's state machine (connections).
 * All fields are little-endian; offsets count from the sync byte.
 *
 *   offset size  prefix, shared by every frame
 *   0      1     sync 0xAA
 *   1      2     destination
 *   3      2     source
 *   5      1     protocol version: 0x10 packet, 0x20 datagram, 0x30 skipped by the receiver
 *   6      2     command
 *
 *   packet (10 + 6n bytes)                 datagram (16 bytes)
 *   8      1  frame count n (0..127)        8   2  value id, bit 7 of each byte cleared
 *   9      1  CRC of bytes 1..8             10  4  value, bit 7 of each byte cleared
 *   10+6i  4  frame i, bit 7 cleared        14  1  septett of bytes 8..13
 *   14+6i  1  septett of frame i            15  1  CRC of bytes 1..14
 *   15+6i  1  CRC of bytes 10+6i..14+6i
 *
 *   version 0x30 (8 or 17 bytes), in place of the command
 *   6      1  below 32: the frame ends after byte 7
 *   7      1  CRC of bytes 1..6
 *   8      8  not read
 *   16     1  CRC of bytes 8..15
 *
 * Every byte after the sync byte has bit 7 clear: a byte with bit 7 set other than the sync byte
 * is a line error. Addresses, command and frame count go as they are, 7 bits a byte; frame data
 * and datagram values are 8-bit, their bits 7 gathered into the septett byte after them (bit k
 * of a septett holds bit 7 of the k-th byte before it). The bus CRC is (0x7F - sum of the bytes)
 * mod 128, so a block followed by its CRC has CRC 0: the receiver tests blocks that way, each as
 * soon as its last byte is in. The longest frame is a packet of 127 frames.
 */
#ifndef KOV_TARN_LIVE_FRAME_LAYOUT_H
#define KOV_TARN_LIVE_FRAME_LAYOUT_H

#include "KovInternal.h"
#include "KovTarnHeaderInternal.h"

#include <KovTarnDatagram.h>
#include <KovTarnHeader.h>
#include <KovTarnPacket.h>

namespace kov {

constexpr uint8_t kLiveSync = 0xAA;
constexpr ZelIndex kLiveVersionOffset = 5;

constexpr ZelIndex kLiveFrameCountOffset = 8;
constexpr ZelIndex kLiveHeaderCrcOffset = 9;
constexpr ZelIndex kLivePacketHeaderLength = 10; /* the prefix, frame count, CRC */
constexpr ZelIndex kLiveFrameDataLength = 4;     /* frame data bytes per frame */
constexpr ZelIndex kLiveFrameLength = 6;         /* 4 bytes, septett, CRC */
constexpr ZelIndex kLiveMaxFrameCount = 127;     /* the frame count byte is 7-bit too */

constexpr ZelIndex kLiveDatagramPayloadOffset = 8;
constexpr ZelIndex kLiveDatagramPayloadLength = 6; /* value id, value */
constexpr ZelIndex kLiveDatagramLength = 16;

constexpr uint8_t kLiveVersionSkipped = 0x30;
constexpr ZelIndex kLiveSkippedHeaderLength = 8;
constexpr ZelIndex kLiveSkippedBlockLength = 9;
/* A block follows the header when this byte is 32 or more. */
constexpr ZelIndex kLiveSkippedBlockFlagOffset = 6;
constexpr uint8_t kLiveSkippedBlockFlag = 32;

constexpr ZelIndex livePacketLength(ZelIndex frameCount) {
    return kLivePacketHeaderLength + kLiveFrameLength * frameCount;
}
constexpr ZelIndex kLiveMaxLength = livePacketLength(kLiveMaxFrameCount);

/* The bus CRC and the septett routines, inline for the codecs; the exported _KovTarnHeader...
 * functions are these. */
inline uint8_t busCrc(const uint8_t *bytes, ZelIndex length) {
    uint8_t crc = 0xFF;
    for (ZelIndex i = 0; i < length; i++)
        crc = static_cast<uint8_t>(crc - bytes[i]);
    return crc & 0x7F;
}

/* A septett byte has room for the bits 7 of eight bytes: bytes past the eighth are cleared like
 * the others, but their bits 7 are lost. */
constexpr ZelIndex kSeptettBits = 8;

inline void extractSeptett(uint8_t *out, const uint8_t *in, ZelIndex length) {
    uint8_t septett = 0;
    for (ZelIndex i = 0; i < length; i++) {
        const uint8_t byte = in[i];
        if ((byte & 0x80) && i < kSeptettBits) septett = static_cast<uint8_t>(septett | (1u << i));
        out[i] = byte & 0x7F;
    }
    out[length] = septett;
}

inline void injectSeptett(uint8_t *out, const uint8_t *in, ZelIndex length) {
    const uint8_t septett = in[length];
    for (ZelIndex i = 0; i < length; i++)
        out[i] =
            i < kSeptettBits && (septett & (1u << i)) ? static_cast<uint8_t>(in[i] | 0x80) : in[i];
}

inline void writeLivePrefix(uint8_t *out, const __KovTarnHeader &h) {
    out[0] = kLiveSync;
    writeLE16(out + 1, static_cast<uint16_t>(h.destination));
    writeLE16(out + 3, static_cast<uint16_t>(h.source));
    out[kLiveVersionOffset] = static_cast<uint8_t>(h.version);
    writeLE16(out + 6, static_cast<uint16_t>(h.command));
}

/* Destination, source and command; the version chose the type. */
inline void readLivePrefix(const uint8_t *in, __KovTarnHeader &h) {
    h.destination = static_cast<int16_t>(readLE16(in + 1));
    h.source = static_cast<int16_t>(readLE16(in + 3));
    h.command = static_cast<int16_t>(readLE16(in + 6));
}

/* Decoders of one live frame in length bytes (which may run on past the frame), by version: the
 * functions behind the ...FromLiveRepresentation functions, for callers that hold raw bytes. */
KovTarnHeaderRef headerFromLiveFrame(ZelAllocatorRef allocator, const uint8_t *frame,
                                     ZelIndex length);
KovTarnPacketRef packetFromLiveFrame(ZelAllocatorRef allocator, const uint8_t *frame,
                                     ZelIndex length);
KovTarnDatagramRef datagramFromLiveFrame(ZelAllocatorRef allocator, const uint8_t *frame,
                                         ZelIndex length);

} // namespace kov

#endif

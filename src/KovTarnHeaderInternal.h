/*
 * KovTarnHeaderInternal.h: the header fields as packets and datagrams lay them out, and the
 * header call-backs that header sets use.
 */
#ifndef KOV_TARN_HEADER_INTERNAL_H
#define KOV_TARN_HEADER_INTERNAL_H

#include "KovInternal.h"

#include <KovTarnDatagram.h>
#include <KovTarnHeader.h>
#include <KovTarnHeaderSet.h>
#include <KovTarnPacket.h>

#include <cstdint>

struct __KovTarnHeader {
    ZelRuntimeBase base;
    double time;
    int16_t channel;
    int16_t destination;
    int16_t source;
    int8_t version;
    int16_t command;
    int16_t info;
    uint32_t context;
};

namespace kov {

/* The header of a packet or datagram, or NULL for anything else. */
const __KovTarnHeader *headerOf(KovTarnHeaderRef object);

/* Decoders of one live frame in length bytes (which may run on past the frame), by version: the
 * functions behind the ...FromLiveRepresentation functions, for callers that hold raw bytes. */
KovTarnHeaderRef headerFromLiveFrame(ZelAllocatorRef allocator, const uint8_t *frame,
                                     ZelIndex length);
KovTarnPacketRef packetFromLiveFrame(ZelAllocatorRef allocator, const uint8_t *frame,
                                     ZelIndex length);
KovTarnDatagramRef datagramFromLiveFrame(ZelAllocatorRef allocator, const uint8_t *frame,
                                         ZelIndex length);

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

/* The 8 leading bytes that every live frame shares: sync, destination, source, version, command. */
constexpr uint8_t kLiveSync = 0xAA;

inline void writeLivePrefix(uint8_t *out, const __KovTarnHeader &h) {
    out[0] = kLiveSync;
    writeLE16(out + 1, static_cast<uint16_t>(h.destination));
    writeLE16(out + 3, static_cast<uint16_t>(h.source));
    out[5] = static_cast<uint8_t>(h.version);
    writeLE16(out + 6, static_cast<uint16_t>(h.command));
}

/* Destination, source and command; the version chose the type. */
inline void readLivePrefix(const uint8_t *in, __KovTarnHeader &h) {
    h.destination = static_cast<int16_t>(readLE16(in + 1));
    h.source = static_cast<int16_t>(readLE16(in + 3));
    h.command = static_cast<int16_t>(readLE16(in + 6));
}

/* The length of a data object, or -1 for anything else: the decoders read no further. */
inline ZelIndex dataLength(ZelDataRef data) {
    return _ZelTypeCheckValid(data, ZelDataGetTypeID()) ? ZelDataGetLength(data) : -1;
}
inline bool isDataOfLength(ZelDataRef data, ZelIndex length) { return dataLength(data) >= length; }

/* New mutable data of length zero bytes in one allocation, for a frame or record whose length is
 * known; NULL when memory runs out. */
inline ZelMutableDataRef createDataOfLength(ZelAllocatorRef allocator, ZelIndex length) {
    Ref<ZelMutableDataRef> data(_ZelDataCreateMutableWithInlineCapacity(allocator, length));
    if (!data || !ZelDataSetLength(data.get(), length)) return nullptr;
    return data.release();
}

/* A new header set that keeps headers itself instead of a copy: for a maker of the set that
 * gives up its own hold on it, so that the set can no longer change. */
KovTarnHeaderSetRef createHeaderSetWithoutCopy(ZelAllocatorRef allocator, double time,
                                               ZelSetRef headers);

/* While one lives, new headers start at time 0 instead of asking the clock: the decoders of header
 * records, which set the recorded time right after creation, save a clock call per header. */
class TimeFromRecord {
public:
    TimeFromRecord() : outer_(active) { active = true; }
    ~TimeFromRecord() { active = outer_; }
    TimeFromRecord(const TimeFromRecord &) = delete;
    TimeFromRecord &operator=(const TimeFromRecord &) = delete;
    static thread_local bool active;

private:
    bool outer_;
};

inline __KovTarnHeader *mutableHeader(KovTarnHeaderRef object) {
    return const_cast<__KovTarnHeader *>(static_cast<const __KovTarnHeader *>(object));
}

} // namespace kov

bool __KovTarnHeaderEqual(const void *header1, const void *header2);
ZelHashCode __KovTarnHeaderHash(const void *header);
ZelStringRef __KovTarnHeaderCopyDescription(const void *header);

#endif

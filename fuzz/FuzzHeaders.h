/*
 * FuzzHeaders.h: packets and datagrams as plain bytes, for comparing headers that two ways of
 * decoding gave.
 */
#ifndef RIVA_FUZZ_HEADERS_H
#define RIVA_FUZZ_HEADERS_H

#include "FuzzSupport.h"

namespace fuzz {

inline void putLE16(Bytes &out, uint16_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

/* Everything a header carries except its time: version, channel, addresses, command, info, then
 * a packet's frame data or a datagram's value id and value. */
inline Bytes describeHeader(KovTarnHeaderRef header) {
    Bytes out;
    const int8_t version = KovTarnHeaderGetVersion(header);
    out.push_back(static_cast<uint8_t>(version));
    putLE16(out, static_cast<uint16_t>(KovTarnHeaderGetChannel(header)));
    putLE16(out, static_cast<uint16_t>(KovTarnHeaderGetDestinationAddress(header)));
    putLE16(out, static_cast<uint16_t>(KovTarnHeaderGetSourceAddress(header)));
    putLE16(out, static_cast<uint16_t>(KovTarnHeaderGetCommand(header)));
    putLE16(out, static_cast<uint16_t>(KovTarnHeaderGetInfo(header)));
    if (version == kKovTarnHeaderVersionPacket) {
        Owned<ZelDataRef> frames(KovTarnPacketCopyFrameData(static_cast<KovTarnPacketRef>(header)));
        FUZZ_CHECK(frames);
        const Bytes payload = bytesOf(frames);
        out.insert(out.end(), payload.begin(), payload.end());
    } else {
        FUZZ_CHECK(version == kKovTarnHeaderVersionDatagram);
        const auto datagram = static_cast<KovTarnDatagramRef>(header);
        putLE16(out, KovTarnDatagramGetValueId(datagram));
        const auto value = static_cast<uint32_t>(KovTarnDatagramGetValue(datagram));
        putLE16(out, static_cast<uint16_t>(value));
        putLE16(out, static_cast<uint16_t>(value >> 16));
    }
    return out;
}

} // namespace fuzz

#endif

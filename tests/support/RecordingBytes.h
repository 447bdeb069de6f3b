/*
 * Recordings made in tests, through the library's own writers.
 */
#ifndef RIVA_RECORDING_BYTES_H
#define RIVA_RECORDING_BYTES_H

#include <RivArudazo.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace testsupport {

/* A packet (the caller's) from source to destination with command at time, carrying frames. */
inline KovTarnPacketRef makePacket(uint16_t source, uint16_t destination, uint16_t command,
                                   double time, const std::vector<uint8_t> &frames = {}) {
    KovTarnPacketRef packet = KovTarnPacketCreate(nullptr);
    KovTarnHeaderSetSourceAddress(packet, static_cast<int16_t>(source));
    KovTarnHeaderSetDestinationAddress(packet, static_cast<int16_t>(destination));
    KovTarnHeaderSetCommand(packet, static_cast<int16_t>(command));
    KovTarnHeaderSetTime(packet, time);
    if (!frames.empty()) {
        KovTarnPacketSetFrameCount(packet, static_cast<int8_t>((frames.size() + 3) / 4));
        ZelDataRef data =
            ZelDataCreate(nullptr, frames.data(), static_cast<ZelIndex>(frames.size()));
        KovTarnPacketSetFrameData(packet, data);
        ZelRelease(data);
    }
    return packet;
}

/* Appends to bytes the records of a header set at time that holds headers. */
inline void appendHeaderSet(std::vector<uint8_t> &bytes, double time,
                            std::initializer_list<KovTarnHeaderRef> headers) {
    ZelMutableSetRef members = ZelSetCreateMutable(nullptr, 0, &kKovTarnHeaderSetCallBacks);
    for (KovTarnHeaderRef header : headers)
        ZelSetSetValue(members, header);
    KovTarnHeaderSetRef set = KovTarnHeaderSetCreate(nullptr, time, members);
    ZelMutableDataRef record = KovTarnHeaderSetCreateRecordedRepresentation(nullptr, set);
    bytes.insert(bytes.end(), ZelDataGetBytePtr(record),
                 ZelDataGetBytePtr(record) + ZelDataGetLength(record));
    ZelRelease(record);
    ZelRelease(set);
    ZelRelease(members);
}

} // namespace testsupport

#endif

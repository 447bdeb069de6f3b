/*
 * KovTarnRecordLayout.h: the records of recordings, for their writers (packets, datagrams, header
 * sets) and their reader. All fields are little-endian; offsets count from the record's first byte.
 *
 *   offset size  record header, opening every record
 *   0      1     sync 0xA5
 *   1      1     type: 0x44 header set, 0x66 header, 0x77 channel (high nibble = low nibble)
 *   2      2     record length, the record header included
 *   4      2     the record length again: copies that differ make the record header invalid
 *   6      8     time stamp: milliseconds since 1970-01-01 00:00 UTC
 *
 *   header set record (14 bytes)  the record header alone; opens a set that runs to the next one
 *   channel record (16 bytes)     14  2  channel of the header records after it within the set
 *   header record (26 + payload)  14  2  destination        20  2  command
 *                                 16  2  source             22  2  payload length
 *                                 18  1  protocol version   24  2  info
 *                                 19  1  0, not read        26  .. payload
 *
 *   payload of a packet:   its frame data, 8 bits a byte
 *   payload of a datagram: value id (2), value (4)
 */
#ifndef KOV_TARN_RECORD_LAYOUT_H
#define KOV_TARN_RECORD_LAYOUT_H

#include "KovInternal.h"
#include "KovTarnHeaderInternal.h"

#include <KovTarnRecording.h>

namespace kov {

constexpr ZelIndex kRecordTimeStampOffset = 6;
constexpr ZelIndex kChannelRecordLength = 16;
constexpr ZelIndex kHeaderRecordFieldsLength = 26; /* a header record without its payload */
constexpr ZelIndex kHeaderRecordVersionOffset = 18;
constexpr ZelIndex kHeaderRecordPayloadOffset = 26;
constexpr ZelIndex kDatagramPayloadLength = 6;
/* The record length has 16 bits: a longer record could not be read back. */
constexpr ZelIndex kMaxRecordLength = 0xFFFF;

inline void writeRecordHeader(uint8_t *out, uint8_t type, ZelIndex length, double time) {
    out[0] = kKovTarnRecordSync;
    out[1] = type;
    writeLE16(out + 2, static_cast<uint16_t>(length));
    writeLE16(out + 4, static_cast<uint16_t>(length));
    _KovTarnRecordingSetAbsoluteTimeInRecordHeader(out + kRecordTimeStampOffset, time);
}

/* A record length below the record header's own cannot describe a record: such bytes are taken
 * as damage like any other invalid record header. */
inline bool isValidRecordHeader(const uint8_t *bytes) {
    return bytes[0] == kKovTarnRecordSync && (bytes[1] >> 4) == (bytes[1] & 0x0F) &&
           bytes[2] == bytes[4] && bytes[3] == bytes[5] &&
           readLE16(bytes + 2) >= kKovTarnRecordHeaderLength;
}

inline uint8_t recordType(const uint8_t *record) { return record[1]; }
inline ZelIndex recordLength(const uint8_t *record) { return readLE16(record + 2); }
inline double recordTime(const uint8_t *record) {
    return _KovTarnRecordingGetAbsoluteTimeFromRecordHeader(record + kRecordTimeStampOffset);
}

inline void writeChannelRecord(uint8_t *out, double time, uint16_t channel) {
    writeRecordHeader(out, kKovTarnRecordTypeChannel, kChannelRecordLength, time);
    writeLE16(out + kKovTarnRecordHeaderLength, channel);
}
inline int16_t channelOfRecord(const uint8_t *record) {
    return static_cast<int16_t>(readLE16(record + kKovTarnRecordHeaderLength));
}

/* The first 26 bytes of a header record, the header's own version included. */
inline void writeHeaderRecordFields(uint8_t *out, const __KovTarnHeader &h,
                                    ZelIndex payloadLength) {
    writeRecordHeader(out, kKovTarnRecordTypeHeader, kHeaderRecordFieldsLength + payloadLength,
                      h.time);
    writeLE16(out + 14, static_cast<uint16_t>(h.destination));
    writeLE16(out + 16, static_cast<uint16_t>(h.source));
    out[kHeaderRecordVersionOffset] = static_cast<uint8_t>(h.version);
    out[19] = 0;
    writeLE16(out + 20, static_cast<uint16_t>(h.command));
    writeLE16(out + 22, static_cast<uint16_t>(payloadLength));
    writeLE16(out + 24, static_cast<uint16_t>(h.info));
}

/* Time, addresses, command and info of a header record; the version chose the type, and the
 * channel comes from channel records. */
inline void readHeaderRecordFields(const uint8_t *in, __KovTarnHeader &h) {
    h.time = recordTime(in);
    h.destination = static_cast<int16_t>(readLE16(in + 14));
    h.source = static_cast<int16_t>(readLE16(in + 16));
    h.command = static_cast<int16_t>(readLE16(in + 20));
    h.info = static_cast<int16_t>(readLE16(in + 24));
}

inline ZelIndex headerRecordPayloadLength(const uint8_t *record) { return readLE16(record + 22); }

/* True when length bytes hold a header record of a known version with all that its version and
 * payload length call for: a packet's fields and payload, a datagram's 32 bytes. */
inline bool holdsHeaderRecord(const uint8_t *record, ZelIndex length) {
    if (length < kHeaderRecordFieldsLength) return false;
    switch (record[kHeaderRecordVersionOffset]) {
    case kKovTarnHeaderVersionPacket:
        return length >= kHeaderRecordFieldsLength + headerRecordPayloadLength(record);
    case kKovTarnHeaderVersionDatagram:
        return length >= kHeaderRecordFieldsLength + kDatagramPayloadLength;
    default:
        return false;
    }
}

/* Decoders of one header record that holdsHeaderRecord has accepted (the packet and datagram
 * decoders, called directly, ignore the version): the functions behind the
 * ...FromRecordedRepresentation functions, for callers that hold the record's bytes. */
KovTarnHeaderRef headerFromRecord(ZelAllocatorRef allocator, const uint8_t *record);
KovTarnPacketRef packetFromRecord(ZelAllocatorRef allocator, const uint8_t *record);
KovTarnDatagramRef datagramFromRecord(ZelAllocatorRef allocator, const uint8_t *record);

/* The length of the header record of a packet, a datagram or either (by version), or 0 when it
 * has none: another version, or a payload too long for the record length. */
ZelIndex packetRecordLength(KovTarnPacketRef packet);
ZelIndex datagramRecordLength(KovTarnDatagramRef datagram);
ZelIndex headerRecordLength(KovTarnHeaderRef header);

/* Writes the header record, of the length above, to out; only for a header that has one. */
void writePacketRecord(uint8_t *out, KovTarnPacketRef packet);
void writeDatagramRecord(uint8_t *out, KovTarnDatagramRef datagram);
void writeHeaderRecord(uint8_t *out, KovTarnHeaderRef header);

} // namespace kov

#endif

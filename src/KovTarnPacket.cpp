/*
 * Tarn packets: a header followed by frame data, 4 bytes per frame.
 */
#include "KovInternal.h"
#include "KovTarnHeaderInternal.h"
#include "KovTarnLiveFrameLayout.h"
#include "KovTarnRecordLayout.h"

#include <KovTarnPacket.h>

#include <algorithm>
#include <climits>
#include <cstring>

#define KOV_FILE "src/KovTarnPacket"

// The header comes first: initialize and finalize pass the whole instance to the _KovTarnHeader
// functions, and the codecs reach the header as packet->header.
struct __KovTarnPacket {
    __KovTarnHeader header;
    // Frame data, 4 bytes per frame; its length divided by 4 is the frame count, and a trailing
    // partial frame counts for nothing.
    ZelMutableDataRef frameData;
};

namespace {

// Only the header is set here, as a packet header; createPacket fills frameData afterwards.
bool __KovTarnPacketInitializeInstance(ZelTypeRef instance) {
    _KovTarnHeaderInitializeInstance(instance, kKovTarnHeaderVersionPacket);
    return true;
}

// Releases the frame data before the header is finalized; a packet whose frame data could not be
// made holds null there and skips the release.
void __KovTarnPacketFinalizeInstance(ZelTypeRef instance) {
    __KovTarnPacket *packet = static_cast<__KovTarnPacket *>(const_cast<void *>(instance));
    if (packet->frameData) ZelRelease(packet->frameData);
    packet->frameData = nullptr;
    _KovTarnHeaderFinalizeInstance(instance);
}

ZelStringRef __KovTarnPacketCopyDescriptionInstance(ZelTypeRef instance) {
    const __KovTarnHeader &h = static_cast<const __KovTarnPacket *>(instance)->header;
    return ZelStringCreateWithFormat(
        nullptr,
        ZelSTR("<%p:KovTarnPacket retainCount=%ld time=%f channel=%d destination=0x%04X "
               "source=0x%04X version=0x%02X command=0x%04X>"),
        instance, ZelGetRetainCount(instance), h.time, int{h.channel}, int{h.destination},
        int{h.source}, int{h.version}, int{h.command});
}

const ZelRuntimeClass __kKovTarnPacketTypeClass = {0,
                                                   "KovTarnPacket",
                                                   sizeof(__KovTarnPacket),
                                                   __KovTarnPacketInitializeInstance,
                                                   __KovTarnPacketFinalizeInstance,
                                                   nullptr,
                                                   nullptr,
                                                   __KovTarnPacketCopyDescriptionInstance};

ZelTypeID __kKovTarnPacketTypeID = 0;

// Casts away const; used here only on packets just made, while their fields are filled.
__KovTarnPacket *mutablePacket(KovTarnPacketRef packet) {
    return const_cast<__KovTarnPacket *>(packet);
}

// A plain test that KovTarnPacketCopyFrameData uses to return null for anything that is not a
// packet.
bool isPacket(KovTarnPacketRef packet) {
    return _ZelTypeCheckValid(packet, KovTarnPacketGetTypeID());
}

} // namespace

// An ID of 0 makes createPacket, and so every packet constructor here, return null.
ZelTypeID KovTarnPacketGetTypeID(void) {
    return kov::registeredTypeID(__kKovTarnPacketTypeID, __kKovTarnPacketTypeClass);
}

bool _KovTarnPacketInitializeModule(void) { return true; }

namespace {

/* A new packet whose frame data has room for frameDataLength bytes in its own allocation, so
 * that decoding a frame costs no allocation beyond the two objects. */
KovTarnPacketRef createPacket(ZelAllocatorRef allocator, ZelIndex frameDataLength) {
    const ZelTypeID typeID = KovTarnPacketGetTypeID();
    if (typeID == 0) return nullptr;
    // The Ref releases the packet on every early return below; release() hands it to the caller
    // only once its frame data exists.
    kov::Ref<KovTarnPacketRef> packet(
        static_cast<KovTarnPacketRef>(_ZelTypeCreateInstance(allocator, typeID)));
    if (!packet) return nullptr;
    // The data get inline room for frameDataLength bytes; the decoders then set their length or
    // append to them.
    mutablePacket(packet.get())->frameData =
        _ZelDataCreateMutableWithInlineCapacity(allocator, frameDataLength);
    if (!packet.get()->frameData) return nullptr;
    return packet.release();
}

} // namespace

// No frames and no inline room; KovTarnPacketSetFrameCount grows the frame data afterwards.
KovTarnPacketRef KovTarnPacketCreate(ZelAllocatorRef allocator) {
    return createPacket(allocator, 0);
}

int8_t KovTarnPacketGetFrameCount(KovTarnPacketRef packet) {
    KOV_REQUIRE(_ZelTypeCheckValid(packet, KovTarnPacketGetTypeID()), 0);
    // Counts whole frames only: 22 bytes of frame data give 22 / 4 = 5.
    return static_cast<int8_t>(static_cast<uint8_t>(ZelDataGetLength(packet->frameData) / 4));
}

bool KovTarnPacketSetFrameCount(KovTarnPacketRef packet, ZelIndex count) {
    KOV_REQUIRE(_ZelTypeCheckValid(packet, KovTarnPacketGetTypeID()), false);
    // The bound keeps 4 * count within a long; 1000 frames ask for 4000 bytes.
    KOV_REQUIRE(count >= 0 && count <= LONG_MAX / 4, false);
    return ZelDataSetLength(packet->frameData, 4 * count);
}

void KovTarnPacketSetFrameData(KovTarnPacketRef packet, ZelDataRef data) {
    KOV_REQUIRE(_ZelTypeCheckValid(packet, KovTarnPacketGetTypeID()));
    KOV_REQUIRE(_ZelTypeCheckValid(data, ZelDataGetTypeID()));
    // Only the frame data already there is overwritten: the frame count never changes here, and a
    // packet with no frames takes nothing.
    const ZelIndex length = ZelDataGetLength(packet->frameData);
    if (length == 0) return;
    const ZelIndex copied = std::min(ZelDataGetLength(data), length);
    uint8_t *bytes = ZelDataGetMutableBytePtr(packet->frameData);
    if (copied > 0) std::memmove(bytes, ZelDataGetBytePtr(data), static_cast<size_t>(copied));
    // Zeroes what data does not cover: with 3 frames (12 bytes) and 5 bytes of data, 5 are copied
    // and 7 cleared, while 20 bytes of data are cut to 12. memmove lets data share storage with
    // the frame data.
    std::memset(bytes + copied, 0, static_cast<size_t>(length - copied));
}

ZelDataRef KovTarnPacketCopyFrameData(KovTarnPacketRef packet) {
    if (!isPacket(packet) || !packet->frameData) return nullptr;
    // The copy is made with the packet's own allocator.
    return ZelDataCreateCopy(ZelGetAllocator(packet), packet->frameData);
}

/* ---- Live frame ------------------------------------------------------------------------- */

ZelMutableDataRef _KovTarnPacketCreateLiveRepresentation(ZelAllocatorRef allocator,
                                                         KovTarnPacketRef packet) {
    KOV_REQUIRE(_ZelTypeCheckValid(packet, KovTarnPacketGetTypeID()), nullptr);
    const uint8_t *frames = ZelDataGetBytePtr(packet->frameData);
    // A partial trailing frame is left out: 22 bytes of frame data make 5 frames and a 10 + 6 * 5
    // = 40-byte frame.
    const ZelIndex count = ZelDataGetLength(packet->frameData) / kov::kLiveFrameDataLength;
    kov::Ref<ZelMutableDataRef> data(
        kov::createDataOfLength(allocator, kov::livePacketLength(count)));
    if (!data) return nullptr;
    uint8_t *out = ZelDataGetMutableBytePtr(data.get());
    kov::writeLivePrefix(out, packet->header);
    out[kov::kLiveFrameCountOffset] = static_cast<uint8_t>(count);
    // The header CRC covers bytes 1 to 8, everything after the sync byte up to and including the
    // frame count.
    out[kov::kLiveHeaderCrcOffset] = kov::busCrc(out + 1, kov::kLiveHeaderCrcOffset - 1);
    for (ZelIndex i = 0; i < count; i++) {
        // Frame i starts at 10 + 6i, where a packet of i frames would end.
        uint8_t *frame = out + kov::livePacketLength(i);
        // Example: data 0x80 0x01 0xFF 0x7F go out as 0x00 0x01 0x7F 0x7F with septett 0x05 (bits
        // 0 and 2 for the first and third bytes), and the CRC over those five bytes is 0x7B.
        kov::extractSeptett(frame, frames + kov::kLiveFrameDataLength * i,
                            kov::kLiveFrameDataLength);
        frame[kov::kLiveFrameLength - 1] = kov::busCrc(frame, kov::kLiveFrameLength - 1);
    }
    return data.release();
}

KovTarnPacketRef _KovTarnPacketCreateFromLiveRepresentation(ZelAllocatorRef allocator,
                                                            ZelDataRef data) {
    if (!kov::isDataOfLength(data, 0)) return nullptr;
    return kov::packetFromLiveFrame(allocator, ZelDataGetBytePtr(data), ZelDataGetLength(data));
}

KovTarnPacketRef kov::packetFromLiveFrame(ZelAllocatorRef allocator, const uint8_t *in,
                                          ZelIndex length) {
    // Two length checks: the frame count byte must be present before it can size the rest; bytes
    // past the frame are ignored.
    if (length < kLivePacketHeaderLength) return nullptr;
    // For example a count of 2 needs 10 + 12 = 22 bytes.
    const ZelIndex count = in[kLiveFrameCountOffset];
    if (length < livePacketLength(count)) return nullptr;
    const ZelIndex frameDataLength = kLiveFrameDataLength * count;
    Ref<KovTarnPacketRef> packet(createPacket(allocator, frameDataLength));
    // Setting the length stays within the inline room createPacket gave.
    if (!packet || !ZelDataSetLength(packet.get()->frameData, frameDataLength)) return nullptr;
    // Only destination, source and command are read; the sync, version and CRC bytes are not
    // checked, and the version stays the packet version set at creation.
    readLivePrefix(in, mutablePacket(packet.get())->header);
    uint8_t *frames = ZelDataGetMutableBytePtr(packet.get()->frameData);
    // Each frame's 4 bytes get bit 7 back from the septett byte after them.
    for (ZelIndex i = 0; i < count; i++)
        injectSeptett(frames + kLiveFrameDataLength * i, in + livePacketLength(i),
                      kLiveFrameDataLength);
    return packet.release();
}

/* ---- Header record ---------------------------------------------------------------------- */

ZelIndex kov::packetRecordLength(KovTarnPacketRef packet) {
    // 26 bytes of fields plus the frame data; a payload over 65509 bytes would pass 0xFFFF, which
    // the 16-bit record length cannot hold, so the answer is 0.
    const ZelIndex length = kHeaderRecordFieldsLength + ZelDataGetLength(packet->frameData);
    return length <= kMaxRecordLength ? length : 0;
}

void kov::writePacketRecord(uint8_t *out, KovTarnPacketRef packet) {
    const ZelIndex payload = ZelDataGetLength(packet->frameData);
    // The caller must supply packetRecordLength(packet) bytes; the payload is the frame data as it
    // is, 8 bits a byte.
    writeHeaderRecordFields(out, packet->header, payload);
    if (payload > 0)
        std::memcpy(out + kHeaderRecordPayloadOffset, ZelDataGetBytePtr(packet->frameData),
                    static_cast<size_t>(payload));
}

ZelMutableDataRef _KovTarnPacketCreateRecordedRepresentation(ZelAllocatorRef allocator,
                                                             KovTarnPacketRef packet) {
    KOV_REQUIRE(_ZelTypeCheckValid(packet, KovTarnPacketGetTypeID()), nullptr);
    const ZelIndex length = kov::packetRecordLength(packet);
    // Null for a record too long, as for a failed allocation.
    if (length == 0) return nullptr;
    ZelMutableDataRef data = kov::createDataOfLength(allocator, length);
    if (data) kov::writePacketRecord(ZelDataGetMutableBytePtr(data), packet);
    return data;
}

KovTarnPacketRef _KovTarnPacketCreateFromRecordedRepresentation(ZelAllocatorRef allocator,
                                                                ZelDataRef data) {
    const ZelIndex length = kov::dataLength(data);
    if (length < kov::kHeaderRecordFieldsLength) return nullptr;
    const uint8_t *in = ZelDataGetBytePtr(data);
    // Both checks come before packetFromRecord, which reads the payload length field and then the
    // payload with no bounds of its own.
    if (length < kov::kHeaderRecordFieldsLength + kov::headerRecordPayloadLength(in))
        return nullptr;
    return kov::packetFromRecord(allocator, in);
}

KovTarnPacketRef kov::packetFromRecord(ZelAllocatorRef allocator, const uint8_t *in) {
    // The payload length field alone sizes the frame data, so a length that is not a multiple of 4
    // is kept as it is.
    const ZelIndex payload = headerRecordPayloadLength(in);
    TimeFromRecord timeFromRecord;
    Ref<KovTarnPacketRef> packet(createPacket(allocator, payload));
    if (!packet ||
        !ZelDataAppendBytes(packet.get()->frameData, in + kHeaderRecordPayloadOffset, payload))
        return nullptr;
    // The channel is not read from a header record.
    readHeaderRecordFields(in, mutablePacket(packet.get())->header);
    return packet.release();
}

/*
 * IPC protocol: packets framed with flags, escapes and a CRC-16 on a pair of byte streams (the
 * frame layout is in KovIpcProtocol.h).
 *
 * Receive states: outside a frame (until the first flag, and after a frame grew too long), in a
 * frame, in a frame after an escape byte. Only the three consecutive byte values 0x7D to 0x7F
 * need a decision, on either side: both sides look for them a word at a time and move the runs
 * of plain bytes between them whole.
 */
#include "KovInternal.h"
#include "ZelData_KovInternal.h"

#include <KovIpcProtocol.h>
#include <ZelData_Kov.h>

#include <algorithm>
#include <cstring>
#include <utility>

#define KOV_FILE "src/KovIpcProtocol"

struct __KovIpcProtocol {
    ZelRuntimeBase base;
    ZelReadStreamRef readStream;
    ZelWriteStreamRef writeStream;
    kov::Client<KovIpcProtocolClientCallBack> client;
    ZelMutableDataRef rxFrameBuffer; /* its length is the room reserved so far */
    uint8_t *rxBytes;                /* its bytes */
    ZelIndex rxRoom;                 /* its length */
    ZelIndex rxLength;               /* bytes of the frame in progress */
    uint8_t rxInFrame;
    uint8_t rxEscape;
    ZelMutableArrayRef receivedPackets;
    ZelIndex receivedBytes;    /* the sum of their lengths */
    uint32_t rxDroppedPackets; /* good packets that could not be queued; wraps */
    ZelMutableDataRef txQueue;
};

namespace {

constexpr uint8_t kFlag = 0x7E;
constexpr uint8_t kEscape = 0x7D;
constexpr uint8_t kEscapeXor = 0x20;
constexpr ZelIndex kCrcLength = 2;
constexpr ZelIndex kMaxFrameContent = kKovIpcProtocolMaxPayloadLength + kCrcLength;
constexpr ZelIndex kFirstRxRoom = 256;
constexpr ZelIndex kReadChunkLength = 128;
constexpr ZelIndex kStagingLength = 128;
/* Staged bytes are handed to the tx queue once this many are in: a payload byte adds at most 2,
 * and the CRC and closing flag at most 5 more. */
constexpr ZelIndex kStagingFlushAt = 120;
constexpr ZelOptionFlags kReadStreamEvents =
    kZelStreamEventHasBytesAvailable | kZelStreamEventErrorOccurred | kZelStreamEventEndEncountered;
constexpr ZelOptionFlags kWriteStreamEvents =
    kZelStreamEventCanAcceptBytes | kZelStreamEventErrorOccurred | kZelStreamEventEndEncountered;

/* 0x7D, 0x7E and 0x7F: the bytes sent escaped, and the bytes the receive machine acts on. */
inline bool isSpecial(uint8_t byte) { return static_cast<uint8_t>(byte - kEscape) < 3; }

/* Eight bytes at a time: adding 3 to the low seven bits of each byte carries into its top bit
 * exactly for 0x7D to 0x7F and 0xFD to 0xFF (and never into the next byte); the byte's own top
 * bit tells the two apart. */
constexpr ZelIndex kWordLength = 8;

inline uint64_t loadWord(const uint8_t *bytes) {
    uint64_t word;
    std::memcpy(&word, bytes, sizeof word);
    return word;
}

/* The top bit of each special byte of the word, and nothing else. */
inline uint64_t specialBits(uint64_t word) {
    constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    constexpr uint64_t kThrees = 0x0303030303030303ULL;
    constexpr uint64_t kTops = 0x8080808080808080ULL;
    return ((word & kLow7) + kThrees) & ~word & kTops;
}

/* The position in memory of the first special byte of a word whose special bits are not 0. */
inline ZelIndex firstSpecial(uint64_t bits) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return __builtin_ctzll(bits) / 8;
#else
    return __builtin_clzll(bits) / 8;
#endif
}

bool __KovIpcProtocolInitializeInstance(ZelTypeRef) { return true; }

template <typename T> void releaseField(T &field) {
    if (T object = std::exchange(field, nullptr)) ZelRelease(object);
}

void __KovIpcProtocolFinalizeInstance(ZelTypeRef instance) {
    auto *protocol = static_cast<__KovIpcProtocol *>(const_cast<void *>(instance));
    protocol->client.clear();
    releaseField(protocol->readStream);
    releaseField(protocol->writeStream);
    releaseField(protocol->rxFrameBuffer);
    protocol->rxBytes = nullptr;
    releaseField(protocol->receivedPackets);
    releaseField(protocol->txQueue);
}

const ZelRuntimeClass __kKovIpcProtocolTypeClass = {0,
                                                    "KovIpcProtocol",
                                                    sizeof(__KovIpcProtocol),
                                                    __KovIpcProtocolInitializeInstance,
                                                    __KovIpcProtocolFinalizeInstance,
                                                    nullptr,
                                                    nullptr,
                                                    nullptr};

ZelTypeID __kKovIpcProtocolTypeID = 0;

__KovIpcProtocol *mutableProtocol(KovIpcProtocolRef protocol) {
    return const_cast<__KovIpcProtocol *>(protocol);
}

/* The client may close or release the protocol inside the call: the protocol holds itself until
 * the call returns, as the client holds its info. */
void raiseEvent(__KovIpcProtocol *protocol, uint32_t event) {
    if (!protocol->client.wants(event)) return;
    const kov::Ref<KovIpcProtocolRef> self(static_cast<KovIpcProtocolRef>(ZelRetain(protocol)));
    protocol->client.notify(static_cast<KovIpcProtocolRef>(protocol), event);
}

/* ---- Sending ----------------------------------------------------------------------------- */

/* Writes as much of the tx queue as the write stream takes. */
void __KovIpcProtocolQueueTxBuffer(__KovIpcProtocol *protocol) {
    const ZelIndex length = ZelDataGetLength(protocol->txQueue);
    const ZelIndex written =
        ZelWriteStreamWrite(protocol->writeStream, ZelDataGetBytePtr(protocol->txQueue), length);
    if (written > 0) {
        ZelDataReplaceBytes(protocol->txQueue, ZelRangeMake(0, std::min(written, length)), nullptr,
                            0);
    } else {
        raiseEvent(protocol, written == 0 ? kKovIpcProtocolEventEndEncountered
                                          : kKovIpcProtocolEventErrorOccurred);
    }
}

/* Frames a payload through a fixed staging block into the tx queue. The frame goes in whole or
 * not at all: when the queue cannot grow, what was appended is cut off again. The CRC is taken
 * over the payload beforehand, eight bytes a step, rather than byte by byte in the escaping loop:
 * the same value, without a chain of dependent table look-ups per byte. */
class FrameWriter {
public:
    explicit FrameWriter(ZelMutableDataRef queue)
        : queue_(queue), queueLength_(ZelDataGetLength(queue)) {
        staging_[staged_++] = kFlag;
    }

    /* Runs of eight plain bytes are staged whole while the staging block stays below the mark
     * for all eight, so blocks are handed over just where byte by byte would hand them over. */
    bool writePayload(const uint8_t *bytes, ZelIndex length) {
        ZelIndex staged = staged_;
        for (ZelIndex i = 0; i < length;) {
            if (staged >= kStagingFlushAt) {
                staged_ = staged;
                if (!flush()) return false;
                staged = 0;
            }
            if (staged + kWordLength <= kStagingFlushAt && length - i >= kWordLength) {
                const uint64_t word = loadWord(bytes + i);
                if (specialBits(word) == 0) {
                    std::memcpy(staging_ + staged, &word, sizeof word);
                    staged += kWordLength;
                    i += kWordLength;
                    continue;
                }
            }
            staged = stage(staged, bytes[i++]);
        }
        staged_ = staged;
        return true;
    }

    bool finish(uint16_t crc) {
        staged_ = stage(staged_, static_cast<uint8_t>(crc));
        staged_ = stage(staged_, static_cast<uint8_t>(crc >> 8));
        staging_[staged_++] = kFlag;
        return flush();
    }

    void abandon() { ZelDataSetLength(queue_, queueLength_); }

private:
    /* Always two stores, so that no branch depends on the byte; returns the new count. */
    ZelIndex stage(ZelIndex staged, uint8_t byte) {
        const ZelIndex escaped = isSpecial(byte);
        staging_[staged] = kEscape;
        staging_[staged + escaped] = static_cast<uint8_t>(byte ^ (escaped ? kEscapeXor : 0));
        return staged + 1 + escaped;
    }

    bool flush() {
        const bool appended = ZelDataAppendBytes(queue_, staging_, staged_);
        staged_ = 0;
        return appended;
    }

    ZelMutableDataRef queue_;
    const ZelIndex queueLength_;
    uint8_t staging_[kStagingLength];
    ZelIndex staged_ = 0;
};

void sendPacket(__KovIpcProtocol *protocol, const uint8_t *bytes, ZelIndex length) {
    const uint16_t crc = ZelCrc16End(kov::crc16Update(ZelCrc16Start(), bytes, length));
    FrameWriter frame(protocol->txQueue);
    if (!frame.writePayload(bytes, length) || !frame.finish(crc)) {
        frame.abandon();
        return;
    }
    __KovIpcProtocolQueueTxBuffer(protocol);
}

void __KovIpcProtocolWriteStreamClient(ZelWriteStreamRef, ZelStreamEventType event, void *info) {
    if (event != kZelStreamEventCanAcceptBytes) return;
    auto *protocol = static_cast<__KovIpcProtocol *>(info);
    if (ZelDataGetLength(protocol->txQueue) == 0)
        raiseEvent(protocol, kKovIpcProtocolEventCanAcceptBytes);
    else
        __KovIpcProtocolQueueTxBuffer(protocol);
}

/* ---- Receiving --------------------------------------------------------------------------- */

/* Makes room for needed bytes of frame content, doubling; false past the longest frame or when
 * memory runs out. */
bool reserveRx(__KovIpcProtocol *protocol, ZelIndex needed) {
    if (needed <= protocol->rxRoom) return true;
    if (needed > kMaxFrameContent) return false;
    const ZelIndex room =
        std::min(kMaxFrameContent, std::max({needed, protocol->rxRoom * 2, kFirstRxRoom}));
    if (!ZelDataSetLength(protocol->rxFrameBuffer, room)) return false;
    protocol->rxBytes = ZelDataGetMutableBytePtr(protocol->rxFrameBuffer);
    protocol->rxRoom = room;
    return true;
}

/* A frame that cannot be kept is forgotten, and so is everything up to the next flag. */
void dropFrame(__KovIpcProtocol *protocol) {
    protocol->rxLength = 0;
    protocol->rxInFrame = 0;
    protocol->rxEscape = 0;
}

/* The index of the first special byte from at on, or count. */
ZelIndex findSpecial(const uint8_t *bytes, ZelIndex at, ZelIndex count) {
    for (; count - at >= kWordLength; at += kWordLength)
        if (const uint64_t bits = specialBits(loadWord(bytes + at))) return at + firstSpecial(bits);
    while (at < count && !isSpecial(bytes[at]))
        at++;
    return at;
}

/* Copies the plain bytes from start on into the frame; returns the index of the first byte it
 * did not take (a special byte, or count). */
ZelIndex collectPlainBytes(__KovIpcProtocol *protocol, const uint8_t *bytes, ZelIndex start,
                           ZelIndex count) {
    const ZelIndex end = findSpecial(bytes, start, count);
    const ZelIndex run = end - start;
    if (run == 0) return end;
    if (!reserveRx(protocol, protocol->rxLength + run)) {
        dropFrame(protocol);
        return end;
    }
    uint8_t *out = protocol->rxBytes + protocol->rxLength;
    std::memcpy(out, bytes + start, static_cast<size_t>(run));
    if (protocol->rxEscape) {
        out[0] ^= kEscapeXor;
        protocol->rxEscape = 0;
    }
    protocol->rxLength += run;
    return end;
}

/* Queues a copy of a good frame's content, unless the process has left too many waiting or
 * memory runs out: such a packet is lost, and only counted, since the peer cannot be slowed. */
void queuePacket(__KovIpcProtocol *protocol, const uint8_t *bytes, ZelIndex length) {
    if (ZelArrayGetCount(protocol->receivedPackets) >= kKovIpcProtocolMaxQueuedPackets ||
        protocol->receivedBytes > kKovIpcProtocolMaxQueuedBytes - length) {
        protocol->rxDroppedPackets++;
        return;
    }
    kov::Ref<ZelDataRef> packet(ZelDataCreate(ZelGetAllocator(protocol), bytes, length));
    if (!packet || !ZelArrayAppendValue(protocol->receivedPackets, packet.get())) {
        protocol->rxDroppedPackets++;
        return;
    }
    protocol->receivedBytes += length;
    raiseEvent(protocol, kKovIpcProtocolEventPacketReceived);
}

/* A flag ends the frame in progress and opens the next. The machine is ready for the next frame
 * before the client hears of this one. */
void closeFrame(__KovIpcProtocol *protocol) {
    const ZelIndex length = protocol->rxLength;
    const bool wasInFrame = protocol->rxInFrame;
    protocol->rxLength = 0;
    protocol->rxInFrame = 1;
    protocol->rxEscape = 0;
    if (!wasInFrame || length == 0) return;
    if (ZelDataCalcCrc16(protocol->rxFrameBuffer, ZelRangeMake(0, length)) != kZelCrc16Magic)
        return;
    queuePacket(protocol, protocol->rxBytes, length);
}

void __KovIpcProtocolProcessRxBytes(__KovIpcProtocol *protocol, const uint8_t *bytes,
                                    ZelIndex count) {
    for (ZelIndex i = 0; i < count;) {
        if (protocol->rxInFrame) {
            i = collectPlainBytes(protocol, bytes, i, count);
            if (i == count) return;
        }
        const uint8_t byte = bytes[i++];
        if (byte == kFlag)
            closeFrame(protocol);
        else if (byte == kEscape && protocol->rxInFrame)
            protocol->rxEscape = 1;
        /* 0x7F anywhere, and anything outside a frame, is dropped. */
    }
}

void __KovIpcProtocolReadStreamClient(ZelReadStreamRef stream, ZelStreamEventType event,
                                      void *info) {
    auto *protocol = static_cast<__KovIpcProtocol *>(info);
    switch (event) {
    case kZelStreamEventHasBytesAvailable: {
        uint8_t buffer[kReadChunkLength];
        const ZelIndex count = ZelReadStreamRead(stream, buffer, kReadChunkLength);
        if (count > 0) __KovIpcProtocolProcessRxBytes(protocol, buffer, count);
        return;
    }
    case kZelStreamEventErrorOccurred:
    case kZelStreamEventEndEncountered:
        raiseEvent(protocol, event);
        return;
    default:
        return;
    }
}

} // namespace

ZelTypeID KovIpcProtocolGetTypeID(void) {
    return kov::registeredTypeID(__kKovIpcProtocolTypeID, __kKovIpcProtocolTypeClass);
}

bool _KovIpcProtocolInitializeModule(void) { return true; }

KovIpcProtocolRef KovIpcProtocolCreateWithStreams(ZelAllocatorRef allocator,
                                                  ZelReadStreamRef readStream,
                                                  ZelWriteStreamRef writeStream) {
    KOV_REQUIRE(_ZelTypeCheckValid(readStream, ZelReadStreamGetTypeID()), nullptr);
    KOV_REQUIRE(_ZelTypeCheckValid(writeStream, ZelWriteStreamGetTypeID()), nullptr);
    const ZelTypeID typeID = KovIpcProtocolGetTypeID();
    if (typeID == 0) return nullptr;
    kov::Ref<KovIpcProtocolRef> instance(
        static_cast<KovIpcProtocolRef>(_ZelTypeCreateInstance(allocator, typeID)));
    if (!instance) return nullptr;
    __KovIpcProtocol *protocol = mutableProtocol(instance.get());
    protocol->readStream = static_cast<ZelReadStreamRef>(const_cast<void *>(ZelRetain(readStream)));
    protocol->writeStream =
        static_cast<ZelWriteStreamRef>(const_cast<void *>(ZelRetain(writeStream)));
    ZelAllocatorRef own = ZelGetAllocator(protocol);
    protocol->rxFrameBuffer = ZelDataCreateMutable(own, kMaxFrameContent);
    protocol->receivedPackets = ZelArrayCreateMutable(own, 0, &kZelTypeArrayCallBacks);
    protocol->txQueue = ZelDataCreateMutable(own, 0);
    if (!protocol->rxFrameBuffer || !protocol->receivedPackets || !protocol->txQueue)
        return nullptr;
    const ZelStreamClientContext context = {0, protocol, ZelRetain, ZelRelease, ZelCopyDescription};
    if (!ZelReadStreamSetClient(readStream, kReadStreamEvents, __KovIpcProtocolReadStreamClient,
                                &context) ||
        !ZelWriteStreamSetClient(writeStream, kWriteStreamEvents, __KovIpcProtocolWriteStreamClient,
                                 &context)) {
        ZelReadStreamSetClient(readStream, 0, nullptr, nullptr);
        ZelWriteStreamSetClient(writeStream, 0, nullptr, nullptr);
        return nullptr;
    }
    return instance.release();
}

bool KovIpcProtocolSetClient(KovIpcProtocolRef protocol, ZelOptionFlags events,
                             KovIpcProtocolClientCallBack callBack,
                             const ZelStreamClientContext *clientContext) {
    KOV_REQUIRE(_ZelTypeCheckValid(protocol, KovIpcProtocolGetTypeID()), false);
    mutableProtocol(protocol)->client.set(events, callBack, clientContext);
    return true;
}

void KovIpcProtocolSendPacketWithBytes(KovIpcProtocolRef protocol, const uint8_t *bytes,
                                       int32_t length) {
    KOV_REQUIRE(_ZelTypeCheckValid(protocol, KovIpcProtocolGetTypeID()));
    KOV_REQUIRE(length <= kKovIpcProtocolMaxPayloadLength);
    KOV_REQUIRE(length <= 0 || bytes != NULL);
    sendPacket(mutableProtocol(protocol), bytes, std::max<ZelIndex>(length, 0));
}

void KovIpcProtocolSendPacketWithData(KovIpcProtocolRef protocol, ZelDataRef data, ZelRange range) {
    KOV_REQUIRE(_ZelTypeCheckValid(protocol, KovIpcProtocolGetTypeID()));
    KOV_REQUIRE(_ZelTypeCheckValid(data, ZelDataGetTypeID()));
    KOV_REQUIRE(range.length <= kKovIpcProtocolMaxPayloadLength);
    KOV_REQUIRE(range.length <= 0 || ZelRangeIsWithin(range, ZelDataGetLength(data)));
    if (range.length <= 0) return sendPacket(mutableProtocol(protocol), nullptr, 0);
    sendPacket(mutableProtocol(protocol), ZelDataGetBytePtr(data) + range.location, range.length);
}

bool KovIpcProtocolHasPacketsAvailable(KovIpcProtocolRef protocol) {
    KOV_REQUIRE(_ZelTypeCheckValid(protocol, KovIpcProtocolGetTypeID()), false);
    return ZelArrayGetCount(protocol->receivedPackets) > 0;
}

ZelDataRef KovIpcProtocolCopyReceivedPacket(KovIpcProtocolRef protocol) {
    KOV_REQUIRE(_ZelTypeCheckValid(protocol, KovIpcProtocolGetTypeID()), nullptr);
    __KovIpcProtocol *p = mutableProtocol(protocol);
    if (ZelArrayGetCount(p->receivedPackets) == 0) return nullptr;
    auto packet =
        static_cast<ZelDataRef>(ZelRetain(ZelArrayGetValueAtIndex(p->receivedPackets, 0)));
    ZelArrayRemoveValueAtIndex(p->receivedPackets, 0);
    p->receivedBytes -= ZelDataGetLength(packet);
    return packet;
}

uint32_t KovIpcProtocolGetRxDroppedPacketCount(KovIpcProtocolRef protocol) {
    KOV_REQUIRE(_ZelTypeCheckValid(protocol, KovIpcProtocolGetTypeID()), 0);
    return protocol->rxDroppedPackets;
}

/* Clearing the stream clients may drop the last references to the protocol: it holds itself
 * until the streams are closed. */
void KovIpcProtocolClose(KovIpcProtocolRef protocol) {
    KOV_REQUIRE(_ZelTypeCheckValid(protocol, KovIpcProtocolGetTypeID()));
    const kov::Ref<KovIpcProtocolRef> self(static_cast<KovIpcProtocolRef>(ZelRetain(protocol)));
    ZelReadStreamSetClient(protocol->readStream, 0, nullptr, nullptr);
    ZelReadStreamClose(protocol->readStream);
    ZelWriteStreamSetClient(protocol->writeStream, 0, nullptr, nullptr);
    ZelWriteStreamClose(protocol->writeStream);
}

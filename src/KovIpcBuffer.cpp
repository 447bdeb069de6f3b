/*
 * IPC buffer: a byte stream in each direction over two bound stream pairs, carried in packets
 * with 16-bit byte sequence and acknowledge numbers.
 *
 * The transmit queue holds every outgoing byte the peer has not acknowledged, oldest first at the
 * tx seq nr; packets copy from it and only acknowledgements remove from it. The receive queue
 * holds what arrived and was not yet read; its free space is the most a packet may deliver.
 *
 * The buffer itself is the only user of two of the four ends: the receive write stream, into
 * which it writes what arrives, and the transmit read stream, whose queue it reads in place. It
 * opens both when it is made, because the runtime refuses to write to a stream that is not open
 * and a write into the pair is what tells the read stream's client of new bytes.
 */
#include "KovInternal.h"

#include <KovBoundStreamPair.h>
#include <KovIpcBuffer.h>

#include <algorithm>
#include <cstring>
#include <utility>

#define KOV_FILE "src/KovIpcBuffer"

struct __KovIpcBuffer {
    ZelRuntimeBase base;
    int32_t transferBufferSize;
    ZelReadStreamRef rxReadStream;
    ZelReadStreamRef txReadStream;
    ZelWriteStreamRef rxWriteStream;
    ZelWriteStreamRef txWriteStream;
    ZelMutableDataRef rxQueue;
    ZelMutableDataRef txQueue;
    uint16_t txSeqNr;
    uint16_t rxAckNr;
    uint16_t txUnackedSeqNr;
    uint16_t rxMissed;
    ZelRunLoopSourceRef runLoopSource;
    kov::Client<KovIpcBufferClientCallBack> client;
};

namespace {

constexpr int32_t kHeaderLength = kKovIpcBufferPacketHeaderLength;

bool __KovIpcBufferInitializeInstance(ZelTypeRef instance) { return instance != nullptr; }

template <typename T> void releaseField(T &field) {
    if (field) ZelRelease(field);
    field = nullptr;
}

void closeAndRelease(ZelReadStreamRef &stream) {
    if (!stream) return;
    ZelReadStreamClose(stream);
    releaseField(stream);
}

void closeAndRelease(ZelWriteStreamRef &stream) {
    if (!stream) return;
    ZelWriteStreamClose(stream);
    releaseField(stream);
}

void __KovIpcBufferFinalizeInstance(ZelTypeRef instance) {
    auto *buffer = static_cast<__KovIpcBuffer *>(const_cast<void *>(instance));
    buffer->client.clear();
    if (buffer->runLoopSource) ZelRunLoopSourceInvalidate(buffer->runLoopSource);
    releaseField(buffer->runLoopSource);
    releaseField(buffer->txQueue);
    releaseField(buffer->rxQueue);
    closeAndRelease(buffer->txWriteStream);
    closeAndRelease(buffer->rxWriteStream);
    closeAndRelease(buffer->txReadStream);
    closeAndRelease(buffer->rxReadStream);
}

const ZelRuntimeClass __kKovIpcBufferTypeClass = {0,
                                                  "KovIpcBuffer",
                                                  sizeof(__KovIpcBuffer),
                                                  __KovIpcBufferInitializeInstance,
                                                  __KovIpcBufferFinalizeInstance,
                                                  nullptr,
                                                  nullptr,
                                                  nullptr};

ZelTypeID __kKovIpcBufferTypeID = 0;

/* The runtime wants a perform, but nothing ever signals this source: it only puts the buffer on
 * a run loop. Its info is the buffer, not retained: the buffer holds the source, and a source
 * that held the buffer back would keep both alive for good. The buffer's finalize invalidates the
 * source, so the info never outlives the buffer where it could be used. */
void __KovIpcBufferRunLoopSourcePerform(void *) {}

const ZelRunLoopSourceContext __kKovIpcBufferRunLoopSourceContext = {
    0,        nullptr, nullptr, nullptr, ZelCopyDescription,
    ZelEqual, ZelHash, nullptr, nullptr, __KovIpcBufferRunLoopSourcePerform};

__KovIpcBuffer *mutableBuffer(KovIpcBufferRef buffer) {
    return const_cast<__KovIpcBuffer *>(buffer);
}

/* a - b as a signed 16-bit distance: from -32768 to 32767. */
int32_t sequenceDistance(uint16_t a, uint16_t b) {
    const int32_t difference = static_cast<uint16_t>(a - b);
    return difference >= 0x8000 ? difference - 0x10000 : difference;
}

ZelIndex queueLength(ZelMutableDataRef queue) { return ZelDataGetLength(queue); }

/* The buffer is held across the call by KovIpcBufferProcessRxPacket, the only caller. */
void notifyClient(__KovIpcBuffer *buffer, ZelStreamEventType event) {
    if (buffer->client.wants(event))
        buffer->client.notify(static_cast<KovIpcBufferRef>(buffer), event);
}

/* Steps 1-5 of taking a packet: the payload from the next expected byte on, as far as the
 * receive queue has room. Returns the count delivered, 0 or less when none. */
int32_t deliverPayload(__KovIpcBuffer *buffer, uint16_t seq, const uint8_t *payload,
                       int32_t payloadLength) {
    const int32_t distance = sequenceDistance(buffer->rxAckNr, seq);
    int32_t skip = distance;
    if (distance < 0) {
        buffer->rxMissed = static_cast<uint16_t>(buffer->rxMissed - distance);
        skip = 0;
    }
    const ZelIndex room = buffer->transferBufferSize - queueLength(buffer->rxQueue);
    int32_t count = static_cast<int32_t>(std::min<ZelIndex>(payloadLength - skip, room));
    if (count > 0) {
        count =
            static_cast<int32_t>(ZelWriteStreamWrite(buffer->rxWriteStream, payload + skip, count));
        if (count > 0) notifyClient(buffer, kZelStreamEventHasBytesAvailable);
    }
    buffer->rxAckNr = static_cast<uint16_t>(seq + skip + std::max(count, 0));
    return count;
}

/* Steps 6-7: drops from the transmit queue what the peer has acknowledged. */
void takeAcknowledgement(__KovIpcBuffer *buffer, uint16_t ack) {
    const ZelIndex acknowledged = std::min<ZelIndex>(
        std::max(sequenceDistance(ack, buffer->txSeqNr), 0), queueLength(buffer->txQueue));
    if (acknowledged <= 0) return;
    ZelDataDeleteBytes(buffer->txQueue, ZelRangeMake(0, acknowledged));
    buffer->txSeqNr = static_cast<uint16_t>(buffer->txSeqNr + acknowledged);
    notifyClient(buffer, kZelStreamEventCanAcceptBytes);
}

ZelMutableDataRef copyQueue(ZelReadStreamRef stream) {
    return static_cast<ZelMutableDataRef>(
        const_cast<void *>(ZelReadStreamCopyProperty(stream, kKovBoundPairStreamQueueData)));
}

bool makeStreams(__KovIpcBuffer *buffer, ZelAllocatorRef allocator, int32_t transferBufferSize) {
    KovStreamCreateBoundPair(allocator, &buffer->rxReadStream, &buffer->rxWriteStream,
                             transferBufferSize);
    if (!buffer->rxReadStream) return false;
    KovStreamCreateBoundPair(allocator, &buffer->txReadStream, &buffer->txWriteStream,
                             transferBufferSize);
    if (!buffer->txReadStream) return false;
    buffer->rxQueue = copyQueue(buffer->rxReadStream);
    buffer->txQueue = copyQueue(buffer->txReadStream);
    return buffer->rxQueue && buffer->txQueue && ZelWriteStreamOpen(buffer->rxWriteStream) &&
           ZelReadStreamOpen(buffer->txReadStream);
}

} // namespace

ZelTypeID KovIpcBufferGetTypeID(void) {
    return kov::registeredTypeID(__kKovIpcBufferTypeID, __kKovIpcBufferTypeClass);
}

bool _KovIpcBufferInitializeModule(void) { return KovIpcBufferGetTypeID() != 0; }

/* The sequence numbers start at 0 as the runtime hands the instance out. */
KovIpcBufferRef KovIpcBufferCreate(ZelAllocatorRef allocator, int32_t transferBufferSize) {
    const ZelTypeID typeID = KovIpcBufferGetTypeID();
    if (typeID == 0) return nullptr;
    kov::Ref<KovIpcBufferRef> buffer(
        static_cast<KovIpcBufferRef>(_ZelTypeCreateInstance(allocator, typeID)));
    if (!buffer) return nullptr;
    __KovIpcBuffer *state = mutableBuffer(buffer.get());
    state->transferBufferSize = transferBufferSize;
    if (!makeStreams(state, allocator, transferBufferSize)) return nullptr;
    return buffer.release();
}

ZelReadStreamRef KovIpcBufferGetReadStream(KovIpcBufferRef buffer) {
    KOV_REQUIRE(_ZelTypeCheckValid(buffer, KovIpcBufferGetTypeID()), nullptr);
    return buffer->rxReadStream;
}

ZelWriteStreamRef KovIpcBufferGetWriteStream(KovIpcBufferRef buffer) {
    KOV_REQUIRE(_ZelTypeCheckValid(buffer, KovIpcBufferGetTypeID()), nullptr);
    return buffer->txWriteStream;
}

int32_t KovIpcBufferPrepareTxPacket(KovIpcBufferRef buffer, uint8_t *packet, int32_t maxLength) {
    KOV_REQUIRE(_ZelTypeCheckValid(buffer, KovIpcBufferGetTypeID()), 0);
    KOV_REQUIRE(packet != NULL, 0);
    KOV_REQUIRE(maxLength >= 6, 0);
    __KovIpcBuffer *state = mutableBuffer(buffer);
    const int32_t count = static_cast<int32_t>(
        std::min<ZelIndex>(queueLength(state->txQueue), maxLength - kHeaderLength));
    kov::writeLE16(packet, state->txSeqNr);
    kov::writeLE16(packet + 2, state->rxAckNr);
    kov::writeLE16(packet + 4, 0);
    if (count > 0) {
        state->txUnackedSeqNr = static_cast<uint16_t>(state->txSeqNr + count);
        std::memcpy(packet + kHeaderLength, ZelDataGetBytePtr(state->txQueue),
                    static_cast<size_t>(count));
    }
    return count + kHeaderLength;
}

/* The client may release the buffer from a call-back: it holds itself until it is done. */
int32_t KovIpcBufferProcessRxPacket(KovIpcBufferRef buffer, const uint8_t *packet,
                                    int32_t packetLength) {
    KOV_REQUIRE(_ZelTypeCheckValid(buffer, KovIpcBufferGetTypeID()), 0);
    KOV_REQUIRE(packet != NULL, 0);
    KOV_REQUIRE(packetLength >= 6, 0);
    kov::Ref<KovIpcBufferRef> hold(static_cast<KovIpcBufferRef>(ZelRetain(buffer)));
    __KovIpcBuffer *state = mutableBuffer(buffer);
    const int32_t delivered = deliverPayload(state, kov::readLE16(packet), packet + kHeaderLength,
                                             packetLength - kHeaderLength);
    takeAcknowledgement(state, kov::readLE16(packet + 2));
    return delivered;
}

void KovIpcBufferReset(KovIpcBufferRef buffer) {
    KOV_REQUIRE(_ZelTypeCheckValid(buffer, KovIpcBufferGetTypeID()));
    __KovIpcBuffer *state = mutableBuffer(buffer);
    state->txSeqNr = 0;
    state->rxAckNr = 0;
    state->txUnackedSeqNr = 0;
}

uint16_t KovIpcBufferGetTxSeqNr(KovIpcBufferRef buffer) {
    KOV_REQUIRE(_ZelTypeCheckValid(buffer, KovIpcBufferGetTypeID()), 0);
    return buffer->txSeqNr;
}

uint16_t KovIpcBufferGetRxAckNr(KovIpcBufferRef buffer) {
    KOV_REQUIRE(_ZelTypeCheckValid(buffer, KovIpcBufferGetTypeID()), 0);
    return buffer->rxAckNr;
}

uint16_t KovIpcBufferGetTxUnackedSeqNr(KovIpcBufferRef buffer) {
    KOV_REQUIRE(_ZelTypeCheckValid(buffer, KovIpcBufferGetTypeID()), 0);
    return buffer->txUnackedSeqNr;
}

uint16_t KovIpcBufferGetRxMissed(KovIpcBufferRef buffer) {
    KOV_REQUIRE(_ZelTypeCheckValid(buffer, KovIpcBufferGetTypeID()), 0);
    return buffer->rxMissed;
}

bool KovIpcBufferSetClient(KovIpcBufferRef buffer, ZelOptionFlags events,
                           KovIpcBufferClientCallBack callBack,
                           const ZelStreamClientContext *clientContext) {
    KOV_REQUIRE(_ZelTypeCheckValid(buffer, KovIpcBufferGetTypeID()), false);
    mutableBuffer(buffer)->client.set(events, callBack, clientContext);
    return true;
}

void KovIpcBufferScheduleWithRunLoop(KovIpcBufferRef buffer, ZelRunLoopRef runLoop,
                                     ZelRunLoopMode runLoopMode) {
    KOV_REQUIRE(_ZelTypeCheckValid(buffer, KovIpcBufferGetTypeID()));
    __KovIpcBuffer *state = mutableBuffer(buffer);
    if (!state->runLoopSource) {
        ZelRunLoopSourceContext context = __kKovIpcBufferRunLoopSourceContext;
        context.info = state;
        state->runLoopSource = ZelRunLoopSourceCreate(nullptr, 0, &context);
        if (!state->runLoopSource) return;
    }
    ZelRunLoopAddSource(runLoop, state->runLoopSource, runLoopMode);
}

void KovIpcBufferUnscheduleWithRunLoop(KovIpcBufferRef buffer, ZelRunLoopRef runLoop,
                                       ZelRunLoopMode runLoopMode) {
    KOV_REQUIRE(_ZelTypeCheckValid(buffer, KovIpcBufferGetTypeID()));
    if (buffer->runLoopSource) ZelRunLoopRemoveSource(runLoop, buffer->runLoopSource, runLoopMode);
}

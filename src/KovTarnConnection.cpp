/*
 * Tarn connection: the receive state machine between a bus line and header objects, and the
 * sender of live frames.
 *
 * The receive state is the rx buffer alone: empty while idle, else the frame from its sync byte
 * on. A frame ends at the length its version byte gives (KovTarnLiveFrameLayout.h), and each of
 * its CRC blocks is tested as its last byte arrives. Frames of any other version collect until a
 * sync byte, a byte with bit 7 set or the longest packet frame's length, whichever comes first.
 */
#include "KovInternal.h"
#include "KovTarnHeaderInternal.h"
#include "KovTarnLiveFrameLayout.h"

#include <KovTarnConnection.h>

#include <utility>

#define KOV_FILE "src/KovTarnConnection"

struct __KovTarnConnection {
    ZelRuntimeBase base;
    ZelReadStreamRef readStream;
    ZelWriteStreamRef writeStream;
    ZelMutableDataRef rxBuffer; /* storage for the longest frame, reserved once */
    uint8_t *rxBytes;           /* its bytes */
    ZelIndex rxLength;          /* bytes of the frame in progress; 0 while idle */
    ZelIndex rxCheckAt;         /* the length at which the frame next needs a look; 0 while idle */
    kov::Client<KovTarnConnectionClientCallBack> client;
    uint32_t rxByteCount;
    uint32_t rxMsbErrors;
    uint32_t rxCrcErrors;
    uint32_t rxJunkErrors;
    uint32_t txByteCount;
    int32_t channel;
};

namespace {

constexpr ZelIndex kReadChunkLength = 128;

void __KovTarnConnectionCloseStreams(__KovTarnConnection *connection);

/* The buffer never reallocates: it holds the longest frame from the start, and the state machine
 * keeps the length of the frame in progress itself, so a byte costs no call into the runtime. */
bool __KovTarnConnectionInitializeInstance(ZelTypeRef instance) {
    auto *connection = static_cast<__KovTarnConnection *>(const_cast<void *>(instance));
    kov::Ref<ZelMutableDataRef> buffer(ZelDataCreateMutable(nullptr, kov::kLiveMaxLength));
    if (!buffer || !ZelDataSetLength(buffer.get(), kov::kLiveMaxLength)) return false;
    connection->rxBytes = ZelDataGetMutableBytePtr(buffer.get());
    connection->rxLength = 0;
    connection->rxBuffer = buffer.release();
    return true;
}

/* As a stream does, the connection lets its client's info go when it goes. */
void __KovTarnConnectionFinalizeInstance(ZelTypeRef instance) {
    auto *connection = static_cast<__KovTarnConnection *>(const_cast<void *>(instance));
    __KovTarnConnectionCloseStreams(connection);
    connection->client.clear();
    if (connection->rxBuffer) ZelRelease(connection->rxBuffer);
    connection->rxBuffer = nullptr;
}

const ZelRuntimeClass __kKovTarnConnectionTypeClass = {0,
                                                       "KovTarnConnection",
                                                       sizeof(__KovTarnConnection),
                                                       __KovTarnConnectionInitializeInstance,
                                                       __KovTarnConnectionFinalizeInstance,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr};

ZelTypeID __kKovTarnConnectionTypeID = 0;

__KovTarnConnection *mutableConnection(KovTarnConnectionRef connection) {
    return const_cast<__KovTarnConnection *>(connection);
}

/* ---- Receiving ------------------------------------------------------------------------- */

enum class RxVerdict { Wait, Complete, CrcError };

RxVerdict verdictOfCrc(const uint8_t *block, ZelIndex length, bool complete) {
    if (kov::busCrc(block, length) != 0) return RxVerdict::CrcError;
    return complete ? RxVerdict::Complete : RxVerdict::Wait;
}

RxVerdict examinePacket(const uint8_t *frame, ZelIndex length) {
    if (length < kov::kLivePacketHeaderLength) return RxVerdict::Wait;
    const ZelIndex frameCount = frame[kov::kLiveFrameCountOffset];
    if (length == kov::kLivePacketHeaderLength)
        return verdictOfCrc(frame + 1, kov::kLivePacketHeaderLength - 1, frameCount == 0);
    if ((length - kov::kLivePacketHeaderLength) % kov::kLiveFrameLength != 0)
        return RxVerdict::Wait;
    const ZelIndex framesReceived = (length - kov::kLivePacketHeaderLength) / kov::kLiveFrameLength;
    return verdictOfCrc(frame + length - kov::kLiveFrameLength, kov::kLiveFrameLength,
                        frameCount == framesReceived);
}

/* Version 0x30 frames are recognised only to be skipped: a header, and one more block when its
 * flag byte says so. */
RxVerdict examineSkipped(const uint8_t *frame, ZelIndex length) {
    if (length == kov::kLiveSkippedHeaderLength)
        return verdictOfCrc(frame + 1, kov::kLiveSkippedHeaderLength - 1,
                            frame[kov::kLiveSkippedBlockFlagOffset] < kov::kLiveSkippedBlockFlag);
    if ((length - kov::kLiveSkippedHeaderLength) % kov::kLiveSkippedBlockLength != 0)
        return RxVerdict::Wait;
    return verdictOfCrc(frame + length - kov::kLiveSkippedBlockLength, kov::kLiveSkippedBlockLength,
                        true);
}

/* What the frame in the rx buffer needs after its last byte arrived. */
RxVerdict examineFrame(const uint8_t *frame, ZelIndex length) {
    if (length < kov::kLiveSkippedHeaderLength) return RxVerdict::Wait;
    switch (frame[kov::kLiveVersionOffset]) {
    case kKovTarnHeaderVersionPacket:
        return examinePacket(frame, length);
    case kKovTarnHeaderVersionDatagram:
        return length == kov::kLiveDatagramLength
                   ? verdictOfCrc(frame + 1, kov::kLiveDatagramLength - 1, true)
                   : RxVerdict::Wait;
    case kov::kLiveVersionSkipped:
        return examineSkipped(frame, length);
    default:
        return RxVerdict::Wait;
    }
}

/* The next length at which a frame that is waiting at length needs a look: the end of its next
 * CRC block. Frames of an unknown version only end at a sync byte, a byte with bit 7 set or the
 * longest frame's length. */
ZelIndex nextCheck(const uint8_t *frame, ZelIndex length) {
    switch (frame[kov::kLiveVersionOffset]) {
    case kKovTarnHeaderVersionPacket:
        return length < kov::kLivePacketHeaderLength ? kov::kLivePacketHeaderLength
                                                     : length + kov::kLiveFrameLength;
    case kKovTarnHeaderVersionDatagram:
        return kov::kLiveDatagramLength;
    case kov::kLiveVersionSkipped:
        return kov::kLiveSkippedHeaderLength + kov::kLiveSkippedBlockLength;
    default:
        return kov::kLiveMaxLength + 1;
    }
}

/* Idle, a 7-bit byte needs a look too: it is junk. */
void emptyRxBuffer(__KovTarnConnection *connection) {
    connection->rxLength = 0;
    connection->rxCheckAt = 0;
}

/* No frame ends or fails before a version 0x30 header would. */
void startFrame(__KovTarnConnection *connection, uint8_t syncByte) {
    connection->rxBytes[0] = syncByte;
    connection->rxLength = 1;
    connection->rxCheckAt = kov::kLiveSkippedHeaderLength;
}

kov::Ref<KovTarnConnectionRef> hold(__KovTarnConnection *connection) {
    return kov::Ref<KovTarnConnectionRef>(static_cast<KovTarnConnectionRef>(ZelRetain(connection)));
}

/* Nothing here reads the connection after the call; a caller that does holds it. */
void notifyClient(__KovTarnConnection *connection, uint32_t event, void *eventData) {
    if (!connection->client.wants(event)) return;
    connection->client.notify(static_cast<KovTarnConnectionRef>(connection), event, eventData);
}

/* The header event comes last, the rx buffer already emptied, and nothing touches the connection
 * after it: the client may let go of the connection in it without a hold on it here, which would
 * cost a retain and a release per header. */
void __KovTarnConnectionProcessRxBuffer(__KovTarnConnection *connection) {
    kov::Ref<KovTarnHeaderRef> header(
        kov::headerFromLiveFrame(nullptr, connection->rxBytes, connection->rxLength));
    emptyRxBuffer(connection);
    if (!header) return;
    kov::mutableHeader(header.get())->channel = static_cast<int16_t>(connection->channel);
    notifyClient(connection, kKovTarnConnectionEventHeader, const_cast<void *>(header.get()));
}

/* A frame has reached a length at which it may end or has a CRC block to test. */
void examineRxFrame(__KovTarnConnection *connection) {
    const ZelIndex length = connection->rxLength;
    switch (examineFrame(connection->rxBytes, length)) {
    case RxVerdict::Wait:
        connection->rxCheckAt = nextCheck(connection->rxBytes, length);
        return;
    case RxVerdict::Complete:
        __KovTarnConnectionProcessRxBuffer(connection);
        return;
    case RxVerdict::CrcError:
        connection->rxCrcErrors++;
        emptyRxBuffer(connection);
        return;
    }
}

/* A 7-bit byte that the check length says needs a look: junk while idle, the cut of an endless
 * frame, or the byte that ends a CRC block or the frame; a few per frame. Out of line, so that the
 * per-byte path below stays small enough to inline everywhere. */
__attribute__((noinline)) void collectRxByteAndLook(__KovTarnConnection *connection, uint8_t byte) {
    const ZelIndex length = connection->rxLength;
    if (length == 0) {
        connection->rxJunkErrors++;
        return;
    }
    if (length == kov::kLiveMaxLength) {
        emptyRxBuffer(connection);
        connection->rxJunkErrors++;
        return;
    }
    connection->rxBytes[length] = byte;
    connection->rxLength = length + 1;
    examineRxFrame(connection);
}

/* Most bytes of a frame only need storing: one test of the check length sends every other 7-bit
 * byte, junk included, to the call above. */
inline void examineRxByte(__KovTarnConnection *connection, uint8_t byte) {
    if (byte & 0x80) {
        if (byte == kov::kLiveSync) {
            startFrame(connection, byte);
        } else {
            connection->rxMsbErrors++;
            emptyRxBuffer(connection);
        }
        return;
    }
    const ZelIndex length = connection->rxLength;
    if (length + 1 >= connection->rxCheckAt) return collectRxByteAndLook(connection, byte);
    connection->rxBytes[length] = byte;
    connection->rxLength = length + 1;
}

/* A byte event comes before the machine looks at the byte: the connection is held for the rest of
 * the byte, since the client may have let go of it. Out of line: few clients ask for bytes. */
__attribute__((noinline)) void processRxByteWithEvent(__KovTarnConnection *connection,
                                                      uint8_t byte) {
    const kov::Ref<KovTarnConnectionRef> self = hold(connection);
    notifyClient(connection, kKovTarnConnectionEventByte, &byte);
    examineRxByte(connection, byte);
}

/* Runs for every byte, from the read stream's loop and from KovTarnConnectionProcessRxByte. With
 * the byte event's path inline beside it, the compiler made the machine a call per byte. */
inline void __KovTarnConnectionProcessRxByte(__KovTarnConnection *connection, uint8_t byte) {
    connection->rxByteCount++;
    if (__builtin_expect(connection->client.wants(kKovTarnConnectionEventByte), 0))
        return processRxByteWithEvent(connection, byte);
    examineRxByte(connection, byte);
}

/* ---- Streams --------------------------------------------------------------------------- */

/* The stream holds its client's info, the connection, across this call: the client may let go of
 * the connection in an event while the rest of the bytes read still go through the machine. */
void __KovTarnConnectionReadStreamClient(ZelReadStreamRef stream, ZelStreamEventType event,
                                         void *info) {
    if (event != kZelStreamEventHasBytesAvailable) return;
    uint8_t buffer[kReadChunkLength];
    const ZelIndex count = ZelReadStreamRead(stream, buffer, kReadChunkLength);
    if (count <= 0) return;
    auto *connection = static_cast<__KovTarnConnection *>(info);
    for (ZelIndex i = 0; i < count; i++)
        __KovTarnConnectionProcessRxByte(connection, buffer[i]);
}

void __KovTarnConnectionWriteStreamClient(ZelWriteStreamRef, ZelStreamEventType, void *) {}

void attachStreams(__KovTarnConnection *connection, ZelReadStreamRef readStream,
                   ZelWriteStreamRef writeStream) {
    const ZelStreamClientContext streamContext = {0, connection, ZelRetain, ZelRelease,
                                                  ZelCopyDescription};
    if (readStream) {
        connection->readStream =
            static_cast<ZelReadStreamRef>(const_cast<void *>(ZelRetain(readStream)));
        ZelReadStreamSetClient(readStream, kZelStreamEventHasBytesAvailable,
                               __KovTarnConnectionReadStreamClient, &streamContext);
    }
    if (writeStream) {
        connection->writeStream =
            static_cast<ZelWriteStreamRef>(const_cast<void *>(ZelRetain(writeStream)));
        ZelWriteStreamSetClient(writeStream, kZelStreamEventCanAcceptBytes,
                                __KovTarnConnectionWriteStreamClient, &streamContext);
    }
}

void __KovTarnConnectionCloseStreams(__KovTarnConnection *connection) {
    if (ZelWriteStreamRef stream = std::exchange(connection->writeStream, nullptr)) {
        ZelWriteStreamSetClient(stream, 0, nullptr, nullptr);
        ZelWriteStreamClose(stream);
        ZelRelease(stream);
    }
    if (ZelReadStreamRef stream = std::exchange(connection->readStream, nullptr)) {
        ZelReadStreamSetClient(stream, 0, nullptr, nullptr);
        ZelReadStreamClose(stream);
        ZelRelease(stream);
    }
}

} // namespace

ZelTypeID KovTarnConnectionGetTypeID(void) {
    return kov::registeredTypeID(__kKovTarnConnectionTypeID, __kKovTarnConnectionTypeClass);
}

bool _KovTarnConnectionInitializeModule(void) { return true; }

KovTarnConnectionRef KovTarnConnectionCreateWithStreams(ZelAllocatorRef allocator,
                                                        ZelReadStreamRef readStream,
                                                        ZelWriteStreamRef writeStream) {
    KOV_REQUIRE(((readStream) == NULL) || _ZelTypeCheckValid(readStream, ZelReadStreamGetTypeID()),
                nullptr);
    KOV_REQUIRE(((writeStream) == NULL) ||
                    _ZelTypeCheckValid(writeStream, ZelWriteStreamGetTypeID()),
                nullptr);
    const ZelTypeID typeID = KovTarnConnectionGetTypeID();
    if (typeID == 0) return nullptr;
    auto *connection = static_cast<__KovTarnConnection *>(
        const_cast<void *>(_ZelTypeCreateInstance(allocator, typeID)));
    if (!connection) return nullptr;
    attachStreams(connection, readStream, writeStream);
    return connection;
}

KovTarnConnectionRef KovTarnConnectionCreate(ZelAllocatorRef allocator) {
    return KovTarnConnectionCreateWithStreams(allocator, nullptr, nullptr);
}

bool KovTarnConnectionSetClient(KovTarnConnectionRef connection, ZelOptionFlags flags,
                                KovTarnConnectionClientCallBack callBack,
                                const ZelStreamClientContext *context) {
    KOV_REQUIRE(_ZelTypeCheckValid(connection, KovTarnConnectionGetTypeID()), false);
    mutableConnection(connection)->client.set(flags, callBack, context);
    return true;
}

uint32_t KovTarnConnectionGetRxByteCount(KovTarnConnectionRef connection) {
    KOV_REQUIRE(_ZelTypeCheckValid(connection, KovTarnConnectionGetTypeID()), 0);
    return connection->rxByteCount;
}

uint32_t KovTarnConnectionGetRxCrcErrors(KovTarnConnectionRef connection) {
    KOV_REQUIRE(_ZelTypeCheckValid(connection, KovTarnConnectionGetTypeID()), 0);
    return connection->rxCrcErrors;
}

uint32_t KovTarnConnectionGetRxMsbErrors(KovTarnConnectionRef connection) {
    KOV_REQUIRE(_ZelTypeCheckValid(connection, KovTarnConnectionGetTypeID()), 0);
    return connection->rxMsbErrors;
}

uint32_t KovTarnConnectionGetRxJunkErrors(KovTarnConnectionRef connection) {
    KOV_REQUIRE(_ZelTypeCheckValid(connection, KovTarnConnectionGetTypeID()), 0);
    return connection->rxJunkErrors;
}

uint32_t KovTarnConnectionGetTxByteCount(KovTarnConnectionRef connection) {
    KOV_REQUIRE(_ZelTypeCheckValid(connection, KovTarnConnectionGetTypeID()), 0);
    return connection->txByteCount;
}

int32_t KovTarnConnectionGetChannel(KovTarnConnectionRef connection) {
    KOV_REQUIRE(_ZelTypeCheckValid(connection, KovTarnConnectionGetTypeID()), 0);
    return connection->channel;
}

void KovTarnConnectionSetChannel(KovTarnConnectionRef connection, int32_t channel) {
    KOV_REQUIRE(_ZelTypeCheckValid(connection, KovTarnConnectionGetTypeID()));
    mutableConnection(connection)->channel = channel;
}

/* Called once per byte: the usual check, tested inline. */
void KovTarnConnectionProcessRxByte(KovTarnConnectionRef connection, uint8_t byte) {
    if (__builtin_expect(!kov::isInstance(connection, __kKovTarnConnectionTypeID), 0)) {
        _ZelAssert(__func__, KOV_FILE, __LINE__, false,
                   "_ZelTypeCheckValid(connection, KovTarnConnectionGetTypeID())");
        return;
    }
    __KovTarnConnectionProcessRxByte(mutableConnection(connection), byte);
}

/* A failed write (a negative count) sent nothing and adds nothing. */
bool KovTarnConnectionSendData(KovTarnConnectionRef connection, ZelDataRef data) {
    KOV_REQUIRE(_ZelTypeCheckValid(connection, KovTarnConnectionGetTypeID()), false);
    KOV_REQUIRE(_ZelTypeCheckValid(data, ZelDataGetTypeID()), false);
    if (!connection->writeStream) return false;
    const ZelIndex length = ZelDataGetLength(data);
    const ZelIndex written =
        ZelWriteStreamWrite(connection->writeStream, ZelDataGetBytePtr(data), length);
    if (written > 0) mutableConnection(connection)->txByteCount += static_cast<uint32_t>(written);
    return written == length;
}

bool KovTarnConnectionSendHeader(KovTarnConnectionRef connection, KovTarnHeaderRef header) {
    KOV_REQUIRE(_ZelTypeCheckValid(connection, KovTarnConnectionGetTypeID()), false);
    kov::Ref<ZelMutableDataRef> frame(KovTarnHeaderCreateLiveRepresentation(nullptr, header));
    if (!frame) return false;
    return KovTarnConnectionSendData(connection, frame.get());
}

void KovTarnConnectionClose(KovTarnConnectionRef connection) {
    KOV_REQUIRE(_ZelTypeCheckValid(connection, KovTarnConnectionGetTypeID()));
    __KovTarnConnectionCloseStreams(mutableConnection(connection));
}

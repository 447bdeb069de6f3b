/*
 * Bound stream pair: a read and a write stream over one bounded byte queue.
 *
 * Both streams hold the pair through their contexts. Each end gets a run-loop source on its
 * first schedule; every read or write that moves bytes signals both sources, and a source's
 * perform tells its end's client only when that end can act (bytes to read, room to write), so
 * that a signal finding nothing to do is dropped.
 *
 * A source refers to its stream without retaining it: the stream holds the pair, the pair holds
 * the source, and closing the stream (which its last release does when nobody else has) drops
 * the source. A source that retained its stream would keep a scheduled end alive for good.
 */
#include "KovInternal.h"

#include <KovBoundStreamPair.h>

#include <algorithm>
#include <cerrno>

#define KOV_FILE "src/KovBoundStreamPair"

struct __KovBoundStreamPair {
    ZelRuntimeBase base;
    ZelMutableDataRef queueData;
    int32_t transferBufferSize;
    ZelRunLoopSourceRef readSource;
    ZelRunLoopSourceRef writeSource;
};

typedef const struct __KovBoundStreamPair *KovBoundStreamPairRef;

namespace {

/* Laid out as the runtime lays out its constant strings: static, never retained or freed. */
const __ZelConstantString __kKovBoundPairStreamQueueData = {
    kZelRuntimeCookie,             /* cookie */
    0,                             /* retain count */
    2,                             /* type: string */
    kZelRuntimeFlagStatic,         /* flags */
    "KovBoundPairStreamQueueData", /* UTF-8 text */
    1,                             /* constant */
    27,                            /* length in bytes */
    0,                             /* reserved */
    0x08000100u,                   /* encoding: UTF-8 */
    0,                             /* reserved */
    0,                             /* reserved */
};

bool __KovBoundStreamPairInitializeInstance(ZelTypeRef) { return true; }

void releaseSource(ZelRunLoopSourceRef &source) {
    if (!source) return;
    ZelRunLoopSourceInvalidate(source);
    ZelRelease(source);
    source = nullptr;
}

void __KovBoundStreamPairFinalizeInstance(ZelTypeRef instance) {
    auto *pair = static_cast<__KovBoundStreamPair *>(const_cast<void *>(instance));
    releaseSource(pair->writeSource);
    releaseSource(pair->readSource);
    if (pair->queueData) ZelRelease(pair->queueData);
    pair->queueData = nullptr;
}

const ZelRuntimeClass __kKovBoundStreamPairTypeClass = {0,
                                                        "KovBoundStreamPair",
                                                        sizeof(__KovBoundStreamPair),
                                                        __KovBoundStreamPairInitializeInstance,
                                                        __KovBoundStreamPairFinalizeInstance,
                                                        nullptr,
                                                        nullptr,
                                                        nullptr};

ZelTypeID __kKovBoundStreamPairTypeID = 0;

ZelTypeID registeredPairTypeID() {
    return kov::registeredTypeID(__kKovBoundStreamPairTypeID, __kKovBoundStreamPairTypeClass);
}

__KovBoundStreamPair *pairOf(void *info) { return static_cast<__KovBoundStreamPair *>(info); }

ZelIndex queueLength(const __KovBoundStreamPair *pair) { return ZelDataGetLength(pair->queueData); }

void __KovBoundStreamPairSignalSources(const __KovBoundStreamPair *pair) {
    if (pair->readSource) ZelRunLoopSourceSignal(pair->readSource);
    if (pair->writeSource) ZelRunLoopSourceSignal(pair->writeSource);
}

/* The queue for its key, or nullptr for any other property. */
ZelTypeRef copyQueueProperty(const __KovBoundStreamPair *pair, ZelStringRef propertyName) {
    if (!ZelEqual(propertyName, kKovBoundPairStreamQueueData)) return nullptr;
    return ZelRetain(pair->queueData);
}

/* ---- Run-loop sources ------------------------------------------------------------------ */

void __KovReadStreamSourceBoundBytesPerform(void *info) {
    ZelReadStreamRef stream = static_cast<ZelReadStreamRef>(info);
    if (ZelReadStreamHasBytesAvailable(stream))
        _ZelReadStreamNotifyClient(stream, kZelStreamEventHasBytesAvailable);
}

void __KovWriteStreamSourceBoundBytesPerform(void *info) {
    ZelWriteStreamRef stream = static_cast<ZelWriteStreamRef>(info);
    if (ZelWriteStreamCanAcceptBytes(stream))
        _ZelWriteStreamNotifyClient(stream, kZelStreamEventCanAcceptBytes);
}

const ZelRunLoopSourceContext __kKovReadStreamSourceBoundBytesContext = {
    0,        nullptr, nullptr, nullptr, ZelCopyDescription,
    ZelEqual, ZelHash, nullptr, nullptr, __KovReadStreamSourceBoundBytesPerform};

const ZelRunLoopSourceContext __kKovWriteStreamSourceBoundBytesContext = {
    0,        nullptr, nullptr, nullptr, ZelCopyDescription,
    ZelEqual, ZelHash, nullptr, nullptr, __KovWriteStreamSourceBoundBytesPerform};

/* A source that performs for stream, or nullptr when it cannot be made. */
ZelRunLoopSourceRef createSource(const ZelRunLoopSourceContext &table, const void *stream) {
    ZelRunLoopSourceContext context = table;
    context.info = const_cast<void *>(stream);
    return ZelRunLoopSourceCreate(ZelGetAllocator(stream), 0, &context);
}

/* ---- Read end -------------------------------------------------------------------------- */

void __KovReadStreamBoundBytesClose(ZelReadStreamRef stream, void *info) {
    releaseSource(pairOf(info)->readSource);
    _ZelReadStreamGenericClose(stream, info);
}

ZelTypeRef __KovReadStreamBoundBytesCopyProperty(ZelReadStreamRef stream, ZelStringRef propertyName,
                                                 void *info) {
    if (ZelTypeRef queue = copyQueueProperty(pairOf(info), propertyName)) return queue;
    return _ZelReadStreamGenericCopyProperty(stream, propertyName, info);
}

bool __KovReadStreamBoundBytesHasBytesAvailable(ZelReadStreamRef, void *info) {
    return queueLength(pairOf(info)) > 0;
}

ZelIndex __KovReadStreamBoundBytesRead(ZelReadStreamRef, uint8_t *buffer, ZelIndex bufferLength,
                                       void *info) {
    __KovBoundStreamPair *pair = pairOf(info);
    const ZelIndex count = std::min(queueLength(pair), bufferLength);
    if (count <= 0) return count;
    ZelDataGetBytes(pair->queueData, ZelRangeMake(0, count), buffer);
    ZelDataDeleteBytes(pair->queueData, ZelRangeMake(0, count));
    __KovBoundStreamPairSignalSources(pair);
    return count;
}

void __KovReadStreamBoundBytesSchedule(ZelReadStreamRef stream, ZelRunLoopRef runLoop,
                                       ZelRunLoopMode mode, void *info) {
    __KovBoundStreamPair *pair = pairOf(info);
    if (!pair->readSource) {
        pair->readSource = createSource(__kKovReadStreamSourceBoundBytesContext, stream);
        _ZelReadStreamSetRunLoopSource(stream, pair->readSource);
    }
    _ZelReadStreamGenericSchedule(stream, runLoop, mode, info);
}

const ZelReadStreamContext __kKovReadStreamBoundBytesContext = {
    0,
    nullptr,
    ZelRetain,
    ZelRelease,
    nullptr,
    __KovReadStreamBoundBytesClose,
    _ZelReadStreamGenericCopyError,
    __KovReadStreamBoundBytesCopyProperty,
    nullptr,
    _ZelReadStreamGenericGetStatus,
    __KovReadStreamBoundBytesHasBytesAvailable,
    _ZelReadStreamGenericOpen,
    __KovReadStreamBoundBytesRead,
    __KovReadStreamBoundBytesSchedule,
    _ZelReadStreamGenericSetClient,
    _ZelReadStreamGenericSetProperty,
    _ZelReadStreamGenericUnschedule};

/* ---- Write end ------------------------------------------------------------------------- */

bool __KovWriteStreamBoundBytesCanAcceptBytes(ZelWriteStreamRef, void *info) {
    const __KovBoundStreamPair *pair = pairOf(info);
    return queueLength(pair) < pair->transferBufferSize;
}

void __KovWriteStreamBoundBytesClose(ZelWriteStreamRef stream, void *info) {
    releaseSource(pairOf(info)->writeSource);
    _ZelWriteStreamGenericClose(stream, info);
}

ZelTypeRef __KovWriteStreamBoundBytesCopyProperty(ZelWriteStreamRef stream,
                                                  ZelStringRef propertyName, void *info) {
    if (ZelTypeRef queue = copyQueueProperty(pairOf(info), propertyName)) return queue;
    return _ZelWriteStreamGenericCopyProperty(stream, propertyName, info);
}

void __KovWriteStreamBoundBytesSchedule(ZelWriteStreamRef stream, ZelRunLoopRef runLoop,
                                        ZelRunLoopMode mode, void *info) {
    __KovBoundStreamPair *pair = pairOf(info);
    if (!pair->writeSource) {
        pair->writeSource = createSource(__kKovWriteStreamSourceBoundBytesContext, stream);
        _ZelWriteStreamSetRunLoopSource(stream, pair->writeSource);
    }
    _ZelWriteStreamGenericSchedule(stream, runLoop, mode, info);
}

/* Takes what fits. The queue never outgrows the transfer buffer size, but appending may still
 * run out of memory: that is the stream's error, not a write of bytes that went nowhere. */
ZelIndex __KovWriteStreamBoundBytesWrite(ZelWriteStreamRef stream, const uint8_t *buffer,
                                         ZelIndex bufferLength, void *info) {
    __KovBoundStreamPair *pair = pairOf(info);
    const ZelIndex count = std::min(pair->transferBufferSize - queueLength(pair), bufferLength);
    if (count <= 0) return 0;
    if (!ZelDataAppendBytes(pair->queueData, buffer, count)) {
        _ZelWriteStreamSetError(stream, ZelStreamError{kZelStreamErrorDomainPOSIX, ENOMEM});
        return -1;
    }
    __KovBoundStreamPairSignalSources(pair);
    return count;
}

const ZelWriteStreamContext __kKovWriteStreamBoundBytesContext = {
    0,
    nullptr,
    ZelRetain,
    ZelRelease,
    nullptr,
    __KovWriteStreamBoundBytesCanAcceptBytes,
    __KovWriteStreamBoundBytesClose,
    _ZelWriteStreamGenericCopyError,
    __KovWriteStreamBoundBytesCopyProperty,
    _ZelWriteStreamGenericGetStatus,
    _ZelWriteStreamGenericOpen,
    __KovWriteStreamBoundBytesSchedule,
    _ZelWriteStreamGenericSetClient,
    _ZelWriteStreamGenericSetProperty,
    _ZelWriteStreamGenericUnschedule,
    __KovWriteStreamBoundBytesWrite};

/* The checks run and report in a fixed order, whichever fail. */
bool checkCreateArguments(const ZelReadStreamRef *readStream, const ZelWriteStreamRef *writeStream,
                          int32_t transferBufferSize) {
    static const char kFunction[] = "__KovStreamCreateBoundPair";
    const bool haveReadStream = readStream != NULL;
    const bool haveWriteStream = writeStream != NULL;
    const bool haveSize = transferBufferSize > 0;
    _ZelAssert(kFunction, KOV_FILE, __LINE__, haveReadStream, "readStream != NULL");
    _ZelAssert(kFunction, KOV_FILE, __LINE__, haveWriteStream, "writeStream != NULL");
    _ZelAssert(kFunction, KOV_FILE, __LINE__, haveSize, "transferBufferSize > 0");
    return haveReadStream && haveWriteStream && haveSize;
}

} // namespace

const ZelStringRef kKovBoundPairStreamQueueData =
    reinterpret_cast<ZelStringRef>(&__kKovBoundPairStreamQueueData);

bool _KovBoundStreamPairInitializeModule(void) { return registeredPairTypeID() != 0; }

/* The pair is held by its streams alone: the creator's reference goes when this returns. */
void KovStreamCreateBoundPair(ZelAllocatorRef allocator, ZelReadStreamRef *readStream,
                              ZelWriteStreamRef *writeStream, int32_t transferBufferSize) {
    const bool valid = checkCreateArguments(readStream, writeStream, transferBufferSize);
    if (readStream) *readStream = nullptr;
    if (writeStream) *writeStream = nullptr;
    if (!valid) return;
    const ZelTypeID typeID = registeredPairTypeID();
    if (typeID == 0) return;
    kov::Ref<KovBoundStreamPairRef> pair(
        static_cast<KovBoundStreamPairRef>(_ZelTypeCreateInstance(allocator, typeID)));
    if (!pair) return;
    auto *state = const_cast<__KovBoundStreamPair *>(pair.get());
    state->queueData = ZelDataCreateMutable(nullptr, 0);
    if (!state->queueData) return;
    state->transferBufferSize = transferBufferSize;
    ZelReadStreamContext readContext = __kKovReadStreamBoundBytesContext;
    readContext.info = state;
    kov::Ref<ZelReadStreamRef> reader(_ZelReadStreamCreateWithContext(allocator, &readContext));
    ZelWriteStreamContext writeContext = __kKovWriteStreamBoundBytesContext;
    writeContext.info = state;
    kov::Ref<ZelWriteStreamRef> writer(_ZelWriteStreamCreateWithContext(allocator, &writeContext));
    if (!reader || !writer) return;
    *readStream = reader.release();
    *writeStream = writer.release();
}

/*
 * Concrete streams: over descriptors (files, pipes, terminals, sockets) and over bytes in memory.
 *
 * Each is a stream context over a small state object, its "info", which the stream retains. The
 * events of a scheduled stream come from one run-loop source, made when the stream is first
 * scheduled (or, for a file, once it is open as well): a descriptor source for descriptors, a
 * signalled source for memory. The source refers to the info without retaining it; the info
 * owns the source and invalidates it when the stream closes or goes.
 *
 * Readiness is reported once until the client acts: after an event the stream stops asking for
 * it, and the client's next read or write asks again. A client that does not read is thus not
 * called in every pass, and the end or an error that a read ran into follows as its own event
 * on the next pass.
 *
 * Descriptor read streams read ahead: one read(2) or recv(2) fills a buffer with as many bytes as
 * the kernel has, and reads are served from it until it is empty; only then is the descriptor read
 * again, so that the end or an error comes after the last buffered byte. A client that reads a
 * little per event thus costs a system call per buffer, not per read. While bytes are buffered
 * after a read, the stream signals its descriptor source instead of asking for readiness: the run
 * loop calls it back on its next pass without waiting, since the descriptor may have nothing new.
 */
#include "ZelInternal.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#define ZEL_FILE "runtime/src/ZelStreamConcrete"

namespace {

/* Descriptor read streams fetch up to this many bytes at a time; reads as long or longer go
 * straight into the caller's buffer when nothing is buffered. */
constexpr ZelIndex kReadAheadSize = 16384;

} // namespace

/* ---- State objects ------------------------------------------------------------------------ */

namespace {

struct DescriptorInfo {
    ZelRuntimeBase base;
    void *stream;            /* the stream this serves; not retained, it owns this */
    ZelOptionFlags interest; /* kZelDescriptorReadable or kZelDescriptorWritable */
    int descriptor;          /* -1 while a file is not open */
    bool closesDescriptor;   /* the descriptor is this stream's to close */
    bool isSocket;           /* reads and writes use recv() and send(), flags untouched */
    bool madeNonBlocking;    /* O_NONBLOCK was set here and is cleared again on close */
    bool isOpen;
    bool wasScheduled;
    ZelStringRef path; /* files only: opened when the stream opens */
    int openFlags;
    ZelTypeRef socketOwner; /* socket pairs: closes the socket when both streams are gone */
    ZelRunLoopSourceRef source;
    uint8_t *buffer; /* read streams, while open: bytes fetched and not handed out yet */
    ZelIndex bufferStart;
    ZelIndex bufferEnd;
};

struct MemoryInfo {
    ZelRuntimeBase base;
    void *stream;               /* not retained, as above */
    ZelDataRef data;            /* read streams: the bytes */
    ZelIndex offset;            /* read streams: bytes handed out */
    ZelMutableDataRef written;  /* write streams: the bytes written */
    ZelRunLoopSourceRef source; /* signalled whenever the client may act */
    bool isOpen;
    bool endReported;
};

/* The socket of a pair, closed when the last of the two streams lets go of it. */
struct SocketOwner {
    ZelRuntimeBase base;
    int descriptor;
};

void closeDescriptor(int &descriptor) {
    if (descriptor < 0) return;
    close(descriptor);
    descriptor = -1;
}

void dropSource(ZelRunLoopSourceRef &source) {
    if (!source) return;
    ZelRunLoopSourceInvalidate(source);
    ZelRelease(source);
    source = nullptr;
}

bool initDescriptorInfo(ZelTypeRef object) {
    DescriptorInfo *info = static_cast<DescriptorInfo *>(const_cast<void *>(object));
    info->descriptor = -1;
    return true;
}

void finalizeDescriptorInfo(ZelTypeRef object) {
    DescriptorInfo *info = static_cast<DescriptorInfo *>(const_cast<void *>(object));
    dropSource(info->source);
    if (info->closesDescriptor) closeDescriptor(info->descriptor);
    if (info->socketOwner) ZelRelease(info->socketOwner);
    if (info->path) ZelRelease(info->path);
    ZelAllocatorDeallocate(ZelGetAllocator(info), info->buffer);
}

void finalizeMemoryInfo(ZelTypeRef object) {
    MemoryInfo *info = static_cast<MemoryInfo *>(const_cast<void *>(object));
    dropSource(info->source);
    if (info->data) ZelRelease(info->data);
    if (info->written) ZelRelease(info->written);
}

bool initSocketOwner(ZelTypeRef object) {
    static_cast<SocketOwner *>(const_cast<void *>(object))->descriptor = -1;
    return true;
}

void finalizeSocketOwner(ZelTypeRef object) {
    closeDescriptor(static_cast<SocketOwner *>(const_cast<void *>(object))->descriptor);
}

const ZelRuntimeClass gDescriptorInfoClass = {0,
                                              "ZelStreamDescriptorInfo",
                                              sizeof(DescriptorInfo),
                                              initDescriptorInfo,
                                              finalizeDescriptorInfo,
                                              nullptr,
                                              nullptr,
                                              nullptr};
const ZelRuntimeClass gMemoryInfoClass = {0,
                                          "ZelStreamMemoryInfo",
                                          sizeof(MemoryInfo),
                                          nullptr,
                                          finalizeMemoryInfo,
                                          nullptr,
                                          nullptr,
                                          nullptr};
const ZelRuntimeClass gSocketOwnerClass = {0,
                                           "ZelStreamSocket",
                                           sizeof(SocketOwner),
                                           initSocketOwner,
                                           finalizeSocketOwner,
                                           nullptr,
                                           nullptr,
                                           nullptr};

ZelTypeID descriptorInfoTypeID() {
    static const ZelTypeID id = _ZelTypeRegisterClass(&gDescriptorInfoClass);
    return id;
}

ZelTypeID memoryInfoTypeID() {
    static const ZelTypeID id = _ZelTypeRegisterClass(&gMemoryInfoClass);
    return id;
}

ZelTypeID socketOwnerTypeID() {
    static const ZelTypeID id = _ZelTypeRegisterClass(&gSocketOwnerClass);
    return id;
}

template <typename T> T *newInfo(ZelAllocatorRef allocator, ZelTypeID typeID) {
    return static_cast<T *>(const_cast<void *>(_ZelTypeCreateInstance(allocator, typeID)));
}

/* ---- What differs between read and write streams ---- */

ZelStreamError posixError(int error) { return ZelStreamError{kZelStreamErrorDomainPOSIX, error}; }

void setError(ZelReadStreamRef stream, int error) {
    _ZelReadStreamSetError(stream, posixError(error));
}
void setError(ZelWriteStreamRef stream, int error) {
    _ZelWriteStreamSetError(stream, posixError(error));
}
template <typename StreamRef> bool failOpen(StreamRef stream, int error) {
    setError(stream, error);
    return false;
}
bool genericOpen(ZelReadStreamRef stream) { return _ZelReadStreamGenericOpen(stream, nullptr); }
bool genericOpen(ZelWriteStreamRef stream) { return _ZelWriteStreamGenericOpen(stream, nullptr); }
void genericClose(ZelReadStreamRef stream) { _ZelReadStreamGenericClose(stream, nullptr); }
void genericClose(ZelWriteStreamRef stream) { _ZelWriteStreamGenericClose(stream, nullptr); }
void genericSchedule(ZelReadStreamRef stream, ZelRunLoopRef loop, ZelRunLoopMode mode) {
    _ZelReadStreamGenericSchedule(stream, loop, mode, nullptr);
}
void genericSchedule(ZelWriteStreamRef stream, ZelRunLoopRef loop, ZelRunLoopMode mode) {
    _ZelWriteStreamGenericSchedule(stream, loop, mode, nullptr);
}
void handOver(ZelReadStreamRef stream, ZelRunLoopSourceRef source) {
    _ZelReadStreamSetRunLoopSource(stream, source);
}
void handOver(ZelWriteStreamRef stream, ZelRunLoopSourceRef source) {
    _ZelWriteStreamSetRunLoopSource(stream, source);
}

} // namespace

/* ---- Descriptor streams ------------------------------------------------------------------- */

namespace {

DescriptorInfo *descriptorInfo(void *info) { return static_cast<DescriptorInfo *>(info); }

/* Asks the run loop for readiness again (or, with 0, no longer). */
void setInterest(DescriptorInfo *info, ZelOptionFlags events) {
    if (info->source) ZelRunLoopSourceSetDescriptorEvents(info->source, events);
}

void readReady(int, ZelOptionFlags, void *context) {
    DescriptorInfo *info = descriptorInfo(context);
    ZelReadStreamRef stream = static_cast<ZelReadStreamRef>(info->stream);
    zel::Ref<ZelReadStreamRef> hold(
        static_cast<ZelReadStreamRef>(const_cast<void *>(ZelRetain(stream))));
    setInterest(info, 0);
    switch (ZelReadStreamGetStatus(stream)) {
    case kZelStreamStatusError:
        return _ZelReadStreamNotifyClient(stream, kZelStreamEventErrorOccurred);
    case kZelStreamStatusAtEnd:
        return _ZelReadStreamNotifyClient(stream, kZelStreamEventEndEncountered);
    default:
        return _ZelReadStreamNotifyClient(stream, kZelStreamEventHasBytesAvailable);
    }
}

void writeReady(int, ZelOptionFlags, void *context) {
    DescriptorInfo *info = descriptorInfo(context);
    ZelWriteStreamRef stream = static_cast<ZelWriteStreamRef>(info->stream);
    zel::Ref<ZelWriteStreamRef> hold(
        static_cast<ZelWriteStreamRef>(const_cast<void *>(ZelRetain(stream))));
    setInterest(info, 0);
    const bool failed = ZelWriteStreamGetStatus(stream) == kZelStreamStatusError;
    _ZelWriteStreamNotifyClient(stream, failed ? kZelStreamEventErrorOccurred
                                               : kZelStreamEventCanAcceptBytes);
}

/*
 * A scheduled stream must not block. The descriptor may be shared with other processes (a
 * terminal, a pipe from the shell), and O_NONBLOCK belongs to the open file that they share: a
 * socket is therefore left as it is and asked with MSG_DONTWAIT instead, and any other descriptor
 * is made non-blocking once the stream is scheduled, and set back when the stream closes.
 */
void makeNonBlocking(DescriptorInfo *info) {
    if (info->isSocket) return;
    const int flags = fcntl(info->descriptor, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK)) return;
    if (fcntl(info->descriptor, F_SETFL, flags | O_NONBLOCK) == 0) info->madeNonBlocking = true;
}

void restoreBlocking(DescriptorInfo *info) {
    if (!info->madeNonBlocking) return;
    info->madeNonBlocking = false;
    const int flags = fcntl(info->descriptor, F_GETFL);
    if (flags >= 0) fcntl(info->descriptor, F_SETFL, flags & ~O_NONBLOCK);
}

/* MSG_DONTWAIT once the stream reports readiness; before that a socket blocks like read(). */
int socketFlags(const DescriptorInfo *info) { return info->source ? MSG_DONTWAIT : 0; }

/* Once the stream is scheduled and its descriptor exists, a source reports its readiness. A
 * source that cannot be made leaves the stream without events. */
template <typename StreamRef> void ensureSource(StreamRef stream, DescriptorInfo *info) {
    if (info->source || !info->wasScheduled || info->descriptor < 0) return;
    const ZelRunLoopSourceContext context = {0,       info,    nullptr, nullptr, nullptr,
                                             nullptr, nullptr, nullptr, nullptr, nullptr};
    const ZelDescriptorCallBack callBack =
        info->interest == kZelDescriptorReadable ? readReady : writeReady;
    info->source =
        ZelRunLoopSourceCreateWithDescriptor(ZelGetAllocator(stream), info->descriptor,
                                             info->isOpen ? info->interest : 0, callBack, &context);
    if (!info->source) return;
    makeNonBlocking(info);
    handOver(stream, info->source);
    /* Bytes read ahead before the stream was scheduled are not waiting on the descriptor. */
    if (info->buffer && info->bufferEnd > info->bufferStart) ZelRunLoopSourceSignal(info->source);
}

/* The path as a C string: in place when the string keeps one, else in buffer. */
const char *pathText(ZelStringRef path, char *buffer, ZelIndex size) {
    if (const char *text = ZelStringGetCStringPtr(path, kZelStringEncodingUTF8)) return text;
    return ZelStringGetCString(path, buffer, size, kZelStringEncodingUTF8) ? buffer : nullptr;
}

template <typename StreamRef> bool openFile(StreamRef stream, DescriptorInfo *info) {
    char buffer[PATH_MAX];
    const char *path = pathText(info->path, buffer, sizeof buffer);
    if (!path) return failOpen(stream, ENAMETOOLONG);
    const int descriptor = open(path, info->openFlags | O_CLOEXEC, 0666);
    if (descriptor < 0) return failOpen(stream, errno);
    info->descriptor = descriptor;
    info->closesDescriptor = true;
    return true;
}

/* Read streams get their buffer once, before a file is opened, so that a failure opens nothing. */
template <typename StreamRef> bool descriptorOpen(StreamRef stream, void *context) {
    DescriptorInfo *info = descriptorInfo(context);
    if (info->interest == kZelDescriptorReadable && !info->buffer) {
        info->buffer =
            static_cast<uint8_t *>(ZelAllocatorAllocate(ZelGetAllocator(info), kReadAheadSize));
        if (!info->buffer) return failOpen(stream, ENOMEM);
    }
    if (info->path && !openFile(stream, info)) return false;
    genericOpen(stream);
    info->isOpen = true;
    ensureSource(stream, info);
    setInterest(info, info->interest);
    return true;
}

template <typename StreamRef> void descriptorClose(StreamRef stream, void *context) {
    DescriptorInfo *info = descriptorInfo(context);
    dropSource(info->source);
    restoreBlocking(info);
    info->isOpen = false;
    if (info->path) closeDescriptor(info->descriptor);
    /* A closed stream reads no more: what was buffered is dropped with the buffer. */
    ZelAllocatorDeallocate(ZelGetAllocator(info), info->buffer);
    info->buffer = nullptr;
    info->bufferStart = info->bufferEnd = 0;
    genericClose(stream);
}

template <typename StreamRef>
void descriptorSchedule(StreamRef stream, ZelRunLoopRef loop, ZelRunLoopMode mode, void *context) {
    DescriptorInfo *info = descriptorInfo(context);
    info->wasScheduled = true;
    genericSchedule(stream, loop, mode);
    ensureSource(stream, info);
}

/* One read(2): the count, 0 when nothing is there now (the end is recorded), -1 on an error. */
ZelIndex readDescriptor(ZelReadStreamRef stream, DescriptorInfo *info, uint8_t *buffer,
                        ZelIndex length) {
    ssize_t count;
    do {
        count = info->isSocket
                    ? recv(info->descriptor, buffer, static_cast<size_t>(length), socketFlags(info))
                    : read(info->descriptor, buffer, static_cast<size_t>(length));
    } while (count < 0 && errno == EINTR);
    if (count > 0) return static_cast<ZelIndex>(count);
    if (count == 0) {
        _ZelReadStreamSetAtEnd(stream);
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    setError(stream, errno);
    return -1;
}

ZelIndex bufferedBytes(const DescriptorInfo *info) { return info->bufferEnd - info->bufferStart; }

/* One read into the empty buffer: the count, as readDescriptor gives it. */
ZelIndex fillBuffer(ZelReadStreamRef stream, DescriptorInfo *info) {
    const ZelIndex count = readDescriptor(stream, info, info->buffer, kReadAheadSize);
    info->bufferStart = 0;
    info->bufferEnd = std::max<ZelIndex>(count, 0);
    return count;
}

/* After the client has read: the next event comes on the next pass while bytes are buffered,
 * else once the descriptor is ready. */
void awaitNextRead(DescriptorInfo *info) {
    if (!info->source) return;
    if (bufferedBytes(info) > 0)
        ZelRunLoopSourceSignal(info->source);
    else
        setInterest(info, kZelDescriptorReadable);
}

ZelIndex descriptorRead(ZelReadStreamRef stream, uint8_t *buffer, ZelIndex bufferLength,
                        void *context) {
    DescriptorInfo *info = descriptorInfo(context);
    if (bufferLength == 0) return 0;
    ZelIndex count = 0;
    if (bufferedBytes(info) == 0) {
        count = bufferLength >= kReadAheadSize ? readDescriptor(stream, info, buffer, bufferLength)
                                               : fillBuffer(stream, info);
        if (bufferLength >= kReadAheadSize || count <= 0) {
            awaitNextRead(info);
            return count;
        }
    }
    count = std::min(bufferedBytes(info), bufferLength);
    std::memcpy(buffer, info->buffer + info->bufferStart, static_cast<size_t>(count));
    info->bufferStart += count;
    awaitNextRead(info);
    return count;
}

const uint8_t *fileGetBuffer(ZelReadStreamRef stream, ZelIndex maxBytesToRead,
                             ZelIndex *numBytesRead, void *context) {
    DescriptorInfo *info = descriptorInfo(context);
    ZelIndex count = 0;
    if (maxBytesToRead > 0 && bufferedBytes(info) == 0) count = fillBuffer(stream, info);
    if (count >= 0) count = std::min(bufferedBytes(info), maxBytesToRead);
    if (numBytesRead) *numBytesRead = count;
    const uint8_t *bytes = count > 0 ? info->buffer + info->bufferStart : nullptr;
    if (count > 0) info->bufferStart += count;
    awaitNextRead(info);
    return bytes;
}

bool isReady(int descriptor, short events) {
    pollfd entry = {descriptor, events, 0};
    return poll(&entry, 1, 0) > 0 && entry.revents != 0;
}

bool descriptorHasBytesAvailable(ZelReadStreamRef, void *context) {
    DescriptorInfo *info = descriptorInfo(context);
    return bufferedBytes(info) > 0 || isReady(info->descriptor, POLLIN);
}

ZelIndex descriptorWrite(ZelWriteStreamRef stream, const uint8_t *buffer, ZelIndex bufferLength,
                         void *context) {
    DescriptorInfo *info = descriptorInfo(context);
    if (bufferLength == 0) return 0;
    const size_t length = static_cast<size_t>(bufferLength);
    ssize_t count;
    do {
        count = info->isSocket
                    ? send(info->descriptor, buffer, length, MSG_NOSIGNAL | socketFlags(info))
                    : write(info->descriptor, buffer, length);
    } while (count < 0 && errno == EINTR);
    setInterest(info, kZelDescriptorWritable);
    if (count >= 0) return static_cast<ZelIndex>(count);
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    setError(stream, errno);
    return -1;
}

bool descriptorCanAcceptBytes(ZelWriteStreamRef, void *context) {
    return isReady(descriptorInfo(context)->descriptor, POLLOUT);
}

const ZelReadStreamContext gDescriptorReadContext = {0,
                                                     nullptr,
                                                     ZelRetain,
                                                     ZelRelease,
                                                     nullptr,
                                                     descriptorClose<ZelReadStreamRef>,
                                                     nullptr,
                                                     nullptr,
                                                     nullptr,
                                                     nullptr,
                                                     descriptorHasBytesAvailable,
                                                     descriptorOpen<ZelReadStreamRef>,
                                                     descriptorRead,
                                                     descriptorSchedule<ZelReadStreamRef>,
                                                     nullptr,
                                                     nullptr,
                                                     nullptr};

const ZelWriteStreamContext gDescriptorWriteContext = {0,
                                                       nullptr,
                                                       ZelRetain,
                                                       ZelRelease,
                                                       nullptr,
                                                       descriptorCanAcceptBytes,
                                                       descriptorClose<ZelWriteStreamRef>,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       descriptorOpen<ZelWriteStreamRef>,
                                                       descriptorSchedule<ZelWriteStreamRef>,
                                                       nullptr,
                                                       nullptr,
                                                       nullptr,
                                                       descriptorWrite};

bool isSocket(int descriptor) {
    struct stat status;
    return fstat(descriptor, &status) == 0 && S_ISSOCK(status.st_mode);
}

/* A state object for one direction over descriptor (which may still be -1). */
DescriptorInfo *createDescriptorInfo(ZelAllocatorRef allocator, ZelOptionFlags interest,
                                     int descriptor) {
    DescriptorInfo *info = newInfo<DescriptorInfo>(allocator, descriptorInfoTypeID());
    if (!info) return nullptr;
    info->interest = interest;
    info->descriptor = descriptor;
    info->isSocket = descriptor >= 0 && isSocket(descriptor);
    return info;
}

ZelReadStreamRef createReadStream(ZelAllocatorRef allocator, const ZelReadStreamContext &table,
                                  void *info) {
    ZelReadStreamContext context = table;
    context.info = info;
    ZelReadStreamRef stream = _ZelReadStreamCreateWithContext(allocator, &context);
    ZelRelease(info);
    return stream;
}

ZelWriteStreamRef createWriteStream(ZelAllocatorRef allocator, const ZelWriteStreamContext &table,
                                    void *info) {
    ZelWriteStreamContext context = table;
    context.info = info;
    ZelWriteStreamRef stream = _ZelWriteStreamCreateWithContext(allocator, &context);
    ZelRelease(info);
    return stream;
}

/* The stream of a state object, which takes over the creator's reference to it. */
ZelReadStreamRef readStreamOver(ZelAllocatorRef allocator, DescriptorInfo *info,
                                const ZelReadStreamContext &table = gDescriptorReadContext) {
    ZelReadStreamRef stream = createReadStream(allocator, table, info);
    if (stream) info->stream = stream;
    return stream;
}

ZelWriteStreamRef writeStreamOver(ZelAllocatorRef allocator, DescriptorInfo *info) {
    ZelWriteStreamRef stream = createWriteStream(allocator, gDescriptorWriteContext, info);
    if (stream) info->stream = stream;
    return stream;
}

DescriptorInfo *createFileInfo(ZelAllocatorRef allocator, ZelOptionFlags interest,
                               ZelStringRef path, int openFlags) {
    DescriptorInfo *info = createDescriptorInfo(allocator, interest, -1);
    if (!info) return nullptr;
    info->openFlags = openFlags;
    info->path = ZelStringCreateCopy(allocator, path);
    if (info->path) return info;
    ZelRelease(info);
    return nullptr;
}

} // namespace

ZelReadStreamRef ZelReadStreamCreateWithFile(ZelAllocatorRef allocator, ZelStringRef path) {
    ZEL_REQUIRE(_ZelTypeCheckValid(path, ZelStringGetTypeID()), nullptr);
    DescriptorInfo *info = createFileInfo(allocator, kZelDescriptorReadable, path, O_RDONLY);
    if (!info) return nullptr;
    ZelReadStreamContext context = gDescriptorReadContext;
    context.getBuffer = fileGetBuffer;
    return readStreamOver(allocator, info, context);
}

ZelWriteStreamRef ZelWriteStreamCreateWithFile(ZelAllocatorRef allocator, ZelStringRef path,
                                               bool append) {
    ZEL_REQUIRE(_ZelTypeCheckValid(path, ZelStringGetTypeID()), nullptr);
    const int flags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    DescriptorInfo *info = createFileInfo(allocator, kZelDescriptorWritable, path, flags);
    return info ? writeStreamOver(allocator, info) : nullptr;
}

ZelReadStreamRef ZelReadStreamCreateWithDescriptor(ZelAllocatorRef allocator, int descriptor,
                                                   bool closeOnFinalize) {
    ZEL_REQUIRE(descriptor >= 0, nullptr);
    DescriptorInfo *info = createDescriptorInfo(allocator, kZelDescriptorReadable, descriptor);
    if (!info) return nullptr;
    ZelReadStreamRef stream = readStreamOver(allocator, info);
    /* Only a stream that exists takes the descriptor: on failure it stays the caller's. */
    if (stream) info->closesDescriptor = closeOnFinalize;
    return stream;
}

ZelWriteStreamRef ZelWriteStreamCreateWithDescriptor(ZelAllocatorRef allocator, int descriptor,
                                                     bool closeOnFinalize) {
    ZEL_REQUIRE(descriptor >= 0, nullptr);
    DescriptorInfo *info = createDescriptorInfo(allocator, kZelDescriptorWritable, descriptor);
    if (!info) return nullptr;
    ZelWriteStreamRef stream = writeStreamOver(allocator, info);
    if (stream) info->closesDescriptor = closeOnFinalize;
    return stream;
}

/* Both streams share one owner of the socket, which closes it when the second stream goes. */
void ZelStreamCreatePairWithSocket(ZelAllocatorRef allocator, int socket,
                                   ZelReadStreamRef *readStream, ZelWriteStreamRef *writeStream) {
    ZEL_REQUIRE(readStream != NULL && writeStream != NULL);
    *readStream = nullptr;
    *writeStream = nullptr;
    ZEL_REQUIRE(socket >= 0);
    zel::Ref<SocketOwner *> owner(newInfo<SocketOwner>(allocator, socketOwnerTypeID()));
    if (!owner) return;
    DescriptorInfo *readInfo = createDescriptorInfo(allocator, kZelDescriptorReadable, socket);
    if (!readInfo) return;
    readInfo->socketOwner = ZelRetain(owner.get());
    zel::Ref<ZelReadStreamRef> reader(readStreamOver(allocator, readInfo));
    if (!reader) return;
    DescriptorInfo *writeInfo = createDescriptorInfo(allocator, kZelDescriptorWritable, socket);
    if (!writeInfo) return;
    writeInfo->socketOwner = ZelRetain(owner.get());
    ZelWriteStreamRef writer = writeStreamOver(allocator, writeInfo);
    if (!writer) return;
    owner.get()->descriptor = socket;
    *readStream = reader.release();
    *writeStream = writer;
}

/* ---- Memory streams ----------------------------------------------------------------------- */

namespace {

MemoryInfo *memoryInfo(void *info) { return static_cast<MemoryInfo *>(info); }

void signalSource(MemoryInfo *info) {
    if (info->source && info->isOpen) ZelRunLoopSourceSignal(info->source);
}

ZelIndex remainingBytes(const MemoryInfo *info) {
    return ZelDataGetLength(info->data) - info->offset;
}

void memoryReadPerform(void *context) {
    MemoryInfo *info = memoryInfo(context);
    ZelReadStreamRef stream = static_cast<ZelReadStreamRef>(info->stream);
    zel::Ref<ZelReadStreamRef> hold(
        static_cast<ZelReadStreamRef>(const_cast<void *>(ZelRetain(stream))));
    const ZelStreamStatus status = ZelReadStreamGetStatus(stream);
    if (status == kZelStreamStatusOpen && remainingBytes(info) > 0)
        return _ZelReadStreamNotifyClient(stream, kZelStreamEventHasBytesAvailable);
    if ((status == kZelStreamStatusOpen || status == kZelStreamStatusAtEnd) && !info->endReported) {
        info->endReported = true;
        _ZelReadStreamNotifyClient(stream, kZelStreamEventEndEncountered);
    }
}

void memoryWritePerform(void *context) {
    MemoryInfo *info = memoryInfo(context);
    ZelWriteStreamRef stream = static_cast<ZelWriteStreamRef>(info->stream);
    zel::Ref<ZelWriteStreamRef> hold(
        static_cast<ZelWriteStreamRef>(const_cast<void *>(ZelRetain(stream))));
    if (ZelWriteStreamGetStatus(stream) == kZelStreamStatusOpen)
        _ZelWriteStreamNotifyClient(stream, kZelStreamEventCanAcceptBytes);
}

template <typename StreamRef> bool memoryOpen(StreamRef stream, void *context) {
    MemoryInfo *info = memoryInfo(context);
    genericOpen(stream);
    info->isOpen = true;
    signalSource(info);
    return true;
}

template <typename StreamRef> void memoryClose(StreamRef stream, void *context) {
    MemoryInfo *info = memoryInfo(context);
    dropSource(info->source);
    info->isOpen = false;
    genericClose(stream);
}

template <typename StreamRef>
void memorySchedule(StreamRef stream, ZelRunLoopRef loop, ZelRunLoopMode mode, void *context) {
    MemoryInfo *info = memoryInfo(context);
    genericSchedule(stream, loop, mode);
    if (!info->source) {
        ZelRunLoopSourceContext source = {0,       info,    nullptr, nullptr, nullptr,
                                          nullptr, nullptr, nullptr, nullptr, nullptr};
        source.perform = info->data ? memoryReadPerform : memoryWritePerform;
        info->source = ZelRunLoopSourceCreate(ZelGetAllocator(stream), 0, &source);
        if (!info->source) return;
        handOver(stream, info->source);
    }
    signalSource(info);
}

/* Hands out up to length bytes from the current offset; the stream ends with the last one. */
const uint8_t *takeBytes(ZelReadStreamRef stream, MemoryInfo *info, ZelIndex length,
                         ZelIndex *count) {
    *count = std::min(remainingBytes(info), length);
    const uint8_t *bytes = ZelDataGetBytePtr(info->data) + info->offset;
    info->offset += *count;
    if (remainingBytes(info) == 0) _ZelReadStreamSetAtEnd(stream);
    signalSource(info);
    return bytes;
}

ZelIndex memoryRead(ZelReadStreamRef stream, uint8_t *buffer, ZelIndex bufferLength,
                    void *context) {
    ZelIndex count;
    const uint8_t *bytes = takeBytes(stream, memoryInfo(context), bufferLength, &count);
    if (count > 0) std::memcpy(buffer, bytes, static_cast<size_t>(count));
    return count;
}

const uint8_t *memoryGetBuffer(ZelReadStreamRef stream, ZelIndex maxBytesToRead,
                               ZelIndex *numBytesRead, void *context) {
    ZelIndex count;
    const uint8_t *bytes = takeBytes(stream, memoryInfo(context), maxBytesToRead, &count);
    if (numBytesRead) *numBytesRead = count;
    return count > 0 ? bytes : nullptr;
}

bool memoryHasBytesAvailable(ZelReadStreamRef, void *context) {
    return remainingBytes(memoryInfo(context)) > 0;
}

ZelIndex memoryWrite(ZelWriteStreamRef stream, const uint8_t *buffer, ZelIndex bufferLength,
                     void *context) {
    MemoryInfo *info = memoryInfo(context);
    if (!ZelDataAppendBytes(info->written, buffer, bufferLength)) {
        setError(stream, ENOMEM);
        return -1;
    }
    signalSource(info);
    return bufferLength;
}

bool memoryCanAcceptBytes(ZelWriteStreamRef, void *) { return true; }

ZelTypeRef memoryCopyProperty(ZelWriteStreamRef stream, ZelStringRef name, void *context) {
    if (!ZelEqual(name, kZelStreamPropertyDataWritten))
        return _ZelWriteStreamGenericCopyProperty(stream, name, nullptr);
    MemoryInfo *info = memoryInfo(context);
    return ZelDataCreateCopy(ZelGetAllocator(info), info->written);
}

const ZelReadStreamContext gMemoryReadContext = {0,
                                                 nullptr,
                                                 ZelRetain,
                                                 ZelRelease,
                                                 nullptr,
                                                 memoryClose<ZelReadStreamRef>,
                                                 nullptr,
                                                 nullptr,
                                                 memoryGetBuffer,
                                                 nullptr,
                                                 memoryHasBytesAvailable,
                                                 memoryOpen<ZelReadStreamRef>,
                                                 memoryRead,
                                                 memorySchedule<ZelReadStreamRef>,
                                                 nullptr,
                                                 nullptr,
                                                 nullptr};

const ZelWriteStreamContext gMemoryWriteContext = {0,
                                                   nullptr,
                                                   ZelRetain,
                                                   ZelRelease,
                                                   nullptr,
                                                   memoryCanAcceptBytes,
                                                   memoryClose<ZelWriteStreamRef>,
                                                   nullptr,
                                                   memoryCopyProperty,
                                                   nullptr,
                                                   memoryOpen<ZelWriteStreamRef>,
                                                   memorySchedule<ZelWriteStreamRef>,
                                                   nullptr,
                                                   nullptr,
                                                   nullptr,
                                                   memoryWrite};

} // namespace

ZelReadStreamRef ZelReadStreamCreateWithData(ZelAllocatorRef allocator, ZelDataRef data) {
    ZEL_REQUIRE(_ZelTypeCheckValid(data, ZelDataGetTypeID()), nullptr);
    MemoryInfo *info = newInfo<MemoryInfo>(allocator, memoryInfoTypeID());
    if (!info) return nullptr;
    info->data = ZelDataCreateCopy(allocator, data);
    if (!info->data) {
        ZelRelease(info);
        return nullptr;
    }
    ZelReadStreamRef stream = createReadStream(allocator, gMemoryReadContext, info);
    if (stream) info->stream = stream;
    return stream;
}

ZelWriteStreamRef ZelWriteStreamCreateWithMemory(ZelAllocatorRef allocator) {
    MemoryInfo *info = newInfo<MemoryInfo>(allocator, memoryInfoTypeID());
    if (!info) return nullptr;
    info->written = ZelDataCreateMutable(allocator, 0);
    if (!info->written) {
        ZelRelease(info);
        return nullptr;
    }
    ZelWriteStreamRef stream = createWriteStream(allocator, gMemoryWriteContext, info);
    if (stream) info->stream = stream;
    return stream;
}

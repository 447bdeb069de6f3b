/*
 * A read stream over the contents of a list of files, each mapped read-only while it is read.
 *
 * Sizes and offsets are 32-bit, as on the device; a file that does not fit is passed over like
 * one that cannot be opened. Files are opened close-on-exec, so that a child process that the
 * caller starts holds neither them nor their shared locks.
 */
#define _FILE_OFFSET_BITS 64

#include "KovInternal.h"

#include <KovFileSetReadStream.h>

#include <algorithm>
#include <cstdint>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#define KOV_FILE "src/KovFileSetReadStream"

struct __KovFileSetReadStreamInfo {
    ZelRuntimeBase base;
    ZelArrayRef filePaths;
    uint8_t lockFiles;
    int32_t fileIndex;
    int32_t fileDescriptor;
    const uint8_t *mapping;
    int32_t fileSize;
    int32_t readOffset;
};

namespace {

using Info = __KovFileSetReadStreamInfo;

constexpr size_t kPathBufferSize = 1024;

Info *infoOf(void *info) { return static_cast<Info *>(info); }

bool __KovFileSetReadStreamInfoInitializeInstance(ZelTypeRef instance) {
    Info *info = infoOf(const_cast<void *>(instance));
    info->filePaths = nullptr;
    info->lockFiles = 0;
    info->fileIndex = -1;
    info->fileDescriptor = -1;
    info->mapping = nullptr;
    info->fileSize = 0;
    info->readOffset = 0;
    return true;
}

void unmapFile(Info *info) {
    if (info->mapping)
        munmap(const_cast<uint8_t *>(info->mapping), static_cast<size_t>(info->fileSize));
    info->mapping = nullptr;
}

void closeFile(Info *info) {
    if (info->fileDescriptor >= 0) close(info->fileDescriptor);
    info->fileDescriptor = -1;
}

void __KovFileSetReadStreamInfoFinalizeInstance(ZelTypeRef instance) {
    Info *info = infoOf(const_cast<void *>(instance));
    unmapFile(info);
    closeFile(info);
    if (info->filePaths) ZelRelease(info->filePaths);
    info->filePaths = nullptr;
}

const ZelRuntimeClass __kKovFileSetReadStreamTypeClass = {
    0,
    "KovFileSetReadStreamInfo",
    sizeof(Info),
    __KovFileSetReadStreamInfoInitializeInstance,
    __KovFileSetReadStreamInfoFinalizeInstance,
    nullptr,
    nullptr,
    nullptr};

ZelTypeID __kKovFileSetReadStreamTypeID = 0;

/* Opens, locks and maps the file at path; false (nothing left open) when any step fails. The
 * size comes from the open, locked file: a writer that shortened the file before it granted the
 * lock must not leave a mapping that runs past the file's end, where reads raise SIGBUS. */
bool mapFile(Info *info, const char *path) {
    info->fileDescriptor = open(path, O_RDONLY | O_CLOEXEC);
    if (info->fileDescriptor < 0) return false;
    struct stat status;
    if ((info->lockFiles && flock(info->fileDescriptor, LOCK_SH) != 0) ||
        fstat(info->fileDescriptor, &status) != 0 || status.st_size <= 0 ||
        status.st_size > INT32_MAX) {
        closeFile(info);
        return false;
    }
    void *mapping = mmap(nullptr, static_cast<size_t>(status.st_size), PROT_READ, MAP_SHARED,
                         info->fileDescriptor, 0);
    if (mapping == MAP_FAILED) {
        closeFile(info);
        return false;
    }
    info->fileSize = static_cast<int32_t>(status.st_size);
    info->mapping = static_cast<const uint8_t *>(mapping);
    return true;
}

/* Moves on to the next file; false when there is none or it cannot be mapped. */
bool mapNextFile(Info *info) {
    const ZelIndex count = ZelArrayGetCount(info->filePaths);
    /* Past the end the index stays put, so that endless calls cannot overflow it. */
    if (info->fileIndex >= count) return false;
    if (++info->fileIndex >= count) return false;
    info->fileSize = 0;
    info->readOffset = 0;
    char path[kPathBufferSize];
    ZelStringRef pathString =
        static_cast<ZelStringRef>(ZelArrayGetValueAtIndex(info->filePaths, info->fileIndex));
    return ZelStringGetCString(pathString, path, sizeof path, kZelStringEncodingUTF8) &&
           mapFile(info, path);
}

/* Leaves the current file once it is used up; true when a mapping is ready afterwards. */
bool __KovFileSetReadStreamPrepareBuffer(Info *info) {
    if (info->readOffset >= info->fileSize) {
        unmapFile(info);
        closeFile(info);
    }
    if (info->mapping) return true;
    return mapNextFile(info);
}

const uint8_t *__KovFileSetReadStreamGetBuffer(ZelReadStreamRef, ZelIndex maxBytesToRead,
                                               ZelIndex *numBytesRead, void *context) {
    Info *info = infoOf(context);
    if (!__KovFileSetReadStreamPrepareBuffer(info)) return nullptr;
    const ZelIndex left = info->fileSize - info->readOffset;
    const ZelIndex count = std::min(maxBytesToRead, left);
    if (numBytesRead) *numBytesRead = count;
    const uint8_t *bytes = info->mapping + info->readOffset;
    info->readOffset += static_cast<int32_t>(count);
    return bytes;
}

bool __KovFileSetReadStreamHasBytesAvailable(ZelReadStreamRef, void *context) {
    return __KovFileSetReadStreamPrepareBuffer(infoOf(context));
}

/* Laid out as the runtime lays out its constant strings: static, never retained or freed. */
const __ZelConstantString __kKovFileSetReadStreamPropertyBytesLeftInFile = {
    kZelRuntimeCookie,                             /* cookie */
    0,                                             /* retain count */
    2,                                             /* type: string */
    kZelRuntimeFlagStatic,                         /* flags */
    "KovFileSetReadStreamPropertyBytesLeftInFile", /* UTF-8 text */
    1,                                             /* constant */
    43,                                            /* length in bytes */
    0,                                             /* reserved */
    0x08000100u,                                   /* encoding: UTF-8 */
    0,                                             /* reserved */
    0,                                             /* reserved */
};

/* What is left of the current file, or -1 when no file is left to be read. Unlike the call-backs
 * that supply bytes, it does not move on to the next file. */
long long bytesLeftInFile(const Info *info) {
    if (info->mapping && info->readOffset < info->fileSize)
        return info->fileSize - info->readOffset;
    return info->fileIndex + 1 >= ZelArrayGetCount(info->filePaths) ? -1 : 0;
}

ZelTypeRef __KovFileSetReadStreamCopyProperty(ZelReadStreamRef stream, ZelStringRef propertyName,
                                              void *context) {
    if (propertyName != kKovFileSetReadStreamPropertyBytesLeftInFile &&
        !ZelEqual(propertyName, kKovFileSetReadStreamPropertyBytesLeftInFile))
        return _ZelReadStreamGenericCopyProperty(stream, propertyName, context);
    const long long left = bytesLeftInFile(infoOf(context));
    return ZelNumberCreate(ZelGetAllocator(stream), kZelNumberLongLongType, &left);
}

ZelIndex __KovFileSetReadStreamRead(ZelReadStreamRef stream, uint8_t *buffer, ZelIndex bufferLength,
                                    void *context) {
    ZelIndex count = 0;
    const uint8_t *bytes = __KovFileSetReadStreamGetBuffer(stream, bufferLength, &count, context);
    if (!bytes) return 0;
    _ZelMoveMemory(buffer, bytes, count);
    return count;
}

const ZelReadStreamContext __kKovFileSetReadStreamContext = {
    0,
    nullptr,
    ZelRetain,
    ZelRelease,
    ZelCopyDescription,
    _ZelReadStreamGenericClose,
    _ZelReadStreamGenericCopyError,
    __KovFileSetReadStreamCopyProperty,
    __KovFileSetReadStreamGetBuffer,
    _ZelReadStreamGenericGetStatus,
    __KovFileSetReadStreamHasBytesAvailable,
    _ZelReadStreamGenericOpen,
    __KovFileSetReadStreamRead,
    _ZelReadStreamGenericSchedule,
    _ZelReadStreamGenericSetClient,
    _ZelReadStreamGenericSetProperty,
    _ZelReadStreamGenericUnschedule,
};

} // namespace

const ZelStringRef kKovFileSetReadStreamPropertyBytesLeftInFile =
    reinterpret_cast<ZelStringRef>(&__kKovFileSetReadStreamPropertyBytesLeftInFile);

ZelReadStreamRef KovFileSetReadStreamCreate(ZelAllocatorRef allocator, ZelArrayRef filePaths,
                                            bool lockFiles) {
    KOV_REQUIRE(_ZelTypeCheckValid(filePaths, ZelArrayGetTypeID()), nullptr);
    const ZelTypeID typeID =
        kov::registeredTypeID(__kKovFileSetReadStreamTypeID, __kKovFileSetReadStreamTypeClass);
    if (typeID == 0) return nullptr;
    kov::Ref<ZelTypeRef> state(_ZelTypeCreateInstance(allocator, typeID));
    if (!state) return nullptr;
    Info *info = infoOf(const_cast<void *>(state.get()));
    info->filePaths = ZelArrayCreateCopy(allocator, filePaths);
    if (!info->filePaths) return nullptr;
    info->lockFiles = lockFiles;

    ZelReadStreamContext context = __kKovFileSetReadStreamContext;
    context.info = info;
    return _ZelReadStreamCreateWithContext(allocator, &context);
}

bool _KovFileSetReadStreamInitializeModule(void) { return true; }

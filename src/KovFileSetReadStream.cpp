/*
 * A read stream over the contents of a list of files, each mapped read-only while it is read.
 *
 * Sizes and offsets are 32-bit, as on the device; a file that does not fit is passed over like
 * one that cannot be opened.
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

/* The size of the file at path, or 0 when it cannot be taken or does not fit in 32 bits. */
int32_t fileSizeAt(const char *path) {
    struct stat status;
    if (stat(path, &status) != 0 || status.st_size > INT32_MAX) return 0;
    return static_cast<int32_t>(status.st_size);
}

/* Opens, locks and maps the file at path; false (nothing left open) when any step fails. */
bool mapFile(Info *info, const char *path) {
    info->fileSize = fileSizeAt(path);
    info->readOffset = 0;
    info->fileDescriptor = open(path, O_RDONLY | O_SYNC);
    if (info->fileDescriptor < 0) return false;
    if (info->lockFiles && flock(info->fileDescriptor, LOCK_SH) != 0) {
        closeFile(info);
        return false;
    }
    void *mapping = info->fileSize > 0 ? mmap(nullptr, static_cast<size_t>(info->fileSize),
                                              PROT_READ, MAP_SHARED, info->fileDescriptor, 0)
                                       : MAP_FAILED;
    if (mapping == MAP_FAILED) {
        closeFile(info);
        return false;
    }
    info->mapping = static_cast<const uint8_t *>(mapping);
    return true;
}

/* Moves on to the next file; false when there is none or it cannot be mapped. */
bool mapNextFile(Info *info) {
    const ZelIndex count = ZelArrayGetCount(info->filePaths);
    /* Past the end the index stays put, so that endless calls cannot overflow it. */
    if (info->fileIndex >= count) return false;
    if (++info->fileIndex >= count) return false;
    char path[kPathBufferSize];
    ZelStringRef pathString =
        static_cast<ZelStringRef>(ZelArrayGetValueAtIndex(info->filePaths, info->fileIndex));
    if (!ZelStringGetCString(pathString, path, sizeof path, kZelStringEncodingUTF8)) {
        info->fileSize = 0;
        info->readOffset = 0;
        return false;
    }
    return mapFile(info, path);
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
    _ZelReadStreamGenericCopyProperty,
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

/*
 * Recordings: the record time stamps, and the reader that turns records back into header sets.
 */
#include "KovInternal.h"
#include "KovTarnHeaderInternal.h"
#include "KovTarnRecordLayout.h"

#include <KovFileSetReadStream.h>
#include <KovTarnRecording.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <optional>

#define KOV_FILE "src/KovTarnRecording"

/*
 * A time read from a record is milliseconds / 1000 minus the origin, rounded twice, and writing
 * it back multiplies again: the product can land a hair below the whole millisecond it came
 * from, and a plain floor would then move the stamp one millisecond earlier on every rewrite. A
 * product within a few units in the last place of a whole millisecond is therefore taken as that
 * millisecond; anything further from it still rounds down.
 */
void _KovTarnRecordingSetAbsoluteTimeInRecordHeader(uint8_t *bytes, double time) {
    const double milliseconds = (time + kZelAbsoluteTimeIntervalSince1970) * 1000.0;
    uint64_t stamp = 0;
    if (milliseconds >= 0.0 && milliseconds < 18446744073709551616.0) {
        const double nearest = std::nearbyint(milliseconds);
        const double slack = 8.0 * DBL_EPSILON * milliseconds;
        const double whole =
            std::fabs(milliseconds - nearest) <= slack ? nearest : std::floor(milliseconds);
        stamp = whole < 18446744073709551616.0 ? static_cast<uint64_t>(whole) : UINT64_MAX;
    }
    kov::writeLE64(bytes, stamp);
}

double _KovTarnRecordingGetAbsoluteTimeFromRecordHeader(const uint8_t *bytes) {
    const double seconds = static_cast<double>(kov::readLE64(bytes)) / 1000.0;
    return seconds > kZelAbsoluteTimeIntervalSince1970 ? seconds - kZelAbsoluteTimeIntervalSince1970
                                                       : seconds;
}

/* ---- Reader ----------------------------------------------------------------------------- */

/*
 * Over a stream that tells where its files end (a file set stream), the reader counts the bytes
 * it takes from each file, and the end of a file ends the record and the set in progress: a file
 * that a power loss cut inside a record must neither swallow the next file's first records as
 * the rest of the cut one nor lend its last set to the next file's headers. Files then read as
 * each would alone. Over any other stream the data are one.
 */
struct __KovTarnRecording {
    ZelRuntimeBase base;
    ZelReadStreamRef readStream;
    int32_t recordOffset;
    int32_t recordLength;
    bool pendingHeaderSet;
    double pendingTime;
    int16_t channel;
    bool marksFiles;         /* the stream tells where its files end */
    long long fileBytesLeft; /* of the current file; 0 once it ended, until the next one begins */
};

namespace {

constexpr ZelIndex kSkipChunkLength = 256;
constexpr ZelIndex kNoMemory = -1;

/* How reading a piece of a recording came out. */
enum class Read {
    Done,
    FileEnd,  /* its file ended first, and the record in progress with it */
    DataEnd,  /* the data ended, or the stream failed, first */
    NoMemory, /* an allocation failed */
};

/*
 * The buffer of the current record, shared by every reader: a call is done with it when it
 * returns, and what a reader carries over lives in its own fields. Record lengths are 16-bit,
 * so it never grows past 65535 bytes.
 */
ZelMutableDataRef __tarnRecordingSharedReadData = nullptr;

__KovTarnRecording *mutableRecording(KovTarnRecordingRef recording) {
    return const_cast<__KovTarnRecording *>(recording);
}

bool __KovTarnRecordingInitializeInstance(ZelTypeRef instance) {
    __KovTarnRecording *recording = mutableRecording(static_cast<KovTarnRecordingRef>(instance));
    recording->readStream = nullptr;
    recording->recordOffset = 0;
    recording->recordLength = 0;
    recording->pendingHeaderSet = false;
    recording->pendingTime = 0.0;
    recording->channel = 0;
    recording->marksFiles = false;
    recording->fileBytesLeft = 0;
    return true;
}

void __KovTarnRecordingFinalizeInstance(ZelTypeRef instance) {
    __KovTarnRecording *recording = mutableRecording(static_cast<KovTarnRecordingRef>(instance));
    if (recording->readStream) ZelRelease(recording->readStream);
    recording->readStream = nullptr;
}

const ZelRuntimeClass __kKovTarnRecordingTypeClass = {0,
                                                      "KovTarnRecording",
                                                      sizeof(__KovTarnRecording),
                                                      __KovTarnRecordingInitializeInstance,
                                                      __KovTarnRecordingFinalizeInstance,
                                                      nullptr,
                                                      nullptr,
                                                      nullptr};

ZelTypeID __kKovTarnRecordingTypeID = 0;

/* The shared buffer, made here as well so that readers work without KovInitialize. */
ZelMutableDataRef sharedReadData() {
    if (!__tarnRecordingSharedReadData)
        __tarnRecordingSharedReadData = ZelDataCreateMutable(kZelAllocatorSystemDefault, 0);
    return __tarnRecordingSharedReadData;
}

/* What is left of the stream's current file (-1 when no file is left), or nothing when the
 * stream does not tell or the answer cannot be made. */
std::optional<long long> bytesLeftInFile(ZelReadStreamRef stream) {
    kov::Ref<ZelTypeRef> left(
        ZelReadStreamCopyProperty(stream, kKovFileSetReadStreamPropertyBytesLeftInFile));
    long long value = 0;
    if (!left || ZelGetTypeID(left.get()) != ZelNumberGetTypeID() ||
        !ZelNumberGetValue(static_cast<ZelNumberRef>(left.get()), kZelNumberLongLongType, &value))
        return std::nullopt;
    return value;
}

/* Counts count bytes just taken from the stream against the current file: a file begun by them
 * is asked for its length once. False when that answer cannot be had. */
bool countBytes(__KovTarnRecording *r, ZelIndex count) {
    if (!r->marksFiles) return true;
    if (r->fileBytesLeft > 0) {
        r->fileBytesLeft -= std::min<long long>(count, r->fileBytesLeft);
        return true;
    }
    const std::optional<long long> left = bytesLeftInFile(r->readStream);
    if (!left) return false;
    r->fileBytesLeft = std::max(*left, 0LL);
    return true;
}

bool atFileEnd(const __KovTarnRecording *r) { return r->marksFiles && r->fileBytesLeft == 0; }

/* Reads up to length bytes: the count, 0 when the data end (or the stream fails) first, or
 * kNoMemory. Files of a file set that cannot be read are passed over. */
ZelIndex readSome(__KovTarnRecording *r, uint8_t *bytes, ZelIndex length) {
    for (;;) {
        const ZelIndex count = ZelReadStreamRead(r->readStream, bytes, length);
        if (count > 0) return countBytes(r, count) ? count : kNoMemory;
        if (count < 0 || !r->marksFiles) return 0;
        const std::optional<long long> left = bytesLeftInFile(r->readStream);
        if (!left) return kNoMemory;
        if (*left != 0) return 0;
    }
}

/* Consumes up to length bytes, in place where the stream offers its buffer; as readSome. */
ZelIndex skipSome(__KovTarnRecording *r, ZelIndex length) {
    ZelIndex count = 0;
    if (ZelReadStreamGetBuffer(r->readStream, length, &count) && count > 0)
        return countBytes(r, count) ? count : kNoMemory;
    if (count < 0) return 0;
    uint8_t scratch[kSkipChunkLength];
    return readSome(r, scratch, std::min(length, kSkipChunkLength));
}

Read endOfRead(ZelIndex count) { return count == kNoMemory ? Read::NoMemory : Read::DataEnd; }

/* A record whose file ends before the record does ends there: what follows is the next file's. */
bool recordEndsWithItsFile(__KovTarnRecording *r) {
    if (!atFileEnd(r) || r->recordOffset >= r->recordLength) return false;
    r->recordOffset = r->recordLength;
    return true;
}

/* Consumes what is left of the current record. */
Read skipRestOfRecord(__KovTarnRecording *r) {
    while (r->recordOffset < r->recordLength) {
        if (recordEndsWithItsFile(r)) return Read::FileEnd;
        const ZelIndex count = skipSome(r, r->recordLength - r->recordOffset);
        if (count <= 0) return endOfRead(count);
        r->recordOffset += static_cast<int32_t>(count);
        if (atFileEnd(r)) {
            r->recordOffset = r->recordLength;
            return Read::FileEnd;
        }
    }
    return Read::Done;
}

/* Keeps the bytes from the next sync byte after the first one: the count kept. */
ZelIndex resynchronise(uint8_t *bytes) {
    uint8_t *end = bytes + kKovTarnRecordHeaderLength;
    uint8_t *sync = std::find(bytes + 1, end, kKovTarnRecordSync);
    const ZelIndex held = end - sync;
    std::memmove(bytes, sync, static_cast<size_t>(held));
    return held;
}

/* Reads the next valid record header into the first 14 bytes of buffer, after what is left of
 * the current record. Bytes of a record header are never gathered from two files; a whole record
 * header counts even when its file ends right after it (the rest of its record is then lost). */
Read readRecordHeader(__KovTarnRecording *r, ZelMutableDataRef buffer) {
    const Read skipped = skipRestOfRecord(r);
    if (skipped != Read::Done) return skipped;
    if (ZelDataGetLength(buffer) < kKovTarnRecordHeaderLength &&
        !ZelDataSetLength(buffer, kKovTarnRecordHeaderLength))
        return Read::NoMemory;
    uint8_t *bytes = ZelDataGetMutableBytePtr(buffer);
    ZelIndex held = 0;
    for (;;) {
        while (held < kKovTarnRecordHeaderLength) {
            const ZelIndex count = readSome(r, bytes + held, kKovTarnRecordHeaderLength - held);
            if (count <= 0) return endOfRead(count);
            held += count;
            if (held < kKovTarnRecordHeaderLength && atFileEnd(r)) return Read::FileEnd;
        }
        if (kov::isValidRecordHeader(bytes)) break;
        if (atFileEnd(r)) return Read::FileEnd;
        held = resynchronise(bytes);
    }
    r->recordLength = static_cast<int32_t>(kov::recordLength(bytes));
    r->recordOffset = kKovTarnRecordHeaderLength;
    return Read::Done;
}

/* Reads the rest of the current record into buffer, after its record header. */
Read readRecordPayload(__KovTarnRecording *r, ZelMutableDataRef buffer) {
    if (!ZelDataSetLength(buffer, r->recordLength)) return Read::NoMemory;
    uint8_t *bytes = ZelDataGetMutableBytePtr(buffer);
    while (r->recordOffset < r->recordLength) {
        if (recordEndsWithItsFile(r)) return Read::FileEnd;
        const ZelIndex count =
            readSome(r, bytes + r->recordOffset, r->recordLength - r->recordOffset);
        if (count <= 0) return endOfRead(count);
        r->recordOffset += static_cast<int32_t>(count);
    }
    return Read::Done;
}

/* Finds the header set record that opens the next set and takes its time. A header set record
 * is known by its record header alone: whatever its length adds after that is skipped unread, so
 * data or a file that end inside it still open its set. */
Read openHeaderSet(__KovTarnRecording *r, ZelMutableDataRef buffer, double *time) {
    if (r->pendingHeaderSet) {
        r->pendingHeaderSet = false;
        *time = r->pendingTime;
        return Read::Done;
    }
    for (;;) {
        const Read read = readRecordHeader(r, buffer);
        if (read == Read::DataEnd || read == Read::NoMemory) return read;
        const uint8_t *bytes = ZelDataGetBytePtr(buffer);
        if (read == Read::Done && kov::recordType(bytes) == kKovTarnRecordTypeHeaderSet) {
            r->channel = 0;
            *time = kov::recordTime(bytes);
            return Read::Done;
        }
    }
}

/* Records too short for their fields, and header records of other versions, are dropped rather
 * than parsed past their end; the next record header read skips them. */
Read addHeader(__KovTarnRecording *r, ZelMutableDataRef buffer, ZelMutableSetRef headers,
               ZelAllocatorRef allocator) {
    if (r->recordLength < kov::kHeaderRecordFieldsLength) return Read::Done;
    const Read read = readRecordPayload(r, buffer);
    const uint8_t *record = ZelDataGetBytePtr(buffer);
    if (read != Read::Done || !kov::holdsHeaderRecord(record, r->recordLength)) return read;
    kov::Ref<KovTarnHeaderRef> header(kov::headerFromRecord(allocator, record));
    if (!header) return Read::NoMemory;
    kov::mutableHeader(header.get())->channel = r->channel;
    return ZelSetSetValue(headers, header.get()) ? Read::Done : Read::NoMemory;
}

Read takeChannel(__KovTarnRecording *r, ZelMutableDataRef buffer) {
    if (r->recordLength < kov::kChannelRecordLength) return Read::Done;
    const Read read = readRecordPayload(r, buffer);
    if (read == Read::Done) r->channel = kov::channelOfRecord(ZelDataGetBytePtr(buffer));
    return read;
}

/* Takes the record whose header is in buffer into the set, its headers made with allocator. A
 * header set record ends the set: it opens the next one. */
Read takeRecord(__KovTarnRecording *r, ZelMutableDataRef buffer, ZelMutableSetRef headers,
                ZelAllocatorRef allocator) {
    const uint8_t *bytes = ZelDataGetBytePtr(buffer);
    switch (kov::recordType(bytes)) {
    case kKovTarnRecordTypeHeaderSet:
        r->pendingTime = kov::recordTime(bytes);
        r->pendingHeaderSet = true;
        r->channel = 0;
        return Read::Done;
    case kKovTarnRecordTypeHeader:
        return addHeader(r, buffer, headers, allocator);
    case kKovTarnRecordTypeChannel:
        return takeChannel(r, buffer);
    default:
        return Read::Done;
    }
}

} // namespace

ZelTypeID KovTarnRecordingGetTypeID(void) {
    return kov::registeredTypeID(__kKovTarnRecordingTypeID, __kKovTarnRecordingTypeClass);
}

bool _KovTarnRecordingInitializeModule(void) {
    if (__tarnRecordingSharedReadData) ZelRelease(__tarnRecordingSharedReadData);
    __tarnRecordingSharedReadData = ZelDataCreateMutable(kZelAllocatorSystemDefault, 0);
    return true;
}

KovTarnRecordingRef KovTarnRecordingCreate(ZelAllocatorRef allocator, ZelReadStreamRef readStream) {
    KOV_REQUIRE(_ZelTypeCheckValid(readStream, ZelReadStreamGetTypeID()), nullptr);
    const ZelTypeID typeID = KovTarnRecordingGetTypeID();
    if (typeID == 0) return nullptr;
    KovTarnRecordingRef recording =
        static_cast<KovTarnRecordingRef>(_ZelTypeCreateInstance(allocator, typeID));
    if (!recording) return nullptr;
    __KovTarnRecording *r = mutableRecording(recording);
    r->readStream = static_cast<ZelReadStreamRef>(const_cast<void *>(ZelRetain(readStream)));
    const std::optional<long long> left = bytesLeftInFile(readStream);
    r->marksFiles = left.has_value();
    r->fileBytesLeft = left ? std::max(*left, 0LL) : 0;
    return recording;
}

KovTarnHeaderSetRef KovTarnRecordingCreateHeaderSetFromReadData(KovTarnRecordingRef recording) {
    KOV_REQUIRE(_ZelTypeCheckValid(recording, KovTarnRecordingGetTypeID()), nullptr);
    ZelMutableDataRef buffer = sharedReadData();
    if (!buffer) return nullptr;
    __KovTarnRecording *r = mutableRecording(recording);
    double time = 0.0;
    if (openHeaderSet(r, buffer, &time) != Read::Done) return nullptr;
    const ZelAllocatorRef allocator = ZelGetAllocator(recording);
    kov::Ref<ZelMutableSetRef> headers(
        ZelSetCreateMutable(allocator, 0, &kKovTarnHeaderSetCallBacks));
    if (!headers) return nullptr;
    /* A set ends with its file, at the next header set record, or where the data end. */
    while (!atFileEnd(r) && !r->pendingHeaderSet) {
        Read read = readRecordHeader(r, buffer);
        if (read == Read::Done) read = takeRecord(r, buffer, headers.get(), allocator);
        if (read == Read::NoMemory) return nullptr;
        if (read != Read::Done) break;
    }
    /* The set is handed over whole: this reader lets go of it here. */
    return kov::createHeaderSetWithoutCopy(allocator, time, headers.get());
}

ZelIndex __KovTarnRecordingReadRecordPayload(KovTarnRecordingRef recording,
                                             ZelMutableDataRef buffer) {
    KOV_REQUIRE(_ZelTypeCheckValid(recording, KovTarnRecordingGetTypeID()), -1);
    KOV_REQUIRE(_ZelTypeCheckValid(buffer, ZelDataGetTypeID()), -1);
    __KovTarnRecording *r = mutableRecording(recording);
    switch (readRecordPayload(r, buffer)) {
    case Read::Done:
        return r->recordLength;
    case Read::NoMemory:
        return -1;
    default:
        return 0;
    }
}

ZelIndex KovTarnRecordingCheckRecordHeader(const uint8_t *bytes, ZelIndex length) {
    KOV_REQUIRE(bytes != nullptr || length == 0, 0);
    if (length < kKovTarnRecordHeaderLength || !kov::isValidRecordHeader(bytes)) return 0;
    return kov::recordLength(bytes);
}

/*
 * Recordings: the record time stamps, and the reader that turns records back into header sets.
 */
#include "KovInternal.h"
#include "KovTarnHeaderInternal.h"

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

struct __KovTarnRecording {
    ZelRuntimeBase base;
    ZelReadStreamRef readStream;
    int32_t recordOffset;
    int32_t recordLength;
    bool pendingHeaderSet;
    double pendingTime;
    int16_t channel;
};

namespace {

constexpr ZelIndex kChannelRecordLength = 16;
constexpr ZelIndex kHeaderRecordMinimumLength = 26;
constexpr ZelIndex kSkipChunkLength = 256;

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

/* A stream that cannot offer its buffer is skipped through a small scratch buffer instead. */
ZelIndex skipByReading(ZelReadStreamRef stream, ZelIndex length) {
    uint8_t scratch[kSkipChunkLength];
    return ZelReadStreamRead(stream, scratch, std::min(length, kSkipChunkLength));
}

/* Consumes what is left of the current record: 1 when done, else the failed count. */
ZelIndex skipRestOfRecord(__KovTarnRecording *recording) {
    while (recording->recordOffset < recording->recordLength) {
        const ZelIndex left = recording->recordLength - recording->recordOffset;
        ZelIndex count = 0;
        if (!ZelReadStreamGetBuffer(recording->readStream, left, &count) && count == 0)
            count = skipByReading(recording->readStream, left);
        if (count <= 0) return count;
        recording->recordOffset += static_cast<int32_t>(count);
    }
    return 1;
}

/* A record length below the record header's own cannot describe a record: such bytes are
 * taken as damage like any other invalid record header. */
bool isValidRecordHeader(const uint8_t *bytes) {
    return bytes[0] == kKovTarnRecordSync && (bytes[1] >> 4) == (bytes[1] & 0x0F) &&
           bytes[2] == bytes[4] && bytes[3] == bytes[5] &&
           kov::readLE16(bytes + 2) >= kKovTarnRecordHeaderLength;
}

/* Keeps the bytes from the next sync byte after the first one: the count kept. */
ZelIndex resynchronise(uint8_t *bytes) {
    uint8_t *end = bytes + kKovTarnRecordHeaderLength;
    uint8_t *sync = std::find(bytes + 1, end, kKovTarnRecordSync);
    const ZelIndex held = end - sync;
    std::memmove(bytes, sync, static_cast<size_t>(held));
    return held;
}

/* Reads the next valid record header into the first 14 bytes of buffer: 14, or 0 or less when
 * the data end or fail first. */
ZelIndex __KovTarnRecordingReadRecordHeader(KovTarnRecordingRef recording,
                                            ZelMutableDataRef buffer) {
    __KovTarnRecording *r = mutableRecording(recording);
    const ZelIndex skipped = skipRestOfRecord(r);
    if (skipped <= 0) return skipped;
    if (ZelDataGetLength(buffer) < kKovTarnRecordHeaderLength &&
        !ZelDataSetLength(buffer, kKovTarnRecordHeaderLength))
        return -1;
    uint8_t *bytes = ZelDataGetMutableBytePtr(buffer);
    ZelIndex held = 0;
    for (;;) {
        while (held < kKovTarnRecordHeaderLength) {
            const ZelIndex count =
                ZelReadStreamRead(r->readStream, bytes + held, kKovTarnRecordHeaderLength - held);
            if (count <= 0) return count;
            held += count;
        }
        if (isValidRecordHeader(bytes)) break;
        held = resynchronise(bytes);
    }
    r->recordLength = kov::readLE16(bytes + 2);
    r->recordOffset = kKovTarnRecordHeaderLength;
    return kKovTarnRecordHeaderLength;
}

ZelIndex readRecordPayload(__KovTarnRecording *r, ZelMutableDataRef buffer) {
    if (!ZelDataSetLength(buffer, r->recordLength)) return -1;
    uint8_t *bytes = ZelDataGetMutableBytePtr(buffer);
    while (r->recordOffset < r->recordLength) {
        const ZelIndex count = ZelReadStreamRead(r->readStream, bytes + r->recordOffset,
                                                 r->recordLength - r->recordOffset);
        if (count <= 0) return count;
        r->recordOffset += static_cast<int32_t>(count);
    }
    return r->recordOffset;
}

double timeOfRecord(ZelDataRef buffer) {
    return _KovTarnRecordingGetAbsoluteTimeFromRecordHeader(ZelDataGetBytePtr(buffer) + 6);
}

/* The time of the header set record that opens the next set, if the data hold one. */
std::optional<double> openHeaderSet(__KovTarnRecording *r, ZelMutableDataRef buffer) {
    if (r->pendingHeaderSet) {
        r->pendingHeaderSet = false;
        return r->pendingTime;
    }
    while (__KovTarnRecordingReadRecordHeader(r, buffer) > 0) {
        if (ZelDataGetBytePtr(buffer)[1] != kKovTarnRecordTypeHeaderSet) continue;
        r->channel = 0;
        return timeOfRecord(buffer);
    }
    return std::nullopt;
}

/* Records too short for their fields are dropped rather than parsed past their end. */
void addHeader(__KovTarnRecording *r, ZelMutableDataRef buffer, ZelMutableSetRef headers) {
    if (r->recordLength < kHeaderRecordMinimumLength || readRecordPayload(r, buffer) <= 0) return;
    kov::Ref<KovTarnHeaderRef> header(
        KovTarnHeaderCreateFromRecordedRepresentation(nullptr, buffer));
    if (!header) return;
    kov::mutableHeader(header.get())->channel = r->channel;
    ZelSetSetValue(headers, header.get());
}

void takeChannel(__KovTarnRecording *r, ZelMutableDataRef buffer) {
    if (r->recordLength < kChannelRecordLength || readRecordPayload(r, buffer) <= 0) return;
    r->channel = static_cast<int16_t>(kov::readLE16(ZelDataGetBytePtr(buffer) + 14));
}

/* Takes the record whose header is in buffer into the set; false when it opens the next set. */
bool takeRecord(__KovTarnRecording *r, ZelMutableDataRef buffer, ZelMutableSetRef headers) {
    switch (ZelDataGetBytePtr(buffer)[1]) {
    case kKovTarnRecordTypeHeaderSet:
        r->pendingTime = timeOfRecord(buffer);
        r->pendingHeaderSet = true;
        r->channel = 0;
        return false;
    case kKovTarnRecordTypeHeader:
        addHeader(r, buffer, headers);
        return true;
    case kKovTarnRecordTypeChannel:
        takeChannel(r, buffer);
        return true;
    default:
        return true;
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
    mutableRecording(recording)->readStream =
        static_cast<ZelReadStreamRef>(const_cast<void *>(ZelRetain(readStream)));
    return recording;
}

KovTarnHeaderSetRef KovTarnRecordingCreateHeaderSetFromReadData(KovTarnRecordingRef recording) {
    KOV_REQUIRE(_ZelTypeCheckValid(recording, KovTarnRecordingGetTypeID()), nullptr);
    ZelMutableDataRef buffer = sharedReadData();
    if (!buffer) return nullptr;
    __KovTarnRecording *r = mutableRecording(recording);
    const std::optional<double> time = openHeaderSet(r, buffer);
    if (!time) return nullptr;
    kov::Ref<ZelMutableSetRef> headers(
        ZelSetCreateMutable(nullptr, 0, &kKovTarnHeaderSetCallBacks));
    if (!headers) return nullptr;
    while (__KovTarnRecordingReadRecordHeader(r, buffer) > 0)
        if (!takeRecord(r, buffer, headers.get())) break;
    /* The set is handed over whole: this reader lets go of it here. */
    return kov::createHeaderSetWithoutCopy(nullptr, *time, headers.get());
}

ZelIndex __KovTarnRecordingReadRecordPayload(KovTarnRecordingRef recording,
                                             ZelMutableDataRef buffer) {
    KOV_REQUIRE(_ZelTypeCheckValid(recording, KovTarnRecordingGetTypeID()), -1);
    KOV_REQUIRE(_ZelTypeCheckValid(buffer, ZelDataGetTypeID()), -1);
    return readRecordPayload(mutableRecording(recording), buffer);
}

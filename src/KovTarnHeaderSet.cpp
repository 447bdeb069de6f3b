/*
 * Header sets: the latest header of each kind at one moment, sorted and written as records.
 */
#include "KovInternal.h"
#include "KovTarnHeaderInternal.h"

#include <KovTarnHeaderSet.h>
#include <KovTarnRecording.h>

#define KOV_FILE "src/KovTarnHeaderSet"

struct __KovTarnHeaderSet {
    ZelRuntimeBase base;
    double time;
    ZelSetRef headers;
};

const ZelSetCallBacks kKovTarnHeaderSetCallBacks = {
    0,
    ZelRetain,
    ZelRelease,
    __KovTarnHeaderCopyDescription,
    __KovTarnHeaderEqual,
    __KovTarnHeaderHash,
};

namespace {

constexpr ZelIndex kChannelRecordLength = 16;

bool __KovTarnHeaderSetInitializeInstance(ZelTypeRef instance) {
    const_cast<__KovTarnHeaderSet *>(static_cast<const __KovTarnHeaderSet *>(instance))->headers =
        nullptr;
    return true;
}

void __KovTarnHeaderSetFinalizeInstance(ZelTypeRef instance) {
    __KovTarnHeaderSet *set =
        const_cast<__KovTarnHeaderSet *>(static_cast<const __KovTarnHeaderSet *>(instance));
    if (set->headers) ZelRelease(set->headers);
    set->headers = nullptr;
}

const ZelRuntimeClass __kKovTarnHeaderSetTypeClass = {0,
                                                      "KovTarnHeaderSet",
                                                      sizeof(__KovTarnHeaderSet),
                                                      __KovTarnHeaderSetInitializeInstance,
                                                      __KovTarnHeaderSetFinalizeInstance,
                                                      nullptr,
                                                      nullptr,
                                                      nullptr};

ZelTypeID __kKovTarnHeaderSetTypeID = 0;

void __KovTarnHeaderSetAddToArrayApplier(const void *value, void *array) {
    ZelArrayAppendValue(static_cast<ZelMutableArrayRef>(array), value);
}

/* A record header: sync, type, length twice, time stamp. */
void writeRecordHeader(uint8_t *out, uint8_t type, ZelIndex length, double time) {
    out[0] = kKovTarnRecordSync;
    out[1] = type;
    kov::writeLE16(out + 2, static_cast<uint16_t>(length));
    kov::writeLE16(out + 4, static_cast<uint16_t>(length));
    _KovTarnRecordingSetAbsoluteTimeInRecordHeader(out + 6, time);
}

} // namespace

namespace {

/* A new header set over headers as they are (retained, not copied), or NULL. */
KovTarnHeaderSetRef createHeaderSet(ZelAllocatorRef allocator, double time, ZelSetRef headers,
                                    bool copyHeaders) {
    const ZelTypeID typeID = KovTarnHeaderSetGetTypeID();
    if (typeID == 0) return nullptr;
    kov::Ref<KovTarnHeaderSetRef> set(
        static_cast<KovTarnHeaderSetRef>(_ZelTypeCreateInstance(allocator, typeID)));
    if (!set) return nullptr;
    __KovTarnHeaderSet *fields = const_cast<__KovTarnHeaderSet *>(set.get());
    fields->time = time;
    fields->headers = copyHeaders ? ZelSetCreateCopy(allocator, headers)
                                  : static_cast<ZelSetRef>(ZelRetain(headers));
    if (!fields->headers) return nullptr;
    return set.release();
}

} // namespace

KovTarnHeaderSetRef kov::createHeaderSetWithoutCopy(ZelAllocatorRef allocator, double time,
                                                    ZelSetRef headers) {
    return createHeaderSet(allocator, time, headers, false);
}

ZelTypeID KovTarnHeaderSetGetTypeID(void) {
    return kov::registeredTypeID(__kKovTarnHeaderSetTypeID, __kKovTarnHeaderSetTypeClass);
}

bool _KovTarnHeaderSetInitializeModule(void) { return true; }

KovTarnHeaderSetRef KovTarnHeaderSetCreate(ZelAllocatorRef allocator, double time,
                                           ZelSetRef headers) {
    KOV_REQUIRE(_ZelTypeCheckValid(headers, ZelSetGetTypeID()), nullptr);
    return createHeaderSet(allocator, time, headers, true);
}

double KovTarnHeaderSetGetTime(KovTarnHeaderSetRef headerSet) {
    KOV_REQUIRE(_ZelTypeCheckValid(headerSet, KovTarnHeaderSetGetTypeID()), 0.0);
    return headerSet->time;
}

ZelSetRef KovTarnHeaderSetGetHeaderSet(KovTarnHeaderSetRef headerSet) {
    KOV_REQUIRE(_ZelTypeCheckValid(headerSet, KovTarnHeaderSetGetTypeID()), nullptr);
    return headerSet->headers;
}

ZelMutableArrayRef KovTarnHeaderSetCopySortedHeaders(KovTarnHeaderSetRef headerSet) {
    KOV_REQUIRE(_ZelTypeCheckValid(headerSet, KovTarnHeaderSetGetTypeID()), nullptr);
    const ZelIndex count = ZelSetGetCount(headerSet->headers);
    kov::Ref<ZelMutableArrayRef> sorted(ZelArrayCreateMutable(nullptr, 0, &kZelTypeArrayCallBacks));
    if (!sorted) return nullptr;
    ZelSetApplyFunction(headerSet->headers, __KovTarnHeaderSetAddToArrayApplier, sorted.get());
    if (ZelArrayGetCount(sorted.get()) != count) return nullptr;
    ZelArraySortValues(sorted.get(), ZelRangeMake(0, count), KovTarnHeaderCompare, nullptr);
    return sorted.release();
}

ZelMutableDataRef KovTarnHeaderSetCreateRecordedRepresentation(ZelAllocatorRef allocator,
                                                               KovTarnHeaderSetRef headerSet) {
    KOV_REQUIRE(_ZelTypeCheckValid(headerSet, KovTarnHeaderSetGetTypeID()), nullptr);
    kov::Ref<ZelMutableDataRef> data(ZelDataCreateMutable(allocator, 0));
    if (!data || !ZelDataSetLength(data.get(), kKovTarnRecordHeaderLength)) return nullptr;
    writeRecordHeader(ZelDataGetMutableBytePtr(data.get()), kKovTarnRecordTypeHeaderSet,
                      kKovTarnRecordHeaderLength, headerSet->time);

    kov::Ref<ZelMutableArrayRef> sorted(KovTarnHeaderSetCopySortedHeaders(headerSet));
    if (!sorted) return nullptr;
    uint16_t previousChannel = 0;
    for (ZelIndex i = 0, count = ZelArrayGetCount(sorted.get()); i < count; i++) {
        KovTarnHeaderRef header = ZelArrayGetValueAtIndex(sorted.get(), i);
        const uint16_t channel = static_cast<uint16_t>(KovTarnHeaderGetChannel(header));
        if (channel != previousChannel) {
            uint8_t record[kChannelRecordLength];
            writeRecordHeader(record, kKovTarnRecordTypeChannel, kChannelRecordLength,
                              headerSet->time);
            kov::writeLE16(record + 14, channel);
            if (!ZelDataAppendBytes(data.get(), record, kChannelRecordLength)) return nullptr;
            previousChannel = channel;
        }
        kov::Ref<ZelDataRef> headerRecord(
            KovTarnHeaderCreateRecordedRepresentation(nullptr, header));
        if (headerRecord && !ZelDataAppendBytes(data.get(), ZelDataGetBytePtr(headerRecord.get()),
                                                ZelDataGetLength(headerRecord.get())))
            return nullptr;
    }
    return data.release();
}

/*
 * Header sets: the latest header of each kind at one moment, sorted and written as records.
 */
#include "KovInternal.h"
#include "KovTarnHeaderInternal.h"
#include "KovTarnRecordLayout.h"

#include <KovTarnHeaderSet.h>

#include <climits>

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

/* The headers sorted, in a new array made with allocator; NULL when memory runs out. */
ZelMutableArrayRef copySortedHeaders(ZelAllocatorRef allocator, KovTarnHeaderSetRef headerSet) {
    const ZelIndex count = ZelSetGetCount(headerSet->headers);
    kov::Ref<ZelMutableArrayRef> sorted(
        ZelArrayCreateMutable(allocator, 0, &kZelTypeArrayCallBacks));
    if (!sorted) return nullptr;
    ZelSetApplyFunction(headerSet->headers, __KovTarnHeaderSetAddToArrayApplier, sorted.get());
    if (ZelArrayGetCount(sorted.get()) != count) return nullptr;
    ZelArraySortValues(sorted.get(), ZelRangeMake(0, count), KovTarnHeaderCompare, nullptr);
    return sorted.release();
}

/* Calls record(header, channel, channelChanges) for each sorted header, channelChanges telling
 * whether a channel record goes before it: the channel before the first header counts as 0. */
template <typename Record> void forEachRecord(ZelArrayRef sorted, Record record) {
    uint16_t previousChannel = 0;
    for (ZelIndex i = 0, count = ZelArrayGetCount(sorted); i < count; i++) {
        KovTarnHeaderRef header = ZelArrayGetValueAtIndex(sorted, i);
        const uint16_t channel = static_cast<uint16_t>(KovTarnHeaderGetChannel(header));
        record(header, channel, channel != previousChannel);
        previousChannel = channel;
    }
}

/* A new header set over a copy of headers, or over headers as they are (retained) for a maker
 * that gives up its hold on them; NULL when memory runs out. */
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
    return copySortedHeaders(nullptr, headerSet);
}

/* The length of all records is worked out first, so that they are written into one allocation.
 * A header without a record (another version, a payload too long for a record) is left out; its
 * channel record still goes before where it would be. */
ZelMutableDataRef KovTarnHeaderSetCreateRecordedRepresentation(ZelAllocatorRef allocator,
                                                               KovTarnHeaderSetRef headerSet) {
    KOV_REQUIRE(_ZelTypeCheckValid(headerSet, KovTarnHeaderSetGetTypeID()), nullptr);
    kov::Ref<ZelMutableArrayRef> sorted(copySortedHeaders(allocator, headerSet));
    if (!sorted) return nullptr;
    constexpr ZelIndex kLongestRecords = kov::kChannelRecordLength + kov::kMaxRecordLength;
    ZelIndex length = kKovTarnRecordHeaderLength;
    bool fits = true;
    forEachRecord(sorted.get(), [&](KovTarnHeaderRef header, uint16_t, bool channelChanges) {
        if (length > LONG_MAX - kLongestRecords) {
            fits = false;
            return;
        }
        if (channelChanges) length += kov::kChannelRecordLength;
        length += kov::headerRecordLength(header);
    });
    if (!fits) return nullptr;

    ZelMutableDataRef data = kov::createDataOfLength(allocator, length);
    if (!data) return nullptr;
    uint8_t *out = ZelDataGetMutableBytePtr(data);
    kov::writeRecordHeader(out, kKovTarnRecordTypeHeaderSet, kKovTarnRecordHeaderLength,
                           headerSet->time);
    out += kKovTarnRecordHeaderLength;
    forEachRecord(sorted.get(),
                  [&](KovTarnHeaderRef header, uint16_t channel, bool channelChanges) {
                      if (channelChanges) {
                          kov::writeChannelRecord(out, headerSet->time, channel);
                          out += kov::kChannelRecordLength;
                      }
                      const ZelIndex recordLength = kov::headerRecordLength(header);
                      if (recordLength > 0) kov::writeHeaderRecord(out, header);
                      out += recordLength;
                  });
    return data;
}

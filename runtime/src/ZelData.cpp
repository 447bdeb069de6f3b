/*
 * Data: byte buffers. An immutable data keeps its bytes in the instance's own allocation, or
 * over a caller's buffer that it owns (no-copy); a mutable data in a block that grows
 * geometrically up to its capacity limit.
 */
#include "ZelHashTable.h"

#include <cstring>

#define ZEL_FILE "runtime/src/ZelData"

struct __ZelData {
    ZelRuntimeBase base;
    uint8_t *bytes;
    ZelIndex length;
    ZelIndex capacity;                /* bytes the block of a mutable data holds */
    ZelIndex limit;                   /* the most bytes a mutable data may hold; 0: no limit */
    ZelAllocatorRef bytesDeallocator; /* frees the bytes of a no-copy data; retained */
    bool isMutable;
};

namespace {

/* Descriptions show this many bytes at most. */
constexpr ZelIndex kDescribedBytes = 32;
constexpr ZelIndex kMinimumBlock = 16;

const __ZelData *dataOf(ZelTypeRef object) { return static_cast<const __ZelData *>(object); }

bool isData(ZelDataRef data) { return zel::isA(data, kZelDataTypeID); }
bool isMutableData(ZelDataRef data) { return isData(data) && data->isMutable; }
bool fitsLimit(ZelDataRef data, ZelIndex length) {
    return data->limit == 0 || length <= data->limit;
}

void moveBytes(uint8_t *to, const uint8_t *from, ZelIndex length) {
    if (length > 0) std::memmove(to, from, static_cast<size_t>(length));
}

/* Copies length bytes from source, or writes zeros for a NULL source. */
void putBytes(uint8_t *to, const uint8_t *source, ZelIndex length) {
    if (source) return moveBytes(to, source, length);
    if (length > 0) std::memset(to, 0, static_cast<size_t>(length));
}

/* True while a mutable data keeps its bytes in the object's own allocation. */
bool isInlineBlock(const __ZelData *data) {
    return data->bytes == reinterpret_cast<const uint8_t *>(data + 1);
}

void dataFinalize(ZelTypeRef object) {
    const __ZelData *data = dataOf(object);
    if (data->isMutable && !isInlineBlock(data))
        ZelAllocatorDeallocate(ZelGetAllocator(data), data->bytes);
    if (!data->bytesDeallocator) return;
    ZelAllocatorDeallocate(data->bytesDeallocator, data->bytes);
    ZelRelease(data->bytesDeallocator);
}

bool dataEqual(ZelTypeRef object1, ZelTypeRef object2) {
    const __ZelData *data1 = dataOf(object1);
    const __ZelData *data2 = dataOf(object2);
    return data1->length == data2->length &&
           (data1->length == 0 ||
            std::memcmp(data1->bytes, data2->bytes, static_cast<size_t>(data1->length)) == 0);
}

/* FNV-1a over every byte. */
ZelHashCode dataHash(ZelTypeRef object) {
    const __ZelData *data = dataOf(object);
    uint32_t hash = 2166136261u;
    for (ZelIndex i = 0; i < data->length; i++)
        hash = (hash ^ data->bytes[i]) * 16777619u;
    return hash;
}

ZelStringRef dataCopyDescription(ZelTypeRef object) {
    const __ZelData *data = dataOf(object);
    static const char kDigits[] = "0123456789abcdef";
    /* On the stack: a description never allocates beyond its string, and never throws. */
    char hex[2 * kDescribedBytes + sizeof "..."];
    char *end = hex;
    const ZelIndex shown = data->length < kDescribedBytes ? data->length : kDescribedBytes;
    for (ZelIndex i = 0; i < shown; i++) {
        *end++ = kDigits[data->bytes[i] >> 4];
        *end++ = kDigits[data->bytes[i] & 0x0F];
    }
    if (shown < data->length) {
        std::memcpy(end, "...", 3);
        end += 3;
    }
    *end = '\0';
    return ZelStringCreateWithFormat(nullptr, ZelSTR("<ZelData %p>{length = %ld, bytes = 0x%s}"),
                                     object, data->length, hex);
}

} // namespace

extern "C" const ZelRuntimeClass __kZelDataClass = {0,        "ZelData",          sizeof(__ZelData),
                                                    nullptr,  dataFinalize,       dataEqual,
                                                    dataHash, dataCopyDescription};

ZelTypeID ZelDataGetTypeID(void) { return kZelDataTypeID; }

namespace {

__ZelData *createInstance(ZelAllocatorRef allocator, ZelIndex extraBytes) {
    return static_cast<__ZelData *>(const_cast<void *>(
        _ZelTypeCreateInstanceWithExtraBytes(allocator, kZelDataTypeID, extraBytes)));
}

/* The block size for at least needed bytes: doubling, never past the limit. */
ZelIndex grownCapacity(const __ZelData *data, ZelIndex needed) {
    ZelIndex capacity = data->capacity > zel::kMaxIndex / 2 ? zel::kMaxIndex : data->capacity * 2;
    if (capacity < needed) capacity = needed;
    if (capacity < kMinimumBlock) capacity = kMinimumBlock;
    if (data->limit != 0 && capacity > data->limit) capacity = data->limit;
    return capacity;
}

bool overlapsBlock(const __ZelData *data, const uint8_t *bytes) {
    const auto address = reinterpret_cast<uintptr_t>(bytes);
    const auto start = reinterpret_cast<uintptr_t>(data->bytes);
    return bytes && data->bytes && address >= start &&
           address < start + static_cast<uintptr_t>(data->capacity);
}

/* Builds the result in a new block, so that newBytes may lie anywhere in the old one. */
bool replaceIntoNewBlock(__ZelData *data, ZelRange range, const uint8_t *newBytes,
                         ZelIndex newLength, ZelIndex resultLength) {
    const ZelIndex capacity = grownCapacity(data, resultLength);
    ZelAllocatorRef allocator = ZelGetAllocator(data);
    auto *block = static_cast<uint8_t *>(ZelAllocatorAllocate(allocator, capacity));
    if (!block) return false;
    const ZelIndex tail = range.location + range.length;
    moveBytes(block, data->bytes, range.location);
    putBytes(block + range.location, newBytes, newLength);
    moveBytes(block + range.location + newLength, data->bytes + tail, data->length - tail);
    if (!isInlineBlock(data)) ZelAllocatorDeallocate(allocator, data->bytes);
    data->bytes = block;
    data->capacity = capacity;
    data->length = resultLength;
    return true;
}

/* The block has room. Shrinking copies the new bytes before the tail moves, growing after it,
 * so that new bytes lying in the data itself are read before they are overwritten. */
void replaceInPlace(__ZelData *data, ZelRange range, const uint8_t *newBytes, ZelIndex newLength,
                    ZelIndex resultLength) {
    const ZelIndex tail = range.location + range.length;
    uint8_t *at = data->bytes + range.location;
    if (newLength <= range.length) putBytes(at, newBytes, newLength);
    moveBytes(at + newLength, data->bytes + tail, data->length - tail);
    if (newLength > range.length) putBytes(at, newBytes, newLength);
    data->length = resultLength;
}

/* Replaces range (checked) with newLength bytes from newBytes, or zeros for NULL. */
bool replace(__ZelData *data, ZelRange range, const uint8_t *newBytes, ZelIndex newLength) {
    const ZelIndex resultLength = data->length - range.length + newLength;
    const bool growsOverItself = newLength > range.length && overlapsBlock(data, newBytes);
    if (resultLength > data->capacity || growsOverItself)
        return replaceIntoNewBlock(data, range, newBytes, newLength, resultLength);
    replaceInPlace(data, range, newBytes, newLength, resultLength);
    return true;
}

bool fitsIndex(ZelIndex base, ZelIndex extra) { return extra <= zel::kMaxIndex - base; }

/* A mutable data holding a copy of length bytes, its first inlineCapacity bytes of room in its
 * own allocation, or NULL. */
ZelMutableDataRef createMutable(ZelAllocatorRef allocator, ZelIndex capacity, const uint8_t *bytes,
                                ZelIndex length, ZelIndex inlineCapacity = 0) {
    __ZelData *data = createInstance(allocator, inlineCapacity);
    if (!data) return nullptr;
    data->isMutable = true;
    data->limit = capacity;
    if (inlineCapacity > 0) {
        data->bytes = reinterpret_cast<uint8_t *>(data + 1);
        data->capacity = inlineCapacity;
    }
    if (length > 0 && !replace(data, ZelRangeMake(0, 0), bytes, length)) {
        ZelRelease(data);
        return nullptr;
    }
    return data;
}

} // namespace

ZelDataRef ZelDataCreate(ZelAllocatorRef allocator, const uint8_t *bytes, ZelIndex length) {
    ZEL_REQUIRE(length >= 0 && (bytes != NULL || length == 0), nullptr);
    __ZelData *data = createInstance(allocator, length);
    if (!data) return nullptr;
    /* Every field is written here even where zero already: the release of a short-lived data
     * then reads values that are still in flight as plain stores, not ones a wide clear left. */
    data->bytes = reinterpret_cast<uint8_t *>(data + 1);
    data->length = length;
    data->capacity = 0;
    data->limit = 0;
    data->bytesDeallocator = nullptr;
    data->isMutable = false;
    moveBytes(data->bytes, bytes, length);
    return data;
}

ZelDataRef ZelDataCreateWithBytesNoCopy(ZelAllocatorRef allocator, const uint8_t *bytes,
                                        ZelIndex length, ZelAllocatorRef bytesDeallocator) {
    ZEL_REQUIRE(length >= 0 && (bytes != NULL || length == 0), nullptr);
    ZEL_REQUIRE(bytesDeallocator == NULL || zel::isA(bytesDeallocator, kZelAllocatorTypeID),
                nullptr);
    __ZelData *data = createInstance(allocator, 0);
    if (!data) return nullptr;
    data->bytes = const_cast<uint8_t *>(bytes);
    data->length = length;
    data->bytesDeallocator =
        static_cast<ZelAllocatorRef>(ZelRetain(zel::resolve(bytesDeallocator)));
    return data;
}

ZelDataRef ZelDataCreateCopy(ZelAllocatorRef allocator, ZelDataRef data) {
    ZEL_REQUIRE(isData(data), nullptr);
    if (!data->isMutable && zel::resolve(allocator) == ZelGetAllocator(data))
        return static_cast<ZelDataRef>(ZelRetain(data));
    return ZelDataCreate(allocator, data->bytes, data->length);
}

ZelMutableDataRef ZelDataCreateMutable(ZelAllocatorRef allocator, ZelIndex capacity) {
    ZEL_REQUIRE(capacity >= 0, nullptr);
    return createMutable(allocator, capacity, nullptr, 0);
}

ZelMutableDataRef _ZelDataCreateMutableWithInlineCapacity(ZelAllocatorRef allocator,
                                                          ZelIndex inlineCapacity) {
    ZEL_REQUIRE(inlineCapacity >= 0, nullptr);
    return createMutable(allocator, 0, nullptr, 0, inlineCapacity);
}

ZelMutableDataRef ZelDataCreateMutableCopy(ZelAllocatorRef allocator, ZelIndex capacity,
                                           ZelDataRef data) {
    ZEL_REQUIRE(isData(data), nullptr);
    ZEL_REQUIRE(capacity >= 0 && (capacity == 0 || capacity >= data->length), nullptr);
    return createMutable(allocator, capacity, data->bytes, data->length);
}

ZelIndex ZelDataGetLength(ZelDataRef data) {
    ZEL_REQUIRE(isData(data), 0);
    return data->length;
}

const uint8_t *ZelDataGetBytePtr(ZelDataRef data) {
    ZEL_REQUIRE(isData(data), nullptr);
    return data->bytes;
}

uint8_t *ZelDataGetMutableBytePtr(ZelMutableDataRef data) {
    ZEL_REQUIRE(isMutableData(data), nullptr);
    return data->bytes;
}

void ZelDataGetBytes(ZelDataRef data, ZelRange range, uint8_t *buffer) {
    ZEL_REQUIRE(isData(data));
    ZEL_REQUIRE(ZelRangeIsWithin(range, data->length));
    ZEL_REQUIRE(buffer != NULL || range.length == 0);
    moveBytes(buffer, data->bytes + range.location, range.length);
}

bool ZelDataSetLength(ZelMutableDataRef data, ZelIndex length) {
    ZEL_REQUIRE(isMutableData(data), false);
    ZEL_REQUIRE(length >= 0, false);
    ZEL_REQUIRE(fitsLimit(data, length), false);
    if (length <= data->length) {
        data->length = length;
        return true;
    }
    return replace(data, ZelRangeMake(data->length, 0), nullptr, length - data->length);
}

bool ZelDataIncreaseLength(ZelMutableDataRef data, ZelIndex extraLength) {
    ZEL_REQUIRE(isMutableData(data), false);
    ZEL_REQUIRE(extraLength >= 0 && fitsIndex(data->length, extraLength), false);
    ZEL_REQUIRE(fitsLimit(data, data->length + extraLength), false);
    return replace(data, ZelRangeMake(data->length, 0), nullptr, extraLength);
}

bool ZelDataAppendBytes(ZelMutableDataRef data, const uint8_t *bytes, ZelIndex length) {
    ZEL_REQUIRE(isMutableData(data), false);
    ZEL_REQUIRE(length >= 0 && (bytes != NULL || length == 0), false);
    ZEL_REQUIRE(fitsIndex(data->length, length), false);
    ZEL_REQUIRE(fitsLimit(data, data->length + length), false);
    return replace(data, ZelRangeMake(data->length, 0), bytes, length);
}

bool ZelDataReplaceBytes(ZelMutableDataRef data, ZelRange range, const uint8_t *newBytes,
                         ZelIndex newLength) {
    ZEL_REQUIRE(isMutableData(data), false);
    ZEL_REQUIRE(ZelRangeIsWithin(range, data->length), false);
    ZEL_REQUIRE(newLength >= 0 && (newBytes != NULL || newLength == 0), false);
    ZEL_REQUIRE(fitsIndex(data->length - range.length, newLength), false);
    ZEL_REQUIRE(fitsLimit(data, data->length - range.length + newLength), false);
    return replace(data, range, newBytes, newLength);
}

bool ZelDataDeleteBytes(ZelMutableDataRef data, ZelRange range) {
    ZEL_REQUIRE(isMutableData(data), false);
    ZEL_REQUIRE(ZelRangeIsWithin(range, data->length), false);
    return replace(data, range, nullptr, 0);
}

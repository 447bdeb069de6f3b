/*
 * Tarn datagrams: a header carrying one value with a value id.
 */
#include "KovInternal.h"
#include "KovTarnHeaderInternal.h"
#include "KovTarnLiveFrameLayout.h"
#include "KovTarnRecordLayout.h"

#include <KovTarnDatagram.h>

// File name that the checks in this file pass to _ZelAssert when a test fails.
#define KOV_FILE "src/KovTarnDatagram"

// The header must stay the first member: kov::headerOf and kov::mutableHeader cast a datagram
// pointer straight to a __KovTarnHeader pointer.
struct __KovTarnDatagram {
    __KovTarnHeader header;
    // valueId and value form the 6-byte payload in both the live frame and the record: a
    // little-endian 16-bit id followed by a little-endian 32-bit value.
    uint16_t valueId;
    int32_t value;
};

namespace {

// Every datagram record has this same length, because the payload size is fixed.
constexpr ZelIndex kRecordLength = kov::kHeaderRecordFieldsLength + kov::kDatagramPayloadLength;

// Sets the version to datagram so that the version switches in KovTarnHeader.cpp route this
// instance back to this file. The time comes from the clock unless a kov::TimeFromRecord is alive
// on this thread.
bool __KovTarnDatagramInitializeInstance(ZelTypeRef instance) {
    _KovTarnHeaderInitializeInstance(instance, kKovTarnHeaderVersionDatagram);
    return true;
}

// Nothing to release: the struct holds only plain values.
void __KovTarnDatagramFinalizeInstance(ZelTypeRef) {}

ZelStringRef __KovTarnDatagramCopyDescriptionInstance(ZelTypeRef instance) {
    const __KovTarnDatagram *datagram = static_cast<const __KovTarnDatagram *>(instance);
    const __KovTarnHeader &h = datagram->header;
    return ZelStringCreateWithFormat(
        nullptr,
        ZelSTR("<%p:KovTarnDatagram retainCount=%ld time=%f channel=%d destination=0x%04X "
               "source=0x%04X version=0x%02X command=0x%04X valueId=0x%04X value=%d>"),
        instance, ZelGetRetainCount(instance), h.time, int{h.channel}, int{h.destination},
        int{h.source}, int{h.version}, int{h.command}, unsigned{datagram->valueId},
        int{datagram->value});
}

// The instance size covers the whole struct, so the header and the payload are allocated together.
// KovTarnDatagramGetTypeID registers this class lazily.
const ZelRuntimeClass __kKovTarnDatagramTypeClass = {0,
                                                     "KovTarnDatagram",
                                                     sizeof(__KovTarnDatagram),
                                                     __KovTarnDatagramInitializeInstance,
                                                     __KovTarnDatagramFinalizeInstance,
                                                     nullptr,
                                                     nullptr,
                                                     __KovTarnDatagramCopyDescriptionInstance};

// Stays 0 until the type is registered. KovTarnDatagramCreate and _KovTarnDatagramInitializeModule
// treat 0 as failure.
ZelTypeID __kKovTarnDatagramTypeID = 0;

// References are pointers to const. Only the setters and the decoders, which fill instances they
// have just made, cast the const away.
__KovTarnDatagram *mutableDatagram(KovTarnDatagramRef datagram) {
    return const_cast<__KovTarnDatagram *>(datagram);
}

/* The checks of the accessors report the source lines their callers know them by. As with
 * KOV_REQUIRE, only a failed test reaches the assertion handler: a test that holds costs no call.
 */
bool checkDatagram(const char *function, long line, KovTarnDatagramRef datagram) {
    // The hint marks the passing test as the expected path.
    if (__builtin_expect(kov::isInstance(datagram, KovTarnDatagramGetTypeID()), 1)) return true;
    // Reports the caller's function and source line, not this helper's, together with the text of
    // the failed test.
    _ZelAssert(function, KOV_FILE, line, false,
               "_ZelTypeCheckValid(datagram, KovTarnDatagramGetTypeID())");
    // On false the getters return 0 and the setters write nothing, so a 0 from a getter can also
    // mean the reference was invalid.
    return false;
}

} // namespace

ZelTypeID KovTarnDatagramGetTypeID(void) {
    return kov::registeredTypeID(__kKovTarnDatagramTypeID, __kKovTarnDatagramTypeClass);
}

// The module counts as initialized only once the type is registered.
bool _KovTarnDatagramInitializeModule(void) { return KovTarnDatagramGetTypeID() != 0; }

KovTarnDatagramRef KovTarnDatagramCreate(ZelAllocatorRef allocator) {
    // A null allocator is accepted; a non-null one must be a real allocator, or the call asserts
    // and returns NULL.
    if (allocator != nullptr && !_ZelTypeCheckValid(allocator, ZelAllocatorGetTypeID())) {
        _ZelAssert(
            __func__, KOV_FILE, 263, false,
            "((allocator) == NULL) || _ZelTypeCheckValid(allocator, ZelAllocatorGetTypeID())");
        return nullptr;
    }
    const ZelTypeID typeID = KovTarnDatagramGetTypeID();
    if (typeID == 0) return nullptr;
    // Creating the instance runs __KovTarnDatagramInitializeInstance, so the new datagram already
    // carries the datagram version and a time.
    return static_cast<KovTarnDatagramRef>(_ZelTypeCreateInstance(allocator, typeID));
}

uint16_t KovTarnDatagramGetValueId(KovTarnDatagramRef datagram) {
    return checkDatagram(__func__, 270, datagram) ? datagram->valueId : 0;
}

int32_t KovTarnDatagramGetValue(KovTarnDatagramRef datagram) {
    return checkDatagram(__func__, 277, datagram) ? datagram->value : 0;
}

void KovTarnDatagramSetValueId(KovTarnDatagramRef datagram, uint16_t valueId) {
    if (checkDatagram(__func__, 284, datagram)) mutableDatagram(datagram)->valueId = valueId;
}

void KovTarnDatagramSetValue(KovTarnDatagramRef datagram, int32_t value) {
    if (checkDatagram(__func__, 291, datagram)) mutableDatagram(datagram)->value = value;
}

/* ---- Live frame ------------------------------------------------------------------------- */

ZelMutableDataRef _KovTarnDatagramCreateLiveRepresentation(ZelAllocatorRef allocator,
                                                           KovTarnDatagramRef datagram) {
    // An invalid datagram fails the requirement and yields NULL.
    KOV_REQUIRE(_ZelTypeCheckValid(datagram, KovTarnDatagramGetTypeID()), nullptr);
    ZelMutableDataRef data = kov::createDataOfLength(allocator, kov::kLiveDatagramLength);
    if (!data) return nullptr;
    uint8_t *out = ZelDataGetMutableBytePtr(data);
    uint8_t *payload = out + kov::kLiveDatagramPayloadOffset;
    // The prefix goes first; the payload is then built in place at its offset in the same buffer.
    kov::writeLivePrefix(out, datagram->header);
    kov::writeLE16(payload, datagram->valueId);
    // The signed value is stored as its 32-bit two's-complement bit pattern.
    kov::writeLE32(payload + 2, static_cast<uint32_t>(datagram->value));
    // Converts the payload in place to its septett form. datagramFromLiveFrame undoes this with
    // injectSeptett.
    kov::extractSeptett(payload, payload, kov::kLiveDatagramPayloadLength);
    // The CRC covers every byte from index 1 up to, but not including, the last byte, and is
    // stored in that last byte. The first byte is outside the CRC.
    out[kov::kLiveDatagramLength - 1] = kov::busCrc(out + 1, kov::kLiveDatagramLength - 2);
    return data;
}

KovTarnDatagramRef _KovTarnDatagramCreateFromLiveRepresentation(ZelAllocatorRef allocator,
                                                                ZelDataRef data) {
    // A minimum length of 0 checks only that data is a data object; datagramFromLiveFrame checks
    // the length itself.
    if (!kov::isDataOfLength(data, 0)) return nullptr;
    return kov::datagramFromLiveFrame(allocator, ZelDataGetBytePtr(data), ZelDataGetLength(data));
}

KovTarnDatagramRef kov::datagramFromLiveFrame(ZelAllocatorRef allocator, const uint8_t *in,
                                              ZelIndex length) {
    // Shorter frames are rejected. Bytes past kLiveDatagramLength are never read.
    if (length < kLiveDatagramLength) return nullptr;
    // The Ref releases the new datagram if a later step returns early.
    Ref<KovTarnDatagramRef> datagram(KovTarnDatagramCreate(allocator));
    if (!datagram) return nullptr;
    uint8_t payload[kLiveDatagramPayloadLength];
    // The payload is decoded into a local buffer, so the caller's frame bytes stay unchanged.
    injectSeptett(payload, in + kLiveDatagramPayloadOffset, kLiveDatagramPayloadLength);
    __KovTarnDatagram *d = mutableDatagram(datagram.get());
    readLivePrefix(in, d->header);
    d->valueId = readLE16(payload);
    // Casting back to signed restores negative values written by
    // _KovTarnDatagramCreateLiveRepresentation.
    d->value = static_cast<int32_t>(readLE32(payload + 2));
    // Ownership passes to the caller.
    return datagram.release();
}

/* ---- Header record ---------------------------------------------------------------------- */

ZelIndex kov::datagramRecordLength(KovTarnDatagramRef) { return kRecordLength; }

// out must hold kRecordLength bytes. The datagram is not type-checked here, so callers pass only
// valid datagrams.
void kov::writeDatagramRecord(uint8_t *out, KovTarnDatagramRef datagram) {
    writeHeaderRecordFields(out, datagram->header, kDatagramPayloadLength);
    writeLE16(out + kHeaderRecordPayloadOffset, datagram->valueId);
    writeLE32(out + kHeaderRecordPayloadOffset + 2, static_cast<uint32_t>(datagram->value));
}

ZelMutableDataRef _KovTarnDatagramCreateRecordedRepresentation(ZelAllocatorRef allocator,
                                                               KovTarnDatagramRef datagram) {
    KOV_REQUIRE(_ZelTypeCheckValid(datagram, KovTarnDatagramGetTypeID()), nullptr);
    ZelMutableDataRef data = kov::createDataOfLength(allocator, kRecordLength);
    // If allocation fails, the NULL result is returned unwritten.
    if (data) kov::writeDatagramRecord(ZelDataGetMutableBytePtr(data), datagram);
    return data;
}

KovTarnDatagramRef _KovTarnDatagramCreateFromRecordedRepresentation(ZelAllocatorRef allocator,
                                                                    ZelDataRef data) {
    // Data shorter than one record is rejected; longer data has only its first kRecordLength bytes
    // read.
    if (!kov::isDataOfLength(data, kRecordLength)) return nullptr;
    return kov::datagramFromRecord(allocator, ZelDataGetBytePtr(data));
}

/* The payload length field is not read: a datagram's payload is always its 6 bytes. */
KovTarnDatagramRef kov::datagramFromRecord(ZelAllocatorRef allocator, const uint8_t *in) {
    // Held for the whole function, so KovTarnDatagramCreate skips the clock and starts the time at
    // 0. readHeaderRecordFields then sets the recorded time, and the destructor restores the
    // previous flag.
    TimeFromRecord timeFromRecord;
    Ref<KovTarnDatagramRef> datagram(KovTarnDatagramCreate(allocator));
    if (!datagram) return nullptr;
    __KovTarnDatagram *d = mutableDatagram(datagram.get());
    readHeaderRecordFields(in, d->header);
    d->valueId = readLE16(in + kHeaderRecordPayloadOffset);
    d->value = static_cast<int32_t>(readLE32(in + kHeaderRecordPayloadOffset + 2));
    return datagram.release();
}

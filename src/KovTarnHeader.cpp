/*
 * The Tarn header: fields shared by packets and datagrams, their order and identity, and the bus
 * CRC and septett routines of the live frame.
 */
#include "KovInternal.h"
#include "KovTarnHeaderInternal.h"
#include "KovTarnLiveFrameLayout.h"
#include "KovTarnRecordLayout.h"

#include <KovTarnDatagram.h>
#include <KovTarnPacket.h>

#include <cstring>

// File name that the KOV_REQUIRE checks in this file report.
#define KOV_FILE "src/KovTarnHeader"

// Any object that is neither a packet nor a datagram yields NULL, and every accessor below relies
// on this before touching fields.
const __KovTarnHeader *kov::headerOf(KovTarnHeaderRef object) {
    if (kov::isInstance(object, KovTarnPacketGetTypeID()) ||
        kov::isInstance(object, KovTarnDatagramGetTypeID()))
        return static_cast<const __KovTarnHeader *>(object);
    return nullptr;
}

// thread_local gives each thread its own flag, so a decoder on one thread does not zero the times
// of headers created on another.
thread_local bool kov::TimeFromRecord::active = false;

/* ---- Accessors -------------------------------------------------------------------------- */

double KovTarnHeaderGetTime(KovTarnHeaderRef header) {
    // Anything that is not a header reads as time 0.0.
    const __KovTarnHeader *fields = kov::headerOf(header);
    return fields ? fields->time : 0.0;
}

void KovTarnHeaderSetTime(KovTarnHeaderRef header, double time) {
    // Writes to anything that is not a header are silently ignored.
    if (kov::headerOf(header)) kov::mutableHeader(header)->time = time;
}

// Generates a getter/setter pair for each int16_t field. The getter returns 0 and the setter does
// nothing when the object is not a header.
#define KOV_HEADER_FIELD_ACCESSORS(Name, field)                                                    \
    int16_t KovTarnHeaderGet##Name(KovTarnHeaderRef header) {                                      \
        const __KovTarnHeader *fields = kov::headerOf(header);                                     \
        return fields ? fields->field : 0;                                                         \
    }                                                                                              \
    void KovTarnHeaderSet##Name(KovTarnHeaderRef header, int16_t value) {                          \
        if (kov::headerOf(header)) kov::mutableHeader(header)->field = value;                      \
    }

KOV_HEADER_FIELD_ACCESSORS(Channel, channel)
KOV_HEADER_FIELD_ACCESSORS(DestinationAddress, destination)
KOV_HEADER_FIELD_ACCESSORS(SourceAddress, source)
KOV_HEADER_FIELD_ACCESSORS(Command, command)
KOV_HEADER_FIELD_ACCESSORS(Info, info)

int8_t KovTarnHeaderGetVersion(KovTarnHeaderRef header) {
    // The version has no setter: it is fixed by the class initializer and drives every
    // representation switch below.
    const __KovTarnHeader *fields = kov::headerOf(header);
    return fields ? fields->version : 0;
}

/* ---- Order and identity ----------------------------------------------------------------- */

namespace {

// Lexicographic order over channel, version, destination, source, command and info; time and
// context take no part. For example, channels 1 and 2 give -1 whatever the other fields are.
int compareFields(const __KovTarnHeader &a, const __KovTarnHeader &b) {
    const int16_t left[] = {a.channel, a.version, a.destination, a.source, a.command, a.info};
    const int16_t right[] = {b.channel, b.version, b.destination, b.source, b.command, b.info};
    for (size_t i = 0; i < sizeof left / sizeof left[0]; i++)
        if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
    return 0;
}

} // namespace

// Non-headers sort after every header, and two non-headers compare equal.
ZelComparisonResult KovTarnHeaderCompare(const void *header1, const void *header2, void *) {
    if (header1 == header2) return kZelCompareEqualTo;
    const __KovTarnHeader *a = kov::headerOf(header1);
    const __KovTarnHeader *b = kov::headerOf(header2);
    if (!a) return b ? kZelCompareGreaterThan : kZelCompareEqualTo;
    if (!b) return kZelCompareLessThan;
    // Relies on compareFields returning only -1, 0 or 1.
    return static_cast<ZelComparisonResult>(compareFields(*a, *b));
}

// Unlike KovTarnHeaderCompare, equality also requires the same type, so a packet and a datagram
// with identical fields are unequal.
bool __KovTarnHeaderEqual(const void *header1, const void *header2) {
    if (header1 == header2) return true;
    const __KovTarnHeader *a = kov::headerOf(header1);
    const __KovTarnHeader *b = kov::headerOf(header2);
    // A non-header is never equal to anything except itself, which the pointer test above already
    // caught.
    if (!a || !b || a->base._typeID != b->base._typeID) return false;
    return compareFields(*a, *b) == 0;
}

// Hashes exactly the fields that equality compares. Time and context are left out, so equal
// headers always hash alike. Example: channel 1 with every other field 0 gives 24 × 13^5 =
// 8911032.
ZelHashCode __KovTarnHeaderHash(const void *header) {
    const __KovTarnHeader *fields = kov::headerOf(header);
    if (!fields) return 0;
    /* 32-bit wrap-around over sign-extended fields. */
    uint32_t h = static_cast<uint32_t>(static_cast<int32_t>(fields->channel)) + 23u;
    // The order here differs from compareFields; only agreement with equality matters for hashing.
    for (int32_t field :
         {int32_t{fields->destination}, int32_t{fields->source}, int32_t{fields->version},
          int32_t{fields->command}, int32_t{fields->info}})
        h = h * 13u + static_cast<uint32_t>(field);
    return h;
}

// Returns NULL for a non-header or when building the string fails. The Ref frees any partial
// string.
ZelStringRef __KovTarnHeaderCopyDescription(const void *header) {
    const __KovTarnHeader *fields = kov::headerOf(header);
    if (!fields) return nullptr;
    kov::Ref<ZelMutableStringRef> description(ZelStringCreateMutable(nullptr, 0));
    if (!description ||
        !ZelStringAppendFormat(description.get(), ZelSTR("<KovTarnHeader %p ch=%d dst=%d src=%d "),
                               header, fields->channel, fields->destination, fields->source) ||
        !ZelStringAppendFormat(description.get(), ZelSTR("ver=%d cmd=%d info=%d>"), fields->version,
                               fields->command, fields->info))
        return nullptr;
    return description.release();
}

/* ---- Life cycle ------------------------------------------------------------------------- */

bool _KovTarnHeaderInitializeInstance(KovTarnHeaderRef header, int8_t version) {
    // There is no type check: this runs from a class initializer on a fresh instance whose struct
    // starts with the header.
    __KovTarnHeader *fields = kov::mutableHeader(header);
    // When a kov::TimeFromRecord is active, the decoder sets the real time right afterwards, so
    // the clock call is skipped.
    fields->time = kov::TimeFromRecord::active ? 0.0 : ZelAbsoluteTimeGetCurrent();
    fields->channel = 0;
    fields->destination = 0;
    fields->source = 0;
    fields->version = version;
    fields->command = 0;
    fields->info = 0;
    fields->context = 0;
    return true;
}

void _KovTarnHeaderFinalizeInstance(KovTarnHeaderRef) {}

// The first four bytes of context are copied in host byte order. memcpy places no alignment
// requirement on context. Non-headers and a null context leave the header unchanged.
void _KovTarnHeaderInitializeWithContext(KovTarnHeaderRef header, const void *context) {
    if (!kov::headerOf(header) || !context) return;
    const uint8_t *word = static_cast<const uint8_t *>(context);
    uint32_t value;
    std::memcpy(&value, word, sizeof value);
    kov::mutableHeader(header)->context = value;
}

bool _KovTarnHeaderInitializeModule(void) { return true; }

/* ---- Live frame routines ---------------------------------------------------------------- */

uint8_t _KovTarnHeaderCalcCrc(const uint8_t *bytes, ZelIndex length) {
    return kov::busCrc(bytes, length);
}

void _KovTarnHeaderExtractSeptett(uint8_t *out, const uint8_t *in, ZelIndex length) {
    // A negative length fails the requirement, and nothing is converted.
    KOV_REQUIRE(length >= 0);
    kov::extractSeptett(out, in, length);
}

void _KovTarnHeaderInjectSeptett(uint8_t *out, const uint8_t *in, ZelIndex length) {
    KOV_REQUIRE(length >= 0);
    kov::injectSeptett(out, in, length);
}

/* ---- Representations by protocol version ------------------------------------------------ */

ZelMutableDataRef KovTarnHeaderCreateLiveRepresentation(ZelAllocatorRef allocator,
                                                        KovTarnHeaderRef header) {
    // Non-headers read as version 0 and so fall to the default case, as do unknown versions.
    switch (KovTarnHeaderGetVersion(header)) {
    case kKovTarnHeaderVersionPacket:
        return _KovTarnPacketCreateLiveRepresentation(allocator,
                                                      static_cast<KovTarnPacketRef>(header));
    case kKovTarnHeaderVersionDatagram:
        return _KovTarnDatagramCreateLiveRepresentation(allocator,
                                                        static_cast<KovTarnDatagramRef>(header));
    default:
        return nullptr;
    }
}

KovTarnHeaderRef KovTarnHeaderCreateFromLiveRepresentation(ZelAllocatorRef allocator,
                                                           ZelDataRef data) {
    // The minimum length of 0 only checks the type; headerFromLiveFrame and the decoder it picks
    // check the length.
    if (!kov::isDataOfLength(data, 0)) return nullptr;
    return kov::headerFromLiveFrame(allocator, ZelDataGetBytePtr(data), ZelDataGetLength(data));
}

KovTarnHeaderRef kov::headerFromLiveFrame(ZelAllocatorRef allocator, const uint8_t *frame,
                                          ZelIndex length) {
    // The frame must at least reach its version byte before that byte is read.
    if (length <= kLiveVersionOffset) return nullptr;
    // The version byte picks the decoder, which then checks the full frame length for its kind.
    switch (frame[kLiveVersionOffset]) {
    case kKovTarnHeaderVersionPacket:
        return kov::packetFromLiveFrame(allocator, frame, length);
    case kKovTarnHeaderVersionDatagram:
        return kov::datagramFromLiveFrame(allocator, frame, length);
    default:
        return nullptr;
    }
}

ZelMutableDataRef KovTarnHeaderCreateRecordedRepresentation(ZelAllocatorRef allocator,
                                                            KovTarnHeaderRef header) {
    switch (KovTarnHeaderGetVersion(header)) {
    case kKovTarnHeaderVersionPacket:
        return _KovTarnPacketCreateRecordedRepresentation(allocator,
                                                          static_cast<KovTarnPacketRef>(header));
    case kKovTarnHeaderVersionDatagram:
        return _KovTarnDatagramCreateRecordedRepresentation(
            allocator, static_cast<KovTarnDatagramRef>(header));
    default:
        return nullptr;
    }
}

// A result of 0 means there is no record; KovTarnHeaderSetCreateRecordedRepresentation uses that
// to leave the header out.
ZelIndex kov::headerRecordLength(KovTarnHeaderRef header) {
    switch (KovTarnHeaderGetVersion(header)) {
    case kKovTarnHeaderVersionPacket:
        return packetRecordLength(static_cast<KovTarnPacketRef>(header));
    case kKovTarnHeaderVersionDatagram:
        return datagramRecordLength(static_cast<KovTarnDatagramRef>(header));
    default:
        return 0;
    }
}

// Every version other than packet is written as a datagram, so callers pass only headers whose
// kov::headerRecordLength is above 0.
void kov::writeHeaderRecord(uint8_t *out, KovTarnHeaderRef header) {
    if (KovTarnHeaderGetVersion(header) == kKovTarnHeaderVersionPacket)
        writePacketRecord(out, static_cast<KovTarnPacketRef>(header));
    else
        writeDatagramRecord(out, static_cast<KovTarnDatagramRef>(header));
}

// Reads the version byte without a length check; the caller guarantees that the record bytes are
// present.
KovTarnHeaderRef kov::headerFromRecord(ZelAllocatorRef allocator, const uint8_t *record) {
    switch (record[kHeaderRecordVersionOffset]) {
    case kKovTarnHeaderVersionPacket:
        return packetFromRecord(allocator, record);
    case kKovTarnHeaderVersionDatagram:
        return datagramFromRecord(allocator, record);
    default:
        return nullptr;
    }
}

KovTarnHeaderRef KovTarnHeaderCreateFromRecordedRepresentation(ZelAllocatorRef allocator,
                                                               ZelDataRef data) {
    // Only the version byte is required here; each recorded-representation decoder then checks its
    // own full length.
    if (!kov::isDataOfLength(data, kov::kHeaderRecordVersionOffset + 1)) return nullptr;
    switch (ZelDataGetBytePtr(data)[kov::kHeaderRecordVersionOffset]) {
    case kKovTarnHeaderVersionPacket:
        return _KovTarnPacketCreateFromRecordedRepresentation(allocator, data);
    case kKovTarnHeaderVersionDatagram:
        return _KovTarnDatagramCreateFromRecordedRepresentation(allocator, data);
    default:
        return nullptr;
    }
}

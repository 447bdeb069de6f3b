/*
 * The bus's specification: the loader of specification files, the object model with its device
 * and packet lookups, raw values of packet fields with unit conversion, and their text.
 *
 * The loader treats the file as hostile. Every table is checked to lie within the file before
 * anything is allocated for it (offset + count x entry size in 64 bits), every string and
 * localized string index is checked against its table, and a file that breaks any rule is refused
 * whole. Text that is not UTF-8 breaks no rule: it is repaired, not refused. Strings and
 * localized strings are made when an entry first names them, so that one object serves every
 * entry that names the same index.
 *
 * Each check that refuses a file writes its reason into the load's report where it fails, so the
 * reason a caller may ask for is the loader's own and costs nothing when nobody asks. A load that
 * fails without a reason written ran out of memory.
 */
#include "KovInternal.h"

#include <KovTarnSpecification.h>
#include <Zel/ZelDateFormatter.h>
#include <ZelData_Kov.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#define KOV_FILE "src/KovTarnSpecification"

// Holds the tables one load builds and two caches that lookups fill. The loader sets units,
// devices and packets once and nothing changes them later. deviceCache and packetCache grow by one
// entry each time a lookup finds a table entry it has not handed out before.
struct __KovTarnSpecification {
    ZelRuntimeBase base;
    ZelArrayRef units;
    ZelArrayRef devices;
    // Devices already handed out, each exact for its self address. A table entry whose self mask
    // is 0xFFFF is stored as it is. A masked entry is stored as a device made for one address, and
    // this array is its only owner.
    ZelMutableArrayRef deviceCache;
    ZelArrayRef packets;
    // Packets already handed out. An entry whose destination and source masks are both 0xFFFF is
    // stored as it is. Any other entry is stored as a copy made for one destination and source,
    // and that copy shares the entry's field list.
    ZelMutableArrayRef packetCache;
};

struct __KovTarnUnitSpecification {
    ZelRuntimeBase base;
    // Both numbers start at -1 (see its initializer) and are overwritten from the file's unit
    // entry. convert() uses unitFamily to choose which pair of conversions applies.
    int32_t unit;
    int32_t unitFamily;
    ZelStringRef unitCode;
    ZelStringRef unitText;
};

// Any of the three texts may be NULL. KovTarnLocalizedStringGetStringByLocale falls back from a
// language text to defaultText, and from there to deText.
struct __KovTarnLocalizedString {
    ZelRuntimeBase base;
    ZelStringRef defaultText;
    ZelStringRef deText;
    ZelStringRef frText;
};

struct __KovTarnDeviceSpecification {
    ZelRuntimeBase base;
    // The self and peer addresses each match through their own mask. A self mask other than 0xFFFF
    // makes the entry stand for a family of addresses, and a lookup turns it into a device for one
    // address.
    uint16_t selfAddress;
    uint16_t selfMask;
    uint16_t peerAddress;
    uint16_t peerMask;
    KovTarnLocalizedStringRef name;
};

struct __KovTarnPacketSpecification {
    ZelRuntimeBase base;
    uint16_t destinationAddress;
    uint16_t destinationMask;
    uint16_t sourceAddress;
    uint16_t sourceMask;
    uint16_t command;
    ZelArrayRef fieldSpecifications;
};

struct __KovTarnPacketFieldSpecification {
    ZelRuntimeBase base;
    ZelStringRef fieldId;
    KovTarnLocalizedStringRef name;
    // Only the value 1 is tested. With an ohm source and a target in family 0 it selects the
    // Pt1000 curve in convert(); any other value goes through the families.
    int32_t conversion;
    int32_t unit;
    // Decimal places of the field's text. A negative value means the field formats no text of its
    // own, and text then comes from its callback or from the first base field whose precision is 0
    // or more. The loader refuses values above kMaxPrecision.
    int32_t precision;
    int32_t type;
    KovTarnPacketFieldRawValueCallBack rawValueCallBack;
    KovTarnPacketFieldTextValueCallBack textValueCallBack;
    // Set only by filtered copies. rawValue() reads the base's value and converts it from the
    // base's unit into this field's unit.
    KovTarnPacketFieldSpecificationRef baseField;
    ZelArrayRef partSpecifications;
};

// One byte's share of a field's raw value: the byte at byteOffset, sign-extended when isSigned is
// set, masked, shifted right by bitShift and multiplied by factor. partsValue adds up these
// shares.
struct __KovTarnPacketFieldPartSpecification {
    ZelRuntimeBase base;
    uint32_t byteOffset;
    uint8_t bitShift;
    uint8_t mask;
    uint8_t isSigned;
    int64_t factor;
};

namespace {

// Set by makeMaster after the first default or master load. No extra reference is taken for it:
// makeMaster keeps the load's reference here and returns a new one, and nothing in this file
// releases it. Unit families and unit texts for conversion and formatting come only from this
// specification.
KovTarnSpecificationRef __masterSpec = nullptr;
// Both are made by _KovTarnSpecificationInitializeModule. Until then they are NULL, and appendDate
// then appends nothing.
ZelDateFormatterRef __kKovTarnSpecificationWeekTimeFormatter = nullptr;
ZelDateFormatterRef __kKovTarnSpecificationDateTimeFormatter = nullptr;

// The runtime hands out const references, but the class callbacks and the loader must fill the
// fields of objects they have just made or are finalizing, so the const is cast away.
template <typename T> T *mutableOf(const T *object) { return const_cast<T *>(object); }

// Clearing the field after the release means a second call on the same field releases nothing
// twice. Finalizers rely on this, and so does a repeated module start-up.
template <typename T> void releaseField(T &field) {
    if (field) ZelRelease(field);
    field = nullptr;
}

/* ---- Class records ------------------------------------------------------------------------ */

bool __KovTarnSpecificationInitialize(ZelTypeRef) { return true; }

void __KovTarnSpecificationFinalize(ZelTypeRef ptr) {
    // The master specification keeps its reference for the life of the process. If it were
    // finalized, __masterSpec would point at freed memory while conversions and unit texts still
    // read it.
    _ZelAssert(__func__, KOV_FILE, __LINE__, ptr != __masterSpec, "ptr != __masterSpec");
    auto *spec = mutableOf(static_cast<const __KovTarnSpecification *>(ptr));
    releaseField(spec->units);
    releaseField(spec->devices);
    releaseField(spec->deviceCache);
    releaseField(spec->packets);
    releaseField(spec->packetCache);
}

bool __KovTarnUnitSpecificationInitialize(ZelTypeRef instance) {
    auto *unit = mutableOf(static_cast<const __KovTarnUnitSpecification *>(instance));
    // -1 marks a unit that is not filled in yet. The loader overwrites both numbers from the
    // file's entry.
    unit->unit = -1;
    unit->unitFamily = -1;
    return true;
}

void __KovTarnUnitSpecificationFinalize(ZelTypeRef instance) {
    auto *unit = mutableOf(static_cast<const __KovTarnUnitSpecification *>(instance));
    releaseField(unit->unitText);
    releaseField(unit->unitCode);
}

bool __KovTarnLocalizedStringInitialize(ZelTypeRef) { return true; }

void __KovTarnLocalizedStringFinalize(ZelTypeRef instance) {
    auto *string = mutableOf(static_cast<const __KovTarnLocalizedString *>(instance));
    releaseField(string->defaultText);
    releaseField(string->deText);
    releaseField(string->frText);
}

bool __KovTarnDeviceSpecificationInitialize(ZelTypeRef instance) {
    auto *device = mutableOf(static_cast<const __KovTarnDeviceSpecification *>(instance));
    // Masks of 0xFFFF make a new device match only its exact addresses until the loader or a
    // lookup sets them. KovTarnDeviceSpecificationCreate keeps these defaults.
    device->selfMask = 0xFFFF;
    device->peerMask = 0xFFFF;
    return true;
}

void __KovTarnDeviceSpecificationFinalize(ZelTypeRef instance) {
    releaseField(mutableOf(static_cast<const __KovTarnDeviceSpecification *>(instance))->name);
}

bool __KovTarnPacketSpecificationInitialize(ZelTypeRef instance) {
    auto *packet = mutableOf(static_cast<const __KovTarnPacketSpecification *>(instance));
    // A specialised copy made in KovTarnSpecificationGetPacketSpecification keeps these masks.
    // Because of them, the copy matches only its own destination and source when the cache is
    // searched later.
    packet->destinationMask = 0xFFFF;
    packet->sourceMask = 0xFFFF;
    return true;
}

void __KovTarnPacketSpecificationFinalize(ZelTypeRef instance) {
    releaseField(mutableOf(static_cast<const __KovTarnPacketSpecification *>(instance))
                     ->fieldSpecifications);
}

bool __KovTarnPacketFieldSpecificationInitialize(ZelTypeRef instance) {
    auto *field = mutableOf(static_cast<const __KovTarnPacketFieldSpecification *>(instance));
    // A field made by KovTarnPacketFieldSpecificationCreate keeps precision -1, so it never
    // formats text itself. Its text comes from its callback, or from nothing.
    field->unit = -1;
    field->precision = -1;
    return true;
}

void __KovTarnPacketFieldSpecificationFinalize(ZelTypeRef instance) {
    auto *field = mutableOf(static_cast<const __KovTarnPacketFieldSpecification *>(instance));
    releaseField(field->fieldId);
    releaseField(field->name);
    releaseField(field->baseField);
    releaseField(field->partSpecifications);
}

bool __KovTarnPacketFieldPartSpecificationInitialize(ZelTypeRef instance) {
    auto *part = mutableOf(static_cast<const __KovTarnPacketFieldPartSpecification *>(instance));
    // With mask 0xFF partsValue skips the AND, and with factor 1 the byte is added as it is, so a
    // part with these defaults contributes one plain byte.
    part->mask = 0xFF;
    part->factor = 1;
    return true;
}

void __KovTarnPacketFieldPartSpecificationFinalize(ZelTypeRef) {}

// Class records for the seven types. None has a callback beyond initialize and finalize. Each
// GetTypeID accessor below passes one record, with its stored id, to kov::registeredTypeID.
const ZelRuntimeClass __kKovTarnSpecificationTypeClass = {0,
                                                          "KovTarnSpecification",
                                                          sizeof(__KovTarnSpecification),
                                                          __KovTarnSpecificationInitialize,
                                                          __KovTarnSpecificationFinalize,
                                                          nullptr,
                                                          nullptr,
                                                          nullptr};
const ZelRuntimeClass __kKovTarnUnitSpecificationTypeClass = {0,
                                                              "KovTarnUnitSpecification",
                                                              sizeof(__KovTarnUnitSpecification),
                                                              __KovTarnUnitSpecificationInitialize,
                                                              __KovTarnUnitSpecificationFinalize,
                                                              nullptr,
                                                              nullptr,
                                                              nullptr};
const ZelRuntimeClass __kKovTarnLocalizedStringTypeClass = {0,
                                                            "KovTarnLocalizedString",
                                                            sizeof(__KovTarnLocalizedString),
                                                            __KovTarnLocalizedStringInitialize,
                                                            __KovTarnLocalizedStringFinalize,
                                                            nullptr,
                                                            nullptr,
                                                            nullptr};
const ZelRuntimeClass __kKovTarnDeviceSpecificationTypeClass = {
    0,
    "KovTarnDeviceSpecification",
    sizeof(__KovTarnDeviceSpecification),
    __KovTarnDeviceSpecificationInitialize,
    __KovTarnDeviceSpecificationFinalize,
    nullptr,
    nullptr,
    nullptr};
const ZelRuntimeClass __kKovTarnPacketSpecificationTypeClass = {
    0,
    "KovTarnPacketSpecification",
    sizeof(__KovTarnPacketSpecification),
    __KovTarnPacketSpecificationInitialize,
    __KovTarnPacketSpecificationFinalize,
    nullptr,
    nullptr,
    nullptr};
const ZelRuntimeClass __kKovTarnPacketFieldSpecificationTypeClass = {
    0,
    "KovTarnPacketFieldSpecification",
    sizeof(__KovTarnPacketFieldSpecification),
    __KovTarnPacketFieldSpecificationInitialize,
    __KovTarnPacketFieldSpecificationFinalize,
    nullptr,
    nullptr,
    nullptr};
const ZelRuntimeClass __kKovTarnPacketFieldPartSpecificationTypeClass = {
    0,
    "KovTarnPacketFieldPartSpecification",
    sizeof(__KovTarnPacketFieldPartSpecification),
    __KovTarnPacketFieldPartSpecificationInitialize,
    __KovTarnPacketFieldPartSpecificationFinalize,
    nullptr,
    nullptr,
    nullptr};

// Every stored id starts at 0. createInstance treats 0 from an accessor as failure and makes
// nothing.
ZelTypeID __kKovTarnSpecificationTypeID = 0;
ZelTypeID __kKovTarnUnitSpecificationTypeID = 0;
ZelTypeID __kKovTarnLocalizedStringTypeID = 0;
ZelTypeID __kKovTarnDeviceSpecificationTypeID = 0;
ZelTypeID __kKovTarnPacketSpecificationTypeID = 0;
ZelTypeID __kKovTarnPacketFieldSpecificationTypeID = 0;
ZelTypeID __kKovTarnPacketFieldPartSpecificationTypeID = 0;

/* A new instance of the type whose accessor is given, or NULL. */
template <typename T> T *createInstance(ZelAllocatorRef allocator, ZelTypeID (*typeID)(void)) {
    // Asking the accessor for the type each time, and not the stored id, means the first instance
    // of a type can be made before anything else has asked for its id.
    const ZelTypeID type = typeID();
    if (type == 0) return nullptr;
    return mutableOf(static_cast<const T *>(_ZelTypeCreateInstance(allocator, type)));
}

// KovTarnPacketFieldSpecificationGetRawValue uses this so that its type test stays inline on the
// hot path.
bool isField(KovTarnPacketFieldSpecificationRef field) {
    return kov::isInstance(field, KovTarnPacketFieldSpecificationGetTypeID());
}

/* ---- The file ----------------------------------------------------------------------------- */

constexpr uint32_t kFileHeaderSize = kKovTarnSpecificationFileHeaderSize;
constexpr uint32_t kTableOfContentsSize = kKovTarnSpecificationTableOfContentsSize;
constexpr uint32_t kStringEntrySize = kKovTarnSpecificationStringEntrySize;
constexpr uint32_t kLocalizedEntrySize = kKovTarnSpecificationLocalizedStringEntrySize;
constexpr uint32_t kUnitEntrySize = kKovTarnSpecificationUnitEntrySize;
constexpr uint32_t kDeviceEntrySize = kKovTarnSpecificationDeviceEntrySize;
constexpr uint32_t kPacketEntrySize = kKovTarnSpecificationPacketEntrySize;
constexpr uint32_t kFieldEntrySize = kKovTarnSpecificationFieldEntrySize;
constexpr uint32_t kPartEntrySize = kKovTarnSpecificationPartEntrySize;
constexpr uint32_t kFileVersion = kKovTarnSpecificationFileVersion;
// The number of bytes each read() asks for. readFile also keeps this much spare room beyond the
// file's size, so the read that meets the end needs no growth.
constexpr ZelIndex kReadStep = 8192;
/* More decimals than any double can fill: a file that asks for more would make each field's text
 * as long as it likes. */
constexpr int32_t kMaxPrecision = 99;

// Tried in this order after the variable's file. The first file that loads becomes the master.
const char *const kSpecificationPaths[] = {"/data/usr/share/rivarudazo/tarn_specification.tsf",
                                           "/usr/share/rivarudazo/tarn_specification.tsf"};
// Names a file to try before kSpecificationPaths. An empty value is treated like an unset one, and
// a file that fails to load leaves the fixed paths still to be tried.
constexpr const char *kSpecificationVariable = "RIVARUDAZO_SPECIFICATION";

/* The longest file that can be valid: its length field has 32 bits, and the data holding it
 * is indexed by a ZelIndex (32 bits on the device). */
constexpr uint64_t kMaxFileLength =
    static_cast<uint64_t>(LONG_MAX) < 0xFFFFFFFFu ? static_cast<uint64_t>(LONG_MAX) : 0xFFFFFFFFu;

/*
 * The objects of one list while it is built, in a buffer from the load's allocator that is
 * reused from list to list. finish() makes the list (which retains them) and lets them go; on
 * any other path they are released.
 */
class ListBuilder {
public:
    // A load uses three builders (lists_, fields_ and parts_) because the lists nest. buildPackets
    // is still filling lists_ when buildFields begins fields_, and buildFields calls buildParts in
    // the middle of its own list. With one shared builder, the inner begin() would release the
    // outer list's objects.
    explicit ListBuilder(ZelAllocatorRef allocator) : allocator_(allocator) {}
    ListBuilder(const ListBuilder &) = delete;
    ListBuilder &operator=(const ListBuilder &) = delete;
    // Releases the objects of a list that was never finished, as after a refused entry or a failed
    // allocation, and then frees the buffer.
    ~ListBuilder() {
        clear();
        if (values_) ZelAllocatorDeallocate(allocator_, values_);
    }

    /* Room for count objects; count is bounded by the file's length. */
    bool begin(uint32_t count) {
        // clear() drops whatever the last unfinished list left behind. The buffer only grows:
        // after begin(10), a begin(4) reuses the ten slots and a begin(16) reallocates.
        clear();
        if (count <= capacity_) return true;
        // Nothing in the old buffer needs to survive the reallocation, because clear() above has
        // already emptied the list.
        void *grown = ZelAllocatorReallocate(
            allocator_, values_, static_cast<ZelIndex>(count) * ZelIndex{sizeof(ZelTypeRef)});
        if (!grown) return false;
        values_ = static_cast<const void **>(grown);
        capacity_ = count;
        return true;
    }
    /* Takes the reference of object; false (nothing taken) for NULL. */
    bool add(ZelTypeRef object) {
        // NULL comes from a failed createInstance. Returning false lets the caller give up, and
        // the load then reports running out of memory.
        if (!object) return false;
        // There is no bound check here. Each build loop adds at most once per entry, so the count
        // never passes the count given to begin(). A caller that added more would write past the
        // buffer.
        values_[count_++] = object;
        return true;
    }
    ZelArrayRef finish() {
        // Per the class comment, the array takes its own reference to each object, and clear()
        // then drops the builder's, so the array becomes the only owner. If ZelArrayCreate fails,
        // the objects are still released and NULL goes back to the caller.
        ZelArrayRef list = ZelArrayCreate(allocator_, values_, count_, &kZelTypeArrayCallBacks);
        clear();
        return list;
    }

private:
    // Releases the builder's reference to each object added since the last begin() or finish().
    // count_ is then 0, so the destructor or the next begin() releases nothing twice.
    void clear() {
        for (ZelIndex i = 0; i < count_; i++)
            ZelRelease(values_[i]);
        count_ = 0;
    }

    ZelAllocatorRef allocator_;
    const void **values_ = nullptr;
    uint32_t capacity_ = 0;
    ZelIndex count_ = 0;
};

/*
 * Text of the file that is not UTF-8 (a Latin-1 byte from an old editor, say) loads with U+FFFD
 * in place of each maximal subpart: the longest run that starts like a character and could still
 * have become one. A lead byte with none of its continuation bytes, a stray continuation byte and
 * a byte that begins no character are each one subpart; so one bad byte costs only itself.
 */
namespace utf8 {

// Three bytes per maximal subpart, whatever the subpart's length. A one-byte subpart therefore
// grows the text by two bytes, and a three-byte subpart keeps its size.
constexpr uint8_t kReplacement[] = {0xEF, 0xBF, 0xBD};
constexpr uint64_t kReplacementSize = sizeof kReplacement;

/* The size of the character at p (1 to 4), or minus the size of the maximal subpart there. The
 * bounds of the second byte rule out overlong forms, surrogates and code points past U+10FFFF. */
int sequenceAt(const uint8_t *p, const uint8_t *end) {
    const uint8_t lead = p[0];
    // A byte below 0x80 is a whole one-byte character and needs no further check.
    if (lead < 0x80) return 1;
    int size;
    uint8_t low = 0x80, high = 0xBF;
    // C0 and C1 are left out of the two-byte leads. With F5 to FF and the continuation bytes 80 to
    // BF, they fall to the final else and each is a one-byte subpart.
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return -1;
    }
    for (int i = 1; i < size; i++) {
        // Only the second byte has narrowed bounds, and from the third byte on the full 80 to BF
        // range applies. A failure at byte i returns -i, so the subpart is the lead plus the good
        // bytes before byte i. For E2 82 41 the loop fails at i = 2 and returns -2; 41 is then
        // read as a character of its own. Reaching end in the middle of a sequence ends the
        // subpart there in the same way.
        if (p + i == end || p[i] < low || p[i] > high) return -i;
        low = 0x80;
        high = 0xBF;
    }
    return size;
}

struct Scan {
    bool valid;
    uint64_t repairedSize; /* of the text with each maximal subpart replaced */
};

// Only counts: nothing is written, so createText can size the repaired buffer exactly before it
// asks for memory. For "caf" followed by a lone 0xE9 at the end, the result is valid false and
// repairedSize 3 + 3 = 6.
Scan scan(const uint8_t *bytes, uint64_t size) {
    Scan result = {true, 0};
    for (const uint8_t *p = bytes, *end = bytes + size; p < end;) {
        const int n = sequenceAt(p, end);
        result.valid = result.valid && n > 0;
        // A good character adds its own length and each subpart adds three. The step below is the
        // absolute value of n, so every pass moves forward by at least one byte and the loop ends.
        result.repairedSize += n > 0 ? static_cast<uint64_t>(n) : kReplacementSize;
        p += n > 0 ? n : -n;
    }
    return result;
}

/* Writes the repaired text to out, which has room for its repairedSize bytes. */
void repair(const uint8_t *bytes, uint64_t size, uint8_t *out) {
    // repair writes exactly the bytes that scan counted, because both walk the text through the
    // same sequenceAt steps. out must have room for scan's repairedSize.
    for (const uint8_t *p = bytes, *end = bytes + size; p < end;) {
        const int n = sequenceAt(p, end);
        if (n > 0) {
            std::memcpy(out, p, static_cast<size_t>(n));
            out += n;
            p += n;
        } else {
            std::memcpy(out, kReplacement, sizeof kReplacement);
            out += sizeof kReplacement;
            p += -n;
        }
    }
}

} // namespace utf8

/* A table of objects made on first use, indexed like its table in the file. */
template <typename T> class LazyTable {
public:
    // One table exists for strings and one for localized strings, both indexed like their tables
    // in the file. A slot is filled the first time an entry names its index, and later entries
    // naming the same index get the same object.
    explicit LazyTable(ZelAllocatorRef allocator) : allocator_(allocator) {}
    LazyTable(const LazyTable &) = delete;
    LazyTable &operator=(const LazyTable &) = delete;
    // Releases each object that was made. Slots never made are still NULL from the memset in
    // allocate() and are skipped.
    ~LazyTable() {
        for (uint32_t i = 0; i < count_; i++)
            if (objects_[i]) ZelRelease(objects_[i]);
        if (objects_) ZelAllocatorDeallocate(allocator_, objects_);
    }
    /* count is bounded by the file's length. */
    bool allocate(uint32_t count) {
        // With a count of 0, objects_ stays NULL and count_ stays 0. Every index is then out of
        // range, so string() and localized() turn it away through their checks and never index the
        // NULL pointer.
        if (count == 0) return true;
        const ZelIndex size = static_cast<ZelIndex>(count) * ZelIndex{sizeof(T)};
        objects_ = static_cast<T *>(ZelAllocatorAllocate(allocator_, size));
        if (!objects_) return false;
        // Zeroing makes every slot NULL, which marks an object that has not been made yet.
        std::memset(objects_, 0, static_cast<size_t>(size));
        count_ = count;
        return true;
    }
    uint32_t count() const { return count_; }
    // operator[] has no bound check. string() and localized() compare the index with count()
    // before they use it.
    T &operator[](uint32_t index) { return objects_[index]; }

private:
    ZelAllocatorRef allocator_;
    T *objects_ = nullptr;
    uint32_t count_ = 0;
};

using Report = KovTarnSpecificationLoadReport;

/* Report members are 32 bits like the file's words; only a length of data in memory can pass
 * them, and that is a length no file can have. */
uint32_t clamp32(uint64_t value) { return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(value); }

/* The table of a refused check and the entry in it; packet and field name the owners of a field
 * or part table. */
struct Place {
    // A default Place is all zeros, so header faults and their kind leave the report's table
    // fields at 0.
    KovTarnSpecificationTable table;
    uint32_t tableOffset, count;
    // entry is the index of the entry within its table. packet and field name the owners of a
    // field or part table, and stay 0 for other tables.
    uint32_t entry, packet, field;
};

// Each pair is one table's entry count followed by its offset in the file, in the order of the ten
// words readTableOfContents copies.
struct TableOfContents {
    uint32_t stringCount, stringTable;
    uint32_t localizedCount, localizedTable;
    uint32_t unitCount, unitTable;
    uint32_t deviceCount, deviceTable;
    uint32_t packetCount, packetTable;
};

// Used once per load. It keeps, in its members, every string, localized string and list it has
// made, so everything made for a refused file is released when the Loader is destroyed.
class Loader {
public:
    // bytes_ points into the data's own bytes for the whole load, and every read goes through it.
    // length_ is the data's length widened to 64 bits, so that the bound checks can add 32-bit
    // values without wrapping.
    Loader(ZelAllocatorRef allocator, ZelDataRef file, Report &report)
        : allocator_(allocator), file_(file), bytes_(ZelDataGetBytePtr(file)),
          length_(static_cast<uint64_t>(ZelDataGetLength(file))), report_(report),
          strings_(allocator), localized_(allocator), lists_(allocator), fields_(allocator),
          parts_(allocator) {}

    /* The specification, or NULL with the reason in the report. */
    KovTarnSpecificationRef load() {
        // Every refusal writes a fault, and a failed allocation writes none. A NULL result with
        // the fault still at None therefore means memory ran out.
        KovTarnSpecificationRef specification = build();
        if (!specification && report_.fault == kKovTarnSpecificationFaultNone)
            report_.fault = kKovTarnSpecificationFaultNoMemory;
        return specification;
    }

private:
    KovTarnSpecificationRef build() {
        // The header is checked before any table is read, and the table of contents before
        // anything is allocated from its counts. So every count used to size an allocation has
        // been shown to describe a table that lies within the file.
        if (!headerIsValid()) return nullptr;
        if (!readTableOfContents()) return nullptr;
        // The string and localized tables must exist before units, devices and fields are built,
        // because their entries name texts by index through them.
        if (!strings_.allocate(toc_.stringCount) || !localized_.allocate(toc_.localizedCount))
            return nullptr;
        // Each Ref releases its array if a later step fails, so a failure at packets still frees
        // the units and devices.
        kov::Ref<ZelArrayRef> units(buildUnits());
        if (!units) return nullptr;
        kov::Ref<ZelArrayRef> devices(buildDevices());
        if (!devices) return nullptr;
        kov::Ref<ZelArrayRef> packets(buildPackets());
        if (!packets) return nullptr;

        kov::Ref<KovTarnSpecificationRef> specification(
            createInstance<__KovTarnSpecification>(allocator_, KovTarnSpecificationGetTypeID));
        if (!specification) return nullptr;
        auto *spec = mutableOf(specification.get());
        // From here the specification owns the three arrays. If a cache cannot be made, releasing
        // the specification releases them through its finalize.
        spec->units = units.release();
        spec->devices = devices.release();
        spec->packets = packets.release();
        spec->deviceCache = ZelArrayCreateMutable(allocator_, 0, &kZelTypeArrayCallBacks);
        spec->packetCache = ZelArrayCreateMutable(allocator_, 0, &kZelTypeArrayCallBacks);
        // Empty caches that lookups fill. Without them, every device and packet lookup would
        // return NULL, because found entries are handed out through the cache.
        if (!spec->deviceCache || !spec->packetCache) return nullptr;
        return specification.release();
    }

    // Little-endian reads at any offset, with no bound check. The caller must already have shown
    // that the bytes lie in the file, by the header length, a table fit or an index check.
    uint16_t u16(uint64_t at) const { return kov::readLE16(bytes_ + at); }
    uint32_t u32(uint64_t at) const { return kov::readLE32(bytes_ + at); }
    int32_t i32(uint64_t at) const { return static_cast<int32_t>(u32(at)); }

    bool fits(uint32_t offset, uint32_t count, uint32_t entrySize) const {
        // Done in 64 bits so the sum cannot wrap. For offset 0xFFFFFFF0, count 2 and entry size
        // 16, the end is 0x100000010 and is refused; in 32 bits it would wrap to 16 and pass.
        return static_cast<uint64_t>(offset) + static_cast<uint64_t>(count) * entrySize <= length_;
    }

    /* Writes the reason of a refusal; false, for the caller to return. */
    bool refuse(KovTarnSpecificationFault fault, uint64_t offset, uint64_t value, uint64_t limit,
                const Place &place = {}) {
        // The report is cleared first so that no field of an earlier state survives. Each refusing
        // caller returns at once, so the report holds the first refusal of the load.
        report_ = {};
        report_.fault = fault;
        report_.offset = clamp32(offset);
        report_.value = clamp32(value);
        report_.limit = clamp32(limit);
        report_.table = place.table;
        report_.tableOffset = place.tableOffset;
        report_.count = place.count;
        report_.entry = place.entry;
        report_.packet = place.packet;
        report_.field = place.field;
        return false;
    }

    /* The table whose count is the word at countAt and whose offset the word after it must lie
     * in the file; place says which table it is. */
    bool tableFits(uint64_t countAt, uint32_t entrySize, Place place) {
        // place is taken by value, so its count and offset can be filled in for the report without
        // changing the caller's copy.
        place.count = u32(countAt);
        place.tableOffset = u32(countAt + 4);
        if (fits(place.tableOffset, place.count, entrySize)) return true;
        // The report gets the offset of the count word, the table's offset as the value and the
        // file's length as the limit.
        return refuse(kKovTarnSpecificationFaultTableOutside, countAt, place.tableOffset, length_,
                      place);
    }

    bool headerIsValid() {
        // This check comes first. Every fixed-offset read below lies in the header, which it shows
        // to be present.
        if (length_ < kFileHeaderSize)
            return refuse(kKovTarnSpecificationFaultTooShort, 0, length_, kFileHeaderSize);
        // The word is widened to compare with length_, so a length word of 4096 matches only a
        // file of exactly 4096 bytes. Checking it before the CRC keeps the CRC's range below
        // inside the data.
        if (u32(4) != length_)
            return refuse(kKovTarnSpecificationFaultLengthMismatch, 4, u32(4), length_);
        // The CRC is stored twice, at offsets 0 and 2. Copies that differ are refused before any
        // CRC is computed.
        const uint16_t crc = u16(0);
        if (u16(2) != crc) return refuse(kKovTarnSpecificationFaultCrcCopiesDiffer, 2, u16(2), crc);
        const auto length = static_cast<ZelIndex>(length_);
        // The CRC covers bytes 4 to the end, which leaves out the two CRC words themselves.
        const uint16_t contents = ZelDataCalcCrc16(file_, ZelRangeMake(4, length - 4));
        if (contents != crc) return refuse(kKovTarnSpecificationFaultCrcMismatch, 0, crc, contents);
        if (u32(8) != kFileVersion)
            return refuse(kKovTarnSpecificationFaultBadVersion, 8, u32(8), kFileVersion);
        // Only the position of the table of contents is checked here. The table offsets it holds
        // are checked in readTableOfContents.
        if (!fits(u32(12), 1, kTableOfContentsSize))
            return refuse(kKovTarnSpecificationFaultTableOfContentsOutside, 12, u32(12), length_);
        return true;
    }

    /* Every table of the contents must lie in the file, and every localized string must name
     * strings of the string table. */
    bool readTableOfContents() {
        // Ten words starting 4 bytes after the table's start: the count and offset of strings,
        // localized strings, units, devices and packets, in TableOfContents order.
        const uint32_t at = u32(12);
        uint32_t words[10];
        for (uint32_t i = 0; i < 10; i++)
            words[i] = u32(at + 4 + 4 * i);
        toc_ = {words[0], words[1], words[2], words[3], words[4],
                words[5], words[6], words[7], words[8], words[9]};
        const struct {
            KovTarnSpecificationTable table;
            uint32_t entrySize;
        } tables[] = {{kKovTarnSpecificationTableStrings, kStringEntrySize},
                      {kKovTarnSpecificationTableLocalizedStrings, kLocalizedEntrySize},
                      {kKovTarnSpecificationTableUnits, kUnitEntrySize},
                      {kKovTarnSpecificationTableDevices, kDeviceEntrySize},
                      {kKovTarnSpecificationTablePackets, kPacketEntrySize}};
        for (uint32_t i = 0; i < 5; i++) {
            Place place = {};
            place.table = tables[i].table;
            // The count word of table i is at at + 4 + 8i and its offset word 4 bytes later.
            // tableFits reads them again so it can put them in the report, and the first table
            // that does not fit ends the load.
            if (!tableFits(at + 4 + 8 * i, tables[i].entrySize, place)) return false;
        }
        // Each localized entry is three string indexes (default, de, fr), so all the entries are
        // checked as one flat run of words. Word i belongs to entry i / 3: word 7 is the de index
        // of entry 2.
        const uint64_t words3 = static_cast<uint64_t>(toc_.localizedCount) * 3;
        for (uint64_t i = 0; i < words3; i++) {
            const uint64_t word = toc_.localizedTable + 4 * i;
            // Checking every index here means localized() can read its indexes later without a
            // refusal path. A bad index is refused before any object is built.
            if (u32(word) >= toc_.stringCount)
                return refuse(kKovTarnSpecificationFaultStringIndexOutside, word, u32(word),
                              toc_.stringCount,
                              {kKovTarnSpecificationTableLocalizedStrings, toc_.localizedTable,
                               toc_.localizedCount, static_cast<uint32_t>(i / 3), 0, 0});
        }
        return true;
    }

    /* The string named by the index word at `at` of the entry at place; *string is NULL for an
     * absent one. False for an index outside the table (refused) or when memory runs out. */
    bool stringAt(uint64_t at, const Place &place, ZelStringRef *out) {
        // The refusal names the file offset of the index word and the string table's count as the
        // limit.
        const uint32_t index = u32(at);
        if (index >= strings_.count())
            return refuse(kKovTarnSpecificationFaultStringIndexOutside, at, index, strings_.count(),
                          place);
        return string(index, out);
    }

    /* The localized string named by the index word at `at` of the entry at place, or NULL. */
    KovTarnLocalizedStringRef localizedAt(uint64_t at, const Place &place) {
        // Returns NULL both on a refusal and when memory runs out. load() tells the two apart by
        // whether a fault was written.
        const uint32_t index = u32(at);
        if (index >= localized_.count()) {
            refuse(kKovTarnSpecificationFaultLocalizedIndexOutside, at, index, localized_.count(),
                   place);
            return nullptr;
        }
        return localized(index);
    }

    /* The string of index, made on first use: *string is NULL for an absent one (its offset lies
     * beyond the file). False when memory runs out; callers have checked the index, which is
     * checked again so that no bad index can read outside the table. */
    bool string(uint32_t index, ZelStringRef *string) {
        // callers have checked the index already, and this check keeps a wrong caller from
        // indexing strings_ past its end.
        if (index >= strings_.count()) return false;
        ZelStringRef &slot = strings_[index];
        // Each string table entry is a 4-byte file offset of the string's first byte.
        const uint32_t offset = u32(toc_.stringTable + static_cast<uint64_t>(index) * 4);
        // An offset at or past the end of the file is an absent string. The slot stays NULL and
        // *string gets NULL, so each later call checks again while the load goes on.
        if (!slot && offset < length_) {
            const uint8_t *start = bytes_ + offset;
            const void *nul = std::memchr(start, 0, static_cast<size_t>(length_ - offset));
            // The text ends at the first NUL or at the end of the file. At offset 100 in a
            // 110-byte file, a NUL at 104 gives 4 bytes and no NUL gives 10.
            const uint64_t size =
                nul ? static_cast<const uint8_t *>(nul) - start : length_ - offset;
            // A failed create leaves the slot NULL. The false return then makes the whole load
            // fail as out of memory, with no fault written.
            slot = createText(start, size);
            if (!slot) return false;
        }
        *string = slot;
        return true;
    }

    /* The size bytes at start as a string, repaired first when they are not all UTF-8. */
    ZelStringRef createText(const uint8_t *start, uint64_t size) const {
        // Valid text is handed over as it stands, and any invalid byte sends the whole string
        // through the repair.
        const utf8::Scan text = utf8::scan(start, size);
        if (text.valid)
            return ZelStringCreateWithBytes(allocator_, start, static_cast<ZelIndex>(size),
                                            kZelStringEncodingUTF8);
        // The repaired text can be up to three times longer than the input: 100 bytes that each
        // begin no character become 300. A size past ZelIndex is treated like running out of
        // memory.
        if (text.repairedSize > static_cast<uint64_t>(std::numeric_limits<ZelIndex>::max()))
            return nullptr;
        const auto repairedSize = static_cast<ZelIndex>(text.repairedSize);
        auto *repaired = static_cast<uint8_t *>(ZelAllocatorAllocate(allocator_, repairedSize));
        if (!repaired) return nullptr;
        utf8::repair(start, size, repaired);
        ZelStringRef string =
            ZelStringCreateWithBytes(allocator_, repaired, repairedSize, kZelStringEncodingUTF8);
        // The temporary buffer is freed whether or not the string was made.
        ZelAllocatorDeallocate(allocator_, repaired);
        return string;
    }

    /* The localized string of index, made on first use and shared by all that name it. Its
     * string indexes were checked with the table of contents. */
    KovTarnLocalizedStringRef localized(uint32_t index) {
        // This bound check is the only one on this path: readTableOfContents checked the three
        // string indexes but not this index.
        if (index >= localized_.count()) return nullptr;
        KovTarnLocalizedStringRef &slot = localized_[index];
        // Every later entry naming the same index gets this object. Fields retain it, and
        // KovTarnDeviceSpecificationCreate retains it, so it lives on after the Loader drops its
        // own reference.
        if (slot) return slot;
        const uint64_t at =
            toc_.localizedTable + static_cast<uint64_t>(index) * kLocalizedEntrySize;
        ZelStringRef texts[3];
        for (uint32_t i = 0; i < 3; i++)
            if (!string(u32(at + 4 * i), &texts[i])) return nullptr;
        // If the create fails, the slot stays NULL, and the NULL result reaches load() as running
        // out of memory.
        slot = KovTarnLocalizedStringCreate(allocator_, texts[0], texts[1], texts[2]);
        return slot;
    }

    // Each unit entry holds its unit number at 0, its family at 4, and the string indexes of its
    // code and text at 8 and 12.
    ZelArrayRef buildUnits() {
        if (!lists_.begin(toc_.unitCount)) return nullptr;
        for (uint32_t i = 0; i < toc_.unitCount; i++) {
            const uint64_t at = toc_.unitTable + static_cast<uint64_t>(i) * kUnitEntrySize;
            const Place place = {
                kKovTarnSpecificationTableUnits, toc_.unitTable, toc_.unitCount, i, 0, 0};
            ZelStringRef code, text;
            // Both strings are read before the unit is made, so a refused index leaves nothing
            // half built.
            if (!stringAt(at + 8, place, &code) || !stringAt(at + 12, place, &text)) return nullptr;
            auto *unit = createInstance<__KovTarnUnitSpecification>(
                allocator_, KovTarnUnitSpecificationGetTypeID);
            // The fields are set after add(). The builder already holds the unit, so a later
            // failure still releases it, and its finalize tolerates the fields that were never
            // set.
            if (!lists_.add(unit)) return nullptr;
            unit->unit = i32(at);
            unit->unitFamily = i32(at + 4);
            // The lazy table keeps its own reference to each string until the Loader ends. The
            // unit retains one for itself, and an absent text stays NULL.
            unit->unitCode = code ? static_cast<ZelStringRef>(ZelRetain(code)) : nullptr;
            unit->unitText = text ? static_cast<ZelStringRef>(ZelRetain(text)) : nullptr;
        }
        return lists_.finish();
    }

    ZelArrayRef buildDevices() {
        if (!lists_.begin(toc_.deviceCount)) return nullptr;
        for (uint32_t i = 0; i < toc_.deviceCount; i++) {
            const uint64_t at = toc_.deviceTable + static_cast<uint64_t>(i) * kDeviceEntrySize;
            const Place place = {
                kKovTarnSpecificationTableDevices, toc_.deviceTable, toc_.deviceCount, i, 0, 0};
            // Every device entry names a localized string. NULL here is either a refusal or
            // running out of memory, and either way the load ends.
            KovTarnLocalizedStringRef name = localizedAt(at + 8, place);
            if (!name) return nullptr;
            // The create retains the shared localized string, and its default masks and zero
            // addresses are then overwritten from the entry.
            auto *device = mutableOf(KovTarnDeviceSpecificationCreate(allocator_, name));
            if (!lists_.add(device)) return nullptr;
            // The self address, self mask, peer address and peer mask are 16-bit words at 0, 2, 4
            // and 6 of the entry, and the localized index is at 8.
            device->selfAddress = u16(at);
            device->selfMask = u16(at + 2);
            device->peerAddress = u16(at + 4);
            device->peerMask = u16(at + 6);
        }
        return lists_.finish();
    }

    ZelArrayRef buildPackets() {
        if (!lists_.begin(toc_.packetCount)) return nullptr;
        for (uint32_t i = 0; i < toc_.packetCount; i++) {
            const uint64_t at = toc_.packetTable + static_cast<uint64_t>(i) * kPacketEntrySize;
            // The fields are built first, from the count and offset at 12 and 16 of the entry, so
            // the packet is made only once its fields exist. A refusal in any field ends the whole
            // load.
            kov::Ref<ZelArrayRef> fields(buildFields(i, at + 12));
            if (!fields) return nullptr;
            auto *packet = createInstance<__KovTarnPacketSpecification>(
                allocator_, KovTarnPacketSpecificationGetTypeID);
            if (!lists_.add(packet)) return nullptr;
            packet->destinationAddress = u16(at);
            packet->destinationMask = u16(at + 2);
            packet->sourceAddress = u16(at + 4);
            packet->sourceMask = u16(at + 6);
            packet->command = u16(at + 8);
            // The Ref passes its reference to the packet, whose finalize releases it.
            packet->fieldSpecifications = fields.release();
        }
        return lists_.finish();
    }

    /* The fields of packet, whose count is the word at countAt and the table's offset the next. */
    ZelArrayRef buildFields(uint32_t packet, uint64_t countAt) {
        // The Place names the packet in every refusal inside its field table. tableOffset and
        // count are filled in once the table is known to fit.
        Place place = {kKovTarnSpecificationTableFields, 0, 0, 0, packet, 0};
        if (!tableFits(countAt, kFieldEntrySize, place)) return nullptr;
        const uint32_t count = u32(countAt), table = u32(countAt + 4);
        place.count = count;
        place.tableOffset = table;
        if (!fields_.begin(count)) return nullptr;
        for (uint32_t i = 0; i < count; i++) {
            const uint64_t at = table + static_cast<uint64_t>(i) * kFieldEntrySize;
            place.entry = i;
            // Precision is checked before any string is made. Only values above kMaxPrecision are
            // refused: 100 is refused, while -1 loads and leaves the field without text of its
            // own.
            const int32_t precision = i32(at + 12);
            if (precision > kMaxPrecision) {
                refuse(kKovTarnSpecificationFaultPrecisionTooLarge, at + 12,
                       static_cast<uint32_t>(precision), kMaxPrecision, place);
                return nullptr;
            }
            ZelStringRef fieldId;
            // Field entry layout: field id index at 0, localized name index at 4, unit at 8,
            // precision at 12, type at 16, and the part count and part offset at 20 and 24.
            if (!stringAt(at, place, &fieldId)) return nullptr;
            KovTarnLocalizedStringRef name = localizedAt(at + 4, place);
            if (!name) return nullptr;
            kov::Ref<ZelArrayRef> parts(buildParts(packet, i, at + 20));
            if (!parts) return nullptr;
            auto *field = createInstance<__KovTarnPacketFieldSpecification>(
                allocator_, KovTarnPacketFieldSpecificationGetTypeID);
            if (!fields_.add(field)) return nullptr;
            // An absent field id stays NULL. The name was shown above to be present, so it is
            // always retained.
            field->fieldId = fieldId ? static_cast<ZelStringRef>(ZelRetain(fieldId)) : nullptr;
            field->name = static_cast<KovTarnLocalizedStringRef>(ZelRetain(name));
            field->unit = i32(at + 8);
            field->precision = precision;
            field->type = i32(at + 16);
            field->partSpecifications = parts.release();
        }
        return fields_.finish();
    }

    /* The parts of field of packet, whose count is the word at countAt and the table's offset the
     * next. */
    ZelArrayRef buildParts(uint32_t packet, uint32_t field, uint64_t countAt) {
        // A part table that does not fit is refused with its packet and field named in the report.
        if (!tableFits(countAt, kPartEntrySize,
                       {kKovTarnSpecificationTableParts, 0, 0, 0, packet, field}))
            return nullptr;
        const uint32_t count = u32(countAt), table = u32(countAt + 4);
        if (!parts_.begin(count)) return nullptr;
        for (uint32_t i = 0; i < count; i++) {
            const uint64_t at = table + static_cast<uint64_t>(i) * kPartEntrySize;
            auto *part = createInstance<__KovTarnPacketFieldPartSpecification>(
                allocator_, KovTarnPacketFieldPartSpecificationGetTypeID);
            if (!parts_.add(part)) return nullptr;
            // No range is checked on these values. partsValue skips a part whose byteOffset lies
            // past the packet's length and caps the shift at 63, so any byte values load.
            part->byteOffset = u32(at);
            part->bitShift = bytes_[at + 4];
            part->mask = bytes_[at + 5];
            part->isSigned = bytes_[at + 6];
            // The 64-bit factor is at 8 of the entry, after the 32-bit offset at 0 and the shift,
            // mask and sign bytes at 4, 5 and 6.
            part->factor = static_cast<int64_t>(kov::readLE64(bytes_ + at + 8));
        }
        return parts_.finish();
    }

    ZelAllocatorRef allocator_;
    ZelDataRef file_;
    const uint8_t *bytes_;
    uint64_t length_;
    Report &report_;
    TableOfContents toc_ = {};
    LazyTable<ZelStringRef> strings_;
    LazyTable<KovTarnLocalizedStringRef> localized_;
    // Members are destroyed in reverse order, so the builders release their unfinished objects
    // before the lazy tables drop the strings those objects share.
    ListBuilder lists_, fields_, parts_;
};

/* Closes a descriptor on every path; closing gives up its lock. */
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    // A negative descriptor from a failed open is never closed. Closing the descriptor also drops
    // the flock lock taken in readFile.
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

/* NULL, with the fault and its errno (0 for none) in report. */
ZelMutableDataRef cannot(Report &report, KovTarnSpecificationFault fault, int error) {
    // The report is cleared so that only the fault and errno are set. The loader's fields, such as
    // offset and table, stay 0 for read failures.
    report = {};
    report.fault = fault;
    report.error = error;
    return nullptr;
}

/*
 * The whole file, read under a shared lock in steps of kReadStep. The data is sized from the
 * file's size first, so a file that does not change while it is read takes one allocation; one
 * that grows meanwhile makes the data double. NULL with the reason in report.
 */
ZelMutableDataRef readFile(ZelAllocatorRef allocator, const char *path, Report &report) {
    // The path is opened read-only, and the descriptor closes on every return through Descriptor.
    Descriptor file(open64(path, O_RDONLY | O_CLOEXEC, 0644));
    if (file.get() < 0) return cannot(report, kKovTarnSpecificationFaultCannotOpen, errno);
    int locked;
    // The lock is shared, so other readers are not blocked, but a writer holding an exclusive lock
    // makes this wait. A signal that interrupts the wait retries it.
    do
        locked = flock(file.get(), LOCK_SH);
    while (locked != 0 && errno == EINTR);
    if (locked != 0) return cannot(report, kKovTarnSpecificationFaultCannotLock, errno);
    struct stat64 status;
    if (fstat64(file.get(), &status) != 0)
        return cannot(report, kKovTarnSpecificationFaultCannotRead, errno);
    // A size that no valid file can have is refused before any allocation, as EFBIG.
    if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > kMaxFileLength)
        return cannot(report, kKovTarnSpecificationFaultCannotRead, EFBIG);

    /* Room for the file and one more step, so that the read that finds the end needs none. */
    static constexpr uint64_t kMaxRoom = static_cast<uint64_t>(LONG_MAX);
    // Adds one read step of spare room and caps the result at LONG_MAX, so the cast to ZelIndex
    // cannot wrap.
    const auto roomFor = [](uint64_t bytes) {
        return static_cast<ZelIndex>(bytes + kReadStep < kMaxRoom ? bytes + kReadStep : kMaxRoom);
    };
    kov::Ref<ZelMutableDataRef> data(ZelDataCreateMutable(allocator, 0));
    // For a 100000-byte file the room is 108192. Twelve full reads bring used to 98304, leaving
    // 9888 of room. The next read gets 1696, leaving exactly 8192, so the read that returns 0
    // still needs no growth.
    ZelIndex room = roomFor(static_cast<uint64_t>(status.st_size));
    if (!data || !ZelDataSetLength(data.get(), room))
        return cannot(report, kKovTarnSpecificationFaultNoMemory, 0);
    ZelIndex used = 0;
    for (;;) {
        // This branch is reached only when the file grew after fstat, because otherwise the spare
        // step is never used up.
        if (room - used < kReadStep) {
            if (static_cast<uint64_t>(used) > kMaxFileLength)
                return cannot(report, kKovTarnSpecificationFaultCannotRead, EFBIG);
            // Room doubles from what has been read. With a room of 108192 and full reads, used
            // reaches 106496 after thirteen reads, leaving 1696 of room, so the room becomes
            // roomFor(212992) = 221184.
            room = roomFor(2 * static_cast<uint64_t>(used));
            if (!ZelDataSetLength(data.get(), room))
                return cannot(report, kKovTarnSpecificationFaultNoMemory, 0);
        }
        // At most one step is read into the spare room, and the check above guarantees that room -
        // used is at least kReadStep.
        const ssize_t got =
            read(file.get(), ZelDataGetMutableBytePtr(data.get()) + used, kReadStep);
        // A return of 0 means the end of the file. Only this ends the loop; errors other than
        // EINTR return from it.
        if (got == 0) break;
        if (got < 0) {
            if (errno == EINTR) continue;
            return cannot(report, kKovTarnSpecificationFaultCannotRead, errno);
        }
        used += static_cast<ZelIndex>(got);
    }
    if (static_cast<uint64_t>(used) > kMaxFileLength)
        return cannot(report, kKovTarnSpecificationFaultCannotRead, EFBIG);
    // Shrinks the data to the bytes actually read. The loader compares this length with the file's
    // own length word.
    if (!ZelDataSetLength(data.get(), used))
        return cannot(report, kKovTarnSpecificationFaultNoMemory, 0);
    return data.release();
}

/* The specification of file, or NULL with the reason in report. */
KovTarnSpecificationRef createFromData(ZelAllocatorRef allocator, ZelDataRef file, Report &report) {
    // Cleared again so that nothing written while reading the file mixes with the loader's reason.
    report = {};
    return Loader(allocator, file, report).load();
}

/* The specification of the file at path, or NULL with the reason in report. */
KovTarnSpecificationRef __CreateSpecificationFromFile(ZelAllocatorRef allocator, const char *path,
                                                      Report &report) {
    report = {};
    kov::Ref<ZelMutableDataRef> data(readFile(allocator, path, report));
    if (!data) return nullptr;
    return createFromData(allocator, data.get(), report);
}

/* The same for callers that do not ask why. */
KovTarnSpecificationRef __CreateSpecificationFromFile(ZelAllocatorRef allocator, const char *path) {
    Report ignored;
    return __CreateSpecificationFromFile(allocator, path, ignored);
}

// The load's reference becomes the master's. The caller gets a second reference, which it may
// release freely without ending the master.
KovTarnSpecificationRef makeMaster(KovTarnSpecificationRef specification) {
    __masterSpec = specification;
    return static_cast<KovTarnSpecificationRef>(ZelRetain(specification));
}

} // namespace

/* ---- Loading ------------------------------------------------------------------------------ */

KovTarnSpecificationRef KovTarnSpecificationCreate(ZelAllocatorRef allocator) {
    // Once a master exists, every call returns it with a new reference, and the allocator is not
    // used.
    if (__masterSpec) return static_cast<KovTarnSpecificationRef>(ZelRetain(__masterSpec));
    KovTarnSpecificationRef specification = nullptr;
    /* A set-user-id or set-group-id process does not let whoever starts it pick the file. */
    const char *named = secure_getenv(kSpecificationVariable);
    // If the named file fails to load, specification stays NULL and the fixed paths below are
    // tried in turn.
    if (named && *named) specification = __CreateSpecificationFromFile(allocator, named);
    for (const char *path : kSpecificationPaths)
        if (!specification) specification = __CreateSpecificationFromFile(allocator, path);
    return specification ? makeMaster(specification) : nullptr;
}

KovTarnSpecificationRef KovTarnSpecificationCreateMasterWithFile(ZelAllocatorRef allocator,
                                                                 const char *path) {
    KOV_REQUIRE(path != NULL, nullptr);
    // Returns NULL while a master exists, so it never replaces one.
    if (__masterSpec) return nullptr;
    KovTarnSpecificationRef specification = __CreateSpecificationFromFile(allocator, path);
    return specification ? makeMaster(specification) : nullptr;
}

KovTarnSpecificationRef KovTarnSpecificationCreateWithFile(ZelAllocatorRef allocator,
                                                           const char *path) {
    KOV_REQUIRE(path != NULL, nullptr);
    // The result is never made master, and each call loads the file again.
    return __CreateSpecificationFromFile(allocator, path);
}

KovTarnSpecificationRef KovTarnSpecificationCreateWithData(ZelAllocatorRef allocator,
                                                           ZelDataRef data) {
    KOV_REQUIRE(_ZelTypeCheckValid(data, ZelDataGetTypeID()), nullptr);
    Report ignored;
    // The reason for a refusal is written into a report nobody reads and is dropped.
    return createFromData(allocator, data, ignored);
}

namespace {

/* The report to fill: the caller's, or one that nobody reads. It starts as what a refused
 * argument gives: a file that could not be opened or read. */
Report &startReport(KovTarnSpecificationLoadReport *report, Report &ignored,
                    KovTarnSpecificationFault argumentFault) {
    Report &chosen = report ? *report : ignored;
    chosen = {};
    chosen.fault = argumentFault;
    chosen.error = EINVAL;
    return chosen;
}

} // namespace

KovTarnSpecificationRef
KovTarnSpecificationCreateWithFileAndReport(ZelAllocatorRef allocator, const char *path,
                                            KovTarnSpecificationLoadReport *report) {
    Report ignored;
    // startReport must run before KOV_REQUIRE. If the requirement returns early, the caller's
    // report already says the file could not be opened, with EINVAL; otherwise
    // __CreateSpecificationFromFile resets it.
    Report &found = startReport(report, ignored, kKovTarnSpecificationFaultCannotOpen);
    KOV_REQUIRE(path != NULL, nullptr);
    return __CreateSpecificationFromFile(allocator, path, found);
}

KovTarnSpecificationRef
KovTarnSpecificationCreateWithDataAndReport(ZelAllocatorRef allocator, ZelDataRef data,
                                            KovTarnSpecificationLoadReport *report) {
    Report ignored;
    // For data the fault of a refused argument is CannotRead, since no file is opened.
    Report &found = startReport(report, ignored, kKovTarnSpecificationFaultCannotRead);
    KOV_REQUIRE(_ZelTypeCheckValid(data, ZelDataGetTypeID()), nullptr);
    return createFromData(allocator, data, found);
}

bool _KovTarnSpecificationInitializeModule(void) {
    // The formatters take the locale and default time zone current at start-up. A later change of
    // either is seen only after another start-up.
    kov::Ref<ZelLocaleRef> locale(ZelLocaleCopyCurrent());
    kov::Ref<ZelTimeZoneRef> zone(ZelTimeZoneCopyDefault());
    const auto make = [&](ZelStringRef format) {
        ZelDateFormatterRef formatter =
            ZelDateFormatterCreate(kZelAllocatorSystemDefault, locale.get(), 0, 0);
        if (formatter) {
            ZelDateFormatterSetFormat(formatter, format);
            // Without a default zone, the formatter keeps whatever zone it had when it was made.
            if (zone) ZelDateFormatterSetProperty(formatter, kZelDateFormatterTimeZone, zone.get());
        }
        return formatter;
    };
    /* A second start-up replaces the formatters; the first ones are not in use any more. */
    releaseField(__kKovTarnSpecificationWeekTimeFormatter);
    releaseField(__kKovTarnSpecificationDateTimeFormatter);
    // Week-time fields show only hours and minutes. Date-time fields show the full date and the
    // time to the second.
    __kKovTarnSpecificationWeekTimeFormatter = make(ZelSTR("HH:mm"));
    __kKovTarnSpecificationDateTimeFormatter = make(ZelSTR("yyyy-MM-dd HH:mm:ss"));
    return true;
}

/* ---- Type identifiers --------------------------------------------------------------------- */

ZelTypeID KovTarnSpecificationGetTypeID(void) {
    return kov::registeredTypeID(__kKovTarnSpecificationTypeID, __kKovTarnSpecificationTypeClass);
}
ZelTypeID KovTarnUnitSpecificationGetTypeID(void) {
    return kov::registeredTypeID(__kKovTarnUnitSpecificationTypeID,
                                 __kKovTarnUnitSpecificationTypeClass);
}
ZelTypeID KovTarnDeviceSpecificationGetTypeID(void) {
    return kov::registeredTypeID(__kKovTarnDeviceSpecificationTypeID,
                                 __kKovTarnDeviceSpecificationTypeClass);
}
ZelTypeID KovTarnPacketSpecificationGetTypeID(void) {
    return kov::registeredTypeID(__kKovTarnPacketSpecificationTypeID,
                                 __kKovTarnPacketSpecificationTypeClass);
}
ZelTypeID KovTarnPacketFieldSpecificationGetTypeID(void) {
    return kov::registeredTypeID(__kKovTarnPacketFieldSpecificationTypeID,
                                 __kKovTarnPacketFieldSpecificationTypeClass);
}
ZelTypeID KovTarnPacketFieldPartSpecificationGetTypeID(void) {
    return kov::registeredTypeID(__kKovTarnPacketFieldPartSpecificationTypeID,
                                 __kKovTarnPacketFieldPartSpecificationTypeClass);
}
ZelTypeID KovTarnLocalizedStringGetTypeID(void) {
    return kov::registeredTypeID(__kKovTarnLocalizedStringTypeID,
                                 __kKovTarnLocalizedStringTypeClass);
}

/* ---- Lookups ------------------------------------------------------------------------------ */

namespace {

// Only bits set in the mask are compared. Address 0x1234 matches entry 0x1230 under mask 0xFFF0,
// because the XOR is 0x0004, which the mask clears. A mask of 0 matches every address.
bool matches(uint16_t address, uint16_t entry, uint16_t mask) {
    return ((address ^ entry) & mask) == 0;
}

// The self address is the side a lookup can turn into a device for one address. The peer address
// keeps the entry's mask, even in a specialised device.
bool deviceMatches(const __KovTarnDeviceSpecification *device, uint16_t self, uint16_t peer) {
    return matches(self, device->selfAddress, device->selfMask) &&
           matches(peer, device->peerAddress, device->peerMask);
}

bool packetMatches(const __KovTarnPacketSpecification *packet, uint16_t destination,
                   uint16_t source, uint16_t command) {
    // The command is compared first and exactly, and only the two addresses are masked.
    return packet->command == command &&
           matches(destination, packet->destinationAddress, packet->destinationMask) &&
           matches(source, packet->sourceAddress, packet->sourceMask);
}

/* The first value of list for which match holds, or NULL. */
template <typename T, typename Match> const T *firstMatch(ZelArrayRef list, Match match) {
    // The list is scanned in order, so when two entries match, the earlier one wins. Lookups scan
    // their cache before their table, so a device or packet already handed out is found again.
    for (ZelIndex i = 0, count = ZelArrayGetCount(list); i < count; i++) {
        const T *value = static_cast<const T *>(ZelArrayGetValueAtIndex(list, i));
        if (match(value)) return value;
    }
    return nullptr;
}

/*
 * A device family's name carries the address's low nibble through one integer conversion: d, i,
 * o, u, x or X, with flags, a width and a precision of at most two digits each, and h or hh.
 * The name comes from a file, so any other conversion (%s, %n, %p, %@, a second integer, a '*'
 * width) would read an argument that is never passed: such a name is written as it stands.
 */
bool isDeviceNameFormat(ZelStringRef text) {
    // The buffer reads the string by index. The digit and flag loops below may step one index past
    // the last unit, and that index is read through the same call.
    const ZelIndex length = ZelStringGetLength(text);
    ZelStringInlineBuffer buffer;
    ZelStringInitInlineBuffer(text, &buffer, ZelRangeMake(0, length));
    const auto at = [&](ZelIndex i) { return ZelStringGetCharacterFromInlineBuffer(&buffer, i); };
    const auto isOneOf = [](ZelUniChar unit, const char *set) {
        // Units of 0 or 0x80 and above are rejected before strchr. strchr with 0 would find the
        // set's terminating NUL, and a wider unit would be cut to some other char.
        return unit != 0 && unit < 0x80 && std::strchr(set, unit) != nullptr;
    };
    // Counts the digits at *i and moves past them. More than two digits fails, so "%123d" is
    // written as it stands.
    const auto digits = [&](ZelIndex *i) {
        ZelIndex count = 0;
        while (at(*i) >= '0' && at(*i) <= '9') {
            ++*i;
            ++count;
        }
        return count <= 2;
    };
    int conversions = 0;
    for (ZelIndex i = 0; i < length; i++) {
        if (at(i) != '%') continue;
        // "%%" is a literal percent and counts as no conversion.
        if (at(++i) == '%') continue;
        while (isOneOf(at(i), "-+ #0"))
            i++;
        if (!digits(&i)) return false;
        if (at(i) == '.' && !digits(&++i)) return false;
        // Accepts h or hh before the conversion letter. Any other length modifier, such as l,
        // fails the letter test below.
        if (at(i) == 'h') i += at(i + 1) == 'h' ? 2 : 1;
        // "Sensor %02X" passes: 0 is taken as a flag, 2 as the width and X as the one conversion.
        // "%d-%d" fails on its second conversion and "%s" on its letter. A name with no % passes
        // with no conversion at all.
        if (!isOneOf(at(i), "diouxX") || ++conversions > 1) return false;
    }
    return true;
}

/* The text of a device family's name for one address; false when memory runs out. An absent
 * text stays absent. */
bool createDeviceNameText(ZelAllocatorRef allocator, ZelStringRef format, uint16_t address,
                          ZelStringRef *text) {
    *text = nullptr;
    // An absent text stays absent and counts as success, so a name with only a default text still
    // makes a device.
    if (!format) return true;
    // Only the low nibble is passed. A format "Unit %X" at address 0x152C gives "Unit C", and a
    // name that fails the check is copied unchanged.
    if (isDeviceNameFormat(format))
        *text = ZelStringCreateWithFormat(allocator, format, address & 0x000F);
    else
        *text = ZelStringCreateCopy(allocator, format);
    return *text != nullptr;
}

/* A device of its own for one address of a mask entry, its name formatted for that address. */
KovTarnDeviceSpecificationRef createDeviceForAddress(ZelAllocatorRef allocator,
                                                     const __KovTarnDeviceSpecification *entry,
                                                     uint16_t address) {
    ZelStringRef texts[3] = {nullptr, nullptr, nullptr};
    const __KovTarnLocalizedString *name = entry->name;
    const ZelStringRef formats[3] = {name ? name->defaultText : nullptr,
                                     name ? name->deText : nullptr, name ? name->frText : nullptr};
    bool made = true;
    // The three texts are made in order, and the first failure stops the rest. The texts already
    // made are still released below.
    for (int i = 0; i < 3 && made; i++)
        made = createDeviceNameText(allocator, formats[i], address, &texts[i]);
    kov::Ref<KovTarnLocalizedStringRef> formatted(
        made ? KovTarnLocalizedStringCreate(allocator, texts[0], texts[1], texts[2]) : nullptr);
    // KovTarnLocalizedStringCreate copies each text it is given, so these references are dropped
    // whether or not it succeeded.
    for (ZelStringRef text : texts)
        if (text) ZelRelease(text);
    if (!formatted) return nullptr;
    auto *device = mutableOf(KovTarnDeviceSpecificationCreate(allocator, formatted.get()));
    if (!device) return nullptr;
    // A self mask of 0xFFFF means a later cache lookup for this address matches this device
    // exactly. The peer address and mask are copied from the entry unchanged.
    device->selfAddress = address;
    device->selfMask = 0xFFFF;
    device->peerAddress = entry->peerAddress;
    device->peerMask = entry->peerMask;
    return device;
}

/* Adds a specialised entry to a cache, which then owns it alone; NULL when it cannot. */
template <typename T> const T *cacheOwned(ZelMutableArrayRef cache, const T *made) {
    if (!made) return nullptr;
    const bool cached = ZelArrayAppendValue(cache, made);
    // The creation's reference is dropped even when the append fails. A device or packet that
    // could not be cached is then freed, and NULL is returned.
    ZelRelease(made);
    return cached ? made : nullptr;
}

} // namespace

KovTarnDeviceSpecificationRef
KovTarnSpecificationGetDeviceSpecification(KovTarnSpecificationRef specification,
                                           uint16_t selfAddress, uint16_t peerAddress) {
    KOV_REQUIRE(_ZelTypeCheckValid(specification, KovTarnSpecificationGetTypeID()), nullptr);
    const auto match = [&](const __KovTarnDeviceSpecification *device) {
        return deviceMatches(device, selfAddress, peerAddress);
    };
    // A hit is exact for its self address, so no specialising is needed. The pointer is not
    // retained for the caller and stays valid while the specification holds its cache.
    if (auto *cached = firstMatch<__KovTarnDeviceSpecification>(specification->deviceCache, match))
        return cached;
    auto *entry = firstMatch<__KovTarnDeviceSpecification>(specification->devices, match);
    if (!entry) return nullptr;
    // An entry whose self mask is 0xFFFF is shared as it stands; the cache holds it beside the
    // table.
    if (entry->selfMask == 0xFFFF)
        return ZelArrayAppendValue(specification->deviceCache, entry) ? entry : nullptr;
    // For an entry with self 0x1230 and mask 0xFFF0, a lookup of 0x1234 makes a device with self
    // 0x1234, mask 0xFFFF and its name formatted with 4. A later lookup of 0x1235 misses the cache
    // and makes another device.
    return cacheOwned(specification->deviceCache,
                      createDeviceForAddress(ZelGetAllocator(specification), entry, selfAddress));
}

KovTarnPacketSpecificationRef
KovTarnSpecificationGetPacketSpecification(KovTarnSpecificationRef specification,
                                           uint16_t destination, uint16_t source,
                                           uint16_t command) {
    KOV_REQUIRE(_ZelTypeCheckValid(specification, KovTarnSpecificationGetTypeID()), nullptr);
    const auto match = [&](const __KovTarnPacketSpecification *packet) {
        return packetMatches(packet, destination, source, command);
    };
    if (auto *cached = firstMatch<__KovTarnPacketSpecification>(specification->packetCache, match))
        return cached;
    auto *entry = firstMatch<__KovTarnPacketSpecification>(specification->packets, match);
    if (!entry) return nullptr;
    // Only an entry exact in both addresses is shared as it stands. A mask on either side makes a
    // copy for the addresses asked for.
    if (entry->destinationMask == 0xFFFF && entry->sourceMask == 0xFFFF)
        return ZelArrayAppendValue(specification->packetCache, entry) ? entry : nullptr;
    // The copy keeps the initializer's 0xFFFF masks and shares the entry's field list. A NULL
    // instance goes on to cacheOwned, which returns NULL for it.
    auto *packet = createInstance<__KovTarnPacketSpecification>(
        ZelGetAllocator(specification), KovTarnPacketSpecificationGetTypeID);
    if (packet) {
        packet->destinationAddress = destination;
        packet->sourceAddress = source;
        packet->command = entry->command;
        packet->fieldSpecifications =
            static_cast<ZelArrayRef>(ZelRetain(entry->fieldSpecifications));
    }
    return cacheOwned<__KovTarnPacketSpecification>(specification->packetCache, packet);
}

namespace {

// The first unit entry with this number wins, so a later entry that repeats a unit number is never
// found.
const __KovTarnUnitSpecification *unitOf(KovTarnSpecificationRef specification, int32_t unit) {
    return firstMatch<__KovTarnUnitSpecification>(
        specification->units,
        [unit](const __KovTarnUnitSpecification *entry) { return entry->unit == unit; });
}

} // namespace

int32_t KovTarnSpecificationGetUnitFamilyByUnit(KovTarnSpecificationRef specification,
                                                int32_t unit) {
    KOV_REQUIRE(_ZelTypeCheckValid(specification, KovTarnSpecificationGetTypeID()), -1);
    const __KovTarnUnitSpecification *entry = unitOf(specification, unit);
    return entry ? entry->unitFamily : -1;
}

ZelStringRef KovTarnSpecificationGetUnitText(KovTarnSpecificationRef specification, int32_t unit) {
    KOV_REQUIRE(_ZelTypeCheckValid(specification, KovTarnSpecificationGetTypeID()), nullptr);
    const __KovTarnUnitSpecification *entry = unitOf(specification, unit);
    return entry ? entry->unitText : nullptr;
}

ZelStringRef KovTarnSpecificationGetUnitCode(KovTarnSpecificationRef specification, int32_t unit) {
    KOV_REQUIRE(_ZelTypeCheckValid(specification, KovTarnSpecificationGetTypeID()), nullptr);
    const __KovTarnUnitSpecification *entry = unitOf(specification, unit);
    return entry ? entry->unitCode : nullptr;
}

int32_t KovTarnSpecificationGetUnitByUnitCode(KovTarnSpecificationRef specification,
                                              ZelStringRef unitCode) {
    KOV_REQUIRE(_ZelTypeCheckValid(specification, KovTarnSpecificationGetTypeID()), -1);
    KOV_REQUIRE(_ZelTypeCheckValid(unitCode, ZelStringGetTypeID()), -1);
    const __KovTarnUnitSpecification *entry = firstMatch<__KovTarnUnitSpecification>(
        specification->units, [unitCode](const __KovTarnUnitSpecification *unit) {
            // Entries without a unit code are skipped, so a NULL code never reaches ZelEqual.
            return unit->unitCode && ZelEqual(unit->unitCode, unitCode);
        });
    return entry ? entry->unit : -1;
}

ZelArrayRef KovTarnSpecificationGetUnits(KovTarnSpecificationRef specification) {
    KOV_REQUIRE(_ZelTypeCheckValid(specification, KovTarnSpecificationGetTypeID()), nullptr);
    // The three table getters return the specification's own arrays without a new reference.
    return specification->units;
}

ZelArrayRef KovTarnSpecificationGetDevices(KovTarnSpecificationRef specification) {
    KOV_REQUIRE(_ZelTypeCheckValid(specification, KovTarnSpecificationGetTypeID()), nullptr);
    return specification->devices;
}

ZelArrayRef KovTarnSpecificationGetPackets(KovTarnSpecificationRef specification) {
    KOV_REQUIRE(_ZelTypeCheckValid(specification, KovTarnSpecificationGetTypeID()), nullptr);
    return specification->packets;
}

/* ---- Units -------------------------------------------------------------------------------- */

int32_t KovTarnUnitSpecificationGetUnit(KovTarnUnitSpecificationRef unit) {
    KOV_REQUIRE(_ZelTypeCheckValid(unit, KovTarnUnitSpecificationGetTypeID()), -1);
    return unit->unit;
}

int32_t KovTarnUnitSpecificationGetUnitFamily(KovTarnUnitSpecificationRef unit) {
    KOV_REQUIRE(_ZelTypeCheckValid(unit, KovTarnUnitSpecificationGetTypeID()), -1);
    return unit->unitFamily;
}

ZelStringRef KovTarnUnitSpecificationGetUnitCode(KovTarnUnitSpecificationRef unit) {
    KOV_REQUIRE(_ZelTypeCheckValid(unit, KovTarnUnitSpecificationGetTypeID()), nullptr);
    return unit->unitCode;
}

ZelStringRef KovTarnUnitSpecificationGetUnitText(KovTarnUnitSpecificationRef unit) {
    KOV_REQUIRE(_ZelTypeCheckValid(unit, KovTarnUnitSpecificationGetTypeID()), nullptr);
    return unit->unitText;
}

/* ---- Localized strings -------------------------------------------------------------------- */

KovTarnLocalizedStringRef KovTarnLocalizedStringCreate(ZelAllocatorRef allocator,
                                                       ZelStringRef defaultText,
                                                       ZelStringRef deText, ZelStringRef frText) {
    KOV_REQUIRE(((defaultText) == NULL) || _ZelTypeCheckValid(defaultText, ZelStringGetTypeID()),
                nullptr);
    KOV_REQUIRE(((deText) == NULL) || _ZelTypeCheckValid(deText, ZelStringGetTypeID()), nullptr);
    KOV_REQUIRE(((frText) == NULL) || _ZelTypeCheckValid(frText, ZelStringGetTypeID()), nullptr);
    kov::Ref<KovTarnLocalizedStringRef> string(
        createInstance<__KovTarnLocalizedString>(allocator, KovTarnLocalizedStringGetTypeID));
    if (!string) return nullptr;
    auto *fields = mutableOf(string.get());
    // Returns true when there is nothing to copy or the copy was made, and false only when a copy
    // of a present text failed.
    const auto copy = [allocator](ZelStringRef text, ZelStringRef *into) {
        *into = text ? ZelStringCreateCopy(allocator, text) : nullptr;
        return !text || *into;
    };
    // On a failed copy the Ref releases the partly filled object, and its finalize releases the
    // copies already made.
    if (!copy(defaultText, &fields->defaultText) || !copy(deText, &fields->deText) ||
        !copy(frText, &fields->frText))
        return nullptr;
    return string.release();
}

ZelStringRef KovTarnLocalizedStringGetStringByLocale(KovTarnLocalizedStringRef string,
                                                     ZelLocaleRef locale) {
    KOV_REQUIRE(_ZelTypeCheckValid(string, KovTarnLocalizedStringGetTypeID()), nullptr);
    KOV_REQUIRE(((locale) == NULL) || _ZelTypeCheckValid(locale, ZelLocaleGetTypeID()), nullptr);
    if (locale) {
        ZelStringRef identifier = ZelLocaleGetIdentifier(locale);
        // Only an identifier equal to "de" or "fr" picks a language text, and only when that text
        // is present. Any other identifier goes to the fallback below.
        if (string->deText && ZelEqual(identifier, ZelSTR("de"))) return string->deText;
        if (string->frText && ZelEqual(identifier, ZelSTR("fr"))) return string->frText;
    }
    // The fallback is the default text and then the German text. The result is NULL only when both
    // are absent.
    return string->defaultText ? string->defaultText : string->deText;
}

ZelStringRef KovTarnLocalizedStringGetDefaultText(KovTarnLocalizedStringRef string) {
    KOV_REQUIRE(_ZelTypeCheckValid(string, KovTarnLocalizedStringGetTypeID()), nullptr);
    return string->defaultText;
}

ZelStringRef KovTarnLocalizedStringGetDeText(KovTarnLocalizedStringRef string) {
    KOV_REQUIRE(_ZelTypeCheckValid(string, KovTarnLocalizedStringGetTypeID()), nullptr);
    return string->deText;
}

ZelStringRef KovTarnLocalizedStringGetFrText(KovTarnLocalizedStringRef string) {
    KOV_REQUIRE(_ZelTypeCheckValid(string, KovTarnLocalizedStringGetTypeID()), nullptr);
    return string->frText;
}

/* ---- Devices ------------------------------------------------------------------------------ */

KovTarnDeviceSpecificationRef KovTarnDeviceSpecificationCreate(ZelAllocatorRef allocator,
                                                               KovTarnLocalizedStringRef name) {
    KOV_REQUIRE(((name) == NULL) || _ZelTypeCheckValid(name, KovTarnLocalizedStringGetTypeID()),
                nullptr);
    auto *device = createInstance<__KovTarnDeviceSpecification>(
        allocator, KovTarnDeviceSpecificationGetTypeID);
    // The name is retained, not copied, so one localized string from the file serves every device
    // whose entry names it.
    if (device && name) device->name = static_cast<KovTarnLocalizedStringRef>(ZelRetain(name));
    return device;
}

ZelStringRef KovTarnDeviceSpecificationGetName(KovTarnDeviceSpecificationRef spec,
                                               uint16_t selfAddress, ZelLocaleRef locale) {
    KOV_REQUIRE(_ZelTypeCheckValid(spec, KovTarnDeviceSpecificationGetTypeID()), nullptr);
    // This holds for every device returned by KovTarnSpecificationGetDeviceSpecification for the
    // address it was looked up with, because a masked entry is turned into a device for that
    // address.
    KOV_REQUIRE(selfAddress == spec->selfAddress, nullptr);
    if (!spec->name) return nullptr;
    return KovTarnLocalizedStringGetStringByLocale(spec->name, locale);
}

KovTarnLocalizedStringRef
KovTarnDeviceSpecificationGetLocalizedName(KovTarnDeviceSpecificationRef device) {
    KOV_REQUIRE(_ZelTypeCheckValid(device, KovTarnDeviceSpecificationGetTypeID()), nullptr);
    return device->name;
}

uint16_t KovTarnDeviceSpecificationGetSelfAddress(KovTarnDeviceSpecificationRef device) {
    KOV_REQUIRE(_ZelTypeCheckValid(device, KovTarnDeviceSpecificationGetTypeID()), 0);
    return device->selfAddress;
}

uint16_t KovTarnDeviceSpecificationGetSelfMask(KovTarnDeviceSpecificationRef device) {
    KOV_REQUIRE(_ZelTypeCheckValid(device, KovTarnDeviceSpecificationGetTypeID()), 0);
    return device->selfMask;
}

uint16_t KovTarnDeviceSpecificationGetPeerAddress(KovTarnDeviceSpecificationRef device) {
    KOV_REQUIRE(_ZelTypeCheckValid(device, KovTarnDeviceSpecificationGetTypeID()), 0);
    return device->peerAddress;
}

uint16_t KovTarnDeviceSpecificationGetPeerMask(KovTarnDeviceSpecificationRef device) {
    KOV_REQUIRE(_ZelTypeCheckValid(device, KovTarnDeviceSpecificationGetTypeID()), 0);
    return device->peerMask;
}

/* ---- Packets ------------------------------------------------------------------------------ */

namespace {

KovTarnPacketSpecificationRef createPacket(ZelAllocatorRef allocator, ZelIndex count,
                                           const void **fields) {
    // Every field is checked before anything is made, so one wrong value refuses the whole packet.
    for (ZelIndex i = 0; i < count; i++)
        KOV_REQUIRE(_ZelTypeCheckValid(fields[i], KovTarnPacketFieldSpecificationGetTypeID()),
                    nullptr);
    kov::Ref<KovTarnPacketSpecificationRef> packet(createInstance<__KovTarnPacketSpecification>(
        allocator, KovTarnPacketSpecificationGetTypeID));
    if (!packet) return nullptr;
    // The new packet keeps zero addresses, masks of 0xFFFF and command 0; only its field list
    // comes from the caller. The array takes its own references to the fields.
    mutableOf(packet.get())->fieldSpecifications =
        ZelArrayCreate(allocator, fields, count, &kZelTypeArrayCallBacks);
    return packet.get()->fieldSpecifications ? packet.release() : nullptr;
}

} // namespace

KovTarnPacketSpecificationRef
KovTarnPacketSpecificationCreate(ZelAllocatorRef allocator, ZelIndex count,
                                 const KovTarnPacketFieldSpecificationRef *fields) {
    KOV_REQUIRE(count >= 0, nullptr);
    KOV_REQUIRE(count == 0 || fields != NULL, nullptr);
    return createPacket(allocator, count,
                        const_cast<const void **>(reinterpret_cast<const void *const *>(fields)));
}

KovTarnPacketSpecificationRef
KovTarnPacketSpecificationCreateFilteredCopy(ZelAllocatorRef allocator, ZelArrayRef fields) {
    KOV_REQUIRE(_ZelTypeCheckValid(fields, ZelArrayGetTypeID()), nullptr);
    const ZelIndex count = ZelArrayGetCount(fields);
    // An empty list gives an empty packet without asking for a buffer.
    if (count == 0) return createPacket(allocator, 0, nullptr);
    // createPacket takes a plain array of values, so the array's values are copied into a
    // temporary buffer that is freed once the packet is made.
    auto **values = static_cast<const void **>(
        ZelAllocatorAllocate(allocator, count * static_cast<ZelIndex>(sizeof(void *))));
    if (!values) return nullptr;
    ZelArrayGetValues(fields, ZelRangeMake(0, count), values);
    KovTarnPacketSpecificationRef packet = createPacket(allocator, count, values);
    ZelAllocatorDeallocate(allocator, values);
    return packet;
}

ZelArrayRef KovTarnPacketSpecificationGetFieldSpecifications(KovTarnPacketSpecificationRef packet) {
    KOV_REQUIRE(_ZelTypeCheckValid(packet, KovTarnPacketSpecificationGetTypeID()), nullptr);
    return packet->fieldSpecifications;
}

uint16_t KovTarnPacketSpecificationGetDestinationAddress(KovTarnPacketSpecificationRef packet) {
    KOV_REQUIRE(_ZelTypeCheckValid(packet, KovTarnPacketSpecificationGetTypeID()), 0);
    return packet->destinationAddress;
}

uint16_t KovTarnPacketSpecificationGetDestinationMask(KovTarnPacketSpecificationRef packet) {
    KOV_REQUIRE(_ZelTypeCheckValid(packet, KovTarnPacketSpecificationGetTypeID()), 0);
    return packet->destinationMask;
}

uint16_t KovTarnPacketSpecificationGetSourceAddress(KovTarnPacketSpecificationRef packet) {
    KOV_REQUIRE(_ZelTypeCheckValid(packet, KovTarnPacketSpecificationGetTypeID()), 0);
    return packet->sourceAddress;
}

uint16_t KovTarnPacketSpecificationGetSourceMask(KovTarnPacketSpecificationRef packet) {
    KOV_REQUIRE(_ZelTypeCheckValid(packet, KovTarnPacketSpecificationGetTypeID()), 0);
    return packet->sourceMask;
}

uint16_t KovTarnPacketSpecificationGetCommand(KovTarnPacketSpecificationRef packet) {
    KOV_REQUIRE(_ZelTypeCheckValid(packet, KovTarnPacketSpecificationGetTypeID()), 0);
    return packet->command;
}

/* ---- Fields ------------------------------------------------------------------------------- */

KovTarnPacketFieldSpecificationRef
KovTarnPacketFieldSpecificationCreate(ZelAllocatorRef allocator, ZelStringRef fieldId,
                                      KovTarnLocalizedStringRef name, int32_t unit, int32_t type,
                                      KovTarnPacketFieldRawValueCallBack rawValueCallBack,
                                      KovTarnPacketFieldTextValueCallBack textValueCallBack) {
    KOV_REQUIRE(((fieldId) == NULL) || _ZelTypeCheckValid(fieldId, ZelStringGetTypeID()), nullptr);
    KOV_REQUIRE(((name) == NULL) || _ZelTypeCheckValid(name, KovTarnLocalizedStringGetTypeID()),
                nullptr);
    kov::Ref<KovTarnPacketFieldSpecificationRef> field(
        createInstance<__KovTarnPacketFieldSpecification>(
            allocator, KovTarnPacketFieldSpecificationGetTypeID));
    if (!field) return nullptr;
    auto *fields = mutableOf(field.get());
    // The id is copied and the name is retained. A failed copy returns NULL, and the Ref releases
    // the half-made field.
    if (fieldId && !(fields->fieldId = ZelStringCreateCopy(allocator, fieldId))) return nullptr;
    if (name) fields->name = static_cast<KovTarnLocalizedStringRef>(ZelRetain(name));
    fields->unit = unit;
    fields->type = type;
    // Precision stays at -1 from the initializer and conversion stays 0, so only textValueCallBack
    // can give this field text.
    fields->rawValueCallBack = rawValueCallBack;
    fields->textValueCallBack = textValueCallBack;
    return field.release();
}

KovTarnPacketFieldSpecificationRef KovTarnPacketFieldSpecificationCreateFilteredCopy(
    ZelAllocatorRef allocator, KovTarnPacketFieldSpecificationRef base, ZelStringRef name,
    int32_t conversion, int32_t unit, int32_t precision) {
    KOV_REQUIRE(_ZelTypeCheckValid(base, KovTarnPacketFieldSpecificationGetTypeID()), nullptr);
    KOV_REQUIRE(((name) == NULL) || _ZelTypeCheckValid(name, ZelStringGetTypeID()), nullptr);
    kov::Ref<KovTarnPacketFieldSpecificationRef> field(
        createInstance<__KovTarnPacketFieldSpecification>(
            allocator, KovTarnPacketFieldSpecificationGetTypeID));
    if (!field) return nullptr;
    auto *fields = mutableOf(field.get());
    if (base->fieldId && !(fields->fieldId = ZelStringCreateCopy(allocator, base->fieldId)))
        return nullptr;
    // One text serves all three languages. A NULL name gives a localized string whose three texts
    // are all NULL, so KovTarnPacketFieldSpecificationGetName returns NULL for the copy.
    if (!(fields->name = KovTarnLocalizedStringCreate(allocator, name, name, name))) return nullptr;
    fields->conversion = conversion;
    // With kKovTarnUnitDefault the copy keeps the base's unit, and rawValue() then does no
    // conversion.
    fields->unit = unit == kKovTarnUnitDefault ? base->unit : unit;
    // A negative precision makes the text path pass over this copy to its base.
    fields->precision = precision;
    fields->type = base->type;
    // The copy has no parts and no callback, so rawValue() reads its value through the retained
    // base.
    fields->baseField = static_cast<KovTarnPacketFieldSpecificationRef>(ZelRetain(base));
    return field.release();
}

ZelStringRef KovTarnPacketFieldSpecificationGetFieldId(KovTarnPacketFieldSpecificationRef field) {
    KOV_REQUIRE(_ZelTypeCheckValid(field, KovTarnPacketFieldSpecificationGetTypeID()), nullptr);
    return field->fieldId;
}

ZelStringRef KovTarnPacketFieldSpecificationGetName(KovTarnPacketFieldSpecificationRef field,
                                                    ZelLocaleRef locale) {
    KOV_REQUIRE(_ZelTypeCheckValid(field, KovTarnPacketFieldSpecificationGetTypeID()), nullptr);
    if (!field->name) return nullptr;
    return KovTarnLocalizedStringGetStringByLocale(field->name, locale);
}

KovTarnLocalizedStringRef
KovTarnPacketFieldSpecificationGetLocalizedName(KovTarnPacketFieldSpecificationRef field) {
    KOV_REQUIRE(_ZelTypeCheckValid(field, KovTarnPacketFieldSpecificationGetTypeID()), nullptr);
    return field->name;
}

int32_t KovTarnPacketFieldSpecificationGetUnit(KovTarnPacketFieldSpecificationRef field) {
    KOV_REQUIRE(_ZelTypeCheckValid(field, KovTarnPacketFieldSpecificationGetTypeID()), -1);
    return field->unit;
}

int32_t KovTarnPacketFieldSpecificationGetType(KovTarnPacketFieldSpecificationRef field) {
    KOV_REQUIRE(_ZelTypeCheckValid(field, KovTarnPacketFieldSpecificationGetTypeID()), 0);
    return field->type;
}

int32_t KovTarnPacketFieldSpecificationGetPrecision(KovTarnPacketFieldSpecificationRef field) {
    KOV_REQUIRE(_ZelTypeCheckValid(field, KovTarnPacketFieldSpecificationGetTypeID()), -1);
    return field->precision;
}

int32_t KovTarnPacketFieldSpecificationGetConversion(KovTarnPacketFieldSpecificationRef field) {
    KOV_REQUIRE(_ZelTypeCheckValid(field, KovTarnPacketFieldSpecificationGetTypeID()), 0);
    return field->conversion;
}

KovTarnPacketFieldSpecificationRef
KovTarnPacketFieldSpecificationGetBaseField(KovTarnPacketFieldSpecificationRef field) {
    KOV_REQUIRE(_ZelTypeCheckValid(field, KovTarnPacketFieldSpecificationGetTypeID()), nullptr);
    return field->baseField;
}

ZelArrayRef
KovTarnPacketFieldSpecificationGetPartSpecifications(KovTarnPacketFieldSpecificationRef field) {
    KOV_REQUIRE(_ZelTypeCheckValid(field, KovTarnPacketFieldSpecificationGetTypeID()), nullptr);
    return field->partSpecifications;
}

/* ---- Parts -------------------------------------------------------------------------------- */

uint32_t
KovTarnPacketFieldPartSpecificationGetByteOffset(KovTarnPacketFieldPartSpecificationRef part) {
    KOV_REQUIRE(_ZelTypeCheckValid(part, KovTarnPacketFieldPartSpecificationGetTypeID()), 0);
    return part->byteOffset;
}

uint8_t
KovTarnPacketFieldPartSpecificationGetBitShift(KovTarnPacketFieldPartSpecificationRef part) {
    KOV_REQUIRE(_ZelTypeCheckValid(part, KovTarnPacketFieldPartSpecificationGetTypeID()), 0);
    return part->bitShift;
}

uint8_t KovTarnPacketFieldPartSpecificationGetMask(KovTarnPacketFieldPartSpecificationRef part) {
    KOV_REQUIRE(_ZelTypeCheckValid(part, KovTarnPacketFieldPartSpecificationGetTypeID()), 0);
    return part->mask;
}

bool KovTarnPacketFieldPartSpecificationIsSigned(KovTarnPacketFieldPartSpecificationRef part) {
    KOV_REQUIRE(_ZelTypeCheckValid(part, KovTarnPacketFieldPartSpecificationGetTypeID()), false);
    return part->isSigned != 0;
}

int64_t KovTarnPacketFieldPartSpecificationGetFactor(KovTarnPacketFieldPartSpecificationRef part) {
    KOV_REQUIRE(_ZelTypeCheckValid(part, KovTarnPacketFieldPartSpecificationGetTypeID()), 0);
    return part->factor;
}

/* ---- Raw values --------------------------------------------------------------------------- */

namespace {

/* Powers of ten from 1e-9 to 1e9, each the double nearest to it. */
constexpr double kPowersOfTen[19] = {1e-9, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1e0,
                                     1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9};

/* The parts' sum in wrapping 64-bit arithmetic, scaled by 10 to the power -precision. */
double partsValue(KovTarnPacketFieldSpecificationRef field, const uint8_t *bytes, int32_t length) {
    const int32_t precision = field->precision;
    KOV_REQUIRE(precision >= 0, 0.0);
    uint64_t sum = 0;
    ZelArrayRef parts = field->partSpecifications;
    for (ZelIndex i = 0, count = ZelArrayGetCount(parts); i < count; i++) {
        auto *part =
            static_cast<KovTarnPacketFieldPartSpecificationRef>(ZelArrayGetValueAtIndex(parts, i));
        // A part whose byte lies past the data given contributes nothing, so a short packet yields
        // the sum of the parts it holds.
        if (static_cast<int64_t>(part->byteOffset) >= length) continue;
        const uint8_t byte = bytes[part->byteOffset];
        // 0xFF with isSigned set is -1; without it, 0xFF is 255.
        int64_t value = part->isSigned ? static_cast<int8_t>(byte) : byte;
        // The mask is applied before the shift: byte 0xAB with mask 0xF0 and shift 4 gives 0xA0 >>
        // 4 = 0x0A. A shift of 63 or more leaves only the sign.
        if (part->mask != 0xFF) value &= part->mask;
        /* Shifting a 64-bit value by 63 already leaves only its sign. */
        if (part->bitShift != 0) value >>= part->bitShift < 63 ? part->bitShift : 63;
        // Parts at 0 and 1 with factors 1 and 256, and bytes 0x34 0x12, sum to 0x34 + 0x12 × 256 =
        // 4660. The unsigned arithmetic wraps without overflow.
        sum += static_cast<uint64_t>(value) * static_cast<uint64_t>(part->factor);
    }
    // The wrapped sum is read back as signed, so a signed part with factor 256 on byte 0xFF adds
    // -256.
    const double value = static_cast<double>(static_cast<int64_t>(sum));
    // Precisions 0 to 9 use the table: a sum of 4660 with precision 1 gives 4660 × 1e-1 = 466.0.
    // Larger precisions call pow.
    if (precision <= 9) return value * kPowersOfTen[9 - precision];
    return value * std::pow(10.0, -precision);
}

// Families come from the master specification, not from the field's own. Without a master, every
// family is -1 and convert() passes values through.
int32_t masterFamily(int32_t unit) {
    if (!__masterSpec) return -1;
    const __KovTarnUnitSpecification *entry = unitOf(__masterSpec, unit);
    return entry ? entry->unitFamily : -1;
}

// kTemperatureHigh is returned for an unknown temperature unit and for a Pt1000 resistance above
// 2500 ohms; kTemperatureLow is returned below 100 ohms.
constexpr double kTemperatureHigh = 888.8;
constexpr double kTemperatureLow = -888.8;
constexpr double kUnknownUnit = -1.0;
constexpr double kBtuPerWattHour = 3.412128;

enum : int32_t {
    // These unit numbers are tested directly by convert() and the temperature pair, with no lookup
    // in the unit table.
    kUnitOhm = 4,
    kUnitCelsius = 62,
    kUnitFahrenheit = 64,
};

// Values beyond ±800 pass unconverted, which leaves 888.8 and -888.8 unchanged in either
// direction.
bool withinFahrenheitRange(double value) { return value >= -800.0 && value <= 800.0; }

double temperatureFrom(double value, int32_t unit) {
    if (unit == kUnitCelsius) return value;
    // Into Celsius: 212 in unit 64 is (212 - 32) / 1.8 = 100.
    if (unit == kUnitFahrenheit) return withinFahrenheitRange(value) ? (value - 32.0) / 1.8 : value;
    return kTemperatureHigh;
}

double temperatureTo(double value, int32_t unit) {
    if (unit == kUnitCelsius) return value;
    // From Celsius: 100 into unit 64 is 100 × 1.8 + 32 = 212.
    if (unit == kUnitFahrenheit) return withinFahrenheitRange(value) ? value * 1.8 + 32.0 : value;
    return kTemperatureHigh;
}

// Into the family's base, unit 0x12: 2.5 in unit 0x13 is 2500, and 3412.128 in unit 0x14 is 1000.
// An unknown unit gives -1.0.
double energyFrom(double value, int32_t unit) {
    switch (unit) {
    case 0x12:
        return value;
    case 0x13:
        return value * 1000.0;
    case 0x92:
        return value * 1000000.0;
    case 0x14:
        return value / kBtuPerWattHour;
    default:
        return kUnknownUnit;
    }
}

// Units 0x406 to 0x40D exist only as targets. 1000 in the base into 0x406 is 1000 × 3.412128 /
// 1000 = 3.412128, and an unknown target gives -1.0.
double energyTo(double value, int32_t unit) {
    switch (unit) {
    case 0x12:
        return value;
    case 0x13:
        return value / 1000.0;
    case 0x92:
        return value / 1000000.0;
    case 0x14:
        return value * kBtuPerWattHour;
    case 0x406:
        return value * kBtuPerWattHour / 1000.0;
    case 0x407:
        return value * kBtuPerWattHour / 1000000.0;
    case 0x408:
        return value * 0.568;
    case 0x409:
        return value * 0.568 / 1000.0;
    case 0x40A:
        return value * 0.568 / 1000000.0;
    case 0x40B:
        return value * 0.2536;
    case 0x40C:
        return value * 0.2536 / 1000.0;
    case 0x40D:
        return value * 0.2536 / 1000000.0;
    default:
        return kUnknownUnit;
    }
}

// The base is 0x88: 2 in unit 0x58 is 120, and 3 in unit 0x87 is 3000.
double flowFrom(double value, int32_t unit) {
    switch (unit) {
    case 0x88:
        return value;
    case 0x58:
        return value * 60.0;
    case 0x87:
        return value * 1000.0;
    default:
        return kUnknownUnit;
    }
}

// 120 from the base into 0x58 is 2. Units 0x410 and 0x411 exist only as targets.
double flowTo(double value, int32_t unit) {
    switch (unit) {
    case 0x88:
        return value;
    case 0x58:
        return value / 60.0;
    case 0x87:
        return value / 1000.0;
    case 0x411:
        return value * 0.264172;
    case 0x410:
        return value * 0.264172 / 60.0;
    default:
        return kUnknownUnit;
    }
}

constexpr double kPsiPerBar = 14.5037738;

// The base is 0x37: 14.5037738 in unit 0x38 is 1, and any other unit gives -1.0.
double pressureFrom(double value, int32_t unit) {
    if (unit == 0x37) return value;
    return unit == 0x38 ? value / kPsiPerBar : kUnknownUnit;
}

double pressureTo(double value, int32_t unit) {
    if (unit == 0x37) return value;
    return unit == 0x38 ? value * kPsiPerBar : kUnknownUnit;
}

constexpr double kGallonsPerLitre = 0.264172;

// The base is 0x52: 1 in unit 0x50 is 1000, and 1 in unit 0x412 is 1 / 0.264172, about 3.785.
double volumeFrom(double value, int32_t unit) {
    switch (unit) {
    case 0x52:
        return value;
    case 0x50:
        return value * 1000.0;
    case 0x412:
        return value / kGallonsPerLitre;
    default:
        return kUnknownUnit;
    }
}

double volumeTo(double value, int32_t unit) {
    switch (unit) {
    case 0x52:
        return value;
    case 0x50:
        return value / 1000.0;
    case 0x412:
        return value * kGallonsPerLitre;
    default:
        return kUnknownUnit;
    }
}

/* Degrees Celsius of a Pt1000 resistance in ohms: the inverse of its quadratic characteristic
 * over the range the sensor covers. */
double pt1000Celsius(double ohms) {
    // Outside 100 to 2500 ohms the constants stand in for a value. Between them, 1000 ohms gives
    // 3383.81 - 1315.9 × √6.61247, about 0 degrees, and 1385 ohms gives about 100.
    if (ohms < 100.0) return kTemperatureLow;
    if (ohms > 2500.0) return kTemperatureHigh;
    return 3383.81 + (-1315.9) * std::sqrt(7.61247 + ohms / (-1000.0));
}

/* value from unit source into unit target: through the family's base unit, the source's family
 * deciding; the target's family matters only for a Pt1000 resistance. */
double convert(double value, int32_t conversion, int32_t source, int32_t target) {
    // The Pt1000 path needs conversion 1, source unit 4, and a target whose family in the master
    // is 0. The result goes through temperatureTo, so a target of 64 gets Fahrenheit.
    if (conversion == 1 && source == kUnitOhm && masterFamily(target) == 0)
        return temperatureTo(pt1000Celsius(value), target);
    // Only the source's family chooses the pair. A target from another family falls to the default
    // of the To function: -1.0, or 888.8 for temperature.
    switch (masterFamily(source)) {
    case 0:
        return temperatureTo(temperatureFrom(value, source), target);
    case 1:
        return energyTo(energyFrom(value, source), target);
    case 2:
        return flowTo(flowFrom(value, source), target);
    case 3:
        return pressureTo(pressureFrom(value, source), target);
    case 4:
        return volumeTo(volumeFrom(value, source), target);
    default:
        // With no master, or a source whose family is unknown, the value is returned unconverted.
        return value;
    }
}

double rawValue(KovTarnPacketFieldSpecificationRef field, const uint8_t *bytes, int32_t length) {
    // The value comes from the first of these that exists: the callback, the parts, then the base
    // field. A field with none of them reads as 0.0.
    double value;
    if (field->rawValueCallBack)
        value = field->rawValueCallBack(field, bytes, length);
    else if (field->partSpecifications)
        value = partsValue(field, bytes, length);
    else if (field->baseField)
        value = rawValue(field->baseField, bytes, length);
    else
        return 0.0;
    // A base chain converts at each level, each field from its own base's unit into its own unit.
    KovTarnPacketFieldSpecificationRef base = field->baseField;
    // For base unit 62 and field unit 64, a value of 20 becomes 68. Equal units skip convert()
    // entirely.
    if (!base || base->unit == field->unit) return value;
    return convert(value, field->conversion, base->unit, field->unit);
}

} // namespace

/* Called for every field of every packet shown: the type test is inline. */
double KovTarnPacketFieldSpecificationGetRawValue(KovTarnPacketFieldSpecificationRef field,
                                                  const uint8_t *bytes, int32_t length) {
    // A value that is not a field is asserted on and reads as 0.0.
    if (__builtin_expect(!isField(field), 0)) {
        _ZelAssert(__func__, KOV_FILE, __LINE__, false,
                   "_ZelTypeCheckValid(field, KovTarnPacketFieldSpecificationGetTypeID())");
        return 0.0;
    }
    // NULL bytes are accepted only with a length of 0 or less, since partsValue then skips every
    // part.
    KOV_REQUIRE(bytes != NULL || length <= 0, 0.0);
    return rawValue(field, bytes, length);
}

double
KovTarnPacketFieldSpecificationConvertRawValueToDouble(KovTarnPacketFieldSpecificationRef field,
                                                       double value) {
    KOV_REQUIRE(_ZelTypeCheckValid(field, KovTarnPacketFieldSpecificationGetTypeID()), value);
    // The raw value is already a double, so the value is returned as given.
    return value;
}

void KovTarnPacketFieldSpecificationAppendRawValue(KovTarnPacketFieldSpecificationRef field,
                                                   ZelMutableStringRef string, double value) {
    KOV_REQUIRE(_ZelTypeCheckValid(field, KovTarnPacketFieldSpecificationGetTypeID()));
    KOV_REQUIRE(_ZelTypeCheckValid(string, ZelStringGetTypeID()));
    // %f always writes six decimals, so 1.5 appends "1.500000".
    ZelStringAppendFormat(string, ZelSTR("%f"), value);
}

/* ---- Text --------------------------------------------------------------------------------- */

namespace {

/* Minutes as H:MM, truncated toward zero; a value beyond any integer is taken at the nearest
 * end of the 64-bit range and NaN as 0. */
void appendTimeOfDay(ZelMutableStringRef string, double value, ZelStringRef unitText) {
    int64_t minutes = 0;
    // Clamping before the cast keeps the conversion defined for huge values. NaN fails value ==
    // value and stays 0.
    if (value >= 9.2e18)
        minutes = INT64_MAX;
    else if (value <= -9.2e18)
        minutes = INT64_MIN;
    else if (value == value)
        minutes = static_cast<int64_t>(value);
    // 615 minutes gives "10:15". 1500 minutes is 25 hours, and the % 24 wraps it to "1:00".
    ZelStringAppendFormat(string, ZelSTR("%d:%02d%@"), static_cast<int>((minutes / 60) % 24),
                          static_cast<int>(minutes % 60), unitText);
}

void appendDate(ZelMutableStringRef string, ZelDateFormatterRef formatter, ZelAbsoluteTime time,
                ZelStringRef unitText) {
    // Without a formatter, or when it makes no text, nothing is appended, not even the unit text.
    if (!formatter) return;
    kov::Ref<ZelStringRef> text(
        ZelDateFormatterCreateStringWithAbsoluteTime(nullptr, formatter, time));
    if (!text) return;
    ZelStringAppend(string, text.get());
    ZelStringAppend(string, unitText);
}

void appendNumber(ZelMutableStringRef string, double value, int32_t precision,
                  ZelStringRef unitText) {
    static const ZelStringRef kFormats[5] = {ZelSTR("%.0f%@"), ZelSTR("%.1f%@"), ZelSTR("%.2f%@"),
                                             ZelSTR("%.3f%@"), ZelSTR("%.4f%@")};
    // Precisions 0 to 4 use the fixed formats: 3.14159 with precision 2 gives "3.14" followed by
    // the unit text.
    if (precision < 5) {
        ZelStringAppendFormat(string, kFormats[precision], value, unitText);
        return;
    }
    // Higher precisions build their format first: precision 7 gives "%.7f%@". Text precision
    // reaches this only when it is 0 or more.
    kov::Ref<ZelStringRef> format(
        ZelStringCreateWithFormat(nullptr, ZelSTR("%%.%df%%@"), static_cast<int>(precision)));
    if (format) ZelStringAppendFormat(string, format.get(), value, unitText);
}

void appendWithField(KovTarnPacketFieldSpecificationRef field, ZelMutableStringRef string,
                     double value, int32_t unit) {
    // kKovTarnUnitDefault takes the field's own unit. The unit text comes from the master, and an
    // empty string stands in when there is no master or no text.
    const int32_t unitNumber = unit == kKovTarnUnitDefault ? field->unit : unit;
    const __KovTarnUnitSpecification *entry =
        __masterSpec ? unitOf(__masterSpec, unitNumber) : nullptr;
    ZelStringRef unitText = entry && entry->unitText ? entry->unitText : ZelSTR("");
    switch (field->type) {
    case kKovTarnFieldTypeTimeOfDay:
        appendTimeOfDay(string, value, unitText);
        break;
    case kKovTarnFieldTypeWeekTime:
        // Week-time values are multiplied by 60 before formatting, so 90 is formatted as 5400.
        // Date-time values go to the formatter unchanged.
        appendDate(string, __kKovTarnSpecificationWeekTimeFormatter, value * 60.0, unitText);
        break;
    case kKovTarnFieldTypeDateTime:
        appendDate(string, __kKovTarnSpecificationDateTimeFormatter, value, unitText);
        break;
    default:
        appendNumber(string, value, field->precision, unitText);
        break;
    }
}

} // namespace

void KovTarnPacketFieldSpecificationAppendTextValueFromRawValue(
    KovTarnPacketFieldSpecificationRef field, ZelMutableStringRef string, double value,
    int32_t unit) {
    KOV_REQUIRE(_ZelTypeCheckValid(field, KovTarnPacketFieldSpecificationGetTypeID()));
    KOV_REQUIRE(_ZelTypeCheckValid(string, ZelStringGetTypeID()));
    // Walks from the field to its bases and uses the first field with a callback, else the first
    // with a precision of 0 or more. A chain with neither appends nothing.
    for (KovTarnPacketFieldSpecificationRef current = field; current;
         current = current->baseField) {
        if (current->textValueCallBack) {
            current->textValueCallBack(current, string, value, unit);
            return;
        }
        if (current->precision >= 0) {
            appendWithField(current, string, value, unit);
            return;
        }
    }
}

/* ---- Descriptions ------------------------------------------------------------------------- */

namespace {

/* The device's name for locale, else "Device 0x%04X" of its address. */
bool appendDeviceName(ZelMutableStringRef string, KovTarnSpecificationRef specification,
                      uint16_t self, uint16_t peer, ZelLocaleRef locale) {
    KovTarnDeviceSpecificationRef device =
        KovTarnSpecificationGetDeviceSpecification(specification, self, peer);
    // No device entry gives the address in hex: 0x21 appends "Device 0x0021".
    if (!device) return ZelStringAppendFormat(string, ZelSTR("Device 0x%04X"), unsigned{self});
    ZelStringRef name = KovTarnDeviceSpecificationGetName(device, self, locale);
    // A device without a name appends nothing and counts as success. Only a failed append ends the
    // description.
    return !name || ZelStringAppend(string, name);
}

} // namespace

ZelMutableStringRef KovTarnSpecificationCopyPacketDescription(
    ZelAllocatorRef allocator, KovTarnSpecificationRef specification, int16_t channel,
    uint16_t destination, uint16_t source, uint16_t /* command: not part of the text */,
    ZelLocaleRef locale) {
    KOV_REQUIRE(_ZelTypeCheckValid(specification, KovTarnSpecificationGetTypeID()), nullptr);
    KOV_REQUIRE(((locale) == NULL) || _ZelTypeCheckValid(locale, ZelLocaleGetTypeID()), nullptr);
    kov::Ref<ZelMutableStringRef> string(ZelStringCreateMutable(allocator, 0));
    // Starts with "Tarn 3: " for channel 3. The source is looked up as self, with the destination
    // as its peer.
    if (!string ||
        !ZelStringAppendFormat(string.get(), ZelSTR("%@ %d: "), KovTarnSpecificationGetTarnName(),
                               int{channel}) ||
        !appendDeviceName(string.get(), specification, source, destination, locale))
        return nullptr;
    // A destination of 0x0010 ends the text after the source. Any other destination is appended
    // after " => ", with the roles swapped: the destination is self and the source is its peer.
    if (destination != 0x0010 &&
        (!ZelStringAppend(string.get(), ZelSTR(" => ")) ||
         !appendDeviceName(string.get(), specification, destination, source, locale)))
        return nullptr;
    return string.release();
}

ZelStringRef KovTarnSpecificationCopyHeaderDescription(KovTarnSpecificationRef spec,
                                                       KovTarnHeaderRef header,
                                                       ZelLocaleRef locale) {
    KOV_REQUIRE(spec != NULL, nullptr);
    KOV_REQUIRE(header != NULL, nullptr);
    // The header's values are narrowed to 16 bits, and a NULL allocator is passed for the new
    // string.
    return KovTarnSpecificationCopyPacketDescription(
        nullptr, spec, KovTarnHeaderGetChannel(header),
        static_cast<uint16_t>(KovTarnHeaderGetDestinationAddress(header)),
        static_cast<uint16_t>(KovTarnHeaderGetSourceAddress(header)),
        static_cast<uint16_t>(KovTarnHeaderGetCommand(header)), locale);
}

// The same constant string on every call; the description's first word.
ZelStringRef KovTarnSpecificationGetTarnName(void) { return ZelSTR("Tarn"); }

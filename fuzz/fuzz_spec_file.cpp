/*
 * The specification loader, over the input as a specification file. With the first byte's bit 0
 * set, the rest is sealed first (its length field and both CRC words made right), so that the
 * tables behind the file header get fuzzed too. A file that loads must give the same model when
 * written again by the compiler's writer and loaded once more, and every lookup, field value,
 * value text and packet description it offers must work on it. A file that is refused must say
 * why, and the reason must hold for the file: its value lies where it says and breaks the limit
 * it names.
 */
#include "FuzzSpecModel.h"

#include <cmath>

using namespace fuzz;

namespace {

/* Looks up every device and packet by its own addresses (a masked device by one address of its
 * family) and writes every field of every packet from frame data taken from the file itself. */
void useSpecification(KovTarnSpecificationRef specification, const Bytes &file) {
    Owned<ZelLocaleRef> locale(ZelLocaleCopyCurrent());
    ZelArrayRef devices = KovTarnSpecificationGetDevices(specification);
    for (ZelIndex i = 0; i < ZelArrayGetCount(devices); i++) {
        const auto entry = valueAt<KovTarnDeviceSpecificationRef>(devices, i);
        const auto self = static_cast<uint16_t>(KovTarnDeviceSpecificationGetSelfAddress(entry) |
                                                (~KovTarnDeviceSpecificationGetSelfMask(entry) &
                                                 static_cast<uint16_t>(i)));
        const uint16_t peer = KovTarnDeviceSpecificationGetPeerAddress(entry);
        KovTarnDeviceSpecificationRef device =
            KovTarnSpecificationGetDeviceSpecification(specification, self, peer);
        FUZZ_CHECK(device);
        KovTarnDeviceSpecificationGetName(device, self, locale);
        Owned<ZelMutableStringRef> description(KovTarnSpecificationCopyPacketDescription(
            nullptr, specification, static_cast<int16_t>(i), peer, self, 0, locale));
        FUZZ_CHECK(description);
    }
    const auto frameLength = static_cast<int32_t>(std::min<size_t>(file.size(), 64));
    ZelArrayRef packets = KovTarnSpecificationGetPackets(specification);
    for (ZelIndex i = 0; i < ZelArrayGetCount(packets); i++) {
        const auto entry = valueAt<KovTarnPacketSpecificationRef>(packets, i);
        KovTarnPacketSpecificationRef packet = KovTarnSpecificationGetPacketSpecification(
            specification, KovTarnPacketSpecificationGetDestinationAddress(entry),
            KovTarnPacketSpecificationGetSourceAddress(entry),
            KovTarnPacketSpecificationGetCommand(entry));
        FUZZ_CHECK(packet);
        ZelArrayRef fields = KovTarnPacketSpecificationGetFieldSpecifications(packet);
        for (ZelIndex j = 0; j < ZelArrayGetCount(fields); j++) {
            const auto field = valueAt<KovTarnPacketFieldSpecificationRef>(fields, j);
            KovTarnPacketFieldSpecificationGetName(field, locale);
            double value;
            if (KovTarnPacketFieldSpecificationGetPrecision(field) < 0) {
                /* A file may give a field a negative precision; its value is then refused
                 * through the assertion handler, as the loader's tests have it. */
                const ExpectReports reports;
                value = KovTarnPacketFieldSpecificationGetRawValue(field, file.data(), frameLength);
                FUZZ_CHECK(value == 0.0 && reports.count() == 1);
            } else {
                value = KovTarnPacketFieldSpecificationGetRawValue(field, file.data(), frameLength);
            }
            Owned<ZelMutableStringRef> text(ZelStringCreateMutable(nullptr, 0));
            FUZZ_CHECK(text);
            KovTarnPacketFieldSpecificationAppendTextValueFromRawValue(field, text, value,
                                                                       kKovTarnUnitDefault);
            KovTarnPacketFieldSpecificationAppendRawValue(field, text, value);
        }
    }
    /* A code finds the number of the first unit that has it. */
    ZelArrayRef units = KovTarnSpecificationGetUnits(specification);
    for (ZelIndex i = 0; i < ZelArrayGetCount(units); i++) {
        ZelStringRef code =
            KovTarnUnitSpecificationGetUnitCode(valueAt<KovTarnUnitSpecificationRef>(units, i));
        if (!code) continue;
        ZelIndex first = 0;
        for (;; first++) {
            ZelStringRef other =
                KovTarnUnitSpecificationGetUnitCode(valueAt<KovTarnUnitSpecificationRef>(units, first));
            if (other && ZelEqual(code, other)) break;
        }
        FUZZ_CHECK(KovTarnSpecificationGetUnitByUnitCode(specification, code) ==
                   KovTarnUnitSpecificationGetUnit(valueAt<KovTarnUnitSpecificationRef>(units, first)));
    }
}

/* The report of a refused file agrees with the file. The default allocator does not fail on
 * inputs of the fuzzer's size, so every refusal is the file's own fault. */
void checkReason(const KovTarnSpecificationLoadReport &report, const Bytes &file) {
    const uint64_t length = file.size();
    switch (report.fault) {
    case kKovTarnSpecificationFaultTooShort:
        FUZZ_CHECK(report.value == length && length < kKovTarnSpecificationFileHeaderSize);
        return;
    case kKovTarnSpecificationFaultLengthMismatch:
    case kKovTarnSpecificationFaultCrcCopiesDiffer:
    case kKovTarnSpecificationFaultCrcMismatch:
    case kKovTarnSpecificationFaultBadVersion:
        FUZZ_CHECK(report.offset < kKovTarnSpecificationFileHeaderSize &&
                   report.value != report.limit);
        return;
    case kKovTarnSpecificationFaultTableOfContentsOutside:
        FUZZ_CHECK(report.offset == 12 && report.limit == length &&
                   uint64_t(report.value) + kKovTarnSpecificationTableOfContentsSize > length);
        return;
    case kKovTarnSpecificationFaultTableOutside: {
        FUZZ_CHECK(uint64_t(report.offset) + 8 <= length && report.limit == length);
        const uint32_t sizes[] = {0,
                                  kKovTarnSpecificationStringEntrySize,
                                  kKovTarnSpecificationLocalizedStringEntrySize,
                                  kKovTarnSpecificationUnitEntrySize,
                                  kKovTarnSpecificationDeviceEntrySize,
                                  kKovTarnSpecificationPacketEntrySize,
                                  kKovTarnSpecificationFieldEntrySize,
                                  kKovTarnSpecificationPartEntrySize};
        FUZZ_CHECK(report.table > kKovTarnSpecificationTableNone &&
                   report.table <= kKovTarnSpecificationTableParts);
        FUZZ_CHECK(uint64_t(report.tableOffset) + uint64_t(report.count) * sizes[report.table] >
                   length);
        return;
    }
    case kKovTarnSpecificationFaultStringIndexOutside:
    case kKovTarnSpecificationFaultLocalizedIndexOutside:
    case kKovTarnSpecificationFaultPrecisionTooLarge:
        FUZZ_CHECK(uint64_t(report.offset) + 4 <= length && report.entry < report.count);
        FUZZ_CHECK(report.fault == kKovTarnSpecificationFaultPrecisionTooLarge
                       ? static_cast<int32_t>(report.value) > static_cast<int32_t>(report.limit)
                       : report.value >= report.limit);
        return;
    default:
        /* Nothing else can refuse bytes in memory: no file is opened and memory does not run
         * out. */
        FUZZ_CHECK(false);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    initialize();
    if (size == 0) return 0;
    Bytes file(data + 1, data + size);
    if ((data[0] & 1) && file.size() >= kKovTarnSpecificationFileHeaderSize) tarnspec::seal(file);
    Owned<ZelDataRef> bytes = dataOf(file.data(), file.size());
    FUZZ_CHECK(bytes);
    KovTarnSpecificationLoadReport report;
    Owned<KovTarnSpecificationRef> specification(
        KovTarnSpecificationCreateWithDataAndReport(nullptr, bytes, &report));
    if (!specification) {
        checkReason(report, file);
        return 0;
    }
    FUZZ_CHECK(report.fault == kKovTarnSpecificationFaultNone);

    const Bytes written = tarnspec::write(modelOf(specification));
    Owned<KovTarnSpecificationRef> again = loadBytes(written);
    FUZZ_CHECK(again);
    FUZZ_CHECK(tarnspec::write(modelOf(again)) == written);
    useSpecification(specification, file);
    return 0;
}

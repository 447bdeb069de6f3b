/*
 * FuzzSpecModel.h: a loaded specification back in the compiler's plain model, so that what the
 * loader made can be written again with the compiler's writer and compared byte for byte.
 */
#ifndef RIVA_FUZZ_SPEC_MODEL_H
#define RIVA_FUZZ_SPEC_MODEL_H

#include "FuzzSupport.h"
#include "TarnSpecFile.h"

namespace fuzz {

inline tarnspec::Text textOf(ZelStringRef string) {
    if (!string) return std::nullopt;
    const ZelIndex size =
        ZelStringGetMaximumSizeForEncoding(ZelStringGetLength(string), kZelStringEncodingUTF8) + 1;
    std::string buffer(static_cast<size_t>(size), '\0');
    FUZZ_CHECK(ZelStringGetCString(string, buffer.data(), size, kZelStringEncodingUTF8));
    buffer.resize(std::strlen(buffer.c_str()));
    return buffer;
}

inline tarnspec::LocalizedText localizedTextOf(KovTarnLocalizedStringRef name) {
    FUZZ_CHECK(name);
    return {textOf(KovTarnLocalizedStringGetDefaultText(name)),
            textOf(KovTarnLocalizedStringGetDeText(name)),
            textOf(KovTarnLocalizedStringGetFrText(name))};
}

template <typename Ref> Ref valueAt(ZelArrayRef array, ZelIndex index) {
    return static_cast<Ref>(ZelArrayGetValueAtIndex(array, index));
}

inline tarnspec::Specification modelOf(KovTarnSpecificationRef specification) {
    tarnspec::Specification model;
    ZelArrayRef units = KovTarnSpecificationGetUnits(specification);
    for (ZelIndex i = 0; i < ZelArrayGetCount(units); i++) {
        const auto unit = valueAt<KovTarnUnitSpecificationRef>(units, i);
        model.units.push_back({KovTarnUnitSpecificationGetUnit(unit),
                               KovTarnUnitSpecificationGetUnitFamily(unit),
                               textOf(KovTarnUnitSpecificationGetUnitCode(unit)),
                               textOf(KovTarnUnitSpecificationGetUnitText(unit))});
    }
    ZelArrayRef devices = KovTarnSpecificationGetDevices(specification);
    for (ZelIndex i = 0; i < ZelArrayGetCount(devices); i++) {
        const auto device = valueAt<KovTarnDeviceSpecificationRef>(devices, i);
        model.devices.push_back({KovTarnDeviceSpecificationGetSelfAddress(device),
                                 KovTarnDeviceSpecificationGetSelfMask(device),
                                 KovTarnDeviceSpecificationGetPeerAddress(device),
                                 KovTarnDeviceSpecificationGetPeerMask(device),
                                 localizedTextOf(KovTarnDeviceSpecificationGetLocalizedName(device))});
    }
    ZelArrayRef packets = KovTarnSpecificationGetPackets(specification);
    for (ZelIndex i = 0; i < ZelArrayGetCount(packets); i++) {
        const auto object = valueAt<KovTarnPacketSpecificationRef>(packets, i);
        tarnspec::Packet packet;
        packet.destination = KovTarnPacketSpecificationGetDestinationAddress(object);
        packet.destinationMask = KovTarnPacketSpecificationGetDestinationMask(object);
        packet.source = KovTarnPacketSpecificationGetSourceAddress(object);
        packet.sourceMask = KovTarnPacketSpecificationGetSourceMask(object);
        packet.command = KovTarnPacketSpecificationGetCommand(object);
        ZelArrayRef fields = KovTarnPacketSpecificationGetFieldSpecifications(object);
        for (ZelIndex j = 0; j < ZelArrayGetCount(fields); j++) {
            const auto field = valueAt<KovTarnPacketFieldSpecificationRef>(fields, j);
            tarnspec::Field plain;
            plain.id = textOf(KovTarnPacketFieldSpecificationGetFieldId(field));
            plain.name = localizedTextOf(KovTarnPacketFieldSpecificationGetLocalizedName(field));
            plain.unit = KovTarnPacketFieldSpecificationGetUnit(field);
            plain.precision = KovTarnPacketFieldSpecificationGetPrecision(field);
            plain.type = KovTarnPacketFieldSpecificationGetType(field);
            ZelArrayRef parts = KovTarnPacketFieldSpecificationGetPartSpecifications(field);
            for (ZelIndex k = 0; k < ZelArrayGetCount(parts); k++) {
                const auto part = valueAt<KovTarnPacketFieldPartSpecificationRef>(parts, k);
                plain.parts.push_back({KovTarnPacketFieldPartSpecificationGetByteOffset(part),
                                       KovTarnPacketFieldPartSpecificationGetBitShift(part),
                                       KovTarnPacketFieldPartSpecificationGetMask(part),
                                       KovTarnPacketFieldPartSpecificationIsSigned(part),
                                       KovTarnPacketFieldPartSpecificationGetFactor(part)});
            }
            packet.fields.push_back(plain);
        }
        model.packets.push_back(packet);
    }
    return model;
}

inline Owned<KovTarnSpecificationRef> loadBytes(const std::vector<uint8_t> &file) {
    Owned<ZelDataRef> data = dataOf(file.data(), file.size());
    FUZZ_CHECK(data);
    return Owned<KovTarnSpecificationRef>(KovTarnSpecificationCreateWithData(nullptr, data));
}

} // namespace fuzz

#endif

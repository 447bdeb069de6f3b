/*
 * Specification files written from the model.
 *
 * Written order: file header, table of contents, string table, localized string table, unit
 * table, device table, packet table, each packet's field table, each field's part table, and
 * last the NUL-terminated string bytes. The loader accepts tables in any order; this one keeps
 * every offset computable before a byte is written.
 */
#include "TarnSpecFile.h"

#include <RivArudazo.h>
#include <ZelData_Kov.h>

#include <map>
#include <tuple>
#include <utility>

namespace tarnspec {
namespace {

void put16(std::vector<uint8_t> &out, uint32_t at, uint16_t value) {
    out[at] = static_cast<uint8_t>(value);
    out[at + 1] = static_cast<uint8_t>(value >> 8);
}
void put32(std::vector<uint8_t> &out, uint32_t at, uint32_t value) {
    put16(out, at, static_cast<uint16_t>(value));
    put16(out, at + 2, static_cast<uint16_t>(value >> 16));
}
void put64(std::vector<uint8_t> &out, uint32_t at, uint64_t value) {
    put32(out, at, static_cast<uint32_t>(value));
    put32(out, at + 4, static_cast<uint32_t>(value >> 32));
}

/* The string and localized string tables, each entry stored once. */
class Strings {
public:
    uint32_t text(const Text &text) {
        const auto key = text ? std::make_pair(true, *text) : std::make_pair(false, std::string());
        const auto found = strings_.find(key);
        if (found != strings_.end()) return found->second;
        const auto index = static_cast<uint32_t>(order_.size());
        strings_.emplace(key, index);
        order_.push_back(text);
        return index;
    }
    uint32_t localized(const LocalizedText &name) {
        const auto key = std::make_tuple(text(name.defaultText), text(name.de), text(name.fr));
        const auto found = localized_.find(key);
        if (found != localized_.end()) return found->second;
        const auto index = static_cast<uint32_t>(localizedOrder_.size());
        localized_.emplace(key, index);
        localizedOrder_.push_back(key);
        return index;
    }
    const std::vector<Text> &texts() const { return order_; }
    const std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> &localizedTexts() const {
        return localizedOrder_;
    }

private:
    std::map<std::pair<bool, std::string>, uint32_t> strings_;
    std::vector<Text> order_;
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, uint32_t> localized_;
    std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> localizedOrder_;
};

} // namespace

std::vector<uint8_t> write(const Specification &specification) {
    /* Intern every text first so that the table sizes are known. */
    Strings strings;
    std::vector<uint32_t> unitCodes, unitTexts, deviceNames, fieldIds, fieldNames;
    for (const Unit &unit : specification.units) {
        unitCodes.push_back(strings.text(unit.code));
        unitTexts.push_back(strings.text(unit.text));
    }
    for (const Device &device : specification.devices)
        deviceNames.push_back(strings.localized(device.name));
    size_t fieldCount = 0, partCount = 0;
    for (const Packet &packet : specification.packets) {
        for (const Field &field : packet.fields) {
            fieldIds.push_back(strings.text(field.id));
            fieldNames.push_back(strings.localized(field.name));
            partCount += field.parts.size();
        }
        fieldCount += packet.fields.size();
    }

    const auto count = [](size_t n) { return static_cast<uint32_t>(n); };
    const uint32_t tocOffset = kFileHeaderSize;
    const uint32_t stringTable = tocOffset + kTableOfContentsSize;
    const uint32_t localizedTable = stringTable + count(strings.texts().size()) * kStringEntrySize;
    const uint32_t unitTable =
        localizedTable + count(strings.localizedTexts().size()) * kLocalizedEntrySize;
    const uint32_t deviceTable = unitTable + count(specification.units.size()) * kUnitEntrySize;
    const uint32_t packetTable =
        deviceTable + count(specification.devices.size()) * kDeviceEntrySize;
    const uint32_t fieldTables =
        packetTable + count(specification.packets.size()) * kPacketEntrySize;
    const uint32_t partTables = fieldTables + count(fieldCount) * kFieldEntrySize;
    const uint32_t stringBytes = partTables + count(partCount) * kPartEntrySize;

    std::vector<uint8_t> out(stringBytes, 0);
    put32(out, 8, kKovTarnSpecificationFileVersion);
    put32(out, 12, tocOffset);
    const uint32_t toc[10] = {count(strings.texts().size()),          stringTable,
                              count(strings.localizedTexts().size()), localizedTable,
                              count(specification.units.size()),      unitTable,
                              count(specification.devices.size()),    deviceTable,
                              count(specification.packets.size()),    packetTable};
    for (uint32_t i = 0; i < 10; i++)
        put32(out, tocOffset + 4 + 4 * i, toc[i]);

    for (size_t i = 0; i < strings.texts().size(); i++) {
        const Text &text = strings.texts()[i];
        uint32_t offset = kAbsentStringOffset;
        if (text) {
            offset = count(out.size());
            out.insert(out.end(), text->begin(), text->end());
            out.push_back(0);
        }
        put32(out, stringTable + count(i) * kStringEntrySize, offset);
    }
    for (size_t i = 0; i < strings.localizedTexts().size(); i++) {
        const auto &[defaultText, de, fr] = strings.localizedTexts()[i];
        const uint32_t at = localizedTable + count(i) * kLocalizedEntrySize;
        put32(out, at, defaultText);
        put32(out, at + 4, de);
        put32(out, at + 8, fr);
    }
    for (size_t i = 0; i < specification.units.size(); i++) {
        const Unit &unit = specification.units[i];
        const uint32_t at = unitTable + count(i) * kUnitEntrySize;
        put32(out, at, static_cast<uint32_t>(unit.unit));
        put32(out, at + 4, static_cast<uint32_t>(unit.family));
        put32(out, at + 8, unitCodes[i]);
        put32(out, at + 12, unitTexts[i]);
    }
    for (size_t i = 0; i < specification.devices.size(); i++) {
        const Device &device = specification.devices[i];
        const uint32_t at = deviceTable + count(i) * kDeviceEntrySize;
        put16(out, at, device.selfAddress);
        put16(out, at + 2, device.selfMask);
        put16(out, at + 4, device.peerAddress);
        put16(out, at + 6, device.peerMask);
        put32(out, at + 8, deviceNames[i]);
    }
    uint32_t field = 0, part = 0;
    for (size_t i = 0; i < specification.packets.size(); i++) {
        const Packet &packet = specification.packets[i];
        const uint32_t at = packetTable + count(i) * kPacketEntrySize;
        put16(out, at, packet.destination);
        put16(out, at + 2, packet.destinationMask);
        put16(out, at + 4, packet.source);
        put16(out, at + 6, packet.sourceMask);
        put16(out, at + 8, packet.command);
        put32(out, at + 12, count(packet.fields.size()));
        put32(out, at + 16, fieldTables + field * kFieldEntrySize);
        for (const Field &f : packet.fields) {
            const uint32_t fieldAt = fieldTables + field * kFieldEntrySize;
            put32(out, fieldAt, fieldIds[field]);
            put32(out, fieldAt + 4, fieldNames[field]);
            put32(out, fieldAt + 8, static_cast<uint32_t>(f.unit));
            put32(out, fieldAt + 12, static_cast<uint32_t>(f.precision));
            put32(out, fieldAt + 16, static_cast<uint32_t>(f.type));
            put32(out, fieldAt + 20, count(f.parts.size()));
            put32(out, fieldAt + 24, partTables + part * kPartEntrySize);
            for (const Part &p : f.parts) {
                const uint32_t partAt = partTables + part * kPartEntrySize;
                put32(out, partAt, p.byteOffset);
                out[partAt + 4] = p.bitShift;
                out[partAt + 5] = p.mask;
                out[partAt + 6] = p.isSigned ? 1 : 0;
                put64(out, partAt + 8, static_cast<uint64_t>(p.factor));
                part++;
            }
            field++;
        }
    }
    seal(out);
    return out;
}

void seal(std::vector<uint8_t> &file) {
    put32(file, 4, static_cast<uint32_t>(file.size()));
    uint16_t crc = ZelCrc16Start();
    for (size_t i = 4; i < file.size(); i++)
        crc = ZelCrc16CalcByte(crc, file[i]);
    crc = ZelCrc16End(crc);
    put16(file, 0, crc);
    put16(file, 2, crc);
}

/* ---- From the loaded objects back to the model ------------------------------------------- */

namespace {

/* Thrown inside modelOf only, when a text cannot be converted. */
struct Unconvertible {};

Text textOf(ZelStringRef string) {
    if (!string) return std::nullopt;
    ZelDataRef bytes =
        ZelStringCreateExternalRepresentation(nullptr, string, kZelStringEncodingUTF8, 0);
    if (!bytes) throw Unconvertible();
    std::string text(reinterpret_cast<const char *>(ZelDataGetBytePtr(bytes)),
                     static_cast<size_t>(ZelDataGetLength(bytes)));
    ZelRelease(bytes);
    return text;
}

LocalizedText localizedTextOf(KovTarnLocalizedStringRef name) {
    if (!name) return {};
    return {textOf(KovTarnLocalizedStringGetDefaultText(name)),
            textOf(KovTarnLocalizedStringGetDeText(name)),
            textOf(KovTarnLocalizedStringGetFrText(name))};
}

template <typename Ref> Ref at(ZelArrayRef array, ZelIndex index) {
    return static_cast<Ref>(ZelArrayGetValueAtIndex(array, index));
}

ZelIndex countOf(ZelArrayRef array) { return array ? ZelArrayGetCount(array) : 0; }

Field fieldOf(KovTarnPacketFieldSpecificationRef object) {
    Field field;
    field.id = textOf(KovTarnPacketFieldSpecificationGetFieldId(object));
    field.name = localizedTextOf(KovTarnPacketFieldSpecificationGetLocalizedName(object));
    field.unit = KovTarnPacketFieldSpecificationGetUnit(object);
    field.precision = KovTarnPacketFieldSpecificationGetPrecision(object);
    field.type = KovTarnPacketFieldSpecificationGetType(object);
    ZelArrayRef parts = KovTarnPacketFieldSpecificationGetPartSpecifications(object);
    for (ZelIndex i = 0; i < countOf(parts); i++) {
        const auto part = at<KovTarnPacketFieldPartSpecificationRef>(parts, i);
        field.parts.push_back({KovTarnPacketFieldPartSpecificationGetByteOffset(part),
                               KovTarnPacketFieldPartSpecificationGetBitShift(part),
                               KovTarnPacketFieldPartSpecificationGetMask(part),
                               KovTarnPacketFieldPartSpecificationIsSigned(part),
                               KovTarnPacketFieldPartSpecificationGetFactor(part)});
    }
    return field;
}

} // namespace

std::optional<Specification> modelOf(KovTarnSpecificationRef specification) try {
    Specification model;
    ZelArrayRef units = KovTarnSpecificationGetUnits(specification);
    for (ZelIndex i = 0; i < countOf(units); i++) {
        const auto unit = at<KovTarnUnitSpecificationRef>(units, i);
        model.units.push_back({KovTarnUnitSpecificationGetUnit(unit),
                               KovTarnUnitSpecificationGetUnitFamily(unit),
                               textOf(KovTarnUnitSpecificationGetUnitCode(unit)),
                               textOf(KovTarnUnitSpecificationGetUnitText(unit))});
    }
    ZelArrayRef devices = KovTarnSpecificationGetDevices(specification);
    for (ZelIndex i = 0; i < countOf(devices); i++) {
        const auto device = at<KovTarnDeviceSpecificationRef>(devices, i);
        model.devices.push_back(
            {KovTarnDeviceSpecificationGetSelfAddress(device),
             KovTarnDeviceSpecificationGetSelfMask(device),
             KovTarnDeviceSpecificationGetPeerAddress(device),
             KovTarnDeviceSpecificationGetPeerMask(device),
             localizedTextOf(KovTarnDeviceSpecificationGetLocalizedName(device))});
    }
    ZelArrayRef packets = KovTarnSpecificationGetPackets(specification);
    for (ZelIndex i = 0; i < countOf(packets); i++) {
        const auto object = at<KovTarnPacketSpecificationRef>(packets, i);
        Packet packet;
        packet.destination = KovTarnPacketSpecificationGetDestinationAddress(object);
        packet.destinationMask = KovTarnPacketSpecificationGetDestinationMask(object);
        packet.source = KovTarnPacketSpecificationGetSourceAddress(object);
        packet.sourceMask = KovTarnPacketSpecificationGetSourceMask(object);
        packet.command = KovTarnPacketSpecificationGetCommand(object);
        ZelArrayRef fields = KovTarnPacketSpecificationGetFieldSpecifications(object);
        for (ZelIndex j = 0; j < countOf(fields); j++)
            packet.fields.push_back(fieldOf(at<KovTarnPacketFieldSpecificationRef>(fields, j)));
        model.packets.push_back(std::move(packet));
    }
    return model;
} catch (const Unconvertible &) {
    return std::nullopt;
}

} // namespace tarnspec

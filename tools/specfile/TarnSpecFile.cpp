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

// All multi-byte values are written little-endian: put32 and put64 are built from put16. For
// example, put32 of 0x12345678 at 8 gives the bytes 78 56 34 12 at 8 to 11. The index is not
// checked, so at must lie inside out; planTables sizes out_ before any table is written.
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
        // The presence flag is part of the key, so an absent text and a present text are separate
        // entries. Indices follow first sight, so index i is also entry i of texts() and of the
        // string table.
        const auto key = text ? std::make_pair(true, *text) : std::make_pair(false, std::string());
        const auto found = strings_.find(key);
        if (found != strings_.end()) return found->second;
        const auto index = static_cast<uint32_t>(order_.size());
        strings_.emplace(key, index);
        order_.push_back(text);
        return index;
    }
    uint32_t localized(const LocalizedText &name) {
        // The three texts are interned first, so a localized entry is three string-table indices.
        // Two names with the same three texts share one index.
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

/* Lays a specification out as one file: the header and the table of contents, the tables in
 * the order of the contents, each packet's field tables and each field's part tables after them,
 * then the strings. */
class FileWriter {
public:
    explicit FileWriter(const Specification &specification) : spec_(specification) {}

    // The order is required. intern must see every text before planTables can place the tables.
    // planTables sizes out_ to the end of the part tables, so the puts write in place.
    // writeStrings then appends the string bytes after all tables. seal comes last, so the length
    // and CRC cover the final bytes.
    std::vector<uint8_t> write() {
        intern();
        planTables();
        writeHeaderAndContents();
        writeStrings();
        writeUnits();
        writeDevices();
        writePackets();
        seal(out_);
        return std::move(out_);
    }

private:
    // Counts and offsets are 32-bit words in the file, so larger sizes are narrowed here.
    static uint32_t count(size_t n) { return static_cast<uint32_t>(n); }

    /* Every text first, so that the table sizes are known. */
    void intern() {
        for (const Unit &unit : spec_.units) {
            unitCodes_.push_back(strings_.text(unit.code));
            unitTexts_.push_back(strings_.text(unit.text));
        }
        for (const Device &device : spec_.devices)
            deviceNames_.push_back(strings_.localized(device.name));
        // fieldIds_ and fieldNames_ are flat across all packets, in packet order and then field
        // order. writeField reads them back by field_ in that same order.
        for (const Packet &packet : spec_.packets) {
            for (const Field &field : packet.fields) {
                fieldIds_.push_back(strings_.text(field.id));
                fieldNames_.push_back(strings_.localized(field.name));
                partCount_ += field.parts.size();
            }
            fieldCount_ += packet.fields.size();
        }
    }

    void planTables() {
        // Each table starts where the one before it ends. For example, with 3 strings,
        // localizedTable_ is stringTable_ + 3 * kStringEntrySize. With no units, unitTable_ equals
        // localizedTable_ + its size, and deviceTable_ equals unitTable_.
        stringTable_ = kTableOfContents + kTableOfContentsSize;
        localizedTable_ = stringTable_ + count(strings_.texts().size()) * kStringEntrySize;
        unitTable_ =
            localizedTable_ + count(strings_.localizedTexts().size()) * kLocalizedEntrySize;
        deviceTable_ = unitTable_ + count(spec_.units.size()) * kUnitEntrySize;
        packetTable_ = deviceTable_ + count(spec_.devices.size()) * kDeviceEntrySize;
        fieldTables_ = packetTable_ + count(spec_.packets.size()) * kPacketEntrySize;
        partTables_ = fieldTables_ + count(fieldCount_) * kFieldEntrySize;
        // The tables are zero-filled up front, so any entry byte that no put writes stays zero.
        out_.assign(partTables_ + count(partCount_) * kPartEntrySize, 0);
    }

    void writeHeaderAndContents() {
        // Bytes 0 to 7 are left zero here; seal later fills the CRC words and the length. Offset
        // 12 tells where the table of contents starts.
        put32(out_, 8, kKovTarnSpecificationFileVersion);
        put32(out_, 12, kTableOfContents);
        // Count and offset pairs for the five top-level tables. The field and part tables are not
        // listed here; they are reached only through the offsets in the packet and field entries.
        const uint32_t toc[10] = {count(strings_.texts().size()),
                                  stringTable_,
                                  count(strings_.localizedTexts().size()),
                                  localizedTable_,
                                  count(spec_.units.size()),
                                  unitTable_,
                                  count(spec_.devices.size()),
                                  deviceTable_,
                                  count(spec_.packets.size()),
                                  packetTable_};
        // The pairs start 4 bytes into the table of contents; its first word is left zero.
        for (uint32_t i = 0; i < 10; i++)
            put32(out_, kTableOfContents + 4 + 4 * i, toc[i]);
    }

    void writeStrings() {
        for (size_t i = 0; i < strings_.texts().size(); i++) {
            const Text &text = strings_.texts()[i];
            // An absent text gets kAbsentStringOffset. A present text gets its NUL-terminated
            // bytes appended, and its offset is the file size before the append, which is its byte
            // position in the file.
            uint32_t offset = kAbsentStringOffset;
            if (text) {
                offset = count(out_.size());
                out_.insert(out_.end(), text->begin(), text->end());
                out_.push_back(0);
            }
            put32(out_, stringTable_ + count(i) * kStringEntrySize, offset);
        }
        for (size_t i = 0; i < strings_.localizedTexts().size(); i++) {
            // Localized entries store string-table indices, not file offsets, so they need no
            // string bytes of their own.
            const auto &[defaultText, de, fr] = strings_.localizedTexts()[i];
            const uint32_t at = localizedTable_ + count(i) * kLocalizedEntrySize;
            put32(out_, at, defaultText);
            put32(out_, at + 4, de);
            put32(out_, at + 8, fr);
        }
    }

    void writeUnits() {
        for (size_t i = 0; i < spec_.units.size(); i++) {
            const Unit &unit = spec_.units[i];
            const uint32_t at = unitTable_ + count(i) * kUnitEntrySize;
            put32(out_, at, static_cast<uint32_t>(unit.unit));
            put32(out_, at + 4, static_cast<uint32_t>(unit.family));
            put32(out_, at + 8, unitCodes_[i]);
            put32(out_, at + 12, unitTexts_[i]);
        }
    }

    void writeDevices() {
        for (size_t i = 0; i < spec_.devices.size(); i++) {
            const Device &device = spec_.devices[i];
            const uint32_t at = deviceTable_ + count(i) * kDeviceEntrySize;
            put16(out_, at, device.selfAddress);
            put16(out_, at + 2, device.selfMask);
            put16(out_, at + 4, device.peerAddress);
            put16(out_, at + 6, device.peerMask);
            put32(out_, at + 8, deviceNames_[i]);
        }
    }

    void writePackets() {
        for (size_t i = 0; i < spec_.packets.size(); i++) {
            const Packet &packet = spec_.packets[i];
            const uint32_t at = packetTable_ + count(i) * kPacketEntrySize;
            // The command is 16 bits at 8, so bytes 10 and 11 of the entry stay zero.
            put16(out_, at, packet.destination);
            put16(out_, at + 2, packet.destinationMask);
            put16(out_, at + 4, packet.source);
            put16(out_, at + 6, packet.sourceMask);
            put16(out_, at + 8, packet.command);
            put32(out_, at + 12, count(packet.fields.size()));
            // The offset is taken from field_ before writeField advances it. Each packet therefore
            // points at the first of its own consecutive field entries. For example, packets with
            // 2 and 3 fields point at fieldTables_ and fieldTables_ + 2 * kFieldEntrySize.
            put32(out_, at + 16, fieldTables_ + field_ * kFieldEntrySize);
            for (const Field &f : packet.fields)
                writeField(f);
        }
    }

    void writeField(const Field &f) {
        const uint32_t at = fieldTables_ + field_ * kFieldEntrySize;
        put32(out_, at, fieldIds_[field_]);
        put32(out_, at + 4, fieldNames_[field_]);
        put32(out_, at + 8, static_cast<uint32_t>(f.unit));
        put32(out_, at + 12, static_cast<uint32_t>(f.precision));
        put32(out_, at + 16, static_cast<uint32_t>(f.type));
        put32(out_, at + 20, count(f.parts.size()));
        // Parts are numbered the same way, by part_ across all fields, so each field points at its
        // own run of part entries.
        put32(out_, at + 24, partTables_ + part_ * kPartEntrySize);
        for (const Part &p : f.parts) {
            const uint32_t partAt = partTables_ + part_ * kPartEntrySize;
            put32(out_, partAt, p.byteOffset);
            // bitShift, mask and isSigned are one byte each, and byte 7 of the part entry stays
            // zero.
            out_[partAt + 4] = p.bitShift;
            out_[partAt + 5] = p.mask;
            out_[partAt + 6] = p.isSigned ? 1 : 0;
            // The cast keeps the two's complement bits, so a factor of -1 is stored as all ones.
            put64(out_, partAt + 8, static_cast<uint64_t>(p.factor));
            part_++;
        }
        field_++;
    }

    static constexpr uint32_t kTableOfContents = kFileHeaderSize;

    const Specification &spec_;
    Strings strings_;
    std::vector<uint32_t> unitCodes_, unitTexts_, deviceNames_, fieldIds_, fieldNames_;
    size_t fieldCount_ = 0, partCount_ = 0;
    uint32_t stringTable_ = 0, localizedTable_ = 0, unitTable_ = 0, deviceTable_ = 0;
    uint32_t packetTable_ = 0, fieldTables_ = 0, partTables_ = 0;
    uint32_t field_ = 0, part_ = 0; /* the next to write */
    std::vector<uint8_t> out_;
};

} // namespace

std::vector<uint8_t> write(const Specification &specification) {
    return FileWriter(specification).write();
}

void seal(std::vector<uint8_t> &file) {
    // The length is written before the CRC, so the CRC covers it. The CRC runs over bytes 4 to the
    // end, leaving out its own two words, and the same value is stored at 0 and at 2.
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
    // A NULL string stays absent (nullopt) rather than becoming an empty text.
    if (!string) return std::nullopt;
    ZelDataRef bytes =
        ZelStringCreateExternalRepresentation(nullptr, string, kZelStringEncodingUTF8, 0);
    // The throw is caught only by modelOf's function-try-block, so one failed conversion makes the
    // whole model nullopt.
    if (!bytes) throw Unconvertible();
    std::string text(reinterpret_cast<const char *>(ZelDataGetBytePtr(bytes)),
                     static_cast<size_t>(ZelDataGetLength(bytes)));
    // The text has been copied into std::string, so the UTF-8 data can be released.
    ZelRelease(bytes);
    return text;
}

LocalizedText localizedTextOf(KovTarnLocalizedStringRef name) {
    // A NULL name gives all three texts absent.
    if (!name) return {};
    return {textOf(KovTarnLocalizedStringGetDefaultText(name)),
            textOf(KovTarnLocalizedStringGetDeText(name)),
            textOf(KovTarnLocalizedStringGetFrText(name))};
}

// The element is cast without a check; the caller names the type that matches the getter the array
// came from.
template <typename Ref> Ref at(ZelArrayRef array, ZelIndex index) {
    return static_cast<Ref>(ZelArrayGetValueAtIndex(array, index));
}

// A NULL array counts as empty, so the loops below simply skip it.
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

// The try covers the whole body, so an Unconvertible thrown from any textOf call, even inside
// fieldOf, ends here. Any other exception passes on to the caller.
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
    // Packets, their fields and parts are appended in the loader's array order. write then lays
    // them out in that same order, which keeps the round trip.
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

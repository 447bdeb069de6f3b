/*
 * TarnSpecFile.h: specification files written from a plain model.
 *
 * The model mirrors the file's tables (see KovTarnSpecification.h for the byte layout): units,
 * devices and packets in file order, each packet with its fields and each field with its byte
 * parts. An absent text is std::nullopt. The specification compiler of the tool, the tests and
 * the benchmarks write their files through here; the library's loader is the one reader, and
 * modelOf turns what it loaded back into the model (the tool's dump, the fuzz targets).
 */
#ifndef TARN_SPEC_FILE_H
#define TARN_SPEC_FILE_H

#include <KovTarnSpecification.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnspec {

using Text = std::optional<std::string>;

struct LocalizedText {
    Text defaultText;
    Text de;
    Text fr;
};

struct Unit {
    int32_t unit = -1;
    int32_t family = -1;
    Text code;
    Text text;
};

struct Device {
    uint16_t selfAddress = 0;
    uint16_t selfMask = 0xFFFF;
    uint16_t peerAddress = 0;
    uint16_t peerMask = 0xFFFF;
    LocalizedText name;
};

struct Part {
    uint32_t byteOffset = 0;
    uint8_t bitShift = 0;
    uint8_t mask = 0xFF;
    bool isSigned = false;
    int64_t factor = 1;
};

struct Field {
    Text id;
    LocalizedText name;
    int32_t unit = -1;
    int32_t precision = 0;
    int32_t type = 0;
    std::vector<Part> parts;
};

struct Packet {
    uint16_t destination = 0;
    uint16_t destinationMask = 0xFFFF;
    uint16_t source = 0;
    uint16_t sourceMask = 0xFFFF;
    uint16_t command = 0;
    std::vector<Field> fields;
};

struct Specification {
    std::vector<Unit> units;
    std::vector<Device> devices;
    std::vector<Packet> packets;
};

/* Sizes of the file's fixed parts (the library's header holds the layout). */
constexpr uint32_t kFileHeaderSize = kKovTarnSpecificationFileHeaderSize;
constexpr uint32_t kTableOfContentsSize = kKovTarnSpecificationTableOfContentsSize;
constexpr uint32_t kStringEntrySize = kKovTarnSpecificationStringEntrySize;
constexpr uint32_t kLocalizedEntrySize = kKovTarnSpecificationLocalizedStringEntrySize;
constexpr uint32_t kUnitEntrySize = kKovTarnSpecificationUnitEntrySize;
constexpr uint32_t kDeviceEntrySize = kKovTarnSpecificationDeviceEntrySize;
constexpr uint32_t kPacketEntrySize = kKovTarnSpecificationPacketEntrySize;
constexpr uint32_t kFieldEntrySize = kKovTarnSpecificationFieldEntrySize;
constexpr uint32_t kPartEntrySize = kKovTarnSpecificationPartEntrySize;
/* The string offset written for an absent text: beyond any file. */
constexpr uint32_t kAbsentStringOffset = 0xFFFFFFFFu;

/* The whole file: header, table of contents, tables, then the string bytes. Equal texts and
 * equal localized names are stored once. */
std::vector<uint8_t> write(const Specification &specification);

/* The reverse: a loaded specification back in the model, in the loader's order, so that
 * write(*modelOf(s)) gives the file s was loaded from when that file was written here. nullopt
 * when a text cannot be had in UTF-8 (out of memory): a model with a text missing would be a
 * different specification. */
std::optional<Specification> modelOf(KovTarnSpecificationRef specification);

/* Sets the file length field to the size of file and both CRC words to the CRC of bytes 4 to
 * the end, as a valid file has them (file must hold at least the 16-byte header). */
void seal(std::vector<uint8_t> &file);

} // namespace tarnspec

#endif

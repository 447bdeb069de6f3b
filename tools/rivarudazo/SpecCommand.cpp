/*
 * rivarudazo spec: the specification compiler and its companions.
 *
 *   rivarudazo spec compile SOURCE -o FILE
 *   rivarudazo spec dump FILE
 *   rivarudazo spec check FILE
 *
 * compile is JSON -> model -> file. dump and check read a file only through the library's
 * loader; dump turns the loaded objects back into the model (tarnspec::modelOf) and its JSON.
 * The loader never says why it refuses a file, so check looks for the first reason itself, in
 * the loader's order.
 */
#include "Commands.h"
#include "Errors.h"
#include "Interpretation.h"
#include "OutputFile.h"
#include "SpecSource.h"
#include "TarnSpecFile.h"

#include <KovTarnSpecification.h>
#include <RivArudazo.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace rivarudazo {
namespace {

const char kSpecHelp[] =
    "usage: rivarudazo spec compile SOURCE -o FILE\n"
    "       rivarudazo spec dump FILE\n"
    "       rivarudazo spec check FILE\n"
    "\n"
    "  compile  turns a JSON source (units, devices, packets with fields and byte parts) into a\n"
    "           specification file; the first mistake is reported with its place (a JSON path)\n"
    "           and nothing is written\n"
    "  dump     prints a specification file as that JSON source\n"
    "  check    loads a specification file and prints ok with its counts, or the first reason\n"
    "           it is refused\n"
    "\n"
    "The source format is described in docs/formats.md.\n";

/* The whole file at path, or false with the reason in error. */
bool readFile(const std::string &path, std::string &contents, std::string &error) {
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        error = std::strerror(errno);
        return false;
    }
    char buffer[8192];
    ssize_t n;
    while ((n = read(descriptor, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            close(descriptor);
            return false;
        }
        contents.append(buffer, static_cast<size_t>(n));
    }
    close(descriptor);
    return true;
}

int compile(int argc, char **argv) {
    std::string source, output;
    static const struct option options[] = {{"output", required_argument, nullptr, 'o'},
                                            {"help", no_argument, nullptr, 'h'},
                                            {nullptr, 0, nullptr, 0}};
    optind = 0;
    opterr = 0;
    for (int code; (code = getopt_long(argc, argv, ":o:h", options, nullptr)) != -1;) {
        if (code == 'h') {
            std::printf("%s", kSpecHelp);
            return 0;
        }
        if (code == '?' || code == ':') return optionError(code, argv);
        output = optarg;
    }
    if (argc - optind > 1) return usageError("spec compile takes one source");
    if (optind < argc) source = argv[optind];
    if (source.empty()) return usageError("spec compile needs a source");
    if (output.empty()) return usageError("spec compile needs -o FILE");
    std::string text, error;
    if (!readFile(source, text, error)) return fail("cannot read " + source + ": " + error);
    tarnspec::Specification specification;
    try {
        specification = parseSource(text);
    } catch (const SourceError &mistake) {
        return fail(source + ": " + mistake.what());
    }
    OutputFile file;
    error = file.open(output);
    const std::vector<uint8_t> bytes = tarnspec::write(specification);
    if (error.empty()) error = file.commit(bytes.data(), bytes.size());
    return error.empty() ? 0 : fail("cannot write " + output + ": " + error);
}

/* ---- Why a file is refused ---------------------------------------------------------------- */

/* Reads the little-endian fields of a file whose length has been checked for each read. */
class FileBytes {
public:
    explicit FileBytes(const std::string &bytes) : bytes_(bytes) {}
    uint64_t length() const { return bytes_.size(); }
    const uint8_t *at(uint64_t offset) const {
        return reinterpret_cast<const uint8_t *>(bytes_.data()) + offset;
    }
    uint32_t u16(uint64_t offset) const { return *at(offset) | *at(offset + 1) << 8; }
    uint32_t u32(uint64_t offset) const { return u16(offset) | u16(offset + 2) << 16; }
    /* The CRC of bytes 4 to the end, as the header's CRC words should hold it. */
    uint32_t crc() const {
        uint16_t crc = ZelCrc16Start();
        for (uint64_t i = 4; i < length(); i++)
            crc = ZelCrc16CalcByte(crc, *at(i));
        return ZelCrc16End(crc);
    }

private:
    const std::string &bytes_;
};

std::string hex4(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

/* Finds the first rule of the layout that a file breaks, in the order the loader checks them:
 * the header, the five tables and the localized strings' indexes, then units, devices and
 * packets entry by entry with the strings they name. */
class Diagnosis {
    /* The tables of the table of contents, in its order. */
    static constexpr uint32_t kEntrySizes[5] = {
        tarnspec::kStringEntrySize, tarnspec::kLocalizedEntrySize, tarnspec::kUnitEntrySize,
        tarnspec::kDeviceEntrySize, tarnspec::kPacketEntrySize};

public:
    explicit Diagnosis(const FileBytes &file) : file_(file) {}

    std::string firstFault() {
        using namespace tarnspec;
        const uint64_t length = file_.length();
        if (length < kFileHeaderSize)
            return "shorter than the 16-byte file header (" + std::to_string(length) + " bytes)";
        if (file_.u32(4) != length)
            return "the file length field says " + std::to_string(file_.u32(4)) +
                   " bytes, the file has " + std::to_string(length);
        if (file_.u16(0) != file_.u16(2))
            return "the two CRC words differ (" + hex4(file_.u16(0)) + " and " +
                   hex4(file_.u16(2)) + ")";
        if (file_.crc() != file_.u16(0))
            return "the CRC " + hex4(file_.u16(0)) + " does not match the contents (" +
                   hex4(file_.crc()) + ")";
        if (file_.u32(8) != kKovTarnSpecificationFileVersion)
            return "version " + std::to_string(file_.u32(8)) + ", not 1";
        const uint32_t toc = file_.u32(12);
        if (uint64_t(toc) + kTableOfContentsSize > length)
            return "the table of contents at offset " + std::to_string(toc) +
                   " does not end within the file of " + std::to_string(length) + " bytes";
        const char *names[5] = {"the string table", "the localized string table", "the unit table",
                                "the device table", "the packet table"};
        for (uint32_t i = 0; i < 5; i++) {
            counts_[i] = file_.u32(toc + 4 + 8 * i);
            offsets_[i] = file_.u32(toc + 8 + 8 * i);
            std::string fault = outside(names[i], counts_[i], offsets_[i], kEntrySizes[i]);
            if (!fault.empty()) return fault;
        }
        for (uint32_t i = 0; i < counts_[1]; i++)
            for (uint32_t language = 0; language < 3; language++)
                if (textIndex(i, language) >= counts_[0])
                    return "localized string " + std::to_string(i) + " names string " +
                           std::to_string(textIndex(i, language)) + " of " +
                           std::to_string(counts_[0]);
        std::string fault;
        for (uint32_t i = 0; i < counts_[2] && fault.empty(); i++) {
            const uint64_t at = entry(2, i);
            const std::string unit = "units[" + std::to_string(i) + "]";
            fault = string(unit + ".code", file_.u32(at + 8));
            if (fault.empty()) fault = string(unit + ".text", file_.u32(at + 12));
        }
        for (uint32_t i = 0; i < counts_[3] && fault.empty(); i++)
            fault =
                localized("devices[" + std::to_string(i) + "].name", file_.u32(entry(3, i) + 8));
        for (uint32_t i = 0; i < counts_[4] && fault.empty(); i++)
            fault = packet(i);
        return fault;
    }

private:
    std::string outside(const std::string &name, uint32_t count, uint32_t offset,
                        uint32_t size) const {
        if (uint64_t(offset) + uint64_t(count) * size <= file_.length()) return "";
        return name + " (" + std::to_string(count) + " entries of " + std::to_string(size) +
               " bytes at offset " + std::to_string(offset) + ") does not lie within the file of " +
               std::to_string(file_.length()) + " bytes";
    }
    uint64_t entry(int table, uint32_t index) const {
        return offsets_[table] + uint64_t(index) * kEntrySizes[table];
    }
    uint32_t textIndex(uint32_t localized, uint32_t language) const {
        return file_.u32(entry(1, localized) + 4 * language);
    }

    /* "" when string index names a string of the table whose bytes (if it has any) are UTF-8. */
    std::string string(const std::string &place, uint32_t index) const {
        if (index >= counts_[0])
            return place + " names string " + std::to_string(index) + " of " +
                   std::to_string(counts_[0]);
        const uint32_t offset = file_.u32(entry(0, index));
        if (offset >= file_.length()) return "";
        const void *nul = std::memchr(file_.at(offset), 0, file_.length() - offset);
        const uint64_t size =
            nul ? static_cast<const uint8_t *>(nul) - file_.at(offset) : file_.length() - offset;
        ZelStringRef text = ZelStringCreateWithBytes(
            nullptr, file_.at(offset), static_cast<ZelIndex>(size), kZelStringEncodingUTF8);
        if (!text) return place + " names string " + std::to_string(index) + ", which is not UTF-8";
        ZelRelease(text);
        return "";
    }

    std::string localized(const std::string &place, uint32_t index) const {
        if (index >= counts_[1])
            return place + " names localized string " + std::to_string(index) + " of " +
                   std::to_string(counts_[1]);
        std::string fault;
        for (uint32_t language = 0; language < 3 && fault.empty(); language++)
            fault = string(place, textIndex(index, language));
        return fault;
    }

    std::string packet(uint32_t index) const {
        const std::string place = "packets[" + std::to_string(index) + "]";
        const uint32_t count = file_.u32(entry(4, index) + 12);
        const uint32_t table = file_.u32(entry(4, index) + 16);
        std::string fault = outside(place + ".fields", count, table, tarnspec::kFieldEntrySize);
        for (uint32_t i = 0; i < count && fault.empty(); i++) {
            const std::string field = place + ".fields[" + std::to_string(i) + "]";
            const uint64_t at = table + uint64_t(i) * tarnspec::kFieldEntrySize;
            const int32_t precision = static_cast<int32_t>(file_.u32(at + 12));
            if (precision > kMostDecimals)
                return field + ".precision is " + std::to_string(precision) + ", above " +
                       std::to_string(kMostDecimals);
            fault = string(field + ".id", file_.u32(at));
            if (fault.empty()) fault = localized(field + ".name", file_.u32(at + 4));
            if (fault.empty())
                fault = outside(field + ".parts", file_.u32(at + 20), file_.u32(at + 24),
                                tarnspec::kPartEntrySize);
        }
        return fault;
    }

    const FileBytes &file_;
    uint32_t counts_[5] = {}, offsets_[5] = {};
};

/* The one FILE argument of dump and check; false after a usage error (status in status). */
bool fileArgument(const std::string &command, int argc, char **argv, std::string &path,
                  int &status) {
    static const struct option options[] = {{"help", no_argument, nullptr, 'h'},
                                            {nullptr, 0, nullptr, 0}};
    optind = 0;
    opterr = 0;
    for (int code; (code = getopt_long(argc, argv, ":h", options, nullptr)) != -1;) {
        if (code == 'h') {
            std::printf("%s", kSpecHelp);
            return false;
        }
        status = optionError(code, argv);
        return false;
    }
    if (argc - optind > 1)
        status = usageError("spec " + command + " takes one file");
    else if (argc - optind == 1)
        path = argv[optind];
    else
        status = usageError("spec " + command + " needs a file");
    return status == 0;
}

int dump(int argc, char **argv) {
    std::string path;
    int status = 0;
    if (!fileArgument("dump", argc, argv, path, status)) return status;
    KovTarnSpecificationRef specification =
        KovTarnSpecificationCreateWithFile(nullptr, path.c_str());
    if (!specification && isSpecificationSource(path))
        return fail(path + " is a specification source: compile it with rivarudazo spec compile");
    if (!specification) return fail("cannot load " + path + ": " + whyRefused(path));
    const std::optional<tarnspec::Specification> model = tarnspec::modelOf(specification);
    ZelRelease(specification);
    if (!model) return fail("cannot dump " + path + ": out of memory");
    const std::string source = formatSource(*model);
    std::fwrite(source.data(), 1, source.size(), stdout);
    return 0;
}

int check(int argc, char **argv) {
    std::string path;
    int status = 0;
    if (!fileArgument("check", argc, argv, path, status)) return status;
    KovTarnSpecificationRef specification =
        KovTarnSpecificationCreateWithFile(nullptr, path.c_str());
    if (!specification && isSpecificationSource(path))
        return fail(path + " is a specification source: compile it with rivarudazo spec compile");
    if (!specification) return fail(path + ": " + whyRefused(path));
    const std::optional<tarnspec::Specification> loaded = tarnspec::modelOf(specification);
    ZelRelease(specification);
    if (!loaded) return fail("cannot check " + path + ": out of memory");
    const tarnspec::Specification &model = *loaded;
    size_t fields = 0, parts = 0;
    for (const tarnspec::Packet &packet : model.packets) {
        fields += packet.fields.size();
        for (const tarnspec::Field &field : packet.fields)
            parts += field.parts.size();
    }
    std::printf("%s: ok: %zu units, %zu devices, %zu packets, %zu fields, %zu parts\n",
                path.c_str(), model.units.size(), model.devices.size(), model.packets.size(),
                fields, parts);
    return 0;
}

} // namespace

std::string whyRefused(const std::string &path) {
    std::string bytes, error;
    if (!readFile(path, bytes, error)) return "cannot read it: " + error;
    const FileBytes file(bytes);
    const std::string fault = Diagnosis(file).firstFault();
    return fault.empty() ? "the library's loader refuses it (its header and tables look right)"
                         : fault;
}

int runSpec(int argc, char **argv) {
    /* argv[0] is "spec"; its own command follows, and takes the options. */
    if (argc < 2) return usageError("spec needs a command: compile, dump or check");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::printf("%s", kSpecHelp);
        return 0;
    }
    if (command == "compile") return compile(argc - 1, argv + 1);
    if (command == "dump") return dump(argc - 1, argv + 1);
    if (command == "check") return check(argc - 1, argv + 1);
    return usageError("unknown spec command " + command);
}

} // namespace rivarudazo

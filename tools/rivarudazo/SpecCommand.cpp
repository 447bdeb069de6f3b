/*
 * rivarudazo spec: the specification compiler and its companions.
 *
 *   rivarudazo spec compile SOURCE -o FILE
 *   rivarudazo spec dump FILE
 *   rivarudazo spec check FILE
 *
 * compile is JSON -> model -> file. dump and check read a file only through the library's
 * loader; dump turns the loaded objects back into the model (tarnspec::modelOf) and its JSON.
 * Why a file is refused is the loader's own report, put into words here.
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

// Shown by -h of any spec command and by spec --help; each subcommand parses only its own options.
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
    // Reads the whole file in 8 KiB chunks until read returns 0, appending to contents without
    // clearing it first. O_CLOEXEC keeps the descriptor out of any child process. On an error,
    // contents may already hold part of the file.
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        error = std::strerror(errno);
        return false;
    }
    char buffer[8192];
    ssize_t n;
    while ((n = read(descriptor, buffer, sizeof buffer)) != 0) {
        // A read interrupted by a signal is retried rather than reported.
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

// Parses -o FILE and one SOURCE operand, reads the source and turns its JSON into a model; a
// SourceError becomes the message with the source's name. The model is then serialized with
// tarnspec::write and the bytes are handed to OutputFile. The output file is opened only after
// parsing succeeded, so a bad source leaves FILE untouched.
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
        // Every code that reaches here is 'o', since 'h', '?' and ':' returned above; a repeated
        // -o keeps the last.
        output = optarg;
    }
    // Exactly one operand is allowed: two or more are refused here, none just below.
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
    // open and commit each return an empty string on success, or else the reason. commit runs only
    // when open succeeded, and the first error found is the one reported.
    error = file.open(output);
    const std::vector<uint8_t> bytes = tarnspec::write(specification);
    if (error.empty()) error = file.commit(bytes.data(), bytes.size());
    return error.empty() ? 0 : fail("cannot write " + output + ": " + error);
}

/* ---- Why a file is refused ---------------------------------------------------------------- */

using Report = KovTarnSpecificationLoadReport;

// Gives at least four upper-case hex digits, as in 0x1A2B. Eight bytes hold '0x', up to five
// digits and the terminator; snprintf cuts anything longer.
std::string hex4(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

std::string number(uint32_t value) { return std::to_string(value); }

/* The bytes of one entry of table. */
uint32_t entrySize(KovTarnSpecificationTable table) {
    // None gives 0, so entryPlace then takes the table offset itself as the entry's start.
    switch (table) {
    case kKovTarnSpecificationTableStrings:
        return tarnspec::kStringEntrySize;
    case kKovTarnSpecificationTableLocalizedStrings:
        return tarnspec::kLocalizedEntrySize;
    case kKovTarnSpecificationTableUnits:
        return tarnspec::kUnitEntrySize;
    case kKovTarnSpecificationTableDevices:
        return tarnspec::kDeviceEntrySize;
    case kKovTarnSpecificationTablePackets:
        return tarnspec::kPacketEntrySize;
    case kKovTarnSpecificationTableFields:
        return tarnspec::kFieldEntrySize;
    case kKovTarnSpecificationTableParts:
        return tarnspec::kPartEntrySize;
    case kKovTarnSpecificationTableNone:
        break;
    }
    return 0;
}

/* The table the report speaks of, as the source's paths name it. */
std::string tableName(const Report &report) {
    // The fields and parts tables belong to a packet and to a field, so their names carry the
    // report's packet and field indices, as in packets[3].fields[0].parts.
    switch (report.table) {
    case kKovTarnSpecificationTableStrings:
        return "the string table";
    case kKovTarnSpecificationTableLocalizedStrings:
        return "the localized string table";
    case kKovTarnSpecificationTableUnits:
        return "the unit table";
    case kKovTarnSpecificationTableDevices:
        return "the device table";
    case kKovTarnSpecificationTablePackets:
        return "the packet table";
    case kKovTarnSpecificationTableFields:
        return "packets[" + number(report.packet) + "].fields";
    case kKovTarnSpecificationTableParts:
        return "packets[" + number(report.packet) + "].fields[" + number(report.field) + "].parts";
    case kKovTarnSpecificationTableNone:
        break;
    }
    return "a table";
}

/* The entry and member that hold the value at fault, found from where in its entry the value
 * lies: "units[2].text", "packets[0].fields[1].name". */
std::string entryPlace(const Report &report) {
    // The member is found from the fault's offset within its entry. With, say, a table at offset
    // 100, entry 2 and 12-byte entries, the entry starts at 124; a fault at offset 132 then gives
    // member 8, which for a unit means .code.
    const uint64_t entryStart =
        uint64_t(report.tableOffset) + uint64_t(report.entry) * entrySize(report.table);
    const uint64_t member = report.offset - entryStart;
    const std::string entry = "[" + number(report.entry) + "]";
    // Units name .code at member offset 8 and .text at any other; fields name .id at 0, .name at 4
    // and .precision at any other.
    switch (report.table) {
    case kKovTarnSpecificationTableLocalizedStrings:
        return "localized string " + number(report.entry);
    case kKovTarnSpecificationTableUnits:
        return "units" + entry + (member == 8 ? ".code" : ".text");
    case kKovTarnSpecificationTableDevices:
        return "devices" + entry + ".name";
    case kKovTarnSpecificationTableFields:
        return "packets[" + number(report.packet) + "].fields" + entry +
               (member == 0   ? ".id"
                : member == 4 ? ".name"
                              : ".precision");
    default:
        break;
    }
    // Strings, packets, parts and None fall back to the bare file offset.
    return "the entry at offset " + number(report.offset);
}

/* One line on why the loader refused a file, from its report. */
std::string reasonOf(const Report &r) {
    // There is one case per fault. What value and limit mean depends on the fault, so each message
    // places them itself: for differing CRC copies limit is printed first, and for a mismatch
    // value is the CRC and limit the contents' CRC.
    switch (r.fault) {
    case kKovTarnSpecificationFaultNone:
        return "it loads now: it changed while it was read";
    case kKovTarnSpecificationFaultCannotOpen:
    case kKovTarnSpecificationFaultCannotRead:
        // r.error holds an errno value, turned into words by strerror.
        return std::string("cannot read it: ") + std::strerror(r.error);
    case kKovTarnSpecificationFaultCannotLock:
        return std::string("cannot lock it: ") + std::strerror(r.error);
    case kKovTarnSpecificationFaultTooShort:
        return "shorter than the 16-byte file header (" + number(r.value) + " bytes)";
    case kKovTarnSpecificationFaultLengthMismatch:
        return "the file length field says " + number(r.value) + " bytes, the file has " +
               number(r.limit);
    case kKovTarnSpecificationFaultCrcCopiesDiffer:
        return "the two CRC words differ (" + hex4(r.limit) + " and " + hex4(r.value) + ")";
    case kKovTarnSpecificationFaultCrcMismatch:
        return "the CRC " + hex4(r.value) + " does not match the contents (" + hex4(r.limit) + ")";
    case kKovTarnSpecificationFaultBadVersion:
        return "version " + number(r.value) + ", not " + number(r.limit);
    case kKovTarnSpecificationFaultTableOfContentsOutside:
        return "the table of contents at offset " + number(r.value) +
               " does not end within the file of " + number(r.limit) + " bytes";
    case kKovTarnSpecificationFaultTableOutside:
        return tableName(r) + " (" + number(r.count) + " entries of " + number(entrySize(r.table)) +
               " bytes at offset " + number(r.tableOffset) + ") does not lie within the file of " +
               number(r.limit) + " bytes";
    case kKovTarnSpecificationFaultStringIndexOutside:
        return entryPlace(r) + " names string " + number(r.value) + " of " + number(r.limit);
    case kKovTarnSpecificationFaultLocalizedIndexOutside:
        return entryPlace(r) + " names localized string " + number(r.value) + " of " +
               number(r.limit);
    case kKovTarnSpecificationFaultPrecisionTooLarge:
        // The precision is printed as a signed 32-bit number, so a value of 0xFFFFFFFE shows as
        // -2, while limit stays unsigned.
        return entryPlace(r) + " is " + std::to_string(static_cast<int32_t>(r.value)) + ", above " +
               number(r.limit);
    case kKovTarnSpecificationFaultNoMemory:
        return "out of memory";
    }
    // A fault code that this switch does not name still gets a line with its number and offset.
    return "refused (fault " + std::to_string(int(r.fault)) + " at offset " + number(r.offset) +
           ")";
}

/* The one FILE argument of dump and check; false after a usage error (status in status). */
bool fileArgument(const std::string &command, int argc, char **argv, std::string &path,
                  int &status) {
    // Returns false both after -h (status left at 0) and after a usage error. The callers return
    // status, so help exits with 0 and an error exits with the usage status.
    static const struct option options[] = {{"help", no_argument, nullptr, 'h'},
                                            {nullptr, 0, nullptr, 0}};
    optind = 0;
    opterr = 0;
    for (int code; (code = getopt_long(argc, argv, ":h", options, nullptr)) != -1;) {
        if (code == 'h') {
            std::printf("%s", kSpecHelp);
            return false;
        }
        // Any other code is an option error, reported at once without reading further options.
        status = optionError(code, argv);
        return false;
    }
    if (argc - optind > 1)
        status = usageError("spec " + command + " takes one file");
    else if (argc - optind == 1)
        path = argv[optind];
    else
        status = usageError("spec " + command + " needs a file");
    // status starts at 0 from the caller, so true means exactly one file was given.
    return status == 0;
}

// Loads the file through the library with a report. On refusal, a file that looks like a
// specification source gets a hint to compile it, and any other file gets the report's reason. The
// loaded objects become the model, which is released before the JSON is formatted and written to
// standard output.
int dump(int argc, char **argv) {
    std::string path;
    int status = 0;
    if (!fileArgument("dump", argc, argv, path, status)) return status;
    Report report;
    KovTarnSpecificationRef specification =
        KovTarnSpecificationCreateWithFileAndReport(nullptr, path.c_str(), &report);
    // The source test runs only after the load failed, so a loadable specification file is never
    // taken for a source.
    if (!specification && isSpecificationSource(path))
        return fail(path + " is a specification source: compile it with rivarudazo spec compile");
    if (!specification) return fail("cannot load " + path + ": " + whyRefused(report));
    const std::optional<tarnspec::Specification> model = tarnspec::modelOf(specification);
    ZelRelease(specification);
    if (!model) return fail("cannot dump " + path + ": out of memory");
    const std::string source = formatSource(*model);
    std::fwrite(source.data(), 1, source.size(), stdout);
    return 0;
}

// Loads like dump, then counts units, devices and packets directly, sums fields over packets and
// parts over every field, and prints one ok line.
int check(int argc, char **argv) {
    std::string path;
    int status = 0;
    if (!fileArgument("check", argc, argv, path, status)) return status;
    Report report;
    KovTarnSpecificationRef specification =
        KovTarnSpecificationCreateWithFileAndReport(nullptr, path.c_str(), &report);
    if (!specification && isSpecificationSource(path))
        return fail(path + " is a specification source: compile it with rivarudazo spec compile");
    if (!specification) return fail(path + ": " + whyRefused(report));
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

// The public name for reasonOf, which stays in the anonymous namespace with the helpers it uses.
std::string whyRefused(const KovTarnSpecificationLoadReport &report) { return reasonOf(report); }

int runSpec(int argc, char **argv) {
    /* argv[0] is "spec"; its own command follows, and takes the options. */
    if (argc < 2) return usageError("spec needs a command: compile, dump or check");
    const std::string command = argv[1];
    // Help is recognised only as the first word; after a subcommand, -h goes to that subcommand's
    // parser.
    if (command == "--help" || command == "-h") {
        std::printf("%s", kSpecHelp);
        return 0;
    }
    // Subcommands get argv shifted by one, so their own name sits at argv[0], where getopt_long's
    // scan starts after it.
    if (command == "compile") return compile(argc - 1, argv + 1);
    if (command == "dump") return dump(argc - 1, argv + 1);
    if (command == "check") return check(argc - 1, argv + 1);
    return usageError("unknown spec command " + command);
}

} // namespace rivarudazo

/*
 * The specification compiler and its companions in the tool, run as a user would run them.
 */
#include "TarnSpecFile.h"
#include "TarnTraffic.h"
#include "ToolRun.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <string>
#include <vector>

using testsupport::countLines;
using testsupport::runTool;
using testsupport::ToolRun;

namespace {

/* A fresh directory for one test's files, removed with everything in it. */
class ScratchDirectory {
public:
    // mkdtemp replaces the trailing XXXXXX of this writable local array in place and creates the
    // directory. The array has to be a copy, not the literal itself, because it is modified.
    ScratchDirectory() {
        char name[] = "/tmp/rivarudazo-specXXXXXX";
        path_ = mkdtemp(name);
    }
    // Cleanup unlinks only the names that names() reports and then calls rmdir. rmdir succeeds
    // only on an empty directory, so a subdirectory or a dot-file left inside would keep the
    // directory in place.
    ~ScratchDirectory() {
        for (const std::string &name : names())
            unlink((path_ + "/" + name).c_str());
        rmdir(path_.c_str());
    }
    // Copying is deleted so that two objects can never both remove the same directory.
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;

    // Only builds the path. Nothing is created until a test writes to it.
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Skips every entry whose name starts with '.', which drops "." and "..". The order is
    // whatever readdir gives, so callers compare counts or a single-element list.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
        // If the directory cannot be opened, the result is an empty list.
        if (DIR *directory = opendir(path_.c_str())) {
            while (const dirent *entry = readdir(directory))
                if (entry->d_name[0] != '.') result.push_back(entry->d_name);
            closedir(directory);
        }
        return result;
    }

private:
    std::string path_;
};

// Reads the whole file in binary. A missing file leaves the stream failed and yields an empty
// string. The extra parentheses around the first iterator stop the line from parsing as a function
// declaration.
std::string readFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// Creates or truncates the file. The unnamed stream is flushed and closed at the end of the
// statement, so the bytes are on disk before the tool runs.
void writeFile(const std::string &path, const std::string &contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

/* A packet around one field, for mistakes inside fields. */
std::string withField(const std::string &field) {
    // Wraps the fields in one packet (destination 16, source 21, command 256) next to unit 62 with
    // code "degC". Field mistakes are then reported under packets[0].fields[...], and references
    // to 62 or "degC" resolve while 63 and "degF" do not.
    return R"({"units": [{"unit": 62, "code": "degC"}], "packets": [{"destinationAddress": 16,
        "sourceAddress": 21, "command": 256, "fields": [)" +
           field + "]}]}";
}

} // namespace

// For each malformed source, compile must exit 1 and print one line that starts with "rivarudazo:
// <source path>: " and the message. It must leave the existing output file untouched and create no
// extra file.
TEST(RivarudazoSpecTool, SourceMistakesNameTheirPlaceAndWriteNothing) {
    struct Case {
        std::string source;
        std::string message; /* after "rivarudazo: SOURCE: " */
    };
    // The message is matched as a prefix, so text after it is allowed. "[1" fails at column 3,
    // just past its two characters. 2147483648 is one above the 32-bit maximum. In the last two
    // cases addresses compare after masking: 0x7E11 and 0x7E1F under 0xFFF0 both give 0x7E10, and
    // 0x0001 under 0xFFFF equals packets[0]'s destination 1. packets[1], with command 4, is
    // therefore not a repeat.
    const Case cases[] = {
        {"[1", "parse error at line 1, column 3: syntax error"},
        {"[]", "expected an object"},
        {R"({"unitz": []})", "unitz: unknown key (expected one of units, devices, packets)"},
        {R"({"units": {}})", "units: expected an array"},
        {R"({"units": [{"unit": 62, "unit": 3}]})", "units[0].unit: repeated key"},
        {R"({"units": [{"unit": 1}, {"family": 0}]})", "units[1].unit: missing"},
        {R"({"units": [{"unit": 2147483648}]})",
         "units[0].unit: expected an integer from -2147483648 to 2147483647"},
        {R"({"units": [{"unit": 1e309}]})", "number overflow parsing '1e309'"},
        {R"({"units": [{"unit": 1, "text": 5}]})", "units[0].text: expected a text or null"},
        {R"({"units": [{"unit": 1, "code": "a\u0000b"}]})",
         "units[0].code: a text cannot hold a NUL character"},
        {R"({"devices": [{"selfAddress": "0x10000"}]})",
         "devices[0].selfAddress: expected an integer from 0 to 65535"},
        {R"({"devices": [{"selfAddress": 1, "peerMask": -1}]})",
         "devices[0].peerMask: expected an integer from 0 to 65535"},
        {R"({"devices": [{"selfAddress": 1, "name": {"en": "A", "it": "B"}}]})",
         "devices[0].name.it: unknown key (expected one of en, de, fr)"},
        {R"({"packets": [{"destinationAddress": 1, "sourceAddress": 2}]})",
         "packets[0].command: missing"},
        {R"({"packets": [{"destinationAddress": 1, "sourceAddress": 2, "command": "0x1G"}]})",
         "packets[0].command: expected an integer from 0 to 65535"},
        {withField(R"({"bytes": [0]}, {"parts": [{"byte": 0}, {"byte": 1}, {"byte": 2,
           "mask": 256}]})"),
         "packets[0].fields[1].parts[2].mask: expected an integer from 0 to 255"},
        {withField(R"({"parts": [{"byte": 0, "shift": "0x100"}]})"),
         "packets[0].fields[0].parts[0].shift: expected an integer from 0 to 255"},
        {withField(R"({"parts": [{"byte": -1}]})"),
         "packets[0].fields[0].parts[0].byte: expected an integer from 0 to 4294967295"},
        {withField(R"({"parts": [{"byte": 0, "signed": 1}]})"),
         "packets[0].fields[0].parts[0].signed: expected true or false"},
        {withField(R"({"parts": [{"byte": 0, "factor": "0x8000000000000000"}]})"),
         "packets[0].fields[0].parts[0].factor: expected an integer from -9223372036854775808 "
         "to 9223372036854775807"},
        {withField(R"({"precision": -1, "bytes": [0]})"),
         "packets[0].fields[0].precision: expected an integer from 0 to 99"},
        {withField(R"({"unit": "degF", "bytes": [0]})"),
         "packets[0].fields[0].unit: no unit with the code \"degF\" in units"},
        {withField(R"({"unit": 63, "bytes": [0]})"),
         "packets[0].fields[0].unit: no unit 63 in units"},
        {withField(R"({"type": "text", "bytes": [0]})"),
         "packets[0].fields[0].type: expected number, timeOfDay, weekTime, dateTime or an "
         "integer"},
        {withField(R"({"id": "a"})"),
         "packets[0].fields[0].parts: missing (give parts, or bytes for a little-endian "
         "integer)"},
        {withField(R"({"bytes": [0], "parts": []})"),
         "packets[0].fields[0].bytes: give either bytes or parts, not both"},
        {withField(R"({"parts": [], "signed": true})"),
         "packets[0].fields[0].signed: only goes with bytes"},
        {withField(R"({"bytes": [0, 1, 2, 3, 4, 5, 6, 7, 8]})"),
         "packets[0].fields[0].bytes: expected an array of 1 to 8 byte offsets"},
        {withField(R"({"bytes": [0, "one"]})"),
         "packets[0].fields[0].bytes[1]: expected an integer from 0 to 4294967295"},
        {withField(R"({"id": "", "bytes": [0]})"),
         "packets[0].fields[0].id: empty (leave the id out for a field without one)"},
        {withField(R"({"id": "a", "bytes": [0]}, {"bytes": [1]}, {"id": "b", "bytes": [2]},
           {"id": "a", "bytes": [3]})"),
         "packets[0].fields[3].id: repeated field id \"a\" (first at packets[0].fields[0])"},
        {R"({"packets": [{"destinationAddress": 1, "sourceAddress": 2, "command": 3},
           {"destinationAddress": 1, "sourceAddress": 2, "command": 4},
           {"destinationAddress": "0x0001", "destinationMask": "0xFFFF", "sourceAddress": 2,
            "command": 3, "fields": [{"id": "a", "bytes": [0]}]}]})",
         "packets[2]: repeated packet (it matches the same destination, source and command as "
         "packets[0])"},
        /* Addresses count only under their masks. */
        {R"({"packets": [{"destinationAddress": 1, "sourceAddress": "0x7E11", "sourceMask":
           "0xFFF0", "command": 3}, {"destinationAddress": 1, "sourceAddress": "0x7E1F",
           "sourceMask": "0xFFF0", "command": 3}]})",
         "packets[1]: repeated packet (it matches the same destination, source and command as "
         "packets[0])"},
    };
    // A fresh directory for each case keeps one case's files from affecting the next.
    for (const Case &c : cases) {
        ScratchDirectory directory;
        const std::string source = directory.file("source.json");
        const std::string output = directory.file("out.tsf");
        writeFile(source, c.source);
        // Filling the output beforehand shows that a failed compile neither truncates nor replaces
        // it.
        writeFile(output, "the previous file");
        const ToolRun run = runTool({"spec", "compile", source, "-o", output});
        // The message names the source exactly as it was passed, here the full scratch path.
        const std::string expected = "rivarudazo: " + source + ": " + c.message;
        EXPECT_EQ(run.status, 1) << c.source;
        // A prefix comparison: the error may continue past the expected text, but only on the same
        // line, as the next check requires.
        EXPECT_EQ(run.err.compare(0, expected.size(), expected), 0) << c.source << "\n" << run.err;
        EXPECT_EQ(countLines(run.err, ""), 1u) << run.err;
        EXPECT_EQ(readFile(output), "the previous file") << c.source;
        // Exactly source.json and out.tsf. Any temporary file left behind by a failed write would
        // make a third name.
        EXPECT_EQ(directory.names().size(), 2u) << c.source;
    }
}

// Three packets share destination 1, source 2 and command 3 but differ in a source or destination
// mask, so none repeats another. The field id "t" may recur across packets, and several fields in
// one packet may have no id.
TEST(RivarudazoSpecTool, PacketsThatDifferInAMaskAndIdsInOtherPacketsCompile) {
    ScratchDirectory directory;
    writeFile(directory.file("near.json"), R"({"packets": [
        {"destinationAddress": 1, "sourceAddress": 2, "command": 3,
         "fields": [{"id": "t", "bytes": [0]}]},
        {"destinationAddress": 1, "sourceAddress": 2, "sourceMask": "0xFFF0", "command": 3,
         "fields": [{"id": "t", "bytes": [0]}]},
        {"destinationAddress": 1, "destinationMask": "0xFFF0", "sourceAddress": 2, "command": 3,
         "fields": [{"id": "t", "bytes": [0]}, {"bytes": [1]}, {"bytes": [2]}]}]})");
    const ToolRun run =
        runTool({"spec", "compile", directory.file("near.json"), "-o", directory.file("near.tsf")});
    EXPECT_EQ(run.status, 0) << run.err;
    // An empty error stream means no warnings either, not just no failure.
    EXPECT_EQ(run.err, "");
}

// Usage mistakes exit 2 and a file that cannot be read or loaded exits 1. Either way exactly one
// line begins with "rivarudazo:".
TEST(RivarudazoSpecTool, BadInvocationsFailWithOneClearLine) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    // Messages ending in "\n" pin the whole line. The first case has none, so only its prefix is
    // checked. Note that "--lang it" is refused even though the other arguments are valid.
    const Case cases[] = {
        {{"spec"}, 2, "rivarudazo: spec needs a command"},
        {{"spec", "frobnicate"}, 2, "rivarudazo: unknown spec command frobnicate\n"},
        {{"spec", "compile", "source.json"}, 2, "rivarudazo: spec compile needs -o FILE\n"},
        {{"spec", "compile", "-o", "out.tsf"}, 2, "rivarudazo: spec compile needs a source\n"},
        {{"spec", "compile", "/nonexistent/source.json", "-o", "/tmp/out.tsf"},
         1,
         "rivarudazo: cannot read /nonexistent/source.json: No such file or directory\n"},
        {{"spec", "dump"}, 2, "rivarudazo: spec dump needs a file\n"},
        {{"spec", "check", "a.tsf", "b.tsf"}, 2, "rivarudazo: spec check takes one file\n"},
        {{"spec", "dump", "/nonexistent/spec.tsf"},
         1,
         "rivarudazo: cannot load /nonexistent/spec.tsf: cannot read it: No such file or "
         "directory\n"},
        {{"decode", SAMPLE_CAPTURE, "--spec", "/nonexistent/spec.tsf"},
         1,
         "rivarudazo: cannot load specification /nonexistent/spec.tsf: cannot read it: No such "
         "file or directory\n"},
        {{"decode", SAMPLE_CAPTURE, "--spec", SAMPLE_SPEC, "--lang", "it"},
         2,
         "rivarudazo: --lang needs de, fr or en\n"},
        {{"replay", "recording", "--lang", "de"}, 2, "rivarudazo: --lang goes with --spec\n"},
    };
    for (const Case &c : cases) {
        const ToolRun run = runTool(c.arguments);
        // The last argument labels a failure so the case can be found.
        EXPECT_EQ(run.status, c.status) << c.arguments.back();
        EXPECT_EQ(run.err.compare(0, c.message.size(), c.message), 0) << run.err;
        EXPECT_EQ(countLines(run.err, "rivarudazo:"), 1u) << run.err;
    }
}

// Compiling the bundled source over an existing file must reproduce the bundled compiled
// specification byte for byte. It must leave only sample.tsf in the directory.
TEST(RivarudazoSpecTool, CompileWritesAFileThatReplacesTheOldOne) {
    ScratchDirectory directory;
    const std::string output = directory.file("sample.tsf");
    writeFile(output, "the previous file");
    const ToolRun run = runTool({"spec", "compile", SAMPLE_SPEC_SOURCE, "-o", output});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(output), readFile(SAMPLE_SPEC));
    EXPECT_EQ(directory.names(), std::vector<std::string>{"sample.tsf"});
}

namespace {

/* Everything the format can hold, in every form the source allows: absent, empty and partial
 * texts, masks, shared codes, units without codes or families, extreme part values, short and
 * long part forms, packets that share nothing. */
const char kEverythingSource[] = R"({
  "units": [{"unit": 62, "family": 0, "code": "degC", "text": " °C"}, {"unit": 7},
            {"unit": 8, "code": "degC", "text": null}, {"unit": -5, "family": 9, "code": "x"}],
  "devices": [
    {"selfAddress": 4660, "selfMask": "0xFF00", "peerAddress": "0x0010", "peerMask": "0x00FF",
     "name": {"de": "Nur deutsch %d"}},
    {"selfAddress": "0x0001", "peerAddress": 0},
    {"selfAddress": "0xFFFF", "peerAddress": "0x0005", "peerMask": 0, "name": ""}
  ],
  "packets": [
    {"destinationAddress": "0x0010", "destinationMask": "0xFFF0", "sourceAddress": "0x1100",
     "sourceMask": "0xFF00", "command": 65535, "fields": [
       {"name": {"en": "No id", "fr": "Sans id"}, "unit": 7, "precision": 12, "type": 7,
        "parts": [{"byte": 4294967295, "shift": 255, "mask": "0x30", "signed": true,
                   "factor": -9223372036854775808}, {"byte": 0, "factor": 256}]},
       {"id": "le", "unit": 8, "bytes": [3, 2, 1, 0, 7, 6, 5, 4], "signed": true},
       {"id": "tod", "unit": "degC", "type": "timeOfDay", "parts": []}]},
    {"destinationAddress": 0, "sourceAddress": 0, "command": 0},
    {"destinationAddress": 1, "sourceAddress": 2, "command": 3,
     "fields": [{"id": "t", "type": "dateTime", "bytes": [0]}]}
  ]
})";

// A little-endian 16-bit read. Each char goes through uint8_t first so that a byte with its high
// bit set does not sign-extend into the upper bits. Bytes 0x34 0x12 give 0x1234. The caller must
// ensure at+1 is inside the file.
uint32_t u16(const std::string &file, size_t at) {
    return static_cast<uint8_t>(file[at]) |
           static_cast<uint32_t>(static_cast<uint8_t>(file[at + 1])) << 8;
}

// "0x%04X" needs six characters plus NUL for any 16-bit value, so 8 bytes suffice. 0xABC becomes
// "0x0ABC".
std::string hex4(uint32_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", value);
    return text;
}

// A little-endian 32-bit read: byte i is shifted left by 8*i. Bytes 01 00 00 80 give 0x80000001.
uint32_t u32(const std::string &file, size_t at) {
    uint32_t value = 0;
    for (size_t i = 0; i < 4; i++)
        value |= static_cast<uint32_t>(static_cast<uint8_t>(file[at + i])) << (8 * i);
    return value;
}

// Writes value little-endian over four bytes that already exist. operator[] does not grow the
// string, so at+4 must not exceed its size.
void put32(std::string &file, size_t at, uint32_t value) {
    for (size_t i = 0; i < 4; i++)
        file[at + i] = static_cast<char>(value >> (8 * i));
}

/* The file with its length field and CRC words made right again. */
std::string sealed(const std::string &file) {
    // tarnspec::seal works on a byte vector, so the text is copied into one and back out.
    std::vector<uint8_t> bytes(file.begin(), file.end());
    // Resealing after an edit keeps the length and CRC checks passing, so the loader reaches the
    // one fault each case plants.
    tarnspec::seal(bytes);
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

// For the bundled source and for kEverythingSource, compile then dump then compile must give
// identical bytes. Dumping the second file must reproduce the first dump exactly, so dump output
// is a fixed point.
TEST(RivarudazoSpecTool, CompileDumpCompileGivesTheSameBytes) {
    ScratchDirectory directory;
    writeFile(directory.file("everything.json"), kEverythingSource);
    // The braces build an initializer_list of std::string. The macro is wrapped so both elements
    // have the same type.
    for (const std::string &source :
         {std::string(SAMPLE_SPEC_SOURCE), directory.file("everything.json")}) {
        // Both iterations reuse these names and overwrite the previous files.
        const std::string first = directory.file("first.tsf"),
                          second = directory.file("second.tsf");
        const ToolRun compile = runTool({"spec", "compile", source, "-o", first});
        // ASSERT stops the test here, because a failed compile would leave nothing meaningful to
        // dump.
        ASSERT_EQ(compile.status, 0) << compile.err;
        const ToolRun dump = runTool({"spec", "dump", first});
        ASSERT_EQ(dump.status, 0) << dump.err;
        writeFile(directory.file("dumped.json"), dump.out);
        const ToolRun again =
            runTool({"spec", "compile", directory.file("dumped.json"), "-o", second});
        ASSERT_EQ(again.status, 0) << again.err << dump.out;
        EXPECT_EQ(readFile(first), readFile(second)) << source << "\n" << dump.out;
        EXPECT_EQ(runTool({"spec", "dump", second}).out, dump.out);
    }
}

// The expected text shows dump's normal form. Addresses and commands become four-digit hex text,
// and a plain name becomes {"en": ...}. Unit 62 becomes its code "degC". Parts at bytes 0 and 1
// with factor 256 and a signed high part collapse into "bytes": [0, 1] with "signed": true. The
// relay field keeps parts, gains an explicit "precision": 0, and writes its mask as "0x02", placed
// after shift.
TEST(RivarudazoSpecTool, DumpWritesTheCanonicalSource) {
    ScratchDirectory directory;
    writeFile(directory.file("small.json"), R"({"units": [{"unit": 62, "code": "degC"}],
        "devices": [{"selfAddress": 16, "name": "Boiler"}],
        "packets": [{"destinationAddress": 21, "sourceAddress": 16, "command": 256, "fields": [
          {"id": "flow", "unit": 62, "precision": 1, "parts": [{"byte": 0}, {"byte": 1,
           "factor": 256, "signed": true}]},
          {"id": "relay", "parts": [{"byte": 2, "mask": 2, "shift": 1}]}]}]})");
    ASSERT_EQ(runTool({"spec", "compile", directory.file("small.json"), "-o",
                       directory.file("small.tsf")})
                  .status,
              0);
    const ToolRun dump = runTool({"spec", "dump", directory.file("small.tsf")});
    EXPECT_EQ(dump.status, 0) << dump.err;
    EXPECT_EQ(dump.out, R"({
  "units": [
    {"unit": 62, "code": "degC"}
  ],
  "devices": [
    {"selfAddress": "0x0010", "name": {"en": "Boiler"}}
  ],
  "packets": [
    {
      "destinationAddress": "0x0015",
      "sourceAddress": "0x0010",
      "command": "0x0100",
      "fields": [
        {"id": "flow", "unit": "degC", "precision": 1, "bytes": [0, 1], "signed": true},
        {"id": "relay", "precision": 0, "parts": [{"byte": 2, "shift": 1, "mask": "0x02"}]}
      ]
    }
  ]
}
)");
}

/* The reasons come from the library's loader: each fault it reports, put into the words of the
 * source's paths. */
TEST(RivarudazoSpecTool, CheckSaysOkOrTheFirstReasonTheFileIsRefused) {
    ScratchDirectory directory;
    writeFile(directory.file("everything.json"), kEverythingSource);
    const std::string valid = directory.file("valid.tsf");
    ASSERT_EQ(runTool({"spec", "compile", directory.file("everything.json"), "-o", valid}).status,
              0);
    const ToolRun ok = runTool({"spec", "check", valid});
    EXPECT_EQ(ok.status, 0) << ok.err;
    // Counts for kEverythingSource: fields 3+0+1 = 4. Parts are 2 for the first field, 8 for "le"
    // (one per byte), 0 for "tod" and 1 for "t", totalling 11.
    EXPECT_EQ(ok.out, valid + ": ok: 4 units, 3 devices, 3 packets, 4 fields, 11 parts\n");

    const std::string good = readFile(valid);
    const size_t length = good.size();
    // Offsets come from the valid file. The word at 12 locates the table of contents. Within it,
    // +4 holds the string count and +8 the string table. +12 and +16 hold the localized count and
    // table, +24 the unit table and +32 the device table. +36 and +40 hold the packet count and
    // table, and packetTable+16 is packet 0's field table.
    const size_t toc = u32(good, 12), strings = u32(good, toc + 4);
    const size_t stringTable = u32(good, toc + 8), unitTable = u32(good, toc + 24);
    const size_t localized = u32(good, toc + 12), localizedTable = u32(good, toc + 16);
    const size_t deviceTable = u32(good, toc + 32);
    const size_t packetTable = u32(good, toc + 40), fieldTable = u32(good, packetTable + 16);
    struct Case {
        std::string file;
        std::string reason;
    };
    std::vector<Case> cases;
    // 10 bytes cannot hold the 16-byte header.
    cases.push_back({good.substr(0, 10), "shorter than the 16-byte file header (10 bytes)"});
    // Dropping one byte leaves the stored length one more than the real size.
    cases.push_back(
        {good.substr(0, length - 1), "the file length field says " + std::to_string(length) +
                                         " bytes, the file has " + std::to_string(length - 1)});
    std::string file = good;
    // Flipping the low bit of byte 2 makes the second CRC word (bytes 2–3) differ from the first
    // (bytes 0–1). The trailing "\n" pins the whole line.
    file[2] = static_cast<char>(file[2] ^ 0x01);
    cases.push_back({file, "the two CRC words differ (" + hex4(u16(good, 0)) + " and " +
                               hex4(u16(file, 2)) + ")\n"});
    file = good;
    // Flipping the last byte keeps both stored CRC words at their old value. The CRC the loader
    // computes is found by sealing the damaged copy and reading its first word.
    file[length - 1] = static_cast<char>(file[length - 1] ^ 0x01);
    cases.push_back({file, "the CRC " + hex4(u16(good, 0)) + " does not match the contents (" +
                               hex4(u16(sealed(file), 0)) + ")\n"});
    file = good;
    // The version word at offset 8 is set to 2. Resealing means only the version is wrong.
    put32(file, 8, 2);
    cases.push_back({sealed(file), "version 2, not 1"});
    file = good;
    // The table of contents is read up to toc+44, since +40 is a 32-bit word. Placed at length-43,
    // it runs one byte past the end.
    put32(file, 12, static_cast<uint32_t>(length - 43));
    cases.push_back({sealed(file),
                     "the table of contents at offset " + std::to_string(length - 43) +
                         " does not end within the file of " + std::to_string(length) + " bytes"});
    file = good;
    // length entries of 4 bytes each can never fit in a file of length bytes.
    put32(file, toc + 4, static_cast<uint32_t>(length));
    cases.push_back({sealed(file), "the string table (" + std::to_string(length) +
                                       " entries of 4 bytes at offset " +
                                       std::to_string(stringTable) +
                                       ") does not lie within the file of " +
                                       std::to_string(length) + " bytes\n"});
    file = good;
    // 1,000,000 packets of 20 bytes would need 20 MB.
    put32(file, toc + 36, 1000000);
    cases.push_back({sealed(file), "the packet table (1000000 entries of 20 bytes at offset " +
                                       std::to_string(packetTable) + ") does not lie within"});
    file = good;
    // Packet 0's field table moved to the file's end, where its 3 entries of 28 bytes cannot fit.
    put32(file, packetTable + 16, static_cast<uint32_t>(length));
    cases.push_back({sealed(file), "packets[0].fields (3 entries of 28 bytes at offset " +
                                       std::to_string(length) + ") does not lie within"});
    file = good;
    // Field entries are 28 bytes, so fieldTable+28 is field 1 ("le") and +24 inside it is its
    // parts offset. 8 parts of 16 bytes need 128 bytes, but only 16 remain.
    put32(file, fieldTable + 28 + 24, static_cast<uint32_t>(length - 16));
    cases.push_back({sealed(file), "packets[0].fields[1].parts (8 entries of 16 bytes at offset " +
                                       std::to_string(length - 16) + ") does not lie within"});
    file = good;
    // Unit entries are 16 bytes. Offset 8 in unit 0 is its code's string index, and 9999 is beyond
    // the string count.
    put32(file, unitTable + 8, 9999);
    cases.push_back(
        {sealed(file), "units[0].code names string 9999 of " + std::to_string(strings) + "\n"});
    file = good;
    // Unit 1's text index, at offset 12 of the second entry, set to the largest 32-bit value.
    put32(file, unitTable + 16 + 12, 0xFFFFFFFFu);
    cases.push_back({sealed(file),
                     "units[1].text names string 4294967295 of " + std::to_string(strings) + "\n"});
    file = good;
    // Localized entries are 12 bytes. Entry 1's index at +4 is set to the string count, one past
    // the last valid index.
    put32(file, localizedTable + 12 + 4, static_cast<uint32_t>(strings));
    cases.push_back({sealed(file), "localized string 1 names string " + std::to_string(strings) +
                                       " of " + std::to_string(strings) + "\n"});
    file = good;
    // Device entries are 12 bytes. Device 1's localized name index at +8 is set to 500.
    put32(file, deviceTable + 12 + 8, 500);
    cases.push_back({sealed(file), "devices[1].name names localized string 500 of " +
                                       std::to_string(localized) + "\n"});
    file = good;
    put32(file, fieldTable + 28, 70000);
    cases.push_back({sealed(file), "packets[0].fields[1].id names string 70000 of " +
                                       std::to_string(strings) + "\n"});
    file = good;
    // Field 2's localized name index set to the localized count, one past the last valid index.
    put32(file, fieldTable + 28 * 2 + 4, static_cast<uint32_t>(localized));
    cases.push_back({sealed(file), "packets[0].fields[2].name names localized string " +
                                       std::to_string(localized) + " of " +
                                       std::to_string(localized) + "\n"});
    file = good;
    // Offset 12 of field 0 is its precision. 100 is one above the allowed 99.
    put32(file, fieldTable + 12, 100);
    cases.push_back({sealed(file), "packets[0].fields[0].precision is 100, above 99\n"});
    for (const Case &c : cases) {
        const std::string damaged = directory.file("damaged.tsf");
        // Every case overwrites the same damaged.tsf, so the reason always names one path.
        writeFile(damaged, c.file);
        const ToolRun check = runTool({"spec", "check", damaged});
        const std::string expected = "rivarudazo: " + damaged + ": " + c.reason;
        EXPECT_EQ(check.status, 1) << c.reason;
        EXPECT_EQ(check.err.compare(0, expected.size(), expected), 0) << check.err;
        EXPECT_EQ(countLines(check.err, ""), 1u) << check.err;
        EXPECT_EQ(check.out, "");

        /* dump and --spec give the same reason. */
        const ToolRun dump = runTool({"spec", "dump", damaged});
        const std::string dumpExpected = "rivarudazo: cannot load " + damaged + ": " + c.reason;
        EXPECT_EQ(dump.status, 1);
        EXPECT_EQ(dump.err.compare(0, dumpExpected.size(), dumpExpected), 0) << dump.err;
        const ToolRun decode = runTool({"decode", SAMPLE_CAPTURE, "--spec", damaged});
        const std::string decodeExpected =
            "rivarudazo: cannot load specification " + damaged + ": " + c.reason;
        EXPECT_EQ(decode.status, 1);
        EXPECT_EQ(decode.err.compare(0, decodeExpected.size(), decodeExpected), 0) << decode.err;
        EXPECT_EQ(decode.out, "");
    }

    /* Text that is not UTF-8 is repaired by the loader, not refused. */
    file = good;
    // The first byte of the first string becomes 0xFF, which never appears in UTF-8. The file is
    // still accepted with unchanged counts.
    file[u32(good, stringTable)] = static_cast<char>(0xFF);
    const std::string repaired = directory.file("repaired.tsf");
    writeFile(repaired, sealed(file));
    const ToolRun repairedCheck = runTool({"spec", "check", repaired});
    EXPECT_EQ(repairedCheck.status, 0) << repairedCheck.err;
    EXPECT_EQ(repairedCheck.out,
              repaired + ": ok: 4 units, 3 devices, 3 packets, 4 fields, 11 parts\n");
}

namespace {

/* The text of the first boiler status's flow temperature in the sample, in tenths of a degree. */
std::string firstFlowTemperature(const tarntraffic::Capture &capture) {
    // Takes the first header from source 0x0010 with command 0x0100. Its bytes 0 and 1 are read as
    // a little-endian signed 16-bit count of tenths: 0xD2 0x00 is 210, shown "21.0", and 0xFF 0xFF
    // is -1, shown "-0.1". Returns empty when no such header exists.
    for (const tarntraffic::ExpectedHeader &header : capture.headers) {
        if (header.source != 0x0010 || header.command != 0x0100) continue;
        const int16_t tenths = static_cast<int16_t>(header.frameData[0] | header.frameData[1] << 8);
        char text[32];
        std::snprintf(text, sizeof text, "%.1f", tenths / 10.0);
        return text;
    }
    return "";
}

} // namespace

TEST(RivarudazoSpecTool, DecodeShowsFieldValuesInTheUsersLanguage) {
    // The library is initialized before the generator is used.
    KovInitialize();
    // The generated capture must match SAMPLE_CAPTURE, because its flow value is searched for in
    // the decoded sample.
    const tarntraffic::Capture capture = tarntraffic::generate(180.0, 1);
    const std::string flow = firstFlowTemperature(capture);
    ASSERT_FALSE(flow.empty());
    struct Case {
        std::vector<std::string> options;
        std::string locale;
        std::string description, field;
    };
    // The language comes from --lang or, without it, from the locale: de_DE.UTF-8 gives German and
    // "C" gives English.
    const Case cases[] = {
        {{"--lang", "en"}, "", "Boiler controller => Room display", "Flow temperature: "},
        {{"--lang", "de"}, "", "Kesselregler => Raumbediengerät", "Vorlauftemperatur: "},
        {{"--lang", "fr"},
         "",
         "Régulateur de chaudière => Commande d'ambiance",
         "Température de départ: "},
        {{}, "de_DE.UTF-8", "Kesselregler => Raumbediengerät", "Vorlauftemperatur: "},
        {{}, "C", "Boiler controller => Room display", "Flow temperature: "},
    };
    for (const Case &c : cases) {
        std::vector<std::string> arguments = {"decode", SAMPLE_CAPTURE, "--spec", SAMPLE_SPEC};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const ToolRun run = runTool(arguments, c.locale);
        EXPECT_EQ(run.status, 0) << run.err;
        // The description sits under the packet with four spaces and "Tarn 0: ". Each field
        // follows with six spaces, then its name, value and " °C".
        EXPECT_NE(
            run.out.find("\n    Tarn 0: " + c.description + "\n      " + c.field + flow + " °C\n"),
            std::string::npos)
            << c.field << flow << "\n"
            << run.out.substr(0, 1000);
    }
}

// Counts the lines decode prints: one per header, one for the closing summary, and for each
// packet-version header a description plus one line per field.
TEST(RivarudazoSpecTool, OnlyPacketsTheSpecificationKnowsGetFieldLines) {
    KovInitialize();
    const tarntraffic::Capture capture = tarntraffic::generate(180.0, 1);
    /* Lines under each packet of the sample: the description and one per field. */
    size_t described = 0;
    for (const tarntraffic::ExpectedHeader &header : capture.headers) {
        if (header.version != kKovTarnHeaderVersionPacket) continue;
        // Solar sources are those equal to 0x7E10 under mask 0xFFF0, i.e. 0x7E10 to 0x7E1F.
        const bool solar = (header.source & 0xFFF0) == 0x7E10;
        // Fields per known packet: command 0x0107 has none, 0x0101 has 6, solar packets 13 and the
        // rest 10. A solar packet with command 0x0100 thus adds 14 lines.
        described += 1 + (header.command == 0x0107   ? 0
                          : header.command == 0x0101 ? 6
                          : solar                    ? 13
                                                     : 10);
    }
    const ToolRun run = runTool({"decode", SAMPLE_CAPTURE, "--spec", SAMPLE_SPEC, "--lang", "en"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(countLines(run.out, ""), capture.headers.size() + described + 1);
    // Every "  packet  " line must be followed by exactly one description line, and every solar
    // pair must get the solar description.
    EXPECT_EQ(countLines(run.out, "    Tarn 0: "), countLines(run.out, "  packet  "));
    EXPECT_EQ(countLines(run.out, "Solar controller 1 => Room display"),
              countLines(run.out, "0x7E11 -> 0x0015"));

    // A specification that knows none of the sample's packets adds no lines: headers plus the
    // summary.
    ScratchDirectory directory;
    writeFile(directory.file("other.json"),
              R"({"packets": [{"destinationAddress": 1, "sourceAddress": 2, "command": 3}]})");
    ASSERT_EQ(runTool({"spec", "compile", directory.file("other.json"), "-o",
                       directory.file("other.tsf")})
                  .status,
              0);
    const ToolRun unknown =
        runTool({"decode", SAMPLE_CAPTURE, "--spec", directory.file("other.tsf")});
    EXPECT_EQ(unknown.status, 0) << unknown.err;
    EXPECT_EQ(countLines(unknown.out, ""), capture.headers.size() + 1);
}

// Records the sample in 60 s sets and replays with a German specification. Descriptions sit six
// spaces deep, one level under each recorded packet.
TEST(RivarudazoSpecTool, ReplayShowsFieldValuesUnderEachRecordedPacket) {
    ScratchDirectory directory;
    const std::string recording = directory.file("sample.rec");
    ASSERT_EQ(runTool({"decode", SAMPLE_CAPTURE, "--record", recording, "--interval", "60"}).status,
              0);
    const ToolRun replay = runTool({"replay", recording, "--spec", SAMPLE_SPEC, "--lang", "de"});
    EXPECT_EQ(replay.status, 0) << replay.err;
    /* Each set holds the latest packet of each kind, all four known to the specification. */
    EXPECT_GT(countLines(replay.out, "  packet  "), 0u);
    EXPECT_EQ(countLines(replay.out, "      Tarn 0: "), countLines(replay.out, "  packet  "));
    // Shows a German field name of the solar controller's packet, in place under its description
    // line.
    EXPECT_NE(replay.out.find("\n      Tarn 0: Solarregler 1\n        Wärmemenge gesamt: "),
              std::string::npos)
        << replay.out.substr(0, 1500);
}

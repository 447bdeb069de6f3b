/*
 * The specification compiler and its companions in the tool, run as a user would run them.
 */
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
    // mkdtemp replaces the six X's in place to create a unique directory, and path_ keeps the
    // resulting name.
    ScratchDirectory() {
        char name[] = "/tmp/rivarudazo-specXXXXXX";
        path_ = mkdtemp(name);
    }
    // Removes each name that names() lists, then the directory itself.
    ~ScratchDirectory() {
        for (const std::string &name : names())
            unlink((path_ + "/" + name).c_str());
        rmdir(path_.c_str());
    }
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;

    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Skips every name that starts with '.', which drops "." and "..". The order is whatever
    // readdir gives, unsorted.
    std::vector<std::string> names() const {
        std::vector<std::string> result;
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

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string readFile(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// The temporary stream truncates the file, writes the contents, and closes the file at the end of
// the statement.
void writeFile(const std::string &path, const std::string &contents) {
    std::ofstream(path, std::ios::binary) << contents;
}

/* A packet around one field, for mistakes inside fields. */
std::string withField(const std::string &field) {
    // Builds a valid units list with unit 62 "degC" and one packet, and places field inside
    // "fields". Each error path then starts at packets[0].fields and unit lookups have something
    // to match.
    return R"({"units": [{"unit": 62, "code": "degC"}], "packets": [{"destinationAddress": 16,
        "sourceAddress": 21, "command": 256, "fields": [)" +
           field + "]}]}";
}

} // namespace

// Each case writes its source next to an output that already exists. A failed compile must exit 1,
// write one line of stderr that starts with the source path and the message, leave the old output
// byte for byte, and leave no extra file in the directory.
TEST(RivarudazoSpecTool, SourceMistakesNameTheirPlaceAndWriteNothing) {
    struct Case {
        std::string source;
        std::string message; /* after "rivarudazo: SOURCE: " */
    };
    // Messages give the JSON path to the faulty value, such as units[1].unit, and the allowed
    // integer range for that field. Out-of-range values are tried both as numbers and as hex text.
    const Case cases[] = {
        {"[1", "parse error at line 1, column 3: syntax error"},
        {"[]", "expected an object"},
        {R"({"unitz": []})", "unitz: unknown key (expected one of units, devices, packets)"},
        {R"({"units": {}})", "units: expected an array"},
        {R"({"units": [{"unit": 62, "unit": 3}]})", "units[0].unit: repeated key"},
        {R"({"units": [{"unit": 1}, {"family": 0}]})", "units[1].unit: missing"},
        {R"({"units": [{"unit": 2147483648}]})",
         "units[0].unit: expected an integer from -2147483648 to 2147483647"},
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
         "packets[0].fields[0].precision: expected an integer from 0 to 2147483647"},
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
    };
    for (const Case &c : cases) {
        ScratchDirectory directory;
        const std::string source = directory.file("source.json");
        const std::string output = directory.file("out.tsf");
        writeFile(source, c.source);
        writeFile(output, "the previous file");
        const ToolRun run = runTool({"spec", "compile", source, "-o", output});
        const std::string expected = "rivarudazo: " + source + ": " + c.message;
        EXPECT_EQ(run.status, 1) << c.source;
        // Compared as a prefix, so text after the expected message is allowed.
        EXPECT_EQ(run.err.compare(0, expected.size(), expected), 0) << c.source << "\n" << run.err;
        EXPECT_EQ(countLines(run.err, ""), 1u) << run.err;
        EXPECT_EQ(readFile(output), "the previous file") << c.source;
        // Only source.json and out.tsf may remain, so any temporary file the compiler made must be
        // gone.
        EXPECT_EQ(directory.names().size(), 2u) << c.source;
    }
}

TEST(RivarudazoSpecTool, BadInvocationsFailWithOneClearLine) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    // Usage mistakes exit with status 2 and an unreadable source with status 1. Each message is
    // matched as a prefix of stderr.
    const Case cases[] = {
        {{"spec"}, 2, "rivarudazo: spec needs a command"},
        {{"spec", "frobnicate"}, 2, "rivarudazo: unknown spec command frobnicate\n"},
        {{"spec", "compile", "source.json"}, 2, "rivarudazo: spec compile needs -o FILE\n"},
        {{"spec", "compile", "-o", "out.tsf"}, 2, "rivarudazo: spec compile needs a source\n"},
        {{"spec", "compile", "/nonexistent/source.json", "-o", "/tmp/out.tsf"},
         1,
         "rivarudazo: cannot read /nonexistent/source.json: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        const ToolRun run = runTool(c.arguments);
        EXPECT_EQ(run.status, c.status) << c.arguments.back();
        EXPECT_EQ(run.err.compare(0, c.message.size(), c.message), 0) << run.err;
        // stderr must hold exactly one line starting with "rivarudazo:".
        EXPECT_EQ(countLines(run.err, "rivarudazo:"), 1u) << run.err;
    }
}

// Compiling the sample source must reproduce the reference SAMPLE_SPEC file exactly.
TEST(RivarudazoSpecTool, CompileWritesAFileThatReplacesTheOldOne) {
    ScratchDirectory directory;
    const std::string output = directory.file("sample.tsf");
    writeFile(output, "the previous file");
    const ToolRun run = runTool({"spec", "compile", SAMPLE_SPEC_SOURCE, "-o", output});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(readFile(output), readFile(SAMPLE_SPEC));
    // After replacing the old file the directory holds only sample.tsf, with no temporary file
    // beside it.
    EXPECT_EQ(directory.names(), std::vector<std::string>{"sample.tsf"});
}

/*
 * The command-line tool, run as a user would run it.
 */
#include "TarnTraffic.h"
#include "TestSupport.h"
#include "ToolRun.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using testsupport::countLines;
using testsupport::runTool;
using testsupport::ToolRun;

// Usage errors (no command, an unknown command or option, a zero interval, replay without files)
// must exit with 2, and inputs that cannot be opened or connected exit with 1. In every case
// exactly one line starting "rivarudazo:" goes to stderr.
TEST(RivarudazoTool, BadInvocationsFailWithOneClearLine) {
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{}, 2, "rivarudazo: missing command\n"},
        {{"frobnicate"}, 2, "rivarudazo: unknown command frobnicate\n"},
        {{"decode", "--bogus"}, 2, "rivarudazo: unknown option --bogus\n"},
        {{"decode", "--interval", "0"},
         2,
         "rivarudazo: --interval needs a positive number of seconds\n"},
        {{"decode", "/nonexistent/capture"},
         1,
         "rivarudazo: cannot open /nonexistent/capture: No such file or directory\n"},
        {{"decode", "/dev/ttyNoSuchLine"},
         1,
         "rivarudazo: cannot open serial device /dev/ttyNoSuchLine: No such file or directory\n"},
        {{"decode", "tcp:127.0.0.1:1"},
         1,
         "rivarudazo: cannot connect to 127.0.0.1:1: Connection refused\n"},
        {{"decode", "tcp:nohostport"},
         1,
         "rivarudazo: cannot connect to nohostport: expected tcp:HOST:PORT\n"},
        {{"replay"}, 2, "rivarudazo: replay needs at least one file\n"},
        {{"replay", "/nonexistent/recording"},
         1,
         "rivarudazo: cannot open /nonexistent/recording: No such file or directory\n"},
    };
    for (const Case &c : cases) {
        const ToolRun run = runTool(c.arguments);
        std::string shown;
        // The arguments are joined so that a failing expectation names the invocation that caused
        // it.
        for (const std::string &a : c.arguments)
            shown += a + " ";
        EXPECT_EQ(run.status, c.status) << shown;
        // A prefix match: stderr must start with the expected message, and the count on the next
        // line keeps it to a single diagnostic.
        EXPECT_EQ(run.err.compare(0, c.message.size(), c.message), 0) << shown << "\n" << run.err;
        EXPECT_EQ(countLines(run.err, "rivarudazo:"), 1u) << shown;
    }
}

// Each command must answer --help with status 0 and a usage line that names the command itself.
TEST(RivarudazoTool, HelpForEachCommand) {
    for (const char *command : {"decode", "replay", "spec"}) {
        const ToolRun run = runTool({command, "--help"});
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find(std::string("usage: rivarudazo ") + command), std::string::npos);
    }
}

// A generated capture is written to a temporary file and decoded while the tool records it in
// 10-second sets. The recording is then replayed, so the decoder's output and the replayed
// recording are both checked against what the generator reports.
TEST(RivarudazoTool, DecodesACaptureRecordsItAndReplaysTheRecording) {
    KovInitialize();
    const tarntraffic::Capture capture = tarntraffic::generate(35.0, 3);
    char captureName[] = "/tmp/rivarudazo-captureXXXXXX";
    const int descriptor = mkstemp(captureName);
    ASSERT_EQ(write(descriptor, capture.bytes.data(), capture.bytes.size()),
              static_cast<ssize_t>(capture.bytes.size()));
    close(descriptor);
    const std::string recording = std::string(captureName) + ".rec";

    const ToolRun decode =
        runTool({"decode", captureName, "--record", recording, "--interval", "10"});
    EXPECT_EQ(decode.status, 0) << decode.err;
    // Every decoded header prints one line containing either "  packet  " or "  datagram  ", so
    // together they must equal the generator's header count.
    EXPECT_EQ(countLines(decode.out, "  packet  ") + countLines(decode.out, "  datagram  "),
              capture.headers.size());
    char counters[200];
    // The closing counters line is rebuilt from the generator's own totals, so byte, header and
    // error counts must all match exactly.
    snprintf(counters, sizeof counters,
             "bytes %zu  headers %zu  crc errors %u  msb errors %u  junk errors %u\n",
             capture.bytes.size(), capture.headers.size(), capture.crcErrors, capture.msbErrors,
             capture.junkErrors);
    EXPECT_NE(decode.out.find(counters), std::string::npos)
        << decode.out.substr(decode.out.size() - 200);

    const ToolRun replay = runTool({"replay", recording});
    EXPECT_EQ(replay.status, 0) << replay.err;
    /* 35 seconds of line time in sets of 10 seconds. */
    EXPECT_EQ(countLines(replay.out, "header set "), 4u) << replay.out.substr(0, 500);
    // The replay summary must agree with the four "header set " lines counted above.
    EXPECT_NE(replay.out.find("header sets 4  headers "), std::string::npos);
    unlink(captureName);
    unlink(recording.c_str());
}

// The bundled sample must equal, byte for byte, what generate(180.0, 1) makes now, so any change
// to the generator shows up here. The failure message gives the command that rebuilds the file.
TEST(RivarudazoTool, BundledSampleIsWhatTheGeneratorMakes) {
    KovInitialize();
    std::ifstream file(SAMPLE_CAPTURE, std::ios::binary);
    const std::vector<uint8_t> bundled((std::istreambuf_iterator<char>(file)),
                                       std::istreambuf_iterator<char>());
    const tarntraffic::Capture capture = tarntraffic::generate(180.0, 1);
    EXPECT_EQ(bundled, capture.bytes)
        << "regenerate it with: tarn-sample " SAMPLE_CAPTURE " --seconds 180 --seed 1";
    // Pins the header count of that sample as well as its bytes.
    EXPECT_EQ(capture.headers.size(), 4870u);
}

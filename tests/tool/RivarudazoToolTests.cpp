/*
 * The command-line tool, run as a user would run it.
 */
#include "TarnTraffic.h"
#include "TempFiles.h"
#include "TestSupport.h"
#include "ToolRun.h"

#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

using testsupport::countLines;
using testsupport::runTool;
using testsupport::TempDirectory;
using testsupport::ToolRun;

// Each case lists arguments, the exit status and the standard error expected. Status 2 marks a
// command line that is wrong in itself, and status 1 an input that cannot be opened or reached.
// The [::1]:1 case ends its message right after the address, so the text of the connection failure
// is left out of the expected line.
TEST(RivarudazoTool, BadInvocationsFailWithOneClearLine) {
    const testsupport::OneLineError cases[] = {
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
        /* An address without a port is a wrong command line, found before any connecting
         * or loading. */
        {{"decode", "tcp:nohostport", "--spec", "/nonexistent/spec.tsf"},
         2,
         "rivarudazo: tcp:nohostport: no port (tcp:HOST:PORT)\n"},
        {{"decode", "tcp:localhost:"}, 2, "rivarudazo: tcp:localhost:: no port (tcp:HOST:PORT)\n"},
        {{"decode", "tcp::5000"}, 2, "rivarudazo: tcp::5000: no host (tcp:HOST:PORT)\n"},
        {{"decode", "tcp:[::1]"}, 2, "rivarudazo: tcp:[::1]: no port (tcp:HOST:PORT)\n"},
        {{"decode", "tcp:::1"},
         2,
         "rivarudazo: tcp:::1: an IPv6 address goes in brackets (tcp:[ADDRESS]:PORT)\n"},
        {{"decode", "tcp:localhost:http"},
         2,
         "rivarudazo: tcp:localhost:http: the port must be a number from 1 to 65535\n"},
        {{"decode", "tcp:localhost:65536"},
         2,
         "rivarudazo: tcp:localhost:65536: the port must be a number from 1 to 65535\n"},
        {{"decode", "tcp:[::1]:1"}, 1, "rivarudazo: cannot connect to [::1]:1: "},
        {{"replay"}, 2, "rivarudazo: replay needs at least one file\n"},
        {{"replay", "/nonexistent/recording"},
         1,
         "rivarudazo: cannot open /nonexistent/recording: No such file or directory\n"},
    };
    // The cases are independent, and each goes through the shared helper in turn.
    for (const testsupport::OneLineError &c : cases)
        testsupport::expectOneLineError(c);
}

/* An input given to the command that does not read its kind says what it is instead of giving
 * nothing. */
TEST(RivarudazoTool, MixedUpInputsSayWhatTheyLookLike) {
    TempDirectory directory;
    const std::string recording = directory.path() + "/sample.rec";
    // A genuine recording is made first from the bundled capture, so the later cases have a real
    // recording to hand to decode, plot and replay.
    ASSERT_EQ(runTool({"decode", SAMPLE_CAPTURE, "--record", recording}).status, 0);
    std::ifstream file(recording, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)),
                               std::istreambuf_iterator<char>());
    // Four stray bytes go before the recording's own bytes. The noisy case expects the same "looks
    // like a recording" message as the clean file, so leading noise must not hide what the file
    // is.
    bytes.insert(bytes.begin(), {0x01, 0xA5, 0x55, 0x7F});
    const std::string noisy = directory.write("noisy.rec", bytes);
    // The helper turns a string's characters into the byte vector that directory.write takes.
    const auto text = [&](const std::string &name, const std::string &content) {
        return directory.write(name, std::vector<uint8_t>(content.begin(), content.end()));
    };
    const std::string empty = text("empty", "");
    const std::string words = text("words.txt", "neither bus bytes nor records\n");
    // Leading spaces, CR LF and a tab come before the brace, and the cases still expect this file
    // to be named a specification source, just like SAMPLE_SPEC_SOURCE.
    const std::string source = text("indented.json", " \r\n\t {\"units\": []}");
    const std::string spec = SAMPLE_SPEC_SOURCE;
    const std::string svg = directory.path() + "/out.svg";
    // This is the shared tail of the message for a specification source given where something else
    // was wanted, as seen in decode, replay, plot, spec dump and spec check.
    const std::string compile = " is a specification source: compile it with rivarudazo spec "
                                "compile\n";
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message; /* the whole of standard error */
    };
    // In the second case the expected standard error holds the mix-up line and then a summary of
    // 19 header sets and 110 headers. The first recording is therefore shown, while the third
    // argument adds nothing. The last three cases expect status 0 and an empty standard error.
    const Case cases[] = {
        {{"replay", SAMPLE_CAPTURE},
         1,
         "rivarudazo: " SAMPLE_CAPTURE " looks like bus bytes: use decode\n"},
        /* The files before it are shown; the mix-up ends the run. */
        {{"replay", "-f", "csv", recording, SAMPLE_CAPTURE, recording},
         1,
         "rivarudazo: " SAMPLE_CAPTURE
         " looks like bus bytes: use decode\nrivarudazo: header sets 19  headers 110\n"},
        {{"replay", words},
         1,
         "rivarudazo: " + words + " holds no records: it is not a recording\n"},
        {{"decode", recording},
         1,
         "rivarudazo: " + recording + " looks like a recording: use replay\n"},
        {{"decode", noisy}, 1, "rivarudazo: " + noisy + " looks like a recording: use replay\n"},
        {{"decode", SAMPLE_CAPTURE, "--spec", spec}, 1, "rivarudazo: " + spec + compile},
        {{"replay", recording, "--spec", source}, 1, "rivarudazo: " + source + compile},
        {{"plot", recording, "--spec", spec, "--field", "flow", "-o", svg},
         1,
         "rivarudazo: " + spec + compile},
        {{"spec", "dump", spec}, 1, "rivarudazo: " + spec + compile},
        {{"spec", "check", source}, 1, "rivarudazo: " + source + compile},
        /* Nothing to read is no mix-up. */
        {{"replay", empty}, 0, ""},
        {{"decode", empty}, 0, ""},
        {{"decode", words}, 0, ""},
    };
    for (const Case &c : cases) {
        const ToolRun run = runTool(c.arguments);
        // The arguments are joined with spaces, so a failed expectation names the case it came
        // from.
        std::string shown;
        for (const std::string &a : c.arguments)
            shown += a + " ";
        EXPECT_EQ(run.status, c.status) << shown;
        EXPECT_EQ(run.err, c.message) << shown;
    }
}

TEST(RivarudazoTool, HelpForEachCommand) {
    // Only status 0 and a "usage: rivarudazo COMMAND" line on standard output are checked, not the
    // rest of the help text.
    for (const char *command : {"decode", "replay", "spec"}) {
        const ToolRun run = runTool({command, "--help"});
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find(std::string("usage: rivarudazo ") + command), std::string::npos);
    }
}

TEST(RivarudazoTool, DecodesACaptureRecordsItAndReplaysTheRecording) {
    KovInitialize();
    // By the regenerate hint further down, the arguments are seconds of line time and a seed: here
    // 35 seconds with seed 3.
    const tarntraffic::Capture capture = tarntraffic::generate(35.0, 3);
    // mkstemp rewrites the XXXXXX in place, so captureName holds the real path afterwards. The
    // recording path is that path with ".rec" appended.
    char captureName[] = "/tmp/rivarudazo-captureXXXXXX";
    const int descriptor = mkstemp(captureName);
    // The whole capture must go out in one write, and a short write stops the test.
    ASSERT_EQ(write(descriptor, capture.bytes.data(), capture.bytes.size()),
              static_cast<ssize_t>(capture.bytes.size()));
    close(descriptor);
    const std::string recording = std::string(captureName) + ".rec";

    const ToolRun decode =
        runTool({"decode", captureName, "--record", recording, "--interval", "10"});
    EXPECT_EQ(decode.status, 0) << decode.err;
    // Every header the generator produced must show up as exactly one packet or datagram line.
    EXPECT_EQ(countLines(decode.out, "  packet  ") + countLines(decode.out, "  datagram  "),
              capture.headers.size());
    char counters[200];
    // The counters line must appear verbatim, so its spacing and order must match the tool's
    // output exactly.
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
    // 35 seconds in 10-second sets gives 4 sets: 0–10, 10–20, 20–30 and a last set of 5 seconds.
    EXPECT_NE(replay.out.find("header sets 4  headers "), std::string::npos);
    // The temporary files are removed only here. An ASSERT failure above returns early and leaves
    // the capture file behind.
    unlink(captureName);
    unlink(recording.c_str());
}

TEST(RivarudazoTool, BundledSampleIsWhatTheGeneratorMakes) {
    KovInitialize();
    std::ifstream file(SAMPLE_CAPTURE, std::ios::binary);
    const std::vector<uint8_t> bundled((std::istreambuf_iterator<char>(file)),
                                       std::istreambuf_iterator<char>());
    const tarntraffic::Capture capture = tarntraffic::generate(180.0, 1);
    // The bundled file must equal, byte for byte, the generator's output for 180 seconds with seed
    // 1. Any change to the generator shows up here, and the message gives the command that remakes
    // the file.
    EXPECT_EQ(bundled, capture.bytes)
        << "regenerate it with: tarn-sample " SAMPLE_CAPTURE " --seconds 180 --seed 1";
    // The header count is pinned as well, so a change in what the generator produces is caught
    // even if the bytes were regenerated.
    EXPECT_EQ(capture.headers.size(), 4870u);
}

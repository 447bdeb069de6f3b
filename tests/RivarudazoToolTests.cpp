/*
 * The command-line tool, run as a user would run it.
 */
#include "TarnTraffic.h"
#include "TestSupport.h"

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct ToolRun {
    int status = -1;
    std::string out, err;
};

std::string slurp(int descriptor) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(descriptor, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(descriptor);
    return text;
}

/* Runs the tool with arguments; stdout and stderr go to files so that neither pipe can fill. */
ToolRun runTool(const std::vector<std::string> &arguments) {
    char outName[] = "/tmp/rivarudazo-outXXXXXX", errName[] = "/tmp/rivarudazo-errXXXXXX";
    const int out = mkostemp(outName, O_CLOEXEC), err = mkostemp(errName, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char *> argv = {const_cast<char *>(RIVARUDAZO_TOOL)};
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ToolRun run;
    pid_t pid;
    if (posix_spawn(&pid, RIVARUDAZO_TOOL, &actions, nullptr, argv.data(), environ) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    lseek(out, 0, SEEK_SET);
    lseek(err, 0, SEEK_SET);
    run.out = slurp(out);
    run.err = slurp(err);
    unlink(outName);
    unlink(errName);
    return run;
}

size_t countLines(const std::string &text, const std::string &containing) {
    size_t count = 0, start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.compare(start, end - start, containing, 0, containing.size()) == 0 ||
            text.substr(start, end - start).find(containing) != std::string::npos)
            count++;
        start = end + 1;
    }
    return count;
}

} // namespace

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
        for (const std::string &a : c.arguments)
            shown += a + " ";
        EXPECT_EQ(run.status, c.status) << shown;
        EXPECT_EQ(run.err.compare(0, c.message.size(), c.message), 0) << shown << "\n" << run.err;
        EXPECT_EQ(countLines(run.err, "rivarudazo:"), 1u) << shown;
    }
}

TEST(RivarudazoTool, HelpForEachCommand) {
    for (const char *command : {"decode", "replay"}) {
        const ToolRun run = runTool({command, "--help"});
        EXPECT_EQ(run.status, 0);
        EXPECT_NE(run.out.find(std::string("usage: rivarudazo ") + command), std::string::npos);
    }
}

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
    EXPECT_EQ(countLines(decode.out, "  packet  ") + countLines(decode.out, "  datagram  "),
              capture.headers.size());
    char counters[200];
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
    EXPECT_NE(replay.out.find("header sets 4  headers "), std::string::npos);
    unlink(captureName);
    unlink(recording.c_str());
}

TEST(RivarudazoTool, BundledSampleIsWhatTheGeneratorMakes) {
    KovInitialize();
    std::ifstream file(SAMPLE_CAPTURE, std::ios::binary);
    const std::vector<uint8_t> bundled((std::istreambuf_iterator<char>(file)),
                                       std::istreambuf_iterator<char>());
    const tarntraffic::Capture capture = tarntraffic::generate(180.0, 1);
    EXPECT_EQ(bundled, capture.bytes) << "regenerate it with: tarn-sample " SAMPLE_CAPTURE
                                         " --seconds 180 --seed 1";
    EXPECT_EQ(capture.headers.size(), 4870u);
}

/*
 * rivarudazo stats, run as a user would run it, over the bundled sample and recordings made from
 * it; and the progress line it shows on a terminal.
 */
#include "Progress.h"

#include "TempFiles.h"
#include "RecordingBytes.h"
#include "TestSupport.h"
#include "ToolRun.h"

#include <RivArudazo.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <random>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using testsupport::readBytes;
using testsupport::countLines;
using testsupport::runTool;
using testsupport::TempDirectory;
using testsupport::ToolRun;

namespace {

/* The number after prefix on the first line that starts with it; -1 when there is none. */
long long numberAfter(const std::string &text, const std::string &prefix) {
    const size_t at = text.find("\n" + prefix);
    const size_t start = text.compare(0, prefix.size(), prefix) == 0 ? 0
                         : at == std::string::npos                   ? std::string::npos
                                                                     : at + 1;
    if (start == std::string::npos) return -1;
    return std::strtoll(text.c_str() + start + prefix.size(), nullptr, 10);
}

struct PairRow {
    std::string source, destination, command, kind;
    unsigned long headers = 0;
};

/* The rows of the table of device pairs: lines "  0xSSSS -> 0xDDDD  0xCCCC  kind  headers ...". */
std::vector<PairRow> pairRows(const std::string &text) {
    std::vector<PairRow> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (line.compare(0, 4, "  0x") != 0) continue;
        std::istringstream words(line);
        PairRow row;
        std::string arrow;
        words >> row.source >> arrow >> row.destination >> row.command >> row.kind >> row.headers;
        rows.push_back(row);
    }
    return rows;
}

unsigned long sumOfHeaders(const std::vector<PairRow> &rows) {
    unsigned long sum = 0;
    for (const PairRow &row : rows)
        sum += row.headers;
    return sum;
}

/* 2026-12-03 in the runtime's absolute time. */
constexpr double kDecember2026 = 818000000.0;

/* A recording of one set per time (seconds after origin), each holding one packet. */
std::vector<uint8_t> recordingWithSetsAt(const std::vector<double> &seconds,
                                         double origin = kDecember2026) {
    std::vector<uint8_t> bytes;
    for (double s : seconds) {
        KovTarnPacketRef packet = testsupport::makePacket(0x0010, 0x0015, 0x0100, origin + s - 1.0);
        testsupport::appendHeaderSet(bytes, origin + s, {packet});
        ZelRelease(packet);
    }
    return bytes;
}

/* The bundled sample decoded once, recorded in sets of 30 seconds, and replayed. */
class RivarudazoStats : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        KovInitialize();
        directory_ = new TempDirectory;
        recording_ = new std::string(directory_->path() + "/sample.rec");
        decode_ = new ToolRun(
            runTool({"decode", SAMPLE_CAPTURE, "--record", *recording_, "--interval", "30"}));
        replay_ = new ToolRun(runTool({"replay", *recording_}));
    }
    static void TearDownTestSuite() {
        delete replay_;
        delete decode_;
        delete recording_;
        delete directory_;
    }
    void SetUp() override {
        ASSERT_EQ(decode_->status, 0) << decode_->err;
        ASSERT_EQ(replay_->status, 0) << replay_->err;
    }

    static TempDirectory *directory_;
    static std::string *recording_;
    static ToolRun *decode_, *replay_;
};

TempDirectory *RivarudazoStats::directory_ = nullptr;
std::string *RivarudazoStats::recording_ = nullptr;
ToolRun *RivarudazoStats::decode_ = nullptr;
ToolRun *RivarudazoStats::replay_ = nullptr;

} // namespace

TEST_F(RivarudazoStats, BadInvocationsFailWithOneClearLine) {
    const std::string directory = directory_->path();
    const std::string capture = SAMPLE_CAPTURE;
    const testsupport::OneLineError cases[] = {
        {{"stats"}, 2, "rivarudazo: stats needs at least one input\n"},
        {{"stats", "--bogus", capture}, 2, "rivarudazo: unknown option --bogus\n"},
        {{"stats", "-x", capture}, 2, "rivarudazo: unknown option -x\n"},
        {{"stats", "-r", "--bytes", capture},
         2,
         "rivarudazo: --recordings and --bytes exclude each other\n"},
        {{"stats", *recording_, capture},
         2,
         "rivarudazo: " + capture + " looks like bus bytes but " + *recording_ +
             " like a recording: say --recordings or --bytes\n"},
        {{"stats", "/nonexistent/capture"},
         1,
         "rivarudazo: cannot open /nonexistent/capture: No such file or directory\n"},
        {{"stats", capture, directory},
         1,
         "rivarudazo: cannot read " + directory + ": Is a directory\n"},
        /* After "--" an option-like name is an input like any other. */
        {{"stats", "--", "--bytes"},
         1,
         "rivarudazo: cannot open --bytes: No such file or directory\n"},
    };
    for (const testsupport::OneLineError &c : cases)
        testsupport::expectOneLineError(c);
    const ToolRun help = runTool({"stats", "--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: rivarudazo stats", 0), 0u) << help.out;
}

TEST_F(RivarudazoStats, CaptureCountsAgreeWithDecode) {
    /* decode's last line: "bytes B  headers H  crc errors C  msb errors M  junk errors J". */
    const std::string &decoded = decode_->out;
    const std::string last = decoded.substr(decoded.rfind("bytes "));
    const long long bytes = numberAfter(last, "bytes ");
    const long long headers = std::strtoll(last.c_str() + last.find("headers ") + 8, nullptr, 10);
    const auto counter = [&](const std::string &name) {
        return std::strtoll(last.c_str() + last.find(name + " errors ") + name.size() + 8, nullptr,
                            10);
    };
    ASSERT_EQ(headers, 4870);

    for (const std::vector<std::string> &arguments :
         {std::vector<std::string>{"stats", SAMPLE_CAPTURE},
          std::vector<std::string>{"stats", "--bytes", "--", SAMPLE_CAPTURE}}) {
        const ToolRun stats = runTool(arguments);
        ASSERT_EQ(stats.status, 0) << stats.err;
        EXPECT_EQ(stats.err, "") << "no progress when standard error is a file";
        EXPECT_EQ(stats.out.rfind("bus bytes: 1 file, " + std::to_string(bytes) + " bytes, ", 0),
                  0u)
            << stats.out;
        EXPECT_EQ(numberAfter(stats.out, "headers: "), headers);
        const std::vector<PairRow> rows = pairRows(stats.out);
        EXPECT_GE(rows.size(), 2u);
        EXPECT_EQ(sumOfHeaders(rows), static_cast<unsigned long>(headers));
        for (const char *name : {"crc", "msb", "junk"}) {
            const long long count = numberAfter(stats.out, std::string("  ") + name + " ");
            EXPECT_EQ(count, counter(name)) << name;
            char rate[64];
            std::snprintf(rate, sizeof rate, "%10lld  %10.2f\n", count,
                          static_cast<double>(count) * 1e6 / static_cast<double>(bytes));
            EXPECT_NE(stats.out.find(rate), std::string::npos) << name << "\n" << stats.out;
        }
    }
    /* Line time, not the clock: the same capture gives the same report. */
    EXPECT_EQ(runTool({"stats", SAMPLE_CAPTURE}).out, runTool({"stats", SAMPLE_CAPTURE}).out);
}

TEST_F(RivarudazoStats, RecordingCountsAgreeWithReplay) {
    /* replay's last line: "header sets S  headers H". */
    const long long sets =
        numberAfter(replay_->out.substr(replay_->out.rfind("header sets ")), "header sets ");
    const std::string &replayed = replay_->out;
    const long long headers =
        std::strtoll(replayed.c_str() + replayed.rfind("  headers ") + 10, nullptr, 10);
    ASSERT_EQ(sets, 7); /* 180 s in sets of 30 s, and the last part set */

    const ToolRun stats = runTool({"stats", *recording_});
    ASSERT_EQ(stats.status, 0) << stats.err;
    EXPECT_EQ(stats.out.rfind("recordings: 1 file, ", 0), 0u) << stats.out;
    EXPECT_EQ(numberAfter(stats.out, "header sets: "), sets);
    EXPECT_EQ(numberAfter(stats.out, "headers: "), headers);
    EXPECT_EQ(sumOfHeaders(pairRows(stats.out)), static_cast<unsigned long>(headers));
    /* From the first set at 30 s of line time to the last, a part set made where the capture's
     * line time ends (180.04 s): never stamped after the moment it was made. */
    EXPECT_NE(stats.out.find(" (150.04"), std::string::npos) << stats.out;
    EXPECT_NE(stats.out.find("usual interval between header sets: 30.000 s (median)\n"),
              std::string::npos);
    EXPECT_NE(stats.out.find("gaps longer than twice that: 0\n"), std::string::npos);

    /* Forced, the same file is bus bytes: line noise and no headers. */
    const ToolRun forced = runTool({"stats", "-b", *recording_});
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(forced.out.rfind("bus bytes: ", 0), 0u) << forced.out;
    EXPECT_EQ(numberAfter(forced.out, "headers: "), 0);
}

TEST_F(RivarudazoStats, GapsLongerThanTwiceTheMedianIntervalAcrossFiles) {
    /* Intervals 10 10 10 20 10 70: the median is 10, so 70 is a gap and 20, exactly twice, is
     * not. The sets are split over two files that read as one series. */
    const std::string first = directory_->write("first.rec", recordingWithSetsAt({0, 10, 20, 30}));
    const std::string second = directory_->write("second.rec", recordingWithSetsAt({50, 60, 130}));
    const ToolRun stats = runTool({"stats", first, second});
    ASSERT_EQ(stats.status, 0) << stats.err;
    EXPECT_EQ(stats.out.rfind("recordings: 2 files, ", 0), 0u) << stats.out;
    EXPECT_EQ(numberAfter(stats.out, "header sets: "), 7);
    EXPECT_NE(stats.out.find(" (130.000 s)\n"), std::string::npos) << stats.out;
    EXPECT_NE(stats.out.find("usual interval between header sets: 10.000 s (median)\n"),
              std::string::npos)
        << stats.out;
    EXPECT_NE(stats.out.find("gaps longer than twice that: 1\n"), std::string::npos) << stats.out;
    EXPECT_EQ(countLines(stats.out, "  gap from "), 1u);
    EXPECT_NE(stats.out.find("\n  gap from 2026-12-03 14:14:20.000 to 2026-12-03 14:15:30.000, "
                             "70.000 s\n"),
              std::string::npos)
        << stats.out;
    const std::vector<PairRow> rows = pairRows(stats.out);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].source + rows[0].destination + rows[0].command + rows[0].kind,
              "0x00100x00150x0100packet");
    EXPECT_EQ(rows[0].headers, 7u);
}

TEST_F(RivarudazoStats, TimesPast2038ComeOutAsTheyWere) {
    /* A 32-bit time_t ends on 2038-01-19; recordings and their times go on. */
    const double leapDay2040 = 1235822400.0; /* 2040-02-29 12:00:00 UTC */
    const std::string path =
        directory_->write("2040.rec", recordingWithSetsAt({0, 10, 20, 90}, leapDay2040));
    const ToolRun stats = runTool({"stats", path});
    ASSERT_EQ(stats.status, 0) << stats.err;
    EXPECT_NE(stats.out.find("\n  gap from 2040-02-29 12:00:20.000 to 2040-02-29 12:01:30.000, "
                             "70.000 s\n"),
              std::string::npos)
        << stats.out;
    const ToolRun replay = runTool({"replay", "-f", "csv", path});
    ASSERT_EQ(replay.status, 0) << replay.err;
    EXPECT_EQ(countLines(replay.out, "2040-02-29T12:01:30.000Z,2040-02-29T12:01:29.000Z,"), 1u)
        << replay.out;
}

TEST_F(RivarudazoStats, TimesShowTheRecordedMillisecondAsReplayDoes) {
    /* Each set is written half a millisecond past the millisecond it should keep, so that the
     * recording holds exactly that millisecond; its header one second before it. */
    struct Case {
        double seconds;
        std::string set, header; /* as stats and replay's text show them */
    };
    const Case cases[] = {
        {0.0005, "2026-12-03 14:13:20.000", "2026-12-03 14:13:19.000"},
        {0.0015, "2026-12-03 14:13:20.001", "2026-12-03 14:13:19.001"},
        {0.0045, "2026-12-03 14:13:20.004", "2026-12-03 14:13:19.004"},
        {0.5535, "2026-12-03 14:13:20.553", "2026-12-03 14:13:19.553"},
        {0.9985, "2026-12-03 14:13:20.998", "2026-12-03 14:13:19.998"},
    };
    for (const Case &c : cases) {
        const std::string path = directory_->write("ms.rec", recordingWithSetsAt({c.seconds}));
        const ToolRun stats = runTool({"stats", path});
        ASSERT_EQ(stats.status, 0) << stats.err;
        EXPECT_NE(stats.out.find("header sets: 1, from " + c.set + " to " + c.set + " (0.000 s)\n"),
                  std::string::npos)
            << c.set << "\n"
            << stats.out;
        EXPECT_NE(stats.out.find("  " + c.header + "  " + c.header + "  -\n"), std::string::npos)
            << c.header << "\n"
            << stats.out;
        const ToolRun replay = runTool({"replay", path});
        ASSERT_EQ(replay.status, 0) << replay.err;
        EXPECT_EQ(replay.out.rfind("header set " + c.set + "  1 headers\n  " + c.header + "  ", 0),
                  0u)
            << replay.out;
    }
}

TEST_F(RivarudazoStats, APipeIsBusBytesAndNeverARecording) {
    const std::vector<uint8_t> recording = readBytes(*recording_);
    for (const char *option : {"", "--recordings"}) {
        int ends[2];
        ASSERT_EQ(pipe(ends), 0);
        ASSERT_EQ(write(ends[1], recording.data(), recording.size()),
                  static_cast<ssize_t>(recording.size()));
        close(ends[1]);
        testsupport::ToolOptions options;
        options.input = ends[0];
        std::vector<std::string> arguments = {"stats", "/dev/stdin"};
        if (*option) arguments.push_back(option);
        const ToolRun run = testsupport::ToolProcess(arguments, options).wait();
        close(ends[0]);
        if (*option) {
            EXPECT_EQ(run.status, 1);
            EXPECT_EQ(run.err, "rivarudazo: cannot read /dev/stdin: a recording must be a regular "
                               "file\n");
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out.rfind(
                          "bus bytes: 1 file, " + std::to_string(recording.size()) + " bytes, ", 0),
                      0u)
                << run.out;
        }
    }
}

TEST_F(RivarudazoStats, DashIsStandardInputAPipeOrAFile) {
    /* The capture through a pipe, and the recording as a file on standard input, report as the
     * same files named on the command line. */
    const std::vector<uint8_t> capture = readBytes(SAMPLE_CAPTURE);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    testsupport::ToolOptions piped;
    piped.input = ends[0];
    testsupport::ToolProcess fromPipe({"stats", "-"}, piped);
    close(ends[0]);
    ASSERT_EQ(write(ends[1], capture.data(), capture.size()), static_cast<ssize_t>(capture.size()));
    close(ends[1]);
    const ToolRun bytes = fromPipe.wait();
    EXPECT_EQ(bytes.status, 0) << bytes.err;
    EXPECT_EQ(bytes.out, runTool({"stats", SAMPLE_CAPTURE}).out);

    testsupport::ToolOptions file;
    file.input = open(recording_->c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file.input, 0);
    const ToolRun recordings = testsupport::ToolProcess({"stats", "-"}, file).wait();
    close(file.input);
    EXPECT_EQ(recordings.status, 0) << recordings.err;
    EXPECT_EQ(recordings.out, runTool({"stats", *recording_}).out);
    EXPECT_EQ(recordings.out.rfind("recordings: 1 file, ", 0), 0u) << recordings.out;
}

TEST_F(RivarudazoStats, CutRecordingAndNoiseStillGiveCounts) {
    /* A recording cut inside a record keeps the sets before the cut. */
    std::vector<uint8_t> recording = readBytes(*recording_);
    recording.resize(recording.size() / 2 + 5);
    const ToolRun cut = runTool({"stats", directory_->write("cut.rec", recording)});
    EXPECT_EQ(cut.status, 0) << cut.err;
    const long long sets = numberAfter(cut.out, "header sets: ");
    EXPECT_GT(sets, 1);
    EXPECT_LT(sets, 7);
    EXPECT_EQ(sumOfHeaders(pairRows(cut.out)),
              static_cast<unsigned long>(numberAfter(cut.out, "headers: ")));

    /* Noise with a little traffic in it: every error counted, and the traffic still found. */
    std::mt19937 random(7);
    std::vector<uint8_t> noisy(20000);
    for (uint8_t &byte : noisy)
        byte = static_cast<uint8_t>(random() & 0xFF);
    noisy[0] = 0x00; /* never a record sync */
    const std::vector<uint8_t> sample = readBytes(SAMPLE_CAPTURE);
    noisy.insert(noisy.end(), sample.begin(), sample.begin() + 20000);
    const ToolRun noise = runTool({"stats", directory_->write("noise.bin", noisy)});
    EXPECT_EQ(noise.status, 0) << noise.err;
    EXPECT_EQ(noise.out.rfind("bus bytes: 1 file, 40000 bytes, ", 0), 0u) << noise.out;
    EXPECT_GT(numberAfter(noise.out, "  msb "), 1000);
    EXPECT_GT(numberAfter(noise.out, "headers: "), 100);
}

namespace {

/* A pseudo-terminal: the tool writes to its slave side, the test reads its master side. */
struct PseudoTerminal {
    int master = -1, slave = -1;
    PseudoTerminal() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
    ~PseudoTerminal() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    /* All the slave side got, once nothing holds it open any more. */
    std::string drain() {
        close(slave);
        slave = -1;
        std::string text;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n > 0)
                text.append(buffer, static_cast<size_t>(n));
            else if (!(n < 0 && errno == EINTR))
                break; /* EIO: the slave side is closed and everything is read */
        }
        return text;
    }
};

} // namespace

namespace {

struct TerminalRun {
    int status = -1;
    std::string shown; /* what the terminal got */
};

/* Runs the tool with standard error on a terminal, and standard output too when asked (else on
 * /dev/null). What goes to the terminal must fit its buffer: it is read once the tool is done. */
TerminalRun runOnTerminal(const std::vector<std::string> &arguments, bool outputOnTerminal) {
    TerminalRun run;
    PseudoTerminal terminal;
    if (terminal.slave < 0) return run;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (outputOnTerminal)
        posix_spawn_file_actions_adddup2(&actions, terminal.slave, STDOUT_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, terminal.slave, STDERR_FILENO);
    std::vector<std::string> command = testsupport::ownProgramCommand(RIVARUDAZO_TOOL, arguments);
    std::vector<char *> argv = testsupport::argumentVector(command);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    if (spawned == 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        run.status = WEXITSTATUS(status);
    run.shown = terminal.drain();
    return run;
}

/* The size as the progress line shows it: "172.8 kB". */
std::string progressSize(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f kB", static_cast<double>(bytes) / 1000.0);
    return text;
}

} // namespace

TEST_F(RivarudazoStats, ProgressOnATerminalOnly) {
    const TerminalRun run = runOnTerminal({"stats", SAMPLE_CAPTURE, *recording_, "--bytes"}, false);
    EXPECT_EQ(run.status, 0);
    /* Both files, all their bytes, on a line that starts with a carriage return and ends with
     * the run (the terminal turns the newline into CR LF). */
    const std::string total = progressSize(172840 + readBytes(*recording_).size());
    const std::string &shown = run.shown;
    ASSERT_FALSE(shown.empty());
    EXPECT_EQ(shown.front(), '\r') << shown;
    EXPECT_NE(shown.find(std::string("\r") + total + " of " + total + "  2 of 2 files  "),
              std::string::npos)
        << shown;
    EXPECT_EQ(shown.find('\n'), shown.size() - 1) << shown;
    EXPECT_EQ(shown.substr(shown.size() - 2), "\r\n") << shown;

    /* The same run with standard error in a file writes nothing there. */
    const ToolRun quiet = runTool({"stats", SAMPLE_CAPTURE, *recording_, "--bytes"});
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
}

TEST_F(RivarudazoStats, ReplayAndDecodeOfAFileShowProgressWhileTheirRowsGoElsewhere) {
    const std::string recordingSize = progressSize(readBytes(*recording_).size());
    const std::string second = directory_->write("second.rec", readBytes(*recording_));
    const std::string twoRecordings = progressSize(2 * readBytes(*recording_).size());
    const struct {
        std::vector<std::string> arguments;
        std::string finalLine; /* after the carriage return */
    } cases[] = {
        {{"replay", *recording_}, recordingSize + " of " + recordingSize + "  "},
        {{"replay", "--format", "csv", *recording_, second},
         twoRecordings + " of " + twoRecordings + "  2 of 2 files  "},
        {{"decode", SAMPLE_CAPTURE}, "172.8 kB of 172.8 kB  "},
    };
    for (const auto &c : cases) {
        const TerminalRun run = runOnTerminal(c.arguments, false);
        EXPECT_EQ(run.status, 0) << c.arguments[0];
        EXPECT_NE(run.shown.find("\r" + c.finalLine), std::string::npos)
            << c.arguments[0] << ": " << run.shown;

        /* Rows on the terminal (none pass this filter) show progress themselves. */
        std::vector<std::string> rowsOnTerminal = c.arguments;
        rowsOnTerminal.insert(rowsOnTerminal.end(), {"--command", "0x7777", "--format", "json"});
        const TerminalRun quiet = runOnTerminal(rowsOnTerminal, true);
        EXPECT_EQ(quiet.status, 0) << c.arguments[0];
        EXPECT_EQ(quiet.shown.find(" of "), std::string::npos) << quiet.shown;
    }
}

TEST(RivarudazoStatsProgress, ShowsAtMostFourTimesASecondWithRateAndTimeLeft) {
    EXPECT_EQ(rivarudazo::Progress::describe(1000000, 4000000, 1, 2, 2.0),
              "1.0 MB of 4.0 MB  1 of 2 files  500.0 kB/s  6 s left");
    EXPECT_EQ(rivarudazo::Progress::describe(0, 2500, 0, 1, 0.0), "0 B of 2.5 kB");
    EXPECT_EQ(rivarudazo::Progress::describe(1000, 7201000, 0, 1, 1.0),
              "1.0 kB of 7.2 MB  1.0 kB/s  2 h 00 min left");

    PseudoTerminal terminal;
    ASSERT_GE(terminal.slave, 0);
    double now = 100.0;
    {
        rivarudazo::Progress progress(4000000, 1, terminal.slave, [&now] { return now; });
        ASSERT_TRUE(progress.active());
        for (int tick = 1; tick <= 20; tick++) { /* ten updates a second for two seconds */
            now += 0.1;
            progress.update(static_cast<uint64_t>(tick) * 100000, 0);
        }
        progress.finish();
        progress.update(4000000, 1); /* after finish: nothing more */
    }
    const std::string shown = terminal.drain();
    /* Every third update passes 0.25 s since the line before (at 0.3, 0.6, ... 1.8 s): six
     * lines, then the last one from finish, ended by the one newline (CR LF on a terminal). */
    size_t lines = 0;
    for (size_t i = 0; i < shown.size(); i++)
        lines += shown[i] == '\r' && (i + 1 == shown.size() || shown[i + 1] != '\n');
    EXPECT_EQ(lines, 7u) << shown;
    EXPECT_EQ(shown.find('\n'), shown.size() - 1) << shown;
    EXPECT_NE(shown.find("\r2.0 MB of 4.0 MB  1.0 MB/s  2 s left\r\n"), std::string::npos) << shown;

    /* Not a terminal: nothing, and no work asked of the caller. */
    char name[] = "/tmp/rivarudazo-progressXXXXXX";
    const int file = mkstemp(name);
    {
        rivarudazo::Progress progress(10, 1, file, [&now] { return now += 1.0; });
        EXPECT_FALSE(progress.active());
        progress.update(10, 1);
        progress.finish();
    }
    EXPECT_EQ(lseek(file, 0, SEEK_END), 0);
    close(file);
    unlink(name);
}

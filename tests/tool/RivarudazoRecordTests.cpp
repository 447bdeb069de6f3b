/*
 * What the tool keeps and what it writes: recordings made while the line is live and stopped by
 * a signal, recordings that exist already, outputs that are devices, pipes and links, and write
 * errors on standard output.
 */
#include "TarnTraffic.h"
#include "TempFiles.h"
#include "TestSupport.h"
#include "ToolRun.h"

#include <KovTarnRecording.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>

using testsupport::readBytes;
using testsupport::countLines;
using testsupport::Owned;
using testsupport::runTool;
using testsupport::TempDirectory;
using testsupport::ToolOptions;
using testsupport::ToolProcess;
using testsupport::ToolRun;

namespace {

/* Each header set of recorded bytes, as the sorted "destination source command" of its headers. */
std::vector<std::vector<std::string>> setsIn(const std::vector<uint8_t> &bytes) {
    std::vector<std::vector<std::string>> sets;
    Owned<ZelDataRef> data(ZelDataCreate(nullptr, bytes.data(), ZelIndex(bytes.size())));
    Owned<ZelReadStreamRef> stream(ZelReadStreamCreateWithData(nullptr, data));
    ZelReadStreamOpen(stream);
    Owned<KovTarnRecordingRef> recording(KovTarnRecordingCreate(nullptr, stream));
    while (Owned<KovTarnHeaderSetRef> set{KovTarnRecordingCreateHeaderSetFromReadData(recording)}) {
        Owned<ZelMutableArrayRef> sorted(KovTarnHeaderSetCopySortedHeaders(set));
        std::vector<std::string> headers;
        for (ZelIndex i = 0; i < ZelArrayGetCount(sorted); i++) {
            KovTarnHeaderRef h = ZelArrayGetValueAtIndex(sorted, i);
            headers.push_back(std::to_string(KovTarnHeaderGetDestinationAddress(h)) + " " +
                              std::to_string(KovTarnHeaderGetSourceAddress(h)) + " " +
                              std::to_string(KovTarnHeaderGetCommand(h)));
        }
        sets.push_back(headers);
    }
    ZelReadStreamClose(stream);
    return sets;
}

std::string keyOf(const tarntraffic::ExpectedHeader &h) {
    return std::to_string(h.destination) + " " + std::to_string(h.source) + " " +
           std::to_string(h.command);
}

/* Waits, without a fixed time, until done() holds; false after a generous deadline. */
template <typename Condition> bool eventually(Condition done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

/* A capture of clean traffic cut into its frames. */
struct Frames {
    std::vector<std::vector<uint8_t>> pieces;
    std::vector<std::string> keys;
};

Frames cleanFrames(double seconds) {
    tarntraffic::NoiseRates none;
    none.junk = none.msb = none.damaged = none.cut = 0.0;
    const tarntraffic::Capture capture = tarntraffic::generate(seconds, 7, none);
    Frames frames;
    /* Clean traffic is one frame after another, each opened by the sync byte 0xAA. */
    for (uint8_t byte : capture.bytes) {
        if (byte == 0xAA) frames.pieces.emplace_back();
        if (!frames.pieces.empty()) frames.pieces.back().push_back(byte);
    }
    for (const tarntraffic::ExpectedHeader &h : capture.headers)
        frames.keys.push_back(keyOf(h));
    return frames;
}

size_t lineCount(const std::string &text) {
    return size_t(std::count(text.begin(), text.end(), '\n'));
}

bool writeAll(int descriptor, const std::vector<uint8_t> &bytes) {
    return write(descriptor, bytes.data(), bytes.size()) == ssize_t(bytes.size());
}

} // namespace

/* A live line (a pipe) stopped by a signal at several moments: every set made before the signal
 * is on disk already, the set in progress follows it, rows are whole lines, the counters are
 * printed and the stop is a success. */
TEST(RivarudazoRecord, ALiveRecordingStoppedByASignalKeepsEverySet) {
    const Frames frames = cleanFrames(30);
    ASSERT_GT(frames.pieces.size(), 40u);
    ASSERT_EQ(frames.pieces.size(), frames.keys.size());
    struct Case {
        int signal;
        size_t setsBefore; /* sets on disk before the signal */
    };
    for (const Case c : {Case{SIGINT, 0}, Case{SIGTERM, 0}, Case{SIGINT, 3}, Case{SIGTERM, 3}}) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + " after " + std::to_string(c.setsBefore) +
                     " sets");
        TempDirectory folder;
        const std::string recording = folder.path() + "/live.tarn";
        int line[2];
        ASSERT_EQ(pipe2(line, O_CLOEXEC), 0);
        ToolOptions options;
        options.input = line[0];
        ToolProcess tool({"decode", "-f", "csv", "--record", recording, "--interval", "0.05"},
                         options);
        close(line[0]);
        /* Gone before the tool is waited for, so that a failed check ends the run too. */
        const std::unique_ptr<int, void (*)(int *)> lineEnd(&line[1], [](int *d) { close(*d); });
        /* Frames go out one at a time; each one's row must show before the next is sent. */
        size_t sent = 0, headers = 0;
        std::vector<uint8_t> onDisk;
        /* Rows so far: the lines after the CSV header line. */
        const auto rows = [&] { return lineCount(tool.outputSoFar()) - 1; };
        bool flowing = true;
        while (flowing && sent < frames.pieces.size()) {
            ASSERT_TRUE(writeAll(line[1], frames.pieces[sent]));
            /* A whole frame: the connection delivers its header at its last byte. */
            headers = ++sent;
            flowing = eventually([&] { return lineCount(tool.outputSoFar()) == headers + 1; });
            ASSERT_TRUE(flowing) << "rows wait for more input: " << rows() << " of " << headers;
            onDisk = readBytes(recording);
            if (headers >= 1 && setsIn(onDisk).size() >= c.setsBefore) break;
            if (c.setsBefore > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_EQ(setsIn(onDisk).size(), c.setsBefore);
        kill(tool.pid(), c.signal);
        const ToolRun run = tool.wait();

        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("rivarudazo: bytes "), 0u) << run.err;
        EXPECT_EQ(run.out.back(), '\n');
        EXPECT_EQ(lineCount(run.out), headers + 1);
        const std::vector<uint8_t> after = readBytes(recording);
        ASSERT_GE(after.size(), onDisk.size());
        EXPECT_TRUE(std::equal(onDisk.begin(), onDisk.end(), after.begin()))
            << "what was on disk stays as it was";
        const std::vector<std::vector<std::string>> sets = setsIn(after);
        ASSERT_EQ(sets.size(), c.setsBefore + 1) << "and the set in progress follows it";
        const std::string &last = frames.keys[headers - 1];
        EXPECT_NE(std::find(sets.back().begin(), sets.back().end(), last), sets.back().end())
            << "the last header before the signal is in the last set";
    }
}

/* An existing recording is never replaced: without --append it is refused, with it the new sets
 * follow the old ones, after a torn last record is cut off. */
TEST(RivarudazoRecord, AnExistingRecordingIsRefusedOrAppendedTo) {
    TempDirectory folder;
    const std::string first = folder.path() + "/first.tarn";
    ToolRun run = runTool({"decode", SAMPLE_CAPTURE, "--record", first, "--interval", "30"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::vector<uint8_t> kept = readBytes(first);
    const size_t keptSets = setsIn(kept).size();
    ASSERT_GT(keptSets, 2u);

    run = runTool({"decode", SAMPLE_CAPTURE, "--record", first});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "rivarudazo: " + first +
                           " exists: give --append to add to it, or another file to record into\n");
    EXPECT_EQ(readBytes(first), kept);

    /* A write cut short: the last record lacks its end. */
    struct Case {
        std::string name;
        size_t cutOff; /* bytes of the last record that never reached the file */
        std::vector<uint8_t> tail;
    };
    for (const Case &c : {Case{"whole", 0, {}}, Case{"torn record", 5, {}},
                          Case{"torn record header", 0, {0xA5, 0x66, 0x20}}}) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> old(kept.begin(), kept.end() - long(c.cutOff));
        old.insert(old.end(), c.tail.begin(), c.tail.end());
        const std::string path = folder.write(c.name + ".tarn", old);
        run = runTool({"decode", SAMPLE_CAPTURE, "--record", path, "--append", "--interval", "30"});
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err.find("ended inside a record") != std::string::npos,
                  c.cutOff > 0 || !c.tail.empty())
            << run.err;
        const std::vector<std::vector<std::string>> sets = setsIn(readBytes(path));
        const std::vector<std::vector<std::string>> whole = setsIn(kept);
        ASSERT_EQ(sets.size(), 2 * keptSets) << "the new sets follow the old ones, none swallowed";
        for (size_t i = 0; i + 1 < keptSets; i++)
            EXPECT_EQ(sets[i], whole[i]);
        EXPECT_EQ(std::vector<std::vector<std::string>>(sets.begin() + long(keptSets), sets.end()),
                  whole);
    }

    const std::string notes = folder.write("notes.txt", {'h', 'e', 'l', 'l', 'o', '\n'});
    run = runTool({"decode", SAMPLE_CAPTURE, "--record", notes, "--append"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "rivarudazo: cannot record into " + notes +
                           ": not a recording: it holds no record\n");
    EXPECT_EQ(readBytes(notes), (std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o', '\n'}));
}

namespace {

/* The two commands that write a whole document to -o, with what they need. */
struct DocumentCommand {
    std::string name;
    std::vector<std::string> arguments; /* -o OUT follows */
    std::string start;                  /* how the document begins */
};

std::vector<DocumentCommand> documentCommands(const TempDirectory &folder) {
    const std::string recording = folder.path() + "/plotted.tarn";
    runTool({"decode", SAMPLE_CAPTURE, "--record", recording, "--interval", "30"});
    return {
        {"plot", {"plot", recording, "--spec", SAMPLE_SPEC, "--field", "flowTemperature"}, "<?xml"},
        {"spec compile", {"spec", "compile", SAMPLE_SPEC_SOURCE}, ""}};
}

/* A FIFO's reader, on a thread of its own: opening a FIFO to write waits for one. */
class FifoReader {
public:
    explicit FifoReader(const std::string &path)
        : thread_([this, path] { text_ = testsupport::slurp(open(path.c_str(), O_RDONLY)); }) {}
    std::string text() {
        thread_.join();
        return text_;
    }

private:
    std::string text_;
    std::thread thread_;
};

} // namespace

/* -o writes through to what is no regular file of ours (a FIFO, a device, standard output),
 * follows a link to its target, and replaces a regular file keeping its mode. */
TEST(RivarudazoRecord, OutputsThatAreNotRegularFilesAreWrittenThrough) {
    TempDirectory folder;
    for (const DocumentCommand &command : documentCommands(folder)) {
        SCOPED_TRACE(command.name);
        std::vector<std::string> arguments = command.arguments;
        arguments.push_back("-o");
        const auto run = [&](const std::string &output) {
            std::vector<std::string> all = arguments;
            all.push_back(output);
            return runTool(all);
        };
        /* The document itself, to a new regular file. */
        const std::string plain = folder.path() + "/plain";
        ASSERT_EQ(run(plain).status, 0);
        const std::vector<uint8_t> document = readBytes(plain);
        ASSERT_GT(document.size(), 100u);
        EXPECT_EQ(std::string(document.begin(), document.begin() + long(command.start.size())),
                  command.start);

        const ToolRun toStandardOutput = run("-");
        EXPECT_EQ(toStandardOutput.status, 0) << toStandardOutput.err;
        EXPECT_EQ(std::vector<uint8_t>(toStandardOutput.out.begin(), toStandardOutput.out.end()),
                  document);

        const std::string fifo = folder.path() + "/fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        FifoReader reader(fifo);
        EXPECT_EQ(run(fifo).status, 0);
        const std::string piped = reader.text();
        EXPECT_EQ(std::vector<uint8_t>(piped.begin(), piped.end()), document);
        struct stat info;
        ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
        EXPECT_TRUE(S_ISFIFO(info.st_mode)) << "the FIFO is still a FIFO";
        unlink(fifo.c_str());

        /* A link, to an existing file with a mode of its own and to a file not there yet. */
        const std::string target = folder.write("target", {'o', 'l', 'd'});
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        for (const std::string &pointed : {target, folder.path() + "/not-yet"}) {
            const std::string link = folder.path() + "/link";
            ASSERT_EQ(symlink(pointed.c_str(), link.c_str()), 0);
            EXPECT_EQ(run(link).status, 0);
            ASSERT_EQ(lstat(link.c_str(), &info), 0);
            EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link stays a link";
            EXPECT_EQ(readBytes(pointed), document);
            unlink(link.c_str());
        }
        ASSERT_EQ(stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0640u) << "the replaced file keeps its mode";
        unlink(target.c_str());
        unlink((folder.path() + "/not-yet").c_str());

        /* A device of the test's own: a full disk that must stay a device. */
        const std::string full = folder.path() + "/full";
        if (mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0) {
            const ToolRun failed = run(full);
            EXPECT_EQ(failed.status, 1);
            EXPECT_EQ(failed.err,
                      "rivarudazo: cannot write " + full + ": No space left on device\n");
            ASSERT_EQ(lstat(full.c_str(), &info), 0);
            EXPECT_TRUE(S_ISCHR(info.st_mode)) << "the device is still a device";
            unlink(full.c_str());
        }
    }
}

/* Every command's standard output is checked to its close: a full disk is exit 1 with one line,
 * never a success. */
TEST(RivarudazoRecord, WriteErrorsOnStandardOutputFailTheCommand) {
    TempDirectory folder;
    const std::string recording = folder.path() + "/r.tarn";
    ASSERT_EQ(runTool({"decode", SAMPLE_CAPTURE, "--record", recording}).status, 0);
    const std::vector<std::vector<std::string>> commands = {
        {"--help"},
        {"--version"},
        {"decode", "--help"},
        {"stats", recording},
        {"stats", SAMPLE_CAPTURE},
        {"spec", "dump", SAMPLE_SPEC},
        {"spec", "check", SAMPLE_SPEC},
        {"decode", SAMPLE_CAPTURE},
        {"replay", recording},
        {"plot", recording, "--spec", SAMPLE_SPEC, "--field", "flowTemperature", "-o", "-"},
    };
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    for (const std::vector<std::string> &arguments : commands) {
        SCOPED_TRACE(arguments[0] + (arguments.size() > 1 ? " " + arguments[1] : ""));
        ToolOptions options;
        options.output = full;
        const ToolRun run = ToolProcess(arguments, options).wait();
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(countLines(run.err, "rivarudazo:"), 1u) << run.err;
        EXPECT_EQ(run.err.find("rivarudazo: cannot write"), 0u) << run.err;
    }
    close(full);
}

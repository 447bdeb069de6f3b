/*
 * The road of a bus message: bytes through the receive state machine, through a pipe and the run
 * loop, and recordings back into header sets. Each is measured beside a plain baseline.
 */
#include "TarnTraffic.h"

#include <RivArudazo.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Builds the generated capture on the first call only and returns that same object to every later
// caller. KovInitialize runs inside the one-time initializer, so the library is set up before any
// benchmark creates a connection.
const tarntraffic::Capture &capture() {
    static const tarntraffic::Capture traffic = [] {
        KovInitialize();
        return tarntraffic::generate(600.0, 9);
    }();
    return traffic;
}

// Header-event callback. info is the second field of the client context, here a size_t counter, so
// each header the connection announces adds one.
void countHeader(KovTarnConnectionRef, ZelOptionFlags, void *, void *info) {
    ++*static_cast<size_t *>(info);
}

/* ---- The state machine alone ------------------------------------------------------------- */

void ProcessRxByte(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = capture().bytes;
    // A connection without streams: the loop below feeds it bytes by hand, so no run loop or
    // descriptor I/O is timed.
    KovTarnConnectionRef connection = KovTarnConnectionCreate(nullptr);
    // The count runs across all iterations, so the rate counter below is total headers over total
    // elapsed time.
    size_t headers = 0;
    ZelStreamClientContext context = {0, &headers, nullptr, nullptr, nullptr};
    KovTarnConnectionSetClient(connection, kKovTarnConnectionEventHeader, countHeader, &context);
    // Each iteration feeds the whole capture one byte at a time into the same connection, which is
    // never reset between iterations.
    for (auto _ : state)
        for (uint8_t byte : bytes)
            KovTarnConnectionProcessRxByte(connection, byte);
    // Throughput is iterations times the capture size. For example, 1000 iterations of a 2 MB
    // capture report 2 GB processed.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    // kIsRate makes the library divide the accumulated header count by the measured time.
    state.counters["headers/s"] =
        benchmark::Counter(static_cast<double>(headers), benchmark::Counter::kIsRate);
    ZelRelease(connection);
}

/* Baseline: one pass over the same bytes that only sums them, as the bus CRC does. */
void BaselineBytePass(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = capture().bytes;
    for (auto _ : state) {
        // One call sums the whole capture, which is the least any pass that touches every byte
        // once can cost. DoNotOptimize keeps the result from being dropped.
        uint8_t crc = _KovTarnHeaderCalcCrc(bytes.data(), static_cast<ZelIndex>(bytes.size()));
        benchmark::DoNotOptimize(crc);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

/* ---- Through a pipe ---------------------------------------------------------------------- */

/* A writer thread pushes the capture through a pipe; the reader gets its end. */
struct Pipe {
    // Stays -1 if pipe() fails, and in that case no writer thread is started.
    int readEnd = -1;
    std::thread writer;
    // The constructor returns at once and the thread does the writing, so the reader can drain the
    // pipe at the same time. Without this, a capture larger than the pipe's buffer would block the
    // writer.
    explicit Pipe(const std::vector<uint8_t> &bytes) {
        int ends[2];
        if (pipe(ends) != 0) return;
        readEnd = ends[0];
        const int writeEnd = ends[1];
        // bytes is captured by reference, so the vector must outlive the thread. capture() returns
        // a static object, which meets this.
        writer = std::thread([writeEnd, &bytes] {
            size_t done = 0;
            while (done < bytes.size()) {
                // write() may take fewer bytes than asked, so the loop advances by n until the
                // whole capture is written.
                const ssize_t n = write(writeEnd, bytes.data() + done, bytes.size() - done);
                // An error or a zero-length write ends the writer early. The reader then sees end
                // of file before all bytes arrive, which the short-read checks report.
                if (n <= 0) break;
                done += static_cast<size_t>(n);
            }
            // Closing the write end is what makes the reader's read() return 0 once the pipe is
            // drained.
            close(writeEnd);
        });
    }
    // Joins the writer but does not close readEnd. Each benchmark closes it itself or passes it to
    // a stream.
    ~Pipe() {
        if (writer.joinable()) writer.join();
    }
};

/* Baseline: poll() and read() of 128 bytes until the end. */
void BaselinePollRead128(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = capture().bytes;
    for (auto _ : state) {
        // A new pipe and writer thread each iteration, so thread start and join are part of the
        // timing. This is why these benchmarks are registered with UseRealTime.
        Pipe pipe(bytes);
        size_t total = 0;
        uint8_t buffer[128];
        struct pollfd watch = {pipe.readEnd, POLLIN, 0};
        for (;;) {
            // A timeout of -1 blocks until the descriptor is readable. The end of the stream also
            // shows as readable, and read() then returns 0.
            if (poll(&watch, 1, -1) <= 0) break;
            const ssize_t n = read(pipe.readEnd, buffer, sizeof buffer);
            if (n <= 0) break;
            total += static_cast<size_t>(n);
            benchmark::DoNotOptimize(buffer);
        }
        close(pipe.readEnd);
        // total must equal the capture size, or the iteration is reported as an error.
        if (total != bytes.size()) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

struct StreamCounter {
    size_t total = 0;
};

// On the end event it stops the current run loop, which makes ZelRunLoopRunInMode in runUntilEnd
// return. On a bytes-available event it does one read of at most 128 bytes, as a connection does.
// Other events are ignored.
void readAvailable(ZelReadStreamRef stream, ZelStreamEventType event, void *info) {
    if (event == kZelStreamEventEndEncountered) ZelRunLoopStop(ZelRunLoopGetCurrent());
    if (event != kZelStreamEventHasBytesAvailable) return;
    uint8_t buffer[128];
    const ZelIndex n = ZelReadStreamRead(stream, buffer, sizeof buffer);
    if (n > 0) static_cast<StreamCounter *>(info)->total += static_cast<size_t>(n);
}

/* The run loop until the stream has ended: the client stops it at the end event, or (for a
 * connection, which does not hear of the end) each pass checks the status. */
void runUntilEnd(ZelReadStreamRef stream, bool clientStops) {
    ZelReadStreamOpen(stream);
    ZelReadStreamScheduleWithRunLoop(stream, ZelRunLoopGetCurrent(), kZelRunLoopDefaultMode);
    // The status is tested before every run, so a stream that has already ended or failed is not
    // run at all.
    while (ZelReadStreamGetStatus(stream) != kZelStreamStatusAtEnd &&
           ZelReadStreamGetStatus(stream) != kZelStreamStatusError)
        ZelRunLoopRunInMode(kZelRunLoopDefaultMode, 10.0, !clientStops);
    ZelReadStreamClose(stream);
}

/* A read stream on the run loop whose client reads 128 bytes per event, as a connection does. */
void StreamOnRunLoopRead128(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = capture().bytes;
    for (auto _ : state) {
        Pipe pipe(bytes);
        ZelReadStreamRef stream = ZelReadStreamCreateWithDescriptor(nullptr, pipe.readEnd, true);
        StreamCounter counter;
        // info points at the counter that readAvailable adds to.
        ZelStreamClientContext context = {0, &counter, nullptr, nullptr, nullptr};
        // Both events are asked for: bytes-available to read, and end so that readAvailable can
        // stop the loop.
        ZelReadStreamSetClient(stream,
                               kZelStreamEventHasBytesAvailable | kZelStreamEventEndEncountered,
                               readAvailable, &context);
        runUntilEnd(stream, true);
        ZelRelease(stream);
        if (counter.total != bytes.size()) state.SkipWithError("short read");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

/* The whole road: pipe, run loop, connection, headers. */
void ConnectionOnRunLoop(benchmark::State &state) {
    const std::vector<uint8_t> &bytes = capture().bytes;
    // Accumulated over all iterations for the rate counter, as in ProcessRxByte.
    size_t headers = 0;
    for (auto _ : state) {
        Pipe pipe(bytes);
        ZelReadStreamRef stream = ZelReadStreamCreateWithDescriptor(nullptr, pipe.readEnd, true);
        // The connection reads from stream. No write stream is given.
        KovTarnConnectionRef connection =
            KovTarnConnectionCreateWithStreams(nullptr, stream, nullptr);
        ZelStreamClientContext context = {0, &headers, nullptr, nullptr, nullptr};
        KovTarnConnectionSetClient(connection, kKovTarnConnectionEventHeader, countHeader,
                                   &context);
        runUntilEnd(stream, false);
        // The connection is closed and released before the stream it reads from.
        KovTarnConnectionClose(connection);
        ZelRelease(connection);
        ZelRelease(stream);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
    state.counters["headers/s"] =
        benchmark::Counter(static_cast<double>(headers), benchmark::Counter::kIsRate);
}

/* ---- Recordings back into header sets ---------------------------------------------------- */

struct RecordingFiles {
    // The ten recording files, in the order they were written.
    std::vector<std::string> paths;
    // Total recorded bytes over all files, used for the bytes-per-second figure.
    size_t bytes = 0;
    // Header count over every set in every file. ReadRecordingsIntoHeaderSets checks that its
    // per-iteration total matches this.
    size_t headerRecords = 0;
};

bool recordingFilesMade = false;

/* Ten files of header sets of the capture's headers (about 40 per set), in the page cache. */
const RecordingFiles &recordingFiles() {
    // Built once, on the first call, from whichever benchmark (or main) calls first.
    static const RecordingFiles files = [] {
        RecordingFiles made;
        KovTarnConnectionRef connection = KovTarnConnectionCreate(nullptr);
        ZelMutableArrayRef headers = ZelArrayCreateMutable(nullptr, 0, &kZelTypeArrayCallBacks);
        ZelStreamClientContext context = {0, headers, nullptr, nullptr, nullptr};
        // A lambda with no captures converts to a plain function pointer. It appends each
        // announced header to the array passed as info.
        KovTarnConnectionSetClient(
            connection, kKovTarnConnectionEventHeader,
            [](KovTarnConnectionRef, ZelOptionFlags, void *header, void *array) {
                ZelArrayAppendValue(static_cast<ZelMutableArrayRef>(array), header);
            },
            &context);
        // The whole capture is fed by hand, so headers holds every header the connection found.
        for (uint8_t byte : capture().bytes)
            KovTarnConnectionProcessRxByte(connection, byte);
        const ZelIndex count = ZelArrayGetCount(headers);
        for (int file = 0; file < 10; file++) {
            char path[64];
            // The process id in the name keeps concurrent runs from writing the same files. main
            // removes them at exit.
            std::snprintf(path, sizeof path, "/tmp/rivarudazo-bench-%d-%d.rec", getpid(), file);
            FILE *out = std::fopen(path, "wb");
            // Sets of up to 40 consecutive headers. With 100 headers, for example, the sets hold
            // 40, 40 and 20.
            for (ZelIndex first = 0; first < count; first += 40) {
                ZelMutableSetRef set = ZelSetCreateMutable(nullptr, 0, &kKovTarnHeaderSetCallBacks);
                for (ZelIndex i = first; i < first + 40 && i < count; i++) {
                    KovTarnHeaderRef header = ZelArrayGetValueAtIndex(headers, i);
                    // The headers are changed in place. Every file therefore records the same
                    // channel (i % 3) and info (i) for a given header.
                    KovTarnHeaderSetChannel(header, static_cast<int16_t>(i % 3));
                    KovTarnHeaderSetInfo(header, static_cast<int16_t>(i));
                    ZelSetAddValue(set, header);
                }
                // The set's own count is used rather than the loop count, so the expected total
                // follows what each set actually holds.
                made.headerRecords += static_cast<size_t>(ZelSetGetCount(set));
                // Every set gets the same time value.
                KovTarnHeaderSetRef headerSet = KovTarnHeaderSetCreate(nullptr, 8.0e8, set);
                ZelMutableDataRef data =
                    KovTarnHeaderSetCreateRecordedRepresentation(nullptr, headerSet);
                // The recorded representations are written back to back, so each file is a
                // concatenation of header sets.
                std::fwrite(ZelDataGetBytePtr(data), 1, static_cast<size_t>(ZelDataGetLength(data)),
                            out);
                made.bytes += static_cast<size_t>(ZelDataGetLength(data));
                ZelRelease(data);
                ZelRelease(headerSet);
                ZelRelease(set);
            }
            std::fclose(out);
            made.paths.push_back(path);
        }
        ZelRelease(headers);
        ZelRelease(connection);
        recordingFilesMade = true;
        return made;
    }();
    return files;
}

void ReadRecordingsIntoHeaderSets(benchmark::State &state) {
    const RecordingFiles &files = recordingFiles();
    ZelMutableArrayRef paths = ZelArrayCreateMutable(nullptr, 0, &kZelTypeArrayCallBacks);
    for (const std::string &p : files.paths) {
        ZelStringRef path = ZelStringCreateWithCString(nullptr, p.c_str(), kZelStringEncodingUTF8);
        ZelArrayAppendValue(paths, path);
        ZelRelease(path);
    }
    size_t headerRecords = 0;
    for (auto _ : state) {
        // A new file-set stream over all ten paths each iteration, so every pass reads all the
        // files from the start.
        ZelReadStreamRef stream = KovFileSetReadStreamCreate(nullptr, paths, false);
        ZelReadStreamOpen(stream);
        KovTarnRecordingRef recording = KovTarnRecordingCreate(nullptr, stream);
        // The loop ends when the reader returns no further header set.
        while (KovTarnHeaderSetRef set = KovTarnRecordingCreateHeaderSetFromReadData(recording)) {
            headerRecords += static_cast<size_t>(ZelSetGetCount(KovTarnHeaderSetGetHeaderSet(set)));
            ZelRelease(set);
        }
        ZelRelease(recording);
        ZelRelease(stream);
    }
    // The total must equal the iteration count times the headers written. For example, 3
    // iterations over 4000 recorded headers must yield 12000.
    if (headerRecords != state.iterations() * files.headerRecords)
        state.SkipWithError("header records lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files.bytes));
    state.counters["header records/s"] =
        benchmark::Counter(static_cast<double>(headerRecords), benchmark::Counter::kIsRate);
    ZelRelease(paths);
}

/* Baseline: read() of the same files into a buffer. */
void BaselineReadFiles(benchmark::State &state) {
    const RecordingFiles &files = recordingFiles();
    // A 64 KiB buffer, so each file takes only a few read() calls.
    std::vector<uint8_t> buffer(65536);
    for (auto _ : state) {
        for (const std::string &path : files.paths) {
            const int descriptor = open(path.c_str(), O_RDONLY);
            // Reads until end of file (0) or an error (-1).
            while (read(descriptor, buffer.data(), buffer.size()) > 0)
                benchmark::DoNotOptimize(buffer.data());
            close(descriptor);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * files.bytes));
}

} // namespace

BENCHMARK(BaselineBytePass);
BENCHMARK(ProcessRxByte);
// Real time is used for the three pipe benchmarks because the writer thread's work is not on the
// main thread's CPU clock.
BENCHMARK(BaselinePollRead128)->UseRealTime();
BENCHMARK(StreamOnRunLoopRead128)->UseRealTime();
BENCHMARK(ConnectionOnRunLoop)->UseRealTime();
BENCHMARK(BaselineReadFiles);
BENCHMARK(ReadRecordingsIntoHeaderSets);

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // Calling recordingFiles() here creates the files if no benchmark that needs them ran, for
    // example under a filter, so the unlink loop always has paths.
    for (const std::string &path : recordingFiles().paths)
        unlink(path.c_str());
    return 0;
}

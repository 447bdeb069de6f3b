/*
 * The rivarudazo tool's output, run as a user runs it with its output going to /dev/null:
 * decode of a day of made-up bus traffic as text, CSV and JSON Lines, and replay of a set of
 * recordings as text and CSV beside the bare recording reader on the same files (headers per
 * second; the summary at the end gives replay CSV as a share of the reader's rate).
 *
 * RIVA_BENCH_TOOL_SECONDS sets the length of the traffic (default 86400, a day).
 */
#include "TarnTraffic.h"

#include <RivArudazo.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

struct Fixture {
    std::string directory, capture;
    std::vector<std::string> recordings;
    double captureHeaders = 0, recordedHeaders = 0;
};

/* Runs the tool with its output to /dev/null; its exit status. cpuSeconds, when given, gets
 * the processor time (user and system) that the tool took: on a shared machine the fairer
 * figure beside the reader's, which runs in this process. */
int runTool(const std::vector<std::string> &arguments, double *cpuSeconds = nullptr) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv = {const_cast<char *>(RIVARUDAZO_TOOL)};
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    int status = -1;
    struct rusage usage = {};
    if (posix_spawn(&pid, RIVARUDAZO_TOOL, &actions, nullptr, argv.data(), environ) == 0)
        wait4(pid, &status, 0, &usage);
    if (cpuSeconds)
        *cpuSeconds += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    posix_spawn_file_actions_destroy(&actions);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The headers in the recordings, through the bare reader. */
double readRecordings(const std::vector<std::string> &files) {
    ZelMutableArrayRef paths = ZelArrayCreateMutable(nullptr, 0, &kZelTypeArrayCallBacks);
    for (const std::string &file : files) {
        ZelStringRef path =
            ZelStringCreateWithCString(nullptr, file.c_str(), kZelStringEncodingUTF8);
        ZelArrayAppendValue(paths, path);
        ZelRelease(path);
    }
    ZelReadStreamRef stream = KovFileSetReadStreamCreate(nullptr, paths, true);
    ZelRelease(paths);
    ZelReadStreamOpen(stream);
    KovTarnRecordingRef recording = KovTarnRecordingCreate(nullptr, stream);
    double headers = 0;
    while (KovTarnHeaderSetRef set = KovTarnRecordingCreateHeaderSetFromReadData(recording)) {
        headers += static_cast<double>(ZelSetGetCount(KovTarnHeaderSetGetHeaderSet(set)));
        ZelRelease(set);
    }
    ZelRelease(recording);
    ZelReadStreamClose(stream);
    ZelRelease(stream);
    return headers;
}

Fixture &fixture() {
    static Fixture *made = [] {
        KovInitialize();
        auto *f = new Fixture;
        char pattern[] = "/tmp/riva-bench-toolXXXXXX";
        f->directory = mkdtemp(pattern);
        const char *length = std::getenv("RIVA_BENCH_TOOL_SECONDS");
        const double seconds = length ? std::atof(length) : 86400.0;
        const tarntraffic::Capture capture = tarntraffic::generate(seconds, 11);
        f->capture = f->directory + "/day.tarn";
        FILE *file = std::fopen(f->capture.c_str(), "wb");
        std::fwrite(capture.bytes.data(), 1, capture.bytes.size(), file);
        std::fclose(file);
        f->captureHeaders = static_cast<double>(capture.headers.size());
        /* A header set a second, and the day four times over: a month's files in miniature. */
        const std::string day = f->directory + "/day.rec";
        if (runTool({"decode", f->capture, "--record", day, "--interval", "1"}) != 0)
            std::fprintf(stderr, "bench_tool: cannot record %s\n", day.c_str());
        for (int i = 0; i < 4; i++) {
            const std::string copy = f->directory + "/day" + std::to_string(i) + ".rec";
            std::filesystem::copy_file(day, copy);
            f->recordings.push_back(copy);
        }
        std::filesystem::remove(day);
        f->recordedHeaders = readRecordings(f->recordings);
        return f;
    }();
    return *made;
}

/* Headers per second of real time [0] and of processor time [1], for the summary. */
double gReader[2], gReplayCsv[2], gDecodeText[2], gDecodeCsv[2];

void DecodeDay(benchmark::State &state, const char *format) {
    Fixture &f = fixture();
    double cpu = 0;
    for (auto _ : state)
        if (runTool({"decode", "-f", format, f.capture}, &cpu) != 0)
            state.SkipWithError("decode failed");
    const double headers = f.captureHeaders * static_cast<double>(state.iterations());
    state.counters["headers/s"] = benchmark::Counter(headers, benchmark::Counter::kIsRate);
    state.counters["headers/cpu-s"] = headers / cpu;
}

void ReadRecordings(benchmark::State &state) {
    Fixture &f = fixture();
    double headers = 0, cpu = 0;
    for (auto _ : state) {
        /* This process's own processor time, as the tool's is counted. */
        struct timespec start, end;
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &start);
        headers += readRecordings(f.recordings);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &end);
        cpu += static_cast<double>(end.tv_sec - start.tv_sec) +
               static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
    }
    state.counters["headers/s"] = benchmark::Counter(headers, benchmark::Counter::kIsRate);
    state.counters["headers/cpu-s"] = headers / cpu;
}

void Replay(benchmark::State &state, const char *format) {
    Fixture &f = fixture();
    std::vector<std::string> arguments = {"replay", "-f", format};
    arguments.insert(arguments.end(), f.recordings.begin(), f.recordings.end());
    double cpu = 0;
    for (auto _ : state)
        if (runTool(arguments, &cpu) != 0) state.SkipWithError("replay failed");
    const double headers = f.recordedHeaders * static_cast<double>(state.iterations());
    state.counters["headers/s"] = benchmark::Counter(headers, benchmark::Counter::kIsRate);
    state.counters["headers/cpu-s"] = headers / cpu;
}

/* Keeps each run's headers per second for the summary. */
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &run : runs) {
            const auto rate = run.counters.find("headers/s");
            const auto cpuRate = run.counters.find("headers/cpu-s");
            if (rate == run.counters.end() || cpuRate == run.counters.end()) continue;
            /* Rates are per second of real time by the time they are reported. */
            const double rates[2] = {rate->second.value, cpuRate->second.value};
            const std::string name = run.benchmark_name();
            double *into = name.rfind("ReadRecordings", 0) == 0   ? gReader
                           : name.rfind("Replay/csv", 0) == 0     ? gReplayCsv
                           : name.rfind("DecodeDay/text", 0) == 0 ? gDecodeText
                           : name.rfind("DecodeDay/csv", 0) == 0  ? gDecodeCsv
                                                                  : nullptr;
            if (into) std::copy(rates, rates + 2, into);
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

} // namespace

BENCHMARK_CAPTURE(DecodeDay, text, "text")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DecodeDay, csv, "csv")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DecodeDay, json, "json")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(ReadRecordings)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Replay, text, "text")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(Replay, csv, "csv")->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const char *kinds[2] = {"real", "processor"};
    for (int i = 0; i < 2; i++) {
        if (gDecodeText[i] > 0 && gDecodeCsv[i] > 0)
            std::printf("decode, per %s second: csv %.0f headers, text %.0f (csv/text %.2f)\n",
                        kinds[i], gDecodeCsv[i], gDecodeText[i], gDecodeCsv[i] / gDecodeText[i]);
        if (gReader[i] > 0 && gReplayCsv[i] > 0)
            std::printf("replay, per %s second: csv %.0f headers, bare reader %.0f (%.0f%%)\n",
                        kinds[i], gReplayCsv[i], gReader[i], 100.0 * gReplayCsv[i] / gReader[i]);
    }
    std::filesystem::remove_all(fixture().directory);
    benchmark::Shutdown();
    return 0;
}

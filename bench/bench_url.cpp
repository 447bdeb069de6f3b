/*
 * URL transfer: a download from the loopback test server through
 * KovURLCreateDataAndPropertiesFromResource, beside wget run directly with the same arguments into
 * a temporary file that nobody reads. Same server, same URLs, same run; the difference is what
 * the library adds: temporary file, paths and file URL, and reading the download into memory.
 * Times are wall-clock, since the work happens in the wget child. Figures are bytes per second.
 */
#include <RivArudazo.h>

#include "HttpServer.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char **environ;

namespace {

testsupport::HttpServer &server() {
    static testsupport::HttpServer instance(HTTP_TEST_SERVER);
    return instance;
}

std::string bytesURL(int64_t length) { return server().url("/bytes/" + std::to_string(length)); }

void BM_KovURLDownload(benchmark::State &state) {
    ZelStringRef text = ZelStringCreateWithCString(nullptr, bytesURL(state.range(0)).c_str(),
                                                   kZelStringEncodingUTF8);
    ZelURLRef url = ZelURLCreateWithString(nullptr, text, nullptr);
    ZelDataRef warmUp = nullptr;
    KovURLCreateDataAndPropertiesFromResource(nullptr, url, &warmUp, nullptr, nullptr, nullptr);
    if (warmUp) ZelRelease(warmUp);
    for (auto _ : state) {
        ZelDataRef data = nullptr;
        int32_t error = 0;
        if (!KovURLCreateDataAndPropertiesFromResource(nullptr, url, &data, nullptr, nullptr,
                                                       &error) ||
            ZelDataGetLength(data) != state.range(0)) {
            state.SkipWithError("download failed");
            break;
        }
        benchmark::DoNotOptimize(ZelDataGetBytePtr(data));
        ZelRelease(data);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    ZelRelease(url);
    ZelRelease(text);
}

/* wget with the library's arguments for a plain request, into a new temporary file that is
 * removed unread. */
bool runWgetDirect(const std::string &url) {
    char path[] = "/tmp/KovURLDownload.XXXXXX";
    const int descriptor = mkstemp(path);
    if (descriptor < 0) return false;
    close(descriptor);
    const char *const arguments[] = {
        "wget", "-q", "--tries=1", "--dns-timeout=30", "--connect-timeout=30",
        "-O",   path, "--",        url.c_str(),        nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    pid_t child;
    int status = -1;
    if (posix_spawnp(&child, "wget", &actions, nullptr, const_cast<char *const *>(arguments),
                     environ) == 0)
        waitpid(child, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    unlink(path);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_WgetDirect(benchmark::State &state) {
    const std::string url = bytesURL(state.range(0));
    runWgetDirect(url);
    for (auto _ : state) {
        if (!runWgetDirect(url)) {
            state.SkipWithError("wget failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

/* Alternating, so that both see the same load on the machine. */
void registerPairs() {
    for (int64_t length : {int64_t{64} << 10, int64_t{4} << 20}) {
        benchmark::RegisterBenchmark("BM_KovURLDownload", BM_KovURLDownload)
            ->Arg(length)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("BM_WgetDirect", BM_WgetDirect)
            ->Arg(length)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond);
    }
}

} // namespace

int main(int argc, char **argv) {
    if (server().port() == 0) return 1;
    registerPairs();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

/*
 * Redis round trips: "SET key value", "GET key" and "PING" through KovRedisConnectionSendCommand
 * (arguments converted from runtime objects, replies built as runtime objects) beside the same
 * commands through hiredis's redisCommandArgv with its own reply objects, on one server of the
 * program's own, over its Unix socket and over loopback TCP. Figures are commands per second.
 */
#include "RedisServer.h"

#include <RivArudazo.h>

#include <benchmark/benchmark.h>

#include <hiredis/hiredis.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

enum Transport { kUnix, kTcp };
enum Command { kSet, kGet, kPing };

testsupport::RedisServer &server() {
    static testsupport::RedisServer instance;
    if (!instance.started()) {
        std::fprintf(stderr, "redis-server did not start (see %s)\n", instance.logPath().c_str());
        std::exit(1);
    }
    return instance;
}

const std::vector<const char *> &commandText(Command command) {
    static const std::vector<const char *> texts[] = {
        {"SET", "key", "value"}, {"GET", "key"}, {"PING"}};
    return texts[command];
}

void Ours(benchmark::State &state, Transport transport, Command command) {
    ZelStringRef path =
        ZelStringCreateWithCString(nullptr, server().socketPath().c_str(), kZelStringEncodingUTF8);
    KovRedisConnectionRef connection =
        transport == kUnix ? KovRedisConnectionCreateConnectedToUnixSocket(nullptr, path)
                           : KovRedisConnectionCreateConnectedToHost(nullptr, ZelSTR("127.0.0.1"),
                                                                     server().port());
    ZelRelease(path);
    if (!connection) {
        state.SkipWithError("no connection");
        return;
    }
    std::vector<ZelTypeRef> arguments;
    for (const char *text : commandText(command))
        arguments.push_back(ZelStringCreateWithCString(nullptr, text, kZelStringEncodingUTF8));
    const auto count = static_cast<int32_t>(arguments.size());
    for (auto _ : state) {
        ZelTypeRef reply = KovRedisConnectionSendCommand(connection, count, arguments.data());
        if (!reply) {
            state.SkipWithError("command failed");
            break;
        }
        ZelRelease(reply);
    }
    for (ZelTypeRef argument : arguments)
        ZelRelease(argument);
    ZelRelease(connection);
    state.SetItemsProcessed(state.iterations());
}

void Raw(benchmark::State &state, Transport transport, Command command) {
    redisContext *context = transport == kUnix ? redisConnectUnix(server().socketPath().c_str())
                                               : redisConnect("127.0.0.1", server().port());
    if (!context || context->err) {
        state.SkipWithError("no connection");
        if (context) redisFree(context);
        return;
    }
    std::vector<const char *> argv = commandText(command);
    std::vector<size_t> lengths;
    for (const char *text : argv)
        lengths.push_back(std::strlen(text));
    const int count = static_cast<int>(argv.size());
    for (auto _ : state) {
        void *reply = redisCommandArgv(context, count, argv.data(), lengths.data());
        if (!reply) {
            state.SkipWithError("command failed");
            break;
        }
        freeReplyObject(reply);
    }
    redisFree(context);
    state.SetItemsProcessed(state.iterations());
}

} // namespace

/* Ours and raw one after the other for each command and transport, so that both see the same
 * load on the machine. */
int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    const char *const commands[] = {"SET", "GET", "PING"};
    const char *const transports[] = {"unix", "tcp"};
    for (Command command : {kSet, kGet, kPing})
        for (Transport transport : {kUnix, kTcp}) {
            const std::string name =
                std::string(commands[command]) + "/" + transports[transport] + "/";
            benchmark::RegisterBenchmark((name + "ours").c_str(), Ours, transport, command)
                ->UseRealTime();
            benchmark::RegisterBenchmark((name + "raw").c_str(), Raw, transport, command)
                ->UseRealTime();
        }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

/*
 * IPC framing: payloads framed with CRC-16 and escapes into the tx queue and onto a stream, and
 * frames read back through the receive machine, each beside a plain copy of the same bytes.
 * Figures are payload bytes per second.
 */
#include <RivArudazo.h>

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<uint8_t> randomPayload(size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> payload(length);
    for (uint8_t &byte : payload)
        byte = static_cast<uint8_t>(random());
    return payload;
}

/* A read stream that never has bytes, for the side that is not measured. */
ZelReadStreamRef createIdleSource() {
    ZelDataRef empty = ZelDataCreate(nullptr, nullptr, 0);
    ZelReadStreamRef stream = ZelReadStreamCreateWithData(nullptr, empty);
    ZelRelease(empty);
    return stream;
}

/* A write stream that takes everything and keeps nothing. */
ZelIndex discard(ZelWriteStreamRef, const uint8_t *, ZelIndex length, void *) { return length; }

ZelWriteStreamRef createSink() {
    ZelWriteStreamContext context = {};
    context.write = discard;
    ZelWriteStreamRef stream = _ZelWriteStreamCreateWithContext(nullptr, &context);
    ZelWriteStreamOpen(stream);
    return stream;
}

/* A write stream that keeps what it is given, to build the frames the receive side reads. */
ZelIndex collect(ZelWriteStreamRef, const uint8_t *bytes, ZelIndex length, void *info) {
    auto *wire = static_cast<std::vector<uint8_t> *>(info);
    wire->insert(wire->end(), bytes, bytes + length);
    return length;
}

/* A read stream that hands out the same frames over and over. */
struct Replay {
    std::vector<uint8_t> wire;
    size_t at = 0;
};

ZelIndex replay(ZelReadStreamRef, uint8_t *buffer, ZelIndex length, void *info) {
    auto *source = static_cast<Replay *>(info);
    const size_t n = std::min(static_cast<size_t>(length), source->wire.size() - source->at);
    std::memcpy(buffer, source->wire.data() + source->at, n);
    source->at = (source->at + n) % source->wire.size();
    return static_cast<ZelIndex>(n);
}

constexpr size_t kBatchBytes = 1 << 20;

/* ---- Send side --------------------------------------------------------------------------- */

void FramePackets(benchmark::State &state) {
    const size_t length = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> payload = randomPayload(length, 1);
    ZelReadStreamRef unused = createIdleSource();
    ZelWriteStreamRef sink = createSink();
    KovIpcProtocolRef protocol = KovIpcProtocolCreateWithStreams(nullptr, unused, sink);
    for (auto _ : state)
        KovIpcProtocolSendPacketWithBytes(protocol, payload.data(), static_cast<int32_t>(length));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
    KovIpcProtocolClose(protocol);
    ZelRelease(protocol);
    ZelRelease(sink);
    ZelRelease(unused);
}

/* Baseline: a plain copy of the same payload. */
void BaselineCopy(benchmark::State &state) {
    const size_t length = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> payload = randomPayload(length, 1);
    std::vector<uint8_t> target(length);
    for (auto _ : state) {
        std::memcpy(target.data(), payload.data(), length);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}

/* ---- Receive side ------------------------------------------------------------------------ */

void takePacket(KovIpcProtocolRef protocol, ZelOptionFlags, void *info) {
    ZelDataRef packet = KovIpcProtocolCopyReceivedPacket(protocol);
    ++*static_cast<size_t *>(info);
    ZelRelease(packet);
}

/* A batch of about a megabyte of frames is read 128 bytes per event, as from any stream, and
 * each packet is taken as it is announced. */
void ReceivePackets(benchmark::State &state) {
    const size_t length = static_cast<size_t>(state.range(0));
    const size_t count = kBatchBytes / length;
    Replay source;
    {
        ZelWriteStreamContext collector = {};
        collector.info = &source.wire;
        collector.write = collect;
        ZelWriteStreamRef wire = _ZelWriteStreamCreateWithContext(nullptr, &collector);
        ZelWriteStreamOpen(wire);
        ZelReadStreamRef unused = createIdleSource();
        KovIpcProtocolRef sender = KovIpcProtocolCreateWithStreams(nullptr, unused, wire);
        for (size_t i = 0; i < count; i++) {
            const std::vector<uint8_t> payload = randomPayload(length, static_cast<unsigned>(i));
            KovIpcProtocolSendPacketWithBytes(sender, payload.data(), static_cast<int32_t>(length));
        }
        KovIpcProtocolClose(sender);
        ZelRelease(sender);
        ZelRelease(wire);
        ZelRelease(unused);
    }
    ZelReadStreamContext replayer = {};
    replayer.info = &source;
    replayer.read = replay;
    ZelReadStreamRef stream = _ZelReadStreamCreateWithContext(nullptr, &replayer);
    ZelReadStreamOpen(stream);
    ZelWriteStreamRef sink = createSink();
    KovIpcProtocolRef protocol = KovIpcProtocolCreateWithStreams(nullptr, stream, sink);
    size_t packets = 0;
    const ZelStreamClientContext context = {0, &packets, nullptr, nullptr, nullptr};
    KovIpcProtocolSetClient(protocol, kKovIpcProtocolEventPacketReceived, takePacket, &context);
    const size_t reads = (source.wire.size() + 127) / 128;
    for (auto _ : state)
        for (size_t i = 0; i < reads; i++)
            _ZelReadStreamNotifyClient(stream, kZelStreamEventHasBytesAvailable);
    if (packets != state.iterations() * count) state.SkipWithError("packets were lost");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * count * length));
    state.counters["wire bytes"] = static_cast<double>(source.wire.size());
    KovIpcProtocolClose(protocol);
    ZelRelease(protocol);
    ZelRelease(sink);
    ZelRelease(stream);
}

} // namespace

BENCHMARK(BaselineCopy)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(FramePackets)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(ReceivePackets)->Arg(64)->Arg(1024)->Arg(16384);

BENCHMARK_MAIN();

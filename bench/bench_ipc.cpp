/*
 * IPC framing: payloads framed with CRC-16 and escapes into the tx queue and onto a stream, and
 * frames read back through the receive machine, each beside a plain copy of the same bytes.
 * End to end: a byte stream carried by two IPC buffers over IPC protocols on a socket pair,
 * beside the same bytes written and read raw over a socket pair. Figures are payload bytes per
 * second.
 */
#include <RivArudazo.h>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

/* ---- End to end over a socket pair --------------------------------------------------------- */

constexpr int64_t kStreamBytes = 4 << 20;
constexpr int32_t kCrcLength = 2;

/* One peer: an IPC buffer riding on an IPC protocol over one end of a socket pair, its socket
 * streams scheduled on the current run loop. The sender writes `stream` into its buffer; the
 * receiver checks every byte it reads against it. Each peer answers every packet that moved
 * something (new bytes, or an acknowledgement) with a packet of its own, so exactly one packet
 * with payload is in flight: the sender's next one waits for the acknowledgement of the last. */
class Peer {
public:
    Peer(int socket, int32_t transferBufferSize, int32_t maxPacketLength,
         const std::vector<uint8_t> &stream)
        : stream_(stream), packet_(static_cast<size_t>(maxPacketLength)) {
        ZelStreamCreatePairWithSocket(nullptr, socket, &read_, &write_);
        buffer_ = KovIpcBufferCreate(nullptr, transferBufferSize);
        if (!read_ || !write_ || !buffer_) return;
        protocol_ = KovIpcProtocolCreateWithStreams(nullptr, read_, write_);
        if (!protocol_) return;
        const ZelStreamClientContext context = {0, this, nullptr, nullptr, nullptr};
        KovIpcProtocolSetClient(protocol_, kKovIpcProtocolEventPacketReceived, &Peer::packetEvent,
                                &context);
        ZelRunLoopRef loop = ZelRunLoopGetCurrent();
        ZelReadStreamOpen(read_);
        ZelWriteStreamOpen(write_);
        ZelReadStreamScheduleWithRunLoop(read_, loop, kZelRunLoopDefaultMode);
        ZelWriteStreamScheduleWithRunLoop(write_, loop, kZelRunLoopDefaultMode);
        ZelReadStreamOpen(KovIpcBufferGetReadStream(buffer_));
        ZelWriteStreamOpen(KovIpcBufferGetWriteStream(buffer_));
    }
    ~Peer() {
        if (protocol_) {
            KovIpcProtocolClose(protocol_);
            ZelRelease(protocol_);
        }
        for (ZelTypeRef object : {static_cast<ZelTypeRef>(buffer_), static_cast<ZelTypeRef>(read_),
                                  static_cast<ZelTypeRef>(write_)})
            if (object) ZelRelease(object);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    bool ready() const { return protocol_ != nullptr; }

    /* Starts a round: the sender has the whole stream to send, the receiver all of it to get. */
    void startSending() {
        written_ = acknowledged_ = 0;
        fillTransmitQueue();
        sendPacket();
    }
    void startReceiving() { received_ = 0; }

    bool sentAll() const { return acknowledged_ == static_cast<int64_t>(stream_.size()); }
    bool receivedAll() const { return received_ == static_cast<int64_t>(stream_.size()); }
    bool corrupt() const { return corrupt_; }
    int64_t progress() const { return acknowledged_ + received_; }
    Peer *partner = nullptr;

private:
    void fillTransmitQueue() {
        const int64_t left = static_cast<int64_t>(stream_.size()) - written_;
        if (left <= 0) return;
        const ZelIndex taken = ZelWriteStreamWrite(KovIpcBufferGetWriteStream(buffer_),
                                                   stream_.data() + written_, left);
        if (taken > 0) written_ += taken;
    }

    void sendPacket() {
        const int32_t length = KovIpcBufferPrepareTxPacket(buffer_, packet_.data(),
                                                           static_cast<int32_t>(packet_.size()));
        KovIpcProtocolSendPacketWithBytes(protocol_, packet_.data(), length);
    }

    void readReceivedBytes() {
        uint8_t chunk[32768];
        ZelIndex count;
        while ((count = ZelReadStreamRead(KovIpcBufferGetReadStream(buffer_), chunk,
                                          sizeof chunk)) > 0) {
            if (received_ + count > static_cast<int64_t>(stream_.size()) ||
                std::memcmp(chunk, stream_.data() + received_, static_cast<size_t>(count)) != 0)
                corrupt_ = true;
            received_ += count;
        }
    }

    /* Whether the packet moved anything. */
    bool takePacket(ZelDataRef data) {
        const uint16_t txSeqNr = KovIpcBufferGetTxSeqNr(buffer_);
        const int32_t delivered =
            KovIpcBufferProcessRxPacket(buffer_, ZelDataGetBytePtr(data),
                                        static_cast<int32_t>(ZelDataGetLength(data)) - kCrcLength);
        const auto acknowledged = static_cast<uint16_t>(KovIpcBufferGetTxSeqNr(buffer_) - txSeqNr);
        acknowledged_ += acknowledged;
        readReceivedBytes();
        return delivered > 0 || acknowledged > 0;
    }

    static void packetEvent(KovIpcProtocolRef protocol, ZelOptionFlags, void *info) {
        auto *peer = static_cast<Peer *>(info);
        bool moved = false;
        while (ZelDataRef packet = KovIpcProtocolCopyReceivedPacket(protocol)) {
            moved |= peer->takePacket(packet);
            ZelRelease(packet);
        }
        if (!moved) return;
        peer->fillTransmitQueue();
        peer->sendPacket();
        if (peer->corrupt_ || (peer->sentAll() && peer->partner->receivedAll()) ||
            (peer->receivedAll() && peer->partner->sentAll()))
            ZelRunLoopStop(ZelRunLoopGetCurrent());
    }

    const std::vector<uint8_t> &stream_;
    std::vector<uint8_t> packet_;
    ZelReadStreamRef read_ = nullptr;
    ZelWriteStreamRef write_ = nullptr;
    KovIpcBufferRef buffer_ = nullptr;
    KovIpcProtocolRef protocol_ = nullptr;
    int64_t written_ = 0;
    int64_t acknowledged_ = 0;
    int64_t received_ = 0;
    bool corrupt_ = false;
};

/* Arguments: the transfer buffer size, and the room for a packet given to
 * KovIpcBufferPrepareTxPacket (more than the transfer buffer size plus the header sends the
 * whole transmit queue in every packet). */
void EndToEndSocketPair(benchmark::State &state) {
    const auto transferBufferSize = static_cast<int32_t>(state.range(0));
    const auto maxPacketLength = static_cast<int32_t>(
        std::min<int64_t>(state.range(1), transferBufferSize + kKovIpcBufferPacketHeaderLength));
    const std::vector<uint8_t> stream = randomPayload(kStreamBytes, 7);
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    {
        Peer sender(sockets[0], transferBufferSize, maxPacketLength, stream);
        Peer receiver(sockets[1], transferBufferSize, maxPacketLength, stream);
        sender.partner = &receiver;
        receiver.partner = &sender;
        if (!sender.ready() || !receiver.ready()) {
            state.SkipWithError("peers could not be made");
            return;
        }
        for (auto _ : state) {
            receiver.startReceiving();
            sender.startSending();
            /* A run of a second that moves no byte means the exchange stalled. */
            while (!sender.corrupt() && !receiver.corrupt() &&
                   !(sender.sentAll() && receiver.receivedAll())) {
                const int64_t before = sender.progress() + receiver.progress();
                const ZelRunLoopRunResult result =
                    ZelRunLoopRunInMode(kZelRunLoopDefaultMode, 1.0, false);
                if (result == kZelRunLoopRunFinished ||
                    (result == kZelRunLoopRunTimedOut &&
                     sender.progress() + receiver.progress() == before))
                    break;
            }
            if (receiver.corrupt() || !receiver.receivedAll() || !sender.sentAll()) {
                state.SkipWithError(receiver.corrupt() ? "bytes arrived damaged or out of order"
                                                       : "the exchange stalled");
                break;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * kStreamBytes);
    state.counters["packet"] = maxPacketLength;
}

/* Baseline: the same bytes written and read raw over a socket pair, one transfer buffer's worth
 * at a time, and checked as the end-to-end receiver checks them. */
void RawSocketPair(benchmark::State &state) {
    const auto chunkLength = static_cast<size_t>(state.range(0));
    const std::vector<uint8_t> stream = randomPayload(kStreamBytes, 7);
    std::vector<uint8_t> chunk(chunkLength);
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, sockets) != 0) {
        state.SkipWithError("no socket pair");
        return;
    }
    for (auto _ : state) {
        bool intact = true;
        for (size_t at = 0; at < stream.size() && intact; at += chunkLength) {
            const size_t length = std::min(chunkLength, stream.size() - at);
            for (size_t sent = 0; sent < length && intact;) {
                const ssize_t count = write(sockets[0], stream.data() + at + sent, length - sent);
                intact = count > 0;
                sent += static_cast<size_t>(std::max<ssize_t>(count, 0));
            }
            for (size_t got = 0; got < length && intact;) {
                const ssize_t count = read(sockets[1], chunk.data() + got, length - got);
                intact = count > 0;
                got += static_cast<size_t>(std::max<ssize_t>(count, 0));
            }
            intact = intact && std::memcmp(chunk.data(), stream.data() + at, length) == 0;
        }
        if (!intact) {
            state.SkipWithError("raw bytes did not arrive");
            break;
        }
    }
    close(sockets[0]);
    close(sockets[1]);
    state.SetBytesProcessed(state.iterations() * kStreamBytes);
}

} // namespace

BENCHMARK(BaselineCopy)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(FramePackets)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(ReceivePackets)->Arg(64)->Arg(1024)->Arg(16384);
BENCHMARK(RawSocketPair)
    ->Arg(1024)
    ->Arg(4096)
    ->Arg(16384)
    ->Arg(30720)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(EndToEndSocketPair)
    ->ArgsProduct({{1024, 4096, 16384, 30720}, {1024, 4096, 32768}})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

/*
 * The IPC receive machine, fed the input through a read stream in chunks whose lengths the
 * input's own bytes choose; after a chunk whose first byte has bit 7 set the process takes every
 * packet waiting. The packets taken must be those of a plain reading of the frame rules in
 * KovIpcProtocol.h, queue bounds included, and the good packets the bounds turned away must be
 * those the protocol counts as dropped. Each packet's payload, sent by another protocol,
 * must frame into bytes that a third one receives as the same packet.
 */
#include "FuzzSupport.h"

using namespace fuzz;

namespace {

constexpr uint8_t kFlag = 0x7E, kEscape = 0x7D, kIgnored = 0x7F;

uint16_t crc16(const Bytes &bytes) {
    uint16_t crc = 0xFFFF;
    for (uint8_t byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; bit++)
            crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1);
    }
    return static_cast<uint16_t>(~crc);
}

/* The frame rules, one byte at a time. */
class PlainReceiver {
public:
    void feed(uint8_t byte) {
        if (byte == kFlag) {
            if (inFrame_ && !content_.empty() && crc16(content_) == kZelCrc16Magic) queue();
            content_.clear();
            inFrame_ = true;
            escape_ = false;
        } else if (!inFrame_ || byte == kIgnored) {
        } else if (byte == kEscape) {
            escape_ = true;
        } else {
            content_.push_back(escape_ ? byte ^ 0x20 : byte);
            escape_ = false;
            if (content_.size() > kKovIpcProtocolMaxPayloadLength + 2) {
                content_.clear();
                inFrame_ = false;
            }
        }
    }
    std::vector<Bytes> take() {
        queuedBytes_ = 0;
        return std::exchange(queued_, {});
    }
    uint32_t dropped() const { return dropped_; }

private:
    void queue() {
        if (queued_.size() >= kKovIpcProtocolMaxQueuedPackets ||
            queuedBytes_ + content_.size() > kKovIpcProtocolMaxQueuedBytes) {
            dropped_++;
            return;
        }
        queued_.push_back(content_);
        queuedBytes_ += content_.size();
    }

    bool inFrame_ = false, escape_ = false;
    Bytes content_;
    std::vector<Bytes> queued_;
    size_t queuedBytes_ = 0;
    uint32_t dropped_ = 0;
};

/* A protocol over a pipe that the target feeds and a memory stream that keeps what it sends. */
class Endpoint {
public:
    Endpoint() {
        ZelReadStreamRef readEnd = nullptr;
        ZelWriteStreamRef feedEnd = nullptr;
        KovStreamCreateBoundPair(nullptr, &readEnd, &feedEnd, kPipeSize);
        read_.reset(readEnd);
        feed_.reset(feedEnd);
        sent_.reset(ZelWriteStreamCreateWithMemory(nullptr));
        FUZZ_CHECK(read_ && feed_ && sent_);
        FUZZ_CHECK(ZelReadStreamOpen(read_) && ZelWriteStreamOpen(feed_) &&
                   ZelWriteStreamOpen(sent_));
        protocol_.reset(KovIpcProtocolCreateWithStreams(nullptr, read_, sent_));
        FUZZ_CHECK(protocol_);
    }
    ~Endpoint() {
        KovIpcProtocolClose(protocol_);
        ZelWriteStreamClose(feed_);
    }
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    void feed(const uint8_t *bytes, size_t count) {
        for (size_t done = 0; done < count;) {
            const ZelIndex written = ZelWriteStreamWrite(
                feed_, bytes + done, static_cast<ZelIndex>(std::min<size_t>(count - done, kPipeSize)));
            FUZZ_CHECK(written > 0);
            done += static_cast<size_t>(written);
            while (ZelReadStreamHasBytesAvailable(read_))
                _ZelReadStreamNotifyClient(read_, kZelStreamEventHasBytesAvailable);
        }
    }
    std::vector<Bytes> take() {
        std::vector<Bytes> packets;
        while (KovIpcProtocolHasPacketsAvailable(protocol_)) {
            Owned<ZelDataRef> packet(KovIpcProtocolCopyReceivedPacket(protocol_));
            FUZZ_CHECK(packet);
            packets.push_back(bytesOf(packet));
        }
        FUZZ_CHECK(KovIpcProtocolCopyReceivedPacket(protocol_) == nullptr);
        return packets;
    }
    void send(const Bytes &payload) {
        KovIpcProtocolSendPacketWithBytes(protocol_, payload.data(),
                                          static_cast<int32_t>(payload.size()));
    }
    uint32_t dropped() const { return KovIpcProtocolGetRxDroppedPacketCount(protocol_); }
    Bytes sent() const {
        Owned<ZelDataRef> data(static_cast<ZelDataRef>(
            ZelWriteStreamCopyProperty(sent_, kZelStreamPropertyDataWritten)));
        FUZZ_CHECK(data);
        return bytesOf(data);
    }

private:
    static constexpr int32_t kPipeSize = 512;
    Owned<ZelReadStreamRef> read_;
    Owned<ZelWriteStreamRef> feed_;
    Owned<ZelWriteStreamRef> sent_;
    Owned<KovIpcProtocolRef> protocol_;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    initialize();
    Endpoint receiver;
    PlainReceiver plain;
    std::vector<Bytes> received, expected;
    const auto takeAll = [&] {
        for (Bytes &packet : receiver.take())
            received.push_back(std::move(packet));
        for (Bytes &packet : plain.take())
            expected.push_back(std::move(packet));
    };
    for (size_t done = 0; done < size;) {
        const size_t chunk = std::min<size_t>(size - done, data[done] % 100 + 1);
        const bool takeAfter = data[done] & 0x80;
        receiver.feed(data + done, chunk);
        for (size_t i = done; i < done + chunk; i++)
            plain.feed(data[i]);
        done += chunk;
        if (takeAfter) takeAll();
    }
    takeAll();
    FUZZ_CHECK(received == expected);
    FUZZ_CHECK(receiver.dropped() == plain.dropped());

    /* A few packets are enough to show the sender's framing: each costs three protocols. */
    constexpr size_t kEchoed = 8;
    for (size_t i = 0; i < received.size() && i < kEchoed; i++) {
        const Bytes &packet = received[i];
        FUZZ_CHECK(packet.size() >= 2);
        const Bytes payload(packet.begin(), packet.end() - 2);
        Endpoint sender, echo;
        sender.send(payload);
        const Bytes frame = sender.sent();
        echo.feed(frame.data(), frame.size());
        const std::vector<Bytes> back = echo.take();
        FUZZ_CHECK(back.size() == 1 && back[0] == packet);
    }
    return 0;
}

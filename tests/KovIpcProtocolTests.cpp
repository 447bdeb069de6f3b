/*
 * Tests KovIpcProtocol, which frames packets onto a write stream and takes them back out of a read
 * stream. A frame is a 0x7E flag, the payload and its 16-bit CRC with bytes 0x7D to 0x7F escaped,
 * then a closing flag. A received packet keeps its CRC and is announced to the protocol's client.
 * The Endpoint wrapper feeds bytes through a bound stream pair and raises the read stream's events
 * by hand, while its write side is either memory or a narrow pair the test drains. The tests cover
 * the wire format, flags, escapes and damage, memory and queue bounds, the transmit queue and its
 * events, client lifetime, and two sockets on a run loop.
 */
#include "TestSupport.h"

#include <KovBoundStreamPair.h>
#include <KovIpcProtocol.h>
#include <ZelData_Kov.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

using testsupport::AssertionRecorder;
using testsupport::bytes;
using testsupport::expectNullOnEveryAllocationFailure;
using testsupport::FailingAllocator;
using testsupport::makeData;
using testsupport::Owned;
using Bytes = std::vector<uint8_t>;

namespace {

// All four protocol events are included, so the Endpoint's log misses nothing.
constexpr ZelOptionFlags kAllEvents =
    kKovIpcProtocolEventPacketReceived | kKovIpcProtocolEventCanAcceptBytes |
    kKovIpcProtocolEventErrorOccurred | kKovIpcProtocolEventEndEncountered;

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// This appends ZelDataCalcCrc16 of the whole payload, low byte first. Received packets are
// compared with this because the protocol keeps the CRC on them.
Bytes withCrc(const Bytes &payload) {
    Owned<ZelDataRef> data = makeData(payload);
    const uint16_t crc = ZelDataCalcCrc16(data, ZelRangeMake(0, ZelDataGetLength(data)));
    return concat({payload, {static_cast<uint8_t>(crc), static_cast<uint8_t>(crc >> 8)}});
}

/* The frame of a payload, built the plain way: the test's own account of the wire format. */
Bytes frameOf(const Bytes &payload) {
    // Each byte from 0x7D to 0x7F becomes 0x7D followed by the byte with bit 5 flipped, so 0x7E
    // goes out as 0x7D 0x5E. Every other byte, including the CRC bytes, goes as is.
    Bytes frame = {0x7E};
    for (uint8_t b : withCrc(payload)) {
        if (b >= 0x7D && b <= 0x7F)
            frame.insert(frame.end(), {0x7D, static_cast<uint8_t>(b ^ 0x20)});
        else
            frame.push_back(b);
    }
    frame.push_back(0x7E);
    return frame;
}

/* An allocator that counts the bytes it has out and the most it ever had. */
class MeteredAllocator {
public:
    MeteredAllocator() {
        // The context passes this as info and the three static functions as allocate, reallocate
        // and deallocate, leaving the other slots empty.
        ZelAllocatorContext context = {0,       this,      nullptr,     nullptr,
                                       nullptr, &allocate, &reallocate, &deallocate};
        allocator_ = ZelAllocatorCreate(nullptr, &context);
    }
    ~MeteredAllocator() { ZelRelease(allocator_); }
    MeteredAllocator(const MeteredAllocator &) = delete;
    MeteredAllocator &operator=(const MeteredAllocator &) = delete;

    ZelAllocatorRef get() const { return allocator_; }
    size_t peak() const { return peak_; }
    size_t inUse() const { return inUse_; }

private:
    // Each block keeps its requested size in the 16 bytes before the pointer handed out, so
    // reallocate and deallocate know how much to subtract.
    static constexpr size_t kHeader = 16;
    static void *allocate(ZelIndex size, void *info) { return reallocate(nullptr, size, info); }
    static void *reallocate(void *pointer, ZelIndex size, void *info) {
        auto *self = static_cast<MeteredAllocator *>(info);
        char *block = pointer ? static_cast<char *>(pointer) - kHeader : nullptr;
        const size_t old = block ? *reinterpret_cast<size_t *>(block) : 0;
        block = static_cast<char *>(std::realloc(block, static_cast<size_t>(size) + kHeader));
        if (!block) return nullptr;
        *reinterpret_cast<size_t *>(block) = static_cast<size_t>(size);
        // size_t arithmetic wraps, so shrinking from 100 to 40 adds 40 - 100 and lowers inUse by
        // 60. A failed realloc returns before this line, leaving the count unchanged.
        self->inUse_ += static_cast<size_t>(size) - old;
        // peak keeps the highest inUse ever seen, which the bounds tests compare with kPeakBound.
        self->peak_ = std::max(self->peak_, self->inUse_);
        return block + kHeader;
    }
    static void deallocate(void *pointer, void *info) {
        auto *self = static_cast<MeteredAllocator *>(info);
        char *block = static_cast<char *>(pointer) - kHeader;
        self->inUse_ -= *reinterpret_cast<size_t *>(block);
        std::free(block);
    }

    ZelAllocatorRef allocator_ = nullptr;
    size_t inUse_ = 0;
    size_t peak_ = 0;
};

/*
 * A protocol whose read stream is fed by the test through a bound pair (each event reads at most
 * 128 bytes, as from any stream) and whose write stream is memory the test can look at, with a
 * client that logs every event. Nothing is scheduled: the test delivers the stream events.
 */
class Endpoint {
public:
    // Without a writeStream, the protocol writes to an open memory stream that sent() reads. A
    // given stream is retained and used as it is, whether open or not.
    explicit Endpoint(ZelAllocatorRef allocator = nullptr,
                      ZelWriteStreamRef writeStream = nullptr) {
        ZelReadStreamRef read = nullptr;
        ZelWriteStreamRef feeder = nullptr;
        // The pair's buffer is kFeedChunk bytes: feed writes into feeder and the protocol reads
        // from read.
        KovStreamCreateBoundPair(nullptr, &read, &feeder, kFeedChunk);
        read_.reset(read);
        feeder_.reset(feeder);
        ZelReadStreamOpen(read);
        ZelWriteStreamOpen(feeder);
        if (writeStream) {
            write_.reset(
                static_cast<ZelWriteStreamRef>(const_cast<void *>(ZelRetain(writeStream))));
        } else {
            write_.reset(ZelWriteStreamCreateWithMemory(nullptr));
            ZelWriteStreamOpen(write_);
        }
        // With a failing allocator, creation may return null, and the destructor then does
        // nothing.
        protocol_ = KovIpcProtocolCreateWithStreams(allocator, read_, write_);
        const ZelStreamClientContext context = {0, this, nullptr, nullptr, nullptr};
        KovIpcProtocolSetClient(protocol_, kAllEvents, &Endpoint::log, &context);
    }
    ~Endpoint() {
        if (!protocol_) return;
        // The protocol is closed before it is released, since the life tests show the streams keep
        // it alive until closed. The feeder is closed last.
        KovIpcProtocolClose(protocol_);
        ZelRelease(protocol_);
        ZelWriteStreamClose(feeder_);
    }
    Endpoint(const Endpoint &) = delete;
    Endpoint &operator=(const Endpoint &) = delete;

    KovIpcProtocolRef protocol() const { return protocol_; }
    ZelReadStreamRef readStream() const { return read_; }
    ZelWriteStreamRef writeStream() const { return write_; }

    /* Delivers bytes as the stream would, in reads of at most 128 bytes. */
    void feed(const Bytes &input) {
        // feed writes at most kFeedChunk bytes at a time. Because nothing is scheduled, it then
        // tells the read stream's client, the protocol, that bytes are available for as long as
        // any remain.
        for (size_t done = 0; done < input.size();) {
            const ZelIndex n = ZelWriteStreamWrite(
                feeder_, input.data() + done,
                static_cast<ZelIndex>(std::min<size_t>(kFeedChunk, input.size() - done)));
            // The pair must take something every time, because the loop below empties it before
            // the next write.
            ASSERT_GT(n, 0);
            done += static_cast<size_t>(n);
            while (ZelReadStreamHasBytesAvailable(read_))
                _ZelReadStreamNotifyClient(read_, kZelStreamEventHasBytesAvailable);
        }
    }
    void send(const Bytes &payload) {
        KovIpcProtocolSendPacketWithBytes(protocol_, payload.data(),
                                          static_cast<int32_t>(payload.size()));
    }
    /* What the memory write stream has taken so far. */
    Bytes sent() const {
        Owned<ZelDataRef> data(static_cast<ZelDataRef>(
            ZelWriteStreamCopyProperty(write_, kZelStreamPropertyDataWritten)));
        return bytes(data);
    }
    std::vector<Bytes> takePackets() {
        std::vector<Bytes> packets;
        // Packets are copied until the queue is empty, and each copy is released once its bytes
        // are taken.
        while (ZelDataRef packet = KovIpcProtocolCopyReceivedPacket(protocol_)) {
            packets.push_back(bytes(packet));
            ZelRelease(packet);
        }
        return packets;
    }

    std::vector<int> events;
    // This optional hook is called after each logged event.
    std::function<void(int)> onEvent;

private:
    // This is both the feed pair's capacity and the largest single write feed makes.
    static constexpr ZelIndex kFeedChunk = 4096;
    static void log(KovIpcProtocolRef, ZelOptionFlags event, void *info) {
        auto *self = static_cast<Endpoint *>(info);
        self->events.push_back(static_cast<int>(event));
        if (self->onEvent) self->onEvent(static_cast<int>(event));
    }

    Owned<ZelReadStreamRef> read_;
    Owned<ZelWriteStreamRef> feeder_;
    Owned<ZelWriteStreamRef> write_;
    KovIpcProtocolRef protocol_ = nullptr;
};

// The result is count packet-received events, the whole log expected when only good packets
// arrive.
std::vector<int> packetEvents(size_t count) {
    return std::vector<int>(count, kKovIpcProtocolEventPacketReceived);
}

/* ---- Frames byte for byte ------------------------------------------------------------------ */

struct FrameCase {
    const char *name;
    Bytes payload;
    Bytes frame;
};

// The expected frames are written out byte for byte instead of built with frameOf. The last two
// hold payloads whose CRC bytes themselves need escaping.
const FrameCase kFrameCases[] = {
    {"abc", {0x61, 0x62, 0x63}, {0x7E, 0x61, 0x62, 0x63, 0x25, 0x9E, 0x7E}},
    {"empty payload", {}, {0x7E, 0x00, 0x00, 0x7E}},
    {"flag in the payload", {0x7E}, {0x7E, 0x7D, 0x5E, 0x81, 0x6A, 0x7E}},
    {"escape and 0x7F in the payload",
     {0x7D, 0x7F},
     {0x7E, 0x7D, 0x5D, 0x7D, 0x5F, 0x8B, 0xC4, 0x7E}},
    {"control characters go unchanged",
     {0x00, 0x03, 0x11, 0x13, 0x1F, 0x20, 0x5D, 0x5E, 0x7C, 0x80, 0xFE, 0xFF},
     {0x7E, 0x00, 0x03, 0x11, 0x13, 0x1F, 0x20, 0x5D, 0x5E, 0x7C, 0x80, 0xFE, 0xFF, 0x5B, 0x89,
      0x7E}},
    {"CRC low byte 0x7E is escaped", {0x60}, {0x7E, 0x60, 0x7D, 0x5E, 0x93, 0x7E}},
    {"CRC high byte 0x7E is escaped", {0x2A}, {0x7E, 0x2A, 0x20, 0x7D, 0x5E, 0x7E}},
};

TEST(KovIpcProtocolFrames, SentByteForByteAndReceivedWithTheirCrc) {
    for (const FrameCase &c : kFrameCases) {
        SCOPED_TRACE(c.name);
        Endpoint sender;
        // Each row checks both directions: the exact bytes sent, and a receiver that turns them
        // back into one packet, payload plus CRC.
        sender.send(c.payload);
        EXPECT_EQ(sender.sent(), c.frame);
        Endpoint receiver;
        receiver.feed(c.frame);
        EXPECT_EQ(receiver.events, packetEvents(1));
        EXPECT_EQ(receiver.takePackets(), std::vector<Bytes>{withCrc(c.payload)});
    }
}

/* Long payloads cross the staging block at every offset, with one and two bytes per payload byte.
 */
TEST(KovIpcProtocolFrames, LongPayloadsAreFramedWhole) {
    // A payload byte of 0x41, 0xFD or 0xFF goes out as one wire byte, and 0x7E as two, so the same
    // lengths give frames of about double size.
    for (size_t length : {119u, 120u, 121u, 240u, 1000u}) {
        for (uint8_t fill : {uint8_t{0x41}, uint8_t{0x7E}, uint8_t{0xFD}, uint8_t{0xFF}}) {
            SCOPED_TRACE(std::to_string(length) + " bytes of " + std::to_string(fill));
            const Bytes payload(length, fill);
            Endpoint sender;
            sender.send(payload);
            EXPECT_EQ(sender.sent(), frameOf(payload));
        }
    }
}

TEST(KovIpcProtocolFrames, SendWithDataTakesTheRange) {
    Endpoint sender;
    Owned<ZelDataRef> data = makeData({0x00, 0x61, 0x62, 0x63, 0x00});
    // Range (1, 3) takes abc from the middle. Range (4, 0) and a null pointer with length -5 each
    // send the frame of an empty payload.
    KovIpcProtocolSendPacketWithData(sender.protocol(), data, ZelRangeMake(1, 3));
    KovIpcProtocolSendPacketWithData(sender.protocol(), data, ZelRangeMake(4, 0));
    KovIpcProtocolSendPacketWithBytes(sender.protocol(), nullptr, -5);
    EXPECT_EQ(sender.sent(), concat({{0x7E, 0x61, 0x62, 0x63, 0x25, 0x9E, 0x7E},
                                     {0x7E, 0x00, 0x00, 0x7E},
                                     {0x7E, 0x00, 0x00, 0x7E}}));
}

/* ---- The receive machine ----------------------------------------------------------------- */

const Bytes kAbcFrame = {0x7E, 0x61, 0x62, 0x63, 0x25, 0x9E, 0x7E};
// kAbcPacket is the abc payload with its CRC, as the receiver hands it out, and kSpacePacket is
// the same for the single byte 0x20.
const Bytes kAbcPacket = {0x61, 0x62, 0x63, 0x25, 0x9E};
const Bytes kSpacePacket = {0x20, 0x7A, 0xD1};

struct RxCase {
    const char *name;
    Bytes input;
    std::vector<Bytes> packets;
};

// A flag both closes one frame and opens the next, and consecutive flags give no packet. A raw
// 0x7F is skipped, even between an escape and the byte it escapes. A flag drops a pending escape
// along with its frame. One-byte frames never pass, and a damaged frame is dropped without an
// event.
const RxCase kRxCases[] = {
    {"two frames share a flag",
     {0x7E, 0x61, 0x62, 0x63, 0x25, 0x9E, 0x7E, 0x20, 0x7A, 0xD1, 0x7E},
     {kAbcPacket, kSpacePacket}},
    {"runs of flags yield nothing",
     concat({{0x7E, 0x7E, 0x7E}, kAbcFrame, {0x7E, 0x7E}}),
     {kAbcPacket}},
    {"a raw 0x7F inside a frame is ignored",
     {0x7E, 0x61, 0x7F, 0x62, 0x63, 0x7F, 0x25, 0x9E, 0x7F, 0x7E},
     {kAbcPacket}},
    {"bytes before the first flag are dropped",
     concat({{0x61, 0x62, 0x63, 0x25, 0x9E, 0x7D, 0x7F}, kAbcFrame}),
     {kAbcPacket}},
    {"a changed payload byte fails the CRC", {0x7E, 0x61, 0x62, 0x64, 0x25, 0x9E, 0x7E}, {}},
    {"a changed CRC byte fails the CRC", {0x7E, 0x61, 0x62, 0x63, 0x25, 0x9F, 0x7E}, {}},
    {"a frame without its closing flag waits", {0x7E, 0x61, 0x62, 0x63, 0x25, 0x9E}, {}},
    {"an escape before a flag is forgotten with its frame",
     concat({{0x7E, 0x61, 0x7D}, kAbcFrame}),
     {kAbcPacket}},
    {"a second escape only sets the escape again",
     {0x7E, 0x7D, 0x7D, 0x5E, 0x81, 0x6A, 0x7E},
     {{0x7E, 0x81, 0x6A}}},
    {"an escape survives a raw 0x7F",
     {0x7E, 0x7D, 0x7F, 0x5E, 0x81, 0x6A, 0x7E},
     {{0x7E, 0x81, 0x6A}}},
    {"escaped CRC bytes", {0x7E, 0x2A, 0x20, 0x7D, 0x5E, 0x7E}, {{0x2A, 0x20, 0x7E}}},
    {"one-byte frames never pass", {0x7E, 0x00, 0x7E, 0x0F, 0x7E, 0x47, 0x7E}, {}},
    {"a frame of the CRC of nothing is the empty packet", {0x7E, 0x00, 0x00, 0x7E}, {{0x00, 0x00}}},
};

TEST(KovIpcProtocolReceive, FramesFlagsAndEscapes) {
    for (const RxCase &c : kRxCases) {
        SCOPED_TRACE(c.name);
        Endpoint receiver;
        receiver.feed(c.input);
        // The event count must match the packets, and none may be left over.
        EXPECT_EQ(receiver.events, packetEvents(c.packets.size()));
        EXPECT_EQ(receiver.takePackets(), c.packets);
        EXPECT_FALSE(KovIpcProtocolHasPacketsAvailable(receiver.protocol()));
    }
}

/* Random traffic framed by the sender arrives whole, however the stream cuts it into reads. */
TEST(KovIpcProtocolReceive, TrafficSplitAtAnyByteArrivesInOrder) {
    // The fixed seed gives 200 payloads of 0 to 299 bytes, mostly 0x7C to 0x80 so that escapes are
    // common, with every third payload fully random.
    std::mt19937 random(17);
    Endpoint sender;
    std::vector<Bytes> expected;
    for (int i = 0; i < 200; i++) {
        Bytes payload(random() % 300);
        for (uint8_t &b : payload)
            b = static_cast<uint8_t>(0x7C + random() % 5); /* mostly bytes that need escaping */
        if (i % 3 == 0)
            for (uint8_t &b : payload)
                b = static_cast<uint8_t>(random());
        sender.send(payload);
        expected.push_back(withCrc(payload));
    }
    const Bytes wire = sender.sent();
    Endpoint receiver;
    // The wire is fed in pieces of 1 to 7 bytes, so flags, escape pairs and CRCs get split at
    // every kind of boundary.
    for (size_t done = 0; done < wire.size();) {
        const size_t piece = std::min<size_t>(1 + random() % 7, wire.size() - done);
        receiver.feed(Bytes(wire.begin() + static_cast<long>(done),
                            wire.begin() + static_cast<long>(done + piece)));
        done += piece;
    }
    EXPECT_EQ(receiver.events, packetEvents(expected.size()));
    EXPECT_EQ(receiver.takePackets(), expected);
}

TEST(KovIpcProtocolReceive, EveryTruncationAndEveryChangedByteIsDropped) {
    // The payload holds a flag, an escape and 0x7F, so its frame contains escape pairs.
    const Bytes payload = {0x10, 0x7E, 0x20, 0x7D, 0x30, 0x40, 0x7F, 0x50};
    Endpoint sender;
    sender.send(payload);
    const Bytes frame = sender.sent();
    // Each cut keeps the opening flag and at least one more byte, then ends the frame early with a
    // flag. The abc frame after it must still arrive alone.
    for (size_t cut = 1; cut + 1 < frame.size(); cut++) {
        SCOPED_TRACE("cut after " + std::to_string(cut) + " bytes");
        Endpoint receiver;
        receiver.feed(concat(
            {Bytes(frame.begin(), frame.begin() + static_cast<long>(cut)), {0x7E}, kAbcFrame}));
        EXPECT_EQ(receiver.takePackets(), std::vector<Bytes>{kAbcPacket});
        EXPECT_EQ(receiver.events, packetEvents(1));
        EXPECT_EQ(KovIpcProtocolGetRxDroppedPacketCount(receiver.protocol()), 0u)
            << "a bad frame is no packet lost";
    }
    for (size_t at = 1; at + 1 < frame.size(); at++) {
        // The low bit and then the high bit of each inner byte is flipped.
        for (uint8_t change : {uint8_t{0x01}, uint8_t{0x80}}) {
            Bytes corrupt = frame;
            corrupt[at] ^= change;
            // A flipped byte that becomes a flag, an escape or 0x7F would change the framing
            // instead of the content, so it is skipped.
            if (corrupt[at] >= 0x7D && corrupt[at] <= 0x7F) continue;
            if (frame[at] == 0x7D) continue; /* the escaped byte may then be valid on its own */
            SCOPED_TRACE("byte " + std::to_string(at) + " changed");
            Endpoint receiver;
            receiver.feed(concat({corrupt, kAbcFrame}));
            // The damaged frame yields nothing, and the abc frame behind it arrives.
            EXPECT_EQ(receiver.takePackets(), std::vector<Bytes>{kAbcPacket});
        }
    }
}

/* ---- Bounds: what a peer can make this side hold --------------------------------------------- */

/* The longest frame, and the old block beside it while the frame buffer grows for the last time;
 * the rest is the protocol's containers and a few small packets. */
constexpr size_t kPeakBound = 2 * size_t{kKovIpcProtocolMaxPayloadLength} + 8192;

TEST(KovIpcProtocolBounds, AMegabyteWithoutAFlagIsDroppedAndTheNextFrameArrives) {
    MeteredAllocator metered;
    Endpoint receiver(metered.get());
    // The noise is 1 MiB of random bytes with every 0x7E turned to 0x00. After one flag it makes a
    // single frame far longer than any payload, and the abc frame's opening flag ends it.
    Bytes noise(1 << 20);
    std::mt19937 random(5);
    for (uint8_t &b : noise) {
        b = static_cast<uint8_t>(random());
        if (b == 0x7E) b = 0x00;
    }
    receiver.feed(concat({{0x7E}, noise}));
    receiver.feed(kAbcFrame);
    EXPECT_EQ(receiver.events, packetEvents(1));
    EXPECT_EQ(receiver.takePackets(), std::vector<Bytes>{kAbcPacket});
    // Peak memory stays under kPeakBound, so the receiver never held the whole megabyte.
    EXPECT_LT(metered.peak(), kPeakBound);
}

/* The longest payload is received; one byte more is dropped like a bad frame, and reception goes
 * on at the next flag. */
TEST(KovIpcProtocolBounds, TheLongestPayloadPassesAndOneMoreIsDropped) {
    Bytes longest(kKovIpcProtocolMaxPayloadLength, 0x41);
    Bytes tooLong(kKovIpcProtocolMaxPayloadLength + 1, 0x41);
    Endpoint receiver;
    const Bytes tooLongFrame = frameOf(tooLong);
    // The sequence is too long, then longest, then too long again, whose closing flag is the abc
    // frame's opening flag. Only longest and abc arrive.
    receiver.feed(tooLongFrame);
    receiver.feed(frameOf(longest));
    receiver.feed(Bytes(tooLongFrame.begin(), tooLongFrame.end() - 1)); /* shares the next flag */
    receiver.feed(kAbcFrame);
    EXPECT_EQ(receiver.events, packetEvents(2));
    EXPECT_EQ(receiver.takePackets(), (std::vector<Bytes>{withCrc(longest), kAbcPacket}));

    // On the sending side, one byte too many is refused with a report and nothing written, while
    // the longest payload still goes out.
    AssertionRecorder assertions;
    Endpoint sender;
    sender.send(tooLong);
    EXPECT_TRUE(assertions.saw("length <= kKovIpcProtocolMaxPayloadLength"));
    EXPECT_TRUE(sender.sent().empty());
    sender.send(longest);
    EXPECT_EQ(sender.sent(), frameOf(longest));
}

/* A good packet that finds the queue full is dropped without an event, and counted: every good
 * packet sent is either taken or counted. */
TEST(KovIpcProtocolBounds, PacketsNotTakenAreBoundedInCountAndBytes) {
    Endpoint small;
    EXPECT_EQ(KovIpcProtocolGetRxDroppedPacketCount(small.protocol()), 0u);
    Bytes frames = {0x7E};
    // Each {0x00, 0x00, 0x7E} is a good empty-payload frame whose flag opens the next.
    // kKovIpcProtocolMaxQueuedPackets + 10 of them arrive, and the last 10 find the queue full.
    for (int i = 0; i < kKovIpcProtocolMaxQueuedPackets + 10; i++)
        frames.insert(frames.end(), {0x00, 0x00, 0x7E});
    small.feed(frames);
    EXPECT_EQ(small.events, packetEvents(kKovIpcProtocolMaxQueuedPackets));
    EXPECT_EQ(KovIpcProtocolGetRxDroppedPacketCount(small.protocol()), 10u);
    // Taking one packet frees a slot, and the Owned temporary releases the copy at once.
    EXPECT_NE(Owned<ZelDataRef>(KovIpcProtocolCopyReceivedPacket(small.protocol())).get(), nullptr);
    small.feed(kAbcFrame);
    std::vector<Bytes> packets = small.takePackets();
    ASSERT_EQ(packets.size(), size_t{kKovIpcProtocolMaxQueuedPackets});
    EXPECT_EQ(packets.back(), kAbcPacket);
    // The good packets sent are all the empty ones plus abc. The packets taken are the one above
    // plus a full queue now. The difference, 10, must equal the dropped count.
    const uint32_t smallSent = kKovIpcProtocolMaxQueuedPackets + 10 + 1;
    const uint32_t smallTaken = 1 + kKovIpcProtocolMaxQueuedPackets;
    EXPECT_EQ(KovIpcProtocolGetRxDroppedPacketCount(small.protocol()), smallSent - smallTaken);

    Endpoint large;
    const Bytes payload(60000, 0x55);
    const Bytes frame = frameOf(payload);
    // Each packet is 60000 payload bytes plus 2 CRC bytes, so fit of them fill
    // kKovIpcProtocolMaxQueuedBytes and the other 3 are dropped.
    const size_t fit = kKovIpcProtocolMaxQueuedBytes / (payload.size() + 2);
    for (size_t i = 0; i < fit + 3; i++)
        large.feed(frame);
    EXPECT_EQ(large.events, packetEvents(fit));
    EXPECT_EQ(KovIpcProtocolGetRxDroppedPacketCount(large.protocol()), 3u);
    // Releasing one packet frees 60002 bytes, which is room for abc, so fit packets come out and
    // the count stays at 3.
    ZelRelease(KovIpcProtocolCopyReceivedPacket(large.protocol()));
    large.feed(kAbcFrame);
    EXPECT_EQ(large.takePackets().size(), fit);
    EXPECT_EQ(KovIpcProtocolGetRxDroppedPacketCount(large.protocol()), 3u);
}

/* A frame that cannot be kept for want of memory is lost without an event; the next one arrives.
 * A good packet lost so is counted; a frame lost before its end was never known to be good. */
TEST(KovIpcProtocolBounds, AFailedAllocationLosesOnlyItsOwnFrame) {
    /* The frame buffer's first block, the packet, the queue's first block. */
    for (long n = 1; n <= 3; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of the reception fails");
        FailingAllocator failing;
        Endpoint receiver(failing.get());
        // Failure is armed for the first frame and disarmed with failAt(0) before the second, so
        // only the first reception meets a failed allocation.
        failing.failAt(n);
        receiver.feed(kAbcFrame);
        failing.failAt(0);
        receiver.feed(kAbcFrame);
        EXPECT_EQ(receiver.events, packetEvents(1));
        EXPECT_EQ(receiver.takePackets(), std::vector<Bytes>{kAbcPacket});
        // A failure in the frame buffer loses the frame before its CRC is known, so nothing is
        // counted. A failure later loses a packet already known to be good, counted once.
        EXPECT_EQ(KovIpcProtocolGetRxDroppedPacketCount(receiver.protocol()), n == 1 ? 0u : 1u);
    }
}

/* Random bytes, flags included, never crash, never raise an event for a bad frame and never hold
 * more than the bounds allow. */
TEST(KovIpcProtocolBounds, RandomBytesOnlyEverYieldGoodPackets) {
    MeteredAllocator metered;
    Endpoint receiver(metered.get());
    std::mt19937 random(99);
    size_t events = 0;
    for (int round = 0; round < 32; round++) {
        // About one byte in eight is a flag, so frames are short and many, and zeros are made more
        // common than the rest.
        Bytes noise(64 * 1024);
        for (uint8_t &b : noise)
            b = static_cast<uint8_t>(random() % 8 == 0   ? 0x7E
                                     : random() % 4 == 0 ? 0x00
                                                         : random());
        receiver.feed(noise);
        for (const Bytes &packet : receiver.takePackets()) {
            Owned<ZelDataRef> data = makeData(packet);
            // Any packet let through is at least its two CRC bytes long, and the CRC over all its
            // bytes equals kZelCrc16Magic.
            ASSERT_GE(packet.size(), 2u);
            EXPECT_EQ(ZelDataCalcCrc16(data, ZelRangeMake(0, ZelDataGetLength(data))),
                      kZelCrc16Magic);
            events++;
        }
    }
    EXPECT_EQ(receiver.events, packetEvents(events));
    EXPECT_LT(metered.peak(), kPeakBound);
}

/* ---- The tx queue and its events --------------------------------------------------------- */

/* A write stream over a bound pair of a few bytes, drained by the test. */
struct NarrowWire {
    Owned<ZelReadStreamRef> read;
    Owned<ZelWriteStreamRef> write;
    // The bound pair holds only size bytes until drained, so the protocol's writes are cut short
    // there.
    explicit NarrowWire(int32_t size) {
        ZelReadStreamRef r = nullptr;
        ZelWriteStreamRef w = nullptr;
        KovStreamCreateBoundPair(nullptr, &r, &w, size);
        read.reset(r);
        write.reset(w);
        ZelReadStreamOpen(r);
        ZelWriteStreamOpen(w);
    }
    // drain reads up to 256 bytes of what the protocol wrote, making room in the pair again.
    Bytes drain() {
        Bytes out(256);
        const ZelIndex n = ZelReadStreamRead(read, out.data(), static_cast<ZelIndex>(out.size()));
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return out;
    }
    // Nothing is scheduled, so the test raises the write stream's can-accept event itself.
    void canAccept() { _ZelWriteStreamNotifyClient(write, kZelStreamEventCanAcceptBytes); }
};

TEST(KovIpcProtocolSend, TheRestIsWrittenWhenTheStreamCanAcceptBytes) {
    NarrowWire wire(8);
    Endpoint sender(nullptr, wire.write);
    // Two 7-byte frames meet 8 bytes of room: the first frame and the second's opening flag are
    // written, the rest stays queued, and no event is raised.
    sender.send({0x61, 0x62, 0x63});
    sender.send({0x61, 0x62, 0x63});
    EXPECT_TRUE(sender.events.empty());
    EXPECT_EQ(wire.drain(), concat({kAbcFrame, {0x7E}}));
    sender.send({0x20}); /* queued behind the rest of the second frame; the stream takes 8 */
    EXPECT_TRUE(sender.events.empty());
    // received gathers what was written before and after the notification, which writes out
    // whatever is still queued.
    Bytes received = wire.drain();
    wire.canAccept();
    EXPECT_TRUE(sender.events.empty()) << "the queue was not empty";
    const Bytes rest = wire.drain();
    received.insert(received.end(), rest.begin(), rest.end());
    EXPECT_EQ(received, concat({Bytes(kAbcFrame.begin() + 1, kAbcFrame.end()),
                                {0x7E, 0x20, 0x7A, 0xD1, 0x7E}}));
    // Only a can-accept notification that finds nothing queued reaches the client.
    wire.canAccept();
    EXPECT_EQ(sender.events, std::vector<int>{kKovIpcProtocolEventCanAcceptBytes});
}

TEST(KovIpcProtocolSend, AFullStreamRaisesEndAndAFailedWriteRaisesErrorKeepingTheFrame) {
    NarrowWire wire(4);
    Endpoint sender(nullptr, wire.write);
    // A 4-byte pair takes the first 4 of the 7 frame bytes, and the other 3 wait in the queue.
    sender.send({0x61, 0x62, 0x63}); /* takes 4 of 7 */
    EXPECT_TRUE(sender.events.empty());
    sender.send({}); /* the stream is full */
    // Writing the empty frame finds the pair full, which raises end-encountered.
    EXPECT_EQ(sender.events, std::vector<int>{kKovIpcProtocolEventEndEncountered});
    EXPECT_EQ(wire.drain(), Bytes(kAbcFrame.begin(), kAbcFrame.begin() + 4));

    // A memory stream that was never opened refuses the write and raises the error event. The
    // frame stays queued and goes out once the stream is opened and reports it can accept bytes.
    Owned<ZelWriteStreamRef> closed(ZelWriteStreamCreateWithMemory(nullptr));
    Endpoint failing(nullptr, closed);
    failing.send({0x61, 0x62, 0x63}); /* a stream that is not open refuses writes */
    EXPECT_EQ(failing.events, std::vector<int>{kKovIpcProtocolEventErrorOccurred});
    ZelWriteStreamOpen(closed);
    _ZelWriteStreamNotifyClient(closed, kZelStreamEventCanAcceptBytes);
    EXPECT_EQ(failing.sent(), kAbcFrame);
}

/* The frame of 400 flags takes four blocks of tx queue as it grows; whichever cannot be had, none
 * of the frame reaches the stream, and the next frame goes out clean. */
TEST(KovIpcProtocolSend, AFailedAllocationQueuesNothingOfTheFrame) {
    // The 400 flags escape to 800 wire bytes, plus the CRC and two flags.
    const Bytes payload(400, 0x7E);
    // Each of the four allocations the frame needs is failed in turn on a fresh endpoint.
    for (long n = 1; n <= 4; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of the send fails");
        FailingAllocator failing;
        Endpoint sender(failing.get());
        failing.failAt(n);
        sender.send(payload);
        failing.failAt(0);
        sender.send({0x61, 0x62, 0x63});
        // Only the abc frame reached the stream, so the failed frame left no bytes behind.
        EXPECT_EQ(sender.sent(), kAbcFrame);
    }
    FailingAllocator failing;
    Endpoint sender(failing.get());
    // Failing a fifth allocation leaves the frame whole.
    failing.failAt(5);
    sender.send(payload);
    EXPECT_EQ(sender.sent(), frameOf(payload)) << "the send needs only four blocks";
}

/* ---- Client, read-stream events, life ----------------------------------------------------- */

TEST(KovIpcProtocolClient, OnlyTheEventsAskedForAreHeardAndReadEventsArePassedOn) {
    Endpoint endpoint;
    endpoint.feed(kAbcFrame);
    std::vector<int> heard;
    const ZelStreamClientContext context = {0, &heard, nullptr, nullptr, nullptr};
    // After one packet reached the logging client, that client is replaced by one asking only for
    // end-encountered.
    KovIpcProtocolSetClient(
        endpoint.protocol(), kKovIpcProtocolEventEndEncountered,
        [](KovIpcProtocolRef, ZelOptionFlags event, void *info) {
            static_cast<std::vector<int> *>(info)->push_back(static_cast<int>(event));
        },
        &context);
    endpoint.feed(kAbcFrame);
    // A read-stream error and end are passed on as the protocol's error and end events, each only
    // to a client that asked for it.
    _ZelReadStreamNotifyClient(endpoint.readStream(), kZelStreamEventErrorOccurred);
    _ZelReadStreamNotifyClient(endpoint.readStream(), kZelStreamEventEndEncountered);
    EXPECT_EQ(endpoint.events, std::vector<int>{kKovIpcProtocolEventPacketReceived});
    EXPECT_EQ(heard, std::vector<int>{kKovIpcProtocolEventEndEncountered});
    EXPECT_EQ(endpoint.takePackets().size(), 2u) << "packets queue whatever the client hears";

    Endpoint failing;
    // With the Endpoint's client asking for every event, a read-stream error arrives as the
    // protocol's error event.
    _ZelReadStreamNotifyClient(failing.readStream(), kZelStreamEventErrorOccurred);
    EXPECT_EQ(failing.events, std::vector<int>{kKovIpcProtocolEventErrorOccurred});
}

/* Counts the references the protocol holds on a client's info. */
struct Info {
    int retained = 0;
    // retain counts up and release counts down, so retained equals the references the protocol
    // holds on info.
    static const void *retain(const void *info) {
        static_cast<Info *>(const_cast<void *>(info))->retained++;
        return info;
    }
    static void release(const void *info) {
        static_cast<Info *>(const_cast<void *>(info))->retained--;
    }
};

// This client does nothing, for use where only the references on info matter.
void ignoreEvent(KovIpcProtocolRef, ZelOptionFlags, void *) {}

TEST(KovIpcProtocolLife, CloseBreaksTheCycleWithTheStreams) {
    NarrowWire in(64), out(64);
    Info info;
    const ZelStreamClientContext context = {0, &info, Info::retain, Info::release, nullptr};
    KovIpcProtocolRef protocol = KovIpcProtocolCreateWithStreams(nullptr, in.read, out.write);
    ASSERT_NE(protocol, nullptr);
    KovIpcProtocolSetClient(protocol, kAllEvents, ignoreEvent, &context);
    // Setting the same client twice still leaves one reference, because the second call releases
    // the first info.
    KovIpcProtocolSetClient(protocol, kAllEvents, ignoreEvent, &context);
    EXPECT_EQ(info.retained, 1);
    // The test drops its own reference here, and the Close call below relies on the protocol still
    // being alive.
    ZelRelease(protocol);
    EXPECT_EQ(info.retained, 1) << "the streams keep the protocol alive";
    // After close, the info is released and both streams report closed.
    KovIpcProtocolClose(protocol);
    EXPECT_EQ(info.retained, 0) << "closing let the protocol go";
    EXPECT_EQ(ZelReadStreamGetStatus(in.read), kZelStreamStatusClosed);
    EXPECT_EQ(ZelWriteStreamGetStatus(out.write), kZelStreamStatusClosed);
}

/* A client that clears itself, closes and lets go of the protocol on the first packet: the rest of
 * the bytes already read still go through the machine, without an event and without touching
 * freed memory. */
TEST(KovIpcProtocolLife, AClientMayCloseAndReleaseInsideAnEvent) {
    // Both frames are written before a single bytes-available notification, so they are read in
    // one pass. The first packet's event clears the client, closes and releases.
    NarrowWire in(256), out(64);
    struct Owner {
        KovIpcProtocolRef protocol;
        int packets = 0;
    } owner{KovIpcProtocolCreateWithStreams(nullptr, in.read, out.write)};
    const ZelStreamClientContext context = {0, &owner, nullptr, nullptr, nullptr};
    KovIpcProtocolSetClient(
        owner.protocol, kKovIpcProtocolEventPacketReceived,
        [](KovIpcProtocolRef protocol, ZelOptionFlags, void *info) {
            auto *self = static_cast<Owner *>(info);
            if (self->packets++ == 0) {
                KovIpcProtocolSetClient(protocol, 0, nullptr, nullptr);
                KovIpcProtocolClose(protocol);
                ZelRelease(protocol);
            }
        },
        &context);
    const Bytes two = concat({kAbcFrame, kAbcFrame});
    ASSERT_EQ(ZelWriteStreamWrite(in.write, two.data(), static_cast<ZelIndex>(two.size())),
              static_cast<ZelIndex>(two.size()));
    _ZelReadStreamNotifyClient(in.read, kZelStreamEventHasBytesAvailable);
    EXPECT_EQ(owner.packets, 1) << "the second packet came after the client was gone";
}

TEST(KovIpcProtocolLife, CreateFailsWholeOnEveryAllocationFailure) {
    NarrowWire in(64), out(64);
    // Protocols that are created are closed, which lets them go as the life test shows. The
    // returned count of allocations must be at least 4.
    const long allocations = expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
        KovIpcProtocolRef protocol = KovIpcProtocolCreateWithStreams(allocator, in.read, out.write);
        if (protocol) KovIpcProtocolClose(protocol);
        return protocol;
    });
    EXPECT_GE(allocations, 4);
}

TEST(KovIpcProtocolLife, BadArgumentsAreRefusedWithAReport) {
    AssertionRecorder assertions;
    Endpoint endpoint;
    Owned<ZelDataRef> data = makeData({1, 2, 3});
    // Range (2, 2) runs past the three bytes, range (-1, 2) starts before them, and a null pointer
    // comes with length 3. That makes three reports, with nothing sent.
    KovIpcProtocolSendPacketWithData(endpoint.protocol(), data, ZelRangeMake(2, 2));
    KovIpcProtocolSendPacketWithData(endpoint.protocol(), data, ZelRangeMake(-1, 2));
    KovIpcProtocolSendPacketWithBytes(endpoint.protocol(), nullptr, 3);
    EXPECT_TRUE(endpoint.sent().empty());
    EXPECT_EQ(assertions.count(), 3u);
    // Null or foreign protocols give null, 0 or false, Close(nullptr) does nothing, and a null
    // read stream makes creation fail, each with a report. That makes eight reports in all, the
    // last one from creation.
    EXPECT_EQ(KovIpcProtocolCopyReceivedPacket(nullptr), nullptr);
    EXPECT_EQ(KovIpcProtocolGetRxDroppedPacketCount(nullptr), 0u);
    EXPECT_FALSE(
        KovIpcProtocolHasPacketsAvailable(reinterpret_cast<KovIpcProtocolRef>(data.get())));
    KovIpcProtocolClose(nullptr);
    EXPECT_EQ(KovIpcProtocolCreateWithStreams(nullptr, nullptr, endpoint.writeStream()), nullptr);
    EXPECT_TRUE(assertions.saw("_ZelTypeCheckValid(protocol, KovIpcProtocolGetTypeID())"));
    EXPECT_EQ(assertions.all().back().file, "src/KovIpcProtocol");
    EXPECT_EQ(assertions.count(), 8u);
}

TEST(KovIpcProtocolLife, TypeIsRegisteredOnFirstUse) {
    // Asking for the type ID registers the type. The ID then stays the same, and initializing
    // again still succeeds.
    const ZelTypeID id = KovIpcProtocolGetTypeID();
    EXPECT_NE(id, 0u);
    EXPECT_EQ(KovIpcProtocolGetTypeID(), id);
    EXPECT_TRUE(_KovIpcProtocolInitializeModule());
}

/* ---- Two processes' worth: a socket pair on the run loop ----------------------------------- */

/* One side of a connected socket, its streams open and scheduled on the current run loop. */
class SocketSide {
public:
    // Both socket streams are opened and scheduled in the default mode before the protocol is made
    // on them, so the run loop drives reading and writing.
    explicit SocketSide(int socket) {
        ZelReadStreamRef read = nullptr;
        ZelWriteStreamRef write = nullptr;
        ZelStreamCreatePairWithSocket(nullptr, socket, &read, &write);
        read_.reset(read);
        write_.reset(write);
        ZelReadStreamOpen(read);
        ZelWriteStreamOpen(write);
        ZelReadStreamScheduleWithRunLoop(read, ZelRunLoopGetCurrent(), kZelRunLoopDefaultMode);
        ZelWriteStreamScheduleWithRunLoop(write, ZelRunLoopGetCurrent(), kZelRunLoopDefaultMode);
        protocol_ = KovIpcProtocolCreateWithStreams(nullptr, read, write);
        const ZelStreamClientContext context = {0, this, nullptr, nullptr, nullptr};
        // Only packet-received events are requested.
        KovIpcProtocolSetClient(protocol_, kKovIpcProtocolEventPacketReceived, &SocketSide::take,
                                &context);
    }
    // The protocol is closed before it is released, matching the Endpoint teardown.
    ~SocketSide() {
        KovIpcProtocolClose(protocol_);
        ZelRelease(protocol_);
    }
    SocketSide(const SocketSide &) = delete;
    SocketSide &operator=(const SocketSide &) = delete;

    void send(const Bytes &payload) {
        KovIpcProtocolSendPacketWithBytes(protocol_, payload.data(),
                                          static_cast<int32_t>(payload.size()));
    }
    std::vector<Bytes> packets;

private:
    /* The process takes each packet as it is announced. */
    static void take(KovIpcProtocolRef protocol, ZelOptionFlags, void *info) {
        // The announced packet is copied at once and its bytes kept, CRC included.
        Owned<ZelDataRef> packet(KovIpcProtocolCopyReceivedPacket(protocol));
        static_cast<SocketSide *>(info)->packets.push_back(bytes(packet));
    }

    Owned<ZelReadStreamRef> read_;
    Owned<ZelWriteStreamRef> write_;
    KovIpcProtocolRef protocol_ = nullptr;
};

/* More than the socket holds at once: the sender's tx queue takes the rest and writes it as the
 * socket drains. */
TEST(KovIpcProtocolSockets, PacketsCrossASocketPairBothWays) {
    int sockets[2];
    // An AF_UNIX stream pair joins the two sides within this process.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    std::vector<Bytes> expected;
    {
        SocketSide a(sockets[0]), b(sockets[1]);
        std::mt19937 random(3);
        // 400 random payloads of up to 3999 bytes go from a to b, all sent before the run loop
        // ever runs.
        for (int i = 0; i < 400; i++) {
            Bytes payload(random() % 4000);
            for (uint8_t &byte : payload)
                byte = static_cast<uint8_t>(random());
            a.send(payload);
            expected.push_back(withCrc(payload));
        }
        b.send({0x61, 0x62, 0x63});
        /* A bound on passes, not a timing: each pass waits at most a second. */
        for (int pass = 0; pass < 100000 && b.packets.size() < expected.size(); pass++)
            ZelRunLoopRunInMode(kZelRunLoopDefaultMode, 1.0, true);
        // After that, the single abc packet from b must reach a.
        for (int pass = 0; pass < 1000 && a.packets.empty(); pass++)
            ZelRunLoopRunInMode(kZelRunLoopDefaultMode, 1.0, true);
        // Packets arrive in send order, each with its CRC.
        EXPECT_EQ(b.packets, expected);
        EXPECT_EQ(a.packets, std::vector<Bytes>{kAbcPacket});
    }
}

} // namespace

/*
 * Unit tests for a connection's receive state machine, its client handling, sending and stream
 * attachment. Most receive tests feed bytes by hand through a Receiver, which records each header
 * event with the received-byte count at that moment. Each expectation therefore pins both what was
 * decoded and after which byte it completed. Send tests write into memory streams and compare the
 * result with the same hand-built wire bytes the receive tests decode. Stream tests join two
 * connections over a socket pair and run the current run loop until a condition holds. Client
 * tests use counting or self-releasing clients to check retain and release order and re-entrant
 * calls.
 */
#include "TestSupport.h"

#include <KovTarnConnection.h>
#include <KovTarnDatagram.h>
#include <KovTarnPacket.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

using testsupport::AssertionRecorder;
using testsupport::bytes;
using testsupport::heapBytesInUse;
using testsupport::makeData;
using testsupport::Owned;
using Bytes = std::vector<uint8_t>;

namespace {

// Joins the parts in order; an empty list gives an empty vector.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

/* dst 0x0010, src 0x0015, cmd 0x0100, no frames. */
const Bytes kEmptyPacket = {0xAA, 0x10, 0x00, 0x15, 0x00, 0x10, 0x00, 0x01, 0x00, 0x49};
/* dst 0x0010, src 0x0015, cmd 0x0100, frames 80 01 FF 7F and 01 02 03 04. */
const Bytes kTwoFramePacketHeader = {0xAA, 0x10, 0x00, 0x15, 0x00, 0x10, 0x00, 0x01, 0x02, 0x47};
// Each frame takes six bytes on the wire for four bytes of frame data, so the two-frame packet is
// 10 + 6 + 6 = 22 bytes long.
const Bytes kFirstFrame = {0x00, 0x01, 0x7F, 0x7F, 0x05, 0x7B};
const Bytes kSecondFrame = {0x01, 0x02, 0x03, 0x04, 0x00, 0x75};
/* dst 0x0010, src 0x0015, cmd 0x0003, value id 0x0181, value 0x80000005. */
const Bytes kDatagram = {0xAA, 0x10, 0x00, 0x15, 0x00, 0x20, 0x03, 0x00,
                         0x01, 0x01, 0x05, 0x00, 0x00, 0x00, 0x21, 0x0F};

/* What a header event delivered, and after which received byte. */
struct Received {
    // The connection's received-byte count read inside the event, that is, the position of the
    // byte that completed the header.
    uint32_t atByte;
    int version, destination, source, command, channel;
    Bytes payload; /* frame data, or value id and value as they lie in memory */

    // atByte is compared too, so a header delivered one byte early or late fails the test.
    bool operator==(const Received &o) const {
        return atByte == o.atByte && version == o.version && destination == o.destination &&
               source == o.source && command == o.command && channel == o.channel &&
               payload == o.payload;
    }
};

// gtest prints values through this operator in failure messages. Payload bytes are widened to int
// so they print as numbers, not characters.
std::ostream &operator<<(std::ostream &out, const Received &r) {
    out << "{at " << r.atByte << " ver " << r.version << " dst " << r.destination << " src "
        << r.source << " cmd " << r.command << " ch " << r.channel << " payload";
    for (uint8_t b : r.payload)
        out << ' ' << int{b};
    return out << '}';
}

// Fills in version 0x10 and the addresses every hand-built packet here uses. The channel defaults
// to 0 because a fresh connection reports 0 unless a test sets one.
Received packetAt(uint32_t atByte, int command, Bytes frameData, int channel = 0) {
    return {atByte, 0x10, 0x0010, 0x0015, command, channel, std::move(frameData)};
}

// Lays out the value id and then the value as raw memory, the same way payloadOf reports a
// received datagram. Expected and received payloads are built by this one function, so they match
// whatever the host byte order is.
Received datagramAt(uint32_t atByte, uint16_t valueId, int32_t value) {
    Bytes payload(6);
    std::memcpy(payload.data(), &valueId, 2);
    std::memcpy(payload.data() + 2, &value, 4);
    return {atByte, 0x20, 0x0010, 0x0015, 0x0003, 0, payload};
}

// Any header that is not a packet is taken as a datagram. Its id and value go through datagramAt,
// with a dummy position of 0, and only the payload is kept.
Bytes payloadOf(KovTarnHeaderRef header) {
    if (ZelGetTypeID(header) == KovTarnPacketGetTypeID()) {
        Owned<ZelDataRef> frames(KovTarnPacketCopyFrameData(static_cast<KovTarnPacketRef>(header)));
        return bytes(frames);
    }
    auto datagram = static_cast<KovTarnDatagramRef>(header);
    return datagramAt(0, KovTarnDatagramGetValueId(datagram), KovTarnDatagramGetValue(datagram))
        .payload;
}

/* A connection fed by hand, with a client that records every event. */
class Receiver {
public:
    // By default only header events are requested. The context passes this without retain or
    // release callbacks, so the connection holds a plain pointer to the Receiver that owns it.
    explicit Receiver(ZelOptionFlags flags = kKovTarnConnectionEventHeader)
        : connection_(KovTarnConnectionCreate(nullptr)) {
        const ZelStreamClientContext context = {0, this, nullptr, nullptr, nullptr};
        KovTarnConnectionSetClient(connection_, flags, &Receiver::callBack, &context);
    }

    // Bytes go in one at a time, as a stream would deliver them, so events fire between bytes and
    // the rx count seen in an event is exact.
    void feed(const Bytes &input) {
        for (uint8_t b : input)
            KovTarnConnectionProcessRxByte(connection_, b);
    }

    KovTarnConnectionRef connection() const { return connection_; }
    const std::vector<Received> &headers() const { return headers_; }
    Bytes seenBytes() const { return seenBytes_; }
    // Gets a pointer to the byte, so a test can rewrite it before the state machine sees it.
    std::function<void(uint8_t *)> onByte;

private:
    static void callBack(KovTarnConnectionRef connection, ZelOptionFlags event, void *data,
                         void *info) {
        auto *self = static_cast<Receiver *>(info);
        // A byte event is recorded before onByte runs, so seenBytes keeps the byte as it arrived.
        // It returns early so byte events are never taken for headers.
        if (event == kKovTarnConnectionEventByte) {
            self->seenBytes_.push_back(*static_cast<uint8_t *>(data));
            if (self->onByte) self->onByte(static_cast<uint8_t *>(data));
            return;
        }
        auto header = static_cast<KovTarnHeaderRef>(data);
        // For kEmptyPacket the rx count read here is 10, the position of its last byte.
        self->headers_.push_back(
            {KovTarnConnectionGetRxByteCount(connection), KovTarnHeaderGetVersion(header),
             KovTarnHeaderGetDestinationAddress(header), KovTarnHeaderGetSourceAddress(header),
             KovTarnHeaderGetCommand(header), KovTarnHeaderGetChannel(header), payloadOf(header)});
    }

    // Owned releases the connection's creation reference when the Receiver is destroyed.
    Owned<KovTarnConnectionRef> connection_;
    std::vector<Received> headers_;
    Bytes seenBytes_;
};

struct Counters {
    uint32_t crc, msb, junk;
};

// The tx count must stay 0 in every caller, since these connections only receive.
void expectCounters(KovTarnConnectionRef connection, size_t received, Counters expected) {
    EXPECT_EQ(KovTarnConnectionGetRxByteCount(connection), received);
    EXPECT_EQ(KovTarnConnectionGetRxCrcErrors(connection), expected.crc);
    EXPECT_EQ(KovTarnConnectionGetRxMsbErrors(connection), expected.msb);
    EXPECT_EQ(KovTarnConnectionGetRxJunkErrors(connection), expected.junk);
    EXPECT_EQ(KovTarnConnectionGetTxByteCount(connection), 0u);
}

// One receive scenario. The rx byte count is always expected to equal the input length, so only
// the error counters and headers vary.
struct RxCase {
    const char *name;
    Bytes input;
    Counters counters;
    std::vector<Received> headers;
};

// The frame data as the packet carries it, as listed in the comment above kTwoFramePacketHeader.
const Bytes kTwoFrames = {0x80, 0x01, 0xFF, 0x7F, 0x01, 0x02, 0x03, 0x04};

// Each case runs on a fresh connection. Worked positions: a sync after four bytes restarts the
// frame, so the packet ends at 4 + 10 = 14. The unknown version swallows its 11 bytes without
// counting them, and the packet after it ends at 11 + 10 = 21. A byte with bit 7 set at index 3
// counts one msb error, and the seven bytes after it count as junk. A bad first-frame CRC makes
// the second frame's six bytes junk.
const RxCase kRxCases[] = {
    {"empty packet", kEmptyPacket, {0, 0, 0}, {packetAt(10, 0x0100, {})}},
    {"bad header CRC", {0xAA, 0x10, 0x00, 0x15, 0x00, 0x10, 0x00, 0x01, 0x00, 0x4A}, {1, 0, 0}, {}},
    {"junk while idle", {0x55}, {0, 0, 1}, {}},
    {"bit 7 while idle", {0xFF}, {0, 1, 0}, {}},
    {"bit 7 drops the frame, the rest is junk",
     {0xAA, 0x10, 0x00, 0xFF, 0x15, 0x00, 0x10, 0x00, 0x01, 0x00, 0x49},
     {0, 1, 7},
     {}},
    {"sync restarts a frame without an error",
     concat({{0xAA, 0x10, 0x00, 0x15}, kEmptyPacket}),
     {0, 0, 0},
     {packetAt(14, 0x0100, {})}},
    {"two frames complete at the 22nd byte",
     concat({kTwoFramePacketHeader, kFirstFrame, kSecondFrame}),
     {0, 0, 0},
     {packetAt(22, 0x0100, kTwoFrames)}},
    {"bad first frame CRC drops the packet",
     concat({kTwoFramePacketHeader, {0x00, 0x01, 0x7F, 0x7F, 0x05, 0x7C}, kSecondFrame}),
     {1, 0, 6},
     {}},
    {"bytes after a complete frame are junk",
     concat({kEmptyPacket, {0x01, 0x02, 0x03}}),
     {0, 0, 3},
     {packetAt(10, 0x0100, {})}},
    {"datagram", kDatagram, {0, 0, 0}, {datagramAt(16, 0x0181, static_cast<int32_t>(0x80000005))}},
    {"datagram with a bad CRC",
     concat({Bytes(kDatagram.begin(), kDatagram.end() - 1), {0x10}}),
     {1, 0, 0},
     {}},
    {"version 0x30 of 8 bytes ends silently",
     {0xAA, 0x10, 0x00, 0x15, 0x00, 0x30, 0x05, 0x25, 0x01},
     {0, 0, 1},
     {}},
    {"version 0x30 of 17 bytes ends silently",
     {0xAA, 0x10, 0x00, 0x15, 0x00, 0x30, 0x40, 0x6A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
      0x08, 0x5B, 0x01},
     {0, 0, 1},
     {}},
    {"version 0x30 block with a bad CRC",
     {0xAA, 0x10, 0x00, 0x15, 0x00, 0x30, 0x40, 0x6A, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
      0x08, 0x5C},
     {1, 0, 0},
     {}},
    {"unknown version collects until the next sync",
     concat({{0xAA, 0x10, 0x00, 0x15, 0x00, 0x40, 0x01, 0x02, 0x03, 0x04, 0x05}, kEmptyPacket}),
     {0, 0, 0},
     {packetAt(21, 0x0100, {})}},
};

} // namespace

TEST(KovTarnConnection, ReceiveStateMachine) {
    for (const RxCase &c : kRxCases) {
        // Labels every failure with the case name. The new Receiver per case keeps state from
        // carrying over between cases.
        SCOPED_TRACE(c.name);
        Receiver receiver;
        receiver.feed(c.input);
        expectCounters(receiver.connection(), c.input.size(), c.counters);
        EXPECT_EQ(receiver.headers(), c.headers);
    }
}

TEST(KovTarnConnection, HeadersCarryTheChannelAsSixteenBits) {
    Receiver receiver;
    KovTarnConnectionSetChannel(receiver.connection(), 7);
    EXPECT_EQ(KovTarnConnectionGetChannel(receiver.connection()), 7);
    receiver.feed(kEmptyPacket);
    // Only the low 16 bits are kept: 0x18005 becomes 0x8005, which reads back as signed -0x7FFB.
    // This second packet ends at byte 20 because the rx count keeps running.
    KovTarnConnectionSetChannel(receiver.connection(), 0x18005);
    receiver.feed(kEmptyPacket);
    const std::vector<Received> expected = {packetAt(10, 0x0100, {}, 7),
                                            packetAt(20, 0x0100, {}, -0x7FFB)};
    EXPECT_EQ(receiver.headers(), expected);
}

TEST(KovTarnConnection, ByteEventsComeFirstAndMayChangeTheByte) {
    Receiver receiver(kKovTarnConnectionEventHeader | kKovTarnConnectionEventByte);
    // Turns the leading 0x55 into the sync byte. The packet still decodes with no junk counted,
    // which shows the byte event runs before the state machine and that its change is used.
    receiver.onByte = [](uint8_t *b) {
        if (*b == 0x55) *b = 0xAA;
    };
    const Bytes input = concat({{0x55}, Bytes(kEmptyPacket.begin() + 1, kEmptyPacket.end())});
    receiver.feed(input);
    EXPECT_EQ(receiver.seenBytes(), input);
    EXPECT_EQ(receiver.headers(), std::vector<Received>{packetAt(10, 0x0100, {})});
    expectCounters(receiver.connection(), input.size(), {0, 0, 0});
}

TEST(KovTarnConnection, ByteEventsAloneGiveNoHeaderEvents) {
    // Without the header flag no header event is delivered, even though the packet decodes.
    Receiver receiver(kKovTarnConnectionEventByte);
    receiver.feed(kEmptyPacket);
    EXPECT_EQ(receiver.seenBytes(), kEmptyPacket);
    EXPECT_TRUE(receiver.headers().empty());
}

// This start is one that no known layout ends. Up to 772 bytes, the length of the longest packet,
// are collected with no error. Every byte after that counts as junk, and the empty packet that
// follows ends at 10772 + 10 = 10782.
TEST(KovTarnConnection, EndlessFrameIsCutAtTheLongestPacketWithoutGrowing) {
    Receiver receiver;
    const Bytes start = {0xAA, 0x00, 0x00, 0x00, 0x00, 0x50};
    const Bytes filler(10000, 0x01);
    // Taken after the Receiver exists, so only allocations made while receiving can change it.
    const size_t heapBefore = heapBytesInUse();
    receiver.feed(start);
    for (size_t i = start.size(); i < 772; i++)
        KovTarnConnectionProcessRxByte(receiver.connection(), 0x01);
    expectCounters(receiver.connection(), 772, {0, 0, 0});
    receiver.feed(filler);
    EXPECT_EQ(heapBytesInUse(), heapBefore) << "the rx buffer neither grows nor reallocates";
    expectCounters(receiver.connection(), 10772, {0, 0, 10000});
    receiver.feed(kEmptyPacket);
    EXPECT_EQ(receiver.headers(), std::vector<Received>{packetAt(10782, 0x0100, {})});
}

TEST(KovTarnConnection, LongestPacketFrameIsReceived) {
    Owned<KovTarnPacketRef> packet(KovTarnPacketCreate(nullptr));
    KovTarnPacketSetFrameCount(packet, 127);
    // 127 frames of four bytes is 508 bytes of data. On the wire that is 10 + 127 * 6 = 772 bytes,
    // the limit the endless-frame test cuts at.
    Bytes frames(4 * 127);
    for (size_t i = 0; i < frames.size(); i++)
        frames[i] = static_cast<uint8_t>(i * 7);
    Owned<ZelDataRef> frameData = makeData(frames);
    KovTarnPacketSetFrameData(packet, frameData);
    Owned<ZelMutableDataRef> live(KovTarnHeaderCreateLiveRepresentation(nullptr, packet));
    ASSERT_EQ(ZelDataGetLength(live), 772);
    Receiver receiver;
    receiver.feed(bytes(live));
    ASSERT_EQ(receiver.headers().size(), 1u);
    EXPECT_EQ(receiver.headers()[0].payload, frames);
    expectCounters(receiver.connection(), 772, {0, 0, 0});
}

namespace {

/* A client info that logs the calls made through its context. */
struct CountedInfo {
    // The order of retain and release calls, so tests can check which came first.
    std::vector<std::string> calls;
    // Net count of references the connection holds on this info.
    int references = 0;

    // Returns the same pointer, which the connection stores as its info.
    static const void *retain(const void *info) {
        auto *self = static_cast<CountedInfo *>(const_cast<void *>(info));
        self->calls.push_back("retain");
        self->references++;
        return info;
    }
    static void release(const void *info) {
        auto *self = static_cast<CountedInfo *>(const_cast<void *>(info));
        self->calls.push_back("release");
        self->references--;
    }
    ZelStreamClientContext context() {
        return {0, this, &CountedInfo::retain, &CountedInfo::release, nullptr};
    }
};

// A global because a plain function pointer cannot capture. Each test resets it before counting.
int gHeaderEvents = 0;
void countHeaders(KovTarnConnectionRef, ZelOptionFlags event, void *, void *) {
    if (event == kKovTarnConnectionEventHeader) gHeaderEvents++;
}

} // namespace

TEST(KovTarnConnectionClient, NewInfoIsRetainedBeforeTheOldIsReleased) {
    Owned<KovTarnConnectionRef> connection(KovTarnConnectionCreate(nullptr));
    CountedInfo first, second;
    ZelStreamClientContext firstContext = first.context(), secondContext = second.context();
    // Setting the same context twice logs retain, retain, release: the new info is retained before
    // the old one is released.
    KovTarnConnectionSetClient(connection, 1, countHeaders, &firstContext);
    KovTarnConnectionSetClient(connection, 1, countHeaders, &firstContext);
    EXPECT_EQ(first.calls, (std::vector<std::string>{"retain", "retain", "release"}));
    KovTarnConnectionSetClient(connection, 1, countHeaders, &secondContext);
    EXPECT_EQ(first.references, 0);
    EXPECT_EQ(second.references, 1);
    KovTarnConnectionSetClient(connection, 0, nullptr, nullptr);
    EXPECT_EQ(second.references, 0);
}

// Releasing the last reference finalizes the connection, which releases the info exactly once.
TEST(KovTarnConnectionClient, FinalizeReleasesTheClientInfo) {
    CountedInfo info;
    ZelStreamClientContext context = info.context();
    KovTarnConnectionRef connection = KovTarnConnectionCreate(nullptr);
    KovTarnConnectionSetClient(connection, 1, countHeaders, &context);
    ZelRelease(connection);
    EXPECT_EQ(info.calls, (std::vector<std::string>{"retain", "release"}));
}

TEST(KovTarnConnectionClient, SameObjectInfoSurvivesBeingSetAgain) {
    Owned<KovTarnConnectionRef> connection(KovTarnConnectionCreate(nullptr));
    const uint8_t content[] = {1, 2, 3};
    ZelDataRef info = ZelDataCreate(nullptr, content, 3);
    const ZelStreamClientContext context = {0, const_cast<void *>(static_cast<const void *>(info)),
                                            ZelRetain, ZelRelease, nullptr};
    KovTarnConnectionSetClient(connection, 1, countHeaders, &context);
    ZelRelease(info);
    ASSERT_EQ(ZelGetRetainCount(info), 1) << "the connection holds the only reference";
    KovTarnConnectionSetClient(connection, 1, countHeaders, &context);
    EXPECT_EQ(ZelGetRetainCount(info), 1);
    EXPECT_EQ(ZelDataGetLength(info), 3);
    KovTarnConnectionSetClient(connection, 0, nullptr, nullptr);
}

TEST(KovTarnConnectionClient, IncompleteClientsClearTheClient) {
    struct Case {
        const char *name;
        ZelOptionFlags flags;
        KovTarnConnectionClientCallBack callBack;
        bool withContext;
    };
    // A zero flag set, a null call-back or a null context each clear the client: the earlier info
    // is released and no header events are delivered.
    const Case cases[] = {{"flags 0", 0, countHeaders, true},
                          {"no call-back", 1, nullptr, true},
                          {"no context", 1, countHeaders, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Owned<KovTarnConnectionRef> connection(KovTarnConnectionCreate(nullptr));
        CountedInfo info;
        ZelStreamClientContext context = info.context();
        KovTarnConnectionSetClient(connection, 1, countHeaders, &context);
        KovTarnConnectionSetClient(connection, c.flags, c.callBack,
                                   c.withContext ? &context : nullptr);
        EXPECT_EQ(info.references, 0);
        gHeaderEvents = 0;
        for (uint8_t b : kEmptyPacket)
            KovTarnConnectionProcessRxByte(connection, b);
        EXPECT_EQ(gHeaderEvents, 0);
        KovTarnConnectionSetClient(connection, 0, nullptr, nullptr);
        EXPECT_EQ(info.calls, (std::vector<std::string>{"retain", "release"}));
    }
}

namespace {

// Builds the same packet as kTwoFramePacketHeader with kFirstFrame and kSecondFrame, so sent bytes
// can be compared with those constants.
Owned<KovTarnPacketRef> twoFramePacket() {
    Owned<KovTarnPacketRef> packet(KovTarnPacketCreate(nullptr));
    KovTarnHeaderSetDestinationAddress(packet, 0x0010);
    KovTarnHeaderSetSourceAddress(packet, 0x0015);
    KovTarnHeaderSetCommand(packet, 0x0100);
    KovTarnPacketSetFrameCount(packet, 2);
    Owned<ZelDataRef> frames = makeData(kTwoFrames);
    KovTarnPacketSetFrameData(packet, frames);
    return packet;
}

// Copies everything written so far into the memory write stream.
Bytes writtenTo(ZelWriteStreamRef stream) {
    Owned<ZelDataRef> written(
        static_cast<ZelDataRef>(ZelWriteStreamCopyProperty(stream, kZelStreamPropertyDataWritten)));
    return bytes(written);
}

} // namespace

TEST(KovTarnConnectionSend, WritesLiveFramesAndCountsThem) {
    Owned<ZelWriteStreamRef> stream(ZelWriteStreamCreateWithMemory(nullptr));
    ASSERT_TRUE(ZelWriteStreamOpen(stream));
    Owned<KovTarnConnectionRef> connection(
        KovTarnConnectionCreateWithStreams(nullptr, nullptr, stream));
    Owned<KovTarnPacketRef> packet = twoFramePacket();
    EXPECT_TRUE(KovTarnConnectionSendHeader(connection, packet));
    Owned<ZelDataRef> raw = makeData({0x01, 0x02});
    EXPECT_TRUE(KovTarnConnectionSendData(connection, raw));
    EXPECT_EQ(writtenTo(stream),
              concat({kTwoFramePacketHeader, kFirstFrame, kSecondFrame, {0x01, 0x02}}));
    // 22 bytes for the packet plus 2 raw bytes.
    EXPECT_EQ(KovTarnConnectionGetTxByteCount(connection), 24u);

    Owned<ZelDataRef> notAHeader = makeData({0xAA});
    // Data that is not a header is refused, and the tx count does not change.
    EXPECT_FALSE(KovTarnConnectionSendHeader(connection, notAHeader));
    EXPECT_EQ(KovTarnConnectionGetTxByteCount(connection), 24u);
    KovTarnConnectionClose(connection);
}

// Three cases where sending fails: no write stream, a stream that was never opened, and a closed
// connection. Closing twice shows that a repeated close is accepted. None of them counts bytes or
// writes anything.
TEST(KovTarnConnectionSend, FailsWithoutCountingWhenNothingCanBeWritten) {
    Owned<KovTarnPacketRef> packet = twoFramePacket();
    Owned<KovTarnConnectionRef> unattached(KovTarnConnectionCreate(nullptr));
    EXPECT_FALSE(KovTarnConnectionSendHeader(unattached, packet));
    EXPECT_EQ(KovTarnConnectionGetTxByteCount(unattached), 0u);

    Owned<ZelWriteStreamRef> notOpen(ZelWriteStreamCreateWithMemory(nullptr));
    Owned<KovTarnConnectionRef> failing(
        KovTarnConnectionCreateWithStreams(nullptr, nullptr, notOpen));
    EXPECT_FALSE(KovTarnConnectionSendHeader(failing, packet)) << "the write reports -1";
    EXPECT_EQ(KovTarnConnectionGetTxByteCount(failing), 0u);

    Owned<ZelWriteStreamRef> open(ZelWriteStreamCreateWithMemory(nullptr));
    ZelWriteStreamOpen(open);
    Owned<KovTarnConnectionRef> closed(KovTarnConnectionCreateWithStreams(nullptr, nullptr, open));
    KovTarnConnectionClose(closed);
    KovTarnConnectionClose(closed);
    EXPECT_FALSE(KovTarnConnectionSendHeader(closed, packet));
    EXPECT_EQ(KovTarnConnectionGetTxByteCount(closed), 0u);
    EXPECT_TRUE(writtenTo(open).empty());
    KovTarnConnectionClose(failing);
}

namespace {

/* The two ends of a connected socket pair, each as a read and a write stream. */
struct SocketEnd {
    Owned<ZelReadStreamRef> read;
    Owned<ZelWriteStreamRef> write;
};

// Uses ASSERT macros, so it returns void and fills its arguments. Each descriptor becomes a read
// and write stream pair, and both are opened before use.
void makeSocketEnds(SocketEnd &a, SocketEnd &b) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    SocketEnd *ends[2] = {&a, &b};
    for (int i = 0; i < 2; i++) {
        ZelReadStreamRef read = nullptr;
        ZelWriteStreamRef write = nullptr;
        ZelStreamCreatePairWithSocket(nullptr, fds[i], &read, &write);
        ASSERT_NE(read, nullptr);
        ends[i]->read.reset(read);
        ends[i]->write.reset(write);
        ASSERT_TRUE(ZelReadStreamOpen(read));
        ASSERT_TRUE(ZelWriteStreamOpen(write));
    }
}

/* Runs the current run loop until done() holds, one readiness pass at a time. */
void runUntil(const std::function<bool()> &done) {
    for (int pass = 0; pass < 200 && !done(); pass++)
        ZelRunLoopRunInMode(kZelRunLoopDefaultMode, 0.05, true);
}

} // namespace

TEST(KovTarnConnectionStreams, ReceivesWhatThePeerSends) {
    SocketEnd local, remote;
    makeSocketEnds(local, remote);
    Owned<KovTarnConnectionRef> connection(
        KovTarnConnectionCreateWithStreams(nullptr, local.read, local.write));
    std::vector<int> commands;
    const ZelStreamClientContext commandContext = {0, &commands, nullptr, nullptr, nullptr};
    KovTarnConnectionSetClient(
        connection, kKovTarnConnectionEventHeader,
        [](KovTarnConnectionRef, ZelOptionFlags, void *header, void *info) {
            static_cast<std::vector<int> *>(info)->push_back(
                KovTarnHeaderGetCommand(static_cast<KovTarnHeaderRef>(header)));
        },
        &commandContext);
    // Only the receiving side is scheduled; the peer writes synchronously through its write
    // stream.
    ZelReadStreamScheduleWithRunLoop(local.read, ZelRunLoopGetCurrent(), kZelRunLoopDefaultMode);

    Owned<KovTarnConnectionRef> peer(
        KovTarnConnectionCreateWithStreams(nullptr, remote.read, remote.write));
    Owned<KovTarnPacketRef> packet = twoFramePacket();
    /* 150 frames of 22 bytes: more than one read of 128 bytes, frames split across reads. The
     * command counts in 7-bit bytes, as the bus wants them. */
    std::vector<int> sent;
    for (int i = 0; i < 150; i++) {
        // For example, i = 130 gives 0x02 | 1 << 8 = 0x0102, so each byte of the command stays
        // below 0x80.
        sent.push_back((i & 0x7F) | (i >> 7) << 8);
        KovTarnHeaderSetCommand(packet, static_cast<int16_t>(sent.back()));
        ASSERT_TRUE(KovTarnConnectionSendHeader(peer, packet));
    }
    runUntil([&] { return commands.size() == sent.size(); });
    EXPECT_EQ(commands, sent);
    // 150 * 22 = 3300 bytes.
    EXPECT_EQ(KovTarnConnectionGetTxByteCount(peer), 150u * 22);
    expectCounters(connection, 150 * 22, {0, 0, 0});
    // Both are closed so they let go of the streams they are clients of.
    KovTarnConnectionClose(connection);
    KovTarnConnectionClose(peer);
}

TEST(KovTarnConnectionStreams, CloseBreaksTheCycleWithTheStreams) {
    Owned<ZelReadStreamRef> read(ZelReadStreamCreateWithData(nullptr, makeData({1}).get()));
    Owned<ZelWriteStreamRef> write(ZelWriteStreamCreateWithMemory(nullptr));
    KovTarnConnectionRef connection = KovTarnConnectionCreateWithStreams(nullptr, read, write);
    // The connection is the client of both streams, so each stream holds a reference on it. The
    // read stream's count of 2 is this test's reference plus the connection's.
    EXPECT_EQ(ZelGetRetainCount(connection), 3) << "the owner and both stream clients";
    EXPECT_EQ(ZelGetRetainCount(read), 2);
    KovTarnConnectionClose(connection);
    EXPECT_EQ(ZelGetRetainCount(connection), 1);
    EXPECT_EQ(ZelGetRetainCount(read), 1) << "the stream is released";
    EXPECT_EQ(ZelGetRetainCount(write), 1);
    EXPECT_EQ(ZelReadStreamGetStatus(read), kZelStreamStatusClosed);
    EXPECT_EQ(ZelWriteStreamGetStatus(write), kZelStreamStatusClosed);
    ZelRelease(connection);
}

TEST(KovTarnConnectionStreams, FinalizeLetsTheStreamsGo) {
    Owned<ZelWriteStreamRef> write(ZelWriteStreamCreateWithMemory(nullptr));
    KovTarnConnectionRef connection = KovTarnConnectionCreateWithStreams(nullptr, nullptr, write);
    // Clearing the write stream's client drops the stream's reference on the connection, which
    // leaves the creation reference as the only one. Its finalize must still release the write
    // stream.
    ZelWriteStreamSetClient(write, 0, nullptr, nullptr); /* someone else took the client */
    ASSERT_EQ(ZelGetRetainCount(connection), 1);
    ZelRelease(connection);
    EXPECT_EQ(ZelGetRetainCount(write), 1);
}

namespace {

/* A client that owns its connection and closes and releases it in the first event it hears. */
struct ReleasingOwner {
    KovTarnConnectionRef connection;
    int events = 0;

    void attach(ZelOptionFlags flags) {
        const ZelStreamClientContext context = {0, this, nullptr, nullptr, nullptr};
        KovTarnConnectionSetClient(connection, flags, &callBack, &context);
    }
    static void callBack(KovTarnConnectionRef connection, ZelOptionFlags, void *, void *info) {
        auto *self = static_cast<ReleasingOwner *>(info);
        self->events++;
        if (!self->connection) return;
        KovTarnConnectionClose(connection);
        ZelRelease(connection);
        self->connection = nullptr;
    }
};

const ZelOptionFlags kEventKinds[] = {kKovTarnConnectionEventHeader, kKovTarnConnectionEventByte};

} // namespace

TEST(KovTarnConnectionClient, ClientMayReleaseTheConnectionInAnyEvent) {
    for (ZelOptionFlags kind : kEventKinds) {
        SCOPED_TRACE(kind);
        ReleasingOwner owner{KovTarnConnectionCreate(nullptr)};
        owner.attach(kind);
        // Feeding stops as soon as the owner has let go. The byte kind fires on the first byte and
        // the header kind on the tenth, and each gives exactly one event.
        for (size_t i = 0; i < kEmptyPacket.size() && owner.connection; i++)
            KovTarnConnectionProcessRxByte(owner.connection, kEmptyPacket[i]);
        EXPECT_EQ(owner.connection, nullptr);
        EXPECT_EQ(owner.events, 1);
    }
}

/* The info is an object that only the connection holds; the client clears itself and then uses
 * its info, which must live until the call returns. */
TEST(KovTarnConnectionClient, InfoOutlivesAClientThatClearsItselfInItsEvent) {
    for (ZelOptionFlags kind : kEventKinds) {
        SCOPED_TRACE(kind);
        Owned<KovTarnConnectionRef> connection(KovTarnConnectionCreate(nullptr));
        ZelMutableDataRef info = ZelDataCreateMutable(nullptr, 0);
        const ZelStreamClientContext context = {0, info, ZelRetain, ZelRelease, nullptr};
        KovTarnConnectionSetClient(
            connection, kind,
            [](KovTarnConnectionRef connection, ZelOptionFlags, void *, void *info) {
                KovTarnConnectionSetClient(connection, 0, nullptr, nullptr);
                const uint8_t mark = 1;
                ZelDataAppendBytes(static_cast<ZelMutableDataRef>(info), &mark, 1);
                gHeaderEvents++;
            },
            &context);
        // From here on only the connection holds the info.
        ZelRelease(info);
        gHeaderEvents = 0;
        // Counts assertion reports raised while bytes are processed; none are expected.
        AssertionRecorder recorder;
        for (uint8_t b : kEmptyPacket)
            KovTarnConnectionProcessRxByte(connection, b);
        EXPECT_EQ(gHeaderEvents, 1);
        EXPECT_EQ(recorder.count(), 0u) << "the info was gone during the call";
    }
}

/* The client lets go of the connection in its event, and the connection's finalize lets go of the
 * info, which only the connection held: the client still uses its info until the call returns. */
TEST(KovTarnConnectionClient, InfoOutlivesAConnectionReleasedInItsEvent) {
    for (ZelOptionFlags kind : kEventKinds) {
        SCOPED_TRACE(kind);
        // A raw reference, because the client releases it in its event. The loop below stops
        // feeding once that has happened.
        KovTarnConnectionRef connection = KovTarnConnectionCreate(nullptr);
        ZelMutableDataRef info = ZelDataCreateMutable(nullptr, 0);
        const ZelStreamClientContext context = {0, info, ZelRetain, ZelRelease, nullptr};
        KovTarnConnectionSetClient(
            connection, kind,
            [](KovTarnConnectionRef connection, ZelOptionFlags, void *, void *info) {
                ZelRelease(connection);
                const uint8_t mark = 1;
                ZelDataAppendBytes(static_cast<ZelMutableDataRef>(info), &mark, 1);
                gHeaderEvents++;
            },
            &context);
        ZelRelease(info);
        gHeaderEvents = 0;
        AssertionRecorder recorder;
        for (size_t i = 0; i < kEmptyPacket.size() && gHeaderEvents == 0; i++)
            KovTarnConnectionProcessRxByte(connection, kEmptyPacket[i]);
        EXPECT_EQ(gHeaderEvents, 1);
        EXPECT_EQ(recorder.count(), 0u) << "the info was gone during the call";
    }
}

TEST(KovTarnConnectionStreams, ClientMayCloseAndReleaseTheConnectionInAnyEvent) {
    for (ZelOptionFlags kind : kEventKinds) {
        SCOPED_TRACE(kind);
        SocketEnd local, remote;
        makeSocketEnds(local, remote);
        ReleasingOwner owner{KovTarnConnectionCreateWithStreams(nullptr, local.read, nullptr)};
        owner.attach(kind);
        ZelReadStreamScheduleWithRunLoop(local.read, ZelRunLoopGetCurrent(),
                                         kZelRunLoopDefaultMode);
        const Bytes twice = concat({kEmptyPacket, kEmptyPacket});
        // Both packets, 20 bytes, go out in one write so that a single read can bring them in
        // together.
        ASSERT_EQ(ZelWriteStreamWrite(remote.write, twice.data(), 20), 20);
        runUntil([&] { return owner.connection == nullptr; });
        // The callback still runs after the close for bytes already read, and returns early
        // because connection is null. That gives 2 header events, or 20 byte events.
        EXPECT_EQ(owner.events, kind == kKovTarnConnectionEventHeader ? 2 : 20)
            << "the bytes already read still run through the machine";
        // Only the SocketEnd still holds the read stream.
        EXPECT_EQ(ZelGetRetainCount(local.read), 1) << "the connection let the stream go";
    }
}

TEST(KovTarnConnection, ChecksItsArguments) {
    Owned<ZelDataRef> notAConnection = makeData({1});
    auto foreign = static_cast<KovTarnConnectionRef>(static_cast<const void *>(notAConnection));
    // Each call gets an object of the wrong type, or null, and must return its zero or false
    // default.
    const std::vector<std::pair<const char *, std::function<void()>>> calls = {
        {"KovTarnConnectionSetClient",
         [&] { EXPECT_FALSE(KovTarnConnectionSetClient(foreign, 0, nullptr, nullptr)); }},
        {"KovTarnConnectionGetRxByteCount",
         [&] { EXPECT_EQ(KovTarnConnectionGetRxByteCount(foreign), 0u); }},
        {"KovTarnConnectionGetRxCrcErrors",
         [&] { EXPECT_EQ(KovTarnConnectionGetRxCrcErrors(foreign), 0u); }},
        {"KovTarnConnectionGetRxMsbErrors",
         [&] { EXPECT_EQ(KovTarnConnectionGetRxMsbErrors(foreign), 0u); }},
        {"KovTarnConnectionGetRxJunkErrors",
         [&] { EXPECT_EQ(KovTarnConnectionGetRxJunkErrors(foreign), 0u); }},
        {"KovTarnConnectionGetTxByteCount",
         [&] { EXPECT_EQ(KovTarnConnectionGetTxByteCount(foreign), 0u); }},
        {"KovTarnConnectionGetChannel",
         [&] { EXPECT_EQ(KovTarnConnectionGetChannel(foreign), 0); }},
        {"KovTarnConnectionSetChannel", [&] { KovTarnConnectionSetChannel(foreign, 1); }},
        {"KovTarnConnectionProcessRxByte", [&] { KovTarnConnectionProcessRxByte(nullptr, 0xAA); }},
        {"KovTarnConnectionSendData",
         [&] { EXPECT_FALSE(KovTarnConnectionSendData(foreign, notAConnection)); }},
        {"KovTarnConnectionSendHeader",
         [&] { EXPECT_FALSE(KovTarnConnectionSendHeader(nullptr, nullptr)); }},
        {"KovTarnConnectionClose", [&] { KovTarnConnectionClose(foreign); }},
    };
    for (const auto &call : calls) {
        SCOPED_TRACE(call.first);
        AssertionRecorder recorder;
        call.second();
        // Exactly one report per call, naming the function, the source file and the failed type
        // check.
        ASSERT_EQ(recorder.count(), 1u);
        const AssertionRecorder::Report &report = recorder.all()[0];
        EXPECT_EQ(report.function, call.first);
        EXPECT_EQ(report.file, "src/KovTarnConnection");
        EXPECT_EQ(report.expression,
                  "_ZelTypeCheckValid(connection, KovTarnConnectionGetTypeID())");
    }
    // The foreign object's content is left as it was.
    EXPECT_EQ(ZelDataGetLength(notAConnection), 1) << "the foreign object is untouched";

    AssertionRecorder recorder;
    auto foreignRead = static_cast<ZelReadStreamRef>(
        const_cast<void *>(static_cast<const void *>(notAConnection)));
    auto foreignWrite = reinterpret_cast<ZelWriteStreamRef>(foreignRead);
    // Creating with a read or write stream of the wrong type returns null and reports the nullable
    // type check for that stream.
    EXPECT_EQ(KovTarnConnectionCreateWithStreams(nullptr, foreignRead, nullptr), nullptr);
    EXPECT_EQ(KovTarnConnectionCreateWithStreams(nullptr, nullptr, foreignWrite), nullptr);
    EXPECT_TRUE(recorder.saw(
        "((readStream) == NULL) || _ZelTypeCheckValid(readStream, ZelReadStreamGetTypeID())"));
    EXPECT_TRUE(recorder.saw(
        "((writeStream) == NULL) || _ZelTypeCheckValid(writeStream, ZelWriteStreamGetTypeID())"));
}

TEST(KovTarnConnection, CreationFailsCleanlyOnEveryAllocation) {
    testsupport::expectNullOnEveryAllocationFailure(
        [](ZelAllocatorRef allocator) { return KovTarnConnectionCreate(allocator); });
}

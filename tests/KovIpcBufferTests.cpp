/*
 * Tests KovIpcBuffer, which joins an application's pair of outer streams to a packet link. Bytes
 * written to its write stream wait in a transmit queue until PrepareTxPacket copies them after a
 * 6-byte header of seq, ack and a reserved field. ProcessRxPacket takes such packets, puts only
 * the bytes past the rx ack nr on the read stream, and drops the transmit bytes its ack covers.
 * The Buffer wrapper opens both streams, logs the buffer's client events, and builds and decodes
 * headers, so each test drives the sequence numbers through packets alone. The tests cover
 * wrapping 16-bit arithmetic, full queues, client lifetime, reset, malformed arguments and two
 * buffers on a lossy link.
 */
#include "TestSupport.h"

#include <KovBoundStreamPair.h>
#include <KovIpcBuffer.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <tuple>
#include <vector>

using testsupport::AssertionRecorder;
using testsupport::bytes;
using testsupport::FailingAllocator;
using testsupport::Owned;
using Bytes = std::vector<uint8_t>;

namespace {

/* Payload bytes that tell their own sequence number. */
Bytes numbered(uint16_t seq, size_t n) {
    // Byte i holds the low 8 bits of seq + i, so each byte carries its own stream position mod
    // 256: numbered(65534, 3) gives {0xFE, 0xFF, 0x00}. Comparing a read with numbered(start, n)
    // therefore shows exactly which positions arrived.
    Bytes content(n);
    for (size_t i = 0; i < n; i++)
        content[i] = static_cast<uint8_t>(seq + i);
    return content;
}

// The header is three little-endian 16-bit fields (seq, ack, reserved) followed by the unchanged
// payload: packet(0x1234, 2, {9}) is {0x34, 0x12, 0x02, 0x00, 0x00, 0x00, 0x09}.
Bytes packet(uint16_t seq, uint16_t ack, const Bytes &payload, uint16_t reserved = 0) {
    Bytes whole = {static_cast<uint8_t>(seq),      static_cast<uint8_t>(seq >> 8),
                   static_cast<uint8_t>(ack),      static_cast<uint8_t>(ack >> 8),
                   static_cast<uint8_t>(reserved), static_cast<uint8_t>(reserved >> 8)};
    whole.insert(whole.end(), payload.begin(), payload.end());
    return whole;
}

// These read back the fields that packet writes; payloadOf takes everything after the 6 header
// bytes.
uint16_t seqOf(const Bytes &p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint16_t ackOf(const Bytes &p) { return static_cast<uint16_t>(p[2] | p[3] << 8); }
Bytes payloadOf(const Bytes &p) { return Bytes(p.begin() + 6, p.end()); }

// This is the length of the data under kKovBoundPairStreamQueueData, which the tests use as the
// count of received bytes still waiting on the buffer's read stream.
ZelIndex queueLength(ZelReadStreamRef stream) {
    Owned<ZelTypeRef> queue(ZelReadStreamCopyProperty(stream, kKovBoundPairStreamQueueData));
    return ZelDataGetLength(static_cast<ZelDataRef>(queue.get()));
}

/* A buffer with both of its outer streams open, and a client that logs its events. */
class Buffer {
public:
    // The size bounds both queues, as the tests show: a 16-byte buffer holding 10 unacknowledged
    // bytes takes only 6 more, and an 8-byte buffer holds at most 8 unread bytes.
    explicit Buffer(int32_t size) : buffer_(KovIpcBufferCreate(nullptr, size)) {
        EXPECT_NE(buffer_.get(), nullptr);
        EXPECT_TRUE(ZelReadStreamOpen(KovIpcBufferGetReadStream(buffer_)));
        EXPECT_TRUE(ZelWriteStreamOpen(KovIpcBufferGetWriteStream(buffer_)));
        // The client gets events as its info and has no retain or release callbacks. The tests
        // expect event 2 when bytes are delivered and event 4 when an ack frees room.
        const ZelStreamClientContext context = {0, &events, nullptr, nullptr, nullptr};
        KovIpcBufferSetClient(buffer_,
                              kZelStreamEventHasBytesAvailable | kZelStreamEventCanAcceptBytes,
                              logEvent, &context);
    }

    KovIpcBufferRef get() const { return buffer_; }
    // The tx seq nr is the position of the oldest byte still queued, and it is also the seq of the
    // next prepared packet. The rx ack nr is the next position expected from the peer. The rx
    // missed count adds up the bytes skipped by gaps.
    uint16_t txSeq() const { return KovIpcBufferGetTxSeqNr(buffer_); }
    uint16_t rxAck() const { return KovIpcBufferGetRxAckNr(buffer_); }
    uint16_t missed() const { return KovIpcBufferGetRxMissed(buffer_); }

    ZelIndex write(const Bytes &content) {
        return ZelWriteStreamWrite(KovIpcBufferGetWriteStream(buffer_), content.data(),
                                   static_cast<ZelIndex>(content.size()));
    }
    // The read asks for up to most bytes (65536 by default, more than any buffer here holds) and
    // trims the vector to what came back, so a zero or negative count gives an empty result.
    Bytes read(ZelIndex most = 1 << 16) {
        Bytes content(static_cast<size_t>(most));
        const ZelIndex count =
            ZelReadStreamRead(KovIpcBufferGetReadStream(buffer_), content.data(), most);
        content.resize(count > 0 ? static_cast<size_t>(count) : 0);
        return content;
    }
    Bytes prepare(int32_t maxLength) {
        Bytes room(static_cast<size_t>(maxLength));
        // A refused call returns 0, and any negative length is clamped, so the result is never
        // shorter than empty.
        const int32_t length = KovIpcBufferPrepareTxPacket(buffer_, room.data(), maxLength);
        room.resize(static_cast<size_t>(std::max(length, 0)));
        return room;
    }
    // This returns the buffer's count: the bytes newly delivered, 0 for nothing new, or a negative
    // number for a packet that ends behind the rx ack nr (seq 50 with 10 bytes at ack 100 gives 50
    // + 10 - 100 = -40).
    int32_t process(const Bytes &whole) {
        return KovIpcBufferProcessRxPacket(buffer_, whole.data(),
                                           static_cast<int32_t>(whole.size()));
    }
    int32_t process(uint16_t seq, uint16_t ack, const Bytes &payload) {
        return process(packet(seq, ack, payload));
    }

    /* Moves the rx ack nr to target through empty packets that each leave a gap (counted in rx
     * missed) and acknowledge nothing. */
    void jumpRxTo(uint16_t target) {
        // (target - rxAck()) & 0xFFFF is the forward distance mod 65536. It is covered in steps of
        // at most 30000, so each packet stays well inside the half of the sequence space that
        // counts as ahead. Each empty packet moves the ack to its seq and adds the step to rx
        // missed, and its ack of txSeq() drops nothing. Going from 0 to 65530 sends seqs 30000,
        // 60000 and 65530.
        while (rxAck() != target)
            process(static_cast<uint16_t>(rxAck() + std::min((target - rxAck()) & 0xFFFF, 30000)),
                    txSeq(), {});
        // The log is cleared so that each test sees only its own events.
        events.clear();
    }
    /* Moves the tx seq nr to target by sending bytes and having them acknowledged. */
    void advanceTxTo(uint16_t target) {
        while (txSeq() != target) {
            // The distance and step size are the same as in jumpRxTo. Each step writes that many
            // zero bytes, so the buffer must hold at least 30000 bytes for the write to be taken
            // whole.
            const int step = std::min((target - txSeq()) & 0xFFFF, 30000);
            EXPECT_EQ(write(Bytes(static_cast<size_t>(step))), step);
            // An empty packet at the current ack leaves no gap and delivers nothing. Its ack of
            // txSeq + step drops the bytes just queued and moves tx seq by the step. Going from 0
            // to 65534 takes steps of 30000, 30000 and 5534.
            process(rxAck(), static_cast<uint16_t>(txSeq() + step), {});
        }
        events.clear();
    }

    // Event values are kept in arrival order, appended by logEvent through the client's info
    // pointer.
    std::vector<int> events;

private:
    // The function is static so that it can be passed as a plain function pointer. Its info is the
    // &events given in the constructor.
    static void logEvent(KovIpcBufferRef, ZelStreamEventType event, void *info) {
        static_cast<std::vector<int> *>(info)->push_back(event);
    }

    Owned<KovIpcBufferRef> buffer_;
};

} // namespace

// A second initialization must also succeed and keep the same nonzero type ID, and a created
// buffer reports that ID.
TEST(KovIpcBuffer, RegistersItsTypeOnce) {
    EXPECT_TRUE(_KovIpcBufferInitializeModule());
    const ZelTypeID typeID = KovIpcBufferGetTypeID();
    EXPECT_NE(typeID, 0u);
    EXPECT_TRUE(_KovIpcBufferInitializeModule());
    EXPECT_EQ(KovIpcBufferGetTypeID(), typeID);
    Owned<KovIpcBufferRef> buffer(KovIpcBufferCreate(nullptr, 4));
    EXPECT_EQ(ZelGetTypeID(buffer), typeID);
}

TEST(KovIpcBuffer, FreshBufferPreparesABareHeader) {
    Buffer buffer(16);
    // With nothing written and nothing received, seq and ack are both 0 and there is no payload,
    // so any room of 6 or more yields six zero bytes.
    EXPECT_EQ(buffer.prepare(64), Bytes(6, 0));
    EXPECT_EQ(buffer.prepare(6), Bytes(6, 0));
    EXPECT_EQ(KovIpcBufferGetTxUnackedSeqNr(buffer.get()), 0);
}

TEST(KovIpcBuffer, PacketsRepeatUnacknowledgedBytesFromTheOldest) {
    Buffer buffer(16);
    // An rx ack of 0x1234 keeps the ack field distinct from the seq of 0 in the expected headers.
    buffer.jumpRxTo(0x1234);
    ASSERT_EQ(buffer.write(numbered(0, 10)), 10);

    // A room of 8 leaves 2 payload bytes after the header. The unacked mark moves to 2, the end of
    // what has been sent, while tx seq stays 0.
    const Bytes small = buffer.prepare(8);
    EXPECT_EQ(small, packet(0, 0x1234, numbered(0, 2)));
    EXPECT_EQ(KovIpcBufferGetTxUnackedSeqNr(buffer.get()), 2);

    const Bytes all = buffer.prepare(100);
    EXPECT_EQ(all, packet(0, 0x1234, numbered(0, 10)));
    EXPECT_EQ(KovIpcBufferGetTxUnackedSeqNr(buffer.get()), 10);
    EXPECT_EQ(buffer.prepare(100), all) << "sending removes nothing";

    // A room of only 6 sends no payload, and the unacked mark stays at 10 instead of falling back.
    EXPECT_EQ(buffer.prepare(6), packet(0, 0x1234, {}));
    EXPECT_EQ(KovIpcBufferGetTxUnackedSeqNr(buffer.get()), 10)
        << "a packet without payload leaves it";
    // The 16-byte queue still holds the 10 sent but unacknowledged bytes, so 16 - 10 = 6 are
    // taken.
    EXPECT_EQ(buffer.write(numbered(10, 10)), 6) << "the queue holds what is unacknowledged";
}

TEST(KovIpcBuffer, AcknowledgementsDropBytesFromTheTransmitQueue) {
    struct Case {
        uint16_t txSeq, ack;
        size_t removed;
    };
    // Each case queues 10 bytes at txSeq. An ack counts when it is 1 to 32767 ahead mod 65536, and
    // it drops at most the 10 queued bytes. So {0, 32767} removes 10, while {0, 32768} and {40000,
    // 7232} remove nothing (7232 - 40000 wraps to 32768). In {65534, 2}, 2 - 65534 is 4 mod 65536.
    const Case cases[] = {
        {0, 4, 4},         {0, 0, 0},         {0, 65535, 0},    {0, 10, 10},
        {0, 32767, 10},    {0, 32768, 0},     {0, 40000, 0},    {65534, 2, 4},
        {65534, 65533, 0}, {65530, 65535, 5}, {40000, 7232, 0}, {40000, 40010, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "tx seq " << c.txSeq << ", ack " << c.ack);
        // A size of 32767 lets advanceTxTo write its 30000-byte steps whole.
        Buffer buffer(32767);
        buffer.advanceTxTo(c.txSeq);
        ASSERT_EQ(buffer.write(numbered(0, 10)), 10);
        // The packet is empty and sits at the current ack, so only its ack field has any effect.
        buffer.process(buffer.rxAck(), c.ack, {});
        EXPECT_EQ(buffer.txSeq(), static_cast<uint16_t>(c.txSeq + c.removed));
        // Freed room is announced with event 4, and only when something was removed.
        EXPECT_EQ(buffer.events, c.removed ? std::vector<int>{4} : std::vector<int>{});
        const Bytes next = buffer.prepare(100);
        EXPECT_EQ(seqOf(next), buffer.txSeq());
        // The queue held positions 0 to 9 and lost the first removed of them, so the next packet
        // repeats the rest starting at the new tx seq.
        EXPECT_EQ(payloadOf(next), numbered(static_cast<uint16_t>(c.removed), 10 - c.removed));
    }
}

TEST(KovIpcBuffer, ReceivedPacketsDeliverOnlyNewBytes) {
    struct Case {
        const char *name;
        uint16_t startAck, seq;
        size_t payloadLength;
        int32_t result;
        size_t firstDelivered;
        uint16_t ackAfter, missedAdded;
    };
    // Only bytes past the ack are delivered. In the overlap case, seq 90 with 30 bytes covers 90
    // to 119, so 20 bytes from payload index 10 arrive and the ack becomes 120. A seq ahead of the
    // ack counts the gap in rx missed. A seq 32768 ahead is a gap, but 7233 is 32767 behind 40000
    // and so is old: 7233 + 8 - 40000 = -32759.
    const Case cases[] = {
        {"overlap", 100, 90, 30, 20, 10, 120, 0},
        {"in order", 100, 100, 7, 7, 0, 107, 0},
        {"gap", 100, 110, 5, 5, 0, 115, 10},
        {"empty packet after a gap", 100, 120, 0, 0, 0, 120, 20},
        {"late duplicate", 100, 50, 10, -40, 0, 100, 0},
        {"ends at the ack", 100, 90, 10, 0, 0, 100, 0},
        {"wrap", 65530, 65530, 10, 10, 0, 4, 0},
        {"overlap at the wrap", 65530, 65526, 10, 6, 4, 0, 0},
        {"gap across the wrap", 65530, 4, 3, 3, 0, 7, 10},
        {"late duplicate across the wrap", 2, 65530, 8, 0, 0, 2, 0},
        {"32768 ahead is a gap", 100, 32868, 1, 1, 0, 32869, 32768},
        {"32767 behind is old", 40000, 7233, 8, -32759, 0, 40000, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Buffer buffer(64);
        buffer.jumpRxTo(c.startAck);
        // The jumps have already added gaps to rx missed, so only the difference is checked, and
        // it wraps like the counter.
        const uint16_t missedBefore = buffer.missed();
        const Bytes payload = numbered(c.seq, c.payloadLength);
        EXPECT_EQ(buffer.process(c.seq, 0, payload), c.result);
        // A negative result delivers nothing. Otherwise the readable bytes are the delivered count
        // starting at payload index firstDelivered.
        const size_t delivered = static_cast<size_t>(std::max(c.result, 0));
        EXPECT_EQ(buffer.read(),
                  Bytes(payload.begin() + static_cast<long>(c.firstDelivered),
                        payload.begin() + static_cast<long>(c.firstDelivered + delivered)));
        EXPECT_EQ(buffer.rxAck(), c.ackAfter);
        EXPECT_EQ(static_cast<uint16_t>(buffer.missed() - missedBefore), c.missedAdded);
        // Event 2 is raised only when bytes were delivered.
        EXPECT_EQ(buffer.events, delivered ? std::vector<int>{2} : std::vector<int>{});
        EXPECT_EQ(ackOf(buffer.prepare(6)), c.ackAfter) << "the next packet acknowledges it";
    }
}

TEST(KovIpcBuffer, FullReceiveQueueTakesAndAcknowledgesOnlyWhatFits) {
    Buffer buffer(8);
    // The 8-byte buffer takes positions 0 to 7 and is then full.
    EXPECT_EQ(buffer.process(0, 0, numbered(0, 8)), 8);
    buffer.events.clear();

    // While there is no free room, neither the packet right after the ack nor the overlapping one
    // is taken, and the ack stays put so that the peer repeats them.
    EXPECT_EQ(buffer.process(8, 0, numbered(8, 4)), 0);
    EXPECT_EQ(buffer.process(4, 0, numbered(4, 8)), 0);
    EXPECT_EQ(buffer.rxAck(), 8) << "a full queue acknowledges nothing more";
    EXPECT_TRUE(buffer.events.empty());

    EXPECT_EQ(buffer.read(3), numbered(0, 3));
    // Reading 3 bytes frees 3. The packet covers positions 4 to 11, so 8, 9 and 10 are taken and
    // the ack stops at 11 instead of 12.
    EXPECT_EQ(buffer.process(4, 0, numbered(4, 8)), 3) << "only the free space is taken";
    EXPECT_EQ(buffer.rxAck(), 11);
    EXPECT_EQ(buffer.read(), Bytes({3, 4, 5, 6, 7, 8, 9, 10}));
    EXPECT_EQ(buffer.process(4, 0, numbered(4, 8)), 1) << "the resent rest arrives once";
    EXPECT_EQ(buffer.read(), numbered(11, 1));
    // Bytes refused for want of room are not gaps, so rx missed stays 0.
    EXPECT_EQ(buffer.missed(), 0);
}

TEST(KovIpcBuffer, ClientHearsBytesBeforeTheAckMovesAndRoomAfterTheSeqMoves) {
    struct Heard {
        int event;
        uint16_t rxAck, txSeq;
        Bytes readable;
    };
    // heard is static because the callback is a captureless lambda, which must convert to a plain
    // function pointer and so cannot capture it.
    static std::vector<Heard> heard;
    heard.clear();
    Buffer buffer(16);
    ASSERT_EQ(buffer.write(numbered(0, 10)), 10);
    // At each event the callback reads whatever is readable and records both counters, so the
    // order of delivery and counter updates becomes visible.
    const auto record = [](KovIpcBufferRef b, ZelStreamEventType event, void *) {
        ZelReadStreamRef reader = KovIpcBufferGetReadStream(b);
        Bytes readable(16);
        readable.resize(static_cast<size_t>(ZelReadStreamRead(reader, readable.data(), 16)));
        heard.push_back({event, KovIpcBufferGetRxAckNr(b), KovIpcBufferGetTxSeqNr(b), readable});
    };
    const ZelStreamClientContext context = {0, nullptr, nullptr, nullptr, nullptr};
    // This replaces the wrapper's client with one asking for the same two events, 2 | 4.
    KovIpcBufferSetClient(buffer.get(), 2 | 4, record, &context);

    // The packet delivers 3 bytes and acknowledges 4 of the 10 written. Event 2 comes first, with
    // the bytes already readable but both counters still 0. Event 4 follows with the ack at 3 and
    // tx seq at 4.
    EXPECT_EQ(buffer.process(0, 4, numbered(0, 3)), 3);
    ASSERT_EQ(heard.size(), 2u);
    EXPECT_EQ(std::make_tuple(heard[0].event, heard[0].rxAck, heard[0].txSeq, heard[0].readable),
              std::make_tuple(2, 0, 0, numbered(0, 3)));
    EXPECT_EQ(std::make_tuple(heard[1].event, heard[1].rxAck, heard[1].txSeq),
              std::make_tuple(4, 3, 4));

    heard.clear();
    // With mask 4 alone, the 3 new bytes raise nothing, while the ack moving from 4 to 6 still
    // raises event 4.
    KovIpcBufferSetClient(buffer.get(), 4, record, &context);
    buffer.process(3, 6, numbered(3, 3));
    ASSERT_EQ(heard.size(), 1u) << "events not asked for are not heard";
    EXPECT_EQ(heard[0].event, 4);
}

TEST(KovIpcBuffer, ClientInfoIsRetainedWhileTheClientIsSet) {
    struct Counts {
        int retains = 0, releases = 0, calls = 0;
    };
    // retain and release only count calls on the Counts that info points to.
    const auto retain = [](const void *info) -> const void * {
        static_cast<Counts *>(const_cast<void *>(info))->retains++;
        return info;
    };
    const auto release = [](const void *info) {
        static_cast<Counts *>(const_cast<void *>(info))->releases++;
    };
    /* Clears itself in the call: its info must live until the call returns. */
    const auto clearing = [](KovIpcBufferRef b, ZelStreamEventType, void *info) {
        KovIpcBufferSetClient(b, 0, nullptr, nullptr);
        Counts *counts = static_cast<Counts *>(info);
        counts->calls++;
        // Inside the call, retains still outnumber releases even though the client has just been
        // cleared.
        EXPECT_GT(counts->retains, counts->releases);
    };
    Counts counts;
    const ZelStreamClientContext context = {0, &counts, retain, release, nullptr};
    {
        Buffer buffer(8);
        KovIpcBufferSetClient(buffer.get(), 2, clearing, &context);
        // Setting a client retains its info exactly once.
        EXPECT_EQ(counts.retains - counts.releases, 1);
        KovIpcBufferSetClient(buffer.get(), 2, clearing, &context);
        EXPECT_EQ(counts.retains - counts.releases, 1) << "replacing releases the old info";
        // One new byte raises event 2. The client clears itself, and by the time process returns
        // its info has been released, so retains equal releases.
        buffer.process(0, 0, {1});
        EXPECT_EQ(counts.calls, 1);
        EXPECT_EQ(counts.retains, counts.releases);
        // The client is set again so that the buffer's own finalization, when the wrapper leaves
        // scope below, must do the last release.
        KovIpcBufferSetClient(buffer.get(), 2, clearing, &context);
        EXPECT_EQ(counts.retains - counts.releases, 1);
    }
    EXPECT_EQ(counts.retains, counts.releases) << "the last release lets the info go";
}

TEST(KovIpcBuffer, ClientMayReleaseTheBufferFromItsCallBack) {
    FailingAllocator allocator;
    // The buffer is created on FailingAllocator so that outstanding() can show all of its memory
    // coming back.
    KovIpcBufferRef buffer = KovIpcBufferCreate(allocator.get(), 16);
    ASSERT_NE(buffer, nullptr);
    ASSERT_TRUE(ZelWriteStreamOpen(KovIpcBufferGetWriteStream(buffer)));
    // Four queued bytes let the packet below acknowledge something as well as deliver bytes.
    ASSERT_EQ(ZelWriteStreamWrite(KovIpcBufferGetWriteStream(buffer), numbered(0, 4).data(), 4), 4);
    // The callback drops the test's only reference from inside the event.
    const auto releaseBuffer = [](KovIpcBufferRef b, ZelStreamEventType, void *) { ZelRelease(b); };
    const ZelStreamClientContext context = {0, nullptr, nullptr, nullptr, nullptr};
    KovIpcBufferSetClient(buffer, 2, releaseBuffer, &context);
    const Bytes whole = packet(0, 4, {7, 8});
    // The length 8 is the 6-byte header plus 2 payload bytes. The call still returns 2 although
    // its own event released the buffer.
    EXPECT_EQ(KovIpcBufferProcessRxPacket(buffer, whole.data(), 8), 2);
    EXPECT_EQ(allocator.outstanding(), 0) << "finalized once the call was done";
}

TEST(KovIpcBuffer, ReceivedBytesReachTheReadStreamsClient) {
    Buffer buffer(16);
    ZelReadStreamRef reader = KovIpcBufferGetReadStream(buffer.get());
    std::vector<int> heard;
    const ZelStreamClientContext context = {0, &heard, nullptr, nullptr, nullptr};
    const auto log = [](ZelReadStreamRef, ZelStreamEventType event, void *info) {
        static_cast<std::vector<int> *>(info)->push_back(event);
    };
    // The read stream has its own client, separate from the buffer's, and it is scheduled on the
    // current run loop in the default mode.
    ZelReadStreamSetClient(reader, kZelStreamEventHasBytesAvailable, log, &context);
    ZelReadStreamScheduleWithRunLoop(reader, ZelRunLoopGetCurrent(), kZelRunLoopDefaultMode);
    buffer.process(0, 0, numbered(0, 5));
    // Three zero-timeout passes give the loop its chances, and exactly one bytes-available event
    // is expected for the 5 bytes.
    for (int pass = 0; pass < 3; pass++)
        ZelRunLoopRunInMode(kZelRunLoopDefaultMode, 0, false);
    EXPECT_EQ(heard, std::vector<int>{2});
    EXPECT_EQ(buffer.read(), numbered(0, 5));
    // The client is unscheduled and cleared before heard leaves scope.
    ZelReadStreamUnscheduleFromRunLoop(reader, ZelRunLoopGetCurrent(), kZelRunLoopDefaultMode);
    ZelReadStreamSetClient(reader, 0, nullptr, nullptr);
}

TEST(KovIpcBuffer, ResetRestartsTheSequenceNumbersAndKeepsTheBytes) {
    Buffer buffer(16);
    ASSERT_EQ(buffer.write(numbered(0, 10)), 10);
    // All 10 bytes are sent, putting the unacked mark at 10. The reply skips 20 positions,
    // delivers 20 to 24 and acknowledges 4.
    buffer.prepare(100);
    EXPECT_EQ(buffer.process(20, 4, numbered(20, 5)), 5) << "a gap of 20 and 5 new bytes";
    ASSERT_EQ(buffer.txSeq(), 4);

    // Reset returns tx seq, rx ack and the unacked mark to 0. It keeps rx missed at 20, the 6
    // bytes still queued and the 5 unread bytes, so positions 4 to 9 go out again from seq 0.
    KovIpcBufferReset(buffer.get());
    EXPECT_EQ(buffer.txSeq(), 0);
    EXPECT_EQ(buffer.rxAck(), 0);
    EXPECT_EQ(KovIpcBufferGetTxUnackedSeqNr(buffer.get()), 0);
    EXPECT_EQ(buffer.missed(), 20);
    EXPECT_EQ(buffer.prepare(100), packet(0, 0, numbered(4, 6)))
        << "unacknowledged bytes go again from 0";
    EXPECT_EQ(buffer.read(), numbered(20, 5)) << "received bytes stay readable";
}

TEST(KovIpcBuffer, RefusesPacketsShorterThanTheirHeaderAndTooLittleRoom) {
    Buffer buffer(16);
    ASSERT_EQ(buffer.write(numbered(0, 4)), 4);
    // Each length from 0 to 5 is short of the 6-byte header.
    for (int32_t length = 0; length < 6; length++) {
        SCOPED_TRACE(length);
        /* Exactly length bytes on the heap, so that a read past them is caught. */
        std::unique_ptr<uint8_t[]> bytes(new uint8_t[static_cast<size_t>(length)]);
        std::fill_n(bytes.get(), length, 0x02);
        // The recorder gathers the assertion reports raised during this iteration, and each
        // refusal must report its failed condition.
        AssertionRecorder recorder;
        EXPECT_EQ(KovIpcBufferProcessRxPacket(buffer.get(), bytes.get(), length), 0);
        EXPECT_TRUE(recorder.saw("packetLength >= 6"));

        Bytes room(8, 0xEE);
        // room has 8 bytes, but the call is told length, so it must not write even the header.
        EXPECT_EQ(KovIpcBufferPrepareTxPacket(buffer.get(), room.data(), length), 0);
        EXPECT_TRUE(recorder.saw("maxLength >= 6"));
        EXPECT_EQ(room, Bytes(8, 0xEE)) << "nothing is written";
    }
    // No refusal changed a counter, delivered bytes or raised an event, and the 4 written bytes
    // are still unsent.
    EXPECT_EQ(buffer.rxAck(), 0);
    EXPECT_EQ(buffer.txSeq(), 0);
    EXPECT_EQ(KovIpcBufferGetTxUnackedSeqNr(buffer.get()), 0);
    EXPECT_EQ(buffer.read(), Bytes{});
    EXPECT_TRUE(buffer.events.empty());
}

TEST(KovIpcBuffer, AnyPacketStaysWithinItsBytesAndTheQueues) {
    // The fixed seed makes the 3000 packets the same on every run.
    std::mt19937 random(7);
    Buffer buffer(64);
    ASSERT_EQ(buffer.write(numbered(0, 40)), 40);
    ZelIndex txQueued = 40;
    int32_t deliveredTotal = 0;
    Bytes received;
    for (int i = 0; i < 3000; i++) {
        // random() is unsigned, so % 200 - 100 wraps, and the cast to uint16_t turns it into an
        // offset of -100 to 99 around the ack. Half the seqs are near the ack and half are
        // anywhere. Half the acks are up to 7 past tx seq and half are anywhere.
        const uint16_t near = static_cast<uint16_t>(buffer.rxAck() + random() % 200 - 100);
        const uint16_t seq = random() % 2 ? near : static_cast<uint16_t>(random());
        const uint16_t ack =
            static_cast<uint16_t>(random() % 2 ? buffer.txSeq() + random() % 8 : random());
        // The reserved field varies with i, and the payload is numbered from seq.
        Bytes whole = packet(seq, ack, numbered(seq, random() % 300), static_cast<uint16_t>(i));
        const uint16_t txSeqBefore = buffer.txSeq();
        const int32_t result = buffer.process(whole);
        // A result never exceeds the payload length, which is the packet minus its header.
        ASSERT_LE(result, static_cast<int32_t>(whole.size()) - 6);
        deliveredTotal += std::max(result, 0);
        // This is how far tx seq moved mod 65536. Nothing is written after the first 40 bytes, so
        // the total acknowledged can never pass 40.
        const ZelIndex acknowledged = static_cast<uint16_t>(buffer.txSeq() - txSeqBefore);
        ASSERT_LE(acknowledged, txQueued) << "only queued bytes are acknowledged";
        txQueued -= acknowledged;
        // The receive queue never holds more than the buffer's 64 bytes.
        ASSERT_LE(queueLength(KovIpcBufferGetReadStream(buffer.get())), 64);
        // About one packet in four is followed by a read of 0 to 63 bytes, so the queue is often
        // full.
        if (random() % 4 == 0) {
            const Bytes some = buffer.read(random() % 64);
            received.insert(received.end(), some.begin(), some.end());
        }
    }
    const Bytes rest = buffer.read();
    received.insert(received.end(), rest.begin(), rest.end());
    // Every delivered byte reaches the reader exactly once, and nothing is left queued.
    EXPECT_EQ(static_cast<int32_t>(received.size()), deliveredTotal);
    EXPECT_EQ(queueLength(KovIpcBufferGetReadStream(buffer.get())), 0);
}

TEST(KovIpcBuffer, TwoBuffersCarryBothStreamsOverALossyLink) {
    std::mt19937 random(2024);
    // Each side sends 200000 random bytes through its own 4096-byte buffer.
    const size_t total = 200000;
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes outgoing[2];
    for (Bytes &content : outgoing) {
        content.resize(total);
        for (uint8_t &b : content)
            b = static_cast<uint8_t>(byte(random));
    }
    Buffer a(4096), b(4096);
    Buffer *sides[2] = {&a, &b};
    size_t written[2] = {0, 0};
    Bytes received[2];
    // inFlight[i] holds the packets on their way to side i, in send order.
    std::deque<Bytes> inFlight[2]; /* towards side i */
    int steps = 0;
    // The loop runs until both sides have everything, with 100000 steps as a bound.
    while ((received[0].size() < total || received[1].size() < total) && steps++ < 100000) {
        for (int side = 0; side < 2; side++) {
            Buffer &self = *sides[side];
            const Bytes &source = outgoing[side];
            // Up to 1500 more bytes are offered, and the write stream takes only what the transmit
            // queue has room for. A negative return counts as none.
            const ZelIndex taken = ZelWriteStreamWrite(
                KovIpcBufferGetWriteStream(self.get()), source.data() + written[side],
                static_cast<ZelIndex>(std::min<size_t>(total - written[side], 1500)));
            written[side] += static_cast<size_t>(std::max<ZelIndex>(taken, 0));
            // The room is 6 to 1505 bytes, so a packet may carry no payload at all.
            const Bytes sent = self.prepare(6 + static_cast<int32_t>(random() % 1500));
            std::deque<Bytes> &link = inFlight[1 - side];
            // A fate of 0 or 1 drops the packet, 2 to 8 queues it once, and 9 queues it twice.
            const unsigned fate = random() % 10;
            if (fate >= 2) link.push_back(sent); /* 20 % dropped */
            if (fate == 9) link.push_back(sent); /* 10 % repeated */
            // One of the first three packets in flight is delivered, so packets arrive out of
            // order. While only one packet is in flight, nothing is delivered until another joins
            // it.
            if (link.size() > 1) {               /* delivered out of order, a little late */
                const size_t pick = random() % std::min<size_t>(link.size(), 3);
                sides[1 - side]->process(link[pick]);
                link.erase(link.begin() + static_cast<long>(pick));
            }
            const Bytes arrived = sides[1 - side]->read();
            received[1 - side].insert(received[1 - side].end(), arrived.begin(), arrived.end());
        }
    }
    EXPECT_EQ(received[1], outgoing[0]);
    EXPECT_EQ(received[0], outgoing[1]);
    // Every packet starts at its sender's tx seq, which only moves to acks the receiver sent. No
    // packet can therefore start beyond the receiver's ack, and no gap is counted.
    EXPECT_EQ(a.missed(), 0);
    EXPECT_EQ(b.missed(), 0);
}

TEST(KovIpcBuffer, ReleaseClosesTheStreamsItHandedOut) {
    Owned<KovIpcBufferRef> buffer(KovIpcBufferCreate(nullptr, 8));
    ZelReadStreamRef reader = KovIpcBufferGetReadStream(buffer);
    ZelWriteStreamRef writer = KovIpcBufferGetWriteStream(buffer);
    // Both streams are retained here so their status can still be read after the buffer goes. The
    // reader is also opened and scheduled before the buffer's last reference is dropped.
    Owned<ZelReadStreamRef> heldReader(
        static_cast<ZelReadStreamRef>(const_cast<void *>(ZelRetain(reader))));
    Owned<ZelWriteStreamRef> heldWriter(
        static_cast<ZelWriteStreamRef>(const_cast<void *>(ZelRetain(writer))));
    ASSERT_TRUE(ZelReadStreamOpen(reader));
    ZelReadStreamScheduleWithRunLoop(reader, ZelRunLoopGetCurrent(), kZelRunLoopDefaultMode);
    buffer.reset();
    EXPECT_EQ(ZelReadStreamGetStatus(heldReader), kZelStreamStatusClosed);
    EXPECT_EQ(ZelWriteStreamGetStatus(heldWriter), kZelStreamStatusClosed);
}

TEST(KovIpcBuffer, SchedulingPutsTheBufferOnTheRunLoopWithoutHoldingIt) {
    // The test uses a mode of its own, so a run reports finished only when nothing of this test is
    // registered in it.
    ZelRunLoopMode mode = ZelSTR("KovIpcBufferTests");
    ZelRunLoopRef loop = ZelRunLoopGetCurrent();
    FailingAllocator allocator;
    KovIpcBufferRef buffer = KovIpcBufferCreate(allocator.get(), 8);
    ASSERT_NE(buffer, nullptr);
    {
        AssertionRecorder recorder;
        KovIpcBufferUnscheduleWithRunLoop(buffer, loop, mode);
        EXPECT_EQ(recorder.count(), 0u) << "unscheduling an unscheduled buffer is no fault";
    }
    // With a zero timeout and an empty mode, the run returns finished. After scheduling it does
    // not, which is how the test sees that the buffer is on the loop.
    EXPECT_EQ(ZelRunLoopRunInMode(mode, 0, false), kZelRunLoopRunFinished);
    KovIpcBufferScheduleWithRunLoop(buffer, loop, mode);
    EXPECT_NE(ZelRunLoopRunInMode(mode, 0, false), kZelRunLoopRunFinished);
    KovIpcBufferUnscheduleWithRunLoop(buffer, loop, mode);
    EXPECT_EQ(ZelRunLoopRunInMode(mode, 0, false), kZelRunLoopRunFinished);

    KovIpcBufferScheduleWithRunLoop(buffer, loop, mode);
    // The buffer is released while still scheduled. The loop must not keep it alive, and
    // afterwards the mode is empty again.
    ZelRelease(buffer);
    EXPECT_EQ(allocator.outstanding(), 0) << "a scheduled buffer goes at its last release";
    EXPECT_EQ(ZelRunLoopRunInMode(mode, 0, false), kZelRunLoopRunFinished);
}

TEST(KovIpcBuffer, CreationFailsWholeOrNotAtAll) {
    testsupport::expectNullOnEveryAllocationFailure(
        [](ZelAllocatorRef allocator) { return KovIpcBufferCreate(allocator, 32); });
    // A size of 0 or below is refused with null and a report of the failed condition.
    for (int32_t size : {0, -1}) {
        AssertionRecorder recorder;
        EXPECT_EQ(KovIpcBufferCreate(nullptr, size), nullptr);
        EXPECT_TRUE(recorder.saw("transferBufferSize > 0"));
    }
}

TEST(KovIpcBuffer, ForeignArgumentsAreReportedAndLeftAlone) {
    // A one-byte ZelData is passed where a buffer is expected, to exercise the type check in each
    // entry point.
    Owned<ZelDataRef> notABuffer(ZelDataCreate(nullptr, reinterpret_cast<const uint8_t *>("x"), 1));
    KovIpcBufferRef foreign = reinterpret_cast<KovIpcBufferRef>(notABuffer.get());
    uint8_t room[16] = {};
    const Bytes whole = packet(0, 0, {1, 2});
    const ZelStreamClientContext context = {0, nullptr, nullptr, nullptr, nullptr};
    const auto ignore = [](KovIpcBufferRef, ZelStreamEventType, void *) {};
    ZelRunLoopRef loop = ZelRunLoopGetCurrent();
    // Each entry pairs the function name expected in the report with a call that must return 0,
    // null or false. The write-stream getter gets nullptr instead, which must fail the same check.
    const std::vector<std::pair<const char *, std::function<void()>>> calls = {
        {"KovIpcBufferGetReadStream",
         [&] { EXPECT_EQ(KovIpcBufferGetReadStream(foreign), nullptr); }},
        {"KovIpcBufferGetWriteStream",
         [&] { EXPECT_EQ(KovIpcBufferGetWriteStream(nullptr), nullptr); }},
        {"KovIpcBufferPrepareTxPacket",
         [&] { EXPECT_EQ(KovIpcBufferPrepareTxPacket(foreign, room, 16), 0); }},
        {"KovIpcBufferProcessRxPacket",
         [&] { EXPECT_EQ(KovIpcBufferProcessRxPacket(foreign, whole.data(), 8), 0); }},
        {"KovIpcBufferReset", [&] { KovIpcBufferReset(foreign); }},
        {"KovIpcBufferGetTxSeqNr", [&] { EXPECT_EQ(KovIpcBufferGetTxSeqNr(foreign), 0); }},
        {"KovIpcBufferGetRxAckNr", [&] { EXPECT_EQ(KovIpcBufferGetRxAckNr(foreign), 0); }},
        {"KovIpcBufferGetTxUnackedSeqNr",
         [&] { EXPECT_EQ(KovIpcBufferGetTxUnackedSeqNr(foreign), 0); }},
        {"KovIpcBufferGetRxMissed", [&] { EXPECT_EQ(KovIpcBufferGetRxMissed(foreign), 0); }},
        {"KovIpcBufferSetClient",
         [&] { EXPECT_FALSE(KovIpcBufferSetClient(foreign, 2, ignore, &context)); }},
        {"KovIpcBufferScheduleWithRunLoop",
         [&] { KovIpcBufferScheduleWithRunLoop(foreign, loop, kZelRunLoopDefaultMode); }},
        {"KovIpcBufferUnscheduleWithRunLoop",
         [&] { KovIpcBufferUnscheduleWithRunLoop(foreign, loop, kZelRunLoopDefaultMode); }},
    };
    for (const auto &call : calls) {
        SCOPED_TRACE(call.first);
        AssertionRecorder recorder;
        call.second();
        // Each call must produce exactly one report, naming the function, the source file and the
        // type-check expression.
        ASSERT_EQ(recorder.count(), 1u);
        const AssertionRecorder::Report &report = recorder.all()[0];
        EXPECT_EQ(report.function, call.first);
        EXPECT_EQ(report.file, "src/KovIpcBuffer");
        EXPECT_EQ(report.expression, "_ZelTypeCheckValid(buffer, KovIpcBufferGetTypeID())");
    }
    // The ZelData still holds its byte, and room was never written.
    EXPECT_EQ(bytes(notABuffer), Bytes{'x'}) << "the foreign object is untouched";
    EXPECT_EQ(room[0], 0);
}

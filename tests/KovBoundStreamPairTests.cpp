/*
 * Exercises the bounded stream pair, a fixed-size queue written at one end and read at the other.
 * The tests cover which events each end delivers through the run loop, the queue property both
 * ends share, how bad arguments are reported, and that failed or unclosed pairs give back every
 * allocation. BoundPair wraps an opened pair and logs events between schedule and events.
 * EndClient counts context retains and can release its own end from inside a callback.
 */
#include "TestSupport.h"

#include <KovBoundStreamPair.h>

#include <utility>
#include <vector>

using testsupport::AssertionRecorder;
using testsupport::bytes;
using testsupport::FailingAllocator;
using testsupport::Owned;
using Bytes = std::vector<uint8_t>;

namespace {

/* An open pair, and what the clients of its two ends heard. */
class BoundPair {
public:
    // Both ends are opened right away; the destructor closes them before the Owned members release
    // them.
    explicit BoundPair(int32_t size) {
        ZelReadStreamRef read = nullptr;
        ZelWriteStreamRef write = nullptr;
        KovStreamCreateBoundPair(nullptr, &read, &write, size);
        read_.reset(read);
        write_.reset(write);
        EXPECT_TRUE(ZelReadStreamOpen(read));
        EXPECT_TRUE(ZelWriteStreamOpen(write));
    }
    ~BoundPair() {
        ZelReadStreamClose(read_);
        ZelWriteStreamClose(write_);
    }

    ZelReadStreamRef reader() const { return read_; }
    ZelWriteStreamRef writer() const { return write_; }

    // Returns how many bytes the writer took, which is fewer than offered when the queue fills.
    ZelIndex write(const Bytes &content) {
        return ZelWriteStreamWrite(write_, content.data(), static_cast<ZelIndex>(content.size()));
    }
    // A read of zero or a negative result gives an empty vector, so tests compare against expected
    // bytes without checking a count.
    Bytes read(ZelIndex most) {
        Bytes buffer(static_cast<size_t>(most));
        const ZelIndex count = ZelReadStreamRead(read_, buffer.data(), most);
        buffer.resize(count > 0 ? static_cast<size_t>(count) : 0);
        return buffer;
    }

    /* Schedules both ends on the current run loop with clients that log their events. */
    void schedule() {
        // The info pointer is the events vector itself, with no retain or release callbacks, so
        // the vector is only borrowed by the streams.
        const ZelStreamClientContext readContext = {0, &readEvents, nullptr, nullptr, nullptr};
        const ZelStreamClientContext writeContext = {0, &writeEvents, nullptr, nullptr, nullptr};
        const ZelOptionFlags all = kZelStreamEventHasBytesAvailable |
                                   kZelStreamEventCanAcceptBytes | kZelStreamEventErrorOccurred |
                                   kZelStreamEventEndEncountered;
        ZelReadStreamSetClient(read_, all, logReadEvent, &readContext);
        ZelWriteStreamSetClient(write_, all, logWriteEvent, &writeContext);
        ZelReadStreamScheduleWithRunLoop(read_, ZelRunLoopGetCurrent(), kZelRunLoopDefaultMode);
        ZelWriteStreamScheduleWithRunLoop(write_, ZelRunLoopGetCurrent(), kZelRunLoopDefaultMode);
    }
    /* Runs a few passes of the run loop and hands back the events heard meanwhile. */
    std::pair<std::vector<int>, std::vector<int>> events() {
        // Three passes with a zero timeout. The logs are then cleared, so each call reports only
        // what happened since the previous one.
        for (int pass = 0; pass < 3; pass++)
            ZelRunLoopRunInMode(kZelRunLoopDefaultMode, 0, false);
        auto heard = std::make_pair(readEvents, writeEvents);
        readEvents.clear();
        writeEvents.clear();
        return heard;
    }

private:
    // The logged numbers are the raw event values, and the expectations compare them as plain
    // ints.
    static void logReadEvent(ZelReadStreamRef, ZelStreamEventType event, void *info) {
        static_cast<std::vector<int> *>(info)->push_back(event);
    }
    static void logWriteEvent(ZelWriteStreamRef, ZelStreamEventType event, void *info) {
        static_cast<std::vector<int> *>(info)->push_back(event);
    }

    Owned<ZelReadStreamRef> read_;
    Owned<ZelWriteStreamRef> write_;
    std::vector<int> readEvents, writeEvents;
};

using Events = std::pair<std::vector<int>, std::vector<int>>;

// n consecutive byte values starting at from, wrapping past 255.
Bytes count(uint8_t from, size_t n) {
    Bytes content(n);
    for (size_t i = 0; i < n; i++)
        content[i] = static_cast<uint8_t>(from + i);
    return content;
}

} // namespace

// With room for 8, ten offered bytes leave 8 queued and a full queue takes none. Reading 3 frees
// exactly 3 places, and the final read returns 3..7 followed by 20..22 in write order.
TEST(KovBoundStreamPair, QueueIsBoundedAndKeepsOrder) {
    BoundPair pair(8);
    EXPECT_FALSE(ZelReadStreamHasBytesAvailable(pair.reader()));
    EXPECT_TRUE(ZelWriteStreamCanAcceptBytes(pair.writer()));
    EXPECT_EQ(pair.write(count(0, 10)), 8);
    EXPECT_FALSE(ZelWriteStreamCanAcceptBytes(pair.writer()));
    EXPECT_EQ(pair.write(count(100, 10)), 0);
    EXPECT_EQ(pair.read(3), count(0, 3));
    EXPECT_EQ(pair.write(count(20, 10)), 3);
    EXPECT_TRUE(ZelReadStreamHasBytesAvailable(pair.reader()));
    Bytes expected = count(3, 5);
    const Bytes tail = count(20, 3);
    expected.insert(expected.end(), tail.begin(), tail.end());
    EXPECT_EQ(pair.read(100), expected) << "a larger read takes exactly what is queued";
    EXPECT_FALSE(ZelReadStreamHasBytesAvailable(pair.reader()));
    EXPECT_EQ(pair.read(100), Bytes{});
}

// Events follow changes only. A write that adds bytes signals the reader and, while room remains,
// the writer. Filling or emptying the queue silences the side that has nothing to act on.
TEST(KovBoundStreamPair, EndsHearOnlyWhatTheyCanActOn) {
    BoundPair pair(8);
    pair.schedule();
    EXPECT_EQ(pair.events(), Events({}, {})) << "nothing moved, nothing signalled";

    pair.write(count(0, 3));
    EXPECT_EQ(pair.events(), Events({2}, {4}));
    pair.write(count(3, 5));
    EXPECT_EQ(pair.events(), Events({2}, {})) << "a full queue has no room to announce";
    EXPECT_EQ(pair.write(count(8, 1)), 0);
    EXPECT_EQ(pair.events(), Events({}, {})) << "a write that moves nothing signals nothing";
    pair.read(2);
    EXPECT_EQ(pair.events(), Events({2}, {4}));
    pair.read(6);
    EXPECT_EQ(pair.events(), Events({}, {4})) << "an empty queue has no bytes to announce";
}

// Removing three of the four queued bytes directly leaves 4 and three free places. The next write
// therefore takes 9, 10 and 11, and the read returns 4, 9, 10, 11.
TEST(KovBoundStreamPair, QueuePropertyIsTheSameObjectOnBothEnds) {
    BoundPair pair(4);
    pair.schedule();
    pair.write(count(1, 4));
    pair.events();
    Owned<ZelTypeRef> fromReader(
        ZelReadStreamCopyProperty(pair.reader(), kKovBoundPairStreamQueueData));
    Owned<ZelTypeRef> fromWriter(
        ZelWriteStreamCopyProperty(pair.writer(), kKovBoundPairStreamQueueData));
    ASSERT_NE(fromReader.get(), nullptr);
    EXPECT_EQ(fromReader.get(), fromWriter.get());
    auto queue = static_cast<ZelMutableDataRef>(const_cast<void *>(fromReader.get()));
    EXPECT_EQ(bytes(queue), count(1, 4));

    ZelDataDeleteBytes(queue, ZelRangeMake(0, 3));
    EXPECT_EQ(pair.events(), Events({}, {})) << "direct changes signal nobody";
    EXPECT_EQ(pair.write(count(9, 5)), 3);
    EXPECT_EQ(pair.read(10), (Bytes{4, 9, 10, 11}));

    Owned<ZelStringRef> sameText(
        ZelStringCreateWithCString(nullptr, "KovBoundPairStreamQueueData", kZelStringEncodingUTF8));
    // A different string object with the same text finds the same queue.
    Owned<ZelTypeRef> byValue(ZelReadStreamCopyProperty(pair.reader(), sameText));
    EXPECT_EQ(byValue.get(), fromReader.get()) << "the key matches by value";
    EXPECT_EQ(testsupport::text(kKovBoundPairStreamQueueData), "KovBoundPairStreamQueueData");
}

// Keys other than the queue key start out absent and afterwards hold what was set.
TEST(KovBoundStreamPair, OtherPropertiesAreKeptByTheStream) {
    BoundPair pair(4);
    ZelStringRef key = ZelSTR("other");
    EXPECT_EQ(ZelReadStreamCopyProperty(pair.reader(), key), nullptr);
    ASSERT_TRUE(ZelWriteStreamSetProperty(pair.writer(), key, ZelSTR("value")));
    Owned<ZelTypeRef> value(ZelWriteStreamCopyProperty(pair.writer(), key));
    EXPECT_TRUE(ZelEqual(value, ZelSTR("value")));
}

TEST(KovBoundStreamPair, ClosingTheWriterLeavesQueuedBytesReadable) {
    BoundPair pair(8);
    pair.schedule();
    pair.write(count(0, 5));
    ZelWriteStreamClose(pair.writer());
    EXPECT_EQ(pair.read(8), count(0, 5));
}

// After the reader is released the writer still accepts bytes. The queue, copied out as a
// property, keeps the written bytes after both ends are gone.
TEST(KovBoundStreamPair, EitherEndKeepsThePairAlive) {
    ZelReadStreamRef read = nullptr;
    ZelWriteStreamRef write = nullptr;
    KovStreamCreateBoundPair(nullptr, &read, &write, 4);
    ASSERT_TRUE(ZelWriteStreamOpen(write));
    Owned<ZelTypeRef> queue(ZelReadStreamCopyProperty(read, kKovBoundPairStreamQueueData));
    ZelRelease(read);
    EXPECT_EQ(ZelWriteStreamWrite(write, count(0, 2).data(), 2), 2);
    ZelRelease(write);
    EXPECT_EQ(bytes(static_cast<ZelDataRef>(queue.get())), count(0, 2));
}

TEST(KovBoundStreamPair, BadArgumentsAreReportedInOrder) {
    struct Case {
        bool withRead, withWrite;
        int32_t size;
        const char *expression;
    };
    const Case cases[] = {{false, true, 8, "readStream != NULL"},
                          {true, false, 8, "writeStream != NULL"},
                          {true, true, 0, "transferBufferSize > 0"},
                          {true, true, -1, "transferBufferSize > 0"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expression);
        // Both outputs start out pointing at a sentinel, so the test sees that each failing call
        // sets the outputs it was given to null.
        int sentinel = 0;
        ZelReadStreamRef read = reinterpret_cast<ZelReadStreamRef>(&sentinel);
        ZelWriteStreamRef write = reinterpret_cast<ZelWriteStreamRef>(&sentinel);
        AssertionRecorder recorder;
        KovStreamCreateBoundPair(nullptr, c.withRead ? &read : nullptr,
                                 c.withWrite ? &write : nullptr, c.size);
        // Each bad call yields exactly one report, naming the function and the file name set by
        // KOV_FILE.
        ASSERT_EQ(recorder.count(), 1u);
        const AssertionRecorder::Report &report = recorder.all()[0];
        EXPECT_EQ(report.function, "__KovStreamCreateBoundPair");
        EXPECT_EQ(report.file, "src/KovBoundStreamPair");
        EXPECT_EQ(report.expression, c.expression);
        EXPECT_TRUE(!c.withRead || read == nullptr);
        EXPECT_TRUE(!c.withWrite || write == nullptr);
    }
    AssertionRecorder recorder;
    // With every argument bad, all three checks still report, in the order read stream, write
    // stream, size.
    KovStreamCreateBoundPair(nullptr, nullptr, nullptr, 0);
    ASSERT_EQ(recorder.count(), 3u);
    EXPECT_EQ(recorder.all()[0].expression, "readStream != NULL");
    EXPECT_EQ(recorder.all()[1].expression, "writeStream != NULL");
    EXPECT_EQ(recorder.all()[2].expression, "transferBufferSize > 0");
}

TEST(KovBoundStreamPair, CreationFailsCleanlyOnEveryAllocation) {
    FailingAllocator failing;
    long allocations = 0;
    // The first pass, with failAt 0, expects a working pair and records how many allocations it
    // takes. Each later pass fails one of those allocations in turn. The failAt == 0 clause is
    // needed because allocations is still 0 on entry.
    for (long failAt = 0; failAt == 0 || failAt <= allocations; failAt++) {
        SCOPED_TRACE(failAt);
        failing.failAt(failAt);
        ZelReadStreamRef read = nullptr;
        ZelWriteStreamRef write = nullptr;
        KovStreamCreateBoundPair(failing.get(), &read, &write, 16);
        if (failAt == 0) {
            allocations = failing.calls();
            EXPECT_GT(allocations, 0);
            EXPECT_NE(read, nullptr);
            EXPECT_NE(write, nullptr);
        } else {
            EXPECT_EQ(read, nullptr);
            EXPECT_EQ(write, nullptr);
        }
        if (read) ZelRelease(read);
        if (write) ZelRelease(write);
        // Nothing may stay allocated, whether creation succeeded and the ends were released or
        // creation failed part way.
        EXPECT_EQ(failing.outstanding(), 0);
    }
}

namespace {

/* A client that counts what its context holds and, if asked, releases its end in its first
 * event. */
struct EndClient {
    ZelTypeRef end = nullptr;
    bool releasesEnd = false;
    int events = 0;
    int held = 0;

    // retain and release adjust held, so a nonzero held after teardown shows the stream kept its
    // client's info.
    ZelStreamClientContext context() { return {0, this, &retain, &release, nullptr}; }
    static const void *retain(const void *info) {
        static_cast<EndClient *>(const_cast<void *>(info))->held++;
        return info;
    }
    static void release(const void *info) {
        static_cast<EndClient *>(const_cast<void *>(info))->held--;
    }
    static void heard(void *info) {
        auto *self = static_cast<EndClient *>(info);
        self->events++;
        if (!self->releasesEnd || !self->end) return;
        // std::exchange clears end before releasing it, so a later event or the test cannot
        // release it a second time.
        ZelRelease(std::exchange(self->end, nullptr));
    }
    static void onRead(ZelReadStreamRef, ZelStreamEventType, void *info) { heard(info); }
    static void onWrite(ZelWriteStreamRef, ZelStreamEventType, void *info) { heard(info); }
};

} // namespace

/* Scheduled ends that are released, by their owner or by their client in an event, without being
 * closed: every block goes back to the allocator and the run loop has nothing left to serve. */
TEST(KovBoundStreamPair, ScheduledEndsReleasedWithoutClosingLeaveNothingBehind) {
    // A mode of its own, so running it serves only the sources this test schedules.
    ZelRunLoopMode mode = ZelSTR("KovBoundStreamPairTests");
    for (bool inEvent : {false, true}) {
        SCOPED_TRACE(inEvent ? "released by the clients" : "released by the owner");
        FailingAllocator failing;
        ZelReadStreamRef read = nullptr;
        ZelWriteStreamRef write = nullptr;
        KovStreamCreateBoundPair(failing.get(), &read, &write, 8);
        ASSERT_NE(read, nullptr);
        ZelReadStreamOpen(read);
        ZelWriteStreamOpen(write);
        // When inEvent is true each client releases its end in its first callback; otherwise the
        // test releases both ends directly.
        EndClient reader{read, inEvent}, writer{write, inEvent};
        ZelStreamClientContext readContext = reader.context(), writeContext = writer.context();
        ZelReadStreamSetClient(read, kZelStreamEventHasBytesAvailable, EndClient::onRead,
                               &readContext);
        ZelWriteStreamSetClient(write, kZelStreamEventCanAcceptBytes, EndClient::onWrite,
                                &writeContext);
        ZelReadStreamScheduleWithRunLoop(read, ZelRunLoopGetCurrent(), mode);
        ZelWriteStreamScheduleWithRunLoop(write, ZelRunLoopGetCurrent(), mode);
        // Four bytes in a queue of 8 give the reader bytes to read and leave the writer room, so
        // each client has an event to hear.
        EXPECT_EQ(ZelWriteStreamWrite(write, count(0, 4).data(), 4), 4);
        if (inEvent) {
            ZelRunLoopRunInMode(mode, 0, false);
            EXPECT_EQ(reader.events, 1);
            EXPECT_EQ(writer.events, 1);
        } else {
            ZelRelease(read);
            ZelRelease(write);
        }
        // kZelRunLoopRunFinished shows that no source is left scheduled in this mode once both
        // ends are gone.
        EXPECT_EQ(ZelRunLoopRunInMode(mode, 0, false), kZelRunLoopRunFinished);
        EXPECT_EQ(reader.held + writer.held, 0) << "a client's info was kept";
        EXPECT_EQ(failing.outstanding(), 0);
    }
}

/*
 * Tests read and write streams in four groups, and the concrete and read-ahead groups run the
 * current thread's run loop. Context streams built from Supply's call-backs check statuses,
 * errors, properties, client retention, masked notification, scheduling and the last release, once
 * with the generic operations named in the slots and once with null slots. Concrete streams run
 * over sockets, pipes, files and memory. Read-ahead tests use a client that takes 128 bytes per
 * event. The last tests cover failed creation and who owns a descriptor. Client records the events
 * it receives and counts the retains and releases of its info.
 */
#include "TestSupport.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::AssertionRecorder;
using testsupport::expectNullOnEveryAllocationFailure;
using testsupport::makeData;
using testsupport::Owned;

namespace {

const uint8_t *bytesOf(const std::string &text) {
    // A view of the string's bytes, valid only while the string lives and is unchanged.
    return reinterpret_cast<const uint8_t *>(text.data());
}

// One write call with the stream's own result: the count written, or -1 on error.
ZelIndex write(ZelWriteStreamRef stream, const std::string &text) {
    return ZelWriteStreamWrite(stream, bytesOf(text), (ZelIndex)text.size());
}

/* Up to length bytes of one read, as text; "<n>" for a count below 1. */
std::string read(ZelReadStreamRef stream, ZelIndex length = 64) {
    // A length of 0 gives an empty buffer; the read then returns 0 and this yields "<0>".
    std::vector<uint8_t> buffer(static_cast<size_t>(length));
    const ZelIndex count = ZelReadStreamRead(stream, buffer.data(), length);
    if (count < 1) return "<" + std::to_string(count) + ">";
    return std::string(buffer.begin(), buffer.begin() + count);
}

/* A stream client: records the events, counts what its context retains and releases, and runs a
 * test's action on each event. A test declares it before the streams it serves: a stream lets go
 * of its client's info when it closes, which may be at its last release. */
struct Client {
    // Kept as int so it compares directly with the vectors of event constants in the expectations.
    std::vector<int> events;
    std::string received;
    int retains = 0;
    int releases = 0;
    std::function<void(ZelStreamEventType)> action;

    // Version 0 with this as info, the counting retain and release, and no description call-back.
    ZelStreamClientContext context() { return {0, this, &retain, &release, nullptr}; }
    // The references the stream still holds to this client's info; 0 once the client has been let
    // go.
    int held() const { return retains - releases; }

    /* A client that reads whatever is there on every bytes-available event. */
    void readOn(ZelReadStreamRef stream) {
        // Captures the stream pointer by value and reads up to 64 bytes on each bytes-available
        // event. Other events are ignored, and a count below 1 appends nothing.
        action = [this, stream](ZelStreamEventType event) {
            if (event != kZelStreamEventHasBytesAvailable) return;
            uint8_t buffer[64];
            const ZelIndex count = ZelReadStreamRead(stream, buffer, sizeof buffer);
            if (count > 0) received.append(reinterpret_cast<char *>(buffer), (size_t)count);
        };
    }

    static const void *retain(const void *info) {
        static_cast<Client *>(const_cast<void *>(info))->retains++;
        return info;
    }
    static void release(const void *info) {
        static_cast<Client *>(const_cast<void *>(info))->releases++;
    }
    // The read and write adapters below both end here, so one client can serve either kind of
    // stream.
    static void onEvent(void *info, ZelStreamEventType event) {
        Client *self = static_cast<Client *>(info);
        self->events.push_back(event);
        if (self->action) self->action(event);
    }
    static void onRead(ZelReadStreamRef, ZelStreamEventType event, void *info) {
        onEvent(info, event);
    }
    static void onWrite(ZelWriteStreamRef, ZelStreamEventType event, void *info) {
        onEvent(info, event);
    }
};

// Every event a client can ask for; the default mask of setClient.
constexpr ZelOptionFlags kAllEvents = kZelStreamEventHasBytesAvailable |
                                      kZelStreamEventCanAcceptBytes | kZelStreamEventErrorOccurred |
                                      kZelStreamEventEndEncountered;

void setClient(ZelReadStreamRef stream, Client &client, ZelOptionFlags events = kAllEvents) {
    ZelStreamClientContext context = client.context();
    // Expects the stream to accept the client; the tests pass masks and call-backs it supports.
    EXPECT_TRUE(ZelReadStreamSetClient(stream, events, &Client::onRead, &context));
}

void setClient(ZelWriteStreamRef stream, Client &client, ZelOptionFlags events = kAllEvents) {
    ZelStreamClientContext context = client.context();
    EXPECT_TRUE(ZelWriteStreamSetClient(stream, events, &Client::onWrite, &context));
}

/* ---- Context streams ---- */

/* The byte supply of a context stream: hands out its text, then reads of 0 forever. */
struct Supply {
    std::string text;
    int retains = 0;
    int releases = 0;
    static const void *retain(const void *info) {
        static_cast<Supply *>(const_cast<void *>(info))->retains++;
        return info;
    }
    static void release(const void *info) {
        static_cast<Supply *>(const_cast<void *>(info))->releases++;
    }
    static ZelIndex read(ZelReadStreamRef, uint8_t *buffer, ZelIndex length, void *info) {
        // Hands out up to length bytes and erases them. Once the text is empty, every read returns
        // 0.
        std::string &text = static_cast<Supply *>(info)->text;
        const size_t count = std::min(text.size(), (size_t)length);
        std::memcpy(buffer, text.data(), count);
        text.erase(0, count);
        return (ZelIndex)count;
    }
    static ZelIndex write(ZelWriteStreamRef, const uint8_t *buffer, ZelIndex length, void *info) {
        // Accepts every byte by appending it to text, and reports them all written.
        static_cast<Supply *>(info)->text.append(reinterpret_cast<const char *>(buffer),
                                                 (size_t)length);
        return length;
    }
};

ZelReadStreamContext readContext(Supply &supply, bool namedGenericSlots) {
    // Zero-initialized, so every slot not set below is null.
    ZelReadStreamContext context = {};
    context.info = &supply;
    context.retain = &Supply::retain;
    context.release = &Supply::release;
    context.read = &Supply::read;
    // Named fills the remaining slots with the generic operations. The parameterized tests expect
    // the same behaviour when those slots stay null.
    if (namedGenericSlots) {
        context.close = _ZelReadStreamGenericClose;
        context.copyError = _ZelReadStreamGenericCopyError;
        context.copyProperty = _ZelReadStreamGenericCopyProperty;
        context.getStatus = _ZelReadStreamGenericGetStatus;
        context.open = _ZelReadStreamGenericOpen;
        context.schedule = _ZelReadStreamGenericSchedule;
        context.setClient = _ZelReadStreamGenericSetClient;
        context.setProperty = _ZelReadStreamGenericSetProperty;
        context.unschedule = _ZelReadStreamGenericUnschedule;
    }
    return context;
}

ZelWriteStreamContext writeContext(Supply &supply, bool namedGenericSlots) {
    ZelWriteStreamContext context = {};
    context.info = &supply;
    context.retain = &Supply::retain;
    context.release = &Supply::release;
    context.write = &Supply::write;
    if (namedGenericSlots) {
        context.close = _ZelWriteStreamGenericClose;
        context.copyError = _ZelWriteStreamGenericCopyError;
        context.copyProperty = _ZelWriteStreamGenericCopyProperty;
        context.getStatus = _ZelWriteStreamGenericGetStatus;
        context.open = _ZelWriteStreamGenericOpen;
        context.schedule = _ZelWriteStreamGenericSchedule;
        context.setClient = _ZelWriteStreamGenericSetClient;
        context.setProperty = _ZelWriteStreamGenericSetProperty;
        context.unschedule = _ZelWriteStreamGenericUnschedule;
    }
    return context;
}

/* Each case runs twice: with the generic operations named in the slots, and with NULL slots. */
class ContextStream : public ::testing::TestWithParam<bool> {};

TEST_P(ContextStream, ReadStreamMovesThroughItsStatuses) {
    Supply supply{"abcdef"};
    const ZelReadStreamContext context = readContext(supply, GetParam());
    ZelReadStreamRef stream = _ZelReadStreamCreateWithContext(nullptr, &context);
    ASSERT_NE(stream, nullptr);
    // Creation retains the supply through the context once.
    EXPECT_EQ(supply.retains, 1);
    EXPECT_EQ(ZelReadStreamGetStatus(stream), kZelStreamStatusNotOpen);
    // Reading before open fails with -1.
    EXPECT_EQ(read(stream), "<-1>") << "read before open";

    EXPECT_TRUE(ZelReadStreamOpen(stream));
    EXPECT_FALSE(ZelReadStreamOpen(stream)) << "opened twice";
    EXPECT_EQ(ZelReadStreamGetStatus(stream), kZelStreamStatusOpen);
    EXPECT_EQ(read(stream, 4), "abcd");
    EXPECT_EQ(read(stream), "ef");
    // The supply is empty, but a read of 0 alone does not end the stream.
    EXPECT_EQ(read(stream), "<0>");
    EXPECT_EQ(ZelReadStreamGetStatus(stream), kZelStreamStatusOpen) << "a read of 0 ended it";

    supply.text = "more";
    // Forcing the end stops reads although the supply now has bytes again.
    _ZelReadStreamSetAtEnd(stream);
    EXPECT_EQ(ZelReadStreamGetStatus(stream), kZelStreamStatusAtEnd);
    EXPECT_EQ(read(stream), "<0>");
    EXPECT_FALSE(ZelReadStreamHasBytesAvailable(stream));

    ZelReadStreamClose(stream);
    // Closing twice is harmless; the status stays Closed.
    ZelReadStreamClose(stream);
    EXPECT_EQ(ZelReadStreamGetStatus(stream), kZelStreamStatusClosed);
    EXPECT_EQ(read(stream), "<-1>");
    ZelRelease(stream);
    // Releasing the stream releases the supply once, matching the one retain.
    EXPECT_EQ(supply.releases, 1);
}

TEST_P(ContextStream, WriteStreamRecordsErrors) {
    Supply supply;
    const ZelWriteStreamContext context = writeContext(supply, GetParam());
    ZelWriteStreamRef stream = _ZelWriteStreamCreateWithContext(nullptr, &context);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(write(stream, "x"), -1) << "write before open";
    EXPECT_TRUE(ZelWriteStreamOpen(stream));
    EXPECT_EQ(write(stream, "hello"), 5);
    EXPECT_EQ(supply.text, "hello");
    // Domain 0 means no error has been recorded.
    EXPECT_EQ(ZelWriteStreamGetError(stream).domain, 0);

    // Setting an error moves the status to Error. Later writes fail, and the stream no longer
    // accepts bytes.
    _ZelWriteStreamSetError(stream, ZelStreamError{kZelStreamErrorDomainPOSIX, EPIPE});
    EXPECT_EQ(ZelWriteStreamGetStatus(stream), kZelStreamStatusError);
    EXPECT_EQ(ZelWriteStreamGetError(stream).error, EPIPE);
    EXPECT_EQ(write(stream, "x"), -1);
    EXPECT_FALSE(ZelWriteStreamCanAcceptBytes(stream));
    ZelRelease(stream);
    EXPECT_EQ(supply.releases, supply.retains);
}

TEST_P(ContextStream, KeepsProperties) {
    Supply supply;
    const ZelReadStreamContext context = readContext(supply, GetParam());
    Owned<ZelReadStreamRef> stream(_ZelReadStreamCreateWithContext(nullptr, &context));
    // A mutable key, changed after the property is set, shows whether the stream keeps the key by
    // value.
    Owned<ZelMutableStringRef> key(ZelStringCreateMutableCopy(nullptr, 0, ZelSTR("key")));
    Owned<ZelDataRef> value(makeData({1, 2}));

    EXPECT_EQ(ZelReadStreamCopyProperty(stream, key), nullptr);
    EXPECT_TRUE(ZelReadStreamSetProperty(stream, key, value));
    ZelStringAppend(key, ZelSTR("-changed"));
    // The lookup uses the original characters, so the stored key must be unaffected by the append.
    Owned<ZelTypeRef> copied(ZelReadStreamCopyProperty(stream, ZelSTR("key")));
    // The value comes back as the very object set.
    EXPECT_EQ(copied.get(), value.get()) << "the key was not copied";
    // Setting nullptr removes the property.
    EXPECT_TRUE(ZelReadStreamSetProperty(stream, ZelSTR("key"), nullptr));
    EXPECT_EQ(ZelReadStreamCopyProperty(stream, ZelSTR("key")), nullptr);
}

TEST_P(ContextStream, RetainsClientInfoOnlyWhileTheClientIsSet) {
    Supply supply;
    const ZelReadStreamContext context = readContext(supply, GetParam());
    ZelReadStreamRef stream = _ZelReadStreamCreateWithContext(nullptr, &context);
    Client first, second;

    setClient(stream, first);
    // Setting the same client again retains its info before releasing the old reference, so the
    // count never drops to zero in between.
    setClient(stream, first);
    EXPECT_EQ(first.retains, 2) << "the same info must be retained before it is released";
    EXPECT_EQ(first.held(), 1);
    // Replacing the client releases the previous info.
    setClient(stream, second);
    EXPECT_EQ(first.held(), 0);
    // Clearing the client with no events and no call-back releases the last info.
    EXPECT_TRUE(ZelReadStreamSetClient(stream, 0, nullptr, nullptr));
    EXPECT_EQ(second.held(), 0);

    setClient(stream, first);
    ZelReadStreamOpen(stream);
    // Closing lets go of the client.
    ZelReadStreamClose(stream);
    EXPECT_EQ(first.held(), 0) << "close kept the client";
    // A notification after close reaches no one.
    _ZelReadStreamNotifyClient(stream, kZelStreamEventHasBytesAvailable);
    EXPECT_TRUE(first.events.empty());

    setClient(stream, second);
    // The last release lets go of a client still set.
    ZelRelease(stream);
    EXPECT_EQ(second.held(), 0) << "finalize kept the client";
}

INSTANTIATE_TEST_SUITE_P(GenericSlots, ContextStream, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             // The parameter's name in test output: Named for true, Null for
                             // false.
                             return info.param ? "Named" : "Null";
                         });

TEST(ZelStream, NullByteSlotsSupplyNothing) {
    ZelReadStreamContext readContext = {};
    ZelWriteStreamContext writeContext = {};
    // Every slot is null, so each operation takes its generic or empty form.
    Owned<ZelReadStreamRef> reader(_ZelReadStreamCreateWithContext(nullptr, &readContext));
    Owned<ZelWriteStreamRef> writer(_ZelWriteStreamCreateWithContext(nullptr, &writeContext));
    ZelReadStreamOpen(reader);
    ZelWriteStreamOpen(writer);
    EXPECT_EQ(read(reader), "<0>");
    ZelIndex count = 7;
    // No buffer is available, and the count is reset to 0 from the 7 it held.
    EXPECT_EQ(ZelReadStreamGetBuffer(reader, 10, &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(ZelReadStreamHasBytesAvailable(reader));
    // A null write slot writes nothing and reports 0, not -1.
    EXPECT_EQ(write(writer, "x"), 0);
    EXPECT_FALSE(ZelWriteStreamCanAcceptBytes(writer));
}

TEST(ZelStream, NotifyDeliversOnlyMaskedEventsAndMovesTheStatus) {
    Client client;
    Supply supply;
    const ZelReadStreamContext context = readContext(supply, false);
    Owned<ZelReadStreamRef> stream(_ZelReadStreamCreateWithContext(nullptr, &context));
    ZelReadStreamOpen(stream);
    // Only bytes-available is delivered to this client.
    setClient(stream, client, kZelStreamEventHasBytesAvailable);

    _ZelReadStreamNotifyClient(stream, kZelStreamEventHasBytesAvailable);
    // End is not in the mask, so it is not delivered, but the status still moves to AtEnd.
    _ZelReadStreamNotifyClient(stream, kZelStreamEventEndEncountered);
    EXPECT_EQ(client.events, (std::vector<int>{kZelStreamEventHasBytesAvailable}));
    EXPECT_EQ(ZelReadStreamGetStatus(stream), kZelStreamStatusAtEnd);

    _ZelReadStreamSetError(stream, ZelStreamError{kZelStreamErrorDomainPOSIX, EIO});
    // The error moves the status to Error while its event, also masked out, is not delivered.
    _ZelReadStreamNotifyClient(stream, kZelStreamEventErrorOccurred);
    EXPECT_EQ(ZelReadStreamGetStatus(stream), kZelStreamStatusError);
    EXPECT_EQ(ZelReadStreamGetError(stream).error, EIO);
    EXPECT_EQ(client.events.size(), 1u);
}

TEST(ZelStream, StreamAndClientInfoOutliveACallBackThatClosesAndReleasesTheStream) {
    Supply supply;
    const ZelReadStreamContext context = readContext(supply, false);
    ZelReadStreamRef stream = _ZelReadStreamCreateWithContext(nullptr, &context);
    ZelReadStreamOpen(stream);
    Client client;
    // Inside the call-back, the stream is closed and then its last outside reference is released.
    // The stream and the client's info must both survive until the call-back returns.
    client.action = [&](ZelStreamEventType) {
        ZelReadStreamClose(stream);
        EXPECT_EQ(client.held(), 1) << "the info went with the client";
        ZelRelease(stream);
        EXPECT_EQ(ZelReadStreamGetStatus(stream), kZelStreamStatusClosed);
        EXPECT_EQ(supply.releases, 0) << "the stream went during its call-back";
    };
    setClient(stream, client);
    _ZelReadStreamNotifyClient(stream, kZelStreamEventHasBytesAvailable);
    // Once the notification returns, the client's info and the supply are both let go.
    EXPECT_EQ(client.held(), 0);
    EXPECT_EQ(supply.releases, 1);
}

/* A stream that hands its run-loop source over as an implementation does when first scheduled. */
TEST(ZelStream, SchedulingCarriesTheRunLoopSourceToEveryLoopAndMode) {
    ZelRunLoopRef loop = ZelRunLoopGetCurrent();
    ZelRunLoopMode mode = ZelSTR("ZelStreamTests"), other = ZelSTR("ZelStreamTests.other");
    Supply supply;
    const ZelReadStreamContext context = readContext(supply, false);
    Owned<ZelReadStreamRef> stream(_ZelReadStreamCreateWithContext(nullptr, &context));
    // The perform call-back receives a plain pointer to this variable, so it can reach the stream
    // without capturing anything.
    ZelReadStreamRef raw = stream;
    ZelRunLoopSourceContext sourceContext = {};
    sourceContext.info = &raw;
    sourceContext.perform = [](void *info) {
        _ZelReadStreamNotifyClient(*static_cast<ZelReadStreamRef *>(info),
                                   kZelStreamEventHasBytesAvailable);
    };
    Owned<ZelRunLoopSourceRef> source(ZelRunLoopSourceCreate(nullptr, 0, &sourceContext));
    Client client;
    setClient(stream, client);
    ZelReadStreamOpen(stream);

    // Scheduled before the stream has a source. The later hand-over must still add the source to
    // this mode.
    ZelReadStreamScheduleWithRunLoop(stream, loop, mode);
    // From here on, scheduling adds this source to the loop in the given mode.
    _ZelReadStreamSetRunLoopSource(stream, source);
    ZelReadStreamScheduleWithRunLoop(stream, loop, other);
    EXPECT_TRUE(ZelRunLoopContainsSource(loop, source, mode));
    EXPECT_TRUE(ZelRunLoopContainsSource(loop, source, other));

    // The source's perform notifies the stream, which calls the client.
    ZelRunLoopSourceSignal(source);
    ZelRunLoopRunInMode(mode, 0, false);
    EXPECT_EQ(client.events, (std::vector<int>{kZelStreamEventHasBytesAvailable}));

    ZelReadStreamUnscheduleFromRunLoop(stream, loop, other);
    EXPECT_FALSE(ZelRunLoopContainsSource(loop, source, other));
    ZelReadStreamClose(stream);
    // Closing takes the source out of every mode it is still scheduled in.
    EXPECT_FALSE(ZelRunLoopContainsSource(loop, source, mode));
    // Only the test's own reference remains: the stream gave up its hold on the source when it
    // closed.
    EXPECT_EQ(ZelGetRetainCount(source), 1) << "the stream kept its source after close";
}

/* A stream released while open and scheduled is closed by its last release: its context closes,
 * its source is invalidated and leaves the loop, and its client's info is let go. */
TEST(ZelStream, LastReleaseClosesAStreamThatIsStillOpen) {
    ZelRunLoopMode mode = ZelSTR("ZelStreamTests.release");
    for (bool closedFirst : {false, true}) {
        SCOPED_TRACE(closedFirst ? "closed before" : "open");
        Supply supply;
        ZelReadStreamContext context = readContext(supply, false);
        // Static because the close slot takes a lambda without captures. It is reset on each pass
        // of the loop.
        static int closes;
        closes = 0;
        // Counts the close and then does the generic close, so the stream still closes as usual.
        context.close = [](ZelReadStreamRef stream, void *) {
            closes++;
            _ZelReadStreamGenericClose(stream, nullptr);
        };
        ZelReadStreamRef stream = _ZelReadStreamCreateWithContext(nullptr, &context);
        ZelRunLoopSourceContext sourceContext = {};
        sourceContext.perform = [](void *) {};
        Owned<ZelRunLoopSourceRef> source(ZelRunLoopSourceCreate(nullptr, 0, &sourceContext));
        _ZelReadStreamSetRunLoopSource(stream, source);
        Client client;
        setClient(stream, client);
        ZelReadStreamOpen(stream);
        ZelReadStreamScheduleWithRunLoop(stream, ZelRunLoopGetCurrent(), mode);
        // In the second case the stream is already closed, so the release must not close it again.
        if (closedFirst) ZelReadStreamClose(stream);
        ZelRelease(stream);
        // Exactly one close in both cases: the explicit one, or the one made by the last release.
        EXPECT_EQ(closes, 1);
        EXPECT_FALSE(ZelRunLoopSourceIsValid(source));
        // The invalidated source has left the mode, so the mode is empty and the run finishes at
        // once.
        EXPECT_EQ(ZelRunLoopRunInMode(mode, 0, false), kZelRunLoopRunFinished);
        EXPECT_EQ(client.held(), 0);
        EXPECT_EQ(supply.releases, 1);
    }
}

/* ---- Concrete streams ---- */

class ConcreteStream : public ::testing::Test {
protected:
    ConcreteStream() { mode = ZelSTR("ZelStreamTests"); }

    /* Runs the loop until done() holds; each run returns as soon as something was handled. */
    void runUntil(const std::function<bool()> &done) {
        // Up to 20 passes. Each may wait up to a second, but returns as soon as a source has been
        // handled. The check after the loop reports a condition that never came.
        for (int pass = 0; pass < 20 && !done(); pass++)
            ZelRunLoopRunInMode(mode, 1, true);
        EXPECT_TRUE(done());
    }
    void runOnce() { ZelRunLoopRunInMode(mode, 0, false); }

    ZelRunLoopRef loop = ZelRunLoopGetCurrent();
    ZelRunLoopMode mode;
};

/* Two connected sockets, each with its pair of streams. */
struct SocketEnds {
    // Index 0 and index 1 are the two ends of the socket pair; each has its own reader and writer,
    // opened at construction.
    ZelReadStreamRef reader[2] = {nullptr, nullptr};
    ZelWriteStreamRef writer[2] = {nullptr, nullptr};
    SocketEnds() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        for (int i = 0; i < 2; i++) {
            // The two streams share the socket, which closes when both are gone, as
            // SocketIsClosedWhenBothStreamsAreGone checks.
            ZelStreamCreatePairWithSocket(nullptr, fds[i], &reader[i], &writer[i]);
            ZelReadStreamOpen(reader[i]);
            ZelWriteStreamOpen(writer[i]);
        }
    }
    ~SocketEnds() {
        for (int i = 0; i < 2; i++)
            closeEnd(i);
    }
    // Closes and releases both streams of one end, which also closes that socket. The null
    // pointers make a second call, and the destructor, do nothing.
    void closeEnd(int i) {
        if (!reader[i]) return;
        ZelReadStreamClose(reader[i]);
        ZelWriteStreamClose(writer[i]);
        ZelRelease(reader[i]);
        ZelRelease(writer[i]);
        reader[i] = nullptr;
        writer[i] = nullptr;
    }
};

TEST_F(ConcreteStream, SocketBytesArriveAsEventsAndThePeerClosingEndsTheStream) {
    Client client;
    SocketEnds ends;
    client.readOn(ends.reader[1]);
    setClient(ends.reader[1], client);
    ZelReadStreamScheduleWithRunLoop(ends.reader[1], loop, mode);

    EXPECT_EQ(write(ends.writer[0], "hello "), 6);
    runUntil([&] { return client.received == "hello "; });
    EXPECT_EQ(write(ends.writer[0], "world"), 5);
    runUntil([&] { return client.received == "hello world"; });
    ASSERT_FALSE(client.events.empty());
    EXPECT_EQ(client.events.back(), kZelStreamEventHasBytesAvailable);

    // Closing end 0 gives end 1's reader an end of input.
    ends.closeEnd(0);
    runUntil([&] { return client.events.back() == kZelStreamEventEndEncountered; });
    // Every event before the last one announced bytes; no error came in between.
    for (size_t i = 0; i + 1 < client.events.size(); i++)
        EXPECT_EQ(client.events[i], kZelStreamEventHasBytesAvailable);
    EXPECT_EQ(ZelReadStreamGetStatus(ends.reader[1]), kZelStreamStatusAtEnd);
    runOnce();
    // Another pass after the end brings no new event.
    EXPECT_EQ(client.events.back(), kZelStreamEventEndEncountered) << "events after the end";
}

TEST_F(ConcreteStream, UnreadBytesAreReportedOnceUntilTheClientReads) {
    Client client;
    SocketEnds ends;
    setClient(ends.reader[1], client);
    ZelReadStreamScheduleWithRunLoop(ends.reader[1], loop, mode);
    write(ends.writer[0], "abc");
    runUntil([&] { return !client.events.empty(); });
    // This client does not read. The extra pass shows that unread bytes are reported only once.
    runOnce();
    EXPECT_EQ(client.events.size(), 1u);
    EXPECT_TRUE(ZelReadStreamHasBytesAvailable(ends.reader[1]));
    EXPECT_EQ(read(ends.reader[1], 2), "ab");
    // A partial read leaves "c", and that brings a new event.
    runUntil([&] { return client.events.size() == 2; });
    EXPECT_EQ(read(ends.reader[1]), "c");
    // With nothing left, a scheduled stream returns 0 instead of blocking, and stays open.
    EXPECT_EQ(read(ends.reader[1]), "<0>") << "a scheduled stream blocked or failed";
    EXPECT_EQ(ZelReadStreamGetStatus(ends.reader[1]), kZelStreamStatusOpen);
}

TEST_F(ConcreteStream, WriteStreamReportsRoomOncePerWrite) {
    Client client;
    SocketEnds ends;
    setClient(ends.writer[0], client);
    ZelWriteStreamScheduleWithRunLoop(ends.writer[0], loop, mode);
    runOnce();
    // A second pass gives no second CanAcceptBytes event while nothing has been written.
    runOnce();
    EXPECT_EQ(client.events, (std::vector<int>{kZelStreamEventCanAcceptBytes}));
    EXPECT_TRUE(ZelWriteStreamCanAcceptBytes(ends.writer[0]));
    EXPECT_EQ(write(ends.writer[0], "x"), 1);
    runOnce();
    // A write brings one more room event on the next pass.
    EXPECT_EQ(client.events.size(), 2u);
}

TEST_F(ConcreteStream, WritingToAClosedPeerIsAnErrorNotASignal) {
    Client client;
    SocketEnds ends;
    // Only errors are delivered to this client.
    setClient(ends.writer[0], client, kZelStreamEventErrorOccurred);
    ZelWriteStreamScheduleWithRunLoop(ends.writer[0], loop, mode);
    ends.closeEnd(1);
    // Writing to a closed peer fails with EPIPE from the write itself, rather than killing the
    // process with a signal.
    EXPECT_EQ(write(ends.writer[0], "x"), -1);
    EXPECT_EQ(ZelWriteStreamGetError(ends.writer[0]).error, EPIPE);
    // The recorded error also reaches the client as an event on the run loop.
    runUntil([&] { return !client.events.empty(); });
    EXPECT_EQ(client.events, (std::vector<int>{kZelStreamEventErrorOccurred}));
}

TEST_F(ConcreteStream, ReadErrorIsRecordedAndReportedAsAnEvent) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    /* The write end of a pipe cannot be read from. */
    Owned<ZelReadStreamRef> stream(ZelReadStreamCreateWithDescriptor(nullptr, fds[1], true));
    close(fds[0]);
    Client client;
    setClient(stream, client);
    ZelReadStreamOpen(stream);
    ZelReadStreamScheduleWithRunLoop(stream, loop, mode);
    EXPECT_EQ(read(stream), "<-1>");
    EXPECT_EQ(ZelReadStreamGetStatus(stream), kZelStreamStatusError);
    EXPECT_EQ(ZelReadStreamGetError(stream).domain, kZelStreamErrorDomainPOSIX);
    // The failure is recorded with the errno that read returned.
    EXPECT_EQ(ZelReadStreamGetError(stream).error, EBADF);
    runUntil([&] { return !client.events.empty(); });
    EXPECT_EQ(client.events, (std::vector<int>{kZelStreamEventErrorOccurred}));
    ZelReadStreamClose(stream);
}

TEST_F(ConcreteStream, UnscheduledDescriptorStreamReadsLikeRead) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    Owned<ZelReadStreamRef> reader(ZelReadStreamCreateWithDescriptor(nullptr, fds[0], true));
    // The writer is told not to close its descriptor, so fds[1] stays the test's.
    Owned<ZelWriteStreamRef> writer(ZelWriteStreamCreateWithDescriptor(nullptr, fds[1], false));
    ZelReadStreamOpen(reader);
    ZelWriteStreamOpen(writer);
    EXPECT_EQ(write(writer, "pipe"), 4);
    // A read of 0 bytes returns 0 and does not touch the status.
    EXPECT_EQ(read(reader, 0), "<0>");
    EXPECT_EQ(read(reader, 2), "pi");
    /* Served from what the first read fetched: reading the empty pipe would block. */
    EXPECT_EQ(read(reader), "pe");
    EXPECT_EQ(write(writer, "line"), 4);
    EXPECT_EQ(read(reader), "line");
    // Releasing the writer must leave fds[1] open, which fcntl checks.
    writer.reset();
    EXPECT_NE(fcntl(fds[1], F_GETFD), -1) << "a stream closed a descriptor it was not given";
    close(fds[1]);
    // With the only write end closed and nothing buffered, the read meets the end.
    EXPECT_EQ(read(reader), "<0>");
    EXPECT_EQ(ZelReadStreamGetStatus(reader), kZelStreamStatusAtEnd);
    reader.reset();
    // The reader was told to close on finalize, so after the release fds[0] is gone.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1) << "closeOnFinalize left the descriptor open";
}

/* ---- Read-ahead: a client that reads a little per event ---- */

constexpr ZelIndex kSmallRead = 128;

/* The bytes 0, 1, ... 250, 0, 1, ...: a lost, doubled or swapped chunk shows. */
std::string pattern(size_t length) {
    std::string bytes(length, '\0');
    // 251 is prime, so a chunk shifted by any count that is not a multiple of 251 no longer
    // matches.
    for (size_t i = 0; i < length; i++)
        bytes[i] = static_cast<char>(i % 251);
    return bytes;
}

/* A read stream over one end of a socket pair whose other end the test writes to. */
struct ReadAhead {
    int peer = -1;
    // Closed by the stream, which was created with close on finalize.
    int own = -1; /* the stream's */
    ZelReadStreamRef stream = nullptr;
    ReadAhead() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        peer = fds[0];
        own = fds[1];
        stream = ZelReadStreamCreateWithDescriptor(nullptr, fds[1], true);
        EXPECT_TRUE(ZelReadStreamOpen(stream));
    }
    // The stream may already have been released and set to null by a test, and then it is skipped
    // here.
    ~ReadAhead() {
        if (stream) ZelRelease(stream);
        if (peer >= 0) close(peer);
    }
    void put(const std::string &bytes) const {
        EXPECT_EQ(::write(peer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
    }
    // Half-closes the socket: the stream sees the end, while peer stays open for the destructor to
    // close.
    void endInput() const { shutdown(peer, SHUT_WR); }
    /* The client reads kSmallRead bytes on each bytes-available event. */
    void readSmallOn(Client &client) const {
        ZelReadStreamRef reader = stream;
        // The stream pointer is captured by value, so a later change to stream does not reach the
        // action.
        client.action = [&client, reader](ZelStreamEventType event) {
            if (event != kZelStreamEventHasBytesAvailable) return;
            uint8_t buffer[kSmallRead];
            const ZelIndex count = ZelReadStreamRead(reader, buffer, kSmallRead);
            if (count > 0) client.received.append(reinterpret_cast<char *>(buffer), (size_t)count);
        };
    }
};

bool descriptorIsReadable(int fd) {
    // A timeout of 0 makes poll only check, never wait.
    pollfd entry = {fd, POLLIN, 0};
    return poll(&entry, 1, 0) > 0;
}

/* More bytes than the socket holds at once, written as the reader makes room, arrive whole and in
 * order through reads of 128 bytes, and the end comes after the last of them. */
TEST_F(ConcreteStream, SmallReadsPerEventGetEveryByteInOrderThenTheEnd) {
    Client client;
    ReadAhead ahead;
    ahead.readSmallOn(client);
    setClient(ahead.stream, client);
    ZelReadStreamScheduleWithRunLoop(ahead.stream, loop, mode);
    // 1 MiB, more than the socket holds at once.
    const std::string bytes = pattern(1 << 20);
    // Non-blocking, so each write puts in only what fits and the loop can then let the reader make
    // room.
    ASSERT_EQ(fcntl(ahead.peer, F_SETFL, O_NONBLOCK), 0);
    size_t written = 0;
    for (int pass = 0; pass < 1000000 && client.received.size() < bytes.size(); pass++) {
        const ssize_t count = ::write(ahead.peer, bytes.data() + written, bytes.size() - written);
        if (count > 0) written += (size_t)count;
        // Each pass writes what fits, then runs the loop until one source has been handled.
        ZelRunLoopRunInMode(mode, 1, true);
    }
    ASSERT_EQ(client.received.size(), bytes.size());
    EXPECT_TRUE(client.received == bytes) << "bytes lost, doubled or out of order";
    // All bytes came before any end, since input was not yet shut.
    EXPECT_EQ(client.events.back(), kZelStreamEventHasBytesAvailable);
    ahead.endInput();
    runUntil([&] { return client.events.back() == kZelStreamEventEndEncountered; });
    runOnce();
    EXPECT_EQ(client.events.back(), kZelStreamEventEndEncountered);
    // The end is delivered exactly once, even after the extra pass.
    EXPECT_EQ(
        std::count(client.events.begin(), client.events.end(), (int)kZelStreamEventEndEncountered),
        1);
}

/* Bytes and the end are both in the socket before the first read: the end must wait for every
 * buffered byte, one event each, though the descriptor reports nothing new meanwhile. */
TEST_F(ConcreteStream, EndComesOnlyAfterTheBufferedBytes) {
    Client client;
    ReadAhead ahead;
    ahead.readSmallOn(client);
    std::vector<ZelStreamStatus> statuses;
    // The 128-byte reader is copied into small before the action is replaced, then called first.
    // The status each event recorded is therefore the status after its read.
    client.action = [&, small = client.action](ZelStreamEventType event) {
        small(event);
        statuses.push_back(ZelReadStreamGetStatus(ahead.stream));
    };
    setClient(ahead.stream, client);
    ZelReadStreamScheduleWithRunLoop(ahead.stream, loop, mode);
    // 10 * 128 + 7 = 1287 bytes: ten reads of 128 and an eleventh of 7.
    const std::string bytes = pattern(10 * kSmallRead + 7);
    ahead.put(bytes);
    ahead.endInput();
    runUntil([&] {
        return !client.events.empty() && client.events.back() == kZelStreamEventEndEncountered;
    });
    EXPECT_EQ(client.received, bytes);
    /* Eleven events take the bytes; the read in the twelfth meets the end, its own event. */
    std::vector<int> expected(12, kZelStreamEventHasBytesAvailable);
    expected.push_back(kZelStreamEventEndEncountered);
    EXPECT_EQ(client.events, expected);
    // The status stays Open through the eleventh event, which takes the last 7 bytes. The twelfth
    // read meets the end and then the end event follows, both with AtEnd.
    std::vector<ZelStreamStatus> expectedStatuses(11, kZelStreamStatusOpen);
    expectedStatuses.push_back(kZelStreamStatusAtEnd);
    expectedStatuses.push_back(kZelStreamStatusAtEnd);
    EXPECT_EQ(statuses, expectedStatuses) << "the end came before the last buffered byte";
}

/* Once the stream holds the bytes, the descriptor has none: each further event comes on the very
 * next pass, and none comes once the buffer is empty. */
TEST_F(ConcreteStream, BufferedBytesBringTheNextEventWithoutNewBytes) {
    Client client;
    ReadAhead ahead;
    ahead.readSmallOn(client);
    setClient(ahead.stream, client);
    ZelReadStreamScheduleWithRunLoop(ahead.stream, loop, mode);
    // 3 * 128 = 384 bytes, three reads' worth.
    const std::string bytes = pattern(3 * kSmallRead);
    ahead.put(bytes);
    runUntil([&] { return !client.events.empty(); });
    ASSERT_EQ(client.received.size(), (size_t)kSmallRead);
    EXPECT_TRUE(ZelReadStreamHasBytesAvailable(ahead.stream));
    // The first read took every byte out of the socket into the stream, so later events can only
    // come from the stream's own buffer.
    ASSERT_FALSE(descriptorIsReadable(ahead.own)) << "the first read left bytes in the socket";
    runOnce();
    EXPECT_EQ(client.events.size(), 2u);
    runOnce();
    EXPECT_EQ(client.events.size(), 3u);
    EXPECT_EQ(client.received, bytes);
    runOnce();
    runOnce();
    // Two more passes with an empty buffer and a silent socket bring nothing.
    EXPECT_EQ(client.events.size(), 3u) << "events with nothing buffered and nothing sent";
    EXPECT_FALSE(ZelReadStreamHasBytesAvailable(ahead.stream));
}

/* A client may close or release the stream in its event while bytes are still buffered: the
 * buffer goes with it and nobody is called again. The sanitizer build checks for leaks and
 * use after free. */
TEST_F(ConcreteStream, ClientMayCloseOrReleaseTheStreamWithBytesBuffered) {
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "release" : "close");
        ReadAhead ahead;
        Client client;
        ahead.readSmallOn(client);
        // The 128-byte reader is copied first. The action then closes or releases the stream after
        // its first read, while 384 bytes are still buffered.
        client.action = [&, small = client.action](ZelStreamEventType event) {
            small(event);
            if (release) {
                ZelRelease(ahead.stream);
                ahead.stream = nullptr;
            } else {
                ZelReadStreamClose(ahead.stream);
            }
        };
        setClient(ahead.stream, client);
        ZelReadStreamScheduleWithRunLoop(ahead.stream, loop, mode);
        ahead.put(pattern(4 * kSmallRead));
        runUntil([&] { return !client.events.empty(); });
        runOnce();
        runOnce();
        // No call after the first event, although bytes were left buffered.
        EXPECT_EQ(client.events.size(), 1u);
        EXPECT_EQ(client.received.size(), (size_t)kSmallRead);
        EXPECT_EQ(client.held(), 0);
        if (!release) {
            EXPECT_EQ(ZelReadStreamGetStatus(ahead.stream), kZelStreamStatusClosed);
            EXPECT_FALSE(ZelReadStreamHasBytesAvailable(ahead.stream));
            // A closed stream reads -1 and reports no bytes, whatever was buffered.
            EXPECT_EQ(read(ahead.stream), "<-1>");
        }
    }
}

/* A scheduled stream does not block on a descriptor it was given, yet leaves the descriptor's
 * status flags as it found them once it is closed or released: the descriptor may be a terminal
 * or a pipe that the caller shares with other processes. */
TEST_F(ConcreteStream, DescriptorKeepsItsFlagsAfterTheStream) {
    struct Case {
        const char *name;
        bool socket, writer, nonBlocking, release;
    };
    const Case cases[] = {
        {"pipe read end, closed", false, false, false, false},
        {"pipe read end, released", false, false, false, true},
        {"pipe write end, closed", false, true, false, false},
        {"pipe write end, released", false, true, false, true},
        {"non-blocking pipe read end, closed", false, false, true, false},
        {"socket, closed", true, false, false, false},
        {"socket write end, released", true, true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(c.socket ? socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : pipe(fds), 0);
        const int fd = c.writer ? fds[1] : fds[0];
        if (c.nonBlocking) {
            // Adds O_NONBLOCK before the snapshot, so the stream must also leave a flag that was
            // already set.
            ASSERT_EQ(fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK), 0);
        }
        // The flags the stream must leave behind after it is closed or released.
        const int before = fcntl(fd, F_GETFL);
        if (c.writer) {
            // The stream is not given ownership, so the descriptor stays open for the comparison
            // below.
            Owned<ZelWriteStreamRef> stream(ZelWriteStreamCreateWithDescriptor(nullptr, fd, false));
            ZelWriteStreamOpen(stream);
            ZelWriteStreamScheduleWithRunLoop(stream, loop, mode);
            const std::string big(1 << 20, 'x');
            // 1 MiB does not fit into a pipe or socket at once. A short count shows the scheduled
            // stream wrote without blocking.
            EXPECT_LT(write(stream, big), (ZelIndex)big.size()) << "the write blocked";
            if (!c.release) ZelWriteStreamClose(stream);
        } else {
            Owned<ZelReadStreamRef> stream(ZelReadStreamCreateWithDescriptor(nullptr, fd, false));
            ZelReadStreamOpen(stream);
            ZelReadStreamScheduleWithRunLoop(stream, loop, mode);
            // Nothing was written to the other end, so a scheduled read returns 0 instead of
            // waiting.
            EXPECT_EQ(read(stream), "<0>") << "the read blocked or failed";
            if (!c.release) ZelReadStreamClose(stream);
        }
        EXPECT_EQ(fcntl(fd, F_GETFL), before);
        close(fds[0]);
        close(fds[1]);
    }
}

/* A file name in the test's temporary directory, removed at the end. */
struct TemporaryPath {
    std::string path;
    TemporaryPath() {
        std::string pattern = ::testing::TempDir() + "ZelStreamTests-XXXXXX";
        // mkstemp creates the file and fills in the XXXXXX in place. Only the name is kept, and
        // streams reopen it by path.
        const int fd = mkstemp(&pattern[0]);
        EXPECT_GE(fd, 0);
        close(fd);
        path = pattern;
    }
    ~TemporaryPath() { unlink(path.c_str()); }
    Owned<ZelStringRef> string() const {
        return Owned<ZelStringRef>(
            ZelStringCreateWithCString(nullptr, path.c_str(), kZelStringEncodingUTF8));
    }
};

void writeFile(const TemporaryPath &file, const std::string &text, bool append) {
    // Without append, the file is cut to the new text. With append, the text goes after what is
    // there.
    Owned<ZelWriteStreamRef> writer(ZelWriteStreamCreateWithFile(nullptr, file.string(), append));
    ASSERT_TRUE(ZelWriteStreamOpen(writer));
    EXPECT_EQ(write(writer, text), (ZelIndex)text.size());
    ZelWriteStreamClose(writer);
}

TEST_F(ConcreteStream, FileStreamsWriteAndReadBack) {
    TemporaryPath file;
    writeFile(file, "stale bytes", false);
    writeFile(file, "hello ", false);
    // The file now holds "hello file": the second write dropped the stale bytes, and the third
    // appended.
    writeFile(file, "file", true);

    Owned<ZelReadStreamRef> reader(ZelReadStreamCreateWithFile(nullptr, file.string()));
    // Reading before open fails with -1.
    EXPECT_EQ(read(reader), "<-1>");
    ASSERT_TRUE(ZelReadStreamOpen(reader));
    EXPECT_EQ(read(reader, 3), "hel");
    ZelIndex count = 0;
    // The buffer shows the next four bytes and counts them as consumed, as the read after it
    // shows.
    const uint8_t *bytes = ZelReadStreamGetBuffer(reader, 4, &count);
    ASSERT_EQ(count, 4);
    EXPECT_EQ(std::string(bytes, bytes + count), "lo f");
    // The read continues after the bytes the buffer handed out.
    EXPECT_EQ(read(reader), "ile") << "read skipped bytes fetched for the buffer";
    // At the end of the file no buffer is given, the count is set to 0, and the status is AtEnd.
    EXPECT_EQ(ZelReadStreamGetBuffer(reader, 4, &count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ZelReadStreamGetStatus(reader), kZelStreamStatusAtEnd);
}

TEST_F(ConcreteStream, FileStreamsOpenAndAppendToFilesPastTwoGiB) {
    /* A month of bus bytes or recordings is more than 2 GiB: a 32-bit kernel opens such a file,
     * and lets it grow, only for a program built with 64-bit file offsets (a 64-bit kernel under
     * qemu-user allows both anyway). The file is sparse, so it costs no disk. */
    TemporaryPath file;
    writeFile(file, "head", false);
    // 2^31 bytes, the first size past a signed 32-bit offset. truncate64 extends the file sparsely
    // to that size.
    const off64_t twoGiB = off64_t{1} << 31;
    ASSERT_EQ(truncate64(file.path.c_str(), twoGiB), 0) << std::strerror(errno);

    Owned<ZelWriteStreamRef> writer(ZelWriteStreamCreateWithFile(nullptr, file.string(), true));
    ASSERT_TRUE(ZelWriteStreamOpen(writer)) << std::strerror(ZelWriteStreamGetError(writer).error);
    // The append lands at offset 2^31, making the size 2^31 + 4.
    EXPECT_EQ(write(writer, "tail"), 4) << std::strerror(ZelWriteStreamGetError(writer).error);
    ZelWriteStreamClose(writer);
    struct stat64 status;
    ASSERT_EQ(stat64(file.path.c_str(), &status), 0);
    EXPECT_EQ(status.st_size, twoGiB + 4);

    Owned<ZelReadStreamRef> reader(ZelReadStreamCreateWithFile(nullptr, file.string()));
    ASSERT_TRUE(ZelReadStreamOpen(reader)) << std::strerror(ZelReadStreamGetError(reader).error);
    // Reading from the start of the large file still gives its first bytes.
    EXPECT_EQ(read(reader, 4), "head");
    ZelReadStreamClose(reader);
}

TEST_F(ConcreteStream, ScheduledFileStreamReportsBytesThenTheEnd) {
    TemporaryPath file;
    writeFile(file, "scheduled", false);
    Owned<ZelReadStreamRef> reader(ZelReadStreamCreateWithFile(nullptr, file.string()));
    Client client;
    client.readOn(reader);
    setClient(reader, client);
    // Scheduled before open; the events start once the stream is open.
    ZelReadStreamScheduleWithRunLoop(reader, loop, mode);
    ZelReadStreamOpen(reader);
    runUntil([&] { return !client.events.empty() && client.events.back() == 16; });
    EXPECT_EQ(client.received, "scheduled");
    ZelReadStreamClose(reader);
}

TEST_F(ConcreteStream, OpeningAMissingFileFailsWithItsErrno) {
    Owned<ZelReadStreamRef> reader(
        ZelReadStreamCreateWithFile(nullptr, ZelSTR("/nonexistent/ZelStreamTests")));
    // Open fails on a missing directory, with the status Error and open's errno recorded.
    EXPECT_FALSE(ZelReadStreamOpen(reader));
    EXPECT_EQ(ZelReadStreamGetStatus(reader), kZelStreamStatusError);
    EXPECT_EQ(ZelReadStreamGetError(reader).domain, kZelStreamErrorDomainPOSIX);
    EXPECT_EQ(ZelReadStreamGetError(reader).error, ENOENT);

    Owned<ZelWriteStreamRef> writer(
        ZelWriteStreamCreateWithFile(nullptr, ZelSTR("/nonexistent/ZelStreamTests"), false));
    EXPECT_FALSE(ZelWriteStreamOpen(writer));
    EXPECT_EQ(ZelWriteStreamGetError(writer).error, ENOENT);
}

TEST_F(ConcreteStream, MemoryReadStreamHandsOutItsBytesAndEnds) {
    Owned<ZelMutableDataRef> source(ZelDataCreateMutable(nullptr, 0));
    ZelDataAppendBytes(source, bytesOf("0123456789"), 10);
    Owned<ZelReadStreamRef> stream(ZelReadStreamCreateWithData(nullptr, source));
    // Appended after creation, so the stream must have taken the data's bytes as they were then.
    ZelDataAppendBytes(source, bytesOf("X"), 1);
    ASSERT_TRUE(ZelReadStreamOpen(stream));

    EXPECT_EQ(read(stream, 4), "0123");
    ZelIndex count = 0;
    // Three bytes are handed out and consumed.
    const uint8_t *bytes = ZelReadStreamGetBuffer(stream, 3, &count);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::string(bytes, bytes + 3), "456");
    EXPECT_TRUE(ZelReadStreamHasBytesAvailable(stream));
    EXPECT_EQ(ZelReadStreamGetStatus(stream), kZelStreamStatusOpen);
    EXPECT_EQ(read(stream), "789") << "the stream did not copy a mutable data";
    // Reading the last byte sets AtEnd at once, with no read of 0 needed as for a socket.
    EXPECT_EQ(ZelReadStreamGetStatus(stream), kZelStreamStatusAtEnd);
    EXPECT_FALSE(ZelReadStreamHasBytesAvailable(stream));
    EXPECT_EQ(read(stream), "<0>");
}

TEST_F(ConcreteStream, ScheduledMemoryReadStreamReportsWhileBytesRemainThenTheEnd) {
    Owned<ZelDataRef> data(makeData({'a', 'b', 'c', 'd', 'e'}));
    Owned<ZelReadStreamRef> stream(ZelReadStreamCreateWithData(nullptr, data));
    Client client;
    client.action = [&](ZelStreamEventType event) {
        if (event == kZelStreamEventHasBytesAvailable) client.received += read(stream, 2);
    };
    setClient(stream, client);
    ZelReadStreamScheduleWithRunLoop(stream, loop, mode);
    // Scheduled but not yet open: no events.
    runOnce();
    EXPECT_TRUE(client.events.empty()) << "an event before open";
    ZelReadStreamOpen(stream);
    // Three passes read 2, 2 and 1 bytes, the fourth pass gives the end event, and the fifth pass
    // adds nothing.
    for (int pass = 0; pass < 5; pass++)
        runOnce();
    EXPECT_EQ(client.received, "abcde");
    EXPECT_EQ(client.events, (std::vector<int>{2, 2, 2, 16}));
    ZelReadStreamClose(stream);
    EXPECT_EQ(client.held(), 0);
}

TEST_F(ConcreteStream, MemoryWriteStreamCollectsItsBytes) {
    Owned<ZelWriteStreamRef> stream(ZelWriteStreamCreateWithMemory(nullptr));
    Client client;
    setClient(stream, client);
    ZelWriteStreamScheduleWithRunLoop(stream, loop, mode);
    ASSERT_TRUE(ZelWriteStreamOpen(stream));
    runOnce();
    runOnce();
    // One room event, not repeated on the second pass.
    EXPECT_EQ(client.events, (std::vector<int>{kZelStreamEventCanAcceptBytes}));

    std::string big(100000, 'z');
    EXPECT_EQ(write(stream, "head:"), 5);
    EXPECT_EQ(write(stream, big), (ZelIndex)big.size());
    // The property returns the bytes written so far, in one runtime data object.
    Owned<ZelDataRef> written(static_cast<ZelDataRef>(
        ZelWriteStreamCopyProperty(stream, ZelSTR("ZelStreamPropertyDataWritten"))));
    ASSERT_NE(written.get(), nullptr);
    EXPECT_EQ(std::string(ZelDataGetBytePtr(written),
                          ZelDataGetBytePtr(written) + ZelDataGetLength(written)),
              "head:" + big);
    runOnce();
    // The writes bring one more room event on the next pass.
    EXPECT_EQ(client.events.size(), 2u);
    ZelWriteStreamClose(stream);
    EXPECT_EQ(client.held(), 0);
}

/* Creation through a failing allocator: NULL and no leak; descriptors stay the caller's. */
TEST(ZelStreamCreation, FailsCleanlyWhenMemoryRunsOut) {
    ZelReadStreamContext readContext = {};
    ZelWriteStreamContext writeContext = {};
    expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
        return _ZelReadStreamCreateWithContext(allocator, &readContext);
    });
    expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
        return _ZelWriteStreamCreateWithContext(allocator, &writeContext);
    });
    expectNullOnEveryAllocationFailure([](ZelAllocatorRef allocator) {
        // The path is a mutable string made inside the attempt, so the stream has to keep its own
        // copy.
        Owned<ZelMutableStringRef> path(ZelStringCreateMutableCopy(nullptr, 0, ZelSTR("/tmp/x")));
        return ZelReadStreamCreateWithFile(allocator, path);
    });
    expectNullOnEveryAllocationFailure([](ZelAllocatorRef allocator) {
        return ZelWriteStreamCreateWithFile(allocator, ZelSTR("/tmp/x"), false);
    });
    Owned<ZelDataRef> data(makeData({1, 2, 3}));
    expectNullOnEveryAllocationFailure(
        [&](ZelAllocatorRef allocator) { return ZelReadStreamCreateWithData(allocator, data); });
    expectNullOnEveryAllocationFailure(
        [](ZelAllocatorRef allocator) { return ZelWriteStreamCreateWithMemory(allocator); });
}

/* Each attempt gets its own descriptor, which only a stream that exists may close. */
TEST(ZelStreamCreation, DescriptorStreamsLeaveTheDescriptorToTheCallerWhenTheyFail) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    auto attempt = [&](const std::function<ZelTypeRef(ZelAllocatorRef, int)> &create) {
        // Each attempt gets a fresh dup of fds[0]. A failed creation must leave that descriptor
        // open, so the test closes it and expects the close to succeed.
        return [&, create](ZelAllocatorRef allocator) {
            const int fd = dup(fds[0]);
            ZelTypeRef stream = create(allocator, fd);
            if (!stream) {
                EXPECT_EQ(close(fd), 0) << "a failed creation closed the descriptor";
            }
            return stream;
        };
    };
    expectNullOnEveryAllocationFailure(attempt([](ZelAllocatorRef allocator, int fd) {
        return ZelReadStreamCreateWithDescriptor(allocator, fd, true);
    }));
    expectNullOnEveryAllocationFailure(attempt([](ZelAllocatorRef allocator, int fd) {
        return ZelWriteStreamCreateWithDescriptor(allocator, fd, true);
    }));
    expectNullOnEveryAllocationFailure(attempt([](ZelAllocatorRef allocator, int fd) {
        ZelReadStreamRef reader;
        ZelWriteStreamRef writer;
        ZelStreamCreatePairWithSocket(allocator, fd, &reader, &writer);
        // The pair succeeds or fails together; a lone stream never comes back.
        EXPECT_EQ(reader == nullptr, writer == nullptr);
        // The writer is released here, and only the reader goes back to the helper.
        if (writer) ZelRelease(writer);
        return reader;
    }));
    close(fds[0]);
    close(fds[1]);
}

TEST(ZelStreamCreation, SocketIsClosedWhenBothStreamsAreGone) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ZelReadStreamRef reader;
    ZelWriteStreamRef writer;
    ZelStreamCreatePairWithSocket(nullptr, fds[0], &reader, &writer);
    ZelRelease(reader);
    // The writer still uses the socket, so releasing the reader alone leaves it open.
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1);
    ZelRelease(writer);
    // With both streams gone, the socket is closed.
    EXPECT_EQ(fcntl(fds[0], F_GETFD), -1);
    close(fds[1]);
}

TEST(ZelStreamCreation, BadArgumentsAreReported) {
    AssertionRecorder recorder;
    EXPECT_EQ(_ZelReadStreamCreateWithContext(nullptr, nullptr), nullptr);
    // A negative descriptor is rejected and reported at creation.
    EXPECT_EQ(ZelReadStreamCreateWithDescriptor(nullptr, -1, false), nullptr);
    EXPECT_EQ(ZelReadStreamRead(nullptr, nullptr, 0), -1);
    // One report for each of the three bad calls.
    EXPECT_EQ(recorder.count(), 3u);
}

} // namespace

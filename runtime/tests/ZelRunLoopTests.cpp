/*
 * Tests the run loop: sources that are signalled and then performed in order, modes compared by
 * name, retain counts, schedule and cancel call-outs, nested runs and stop, descriptor sources,
 * timers, and running out of memory. Probe, TimerProbe and Readiness wrap the call-backs. Each
 * counts or records its calls and then runs a per-test action, which the tests use to signal,
 * stop, remove or invalidate from inside a call-out. The fixture works on the calling thread's
 * loop with two named modes, and runOnce makes one pass without waiting. A replacement global
 * operator new lets the memory test fail the nth allocation on its own thread.
 */
#include "TestSupport.h"

#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

using testsupport::AssertionRecorder;
using testsupport::expectNullOnEveryAllocationFailure;
using testsupport::Owned;
using testsupport::text;

/* This program's operator new, which a test can make fail: the run loop keeps its bookkeeping in
 * standard containers. tNewFailsAfter counts the allocations that still succeed; -1 never fails. */
thread_local long tNewFailsAfter = -1;

/* The replacements pair malloc with free themselves; the compiler cannot see that where it
 * inlines them. */
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void *operator new(std::size_t size) {
    // The counter drops on each allocation while it is non-negative, and the allocation that finds
    // it at 0 throws. With 2, two allocations succeed and the third fails. The post-decrement then
    // leaves -1, so only one allocation fails per setting.
    if (tNewFailsAfter >= 0 && tNewFailsAfter-- == 0) throw std::bad_alloc();
    // A request for 0 bytes asks malloc for 1, so a distinct non-null block comes back as operator
    // new requires.
    if (void *block = std::malloc(size ? size : 1)) return block;
    throw std::bad_alloc();
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept {
    // Shares the same counter as the throwing form, but a planned failure returns nullptr instead
    // of throwing.
    if (tNewFailsAfter >= 0 && tNewFailsAfter-- == 0) return nullptr;
    return std::malloc(size ? size : 1);
}
// Both forms use free, because every block came from malloc in the replacements above. The sized
// form ignores the size.
void operator delete(void *block) noexcept { std::free(block); }
void operator delete(void *block, std::size_t) noexcept { std::free(block); }

namespace {

/* A version-0 source that counts its performs, logs its order and runs a test's action. */
class Probe {
public:
    // The context is version 0 with this as its info and only the perform slot set. The order is
    // handed to the source so that the ordering test can rank probes.
    explicit Probe(ZelIndex order = 0, std::vector<ZelIndex> *log = nullptr)
        : order_(order), log_(log) {
        ZelRunLoopSourceContext context = {0,       this,    nullptr, nullptr, nullptr,
                                           nullptr, nullptr, nullptr, nullptr, &perform};
        source_.reset(ZelRunLoopSourceCreate(nullptr, order, &context));
    }
    // Invalidating takes the source out of every mode it was added to, so the loop will not call
    // perform with a this that no longer exists.
    ~Probe() { ZelRunLoopSourceInvalidate(source_); }
    Probe(const Probe &) = delete;
    Probe &operator=(const Probe &) = delete;

    ZelRunLoopSourceRef get() const { return source_; }
    void signal() const { ZelRunLoopSourceSignal(source_); }

    int performs = 0;
    std::function<void()> action;

private:
    // The count and the log are updated before the action runs, so an action that inspects them
    // sees the current perform. The action may also remove or invalidate the source.
    static void perform(void *info) {
        Probe *self = static_cast<Probe *>(info);
        self->performs++;
        if (self->log_) self->log_->push_back(self->order_);
        if (self->action) self->action();
    }
    ZelIndex order_;
    std::vector<ZelIndex> *log_;
    Owned<ZelRunLoopSourceRef> source_;
};

/* A timer that counts its firings and runs a test's action. */
class TimerProbe {
public:
    // An interval of 0 gives a one-shot timer, which becomes invalid after it fires, as
    // OneShotTimerFiresOnceWhenDue checks.
    TimerProbe(ZelAbsoluteTime fireDate, ZelTimeInterval interval)
        : timer_(ZelRunLoopTimerCreate(nullptr, fireDate, interval, &fire, this)) {}
    ~TimerProbe() { ZelRunLoopTimerInvalidate(timer_); }
    TimerProbe(const TimerProbe &) = delete;
    TimerProbe &operator=(const TimerProbe &) = delete;

    ZelRunLoopTimerRef get() const { return timer_; }
    int fired = 0;
    std::function<void()> action;

private:
    // The count goes up before the action, so an action testing fired == 3 runs on the third
    // firing.
    static void fire(ZelRunLoopTimerRef, void *info) {
        TimerProbe *self = static_cast<TimerProbe *>(info);
        self->fired++;
        if (self->action) self->action();
    }
    Owned<ZelRunLoopTimerRef> timer_;
};

/* The two ends of a pipe, closed at the end of the test. */
struct Pipe {
    int fds[2] = {-1, -1};
    // If pipe fails, both ends stay -1 and closeEnd skips them.
    Pipe() { EXPECT_EQ(pipe(fds), 0); }
    ~Pipe() {
        closeReader();
        closeWriter();
    }
    int reader() const { return fds[0]; }
    int writer() const { return fds[1]; }
    void closeReader() { closeEnd(fds[0]); }
    void closeWriter() { closeEnd(fds[1]); }
    // Expects every byte to be written in one call. The tests only put single bytes here.
    void put(const char *bytes) const {
        EXPECT_EQ(write(fds[1], bytes, strlen(bytes)), (ssize_t)strlen(bytes));
    }
    // One read of up to 64 bytes. This empties the pipe only because each test puts at most that
    // much before draining.
    void drain() const {
        char buffer[64];
        EXPECT_GT(read(fds[0], buffer, sizeof buffer), 0);
    }

private:
    // Resetting to -1 makes a second close a no-op. The destructor can then run after closeReader
    // or closeWriter without closing a descriptor number that has since been reused.
    static void closeEnd(int &fd) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
};

/* Records the readiness a descriptor source reports. */
struct Readiness {
    std::vector<ZelOptionFlags> reports;
    std::function<void()> action;
    // The flags are recorded as reported. A call made only because of a signal reports 0, which
    // the signalled-descriptor test relies on.
    static void callBack(int, ZelOptionFlags events, void *info) {
        Readiness *self = static_cast<Readiness *>(info);
        self->reports.push_back(events);
        if (self->action) self->action();
    }
};

// Only info is set in the context; the call-back goes through Readiness::callBack. The Readiness
// must outlive the source, and each test invalidates the source before its Readiness goes.
ZelRunLoopSourceRef descriptorSource(int fd, ZelOptionFlags events, Readiness &readiness) {
    ZelRunLoopSourceContext context = {0,       &readiness, nullptr, nullptr, nullptr,
                                       nullptr, nullptr,    nullptr, nullptr, nullptr};
    return ZelRunLoopSourceCreateWithDescriptor(nullptr, fd, events, &Readiness::callBack,
                                                &context);
}

class ZelRunLoopTest : public ::testing::Test {
protected:
    // A timeout of 0 with returnAfterSourceHandled false makes one pass over whatever is ready and
    // returns without waiting.
    ZelRunLoopRunResult runOnce() { return ZelRunLoopRunInMode(mode, 0, false); }
    void add(const Probe &probe, ZelRunLoopMode in) { ZelRunLoopAddSource(loop, probe.get(), in); }

    ZelRunLoopTest() {
        mode = ZelSTR("ZelRunLoopTests");
        otherMode = ZelSTR("ZelRunLoopTests.other");
    }

    // Every test in this fixture runs on the same thread and so shares one loop. That is why each
    // probe invalidates its source when it is destroyed.
    ZelRunLoopRef loop = ZelRunLoopGetCurrent();
    ZelRunLoopMode mode;
    ZelRunLoopMode otherMode;
};

TEST_F(ZelRunLoopTest, CurrentLoopIsOnePerThread) {
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(ZelRunLoopGetCurrent(), loop);
    EXPECT_EQ(ZelGetTypeID(loop), ZelRunLoopGetTypeID());
    // Outside any run, the loop has no current mode.
    EXPECT_EQ(ZelRunLoopCopyCurrentMode(loop), nullptr);
}

TEST_F(ZelRunLoopTest, SourceSignalledInItsOwnPerformRunsOnTheNextPass) {
    Probe probe;
    // The probe re-signals itself from inside its perform. This must not make it perform twice in
    // one pass.
    probe.action = [&] { probe.signal(); };
    add(probe, mode);
    EXPECT_EQ(runOnce(), kZelRunLoopRunTimedOut);
    EXPECT_EQ(probe.performs, 0) << "performed without a signal";

    probe.signal();
    EXPECT_EQ(runOnce(), kZelRunLoopRunTimedOut);
    // Each pass performs once: first for the explicit signal, then for the signal raised in the
    // previous perform.
    EXPECT_EQ(probe.performs, 1);
    EXPECT_EQ(runOnce(), kZelRunLoopRunTimedOut);
    EXPECT_EQ(probe.performs, 2);
}

TEST_F(ZelRunLoopTest, LowerOrdersPerformFirstAndLateSignalsWaitForTheNextPass) {
    std::vector<ZelIndex> log;
    // The probes are added out of order, with orders -1, 2, 0 and 1.
    Probe late(-1, &log), second(2, &log), first(0, &log), middle(1, &log);
    for (Probe *probe : {&late, &second, &first, &middle})
        add(*probe, mode);
    // middle signals late, the lowest order of all, while the pass is already running.
    middle.action = [&] { late.signal(); };
    second.signal();
    first.signal();
    middle.signal();

    runOnce();
    // Only the three signalled before the pass run, lowest order first. late waits for the next
    // pass even though its order, -1, comes first.
    EXPECT_EQ(log, (std::vector<ZelIndex>{0, 1, 2}));
    runOnce();
    EXPECT_EQ(log, (std::vector<ZelIndex>{0, 1, 2, -1}));
}

TEST_F(ZelRunLoopTest, ModesAreComparedByValueAndCommonModesServeEveryMode) {
    Probe inOther, inCommon;
    add(inOther, otherMode);
    add(inCommon, kZelRunLoopCommonModes);
    inOther.signal();
    inCommon.signal();

    // A distinct string object with the same characters as mode. Running in it must serve mode's
    // sources, because modes are matched by value.
    Owned<ZelStringRef> sameName(
        ZelStringCreateWithCString(nullptr, "ZelRunLoopTests", kZelStringEncodingUTF8));
    EXPECT_EQ(ZelRunLoopRunInMode(sameName, 0, false), kZelRunLoopRunTimedOut);
    EXPECT_EQ(inOther.performs, 0) << "a source of another mode performed";
    EXPECT_EQ(inCommon.performs, 1);
    // A source added to the common modes is reported as contained in a named mode.
    EXPECT_TRUE(ZelRunLoopContainsSource(loop, inCommon.get(), mode));
    EXPECT_FALSE(ZelRunLoopContainsSource(loop, inOther.get(), mode));

    inCommon.signal();
    // The other mode serves its own source and the common-mode source alike.
    ZelRunLoopRunInMode(otherMode, 0, false);
    EXPECT_EQ(inOther.performs, 1);
    EXPECT_EQ(inCommon.performs, 2);
}

TEST_F(ZelRunLoopTest, AddingTwiceAddsOnceAndTheLoopRetainsWhatItServes) {
    Probe probe;
    const ZelIndex before = ZelGetRetainCount(probe.get());
    add(probe, mode);
    add(probe, mode);
    // The second add of the same source in the same mode adds nothing: the loop holds exactly one
    // extra reference.
    EXPECT_EQ(ZelGetRetainCount(probe.get()), before + 1);
    ZelRunLoopRemoveSource(loop, probe.get(), mode);
    EXPECT_FALSE(ZelRunLoopContainsSource(loop, probe.get(), mode));
    EXPECT_EQ(ZelGetRetainCount(probe.get()), before);
}

/* Counts the schedule and cancel call-outs of a source. */
struct Lifecycle {
    std::vector<std::string> calls;
    // Logs each call with the mode's text, so the test can check both the order and the mode of
    // every call-out.
    static void schedule(void *info, ZelRunLoopRef, ZelRunLoopMode mode) {
        static_cast<Lifecycle *>(info)->calls.push_back("schedule " + text(mode));
    }
    static void cancel(void *info, ZelRunLoopRef, ZelRunLoopMode mode) {
        static_cast<Lifecycle *>(info)->calls.push_back("cancel " + text(mode));
    }
    static void perform(void *) {}
};

TEST_F(ZelRunLoopTest, ScheduleAndCancelFollowAddRemoveAndInvalidate) {
    Lifecycle lifecycle;
    ZelRunLoopSourceContext context = {0,
                                       &lifecycle,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       &Lifecycle::schedule,
                                       &Lifecycle::cancel,
                                       &Lifecycle::perform};
    Owned<ZelRunLoopSourceRef> source(ZelRunLoopSourceCreate(nullptr, 0, &context));
    ZelRunLoopAddSource(loop, source, mode);
    ZelRunLoopAddSource(loop, source, otherMode);
    ZelRunLoopRemoveSource(loop, source, mode);
    // Invalidating cancels the source in otherMode, the only mode it was still in, as the last
    // expected entry shows.
    ZelRunLoopSourceInvalidate(source);

    EXPECT_EQ(lifecycle.calls, (std::vector<std::string>{
                                   "schedule ZelRunLoopTests", "schedule ZelRunLoopTests.other",
                                   "cancel ZelRunLoopTests", "cancel ZelRunLoopTests.other"}));
    EXPECT_FALSE(ZelRunLoopSourceIsValid(source));
    EXPECT_FALSE(ZelRunLoopContainsSource(loop, source, otherMode));
    ZelRunLoopAddSource(loop, source, mode);
    // Adding an invalid source is ignored: it is not contained afterwards.
    EXPECT_FALSE(ZelRunLoopContainsSource(loop, source, mode)) << "an invalid source was added";
}

TEST_F(ZelRunLoopTest, SourceRetainsItsInfoThroughItsContext) {
    Owned<ZelDataRef> info(ZelDataCreate(nullptr, nullptr, 0));
    // The info is a runtime object, and ZelRetain and ZelRelease serve as the context's retain and
    // release.
    ZelRunLoopSourceContext context = {0,         const_cast<void *>((const void *)info.get()),
                                       ZelRetain, ZelRelease,
                                       nullptr,   nullptr,
                                       nullptr,   nullptr,
                                       nullptr,   &Lifecycle::perform};
    ZelRunLoopSourceRef source = ZelRunLoopSourceCreate(nullptr, 0, &context);
    // One reference is held by info and one by the source, which retained it through the context.
    EXPECT_EQ(ZelGetRetainCount(info), 2);
    ZelRelease(source);
    EXPECT_EQ(ZelGetRetainCount(info), 1);
}

TEST_F(ZelRunLoopTest, RunResults) {
    // A mode with nothing in it finishes at once; the 10-second timeout is not waited out.
    EXPECT_EQ(ZelRunLoopRunInMode(ZelSTR("ZelRunLoopTests.empty"), 10, false),
              kZelRunLoopRunFinished);

    Probe probe;
    add(probe, mode);
    EXPECT_EQ(runOnce(), kZelRunLoopRunTimedOut);
    probe.signal();
    // With returnAfterSourceHandled true, the run returns as soon as the signalled source has
    // performed, well before its 10 seconds.
    EXPECT_EQ(ZelRunLoopRunInMode(mode, 10, true), kZelRunLoopRunHandledSource);
    EXPECT_EQ(probe.performs, 1);

    probe.action = [&] { ZelRunLoopStop(loop); };
    probe.signal();
    EXPECT_EQ(ZelRunLoopRunInMode(mode, 10, false), kZelRunLoopRunStopped);

    // The source removes itself from its only mode during perform, which leaves the mode empty.
    // The run then ends with Finished rather than waiting out its timeout.
    probe.action = [&] { ZelRunLoopRemoveSource(loop, probe.get(), mode); };
    probe.signal();
    EXPECT_EQ(ZelRunLoopRunInMode(mode, 10, false), kZelRunLoopRunFinished);
    EXPECT_EQ(probe.performs, 3);
}

TEST_F(ZelRunLoopTest, StopEndsOnlyTheInnermostRun) {
    Probe outer, inner;
    add(outer, mode);
    add(inner, otherMode);
    std::vector<std::string> modes;
    auto recordMode = [&] {
        Owned<ZelStringRef> current(ZelRunLoopCopyCurrentMode(loop));
        modes.push_back(text(current));
    };
    // The inner perform stops the loop from inside the nested run.
    inner.action = [&] {
        recordMode();
        ZelRunLoopStop(loop);
    };
    // The outer perform starts a nested run in otherMode. It checks that the stop ended only that
    // run, and that the current mode has gone back to mode afterwards.
    outer.action = [&] {
        recordMode();
        inner.signal();
        EXPECT_EQ(ZelRunLoopRunInMode(otherMode, 10, false), kZelRunLoopRunStopped);
        recordMode();
    };
    outer.signal();
    // The outer run is not stopped by the inner stop; it times out as usual.
    EXPECT_EQ(runOnce(), kZelRunLoopRunTimedOut);
    EXPECT_EQ(modes, (std::vector<std::string>{"ZelRunLoopTests", "ZelRunLoopTests.other",
                                               "ZelRunLoopTests"}));
    EXPECT_EQ(ZelRunLoopCopyCurrentMode(loop), nullptr);
}

TEST_F(ZelRunLoopTest, RemovingOrInvalidatingDuringACallOutIsSafe) {
    std::vector<ZelIndex> log;
    Probe remover(0, &log), victim(1, &log), invalidated(2, &log);
    add(remover, mode);
    add(victim, mode);
    add(invalidated, mode);
    // remover has the lowest order, so it performs first in the pass. It takes victim out of the
    // mode and invalidates invalidated and itself while the pass is running.
    remover.action = [&] {
        ZelRunLoopRemoveSource(loop, victim.get(), mode);
        ZelRunLoopSourceInvalidate(invalidated.get());
        ZelRunLoopSourceInvalidate(remover.get());
    };
    remover.signal();
    victim.signal();
    invalidated.signal();
    runOnce();
    // Neither victim nor invalidated performs in that pass, although both were signalled.
    EXPECT_EQ(log, (std::vector<ZelIndex>{0}));

    add(victim, mode);
    runOnce();
    // Re-adding victim brings back its pending signal, so it performs on the next pass.
    EXPECT_EQ(log, (std::vector<ZelIndex>{0, 1})) << "the removed source lost its signal";
}

/* Gives up the last outside reference to its own source inside its perform. */
void releaseItself(void *info) {
    // The info is the address of the test's own variable that holds the source.
    ZelRunLoopSourceRef *source = static_cast<ZelRunLoopSourceRef *>(info);
    // The source is invalidated and then given up, so the loop is the only holder while perform is
    // still running. Clearing the variable shows the test that perform ran.
    ZelRunLoopSourceInvalidate(*source);
    ZelRelease(*source);
    *source = nullptr;
}

TEST_F(ZelRunLoopTest, SourceMayReleaseItselfInItsPerform) {
    ZelRunLoopSourceRef self = nullptr;
    ZelRunLoopSourceContext context = {0,       &self,   nullptr, nullptr, nullptr,
                                       nullptr, nullptr, nullptr, nullptr, &releaseItself};
    // Assigned after creation. The context's info already points at this variable, so perform
    // reads the source through it.
    self = ZelRunLoopSourceCreate(nullptr, 0, &context);
    ZelRunLoopAddSource(loop, self, mode);
    ZelRunLoopSourceSignal(self);
    runOnce();
    EXPECT_EQ(self, nullptr);
}

TEST_F(ZelRunLoopTest, DescriptorSourcesAreLevelTriggered) {
    Pipe pipe;
    Readiness readiness;
    Owned<ZelRunLoopSourceRef> source(
        descriptorSource(pipe.reader(), kZelDescriptorReadable, readiness));
    ZelRunLoopAddSource(loop, source, mode);

    // An empty pipe reports nothing.
    runOnce();
    EXPECT_TRUE(readiness.reports.empty());
    pipe.put("x");
    EXPECT_EQ(ZelRunLoopRunInMode(mode, 10, true), kZelRunLoopRunHandledSource);
    // The byte is still unread, so a level-triggered source reports readable again on the next
    // pass.
    runOnce();
    EXPECT_EQ(readiness.reports,
              (std::vector<ZelOptionFlags>{kZelDescriptorReadable, kZelDescriptorReadable}));

    // With no events asked for, the source is not called even though the byte is still there.
    ZelRunLoopSourceSetDescriptorEvents(source, 0);
    runOnce();
    EXPECT_EQ(readiness.reports.size(), 2u) << "called back without asking";

    ZelRunLoopSourceSetDescriptorEvents(source, kZelDescriptorReadable);
    pipe.drain();
    runOnce();
    EXPECT_EQ(readiness.reports.size(), 2u);
    // Closing the writer gives the reader a hang-up, and the source reports it as a third call.
    pipe.closeWriter();
    runOnce();
    EXPECT_EQ(readiness.reports.size(), 3u) << "a hang-up is not reported as readable";
    ZelRunLoopSourceInvalidate(source);
}

/* A signal calls a descriptor source back once on the next pass, ready or not, whether it waits
 * for an event or not; ready and signalled in one pass is still one call. */
TEST_F(ZelRunLoopTest, SignalledDescriptorSourceIsCalledBackOnceWithoutItsDescriptor) {
    Pipe pipe;
    Readiness readiness;
    // Asks for no descriptor events, so it can only be called through a signal.
    Owned<ZelRunLoopSourceRef> source(descriptorSource(pipe.reader(), 0, readiness));
    ZelRunLoopAddSource(loop, source, mode);
    ZelRunLoopSourceSignal(source);
    runOnce();
    // The second pass makes no call: a signal brings one call, not a standing one.
    runOnce();
    EXPECT_EQ(readiness.reports, (std::vector<ZelOptionFlags>{0}));

    ZelRunLoopSourceSetDescriptorEvents(source, kZelDescriptorReadable);
    ZelRunLoopSourceSignal(source);
    runOnce();
    // Waiting for readable on an empty pipe, the signal still brings one call, with 0 flags.
    EXPECT_EQ(readiness.reports, (std::vector<ZelOptionFlags>{0, 0}));
    pipe.put("x");
    ZelRunLoopSourceSignal(source);
    runOnce();
    // Readable and signalled in the same pass: one call, reporting readable.
    EXPECT_EQ(readiness.reports, (std::vector<ZelOptionFlags>{0, 0, kZelDescriptorReadable}));

    /* Signalled from its own call-back: the next pass, not this one. */
    ZelRunLoopSourceSetDescriptorEvents(source, 0);
    // Re-signals from its own call-back until there are five reports. This shows whether such a
    // signal waits for the next pass.
    readiness.action = [&] {
        if (readiness.reports.size() < 5) ZelRunLoopSourceSignal(source);
    };
    ZelRunLoopSourceSignal(source);
    runOnce();
    // The fourth call comes from the signal just above. The signal it raises does not run in the
    // same pass.
    EXPECT_EQ(readiness.reports.size(), 4u);
    runOnce();
    runOnce();
    // The fifth call came on the next pass. Having five reports, it signals no more, so the third
    // pass adds nothing.
    EXPECT_EQ(readiness.reports.size(), 5u);
    ZelRunLoopSourceInvalidate(source);
}

TEST_F(ZelRunLoopTest, DescriptorSourceReportsWritable) {
    Pipe pipe;
    Readiness readiness;
    Owned<ZelRunLoopSourceRef> source(
        descriptorSource(pipe.writer(), kZelDescriptorWritable, readiness));
    ZelRunLoopAddSource(loop, source, mode);
    // An empty pipe's write end is writable at once.
    runOnce();
    EXPECT_EQ(readiness.reports, (std::vector<ZelOptionFlags>{kZelDescriptorWritable}));
    ZelRunLoopSourceInvalidate(source);
}

TEST_F(ZelRunLoopTest, DescriptorCallOutMayInvalidateAnotherReadySource) {
    Pipe first, second;
    Readiness one, two;
    Owned<ZelRunLoopSourceRef> a(descriptorSource(first.reader(), kZelDescriptorReadable, one));
    Owned<ZelRunLoopSourceRef> b(descriptorSource(second.reader(), kZelDescriptorReadable, two));
    ZelRunLoopAddSource(loop, a, mode);
    ZelRunLoopAddSource(loop, b, mode);
    // Whichever of the two ready sources is called first invalidates both, so the total is 1
    // whatever order the loop picks.
    auto invalidateOther = [&] {
        ZelRunLoopSourceInvalidate(a);
        ZelRunLoopSourceInvalidate(b);
    };
    one.action = invalidateOther;
    two.action = invalidateOther;
    first.put("x");
    second.put("y");
    runOnce();
    EXPECT_EQ(one.reports.size() + two.reports.size(), 1u);
}

TEST_F(ZelRunLoopTest, OneShotTimerFiresOnceWhenDue) {
    const ZelAbsoluteTime now = ZelAbsoluteTimeGetCurrent();
    // due is one second overdue, later is an hour ahead, and elsewhere is overdue but in a mode
    // that is never run.
    TimerProbe due(now - 1, 0), later(now + 3600, 0), elsewhere(now - 1, 0);
    ZelRunLoopAddTimer(loop, due.get(), mode);
    ZelRunLoopAddTimer(loop, later.get(), mode);
    ZelRunLoopAddTimer(loop, elsewhere.get(), otherMode);

    EXPECT_EQ(runOnce(), kZelRunLoopRunTimedOut);
    // The second pass shows that a one-shot timer does not fire again.
    EXPECT_EQ(runOnce(), kZelRunLoopRunTimedOut);
    EXPECT_EQ(due.fired, 1);
    EXPECT_FALSE(ZelRunLoopTimerIsValid(due.get()));
    EXPECT_EQ(later.fired, 0);
    EXPECT_TRUE(ZelRunLoopTimerIsValid(later.get()));
    EXPECT_EQ(elsewhere.fired, 0);
}

TEST_F(ZelRunLoopTest, RepeatingTimerKeepsItsRhythmWithoutMakingUpMissedFirings) {
    // Three firing dates, start, start + 1000 and start + 2000, are already past. The next one is
    // start + 3000.
    const ZelAbsoluteTime start = ZelAbsoluteTimeGetCurrent() - 2500.5;
    TimerProbe timer(start, 1000);
    ZelRunLoopAddTimer(loop, timer.get(), mode);
    runOnce();
    runOnce();
    EXPECT_EQ(timer.fired, 1);
    // The missed dates are skipped, not made up: one firing, then the next date after now, which
    // is 499.5 seconds ahead.
    EXPECT_DOUBLE_EQ(ZelRunLoopTimerGetNextFireDate(timer.get()), start + 3000);
    EXPECT_TRUE(ZelRunLoopTimerIsValid(timer.get()));
}

TEST_F(ZelRunLoopTest, RunWaitsForTheNextTimer) {
    // Due in one millisecond and repeating every millisecond. The run has nothing ready at first
    // and must sleep until the timer's date instead of returning.
    TimerProbe timer(ZelAbsoluteTimeGetCurrent() + 0.001, 0.001);
    timer.action = [&] {
        if (timer.fired == 3) ZelRunLoopStop(loop);
    };
    // Added to the common modes, so running in mode serves it.
    ZelRunLoopAddTimer(loop, timer.get(), kZelRunLoopCommonModes);
    // The third firing stops the run, long before the 30-second timeout.
    EXPECT_EQ(ZelRunLoopRunInMode(mode, 30, false), kZelRunLoopRunStopped);
    EXPECT_EQ(timer.fired, 3);
}

TEST_F(ZelRunLoopTest, CreationFailsCleanlyWhenMemoryRunsOut) {
    Lifecycle lifecycle;
    ZelRunLoopSourceContext context = {0,       &lifecycle, nullptr, nullptr, nullptr,
                                       nullptr, nullptr,    nullptr, nullptr, &Lifecycle::perform};
    // Each creation gets its allocator from the helper, so every allocation in it goes through the
    // allocator the test controls.
    expectNullOnEveryAllocationFailure(
        [&](ZelAllocatorRef allocator) { return ZelRunLoopSourceCreate(allocator, 0, &context); });
    expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
        // Descriptor 0 is only a number here; the source does not read from it during the test.
        return ZelRunLoopSourceCreateWithDescriptor(allocator, 0, kZelDescriptorReadable,
                                                    &Readiness::callBack, &context);
    });
    expectNullOnEveryAllocationFailure([](ZelAllocatorRef allocator) {
        return ZelRunLoopTimerCreate(
            allocator, 0, 0, [](ZelRunLoopTimerRef, void *) {}, nullptr);
    });
}

/* Each allocation of a new loop's bookkeeping fails in turn, on a thread of its own so that the
 * loop starts empty: no exception leaves the runtime, and the loop keeps no stray reference. */
TEST(ZelRunLoopMemory, RunningOutOfMemoryLeavesTheLoopConsistent) {
    bool allFailuresTried = false;
    // n is the count of allocations allowed to succeed before one fails. It rises until a run no
    // longer reaches the failure, with 100 as a bound.
    for (long n = 0; !allFailuresTried && n < 100; n++) {
        SCOPED_TRACE(n);
        // The thread_local counter starts at -1 on each new thread, and the thread's first call
        // gets a fresh, empty loop. Only that thread's allocations are counted.
        std::thread([&] {
            ZelRunLoopRef loop = ZelRunLoopGetCurrent();
            const ZelRunLoopMode mode = ZelSTR("ZelRunLoopTests.memory");
            // The probe is made and signalled before the counter is armed, so the failures fall
            // only on adding and running.
            Probe probe;
            probe.signal();
            tNewFailsAfter = n;
            EXPECT_NO_THROW({
                ZelRunLoopAddSource(loop, probe.get(), mode);
                ZelRunLoopRunInMode(mode, 0, false);
            });
            // A counter that is still non-negative means no allocation reached the failure, so
            // every failure point before it has now been tried.
            allFailuresTried = tNewFailsAfter >= 0;
            tNewFailsAfter = -1;
            ZelRunLoopAddSource(loop, probe.get(), mode);
            ZelRunLoopRunInMode(mode, 0, false);
            // The signal survives a failed attempt: across both attempts the probe performs
            // exactly once.
            EXPECT_EQ(probe.performs, 1);
            // Two references mean the probe's and the loop's single one. A failed add must not
            // have left an extra one.
            EXPECT_EQ(ZelGetRetainCount(probe.get()), 2) << "held by the probe and the loop alone";
        }).join();
    }
    EXPECT_TRUE(allFailuresTried);
}

TEST_F(ZelRunLoopTest, BadArgumentsAreReported) {
    AssertionRecorder recorder;
    EXPECT_EQ(ZelRunLoopSourceCreate(nullptr, 0, nullptr), nullptr);
    // Running in the common-modes pseudo-mode is rejected: it finishes without running and is
    // reported.
    EXPECT_EQ(ZelRunLoopRunInMode(kZelRunLoopCommonModes, 0, false), kZelRunLoopRunFinished);
    // Both bad calls were reported through the recorder.
    EXPECT_EQ(recorder.count(), 2u);
}

} // namespace

/*
 * Run loops: one per thread, made on first use and released when the thread ends.
 *
 * A run serves one mode (plus whatever was added to the common modes). Each pass performs the
 * version-0 sources signalled before the pass, waits in poll() on the descriptor sources until
 * one is ready, the next timer is due or the run's time is up, calls back the ready descriptors
 * (and the signalled ones, ready or not) and fires the due timers. The wait is 0 when something is
 * already waiting to be done, so a source signalled during a pass is served on the next one
 * without the loop ever sleeping on it.
 *
 * Call-outs may add, remove or invalidate anything and may run the loop again (nested runs).
 * Every phase therefore calls out from a snapshot that holds a reference to each entry, and checks
 * just before each call that the entry is still valid and still served in the running mode.
 *
 * The bookkeeping lives in standard containers, whose growth throws when memory runs out. Each
 * change makes its room first and then changes nothing that could fail, so that a throw leaves
 * the loop as it was; the C entry points catch it and return their failure value.
 */
#include "ZelInternal.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <poll.h>

#define ZEL_FILE "runtime/src/ZelRunLoop"

namespace {

/* Room for one more element, so that the push_back that follows cannot throw. */
template <typename T> void makeRoom(std::vector<T> &list) {
    if (list.size() == list.capacity()) list.reserve(2 * list.size() + 4);
}

/* The loops an item is in, with the number of their modes, so that invalidation finds them. */
class Memberships {
public:
    /* Call before add(), which then cannot throw. */
    void makeRoomFor(ZelRunLoopRef loop) {
        if (find(loop) == entries_.end()) makeRoom(entries_);
    }
    void add(ZelRunLoopRef loop) {
        auto entry = find(loop);
        if (entry != entries_.end())
            entry->modes++;
        else
            entries_.push_back({loop, 1});
    }
    void remove(ZelRunLoopRef loop) {
        auto entry = find(loop);
        if (entry != entries_.end() && --entry->modes == 0) entries_.erase(entry);
    }
    bool empty() const { return entries_.empty(); }
    ZelRunLoopRef first() const { return entries_.front().loop; }

private:
    struct Entry {
        ZelRunLoopRef loop;
        ZelIndex modes;
    };
    std::vector<Entry>::iterator find(ZelRunLoopRef loop) {
        return std::find_if(entries_.begin(), entries_.end(),
                            [loop](const Entry &e) { return e.loop == loop; });
    }
    std::vector<Entry> entries_;
};

} // namespace

struct __ZelRunLoopSource {
    ZelRuntimeBase base;
    ZelRunLoopSourceContext context;
    ZelIndex order;
    bool valid;
    bool signalled;
    bool isDescriptor;
    int descriptor;
    ZelOptionFlags events;
    ZelDescriptorCallBack callBack;
    uint64_t mark; /* the last snapshot that took this source, against duplicates */
    Memberships memberships;
};

struct __ZelRunLoopTimer {
    ZelRuntimeBase base;
    ZelAbsoluteTime fireDate;
    ZelTimeInterval interval;
    ZelRunLoopTimerCallBack callBack;
    void *info;
    bool valid;
    uint64_t mark;
    Memberships memberships;
};

namespace {

/* What one mode serves; the common pseudo-mode has no name. Entries are retained. */
struct ModeItems {
    ZelStringRef name = nullptr;
    std::vector<ZelRunLoopSourceRef> sources;
    std::vector<ZelRunLoopTimerRef> timers;
};

struct Run {
    ZelRunLoopMode mode;
    bool stopped;
};

struct Scratch;

struct LoopState {
    std::vector<std::unique_ptr<ModeItems>> modes; /* never shrinks: pointers stay valid */
    ModeItems common;
    std::vector<Run *> runs;                         /* innermost last */
    std::vector<std::unique_ptr<Scratch>> scratches; /* one per depth of nested runs */
    uint64_t marks = 0;
};

} // namespace

struct __ZelRunLoop {
    ZelRuntimeBase base;
    LoopState state;
};

namespace {

const __ZelConstantString gDefaultMode = zel::constantString("kZelRunLoopDefaultMode");
const __ZelConstantString gCommonModes = zel::constantString("kZelRunLoopCommonModes");

/* poll() gives up after this many milliseconds at most; longer waits take several passes. */
constexpr double kLongestWaitMilliseconds = 24.0 * 3600.0 * 1000.0;

} // namespace

const ZelRunLoopMode kZelRunLoopDefaultMode = reinterpret_cast<ZelRunLoopMode>(&gDefaultMode);
const ZelRunLoopMode kZelRunLoopCommonModes = reinterpret_cast<ZelRunLoopMode>(&gCommonModes);

/* ---- Classes ------------------------------------------------------------------------------ */

namespace {

template <typename T> T *mutableOf(ZelTypeRef object) {
    return static_cast<T *>(const_cast<void *>(object));
}

bool initLoop(ZelTypeRef object) {
    new (&mutableOf<__ZelRunLoop>(object)->state) LoopState();
    return true;
}

bool initSource(ZelTypeRef object) {
    new (&mutableOf<__ZelRunLoopSource>(object)->memberships) Memberships();
    return true;
}

bool initTimer(ZelTypeRef object) {
    new (&mutableOf<__ZelRunLoopTimer>(object)->memberships) Memberships();
    return true;
}

void finalizeLoop(ZelTypeRef object);

void finalizeSource(ZelTypeRef object) {
    __ZelRunLoopSource *source = mutableOf<__ZelRunLoopSource>(object);
    if (source->context.release && source->context.info)
        source->context.release(source->context.info);
    source->memberships.~Memberships();
}

void finalizeTimer(ZelTypeRef object) {
    mutableOf<__ZelRunLoopTimer>(object)->memberships.~Memberships();
}

const ZelRuntimeClass gLoopClass = {
    0, "ZelRunLoop", sizeof(__ZelRunLoop), initLoop, finalizeLoop, nullptr, nullptr, nullptr};
const ZelRuntimeClass gSourceClass = {0,
                                      "ZelRunLoopSource",
                                      sizeof(__ZelRunLoopSource),
                                      initSource,
                                      finalizeSource,
                                      nullptr,
                                      nullptr,
                                      nullptr};
const ZelRuntimeClass gTimerClass = {0,
                                     "ZelRunLoopTimer",
                                     sizeof(__ZelRunLoopTimer),
                                     initTimer,
                                     finalizeTimer,
                                     nullptr,
                                     nullptr,
                                     nullptr};

bool isLoop(ZelRunLoopRef loop) { return zel::isA(loop, ZelRunLoopGetTypeID()); }
bool isSource(ZelRunLoopSourceRef source) { return zel::isA(source, ZelRunLoopSourceGetTypeID()); }
bool isTimer(ZelRunLoopTimerRef timer) { return zel::isA(timer, ZelRunLoopTimerGetTypeID()); }
bool isMode(ZelRunLoopMode mode) { return zel::isA(mode, kZelStringTypeID); }

} // namespace

ZelTypeID ZelRunLoopGetTypeID(void) {
    static const ZelTypeID id = _ZelTypeRegisterClass(&gLoopClass);
    return id;
}

ZelTypeID ZelRunLoopSourceGetTypeID(void) {
    static const ZelTypeID id = _ZelTypeRegisterClass(&gSourceClass);
    return id;
}

ZelTypeID ZelRunLoopTimerGetTypeID(void) {
    static const ZelTypeID id = _ZelTypeRegisterClass(&gTimerClass);
    return id;
}

/* ---- Modes and membership ----------------------------------------------------------------- */

namespace {

bool isCommonModes(ZelRunLoopMode mode) { return ZelEqual(mode, kZelRunLoopCommonModes); }

/* Runs ask for their mode several times a pass, nearly always with the very string the mode was
 * added with: identity answers those before any text is compared. */
ModeItems *findMode(ZelRunLoopRef loop, ZelRunLoopMode mode) {
    if (mode == kZelRunLoopCommonModes) return &loop->state.common;
    for (const std::unique_ptr<ModeItems> &items : loop->state.modes)
        if (items->name == mode) return items.get();
    if (isCommonModes(mode)) return &loop->state.common;
    for (const std::unique_ptr<ModeItems> &items : loop->state.modes)
        if (ZelEqual(items->name, mode)) return items.get();
    return nullptr;
}

ModeItems *findOrAddMode(ZelRunLoopRef loop, ZelRunLoopMode mode) {
    if (ModeItems *items = findMode(loop, mode)) return items;
    makeRoom(loop->state.modes);
    auto items = std::make_unique<ModeItems>();
    /* A copy, so that a mutable string cannot rename the mode later. */
    items->name = ZelStringCreateCopy(nullptr, mode);
    if (!items->name) return nullptr;
    loop->state.modes.push_back(std::move(items));
    return loop->state.modes.back().get();
}

ZelRunLoopMode nameOf(const ModeItems &items) {
    return items.name ? items.name : kZelRunLoopCommonModes;
}

std::vector<ZelRunLoopSourceRef> &listOf(ModeItems &items, ZelRunLoopSourceRef) {
    return items.sources;
}
std::vector<ZelRunLoopTimerRef> &listOf(ModeItems &items, ZelRunLoopTimerRef) {
    return items.timers;
}

void scheduled(ZelRunLoopSourceRef source, ZelRunLoopRef loop, ZelRunLoopMode mode) {
    if (source->context.schedule) source->context.schedule(source->context.info, loop, mode);
}
void scheduled(ZelRunLoopTimerRef, ZelRunLoopRef, ZelRunLoopMode) {}

void cancelled(ZelRunLoopSourceRef source, ZelRunLoopRef loop, ZelRunLoopMode mode) {
    if (source->context.cancel) source->context.cancel(source->context.info, loop, mode);
}
void cancelled(ZelRunLoopTimerRef, ZelRunLoopRef, ZelRunLoopMode) {}

template <typename Item> bool contains(ModeItems *items, Item item) {
    if (!items) return false;
    const std::vector<Item> &list = listOf(*items, item);
    return std::find(list.begin(), list.end(), item) != list.end();
}

/* Served in mode: added to it, or to the common modes. */
template <typename Item> bool served(ZelRunLoopRef loop, ZelRunLoopMode mode, Item item) {
    return contains(findMode(loop, mode), item) || contains(&loop->state.common, item);
}

template <typename Item> void addItem(ZelRunLoopRef loop, Item item, ZelRunLoopMode mode) {
    if (!item->valid) return;
    ModeItems *items = findOrAddMode(loop, mode);
    if (!items || contains(items, item)) return;
    std::vector<Item> &list = listOf(*items, item);
    makeRoom(list);
    item->memberships.makeRoomFor(loop);
    list.push_back(item);
    ZelRetain(item);
    item->memberships.add(loop);
    scheduled(item, loop, nameOf(*items));
}

template <typename Item> void removeItem(ZelRunLoopRef loop, ModeItems *items, Item item) {
    if (!items) return;
    std::vector<Item> &list = listOf(*items, item);
    auto found = std::find(list.begin(), list.end(), item);
    if (found == list.end()) return;
    list.erase(found);
    item->memberships.remove(loop);
    cancelled(item, loop, nameOf(*items));
    ZelRelease(item);
}

/* Modes are looked up by index: a cancel call-out may add modes. */
template <typename Item> void removeEverywhere(ZelRunLoopRef loop, Item item) {
    for (size_t i = 0; i < loop->state.modes.size(); i++)
        removeItem(loop, loop->state.modes[i].get(), item);
    removeItem(loop, &loop->state.common, item);
}

/* An invalid item cannot be added again, so each removal round empties one loop for good. */
template <typename Item> void invalidate(Item item) {
    if (!item->valid) return;
    zel::Ref<Item> hold(static_cast<Item>(const_cast<void *>(ZelRetain(item))));
    item->valid = false;
    while (!item->memberships.empty())
        removeEverywhere(item->memberships.first(), item);
}

void removeAll(ZelRunLoopRef loop, ModeItems &items) {
    while (!items.sources.empty())
        removeItem(loop, &items, items.sources.back());
    while (!items.timers.empty())
        removeItem(loop, &items, items.timers.back());
}

void finalizeLoop(ZelTypeRef object) {
    __ZelRunLoop *loop = mutableOf<__ZelRunLoop>(object);
    for (size_t i = 0; i < loop->state.modes.size(); i++)
        removeAll(loop, *loop->state.modes[i]);
    removeAll(loop, loop->state.common);
    for (const std::unique_ptr<ModeItems> &items : loop->state.modes)
        ZelRelease(items->name);
    loop->state.~LoopState();
}

bool hasItems(ModeItems *items) {
    return items && (!items->sources.empty() || !items->timers.empty());
}

} // namespace

/* ---- Running ------------------------------------------------------------------------------ */

namespace {

/* Per-run buffers for the snapshots of a pass, reused from pass to pass. */
struct Scratch {
    std::vector<ZelRunLoopSourceRef> sources;
    std::vector<pollfd> descriptors;
    std::vector<bool> signalled; /* beside descriptors: called back whether ready or not */
    std::vector<ZelRunLoopTimerRef> timers;
};

/* Takes, with a reference each, the items served in mode that pass the test, each once. */
template <typename Item, typename Test>
void snapshot(ZelRunLoopRef loop, ZelRunLoopMode mode, std::vector<Item> &out, Test test) {
    out.clear();
    const uint64_t mark = ++loop->state.marks;
    for (ModeItems *items : {findMode(loop, mode), &loop->state.common}) {
        if (!items) continue;
        for (Item item : listOf(*items, Item())) {
            if (item->mark == mark || !test(item)) continue;
            item->mark = mark;
            out.push_back(item);
            ZelRetain(item);
        }
    }
}

template <typename Item> void releaseAll(std::vector<Item> &items) {
    for (Item item : items)
        ZelRelease(item);
    items.clear();
}

bool isSignalled(ZelRunLoopSourceRef source) { return source->valid && source->signalled; }

bool isSignalledToPerform(ZelRunLoopSourceRef source) {
    return !source->isDescriptor && isSignalled(source);
}

ZelIndex performSignalledSources(ZelRunLoopRef loop, ZelRunLoopMode mode, Scratch &scratch) {
    std::vector<ZelRunLoopSourceRef> &due = scratch.sources;
    snapshot(loop, mode, due, isSignalledToPerform);
    for (ZelRunLoopSourceRef source : due)
        source->signalled = false;
    std::stable_sort(due.begin(), due.end(), [](ZelRunLoopSourceRef a, ZelRunLoopSourceRef b) {
        return a->order < b->order;
    });
    ZelIndex performed = 0;
    for (ZelRunLoopSourceRef source : due) {
        if (!source->valid) continue;
        if (!served(loop, mode, source)) {
            /* Removed by an earlier call-out: it keeps its signal for whoever serves it next. */
            source->signalled = true;
            continue;
        }
        source->context.perform(source->context.info);
        performed++;
    }
    releaseAll(due);
    return performed;
}

bool anySignalled(ZelRunLoopRef loop, ZelRunLoopMode mode) {
    for (ModeItems *items : {findMode(loop, mode), &loop->state.common}) {
        if (!items) continue;
        for (ZelRunLoopSourceRef source : items->sources)
            if (isSignalled(source)) return true;
    }
    return false;
}

/* Milliseconds until the next timer or the deadline, rounded up so that the wait never ends
 * before it and the pass after it finds the timer due. */
int millisecondsToWait(ZelRunLoopRef loop, ZelRunLoopMode mode, ZelAbsoluteTime deadline) {
    ZelAbsoluteTime until = deadline;
    for (ModeItems *items : {findMode(loop, mode), &loop->state.common}) {
        if (!items) continue;
        for (ZelRunLoopTimerRef timer : items->timers)
            until = std::min(until, timer->fireDate);
    }
    const double milliseconds = std::ceil((until - ZelAbsoluteTimeGetCurrent()) * 1000.0);
    if (!(milliseconds > 0)) return 0;
    return static_cast<int>(std::min(milliseconds, kLongestWaitMilliseconds));
}

short pollEventsOf(ZelOptionFlags events) {
    return static_cast<short>(((events & kZelDescriptorReadable) ? POLLIN : 0) |
                              ((events & kZelDescriptorWritable) ? POLLOUT : 0));
}

ZelOptionFlags readyEventsOf(short revents, ZelOptionFlags events) {
    ZelOptionFlags ready = 0;
    if ((revents & POLLIN) && (events & kZelDescriptorReadable)) ready |= kZelDescriptorReadable;
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) ready |= kZelDescriptorReadable;
    if ((revents & POLLOUT) && (events & kZelDescriptorWritable)) ready |= kZelDescriptorWritable;
    return events ? ready : 0;
}

bool wantsService(ZelRunLoopSourceRef source) {
    return source->isDescriptor && source->valid && (source->events != 0 || source->signalled);
}

/* Waits up to timeout milliseconds and calls back every ready or signalled descriptor source.
 * A source that waits for no event is left out of poll() (a negative descriptor is skipped). The
 * signals are taken before any call-back, so that one given during a call-back is for the next
 * pass. */
ZelIndex serveDescriptors(ZelRunLoopRef loop, ZelRunLoopMode mode, int timeout, Scratch &scratch) {
    std::vector<ZelRunLoopSourceRef> &polled = scratch.sources;
    std::vector<pollfd> &descriptors = scratch.descriptors;
    std::vector<bool> &signalled = scratch.signalled;
    snapshot(loop, mode, polled, wantsService);
    descriptors.clear();
    signalled.clear();
    size_t waiting = 0;
    for (ZelRunLoopSourceRef source : polled) {
        const bool polls = source->events != 0;
        descriptors.push_back({polls ? source->descriptor : -1, pollEventsOf(source->events), 0});
        signalled.push_back(source->signalled);
        waiting += polls ? 1 : 0;
    }
    for (ZelRunLoopSourceRef source : polled)
        source->signalled = false;
    int ready = 0;
    if (waiting > 0 || timeout > 0)
        ready = poll(descriptors.empty() ? nullptr : descriptors.data(),
                     static_cast<nfds_t>(descriptors.size()), timeout);
    ZelIndex handled = 0;
    for (size_t i = 0; i < descriptors.size(); i++) {
        ZelRunLoopSourceRef source = polled[i];
        if (!source->valid) continue;
        if (!served(loop, mode, source)) {
            /* Removed by an earlier call-out: it keeps its signal for whoever serves it next. */
            if (signalled[i]) source->signalled = true;
            continue;
        }
        const ZelOptionFlags events =
            ready > 0 ? readyEventsOf(descriptors[i].revents, source->events) : 0;
        if (!events && !signalled[i]) continue;
        source->callBack(source->descriptor, events, source->context.info);
        handled++;
    }
    releaseAll(polled);
    return handled;
}

/* The first date of the timer's rhythm after now: missed firings are not made up. */
ZelAbsoluteTime nextFireDate(ZelRunLoopTimerRef timer, ZelAbsoluteTime now) {
    const double missed = std::floor((now - timer->fireDate) / timer->interval) + 1.0;
    const ZelAbsoluteTime next = timer->fireDate + std::max(missed, 1.0) * timer->interval;
    return next > now ? next : next + timer->interval;
}

void fireDueTimers(ZelRunLoopRef loop, ZelRunLoopMode mode, Scratch &scratch) {
    const ModeItems *items = findMode(loop, mode);
    if ((!items || items->timers.empty()) && loop->state.common.timers.empty()) return;
    const ZelAbsoluteTime now = ZelAbsoluteTimeGetCurrent();
    std::vector<ZelRunLoopTimerRef> &due = scratch.timers;
    snapshot(loop, mode, due,
             [now](ZelRunLoopTimerRef t) { return t->valid && t->fireDate <= now; });
    std::stable_sort(due.begin(), due.end(), [](ZelRunLoopTimerRef a, ZelRunLoopTimerRef b) {
        return a->fireDate < b->fireDate;
    });
    for (ZelRunLoopTimerRef timer : due) {
        if (!timer->valid || timer->fireDate > now || !served(loop, mode, timer)) continue;
        /* Re-armed or retired before the call-out, so that a nested run cannot fire it again. */
        if (timer->interval > 0)
            timer->fireDate = nextFireDate(timer, now);
        else
            invalidate(timer);
        timer->callBack(timer, timer->info);
    }
    releaseAll(due);
}

/* One pass; true when a source was handled (timers do not count). */
bool runPass(ZelRunLoopRef loop, const Run &run, ZelAbsoluteTime deadline, Scratch &scratch) {
    ZelIndex handled = performSignalledSources(loop, run.mode, scratch);
    const bool busy = handled > 0 || run.stopped || anySignalled(loop, run.mode);
    const int timeout = busy ? 0 : millisecondsToWait(loop, run.mode, deadline);
    handled += serveDescriptors(loop, run.mode, timeout, scratch);
    fireDueTimers(loop, run.mode, scratch);
    return handled > 0;
}

/* The buffers of the innermost run, kept from run to run so that a pass allocates nothing. */
Scratch &scratchOfInnermostRun(ZelRunLoopRef loop) {
    std::vector<std::unique_ptr<Scratch>> &scratches = loop->state.scratches;
    const size_t depth = loop->state.runs.size();
    while (scratches.size() < depth)
        scratches.push_back(std::make_unique<Scratch>());
    return *scratches[depth - 1];
}

ZelRunLoopRunResult runLoop(ZelRunLoopRef loop, Run &run, ZelAbsoluteTime deadline,
                            bool returnAfterSourceHandled) {
    Scratch &scratch = scratchOfInnermostRun(loop);
    for (;;) {
        if (!hasItems(findMode(loop, run.mode)) && !hasItems(&loop->state.common))
            return kZelRunLoopRunFinished;
        const bool handled = runPass(loop, run, deadline, scratch);
        if (run.stopped) return kZelRunLoopRunStopped;
        if (handled && returnAfterSourceHandled) return kZelRunLoopRunHandledSource;
        if (ZelAbsoluteTimeGetCurrent() >= deadline) return kZelRunLoopRunTimedOut;
    }
}

/* The innermost run while it lasts: on every way out, also a throw from a pass, the references
 * its snapshots still hold go and the run is taken off the loop. */
class RunScope {
public:
    RunScope(ZelRunLoopRef loop, Run &run) : loop_(loop) { loop->state.runs.push_back(&run); }
    ~RunScope() {
        std::vector<std::unique_ptr<Scratch>> &scratches = loop_->state.scratches;
        const size_t depth = loop_->state.runs.size();
        if (depth <= scratches.size()) {
            releaseAll(scratches[depth - 1]->sources);
            releaseAll(scratches[depth - 1]->timers);
        }
        loop_->state.runs.pop_back();
    }
    RunScope(const RunScope &) = delete;
    RunScope &operator=(const RunScope &) = delete;

private:
    ZelRunLoopRef loop_;
};

/* Nothing may leave a C entry point: memory running out inside gives the function's failure
 * result, the loop's bookkeeping left as it was. */
template <typename Result, typename Body> Result guarded(Result failure, Body body) {
    try {
        return body();
    } catch (...) {
        return failure;
    }
}

/* Releases the thread's loop when the thread ends. */
struct ThreadLoop {
    ZelRunLoopRef loop = nullptr;
    ~ThreadLoop() {
        if (loop) ZelRelease(loop);
    }
};
thread_local ThreadLoop tThreadLoop;

} // namespace

ZelRunLoopRef ZelRunLoopGetCurrent(void) {
    if (!tThreadLoop.loop)
        tThreadLoop.loop = static_cast<ZelRunLoopRef>(
            const_cast<void *>(_ZelTypeCreateInstance(nullptr, ZelRunLoopGetTypeID())));
    return tThreadLoop.loop;
}

ZelRunLoopRunResult ZelRunLoopRunInMode(ZelRunLoopMode mode, ZelTimeInterval seconds,
                                        bool returnAfterSourceHandled) {
    ZEL_REQUIRE(isMode(mode) && !isCommonModes(mode), kZelRunLoopRunFinished);
    ZelRunLoopRef loop = ZelRunLoopGetCurrent();
    if (!loop) return kZelRunLoopRunFinished;
    zel::Ref<ZelRunLoopRef> hold(static_cast<ZelRunLoopRef>(const_cast<void *>(ZelRetain(loop))));
    const ZelAbsoluteTime deadline = ZelAbsoluteTimeGetCurrent() + (seconds > 0 ? seconds : 0.0);
    return guarded(kZelRunLoopRunFinished, [&] {
        Run run = {mode, false};
        const RunScope scope(loop, run);
        return runLoop(loop, run, deadline, returnAfterSourceHandled);
    });
}

void ZelRunLoopRun(void) {
    ZelRunLoopRunResult result;
    do {
        result = ZelRunLoopRunInMode(kZelRunLoopDefaultMode, 1.0e10, false);
    } while (result != kZelRunLoopRunStopped && result != kZelRunLoopRunFinished);
}

void ZelRunLoopStop(ZelRunLoopRef runLoop) {
    ZEL_REQUIRE(isLoop(runLoop));
    if (!runLoop->state.runs.empty()) runLoop->state.runs.back()->stopped = true;
}

ZelRunLoopMode ZelRunLoopCopyCurrentMode(ZelRunLoopRef runLoop) {
    ZEL_REQUIRE(isLoop(runLoop), nullptr);
    if (runLoop->state.runs.empty()) return nullptr;
    return ZelStringCreateCopy(nullptr, runLoop->state.runs.back()->mode);
}

/* ---- Sources ------------------------------------------------------------------------------ */

namespace {

ZelRunLoopSourceRef createSource(ZelAllocatorRef allocator,
                                 const ZelRunLoopSourceContext *context) {
    ZelRunLoopSourceRef source = static_cast<ZelRunLoopSourceRef>(
        const_cast<void *>(_ZelTypeCreateInstance(allocator, ZelRunLoopSourceGetTypeID())));
    if (!source) return nullptr;
    if (context) source->context = *context;
    if (source->context.retain && source->context.info)
        source->context.info = const_cast<void *>(source->context.retain(source->context.info));
    source->valid = true;
    return source;
}

} // namespace

ZelRunLoopSourceRef ZelRunLoopSourceCreate(ZelAllocatorRef allocator, ZelIndex order,
                                           const ZelRunLoopSourceContext *context) {
    ZEL_REQUIRE(context != NULL && context->version == 0 && context->perform != NULL, nullptr);
    ZelRunLoopSourceRef source = createSource(allocator, context);
    if (source) source->order = order;
    return source;
}

ZelRunLoopSourceRef ZelRunLoopSourceCreateWithDescriptor(ZelAllocatorRef allocator, int descriptor,
                                                         ZelOptionFlags events,
                                                         ZelDescriptorCallBack callBack,
                                                         const ZelRunLoopSourceContext *context) {
    ZEL_REQUIRE(descriptor >= 0 && callBack != NULL, nullptr);
    ZEL_REQUIRE(context == NULL || context->version == 0, nullptr);
    ZelRunLoopSourceRef source = createSource(allocator, context);
    if (!source) return nullptr;
    source->isDescriptor = true;
    source->descriptor = descriptor;
    source->events = events & (kZelDescriptorReadable | kZelDescriptorWritable);
    source->callBack = callBack;
    return source;
}

void ZelRunLoopSourceSignal(ZelRunLoopSourceRef source) {
    ZEL_REQUIRE(isSource(source));
    if (source->valid) source->signalled = true;
}

void ZelRunLoopSourceInvalidate(ZelRunLoopSourceRef source) {
    ZEL_REQUIRE(isSource(source));
    source->signalled = false;
    invalidate(source);
}

bool ZelRunLoopSourceIsValid(ZelRunLoopSourceRef source) {
    ZEL_REQUIRE(isSource(source), false);
    return source->valid;
}

void ZelRunLoopSourceSetDescriptorEvents(ZelRunLoopSourceRef source, ZelOptionFlags events) {
    ZEL_REQUIRE(isSource(source) && source->isDescriptor);
    source->events = events & (kZelDescriptorReadable | kZelDescriptorWritable);
}

void ZelRunLoopAddSource(ZelRunLoopRef runLoop, ZelRunLoopSourceRef source, ZelRunLoopMode mode) {
    ZEL_REQUIRE(isLoop(runLoop) && isSource(source) && isMode(mode));
    guarded(false, [&] {
        addItem(runLoop, source, mode);
        return true;
    });
}

void ZelRunLoopRemoveSource(ZelRunLoopRef runLoop, ZelRunLoopSourceRef source,
                            ZelRunLoopMode mode) {
    ZEL_REQUIRE(isLoop(runLoop) && isSource(source) && isMode(mode));
    removeItem(runLoop, findMode(runLoop, mode), source);
}

bool ZelRunLoopContainsSource(ZelRunLoopRef runLoop, ZelRunLoopSourceRef source,
                              ZelRunLoopMode mode) {
    ZEL_REQUIRE(isLoop(runLoop) && isSource(source) && isMode(mode), false);
    return served(runLoop, mode, source);
}

/* ---- Timers ------------------------------------------------------------------------------- */

ZelRunLoopTimerRef ZelRunLoopTimerCreate(ZelAllocatorRef allocator, ZelAbsoluteTime fireDate,
                                         ZelTimeInterval interval, ZelRunLoopTimerCallBack callBack,
                                         void *info) {
    ZEL_REQUIRE(callBack != NULL, nullptr);
    ZelRunLoopTimerRef timer = static_cast<ZelRunLoopTimerRef>(
        const_cast<void *>(_ZelTypeCreateInstance(allocator, ZelRunLoopTimerGetTypeID())));
    if (!timer) return nullptr;
    timer->fireDate = fireDate;
    timer->interval = interval > 0 ? interval : 0.0;
    timer->callBack = callBack;
    timer->info = info;
    timer->valid = true;
    return timer;
}

void ZelRunLoopTimerInvalidate(ZelRunLoopTimerRef timer) {
    ZEL_REQUIRE(isTimer(timer));
    invalidate(timer);
}

bool ZelRunLoopTimerIsValid(ZelRunLoopTimerRef timer) {
    ZEL_REQUIRE(isTimer(timer), false);
    return timer->valid;
}

ZelAbsoluteTime ZelRunLoopTimerGetNextFireDate(ZelRunLoopTimerRef timer) {
    ZEL_REQUIRE(isTimer(timer), 0.0);
    return timer->fireDate;
}

void ZelRunLoopAddTimer(ZelRunLoopRef runLoop, ZelRunLoopTimerRef timer, ZelRunLoopMode mode) {
    ZEL_REQUIRE(isLoop(runLoop) && isTimer(timer) && isMode(mode));
    guarded(false, [&] {
        addItem(runLoop, timer, mode);
        return true;
    });
}

void ZelRunLoopRemoveTimer(ZelRunLoopRef runLoop, ZelRunLoopTimerRef timer, ZelRunLoopMode mode) {
    ZEL_REQUIRE(isLoop(runLoop) && isTimer(timer) && isMode(mode));
    removeItem(runLoop, findMode(runLoop, mode), timer);
}

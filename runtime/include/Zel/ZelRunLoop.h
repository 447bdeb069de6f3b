/*
 * ZelRunLoop.h: run loops with modes, signalled sources, descriptor readiness and timers.
 *
 * Each thread has its own run loop, made on first use and released when the thread ends (the
 * runtime's rules for threads are in ZelBase.h). Sources, timers and streams scheduled on a loop
 * are served by that loop's thread alone.
 *
 * A run loop runs in one mode at a time and serves what is scheduled in that mode:
 *  - version-0 sources: ZelRunLoopSourceSignal marks one; the loop calls its perform on a later
 *    pass (never inside the call that signals it);
 *  - descriptor sources: the loop polls their descriptors and calls back when one is ready, or
 *    on a later pass, without waiting for the descriptor, once ZelRunLoopSourceSignal marks one;
 *  - timers: called back when their fire time has passed, then re-armed by their interval.
 */
#ifndef ZEL_RUN_LOOP_H
#define ZEL_RUN_LOOP_H

#include <Zel/ZelBase.h>

ZEL_EXTERN_C_BEGIN

typedef struct __ZelRunLoop *ZelRunLoopRef;
typedef struct __ZelRunLoopSource *ZelRunLoopSourceRef;
typedef struct __ZelRunLoopTimer *ZelRunLoopTimerRef;
/* Modes are strings compared by value. */
typedef ZelStringRef ZelRunLoopMode;

/* The mode to use when there is no reason to use another. */
ZEL_EXPORT extern const ZelRunLoopMode kZelRunLoopDefaultMode;
/* Adding to this pseudo-mode adds to every mode the loop runs in. */
ZEL_EXPORT extern const ZelRunLoopMode kZelRunLoopCommonModes;

typedef enum {
    kZelRunLoopRunFinished = 1,     /* nothing is scheduled in the mode */
    kZelRunLoopRunStopped = 2,      /* ZelRunLoopStop was called */
    kZelRunLoopRunTimedOut = 3,     /* the time given ran out */
    kZelRunLoopRunHandledSource = 4 /* a source was handled and the caller asked to return */
} ZelRunLoopRunResult;

ZEL_EXPORT ZelTypeID ZelRunLoopGetTypeID(void);
/* The calling thread's run loop (borrowed), made on first use. */
ZEL_EXPORT ZelRunLoopRef ZelRunLoopGetCurrent(void);
/* Runs the current thread's loop in mode for at most seconds (0: one pass without waiting).
 * kZelRunLoopRunFinished also when the run cannot go on for want of memory. */
ZEL_EXPORT ZelRunLoopRunResult ZelRunLoopRunInMode(ZelRunLoopMode mode, ZelTimeInterval seconds,
                                                   bool returnAfterSourceHandled);
/* Runs the default mode until stopped or until nothing is scheduled. */
ZEL_EXPORT void ZelRunLoopRun(void);
/* Makes the innermost run of the loop return after its current pass. */
ZEL_EXPORT void ZelRunLoopStop(ZelRunLoopRef runLoop);
/* A new string naming the mode the loop is running in, or NULL when it is not running. */
ZEL_EXPORT ZelRunLoopMode ZelRunLoopCopyCurrentMode(ZelRunLoopRef runLoop);

/* ---- Sources ----------------------------------------------------------------------------- */

typedef struct {
    ZelIndex version; /* 0 */
    void *info;
    const void *(*retain)(const void *info);
    void (*release)(const void *info);
    ZelStringRef (*copyDescription)(const void *info);
    bool (*equal)(const void *info1, const void *info2);
    ZelHashCode (*hash)(const void *info);
    void (*schedule)(void *info, ZelRunLoopRef runLoop, ZelRunLoopMode mode);
    void (*cancel)(void *info, ZelRunLoopRef runLoop, ZelRunLoopMode mode);
    void (*perform)(void *info);
} ZelRunLoopSourceContext;

ZEL_EXPORT ZelTypeID ZelRunLoopSourceGetTypeID(void);
/* A new version-0 source; the context is copied and its info retained through it. Sources of
 * lower order perform first within a pass. */
ZEL_EXPORT ZelRunLoopSourceRef ZelRunLoopSourceCreate(ZelAllocatorRef allocator, ZelIndex order,
                                                      const ZelRunLoopSourceContext *context);
/* Marks the source so that a run loop serving it performs it on a later pass; a descriptor
 * source is then called back on a later pass whether its descriptor is ready or not (readyEvents
 * says what it is ready for, possibly nothing), and the loop does not wait in the meantime. */
ZEL_EXPORT void ZelRunLoopSourceSignal(ZelRunLoopSourceRef source);
/* Removes the source from every loop and mode; it never performs again. */
ZEL_EXPORT void ZelRunLoopSourceInvalidate(ZelRunLoopSourceRef source);
ZEL_EXPORT bool ZelRunLoopSourceIsValid(ZelRunLoopSourceRef source);

enum { kZelDescriptorReadable = 1, kZelDescriptorWritable = 2 };
/* Called when the descriptor is ready for one of the events asked for; readyEvents says which
 * (an error or hang-up on the descriptor reports as readable). */
typedef void (*ZelDescriptorCallBack)(int descriptor, ZelOptionFlags readyEvents, void *info);
/* A new source that calls back while descriptor is ready for events (level-triggered). The
 * context's info is passed to the call-back; only version, info, retain, release and
 * copyDescription of the context are used. The descriptor is not closed by the source. */
ZEL_EXPORT ZelRunLoopSourceRef ZelRunLoopSourceCreateWithDescriptor(
    ZelAllocatorRef allocator, int descriptor, ZelOptionFlags events,
    ZelDescriptorCallBack callBack, const ZelRunLoopSourceContext *context);
/* Changes which events a descriptor source waits for (0: none for now). */
ZEL_EXPORT void ZelRunLoopSourceSetDescriptorEvents(ZelRunLoopSourceRef source,
                                                    ZelOptionFlags events);

/* The loop retains what it serves. Adding twice to one mode adds once. */
ZEL_EXPORT void ZelRunLoopAddSource(ZelRunLoopRef runLoop, ZelRunLoopSourceRef source,
                                    ZelRunLoopMode mode);
ZEL_EXPORT void ZelRunLoopRemoveSource(ZelRunLoopRef runLoop, ZelRunLoopSourceRef source,
                                       ZelRunLoopMode mode);
ZEL_EXPORT bool ZelRunLoopContainsSource(ZelRunLoopRef runLoop, ZelRunLoopSourceRef source,
                                         ZelRunLoopMode mode);

/* ---- Timers ------------------------------------------------------------------------------ */

typedef void (*ZelRunLoopTimerCallBack)(ZelRunLoopTimerRef timer, void *info);

ZEL_EXPORT ZelTypeID ZelRunLoopTimerGetTypeID(void);
/* A new timer that fires at fireDate (absolute time) and then every interval seconds (0: once).
 * info is passed as it is, not retained. */
ZEL_EXPORT ZelRunLoopTimerRef ZelRunLoopTimerCreate(ZelAllocatorRef allocator,
                                                    ZelAbsoluteTime fireDate,
                                                    ZelTimeInterval interval,
                                                    ZelRunLoopTimerCallBack callBack, void *info);
/* Removes the timer from every loop and mode; it never fires again. One-shot timers are
 * invalidated when they fire. */
ZEL_EXPORT void ZelRunLoopTimerInvalidate(ZelRunLoopTimerRef timer);
ZEL_EXPORT bool ZelRunLoopTimerIsValid(ZelRunLoopTimerRef timer);
/* The absolute time at which the timer fires next; a repeating timer moves on by whole intervals
 * past the time it fired, without making up the firings it missed. */
ZEL_EXPORT ZelAbsoluteTime ZelRunLoopTimerGetNextFireDate(ZelRunLoopTimerRef timer);
ZEL_EXPORT void ZelRunLoopAddTimer(ZelRunLoopRef runLoop, ZelRunLoopTimerRef timer,
                                   ZelRunLoopMode mode);
ZEL_EXPORT void ZelRunLoopRemoveTimer(ZelRunLoopRef runLoop, ZelRunLoopTimerRef timer,
                                      ZelRunLoopMode mode);

ZEL_EXTERN_C_END

#endif

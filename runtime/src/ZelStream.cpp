/*
 * Streams made from contexts. A stream keeps what every stream needs (status, error, properties,
 * client, where it is scheduled and the run-loop source it schedules) and leaves its bytes to the
 * context's call-backs. Read and write streams share all of that: the generic operations are
 * written once, over either kind.
 *
 * Status: not open -> open -> at end / error -> closed. Only the context decides that the bytes
 * ended (_ZelReadStreamSetAtEnd, or an end event): a read of 0 bytes says that nothing is there
 * now, not that nothing will come.
 */
#include "ZelInternal.h"

#define ZEL_FILE "runtime/src/ZelStream"

namespace {

/* A run loop and mode the stream is scheduled in; both retained. */
struct Schedule {
    // Schedules are matched on the loop by identity and on the mode by ZelEqual.
    ZelRunLoopRef loop;
    ZelRunLoopMode mode;
};

/* Allocated through the stream's allocator; usually one or two entries. */
struct ScheduleList {
    Schedule *items;
    ZelIndex count;
    ZelIndex capacity;
};

template <typename CallBack> struct Client {
    // An empty client, with events 0 and no call-back, means no one is notified.
    ZelOptionFlags events;
    CallBack callBack;
    ZelStreamClientContext context; /* info retained through it */
};

// The bookkeeping the generic functions and the dispatch fallbacks use. A context with its own
// call-backs may bypass parts of it.
template <typename CallBack> struct StreamState {
    ZelStreamStatus status;
    ZelStreamError error;
    ZelMutableDictionaryRef properties; /* made on the first property set */
    Client<CallBack> client;
    ScheduleList schedules;
    // Whenever it is set, setRunLoopSource and genericSchedule keep it added to every schedule in
    // the list.
    ZelRunLoopSourceRef source; /* retained */
};

} // namespace

struct __ZelReadStream {
    ZelRuntimeBase base;
    // A copy of the creator's context whose info createStream retained. finalizeStream releases it
    // last.
    ZelReadStreamContext context;
    StreamState<ZelReadStreamClientCallBack> state;
};

struct __ZelWriteStream {
    ZelRuntimeBase base;
    ZelWriteStreamContext context;
    StreamState<ZelWriteStreamClientCallBack> state;
};

namespace {

// A constant string that needs no allocation and lives for the whole program.
const __ZelConstantString gDataWritten = zel::constantString("ZelStreamPropertyDataWritten");

} // namespace

// The constant struct is exposed under the string reference type.
const ZelStringRef kZelStreamPropertyDataWritten = reinterpret_cast<ZelStringRef>(&gDataWritten);

/* ---- Classes ------------------------------------------------------------------------------ */

namespace {

// Runtime objects are const pointers, and this casts one to the stream struct the caller names.
template <typename Stream> Stream *mutableOf(ZelTypeRef object) {
    return static_cast<Stream *>(const_cast<void *>(object));
}

// The overload is chosen by the reference type, so each stream kind checks against its own type
// ID.
bool isStream(ZelReadStreamRef stream) { return zel::isA(stream, ZelReadStreamGetTypeID()); }
bool isStream(ZelWriteStreamRef stream) { return zel::isA(stream, ZelWriteStreamGetTypeID()); }

// Only Open, Reading and Writing count as open; NotOpen, AtEnd, Error and Closed do not.
bool isOpen(ZelStreamStatus status) {
    return status == kZelStreamStatusOpen || status == kZelStreamStatusReading ||
           status == kZelStreamStatusWriting;
}

/* ---- Schedules ---- */

ZelIndex findSchedule(const ScheduleList &list, ZelRunLoopRef loop, ZelRunLoopMode mode) {
    // A linear search, where an equal mode held in a different string object still matches.
    for (ZelIndex i = 0; i < list.count; i++)
        if (list.items[i].loop == loop && ZelEqual(list.items[i].mode, mode)) return i;
    return kZelNotFound;
}

bool appendSchedule(ZelAllocatorRef allocator, ScheduleList &list, ZelRunLoopRef loop,
                    ZelRunLoopMode mode) {
    if (list.count == list.capacity) {
        const ZelIndex capacity = list.capacity ? 2 * list.capacity : 2;
        // On failure `list.items` and its capacity are left as they were, so the existing entries
        // stay valid.
        void *items =
            ZelAllocatorReallocate(allocator, list.items, capacity * (ZelIndex)sizeof(Schedule));
        if (!items) return false;
        list.items = static_cast<Schedule *>(items);
        list.capacity = capacity;
    }
    // If the copy fails after growth, the extra capacity stays but the count does not change.
    ZelRunLoopMode copy = ZelStringCreateCopy(allocator, mode);
    if (!copy) return false;
    // An entry is written only once both the room and the mode copy exist, and it holds a retained
    // loop with the copied mode.
    list.items[list.count++] = {static_cast<ZelRunLoopRef>(const_cast<void *>(ZelRetain(loop))),
                                copy};
    return true;
}

void releaseSchedule(const Schedule &schedule) {
    ZelRelease(schedule.mode);
    ZelRelease(schedule.loop);
}

/* Forgets every schedule and takes the source out of each. */
template <typename Stream> void dropSchedules(Stream *stream) {
    // The stream's list is emptied before any run-loop call, so a call that reaches back into the
    // stream sees no schedules.
    ScheduleList list = stream->state.schedules;
    stream->state.schedules = ScheduleList{};
    for (ZelIndex i = 0; i < list.count; i++) {
        if (stream->state.source)
            ZelRunLoopRemoveSource(list.items[i].loop, stream->state.source, list.items[i].mode);
        releaseSchedule(list.items[i]);
    }
    // The list is freed with the stream's allocator, the one appendSchedule grew it with.
    ZelAllocatorDeallocate(ZelGetAllocator(stream), list.items);
}

/* ---- Clients ---- */

template <typename CallBack>
Client<CallBack> retainedClient(ZelOptionFlags events, CallBack callBack,
                                const ZelStreamClientContext *context) {
    Client<CallBack> client = {};
    // No events or no call-back gives an empty client, so passing either one unregisters.
    if (events == 0 || callBack == nullptr) return client;
    client.events = events;
    client.callBack = callBack;
    if (context) client.context = *context;
    // The info is retained once here. replaceClient releases it when this client is later
    // replaced.
    if (client.context.retain && client.context.info)
        client.context.info = const_cast<void *>(client.context.retain(client.context.info));
    return client;
}

/* The new client is in place before the old info goes, so that a release that reaches back
 * into the stream finds it consistent (and the same info passed again stays alive). */
template <typename Stream, typename CallBack>
void replaceClient(Stream *stream, const Client<CallBack> &client) {
    const Client<CallBack> old = stream->state.client;
    stream->state.client = client;
    if (old.context.release && old.context.info) old.context.release(old.context.info);
}

template <typename Stream> void clearClient(Stream *stream) {
    // The empty client takes the old one's place, and the old info is released.
    replaceClient(stream, decltype(stream->state.client){});
}

/* ---- Generic operations ---- */

template <typename Stream> bool genericOpen(Stream *stream) {
    // Only a stream that is not yet open can open, so a second open returns false.
    if (stream->state.status != kZelStreamStatusNotOpen) return false;
    stream->state.status = kZelStreamStatusOpen;
    return true;
}

template <typename Stream> void setRunLoopSource(Stream *stream, ZelRunLoopSourceRef source) {
    ZelRunLoopSourceRef old = stream->state.source;
    // Setting the same source again changes nothing, which avoids releasing it and re-adding it.
    if (source == old) return;
    if (source) ZelRetain(source);
    stream->state.source = source;
    const ScheduleList &list = stream->state.schedules;
    // The source is moved within each schedule. With two schedules, the old source leaves both and
    // the new one joins both.
    for (ZelIndex i = 0; i < list.count; i++) {
        if (old) ZelRunLoopRemoveSource(list.items[i].loop, old, list.items[i].mode);
        if (source) ZelRunLoopAddSource(list.items[i].loop, source, list.items[i].mode);
    }
    // The old source is released only after it has left every loop.
    if (old) ZelRelease(old);
}

/* Leaves every run loop and lets the source and the client go; the source never performs again. */
template <typename Stream> void detach(Stream *stream) {
    if (stream->state.source) ZelRunLoopSourceInvalidate(stream->state.source);
    // The source leaves the loops while it is still set. The call after this finds an empty list,
    // so it only releases the source.
    dropSchedules(stream);
    setRunLoopSource(stream, nullptr);
    clearClient(stream);
}

template <typename Stream> void genericClose(Stream *stream) {
    if (stream->state.status == kZelStreamStatusClosed) return;
    // The status becomes Closed before detach, so anything that detach's releases trigger sees the
    // stream closed. A second close returns early.
    stream->state.status = kZelStreamStatusClosed;
    detach(stream);
}

template <typename Stream> ZelTypeRef genericCopyProperty(Stream *stream, ZelStringRef name) {
    if (!stream->state.properties) return nullptr;
    ZelTypeRef value = ZelDictionaryGetValue(stream->state.properties, name);
    // The caller gets a retained value, or NULL when the property is absent.
    return value ? ZelRetain(value) : nullptr;
}

/* A NULL value removes the property. */
template <typename Stream>
bool genericSetProperty(Stream *stream, ZelStringRef name, ZelTypeRef value) {
    if (!value) {
        if (stream->state.properties) ZelDictionaryRemoveValue(stream->state.properties, name);
        return true;
    }
    if (!stream->state.properties) {
        // The dictionary is made lazily, with copied-string keys and retained runtime-object
        // values.
        stream->state.properties = ZelDictionaryCreateMutable(ZelGetAllocator(stream), 0,
                                                              &kZelCopyStringDictionaryKeyCallBacks,
                                                              &kZelTypeDictionaryValueCallBacks);
        if (!stream->state.properties) return false;
    }
    return ZelDictionarySetValue(stream->state.properties, name, value);
}

template <typename Stream>
void genericSchedule(Stream *stream, ZelRunLoopRef loop, ZelRunLoopMode mode) {
    ScheduleList &list = stream->state.schedules;
    // A repeated loop and mode pair is ignored, and a failed append is dropped silently.
    if (findSchedule(list, loop, mode) != kZelNotFound) return;
    if (!appendSchedule(ZelGetAllocator(stream), list, loop, mode)) return;
    // With no source yet, the schedule is only recorded, and setRunLoopSource adds the source to
    // it later.
    if (stream->state.source) ZelRunLoopAddSource(loop, stream->state.source, mode);
}

template <typename Stream>
void genericUnschedule(Stream *stream, ZelRunLoopRef loop, ZelRunLoopMode mode) {
    ScheduleList &list = stream->state.schedules;
    const ZelIndex index = findSchedule(list, loop, mode);
    if (index == kZelNotFound) return;
    const Schedule schedule = list.items[index];
    // A swap-remove where the last entry fills the gap, so [A, B, C] without A becomes [C, B].
    list.items[index] = list.items[--list.count];
    if (stream->state.source) ZelRunLoopRemoveSource(loop, stream->state.source, mode);
    releaseSchedule(schedule);
}

template <typename Stream> void setError(Stream *stream, ZelStreamError error) {
    // A closed stream stays closed. Any other status, even NotOpen, becomes Error.
    if (stream->state.status == kZelStreamStatusClosed) return;
    stream->state.status = kZelStreamStatusError;
    stream->state.error = error;
}

/* The stream and the client's info outlive the call-back, whatever the client does in it. */
template <typename Stream> void notifyClient(Stream *stream, ZelStreamEventType event) {
    // An end event moves only an open stream to AtEnd, and an error event marks any stream that is
    // not closed.
    if (event == kZelStreamEventEndEncountered && isOpen(stream->state.status))
        stream->state.status = kZelStreamStatusAtEnd;
    if (event == kZelStreamEventErrorOccurred && stream->state.status != kZelStreamStatusClosed)
        stream->state.status = kZelStreamStatusError;
    // The client is copied, so a call-back that replaces the client does not change the call-back
    // or info in use. Events the client did not ask for are dropped.
    const auto client = stream->state.client;
    if (!client.callBack || !(client.events & event)) return;
    zel::Ref<Stream *> hold(static_cast<Stream *>(const_cast<void *>(ZelRetain(stream))));
    void *info = client.context.info;
    if (client.context.retain && info) info = const_cast<void *>(client.context.retain(info));
    client.callBack(stream, event, info);
    if (client.context.release && info) client.context.release(info);
}

/* ---- Dispatch to the context ---- */

template <typename Stream> ZelStreamStatus statusOf(Stream *stream) {
    // The context's getStatus, when present, overrides the recorded status.
    return stream->context.getStatus ? stream->context.getStatus(stream, stream->context.info)
                                     : stream->state.status;
}

template <typename Stream> bool openStream(Stream *stream) {
    // The recorded status is checked even when the context has its own open.
    if (stream->state.status != kZelStreamStatusNotOpen) return false;
    const bool opened = stream->context.open ? stream->context.open(stream, stream->context.info)
                                             : genericOpen(stream);
    // A context open that succeeded but left the status alone still moves the stream to Open.
    if (opened && stream->state.status == kZelStreamStatusNotOpen)
        stream->state.status = kZelStreamStatusOpen;
    return opened;
}

/* The context's close, then whatever of the generic close it left undone. */
template <typename Stream> void closeStream(Stream *stream) {
    if (stream->state.status == kZelStreamStatusClosed) return;
    // The hold keeps the stream alive through the context's close and detach, even if releasing
    // the client's info or the source drops its other references.
    zel::Ref<Stream *> hold(static_cast<Stream *>(const_cast<void *>(ZelRetain(stream))));
    if (stream->context.close) stream->context.close(stream, stream->context.info);
    genericClose(stream);
}

template <typename Stream> ZelStreamError errorOf(Stream *stream) {
    // The context's copyError, when present, replaces the recorded error.
    return stream->context.copyError ? stream->context.copyError(stream, stream->context.info)
                                     : stream->state.error;
}

template <typename Stream> ZelTypeRef copyProperty(Stream *stream, ZelStringRef name) {
    // When the context supplies copyProperty, it is used instead of the generic dictionary.
    return stream->context.copyProperty
               ? stream->context.copyProperty(stream, name, stream->context.info)
               : genericCopyProperty(stream, name);
}

template <typename Stream> bool setProperty(Stream *stream, ZelStringRef name, ZelTypeRef value) {
    // When the context supplies setProperty, it is used instead of the generic dictionary.
    return stream->context.setProperty
               ? stream->context.setProperty(stream, name, value, stream->context.info)
               : genericSetProperty(stream, name, value);
}

template <typename Stream, typename CallBack>
bool setClient(Stream *stream, ZelOptionFlags events, CallBack callBack,
               const ZelStreamClientContext *context) {
    // When the context supplies setClient, it takes over entirely and nothing is recorded in the
    // stream's state.
    if (stream->context.setClient)
        return stream->context.setClient(stream, events, callBack, context, stream->context.info);
    replaceClient(stream, retainedClient(events, callBack, context));
    return true;
}

/* A closed stream has nothing more to report: it is scheduled nowhere. */
template <typename Stream> void schedule(Stream *stream, ZelRunLoopRef loop, ZelRunLoopMode mode) {
    if (stream->state.status == kZelStreamStatusClosed) return;
    if (stream->context.schedule)
        stream->context.schedule(stream, loop, mode, stream->context.info);
    else
        genericSchedule(stream, loop, mode);
}

template <typename Stream>
void unschedule(Stream *stream, ZelRunLoopRef loop, ZelRunLoopMode mode) {
    // Closed is not checked here: after a close the list is empty, so the generic unschedule finds
    // nothing.
    if (stream->context.unschedule)
        stream->context.unschedule(stream, loop, mode, stream->context.info);
    else
        genericUnschedule(stream, loop, mode);
}

/* ---- Life cycle ---- */

template <typename Stream, typename Context>
Stream *createStream(ZelAllocatorRef allocator, ZelTypeID typeID, const Context *context) {
    Stream *stream = mutableOf<Stream>(_ZelTypeCreateInstance(allocator, typeID));
    if (!stream) return nullptr;
    // The whole context is copied, and the info is retained only when both a retain call-back and
    // an info are present.
    stream->context = *context;
    if (context->retain && context->info)
        stream->context.info = const_cast<void *>(context->retain(context->info));
    return stream;
}

/* The last release of a stream that is still open closes it, through its context, so that the
 * context lets go of its descriptor, source or peer as on any close. The stream is past its last
 * reference: the context's close must not retain it. */
template <typename Stream> void finalizeStream(ZelTypeRef object) {
    Stream *stream = mutableOf<Stream>(object);
    if (stream->state.status != kZelStreamStatusClosed && stream->context.close)
        stream->context.close(stream, stream->context.info);
    // The status is Closed before detach, as in genericClose.
    stream->state.status = kZelStreamStatusClosed;
    detach(stream);
    if (stream->state.properties) ZelRelease(stream->state.properties);
    // The info goes last, after the context's close that may still use it.
    if (stream->context.release && stream->context.info)
        stream->context.release(stream->context.info);
}

// Only finalize is supplied.
const ZelRuntimeClass gReadStreamClass = {0,
                                          "ZelReadStream",
                                          sizeof(__ZelReadStream),
                                          nullptr,
                                          finalizeStream<__ZelReadStream>,
                                          nullptr,
                                          nullptr,
                                          nullptr};
const ZelRuntimeClass gWriteStreamClass = {0,
                                           "ZelWriteStream",
                                           sizeof(__ZelWriteStream),
                                           nullptr,
                                           finalizeStream<__ZelWriteStream>,
                                           nullptr,
                                           nullptr,
                                           nullptr};

bool isLoopAndMode(ZelRunLoopRef loop, ZelRunLoopMode mode) {
    return zel::isA(loop, ZelRunLoopGetTypeID()) && zel::isA(mode, kZelStringTypeID);
}

} // namespace

ZelTypeID ZelReadStreamGetTypeID(void) {
    // The class is registered on the first call. A function-local static is initialized once even
    // across threads.
    static const ZelTypeID id = _ZelTypeRegisterClass(&gReadStreamClass);
    return id;
}

ZelTypeID ZelWriteStreamGetTypeID(void) {
    static const ZelTypeID id = _ZelTypeRegisterClass(&gWriteStreamClass);
    return id;
}

/* ---- Creation ----------------------------------------------------------------------------- */

ZelReadStreamRef _ZelReadStreamCreateWithContext(ZelAllocatorRef allocator,
                                                 const ZelReadStreamContext *context) {
    // Only context version 0 is accepted.
    ZEL_REQUIRE(context != NULL && context->version == 0, nullptr);
    return createStream<__ZelReadStream>(allocator, ZelReadStreamGetTypeID(), context);
}

ZelWriteStreamRef _ZelWriteStreamCreateWithContext(ZelAllocatorRef allocator,
                                                   const ZelWriteStreamContext *context) {
    ZEL_REQUIRE(context != NULL && context->version == 0, nullptr);
    return createStream<__ZelWriteStream>(allocator, ZelWriteStreamGetTypeID(), context);
}

/* ---- Generic operations ------------------------------------------------------------------- */

void _ZelReadStreamGenericClose(ZelReadStreamRef stream, void *) {
    // This calls genericClose, not closeStream, so a context that uses this as its close does not
    // call itself.
    ZEL_REQUIRE(isStream(stream));
    genericClose(stream);
}

ZelStreamError _ZelReadStreamGenericCopyError(ZelReadStreamRef stream, void *) {
    ZEL_REQUIRE(isStream(stream), ZelStreamError{});
    return stream->state.error;
}

ZelTypeRef _ZelReadStreamGenericCopyProperty(ZelReadStreamRef stream, ZelStringRef propertyName,
                                             void *) {
    ZEL_REQUIRE(isStream(stream) && propertyName != NULL, nullptr);
    return genericCopyProperty(stream, propertyName);
}

ZelStreamStatus _ZelReadStreamGenericGetStatus(ZelReadStreamRef stream, void *) {
    // This reads the recorded status, so a context can use it as its getStatus.
    ZEL_REQUIRE(isStream(stream), kZelStreamStatusError);
    return stream->state.status;
}

bool _ZelReadStreamGenericOpen(ZelReadStreamRef stream, void *) {
    // Used as a context's open, it sets Open, and openStream then leaves the status alone.
    ZEL_REQUIRE(isStream(stream), false);
    return genericOpen(stream);
}

void _ZelReadStreamGenericSchedule(ZelReadStreamRef stream, ZelRunLoopRef runLoop,
                                   ZelRunLoopMode mode, void *) {
    ZEL_REQUIRE(isStream(stream) && isLoopAndMode(runLoop, mode));
    genericSchedule(stream, runLoop, mode);
}

bool _ZelReadStreamGenericSetClient(ZelReadStreamRef stream, ZelOptionFlags events,
                                    ZelReadStreamClientCallBack callBack,
                                    const ZelStreamClientContext *clientContext, void *) {
    ZEL_REQUIRE(isStream(stream), false);
    // Generic client bookkeeping for a context that keeps the default behavior.
    replaceClient(stream, retainedClient(events, callBack, clientContext));
    return true;
}

bool _ZelReadStreamGenericSetProperty(ZelReadStreamRef stream, ZelStringRef propertyName,
                                      ZelTypeRef value, void *) {
    ZEL_REQUIRE(isStream(stream) && propertyName != NULL, false);
    return genericSetProperty(stream, propertyName, value);
}

void _ZelReadStreamGenericUnschedule(ZelReadStreamRef stream, ZelRunLoopRef runLoop,
                                     ZelRunLoopMode mode, void *) {
    ZEL_REQUIRE(isStream(stream) && isLoopAndMode(runLoop, mode));
    genericUnschedule(stream, runLoop, mode);
}

void _ZelWriteStreamGenericClose(ZelWriteStreamRef stream, void *) {
    ZEL_REQUIRE(isStream(stream));
    genericClose(stream);
}

ZelStreamError _ZelWriteStreamGenericCopyError(ZelWriteStreamRef stream, void *) {
    ZEL_REQUIRE(isStream(stream), ZelStreamError{});
    return stream->state.error;
}

ZelTypeRef _ZelWriteStreamGenericCopyProperty(ZelWriteStreamRef stream, ZelStringRef propertyName,
                                              void *) {
    ZEL_REQUIRE(isStream(stream) && propertyName != NULL, nullptr);
    return genericCopyProperty(stream, propertyName);
}

ZelStreamStatus _ZelWriteStreamGenericGetStatus(ZelWriteStreamRef stream, void *) {
    ZEL_REQUIRE(isStream(stream), kZelStreamStatusError);
    return stream->state.status;
}

bool _ZelWriteStreamGenericOpen(ZelWriteStreamRef stream, void *) {
    ZEL_REQUIRE(isStream(stream), false);
    return genericOpen(stream);
}

void _ZelWriteStreamGenericSchedule(ZelWriteStreamRef stream, ZelRunLoopRef runLoop,
                                    ZelRunLoopMode mode, void *) {
    ZEL_REQUIRE(isStream(stream) && isLoopAndMode(runLoop, mode));
    genericSchedule(stream, runLoop, mode);
}

bool _ZelWriteStreamGenericSetClient(ZelWriteStreamRef stream, ZelOptionFlags events,
                                     ZelWriteStreamClientCallBack callBack,
                                     const ZelStreamClientContext *clientContext, void *) {
    ZEL_REQUIRE(isStream(stream), false);
    replaceClient(stream, retainedClient(events, callBack, clientContext));
    return true;
}

bool _ZelWriteStreamGenericSetProperty(ZelWriteStreamRef stream, ZelStringRef propertyName,
                                       ZelTypeRef value, void *) {
    ZEL_REQUIRE(isStream(stream) && propertyName != NULL, false);
    return genericSetProperty(stream, propertyName, value);
}

void _ZelWriteStreamGenericUnschedule(ZelWriteStreamRef stream, ZelRunLoopRef runLoop,
                                      ZelRunLoopMode mode, void *) {
    ZEL_REQUIRE(isStream(stream) && isLoopAndMode(runLoop, mode));
    genericUnschedule(stream, runLoop, mode);
}

/* ---- For implementations ------------------------------------------------------------------ */

void _ZelReadStreamSetRunLoopSource(ZelReadStreamRef stream, ZelRunLoopSourceRef source) {
    ZEL_REQUIRE(isStream(stream) &&
                (source == NULL || zel::isA(source, ZelRunLoopSourceGetTypeID())));
    // Implementations install the source they signal, and it joins every schedule the stream
    // already has.
    setRunLoopSource(stream, source);
}

void _ZelWriteStreamSetRunLoopSource(ZelWriteStreamRef stream, ZelRunLoopSourceRef source) {
    ZEL_REQUIRE(isStream(stream) &&
                (source == NULL || zel::isA(source, ZelRunLoopSourceGetTypeID())));
    setRunLoopSource(stream, source);
}

void _ZelReadStreamNotifyClient(ZelReadStreamRef stream, ZelStreamEventType event) {
    ZEL_REQUIRE(isStream(stream));
    // Implementations report events here, and the status changes before the client hears of them.
    notifyClient(stream, event);
}

void _ZelWriteStreamNotifyClient(ZelWriteStreamRef stream, ZelStreamEventType event) {
    ZEL_REQUIRE(isStream(stream));
    notifyClient(stream, event);
}

void _ZelReadStreamSetError(ZelReadStreamRef stream, ZelStreamError error) {
    ZEL_REQUIRE(isStream(stream));
    setError(stream, error);
}

void _ZelReadStreamSetAtEnd(ZelReadStreamRef stream) {
    ZEL_REQUIRE(isStream(stream));
    // Only an open stream reaches AtEnd; an error or a close is kept.
    if (isOpen(stream->state.status)) stream->state.status = kZelStreamStatusAtEnd;
}

void _ZelWriteStreamSetError(ZelWriteStreamRef stream, ZelStreamError error) {
    ZEL_REQUIRE(isStream(stream));
    setError(stream, error);
}

/* ---- Read streams ------------------------------------------------------------------------- */

bool ZelReadStreamOpen(ZelReadStreamRef stream) {
    ZEL_REQUIRE(isStream(stream), false);
    return openStream(stream);
}

void ZelReadStreamClose(ZelReadStreamRef stream) {
    ZEL_REQUIRE(isStream(stream));
    closeStream(stream);
}

ZelStreamStatus ZelReadStreamGetStatus(ZelReadStreamRef stream) {
    ZEL_REQUIRE(isStream(stream), kZelStreamStatusError);
    return statusOf(stream);
}

ZelStreamError ZelReadStreamGetError(ZelReadStreamRef stream) {
    ZEL_REQUIRE(isStream(stream), ZelStreamError{});
    return errorOf(stream);
}

ZelIndex ZelReadStreamRead(ZelReadStreamRef stream, uint8_t *buffer, ZelIndex bufferLength) {
    ZEL_REQUIRE(isStream(stream), -1);
    ZEL_REQUIRE(bufferLength >= 0 && (buffer != NULL || bufferLength == 0), -1);
    const ZelStreamStatus status = statusOf(stream);
    // At end a read gives 0. A stream that is not open, whether NotOpen, Error or Closed, gives
    // -1. A stream with no read call-back gives 0.
    if (status == kZelStreamStatusAtEnd) return 0;
    if (!isOpen(status)) return -1;
    if (!stream->context.read) return 0;
    return stream->context.read(stream, buffer, bufferLength, stream->context.info);
}

const uint8_t *ZelReadStreamGetBuffer(ZelReadStreamRef stream, ZelIndex maxBytesToRead,
                                      ZelIndex *numBytesRead) {
    ZEL_REQUIRE(isStream(stream) && maxBytesToRead >= 0, nullptr);
    const ZelStreamStatus status = statusOf(stream);
    // A NULL result with 0 bytes means no buffer is offered; -1 means the stream is neither open
    // nor at end.
    if (stream->context.getBuffer && isOpen(status))
        return stream->context.getBuffer(stream, maxBytesToRead, numBytesRead,
                                         stream->context.info);
    if (numBytesRead) *numBytesRead = isOpen(status) || status == kZelStreamStatusAtEnd ? 0 : -1;
    return nullptr;
}

bool ZelReadStreamHasBytesAvailable(ZelReadStreamRef stream) {
    ZEL_REQUIRE(isStream(stream), false);
    if (!isOpen(statusOf(stream))) return false;
    /* Without a way to tell, a stream that reads may have bytes: a read says 0 if not. */
    if (!stream->context.hasBytesAvailable) return stream->context.read != nullptr;
    return stream->context.hasBytesAvailable(stream, stream->context.info);
}

ZelTypeRef ZelReadStreamCopyProperty(ZelReadStreamRef stream, ZelStringRef propertyName) {
    ZEL_REQUIRE(isStream(stream) && propertyName != NULL, nullptr);
    return copyProperty(stream, propertyName);
}

bool ZelReadStreamSetProperty(ZelReadStreamRef stream, ZelStringRef propertyName,
                              ZelTypeRef value) {
    ZEL_REQUIRE(isStream(stream) && propertyName != NULL, false);
    return setProperty(stream, propertyName, value);
}

bool ZelReadStreamSetClient(ZelReadStreamRef stream, ZelOptionFlags events,
                            ZelReadStreamClientCallBack callBack,
                            const ZelStreamClientContext *clientContext) {
    ZEL_REQUIRE(isStream(stream), false);
    return setClient(stream, events, callBack, clientContext);
}

void ZelReadStreamScheduleWithRunLoop(ZelReadStreamRef stream, ZelRunLoopRef runLoop,
                                      ZelRunLoopMode mode) {
    ZEL_REQUIRE(isStream(stream) && isLoopAndMode(runLoop, mode));
    schedule(stream, runLoop, mode);
}

void ZelReadStreamUnscheduleFromRunLoop(ZelReadStreamRef stream, ZelRunLoopRef runLoop,
                                        ZelRunLoopMode mode) {
    ZEL_REQUIRE(isStream(stream) && isLoopAndMode(runLoop, mode));
    unschedule(stream, runLoop, mode);
}

/* ---- Write streams ------------------------------------------------------------------------ */

bool ZelWriteStreamOpen(ZelWriteStreamRef stream) {
    ZEL_REQUIRE(isStream(stream), false);
    return openStream(stream);
}

void ZelWriteStreamClose(ZelWriteStreamRef stream) {
    ZEL_REQUIRE(isStream(stream));
    closeStream(stream);
}

ZelStreamStatus ZelWriteStreamGetStatus(ZelWriteStreamRef stream) {
    ZEL_REQUIRE(isStream(stream), kZelStreamStatusError);
    return statusOf(stream);
}

ZelStreamError ZelWriteStreamGetError(ZelWriteStreamRef stream) {
    ZEL_REQUIRE(isStream(stream), ZelStreamError{});
    return errorOf(stream);
}

ZelIndex ZelWriteStreamWrite(ZelWriteStreamRef stream, const uint8_t *buffer,
                             ZelIndex bufferLength) {
    ZEL_REQUIRE(isStream(stream), -1);
    ZEL_REQUIRE(bufferLength >= 0 && (buffer != NULL || bufferLength == 0), -1);
    // Writing to a stream that is not open gives -1, and a stream without a write call-back
    // accepts 0 bytes.
    if (!isOpen(statusOf(stream))) return -1;
    if (!stream->context.write) return 0;
    return stream->context.write(stream, buffer, bufferLength, stream->context.info);
}

bool ZelWriteStreamCanAcceptBytes(ZelWriteStreamRef stream) {
    ZEL_REQUIRE(isStream(stream), false);
    if (!isOpen(statusOf(stream))) return false;
    // Without canAcceptBytes, a stream that can write is reported ready, the same rule
    // ZelReadStreamHasBytesAvailable uses.
    if (!stream->context.canAcceptBytes) return stream->context.write != nullptr;
    return stream->context.canAcceptBytes(stream, stream->context.info);
}

ZelTypeRef ZelWriteStreamCopyProperty(ZelWriteStreamRef stream, ZelStringRef propertyName) {
    ZEL_REQUIRE(isStream(stream) && propertyName != NULL, nullptr);
    // The caller owns the returned value, which is retained.
    return copyProperty(stream, propertyName);
}

bool ZelWriteStreamSetProperty(ZelWriteStreamRef stream, ZelStringRef propertyName,
                               ZelTypeRef value) {
    ZEL_REQUIRE(isStream(stream) && propertyName != NULL, false);
    return setProperty(stream, propertyName, value);
}

bool ZelWriteStreamSetClient(ZelWriteStreamRef stream, ZelOptionFlags events,
                             ZelWriteStreamClientCallBack callBack,
                             const ZelStreamClientContext *clientContext) {
    ZEL_REQUIRE(isStream(stream), false);
    return setClient(stream, events, callBack, clientContext);
}

void ZelWriteStreamScheduleWithRunLoop(ZelWriteStreamRef stream, ZelRunLoopRef runLoop,
                                       ZelRunLoopMode mode) {
    ZEL_REQUIRE(isStream(stream) && isLoopAndMode(runLoop, mode));
    // Closed write streams are scheduled nowhere, as with read streams.
    schedule(stream, runLoop, mode);
}

void ZelWriteStreamUnscheduleFromRunLoop(ZelWriteStreamRef stream, ZelRunLoopRef runLoop,
                                         ZelRunLoopMode mode) {
    ZEL_REQUIRE(isStream(stream) && isLoopAndMode(runLoop, mode));
    unschedule(stream, runLoop, mode);
}

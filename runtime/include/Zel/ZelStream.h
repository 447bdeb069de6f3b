/*
 * ZelStream.h: read and write streams driven by run loops.
 *
 * A stream is made from a context, a table of call-backs that supplies its bytes. Whatever the
 * context leaves to the runtime (status, errors, properties, the client, scheduling) is done by
 * the generic operations _Zel...StreamGeneric..., which a context may name in its slots.
 *
 * Events reach a client only through _Zel...StreamNotifyClient, which implementations call from
 * run-loop call-backs (a source's perform, a descriptor's readiness): a client is therefore
 * called back only from the run loop on which it scheduled the stream, never from inside a read
 * or write it made itself.
 *
 * Who keeps whom alive. One rule holds for every stream, the runtime's and those that libraries
 * build on it, and for every object that makes itself a stream's client:
 *  1. A stream lives as long as its owners hold it; scheduling does not keep it alive. A run loop
 *     retains the stream's run-loop source, and the source refers to the stream (or to the
 *     context's info) without retaining it.
 *  2. The last release of a stream that is not closed closes it: the context's close runs (and
 *     must not retain the stream then), the stream leaves every run loop, its source is
 *     invalidated and its client cleared. A scheduled stream released without being closed thus
 *     leaks nothing and calls no one again.
 *  3. A client's info is retained through the client context while the client is set, and
 *     released when the client is cleared or replaced, when the stream closes and when it is
 *     finalized.
 *  4. Whoever calls a client holds itself and the client's info until the call returns: a client
 *     may close or release the stream, or clear itself, in any of its events.
 *  5. An object that makes itself the client of a stream it keeps (a connection over its
 *     streams) forms a cycle through rule 3. Its Close function clears the client and closes the
 *     stream; the object's owner calls it before the last release.
 */
#ifndef ZEL_STREAM_H
#define ZEL_STREAM_H

#include <Zel/ZelRunLoop.h>

ZEL_EXTERN_C_BEGIN

typedef struct __ZelReadStream *ZelReadStreamRef;
typedef struct __ZelWriteStream *ZelWriteStreamRef;

typedef enum {
    kZelStreamStatusNotOpen = 0,
    kZelStreamStatusOpening = 1,
    kZelStreamStatusOpen = 2,
    kZelStreamStatusReading = 3,
    kZelStreamStatusWriting = 4,
    kZelStreamStatusAtEnd = 5,
    kZelStreamStatusClosed = 6,
    kZelStreamStatusError = 7
} ZelStreamStatus;

typedef enum {
    kZelStreamEventNone = 0,
    kZelStreamEventOpenCompleted = 1,
    kZelStreamEventHasBytesAvailable = 2,
    kZelStreamEventCanAcceptBytes = 4,
    kZelStreamEventErrorOccurred = 8,
    kZelStreamEventEndEncountered = 16
} ZelStreamEventType;

enum { kZelStreamErrorDomainPOSIX = 1 };
typedef struct {
    ZelIndex domain; /* 0: no error */
    int32_t error;   /* errno for kZelStreamErrorDomainPOSIX */
} ZelStreamError;

typedef struct {
    ZelIndex version; /* 0 */
    void *info;
    const void *(*retain)(const void *info);
    void (*release)(const void *info);
    ZelStringRef (*copyDescription)(const void *info);
} ZelStreamClientContext;

typedef void (*ZelReadStreamClientCallBack)(ZelReadStreamRef stream, ZelStreamEventType event,
                                            void *info);
typedef void (*ZelWriteStreamClientCallBack)(ZelWriteStreamRef stream, ZelStreamEventType event,
                                             void *info);

/* ---- Contexts: how a stream gets and takes its bytes ------------------------------------ */

typedef struct {
    ZelIndex version; /* 0 */
    void *info;
    const void *(*retain)(const void *info);
    void (*release)(const void *info);
    ZelStringRef (*copyDescription)(const void *info);
    void (*close)(ZelReadStreamRef stream, void *info);
    ZelStreamError (*copyError)(ZelReadStreamRef stream, void *info);
    ZelTypeRef (*copyProperty)(ZelReadStreamRef stream, ZelStringRef propertyName, void *info);
    const uint8_t *(*getBuffer)(ZelReadStreamRef stream, ZelIndex maxBytesToRead,
                                ZelIndex *numBytesRead, void *info);
    ZelStreamStatus (*getStatus)(ZelReadStreamRef stream, void *info);
    bool (*hasBytesAvailable)(ZelReadStreamRef stream, void *info);
    bool (*open)(ZelReadStreamRef stream, void *info);
    ZelIndex (*read)(ZelReadStreamRef stream, uint8_t *buffer, ZelIndex bufferLength, void *info);
    void (*schedule)(ZelReadStreamRef stream, ZelRunLoopRef runLoop, ZelRunLoopMode mode,
                     void *info);
    bool (*setClient)(ZelReadStreamRef stream, ZelOptionFlags events,
                      ZelReadStreamClientCallBack callBack,
                      const ZelStreamClientContext *clientContext, void *info);
    bool (*setProperty)(ZelReadStreamRef stream, ZelStringRef propertyName, ZelTypeRef value,
                        void *info);
    void (*unschedule)(ZelReadStreamRef stream, ZelRunLoopRef runLoop, ZelRunLoopMode mode,
                       void *info);
} ZelReadStreamContext;

typedef struct {
    ZelIndex version; /* 0 */
    void *info;
    const void *(*retain)(const void *info);
    void (*release)(const void *info);
    ZelStringRef (*copyDescription)(const void *info);
    bool (*canAcceptBytes)(ZelWriteStreamRef stream, void *info);
    void (*close)(ZelWriteStreamRef stream, void *info);
    ZelStreamError (*copyError)(ZelWriteStreamRef stream, void *info);
    ZelTypeRef (*copyProperty)(ZelWriteStreamRef stream, ZelStringRef propertyName, void *info);
    ZelStreamStatus (*getStatus)(ZelWriteStreamRef stream, void *info);
    bool (*open)(ZelWriteStreamRef stream, void *info);
    void (*schedule)(ZelWriteStreamRef stream, ZelRunLoopRef runLoop, ZelRunLoopMode mode,
                     void *info);
    bool (*setClient)(ZelWriteStreamRef stream, ZelOptionFlags events,
                      ZelWriteStreamClientCallBack callBack,
                      const ZelStreamClientContext *clientContext, void *info);
    bool (*setProperty)(ZelWriteStreamRef stream, ZelStringRef propertyName, ZelTypeRef value,
                        void *info);
    void (*unschedule)(ZelWriteStreamRef stream, ZelRunLoopRef runLoop, ZelRunLoopMode mode,
                       void *info);
    ZelIndex (*write)(ZelWriteStreamRef stream, const uint8_t *buffer, ZelIndex bufferLength,
                      void *info);
} ZelWriteStreamContext;

/* A new stream over context (copied; its info retained through it). A NULL slot behaves like
 * the generic operation, except read/write/getBuffer, which then supply nothing. */
ZEL_EXPORT ZelReadStreamRef _ZelReadStreamCreateWithContext(ZelAllocatorRef allocator,
                                                            const ZelReadStreamContext *context);
ZEL_EXPORT ZelWriteStreamRef _ZelWriteStreamCreateWithContext(ZelAllocatorRef allocator,
                                                              const ZelWriteStreamContext *context);

/* Generic operations; info is ignored. Open moves the status to open; close invalidates the
 * stream's run-loop source, clears the client and moves the status to closed;
 * properties are kept in a dictionary; scheduling adds the source set by _Zel...SetRunLoopSource
 * (if any) to the run loop and mode. */
ZEL_EXPORT void _ZelReadStreamGenericClose(ZelReadStreamRef stream, void *info);
ZEL_EXPORT ZelStreamError _ZelReadStreamGenericCopyError(ZelReadStreamRef stream, void *info);
ZEL_EXPORT ZelTypeRef _ZelReadStreamGenericCopyProperty(ZelReadStreamRef stream,
                                                        ZelStringRef propertyName, void *info);
ZEL_EXPORT ZelStreamStatus _ZelReadStreamGenericGetStatus(ZelReadStreamRef stream, void *info);
ZEL_EXPORT bool _ZelReadStreamGenericOpen(ZelReadStreamRef stream, void *info);
ZEL_EXPORT void _ZelReadStreamGenericSchedule(ZelReadStreamRef stream, ZelRunLoopRef runLoop,
                                              ZelRunLoopMode mode, void *info);
ZEL_EXPORT bool _ZelReadStreamGenericSetClient(ZelReadStreamRef stream, ZelOptionFlags events,
                                               ZelReadStreamClientCallBack callBack,
                                               const ZelStreamClientContext *clientContext,
                                               void *info);
ZEL_EXPORT bool _ZelReadStreamGenericSetProperty(ZelReadStreamRef stream, ZelStringRef propertyName,
                                                 ZelTypeRef value, void *info);
ZEL_EXPORT void _ZelReadStreamGenericUnschedule(ZelReadStreamRef stream, ZelRunLoopRef runLoop,
                                                ZelRunLoopMode mode, void *info);

ZEL_EXPORT void _ZelWriteStreamGenericClose(ZelWriteStreamRef stream, void *info);
ZEL_EXPORT ZelStreamError _ZelWriteStreamGenericCopyError(ZelWriteStreamRef stream, void *info);
ZEL_EXPORT ZelTypeRef _ZelWriteStreamGenericCopyProperty(ZelWriteStreamRef stream,
                                                         ZelStringRef propertyName, void *info);
ZEL_EXPORT ZelStreamStatus _ZelWriteStreamGenericGetStatus(ZelWriteStreamRef stream, void *info);
ZEL_EXPORT bool _ZelWriteStreamGenericOpen(ZelWriteStreamRef stream, void *info);
ZEL_EXPORT void _ZelWriteStreamGenericSchedule(ZelWriteStreamRef stream, ZelRunLoopRef runLoop,
                                               ZelRunLoopMode mode, void *info);
ZEL_EXPORT bool _ZelWriteStreamGenericSetClient(ZelWriteStreamRef stream, ZelOptionFlags events,
                                                ZelWriteStreamClientCallBack callBack,
                                                const ZelStreamClientContext *clientContext,
                                                void *info);
ZEL_EXPORT bool _ZelWriteStreamGenericSetProperty(ZelWriteStreamRef stream,
                                                  ZelStringRef propertyName, ZelTypeRef value,
                                                  void *info);
ZEL_EXPORT void _ZelWriteStreamGenericUnschedule(ZelWriteStreamRef stream, ZelRunLoopRef runLoop,
                                                 ZelRunLoopMode mode, void *info);

/* For implementations: the source that scheduling adds to run loops (retained; NULL clears;
 * closing the stream invalidates it), and the delivery of one event to the client when it asked for
 * it. An end event moves the status to at-end, an error event to error (with the error given by
 * _Zel...SetError). */
ZEL_EXPORT void _ZelReadStreamSetRunLoopSource(ZelReadStreamRef stream, ZelRunLoopSourceRef source);
ZEL_EXPORT void _ZelWriteStreamSetRunLoopSource(ZelWriteStreamRef stream,
                                                ZelRunLoopSourceRef source);
ZEL_EXPORT void _ZelReadStreamNotifyClient(ZelReadStreamRef stream, ZelStreamEventType event);
ZEL_EXPORT void _ZelWriteStreamNotifyClient(ZelWriteStreamRef stream, ZelStreamEventType event);
/* For implementations: records an error (status error) or the end of the bytes (status at end)
 * without telling the client. */
ZEL_EXPORT void _ZelReadStreamSetError(ZelReadStreamRef stream, ZelStreamError error);
ZEL_EXPORT void _ZelReadStreamSetAtEnd(ZelReadStreamRef stream);
ZEL_EXPORT void _ZelWriteStreamSetError(ZelWriteStreamRef stream, ZelStreamError error);

/* ---- Using a stream ---------------------------------------------------------------------- */

ZEL_EXPORT ZelTypeID ZelReadStreamGetTypeID(void);
ZEL_EXPORT ZelTypeID ZelWriteStreamGetTypeID(void);

ZEL_EXPORT bool ZelReadStreamOpen(ZelReadStreamRef stream);
ZEL_EXPORT void ZelReadStreamClose(ZelReadStreamRef stream);
ZEL_EXPORT ZelStreamStatus ZelReadStreamGetStatus(ZelReadStreamRef stream);
ZEL_EXPORT ZelStreamError ZelReadStreamGetError(ZelReadStreamRef stream);
/* Up to bufferLength bytes: the count read, 0 when none are there now or at the end, -1 on an
 * error or when the stream is not open. */
ZEL_EXPORT ZelIndex ZelReadStreamRead(ZelReadStreamRef stream, uint8_t *buffer,
                                      ZelIndex bufferLength);
/* Up to maxBytesToRead bytes in place, consumed as if read; NULL when the stream cannot offer
 * its buffer. *numBytesRead receives the count (-1 on an error). */
ZEL_EXPORT const uint8_t *ZelReadStreamGetBuffer(ZelReadStreamRef stream, ZelIndex maxBytesToRead,
                                                 ZelIndex *numBytesRead);
ZEL_EXPORT bool ZelReadStreamHasBytesAvailable(ZelReadStreamRef stream);
/* The property (the caller's), or NULL. */
ZEL_EXPORT ZelTypeRef ZelReadStreamCopyProperty(ZelReadStreamRef stream, ZelStringRef propertyName);
ZEL_EXPORT bool ZelReadStreamSetProperty(ZelReadStreamRef stream, ZelStringRef propertyName,
                                         ZelTypeRef value);
/* Sets the client for the events in the mask, or clears it (events 0 or callBack NULL). The
 * context is copied and its info retained while the client is set. */
ZEL_EXPORT bool ZelReadStreamSetClient(ZelReadStreamRef stream, ZelOptionFlags events,
                                       ZelReadStreamClientCallBack callBack,
                                       const ZelStreamClientContext *clientContext);
ZEL_EXPORT void ZelReadStreamScheduleWithRunLoop(ZelReadStreamRef stream, ZelRunLoopRef runLoop,
                                                 ZelRunLoopMode mode);
ZEL_EXPORT void ZelReadStreamUnscheduleFromRunLoop(ZelReadStreamRef stream, ZelRunLoopRef runLoop,
                                                   ZelRunLoopMode mode);

ZEL_EXPORT bool ZelWriteStreamOpen(ZelWriteStreamRef stream);
ZEL_EXPORT void ZelWriteStreamClose(ZelWriteStreamRef stream);
ZEL_EXPORT ZelStreamStatus ZelWriteStreamGetStatus(ZelWriteStreamRef stream);
ZEL_EXPORT ZelStreamError ZelWriteStreamGetError(ZelWriteStreamRef stream);
/* Writes up to bufferLength bytes: the count written (0 when none fit now), -1 on an error or
 * when the stream is not open. */
ZEL_EXPORT ZelIndex ZelWriteStreamWrite(ZelWriteStreamRef stream, const uint8_t *buffer,
                                        ZelIndex bufferLength);
ZEL_EXPORT bool ZelWriteStreamCanAcceptBytes(ZelWriteStreamRef stream);
ZEL_EXPORT ZelTypeRef ZelWriteStreamCopyProperty(ZelWriteStreamRef stream,
                                                 ZelStringRef propertyName);
ZEL_EXPORT bool ZelWriteStreamSetProperty(ZelWriteStreamRef stream, ZelStringRef propertyName,
                                          ZelTypeRef value);
ZEL_EXPORT bool ZelWriteStreamSetClient(ZelWriteStreamRef stream, ZelOptionFlags events,
                                        ZelWriteStreamClientCallBack callBack,
                                        const ZelStreamClientContext *clientContext);
ZEL_EXPORT void ZelWriteStreamScheduleWithRunLoop(ZelWriteStreamRef stream, ZelRunLoopRef runLoop,
                                                  ZelRunLoopMode mode);
ZEL_EXPORT void ZelWriteStreamUnscheduleFromRunLoop(ZelWriteStreamRef stream, ZelRunLoopRef runLoop,
                                                    ZelRunLoopMode mode);

/* ---- Concrete streams -------------------------------------------------------------------- */

/*
 * Scheduled concrete streams report readiness once until their client acts: after an event of
 * bytes available (or can accept bytes), the next one comes only after the client has read (or
 * written) again. The end or an error that a read or write ran into follows as its own event.
 */

/* Over a file, opened (read-only, or created/truncated for writing) when the stream opens; a
 * failed open gives status error with the errno. File read streams offer their buffer. */
ZEL_EXPORT ZelReadStreamRef ZelReadStreamCreateWithFile(ZelAllocatorRef allocator,
                                                        ZelStringRef path);
ZEL_EXPORT ZelWriteStreamRef ZelWriteStreamCreateWithFile(ZelAllocatorRef allocator,
                                                          ZelStringRef path, bool append);
/* Over an open descriptor (a pipe, a terminal, a socket). closeOnFinalize gives the descriptor
 * to the stream (when the stream cannot be made, it stays the caller's). Unscheduled streams
 * block like read() and write(); scheduled ones report readiness and never block. To that end a
 * descriptor other than a socket is made non-blocking when its stream is first scheduled, and the
 * flag is cleared again when the stream closes; since the flag belongs to the open file, other
 * descriptors of that file (a terminal that is also standard output) share it meanwhile. A
 * socket's flags are never changed. Read streams read ahead into a buffer of their own (made when
 * they open, gone when they close): a read is served from it without blocking while it holds
 * bytes, a scheduled stream that still holds bytes after a read gets its next event on the run
 * loop's next pass, and the end or an error comes only after the last of them. */
ZEL_EXPORT ZelReadStreamRef ZelReadStreamCreateWithDescriptor(ZelAllocatorRef allocator,
                                                              int descriptor, bool closeOnFinalize);
ZEL_EXPORT ZelWriteStreamRef ZelWriteStreamCreateWithDescriptor(ZelAllocatorRef allocator,
                                                                int descriptor,
                                                                bool closeOnFinalize);
/* A read and a write stream over one connected socket, which the pair closes when both are gone.
 * On failure both out-parameters are NULL and the socket stays the caller's. */
ZEL_EXPORT void ZelStreamCreatePairWithSocket(ZelAllocatorRef allocator, int socket,
                                              ZelReadStreamRef *readStream,
                                              ZelWriteStreamRef *writeStream);
/* Over bytes in memory: a copy of data's bytes (data is retained, not copied, when immutable).
 * The stream is at its end once every byte has been read. */
ZEL_EXPORT ZelReadStreamRef ZelReadStreamCreateWithData(ZelAllocatorRef allocator, ZelDataRef data);
/* Into memory: the bytes written are the property kZelStreamPropertyDataWritten (a ZelData). */
ZEL_EXPORT ZelWriteStreamRef ZelWriteStreamCreateWithMemory(ZelAllocatorRef allocator);
ZEL_EXPORT extern const ZelStringRef kZelStreamPropertyDataWritten;

ZEL_EXTERN_C_END

#endif

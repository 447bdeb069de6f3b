/*
 * KovBoundStreamPair.h: an in-memory pipe, a read stream and a write stream over one byte queue
 * of fixed capacity.
 *
 * Bytes written to the write end become readable from the read end in the same order. A write
 * takes what fits and never blocks (0 when the queue is full); a read takes what is there (0 when
 * it is empty). Scheduled ends tell their clients when the other end has moved bytes: the read
 * end's client hears "bytes available" only while bytes remain, the write end's "can accept
 * bytes" only while space remains.
 *
 * Lifetime: the ends follow the runtime's stream rules (ZelStream.h): scheduling does not keep an
 * end alive, and an end released without being closed is closed then. The queue lives as long as
 * the longer-lived of the two streams, and bytes in it survive the closing of either end.
 */
#ifndef KOV_BOUND_STREAM_PAIR_H
#define KOV_BOUND_STREAM_PAIR_H

#include <KovBase.h>

ZEL_EXTERN_C_BEGIN

/* Property key of either end: the queue itself (a ZelMutableData, the same object on both ends).
 * Bytes read or deleted from it directly signal nobody. */
KOV_EXPORT extern const ZelStringRef kKovBoundPairStreamQueueData;

/* Makes a pair over a queue of transferBufferSize bytes (at least 1). *readStream and
 * *writeStream receive new streams, neither opened nor scheduled, that the caller releases; both
 * are NULL when the pair cannot be made. */
KOV_EXPORT void KovStreamCreateBoundPair(ZelAllocatorRef allocator, ZelReadStreamRef *readStream,
                                         ZelWriteStreamRef *writeStream,
                                         int32_t transferBufferSize);

/* Registers the pair's type if it is not yet; true when it is registered. */
KOV_EXPORT bool _KovBoundStreamPairInitializeModule(void);

ZEL_EXTERN_C_END

#endif

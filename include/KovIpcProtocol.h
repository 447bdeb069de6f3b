/*
 * KovIpcProtocol.h: whole packets over a pair of byte streams between two processes.
 *
 * Each packet travels as one frame in the manner of asynchronous HDLC: a flag 0x7E, the payload
 * and its CRC-16 (low byte first) with 0x7D, 0x7E and 0x7F escaped, and a closing flag 0x7E.
 * docs/formats.md draws it (IPC frame), with examples. A received packet is the frame's
 * unescaped content, CRC bytes included: its payload is its length - 2. Frames whose CRC fails
 * are dropped without a report; there is no acknowledgement or retransmission here.
 *
 * Bounds: a peer can make this side hold at most one frame's content
 * (kKovIpcProtocolMaxPayloadLength + 2 bytes) plus the received packets that the process has not
 * taken yet (kKovIpcProtocolMaxQueuedPackets packets, kKovIpcProtocolMaxQueuedBytes bytes). A
 * frame longer than the longest payload is dropped like a bad frame and reception goes on at the
 * next flag; a good packet that finds the queue full is dropped without an event, and counted
 * (KovIpcProtocolGetRxDroppedPacketCount).
 *
 * Lifetime: the protocol retains both streams and is the client of each; each stream retains the
 * protocol through its client context, so a protocol whose streams are attached is never
 * finalized. KovIpcProtocolClose clears both stream clients and closes the streams, which breaks
 * that cycle: the owner calls it before its last release. The protocol keeps its references to
 * the streams until it is finalized, and finalizing releases the client's info.
 */
#ifndef KOV_IPC_PROTOCOL_H
#define KOV_IPC_PROTOCOL_H

#include <KovBase.h>

ZEL_EXTERN_C_BEGIN

typedef const struct __KovIpcProtocol *KovIpcProtocolRef;

/* Client events, and the flags that ask for them. */
enum {
    /* A good frame arrived and its packet was queued; once per packet, in arrival order. */
    kKovIpcProtocolEventPacketReceived = 1,
    /* The write stream can accept bytes and nothing is waiting to be sent. */
    kKovIpcProtocolEventCanAcceptBytes = 4,
    /* The read stream reported an error, or a write to the write stream failed. */
    kKovIpcProtocolEventErrorOccurred = 8,
    /* The read stream reported its end, or a write took no bytes: the write stream is full for
     * now (a scheduled descriptor stream does not block) or will take nothing more. Either way
     * the frames stay queued. */
    kKovIpcProtocolEventEndEncountered = 16
};

enum {
    /* The longest payload a frame may carry, sent or received: 64 KiB, more than any IPC buffer
     * packet can use, since its sequence numbers count bytes in 16 bits. */
    kKovIpcProtocolMaxPayloadLength = 65536,
    /* At most this many received packets, and this many bytes of them, wait to be taken. */
    kKovIpcProtocolMaxQueuedPackets = 1024,
    kKovIpcProtocolMaxQueuedBytes = 1048576
};

typedef void (*KovIpcProtocolClientCallBack)(KovIpcProtocolRef protocol, ZelOptionFlags event,
                                             void *info);

KOV_EXPORT ZelTypeID KovIpcProtocolGetTypeID(void);
/* Does nothing; returns true. */
KOV_EXPORT bool _KovIpcProtocolInitializeModule(void);

/* A new protocol over the streams, which it retains and becomes the client of (read: events 2, 8
 * and 16; write: 4, 8 and 16); it neither opens nor schedules them. The caller releases the
 * result, after KovIpcProtocolClose; NULL on failure. */
KOV_EXPORT KovIpcProtocolRef KovIpcProtocolCreateWithStreams(ZelAllocatorRef allocator,
                                                             ZelReadStreamRef readStream,
                                                             ZelWriteStreamRef writeStream);

/* Sets the client for the events in flags, called as callBack(protocol, event, info); the context
 * is copied and its info retained until the client changes. Events 0, a NULL callBack or a NULL
 * context clears the client. Returns true. */
KOV_EXPORT bool KovIpcProtocolSetClient(KovIpcProtocolRef protocol, ZelOptionFlags events,
                                        KovIpcProtocolClientCallBack callBack,
                                        const ZelStreamClientContext *clientContext);

/* Frames length bytes (0 or less: an empty payload) and queues the frame for the write stream,
 * then writes what the stream takes. A write that fails or takes nothing raises event 8 or 16
 * inside the call; the frame stays queued and is offered again at the next send or when the
 * stream can accept bytes. A payload longer than kKovIpcProtocolMaxPayloadLength is refused. */
KOV_EXPORT void KovIpcProtocolSendPacketWithBytes(KovIpcProtocolRef protocol, const uint8_t *bytes,
                                                  int32_t length);
/* The same for the bytes of data in range; a range of length 0 or less sends an empty payload,
 * and a range that does not lie within the data is refused. */
KOV_EXPORT void KovIpcProtocolSendPacketWithData(KovIpcProtocolRef protocol, ZelDataRef data,
                                                 ZelRange range);

/* True when at least one received packet waits to be taken. */
KOV_EXPORT bool KovIpcProtocolHasPacketsAvailable(KovIpcProtocolRef protocol);
/* The oldest received packet (payload followed by its 2 CRC bytes), taken from the queue; the
 * caller releases it. NULL when none waits. */
KOV_EXPORT ZelDataRef KovIpcProtocolCopyReceivedPacket(KovIpcProtocolRef protocol);

/* Good packets (their CRC right) that were dropped since creation instead of being queued: the
 * queue was full, or memory ran out for them. Never resets; wraps at 32 bits. */
KOV_EXPORT uint32_t KovIpcProtocolGetRxDroppedPacketCount(KovIpcProtocolRef protocol);

/* Clears the clients of both streams and closes them, read stream first; bytes still queued for
 * sending are not sent. Received packets stay to be taken. Calling it again does nothing new. */
KOV_EXPORT void KovIpcProtocolClose(KovIpcProtocolRef protocol);

ZEL_EXTERN_C_END

#endif

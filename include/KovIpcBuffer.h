/*
 * KovIpcBuffer.h: a byte stream in each direction between two peers, carried in packets over a
 * transport that may lose, repeat or reorder them.
 *
 * Locally the buffer is a pair of streams: the process writes outgoing bytes to the write stream
 * and reads incoming bytes from the read stream. Towards the transport it builds and takes
 * packets, and moves none itself: the process sends each packet KovIpcBufferPrepareTxPacket
 * builds and hands each packet from the peer to KovIpcBufferProcessRxPacket. Both peers run the
 * same algorithm.
 *
 * A packet is a 6-byte header (seq, ack and a reserved word) followed by payload, and every
 * packet repeats all unacknowledged bytes that fit, so a lost packet is repaired by the next one.
 * docs/formats.md draws the packet and gives the sequence rules (IPC buffer packet). Keep the
 * transfer buffer size below 32768, so that the bytes in flight stay within the signed 16-bit
 * distance by which sequence numbers are compared.
 *
 * Lifetime: the buffer owns its four streams; no stream holds the buffer, and neither does a run
 * loop it is scheduled on. Releasing the buffer's last reference closes the two streams handed
 * out, even if the process still holds them. The buffer retains its client's info through the
 * client context while the client is set: when that info owns the buffer, clear the client
 * (KovIpcBufferSetClient with events 0) before the last release. A client may release the buffer
 * from its call-back; the buffer keeps itself alive until the call that raised the event returns.
 */
#ifndef KOV_IPC_BUFFER_H
#define KOV_IPC_BUFFER_H

#include <KovBase.h>

ZEL_EXTERN_C_BEGIN

typedef const struct __KovIpcBuffer *KovIpcBufferRef;

/* The length of a packet's header, and so the least room and the shortest packet. */
enum { kKovIpcBufferPacketHeaderLength = 6 };

/* Client events are stream events: kZelStreamEventHasBytesAvailable (2) once new bytes are in the
 * read stream, kZelStreamEventCanAcceptBytes (4) once acknowledged bytes left the transmit queue
 * and the write stream has room again. */
typedef void (*KovIpcBufferClientCallBack)(KovIpcBufferRef buffer, ZelStreamEventType event,
                                           void *info);

/* The type identifier; registers the type on first call. */
KOV_EXPORT ZelTypeID KovIpcBufferGetTypeID(void);
/* Registers the type if it is not yet; true when it is registered. */
KOV_EXPORT bool _KovIpcBufferInitializeModule(void);

/* A new buffer whose two queues hold transferBufferSize bytes each (at least 1). The caller
 * releases it; NULL on failure. */
KOV_EXPORT KovIpcBufferRef KovIpcBufferCreate(ZelAllocatorRef allocator,
                                              int32_t transferBufferSize);

/* The stream of received bytes (borrowed), to open, schedule and read. */
KOV_EXPORT ZelReadStreamRef KovIpcBufferGetReadStream(KovIpcBufferRef buffer);
/* The stream of bytes to send (borrowed), to open and write; a write takes what the transmit
 * queue has room for. */
KOV_EXPORT ZelWriteStreamRef KovIpcBufferGetWriteStream(KovIpcBufferRef buffer);

/* Writes a packet of at most maxLength bytes (at least 6) to packet: the header and as many
 * unacknowledged bytes as fit, which stay queued. Returns its length; 0 when nothing was written
 * (too little room). */
KOV_EXPORT int32_t KovIpcBufferPrepareTxPacket(KovIpcBufferRef buffer, uint8_t *packet,
                                               int32_t maxLength);
/* Takes a packet of packetLength bytes from the peer, header included and transport trailer left
 * off. Returns the count of payload bytes newly delivered to the read stream; 0 or less when none
 * were. A packet shorter than its header is refused with 0 and changes nothing. */
KOV_EXPORT int32_t KovIpcBufferProcessRxPacket(KovIpcBufferRef buffer, const uint8_t *packet,
                                               int32_t packetLength);

/* Sets the three sequence numbers to 0. Queued bytes, rx missed and the client stay; the peer is
 * not told. */
KOV_EXPORT void KovIpcBufferReset(KovIpcBufferRef buffer);

/* Sequence number of the oldest byte of the transmit queue. */
KOV_EXPORT uint16_t KovIpcBufferGetTxSeqNr(KovIpcBufferRef buffer);
/* Sequence number of the next byte expected from the peer. */
KOV_EXPORT uint16_t KovIpcBufferGetRxAckNr(KovIpcBufferRef buffer);
/* Sequence number just past the last byte put into a packet. */
KOV_EXPORT uint16_t KovIpcBufferGetTxUnackedSeqNr(KovIpcBufferRef buffer);
/* Incoming bytes skipped at gaps since creation, modulo 65536. */
KOV_EXPORT uint16_t KovIpcBufferGetRxMissed(KovIpcBufferRef buffer);

/* Sets the client for the events in the mask; the context is copied and its info retained until
 * the client changes. Events 0, a NULL callBack or a NULL context clears the client. Returns
 * true. Call-backs run inside KovIpcBufferProcessRxPacket: event 2 before the rx ack nr moves,
 * event 4 after the tx seq nr has. */
KOV_EXPORT bool KovIpcBufferSetClient(KovIpcBufferRef buffer, ZelOptionFlags events,
                                      KovIpcBufferClientCallBack callBack,
                                      const ZelStreamClientContext *clientContext);

/* Puts the buffer on (or takes it off) a run loop in a mode. This schedules neither of its
 * streams: the process schedules those. Unscheduling a buffer never scheduled does nothing. */
KOV_EXPORT void KovIpcBufferScheduleWithRunLoop(KovIpcBufferRef buffer, ZelRunLoopRef runLoop,
                                                ZelRunLoopMode runLoopMode);
KOV_EXPORT void KovIpcBufferUnscheduleWithRunLoop(KovIpcBufferRef buffer, ZelRunLoopRef runLoop,
                                                  ZelRunLoopMode runLoopMode);

ZEL_EXTERN_C_END

#endif

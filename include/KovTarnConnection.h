/*
 * KovTarnConnection.h: the byte-level codec between one Tarn bus line and header objects.
 *
 * Bytes from the read stream (or from KovTarnConnectionProcessRxByte) run through a receive state
 * machine that finds live frames, tests their CRCs, counts line errors and turns each complete
 * packet or datagram frame into a header object, stamped with the connection's channel and handed
 * to the client. Headers are sent as live frames on the write stream.
 *
 * Line errors never stop reception: a byte with bit 7 set other than the sync byte 0xAA counts as
 * an MSB error, a block whose CRC fails as a CRC error, a 7-bit byte outside a frame as junk. No
 * frame is longer than the longest packet frame (772 bytes): a byte beyond it drops the frame in
 * progress and counts as junk.
 *
 * Lifetime, by the runtime's stream rules (ZelStream.h): each stream given to
 * KovTarnConnectionCreateWithStreams keeps the connection as its client info and so retains it;
 * while a stream is attached the connection is never finalized. KovTarnConnectionClose detaches,
 * closes and releases both streams and breaks that cycle: the owner calls it before its last
 * release. The connection retains its own client's info until the client is cleared or replaced
 * or the connection is finalized, and holds itself and that info across every client call: a
 * client may close or release the connection, or clear itself, in any event.
 */
#ifndef KOV_TARN_CONNECTION_H
#define KOV_TARN_CONNECTION_H

#include <KovTarnHeader.h>

ZEL_EXTERN_C_BEGIN

typedef const struct __KovTarnConnection *KovTarnConnectionRef;

/* Client events, and the flags that ask for them. */
enum {
    /* eventData is the received packet or datagram, borrowed for the call: retain it to keep it. */
    kKovTarnConnectionEventHeader = 1,
    /* eventData points to the received byte (uint8_t), which the call-back may change before the
     * state machine looks at it. */
    kKovTarnConnectionEventByte = 2
};

typedef void (*KovTarnConnectionClientCallBack)(KovTarnConnectionRef connection,
                                                ZelOptionFlags eventType, void *eventData,
                                                void *info);

KOV_EXPORT ZelTypeID KovTarnConnectionGetTypeID(void);
KOV_EXPORT bool _KovTarnConnectionInitializeModule(void);

/* A new connection over the streams (either may be NULL), which it retains and becomes the client
 * of; it neither opens nor schedules them. The caller releases the result; NULL on failure. */
KOV_EXPORT KovTarnConnectionRef KovTarnConnectionCreateWithStreams(ZelAllocatorRef allocator,
                                                                   ZelReadStreamRef readStream,
                                                                   ZelWriteStreamRef writeStream);
/* A new connection without streams, fed through KovTarnConnectionProcessRxByte. */
KOV_EXPORT KovTarnConnectionRef KovTarnConnectionCreate(ZelAllocatorRef allocator);

/* Sets the client for the events in flags; the context is copied and its info retained until the
 * client changes. Flags 0, a NULL callBack or a NULL context clears the client. Returns true. */
KOV_EXPORT bool KovTarnConnectionSetClient(KovTarnConnectionRef connection, ZelOptionFlags flags,
                                           KovTarnConnectionClientCallBack callBack,
                                           const ZelStreamClientContext *context);

/* Statistics since creation; they never reset and wrap at 32 bits. */
KOV_EXPORT uint32_t KovTarnConnectionGetRxByteCount(KovTarnConnectionRef connection);
KOV_EXPORT uint32_t KovTarnConnectionGetRxCrcErrors(KovTarnConnectionRef connection);
KOV_EXPORT uint32_t KovTarnConnectionGetRxMsbErrors(KovTarnConnectionRef connection);
KOV_EXPORT uint32_t KovTarnConnectionGetRxJunkErrors(KovTarnConnectionRef connection);
KOV_EXPORT uint32_t KovTarnConnectionGetTxByteCount(KovTarnConnectionRef connection);

/* The channel stamped (as a signed 16-bit value) into headers completed after it is set. */
KOV_EXPORT int32_t KovTarnConnectionGetChannel(KovTarnConnectionRef connection);
KOV_EXPORT void KovTarnConnectionSetChannel(KovTarnConnectionRef connection, int32_t channel);

/* Runs one received byte through the state machine; client call-backs run inside, and may release
 * or close the connection. */
KOV_EXPORT void KovTarnConnectionProcessRxByte(KovTarnConnectionRef connection, uint8_t byte);

/* One write of all of data's bytes, neither queued nor retried. True when all were written; false
 * for a short or failed write, or when the connection has no write stream. */
KOV_EXPORT bool KovTarnConnectionSendData(KovTarnConnectionRef connection, ZelDataRef data);
/* Sends the live frame of a packet or datagram; false as KovTarnConnectionSendData, or for a
 * header that has no live frame. */
KOV_EXPORT bool KovTarnConnectionSendHeader(KovTarnConnectionRef connection,
                                            KovTarnHeaderRef header);

/* Detaches, closes and releases both streams; statistics, channel and client stay. Calling it
 * again does nothing. */
KOV_EXPORT void KovTarnConnectionClose(KovTarnConnectionRef connection);

ZEL_EXTERN_C_END

#endif

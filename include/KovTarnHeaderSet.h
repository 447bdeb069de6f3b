/*
 * KovTarnHeaderSet.h: snapshots of the bus, and the protocol object.
 *
 * A header set holds a time and at most one header per kind: two headers are the same member of
 * a set made with kKovTarnHeaderSetCallBacks exactly when they are of the same type and agree in
 * channel, version, destination, source, command and info (time and payload do not count), so
 * that ZelSetSetValue with a newer header replaces the older one.
 */
#ifndef KOV_TARN_HEADER_SET_H
#define KOV_TARN_HEADER_SET_H

#include <KovTarnHeader.h>

ZEL_EXTERN_C_BEGIN

typedef const struct __KovTarnHeaderSet *KovTarnHeaderSetRef;
typedef const struct __KovTarnProtocol *KovTarnProtocolRef;

/* Set call-backs for sets of packets and datagrams. */
KOV_EXPORT extern const ZelSetCallBacks kKovTarnHeaderSetCallBacks;

KOV_EXPORT ZelTypeID KovTarnHeaderSetGetTypeID(void);
KOV_EXPORT bool _KovTarnHeaderSetInitializeModule(void);

/* A new header set of time and an immutable copy of headers (which keeps the call-backs of the
 * given set); NULL when it cannot be made. */
KOV_EXPORT KovTarnHeaderSetRef KovTarnHeaderSetCreate(ZelAllocatorRef allocator, double time,
                                                      ZelSetRef headers);
KOV_EXPORT double KovTarnHeaderSetGetTime(KovTarnHeaderSetRef headerSet);
/* The set of headers (borrowed). */
KOV_EXPORT ZelSetRef KovTarnHeaderSetGetHeaderSet(KovTarnHeaderSetRef headerSet);
/* A new mutable array of the headers, sorted with KovTarnHeaderCompare. */
KOV_EXPORT ZelMutableArrayRef KovTarnHeaderSetCopySortedHeaders(KovTarnHeaderSetRef headerSet);
/* New data: a header set record, then the header records in sorted order, each change of channel
 * announced by a channel record (the channel before the first header counts as 0). */
KOV_EXPORT ZelMutableDataRef KovTarnHeaderSetCreateRecordedRepresentation(
    ZelAllocatorRef allocator, KovTarnHeaderSetRef headerSet);

KOV_EXPORT ZelTypeID KovTarnProtocolGetTypeID(void);
KOV_EXPORT bool _KovTarnProtocolInitializeModule(void);
/* A new protocol object; the arguments after the allocator are ignored. */
KOV_EXPORT KovTarnProtocolRef KovTarnProtocolCreate(ZelAllocatorRef allocator, ...);

ZEL_EXTERN_C_END

#endif

/*
 * KovTarnDatagram.h: Tarn datagrams, protocol version 0x20: a header that carries one signed
 * 32-bit value identified by a 16-bit value id. docs/formats.md draws the live frame and the
 * header record.
 */
#ifndef KOV_TARN_DATAGRAM_H
#define KOV_TARN_DATAGRAM_H

#include <KovTarnHeader.h>

ZEL_EXTERN_C_BEGIN

typedef const struct __KovTarnDatagram *KovTarnDatagramRef;

KOV_EXPORT ZelTypeID KovTarnDatagramGetTypeID(void);
/* Registers the type if that has not happened; true when it is registered. */
KOV_EXPORT bool _KovTarnDatagramInitializeModule(void);

/* A new datagram with value id and value 0; NULL when it cannot be made. */
KOV_EXPORT KovTarnDatagramRef KovTarnDatagramCreate(ZelAllocatorRef allocator);
KOV_EXPORT uint16_t KovTarnDatagramGetValueId(KovTarnDatagramRef datagram);
KOV_EXPORT void KovTarnDatagramSetValueId(KovTarnDatagramRef datagram, uint16_t valueId);
KOV_EXPORT int32_t KovTarnDatagramGetValue(KovTarnDatagramRef datagram);
KOV_EXPORT void KovTarnDatagramSetValue(KovTarnDatagramRef datagram, int32_t value);

/* The representations, normally reached through the KovTarnHeader functions. */
KOV_EXPORT ZelMutableDataRef _KovTarnDatagramCreateLiveRepresentation(ZelAllocatorRef allocator,
                                                                      KovTarnDatagramRef datagram);
KOV_EXPORT KovTarnDatagramRef
_KovTarnDatagramCreateFromLiveRepresentation(ZelAllocatorRef allocator, ZelDataRef data);
KOV_EXPORT ZelMutableDataRef _KovTarnDatagramCreateRecordedRepresentation(
    ZelAllocatorRef allocator, KovTarnDatagramRef datagram);
KOV_EXPORT KovTarnDatagramRef
_KovTarnDatagramCreateFromRecordedRepresentation(ZelAllocatorRef allocator, ZelDataRef data);

ZEL_EXTERN_C_END

#endif

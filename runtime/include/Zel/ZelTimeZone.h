/*
 * ZelTimeZone.h: time zones from the C library's zone database.
 */
#ifndef ZEL_TIME_ZONE_H
#define ZEL_TIME_ZONE_H

#include <Zel/ZelBase.h>

ZEL_EXTERN_C_BEGIN

typedef const struct __ZelTimeZone *ZelTimeZoneRef;

ZEL_EXPORT ZelTypeID ZelTimeZoneGetTypeID(void);

/* The process's zone: TZ when it is set, else the system's zone. NULL only when memory runs
 * out. */
ZEL_EXPORT ZelTimeZoneRef ZelTimeZoneCopyDefault(void);
/* A zone by the name TZ would take ("Europe/Berlin", "UTC", "CET-1CEST,M3.5.0,M10.5.0/3");
 * NULL when the name is NULL or empty. */
ZEL_EXPORT ZelTimeZoneRef ZelTimeZoneCreateWithName(ZelAllocatorRef allocator, ZelStringRef name);
/* The name the zone was made with (borrowed); the default zone's is TZ's value, or "" for the
 * system zone. */
ZEL_EXPORT ZelStringRef ZelTimeZoneGetName(ZelTimeZoneRef zone);
/* Seconds east of UTC in the zone at the given moment. */
ZEL_EXPORT ZelTimeInterval ZelTimeZoneGetSecondsFromGMT(ZelTimeZoneRef zone, ZelAbsoluteTime at);

ZEL_EXTERN_C_END

#endif

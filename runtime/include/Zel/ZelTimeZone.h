/*
 * ZelTimeZone.h: time zones from the C library's zone database.
 *
 * A zone is a value for TZ. The default zone is the process's own: it follows TZ (or the
 * system's zone) as they stand at each use, and all default zones are equal. Any other zone is
 * switched in through TZ for each conversion and switched out again before the call returns;
 * the environment is left exactly as it was. Named zones are equal when their names are.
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
 * NULL when the name is NULL (reported), empty or holds a NUL. The name is not looked up: the C
 * library reads a name it does not know as UTC. */
ZEL_EXPORT ZelTimeZoneRef ZelTimeZoneCreateWithName(ZelAllocatorRef allocator, ZelStringRef name);
/* The name the zone was made with (borrowed); the default zone's is TZ's value, or "" for the
 * system zone. */
ZEL_EXPORT ZelStringRef ZelTimeZoneGetName(ZelTimeZoneRef zone);
/* Seconds east of UTC in the zone at the given moment; NaN for a NaN moment. Beyond what the C
 * library converts (its time_t, about a billion years), the offset at the nearest moment it
 * does. */
ZEL_EXPORT ZelTimeInterval ZelTimeZoneGetSecondsFromGMT(ZelTimeZoneRef zone, ZelAbsoluteTime at);

ZEL_EXTERN_C_END

#endif

/*
 * ZelTimeZoneInternal.h: what time zones lend the date formatter.
 */
#ifndef ZEL_TIME_ZONE_INTERNAL_H
#define ZEL_TIME_ZONE_INTERNAL_H

#include "ZelInternal.h"

#include <cstdint>

namespace zel {

/*
 * An absolute time as whole seconds since 1970 and microseconds into the second: taken to the
 * nearest microsecond, then rounded down to the second, so -0.5 is 0.5 into the second before.
 * False for a time that is not a number or lies beyond kTimeLimit seconds either way.
 */
constexpr double kTimeLimit = 1e18;
bool secondsSince1970(ZelAbsoluteTime time, int64_t *seconds, long *microsecond);

bool isTimeZone(ZelTypeRef object);

/*
 * Seconds east of UTC in zone (NULL: the process's zone as it stands) at seconds since 1970.
 * Beyond what the C library can convert, the offset at the nearest moment it can. False when the
 * zone cannot be switched to (no memory for the environment); nothing is left changed then.
 */
bool offsetFromGMT(ZelTimeZoneRef zone, int64_t seconds, long *offset);

} // namespace zel

#endif

/*
 * Time zones over the C library's zone database. A zone is a value for TZ; its offsets are what
 * localtime_r reports with TZ set to it. The default zone is the process's own and switches
 * nothing: it follows TZ (or the system's zone) as they stand at each use.
 *
 * Another zone is switched in for one conversion and out again. The switch puts the zone's own
 * "TZ=..." entry into the environment with putenv and then puts the entry that was there back,
 * the very same pointer (or removes TZ when there was none): no copy of the old value, no
 * allocation while TZ is set, and the environment ends as it began. tzset after each change
 * makes the C library read the zone in force.
 */
#include "ZelTimeZoneInternal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <unistd.h>

#define ZEL_FILE "runtime/src/ZelTimeZone"

struct __ZelTimeZone {
    ZelRuntimeBase base;
    ZelStringRef name;
    char *entry; /* "TZ=name", inline after the instance; NULL for the default zone */
};

namespace {

constexpr char kEntryPrefix[] = "TZ=";
constexpr size_t kEntryPrefixLength = sizeof kEntryPrefix - 1;

/* Beyond 2^55 seconds (a billion years) the C library's year field overflows. */
constexpr int64_t kConvertibleLimit = int64_t{1} << 55;

void zoneFinalize(ZelTypeRef object) {
    ZelTimeZoneRef zone = static_cast<ZelTimeZoneRef>(object);
    if (zone->name) ZelRelease(zone->name);
}

/* Default zones all stand for the process's zone, whatever TZ was when each was made. */
bool zoneEqual(ZelTypeRef object1, ZelTypeRef object2) {
    ZelTimeZoneRef zone1 = static_cast<ZelTimeZoneRef>(object1);
    ZelTimeZoneRef zone2 = static_cast<ZelTimeZoneRef>(object2);
    if (!zone1->entry || !zone2->entry) return !zone1->entry && !zone2->entry;
    return std::strcmp(zone1->entry, zone2->entry) == 0;
}

ZelHashCode zoneHash(ZelTypeRef object) {
    ZelTimeZoneRef zone = static_cast<ZelTimeZoneRef>(object);
    return zone->entry ? ZelHash(zone->name) : 0;
}

ZelStringRef zoneCopyDescription(ZelTypeRef object) {
    ZelTimeZoneRef zone = static_cast<ZelTimeZoneRef>(object);
    return ZelStringCreateWithFormat(nullptr, ZelSTR("<ZelTimeZone \"%@\"%s>"), zone->name,
                                     zone->entry ? "" : " (default)");
}

const ZelRuntimeClass gTimeZoneClass = {0,        "ZelTimeZone",      sizeof(__ZelTimeZone),
                                        nullptr,  zoneFinalize,       zoneEqual,
                                        zoneHash, zoneCopyDescription};

time_t convertible(int64_t seconds) {
    const int64_t low = std::max<int64_t>(std::numeric_limits<time_t>::min(), -kConvertibleLimit);
    const int64_t high = std::min<int64_t>(std::numeric_limits<time_t>::max(), kConvertibleLimit);
    return static_cast<time_t>(std::clamp(seconds, low, high));
}

/* The offset under the zone the C library has in force once it has read TZ again. */
bool localOffset(time_t seconds, long *offset) {
    tzset();
    struct tm fields;
    if (!localtime_r(&seconds, &fields)) return false;
    *offset = fields.tm_gmtoff;
    return true;
}

/* The environment's own TZ entry, or NULL. */
char *environmentEntry() {
    for (char **entry = environ; entry && *entry; entry++)
        if (std::strncmp(*entry, kEntryPrefix, kEntryPrefixLength) == 0) return *entry;
    return nullptr;
}

bool offsetUnder(char *entry, time_t seconds, long *offset) {
    char *saved = environmentEntry();
    if (saved && std::strcmp(saved, entry) == 0) return localOffset(seconds, offset);
    if (putenv(entry) != 0) return false;
    const bool converted = localOffset(seconds, offset);
    if (saved)
        putenv(saved);
    else
        unsetenv("TZ");
    tzset();
    return converted;
}

bool hasNul(ZelStringRef string) {
    const ZelIndex length = ZelStringGetLength(string);
    for (ZelIndex i = 0; i < length; i++)
        if (ZelStringGetCharacterAtIndex(string, i) == 0) return true;
    return false;
}

ZelStringRef createEnvironmentString(const char *value) {
    if (!value) return ZelStringCreateWithCString(nullptr, "", kZelStringEncodingASCII);
    ZelStringRef string = ZelStringCreateWithCString(nullptr, value, kZelStringEncodingUTF8);
    return string ? string
                  : ZelStringCreateWithCString(nullptr, value, kZelStringEncodingISOLatin1);
}

} // namespace

namespace zel {

/* A time such as 733539599.1 is 733539599.0999999 as a double: the fraction is rounded to
 * microseconds first so that it does not read as .099. */
bool secondsSince1970(ZelAbsoluteTime time, int64_t *seconds, long *microsecond) {
    if (!(std::fabs(time) <= kTimeLimit)) return false;
    const double whole = std::floor(time);
    int64_t wholeSeconds = static_cast<int64_t>(whole);
    long micro = std::lround((time - whole) * 1e6);
    if (micro == 1000000) {
        micro = 0;
        wholeSeconds++;
    }
    *seconds = wholeSeconds + static_cast<int64_t>(kZelAbsoluteTimeIntervalSince1970);
    *microsecond = micro;
    return true;
}

bool isTimeZone(ZelTypeRef object) { return zel::isA(object, ZelTimeZoneGetTypeID()); }

bool offsetFromGMT(ZelTimeZoneRef zone, int64_t seconds, long *offset) {
    const time_t converted = convertible(seconds);
    if (zone && zone->entry) return offsetUnder(zone->entry, converted, offset);
    return localOffset(converted, offset);
}

} // namespace zel

ZelTypeID ZelTimeZoneGetTypeID(void) {
    static const ZelTypeID id = _ZelTypeRegisterClass(&gTimeZoneClass);
    return id;
}

ZelTimeZoneRef ZelTimeZoneCopyDefault(void) {
    zel::Ref<ZelStringRef> name(createEnvironmentString(std::getenv("TZ")));
    if (!name) return nullptr;
    __ZelTimeZone *zone = static_cast<__ZelTimeZone *>(
        const_cast<void *>(_ZelTypeCreateInstance(nullptr, ZelTimeZoneGetTypeID())));
    if (!zone) return nullptr;
    zone->name = name.release();
    return zone;
}

ZelTimeZoneRef ZelTimeZoneCreateWithName(ZelAllocatorRef allocator, ZelStringRef name) {
    ZEL_REQUIRE(zel::isA(name, kZelStringTypeID), nullptr);
    if (ZelStringGetLength(name) == 0 || hasNul(name)) return nullptr;
    const ZelIndex valueSize =
        ZelStringGetMaximumSizeForEncoding(ZelStringGetLength(name), kZelStringEncodingUTF8) + 1;
    zel::Ref<ZelStringRef> copy(ZelStringCreateCopy(allocator, name));
    if (!copy) return nullptr;
    __ZelTimeZone *zone =
        static_cast<__ZelTimeZone *>(const_cast<void *>(_ZelTypeCreateInstanceWithExtraBytes(
            allocator, ZelTimeZoneGetTypeID(),
            static_cast<ZelIndex>(kEntryPrefixLength) + valueSize)));
    if (!zone) return nullptr;
    zone->name = copy.release();
    zone->entry = reinterpret_cast<char *>(zone + 1);
    std::memcpy(zone->entry, kEntryPrefix, kEntryPrefixLength);
    if (!ZelStringGetCString(zone->name, zone->entry + kEntryPrefixLength, valueSize,
                             kZelStringEncodingUTF8)) {
        ZelRelease(zone);
        return nullptr;
    }
    return zone;
}

ZelStringRef ZelTimeZoneGetName(ZelTimeZoneRef zone) {
    ZEL_REQUIRE(zel::isTimeZone(zone), nullptr);
    return zone->name;
}

ZelTimeInterval ZelTimeZoneGetSecondsFromGMT(ZelTimeZoneRef zone, ZelAbsoluteTime at) {
    ZEL_REQUIRE(zel::isTimeZone(zone), 0.0);
    if (std::isnan(at)) return at;
    int64_t seconds;
    long microsecond;
    if (!zel::secondsSince1970(std::clamp(at, -zel::kTimeLimit, zel::kTimeLimit), &seconds,
                               &microsecond))
        return 0.0;
    long offset;
    return zel::offsetFromGMT(zone, seconds, &offset) ? static_cast<ZelTimeInterval>(offset) : 0.0;
}

/*
 * Checks a time-zone type against the zone database and the process TZ setting. Zones are made by
 * name and asked for their offset from GMT at instants given in Unix seconds, which fromUnix moves
 * to the runtime's own epoch. ScopedEnvironment sets or clears TZ for one test, and the
 * default-zone tests show that such a zone reads TZ at each call rather than at creation. Other
 * tests cover equality, hashing, descriptions, refused names, null arguments and allocation
 * failure.
 */
#include "ScopedEnvironment.h"
#include "TestSupport.h"

#include <cmath>
#include <cstring>
#include <ctime>

using testsupport::AssertionRecorder;
using testsupport::expectNullOnEveryAllocationFailure;
using testsupport::Owned;
using testsupport::ScopedEnvironment;
using testsupport::text;

namespace {

// Absolute time and Unix time differ only in their epoch, so subtracting the interval between the
// two converts one to the other.
ZelAbsoluteTime fromUnix(double seconds) { return seconds - kZelAbsoluteTimeIntervalSince1970; }

Owned<ZelTimeZoneRef> zoneNamed(const char *name) {
    Owned<ZelStringRef> string(ZelStringCreateWithCString(nullptr, name, kZelStringEncodingUTF8));
    // Null when the name is no zone, so callers test get() before use.
    return Owned<ZelTimeZoneRef>(ZelTimeZoneCreateWithName(nullptr, string));
}

// A zone name, an instant in Unix seconds, and the offset in seconds east of GMT the zone must
// report then, e.g. 3600 for one hour ahead.
struct OffsetCase {
    const char *zone;
    double unixSeconds;
    double offset;
};

// Most pairs lie one second apart across a transition, so taking the rule from the wrong side
// changes the offset; the POSIX rule string must give the same 3600 and 7200 as Europe/Berlin at
// the same two instants.
const OffsetCase kOffsetCases[] = {
    {"UTC", 1711846800, 0},
    {"Europe/Berlin", 1711846799, 3600}, /* the last second of winter time */
    {"Europe/Berlin", 1711846800, 7200}, /* the first of summer time */
    {"Europe/Berlin", 1729990799, 7200},
    {"Europe/Berlin", 1729990800, 3600},
    {"America/New_York", 1710053999, -18000},
    {"America/New_York", 1710054000, -14400},
    {"America/New_York", -5000000000, -17762}, /* local mean time, before time zones */
    {"Australia/Lord_Howe", 1712415599, 39600},
    {"Australia/Lord_Howe", 1712415600, 37800}, /* half an hour back */
    {"Asia/Kolkata", 0, 19800},
    {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846799, 3600},
    {"CET-1CEST,M3.5.0,M10.5.0/3", 1711846800, 7200},
    /* Far from today the rules go on, and times beyond the C library give the nearest offset
     * rather than failing. */
    {"Europe/Berlin", 32519318400, 7200}, /* 3000-07-01 */
    {"Asia/Kolkata", 1e17, 19800},
    {"Asia/Kolkata", -1e17, 21208},
};

TEST(ZelTimeZone, SecondsFromGMTFollowTheZoneDatabase) {
    for (const OffsetCase &c : kOffsetCases) {
        Owned<ZelTimeZoneRef> zone = zoneNamed(c.zone);
        // Ends the test on a null zone, for which the offset call would only record an assertion
        // and return 0.
        ASSERT_NE(zone.get(), nullptr) << c.zone;
        EXPECT_EQ(ZelTimeZoneGetSecondsFromGMT(zone, fromUnix(c.unixSeconds)), c.offset)
            << c.zone << " at " << c.unixSeconds;
    }
    Owned<ZelTimeZoneRef> zone = zoneNamed("Europe/Berlin");
    EXPECT_TRUE(std::isnan(ZelTimeZoneGetSecondsFromGMT(zone, NAN)));
}

/* Switching to a zone puts back the very entry TZ had, or no TZ at all, and the C library's
 * zone in force with it. */
TEST(ZelTimeZone, AnotherZoneLeavesTheProcessZoneAsItWas) {
    Owned<ZelTimeZoneRef> berlin = zoneNamed("Europe/Berlin");
    {
        ScopedEnvironment environment{{"TZ", nullptr}};
        EXPECT_EQ(ZelTimeZoneGetSecondsFromGMT(berlin, 0), 3600);
        EXPECT_EQ(std::getenv("TZ"), nullptr);
    }
    ScopedEnvironment environment{{"TZ", "Asia/Kolkata"}};
    // localtime_r need not read TZ again, so tzset loads Kolkata first; the final localtime_r
    // check then shows which zone is in force after the Berlin lookup.
    tzset();
    const char *entry = std::getenv("TZ");
    EXPECT_EQ(ZelTimeZoneGetSecondsFromGMT(berlin, 0), 3600);
    // The same pointer, not just the same text: the environment entry itself was put back.
    EXPECT_EQ(std::getenv("TZ"), entry);
    EXPECT_STREQ(std::getenv("TZ"), "Asia/Kolkata");
    const time_t now = 1700000000;
    struct tm fields;
    ASSERT_NE(localtime_r(&now, &fields), nullptr);
    // 19800 seconds is Kolkata's five and a half hours, so the C library's zone is Kolkata again.
    EXPECT_EQ(fields.tm_gmtoff, 19800);
}

TEST(ZelTimeZone, TheDefaultZoneFollowsTZAsItStands) {
    ScopedEnvironment environment{{"TZ", nullptr}};
    Owned<ZelTimeZoneRef> system(ZelTimeZoneCopyDefault());
    EXPECT_EQ(text(ZelTimeZoneGetName(system)), "");

    // The name is fixed at creation, but offsets follow TZ at each call: once TZ is Kolkata, both
    // default zones report 19800 at the instant where New York reported -14400.
    environment.set("TZ", "America/New_York");
    Owned<ZelTimeZoneRef> zone(ZelTimeZoneCopyDefault());
    EXPECT_EQ(text(ZelTimeZoneGetName(zone)), "America/New_York");
    EXPECT_EQ(ZelTimeZoneGetSecondsFromGMT(zone, fromUnix(1710054000)), -14400);
    environment.set("TZ", "Asia/Kolkata");
    EXPECT_EQ(ZelTimeZoneGetSecondsFromGMT(zone, fromUnix(1710054000)), 19800);
    EXPECT_EQ(ZelTimeZoneGetSecondsFromGMT(system, fromUnix(1710054000)), 19800);
}

TEST(ZelTimeZone, EqualityAndDescriptions) {
    ScopedEnvironment environment{{"TZ", "UTC"}};
    Owned<ZelTimeZoneRef> default1(ZelTimeZoneCopyDefault());
    environment.set("TZ", nullptr);
    Owned<ZelTimeZoneRef> default2(ZelTimeZoneCopyDefault());
    Owned<ZelTimeZoneRef> utc = zoneNamed("UTC");
    Owned<ZelTimeZoneRef> utcAgain = zoneNamed("UTC");
    Owned<ZelTimeZoneRef> berlin = zoneNamed("Europe/Berlin");

    // Default zones equal each other whatever TZ was when each was made, and never equal a named
    // zone, even UTC.
    EXPECT_TRUE(ZelEqual(default1, default2));
    EXPECT_EQ(ZelHash(default1), ZelHash(default2));
    EXPECT_TRUE(ZelEqual(utc, utcAgain));
    EXPECT_EQ(ZelHash(utc), ZelHash(utcAgain));
    EXPECT_FALSE(ZelEqual(utc, berlin));
    EXPECT_FALSE(ZelEqual(default1, utc));

    Owned<ZelStringRef> named(ZelCopyDescription(berlin));
    Owned<ZelStringRef> system(ZelCopyDescription(default2));
    EXPECT_EQ(text(named), "<ZelTimeZone \"Europe/Berlin\">");
    EXPECT_EQ(text(system), "<ZelTimeZone \"\" (default)>");
}

TEST(ZelTimeZone, NamesThatAreNoZoneGiveNull) {
    EXPECT_EQ(zoneNamed("").get(), nullptr);
    // Five characters, "UTC", a NUL and "x", refused rather than read as UTC.
    const ZelUniChar withNul[] = {'U', 'T', 'C', 0, 'x'};
    Owned<ZelStringRef> name(ZelStringCreateWithCharacters(nullptr, withNul, 5));
    EXPECT_EQ(ZelTimeZoneCreateWithName(nullptr, name), nullptr);

    // Each of the three null-argument calls records one assertion and returns null or 0.
    AssertionRecorder recorder;
    EXPECT_EQ(ZelTimeZoneCreateWithName(nullptr, nullptr), nullptr);
    EXPECT_EQ(ZelTimeZoneGetName(nullptr), nullptr);
    EXPECT_EQ(ZelTimeZoneGetSecondsFromGMT(nullptr, 0), 0);
    EXPECT_EQ(recorder.count(), 3u);
}

TEST(ZelTimeZone, CreateFailsCleanlyWhenMemoryRunsOut) {
    Owned<ZelMutableStringRef> name(ZelStringCreateMutable(nullptr, 0));
    ZelStringAppendCString(name, "Europe/Berlin", kZelStringEncodingUTF8);
    // The helper fails each allocation in turn, expects null each time, and returns how many
    // allocations a successful creation made.
    const long allocations = expectNullOnEveryAllocationFailure(
        [&](ZelAllocatorRef allocator) { return ZelTimeZoneCreateWithName(allocator, name); });
    EXPECT_EQ(allocations, 2) << "the zone and the copy of its name";
}

} // namespace

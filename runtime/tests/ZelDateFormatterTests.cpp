/*
 * Checks ZelDateFormatter output against the system's date command for several zones, chosen
 * through TZ or through the time-zone property. It then checks fixed tables of patterns and times
 * in UTC, the styles, the property interface, argument checks and allocation counts. Times are
 * given in Unix seconds and moved to the library's reference time with fromUnix, and the format
 * helper creates one string and returns its text. ScopedEnvironment sets TZ for a scope so each
 * test sees the zone it names. The comparison with date needs popen and a date that reads times
 * from standard input with -f.
 */
#include "ScopedEnvironment.h"
#include "TestSupport.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

using testsupport::AssertionRecorder;
using testsupport::expectNullOnEveryAllocationFailure;
using testsupport::FailingAllocator;
using testsupport::Owned;
using testsupport::ScopedEnvironment;
using testsupport::text;

namespace {

// Absolute time counts seconds from 2001-01-01 UTC, so Unix seconds are shifted by the library's
// offset; fromUnix(0) is the Unix epoch.
ZelAbsoluteTime fromUnix(double seconds) { return seconds - kZelAbsoluteTimeIntervalSince1970; }

// An Owned temporary passed straight into a call lives until that call returns.
Owned<ZelStringRef> string(const char *utf8) {
    return Owned<ZelStringRef>(ZelStringCreateWithCString(nullptr, utf8, kZelStringEncodingUTF8));
}

// No locale and no styles give an empty pattern, which is then replaced by the one given.
Owned<ZelDateFormatterRef> formatter(const char *pattern) {
    Owned<ZelDateFormatterRef> made(ZelDateFormatterCreate(nullptr, nullptr, 0, 0));
    ZelDateFormatterSetFormat(made, string(pattern));
    return made;
}

Owned<ZelTimeZoneRef> zoneNamed(const char *name) {
    return Owned<ZelTimeZoneRef>(ZelTimeZoneCreateWithName(nullptr, string(name)));
}

std::string format(ZelDateFormatterRef formatter, ZelAbsoluteTime time) {
    Owned<ZelStringRef> made(
        ZelDateFormatterCreateStringWithAbsoluteTime(nullptr, formatter, time));
    return text(made);
}

/* ---- Against the system's date command --------------------------------------------------- */

/* One pattern with every field, and the same in date's terms. */
constexpr char kPattern[] = "yyyy-MM-dd HH:mm:ss.SSS Z|hh:mm a|yy M d H h m s|'at' HH'h'";
constexpr char kDateFormat[] =
    "%Y-%m-%d %H:%M:%S.%3N %z|%I:%M %p|%y %-m %-d %-H %-I %-M %-S|at %Hh";

// Besides zone names, two entries are POSIX TZ rules, which must work both as TZ and as a zone
// name.
const char *const kZones[] = {
    "UTC",
    "Europe/Berlin",
    "America/New_York",
    "Australia/Lord_Howe",
    "Asia/Kolkata",
    "CET-1CEST,M3.5.0,M10.5.0/3",
    "NST+3:30NDT,M3.2.0,M11.1.0",
};

/* Moments on both sides of the daylight-saving changes of 2024 in Europe, in North America and
 * on Lord Howe Island, and far before and after today. */
std::vector<double> unixTimes() {
    // The deltas probe each change from an hour before to an hour after, including fractions of a
    // second on both sides.
    const double changes[] = {1711846800, 1729990800, 1710054000, 1730613600,
                              1712415600, 1728142200, 1710048600, 1730608200};
    std::vector<double> times;
    for (double change : changes)
        for (double delta : {-3600.5, -1.0, -0.25, 0.0, 0.125, 1799.0, 3600.0})
            times.push_back(change + delta);
    // Fixed far times, including a negative fraction, on top of the times around the changes.
    for (double time : {0.0, -0.5, -1e9, -2208988800.0, -5000000000.0, 4102444800.0, 4118083200.0,
                        32519318400.0, 253402300799.0})
        times.push_back(time);
    return times;
}

/* The lines date writes for each time under the TZ value zone. */
std::vector<std::string> systemDates(const char *zone, const std::vector<double> &times) {
    // All times go to one date process: printf writes each as @seconds on its own line with six
    // decimals, date -f - writes one line per input line, and LC_ALL=C keeps AM and PM in English.
    std::string command = "printf '%s\\n'";
    for (double time : times) {
        char argument[64];
        std::snprintf(argument, sizeof argument, " @%.6f", time);
        command += argument;
    }
    command += std::string(" | LC_ALL=C TZ='") + zone + "' date -f - '+" + kDateFormat + "'";
    std::vector<std::string> lines;
    FILE *pipe = popen(command.c_str(), "r");
    // A failed popen gives no lines, which the size check in expectSameAsDate reports.
    if (!pipe) return lines;
    char line[256];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        lines.push_back(text);
    }
    // A nonzero status means date refused some input or the command failed.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return lines;
}

void expectSameAsDate(ZelDateFormatterRef formatter, const char *zone) {
    const std::vector<double> times = unixTimes();
    const std::vector<std::string> expected = systemDates(zone, times);
    ASSERT_EQ(expected.size(), times.size()) << zone;
    // expected[i] belongs to times[i] because date writes its lines in input order.
    for (size_t i = 0; i < times.size(); i++)
        EXPECT_EQ(format(formatter, fromUnix(times[i])), expected[i])
            << zone << " at " << std::to_string(times[i]);
}

// The formatter has no zone set, so it must follow TZ, which ScopedEnvironment changes on each
// pass.
TEST(ZelDateFormatter, TheDefaultZoneWritesWhatDateWrites) {
    for (const char *zone : kZones) {
        ScopedEnvironment environment{{"TZ", zone}};
        Owned<ZelDateFormatterRef> plain = formatter(kPattern);
        expectSameAsDate(plain, zone);

        /* As the library sets its formatters up: the default zone set as the property. */
        Owned<ZelTimeZoneRef> defaultZone(ZelTimeZoneCopyDefault());
        ASSERT_TRUE(ZelDateFormatterSetProperty(plain, kZelDateFormatterTimeZone, defaultZone));
        expectSameAsDate(plain, zone);
    }
}

TEST(ZelDateFormatter, ANamedZoneWritesWhatDateWritesAndLeavesTZAlone) {
    // TZ is set to a zone outside kZones, so a formatter that used TZ instead of its property
    // would not match date.
    ScopedEnvironment environment{{"TZ", "Pacific/Chatham"}};
    const char *entry = std::getenv("TZ");
    for (const char *zone : kZones) {
        Owned<ZelDateFormatterRef> named = formatter(kPattern);
        ASSERT_TRUE(ZelDateFormatterSetProperty(named, kZelDateFormatterTimeZone, zoneNamed(zone)));
        expectSameAsDate(named, zone);
        // Comparing the pointer from getenv checks that the entry itself was left in place.
        EXPECT_EQ(std::getenv("TZ"), entry);
    }
    environment.set("TZ", nullptr);
    Owned<ZelDateFormatterRef> named = formatter("HH:mm");
    ASSERT_TRUE(
        ZelDateFormatterSetProperty(named, kZelDateFormatterTimeZone, zoneNamed("Asia/Kolkata")));
    // Asia/Kolkata is UTC+5:30, so the Unix epoch reads 05:30 even with TZ unset.
    EXPECT_EQ(format(named, fromUnix(0)), "05:30");
    EXPECT_EQ(std::getenv("TZ"), nullptr);
}

/* ---- Patterns and times ---------------------------------------------------------------- */

struct PatternCase {
    double unixSeconds;
    const char *pattern;
    const char *expected;
};

constexpr double kMorning = 1709622489.012345; /* 2024-03-05 07:08:09.012345 UTC */

// Fractions are cut, not rounded: 0.012345 s gives S "0" and SSS "012", with zeros past the
// microsecond; yyy and MMM stay numeric and padded; '' is a quote; an unclosed quote runs to the
// end; letters with no field, such as E, T and Q, are copied as they are.
const PatternCase kPatternCases[] = {
    {kMorning, "", ""},
    {kMorning, "yyyy-MM-dd'T'HH:mm:ss", "2024-03-05T07:08:09"},
    {kMorning, "y yy yyy yyyyy", "2024 24 2024 02024"},
    {kMorning, "M MM MMM d dd", "3 03 003 5 05"},
    {kMorning, "H HH h hh a aa", "7 07 7 07 AM AM"},
    {kMorning, "m mm s ss", "8 08 9 09"},
    {kMorning, "S SS SSS SSSSSS SSSSSSSS", "0 01 012 012345 01234500"},
    {kMorning, "Z", "+0000"},
    {kMorning, "'o''clock' '' 'yyyy'yyyy", "o'clock ' yyyy2024"},
    {kMorning, "'unclosed yyyy", "unclosed yyyy"},
    {kMorning, "EEE, T, Q", "EEE, T, Q"},
    {kMorning, "yyyy年MM月dd日", "2024年03月05日"},
    {1709641800, "hh:mm a", "12:30 PM"},
    {1709598600, "hh:mm a", "12:30 AM"},
    {1709679600, "h a HH", "11 PM 23"},
    {946684800, "yy", "00"},
    {-2208988800, "yy yyyy", "00 1900"},
    /* The calendar of the library, not of the C library: no time_t limits. */
    {-62167219200, "yyyy-MM-dd HH:mm:ss", "0000-01-01 00:00:00"},
    {-62198755200, "yyyy-MM-dd yy", "-0001-01-01 99"},
    {-62162035201, "yyyy-MM-dd HH:mm:ss", "0000-02-29 23:59:59"},
    {253402300800, "yyyy-MM-dd", "10000-01-01"},
};

// Each case gets a new formatter, so cases share no state.
TEST(ZelDateFormatter, PatternsInUTC) {
    ScopedEnvironment environment{{"TZ", "UTC"}};
    for (const PatternCase &c : kPatternCases)
        EXPECT_EQ(format(formatter(c.pattern), fromUnix(c.unixSeconds)), c.expected) << c.pattern;
}

/* 400 Gregorian years are 146097 days exactly, so 2001 plus a multiple of 400 years starts on
 * a New Year's Day again. */
constexpr double kFourCenturies = 146097.0 * 86400.0;

// Times here are absolute times, seconds from 2001-01-01 UTC, not Unix seconds.
struct TimeCase {
    ZelAbsoluteTime time;
    const char *expected;
};

const TimeCase kTimeCases[] = {
    {0, "2001-01-01 00:00:00.000"},
    {-0.5, "2000-12-31 23:59:59.500"},
    {-1e-6, "2000-12-31 23:59:59.999"},
    {-1e-9, "2001-01-01 00:00:00.000"}, /* taken to the nearest microsecond */
    {733539599.1, "2024-03-31 00:59:59.100"},
    {-86400.75, "2000-12-30 23:59:59.250"},
    {7e6 * kFourCenturies, "2800002001-01-01 00:00:00.000"},
    {-7e6 * kFourCenturies, "-2799997999-01-01 00:00:00.000"},
};

TEST(ZelDateFormatter, FractionsRoundDownAndFarTimesStayExact) {
    ScopedEnvironment environment{{"TZ", "UTC"}};
    Owned<ZelDateFormatterRef> made = formatter("yyyy-MM-dd HH:mm:ss.SSS");
    for (const TimeCase &c : kTimeCases)
        EXPECT_EQ(format(made, c.time), c.expected) << std::to_string(c.time);
    // Values that are not finite, or that lie this far away, give no string.
    for (double time : {double(NAN), double(INFINITY), -double(INFINITY), 1.5e18, -1.5e18})
        EXPECT_EQ(ZelDateFormatterCreateStringWithAbsoluteTime(nullptr, made, time), nullptr)
            << time;
}

/* ---- Styles, properties and the object -------------------------------------------------- */

struct StyleCase {
    ZelDateFormatterStyle dateStyle, timeStyle;
    const char *pattern;
};

// Each style pair has a fixed pattern; the full style adds milliseconds and the offset, and the 4
// used below is the full style, as its output shows.
const StyleCase kStyleCases[] = {
    {kZelDateFormatterNoStyle, kZelDateFormatterNoStyle, ""},
    {kZelDateFormatterShortStyle, kZelDateFormatterNoStyle, "yy-MM-dd"},
    {kZelDateFormatterNoStyle, kZelDateFormatterShortStyle, "HH:mm"},
    {kZelDateFormatterMediumStyle, kZelDateFormatterMediumStyle, "yyyy-MM-dd HH:mm:ss"},
    {kZelDateFormatterLongStyle, kZelDateFormatterLongStyle, "yyyy-MM-dd HH:mm:ss Z"},
    {kZelDateFormatterFullStyle, kZelDateFormatterFullStyle, "yyyy-MM-dd HH:mm:ss.SSS Z"},
};

TEST(ZelDateFormatter, StylesGiveTheirPatterns) {
    for (const StyleCase &c : kStyleCases) {
        Owned<ZelDateFormatterRef> made(
            ZelDateFormatterCreate(nullptr, nullptr, c.dateStyle, c.timeStyle));
        ASSERT_NE(made.get(), nullptr);
        EXPECT_EQ(text(ZelDateFormatterGetFormat(made)), c.pattern);
    }
    ScopedEnvironment environment{{"TZ", "Europe/Berlin"}};
    Owned<ZelDateFormatterRef> full(ZelDateFormatterCreate(nullptr, nullptr, 4, 4));
    // Berlin is one hour ahead in winter, so absolute time 0.25 prints 01:00:00.250 +0100.
    EXPECT_EQ(format(full, 0.25), "2001-01-01 01:00:00.250 +0100");
}

TEST(ZelDateFormatter, TheTimeZoneProperty) {
    ScopedEnvironment environment{{"TZ", "Asia/Kolkata"}};
    Owned<ZelLocaleRef> locale(ZelLocaleCreate(nullptr, ZelSTR("de")));
    Owned<ZelDateFormatterRef> made(ZelDateFormatterCreate(nullptr, locale, 0, 0));
    // The formatter holds a reference to the locale.
    EXPECT_EQ(ZelGetRetainCount(locale), 2);
    ZelDateFormatterSetFormat(made, ZelSTR("HH:mm"));

    // With no zone set, the property reads as the default zone that TZ gives.
    Owned<ZelTimeZoneRef> unset(
        static_cast<ZelTimeZoneRef>(ZelDateFormatterCopyProperty(made, kZelDateFormatterTimeZone)));
    Owned<ZelTimeZoneRef> defaultZone(ZelTimeZoneCopyDefault());
    EXPECT_TRUE(ZelEqual(unset, defaultZone));

    Owned<ZelTimeZoneRef> berlin = zoneNamed("Europe/Berlin");
    // The key is a string made from text rather than the constant, so keys are matched by their
    // contents.
    EXPECT_TRUE(ZelDateFormatterSetProperty(made, ZelSTR("kZelDateFormatterTimeZone"), berlin));
    Owned<ZelTimeZoneRef> set(
        static_cast<ZelTimeZoneRef>(ZelDateFormatterCopyProperty(made, kZelDateFormatterTimeZone)));
    // The zone is kept as the same object, not copied.
    EXPECT_EQ(set.get(), berlin.get());
    EXPECT_EQ(format(made, 0), "01:00");

    // An unknown key, a value that is not a zone and a null value are all refused, and the zone
    // set before stays in force.
    EXPECT_FALSE(ZelDateFormatterSetProperty(made, ZelSTR("kZelDateFormatterLocale"), berlin));
    EXPECT_FALSE(ZelDateFormatterSetProperty(made, kZelDateFormatterTimeZone, ZelSTR("UTC")));
    EXPECT_FALSE(ZelDateFormatterSetProperty(made, kZelDateFormatterTimeZone, nullptr));
    EXPECT_EQ(ZelDateFormatterCopyProperty(made, ZelSTR("kZelDateFormatterLocale")), nullptr);
    EXPECT_EQ(format(made, 0), "01:00");
}

// The pattern is appended to after being set, so the formatter must hold its own copy.
TEST(ZelDateFormatter, SetFormatCopiesThePattern) {
    Owned<ZelMutableStringRef> pattern(ZelStringCreateMutable(nullptr, 0));
    ZelStringAppendCString(pattern, "yyyy", kZelStringEncodingUTF8);
    Owned<ZelDateFormatterRef> made(ZelDateFormatterCreate(nullptr, nullptr, 0, 0));
    ZelDateFormatterSetFormat(made, pattern);
    ZelStringAppendCString(pattern, "-MM", kZelStringEncodingUTF8);
    EXPECT_EQ(text(ZelDateFormatterGetFormat(made)), "yyyy");
    EXPECT_EQ(format(made, 0), "2001");
    Owned<ZelStringRef> description(ZelCopyDescription(made));
    EXPECT_EQ(text(description), "<ZelDateFormatter \"yyyy\">");
}

TEST(ZelDateFormatter, BadArgumentsAreReported) {
    AssertionRecorder recorder;
    // A retained string cast to a locale, which the type check must refuse.
    Owned<ZelLocaleRef> notALocale(reinterpret_cast<ZelLocaleRef>(ZelRetain(ZelSTR("de"))));
    EXPECT_EQ(ZelDateFormatterCreate(nullptr, notALocale, 0, 0), nullptr);
    // Styles outside 0 to 4, such as 5 and -1, are rejected.
    EXPECT_EQ(ZelDateFormatterCreate(nullptr, nullptr, 5, 0), nullptr);
    EXPECT_EQ(ZelDateFormatterCreate(nullptr, nullptr, 0, -1), nullptr);
    Owned<ZelDateFormatterRef> made = formatter("HH");
    // A null pattern is reported and leaves "HH" in place.
    ZelDateFormatterSetFormat(made, nullptr);
    EXPECT_FALSE(ZelDateFormatterSetProperty(made, nullptr, kZelNull));
    EXPECT_EQ(ZelDateFormatterCreateStringWithAbsoluteTime(nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(ZelDateFormatterGetFormat(nullptr), nullptr);
    // One report for each of the seven bad calls above.
    EXPECT_EQ(recorder.count(), 7u);
    EXPECT_EQ(text(ZelDateFormatterGetFormat(made)), "HH");
}

/* ---- Memory ------------------------------------------------------------------------------ */

TEST(ZelDateFormatter, CreateFailsCleanlyWhenMemoryRunsOut) {
    // Full date and time styles, so every allocation that creation makes is tried.
    const long allocations = expectNullOnEveryAllocationFailure([](ZelAllocatorRef allocator) {
        return ZelDateFormatterCreate(allocator, nullptr, kZelDateFormatterFullStyle,
                                      kZelDateFormatterFullStyle);
    });
    EXPECT_EQ(allocations, 3) << "the formatter, its pattern and the compiled pattern";
}

TEST(ZelDateFormatter, FormattingAllocatesTheResultOnly) {
    Owned<ZelDateFormatterRef> made = formatter("yyyy-MM-dd HH:mm:ss");
    Owned<ZelTimeZoneRef> berlin = zoneNamed("Europe/Berlin");
    // Only the result string is allocated, first with the default zone and below with a named
    // zone.
    EXPECT_EQ(expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
                  return ZelDateFormatterCreateStringWithAbsoluteTime(allocator, made, 0);
              }),
              1);
    ZelDateFormatterSetProperty(made, kZelDateFormatterTimeZone, berlin);
    EXPECT_EQ(expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
                  return ZelDateFormatterCreateStringWithAbsoluteTime(allocator, made, 0);
              }),
              1);

    /* A pattern whose text can outgrow the stack takes a buffer as well. */
    const std::string longPattern = "'" + std::string(200, '-') + "' yyyy";
    ZelDateFormatterSetFormat(made, string(longPattern.c_str()));
    // The 200 quoted dashes make the text longer than the stack buffer, so one more allocation is
    // made.
    EXPECT_EQ(expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
                  return ZelDateFormatterCreateStringWithAbsoluteTime(allocator, made, 0);
              }),
              2);
    EXPECT_EQ(format(made, 0), std::string(200, '-') + " 2001");
}

// The formatter allocates through failing, so the allocations of SetFormat can be made to fail.
TEST(ZelDateFormatter, AFailedSetFormatKeepsThePattern) {
    FailingAllocator failing;
    Owned<ZelDateFormatterRef> made(ZelDateFormatterCreate(failing.get(), nullptr, 0, 0));
    ZelDateFormatterSetFormat(made, ZelSTR("yyyy"));
    ScopedEnvironment environment{{"TZ", "UTC"}};
    // Failing the first, then the second allocation of SetFormat must leave both the old pattern
    // and its output.
    for (long n = 1; n <= 2; n++) {
        failing.failAt(n);
        ZelDateFormatterSetFormat(made, string("HH:mm"));
        EXPECT_EQ(text(ZelDateFormatterGetFormat(made)), "yyyy") << "allocation " << n;
        EXPECT_EQ(format(made, 0), "2001");
    }
    // With failAt(0) the call goes through, and midnight UTC shows the new pattern.
    failing.failAt(0);
    ZelDateFormatterSetFormat(made, string("HH:mm"));
    EXPECT_EQ(format(made, 0), "00:00");
}

} // namespace

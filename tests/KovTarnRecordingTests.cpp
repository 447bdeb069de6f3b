/*
 * Tests the eight-byte time stamp of a record header and the check of a record header. The two
 * helpers turn a stamp into a plain 64-bit count of milliseconds and back, through its bytes taken
 * least significant first. That lets each test state the stored value, the treatment of stamps up
 * to the origin, rounding down, exact round trips, and the zero written for unusable times as
 * plain numbers.
 */
#include "TestSupport.h"

#include <RivArudazo.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

// Runs the setter and rebuilds its eight bytes least significant first, giving the milliseconds it
// stored.
uint64_t stampOf(double time) {
    uint8_t bytes[8];
    _KovTarnRecordingSetAbsoluteTimeInRecordHeader(bytes, time);
    uint64_t stamp = 0;
    for (int i = 7; i >= 0; i--)
        stamp = stamp << 8 | bytes[i];
    return stamp;
}

// The inverse of stampOf: lays the stamp out low byte first and lets the getter read a time from
// it.
double timeOf(uint64_t stamp) {
    uint8_t bytes[8];
    for (int i = 0; i < 8; i++)
        bytes[i] = static_cast<uint8_t>(stamp >> (8 * i));
    return _KovTarnRecordingGetAbsoluteTimeFromRecordHeader(bytes);
}

// The origin in milliseconds since 1970. Stamps up to it read back as plain seconds since 1970,
// and later ones are relative to it, so kZelAbsoluteTimeIntervalSince1970 equals this value
// divided by 1000.
constexpr uint64_t kOriginMilliseconds = 978307200000ull;

} // namespace

TEST(KovTarnRecordingTime, LayoutAndOriginRule) {
    // 1.2345 s after 1970 is 1234.5 ms, which rounds down to 1234 = 0x04D2, stored low byte first.
    uint8_t bytes[8];
    _KovTarnRecordingSetAbsoluteTimeInRecordHeader(bytes,
                                                   1.2345 - kZelAbsoluteTimeIntervalSince1970);
    const uint8_t expected[8] = {0xD2, 0x04, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(0, memcmp(bytes, expected, 8)) << "1234.5 ms rounds down to 1234";
    EXPECT_EQ(timeOf(0), 0.0);
    EXPECT_EQ(timeOf(1234), 1.234) << "stamps before the origin read as seconds since 1970";
    EXPECT_EQ(timeOf(kOriginMilliseconds), 978307200.0) << "the origin itself as well";
    EXPECT_EQ(timeOf(kOriginMilliseconds + 1500), 1.5);
}

TEST(KovTarnRecordingTime, TimesBetweenMillisecondsRoundDown) {
    const double base = 8.0e8;
    // The fraction's milliseconds are added separately, so the expected floor is not disturbed by
    // how base + fraction rounds as a double.
    for (double fraction : {0.0001, 0.0004, 0.0009, 0.12349, 0.99999}) {
        const double time = base + fraction;
        const uint64_t expected = static_cast<uint64_t>(
            std::floor((base + kZelAbsoluteTimeIntervalSince1970) * 1000.0 + fraction * 1000.0));
        EXPECT_EQ(stampOf(time), expected) << fraction;
    }
}

TEST(KovTarnRecordingTime, ReadStampsWriteBackUnchanged) {
    /* Every millisecond of a few stretches of real time, and random stamps from 2001 to 2100. */
    std::vector<uint64_t> stamps;
    // Five runs of 200000 consecutive milliseconds. All of them start after the origin, because
    // stamps up to it read back as seconds since 1970 and would not write back unchanged.
    const uint64_t starts[] = {kOriginMilliseconds + 1, 1262304000000ull, 1700000000000ull,
                               1765500000123ull, 4102444800000ull - 200000};
    for (uint64_t start : starts)
        for (uint64_t ms = start; ms < start + 200000; ms++)
            stamps.push_back(ms);
    // Seed 1 makes the million stamps the same on every run; each lies from origin + 1 to
    // 4102444800000.
    std::mt19937_64 random(1);
    for (int i = 0; i < 1000000; i++)
        stamps.push_back(kOriginMilliseconds + 1 +
                         random() % (4102444800000ull - kOriginMilliseconds));
    size_t changed = 0;
    for (uint64_t ms : stamps) {
        double time = timeOf(ms);
        uint64_t again = stampOf(time);
        // Only the first four differences are printed; the final count covers them all.
        if (again != ms && ++changed < 5) ADD_FAILURE() << ms << " wrote back as " << again;
        /* Repeated cycles must not drift either. */
        if (ms % 9973 == 0) {
            // About one stamp in 9973 also makes five more write-read cycles and must still give
            // the same milliseconds.
            for (int cycle = 0; cycle < 5; cycle++)
                time = timeOf(stampOf(time));
            EXPECT_EQ(stampOf(time), ms);
        }
    }
    EXPECT_EQ(changed, 0u);
}

TEST(KovTarnRecordingTime, TimesBefore1970AndNotANumberWriteZero) {
    EXPECT_EQ(stampOf(-kZelAbsoluteTimeIntervalSince1970 - 10.0), 0u);
    EXPECT_EQ(stampOf(std::nan("")), 0u);
    EXPECT_EQ(stampOf(-INFINITY), 0u);
}

TEST(KovTarnRecordHeader, CheckGivesTheRecordLengthOfAValidRecordHeaderOnly) {
    struct Case {
        const char *what;
        std::vector<uint8_t> bytes;
        ZelIndex length;
    };
    // Sync byte 0xA5, a type byte whose nibbles must match, the length twice as little-endian
    // 16-bit words, then eight bytes. The result is that length, even beyond the bytes given, or
    // 0.
    const std::vector<uint8_t> valid = {0xA5, 0x66, 0x20, 0x01, 0x20, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};
    const auto with = [&](size_t at, uint8_t value) {
        std::vector<uint8_t> bytes = valid;
        bytes[at] = value;
        return bytes;
    };
    const Case cases[] = {
        {"valid", valid, 0x0120},
        {"a type of no known kind, its nibbles equal", with(1, 0x55), 0x0120},
        {"the record header alone", {0xA5, 0x44, 14, 0, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 14},
        {"no sync byte", with(0, 0xA4), 0},
        {"type nibbles differ", with(1, 0x67), 0},
        {"length copies differ", with(4, 0x21), 0},
        {"shorter than its own record header", {0xA5, 0x44, 13, 0, 13, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
        {"13 bytes", std::vector<uint8_t>(valid.begin(), valid.end() - 1), 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(KovTarnRecordingCheckRecordHeader(c.bytes.data(), ZelIndex(c.bytes.size())),
                  c.length)
            << c.what;
    // No bytes at all also give 0.
    EXPECT_EQ(KovTarnRecordingCheckRecordHeader(nullptr, 0), 0);
}

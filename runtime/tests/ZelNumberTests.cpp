/*
 * Checks the numeric and boolean object API: creation for each C number type, conversion between
 * types with saturation and an exactness flag, cross-kind equality, hashing and ordering, text
 * descriptions, argument checks and allocation failure. The table-driven tests use three helpers:
 * Value holds either an int64 or a double, make builds a number object from one, and decode widens
 * whatever ZelNumberGetValue wrote into an 8-byte buffer back into a Value for comparison. The
 * parameterised suites print each case by its name through PrintTo and name the instantiated tests
 * the same way. AssertionRecorder counts the runtime assertions raised by deliberately bad calls.
 */
#include "TestSupport.h"

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

using testsupport::AssertionRecorder;
using testsupport::expectNullOnEveryAllocationFailure;
using testsupport::Owned;
using testsupport::text;

namespace {

// NaN and infinity feed both the inputs and the expected outputs of the tables below.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

/* A value of either kind, for tables: integers exactly, reals as doubles. */
struct Value {
    bool real;
    int64_t integer;
    double number;
};
// I(5) gives {false, 5, 0}; R(2.5) gives {true, 0, 2.5}.
Value I(int64_t v) { return Value{false, v, 0}; }
Value R(double v) { return Value{true, 0, v}; }

// Builds a 64-bit integer or 64-bit real number object from the field that real selects, passing
// that field's address so ZelNumberCreate reads its bytes; the caller owns the result.
ZelNumberRef make(const Value &value) {
    return value.real ? ZelNumberCreate(nullptr, kZelNumberFloat64Type, &value.number)
                      : ZelNumberCreate(nullptr, kZelNumberSInt64Type, &value.integer);
}

// memcpy reads a T out of the raw byte buffer without aliasing or alignment concerns, then widens
// it: floating types to double, all others to int64_t.
template <typename T> Value decodeAs(const unsigned char *buffer) {
    T value;
    std::memcpy(&value, buffer, sizeof value);
    if constexpr (std::is_floating_point_v<T>)
        return R(static_cast<double>(value));
    else
        return I(static_cast<int64_t>(value));
}

Value decode(ZelNumberType type, const unsigned char *buffer) {
    // Maps each number type to the C type whose bytes ZelNumberGetValue wrote, so the case table
    // can state every expectation in just two kinds.
    switch (type) {
    case kZelNumberSInt8Type:
        return decodeAs<int8_t>(buffer);
    case kZelNumberSInt16Type:
        return decodeAs<int16_t>(buffer);
    case kZelNumberSInt32Type:
        return decodeAs<int32_t>(buffer);
    case kZelNumberSInt64Type:
        return decodeAs<int64_t>(buffer);
    case kZelNumberFloat32Type:
        return decodeAs<float>(buffer);
    case kZelNumberFloat64Type:
        return decodeAs<double>(buffer);
    case kZelNumberCharType:
        return decodeAs<char>(buffer);
    case kZelNumberShortType:
        return decodeAs<short>(buffer);
    case kZelNumberIntType:
        return decodeAs<int>(buffer);
    case kZelNumberLongType:
        return decodeAs<long>(buffer);
    case kZelNumberLongLongType:
        return decodeAs<long long>(buffer);
    case kZelNumberFloatType:
        return decodeAs<float>(buffer);
    case kZelNumberDoubleType:
        return decodeAs<double>(buffer);
    case kZelNumberIndexType:
        return decodeAs<ZelIndex>(buffer);
    }
    // Reached only for a value outside the listed enumerators.
    return I(0);
}

// One conversion: from is the source value, to the requested type, expected the value read back
// after widening, and exact what ZelNumberGetValue must return.
struct ConversionCase {
    const char *name;
    Value from;
    ZelNumberType to;
    Value expected;
    bool exact;
};
/* By its name: gtest would otherwise print the bytes, padding and all. */
void PrintTo(const ConversionCase &c, std::ostream *out) { *out << c.name; }

class ZelNumberConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(ZelNumberConversion, GivesTheNearestValueAndTellsWhetherItIsExact) {
    const ConversionCase &c = GetParam();
    Owned<ZelNumberRef> number(make(c.from));
    // Zeroed and aligned to 8, so any type of up to 8 bytes can be written here and read back by
    // decode.
    alignas(8) unsigned char buffer[8] = {};
    EXPECT_EQ(ZelNumberGetValue(number, c.to, buffer), c.exact);
    const Value got = decode(c.to, buffer);
    // The kind must match first, because an integer result carries nothing meaningful in its
    // number field and vice versa.
    ASSERT_EQ(got.real, c.expected.real);
    if (!got.real) {
        EXPECT_EQ(got.integer, c.expected.integer);
    } else if (std::isnan(c.expected.number)) {
        EXPECT_TRUE(std::isnan(got.number));
    } else {
        EXPECT_EQ(got.number, c.expected.number);
    }
}

// Integers outside the target range saturate to its limit and report false. Reals are cut toward
// zero and saturate the same way, with NaN giving 0. A double narrowed to float rounds to the
// nearest value or to infinity. For example, 2^53+1 = 9007199254740993 has no double, so it
// becomes 2^53 and reports inexact, while INT64_MIN = -2^63 converts exactly. NaN and infinity
// narrowed to float stay as they are and count as exact.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZelNumberConversion,
    ::testing::Values(
        ConversionCase{"IntFits", I(127), kZelNumberSInt8Type, I(127), true},
        ConversionCase{"IntAboveRange", I(300), kZelNumberSInt8Type, I(127), false},
        ConversionCase{"IntBelowRange", I(-300), kZelNumberSInt8Type, I(-128), false},
        ConversionCase{"IntAboveShort", I(70000), kZelNumberShortType, I(32767), false},
        ConversionCase{"Int64MaxToInt32", I(kInt64Max), kZelNumberSInt32Type, I(INT32_MAX), false},
        ConversionCase{"Int64MaxToDouble", I(kInt64Max), kZelNumberDoubleType,
                       R(9223372036854775808.0), false},
        ConversionCase{"Int64MinToDouble", I(kInt64Min), kZelNumberDoubleType,
                       R(-9223372036854775808.0), true},
        ConversionCase{"TwoTo53ToDouble", I(9007199254740992), kZelNumberFloat64Type,
                       R(9007199254740992.0), true},
        ConversionCase{"TwoTo53PlusOneToDouble", I(9007199254740993), kZelNumberFloat64Type,
                       R(9007199254740992.0), false},
        ConversionCase{"TwoTo24PlusOneToFloat", I(16777217), kZelNumberFloatType, R(16777216.0),
                       false},
        ConversionCase{"WholeRealToInt", R(3.0), kZelNumberSInt8Type, I(3), true},
        ConversionCase{"NegativeZeroToInt", R(-0.0), kZelNumberIntType, I(0), true},
        ConversionCase{"FractionCutTowardZero", R(2.75), kZelNumberSInt32Type, I(2), false},
        ConversionCase{"NegativeFractionCutTowardZero", R(-2.75), kZelNumberSInt32Type, I(-2),
                       false},
        ConversionCase{"FractionJustBelowInt32Max", R(2147483647.5), kZelNumberSInt32Type,
                       I(INT32_MAX), false},
        ConversionCase{"JustAboveInt32Max", R(2147483648.0), kZelNumberSInt32Type, I(INT32_MAX),
                       false},
        ConversionCase{"NaNToInt", R(kNaN), kZelNumberSInt32Type, I(0), false},
        ConversionCase{"InfinityToInt64", R(kInfinity), kZelNumberSInt64Type, I(kInt64Max), false},
        ConversionCase{"MinusInfinityToShort", R(-kInfinity), kZelNumberSInt16Type, I(-32768),
                       false},
        ConversionCase{"HugeToLongLong", R(1e300), kZelNumberLongLongType, I(kInt64Max), false},
        ConversionCase{"TwoTo63ToInt64", R(9223372036854775808.0), kZelNumberSInt64Type,
                       I(kInt64Max), false},
        ConversionCase{"MinusTwoTo63ToInt64", R(-9223372036854775808.0), kZelNumberSInt64Type,
                       I(kInt64Min), true},
        ConversionCase{"HalfToFloat", R(0.5), kZelNumberFloat32Type, R(0.5), true},
        ConversionCase{"TenthToFloat", R(0.1), kZelNumberFloatType, R(static_cast<double>(0.1f)),
                       false},
        ConversionCase{"HugeToFloat", R(1e300), kZelNumberFloatType, R(kInfinity), false},
        ConversionCase{"MinusHugeToFloat", R(-1e300), kZelNumberFloatType, R(-kInfinity), false},
        ConversionCase{"InfinityToFloat", R(kInfinity), kZelNumberFloatType, R(kInfinity), true},
        ConversionCase{"NaNToFloat", R(kNaN), kZelNumberFloatType, R(kNaN), true},
        ConversionCase{"RealToDouble", R(0.1), kZelNumberDoubleType, R(0.1), true}),
    [](const ::testing::TestParamInfo<ConversionCase> &info) { return info.param.name; });

/* Every C type goes in and comes out unchanged, and the number remembers it. */
template <typename T> void expectRoundTrip(ZelNumberType type, T value, bool isFloat) {
    // Each call passes the address of a T, so the type argument alone tells ZelNumberCreate how
    // many bytes to read.
    Owned<ZelNumberRef> number(ZelNumberCreate(nullptr, type, &value));
    ASSERT_NE(number.get(), nullptr) << type;
    EXPECT_EQ(ZelNumberGetType(number), type);
    // The stored width must be the C type's own size, not the 64-bit width that the conversion
    // tables go through.
    EXPECT_EQ(ZelNumberGetByteSize(number), static_cast<ZelIndex>(sizeof(T))) << type;
    EXPECT_EQ(ZelNumberIsFloatType(number), isFloat) << type;
    T back{};
    // Reading back as the same type must be exact: the call returns true and the value is
    // unchanged.
    EXPECT_TRUE(ZelNumberGetValue(number, type, &back)) << type;
    EXPECT_EQ(back, value) << type;
}

TEST(ZelNumber, EveryTypeRoundTripsAndIsRemembered) {
    // Extremes such as INT32_MIN, LONG_MIN and LLONG_MAX check that the full range of each width
    // is kept.
    expectRoundTrip<int8_t>(kZelNumberSInt8Type, -100, false);
    expectRoundTrip<int16_t>(kZelNumberSInt16Type, -30000, false);
    expectRoundTrip<int32_t>(kZelNumberSInt32Type, INT32_MIN, false);
    expectRoundTrip<int64_t>(kZelNumberSInt64Type, kInt64Min, false);
    expectRoundTrip<float>(kZelNumberFloat32Type, 0.1f, true);
    expectRoundTrip<double>(kZelNumberFloat64Type, 0.1, true);
    expectRoundTrip<char>(kZelNumberCharType, 'z', false);
    expectRoundTrip<short>(kZelNumberShortType, SHRT_MAX, false);
    expectRoundTrip<int>(kZelNumberIntType, INT_MIN, false);
    expectRoundTrip<long>(kZelNumberLongType, LONG_MIN, false);
    expectRoundTrip<long long>(kZelNumberLongLongType, LLONG_MAX, false);
    expectRoundTrip<float>(kZelNumberFloatType, -1.5e30f, true);
    expectRoundTrip<double>(kZelNumberDoubleType, 1e300, true);
    // ZelIndex must round-trip LONG_MAX.
    expectRoundTrip<ZelIndex>(kZelNumberIndexType, LONG_MAX, false);
}

TEST(ZelNumber, LongAndIndexHaveTheWidthOfLong) {
    // 2^40 = 1099511627776 fits in long only where long has 8 bytes; elsewhere both reads saturate
    // and report false.
    Owned<ZelNumberRef> big(make(I(int64_t(1) << 40)));
    long asLong = 0;
    ZelIndex asIndex = 0;
    const bool longHoldsIt = sizeof(long) == 8;
    EXPECT_EQ(ZelNumberGetValue(big, kZelNumberLongType, &asLong), longHoldsIt);
    EXPECT_EQ(ZelNumberGetValue(big, kZelNumberIndexType, &asIndex), longHoldsIt);
    // On a 4-byte long the saturated result is LONG_MAX.
    EXPECT_EQ(asLong, longHoldsIt ? static_cast<long>(int64_t(1) << 40) : LONG_MAX);
}

TEST(ZelNumber, ValuesOfTheSameMagnitudeAreEqualWhateverTheirType) {
    Owned<ZelNumberRef> three(make(I(3)));
    Owned<ZelNumberRef> threeReal(make(R(3.0)));
    const float threeFloat = 3.0f;
    Owned<ZelNumberRef> threeFloat32(ZelNumberCreate(nullptr, kZelNumberFloat32Type, &threeFloat));
    Owned<ZelNumberRef> nan1(make(R(kNaN)));
    Owned<ZelNumberRef> nan2(make(R(-kNaN)));
    Owned<ZelNumberRef> zero(make(I(0)));
    Owned<ZelNumberRef> negativeZero(make(R(-0.0)));

    // Each pair must be equal and hash alike: 3 and 3.0, 3.0 as double and as float, two NaNs of
    // opposite sign, and integer 0 and -0.0.
    for (auto pair :
         {std::make_pair(three.get(), threeReal.get()),
          std::make_pair(threeReal.get(), threeFloat32.get()),
          std::make_pair(nan1.get(), nan2.get()), std::make_pair(zero.get(), negativeZero.get())}) {
        EXPECT_TRUE(ZelEqual(pair.first, pair.second));
        // Equal objects must hash equally, or they would act as different keys in hashed
        // collections.
        EXPECT_EQ(ZelHash(pair.first), ZelHash(pair.second));
    }
    Owned<ZelNumberRef> threeAndAHalf(make(R(3.5)));
    EXPECT_FALSE(ZelEqual(three, threeAndAHalf));
}

// expected is the result of comparing left with right.
struct CompareCase {
    const char *name;
    Value left;
    Value right;
    ZelComparisonResult expected;
};
/* By its name: gtest would otherwise print the bytes, padding and all. */
void PrintTo(const CompareCase &c, std::ostream *out) { *out << c.name; }

class ZelNumberOrder : public ::testing::TestWithParam<CompareCase> {};

TEST_P(ZelNumberOrder, ComparesExactlyAcrossKinds) {
    const CompareCase &c = GetParam();
    Owned<ZelNumberRef> left(make(c.left));
    Owned<ZelNumberRef> right(make(c.right));
    EXPECT_EQ(ZelNumberCompare(left, right, nullptr), c.expected);
    // Swapping the operands must negate the result, so equal cases have to come out equal both
    // ways.
    EXPECT_EQ(ZelNumberCompare(right, left, nullptr), -c.expected);
}

// Integers and reals compare by exact value. INT64_MAX = 2^63-1 is below 2^63, even though both
// become 2^63 as doubles, and 2^53+1 is above 2^53. NaN sorts below every value, including
// -infinity and INT64_MIN.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZelNumberOrder,
    ::testing::Values(
        CompareCase{"Integers", I(-5), I(4), kZelCompareLessThan},
        CompareCase{"Reals", R(2.5), R(2.25), kZelCompareGreaterThan},
        CompareCase{"IntegerBelowFraction", I(2), R(2.5), kZelCompareLessThan},
        CompareCase{"IntegerAboveNegativeFraction", I(-2), R(-2.5), kZelCompareGreaterThan},
        /* Converting the integer to double would make these two equal. */
        CompareCase{"Int64MaxBelowTwoTo63", I(kInt64Max), R(9223372036854775808.0),
                    kZelCompareLessThan},
        CompareCase{"TwoTo53PlusOneAboveTwoTo53", I(9007199254740993), R(9007199254740992.0),
                    kZelCompareGreaterThan},
        CompareCase{"Int64MinEqualsMinusTwoTo63", I(kInt64Min), R(-9223372036854775808.0),
                    kZelCompareEqualTo},
        CompareCase{"IntegerBelowInfinity", I(kInt64Max), R(kInfinity), kZelCompareLessThan},
        CompareCase{"NaNBelowEverything", R(kNaN), R(-kInfinity), kZelCompareLessThan},
        CompareCase{"NaNBelowIntegers", R(kNaN), I(kInt64Min), kZelCompareLessThan}),
    [](const ::testing::TestParamInfo<CompareCase> &info) { return info.param.name; });

TEST(ZelNumber, BadArgumentsAreReported) {
    // Counts the runtime assertions raised while it lives; each bad call below is expected to add
    // one.
    AssertionRecorder recorder;
    const int value = 1;
    // Type values 0 and 15 must both be rejected at creation.
    EXPECT_EQ(ZelNumberCreate(nullptr, static_cast<ZelNumberType>(0), &value), nullptr);
    EXPECT_EQ(ZelNumberCreate(nullptr, static_cast<ZelNumberType>(15), &value), nullptr);
    EXPECT_EQ(ZelNumberCreate(nullptr, kZelNumberIntType, nullptr), nullptr);
    Owned<ZelNumberRef> number(make(I(1)));
    // A null output pointer is refused even for a valid type.
    EXPECT_FALSE(ZelNumberGetValue(number, kZelNumberIntType, nullptr));
    EXPECT_FALSE(ZelNumberGetValue(number, static_cast<ZelNumberType>(0), nullptr));
    // A boolean passed where a number is expected is reported and answered false.
    EXPECT_FALSE(ZelNumberIsFloatType((ZelNumberRef)kZelBooleanTrue));
    // Six bad calls above give six recorded assertions.
    EXPECT_EQ(recorder.count(), 6u);
}

TEST(ZelNumber, CreationReturnsNullWhenTheAllocationFails) {
    const long long value = 42;
    // The helper fails each allocation in turn and returns how many there were; creating a number
    // takes exactly one.
    EXPECT_EQ(expectNullOnEveryAllocationFailure([&](ZelAllocatorRef a) {
                  return ZelNumberCreate(a, kZelNumberLongLongType, &value);
              }),
              1);
}

// Descriptions use the shortest text that reads back as the value.
TEST(ZelNumber, DescriptionIsTheShortestTextOfTheValue) {
    const float tenth = 0.1f;
    // A float 0.1 must print as 0.1, not as the digits of its widened double value.
    Owned<ZelNumberRef> tenthFloat(ZelNumberCreate(nullptr, kZelNumberFloatType, &tenth));
    struct {
        ZelNumberRef number;
        const char *expected;
    } cases[] = {{make(I(-42)), "-42"},
                 {make(R(2.5)), "2.5"},
                 {make(R(0.1)), "0.1"},
                 {tenthFloat.get(), "0.1"},
                 {make(R(1e100)), "1e+100"}};
    // 1e100 is expected in exponent form, "1e+100".
    for (auto &c : cases) {
        Owned<ZelStringRef> description(ZelCopyDescription(c.number));
        EXPECT_EQ(text(description), c.expected);
        // The entries built by make are owned here; tenthFloat is released by its Owned wrapper
        // instead.
        if (c.number != tenthFloat.get()) ZelRelease(c.number);
    }
}

TEST(ZelBoolean, TheTwoStaticBooleans) {
    EXPECT_TRUE(ZelBooleanGetValue(kZelBooleanTrue));
    EXPECT_FALSE(ZelBooleanGetValue(kZelBooleanFalse));
    EXPECT_EQ(ZelGetTypeID(kZelBooleanTrue), ZelBooleanGetTypeID());
    EXPECT_FALSE(ZelEqual(kZelBooleanTrue, kZelBooleanFalse));
    EXPECT_NE(ZelHash(kZelBooleanTrue), ZelHash(kZelBooleanFalse));

    ZelRetain(kZelBooleanTrue);
    ZelRelease(kZelBooleanTrue);
    ZelRelease(kZelBooleanTrue); /* static: retain and release change nothing */
    // The retain count reads as LONG_MAX whatever retains and releases came before.
    EXPECT_EQ(ZelGetRetainCount(kZelBooleanTrue), LONG_MAX);
    EXPECT_TRUE(ZelBooleanGetValue(kZelBooleanTrue));

    Owned<ZelStringRef> yes(ZelCopyDescription(kZelBooleanTrue));
    Owned<ZelStringRef> no(ZelCopyDescription(kZelBooleanFalse));
    EXPECT_EQ(text(yes), "true");
    EXPECT_EQ(text(no), "false");

    AssertionRecorder recorder;
    Owned<ZelNumberRef> one(make(I(1)));
    // Passing a number as a boolean raises one assertion and yields false.
    EXPECT_FALSE(ZelBooleanGetValue((ZelBooleanRef)one.get()));
    EXPECT_EQ(recorder.count(), 1u);
}

} // namespace

/*
 * Numbers and booleans. A number keeps an integer as int64_t and a floating-point value as
 * double, which hold every value of every C type it can be made from, and remembers the type it
 * was made with. Conversions on the way out are checked before they are made: a value outside
 * the target type is clamped to the nearest one it holds and reported as lossy, never left to
 * an undefined conversion.
 */
#include "ZelInternal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#define ZEL_FILE "runtime/src/ZelNumber"

struct __ZelNumber {
    ZelRuntimeBase base;
    union {
        int64_t integer;
        double real;
    } value;
    int type; /* a ZelNumberType */
};

namespace {

// Indexed by the stored type code, like kByteSize and the switch in withCType, so all three must
// stay in step; a true entry means the value lives in the union's real member, a false one in its
// integer member.
constexpr bool kIsFloatType[kZelNumberMaxType + 1] = {false, false, false, false, false,
                                                      true,  true,  false, false, false,
                                                      false, false, true,  true,  false};

// Sizes of the C type each number was made with, not of the int64_t or double it is stored as: a
// number made with kZelNumberCharType reports sizeof(char).
constexpr ZelIndex kByteSize[kZelNumberMaxType + 1] = {0,
                                                       sizeof(int8_t),
                                                       sizeof(int16_t),
                                                       sizeof(int32_t),
                                                       sizeof(int64_t),
                                                       sizeof(float),
                                                       sizeof(double),
                                                       sizeof(char),
                                                       sizeof(short),
                                                       sizeof(int),
                                                       sizeof(long),
                                                       sizeof(long long),
                                                       sizeof(float),
                                                       sizeof(double),
                                                       sizeof(ZelIndex)};

/* 2^63: the first double above every int64_t. */
constexpr double kInt64Bound = 9223372036854775808.0;

// A bare cast with no check; entry points test isNumber first.
const __ZelNumber *numberOf(ZelTypeRef object) { return static_cast<const __ZelNumber *>(object); }
bool isNumber(ZelNumberRef number) { return zel::isA(number, kZelNumberTypeID); }
bool isValidType(int type) { return type >= kZelNumberSInt8Type && type <= kZelNumberMaxType; }
// Safe to index because ZelNumberCreate rejects type codes that fail isValidType.
bool holdsReal(const __ZelNumber *number) { return kIsFloatType[number->type]; }

/* Calls use(T{}) with the C type of a number type code. */
template <typename Use> bool withCType(int type, Use &&use) {
    // Several codes share one C type (both float codes use float). An unknown code returns false
    // without calling use.
    switch (type) {
    case kZelNumberSInt8Type:
        return use(int8_t{});
    case kZelNumberSInt16Type:
        return use(int16_t{});
    case kZelNumberSInt32Type:
        return use(int32_t{});
    case kZelNumberSInt64Type:
        return use(int64_t{});
    case kZelNumberFloat32Type:
        return use(float{});
    case kZelNumberFloat64Type:
        return use(double{});
    case kZelNumberCharType:
        return use(char{});
    case kZelNumberShortType:
        return use(short{});
    case kZelNumberIntType:
        return use(int{});
    case kZelNumberLongType:
        return use(long{});
    case kZelNumberLongLongType:
        return use(static_cast<long long>(0));
    case kZelNumberFloatType:
        return use(float{});
    case kZelNumberDoubleType:
        return use(double{});
    case kZelNumberIndexType:
        return use(ZelIndex{});
    default:
        return false;
    }
}

/* ---- Conversions: each stores the nearest value of T and tells whether it is exact ---------- */

template <typename T> bool integerTo(int64_t value, T *result) {
    // The value is converted, then read back and compared. 2^53 + 1 becomes 2^53 as a double and
    // reads back different, so it is inexact. INT64_MAX rounds up to 2^63, and casting that back
    // to int64_t would be undefined; the bound test stops first and reports it lossy.
    if constexpr (std::is_floating_point_v<T>) {
        *result = static_cast<T>(value);
        const double back = static_cast<double>(*result);
        return back < kInt64Bound && static_cast<int64_t>(back) == value;
    } else {
        // Clamps before casting, so 300 asked for as int8_t stores 127 and returns false.
        constexpr auto kMin = static_cast<int64_t>(std::numeric_limits<T>::min());
        constexpr auto kMax = static_cast<int64_t>(std::numeric_limits<T>::max());
        *result = static_cast<T>(value < kMin ? kMin : value > kMax ? kMax : value);
        return value >= kMin && value <= kMax;
    }
}

bool realTo(double value, double *result) {
    *result = value;
    return true;
}

/* A finite value beyond the float range becomes an infinity, as IEEE rounding makes it. */
bool realTo(double value, float *result) {
    // NaN and infinities exist in float too, so they carry over unchanged and count as exact.
    if (std::isnan(value) || std::isinf(value)) {
        *result = static_cast<float>(value);
        return true;
    }
    // For example, 1e40 stores +infinity and returns false. A value in range can still round, as
    // 0.1 does, which the comparison after the cast reports.
    if (std::fabs(value) > std::numeric_limits<float>::max()) {
        *result = std::copysign(std::numeric_limits<float>::infinity(), static_cast<float>(value));
        return false;
    }
    *result = static_cast<float>(value);
    return static_cast<double>(*result) == value;
}

/* Fractions are cut toward zero as C does; NaN becomes 0. */
template <typename T> bool realTo(double value, T *result) {
    // kAboveMax is used with >= rather than testing against max itself: for int64_t, max converts
    // to 2^63, so testing whole > max would let 2^63 reach an undefined cast.
    constexpr double kMin = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double kAboveMax = static_cast<double>(std::numeric_limits<T>::max()) + 1.0;
    if (std::isnan(value)) {
        *result = 0;
        return false;
    }
    // For example, 3.7 to int8_t truncates to 3, is stored, and reports inexact. -200.5 truncates
    // to -200, is below -128, and stores -128.
    const double whole = std::trunc(value);
    if (whole < kMin || whole >= kAboveMax) {
        *result = whole < kMin ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
        return false;
    }
    *result = static_cast<T>(whole);
    return whole == value;
}

template <typename T> bool convert(const __ZelNumber *number, void *valuePtr) {
    T result;
    // Which union member is read depends on the stored type, not on T.
    const bool exact = holdsReal(number) ? realTo(number->value.real, &result)
                                         : integerTo(number->value.integer, &result);
    // Writes exactly sizeof(T) bytes through memcpy, so valuePtr need not be aligned but must have
    // room for T.
    std::memcpy(valuePtr, &result, sizeof result);
    return exact;
}

/* ---- Comparison: exact across integers and reals ------------------------------------------ */

template <typename T> ZelComparisonResult order(T value1, T value2) {
    // Uses only <, so it also orders the bools passed by compareReals, where false is below true.
    if (value1 < value2) return kZelCompareLessThan;
    return value2 < value1 ? kZelCompareGreaterThan : kZelCompareEqualTo;
}

/* NaN is equal to itself and below every other number, which keeps the order total. */
ZelComparisonResult compareReals(double value1, double value2) {
    if (std::isnan(value1) || std::isnan(value2))
        return order(!std::isnan(value1), !std::isnan(value2));
    return order(value1, value2);
}

/* Compares without converting the integer to double, which would round it. */
ZelComparisonResult compareIntegerWithReal(int64_t integer, double real) {
    // NaN sorts below every number, so any integer is greater. A real at or above 2^63 exceeds
    // every int64_t. A real below -2^63 is under all of them, while -2^63 itself is exact and goes
    // on.
    if (std::isnan(real)) return kZelCompareGreaterThan;
    if (real >= kInt64Bound) return kZelCompareLessThan;
    if (real < -kInt64Bound) return kZelCompareGreaterThan;
    const double whole = std::trunc(real);
    // whole is now within int64_t range, so the cast is defined.
    const ZelComparisonResult byWhole = order(integer, static_cast<int64_t>(whole));
    if (byWhole != kZelCompareEqualTo) return byWhole;
    // Equal whole parts leave the fraction to decide. 3 against 3.5 gives order(0.0, 0.5), less
    // than; -3 against -3.5 gives order(0.0, -0.5), greater than.
    return order(0.0, real - whole);
}

ZelComparisonResult reversed(ZelComparisonResult result) {
    // Works only while the less-than and greater-than results are each other's negation and
    // equal-to is zero.
    return static_cast<ZelComparisonResult>(-static_cast<int>(result));
}

ZelComparisonResult compareNumbers(const __ZelNumber *number1, const __ZelNumber *number2) {
    const bool real1 = holdsReal(number1);
    const bool real2 = holdsReal(number2);
    if (real1 && real2) return compareReals(number1->value.real, number2->value.real);
    if (!real1 && !real2) return order(number1->value.integer, number2->value.integer);
    if (real2) return compareIntegerWithReal(number1->value.integer, number2->value.real);
    // The integer must be the first argument of compareIntegerWithReal, so the mixed case with the
    // real first swaps the operands and reverses the result.
    return reversed(compareIntegerWithReal(number2->value.integer, number1->value.real));
}

/* ---- Class -------------------------------------------------------------------------------- */

bool numberEqual(ZelTypeRef object1, ZelTypeRef object2) {
    // Equality comes from the comparison, so 2 made as int equals 2.0 made as double, and NaN
    // equals NaN.
    return compareNumbers(numberOf(object1), numberOf(object2)) == kZelCompareEqualTo;
}

ZelHashCode hashInteger(int64_t value) {
    const auto bits = static_cast<uint64_t>(value);
    // Folds the high 32 bits into the low ones.
    return static_cast<ZelHashCode>(bits ^ (bits >> 32));
}

/* A real with a whole value hashes as that integer, since the two are equal. */
ZelHashCode numberHash(ZelTypeRef object) {
    const __ZelNumber *number = numberOf(object);
    if (!holdsReal(number)) return hashInteger(number->value.integer);
    const double real = number->value.real;
    // Every NaN compares equal, so all NaNs need one hash whatever their bit pattern.
    if (std::isnan(real)) return 0x7FF80000u;
    // Keeps hashes consistent with numberEqual: 2.0 hashes as 2, and -0.0 passes the test and
    // hashes as 0, like 0.0.
    if (std::trunc(real) == real && real >= -kInt64Bound && real < kInt64Bound)
        return hashInteger(static_cast<int64_t>(real));
    uint64_t bits;
    // Reals with a fraction equal no integer, so their bit pattern is hashed directly.
    std::memcpy(&bits, &real, sizeof bits);
    return static_cast<ZelHashCode>(bits ^ (bits >> 32));
}

/* The shortest text that reads back as the same value of the number's own precision. */
void formatReal(const __ZelNumber *number, char *text, size_t size) {
    const double real = number->value.real;
    // A number made as float stores a widened double. Matching in float precision lets the float
    // 0.1 print as "0.1" at precision 1 instead of its long double expansion.
    const bool single = kByteSize[number->type] == static_cast<ZelIndex>(sizeof(float));
    // Seventeen significant digits always reproduce a double, so the loop ends at a match at the
    // latest there.
    for (int precision = 1; precision <= 17; precision++) {
        std::snprintf(text, size, "%.*g", precision, real);
        const double back = std::strtod(text, nullptr);
        if (single ? static_cast<float>(back) == static_cast<float>(real) : back == real) return;
    }
}

ZelStringRef numberCopyDescription(ZelTypeRef object) {
    const __ZelNumber *number = numberOf(object);
    // Holds %lld of any int64_t and the 17-digit %g form with exponent and sign.
    char text[40];
    if (!holdsReal(number))
        std::snprintf(text, sizeof text, "%lld", static_cast<long long>(number->value.integer));
    else if (std::isnan(number->value.real) || std::isinf(number->value.real))
        std::snprintf(text, sizeof text, "%g", number->value.real);
    else
        formatReal(number, text, sizeof text);
    return ZelStringCreateWithCString(nullptr, text, kZelStringEncodingASCII);
}

} // namespace

// No initializer or finalizer: the value lives inline and owns nothing.
extern "C" const ZelRuntimeClass __kZelNumberClass = {
    0,       "ZelNumber", sizeof(__ZelNumber), nullptr,
    nullptr, numberEqual, numberHash,          numberCopyDescription};

ZelTypeID ZelNumberGetTypeID(void) { return kZelNumberTypeID; }

ZelNumberRef ZelNumberCreate(ZelAllocatorRef allocator, ZelNumberType theType,
                             const void *valuePtr) {
    // Checked as an int, since a caller may pass a value outside the enum.
    const int type = static_cast<int>(theType);
    ZEL_REQUIRE(isValidType(type), nullptr);
    ZEL_REQUIRE(valuePtr != NULL, nullptr);
    auto *number = static_cast<__ZelNumber *>(
        const_cast<void *>(_ZelTypeCreateInstance(allocator, kZelNumberTypeID)));
    if (!number) return nullptr;
    number->type = type;
    // The type was already validated, so withCType cannot fail here and its result is ignored. The
    // lambda copies sizeof of the C type from valuePtr, which need not be aligned, and widens the
    // value to int64_t or double.
    withCType(type, [&](auto tag) {
        decltype(tag) value;
        std::memcpy(&value, valuePtr, sizeof value);
        if constexpr (std::is_floating_point_v<decltype(tag)>)
            number->value.real = static_cast<double>(value);
        else
            number->value.integer = static_cast<int64_t>(value);
        return true;
    });
    return number;
}

ZelNumberType ZelNumberGetType(ZelNumberRef number) {
    // Zero signals a failed check; no valid type passes as zero.
    ZEL_REQUIRE(isNumber(number), static_cast<ZelNumberType>(0));
    return static_cast<ZelNumberType>(number->type);
}

ZelIndex ZelNumberGetByteSize(ZelNumberRef number) {
    ZEL_REQUIRE(isNumber(number), 0);
    return kByteSize[number->type];
}

bool ZelNumberIsFloatType(ZelNumberRef number) {
    ZEL_REQUIRE(isNumber(number), false);
    return holdsReal(number);
}

bool ZelNumberGetValue(ZelNumberRef number, ZelNumberType theType, void *valuePtr) {
    const int type = static_cast<int>(theType);
    ZEL_REQUIRE(isNumber(number), false);
    ZEL_REQUIRE(isValidType(type), false);
    ZEL_REQUIRE(valuePtr != NULL, false);
    // Returns whether the value fits exactly, yet always writes the nearest one: a number made
    // from 1.5 read as int stores 1 and returns false.
    return withCType(type, [&](auto tag) { return convert<decltype(tag)>(number, valuePtr); });
}

// The third argument is unused. Non-numbers are reported and compare as equal.
ZelComparisonResult ZelNumberCompare(ZelNumberRef number1, ZelNumberRef number2, void *) {
    ZEL_REQUIRE(isNumber(number1) && isNumber(number2), kZelCompareEqualTo);
    return compareNumbers(number1, number2);
}

/* ---- Booleans ----------------------------------------------------------------------------- */

struct __ZelBoolean {
    ZelRuntimeBase base;
    bool value;
};

namespace {

// The file makes only these two booleans, static constants that are never allocated or freed.
const __ZelBoolean gTrue = {{kZelRuntimeCookie, 0, kZelBooleanTypeID, kZelRuntimeFlagStatic}, true};
const __ZelBoolean gFalse = {{kZelRuntimeCookie, 0, kZelBooleanTypeID, kZelRuntimeFlagStatic},
                             false};

const __ZelBoolean *booleanOf(ZelTypeRef object) {
    return static_cast<const __ZelBoolean *>(object);
}

// Compares values, not addresses.
bool booleanEqual(ZelTypeRef object1, ZelTypeRef object2) {
    return booleanOf(object1)->value == booleanOf(object2)->value;
}

ZelHashCode booleanHash(ZelTypeRef object) { return booleanOf(object)->value ? 1 : 0; }

ZelStringRef booleanCopyDescription(ZelTypeRef object) {
    return booleanOf(object)->value ? ZelSTR("true") : ZelSTR("false");
}

} // namespace

extern "C" const ZelRuntimeClass __kZelBooleanClass = {
    0,       "ZelBoolean", sizeof(__ZelBoolean), nullptr,
    nullptr, booleanEqual, booleanHash,          booleanCopyDescription};

const ZelBooleanRef kZelBooleanTrue = &gTrue;
const ZelBooleanRef kZelBooleanFalse = &gFalse;

ZelTypeID ZelBooleanGetTypeID(void) { return kZelBooleanTypeID; }

bool ZelBooleanGetValue(ZelBooleanRef boolean) {
    ZEL_REQUIRE(zel::isA(boolean, kZelBooleanTypeID), false);
    return booleanOf(boolean)->value;
}

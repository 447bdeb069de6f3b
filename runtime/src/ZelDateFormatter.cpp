/*
 * Date formatters. A pattern is compiled once, when it is set, into a list of items: runs of
 * literal units and numeric fields with their widths. Formatting a time then asks the zone for
 * its offset, splits the local time into calendar fields by integer arithmetic on the proleptic
 * Gregorian calendar (so that times before 1970 and far beyond 2038 come out right whatever the
 * width of time_t), writes the items into a buffer on the stack and makes the result string from
 * it: one allocation per call.
 */
#include "ZelTimeZoneInternal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#define ZEL_FILE "runtime/src/ZelDateFormatter"

namespace {

enum class Field : uint8_t {
    Literal,
    Year,
    ShortYear,
    Month,
    Day,
    Hour,
    Hour12,
    Minute,
    Second,
    Fraction,
    AmPm,
    Zone
};

/* A literal's units are units[start, start + width) of the formatter's literal store; a
 * numeric field is written with at least width digits. */
struct Item {
    Field field;
    ZelIndex width;
    ZelIndex start;
};

} // namespace

struct __ZelDateFormatter {
    ZelRuntimeBase base;
    ZelLocaleRef locale; /* NULL: the current one */
    ZelStringRef format;
    ZelTimeZoneRef zone; /* NULL: the default zone */
    Item *items;         /* one block: the items, then the literal units */
    ZelIndex itemCount;
    ZelIndex maxLength; /* the longest text the pattern can make */
};

namespace {

const __ZelConstantString gTimeZoneKey = zel::constantString("kZelDateFormatterTimeZone");

/* Text that the first pattern written on the stack can hold; longer ones take a buffer. */
constexpr ZelIndex kStackUnits = 128;
/* A year of a time within the limit has at most 11 digits; room for a sign and some more. */
constexpr ZelIndex kNumberUnits = 20;
constexpr int64_t kSecondsPerDay = 86400;

/* ---- Patterns ---------------------------------------------------------------------------- */

Field fieldOfLetter(ZelUniChar unit) {
    switch (unit) {
    case 'y':
        return Field::Year;
    case 'M':
        return Field::Month;
    case 'd':
        return Field::Day;
    case 'H':
        return Field::Hour;
    case 'h':
        return Field::Hour12;
    case 'm':
        return Field::Minute;
    case 's':
        return Field::Second;
    case 'S':
        return Field::Fraction;
    case 'a':
        return Field::AmPm;
    case 'Z':
        return Field::Zone;
    default:
        return Field::Literal;
    }
}

ZelIndex longestText(Field field, ZelIndex width) {
    switch (field) {
    case Field::Literal:
        return width;
    case Field::AmPm:
        return 2;
    case Field::Zone:
        return 5;
    default:
        return std::max(width, kNumberUnits);
    }
}

/*
 * Reads a pattern: field(kind, width) for each run of a field letter, literal(unit) for each unit
 * that stands for itself. A quote opens or closes literal text; two quotes stand for one, inside
 * literal text or outside it; an unclosed quote runs to the end.
 */
template <typename OnField, typename OnLiteral>
void scanPattern(ZelStringRef format, OnField &&field, OnLiteral &&literal) {
    const ZelIndex length = ZelStringGetLength(format);
    ZelStringInlineBuffer buffer;
    ZelStringInitInlineBuffer(format, &buffer, ZelRangeMake(0, length));
    auto at = [&buffer](ZelIndex i) { return ZelStringGetCharacterFromInlineBuffer(&buffer, i); };
    bool quoted = false;
    for (ZelIndex i = 0; i < length;) {
        const ZelUniChar unit = at(i);
        if (unit == '\'') {
            if (i + 1 < length && at(i + 1) == '\'') {
                literal(unit);
                i += 2;
            } else {
                quoted = !quoted;
                i++;
            }
            continue;
        }
        const Field kind = quoted ? Field::Literal : fieldOfLetter(unit);
        if (kind == Field::Literal) {
            literal(unit);
            i++;
            continue;
        }
        ZelIndex run = 1;
        while (i + run < length && at(i + run) == unit)
            run++;
        field(kind == Field::Year && run == 2 ? Field::ShortYear : kind, run);
        i += run;
    }
}

struct Compiled {
    Item *items;
    ZelIndex itemCount;
    ZelIndex maxLength;
};

/* The items of a pattern in one block from allocator; false when memory runs out. */
bool compile(ZelAllocatorRef allocator, ZelStringRef format, Compiled *compiled) {
    ZelIndex itemCount = 0, unitCount = 0;
    int64_t maxLength = 0;
    bool inLiteral = false;
    scanPattern(
        format,
        [&](Field kind, ZelIndex width) {
            itemCount++;
            maxLength += longestText(kind, width);
            inLiteral = false;
        },
        [&](ZelUniChar) {
            if (!inLiteral) itemCount++;
            unitCount++;
            maxLength++;
            inLiteral = true;
        });
    if (maxLength > std::numeric_limits<ZelIndex>::max() / 2) return false;
    *compiled = Compiled{nullptr, itemCount, static_cast<ZelIndex>(maxLength)};
    if (itemCount == 0) return true;
    const size_t size = sizeof(Item) * static_cast<size_t>(itemCount) +
                        sizeof(ZelUniChar) * static_cast<size_t>(unitCount);
    Item *items = static_cast<Item *>(ZelAllocatorAllocate(allocator, static_cast<ZelIndex>(size)));
    if (!items) return false;
    ZelUniChar *units = reinterpret_cast<ZelUniChar *>(items + itemCount);
    Item *next = items;
    ZelIndex unitIndex = 0;
    inLiteral = false;
    scanPattern(
        format,
        [&](Field kind, ZelIndex width) {
            *next++ = Item{kind, width, 0};
            inLiteral = false;
        },
        [&](ZelUniChar unit) {
            if (!inLiteral) *next++ = Item{Field::Literal, 0, unitIndex};
            next[-1].width++;
            units[unitIndex++] = unit;
            inLiteral = true;
        });
    compiled->items = items;
    return true;
}

const ZelUniChar *literalUnits(ZelDateFormatterRef formatter) {
    return reinterpret_cast<const ZelUniChar *>(formatter->items + formatter->itemCount);
}

/* ---- Calendar ------------------------------------------------------------------------------ */

struct Moment {
    int64_t year;
    int month, day, hour, minute, second;
    long microsecond;
    long offset;
};

/* Year, month and day of a count of days since 1970-01-01. The count is shifted to start on
 * 0000-03-01 so that the leap day ends each year, and split into 400-year eras of 146097 days
 * in which the calendar repeats. */
void civilFromDays(int64_t days, Moment *moment) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const int64_t dayOfEra = days - era * 146097;
    const int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const int64_t shiftedMonth = (5 * dayOfYear + 2) / 153;
    moment->day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    moment->month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    moment->year = yearOfEra + era * 400 + (moment->month <= 2 ? 1 : 0);
}

void splitLocalTime(int64_t local, Moment *moment) {
    int64_t days = local / kSecondsPerDay;
    int64_t secondOfDay = local % kSecondsPerDay;
    if (secondOfDay < 0) {
        secondOfDay += kSecondsPerDay;
        days--;
    }
    civilFromDays(days, moment);
    moment->hour = static_cast<int>(secondOfDay / 3600);
    moment->minute = static_cast<int>(secondOfDay / 60 % 60);
    moment->second = static_cast<int>(secondOfDay % 60);
}

/* ---- Text ---------------------------------------------------------------------------------- */

/* value in decimal with at least width digits; a minus sign comes before them. */
ZelUniChar *writeNumber(ZelUniChar *out, int64_t value, ZelIndex width) {
    uint64_t magnitude =
        value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    char digits[kNumberUnits];
    ZelIndex count = 0;
    do {
        digits[count++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) *out++ = '-';
    for (ZelIndex i = count; i < width; i++)
        *out++ = '0';
    while (count)
        *out++ = static_cast<ZelUniChar>(digits[--count]);
    return out;
}

/* The first width digits of the fraction of the second, rounded down. */
ZelUniChar *writeFraction(ZelUniChar *out, long microsecond, ZelIndex width) {
    constexpr ZelIndex kDigits = 6;
    long value = microsecond;
    for (ZelIndex i = width; i < kDigits; i++)
        value /= 10;
    out = writeNumber(out, value, std::min(width, kDigits));
    for (ZelIndex i = kDigits; i < width; i++)
        *out++ = '0';
    return out;
}

ZelUniChar *writeOffset(ZelUniChar *out, long offset) {
    *out++ = offset < 0 ? '-' : '+';
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    out = writeNumber(out, minutes / 60, 2);
    return writeNumber(out, minutes % 60, 2);
}

ZelUniChar *writeItem(ZelUniChar *out, const Item &item, const Moment &moment,
                      const ZelUniChar *literals) {
    switch (item.field) {
    case Field::Literal:
        std::memcpy(out, literals + item.start,
                    sizeof(ZelUniChar) * static_cast<size_t>(item.width));
        return out + item.width;
    case Field::Year:
        return writeNumber(out, moment.year, item.width);
    case Field::ShortYear:
        return writeNumber(out, (moment.year % 100 + 100) % 100, 2);
    case Field::Month:
        return writeNumber(out, moment.month, item.width);
    case Field::Day:
        return writeNumber(out, moment.day, item.width);
    case Field::Hour:
        return writeNumber(out, moment.hour, item.width);
    case Field::Hour12:
        return writeNumber(out, moment.hour % 12 == 0 ? 12 : moment.hour % 12, item.width);
    case Field::Minute:
        return writeNumber(out, moment.minute, item.width);
    case Field::Second:
        return writeNumber(out, moment.second, item.width);
    case Field::Fraction:
        return writeFraction(out, moment.microsecond, item.width);
    case Field::AmPm:
        *out++ = moment.hour < 12 ? 'A' : 'P';
        *out++ = 'M';
        return out;
    case Field::Zone:
        return writeOffset(out, moment.offset);
    }
    return out;
}

/* ---- The class ----------------------------------------------------------------------------- */

void formatterFinalize(ZelTypeRef object) {
    ZelDateFormatterRef formatter = static_cast<ZelDateFormatterRef>(const_cast<void *>(object));
    if (formatter->locale) ZelRelease(formatter->locale);
    if (formatter->format) ZelRelease(formatter->format);
    if (formatter->zone) ZelRelease(formatter->zone);
    if (formatter->items) ZelAllocatorDeallocate(ZelGetAllocator(formatter), formatter->items);
}

ZelStringRef formatterCopyDescription(ZelTypeRef object) {
    return ZelStringCreateWithFormat(nullptr, ZelSTR("<ZelDateFormatter \"%@\">"),
                                     static_cast<const __ZelDateFormatter *>(object)->format);
}

const ZelRuntimeClass gDateFormatterClass = {
    0,       "ZelDateFormatter",      sizeof(__ZelDateFormatter),
    nullptr, formatterFinalize,       nullptr,
    nullptr, formatterCopyDescription};

bool isFormatter(ZelDateFormatterRef formatter) {
    return zel::isA(formatter, ZelDateFormatterGetTypeID());
}

bool isStyle(ZelDateFormatterStyle style) {
    return style >= kZelDateFormatterNoStyle && style <= kZelDateFormatterFullStyle;
}

bool isTimeZoneKey(ZelStringRef key) {
    return key == kZelDateFormatterTimeZone || ZelEqual(key, kZelDateFormatterTimeZone);
}

/* The patterns of the styles, by style: no date and time words, only numbers. */
constexpr const char *kDatePatterns[] = {"", "yy-MM-dd", "yyyy-MM-dd", "yyyy-MM-dd", "yyyy-MM-dd"};
constexpr const char *kTimePatterns[] = {"", "HH:mm", "HH:mm:ss", "HH:mm:ss Z", "HH:mm:ss.SSS Z"};

ZelStringRef createStylePattern(ZelAllocatorRef allocator, ZelDateFormatterStyle dateStyle,
                                ZelDateFormatterStyle timeStyle) {
    char pattern[64];
    std::snprintf(pattern, sizeof pattern, "%s%s%s", kDatePatterns[dateStyle],
                  dateStyle && timeStyle ? " " : "", kTimePatterns[timeStyle]);
    return ZelStringCreateWithCString(allocator, pattern, kZelStringEncodingASCII);
}

/* Takes a copy of format and its compiled items; on failure the formatter stays as it was. */
bool replaceFormat(ZelDateFormatterRef formatter, ZelStringRef format) {
    ZelAllocatorRef allocator = ZelGetAllocator(formatter);
    zel::Ref<ZelStringRef> copy(ZelStringCreateCopy(allocator, format));
    Compiled compiled;
    if (!copy || !compile(allocator, copy.get(), &compiled)) return false;
    if (formatter->format) ZelRelease(formatter->format);
    if (formatter->items) ZelAllocatorDeallocate(allocator, formatter->items);
    formatter->format = copy.release();
    formatter->items = compiled.items;
    formatter->itemCount = compiled.itemCount;
    formatter->maxLength = compiled.maxLength;
    return true;
}

ZelStringRef createString(ZelAllocatorRef allocator, ZelDateFormatterRef formatter,
                          const Moment &moment) {
    ZelUniChar stackUnits[kStackUnits];
    ZelUniChar *units = stackUnits;
    if (formatter->maxLength > kStackUnits) {
        units = static_cast<ZelUniChar *>(ZelAllocatorAllocate(
            allocator, static_cast<ZelIndex>(sizeof(ZelUniChar)) * formatter->maxLength));
        if (!units) return nullptr;
    }
    const ZelUniChar *literals = literalUnits(formatter);
    ZelUniChar *out = units;
    for (ZelIndex i = 0; i < formatter->itemCount; i++)
        out = writeItem(out, formatter->items[i], moment, literals);
    ZelStringRef string = ZelStringCreateWithCharacters(allocator, units, out - units);
    if (units != stackUnits) ZelAllocatorDeallocate(allocator, units);
    return string;
}

} // namespace

const ZelStringRef kZelDateFormatterTimeZone = reinterpret_cast<ZelStringRef>(&gTimeZoneKey);

ZelTypeID ZelDateFormatterGetTypeID(void) {
    static const ZelTypeID id = _ZelTypeRegisterClass(&gDateFormatterClass);
    return id;
}

ZelDateFormatterRef ZelDateFormatterCreate(ZelAllocatorRef allocator, ZelLocaleRef locale,
                                           ZelDateFormatterStyle dateStyle,
                                           ZelDateFormatterStyle timeStyle) {
    ZEL_REQUIRE(locale == NULL || zel::isA(locale, ZelLocaleGetTypeID()), nullptr);
    ZEL_REQUIRE(isStyle(dateStyle) && isStyle(timeStyle), nullptr);
    zel::Ref<ZelDateFormatterRef> formatter(static_cast<ZelDateFormatterRef>(
        const_cast<void *>(_ZelTypeCreateInstance(allocator, ZelDateFormatterGetTypeID()))));
    if (!formatter) return nullptr;
    zel::Ref<ZelStringRef> pattern(createStylePattern(allocator, dateStyle, timeStyle));
    if (!pattern || !replaceFormat(formatter.get(), pattern.get())) return nullptr;
    if (locale) formatter.get()->locale = static_cast<ZelLocaleRef>(ZelRetain(locale));
    return formatter.release();
}

void ZelDateFormatterSetFormat(ZelDateFormatterRef formatter, ZelStringRef format) {
    ZEL_REQUIRE(isFormatter(formatter));
    ZEL_REQUIRE(zel::isA(format, kZelStringTypeID));
    replaceFormat(formatter, format);
}

ZelStringRef ZelDateFormatterGetFormat(ZelDateFormatterRef formatter) {
    ZEL_REQUIRE(isFormatter(formatter), nullptr);
    return formatter->format;
}

bool ZelDateFormatterSetProperty(ZelDateFormatterRef formatter, ZelStringRef key,
                                 ZelTypeRef value) {
    ZEL_REQUIRE(isFormatter(formatter), false);
    ZEL_REQUIRE(zel::isA(key, kZelStringTypeID), false);
    if (!isTimeZoneKey(key) || !zel::isTimeZone(value)) return false;
    ZelRetain(value);
    if (formatter->zone) ZelRelease(formatter->zone);
    formatter->zone = static_cast<ZelTimeZoneRef>(value);
    return true;
}

ZelTypeRef ZelDateFormatterCopyProperty(ZelDateFormatterRef formatter, ZelStringRef key) {
    ZEL_REQUIRE(isFormatter(formatter), nullptr);
    ZEL_REQUIRE(zel::isA(key, kZelStringTypeID), nullptr);
    if (!isTimeZoneKey(key)) return nullptr;
    return formatter->zone ? ZelRetain(formatter->zone) : ZelTimeZoneCopyDefault();
}

ZelStringRef ZelDateFormatterCreateStringWithAbsoluteTime(ZelAllocatorRef allocator,
                                                          ZelDateFormatterRef formatter,
                                                          ZelAbsoluteTime time) {
    ZEL_REQUIRE(isFormatter(formatter), nullptr);
    int64_t seconds;
    Moment moment;
    if (!zel::secondsSince1970(time, &seconds, &moment.microsecond)) return nullptr;
    if (!zel::offsetFromGMT(formatter->zone, seconds, &moment.offset)) return nullptr;
    splitLocalTime(seconds + moment.offset, &moment);
    return createString(allocator, formatter, moment);
}

/*
 * ZelDateFormatter.h: text of absolute times, by pattern, in a time zone.
 *
 * Pattern letters (a run of one letter is one field; other ASCII letters are reserved):
 *   yyyy year, yy its last two digits    MM month 01-12, M 1-12
 *   dd day 01-31, d 1-31                  HH hour 00-23, H 0-23
 *   hh hour 01-12, h 1-12                 mm minute 00-59, m 0-59
 *   ss second 00-59, s 0-59               SSS milliseconds
 *   a  AM or PM                           Z  zone offset as +hhmm
 *   'text' literal text, '' one quote     anything else is copied as it stands
 *
 * A run of n letters writes at least n digits: "yyyyy" gives 02024, "HHH" 007. "yy" is the last
 * two digits of the year and a run of S the first n digits of the fraction of the second. The
 * calendar is the Gregorian one, also before its time, with a year 0 and negative years before
 * it ("-0001"). Reserved letters are copied as they stand for now; quote literal letters. An
 * unclosed quote runs to the end of the pattern.
 *
 * The styles give these patterns, a date's and a time's joined by a space:
 *   date short yy-MM-dd, medium, long and full yyyy-MM-dd
 *   time short HH:mm, medium HH:mm:ss, long HH:mm:ss Z, full HH:mm:ss.SSS Z
 * The fields are numbers and AM/PM, written alike in every locale.
 */
#ifndef ZEL_DATE_FORMATTER_H
#define ZEL_DATE_FORMATTER_H

#include <Zel/ZelBase.h>
#include <Zel/ZelLocale.h>
#include <Zel/ZelTimeZone.h>

ZEL_EXTERN_C_BEGIN

typedef struct __ZelDateFormatter *ZelDateFormatterRef;

typedef ZelIndex ZelDateFormatterStyle;
enum {
    kZelDateFormatterNoStyle = 0,
    kZelDateFormatterShortStyle = 1,
    kZelDateFormatterMediumStyle = 2,
    kZelDateFormatterLongStyle = 3,
    kZelDateFormatterFullStyle = 4
};

/* Property key: the formatter's time zone (a ZelTimeZoneRef; the default zone until set). */
ZEL_EXPORT extern const ZelStringRef kZelDateFormatterTimeZone;

ZEL_EXPORT ZelTypeID ZelDateFormatterGetTypeID(void);

/* A formatter for locale (NULL: the current one) whose pattern comes from the two styles; the
 * pattern of two kZelDateFormatterNoStyle is empty until ZelDateFormatterSetFormat. */
ZEL_EXPORT ZelDateFormatterRef ZelDateFormatterCreate(ZelAllocatorRef allocator,
                                                      ZelLocaleRef locale,
                                                      ZelDateFormatterStyle dateStyle,
                                                      ZelDateFormatterStyle timeStyle);
/* Replaces the pattern (copied and read once, here); when memory runs out the formatter keeps
 * its pattern. */
ZEL_EXPORT void ZelDateFormatterSetFormat(ZelDateFormatterRef formatter, ZelStringRef format);
/* The pattern (borrowed). */
ZEL_EXPORT ZelStringRef ZelDateFormatterGetFormat(ZelDateFormatterRef formatter);
/* Sets a property (retained); false for an unknown key or a value of the wrong type. */
ZEL_EXPORT bool ZelDateFormatterSetProperty(ZelDateFormatterRef formatter, ZelStringRef key,
                                            ZelTypeRef value);
/* The property's value with one more reference, or NULL. */
ZEL_EXPORT ZelTypeRef ZelDateFormatterCopyProperty(ZelDateFormatterRef formatter, ZelStringRef key);
/* The text of time by the pattern in the formatter's zone. The time is taken to the nearest
 * microsecond, then rounded down field by field: -0.5 is 2000-12-31 23:59:59.500 UTC. NULL when
 * memory runs out and for a time that is NaN, infinite or more than 1e18 seconds from the
 * origin. Allocates the result only (and a buffer for patterns of more than 128 units). */
ZEL_EXPORT ZelStringRef ZelDateFormatterCreateStringWithAbsoluteTime(ZelAllocatorRef allocator,
                                                                     ZelDateFormatterRef formatter,
                                                                     ZelAbsoluteTime time);

ZEL_EXTERN_C_END

#endif

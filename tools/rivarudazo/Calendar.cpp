/*
 * Calendar.cpp: the tool's one conversion between times and their text. Integer calendar
 * arithmetic instead of the C library's: gmtime_r takes the time-zone lock on every call, and a
 * 32-bit time_t ends in 2038.
 */
#include "Calendar.h"

#include <Zel/Zel.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <limits>

namespace rivarudazo {
namespace {

char *putDigits(char *p, int value, int count) {
    for (int i = count - 1; i >= 0; i--) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return p + count;
}

/* Reads count digits at text[at] into value, moving at past them. */
bool digits(const std::string &text, size_t &at, size_t count, int &value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (size_t i = 0; i < count; i++) {
        const char c = text[at + i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    at += count;
    return true;
}

bool literal(const std::string &text, size_t &at, char c) {
    if (at >= text.size() || text[at] != c) return false;
    at++;
    return true;
}

int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

} // namespace

/* Days from 1970-01-01 to the date (proleptic Gregorian). */
long long daysFromCivil(int year, int month, int day) {
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yearOfEra = year - era * 400;
    const long long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

/* daysFromCivil backwards, with the clock. */
UtcTime utcTimeOf(long long unixSeconds) {
    long long days = unixSeconds / 86400;
    long long secondOfDay = unixSeconds % 86400;
    if (secondOfDay < 0) {
        secondOfDay += 86400;
        days--;
    }
    days += 719468; /* from 0000-03-01 */
    const long long era = (days >= 0 ? days : days - 146096) / 146097;
    const long long dayOfEra = days - era * 146097;
    const long long yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const long long shiftedMonth = (5 * dayOfYear + 2) / 153; /* 0 is March */
    UtcTime utc;
    utc.day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
    utc.month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
    utc.year = static_cast<int>(yearOfEra + era * 400 + (utc.month <= 2 ? 1 : 0));
    utc.hour = static_cast<int>(secondOfDay / 3600);
    utc.minute = static_cast<int>(secondOfDay / 60 % 60);
    utc.second = static_cast<int>(secondOfDay % 60);
    return utc;
}

std::optional<double> parseTime(const std::string &text) {
    size_t at = 0;
    int year, month, day, hour = 0, minute = 0, second = 0, millisecond = 0;
    if (!digits(text, at, 4, year) || !literal(text, at, '-') || !digits(text, at, 2, month) ||
        !literal(text, at, '-') || !digits(text, at, 2, day))
        return std::nullopt;
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return std::nullopt;
    if (at < text.size() && (text[at] == 'T' || text[at] == ' ')) {
        at++;
        if (!digits(text, at, 2, hour) || !literal(text, at, ':') || !digits(text, at, 2, minute))
            return std::nullopt;
        if (literal(text, at, ':')) {
            if (!digits(text, at, 2, second)) return std::nullopt;
            if (literal(text, at, '.')) {
                /* One to three decimals of a second. */
                int scale = 100, places = 0;
                while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) {
                    if (++places > 3) return std::nullopt;
                    millisecond += (text[at++] - '0') * scale;
                    scale /= 10;
                }
                if (places == 0) return std::nullopt;
            }
        }
        if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    }
    int offsetMinutes = 0;
    if (literal(text, at, 'Z')) {
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const int sign = text[at++] == '-' ? -1 : 1;
        int zoneHours, zoneMinutes = 0;
        if (!digits(text, at, 2, zoneHours)) return std::nullopt;
        if (at < text.size()) {
            literal(text, at, ':');
            if (!digits(text, at, 2, zoneMinutes)) return std::nullopt;
        }
        if (zoneHours > 23 || zoneMinutes > 59) return std::nullopt;
        offsetMinutes = sign * (zoneHours * 60 + zoneMinutes);
    }
    if (at != text.size()) return std::nullopt;
    const double unixSeconds = static_cast<double>(daysFromCivil(year, month, day)) * 86400.0 +
                               hour * 3600.0 + minute * 60.0 + second - offsetMinutes * 60.0 +
                               millisecond / 1000.0;
    return unixSeconds - kZelAbsoluteTimeIntervalSince1970;
}

/* Whole milliseconds, as recordings keep them; the small nudge keeps a time read back from a
 * recording (a whole number of milliseconds in binary floating point) on its millisecond. The
 * date and clock of recent seconds are kept: traffic comes many headers to a second, and a
 * replayed row writes two times (its set's and its own) that lie in different seconds; the
 * calendar is much of the cost of a row otherwise. The tool is single-threaded. */
size_t formatIsoTime(double absoluteTime, char *out) {
    struct Second {
        long long second = std::numeric_limits<long long>::min(); /* since 1970; none */
        char text[19];
    };
    /* By second modulo 4: the few neighbouring seconds of a stretch of traffic never evict
     * each other. */
    static Second cache[4];
    double unixMilliseconds = (absoluteTime + kZelAbsoluteTimeIntervalSince1970) * 1000.0 + 1e-3;
    if (!(unixMilliseconds > -1e15 && unixMilliseconds < 1e15)) unixMilliseconds = 0.0;
    /* The conversion truncates, which is the floor from 1970 on; floor only before. */
    const long long all = unixMilliseconds >= 0.0
                              ? static_cast<long long>(unixMilliseconds)
                              : static_cast<long long>(std::floor(unixMilliseconds));
    long long second = all / 1000;
    if (all % 1000 < 0) second--;
    Second &entry = cache[second & 3];
    if (entry.second != second) {
        const UtcTime utc = utcTimeOf(second);
        char *p = putDigits(entry.text, std::min(9999, std::max(0, utc.year)), 4);
        *p++ = '-';
        p = putDigits(p, utc.month, 2);
        *p++ = '-';
        p = putDigits(p, utc.day, 2);
        *p++ = 'T';
        p = putDigits(p, utc.hour, 2);
        *p++ = ':';
        p = putDigits(p, utc.minute, 2);
        *p++ = ':';
        putDigits(p, utc.second, 2);
        entry.second = second;
    }
    std::memcpy(out, entry.text, 19);
    out[19] = '.';
    putDigits(out + 20, static_cast<int>(all - second * 1000), 3);
    out[23] = 'Z';
    return 24;
}

std::string isoTime(double absoluteTime) {
    char text[32];
    return std::string(text, formatIsoTime(absoluteTime, text));
}

size_t formatTextTime(double absoluteTime, char *out) {
    formatIsoTime(absoluteTime, out);
    out[10] = ' ';
    return 23;
}

std::string textTime(double absoluteTime) {
    char text[32];
    return std::string(text, formatTextTime(absoluteTime, text));
}

} // namespace rivarudazo

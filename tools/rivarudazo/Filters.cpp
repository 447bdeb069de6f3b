/*
 * Filters.cpp: which headers and header sets the output shows.
 */
#include "Filters.h"

#include <Zel/Zel.h>

#include <cctype>
#include <cstdlib>
#include <ctime>

namespace rivarudazo {
namespace {

/* A number 0..0xFFFF in hexadecimal with 0x (or 0X) or in decimal, the whole of text. */
std::optional<uint16_t> parseNumber(const std::string &text) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    if (digits.empty() || digits.size() > 6) return std::nullopt;
    for (const char c : digits)
        if (!(hex ? std::isxdigit(static_cast<unsigned char>(c))
                  : std::isdigit(static_cast<unsigned char>(c))))
            return std::nullopt;
    const unsigned long value = std::strtoul(digits.c_str(), nullptr, hex ? 16 : 10);
    if (value > 0xFFFF) return std::nullopt;
    return static_cast<uint16_t>(value);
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

/* Days from 1970-01-01 to the date (proleptic Gregorian). */
long long daysFromCivil(int year, int month, int day) {
    year -= month <= 2;
    const long long era = (year >= 0 ? year : year - 399) / 400;
    const long long yearOfEra = year - era * 400;
    const long long dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const long long dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + dayOfEra - 719468;
}

int daysInMonth(int year, int month) {
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : days[month - 1];
}

} // namespace

/* daysFromCivil backwards, with the clock: the C library's calendar takes a lock for the time
 * zone on each call, and a 32-bit time_t ends in 2038. */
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

std::optional<MaskedValue> parseMaskedValue(const std::string &text) {
    const size_t slash = text.find('/');
    const std::optional<uint16_t> value = parseNumber(text.substr(0, slash));
    const std::optional<uint16_t> mask = slash == std::string::npos
                                             ? std::optional<uint16_t>(0xFFFF)
                                             : parseNumber(text.substr(slash + 1));
    if (!value || !mask) return std::nullopt;
    return MaskedValue{*value, *mask};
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

bool Filters::passesHeaderFilters(KovTarnHeaderRef header) const {
    if (kind != kAny &&
        (KovTarnHeaderGetVersion(header) == kKovTarnHeaderVersionDatagram) != (kind == kDatagram))
        return false;
    return source.passes(static_cast<uint16_t>(KovTarnHeaderGetSourceAddress(header))) &&
           destination.passes(static_cast<uint16_t>(KovTarnHeaderGetDestinationAddress(header))) &&
           command.passes(static_cast<uint16_t>(KovTarnHeaderGetCommand(header)));
}

} // namespace rivarudazo

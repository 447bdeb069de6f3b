/*
 * Calendar.h: the tool's one home for time: the UTC calendar, the text of times as the tool
 * writes them, and the times the user gives (--from, --to).
 *
 * Written times are UTC in whole milliseconds, as recordings keep them: ISO 8601
 * "2026-12-12T10:15:00.123Z" for CSV, JSON and Redis, "2026-12-12 10:15:00.123" for people.
 * Given times are ISO 8601: DATE, DATE"T"HH:MM, DATE"T"HH:MM:SS or DATE"T"HH:MM:SS.fff (a space
 * may stand for the T), DATE being YYYY-MM-DD, optionally followed by a zone: Z, +HH:MM, +HHMM or
 * +HH (or -). A time without a zone is UTC, like every time the tool writes, so that it means the
 * same on any machine.
 */
#ifndef RIVARUDAZO_CALENDAR_H
#define RIVARUDAZO_CALENDAR_H

#include <cstddef>
#include <optional>
#include <string>

namespace rivarudazo {

/* The line's clock: bytes from a file are timed as they would arrive at 9600 baud, 8N1. */
constexpr double kLineBytesPerSecond = 960.0;

/* A second since 1970 as a UTC calendar date and clock (month 1 to 12, day 1 to 31). */
struct UtcTime {
    int year, month, day, hour, minute, second;
};
UtcTime utcTimeOf(long long unixSeconds);
/* Days from 1970-01-01 to the date (proleptic Gregorian; month 1 to 12). */
long long daysFromCivil(int year, int month, int day);

/* A time as "2026-12-12T10:15:00.123Z". */
std::string isoTime(double absoluteTime);
/* Writes isoTime into out (at least 25 bytes, 24 written without a NUL); returns 24. */
size_t formatIsoTime(double absoluteTime, char *out);
/* The same time as the layouts for people show it, "2026-12-12 10:15:00.123". */
std::string textTime(double absoluteTime);
/* Writes textTime into out (at least 25 bytes, 23 written without a NUL); returns 23. */
size_t formatTextTime(double absoluteTime, char *out);

/* Parses a given time (the forms above) into absolute time; nullopt when it is none. */
std::optional<double> parseTime(const std::string &text);

} // namespace rivarudazo

#endif

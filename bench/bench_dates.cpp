/*
 * The text of a time: a date formatter in the default zone beside localtime_r and strftime into
 * a buffer, which is the least a C program pays, and a formatter in another zone, which pays for
 * switching TZ twice.
 */
#include <Zel/Zel.h>

#include <benchmark/benchmark.h>

#include <ctime>

namespace {

constexpr ZelAbsoluteTime kStart = 733539599.0; /* 2024-03-31 00:59:59 UTC */

ZelDateFormatterRef dateTimeFormatter(const char *zoneName) {
    ZelDateFormatterRef formatter = ZelDateFormatterCreate(nullptr, nullptr, 0, 0);
    ZelDateFormatterSetFormat(formatter, ZelSTR("yyyy-MM-dd HH:mm:ss"));
    if (zoneName) {
        ZelStringRef name = ZelStringCreateWithCString(nullptr, zoneName, kZelStringEncodingUTF8);
        ZelTimeZoneRef zone = ZelTimeZoneCreateWithName(nullptr, name);
        ZelDateFormatterSetProperty(formatter, kZelDateFormatterTimeZone, zone);
        ZelRelease(zone);
        ZelRelease(name);
    }
    return formatter;
}

void formatWith(benchmark::State &state, ZelDateFormatterRef formatter) {
    ZelAbsoluteTime time = kStart;
    for (auto _ : state) {
        ZelStringRef text = ZelDateFormatterCreateStringWithAbsoluteTime(nullptr, formatter, time);
        benchmark::DoNotOptimize(text);
        ZelRelease(text);
        time += 61.0;
    }
    ZelRelease(formatter);
}

void BM_DateText_DefaultZone(benchmark::State &state) {
    formatWith(state, dateTimeFormatter(nullptr));
}
BENCHMARK(BM_DateText_DefaultZone);

void BM_DateText_OtherZone(benchmark::State &state) {
    formatWith(state, dateTimeFormatter("America/New_York"));
}
BENCHMARK(BM_DateText_OtherZone);

void BM_DateText_Strftime(benchmark::State &state) {
    time_t seconds = static_cast<time_t>(kStart + kZelAbsoluteTimeIntervalSince1970);
    char buffer[32];
    for (auto _ : state) {
        tzset();
        struct tm fields;
        localtime_r(&seconds, &fields);
        benchmark::DoNotOptimize(strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &fields));
        seconds += 61;
    }
}
BENCHMARK(BM_DateText_Strftime);

} // namespace

BENCHMARK_MAIN();

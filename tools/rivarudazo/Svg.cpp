/*
 * Svg.cpp: the drawing of field values over time.
 */
#include "Svg.h"

#include "Calendar.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace rivarudazo {
namespace svg {

/* ---- Runs ----------------------------------------------------------------------------------- */

std::vector<std::vector<Sample>> continuousRuns(const std::vector<Sample> &samples) {
    /* The usual spacing is the median, so that a few long pauses do not hide each other. */
    std::vector<double> spacings;
    // Only positive spacings count: repeated or out-of-order times would otherwise pull the median
    // towards zero and make every ordinary step look like a pause.
    for (size_t i = 1; i < samples.size(); i++) {
        const double spacing = samples[i].time - samples[i - 1].time;
        if (spacing > 0.0) spacings.push_back(spacing);
    }
    // With fewer than two distinct times the limit stays infinite, so runs break only at
    // non-finite values.
    double limit = std::numeric_limits<double>::infinity();
    if (!spacings.empty()) {
        // nth_element puts the upper middle spacing at size/2: spacings {1, 1, 1, 60} give 1, so
        // the limit is kGapFactor seconds however long the one pause is.
        std::nth_element(spacings.begin(), spacings.begin() + spacings.size() / 2, spacings.end());
        limit = kGapFactor * spacings[spacings.size() / 2];
    }
    std::vector<std::vector<Sample>> runs;
    std::vector<Sample> run;
    for (const Sample &sample : samples) {
        // A non-finite value ends the current run and is itself dropped; a step longer than the
        // limit also ends it. Times 0, 1, 2, 10 have median spacing 1, so the sample at 10 starts
        // a new run whenever kGapFactor is below 8.
        const bool broken =
            !run.empty() && (!std::isfinite(sample.value) || sample.time - run.back().time > limit);
        // Clearing after the move gives the moved-from vector a known empty state before it is
        // filled again.
        if (broken) runs.push_back(std::move(run)), run.clear();
        if (std::isfinite(sample.value)) run.push_back(sample);
    }
    // The last run is kept; no samples, or only non-finite ones, give no runs at all.
    if (!run.empty()) runs.push_back(std::move(run));
    return runs;
}

/* ---- Ticks ---------------------------------------------------------------------------------- */

namespace {

constexpr double kDay = 86400.0;
/* 1970-01-01 was a Thursday: weeks start four days later. */
constexpr double kFirstMonday = 4.0 * kDay;

const char *const kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Floor, not truncation, so a fractional time before 1970 falls in the earlier second.
UtcTime utcOf(double time) { return utcTimeOf(static_cast<long long>(std::floor(time))); }

// Every call passes three ints; a pattern that uses fewer leaves the rest unread.
std::string format(const char *pattern, int a, int b = 0, int c = 0) {
    char text[64];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

/* The label of a tick at time, as finely as a step of step seconds needs (months: 0). */
std::string timeLabel(double time, double step, int monthStep) {
    // The order of the tests below matters: month steps first, then day steps, then midnight, then
    // minutes, then seconds.
    const UtcTime utc = utcOf(time);
    const std::string day = std::string(kMonthNames[utc.month - 1]) + format(" %d", utc.day);
    // A step of a year or more names only the year; smaller month steps name month and year.
    if (monthStep >= 12) return format("%d", utc.year);
    if (monthStep > 0) return std::string(kMonthNames[utc.month - 1]) + format(" %d", utc.year);
    if (step >= kDay) return day;
    /* A tick at midnight carries the date that begins there. */
    if (utc.hour == 0 && utc.minute == 0 && utc.second == 0) return day;
    // Steps of a minute or more drop the seconds.
    if (step >= 60.0) return format("%02d:%02d", utc.hour, utc.minute);
    return format("%02d:%02d:%02d", utc.hour, utc.minute, utc.second);
}

/* Seconds since 1970 of the first of a month counted from year 0. */
double monthStart(long month) {
    // A month count of 12·y + (m − 1) splits back into year y and month m, the first day of which
    // is turned into seconds.
    return static_cast<double>(
               daysFromCivil(static_cast<int>(month / 12), static_cast<int>(month % 12) + 1, 1)) *
           kDay;
}

} // namespace

std::vector<Tick> timeTicks(double start, double end, int maxTicks) {
    // Fixed steps in seconds, from one second up to two weeks; longer spans fall through to
    // calendar months.
    static const double kSteps[] = {1,     2,     5,     10,    15,     30,     60,
                                    120,   300,   600,   900,   1800,   3600,   7200,
                                    10800, 21600, 43200, 86400, 172800, 604800, 1209600};
    std::vector<Tick> ticks;
    // Written as !(end >= start) so a NaN bound also gives no ticks.
    if (!(end >= start) || maxTicks < 1) return ticks;
    for (const double step : kSteps) {
        // Steps of a week or more are counted from the first Monday, so their ticks fall on
        // Mondays at midnight UTC.
        const double offset = step >= 604800 ? kFirstMonday : 0.0;
        // The first multiple of step at or after start: start 125 with step 60 gives ceil(2.08) ·
        // 60 = 180.
        const double first = std::ceil((start - offset) / step) * step + offset;
        // With end 400 that is floor(220 / 60) + 1 = 4 ticks; too many moves on to the next,
        // coarser step, so the finest step that fits wins.
        if (std::floor((end - first) / step) + 1 > maxTicks) continue;
        for (double time = first; time <= end; time += step)
            ticks.push_back({time, timeLabel(time, step, 0)});
        return ticks;
    }
    /* Months and years: calendar months from year 0, so that a step of three starts quarters. */
    const UtcTime startUtc = utcOf(start);
    // Months are counted from year 0, so that rounding up to a multiple of the step lines ticks up
    // with quarters, half-years and years.
    const long startMonth = startUtc.year * 12L + (startUtc.month - 1);
    for (long monthStep : {1L, 2L, 3L, 6L, 12L, 24L, 60L, 120L, 240L, 600L, 1200L, 2400L}) {
        ticks.clear();
        // Rounds the start month up to a multiple of monthStep.
        long month = (startMonth + monthStep - 1) / monthStep * monthStep;
        // When start lies inside that month, its first day is already past, so the first tick
        // moves one step later.
        if (monthStart(month) < start) month += monthStep;
        // The loop may collect one tick more than maxTicks, which is how the test below sees that
        // this step is too fine.
        for (; monthStart(month) <= end && static_cast<int>(ticks.size()) <= maxTicks;
             month += monthStep)
            ticks.push_back({monthStart(month),
                             timeLabel(monthStart(month), 0.0, static_cast<int>(monthStep))});
        if (static_cast<int>(ticks.size()) <= maxTicks) return ticks;
    }
    // Even the coarsest month step gives too many ticks: no ticks at all.
    return {};
}

std::vector<Tick> valueTicks(double &low, double &high, int maxTicks) {
    // An empty or single-value range is padded by a tenth of |low|, or by 1 around zero: low =
    // high = 50 becomes 45 to 55.
    if (!(high > low)) {
        const double pad = low != 0.0 ? std::fabs(low) * 0.1 : 1.0;
        low -= pad;
        high += pad;
    }
    // At least two ticks, so the step below has a range to divide.
    maxTicks = std::max(maxTicks, 2);
    /* The smallest step of 1, 2 or 5 times a power of ten that needs no more than maxTicks. */
    double magnitude = std::pow(10.0, std::floor(std::log10((high - low) / maxTicks)));
    double step = magnitude;
    // Counting whole steps that cover low..high: step 1 needs 37, 2 needs 19, 5 needs 8, and 10
    // needs 4, which fits, so the step is 10. The bounds become 0 and 40, and up to maxTicks + 1
    // ticks can come out.
    for (int k = 0; std::ceil(high / step) - std::floor(low / step) > maxTicks; k++) {
        static const double kMultiples[3] = {2.0, 5.0, 10.0};
        step = kMultiples[k % 3] * magnitude;
        if (k % 3 == 2) magnitude *= 10.0;
    }
    const double first = std::floor(low / step), last = std::ceil(high / step);
    low = first * step;
    high = last * step;
    // Enough decimals to tell steps apart: step 0.5 gives one, 0.05 two, 10 none; the small nudge
    // keeps an exact power of ten such as 0.1 from rounding to one decimal too many.
    const int decimals = std::max(0, static_cast<int>(-std::floor(std::log10(step) + 1e-9)));
    std::vector<Tick> ticks;
    for (double i = first; i <= last; i++) {
        double value = i * step;
        // i · step can leave a tiny residue or a negative zero near 0, which would print as -0.0.
        if (std::fabs(value) < step * 1e-6) value = 0.0; /* no "-0" */
        char text[64];
        std::snprintf(text, sizeof text, "%.*f", decimals, value);
        ticks.push_back({value, text});
    }
    return ticks;
}

/* ---- Text ----------------------------------------------------------------------------------- */

std::string escape(const std::string &text) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // ASCII: the five XML special characters become entities; control characters other than
        // tab, newline and carriage return cannot stand in XML and become kReplacement.
        if (c < 0x80) {
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                    out += kReplacement;
                else
                    out += static_cast<char>(c);
            }
            i++;
            continue;
        }
        /* A UTF-8 sequence passes whole when it is the shortest form of a character XML allows. */
        const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
        uint32_t code = length == 4 ? c & 0x07u : length == 3 ? c & 0x0Fu : c & 0x1Fu;
        // A sequence cut off by the end of the text is replaced.
        bool valid = length != 0 && i + length <= text.size();
        for (size_t k = 1; valid && k < length; k++) {
            const unsigned char next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3Fu);
        }
        // An overlong form is rejected: C0 80 decodes to 0, below the smallest two-byte value
        // 0x80.
        static const uint32_t kSmallest[5] = {0, 0, 0x80, 0x800, 0x10000};
        valid = valid && code >= kSmallest[length] && code <= 0x10FFFF &&
                !(code >= 0xD800 && code <= 0xDFFF) && code != 0xFFFE && code != 0xFFFF;
        if (valid) {
            out.append(text, i, length);
            i += length;
        } else {
            // Only the lead byte is skipped, so the bytes after a bad sequence are each examined
            // again.
            out += kReplacement;
            i++;
        }
    }
    return out;
}

/* ---- Drawing -------------------------------------------------------------------------------- */

namespace {

// Ten colours; series from index 10 on reuse them with dashes so they still differ.
const char *const kColours[10] = {"#1f77b4", "#d62728", "#2ca02c", "#ff7f0e", "#9467bd",
                                  "#8c564b", "#e377c2", "#17becf", "#7f7f7f", "#bcbd22"};

// One decimal is enough for pixel coordinates and keeps the document short.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string dateTime(double time) {
    const UtcTime utc = utcOf(time);
    return format("%04d-%02d-%02d", utc.year, utc.month, utc.day) +
           format(" %02d:%02d:%02d", utc.hour, utc.minute, utc.second);
}

struct Point {
    double x, y;
};

/* A long run keeps, per pixel column, its first, lowest, highest and last point: the line looks
 * the same and the document stays small. */
std::vector<Point> thinned(const std::vector<Point> &points, double plotWidth) {
    // Up to four points per pixel column on average are drawn as they are: a plot 800 px wide
    // keeps up to 3200 points untouched.
    if (points.size() <= static_cast<size_t>(4 * plotWidth)) return points;
    std::vector<Point> kept;
    // Groups are runs of consecutive points in one column, so points must come in order of x for
    // each column to form one group.
    for (size_t begin = 0; begin < points.size();) {
        const double column = std::floor(points[begin].x);
        size_t end = begin, lowest = begin, highest = begin;
        for (; end < points.size() && std::floor(points[end].x) == column; end++) {
            // y grows downwards, so the lowest value has the largest y.
            if (points[end].y > points[lowest].y) lowest = end; /* y grows downwards */
            if (points[end].y < points[highest].y) highest = end;
        }
        // The four indices never decrease, so comparing each with the one before drops every
        // repeat while keeping the points in drawing order.
        size_t chosen[4] = {begin, std::min(lowest, highest), std::max(lowest, highest), end - 1};
        for (size_t k = 0; k < 4; k++)
            if (k == 0 || chosen[k] != chosen[k - 1]) kept.push_back(points[chosen[k]]);
        begin = end;
    }
    return kept;
}

} // namespace

namespace {

/* Where everything goes: the plot area, the spans of time and of each unit's values, the ticks. */
struct Layout {
    // Only the first two units get an axis; see the resize below.
    std::vector<std::string> units; /* in order of first appearance: the first gets the left axis */
    int width = 0, height = 0;
    double x0 = 0, x1 = 0, y0 = 0, y1 = 0; /* the plot area */
    double start = 0, end = 0;             /* time */
    std::vector<double> low, high;         /* per unit */
    std::vector<std::vector<Tick>> valueTicks;
    std::vector<Tick> timeTicks;

    // Both divisions are safe because layoutOf leaves the span of time at least one second wide
    // and valueTicks makes each value range nonzero.
    double xOf(double time) const { return x0 + (time - start) / (end - start) * (x1 - x0); }
    double yOf(size_t axis, double value) const {
        return y1 - (value - low[axis]) / (high[axis] - low[axis]) * (y1 - y0);
    }
    /* The axis of a unit; units.size() for a third unit and later, which are not drawn. */
    size_t axisOf(const std::string &unit) const {
        // Returns units.size() for a unit that has no axis.
        return static_cast<size_t>(std::find(units.begin(), units.end(), unit) - units.begin());
    }
};

constexpr double kLegendLineHeight = 18.0;

Layout layoutOf(const Chart &chart) {
    Layout l;
    for (const Series &series : chart.series)
        if (std::find(l.units.begin(), l.units.end(), series.unit) == l.units.end())
            l.units.push_back(series.unit);
    if (l.units.size() > 2) l.units.resize(2);

    // The legend above the plot reserves one line for every series, drawn or not.
    const double top = 14.0 + kLegendLineHeight * static_cast<double>(chart.series.size()) + 14.0;
    // A second unit needs a wider right margin for its tick labels and title.
    const double left = 80.0, right = l.units.size() == 2 ? 80.0 : 30.0, bottom = 62.0;
    l.width = std::max(chart.width, 300);
    // The height always leaves at least 160 px of plot area.
    l.height = std::max(chart.height, static_cast<int>(top + bottom + 160.0));
    l.x0 = left, l.x1 = l.width - right, l.y0 = top, l.y1 = l.height - bottom;

    // Infinite starting bounds, so the first finite sample sets each one.
    l.start = std::numeric_limits<double>::infinity(), l.end = -l.start;
    l.low.assign(l.units.size(), l.start);
    l.high.assign(l.units.size(), -l.start);
    for (const Series &series : chart.series) {
        const size_t axis = l.axisOf(series.unit);
        for (const Sample &sample : series.samples) {
            if (!std::isfinite(sample.value)) continue;
            l.start = std::min(l.start, sample.time);
            l.end = std::max(l.end, sample.time);
            // Series of a third unit still widen the span of time, but no value range.
            if (axis < l.units.size()) {
                l.low[axis] = std::min(l.low[axis], sample.value);
                l.high[axis] = std::max(l.high[axis], sample.value);
            }
        }
    }
    // No finite sample anywhere: time collapses to 0 and is widened below.
    if (!(l.end >= l.start)) l.start = l.end = 0.0;
    // A span under one second, such as a single sample at t, becomes t − 5 to t + 5.
    if (l.end - l.start < 1.0) l.start -= 5.0, l.end += 5.0;
    for (size_t axis = 0; axis < l.units.size(); axis++) {
        // A unit without finite values gets the range 0 to 1.
        if (!(l.high[axis] >= l.low[axis])) l.low[axis] = 0.0, l.high[axis] = 1.0;
        l.valueTicks.push_back(valueTicks(l.low[axis], l.high[axis], 6));
    }
    // About one time tick per 110 px of plot width, at least two.
    const int maxTimeTicks = std::max(2, static_cast<int>((l.x1 - l.x0) / 110.0));
    l.timeTicks = timeTicks(l.start, l.end, maxTimeTicks);
    return l;
}

void drawGrid(std::string &out, const Layout &l) {
    out += "<g class=\"grid\" stroke=\"#e6e6e6\" stroke-width=\"1\">\n";
    for (const Tick &tick : l.timeTicks)
        out += "<line x1=\"" + number(l.xOf(tick.position)) + "\" y1=\"" + number(l.y0) +
               "\" x2=\"" + number(l.xOf(tick.position)) + "\" y2=\"" + number(l.y1) + "\"/>\n";
    // Horizontal grid lines follow only the left axis.
    if (!l.units.empty())
        for (const Tick &tick : l.valueTicks[0])
            out += "<line x1=\"" + number(l.x0) + "\" y1=\"" + number(l.yOf(0, tick.position)) +
                   "\" x2=\"" + number(l.x1) + "\" y2=\"" + number(l.yOf(0, tick.position)) +
                   "\"/>\n";
    out += "</g>\n<rect class=\"frame\" x=\"" + number(l.x0) + "\" y=\"" + number(l.y0) +
           "\" width=\"" + number(l.x1 - l.x0) + "\" height=\"" + number(l.y1 - l.y0) +
           "\" fill=\"none\" stroke=\"#606060\"/>\n";
}

void drawTimeAxis(std::string &out, const Layout &l) {
    out += "<g class=\"time-axis\" fill=\"#303030\" text-anchor=\"middle\">\n";
    for (const Tick &tick : l.timeTicks) {
        const std::string x = number(l.xOf(tick.position));
        out += "<line x1=\"" + x + "\" y1=\"" + number(l.y1) + "\" x2=\"" + x + "\" y2=\"" +
               number(l.y1 + 5) + "\" stroke=\"#606060\"/>\n";
        out += "<text class=\"tick-label\" x=\"" + x + "\" y=\"" + number(l.y1 + 19) + "\">" +
               escape(tick.label) + "</text>\n";
    }
    // The axis title carries the full date and time of both ends, since tick labels may show only
    // times of day.
    out += "<text class=\"axis-title\" x=\"" + number((l.x0 + l.x1) / 2) + "\" y=\"" +
           number(l.y1 + 44) + "\">" +
           escape("Time (UTC), " + dateTime(l.start) + " to " + dateTime(l.end)) +
           "</text>\n</g>\n";
}

/* The first unit on the left, the second on the right. */
void drawValueAxes(std::string &out, const Layout &l) {
    for (size_t axis = 0; axis < l.units.size(); axis++) {
        const bool onLeft = axis == 0;
        const double x = onLeft ? l.x0 : l.x1;
        out += std::string("<g class=\"value-axis ") + (onLeft ? "left" : "right") +
               "\" fill=\"#303030\" text-anchor=\"" + (onLeft ? "end" : "start") + "\">\n";
        for (const Tick &tick : l.valueTicks[axis]) {
            const std::string y = number(l.yOf(axis, tick.position));
            out += "<line x1=\"" + number(x) + "\" y1=\"" + y + "\" x2=\"" +
                   number(onLeft ? x - 5 : x + 5) + "\" y2=\"" + y + "\" stroke=\"#606060\"/>\n";
            out += "<text class=\"tick-label\" x=\"" + number(onLeft ? x - 8 : x + 8) + "\" y=\"" +
                   number(l.yOf(axis, tick.position) + 4) + "\">" + escape(tick.label) +
                   "</text>\n";
        }
        // The title sits 22 px from the edge, rotated about its own centre.
        const double titleX = onLeft ? 22.0 : l.width - 22.0, titleY = (l.y0 + l.y1) / 2;
        out += "<text class=\"axis-title\" text-anchor=\"middle\" x=\"" + number(titleX) +
               "\" y=\"" + number(titleY) + "\" transform=\"rotate(" + (onLeft ? "-90 " : "90 ") +
               number(titleX) + " " + number(titleY) + ")\">" +
               escape(l.units[axis].empty() ? "(no unit)" : l.units[axis]) + "</text>\n</g>\n";
    }
}

/* A series' line, broken at its gaps: a run of one sample is a dot. */
void drawSeries(std::string &out, const Layout &l, const Series &series, size_t index) {
    // Render skips series without an axis, so axis is always a valid index here.
    const size_t axis = l.axisOf(series.unit);
    const std::string colour = kColours[index % 10];
    const std::string dashes = index >= 10 ? " stroke-dasharray=\"6 3\"" : "";
    out += "<g class=\"series\" data-series=\"" + std::to_string(index) + "\">\n";
    for (const std::vector<Sample> &run : continuousRuns(series.samples)) {
        std::vector<Point> points;
        for (const Sample &sample : run)
            points.push_back({l.xOf(sample.time), l.yOf(axis, sample.value)});
        // A run of one sample cannot make a line, so it is drawn as a dot.
        if (points.size() == 1) {
            out += "<circle class=\"run\" cx=\"" + number(points[0].x) + "\" cy=\"" +
                   number(points[0].y) + "\" r=\"2.5\" fill=\"" + colour + "\"/>\n";
            continue;
        }
        out += "<polyline class=\"run\" fill=\"none\" stroke=\"" + colour + "\"" + dashes +
               " stroke-width=\"1.6\" stroke-linejoin=\"round\" points=\"";
        bool first = true;
        // Thinning is per run, so gaps stay where continuousRuns put them.
        for (const Point &point : thinned(points, l.x1 - l.x0)) {
            out += (first ? "" : " ") + number(point.x) + "," + number(point.y);
            first = false;
        }
        out += "\"/>\n";
    }
    out += "</g>\n";
}

/* A series' entry in the legend above the plot: its name, unit and axis. */
void drawLegendEntry(std::string &out, const Layout &l, const Series &series, size_t index) {
    const size_t axis = l.axisOf(series.unit);
    const std::string colour = kColours[index % 10];
    const std::string dashes = index >= 10 ? " stroke-dasharray=\"6 3\"" : "";
    std::string label = series.name;
    std::string detail = series.unit;
    // The side is named only when there are two axes to tell apart.
    if (l.units.size() == 2)
        detail +=
            std::string(detail.empty() ? "" : ", ") + (axis == 0 ? "left" : "right") + " axis";
    if (!detail.empty()) label += " (" + detail + ")";
    // A series with no finite value draws nothing, so its legend says so.
    if (std::none_of(series.samples.begin(), series.samples.end(),
                     [](const Sample &s) { return std::isfinite(s.value); }))
        label += ": no values";
    // The legend line follows the series' index in the chart, matching the room reserved in
    // layoutOf.
    const double y = 14.0 + kLegendLineHeight * static_cast<double>(index) + 9.0;
    out += "<g class=\"legend-entry\" data-series=\"" + std::to_string(index) + "\">\n<line x1=\"" +
           number(l.x0) + "\" y1=\"" + number(y) + "\" x2=\"" + number(l.x0 + 24) + "\" y2=\"" +
           number(y) + "\" stroke=\"" + colour + "\"" + dashes +
           " stroke-width=\"2.5\"/>\n<text x=\"" + number(l.x0 + 32) + "\" y=\"" + number(y + 4) +
           "\" fill=\"#202020\">" + escape(label) + "</text>\n</g>\n";
}

} // namespace

std::string render(const Chart &chart) {
    // Grid first, then axes, then series, so that later elements paint over earlier ones.
    const Layout l = layoutOf(chart);
    std::string names;
    for (const Series &series : chart.series)
        names += (names.empty() ? "" : ", ") + series.name;
    const std::string w = std::to_string(l.width), h = std::to_string(l.height);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      w + "\" height=\"" + h + "\" viewBox=\"0 0 " + w + " " + h +
                      "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    out += "<title>" + escape(names) + "</title>\n";
    out += "<rect width=\"" + w + "\" height=\"" + h + "\" fill=\"#ffffff\"/>\n";
    drawGrid(out, l);
    drawTimeAxis(out, l);
    drawValueAxes(out, l);
    for (size_t index = 0; index < chart.series.size(); index++) {
        // Series of a third unit or later are neither drawn nor listed in the legend.
        if (l.axisOf(chart.series[index].unit) >= l.units.size()) continue;
        drawSeries(out, l, chart.series[index], index);
        drawLegendEntry(out, l, chart.series[index], index);
    }
    out += "</svg>\n";
    return out;
}

} // namespace svg
} // namespace rivarudazo

/*
 * Svg.h: field values over time drawn as one self-contained SVG document.
 *
 * The drawing knows nothing of the bus: it takes named series of (time, value) samples, each with
 * a unit, and lays them out with a time axis below, one value axis per unit (left, and right for
 * a second unit) and a legend above. Everything in the document is plain SVG: no scripts, no
 * fonts or images from elsewhere, every text escaped.
 */
#ifndef RIVARUDAZO_SVG_H
#define RIVARUDAZO_SVG_H

#include <string>
#include <vector>

namespace rivarudazo {
namespace svg {

/* time: seconds since 1970-01-01 00:00 UTC. A NaN value is a sample whose value could not be
 * had: it breaks the line like a gap. */
struct Sample {
    double time;
    double value;
};

struct Series {
    std::string name;
    std::string unit; /* the unit's text, e.g. "°C"; empty for a field without unit */
    std::vector<Sample> samples;
};

struct Chart {
    int width = 1000, height = 520;
    std::vector<Series> series; /* at most two distinct units among them */
};

/* The runs of samples (sorted by time) that are drawn as one line each: a run ends at a NaN
 * value, and where the next sample is more than kGapFactor times the median spacing away. */
constexpr double kGapFactor = 3.0;
std::vector<std::vector<Sample>> continuousRuns(const std::vector<Sample> &samples);

struct Tick {
    double position; /* a time (seconds since 1970) or a value */
    std::string label;
};

/* Ticks on calendar boundaries in UTC from start to end (seconds since 1970), at most
 * maxTicks of them: seconds, minutes, hours, days, weeks (from Monday), months or years,
 * labelled only as finely as the step needs. */
std::vector<Tick> timeTicks(double start, double end, int maxTicks);

/* Ticks at 1, 2 or 5 times a power of ten that cover low..high in at most maxTicks steps;
 * low and high grow to the outer ticks. */
std::vector<Tick> valueTicks(double &low, double &high, int maxTicks);

/* text as XML character data or attribute value: markup characters escaped, characters XML
 * does not allow (controls, broken UTF-8) replaced by U+FFFD. */
std::string escape(const std::string &text);

/* The document. */
std::string render(const Chart &chart);

} // namespace svg
} // namespace rivarudazo

#endif

/*
 * rivarudazo plot: the drawing's parts (runs, ticks, escaping), the command as a user runs it,
 * and the drawing as a browser shows it.
 */
#include "RecordingBytes.h"
#include "Svg.h"
#include "TarnSpecFile.h"
#include "TempFiles.h"
#include "ToolRun.h"

#include <RivArudazo.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using rivarudazo::svg::Sample;
using testsupport::readText;
using testsupport::countLines;
using testsupport::runTool;
using testsupport::TempDirectory;
using testsupport::ToolRun;

namespace {

// A quiet NaN marks a sample whose value is not there; continuousRuns and the renderer drop it and
// break the line around it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
/* 2026-12-12 10:00:00 UTC. */
constexpr double kTen = 1797069600.0;

/* The number of times pattern occurs in text. */
size_t occurrences(const std::string &text, const std::string &pattern) {
    // Counts matches that do not overlap: each search resumes just past the previous match, so
    // "aa" occurs twice in "aaaa", not three times.
    size_t count = 0;
    for (size_t at = text.find(pattern); at != std::string::npos;
         at = text.find(pattern, at + pattern.size()))
        count++;
    return count;
}

/* The texts of the <text> elements of textClass inside the group that starts with group. */
std::vector<std::string> texts(const std::string &svg, const std::string &group,
                               const std::string &textClass = "tick-label") {
    std::vector<std::string> found;
    const size_t begin = svg.find(group);
    if (begin == std::string::npos) return found;
    // The body ends at the first "</g>" after the group's start, so only elements before that
    // first closing tag are searched; with no closing tag, substr clamps and the body runs to the
    // end of the drawing.
    const std::string body = svg.substr(begin, svg.find("</g>", begin) - begin);
    const std::string opening = "<text class=\"" + textClass + "\"";
    for (size_t at = body.find(opening); at != std::string::npos; at = body.find(opening, at + 1)) {
        // The label text starts just past the '>' that closes the opening tag and ends at the next
        // "</text>".
        const size_t text = body.find('>', at) + 1;
        found.push_back(body.substr(text, body.find("</text>", text) - text));
    }
    return found;
}

/* The lines and points of series index: the runs it is drawn in. */
size_t runsOf(const std::string &svg, int index) {
    // Series are numbered by their order in the drawing, so index 0 is the first field given on
    // the command line.
    const std::string group = "<g class=\"series\" data-series=\"" + std::to_string(index) + "\">";
    const size_t begin = svg.find(group);
    if (begin == std::string::npos) return 0;
    // A run of one sample has no line to draw, so it may appear as a circle; a series' run count
    // is its polylines plus its circles.
    const std::string body = svg.substr(begin, svg.find("</g>", begin) - begin);
    return occurrences(body, "<polyline class=\"run\"") +
           occurrences(body, "<circle class=\"run\"");
}

} // namespace

/* ---- The drawing's parts ---------------------------------------------------------------- */

TEST(RivarudazoPlotSvg, RunsBreakAtLongPausesAndAtValuesThatAreNotThere) {
    // runLengths lists the size of each run that continuousRuns returns, in time order.
    struct Case {
        const char *what;
        std::vector<Sample> samples;
        std::vector<size_t> runLengths;
    };
    // With a spacing of 10 s the limit is three spacings, 30 s: 10 to 40 stays joined, while 20 to
    // 51 (31 s) breaks. In the many-samples case the gaps are 10, 10, 10, 970, 10, 10 and 3980;
    // their median is 10, so both long pauses break, giving runs of 4, 3 and 1. Repeated times add
    // no zero gap: the gaps 10, 10 and 5 have a median of 10, and nothing breaks.
    const Case cases[] = {
        {"none", {}, {}},
        {"one sample", {{0, 1}}, {1}},
        {"even spacing", {{0, 1}, {10, 2}, {20, 3}, {30, 4}}, {4}},
        {"a pause of exactly three spacings is no gap", {{0, 1}, {10, 2}, {40, 3}, {50, 4}}, {4}},
        {"a longer pause is", {{0, 1}, {10, 2}, {20, 3}, {51, 4}, {61, 5}}, {3, 2}},
        {"a value that is not there", {{0, 1}, {10, kNaN}, {20, 3}, {30, 4}}, {1, 2}},
        {"only values that are not there", {{0, kNaN}, {10, kNaN}}, {}},
        /* The median, not the mean: two long pauses do not widen the limit for each other. */
        {"pauses among many samples",
         {{0, 1}, {10, 1}, {20, 1}, {30, 1}, {1000, 1}, {1010, 1}, {1020, 1}, {5000, 1}},
         {4, 3, 1}},
        {"repeated times count no spacing", {{0, 1}, {0, 1}, {10, 2}, {20, 3}, {25, 4}}, {5}},
    };
    for (const Case &c : cases) {
        std::vector<size_t> lengths;
        // continuousRuns drops samples whose value is NaN and splits the rest wherever a value is
        // missing or a pause exceeds the limit; a run's size is its number of samples.
        for (const auto &run : rivarudazo::svg::continuousRuns(c.samples))
            lengths.push_back(run.size());
        EXPECT_EQ(lengths, c.runLengths) << c.what;
    }
}

// timeTicks picks a step that suits the span, from seconds to years, and places each tick on a
// whole multiple of that step.
TEST(RivarudazoPlotSvg, TimeTicksSuitTheSpanFromSecondsToYears) {
    struct Case {
        const char *what;
        double start, end;
        std::vector<std::string> labels; /* all of them, or the first few */
        // A step of 0 turns off the spacing check below, because calendar months and years differ
        // in length.
        double step;                     /* between ticks; 0 for calendar months */
    };
    // In "under a minute" the start is 3.5 s past 10:00:00; the first tick is the first multiple
    // of 5 s after it, 10:00:05. In "an hour" the span starts a minute before 10:00, and 10:00 is
    // the first tick of 10 minutes inside it.
    const Case cases[] = {
        {"under a minute", kTen + 3.5, kTen + 41, {"10:00:05", "10:00:10", "10:00:15"}, 5},
        {"three minutes", kTen + 7, kTen + 180, {"10:00:30", "10:01:00", "10:01:30"}, 30},
        {"an hour", kTen - 60, kTen + 3600, {"10:00", "10:10", "10:20"}, 600},
        /* A tick at midnight names the day that begins. */
        {"a day and a half",
         kTen,
         kTen + 36 * 3600.0,
         {"12:00", "18:00", "Dec 13", "06:00"},
         21600},
        {"a week", kTen, kTen + 7 * 86400.0, {"Dec 13", "Dec 14", "Dec 15"}, 86400},
        /* Weeks start on Mondays (2026-12-21 is one), fortnights on every other one. */
        {"two months", kTen, kTen + 60 * 86400.0, {"Dec 21", "Jan 4", "Jan 18"}, 14 * 86400.0},
        {"a quarter of a year",
         kTen,
         kTen + 150 * 86400.0,
         {"Jan 2027", "Feb 2027", "Mar 2027", "Apr 2027", "May 2027"},
         0},
        {"years", kTen, kTen + 3 * 365 * 86400.0, {"Jan 2027", "Jul 2027", "Jan 2028"}, 0},
        {"decades", kTen, kTen + 30 * 365.25 * 86400.0, {"2030", "2035", "2040"}, 0},
    };
    for (const Case &c : cases) {
        // At most 8 ticks are asked for; the assertions below require between 2 and 8 of them.
        const auto ticks = rivarudazo::svg::timeTicks(c.start, c.end, 8);
        ASSERT_GE(ticks.size(), 2u) << c.what;
        EXPECT_LE(ticks.size(), 8u) << c.what;
        // Only the listed labels are checked, as a prefix; ticks.at throws and fails the case if
        // fewer ticks came back than labels are listed.
        for (size_t i = 0; i < c.labels.size(); i++)
            EXPECT_EQ(ticks.at(i).label, c.labels[i]) << c.what << " tick " << i;
        // Every tick must lie inside [start, end], and where the step is fixed, neighbouring ticks
        // must be exactly one step apart.
        for (size_t i = 0; i < ticks.size(); i++) {
            EXPECT_GE(ticks[i].position, c.start) << c.what;
            EXPECT_LE(ticks[i].position, c.end) << c.what;
            if (i > 0 && c.step > 0) {
                EXPECT_DOUBLE_EQ(ticks[i].position - ticks[i - 1].position, c.step) << c.what;
            }
        }
        /* Ticks lie on whole units of the step in UTC: minutes on :00 seconds, and so on. */
        if (c.step >= 60) {
            // The month and year cases have a step of 0 and skip this check.
            EXPECT_EQ(std::fmod(ticks[0].position, 60.0), 0.0) << c.what;
        }
    }
}

// valueTicks takes low and high by reference and widens them to the first and last tick, so the
// axis covers every value.
TEST(RivarudazoPlotSvg, ValueTicksAreRoundNumbersThatCoverTheValues) {
    struct Case {
        double low, high;
        double expectedLow, expectedHigh;
        std::vector<std::string> labels;
    };
    // 0.3..9.7 becomes 0..10 in steps of 2, and -12.3..47 becomes -20..60 in steps of 20. Labels
    // carry only the decimals the step needs: "0" with a step of 2, but "0.0" with a step of 0.5.
    const Case cases[] = {
        {0.3, 9.7, 0, 10, {"0", "2", "4", "6", "8", "10"}},
        {-12.3, 47, -20, 60, {"-20", "0", "20", "40", "60"}},
        {0.011, 0.049, 0.01, 0.05, {"0.01", "0.02", "0.03", "0.04", "0.05"}},
        /* One value all along still gets an axis around it. */
        {21.5, 21.5, 19, 24, {"19", "20", "21", "22", "23", "24"}},
        {0, 0, -1, 1, {"-1.0", "-0.5", "0.0", "0.5", "1.0"}},
        {-0.4, 0.4, -0.4, 0.4, {"-0.4", "-0.2", "0.0", "0.2", "0.4"}},
    };
    for (const Case &c : cases) {
        double low = c.low, high = c.high;
        // Six is the tick count asked for; the cases show five or six ticks returned.
        const auto ticks = rivarudazo::svg::valueTicks(low, high, 6);
        std::vector<std::string> labels;
        for (const auto &tick : ticks)
            labels.push_back(tick.label);
        // The near-comparison allows 1e-9 for rounding in bounds such as 0.01 and 0.05.
        EXPECT_NEAR(low, c.expectedLow, 1e-9) << c.low << ".." << c.high;
        EXPECT_NEAR(high, c.expectedHigh, 1e-9) << c.low << ".." << c.high;
        EXPECT_EQ(labels, c.labels) << c.low << ".." << c.high;
    }
}

TEST(RivarudazoPlotSvg, TextIsEscapedForXml) {
    using rivarudazo::svg::escape;
    // All five XML special characters become entities, quotes included, so the text is fit for
    // attribute values as well as element text.
    EXPECT_EQ(escape("a<b>&\"c\"'d'"), "a&lt;b&gt;&amp;&quot;c&quot;&apos;d&apos;");
    // Valid multi-byte UTF-8 passes through unchanged; only markup characters and invalid bytes
    // are altered.
    EXPECT_EQ(escape("Außentemperatur °C m³/h"), "Außentemperatur °C m³/h");
    // This is the replacement character's three-byte UTF-8 encoding, which escape writes in place
    // of each byte it rejects.
    const std::string replacement = "\xEF\xBF\xBD";
    // The literal is split so that "\x1F" is not read together with the following 'b' as one
    // longer hex escape. The control bytes 0x01 and 0x1F each become a replacement, while tab and
    // newline are kept.
    EXPECT_EQ(escape(std::string("a\x01\x1F"
                                 "b\tc\n",
                                 7)),
              "a" + replacement + replacement + "b\tc\n");
    /* Broken UTF-8: a lone continuation byte, a cut sequence, an overlong '/', a surrogate. */
    EXPECT_EQ(escape("x\x80y"), "x" + replacement + "y");
    // A lead byte cut off by the end of the text gives a single replacement.
    EXPECT_EQ(escape("x\xC3"), "x" + replacement);
    // An overlong two-byte form gets one replacement per byte, not one for the pair.
    EXPECT_EQ(escape("\xC0\xAF"), replacement + replacement);
    // Only the first three bytes are compared, since the number of replacements for an encoded
    // surrogate is left open.
    EXPECT_EQ(escape("\xED\xA0\x80").substr(0, 3), replacement);
    EXPECT_EQ(escape("\xEF\xBF\xBE").substr(0, 3), replacement); /* U+FFFE */
}

// 30 × 8640 samples 10 s apart fill a month: every tenth one is 90, and the rest are 10, 11 or 12
// by i % 3.
TEST(RivarudazoPlotSvg, ALongLineKeepsItsExtremesInFewerPoints) {
    /* A month of samples every 10 s, each tenth one a spike: far more points than pixels. */
    rivarudazo::svg::Chart chart;
    chart.series.push_back({"Spiky", "°C", {}});
    // The even spacing leaves no gaps, so the whole month forms one run and one polyline.
    for (int i = 0; i < 30 * 8640; i++)
        chart.series[0].samples.push_back({kTen + 10.0 * i, i % 10 == 0 ? 90.0 : 10.0 + i % 3});
    const std::string svg = rivarudazo::svg::render(chart);
    ASSERT_EQ(runsOf(svg, 0), 1u);
    // The offset of 8 skips the text `points="`; with a single run, the first points attribute
    // belongs to that run's polyline.
    const size_t begin = svg.find("points=\"") + 8;
    const std::string points = svg.substr(begin, svg.find('"', begin) - begin);
    std::vector<double> ys;
    std::istringstream pairs(points);
    // Each pair is "x,y", and only the y after the comma is kept.
    for (std::string pair; pairs >> pair;)
        ys.push_back(std::stod(pair.substr(pair.find(',') + 1)));
    /* The plot is 890 pixels wide: at most four points a column. */
    EXPECT_LE(ys.size(), 4u * 890u);
    // More than one point per pixel column shows that the line is thinned by keeping extremes, not
    // by taking one sample per column.
    EXPECT_GT(ys.size(), 890u);
    /* The axis runs from 0 to 100 over the plot's height: 90 and 10 are both still there. */
    const auto [lowest, highest] = std::minmax_element(ys.begin(), ys.end());
    // The left axis's last label is 100, so the axis runs from 0 to 100.
    EXPECT_EQ(texts(svg, "<g class=\"value-axis left\"").back(), "100");
    // Pixel y grows downward: the plot spans y 46 to 458, so 412 pixels stand for 100 units.
    const double top = 46.0, bottom = 520.0 - 62.0; /* one legend line above */
    // The smallest y is the highest value, 90: 458 − 0.9 × 412 = 87.2. The largest y is 10: 458 −
    // 0.1 × 412 = 416.8. Both show the spikes and the floor survived the thinning.
    EXPECT_NEAR(*lowest, bottom - 0.9 * (bottom - top), 0.1);
    EXPECT_NEAR(*highest, bottom - 0.1 * (bottom - top), 0.1);
}

/* ---- The command ------------------------------------------------------------------------ */

namespace {

/* One packet kind with fields of four units, a time field and a name full of markup; with
 * secondSender, the packet also comes from 0x0011, a device of its own name. */
std::vector<uint8_t> fixtureSpecification(bool secondSender = false) {
    // The specification built here is serialized at the end; tests write it to a file and pass it
    // with --spec.
    tarnspec::Specification s;
    s.units = {{62, 0, "degC", " °C"},
               {55, 3, "bar", " bar"},
               {1, -1, "percent", " %"},
               {4, -1, "ohm", " Ω"}};
    s.devices = {{0x0010, 0xFFFF, 0, 0xFFFF, {"Boiler", std::nullopt, std::nullopt}}};
    tarnspec::Packet packet;
    packet.destination = 0x0015;
    packet.source = 0x0010;
    packet.command = 0x0100;
    // Builds one part per byte, at offset first + i with mask 0xFF and weight 1 << (8 × i), so the
    // bytes read as little-endian. When isSigned is set, only the last part, the most significant
    // byte, is marked signed.
    const auto littleEndian = [](uint32_t first, int bytes, bool isSigned) {
        std::vector<tarnspec::Part> parts;
        for (int i = 0; i < bytes; i++)
            parts.push_back(
                {first + i, 0, 0xFF, isSigned && i == bytes - 1, int64_t(1) << (8 * i)});
        return parts;
    };
    // The field offsets match the frame layout written by recordingOf: flow at bytes 0–1 signed,
    // pressure at 2–3 signed, pump at 4, sensor at 5–6 and the clock at 7–8.
    packet.fields = {
        {"flow",
         {"Flow temperature", "Vorlauftemperatur", std::nullopt},
         62,
         1,
         0,
         littleEndian(0, 2, true)},
        {"pressure", {"Pressure", "Druck", std::nullopt}, 55, 2, 0, littleEndian(2, 2, true)},
        {"pump",
         {"Pump <speed> & \"duty\"", std::nullopt, std::nullopt},
         1,
         0,
         0,
         littleEndian(4, 1, false)},
        {"sensor", {"Sensor", std::nullopt, std::nullopt}, 4, 1, 0, littleEndian(5, 2, false)},
        {"clock",
         {"Clock", std::nullopt, std::nullopt},
         -1,
         0,
         kKovTarnFieldTypeTimeOfDay,
         littleEndian(7, 2, false)},
    };
    if (secondSender) {
        // The mask clears the lowest address bit, so the one packet matches both 0x0010 and
        // 0x0011.
        packet.sourceMask = 0xFFFE;
        s.devices.push_back(
            {0x0011, 0xFFFF, 0x0015, 0xFFFF, {"Second boiler", std::nullopt, std::nullopt}});
    }
    s.packets = {packet};
    return tarnspec::write(s);
}

// Values are kept in the raw units of the frames: tenths of a degree, hundredths of a bar, whole
// percent and tenths of an ohm.
struct Reading {
    double time; /* seconds since 1970 */
    int16_t flowTenths, pressureHundredths;
    uint8_t pump;
    uint16_t sensorTenths;
};

/* A recording with one header set per reading, each holding one packet. */
std::vector<uint8_t> recordingOf(const std::vector<Reading> &readings, uint16_t source = 0x0010) {
    // Called before any packet is made.
    KovInitialize();
    std::vector<uint8_t> bytes;
    for (const Reading &r : readings) {
        // Converts seconds since 1970 to the library's own time base by subtracting its offset
        // from 1970.
        const double time = r.time - kZelAbsoluteTimeIntervalSince1970;
        // The signed values go through uint16_t before shifting, so the high byte holds their
        // two's-complement bits: −100 gives the bytes 0x9C and 0xFF. The trailing zero bytes give
        // the clock a value of zero.
        const std::vector<uint8_t> frames = {uint8_t(r.flowTenths),
                                             uint8_t(uint16_t(r.flowTenths) >> 8),
                                             uint8_t(r.pressureHundredths),
                                             uint8_t(uint16_t(r.pressureHundredths) >> 8),
                                             r.pump,
                                             uint8_t(r.sensorTenths),
                                             uint8_t(r.sensorTenths >> 8),
                                             0, 0, 0, 0, 0};
        KovTarnPacketRef packet = testsupport::makePacket(source, 0x0015, 0x0100, time, frames);
        testsupport::appendHeaderSet(bytes, time, {packet});
        // The packet reference from makePacket is released once appendHeaderSet has used it.
        ZelRelease(packet);
    }
    return bytes;
}

/* Ten minutes of readings every 10 s from 10:00:00, without those from 10:03:20 to 10:04:00
 * (a pause), the pump slowing down all along, with a broken flow sensor (888.8 °C) at 10:06:40, a
 * pressure of -1.00 bar at 10:07:30 and a resistance of 888.8 ohms at 10:08:20. */
std::vector<Reading> fixtureReadings() {
    // Skipping indices 20 to 24 leaves 55 readings. The gap from 10:03:10 to 10:04:10 is 60 s,
    // more than the 30 s limit, so the line breaks there.
    std::vector<Reading> readings;
    for (int i = 0; i < 60; i++) {
        if (i >= 20 && i < 25) continue;
        // Flow rises from 20.0 to 49.5 °C, pressure cycles from 1.50 to 1.56 bar, pump falls from
        // 99 to 40 %, and the sensor climbs from 1000.0 to 1017.7 ohms.
        Reading r = {kTen + 10.0 * i, int16_t(200 + 5 * i), int16_t(150 + i % 7), uint8_t(99 - i),
                     uint16_t(10000 + 3 * i)};
        // 8888 tenths reads as 888.8 °C, the value the tool treats as a broken sensor.
        if (i == 40) r.flowTenths = 8888;
        if (i == 45) r.pressureHundredths = -100;
        if (i == 50) r.sensorTenths = 8888;
        readings.push_back(r);
    }
    return readings;
}

// Members are initialized in declaration order, so the directory exists before the specification
// and recording are written into it.
struct Fixture {
    TempDirectory directory;
    std::string specification = directory.write("fixture.tsf", fixtureSpecification());
    std::string recording = directory.write("fixture.tarn", recordingOf(fixtureReadings()));
    std::string output = directory.path() + "/out.svg";

    // Always passes the fixture's recording, specification and output; each field adds its own
    // --field, and the extra arguments come last.
    ToolRun plot(std::vector<std::string> fields, const std::vector<std::string> &more = {}) {
        std::vector<std::string> arguments = {"plot",        recording, "--spec",
                                              specification, "-o",      output};
        for (const std::string &field : fields)
            arguments.insert(arguments.end(), {"--field", field});
        arguments.insert(arguments.end(), more.begin(), more.end());
        return runTool(arguments);
    }
    // Lists every file name in the directory, so a test can see whether a run created or left
    // behind any file.
    std::set<std::string> files() const {
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(directory.path()))
            names.insert(entry.path().filename().string());
        return names;
    }
};

} // namespace

TEST(RivarudazoPlot, DrawsEachFieldWithItsUnitBrokenWhereValuesAreMissing) {
    Fixture fixture;
    const ToolRun run = fixture.plot({"flow", "pump"});
    // On failure, the tool's stderr is shown as the reason.
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string svg = readText(fixture.output);
    EXPECT_NE(svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"520\" "
                       "viewBox=\"0 0 1000 520\""),
              std::string::npos)
        << svg.substr(0, 300);
    // The drawing holds no script and no links.
    EXPECT_EQ(svg.find("<script"), std::string::npos);
    EXPECT_EQ(svg.find("href"), std::string::npos);
    /* flow: before the pause, up to the broken sensor, after it; pump: before and after. */
    EXPECT_EQ(runsOf(svg, 0), 3u);
    EXPECT_EQ(runsOf(svg, 1), 2u);
    EXPECT_EQ(occurrences(svg, "<g class=\"legend-entry\""), 2u);
    // With two units, each legend entry names its axis side; the one-unit tests further down show
    // no side.
    EXPECT_NE(svg.find(">Flow temperature (°C, left axis)</text>"), std::string::npos);
    EXPECT_NE(svg.find(">Pump &lt;speed&gt; &amp; &quot;duty&quot; (%, right axis)</text>"),
              std::string::npos);
    /* 10:00:00 to 10:09:50 in steps of two minutes. */
    EXPECT_EQ(texts(svg, "<g class=\"time-axis\""),
              (std::vector<std::string>{"10:00", "10:02", "10:04", "10:06", "10:08"}));
    // The time span shown is that of the first and last sample, not of the ticks.
    EXPECT_NE(svg.find(">Time (UTC), 2026-12-12 10:00:00 to 2026-12-12 10:09:50</text>"),
              std::string::npos);
    /* The broken sensor's 888.8 is no value: flow runs from 20.0 to 49.5 °C. */
    EXPECT_EQ(texts(svg, "<g class=\"value-axis left\""),
              (std::vector<std::string>{"20", "25", "30", "35", "40", "45", "50"}));
    EXPECT_EQ(texts(svg, "<g class=\"value-axis left\"", "axis-title"),
              std::vector<std::string>{"°C"});
    EXPECT_EQ(texts(svg, "<g class=\"value-axis right\"", "axis-title"),
              std::vector<std::string>{"%"});
}

TEST(RivarudazoPlot, OnlyATemperatureOf888Point8IsTakenForAValueThatIsNotThere) {
    Fixture fixture;
    /* -1.00 bar and 888.8 ohms are read from the frame bytes as they are: real values. */
    const ToolRun run = fixture.plot({"pressure", "sensor"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string svg = readText(fixture.output);
    // Only the pause breaks these lines, because −1.00 bar and 888.8 ohms count as values.
    EXPECT_EQ(runsOf(svg, 0), 2u);
    EXPECT_EQ(runsOf(svg, 1), 2u);
    /* The axes reach down to them (the other values are 1.50 bar and more, 1000 ohms and more). */
    EXPECT_EQ(texts(svg, "<g class=\"value-axis left\"").front(), "-1.0");
    // 888.8 ohms pulls the right axis down to 850, below the other readings of 1000 ohms and more.
    EXPECT_EQ(texts(svg, "<g class=\"value-axis right\"").front(), "850");
}

TEST(RivarudazoPlot, FieldsByNameInTheChosenLanguageFromSeveralFiles) {
    Fixture fixture;
    /* The readings split into two files, given out of order: the line is one in time. */
    const std::vector<Reading> readings = fixtureReadings();
    // The first ten readings go to one file and the rest to another; rest is given first and first
    // after "--", so the tool must merge them by time.
    const std::string first = fixture.directory.write(
        "first.tarn", recordingOf(std::vector<Reading>(readings.begin(), readings.begin() + 10)));
    const std::string rest = fixture.directory.write(
        "rest.tarn", recordingOf(std::vector<Reading>(readings.begin() + 10, readings.end())));
    // Uses the short options -s and -f, the --lang=de form and --output, and names the field by
    // its German name.
    const ToolRun run = runTool({"plot", "-s", fixture.specification, "-f", "Vorlauftemperatur",
                                 "--lang=de", "--output", fixture.output, rest, "--", first});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string svg = readText(fixture.output);
    // With only one unit, the legend names no axis side.
    EXPECT_NE(svg.find(">Vorlauftemperatur (°C)</text>"), std::string::npos);
    // Three runs, as with a single file, show that the samples from both files were merged into
    // one time-ordered line.
    EXPECT_EQ(runsOf(svg, 0), 3u);
    EXPECT_NE(svg.find("2026-12-12 10:00:00 to 2026-12-12 10:09:50"), std::string::npos);
}

TEST(RivarudazoPlot, EachSenderOfAFieldDrawsALineOfItsOwn) {
    Fixture fixture;
    // This specification matches packets from both 0x0010 and 0x0011.
    const std::string specification =
        fixture.directory.write("two.tsf", fixtureSpecification(true));
    /* The second boiler runs 30 degrees warmer, in the same minutes, its sensor broken alike. */
    std::vector<Reading> warmer = fixtureReadings();
    // Adds 300 tenths, 30 degrees, to every reading except the broken ones, so they still read
    // 888.8.
    for (Reading &r : warmer)
        if (r.flowTenths != 8888) r.flowTenths = static_cast<int16_t>(r.flowTenths + 300);
    const std::string second = fixture.directory.write("second.tarn", recordingOf(warmer, 0x0011));
    const ToolRun run = runTool({"plot", fixture.recording, second, "--spec", specification,
                                 "--field", "flow", "-o", fixture.output});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string svg = readText(fixture.output);
    EXPECT_EQ(occurrences(svg, "<g class=\"legend-entry\""), 2u);
    /* Named by the specification's device, else by address. */
    EXPECT_NE(svg.find(">Flow temperature, 0x0010 (°C)</text>"), std::string::npos);
    EXPECT_NE(svg.find(">Flow temperature, Second boiler (°C)</text>"), std::string::npos);
    /* Each its own runs, broken where its own values are missing, and one axis from 20 to 80. */
    EXPECT_EQ(runsOf(svg, 0), 3u);
    EXPECT_EQ(runsOf(svg, 1), 3u);
    // The warmer line reaches 79.5 °C, so one shared axis runs from the cooler line's 20 up to 80.
    const std::vector<std::string> axis = texts(svg, "<g class=\"value-axis left\"");
    ASSERT_FALSE(axis.empty());
    EXPECT_EQ(axis.front(), "20");
    EXPECT_EQ(axis.back(), "80");
}

TEST(RivarudazoPlot, BadInvocationsFailWithOneClearLineAndLeaveNoFile) {
    Fixture fixture;
    // The output already exists with known content, so each failing run can be checked for leaving
    // it untouched.
    std::ofstream(fixture.output) << "the drawing before";
    // These packets come from 0x0011, which the fixture's specification does not match, so this
    // recording yields no values; the empty file yields none either.
    const std::string other = fixture.directory.write(
        "other.tarn", recordingOf({{kTen, 1, 1, 1, 1}, {kTen + 10, 1, 1, 1, 1}}, 0x0011));
    const std::string empty = fixture.directory.write("empty.tarn", {});
    const std::string &rec = fixture.recording, &spec = fixture.specification,
                      &out = fixture.output;
    struct Case {
        std::vector<std::string> arguments;
        int status;
        std::string message;
    };
    // Status 2 marks a bad command line and status 1 a failure while loading, reading or writing.
    // The sample specification's field list shows eight names and then a count of the rest.
    const Case cases[] = {
        {{"plot"}, 2, "plot needs at least one recording"},
        {{"plot", rec, "--bogus", "-s", spec}, 2, "unknown option --bogus"},
        {{"plot", rec, "-x"}, 2, "unknown option -x"},
        {{"plot", rec, "-f", "flow", "-o", out, "--spec"}, 2, "--spec needs a value"},
        {{"plot", rec, "-f", "flow", "-o", out}, 2, "plot needs --spec FILE"},
        {{"plot", rec, "-s", spec, "-o", out}, 2, "plot needs at least one --field NAME"},
        {{"plot", rec, "-s", spec, "-f", "flow"}, 2, "plot needs -o OUT.svg"},
        {{"plot", rec, "-s", spec, "-f", "flow", "-o", rec}, 2, "-o " + rec + " would replace"},
        {{"plot", rec, "-s", spec, "-f", "flow", "-o", out, "--lang", "xx"},
         2,
         "--lang needs de, fr or en"},
        {{"plot", rec, "-s", spec, "-f", "flow", "-f", "nope", "-o", out},
         2,
         "--field nope: no such field in the specification; it knows flow, pressure, pump, "
         "sensor, clock\n"},
        {{"plot", rec, "-s", SAMPLE_SPEC, "-f", "nope", "-o", out},
         2,
         "--field nope: no such field in the specification; it knows flowTemperature, "
         "returnTemperature, hotWaterTemperature, outdoorTemperature, heatingPumpSpeed, "
         "burnerModulation, burnerRelay, heatingPumpRelay, ... (21 more)\n"},
        {{"plot", rec, "-s", spec, "-f", "flow", "-f", "pressure", "-f", "pump", "-o", out},
         2,
         "--field pump: a third unit (%); plot draws at most two units, one axis each"},
        {{"plot", rec, "-s", spec, "-f", "clock", "-o", out},
         2,
         "--field clock: a time or date field, not a number to draw"},
        {{"plot", rec, "-s", "/nonexistent/spec.tsf", "-f", "flow", "-o", out},
         1,
         "cannot load specification /nonexistent/spec.tsf: "},
        {{"plot", rec, "/nonexistent/rec", "-s", spec, "-f", "flow", "-o", out},
         1,
         "cannot open /nonexistent/rec: No such file or directory"},
        /* After "--" an option is a file name. */
        {{"plot", "-s", spec, "-f", "flow", "-o", out, rec, "--", "--field"},
         1,
         "cannot open --field: No such file or directory"},
        {{"plot", rec, "-s", spec, "-f", "flow", "-o", "/nonexistent/out.svg"},
         1,
         "cannot write /nonexistent/out.svg: No such file or directory"},
        {{"plot", rec, "-s", spec, "-f", "flow", "-o", fixture.directory.path()},
         1,
         "cannot write " + fixture.directory.path() + ": Is a directory"},
        {{"plot", other, empty, "-s", spec, "-f", "flow", "-f", "sensor", "-o", out},
         1,
         "no values of --field flow, --field sensor in the recordings; nothing drawn"},
    };
    // Taken before any case runs, so every case must leave the same set of files behind.
    const std::set<std::string> before = fixture.files();
    for (const Case &c : cases) {
        // Each message is expected with the "rivarudazo: " prefix.
        testsupport::expectOneLineError({c.arguments, c.status, "rivarudazo: " + c.message});
        EXPECT_EQ(fixture.files(), before) << testsupport::shown(c.arguments);
        // A failed run must neither replace nor truncate the output that was already there.
        EXPECT_EQ(readText(out), "the drawing before") << testsupport::shown(c.arguments);
    }

    const ToolRun help = runTool({"plot", "--help"});
    EXPECT_EQ(help.status, 0);
    // rfind with a start position of 0 only matches at the very beginning, so this checks that the
    // help text starts with the usage line.
    EXPECT_EQ(help.out.rfind("usage: rivarudazo plot FILE... --spec FILE --field NAME", 0), 0u);
}

TEST(RivarudazoPlot, ReplacesTheOutputAndSaysWhichFieldHadNoValues) {
    Fixture fixture;
    // The output already exists, so this test can check that a successful run replaces it.
    std::ofstream(fixture.output) << "the drawing before";
    /* Only broken flow sensors: flow has no values, pump has. */
    const std::string broken = fixture.directory.write(
        "broken.tarn", recordingOf({{kTen, 8888, 1, 1, 1}, {kTen + 10, -8888, 1, 2, 1}}));
    const ToolRun run = runTool({"plot", broken, "-s", fixture.specification, "-f", "flow", "-f",
                                 "pump", "-o", fixture.output});
    ASSERT_EQ(run.status, 0) << run.err;
    // A field without values is only a warning: the status stays 0 and the drawing is still
    // written.
    EXPECT_EQ(run.err, "rivarudazo: no values of --field flow in the recordings\n");
    const std::string svg = readText(fixture.output);
    // The empty field keeps its legend entry, marked as having no values, and has no runs.
    EXPECT_NE(svg.find(">Flow temperature (°C, left axis): no values</text>"), std::string::npos);
    EXPECT_EQ(runsOf(svg, 0), 0u);
    EXPECT_EQ(runsOf(svg, 1), 1u);
    struct stat info;
    ASSERT_EQ(stat(fixture.output.c_str(), &info), 0);
    // umask can only be read by setting it, so it is set to 0 and then restored at once.
    const mode_t mask = umask(0);
    umask(mask);
    // The replaced file has the mode of a newly created file, 0666 less the umask.
    EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask);
    // No temporary or backup file is left next to the output.
    EXPECT_EQ(fixture.files(),
              (std::set<std::string>{"fixture.tsf", "fixture.tarn", "broken.tarn", "out.svg"}));
}

/* ---- As a browser shows it ---------------------------------------------------------------- */

namespace {

// The shell builtin command -v succeeds only when chromium is found on PATH.
bool haveChromium() { return std::system("command -v chromium >/dev/null 2>&1") == 0; }

// Returns everything the command writes to stdout, or an empty string if popen fails.
std::string commandOutput(const std::string &command) {
    std::string text;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[512];
        while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
            text.append(buffer, n);
        pclose(pipe);
    }
    return text;
}

} // namespace

TEST(RivarudazoPlot, ChromiumRendersTheDrawing) {
    if (!haveChromium()) GTEST_SKIP() << "chromium is not installed (./run installs it)";
    Fixture fixture;
    const ToolRun run = fixture.plot({"flow", "pump"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string png = fixture.directory.path() + "/out.png";
    const std::string profile = fixture.directory.path() + "/profile";
    // A headless screenshot at the drawing's own size, 1000 by 520; a fresh profile inside the
    // temporary directory keeps the run apart from any other browser data.
    const std::string render = "chromium --headless --disable-gpu --no-sandbox "
                               "--user-data-dir=" +
                               profile + " --screenshot=" + png +
                               " --window-size=1000,520 file://" + fixture.output +
                               " >/dev/null 2>&1";
    ASSERT_EQ(std::system(render.c_str()), 0) << render;
    /* Width, height, colours, then the pixels in the colours of the two lines. */
    std::istringstream summary(commandOutput("python3 " PNG_SUMMARY " " + png + " 1f77b4 d62728"));
    int width = 0, height = 0, colours = 0, blue = 0, red = 0;
    // If the script prints nothing, every value stays 0 and the checks below fail.
    summary >> width >> height >> colours >> blue >> red;
    EXPECT_EQ(width, 1000);
    EXPECT_EQ(height, 520);
    // A page with too few colours means the SVG was not drawn.
    EXPECT_GT(colours, 10) << "a blank image";
    /* Each line is hundreds of pixels long. */
    EXPECT_GT(blue, 400);
    EXPECT_GT(red, 400);
}

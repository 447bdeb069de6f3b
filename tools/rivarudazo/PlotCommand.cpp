/*
 * PlotCommand.cpp: rivarudazo plot FILE... --spec FILE --field NAME... -o OUT.svg
 *
 * Reads recordings as replay does, keeps the values of the chosen fields with their times and
 * draws them (Svg.h). The document goes to OUT as OutputFile.h says: a regular file is
 * replaced only when the drawing is complete, so a failed run leaves no partial drawing behind.
 */
#include "Commands.h"
#include "Errors.h"
#include "Interpretation.h"
#include "OutputFile.h"
#include "Recordings.h"
#include "Svg.h"

#include <KovTarnSpecification.h>
#include <RivArudazo.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace rivarudazo {
namespace {

const char kPlotHelp[] =
    "usage: rivarudazo plot FILE... --spec FILE --field NAME [--field NAME...] -o OUT.svg\n"
    "                       [--lang de|fr|en]\n"
    "\n"
    "Reads recordings (the files one after the other) and draws the values of the chosen\n"
    "fields over time as one self-contained SVG document: a line per field and sending device,\n"
    "broken where samples are missing or a value could not be computed, a time axis in UTC and\n"
    "a value axis per unit (at most two units: left and right).\n"
    "\n"
    "  -s, --spec FILE      the specification file that knows the fields\n"
    "  -f, --field NAME     a field by its id or by its name in the language of --lang;\n"
    "                       give it once for each field to draw\n"
    "  -o, --output FILE    the SVG document to write; replaced only when complete\n"
    "  -l, --lang de|fr|en  the language of names (default: the language of the locale)\n"
    "  -h, --help           show this text\n";

constexpr int32_t kFamilyTemperature = 0;
constexpr int32_t kFamilyEnergy = 1, kFamilyVolume = 4;
constexpr size_t kKnownFieldsShown = 8;

/* The samples one device sent of one --field's fields. */
struct Source {
    uint16_t address = 0, firstPeer = 0;
    std::vector<svg::Sample> samples;
};

/* One --field: the fields it names and the samples they gave, by sending device, so that two
 * devices with the same field draw two lines rather than one that jumps between them. */
struct Wanted {
    std::string argument;
    std::string name; /* in the legend */
    int32_t unit = 0;
    int32_t family = -1;
    bool matched = false;
    std::vector<Source> sources; /* in the order they first sent */

    std::vector<svg::Sample> &samplesFrom(uint16_t address, uint16_t peer) {
        for (Source &source : sources)
            if (source.address == address) return source.samples;
        sources.push_back({address, peer, {}});
        return sources.back().samples;
    }
};

/* The library writes a sentinel rather than NaN where it cannot compute a value, so the
 * drawing must tell a sentinel from a reading, or a broken sensor draws a spike to 888.8:
 *  - 888.8 and -888.8 in a field of a temperature unit: a temperature out of range or not
 *    convertible (controllers also send 888.8 for a broken sensor). No heating system
 *    measures that, while 888.8 ohms or 888.8 kWh are ordinary values of other units.
 *  - -1.0 in a field converted from another (energy, volume flow, pressure, volume): a
 *    conversion into a unit that the family does not know. A field read straight from the
 *    frame bytes is never converted, and there -1.0 is a real reading (-1.0 °C outdoors).
 *  - 0.0 ("nothing to compute from") is never taken for a gap: it is the most common real
 *    value there is.
 * These values break the line. */
bool isNotComputable(KovTarnPacketFieldSpecificationRef field, int32_t family, double value) {
    if (family == kFamilyTemperature) return std::fabs(std::fabs(value) - 888.8) < 1e-6;
    return value == -1.0 && family >= kFamilyEnergy && family <= kFamilyVolume &&
           KovTarnPacketFieldSpecificationGetBaseField(field) != nullptr;
}

bool namesField(KovTarnPacketFieldSpecificationRef field, const std::string &argument,
                ZelLocaleRef locale) {
    return textOf(KovTarnPacketFieldSpecificationGetFieldId(field)) == argument ||
           textOf(KovTarnPacketFieldSpecificationGetName(field, locale)) == argument;
}

std::string trimmed(const std::string &text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

/* The unit as the axis and legend show it: its text without the space that leads it. */
std::string unitText(KovTarnSpecificationRef specification, int32_t unit) {
    std::string text =
        trimmed(textOf(KovTarnSpecificationGetUnitText(specification, unit)).value_or(""));
    if (text.empty())
        text = textOf(KovTarnSpecificationGetUnitCode(specification, unit)).value_or("");
    if (text.empty() && unit >= 0) text = "unit " + std::to_string(unit);
    return text;
}

bool isNumber(KovTarnPacketFieldSpecificationRef field) {
    const int32_t type = KovTarnPacketFieldSpecificationGetType(field);
    return type != kKovTarnFieldTypeTimeOfDay && type != kKovTarnFieldTypeWeekTime &&
           type != kKovTarnFieldTypeDateTime;
}

/* Finds what each --field names in the specification and checks that it can be drawn.
 * Returns 0, or the exit status after a clear error. */
int resolveFields(KovTarnSpecificationRef specification, ZelLocaleRef locale,
                  std::vector<Wanted> &wanted) {
    std::vector<std::string> known;
    ZelArrayRef packets = KovTarnSpecificationGetPackets(specification);
    for (ZelIndex p = 0; packets && p < ZelArrayGetCount(packets); p++) {
        const auto packet =
            static_cast<KovTarnPacketSpecificationRef>(ZelArrayGetValueAtIndex(packets, p));
        ZelArrayRef fields = KovTarnPacketSpecificationGetFieldSpecifications(packet);
        for (ZelIndex f = 0; fields && f < ZelArrayGetCount(fields); f++) {
            const auto field =
                static_cast<KovTarnPacketFieldSpecificationRef>(ZelArrayGetValueAtIndex(fields, f));
            const std::string id =
                textOf(KovTarnPacketFieldSpecificationGetFieldId(field)).value_or("");
            if (!id.empty() && std::find(known.begin(), known.end(), id) == known.end())
                known.push_back(id);
            for (Wanted &w : wanted) {
                if (!namesField(field, w.argument, locale)) continue;
                if (!isNumber(field))
                    return usageError("--field " + w.argument +
                                      ": a time or date field, not a number to draw");
                const int32_t unit = KovTarnPacketFieldSpecificationGetUnit(field);
                if (w.matched && unit != w.unit)
                    return usageError("--field " + w.argument + " names fields of different units");
                if (!w.matched) {
                    w.matched = true;
                    w.unit = unit;
                    w.family = KovTarnSpecificationGetUnitFamilyByUnit(specification, unit);
                    w.name = textOf(KovTarnPacketFieldSpecificationGetName(field, locale))
                                 .value_or(w.argument);
                }
            }
        }
    }
    std::vector<int32_t> units;
    for (const Wanted &w : wanted) {
        if (!w.matched) {
            std::string list;
            for (size_t i = 0; i < known.size() && i < kKnownFieldsShown; i++)
                list += (i ? ", " : "") + known[i];
            if (known.size() > kKnownFieldsShown)
                list += ", ... (" + std::to_string(known.size() - kKnownFieldsShown) + " more)";
            return usageError(
                "--field " + w.argument + ": no such field in the specification" +
                (known.empty() ? std::string(", which has none") : "; it knows " + list));
        }
        if (std::find(units.begin(), units.end(), w.unit) == units.end()) units.push_back(w.unit);
        /* A third scale could only be drawn without an axis of its own, and values that
         * cannot be read off are worse than a second drawing. */
        if (units.size() > 2)
            return usageError("--field " + w.argument + ": a third unit (" +
                              unitText(specification, w.unit) +
                              "); plot draws at most two units, one axis each");
    }
    return 0;
}

/* The sending device's name in the specification, else its address. */
std::string deviceName(KovTarnSpecificationRef specification, uint16_t address, uint16_t peer,
                       ZelLocaleRef locale) {
    KovTarnDeviceSpecificationRef device =
        KovTarnSpecificationGetDeviceSpecification(specification, address, peer);
    const std::optional<std::string> name =
        device ? textOf(KovTarnDeviceSpecificationGetName(device, address, locale)) : std::nullopt;
    if (name && !name->empty()) return *name;
    char text[8];
    std::snprintf(text, sizeof text, "0x%04X", address);
    return text;
}

/* The language of names: --lang, else the language part of the locale ("de_DE" gives "de"). */
/* Collects the samples of the wanted fields from every packet in the recordings on stream, then
 * closes and releases the stream. */
void readSamples(ZelReadStreamRef stream, KovTarnSpecificationRef specification,
                 ZelLocaleRef locale, std::vector<Wanted> &wanted) {
    KovTarnRecordingRef recording = KovTarnRecordingCreate(nullptr, stream);
    /* Which wanted entries each field feeds, found once per field. */
    std::unordered_map<const void *, std::vector<size_t>> feeds;
    while (KovTarnHeaderSetRef set = KovTarnRecordingCreateHeaderSetFromReadData(recording)) {
        ZelMutableArrayRef headers = KovTarnHeaderSetCopySortedHeaders(set);
        for (ZelIndex i = 0; i < ZelArrayGetCount(headers); i++) {
            KovTarnHeaderRef header = ZelArrayGetValueAtIndex(headers, i);
            if (KovTarnHeaderGetVersion(header) == kKovTarnHeaderVersionDatagram) continue;
            KovTarnPacketSpecificationRef packet = KovTarnSpecificationGetPacketSpecification(
                specification, static_cast<uint16_t>(KovTarnHeaderGetDestinationAddress(header)),
                static_cast<uint16_t>(KovTarnHeaderGetSourceAddress(header)),
                static_cast<uint16_t>(KovTarnHeaderGetCommand(header)));
            ZelArrayRef fields =
                packet ? KovTarnPacketSpecificationGetFieldSpecifications(packet) : nullptr;
            if (!fields) continue;
            ZelDataRef frames = KovTarnPacketCopyFrameData(static_cast<KovTarnPacketRef>(header));
            const uint8_t *bytes = frames ? ZelDataGetBytePtr(frames) : nullptr;
            const auto length = static_cast<int32_t>(frames ? ZelDataGetLength(frames) : 0);
            const double time = KovTarnHeaderGetTime(header) + kZelAbsoluteTimeIntervalSince1970;
            const auto source = static_cast<uint16_t>(KovTarnHeaderGetSourceAddress(header));
            const auto peer = static_cast<uint16_t>(KovTarnHeaderGetDestinationAddress(header));
            for (ZelIndex f = 0; f < ZelArrayGetCount(fields); f++) {
                const auto field = static_cast<KovTarnPacketFieldSpecificationRef>(
                    ZelArrayGetValueAtIndex(fields, f));
                auto found = feeds.find(field);
                if (found == feeds.end()) {
                    std::vector<size_t> indices;
                    for (size_t w = 0; w < wanted.size(); w++)
                        if (namesField(field, wanted[w].argument, locale)) indices.push_back(w);
                    found = feeds.emplace(field, std::move(indices)).first;
                }
                if (found->second.empty()) continue;
                double value = KovTarnPacketFieldSpecificationGetRawValue(field, bytes, length);
                for (const size_t w : found->second) {
                    const bool gap = isNotComputable(field, wanted[w].family, value);
                    wanted[w]
                        .samplesFrom(source, peer)
                        .push_back({time, gap ? std::numeric_limits<double>::quiet_NaN() : value});
                }
            }
            if (frames) ZelRelease(frames);
        }
        ZelRelease(headers);
        ZelRelease(set);
    }
    ZelRelease(recording);
    ZelReadStreamClose(stream);
    ZelRelease(stream);
    for (Wanted &w : wanted)
        for (Source &source : w.sources)
            std::stable_sort(
                source.samples.begin(), source.samples.end(),
                [](const svg::Sample &a, const svg::Sample &b) { return a.time < b.time; });
}

/* What the command line asks for. */
struct PlotRequest {
    std::vector<std::string> files;
    std::string outputPath;
    std::vector<Wanted> wanted;
    Interpretation interpretation;
};

/* Reads the command line into request: 0, -1 after --help, or the exit status of a usage error. */
int parseRequest(int argc, char **argv, PlotRequest &request) {
    static const struct option kOptions[] = {
        {"spec", required_argument, nullptr, 's'},   {"field", required_argument, nullptr, 'f'},
        {"output", required_argument, nullptr, 'o'}, {"lang", required_argument, nullptr, 'l'},
        {"help", no_argument, nullptr, 'h'},         {nullptr, 0, nullptr, 0}};
    std::vector<Wanted> &wanted = request.wanted;
    optind = 0; /* a fresh scan, whatever ran before */
    opterr = 0;
    for (int option; (option = getopt_long(argc, argv, ":s:f:o:l:h", kOptions, nullptr)) != -1;) {
        switch (option) {
        case 'h':
            std::printf("%s", kPlotHelp);
            return -1;
        case 's':
            request.interpretation.specificationPath = optarg;
            break;
        case 'f':
            if (std::none_of(wanted.begin(), wanted.end(),
                             [](const Wanted &w) { return w.argument == optarg; })) {
                wanted.emplace_back();
                wanted.back().argument = optarg;
            }
            break;
        case 'o':
            request.outputPath = optarg;
            break;
        case 'l':
            if (!setLanguage(request.interpretation, optarg))
                return usageError("--lang needs de, fr or en");
            break;
        default:
            return optionError(option, argv);
        }
    }
    for (int i = optind; i < argc; i++)
        request.files.push_back(argv[i]);
    const std::string &specificationPath = request.interpretation.specificationPath;
    const std::string &outputPath = request.outputPath;
    if (request.files.empty()) return usageError("plot needs at least one recording");
    if (specificationPath.empty()) return usageError("plot needs --spec FILE");
    if (wanted.empty()) return usageError("plot needs at least one --field NAME");
    if (outputPath.empty()) return usageError("plot needs -o OUT.svg");
    if (specificationPath == outputPath ||
        std::find(request.files.begin(), request.files.end(), outputPath) != request.files.end())
        return usageError("-o " + outputPath + " would replace an input");
    return 0;
}

/* The series of the chart, a line for each field and device; the wanted fields that have no
 * value anywhere in missing ("--field a, --field b"). */
svg::Chart chartOf(const PlotRequest &request, std::string &missing) {
    KovTarnSpecificationRef specification = request.interpretation.specification;
    svg::Chart chart;
    for (const Wanted &w : request.wanted) {
        const auto finite = [](const svg::Sample &s) { return std::isfinite(s.value); };
        const bool none = std::none_of(w.sources.begin(), w.sources.end(), [&](const Source &s) {
            return std::any_of(s.samples.begin(), s.samples.end(), finite);
        });
        if (none) missing += (missing.empty() ? "--field " : ", --field ") + w.argument;
        const std::string unit = unitText(specification, w.unit);
        if (w.sources.empty()) chart.series.push_back({w.name, unit, {}});
        for (const Source &source : w.sources) {
            const std::string name =
                w.sources.size() == 1
                    ? w.name
                    : w.name + ", " +
                          deviceName(specification, source.address, source.firstPeer,
                                     request.interpretation.locale);
            chart.series.push_back({name, unit, source.samples});
        }
    }
    return chart;
}

bool hasValues(const svg::Chart &chart) {
    return std::any_of(chart.series.begin(), chart.series.end(), [](const svg::Series &s) {
        return std::any_of(s.samples.begin(), s.samples.end(),
                           [](const svg::Sample &x) { return std::isfinite(x.value); });
    });
}

} // namespace

int runPlot(int argc, char **argv) {
    PlotRequest request;
    if (const int status = parseRequest(argc, argv, request)) return status < 0 ? 0 : status;
    if (const int status = prepareInterpretation(request.interpretation)) return status;
    const Interpretation &interpretation = request.interpretation;
    if (const int status =
            resolveFields(interpretation.specification, interpretation.locale, request.wanted))
        return status;
    ZelReadStreamRef stream = openRecordings(request.files);
    if (!stream) return kExitFailure;
    /* Before the reading, which may take long: a place for the drawing. */
    OutputFile output;
    const std::string error = output.open(request.outputPath);
    if (!error.empty()) {
        ZelReadStreamClose(stream);
        ZelRelease(stream);
        return fail("cannot write " + request.outputPath + ": " + error);
    }
    readSamples(stream, interpretation.specification, interpretation.locale, request.wanted);

    std::string missing;
    const svg::Chart chart = chartOf(request, missing);
    if (!missing.empty() && !hasValues(chart))
        return fail("no values of " + missing + " in the recordings; nothing drawn");
    if (!missing.empty())
        std::fprintf(stderr, "rivarudazo: no values of %s in the recordings\n", missing.c_str());
    const std::string drawing = svg::render(chart);
    const std::string written = output.commit(drawing.data(), drawing.size());
    return written.empty() ? 0 : fail("cannot write " + request.outputPath + ": " + written);
}

} // namespace rivarudazo

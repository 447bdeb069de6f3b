/*
 * Replay.cpp: rivarudazo replay, recordings back to headers and Redis entries.
 */
#include "Commands.h"
#include "Tool.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace rivarudazo {
namespace {

// Printed ahead of kSharedOptionsHelp on -h, so it lists only the two options that replay adds to
// the shared ones.
const char kReplayHelp[] =
    "usage: rivarudazo replay [OPTION]... FILE...\n"
    "\n"
    "Reads recordings (the files one after the other, each under a shared lock) and writes\n"
    "each header set with its headers, then how many (on standard error for csv and json).\n"
    "\n"
    "      --from TIME        only header sets at TIME or later\n"
    "      --to TIME          only header sets before TIME\n"
    "                         TIME is ISO 8601: YYYY-MM-DD, YYYY-MM-DDTHH:MM[:SS[.fff]] (a space\n"
    "                         may stand for the T), optionally with a zone Z, +HH:MM, +HHMM or\n"
    "                         +HH; without a zone it is UTC\n";

} // namespace

// Reads every file as one stream of header sets. Each set that passes the time filter has its
// headers sorted, header-filtered and written, and the whole set is published when Redis is
// wanted. Returns 0, or the status of the last failure checked: output error first, then
// publishing.
int runReplay(int argc, char **argv) {
    HeaderOptions options;
    const std::vector<struct option> longOptions =
        withSharedOptions({{"from", required_argument, nullptr, kOptionFrom},
                           {"to", required_argument, nullptr, kOptionTo}});
    // optind 0 makes glibc's getopt start a fresh scan, and opterr 0 keeps it silent. The leading
    // ':' in the option string makes a missing argument come back as ':' rather than '?', which
    // optionError tells apart.
    optind = 0;
    opterr = 0;
    for (int code; (code = getopt_long(argc, argv, ":f:h", longOptions.data(), nullptr)) != -1;) {
        if (code == 'h') {
            std::printf("%s%s", kReplayHelp, kSharedOptionsHelp);
            return kExitOk;
        }
        if (code == '?' || code == ':') return optionError(code, argv);
        // A repeated --from or --to overwrites the earlier bound. A bad TIME ends the command with
        // a usage error before any file is opened.
        if (code == kOptionFrom || code == kOptionTo) {
            const std::optional<double> time = parseTime(optarg);
            const char *name = code == kOptionFrom ? "--from" : "--to";
            if (!time)
                return usageError(std::string(name) + " needs an ISO 8601 time such as " +
                                  "2026-12-12T10:15:00Z, not '" + optarg + "'");
            (code == kOptionFrom ? options.filters.from : options.filters.to) = time;
        } else if (const int status = takeSharedOption(code, optarg, options)) {
            // Nonzero is either a bad value's exit status or -1 for a code that takeSharedOption
            // does not take.
            return status;
        }
    }
    const std::vector<std::string> files(argv + optind, argv + argc);
    if (files.empty()) return usageError("replay needs at least one file");
    // Interpretation is prepared before the files are opened, so its failure needs no cleanup.
    if (const int status = prepareInterpretation(options.interpretation)) return status;
    ZelReadStreamRef stream = openRecordings(files);
    if (!stream) return kExitFailure;
    Publishing &publishing = options.publishing;
    // The stream is already open here, so a publishing failure must close and release it before
    // returning.
    if (const int status = preparePublishing(publishing)) {
        ZelReadStreamClose(stream);
        ZelRelease(stream);
        return status;
    }
    OutputBuffer out(STDOUT_FILENO);
    std::unique_ptr<Writer> writer = Writer::create(options.format, out, true);
    HeaderPrinter printer(options, *writer);
    const Filters &filters = options.filters;
    writer->begin();
    KovTarnRecordingRef recording = KovTarnRecordingCreate(nullptr, stream);
    unsigned long sets = 0, headers = 0;
    // Reused for every set, so once they have grown, a header set no longer allocates.
    std::vector<const void *> all, shown;
    while (!out.ended()) {
        KovTarnHeaderSetRef set = KovTarnRecordingCreateHeaderSetFromReadData(recording);
        if (!set) break;
        const double time = KovTarnHeaderSetGetTime(set);
        // A set outside the time range is neither shown nor published.
        if (!filters.passesTime(time)) {
            ZelRelease(set);
            continue;
        }
        /* The set's headers in the library's order (KovTarnHeaderSetCopySortedHeaders's), sorted
         * here on borrowed pointers: no array to make and no retains for each header. */
        ZelSetRef members = KovTarnHeaderSetGetHeaderSet(set);
        all.resize(static_cast<size_t>(ZelSetGetCount(members)));
        // An empty set skips ZelSetGetValues, whose buffer would otherwise be an empty vector's
        // data().
        if (!all.empty()) ZelSetGetValues(members, all.data());
        /* Insertion: a set holds a handful of headers, and std::stable_sort would allocate. */
        for (size_t i = 1; i < all.size(); i++)
            for (size_t j = i; j > 0 && KovTarnHeaderCompare(all[j], all[j - 1], nullptr) < 0; j--)
                std::swap(all[j], all[j - 1]);
        shown.clear();
        for (const void *header : all)
            if (filters.passesHeader(header)) shown.push_back(header);
        /* A set of which the filters leave nothing is not shown at all. */
        if (!shown.empty()) {
            writer->headerSet(time, shown.size());
            for (const void *header : shown)
                printer.print(header, time);
            sets++;
            headers += shown.size();
        }
        // Publishing follows only the time filter: a set is published whole even when the header
        // filters left none of its headers shown.
        if (publishing.wanted()) publishing.publisher.publishHeaderSet(set);
        ZelRelease(set);
    }
    // 100 bytes hold the text and two unsigned longs of up to 20 digits each.
    char summary[100];
    std::snprintf(summary, sizeof summary, "header sets %lu  headers %lu\n", sets, headers);
    // For text the summary ends standard output. For csv and json, standard output is kept for
    // records, so the summary goes to standard error, and not at all once output has ended.
    if (options.format == Format::kText)
        out.append(summary);
    else if (!out.ended())
        std::fprintf(stderr, "rivarudazo: %s", summary);
    out.flush();
    ZelRelease(recording);
    ZelReadStreamClose(stream);
    ZelRelease(stream);
    int result = kExitOk;
    if (out.error() != 0)
        result = fail(std::string("cannot write standard output: ") + std::strerror(out.error()));
    if (const int status = reportPublishing(publishing)) result = status;
    return result;
}

} // namespace rivarudazo

/*
 * ReplayCommand.cpp: rivarudazo replay, recordings back to headers and Redis entries.
 */
#include "Commands.h"
#include "Calendar.h"
#include "Errors.h"
#include "HeaderPrinter.h"
#include "Progress.h"
#include "Recordings.h"
#include "SharedOptions.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace rivarudazo {
namespace {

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

/* Writes the header sets of recordings and hands them to Redis, one file at a time so that
 * progress knows where it stands; the reader ends a set at the end of each file either way. */
class Replayer {
public:
    Replayer(HeaderOptions &options, Writer &writer, OutputBuffer &out)
        : options_(options), writer_(writer), out_(out), printer_(options, writer) {}

    /* False after a clear error when the file cannot be read. */
    bool replayFile(const std::string &path, uint64_t size, uint64_t bytesBefore,
                    unsigned long filesBefore, Progress &progress) {
        ZelReadStreamRef stream = openRecordings({path});
        if (!stream) return false;
        KovTarnRecordingRef recording = KovTarnRecordingCreate(nullptr, stream);
        if (!recording) {
            ZelReadStreamClose(stream);
            ZelRelease(stream);
            fail("cannot read " + path);
            return false;
        }
        unsigned long setsInFile = 0;
        while (!out_.ended()) {
            KovTarnHeaderSetRef set = KovTarnRecordingCreateHeaderSetFromReadData(recording);
            if (!set) break;
            setsInFile++;
            replaySet(set);
            ZelRelease(set);
            if (progress.active()) {
                const long long left = bytesLeftInFile(stream);
                if (left >= 0 && uint64_t(left) <= size)
                    progress.update(bytesBefore + size - uint64_t(left), filesBefore);
            }
        }
        ZelRelease(recording);
        ZelReadStreamClose(stream);
        ZelRelease(stream);
        return setsInFile > 0 || size == 0 || isRecording(path);
    }

    unsigned long sets = 0, headers = 0;

private:
    /* For a file that gave no header set: true when it holds records all the same (single
     * headers, or sets that the reader could not finish); else false after saying what it looks
     * like. */
    static bool isRecording(const std::string &path) {
        const std::vector<uint8_t> start = fileStart(path);
        if (holdsRecordHeader(start)) return true;
        fail(path + (holdsBusHeader(start) ? " looks like bus bytes: use decode"
                                           : " holds no records: it is not a recording"));
        return false;
    }

    /* True when bytes, taken as bus bytes, give at least one header. */
    static bool holdsBusHeader(const std::vector<uint8_t> &bytes) {
        KovTarnConnectionRef connection = KovTarnConnectionCreate(nullptr);
        if (!connection) return false;
        bool found = false;
        ZelStreamClientContext context = {0, &found, nullptr, nullptr, nullptr};
        KovTarnConnectionSetClient(
            connection, kKovTarnConnectionEventHeader,
            [](KovTarnConnectionRef, ZelOptionFlags type, void *, void *info) {
                if (type == kKovTarnConnectionEventHeader) *static_cast<bool *>(info) = true;
            },
            &context);
        for (size_t i = 0; i < bytes.size() && !found; i++)
            KovTarnConnectionProcessRxByte(connection, bytes[i]);
        KovTarnConnectionSetClient(connection, 0, nullptr, nullptr);
        ZelRelease(connection);
        return found;
    }

    void replaySet(KovTarnHeaderSetRef set) {
        const double time = KovTarnHeaderSetGetTime(set);
        const Filters &filters = options_.filters;
        if (!filters.passesTime(time)) return;
        /* The set's headers in the library's order (KovTarnHeaderSetCopySortedHeaders's), sorted
         * here on borrowed pointers: no array to make and no retains for each header. */
        ZelSetRef members = KovTarnHeaderSetGetHeaderSet(set);
        all_.resize(static_cast<size_t>(ZelSetGetCount(members)));
        if (!all_.empty()) ZelSetGetValues(members, all_.data());
        /* Binary insertion: a set holds a few dozen headers, std::stable_sort would allocate,
         * and each comparison is a call into the library. */
        for (auto next = all_.begin(); next != all_.end(); ++next) {
            const auto before = [](const void *a, const void *b) {
                return KovTarnHeaderCompare(a, b, nullptr) < 0;
            };
            std::rotate(std::upper_bound(all_.begin(), next, *next, before), next, next + 1);
        }
        shown_.clear();
        for (const void *header : all_)
            if (filters.passesHeader(header)) shown_.push_back(header);
        /* A set of which the filters leave nothing is not shown at all. */
        if (!shown_.empty()) {
            writer_.headerSet(time, shown_.size());
            for (const void *header : shown_)
                printer_.print(header, time);
            sets++;
            headers += shown_.size();
        }
        Publishing &publishing = options_.publishing;
        if (publishing.wanted()) publishing.publisher.publishHeaderSet(set);
    }

    HeaderOptions &options_;
    Writer &writer_;
    OutputBuffer &out_;
    HeaderPrinter printer_;
    std::vector<const void *> all_, shown_;
};

} // namespace

int runReplay(int argc, char **argv) {
    HeaderOptions options;
    const std::vector<struct option> longOptions =
        withSharedOptions({{"from", required_argument, nullptr, kOptionFrom},
                           {"to", required_argument, nullptr, kOptionTo}});
    optind = 0;
    opterr = 0;
    for (int code; (code = getopt_long(argc, argv, ":f:h", longOptions.data(), nullptr)) != -1;) {
        if (code == 'h') {
            std::printf("%s%s", kReplayHelp, kSharedOptionsHelp);
            return kExitOk;
        }
        if (code == '?' || code == ':') return optionError(code, argv);
        if (code == kOptionFrom || code == kOptionTo) {
            const std::optional<double> time = parseTime(optarg);
            const char *name = code == kOptionFrom ? "--from" : "--to";
            if (!time)
                return usageError(std::string(name) + " needs an ISO 8601 time such as " +
                                  "2026-12-12T10:15:00Z, not '" + optarg + "'");
            (code == kOptionFrom ? options.filters.from : options.filters.to) = time;
        } else if (const int status = takeSharedOption(code, optarg, options)) {
            return status;
        }
    }
    const std::vector<std::string> files(argv + optind, argv + argc);
    if (files.empty()) return usageError("replay needs at least one file");
    if (const int status = prepareInterpretation(options.interpretation)) return status;
    const std::optional<std::vector<uint64_t>> sizes = recordingSizes(files);
    if (!sizes) return kExitFailure;
    Publishing &publishing = options.publishing;
    if (const int status = preparePublishing(publishing)) return status;
    OutputBuffer out(STDOUT_FILENO);
    std::unique_ptr<Writer> writer = Writer::create(options.format, out, true);
    Replayer replayer(options, *writer, out);
    writer->begin();
    uint64_t totalBytes = 0;
    for (const uint64_t size : *sizes)
        totalBytes += size;
    /* Rows on the terminal show the progress themselves. */
    Progress progress(totalBytes, static_cast<unsigned long>(files.size()),
                      isatty(STDOUT_FILENO) ? -1 : STDERR_FILENO);
    uint64_t bytesDone = 0;
    bool readAll = true;
    for (size_t i = 0; i < files.size() && readAll && !out.ended(); i++) {
        readAll = replayer.replayFile(files[i], (*sizes)[i], bytesDone, i, progress);
        bytesDone += (*sizes)[i];
        progress.update(bytesDone, static_cast<unsigned long>(i + 1));
    }
    progress.finish();
    char summary[100];
    std::snprintf(summary, sizeof summary, "header sets %lu  headers %lu\n", replayer.sets,
                  replayer.headers);
    if (options.format == Format::kText)
        out.append(summary);
    else if (!out.ended())
        std::fprintf(stderr, "rivarudazo: %s", summary);
    out.flush();
    int result = kExitOk;
    if (!readAll) result = kExitFailure;
    if (out.error() != 0)
        result = fail(std::string("cannot write standard output: ") + std::strerror(out.error()));
    if (const int status = reportPublishing(publishing)) result = status;
    return result;
}

} // namespace rivarudazo

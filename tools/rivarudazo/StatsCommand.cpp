/*
 * rivarudazo stats: who talks to whom on the bus, how often, and how clean the line is.
 *
 * Bus bytes run through a KovTarnConnection fed byte by byte, timed by their place on the line
 * (960 bytes a second from the start of the first input), so the same capture always gives the
 * same report. Recordings are read file by file through the file set stream and the recording
 * reader, as replay reads them.
 */
#include "Commands.h"
#include "Calendar.h"
#include "Errors.h"
#include "Progress.h"
#include "Recordings.h"

#include <RivArudazo.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace rivarudazo {
namespace {

const char kStatsHelp[] =
    "usage: rivarudazo stats [--recordings | --bytes] INPUT...\n"
    "\n"
    "Counts the headers of each device pair and command, with their first and last time and\n"
    "mean interval. For bus bytes it also shows the line errors and their rates per MB (10^6\n"
    "bytes); for recordings the header sets, their span of time, and the gaps between header\n"
    "sets longer than twice the usual (median) interval.\n"
    "\n"
    "Each INPUT is a file, or - for standard input. A regular file that starts with a record\n"
    "header is a recording, anything else (a pipe too) bus bytes; all inputs must be of one\n"
    "kind. Bus bytes are timed as they would arrive on the line, 960 bytes a second, in seconds\n"
    "from the start of the first input.\n"
    "\n"
    "  -r, --recordings    the inputs are recordings, whatever they start with\n"
    "  -b, --bytes         the inputs are bus bytes, whatever they start with\n"
    "  -h, --help          show this help\n";

constexpr size_t kReadSize = 64 * 1024;

enum class Kind { Unknown, Bytes, Recordings };

struct InputFile {
    std::string name;
    uint64_t size = 0;
    bool regular = true;
};

/* ---- Per pair and command ------------------------------------------------------------------- */

struct PairStats {
    unsigned long count = 0;
    double first = 0.0, last = 0.0;
};

/* Source, destination, command and whether it is a datagram, in one key. */
uint64_t pairKey(KovTarnHeaderRef header) {
    const uint64_t datagram = KovTarnHeaderGetVersion(header) == kKovTarnHeaderVersionDatagram;
    return datagram << 48 |
           uint64_t(static_cast<uint16_t>(KovTarnHeaderGetSourceAddress(header))) << 32 |
           uint64_t(static_cast<uint16_t>(KovTarnHeaderGetDestinationAddress(header))) << 16 |
           uint64_t(static_cast<uint16_t>(KovTarnHeaderGetCommand(header)));
}

struct Tally {
    /* A busy bus has a few hundred kinds of traffic; room for them from the start. */
    Tally() { pairs.reserve(4096); }

    void count(KovTarnHeaderRef header, double time) {
        PairStats &stats = pairs[pairKey(header)];
        if (stats.count == 0 || time < stats.first) stats.first = time;
        if (stats.count == 0 || time > stats.last) stats.last = time;
        stats.count++;
        headers++;
        if (KovTarnHeaderGetVersion(header) == kKovTarnHeaderVersionDatagram) datagrams++;
    }

    std::unordered_map<uint64_t, PairStats> pairs;
    unsigned long headers = 0, datagrams = 0;
};

std::string secondsText(double seconds) {
    char text[48];
    std::snprintf(text, sizeof text, "%.3f s", seconds);
    return text;
}

/* Bus-byte times are seconds from the start; recording times are UTC. */
void printPairs(const Tally &tally, bool utc) {
    std::vector<std::pair<uint64_t, PairStats>> rows(tally.pairs.begin(), tally.pairs.end());
    std::sort(rows.begin(), rows.end(),
              [](const auto &a, const auto &b) { return a.first < b.first; });
    const int timeWidth = utc ? 23 : 11;
    std::printf("\n  %-22s %-7s  %-8s  %8s  %*s  %*s  %s\n", "source -> destination", "command",
                "kind", "headers", timeWidth, "first", timeWidth, "last", "mean interval");
    for (const auto &[key, stats] : rows) {
        const std::string first = utc ? textTime(stats.first) : secondsText(stats.first);
        const std::string last = utc ? textTime(stats.last) : secondsText(stats.last);
        const std::string mean =
            stats.count > 1 ? secondsText((stats.last - stats.first) / double(stats.count - 1))
                            : std::string("-");
        std::printf("  0x%04X -> 0x%04X       0x%04X   %-8s  %8lu  %*s  %*s  %s\n",
                    unsigned(key >> 32 & 0xFFFF), unsigned(key >> 16 & 0xFFFF),
                    unsigned(key & 0xFFFF), key >> 48 ? "datagram" : "packet", stats.count,
                    timeWidth, first.c_str(), timeWidth, last.c_str(), mean.c_str());
    }
}

/* ---- Telling the kinds apart ---------------------------------------------------------------- */

const char *kindName(Kind kind) { return kind == Kind::Recordings ? "a recording" : "bus bytes"; }

/* Opens each input to take its size and, unless kind is fixed, to look at its first bytes.
 * Returns 0, or the exit status after one clear line. */
/* An input's own descriptor: "-" is standard input, which stays open when its copy is closed. */
int openInput(const std::string &name) {
    if (name == "-") return fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    return open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
}

int examineInputs(std::vector<InputFile> &inputs, Kind &kind) {
    const InputFile *decidedBy = nullptr;
    Kind seen = Kind::Unknown;
    for (InputFile &input : inputs) {
        const int descriptor = openInput(input.name);
        if (descriptor < 0) return fail("cannot open " + input.name + ": " + std::strerror(errno));
        struct stat info;
        uint8_t start[kKovTarnRecordHeaderLength];
        ssize_t got = -1;
        int error = 0;
        if (fstat(descriptor, &info) != 0)
            error = errno;
        else if (S_ISDIR(info.st_mode))
            error = EISDIR;
        else if (S_ISREG(info.st_mode) && (got = pread(descriptor, start, sizeof start, 0)) < 0)
            error = errno;
        close(descriptor);
        if (error != 0) return fail("cannot read " + input.name + ": " + std::strerror(error));
        input.regular = S_ISREG(info.st_mode);
        input.size = input.regular ? uint64_t(info.st_size) : 0;
        if (got == 0 || kind != Kind::Unknown) continue; /* an empty file fits either kind */
        /* A pipe or a device cannot be looked at without taking its bytes, nor mapped as the
         * recording reader maps its files: it is bus bytes. */
        const bool recording = KovTarnRecordingCheckRecordHeader(start, ZelIndex(got)) > 0;
        const Kind found = recording ? Kind::Recordings : Kind::Bytes;
        if (!decidedBy) {
            decidedBy = &input;
            seen = found;
        } else if (found != seen) {
            return usageError(input.name + " looks like " + kindName(found) + " but " +
                              decidedBy->name + " like " + kindName(seen) +
                              ": say --recordings or --bytes");
        }
    }
    if (kind == Kind::Unknown) kind = seen == Kind::Unknown ? Kind::Bytes : seen;
    if (kind == Kind::Recordings)
        for (const InputFile &input : inputs)
            if (!input.regular)
                return fail("cannot read " + input.name + ": a recording must be a regular file");
    return 0;
}

/* ---- Bus bytes ------------------------------------------------------------------------------ */

struct ByteRun {
    Tally tally;
    double fileStart = 0.0; /* seconds of line time before the current file */
};

void onHeader(KovTarnConnectionRef connection, ZelOptionFlags type, void *eventData, void *info) {
    if (type != kKovTarnConnectionEventHeader) return;
    ByteRun &run = *static_cast<ByteRun *>(info);
    run.tally.count(static_cast<KovTarnHeaderRef>(eventData),
                    run.fileStart +
                        KovTarnConnectionGetRxByteCount(connection) / kLineBytesPerSecond);
}

/* Each file is a capture of its own: a frame never runs on from one file into the next. */
int statsOfBytes(const std::vector<InputFile> &inputs, Progress &progress) {
    ByteRun run;
    uint64_t totalBytes = 0, crc = 0, msb = 0, junk = 0;
    std::vector<uint8_t> buffer(kReadSize);
    unsigned long filesDone = 0;
    int result = 0;
    for (const InputFile &input : inputs) {
        const int descriptor = openInput(input.name);
        if (descriptor < 0) {
            result = fail("cannot open " + input.name + ": " + std::strerror(errno));
            break;
        }
        KovTarnConnectionRef connection = KovTarnConnectionCreate(nullptr);
        ZelStreamClientContext context = {0, &run, nullptr, nullptr, nullptr};
        KovTarnConnectionSetClient(connection, kKovTarnConnectionEventHeader, onHeader, &context);
        uint64_t fileBytes = 0;
        ssize_t got;
        while ((got = read(descriptor, buffer.data(), buffer.size())) != 0) {
            if (got < 0) {
                if (errno == EINTR) continue;
                result = fail("cannot read " + input.name + ": " + std::strerror(errno));
                break;
            }
            for (ssize_t i = 0; i < got; i++)
                KovTarnConnectionProcessRxByte(connection, buffer[size_t(i)]);
            fileBytes += uint64_t(got);
            progress.update(totalBytes + fileBytes, filesDone);
        }
        close(descriptor);
        crc += KovTarnConnectionGetRxCrcErrors(connection);
        msb += KovTarnConnectionGetRxMsbErrors(connection);
        junk += KovTarnConnectionGetRxJunkErrors(connection);
        KovTarnConnectionSetClient(connection, 0, nullptr, nullptr);
        ZelRelease(connection);
        totalBytes += fileBytes;
        run.fileStart = double(totalBytes) / kLineBytesPerSecond;
        progress.update(totalBytes, ++filesDone);
        if (result != 0) break;
    }
    progress.finish();

    const Tally &tally = run.tally;
    std::printf("bus bytes: %lu %s, %llu bytes, %s of line time\n", filesDone,
                filesDone == 1 ? "file" : "files", static_cast<unsigned long long>(totalBytes),
                secondsText(run.fileStart).c_str());
    std::printf("headers: %lu (%lu packets, %lu datagrams)\n", tally.headers,
                tally.headers - tally.datagrams, tally.datagrams);
    const double megabytes = double(totalBytes) / 1e6;
    std::printf("line errors:  %10s  %10s\n", "count", "per MB");
    const std::pair<const char *, uint64_t> errors[] = {{"crc", crc}, {"msb", msb}, {"junk", junk}};
    for (const auto &[name, count] : errors)
        std::printf("  %-4s        %10llu  %10.2f\n", name, static_cast<unsigned long long>(count),
                    megabytes > 0.0 ? double(count) / megabytes : 0.0);
    printPairs(tally, false);
    return result;
}

/* ---- Recordings ----------------------------------------------------------------------------- */

void countSetMember(const void *value, void *context) {
    const auto header = static_cast<KovTarnHeaderRef>(value);
    static_cast<Tally *>(context)->count(header, KovTarnHeaderGetTime(header));
}

/* What is left of the stream's current file, or -1 when that is not known. */
void printGaps(std::vector<double> &times) {
    std::sort(times.begin(), times.end());
    if (times.size() < 2) {
        std::printf("usual interval between header sets: -\n");
        return;
    }
    std::vector<double> intervals(times.size() - 1);
    for (size_t i = 1; i < times.size(); i++)
        intervals[i - 1] = times[i] - times[i - 1];
    std::vector<double> ordered = intervals;
    std::nth_element(ordered.begin(), ordered.begin() + ordered.size() / 2, ordered.end());
    double median = ordered[ordered.size() / 2];
    if (ordered.size() % 2 == 0) /* the mean of the two middle intervals */
        median =
            (median + *std::max_element(ordered.begin(), ordered.begin() + ordered.size() / 2)) /
            2.0;
    std::printf("usual interval between header sets: %s (median)\n", secondsText(median).c_str());
    unsigned long gaps = 0;
    for (double interval : intervals)
        gaps += median > 0.0 && interval > 2.0 * median;
    std::printf("gaps longer than twice that: %lu\n", gaps);
    for (size_t i = 0; median > 0.0 && i < intervals.size(); i++)
        if (intervals[i] > 2.0 * median)
            std::printf("  gap from %s to %s, %s\n", textTime(times[i]).c_str(),
                        textTime(times[i + 1]).c_str(), secondsText(intervals[i]).c_str());
}

/* Each file through a stream of its own, so that progress knows where it stands; the reader
 * ends a set at the end of each file either way. */
int statsOfRecordings(const std::vector<InputFile> &inputs, Progress &progress) {
    Tally tally;
    std::vector<double> setTimes;
    uint64_t bytesBefore = 0;
    unsigned long filesDone = 0;
    for (const InputFile &input : inputs) {
        /* A recording on standard input is a regular file: the stream maps it by its name. */
        ZelReadStreamRef stream = openRecordings({input.name == "-" ? "/dev/stdin" : input.name});
        KovTarnRecordingRef recording = stream ? KovTarnRecordingCreate(nullptr, stream) : nullptr;
        if (!recording) {
            if (stream) ZelRelease(stream);
            return stream ? fail("cannot read " + input.name) : kExitFailure;
        }
        while (KovTarnHeaderSetRef set = KovTarnRecordingCreateHeaderSetFromReadData(recording)) {
            setTimes.push_back(KovTarnHeaderSetGetTime(set));
            ZelSetApplyFunction(KovTarnHeaderSetGetHeaderSet(set), countSetMember, &tally);
            ZelRelease(set);
            if (progress.active()) {
                const long long left = bytesLeftInFile(stream);
                if (left >= 0 && uint64_t(left) <= input.size)
                    progress.update(bytesBefore + input.size - uint64_t(left), filesDone);
            }
        }
        ZelRelease(recording);
        ZelReadStreamClose(stream);
        ZelRelease(stream);
        bytesBefore += input.size;
        progress.update(bytesBefore, ++filesDone);
    }
    progress.finish();

    std::printf("recordings: %lu %s, %llu bytes\n", filesDone, filesDone == 1 ? "file" : "files",
                static_cast<unsigned long long>(bytesBefore));
    if (setTimes.empty()) {
        std::printf("header sets: 0\n");
    } else {
        const auto [first, last] = std::minmax_element(setTimes.begin(), setTimes.end());
        std::printf("header sets: %lu, from %s to %s (%s)\n",
                    static_cast<unsigned long>(setTimes.size()), textTime(*first).c_str(),
                    textTime(*last).c_str(), secondsText(*last - *first).c_str());
    }
    std::printf("headers: %lu (%lu packets, %lu datagrams)\n", tally.headers,
                tally.headers - tally.datagrams, tally.datagrams);
    printGaps(setTimes);
    printPairs(tally, true);
    return 0;
}

} // namespace

int runStats(int argc, char **argv) {
    static const struct option options[] = {{"recordings", no_argument, nullptr, 'r'},
                                            {"bytes", no_argument, nullptr, 'b'},
                                            {"help", no_argument, nullptr, 'h'},
                                            {nullptr, 0, nullptr, 0}};
    Kind kind = Kind::Unknown;
    opterr = 0; /* the messages are ours, in the tool's own words */
    optind = 0; /* 0, not 1: glibc and musl then also forget a scan that stopped half-way */
    int option;
    while ((option = getopt_long(argc, argv, ":rbh", options, nullptr)) != -1) {
        switch (option) {
        case 'r':
        case 'b': {
            const Kind chosen = option == 'r' ? Kind::Recordings : Kind::Bytes;
            if (kind != Kind::Unknown && kind != chosen)
                return usageError("--recordings and --bytes exclude each other");
            kind = chosen;
            break;
        }
        case 'h':
            std::printf("%s", kStatsHelp);
            return 0;
        default:
            return optionError(option, argv);
        }
    }
    std::vector<InputFile> inputs;
    for (int i = optind; i < argc; i++)
        inputs.push_back({argv[i], 0});
    if (inputs.empty()) return usageError("stats needs at least one input");
    if (const int status = examineInputs(inputs, kind)) return status;
    uint64_t totalBytes = 0;
    for (const InputFile &input : inputs)
        totalBytes += input.size;
    Progress progress(totalBytes, static_cast<unsigned long>(inputs.size()));
    return kind == Kind::Recordings ? statsOfRecordings(inputs, progress)
                                    : statsOfBytes(inputs, progress);
}

} // namespace rivarudazo

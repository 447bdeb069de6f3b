/*
 * DecodeCommand.cpp: rivarudazo decode, bus bytes to headers, header sets and Redis entries.
 */
#include "Commands.h"
#include "Calendar.h"
#include "Errors.h"
#include "HeaderPrinter.h"
#include "Progress.h"
#include "RecordingFile.h"
#include "Recordings.h"
#include "SharedOptions.h"
#include "StopSignals.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace rivarudazo {
namespace {

const char kDecodeHelp[] =
    "usage: rivarudazo decode [OPTION]... [INPUT]\n"
    "\n"
    "Decodes Tarn bus bytes and writes one row per packet or datagram, then the line-error\n"
    "counters (on standard error for csv and json).\n"
    "\n"
    "INPUT is a file of bus bytes, - or nothing for standard input, a serial device\n"
    "(/dev/tty..., set to raw 9600 baud 8N1), or tcp:HOST:PORT. Bytes from a file are timed as\n"
    "they would arrive on the line (960 bytes a second from now); live input is timed on arrival.\n"
    "\n"
    "Rows are written as each header arrives when the input is live (a line, a pipe), in blocks\n"
    "for a file. SIGINT or SIGTERM ends the run cleanly: the set in progress is recorded, the\n"
    "files are closed and the counters printed (exit 0).\n"
    "\n"
    "      --record FILE      also write all the traffic, whatever the filters, as header sets\n"
    "                         in the recording format, each set as soon as it is made; FILE must\n"
    "                         not exist yet\n"
    "      --append           add to the recording FILE if it exists (after its last whole\n"
    "                         record)\n"
    "      --interval SECONDS one header set per interval (default 10)\n";

/* ---- Opening the input -------------------------------------------------------------------- */

bool configureSerialLine(int descriptor) {
    struct termios line;
    if (tcgetattr(descriptor, &line) != 0) return false;
    cfmakeraw(&line);
    line.c_cflag &= ~static_cast<tcflag_t>(CSTOPB | PARENB | CSIZE | CRTSCTS);
    line.c_cflag |= CS8 | CLOCAL | CREAD;
    line.c_cc[VMIN] = 1;
    line.c_cc[VTIME] = 0;
    return cfsetispeed(&line, B9600) == 0 && cfsetospeed(&line, B9600) == 0 &&
           tcsetattr(descriptor, TCSANOW, &line) == 0;
}

/* The host and port of HOST:PORT, [ADDRESS]:PORT for IPv6; false with what is wrong in error. */
bool splitTcpAddress(const std::string &address, std::string &host, std::string &port,
                     std::string &error) {
    size_t colon = std::string::npos;
    if (!address.empty() && address.front() == '[') {
        const size_t close = address.find(']');
        host = close == std::string::npos ? std::string() : address.substr(1, close - 1);
        if (close != std::string::npos && address.compare(close + 1, 1, ":") == 0)
            colon = close + 1;
    } else {
        colon = address.find(':');
        host = address.substr(0, colon);
        if (colon != std::string::npos && address.find(':', colon + 1) != std::string::npos) {
            error = "an IPv6 address goes in brackets (tcp:[ADDRESS]:PORT)";
            return false;
        }
    }
    port = colon == std::string::npos ? std::string() : address.substr(colon + 1);
    if (host.empty())
        error = "no host (tcp:HOST:PORT)";
    else if (port.empty())
        error = "no port (tcp:HOST:PORT)";
    else if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
             std::stoul(port) < 1 || std::stoul(port) > 65535)
        error = "the port must be a number from 1 to 65535";
    return error.empty();
}

int openTcp(const std::string &address, std::string &error) {
    std::string host, port;
    if (!splitTcpAddress(address, host, port, error)) return -1;
    struct addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    struct addrinfo *found = nullptr;
    const int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
    if (status != 0) {
        error = gai_strerror(status);
        return -1;
    }
    int descriptor = -1;
    error = "no address";
    for (struct addrinfo *a = found; a && descriptor < 0; a = a->ai_next) {
        descriptor = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (descriptor < 0) continue;
        if (connect(descriptor, a->ai_addr, a->ai_addrlen) != 0) {
            error = std::strerror(errno);
            close(descriptor);
            descriptor = -1;
        }
    }
    freeaddrinfo(found);
    return descriptor;
}

struct Input {
    int descriptor = -1;
    bool lineTimed = false; /* a file: time by position on the line */
    bool terminal = false;  /* a serial line: its hang-up is the end of the input */
    uint64_t size = 0;      /* of a file */
};

/* Opens the input, or prints why not and returns false. */
bool openInput(const std::string &name, Input &input) {
    if (name.empty() || name == "-") {
        input.descriptor = STDIN_FILENO;
    } else if (name.compare(0, 4, "tcp:") == 0) {
        std::string error;
        input.descriptor = openTcp(name.substr(4), error);
        if (input.descriptor < 0) {
            fail("cannot connect to " + name.substr(4) + ": " + error);
            return false;
        }
        return true;
    } else if (name.compare(0, 8, "/dev/tty") == 0) {
        input.descriptor = open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (input.descriptor < 0) {
            fail("cannot open serial device " + name + ": " + std::strerror(errno));
            return false;
        }
        if (!configureSerialLine(input.descriptor)) {
            fail("cannot set up " + name + " as a 9600 baud 8N1 line: " + std::strerror(errno));
            close(input.descriptor);
            return false;
        }
        input.terminal = true;
        return true;
    } else {
        input.descriptor = open(name.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
        if (input.descriptor < 0) {
            fail("cannot open " + name + ": " + std::strerror(errno));
            return false;
        }
    }
    /* Any terminal is a serial line, whatever its name. */
    input.terminal = isatty(input.descriptor);
    if (input.terminal && input.descriptor != STDIN_FILENO &&
        !configureSerialLine(input.descriptor)) {
        fail("cannot set up " + name + " as a 9600 baud 8N1 line: " + std::strerror(errno));
        close(input.descriptor);
        return false;
    }
    struct stat info;
    input.lineTimed = fstat(input.descriptor, &info) == 0 && S_ISREG(info.st_mode);
    if (input.lineTimed) input.size = static_cast<uint64_t>(info.st_size);
    return true;
}

/* ---- decode ------------------------------------------------------------------------------ */

struct Decoder {
    KovTarnConnectionRef connection = nullptr;
    HeaderPrinter *printer = nullptr;
    OutputBuffer *out = nullptr;
    bool lineTimed = false;
    bool live = false; /* rows go out as they are made */
    double start = 0.0;
    unsigned long headers = 0;
    /* Recording: the latest header of each kind within the current interval. */
    RecordingFile *record = nullptr;
    std::string recordError;
    double interval = 10.0;
    double setStart = 0.0;
    ZelMutableSetRef latest = nullptr; /* while recording or publishing */
    Publishing *publishing = nullptr;
};

/* Now on the decoder's clock: the line's for a file, the wall clock's for live input. */
double decoderTime(const Decoder &decoder) {
    return decoder.lineTimed ? decoder.start + KovTarnConnectionGetRxByteCount(decoder.connection) /
                                                   kLineBytesPerSecond
                             : ZelAbsoluteTimeGetCurrent();
}

/* Ends the current interval: its header set goes to the recording and to Redis. */
void writeHeaderSet(Decoder &decoder, double time) {
    if (!decoder.latest || ZelSetGetCount(decoder.latest) == 0) return;
    KovTarnHeaderSetRef set = KovTarnHeaderSetCreate(nullptr, time, decoder.latest);
    if (decoder.record && decoder.recordError.empty()) {
        ZelMutableDataRef data =
            set ? KovTarnHeaderSetCreateRecordedRepresentation(nullptr, set) : nullptr;
        if (!data)
            decoder.recordError = "out of memory";
        else
            decoder.record->write(ZelDataGetBytePtr(data),
                                  static_cast<size_t>(ZelDataGetLength(data)), decoder.recordError);
        if (data) ZelRelease(data);
        /* A recording that cannot be kept ends the run: nothing more would be kept. */
        if (!decoder.recordError.empty()) ZelRunLoopStop(ZelRunLoopGetCurrent());
    }
    if (decoder.publishing->wanted()) decoder.publishing->publisher.publishHeaderSet(set);
    if (set) ZelRelease(set);
    ZelSetRemoveAllValues(decoder.latest);
}

void onConnectionEvent(KovTarnConnectionRef connection, ZelOptionFlags type, void *eventData,
                       void *info) {
    if (type != kKovTarnConnectionEventHeader) return;
    Decoder &decoder = *static_cast<Decoder *>(info);
    KovTarnHeaderRef header = eventData;
    if (decoder.lineTimed)
        KovTarnHeaderSetTime(header, decoder.start + KovTarnConnectionGetRxByteCount(connection) /
                                                         kLineBytesPerSecond);
    const double time = KovTarnHeaderGetTime(header);
    decoder.headers++;
    /* The intervals that ended before this header are closed first: once its row shows, the
     * sets before it are on file. */
    if (decoder.latest) {
        if (time >= decoder.setStart + decoder.interval) {
            writeHeaderSet(decoder, decoder.setStart + decoder.interval);
            /* The intervals after that one held nothing: a silent line writes no sets. */
            decoder.setStart +=
                decoder.interval * std::floor((time - decoder.setStart) / decoder.interval);
        }
        ZelSetSetValue(decoder.latest, header);
    }
    if (!decoder.out->ended() && decoder.printer->print(header) && decoder.live)
        decoder.out->flush();
}

/* What the command line asks for. */
struct DecodeRequest {
    std::string inputName, recordName;
    bool append = false;
    double interval = 10.0;
    HeaderOptions options;

    std::string shownInput() const { return inputName.empty() ? "-" : inputName; }
};

/* Reads the command line into request: 0, -1 after --help, or the exit status of a usage error. */
int parseRequest(int argc, char **argv, DecodeRequest &request) {
    const std::vector<struct option> longOptions =
        withSharedOptions({{"record", required_argument, nullptr, kOptionRecord},
                           {"append", no_argument, nullptr, kOptionAppend},
                           {"interval", required_argument, nullptr, kOptionInterval}});
    optind = 0;
    opterr = 0;
    for (int code; (code = getopt_long(argc, argv, ":f:h", longOptions.data(), nullptr)) != -1;) {
        if (code == 'h') {
            std::printf("%s%s", kDecodeHelp, kSharedOptionsHelp);
            return -1;
        }
        if (code == '?' || code == ':') return optionError(code, argv);
        if (code == kOptionRecord) {
            request.recordName = optarg;
            if (request.recordName.empty()) return usageError("--record needs a file");
        } else if (code == kOptionAppend) {
            request.append = true;
        } else if (code == kOptionInterval) {
            char *end = nullptr;
            request.interval = std::strtod(optarg, &end);
            if (*optarg == '\0' || *end != '\0' || !(request.interval > 0.0) ||
                request.interval > 1e9)
                return usageError("--interval needs a positive number of seconds");
        } else if (const int status = takeSharedOption(code, optarg, request.options)) {
            return status;
        }
    }
    if (argc - optind > 1) return usageError("decode takes one input");
    if (optind < argc) request.inputName = argv[optind];
    if (request.append && request.recordName.empty())
        return usageError("--append goes with --record");
    if (request.inputName.compare(0, 4, "tcp:") == 0) {
        std::string host, port, error;
        if (!splitTcpAddress(request.inputName.substr(4), host, port, error))
            return usageError(request.inputName + ": " + error);
    }
    return 0;
}

/* Opens --record's file when it is given: 0, or the exit status after a clear error. */
int openRecording(const DecodeRequest &request, RecordingFile &record) {
    const std::string &name = request.recordName;
    if (name.empty()) return 0;
    std::string error;
    switch (record.open(name, request.append, error)) {
    case RecordingFile::Opened::kExists:
        return refuse(name + " exists: give --append to add to it, or another file to record into");
    case RecordingFile::Opened::kFailed:
        return fail("cannot record into " + name + ": " + error);
    case RecordingFile::Opened::kOk:
        break;
    }
    if (record.cutBytes() > 0)
        std::fprintf(stderr,
                     "rivarudazo: %s ended inside a record; its last %llu bytes were cut off "
                     "before appending\n",
                     name.c_str(), static_cast<unsigned long long>(record.cutBytes()));
    return 0;
}

/* Runs the loop until the input ends or fails, the reader of the output goes away, a signal
 * asks to stop or the recording cannot be kept. Returns the input's error, if any. */
ZelStreamError decodeUntilTheEnd(Decoder &decoder, ZelReadStreamRef stream,
                                 const StopSignals &signals, Progress &progress) {
    KovTarnConnectionRef c = decoder.connection;
    while (!decoder.out->ended() && !signals.requested() && decoder.recordError.empty()) {
        const ZelStreamStatus status = ZelReadStreamGetStatus(stream);
        if (status == kZelStreamStatusAtEnd || status == kZelStreamStatusError ||
            status == kZelStreamStatusClosed)
            break;
        if (ZelRunLoopRunInMode(kZelRunLoopDefaultMode, 1.0, true) == kZelRunLoopRunFinished) break;
        progress.update(KovTarnConnectionGetRxByteCount(c), 0);
    }
    progress.update(KovTarnConnectionGetRxByteCount(c), 1);
    progress.finish();
    return ZelReadStreamGetError(stream);
}

/* The line-error counters: no row, so in csv and json they go where they break no table. */
void printCounters(const Decoder &decoder, Format format) {
    KovTarnConnectionRef c = decoder.connection;
    char counters[200];
    std::snprintf(counters, sizeof counters,
                  "bytes %u  headers %lu  crc errors %u  msb errors %u  junk errors %u\n",
                  KovTarnConnectionGetRxByteCount(c), decoder.headers,
                  KovTarnConnectionGetRxCrcErrors(c), KovTarnConnectionGetRxMsbErrors(c),
                  KovTarnConnectionGetRxJunkErrors(c));
    if (format == Format::kText)
        decoder.out->append(counters);
    else if (!decoder.out->ended())
        std::fprintf(stderr, "rivarudazo: %s", counters);
    decoder.out->flush();
}

/* The end of a run: the set in progress recorded, the recording closed, every failure said in
 * its line. Returns the exit status. */
int finish(const DecodeRequest &request, const Input &input, const ZelStreamError &error,
           Decoder &decoder, RecordingFile &record) {
    int result = kExitOk;
    const OutputBuffer &out = *decoder.out;
    if (out.error() != 0)
        result = fail(std::string("cannot write standard output: ") + std::strerror(out.error()));
    /* A serial line whose other end has gone reports an input/output error: its end. */
    const bool hungUp = input.terminal && error.error == EIO;
    if (error.domain != 0 && !hungUp && !out.ended())
        result = fail("reading " + request.shownInput() + " failed: " + std::strerror(error.error));
    /* A recording read as bus bytes is all line errors: say what it is rather than nothing. */
    if (result == kExitOk && decoder.headers == 0 && input.lineTimed &&
        holdsRecordHeader(fileStart(request.inputName)))
        result = fail(request.shownInput() + " looks like a recording: use replay");
    /* The set in progress ends now, or at the end of its interval if that came first. */
    writeHeaderSet(decoder, std::min(decoder.setStart + decoder.interval, decoderTime(decoder)));
    if (decoder.record && !record.close(decoder.recordError) && decoder.recordError.empty())
        decoder.recordError = "cannot close";
    if (!decoder.recordError.empty())
        result = fail("cannot record into " + request.recordName + ": " + decoder.recordError);
    if (decoder.latest) ZelRelease(decoder.latest);
    if (const int status = reportPublishing(request.options.publishing)) result = status;
    return result;
}

} // namespace

int runDecode(int argc, char **argv) {
    DecodeRequest request;
    if (const int status = parseRequest(argc, argv, request)) return status < 0 ? 0 : status;
    HeaderOptions &options = request.options;
    if (const int status = prepareInterpretation(options.interpretation)) return status;
    Publishing &publishing = options.publishing;
    if (const int status = preparePublishing(publishing)) return status;
    /* Before the input is open: a stop from now on is a clean one. */
    StopSignals signals;
    RecordingFile record;
    if (const int status = openRecording(request, record)) return status;
    Input input;
    if (!openInput(request.inputName, input)) return kExitFailure;
    OutputBuffer out(STDOUT_FILENO);
    std::unique_ptr<Writer> writer = Writer::create(options.format, out, false);
    HeaderPrinter printer(options, *writer);
    Decoder decoder;
    decoder.printer = &printer;
    decoder.out = &out;
    decoder.lineTimed = input.lineTimed;
    decoder.live = !input.lineTimed;
    decoder.start = decoder.setStart = ZelAbsoluteTimeGetCurrent();
    decoder.interval = request.interval;
    decoder.publishing = &publishing;
    if (record.isOpen()) {
        /* Live traffic exists only here: each set is made durable as it is written. A file can
         * be decoded again, and is made durable at the end. */
        record.setDurable(decoder.live);
        decoder.record = &record;
    }
    if (decoder.record || publishing.wanted())
        decoder.latest = ZelSetCreateMutable(nullptr, 0, &kKovTarnHeaderSetCallBacks);
    writer->begin();

    ZelReadStreamRef stream =
        ZelReadStreamCreateWithDescriptor(nullptr, input.descriptor, input.descriptor != 0);
    decoder.connection = KovTarnConnectionCreateWithStreams(nullptr, stream, nullptr);
    ZelStreamClientContext context = {0, &decoder, nullptr, nullptr, nullptr};
    KovTarnConnectionSetClient(decoder.connection, kKovTarnConnectionEventHeader, onConnectionEvent,
                               &context);
    ZelReadStreamOpen(stream);
    ZelReadStreamScheduleWithRunLoop(stream, ZelRunLoopGetCurrent(), kZelRunLoopDefaultMode);
    signals.schedule(ZelRunLoopGetCurrent(), kZelRunLoopDefaultMode);
    /* Only a file has an end to show progress towards; rows on the terminal show it themselves. */
    Progress progress(input.size, 1,
                      input.lineTimed && !isatty(STDOUT_FILENO) ? STDERR_FILENO : -1);
    const ZelStreamError error = decodeUntilTheEnd(decoder, stream, signals, progress);
    printCounters(decoder, options.format);
    const int result = finish(request, input, error, decoder, record);
    KovTarnConnectionSetClient(decoder.connection, 0, nullptr, nullptr);
    KovTarnConnectionClose(decoder.connection);
    ZelRelease(decoder.connection);
    ZelRelease(stream);
    return result;
}

} // namespace rivarudazo

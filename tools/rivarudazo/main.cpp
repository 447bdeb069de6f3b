/*
 * rivarudazo: decode Tarn bus bytes, replay recordings, and compile specification files.
 *
 *   rivarudazo decode [INPUT] [--record FILE] [--interval SECONDS] [--spec FILE [--lang L]]
 *                     [--redis URL [--logger NAME] [--redis-maxlen N]]
 *   rivarudazo replay FILE... [--spec FILE [--lang L]] [--redis URL ...]
 *   rivarudazo spec compile SOURCE -o FILE | dump FILE | check FILE
 */
#include "PlotCommand.h"
#include "RedisPublisher.h"
#include "SpecCommands.h"
#include "StatsCommand.h"
#include "Tool.h"

#include <KovTarnSpecification.h>
#include <RivArudazo.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netdb.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace rivarudazo {
namespace {

const char kUsage[] =
    "usage: rivarudazo decode [INPUT] [--record FILE] [--interval SECONDS] [--spec FILE]\n"
    "                         [--redis URL]\n"
    "       rivarudazo replay FILE... [--spec FILE] [--redis URL]\n"
    "       rivarudazo spec compile SOURCE -o FILE | dump FILE | check FILE\n"
    "       rivarudazo stats [--recordings | --bytes] INPUT...\n"
    "       rivarudazo plot FILE... --spec FILE --field NAME... -o OUT.svg\n"
    "       rivarudazo COMMAND --help\n";

#define SPEC_OPTIONS_HELP                                                                          \
    "  --spec FILE         show the fields of each packet that the specification file knows,\n"    \
    "                      under a line that names the devices\n"                                  \
    "  --lang de|fr|en     the language of names (default: the language of the locale)\n"

#define REDIS_OPTIONS_HELP                                                                         \
    "  --redis URL         also publish to Redis (redis://HOST[:PORT][/DB] or "                    \
    "unix:PATH[?db=DB]);\n"                                                                        \
    "                      a password comes from RIVARUDAZO_REDIS_PASSWORD\n"                      \
    "  --logger NAME       this logger's name in the keys (default: the host name)\n"              \
    "  --redis-maxlen N    keep about N entries per stream (default 100000)\n"

const char kDecodeHelp[] =
    "usage: rivarudazo decode [INPUT] [--record FILE] [--interval SECONDS] [--spec FILE]\n"
    "                         [--lang de|fr|en] [--redis URL [--logger NAME] [--redis-maxlen N]]\n"
    "\n"
    "Decodes Tarn bus bytes and prints one line per packet or datagram, then the line-error\n"
    "counters.\n"
    "\n"
    "INPUT is a file of bus bytes, - or nothing for standard input, a serial device\n"
    "(/dev/tty..., set to raw 9600 baud 8N1), or tcp:HOST:PORT. Bytes from a file are timed as\n"
    "they would arrive on the line (960 bytes a second from now); live input is timed on arrival.\n"
    "\n"
    "  --record FILE       also write the traffic as header sets in the recording format\n"
    "  --interval SECONDS  one header set per interval (default 10)\n" SPEC_OPTIONS_HELP
        REDIS_OPTIONS_HELP;

const char kReplayHelp[] =
    "usage: rivarudazo replay FILE... [--spec FILE] [--lang de|fr|en]\n"
    "                         [--redis URL [--logger NAME] [--redis-maxlen N]]\n"
    "\n"
    "Reads recordings (the files one after the other, each under a shared\n"
    "lock) and prints each header set with its headers.\n"
    "\n" SPEC_OPTIONS_HELP REDIS_OPTIONS_HELP;

constexpr double kLineBytesPerSecond = 960.0; /* 9600 baud, 8N1 */

} // namespace

int fail(const std::string &message) {
    std::fprintf(stderr, "rivarudazo: %s\n", message.c_str());
    return 1;
}

int usageError(const std::string &message) {
    std::fprintf(stderr, "rivarudazo: %s\n%s", message.c_str(), kUsage);
    return 2;
}

std::optional<std::string> textOf(ZelStringRef string) {
    if (!string) return std::nullopt;
    ZelDataRef bytes =
        ZelStringCreateExternalRepresentation(nullptr, string, kZelStringEncodingUTF8, '?');
    if (!bytes) return std::string();
    std::string text(reinterpret_cast<const char *>(ZelDataGetBytePtr(bytes)),
                     static_cast<size_t>(ZelDataGetLength(bytes)));
    ZelRelease(bytes);
    return text;
}

namespace {

/* ---- Field values ------------------------------------------------------------------------- */

/* What --spec and --lang add: the master specification and the language of names. */
struct Interpretation {
    KovTarnSpecificationRef specification = nullptr;
    ZelLocaleRef locale = nullptr;
    std::string specificationPath, language;

    ~Interpretation() {
        if (locale) ZelRelease(locale);
        if (specification) ZelRelease(specification);
    }
};

/* Takes --spec FILE or --lang L at argv[i] (moving i past the value); false when argv[i] is
 * neither. A missing or bad value sets status to a usage error. */
bool takeSpecOption(int argc, char **argv, int &i, Interpretation &interpretation, int &status) {
    const std::string argument = argv[i];
    if (argument != "--spec" && argument != "--lang") return false;
    if (i + 1 == argc) {
        status = usageError(argument + " needs a value");
        return true;
    }
    const std::string value = argv[++i];
    if (argument == "--spec")
        interpretation.specificationPath = value;
    else if (value == "de" || value == "fr" || value == "en")
        interpretation.language = value;
    else
        status = usageError("--lang needs de, fr or en");
    return true;
}

/* Loads the specification as the master and makes the locale of names: --lang, else the
 * language part of the process's locale ("de_DE" gives "de"). Returns 0, or the exit status
 * after a clear error. */
int prepareInterpretation(Interpretation &interpretation) {
    const std::string &path = interpretation.specificationPath;
    if (path.empty())
        return interpretation.language.empty() ? 0 : usageError("--lang goes with --spec");
    interpretation.specification = KovTarnSpecificationCreateMasterWithFile(nullptr, path.c_str());
    if (!interpretation.specification)
        return fail("cannot load specification " + path + ": " + whyRefused(path));
    std::string language = interpretation.language;
    if (language.empty()) {
        ZelLocaleRef current = ZelLocaleCopyCurrent();
        language = current ? textOf(ZelLocaleGetIdentifier(current)).value_or("") : "";
        language = language.substr(0, language.find('_'));
        if (current) ZelRelease(current);
    }
    ZelStringRef identifier =
        ZelStringCreateWithCString(nullptr, language.c_str(), kZelStringEncodingUTF8);
    interpretation.locale = identifier ? ZelLocaleCreate(nullptr, identifier) : nullptr;
    if (identifier) ZelRelease(identifier);
    return 0;
}

/* ---- Publishing to Redis --------------------------------------------------------------- */

/* What --redis, --logger and --redis-maxlen ask for. */
struct Publishing {
    std::string url, logger;
    long maxLength = 100000;
    RedisPublisher publisher;

    bool wanted() const { return !url.empty(); }
};

/* Takes --redis URL, --logger NAME or --redis-maxlen N at argv[i] (moving i past the value);
 * false when argv[i] is none of them. A missing or bad value sets status to a usage error. */
bool takeRedisOption(int argc, char **argv, int &i, Publishing &publishing, int &status) {
    const std::string argument = argv[i];
    if (argument != "--redis" && argument != "--logger" && argument != "--redis-maxlen")
        return false;
    if (i + 1 == argc) {
        status = usageError(argument + " needs a value");
        return true;
    }
    const std::string value = argv[++i];
    if (argument == "--redis") {
        publishing.url = value;
    } else if (argument == "--logger") {
        if (!isLoggerName(value))
            status = usageError("--logger needs 1 to 64 letters, digits, '.', '_' or '-'");
        publishing.logger = value;
    } else {
        char *end = nullptr;
        publishing.maxLength = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || publishing.maxLength < 1 ||
            publishing.maxLength > 1000000000L)
            status = usageError("--redis-maxlen needs a positive number of entries");
    }
    return true;
}

/* Connects when --redis was given. Returns 0, or the exit status after a clear error. */
int preparePublishing(Publishing &publishing) {
    if (!publishing.wanted())
        return publishing.logger.empty() && publishing.maxLength == 100000
                   ? 0
                   : usageError("--logger and --redis-maxlen go with --redis");
    RedisTarget target;
    std::string error;
    if (!parseRedisTarget(publishing.url, target, error)) return usageError("--redis: " + error);
    if (publishing.logger.empty()) publishing.logger = defaultLoggerName();
    error = publishing.publisher.open(target, publishing.logger, publishing.maxLength);
    return error.empty() ? 0 : fail(error);
}

/* The last word on publishing: how much went out; 1 when anything could not be sent. */
int reportPublishing(const Publishing &publishing) {
    if (!publishing.wanted()) return 0;
    const RedisPublisher &p = publishing.publisher;
    std::fprintf(stderr, "rivarudazo: redis: %lu entries sent, %lu could not be sent\n", p.sent(),
                 p.unsent());
    return p.unsent() == 0 ? 0 : 1;
}

/* ---- Field values ------------------------------------------------------------------------ */

/* Each field's id, name, value and text, for a packet that the specification knows. */
std::vector<FieldValue> fieldValues(const Interpretation &interpretation,
                                    KovTarnPacketSpecificationRef packet, const uint8_t *frameData,
                                    ZelIndex length) {
    std::vector<FieldValue> values;
    ZelArrayRef fields = KovTarnPacketSpecificationGetFieldSpecifications(packet);
    for (ZelIndex i = 0; fields && i < ZelArrayGetCount(fields); i++) {
        const auto field =
            static_cast<KovTarnPacketFieldSpecificationRef>(ZelArrayGetValueAtIndex(fields, i));
        FieldValue value;
        value.id = textOf(KovTarnPacketFieldSpecificationGetFieldId(field))
                       .value_or("field " + std::to_string(i));
        value.name = textOf(KovTarnPacketFieldSpecificationGetName(field, interpretation.locale))
                         .value_or(value.id);
        value.value = KovTarnPacketFieldSpecificationGetRawValue(field, frameData,
                                                                 static_cast<int32_t>(length));
        ZelMutableStringRef text = ZelStringCreateMutable(nullptr, 0);
        KovTarnPacketFieldSpecificationAppendTextValueFromRawValue(field, text, value.value,
                                                                   kKovTarnUnitDefault);
        value.text = textOf(text).value_or("");
        if (text) ZelRelease(text);
        values.push_back(std::move(value));
    }
    return values;
}

/* Under a packet that the specification knows: the line that names its devices, then each
 * field's name and text; and the same to Redis when publishing. */
void showFields(const Interpretation &interpretation, Publishing *publishing,
                KovTarnHeaderRef header, const uint8_t *frameData, ZelIndex length,
                const char *indent) {
    const unsigned destination = static_cast<uint16_t>(KovTarnHeaderGetDestinationAddress(header));
    const unsigned source = static_cast<uint16_t>(KovTarnHeaderGetSourceAddress(header));
    const unsigned command = static_cast<uint16_t>(KovTarnHeaderGetCommand(header));
    KovTarnPacketSpecificationRef packet = KovTarnSpecificationGetPacketSpecification(
        interpretation.specification, static_cast<uint16_t>(destination),
        static_cast<uint16_t>(source), static_cast<uint16_t>(command));
    if (!packet) return;
    ZelStringRef description = KovTarnSpecificationCopyHeaderDescription(
        interpretation.specification, header, interpretation.locale);
    const std::string device = textOf(description).value_or("");
    if (description) ZelRelease(description);
    const std::vector<FieldValue> values = fieldValues(interpretation, packet, frameData, length);
    std::printf("%s    %s\n", indent, device.c_str());
    for (const FieldValue &value : values)
        std::printf("%s      %s: %s\n", indent, value.name.c_str(), value.text.c_str());
    if (publishing && publishing->wanted())
        publishing->publisher.publishValues(KovTarnHeaderGetTime(header), source, destination,
                                            command, device, values);
}

std::string formatTime(double absoluteTime) {
    const double unixTime = absoluteTime + kZelAbsoluteTimeIntervalSince1970;
    const time_t seconds = static_cast<time_t>(std::floor(unixTime));
    const int milliseconds = static_cast<int>((unixTime - std::floor(unixTime)) * 1000.0);
    struct tm utc;
    gmtime_r(&seconds, &utc);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  milliseconds > 999 ? 999 : milliseconds);
    return text;
}

void printHeader(KovTarnHeaderRef header, const Interpretation &interpretation,
                 Publishing &publishing, const char *indent = "") {
    const unsigned destination = static_cast<uint16_t>(KovTarnHeaderGetDestinationAddress(header));
    const unsigned source = static_cast<uint16_t>(KovTarnHeaderGetSourceAddress(header));
    const unsigned command = static_cast<uint16_t>(KovTarnHeaderGetCommand(header));
    std::printf("%s%s  ch %d  ", indent, formatTime(KovTarnHeaderGetTime(header)).c_str(),
                KovTarnHeaderGetChannel(header));
    if (KovTarnHeaderGetVersion(header) == kKovTarnHeaderVersionDatagram) {
        KovTarnDatagramRef datagram = static_cast<KovTarnDatagramRef>(header);
        std::printf("datagram  0x%04X -> 0x%04X  cmd 0x%04X  id 0x%04X  value %d\n", source,
                    destination, command, KovTarnDatagramGetValueId(datagram),
                    KovTarnDatagramGetValue(datagram));
        return;
    }
    ZelDataRef frames = KovTarnPacketCopyFrameData(static_cast<KovTarnPacketRef>(header));
    const ZelIndex length = frames ? ZelDataGetLength(frames) : 0;
    std::printf("packet    0x%04X -> 0x%04X  cmd 0x%04X  %ld frames", source, destination, command,
                static_cast<long>(length / 4));
    for (ZelIndex i = 0; i < length; i++)
        std::printf("%s%02X", i % 4 == 0 ? "  " : " ", ZelDataGetBytePtr(frames)[i]);
    std::printf("\n");
    if (interpretation.specification)
        showFields(interpretation, &publishing, header,
                   frames ? ZelDataGetBytePtr(frames) : nullptr, length, indent);
    if (frames) ZelRelease(frames);
}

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

int openTcp(const std::string &address, std::string &error) {
    const size_t colon = address.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size()) {
        error = "expected tcp:HOST:PORT";
        return -1;
    }
    std::string host = address.substr(0, colon);
    const std::string port = address.substr(colon + 1);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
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
    return true;
}

/* ---- decode ------------------------------------------------------------------------------ */

struct Decoder {
    KovTarnConnectionRef connection = nullptr;
    const Interpretation *interpretation = nullptr;
    bool lineTimed = false;
    double start = 0.0;
    unsigned long headers = 0;
    /* Recording: the latest header of each kind within the current interval. */
    FILE *record = nullptr;
    double interval = 10.0;
    double setStart = 0.0;
    ZelMutableSetRef latest = nullptr; /* while recording or publishing */
    bool writeFailed = false;
    Publishing *publishing = nullptr;
};

/* Ends the current interval: its header set goes to the recording and to Redis. */
void writeHeaderSet(Decoder &decoder, double time) {
    if (!decoder.latest || ZelSetGetCount(decoder.latest) == 0) return;
    KovTarnHeaderSetRef set = KovTarnHeaderSetCreate(nullptr, time, decoder.latest);
    if (decoder.record) {
        ZelMutableDataRef data =
            set ? KovTarnHeaderSetCreateRecordedRepresentation(nullptr, set) : nullptr;
        if (!data ||
            std::fwrite(ZelDataGetBytePtr(data), 1, static_cast<size_t>(ZelDataGetLength(data)),
                        decoder.record) != static_cast<size_t>(ZelDataGetLength(data)))
            decoder.writeFailed = true;
        if (data) ZelRelease(data);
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
    printHeader(header, *decoder.interpretation, *decoder.publishing);
    if (!decoder.latest) return;
    while (time >= decoder.setStart + decoder.interval) {
        writeHeaderSet(decoder, decoder.setStart + decoder.interval);
        decoder.setStart += decoder.interval;
    }
    ZelSetSetValue(decoder.latest, header);
}

int runDecode(int argc, char **argv) {
    std::string inputName, recordName;
    double interval = 10.0;
    Interpretation interpretation;
    Publishing publishing;
    for (int i = 0; i < argc; i++) {
        const std::string argument = argv[i];
        int status = 0;
        if (argument == "--help" || argument == "-h") {
            std::printf("%s", kDecodeHelp);
            return 0;
        } else if (takeSpecOption(argc, argv, i, interpretation, status) ||
                   takeRedisOption(argc, argv, i, publishing, status)) {
            if (status != 0) return status;
        } else if (argument == "--record" || argument == "--interval") {
            if (i + 1 == argc) return usageError(argument + " needs a value");
            const std::string value = argv[++i];
            if (argument == "--record") {
                recordName = value;
            } else {
                char *end = nullptr;
                interval = std::strtod(value.c_str(), &end);
                if (value.empty() || *end != '\0' || !(interval > 0.0) || interval > 1e9)
                    return usageError("--interval needs a positive number of seconds");
            }
        } else if (argument.size() > 1 && argument[0] == '-') {
            return usageError("unknown option " + argument);
        } else if (!inputName.empty()) {
            return usageError("decode takes one input");
        } else {
            inputName = argument;
        }
    }

    if (const int status = prepareInterpretation(interpretation)) return status;
    if (const int status = preparePublishing(publishing)) return status;
    Input input;
    if (!openInput(inputName, input)) return 1;
    Decoder decoder;
    decoder.interpretation = &interpretation;
    decoder.lineTimed = input.lineTimed;
    decoder.start = decoder.setStart = ZelAbsoluteTimeGetCurrent();
    decoder.interval = interval;
    decoder.publishing = &publishing;
    if (!recordName.empty()) {
        decoder.record = std::fopen(recordName.c_str(), "wb");
        if (!decoder.record) {
            if (input.descriptor != STDIN_FILENO) close(input.descriptor);
            return fail("cannot write " + recordName + ": " + std::strerror(errno));
        }
    }
    if (decoder.record || publishing.wanted())
        decoder.latest = ZelSetCreateMutable(nullptr, 0, &kKovTarnHeaderSetCallBacks);

    ZelReadStreamRef stream =
        ZelReadStreamCreateWithDescriptor(nullptr, input.descriptor, input.descriptor != 0);
    decoder.connection = KovTarnConnectionCreateWithStreams(nullptr, stream, nullptr);
    ZelStreamClientContext context = {0, &decoder, nullptr, nullptr, nullptr};
    KovTarnConnectionSetClient(decoder.connection, kKovTarnConnectionEventHeader, onConnectionEvent,
                               &context);
    ZelReadStreamOpen(stream);
    ZelReadStreamScheduleWithRunLoop(stream, ZelRunLoopGetCurrent(), kZelRunLoopDefaultMode);
    for (;;) {
        const ZelStreamStatus status = ZelReadStreamGetStatus(stream);
        if (status == kZelStreamStatusAtEnd || status == kZelStreamStatusError ||
            status == kZelStreamStatusClosed)
            break;
        if (ZelRunLoopRunInMode(kZelRunLoopDefaultMode, 1.0, true) == kZelRunLoopRunFinished) break;
    }
    const ZelStreamError error = ZelReadStreamGetError(stream);

    KovTarnConnectionRef c = decoder.connection;
    std::printf("bytes %u  headers %lu  crc errors %u  msb errors %u  junk errors %u\n",
                KovTarnConnectionGetRxByteCount(c), decoder.headers,
                KovTarnConnectionGetRxCrcErrors(c), KovTarnConnectionGetRxMsbErrors(c),
                KovTarnConnectionGetRxJunkErrors(c));
    int result = 0;
    /* A serial line whose other end has gone reports an input/output error: its end. */
    const bool hungUp = input.terminal && error.error == EIO;
    if (error.domain != 0 && !hungUp)
        result = fail("reading " + (inputName.empty() ? std::string("-") : inputName) +
                      " failed: " + std::strerror(error.error));
    writeHeaderSet(decoder, decoder.setStart + decoder.interval);
    if (decoder.record && (std::fclose(decoder.record) != 0 || decoder.writeFailed))
        result = fail("cannot write " + recordName + ": " + std::strerror(errno));
    if (decoder.latest) ZelRelease(decoder.latest);
    if (const int status = reportPublishing(publishing)) result = status;
    KovTarnConnectionSetClient(c, 0, nullptr, nullptr);
    KovTarnConnectionClose(c);
    ZelRelease(c);
    ZelRelease(stream);
    return result;
}

/* ---- replay ------------------------------------------------------------------------------ */

int runReplay(int argc, char **argv) {
    std::vector<std::string> files;
    Interpretation interpretation;
    Publishing publishing;
    for (int i = 0; i < argc; i++) {
        const std::string argument = argv[i];
        int status = 0;
        if (argument == "--help" || argument == "-h") {
            std::printf("%s", kReplayHelp);
            return 0;
        }
        if (takeSpecOption(argc, argv, i, interpretation, status) ||
            takeRedisOption(argc, argv, i, publishing, status)) {
            if (status != 0) return status;
            continue;
        }
        if (argument.size() > 1 && argument[0] == '-')
            return usageError("unknown option " + argument);
        files.push_back(argument);
    }
    if (files.empty()) return usageError("replay needs at least one file");
    if (const int status = prepareInterpretation(interpretation)) return status;
    ZelMutableArrayRef paths = ZelArrayCreateMutable(nullptr, 0, &kZelTypeArrayCallBacks);
    for (const std::string &file : files) {
        if (access(file.c_str(), R_OK) != 0) {
            ZelRelease(paths);
            return fail("cannot open " + file + ": " + std::strerror(errno));
        }
        ZelStringRef path =
            ZelStringCreateWithCString(nullptr, file.c_str(), kZelStringEncodingUTF8);
        if (!path) {
            ZelRelease(paths);
            return fail("not a UTF-8 path: " + file);
        }
        ZelArrayAppendValue(paths, path);
        ZelRelease(path);
    }
    if (const int status = preparePublishing(publishing)) {
        ZelRelease(paths);
        return status;
    }
    ZelReadStreamRef stream = KovFileSetReadStreamCreate(nullptr, paths, true);
    ZelRelease(paths);
    ZelReadStreamOpen(stream);
    KovTarnRecordingRef recording = KovTarnRecordingCreate(nullptr, stream);
    unsigned long sets = 0, headers = 0;
    while (KovTarnHeaderSetRef set = KovTarnRecordingCreateHeaderSetFromReadData(recording)) {
        ZelMutableArrayRef sorted = KovTarnHeaderSetCopySortedHeaders(set);
        const ZelIndex count = ZelArrayGetCount(sorted);
        std::printf("header set %s  %ld headers\n",
                    formatTime(KovTarnHeaderSetGetTime(set)).c_str(), static_cast<long>(count));
        for (ZelIndex i = 0; i < count; i++)
            printHeader(ZelArrayGetValueAtIndex(sorted, i), interpretation, publishing, "  ");
        if (publishing.wanted()) publishing.publisher.publishHeaderSet(set);
        sets++;
        headers += static_cast<unsigned long>(count);
        ZelRelease(sorted);
        ZelRelease(set);
    }
    std::printf("header sets %lu  headers %lu\n", sets, headers);
    ZelRelease(recording);
    ZelReadStreamClose(stream);
    ZelRelease(stream);
    return reportPublishing(publishing);
}

} // namespace
} // namespace rivarudazo

int main(int argc, char **argv) {
    using namespace rivarudazo;
    KovInitialize();
    if (argc < 2) return usageError("missing command");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::printf("%s", kUsage);
        return 0;
    }
    /* Nothing the tool throws goes further than here. */
    try {
        if (command == "decode") return runDecode(argc - 2, argv + 2);
        if (command == "replay") return runReplay(argc - 2, argv + 2);
        if (command == "spec") return runSpec(argc - 2, argv + 2);
        if (command == "stats") return runStats(argc - 2, argv + 2);
        if (command == "plot") return runPlot(argc - 2, argv + 2);
    } catch (const std::exception &error) {
        return fail(error.what());
    }
    return usageError("unknown command " + command);
}

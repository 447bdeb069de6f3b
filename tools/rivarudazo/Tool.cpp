/*
 * Tool.cpp: what the tool's commands share.
 */
#include "Tool.h"

#include "SpecCommands.h"

#include <KovFileSetReadStream.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <sys/stat.h>
#include <unistd.h>

namespace rivarudazo {

// Prints the message prefixed with the tool's name and returns the failure status, so a caller can
// write "return fail(...)"; the help text ties this status to input, output or Redis failures.
int fail(const std::string &message) {
    std::fprintf(stderr, "rivarudazo: %s\n", message.c_str());
    return kExitFailure;
}

// Same message form as fail, but returns the usage status without printing kUsage after it.
int refuse(const std::string &message) {
    std::fprintf(stderr, "rivarudazo: %s\n", message.c_str());
    return kExitUsage;
}

// kUsage is passed as a %s argument rather than as the format, so its text is printed as it
// stands, right after the message's newline.
int usageError(const std::string &message) {
    std::fprintf(stderr, "rivarudazo: %s\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

// nullopt only when the ref itself is null, so a caller's value_or fallback covers a missing
// string and not one that failed to convert.
std::optional<std::string> textOf(ZelStringRef string) {
    if (!string) return std::nullopt;
    // Characters that cannot be encoded in UTF-8 come out as '?' instead of failing the whole
    // conversion.
    ZelDataRef bytes =
        ZelStringCreateExternalRepresentation(nullptr, string, kZelStringEncodingUTF8, '?');
    // A failed conversion gives an empty text, not nullopt: value_or fallbacks in callers do not
    // apply here.
    if (!bytes) return std::string();
    std::string text(reinterpret_cast<const char *>(ZelDataGetBytePtr(bytes)),
                     static_cast<size_t>(ZelDataGetLength(bytes)));
    // The bytes have been copied into text, so the data object is released before returning.
    ZelRelease(bytes);
    return text;
}

namespace {

// Writes exactly count decimal digits, zero-padded, right to left, with no terminator, and returns
// the position after them. For example, 7 with count 2 gives "07", and 12345 with count 4 keeps
// only "2345". value must not be negative.
char *putDigits(char *p, int value, int count) {
    for (int i = count - 1; i >= 0; i--) {
        p[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return p + count;
}

} // namespace

/* Whole milliseconds, as recordings keep them; the small nudge keeps a time read back from a
 * recording (a whole number of milliseconds in binary floating point) on its millisecond. The
 * date and clock of recent seconds are kept: traffic comes many headers to a second, and a
 * replayed row writes two times (its set's and its own) that lie in different seconds; the
 * calendar is much of the cost of a row otherwise. The tool is single-threaded. */
size_t formatIsoTime(double absoluteTime, char *out) {
    // text holds exactly the 19 characters "YYYY-MM-DDTHH:MM:SS" with no terminator. The minimum
    // second marks an entry that has never been filled.
    struct Second {
        long long second = std::numeric_limits<long long>::min(); /* since 1970; none */
        char text[19];
    };
    /* By second modulo 4: the few neighbouring seconds of a stretch of traffic never evict
     * each other. */
    static Second cache[4];
    // Shifts to 1970 and scales to milliseconds. Example: a time meant as 0.123 s past a second
    // but stored as 0.12299999… gives 122.99999… + 0.001 = 123.00099…, which truncates to 123, not
    // 122.
    double unixMilliseconds = (absoluteTime + kZelAbsoluteTimeIntervalSince1970) * 1000.0 + 1e-3;
    // NaN fails both comparisons, and so does anything beyond about ±31,700 years. Both print as
    // the 1970 start, and the long long conversion below stays in range.
    if (!(unixMilliseconds > -1e15 && unixMilliseconds < 1e15)) unixMilliseconds = 0.0;
    /* The conversion truncates, which is the floor from 1970 on; floor only before. */
    const long long all = unixMilliseconds >= 0.0
                              ? static_cast<long long>(unixMilliseconds)
                              : static_cast<long long>(std::floor(unixMilliseconds));
    // Floor division. all = -1 gives second 0 and remainder -1, so second becomes -1, and the
    // milliseconds below are -1 - (-1000) = 999.
    long long second = all / 1000;
    if (all % 1000 < 0) second--;
    // & 3 also works for negative seconds on two's complement, always giving slot 0 to 3.
    Second &entry = cache[second & 3];
    if (entry.second != second) {
        const UtcTime utc = utcTimeOf(second);
        // The year is clamped to 0..9999 so it always fills exactly four digits and the text stays
        // 19 characters long.
        char *p = putDigits(entry.text, std::min(9999, std::max(0, utc.year)), 4);
        *p++ = '-';
        p = putDigits(p, utc.month, 2);
        *p++ = '-';
        p = putDigits(p, utc.day, 2);
        *p++ = 'T';
        p = putDigits(p, utc.hour, 2);
        *p++ = ':';
        p = putDigits(p, utc.minute, 2);
        *p++ = ':';
        // The last field does not advance p: year, month, day, hour, minute and second with their
        // separators fill all 19 characters.
        putDigits(p, utc.second, 2);
        entry.second = second;
    }
    // out must hold at least 24 bytes. No NUL is written; the returned length is the only end
    // marker.
    std::memcpy(out, entry.text, 19);
    out[19] = '.';
    // Always 0 to 999, because second was floored above.
    putDigits(out + 20, static_cast<int>(all - second * 1000), 3);
    out[23] = 'Z';
    // The result has the form "YYYY-MM-DDTHH:MM:SS.mmmZ".
    return 24;
}

// 32 bytes leave room for the 24 written.
std::string isoTime(double absoluteTime) {
    char text[32];
    return std::string(text, formatIsoTime(absoluteTime, text));
}

// The ISO form with the 'T' at index 10 turned into a space, and the 'Z' at index 23 dropped by
// returning 23. out still needs 24 bytes, because formatIsoTime writes the 'Z' first.
size_t formatTextTime(double absoluteTime, char *out) {
    formatIsoTime(absoluteTime, out);
    out[10] = ' ';
    return 23;
}

std::string textTime(double absoluteTime) {
    char text[32];
    return std::string(text, formatTextTime(absoluteTime, text));
}

// Either ref may still be null: prepareInterpretation returns early without a spec, and the locale
// may fail to be created.
Interpretation::~Interpretation() {
    if (locale) ZelRelease(locale);
    if (specification) ZelRelease(specification);
}

// Any other value leaves the language as it was and returns false, so the caller reports the usage
// error.
bool setLanguage(Interpretation &interpretation, const std::string &value) {
    if (value != "de" && value != "fr" && value != "en") return false;
    interpretation.language = value;
    return true;
}

// Without a spec path, a --lang on its own is a usage error. With one, the spec is loaded, and the
// language comes from --lang or else from the current locale.
int prepareInterpretation(Interpretation &interpretation) {
    const std::string &path = interpretation.specificationPath;
    if (path.empty())
        return interpretation.language.empty() ? 0 : usageError("--lang goes with --spec");
    interpretation.specification = KovTarnSpecificationCreateMasterWithFile(nullptr, path.c_str());
    // Distinguishes specification source text from other load failures; the failure status goes
    // back to the caller.
    if (!interpretation.specification) return specificationRefused(path);
    std::string language = interpretation.language;
    if (language.empty()) {
        ZelLocaleRef current = ZelLocaleCopyCurrent();
        language = current ? textOf(ZelLocaleGetIdentifier(current)).value_or("") : "";
        // Keeps the part before the first '_', so "de_CH" becomes "de". Without '_', find gives
        // npos and substr keeps the whole identifier.
        language = language.substr(0, language.find('_'));
        if (current) ZelRelease(current);
    }
    ZelStringRef identifier =
        ZelStringCreateWithCString(nullptr, language.c_str(), kZelStringEncodingUTF8);
    // A null locale is kept as is and still returns 0; field names and device descriptions are
    // then looked up with a null locale.
    interpretation.locale = identifier ? ZelLocaleCreate(nullptr, identifier) : nullptr;
    if (identifier) ZelRelease(identifier);
    return 0;
}

// One FieldValue per field specification, in the specification's order, decoded from this packet's
// frame data. A null field array gives an empty vector.
std::vector<FieldValue> fieldValues(const Interpretation &interpretation,
                                    KovTarnPacketSpecificationRef packet, const uint8_t *frameData,
                                    ZelIndex length) {
    std::vector<FieldValue> values;
    ZelArrayRef fields = KovTarnPacketSpecificationGetFieldSpecifications(packet);
    for (ZelIndex i = 0; fields && i < ZelArrayGetCount(fields); i++) {
        const auto field =
            static_cast<KovTarnPacketFieldSpecificationRef>(ZelArrayGetValueAtIndex(fields, i));
        FieldValue value;
        // A field without an id is named by its index, e.g. "field 3". The name below falls back
        // to that id in turn.
        value.id = textOf(KovTarnPacketFieldSpecificationGetFieldId(field))
                       .value_or("field " + std::to_string(i));
        value.name = textOf(KovTarnPacketFieldSpecificationGetName(field, interpretation.locale))
                         .value_or(value.id);
        value.unit =
            textOf(KovTarnSpecificationGetUnitCode(interpretation.specification,
                                                   KovTarnPacketFieldSpecificationGetUnit(field)))
                .value_or("");
        value.precision = KovTarnPacketFieldSpecificationGetPrecision(field);
        // value holds the raw decoded value. text below is that raw value formatted in the default
        // unit, and unit is the unit code's text, or empty.
        value.value = KovTarnPacketFieldSpecificationGetRawValue(field, frameData,
                                                                 static_cast<int32_t>(length));
        // A fresh mutable string per field. Its text is copied out by textOf and then released.
        ZelMutableStringRef text = ZelStringCreateMutable(nullptr, 0);
        KovTarnPacketFieldSpecificationAppendTextValueFromRawValue(field, text, value.value,
                                                                   kKovTarnUnitDefault);
        value.text = textOf(text).value_or("");
        if (text) ZelRelease(text);
        values.push_back(std::move(value));
    }
    return values;
}

// Returns an opened file-set stream over all the files in order, or null after printing why. Each
// file is checked for readability first, so the message names the file and its errno reason.
ZelReadStreamRef openRecordings(const std::vector<std::string> &files) {
    ZelMutableArrayRef paths = ZelArrayCreateMutable(nullptr, 0, &kZelTypeArrayCallBacks);
    if (!paths) {
        fail("out of memory");
        return nullptr;
    }
    for (const std::string &file : files) {
        if (access(file.c_str(), R_OK) != 0) {
            fail("cannot open " + file + ": " + std::strerror(errno));
            ZelRelease(paths);
            return nullptr;
        }
        ZelStringRef path =
            ZelStringCreateWithCString(nullptr, file.c_str(), kZelStringEncodingUTF8);
        if (!path) {
            fail("not a UTF-8 path: " + file);
            ZelRelease(paths);
            return nullptr;
        }
        ZelArrayAppendValue(paths, path);
        // The path is released right after appending; the array, created with
        // kZelTypeArrayCallBacks, is relied on to hold its own reference.
        ZelRelease(path);
    }
    ZelReadStreamRef stream = KovFileSetReadStreamCreate(nullptr, paths, true);
    ZelRelease(paths);
    if (!stream) {
        fail("cannot read the recordings");
        return nullptr;
    }
    // The stream is returned opened; the result of opening is not checked here.
    ZelReadStreamOpen(stream);
    return stream;
}

// Sizes in the same order as paths. The first path that cannot be read, is missing, or is not a
// regular file prints a message and yields nullopt for the whole call.
std::optional<std::vector<uint64_t>> recordingSizes(const std::vector<std::string> &paths) {
    std::vector<uint64_t> sizes;
    for (const std::string &path : paths) {
        struct stat info;
        int error = 0;
        // EINVAL serves here as the marker for "exists but is neither a regular file nor a
        // directory", which gets its own message. A directory reports strerror(EISDIR).
        if (access(path.c_str(), R_OK) != 0 || stat(path.c_str(), &info) != 0)
            error = errno;
        else if (!S_ISREG(info.st_mode))
            error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        if (error == EINVAL) {
            fail("cannot read " + path + ": a recording must be a regular file");
            return std::nullopt;
        }
        if (error != 0) {
            fail("cannot open " + path + ": " + std::strerror(error));
            return std::nullopt;
        }
        sizes.push_back(static_cast<uint64_t>(info.st_size));
    }
    return sizes;
}

// True as soon as some sync byte starts a header that KovTarnRecordingCheckRecordHeader accepts,
// given up to 64 bytes from there. An empty vector makes no pass and gives false.
bool holdsRecordHeader(const std::vector<uint8_t> &bytes) {
    const uint8_t *end = bytes.data() + bytes.size();
    for (const uint8_t *p = bytes.data(); p < end; p++) {
        // memchr jumps to the next sync byte. When the check fails, the loop's p++ moves one past
        // that byte, so overlapping candidates are still tried.
        p = static_cast<const uint8_t *>(std::memchr(p, kKovTarnRecordSync, size_t(end - p)));
        if (!p) return false;
        if (KovTarnRecordingCheckRecordHeader(p, ZelIndex(std::min<ptrdiff_t>(end - p, 64))) > 0)
            return true;
    }
    return false;
}

std::vector<uint8_t> fileStart(const std::string &path, size_t most) {
    // An empty path or "-" means standard input, which is never closed here.
    const bool standardInput = path.empty() || path == "-";
    const int descriptor =
        standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    std::vector<uint8_t> bytes(most);
    size_t held = 0;
    /* pread: standard input may already have been read through, and keeps its position. */
    while (descriptor >= 0 && held < most) {
        // Reads at offset held, so each pass continues where the last one stopped. A failed open
        // leaves descriptor at -1, and the result is empty.
        const ssize_t got = pread(descriptor, bytes.data() + held, most - held, off_t(held));
        if (got < 0 && errno == EINTR) continue;
        // Zero is end of file and a negative result is an error; either way what is held so far is
        // kept.
        if (got <= 0) break;
        held += size_t(got);
    }
    if (descriptor >= 0 && !standardInput) close(descriptor);
    // Shrinks to the bytes actually read, so a short file yields fewer than most.
    bytes.resize(held);
    return bytes;
}

// True when the first non-whitespace byte is '{'. An empty or all-whitespace start gives false.
bool isSpecificationSource(const std::string &path) {
    const std::vector<uint8_t> start = fileStart(path);
    for (const uint8_t byte : start)
        if (byte != ' ' && byte != '\t' && byte != '\r' && byte != '\n') return byte == '{';
    return false;
}

// Called once loading a specification has failed. Source text gets a hint to compile it; anything
// else gets whyRefused's reason. Both return the failure status.
int specificationRefused(const std::string &path) {
    if (isSpecificationSource(path))
        return fail(path + " is a specification source: compile it with rivarudazo spec compile");
    return fail("cannot load specification " + path + ": " + whyRefused(path));
}

// -1 when the stream has no such property or it is not a number. The copied property is always
// released.
long long bytesLeftInFile(ZelReadStreamRef stream) {
    long long left = -1;
    ZelTypeRef value =
        ZelReadStreamCopyProperty(stream, kKovFileSetReadStreamPropertyBytesLeftInFile);
    if (value && ZelGetTypeID(value) == ZelNumberGetTypeID())
        ZelNumberGetValue(static_cast<ZelNumberRef>(value), kZelNumberLongLongType, &left);
    if (value) ZelRelease(value);
    return left;
}

} // namespace rivarudazo

namespace rivarudazo {

// Without --redis, a --logger or a --redis-maxlen other than 100000 is a usage error. 100000 must
// stay the default from the help text: an explicit "--redis-maxlen 100000" without --redis passes
// unnoticed.
int preparePublishing(Publishing &publishing) {
    if (!publishing.wanted())
        return publishing.logger.empty() && publishing.maxLength == 100000
                   ? 0
                   : usageError("--logger and --redis-maxlen go with --redis");
    RedisTarget target;
    std::string error;
    if (!parseRedisTarget(publishing.url, target, error)) return usageError("--redis: " + error);
    // The logger name is filled in before open, so the publisher always gets a non-empty name.
    if (publishing.logger.empty()) publishing.logger = defaultLoggerName();
    error = publishing.publisher.open(target, publishing.logger, publishing.maxLength);
    // open reports success as an empty error text.
    return error.empty() ? 0 : fail(error);
}

// Prints the counts whenever publishing was wanted. Any unsent entry turns the run's status into
// failure even if everything else succeeded.
int reportPublishing(const Publishing &publishing) {
    if (!publishing.wanted()) return 0;
    const RedisPublisher &p = publishing.publisher;
    std::fprintf(stderr, "rivarudazo: redis: %lu entries sent, %lu could not be sent\n", p.sent(),
                 p.unsent());
    return p.unsent() == 0 ? 0 : kExitFailure;
}

// Ends in an all-zero entry, which is what getopt_long and withSharedOptions use to find the end.
const struct option kSharedOptions[] = {
    {"format", required_argument, nullptr, 'f'},
    {"help", no_argument, nullptr, 'h'},
    {"spec", required_argument, nullptr, kOptionSpec},
    {"lang", required_argument, nullptr, kOptionLang},
    {"source", required_argument, nullptr, kOptionSource},
    {"destination", required_argument, nullptr, kOptionDestination},
    {"kind", required_argument, nullptr, kOptionKind},
    {"command", required_argument, nullptr, kOptionCommand},
    {"redis", required_argument, nullptr, kOptionRedis},
    {"logger", required_argument, nullptr, kOptionLogger},
    {"redis-maxlen", required_argument, nullptr, kOptionRedisMaxLength},
    {nullptr, 0, nullptr, 0},
};

// The command's own options come first, then the shared ones. The terminator is added again
// because the loop stops before kSharedOptions' own terminator.
std::vector<struct option> withSharedOptions(std::initializer_list<struct option> own) {
    std::vector<struct option> options(own);
    for (const struct option *o = kSharedOptions; o->name; o++)
        options.push_back(*o);
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

const char kSharedOptionsHelp[] =
    "  -f, --format FORMAT    text (default; for people), csv (RFC 4180, a header line, LF line\n"
    "                         ends) or json (JSON Lines: one object per header); the columns:\n"
    "                         [set_time,]time,channel,kind,source,destination,command,data,\n"
    "                         value_id,value,field_id,field_name,field_value,unit,text\n"
    "                         (times UTC as 2026-12-12T10:15:00.123Z, numbers 0x1234; with\n"
    "                         --spec one CSV row per field of a known packet)\n"
    "      --source ADDR[/MASK]       only headers whose (source & MASK) == (ADDR & MASK);\n"
    "                                 ADDR and MASK hex (0x7E10) or decimal, MASK 0xFFFF if left\n"
    "                                 out\n"
    "      --destination ADDR[/MASK]  the same for the destination\n"
    "      --command CMD[/MASK]       the same for the command\n"
    "      --kind packet|datagram     only headers of that kind\n"
    "      --spec FILE        show the fields of each packet that the specification file knows\n"
    "                         (text: under a line that names the devices)\n"
    "      --lang de|fr|en    the language of names (default: the language of the locale)\n"
    "      --redis URL        also publish to Redis (redis://HOST[:PORT][/DB] or\n"
    "                         unix:PATH[?db=DB]); a password comes from RIVARUDAZO_REDIS_PASSWORD\n"
    "      --logger NAME      this logger's name in the keys (default: the host name)\n"
    "      --redis-maxlen N   keep about N entries per stream (default 100000)\n"
    "  -h, --help             show this help\n"
    "\n"
    "Exit status: 0 done, 1 an input, output or Redis failure, 2 a wrong command line.\n";

// Returns 0 when the option was taken, the usage status for a bad value, and -1 for any code it
// does not handle, 'h' included, so the command deals with those itself.
int takeSharedOption(int code, const char *value, HeaderOptions &options) {
    const std::string text = value ? value : "";
    switch (code) {
    case 'f':
        if (const std::optional<Format> format = parseFormat(text)) {
            options.format = *format;
            return 0;
        }
        return usageError("--format needs text, csv or json, not '" + text + "'");
    case kOptionSpec:
        options.interpretation.specificationPath = text;
        return 0;
    case kOptionLang:
        return setLanguage(options.interpretation, text) ? 0
                                                         : usageError("--lang needs de, fr or en");
    case kOptionSource:
    case kOptionDestination:
    case kOptionCommand: {
        const std::optional<MaskedValue> masked = parseMaskedValue(text);
        const char *name = code == kOptionSource        ? "--source"
                           : code == kOptionDestination ? "--destination"
                                                        : "--command";
        if (!masked)
            return usageError(std::string(name) + " needs a number 0 to 0xFFFF, hex (0x...) or " +
                              "decimal, with an optional /MASK, not '" + text + "'");
        (code == kOptionSource        ? options.filters.source
         : code == kOptionDestination ? options.filters.destination
                                      : options.filters.command) = *masked;
        return 0;
    }
    case kOptionKind:
        if (text == "packet")
            options.filters.kind = Filters::kPacket;
        else if (text == "datagram")
            options.filters.kind = Filters::kDatagram;
        else
            return usageError("--kind needs packet or datagram, not '" + text + "'");
        return 0;
    case kOptionRedis:
        options.publishing.url = text;
        return 0;
    case kOptionLogger:
        if (!isLoggerName(text))
            return usageError("--logger needs 1 to 64 letters, digits, '.', '_' or '-'");
        options.publishing.logger = text;
        return 0;
    case kOptionRedisMaxLength: {
        char *end = nullptr;
        // "10k" leaves end at 'k' and is refused; an overflowing number gives LONG_MAX, which the
        // 1e9 bound refuses.
        options.publishing.maxLength = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || options.publishing.maxLength < 1 ||
            options.publishing.maxLength > 1000000000L)
            return usageError("--redis-maxlen needs a positive number of entries");
        return 0;
    }
    default:
        return -1;
    }
}

// Builds the usage message for getopt_long's ':' (value missing) or other codes (unknown option).
int optionError(int code, char **argv) {
    /* getopt_long has moved optind past the option it complains about. */
    std::string option = optind > 0 ? argv[optind - 1] : "";
    if (code == ':') {
        // A short option may sit in a cluster such as "-vf", so the message is rebuilt from optopt
        // as "-f".
        if (option.compare(0, 2, "--") != 0) option = std::string("-") + static_cast<char>(optopt);
        return usageError(option + " needs a value");
    }
    if (optopt != 0 && option.compare(0, 2, "--") != 0)
        option = std::string("-") + static_cast<char>(optopt);
    // The text after '=' is cut off, so "--foo=bar" is reported as "unknown option --foo".
    return usageError("unknown option " + option.substr(0, option.find('=')));
}

// False when the filters drop the header; otherwise the header is written, and also published for
// a known packet when Redis is wanted, and true is returned.
bool HeaderPrinter::print(KovTarnHeaderRef header, std::optional<double> setTime) {
    if (!options_.filters.passesHeader(header)) return false;
    HeaderRow row;
    row.header = header;
    row.setTime = setTime;
    // Datagrams carry no frame data and are never looked up in the specification.
    row.datagram = KovTarnHeaderGetVersion(header) == kKovTarnHeaderVersionDatagram;
    const Interpretation &interpretation = options_.interpretation;
    row.interpreted = interpretation.specification != nullptr;
    ZelDataRef frames =
        row.datagram ? nullptr : KovTarnPacketCopyFrameData(static_cast<KovTarnPacketRef>(header));
    if (frames) {
        row.data = ZelDataGetBytePtr(frames);
        row.length = static_cast<size_t>(ZelDataGetLength(frames));
    }
    // The lookup takes destination, source and command in that order. A null result means an
    // unknown packet, which is written without fields.
    KovTarnPacketSpecificationRef packet =
        row.interpreted && !row.datagram
            ? KovTarnSpecificationGetPacketSpecification(
                  interpretation.specification,
                  static_cast<uint16_t>(KovTarnHeaderGetDestinationAddress(header)),
                  static_cast<uint16_t>(KovTarnHeaderGetSourceAddress(header)),
                  static_cast<uint16_t>(KovTarnHeaderGetCommand(header)))
            : nullptr;
    std::vector<FieldValue> values;
    std::string device;
    Publishing &publishing = options_.publishing;
    if (packet) {
        values = fieldValues(interpretation, packet, row.data, static_cast<ZelIndex>(row.length));
        // The device description is only built when the writer shows it or Redis needs it.
        if (writer_.wantsDevice() || publishing.wanted()) {
            ZelStringRef description = KovTarnSpecificationCopyHeaderDescription(
                interpretation.specification, header, interpretation.locale);
            device = textOf(description).value_or("");
            if (description) ZelRelease(description);
        }
        // row points at these locals, which stay valid only within this call; the writer must not
        // keep the pointers.
        row.fields = &values;
        row.device = &device;
    }
    writer_.header(row);
    if (packet && publishing.wanted())
        publishing.publisher.publishValues(
            KovTarnHeaderGetTime(header),
            static_cast<uint16_t>(KovTarnHeaderGetSourceAddress(header)),
            static_cast<uint16_t>(KovTarnHeaderGetDestinationAddress(header)),
            static_cast<uint16_t>(KovTarnHeaderGetCommand(header)), device, values);
    // Released only after writing and publishing, because row.data and the decoded values came
    // from these bytes.
    if (frames) ZelRelease(frames);
    return true;
}

} // namespace rivarudazo

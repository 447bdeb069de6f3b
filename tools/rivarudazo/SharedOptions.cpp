/*
 * SharedOptions.cpp: the options that decode and replay share.
 */
#include "SharedOptions.h"

#include "Errors.h"

#include <cstdlib>

namespace rivarudazo {

// Codes 'f' and 'h' match the short options in the commands' option strings. The rest use the enum
// from 256 up, above any character code, so none can be mistaken for a short option. The zero
// entry ends the table for the loop in withSharedOptions.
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

// Copies the command's own entries first, then each shared entry up to but not including the zero
// one, and appends a single zero entry. own must therefore hold no zero entry, since one would end
// getopt_long's table early.
std::vector<struct option> withSharedOptions(std::initializer_list<struct option> own) {
    std::vector<struct option> options(own);
    for (const struct option *o = kSharedOptions; o->name; o++)
        options.push_back(*o);
    options.push_back({nullptr, 0, nullptr, 0});
    return options;
}

// Printed after a command's own help.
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

int takeSharedOption(int code, const char *value, HeaderOptions &options) {
    // A null value becomes an empty string, so every case below can compare and copy text without
    // a null check.
    const std::string text = value ? value : "";
    switch (code) {
    case 'f':
        if (const std::optional<Format> format = parseFormat(text)) {
            options.format = *format;
            return 0;
        }
        return usageError("--format needs text, csv or json, not '" + text + "'");
    case kOptionSpec:
        // Only the path is kept; this function does not open the file.
        options.interpretation.specificationPath = text;
        return 0;
    case kOptionLang:
        return setLanguage(options.interpretation, text) ? 0
                                                         : usageError("--lang needs de, fr or en");
    case kOptionSource:
    case kOptionDestination:
    case kOptionCommand: {
        // One parse serves all three filters; the chosen field receives the same MaskedValue
        // whichever option named it.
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
        // A later --kind replaces an earlier one; any other word is a usage error.
        if (text == "packet")
            options.filters.kind = Filters::kPacket;
        else if (text == "datagram")
            options.filters.kind = Filters::kDatagram;
        else
            return usageError("--kind needs packet or datagram, not '" + text + "'");
        return 0;
    case kOptionRedis:
        // The URL is stored as given; this function does not check it.
        options.publishing.url = text;
        return 0;
    case kOptionLogger:
        if (!isLoggerName(text))
            return usageError("--logger needs 1 to 64 letters, digits, '.', '_' or '-'");
        options.publishing.logger = text;
        return 0;
    case kOptionRedisMaxLength: {
        char *end = nullptr;
        // strtol works in base 10. end must reach the string's end, so '12k' is refused, and the
        // value must lie in 1 to 1000000000, so '0' and '-5' are refused; empty text is refused
        // outright. strtol also takes leading spaces and a '+', so ' +5' is accepted. maxLength is
        // set before the checks, so after a refusal it holds the refused number.
        options.publishing.maxLength = std::strtol(text.c_str(), &end, 10);
        if (text.empty() || *end != '\0' || options.publishing.maxLength < 1 ||
            options.publishing.maxLength > 1000000000L)
            return usageError("--redis-maxlen needs a positive number of entries");
        return 0;
    }
    default:
        // -1 lets a caller tell a code that is not a shared option apart from success (0) and from
        // a bad value.
        return -1;
    }
}

} // namespace rivarudazo

/*
 * The fleet view: header sets and field values as entries of Redis streams (layout in the
 * header).
 */
#include "RedisPublisher.h"

#include "Calendar.h"
#include "Errors.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

namespace rivarudazo {
namespace {

/* Adds one entry to a stream in the given database, and with a second key the logger to the
 * registry. The database is chosen inside the command, so a connection made anew (which starts
 * in database 0) cannot misplace the entry; registering with every header set puts the logger
 * back after a server lost its data. */
const char kAddScript[] = "redis.call('SELECT', ARGV[1]) "
                          "if KEYS[2] then redis.call('SADD', KEYS[2], ARGV[3]) end "
                          "return redis.call('XADD', KEYS[1], 'MAXLEN', '~', ARGV[2], '*', "
                          "unpack(ARGV, 4))";
// Used once, at open: KEYS[1] is the registry, ARGV[1] the database and ARGV[2] the logger; SADD
// answers a number, which open takes as success.
const char kRegisterScript[] = "redis.call('SELECT', ARGV[1]) "
                               "return redis.call('SADD', KEYS[1], ARGV[2])";
const char kRegistryKey[] = "rivarudazo:loggers";

/* Replies come as data objects whatever their kind, errors included. */
std::string replyText(ZelTypeRef reply) {
    // Null, numbers and other kinds give an empty string, which never passes isEntryId or equals
    // "OK".
    if (!reply || ZelGetTypeID(reply) != ZelDataGetTypeID()) return std::string();
    auto data = static_cast<ZelDataRef>(reply);
    return std::string(reinterpret_cast<const char *>(ZelDataGetBytePtr(data)),
                       static_cast<size_t>(ZelDataGetLength(data)));
}

/* A stream entry id: "<milliseconds>-<sequence>". */
bool isEntryId(const std::string &text) {
    // "1700000000000-0" passes; "-5", "12-", "1-2-3" and any error text such as "ERR ..." fail,
    // the last for its letters.
    const size_t dash = text.find('-');
    return dash != std::string::npos && dash > 0 && dash + 1 < text.size() &&
           text.find_first_not_of("0123456789-") == std::string::npos &&
           text.find('-', dash + 1) == std::string::npos;
}

// compare(0, n, s) tests a prefix, so "NOAUTH Authentication required." asks for the password.
bool asksForPassword(const std::string &error) {
    return error.compare(0, 6, "NOAUTH") == 0 ||
           error.compare(0, 35, "ERR Protocol error: unauthenticated") == 0;
}

bool isNumber(ZelTypeRef reply) { return reply && ZelGetTypeID(reply) == ZelNumberGetTypeID(); }

std::string hex16(unsigned value) {
    char text[8];
    // The value is cut to 16 bits, so 0x12345 gives "0x2345"; the buffer holds "0x", four digits
    // and the terminator.
    std::snprintf(text, sizeof text, "0x%04X", value & 0xFFFFu);
    return text;
}

bool parseNumber(const std::string &text, long low, long high, long &value) {
    // Digits only and at most nine of them, so strtol cannot overflow a long; "007" reads as 7,
    // while "", "-1" and "+2" fail before the range test.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos ||
        text.size() > 9)
        return false;
    value = std::strtol(text.c_str(), nullptr, 10);
    return value >= low && value <= high;
}

} // namespace

bool parseRedisTarget(const std::string &text, RedisTarget &target, std::string &error) {
    target = RedisTarget();
    if (text.compare(0, 5, "unix:") == 0) {
        std::string path = text.substr(5);
        // "unix:/run/redis.sock?db=3" gives the path "/run/redis.sock" and database 3; without
        // "?db=" the whole rest is the path.
        const size_t query = path.find("?db=");
        if (query != std::string::npos) {
            if (!parseNumber(path.substr(query + 4), 0, 1000000, target.database)) {
                error = "bad database number in " + text;
                return false;
            }
            path.resize(query);
        }
        if (path.empty() || path.size() > 1023) {
            error = "expected unix:PATH";
            return false;
        }
        target.socketPath = path;
        return true;
    }
    if (text.compare(0, 8, "redis://") != 0) {
        error = "expected redis://HOST[:PORT][/DB] or unix:PATH";
        return false;
    }
    std::string rest = text.substr(8);
    // Any '@' is refused, so a password never appears on the command line.
    if (rest.find('@') != std::string::npos) {
        error = "no password in the URL: put it in RIVARUDAZO_REDIS_PASSWORD";
        return false;
    }
    const size_t slash = rest.find('/');
    if (slash != std::string::npos) {
        const std::string database = rest.substr(slash + 1);
        if (!database.empty() && !parseNumber(database, 0, 1000000, target.database)) {
            error = "bad database number in " + text;
            return false;
        }
        rest.resize(slash);
    }
    std::string host = rest;
    const size_t colon = rest.rfind(':');
    // A colon is the port separator only when no ']' follows it. "[::1]" stays a host on port
    // 6379, while "[::1]:6380" gives port 6380; the brackets are then stripped.
    if (colon != std::string::npos && rest.find(']', colon) == std::string::npos) {
        long port = 0;
        if (!parseNumber(rest.substr(colon + 1), 1, 65535, port)) {
            error = "bad port in " + text;
            return false;
        }
        target.port = static_cast<int>(port);
        host = rest.substr(0, colon);
    }
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    if (host.empty() || host.size() > 127) {
        error = "expected a host in " + text;
        return false;
    }
    target.host = host;
    return true;
}

std::string defaultLoggerName() {
    char name[256] = {};
    // The buffer is zeroed and gethostname gets one byte less, so the name always ends in a
    // terminator. "box7.example.org" becomes "box7", and a name with other characters falls back
    // to "logger".
    if (gethostname(name, sizeof name - 1) != 0) return "logger";
    std::string text = name;
    const size_t dot = text.find('.');
    if (dot != std::string::npos) text.resize(dot);
    return isLoggerName(text) ? text : "logger";
}

bool isLoggerName(const std::string &name) {
    return !name.empty() && name.size() <= 64 &&
           name.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789._-") == std::string::npos;
}

RedisPublisher::~RedisPublisher() {
    if (connection_) ZelRelease(connection_);
}

std::string RedisPublisher::open(const RedisTarget &target, const std::string &logger,
                                 long maxLength) {
    // where names the server in messages, while name is what the connection goes to: the host
    // alone, or the socket path.
    const std::string where = target.socketPath.empty()
                                  ? target.host + ":" + std::to_string(target.port)
                                  : target.socketPath;
    const std::string &name = target.socketPath.empty() ? target.host : target.socketPath;
    ZelStringRef address =
        ZelStringCreateWithCString(nullptr, name.c_str(), kZelStringEncodingUTF8);
    if (!address) return "not a UTF-8 address: " + where;
    connection_ = target.socketPath.empty()
                      ? KovRedisConnectionCreateConnectedToHost(nullptr, address, target.port)
                      : KovRedisConnectionCreateConnectedToUnixSocket(nullptr, address);
    ZelRelease(address);
    if (!connection_) return "cannot connect to Redis at " + where;
    // The password is read from the environment only here, after the connection exists, and is
    // sent only when it is set.
    if (const char *password = std::getenv("RIVARUDAZO_REDIS_PASSWORD")) password_ = password;
    database_ = std::to_string(target.database);
    maxLength_ = std::to_string(maxLength);
    logger_ = logger;
    setsKey_ = "rivarudazo:" + logger + ":sets";
    valuesKey_ = "rivarudazo:" + logger + ":values";
    if (!password_.empty() && !authenticate()) return "Redis at " + where + " refused the password";
    // Registering at open makes a server that refuses the script or the database fail the start,
    // with its reply text, instead of leaving every later entry unsent.
    ZelTypeRef reply = send({"EVAL", kRegisterScript, "1", kRegistryKey, database_, logger});
    const bool registered = isNumber(reply);
    const std::string why = replyText(reply);
    if (reply) ZelRelease(reply);
    if (!registered)
        return "Redis at " + where + " did not take the logger" + (why.empty() ? "" : ": " + why);
    return std::string();
}

bool RedisPublisher::authenticate() {
    ZelTypeRef reply = send({"AUTH", password_});
    const bool accepted = replyText(reply) == "OK";
    if (reply) ZelRelease(reply);
    return accepted;
}

ZelTypeRef RedisPublisher::send(const Arguments &arguments) {
    // Twenty is enough for every command here: a header set takes 14 arguments (EVAL, script, 2,
    // key, registry, database, length, logger, three field pairs) and a values entry takes 19.
    constexpr size_t kMaxArguments = 20;
    if (arguments.empty() || arguments.size() > kMaxArguments) return nullptr;
    ZelTypeRef objects[kMaxArguments] = {};
    size_t made = 0;
    for (; made < arguments.size(); made++) {
        const std::string &argument = arguments[made];
        objects[made] = ZelDataCreate(nullptr, reinterpret_cast<const uint8_t *>(argument.data()),
                                      static_cast<ZelIndex>(argument.size()));
        // If any data object cannot be made, nothing is sent: the objects already made are
        // released and NULL comes back.
        if (!objects[made]) break;
    }
    ZelTypeRef reply = nullptr;
    if (made == arguments.size()) {
        reply = KovRedisConnectionSendCommand(connection_, static_cast<int32_t>(made), objects);
        /* A connection made anew is not authenticated: the server answers NOAUTH, or refuses a
         * long command outright as a protocol error. Either way: the password, then once more. */
        if (reply && arguments[0] != "AUTH" && !password_.empty() &&
            asksForPassword(replyText(reply))) {
            // AUTH itself is never retried, so authenticate cannot loop through send. After the
            // password is accepted the same objects are sent again; a refused password gives NULL.
            ZelRelease(reply);
            reply = authenticate() ? KovRedisConnectionSendCommand(
                                         connection_, static_cast<int32_t>(made), objects)
                                   : nullptr;
        }
    }
    // Only the objects that were made are released; the reply belongs to the caller.
    for (size_t i = 0; i < made; i++)
        ZelRelease(objects[i]);
    return reply;
}

void RedisPublisher::add(const std::string &key, bool registering,
                         const std::vector<std::pair<std::string, std::string>> &fields) {
    // numkeys is "2" when registering, which puts the registry in KEYS[2], the key the script
    // tests. ARGV 1 to 3 are the database, length and logger, and the field pairs from ARGV[4] on
    // reach XADD through unpack.
    Arguments arguments = {"EVAL", kAddScript, registering ? "2" : "1", key};
    if (registering) arguments.push_back(kRegistryKey);
    arguments.insert(arguments.end(), {database_, maxLength_, logger_});
    for (const auto &field : fields) {
        arguments.push_back(field.first);
        arguments.push_back(field.second);
    }
    ZelTypeRef reply = send(arguments);
    // Every call counts exactly one entry. It counts as sent only for a reply that is an entry id,
    // so NULL, an error reply or anything else counts as unsent.
    if (isEntryId(replyText(reply)))
        sent_++;
    else
        unsent_++;
    if (reply) ZelRelease(reply);
}

void RedisPublisher::publishHeaderSet(KovTarnHeaderSetRef set) {
    ZelMutableDataRef record =
        set ? KovTarnHeaderSetCreateRecordedRepresentation(nullptr, set) : nullptr;
    // A null set, or one with no recorded form, counts as unsent without reaching the server.
    if (!record) {
        unsent_++;
        return;
    }
    // Each header set registers its logger again, which restores the registry after the server
    // lost its data. The record goes as its bytes with their length, so zero bytes inside it
    // survive.
    add(setsKey_, true,
        {{"time", isoTime(KovTarnHeaderSetGetTime(set))},
         {"headers", std::to_string(ZelSetGetCount(KovTarnHeaderSetGetHeaderSet(set)))},
         {"record", std::string(reinterpret_cast<const char *>(ZelDataGetBytePtr(record)),
                                static_cast<size_t>(ZelDataGetLength(record)))}});
    ZelRelease(record);
}

void RedisPublisher::publishValues(double time, unsigned source, unsigned destination,
                                   unsigned command, const std::string &device,
                                   const std::vector<FieldValue> &fields) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    for (const FieldValue &field : fields) {
        // Fields are keyed by id, so a later field with the same id replaces an earlier one; unit
        // and precision are not sent.
        nlohmann::ordered_json value = {{"name", field.name}, {"text", field.text}};
        // NaN and infinities are left out, since JSON has no number for them; only name and text
        // remain for such a field.
        if (std::isfinite(field.value)) value["value"] = field.value;
        object[field.id] = value;
    }
    // Values entries do not register the logger. The JSON is compact, keeps non-ASCII characters
    // as they are, and replaces invalid UTF-8 instead of throwing.
    add(valuesKey_, false,
        {{"time", isoTime(time)},
         {"source", hex16(source)},
         {"destination", hex16(destination)},
         {"command", hex16(command)},
         {"device", device},
         {"fields", object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)}});
}

} // namespace rivarudazo

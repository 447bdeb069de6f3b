/*
 * RedisPublisher.h: a logger's traffic on a Redis server, so that one server shows a whole fleet.
 *
 * Keys (LOGGER is the logger's name, --logger, by default the host name):
 *
 *   rivarudazo:loggers          set of the names of the loggers that publish (each header set
 *                               adds its logger again)
 *   rivarudazo:LOGGER:sets      stream, one entry per header set:
 *                                 time     the set's time, "2026-12-12T10:15:00.000Z" (UTC)
 *                                 headers  the number of headers in the set, decimal
 *                                 record   the set in the recording format (binary)
 *   rivarudazo:LOGGER:values    stream, one entry per packet the specification knows (--spec):
 *                                 time         the packet's time, as above
 *                                 source       "0x1234", and likewise destination and command
 *                                 device       the line that names the devices
 *                                 fields       a JSON object: field id -> {"name", "value", "text"}
 *
 * Both streams are capped near --redis-maxlen entries (XADD MAXLEN ~). Entry ids are the
 * server's; the time of the traffic is the "time" field, so replayed recordings keep theirs.
 *
 * Every entry is one command that selects its database itself (a small script), so that an entry
 * never lands in another database after the connection was made anew behind our back. A
 * password comes from the environment variable RIVARUDAZO_REDIS_PASSWORD, never from the command
 * line, and is sent again whenever the server asks for it.
 */
#ifndef RIVARUDAZO_REDIS_PUBLISHER_H
#define RIVARUDAZO_REDIS_PUBLISHER_H

#include <KovRedisConnection.h>
#include <KovTarnHeaderSet.h>

#include <string>
#include <utility>
#include <vector>

namespace rivarudazo {

/* Where the server is: "redis://HOST[:PORT][/DB]" or "unix:PATH[?db=DB]". */
struct RedisTarget {
    std::string host;
    int port = 6379;
    std::string socketPath;
    long database = 0;
};

/* Parses text into target; false with the reason in error. */
bool parseRedisTarget(const std::string &text, RedisTarget &target, std::string &error);

/* One field of a packet, as the tool shows it. */
struct FieldValue {
    std::string id, name, text;
    std::string unit; /* the unit's code, empty for none */
    double value = 0.0;
    int precision = 0; /* decimal places that the value means */
};

class RedisPublisher {
public:
    RedisPublisher() = default;
    RedisPublisher(const RedisPublisher &) = delete;
    RedisPublisher &operator=(const RedisPublisher &) = delete;
    ~RedisPublisher();

    /* Connects, authenticates and adds the logger to the registry; an empty string on success,
     * else why not. */
    std::string open(const RedisTarget &target, const std::string &logger, long maxLength);
    bool isOpen() const { return connection_ != nullptr; }

    void publishHeaderSet(KovTarnHeaderSetRef set);
    void publishValues(double time, unsigned source, unsigned destination, unsigned command,
                       const std::string &device, const std::vector<FieldValue> &fields);

    unsigned long sent() const { return sent_; }
    unsigned long unsent() const { return unsent_; }

private:
    using Arguments = std::vector<std::string>;
    /* Sends the command; after a demand for the password, authenticates and sends it once more.
     * The reply (caller releases), or NULL when the server could not be reached. */
    ZelTypeRef send(const Arguments &arguments);
    bool authenticate();
    void add(const std::string &key, bool registering,
             const std::vector<std::pair<std::string, std::string>> &fields);

    KovRedisConnectionRef connection_ = nullptr;
    std::string password_, database_, maxLength_, logger_, setsKey_, valuesKey_;
    unsigned long sent_ = 0, unsent_ = 0;
};

/* The host's name as a logger name, or "logger" when it has none. */
std::string defaultLoggerName();
/* True for names made of letters, digits, '.', '_' and '-' (1 to 64 of them). */
bool isLoggerName(const std::string &name);

} // namespace rivarudazo

#endif

/*
 * Publishing.cpp: header sets and values to Redis, as the options ask.
 */
#include "Publishing.h"

#include "Errors.h"
#include "SharedOptions.h"

#include <cstdio>

namespace rivarudazo {

int preparePublishing(Publishing &publishing) {
    // Without --redis, both options must still hold their defaults (an empty logger, 100000
    // entries), or the run is a usage error.
    if (!publishing.wanted())
        return publishing.logger.empty() && publishing.maxLength == 100000
                   ? 0
                   : usageError("--logger and --redis-maxlen go with --redis");
    RedisTarget target;
    std::string error;
    if (!parseRedisTarget(publishing.url, target, error)) return usageError("--redis: " + error);
    // An empty --logger takes the host's short name; open answers an empty string on success, else
    // the reason.
    if (publishing.logger.empty()) publishing.logger = defaultLoggerName();
    error = publishing.publisher.open(target, publishing.logger, publishing.maxLength);
    return error.empty() ? 0 : fail(error);
}

int reportPublishing(const Publishing &publishing) {
    // Even one unsent entry makes the status kExitFailure, however many others went out.
    if (!publishing.wanted()) return 0;
    const RedisPublisher &p = publishing.publisher;
    std::fprintf(stderr, "rivarudazo: redis: %lu entries sent, %lu could not be sent\n", p.sent(),
                 p.unsent());
    return p.unsent() == 0 ? 0 : kExitFailure;
}

} // namespace rivarudazo

/*
 * Publishing.h: what --redis, --logger and --redis-maxlen ask for.
 */
#ifndef RIVARUDAZO_PUBLISHING_H
#define RIVARUDAZO_PUBLISHING_H

#include "RedisPublisher.h"

#include <string>

namespace rivarudazo {

struct Publishing {
    std::string url, logger;
    long maxLength = 100000;
    RedisPublisher publisher;

    bool wanted() const { return !url.empty(); }
};

/* Connects when --redis was given. Returns 0, or the exit status after a clear error. */
int preparePublishing(Publishing &publishing);
/* The last word on publishing: how much went out; 1 when anything could not be sent. */
int reportPublishing(const Publishing &publishing);

} // namespace rivarudazo

#endif

/*
 * KovTarnHeaderInternal.h: the header fields as packets and datagrams lay them out, and the
 * header call-backs that header sets use.
 */
#ifndef KOV_TARN_HEADER_INTERNAL_H
#define KOV_TARN_HEADER_INTERNAL_H

#include <KovTarnHeader.h>

#include <cstdint>

struct __KovTarnHeader {
    ZelRuntimeBase base;
    double time;
    int16_t channel;
    int16_t destination;
    int16_t source;
    int8_t version;
    int16_t command;
    int16_t info;
    uint32_t context;
};

namespace kov {

/* The header of a packet or datagram, or NULL for anything else. */
const __KovTarnHeader *headerOf(KovTarnHeaderRef object);

inline __KovTarnHeader *mutableHeader(KovTarnHeaderRef object) {
    return const_cast<__KovTarnHeader *>(static_cast<const __KovTarnHeader *>(object));
}

} // namespace kov

bool __KovTarnHeaderEqual(const void *header1, const void *header2);
ZelHashCode __KovTarnHeaderHash(const void *header);
ZelStringRef __KovTarnHeaderCopyDescription(const void *header);

#endif

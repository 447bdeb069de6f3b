/*
 * KovTarnHeaderInternal.h: the header fields as packets and datagrams lay them out, and the
 * header call-backs that header sets use. The bytes of headers are drawn elsewhere: on the bus in
 * KovTarnLiveFrameLayout.h, in recordings in KovTarnRecordLayout.h.
 */
#ifndef KOV_TARN_HEADER_INTERNAL_H
#define KOV_TARN_HEADER_INTERNAL_H

#include "KovInternal.h"

#include <KovTarnDatagram.h>
#include <KovTarnHeader.h>
#include <KovTarnHeaderSet.h>
#include <KovTarnPacket.h>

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

/* The length of a data object, or -1 for anything else: the decoders read no further. */
inline ZelIndex dataLength(ZelDataRef data) {
    return _ZelTypeCheckValid(data, ZelDataGetTypeID()) ? ZelDataGetLength(data) : -1;
}
inline bool isDataOfLength(ZelDataRef data, ZelIndex length) { return dataLength(data) >= length; }

/* New mutable data of length zero bytes in one allocation, for a frame or record whose length is
 * known; NULL when memory runs out. */
inline ZelMutableDataRef createDataOfLength(ZelAllocatorRef allocator, ZelIndex length) {
    Ref<ZelMutableDataRef> data(_ZelDataCreateMutableWithInlineCapacity(allocator, length));
    if (!data || !ZelDataSetLength(data.get(), length)) return nullptr;
    return data.release();
}

/* A new header set that keeps headers itself instead of a copy: for a maker of the set that
 * gives up its own hold on it, so that the set can no longer change. */
KovTarnHeaderSetRef createHeaderSetWithoutCopy(ZelAllocatorRef allocator, double time,
                                               ZelSetRef headers);

/* While one lives, new headers start at time 0 instead of asking the clock: the decoders of header
 * records, which set the recorded time right after creation, save a clock call per header. */
class TimeFromRecord {
public:
    TimeFromRecord() : outer_(active) { active = true; }
    ~TimeFromRecord() { active = outer_; }
    TimeFromRecord(const TimeFromRecord &) = delete;
    TimeFromRecord &operator=(const TimeFromRecord &) = delete;
    static thread_local bool active;

private:
    bool outer_;
};

inline __KovTarnHeader *mutableHeader(KovTarnHeaderRef object) {
    return const_cast<__KovTarnHeader *>(static_cast<const __KovTarnHeader *>(object));
}

} // namespace kov

bool __KovTarnHeaderEqual(const void *header1, const void *header2);
ZelHashCode __KovTarnHeaderHash(const void *header);
ZelStringRef __KovTarnHeaderCopyDescription(const void *header);

#endif

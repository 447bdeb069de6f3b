/*
 * The record decoder (a header from its header record). The header must be the one a plain
 * reading of the record layout gives, refused only for a record too short or of another
 * version; its record must decode to the same header and encode to the same bytes again, and a
 * time stamp after the absolute time origin (within a double's exact range) must come back to
 * the millisecond. A stamp at the origin itself reads as seconds since 1970 (978307200), so a
 * header whose time is exactly 0 writes a stamp that reads back 31 years later; and from 2^52
 * milliseconds on (142,000 years) a double of seconds no longer holds every millisecond: their
 * records are not compared.
 */
#include "FuzzHeaders.h"

using namespace fuzz;

namespace {

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

uint64_t le64(const uint8_t *p) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--)
        value = (value << 8) | p[i];
    return value;
}

constexpr size_t kFieldsLength = 26;

Bytes readPlainly(const uint8_t *record, size_t size) {
    if (size < 19) return {};
    const uint8_t version = record[18];
    size_t payload;
    if (version == kKovTarnHeaderVersionPacket)
        payload = size >= kFieldsLength ? le16(record + 22) : SIZE_MAX;
    else if (version == kKovTarnHeaderVersionDatagram)
        payload = 6;
    else
        return {};
    if (payload == SIZE_MAX || size < kFieldsLength + payload) return {};
    Bytes out = {version};
    putLE16(out, 0); /* channel: channel records set it */
    putLE16(out, le16(record + 14));
    putLE16(out, le16(record + 16));
    putLE16(out, le16(record + 20));
    putLE16(out, le16(record + 24));
    out.insert(out.end(), record + kFieldsLength, record + kFieldsLength + payload);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    initialize();
    Owned<ZelDataRef> input = dataOf(data, size);
    Owned<KovTarnHeaderRef> header(KovTarnHeaderCreateFromRecordedRepresentation(nullptr, input));
    const Bytes expected = readPlainly(data, size);
    FUZZ_CHECK(static_cast<bool>(header) == !expected.empty());
    if (!header) return 0;
    const Bytes description = describeHeader(header);
    FUZZ_CHECK(description == expected);

    Owned<ZelMutableDataRef> record(KovTarnHeaderCreateRecordedRepresentation(nullptr, header));
    const size_t payload = description.size() - 11;
    /* The record length has 16 bits: a longer record has no representation. */
    FUZZ_CHECK(static_cast<bool>(record) == (kFieldsLength + payload <= 0xFFFF));
    if (!record) return 0;
    const Bytes recordBytes = bytesOf(record);
    FUZZ_CHECK(recordBytes.size() == kFieldsLength + payload);
    FUZZ_CHECK(recordBytes[0] == kKovTarnRecordSync && recordBytes[1] == kKovTarnRecordTypeHeader);
    FUZZ_CHECK(le16(recordBytes.data() + 2) == recordBytes.size() &&
               le16(recordBytes.data() + 4) == recordBytes.size());
    FUZZ_CHECK(le16(recordBytes.data() + 22) == payload);

    const uint64_t stamp = le64(data + 6);
    constexpr uint64_t kOriginMilliseconds = 978307200000ull;
    constexpr uint64_t kExactStamps = uint64_t{1} << 51;
    if (stamp > kOriginMilliseconds && stamp < kExactStamps)
        FUZZ_CHECK(le64(recordBytes.data() + 6) == stamp);

    Owned<KovTarnHeaderRef> again(KovTarnHeaderCreateFromRecordedRepresentation(nullptr, record));
    FUZZ_CHECK(again && describeHeader(again) == description);
    FUZZ_CHECK(KovTarnHeaderGetTime(again) == KovTarnHeaderGetTime(header) ||
               stamp <= kOriginMilliseconds || stamp >= kExactStamps);
    Owned<ZelMutableDataRef> recordAgain(KovTarnHeaderCreateRecordedRepresentation(nullptr, again));
    FUZZ_CHECK(recordAgain);
    const bool exact = KovTarnHeaderGetTime(header) != 0.0 && stamp < kExactStamps;
    FUZZ_CHECK(!exact || bytesOf(recordAgain) == recordBytes);
    return 0;
}

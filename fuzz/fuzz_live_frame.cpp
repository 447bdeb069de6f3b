/*
 * The live frame decoder (a header from its live representation). The header it gives must be
 * the one a plain reading of the frame layout gives, it must be refused only for a frame too
 * short or of another version, and its live frame must decode to the same header and encode to
 * the same bytes again, with every CRC block summing to 0.
 */
#include "FuzzHeaders.h"

using namespace fuzz;

namespace {

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

/* The bytes of a block of count after the septett that follows them restores their bits 7. */
Bytes withSeptett(const uint8_t *block, size_t count) {
    Bytes out(block, block + count);
    for (size_t i = 0; i < count; i++)
        if (block[count] & (1u << i)) out[i] |= 0x80;
    return out;
}

/* The description of the frame read straight from the layout, or empty when it has none. */
Bytes readPlainly(const uint8_t *frame, size_t size) {
    if (size < 6) return {};
    const uint8_t version = frame[5];
    Bytes out = {version};
    putLE16(out, 0); /* channel */
    putLE16(out, le16(frame + 1));
    putLE16(out, le16(frame + 3));
    if (version == kKovTarnHeaderVersionPacket) {
        if (size < 10 || size < 10 + 6 * size_t{frame[8]}) return {};
        putLE16(out, le16(frame + 6));
        putLE16(out, 0); /* info */
        for (size_t i = 0; i < frame[8]; i++) {
            const Bytes bytes = withSeptett(frame + 10 + 6 * i, 4);
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        return out;
    }
    if (version == kKovTarnHeaderVersionDatagram) {
        if (size < 16) return {};
        putLE16(out, le16(frame + 6));
        putLE16(out, 0);
        const Bytes payload = withSeptett(frame + 8, 6);
        out.insert(out.end(), payload.begin(), payload.end());
        return out;
    }
    return {};
}

bool blockSumsToZero(const Bytes &frame, size_t from, size_t count) {
    return _KovTarnHeaderCalcCrc(frame.data() + from, static_cast<ZelIndex>(count)) == 0;
}

/* The encoder writes addresses, version, command and frame count as the header holds them
 * (7-bit when they came from a frame on the bus); every byte it computes is 7-bit. */
void checkFrameCrcs(const Bytes &frame) {
    FUZZ_CHECK(frame.size() >= 10 && frame[0] == 0xAA);
    const size_t computed = frame[5] == kKovTarnHeaderVersionPacket ? 9 : 8;
    for (size_t i = computed; i < frame.size(); i++)
        FUZZ_CHECK(frame[i] < 0x80);
    if (frame[5] == kKovTarnHeaderVersionDatagram) {
        FUZZ_CHECK(frame.size() == 16 && blockSumsToZero(frame, 1, 15));
        return;
    }
    FUZZ_CHECK(frame.size() == 10 + 6 * size_t{frame[8]} && blockSumsToZero(frame, 1, 9));
    for (size_t i = 10; i < frame.size(); i += 6)
        FUZZ_CHECK(blockSumsToZero(frame, i, 6));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    initialize();
    Owned<ZelDataRef> input = dataOf(data, size);
    Owned<KovTarnHeaderRef> header(KovTarnHeaderCreateFromLiveRepresentation(nullptr, input));
    const Bytes expected = readPlainly(data, size);
    FUZZ_CHECK(static_cast<bool>(header) == !expected.empty());
    if (!header) return 0;
    const Bytes description = describeHeader(header);
    FUZZ_CHECK(description == expected);

    /* The version's own decoder gives the same. */
    Owned<KovTarnHeaderRef> typed(
        data[5] == kKovTarnHeaderVersionPacket
            ? static_cast<KovTarnHeaderRef>(_KovTarnPacketCreateFromLiveRepresentation(nullptr, input))
            : static_cast<KovTarnHeaderRef>(
                  _KovTarnDatagramCreateFromLiveRepresentation(nullptr, input)));
    FUZZ_CHECK(typed && describeHeader(typed) == description);

    Owned<ZelMutableDataRef> frame(KovTarnHeaderCreateLiveRepresentation(nullptr, header));
    FUZZ_CHECK(frame);
    const Bytes frameBytes = bytesOf(frame);
    checkFrameCrcs(frameBytes);
    Owned<KovTarnHeaderRef> again(KovTarnHeaderCreateFromLiveRepresentation(nullptr, frame));
    FUZZ_CHECK(again && describeHeader(again) == description);
    Owned<ZelMutableDataRef> frameAgain(KovTarnHeaderCreateLiveRepresentation(nullptr, again));
    FUZZ_CHECK(frameAgain && bytesOf(frameAgain) == frameBytes);
    return 0;
}

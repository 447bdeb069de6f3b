/*
 * Tests the parts shared by packets and datagrams: field accessors, ordering, the CRC and the
 * septett helpers. makePacket and makeDatagram fill the five signed 16-bit fields through the
 * header setters. The tests read those fields back and compare headers in both argument orders.
 * They also run the CRC and septett routines on byte buffers whose results are worked out by hand,
 * and push every create and decode function through allocation failures.
 */
#include "TestSupport.h"

#include <RivArudazo.h>

#include <array>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

using testsupport::Owned;
using testsupport::text;

namespace {

// The five settable fields, in the order the helpers apply them. Version is absent because it
// comes from the kind of header created.
struct Fields {
    int16_t channel, destination, source, command, info;
};

Owned<KovTarnHeaderRef> makePacket(Fields f, double time = 100.0) {
    KovTarnHeaderRef packet = KovTarnPacketCreate(nullptr);
    KovTarnHeaderSetChannel(packet, f.channel);
    KovTarnHeaderSetDestinationAddress(packet, f.destination);
    KovTarnHeaderSetSourceAddress(packet, f.source);
    KovTarnHeaderSetCommand(packet, f.command);
    KovTarnHeaderSetInfo(packet, f.info);
    KovTarnHeaderSetTime(packet, time);
    return Owned<KovTarnHeaderRef>(packet);
}

// Leaves the creation time in place, which does not matter to the compare cases because Compare
// ignores time.
Owned<KovTarnHeaderRef> makeDatagram(Fields f) {
    KovTarnHeaderRef datagram = KovTarnDatagramCreate(nullptr);
    KovTarnHeaderSetChannel(datagram, f.channel);
    KovTarnHeaderSetDestinationAddress(datagram, f.destination);
    KovTarnHeaderSetSourceAddress(datagram, f.source);
    KovTarnHeaderSetCommand(datagram, f.command);
    KovTarnHeaderSetInfo(datagram, f.info);
    return Owned<KovTarnHeaderRef>(datagram);
}

} // namespace

TEST(KovTarnHeader, NewHeadersHaveTheDefaultsOfTheirKind) {
    // New headers are stamped with the current time, so their time must lie between the two clock
    // readings.
    const double before = ZelAbsoluteTimeGetCurrent();
    Owned<KovTarnPacketRef> packet(KovTarnPacketCreate(nullptr));
    Owned<KovTarnDatagramRef> datagram(KovTarnDatagramCreate(nullptr));
    const double after = ZelAbsoluteTimeGetCurrent();
    // Only the version tells the two kinds apart: 0x10 for a packet, 0x20 for a datagram.
    EXPECT_EQ(KovTarnHeaderGetVersion(packet), 0x10);
    EXPECT_EQ(KovTarnHeaderGetVersion(datagram), 0x20);
    for (KovTarnHeaderRef h : {static_cast<KovTarnHeaderRef>(packet.get()),
                               static_cast<KovTarnHeaderRef>(datagram.get())}) {
        EXPECT_GE(KovTarnHeaderGetTime(h), before);
        EXPECT_LE(KovTarnHeaderGetTime(h), after);
        EXPECT_EQ(KovTarnHeaderGetChannel(h), 0);
        EXPECT_EQ(KovTarnHeaderGetDestinationAddress(h), 0);
        EXPECT_EQ(KovTarnHeaderGetSourceAddress(h), 0);
        EXPECT_EQ(KovTarnHeaderGetCommand(h), 0);
        EXPECT_EQ(KovTarnHeaderGetInfo(h), 0);
    }
}

TEST(KovTarnHeader, AccessorsKeepSignedSixteenBitValues) {
    // The extremes of int16_t and negative values come back unchanged, so the fields are stored
    // signed, not masked.
    Owned<KovTarnHeaderRef> h = makePacket({-1, 0x7FFF, -32768, 0x1234, -2}, 12.5);
    EXPECT_EQ(KovTarnHeaderGetChannel(h), -1);
    EXPECT_EQ(KovTarnHeaderGetDestinationAddress(h), 0x7FFF);
    EXPECT_EQ(KovTarnHeaderGetSourceAddress(h), -32768);
    EXPECT_EQ(KovTarnHeaderGetCommand(h), 0x1234);
    EXPECT_EQ(KovTarnHeaderGetInfo(h), -2);
    EXPECT_EQ(KovTarnHeaderGetTime(h), 12.5);
}

TEST(KovTarnHeader, AccessorsIgnoreWhatIsNotAHeader) {
    Owned<ZelDataRef> data(ZelDataCreate(nullptr, nullptr, 0));
    KovTarnHeaderSetChannel(nullptr, 5);
    // Setters given null or a non-header do nothing. The data object stays zero-length, so nothing
    // was written into it, and the getters fall back to 0.
    KovTarnHeaderSetCommand(data, 5);
    KovTarnHeaderSetTime(data, 5.0);
    EXPECT_EQ(KovTarnHeaderGetChannel(nullptr), 0);
    EXPECT_EQ(KovTarnHeaderGetCommand(data), 0);
    EXPECT_EQ(KovTarnHeaderGetVersion(data), 0);
    EXPECT_EQ(KovTarnHeaderGetTime(nullptr), 0.0);
    EXPECT_EQ(ZelDataGetLength(data), 0);
}

TEST(KovTarnHeader, CompareOrdersFieldByFieldIgnoringTime) {
    Owned<KovTarnHeaderRef> base = makePacket({0, 5, 5, 5, 5}, 1.0);
    struct Case {
        const char *name;
        Owned<KovTarnHeaderRef> other;
        int expected;
    };
    // Each case changes fields so that a single one decides. Fields are compared in the order
    // channel, version, destination, source, command, info. An earlier field wins even when later
    // ones point the other way, as with channel -1 against base's 0 despite the 9s.
    Case cases[] = {
        {"same fields, other time", makePacket({0, 5, 5, 5, 5}, 999.0), 0},
        {"channel decides first", makePacket({1, 0, 0, 0, 0}), -1},
        {"negative channel sorts first", makePacket({-1, 9, 9, 9, 9}), 1},
        {"version: datagram after packet", makeDatagram({0, 0, 0, 0, 0}), -1},
        {"destination", makePacket({0, 6, 0, 0, 0}), -1},
        {"source", makePacket({0, 5, 4, 9, 9}), 1},
        {"command", makePacket({0, 5, 5, 6, 0}), -1},
        {"info", makePacket({0, 5, 5, 5, 4}), 1},
    };
    // Checking both argument orders requires the result to flip sign when the arguments are
    // swapped.
    for (const Case &c : cases) {
        EXPECT_EQ(KovTarnHeaderCompare(base, c.other, nullptr), c.expected) << c.name;
        EXPECT_EQ(KovTarnHeaderCompare(c.other, base, nullptr), -c.expected) << c.name;
    }
    EXPECT_EQ(KovTarnHeaderCompare(base, base, nullptr), 0);
    // Two nulls compare equal.
    EXPECT_EQ(KovTarnHeaderCompare(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(KovTarnHeaderCompare(nullptr, base, nullptr), 1) << "null sorts last";
    EXPECT_EQ(KovTarnHeaderCompare(base, nullptr, nullptr), -1);
}

TEST(KovTarnHeader, BusCrcIsSevenBitComplementOfTheSum) {
    const uint8_t example[] = {0x10, 0x00, 0x15, 0x7E, 0x10, 0x00, 0x01, 0x00};
    const uint8_t single = 0x7F;
    // A length of zero or less leaves the sum at 0, giving 0x7F. A single 0x7F byte gives 0.
    EXPECT_EQ(_KovTarnHeaderCalcCrc(example, 0), 0x7F);
    EXPECT_EQ(_KovTarnHeaderCalcCrc(example, -3), 0x7F);
    EXPECT_EQ(_KovTarnHeaderCalcCrc(&single, 1), 0x00);
    // Worked: the eight bytes sum to 180, 0x7F - 180 is -53, and -53 & 0x7F is 75, which is 0x4B.
    EXPECT_EQ(_KovTarnHeaderCalcCrc(example, 8), 0x4B);

    std::vector<uint8_t> block(example, example + 8);
    // Appending the CRC makes the running sum equal to 0x7F modulo 128, which is why the check
    // over nine bytes gives 0.
    block.push_back(_KovTarnHeaderCalcCrc(block.data(), 8));
    EXPECT_EQ(_KovTarnHeaderCalcCrc(block.data(), 9), 0) << "a block with its CRC checks to 0";
    // The 300 bytes push the sum well past 255, so only the low seven bits of 0x7F - sum may be
    // kept.
    std::vector<uint8_t> ramp(300);
    unsigned sum = 0;
    for (size_t i = 0; i < ramp.size(); i++)
        sum += ramp[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(_KovTarnHeaderCalcCrc(ramp.data(), 300), (0x7F - sum) & 0x7F);
}

TEST(KovTarnHeader, SeptettExtractionAndInjectionAreInverse) {
    const uint8_t in[4] = {0x80, 0x01, 0xFF, 0x7F};
    uint8_t out[5];
    // Extraction clears bit 7 of each of the n input bytes and writes one extra byte whose bit i
    // is bit 7 of input i. Here only bytes 0 and 2 had that bit, giving 0b101 = 0x05.
    _KovTarnHeaderExtractSeptett(out, in, 4);
    const uint8_t expected[5] = {0x00, 0x01, 0x7F, 0x7F, 0x05};
    EXPECT_EQ(0, memcmp(out, expected, 5));
    uint8_t back[4];
    _KovTarnHeaderInjectSeptett(back, out, 4);
    EXPECT_EQ(0, memcmp(back, in, 4));

    /* In place over six bytes, as the datagram encoder does it. */
    uint8_t buffer[7] = {0xFF, 0x80, 0x00, 0x81, 0x7F, 0xC0, 0xEE};
    const uint8_t original[6] = {0xFF, 0x80, 0x00, 0x81, 0x7F, 0xC0};
    // Done in place: the gathered byte lands just past the six inputs, overwriting the 0xEE at
    // index 6.
    _KovTarnHeaderExtractSeptett(buffer, buffer, 6);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(buffer[i] & 0x80, 0) << i;
    // Bit 7 is set in 0xFF, 0x80, 0x81 and 0xC0, at positions 0, 1, 3 and 5, so the extra byte is
    // 1 + 2 + 8 + 32 = 43 = 0x2B.
    EXPECT_EQ(buffer[6], 0x2B);
    _KovTarnHeaderInjectSeptett(buffer, buffer, 6);
    EXPECT_EQ(0, memcmp(buffer, original, 6));
}

TEST(KovTarnHeader, SeptettsOfMoreThanEightBytesGatherTheFirstEight) {
    const uint8_t in[10] = {0x80, 0x01, 0x82, 0x03, 0x04, 0x05, 0x06, 0x87, 0xFF, 0x89};
    uint8_t out[11];
    memset(out, 0xEE, sizeof out);
    // Only the first eight bytes get a bit in the gathered byte. 0x80, 0x82 and 0x87 at positions
    // 0, 2 and 7 give 1 + 4 + 128 = 0x85, while bytes 8 and 9 lose bit 7 and it is kept nowhere.
    _KovTarnHeaderExtractSeptett(out, in, 10);
    const uint8_t extracted[11] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05,
                                   0x06, 0x07, 0x7F, 0x09, 0x85};
    EXPECT_EQ(0, memcmp(out, extracted, sizeof out)) << "every byte cleared, bits 0 to 7 gathered";

    uint8_t back[10];
    memset(back, 0xEE, sizeof back);
    // Injection restores bit 7 only into the first eight bytes, so the 0xFF at index 8 comes back
    // as 0x7F.
    _KovTarnHeaderInjectSeptett(back, out, 10);
    const uint8_t injected[10] = {0x80, 0x01, 0x82, 0x03, 0x04, 0x05, 0x06, 0x87, 0x7F, 0x09};
    EXPECT_EQ(0, memcmp(back, injected, sizeof back)) << "bytes past the eighth are copied";

    uint8_t empty = 0xEE;
    // Even with length 0 the gathered byte is written, so the one-byte buffer changes from 0xEE.
    _KovTarnHeaderExtractSeptett(&empty, in, 0);
    EXPECT_EQ(empty, 0) << "no bytes: an empty septett";
}

TEST(KovTarnHeader, SeptettOfANegativeLengthIsRefused) {
    testsupport::AssertionRecorder recorder;
    uint8_t buffer[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    // The output overlaps the input at offset 2, yet with length -1 neither call touches the
    // buffer. Each only raises its length assertion.
    _KovTarnHeaderExtractSeptett(buffer + 2, buffer, -1);
    _KovTarnHeaderInjectSeptett(buffer + 2, buffer, -1);
    for (uint8_t b : buffer)
        EXPECT_EQ(b, 0xFF);
    EXPECT_EQ(recorder.count(), 2u);
    EXPECT_TRUE(recorder.saw("length >= 0"));
}

TEST(KovTarnHeader, CreationsFailCleanlyOnEveryAllocation) {
    Owned<KovTarnHeaderRef> packet(KovTarnPacketCreate(nullptr));
    KovTarnPacketSetFrameCount(static_cast<KovTarnPacketRef>(packet.get()), 2);
    Owned<KovTarnHeaderRef> datagram = makeDatagram({0, 1, 2, 3, 4});
    using Create = std::function<ZelTypeRef(ZelAllocatorRef)>;
    std::vector<std::pair<std::string, Create>> creations = {
        {"packet", [](ZelAllocatorRef a) { return KovTarnPacketCreate(a); }},
        {"datagram", [](ZelAllocatorRef a) { return KovTarnDatagramCreate(a); }},
    };
    // The live and recorded forms are made once with the default allocator and held here. The
    // decode lambdas capture the raw refs, which must stay alive while the helper runs them.
    std::vector<Owned<ZelDataRef>> representations;
    for (KovTarnHeaderRef header : {packet.get(), datagram.get()}) {
        const std::string kind = header == packet.get() ? "packet " : "datagram ";
        representations.emplace_back(KovTarnHeaderCreateLiveRepresentation(nullptr, header));
        ZelDataRef live = representations.back();
        representations.emplace_back(KovTarnHeaderCreateRecordedRepresentation(nullptr, header));
        ZelDataRef record = representations.back();
        creations.push_back({kind + "live frame", [header](ZelAllocatorRef a) {
                                 return KovTarnHeaderCreateLiveRepresentation(a, header);
                             }});
        creations.push_back({kind + "header record", [header](ZelAllocatorRef a) {
                                 return KovTarnHeaderCreateRecordedRepresentation(a, header);
                             }});
        creations.push_back({kind + "from its live frame", [live](ZelAllocatorRef a) {
                                 return KovTarnHeaderCreateFromLiveRepresentation(a, live);
                             }});
        creations.push_back({kind + "from its header record", [record](ZelAllocatorRef a) {
                                 return KovTarnHeaderCreateFromRecordedRepresentation(a, record);
                             }});
    }
    // Each creation runs under its own trace, so a failure names which one it was.
    for (const auto &creation : creations) {
        SCOPED_TRACE(creation.first);
        testsupport::expectNullOnEveryAllocationFailure(creation.second);
    }
}

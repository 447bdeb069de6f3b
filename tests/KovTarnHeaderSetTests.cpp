/*
 * Tests the set callbacks for headers and the header set object. The callbacks decide which
 * headers count as equal and how they hash. A header set takes its own copy of a mutable set,
 * together with a time, and can hand back its headers sorted or write them as a run of records.
 * The helpers build packets, datagrams and callback-backed mutable sets that feed
 * KovTarnHeaderSetCreate. The record tests then check byte offsets in the written output.
 */
#include "TestSupport.h"

#include <RivArudazo.h>

#include <vector>

using testsupport::bytes;
using testsupport::Owned;
using testsupport::text;
using Bytes = std::vector<uint8_t>;

namespace {

// Builds a packet with the given channel, destination and time. frames sets the frame count, and
// the packet tests show a header record is 26 + 4 * frames bytes, which the size checks below rely
// on.
Owned<KovTarnHeaderRef> packet(int16_t channel, int16_t destination, double time = 10.0,
                               ZelIndex frames = 0) {
    Owned<KovTarnHeaderRef> p(KovTarnPacketCreate(nullptr));
    KovTarnHeaderSetChannel(p, channel);
    KovTarnHeaderSetDestinationAddress(p, destination);
    KovTarnHeaderSetTime(p, time);
    KovTarnPacketSetFrameCount(static_cast<KovTarnPacketRef>(p.get()), frames);
    return p;
}

Owned<KovTarnHeaderRef> datagram(int16_t channel, int16_t destination) {
    Owned<KovTarnHeaderRef> d(KovTarnDatagramCreate(nullptr));
    KovTarnHeaderSetChannel(d, channel);
    KovTarnHeaderSetDestinationAddress(d, destination);
    return d;
}

// Uses kKovTarnHeaderSetCallBacks, so a header equal to one already stored replaces it instead of
// sitting beside it. This mutable set is the input KovTarnHeaderSetCreate takes.
Owned<ZelMutableSetRef> headerSetOf(std::initializer_list<KovTarnHeaderRef> headers) {
    Owned<ZelMutableSetRef> set(ZelSetCreateMutable(nullptr, 0, &kKovTarnHeaderSetCallBacks));
    for (KovTarnHeaderRef h : headers)
        ZelSetSetValue(set, h);
    return set;
}

} // namespace

TEST(KovTarnHeaderSetCallBacks, IdentityIgnoresTimeAndPayloadButNotType) {
    const ZelSetCallBacks &cb = kKovTarnHeaderSetCallBacks;
    // a and b differ only in time and frame count, which the callbacks leave out of both equal and
    // hash. d and other differ from a in kind and in destination.
    Owned<KovTarnHeaderRef> a = packet(1, 5, 10.0, 0), b = packet(1, 5, 99.0, 3);
    Owned<KovTarnHeaderRef> d = datagram(1, 5), other = packet(1, 6);
    EXPECT_TRUE(cb.equal(a, b));
    EXPECT_EQ(cb.hash(a), cb.hash(b));
    EXPECT_FALSE(cb.equal(a, d)) << "a packet and a datagram are never equal";
    EXPECT_FALSE(cb.equal(a, other));
    // Comparing with null gives false rather than failing, and a header equals itself.
    EXPECT_FALSE(cb.equal(a, nullptr));
    EXPECT_TRUE(cb.equal(a, a));

    /* h = ((((23 + ch) * 13 + dst) * 13 + src) * 13 + ver) * 13 + cmd) * 13 + info, 32 bits. */
    Owned<KovTarnHeaderRef> h(KovTarnPacketCreate(nullptr));
    KovTarnHeaderSetChannel(h, -1);
    KovTarnHeaderSetDestinationAddress(h, 2);
    KovTarnHeaderSetSourceAddress(h, -3);
    KovTarnHeaderSetCommand(h, 4);
    KovTarnHeaderSetInfo(h, 5);
    // The seed is 22 because 23 plus the channel -1 is 22. Each later field is folded in by
    // multiplying by 13 in unsigned 32-bit arithmetic, so the source -3 wraps. 0x10 is the version
    // every new packet gets.
    uint32_t expected = 22;
    for (int32_t field : {2, -3, 0x10, 4, 5})
        expected = expected * 13u + static_cast<uint32_t>(field);
    EXPECT_EQ(cb.hash(h), expected);

    // The description prints the version in decimal, 16, and the signed fields with their signs.
    Owned<ZelStringRef> description(cb.copyDescription(h));
    char want[128];
    snprintf(want, sizeof want, "<KovTarnHeader %p ch=-1 dst=2 src=-3 ver=16 cmd=4 info=5>",
             static_cast<const void *>(h.get()));
    EXPECT_EQ(text(description), want);
}

TEST(KovTarnHeaderSet, NewerEqualHeaderReplacesTheOlder) {
    Owned<KovTarnHeaderRef> older = packet(0, 5, 1.0, 1), newer = packet(0, 5, 2.0, 2);
    Owned<ZelMutableSetRef> set = headerSetOf({older, newer});
    EXPECT_EQ(ZelSetGetCount(set), 1);
    // Looking up the older header finds the newer one, because ZelSetSetValue put the equal
    // newcomer in its place.
    EXPECT_EQ(ZelSetGetValue(set, older), newer.get());
    EXPECT_EQ(ZelGetRetainCount(older), 1) << "the set let go of the older header";
}

TEST(KovTarnHeaderSet, SortedHeadersPutPacketsBeforeDatagramsWithinAChannel) {
    Owned<KovTarnHeaderRef> d0 = datagram(0, 1), p0 = packet(0, 9), p1 = packet(1, 0),
                            d1 = datagram(1, 0), p0b = packet(0, 2);
    Owned<ZelMutableSetRef> headers = headerSetOf({d0, p0, p1, d1, p0b});
    Owned<KovTarnHeaderSetRef> set(KovTarnHeaderSetCreate(nullptr, 5.0, headers));
    ASSERT_NE(set.get(), nullptr);
    EXPECT_EQ(KovTarnHeaderSetGetTime(set), 5.0);
    EXPECT_EQ(ZelSetGetCount(KovTarnHeaderSetGetHeaderSet(set)), 5);
    ZelSetRemoveAllValues(headers);
    EXPECT_EQ(ZelSetGetCount(KovTarnHeaderSetGetHeaderSet(set)), 5) << "the set keeps a copy";

    Owned<ZelMutableArrayRef> sorted(KovTarnHeaderSetCopySortedHeaders(set));
    // Channel decides first, then packets (version 0x10) come before datagrams (0x20), then
    // destination. So in channel 0, p0b (dst 2) precedes p0 (dst 9), and d0 comes after both even
    // though its destination 1 is smaller.
    const KovTarnHeaderRef expected[] = {p0b, p0, d0, p1, d1};
    ASSERT_EQ(ZelArrayGetCount(sorted), 5);
    for (ZelIndex i = 0; i < 5; i++)
        EXPECT_EQ(ZelArrayGetValueAtIndex(sorted, i), expected[i]);
}

TEST(KovTarnHeaderSet, ANegativeChannelIsWrittenAsSixteenBits) {
    Owned<KovTarnHeaderRef> h = packet(-1, 3);
    Owned<ZelMutableSetRef> headers = headerSetOf({h});
    Owned<KovTarnHeaderSetRef> set(KovTarnHeaderSetCreate(nullptr, 0.0, headers));
    Owned<ZelMutableDataRef> data(KovTarnHeaderSetCreateRecordedRepresentation(nullptr, set));
    const Bytes all = bytes(data);
    ASSERT_GE(all.size(), 30u);
    // The 14-byte header set record comes first, so the channel record starts at offset 14 and its
    // type byte sits at 15. Its channel field follows the 8-byte time at 20, taking offsets 28 and
    // 29, low byte first.
    EXPECT_EQ(all[15], 0x77);
    // -1 in two's complement fills both bytes with 0xFF.
    EXPECT_EQ(all[28], 0xFF);
    EXPECT_EQ(all[29], 0xFF);
}

TEST(KovTarnHeaderSet, AHeaderTooLongForARecordIsLeftOutButItsChannelRecordStays) {
    // tooLong has 16378 frames, so its record would be 26 + 4 * 16378 = 65538 bytes, more than a
    // 16-bit length field holds. small's record is 26 + 4 = 30 bytes.
    Owned<KovTarnHeaderRef> small = packet(0, 1, 10.0, 1), tooLong = packet(2, 1, 10.0, 16378);
    Owned<KovTarnHeaderRef> after = datagram(3, 1);
    Owned<ZelMutableSetRef> headers = headerSetOf({small, tooLong, after});
    Owned<KovTarnHeaderSetRef> set(KovTarnHeaderSetCreate(nullptr, 10.0, headers));
    Owned<ZelMutableDataRef> data(KovTarnHeaderSetCreateRecordedRepresentation(nullptr, set));
    Owned<ZelMutableDataRef> smallRecord(KovTarnHeaderCreateRecordedRepresentation(nullptr, small));
    Owned<ZelMutableDataRef> afterRecord(KovTarnHeaderCreateRecordedRepresentation(nullptr, after));
    const Bytes all = bytes(data);
    // 14 bytes for the set record, 30 for small (channel 0 gets no channel record), 16 each for
    // the channel records of channels 2 and 3, and 32 for the datagram. None of tooLong's own
    // record is written.
    ASSERT_EQ(all.size(), 14 + 30 + 16 + 16 + 32u);
    EXPECT_EQ(Bytes(all.begin() + 14, all.begin() + 44), bytes(smallRecord));
    // The channel record for channel 2 starts at 44 with the sync byte and the channel record
    // type. Its channel field sits at 44 + 14 = 58.
    EXPECT_EQ(Bytes(all.begin() + 44, all.begin() + 46), (Bytes{0xA5, 0x77}));
    EXPECT_EQ(all[58], 2) << "the channel record of the header left out";
    EXPECT_EQ(Bytes(all.begin() + 60, all.begin() + 62), (Bytes{0xA5, 0x77}));
    EXPECT_EQ(all[74], 3);
    EXPECT_EQ(Bytes(all.begin() + 76, all.end()), bytes(afterRecord));
}

TEST(KovTarnHeaderSet, BadArgumentsAreReported) {
    testsupport::AssertionRecorder recorder;
    // Each of the four calls gets null and raises one assertion. One of these is the type check on
    // the header set argument.
    EXPECT_EQ(KovTarnHeaderSetCreate(nullptr, 0.0, nullptr), nullptr);
    EXPECT_EQ(KovTarnHeaderSetGetHeaderSet(nullptr), nullptr);
    EXPECT_EQ(KovTarnHeaderSetCopySortedHeaders(nullptr), nullptr);
    EXPECT_EQ(KovTarnHeaderSetCreateRecordedRepresentation(nullptr, nullptr), nullptr);
    EXPECT_EQ(recorder.count(), 4u);
    EXPECT_TRUE(recorder.saw("_ZelTypeCheckValid(headerSet, KovTarnHeaderSetGetTypeID())"));
}

TEST(KovTarnHeaderSet, CreationFailsCleanlyOnEveryAllocation) {
    Owned<KovTarnHeaderRef> a = packet(0, 1, 10.0, 2), b = datagram(3, 1);
    Owned<ZelMutableSetRef> headers = headerSetOf({a, b});
    // set is made with the default allocator, so the second check fails allocations only while
    // writing the records, not while making the set.
    Owned<KovTarnHeaderSetRef> set(KovTarnHeaderSetCreate(nullptr, 1.0, headers));
    testsupport::expectNullOnEveryAllocationFailure(
        [&](ZelAllocatorRef alloc) { return KovTarnHeaderSetCreate(alloc, 1.0, headers); });
    testsupport::expectNullOnEveryAllocationFailure([&](ZelAllocatorRef alloc) {
        return KovTarnHeaderSetCreateRecordedRepresentation(alloc, set);
    });
}

TEST(KovTarnProtocol, CreatesAnObjectOfItsType) {
    Owned<KovTarnProtocolRef> protocol(KovTarnProtocolCreate(nullptr, 1, "ignored"));
    ASSERT_NE(protocol.get(), nullptr);
    // Only the type of the created object is checked.
    EXPECT_EQ(ZelGetTypeID(protocol), KovTarnProtocolGetTypeID());
}

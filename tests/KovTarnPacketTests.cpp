/*
 * Tests packets: type registration, frame count and frame data, and the two byte forms a packet
 * takes, the live frame and the header record. packetWith sets the frame count from the payload
 * length before copying the payload in, and frameDataOf reads it back as bytes. The round-trip
 * tests encode with one function, decode with its partner and compare fields, payload and time.
 * Other tests probe the limits of the decoders and the encoder.
 */
#include "TestSupport.h"

#include <RivArudazo.h>

#include <cstdio>
#include <random>
#include <vector>

using testsupport::bytes;
using testsupport::makeData;
using testsupport::Owned;
using testsupport::text;
using Bytes = std::vector<uint8_t>;

namespace {

Owned<KovTarnPacketRef> packetWith(int16_t destination, int16_t source, int16_t command,
                                   const Bytes &frameData) {
    Owned<KovTarnPacketRef> packet(KovTarnPacketCreate(nullptr));
    KovTarnHeaderSetDestinationAddress(packet, destination);
    KovTarnHeaderSetSourceAddress(packet, source);
    KovTarnHeaderSetCommand(packet, command);
    // (size + 3) / 4 rounds up to whole 4-byte frames; for example, 7 bytes give 2 frames. The
    // count must come first, since setting frame data fills only the space the count gives and
    // zeroes the rest.
    KovTarnPacketSetFrameCount(packet, static_cast<ZelIndex>((frameData.size() + 3) / 4));
    Owned<ZelDataRef> data = makeData(frameData);
    KovTarnPacketSetFrameData(packet, data);
    return packet;
}

Bytes frameDataOf(KovTarnPacketRef packet) {
    Owned<ZelDataRef> copy(KovTarnPacketCopyFrameData(packet));
    return bytes(copy);
}

} // namespace

TEST(KovTarnPacket, TypeRegistersOnFirstUseAndStays) {
    ZelTypeID id = KovTarnPacketGetTypeID();
    // Id 0 is not a registered type, and a second call must give the same id.
    EXPECT_NE(id, 0u);
    EXPECT_EQ(KovTarnPacketGetTypeID(), id);
    Owned<KovTarnPacketRef> packet(KovTarnPacketCreate(nullptr));
    EXPECT_EQ(ZelGetTypeID(packet), id);
}

TEST(KovTarnPacket, FrameCountFollowsTheFrameDataLength) {
    Owned<KovTarnPacketRef> packet(KovTarnPacketCreate(nullptr));
    EXPECT_EQ(KovTarnPacketGetFrameCount(packet), 0);
    ASSERT_TRUE(KovTarnPacketSetFrameCount(packet, 3));
    EXPECT_EQ(KovTarnPacketGetFrameCount(packet), 3);
    // Setting the count sizes the frame data at 4 bytes per frame, all zero.
    EXPECT_EQ(frameDataOf(packet), Bytes(12, 0));
    ASSERT_TRUE(KovTarnPacketSetFrameCount(packet, 128));
    EXPECT_EQ(KovTarnPacketGetFrameCount(packet), -128) << "512 bytes read as a signed 8-bit count";
    testsupport::AssertionRecorder recorder;
    // -1 fails the range assertion and the call returns false. The upper bound LONG_MAX / 4 keeps
    // the byte size 4 * count within a long.
    EXPECT_FALSE(KovTarnPacketSetFrameCount(packet, -1));
    EXPECT_TRUE(recorder.saw("count >= 0 && count <= LONG_MAX / 4"));
}

TEST(KovTarnPacket, SetFrameDataCopiesWhatFitsAndZeroesTheRest) {
    Owned<KovTarnPacketRef> packet(KovTarnPacketCreate(nullptr));
    KovTarnPacketSetFrameCount(packet, 2);
    Owned<ZelDataRef> ten = makeData({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    // Ten bytes into two frames: only the first 8 fit. Below, a shorter source leaves zeros after
    // it, and the frame count stays 2 either way.
    KovTarnPacketSetFrameData(packet, ten);
    EXPECT_EQ(frameDataOf(packet), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    Owned<ZelDataRef> three = makeData({0xA, 0xB, 0xC});
    KovTarnPacketSetFrameData(packet, three);
    EXPECT_EQ(frameDataOf(packet), (Bytes{0xA, 0xB, 0xC, 0, 0, 0, 0, 0}));
    EXPECT_EQ(KovTarnPacketGetFrameCount(packet), 2);
}

TEST(KovTarnPacket, LiveFrameRoundTripKeepsAddressingAndPayload) {
    std::mt19937 random(7);
    for (int frames = 0; frames <= 127; frames++) {
        Bytes payload(4 * static_cast<size_t>(frames));
        for (uint8_t &b : payload)
            b = static_cast<uint8_t>(random());
        // Masking with 0x7F7F keeps bit 7 clear in both bytes of each address and of the command.
        // The payload is fully random and must still come back byte for byte.
        const int16_t destination = static_cast<int16_t>(random() & 0x7F7F);
        const int16_t source = static_cast<int16_t>(random() & 0x7F7F);
        const int16_t command = static_cast<int16_t>(random() & 0x7F7F);
        Owned<KovTarnPacketRef> packet = packetWith(destination, source, command, payload);
        KovTarnHeaderSetChannel(packet, 3);
        KovTarnHeaderSetInfo(packet, 9);
        Owned<ZelMutableDataRef> live(KovTarnHeaderCreateLiveRepresentation(nullptr, packet));
        // Each 4-byte frame adds 6 bytes to 10 fixed ones; for example, 127 frames give 10 + 762 =
        // 772.
        ASSERT_EQ(ZelDataGetLength(live), 10 + 6 * frames);
        const double before = ZelAbsoluteTimeGetCurrent();
        Owned<KovTarnHeaderRef> back(KovTarnHeaderCreateFromLiveRepresentation(nullptr, live));
        ASSERT_NE(back.get(), nullptr);
        EXPECT_EQ(ZelGetTypeID(back), KovTarnPacketGetTypeID());
        EXPECT_EQ(KovTarnHeaderGetDestinationAddress(back), destination);
        EXPECT_EQ(KovTarnHeaderGetSourceAddress(back), source);
        EXPECT_EQ(KovTarnHeaderGetCommand(back), command);
        // Channel and info were set to 3 and 9 but come back as 0, so the live frame does not
        // carry them.
        EXPECT_EQ(KovTarnHeaderGetChannel(back), 0);
        EXPECT_EQ(KovTarnHeaderGetInfo(back), 0);
        // The decoder stamps the new header with the current time instead of carrying a time over.
        EXPECT_GE(KovTarnHeaderGetTime(back), before);
        EXPECT_EQ(frameDataOf(static_cast<KovTarnPacketRef>(back.get())), payload) << frames;
    }
}

TEST(KovTarnPacket, HeaderRecordRoundTripKeepsTimeToTheMillisecond) {
    std::mt19937 random(11);
    for (int frames = 0; frames <= 127; frames += 9) {
        Bytes payload(4 * static_cast<size_t>(frames));
        for (uint8_t &b : payload)
            b = static_cast<uint8_t>(random());
        Owned<KovTarnPacketRef> packet =
            packetWith(static_cast<int16_t>(random()), static_cast<int16_t>(random()),
                       static_cast<int16_t>(random()), payload);
        KovTarnHeaderSetInfo(packet, static_cast<int16_t>(random()));
        KovTarnHeaderSetChannel(packet, 4);
        // Times step by 0.0317 s from 8.0e8, so the part below a second differs from packet to
        // packet. frames runs 0, 9, ..., 126.
        const double time = 8.0e8 + frames * 0.0317;
        KovTarnHeaderSetTime(packet, time);
        Owned<ZelMutableDataRef> record(KovTarnHeaderCreateRecordedRepresentation(nullptr, packet));
        Owned<KovTarnHeaderRef> back(
            KovTarnHeaderCreateFromRecordedRepresentation(nullptr, record));
        ASSERT_NE(back.get(), nullptr);
        // Channel 0 against the original's 4 decides Compare before any other field. Once the
        // channel is restored, every field matches.
        EXPECT_EQ(KovTarnHeaderCompare(back, packet, nullptr), -1) << "channel comes back as 0";
        KovTarnHeaderSetChannel(back, 4);
        EXPECT_EQ(KovTarnHeaderCompare(back, packet, nullptr), 0);
        EXPECT_EQ(frameDataOf(static_cast<KovTarnPacketRef>(back.get())), payload);
        // The time is kept to within a millisecond and does not come back later than written
        // beyond float noise, so the remainder below a millisecond is dropped, not rounded up.
        EXPECT_NEAR(KovTarnHeaderGetTime(back), time, 0.001);
        EXPECT_LE(KovTarnHeaderGetTime(back), time + 1e-6);
        Owned<ZelMutableDataRef> again(KovTarnHeaderCreateRecordedRepresentation(nullptr, back));
        EXPECT_EQ(bytes(again), bytes(record)) << "read and written back, the record is the same";
    }
}

TEST(KovTarnPacket, RecordKeepsAPartialLastFrame) {
    Owned<KovTarnPacketRef> packet(KovTarnPacketCreate(nullptr));
    Owned<ZelMutableDataRef> record(KovTarnHeaderCreateRecordedRepresentation(nullptr, packet));
    Bytes withSeven = bytes(record);
    // An empty packet's record is 26 bytes. Both length copies, at offsets 2 and 4, become 33 = 26
    // + 7, and the payload length at 22 becomes 7. The record then holds one full frame and three
    // more bytes.
    withSeven[2] = withSeven[4] = 33;
    withSeven[22] = 7;
    for (uint8_t b = 1; b <= 7; b++)
        withSeven.push_back(b);
    Owned<ZelDataRef> data = makeData(withSeven);
    Owned<KovTarnHeaderRef> back(KovTarnHeaderCreateFromRecordedRepresentation(nullptr, data));
    ASSERT_NE(back.get(), nullptr);
    KovTarnPacketRef packetBack = static_cast<KovTarnPacketRef>(back.get());
    // The three bytes past the first frame do not make a second frame.
    EXPECT_EQ(KovTarnPacketGetFrameCount(packetBack), 1);
    EXPECT_EQ(frameDataOf(packetBack), (Bytes{1, 2, 3, 4, 5, 6, 7}));
    Owned<ZelMutableDataRef> live(KovTarnHeaderCreateLiveRepresentation(nullptr, back));
    EXPECT_EQ(ZelDataGetLength(live), 16) << "the last 3 bytes are not sent";
    Owned<ZelMutableDataRef> again(KovTarnHeaderCreateRecordedRepresentation(nullptr, back));
    EXPECT_EQ(bytes(again)[22], 7) << "but they stay in the record";
}

TEST(KovTarnPacket, EveryTruncationOfAFrameOrRecordGivesNull) {
    Owned<KovTarnPacketRef> packet =
        packetWith(0x11, 0x22, 0x33, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    Owned<ZelMutableDataRef> live(KovTarnHeaderCreateLiveRepresentation(nullptr, packet));
    Owned<ZelMutableDataRef> record(KovTarnHeaderCreateRecordedRepresentation(nullptr, packet));
    for (ZelDataRef full :
         {static_cast<ZelDataRef>(live.get()), static_cast<ZelDataRef>(record.get())}) {
        const Bytes all = bytes(full);
        for (size_t cut = 0; cut < all.size(); cut++) {
            /* Exact-size heap copies so that AddressSanitizer sees any read past the end. */
            Owned<ZelDataRef> shorter(
                ZelDataCreate(nullptr, all.data(), static_cast<ZelIndex>(cut)));
            // Each prefix goes to both decoders, so a cut live frame also meets the record decoder
            // and the other way round. Every one must give null.
            EXPECT_EQ(KovTarnHeaderCreateFromLiveRepresentation(nullptr, shorter), nullptr) << cut;
            EXPECT_EQ(KovTarnHeaderCreateFromRecordedRepresentation(nullptr, shorter), nullptr)
                << cut;
        }
    }
}

TEST(KovTarnPacket, RecordLongerThanItsLengthFieldIsRefused) {
    Owned<KovTarnPacketRef> packet(KovTarnPacketCreate(nullptr));
    ASSERT_TRUE(KovTarnPacketSetFrameCount(packet, 16377));
    Owned<ZelMutableDataRef> fits(KovTarnHeaderCreateRecordedRepresentation(nullptr, packet));
    // 26 + 4 * 16377 = 65534 still fits a 16-bit length field. One more frame makes 65538, which
    // does not fit, and the encoder then gives null.
    EXPECT_EQ(ZelDataGetLength(fits), 65534);
    ASSERT_TRUE(KovTarnPacketSetFrameCount(packet, 16378));
    EXPECT_EQ(KovTarnHeaderCreateRecordedRepresentation(nullptr, packet), nullptr);
}

TEST(KovTarnPacket, DescriptionShowsTheFields) {
    Owned<KovTarnPacketRef> packet = packetWith(0x0010, -1, 0x0102, {});
    KovTarnHeaderSetTime(packet, 12.5);
    Owned<ZelStringRef> description(ZelCopyDescription(packet));
    char expected[200];
    // The source -1 appears as 0xFFFFFFFF, that is, sign-extended to 32 bits before printing in
    // hex. Destination and command print with four digits.
    snprintf(expected, sizeof expected,
             "<%p:KovTarnPacket retainCount=1 time=12.500000 channel=0 destination=0x0010 "
             "source=0xFFFFFFFF version=0x10 command=0x0102>",
             static_cast<const void *>(packet.get()));
    EXPECT_EQ(text(description), expected);
}

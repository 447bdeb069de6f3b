/*
 * Tests the datagram type's live frame and recorded forms, its description text and how its
 * checked accessors and parsers reject bad input. The `datagramWith` helper builds a datagram with
 * known header fields, value id and value. Each test then converts it to bytes and parses it back,
 * or feeds deliberately wrong objects and data. Failed checks inside the library are captured by
 * an `AssertionRecorder`, so tests can count them and inspect the function, file and expression
 * each one reports.
 */
#include "TestSupport.h"

#include <RivArudazo.h>

#include <cstdio>
#include <random>
#include <vector>

using testsupport::AssertionRecorder;
using testsupport::bytes;
using testsupport::makeData;
using testsupport::Owned;
using testsupport::text;
using Bytes = std::vector<uint8_t>;

namespace {

// Creates a datagram with a null allocator and fills the three header addresses or command before
// the datagram-specific value id and value, so every test starts from fully known fields.
Owned<KovTarnDatagramRef> datagramWith(int16_t destination, int16_t source, int16_t command,
                                       uint16_t valueId, int32_t value) {
    Owned<KovTarnDatagramRef> datagram(KovTarnDatagramCreate(nullptr));
    KovTarnHeaderSetDestinationAddress(datagram, destination);
    KovTarnHeaderSetSourceAddress(datagram, source);
    KovTarnHeaderSetCommand(datagram, command);
    KovTarnDatagramSetValueId(datagram, valueId);
    KovTarnDatagramSetValue(datagram, value);
    return datagram;
}

} // namespace

TEST(KovTarnDatagram, LiveFrameLayoutWithSeptettOverIdAndValue) {
    Owned<KovTarnDatagramRef> datagram = datagramWith(0x0015, 0x0010, 0x0300, 0x1234, -1);
    Owned<ZelMutableDataRef> live(KovTarnHeaderCreateLiveRepresentation(nullptr, datagram));
    const Bytes frame = bytes(live);
    ASSERT_EQ(frame.size(), 16u);
    // The first eight bytes are the header part of the live frame, pinned byte for byte from the
    // inputs given to `datagramWith`.
    EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 8),
              (Bytes{0xAA, 0x15, 0x00, 0x10, 0x00, 0x20, 0x00, 0x03}));
    // Bytes 8 to 14 carry the value id and the value, with a value of -1 as its input.
    EXPECT_EQ(Bytes(frame.begin() + 8, frame.begin() + 15),
              (Bytes{0x34, 0x12, 0x7F, 0x7F, 0x7F, 0x7F, 0x3C}));
    // The final byte is the check value over bytes 1 to 14, so the leading byte is outside the
    // check.
    EXPECT_EQ(frame[15], _KovTarnHeaderCalcCrc(frame.data() + 1, 14));
    // Running the check over the payload plus its own check byte must give zero, which is how a
    // receiver can validate a frame in one pass.
    EXPECT_EQ(_KovTarnHeaderCalcCrc(frame.data() + 1, 15), 0);

    Owned<KovTarnHeaderRef> back(KovTarnHeaderCreateFromLiveRepresentation(nullptr, live));
    ASSERT_NE(back.get(), nullptr);
    KovTarnDatagramRef d = static_cast<KovTarnDatagramRef>(back.get());
    EXPECT_EQ(KovTarnDatagramGetValueId(d), 0x1234);
    EXPECT_EQ(KovTarnDatagramGetValue(d), -1);
}

TEST(KovTarnDatagram, LiveAndRecordRoundTrips) {
    std::mt19937 random(5);
    for (int i = 0; i < 500; i++) {
        // Masking with 0x7F7F clears the top bit of both bytes of each 16-bit header field,
        // keeping the random inputs in the range this test round-trips.
        const int16_t destination = static_cast<int16_t>(random() & 0x7F7F);
        const int16_t source = static_cast<int16_t>(random() & 0x7F7F);
        const int16_t command = static_cast<int16_t>(random() & 0x7F7F);
        const uint16_t valueId = static_cast<uint16_t>(random());
        const int32_t value = static_cast<int32_t>(random());
        Owned<KovTarnDatagramRef> datagram =
            datagramWith(destination, source, command, valueId, value);
        KovTarnHeaderSetInfo(datagram, static_cast<int16_t>(random()));
        KovTarnHeaderSetTime(datagram, 7.5e8 + i * 0.001);

        Owned<ZelMutableDataRef> live(KovTarnHeaderCreateLiveRepresentation(nullptr, datagram));
        Owned<KovTarnHeaderRef> fromLive(KovTarnHeaderCreateFromLiveRepresentation(nullptr, live));
        ASSERT_NE(fromLive.get(), nullptr);
        // The info field is not carried in the live frame, so a parsed frame reports 0. It is
        // copied over from the original before the full comparison.
        EXPECT_EQ(KovTarnHeaderGetInfo(fromLive), 0);
        KovTarnHeaderSetInfo(fromLive, KovTarnHeaderGetInfo(datagram));
        EXPECT_EQ(KovTarnHeaderCompare(fromLive, datagram, nullptr), 0);
        EXPECT_EQ(KovTarnDatagramGetValueId(static_cast<KovTarnDatagramRef>(fromLive.get())),
                  valueId);
        EXPECT_EQ(KovTarnDatagramGetValue(static_cast<KovTarnDatagramRef>(fromLive.get())), value);

        Owned<ZelMutableDataRef> record(
            KovTarnHeaderCreateRecordedRepresentation(nullptr, datagram));
        // The recorded form always has a fixed length of 32 bytes regardless of the random field
        // values, and byte 22 is fixed at 6.
        ASSERT_EQ(ZelDataGetLength(record), 32);
        EXPECT_EQ(bytes(record)[22], 6);
        Owned<KovTarnHeaderRef> fromRecord(
            KovTarnHeaderCreateFromRecordedRepresentation(nullptr, record));
        ASSERT_NE(fromRecord.get(), nullptr);
        EXPECT_EQ(KovTarnHeaderCompare(fromRecord, datagram, nullptr), 0);
        // Time survives the record only to within 1e-6, so it is compared with a tolerance rather
        // than exactly.
        EXPECT_NEAR(KovTarnHeaderGetTime(fromRecord), KovTarnHeaderGetTime(datagram), 1e-6);
        Owned<ZelMutableDataRef> again(
            KovTarnHeaderCreateRecordedRepresentation(nullptr, fromRecord));
        // Re-encoding the parsed record must reproduce identical bytes, which proves parsing loses
        // nothing the writer emits.
        EXPECT_EQ(bytes(again), bytes(record)) << "read and written back, the record is the same";
        EXPECT_EQ(KovTarnDatagramGetValue(static_cast<KovTarnDatagramRef>(fromRecord.get())),
                  value);
    }
}

TEST(KovTarnDatagram, AccessorsCheckTheirObject) {
    AssertionRecorder recorder;
    Owned<KovTarnPacketRef> packet(KovTarnPacketCreate(nullptr));
    // A packet is passed off as a datagram, so the type check in each accessor must fail and
    // return without acting.
    KovTarnDatagramRef notADatagram = reinterpret_cast<KovTarnDatagramRef>(packet.get());
    EXPECT_EQ(KovTarnDatagramGetValueId(notADatagram), 0);
    EXPECT_EQ(KovTarnDatagramGetValue(nullptr), 0);
    KovTarnDatagramSetValueId(notADatagram, 5);
    KovTarnDatagramSetValue(nullptr, 5);
    // A frame count of zero shows the two rejected setters did not write into the packet they were
    // given.
    EXPECT_EQ(KovTarnPacketGetFrameCount(packet), 0) << "the packet was not written to";
    const std::pair<const char *, long> expected[] = {{"KovTarnDatagramGetValueId", 270},
                                                      {"KovTarnDatagramGetValue", 277},
                                                      {"KovTarnDatagramSetValueId", 284},
                                                      {"KovTarnDatagramSetValue", 291}};
    // Exactly one recorded failure is expected per accessor call, in call order, and each must
    // name its function, source location and the type-check expression.
    ASSERT_EQ(recorder.count(), 4u);
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(recorder.all()[i].function, expected[i].first);
        EXPECT_EQ(recorder.all()[i].line, expected[i].second);
        EXPECT_EQ(recorder.all()[i].file, "src/KovTarnDatagram");
        EXPECT_EQ(recorder.all()[i].expression,
                  "_ZelTypeCheckValid(datagram, KovTarnDatagramGetTypeID())");
    }
}

TEST(KovTarnDatagram, CreateChecksTheAllocator) {
    AssertionRecorder recorder;
    // A data object is disguised as an allocator. The reported expression shows that a null
    // allocator passes the check while a wrong-typed one fails, so creation returns null.
    Owned<ZelDataRef> notAnAllocator(ZelDataCreate(nullptr, nullptr, 0));
    EXPECT_EQ(KovTarnDatagramCreate(reinterpret_cast<ZelAllocatorRef>(notAnAllocator.get())),
              nullptr);
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.all()[0].line, 263);
    EXPECT_EQ(recorder.all()[0].expression,
              "((allocator) == NULL) || _ZelTypeCheckValid(allocator, ZelAllocatorGetTypeID())");
}

TEST(KovTarnDatagram, DescriptionShowsTheValue) {
    Owned<KovTarnDatagramRef> datagram = datagramWith(0x10, 0x20, 0x30, 0xABCD, -5);
    KovTarnHeaderSetTime(datagram, 1.0);
    Owned<ZelStringRef> description(ZelCopyDescription(datagram));
    char expected[220];
    // The pointer is formatted with %p the same way the description prints it, so the expected
    // string matches whatever address this run allocates.
    snprintf(expected, sizeof expected,
             "<%p:KovTarnDatagram retainCount=1 time=1.000000 channel=0 destination=0x0010 "
             "source=0x0020 version=0x20 command=0x0030 valueId=0xABCD value=-5>",
             static_cast<const void *>(datagram.get()));
    EXPECT_EQ(text(description), expected);
}

TEST(KovTarnDatagram, ShortDataAndForeignVersionsGiveNull) {
    Owned<KovTarnDatagramRef> datagram = datagramWith(1, 2, 3, 4, 5);
    Owned<ZelMutableDataRef> live(KovTarnHeaderCreateLiveRepresentation(nullptr, datagram));
    Owned<ZelMutableDataRef> record(KovTarnHeaderCreateRecordedRepresentation(nullptr, datagram));
    for (ZelDataRef full :
         {static_cast<ZelDataRef>(live.get()), static_cast<ZelDataRef>(record.get())}) {
        const Bytes all = bytes(full);
        // Every prefix shorter than the full encoding, including the empty one, must be rejected
        // by both parsers, whether it came from a live frame or a record.
        for (size_t cut = 0; cut < all.size(); cut++) {
            Owned<ZelDataRef> shorter(
                ZelDataCreate(nullptr, all.data(), static_cast<ZelIndex>(cut)));
            EXPECT_EQ(KovTarnHeaderCreateFromLiveRepresentation(nullptr, shorter), nullptr);
            EXPECT_EQ(KovTarnHeaderCreateFromRecordedRepresentation(nullptr, shorter), nullptr);
        }
    }
    Bytes frame = bytes(live), rec = bytes(record);
    // These offsets hold the version byte in the live frame and the record respectively. Setting
    // it to 0x30 makes both parsers refuse the data.
    frame[5] = 0x30;
    rec[18] = 0x30;
    Owned<ZelDataRef> v30frame = makeData(frame), v30record = makeData(rec);
    EXPECT_EQ(KovTarnHeaderCreateFromLiveRepresentation(nullptr, v30frame), nullptr);
    EXPECT_EQ(KovTarnHeaderCreateFromRecordedRepresentation(nullptr, v30record), nullptr);
    Owned<ZelDataRef> empty = makeData({});
    EXPECT_EQ(KovTarnHeaderCreateFromLiveRepresentation(nullptr, empty), nullptr);
    // Asking for a live representation of a data object rather than a header also yields null.
    EXPECT_EQ(KovTarnHeaderCreateLiveRepresentation(nullptr, empty), nullptr)
        << "data is not a header";
}

/*
 * Tests the recording reader, which turns a stream of records into header sets, one set per call.
 * Helpers build records byte by byte: a 14-byte record header made of sync byte, type, two copies
 * of the length and a time stamp. They also make records from headers through
 * KovTarnHeaderCreateRecordedRepresentation. The records are fed through memory streams, a
 * one-byte-per-read stream and file set streams. readAllSets calls
 * KovTarnRecordingCreateHeaderSetFromReadData until it gives null, and the results are compared as
 * summaries or as short sketches of time and channel/destination per set.
 */
#include "TempFiles.h"
#include "TestSupport.h"

#include <KovFileSetReadStream.h>
#include <KovTarnDatagram.h>
#include <KovTarnPacket.h>
#include <KovTarnRecording.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <stdlib.h>

using testsupport::bytes;
using testsupport::Owned;
using testsupport::TempDirectory;
using Bytes = std::vector<uint8_t>;

namespace {

/* ---- Records ----------------------------------------------------------------------------- */

Bytes recordHeader(uint8_t type, uint16_t length, double time) {
    // Sync byte 0xA5, then the type, then the length twice, low byte first. The damaged-data cases
    // show a record header is refused when the copies differ.
    Bytes record = {0xA5,
                    type,
                    static_cast<uint8_t>(length),
                    static_cast<uint8_t>(length >> 8),
                    static_cast<uint8_t>(length),
                    static_cast<uint8_t>(length >> 8)};
    // The remaining 8 of the 14 bytes hold the time, written at offset 6 by the recording's own
    // stamp encoder.
    record.resize(14);
    _KovTarnRecordingSetAbsoluteTimeInRecordHeader(record.data() + 6, time);
    return record;
}

// A header set record is its 14-byte record header alone, so its length is 14.
Bytes setRecord(double time) { return recordHeader(0x44, 14, time); }

Bytes channelRecord(uint16_t channel) {
    // 16 bytes: the record header plus the channel, low byte first. 0xFFFF reads back as channel
    // -1.
    Bytes record = recordHeader(0x77, 16, 0.0);
    record.push_back(static_cast<uint8_t>(channel));
    record.push_back(static_cast<uint8_t>(channel >> 8));
    return record;
}

/* A record of type and of the given length in both copies, whatever its contents. */
Bytes rawRecord(uint8_t type, uint16_t length, const Bytes &contents) {
    // The length is written as given, so a test can claim a length that differs from the bytes
    // that follow.
    Bytes record = recordHeader(type, length, 0.0);
    record.insert(record.end(), contents.begin(), contents.end());
    return record;
}

Owned<KovTarnHeaderRef> packet(int16_t destination, ZelIndex frames = 1, int16_t channel = 0) {
    Owned<KovTarnHeaderRef> p(KovTarnPacketCreate(nullptr));
    KovTarnHeaderSetDestinationAddress(p, destination);
    KovTarnHeaderSetChannel(p, channel);
    KovTarnPacketSetFrameCount(static_cast<KovTarnPacketRef>(p.get()), frames);
    Bytes frameData;
    for (ZelIndex i = 0; i < 4 * frames; i++)
        frameData.push_back(static_cast<uint8_t>(0x80 + i));
    KovTarnPacketSetFrameData(static_cast<KovTarnPacketRef>(p.get()),
                              testsupport::makeData(frameData));
    return p;
}

Owned<KovTarnHeaderRef> datagram(int16_t destination, int16_t channel, int32_t value) {
    Owned<KovTarnHeaderRef> d(KovTarnDatagramCreate(nullptr));
    KovTarnHeaderSetDestinationAddress(d, destination);
    KovTarnHeaderSetChannel(d, channel);
    // The value id is fixed; only the value, destination and channel vary between datagrams.
    KovTarnDatagramSetValueId(static_cast<KovTarnDatagramRef>(d.get()), 0xBEEF);
    KovTarnDatagramSetValue(static_cast<KovTarnDatagramRef>(d.get()), value);
    return d;
}

Bytes headerRecord(KovTarnHeaderRef header) {
    Owned<ZelMutableDataRef> record(KovTarnHeaderCreateRecordedRepresentation(nullptr, header));
    return bytes(record);
}

Bytes packetRecord(int16_t destination, ZelIndex frames = 1) {
    return headerRecord(packet(destination, frames));
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

/* ---- What came back ---------------------------------------------------------------------- */

uint64_t stampOf(double time) {
    uint8_t stamp[8];
    _KovTarnRecordingSetAbsoluteTimeInRecordHeader(stamp, time);
    uint64_t value = 0;
    // Reads the stamp back as a little-endian integer. sketch divides it by 1000 and subtracts
    // kZelAbsoluteTimeIntervalSince1970 to recover the absolute time, so it counts milliseconds,
    // and equal stamps mean times equal to the millisecond.
    for (int i = 7; i >= 0; i--)
        value = value << 8 | stamp[i];
    return value;
}

/* Every field of a header that a recording keeps, its channel included. */
std::string describeHeader(KovTarnHeaderRef header) {
    char fields[160];
    // Time enters through its stamp, not the double, because a recording keeps only whole
    // milliseconds.
    snprintf(fields, sizeof fields, "ch=%d ver=%d dst=%d src=%d cmd=%d info=%d ms=%llu payload=",
             KovTarnHeaderGetChannel(header), KovTarnHeaderGetVersion(header),
             KovTarnHeaderGetDestinationAddress(header), KovTarnHeaderGetSourceAddress(header),
             KovTarnHeaderGetCommand(header), KovTarnHeaderGetInfo(header),
             static_cast<unsigned long long>(stampOf(KovTarnHeaderGetTime(header))));
    std::string text = fields;
    // The version picks the payload: packets list their frame bytes, and anything else is read as
    // a datagram's value id and value.
    if (KovTarnHeaderGetVersion(header) == kKovTarnHeaderVersionPacket) {
        Owned<ZelDataRef> frames(KovTarnPacketCopyFrameData(static_cast<KovTarnPacketRef>(header)));
        for (uint8_t byte : bytes(frames))
            text += std::to_string(byte) + ",";
    } else {
        KovTarnDatagramRef d = static_cast<KovTarnDatagramRef>(header);
        text += std::to_string(KovTarnDatagramGetValueId(d)) + ":" +
                std::to_string(KovTarnDatagramGetValue(d));
    }
    return text;
}

struct SetSummary {
    uint64_t stamp;
    std::vector<std::string> headers;
    std::string channelsAndDestinations; /* " channel/destination" of each header */
    bool operator==(const SetSummary &other) const {
        // Equality uses stamp and headers only. channelsAndDestinations is derived from the same
        // headers and serves only the sketches.
        return stamp == other.stamp && headers == other.headers;
    }
};

// gtest finds PrintTo, so a failed comparison prints the sets readably.
void PrintTo(const SetSummary &set, std::ostream *out) {
    *out << "{ms=" << set.stamp;
    for (const std::string &header : set.headers)
        *out << " [" << header << "]";
    *out << "}";
}

SetSummary summarize(KovTarnHeaderSetRef set) {
    SetSummary summary{stampOf(KovTarnHeaderSetGetTime(set)), {}, {}};
    // Sorting first makes summaries independent of the set's own order.
    Owned<ZelMutableArrayRef> sorted(KovTarnHeaderSetCopySortedHeaders(set));
    for (ZelIndex i = 0; i < ZelArrayGetCount(sorted); i++) {
        KovTarnHeaderRef header = ZelArrayGetValueAtIndex(sorted, i);
        summary.headers.push_back(describeHeader(header));
        summary.channelsAndDestinations +=
            " " + std::to_string(KovTarnHeaderGetChannel(header)) + "/" +
            std::to_string(KovTarnHeaderGetDestinationAddress(header));
    }
    return summary;
}

std::vector<SetSummary> readAllSets(ZelReadStreamRef stream) {
    Owned<KovTarnRecordingRef> recording(KovTarnRecordingCreate(nullptr, stream));
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_NE(recording.get(), nullptr);
    std::vector<SetSummary> sets;
    if (!recording) return sets;
    // The 1000-call limit stops the loop if a reader never gives null.
    for (int call = 0; call < 1000; call++) {
        Owned<KovTarnHeaderSetRef> set(KovTarnRecordingCreateHeaderSetFromReadData(recording));
        if (!set) break;
        sets.push_back(summarize(set));
    }
    return sets;
}

/* "time: channel/destination ..." for each set, for the tables. */
std::vector<std::string> sketch(const std::vector<SetSummary> &sets) {
    std::vector<std::string> sketches;
    for (const SetSummary &set : sets) {
        char time[32];
        // For example, a set from setRecord(100.0) prints as "100.000:".
        snprintf(time, sizeof time, "%.3f:",
                 static_cast<double>(set.stamp) / 1000.0 - kZelAbsoluteTimeIntervalSince1970);
        sketches.push_back(time + set.channelsAndDestinations);
    }
    return sketches;
}

/* ---- Streams ----------------------------------------------------------------------------- */

Owned<ZelReadStreamRef> memoryStream(const Bytes &content) {
    Owned<ZelDataRef> data = testsupport::makeData(content);
    Owned<ZelReadStreamRef> stream(ZelReadStreamCreateWithData(nullptr, data));
    EXPECT_TRUE(ZelReadStreamOpen(stream));
    return stream;
}

/* A stream that gives at most one byte per read and offers no buffer, over bytes it does not
 * own: every record arrives in pieces and every skip has to read. */
struct Trickle {
    const Bytes *content;
    size_t offset;
};

ZelIndex trickleRead(ZelReadStreamRef, uint8_t *buffer, ZelIndex length, void *info) {
    Trickle *trickle = static_cast<Trickle *>(info);
    // Returning 0 signals the end of data, once the offset reaches the end or no room was asked
    // for.
    if (length <= 0 || trickle->offset >= trickle->content->size()) return 0;
    // At most one byte per call, whatever length is asked for.
    buffer[0] = (*trickle->content)[trickle->offset++];
    return 1;
}

Owned<ZelReadStreamRef> trickleStream(Trickle *trickle) {
    // Zeroing the context leaves every callback except read unset.
    ZelReadStreamContext context = {};
    context.info = trickle;
    context.read = trickleRead;
    Owned<ZelReadStreamRef> stream(_ZelReadStreamCreateWithContext(nullptr, &context));
    EXPECT_TRUE(ZelReadStreamOpen(stream));
    return stream;
}

Owned<ZelReadStreamRef> fileSetStream(const std::vector<std::string> &files) {
    Owned<ZelMutableArrayRef> paths(ZelArrayCreateMutable(nullptr, 0, &kZelTypeArrayCallBacks));
    for (const std::string &path : files) {
        Owned<ZelStringRef> string(
            ZelStringCreateWithCString(nullptr, path.c_str(), kZelStringEncodingUTF8));
        ZelArrayAppendValue(paths, string.get());
    }
    Owned<ZelReadStreamRef> stream(KovFileSetReadStreamCreate(nullptr, paths, true));
    EXPECT_TRUE(ZelReadStreamOpen(stream));
    return stream;
}

/* A file set stream over content cut into files at the given offsets. */
Owned<ZelReadStreamRef> fileSetStream(const TempDirectory &dir, const Bytes &content,
                                      std::vector<size_t> cuts) {
    // Appending the content size makes the last file run to the end. cuts must be ascending; an
    // empty list gives one file.
    cuts.push_back(content.size());
    std::vector<std::string> files;
    size_t from = 0;
    for (size_t cut : cuts) {
        // Files are named part0, part1, ... in cut order.
        files.push_back(dir.write("part" + std::to_string(files.size()),
                                  Bytes(content.begin() + from, content.begin() + cut)));
        from = cut;
    }
    return fileSetStream(files);
}

/* ---- A recording of several header sets ------------------------------------------------- */

struct Recording {
    Bytes data;
    std::vector<SetSummary> sets;
    std::vector<size_t> setEnds; /* offset after each header set's records */
};

// longestFrames defaults to 128, one past the 127 that a signed 8-bit count holds in the frame
// count test. The longest packet's record is then 26 + 4 * 128 = 538 bytes.
Recording severalHeaderSets(double base = 7.5e8 + 0.1234567, ZelIndex longestFrames = 128) {
    std::vector<std::vector<Owned<KovTarnHeaderRef>>> contents;
    // Three sets: four headers over channels 0, 3 and -2, then an empty set, then three headers
    // over channels 0 and 9.
    contents.emplace_back();
    contents.back().push_back(packet(0x10, 2, 0));
    contents.back().push_back(packet(0x11, 0, 0));
    contents.back().push_back(datagram(0x12, 3, -123456));
    contents.back().push_back(packet(0x13, 5, -2));
    contents.emplace_back();
    contents.emplace_back();
    contents.back().push_back(datagram(0x20, 0, 7));
    contents.back().push_back(packet(0x21, longestFrames, 9));
    contents.back().push_back(datagram(0x22, 9, INT32_MIN));

    Recording recording;
    double time = base;
    for (auto &headers : contents) {
        Owned<ZelMutableSetRef> set(ZelSetCreateMutable(nullptr, 0, &kKovTarnHeaderSetCallBacks));
        int16_t n = 1;
        for (Owned<KovTarnHeaderRef> &header : headers) {
            KovTarnHeaderSetSourceAddress(header, static_cast<int16_t>(-n));
            KovTarnHeaderSetCommand(header, static_cast<int16_t>(0x7F00 + n));
            KovTarnHeaderSetInfo(header, static_cast<int16_t>(n * 1000));
            // Each header gets its own source, command and info, and a time 0.0371 s per position
            // before its set's time, so no two headers share a millisecond.
            KovTarnHeaderSetTime(header, time - 0.0371 * n++);
            ZelSetSetValue(set, header.get());
        }
        Owned<KovTarnHeaderSetRef> headerSet(KovTarnHeaderSetCreate(nullptr, time, set));
        Owned<ZelMutableDataRef> data(
            KovTarnHeaderSetCreateRecordedRepresentation(nullptr, headerSet));
        const Bytes record = bytes(data);
        recording.data.insert(recording.data.end(), record.begin(), record.end());
        // The expected summaries come from the header sets as written, before any reading.
        recording.sets.push_back(summarize(headerSet));
        recording.setEnds.push_back(recording.data.size());
        // 60.0009 s between sets shifts the part of each set's time below a millisecond.
        time += 60.0009;
    }
    return recording;
}

} // namespace

TEST(KovTarnRecordingReader, HeaderSetsComeBackAsTheyWereWritten) {
    const Recording recording = severalHeaderSets();
    ASSERT_EQ(recording.sets.size(), 3u);
    ASSERT_EQ(recording.sets[0].headers.size(), 4u);
    TempDirectory dir;
    // trickle reads recording.data in place and keeps its offset, so its stream can be read only
    // once.
    Trickle trickle{&recording.data, 0};
    const struct {
        const char *what;
        std::function<Owned<ZelReadStreamRef>()> stream;
    } streams[] = {
        {"memory", [&] { return memoryStream(recording.data); }},
        {"one byte per read, no buffer", [&] { return trickleStream(&trickle); }},
        {"a file per header set",
         [&] {
             // Cutting at the set ends puts each set in its own file, the empty one included.
             return fileSetStream(dir, recording.data,
                                  {recording.setEnds[0], recording.setEnds[1]});
         }},
    };
    for (const auto &s : streams) {
        SCOPED_TRACE(s.what);
        Owned<ZelReadStreamRef> stream = s.stream();
        EXPECT_EQ(readAllSets(stream), recording.sets);
    }
}

TEST(KovTarnRecordingReader, ReadingGoesOnAfterUnreadableFiles) {
    TempDirectory dir;
    const std::string first = dir.write("first", concat({setRecord(100.0), packetRecord(5)}));
    const std::string second = dir.write("second", concat({setRecord(200.0), packetRecord(6)}));
    const std::string empty = dir.write("empty", {});
    // removed is listed when the streams are made and deleted afterwards, so the reader meets a
    // path that no longer exists.
    const std::string removed = dir.write("removed", concat({setRecord(150.0), packetRecord(7)}));
    const struct {
        const char *what;
        std::vector<std::string> files;
    } cases[] = {
        {"an empty file", {first, empty, second}},
        {"a file removed after it was listed", {first, removed, second}},
        {"unreadable files in a row", {first, empty, removed, empty, second}},
        {"unreadable files first", {empty, removed, first, second}},
    };
    std::vector<Owned<ZelReadStreamRef>> streams;
    for (const auto &c : cases)
        streams.push_back(fileSetStream(c.files));
    std::filesystem::remove(removed);
    for (size_t i = 0; i < streams.size(); i++) {
        SCOPED_TRACE(cases[i].what);
        // Only the sets of first and second come back. The empty and the removed files add nothing
        // and do not stop the reading.
        EXPECT_EQ(sketch(readAllSets(streams[i])),
                  (std::vector<std::string>{"100.000: 0/5", "200.000: 0/6"}));
    }
}

/* Loggers lose power, so the last file of a day often ends inside a record. Whatever byte it ends
 * at, the files read as each would alone: the next file's records are neither skipped as the rest
 * of the cut record nor merged into the cut file's last set. */
TEST(KovTarnRecordingReader, AFileCutAnywhereEndsItsRecordAndItsSet) {
    const struct {
        const char *what;
        Bytes data;
    } cutFiles[] = {
        {"several header sets", severalHeaderSets(7.5e8 + 0.1234567, 3).data},
        {"a header set record whose length covers a header record",
         concat({setRecord(100.0), packetRecord(5), recordHeader(0x44, 44, 200.0), packetRecord(9),
                 packetRecord(6)})},
    };
    const Recording whole = severalHeaderSets(9.0e8 + 0.5);
    const struct {
        const char *what;
        Bytes data;
    } nextFiles[] = {
        {"a whole recording", whole.data},
        {"header records before its first header set record",
         concat({channelRecord(2), packetRecord(1), whole.data})},
    };
    TempDirectory dir;
    for (const auto &next : nextFiles) {
        SCOPED_TRACE(next.what);
        const std::string nextPath = dir.write("next", next.data);
        Owned<ZelReadStreamRef> nextAlone = memoryStream(next.data);
        const std::vector<SetSummary> nextSets = readAllSets(nextAlone);
        // The stray records make no set of their own, so nextSets equals the whole recording's
        // sets.
        ASSERT_EQ(nextSets, whole.sets);
        for (const auto &cut : cutFiles) {
            SCOPED_TRACE(cut.what);
            for (size_t length = 0; length <= cut.data.size(); length++) {
                SCOPED_TRACE(length);
                const Bytes cutData(cut.data.begin(), cut.data.begin() + length);
                Owned<ZelReadStreamRef> cutAlone = memoryStream(cutData);
                std::vector<SetSummary> expected = readAllSets(cutAlone);
                // The expected result is each file read alone, one after the other. Reading both
                // through one file set stream must give exactly that.
                expected.insert(expected.end(), nextSets.begin(), nextSets.end());
                Owned<ZelReadStreamRef> both = fileSetStream({dir.write("cut", cutData), nextPath});
                EXPECT_EQ(readAllSets(both), expected);
            }
        }
    }
}

TEST(KovTarnRecordingReader, DamagedAndUnusualData) {
    const Bytes tail = packetRecord(6, 2);
    Bytes unknownVersion = packetRecord(5);
    // Offset 18 of a header record holds the version, the byte the 0x66 raw record below sets to
    // 0x10. 0x30 is neither packet nor datagram.
    unknownVersion[18] = 0x30;
    Bytes overlongPayload = packetRecord(7);
    // Byte 22 is the payload length: 8, against the 4 bytes one frame gives.
    overlongPayload[22] = 8;
    // A whole set hidden in an unknown record's body, which must not be found by rescanning that
    // body.
    const Bytes hidden = concat({setRecord(300.0), packetRecord(9)});
    // Eight zero bytes stand in the time slot of the hand-written record headers.
    const Bytes timeStamp(8, 0);

    // Among the cases: after a stray sync byte the scan resumes at the next one. A record header
    // is refused when its length copies or the two nibbles of its type differ. An unknown type is
    // skipped by its length, even 0xFFFF. A channel record sets the channel of the headers after
    // it, but each set record resets it to 0. A set record opens its set even when cut short.
    const struct {
        const char *what;
        Bytes data;
        std::vector<std::string> sets;
    } cases[] = {
        {"nothing", {}, {}},
        {"a header set record alone", setRecord(100.0), {"100.000:"}},
        {"garbage before the first record",
         concat({{0x01, 0x02, 0x03}, setRecord(100.0), packetRecord(5)}),
         {"100.000: 0/5"}},
        {"a stray sync byte, then a record header whose length copies differ",
         concat({{0xA5, 0xA5, 0x44, 0x0E, 0x00, 0x0F, 0x00},
                 timeStamp,
                 setRecord(100.0),
                 packetRecord(5)}),
         {"100.000: 0/5"}},
        {"a record header whose high length bytes differ",
         concat(
             {setRecord(100.0), {0xA5, 0x44, 0x0E, 0x00, 0x0E, 0x01}, timeStamp, packetRecord(5)}),
         {"100.000: 0/5"}},
        {"a record header whose type nibbles differ",
         concat(
             {setRecord(100.0), {0xA5, 0x45, 0x20, 0x00, 0x20, 0x00}, timeStamp, packetRecord(5)}),
         {"100.000: 0/5"}},
        {"header records before the first header set record",
         concat({packetRecord(1), channelRecord(4), packetRecord(2), setRecord(100.0),
                 packetRecord(5)}),
         {"100.000: 0/5"}},
        {"two header set records in a row",
         concat({setRecord(100.0), setRecord(200.0), packetRecord(5)}),
         {"100.000:", "200.000: 0/5"}},
        {"a header record cut short at the end",
         concat({setRecord(100.0), packetRecord(5), Bytes(tail.begin(), tail.end() - 4)}),
         {"100.000: 0/5"}},
        {"a record of unknown type is skipped whole",
         concat({setRecord(100.0),
                 rawRecord(0x55, static_cast<uint16_t>(14 + hidden.size()), hidden),
                 packetRecord(5)}),
         {"100.000: 0/5"}},
        {"a record of unknown type of the longest length",
         concat({setRecord(100.0), rawRecord(0xFF, 0xFFFF, Bytes(0xFFFF - 14, 0xA5)),
                 packetRecord(5)}),
         {"100.000: 0/5"}},
        {"channels do not carry over into the next set",
         concat({setRecord(100.0), channelRecord(3), packetRecord(5), setRecord(200.0),
                 packetRecord(6), channelRecord(0xFFFF), packetRecord(7)}),
         {"100.000: 3/5", "200.000: -1/7 0/6"}},
        {"a header record of an unknown version",
         concat({setRecord(100.0), unknownVersion, packetRecord(6)}),
         {"100.000: 0/6"}},
        {"a header record whose payload length runs past it",
         concat({setRecord(100.0), overlongPayload, packetRecord(5)}),
         {"100.000: 0/5"}},
        {"channel records shorter than their fields",
         concat({setRecord(100.0), channelRecord(3), rawRecord(0x77, 15, {0x04}),
                 rawRecord(0x77, 14, {}), packetRecord(5)}),
         {"100.000: 3/5"}},
        {"a header record shorter than its fields",
         concat({setRecord(100.0), rawRecord(0x66, 20, {1, 0, 2, 0, 0x10, 0}), packetRecord(5)}),
         {"100.000: 0/5"}},
        {"a record header whose length is shorter than itself",
         concat({setRecord(100.0), rawRecord(0x44, 10, {}), packetRecord(5)}),
         {"100.000: 0/5"}},
        {"a header set record longer than its record header is taken whole",
         concat({setRecord(100.0), packetRecord(5), recordHeader(0x44, 20, 200.0), Bytes(6, 0xA5),
                 packetRecord(6)}),
         {"100.000: 0/5", "200.000: 0/6"}},
        {"a header set record that the data cut short still opens its set",
         concat({setRecord(100.0), packetRecord(5), recordHeader(0x44, 20, 200.0), Bytes(5, 0)}),
         {"100.000: 0/5", "200.000:"}},
        {"so does one cut right after its record header",
         concat({setRecord(100.0), packetRecord(5), recordHeader(0x44, 0xFFFF, 200.0)}),
         {"100.000: 0/5", "200.000:"}},
        {"and one that comes first, whose length covers the records after it",
         concat({recordHeader(0x44, 0xFFFF, 200.0), packetRecord(5)}),
         {"200.000:"}},
    };
    TempDirectory dir;
    // Every case runs through memory, one byte per read and one file, so no result may depend on
    // how much a read returns.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Owned<ZelReadStreamRef> stream = memoryStream(c.data);
        EXPECT_EQ(sketch(readAllSets(stream)), c.sets);
        Trickle trickle{&c.data, 0};
        Owned<ZelReadStreamRef> slow = trickleStream(&trickle);
        EXPECT_EQ(sketch(readAllSets(slow)), c.sets) << "one byte at a time";
        Owned<ZelReadStreamRef> file = fileSetStream(dir, c.data, {});
        EXPECT_EQ(sketch(readAllSets(file)), c.sets) << "from a file";
    }
}

/* A header set record is known by its record header: the time is there, and nothing after it is
 * read. Data that end inside it still give its set, empty; the call after that gives NULL. */
TEST(KovTarnRecordingReader, AHeaderSetRecordCutShortStillOpensItsSet) {
    const Bytes data = {0xA5, 0x44, 0x1B, 0x00, 0x1B, 0x00, 0x48, 0x7C,
                        0xA9, 0xEE, 0xE3, 0x00, 0x00, 0x00, 0xAF, 0xDB};
    TempDirectory dir;
    Trickle trickle{&data, 0};
    const struct {
        const char *what;
        Owned<ZelReadStreamRef> stream;
    } streams[] = {
        {"memory", memoryStream(data)},
        {"one byte per read, no buffer", trickleStream(&trickle)},
        {"a file", fileSetStream(dir, data, {})},
    };
    for (const auto &s : streams) {
        SCOPED_TRACE(s.what);
        // A fresh reader per stream, each starting at the record header.
        Owned<KovTarnRecordingRef> reader(KovTarnRecordingCreate(nullptr, s.stream));
        Owned<KovTarnHeaderSetRef> set(KovTarnRecordingCreateHeaderSetFromReadData(reader));
        ASSERT_NE(set.get(), nullptr);
        EXPECT_EQ(stampOf(KovTarnHeaderSetGetTime(set)), 978961661000u);
        EXPECT_EQ(ZelSetGetCount(KovTarnHeaderSetGetHeaderSet(set)), 0);
        EXPECT_EQ(KovTarnRecordingCreateHeaderSetFromReadData(reader), nullptr);
    }
}

TEST(KovTarnRecordingReader, EveryTruncationReadsAPrefixOfTheSets) {
    const Recording recording = severalHeaderSets();
    for (size_t length = 0; length <= recording.data.size(); length++) {
        SCOPED_TRACE(length);
        Owned<ZelReadStreamRef> stream =
            memoryStream(Bytes(recording.data.begin(), recording.data.begin() + length));
        const std::vector<SetSummary> sets = readAllSets(stream);
        // A prefix never yields more sets than the whole, and all but its last set must equal the
        // ones written.
        ASSERT_LE(sets.size(), recording.sets.size());
        if (sets.empty()) continue;
        for (size_t i = 0; i + 1 < sets.size(); i++)
            EXPECT_EQ(sets[i], recording.sets[i]);
        // The last set may be cut: its stamp must match, and every header it has must be in the
        // full set, though some may be missing.
        const SetSummary &last = sets.back(), &full = recording.sets[sets.size() - 1];
        EXPECT_EQ(last.stamp, full.stamp);
        for (const std::string &header : last.headers)
            EXPECT_NE(std::find(full.headers.begin(), full.headers.end(), header),
                      full.headers.end())
                << "the last set holds only headers of the full set";
    }
}

TEST(KovTarnRecordingReader, ReadersShareTheBufferButNotTheirState) {
    const Recording recording = severalHeaderSets();
    Owned<ZelReadStreamRef> first = memoryStream(recording.data);
    Owned<ZelReadStreamRef> second = memoryStream(recording.data);
    Owned<KovTarnRecordingRef> a(KovTarnRecordingCreate(nullptr, first));
    Owned<KovTarnRecordingRef> b(KovTarnRecordingCreate(nullptr, second));
    // The two readers alternate with a module reset between them, so anything a reader needs from
    // one call to the next must live in the reader, not in the shared buffer.
    for (const SetSummary &expected : recording.sets) {
        Owned<KovTarnHeaderSetRef> fromA(KovTarnRecordingCreateHeaderSetFromReadData(a));
        _KovTarnRecordingInitializeModule(); /* a new shared buffer between the calls */
        Owned<KovTarnHeaderSetRef> fromB(KovTarnRecordingCreateHeaderSetFromReadData(b));
        ASSERT_NE(fromA.get(), nullptr);
        ASSERT_NE(fromB.get(), nullptr);
        EXPECT_EQ(summarize(fromA), expected);
        EXPECT_EQ(summarize(fromB), expected);
    }
    // Both end together after the three sets.
    EXPECT_EQ(KovTarnRecordingCreateHeaderSetFromReadData(a), nullptr);
    EXPECT_EQ(KovTarnRecordingCreateHeaderSetFromReadData(b), nullptr);
}

TEST(KovTarnRecordingReader, HoldsItsStreamUntilReleased) {
    Owned<ZelReadStreamRef> stream = memoryStream(setRecord(1.0));
    const ZelIndex before = ZelGetRetainCount(stream);
    KovTarnRecordingRef recording = KovTarnRecordingCreate(nullptr, stream);
    ASSERT_NE(recording, nullptr);
    EXPECT_EQ(ZelGetTypeID(recording), KovTarnRecordingGetTypeID());
    // The reader retains the stream when created and releases it when freed.
    EXPECT_EQ(ZelGetRetainCount(stream), before + 1);
    ZelRelease(recording);
    EXPECT_EQ(ZelGetRetainCount(stream), before);
    EXPECT_EQ(ZelReadStreamGetStatus(stream), kZelStreamStatusOpen) << "not closed by the reader";
}

TEST(KovTarnRecordingReader, BadArgumentsAndAllocationFailures) {
    testsupport::AssertionRecorder recorder;
    EXPECT_EQ(KovTarnRecordingCreate(nullptr, nullptr), nullptr);
    EXPECT_TRUE(recorder.saw("_ZelTypeCheckValid(readStream, ZelReadStreamGetTypeID())"));
    EXPECT_EQ(KovTarnRecordingCreateHeaderSetFromReadData(nullptr), nullptr);
    EXPECT_TRUE(recorder.saw("_ZelTypeCheckValid(recording, KovTarnRecordingGetTypeID())"));
    Owned<ZelMutableDataRef> buffer(ZelDataCreateMutable(nullptr, 0));
    // The payload reader returns -1 for a null recording instead of a length.
    EXPECT_EQ(__KovTarnRecordingReadRecordPayload(nullptr, buffer), -1);

    Owned<ZelReadStreamRef> stream = memoryStream({});
    testsupport::expectNullOnEveryAllocationFailure(
        [&](ZelAllocatorRef allocator) { return KovTarnRecordingCreate(allocator, stream); });
}

/* Whatever allocation fails, a call gives NULL and never a set with headers left out; and every
 * allocation goes through the allocator the reader was made with. */
TEST(KovTarnRecordingReader, HeaderSetsComeFromTheReadersAllocator) {
    const Recording recording = severalHeaderSets();
    const long allocations =
        testsupport::expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
            Owned<ZelReadStreamRef> stream = memoryStream(recording.data);
            Owned<KovTarnRecordingRef> reader(KovTarnRecordingCreate(allocator, stream));
            // When creating the reader fails, null is the failure result the helper expects.
            if (!reader) return static_cast<ZelTypeRef>(nullptr);
            KovTarnHeaderSetRef set = KovTarnRecordingCreateHeaderSetFromReadData(reader);
            // A set that comes back must be the first one, complete, with the set and every header
            // from the reader's allocator.
            if (set) {
                EXPECT_EQ(ZelGetAllocator(set), allocator);
                EXPECT_EQ(ZelSetGetCount(KovTarnHeaderSetGetHeaderSet(set)),
                          static_cast<ZelIndex>(recording.sets[0].headers.size()));
                ZelSetApplyFunction(
                    KovTarnHeaderSetGetHeaderSet(set),
                    [](const void *header, void *expected) {
                        EXPECT_EQ(ZelGetAllocator(header), expected);
                    },
                    const_cast<void *>(static_cast<const void *>(allocator)));
            }
            return static_cast<ZelTypeRef>(set);
        });
    // More than 2 * 4 allocations must happen, so the failures reach into the work done for the
    // first set's four headers and not only into making the reader and the set.
    EXPECT_GT(allocations, 2 * static_cast<long>(recording.sets[0].headers.size()));
}

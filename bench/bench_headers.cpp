/*
 * Headers per second through the live frame and the header record, header sets through their
 * recorded representation, and recordings back through the reader.
 */
#include <RivArudazo.h>

#include <benchmark/benchmark.h>

namespace {

// The byte array holds 127 frames of 4 bytes each, and only the first 4 * frames bytes become
// frame data, so frames must not exceed 127. A 16-frame packet, for example, carries 64 bytes.
KovTarnPacketRef makePacket(ZelIndex frames) {
    KovTarnPacketRef packet = KovTarnPacketCreate(nullptr);
    KovTarnHeaderSetDestinationAddress(packet, 0x0010);
    KovTarnHeaderSetSourceAddress(packet, 0x7E15);
    KovTarnHeaderSetCommand(packet, 0x0100);
    KovTarnPacketSetFrameCount(packet, frames);
    uint8_t bytes[4 * 127];
    for (size_t i = 0; i < sizeof bytes; i++)
        bytes[i] = static_cast<uint8_t>(i * 37);
    ZelDataRef data = ZelDataCreate(nullptr, bytes, 4 * frames);
    KovTarnPacketSetFrameData(packet, data);
    ZelRelease(data);
    return packet;
}

KovTarnDatagramRef makeDatagram() {
    KovTarnDatagramRef datagram = KovTarnDatagramCreate(nullptr);
    KovTarnHeaderSetDestinationAddress(datagram, 0x0015);
    KovTarnDatagramSetValueId(datagram, 0x1234);
    KovTarnDatagramSetValue(datagram, -123456);
    return datagram;
}

// Encodes the same 16-frame packet each iteration. Items are headers per second.
void LiveEncodePacket16(benchmark::State &state) {
    KovTarnPacketRef packet = makePacket(16);
    for (auto _ : state) {
        ZelMutableDataRef live = KovTarnHeaderCreateLiveRepresentation(nullptr, packet);
        benchmark::DoNotOptimize(live);
        ZelRelease(live);
    }
    state.SetItemsProcessed(state.iterations());
    ZelRelease(packet);
}

void LiveDecodePacket16(benchmark::State &state) {
    KovTarnPacketRef packet = makePacket(16);
    // Encoded once before the loop, so only decoding is timed.
    ZelMutableDataRef live = KovTarnHeaderCreateLiveRepresentation(nullptr, packet);
    for (auto _ : state) {
        KovTarnHeaderRef header = KovTarnHeaderCreateFromLiveRepresentation(nullptr, live);
        benchmark::DoNotOptimize(header);
        ZelRelease(header);
    }
    state.SetItemsProcessed(state.iterations());
    ZelRelease(live);
    ZelRelease(packet);
}

// Takes any header, so packets and datagrams share the same encode loop.
void RecordEncode(benchmark::State &state, KovTarnHeaderRef header) {
    for (auto _ : state) {
        ZelMutableDataRef record = KovTarnHeaderCreateRecordedRepresentation(nullptr, header);
        benchmark::DoNotOptimize(record);
        ZelRelease(record);
    }
    state.SetItemsProcessed(state.iterations());
}

void RecordDecode(benchmark::State &state, KovTarnHeaderRef header) {
    // The record is made once outside the loop, and each iteration decodes a fresh header from it.
    ZelMutableDataRef record = KovTarnHeaderCreateRecordedRepresentation(nullptr, header);
    for (auto _ : state) {
        KovTarnHeaderRef back = KovTarnHeaderCreateFromRecordedRepresentation(nullptr, record);
        benchmark::DoNotOptimize(back);
        ZelRelease(back);
    }
    state.SetItemsProcessed(state.iterations());
    ZelRelease(record);
}

void RecordEncodePacket4(benchmark::State &state) {
    KovTarnPacketRef packet = makePacket(4);
    RecordEncode(state, packet);
    ZelRelease(packet);
}

void RecordDecodePacket4(benchmark::State &state) {
    KovTarnPacketRef packet = makePacket(4);
    RecordDecode(state, packet);
    ZelRelease(packet);
}

void RecordEncodeDatagram(benchmark::State &state) {
    KovTarnDatagramRef datagram = makeDatagram();
    RecordEncode(state, datagram);
    ZelRelease(datagram);
}

void RecordDecodeDatagram(benchmark::State &state) {
    KovTarnDatagramRef datagram = makeDatagram();
    RecordDecode(state, datagram);
    ZelRelease(datagram);
}

/* 50 headers on four channels, a third of them datagrams. */
KovTarnHeaderSetRef makeHeaderSet50(double time) {
    // i % 3 == 0 picks 17 datagrams (0, 3, …, 48) out of 50. The other 33 are packets of i % 8
    // frames, which includes 0 frames, for example at i = 8.
    ZelMutableSetRef headers = ZelSetCreateMutable(nullptr, 0, &kKovTarnHeaderSetCallBacks);
    for (int i = 0; i < 50; i++) {
        KovTarnHeaderRef header =
            i % 3 == 0 ? static_cast<KovTarnHeaderRef>(makeDatagram()) : makePacket(i % 8);
        // Channels cycle 0 to 3. Commands equal the index, so every header differs from the
        // others.
        KovTarnHeaderSetChannel(header, static_cast<int16_t>(i % 4));
        KovTarnHeaderSetCommand(header, static_cast<int16_t>(i));
        ZelSetAddValue(headers, header);
        ZelRelease(header);
    }
    KovTarnHeaderSetRef set = KovTarnHeaderSetCreate(nullptr, time, headers);
    ZelRelease(headers);
    return set;
}

/* A header set of 50 headers written as records: headers per second. */
void HeaderSetRecorded50(benchmark::State &state) {
    KovTarnHeaderSetRef set = makeHeaderSet50(8.0e8);
    for (auto _ : state) {
        ZelMutableDataRef data = KovTarnHeaderSetCreateRecordedRepresentation(nullptr, set);
        benchmark::DoNotOptimize(data);
        ZelRelease(data);
    }
    // Each iteration writes all 50 headers.
    state.SetItemsProcessed(state.iterations() * 50);
    ZelRelease(set);
}

/* 100 such sets read back from memory by the recording reader: header records per second. */
void ReaderFromMemory(benchmark::State &state) {
    // One buffer of 100 concatenated sets whose times are 60 apart, starting at 8.0e8.
    ZelMutableDataRef recording = ZelDataCreateMutable(nullptr, 0);
    for (int i = 0; i < 100; i++) {
        KovTarnHeaderSetRef set = makeHeaderSet50(8.0e8 + 60.0 * i);
        ZelMutableDataRef data = KovTarnHeaderSetCreateRecordedRepresentation(nullptr, set);
        ZelDataAppendBytes(recording, ZelDataGetBytePtr(data), ZelDataGetLength(data));
        ZelRelease(data);
        ZelRelease(set);
    }
    ZelIndex headers = 0;
    for (auto _ : state) {
        // A new stream and reader each iteration, so every pass reads the buffer from the start.
        ZelReadStreamRef stream = ZelReadStreamCreateWithData(nullptr, recording);
        ZelReadStreamOpen(stream);
        KovTarnRecordingRef reader = KovTarnRecordingCreate(nullptr, stream);
        while (KovTarnHeaderSetRef set = KovTarnRecordingCreateHeaderSetFromReadData(reader)) {
            headers += ZelSetGetCount(KovTarnHeaderSetGetHeaderSet(set));
            ZelRelease(set);
        }
        ZelRelease(reader);
        ZelRelease(stream);
    }
    // Each iteration must yield all 100 sets of 50 headers, which is 5000 headers.
    if (headers != static_cast<ZelIndex>(state.iterations()) * 100 * 50)
        state.SkipWithError("header records lost");
    state.SetItemsProcessed(state.iterations() * 100 * 50);
    // Bytes per iteration are the length of the whole concatenated buffer.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * ZelDataGetLength(recording));
    ZelRelease(recording);
}

} // namespace

BENCHMARK(LiveEncodePacket16);
BENCHMARK(LiveDecodePacket16);
BENCHMARK(RecordEncodePacket4);
BENCHMARK(RecordDecodePacket4);
BENCHMARK(RecordEncodeDatagram);
BENCHMARK(RecordDecodeDatagram);
BENCHMARK(HeaderSetRecorded50);
BENCHMARK(ReaderFromMemory);

BENCHMARK_MAIN();

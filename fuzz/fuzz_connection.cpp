/*
 * The bus receive machine, fed the input's bytes two ways: one at a time through
 * KovTarnConnectionProcessRxByte, and through a read stream in chunks whose lengths the input's
 * own bytes choose (each chunk as long as its first byte says, up to 200 bytes, so that the
 * connection's reads of 128 bytes fall anywhere in a frame). Both must give the same headers and
 * the same counters. Each header received must come back whole from its own live frame, through
 * a fresh connection, without a line error.
 */
#include "FuzzHeaders.h"

using namespace fuzz;

namespace {

struct Received {
    std::vector<Bytes> headers;
    std::vector<Owned<KovTarnHeaderRef>> objects;
};

void collect(KovTarnConnectionRef, ZelOptionFlags event, void *data, void *info) {
    FUZZ_CHECK(event == kKovTarnConnectionEventHeader);
    auto *received = static_cast<Received *>(info);
    const auto header = static_cast<KovTarnHeaderRef>(data);
    received->headers.push_back(describeHeader(header));
    received->objects.emplace_back(static_cast<KovTarnHeaderRef>(ZelRetain(header)));
}

void listen(KovTarnConnectionRef connection, Received *received) {
    const ZelStreamClientContext context = {0, received, nullptr, nullptr, nullptr};
    KovTarnConnectionSetClient(connection, kKovTarnConnectionEventHeader, collect, &context);
}

struct Counters {
    uint32_t bytes, crc, msb, junk;
    bool operator==(const Counters &o) const {
        return bytes == o.bytes && crc == o.crc && msb == o.msb && junk == o.junk;
    }
};

Counters countersOf(KovTarnConnectionRef connection) {
    return {KovTarnConnectionGetRxByteCount(connection), KovTarnConnectionGetRxCrcErrors(connection),
            KovTarnConnectionGetRxMsbErrors(connection), KovTarnConnectionGetRxJunkErrors(connection)};
}

constexpr int32_t kChannel = 3;

void receiveByteByByte(const uint8_t *data, size_t size, Received &received, Counters &counters) {
    Owned<KovTarnConnectionRef> connection(KovTarnConnectionCreate(nullptr));
    FUZZ_CHECK(connection);
    KovTarnConnectionSetChannel(connection, kChannel);
    listen(connection, &received);
    for (size_t i = 0; i < size; i++)
        KovTarnConnectionProcessRxByte(connection, data[i]);
    counters = countersOf(connection);
    KovTarnConnectionSetClient(connection, 0, nullptr, nullptr);
}

void receiveInChunks(const uint8_t *data, size_t size, Received &received, Counters &counters) {
    constexpr int32_t kPipeSize = 256;
    ZelReadStreamRef readEnd = nullptr;
    ZelWriteStreamRef writeEnd = nullptr;
    KovStreamCreateBoundPair(nullptr, &readEnd, &writeEnd, kPipeSize);
    Owned<ZelReadStreamRef> read(readEnd);
    Owned<ZelWriteStreamRef> write(writeEnd);
    FUZZ_CHECK(read && write && ZelReadStreamOpen(read) && ZelWriteStreamOpen(write));
    Owned<KovTarnConnectionRef> connection(
        KovTarnConnectionCreateWithStreams(nullptr, read, nullptr));
    FUZZ_CHECK(connection);
    KovTarnConnectionSetChannel(connection, kChannel);
    listen(connection, &received);
    for (size_t done = 0; done < size;) {
        const size_t chunk = std::min<size_t>(size - done, data[done] % 200 + 1);
        const ZelIndex written =
            ZelWriteStreamWrite(write, data + done, static_cast<ZelIndex>(chunk));
        FUZZ_CHECK(written == static_cast<ZelIndex>(chunk));
        done += chunk;
        while (ZelReadStreamHasBytesAvailable(read))
            _ZelReadStreamNotifyClient(read, kZelStreamEventHasBytesAvailable);
    }
    counters = countersOf(connection);
    KovTarnConnectionSetClient(connection, 0, nullptr, nullptr);
    KovTarnConnectionClose(connection);
    ZelWriteStreamClose(write);
}

/* The header's own live frame, received alone, gives the header and nothing else. */
void checkLiveFrame(KovTarnHeaderRef header, const Bytes &description) {
    Owned<ZelMutableDataRef> frame(KovTarnHeaderCreateLiveRepresentation(nullptr, header));
    FUZZ_CHECK(frame);
    Received again;
    Owned<KovTarnConnectionRef> connection(KovTarnConnectionCreate(nullptr));
    FUZZ_CHECK(connection);
    KovTarnConnectionSetChannel(connection, kChannel);
    listen(connection, &again);
    for (uint8_t byte : bytesOf(frame))
        KovTarnConnectionProcessRxByte(connection, byte);
    const Counters counters = countersOf(connection);
    FUZZ_CHECK(counters.crc == 0 && counters.msb == 0 && counters.junk == 0);
    FUZZ_CHECK(again.headers.size() == 1 && again.headers[0] == description);
    KovTarnConnectionSetClient(connection, 0, nullptr, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    initialize();
    Received single, chunked;
    Counters singleCounters{}, chunkedCounters{};
    receiveByteByByte(data, size, single, singleCounters);
    receiveInChunks(data, size, chunked, chunkedCounters);
    FUZZ_CHECK(singleCounters == chunkedCounters);
    FUZZ_CHECK(singleCounters.bytes == static_cast<uint32_t>(size));
    FUZZ_CHECK(single.headers == chunked.headers);
    for (size_t i = 0; i < single.headers.size(); i++) {
        FUZZ_CHECK(KovTarnHeaderGetChannel(single.objects[i].get()) == kChannel);
        checkLiveFrame(single.objects[i].get(), single.headers[i]);
    }
    return 0;
}

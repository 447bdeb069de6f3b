/*
 * The IPC buffer's packet processing. The input is a program: its first byte sizes the queues,
 * then each step takes a packet from the peer, writes bytes to send, builds a packet to send,
 * reads received bytes or resets the sequence numbers. A plain model of the rules in
 * KovIpcBuffer.h (16-bit sequence numbers compared through a signed difference, gaps skipped
 * and counted, no more delivered than the receive queue has room for, acknowledged bytes
 * dropped from the transmit queue) must agree with the buffer after every step: on the counts
 * returned, the bytes read, the packets built and the sequence numbers.
 */
#include "FuzzSupport.h"

#include <deque>

using namespace fuzz;

namespace {

int32_t distance(uint16_t a, uint16_t b) { return static_cast<int16_t>(static_cast<uint16_t>(a - b)); }

uint16_t le16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

struct Model {
    size_t size;
    uint16_t txSeq = 0, rxAck = 0, txUnacked = 0, rxMissed = 0;
    std::deque<uint8_t> received; /* delivered, not read yet */
    std::deque<uint8_t> transmit; /* written, not acknowledged yet */

    int32_t processRx(const uint8_t *packet, size_t length) {
        const uint16_t seq = le16(packet);
        int32_t skip = distance(rxAck, seq);
        if (skip < 0) {
            rxMissed = static_cast<uint16_t>(rxMissed - skip);
            skip = 0;
        }
        const int64_t count = std::min<int64_t>(static_cast<int64_t>(length) - 6 - skip,
                                                static_cast<int64_t>(size - received.size()));
        if (count > 0)
            received.insert(received.end(), packet + 6 + skip, packet + 6 + skip + count);
        rxAck = static_cast<uint16_t>(seq + skip + std::max<int64_t>(count, 0));
        const int32_t ahead = std::max(distance(le16(packet + 2), txSeq), 0);
        const size_t acknowledged = std::min<size_t>(static_cast<size_t>(ahead), transmit.size());
        transmit.erase(transmit.begin(), transmit.begin() + static_cast<long>(acknowledged));
        txSeq = static_cast<uint16_t>(txSeq + acknowledged);
        return static_cast<int32_t>(count);
    }
};

void checkNumbers(KovIpcBufferRef buffer, const Model &model) {
    FUZZ_CHECK(KovIpcBufferGetTxSeqNr(buffer) == model.txSeq);
    FUZZ_CHECK(KovIpcBufferGetRxAckNr(buffer) == model.rxAck);
    FUZZ_CHECK(KovIpcBufferGetTxUnackedSeqNr(buffer) == model.txUnacked);
    FUZZ_CHECK(KovIpcBufferGetRxMissed(buffer) == model.rxMissed);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    initialize();
    Input input(data, size);
    Model model;
    model.size = input.below(300) + 1;
    Owned<KovIpcBufferRef> buffer(KovIpcBufferCreate(nullptr, static_cast<int32_t>(model.size)));
    FUZZ_CHECK(buffer);
    ZelReadStreamRef read = KovIpcBufferGetReadStream(buffer);
    ZelWriteStreamRef write = KovIpcBufferGetWriteStream(buffer);
    FUZZ_CHECK(ZelReadStreamOpen(read) && ZelWriteStreamOpen(write));

    while (input.left() > 0) {
        switch (input.below(5)) {
        case 0: { /* a packet from the peer */
            const auto [packet, length] = input.take(input.below(400));
            if (length < kKovIpcBufferPacketHeaderLength) {
                /* Refused through the assertion handler, with 0 and no change. */
                const ExpectReports reports;
                FUZZ_CHECK(KovIpcBufferProcessRxPacket(buffer, packet,
                                                       static_cast<int32_t>(length)) == 0);
                FUZZ_CHECK(reports.count() == 1);
                break;
            }
            const int32_t delivered =
                KovIpcBufferProcessRxPacket(buffer, packet, static_cast<int32_t>(length));
            const int32_t expected = model.processRx(packet, length);
            FUZZ_CHECK(expected > 0 ? delivered == expected : delivered <= 0);
            break;
        }
        case 1: { /* bytes to send */
            const auto [bytes, count] = input.take(input.below(200));
            const ZelIndex written = ZelWriteStreamWrite(write, bytes, static_cast<ZelIndex>(count));
            const size_t room = model.size - model.transmit.size();
            FUZZ_CHECK(written == static_cast<ZelIndex>(std::min(count, room)));
            model.transmit.insert(model.transmit.end(), bytes, bytes + std::min(count, room));
            break;
        }
        case 2: { /* a packet to send */
            const auto maxLength = static_cast<int32_t>(input.below(400) + 6);
            Bytes packet(static_cast<size_t>(maxLength));
            const int32_t length = KovIpcBufferPrepareTxPacket(buffer, packet.data(), maxLength);
            const size_t count = std::min<size_t>(model.transmit.size(), static_cast<size_t>(maxLength) - 6);
            FUZZ_CHECK(length == static_cast<int32_t>(6 + count));
            FUZZ_CHECK(le16(packet.data()) == model.txSeq && le16(packet.data() + 2) == model.rxAck &&
                       le16(packet.data() + 4) == 0);
            FUZZ_CHECK(std::equal(packet.begin() + 6, packet.begin() + 6 + static_cast<long>(count),
                                  model.transmit.begin()));
            if (count > 0) model.txUnacked = static_cast<uint16_t>(model.txSeq + count);
            break;
        }
        case 3: { /* received bytes read */
            const size_t wanted = input.below(300) + 1;
            Bytes bytes(wanted);
            const ZelIndex count = ZelReadStreamRead(read, bytes.data(), static_cast<ZelIndex>(wanted));
            const size_t expected = std::min(wanted, model.received.size());
            FUZZ_CHECK(count == static_cast<ZelIndex>(expected));
            FUZZ_CHECK(std::equal(bytes.begin(), bytes.begin() + static_cast<long>(expected),
                                  model.received.begin()));
            model.received.erase(model.received.begin(),
                                 model.received.begin() + static_cast<long>(expected));
            break;
        }
        default:
            KovIpcBufferReset(buffer);
            model.txSeq = model.rxAck = model.txUnacked = 0;
            break;
        }
        checkNumbers(buffer, model);
    }
    ZelReadStreamClose(read);
    ZelWriteStreamClose(write);
    return 0;
}

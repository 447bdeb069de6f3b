/*
 * TarnTraffic.h: made-up bus traffic for the demo, the tests and the benchmarks.
 *
 * A few devices send packets and datagrams in turn, encoded with the library's own encoders, and
 * line noise is mixed in: junk bytes between frames, bytes with bit 7 set, frames with a damaged
 * byte and frames cut short by the next sync byte. The generator knows what a receiver must make
 * of it: the headers that arrive intact, in order, and the line-error counters.
 */
#ifndef TARN_TRAFFIC_H
#define TARN_TRAFFIC_H

#include <RivArudazo.h>

#include <cstdint>
#include <random>
#include <vector>

namespace tarntraffic {

/* One header as a receiver must deliver it. */
struct ExpectedHeader {
    int version; /* 0x10 packet, 0x20 datagram */
    int16_t destination, source, command;
    std::vector<uint8_t> frameData; /* packets */
    uint16_t valueId;               /* datagrams */
    int32_t value;
};

struct Capture {
    std::vector<uint8_t> bytes;
    std::vector<ExpectedHeader> headers;
    uint32_t crcErrors = 0, msbErrors = 0, junkErrors = 0;
    uint32_t cutFrames = 0; /* frames cut short, lost without a count */
};

struct NoiseRates {
    double junk = 0.02;    /* per frame: a short run of 7-bit junk before it */
    double msb = 0.01;     /* per frame: a byte with bit 7 set before or inside it */
    double damaged = 0.01; /* per frame: one damaged byte */
    double cut = 0.01;     /* per frame: cut short before the next frame */
};

/* Bytes of the bus at 9600 baud (960 bytes a second). */
constexpr double kBytesPerSecond = 960.0;

/* Traffic of about seconds of line time, the same for the same seed. */
Capture generate(double seconds, uint32_t seed, const NoiseRates &noise = NoiseRates());

/* True when header matches what was expected (addresses, command, payload). */
bool matches(KovTarnHeaderRef header, const ExpectedHeader &expected);

} // namespace tarntraffic

#endif

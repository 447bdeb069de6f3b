#include "TarnTraffic.h"

#include <cmath>
#include <cstring>

namespace tarntraffic {
namespace {

/* Frame data of one packet in a given round (about a tenth of a second of line time each), with
 * one draw of jitter per two bytes. */
using Fill = void (*)(uint8_t *frameData, long round, const uint32_t *jitter);

struct Device {
    int16_t address;
    int16_t destination;
    int16_t command;
    int frames;        /* 0..127 for packets, -1 for a datagram sender */
    int everyNthRound; /* sends on rounds divisible by this */
    Fill fill;         /* frame data of a packet with frames */
};

void put16(uint8_t *at, int value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(static_cast<unsigned>(value) >> 8);
}
void put32(uint8_t *at, uint32_t value) {
    put16(at, static_cast<int>(value & 0xFFFF));
    put16(at + 2, static_cast<int>(value >> 16));
}
/* A slow wave from -1 to 1 over period rounds, shifted by phase. */
double wave(long round, double period, double phase = 0.0) {
    constexpr double kTwoPi = 6.283185307179586;
    return std::sin(kTwoPi * static_cast<double>(round) / period + phase);
}
/* A draw of jitter as a small non-negative number below range. */
int spread(uint32_t draw, int range) {
    return static_cast<int>(draw % static_cast<uint32_t>(range));
}
int percent(double value) {
    return value < 25.0 ? 0 : value > 100.0 ? 100 : static_cast<int>(value);
}

/* The sample starts on Wednesday 2026-06-17 at 10:00 UTC: seconds after the runtime's time origin
 * and minutes of the week from Monday 00:00. */
constexpr uint32_t kStartSeconds = 803383200;
constexpr uint32_t kStartWeekMinutes = 2 * 1440 + 600;

/* Boiler controller status: temperatures in tenths of a degree (the outdoor one can go below
 * zero), pump speed and burner modulation in percent, relay bits, burner hours. */
void fillBoilerStatus(uint8_t *frameData, long round, const uint32_t *jitter) {
    const int flow = 600 + static_cast<int>(80.0 * wave(round, 900.0)) + spread(jitter[0], 5);
    put16(frameData + 0, flow);
    put16(frameData + 2, flow - 150 + spread(jitter[1], 5));
    put16(frameData + 4, 520 + static_cast<int>(30.0 * wave(round, 2400.0)) + spread(jitter[2], 3));
    put16(frameData + 6,
          30 + static_cast<int>(60.0 * wave(round, 1800.0, 3.0)) + spread(jitter[3], 3));
    const bool burner = wave(round, 900.0, 0.5) > -0.3;
    frameData[8] = static_cast<uint8_t>(percent(60.0 + 40.0 * wave(round, 900.0)));
    frameData[9] = static_cast<uint8_t>(burner ? percent(50.0 + 50.0 * wave(round, 450.0)) : 0);
    frameData[10] = static_cast<uint8_t>((burner ? 1 : 0) | 2 | ((round / 600) % 3 == 0 ? 4 : 0));
    put32(frameData + 12, 12847 + static_cast<uint32_t>(round / 36000));
}

/* Solar controller status: collector and store temperatures, a Pt1000 sensor's resistance in
 * tenths of an ohm, pump speeds, relay bits, heat today in Wh, relay hours, week time, date. */
void fillSolarStatus(uint8_t *frameData, long round, const uint32_t *jitter) {
    const double collector = 700.0 + 150.0 * wave(round, 1200.0);
    put16(frameData + 0, static_cast<int>(collector) + spread(jitter[0], 5));
    put16(frameData + 2, 400 + static_cast<int>(30.0 * wave(round, 3000.0)) + spread(jitter[1], 3));
    put16(frameData + 4, 550 + static_cast<int>(20.0 * wave(round, 3000.0)) + spread(jitter[2], 3));
    const double t = 31.0 + 5.0 * wave(round, 2000.0) + 0.1 * spread(jitter[3], 3);
    put16(frameData + 6, static_cast<int>(10000.0 * (1.0 + 3.9083e-3 * t - 5.775e-7 * t * t)));
    const int pump1 = percent(70.0 + 50.0 * wave(round, 1200.0));
    const int pump2 = percent(40.0 + 30.0 * wave(round, 1500.0, 1.0));
    frameData[8] = static_cast<uint8_t>(pump1);
    frameData[9] = static_cast<uint8_t>(pump2);
    frameData[10] = static_cast<uint8_t>((pump1 > 0 ? 1 : 0) | (pump2 > 0 ? 2 : 0));
    put32(frameData + 12, 5400 + static_cast<uint32_t>(round) * 2);
    put32(frameData + 16, 4711 + static_cast<uint32_t>(round / 36000));
    put32(frameData + 20, 1893);
    put16(frameData + 24, static_cast<int>(kStartWeekMinutes + round / 600));
    put32(frameData + 28, kStartSeconds + static_cast<uint32_t>(round / 10));
}

/* Solar controller statistics for the boiler controller: heat in Wh, the day's highest collector
 * temperature, flow in l/h, pressure in hundredths of a bar, hot water in litres, the time of
 * day the first pump started; the rest of the frames is reserved. */
void fillSolarStatistics(uint8_t *frameData, long round, const uint32_t *jitter) {
    put32(frameData + 0, 1234567 + static_cast<uint32_t>(round) * 2);
    put16(frameData + 4, 872 + spread(jitter[0], 3));
    put16(frameData + 6, 300 + static_cast<int>(40.0 * wave(round, 1200.0)));
    put16(frameData + 8, 185 + spread(jitter[1], 3));
    put16(frameData + 10, 142 + static_cast<int>(round / 300));
    put16(frameData + 12, 8 * 60 + 42);
}

/* A boiler controller, a solar controller, a room display and a heat meter. */
const Device kDevices[] = {
    {0x0010, 0x0015, 0x0100, 4, 1, fillBoilerStatus},
    {0x7E11, 0x0015, 0x0100, 8, 2, fillSolarStatus},
    {0x0015, 0x0010, 0x0107, 0, 3, nullptr},
    {0x0020, 0x0015, 0x0200, -1, 2, nullptr},
    {0x7E11, 0x0010, 0x0101, 16, 7, fillSolarStatistics},
    {0x0020, 0x0010, 0x0201, -1, 5, nullptr},
};

std::vector<uint8_t> bytesOf(ZelDataRef data) {
    const uint8_t *p = ZelDataGetBytePtr(data);
    return std::vector<uint8_t>(p, p + ZelDataGetLength(data));
}

std::vector<uint8_t> payloadFor(const Device &device, long round, std::mt19937 &random) {
    std::vector<uint8_t> frameData(4 * static_cast<size_t>(device.frames));
    std::vector<uint32_t> jitter(frameData.size() / 2);
    for (uint32_t &draw : jitter)
        draw = static_cast<uint32_t>(random());
    if (device.fill) device.fill(frameData.data(), round, jitter.data());
    return frameData;
}

/* The live frame of one message, and what a receiver must make of it. */
std::vector<uint8_t> encode(const Device &device, long round, std::mt19937 &random,
                            ExpectedHeader &expected) {
    expected = ExpectedHeader{};
    expected.destination = device.destination;
    expected.source = device.address;
    expected.command = device.command;
    ZelMutableDataRef live = nullptr;
    if (device.frames >= 0) {
        KovTarnPacketRef packet = KovTarnPacketCreate(nullptr);
        expected.version = kKovTarnHeaderVersionPacket;
        expected.frameData = payloadFor(device, round, random);
        KovTarnPacketSetFrameCount(packet, device.frames);
        ZelDataRef frames = ZelDataCreate(nullptr, expected.frameData.data(),
                                          static_cast<ZelIndex>(expected.frameData.size()));
        KovTarnPacketSetFrameData(packet, frames);
        ZelRelease(frames);
        KovTarnHeaderSetDestinationAddress(packet, device.destination);
        KovTarnHeaderSetSourceAddress(packet, device.address);
        KovTarnHeaderSetCommand(packet, device.command);
        live = KovTarnHeaderCreateLiveRepresentation(nullptr, packet);
        ZelRelease(packet);
    } else {
        KovTarnDatagramRef datagram = KovTarnDatagramCreate(nullptr);
        expected.version = kKovTarnHeaderVersionDatagram;
        expected.valueId = static_cast<uint16_t>(0x1000 + round % 64);
        expected.value = static_cast<int32_t>(static_cast<uint32_t>(random()) - 0x40000000u);
        KovTarnDatagramSetValueId(datagram, expected.valueId);
        KovTarnDatagramSetValue(datagram, expected.value);
        KovTarnHeaderSetDestinationAddress(datagram, device.destination);
        KovTarnHeaderSetSourceAddress(datagram, device.address);
        KovTarnHeaderSetCommand(datagram, device.command);
        live = KovTarnHeaderCreateLiveRepresentation(nullptr, datagram);
        ZelRelease(datagram);
    }
    std::vector<uint8_t> frame = bytesOf(live);
    ZelRelease(live);
    return frame;
}

/* Where a damaged byte is found: the length of the frame up to the end of the block that holds
 * it. Version (5) and frame count (8) are never damaged, since they decide the frame's shape. */
size_t damage(std::vector<uint8_t> &frame, std::mt19937 &random) {
    size_t at;
    do
        at = 1 + random() % (frame.size() - 1);
    while (at == 5 || at == 8);
    frame[at] ^= static_cast<uint8_t>(1u << (random() % 7));
    if (frame[5] == kKovTarnHeaderVersionDatagram || at < 10) return frame[5] == 0x20 ? 16 : 10;
    return 10 + 6 * ((at - 10) / 6 + 1);
}

void appendJunk(Capture &capture, std::mt19937 &random) {
    const int count = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < count; i++)
        capture.bytes.push_back(static_cast<uint8_t>(random() % 0x80));
    capture.junkErrors += static_cast<uint32_t>(count);
}

uint8_t msbByte(std::mt19937 &random) {
    uint8_t b;
    do
        b = static_cast<uint8_t>(0x80 | random());
    while (b == 0xAA);
    return b;
}

bool chance(std::mt19937 &random, double p) {
    return std::uniform_real_distribution<double>(0.0, 1.0)(random) < p;
}

} // namespace

Capture generate(double seconds, uint32_t seed, const NoiseRates &noise) {
    std::mt19937 random(seed);
    Capture capture;
    const size_t target = static_cast<size_t>(seconds * kBytesPerSecond);
    bool previousCut = false;
    for (long round = 0; capture.bytes.size() < target; round++) {
        for (const Device &device : kDevices) {
            if (round % device.everyNthRound != 0) continue;
            ExpectedHeader expected;
            std::vector<uint8_t> frame = encode(device, round, random, expected);
            /* Junk right after a cut frame would join that frame instead of counting. */
            if (!previousCut && chance(random, noise.junk)) appendJunk(capture, random);
            previousCut = false;
            if (chance(random, noise.msb)) {
                /* Before the frame, or inside it: the frame is then lost and its remaining bytes
                 * arrive while no frame is in progress. */
                const size_t at = random() % frame.size();
                capture.bytes.insert(capture.bytes.end(), frame.begin(), frame.begin() + at);
                capture.bytes.push_back(msbByte(random));
                capture.msbErrors++;
                if (at == 0) {
                    capture.bytes.insert(capture.bytes.end(), frame.begin(), frame.end());
                    capture.headers.push_back(expected);
                } else {
                    capture.bytes.insert(capture.bytes.end(), frame.begin() + at, frame.end());
                    capture.junkErrors += static_cast<uint32_t>(frame.size() - at);
                }
            } else if (chance(random, noise.damaged)) {
                const size_t detected = damage(frame, random);
                capture.bytes.insert(capture.bytes.end(), frame.begin(), frame.end());
                capture.crcErrors++;
                capture.junkErrors += static_cast<uint32_t>(frame.size() - detected);
            } else if (chance(random, noise.cut)) {
                const size_t keep = 1 + random() % (frame.size() - 1);
                capture.bytes.insert(capture.bytes.end(), frame.begin(), frame.begin() + keep);
                capture.cutFrames++;
                previousCut = true;
                /* The next frame's sync byte drops it without a count. */
            } else {
                capture.bytes.insert(capture.bytes.end(), frame.begin(), frame.end());
                capture.headers.push_back(expected);
            }
        }
    }
    return capture;
}

bool matches(KovTarnHeaderRef header, const ExpectedHeader &expected) {
    if (KovTarnHeaderGetVersion(header) != expected.version ||
        KovTarnHeaderGetDestinationAddress(header) != expected.destination ||
        KovTarnHeaderGetSourceAddress(header) != expected.source ||
        KovTarnHeaderGetCommand(header) != expected.command)
        return false;
    if (expected.version == kKovTarnHeaderVersionDatagram) {
        KovTarnDatagramRef datagram = static_cast<KovTarnDatagramRef>(header);
        return KovTarnDatagramGetValueId(datagram) == expected.valueId &&
               KovTarnDatagramGetValue(datagram) == expected.value;
    }
    ZelDataRef frames = KovTarnPacketCopyFrameData(static_cast<KovTarnPacketRef>(header));
    const bool same = frames &&
                      static_cast<size_t>(ZelDataGetLength(frames)) == expected.frameData.size() &&
                      (expected.frameData.empty() ||
                       std::memcmp(ZelDataGetBytePtr(frames), expected.frameData.data(),
                                   expected.frameData.size()) == 0);
    if (frames) ZelRelease(frames);
    return same;
}

} // namespace tarntraffic

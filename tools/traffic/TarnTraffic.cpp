#include "TarnTraffic.h"

#include <cmath>
#include <cstring>

namespace tarntraffic {
namespace {

struct Device {
    int16_t address;
    int16_t destination;
    int16_t command;
    int frames;        /* 0..127 for packets, -1 for a datagram sender */
    int everyNthRound; /* sends on rounds divisible by this */
};

/* A boiler controller, a solar controller, a room display and a heat meter. */
const Device kDevices[] = {
    {0x0010, 0x0015, 0x0100, 4, 1},  {0x7E11, 0x0015, 0x0100, 8, 2},
    {0x0015, 0x0010, 0x0107, 0, 3},  {0x0020, 0x0015, 0x0200, -1, 2},
    {0x7E11, 0x0010, 0x0101, 16, 7}, {0x0020, 0x0010, 0x0201, -1, 5},
};

std::vector<uint8_t> bytesOf(ZelDataRef data) {
    const uint8_t *p = ZelDataGetBytePtr(data);
    return std::vector<uint8_t>(p, p + ZelDataGetLength(data));
}

/* A measurement-like payload: slowly moving temperatures with a little jitter, all 8 bits used. */
std::vector<uint8_t> payloadFor(const Device &device, long round, std::mt19937 &random) {
    std::vector<uint8_t> frameData(4 * static_cast<size_t>(device.frames));
    for (size_t i = 0; i < frameData.size(); i += 2) {
        const double value = 200.0 + 150.0 * std::sin(0.01 * round + static_cast<double>(i)) +
                             static_cast<double>(random() % 5);
        const uint16_t tenths = static_cast<uint16_t>(value);
        frameData[i] = static_cast<uint8_t>(tenths);
        if (i + 1 < frameData.size()) frameData[i + 1] = static_cast<uint8_t>(tenths >> 8 | 0x80);
    }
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

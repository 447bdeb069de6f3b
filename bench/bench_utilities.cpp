/*
 * The data utilities beside well-known implementations of the same work, in one run: the CRC
 * against Boost.CRC, Base64 against libcrypto, and the life of a small runtime object against
 * malloc and free.
 */
#include "ZelData_Kov.h"

#include <benchmark/benchmark.h>
#include <boost/crc.hpp>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

// One MiB (1,048,576 bytes) is the payload for every CRC and Base64 benchmark.
constexpr size_t kPayloadSize = 1 << 20;

using BoostCrc16X25 = boost::crc_optimal<16, 0x1021, 0xFFFF, 0xFFFF, true, true>;

const std::vector<uint8_t> &payload() {
    // The fixed seed 42 gives the same bytes on every run; each byte keeps the low eight bits of a
    // 32-bit draw.
    static const std::vector<uint8_t> bytes = [] {
        std::vector<uint8_t> random(kPayloadSize);
        std::mt19937 generator(42);
        for (uint8_t &byte : random)
            byte = static_cast<uint8_t>(generator());
        return random;
    }();
    return bytes;
}

ZelDataRef payloadData() {
    // Made once and kept for the program's life, so creating it stays out of every timing.
    static const ZelDataRef data =
        ZelDataCreate(nullptr, payload().data(), static_cast<ZelIndex>(payload().size()));
    return data;
}

const std::string &payloadBase64() {
    static const std::string text = [] {
        // Four characters for each started group of three bytes, plus one for the terminating zero
        // that EVP_EncodeBlock writes: (1,048,576 + 2) / 3 = 349,526 groups, which is 1,398,104
        // characters and 1,398,105 bytes.
        std::string encoded(4 * ((kPayloadSize + 2) / 3) + 1, '\0');
        const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(&encoded[0]),
                                           payload().data(), static_cast<int>(kPayloadSize));
        // Drops the terminator. Since 1,048,576 leaves a remainder of 1 when divided by 3, the
        // text ends in two padding characters.
        encoded.resize(static_cast<size_t>(length));
        return encoded;
    }();
    return text;
}

ZelStringRef payloadBase64String() {
    // The same text as a runtime string, used by the runtime decode benchmark and by resultsAgree.
    static const ZelStringRef string =
        ZelStringCreateWithCString(nullptr, payloadBase64().c_str(), kZelStringEncodingUTF8);
    return string;
}

void setBytesProcessed(benchmark::State &state, size_t bytesPerIteration) {
    // Both factors are widened to int64_t before they are multiplied.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(bytesPerIteration));
}

/* ---- CRC-16 ----------------------------------------------------------------------------- */

void BM_Crc16_ZelDataCalcCrc16(benchmark::State &state) {
    // The range covers the whole payload, the same bytes Boost processes.
    const ZelRange all = ZelRangeMake(0, static_cast<ZelIndex>(kPayloadSize));
    for (auto _ : state)
        benchmark::DoNotOptimize(ZelDataCalcCrc16(payloadData(), all));
    setBytesProcessed(state, kPayloadSize);
}
BENCHMARK(BM_Crc16_ZelDataCalcCrc16);

void BM_Crc16_BoostCrcOptimal(benchmark::State &state) {
    for (auto _ : state) {
        // A new object each iteration starts again from the initial value 0xFFFF. The template
        // arguments give width 16, polynomial 0x1021, initial value and final XOR 0xFFFF, and
        // reflected input and output.
        BoostCrc16X25 crc;
        crc.process_bytes(payload().data(), payload().size());
        benchmark::DoNotOptimize(crc.checksum());
    }
    setBytesProcessed(state, kPayloadSize);
}
BENCHMARK(BM_Crc16_BoostCrcOptimal);

/* ---- Base64 ----------------------------------------------------------------------------- */

void BM_Base64Encode_ZelDataCreateBase64String(benchmark::State &state) {
    for (auto _ : state) {
        // Each iteration creates and releases a new string of 1,398,104 characters.
        ZelMutableStringRef text = ZelDataCreateBase64String(payloadData());
        benchmark::DoNotOptimize(text);
        ZelRelease(text);
    }
    setBytesProcessed(state, kPayloadSize);
}
BENCHMARK(BM_Base64Encode_ZelDataCreateBase64String);

void BM_Base64Encode_EVP_EncodeBlock(benchmark::State &state) {
    // The buffer is reused across iterations and leaves room for the terminator; ClobberMemory
    // below keeps the writes into it from being dropped.
    std::vector<unsigned char> text(payloadBase64().size() + 1);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            EVP_EncodeBlock(text.data(), payload().data(), static_cast<int>(kPayloadSize)));
        benchmark::ClobberMemory();
    }
    setBytesProcessed(state, kPayloadSize);
}
BENCHMARK(BM_Base64Encode_EVP_EncodeBlock);

void BM_Base64Decode_ZelDataCreateWithBase64String(benchmark::State &state) {
    for (auto _ : state) {
        ZelMutableDataRef data = ZelDataCreateWithBase64String(payloadBase64String());
        benchmark::DoNotOptimize(data);
        ZelRelease(data);
    }
    setBytesProcessed(state, kPayloadSize);
}
BENCHMARK(BM_Base64Decode_ZelDataCreateWithBase64String);

void BM_Base64Decode_EVP_DecodeBlock(benchmark::State &state) {
    const std::string &text = payloadBase64();
    // 1,398,104 / 4 * 3 = 1,048,578 bytes, because EVP_DecodeBlock writes three bytes for every
    // four characters, padding included, which is two more than the payload.
    std::vector<unsigned char> bytes(text.size() / 4 * 3);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char *>(text.data()),
                            static_cast<int>(text.size())));
        benchmark::ClobberMemory();
    }
    setBytesProcessed(state, kPayloadSize);
}
BENCHMARK(BM_Base64Decode_EVP_DecodeBlock);

/* ---- A small object's life -------------------------------------------------------------- */

constexpr size_t kSmallSize = 16;

void BM_SmallObject_ZelDataCreate16(benchmark::State &state) {
    const uint8_t *bytes = payload().data();
    for (auto _ : state) {
        // Each object is created from the first 16 bytes of the payload.
        ZelDataRef data = ZelDataCreate(nullptr, bytes, kSmallSize);
        benchmark::DoNotOptimize(data);
        ZelRelease(data);
    }
    setBytesProcessed(state, kSmallSize);
}
BENCHMARK(BM_SmallObject_ZelDataCreate16);

/* malloc and free of a block as large as the runtime's data object above: its instance with the
 * 16 bytes inside. */
void BM_SmallObject_Malloc16(benchmark::State &state) {
    const uint8_t *bytes = payload().data();
    const size_t size =
        static_cast<size_t>(_ZelTypeGetClass(ZelDataGetTypeID())->instanceSize) + kSmallSize;
    for (auto _ : state) {
        void *block = std::malloc(size);
        benchmark::DoNotOptimize(block);
        // Writing the 16 bytes touches the block, and ClobberMemory keeps that store from being
        // optimised away.
        std::memcpy(block, bytes, kSmallSize);
        benchmark::ClobberMemory();
        std::free(block);
    }
    setBytesProcessed(state, kSmallSize);
}
BENCHMARK(BM_SmallObject_Malloc16);

void BM_SmallObject_ZelNumberCreate(benchmark::State &state) {
    const int32_t value = 1234567;
    for (auto _ : state) {
        // A 32-bit signed value, so each iteration counts four processed bytes.
        ZelNumberRef number = ZelNumberCreate(nullptr, kZelNumberSInt32Type, &value);
        benchmark::DoNotOptimize(number);
        ZelRelease(number);
    }
    setBytesProcessed(state, sizeof value);
}
BENCHMARK(BM_SmallObject_ZelNumberCreate);

/* malloc and free of a block as large as the runtime's number object. */
void BM_SmallObject_MallocNumber(benchmark::State &state) {
    const int32_t value = 1234567;
    // Only the number object's instance size is allocated, with the value stored at the start of
    // the block.
    const size_t size = static_cast<size_t>(_ZelTypeGetClass(ZelNumberGetTypeID())->instanceSize);
    for (auto _ : state) {
        auto *block = static_cast<int32_t *>(std::malloc(size));
        benchmark::DoNotOptimize(block);
        *block = value;
        benchmark::ClobberMemory();
        std::free(block);
    }
    setBytesProcessed(state, sizeof value);
}
BENCHMARK(BM_SmallObject_MallocNumber);

/* The comparisons mean something only if both sides compute the same thing. */
bool resultsAgree() {
    BoostCrc16X25 boost;
    boost.process_bytes(payload().data(), payload().size());
    const uint16_t ours =
        ZelDataCalcCrc16(payloadData(), ZelRangeMake(0, static_cast<ZelIndex>(kPayloadSize)));
    // The CRC is checked first, and a mismatch returns before Base64 is checked.
    if (ours != boost.checksum()) {
        std::fprintf(stderr, "CRC differs: 0x%04X against Boost's 0x%04X\n", ours,
                     static_cast<unsigned>(boost.checksum()));
        return false;
    }
    ZelMutableStringRef encoded = ZelDataCreateBase64String(payloadData());
    const bool sameText =
        encoded && ZelStringGetLength(encoded) == static_cast<ZelIndex>(payloadBase64().size()) &&
        ZelStringCompare(encoded, payloadBase64String(), 0) == kZelCompareEqualTo;
    if (encoded) ZelRelease(encoded);
    ZelMutableDataRef decoded = ZelDataCreateWithBase64String(payloadBase64String());
    const bool sameBytes =
        decoded && ZelDataGetLength(decoded) == ZelDataGetLength(payloadData()) &&
        std::memcmp(ZelDataGetBytePtr(decoded), payload().data(), kPayloadSize) == 0;
    if (decoded) ZelRelease(decoded);
    if (!sameText || !sameBytes) std::fprintf(stderr, "Base64 differs from libcrypto's\n");
    return sameText && sameBytes;
}

} // namespace

int main(int argc, char **argv) {
    // Agreement is checked before arguments are parsed, so mismatched results end the program with
    // status 1 before any timing.
    if (!resultsAgree()) return 1;
    benchmark::Initialize(&argc, argv);
    // Arguments the benchmark library does not recognise also end the program with status 1.
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

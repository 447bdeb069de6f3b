/*
 * The specification beside the work it cannot avoid, in one run: loading a large file against
 * reading it and checking its CRC, field text against snprintf("%.1f") and the unit, and the raw
 * values and packet lookups that run for every packet shown.
 */
#include <RivArudazo.h>
#include <TarnSpecFile.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Sizes of the generated file; packet i takes its source from device i % kDevices, so with these
// counts the first 200 devices send seven of the 2,000 packets and the rest send six.
constexpr int kDevices = 300;
constexpr int kPackets = 2000;
constexpr int kFieldsPerPacket = 10;
constexpr int kWideFields = 40;
// Command of the one wide packet; it lies above the ordinary packet commands, 0x0100 to 0x08CF, so
// no other packet shares it.
constexpr uint16_t kWideCommand = 0x7FFF;

/* A field of one to three byte parts, as multi-byte values and bit fields come in files. Ids and
 * names repeat from packet to packet, as similar devices send similar packets. */
tarnspec::Field makeField(int number, int precision) {
    // Ids repeat every 400 field numbers, so each id appears 50 times among the 20,000 fields of
    // the ordinary packets.
    const std::string kind = std::to_string(number % 400);
    tarnspec::Field field;
    field.id = "field" + kind;
    field.name = {"Field " + kind, "Feld " + kind, "Champ " + kind};
    // Unit 62 is the first entry in the model's units, set up in largeFile.
    field.unit = 62;
    field.precision = precision;
    // Offsets run from 0 to 35. Because 36 is a multiple of 4, at has the same remainder mod 4 as
    // number, so a field with a high byte starts at a multiple of 4 no higher than 32. Its last
    // part therefore ends by byte 34, inside the 40-byte test frame.
    const uint32_t at = static_cast<uint32_t>(number % 36);
    tarnspec::Part low;
    low.byteOffset = at;
    field.parts.push_back(low);
    // Every fourth field adds a signed high byte worth 256 times the low one; for number 4 these
    // are bytes 4 and 5.
    if (number % 4 == 0) {
        tarnspec::Part high;
        high.byteOffset = at + 1;
        high.isSigned = true;
        high.factor = 256;
        field.parts.push_back(high);
    }
    // A number divisible by 20 is also divisible by 4, so a bit part only comes on top of a high
    // byte. Number 20 gives bytes 20 and 21, plus bits 4 and 5 of byte 22 (mask 0x30, shifted by
    // 4) scaled by 65536.
    if (number % 20 == 0) {
        tarnspec::Part bits;
        bits.byteOffset = at + 2;
        bits.mask = 0x30;
        bits.bitShift = 4;
        bits.factor = 65536;
        field.parts.push_back(bits);
    }
    return field;
}

/* 300 devices, 2,000 packets of 10 fields and one packet of 40 fields: about 1 MB. */
const std::vector<uint8_t> &largeFile() {
    // Built on the first call and kept for the program's life; the lambda fills a model and
    // returns its bytes from tarnspec::write.
    static const std::vector<uint8_t> file = [] {
        tarnspec::Specification model;
        // The unit texts are split into two literals because a hex escape takes in every hex digit
        // after it, so a C written directly after \xB0 would become part of the escape.
        model.units = {{62, 0, std::string("degC"),
                        std::string(" \xC2\xB0"
                                    "C")},
                       {64, 0, std::string("degF"),
                        std::string(" \xC2\xB0"
                                    "F")}};
        for (int i = 0; i < kDevices; i++) {
            tarnspec::Device device;
            // Addresses step by 16 from 0x1000, so device 299 is 0x22B0; every fourth device gets
            // the mask 0xFFF0 instead of 0xFFFF.
            device.selfAddress = static_cast<uint16_t>(0x1000 + 16 * i);
            device.selfMask = i % 4 == 0 ? 0xFFF0 : 0xFFFF;
            device.peerMask = 0;
            device.name = {"Device " + std::to_string(i) + " %d", "Gerät " + std::to_string(i),
                           "Appareil " + std::to_string(i)};
            model.devices.push_back(device);
        }
        int number = 0;
        // Packet i has source 0x1000 + 16 * (i % 300) and command 0x0100 + i, so packet 7 is
        // source 0x1070 with command 0x0107, the key BM_PacketLookupCached asks for.
        for (int i = 0; i < kPackets; i++) {
            tarnspec::Packet packet;
            packet.destination = 0x0010;
            packet.source = static_cast<uint16_t>(0x1000 + 16 * (i % kDevices));
            packet.command = static_cast<uint16_t>(0x0100 + i);
            // number carries on across packets, so packet 0 holds fields 0 to 9, packet 1 holds
            // fields 10 to 19, and so on.
            for (int f = 0; f < kFieldsPerPacket; f++)
                packet.fields.push_back(makeField(number++, 1));
            model.packets.push_back(packet);
        }
        // The source 0x7E11 is no device's address. The wide packet's fields restart at number 0,
        // so they repeat the ids of the first four packets.
        tarnspec::Packet wide;
        wide.destination = 0x0010;
        wide.source = 0x7E11;
        wide.command = kWideCommand;
        for (int f = 0; f < kWideFields; f++)
            wide.fields.push_back(makeField(f, 1));
        model.packets.push_back(wide);
        return tarnspec::write(model);
    }();
    return file;
}

/* The large file in a temporary file, removed when the program ends. */
const char *largeFilePath() {
    // The buffer is static so that mkstemp fills in the name once and the captureless exit handler
    // can reach it.
    static char name[] = "/tmp/bench_specificationXXXXXX";
    static const bool written = [] {
        const int fd = mkstemp(name);
        const std::vector<uint8_t> &file = largeFile();
        // The program stops if the file cannot be created or fully written, since the load and
        // lookup benchmarks all read it.
        if (fd < 0 || write(fd, file.data(), file.size()) != static_cast<ssize_t>(file.size()))
            std::abort();
        close(fd);
        std::atexit([] { unlink(name); });
        return true;
    }();
    return written ? name : nullptr;
}

/* The large file as the process's master, so that unit texts and conversions have units. */
KovTarnSpecificationRef master() {
    // Created on the first call and never released; aborting on a failed load means later calls
    // never return null.
    static KovTarnSpecificationRef spec =
        KovTarnSpecificationCreateMasterWithFile(nullptr, largeFilePath());
    if (!spec) std::abort();
    return spec;
}

KovTarnPacketSpecificationRef widePacket() {
    // Finds the 40-field packet by the destination, source and command it was written with in
    // largeFile.
    return KovTarnSpecificationGetPacketSpecification(master(), 0x0010, 0x7E11, kWideCommand);
}

const uint8_t kFrameData[40] = {0x18, 0xFC, 0x35, 0x01, 0x99, 0x7F, 0x00, 0x80, 0x12, 0x34,
                                0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x01, 0x23, 0x45, 0x67,
                                0x89, 0xAB, 0xCD, 0xEF, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60,
                                0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0, 0xF0, 0xFF};

void BM_LoadLargeFile(benchmark::State &state) {
    const char *path = largeFilePath();
    for (auto _ : state) {
        // Each iteration loads a new specification from the file. A failed load marks the run as
        // failed but the loop goes on, and only a loaded object is released.
        KovTarnSpecificationRef spec = KovTarnSpecificationCreateWithFile(nullptr, path);
        if (!spec) state.SkipWithError("the file does not load");
        benchmark::DoNotOptimize(spec);
        if (spec) ZelRelease(spec);
    }
    // The rate is counted in bytes of the generated file, the same figure the read-and-CRC floor
    // below reports, so the two compare directly.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(largeFile().size()));
}
BENCHMARK(BM_LoadLargeFile)->Unit(benchmark::kMillisecond);

/* The floor of any load: the file's bytes read in the same steps and their CRC. */
void BM_LoadLargeFile_ReadAndCrc16(benchmark::State &state) {
    const char *path = largeFilePath();
    // The extra 8,192 bytes leave room for the last read, which still asks for a full 8,192 bytes
    // after used has reached the file's size.
    std::vector<uint8_t> buffer(largeFile().size() + 8192);
    for (auto _ : state) {
        const int fd = open(path, O_RDONLY);
        size_t used = 0;
        ssize_t got;
        // Reads in steps of 8,192 bytes until read returns 0 at end of file or a negative value on
        // error.
        while ((got = read(fd, buffer.data() + used, 8192)) > 0)
            used += static_cast<size_t>(got);
        close(fd);
        ZelDataRef data = ZelDataCreateWithBytesNoCopy(
            nullptr, buffer.data(), static_cast<ZelIndex>(used), kZelAllocatorNull);
        // The CRC skips the first four bytes: for 1,000,000 bytes read, the range starts at offset
        // 4 with length 999,996.
        benchmark::DoNotOptimize(ZelDataCalcCrc16(data, ZelRangeMake(4, ZelIndex(used) - 4)));
        ZelRelease(data);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(largeFile().size()));
}
BENCHMARK(BM_LoadLargeFile_ReadAndCrc16)->Unit(benchmark::kMillisecond);

void BM_RawValuesOf40Fields(benchmark::State &state) {
    // The field objects are gathered into a vector before timing, so the loop measures only the
    // raw-value reads.
    ZelArrayRef fields = KovTarnPacketSpecificationGetFieldSpecifications(widePacket());
    std::vector<KovTarnPacketFieldSpecificationRef> list;
    for (ZelIndex i = 0; i < ZelArrayGetCount(fields); i++)
        list.push_back(
            static_cast<KovTarnPacketFieldSpecificationRef>(ZelArrayGetValueAtIndex(fields, i)));
    for (auto _ : state) {
        for (KovTarnPacketFieldSpecificationRef field : list)
            benchmark::DoNotOptimize(
                KovTarnPacketFieldSpecificationGetRawValue(field, kFrameData, sizeof kFrameData));
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(list.size()));
}
BENCHMARK(BM_RawValuesOf40Fields);

void BM_FieldText(benchmark::State &state) {
    ZelArrayRef fields = KovTarnPacketSpecificationGetFieldSpecifications(widePacket());
    // Field 1 of the wide packet comes from makeField(1, 1): a single byte part at offset 1, with
    // precision 1.
    auto field =
        static_cast<KovTarnPacketFieldSpecificationRef>(ZelArrayGetValueAtIndex(fields, 1));
    // The raw value is read once, so the loop times only its conversion to text.
    const double value = KovTarnPacketFieldSpecificationGetRawValue(field, kFrameData, 40);
    ZelMutableStringRef string = ZelStringCreateMutable(nullptr, 0);
    int64_t fieldsWritten = 0;
    for (auto _ : state) {
        for (int i = 0; i < 40; i++)
            KovTarnPacketFieldSpecificationAppendTextValueFromRawValue(field, string, value,
                                                                       kKovTarnUnitDefault);
        // Emptying the string after each set of 40 appends keeps it from growing across
        // iterations.
        ZelStringDelete(string, ZelRangeMake(0, ZelStringGetLength(string)));
        fieldsWritten += 40;
    }
    state.SetItemsProcessed(fieldsWritten);
    ZelRelease(string);
}
BENCHMARK(BM_FieldText);

/* What any text of a field costs: the number by snprintf, then the unit's bytes. */
void BM_FieldText_SnprintfAndUnit(benchmark::State &state) {
    const double value = -100.0;
    // These four bytes match the second text of unit 62 in largeFile.
    const char *unit = " \xC2\xB0"
                       "C";
    const size_t unitLength = std::strlen(unit);
    // The buffer holds 40 fields of up to 32 bytes each. Here each field takes 10 bytes (six for
    // -100.0 and four for the unit), so 400 bytes are used.
    char line[40 * 32];
    int64_t fieldsWritten = 0;
    for (auto _ : state) {
        size_t used = 0;
        for (int i = 0; i < 40; i++) {
            // snprintf returns the length without the terminator, so the unit bytes copied next
            // overwrite that terminator.
            used +=
                static_cast<size_t>(std::snprintf(line + used, sizeof line - used, "%.1f", value));
            std::memcpy(line + used, unit, unitLength);
            used += unitLength;
        }
        benchmark::DoNotOptimize(line);
        fieldsWritten += 40;
    }
    state.SetItemsProcessed(fieldsWritten);
}
BENCHMARK(BM_FieldText_SnprintfAndUnit);

void BM_PacketLookupCached(benchmark::State &state) {
    KovTarnSpecificationRef spec = master();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            KovTarnSpecificationGetPacketSpecification(spec, 0x0010, 0x1000 + 16 * 7, 0x0107));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketLookupCached);

/* A packet the file does not have: the cache and then all 2,001 entries are walked. */
void BM_PacketLookupUncached(benchmark::State &state) {
    KovTarnSpecificationRef spec = master();
    for (auto _ : state)
        benchmark::DoNotOptimize(
            KovTarnSpecificationGetPacketSpecification(spec, 0x0010, 0x1000, 0x0001));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PacketLookupUncached);

} // namespace

BENCHMARK_MAIN();

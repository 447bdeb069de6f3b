/*
 * Tests loading of specification files, the reasons the loader gives for refusing one, the
 * process-wide master specification, device and packet lookups by address masks, unit conversion,
 * value and text formatting, and texts by language. Most tests build a tarnspec model, write it to
 * bytes with tarnspec::write and load those bytes. The damage tests instead patch words found
 * through Layout, then call tarnspec::seal to rewrite the length and CRC words so the change
 * reaches the later checks. Once a process has a master, asking to make another gives null, so
 * tests that choose one run in forked children. The conversion and text tests share the master
 * that master() builds from masterModel(), whose units they depend on.
 */
#include "Emulator.h"
#include "ScopedEnvironment.h"
#include "TempFiles.h"
#include "TestSupport.h"

#include <KovTarnPacket.h>
#include <KovTarnSpecification.h>
#include <TarnSpecFile.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::AssertionRecorder;
using testsupport::Owned;
using testsupport::someoneWaitsForLockOn;
using testsupport::TempDirectory;
using testsupport::text;
using Bytes = std::vector<uint8_t>;

namespace {

/* ---- Files ------------------------------------------------------------------------------- */

uint32_t get32(const Bytes &file, size_t at) {
    // Reads a little-endian 32-bit word. The top byte is widened to uint32_t first, since shifting
    // a promoted int left by 24 overflows for bytes of 0x80 and above.
    return file[at] | (file[at + 1] << 8) | (file[at + 2] << 16) | (uint32_t{file[at + 3]} << 24);
}
// Writes value as a little-endian word over four bytes that must already exist in file.
void put32(Bytes &file, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++)
        file[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

/* Where the writer put the tables of a file, read back from its table of contents. */
struct Layout {
    // The file header keeps the table of contents' offset at byte 12. The contents give each table
    // as a count word followed by an offset word: strings from +4, localized strings from +12,
    // units from +20, devices from +28 and packets from +36. The packet count is not kept here.
    explicit Layout(const Bytes &file) {
        const uint32_t toc = get32(file, 12);
        strings = get32(file, toc + 8);
        localized = get32(file, toc + 16);
        units = get32(file, toc + 24);
        devices = get32(file, toc + 32);
        packets = get32(file, toc + 40);
        stringCount = get32(file, toc + 4);
        localizedCount = get32(file, toc + 12);
        unitCount = get32(file, toc + 20);
        deviceCount = get32(file, toc + 28);
    }
    uint32_t strings, localized, units, devices, packets, stringCount;
    uint32_t localizedCount, unitCount, deviceCount;
    // Packet entries are 20 bytes, with the field count at +12 and the field table's offset at
    // +16.
    uint32_t fieldTable(const Bytes &file, uint32_t packet) const {
        return get32(file, packets + 20 * packet + 16);
    }
    uint32_t fieldCount(const Bytes &file, uint32_t packet) const {
        return get32(file, packets + 20 * packet + 12);
    }
    // Field entries are 28 bytes; the part count lies at +20 and the part table's offset at +24.
    uint32_t partTable(const Bytes &file, uint32_t packet, uint32_t field) const {
        return get32(file, fieldTable(file, packet) + 28 * field + 24);
    }
};

// A null allocator selects the default one; when the loader refuses the bytes the result holds
// null.
Owned<KovTarnSpecificationRef> load(const Bytes &file, ZelAllocatorRef allocator = nullptr) {
    auto data = testsupport::makeData(file);
    return Owned<KovTarnSpecificationRef>(KovTarnSpecificationCreateWithData(allocator, data));
}

Owned<KovTarnSpecificationRef> load(const tarnspec::Specification &model) {
    return load(tarnspec::write(model));
}

/* Runs body in a child process, which has a master specification of its own, and expects it to
 * exit with 0; body returns the number of the first check that failed, or 0. */
void expectInChild(const std::function<int()> &body) {
    // Flushes every stdio buffer so that output buffered before the fork is not written twice,
    // once by each process.
    fflush(nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // _exit ends the child without static destructors or the test framework's shutdown, and
    // carries body's check number as the exit status.
    if (child == 0) _exit(body());
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child died";
    // A nonzero status is the number of the child's first failed check, since each body returns a
    // distinct small number.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "check " << WEXITSTATUS(status) << " failed in the child";
}

// The same text as default, German and French name.
tarnspec::LocalizedText everywhere(const std::string &text) { return {text, text, text}; }

// With the defaults a part reads one byte whole, unsigned, times 1.
tarnspec::Part part(uint32_t byteOffset, bool isSigned = false, int64_t factor = 1,
                    uint8_t mask = 0xFF, uint8_t bitShift = 0) {
    tarnspec::Part p;
    p.byteOffset = byteOffset;
    p.isSigned = isSigned;
    p.factor = factor;
    p.mask = mask;
    p.bitShift = bitShift;
    return p;
}

tarnspec::Field field(const std::string &id, int32_t unit, int32_t precision,
                      std::vector<tarnspec::Part> parts, int32_t type = 0) {
    tarnspec::Field f;
    f.id = id;
    // Each language's name differs, so a test can tell which of the three texts was chosen.
    f.name = {id + " (en)", id + " (de)", id + " (fr)"};
    f.unit = unit;
    f.precision = precision;
    f.type = type;
    f.parts = std::move(parts);
    return f;
}

tarnspec::Device device(uint16_t self, uint16_t selfMask, uint16_t peer, uint16_t peerMask,
                        tarnspec::LocalizedText name) {
    tarnspec::Device d;
    d.selfAddress = self;
    d.selfMask = selfMask;
    d.peerAddress = peer;
    d.peerMask = peerMask;
    d.name = std::move(name);
    return d;
}

tarnspec::Packet packet(uint16_t destination, uint16_t destinationMask, uint16_t source,
                        uint16_t sourceMask, uint16_t command,
                        std::vector<tarnspec::Field> fields = {}) {
    tarnspec::Packet p;
    p.destination = destination;
    p.destinationMask = destinationMask;
    p.source = source;
    p.sourceMask = sourceMask;
    p.command = command;
    p.fields = std::move(fields);
    return p;
}

/* A specification with something in every table and texts in three languages. */
tarnspec::Specification sampleModel() {
    // t1 appears in both packets, unit 55 has no text and the controller has no German name; the
    // loading, lookup and description tests rely on each of these.
    tarnspec::Specification model;
    model.units = {{62, 0, std::string("degC"),
                    std::string(" \xC2\xB0"
                                "C")},
                   {55, 3, std::string("bar"), std::nullopt}};
    model.devices = {device(0x1231, 0xFFFF, 0x0010, 0xFFFF, {"Boiler", "Kessel", "Chaudière"}),
                     device(0x0010, 0xFFFF, 0, 0, {"Controller", std::nullopt, "Régulateur"})};
    // The first packet's t1 is a little-endian signed 16-bit value from bytes 0 and 1; p takes the
    // low nibble of byte 2.
    model.packets = {
        packet(0x0010, 0xFFFF, 0x1231, 0xFFFF, 0x0100,
               {field("t1", 62, 1, {part(0), part(1, true, 256)}),
                field("p", 55, 2, {part(2, false, 1, 0x0F, 0)})}),
        packet(0x0015, 0xFFFF, 0x1231, 0xFFFF, 0x0200, {field("t1", 62, 1, {part(4)})})};
    return model;
}

/* ---- The master ---------------------------------------------------------------------------- */

/* Units of every family, shared by every test that converts values or writes unit texts. The
 * unit texts carry their own leading space. */
tarnspec::Specification masterModel() {
    tarnspec::Specification model;
    // Appends one unit entry as number, family, code and text.
    const auto unit = [&](int32_t number, int32_t family, const char *code, const char *text) {
        model.units.push_back({number, family, std::string(code), std::string(text)});
    };
    unit(62, 0, "degC",
         " \xC2\xB0"
         "C");
    unit(64, 0, "degF",
         " \xC2\xB0"
         "F");
    unit(4, 7, "ohm", " \xCE\xA9");
    unit(18, 1, "Wh", " Wh");
    unit(19, 1, "kWh", " kWh");
    unit(146, 1, "MWh", " MWh");
    unit(20, 1, "BTU", " BTU");
    // Eight family-1 units share the code "e" and an empty text, so a lookup by that code answers
    // with the first, 1030.
    for (int32_t u = 1030; u <= 1037; u++)
        unit(u, 1, "e", "");
    unit(136, 2, "lph", " l/h");
    unit(88, 2, "lpm", " l/min");
    unit(135, 2, "m3ph", " m\xC2\xB3/h");
    unit(1041, 2, "gph", " gal/h");
    unit(1040, 2, "gpm", " gal/min");
    unit(55, 3, "bar", " bar");
    unit(56, 3, "psi", " psi");
    unit(82, 4, "l", " l");
    unit(80, 4, "m3", " m\xC2\xB3");
    unit(1042, 4, "gal", " gal");
    unit(62, 9, "late", " late"); /* a second entry for 62: never answers */
    // A family that no conversion rule knows, for the unknown-family conversions.
    unit(500, 99, "odd", " odd");
    return model;
}

/* The process's master specification, made from masterModel() on first use. */
KovTarnSpecificationRef master() {
    // Built on the first call, once per process, in a function-local static. The temporary
    // directory and its file are removed as the lambda returns, which works because the master
    // reads its file only once. The master keeps a reference of its own, so the creator's
    // reference is released and the bare pointer stays valid. A child forked after this has run
    // inherits this master, which is why the master tests that choose their own file are defined
    // before the first WithMaster test.
    static KovTarnSpecificationRef shared = [] {
        TempDirectory dir;
        const std::string path = dir.write("master.tsf", tarnspec::write(masterModel()));
        KovTarnSpecificationRef made =
            KovTarnSpecificationCreateMasterWithFile(nullptr, path.c_str());
        if (made) ZelRelease(made);
        return made;
    }();
    return shared;
}

class WithMaster : public ::testing::Test {
protected:
    // Stops a conversion or text test at once when the master, which supplies unit families and
    // unit texts, could not be made.
    void SetUp() override { ASSERT_NE(master(), nullptr); }
};

} // namespace

/* ---- Loading ----------------------------------------------------------------------------- */

TEST(KovTarnSpecificationLoad, AFileOfEmptyTablesLoads) {
    // Sixteen header bytes and a 44-byte table of contents: version 1 at byte 8, the contents at
    // 16, and each of the five table offsets set to 60, the file's length, with count 0. seal then
    // fills in the length and CRC words.
    Bytes file(60, 0);
    put32(file, 8, 1);
    put32(file, 12, 16);
    for (uint32_t i = 0; i < 5; i++)
        put32(file, 16 + 8 + 8 * i, 60); /* each table at the very end, count 0 */
    tarnspec::seal(file);
    Owned<KovTarnSpecificationRef> spec = load(file);
    ASSERT_NE(spec.get(), nullptr);
    EXPECT_EQ(ZelArrayGetCount(KovTarnSpecificationGetUnits(spec)), 0);
    EXPECT_EQ(ZelArrayGetCount(KovTarnSpecificationGetDevices(spec)), 0);
    EXPECT_EQ(ZelArrayGetCount(KovTarnSpecificationGetPackets(spec)), 0);
}

TEST(KovTarnSpecificationLoad, GivesBackTheWholeModel) {
    Owned<KovTarnSpecificationRef> spec = load(sampleModel());
    ASSERT_NE(spec.get(), nullptr);

    ZelArrayRef units = KovTarnSpecificationGetUnits(spec);
    ASSERT_EQ(ZelArrayGetCount(units), 2);
    auto unit = static_cast<KovTarnUnitSpecificationRef>(ZelArrayGetValueAtIndex(units, 0));
    EXPECT_EQ(KovTarnUnitSpecificationGetUnit(unit), 62);
    EXPECT_EQ(KovTarnUnitSpecificationGetUnitFamily(unit), 0);
    EXPECT_EQ(text(KovTarnUnitSpecificationGetUnitCode(unit)), "degC");
    EXPECT_EQ(text(KovTarnUnitSpecificationGetUnitText(unit)), " °C");
    unit = static_cast<KovTarnUnitSpecificationRef>(ZelArrayGetValueAtIndex(units, 1));
    EXPECT_EQ(KovTarnUnitSpecificationGetUnitText(unit), nullptr) << "an absent text stays absent";

    ZelArrayRef devices = KovTarnSpecificationGetDevices(spec);
    ASSERT_EQ(ZelArrayGetCount(devices), 2);
    auto boiler = static_cast<KovTarnDeviceSpecificationRef>(ZelArrayGetValueAtIndex(devices, 0));
    EXPECT_EQ(KovTarnDeviceSpecificationGetSelfAddress(boiler), 0x1231);
    EXPECT_EQ(KovTarnDeviceSpecificationGetSelfMask(boiler), 0xFFFF);
    EXPECT_EQ(KovTarnDeviceSpecificationGetPeerAddress(boiler), 0x0010);
    EXPECT_EQ(KovTarnDeviceSpecificationGetPeerMask(boiler), 0xFFFF);
    KovTarnLocalizedStringRef name = KovTarnDeviceSpecificationGetLocalizedName(boiler);
    EXPECT_EQ(text(KovTarnLocalizedStringGetDefaultText(name)), "Boiler");
    EXPECT_EQ(text(KovTarnLocalizedStringGetDeText(name)), "Kessel");
    EXPECT_EQ(text(KovTarnLocalizedStringGetFrText(name)), "Chaudière");

    ZelArrayRef packets = KovTarnSpecificationGetPackets(spec);
    ASSERT_EQ(ZelArrayGetCount(packets), 2);
    auto first = static_cast<KovTarnPacketSpecificationRef>(ZelArrayGetValueAtIndex(packets, 0));
    EXPECT_EQ(KovTarnPacketSpecificationGetDestinationAddress(first), 0x0010);
    EXPECT_EQ(KovTarnPacketSpecificationGetSourceAddress(first), 0x1231);
    EXPECT_EQ(KovTarnPacketSpecificationGetCommand(first), 0x0100);
    ZelArrayRef fields = KovTarnPacketSpecificationGetFieldSpecifications(first);
    ASSERT_EQ(ZelArrayGetCount(fields), 2);
    auto t1 = static_cast<KovTarnPacketFieldSpecificationRef>(ZelArrayGetValueAtIndex(fields, 0));
    EXPECT_EQ(text(KovTarnPacketFieldSpecificationGetFieldId(t1)), "t1");
    // Without a locale the name is the default text.
    EXPECT_EQ(text(KovTarnPacketFieldSpecificationGetName(t1, nullptr)), "t1 (en)");
    EXPECT_EQ(KovTarnPacketFieldSpecificationGetUnit(t1), 62);
    EXPECT_EQ(KovTarnPacketFieldSpecificationGetPrecision(t1), 1);
    EXPECT_EQ(KovTarnPacketFieldSpecificationGetType(t1), 0);
    // A field loaded from a file has conversion 0 and no base field.
    EXPECT_EQ(KovTarnPacketFieldSpecificationGetConversion(t1), 0);
    EXPECT_EQ(KovTarnPacketFieldSpecificationGetBaseField(t1), nullptr);
    ZelArrayRef parts = KovTarnPacketFieldSpecificationGetPartSpecifications(t1);
    ASSERT_EQ(ZelArrayGetCount(parts), 2);
    // Part 1 is the high byte, signed with factor 256.
    auto high =
        static_cast<KovTarnPacketFieldPartSpecificationRef>(ZelArrayGetValueAtIndex(parts, 1));
    EXPECT_EQ(KovTarnPacketFieldPartSpecificationGetByteOffset(high), 1u);
    EXPECT_TRUE(KovTarnPacketFieldPartSpecificationIsSigned(high));
    EXPECT_EQ(KovTarnPacketFieldPartSpecificationGetFactor(high), 256);
    EXPECT_EQ(KovTarnPacketFieldPartSpecificationGetMask(high), 0xFF);
    auto p = static_cast<KovTarnPacketFieldSpecificationRef>(ZelArrayGetValueAtIndex(fields, 1));
    auto masked = static_cast<KovTarnPacketFieldPartSpecificationRef>(
        ZelArrayGetValueAtIndex(KovTarnPacketFieldSpecificationGetPartSpecifications(p), 0));
    EXPECT_EQ(KovTarnPacketFieldPartSpecificationGetMask(masked), 0x0F);
    EXPECT_FALSE(KovTarnPacketFieldPartSpecificationIsSigned(masked));

    /* One string object and one localized string per index, whoever names it. */
    auto second = static_cast<KovTarnPacketSpecificationRef>(ZelArrayGetValueAtIndex(packets, 1));
    auto t1Again = static_cast<KovTarnPacketFieldSpecificationRef>(
        ZelArrayGetValueAtIndex(KovTarnPacketSpecificationGetFieldSpecifications(second), 0));
    EXPECT_NE(t1Again, t1);
    EXPECT_EQ(KovTarnPacketFieldSpecificationGetFieldId(t1Again),
              KovTarnPacketFieldSpecificationGetFieldId(t1));
    EXPECT_EQ(KovTarnPacketFieldSpecificationGetLocalizedName(t1Again),
              KovTarnPacketFieldSpecificationGetLocalizedName(t1));
}

TEST(KovTarnSpecificationLoad, PacketsThatShareAFieldTableGetFieldsOfTheirOwn) {
    // The second packet's entry is made to name two fields at the first packet's field table, and
    // the file is sealed again.
    Bytes file = tarnspec::write(sampleModel());
    const Layout layout(file);
    put32(file, layout.packets + 20 + 12, 2); /* the second packet names the first's fields */
    put32(file, layout.packets + 20 + 16, layout.fieldTable(file, 0));
    tarnspec::seal(file);
    Owned<KovTarnSpecificationRef> spec = load(file);
    ASSERT_NE(spec.get(), nullptr);
    ZelArrayRef packets = KovTarnSpecificationGetPackets(spec);
    ZelArrayRef a = KovTarnPacketSpecificationGetFieldSpecifications(
        static_cast<KovTarnPacketSpecificationRef>(ZelArrayGetValueAtIndex(packets, 0)));
    ZelArrayRef b = KovTarnPacketSpecificationGetFieldSpecifications(
        static_cast<KovTarnPacketSpecificationRef>(ZelArrayGetValueAtIndex(packets, 1)));
    ASSERT_EQ(ZelArrayGetCount(b), 2);
    // The second packet's fields are built afresh from the shared table: distinct objects, same
    // units.
    for (ZelIndex i = 0; i < 2; i++) {
        EXPECT_NE(ZelArrayGetValueAtIndex(a, i), ZelArrayGetValueAtIndex(b, i));
        EXPECT_EQ(
            KovTarnPacketFieldSpecificationGetUnit(
                static_cast<KovTarnPacketFieldSpecificationRef>(ZelArrayGetValueAtIndex(a, i))),
            KovTarnPacketFieldSpecificationGetUnit(
                static_cast<KovTarnPacketFieldSpecificationRef>(ZelArrayGetValueAtIndex(b, i))));
    }
}

TEST(KovTarnSpecificationLoad, StringOffsetsAtTheEndOfTheFile) {
    // One unit and nothing else leaves exactly two strings, its code and its text.
    tarnspec::Specification model;
    model.units = {{1, 0, std::string("code"), std::string("text")}};
    Bytes file = tarnspec::write(model);
    const Layout layout(file);
    ASSERT_EQ(layout.stringCount, 2u);
    file.insert(file.end(), {'e', 'n', 'd'}); /* no NUL before the end */
    // String 0 now begins at the appended "end", which runs to the last byte; string 1 begins
    // exactly at the file's length.
    put32(file, layout.strings, static_cast<uint32_t>(file.size()) - 3);
    put32(file, layout.strings + 4, static_cast<uint32_t>(file.size()));
    tarnspec::seal(file);
    Owned<KovTarnSpecificationRef> spec = load(file);
    ASSERT_NE(spec.get(), nullptr);
    auto unit = static_cast<KovTarnUnitSpecificationRef>(
        ZelArrayGetValueAtIndex(KovTarnSpecificationGetUnits(spec), 0));
    EXPECT_EQ(text(KovTarnUnitSpecificationGetUnitCode(unit)), "end");
    EXPECT_EQ(KovTarnUnitSpecificationGetUnitText(unit), nullptr) << "offset == length is absent";
}

namespace {

using Report = KovTarnSpecificationLoadReport;

/* Every member of a report, so that a mismatch shows them all. */
std::string describe(const Report &r) {
    // snprintf truncates rather than overruns if the text is longer than 256 bytes.
    char text[256];
    std::snprintf(text, sizeof text,
                  "fault %d error %d offset %u value %u limit %u table %d at %u count %u entry %u "
                  "packet %u field %u",
                  r.fault, r.error, r.offset, r.value, r.limit, r.table, r.tableOffset, r.count,
                  r.entry, r.packet, r.field);
    return text;
}

// A header fault: the offset of the word at fault, the value found there and the limit it broke.
// Every other member stays zero, as describe compares all of them.
Report headerFault(KovTarnSpecificationFault fault, uint32_t offset, uint32_t value,
                   uint32_t limit) {
    Report r = {};
    r.fault = fault;
    r.offset = offset;
    r.value = value;
    r.limit = limit;
    return r;
}

/* The table whose count lies at countAt (its offset at countAt + 4) does not fit in file. */
Report tableOutside(KovTarnSpecificationTable table, const Bytes &file, uint32_t countAt,
                    uint32_t packet = 0, uint32_t field = 0) {
    // The offset is where the count lies, the value and tableOffset are the table's offset, the
    // limit is the file's length, and count is read from the file.
    Report r = headerFault(kKovTarnSpecificationFaultTableOutside, countAt,
                           get32(file, countAt + 4), static_cast<uint32_t>(file.size()));
    r.table = table;
    r.tableOffset = r.value;
    r.count = get32(file, countAt);
    r.packet = packet;
    r.field = field;
    return r;
}

/* The word at offset of entry of table (at tableOffset, count entries) names what is not there. */
Report entryFault(KovTarnSpecificationFault fault, const Bytes &file, uint32_t offset,
                  uint32_t limit, KovTarnSpecificationTable table, uint32_t tableOffset,
                  uint32_t count, uint32_t entry, uint32_t packet = 0) {
    // The value is the offending word as the damaged file holds it.
    Report r = headerFault(fault, offset, get32(file, offset), limit);
    r.table = table;
    r.tableOffset = tableOffset;
    r.count = count;
    r.entry = entry;
    r.packet = packet;
    return r;
}

/* A fault in an entry of packet's field table. */
Report fieldFault(KovTarnSpecificationFault fault, const Bytes &file, const Layout &l,
                  uint32_t packet, uint32_t entry, uint32_t member, uint32_t limit) {
    // The word lies at the packet's field table plus 28 per entry plus the member's byte offset
    // within the entry.
    return entryFault(fault, file, l.fieldTable(file, packet) + 28 * entry + member, limit,
                      kKovTarnSpecificationTableFields, l.fieldTable(file, packet),
                      l.fieldCount(file, packet), entry, packet);
}

// The CRC the loader computes: seal a copy and read its first CRC word.
uint16_t crcOf(const Bytes &file) {
    Bytes sealed = file;
    tarnspec::seal(sealed);
    return static_cast<uint16_t>(sealed[0] | sealed[1] << 8);
}

struct Damage {
    const char *what;
    std::function<void(Bytes &, const Layout &)> apply;
    // When true, the damaged file is sealed again so that length and CRC match and the damage
    // reaches the checks after the header.
    bool reseal;
    /* The reason the loader gives, from the damaged file and the good file's layout. */
    std::function<Report(const Bytes &, const Layout &)> reason;
};

} // namespace

TEST(KovTarnSpecificationLoad, RefusesDamagedFilesAndSaysWhy) {
    const auto set = [](size_t at, uint32_t value) {
        // Damage that overwrites one word.
        return [at, value](Bytes &f, const Layout &) { put32(f, at, value); };
    };
    const auto toc = [](uint32_t word, std::function<uint32_t(const Bytes &)> value) {
        // Writes a word of the table of contents; these offsets assume the contents begin at byte
        // 16.
        return [word, value](Bytes &f, const Layout &) { put32(f, 16 + 4 * word, value(f)); };
    };
    const auto size = [](const Bytes &f) { return static_cast<uint32_t>(f.size()); };
    // For a version fault the limit is 1, the one version that loads; for the other header faults
    // it is the file's length.
    const auto header = [&](KovTarnSpecificationFault fault, uint32_t offset) {
        return [fault, offset](const Bytes &f, const Layout &) {
            return headerFault(fault, offset, get32(f, offset),
                               fault == kKovTarnSpecificationFaultBadVersion
                                   ? 1u
                                   : static_cast<uint32_t>(f.size()));
        };
    };
    // A table whose count is contents word tocWord, with its offset in the word after.
    const auto outside = [](KovTarnSpecificationTable table, uint32_t tocWord) {
        return [table, tocWord](const Bytes &f, const Layout &) {
            return tableOutside(table, f, 16 + 4 * tocWord);
        };
    };
    // The limit follows the fault: the string count for a string index, 99 for a precision, the
    // localized count for a localized index.
    const auto fieldReason = [](KovTarnSpecificationFault fault, uint32_t packet, uint32_t entry,
                                uint32_t member) {
        return [=](const Bytes &f, const Layout &l) {
            const uint32_t limit =
                fault == kKovTarnSpecificationFaultStringIndexOutside  ? l.stringCount
                : fault == kKovTarnSpecificationFaultPrecisionTooLarge ? 99u
                                                                       : l.localizedCount;
            return fieldFault(fault, f, l, packet, entry, member, limit);
        };
    };
    // Damage that is not sealed again is caught by the header checks, which run first. The length
    // is checked before the CRC words, and the CRC copy before the CRC itself, so a wrong length
    // is reported although the CRC no longer matches either. Sealed damage passes the header and
    // reaches the version, contents, table and entry checks. Several counts are chosen so that
    // count times entry size wraps 32 bits to a small number, which must still be outside.
    const std::vector<Damage> cases = {
        {"shorter than the file header", [](Bytes &f, const Layout &) { f.resize(10); }, false,
         [](const Bytes &, const Layout &) {
             // Ten bytes: the value is the length 10 and the limit is the 16-byte header.
             return headerFault(kKovTarnSpecificationFaultTooShort, 0, 10, 16);
         }},
        {"length field one short", [](Bytes &f, const Layout &) { put32(f, 4, get32(f, 4) - 1); },
         false, header(kKovTarnSpecificationFaultLengthMismatch, 4)},
        {"length field one long", [](Bytes &f, const Layout &) { put32(f, 4, get32(f, 4) + 1); },
         false, header(kKovTarnSpecificationFaultLengthMismatch, 4)},
        {"second CRC word differs from a right first",
         [](Bytes &f, const Layout &) { f[2] ^= 0x01; }, false,
         [](const Bytes &f, const Layout &) {
             // The first CRC word is still right and the second differs: the value is the second
             // word and the limit the first.
             return headerFault(kKovTarnSpecificationFaultCrcCopiesDiffer, 2,
                                static_cast<uint32_t>(f[2] | f[3] << 8),
                                static_cast<uint32_t>(f[0] | f[1] << 8));
         }},
        {"both CRC words agree but are wrong",
         [](Bytes &f, const Layout &) {
             // Flipping both words alike keeps them equal, so the mismatch is with the computed
             // CRC, given as the limit.
             f[0] ^= 0x01;
             f[2] ^= 0x01;
         },
         false,
         [](const Bytes &f, const Layout &) {
             return headerFault(kKovTarnSpecificationFaultCrcMismatch, 0,
                                static_cast<uint32_t>(f[0] | f[1] << 8), crcOf(f));
         }},
        {"a byte after the header changed", [](Bytes &f, const Layout &) { f.back() ^= 0x40; },
         false,
         [](const Bytes &f, const Layout &) {
             // Changing the last byte shows that the CRC covers the bytes after the header.
             return headerFault(kKovTarnSpecificationFaultCrcMismatch, 0,
                                static_cast<uint32_t>(f[0] | f[1] << 8), crcOf(f));
         }},
        {"version 2", set(8, 2), true, header(kKovTarnSpecificationFaultBadVersion, 8)},
        {"version 0", set(8, 0), true, header(kKovTarnSpecificationFaultBadVersion, 8)},
        {"table of contents ends past the end",
         [](Bytes &f, const Layout &) { put32(f, 12, static_cast<uint32_t>(f.size()) - 43); }, true,
         header(kKovTarnSpecificationFaultTableOfContentsOutside, 12)},
        {"table of contents offset near 4 GiB", set(12, 0xFFFFFFF0u), true,
         header(kKovTarnSpecificationFaultTableOfContentsOutside, 12)},
        {"string table past the end", toc(2, [&](const Bytes &f) { return size(f) - 3; }), true,
         outside(kKovTarnSpecificationTableStrings, 1)},
        {"string count past the end", toc(1, [](const Bytes &) { return 0x40000000u; }), true,
         outside(kKovTarnSpecificationTableStrings, 1)},
        {"empty localized table beyond the end",
         [&](Bytes &f, const Layout &) {
             // A count of 0 does not excuse an offset one past the file's length. An offset equal
             // to the length is accepted, as the file of empty tables shows.
             put32(f, 16 + 12, 0);
             put32(f, 16 + 16, size(f) + 1);
         },
         true, outside(kKovTarnSpecificationTableLocalizedStrings, 3)},
        {"unit count whose bytes wrap 32 bits", toc(5, [](const Bytes &) { return 0x10000001u; }),
         true, outside(kKovTarnSpecificationTableUnits, 5)},
        {"device table past the end", toc(8, [&](const Bytes &f) { return size(f) - 11; }), true,
         outside(kKovTarnSpecificationTableDevices, 7)},
        {"packet table one byte short",
         [](Bytes &f, const Layout &) {
             // Two 20-byte entries need 40 bytes, one more than the 39 left from this offset.
             put32(f, 16 + 36, 2);
             put32(f, 16 + 40, static_cast<uint32_t>(f.size()) - 39);
         },
         true, outside(kKovTarnSpecificationTablePackets, 9)},
        {"field table past the end",
         [](Bytes &f, const Layout &l) {
             // The first packet's two 28-byte fields need 56 bytes, far more than the 27 left.
             put32(f, l.packets + 16, static_cast<uint32_t>(f.size()) - 27);
         },
         true,
         [](const Bytes &f, const Layout &l) {
             return tableOutside(kKovTarnSpecificationTableFields, f, l.packets + 12);
         }},
        {"field count wraps 32 bits",
         [](Bytes &f, const Layout &l) { put32(f, l.packets + 12, 0x0924924Au); }, true,
         [](const Bytes &f, const Layout &l) {
             // 0x0924924A fields of 28 bytes make 0x100000018 bytes, which wraps to 24 in 32 bits.
             return tableOutside(kKovTarnSpecificationTableFields, f, l.packets + 12);
         }},
        {"the second packet's field table past the end",
         [](Bytes &f, const Layout &l) { put32(f, l.packets + 20 + 16, 0xFFFFFFFFu); }, true,
         [](const Bytes &f, const Layout &l) {
             // The report names packet 1 for a fault in the second packet's field table.
             return tableOutside(kKovTarnSpecificationTableFields, f, l.packets + 20 + 12, 1);
         }},
        {"part table past the end",
         [](Bytes &f, const Layout &l) {
             // The first field's part table now starts 15 bytes before the end.
             put32(f, l.fieldTable(f, 0) + 24, static_cast<uint32_t>(f.size()) - 15);
         },
         true,
         [](const Bytes &f, const Layout &l) {
             return tableOutside(kKovTarnSpecificationTableParts, f, l.fieldTable(f, 0) + 20);
         }},
        {"part count of 2^28",
         [](Bytes &f, const Layout &l) { put32(f, l.fieldTable(f, 0) + 20, 0x10000000u); }, true,
         [](const Bytes &f, const Layout &l) {
             // 2^28 parts cannot fit in the file.
             return tableOutside(kKovTarnSpecificationTableParts, f, l.fieldTable(f, 0) + 20);
         }},
        {"the part table of the first packet's second field past the end",
         [](Bytes &f, const Layout &l) { put32(f, l.fieldTable(f, 0) + 28 + 20, 0x01000000u); },
         true,
         [](const Bytes &f, const Layout &l) {
             // Packet 0, field 1: the report names the field as well as the packet.
             return tableOutside(kKovTarnSpecificationTableParts, f, l.fieldTable(f, 0) + 28 + 20,
                                 0, 1);
         }},
        {"unit code beyond the string table",
         [](Bytes &f, const Layout &l) { put32(f, l.units + 8, l.stringCount); }, true,
         [](const Bytes &f, const Layout &l) {
             // An index equal to the string count is the first one outside.
             return entryFault(kKovTarnSpecificationFaultStringIndexOutside, f, l.units + 8,
                               l.stringCount, kKovTarnSpecificationTableUnits, l.units, l.unitCount,
                               0);
         }},
        {"the second unit's text far beyond the string table",
         [](Bytes &f, const Layout &l) { put32(f, l.units + 16 + 12, 0xFFFFFFFFu); }, true,
         [](const Bytes &f, const Layout &l) {
             // The second unit's text index, at +12 of its 16-byte entry: entry 1 of the unit
             // table.
             return entryFault(kKovTarnSpecificationFaultStringIndexOutside, f, l.units + 16 + 12,
                               l.stringCount, kKovTarnSpecificationTableUnits, l.units, l.unitCount,
                               1);
         }},
        {"field id beyond the string table",
         [](Bytes &f, const Layout &l) { put32(f, l.fieldTable(f, 0), l.stringCount); }, true,
         fieldReason(kKovTarnSpecificationFaultStringIndexOutside, 0, 0, 0)},
        {"a French text beyond the string table",
         [](Bytes &f, const Layout &l) { put32(f, l.localized + 12 + 8, l.stringCount + 7); }, true,
         [](const Bytes &f, const Layout &l) {
             // The second localized entry's French text index, at +8 of its 12-byte entry, set
             // seven past the last string.
             return entryFault(kKovTarnSpecificationFaultStringIndexOutside, f,
                               l.localized + 12 + 8, l.stringCount,
                               kKovTarnSpecificationTableLocalizedStrings, l.localized,
                               l.localizedCount, 1);
         }},
        {"device name beyond the localized table",
         [](Bytes &f, const Layout &l) { put32(f, l.devices + 8, 1000); }, true,
         [](const Bytes &f, const Layout &l) {
             // The first device's name index, at +8 of its entry, set far past the localized
             // table.
             return entryFault(kKovTarnSpecificationFaultLocalizedIndexOutside, f, l.devices + 8,
                               l.localizedCount, kKovTarnSpecificationTableDevices, l.devices,
                               l.deviceCount, 0);
         }},
        {"field name beyond the localized table",
         [](Bytes &f, const Layout &l) { put32(f, l.fieldTable(f, 0) + 4, 0x80000000u); }, true,
         fieldReason(kKovTarnSpecificationFaultLocalizedIndexOutside, 0, 0, 4)},
        {"a precision of 100 decimals",
         [](Bytes &f, const Layout &l) { put32(f, l.fieldTable(f, 0) + 12, 100); }, true,
         fieldReason(kKovTarnSpecificationFaultPrecisionTooLarge, 0, 0, 12)},
        {"a precision of 100 in the second packet's first field",
         [](Bytes &f, const Layout &l) { put32(f, l.fieldTable(f, 1) + 12, 100); }, true,
         fieldReason(kKovTarnSpecificationFaultPrecisionTooLarge, 1, 0, 12)},
    };
    // A good file must load and leave every member of the report zero. The report is filled with
    // 0xA5 first, so any member the loader leaves unset would show.
    const Bytes good = tarnspec::write(sampleModel());
    Report report;
    std::memset(&report, 0xA5, sizeof report);
    Owned<KovTarnSpecificationRef> loaded(
        KovTarnSpecificationCreateWithDataAndReport(nullptr, testsupport::makeData(good), &report));
    ASSERT_NE(loaded.get(), nullptr);
    EXPECT_EQ(describe(report), describe(Report{})) << "a file that loads has no fault";
    for (const Damage &damage : cases) {
        SCOPED_TRACE(damage.what);
        Bytes file = good;
        // Offsets come from the good file's layout, since the damage may leave the file's own
        // contents unreadable.
        damage.apply(file, Layout(good));
        if (damage.reseal) tarnspec::seal(file);
        // The loader without a report must refuse the same file.
        EXPECT_EQ(load(file).get(), nullptr);
        // Refilled before each load, so that each case's whole report is checked.
        std::memset(&report, 0xA5, sizeof report);
        EXPECT_EQ(KovTarnSpecificationCreateWithDataAndReport(nullptr, testsupport::makeData(file),
                                                              &report),
                  nullptr);
        EXPECT_EQ(describe(report), describe(damage.reason(file, Layout(good))));
    }
}

TEST(KovTarnSpecificationLoad, SaysWhyAFileCannotBeRead) {
    TempDirectory dir;
    Report report;
    // A missing file gives CannotOpen with ENOENT, a directory CannotRead with EISDIR, and an
    // empty file TooShort with length 0 against the 16-byte header.
    EXPECT_EQ(
        KovTarnSpecificationCreateWithFileAndReport(nullptr, "/nonexistent/spec.tsf", &report),
        nullptr);
    EXPECT_EQ(report.fault, kKovTarnSpecificationFaultCannotOpen);
    EXPECT_EQ(report.error, ENOENT);
    EXPECT_EQ(KovTarnSpecificationCreateWithFileAndReport(nullptr, "/tmp", &report), nullptr);
    EXPECT_EQ(report.fault, kKovTarnSpecificationFaultCannotRead) << "a directory";
    EXPECT_EQ(report.error, EISDIR);
    const std::string empty = dir.write("empty.tsf", {});
    EXPECT_EQ(KovTarnSpecificationCreateWithFileAndReport(nullptr, empty.c_str(), &report),
              nullptr);
    EXPECT_EQ(describe(report),
              describe(headerFault(kKovTarnSpecificationFaultTooShort, 0, 0, 16)));

    Bytes file = tarnspec::write(sampleModel());
    // Points the first device's name at localized entry 77, past the end of that table.
    put32(file, Layout(file).devices + 8, 77);
    tarnspec::seal(file);
    const std::string damaged = dir.write("damaged.tsf", file);
    EXPECT_EQ(KovTarnSpecificationCreateWithFileAndReport(nullptr, damaged.c_str(), &report),
              nullptr);
    EXPECT_EQ(report.fault, kKovTarnSpecificationFaultLocalizedIndexOutside);
    EXPECT_EQ(report.value, 77u);
    // A null report pointer is allowed.
    EXPECT_EQ(KovTarnSpecificationCreateWithFileAndReport(nullptr, damaged.c_str(), nullptr),
              nullptr)
        << "the report is optional";

    const std::string good = dir.write("good.tsf", tarnspec::write(sampleModel()));
    Owned<KovTarnSpecificationRef> spec(
        KovTarnSpecificationCreateWithFileAndReport(nullptr, good.c_str(), &report));
    EXPECT_NE(spec.get(), nullptr);
    // A successful load leaves the report all zero.
    EXPECT_EQ(describe(report), describe(Report{}));

    AssertionRecorder recorder;
    // A null path fails an assertion, recorded here rather than fatal, and is reported as
    // CannotOpen with EINVAL; null data is reported as CannotRead.
    EXPECT_EQ(KovTarnSpecificationCreateWithFileAndReport(nullptr, nullptr, &report), nullptr);
    EXPECT_TRUE(recorder.saw("path != NULL"));
    EXPECT_EQ(report.fault, kKovTarnSpecificationFaultCannotOpen);
    EXPECT_EQ(report.error, EINVAL);
    EXPECT_EQ(KovTarnSpecificationCreateWithDataAndReport(nullptr, nullptr, &report), nullptr);
    EXPECT_TRUE(recorder.saw("_ZelTypeCheckValid(data, ZelDataGetTypeID())"));
    EXPECT_EQ(report.fault, kKovTarnSpecificationFaultCannotRead);
}

TEST(KovTarnSpecificationLoad, AFailedAllocationIsReportedAsNoMemory) {
    const Bytes file = tarnspec::write(sampleModel());
    auto data = testsupport::makeData(file);
    TempDirectory dir;
    const std::string path = dir.write("spec.tsf", file);
    /* Each load that fails here fails for want of memory alone, from bytes or from the file. */
    const auto expectNoMemory = [](KovTarnSpecificationRef spec, const Report &report) {
        // A load that succeeds under this allocator reports no fault; one that fails must name
        // NoMemory, never a fault of the file.
        EXPECT_EQ(report.fault,
                  spec ? kKovTarnSpecificationFaultNone : kKovTarnSpecificationFaultNoMemory)
            << describe(report);
        return spec;
    };
    // expectNullOnEveryAllocationFailure drives the lambda with allocators and expects null
    // wherever an allocation fails; the same must hold when the bytes are read from a file.
    testsupport::expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
        Report report;
        return expectNoMemory(KovTarnSpecificationCreateWithDataAndReport(allocator, data, &report),
                              report);
    });
    testsupport::expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
        Report report;
        return expectNoMemory(
            KovTarnSpecificationCreateWithFileAndReport(allocator, path.c_str(), &report), report);
    });
}

/* A text with bytes that are not UTF-8 (a Latin-1 character, say) costs only those bytes: each
 * maximal run that cannot begin or continue a character becomes one U+FFFD, and the rest of the
 * file loads as it is. */
TEST(KovTarnSpecificationLoad, TextThatIsNotUTF8LoadsWithReplacementCharacters) {
    const std::string R = "\xEF\xBF\xBD"; /* U+FFFD */
    const struct {
        const char *what;
        std::string bytes;
        std::string loaded;
    } cases[] = {
        {"a Latin-1 superscript three", "m\xB3/h", "m" + R + "/h"},
        {"valid characters of every length stay", "\xC2\xB0\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC2\xB0\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"bytes that never begin a character, one each", "\xC0\xC1\xF5\xFF", R + R + R + R},
        {"a stray continuation byte", "x\x80y", "x" + R + "y"},
        {"a character cut short by the next one", "\xE2\x82x\xF0\x9F\x98y", R + "x" + R + "y"},
        {"a character cut short by the end of the text", "x\xF0\x9F\x98", "x" + R},
        {"an overlong form", "\xE0\x80\xAF", R + R + R},
        {"a surrogate", "\xED\xA0\x80", R + R + R},
        {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
        {"the standard's own mix", "w\xF1\x80\x80\xE1\x80\xC2x\x80y\x80\xBFz",
         "w" + R + R + R + "x" + R + "y" + R + R + "z"},
    };
    // Only the first unit's text is replaced; its code and the other tables must load as before.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        tarnspec::Specification model = sampleModel();
        model.units[0].text = c.bytes;
        Owned<KovTarnSpecificationRef> spec = load(model);
        ASSERT_NE(spec.get(), nullptr);
        ZelArrayRef units = KovTarnSpecificationGetUnits(spec);
        ASSERT_EQ(ZelArrayGetCount(units), 2);
        auto unit = static_cast<KovTarnUnitSpecificationRef>(ZelArrayGetValueAtIndex(units, 0));
        EXPECT_EQ(text(KovTarnUnitSpecificationGetUnitText(unit)), c.loaded);
        EXPECT_EQ(text(KovTarnUnitSpecificationGetUnitCode(unit)), "degC");
        EXPECT_EQ(ZelArrayGetCount(KovTarnSpecificationGetDevices(spec)), 2);
        EXPECT_EQ(ZelArrayGetCount(KovTarnSpecificationGetPackets(spec)), 2);
    }

    // Making the replacement text also allocates, so loading this text must fail whole on every
    // allocation failure too.
    tarnspec::Specification model = sampleModel();
    model.units[0].text = cases[0].bytes;
    auto data = testsupport::makeData(tarnspec::write(model));
    testsupport::expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
        return KovTarnSpecificationCreateWithData(allocator, data);
    });
}

TEST(KovTarnSpecificationLoad, EveryTruncationIsRefusedUntilOnlyStringBytesAreCut) {
    tarnspec::Specification model = sampleModel();
    model.devices[0].name = everywhere("Boiler");
    model.devices[1].name = everywhere("Controller");
    model.units[0].text = " C"; /* ASCII only: a cut never splits a character */
    const Bytes good = tarnspec::write(model);
    const Layout layout(good);
    // The lowest string offset. The expectation below holds because every table lies before the
    // first string, so a cut from there on only shortens string bytes.
    uint32_t firstString = static_cast<uint32_t>(good.size());
    for (uint32_t i = 0; i < layout.stringCount; i++)
        firstString = std::min(firstString, get32(good, layout.strings + 4 * i));
    for (size_t length = 0; length < good.size(); length++) {
        SCOPED_TRACE(length);
        Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(length));
        EXPECT_EQ(load(cut).get(), nullptr) << "length and CRC no longer match";
        // Sealing needs the 16-byte header. After that, only a cut at or past the first string
        // loads, because a string may run to the end of the file.
        if (length < 16) continue;
        tarnspec::seal(cut);
        EXPECT_EQ(load(cut).get() != nullptr, length >= firstString);
    }
}

namespace {

/* Every value and text of every field of every packet, and every device's names: what a tool
 * does with a specification it has just loaded. */
void useEverything(KovTarnSpecificationRef spec) {
    // Bytes with the sign bit both set and clear, so signed parts read both signs.
    const uint8_t frame[8] = {0xFF, 0x80, 0x7F, 0x01, 0x00, 0x55, 0xAA, 0x10};
    Owned<ZelMutableStringRef> out(ZelStringCreateMutable(nullptr, 0));
    ZelArrayRef packets = KovTarnSpecificationGetPackets(spec);
    for (ZelIndex p = 0; p < ZelArrayGetCount(packets); p++) {
        auto packetSpec =
            static_cast<KovTarnPacketSpecificationRef>(ZelArrayGetValueAtIndex(packets, p));
        ZelArrayRef fields = KovTarnPacketSpecificationGetFieldSpecifications(packetSpec);
        for (ZelIndex f = 0; f < ZelArrayGetCount(fields); f++) {
            auto fieldSpec =
                static_cast<KovTarnPacketFieldSpecificationRef>(ZelArrayGetValueAtIndex(fields, f));
            // Each field's raw value is read, turned into text in its default unit, and its name
            // is asked for, so every value an accepted file supplies is used.
            const double value = KovTarnPacketFieldSpecificationGetRawValue(fieldSpec, frame, 8);
            KovTarnPacketFieldSpecificationAppendTextValueFromRawValue(fieldSpec, out, value,
                                                                       kKovTarnUnitDefault);
            KovTarnPacketFieldSpecificationGetName(fieldSpec, nullptr);
        }
        // Describes channel 0 with the packet's own addresses; whatever the names hold, a
        // description must come back.
        Owned<ZelMutableStringRef> description(KovTarnSpecificationCopyPacketDescription(
            nullptr, spec, 0, KovTarnPacketSpecificationGetDestinationAddress(packetSpec),
            KovTarnPacketSpecificationGetSourceAddress(packetSpec), 0, nullptr));
        EXPECT_NE(description.get(), nullptr);
    }
}

} // namespace

TEST(KovTarnSpecificationLoad, EveryChangedByteIsLoadedOrRefusedSafely) {
    const Bytes good = tarnspec::write(sampleModel());
    AssertionRecorder recorder; /* a negative precision is the caller's to hear of */
    int loaded = 0, refused = 0;
    // Starts at byte 4, since seal rewrites the CRC words. Each byte is flipped in its low bit,
    // flipped in its high bit, or set to 0xFF.
    for (size_t at = 4; at < good.size(); at++) {
        for (uint8_t value : {uint8_t(good[at] ^ 0x01), uint8_t(good[at] ^ 0x80), uint8_t(0xFF)}) {
            Bytes file = good;
            file[at] = value;
            tarnspec::seal(file);
            Owned<KovTarnSpecificationRef> spec = load(file);
            // A refused file is only counted; a loaded one has all its values and texts used.
            if (!spec) {
                refused++;
                continue;
            }
            loaded++;
            useEverything(spec);
        }
    }
    // Both outcomes must occur, or the loop proved nothing.
    EXPECT_GT(loaded, 0);
    EXPECT_GT(refused, 0);
}

TEST(KovTarnSpecificationLoad, FailsWholeOnEveryAllocationFailure) {
    const Bytes file = tarnspec::write(sampleModel());
    auto data = testsupport::makeData(file);
    // The helper's count for a load from bytes must exceed 20.
    const long allocations =
        testsupport::expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
            return KovTarnSpecificationCreateWithData(allocator, data);
        });
    EXPECT_GT(allocations, 20);

    TempDirectory dir;
    const std::string path = dir.write("spec.tsf", file);
    const long fromFile =
        testsupport::expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
            return KovTarnSpecificationCreateWithFile(allocator, path.c_str());
        });
    EXPECT_GT(fromFile, allocations) << "the file's bytes come from the allocator too";
}

TEST(KovTarnSpecificationLoad, FilesThatCannotBeRead) {
    TempDirectory dir;
    // Plain loads give null for a missing file, a directory, an empty file and a null path; the
    // null path also fails an assertion.
    EXPECT_EQ(KovTarnSpecificationCreateWithFile(nullptr, "/nonexistent/spec.tsf"), nullptr);
    EXPECT_EQ(KovTarnSpecificationCreateWithFile(nullptr, "/tmp"), nullptr) << "a directory";
    const std::string empty = dir.write("empty.tsf", {});
    EXPECT_EQ(KovTarnSpecificationCreateWithFile(nullptr, empty.c_str()), nullptr);
    const std::string good = dir.write("good.tsf", tarnspec::write(sampleModel()));
    Owned<KovTarnSpecificationRef> spec(KovTarnSpecificationCreateWithFile(nullptr, good.c_str()));
    EXPECT_NE(spec.get(), nullptr);
    AssertionRecorder recorder;
    EXPECT_EQ(KovTarnSpecificationCreateWithFile(nullptr, nullptr), nullptr);
    EXPECT_TRUE(recorder.saw("path != NULL"));
}

TEST(KovTarnSpecificationLoad, WaitsWhileAWriterHoldsTheFile) {
    TempDirectory dir;
    const std::string path = dir.write("locked.tsf", tarnspec::write(sampleModel()));
    // Another descriptor on the file holds an exclusive flock while the reader thread loads.
    const int writer = open(path.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(flock(writer, LOCK_EX), 0);
    std::atomic<bool> done{false};
    KovTarnSpecificationRef loaded = nullptr;
    std::thread reader([&] {
        loaded = KovTarnSpecificationCreateWithFile(nullptr, path.c_str());
        done = true;
    });
    struct stat status;
    // someoneWaitsForLockOn looks for a waiter by the file's inode number.
    ASSERT_EQ(stat(path.c_str(), &status), 0);
    /* Wait (bounded, not measured) until the load is queued behind the exclusive lock. */
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool waiting = false;
    // Stops when a waiter shows, the load finishes or 30 seconds pass; the bound only keeps a load
    // that never waits from hanging the test.
    while (!waiting && !done && std::chrono::steady_clock::now() < giveUp) {
        waiting = someoneWaitsForLockOn(status.st_ino);
        if (!waiting) sched_yield();
    }
    EXPECT_TRUE(waiting) << "the load does not wait for the lock";
    // The load must not have finished while the lock was held.
    EXPECT_FALSE(done) << "the load read the file while a writer held it";
    // Closing the descriptor drops the lock, so the reader can then read the file.
    close(writer);
    reader.join();
    EXPECT_NE(loaded, nullptr);
    if (loaded) ZelRelease(loaded);
}

/* ---- The master -------------------------------------------------------------------------- */

namespace {

/* True when neither fixed path holds a file, so that the fallback cannot interfere. */
bool fixedPathsAreAbsent() {
    return !std::filesystem::exists("/data/usr/share/rivarudazo/tarn_specification.tsf") &&
           !std::filesystem::exists("/usr/share/rivarudazo/tarn_specification.tsf");
}

int unitCount(KovTarnSpecificationRef spec) {
    // -1 for a null specification, so a missing master never matches a real count.
    return spec ? static_cast<int>(ZelArrayGetCount(KovTarnSpecificationGetUnits(spec))) : -1;
}

} // namespace

TEST(KovTarnSpecificationMaster, ComesFromTheNamedFileAndStays) {
    if (!fixedPathsAreAbsent()) GTEST_SKIP() << "a specification is installed on this machine";
    TempDirectory dir;
    const std::string path = dir.write("named.tsf", tarnspec::write(sampleModel()));
    // Runs in a child because a master, once set, stays for the whole process.
    expectInChild([&] {
        setenv("RIVARUDAZO_SPECIFICATION", path.c_str(), 1);
        KovTarnSpecificationRef first = KovTarnSpecificationCreate(nullptr);
        if (unitCount(first) != 2) return 1;
        std::filesystem::remove(path); /* read once: later changes are not seen */
        KovTarnSpecificationRef second = KovTarnSpecificationCreate(nullptr);
        // Both calls return the one master, each retained on top of the master's own reference: a
        // retain count of 3.
        if (second != first || ZelGetRetainCount(first) != 3) return 2;
        // With a master set, making another from the same path gives null.
        if (KovTarnSpecificationCreateMasterWithFile(nullptr, path.c_str()) != nullptr) return 3;
        ZelRelease(second);
        ZelRelease(first);
        return 0;
    });
}

namespace {

/*
 * Whether a process that runs with privileges it did not start with takes the master from the
 * environment. A child started again from this test binary (see startsAgainAndReports) answers
 * in its exit status, before any test runs: bit 0 when the master loaded, bit 1 when the system
 * started it in secure mode (AT_SECURE).
 */
constexpr const char *kMasterCheckVariable = "RIVA_TEST_REPORT_MASTER_AND_EXIT";
// Bits of the restarted child's exit status.
constexpr int kMasterLoaded = 1, kSecureMode = 2;

// Runs during static initialization, before any test, and only when the variable is set; the
// restarted binary then reports and exits without running tests.
[[maybe_unused]] const bool reportsMasterAndExits = [] {
    if (!std::getenv(kMasterCheckVariable)) return false;
    // AT_SECURE in the auxiliary vector is nonzero when the kernel started the process in secure
    // mode.
    const int secure = getauxval(AT_SECURE) ? kSecureMode : 0;
    _exit(secure | (KovTarnSpecificationCreate(nullptr) ? kMasterLoaded : 0));
}();

/* Starts this binary again with RIVARUDAZO_SPECIFICATION set to path, as the real user realUser
 * (the effective user stays root's, as in a set-user-id program), and returns its report; -1
 * when it could not be started. */
int startsAgainAndReports(const std::string &path, uid_t realUser) {
    char self[4096];
    // readlink does not end the path with a NUL, so one byte is kept for it.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) return -1;
    self[length] = '\0';
    std::vector<std::string> command = testsupport::ownProgramCommand(self);
    std::vector<char *> argv = testsupport::argumentVector(command);
    // The variables are set in this process so that fork and execv pass them on; they are restored
    // when the function returns.
    testsupport::ScopedEnvironment environment(
        {{"RIVARUDAZO_SPECIFICATION", path.c_str()}, {kMasterCheckVariable, "1"}});
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        // Real user realUser, with effective and saved users root: the users of a set-user-id
        // program.
        if (setresuid(realUser, 0, 0) != 0) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    // 127 means setresuid or execv failed in the child, reported as -1.
    return WEXITSTATUS(status) == 127 ? -1 : WEXITSTATUS(status);
}

} // namespace

/* A set-user-id or set-group-id program must not let whoever starts it choose the file it trusts
 * through the environment; any other process does take it from there. */
TEST(KovTarnSpecificationMaster, AProcessInSecureModeIgnoresTheNamedFile) {
    if (!fixedPathsAreAbsent()) GTEST_SKIP() << "a specification is installed on this machine";
    if (geteuid() != 0)
        GTEST_SKIP() << "only root can start a process whose real and effective users differ";
    TempDirectory dir;
    const std::string path = dir.write("named.tsf", tarnspec::write(sampleModel()));
    // With root as the real user the process is not in secure mode and takes the master from the
    // variable: exactly kMasterLoaded.
    EXPECT_EQ(startsAgainAndReports(path, 0), kMasterLoaded);
    // With real user 65534 the master must not come from the variable, which leaves only the
    // secure-mode bit.
    const int privileged = startsAgainAndReports(path, 65534);
    ASSERT_NE(privileged, -1);
    if (!(privileged & kSecureMode)) GTEST_SKIP() << "this system did not start it in secure mode";
    EXPECT_EQ(privileged, kSecureMode) << "the master came from the environment";
}

TEST(KovTarnSpecificationMaster, AFailedLoadIsTriedAgain) {
    if (!fixedPathsAreAbsent()) GTEST_SKIP() << "a specification is installed on this machine";
    TempDirectory dir;
    Bytes corrupt = tarnspec::write(sampleModel());
    // A flipped byte without a new seal leaves the CRC wrong, so the file is refused.
    corrupt[20] ^= 1;
    const std::string path = dir.write("later.tsf", corrupt);
    const Bytes good = tarnspec::write(masterModel());
    expectInChild([&] {
        // An empty variable names no file, and with the fixed paths absent no master comes.
        setenv("RIVARUDAZO_SPECIFICATION", "", 1);
        if (KovTarnSpecificationCreate(nullptr) != nullptr) return 1;
        setenv("RIVARUDAZO_SPECIFICATION", path.c_str(), 1);
        // A refused file sets no master, so each request tries again.
        if (KovTarnSpecificationCreate(nullptr) != nullptr) return 2;
        if (KovTarnSpecificationCreateMasterWithFile(nullptr, path.c_str()) != nullptr) return 3;
        // The same path now holds a good file; the next request loads it, with as many units as
        // masterModel.
        dir.write("later.tsf", good);
        KovTarnSpecificationRef spec = KovTarnSpecificationCreate(nullptr);
        if (unitCount(spec) != unitCount(load(good))) return 4;
        ZelRelease(spec);
        return 0;
    });
}

TEST(KovTarnSpecificationMaster, ANamedFileBeforeAnyoneAsks) {
    TempDirectory dir;
    const std::string path = dir.write("master.tsf", tarnspec::write(sampleModel()));
    expectInChild([&] {
        setenv("RIVARUDAZO_SPECIFICATION", "/nonexistent", 1);
        // A path that cannot be loaded sets no master, so the later call with a good file still
        // can.
        if (KovTarnSpecificationCreateMasterWithFile(nullptr, "/nonexistent") != nullptr) return 1;
        KovTarnSpecificationRef named =
            KovTarnSpecificationCreateMasterWithFile(nullptr, path.c_str());
        if (unitCount(named) != 2) return 2;
        // A request after the master was set returns that master and ignores the variable's path.
        KovTarnSpecificationRef again = KovTarnSpecificationCreate(nullptr);
        if (again != named) return 3;
        if (KovTarnSpecificationCreateMasterWithFile(nullptr, path.c_str()) != nullptr) return 4;
        ZelRelease(again);
        ZelRelease(named);
        return 0;
    });
}

TEST(KovTarnSpecificationMaster, IsNeverFinalized) {
    expectInChild([] {
        // In the child, master() leaves only the master's own reference, so this release would be
        // the last.
        KovTarnSpecificationRef spec = master();
        if (!spec) return 1;
        AssertionRecorder recorder;
        ZelRelease(spec); /* the last reference: a contract violation of the caller */
        // The release must fail the assertion rather than free the master. It runs in a child so
        // that what the release leaves behind reaches no other test.
        return recorder.saw("ptr != __masterSpec") ? 0 : 2;
    });
}

/* ---- Lookups ----------------------------------------------------------------------------- */

TEST(KovTarnSpecificationLookup, AMaskEntryYieldsADeviceNamedPerAddress) {
    tarnspec::Specification model;
    model.devices = {
        device(0x1230, 0xFFF0, 0x0010, 0xFF00, {"Module %d", "Modul %d", std::nullopt})};
    Owned<KovTarnSpecificationRef> spec = load(model);
    // The lookup gives an object made for this address: the exact self address with mask 0xFFFF,
    // the entry's peer and mask, and names formatted with 3 for 0x1233.
    KovTarnDeviceSpecificationRef three =
        KovTarnSpecificationGetDeviceSpecification(spec, 0x1233, 0x0042);
    ASSERT_NE(three, nullptr);
    EXPECT_EQ(KovTarnDeviceSpecificationGetSelfAddress(three), 0x1233);
    EXPECT_EQ(KovTarnDeviceSpecificationGetSelfMask(three), 0xFFFF);
    EXPECT_EQ(KovTarnDeviceSpecificationGetPeerAddress(three), 0x0010);
    EXPECT_EQ(KovTarnDeviceSpecificationGetPeerMask(three), 0xFF00);
    KovTarnLocalizedStringRef name = KovTarnDeviceSpecificationGetLocalizedName(three);
    EXPECT_EQ(text(KovTarnLocalizedStringGetDefaultText(name)), "Module 3");
    EXPECT_EQ(text(KovTarnLocalizedStringGetDeText(name)), "Modul 3");
    EXPECT_EQ(KovTarnLocalizedStringGetFrText(name), nullptr);
    EXPECT_EQ(text(KovTarnDeviceSpecificationGetName(three, 0x1233, nullptr)), "Module 3");

    // Peer 0x00FF also passes the peer mask.
    EXPECT_EQ(KovTarnSpecificationGetDeviceSpecification(spec, 0x1233, 0x00FF), three)
        << "the second lookup comes from the cache";
    KovTarnDeviceSpecificationRef twelve =
        KovTarnSpecificationGetDeviceSpecification(spec, 0x123C, 0x0010);
    EXPECT_EQ(text(KovTarnDeviceSpecificationGetName(twelve, 0x123C, nullptr)), "Module 12");
    EXPECT_EQ(KovTarnSpecificationGetDeviceSpecification(spec, 0x1240, 0x0010), nullptr);
    EXPECT_EQ(KovTarnSpecificationGetDeviceSpecification(spec, 0x1233, 0x0110), nullptr)
        << "the peer mask still applies";

    AssertionRecorder recorder;
    // Asking a made device for the name of a self address it was not made for fails an assertion
    // and gives null.
    EXPECT_EQ(KovTarnDeviceSpecificationGetName(three, 0x1234, nullptr), nullptr);
    EXPECT_TRUE(recorder.saw("selfAddress == spec->selfAddress"));
}

TEST(KovTarnSpecificationLookup, HostileDeviceNamesReadNoArguments) {
    struct Case {
        const char *name, *expected;
    };
    // Each case formats the number that 0x201A gives, which the first row shows as 10. A name is
    // formatted only when it holds exactly one integer conversion like those shown (d, i, o, u or
    // X with flags, a small width, or hh), besides %%. Any other conversion, a second one, another
    // length modifier, a star, a position, a huge width or precision, or a lone percent leaves the
    // whole name as it is.
    const Case cases[] = {
        {"Module %d", "Module 10"},
        {"Mod %02X/%%", "Mod 0A/%"},
        {"%+05i", "+0010"},
        {"%#o", "012"},
        {"%hhu", "10"},
        {"no conversion", "no conversion"},
        {"%s%s%s%s", "%s%s%s%s"},
        {"%n", "%n"},
        {"Module %p", "Module %p"},
        {"%@", "%@"},
        {"%d and %d", "%d and %d"},
        {"%x%s", "%x%s"},
        {"%ld", "%ld"},
        {"%lld", "%lld"},
        {"%*d", "%*d"},
        {"%.*d", "%.*d"},
        {"%1$d", "%1$d"},
        {"%999999999d", "%999999999d"},
        {"%.100d", "%.100d"},
        {"%f", "%f"},
        {"%c", "%c"},
        {"trailing %", "trailing %"},
        {"%-", "%-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        tarnspec::Specification model;
        model.devices = {device(0x2000, 0xFF00, 0, 0, everywhere(c.name))};
        Owned<KovTarnSpecificationRef> spec = load(model);
        KovTarnDeviceSpecificationRef found =
            KovTarnSpecificationGetDeviceSpecification(spec, 0x201A, 0x0001);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(text(KovTarnDeviceSpecificationGetName(found, 0x201A, nullptr)), c.expected);
    }
}

TEST(KovTarnSpecificationLookup, FirstMatchInFileOrderAndTheCacheOrder) {
    tarnspec::Specification model;
    // A has an exact self and peer, B an exact self and any peer, C a mask for 0x1230 to 0x123F
    // and any peer.
    model.devices = {device(0x1231, 0xFFFF, 0x0010, 0xFFFF, everywhere("A")),
                     device(0x1231, 0xFFFF, 0x0000, 0x0000, everywhere("B")),
                     device(0x1230, 0xFFF0, 0x0000, 0x0000, everywhere("C%d"))};
    const auto nameOf = [](KovTarnDeviceSpecificationRef d, uint16_t self) {
        return d ? text(KovTarnDeviceSpecificationGetName(d, self, nullptr)) : "none";
    };
    {
        Owned<KovTarnSpecificationRef> spec = load(model);
        // In a fresh specification the first matching entry in file order answers: A for peer
        // 0x0010, B for 0x0020, then A again for 0x0010.
        EXPECT_EQ(nameOf(KovTarnSpecificationGetDeviceSpecification(spec, 0x1231, 0x0010), 0x1231),
                  "A");
        EXPECT_EQ(nameOf(KovTarnSpecificationGetDeviceSpecification(spec, 0x1231, 0x0020), 0x1231),
                  "B");
        EXPECT_EQ(nameOf(KovTarnSpecificationGetDeviceSpecification(spec, 0x1231, 0x0010), 0x1231),
                  "A");
    }
    {
        /* A cached entry with a peer mask answers before the file's earlier exact entry. */
        Owned<KovTarnSpecificationRef> spec = load(model);
        EXPECT_EQ(nameOf(KovTarnSpecificationGetDeviceSpecification(spec, 0x1231, 0x0020), 0x1231),
                  "B");
        EXPECT_EQ(nameOf(KovTarnSpecificationGetDeviceSpecification(spec, 0x1231, 0x0010), 0x1231),
                  "B");
    }
    {
        /* An exact self address with any peer is the file's own object, for every peer. */
        Owned<KovTarnSpecificationRef> spec = load(model);
        // B's self mask is exact, so every peer gets B itself rather than a made copy.
        auto b = static_cast<KovTarnDeviceSpecificationRef>(
            ZelArrayGetValueAtIndex(KovTarnSpecificationGetDevices(spec), 1));
        for (uint16_t peer : {0x0000, 0x0020, 0xFFFF, 0x0010})
            EXPECT_EQ(KovTarnSpecificationGetDeviceSpecification(spec, 0x1231, peer), b) << peer;
        // C gives the number 2 for 0x1232.
        EXPECT_EQ(nameOf(KovTarnSpecificationGetDeviceSpecification(spec, 0x1232, 0x0010), 0x1232),
                  "C2");
    }
}

TEST(KovTarnSpecificationLookup, PacketsByMasksAndCommand) {
    tarnspec::Specification model;
    // An exact source, a source family 0x11xx, and any destination with a source family and
    // another command.
    model.packets = {packet(0x0010, 0xFFFF, 0x1123, 0xFFFF, 0x0100, {field("exact", 62, 0, {})}),
                     packet(0x0010, 0xFFFF, 0x1100, 0xFF00, 0x0100, {field("family", 62, 0, {})}),
                     packet(0x0000, 0x0000, 0x1100, 0xFF00, 0x0200, {field("any", 62, 0, {})})};
    Owned<KovTarnSpecificationRef> spec = load(model);
    ZelArrayRef entries = KovTarnSpecificationGetPackets(spec);
    const auto entry = [&](ZelIndex i) {
        return static_cast<KovTarnPacketSpecificationRef>(ZelArrayGetValueAtIndex(entries, i));
    };

    EXPECT_EQ(KovTarnSpecificationGetPacketSpecification(spec, 0x0010, 0x1123, 0x0100), entry(0));
    KovTarnPacketSpecificationRef family =
        KovTarnSpecificationGetPacketSpecification(spec, 0x0010, 0x11FF, 0x0100);
    ASSERT_NE(family, nullptr);
    EXPECT_NE(family, entry(1)) << "a mask entry is specialised per address";
    EXPECT_EQ(KovTarnPacketSpecificationGetSourceAddress(family), 0x11FF);
    EXPECT_EQ(KovTarnPacketSpecificationGetSourceMask(family), 0xFFFF);
    EXPECT_EQ(KovTarnPacketSpecificationGetDestinationAddress(family), 0x0010);
    EXPECT_EQ(KovTarnPacketSpecificationGetDestinationMask(family), 0xFFFF);
    EXPECT_EQ(KovTarnPacketSpecificationGetCommand(family), 0x0100);
    // The made packet shares the entry's field array.
    EXPECT_EQ(KovTarnPacketSpecificationGetFieldSpecifications(family),
              KovTarnPacketSpecificationGetFieldSpecifications(entry(1)));
    // A second lookup returns the cached object.
    EXPECT_EQ(KovTarnSpecificationGetPacketSpecification(spec, 0x0010, 0x11FF, 0x0100), family);

    // 0x1200 lies outside the family mask.
    EXPECT_EQ(KovTarnSpecificationGetPacketSpecification(spec, 0x0010, 0x1200, 0x0100), nullptr);
    EXPECT_EQ(KovTarnSpecificationGetPacketSpecification(spec, 0x0010, 0x11FF, 0x0101), nullptr)
        << "the command matches exactly";
    KovTarnPacketSpecificationRef any =
        KovTarnSpecificationGetPacketSpecification(spec, 0x7777, 0x1101, 0x0200);
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(KovTarnPacketSpecificationGetDestinationAddress(any), 0x7777);
    // 0x7778 is not the cached packet's destination, so another object answers.
    EXPECT_EQ(KovTarnSpecificationGetPacketSpecification(spec, 0x7778, 0x1101, 0x0200) == any,
              false)
        << "a cached packet answers only its own addresses";
}

TEST(KovTarnSpecificationLookup, LookupsFailWholeWhenTheCacheEntryCannotBeMade) {
    tarnspec::Specification model;
    // A mask device and a mask packet, so that each lookup has to make and cache an object.
    model.devices = {device(0x1230, 0xFFF0, 0, 0, everywhere("Module %d"))};
    model.packets = {packet(0x0010, 0xFFFF, 0x1100, 0xFF00, 1)};
    testsupport::FailingAllocator failing;
    // Loaded through the failing allocator, which the lookups then use as well.
    Owned<KovTarnSpecificationRef> spec = load(tarnspec::write(model), failing.get());
    ASSERT_NE(spec.get(), nullptr);
    KovTarnDeviceSpecificationRef device = nullptr;
    long n = 0;
    while (!device && n < 100) {
        // n grows until the lookup needs no failing allocation; every failed lookup must leave the
        // outstanding count as it was.
        failing.failAt(++n);
        const long before = failing.outstanding();
        device = KovTarnSpecificationGetDeviceSpecification(spec, 0x1233, 0);
        if (!device) {
            EXPECT_EQ(failing.outstanding(), before) << "leak after failing allocation " << n;
        }
    }
    EXPECT_GT(n, 3) << "the device, its name and its texts come from the specification's allocator";
    ASSERT_NE(device, nullptr);
    // With failures off, the cached device comes back and still names itself.
    failing.failAt(0);
    EXPECT_EQ(KovTarnSpecificationGetDeviceSpecification(spec, 0x1233, 0), device);
    EXPECT_EQ(text(KovTarnDeviceSpecificationGetName(device, 0x1233, nullptr)), "Module 3");
    // Failing the first allocation of the packet lookup gives null; without failures the same
    // lookup succeeds.
    failing.failAt(1);
    EXPECT_EQ(KovTarnSpecificationGetPacketSpecification(spec, 0x0010, 0x1101, 1), nullptr);
    failing.failAt(0);
    EXPECT_NE(KovTarnSpecificationGetPacketSpecification(spec, 0x0010, 0x1101, 1), nullptr);
}

TEST(KovTarnSpecificationLookup, Units) {
    Owned<KovTarnSpecificationRef> spec = load(masterModel());
    EXPECT_EQ(KovTarnSpecificationGetUnitFamilyByUnit(spec, 62), 0) << "the first entry answers";
    EXPECT_EQ(text(KovTarnSpecificationGetUnitText(spec, 62)), " °C");
    EXPECT_EQ(text(KovTarnSpecificationGetUnitCode(spec, 1042)), "gal");
    // A code maps back to the first unit that has it; unknown units and codes give -1 or null.
    EXPECT_EQ(KovTarnSpecificationGetUnitByUnitCode(spec, ZelSTR("psi")), 56);
    EXPECT_EQ(KovTarnSpecificationGetUnitByUnitCode(spec, ZelSTR("e")), 1030);
    EXPECT_EQ(KovTarnSpecificationGetUnitByUnitCode(spec, ZelSTR("nope")), -1);
    EXPECT_EQ(KovTarnSpecificationGetUnitFamilyByUnit(spec, 7), -1);
    EXPECT_EQ(KovTarnSpecificationGetUnitText(spec, 7), nullptr);
    EXPECT_EQ(KovTarnSpecificationGetUnitCode(spec, 7), nullptr);
}

/* ---- Model objects made by clients ----------------------------------------------------- */

TEST(KovTarnSpecificationModel, ClientObjects) {
    // Only a German text, which answers for a null locale as well.
    Owned<KovTarnLocalizedStringRef> name(
        KovTarnLocalizedStringCreate(nullptr, nullptr, ZelSTR("nur Deutsch"), nullptr));
    EXPECT_EQ(text(KovTarnLocalizedStringGetStringByLocale(name, nullptr)), "nur Deutsch");
    // A client device defaults both masks to 0xFFFF and keeps the very name object.
    Owned<KovTarnDeviceSpecificationRef> device(KovTarnDeviceSpecificationCreate(nullptr, name));
    EXPECT_EQ(KovTarnDeviceSpecificationGetSelfMask(device), 0xFFFF);
    EXPECT_EQ(KovTarnDeviceSpecificationGetPeerMask(device), 0xFFFF);
    EXPECT_EQ(KovTarnDeviceSpecificationGetLocalizedName(device), name.get());

    // A client field without parts, call-backs or precision: its precision reads as -1.
    Owned<KovTarnPacketFieldSpecificationRef> client(KovTarnPacketFieldSpecificationCreate(
        nullptr, ZelSTR("id"), name, 64, 0, nullptr, nullptr));
    EXPECT_EQ(KovTarnPacketFieldSpecificationGetPrecision(client), -1);
    EXPECT_EQ(KovTarnPacketFieldSpecificationGetPartSpecifications(client), nullptr);
    // A copy with the default unit keeps the base's unit 64 and its id, records the base, and
    // takes the given text as its name, French text included.
    Owned<KovTarnPacketFieldSpecificationRef> same(
        KovTarnPacketFieldSpecificationCreateFilteredCopy(nullptr, client, ZelSTR("copy"), 0,
                                                          kKovTarnUnitDefault, 3));
    EXPECT_EQ(KovTarnPacketFieldSpecificationGetUnit(same), 64);
    EXPECT_EQ(KovTarnPacketFieldSpecificationGetBaseField(same), client.get());
    EXPECT_EQ(text(KovTarnPacketFieldSpecificationGetFieldId(same)), "id");
    EXPECT_EQ(text(KovTarnLocalizedStringGetFrText(
                  KovTarnPacketFieldSpecificationGetLocalizedName(same))),
              "copy");
    // Target unit 62 with conversion 1.
    Owned<KovTarnPacketFieldSpecificationRef> other(
        KovTarnPacketFieldSpecificationCreateFilteredCopy(nullptr, client, ZelSTR("other"), 1, 62,
                                                          -1));
    EXPECT_EQ(KovTarnPacketFieldSpecificationGetUnit(other), 62);
    EXPECT_EQ(KovTarnPacketFieldSpecificationGetConversion(other), 1);

    KovTarnPacketFieldSpecificationRef fields[] = {client, other};
    // A packet made from a C array of two fields keeps them in that order.
    Owned<KovTarnPacketSpecificationRef> packet(
        KovTarnPacketSpecificationCreate(nullptr, 2, fields));
    ZelArrayRef list = KovTarnPacketSpecificationGetFieldSpecifications(packet);
    ASSERT_EQ(ZelArrayGetCount(list), 2);
    EXPECT_EQ(ZelArrayGetValueAtIndex(list, 1), other.get());
    Owned<ZelMutableArrayRef> chosen(ZelArrayCreateMutable(nullptr, 0, nullptr));
    ZelArrayAppendValue(chosen, same.get());
    // The filtered copy takes the fields the mutable array holds at the call; emptying the array
    // afterwards leaves the copy with one field.
    Owned<KovTarnPacketSpecificationRef> filtered(
        KovTarnPacketSpecificationCreateFilteredCopy(nullptr, chosen));
    ZelArrayRemoveAllValues(chosen);
    ZelArrayRef kept = KovTarnPacketSpecificationGetFieldSpecifications(filtered);
    ASSERT_EQ(ZelArrayGetCount(kept), 1) << "the copy does not follow the caller's list";
    EXPECT_EQ(ZelGetRetainCount(same), 2) << "the copy holds its own reference";

    AssertionRecorder recorder;
    // An object of another type among the fields: one assertion and no packet.
    const void *notAField[] = {name.get()};
    EXPECT_EQ(
        KovTarnPacketSpecificationCreate(
            nullptr, 1, reinterpret_cast<const KovTarnPacketFieldSpecificationRef *>(notAField)),
        nullptr);
    EXPECT_EQ(recorder.count(), 1u);

    // The filtered copy allocates more than once, and must give null on every allocation failure.
    EXPECT_GT(testsupport::expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
                  return KovTarnPacketFieldSpecificationCreateFilteredCopy(allocator, client,
                                                                           ZelSTR("x"), 0, 62, 1);
              }),
              1);
}

/* ---- Raw values -------------------------------------------------------------------------- */

namespace {

// Loads a one-packet, one-field specification into holder and returns that field retained; holder
// keeps the specification alive alongside.
Owned<KovTarnPacketFieldSpecificationRef> loadedField(const tarnspec::Field &model,
                                                      Owned<KovTarnSpecificationRef> *holder) {
    tarnspec::Specification spec;
    spec.packets = {packet(1, 0xFFFF, 2, 0xFFFF, 3, {model})};
    holder->reset(
        KovTarnSpecificationCreateWithData(nullptr, testsupport::makeData(tarnspec::write(spec))));
    auto packetSpec = static_cast<KovTarnPacketSpecificationRef>(
        ZelArrayGetValueAtIndex(KovTarnSpecificationGetPackets(*holder), 0));
    auto fieldSpec = static_cast<KovTarnPacketFieldSpecificationRef>(
        ZelArrayGetValueAtIndex(KovTarnPacketSpecificationGetFieldSpecifications(packetSpec), 0));
    return Owned<KovTarnPacketFieldSpecificationRef>(
        static_cast<KovTarnPacketFieldSpecificationRef>(ZelRetain(fieldSpec)));
}

/* A client field whose value is the double stored in its 8 bytes. */
double doubleInBytes(KovTarnPacketFieldSpecificationRef, const uint8_t *bytes, int32_t length) {
    double value = 0;
    // Fewer than 8 bytes give 0.
    if (length >= 8) std::memcpy(&value, bytes, 8);
    return value;
}

// A client field whose raw value is the double that doubleInBytes reads, with the given unit and
// type.
Owned<KovTarnPacketFieldSpecificationRef> clientField(int32_t unit, int32_t type = 0) {
    return Owned<KovTarnPacketFieldSpecificationRef>(KovTarnPacketFieldSpecificationCreate(
        nullptr, ZelSTR("client"), nullptr, unit, type, doubleInBytes, nullptr));
}

// A filtered copy of base with unit as its target; conversion selects a rule, and precision -1
// takes the base's precision.
Owned<KovTarnPacketFieldSpecificationRef> derived(KovTarnPacketFieldSpecificationRef base,
                                                  int32_t unit, int32_t conversion = 0,
                                                  int32_t precision = -1) {
    return Owned<KovTarnPacketFieldSpecificationRef>(
        KovTarnPacketFieldSpecificationCreateFilteredCopy(nullptr, base, ZelSTR("derived"),
                                                          conversion, unit, precision));
}

// Passes the input's eight bytes, so a client field reads back the same double.
double valueOf(KovTarnPacketFieldSpecificationRef field, double input) {
    uint8_t bytes[8];
    std::memcpy(bytes, &input, 8);
    return KovTarnPacketFieldSpecificationGetRawValue(field, bytes, 8);
}

} // namespace

TEST(KovTarnSpecificationRawValue, PartsOfLoadedFields) {
    struct Case {
        const char *what;
        std::vector<tarnspec::Part> parts;
        int32_t precision;
        Bytes bytes;
        double expected;
    };
    // Each part reads its byte if the offset lies inside the bytes given, masks it, reads it as
    // signed if marked, shifts it right and multiplies by the factor; the sum is divided by 10 to
    // the precision. So 0x18 + (signed 0xFC = -4) * 256 = -1000, over 10 is -100. 0xB4 masked by
    // 0x30 and shifted by 4 is 3, signed 0x80 shifted by 4 is -8, and a shift of 200 still leaves
    // -1. Two products of INT64_MAX sum to -2 after wrapping.
    const Case cases[] = {
        {"little-endian signed 16 bits", {part(0), part(1, true, 256)}, 1, {0x18, 0xFC}, -100.0},
        {"the missing byte adds nothing", {part(0), part(1, true, 256)}, 1, {0x18}, 2.4},
        {"no bytes at all", {part(0), part(1, true, 256)}, 1, {}, 0.0},
        {"a mask clears the sign", {part(0, true, 1, 0x0F)}, 0, {0xFF}, 15.0},
        {"mask then shift", {part(0, false, 1, 0x30, 4)}, 0, {0xB4}, 3.0},
        {"a signed shift keeps the sign", {part(0, true, 1, 0xFF, 4)}, 0, {0x80}, -8.0},
        {"a shift beyond 63 bits", {part(0, true, 1, 0xFF, 200)}, 0, {0x80}, -1.0},
        {"precision 2", {part(0), part(1, false, 256)}, 2, {0xD2, 0x04}, 12.34},
        {"precision 0", {part(0), part(1, false, 256)}, 0, {0xD2, 0x04}, 1234.0},
        {"precision 9", {part(0)}, 9, {200}, 200e-9},
        {"precision 12", {part(0)}, 12, {5}, 5e-12},
        {"precision 99", {part(0)}, 99, {5}, 5e-99},
        {"negative factor", {part(2, false, -1000)}, 3, {0, 0, 7}, -7.0},
        {"no parts", {}, 1, {1, 2, 3}, 0.0},
        {"byte offsets past any packet", {part(0xFFFFFFFFu), part(0x80000000u)}, 0, {1}, 0.0},
        {"64-bit products wrap",
         {part(0, false, INT64_MAX), part(1, false, INT64_MAX)},
         0,
         {1, 1},
         -2.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Owned<KovTarnSpecificationRef> holder;
        auto f = loadedField(field("f", 62, c.precision, c.parts), &holder);
        EXPECT_DOUBLE_EQ(KovTarnPacketFieldSpecificationGetRawValue(
                             f, c.bytes.data(), static_cast<int32_t>(c.bytes.size())),
                         c.expected);
    }

    Owned<KovTarnSpecificationRef> holder;
    auto f = loadedField(field("f", 62, 1, {part(0)}), &holder);
    const uint8_t one[] = {0x19};
    // A negative length reads no bytes.
    EXPECT_EQ(KovTarnPacketFieldSpecificationGetRawValue(f, one, -5), 0.0);
    // A loaded field converts a raw value to a double unchanged and appends it with six decimals.
    EXPECT_EQ(KovTarnPacketFieldSpecificationConvertRawValueToDouble(f, 2.5), 2.5);
    Owned<ZelMutableStringRef> s(ZelStringCreateMutable(nullptr, 0));
    KovTarnPacketFieldSpecificationAppendRawValue(f, s, 2.5);
    EXPECT_EQ(text(s), "2.500000");

    AssertionRecorder recorder;
    // A negative precision fails an assertion and gives 0.
    auto negative = loadedField(field("f", 62, -1, {part(0)}), &holder);
    EXPECT_EQ(KovTarnPacketFieldSpecificationGetRawValue(negative, one, 1), 0.0);
    EXPECT_TRUE(recorder.saw("precision >= 0"));
    // A null field fails its type check and gives 0.
    EXPECT_EQ(KovTarnPacketFieldSpecificationGetRawValue(nullptr, one, 1), 0.0);
    EXPECT_TRUE(
        recorder.saw("_ZelTypeCheckValid(field, KovTarnPacketFieldSpecificationGetTypeID())"));
}

TEST(KovTarnSpecificationRawValue, FieldsWithoutPartsBaseOrCallBack) {
    Owned<KovTarnPacketFieldSpecificationRef> empty(
        KovTarnPacketFieldSpecificationCreate(nullptr, nullptr, nullptr, 62, 0, nullptr, nullptr));
    const uint8_t bytes[] = {1, 2};
    // No parts, no base and no call-back: the raw value is 0.
    EXPECT_EQ(KovTarnPacketFieldSpecificationGetRawValue(empty, bytes, 2), 0.0);
}

// The conversion rules take unit families from the master's unit table.
class KovTarnSpecificationConversion : public WithMaster {};

TEST_F(KovTarnSpecificationConversion, AcrossEveryFamily) {
    struct Case {
        int32_t source, target;
        double input, expected;
    };
    // Each row converts input in unit source through a copy with unit target. °C to °F multiplies
    // by 1.8 and adds 32, so 100 gives 212, while ±888.8 and 900 °F come out unchanged and a
    // temperature asked for in a pressure unit gives 888.8. In families 1 to 4 a target of another
    // family, or a conversion the rules do not make, gives -1, and 1030 to 19 gives -0.001. Units
    // of an unknown family or without an entry pass unchanged.
    const Case cases[] = {
        /* temperature */
        {62, 64, 100.0, 212.0},
        {62, 64, 888.8, 888.8},
        {62, 64, -888.8, -888.8},
        {64, 62, 212.0, 100.0},
        {64, 62, 900.0, 900.0},
        {62, 55, 20.0, 888.8},
        /* family 1 */
        {19, 18, 2.5, 2500.0},
        {146, 19, 1.5, 1500.0},
        {20, 18, 3.412128, 1.0},
        {18, 20, 2.0, 6.824256},
        {18, 1030, 1000.0, 3.412128},
        {18, 1031, 1e6, 3.412128},
        {18, 1032, 10.0, 5.68},
        {18, 1033, 1000.0, 0.568},
        {18, 1034, 1e6, 0.568},
        {18, 1035, 10.0, 2.536},
        {18, 1036, 1000.0, 0.2536},
        {18, 1037, 1e6, 0.2536},
        {18, 146, 5e6, 5.0},
        {18, 62, 1.0, -1.0},
        {1030, 19, 7.0, -0.001},
        /* volume flow */
        {88, 136, 2.0, 120.0},
        {135, 88, 1.2, 20.0},
        {136, 1041, 100.0, 26.4172},
        {136, 1040, 60.0, 0.264172},
        {1041, 136, 1.0, -1.0},
        /* pressure */
        {56, 55, 14.5037738, 1.0},
        {55, 56, 2.0, 29.0075476},
        {55, 62, 2.0, -1.0},
        /* volume */
        {80, 82, 1.5, 1500.0},
        {1042, 82, 0.264172, 1.0},
        {82, 1042, 10.0, 2.64172},
        {82, 80, 500.0, 0.5},
        {82, 55, 1.0, -1.0},
        /* families the conversion does not know, and units without a family */
        {500, 62, 42.0, 42.0},
        {7, 62, 42.0, 42.0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.source << " -> " << c.target << " of " << c.input);
        auto base = clientField(c.source);
        // A relative error of 1e-9, taken as absolute for expected values below 1.
        EXPECT_NEAR(valueOf(derived(base, c.target), c.input), c.expected,
                    1e-9 * std::max(1.0, std::fabs(c.expected)));
    }
    auto base = clientField(62);
    // The default unit as target leaves the value as it is.
    EXPECT_EQ(valueOf(derived(base, kKovTarnUnitDefault), 21.5), 21.5);
}

TEST_F(KovTarnSpecificationConversion, Pt1000AtAndBeyondTheEndsOfItsRange) {
    struct Case {
        double ohms, celsius, fahrenheit;
    };
    // Conversion 1 turns ohms into °C or °F; 100 and 2500 ohms still convert, while 99.9 and
    // 2500.1 give -888.8 and 888.8.
    const Case cases[] = {
        {1385.1, 100.02, 212.04}, {1000.0, 0.0095, 32.017}, {100.0, -222.93, -369.27},
        {99.9, -888.8, -888.8},   {2500.0, 408.46, 767.23}, {2500.1, 888.8, 888.8},
    };
    auto ohms = clientField(4);
    auto celsius = derived(ohms, 62, 1);
    auto fahrenheit = derived(ohms, 64, 1);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ohms);
        EXPECT_NEAR(valueOf(celsius, c.ohms), c.celsius, 0.05);
        EXPECT_NEAR(valueOf(fahrenheit, c.ohms), c.fahrenheit, 0.05);
    }
    EXPECT_EQ(valueOf(derived(ohms, 55, 1), 1000.0), 1000.0)
        << "not a temperature target: the ohms' own family (unknown to the rules) decides";
    EXPECT_EQ(valueOf(derived(ohms, 62, 0), 1000.0), 1000.0)
        << "without conversion 1 the ohms' own family decides, and no rule knows it";
}

TEST_F(KovTarnSpecificationConversion, ChainsConvertStepByStep) {
    // 50 l/min is 3000 l/h, which is 3 m³/h: each copy converts from its own base's unit.
    auto litresPerMinute = clientField(88);
    auto perHour = derived(litresPerMinute, 136);
    auto cubicPerHour = derived(perHour, 135);
    EXPECT_DOUBLE_EQ(valueOf(cubicPerHour, 50.0), 3.0);
    auto ohms = clientField(4);
    auto celsius = derived(ohms, 62, 1);
    // A °F copy on top of a °C copy of the ohms: 1385.1 ohms reads as about 212 °F.
    auto fahrenheit = derived(celsius, 64);
    EXPECT_NEAR(valueOf(fahrenheit, 1385.1), 212.04, 0.05);

    Owned<KovTarnSpecificationRef> holder;
    auto loaded = loadedField(field("t", 64, 1, {part(0), part(1, true, 256)}), &holder);
    const uint8_t bytes[] = {0x28, 0x08}; /* 2088 -> 208.8 °F */
    // The loaded field reads 208.8 °F, and its °C copy gives (208.8 - 32) / 1.8 ≈ 98.2222.
    EXPECT_NEAR(KovTarnPacketFieldSpecificationGetRawValue(derived(loaded, 62), bytes, 2), 98.2222,
                1e-4);
}

/* ---- Text -------------------------------------------------------------------------------- */

namespace {

// Puts "[" first so that a test sees exactly what the call appended, nothing included.
std::string textOf(KovTarnPacketFieldSpecificationRef field, double value,
                   int32_t unit = kKovTarnUnitDefault) {
    Owned<ZelMutableStringRef> s(ZelStringCreateMutable(nullptr, 0));
    ZelStringAppend(s, ZelSTR("["));
    KovTarnPacketFieldSpecificationAppendTextValueFromRawValue(field, s, value, unit);
    return text(s);
}

// A text call-back that writes the value and the unit it was handed.
void writeFixed(KovTarnPacketFieldSpecificationRef, ZelMutableStringRef string, double value,
                int32_t unit) {
    ZelStringAppendFormat(string, ZelSTR("<%g|%d>"), value, int{unit});
}

} // namespace

// The text tests take unit texts from the master.
class KovTarnSpecificationText : public WithMaster {};

TEST_F(KovTarnSpecificationText, NumbersByPrecision) {
    const struct {
        int32_t precision;
        double value;
        const char *expected;
    } cases[] = {
        {0, 21.75, "[22 °C"},         {1, 21.5, "[21.5 °C"},      {2, -3.14159, "[-3.14 °C"},
        {3, 1.5, "[1.500 °C"},        {4, 0.00005, "[0.0001 °C"}, {5, 2.0, "[2.00000 °C"},
        {6, 1.0 / 3, "[0.333333 °C"}, {7, 0.5, "[0.5000000 °C"},  {8, -1.0, "[-1.00000000 °C"},
        {9, 0.1, "[0.100000000 °C"},
    };
    // The precision is the number of decimals, rounded, and the field's unit 62 adds its text "
    // °C".
    for (const auto &c : cases) {
        SCOPED_TRACE(c.precision);
        Owned<KovTarnSpecificationRef> holder;
        auto f = loadedField(field("f", 62, c.precision, {part(0)}), &holder);
        EXPECT_EQ(textOf(f, c.value), c.expected);
    }
    Owned<KovTarnSpecificationRef> holder;
    auto f = loadedField(field("f", 64, 1, {part(0)}), &holder);
    EXPECT_EQ(textOf(f, 21.5, 62), "[21.5 °C") << "the unit argument only changes the text";
    EXPECT_EQ(textOf(f, 21.5, 7), "[21.5") << "a unit without an entry has no text";
    EXPECT_EQ(textOf(f, 21.5, 56), "[21.5 psi");
}

TEST_F(KovTarnSpecificationText, TimeOfDay) {
    const struct {
        double minutes;
        const char *expected;
    } cases[] = {{90.0, "[1:30"},    {1500.0, "[1:00"}, {59.9, "[0:59"},     {0.0, "[0:00"},
                 {-90.0, "[-1:-30"}, {1e300, "[18:07"}, {-1e300, "[-18:-8"}, {NAN, "[0:00"}};
    Owned<KovTarnSpecificationRef> holder;
    auto f = loadedField(field("f", 7, 0, {part(0)}, kKovTarnFieldTypeTimeOfDay), &holder);
    // Time of day: hours wrapped at 24 and truncated minutes, so 1500 reads as 1:00; a negative
    // value signs both parts, and NaN reads as 0:00.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.minutes);
        EXPECT_EQ(textOf(f, c.minutes), c.expected);
    }
    // A unit argument adds its text even to a time.
    EXPECT_EQ(textOf(f, 90.0, 88), "[1:30 l/min");
}

TEST_F(KovTarnSpecificationText, DerivedFieldsTakeTheirBasesPrecisionUnlessTheyHaveOne) {
    Owned<KovTarnSpecificationRef> holder;
    auto loaded = loadedField(field("f", 62, 1, {part(0)}), &holder);
    EXPECT_EQ(textOf(derived(loaded, 64), 70.25), "[70.2 °C")
        << "precision, type and default unit all come from the base";
    // With a precision of its own, the copy also writes its own unit's text.
    EXPECT_EQ(textOf(derived(loaded, 64, 0, 2), 70.25), "[70.25 °F");
    // A copy of a copy, neither with a precision, still takes the first base's precision and unit
    // text.
    EXPECT_EQ(textOf(derived(derived(loaded, 64), 64), 3.0), "[3.0 °C");
    EXPECT_EQ(textOf(derived(loaded, 64), 3.0, 64), "[3.0 °F");

    auto silent = clientField(62);
    EXPECT_EQ(textOf(derived(silent, 64), 1.0), "[") << "no precision anywhere: no text";
    Owned<KovTarnPacketFieldSpecificationRef> own(KovTarnPacketFieldSpecificationCreate(
        nullptr, ZelSTR("own"), nullptr, 62, 0, nullptr, writeFixed));
    // A field with a text call-back hands value and unit to it instead of writing a number.
    EXPECT_EQ(textOf(own, 1.5, 99), "[<1.5|99>");
    EXPECT_EQ(textOf(derived(own, 64), 1.5), "[<1.5|-1024>")
        << "the base's call-back gets the unit argument as it was given";
}

TEST_F(KovTarnSpecificationText, WeekTimesAndDatesInTheDefaultZone) {
    // TZ is UTC for this test and restored afterwards; initializing the module again must succeed
    // under it.
    testsupport::ScopedEnvironment utc({{"TZ", "UTC"}});
    ASSERT_TRUE(_KovTarnSpecificationInitializeModule());
    Owned<KovTarnSpecificationRef> holder;
    // Week time: minutes from the start of the week as HH:MM, without the day.
    auto week = loadedField(field("w", 7, 0, {}, kKovTarnFieldTypeWeekTime), &holder);
    EXPECT_EQ(textOf(week, 90.0), "[01:30");
    EXPECT_EQ(textOf(week, 6 * 1440.0 + 23 * 60 + 59), "[23:59") << "Sunday evening";
    EXPECT_EQ(textOf(week, 90.0, 62), "[01:30 °C");
    Owned<KovTarnSpecificationRef> other;
    // Date and time: seconds from 2001-01-01 00:00:00, written in the default time zone.
    auto date = loadedField(field("d", 7, 0, {}, kKovTarnFieldTypeDateTime), &other);
    EXPECT_EQ(textOf(date, 0.0), "[2001-01-01 00:00:00");
    EXPECT_EQ(textOf(date, 365 * 86400.0 + 3661.0), "[2002-01-01 01:01:01");
    EXPECT_EQ(textOf(date, NAN), "[") << "a time the formatter cannot write adds nothing";

    // A new TZ takes effect without another initialization: midnight reads as 01:00 in winter, and
    // 181 days later as 02:00 in summer.
    testsupport::ScopedEnvironment berlin({{"TZ", "CET-1CEST,M3.5.0,M10.5.0/3"}});
    EXPECT_EQ(textOf(date, 0.0), "[2001-01-01 01:00:00") << "the default zone as it stands";
    EXPECT_EQ(textOf(date, 181 * 86400.0), "[2001-07-01 02:00:00");
}

/* ---- Languages and descriptions ---------------------------------------------------------- */

TEST(KovTarnSpecificationLanguage, TextsByLocaleIdentifier) {
    Owned<ZelLocaleRef> de(ZelLocaleCreate(nullptr, ZelSTR("de")));
    Owned<ZelLocaleRef> fr(ZelLocaleCreate(nullptr, ZelSTR("fr")));
    Owned<ZelLocaleRef> deDE(ZelLocaleCreate(nullptr, ZelSTR("de_DE")));
    Owned<ZelLocaleRef> frCH(ZelLocaleCreate(nullptr, ZelSTR("fr_CH")));
    Owned<ZelLocaleRef> en(ZelLocaleCreate(nullptr, ZelSTR("en")));
    // Locales de and fr choose the German and French texts; de_DE, fr_CH, en and no locale choose
    // the default. A missing text falls back to the default, and a missing default to the German
    // text. With neither, only fr finds a text.
    const ZelStringRef E = ZelSTR("E"), D = ZelSTR("D"), F = ZelSTR("F");
    struct Case {
        ZelStringRef defaultText, deText, frText;
        const char *none, *de, *fr, *deDE, *frCH, *en;
    };
    const Case cases[] = {
        {E, D, F, "E", "D", "F", "E", "E", "E"},
        {E, nullptr, nullptr, "E", "E", "E", "E", "E", "E"},
        {nullptr, D, nullptr, "D", "D", "D", "D", "D", "D"},
        {nullptr, D, F, "D", "D", "F", "D", "D", "D"},
        {E, nullptr, F, "E", "E", "F", "E", "E", "E"},
        {nullptr, nullptr, F, "-", "-", "F", "-", "-", "-"},
    };
    const auto shown = [](ZelStringRef s) { return s ? text(s) : std::string("-"); };
    for (const Case &c : cases) {
        Owned<KovTarnLocalizedStringRef> s(
            KovTarnLocalizedStringCreate(nullptr, c.defaultText, c.deText, c.frText));
        SCOPED_TRACE(shown(c.defaultText) + shown(c.deText) + shown(c.frText));
        EXPECT_EQ(shown(KovTarnLocalizedStringGetStringByLocale(s, nullptr)), c.none);
        EXPECT_EQ(shown(KovTarnLocalizedStringGetStringByLocale(s, de)), c.de);
        EXPECT_EQ(shown(KovTarnLocalizedStringGetStringByLocale(s, fr)), c.fr);
        EXPECT_EQ(shown(KovTarnLocalizedStringGetStringByLocale(s, deDE)), c.deDE);
        EXPECT_EQ(shown(KovTarnLocalizedStringGetStringByLocale(s, frCH)), c.frCH);
        EXPECT_EQ(shown(KovTarnLocalizedStringGetStringByLocale(s, en)), c.en);
    }

    Owned<KovTarnSpecificationRef> spec = load(sampleModel());
    auto packetSpec = KovTarnSpecificationGetPacketSpecification(spec, 0x0010, 0x1231, 0x0100);
    auto t1 = static_cast<KovTarnPacketFieldSpecificationRef>(
        ZelArrayGetValueAtIndex(KovTarnPacketSpecificationGetFieldSpecifications(packetSpec), 0));
    // A loaded field's name follows the same rules, so en gets the default.
    EXPECT_EQ(text(KovTarnPacketFieldSpecificationGetName(t1, fr)), "t1 (fr)");
    EXPECT_EQ(text(KovTarnPacketFieldSpecificationGetName(t1, de)), "t1 (de)");
    EXPECT_EQ(text(KovTarnPacketFieldSpecificationGetName(t1, en)), "t1 (en)");
}

TEST(KovTarnSpecificationDescription, NamesTheChannelAndBothDevices) {
    tarnspec::Specification model = sampleModel();
    // A mask device for 0x1230 to 0x123F, with a numbered name in all three languages.
    model.devices.push_back(device(0x1230, 0xFFF0, 0, 0, {"Module %d", "Modul %d", "Module %d"}));
    Owned<KovTarnSpecificationRef> spec = load(model);
    Owned<ZelLocaleRef> de(ZelLocaleCreate(nullptr, ZelSTR("de")));
    Owned<ZelLocaleRef> fr(ZelLocaleCreate(nullptr, ZelSTR("fr")));
    struct Case {
        int16_t channel;
        uint16_t destination, source;
        ZelLocaleRef locale;
        const char *expected;
    };
    // A description reads "Tarn <channel>: " followed by the source's name. Except in the rows
    // whose destination is 0x0010, " => " and the destination's name follow. Names come from
    // device lookups with the other address as peer, so 0x1231 reached from 0x0020 is Module 1
    // rather than the boiler. An address with no device reads as "Device 0x" and four hex digits,
    // and a missing German name falls back to the default.
    const Case cases[] = {
        {1, 0x0010, 0x7777, nullptr, "Tarn 1: Device 0x7777"},
        {0, 0x0010, 0x1231, nullptr, "Tarn 0: Boiler"},
        {0, 0x0010, 0x1231, fr, "Tarn 0: Chaudière"},
        {0, 0x1231, 0x0010, de, "Tarn 0: Controller => Kessel"} /* no German name */,
        {0, 0x1231, 0x0010, fr, "Tarn 0: Régulateur => Chaudière"},
        {-3, 0x1236, 0x0010, nullptr, "Tarn -3: Controller => Module 6"},
        {7, 0x1231, 0x0020, nullptr,
         "Tarn 7: Device 0x0020 => Module 1"}, /* not the boiler's peer */
        {2, 0xABCD, 0x1235, de, "Tarn 2: Modul 5 => Device 0xABCD"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        Owned<ZelMutableStringRef> description(KovTarnSpecificationCopyPacketDescription(
            nullptr, spec, c.channel, c.destination, c.source, 0x1234, c.locale));
        EXPECT_EQ(text(description), c.expected);
    }

    // A header with channel -1 and source 0xFFFF, cast to int16_t since the setter takes a signed
    // value.
    Owned<KovTarnHeaderRef> header(KovTarnPacketCreate(nullptr));
    KovTarnHeaderSetChannel(header, -1);
    KovTarnHeaderSetDestinationAddress(header, 0x1231);
    KovTarnHeaderSetSourceAddress(header, static_cast<int16_t>(0xFFFF));
    Owned<ZelStringRef> description(KovTarnSpecificationCopyHeaderDescription(spec, header, de));
    EXPECT_EQ(text(description), "Tarn -1: Device 0xFFFF => Modul 1");

    // Making a description must fail whole on every allocation failure.
    testsupport::expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
        return KovTarnSpecificationCopyPacketDescription(allocator, spec, 0, 0x1231, 0x0010, 0, fr);
    });

    AssertionRecorder recorder;
    // A null specification or header fails an assertion and gives null.
    EXPECT_EQ(KovTarnSpecificationCopyHeaderDescription(nullptr, header, de), nullptr);
    EXPECT_TRUE(recorder.saw("spec != NULL"));
    EXPECT_EQ(KovTarnSpecificationCopyHeaderDescription(spec, nullptr, de), nullptr);
    EXPECT_TRUE(recorder.saw("header != NULL"));
    EXPECT_EQ(text(KovTarnSpecificationGetTarnName()), "Tarn");
}

/*
 * The recording reader over a file set stream, as the tool's replay reads recordings. The input
 * is cut into one to four files (its first bytes say how many and where). The header sets read
 * from all the files together must be those read from each file alone, one after the other, and
 * each file alone must read as its bytes do from memory. Each set, written as a recording and
 * read back, must give the same headers, and its record must then write the same bytes again
 * where its times can (see writesBack).
 */
#include "FuzzHeaders.h"

#include <unistd.h>

using namespace fuzz;

namespace {

/* A header set as plain bytes: its time, then each header sorted, with its own time. */
Bytes describeSet(KovTarnHeaderSetRef set, bool withTimes) {
    Bytes out;
    const auto putTime = [&out](double time) {
        uint8_t bytes[sizeof time];
        std::memcpy(bytes, &time, sizeof time);
        out.insert(out.end(), bytes, bytes + sizeof time);
    };
    if (withTimes) putTime(KovTarnHeaderSetGetTime(set));
    Owned<ZelMutableArrayRef> headers(KovTarnHeaderSetCopySortedHeaders(set));
    FUZZ_CHECK(headers);
    const ZelIndex count = ZelArrayGetCount(headers);
    FUZZ_CHECK(count == ZelSetGetCount(KovTarnHeaderSetGetHeaderSet(set)));
    putLE16(out, static_cast<uint16_t>(count));
    for (ZelIndex i = 0; i < count; i++) {
        const auto header = static_cast<KovTarnHeaderRef>(ZelArrayGetValueAtIndex(headers, i));
        if (withTimes) putTime(KovTarnHeaderGetTime(header));
        const Bytes description = describeHeader(header);
        putLE16(out, static_cast<uint16_t>(description.size()));
        out.insert(out.end(), description.begin(), description.end());
    }
    return out;
}

using Sets = std::vector<Owned<KovTarnHeaderSetRef>>;

/* Every set the reader gives, up to the first NULL; a set costs at least a 14-byte record. */
Sets readSets(ZelReadStreamRef stream, size_t size) {
    Owned<KovTarnRecordingRef> recording(KovTarnRecordingCreate(nullptr, stream));
    FUZZ_CHECK(recording);
    Sets sets;
    while (KovTarnHeaderSetRef set = KovTarnRecordingCreateHeaderSetFromReadData(recording)) {
        sets.emplace_back(set);
        FUZZ_CHECK(sets.size() <= size / kKovTarnRecordHeaderLength);
    }
    return sets;
}

Sets readFiles(const std::vector<std::string> &paths, size_t size) {
    Owned<ZelMutableArrayRef> array(ZelArrayCreateMutable(nullptr, 0, &kZelTypeArrayCallBacks));
    FUZZ_CHECK(array);
    for (const std::string &path : paths) {
        Owned<ZelStringRef> string(
            ZelStringCreateWithCString(nullptr, path.c_str(), kZelStringEncodingUTF8));
        FUZZ_CHECK(string && ZelArrayAppendValue(array, string));
    }
    Owned<ZelReadStreamRef> stream(KovFileSetReadStreamCreate(nullptr, array, true));
    FUZZ_CHECK(stream && ZelReadStreamOpen(stream));
    Sets sets = readSets(stream, size);
    ZelReadStreamClose(stream);
    return sets;
}

Sets readMemory(const uint8_t *bytes, size_t size) {
    Owned<ZelDataRef> data = dataOf(bytes, size);
    Owned<ZelReadStreamRef> stream(ZelReadStreamCreateWithData(nullptr, data));
    FUZZ_CHECK(stream && ZelReadStreamOpen(stream));
    Sets sets = readSets(stream, size);
    ZelReadStreamClose(stream);
    return sets;
}

std::vector<Bytes> describeAll(const Sets &sets) {
    std::vector<Bytes> out;
    for (const auto &set : sets)
        out.push_back(describeSet(set, true));
    return out;
}

void writeFile(const std::string &path, const uint8_t *bytes, size_t size) {
    FILE *file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file);
    FUZZ_CHECK(size == 0 || std::fwrite(bytes, 1, size, file) == size);
    FUZZ_CHECK(std::fclose(file) == 0);
}

/* In memory where the machine has it: every input writes its files. The directory goes when
 * the process ends; each input removes its files itself. */
const std::string &scratchDirectory() {
    static const std::string directory = [] {
        char inMemory[] = "/dev/shm/riva-fuzz-recording-XXXXXX";
        char onDisk[] = "/tmp/riva-fuzz-recording-XXXXXX";
        const char *made = mkdtemp(inMemory);
        if (!made) made = mkdtemp(onDisk);
        FUZZ_CHECK(made);
        return std::string(made);
    }();
    static const bool removed = std::atexit([] { rmdir(scratchDirectory().c_str()); }) == 0;
    (void)removed;
    return directory;
}

/* Whether a time read from a record can write back the same milliseconds: not 0 (a stamp at the
 * origin reads as seconds since 1970) and below 2^51 milliseconds (from 2^52 on, a double of
 * seconds no longer holds every millisecond). */
bool writesBack(double time) { return time != 0.0 && time < 2251799813685.248 - 978307200.0; }

bool timesWriteBack(KovTarnHeaderSetRef set) {
    if (!writesBack(KovTarnHeaderSetGetTime(set))) return false;
    Owned<ZelMutableArrayRef> headers(KovTarnHeaderSetCopySortedHeaders(set));
    for (ZelIndex i = 0; i < ZelArrayGetCount(headers); i++)
        if (!writesBack(KovTarnHeaderGetTime(ZelArrayGetValueAtIndex(headers, i)))) return false;
    return true;
}

/* A set written as a recording reads back as itself; its record then writes the same bytes. */
void checkRoundTrip(KovTarnHeaderSetRef set) {
    Owned<ZelMutableDataRef> record(KovTarnHeaderSetCreateRecordedRepresentation(nullptr, set));
    FUZZ_CHECK(record);
    const Bytes recordBytes = bytesOf(record);
    Sets again = readMemory(recordBytes.data(), recordBytes.size());
    FUZZ_CHECK(again.size() == 1);
    FUZZ_CHECK(describeSet(again[0], false) == describeSet(set, false));
    Owned<ZelMutableDataRef> recordAgain(
        KovTarnHeaderSetCreateRecordedRepresentation(nullptr, again[0]));
    FUZZ_CHECK(recordAgain);
    FUZZ_CHECK(!timesWriteBack(set) || bytesOf(recordAgain) == recordBytes);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    initialize();
    Input input(data, size);
    const size_t fileCount = input.below(4) + 1;
    std::vector<size_t> cuts;
    for (size_t i = 1; i < fileCount; i++)
        cuts.push_back(input.u16());
    const auto [content, contentSize] = input.rest();
    for (size_t &cut : cuts)
        cut = contentSize ? cut % (contentSize + 1) : 0;
    std::sort(cuts.begin(), cuts.end());
    cuts.insert(cuts.begin(), 0);
    cuts.push_back(contentSize);

    std::vector<std::string> paths;
    for (size_t i = 0; i < fileCount; i++) {
        paths.push_back(scratchDirectory() + "/" + std::to_string(i) + ".tarn");
        writeFile(paths.back(), content + cuts[i], cuts[i + 1] - cuts[i]);
    }

    const Sets together = readFiles(paths, contentSize);
    std::vector<Bytes> alone;
    for (size_t i = 0; i < fileCount; i++) {
        const std::vector<Bytes> file = describeAll(readFiles({paths[i]}, contentSize));
        FUZZ_CHECK(file == describeAll(readMemory(content + cuts[i], cuts[i + 1] - cuts[i])));
        alone.insert(alone.end(), file.begin(), file.end());
    }
    FUZZ_CHECK(describeAll(together) == alone);
    for (const auto &set : together)
        checkRoundTrip(set);
    for (const std::string &path : paths)
        unlink(path.c_str());
    return 0;
}

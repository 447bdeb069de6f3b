/*
 * Tests the runtime base: class registration and instance creation, reference counting and
 * finalization, default equality, hash and description, allocators, the log sink and assertion
 * handler, absolute time, reuse of freed instances across threads, and the library's TLS needs.
 * Counter is a test class whose call-backs record init and finalize calls; the test that makes
 * init fail sets the shared flag gInitResult and restores it. Type IDs are registered on first use
 * through function-local statics and reused after that. The log and assertion hooks write into
 * globals that each test clears before use.
 */
#include "TestSupport.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <elf.h>
#include <link.h>

using testsupport::AssertionRecorder;
using testsupport::FailingAllocator;
using testsupport::heapBytesInUse;
using testsupport::Owned;
using testsupport::text;

namespace {

struct Counter {
    // The instance pointer is cast straight to Counter, so the runtime header must be the first
    // member.
    ZelRuntimeBase base;
    int value;
    // Left null by the zeroed creation unless a test sets it. Finalize then increments the int it
    // points to.
    int *finalized;
};

int gInitCalls = 0;
bool gInitResult = true;

bool counterInit(ZelTypeRef object) {
    gInitCalls++;
    // Creation returns a const pointer; init is where the instance's own fields get set.
    Counter *counter = static_cast<Counter *>(const_cast<void *>(object));
    EXPECT_EQ(counter->value, 0) << "own fields are zeroed before init";
    // Every counter that init succeeds on holds 7, so any two such counters are equal and hash to
    // 7.
    counter->value = 7;
    // Returning false must make creation fail.
    return gInitResult;
}

void counterFinalize(ZelTypeRef object) {
    const Counter *counter = static_cast<const Counter *>(object);
    if (counter->finalized) (*counter->finalized)++;
}

bool counterEqual(ZelTypeRef a, ZelTypeRef b) {
    return static_cast<const Counter *>(a)->value == static_cast<const Counter *>(b)->value;
}

ZelHashCode counterHash(ZelTypeRef object) {
    return static_cast<ZelHashCode>(static_cast<const Counter *>(object)->value);
}

// Version 0, name, instance size, then init, finalize, equal and hash; the last slot is left null.
const ZelRuntimeClass kCounterClass = {0,           "Counter",       sizeof(Counter),
                                       counterInit, counterFinalize, counterEqual,
                                       counterHash, nullptr};
// Plain has no call-backs, so identity and the default description apply.
const ZelRuntimeClass kPlainClass = {
    0, "Plain", sizeof(ZelRuntimeBase), nullptr, nullptr, nullptr, nullptr, nullptr};

ZelTypeID counterType() {
    // The function-local static registers the class once, on first use, and later calls return
    // that ID.
    static ZelTypeID id = _ZelTypeRegisterClass(&kCounterClass);
    return id;
}

ZelTypeID plainType() {
    static ZelTypeID id = _ZelTypeRegisterClass(&kPlainClass);
    return id;
}

Counter *newCounter(ZelAllocatorRef allocator = nullptr) {
    return static_cast<Counter *>(
        const_cast<void *>(_ZelTypeCreateInstance(allocator, counterType())));
}

} // namespace

TEST(ZelType, RegistrationGivesDistinctNonZeroIdentifiers) {
    ZelTypeID a = counterType(), b = plainType();
    EXPECT_NE(a, 0u);
    EXPECT_NE(b, 0u);
    EXPECT_NE(a, b);
    EXPECT_EQ(_ZelTypeGetClass(a), &kCounterClass);
    // Per the message, constant strings rely on the string type having ID 2.
    EXPECT_EQ(ZelStringGetTypeID(), 2u) << "constant strings are laid out with type 2";
}

TEST(ZelType, RefusesUnusableClassRecords) {
    AssertionRecorder recorder;
    // A size of 4 is too small to hold the runtime header.
    const ZelRuntimeClass tooSmall = {0,       "TooSmall", 4,       nullptr,
                                      nullptr, nullptr,    nullptr, nullptr};
    const ZelRuntimeClass badVersion = {
        1, "V1", sizeof(ZelRuntimeBase), nullptr, nullptr, nullptr, nullptr, nullptr};
    // A null record, an undersized instance and version 1 must each return 0 and report once.
    EXPECT_EQ(_ZelTypeRegisterClass(nullptr), 0u);
    EXPECT_EQ(_ZelTypeRegisterClass(&tooSmall), 0u);
    EXPECT_EQ(_ZelTypeRegisterClass(&badVersion), 0u);
    EXPECT_EQ(recorder.count(), 3u);
}

TEST(ZelType, InstancesStartWithOneReferenceZeroedFieldsAndInitRun) {
    // Reset, because other tests also create counters.
    gInitCalls = 0;
    Counter *counter = newCounter();
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(gInitCalls, 1);
    EXPECT_EQ(counter->value, 7);
    EXPECT_EQ(ZelGetRetainCount(counter), 1);
    EXPECT_EQ(ZelGetTypeID(counter), counterType());
    EXPECT_EQ(ZelGetAllocator(counter), kZelAllocatorSystemDefault);
    EXPECT_TRUE(_ZelTypeCheckValid(counter, counterType()));
    EXPECT_FALSE(_ZelTypeCheckValid(counter, plainType()));
    EXPECT_FALSE(_ZelTypeCheckValid(nullptr, counterType()));
    ZelRelease(counter);
}

TEST(ZelType, FailingInitGivesNullAndFreesTheInstance) {
    FailingAllocator failing;
    // Init is made to fail and then restored at once, so later tests create counters normally.
    gInitResult = false;
    EXPECT_EQ(newCounter(failing.get()), nullptr);
    gInitResult = true;
    // No block may stay outstanding: the instance must be freed after init refuses.
    EXPECT_EQ(failing.outstanding(), 0);
}

TEST(ZelType, UnknownTypeGivesNull) {
    AssertionRecorder recorder;
    // Type 999 is not registered, and 0 is never a valid ID. Each must report once.
    EXPECT_EQ(_ZelTypeCreateInstance(nullptr, 999), nullptr);
    EXPECT_EQ(_ZelTypeCreateInstance(nullptr, 0), nullptr);
    EXPECT_EQ(recorder.count(), 2u);
}

TEST(ZelObject, FinalizeRunsOnceAtTheLastRelease) {
    int finalized = 0;
    Counter *counter = newCounter();
    counter->finalized = &finalized;
    // Retain returns its argument. The count goes 1, 2, 1, 0, and finalize runs only on the last
    // step.
    EXPECT_EQ(ZelRetain(counter), counter);
    EXPECT_EQ(ZelGetRetainCount(counter), 2);
    ZelRelease(counter);
    EXPECT_EQ(finalized, 0);
    ZelRelease(counter);
    EXPECT_EQ(finalized, 1);
}

TEST(ZelObject, AnInstanceKeepsItsAllocatorAndGivesEveryBlockBack) {
    FailingAllocator failing;
    Counter *counter = newCounter(failing.get());
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(ZelGetAllocator(counter), failing.get());
    EXPECT_EQ(failing.outstanding(), 1);
    // Instances must be aligned for double.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(counter) % alignof(double), 0u);
    ZelRelease(counter);
    EXPECT_EQ(failing.outstanding(), 0);
}

TEST(ZelObject, AllocationFailureGivesNull) {
    FailingAllocator failing;
    failing.failAt(1);
    EXPECT_EQ(newCounter(failing.get()), nullptr);
    EXPECT_EQ(failing.outstanding(), 0);
}

TEST(ZelObject, EqualityAndHashUseTheClassOrIdentity) {
    Owned<ZelTypeRef> a(newCounter()), b(newCounter());
    Owned<ZelTypeRef> p(_ZelTypeCreateInstance(nullptr, plainType()));
    Owned<ZelTypeRef> q(_ZelTypeCreateInstance(nullptr, plainType()));
    EXPECT_TRUE(ZelEqual(a, b)) << "the class's equal compares values";
    EXPECT_EQ(ZelHash(a), 7u);
    EXPECT_FALSE(ZelEqual(a, p)) << "different types are never equal";
    EXPECT_TRUE(ZelEqual(p, p));
    EXPECT_FALSE(ZelEqual(p, q)) << "without an equal call-back, identity decides";
    // Without a hash call-back, the hash is the object's address.
    EXPECT_EQ(ZelHash(p), reinterpret_cast<ZelHashCode>(p.get()));
}

TEST(ZelObject, DefaultDescriptionNamesTheClass) {
    Owned<ZelTypeRef> p(_ZelTypeCreateInstance(nullptr, plainType()));
    Owned<ZelStringRef> description(ZelCopyDescription(p));
    char expected[64];
    // With no description call-back, the description is the class name and the address.
    snprintf(expected, sizeof expected, "<Plain %p>", p.get());
    EXPECT_EQ(text(description), expected);
    Owned<ZelStringRef> name(ZelCopyTypeIDDescription(plainType()));
    EXPECT_EQ(text(name), "Plain");
}

TEST(ZelObject, StaticObjectsIgnoreRetainAndRelease) {
    ZelStringRef constant = ZelSTR("constant");
    for (int i = 0; i < 3; i++)
        ZelRelease(constant);
    ZelRetain(kZelNull);
    ZelRelease(kZelNull);
    ZelRelease(kZelNull);
    EXPECT_EQ(ZelGetTypeID(kZelNull), ZelNullGetTypeID());
    EXPECT_EQ(text(constant), "constant");
}

TEST(ZelObject, BadObjectsAreReportedNotTouched) {
    AssertionRecorder recorder;
    // A zeroed buffer with no valid object header.
    long notAnObject[8] = {0};
    ZelRelease(nullptr);
    ZelRelease(notAnObject);
    EXPECT_EQ(ZelRetain(nullptr), nullptr);
    EXPECT_EQ(ZelGetRetainCount(notAnObject), 0);
    EXPECT_EQ(ZelGetTypeID(nullptr), 0u);
    // Five calls, each reporting once: release of null, release of the buffer, retain of null,
    // count of the buffer, type of null. The first report names the source file without extension
    // and the function.
    EXPECT_EQ(recorder.count(), 5u);
    EXPECT_EQ(recorder.all()[0].file, "runtime/src/ZelBase");
    EXPECT_EQ(recorder.all()[0].function, "ZelRelease");
}

TEST(ZelAllocator, ContextAllocatorsCallTheirCallBacksAndReleaseTheirInfo) {
    struct Info {
        int retains = 0, releases = 0;
    } info;
    // Fields in order: version 0, info, retain and release for info, an unused slot, allocate,
    // another unused slot, deallocate. Reallocate is left null on purpose.
    ZelAllocatorContext context = {
        0,
        &info,
        [](const void *i) -> const void * {
            static_cast<Info *>(const_cast<void *>(i))->retains++;
            return i;
        },
        [](const void *i) { static_cast<Info *>(const_cast<void *>(i))->releases++; },
        nullptr,
        [](ZelIndex size, void *) { return std::malloc(static_cast<size_t>(size)); },
        nullptr,
        [](void *p, void *) { std::free(p); }};
    ZelAllocatorRef allocator = ZelAllocatorCreate(nullptr, &context);
    ASSERT_NE(allocator, nullptr);
    EXPECT_TRUE(_ZelTypeCheckValid(allocator, ZelAllocatorGetTypeID()));
    // Creating the allocator retains info once, and releasing the allocator releases it once.
    EXPECT_EQ(info.retains, 1);
    void *block = ZelAllocatorAllocate(allocator, 32);
    EXPECT_NE(block, nullptr);
    EXPECT_EQ(ZelAllocatorReallocate(allocator, block, 64), nullptr)
        << "an allocator without reallocate cannot grow a block";
    ZelAllocatorDeallocate(allocator, block);
    // Zero and negative sizes must give null.
    EXPECT_EQ(ZelAllocatorAllocate(allocator, 0), nullptr);
    EXPECT_EQ(ZelAllocatorAllocate(allocator, -5), nullptr);
    ZelRelease(allocator);
    EXPECT_EQ(info.releases, 1);
}

TEST(ZelAllocator, NullAllocatorNeverAllocates) {
    EXPECT_EQ(ZelAllocatorAllocate(kZelAllocatorNull, 16), nullptr);
    // The null allocator must ignore the pointer; it is never a real block.
    ZelAllocatorDeallocate(kZelAllocatorNull, reinterpret_cast<void *>(0x10));
}

namespace {
std::vector<std::pair<int, std::string>> gLogLines;
void recordLog(int level, const char *message, void *context) {
    // Checks that the sink receives the context given to ZelLogSetSink.
    EXPECT_EQ(context, &gLogLines);
    gLogLines.emplace_back(level, message);
}
std::string gHandled;
void recordAssert(const char *function, const char *file, long line, const char *expression) {
    gHandled = std::string(function) + "|" + file + "|" + std::to_string(line) + "|" + expression;
}
} // namespace

TEST(ZelLog, FormatsIntoTheSinkWithoutTrailingNewline) {
    gLogLines.clear();
    ZelLogSetSink(recordLog, &gLogLines);
    Owned<ZelStringRef> word(ZelStringCreateWithCString(nullptr, "wörld", kZelStringEncodingUTF8));
    // %@ inserts an object's description. The trailing newline is dropped before the message
    // reaches the sink, and the UTF-8 text must come through intact.
    ZelLog(5, ZelSTR("answer %d to %@\n"), 42, word.get());
    // Restores the default sink so later tests do not write into gLogLines.
    ZelLogSetSink(nullptr, nullptr);
    ASSERT_EQ(gLogLines.size(), 1u);
    EXPECT_EQ(gLogLines[0].first, 5);
    EXPECT_EQ(gLogLines[0].second, "answer 42 to wörld");
}

TEST(ZelAssert, HandlerSeesOnlyFalseConditionsAndCanBeReplaced) {
    gHandled.clear();
    ZelAssertHandler previous = ZelSetAssertHandler(recordAssert);
    // The handler runs only when the condition is false; here gHandled must stay empty.
    _ZelAssert("f", "src/File", 12, true, "holds");
    EXPECT_EQ(gHandled, "");
    _ZelAssert("f", "src/File", 12, false, "x > 0");
    EXPECT_EQ(gHandled, "f|src/File|12|x > 0");
    // Putting back the previous handler is what lets the default one take over below.
    ZelSetAssertHandler(previous);

    gLogLines.clear();
    ZelLogSetSink(recordLog, &gLogLines);
    _ZelAssert("g", "src/Other", 3, false, "y");
    ZelLogSetSink(nullptr, nullptr);
    ASSERT_EQ(gLogLines.size(), 1u) << "the default handler logs";
    // The default handler writes "file:line: function: assertion failed: expression" to the log.
    EXPECT_NE(gLogLines[0].second.find("src/Other:3: g: assertion failed: y"), std::string::npos);
}

TEST(ZelTime, AbsoluteTimeCountsFrom2001) {
    // 978307200 seconds separate 1970-01-01 and 2001-01-01 UTC.
    EXPECT_EQ(kZelAbsoluteTimeIntervalSince1970, 978307200.0);
    const double unixNow = static_cast<double>(std::time(nullptr));
    // Two seconds of slack covers a tick of time() between the two reads.
    EXPECT_NEAR(ZelAbsoluteTimeGetCurrent() + kZelAbsoluteTimeIntervalSince1970, unixNow, 2.0);
}

TEST(ZelObject, ReleasedInstancesMakeWayForNewOnesOfEverySizeAndThread) {
    /* Interleaved creations and releases of many sizes, in threads that end while holding freed
     * instances: every live object keeps its own bytes. */
    auto churn = [](unsigned seed) {
        std::vector<ZelDataRef> live;
        std::vector<std::vector<uint8_t>> expected;
        for (unsigned i = 0; i < 3000; i++) {
            // Lengths range over 0..299. Each instance is filled with a byte derived from i and
            // seed, so one that was reused or overwritten is spotted.
            const size_t length = (i * 37 + seed) % 300;
            std::vector<uint8_t> bytes(length, static_cast<uint8_t>(i + seed));
            live.push_back(ZelDataCreate(nullptr, bytes.data(), static_cast<ZelIndex>(length)));
            expected.push_back(bytes);
            // Every third step releases a live instance chosen by (i*7) mod the live count. For
            // example, at i=2 with three live, (14 mod 3) = 2 picks the last.
            if (i % 3 == 2) {
                const size_t victim = (i * 7) % live.size();
                ZelRelease(live[victim]);
                live.erase(live.begin() + static_cast<long>(victim));
                expected.erase(expected.begin() + static_cast<long>(victim));
            }
        }
        bool intact = true;
        for (size_t i = 0; i < live.size(); i++) {
            const uint8_t *p = ZelDataGetBytePtr(live[i]);
            intact = intact &&
                     static_cast<size_t>(ZelDataGetLength(live[i])) == expected[i].size() &&
                     std::equal(expected[i].begin(), expected[i].end(), p);
            ZelRelease(live[i]);
        }
        return intact;
    };
    bool threadIntact = false;
    // Running churn in a thread that then exits, and again in the main thread, checks that reuse
    // works per thread and after a thread ends.
    std::thread worker([&] { threadIntact = churn(1); });
    worker.join();
    EXPECT_TRUE(threadIntact);
    EXPECT_TRUE(churn(2));
}

TEST(ZelObject, AThreadThatOnlyReleasesFreesWhatItKeptWhenItEnds) {
    /* Instances made here and released in a thread that makes none: the blocks that thread kept
     * for reuse must be freed when it ends. */
    constexpr size_t kInstances = 64;
    constexpr size_t kLength = 150;
    const std::vector<uint8_t> bytes(kLength, 7);
    std::vector<ZelDataRef> made;
    for (size_t i = 0; i < kInstances; i++)
        made.push_back(ZelDataCreate(nullptr, bytes.data(), (ZelIndex)kLength));
    // Measured after the 64 instances exist, so the difference counts only what the releasing
    // thread frees.
    const size_t before = heapBytesInUse();
    std::thread([&] {
        for (ZelDataRef data : made)
            ZelRelease(data);
    }).join();
    // At least 64 × 150 = 9600 bytes must be back on the heap once the thread has joined.
    EXPECT_GE(before - heapBytesInUse(), kInstances * kLength);
}

/* A library whose dynamic section asks for static TLS may fail to load through dlopen. */
TEST(ZelRuntime, NeedsNoStaticThreadLocalStorage) {
    struct Search {
        uintptr_t address;
        bool found;
        bool staticTls;
    } search = {reinterpret_cast<uintptr_t>(kZelAllocatorSystemDefault), false, false};
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            auto *search = static_cast<Search *>(data);
            const ElfW(Phdr) *dynamic = nullptr;
            bool holdsAddress = false;
            for (ElfW(Half) i = 0; i < info->dlpi_phnum; i++) {
                const ElfW(Phdr) &header = info->dlpi_phdr[i];
                // The load bias plus the segment's virtual address gives where the segment sits in
                // memory.
                const uintptr_t start = info->dlpi_addr + header.p_vaddr;
                if (header.p_type == PT_LOAD && search->address >= start &&
                    search->address < start + header.p_memsz)
                    holdsAddress = true;
                if (header.p_type == PT_DYNAMIC) dynamic = &header;
            }
            // Skips objects that do not contain the address or have no dynamic section; returning
            // 0 moves on to the next object.
            if (!holdsAddress || !dynamic) return 0;
            search->found = true;
            // Walks the dynamic entries up to DT_NULL, looking for the static-TLS bit in DT_FLAGS.
            for (auto *entry =
                     reinterpret_cast<const ElfW(Dyn) *>(info->dlpi_addr + dynamic->p_vaddr);
                 entry->d_tag != DT_NULL; entry++)
                if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_STATIC_TLS))
                    search->staticTls = true;
            // Returning nonzero stops dl_iterate_phdr once libZel has been examined.
            return 1;
        },
        &search);
    ASSERT_TRUE(search.found) << "libZel is not loaded";
    EXPECT_FALSE(search.staticTls);
}

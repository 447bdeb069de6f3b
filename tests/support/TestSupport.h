/*
 * Helpers shared by the runtime's and the library's tests.
 */
#ifndef RIVA_TEST_SUPPORT_H
#define RIVA_TEST_SUPPORT_H

#include <Zel/Zel.h>

#include <gtest/gtest.h>

#include <malloc.h>

#if defined(RIVA_HAVE_VALGRIND_H)
#include <valgrind/memcheck.h>
#endif

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

/* Set in an AddressSanitizer build. GCC says so with __SANITIZE_ADDRESS__; clang 14 only through
 * __has_feature. */
#if defined(__SANITIZE_ADDRESS__)
#define RIVA_TEST_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RIVA_TEST_ADDRESS_SANITIZER 1
#endif
#endif

/* The sanitizer's own calls, declared here: GCC's packages do not ship their headers. */
#if defined(RIVA_TEST_ADDRESS_SANITIZER)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
extern "C" int __asan_address_is_poisoned(void const volatile *address);
#endif

namespace testsupport {

/* Bytes the process holds on the heap right now, from whichever allocator serves it: ASan's,
 * memcheck's (which takes over malloc under valgrind) or glibc's; malloc's own figures see
 * neither of the first two. */
inline size_t heapBytesInUse() {
#if defined(RIVA_TEST_ADDRESS_SANITIZER)
    return __sanitizer_get_current_allocated_bytes();
#else
#if defined(RIVA_HAVE_VALGRIND_H)
    if (RUNNING_ON_VALGRIND) {
        VALGRIND_DO_QUICK_LEAK_CHECK;
        unsigned long leaked = 0, dubious = 0, reachable = 0, suppressed = 0;
        VALGRIND_COUNT_LEAKS(leaked, dubious, reachable, suppressed);
        return leaked + dubious + reachable + suppressed;
    }
#endif
    return mallinfo2().uordblks;
#endif
}

/*
 * An allocator that fails its Nth allocation (counting from 1; 0 never fails) and counts the
 * blocks still out, so that a test can show that a failed creation leaks nothing.
 */
class FailingAllocator {
public:
    FailingAllocator() {
        ZelAllocatorContext context = {0,       this,      nullptr,     nullptr,
                                       nullptr, &allocate, &reallocate, &deallocate};
        allocator_ = ZelAllocatorCreate(nullptr, &context);
    }
    ~FailingAllocator() { ZelRelease(allocator_); }
    FailingAllocator(const FailingAllocator &) = delete;
    FailingAllocator &operator=(const FailingAllocator &) = delete;

    ZelAllocatorRef get() const { return allocator_; }
    void failAt(long n) {
        failAt_ = n;
        calls_ = 0;
    }
    long calls() const { return calls_; }
    long outstanding() const { return outstanding_; }

private:
    static void *allocate(ZelIndex size, void *info) {
        auto *self = static_cast<FailingAllocator *>(info);
        if (++self->calls_ == self->failAt_) return nullptr;
        self->outstanding_++;
        return std::malloc(static_cast<size_t>(size));
    }
    static void *reallocate(void *pointer, ZelIndex size, void *info) {
        auto *self = static_cast<FailingAllocator *>(info);
        if (++self->calls_ == self->failAt_) return nullptr;
        return std::realloc(pointer, static_cast<size_t>(size));
    }
    static void deallocate(void *pointer, void *info) {
        static_cast<FailingAllocator *>(info)->outstanding_--;
        std::free(pointer);
    }

    ZelAllocatorRef allocator_ = nullptr;
    long failAt_ = 0;
    long calls_ = 0;
    long outstanding_ = 0;
};

/*
 * Runs create(allocator) once to count its allocations, then once more failing each of them in
 * turn: every failing run must return NULL and give every block back. The successful result is
 * released each time. Returns the number of allocations the operation performs.
 */
inline long
expectNullOnEveryAllocationFailure(const std::function<ZelTypeRef(ZelAllocatorRef)> &create) {
    FailingAllocator failing;
    failing.failAt(0);
    ZelTypeRef object = create(failing.get());
    EXPECT_NE(object, nullptr) << "the operation fails without any allocation failure";
    if (object) ZelRelease(object);
    EXPECT_EQ(failing.outstanding(), 0);
    const long total = failing.calls();
    for (long n = 1; n <= total; n++) {
        failing.failAt(n);
        ZelTypeRef result = create(failing.get());
        EXPECT_EQ(result, nullptr) << "allocation " << n << " of " << total << " failed";
        if (result) ZelRelease(result);
        EXPECT_EQ(failing.outstanding(), 0) << "leak after failing allocation " << n;
    }
    return total;
}

/* Collects assertion reports while it lives. */
class AssertionRecorder {
public:
    struct Report {
        std::string function, file, expression;
        long line;
    };
    AssertionRecorder() {
        reports().clear();
        previous_ = ZelSetAssertHandler(&record);
    }
    ~AssertionRecorder() { ZelSetAssertHandler(previous_); }
    AssertionRecorder(const AssertionRecorder &) = delete;
    AssertionRecorder &operator=(const AssertionRecorder &) = delete;

    const std::vector<Report> &all() const { return reports(); }
    size_t count() const { return reports().size(); }
    bool saw(const std::string &expression) const {
        for (const Report &report : reports())
            if (report.expression == expression) return true;
        return false;
    }

private:
    static std::vector<Report> &reports() {
        static std::vector<Report> list;
        return list;
    }
    static void record(const char *function, const char *file, long line, const char *expression) {
        reports().push_back({function, file, expression, line});
    }
    ZelAssertHandler previous_;
};

/* The UTF-8 text of a string, for comparisons in tests. */
inline std::string text(ZelStringRef string) {
    if (!string) return "<null string>";
    ZelIndex size =
        ZelStringGetMaximumSizeForEncoding(ZelStringGetLength(string), kZelStringEncodingUTF8);
    std::string buffer(static_cast<size_t>(size) + 1, '\0');
    if (!ZelStringGetCString(string, &buffer[0], size + 1, kZelStringEncodingUTF8))
        return "<unencodable>";
    buffer.resize(std::char_traits<char>::length(buffer.c_str()));
    return buffer;
}

/* The bytes of a data object. */
inline std::vector<uint8_t> bytes(ZelDataRef data) {
    if (!data) return {};
    const uint8_t *p = ZelDataGetBytePtr(data);
    return std::vector<uint8_t>(p, p + ZelDataGetLength(data));
}

/* Takes ownership of a Create/Copy result and releases it at the end of the scope. */
template <typename T> class Owned {
public:
    explicit Owned(T object = nullptr) : object_(object) {}
    ~Owned() {
        if (object_) ZelRelease(object_);
    }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    Owned(Owned &&other) noexcept : object_(other.object_) { other.object_ = nullptr; }
    T get() const { return object_; }
    operator T() const { return object_; }
    void reset(T object = nullptr) {
        if (object_) ZelRelease(object_);
        object_ = object;
    }

private:
    T object_;
};

/* A new string of UTF-8 text. */
inline Owned<ZelStringRef> makeString(const std::string &utf8) {
    return Owned<ZelStringRef>(
        ZelStringCreateWithCString(nullptr, utf8.c_str(), kZelStringEncodingUTF8));
}

/* A new immutable data object of the bytes. */
inline Owned<ZelDataRef> makeData(const std::vector<uint8_t> &content) {
    return Owned<ZelDataRef>(
        ZelDataCreate(nullptr, content.data(), static_cast<ZelIndex>(content.size())));
}

} // namespace testsupport

#endif

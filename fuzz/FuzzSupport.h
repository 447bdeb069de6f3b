/*
 * FuzzSupport.h: what the fuzz targets share.
 *
 * A target checks properties of the code under test, never of its input: two ways of computing
 * one result that must agree, a round trip that must come back, a bound that must hold. A
 * failed check aborts with a line on standard error, so that libFuzzer keeps the input as a
 * crash. So does any report through the runtime's assertion handler: the targets call every
 * function as its header allows, and a report then means the library broke its own contract.
 */
#ifndef RIVA_FUZZ_SUPPORT_H
#define RIVA_FUZZ_SUPPORT_H

#include <RivArudazo.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace fuzz {

[[noreturn]] inline void fail(const char *file, int line, const char *what) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) ::fuzz::fail(__FILE__, __LINE__, #condition);                            \
    } while (0)

/* Reports that a target provokes on purpose, to see a documented refusal, are counted here
 * instead of aborting while an ExpectReports lives. */
inline int &expectedReports() {
    static int count = -1;
    return count;
}

inline void abortOnAssertion(const char *function, const char *file, long line,
                             const char *expression) {
    if (expectedReports() >= 0) {
        expectedReports()++;
        return;
    }
    std::fprintf(stderr, "assertion report: %s (%s:%ld): %s\n", function, file, line, expression);
    std::fflush(stderr);
    std::abort();
}

/* Starts the library once per process, with assertion reports fatal. */
inline void initialize() {
    static const bool started = [] {
        KovInitialize();
        ZelSetAssertHandler(&abortOnAssertion);
        return true;
    }();
    (void)started;
}

/* While it lives, assertion reports are counted rather than fatal. */
class ExpectReports {
public:
    ExpectReports() { expectedReports() = 0; }
    ~ExpectReports() { expectedReports() = -1; }
    ExpectReports(const ExpectReports &) = delete;
    ExpectReports &operator=(const ExpectReports &) = delete;
    int count() const { return expectedReports(); }
};

/* One reference, released when it goes. */
template <typename T> class Owned {
public:
    Owned() = default;
    explicit Owned(T object) : object_(object) {}
    ~Owned() { reset(); }
    Owned(const Owned &) = delete;
    Owned &operator=(const Owned &) = delete;
    Owned(Owned &&other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Owned &operator=(Owned &&other) noexcept {
        if (this != &other) {
            reset();
            object_ = std::exchange(other.object_, nullptr);
        }
        return *this;
    }
    void reset(T object = nullptr) {
        if (object_) ZelRelease(object_);
        object_ = object;
    }
    T get() const { return object_; }
    operator T() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T object_ = nullptr;
};

using Bytes = std::vector<uint8_t>;

inline Bytes bytesOf(ZelDataRef data) {
    const uint8_t *bytes = ZelDataGetBytePtr(data);
    return Bytes(bytes, bytes + ZelDataGetLength(data));
}

inline Owned<ZelDataRef> dataOf(const uint8_t *bytes, size_t size) {
    return Owned<ZelDataRef>(ZelDataCreate(nullptr, bytes, static_cast<ZelIndex>(size)));
}

/* The UTF-16 code units of a string. */
inline std::vector<uint16_t> unitsOf(ZelStringRef string) {
    std::vector<uint16_t> units(static_cast<size_t>(ZelStringGetLength(string)));
    if (!units.empty())
        ZelStringGetCharacters(string, ZelRangeMake(0, static_cast<ZelIndex>(units.size())),
                               units.data());
    return units;
}

/* Takes numbers from the front of the input; past its end every number is 0. */
class Input {
public:
    Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    uint16_t u16() { return static_cast<uint16_t>(byte() | (byte() << 8)); }
    /* A number from 0 to limit - 1 (limit at least 1). */
    size_t below(size_t limit) { return limit <= 256 ? byte() % limit : u16() % limit; }
    /* Up to count of the bytes left (all of them when count is larger). */
    std::pair<const uint8_t *, size_t> take(size_t count) {
        const size_t n = std::min(count, size_ - offset_);
        const uint8_t *at = data_ + offset_;
        offset_ += n;
        return {at, n};
    }
    std::pair<const uint8_t *, size_t> rest() { return take(size_ - offset_); }
    size_t left() const { return size_ - offset_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t offset_ = 0;
};

} // namespace fuzz

#endif

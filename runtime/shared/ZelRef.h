/*
 * ZelRef.h: a holder of one reference to a runtime object, for the runtime's sources and the
 * library's. It needs nothing but ZelRelease, so it serves over any runtime that has the public
 * API. The build puts this directory on the include path of both libraries; it is not installed.
 */
#ifndef ZEL_REF_H
#define ZEL_REF_H

#include <Zel/Zel.h>

#include <utility>

namespace zel {

/* Holds one reference and releases it on every path unless handed on with release(). */
template <typename T> class Ref {
public:
    explicit Ref(T object = nullptr) : object_(object) {}
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    ~Ref() {
        if (object_) ZelRelease(object_);
    }
    T get() const { return object_; }
    T release() { return std::exchange(object_, nullptr); }
    explicit operator bool() const { return object_ != nullptr; }

private:
    T object_;
};

} // namespace zel

#endif

/*
 * ZelInternal.h: what the runtime's own source files share.
 */
#ifndef ZEL_INTERNAL_H
#define ZEL_INTERNAL_H

#include "ZelRef.h"

#include <Zel/Zel.h>

#include <new>
#include <utility>

/* Set in an AddressSanitizer build. GCC says so with __SANITIZE_ADDRESS__; clang 14 only through
 * __has_feature. */
#if defined(__SANITIZE_ADDRESS__)
#define ZEL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEL_ADDRESS_SANITIZER 1
#endif
#endif

/* Built-in types have fixed identifiers; constant strings are laid out with kZelStringTypeID. */
enum : ZelTypeID {
    kZelAllocatorTypeID = 1,
    kZelStringTypeID = 2,
    kZelDataTypeID = 3,
    kZelArrayTypeID = 4,
    kZelDictionaryTypeID = 5,
    kZelSetTypeID = 6,
    kZelNumberTypeID = 7,
    kZelBooleanTypeID = 8,
    kZelNullTypeID = 9,
    kZelFirstDynamicTypeID = 10
};

extern "C" {
extern const ZelRuntimeClass __kZelAllocatorClass;
extern const ZelRuntimeClass __kZelStringClass;
extern const ZelRuntimeClass __kZelDataClass;
extern const ZelRuntimeClass __kZelArrayClass;
extern const ZelRuntimeClass __kZelDictionaryClass;
extern const ZelRuntimeClass __kZelSetClass;
extern const ZelRuntimeClass __kZelNumberClass;
extern const ZelRuntimeClass __kZelBooleanClass;
extern const ZelRuntimeClass __kZelNullClass;
}

namespace zel {

/* The allocator to use for an argument that may be NULL. */
ZelAllocatorRef resolve(ZelAllocatorRef allocator);

/* True for a live object of the type; cheap enough for every entry point. */
inline bool isA(ZelTypeRef object, ZelTypeID typeID) {
    const ZelRuntimeBase *base = static_cast<const ZelRuntimeBase *>(object);
    return base && base->_cookie == kZelRuntimeCookie && base->_typeID == typeID;
}

/* A static string constant over a literal, laid out as ZelSTR lays it out. */
template <size_t N> constexpr __ZelConstantString constantString(const char (&text)[N]) {
    return {kZelRuntimeCookie,
            0,
            kZelStringTypeID,
            kZelRuntimeFlagStatic,
            text,
            1,
            N - 1,
            0,
            kZelStringEncodingUTF8,
            0,
            0};
}

/* Reports a failed check of a runtime entry point. */
void fail(const char *function, const char *file, long line, const char *expression);

} // namespace zel

/*
 * Argument checks of runtime entry points. ZEL_FILE names the source file in reports and must be
 * defined by each source file before it uses these.
 */
#define ZEL_REQUIRE(condition, ...)                                                                \
    do {                                                                                           \
        if (__builtin_expect(!(condition), 0)) {                                                   \
            zel::fail(__func__, ZEL_FILE, __LINE__, #condition);                                   \
            return __VA_ARGS__;                                                                    \
        }                                                                                          \
    } while (0)

#endif

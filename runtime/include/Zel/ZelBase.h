/*
 * ZelBase.h: the object model of the Zel runtime.
 *
 * Conventions of every Zel header:
 *  - Objects are reference counted. A function whose name contains Create or Copy returns a
 *    reference the caller owns and gives back with ZelRelease; a Get function returns a borrowed
 *    reference that stays valid while its owner does.
 *  - A null allocator argument means the default allocator.
 *  - Creation functions return NULL on failure (no memory, bad argument). Mutators that can fail
 *    return false and leave the object as it was.
 *  - Bad arguments (a NULL or foreign object, a range outside the object) are reported through
 *    _ZelAssert; the function then returns its failure value and touches nothing.
 *  - Threads. The runtime starts no threads and takes no locks. An object, with everything it
 *    holds, is used by one thread at a time; a process that hands objects between threads orders
 *    those uses itself. Constant objects (ZelSTR strings, kZelNull, the allocators) may be shared
 *    freely, and types may be registered from any thread; the assertion handler and the log sink
 *    are set before a second thread uses the runtime. Each thread has its own run loop and its
 *    own cache of released small blocks: the thread's end releases the one and frees the other.
 *  - No C++ exception leaves the runtime: where memory runs out inside, a function returns its
 *    failure value.
 */
#ifndef ZEL_BASE_H
#define ZEL_BASE_H

#include <stdarg.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define ZEL_EXTERN_C_BEGIN extern "C" {
#define ZEL_EXTERN_C_END }
#else
#define ZEL_EXTERN_C_BEGIN
#define ZEL_EXTERN_C_END
#endif

/* The libraries build with hidden symbols and export their API through this; compilers without
 * GNU attributes see plain declarations. */
#if defined(__GNUC__)
#define ZEL_EXPORT __attribute__((visibility("default")))
#else
#define ZEL_EXPORT
#endif

ZEL_EXTERN_C_BEGIN

/* Counts, indexes and lengths are signed: 32 bits on the device, a machine word everywhere. */
typedef long ZelIndex;
typedef unsigned long ZelTypeID;
typedef unsigned long ZelHashCode;
typedef unsigned long ZelOptionFlags;
typedef const void *ZelTypeRef;

typedef const struct __ZelString *ZelStringRef;
typedef struct __ZelString *ZelMutableStringRef;
typedef const struct __ZelAllocator *ZelAllocatorRef;
typedef const struct __ZelData *ZelDataRef;
typedef struct __ZelData *ZelMutableDataRef;

typedef struct {
    ZelIndex location;
    ZelIndex length;
} ZelRange;

static inline ZelRange ZelRangeMake(ZelIndex location, ZelIndex length) {
    ZelRange range;
    range.location = location;
    range.length = length;
    return range;
}

/* True when the range lies within [0, length): no negative parts, no overflow. */
static inline bool ZelRangeIsWithin(ZelRange range, ZelIndex length) {
    return range.location >= 0 && range.length >= 0 && range.location <= length &&
           range.length <= length - range.location;
}

typedef enum {
    kZelCompareLessThan = -1,
    kZelCompareEqualTo = 0,
    kZelCompareGreaterThan = 1
} ZelComparisonResult;

typedef ZelComparisonResult (*ZelComparatorFunction)(const void *value1, const void *value2,
                                                     void *context);

enum { kZelNotFound = -1 };

/* ---- Objects ---------------------------------------------------------------------------- */

/*
 * Every object begins with this header. Its layout is fixed because constant objects (ZelSTR
 * strings, kZelNull, the booleans) are laid out statically.
 */
typedef struct __ZelRuntimeBase {
    uintptr_t _cookie;      /* kZelRuntimeCookie while the object lives */
    uintptr_t _retainCount; /* unused by static objects */
    uintptr_t _typeID;
    uintptr_t _flags; /* kZelRuntimeFlag... bits */
} ZelRuntimeBase;

#define kZelRuntimeCookie ((uintptr_t)0x1337BABEu)
enum {
    kZelRuntimeFlagStatic = 1u,   /* never retained, released or freed */
    kZelRuntimeFlagAllocator = 2u /* a non-default allocator is kept in front of the object */
};

/* A class record: how a type is described to the runtime. Every field is one machine word. */
typedef struct {
    ZelIndex version; /* 0 */
    const char *className;
    ZelIndex instanceSize; /* the whole instance, the ZelRuntimeBase header included */
    bool (*init)(ZelTypeRef instance);
    void (*finalize)(ZelTypeRef instance);
    bool (*equal)(ZelTypeRef instance1, ZelTypeRef instance2);
    ZelHashCode (*hash)(ZelTypeRef instance);
    ZelStringRef (*copyDescription)(ZelTypeRef instance);
} ZelRuntimeClass;

/* Registers a class; returns its non-zero type identifier, or 0 when the table is full or the
 * record is unusable. The record must outlive the process. */
ZEL_EXPORT ZelTypeID _ZelTypeRegisterClass(const ZelRuntimeClass *classRecord);
/* The class record of a registered type, or NULL. */
ZEL_EXPORT const ZelRuntimeClass *_ZelTypeGetClass(ZelTypeID typeID);
/* A new instance with one reference: header set, own fields zeroed, init run. NULL when the
 * type is unknown, memory runs out or init fails. */
ZEL_EXPORT ZelTypeRef _ZelTypeCreateInstance(ZelAllocatorRef allocator, ZelTypeID typeID);
/* The same with extraBytes more zeroed bytes after the instance (for inline storage). */
ZEL_EXPORT ZelTypeRef _ZelTypeCreateInstanceWithExtraBytes(ZelAllocatorRef allocator,
                                                           ZelTypeID typeID, ZelIndex extraBytes);
/* True when object is a live object of the given type; false for NULL. */
ZEL_EXPORT bool _ZelTypeCheckValid(ZelTypeRef object, ZelTypeID typeID);

/* Returns object. A NULL object is reported and returned. */
ZEL_EXPORT ZelTypeRef ZelRetain(ZelTypeRef object);
/* Drops one reference; the last one runs the class's finalize and frees the instance. */
ZEL_EXPORT void ZelRelease(ZelTypeRef object);
ZEL_EXPORT ZelIndex ZelGetRetainCount(ZelTypeRef object);
ZEL_EXPORT ZelTypeID ZelGetTypeID(ZelTypeRef object);
/* The allocator the object was made with (borrowed); the system default for static objects. */
ZEL_EXPORT ZelAllocatorRef ZelGetAllocator(ZelTypeRef object);
/* Identity, else the class's equal for two objects of one type. */
ZEL_EXPORT bool ZelEqual(ZelTypeRef object1, ZelTypeRef object2);
/* The class's hash, else the address. */
ZEL_EXPORT ZelHashCode ZelHash(ZelTypeRef object);
/* A new string describing the object: the class's description, else "<ClassName 0x...>". */
ZEL_EXPORT ZelStringRef ZelCopyDescription(ZelTypeRef object);
/* A new string holding the class name of a registered type, or NULL. */
ZEL_EXPORT ZelStringRef ZelCopyTypeIDDescription(ZelTypeID typeID);

/* ---- Allocators ------------------------------------------------------------------------- */

typedef void *(*ZelAllocatorAllocateCallBack)(ZelIndex size, void *info);
typedef void *(*ZelAllocatorReallocateCallBack)(void *pointer, ZelIndex newSize, void *info);
typedef void (*ZelAllocatorDeallocateCallBack)(void *pointer, void *info);

typedef struct {
    ZelIndex version; /* 0 */
    void *info;
    const void *(*retain)(const void *info);
    void (*release)(const void *info);
    ZelStringRef (*copyDescription)(const void *info);
    ZelAllocatorAllocateCallBack allocate;
    ZelAllocatorReallocateCallBack reallocate; /* may be NULL: blocks then cannot grow */
    ZelAllocatorDeallocateCallBack deallocate; /* may be NULL: memory is never given back */
} ZelAllocatorContext;

/* malloc, realloc and free. A NULL allocator argument means this one. */
ZEL_EXPORT extern const ZelAllocatorRef kZelAllocatorSystemDefault;
/* Allocates nothing and frees nothing: for no-copy contents that belong to someone else. */
ZEL_EXPORT extern const ZelAllocatorRef kZelAllocatorNull;

ZEL_EXPORT ZelTypeID ZelAllocatorGetTypeID(void);
/* A new allocator over the call-backs of context (copied; its info is retained through it). The
 * allocator object itself is allocated from allocator. */
ZEL_EXPORT ZelAllocatorRef ZelAllocatorCreate(ZelAllocatorRef allocator,
                                              const ZelAllocatorContext *context);
/* size bytes, or NULL for a size of 0 or less or when memory runs out. */
ZEL_EXPORT void *ZelAllocatorAllocate(ZelAllocatorRef allocator, ZelIndex size);
/* Like realloc: a NULL pointer allocates; NULL on failure, the old block then stays valid. */
ZEL_EXPORT void *ZelAllocatorReallocate(ZelAllocatorRef allocator, void *pointer, ZelIndex newSize);
ZEL_EXPORT void ZelAllocatorDeallocate(ZelAllocatorRef allocator, void *pointer);

/* Copies length bytes between buffers that may overlap; nothing for a length of 0 or less. */
ZEL_EXPORT void _ZelMoveMemory(void *destination, const void *source, ZelIndex length);

/* ---- Assertions and logging ------------------------------------------------------------- */

typedef void (*ZelAssertHandler)(const char *function, const char *file, long line,
                                 const char *expression);

/* Reports a false condition to the assertion handler; does nothing for a true one. */
ZEL_EXPORT void _ZelAssert(const char *function, const char *file, long line, bool condition,
                           const char *expression);
/* Replaces the assertion handler (NULL restores the default, which logs at level 3) and returns
 * the previous one. */
ZEL_EXPORT ZelAssertHandler ZelSetAssertHandler(ZelAssertHandler handler);

/* Log levels, syslog style. */
enum {
    kZelLogLevelError = 3,
    kZelLogLevelWarning = 4,
    kZelLogLevelNotice = 5,
    kZelLogLevelInfo = 6,
    kZelLogLevelDebug = 7
};

/* A log sink gets every finished line as UTF-8, without its trailing newline. */
typedef void (*ZelLogSink)(int level, const char *message, void *context);

/* Formats like ZelStringCreateWithFormat and hands the text to the sink (default: stderr). */
ZEL_EXPORT void ZelLog(int level, ZelStringRef format, ...);
ZEL_EXPORT void ZelLogv(int level, ZelStringRef format, va_list arguments);
/* Replaces the sink (NULL restores standard error). */
ZEL_EXPORT void ZelLogSetSink(ZelLogSink sink, void *context);

/* ---- Null ------------------------------------------------------------------------------- */

typedef const struct __ZelNull *ZelNullRef;
ZEL_EXPORT ZelTypeID ZelNullGetTypeID(void);
/* The null object: a static object that stands for "no value" in collections. */
ZEL_EXPORT extern const ZelNullRef kZelNull;

/* ---- Time ------------------------------------------------------------------------------- */

typedef double ZelTimeInterval;
/* Seconds from 2001-01-01 00:00:00 UTC. */
typedef double ZelAbsoluteTime;

/* Seconds from the Unix epoch to the absolute-time origin. */
ZEL_EXPORT extern const ZelTimeInterval kZelAbsoluteTimeIntervalSince1970;
ZEL_EXPORT ZelAbsoluteTime ZelAbsoluteTimeGetCurrent(void);

ZEL_EXTERN_C_END

#endif

/*
 * The object model: type registry, instances and reference counts, allocators, assertions, the
 * log, the null object and the clock.
 */
#include "ZelInternal.h"

#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#if defined(ZEL_HAVE_VALGRIND_H)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

#define ZEL_FILE "runtime/src/ZelBase"

/* ---- Type registry ---------------------------------------------------------------------- */

namespace {

constexpr ZelTypeID kMaxTypes = 1024;

/* Built-in classes sit at their fixed identifiers; dynamic ones follow from kZelFirstDynamicTypeID.
 */
const ZelRuntimeClass *gClasses[kMaxTypes] = {
    nullptr,          &__kZelAllocatorClass, &__kZelStringClass,
    &__kZelDataClass, &__kZelArrayClass,     &__kZelDictionaryClass,
    &__kZelSetClass,  &__kZelNumberClass,    &__kZelBooleanClass,
    &__kZelNullClass,
};
/* Types register on first use, which may come from any thread: each takes the next identifier
 * atomically, and a class record is in place before its identifier is handed out. */
std::atomic<ZelTypeID> gNextTypeID{kZelFirstDynamicTypeID};

/*
 * Small instances of the default allocator go, when released, onto short per-thread free lists
 * by size, and the next creation of that size takes one back without a trip through malloc and
 * free. A block's list is kept in its flags; a block taken in one thread may be given back in
 * another, since malloc's blocks may be freed anywhere. Sanitizer builds leave the lists out, so
 * that a use after release is still caught, and so does a process under valgrind: there every
 * instance is a malloc block of its own, which memcheck marks unusable when it is released and
 * reports with the stack that made it when it leaks. A block kept on a list would be neither.
 *
 * The cache uses the default TLS model: initial-exec would take static TLS space that a process
 * may lack when it loads the runtime with dlopen.
 */
#if defined(ZEL_ADDRESS_SANITIZER)
constexpr bool kUseBlockCache = false;
#else
constexpr bool kUseBlockCache = true;
#endif
constexpr size_t kBlockGranule = 16;
constexpr size_t kBlockClasses = 16; /* blocks of 16 to 256 bytes */
constexpr unsigned kBlocksPerClass = 32;
constexpr unsigned kBlockClassShift = 8;

struct FreeBlock {
    FreeBlock *next;
};

enum class DrainState : unsigned char {
    Unarmed, /* the thread has kept no block yet */
    Armed,   /* the drain below runs when the thread ends */
    Drained  /* the thread is ending: blocks go straight to free */
};

/* Trivially destructible, so that releases during thread exit find it usable. */
struct BlockCache {
    FreeBlock *heads[kBlockClasses];
    unsigned counts[kBlockClasses];
    DrainState drain;
};

thread_local BlockCache tBlockCache;

/* The address of this thread's cache, asked for once per call: the compiler would otherwise ask
 * the dynamic linker for it again at each use. */
inline BlockCache *threadCache() {
    BlockCache *cache = &tBlockCache;
    asm("" : "+r"(cache));
    return cache;
}

/* Gives the cached blocks back when the thread ends; later releases go straight to free. It is
 * armed by the first block the thread keeps, whether the thread ever creates anything or only
 * releases what other threads made. */
struct BlockCacheDrain {
    ~BlockCacheDrain() {
        BlockCache *cache = threadCache();
        cache->drain = DrainState::Drained;
        for (size_t i = 0; i < kBlockClasses; i++) {
            while (FreeBlock *block = cache->heads[i]) {
                cache->heads[i] = block->next;
                std::free(block);
            }
            cache->counts[i] = 0;
        }
    }
};
thread_local BlockCacheDrain tBlockCacheDrain;

/* How many lists there are in this process: none under valgrind. Asked once, at load; an
 * instance made before then (zero) bypasses the lists like a large one. */
size_t blockClassesHere() { return kUseBlockCache && !RUNNING_ON_VALGRIND ? kBlockClasses : 0; }
const size_t gBlockClasses = blockClassesHere();

/* The list a block of size bytes belongs to, counted from 1; 0 for blocks too large. */
unsigned blockClassOf(size_t size) {
    const size_t index = (size + kBlockGranule - 1) / kBlockGranule;
    return index <= gBlockClasses ? static_cast<unsigned>(index) : 0;
}

void *takeBlock(unsigned blockClass, size_t size) {
    if (blockClass == 0) return std::malloc(size);
    BlockCache *cache = threadCache();
    if (FreeBlock *block = cache->heads[blockClass - 1]) {
        cache->heads[blockClass - 1] = block->next;
        cache->counts[blockClass - 1]--;
        return block;
    }
    return std::malloc(blockClass * kBlockGranule);
}

/* Touching the drain constructs it in this thread, which registers its destructor. False once
 * the thread is ending. */
__attribute__((noinline, cold)) bool armDrain(BlockCache *cache) {
    if (cache->drain == DrainState::Drained) return false;
    cache->drain = DrainState::Armed;
    (void)&tBlockCacheDrain;
    return true;
}

void giveBlock(void *memory, unsigned blockClass) {
    BlockCache *cache = threadCache();
    if (blockClass == 0 || cache->counts[blockClass - 1] == kBlocksPerClass ||
        (__builtin_expect(cache->drain != DrainState::Armed, 0) && !armDrain(cache))) {
        std::free(memory);
        return;
    }
    FreeBlock *block = static_cast<FreeBlock *>(memory);
    block->next = cache->heads[blockClass - 1];
    cache->heads[blockClass - 1] = block;
    cache->counts[blockClass - 1]++;
}

/* Instances made with a non-default allocator keep it in a prefix of this size, which keeps the
 * instance itself aligned for any field. */
constexpr size_t kAllocatorPrefix = alignof(std::max_align_t);

inline const ZelRuntimeClass *classOf(ZelTypeRef object) {
    return gClasses[static_cast<const ZelRuntimeBase *>(object)->_typeID];
}

inline bool isObject(ZelTypeRef object) {
    const ZelRuntimeBase *base = static_cast<const ZelRuntimeBase *>(object);
    return base && base->_cookie == kZelRuntimeCookie && base->_typeID > 0 &&
           base->_typeID < kMaxTypes && gClasses[base->_typeID];
}

} // namespace

void zel::fail(const char *function, const char *file, long line, const char *expression) {
    _ZelAssert(function, file, line, false, expression);
}

ZelTypeID _ZelTypeRegisterClass(const ZelRuntimeClass *classRecord) {
    ZEL_REQUIRE(classRecord != NULL && classRecord->version == 0, 0);
    ZEL_REQUIRE(classRecord->instanceSize >= (ZelIndex)sizeof(ZelRuntimeBase), 0);
    ZelTypeID typeID = gNextTypeID.load(std::memory_order_relaxed);
    do {
        if (typeID >= kMaxTypes) return 0;
    } while (!gNextTypeID.compare_exchange_weak(typeID, typeID + 1, std::memory_order_relaxed));
    gClasses[typeID] = classRecord;
    return typeID;
}

const ZelRuntimeClass *_ZelTypeGetClass(ZelTypeID typeID) {
    return typeID < kMaxTypes ? gClasses[typeID] : nullptr;
}

ZelTypeRef _ZelTypeCreateInstanceWithExtraBytes(ZelAllocatorRef allocator, ZelTypeID typeID,
                                                ZelIndex extraBytes) {
    const ZelRuntimeClass *cls = _ZelTypeGetClass(typeID);
    ZEL_REQUIRE(cls != NULL, nullptr);
    ZEL_REQUIRE(extraBytes >= 0, nullptr);
    allocator = zel::resolve(allocator);
    const bool keepsAllocator = allocator != kZelAllocatorSystemDefault;
    const size_t prefix = keepsAllocator ? kAllocatorPrefix : 0;
    const size_t size = static_cast<size_t>(cls->instanceSize);
    if (static_cast<size_t>(extraBytes) > static_cast<size_t>(PTRDIFF_MAX) - size - prefix)
        return nullptr;
    const size_t total = prefix + size + static_cast<size_t>(extraBytes);
    /* The default allocator is malloc: calling it directly keeps small objects cheap. */
    const unsigned blockClass = keepsAllocator ? 0 : blockClassOf(total);
    char *memory =
        static_cast<char *>(keepsAllocator ? ZelAllocatorAllocate(allocator, (ZelIndex)total)
                                           : takeBlock(blockClass, total));
    if (!memory) return nullptr;
    if (keepsAllocator)
        *reinterpret_cast<ZelAllocatorRef *>(memory) =
            static_cast<ZelAllocatorRef>(ZelRetain(allocator));
    ZelRuntimeBase *base = reinterpret_cast<ZelRuntimeBase *>(memory + prefix);
    std::memset(base, 0, size + static_cast<size_t>(extraBytes));
    base->_cookie = kZelRuntimeCookie;
    base->_retainCount = 1;
    base->_typeID = typeID;
    base->_flags = keepsAllocator ? uintptr_t{kZelRuntimeFlagAllocator}
                                  : uintptr_t{blockClass} << kBlockClassShift;
    if (cls->init && !cls->init(base)) {
        base->_cookie = 0;
        if (keepsAllocator) {
            ZelAllocatorDeallocate(allocator, memory);
            ZelRelease(allocator);
        } else {
            giveBlock(memory, blockClass);
        }
        return nullptr;
    }
    return base;
}

ZelTypeRef _ZelTypeCreateInstance(ZelAllocatorRef allocator, ZelTypeID typeID) {
    return _ZelTypeCreateInstanceWithExtraBytes(allocator, typeID, 0);
}

bool _ZelTypeCheckValid(ZelTypeRef object, ZelTypeID typeID) {
    return typeID != 0 && zel::isA(object, typeID);
}

/* ---- Objects ---------------------------------------------------------------------------- */

ZelTypeRef ZelRetain(ZelTypeRef object) {
    ZEL_REQUIRE(isObject(object), object);
    ZelRuntimeBase *base = static_cast<ZelRuntimeBase *>(const_cast<void *>(object));
    if (!(base->_flags & kZelRuntimeFlagStatic)) base->_retainCount++;
    return object;
}

void ZelRelease(ZelTypeRef object) {
    ZEL_REQUIRE(isObject(object));
    ZelRuntimeBase *base = static_cast<ZelRuntimeBase *>(const_cast<void *>(object));
    if (base->_flags & kZelRuntimeFlagStatic) return;
    if (--base->_retainCount > 0) return;
    const ZelRuntimeClass *cls = classOf(object);
    if (cls->finalize) cls->finalize(object);
    base->_cookie = 0;
    if (base->_flags & kZelRuntimeFlagAllocator) {
        char *memory = reinterpret_cast<char *>(base) - kAllocatorPrefix;
        ZelAllocatorRef allocator = *reinterpret_cast<ZelAllocatorRef *>(memory);
        ZelAllocatorDeallocate(allocator, memory);
        ZelRelease(allocator);
    } else {
        giveBlock(base, static_cast<unsigned>(base->_flags >> kBlockClassShift) & 0xFF);
    }
}

ZelIndex ZelGetRetainCount(ZelTypeRef object) {
    ZEL_REQUIRE(isObject(object), 0);
    const ZelRuntimeBase *base = static_cast<const ZelRuntimeBase *>(object);
    if (base->_flags & kZelRuntimeFlagStatic) return LONG_MAX;
    return static_cast<ZelIndex>(base->_retainCount);
}

ZelTypeID ZelGetTypeID(ZelTypeRef object) {
    ZEL_REQUIRE(isObject(object), 0);
    return static_cast<const ZelRuntimeBase *>(object)->_typeID;
}

ZelAllocatorRef ZelGetAllocator(ZelTypeRef object) {
    ZEL_REQUIRE(isObject(object), nullptr);
    const ZelRuntimeBase *base = static_cast<const ZelRuntimeBase *>(object);
    if (!(base->_flags & kZelRuntimeFlagAllocator)) return kZelAllocatorSystemDefault;
    return *reinterpret_cast<const ZelAllocatorRef *>(reinterpret_cast<const char *>(base) -
                                                      kAllocatorPrefix);
}

bool ZelEqual(ZelTypeRef object1, ZelTypeRef object2) {
    if (object1 == object2) return true;
    ZEL_REQUIRE(isObject(object1) && isObject(object2), false);
    if (ZelGetTypeID(object1) != ZelGetTypeID(object2)) return false;
    const ZelRuntimeClass *cls = classOf(object1);
    return cls->equal && cls->equal(object1, object2);
}

ZelHashCode ZelHash(ZelTypeRef object) {
    ZEL_REQUIRE(isObject(object), 0);
    const ZelRuntimeClass *cls = classOf(object);
    return cls->hash ? cls->hash(object) : reinterpret_cast<ZelHashCode>(object);
}

ZelStringRef ZelCopyDescription(ZelTypeRef object) {
    if (!object) return ZelStringCreateWithCString(nullptr, "(null)", kZelStringEncodingASCII);
    ZEL_REQUIRE(isObject(object), nullptr);
    const ZelRuntimeClass *cls = classOf(object);
    if (cls->copyDescription) return cls->copyDescription(object);
    return ZelStringCreateWithFormat(nullptr, ZelSTR("<%s %p>"), cls->className, object);
}

ZelStringRef ZelCopyTypeIDDescription(ZelTypeID typeID) {
    const ZelRuntimeClass *cls = _ZelTypeGetClass(typeID);
    return cls ? ZelStringCreateWithCString(nullptr, cls->className, kZelStringEncodingUTF8)
               : nullptr;
}

/* ---- Allocators ------------------------------------------------------------------------- */

struct __ZelAllocator {
    ZelRuntimeBase base;
    ZelAllocatorContext context;
};

namespace {

void *systemAllocate(ZelIndex size, void *) { return std::malloc(static_cast<size_t>(size)); }
void *systemReallocate(void *pointer, ZelIndex size, void *) {
    return std::realloc(pointer, static_cast<size_t>(size));
}
void systemDeallocate(void *pointer, void *) { std::free(pointer); }
void *nullAllocate(ZelIndex, void *) { return nullptr; }
void *nullReallocate(void *, ZelIndex, void *) { return nullptr; }
void nullDeallocate(void *, void *) {}

constexpr ZelRuntimeBase staticBase(ZelTypeID typeID) {
    return ZelRuntimeBase{kZelRuntimeCookie, 0, typeID, kZelRuntimeFlagStatic};
}

const __ZelAllocator gSystemDefault = {
    staticBase(kZelAllocatorTypeID),
    {0, nullptr, nullptr, nullptr, nullptr, systemAllocate, systemReallocate, systemDeallocate}};
const __ZelAllocator gNullAllocator = {
    staticBase(kZelAllocatorTypeID),
    {0, nullptr, nullptr, nullptr, nullptr, nullAllocate, nullReallocate, nullDeallocate}};

void allocatorFinalize(ZelTypeRef object) {
    const __ZelAllocator *allocator = static_cast<const __ZelAllocator *>(object);
    if (allocator->context.release) allocator->context.release(allocator->context.info);
}

ZelStringRef allocatorCopyDescription(ZelTypeRef object) {
    const __ZelAllocator *allocator = static_cast<const __ZelAllocator *>(object);
    if (allocator == &gSystemDefault) return ZelSTR("<ZelAllocator system default>");
    if (allocator == &gNullAllocator) return ZelSTR("<ZelAllocator null>");
    if (allocator->context.copyDescription)
        return allocator->context.copyDescription(allocator->context.info);
    return ZelStringCreateWithFormat(nullptr, ZelSTR("<ZelAllocator %p>"), object);
}

} // namespace

extern "C" const ZelRuntimeClass __kZelAllocatorClass = {
    0,       "ZelAllocator", sizeof(__ZelAllocator),  nullptr, allocatorFinalize,
    nullptr, nullptr,        allocatorCopyDescription};

const ZelAllocatorRef kZelAllocatorSystemDefault = &gSystemDefault;
const ZelAllocatorRef kZelAllocatorNull = &gNullAllocator;

ZelAllocatorRef zel::resolve(ZelAllocatorRef allocator) {
    return allocator ? allocator : kZelAllocatorSystemDefault;
}

ZelTypeID ZelAllocatorGetTypeID(void) { return kZelAllocatorTypeID; }

ZelAllocatorRef ZelAllocatorCreate(ZelAllocatorRef allocator, const ZelAllocatorContext *context) {
    ZEL_REQUIRE(context != NULL && context->version == 0 && context->allocate != NULL, nullptr);
    ZEL_REQUIRE(allocator == NULL || zel::isA(allocator, kZelAllocatorTypeID), nullptr);
    __ZelAllocator *result = static_cast<__ZelAllocator *>(
        const_cast<void *>(_ZelTypeCreateInstance(allocator, kZelAllocatorTypeID)));
    if (!result) return nullptr;
    result->context = *context;
    if (context->retain) result->context.info = const_cast<void *>(context->retain(context->info));
    return result;
}

void *ZelAllocatorAllocate(ZelAllocatorRef allocator, ZelIndex size) {
    if (size <= 0) return nullptr;
    allocator = zel::resolve(allocator);
    return allocator->context.allocate(size, allocator->context.info);
}

void *ZelAllocatorReallocate(ZelAllocatorRef allocator, void *pointer, ZelIndex newSize) {
    if (!pointer) return ZelAllocatorAllocate(allocator, newSize);
    if (newSize <= 0) return nullptr;
    allocator = zel::resolve(allocator);
    if (allocator->context.reallocate)
        return allocator->context.reallocate(pointer, newSize, allocator->context.info);
    /* Without a reallocate call-back the old size is unknown; such allocators cannot grow. */
    return nullptr;
}

void ZelAllocatorDeallocate(ZelAllocatorRef allocator, void *pointer) {
    if (!pointer) return;
    allocator = zel::resolve(allocator);
    if (allocator->context.deallocate)
        allocator->context.deallocate(pointer, allocator->context.info);
}

void _ZelMoveMemory(void *destination, const void *source, ZelIndex length) {
    if (length > 0) std::memmove(destination, source, static_cast<size_t>(length));
}

/* ---- Assertions and the log ------------------------------------------------------------- */

namespace {

void defaultAssertHandler(const char *function, const char *file, long line,
                          const char *expression) {
    ZelLog(kZelLogLevelError, ZelSTR("%s:%ld: %s: assertion failed: %s"), file, line, function,
           expression);
}

void defaultLogSink(int, const char *message, void *) { std::fprintf(stderr, "%s\n", message); }

ZelAssertHandler gAssertHandler = defaultAssertHandler;
ZelLogSink gLogSink = defaultLogSink;
void *gLogContext = nullptr;

} // namespace

void _ZelAssert(const char *function, const char *file, long line, bool condition,
                const char *expression) {
    if (!condition) gAssertHandler(function, file, line, expression);
}

ZelAssertHandler ZelSetAssertHandler(ZelAssertHandler handler) {
    ZelAssertHandler previous = gAssertHandler;
    gAssertHandler = handler ? handler : defaultAssertHandler;
    return previous;
}

/* The line goes through malloc, not a C++ string: memory running out drops the line and throws
 * nothing through this C function. */
void ZelLogv(int level, ZelStringRef format, va_list arguments) {
    zel::Ref<ZelStringRef> text(ZelStringCreateWithFormatAndArguments(nullptr, format, arguments));
    if (!text) return;
    const ZelIndex size =
        ZelStringGetMaximumSizeForEncoding(ZelStringGetLength(text.get()), kZelStringEncodingUTF8);
    if (size < 0) return;
    char *line = static_cast<char *>(std::malloc(static_cast<size_t>(size) + 1));
    if (!line) return;
    if (ZelStringGetCString(text.get(), line, size + 1, kZelStringEncodingUTF8)) {
        size_t length = std::strlen(line);
        while (length > 0 && line[length - 1] == '\n')
            line[--length] = '\0';
        gLogSink(level, line, gLogContext);
    }
    std::free(line);
}

void ZelLog(int level, ZelStringRef format, ...) {
    va_list arguments;
    va_start(arguments, format);
    ZelLogv(level, format, arguments);
    va_end(arguments);
}

void ZelLogSetSink(ZelLogSink sink, void *context) {
    gLogSink = sink ? sink : defaultLogSink;
    gLogContext = sink ? context : nullptr;
}

/* ---- Null ------------------------------------------------------------------------------- */

struct __ZelNull {
    ZelRuntimeBase base;
};

namespace {
const __ZelNull gNull = {staticBase(kZelNullTypeID)};
ZelStringRef nullCopyDescription(ZelTypeRef) { return ZelSTR("<ZelNull>"); }
} // namespace

extern "C" const ZelRuntimeClass __kZelNullClass = {
    0, "ZelNull", sizeof(__ZelNull), nullptr, nullptr, nullptr, nullptr, nullCopyDescription};

const ZelNullRef kZelNull = &gNull;
ZelTypeID ZelNullGetTypeID(void) { return kZelNullTypeID; }

/* ---- Time ------------------------------------------------------------------------------- */

const ZelTimeInterval kZelAbsoluteTimeIntervalSince1970 = 978307200.0;

ZelAbsoluteTime ZelAbsoluteTimeGetCurrent(void) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return (static_cast<double>(now.tv_sec) - kZelAbsoluteTimeIntervalSince1970) +
           static_cast<double>(now.tv_nsec) * 1e-9;
}

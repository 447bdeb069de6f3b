/*
 * ZelDictionary.h: hashed maps from keys to values. Values may be NULL.
 */
#ifndef ZEL_DICTIONARY_H
#define ZEL_DICTIONARY_H

#include <Zel/ZelArray.h>

ZEL_EXTERN_C_BEGIN

typedef const struct __ZelDictionary *ZelDictionaryRef;
typedef struct __ZelDictionary *ZelMutableDictionaryRef;

typedef struct {
    ZelIndex version; /* 0 */
    ZelRetainCallBack retain;
    ZelReleaseCallBack release;
    ZelCopyDescriptionCallBack copyDescription;
    ZelEqualCallBack equal;
    ZelHashCallBack hash;
} ZelDictionaryKeyCallBacks;

typedef struct {
    ZelIndex version; /* 0 */
    ZelRetainCallBack retain;
    ZelReleaseCallBack release;
    ZelCopyDescriptionCallBack copyDescription;
    ZelEqualCallBack equal;
} ZelDictionaryValueCallBacks;

/* Keys are objects. */
ZEL_EXPORT extern const ZelDictionaryKeyCallBacks kZelTypeDictionaryKeyCallBacks;
/* Keys are strings, copied on the way in so that a mutable key cannot change under the table. */
ZEL_EXPORT extern const ZelDictionaryKeyCallBacks kZelCopyStringDictionaryKeyCallBacks;
/* Values are objects. */
ZEL_EXPORT extern const ZelDictionaryValueCallBacks kZelTypeDictionaryValueCallBacks;

typedef void (*ZelDictionaryApplierFunction)(const void *key, const void *value, void *context);

ZEL_EXPORT ZelTypeID ZelDictionaryGetTypeID(void);

/* NULL call-back records mean raw pointers. The records are copied. */
ZEL_EXPORT ZelDictionaryRef ZelDictionaryCreate(ZelAllocatorRef allocator, const void **keys,
                                                const void **values, ZelIndex numValues,
                                                const ZelDictionaryKeyCallBacks *keyCallBacks,
                                                const ZelDictionaryValueCallBacks *valueCallBacks);
ZEL_EXPORT ZelDictionaryRef ZelDictionaryCreateCopy(ZelAllocatorRef allocator,
                                                    ZelDictionaryRef dictionary);
/* capacity 0 means no limit. */
ZEL_EXPORT ZelMutableDictionaryRef ZelDictionaryCreateMutable(
    ZelAllocatorRef allocator, ZelIndex capacity, const ZelDictionaryKeyCallBacks *keyCallBacks,
    const ZelDictionaryValueCallBacks *valueCallBacks);
ZEL_EXPORT ZelMutableDictionaryRef ZelDictionaryCreateMutableCopy(ZelAllocatorRef allocator,
                                                                  ZelIndex capacity,
                                                                  ZelDictionaryRef dictionary);

ZEL_EXPORT ZelIndex ZelDictionaryGetCount(ZelDictionaryRef dictionary);
ZEL_EXPORT bool ZelDictionaryContainsKey(ZelDictionaryRef dictionary, const void *key);
/* The value (borrowed), or NULL when the key is absent or its value is NULL. */
ZEL_EXPORT const void *ZelDictionaryGetValue(ZelDictionaryRef dictionary, const void *key);
/* True when the key is present, a NULL value included; stores the value when value is set. */
ZEL_EXPORT bool ZelDictionaryGetValueIfPresent(ZelDictionaryRef dictionary, const void *key,
                                               const void **value);
/* keys and values, each may be NULL, receive GetCount entries in the same order. */
ZEL_EXPORT void ZelDictionaryGetKeysAndValues(ZelDictionaryRef dictionary, const void **keys,
                                              const void **values);
/* Calls applier once for each pair, in the order of GetKeysAndValues. The applier must not
 * change the dictionary. */
ZEL_EXPORT void ZelDictionaryApplyFunction(ZelDictionaryRef dictionary,
                                           ZelDictionaryApplierFunction applier, void *context);

/* Mutators return false, the dictionary unchanged, for a bad argument or when memory runs out. */
/* Adds the pair only when the key is absent (true when it was already there too). */
ZEL_EXPORT bool ZelDictionaryAddValue(ZelMutableDictionaryRef dictionary, const void *key,
                                      const void *value);
/* Adds or replaces. */
ZEL_EXPORT bool ZelDictionarySetValue(ZelMutableDictionaryRef dictionary, const void *key,
                                      const void *value);
/* Replaces only when the key is present. */
ZEL_EXPORT bool ZelDictionaryReplaceValue(ZelMutableDictionaryRef dictionary, const void *key,
                                          const void *value);
ZEL_EXPORT void ZelDictionaryRemoveValue(ZelMutableDictionaryRef dictionary, const void *key);
ZEL_EXPORT void ZelDictionaryRemoveAllValues(ZelMutableDictionaryRef dictionary);

ZEL_EXTERN_C_END

#endif

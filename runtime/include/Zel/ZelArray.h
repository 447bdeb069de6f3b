/*
 * ZelArray.h: ordered collections of values, with call-backs that say how values are kept.
 */
#ifndef ZEL_ARRAY_H
#define ZEL_ARRAY_H

#include <Zel/ZelBase.h>

ZEL_EXTERN_C_BEGIN

typedef const struct __ZelArray *ZelArrayRef;
typedef struct __ZelArray *ZelMutableArrayRef;

typedef const void *(*ZelRetainCallBack)(const void *value);
typedef void (*ZelReleaseCallBack)(const void *value);
typedef ZelStringRef (*ZelCopyDescriptionCallBack)(const void *value);
typedef bool (*ZelEqualCallBack)(const void *value1, const void *value2);
typedef ZelHashCode (*ZelHashCallBack)(const void *value);

/* Any call-back may be NULL: values are then not retained, compared by identity, and so on. */
typedef struct {
    ZelIndex version; /* 0 */
    ZelRetainCallBack retain;
    ZelReleaseCallBack release;
    ZelCopyDescriptionCallBack copyDescription;
    ZelEqualCallBack equal;
} ZelArrayCallBacks;

/* Values are objects: ZelRetain, ZelRelease, ZelCopyDescription, ZelEqual. */
ZEL_EXPORT extern const ZelArrayCallBacks kZelTypeArrayCallBacks;

typedef void (*ZelArrayApplierFunction)(const void *value, void *context);

ZEL_EXPORT ZelTypeID ZelArrayGetTypeID(void);

/* callBacks NULL means raw pointers (no call-backs). The record is copied. */
ZEL_EXPORT ZelArrayRef ZelArrayCreate(ZelAllocatorRef allocator, const void **values,
                                      ZelIndex numValues, const ZelArrayCallBacks *callBacks);
ZEL_EXPORT ZelArrayRef ZelArrayCreateCopy(ZelAllocatorRef allocator, ZelArrayRef array);
/* capacity 0 means no limit. */
ZEL_EXPORT ZelMutableArrayRef ZelArrayCreateMutable(ZelAllocatorRef allocator, ZelIndex capacity,
                                                    const ZelArrayCallBacks *callBacks);
ZEL_EXPORT ZelMutableArrayRef ZelArrayCreateMutableCopy(ZelAllocatorRef allocator,
                                                        ZelIndex capacity, ZelArrayRef array);

ZEL_EXPORT ZelIndex ZelArrayGetCount(ZelArrayRef array);
/* Borrowed; NULL (and a report) for an index outside the array. */
ZEL_EXPORT const void *ZelArrayGetValueAtIndex(ZelArrayRef array, ZelIndex index);
ZEL_EXPORT void ZelArrayGetValues(ZelArrayRef array, ZelRange range, const void **values);
ZEL_EXPORT bool ZelArrayContainsValue(ZelArrayRef array, ZelRange range, const void *value);
/* kZelNotFound when absent. */
ZEL_EXPORT ZelIndex ZelArrayGetFirstIndexOfValue(ZelArrayRef array, ZelRange range,
                                                 const void *value);
/* Calls applier for each value of range in order. The applier must not change the array. */
ZEL_EXPORT void ZelArrayApplyFunction(ZelArrayRef array, ZelRange range,
                                      ZelArrayApplierFunction applier, void *context);

/* Mutators return false, the array unchanged, for a bad argument or when memory runs out. */
ZEL_EXPORT bool ZelArrayAppendValue(ZelMutableArrayRef array, const void *value);
ZEL_EXPORT bool ZelArrayInsertValueAtIndex(ZelMutableArrayRef array, ZelIndex index,
                                           const void *value);
ZEL_EXPORT bool ZelArraySetValueAtIndex(ZelMutableArrayRef array, ZelIndex index,
                                        const void *value);
ZEL_EXPORT bool ZelArrayRemoveValueAtIndex(ZelMutableArrayRef array, ZelIndex index);
ZEL_EXPORT void ZelArrayRemoveAllValues(ZelMutableArrayRef array);
ZEL_EXPORT bool ZelArrayExchangeValuesAtIndices(ZelMutableArrayRef array, ZelIndex index1,
                                                ZelIndex index2);
/* Sorts the values of range in ascending order of comparator (stable). */
ZEL_EXPORT void ZelArraySortValues(ZelMutableArrayRef array, ZelRange range,
                                   ZelComparatorFunction comparator, void *context);

ZEL_EXTERN_C_END

#endif

/*
 * ZelSet.h: hashed collections of distinct values, with call-backs that say when two values are
 * the same member.
 */
#ifndef ZEL_SET_H
#define ZEL_SET_H

#include <Zel/ZelArray.h>

ZEL_EXTERN_C_BEGIN

typedef const struct __ZelSet *ZelSetRef;
typedef struct __ZelSet *ZelMutableSetRef;

typedef struct {
    ZelIndex version; /* 0 */
    ZelRetainCallBack retain;
    ZelReleaseCallBack release;
    ZelCopyDescriptionCallBack copyDescription;
    ZelEqualCallBack equal;
    ZelHashCallBack hash;
} ZelSetCallBacks;

/* Values are objects: ZelRetain, ZelRelease, ZelCopyDescription, ZelEqual, ZelHash. */
ZEL_EXPORT extern const ZelSetCallBacks kZelTypeSetCallBacks;

typedef void (*ZelSetApplierFunction)(const void *value, void *context);

ZEL_EXPORT ZelTypeID ZelSetGetTypeID(void);

/* NULL call-backs mean raw pointers. The record is copied. */
ZEL_EXPORT ZelSetRef ZelSetCreate(ZelAllocatorRef allocator, const void **values,
                                  ZelIndex numValues, const ZelSetCallBacks *callBacks);
/* An immutable copy with the call-backs of set. */
ZEL_EXPORT ZelSetRef ZelSetCreateCopy(ZelAllocatorRef allocator, ZelSetRef set);
/* capacity 0 means no limit. */
ZEL_EXPORT ZelMutableSetRef ZelSetCreateMutable(ZelAllocatorRef allocator, ZelIndex capacity,
                                                const ZelSetCallBacks *callBacks);
ZEL_EXPORT ZelMutableSetRef ZelSetCreateMutableCopy(ZelAllocatorRef allocator, ZelIndex capacity,
                                                    ZelSetRef set);

ZEL_EXPORT ZelIndex ZelSetGetCount(ZelSetRef set);
ZEL_EXPORT bool ZelSetContainsValue(ZelSetRef set, const void *value);
/* The member equal to value (borrowed), or NULL. */
ZEL_EXPORT const void *ZelSetGetValue(ZelSetRef set, const void *candidate);
ZEL_EXPORT bool ZelSetGetValueIfPresent(ZelSetRef set, const void *candidate, const void **value);
ZEL_EXPORT void ZelSetGetValues(ZelSetRef set, const void **values);
/* Calls applier once for each member, in no set order. The applier must not change the set. */
ZEL_EXPORT void ZelSetApplyFunction(ZelSetRef set, ZelSetApplierFunction applier, void *context);

/* Mutators return false, the set unchanged, for a bad argument or when memory runs out. */
/* Adds value unless an equal member exists. */
ZEL_EXPORT bool ZelSetAddValue(ZelMutableSetRef set, const void *value);
/* Adds value, replacing an equal member. */
ZEL_EXPORT bool ZelSetSetValue(ZelMutableSetRef set, const void *value);
/* Replaces an equal member; does nothing when there is none. */
ZEL_EXPORT bool ZelSetReplaceValue(ZelMutableSetRef set, const void *value);
ZEL_EXPORT void ZelSetRemoveValue(ZelMutableSetRef set, const void *value);
ZEL_EXPORT void ZelSetRemoveAllValues(ZelMutableSetRef set);

ZEL_EXTERN_C_END

#endif

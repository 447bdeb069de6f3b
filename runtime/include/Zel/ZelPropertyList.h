/*
 * ZelPropertyList.h: property lists read from JSON.
 *
 * JSON values become runtime objects: an object a dictionary with string keys (the last of two
 * equal keys wins), an array an array, a string a string, true and false kZelBooleanTrue and
 * kZelBooleanFalse, null kZelNull. A number without fraction or exponent that fits in a signed
 * 64-bit integer becomes a long long number, any other number (a larger integer included) a
 * double number; a number beyond the range of a double is refused. Every object made comes from
 * the given allocator, dictionary keys included.
 *
 * The text must be one JSON value in UTF-8 (a leading byte order mark is allowed), with nothing
 * but white space after it, nested at most kZelPropertyListMaximumDepth arrays and objects deep.
 */
#ifndef ZEL_PROPERTY_LIST_H
#define ZEL_PROPERTY_LIST_H

#include <Zel/ZelBase.h>
#include <Zel/ZelData.h>

ZEL_EXTERN_C_BEGIN

typedef ZelTypeRef ZelPropertyListRef;

typedef enum {
    kZelPropertyListImmutable = 0,                   /* immutable containers */
    kZelPropertyListMutableContainers = 1,           /* mutable arrays and dictionaries */
    kZelPropertyListMutableContainersAndLeaves = 2   /* the same, and mutable strings */
} ZelPropertyListMutabilityOptions;

typedef enum { kZelPropertyListJSONFormat = 1 } ZelPropertyListFormat;

enum { kZelPropertyListMaximumDepth = 512 };

/* The property list that data holds, or NULL when it is no JSON text as above or memory runs out.
 * format, when given, receives kZelPropertyListJSONFormat on success. errorString, when given,
 * receives a new string saying why on failure (caller releases), and NULL on success. */
ZEL_EXPORT ZelPropertyListRef ZelPropertyListCreateWithData(ZelAllocatorRef allocator, ZelDataRef data,
                                                            ZelOptionFlags options,
                                                            ZelPropertyListFormat *format,
                                                            ZelStringRef *errorString);

ZEL_EXTERN_C_END

#endif

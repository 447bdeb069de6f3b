/*
 * ZelNumber.h: numbers and booleans.
 */
#ifndef ZEL_NUMBER_H
#define ZEL_NUMBER_H

#include <Zel/ZelBase.h>

ZEL_EXTERN_C_BEGIN

typedef const struct __ZelNumber *ZelNumberRef;
typedef const struct __ZelBoolean *ZelBooleanRef;

typedef enum {
    kZelNumberSInt8Type = 1,
    kZelNumberSInt16Type = 2,
    kZelNumberSInt32Type = 3,
    kZelNumberSInt64Type = 4,
    kZelNumberFloat32Type = 5,
    kZelNumberFloat64Type = 6,
    kZelNumberCharType = 7,
    kZelNumberShortType = 8,
    kZelNumberIntType = 9,
    kZelNumberLongType = 10,
    kZelNumberLongLongType = 11,
    kZelNumberFloatType = 12,
    kZelNumberDoubleType = 13,
    kZelNumberIndexType = 14,
    kZelNumberMaxType = 14
} ZelNumberType;

ZEL_EXPORT ZelTypeID ZelNumberGetTypeID(void);
/* A number of type theType holding the value that valuePtr points to (a C value of that type). */
ZEL_EXPORT ZelNumberRef ZelNumberCreate(ZelAllocatorRef allocator, ZelNumberType theType,
                                        const void *valuePtr);
/* The type the number was made with. */
ZEL_EXPORT ZelNumberType ZelNumberGetType(ZelNumberRef number);
ZEL_EXPORT ZelIndex ZelNumberGetByteSize(ZelNumberRef number);
ZEL_EXPORT bool ZelNumberIsFloatType(ZelNumberRef number);
/* Stores the value converted to theType; false when the conversion lost information (the value
 * is then the nearest the type can hold, as C converts). */
ZEL_EXPORT bool ZelNumberGetValue(ZelNumberRef number, ZelNumberType theType, void *valuePtr);
ZEL_EXPORT ZelComparisonResult ZelNumberCompare(ZelNumberRef number1, ZelNumberRef number2,
                                                void *context);

ZEL_EXPORT ZelTypeID ZelBooleanGetTypeID(void);
ZEL_EXPORT extern const ZelBooleanRef kZelBooleanTrue;
ZEL_EXPORT extern const ZelBooleanRef kZelBooleanFalse;
ZEL_EXPORT bool ZelBooleanGetValue(ZelBooleanRef boolean);

ZEL_EXTERN_C_END

#endif

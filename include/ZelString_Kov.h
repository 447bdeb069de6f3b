/*
 * ZelString_Kov.h: what the library adds to the runtime's string type.
 */
#ifndef ZEL_STRING_KOV_H
#define ZEL_STRING_KOV_H

#include <KovBase.h>

ZEL_EXTERN_C_BEGIN

/* A string equal to string (the caller's) whose UTF-8 C string is available in place for as
 * long as the caller holds it: string itself, retained, when it already has one. NULL for a bad
 * argument or when memory runs out. */
KOV_EXPORT ZelStringRef KovStringCreateCStringCopy(ZelAllocatorRef allocator, ZelStringRef string);
/* A new mutable string (the caller's): string with '<', '>' and '&' as entity references and
 * every unit outside space to '~' as a decimal reference "&#N;"; NULL for a bad argument or no
 * memory. */
KOV_EXPORT ZelMutableStringRef ZelStringCreateStringByAddingHTMLEscapes(ZelStringRef string);

ZEL_EXTERN_C_END

#endif

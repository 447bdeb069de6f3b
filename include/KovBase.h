/*
 * KovBase.h: start-up of libRivArudazo.
 *
 * Conventions of every libRivArudazo header:
 *  - Objects are Zel runtime objects. Functions whose names contain Create or Copy return a
 *    reference the caller releases with ZelRelease; Get functions return borrowed references.
 *  - Creation functions take the allocator first (NULL for the default) and return NULL on failure.
 *  - Functions that take objects check them on entry through _ZelAssert and then return their
 *    failure value (NULL, false, 0 or -1) without touching a foreign object.
 *  - The library starts no threads and takes no locks: use it from one thread per process.
 */
#ifndef KOV_BASE_H
#define KOV_BASE_H

#include <Zel/Zel.h>

#if defined(__GNUC__)
#define KOV_EXPORT __attribute__((visibility("default")))
#else
#define KOV_EXPORT
#endif

ZEL_EXTERN_C_BEGIN

/* Prepares OpenSSL and creates the module state. Call once per process before anything else;
 * always returns true. */
KOV_EXPORT bool KovInitialize(void);

ZEL_EXTERN_C_END

#endif

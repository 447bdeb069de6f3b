/*
 * ZelLocale.h: locales, named by identifiers such as "de", "fr_CH" or "en_US".
 *
 * A locale here is its identifier: the language, and a region after an underscore when there is
 * one. Nothing in the runtime switches the C library's own locale.
 */
#ifndef ZEL_LOCALE_H
#define ZEL_LOCALE_H

#include <Zel/ZelBase.h>

ZEL_EXTERN_C_BEGIN

typedef const struct __ZelLocale *ZelLocaleRef;

ZEL_EXPORT ZelTypeID ZelLocaleGetTypeID(void);

/* The process's locale for messages: the first of LC_ALL, LC_MESSAGES and LANG that is set and
 * not empty, with its codeset and modifier left off ("de_DE.UTF-8" gives "de_DE"). "C",
 * "POSIX" or nothing at all gives "en_US_POSIX", and so does a value that is no locale name (a
 * path, anything but ASCII letters, digits, '_' and '-'). Reads the environment only. NULL only
 * when memory runs out. */
ZEL_EXPORT ZelLocaleRef ZelLocaleCopyCurrent(void);
/* A locale with the given identifier (copied); NULL for a NULL identifier, which is reported. */
ZEL_EXPORT ZelLocaleRef ZelLocaleCreate(ZelAllocatorRef allocator, ZelStringRef identifier);
/* The identifier (borrowed). Two locales are equal when their identifiers are. */
ZEL_EXPORT ZelStringRef ZelLocaleGetIdentifier(ZelLocaleRef locale);

ZEL_EXTERN_C_END

#endif

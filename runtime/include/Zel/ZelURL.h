/*
 * ZelURL.h: URLs, and reading and writing the resources of file URLs.
 *
 * A URL is its text, kept as given ("http://host/path?q=1", "file:///tmp/a%20b"). File URLs are
 * made from POSIX paths, whose bytes outside the unreserved characters and '/' are
 * percent-escaped; the path of a file URL is its text after "file://" with the escapes undone.
 * Only file URLs have resources here: reading or writing a URL of any other scheme fails with
 * kZelURLErrorUnknownScheme.
 */
#ifndef ZEL_URL_H
#define ZEL_URL_H

#include <Zel/ZelArray.h>
#include <Zel/ZelBase.h>
#include <Zel/ZelData.h>
#include <Zel/ZelDictionary.h>

ZEL_EXTERN_C_BEGIN

typedef const struct __ZelURL *ZelURLRef;

typedef enum { kZelURLPOSIXPathStyle = 0 } ZelURLPathStyle;

/* Error codes of the resource calls: 0 for success, negative for the kinds of failure. */
typedef enum {
    kZelURLErrorNone = 0,
    kZelURLErrorUnknown = -10,               /* an I/O error not named below, or no memory */
    kZelURLErrorUnknownScheme = -11,         /* not a file URL */
    kZelURLErrorResourceNotFound = -12,      /* no such file or folder (ENOENT, ENOTDIR) */
    kZelURLErrorResourceAccessViolation = -13, /* not permitted (EACCES, EPERM, EROFS) */
    kZelURLErrorImproperArguments = -15,     /* a missing argument, or a property of the wrong type */
    kZelURLErrorUnknownPropertyKey = -16     /* a desired property that files do not have */
} ZelURLError;

/* The properties of a file resource, as keys of the properties dictionary:
 * - kZelURLFileExists: a boolean, true when the file exists (reading a missing file still fails);
 * - kZelURLFileLength: the size in bytes, a number of type long long;
 * - kZelURLFileLastModificationTime: the modification time, a double number of absolute time;
 * - kZelURLFilePOSIXMode: the permission bits, a number of type int. It is the one property that
 *   writing takes: a written file is given this mode. */
ZEL_EXPORT extern const ZelStringRef kZelURLFileExists;
ZEL_EXPORT extern const ZelStringRef kZelURLFileLength;
ZEL_EXPORT extern const ZelStringRef kZelURLFileLastModificationTime;
ZEL_EXPORT extern const ZelStringRef kZelURLFilePOSIXMode;

ZEL_EXPORT ZelTypeID ZelURLGetTypeID(void);

/* A URL with the given text (copied), relative texts resolved against baseURL when it is given.
 * NULL for a NULL or empty text, text with a space or a control character, or no memory. */
ZEL_EXPORT ZelURLRef ZelURLCreateWithString(ZelAllocatorRef allocator, ZelStringRef urlString,
                                            ZelURLRef baseURL);
/* A file URL of a POSIX path. A relative path is taken from the current directory. A directory's
 * URL ends in '/'. NULL for a NULL or empty path. */
ZEL_EXPORT ZelURLRef ZelURLCreateWithFileSystemPath(ZelAllocatorRef allocator, ZelStringRef path,
                                                    ZelURLPathStyle pathStyle, bool isDirectory);
/* A URL of path within a directory URL: the directory's text, '/', then the escaped path. */
ZEL_EXPORT ZelURLRef ZelURLCreateCopyAppendingPathComponent(ZelAllocatorRef allocator, ZelURLRef url,
                                                            ZelStringRef pathComponent,
                                                            bool isDirectory);
/* The URL's text (borrowed). It is also the URL's description; URLs with equal texts are equal. */
ZEL_EXPORT ZelStringRef ZelURLGetString(ZelURLRef url);
/* The scheme in lower case ("file", "http"), or NULL when the text has none (caller releases). */
ZEL_EXPORT ZelStringRef ZelURLCopyScheme(ZelURLRef url);
/* The POSIX path of a file URL, escapes undone and without a trailing '/' (except for "/"); NULL
 * for another scheme or an escape that is not two hex digits. Caller releases. */
ZEL_EXPORT ZelStringRef ZelURLCopyFileSystemPath(ZelURLRef url, ZelURLPathStyle pathStyle);
/* The path of a file URL as a NUL-terminated C string in buffer; false when it does not fit or
 * the URL is no file URL. */
ZEL_EXPORT bool ZelURLGetFileSystemRepresentation(ZelURLRef url, char *buffer, ZelIndex maxBufLen);

/* Reads the resource of a file URL. With resourceData, stores a new immutable data object holding
 * the file's bytes. With properties, stores a new dictionary of the desired properties (all four
 * when desiredProperties is NULL). errorCode, when given, receives 0 or a ZelURLError. Returns
 * true on success; on failure nothing is stored through resourceData or properties. */
ZEL_EXPORT bool ZelURLCreateDataAndPropertiesFromResource(ZelAllocatorRef allocator, ZelURLRef url,
                                                          ZelDataRef *resourceData,
                                                          ZelDictionaryRef *properties,
                                                          ZelArrayRef desiredProperties,
                                                          int32_t *errorCode);
/* Writes data as the whole content of the file of a file URL, creating it (mode 0666 less the
 * umask) or truncating it; the file keeps its mode unless properties gives kZelURLFilePOSIXMode.
 * With NULL data only the properties are applied to an existing file. Returns true on success;
 * errorCode, when given, receives 0 or a ZelURLError. */
ZEL_EXPORT bool ZelURLWriteDataAndPropertiesToResource(ZelURLRef url, ZelDataRef data,
                                                       ZelDictionaryRef properties,
                                                       int32_t *errorCode);

ZEL_EXTERN_C_END

#endif

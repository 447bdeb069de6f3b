/*
 * KovFileSetReadStream.h: a read stream over the contents of a list of files.
 *
 * The stream's bytes are the files' contents one after the other, in list order. Each file is
 * opened when the reader reaches it, optionally under a shared flock, and mapped read-only, so
 * ZelReadStreamGetBuffer hands out bytes without copying them. A read never crosses from one file
 * into the next. A file that cannot be opened, locked or mapped (an empty file, a path longer than
 * 1023 bytes in UTF-8, a file of 2 GiB or more) costs one call that gives no bytes; the call after
 * it goes on with the next file. Each file's size is taken once it is open and locked: bytes
 * appended after that are not read. Open, status, errors, client and scheduling are the runtime's
 * generic stream operations, and so are properties other than the one below.
 */
#ifndef KOV_FILE_SET_READ_STREAM_H
#define KOV_FILE_SET_READ_STREAM_H

#include <KovBase.h>

ZEL_EXTERN_C_BEGIN

/*
 * Property key (read-only): a ZelNumber (long long) of the bytes of the current file that are
 * still to be read; 0 before the first file and between two files, -1 once no file is left.
 * Since no read crosses from one file into the next, a reader that counts the bytes it takes
 * knows where each file ends: it asks once at the start of each file. A read that gives 0 bytes
 * while this is 0 was a file that could not be read, and the next read goes on with the next file.
 */
KOV_EXPORT extern const ZelStringRef kKovFileSetReadStreamPropertyBytesLeftInFile;

/* A new, unopened read stream (the caller's) over the files of filePaths, an array of path
 * strings that is copied. With lockFiles each file is read under a shared flock, which waits
 * while another process holds an exclusive lock on it. NULL when the stream cannot be made. */
KOV_EXPORT ZelReadStreamRef KovFileSetReadStreamCreate(ZelAllocatorRef allocator,
                                                       ZelArrayRef filePaths, bool lockFiles);
/* Nothing to set up: returns true. */
KOV_EXPORT bool _KovFileSetReadStreamInitializeModule(void);

ZEL_EXTERN_C_END

#endif

/*
 * KovTarnRecording.h: recordings of bus traffic.
 *
 * A recording is a sequence of records, each opened by a 14-byte record header (sync byte 0xA5,
 * type, the record length twice, a time stamp): header set, channel and header records.
 * docs/formats.md draws them (Recording).
 */
#ifndef KOV_TARN_RECORDING_H
#define KOV_TARN_RECORDING_H

#include <KovBase.h>
#include <KovTarnHeaderSet.h>

ZEL_EXTERN_C_BEGIN

enum {
    kKovTarnRecordSync = 0xA5,
    kKovTarnRecordTypeHeaderSet = 0x44,
    kKovTarnRecordTypeHeader = 0x66,
    kKovTarnRecordTypeChannel = 0x77,
    kKovTarnRecordHeaderLength = 14
};

/* Writes time as whole milliseconds since 1970 into the 8 bytes at bytes. Times between two
 * milliseconds round down; a time read from a record writes back the same milliseconds. */
KOV_EXPORT void _KovTarnRecordingSetAbsoluteTimeInRecordHeader(uint8_t *bytes, double time);
/* Reads the 8-byte time stamp at bytes as Zel absolute time; stamps at or before the absolute
 * time origin come back as seconds since 1970. */
KOV_EXPORT double _KovTarnRecordingGetAbsoluteTimeFromRecordHeader(const uint8_t *bytes);
/* The record length that the record header in the first length bytes of bytes gives, or 0 when
 * they hold no valid record header: fewer than 14 bytes, no sync byte, a type whose two nibbles
 * differ, length copies that differ, or a length below the record header's own. */
KOV_EXPORT ZelIndex KovTarnRecordingCheckRecordHeader(const uint8_t *bytes, ZelIndex length);

/*
 * The reader: header sets back from recorded data, one per call. Each header set record opens a
 * set that holds the header records up to the next header set record or the end of the data,
 * each on the channel of the last channel record before it in the set (0 if none). A header set
 * record is known by its record header alone: what its length adds is skipped unread, and data
 * that end inside it still give its set (empty). Bytes that do not form a valid record header are
 * skipped byte by byte; records of other types, header records of unknown versions and records
 * shorter than their type's fixed size are skipped.
 *
 * Files: over a stream that tells what is left of its current file (a file set stream, see
 * kKovFileSetReadStreamPropertyBytesLeftInFile), the end of each file also ends the record and
 * the set in progress, and files that cannot be read are passed over. A file cut inside a record
 * then loses only the rest of that record: the files read exactly as each would alone, and no
 * set mixes the headers of two files. Over any other stream the data are one sequence of records.
 *
 * All readers share one module-wide record buffer: use them from one thread.
 */
typedef const struct __KovTarnRecording *KovTarnRecordingRef;

KOV_EXPORT ZelTypeID KovTarnRecordingGetTypeID(void);
/* Creates the shared record buffer (a reader also makes it on first use); returns true. */
KOV_EXPORT bool _KovTarnRecordingInitializeModule(void);
/* A new reader (the caller's) over readStream, which it retains but neither opens nor closes:
 * the caller opens it. The sets it returns, and their headers, are made with allocator. NULL
 * when readStream is not a read stream or memory runs out. */
KOV_EXPORT KovTarnRecordingRef KovTarnRecordingCreate(ZelAllocatorRef allocator,
                                                      ZelReadStreamRef readStream);
/* The next header set (the caller's), or NULL when the data hold no further header set record
 * or memory runs out: never a set with headers left out. A read that gives no bytes ends the
 * call: the set read so far is returned. */
KOV_EXPORT KovTarnHeaderSetRef
KovTarnRecordingCreateHeaderSetFromReadData(KovTarnRecordingRef recording);
/* Reads the rest of the current record after its record header into buffer, which then holds
 * the whole record: its length, or 0 or less when the data end or fail first. */
KOV_EXPORT ZelIndex __KovTarnRecordingReadRecordPayload(KovTarnRecordingRef recording,
                                                        ZelMutableDataRef buffer);

ZEL_EXTERN_C_END

#endif

/*
 * KovTarnSpecification.h: what the bus's packets mean.
 *
 * A specification file names the devices on the bus (by address, with masks, in three
 * languages), the packets they send (by destination, source and command), the fields of each
 * packet (built from byte parts of the frame data) and the units of the fields. The library
 * loads one file per process, the master specification, and keeps it for the life of the
 * process; field values are converted and written with the master's units.
 *
 * Where the master comes from, first that loads wins:
 *   1. the file named by the environment variable RIVARUDAZO_SPECIFICATION, when it is set and
 *      not empty (read with secure_getenv at the first KovTarnSpecificationCreate: a set-user-id
 *      or set-group-id process, or one with file capabilities, ignores it);
 *   2. "/data/usr/share/rivarudazo/tarn_specification.tsf";
 *   3. "/usr/share/rivarudazo/tarn_specification.tsf".
 * A process may instead name the file itself with KovTarnSpecificationCreateMasterWithFile before
 * anything asks for the master.
 *
 * File layout (little-endian; offsets from the start of the file; tables may lie anywhere):
 *
 *   file header, 16 bytes at 0         table of contents, 44 bytes
 *   0  u16 CRC-16 of bytes 4..end      0  u32 (not read)
 *   2  u16 copy of the CRC             4  u32 string count        8  u32 string table offset
 *   4  u32 file length                 12 u32 localized count     16 u32 localized table offset
 *   8  u32 version, 1                  20 u32 unit count          24 u32 unit table offset
 *   12 u32 table of contents offset    28 u32 device count        32 u32 device table offset
 *                                      36 u32 packet count        40 u32 packet table offset
 *
 *   string       4 bytes: u32 offset of NUL-terminated UTF-8 text (bytes that are not UTF-8
 *                         load as U+FFFD, one for each maximal invalid subsequence)
 *   localized   12 bytes: u32 string index of the default, "de" and "fr" texts
 *   unit        16 bytes: i32 unit, i32 family, u32 code string, u32 text string
 *   device      12 bytes: u16 self address, u16 self mask, u16 peer address, u16 peer mask,
 *                         u32 localized name
 *   packet      20 bytes: u16 destination, u16 destination mask, u16 source, u16 source mask,
 *                         u16 command, 2 bytes not read, u32 field count, u32 field table offset
 *   field       28 bytes: u32 id string, u32 localized name, i32 unit, i32 precision, i32 type,
 *                         u32 part count, u32 part table offset
 *   part        16 bytes: u32 byte offset, u8 shift, u8 mask (0xFF none), u8 signed, 1 byte not
 *                         read, i64 factor
 *
 * Addresses match under a mask when (address XOR entry) AND mask is 0.
 */
#ifndef KOV_TARN_SPECIFICATION_H
#define KOV_TARN_SPECIFICATION_H

#include <KovBase.h>
#include <KovTarnHeader.h>
#include <Zel/ZelLocale.h>

ZEL_EXTERN_C_BEGIN

typedef const struct __KovTarnSpecification *KovTarnSpecificationRef;
typedef const struct __KovTarnUnitSpecification *KovTarnUnitSpecificationRef;
typedef const struct __KovTarnDeviceSpecification *KovTarnDeviceSpecificationRef;
typedef const struct __KovTarnPacketSpecification *KovTarnPacketSpecificationRef;
typedef const struct __KovTarnPacketFieldSpecification *KovTarnPacketFieldSpecificationRef;
typedef const struct __KovTarnPacketFieldPartSpecification *KovTarnPacketFieldPartSpecificationRef;
typedef const struct __KovTarnLocalizedString *KovTarnLocalizedStringRef;

/* The layout's fixed sizes in bytes, and the one version it has. */
enum {
    kKovTarnSpecificationFileHeaderSize = 16,
    kKovTarnSpecificationTableOfContentsSize = 44,
    kKovTarnSpecificationStringEntrySize = 4,
    kKovTarnSpecificationLocalizedStringEntrySize = 12,
    kKovTarnSpecificationUnitEntrySize = 16,
    kKovTarnSpecificationDeviceEntrySize = 12,
    kKovTarnSpecificationPacketEntrySize = 20,
    kKovTarnSpecificationFieldEntrySize = 28,
    kKovTarnSpecificationPartEntrySize = 16,
    kKovTarnSpecificationFileVersion = 1
};

/* As a unit argument: the unit of the field itself. */
enum { kKovTarnUnitDefault = -1024 };

/* Field types; any other type is a number with precision decimals. */
enum {
    kKovTarnFieldTypeTimeOfDay = 3, /* minutes, written H:MM */
    kKovTarnFieldTypeWeekTime = 4,  /* minutes, written HH:mm in the default zone */
    kKovTarnFieldTypeDateTime = 5   /* seconds of absolute time, written yyyy-MM-dd HH:mm:ss */
};

/* A client field's own value of the frame data bytes. */
typedef double (*KovTarnPacketFieldRawValueCallBack)(KovTarnPacketFieldSpecificationRef field,
                                                     const uint8_t *bytes, int32_t length);
/* A client field's own text of value in unit (kKovTarnUnitDefault: the field's). */
typedef void (*KovTarnPacketFieldTextValueCallBack)(KovTarnPacketFieldSpecificationRef field,
                                                    ZelMutableStringRef string, double value,
                                                    int32_t unit);

KOV_EXPORT ZelTypeID KovTarnSpecificationGetTypeID(void);
KOV_EXPORT ZelTypeID KovTarnUnitSpecificationGetTypeID(void);
KOV_EXPORT ZelTypeID KovTarnDeviceSpecificationGetTypeID(void);
KOV_EXPORT ZelTypeID KovTarnPacketSpecificationGetTypeID(void);
KOV_EXPORT ZelTypeID KovTarnPacketFieldSpecificationGetTypeID(void);
KOV_EXPORT ZelTypeID KovTarnPacketFieldPartSpecificationGetTypeID(void);
KOV_EXPORT ZelTypeID KovTarnLocalizedStringGetTypeID(void);

/* ---- Loading ------------------------------------------------------------------------------ */

/* The master specification with one more reference (the caller releases it), loaded first when
 * there is none yet; NULL when no file loads (a later call tries again). The allocator serves
 * only the load. The master itself is never finalized. */
KOV_EXPORT KovTarnSpecificationRef KovTarnSpecificationCreate(ZelAllocatorRef allocator);
/* Loads path and makes it the master; returns the master with one more reference. NULL when a
 * master exists already (the file is then not read) or when the file does not load. */
KOV_EXPORT KovTarnSpecificationRef
KovTarnSpecificationCreateMasterWithFile(ZelAllocatorRef allocator, const char *path);
/* Loads one file into a new specification that is not the master; NULL when the file cannot be
 * read or does not follow the layout: a table or string index outside the file or its table, a
 * field precision above 99 (KovTarnSpecificationCreateWithFileAndReport says which). Text that is
 * not UTF-8 does not refuse the file: each maximal invalid subsequence of its bytes loads as one
 * U+FFFD. */
KOV_EXPORT KovTarnSpecificationRef KovTarnSpecificationCreateWithFile(ZelAllocatorRef allocator,
                                                                      const char *path);
/* The same from bytes in memory (the layout's file length is the length of data). */
KOV_EXPORT KovTarnSpecificationRef KovTarnSpecificationCreateWithData(ZelAllocatorRef allocator,
                                                                      ZelDataRef data);

/* Why a file does not load: the first rule it breaks, in the order the loader reads it. value,
 * limit and the other members are those of KovTarnSpecificationLoadReport. */
typedef enum KovTarnSpecificationFault {
    /* It loaded. */
    kKovTarnSpecificationFaultNone = 0,
    /* open failed; error is its errno. */
    kKovTarnSpecificationFaultCannotOpen,
    /* The shared flock failed; error is its errno. */
    kKovTarnSpecificationFaultCannotLock,
    /* fstat or read failed, or the file is longer than a length field can say (error EFBIG). */
    kKovTarnSpecificationFaultCannotRead,
    /* The file's length (value) is below the file header's 16 bytes (limit). */
    kKovTarnSpecificationFaultTooShort,
    /* The length field at 4 (value) is not the file's length (limit). */
    kKovTarnSpecificationFaultLengthMismatch,
    /* The CRC copy at 2 (value) is not the CRC at 0 (limit). */
    kKovTarnSpecificationFaultCrcCopiesDiffer,
    /* The CRC at 0 (value) is not the CRC of bytes 4 to the end (limit). */
    kKovTarnSpecificationFaultCrcMismatch,
    /* The version at 8 (value) is not 1 (limit). */
    kKovTarnSpecificationFaultBadVersion,
    /* The table of contents, at the offset given at 12 (value), does not end within limit. */
    kKovTarnSpecificationFaultTableOfContentsOutside,
    /* table (at tableOffset, count entries) does not end within the file's length (limit). */
    kKovTarnSpecificationFaultTableOutside,
    /* An entry of table names a string (value) not below the string count (limit). */
    kKovTarnSpecificationFaultStringIndexOutside,
    /* An entry of table names a localized string (value) not below their count (limit). */
    kKovTarnSpecificationFaultLocalizedIndexOutside,
    /* A field's precision (value) is above 99 (limit). */
    kKovTarnSpecificationFaultPrecisionTooLarge,
    /* An allocation failed; the file itself may be right. */
    kKovTarnSpecificationFaultNoMemory
} KovTarnSpecificationFault;

/* The tables of the file, to say where a fault lies. */
typedef enum KovTarnSpecificationTable {
    kKovTarnSpecificationTableNone = 0, /* the fault lies in no table */
    kKovTarnSpecificationTableStrings,
    kKovTarnSpecificationTableLocalizedStrings,
    kKovTarnSpecificationTableUnits,
    kKovTarnSpecificationTableDevices,
    kKovTarnSpecificationTablePackets,
    kKovTarnSpecificationTableFields, /* of the packet at index packet */
    kKovTarnSpecificationTableParts   /* of the field at index field of that packet */
} KovTarnSpecificationTable;

/*
 * What a load found. Members that a fault does not use are 0.
 *   offset         where in the file the value at fault lies: the header field; for
 *                  TableOutside the word that holds the table's count (its offset follows);
 *                  for the index and precision faults the word in the entry
 *   value, limit   what was found and what it had to equal or stay below, as each fault says;
 *                  for TableOutside value is the table's offset
 *   table          TableOutside: the table that does not fit; the index and precision faults:
 *                  the table whose entry holds the value
 *   tableOffset, count  that table's offset and number of entries
 *   entry          the index of the entry in that table
 *   packet, field  for field and part tables: the packet whose field table it is, and for part
 *                  tables the field (its index in that packet) whose part table it is
 *   error          the errno of CannotOpen, CannotLock and CannotRead
 */
typedef struct KovTarnSpecificationLoadReport {
    KovTarnSpecificationFault fault;
    int error;
    uint32_t offset;
    uint32_t value;
    uint32_t limit;
    KovTarnSpecificationTable table;
    uint32_t tableOffset;
    uint32_t count;
    uint32_t entry;
    uint32_t packet;
    uint32_t field;
} KovTarnSpecificationLoadReport;

/* KovTarnSpecificationCreateWithFile that also says why: report (may be NULL) receives the fault
 * on NULL, and kKovTarnSpecificationFaultNone with the specification. Nothing is logged. */
KOV_EXPORT KovTarnSpecificationRef KovTarnSpecificationCreateWithFileAndReport(
    ZelAllocatorRef allocator, const char *path, KovTarnSpecificationLoadReport *report);
/* KovTarnSpecificationCreateWithData that also says why, as the function above. */
KOV_EXPORT KovTarnSpecificationRef KovTarnSpecificationCreateWithDataAndReport(
    ZelAllocatorRef allocator, ZelDataRef data, KovTarnSpecificationLoadReport *report);

/* ---- Lookups (results borrowed from the specification) ------------------------------------ */

/* The device at selfAddress talking to peerAddress: the first entry in file order that matches,
 * cached per address; a mask entry yields a device of its own whose name carries the address's
 * low four bits. NULL when none matches. */
KOV_EXPORT KovTarnDeviceSpecificationRef KovTarnSpecificationGetDeviceSpecification(
    KovTarnSpecificationRef specification, uint16_t selfAddress, uint16_t peerAddress);
/* The packet from source to destination with command: first match in file order, cached. */
KOV_EXPORT KovTarnPacketSpecificationRef KovTarnSpecificationGetPacketSpecification(
    KovTarnSpecificationRef specification, uint16_t destination, uint16_t source, uint16_t command);
/* The unit's family, or -1. */
KOV_EXPORT int32_t KovTarnSpecificationGetUnitFamilyByUnit(KovTarnSpecificationRef specification,
                                                           int32_t unit);
/* The unit's text (written after a value) or code, or NULL. */
KOV_EXPORT ZelStringRef KovTarnSpecificationGetUnitText(KovTarnSpecificationRef specification,
                                                        int32_t unit);
KOV_EXPORT ZelStringRef KovTarnSpecificationGetUnitCode(KovTarnSpecificationRef specification,
                                                        int32_t unit);
/* The number of the first unit whose code equals unitCode, or -1. */
KOV_EXPORT int32_t KovTarnSpecificationGetUnitByUnitCode(KovTarnSpecificationRef specification,
                                                         ZelStringRef unitCode);

/* The tables in file order (borrowed arrays), for tools that show a whole specification. */
KOV_EXPORT ZelArrayRef KovTarnSpecificationGetUnits(KovTarnSpecificationRef specification);
KOV_EXPORT ZelArrayRef KovTarnSpecificationGetDevices(KovTarnSpecificationRef specification);
KOV_EXPORT ZelArrayRef KovTarnSpecificationGetPackets(KovTarnSpecificationRef specification);

/* ---- Units -------------------------------------------------------------------------------- */

KOV_EXPORT int32_t KovTarnUnitSpecificationGetUnit(KovTarnUnitSpecificationRef unit);
KOV_EXPORT int32_t KovTarnUnitSpecificationGetUnitFamily(KovTarnUnitSpecificationRef unit);
KOV_EXPORT ZelStringRef KovTarnUnitSpecificationGetUnitCode(KovTarnUnitSpecificationRef unit);
KOV_EXPORT ZelStringRef KovTarnUnitSpecificationGetUnitText(KovTarnUnitSpecificationRef unit);

/* ---- Localized strings -------------------------------------------------------------------- */

/* A new localized string holding copies of the three texts (each may be NULL). */
KOV_EXPORT KovTarnLocalizedStringRef KovTarnLocalizedStringCreate(ZelAllocatorRef allocator,
                                                                  ZelStringRef defaultText,
                                                                  ZelStringRef deText,
                                                                  ZelStringRef frText);
/* The text for locale (borrowed): for identifier "de" or "fr" that language's text when there is
 * one, else the default text, else the German one. NULL when it has none of them. */
KOV_EXPORT ZelStringRef KovTarnLocalizedStringGetStringByLocale(KovTarnLocalizedStringRef string,
                                                                ZelLocaleRef locale);
KOV_EXPORT ZelStringRef KovTarnLocalizedStringGetDefaultText(KovTarnLocalizedStringRef string);
KOV_EXPORT ZelStringRef KovTarnLocalizedStringGetDeText(KovTarnLocalizedStringRef string);
KOV_EXPORT ZelStringRef KovTarnLocalizedStringGetFrText(KovTarnLocalizedStringRef string);

/* ---- Devices ------------------------------------------------------------------------------ */

/* A new device that matches no address of its own: addresses 0, masks 0xFFFF. name retained. */
KOV_EXPORT KovTarnDeviceSpecificationRef
KovTarnDeviceSpecificationCreate(ZelAllocatorRef allocator, KovTarnLocalizedStringRef name);
/* The device's name for locale (borrowed); selfAddress must be the one it was looked up with. */
KOV_EXPORT ZelStringRef KovTarnDeviceSpecificationGetName(KovTarnDeviceSpecificationRef device,
                                                          uint16_t selfAddress,
                                                          ZelLocaleRef locale);
KOV_EXPORT KovTarnLocalizedStringRef
KovTarnDeviceSpecificationGetLocalizedName(KovTarnDeviceSpecificationRef device);
KOV_EXPORT uint16_t KovTarnDeviceSpecificationGetSelfAddress(KovTarnDeviceSpecificationRef device);
KOV_EXPORT uint16_t KovTarnDeviceSpecificationGetSelfMask(KovTarnDeviceSpecificationRef device);
KOV_EXPORT uint16_t KovTarnDeviceSpecificationGetPeerAddress(KovTarnDeviceSpecificationRef device);
KOV_EXPORT uint16_t KovTarnDeviceSpecificationGetPeerMask(KovTarnDeviceSpecificationRef device);

/* ---- Packets ------------------------------------------------------------------------------ */

/* A new packet over a new list of count fields (each retained); addresses 0, masks 0xFFFF,
 * command 0. */
KOV_EXPORT KovTarnPacketSpecificationRef KovTarnPacketSpecificationCreate(
    ZelAllocatorRef allocator, ZelIndex count, const KovTarnPacketFieldSpecificationRef *fields);
/* A new packet over a copy of the list fields (a ZelArray of field specifications). */
KOV_EXPORT KovTarnPacketSpecificationRef
KovTarnPacketSpecificationCreateFilteredCopy(ZelAllocatorRef allocator, ZelArrayRef fields);
/* The fields in file order (borrowed). */
KOV_EXPORT ZelArrayRef
KovTarnPacketSpecificationGetFieldSpecifications(KovTarnPacketSpecificationRef packet);
KOV_EXPORT uint16_t
KovTarnPacketSpecificationGetDestinationAddress(KovTarnPacketSpecificationRef packet);
KOV_EXPORT uint16_t
KovTarnPacketSpecificationGetDestinationMask(KovTarnPacketSpecificationRef packet);
KOV_EXPORT uint16_t
KovTarnPacketSpecificationGetSourceAddress(KovTarnPacketSpecificationRef packet);
KOV_EXPORT uint16_t KovTarnPacketSpecificationGetSourceMask(KovTarnPacketSpecificationRef packet);
KOV_EXPORT uint16_t KovTarnPacketSpecificationGetCommand(KovTarnPacketSpecificationRef packet);

/* ---- Fields ------------------------------------------------------------------------------- */

/* A new client field: its value and text come from the call-backs (either may be NULL). fieldId
 * is copied, name retained; precision -1. */
KOV_EXPORT KovTarnPacketFieldSpecificationRef KovTarnPacketFieldSpecificationCreate(
    ZelAllocatorRef allocator, ZelStringRef fieldId, KovTarnLocalizedStringRef name, int32_t unit,
    int32_t type, KovTarnPacketFieldRawValueCallBack rawValueCallBack,
    KovTarnPacketFieldTextValueCallBack textValueCallBack);
/* A new field derived from base: base's value converted into unit (kKovTarnUnitDefault: base's
 * unit); conversion 1 reads base's value as a Pt1000 resistance; a negative precision writes the
 * text with base's. name stands for all three languages. */
KOV_EXPORT KovTarnPacketFieldSpecificationRef KovTarnPacketFieldSpecificationCreateFilteredCopy(
    ZelAllocatorRef allocator, KovTarnPacketFieldSpecificationRef base, ZelStringRef name,
    int32_t conversion, int32_t unit, int32_t precision);
KOV_EXPORT ZelStringRef
KovTarnPacketFieldSpecificationGetFieldId(KovTarnPacketFieldSpecificationRef field);
/* The name for locale (borrowed), as KovTarnLocalizedStringGetStringByLocale gives it. */
KOV_EXPORT ZelStringRef KovTarnPacketFieldSpecificationGetName(
    KovTarnPacketFieldSpecificationRef field, ZelLocaleRef locale);
KOV_EXPORT KovTarnLocalizedStringRef
KovTarnPacketFieldSpecificationGetLocalizedName(KovTarnPacketFieldSpecificationRef field);
KOV_EXPORT int32_t KovTarnPacketFieldSpecificationGetUnit(KovTarnPacketFieldSpecificationRef field);
KOV_EXPORT int32_t KovTarnPacketFieldSpecificationGetType(KovTarnPacketFieldSpecificationRef field);
KOV_EXPORT int32_t
KovTarnPacketFieldSpecificationGetPrecision(KovTarnPacketFieldSpecificationRef field);
KOV_EXPORT int32_t
KovTarnPacketFieldSpecificationGetConversion(KovTarnPacketFieldSpecificationRef field);
/* The field a derived field was made from (borrowed), or NULL. */
KOV_EXPORT KovTarnPacketFieldSpecificationRef
KovTarnPacketFieldSpecificationGetBaseField(KovTarnPacketFieldSpecificationRef field);
/* The byte parts of a loaded field (borrowed), or NULL for client and derived fields. */
KOV_EXPORT ZelArrayRef
KovTarnPacketFieldSpecificationGetPartSpecifications(KovTarnPacketFieldSpecificationRef field);

/* The field's value in frame data bytes[0..length): a loaded field sums its parts and scales by
 * its precision, a client field asks its call-back, a derived field converts its base's value.
 * Bytes at or past length add nothing. Sentinels: 888.8 / -888.8 (temperature out of range or not
 * convertible), -1.0 (a unit its family does not know), 0.0 (nothing to compute from). */
KOV_EXPORT double
KovTarnPacketFieldSpecificationGetRawValue(KovTarnPacketFieldSpecificationRef field,
                                           const uint8_t *bytes, int32_t length);
/* value itself. */
KOV_EXPORT double
KovTarnPacketFieldSpecificationConvertRawValueToDouble(KovTarnPacketFieldSpecificationRef field,
                                                       double value);
/* Appends value as "%f" does. */
KOV_EXPORT void
KovTarnPacketFieldSpecificationAppendRawValue(KovTarnPacketFieldSpecificationRef field,
                                              ZelMutableStringRef string, double value);
/* Appends the text of value: by the field's type and precision, followed directly by the text of
 * unit (kKovTarnUnitDefault: the field's) from the master specification. The value is not
 * converted here. */
KOV_EXPORT void
KovTarnPacketFieldSpecificationAppendTextValueFromRawValue(KovTarnPacketFieldSpecificationRef field,
                                                           ZelMutableStringRef string, double value,
                                                           int32_t unit);

/* ---- Parts -------------------------------------------------------------------------------- */

KOV_EXPORT uint32_t
KovTarnPacketFieldPartSpecificationGetByteOffset(KovTarnPacketFieldPartSpecificationRef part);
KOV_EXPORT uint8_t
KovTarnPacketFieldPartSpecificationGetBitShift(KovTarnPacketFieldPartSpecificationRef part);
KOV_EXPORT uint8_t
KovTarnPacketFieldPartSpecificationGetMask(KovTarnPacketFieldPartSpecificationRef part);
KOV_EXPORT bool
KovTarnPacketFieldPartSpecificationIsSigned(KovTarnPacketFieldPartSpecificationRef part);
KOV_EXPORT int64_t
KovTarnPacketFieldPartSpecificationGetFactor(KovTarnPacketFieldPartSpecificationRef part);

/* ---- Descriptions ------------------------------------------------------------------------- */

/* "Tarn <channel>: <source name>", then " => <destination name>" unless the destination is
 * 0x0010; an unknown device is written "Device 0x%04X". A new mutable string. */
KOV_EXPORT ZelMutableStringRef KovTarnSpecificationCopyPacketDescription(
    ZelAllocatorRef allocator, KovTarnSpecificationRef specification, int16_t channel,
    uint16_t destination, uint16_t source, uint16_t command, ZelLocaleRef locale);
/* The packet description of header's channel, addresses and command. A new string. */
KOV_EXPORT ZelStringRef KovTarnSpecificationCopyHeaderDescription(
    KovTarnSpecificationRef specification, KovTarnHeaderRef header, ZelLocaleRef locale);
/* The constant string "Tarn". */
KOV_EXPORT ZelStringRef KovTarnSpecificationGetTarnName(void);

/* Module state: the date formatters of week times and dates. Called by KovInitialize. */
KOV_EXPORT bool _KovTarnSpecificationInitializeModule(void);

ZEL_EXTERN_C_END

#endif

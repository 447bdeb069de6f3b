/*
 * ZelData_KovInternal.h: the CRC-16 over bytes in memory, for the library's own paths that have
 * no data object to hand.
 */
#ifndef ZEL_DATA_KOV_INTERNAL_H
#define ZEL_DATA_KOV_INTERNAL_H

#include <Zel/Zel.h>

#include <cstdint>

namespace kov {

/* The CRC register after feeding it count bytes (none for 0 or less), as ZelCrc16CalcByte would
 * one by one. */
uint16_t crc16Update(uint16_t crc, const uint8_t *bytes, ZelIndex count);

} // namespace kov

#endif

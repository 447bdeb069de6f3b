/*
 * ReferenceCrc.h: the bus CRC one bit at a time, straight from the polynomial (reflected 0x8408,
 * start 0xFFFF, result inverted). A reference that the library's table code must agree with,
 * shared by the tests and the fuzz targets.
 */
#ifndef RIVA_REFERENCE_CRC_H
#define RIVA_REFERENCE_CRC_H

#include <cstddef>
#include <cstdint>

inline uint16_t bitwiseCrc(const uint8_t *bytes, size_t count) {
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < count; i++) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; bit++)
            crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0x8408 : crc >> 1);
    }
    return static_cast<uint16_t>(~crc);
}

#endif

/*
 * Links the installed libraries through their CMake package or pkg-config and prints a live
 * frame and a CRC, which the check compares with what they must be.
 */
#include <RivArudazo.h>

#include <stdio.h>

int main(void) {
    KovInitialize();

    KovTarnPacketRef packet = KovTarnPacketCreate(NULL);
    KovTarnHeaderSetDestinationAddress(packet, 0x0010);
    KovTarnHeaderSetSourceAddress(packet, 0x7E11);
    KovTarnHeaderSetCommand(packet, 0x0100);
    KovTarnPacketSetFrameCount(packet, 1);
    ZelMutableDataRef frame = KovTarnHeaderCreateLiveRepresentation(NULL, packet);
    if (!frame) return 1;
    printf("frame");
    for (ZelIndex i = 0; i < ZelDataGetLength(frame); i++)
        printf(" %02X", ZelDataGetBytePtr(frame)[i]);
    printf("\n");

    uint16_t crc = ZelCrc16Start();
    for (const char *c = "123456789"; *c; c++)
        crc = ZelCrc16CalcByte(crc, (uint8_t)*c);
    printf("crc16 %04X\n", ZelCrc16End(crc));

    ZelRelease(frame);
    ZelRelease(packet);
    return 0;
}

/*
 * A short tour of libRivArudazo: a packet and a datagram become bus frames and records and come
 * back, and the data utilities show their work on the bytes.
 */
#include <RivArudazo.h>

#include <stdio.h>

static void printString(const char *label, ZelStringRef string) {
    char buffer[1024];
    if (string && ZelStringGetCString(string, buffer, sizeof buffer, kZelStringEncodingUTF8))
        printf("%-18s %s\n", label, buffer);
}

static void printData(const char *label, ZelDataRef data) {
    ZelStringRef hex = ZelDataCreateHexString(data);
    printString(label, hex);
    if (hex) ZelRelease(hex);
}

static void printDescription(const char *label, ZelTypeRef object) {
    ZelStringRef description = ZelCopyDescription(object);
    printString(label, description);
    if (description) ZelRelease(description);
}

int main(void) {
    KovInitialize();

    KovTarnPacketRef packet = KovTarnPacketCreate(NULL);
    KovTarnDatagramRef datagram = KovTarnDatagramCreate(NULL);
    if (!packet || !datagram) return 1;
    const uint8_t measurements[8] = {0x12, 0x34, 0x80, 0x01, 0xFF, 0x00, 0x7F, 0xC0};
    ZelDataRef frames = ZelDataCreate(NULL, measurements, sizeof measurements);
    KovTarnHeaderSetDestinationAddress(packet, 0x0010);
    KovTarnHeaderSetSourceAddress(packet, 0x7E15);
    KovTarnHeaderSetCommand(packet, 0x0100);
    KovTarnPacketSetFrameCount(packet, 2);
    KovTarnPacketSetFrameData(packet, frames);
    KovTarnHeaderSetDestinationAddress(datagram, 0x0015);
    KovTarnHeaderSetSourceAddress(datagram, 0x0010);
    KovTarnHeaderSetCommand(datagram, 0x0300);
    KovTarnDatagramSetValueId(datagram, 0x1234);
    KovTarnDatagramSetValue(datagram, -1);

    printDescription("packet", packet);
    ZelMutableDataRef live = KovTarnHeaderCreateLiveRepresentation(NULL, packet);
    printData("  live frame", live);
    ZelMutableDataRef record = KovTarnHeaderCreateRecordedRepresentation(NULL, packet);
    printData("  header record", record);
    KovTarnHeaderRef received = KovTarnHeaderCreateFromLiveRepresentation(NULL, live);
    printDescription("  received", received);

    printDescription("datagram", datagram);
    ZelMutableDataRef datagramLive = KovTarnHeaderCreateLiveRepresentation(NULL, datagram);
    printData("  live frame", datagramLive);

    ZelMutableSetRef latest = ZelSetCreateMutable(NULL, 0, &kKovTarnHeaderSetCallBacks);
    ZelSetSetValue(latest, packet);
    ZelSetSetValue(latest, datagram);
    KovTarnHeaderSetRef snapshot =
        KovTarnHeaderSetCreate(NULL, ZelAbsoluteTimeGetCurrent(), latest);
    ZelMutableDataRef recording = KovTarnHeaderSetCreateRecordedRepresentation(NULL, snapshot);
    ZelStringRef dump = ZelDataCreateHexDumpString(recording);
    char dumpText[4096];
    if (dump && ZelStringGetCString(dump, dumpText, sizeof dumpText, kZelStringEncodingUTF8))
        printf("header set as records:\n%s\n", dumpText);

    ZelStringRef base64 = ZelDataCreateBase64String(recording);
    printString("Base64", base64);
    printf("%-18s 0x%04X\n", "CRC-16/X-25",
           ZelDataCalcCrc16(recording, ZelRangeMake(0, ZelDataGetLength(recording))));
    ZelDataRef digest = ZelDataCreateSHA256Hash(NULL, recording);
    printData("SHA-256", digest);

    ZelRelease(digest);
    ZelRelease(base64);
    ZelRelease(dump);
    ZelRelease(recording);
    ZelRelease(snapshot);
    ZelRelease(latest);
    ZelRelease(datagramLive);
    ZelRelease(received);
    ZelRelease(record);
    ZelRelease(live);
    ZelRelease(frames);
    ZelRelease(datagram);
    ZelRelease(packet);
    return 0;
}

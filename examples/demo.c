/*
 * A short tour of libRivArudazo: a packet and a datagram become bus frames and records and come
 * back, and the data utilities show their work on the bytes.
 */
#include <RivArudazo.h>

#include <stdio.h>
#include <time.h>

/* Prints nothing when the string is null or when ZelStringGetCString returns false, so a
   conversion that fails leaves no line at all instead of a partial one. */
static void printString(const char *label, ZelStringRef string) {
    char buffer[1024];
    if (string && ZelStringGetCString(string, buffer, sizeof buffer, kZelStringEncodingUTF8))
        printf("%-18s %s\n", label, buffer);
}

/* The hex string is created here, so it is released here; printString only reads it. */
static void printData(const char *label, ZelDataRef data) {
    ZelStringRef hex = ZelDataCreateHexString(data);
    printString(label, hex);
    if (hex) ZelRelease(hex);
}

/* A time as ISO 8601 in UTC, to the millisecond. */
static void isoTime(double absoluteTime, char *text, size_t size) {
    /* Adding the interval shifts the library's absolute time onto the Unix epoch that gmtime
       expects. */
    const double unixTime = absoluteTime + kZelAbsoluteTimeIntervalSince1970;
    /* The cast truncates to whole seconds, and the fraction left over becomes the milliseconds:
       100.2567 gives 100 seconds and 256 milliseconds. */
    const time_t seconds = (time_t)unixTime;
    const struct tm *utc = gmtime(&seconds);
    /* The clock stays "?" when gmtime returns null, so the text is still formatted. */
    char clock[32] = "?";
    if (utc) strftime(clock, sizeof clock, "%Y-%m-%dT%H:%M:%S", utc);
    snprintf(text, size, "%s.%03dZ", clock, (int)((unixTime - (double)seconds) * 1000.0));
}

/* A header as a user reads it: who sent what to whom, when, and its value or frame data. */
static void printHeader(const char *label, KovTarnHeaderRef header) {
    char time[48];
    isoTime(KovTarnHeaderGetTime(header), time, sizeof time);
    /* Casting to uint16_t first keeps each field to four hex digits even if a getter returns a
       negative value, so -1 prints as FFFF. */
    printf("%-18s %s 0x%04X -> 0x%04X, command 0x%04X, at %s\n", label,
           KovTarnHeaderGetVersion(header) == kKovTarnHeaderVersionDatagram ? "datagram" : "packet",
           (unsigned)(uint16_t)KovTarnHeaderGetSourceAddress(header),
           (unsigned)(uint16_t)KovTarnHeaderGetDestinationAddress(header),
           (unsigned)(uint16_t)KovTarnHeaderGetCommand(header), time);
    /* The version decides which cast is valid: only a datagram header has a value ID and a value,
       and only a packet header has frames. */
    if (KovTarnHeaderGetVersion(header) == kKovTarnHeaderVersionDatagram) {
        printf("%-18s value id 0x%04X, value %d\n", "",
               (unsigned)KovTarnDatagramGetValueId((KovTarnDatagramRef)header),
               (int)KovTarnDatagramGetValue((KovTarnDatagramRef)header));
    } else {
        /* The copy belongs to this function and is released once its bytes are printed. */
        ZelDataRef data = KovTarnPacketCopyFrameData((KovTarnPacketRef)header);
        if (data) {
            printf("%-18s %d frames of data:", "",
                   (int)KovTarnPacketGetFrameCount((KovTarnPacketRef)header));
            for (ZelIndex i = 0; i < ZelDataGetLength(data); i++)
                printf(" %02X", ZelDataGetBytePtr(data)[i]);
            printf("\n");
            ZelRelease(data);
        }
    }
}

int main(void) {
    KovInitialize();

    KovTarnPacketRef packet = KovTarnPacketCreate(NULL);
    KovTarnDatagramRef datagram = KovTarnDatagramCreate(NULL);
    /* Every later setter and conversion needs both objects, so the demo stops if either one is
       missing. */
    if (!packet || !datagram) return 1;
    const uint8_t measurements[8] = {0x12, 0x34, 0x80, 0x01, 0xFF, 0x00, 0x7F, 0xC0};
    /* Eight measurement bytes, which become the packet's data and are declared below as two
       frames. */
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
    /* Set to -1 so that the (int) cast in printHeader shows a signed value. */
    KovTarnDatagramSetValue(datagram, -1);

    printHeader("made", packet);
    ZelMutableDataRef live = KovTarnHeaderCreateLiveRepresentation(NULL, packet);
    printData("  live frame", live);
    ZelMutableDataRef record = KovTarnHeaderCreateRecordedRepresentation(NULL, packet);
    printData("  header record", record);
    /* Parsing the live bytes back and printing the result shows the round trip beside the
       original. */
    KovTarnHeaderRef received = KovTarnHeaderCreateFromLiveRepresentation(NULL, live);
    printHeader("  received", received);

    printHeader("made", datagram);
    ZelMutableDataRef datagramLive = KovTarnHeaderCreateLiveRepresentation(NULL, datagram);
    printData("  live frame", datagramLive);

    ZelMutableSetRef latest = ZelSetCreateMutable(NULL, 0, &kKovTarnHeaderSetCallBacks);
    ZelSetSetValue(latest, packet);
    ZelSetSetValue(latest, datagram);
    /* The snapshot holds both headers, stamped with the current time. */
    KovTarnHeaderSetRef snapshot =
        KovTarnHeaderSetCreate(NULL, ZelAbsoluteTimeGetCurrent(), latest);
    ZelMutableDataRef recording = KovTarnHeaderSetCreateRecordedRepresentation(NULL, snapshot);
    ZelStringRef dump = ZelDataCreateHexDumpString(recording);
    char dumpText[4096];
    /* If the dump does not convert into the 4096-byte buffer, the dump is skipped. */
    if (dump && ZelStringGetCString(dump, dumpText, sizeof dumpText, kZelStringEncodingUTF8))
        printf("header set as records:\n%s\n", dumpText);

    ZelStringRef base64 = ZelDataCreateBase64String(recording);
    printString("Base64", base64);
    /* The CRC covers the whole recording, from 0 to its length. */
    printf("%-18s 0x%04X\n", "CRC-16/X-25",
           ZelDataCalcCrc16(recording, ZelRangeMake(0, ZelDataGetLength(recording))));
    ZelDataRef digest = ZelDataCreateSHA256Hash(NULL, recording);
    printData("SHA-256", digest);

    /* Every object created above is released here, in the reverse of the order it was created. */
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

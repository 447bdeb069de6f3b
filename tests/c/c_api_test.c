/*
 * Both public APIs from plain C: the headers compile as C99 and the calls link and work.
 */
#include <RivArudazo.h>
#include <Zel/Zel.h>

#include <stdio.h>
#include <string.h>

/* Count of failed checks, raised by CHECK; main turns any nonzero count into exit status 1. */
static int failures = 0;

/* The do/while(0) wrapper makes CHECK act as a single statement, even after an unbraced if. A
   failed check prints its file, line and expression text, then lets the run go on. */
#define CHECK(condition)                                                                           \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);          \
            failures++;                                                                            \
        }                                                                                          \
    } while (0)

static void checkRuntime(void) {
    /* %@ takes a Zel string object, while %s and %d take C values as in printf. */
    ZelStringRef greeting =
        ZelStringCreateWithFormat(NULL, ZelSTR("%s %d %@"), "bus", 7, ZelSTR("frames"));
    CHECK(greeting != NULL);
    CHECK(strcmp(ZelStringGetCStringPtr(greeting, kZelStringEncodingUTF8), "bus 7 frames") == 0);
    ZelRelease(greeting);

    const uint8_t bytes[] = {1, 2, 3};
    /* Created with 0, then appended three bytes, so the length must come out as exactly 3. */
    ZelMutableDataRef data = ZelDataCreateMutable(NULL, 0);
    CHECK(ZelDataAppendBytes(data, bytes, 3));
    CHECK(ZelDataGetLength(data) == 3);
    ZelRelease(data);

    ZelMutableSetRef set = ZelSetCreateMutable(NULL, 0, &kZelTypeSetCallBacks);
    CHECK(ZelSetAddValue(set, ZelSTR("a")));
    CHECK(ZelSetContainsValue(set, ZelSTR("a")));
    ZelRelease(set);

    /* Constant strings inside a brace initializer, the same object for the same text. */
    const struct {
        ZelStringRef string;
        const char *text;
    } constants[] = {{ZelSTR("alpha"), "alpha"},
                     {ZelSTR(""), ""},
                     {ZelSTR("d\xC3\xA9j\xC3\xA0"), "d\xC3\xA9j\xC3\xA0"}};
    /* The loop covers the empty string and multibyte UTF-8, and each must read back as the same C
       text. */
    for (size_t i = 0; i < sizeof constants / sizeof constants[0]; i++) {
        CHECK(constants[i].string != NULL);
        CHECK(strcmp(ZelStringGetCStringPtr(constants[i].string, kZelStringEncodingUTF8),
                     constants[i].text) == 0);
    }
    /* The literal is 6 bytes of UTF-8 encoding 4 characters, so a length of 4 shows the length
       counts characters, not bytes. */
    CHECK(ZelStringGetLength(constants[2].string) == 4);
    CHECK(ZelSTR("alpha") == constants[0].string);
    /* An embedded NUL still counts: the string has length 10, not 5. So it is a different object
       from "alpha". */
    CHECK(ZelSTR("alpha\0beta") != constants[0].string);
    CHECK(ZelStringGetLength(ZelSTR("alpha\0beta")) == 10);
    /* After a release, the constant must still be usable with length 5. */
    ZelRelease(constants[0].string);
    CHECK(ZelStringGetLength(constants[0].string) == 5);
}

static void checkLibrary(void) {
    CHECK(KovInitialize());
    CHECK(KovTarnPacketGetTypeID() != 0);

    KovTarnPacketRef packet = KovTarnPacketCreate(NULL);
    CHECK(packet != NULL);
    KovTarnHeaderSetDestinationAddress(packet, 0x15);
    KovTarnHeaderSetSourceAddress(packet, 0x7E10);
    CHECK(KovTarnPacketSetFrameCount(packet, 2));

    ZelMutableDataRef live = KovTarnHeaderCreateLiveRepresentation(NULL, packet);
    /* With a frame count of 2, the live frame must be 22 bytes. */
    CHECK(live != NULL && ZelDataGetLength(live) == 22);
    KovTarnHeaderRef back = KovTarnHeaderCreateFromLiveRepresentation(NULL, live);
    CHECK(back != NULL && KovTarnHeaderCompare(packet, back, NULL) == kZelCompareEqualTo);

    const uint8_t abc[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    ZelDataRef check = ZelDataCreate(NULL, abc, sizeof abc);
    /* 0x906E is the expected CRC-16 of the ASCII digits "123456789", taken over the range 0 to 9. */
    CHECK(ZelDataCalcCrc16(check, ZelRangeMake(0, 9)) == 0x906E);
    ZelStringRef base64 = ZelDataCreateBase64String(check);
    /* Nine bytes are a whole number of 3-byte groups, so the Base64 is 12 characters with no
       padding. */
    CHECK(strcmp(ZelStringGetCStringPtr(base64, kZelStringEncodingUTF8), "MTIzNDU2Nzg5") == 0);

    CHECK(KovRedisConnectionGetTypeID() != 0);
    /* Connecting to a socket path that does not exist must return NULL. */
    CHECK(KovRedisConnectionCreateConnectedToUnixSocket(NULL, ZelSTR("/nonexistent/redis.sock")) ==
          NULL);

    ZelRelease(base64);
    ZelRelease(check);
    ZelRelease(back);
    ZelRelease(live);
    ZelRelease(packet);
}

int main(void) {
    checkRuntime();
    checkLibrary();
    if (failures) {
        fprintf(stderr, "%d checks failed\n", failures);
        return 1;
    }
    printf("C API checks passed\n");
    return 0;
}

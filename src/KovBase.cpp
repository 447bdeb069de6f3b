/*
 * Start-up: OpenSSL and the module state.
 */
#include "KovInternal.h"

#include <KovBase.h>
#include <KovRedisConnection.h>
#include <KovTarnConnection.h>
#include <KovTarnDatagram.h>
#include <KovTarnHeader.h>
#include <KovTarnHeaderSet.h>
#include <KovTarnPacket.h>
#include <KovTarnRecording.h>
#include <KovTarnSpecification.h>

#include <openssl/crypto.h>

#define KOV_FILE "src/KovBase"

bool KovInitialize(void) {
    /* OpenSSL 3 sets itself up on first use; asking for the algorithm tables and error strings
     * up front keeps that work out of the first digest or random draw. */
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_ADD_ALL_CIPHERS |
                            OPENSSL_INIT_ADD_ALL_DIGESTS,
                        nullptr);

    /* Module initialisers in their fixed order; only the last one's result is returned. */
    _KovTarnSpecificationInitializeModule();
    _KovTarnHeaderInitializeModule();
    _KovTarnPacketInitializeModule();
    _KovTarnDatagramInitializeModule();
    _KovTarnHeaderSetInitializeModule();
    _KovTarnConnectionInitializeModule();
    _KovTarnRecordingInitializeModule();
    return _KovRedisConnectionInitializeModule();
}

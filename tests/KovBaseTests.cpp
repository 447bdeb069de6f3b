/*
 * Checks that KovInitialize can be called more than once without reassigning type identifiers,
 * that type accessors answer before initialization, and that random bytes and SHA-256 digests work
 * once it has run.
 */
#include "TestSupport.h"

#include <RivArudazo.h>

TEST(KovBase, InitializeRegistersTheDatagramTypeAndMayRunTwice) {
    EXPECT_TRUE(KovInitialize());
    const ZelTypeID datagram = KovTarnDatagramGetTypeID();
    EXPECT_NE(datagram, 0u);
    EXPECT_TRUE(KovInitialize());
    EXPECT_EQ(KovTarnDatagramGetTypeID(), datagram) << "identifiers are never reassigned";
    EXPECT_TRUE(_KovTarnDatagramInitializeModule());
}

TEST(KovBase, TypeAccessorsWorkBeforeInitialization) {
    const ZelTypeID packet = KovTarnPacketGetTypeID();
    EXPECT_NE(packet, 0u);
    EXPECT_EQ(KovTarnPacketGetTypeID(), packet);
    EXPECT_NE(KovTarnHeaderSetGetTypeID(), packet);
}

TEST(KovBase, OpenSSLIsReadyForDigestsAndRandomBytes) {
    KovInitialize();
    testsupport::Owned<ZelDataRef> random(ZelDataCreateWithRandomBytes(nullptr, 16));
    ASSERT_NE(random.get(), nullptr);
    EXPECT_EQ(ZelDataGetLength(random), 16);
    testsupport::Owned<ZelDataRef> digest(ZelDataCreateSHA256Hash(nullptr, random));
    ASSERT_NE(digest.get(), nullptr);
    // A SHA-256 digest is 32 bytes whatever the input, so only the length is compared.
    EXPECT_EQ(ZelDataGetLength(digest), 32);
}

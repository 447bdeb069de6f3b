/*
 * ZelData_Kov_OpenSSL: random bytes and SHA-256 digests from libcrypto.
 */
#define KOV_FILE "src/ZelData_Kov_OpenSSL"

#include "ZelData_Kov.h"

#include "KovInternal.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>

namespace {

/* A block from an allocator, given back on every path unless handed on with release(). */
class AllocatedBytes {
public:
    AllocatedBytes(ZelAllocatorRef allocator, ZelIndex size)
        : allocator_(allocator),
          bytes_(static_cast<uint8_t *>(ZelAllocatorAllocate(allocator, size))) {}
    AllocatedBytes(const AllocatedBytes &) = delete;
    AllocatedBytes &operator=(const AllocatedBytes &) = delete;
    ~AllocatedBytes() {
        if (bytes_) ZelAllocatorDeallocate(allocator_, bytes_);
    }
    uint8_t *get() const { return bytes_; }
    void release() { bytes_ = nullptr; }

private:
    ZelAllocatorRef allocator_;
    uint8_t *bytes_;
};

} // namespace

ZelDataRef ZelDataCreateWithRandomBytes(ZelAllocatorRef allocator, ZelIndex numBytes) {
    KOV_REQUIRE(numBytes >= 0, nullptr);
    /* RAND_bytes counts in int: a longer request would be filled only in part. */
    KOV_REQUIRE(numBytes <= INT_MAX, nullptr);
    if (!allocator) allocator = kZelAllocatorSystemDefault;
    if (numBytes == 0) return ZelDataCreate(allocator, nullptr, 0);
    AllocatedBytes allocated(allocator, numBytes);
    uint8_t *const buffer = allocated.get();
    if (!buffer) return nullptr;
    /* Bytes the generator could not vouch for are no random bytes: the caller gets none. */
    KOV_REQUIRE(RAND_bytes(buffer, numBytes) > 0, nullptr);
    ZelDataRef result = ZelDataCreateWithBytesNoCopy(allocator, buffer, numBytes, allocator);
    if (result) allocated.release();
    return result;
}

ZelDataRef ZelDataCreateSHA256Hash(ZelAllocatorRef allocator, ZelDataRef data) {
    KOV_REQUIRE(_ZelTypeCheckValid(data, ZelDataGetTypeID()), nullptr);
    /* Empty data may have no byte pointer; libcrypto wants one all the same. */
    static const uint8_t noBytes[1] = {0};
    const uint8_t *bytes = ZelDataGetBytePtr(data);
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    if (EVP_Digest(bytes ? bytes : noBytes, static_cast<size_t>(ZelDataGetLength(data)), digest,
                   &digestLength, EVP_sha256(), nullptr) != 1)
        return nullptr;
    return ZelDataCreate(allocator, digest, static_cast<ZelIndex>(digestLength));
}

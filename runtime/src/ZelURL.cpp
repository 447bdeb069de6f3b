/*
 * URLs. A URL is its text; file URLs are the only ones with resources, and reading or writing
 * one is plain POSIX file I/O on its path.
 *
 * Every buffer a call needs comes from the caller's allocator, so that an allocator that fails
 * shows every allocation, and no C++ exception can be raised on the way.
 */
#include "ZelInternal.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#define ZEL_FILE "runtime/src/ZelURL"

struct __ZelURL {
    ZelRuntimeBase base;
    ZelStringRef string;
};

namespace {

const __ZelConstantString gFileExists = zel::constantString("kZelURLFileExists");
const __ZelConstantString gFileLength = zel::constantString("kZelURLFileLength");
const __ZelConstantString gFileLastModificationTime =
    zel::constantString("kZelURLFileLastModificationTime");
const __ZelConstantString gFilePOSIXMode = zel::constantString("kZelURLFilePOSIXMode");

// The largest positive ZelIndex, every bit of an unsigned long but the top one; readAll uses it to
// cap the reported file size and buffer growth.
constexpr ZelIndex kIndexMax = static_cast<ZelIndex>(~0UL >> 1);

// Only the string is owned, and a NULL string is skipped.
void urlFinalize(ZelTypeRef object) {
    ZelURLRef url = static_cast<ZelURLRef>(object);
    if (url->string) ZelRelease(url->string);
}

bool urlEqual(ZelTypeRef object1, ZelTypeRef object2) {
    return ZelEqual(static_cast<ZelURLRef>(object1)->string,
                    static_cast<ZelURLRef>(object2)->string);
}

ZelHashCode urlHash(ZelTypeRef object) { return ZelHash(static_cast<ZelURLRef>(object)->string); }

// The description is the URL's own string, retained rather than rebuilt, as the result of a Copy
// function that the caller releases.
ZelStringRef urlCopyDescription(ZelTypeRef object) {
    return static_cast<ZelStringRef>(ZelRetain(static_cast<ZelURLRef>(object)->string));
}

const ZelRuntimeClass gURLClass = {0,           "ZelURL", sizeof(__ZelURL), nullptr,
                                   urlFinalize, urlEqual, urlHash,          urlCopyDescription};

bool isURL(ZelURLRef url) { return zel::isA(url, ZelURLGetTypeID()); }

/* A growing byte buffer from one allocator. A failed growth sticks: every later append is a
 * no-op and ok() stays false, so a builder can append freely and check once. */
class Bytes {
public:
    explicit Bytes(ZelAllocatorRef allocator) : allocator_(zel::resolve(allocator)) {}
    Bytes(const Bytes &) = delete;
    Bytes &operator=(const Bytes &) = delete;
    // Also frees the block after a failed growth, because a failed reallocation leaves the old
    // block in bytes_.
    ~Bytes() { ZelAllocatorDeallocate(allocator_, bytes_); }

    bool ok() const { return ok_; }
    // Never NULL, so memchr and strncasecmp callers need no check. The bytes end in a NUL only
    // after cString().
    const char *data() const { return bytes_ ? bytes_ : ""; }
    ZelIndex size() const { return size_; }
    /* Also false when empty, which a failed first append leaves the buffer. */
    bool endsWith(char c) const { return size_ > 0 && bytes_[size_ - 1] == c; }

    void append(const void *bytes, ZelIndex length) {
        // Zero or negative lengths are ignored, so appendUTF8 can pass the length of an empty
        // string straight through.
        if (!ok_ || length <= 0 || !reserve(length)) return;
        std::memcpy(bytes_ + size_, bytes, static_cast<size_t>(length));
        size_ += length;
    }
    void append(char c) { append(&c, 1); }
    void append(const char *text) { append(text, static_cast<ZelIndex>(std::strlen(text))); }
    // Only ever shrinks: a size beyond the current one leaves the buffer as it is, and capacity is
    // kept for later appends.
    void truncate(ZelIndex size) { size_ = size < size_ ? size : size_; }
    /* Terminates with a NUL that size() does not count. */
    const char *cString() {
        // Going through append gives the NUL the same growth and failure rules. Stepping size back
        // lets a later append overwrite the terminator, and size() stays the text length.
        append('\0');
        if (!ok_) return nullptr;
        size_--;
        return bytes_;
    }

private:
    bool reserve(ZelIndex extra) {
        if (size_ + extra <= capacity_) return true;
        // Capacity starts at 64 and doubles until it covers the need; size 60 plus 10 extra grows
        // from 64 to 128 in one reallocation.
        ZelIndex capacity = capacity_ ? capacity_ : 64;
        while (capacity < size_ + extra)
            capacity *= 2;
        void *grown = ZelAllocatorReallocate(allocator_, bytes_, capacity);
        // Assigns and returns false in one step; bytes_ keeps the old block.
        if (!grown) return ok_ = false;
        bytes_ = static_cast<char *>(grown);
        capacity_ = capacity;
        return true;
    }

    ZelAllocatorRef allocator_;
    char *bytes_ = nullptr;
    ZelIndex size_ = 0;
    ZelIndex capacity_ = 0;
    bool ok_ = true;
};

/* Appends the string's UTF-8 bytes; false when it cannot be encoded, holds a NUL (which no path
 * or URL may) or memory runs out. */
bool appendUTF8(Bytes &bytes, ZelAllocatorRef allocator, ZelStringRef string) {
    zel::Ref<ZelDataRef> utf8(
        ZelStringCreateExternalRepresentation(allocator, string, kZelStringEncodingUTF8, 0));
    // No data means the string could not be encoded or memory ran out; either way nothing is
    // appended.
    if (!utf8) return false;
    const ZelIndex length = ZelDataGetLength(utf8.get());
    const uint8_t *in = ZelDataGetBytePtr(utf8.get());
    // A NUL would end the text early once it reaches a POSIX call or a C string comparison, so it
    // is refused before any byte is appended.
    if (length > 0 && std::memchr(in, 0, static_cast<size_t>(length))) return false;
    bytes.append(in, length);
    // Also reports a failure left by an earlier append on the same buffer, since ok() sticks.
    return bytes.ok();
}

ZelStringRef createString(ZelAllocatorRef allocator, const Bytes &bytes) {
    return ZelStringCreateWithBytes(allocator, reinterpret_cast<const uint8_t *>(bytes.data()),
                                    bytes.size(), kZelStringEncodingUTF8);
}

// Checking ok() first turns any failed append, anywhere in building the text, into NULL instead of
// a URL made from partial bytes.
ZelURLRef createURL(ZelAllocatorRef allocator, const Bytes &text) {
    if (!text.ok()) return nullptr;
    zel::Ref<ZelStringRef> string(createString(allocator, text));
    if (!string) return nullptr;
    auto *url = static_cast<__ZelURL *>(
        const_cast<void *>(_ZelTypeCreateInstance(allocator, ZelURLGetTypeID())));
    if (!url) return nullptr;
    url->string = string.release();
    return url;
}

// ASCII letters, digits and - . _ ~, the set RFC 3986 calls unreserved; these never need escaping.
bool isUnreserved(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

/* Path bytes with everything but unreserved characters and '/' escaped as %XX. */
void appendEscapedPath(Bytes &out, const char *path, ZelIndex length) {
    // Uppercase digits; the high nibble comes first, so a space (0x20) becomes %20 and the byte
    // 0xC3 becomes %C3.
    static const char kHex[] = "0123456789ABCDEF";
    for (ZelIndex i = 0; i < length; i++) {
        const auto c = static_cast<unsigned char>(path[i]);
        // '/' stays a separator. '%' itself is escaped, so a path holding "%41" becomes "%2541"
        // and reads back as "%41".
        if (isUnreserved(c) || c == '/') {
            out.append(static_cast<char>(c));
        } else {
            const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 15]};
            out.append(escaped, 3);
        }
    }
}

/* Length of the scheme at the start of text ("http" of "http://..."), 0 when it has none. */
ZelIndex schemeLength(const char *text, ZelIndex length) {
    auto isAlpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    if (length == 0 || !isAlpha(text[0])) return 0;
    for (ZelIndex i = 1; i < length; i++) {
        const char c = text[i];
        if (c == ':') return i;
        if (!isAlpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
    }
    return 0;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* The unescaped path of a file URL's text into out; false when the text is no file URL with an
 * empty or "localhost" host, or an escape is broken or stands for a NUL. */
bool fileSystemPath(const Bytes &text, Bytes &out) {
    const char *s = text.data();
    const ZelIndex length = text.size();
    if (length < 7 || schemeLength(s, length) != 4 || strncasecmp(s, "file://", 7) != 0)
        return false;
    ZelIndex i = 7;
    const char *hostEnd = static_cast<const char *>(std::memchr(s + i, '/', length - i));
    if (!hostEnd) return false;
    const ZelIndex hostLength = hostEnd - (s + i);
    if (hostLength != 0 && !(hostLength == 9 && strncasecmp(s + i, "localhost", 9) == 0))
        return false;
    for (i += hostLength; i < length && s[i] != '?' && s[i] != '#'; i++) {
        if (s[i] != '%') {
            out.append(s[i]);
            continue;
        }
        const int high = i + 2 < length ? hexValue(s[i + 1]) : -1;
        const int low = high >= 0 ? hexValue(s[i + 2]) : -1;
        // A missing or non-hex digit, as in a trailing "%4" or "%zz", fails the whole path. So
        // does "%00", since a NUL would cut the path short at the system call.
        if (low < 0 || (high | low) == 0) return false;
        // high << 4 | low rebuilds the byte: "%2F" gives 0x2F, so an escaped slash becomes a real
        // separator.
        out.append(static_cast<char>(high << 4 | low));
        i += 2;
    }
    if (out.size() > 1 && out.endsWith('/')) out.truncate(out.size() - 1);
    // False with out.ok() still true means bad syntax; resourcePath uses ok() to tell that apart
    // from running out of memory.
    return out.ok();
}

/* The NUL-terminated path of a file URL into path, and the error code when there is none. */
int32_t resourcePath(ZelAllocatorRef allocator, ZelURLRef url, Bytes &path) {
    Bytes text(allocator);
    // An encoding or memory failure is Unknown, another scheme is UnknownScheme and a malformed
    // file URL is ImproperArguments.
    if (!appendUTF8(text, allocator, url->string)) return kZelURLErrorUnknown;
    ZelIndex scheme = schemeLength(text.data(), text.size());
    if (scheme != 4 || strncasecmp(text.data(), "file", 4) != 0) return kZelURLErrorUnknownScheme;
    if (!fileSystemPath(text, path))
        return path.ok() ? kZelURLErrorImproperArguments : kZelURLErrorUnknown;
    return path.cString() ? kZelURLErrorNone : kZelURLErrorUnknown;
}

// Only missing-path and permission errors get codes of their own; every other errno maps to
// Unknown.
int32_t errorOfErrno(int error) {
    switch (error) {
    case ENOENT:
    case ENOTDIR:
        return kZelURLErrorResourceNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return kZelURLErrorResourceAccessViolation;
    default:
        return kZelURLErrorUnknown;
    }
}

/* Reads the whole file behind fd into a new data object from allocator. */
int32_t readAll(ZelAllocatorRef allocator, int fd, const struct stat &info, ZelDataRef *result) {
    allocator = zel::resolve(allocator);
    if (S_ISDIR(info.st_mode)) return kZelURLErrorImproperArguments;
    // Non-regular files such as pipes report no usable size, so reading starts at 4096 bytes and
    // doubles as needed.
    ZelIndex capacity = 4096;
    if (S_ISREG(info.st_mode)) {
        if (static_cast<unsigned long long>(info.st_size) >=
            static_cast<unsigned long long>(kIndexMax))
            return kZelURLErrorUnknown;
        // One byte beyond the size lets an unchanged file finish with a full read and then a read
        // returning 0, with no reallocation. A 10-byte file gets capacity 11: read gives 10, the
        // next read gives 0.
        capacity = static_cast<ZelIndex>(info.st_size) + 1;
    }
    uint8_t *bytes = static_cast<uint8_t *>(ZelAllocatorAllocate(allocator, capacity));
    if (!bytes) return kZelURLErrorUnknown;
    ZelIndex length = 0;
    for (;;) {
        if (length == capacity) {
            // Doubling is capped at kIndexMax. Once capacity already equals it, grown is no
            // larger, so the read stops with Unknown.
            const ZelIndex grown = capacity > kIndexMax / 2 ? kIndexMax : capacity * 2;
            void *more =
                grown > capacity ? ZelAllocatorReallocate(allocator, bytes, grown) : nullptr;
            if (!more) {
                ZelAllocatorDeallocate(allocator, bytes);
                return kZelURLErrorUnknown;
            }
            bytes = static_cast<uint8_t *>(more);
            capacity = grown;
        }
        const ssize_t got = ::read(fd, bytes + length, static_cast<size_t>(capacity - length));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // errno is saved before the deallocation, which could change it.
            const int error = errno;
            ZelAllocatorDeallocate(allocator, bytes);
            return errorOfErrno(error);
        }
        if (got == 0) break;
        length += got;
    }
    // The data object takes the bytes, together with the allocator to free them with; the block
    // may be larger than length.
    ZelDataRef data = ZelDataCreateWithBytesNoCopy(allocator, bytes, length, allocator);
    if (!data) {
        ZelAllocatorDeallocate(allocator, bytes);
        return kZelURLErrorUnknown;
    }
    *result = data;
    return kZelURLErrorNone;
}

ZelTypeRef createPropertyValue(ZelAllocatorRef allocator, ZelStringRef key, bool exists,
                               const struct stat &info) {
    if (ZelEqual(key, kZelURLFileExists)) return exists ? kZelBooleanTrue : kZelBooleanFalse;
    if (ZelEqual(key, kZelURLFileLength)) {
        const long long size = info.st_size;
        return ZelNumberCreate(allocator, kZelNumberLongLongType, &size);
    }
    if (ZelEqual(key, kZelURLFileLastModificationTime)) {
        // A POSIX modification time becomes absolute-time seconds: tv_sec S and tv_nsec 500000000
        // give S - kZelAbsoluteTimeIntervalSince1970 + 0.5.
        const double time = static_cast<double>(info.st_mtim.tv_sec) -
                            kZelAbsoluteTimeIntervalSince1970 +
                            static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
        return ZelNumberCreate(allocator, kZelNumberDoubleType, &time);
    }
    // Only the POSIX-mode key is left by now. The mask keeps the permission, setuid, setgid and
    // sticky bits and drops the file-type bits.
    const int mode = static_cast<int>(info.st_mode & 07777);
    return ZelNumberCreate(allocator, kZelNumberIntType, &mode);
}

bool isFileProperty(ZelTypeRef key) {
    return ZelEqual(key, kZelURLFileExists) || ZelEqual(key, kZelURLFileLength) ||
           ZelEqual(key, kZelURLFileLastModificationTime) || ZelEqual(key, kZelURLFilePOSIXMode);
}

/* The desired properties of a file (all four when desired is NULL; only existence for a file
 * that is not there). */
int32_t createProperties(ZelAllocatorRef allocator, ZelArrayRef desired, bool exists,
                         const struct stat &info, ZelDictionaryRef *result) {
    constexpr ZelIndex kMaxProperties = 4;
    const ZelStringRef all[kMaxProperties] = {kZelURLFileExists, kZelURLFileLength,
                                              kZelURLFileLastModificationTime,
                                              kZelURLFilePOSIXMode};
    const void *keys[kMaxProperties];
    const void *values[kMaxProperties];
    ZelIndex count = 0;
    const ZelIndex wanted = desired ? ZelArrayGetCount(desired) : kMaxProperties;
    for (ZelIndex i = 0; i < wanted; i++) {
        const void *key = desired ? ZelArrayGetValueAtIndex(desired, i) : all[i];
        // One key outside the four fails the whole request before any value is built.
        if (!isFileProperty(key)) return kZelURLErrorUnknownPropertyKey;
        // For a missing file only the existence key survives, so asking for length and existence
        // gives a one-entry dictionary holding false.
        if (!exists && !ZelEqual(key, kZelURLFileExists)) continue;
        bool seen = false;
        for (ZelIndex j = 0; j < count; j++)
            seen = seen || ZelEqual(keys[j], key);
        // A key asked for twice is kept once; with four distinct keys at most, keys cannot
        // overflow.
        if (!seen && count < kMaxProperties) keys[count++] = key;
    }
    ZelIndex made = 0;
    int32_t error = kZelURLErrorNone;
    // Values are built in key order and the first failure stops the loop, so made counts exactly
    // the values built.
    for (; made < count; made++) {
        values[made] =
            createPropertyValue(allocator, static_cast<ZelStringRef>(keys[made]), exists, info);
        if (!values[made]) break;
    }
    if (made == count) {
        *result =
            ZelDictionaryCreate(allocator, keys, values, count, &kZelTypeDictionaryKeyCallBacks,
                                &kZelTypeDictionaryValueCallBacks);
        if (!*result) error = kZelURLErrorUnknown;
    } else {
        error = kZelURLErrorUnknown;
    }
    // Every value built is released here, whether or not the dictionary was created.
    for (ZelIndex i = 0; i < made; i++)
        ZelRelease(values[i]);
    return error;
}

int32_t readResource(ZelAllocatorRef allocator, ZelURLRef url, ZelDataRef *resourceData,
                     ZelDictionaryRef *properties, ZelArrayRef desiredProperties) {
    Bytes path(allocator);
    if (int32_t error = resourcePath(allocator, url, path)) return error;
    struct stat info = {};
    int fd = -1;
    bool exists = true;
    // Opening and then calling fstat on the same descriptor means the size that sets the buffer is
    // the size of the file actually read. A missing file here is an error, not exists = false.
    if (resourceData) {
        fd = ::open(path.data(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fstat(fd, &info) != 0) {
            const int error = errno;
            if (fd >= 0) ::close(fd);
            return errorOfErrno(error);
        }
    } else if (::stat(path.data(), &info) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return errorOfErrno(errno);
        exists = false;
    }
    ZelDataRef data = nullptr;
    int32_t error = kZelURLErrorNone;
    if (fd >= 0) {
        error = readAll(allocator, fd, info, &data);
        ::close(fd);
    }
    ZelDictionaryRef dictionary = nullptr;
    if (!error && properties)
        error = createProperties(allocator, desiredProperties, exists, info, &dictionary);
    // If properties fail after a read, the data is released, so the caller gets neither output.
    if (error) {
        if (data) ZelRelease(data);
        return error;
    }
    // Outputs are stored only on full success; on any error the caller's pointers are left
    // untouched.
    if (resourceData) *resourceData = data;
    if (properties) *properties = dictionary;
    return kZelURLErrorNone;
}

int32_t writeAll(int fd, const uint8_t *bytes, ZelIndex length) {
    while (length > 0) {
        // write may put fewer bytes than asked; the loop advances by what was written until
        // nothing is left.
        const ssize_t put = ::write(fd, bytes, static_cast<size_t>(length));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errorOfErrno(errno);
        bytes += put;
        length -= put;
    }
    return kZelURLErrorNone;
}

/* The mode a properties dictionary asks for: -1 for none, -2 for a value that is no mode. */
int requestedMode(ZelDictionaryRef properties) {
    if (!properties) return -1;
    const void *value = nullptr;
    if (!ZelDictionaryGetValueIfPresent(properties, kZelURLFilePOSIXMode, &value)) return -1;
    int mode = 0;
    if (!zel::isA(value, ZelNumberGetTypeID()) ||
        !ZelNumberGetValue(static_cast<ZelNumberRef>(value), kZelNumberIntType, &mode) ||
        mode < 0 || mode > 07777)
        return -2;
    return mode;
}

int32_t writeResource(ZelURLRef url, ZelDataRef data, ZelDictionaryRef properties) {
    const int mode = requestedMode(properties);
    // A bad mode fails before the URL is even parsed. With no data a mode is the only work to do,
    // so no data and no mode is an improper argument.
    if (mode == -2 || (!data && mode == -1)) return kZelURLErrorImproperArguments;
    Bytes path(nullptr);
    if (int32_t error = resourcePath(nullptr, url, path)) return error;
    // Without data only the mode of an existing file changes; nothing is created.
    if (!data)
        return ::chmod(path.data(), static_cast<mode_t>(mode)) == 0 ? 0 : errorOfErrno(errno);
    // Creates or truncates the file with mode 0666 before the umask. A requested mode is applied
    // with fchmod after the write.
    const int fd = ::open(path.data(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return errorOfErrno(errno);
    int32_t error = writeAll(fd, ZelDataGetBytePtr(data), ZelDataGetLength(data));
    if (!error && mode >= 0 && ::fchmod(fd, static_cast<mode_t>(mode)) != 0)
        error = errorOfErrno(errno);
    // A close failure is reported only when nothing failed before, so the first error wins.
    if (::close(fd) != 0 && !error) error = errorOfErrno(errno);
    return error;
}

} // namespace

const ZelStringRef kZelURLFileExists = reinterpret_cast<ZelStringRef>(&gFileExists);
const ZelStringRef kZelURLFileLength = reinterpret_cast<ZelStringRef>(&gFileLength);
const ZelStringRef kZelURLFileLastModificationTime =
    reinterpret_cast<ZelStringRef>(&gFileLastModificationTime);
const ZelStringRef kZelURLFilePOSIXMode = reinterpret_cast<ZelStringRef>(&gFilePOSIXMode);

// The class is registered on the first call, and that ID is returned afterwards.
ZelTypeID ZelURLGetTypeID(void) {
    static const ZelTypeID id = _ZelTypeRegisterClass(&gURLClass);
    return id;
}

ZelURLRef ZelURLCreateWithString(ZelAllocatorRef allocator, ZelStringRef urlString,
                                 ZelURLRef baseURL) {
    ZEL_REQUIRE(zel::isA(urlString, kZelStringTypeID), nullptr);
    ZEL_REQUIRE(baseURL == NULL || isURL(baseURL), nullptr);
    Bytes text(allocator);
    if (!appendUTF8(text, allocator, urlString) || text.size() == 0) return nullptr;
    for (ZelIndex i = 0; i < text.size(); i++) {
        const auto c = static_cast<unsigned char>(text.data()[i]);
        // Spaces, control characters and DEL are refused anywhere, so the text must already be
        // escaped; "a b" gives NULL.
        if (c <= 0x20 || c == 0x7F) return nullptr;
    }
    // Text with its own scheme is absolute and ignores the base; without a base, any text is kept
    // as it is.
    if (!baseURL || schemeLength(text.data(), text.size()) > 0) return createURL(allocator, text);

    /* Relative text: an absolute path keeps the base's scheme and host, anything else replaces
     * the base's last path segment. */
    Bytes base(allocator);
    if (!appendUTF8(base, allocator, baseURL->string)) return nullptr;
    const char *b = base.data();
    const ZelIndex scheme = schemeLength(b, base.size());
    ZelIndex pathStart = scheme + 1;
    if (pathStart + 1 < base.size() && b[pathStart] == '/' && b[pathStart + 1] == '/') {
        const void *slash = std::memchr(b + pathStart + 2, '/', base.size() - pathStart - 2);
        pathStart = slash ? static_cast<const char *>(slash) - b : base.size();
    }
    ZelIndex keep = pathStart;
    if (text.data()[0] != '/') {
        for (ZelIndex i = pathStart; i < base.size() && b[i] != '?' && b[i] != '#'; i++)
            if (b[i] == '/') keep = i + 1;
        if (keep == pathStart) {
            base.truncate(pathStart);
            base.append('/');
            keep = pathStart + 1;
        }
    }
    base.truncate(keep);
    base.append(text.data(), text.size());
    return createURL(allocator, base);
}

ZelURLRef ZelURLCreateWithFileSystemPath(ZelAllocatorRef allocator, ZelStringRef path,
                                         ZelURLPathStyle pathStyle, bool isDirectory) {
    ZEL_REQUIRE(zel::isA(path, kZelStringTypeID), nullptr);
    ZEL_REQUIRE(pathStyle == kZelURLPOSIXPathStyle, nullptr);
    Bytes bytes(allocator);
    if (!appendUTF8(bytes, allocator, path) || bytes.size() == 0) return nullptr;
    Bytes text(allocator);
    text.append("file://");
    // A relative path is prefixed with the escaped working directory, read into a buffer from the
    // caller's allocator.
    if (bytes.data()[0] != '/') {
        char *cwd = static_cast<char *>(ZelAllocatorAllocate(allocator, PATH_MAX));
        if (!cwd) return nullptr;
        const bool haveDirectory = getcwd(cwd, PATH_MAX) != nullptr;
        if (haveDirectory) appendEscapedPath(text, cwd, static_cast<ZelIndex>(std::strlen(cwd)));
        ZelAllocatorDeallocate(allocator, cwd);
        if (!haveDirectory) return nullptr;
        if (!text.endsWith('/')) text.append('/');
    }
    appendEscapedPath(text, bytes.data(), bytes.size());
    if (isDirectory && !text.endsWith('/')) text.append('/');
    return createURL(allocator, text);
}

ZelURLRef ZelURLCreateCopyAppendingPathComponent(ZelAllocatorRef allocator, ZelURLRef url,
                                                 ZelStringRef pathComponent, bool isDirectory) {
    ZEL_REQUIRE(isURL(url), nullptr);
    ZEL_REQUIRE(zel::isA(pathComponent, kZelStringTypeID), nullptr);
    Bytes component(allocator);
    if (!appendUTF8(component, allocator, pathComponent)) return nullptr;
    Bytes text(allocator);
    if (!appendUTF8(text, allocator, url->string)) return nullptr;
    // Escaping keeps a '/' in the component a separator, while '?' and '#' become %3F and %23 and
    // cannot start a query.
    if (!text.endsWith('/')) text.append('/');
    appendEscapedPath(text, component.data(), component.size());
    if (isDirectory && !text.endsWith('/')) text.append('/');
    return createURL(allocator, text);
}

ZelStringRef ZelURLGetString(ZelURLRef url) {
    ZEL_REQUIRE(isURL(url), nullptr);
    return url->string;
}

ZelStringRef ZelURLCopyScheme(ZelURLRef url) {
    ZEL_REQUIRE(isURL(url), nullptr);
    Bytes text(ZelGetAllocator(url));
    if (!appendUTF8(text, ZelGetAllocator(url), url->string)) return nullptr;
    const ZelIndex length = schemeLength(text.data(), text.size());
    if (length == 0) return nullptr;
    text.truncate(length);
    char *s = const_cast<char *>(text.data());
    for (ZelIndex i = 0; i < length; i++)
        if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] - 'A' + 'a');
    return createString(ZelGetAllocator(url), text);
}

ZelStringRef ZelURLCopyFileSystemPath(ZelURLRef url, ZelURLPathStyle pathStyle) {
    ZEL_REQUIRE(isURL(url), nullptr);
    ZEL_REQUIRE(pathStyle == kZelURLPOSIXPathStyle, nullptr);
    Bytes path(ZelGetAllocator(url));
    // A non-file scheme, a bad escape or no memory each give NULL; otherwise the result is the
    // unescaped path without its trailing slash.
    if (resourcePath(ZelGetAllocator(url), url, path) != kZelURLErrorNone) return nullptr;
    return createString(ZelGetAllocator(url), path);
}

bool ZelURLGetFileSystemRepresentation(ZelURLRef url, char *buffer, ZelIndex maxBufLen) {
    ZEL_REQUIRE(isURL(url), false);
    ZEL_REQUIRE(buffer != NULL && maxBufLen > 0, false);
    Bytes path(nullptr);
    // The path and its NUL must both fit: a 5-byte path needs maxBufLen of at least 6.
    if (resourcePath(nullptr, url, path) != kZelURLErrorNone || path.size() >= maxBufLen)
        return false;
    std::memcpy(buffer, path.data(), static_cast<size_t>(path.size()) + 1);
    return true;
}

bool ZelURLCreateDataAndPropertiesFromResource(ZelAllocatorRef allocator, ZelURLRef url,
                                               ZelDataRef *resourceData,
                                               ZelDictionaryRef *properties,
                                               ZelArrayRef desiredProperties, int32_t *errorCode) {
    // Presetting the code means a failed argument check below still reports ImproperArguments.
    if (errorCode) *errorCode = kZelURLErrorImproperArguments;
    ZEL_REQUIRE(isURL(url), false);
    ZEL_REQUIRE(desiredProperties == NULL || zel::isA(desiredProperties, kZelArrayTypeID), false);
    const int32_t error = readResource(allocator, url, resourceData, properties, desiredProperties);
    if (errorCode) *errorCode = error;
    return error == kZelURLErrorNone;
}

bool ZelURLWriteDataAndPropertiesToResource(ZelURLRef url, ZelDataRef data,
                                            ZelDictionaryRef properties, int32_t *errorCode) {
    if (errorCode) *errorCode = kZelURLErrorImproperArguments;
    ZEL_REQUIRE(isURL(url), false);
    ZEL_REQUIRE(data == NULL || zel::isA(data, kZelDataTypeID), false);
    ZEL_REQUIRE(properties == NULL || zel::isA(properties, kZelDictionaryTypeID), false);
    const int32_t error = writeResource(url, data, properties);
    if (errorCode) *errorCode = error;
    return error == kZelURLErrorNone;
}

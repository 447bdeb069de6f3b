/*
 * Recordings.cpp: recordings opened for reading, and a look at what a file holds.
 */
#include "Recordings.h"

#include "Errors.h"

#include <KovFileSetReadStream.h>
#include <KovTarnRecording.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rivarudazo {

ZelReadStreamRef openRecordings(const std::vector<std::string> &files) {
    ZelMutableArrayRef paths = ZelArrayCreateMutable(nullptr, 0, &kZelTypeArrayCallBacks);
    if (!paths) {
        fail("out of memory");
        return nullptr;
    }
    for (const std::string &file : files) {
        // Each file is checked for reading here, one by one, so the error names the file and its
        // errno; the stream itself can only say that it failed.
        if (access(file.c_str(), R_OK) != 0) {
            fail("cannot open " + file + ": " + std::strerror(errno));
            ZelRelease(paths);
            return nullptr;
        }
        ZelStringRef path =
            ZelStringCreateWithCString(nullptr, file.c_str(), kZelStringEncodingUTF8);
        if (!path) {
            fail("not a UTF-8 path: " + file);
            ZelRelease(paths);
            return nullptr;
        }
        ZelArrayAppendValue(paths, path);
        ZelRelease(path);
    }
    ZelReadStreamRef stream = KovFileSetReadStreamCreate(nullptr, paths, true);
    ZelRelease(paths);
    if (!stream) {
        fail("cannot read the recordings");
        return nullptr;
    }
    // The stream is opened before it is returned, so callers can read from it at once.
    ZelReadStreamOpen(stream);
    return stream;
}

std::optional<std::vector<uint64_t>> recordingSizes(const std::vector<std::string> &paths) {
    std::vector<uint64_t> sizes;
    for (const std::string &path : paths) {
        struct stat info;
        int error = 0;
        // A failing access or stat keeps its errno. A directory becomes EISDIR, and any other
        // non-regular file (a FIFO, a device) becomes EINVAL, which gets its own message. No paths
        // at all gives an empty vector, not nullopt.
        if (access(path.c_str(), R_OK) != 0 || stat(path.c_str(), &info) != 0)
            error = errno;
        else if (!S_ISREG(info.st_mode))
            error = S_ISDIR(info.st_mode) ? EISDIR : EINVAL;
        if (error == EINVAL) {
            fail("cannot read " + path + ": a recording must be a regular file");
            return std::nullopt;
        }
        if (error != 0) {
            fail("cannot open " + path + ": " + std::strerror(error));
            return std::nullopt;
        }
        sizes.push_back(static_cast<uint64_t>(info.st_size));
    }
    return sizes;
}

bool holdsRecordHeader(const std::vector<uint8_t> &bytes) {
    const uint8_t *end = bytes.data() + bytes.size();
    // memchr jumps to the next sync byte. When the header there fails its check, the loop's p++
    // steps past that byte and the search goes on. The check sees at most 64 bytes, fewer near the
    // end. Empty bytes never enter the loop.
    for (const uint8_t *p = bytes.data(); p < end; p++) {
        p = static_cast<const uint8_t *>(std::memchr(p, kKovTarnRecordSync, size_t(end - p)));
        if (!p) return false;
        if (KovTarnRecordingCheckRecordHeader(p, ZelIndex(std::min<ptrdiff_t>(end - p, 64))) > 0)
            return true;
    }
    return false;
}

std::vector<uint8_t> fileStart(const std::string &path, size_t most) {
    const bool standardInput = path.empty() || path == "-";
    const int descriptor =
        standardInput ? STDIN_FILENO : open(path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC);
    std::vector<uint8_t> bytes(most);
    size_t held = 0;
    /* pread: standard input may already have been read through, and keeps its position. */
    while (descriptor >= 0 && held < most) {
        // The offset is given on each call. So a pipe on standard input, where pread fails, gives
        // no bytes, and an open that failed also leaves the vector empty.
        const ssize_t got = pread(descriptor, bytes.data() + held, most - held, off_t(held));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        held += size_t(got);
    }
    // Standard input is never closed here.
    if (descriptor >= 0 && !standardInput) close(descriptor);
    bytes.resize(held);
    return bytes;
}

long long bytesLeftInFile(ZelReadStreamRef stream) {
    long long left = -1;
    ZelTypeRef value =
        ZelReadStreamCopyProperty(stream, kKovFileSetReadStreamPropertyBytesLeftInFile);
    // Only a number is read; a missing property or a value of another kind leaves -1, and any
    // copied value is released.
    if (value && ZelGetTypeID(value) == ZelNumberGetTypeID())
        ZelNumberGetValue(static_cast<ZelNumberRef>(value), kZelNumberLongLongType, &left);
    if (value) ZelRelease(value);
    return left;
}

} // namespace rivarudazo

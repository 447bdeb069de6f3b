/*
 * RecordingFile.cpp: header sets to a file as they are made, never over another recording.
 */
#include "RecordingFile.h"

#include <KovTarnRecording.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rivarudazo {
namespace {

/* 0, or the errno of the write that failed. */
int writeAll(int descriptor, const uint8_t *bytes, size_t length) {
    for (size_t done = 0; done < length;) {
        const ssize_t n = ::write(descriptor, bytes + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

std::string directoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/* Cuts an existing recording back to its last whole record, the end where new sets go. */
bool cutToWholeRecords(int descriptor, uint64_t size, uint64_t &cut, std::string &error) {
    if (size == 0) return true;
    void *mapped = mmap(nullptr, static_cast<size_t>(size), PROT_READ, MAP_SHARED, descriptor, 0);
    if (mapped == MAP_FAILED) {
        error = std::strerror(errno);
        return false;
    }
    const uint64_t end = endOfWholeRecords(static_cast<const uint8_t *>(mapped), size);
    munmap(mapped, static_cast<size_t>(size));
    if (end == UINT64_MAX) {
        error = "not a recording: it holds no record";
        return false;
    }
    if (end < size && ftruncate(descriptor, static_cast<off_t>(end)) != 0) {
        error = std::strerror(errno);
        return false;
    }
    cut = size - end;
    return true;
}

} // namespace

uint64_t endOfWholeRecords(const uint8_t *bytes, uint64_t size) {
    uint64_t at = 0, end = 0;
    bool any = false;
    while (at < size) {
        /* The reader's own rule: a valid record header whose record is all there is a record;
         * anything else is skipped a byte at a time until one is. */
        const uint64_t left = size - at;
        const ZelIndex length = KovTarnRecordingCheckRecordHeader(
            bytes + at, static_cast<ZelIndex>(left < 64 ? left : 64));
        if (length > 0 && static_cast<uint64_t>(length) <= left) {
            at += static_cast<uint64_t>(length);
            end = at;
            any = true;
        } else if (length > 0) {
            /* A record cut short: it ends the data. */
            break;
        } else {
            at++;
            /* Skipped bytes without a sync byte can never join new records into one. */
            if (bytes[at - 1] != kKovTarnRecordSync && at - 1 == end) end = at;
        }
    }
    return any ? end : UINT64_MAX;
}

RecordingFile::~RecordingFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

RecordingFile::Opened RecordingFile::open(const std::string &path, bool append,
                                          std::string &error) {
    struct stat info;
    const bool exists = stat(path.c_str(), &info) == 0;
    if (exists && S_ISDIR(info.st_mode)) {
        error = std::strerror(EISDIR);
        return Opened::kFailed;
    }
    regular_ = !exists || S_ISREG(info.st_mode);
    if (exists && regular_ && !append) return Opened::kExists;
    int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC;
    if (!exists) flags |= O_CREAT | O_EXCL;
    if (exists && regular_) flags = O_RDWR | O_APPEND | O_NOCTTY | O_CLOEXEC;
    descriptor_ = ::open(path.c_str(), flags, 0666);
    if (descriptor_ < 0) {
        const int reason = errno;
        /* Made by somebody else between the look and the open: theirs. */
        if (reason == EEXIST && !append) return Opened::kExists;
        error = std::strerror(reason);
        return Opened::kFailed;
    }
    if (exists && regular_ &&
        !cutToWholeRecords(descriptor_, static_cast<uint64_t>(info.st_size), cut_, error)) {
        ::close(descriptor_);
        descriptor_ = -1;
        return Opened::kFailed;
    }
    if (!exists) {
        /* The new name survives a power cut once its directory is durable. */
        const int folder = ::open(directoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            fsync(folder);
            ::close(folder);
        }
    }
    return Opened::kOk;
}

bool RecordingFile::write(const uint8_t *bytes, size_t length, std::string &error) {
    int reason = writeAll(descriptor_, bytes, length);
    if (reason == 0 && durable_ && regular_ && fdatasync(descriptor_) != 0) reason = errno;
    if (reason != 0) error = std::strerror(reason);
    return reason == 0;
}

bool RecordingFile::close(std::string &error) {
    if (descriptor_ < 0) return true;
    int reason = regular_ && fdatasync(descriptor_) != 0 ? errno : 0;
    if (::close(descriptor_) != 0 && reason == 0) reason = errno;
    descriptor_ = -1;
    if (reason != 0) error = std::strerror(reason);
    return reason == 0;
}

} // namespace rivarudazo

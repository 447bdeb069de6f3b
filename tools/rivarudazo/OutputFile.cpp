/*
 * OutputFile.cpp: a whole document to -o's file, without replacing what is not a file of ours.
 */
#include "OutputFile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace rivarudazo {
namespace {

/* As the kernel, give up on a chain of more links than this. */
constexpr int kMostLinks = 40;

std::string directoryOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string baseOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

/* The path that path's chain of symbolic links ends at (which need not exist yet); the errno
 * of a failure in error. */
std::string followLinks(std::string path, int &error) {
    for (int links = 0; links <= kMostLinks; links++) {
        struct stat info;
        if (lstat(path.c_str(), &info) != 0) {
            if (errno != ENOENT) error = errno;
            return path;
        }
        if (!S_ISLNK(info.st_mode)) return path;
        char target[PATH_MAX];
        const ssize_t length = readlink(path.c_str(), target, sizeof target - 1);
        if (length <= 0) {
            error = length < 0 ? errno : ENOENT;
            return path;
        }
        const std::string next(target, static_cast<size_t>(length));
        path = next.front() == '/' ? next : directoryOf(path) + "/" + next;
    }
    error = ELOOP;
    return path;
}

/* 0, or the errno of the write that failed. */
int writeAll(int descriptor, const void *bytes, size_t size) {
    const char *p = static_cast<const char *>(bytes);
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(descriptor, p + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

bool isStandardOutputName(const std::string &path) { return path == "-" || path == "/dev/stdout"; }

OutputFile::~OutputFile() {
    if (descriptor_ >= 0) close(descriptor_);
    if (!temporary_.empty()) unlink(temporary_.c_str());
}

std::string OutputFile::open(const std::string &path) {
    if (isStandardOutputName(path)) {
        standardOutput_ = true;
        return "";
    }
    int error = 0;
    target_ = followLinks(path, error);
    if (error != 0) return std::strerror(error);
    struct stat info;
    const bool exists = stat(target_.c_str(), &info) == 0;
    if (!exists && errno != ENOENT) return std::strerror(errno);
    if (exists && S_ISDIR(info.st_mode)) return std::strerror(EISDIR);
    if (exists && !S_ISREG(info.st_mode)) {
        /* A device, FIFO or socket: written through, the node itself left alone. */
        descriptor_ = ::open(target_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
        return descriptor_ >= 0 ? "" : std::strerror(errno);
    }
    std::string temporary = directoryOf(target_) + "/." + baseOf(target_) + ".XXXXXX";
    descriptor_ = mkostemp(&temporary[0], O_CLOEXEC);
    if (descriptor_ < 0) return std::strerror(errno);
    temporary_ = temporary;
    /* mkostemp makes the file private: it gets the target's mode, or the usual one. */
    mode_t mode = exists ? info.st_mode & 07777 : 0;
    if (!exists) {
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    return fchmod(descriptor_, mode) == 0 ? "" : std::strerror(errno);
}

std::string OutputFile::commit(const void *bytes, size_t size) {
    if (standardOutput_) {
        const int error = writeAll(STDOUT_FILENO, bytes, size);
        return error == 0 ? "" : std::strerror(error);
    }
    int error = writeAll(descriptor_, bytes, size);
    if (error == 0 && !temporary_.empty() && fsync(descriptor_) != 0) error = errno;
    if (close(descriptor_) != 0 && error == 0) error = errno;
    descriptor_ = -1;
    if (error == 0 && !temporary_.empty()) {
        if (rename(temporary_.c_str(), target_.c_str()) != 0) return std::strerror(errno);
        temporary_.clear();
        /* The new name is as durable as the directory that holds it. */
        const int folder = ::open(directoryOf(target_).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folder >= 0) {
            fsync(folder);
            close(folder);
        }
    }
    return error == 0 ? "" : std::strerror(error);
}

} // namespace rivarudazo

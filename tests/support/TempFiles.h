/*
 * Files for tests: a temporary directory that removes itself, and a look at /proc/locks.
 */
#ifndef RIVA_TEMP_FILES_H
#define RIVA_TEMP_FILES_H

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <stdlib.h>
#include <sys/types.h>

namespace testsupport {

/* A new directory under /tmp, removed with everything in it when the object goes. */
class TempDirectory {
public:
    TempDirectory() {
        char pattern[] = "/tmp/RivArudazoTestXXXXXX";
        path_ = mkdtemp(pattern) ? pattern : "";
    }
    ~TempDirectory() {
        if (!path_.empty()) std::filesystem::remove_all(path_);
    }
    TempDirectory(const TempDirectory &) = delete;
    TempDirectory &operator=(const TempDirectory &) = delete;

    const std::string &path() const { return path_; }
    /* Writes content to the file name in the directory; returns its path. */
    std::string write(const std::string &name, const std::vector<uint8_t> &content) const {
        const std::string path = path_ + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        return path;
    }

private:
    std::string path_;
};

/* The whole of the file at path, as text or as bytes; empty when it cannot be read. */
inline std::string readText(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}
inline std::vector<uint8_t> readBytes(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(file),
                                std::istreambuf_iterator<char>());
}

/* True when /proc/locks shows a process queued for a lock on the file with this inode. */
inline bool someoneWaitsForLockOn(ino_t inode) {
    std::ifstream locks("/proc/locks");
    const std::string id = ":" + std::to_string(inode) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("->") != std::string::npos && line.find(id) != std::string::npos) return true;
    return false;
}

} // namespace testsupport

#endif

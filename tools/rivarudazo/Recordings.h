/*
 * Recordings.h: recordings opened for reading, and a look at what a file holds.
 */
#ifndef RIVARUDAZO_RECORDINGS_H
#define RIVARUDAZO_RECORDINGS_H

#include <RivArudazo.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rivarudazo {

/* The recordings at paths as one read stream, the files one after the other under shared locks,
 * opened; NULL after a clear error on standard error (a file that cannot be read). */
ZelReadStreamRef openRecordings(const std::vector<std::string> &paths);
/* The size of each recording at paths, after checking that each is a regular file that can be
 * read; nullopt after a clear error on standard error. */
std::optional<std::vector<uint64_t>> recordingSizes(const std::vector<std::string> &paths);
/* The bytes of its current file that a file set stream has still to give; -1 when it cannot say. */
long long bytesLeftInFile(ZelReadStreamRef stream);

/* ---- Telling inputs apart ------------------------------------------------------------------ */

/* How far into a file the tool looks to tell what it holds. */
constexpr size_t kLookAtBytes = 64 * 1024;

/* True when a record header (KovTarnRecordingCheckRecordHeader) starts anywhere in bytes. Bus
 * bytes hold one only by chance of line noise in all six of its first bytes. */
bool holdsRecordHeader(const std::vector<uint8_t> &bytes);
/* Up to most bytes from the start of the file at path ("-" or "" for standard input, when it is
 * a file); fewer or none when it is shorter or cannot be read. */
std::vector<uint8_t> fileStart(const std::string &path, size_t most = kLookAtBytes);

} // namespace rivarudazo

#endif

/*
 * RecordingFile.h: the file that decode --record keeps the traffic in.
 *
 * Each header set goes to the file with one write as soon as it is made, so that a crash or a
 * signal loses at most the set in progress; with durable(), each write is also made durable
 * (fdatasync) before the next set is taken, so that a power cut loses no more either. A
 * recording that is there already is never truncated or replaced: a new file is created only
 * where none exists, and an existing one is added to only when appending is asked for. Anything
 * that is not a regular file (a FIFO, a device) is written through as it is.
 */
#ifndef RIVARUDAZO_RECORDING_FILE_H
#define RIVARUDAZO_RECORDING_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace rivarudazo {

class RecordingFile {
public:
    enum class Opened { kOk, kExists, kFailed };

    RecordingFile() = default;
    RecordingFile(const RecordingFile &) = delete;
    RecordingFile &operator=(const RecordingFile &) = delete;
    ~RecordingFile();

    /* Opens path: a new file, or with append the end of an existing recording. A recording that
     * ends inside a record (a write cut short) is first cut back to its last whole record, so
     * that the torn record cannot take the next set in; cutBytes() tells how much went. kExists
     * when path exists and append is false; kFailed with the reason in error. */
    Opened open(const std::string &path, bool append, std::string &error);
    /* Each write made durable before it returns (fdatasync). */
    void setDurable(bool durable) { durable_ = durable; }
    /* Writes one whole header set's records; false with the reason in error. */
    bool write(const uint8_t *bytes, size_t length, std::string &error);
    /* Makes everything durable and closes; false with the reason in error. */
    bool close(std::string &error);
    bool isOpen() const { return descriptor_ >= 0; }
    uint64_t cutBytes() const { return cut_; }

private:
    int descriptor_ = -1;
    bool regular_ = false;
    bool durable_ = false;
    uint64_t cut_ = 0;
};

/* Where the whole records of a recording of size bytes end: the offset after its last whole
 * record, past bytes that the reader skips (damage that holds no record sync byte), or
 * UINT64_MAX when bytes hold no record at all although they are not empty. */
uint64_t endOfWholeRecords(const uint8_t *bytes, uint64_t size);

} // namespace rivarudazo

#endif

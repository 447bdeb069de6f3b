/*
 * Output.h: how decode and replay write their headers: text (the layout for people), CSV and
 * JSON Lines (for spreadsheets and notebooks), all through one buffered writer on standard
 * output.
 *
 * Text: one line per header, the fields of a known packet indented under it (a line that names
 * the devices, then "name: text" per field). Names and texts come from the specification file;
 * so that each stays on its line and sends the terminal nothing, their control characters are
 * escaped: \n, \r and \t, any other as \xHH (a C1 control as both bytes of its UTF-8, such as
 * \xC2\x85), and a backslash as \\ so that the escapes read back unambiguously.
 *
 * CSV (RFC 4180 quoting, LF line ends, a header line first), one row per header:
 *
 *   [set_time,]time,channel,kind,source,destination,command,data,value_id,value,
 *   field_id,field_name,field_value,unit,text
 *
 *   set_time     replay only: the header set's time
 *   time         the header's time, UTC, "2026-12-12T10:15:00.123Z"
 *   kind         packet or datagram
 *   source, destination, command, value_id   "0x1234"
 *   data         a packet's frame data in hex, two digits a byte, no separators
 *   value        a datagram's value, decimal
 *   field_*      with --spec, a packet that the specification knows has one row per field
 *                (the header's columns repeated): field_id, field_name (in --lang),
 *                field_value (decimal with the field's precision), unit (its code), text (the
 *                value as the text layout writes it, with the unit's text)
 * Columns that do not apply to a row are empty; the columns are the same whatever the data, so
 * that a month of files concatenates into one table, and one row per field value ("long" form)
 * is what pandas pivots or filters without knowing the packets beforehand.
 *
 * JSON Lines: one object per header, members in this order, absent when they do not apply:
 *   set_time (replay), time, channel, kind, source, destination, command, data (packets),
 *   value_id and value (datagrams), fields (packets with --spec: field id -> {"name", "value",
 *   "unit", "text"}, {} for a packet the specification does not know; value null when not a
 *   finite number, unit null for none).
 *
 * Writing stops at the first failure. A reader that went away (EPIPE, "| head") is a quiet end;
 * any other failure is reported by the command.
 */
#ifndef RIVARUDAZO_OUTPUT_H
#define RIVARUDAZO_OUTPUT_H

#include "RedisPublisher.h"

#include <KovTarnHeader.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rivarudazo {

enum class Format { kText, kCsv, kJson };

/* text, csv or json; nullopt for anything else. */
std::optional<Format> parseFormat(const std::string &name);

/* A buffered writer on a file descriptor (standard output). */
class OutputBuffer {
public:
    explicit OutputBuffer(int descriptor);
    OutputBuffer(const OutputBuffer &) = delete;
    OutputBuffer &operator=(const OutputBuffer &) = delete;
    ~OutputBuffer();

    void append(const char *bytes, size_t length) {
        if (used_ + length > kCapacity) {
            flush();
            if (length > kCapacity) {
                writeAll(bytes, length);
                return;
            }
        }
        std::memcpy(buffer_.get() + used_, bytes, length);
        used_ += length;
    }
    void append(const std::string &text) { append(text.data(), text.size()); }
    void put(char c) {
        if (used_ == kCapacity) flush();
        buffer_[used_++] = c;
    }
    /* Room for up to n bytes written straight into the buffer; commit(end) keeps them. */
    char *reserve(size_t n) {
        if (used_ + n > kCapacity) flush();
        return buffer_.get() + used_;
    }
    void commit(char *end) { used_ = static_cast<size_t>(end - buffer_.get()); }

    void flush();
    /* True once writing has stopped: the reader went away, or a write failed. */
    bool ended() const { return closed_ || error_ != 0; }
    /* True when the reader went away. */
    bool closed() const { return closed_; }
    /* The errno of a write that failed for another reason, else 0. */
    int error() const { return error_; }

private:
    static constexpr size_t kCapacity = 1 << 16;
    void writeAll(const char *bytes, size_t length);

    int descriptor_;
    std::unique_ptr<char[]> buffer_;
    size_t used_ = 0;
    bool closed_ = false;
    int error_ = 0;
};

/* One header as a writer shows it. */
struct HeaderRow {
    KovTarnHeaderRef header = nullptr;
    bool datagram = false;
    const uint8_t *data = nullptr; /* a packet's frame data */
    size_t length = 0;
    std::optional<double> setTime;                   /* replay */
    bool interpreted = false;                        /* --spec was given */
    const std::vector<FieldValue> *fields = nullptr; /* the packet is known: its fields */
    const std::string *device = nullptr;             /* the packet is known: its devices */
};

class Writer {
public:
    virtual ~Writer() = default;
    /* A CSV header line; nothing for the others. */
    virtual void begin() {}
    /* Before the headers of a header set (replay): the text layout's set line. */
    virtual void headerSet(double /*time*/, size_t /*count*/) {}
    virtual void header(const HeaderRow &row) = 0;
    /* Whether the text layout wants the line that names the devices. */
    virtual bool wantsDevice() const { return false; }

    /* A writer of format on out; replay adds the set's time to each row. */
    static std::unique_ptr<Writer> create(Format format, OutputBuffer &out, bool replay);
};

} // namespace rivarudazo

#endif

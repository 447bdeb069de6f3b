/*
 * Output.cpp: the text, CSV and JSON Lines writers and the buffer under them.
 */
#include "Output.h"

#include "Calendar.h"

#include <KovTarnDatagram.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <unistd.h>

namespace rivarudazo {

// Names are case-sensitive, so "CSV" gives nullopt.
std::optional<Format> parseFormat(const std::string &name) {
    if (name == "text") return Format::kText;
    if (name == "csv") return Format::kCsv;
    if (name == "json") return Format::kJson;
    return std::nullopt;
}

OutputBuffer::OutputBuffer(int descriptor)
    : descriptor_(descriptor), buffer_(new char[kCapacity]) {}

// Flushing on destruction sends the last buffered rows to the descriptor.
OutputBuffer::~OutputBuffer() { flush(); }

void OutputBuffer::flush() {
    // used_ is reset before the write, so bytes a failed write could not send are dropped and not
    // retried on the next flush.
    const size_t used = used_;
    used_ = 0;
    writeAll(buffer_.get(), used);
}

void OutputBuffer::writeAll(const char *bytes, size_t length) {
    // The loop continues after partial writes and retries on EINTR. Once ended() holds, after a
    // closed pipe or an error, later output is dropped silently.
    while (length > 0 && !ended()) {
        const ssize_t n = write(descriptor_, bytes, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // EPIPE only marks the reader as gone, kept apart from errors. A write that returns 0
            // is recorded as EIO.
            if (n < 0 && errno == EPIPE)
                closed_ = true;
            else
                error_ = n < 0 ? errno : EIO;
            return;
        }
        bytes += n;
        length -= static_cast<size_t>(n);
    }
}

namespace {

const char kHexDigits[] = "0123456789ABCDEF";

/* The writers format into the buffer directly: a row costs a few hundred bytes of copying and
 * no printf, which is what keeps a day of traffic fast. */
char *putHex16(char *p, unsigned value) {
    *p++ = '0';
    *p++ = 'x';
    *p++ = kHexDigits[value >> 12 & 0xF];
    *p++ = kHexDigits[value >> 8 & 0xF];
    *p++ = kHexDigits[value >> 4 & 0xF];
    *p++ = kHexDigits[value & 0xF];
    return p;
}

/* The two hex digits of each byte, so that frame data goes two characters at a time. */
struct HexPairs {
    // pairs[b] holds the two characters of b, so pairs[0xA7] is 'A','7', with no terminator.
    char pairs[256][2];
    HexPairs() {
        for (int i = 0; i < 256; i++) {
            pairs[i][0] = kHexDigits[i >> 4];
            pairs[i][1] = kHexDigits[i & 0xF];
        }
    }
};
const HexPairs kHexPairs;

char *putByte(char *p, uint8_t byte) {
    // Exactly two bytes are copied and no terminator is written. The returned pointer lies just
    // past them.
    std::memcpy(p, kHexPairs.pairs[byte], 2);
    return p + 2;
}

/* Upper-case hex of 4 bytes, 8 characters, computed on all nibbles at once: frame data is most
 * of a CSV or JSON row. Each byte is spread over 16 bits, its nibbles split into two bytes in
 * output order, and 7 more added to those of 10 and up to reach 'A'. Little-endian: the first
 * byte in memory is the lowest, in and out. */
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
char *putFourBytes(char *p, const uint8_t *bytes) {
    uint32_t word;
    std::memcpy(&word, bytes, 4);
    // For the bytes 12 AB 00 F0 the two spreads give 0x00F0000000AB0012, each byte in its own
    // 16-bit lane. nibbles then holds 01 02 0A 0B 00 00 0F 00 in memory, and the text is
    // "12AB00F0".
    uint64_t spread = word;
    spread = (spread | spread << 16) & 0x0000FFFF0000FFFFull;
    spread = (spread | spread << 8) & 0x00FF00FF00FF00FFull;
    const uint64_t nibbles =
        (spread >> 4 & 0x000F000F000F000Full) | (spread & 0x000F000F000F000Full) << 8;
    // Adding 6 carries into bit 4 only for nibbles 10 to 15, so each such byte gets 7: 0x0A + 0x30
    // + 7 is 'A'. The largest sum, 0x0F + 6, stays inside its byte.
    const uint64_t letters = ((nibbles + 0x0606060606060606ull) >> 4 & 0x0101010101010101ull) * 7;
    const uint64_t text = nibbles + 0x3030303030303030ull + letters;
    std::memcpy(p, &text, 8);
    return p + 8;
}
#endif

/* Upper-case hex of length bytes, two characters a byte. */
char *putHexBytes(char *p, const uint8_t *bytes, size_t length) {
    size_t i = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // On little-endian builds whole groups of four go through putFourBytes, and the rest go byte
    // by byte. Other builds take every byte singly, with the same text.
    for (; i + 4 <= length; i += 4)
        p = putFourBytes(p, bytes + i);
#endif
    for (; i < length; i++)
        p = putByte(p, bytes[i]);
    return p;
}

/* The time of a replayed row's header set: the same for every row of the set, so written once. */
class SetTimeText {
public:
    char *put(char *p, double time) {
        // The last formatted time is cached. length_ 0 forces formatting on the first call, even
        // when the time equals the initial 0.0.
        if (time != time_ || length_ == 0) {
            length_ = formatIsoTime(time, text_);
            time_ = time;
        }
        std::memcpy(p, text_, length_);
        return p + length_;
    }

private:
    double time_ = 0.0;
    size_t length_ = 0;
    char text_[32];
};

char *putInt(char *p, long long value) {
    char digits[24];
    int n = 0;
    // The magnitude is taken in unsigned arithmetic, so the most negative long long negates
    // without overflow. Digits come lowest first and are written back reversed: -405 collects
    // '5','0','4' and writes "-405".
    unsigned long long magnitude = value < 0 ? 0ull - static_cast<unsigned long long>(value)
                                             : static_cast<unsigned long long>(value);
    do {
        digits[n++] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    if (value < 0) *p++ = '-';
    while (n)
        *p++ = digits[--n];
    return p;
}

char *putText(char *p, const char *text, size_t length) {
    std::memcpy(p, text, length);
    return p + length;
}

// N - 1 leaves out the literal's terminating NUL, so putLiteral(p, "  ") writes 2 bytes.
template <size_t N> char *putLiteral(char *p, const char (&text)[N]) {
    return putText(p, text, N - 1);
}

/* A field's value with its precision's decimals; empty when it is not a finite number. */
std::string numberText(const FieldValue &field) {
    if (!std::isfinite(field.value)) return std::string();
    char text[64];
    // Precision is clamped to 0..9. With 3.14159, precision 2 gives "3.14" and precision -1 gives
    // "3".
    const int precision = field.precision < 0 ? 0 : field.precision > 9 ? 9 : field.precision;
    const int n = std::snprintf(text, sizeof text, "%.*f", precision, field.value);
    // A failed or truncated snprintf gives an empty text, which the writers treat like a
    // non-finite value.
    return n > 0 && static_cast<size_t>(n) < sizeof text ? std::string(text, static_cast<size_t>(n))
                                                         : std::string();
}

/* ---- text ---------------------------------------------------------------------------------- */

class TextWriter : public Writer {
public:
    // In replay the two-space indent nests each header's lines under its "header set" line.
    TextWriter(OutputBuffer &out, bool replay) : out_(out), indent_(replay ? "  " : "") {}

    bool wantsDevice() const override { return true; }

    void headerSet(double time, size_t count) override {
        char *p = out_.reserve(96);
        p = putLiteral(p, "header set ");
        p = putTime(p, time);
        p = putLiteral(p, "  ");
        p = putInt(p, static_cast<long long>(count));
        p = putLiteral(p, " headers\n");
        out_.commit(p);
    }

    void header(const HeaderRow &row) override {
        KovTarnHeaderRef header = row.header;
        char *p = out_.reserve(160 + 3 * row.length);
        p = putText(p, indent_.data(), indent_.size());
        p = putTime(p, KovTarnHeaderGetTime(header));
        p = putLiteral(p, "  ch ");
        p = putInt(p, KovTarnHeaderGetChannel(header));
        p = putLiteral(p, row.datagram ? "  datagram  " : "  packet    ");
        p = putHex16(p, static_cast<uint16_t>(KovTarnHeaderGetSourceAddress(header)));
        p = putLiteral(p, " -> ");
        p = putHex16(p, static_cast<uint16_t>(KovTarnHeaderGetDestinationAddress(header)));
        p = putLiteral(p, "  cmd ");
        p = putHex16(p, static_cast<uint16_t>(KovTarnHeaderGetCommand(header)));
        if (row.datagram) {
            const auto datagram = static_cast<KovTarnDatagramRef>(header);
            p = putLiteral(p, "  id ");
            p = putHex16(p, KovTarnDatagramGetValueId(datagram));
            p = putLiteral(p, "  value ");
            p = putInt(p, KovTarnDatagramGetValue(datagram));
        } else {
            p = putLiteral(p, "  ");
            // The frame count is length / 4, so 12 bytes gives "3 frames". In the loop below every
            // byte gets a leading space, and each group of four gets one more: "  12 34 56 78  9A
            // ...".
            p = putInt(p, static_cast<long long>(row.length / 4));
            p = putLiteral(p, " frames");
            for (size_t i = 0; i < row.length; i++) {
                if (i % 4 == 0) *p++ = ' ';
                *p++ = ' ';
                p = putByte(p, row.data[i]);
            }
        }
        *p++ = '\n';
        out_.commit(p);
        // Rows without fields end here. Field lines use append and put, which do not need a size
        // reserved in advance, because names and texts have no fixed length.
        if (!row.fields) return;
        out_.append(indent_);
        out_.append("    ", 4);
        // The device line is written even when no device is set, as an indent alone.
        if (row.device) putEscaped(*row.device);
        out_.put('\n');
        for (const FieldValue &field : *row.fields) {
            out_.append(indent_);
            out_.append("      ", 6);
            putEscaped(field.name);
            out_.append(": ", 2);
            putEscaped(field.text);
            out_.put('\n');
        }
    }

private:
    static char *putTime(char *p, double time) { return p + formatTextTime(time, p); }

    /* Names come from the specification file: a line end or an escape sequence in one must
     * neither start a line of its own nor reach the terminal. */
    static bool needsEscape(const std::string &text, size_t i) {
        // Escaping applies to bytes below 0x20, DEL, the backslash, and the two-byte UTF-8 C1
        // controls. In UTF-8 those controls are 0xC2 followed by 0x80 to 0x9F, which the & 0xE0
        // test matches.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        return c < 0x20 || c == 0x7F || c == '\\' ||
               (c == 0xC2 && i + 1 < text.size() &&
                (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80); /* U+0080..U+009F */
    }

    void putEscaped(const std::string &text) {
        size_t i = 0;
        // The leading run that needs no escape is copied in one append, which is the common
        // whole-string case.
        while (i < text.size() && !needsEscape(text, i))
            i++;
        out_.append(text.data(), i);
        for (; i < text.size(); i++) {
            const char c = text[i];
            if (!needsEscape(text, i)) {
                out_.put(c);
            } else if (c == '\\' || c == '\n' || c == '\r' || c == '\t') {
                out_.put('\\');
                out_.put(c == '\n' ? 'n' : c == '\r' ? 'r' : c == '\t' ? 't' : '\\');
            } else {
                putHexEscape(c);
                if (static_cast<unsigned char>(c) == 0xC2) putHexEscape(text[++i]); /* C1 */
            }
        }
    }

    void putHexEscape(char c) {
        const unsigned char b = static_cast<unsigned char>(c);
        // The four characters carry no terminator and are appended with an explicit length.
        const char escaped[4] = {'\\', 'x', kHexDigits[b >> 4], kHexDigits[b & 0xF]};
        out_.append(escaped, 4);
    }

    OutputBuffer &out_;
    const std::string indent_;
};

/* ---- CSV ----------------------------------------------------------------------------------- */

class CsvWriter : public Writer {
public:
    CsvWriter(OutputBuffer &out, bool replay) : out_(out), replay_(replay) {}

    // The set_time column appears only in replay. This matches putHeaderColumns, which writes
    // set_time only for rows that carry it.
    void begin() override {
        out_.append(std::string(replay_ ? "set_time," : "") +
                    "time,channel,kind,source,destination,command,data,value_id,value,"
                    "field_id,field_name,field_value,unit,text\n");
    }

    void header(const HeaderRow &row) override {
        // A row without fields still gets one line, with the five field columns empty, so every
        // line has the same column count.
        if (!row.fields || row.fields->empty()) {
            putHeaderColumns(row);
            out_.append(",,,,,\n", 6);
            return;
        }
        // Each field gets a line of its own, and the header columns are repeated on every one of
        // them.
        for (const FieldValue &field : *row.fields) {
            putHeaderColumns(row);
            out_.put(',');
            putField(field.id);
            out_.put(',');
            putField(field.name);
            out_.put(',');
            out_.append(numberText(field));
            out_.put(',');
            putField(field.unit);
            out_.put(',');
            putField(field.text);
            out_.put('\n');
        }
    }

private:
    /* set_time .. value, without the comma after value. */
    void putHeaderColumns(const HeaderRow &row) {
        KovTarnHeaderRef header = row.header;
        char *p = out_.reserve(160 + 2 * row.length);
        if (row.setTime) {
            p = setTime_.put(p, *row.setTime);
            *p++ = ',';
        }
        p += formatIsoTime(KovTarnHeaderGetTime(header), p);
        *p++ = ',';
        p = putInt(p, KovTarnHeaderGetChannel(header));
        p = row.datagram ? putLiteral(p, ",datagram,") : putLiteral(p, ",packet,");
        p = putHex16(p, static_cast<uint16_t>(KovTarnHeaderGetSourceAddress(header)));
        *p++ = ',';
        p = putHex16(p, static_cast<uint16_t>(KovTarnHeaderGetDestinationAddress(header)));
        *p++ = ',';
        p = putHex16(p, static_cast<uint16_t>(KovTarnHeaderGetCommand(header)));
        *p++ = ',';
        // A datagram leaves data empty, the comma after command and this one, then fills value_id
        // and value. A packet fills data and leaves value_id and value empty with ",,".
        if (row.datagram) {
            const auto datagram = static_cast<KovTarnDatagramRef>(header);
            *p++ = ',';
            p = putHex16(p, KovTarnDatagramGetValueId(datagram));
            *p++ = ',';
            p = putInt(p, KovTarnDatagramGetValue(datagram));
        } else {
            p = putHexBytes(p, row.data, row.length);
            p = putLiteral(p, ",,");
        }
        out_.commit(p);
    }

    /* RFC 4180: a field with a comma, a quote, CR or LF is quoted, its quotes doubled. */
    void putField(const std::string &text) {
        // Quoting example: a,"b" becomes "a,""b""".
        if (text.find_first_of(",\"\r\n") == std::string::npos) {
            out_.append(text);
            return;
        }
        out_.put('"');
        for (const char c : text) {
            if (c == '"') out_.put('"');
            out_.put(c);
        }
        out_.put('"');
    }

    OutputBuffer &out_;
    const bool replay_;
    SetTimeText setTime_;
};

/* ---- JSON Lines ---------------------------------------------------------------------------- */

class JsonWriter : public Writer {
public:
    explicit JsonWriter(OutputBuffer &out) : out_(out) {}

    void header(const HeaderRow &row) override {
        KovTarnHeaderRef header = row.header;
        char *p = out_.reserve(256 + 2 * row.length);
        *p++ = '{';
        if (row.setTime) {
            p = putLiteral(p, "\"set_time\":\"");
            p = setTime_.put(p, *row.setTime);
            p = putLiteral(p, "\",");
        }
        p = putLiteral(p, "\"time\":\"");
        p += formatIsoTime(KovTarnHeaderGetTime(header), p);
        p = putLiteral(p, "\",\"channel\":");
        p = putInt(p, KovTarnHeaderGetChannel(header));
        p = row.datagram ? putLiteral(p, ",\"kind\":\"datagram\",\"source\":\"")
                         : putLiteral(p, ",\"kind\":\"packet\",\"source\":\"");
        p = putHex16(p, static_cast<uint16_t>(KovTarnHeaderGetSourceAddress(header)));
        p = putLiteral(p, "\",\"destination\":\"");
        p = putHex16(p, static_cast<uint16_t>(KovTarnHeaderGetDestinationAddress(header)));
        p = putLiteral(p, "\",\"command\":\"");
        p = putHex16(p, static_cast<uint16_t>(KovTarnHeaderGetCommand(header)));
        if (row.datagram) {
            const auto datagram = static_cast<KovTarnDatagramRef>(header);
            p = putLiteral(p, "\",\"value_id\":\"");
            p = putHex16(p, KovTarnDatagramGetValueId(datagram));
            p = putLiteral(p, "\",\"value\":");
            p = putInt(p, KovTarnDatagramGetValue(datagram));
        } else {
            p = putLiteral(p, "\",\"data\":\"");
            p = putHexBytes(p, row.data, row.length);
            *p++ = '"';
        }
        out_.commit(p);
        // With a specification loaded, every packet row gets a "fields" object, which is {} when
        // the packet is unknown. Datagrams and runs without --spec get none.
        if (!row.datagram && row.interpreted) {
            out_.append(",\"fields\":{", 11);
            bool first = true;
            // A null fields pointer iterates an empty temporary, so the object stays well formed.
            for (const FieldValue &field : row.fields ? *row.fields : std::vector<FieldValue>()) {
                if (!first) out_.put(',');
                first = false;
                putString(field.id);
                out_.append(":{\"name\":", 9);
                putString(field.name);
                out_.append(",\"value\":", 9);
                const std::string number = numberText(field);
                // Non-finite values and failed formatting become null, because JSON has no NaN or
                // infinity. An empty unit is null in the same way.
                out_.append(number.empty() ? std::string("null") : number);
                out_.append(",\"unit\":", 8);
                if (field.unit.empty())
                    out_.append("null", 4);
                else
                    putString(field.unit);
                out_.append(",\"text\":", 8);
                putString(field.text);
                out_.put('}');
            }
            out_.put('}');
        }
        // This closes the object opened at the start of the row and ends its line.
        out_.append("}\n", 2);
    }

private:
    /* A JSON string: quotes, backslashes and control characters escaped, UTF-8 as it is. */
    void putString(const std::string &text) {
        out_.put('"');
        for (const char c : text) {
            const unsigned char u = static_cast<unsigned char>(c);
            if (c == '"' || c == '\\') {
                out_.put('\\');
                out_.put(c);
            } else if (u < 0x20) {
                char escaped[8] = {'\\', 'u', '0', '0', kHexDigits[u >> 4], kHexDigits[u & 0xF]};
                out_.append(escaped, 6);
            } else {
                out_.put(c);
            }
        }
        out_.put('"');
    }

    OutputBuffer &out_;
    SetTimeText setTime_;
};

} // namespace

// Any format other than CSV or JSON falls through to text. The JSON writer takes no replay flag,
// because it writes set_time on each row that carries one.
std::unique_ptr<Writer> Writer::create(Format format, OutputBuffer &out, bool replay) {
    switch (format) {
    case Format::kCsv:
        return std::make_unique<CsvWriter>(out, replay);
    case Format::kJson:
        return std::make_unique<JsonWriter>(out);
    case Format::kText:
        break;
    }
    return std::make_unique<TextWriter>(out, replay);
}

} // namespace rivarudazo

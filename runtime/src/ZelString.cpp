/*
 * Strings of UTF-16 code units.
 *
 * A string whose units are all ASCII keeps them as one byte each, followed by a NUL, so that the
 * bytes serve as ASCII, Latin-1 and UTF-8 C strings at once. Other strings keep UTF-16 units and,
 * when they were made from UTF-8, those bytes as well (NUL-terminated), so that every string made
 * from a UTF-8 C string can lend one in place. Constant strings (ZelSTR) have a static layout of
 * their own and hold UTF-8 only: they are read through a View and never through __ZelString.
 */
#include "ZelFormat.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <string_view>
#include <unordered_map>

#define ZEL_FILE "runtime/src/ZelString"

/*
 * Immutable strings keep their units inline after the instance (one allocation), or in the
 * caller's buffer for the no-copy functions. Mutable strings keep a buffer of their own from
 * their allocator that grows geometrically; narrow ones keep a NUL after their bytes.
 */
struct __ZelString {
    // isConstant reads base._flags on every string, constants included, before any other field is
    // touched; the fields below are read only for strings that are not constant.
    ZelRuntimeBase base;
    // Points at the inline storage after the instance, at the caller's C string (no-copy ASCII),
    // at an owned buffer (kOwnsBuffer), or at the shared kEmptyText of a new mutable string. Wide
    // units are read through unitAt, which does not need aligned storage.
    void *units;        /* uint8_t bytes, or ZelUniChar units when kWide */
    ZelIndex length;    /* in units */
    // Zero until reserve first gives the string a buffer of its own; a narrow buffer then holds
    // capacity + 1 bytes so there is room for the NUL, a wide one 2 * capacity bytes.
    ZelIndex capacity;  /* units the owned buffer holds */
    // splice refuses any edit that would leave more units than this.
    ZelIndex maxLength; /* mutable strings; 0 means no limit */
    // Points into the inline storage after the units (createImmutable) or into the caller's buffer
    // (no-copy). Narrow strings leave it NULL because viewOf lends their own bytes as UTF-8.
    const char *utf8;   /* wide strings made from UTF-8: the same text, NUL-terminated */
    ZelIndex utf8Size;  /* bytes of utf8, without the NUL */
    // Set only by ZelStringCreateWithCStringNoCopy; stringFinalize gives it back only when
    // contentsDeallocator is not NULL.
    void *contents;     /* no-copy buffer, freed through contentsDeallocator */
    ZelAllocatorRef contentsDeallocator;
    // Zero for an immutable narrow string. kOwnsBuffer tells stringFinalize and reserve that units
    // may be freed or reallocated.
    uintptr_t storage; /* kWide, kMutable, kOwnsBuffer */
};

namespace {

// Bits of the storage field; they combine, as in kMutable | kOwnsBuffer | kWide for a mutable
// string that has grown and widened.
enum : uintptr_t { kWide = 1, kMutable = 2, kOwnsBuffer = 4 };

// The bound that every size check compares against, so that no length, capacity or byte count
// overflows ZelIndex.
constexpr ZelIndex kIndexMax = std::numeric_limits<ZelIndex>::max();
// Units per stack chunk in forEachChunk and compareUnits; encodeAsBytes sizes its byte array by it
// because a visit never sees more.
constexpr ZelIndex kChunk = 64;
// The smallest capacity a mutable string gets when it first takes a buffer, unless the width's
// limit is smaller.
constexpr ZelIndex kMinimumCapacity = 16;
constexpr uint32_t kReplacementCharacter = 0xFFFD;
// A NUL that every new mutable string points at, so its units already form an empty C string.
// Without kOwnsBuffer it is never freed or reallocated; the first growth replaces it through
// moveToNewBuffer.
constexpr uint8_t kEmptyText[1] = {0};

/* ---- Checks ----------------------------------------------------------------------------- */

bool isString(ZelTypeRef object) { return zel::isA(object, kZelStringTypeID); }

// Constants are marked static by __ZelStringMakeConstantString; this is checked first because a
// constant has no storage field to read.
bool isConstant(ZelStringRef string) { return string->base._flags & kZelRuntimeFlagStatic; }

bool isMutable(ZelTypeRef object) {
    if (!isString(object)) return false;
    ZelStringRef string = static_cast<ZelStringRef>(object);
    // A constant is never mutable, and its storage field is never read.
    return !isConstant(string) && (string->storage & kMutable);
}

// Encodings whose text can be held as NUL-terminated bytes; UTF-16 cannot, because its units
// contain zero bytes.
bool isCStringEncoding(ZelStringEncoding encoding) {
    return encoding == kZelStringEncodingUTF8 || encoding == kZelStringEncodingASCII ||
           encoding == kZelStringEncodingISOLatin1;
}

bool isKnownEncoding(ZelStringEncoding encoding) {
    return isCStringEncoding(encoding) || encoding == kZelStringEncodingUTF16;
}

/* ---- UTF-8 and UTF-16 ------------------------------------------------------------------- */

bool isASCII(const uint8_t *bytes, ZelIndex count) {
    // ORs all the bytes, so the top bit stays clear only when every byte is below 0x80; a count of
    // zero gives true.
    uint8_t bits = 0;
    for (ZelIndex i = 0; i < count; i++)
        bits |= bytes[i];
    return bits < 0x80;
}

/* Wide units may come from caller bytes at any address, so they are loaded bytewise. */
ZelUniChar unitAt(const void *units, ZelIndex index) {
    ZelUniChar unit;
    // Copies two bytes in native byte order, so wide input handed in as bytes is read as
    // host-order UTF-16 at any address.
    std::memcpy(&unit, static_cast<const uint8_t *>(units) + 2 * index, sizeof unit);
    return unit;
}

bool unitsAreASCII(const void *units, ZelIndex count) {
    // As for bytes: the OR stays below 0x80 only when every unit does.
    ZelUniChar bits = 0;
    for (ZelIndex i = 0; i < count; i++)
        bits |= unitAt(units, i);
    return bits < 0x80;
}

bool isHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

/*
 * The size of the UTF-8 sequence at p, its code point stored; 0 when the bytes there are not
 * valid UTF-8: an overlong form, a surrogate, a code point above U+10FFFF, a sequence cut short
 * or a stray continuation byte.
 */
int decodeUTF8(const uint8_t *p, const uint8_t *end, uint32_t *codePoint) {
    // The caller keeps p below end, so at least the lead byte can be read.
    const uint8_t lead = p[0];
    if (lead < 0x80) {
        *codePoint = lead;
        return 1;
    }
    int size;
    uint32_t value;
    // Narrowing the second byte's range per lead rules out the bad forms: E0 needs A0 or above (no
    // overlong 3-byte form), ED at most 9F (no surrogates), F0 at least 90 (no overlong 4-byte
    // form) and F4 at most 8F (nothing above U+10FFFF).
    uint8_t low = 0x80, high = 0xBF; /* bounds of the second byte that rule out bad forms */
    if (lead >= 0xC2 && lead <= 0xDF) {
        size = 2;
        // C0 and C1 are left out of the 2-byte range because they could only encode overlong forms
        // of ASCII.
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        size = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        size = 4;
        value = lead & 0x07;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        // Leads 80..BF (stray continuations), C0, C1 and F5..FF fall here.
        return 0;
    }
    // end - p < size catches a sequence cut short at the end of the input before any byte past end
    // is read.
    if (end - p < size || p[1] < low || p[1] > high) return 0;
    for (int i = 1; i < size; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        // For E2 82 AC the value goes 0x2, then 0x82, then 0x20AC (the euro sign).
        value = (value << 6) | (p[i] & 0x3F);
    }
    *codePoint = value;
    return size;
}

/* Text from outside our control (constants, %s arguments) is read with U+FFFD for bad bytes. */
int decodeUTF8Leniently(const uint8_t *p, const uint8_t *end, uint32_t *codePoint) {
    // Each bad byte becomes its own U+FFFD and the decoder moves on by one, so the two bytes E2 82
    // at the end of the input give two replacement characters.
    const int size = decodeUTF8(p, end, codePoint);
    if (size) return size;
    *codePoint = kReplacementCharacter;
    return 1;
}

struct UTF8Scan {
    ZelIndex units; /* counted leniently */
    bool valid;
};

// Counts the units the lenient reading will produce, so a View's length agrees with what
// UnitReader yields: one for each bad byte or BMP code point, two for each code point above U+FFFF
// (F0 9F 98 80 counts 2).
UTF8Scan scanUTF8(const uint8_t *bytes, ZelIndex count) {
    UTF8Scan scan = {0, true};
    const uint8_t *end = bytes + count;
    for (const uint8_t *p = bytes; p < end;) {
        uint32_t codePoint = 0;
        const int size = decodeUTF8(p, end, &codePoint);
        scan.valid = scan.valid && size != 0;
        scan.units += size && codePoint > 0xFFFF ? 2 : 1;
        // A bad byte is stepped over one at a time, matching decodeUTF8Leniently.
        p += size ? size : 1;
    }
    return scan;
}

// Writes one to four bytes into out, which needs room for four; callers pass code points up to
// U+10FFFF and encodeAsUTF8 turns surrogates into U+FFFD first.
int encodeUTF8(uint32_t codePoint, uint8_t *out) {
    if (codePoint < 0x80) {
        out[0] = static_cast<uint8_t>(codePoint);
        return 1;
    }
    if (codePoint < 0x800) {
        out[0] = static_cast<uint8_t>(0xC0 | (codePoint >> 6));
        out[1] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
        return 2;
    }
    if (codePoint < 0x10000) {
        out[0] = static_cast<uint8_t>(0xE0 | (codePoint >> 12));
        out[1] = static_cast<uint8_t>(0x80 | ((codePoint >> 6) & 0x3F));
        out[2] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
        return 3;
    }
    out[0] = static_cast<uint8_t>(0xF0 | (codePoint >> 18));
    out[1] = static_cast<uint8_t>(0x80 | ((codePoint >> 12) & 0x3F));
    out[2] = static_cast<uint8_t>(0x80 | ((codePoint >> 6) & 0x3F));
    out[3] = static_cast<uint8_t>(0x80 | (codePoint & 0x3F));
    return 4;
}

/* ---- Views: any text, stored or handed in, as UTF-16 units -------------------------------- */

enum class Kind : uint8_t {
    ASCII,  /* one byte per unit, all below 0x80 */
    Latin1, /* one byte per unit */
    // viewOf and inputView give this kind only when the bytes are not all ASCII; a sub-span of
    // such a view may still be all ASCII.
    UTF8,   /* UTF-8 with at least one non-ASCII character, decoded leniently */
    Wide    /* UTF-16 units */
};

struct View {
    Kind kind;
    const void *data;
    // Differs from length for UTF8 views, where several bytes can make one unit.
    ZelIndex size;     /* bytes of data (units when Wide) */
    ZelIndex length;   /* UTF-16 units */
    // The bytes can be lent only when they are valid UTF-8; wide views get it from the stored
    // copy, if any.
    const char *utf8;  /* the same text as valid UTF-8, or NULL */
    ZelIndex utf8Size; /* without any NUL */
};

View asciiView(const void *bytes, ZelIndex count) {
    // ASCII text is its own UTF-8, so its bytes double as the view's UTF-8 with the same size.
    return View{Kind::ASCII, bytes, count, count, static_cast<const char *>(bytes), count};
}

View wideView(const void *units, ZelIndex count) {
    // Carries no UTF-8; viewOf adds the stored copy for a wide string that has one.
    return View{Kind::Wide, units, count, count, nullptr, 0};
}

/* Bad bytes in a constant are read as U+FFFD; such a constant lends no UTF-8 C string. */
View constantView(const __ZelConstantString *constant) {
    // The constant is scanned again on every call, so each access to a non-ASCII constant costs a
    // pass over its bytes.
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(constant->bytes);
    const ZelIndex size = static_cast<ZelIndex>(constant->length);
    if (isASCII(bytes, size)) return asciiView(bytes, size);
    const UTF8Scan scan = scanUTF8(bytes, size);
    // Invalid bytes still give a UTF8 view, read leniently, but its utf8 is NULL.
    return View{Kind::UTF8, bytes, size, scan.units, scan.valid ? constant->bytes : nullptr, size};
}

View viewOf(ZelStringRef string) {
    if (isConstant(string))
        return constantView(reinterpret_cast<const __ZelConstantString *>(string));
    // A stored string that is not wide is read as an ASCII view, so its bytes are lent as ASCII,
    // Latin-1 and UTF-8 alike.
    if (!(string->storage & kWide)) return asciiView(string->units, string->length);
    View view = wideView(string->units, string->length);
    view.utf8 = string->utf8;
    view.utf8Size = string->utf8Size;
    return view;
}

/* The view of caller bytes in a C-string encoding; false when they are not valid in it. */
bool inputView(const uint8_t *bytes, ZelIndex count, ZelStringEncoding encoding, View *view) {
    // All-ASCII bytes take this path whatever the encoding, so the three C-string encodings give
    // one view for such input.
    if (isASCII(bytes, count)) {
        *view = asciiView(bytes, count);
        return true;
    }
    if (encoding == kZelStringEncodingISOLatin1) {
        *view = View{Kind::Latin1, bytes, count, count, nullptr, 0};
        return true;
    }
    // Non-ASCII bytes claimed as ASCII are refused here.
    if (encoding != kZelStringEncodingUTF8) return false;
    const UTF8Scan scan = scanUTF8(bytes, count);
    *view =
        View{Kind::UTF8, bytes, count, scan.units, reinterpret_cast<const char *>(bytes), count};
    // The view is filled even when the bytes are invalid, but callers drop it on false.
    return scan.valid;
}

/* Reads the units of a view in order from a start index; the caller stays within its length. */
class UnitReader {
public:
    // For UTF-8 the first start units are decoded and thrown away, so starting deep in the text
    // costs O(start). A start that falls inside a surrogate pair leaves pendingLow_ set, so the
    // first unit read is the low half.
    UnitReader(const View &view, ZelIndex start) : view_(view), index_(start) {
        if (view.kind != Kind::UTF8) return;
        position_ = static_cast<const uint8_t *>(view.data);
        end_ = position_ + view.size;
        for (ZelIndex i = 0; i < start; i++)
            nextDecoded();
    }

    void read(ZelUniChar *out, ZelIndex count) {
        const uint8_t *bytes = static_cast<const uint8_t *>(view_.data);
        switch (view_.kind) {
        case Kind::ASCII:
        case Kind::Latin1:
            for (ZelIndex i = 0; i < count; i++)
                out[i] = bytes[index_ + i];
            break;
        case Kind::Wide:
            // Wide data is copied as host-order units; the chunk buffers it fills are aligned even
            // when the source is not.
            if (count) std::memcpy(out, bytes + 2 * index_, static_cast<size_t>(count) * 2);
            break;
        case Kind::UTF8:
            for (ZelIndex i = 0; i < count; i++)
                out[i] = nextDecoded();
            break;
        }
        // Only the ASCII, Latin-1 and Wide cases index by index_; the UTF-8 case follows position_
        // instead.
        index_ += count;
    }

private:
    ZelUniChar nextDecoded() {
        // The low half of a pair split by the previous call goes out before anything new is
        // decoded.
        if (pendingLow_) return std::exchange(pendingLow_, 0);
        uint32_t codePoint;
        position_ += decodeUTF8Leniently(position_, end_, &codePoint);
        if (codePoint <= 0xFFFF) return static_cast<ZelUniChar>(codePoint);
        // U+1F600 gives 0xF600 here, then a high unit of 0xD83D (0xD800 | 0x3D) and a pending low
        // unit of 0xDE00 (0xDC00 | 0x200).
        codePoint -= 0x10000;
        pendingLow_ = static_cast<ZelUniChar>(0xDC00 | (codePoint & 0x3FF));
        return static_cast<ZelUniChar>(0xD800 | (codePoint >> 10));
    }

    // A reference: the View must outlive the reader.
    const View &view_;
    ZelIndex index_;
    const uint8_t *position_ = nullptr;
    const uint8_t *end_ = nullptr;
    ZelUniChar pendingLow_ = 0;
};

/* Calls visit(units, count) over the units of [start, start + count) in chunks. */
template <typename Visit>
void forEachChunk(const View &view, ZelIndex start, ZelIndex count, Visit visit) {
    UnitReader reader(view, start);
    // At most kChunk units sit on the stack at once, whatever the span's length.
    ZelUniChar chunk[kChunk];
    for (ZelIndex done = 0; done < count;) {
        const ZelIndex n = std::min(kChunk, count - done);
        reader.read(chunk, n);
        visit(chunk, n);
        done += n;
    }
}

/* A run of units of a view: what creation and mutation copy. */
struct Span {
    // A reference, so the view must outlive the span; callers build both in the same scope.
    const View &view;
    ZelIndex start;
    ZelIndex count;
};

bool isASCII(const Span &span) {
    const uint8_t *bytes = static_cast<const uint8_t *>(span.view.data);
    switch (span.view.kind) {
    case Kind::ASCII:
        // An ASCII view has no unit at or above 0x80, so any span of it is ASCII.
        return true;
    case Kind::Latin1:
        return isASCII(bytes + span.start, span.count);
    case Kind::Wide:
        return unitsAreASCII(bytes + 2 * span.start, span.count);
    case Kind::UTF8:
        // A UTF-8 view has non-ASCII text somewhere, but not always inside this span, so its units
        // are decoded and checked.
        break;
    }
    bool ascii = true;
    forEachChunk(span.view, span.start, span.count, [&](const ZelUniChar *units, ZelIndex n) {
        ascii = ascii && unitsAreASCII(units, n);
    });
    return ascii;
}

/* Writes the units of an ASCII span one byte each. */
void write(const Span &span, uint8_t *out) {
    if (span.count == 0) return;
    const uint8_t *bytes = static_cast<const uint8_t *>(span.view.data);
    switch (span.view.kind) {
    case Kind::ASCII:
    case Kind::Latin1:
        // ASCII units are their bytes, so the run is copied directly.
        std::memcpy(out, bytes + span.start, static_cast<size_t>(span.count));
        return;
    case Kind::Wide:
        for (ZelIndex i = 0; i < span.count; i++)
            out[i] = static_cast<uint8_t>(unitAt(bytes, span.start + i));
        return;
    case Kind::UTF8:
        break;
    }
    forEachChunk(span.view, span.start, span.count, [&](const ZelUniChar *units, ZelIndex n) {
        for (ZelIndex i = 0; i < n; i++)
            *out++ = static_cast<uint8_t>(units[i]);
    });
}

// Decodes the span into UTF-16 units whatever the view's kind.
void write(const Span &span, ZelUniChar *out) {
    UnitReader(span.view, span.start).read(out, span.count);
}

/* ---- Comparing and hashing -------------------------------------------------------------- */

ZelUniChar foldASCII(ZelUniChar unit) {
    // Folds A-Z only; any other unit, including accented letters, is compared as it is.
    return unit >= 'A' && unit <= 'Z' ? static_cast<ZelUniChar>(unit + ('a' - 'A')) : unit;
}

/* Orders count units of a from aStart against those of b from bStart: -1, 0 or 1. */
int compareUnits(const View &a, ZelIndex aStart, const View &b, ZelIndex bStart, ZelIndex count,
                 bool fold) {
    if (!fold && a.kind == Kind::ASCII && b.kind == Kind::ASCII) {
        if (count == 0) return 0;
        const int order =
            std::memcmp(static_cast<const uint8_t *>(a.data) + aStart,
                        static_cast<const uint8_t *>(b.data) + bStart, static_cast<size_t>(count));
        // memcmp's sign is brought to -1, 0 or 1 to match the loop below.
        return (order > 0) - (order < 0);
    }
    UnitReader readerA(a, aStart), readerB(b, bStart);
    ZelUniChar chunkA[kChunk], chunkB[kChunk];
    for (ZelIndex done = 0; done < count;) {
        const ZelIndex n = std::min(kChunk, count - done);
        readerA.read(chunkA, n);
        readerB.read(chunkB, n);
        for (ZelIndex i = 0; i < n; i++) {
            // With fold, 'a' (0x61) against 'B' (0x62 once folded) gives -1.
            const ZelUniChar x = fold ? foldASCII(chunkA[i]) : chunkA[i];
            const ZelUniChar y = fold ? foldASCII(chunkB[i]) : chunkB[i];
            if (x != y) return x < y ? -1 : 1;
        }
        done += n;
    }
    return 0;
}

/* FNV-1a over the unit values, so that every storage of one text hashes alike. */
ZelHashCode hashUnits(const View &view) {
    // The standard 32-bit FNV offset basis and prime, mixed one unit at a time; stringEqual
    // compares units, so equal strings hash alike.
    uint32_t hash = 2166136261u;
    auto mix = [&hash](uint32_t unit) { hash = (hash ^ unit) * 16777619u; };
    if (view.kind == Kind::ASCII) {
        const uint8_t *bytes = static_cast<const uint8_t *>(view.data);
        // ASCII bytes equal their units, so they are mixed straight from storage without decoding.
        for (ZelIndex i = 0; i < view.length; i++)
            mix(bytes[i]);
    } else {
        forEachChunk(view, 0, view.length, [&](const ZelUniChar *units, ZelIndex n) {
            for (ZelIndex i = 0; i < n; i++)
                mix(units[i]);
        });
    }
    return hash;
}

/* ---- Encoding into bytes ---------------------------------------------------------------- */

/* Bytes written into a bounded buffer, or only counted when the buffer is NULL. */
class ByteSink {
public:
    // With a NULL out the sink only counts, which gives ZelStringCreateExternalRepresentation the
    // exact size before it allocates.
    ByteSink(uint8_t *out, ZelIndex capacity) : out_(out), capacity_(capacity) {}
    bool put(const void *bytes, ZelIndex count) {
        // Compares against the room left instead of adding to size_, so a huge count cannot
        // overflow; a refused put writes nothing and leaves size_ as it was.
        if (count > capacity_ - size_) return false;
        if (out_ && count) std::memcpy(out_ + size_, bytes, static_cast<size_t>(count));
        size_ += count;
        return true;
    }
    ZelIndex size() const { return size_; }

private:
    uint8_t *out_;
    ZelIndex capacity_;
    ZelIndex size_ = 0;
};

bool putCodePoint(ByteSink &sink, uint32_t codePoint) {
    uint8_t bytes[4];
    return sink.put(bytes, encodeUTF8(codePoint, bytes));
}

/* Surrogate pairs become one 4-byte sequence; a lone surrogate becomes U+FFFD. */
bool encodeAsUTF8(const View &view, ByteSink &sink) {
    // A stored or lent UTF-8 copy is the same text, so it is written whole without going through
    // the units.
    if (view.utf8) return sink.put(view.utf8, view.utf8Size);
    // A high surrogate waiting for its low half; it is captured by reference, so a pair split
    // across two chunks still joins.
    uint32_t high = 0;
    bool fits = true;
    forEachChunk(view, 0, view.length, [&](const ZelUniChar *units, ZelIndex n) {
        for (ZelIndex i = 0; i < n && fits; i++) {
            const uint32_t unit = units[i];
            if (high && isLowSurrogate(unit)) {
                // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
                fits = putCodePoint(sink, 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00));
                high = 0;
                continue;
            }
            // A waiting high surrogate not followed by a low one becomes U+FFFD before the current
            // unit is handled: D83D 0041 gives U+FFFD then 'A'.
            if (high) fits = putCodePoint(sink, kReplacementCharacter);
            high = isHighSurrogate(unit) ? unit : 0;
            if (!high && fits)
                fits = putCodePoint(sink, isLowSurrogate(unit) ? kReplacementCharacter : unit);
        }
    });
    // A high surrogate left at the end also becomes U+FFFD.
    return fits && (!high || putCodePoint(sink, kReplacementCharacter));
}

/* One byte per unit up to limit; other units become lossByte, or fail when it is 0. */
bool encodeAsBytes(const View &view, uint32_t limit, uint8_t lossByte, ByteSink &sink) {
    // ASCII bytes fit both limits, so they go to the sink unchanged.
    if (view.kind == Kind::ASCII) return sink.put(view.data, view.length);
    bool fits = true;
    forEachChunk(view, 0, view.length, [&](const ZelUniChar *units, ZelIndex n) {
        uint8_t bytes[kChunk];
        for (ZelIndex i = 0; i < n; i++) {
            // Once a unit cannot be written and lossByte is 0, fits stays false and no later chunk
            // is put.
            fits = fits && (units[i] <= limit || lossByte);
            // For Latin-1 (limit 0xFF) with lossByte '?', U+00E9 is written as 0xE9 and U+20AC as
            // '?'.
            bytes[i] = units[i] <= limit ? static_cast<uint8_t>(units[i]) : lossByte;
        }
        fits = fits && sink.put(bytes, n);
    });
    return fits;
}

bool encodeAsUTF16(const View &view, ByteSink &sink) {
    // Host byte order and no byte-order mark, for wide and narrow text alike.
    if (view.kind == Kind::Wide) return sink.put(view.data, 2 * view.length);
    bool fits = true;
    forEachChunk(view, 0, view.length, [&](const ZelUniChar *units, ZelIndex n) {
        fits = fits && sink.put(units, 2 * n);
    });
    return fits;
}

bool encode(const View &view, ZelStringEncoding encoding, uint8_t lossByte, ByteSink &sink) {
    switch (encoding) {
    case kZelStringEncodingUTF8:
        return encodeAsUTF8(view, sink);
    case kZelStringEncodingASCII:
        return encodeAsBytes(view, 0x7F, lossByte, sink);
    case kZelStringEncodingISOLatin1:
        return encodeAsBytes(view, 0xFF, lossByte, sink);
    // UTF-16 is the only other encoding that reaches here; callers check the encoding first.
    default:
        return encodeAsUTF16(view, sink);
    }
}

/* ---- Instances -------------------------------------------------------------------------- */

__ZelString *newInstance(ZelAllocatorRef allocator, ZelIndex extraBytes) {
    // The extra bytes follow the instance, where inlineStorage finds them.
    return static_cast<__ZelString *>(const_cast<void *>(
        _ZelTypeCreateInstanceWithExtraBytes(allocator, kZelStringTypeID, extraBytes)));
}

uint8_t *inlineStorage(__ZelString *string) { return reinterpret_cast<uint8_t *>(string + 1); }

/* An immutable string of the span's units in one allocation; keeps utf8 (the span's text as
 * UTF-8, or NULL) beside wide units so that it can lend a UTF-8 C string. */
__ZelString *createImmutable(ZelAllocatorRef allocator, const Span &span, const char *utf8,
                             ZelIndex utf8Size) {
    // ASCII text takes count + 1 bytes inline with a NUL, so it serves as a C string in all three
    // C-string encodings.
    if (isASCII(span)) {
        __ZelString *string = newInstance(allocator, span.count + 1);
        if (!string) return nullptr;
        uint8_t *bytes = inlineStorage(string);
        write(span, bytes);
        bytes[span.count] = 0;
        string->units = bytes;
        string->length = span.count;
        return string;
    }
    // Room for the UTF-8 copy and its NUL after the units; "é" from C3 A9 takes 2 bytes of units
    // plus 3, so 5 extra bytes.
    const ZelIndex kept = utf8 ? utf8Size + 1 : 0;
    // Refuses sizes whose 2 * count + kept would overflow ZelIndex.
    if (span.count > (kIndexMax - kept) / 2) return nullptr;
    __ZelString *string = newInstance(allocator, 2 * span.count + kept);
    if (!string) return nullptr;
    ZelUniChar *units = reinterpret_cast<ZelUniChar *>(inlineStorage(string));
    write(span, units);
    if (utf8) {
        // The copy sits right after the units, in the same block, so it lives and dies with the
        // instance.
        char *copy = reinterpret_cast<char *>(units + span.count);
        std::memcpy(copy, utf8, static_cast<size_t>(utf8Size));
        copy[utf8Size] = '\0';
        string->utf8 = copy;
        string->utf8Size = utf8Size;
    }
    string->units = units;
    string->length = span.count;
    string->storage = kWide;
    return string;
}

ZelStringRef createFromView(ZelAllocatorRef allocator, const View &view) {
    // A view's UTF-8 is kept only when the text turns out not to be ASCII; an ASCII string is its
    // own UTF-8.
    return createImmutable(allocator, Span{view, 0, view.length}, view.utf8, view.utf8Size);
}

/* ---- Mutation --------------------------------------------------------------------------- */

/* At least twice the old capacity, so that appending n units costs O(n) copies overall. */
ZelIndex grownCapacity(ZelIndex capacity, ZelIndex length, ZelIndex limit) {
    // Doubling is capped at limit to avoid overflow. Capacity 0 for length 5 gives max(0, 5, 16) =
    // 16; capacity 16 for length 17 gives 32.
    const ZelIndex doubled = capacity > limit / 2 ? limit : capacity * 2;
    return std::max({doubled, length, std::min(kMinimumCapacity, limit)});
}

/* A fresh buffer of the given size holding the string's units, widened when widen; the old
 * buffer, if owned, is given back. */
void *moveToNewBuffer(__ZelString *string, ZelAllocatorRef allocator, ZelIndex bytes, bool widen) {
    // The new buffer's contents are left unset unless widening; reserve uses that path without
    // widening only for a string that owns no buffer and so holds no units.
    void *buffer = ZelAllocatorAllocate(allocator, bytes);
    if (!buffer) return nullptr;
    if (widen) {
        ZelUniChar *units = static_cast<ZelUniChar *>(buffer);
        const uint8_t *old = static_cast<const uint8_t *>(string->units);
        for (ZelIndex i = 0; i < string->length; i++)
            units[i] = old[i];
    }
    // The old units are dropped only after they are copied; kEmptyText and inline storage are
    // never freed here.
    if (string->storage & kOwnsBuffer) ZelAllocatorDeallocate(allocator, string->units);
    return buffer;
}

/* Gives the string's buffer room for length units, in UTF-16 when wide; false, nothing
 * changed, when memory runs out. Only a string that owns no buffer yet is empty, so a new
 * buffer needs copying only when it widens. */
bool reserve(__ZelString *string, ZelIndex length, bool wide) {
    // Widening always takes a new buffer, even with room to spare, because each unit must move
    // from one byte to two.
    const bool widen = wide && !(string->storage & kWide);
    if (length <= string->capacity && !widen) return true;
    const bool toWide = wide || (string->storage & kWide);
    // Wide capacity must keep 2 * capacity within ZelIndex; narrow capacity must leave room for
    // the NUL.
    const ZelIndex limit = toWide ? kIndexMax / 2 : kIndexMax - 1;
    if (length > limit) return false;
    // A narrow string of capacity 16 holding 10 units that widens gets max(32, 10, 16) = 32 units,
    // so 64 bytes.
    const ZelIndex capacity = grownCapacity(string->capacity, length, limit);
    const ZelIndex bytes = toWide ? 2 * capacity : capacity + 1;
    ZelAllocatorRef allocator = ZelGetAllocator(string);
    void *buffer = widen || !(string->storage & kOwnsBuffer)
                       ? moveToNewBuffer(string, allocator, bytes, widen)
                       : ZelAllocatorReallocate(allocator, string->units, bytes);
    if (!buffer) return false;
    string->units = buffer;
    string->capacity = capacity;
    string->storage |= kOwnsBuffer;
    if (toWide) string->storage |= kWide;
    return true;
}

/*
 * Replaces the units of range (within the string) with count units that fill writes at the
 * given pointer, a uint8_t * (only when the units are all ASCII, wide false) or a ZelUniChar *.
 */
template <typename Fill>
bool splice(__ZelString *string, ZelRange range, ZelIndex count, bool wide, Fill fill) {
    // An empty edit returns before reserve, so it never allocates.
    if (count == 0 && range.length == 0) return true;
    const ZelIndex kept = string->length - range.length;
    // Compares against kIndexMax - kept so that kept + count cannot overflow.
    if (count > kIndexMax - kept) return false;
    const ZelIndex length = kept + count;
    if (string->maxLength && length > string->maxLength) return false;
    // Reserve comes before the move because it may move or widen the buffer; on failure the string
    // has not been touched.
    if (!reserve(string, length, wide)) return false;
    // With length 10, range {2, 3} and count 5: kept 7, new length 12, tail 5, end 5; units 5..9
    // move to 7..11 and fill writes 2..6.
    const ZelIndex tail = kept - range.location;
    const ZelIndex end = range.location + range.length;
    if (string->storage & kWide) {
        ZelUniChar *units = static_cast<ZelUniChar *>(string->units);
        // memmove because source and target overlap when the range and count differ.
        std::memmove(units + range.location + count, units + end, static_cast<size_t>(tail) * 2);
        // A wide string takes ZelUniChar units even when wide was false, which is why the fill
        // lambdas take auto *.
        fill(units + range.location);
    } else {
        uint8_t *bytes = static_cast<uint8_t *>(string->units);
        std::memmove(bytes + range.location + count, bytes + end, static_cast<size_t>(tail));
        fill(bytes + range.location);
        // The buffer holds capacity + 1 bytes, so a NUL fits after length units and the bytes stay
        // a C string.
        bytes[length] = 0;
    }
    string->length = length;
    return true;
}

bool spliceSpan(__ZelString *string, ZelRange range, const Span &span) {
    // Once a non-ASCII unit enters, the string is wide and stays wide; only rollBack narrows it
    // again.
    const bool wide = (string->storage & kWide) || !isASCII(span);
    return splice(string, range, span.count, wide, [&](auto *out) { write(span, out); });
}

bool spliceString(__ZelString *string, ZelRange range, ZelStringRef replacement, ZelIndex count) {
    // Splicing a string into itself would read units that reserve may reallocate and splice moves.
    if (replacement == string) {
        /* The text moves while it is spliced; splice a copy of it instead. */
        zel::Ref<ZelStringRef> copy(ZelStringCreateCopy(ZelGetAllocator(string), replacement));
        // The copy is held by zel::Ref for the call; a failed copy fails the splice with the
        // string unchanged.
        return copy && spliceString(string, range, copy.get(), count);
    }
    const View view = viewOf(replacement);
    // count may be shorter than the replacement, so only its first count units go in.
    return spliceSpan(string, range, Span{view, 0, count});
}

/* Back to one byte per unit (all ASCII) in the same buffer, which has room for capacity + 1
 * bytes; byte i never overtakes unit i. */
void narrowInPlace(__ZelString *string) {
    uint8_t *bytes = static_cast<uint8_t *>(string->units);
    // Byte i is written where unit i began reading at 2i, so no unit is overwritten before it is
    // read. All units must be ASCII.
    for (ZelIndex i = 0; i < string->length; i++)
        bytes[i] = static_cast<uint8_t>(unitAt(bytes, i));
    bytes[string->length] = 0;
    string->storage &= ~kWide;
}

// The empty range at the end: the insertion point for every append.
ZelRange endOf(const __ZelString *string) { return ZelRangeMake(string->length, 0); }

/* ---- The class -------------------------------------------------------------------------- */

void stringFinalize(ZelTypeRef object) {
    __ZelString *string = static_cast<__ZelString *>(const_cast<void *>(object));
    // Inline storage goes with the instance, so only an owned buffer is given back, through the
    // instance's allocator.
    if (string->storage & kOwnsBuffer)
        ZelAllocatorDeallocate(ZelGetAllocator(string), string->units);
    if (string->contentsDeallocator) {
        ZelAllocatorDeallocate(string->contentsDeallocator, string->contents);
        // contentsDeallocator was retained at creation, so it is released here after it frees the
        // caller's buffer.
        ZelRelease(string->contentsDeallocator);
    }
}

bool stringEqual(ZelTypeRef object1, ZelTypeRef object2) {
    const View a = viewOf(static_cast<ZelStringRef>(object1));
    const View b = viewOf(static_cast<ZelStringRef>(object2));
    // Lengths are checked first; equal lengths then compare units, so an ASCII constant equals a
    // stored string of the same text.
    return a.length == b.length && compareUnits(a, 0, b, 0, a.length, false) == 0;
}

ZelHashCode stringHash(ZelTypeRef object) {
    return hashUnits(viewOf(static_cast<ZelStringRef>(object)));
}

ZelStringRef stringCopyDescription(ZelTypeRef object) {
    // Returns a copy made by ZelStringCreateCopy, which may return the string itself retained.
    return ZelStringCreateCopy(nullptr, static_cast<ZelStringRef>(object));
}

} // namespace

extern "C" const ZelRuntimeClass __kZelStringClass = {
    0,           "ZelString", sizeof(__ZelString),  nullptr, stringFinalize,
    stringEqual, stringHash,  stringCopyDescription};

ZelTypeID ZelStringGetTypeID(void) { return kZelStringTypeID; }

/* C's ZelSTR: each text is copied once, next to its string object, and both live until the
 * process ends. The table is keyed by the copied text, so the same text gives the same string. */
ZelStringRef __ZelStringMakeConstantString(const char *cStr, size_t length) {
    ZEL_REQUIRE(cStr != NULL, nullptr);
    static std::mutex lock;
    // Allocated once and never freed; when allocation fails, interned stays NULL and every call
    // returns NULL.
    static auto *interned = new (std::nothrow) std::unordered_map<std::string_view, ZelStringRef>();
    const std::lock_guard<std::mutex> hold(lock);
    if (!interned) return nullptr;
    // cStr need not end in NUL, as only length bytes are read; the lookup uses the caller's text,
    // but the stored key points at the copy.
    const std::string_view text(cStr, length);
    // The same text returns the same pointer every time.
    if (const auto found = interned->find(text); found != interned->end()) return found->second;
    // One block holds the constant header and then its text with a NUL, so the text lives as long
    // as the string.
    void *block = std::malloc(sizeof(__ZelConstantString) + length + 1);
    if (!block) return nullptr;
    char *copy = static_cast<char *>(block) + sizeof(__ZelConstantString);
    std::memcpy(copy, cStr, length);
    copy[length] = '\0';
    auto *constant = new (block) __ZelConstantString();
    constant->cookie = kZelRuntimeCookie;
    constant->typeID = kZelStringTypeID;
    constant->flags = kZelRuntimeFlagStatic;
    constant->bytes = copy;
    constant->isConstant = 1;
    constant->length = length;
    constant->encoding = kZelStringEncodingUTF8;
    const auto string = static_cast<ZelStringRef>(static_cast<const void *>(constant));
    try {
        // The key views the copy, so the caller may free cStr afterwards; if insertion throws, the
        // block is freed and NULL returned.
        interned->emplace(std::string_view(copy, length), string);
    } catch (...) {
        std::free(block);
        return nullptr;
    }
    return string;
}

/* ---- Creation --------------------------------------------------------------------------- */

ZelStringRef ZelStringCreateWithCString(ZelAllocatorRef allocator, const char *cStr,
                                        ZelStringEncoding encoding) {
    ZEL_REQUIRE(cStr != NULL, nullptr);
    ZEL_REQUIRE(isCStringEncoding(encoding), nullptr);
    // The length comes from strlen, so text stops at the first NUL.
    return ZelStringCreateWithBytes(allocator, reinterpret_cast<const uint8_t *>(cStr),
                                    static_cast<ZelIndex>(std::strlen(cStr)), encoding);
}

ZelStringRef ZelStringCreateWithBytes(ZelAllocatorRef allocator, const uint8_t *bytes,
                                      ZelIndex numBytes, ZelStringEncoding encoding) {
    ZEL_REQUIRE(numBytes >= 0 && (bytes != NULL || numBytes == 0), nullptr);
    ZEL_REQUIRE(isKnownEncoding(encoding), nullptr);
    if (encoding == kZelStringEncodingUTF16) {
        // An odd byte count cannot hold whole UTF-16 units; bytes are read as host-order units
        // with no byte-order mark handling.
        if (numBytes % 2) return nullptr;
        return createFromView(allocator, wideView(bytes, numBytes / 2));
    }
    View view;
    // Invalid UTF-8, or non-ASCII bytes under the ASCII encoding, give NULL.
    if (!inputView(bytes, numBytes, encoding, &view)) return nullptr;
    return createFromView(allocator, view);
}

ZelStringRef ZelStringCreateWithCStringNoCopy(ZelAllocatorRef allocator, const char *cStr,
                                              ZelStringEncoding encoding,
                                              ZelAllocatorRef contentsDeallocator) {
    ZEL_REQUIRE(cStr != NULL, nullptr);
    ZEL_REQUIRE(isCStringEncoding(encoding), nullptr);
    ZEL_REQUIRE(contentsDeallocator == NULL || zel::isA(contentsDeallocator, kZelAllocatorTypeID),
                nullptr);
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(cStr);
    View view;
    if (!inputView(bytes, static_cast<ZelIndex>(std::strlen(cStr)), encoding, &view))
        return nullptr;
    __ZelString *string;
    if (view.kind == Kind::ASCII) {
        // ASCII text is used in place, so the caller's buffer must stay alive and unchanged until
        // the string is finalized.
        string = newInstance(allocator, 0);
        if (!string) return nullptr;
        string->units = const_cast<char *>(cStr);
        string->length = view.length;
    } else {
        /* Only the UTF-16 units are made; a UTF-8 text is lent from the caller's buffer. */
        string = createImmutable(allocator, Span{view, 0, view.length}, nullptr, 0);
        if (!string) return nullptr;
        string->utf8 = view.utf8;
        // Only valid UTF-8 is lent, with its byte count; Latin-1 text lends none.
        string->utf8Size = view.utf8 ? view.size : 0;
    }
    string->contents = const_cast<char *>(cStr);
    // The deallocator is retained so stringFinalize can free cStr with it and then release it.
    string->contentsDeallocator =
        static_cast<ZelAllocatorRef>(ZelRetain(zel::resolve(contentsDeallocator)));
    return string;
}

ZelStringRef ZelStringCreateWithCharacters(ZelAllocatorRef allocator, const ZelUniChar *characters,
                                           ZelIndex numCharacters) {
    ZEL_REQUIRE(numCharacters >= 0 && (characters != NULL || numCharacters == 0), nullptr);
    // Characters that are all ASCII are stored one byte each.
    return createFromView(allocator, wideView(characters, numCharacters));
}

ZelStringRef ZelStringCreateCopy(ZelAllocatorRef allocator, ZelStringRef string) {
    ZEL_REQUIRE(isString(string), nullptr);
    const bool keepsItself =
        isConstant(string) ||
        (!(string->storage & kMutable) && zel::resolve(allocator) == ZelGetAllocator(string));
    if (keepsItself) return static_cast<ZelStringRef>(ZelRetain(string));
    return createFromView(allocator, viewOf(string));
}

ZelStringRef ZelStringCreateWithSubstring(ZelAllocatorRef allocator, ZelStringRef string,
                                          ZelRange range) {
    ZEL_REQUIRE(isString(string), nullptr);
    const View view = viewOf(string);
    ZEL_REQUIRE(ZelRangeIsWithin(range, view.length), nullptr);
    // The whole range goes through ZelStringCreateCopy, so it may share the string itself.
    if (range.location == 0 && range.length == view.length)
        return ZelStringCreateCopy(allocator, string);
    // The UTF-8 copy is not kept, so "hé" cut from a stored "héllo" lends no UTF-8 C string.
    return createImmutable(allocator, Span{view, range.location, range.length}, nullptr, 0);
}

ZelStringRef ZelStringCreateWithFormat(ZelAllocatorRef allocator, ZelStringRef format, ...) {
    va_list arguments;
    va_start(arguments, format);
    ZelStringRef result = ZelStringCreateWithFormatAndArguments(allocator, format, arguments);
    va_end(arguments);
    return result;
}

ZelStringRef ZelStringCreateWithFormatAndArguments(ZelAllocatorRef allocator, ZelStringRef format,
                                                   va_list arguments) {
    ZEL_REQUIRE(isString(format), nullptr);
    // Maximum length 0 means the build is unbounded.
    zel::Ref<ZelMutableStringRef> result(ZelStringCreateMutable(allocator, 0));
    if (!result || !zel::appendFormat(result.get(), format, arguments)) return nullptr;
    // Dropping kMutable leaves the grown buffer, and kOwnsBuffer, in place: the result is
    // immutable and stringFinalize still frees its buffer; a wide result keeps no UTF-8 copy.
    result.get()->storage &= ~kMutable;
    return result.release();
}

ZelMutableStringRef ZelStringCreateMutable(ZelAllocatorRef allocator, ZelIndex maxLength) {
    ZEL_REQUIRE(maxLength >= 0, nullptr);
    __ZelString *string = newInstance(allocator, 0);
    if (!string) return nullptr;
    // Capacity stays 0 and kOwnsBuffer unset, so the first non-empty splice allocates through
    // moveToNewBuffer without copying.
    string->units = const_cast<uint8_t *>(kEmptyText);
    string->maxLength = maxLength;
    string->storage = kMutable;
    return string;
}

ZelMutableStringRef ZelStringCreateMutableCopy(ZelAllocatorRef allocator, ZelIndex maxLength,
                                               ZelStringRef string) {
    ZEL_REQUIRE(isString(string), nullptr);
    const View view = viewOf(string);
    // A limit of 0 places no bound; any other limit must hold the whole text.
    ZEL_REQUIRE(maxLength >= 0 && (maxLength == 0 || view.length <= maxLength), nullptr);
    zel::Ref<ZelMutableStringRef> copy(ZelStringCreateMutable(allocator, maxLength));
    // Copies units only; mutable strings keep no UTF-8 copy.
    if (!copy || !spliceSpan(copy.get(), ZelRangeMake(0, 0), Span{view, 0, view.length}))
        return nullptr;
    return copy.release();
}

ZelDataRef ZelStringCreateExternalRepresentation(ZelAllocatorRef allocator, ZelStringRef string,
                                                 ZelStringEncoding encoding, uint8_t lossByte) {
    ZEL_REQUIRE(isString(string), nullptr);
    ZEL_REQUIRE(isKnownEncoding(encoding), nullptr);
    const View view = viewOf(string);
    ByteSink counter(nullptr, kIndexMax);
    // First pass counts bytes only; a unit that cannot be encoded with a lossByte of 0 gives NULL
    // before anything is allocated.
    if (!encode(view, encoding, lossByte, counter)) return nullptr;
    const ZelIndex size = counter.size();
    // Empty text gives empty data without allocating.
    if (size == 0) return ZelDataCreate(allocator, nullptr, 0);
    uint8_t *bytes = static_cast<uint8_t *>(ZelAllocatorAllocate(allocator, size));
    if (!bytes) return nullptr;
    ByteSink sink(bytes, size);
    // Same view, same encoding and an exact-size sink, so this pass writes what the count pass
    // measured.
    encode(view, encoding, lossByte, sink);
    // The data takes the buffer with the same allocator as its deallocator; if it is not made, the
    // buffer is given back here.
    ZelDataRef data = ZelDataCreateWithBytesNoCopy(allocator, bytes, size, allocator);
    if (!data) ZelAllocatorDeallocate(allocator, bytes);
    return data;
}

/* ---- Access ----------------------------------------------------------------------------- */

ZelIndex ZelStringGetLength(ZelStringRef string) {
    ZEL_REQUIRE(isString(string), 0);
    // For a non-ASCII constant this scans the whole text on each call.
    return viewOf(string).length;
}

ZelUniChar ZelStringGetCharacterAtIndex(ZelStringRef string, ZelIndex index) {
    ZEL_REQUIRE(isString(string), 0);
    const View view = viewOf(string);
    ZEL_REQUIRE(index >= 0 && index < view.length, 0);
    ZelUniChar unit = 0;
    // For a constant's UTF-8 this decodes from the start; in "😀" index 1 returns the low surrogate
    // 0xDE00.
    UnitReader(view, index).read(&unit, 1);
    return unit;
}

void ZelStringGetCharacters(ZelStringRef string, ZelRange range, ZelUniChar *buffer) {
    ZEL_REQUIRE(isString(string));
    const View view = viewOf(string);
    ZEL_REQUIRE(ZelRangeIsWithin(range, view.length));
    ZEL_REQUIRE(buffer != NULL || range.length == 0);
    UnitReader(view, range.location).read(buffer, range.length);
}

const ZelUniChar *ZelStringGetCharactersPtr(ZelStringRef string) {
    ZEL_REQUIRE(isString(string), nullptr);
    // Only stored wide units can be handed out; narrow strings and constants give NULL. A mutable
    // string's pointer moves when it next grows.
    if (isConstant(string) || !(string->storage & kWide)) return nullptr;
    return static_cast<const ZelUniChar *>(string->units);
}

const char *ZelStringGetCStringPtr(ZelStringRef string, ZelStringEncoding encoding) {
    ZEL_REQUIRE(isString(string), nullptr);
    const View view = viewOf(string);
    // Lends ASCII bytes, the stored or caller's UTF-8 copy, or a valid constant's bytes; otherwise
    // NULL.
    if (encoding == kZelStringEncodingUTF8) return view.utf8;
    // ASCII bytes are also valid ASCII and Latin-1, so they are lent for those encodings too;
    // other text is not.
    if (isCStringEncoding(encoding) && view.kind == Kind::ASCII)
        return static_cast<const char *>(view.data);
    return nullptr;
}

bool ZelStringGetCString(ZelStringRef string, char *buffer, ZelIndex bufferSize,
                         ZelStringEncoding encoding) {
    ZEL_REQUIRE(isString(string), false);
    ZEL_REQUIRE(bufferSize >= 0 && (buffer != NULL || bufferSize == 0), false);
    ZEL_REQUIRE(isCStringEncoding(encoding), false);
    // No room even for the NUL.
    if (bufferSize == 0) return false;
    // One byte is held back for the NUL: "héllo" in UTF-8 needs 6 bytes, so a bufferSize of 6
    // fails and 7 succeeds.
    ByteSink sink(reinterpret_cast<uint8_t *>(buffer), bufferSize - 1);
    // A lossByte of 0 makes unencodable units fail; on false the buffer may already hold some
    // bytes and no NUL.
    if (!encode(viewOf(string), encoding, 0, sink)) return false;
    buffer[sink.size()] = '\0';
    return true;
}

ZelStringRef ZelStringCreateWithFileSystemRepresentation(ZelAllocatorRef allocator,
                                                         const char *buffer) {
    ZEL_REQUIRE(buffer != NULL, nullptr);
    // The path must be valid UTF-8; other bytes give NULL.
    return ZelStringCreateWithCString(allocator, buffer, kZelStringEncodingUTF8);
}

bool ZelStringGetFileSystemRepresentation(ZelStringRef string, char *buffer, ZelIndex maxBufLen) {
    return ZelStringGetCString(string, buffer, maxBufLen, kZelStringEncodingUTF8);
}

ZelIndex ZelStringGetMaximumSizeForEncoding(ZelIndex length, ZelStringEncoding encoding) {
    ZEL_REQUIRE(length >= 0, -1);
    ZEL_REQUIRE(isKnownEncoding(encoding), -1);
    // One UTF-16 unit needs at most 3 UTF-8 bytes (a lone surrogate becomes U+FFFD, also 3); a
    // surrogate pair is 2 units and 4 bytes, so 3 per unit bounds both.
    const ZelIndex perUnit = encoding == kZelStringEncodingUTF8    ? 3
                             : encoding == kZelStringEncodingUTF16 ? 2
                                                                   : 1;
    // Length 10 gives 30 bytes in UTF-8; a product past kIndexMax gives -1.
    return length > kIndexMax / perUnit ? -1 : length * perUnit;
}

ZelComparisonResult ZelStringCompare(ZelStringRef string1, ZelStringRef string2,
                                     ZelOptionFlags options) {
    ZEL_REQUIRE(isString(string1) && isString(string2), kZelCompareEqualTo);
    const View a = viewOf(string1), b = viewOf(string2);
    const bool fold = options & kZelCompareCaseInsensitive;
    // Folding touches A-Z only, so "É" and "é" still differ.
    int order = compareUnits(a, 0, b, 0, std::min(a.length, b.length), fold);
    // On an equal common part the shorter string comes first: "ab" is less than "abc".
    if (order == 0) order = (a.length > b.length) - (a.length < b.length);
    return order < 0   ? kZelCompareLessThan
           : order > 0 ? kZelCompareGreaterThan
                       : kZelCompareEqualTo;
}

bool ZelStringHasPrefix(ZelStringRef string, ZelStringRef prefix) {
    ZEL_REQUIRE(isString(string) && isString(prefix), false);
    const View a = viewOf(string), b = viewOf(prefix);
    // An empty prefix always matches.
    return b.length <= a.length && compareUnits(a, 0, b, 0, b.length, false) == 0;
}

bool ZelStringHasSuffix(ZelStringRef string, ZelStringRef suffix) {
    ZEL_REQUIRE(isString(string) && isString(suffix), false);
    const View a = viewOf(string), b = viewOf(suffix);
    // Compares the last b.length units of a; an empty suffix always matches.
    return b.length <= a.length && compareUnits(a, a.length - b.length, b, 0, b.length, false) == 0;
}

/* ---- Mutation --------------------------------------------------------------------------- */

bool ZelStringAppend(ZelMutableStringRef string, ZelStringRef appended) {
    ZEL_REQUIRE(isMutable(string), false);
    ZEL_REQUIRE(isString(appended), false);
    // Appending a string to itself goes through spliceString's copy; its length is taken before
    // the string grows.
    return spliceString(string, endOf(string), appended, ZelStringGetLength(appended));
}

bool ZelStringAppendCharacters(ZelMutableStringRef string, const ZelUniChar *characters,
                               ZelIndex numCharacters) {
    ZEL_REQUIRE(isMutable(string), false);
    ZEL_REQUIRE(numCharacters >= 0 && (characters != NULL || numCharacters == 0), false);
    const View view = wideView(characters, numCharacters);
    // Characters that are all ASCII keep a narrow string narrow.
    return spliceSpan(string, endOf(string), Span{view, 0, numCharacters});
}

bool ZelStringAppendCString(ZelMutableStringRef string, const char *cStr,
                            ZelStringEncoding encoding) {
    ZEL_REQUIRE(isMutable(string), false);
    ZEL_REQUIRE(cStr != NULL, false);
    ZEL_REQUIRE(isCStringEncoding(encoding), false);
    View view;
    // Invalid bytes return false with the string unchanged.
    if (!inputView(reinterpret_cast<const uint8_t *>(cStr),
                   static_cast<ZelIndex>(std::strlen(cStr)), encoding, &view))
        return false;
    return spliceSpan(string, endOf(string), Span{view, 0, view.length});
}

bool ZelStringAppendASCIIBytes(ZelMutableStringRef string, const uint8_t *bytes,
                               ZelIndex numBytes) {
    ZEL_REQUIRE(isMutable(string), false);
    ZEL_REQUIRE(numBytes >= 0 && (bytes != NULL || numBytes == 0), false);
    // Non-ASCII bytes are refused before any change; on a wide string appendASCII widens each byte
    // into a unit.
    return isASCII(bytes, numBytes) &&
           zel::strings::appendASCII(string, reinterpret_cast<const char *>(bytes), numBytes);
}

bool ZelStringAppendFormat(ZelMutableStringRef string, ZelStringRef format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const bool appended = ZelStringAppendFormatAndArguments(string, format, arguments);
    va_end(arguments);
    return appended;
}

bool ZelStringAppendFormatAndArguments(ZelMutableStringRef string, ZelStringRef format,
                                       va_list arguments) {
    ZEL_REQUIRE(isMutable(string), false);
    ZEL_REQUIRE(isString(format), false);
    return zel::appendFormat(string, format, arguments);
}

bool ZelStringInsert(ZelMutableStringRef string, ZelIndex index, ZelStringRef inserted) {
    ZEL_REQUIRE(isMutable(string), false);
    ZEL_REQUIRE(isString(inserted), false);
    // An index equal to the length appends.
    ZEL_REQUIRE(index >= 0 && index <= string->length, false);
    return spliceString(string, ZelRangeMake(index, 0), inserted, ZelStringGetLength(inserted));
}

bool ZelStringDelete(ZelMutableStringRef string, ZelRange range) {
    ZEL_REQUIRE(isMutable(string), false);
    ZEL_REQUIRE(ZelRangeIsWithin(range, string->length), false);
    // Deleting never changes width, so a wide string stays wide even if what is left is ASCII.
    return splice(string, range, 0, false, [](auto *) {});
}

bool ZelStringReplace(ZelMutableStringRef string, ZelRange range, ZelStringRef replacement) {
    ZEL_REQUIRE(isMutable(string), false);
    ZEL_REQUIRE(isString(replacement), false);
    ZEL_REQUIRE(ZelRangeIsWithin(range, string->length), false);
    return spliceString(string, range, replacement, ZelStringGetLength(replacement));
}

/* ---- Inline buffer ---------------------------------------------------------------------- */

const uint8_t *_ZelStringGetASCIIPtr(ZelStringRef string) {
    ZEL_REQUIRE(isString(string), nullptr);
    // Non-constant narrow strings lend their units; wide ones give NULL.
    if (!isConstant(string))
        return string->storage & kWide ? nullptr : static_cast<const uint8_t *>(string->units);
    const View view = viewOf(string);
    // A constant lends its bytes only when they are all ASCII.
    return view.kind == Kind::ASCII ? static_cast<const uint8_t *>(view.data) : nullptr;
}

/* ---- What the format engine writes with ------------------------------------------------- */

zel::strings::Text zel::strings::textOf(ZelStringRef string) {
    const View view = viewOf(string);
    // Wide text goes out as units; any other view goes out as bytes with its byte count.
    if (view.kind == Kind::Wide)
        return Text{nullptr, static_cast<const ZelUniChar *>(view.data), view.length, false};
    // viewOf gives only ASCII or, for constants, UTF-8 bytes here; the flag tells the engine
    // which.
    return Text{static_cast<const uint8_t *>(view.data), nullptr, view.size,
                view.kind == Kind::ASCII};
}

ZelIndex zel::strings::length(ZelStringRef string) { return viewOf(string).length; }

zel::strings::Mark zel::strings::mark(ZelMutableStringRef string) {
    // Records the length and width before the engine appends, so rollBack can undo both.
    return Mark{string->length, !(string->storage & kWide)};
}

void zel::strings::rollBack(ZelMutableStringRef string, Mark mark) {
    // Deletes every unit appended since the mark; the string must not have shrunk below
    // mark.length.
    splice(string, ZelRangeMake(mark.length, string->length - mark.length), 0, false,
           [](auto *) {});
    // Appends since the mark may have widened the string; the units left are those from before it,
    // all ASCII, so it narrows back.
    if (mark.narrow && (string->storage & kWide)) narrowInPlace(string);
}

bool zel::strings::appendASCII(ZelMutableStringRef string, const char *bytes, ZelIndex count) {
    // The caller keeps the bytes ASCII; on a wide string each byte is copied into one unit.
    return splice(string, endOf(string), count, false,
                  [&](auto *out) { std::copy(bytes, bytes + count, out); });
}

bool zel::strings::appendRepeatedASCII(ZelMutableStringRef string, char byte, ZelIndex count) {
    // Writes count copies of byte at the end, in either width.
    return splice(string, endOf(string), count, false,
                  [&](auto *out) { std::fill(out, out + count, static_cast<uint8_t>(byte)); });
}

bool zel::strings::appendUTF8(ZelMutableStringRef string, const uint8_t *bytes, ZelIndex count) {
    View view = asciiView(bytes, count);
    // Unlike inputView, bad bytes are not refused: they are decoded leniently into U+FFFD, and no
    // UTF-8 is kept.
    if (!isASCII(bytes, count))
        view = View{Kind::UTF8, bytes, count, scanUTF8(bytes, count).units, nullptr, 0};
    return spliceSpan(string, endOf(string), Span{view, 0, view.length});
}

ZelIndex zel::strings::utf8Length(const uint8_t *bytes, ZelIndex count) {
    // Gives the same unit count that appendUTF8 adds for these bytes.
    return isASCII(bytes, count) ? count : scanUTF8(bytes, count).units;
}

bool zel::strings::appendUnits(ZelMutableStringRef string, const ZelUniChar *units,
                               ZelIndex count) {
    const View view = wideView(units, count);
    // All-ASCII units keep a narrow string narrow.
    return spliceSpan(string, endOf(string), Span{view, 0, count});
}

bool zel::strings::appendString(ZelMutableStringRef string, ZelStringRef appended, ZelIndex count) {
    // count may be less than the appended string's length, taking only its first units; appending
    // the string to itself goes through a copy.
    return spliceString(string, endOf(string), appended, count);
}

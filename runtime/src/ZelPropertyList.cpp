/*
 * Property lists from JSON. The parser reports each value as it reads it, and the values become
 * runtime objects at once: a stack of open arrays and objects holds what each has gathered so
 * far, and a closing bracket turns the top of the stack into its container. No tree of the text
 * is ever built besides the result.
 *
 * Every reference on the stack is owned by it, so a parse that stops half-way (bad text, too
 * deep, no memory) releases whatever it made and returns nothing.
 */
#include "ZelInternal.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#define ZEL_FILE "runtime/src/ZelPropertyList"

namespace {

using Json = nlohmann::json;

/* References owned in a row; released when the row goes. */
class OwnedValues {
public:
    OwnedValues() = default;
    OwnedValues(const OwnedValues &) = delete;
    OwnedValues &operator=(const OwnedValues &) = delete;
    OwnedValues(OwnedValues &&other) noexcept : values_(std::move(other.values_)) {}
    OwnedValues &operator=(OwnedValues &&other) noexcept {
        std::swap(values_, other.values_);
        return *this;
    }
    ~OwnedValues() {
        for (const void *value : values_)
            ZelRelease(value);
    }

    /* Takes over value; releases it when there is no room to keep it. */
    void adopt(const void *value) {
        try {
            values_.push_back(value);
        } catch (...) {
            ZelRelease(value);
            throw;
        }
    }
    const void **data() { return values_.data(); }
    ZelIndex count() const { return static_cast<ZelIndex>(values_.size()); }

private:
    std::vector<const void *> values_;
};

/* An array or object being read: its values and, for an object, the key of each. */
struct OpenContainer {
    bool isObject;
    OwnedValues keys;
    OwnedValues values;
};

enum class Failure { None, Syntax, TooDeep, NoMemory };

class PropertyListBuilder final : public nlohmann::json_sax<Json> {
public:
    PropertyListBuilder(ZelAllocatorRef allocator, ZelOptionFlags options)
        : allocator_(allocator), options_(options) {}
    PropertyListBuilder(const PropertyListBuilder &) = delete;
    PropertyListBuilder &operator=(const PropertyListBuilder &) = delete;
    ~PropertyListBuilder() override {
        if (result_) ZelRelease(result_);
    }

    /* The finished value, handed to the caller. */
    ZelTypeRef takeResult() { return std::exchange(result_, nullptr); }
    Failure failure() const { return failure_; }
    const std::string &syntaxMessage() const { return syntaxMessage_; }
    void noteOutOfMemory() { fail(Failure::NoMemory); }

    bool null() override { return add(kZelNull); }
    bool boolean(bool value) override { return add(value ? kZelBooleanTrue : kZelBooleanFalse); }
    bool number_integer(number_integer_t value) override {
        const long long number = value;
        return add(ZelNumberCreate(allocator_, kZelNumberLongLongType, &number));
    }
    bool number_unsigned(number_unsigned_t value) override {
        if (value <= static_cast<number_unsigned_t>(std::numeric_limits<long long>::max())) {
            const long long number = static_cast<long long>(value);
            return add(ZelNumberCreate(allocator_, kZelNumberLongLongType, &number));
        }
        const double number = static_cast<double>(value);
        return add(ZelNumberCreate(allocator_, kZelNumberDoubleType, &number));
    }
    bool number_float(number_float_t value, const string_t &) override {
        const double number = value;
        return add(ZelNumberCreate(allocator_, kZelNumberDoubleType, &number));
    }
    bool string(string_t &value) override { return add(createString(value, leavesMutable())); }
    /* JSON text has no binary values; only the binary formats of the parser report them. */
    bool binary(binary_t &) override { return fail(Failure::Syntax); }

    bool start_object(std::size_t) override { return open(true); }
    bool key(string_t &value) override {
        ZelStringRef key = createString(value, false);
        if (!key) return fail(Failure::NoMemory);
        open_.back().keys.adopt(key);
        return true;
    }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string &,
                     const nlohmann::detail::exception &error) override {
        syntaxMessage_ = error.what();
        return fail(Failure::Syntax);
    }

private:
    bool containersMutable() const { return options_ != kZelPropertyListImmutable; }
    bool leavesMutable() const { return options_ == kZelPropertyListMutableContainersAndLeaves; }

    bool fail(Failure failure) {
        if (failure_ == Failure::None) failure_ = failure;
        return false;
    }

    /* The text's bytes are UTF-8 already: the parser refuses anything else, escapes included. */
    ZelStringRef createString(const std::string &value, bool isMutable) {
        ZelStringRef string =
            ZelStringCreateWithBytes(allocator_, reinterpret_cast<const uint8_t *>(value.data()),
                                     static_cast<ZelIndex>(value.size()), kZelStringEncodingUTF8);
        if (!string || !isMutable) return string;
        ZelMutableStringRef copy = ZelStringCreateMutableCopy(allocator_, 0, string);
        ZelRelease(string);
        return copy;
    }

    /* Takes over value (NULL: its creation failed) as the next value of the innermost open
     * container, or as the result when none is open. */
    bool add(ZelTypeRef value) {
        if (!value) return fail(Failure::NoMemory);
        if (open_.empty()) {
            result_ = value;
            return true;
        }
        open_.back().values.adopt(value);
        return true;
    }

    bool open(bool isObject) {
        if (open_.size() >= kZelPropertyListMaximumDepth) return fail(Failure::TooDeep);
        open_.push_back(OpenContainer{isObject, {}, {}});
        return true;
    }

    bool close() {
        OpenContainer container = std::move(open_.back());
        open_.pop_back();
        return add(container.isObject ? createDictionary(container) : createArray(container));
    }

    ZelTypeRef createArray(OpenContainer &container) {
        const ZelIndex count = container.values.count();
        if (!containersMutable())
            return ZelArrayCreate(allocator_, container.values.data(), count,
                                  &kZelTypeArrayCallBacks);
        zel::Ref<ZelMutableArrayRef> array(
            ZelArrayCreateMutable(allocator_, 0, &kZelTypeArrayCallBacks));
        if (!array) return nullptr;
        for (ZelIndex i = 0; i < count; i++)
            if (!ZelArrayAppendValue(array.get(), container.values.data()[i])) return nullptr;
        return array.release();
    }

    /* Pairs go in in the order of the text, so the last of two equal keys wins. */
    ZelTypeRef createDictionary(OpenContainer &container) {
        const ZelIndex count = container.values.count();
        if (!containersMutable())
            return ZelDictionaryCreate(allocator_, container.keys.data(), container.values.data(),
                                       count, &kZelCopyStringDictionaryKeyCallBacks,
                                       &kZelTypeDictionaryValueCallBacks);
        zel::Ref<ZelMutableDictionaryRef> dictionary(
            ZelDictionaryCreateMutable(allocator_, 0, &kZelCopyStringDictionaryKeyCallBacks,
                                       &kZelTypeDictionaryValueCallBacks));
        if (!dictionary) return nullptr;
        for (ZelIndex i = 0; i < count; i++)
            if (!ZelDictionarySetValue(dictionary.get(), container.keys.data()[i],
                                       container.values.data()[i]))
                return nullptr;
        return dictionary.release();
    }

    ZelAllocatorRef allocator_;
    ZelOptionFlags options_;
    std::vector<OpenContainer> open_;
    ZelTypeRef result_ = nullptr;
    Failure failure_ = Failure::None;
    std::string syntaxMessage_;
};

/* The parser's message without its "[json.exception.parse_error.101] " tag. */
std::string withoutExceptionTag(const std::string &message) {
    if (message.empty() || message[0] != '[') return message;
    const size_t end = message.find("] ");
    return end == std::string::npos ? message : message.substr(end + 2);
}

ZelStringRef createErrorString(ZelAllocatorRef allocator, const PropertyListBuilder &builder) {
    std::string reason;
    try {
        switch (builder.failure()) {
        case Failure::TooDeep:
            reason = "JSON text nested deeper than " +
                     std::to_string(static_cast<int>(kZelPropertyListMaximumDepth)) +
                     " arrays and objects";
            break;
        case Failure::Syntax:
            reason = builder.syntaxMessage().empty() ? std::string("not valid JSON text")
                                                     : withoutExceptionTag(builder.syntaxMessage());
            break;
        case Failure::None:
        case Failure::NoMemory:
            return ZelStringCreateWithCString(allocator, "out of memory", kZelStringEncodingUTF8);
        }
    } catch (...) {
        return ZelStringCreateWithCString(allocator, "out of memory", kZelStringEncodingUTF8);
    }
    /* The parser quotes the offending bytes, which need not be UTF-8: such a message is given
     * as Latin-1, which takes any byte. */
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(reason.data());
    const ZelIndex length = static_cast<ZelIndex>(reason.size());
    ZelStringRef string =
        ZelStringCreateWithBytes(allocator, bytes, length, kZelStringEncodingUTF8);
    return string ? string
                  : ZelStringCreateWithBytes(allocator, bytes, length, kZelStringEncodingISOLatin1);
}

} // namespace

ZelPropertyListRef ZelPropertyListCreateWithData(ZelAllocatorRef allocator, ZelDataRef data,
                                                 ZelOptionFlags options,
                                                 ZelPropertyListFormat *format,
                                                 ZelStringRef *errorString) {
    if (errorString) *errorString = nullptr;
    ZEL_REQUIRE(zel::isA(data, kZelDataTypeID), nullptr);
    ZEL_REQUIRE(options <= kZelPropertyListMutableContainersAndLeaves, nullptr);

    static const char kNoBytes[1] = {0};
    const uint8_t *bytes = ZelDataGetBytePtr(data);
    const char *first = bytes ? reinterpret_cast<const char *>(bytes) : kNoBytes;
    const char *last = first + ZelDataGetLength(data);

    PropertyListBuilder builder(allocator, options);
    bool parsed;
    try {
        parsed = Json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json, true,
                                 false);
    } catch (...) {
        /* Only memory can run out inside the parser: syntax errors come as calls, not throws. */
        builder.noteOutOfMemory();
        parsed = false;
    }
    ZelTypeRef result = parsed ? builder.takeResult() : nullptr;
    if (!result) {
        if (errorString) *errorString = createErrorString(allocator, builder);
        return nullptr;
    }
    if (format) *format = kZelPropertyListJSONFormat;
    return result;
}

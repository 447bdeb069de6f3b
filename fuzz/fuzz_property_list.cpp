/*
 * The runtime's JSON property list parser (ZelPropertyListCreateWithData), which also reads the
 * bundles' localized string tables. Against the JSON library's own document parser: the text
 * must be taken exactly when that parser takes it and it nests at most 512 deep, and the
 * property list must hold the same values (integers that fit as long long numbers, every other
 * number as a double, the last of two equal keys). The three mutability options must agree,
 * and an error string must come exactly with a refusal.
 */
#include "FuzzSupport.h"

#include <nlohmann/json.hpp>

#include <limits>

using namespace fuzz;
using Json = nlohmann::json;

namespace {

// Counts nesting as the parser's depth limit sees it: a scalar is 0 and each array or object adds
// one above its deepest item, so 5 is 0, [] is 1 and [[1]] is 2.
size_t depthOf(const Json &value) {
    size_t deepest = 0;
    if (value.is_structured())
        for (const Json &item : value)
            deepest = std::max(deepest, depthOf(item));
    return value.is_structured() ? deepest + 1 : 0;
}

// A null object never matches, so a missing dictionary value fails the comparison instead of being
// dereferenced.
bool isType(ZelTypeRef object, ZelTypeID type) { return object && ZelGetTypeID(object) == type; }

// Compares through the string's UTF-8 bytes, the same encoding the JSON library keeps its strings
// in, so escapes must decode to identical code points.
bool sameString(ZelTypeRef object, const std::string &text) {
    if (!isType(object, ZelStringGetTypeID())) return false;
    Owned<ZelDataRef> utf8(ZelStringCreateExternalRepresentation(
        nullptr, static_cast<ZelStringRef>(object), kZelStringEncodingUTF8, 0));
    return utf8 && bytesOf(utf8) == Bytes(text.begin(), text.end());
}

bool sameNumber(ZelTypeRef object, const Json &value) {
    if (!isType(object, ZelNumberGetTypeID())) return false;
    const auto number = static_cast<ZelNumberRef>(object);
    // Signed integers always fit; unsigned ones fit only up to LLONG_MAX. For example,
    // 9223372036854775807 must come back as a long long, but 9223372036854775808 must come back as
    // a double equal to the JSON library's own conversion.
    const bool fitsLongLong =
        value.is_number_integer() &&
        (!value.is_number_unsigned() ||
         value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<long long>::max()));
    if (fitsLongLong) {
        long long integer = 0;
        return ZelNumberGetType(number) == kZelNumberLongLongType &&
               ZelNumberGetValue(number, kZelNumberLongLongType, &integer) &&
               integer == value.get<long long>();
    }
    double real = 0;
    // Exact equality with the library's double means both parsers must round every decimal the
    // same way.
    return ZelNumberGetType(number) == kZelNumberDoubleType &&
           ZelNumberGetValue(number, kZelNumberDoubleType, &real) && real == value.get<double>();
}

// Walks the JSON document and the property list together; null and booleans compare by identity
// with the runtime's singleton objects.
bool same(ZelTypeRef object, const Json &value) {
    switch (value.type()) {
    case Json::value_t::null:
        return object == kZelNull;
    case Json::value_t::boolean:
        return object == (value.get<bool>() ? static_cast<ZelTypeRef>(kZelBooleanTrue)
                                            : static_cast<ZelTypeRef>(kZelBooleanFalse));
    case Json::value_t::string:
        return sameString(object, value.get_ref<const std::string &>());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
        return sameNumber(object, value);
    case Json::value_t::array: {
        if (!isType(object, ZelArrayGetTypeID())) return false;
        const auto array = static_cast<ZelArrayRef>(object);
        if (ZelArrayGetCount(array) != static_cast<ZelIndex>(value.size())) return false;
        for (size_t i = 0; i < value.size(); i++)
            if (!same(ZelArrayGetValueAtIndex(array, static_cast<ZelIndex>(i)), value[i]))
                return false;
        return true;
    }
    case Json::value_t::object: {
        if (!isType(object, ZelDictionaryGetTypeID())) return false;
        const auto dictionary = static_cast<ZelDictionaryRef>(object);
        // The JSON object holds each key once, so equal counts require the property list to
        // collapse duplicate keys too, and no extra keys can hide.
        if (ZelDictionaryGetCount(dictionary) != static_cast<ZelIndex>(value.size())) return false;
        for (const auto &item : value.items()) {
            // The key is rebuilt from the JSON key's UTF-8 bytes, so a lookup succeeds only if the
            // property list stored the same text.
            Owned<ZelStringRef> key(ZelStringCreateWithBytes(
                nullptr, reinterpret_cast<const uint8_t *>(item.key().data()),
                static_cast<ZelIndex>(item.key().size()), kZelStringEncodingUTF8));
            FUZZ_CHECK(key);
            if (!same(ZelDictionaryGetValue(dictionary, key), item.value())) return false;
        }
        return true;
    }
    default:
        return false;
    }
}

Owned<ZelTypeRef> parse(ZelDataRef data, ZelOptionFlags options) {
    // Zero before the call, so a success must really write the JSON format rather than leave the
    // value untouched.
    ZelPropertyListFormat format = static_cast<ZelPropertyListFormat>(0);
    ZelStringRef error = nullptr;
    Owned<ZelTypeRef> result(
        ZelPropertyListCreateWithData(nullptr, data, options, &format, &error));
    // Owning the error releases it on every path; a result and an error must never come together
    // or both be missing.
    Owned<ZelStringRef> ownedError(error);
    FUZZ_CHECK(static_cast<bool>(result) != static_cast<bool>(error));
    FUZZ_CHECK(!result || format == kZelPropertyListJSONFormat);
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    initialize();
    Owned<ZelDataRef> text = dataOf(data, size);
    Owned<ZelTypeRef> immutable = parse(text, kZelPropertyListImmutable);
    Owned<ZelTypeRef> containers = parse(text, kZelPropertyListMutableContainers);
    Owned<ZelTypeRef> leaves = parse(text, kZelPropertyListMutableContainersAndLeaves);
    // The mutability options change only what is made, never whether the text is taken.
    FUZZ_CHECK(static_cast<bool>(immutable) == static_cast<bool>(containers) &&
               static_cast<bool>(immutable) == static_cast<bool>(leaves));

    Json document;
    bool taken = true;
    try {
        // Any library parse error, caught through its exception base, counts as a refusal.
        document = Json::parse(data, data + size);
    } catch (const Json::exception &) {
        taken = false;
    }
    // Text the library accepts is still refused past the runtime's maximum depth.
    taken = taken && depthOf(document) <= kZelPropertyListMaximumDepth;
    FUZZ_CHECK(static_cast<bool>(immutable) == taken);
    if (!immutable) return 0;
    FUZZ_CHECK(same(immutable, document));
    // The mutable variants are checked against the immutable result, which was already matched to
    // the document.
    FUZZ_CHECK(ZelEqual(immutable, containers) && ZelEqual(immutable, leaves));
    return 0;
}

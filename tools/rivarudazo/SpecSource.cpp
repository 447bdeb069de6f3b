/*
 * The specification source: JSON that describes a bus, read into the file model and written back
 * from it.
 *
 *   {
 *     "units": [
 *       {"unit": 62, "family": 0, "code": "degC", "text": " °C"}
 *     ],
 *     "devices": [
 *       {"selfAddress": "0x7E10", "selfMask": "0xFFF0",
 *        "name": {"en": "Solar controller %d", "de": "Solarregler %d", "fr": null}}
 *     ],
 *     "packets": [
 *       {"destinationAddress": "0x0015", "sourceAddress": "0x0010", "command": "0x0100",
 *        "fields": [
 *          {"id": "flow", "name": {"en": "Flow"}, "unit": "degC", "precision": 1,
 *           "bytes": [0, 1], "signed": true},
 *          {"id": "burner", "name": "Burner", "parts": [{"byte": 10, "mask": "0x01"}]}
 *        ]}
 *     ]
 *   }
 *
 * Integers are JSON integers or "0x..." strings, each checked against the range of its place in
 * the file. Defaults: masks 0xFFFF (exact); without "peerAddress" a device answers any peer
 * (peerMask 0x0000), with it only that peer; family -1 (none); precision 0; type 0, a number
 * ("number", or "timeOfDay" 3, "weekTime" 4, "dateTime" 5, or any integer); a part's shift 0,
 * mask 0xFF, signed false, factor 1. A name is an object of "en" (the file's default text), "de"
 * and "fr", or a plain string for "en" alone; a missing or null text is absent. A field's "unit"
 * is a unit code (string) or number from the unit table; without it the field has none (-1).
 * "bytes": [b0, b1, ...] stands for the parts of a little-endian integer (factors 1, 256,
 * 65536, ...; with "signed": true the last byte is read signed). Comments (// and slash-star)
 * are allowed; unknown and repeated keys are mistakes, and so are an empty field id, a field id
 * twice within one packet and two packets that match the same headers.
 */
#include "SpecSource.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <limits>
#include <map>
#include <set>

namespace rivarudazo {
namespace {

using Json = nlohmann::ordered_json;
using tarnspec::LocalizedText;
using tarnspec::Part;
using tarnspec::Text;

// Every reading mistake is a SourceError prefixed by its JSON path. A mistake in the top-level
// object has an empty path, so only the message is shown.
[[noreturn]] void mistake(const std::string &path, const std::string &message) {
    throw SourceError(path.empty() ? message : path + ": " + message);
}

// Builds paths such as member("packets[2]", "fields") → "packets[2].fields" and element("units",
// 0) → "units[0]". At the top, member("", "units") gives just "units".
std::string member(const std::string &path, const std::string &key) {
    return path.empty() ? key : path + "." + key;
}
std::string element(const std::string &path, size_t index) {
    return path + "[" + std::to_string(index) + "]";
}

/* ---- Reading ------------------------------------------------------------------------------ */

/* The JSON of text; a repeated key is a mistake at its path (the parser itself would keep the
 * last one silently). */
Json parseJson(const std::string &text) {
    // One Level per open container. keys holds the keys seen so far in an object. key is the last
    // key read, index is the current element of an array, and started marks that the array has a
    // first element.
    struct Level {
        bool object;
        std::set<std::string> keys;
        std::string key;
        size_t index = 0;
        bool started = false;
    };
    std::vector<Level> levels;
    // Path of the innermost open container. Each outer level's key or index names the child that
    // leads inward. Example: in {"packets":[{...}]}, the levels top, array and object give
    // "packets[0]".
    const auto containerPath = [&levels] {
        std::string path;
        for (size_t i = 0; i + 1 < levels.size(); i++)
            path = levels[i].object ? member(path, levels[i].key) : element(path, levels[i].index);
        return path;
    };
    // Called as each value starts, nested containers included, before their own Level is pushed.
    // Only arrays count elements; in objects the key event already named the value.
    const auto startValue = [&levels] {
        if (levels.empty() || levels.back().object) return;
        Level &array = levels.back();
        array.index = array.started ? array.index + 1 : 0;
        array.started = true;
    };
    // The callback always returns true, so no value is dropped from the parsed result; its only
    // job is to track paths and reject repeated keys.
    const Json::parser_callback_t callback = [&](int, Json::parse_event_t event, Json &parsed) {
        switch (event) {
        case Json::parse_event_t::object_start:
        case Json::parse_event_t::array_start:
            startValue();
            // A new Level starts with no keys and an index of 0 that is not yet started.
            levels.push_back(Level{event == Json::parse_event_t::object_start, {}, {}});
            break;
        case Json::parse_event_t::key: {
            const std::string &key = parsed.get_ref<const std::string &>();
            // insert fails on a second occurrence. Example:
            // {"packets":[{"command":1,"command":2}]} is refused at "packets[0].command".
            if (!levels.back().keys.insert(key).second)
                mistake(member(containerPath(), key), "repeated key");
            levels.back().key = key;
            break;
        }
        case Json::parse_event_t::value:
            startValue();
            break;
        case Json::parse_event_t::object_end:
        case Json::parse_event_t::array_end:
            levels.pop_back();
            break;
        }
        return true;
    };
    try {
        // The trailing true, true make parse errors throw and let // and slash-star comments
        // through.
        return Json::parse(text, callback, true, true);
    } catch (const Json::exception &error) {
        /* "[json.exception.parse_error.101] parse error at line 3, column 7: ...", or a number
         * beyond a double, "[json.exception.out_of_range.406] number overflow parsing '1e309'",
         * which the parser throws as another kind of exception. */
        const std::string what = error.what();
        // Strips the bracketed exception id before "] "; a message without that marker is kept
        // whole.
        const size_t start = what.find("] ");
        throw SourceError(start == std::string::npos ? what : what.substr(start + 2));
    }
}

/* An object of the source with its path; keys outside the allowed ones are mistakes. */
class Object {
public:
    // Holds a reference to value, so the Json must outlive the Object. A non-object is refused
    // first. Then each key is checked, and the first key not in allowed is reported with the full
    // allowed list.
    Object(const Json &value, std::string path, std::initializer_list<const char *> allowed)
        : value_(value), path_(std::move(path)) {
        if (!value.is_object()) mistake(path_, "expected an object");
        for (const auto &item : value.items()) {
            if (std::none_of(allowed.begin(), allowed.end(),
                             [&](const char *key) { return item.key() == key; })) {
                std::string keys;
                for (const char *key : allowed)
                    keys += (keys.empty() ? "" : ", ") + std::string(key);
                mistake(member(path_, item.key()), "unknown key (expected one of " + keys + ")");
            }
        }
    }
    // A key present with null yields a pointer to a null Json, not nullptr. text, localizedText
    // and unitReference treat that null as absent; the integer readers refuse it.
    const Json *find(const char *key) const {
        const auto found = value_.find(key);
        return found == value_.end() ? nullptr : &*found;
    }
    // Throws "missing" at the key's path; it never returns a null reference.
    const Json &required(const char *key) const {
        const Json *value = find(key);
        if (!value) mistake(path(key), "missing");
        return *value;
    }
    std::string path(const char *key) const { return member(path_, key); }

private:
    const Json &value_;
    std::string path_;
};

// Accepts JSON integers and "0x" strings of 1 to 16 hex digits. Floats, decimal strings and other
// types are refused. Unsigned numbers are compared with max before the cast, so values above
// INT64_MAX cannot wrap into range. Example: "0x10000" for uint16_t is 65536 > 65535, giving
// "expected an integer from 0 to 65535".
int64_t integer(const Json &value, const std::string &path, int64_t min, int64_t max) {
    bool valid = false;
    int64_t result = 0;
    // Non-negative JSON integers are held as unsigned, so this branch comes first. Negative ones
    // reach the next branch and are then checked against min.
    if (value.is_number_unsigned()) {
        const uint64_t number = value.get<uint64_t>();
        valid = number <= static_cast<uint64_t>(max);
        result = static_cast<int64_t>(number);
    } else if (value.is_number_integer()) {
        result = value.get<int64_t>();
        valid = true;
    } else if (value.is_string()) {
        const std::string &text = value.get_ref<const std::string &>();
        const bool hex = text.size() > 2 && text.size() <= 18 && text[0] == '0' &&
                         (text[1] == 'x' || text[1] == 'X') &&
                         std::all_of(text.begin() + 2, text.end(),
                                     [](char c) { return std::isxdigit(static_cast<uint8_t>(c)); });
        if (hex) {
            // At most 16 hex digits always fit in uint64_t, so stoull cannot overflow here.
            const uint64_t number = std::stoull(text.substr(2), nullptr, 16);
            valid = number <= static_cast<uint64_t>(max);
            result = static_cast<int64_t>(number);
        }
    }
    if (!valid || result < min || result > max)
        mistake(path,
                "expected an integer from " + std::to_string(min) + " to " + std::to_string(max));
    return result;
}

// The range is T's own. uint16_t allows 0 to 65535 and uint8_t 0 to 255, so the cast back to T
// never changes the value.
template <typename T> T integer(const Json &value, const std::string &path) {
    return static_cast<T>(
        integer(value, path, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}

// The fallback is used only when the key is absent; a null value is still refused.
template <typename T> T integer(const Object &object, const char *key, T fallback) {
    const Json *value = object.find(key);
    return value ? integer<T>(*value, object.path(key)) : fallback;
}

bool boolean(const Json &value, const std::string &path) {
    if (!value.is_boolean()) mistake(path, "expected true or false");
    return value.get<bool>();
}

// Absent or null gives no text; an empty string is a present, empty text. Strings holding a NUL
// character are refused.
Text text(const Json *value, const std::string &path) {
    if (!value || value->is_null()) return std::nullopt;
    if (!value->is_string()) mistake(path, "expected a text or null");
    const std::string &result = value->get_ref<const std::string &>();
    if (result.find('\0') != std::string::npos) mistake(path, "a text cannot hold a NUL character");
    return result;
}

// A plain string fills only the default ("en") text; null or absent leaves all three texts absent.
LocalizedText localizedText(const Json *value, const std::string &path) {
    LocalizedText name;
    if (!value || value->is_null()) return name;
    if (value->is_string()) {
        name.defaultText = text(value, path);
        return name;
    }
    const Object object(*value, path, {"en", "de", "fr"});
    name.defaultText = text(object.find("en"), object.path("en"));
    name.de = text(object.find("de"), object.path("de"));
    name.fr = text(object.find("fr"), object.path("fr"));
    return name;
}

const Json &array(const Json &value, const std::string &path) {
    if (!value.is_array()) mistake(path, "expected an array");
    return value;
}

// Only "unit" is required; family defaults to -1, and code and text default to absent.
tarnspec::Unit readUnit(const Json &value, const std::string &path) {
    const Object object(value, path, {"unit", "family", "code", "text"});
    tarnspec::Unit unit;
    unit.unit = integer<int32_t>(object.required("unit"), object.path("unit"));
    unit.family = integer<int32_t>(object, "family", -1);
    unit.code = text(object.find("code"), object.path("code"));
    unit.text = text(object.find("text"), object.path("text"));
    return unit;
}

// The peerMask default depends on whether peerAddress is given. With it, 0xFFFF matches that peer
// exactly; without it, 0x0000 matches any peer and the address stays 0.
tarnspec::Device readDevice(const Json &value, const std::string &path) {
    const Object object(value, path,
                        {"selfAddress", "selfMask", "peerAddress", "peerMask", "name"});
    tarnspec::Device device;
    device.selfAddress =
        integer<uint16_t>(object.required("selfAddress"), object.path("selfAddress"));
    device.selfMask = integer<uint16_t>(object, "selfMask", 0xFFFF);
    device.peerAddress = integer<uint16_t>(object, "peerAddress", 0);
    device.peerMask =
        integer<uint16_t>(object, "peerMask", object.find("peerAddress") ? 0xFFFF : 0x0000);
    device.name = localizedText(object.find("name"), object.path("name"));
    return device;
}

// -1 means no unit. A string is matched against unit codes, and the first unit with that code
// wins; a unit without a code never matches. A number must equal some unit's number. Only units
// listed in "units" can be referenced.
int32_t unitReference(const Json *value, const std::string &path,
                      const std::vector<tarnspec::Unit> &units) {
    if (!value || value->is_null()) return -1;
    if (value->is_string()) {
        const std::string &code = value->get_ref<const std::string &>();
        for (const tarnspec::Unit &unit : units)
            if (unit.code == code) return unit.unit;
        mistake(path, "no unit with the code \"" + code + "\" in units");
    }
    // Strings are codes here, so a "0x" string is not taken as a unit number.
    if (!value->is_number_integer()) mistake(path, "expected a unit code or a unit number");
    const int32_t number = integer<int32_t>(*value, path);
    for (const tarnspec::Unit &unit : units)
        if (unit.unit == number) return number;
    mistake(path, "no unit " + std::to_string(number) + " in units");
}

struct TypeName {
    const char *name;
    int32_t type;
};
// Only these four types have names. fieldType accepts any other int32 integer as is, and fieldJson
// writes such types back as numbers.
constexpr TypeName kTypeNames[] = {
    {"number", 0}, {"timeOfDay", 3}, {"weekTime", 4}, {"dateTime", 5}};

// Without "type" the field is 0 ("number"). A null "type" is refused by integer, not treated as
// absent.
int32_t fieldType(const Json *value, const std::string &path) {
    if (!value) return 0;
    if (value->is_string()) {
        for (const TypeName &name : kTypeNames)
            if (value->get_ref<const std::string &>() == name.name) return name.type;
        mistake(path, "expected number, timeOfDay, weekTime, dateTime or an integer");
    }
    return integer<int32_t>(*value, path);
}

// Only "byte" is required. Shift may be 0 to 255 and mask 0 to 255 (default 0xFF, all bits).
// Signed defaults to false and factor to 1.
Part readPart(const Json &value, const std::string &path) {
    const Object object(value, path, {"byte", "shift", "mask", "signed", "factor"});
    Part part;
    part.byteOffset = integer<uint32_t>(object.required("byte"), object.path("byte"));
    part.bitShift = integer<uint8_t>(object, "shift", 0);
    part.mask = integer<uint8_t>(object, "mask", 0xFF);
    const Json *isSigned = object.find("signed");
    part.isSigned = isSigned && boolean(*isSigned, object.path("signed"));
    part.factor = integer<int64_t>(object, "factor", 1);
    return part;
}

// The eighth byte's factor is 1 << 56, which still fits int64_t.
constexpr size_t kMostIntegerBytes = 8;

// "bytes" and "parts" exclude each other, and a field-level "signed" needs "bytes". Example:
// "bytes": [0, 1] with "signed": true gives part {byte 0, factor 1} and part {byte 1, factor 256,
// signed}.
std::vector<Part> readParts(const Object &field) {
    const Json *parts = field.find("parts"), *bytes = field.find("bytes");
    const Json *isSigned = field.find("signed");
    if (parts && bytes) mistake(field.path("bytes"), "give either bytes or parts, not both");
    if (isSigned && !bytes)
        mistake(field.path("signed"), "only goes with bytes (a part has a \"signed\" of its own)");
    std::vector<Part> result;
    if (bytes) {
        const std::string path = field.path("bytes");
        if (!bytes->is_array() || bytes->empty() || bytes->size() > kMostIntegerBytes)
            mistake(path, "expected an array of 1 to 8 byte offsets");
        const bool lastSigned = isSigned && boolean(*isSigned, field.path("signed"));
        for (size_t i = 0; i < bytes->size(); i++) {
            Part part;
            part.byteOffset = integer<uint32_t>((*bytes)[i], element(path, i));
            part.factor = int64_t(1) << (8 * i);
            // Only the last, most significant byte carries the sign.
            part.isSigned = lastSigned && i + 1 == bytes->size();
            result.push_back(part);
        }
    } else if (parts) {
        const std::string path = field.path("parts");
        // An empty "parts" array passes this loop and leaves the field with no parts.
        for (size_t i = 0; i < array(*parts, path).size(); i++)
            result.push_back(readPart((*parts)[i], element(path, i)));
    } else {
        mistake(field.path("parts"), "missing (give parts, or bytes for a little-endian integer)");
    }
    return result;
}

// Checks run in key order: id, name, unit, precision, type, then parts. The first failure among
// them is the one reported.
tarnspec::Field readField(const Json &value, const std::string &path,
                          const std::vector<tarnspec::Unit> &units) {
    const Object object(value, path,
                        {"id", "name", "unit", "precision", "type", "parts", "bytes", "signed"});
    tarnspec::Field field;
    field.id = text(object.find("id"), object.path("id"));
    /* Ids are the names of a packet's values in JSON and Redis: an empty one names nothing. */
    if (field.id && field.id->empty())
        mistake(object.path("id"), "empty (leave the id out for a field without one)");
    field.name = localizedText(object.find("name"), object.path("name"));
    field.unit = unitReference(object.find("unit"), object.path("unit"), units);
    const Json *precision = object.find("precision");
    // Precision is range-checked directly from 0 to kMostDecimals; absent means 0.
    field.precision =
        precision
            ? static_cast<int32_t>(integer(*precision, object.path("precision"), 0, kMostDecimals))
            : 0;
    field.type = fieldType(object.find("type"), object.path("type"));
    field.parts = readParts(object);
    return field;
}

// The three address and command keys are required, and both masks default to 0xFFFF (exact).
// "fields" may be left out.
tarnspec::Packet readPacket(const Json &value, const std::string &path,
                            const std::vector<tarnspec::Unit> &units) {
    const Object object(value, path,
                        {"destinationAddress", "destinationMask", "sourceAddress", "sourceMask",
                         "command", "fields"});
    tarnspec::Packet packet;
    packet.destination =
        integer<uint16_t>(object.required("destinationAddress"), object.path("destinationAddress"));
    packet.destinationMask = integer<uint16_t>(object, "destinationMask", 0xFFFF);
    packet.source =
        integer<uint16_t>(object.required("sourceAddress"), object.path("sourceAddress"));
    packet.sourceMask = integer<uint16_t>(object, "sourceMask", 0xFFFF);
    packet.command = integer<uint16_t>(object.required("command"), object.path("command"));
    if (const Json *fields = object.find("fields")) {
        const std::string fieldsPath = object.path("fields");
        /* Each id once: the outputs key a packet's values by id, and a repeated one would
         * leave only one of its values to their readers. */
        std::map<std::string, size_t> firstWithId;
        for (size_t i = 0; i < array(*fields, fieldsPath).size(); i++) {
            const std::string fieldPath = element(fieldsPath, i);
            // Each field is fully read and checked before its id is compared with the earlier
            // ones.
            packet.fields.push_back(readField((*fields)[i], fieldPath, units));
            const tarnspec::Text &id = packet.fields.back().id;
            // Fields without an id are never compared, so any number of them may share a packet.
            if (!id) continue;
            // emplace keeps the first index, so the message points back to the field that first
            // used the id.
            const auto first = firstWithId.emplace(*id, i);
            if (!first.second)
                mistake(member(fieldPath, "id"), "repeated field id \"" + *id + "\" (first at " +
                                                     element(fieldsPath, first.first->second) +
                                                     ")");
        }
    }
    return packet;
}

/* ---- Writing ------------------------------------------------------------------------------ */

Json hex(unsigned value, int digits) {
    // Uppercase and zero-padded: hex(0x15, 4) → "0x0015", hex(1, 2) → "0x01". Eight digits plus
    // "0x" and the NUL still fit in 16 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "0x%0*X", digits, value);
    return text;
}

// An absent text writes no key, so reading the result back leaves it absent again.
void putText(Json &object, const char *key, const Text &text) {
    if (text) object[key] = *text;
}

// Names are always written in object form, even with only "en". With no text at all the key is
// left out, which reads back as absent.
void putName(Json &object, const LocalizedText &name) {
    Json texts = Json::object();
    putText(texts, "en", name.defaultText);
    putText(texts, "de", name.de);
    putText(texts, "fr", name.fr);
    if (!texts.empty()) object["name"] = texts;
}

/* A field's unit as the reader takes it back: its code when that names this unit first, else
 * its number; nothing for -1 when no unit -1 exists. */
void putUnitReference(Json &field, int32_t unit, const std::vector<tarnspec::Unit> &units) {
    // Example: with units {1, "K"} and {2, "K"}, a field with unit 2 finds "K". The code lookup
    // returns unit 1, so 2 is written as a number. A number found in no unit is written as is,
    // except -1, which is omitted.
    const auto found = std::find_if(units.begin(), units.end(),
                                    [unit](const tarnspec::Unit &u) { return u.unit == unit; });
    if (found == units.end()) {
        if (unit != -1) field["unit"] = unit;
        return;
    }
    const auto byCode =
        found->code ? std::find_if(units.begin(), units.end(),
                                   [&](const tarnspec::Unit &u) { return u.code == found->code; })
                    : units.end();
    if (byCode != units.end() && byCode->unit == unit)
        field["unit"] = *found->code;
    else
        field["unit"] = unit;
}

/* True when parts are exactly what "bytes" stands for. */
bool isLittleEndianInteger(const std::vector<Part> &parts) {
    // Mirrors what readParts builds from "bytes": 1 to 8 parts, mask 0xFF, no shift, factor 256^i,
    // and a sign only on the last part. Example: {0, factor 1}, {1, factor 256} → true, written as
    // "bytes": [0, 1].
    if (parts.empty() || parts.size() > kMostIntegerBytes) return false;
    for (size_t i = 0; i < parts.size(); i++) {
        const Part &part = parts[i];
        if (part.mask != 0xFF || part.bitShift != 0 || part.factor != int64_t(1) << (8 * i) ||
            (part.isSigned && i + 1 != parts.size()))
            return false;
    }
    return true;
}

Json fieldJson(const tarnspec::Field &field, const std::vector<tarnspec::Unit> &units) {
    // ordered_json keeps insertion order, so keys come out as id, name, unit, precision, type,
    // then bytes or parts.
    Json object = Json::object();
    putText(object, "id", field.id);
    putName(object, field.name);
    putUnitReference(object, field.unit, units);
    // Precision is always written, even when it is 0.
    object["precision"] = field.precision;
    if (field.type != 0) {
        const auto name = std::find_if(std::begin(kTypeNames), std::end(kTypeNames),
                                       [&](const TypeName &n) { return n.type == field.type; });
        object["type"] = name != std::end(kTypeNames) ? Json(name->name) : Json(field.type);
    }
    if (isLittleEndianInteger(field.parts)) {
        Json bytes = Json::array();
        for (const Part &part : field.parts)
            bytes.push_back(part.byteOffset);
        object["bytes"] = bytes;
        // The bytes form returns early, so a field gets either "bytes" or "parts", never both.
        if (field.parts.back().isSigned) object["signed"] = true;
        return object;
    }
    Json parts = Json::array();
    for (const Part &part : field.parts) {
        // Each entry lists "byte" plus only the keys that differ from readPart's defaults; the
        // mask is shown in two-digit hex.
        Json entry = {{"byte", part.byteOffset}};
        if (part.bitShift != 0) entry["shift"] = part.bitShift;
        if (part.mask != 0xFF) entry["mask"] = hex(part.mask, 2);
        if (part.isSigned) entry["signed"] = true;
        if (part.factor != 1) entry["factor"] = part.factor;
        parts.push_back(entry);
    }
    object["parts"] = parts;
    return object;
}

/* The lists of units, devices, packets and fields take one line per entry, and the objects that
 * hold them one line per key; everything else stays on one line. */
bool isListKey(const std::string &key) {
    return key == "units" || key == "devices" || key == "packets" || key == "fields";
}

// An object opens lines only when it holds a non-empty array under one of the list keys. This
// applies to the top object and to packets with fields, but not to units, devices or fields
// themselves.
bool opensLines(const Json &value) {
    return value.is_object() &&
           std::any_of(value.items().begin(), value.items().end(), [](const auto &item) {
               return isListKey(item.key()) && item.value().is_array() && !item.value().empty();
           });
}

void writeJson(const Json &value, size_t indent, std::string &out) {
    const auto text = [](const Json &scalar) {
        // Scalars are dumped compactly. Invalid UTF-8 in a text is replaced with U+FFFD instead of
        // making dump throw.
        return scalar.dump(-1, ' ', false, Json::error_handler_t::replace);
    };
    if (!value.is_structured()) {
        out += text(value);
        return;
    }
    // With open, each key goes on its own line at indent+2, each list entry at indent+4, and the
    // list's "]" at indent+2. Otherwise everything stays inline, separated by ", ".
    const bool open = opensLines(value);
    const std::string pad(indent + 2, ' '), entryPad(indent + 4, ' ');
    out += value.is_object() ? '{' : '[';
    bool first = true;
    for (auto item = value.begin(); item != value.end(); ++item, first = false) {
        out += first ? "" : open ? "," : ", ";
        if (open) out += "\n" + pad;
        if (value.is_object()) out += text(item.key()) + ": ";
        // Empty lists, non-list keys and every value of a closed container are written by
        // recursion on the same line.
        if (!open || !isListKey(item.key()) || !item->is_array() || item->empty()) {
            writeJson(*item, indent + 2, out);
            continue;
        }
        out += '[';
        for (size_t i = 0; i < item->size(); i++) {
            out += (i == 0 ? "\n" : ",\n") + entryPad;
            writeJson((*item)[i], indent + 4, out);
        }
        out += "\n" + pad + "]";
    }
    // The closing brace of an opened object returns to the object's own indent.
    if (open) out += "\n" + std::string(indent, ' ');
    out += value.is_object() ? '}' : ']';
}

} // namespace

// Units are read first, so fields can refer to them by code or number. Devices and packets follow,
// and every top-level key is optional.
tarnspec::Specification parseSource(const std::string &text) {
    const Json source = parseJson(text);
    const Object top(source, "", {"units", "devices", "packets"});
    tarnspec::Specification specification;
    if (const Json *units = top.find("units")) {
        for (size_t i = 0; i < array(*units, "units").size(); i++)
            specification.units.push_back(readUnit((*units)[i], element("units", i)));
    }
    if (const Json *devices = top.find("devices")) {
        for (size_t i = 0; i < array(*devices, "devices").size(); i++)
            specification.devices.push_back(readDevice((*devices)[i], element("devices", i)));
    }
    if (const Json *packets = top.find("packets")) {
        /* Two packets that match the same headers (equal masks and addresses under them, the
         * same command): a lookup always finds the first, and readers of the outputs could not
         * tell the two apart. */
        std::map<std::array<uint16_t, 5>, size_t> firstMatching;
        for (size_t i = 0; i < array(*packets, "packets").size(); i++) {
            const std::string path = element("packets", i);
            tarnspec::Packet packet = readPacket((*packets)[i], path, specification.units);
            // The key holds what a header is matched on: each address under its mask, both masks
            // and the command. Example: destinations 0x0015 and 0x0017 under mask 0xFFF0 both give
            // 0x0010 and collide. The same addresses under different masks do not collide.
            const std::array<uint16_t, 5> matches = {
                uint16_t(packet.destination & packet.destinationMask), packet.destinationMask,
                uint16_t(packet.source & packet.sourceMask), packet.sourceMask, packet.command};
            const auto first = firstMatching.emplace(matches, i);
            if (!first.second)
                mistake(path, "repeated packet (it matches the same destination, source and "
                              "command as " +
                                  element("packets", first.first->second) + ")");
            // A packet is added only after it passes the repeated-packet check.
            specification.packets.push_back(std::move(packet));
        }
    }
    return specification;
}

// Values equal to their reader defaults are left out, so parseSource of the output gives back the
// same values. Example: peerAddress 5 with peerMask 0 writes both keys, since mask 0x0000 is not
// the default when an address is given.
std::string formatSource(const tarnspec::Specification &specification) {
    Json units = Json::array(), devices = Json::array(), packets = Json::array();
    for (const tarnspec::Unit &unit : specification.units) {
        Json object = {{"unit", unit.unit}};
        if (unit.family != -1) object["family"] = unit.family;
        putText(object, "code", unit.code);
        putText(object, "text", unit.text);
        units.push_back(object);
    }
    for (const tarnspec::Device &device : specification.devices) {
        Json object = {{"selfAddress", hex(device.selfAddress, 4)}};
        if (device.selfMask != 0xFFFF) object["selfMask"] = hex(device.selfMask, 4);
        // Address 0 with mask 0 is the reader's default when "peerAddress" is absent, so both keys
        // are omitted. Otherwise the address is written, and the mask only when it is not 0xFFFF.
        if (device.peerAddress != 0 || device.peerMask != 0) {
            object["peerAddress"] = hex(device.peerAddress, 4);
            if (device.peerMask != 0xFFFF) object["peerMask"] = hex(device.peerMask, 4);
        }
        putName(object, device.name);
        devices.push_back(object);
    }
    for (const tarnspec::Packet &packet : specification.packets) {
        Json object = {{"destinationAddress", hex(packet.destination, 4)}};
        if (packet.destinationMask != 0xFFFF)
            object["destinationMask"] = hex(packet.destinationMask, 4);
        object["sourceAddress"] = hex(packet.source, 4);
        if (packet.sourceMask != 0xFFFF) object["sourceMask"] = hex(packet.sourceMask, 4);
        object["command"] = hex(packet.command, 4);
        Json fields = Json::array();
        for (const tarnspec::Field &field : packet.fields)
            fields.push_back(fieldJson(field, specification.units));
        object["fields"] = fields;
        packets.push_back(object);
    }
    std::string out;
    // All three top-level lists are always written, empty ones as "[]". The output ends with a
    // newline.
    writeJson({{"units", units}, {"devices", devices}, {"packets", packets}}, 0, out);
    return out + "\n";
}

} // namespace rivarudazo

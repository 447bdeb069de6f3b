/*
 * Interpretation.cpp: specification files, the language of names and the fields of packets.
 */
#include "Interpretation.h"

#include "Errors.h"
#include "Recordings.h"

#include <cstdio>

namespace rivarudazo {

// A null string gives nullopt, but a string the library cannot convert gives an empty text, so
// callers can tell "absent" from "empty".
std::optional<std::string> textOf(ZelStringRef string) {
    if (!string) return std::nullopt;
    ZelDataRef bytes =
        ZelStringCreateExternalRepresentation(nullptr, string, kZelStringEncodingUTF8, '?');
    if (!bytes) return std::string();
    std::string text(reinterpret_cast<const char *>(ZelDataGetBytePtr(bytes)),
                     static_cast<size_t>(ZelDataGetLength(bytes)));
    ZelRelease(bytes);
    return text;
}

// Each reference is released once, because copying is deleted.
Interpretation::~Interpretation() {
    if (locale) ZelRelease(locale);
    if (specification) ZelRelease(specification);
}

bool setLanguage(Interpretation &interpretation, const std::string &value) {
    // Only these three codes are accepted; anything else, such as "DE" or "de_DE", is refused.
    if (value != "de" && value != "fr" && value != "en") return false;
    interpretation.language = value;
    return true;
}

int prepareInterpretation(Interpretation &interpretation) {
    const std::string &path = interpretation.specificationPath;
    // Without --spec there is nothing to interpret, so this returns 0. The exception is --lang
    // given alone, which is a usage error with status 2.
    if (path.empty())
        return interpretation.language.empty() ? 0 : usageError("--lang goes with --spec");
    interpretation.specification = KovTarnSpecificationCreateMasterWithFile(nullptr, path.c_str());
    if (!interpretation.specification) return specificationRefused(path);
    std::string language = interpretation.language;
    // Without --lang, the process locale's identifier is cut at '_': "fr_CH" gives "fr", and no
    // current locale gives an empty language.
    if (language.empty()) {
        ZelLocaleRef current = ZelLocaleCopyCurrent();
        language = current ? textOf(ZelLocaleGetIdentifier(current)).value_or("") : "";
        language = language.substr(0, language.find('_'));
        if (current) ZelRelease(current);
    }
    ZelStringRef identifier =
        ZelStringCreateWithCString(nullptr, language.c_str(), kZelStringEncodingUTF8);
    // A locale that cannot be made leaves locale null instead of failing. The function still
    // returns 0 and names are then read with that null locale.
    interpretation.locale = identifier ? ZelLocaleCreate(nullptr, identifier) : nullptr;
    if (identifier) ZelRelease(identifier);
    return 0;
}

std::vector<FieldValue> fieldValues(const Interpretation &interpretation,
                                    KovTarnPacketSpecificationRef packet, const uint8_t *frameData,
                                    ZelIndex length) {
    std::vector<FieldValue> values;
    ZelArrayRef fields = KovTarnPacketSpecificationGetFieldSpecifications(packet);
    // A packet specification with no field array yields an empty vector.
    for (ZelIndex i = 0; fields && i < ZelArrayGetCount(fields); i++) {
        const auto field =
            static_cast<KovTarnPacketFieldSpecificationRef>(ZelArrayGetValueAtIndex(fields, i));
        FieldValue value;
        // A missing id falls back to its position, so the fourth field becomes "field 3". A
        // missing name falls back to the id, which gives every value a label.
        value.id = textOf(KovTarnPacketFieldSpecificationGetFieldId(field))
                       .value_or("field " + std::to_string(i));
        value.name = textOf(KovTarnPacketFieldSpecificationGetName(field, interpretation.locale))
                         .value_or(value.id);
        value.unit =
            textOf(KovTarnSpecificationGetUnitCode(interpretation.specification,
                                                   KovTarnPacketFieldSpecificationGetUnit(field)))
                .value_or("");
        value.precision = KovTarnPacketFieldSpecificationGetPrecision(field);
        // The raw value is read from the frame bytes, and the text is rendered from that same raw
        // value in the default unit. Value and text therefore always describe the same reading.
        value.value = KovTarnPacketFieldSpecificationGetRawValue(field, frameData,
                                                                 static_cast<int32_t>(length));
        ZelMutableStringRef text = ZelStringCreateMutable(nullptr, 0);
        KovTarnPacketFieldSpecificationAppendTextValueFromRawValue(field, text, value.value,
                                                                   kKovTarnUnitDefault);
        value.text = textOf(text).value_or("");
        if (text) ZelRelease(text);
        values.push_back(std::move(value));
    }
    return values;
}

bool isSpecificationSource(const std::string &path) {
    // Only the first non-blank byte among those read decides. An empty file, or one whose bytes
    // read are all blanks, is not a source.
    const std::vector<uint8_t> start = fileStart(path);
    for (const uint8_t byte : start)
        if (byte != ' ' && byte != '\t' && byte != '\r' && byte != '\n') return byte == '{';
    return false;
}

int specificationRefused(const std::string &path) {
    if (isSpecificationSource(path))
        return fail(path + " is a specification source: compile it with rivarudazo spec compile");
    /* The master's load does not say why; a load that does reads the file once more. */
    KovTarnSpecificationLoadReport report;
    // Only the report is wanted; the object, if the second load makes one, is released at once.
    KovTarnSpecificationRef again =
        KovTarnSpecificationCreateWithFileAndReport(nullptr, path.c_str(), &report);
    if (again) ZelRelease(again);
    return fail("cannot load specification " + path + ": " + whyRefused(report));
}

} // namespace rivarudazo

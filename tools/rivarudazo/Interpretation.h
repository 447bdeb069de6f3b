/*
 * Interpretation.h: what --spec and --lang add: the specification file, the language of names,
 * and the fields of the packets that the specification knows.
 */
#ifndef RIVARUDAZO_INTERPRETATION_H
#define RIVARUDAZO_INTERPRETATION_H

#include "Output.h"

#include <KovTarnSpecification.h>
#include <RivArudazo.h>

#include <optional>
#include <string>
#include <vector>

namespace rivarudazo {

/* The text of string in UTF-8; nullopt for NULL. */
std::optional<std::string> textOf(ZelStringRef string);

/* What --spec and --lang add: the master specification and the language of names. */
struct Interpretation {
    KovTarnSpecificationRef specification = nullptr;
    ZelLocaleRef locale = nullptr;
    std::string specificationPath, language;

    Interpretation() = default;
    Interpretation(const Interpretation &) = delete;
    Interpretation &operator=(const Interpretation &) = delete;
    ~Interpretation();
};

/* Takes the value of --lang; false when it is not de, fr or en. */
bool setLanguage(Interpretation &interpretation, const std::string &value);
/* Loads the specification as the master and makes the locale of names: --lang, else the
 * language part of the process's locale ("de_DE" gives "de"). Returns 0, or the exit status
 * after a clear error. */
int prepareInterpretation(Interpretation &interpretation);

/* Each field's id, name, value, unit code and text, for a packet that the specification knows. */
std::vector<FieldValue> fieldValues(const Interpretation &interpretation,
                                    KovTarnPacketSpecificationRef packet, const uint8_t *frameData,
                                    ZelIndex length);

/* True when the file at path is the JSON source of a specification: its first byte other than
 * a blank is '{'. */
bool isSpecificationSource(const std::string &path);
/* One clear line on why the library refused path as a --spec file: a source that wants
 * compiling, or the loader's reason, which it is asked for again. Returns the exit status 1. */
int specificationRefused(const std::string &path);
/* In one line, the reason in a report of the library's loader: the first rule of the layout
 * that the file breaks, named as the source names its place, or why it could not be read. */
std::string whyRefused(const KovTarnSpecificationLoadReport &report);

} // namespace rivarudazo

#endif

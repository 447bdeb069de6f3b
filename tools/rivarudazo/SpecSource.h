/*
 * SpecSource.h: the readable JSON source of a specification file, read and written.
 *
 * The format is described at the top of SpecSource.cpp and in docs/formats.md.
 */
#ifndef RIVARUDAZO_SPEC_SOURCE_H
#define RIVARUDAZO_SPEC_SOURCE_H

#include "TarnSpecFile.h"

#include <stdexcept>
#include <string>

namespace rivarudazo {

/* A mistake in a source: what() is one line that starts with its place, a JSON path such as
 * "packets[3].fields[1].parts[0].mask", or the line and column of a syntax error. */
class SourceError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/* The most decimals a field's precision may ask for: the library's loader refuses more. */
constexpr int32_t kMostDecimals = 99;

/* The specification a source describes; throws SourceError at the first mistake. */
tarnspec::Specification parseSource(const std::string &text);

/* The source of a specification, in the canonical form: parseSource gives the same model back,
 * as long as every field's unit is in the unit table (or -1 without a unit -1 there) and no
 * precision is negative. */
std::string formatSource(const tarnspec::Specification &specification);

} // namespace rivarudazo

#endif

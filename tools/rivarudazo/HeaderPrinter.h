/*
 * HeaderPrinter.h: one header through the filters to its row and to Redis.
 */
#ifndef RIVARUDAZO_HEADER_PRINTER_H
#define RIVARUDAZO_HEADER_PRINTER_H

#include "Output.h"
#include "SharedOptions.h"

#include <KovTarnHeader.h>

#include <optional>

namespace rivarudazo {

/* Shows one header after the filters: its fields when the specification knows it, through
 * writer, and its values to Redis when publishing. */
class HeaderPrinter {
public:
    HeaderPrinter(HeaderOptions &options, Writer &writer) : options_(options), writer_(writer) {}

    /* True when the header passes the filters; then shows it. */
    bool print(KovTarnHeaderRef header, std::optional<double> setTime = std::nullopt);

private:
    HeaderOptions &options_;
    Writer &writer_;
};

} // namespace rivarudazo

#endif

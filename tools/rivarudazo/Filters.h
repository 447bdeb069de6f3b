/*
 * Filters.h: which headers and header sets the output shows.
 *
 *   --source ADDR[/MASK]       a header passes when (source & MASK) == (ADDR & MASK)
 *   --destination ADDR[/MASK]  the same for its destination
 *   --command CMD[/MASK]       the same for its command
 *   --kind packet|datagram
 *   --from TIME, --to TIME     (replay) a header set passes when from <= its time < to
 *
 * Numbers are hexadecimal with 0x or decimal, 0 to 0xFFFF; MASK defaults to 0xFFFF (exact).
 * Times are read as Calendar.h says.
 */
#ifndef RIVARUDAZO_FILTERS_H
#define RIVARUDAZO_FILTERS_H

#include <KovTarnHeader.h>

#include <cstdint>
#include <optional>
#include <string>

namespace rivarudazo {

struct MaskedValue {
    uint16_t value = 0, mask = 0; /* mask 0: anything passes */

    bool passes(uint16_t candidate) const { return (candidate & mask) == (value & mask); }
};

/* Parses "ADDR" or "ADDR/MASK"; nullopt when text is not that. */
std::optional<MaskedValue> parseMaskedValue(const std::string &text);

struct Filters {
    MaskedValue source, destination, command;
    enum Kind { kAny, kPacket, kDatagram } kind = kAny;
    std::optional<double> from, to;

    bool passesHeader(KovTarnHeaderRef header) const {
        return !filtersHeaders() || passesHeaderFilters(header);
    }
    /* True when any of source, destination, command or kind is given. */
    bool filtersHeaders() const {
        return kind != kAny || source.mask != 0 || destination.mask != 0 || command.mask != 0;
    }
    bool passesTime(double time) const { return (!from || time >= *from) && (!to || time < *to); }

private:
    bool passesHeaderFilters(KovTarnHeaderRef header) const;
};

} // namespace rivarudazo

#endif

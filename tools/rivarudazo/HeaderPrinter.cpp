/*
 * HeaderPrinter.cpp: one header through the filters to its row and to Redis.
 */
#include "HeaderPrinter.h"

namespace rivarudazo {

// Filtering comes first, so a rejected header costs no frame copy and no lookup. Frame data is
// copied only for packets, and it is released at the end, after the writer and the publisher have
// used row.data.
bool HeaderPrinter::print(KovTarnHeaderRef header, std::optional<double> setTime) {
    if (!options_.filters.passesHeader(header)) return false;
    HeaderRow row;
    row.header = header;
    row.setTime = setTime;
    row.datagram = KovTarnHeaderGetVersion(header) == kKovTarnHeaderVersionDatagram;
    const Interpretation &interpretation = options_.interpretation;
    row.interpreted = interpretation.specification != nullptr;
    ZelDataRef frames =
        row.datagram ? nullptr : KovTarnPacketCopyFrameData(static_cast<KovTarnPacketRef>(header));
    if (frames) {
        row.data = ZelDataGetBytePtr(frames);
        row.length = static_cast<size_t>(ZelDataGetLength(frames));
    }
    // The specification is searched by destination, source and command, in that order. A packet it
    // does not know leaves packet null, so the row carries no fields and nothing is published.
    // Datagrams are never looked up.
    KovTarnPacketSpecificationRef packet =
        row.interpreted && !row.datagram
            ? KovTarnSpecificationGetPacketSpecification(
                  interpretation.specification,
                  static_cast<uint16_t>(KovTarnHeaderGetDestinationAddress(header)),
                  static_cast<uint16_t>(KovTarnHeaderGetSourceAddress(header)),
                  static_cast<uint16_t>(KovTarnHeaderGetCommand(header)))
            : nullptr;
    std::vector<FieldValue> values;
    std::string device;
    Publishing &publishing = options_.publishing;
    if (packet) {
        values = fieldValues(interpretation, packet, row.data, static_cast<ZelIndex>(row.length));
        // The device description is built only when the writer shows it or Redis receives it. A
        // null description gives an empty device.
        if (writer_.wantsDevice() || publishing.wanted()) {
            ZelStringRef description = KovTarnSpecificationCopyHeaderDescription(
                interpretation.specification, header, interpretation.locale);
            device = textOf(description).value_or("");
            if (description) ZelRelease(description);
        }
        // The row points at these locals, which outlive the writer_.header call below.
        row.fields = &values;
        row.device = &device;
    }
    writer_.header(row);
    // Only known packets are published, with the header's own time and the same device and values
    // that the writer showed.
    if (packet && publishing.wanted())
        publishing.publisher.publishValues(
            KovTarnHeaderGetTime(header),
            static_cast<uint16_t>(KovTarnHeaderGetSourceAddress(header)),
            static_cast<uint16_t>(KovTarnHeaderGetDestinationAddress(header)),
            static_cast<uint16_t>(KovTarnHeaderGetCommand(header)), device, values);
    if (frames) ZelRelease(frames);
    return true;
}

} // namespace rivarudazo

/*
 * Recordings: the record time stamps.
 */
#include "KovInternal.h"

#include <KovTarnRecording.h>

#include <cfloat>
#include <cmath>

#define KOV_FILE "src/KovTarnRecording"

/*
 * A time read from a record is milliseconds / 1000 minus the origin, rounded twice, and writing
 * it back multiplies again: the product can land a hair below the whole millisecond it came
 * from, and a plain floor would then move the stamp one millisecond earlier on every rewrite. A
 * product within a few units in the last place of a whole millisecond is therefore taken as that
 * millisecond; anything further from it still rounds down.
 */
void _KovTarnRecordingSetAbsoluteTimeInRecordHeader(uint8_t *bytes, double time) {
    const double milliseconds = (time + kZelAbsoluteTimeIntervalSince1970) * 1000.0;
    uint64_t stamp = 0;
    if (milliseconds >= 0.0 && milliseconds < 18446744073709551616.0) {
        const double nearest = std::nearbyint(milliseconds);
        const double slack = 8.0 * DBL_EPSILON * milliseconds;
        const double whole =
            std::fabs(milliseconds - nearest) <= slack ? nearest : std::floor(milliseconds);
        stamp = whole < 18446744073709551616.0 ? static_cast<uint64_t>(whole) : UINT64_MAX;
    }
    kov::writeLE64(bytes, stamp);
}

double _KovTarnRecordingGetAbsoluteTimeFromRecordHeader(const uint8_t *bytes) {
    const double seconds = static_cast<double>(kov::readLE64(bytes)) / 1000.0;
    return seconds > kZelAbsoluteTimeIntervalSince1970 ? seconds - kZelAbsoluteTimeIntervalSince1970
                                                       : seconds;
}

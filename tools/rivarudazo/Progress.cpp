/*
 * Shows a one-line progress display on a descriptor, and only when that descriptor was a terminal
 * at construction. update() stores the bytes and files done and redraws at most every 0.25 s.
 * finish(), which the destructor also calls, draws a last line ending in a newline and stops
 * further output. describe() turns the counts and elapsed seconds into the line's text, and the
 * clock can be injected.
 */
#include "Progress.h"

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace rivarudazo {
namespace {

/* Four lines a second follow a run closely enough without flooding a slow serial console. */
constexpr double kShowEvery = 0.25;

// A steady clock, so a change of the system time cannot make the elapsed time jump or run
// backwards.
double monotonicSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string bytesText(double bytes) {
    static const char *const units[] = {"B", "kB", "MB", "GB", "TB"};
    int unit = 0;
    // Decimal steps up to TB: 1 500 000 bytes gives "1.5 MB", while anything under 1000 prints as
    // whole bytes.
    while (bytes >= 1000.0 && unit < 4) {
        bytes /= 1000.0;
        unit++;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string durationText(double seconds) {
    // Rounds to the nearest second; 3725 s gives "1 h 02 min".
    const unsigned long s = static_cast<unsigned long>(seconds + 0.5);
    char text[48];
    if (s < 60)
        std::snprintf(text, sizeof text, "%lu s", s);
    else if (s < 3600)
        std::snprintf(text, sizeof text, "%lu min %02lu s", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lu h %02lu min", s / 3600, s / 60 % 60);
    return text;
}

} // namespace

Progress::Progress(uint64_t totalBytes, unsigned long totalFiles, int descriptor, Clock clock)
    : totalBytes_(totalBytes), totalFiles_(totalFiles), descriptor_(descriptor),
      clock_(clock ? std::move(clock) : Clock(monotonicSeconds)), active_(isatty(descriptor) == 1) {
    // Both start at the same moment, so the first redraw waits a full interval after construction.
    if (active_) start_ = lastShown_ = clock_();
}

Progress::~Progress() { finish(); }

void Progress::update(uint64_t bytesDone, unsigned long filesDone) {
    if (!active_) return;
    bytesDone_ = bytesDone;
    filesDone_ = filesDone;
    if (clock_() - lastShown_ >= kShowEvery) show(false);
}

void Progress::finish() {
    // active_ is cleared after the last line, so a destructor call after an explicit finish()
    // prints nothing more.
    if (!active_) return;
    show(true);
    active_ = false;
}

std::string Progress::describe(uint64_t bytesDone, uint64_t totalBytes, unsigned long filesDone,
                               unsigned long totalFiles, double elapsedSeconds) {
    std::string line = bytesText(static_cast<double>(bytesDone));
    if (totalBytes > 0) line += " of " + bytesText(static_cast<double>(totalBytes));
    if (totalFiles > 1)
        line += "  " + std::to_string(filesDone) + " of " + std::to_string(totalFiles) + " files";
    // For example, 50 MB of 200 MB in 10 s gives "5.0 MB/s  30 s left". The bytesDone < totalBytes
    // check also keeps the unsigned subtraction from wrapping.
    if (elapsedSeconds > 0.0 && bytesDone > 0) {
        const double rate = static_cast<double>(bytesDone) / elapsedSeconds;
        line += "  " + bytesText(rate) + "/s";
        if (bytesDone < totalBytes)
            line +=
                "  " + durationText(static_cast<double>(totalBytes - bytesDone) / rate) + " left";
    }
    return line;
}

void Progress::show(bool final) {
    const double now = clock_();
    lastShown_ = now;
    std::string line = describe(bytesDone_, totalBytes_, filesDone_, totalFiles_, now - start_);
    const size_t length = line.size();
    /* Blanks over what a longer line before left on the screen. */
    if (length < lastLength_) line.append(lastLength_ - length, ' ');
    // The unpadded length is kept, so the next line pads only over real text.
    lastLength_ = length;
    line.insert(0, "\r");
    if (final) line += "\n";
    /* Progress is a courtesy: a terminal that refuses it changes nothing else. */
    if (write(descriptor_, line.data(), line.size()) < 0) active_ = false;
}

} // namespace rivarudazo

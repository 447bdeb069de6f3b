/*
 * tarn-sample: writes a made-up bus capture (raw bus bytes) and prints what a receiver must find
 * in it.
 *
 *   tarn-sample OUTPUT [--seconds N] [--seed N]
 */
#include "TarnTraffic.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

// Arguments may come in any order: --seconds and --seed each take the next argument as their
// value, the first argument not starting with '-' is the output path, and anything else prints the
// usage and exits with 2. This includes a second path, an unknown option, or an option with no
// value after it.
int main(int argc, char **argv) {
    const char *output = nullptr;
    double seconds = 180.0;
    unsigned long seed = 1;
    for (int i = 1; i < argc; i++) {
        const std::string argument = argv[i];
        if ((argument == "--seconds" || argument == "--seed") && i + 1 < argc) {
            char *end = nullptr;
            const char *value = argv[++i];
            if (argument == "--seconds")
                seconds = std::strtod(value, &end);
            else
                seed = std::strtoul(value, &end, 10);
            // Both options pass through this one check, but seconds still holds 180 while --seed
            // is read, so the "<= 0" test can only fail for --seconds. For example, "--seconds 0"
            // is refused, while "--seconds 1.5x" fails on the leftover "x".
            if (*end != '\0' || seconds <= 0.0) {
                std::fprintf(stderr, "tarn-sample: bad value %s for %s\n", value, argument.c_str());
                return 2;
            }
        } else if (!output && argument[0] != '-') {
            output = argv[i];
        } else {
            std::fprintf(stderr, "usage: tarn-sample OUTPUT [--seconds N] [--seed N]\n");
            return 2;
        }
    }
    if (!output) {
        std::fprintf(stderr, "usage: tarn-sample OUTPUT [--seconds N] [--seed N]\n");
        return 2;
    }
    KovInitialize();
    const tarntraffic::Capture capture =
        tarntraffic::generate(seconds, static_cast<uint32_t>(seed));
    FILE *file = std::fopen(output, "wb");
    // fclose flushes what stdio still buffers, so its failure counts as a failed write just like a
    // short fwrite.
    if (!file ||
        std::fwrite(capture.bytes.data(), 1, capture.bytes.size(), file) != capture.bytes.size() ||
        std::fclose(file) != 0) {
        std::fprintf(stderr, "tarn-sample: cannot write %s: %s\n", output, std::strerror(errno));
        return 1;
    }
    // The counts go to standard output, apart from the errors, so that they can be set against
    // what a receiver reports for the same file.
    std::printf("bytes %zu  headers %zu  crc errors %u  msb errors %u  junk errors %u  "
                "cut frames %u\n",
                capture.bytes.size(), capture.headers.size(), capture.crcErrors, capture.msbErrors,
                capture.junkErrors, capture.cutFrames);
    return 0;
}

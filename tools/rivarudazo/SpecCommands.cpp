/*
 * rivarudazo spec: the specification compiler and its companions.
 *
 *   rivarudazo spec compile SOURCE -o FILE
 */
#include "SpecCommands.h"

#include "SpecSource.h"
#include "TarnSpecFile.h"
#include "Tool.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace rivarudazo {
namespace {

// Printed by runSpec when "--help" or "-h" appears anywhere in its arguments, including after
// "compile".
const char kSpecHelp[] =
    "usage: rivarudazo spec compile SOURCE -o FILE\n"
    "\n"
    "  compile  turns a JSON source (units, devices, packets with fields and byte parts) into a\n"
    "           specification file; the first mistake is reported with its place (a JSON path)\n"
    "           and nothing is written\n"
    "\n"
    "The source format is described in README.md.\n";

/* The whole file at path, or false with the reason in error. */
bool readFile(const std::string &path, std::string &contents, std::string &error) {
    // Appends to contents instead of replacing it, so callers pass an empty string, as compile
    // does. O_CLOEXEC keeps the descriptor out of any program started through exec.
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        error = std::strerror(errno);
        return false;
    }
    char buffer[8192];
    ssize_t n;
    // A read of 0 means end of file. An interrupted read (EINTR) is retried; any other failure
    // closes the descriptor and reports strerror(errno).
    while ((n = read(descriptor, buffer, sizeof buffer)) != 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::strerror(errno);
            close(descriptor);
            return false;
        }
        contents.append(buffer, static_cast<size_t>(n));
    }
    close(descriptor);
    return true;
}

/* Writes bytes to a temporary file beside path and renames it to path, so that path is either
 * the whole new file or untouched; false with the reason in error. */
bool replaceFile(const std::string &path, const std::vector<uint8_t> &bytes, std::string &error) {
    // The temporary sits in path's directory, so the final rename stays on one file system.
    // mkostemp replaces the six X's with a unique suffix.
    std::string temporary = path + ".XXXXXX";
    const int descriptor = mkostemp(&temporary[0], O_CLOEXEC);
    if (descriptor < 0) {
        error = std::strerror(errno);
        return false;
    }
    // The umask can only be read by setting it, so it is set to 0 and restored at once. fchmod
    // then gives the file 0666 less the mask (0644 under mask 022) instead of mkostemp's 0600.
    const mode_t mask = umask(0);
    umask(mask);
    bool written = fchmod(descriptor, 0666 & ~mask) == 0;
    // A write may be partial, so the loop resumes at done. EINTR retries; a write of 0 or an error
    // ends the loop with written false.
    for (size_t done = 0; written && done < bytes.size();) {
        const ssize_t n = write(descriptor, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        done += written ? static_cast<size_t>(n) : 0;
    }
    // fsync comes before rename so the contents are on disk before path names them. close always
    // runs, even after a failed write.
    written = written && fsync(descriptor) == 0;
    written = close(descriptor) == 0 && written;
    // Each step runs only if the earlier ones succeeded. On any failure the temporary is unlinked
    // and path keeps its old contents.
    written = written && rename(temporary.c_str(), path.c_str()) == 0;
    if (!written) {
        error = std::strerror(errno);
        unlink(temporary.c_str());
    }
    return written;
}

// Takes the arguments after "compile". "-o FILE" or "--output FILE" sets the output, and a later
// one wins. Any other argument starting with '-' is refused, except a lone "-", which counts as
// the source; a second source is refused.
int compile(int argc, char **argv) {
    std::string source, output;
    for (int i = 0; i < argc; i++) {
        const std::string argument = argv[i];
        if (argument == "-o" || argument == "--output") {
            if (i + 1 == argc) return usageError(argument + " needs a file");
            output = argv[++i];
        } else if (argument.size() > 1 && argument[0] == '-') {
            return usageError("unknown option " + argument);
        } else if (!source.empty()) {
            return usageError("spec compile takes one source");
        } else {
            source = argument;
        }
    }
    if (source.empty()) return usageError("spec compile needs a source");
    if (output.empty()) return usageError("spec compile needs -o FILE");
    std::string text, error;
    if (!readFile(source, text, error)) return fail("cannot read " + source + ": " + error);
    tarnspec::Specification specification;
    try {
        // The whole source is parsed before anything is written, so a SourceError leaves the
        // output untouched.
        specification = parseSource(text);
    } catch (const SourceError &mistake) {
        return fail(source + ": " + mistake.what());
    }
    if (!replaceFile(output, tarnspec::write(specification), error))
        return fail("cannot write " + output + ": " + error);
    return 0;
}

} // namespace

// argv[0] is the subcommand. Help is checked before dispatch, so "spec compile x -h" prints help
// and compiles nothing.
int runSpec(int argc, char **argv) {
    if (argc == 0) return usageError("spec needs a command: compile");
    const std::string command = argv[0];
    if (command == "--help" || command == "-h") {
        std::printf("%s", kSpecHelp);
        return 0;
    }
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            std::printf("%s", kSpecHelp);
            return 0;
        }
    }
    if (command == "compile") return compile(argc - 1, argv + 1);
    return usageError("unknown spec command " + command);
}

} // namespace rivarudazo

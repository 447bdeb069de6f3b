/*
 * rivarudazo: decode Tarn bus bytes, replay recordings, count and plot them, and compile
 * specification files.
 *
 *   rivarudazo decode [OPTION]... [INPUT]
 *   rivarudazo replay [OPTION]... FILE...
 *   rivarudazo spec compile SOURCE -o FILE | dump FILE | check FILE
 *   rivarudazo stats INPUT...
 *   rivarudazo plot FILE... --field NAME... -o OUT.svg
 *
 * Each command lives in its own file; main() only picks one.
 */
#include "Commands.h"
#include "Errors.h"

#include <RivArudazo.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>

namespace rivarudazo {

const char kUsage[] = "usage: rivarudazo decode [OPTION]... [INPUT]\n"
                      "       rivarudazo replay [OPTION]... FILE...\n"
                      "       rivarudazo spec compile SOURCE -o FILE | dump FILE | check FILE\n"
                      "       rivarudazo stats [--recordings | --bytes] INPUT...\n"
                      "       rivarudazo plot FILE... --spec FILE --field NAME... -o OUT.svg\n"
                      "       rivarudazo COMMAND --help\n"
                      "       rivarudazo --version\n";

namespace {

/* What went to standard output through stdio must reach it: a failed write, or a failed final
 * flush and close, turns a success into exit 1 with one line. A reader that went away ("| head")
 * is a quiet end, as in the commands' own output. */
int closeStandardOutput(int status) {
    const bool failedBefore = std::ferror(stdout) != 0;
    errno = 0;
    const bool failedNow = std::fclose(stdout) != 0;
    if (!failedBefore && !failedNow) return status;
    const int error = failedNow ? errno : 0;
    if (error == EPIPE || status != kExitOk) return status;
    return fail(std::string("cannot write standard output") +
                (error != 0 ? std::string(": ") + std::strerror(error) : std::string()));
}

int runCommand(int argc, char **argv) {
    struct Command {
        const char *name;
        int (*run)(int argc, char **argv);
    };
    static const Command commands[] = {
        {"decode", runDecode},
        {"replay", runReplay},
        {"spec", runSpec},
        {"stats", runStats},
        {"plot", runPlot},
    };
    if (argc < 2) return usageError("missing command");
    const char *name = argv[1];
    if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0) {
        std::printf("%s", kUsage);
        return kExitOk;
    }
    if (std::strcmp(name, "--version") == 0 || std::strcmp(name, "-V") == 0) {
        std::printf("rivarudazo %s\n", RIVARUDAZO_VERSION);
        return kExitOk;
    }
    for (const Command &command : commands) {
        if (std::strcmp(name, command.name) != 0) continue;
        /* Nothing the tool throws goes further than here. */
        try {
            return command.run(argc - 1, argv + 1);
        } catch (const std::exception &error) {
            return fail(error.what());
        }
    }
    return usageError(std::string("unknown command ") + name);
}

} // namespace
} // namespace rivarudazo

int main(int argc, char **argv) {
    using namespace rivarudazo;
    /* A reader that goes away ("| head") shows up as EPIPE on the write, which ends the output
     * quietly, instead of killing the tool before it can tidy up. */
    std::signal(SIGPIPE, SIG_IGN);
    KovInitialize();
    return closeStandardOutput(runCommand(argc, argv));
}

/*
 * Errors.cpp: the tool's messages and exit statuses.
 */
#include "Errors.h"

#include <cstdio>
#include <getopt.h>

namespace rivarudazo {

int fail(const std::string &message) {
    std::fprintf(stderr, "rivarudazo: %s\n", message.c_str());
    return kExitFailure;
}

int refuse(const std::string &message) {
    std::fprintf(stderr, "rivarudazo: %s\n", message.c_str());
    return kExitUsage;
}

int usageError(const std::string &message) {
    std::fprintf(stderr, "rivarudazo: %s\n%s", message.c_str(), kUsage);
    return kExitUsage;
}

// Long options are named as typed at optind - 1; a short option is rebuilt as "-x" from optopt,
// because the word at optind - 1 can be a group such as "-vs".
int optionError(int code, char **argv) {
    /* getopt_long has moved optind past the option it complains about. */
    std::string option = optind > 0 ? argv[optind - 1] : "";
    if (code == ':') {
        if (option.compare(0, 2, "--") != 0) option = std::string("-") + static_cast<char>(optopt);
        return usageError(option + " needs a value");
    }
    if (optopt != 0 && option.compare(0, 2, "--") != 0)
        option = std::string("-") + static_cast<char>(optopt);
    // A long option given as --name=value is named without its value, so "--colour=red" reports
    // "unknown option --colour". The usage follows the message and the status is 2.
    return usageError("unknown option " + option.substr(0, option.find('=')));
}

} // namespace rivarudazo

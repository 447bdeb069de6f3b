/*
 * Errors.h: how the tool says what went wrong, in one line on standard error, and its exit
 * statuses: 0 done, 1 an input, output or connection failed, 2 the command line is wrong.
 */
#ifndef RIVARUDAZO_ERRORS_H
#define RIVARUDAZO_ERRORS_H

#include <string>

namespace rivarudazo {

enum { kExitOk = 0, kExitFailure = 1, kExitUsage = 2 };

/* One clear line "rivarudazo: message" on standard error; returns the exit status 1. */
int fail(const std::string &message);
/* The same line followed by the usage; returns the exit status 2. */
int usageError(const std::string &message);
/* The same line alone, for a request that is well formed but refused; returns the exit status 2. */
int refuse(const std::string &message);
/* The tool's usage, as usageError and "rivarudazo --help" show it. */
extern const char kUsage[];
/* The usage error for what getopt_long (with opterr 0 and a ':' first in its short options)
 * returned as code ('?' or ':'); argv as given to getopt_long. */
int optionError(int code, char **argv);

} // namespace rivarudazo

#endif

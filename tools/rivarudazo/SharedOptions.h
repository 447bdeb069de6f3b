/*
 * SharedOptions.h: the options that decode and replay share, and everything they choose.
 */
#ifndef RIVARUDAZO_SHARED_OPTIONS_H
#define RIVARUDAZO_SHARED_OPTIONS_H

#include "Filters.h"
#include "Interpretation.h"
#include "Output.h"
#include "Publishing.h"

#include <getopt.h>
#include <initializer_list>
#include <vector>

namespace rivarudazo {

/* The codes of long options without a short form. */
enum {
    kOptionSpec = 256,
    kOptionLang,
    kOptionRedis,
    kOptionLogger,
    kOptionRedisMaxLength,
    kOptionSource,
    kOptionDestination,
    kOptionKind,
    kOptionCommand,
    kOptionFrom,
    kOptionTo,
    kOptionRecord,
    kOptionInterval,
    kOptionAppend,
};

/* The shared options' getopt_long entries, ended by an entry of zeros, and their help. */
extern const struct option kSharedOptions[];
extern const char kSharedOptionsHelp[];
/* A command's getopt_long table: its own options, then the shared ones and the ending zeros. */
std::vector<struct option> withSharedOptions(std::initializer_list<struct option> own);

/* Everything the shared options choose. */
struct HeaderOptions {
    Format format = Format::kText;
    Filters filters;
    Interpretation interpretation;
    Publishing publishing;
};

/* Takes a shared option that getopt_long returned as code with value: 0, the exit status of a
 * bad value, or -1 when code is not a shared option. */
int takeSharedOption(int code, const char *value, HeaderOptions &options);

} // namespace rivarudazo

#endif

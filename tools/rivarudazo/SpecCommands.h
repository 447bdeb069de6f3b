/*
 * SpecCommands.h: rivarudazo spec compile | dump | check.
 */
#ifndef RIVARUDAZO_SPEC_COMMANDS_H
#define RIVARUDAZO_SPEC_COMMANDS_H

#include <string>

namespace rivarudazo {

/* Runs "spec" with the arguments after it; returns the exit status. */
int runSpec(int argc, char **argv);

/* In one line, why the library's loader refuses the specification file at path: the first
 * fault in its header or tables, or a line that says the loader refuses what looks right. */
std::string whyRefused(const std::string &path);

} // namespace rivarudazo

#endif

/*
 * SpecCommands.h: rivarudazo spec compile | dump | check.
 */
#ifndef RIVARUDAZO_SPEC_COMMANDS_H
#define RIVARUDAZO_SPEC_COMMANDS_H

namespace rivarudazo {

/* Runs "spec" with the arguments after it; returns the exit status. */
int runSpec(int argc, char **argv);

} // namespace rivarudazo

#endif

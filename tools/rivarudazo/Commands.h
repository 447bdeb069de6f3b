/*
 * Commands.h: the tool's commands, each run with its own arguments (argv[0] is the command's
 * name) and returning the exit status.
 */
#ifndef RIVARUDAZO_COMMANDS_H
#define RIVARUDAZO_COMMANDS_H

namespace rivarudazo {

int runDecode(int argc, char **argv);
int runReplay(int argc, char **argv);

} // namespace rivarudazo

#endif

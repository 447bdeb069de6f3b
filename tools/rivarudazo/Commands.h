/*
 * Commands.h: the tool's commands. Each runs with its own arguments, argv[0] being the
 * command's name ("decode", ...), and returns the exit status (Errors.h).
 *
 *   rivarudazo decode [OPTION]... [INPUT]
 *   rivarudazo replay [OPTION]... FILE...
 *   rivarudazo spec compile SOURCE -o FILE | dump FILE | check FILE
 *   rivarudazo stats [--recordings | --bytes] INPUT...
 *   rivarudazo plot FILE... --spec FILE --field NAME... -o OUT.svg
 */
#ifndef RIVARUDAZO_COMMANDS_H
#define RIVARUDAZO_COMMANDS_H

namespace rivarudazo {

int runDecode(int argc, char **argv);
int runReplay(int argc, char **argv);
int runSpec(int argc, char **argv);
int runStats(int argc, char **argv);
int runPlot(int argc, char **argv);

} // namespace rivarudazo

#endif

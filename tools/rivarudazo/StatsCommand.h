/*
 * StatsCommand.h: rivarudazo stats, a summary of bus-byte captures or recordings.
 */
#ifndef RIVARUDAZO_STATS_COMMAND_H
#define RIVARUDAZO_STATS_COMMAND_H

namespace rivarudazo {

/* rivarudazo stats [--recordings | --bytes] INPUT...; argv[0] is the first word after
 * "stats". Returns the exit status: 0, 1 for input that cannot be read, 2 for bad usage. */
int runStats(int argc, char **argv);

} // namespace rivarudazo

#endif

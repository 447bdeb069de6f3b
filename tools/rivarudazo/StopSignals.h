/*
 * StopSignals.h: SIGINT and SIGTERM as a request to stop, served on the run loop.
 *
 * While a StopSignals lives, the first SIGINT or SIGTERM no longer ends the process: it is noted,
 * and the run loop that the StopSignals is scheduled on stops at once, so that the command can
 * finish its work (write what it holds, flush and close its files, print its counters) and exit
 * 0. A second signal of the same kind ends the process as usual, for a stop that hangs. One
 * StopSignals at a time.
 */
#ifndef RIVARUDAZO_STOP_SIGNALS_H
#define RIVARUDAZO_STOP_SIGNALS_H

#include <Zel/Zel.h>

#include <csignal>

namespace rivarudazo {

class StopSignals {
public:
    StopSignals();
    StopSignals(const StopSignals &) = delete;
    StopSignals &operator=(const StopSignals &) = delete;
    /* Restores the handlers that were there before. */
    ~StopSignals();

    /* False when the signals could not be taken over (then they end the process as usual). */
    bool ready() const { return ready_; }
    /* Stops loop when a signal comes; once at most. */
    void schedule(ZelRunLoopRef loop, ZelRunLoopMode mode);
    /* The signal that asked to stop, or 0. */
    int requested() const;

private:
    struct sigaction previousInterrupt_ = {}, previousTerminate_ = {};
    ZelRunLoopSourceRef source_ = nullptr;
    bool ready_ = false;
};

} // namespace rivarudazo

#endif

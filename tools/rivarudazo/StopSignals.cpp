/*
 * StopSignals.cpp: a signal handler may do next to nothing, so it notes the signal and writes
 * one byte to a pipe; the run loop watches the pipe and stops in its own time.
 */
#include "StopSignals.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace rivarudazo {
namespace {

volatile sig_atomic_t gRequested = 0;
int gPipe[2] = {-1, -1};

extern "C" void noteStop(int signal) {
    const int saved = errno;
    gRequested = signal;
    const char byte = 1;
    if (write(gPipe[1], &byte, 1) < 0) {
        /* The pipe is full: a byte is waiting already. */
    }
    errno = saved;
}

void onPipeReadable(int descriptor, ZelOptionFlags, void *info) {
    char bytes[16];
    while (read(descriptor, bytes, sizeof bytes) > 0) {
    }
    if (gRequested != 0) ZelRunLoopStop(static_cast<ZelRunLoopRef>(info));
}

} // namespace

StopSignals::StopSignals() {
    if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    gRequested = 0;
    struct sigaction action = {};
    action.sa_handler = noteStop;
    sigemptyset(&action.sa_mask);
    /* No SA_RESTART: a blocking call returns, and the first signal is the only one caught. */
    action.sa_flags = SA_RESETHAND;
    ready_ = sigaction(SIGINT, &action, &previousInterrupt_) == 0 &&
             sigaction(SIGTERM, &action, &previousTerminate_) == 0;
}

StopSignals::~StopSignals() {
    if (source_) {
        ZelRunLoopSourceInvalidate(source_);
        ZelRelease(source_);
    }
    sigaction(SIGINT, &previousInterrupt_, nullptr);
    sigaction(SIGTERM, &previousTerminate_, nullptr);
    for (int &end : gPipe) {
        if (end >= 0) close(end);
        end = -1;
    }
}

void StopSignals::schedule(ZelRunLoopRef loop, ZelRunLoopMode mode) {
    if (!ready_ || source_) return;
    ZelRunLoopSourceContext context = {};
    context.info = loop;
    source_ = ZelRunLoopSourceCreateWithDescriptor(nullptr, gPipe[0], kZelDescriptorReadable,
                                                   onPipeReadable, &context);
    if (source_) ZelRunLoopAddSource(loop, source_, mode);
}

int StopSignals::requested() const { return gRequested; }

} // namespace rivarudazo

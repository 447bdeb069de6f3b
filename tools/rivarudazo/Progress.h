/*
 * Progress.h: how far a long run over files has come, on the terminal.
 *
 *   Progress progress(totalBytes, totalFiles);
 *   progress.update(bytesDone, filesDone);   // as often as convenient: it is cheap
 *   progress.finish();                       // the last line, ended by a newline
 *
 * The line ("1.2 MB of 3.4 MB  1 of 2 files  850 kB/s  2 s left") goes to standard error with
 * a carriage return, at most four times a second, and only when standard error is a terminal:
 * a run whose standard error is a file or a pipe writes nothing, so logs and scripts never see
 * it.
 */
#ifndef RIVARUDAZO_PROGRESS_H
#define RIVARUDAZO_PROGRESS_H

#include <cstdint>
#include <functional>
#include <string>

namespace rivarudazo {

class Progress {
public:
    /* Seconds on a clock that never goes back. */
    using Clock = std::function<double()>;

    /* Shows on descriptor when it is a terminal; clock, when given, replaces the monotonic
     * clock (for tests). */
    Progress(uint64_t totalBytes, unsigned long totalFiles, int descriptor = 2,
             Clock clock = Clock());
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    /* False when nothing is shown: callers may skip work done only to report progress. */
    bool active() const { return active_; }
    void update(uint64_t bytesDone, unsigned long filesDone);
    /* Shows the final line and ends it; later calls and updates do nothing. */
    void finish();

    /* The line for the given state, without carriage return (exposed for tests). */
    static std::string describe(uint64_t bytesDone, uint64_t totalBytes, unsigned long filesDone,
                                unsigned long totalFiles, double elapsedSeconds);

private:
    void show(bool final);

    uint64_t totalBytes_, bytesDone_ = 0;
    unsigned long totalFiles_, filesDone_ = 0;
    int descriptor_;
    Clock clock_;
    bool active_;
    double start_ = 0.0, lastShown_ = 0.0;
    size_t lastLength_ = 0;
};

} // namespace rivarudazo

#endif

/*
 * Made-up traffic with line noise through a real byte path (a socket pair, a pseudo-terminal set
 * up like a serial line) into a connection driven by the run loop.
 */
#include "TarnTraffic.h"
#include "TestSupport.h"

#include <RivArudazo.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

using testsupport::Owned;

namespace {

// Holds the headers delivered during a run. Each one is retained by keepHeader and released
// exactly once here, when the test's Received goes out of scope.
struct Received {
    std::vector<KovTarnHeaderRef> headers;
    ~Received() {
        for (KovTarnHeaderRef header : headers)
            ZelRelease(header);
    }
};

// The connection may let go of its header once the event returns, so the header is retained before
// it is kept. Events of any other kind are ignored.
void keepHeader(KovTarnConnectionRef, ZelOptionFlags type, void *data, void *info) {
    if (type == kKovTarnConnectionEventHeader)
        static_cast<Received *>(info)->headers.push_back(ZelRetain(data));
}

// Writes in chunks of at most 997 bytes, so the reader's reads end at uneven points and frames are
// split across them. It retries on EINTR. On any other error, or a zero-byte write, it stops
// silently, which leaves the received byte count short and makes the test fail there.
void writeAll(int descriptor, const std::vector<uint8_t> &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const size_t chunk = std::min<size_t>(997, bytes.size() - done);
        const ssize_t n = write(descriptor, bytes.data() + done, chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

/* Runs a connection over readDescriptor until the stream ends or every expected header is in. */
void receive(int readDescriptor, const tarntraffic::Capture &capture, Received &received,
             KovTarnConnectionRef &connectionOut) {
    ZelReadStreamRef stream = ZelReadStreamCreateWithDescriptor(nullptr, readDescriptor, true);
    ASSERT_NE(stream, nullptr);
    KovTarnConnectionRef connection = KovTarnConnectionCreateWithStreams(nullptr, stream, nullptr);
    // Every header the connection builds carries this channel, and expectCaptureDecoded checks
    // each one for 3.
    KovTarnConnectionSetChannel(connection, 3);
    // The context has no retain or release callbacks, so the connection just stores a pointer to
    // received, which outlives the run.
    ZelStreamClientContext context = {0, &received, nullptr, nullptr, nullptr};
    KovTarnConnectionSetClient(connection, kKovTarnConnectionEventHeader, keepHeader, &context);
    ASSERT_TRUE(ZelReadStreamOpen(stream));
    ZelReadStreamScheduleWithRunLoop(stream, ZelRunLoopGetCurrent(), kZelRunLoopDefaultMode);
    /* A bound on passes, not a timing: each pass waits at most a second for bytes. */
    for (int pass = 0; pass < 100000; pass++) {
        const ZelStreamStatus status = ZelReadStreamGetStatus(stream);
        if (status == kZelStreamStatusAtEnd || status == kZelStreamStatusError) break;
        // The pseudo-terminal never reports end of stream, so in that test the loop is stopped by
        // the byte count reaching the capture size.
        if (KovTarnConnectionGetRxByteCount(connection) == capture.bytes.size()) break;
        ZelRunLoopRunInMode(kZelRunLoopDefaultMode, 1.0, true);
    }
    // The client is cleared before closing, so no event can reach received after this function
    // returns.
    KovTarnConnectionSetClient(connection, 0, nullptr, nullptr);
    KovTarnConnectionClose(connection);
    ZelRelease(stream);
    // This hands the creation reference to the caller, who checks it and releases it. It goes
    // through an out-parameter because gtest's ASSERT macros return from the function, which needs
    // a void return. If one of them fires early, connectionOut stays null.
    connectionOut = connection;
}

void expectCaptureDecoded(const tarntraffic::Capture &capture, const Received &received,
                          KovTarnConnectionRef connection) {
    // Every error counter must equal the generator's tally exactly, and headers must arrive in the
    // order the capture lists them.
    EXPECT_EQ(KovTarnConnectionGetRxByteCount(connection), capture.bytes.size());
    EXPECT_EQ(KovTarnConnectionGetRxCrcErrors(connection), capture.crcErrors);
    EXPECT_EQ(KovTarnConnectionGetRxMsbErrors(connection), capture.msbErrors);
    EXPECT_EQ(KovTarnConnectionGetRxJunkErrors(connection), capture.junkErrors);
    ASSERT_EQ(received.headers.size(), capture.headers.size());
    for (size_t i = 0; i < capture.headers.size(); i++) {
        ASSERT_TRUE(tarntraffic::matches(received.headers[i], capture.headers[i]))
            << "header " << i;
        EXPECT_EQ(KovTarnHeaderGetChannel(received.headers[i]), 3);
    }
}

} // namespace

TEST(KovTarnConnectionEndToEnd, NoisyTrafficThroughASocketPair) {
    const tarntraffic::Capture capture = tarntraffic::generate(60.0, 42);
    // Makes sure this seed really put CRC errors, msb errors or cut frames into the traffic, so
    // the test exercises error recovery and not just clean decoding.
    ASSERT_GT(capture.crcErrors + capture.msbErrors + capture.cutFrames, 10u) << "noise is in";
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    std::thread writer([&] {
        writeAll(sockets[1], capture.bytes);
        // Shutting down the write half lets the reading stream reach its end once every byte has
        // been read.
        shutdown(sockets[1], SHUT_WR);
    });
    Received received;
    KovTarnConnectionRef connection = nullptr;
    receive(sockets[0], capture, received, connection);
    writer.join();
    close(sockets[1]);
    ASSERT_NE(connection, nullptr);
    expectCaptureDecoded(capture, received, connection);
    ZelRelease(connection);
}

TEST(KovTarnConnectionEndToEnd, NoisyTrafficThroughARawPseudoTerminal) {
    const tarntraffic::Capture capture = tarntraffic::generate(20.0, 7);
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct termios line;
    ASSERT_EQ(tcgetattr(slave, &line), 0);
    // Raw mode stops the terminal line discipline from echoing, buffering lines or translating
    // bytes, so the slave reads exactly what the master wrote. CLOCAL ignores modem control lines
    // and CREAD enables the receiver.
    cfmakeraw(&line);
    cfsetispeed(&line, B9600);
    cfsetospeed(&line, B9600);
    line.c_cflag |= CLOCAL | CREAD;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &line), 0);

    // The master is not shut down, so the reader has no end of stream here. It stops once the
    // connection has counted every byte of the capture.
    std::thread writer([&] { writeAll(master, capture.bytes); });
    Received received;
    KovTarnConnectionRef connection = nullptr;
    receive(slave, capture, received, connection);
    writer.join();
    close(master);
    ASSERT_NE(connection, nullptr);
    expectCaptureDecoded(capture, received, connection);
    ZelRelease(connection);
}

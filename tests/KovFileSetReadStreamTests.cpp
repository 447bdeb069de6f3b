/*
 * Exercises KovFileSetReadStream, a read stream that yields the contents of a list of files one
 * file at a time. The fixture makes a temporary folder with file A (10 bytes) and B (5 bytes), and
 * stream() creates and opens a stream over given paths, optionally with file locking. The tests
 * expect reads and GetBuffer never to cross from one file into the next, and an unusable file to
 * cost one read of 0. Descriptors must close when a file is used up or the stream is finalised,
 * and must not pass to child processes. With locking, a shared flock must be held while a file is
 * read. Some tests fork children to hold locks or to survive a file being truncated.
 */
#include "TempFiles.h"
#include "TestSupport.h"

#include <KovFileSetReadStream.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using testsupport::Owned;
using testsupport::someoneWaitsForLockOn;
using Bytes = std::vector<uint8_t>;

namespace {

// The sizes of these files give the expected counts below: 10 and 5 bytes.
const Bytes kA = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
const Bytes kB = {0xA0, 0xB1, 0xC2, 0xD3, 0xE4};

// Turns paths into a string array. The final ZelRetain gives the returned handle its own reference
// beside array's.
Owned<ZelArrayRef> pathArray(const std::vector<std::string> &paths) {
    Owned<ZelMutableArrayRef> array(ZelArrayCreateMutable(nullptr, 0, &kZelTypeArrayCallBacks));
    for (const std::string &path : paths) {
        Owned<ZelStringRef> string(
            ZelStringCreateWithCString(nullptr, path.c_str(), kZelStringEncodingUTF8));
        ZelArrayAppendValue(array, string.get());
    }
    return Owned<ZelArrayRef>(static_cast<ZelArrayRef>(ZelRetain(array.get())));
}

/* The counts of successive reads of chunk bytes until a read gives 0, and the bytes read. */
struct Reads {
    std::vector<ZelIndex> counts;
    Bytes bytes;
};

// Records every count, including the last one of 0 or less, and collects the bytes read. The
// 100-call cap ends a stream that never returns 0. Example: A then B with chunk 4 gives 4, 4, 2,
// 4, 1, 0.
Reads readUntilEmpty(ZelReadStreamRef stream, ZelIndex chunk) {
    Reads reads;
    Bytes buffer(static_cast<size_t>(chunk));
    for (int call = 0; call < 100; call++) {
        const ZelIndex count = ZelReadStreamRead(stream, buffer.data(), chunk);
        reads.counts.push_back(count);
        // A 0 can also come from an unusable file in the middle of the list. In that case the
        // tests call again to go on to the next file.
        if (count <= 0) break;
        reads.bytes.insert(reads.bytes.end(), buffer.begin(), buffer.begin() + count);
    }
    return reads;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes &part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Also counts ".", "..", and the handle opendir holds. These extras are the same on every call, so
// tests only compare counts.
size_t openDescriptorCount() {
    size_t count = 0;
    DIR *fds = opendir("/proc/self/fd");
    while (readdir(fds))
        count++;
    closedir(fds);
    return count;
}

class FileSetReadStreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the XXXXXX in place, so pattern then holds the created folder's name.
        char pattern[] = "/tmp/KovFileSetReadStreamTestXXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        a_ = writeFile("A", kA);
        b_ = writeFile("B", kB);
    }
    // remove_all also takes any extra files a test wrote into the folder.
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string writeFile(const std::string &name, const Bytes &content) {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        return path;
    }

    /* An opened stream over paths. */
    Owned<ZelReadStreamRef> stream(const std::vector<std::string> &paths, bool lock = false) {
        // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function. A null
        // stream is returned and the caller fails on it.
        Owned<ZelArrayRef> array = pathArray(paths);
        Owned<ZelReadStreamRef> stream(KovFileSetReadStreamCreate(nullptr, array, lock));
        EXPECT_NE(stream.get(), nullptr);
        if (stream) {
            EXPECT_TRUE(ZelReadStreamOpen(stream));
        }
        return stream;
    }

    std::string dir_, a_, b_;
};

} // namespace

TEST_F(FileSetReadStreamTest, ReadsStopAtTheEndOfEachFile) {
    const struct {
        ZelIndex chunk;
        std::vector<ZelIndex> counts;
    } cases[] = {{100, {10, 5, 0}}, {4, {4, 4, 2, 4, 1, 0}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.chunk);
        Owned<ZelReadStreamRef> s = stream({a_, b_});
        const Reads reads = readUntilEmpty(s, c.chunk);
        EXPECT_EQ(reads.counts, c.counts);
        EXPECT_EQ(reads.bytes, concat({kA, kB}));
        uint8_t buffer[100];
        EXPECT_EQ(ZelReadStreamRead(s, buffer, sizeof buffer), 0) << "past the last file";
    }
}

TEST_F(FileSetReadStreamTest, AFileThatCannotBeReadCostsOneEmptyCall) {
    // Repeating "/." keeps naming the same folder. The path passes the access check yet is over
    // 1100 bytes, past the length the stream accepts.
    std::string longPath = dir_;
    while (longPath.size() < 1100)
        longPath += "/.";
    longPath += "/A";
    ASSERT_EQ(access(longPath.c_str(), R_OK), 0) << "the system itself would open it";

    const std::string big = dir_ + "/big";
    const int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    // ftruncate makes a sparse file of exactly 2^31 bytes without writing data.
    ASSERT_EQ(ftruncate(fd, off_t{1} << 31), 0);
    close(fd);

    const struct {
        const char *what;
        std::string path;
    } cases[] = {{"missing", dir_ + "/missing"},
                 {"empty", writeFile("empty", {})},
                 {"directory", dir_},
                 {"path of 1024 bytes or more", longPath},
                 {"2 GiB", big}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Owned<ZelReadStreamRef> s = stream({a_, c.path, b_});
        const Reads reads = readUntilEmpty(s, 100);
        // A's 10 bytes come first, then the unusable file costs one 0. The next call goes on to
        // B's 5 bytes and the final 0.
        EXPECT_EQ(reads.counts, (std::vector<ZelIndex>{10, 0}));
        EXPECT_EQ(readUntilEmpty(s, 100).counts, (std::vector<ZelIndex>{5, 0}));
    }
}

TEST_F(FileSetReadStreamTest, APathOf1023BytesStillFits) {
    std::string path = dir_;
    // Pads to 1020 or 1021 bytes with "/.", then a lone "/" evens it to 1021 (the system ignores
    // doubled slashes), and "/A" brings it to exactly 1023.
    while (path.size() < 1023 - 3)
        path += "/.";
    while (path.size() < 1023 - 2)
        path += "/";
    path += "/A";
    ASSERT_EQ(path.size(), 1023u);
    Owned<ZelReadStreamRef> s = stream({path});
    EXPECT_EQ(readUntilEmpty(s, 100).bytes, kA);
}

// An empty list is at its end at once, and repeated reads keep giving 0.
TEST_F(FileSetReadStreamTest, AnEmptyListHasNoBytes) {
    Owned<ZelReadStreamRef> s = stream({});
    EXPECT_FALSE(ZelReadStreamHasBytesAvailable(s));
    uint8_t byte;
    EXPECT_EQ(ZelReadStreamRead(s, &byte, 1), 0);
    EXPECT_EQ(ZelReadStreamRead(s, &byte, 1), 0);
}

TEST_F(FileSetReadStreamTest, GetBufferHandsOutTheMappingInPlace) {
    Owned<ZelReadStreamRef> s = stream({a_, b_});
    // Starts at -7 to show that GetBuffer writes the count.
    ZelIndex count = -7;
    const uint8_t *first = ZelReadStreamGetBuffer(s, 3, &count);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(count, 3);
    EXPECT_EQ(Bytes(first, first + 3), Bytes(kA.begin(), kA.begin() + 3));
    const uint8_t *second = ZelReadStreamGetBuffer(s, 100, &count);
    // The second buffer begins right after the first, so GetBuffer hands out A's bytes in place
    // rather than copies. It stops at A's remaining 7 bytes even though 100 were asked for.
    EXPECT_EQ(second, first + 3);
    EXPECT_EQ(count, 7) << "the rest of A, not into B";
    EXPECT_TRUE(ZelReadStreamHasBytesAvailable(s)) << "B is next";
    const uint8_t *third = ZelReadStreamGetBuffer(s, 100, &count);
    ASSERT_NE(third, nullptr);
    EXPECT_EQ(Bytes(third, third + count), kB);
    EXPECT_FALSE(ZelReadStreamHasBytesAvailable(s));
}

TEST_F(FileSetReadStreamTest, TheListIsCopied) {
    Owned<ZelMutableArrayRef> paths(ZelArrayCreateMutable(nullptr, 0, &kZelTypeArrayCallBacks));
    Owned<ZelStringRef> a(ZelStringCreateWithCString(nullptr, a_.c_str(), kZelStringEncodingUTF8));
    ZelArrayAppendValue(paths, a.get());
    Owned<ZelReadStreamRef> s(KovFileSetReadStreamCreate(nullptr, paths, false));
    ASSERT_TRUE(ZelReadStreamOpen(s));
    // The stream still reads A after the caller's array is emptied, so creation must copy the
    // list.
    ZelArrayRemoveAllValues(paths);
    EXPECT_EQ(readUntilEmpty(s, 100).bytes, kA);
}

TEST_F(FileSetReadStreamTest, FilesAreClosedWhenUsedUpOrFinalised) {
    const size_t before = openDescriptorCount();
    {
        Owned<ZelReadStreamRef> s = stream({a_, b_});
        uint8_t buffer[4];
        ASSERT_EQ(ZelReadStreamRead(s, buffer, 4), 4);
        // Exactly one extra descriptor is open while A is part read.
        EXPECT_EQ(openDescriptorCount(), before + 1);
    }
    EXPECT_EQ(openDescriptorCount(), before) << "finalising closes the current file";
    Owned<ZelReadStreamRef> s = stream({a_, b_});
    readUntilEmpty(s, 100);
    // After reading everything, no descriptor stays open even though s is still alive.
    EXPECT_EQ(openDescriptorCount(), before) << "a used-up file is closed";
}

TEST_F(FileSetReadStreamTest, LockFilesHoldsASharedLockWhileAFileIsRead) {
    // A separate open of A. Its flock locks compete with the stream's descriptor, since flock
    // locks belong to each open file.
    const int other = open(a_.c_str(), O_RDONLY);
    ASSERT_GE(other, 0);
    for (bool lock : {false, true}) {
        SCOPED_TRACE(lock);
        Owned<ZelReadStreamRef> s = stream({a_, b_}, lock);
        uint8_t buffer[4];
        ASSERT_EQ(ZelReadStreamRead(s, buffer, 4), 4);
        // After 4 bytes the stream is inside A. A shared lock from other always succeeds, but an
        // exclusive non-blocking one fails only when the stream locks.
        EXPECT_EQ(flock(other, LOCK_SH | LOCK_NB), 0) << "shared locks go together";
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB) != 0, lock);
        flock(other, LOCK_UN);
        readUntilEmpty(s, 100);
        // Reading to the end releases the stream's lock, so an exclusive lock succeeds again.
        EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "released once the file is done";
        flock(other, LOCK_UN);
    }
    close(other);
}

TEST_F(FileSetReadStreamTest, LockFilesWaitsForAnotherProcessesExclusiveLock) {
    int locked[2], release[2];
    ASSERT_EQ(pipe(locked), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child takes an exclusive lock on A, reports 'L' (or 'E' if flock failed) through locked,
    // then blocks on release. Exiting frees the lock.
    if (child == 0) {
        const int fd = open(a_.c_str(), O_RDONLY);
        char signal = flock(fd, LOCK_EX) == 0 ? 'L' : 'E';
        if (write(locked[1], &signal, 1) != 1 || read(release[0], &signal, 1) != 1) _exit(1);
        _exit(0);
    }
    char signal = 0;
    ASSERT_EQ(read(locked[0], &signal, 1), 1);
    ASSERT_EQ(signal, 'L');

    Owned<ZelReadStreamRef> s = stream({a_}, true);
    std::atomic<bool> done{false};
    // Starts at -2 so a read that never ran is told apart from any real result.
    ZelIndex count = -2;
    std::thread reader([&] {
        uint8_t buffer[100];
        count = ZelReadStreamRead(s, buffer, sizeof buffer);
        done = true;
    });
    struct stat status;
    ASSERT_EQ(stat(a_.c_str(), &status), 0);
    /* Wait (bounded, not measured) until the reader is queued behind the exclusive lock. */
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool waiting = false;
    // Polls with sched_yield until some process is queued for a lock on A's inode, the reader
    // finishes, or 30 seconds pass. This shows the read is blocked on the lock rather than just
    // slow.
    while (!waiting && !done && std::chrono::steady_clock::now() < giveUp) {
        waiting = someoneWaitsForLockOn(status.st_ino);
        if (!waiting) sched_yield();
    }
    EXPECT_TRUE(waiting) << "the read does not wait for the lock";
    EXPECT_FALSE(done) << "the read returned while the exclusive lock was held";

    // Lets the child exit and drop its lock, so the blocked read can take A's 10 bytes.
    ASSERT_EQ(write(release[1], "x", 1), 1);
    reader.join();
    EXPECT_EQ(count, 10);
    int exitStatus = 0;
    waitpid(child, &exitStatus, 0);
    EXPECT_EQ(exitStatus, 0);
    for (int fd : {locked[0], locked[1], release[0], release[1]})
        close(fd);
}

/* A writer that holds an exclusive lock may rewrite a listed file shorter while the stream waits
 * for its shared lock: the stream reads what the file holds once the lock is granted. The read
 * runs in a child process, which a read past the end of the file would kill with SIGBUS. */
TEST_F(FileSetReadStreamTest, AFileTruncatedWhileTheStreamWaitsForItsLock) {
    // A 12288-byte file of 0x5A, locked exclusively before forking so the child's stream has to
    // wait.
    const Bytes pages(3 * 4096, 0x5A);
    const std::string big = writeFile("big", pages);
    const int writer = open(big.c_str(), O_RDWR);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(flock(writer, LOCK_EX), 0);
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        /* _exit skips destructors: the stream is released before, as any owner would. */
        const int exitCode = [&] {
            // The child streams big then B with locking, sending each count followed by its bytes.
            // Exit code 2 means creating or opening failed; 3 means a pipe write failed.
            Owned<ZelArrayRef> paths = pathArray({big, b_});
            Owned<ZelReadStreamRef> s(KovFileSetReadStreamCreate(nullptr, paths, true));
            if (!s || !ZelReadStreamOpen(s)) return 2;
            uint8_t buffer[4 * 4096];
            for (;;) {
                const ZelIndex count = ZelReadStreamRead(s, buffer, sizeof buffer);
                if (count <= 0) return 0;
                if (write(results[1], &count, sizeof count) != sizeof count ||
                    write(results[1], buffer, static_cast<size_t>(count)) != count)
                    return 3;
            }
        }();
        _exit(exitCode);
    }
    // The parent closes its own write end so the read loop below gets end of file once the child
    // exits.
    close(results[1]);
    struct stat status;
    ASSERT_EQ(fstat(writer, &status), 0);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Once the child waits for the lock, big is cut to 100 bytes while the lock is still held, and
    // only then released.
    while (!someoneWaitsForLockOn(status.st_ino) && std::chrono::steady_clock::now() < giveUp)
        sched_yield();
    ASSERT_EQ(ftruncate(writer, 100), 0);
    flock(writer, LOCK_UN);
    close(writer);

    std::vector<ZelIndex> counts;
    Bytes read;
    ZelIndex count = 0;
    while (::read(results[0], &count, sizeof count) == sizeof count) {
        counts.push_back(count);
        Bytes chunk(static_cast<size_t>(count));
        ASSERT_EQ(::read(results[0], chunk.data(), chunk.size()), count);
        read.insert(read.end(), chunk.begin(), chunk.end());
    }
    close(results[0]);
    int exitStatus = 0;
    waitpid(child, &exitStatus, 0);
    ASSERT_TRUE(WIFEXITED(exitStatus)) << "killed by signal " << WTERMSIG(exitStatus);
    EXPECT_EQ(WEXITSTATUS(exitStatus), 0);
    // Expected: 100 bytes from the truncated file, then B's 5, with no read beyond the new end.
    EXPECT_EQ(counts, (std::vector<ZelIndex>{100, 5}));
    EXPECT_EQ(read, concat({Bytes(100, 0x5A), kB}));
}

TEST_F(FileSetReadStreamTest, FilesAreNotHandedToChildProcesses) {
    Owned<ZelReadStreamRef> s = stream({a_});
    uint8_t byte;
    ASSERT_EQ(ZelReadStreamRead(s, &byte, 1), 1);
    int descriptors = 0;
    // Looks for descriptors that link to A: there must be exactly one, and it must have FD_CLOEXEC
    // set.
    for (const auto &entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // With an error_code, read_symlink returns an empty path for an entry it cannot read, so
        // that entry is skipped.
        if (std::filesystem::read_symlink(entry.path(), error) != a_) continue;
        descriptors++;
        const int fd = std::stoi(entry.path().filename().string());
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
    EXPECT_EQ(descriptors, 1);
}

/* What is left of the current file, after each read; 0 between files, -1 once none is left. */
TEST_F(FileSetReadStreamTest, BytesLeftInTheCurrentFile) {
    Owned<ZelReadStreamRef> s = stream({a_, dir_ + "/missing", b_});
    // Copies the property as a number. The starting value -2 shows that ZelNumberGetValue wrote
    // it.
    auto left = [&] {
        Owned<ZelTypeRef> number(
            ZelReadStreamCopyProperty(s, kKovFileSetReadStreamPropertyBytesLeftInFile));
        long long value = -2;
        EXPECT_TRUE(ZelNumberGetValue(static_cast<ZelNumberRef>(number.get()),
                                      kZelNumberLongLongType, &value));
        return value;
    };
    std::vector<long long> seen = {left()};
    uint8_t buffer[100];
    for (ZelIndex chunk : {4, 100, 100, 2, 100}) {
        ZelReadStreamRead(s, buffer, chunk);
        seen.push_back(left());
    }
    // Trace: 0 before any read. After 4 bytes, 6 are left in A. Reading those 6 finishes A, giving
    // 0. The missing file's empty read keeps 0. Two bytes of B leave 3. Reading those finishes the
    // list, giving -1.
    EXPECT_EQ(seen, (std::vector<long long>{0, 6, 0, 0, 3, -1}));
    Owned<ZelTypeRef> other(ZelReadStreamCopyProperty(s, ZelSTR("SomethingElse")));
    // An unknown property name gives null.
    EXPECT_EQ(other.get(), nullptr) << "other properties are the generic ones";
}

TEST_F(FileSetReadStreamTest, BadArgumentsAndAllocationFailures) {
    {
        testsupport::AssertionRecorder recorder;
        // A null list returns null and is reported through the array type check.
        EXPECT_EQ(KovFileSetReadStreamCreate(nullptr, nullptr, false), nullptr);
        EXPECT_TRUE(recorder.saw("_ZelTypeCheckValid(filePaths, ZelArrayGetTypeID())"));
    }
    Owned<ZelArrayRef> paths = pathArray({a_, b_});
    // Creation with locking is run with each allocator the helper supplies and is expected to give
    // null every time.
    testsupport::expectNullOnEveryAllocationFailure([&](ZelAllocatorRef allocator) {
        return KovFileSetReadStreamCreate(allocator, paths, true);
    });
}

/*
 * The test HTTP server (http_test_server.py) on loopback, for tests and benchmarks that fetch
 * URLs. The server prints its port once it listens, so the fixture is ready as soon as it has
 * read that line: no waiting on timers.
 */
#ifndef RIVA_HTTP_SERVER_H
#define RIVA_HTTP_SERVER_H

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace testsupport {

class HttpServer {
public:
    /* Starts python3 on script; the request log goes to a new file under /tmp. port() is 0 when
     * the server could not be started. */
    explicit HttpServer(const std::string &script) {
        char logName[] = "/tmp/RivArudazoHttpLogXXXXXX";
        const int log = mkstemp(logName);
        if (log < 0) return;
        close(log);
        logPath_ = logName;
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        const char *const argv[] = {"python3", script.c_str(), logPath_.c_str(), nullptr};
        const bool spawned = posix_spawnp(&pid_, "python3", &actions, nullptr,
                                          const_cast<char *const *>(argv), environ) == 0;
        posix_spawn_file_actions_destroy(&actions);
        close(out[1]);
        if (!spawned) pid_ = -1;
        std::string line;
        char c;
        while (spawned && read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
        close(out[0]);
        port_ = std::atoi(line.c_str());
    }
    ~HttpServer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        if (!logPath_.empty()) unlink(logPath_.c_str());
    }
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    int port() const { return port_; }
    /* "http://127.0.0.1:PORT" followed by target. */
    std::string url(const std::string &target) const {
        return "http://127.0.0.1:" + std::to_string(port_) + target;
    }

    /* The log's lines, one per request: method, target as sent, and for a POST the body's length
     * and SHA-256, separated by tabs. */
    std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        std::ifstream log(logPath_);
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
        return lines;
    }

    /* The bytes the server sends for /bytes/N. */
    static std::vector<uint8_t> pattern(size_t length) {
        std::vector<uint8_t> bytes(length);
        for (size_t i = 0; i < length; i++)
            bytes[i] = static_cast<uint8_t>(7 * i + (i >> 8));
        return bytes;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    std::string logPath_;
};

} // namespace testsupport

#endif

/*
 * A redis-server of the caller's own, for tests and benchmarks: started in the foreground on a
 * Unix socket in a temporary directory and/or a loopback TCP port, without persistence,
 * optionally with a password, and stopped with SIGTERM. A restart comes back on the same socket
 * and port, so that connections made before it can reconnect. Needs no test framework.
 */
#ifndef RIVA_REDIS_SERVER_H
#define RIVA_REDIS_SERVER_H

#include "TempFiles.h"

#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace testsupport {

struct RedisServerOptions {
    bool unixSocket = true;
    bool tcp = true;
    std::string password; /* requirepass when not empty */
};

class RedisServer {
public:
    static constexpr const char *kExecutable = "/usr/bin/redis-server";
    using Options = RedisServerOptions;

    /* Starts the server; started() tells whether it came up. */
    explicit RedisServer(Options options = Options()) : options_(std::move(options)) {
        if (options_.unixSocket) socketPath_ = directory_.path() + "/redis.sock";
        for (int attempt = 0; attempt < 3 && !started_; attempt++) {
            /* Another process may take a free port before the server binds it: try a new one. */
            if (options_.tcp) port_ = freeLoopbackPort();
            started_ = start();
        }
    }
    ~RedisServer() { stop(); }
    RedisServer(const RedisServer &) = delete;
    RedisServer &operator=(const RedisServer &) = delete;

    static bool available() { return access(kExecutable, X_OK) == 0; }

    bool started() const { return started_; }
    bool running() const { return pid_ > 0; }
    /* The socket's path, empty without a socket. */
    const std::string &socketPath() const { return socketPath_; }
    /* The loopback port, 0 without TCP. */
    int port() const { return port_; }
    const std::string &password() const { return options_.password; }
    /* The server's log, for a failure message. */
    std::string logPath() const { return directory_.path() + "/redis.log"; }

    /* Starts the server if it is not running and waits until it accepts connections on every
     * endpoint. False when it exited or did not come up within ten seconds. */
    bool start() {
        if (pid_ > 0) return true;
        if (!spawn()) return false;
        for (int waited = 0; waited < 10000; waited += 5) {
            if (exited()) return false;
            if (accepts()) return true;
            pause(5);
        }
        stop();
        return false;
    }

    /* Stops the server with SIGTERM (SIGKILL after ten seconds) and reaps it. */
    void stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int waited = 0; waited < 10000; waited += 5) {
            if (exited()) return;
            pause(5);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    bool restart() {
        stop();
        return start();
    }

    /* A loopback port that nothing listens on right now. */
    static int freeLoopbackPort() {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0) return 0;
        sockaddr_in address = loopback(0);
        socklen_t length = sizeof address;
        int port = 0;
        if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        close(fd);
        return port;
    }

private:
    static sockaddr_in loopback(int port) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return address;
    }

    static void pause(long milliseconds) {
        const timespec interval = {0, milliseconds * 1000000L};
        nanosleep(&interval, nullptr);
    }

    bool spawn() {
        std::vector<std::string> arguments = {
            kExecutable,    "--daemonize", "no",        "--save",          "",
            "--appendonly", "no",          "--dir",     directory_.path(), "--logfile",
            logPath(),      "--bind",      "127.0.0.1", "--port",          std::to_string(port_)};
        if (!socketPath_.empty())
            arguments.insert(arguments.end(),
                             {"--unixsocket", socketPath_, "--unixsocketperm", "700"});
        if (!options_.password.empty())
            arguments.insert(arguments.end(), {"--requirepass", options_.password});
        std::vector<char *> argv;
        for (std::string &argument : arguments)
            argv.push_back(&argument[0]);
        argv.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        const int failed = posix_spawn(&pid, kExecutable, &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        pid_ = failed ? -1 : pid;
        return !failed;
    }

    /* Reaps the server if it has exited. */
    bool exited() {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return false;
        pid_ = -1;
        return true;
    }

    bool accepts() const {
        if (!socketPath_.empty()) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::strncpy(address.sun_path, socketPath_.c_str(), sizeof address.sun_path - 1);
            if (!connects(AF_UNIX, reinterpret_cast<sockaddr *>(&address), sizeof address))
                return false;
        }
        if (port_ != 0) {
            sockaddr_in address = loopback(port_);
            if (!connects(AF_INET, reinterpret_cast<sockaddr *>(&address), sizeof address))
                return false;
        }
        return true;
    }

    static bool connects(int family, const sockaddr *address, socklen_t length) {
        const int fd = socket(family, SOCK_STREAM, 0);
        if (fd < 0) return false;
        const bool connected = connect(fd, address, length) == 0;
        close(fd);
        return connected;
    }

    Options options_;
    TempDirectory directory_;
    std::string socketPath_;
    int port_ = 0;
    pid_t pid_ = -1;
    bool started_ = false;
};

} // namespace testsupport

#endif

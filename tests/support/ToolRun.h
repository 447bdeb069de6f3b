/*
 * Running the rivarudazo tool from tests, as a user would run it.
 */
#ifndef RIVA_TOOL_RUN_H
#define RIVA_TOOL_RUN_H

#include "Emulator.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace testsupport {

struct ToolRun {
    int status = -1;
    std::string out, err;
};

inline std::string slurp(int descriptor) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(descriptor, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    close(descriptor);
    return text;
}

/* How to run the tool: locale, when not empty, replaces LC_ALL, LC_MESSAGES and LANG with
 * LANG=locale; environment adds "NAME=value" entries; input, when not -1, is its standard input
 * (else /dev/null); output, when not -1, its standard output (else a file that wait() reads). */
struct ToolOptions {
    std::string locale;
    std::vector<std::string> environment;
    int input = -1;
    int output = -1;
};

/* The tool running in the background; stdout and stderr go to files so that neither pipe can
 * fill. wait() reaps it and collects what it wrote. */
class ToolProcess {
public:
    ToolProcess(const std::vector<std::string> &arguments, const ToolOptions &options = {}) {
        out_ = mkostemp(outName_, O_CLOEXEC);
        err_ = mkostemp(errName_, O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, options.output >= 0 ? options.output : out_,
                                         STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err_, STDERR_FILENO);
        if (options.input >= 0)
            posix_spawn_file_actions_adddup2(&actions, options.input, STDIN_FILENO);
        else
            posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        std::vector<std::string> command = ownProgramCommand(RIVARUDAZO_TOOL, arguments);
        std::vector<char *> argv = argumentVector(command);
        std::vector<std::string> environment;
        const std::string &locale = options.locale;
        for (char **variable = environ; *variable; variable++) {
            const std::string entry = *variable;
            if (locale.empty() ||
                (entry.rfind("LC_ALL=", 0) != 0 && entry.rfind("LC_MESSAGES=", 0) != 0 &&
                 entry.rfind("LANG=", 0) != 0))
                environment.push_back(entry);
        }
        if (!locale.empty()) environment.push_back("LANG=" + locale);
        environment.insert(environment.end(), options.environment.begin(),
                           options.environment.end());
        std::vector<char *> envp;
        for (std::string &entry : environment)
            envp.push_back(&entry[0]);
        envp.push_back(nullptr);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~ToolProcess() { wait(); }
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;

    /* The running tool; -1 once reaped or if it could not be started. */
    pid_t pid() const { return pid_; }
    /* What the tool has written to its standard output so far. */
    std::string outputSoFar() const {
        std::string text;
        char buffer[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(out_, buffer, sizeof buffer, at)) > 0; at += n)
            text.append(buffer, static_cast<size_t>(n));
        return text;
    }

    ToolRun wait() {
        if (pid_ > 0) {
            int status = 0;
            waitpid(pid_, &status, 0);
            run_.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            pid_ = -1;
        }
        if (out_ >= 0) {
            lseek(out_, 0, SEEK_SET);
            lseek(err_, 0, SEEK_SET);
            run_.out = slurp(out_);
            run_.err = slurp(err_);
            unlink(outName_);
            unlink(errName_);
            out_ = err_ = -1;
        }
        return run_;
    }

private:
    char outName_[32] = "/tmp/rivarudazo-outXXXXXX";
    char errName_[32] = "/tmp/rivarudazo-errXXXXXX";
    int out_ = -1, err_ = -1;
    pid_t pid_ = -1;
    ToolRun run_;
};

/* Runs the tool with arguments to its end. */
inline ToolRun runTool(const std::vector<std::string> &arguments, const std::string &locale = "") {
    ToolOptions options;
    options.locale = locale;
    return ToolProcess(arguments, options).wait();
}

/* The number of lines of text that contain containing. */
inline size_t countLines(const std::string &text, const std::string &containing) {
    size_t count = 0, start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (text.substr(start, end - start).find(containing) != std::string::npos) count++;
        start = end + 1;
    }
    return count;
}

/* The arguments as one line, for the messages of failed checks. */
inline std::string shown(const std::vector<std::string> &arguments) {
    std::string line;
    for (const std::string &a : arguments)
        line += (line.empty() ? "" : " ") + a;
    return line;
}

/* A command line that must fail with one line on standard error. */
struct OneLineError {
    std::vector<std::string> arguments;
    int status;          /* 1 for input or output, 2 for usage */
    std::string message; /* how standard error begins: "rivarudazo: ..." */
};

/* Runs the case and checks its exit status, that standard error begins with its message and
 * holds exactly one line of the tool's, and that nothing went to standard output; returns the
 * run for further checks. */
inline ToolRun expectOneLineError(const OneLineError &c) {
    const ToolRun run = runTool(c.arguments);
    EXPECT_EQ(run.status, c.status) << shown(c.arguments);
    EXPECT_EQ(run.err.compare(0, c.message.size(), c.message), 0)
        << shown(c.arguments) << "\n"
        << run.err;
    EXPECT_EQ(countLines(run.err, "rivarudazo:"), 1u) << shown(c.arguments) << "\n" << run.err;
    EXPECT_EQ(run.out, "") << shown(c.arguments);
    return run;
}

} // namespace testsupport

#endif

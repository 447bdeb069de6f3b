/*
 * Running the rivarudazo tool from tests, as a user would run it.
 */
#ifndef RIVA_TOOL_RUN_H
#define RIVA_TOOL_RUN_H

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

/* Runs the tool with arguments; stdout and stderr go to files so that neither pipe can fill.
 * locale, when not empty, replaces LC_ALL, LC_MESSAGES and LANG with LANG=locale. */
inline ToolRun runTool(const std::vector<std::string> &arguments, const std::string &locale = "") {
    char outName[] = "/tmp/rivarudazo-outXXXXXX", errName[] = "/tmp/rivarudazo-errXXXXXX";
    const int out = mkostemp(outName, O_CLOEXEC), err = mkostemp(errName, O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char *> argv = {const_cast<char *>(RIVARUDAZO_TOOL)};
    for (const std::string &a : arguments)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<std::string> environment;
    for (char **variable = environ; *variable; variable++) {
        const std::string entry = *variable;
        if (locale.empty() || (entry.rfind("LC_ALL=", 0) != 0 &&
                               entry.rfind("LC_MESSAGES=", 0) != 0 && entry.rfind("LANG=", 0) != 0))
            environment.push_back(entry);
    }
    if (!locale.empty()) environment.push_back("LANG=" + locale);
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    ToolRun run;
    pid_t pid;
    if (posix_spawn(&pid, RIVARUDAZO_TOOL, &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        waitpid(pid, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    lseek(out, 0, SEEK_SET);
    lseek(err, 0, SEEK_SET);
    run.out = slurp(out);
    run.err = slurp(err);
    unlink(outName);
    unlink(errName);
    return run;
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

} // namespace testsupport

#endif

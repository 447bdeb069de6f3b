/*
 * Starting this build's own programs from tests. In a cross build they run through the build's
 * emulator (qemu-arm in user mode for the armhf build, see cmake/armhf-linux-gnueabihf.cmake):
 * the kernel cannot start them itself where no binfmt_misc handler is registered. The build
 * gives the emulator's command as RIVA_EMULATOR, a list of C string literals each followed by a
 * comma, and nothing on a native build. Programs of the build machine (sh, python3,
 * redis-server, wget, chromium) run as they are.
 */
#ifndef RIVA_EMULATOR_H
#define RIVA_EMULATOR_H

#include "RivaTestBuild.h" /* generated: the emulator, the tool's and the samples' paths */

#include <string>
#include <vector>

#ifndef RIVA_EMULATOR
#define RIVA_EMULATOR
#endif

namespace testsupport {

/* The emulator's command words; empty on a native build. */
inline const std::vector<std::string> &emulatorCommand() {
    static const std::vector<std::string> words = {RIVA_EMULATOR};
    return words;
}

inline bool underEmulator() { return !emulatorCommand().empty(); }

/* The command line that runs program, a program of this build, with arguments: its first word
 * is the file to execute. */
inline std::vector<std::string> ownProgramCommand(const std::string &program,
                                                  const std::vector<std::string> &arguments = {}) {
    std::vector<std::string> command = emulatorCommand();
    command.push_back(program);
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
}

/* Pointers into command for exec's argv, ending in a null pointer; valid while command is. */
inline std::vector<char *> argumentVector(std::vector<std::string> &command) {
    std::vector<char *> argv;
    for (std::string &word : command)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);
    return argv;
}

} // namespace testsupport

#endif

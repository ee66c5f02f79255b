// Runs a program against a virtual chip behind a pseudo-terminal: every
// argument "@PTY@" is replaced by the terminal's path. The exit status is the
// program's (77 when no pseudo-terminal can be had).
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "strix/sim/virtual_chip.hpp"

extern char** environ;

int main(int argc, char** argv) {
    using namespace std::chrono_literals;
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s PROGRAM [ARG|@PTY@]...\n", argv[0]);
        return 2;
    }
    auto chip = strix::sim::makeChip().bootTime(20ms).build();
    std::unique_ptr<strix::sim::PtyChip> pty;
    try {
        pty = std::make_unique<strix::sim::PtyChip>(chip);
    } catch (const std::exception& e) {
        std::printf("SKIP: no pseudo-terminal for the virtual chip: %s\n", e.what());
        return 77;
    }

    std::vector<std::string> args(argv + 1, argv + argc);
    std::vector<char*> child_argv;
    for (auto& arg : args) {
        if (arg == "@PTY@") {
            arg = pty->path();
        }
        child_argv.push_back(arg.data());
    }
    child_argv.push_back(nullptr);

    pid_t pid = 0;
    const int error = posix_spawn(&pid, child_argv[0], nullptr, nullptr, child_argv.data(), environ);
    if (error != 0) {
        std::fprintf(stderr, "cannot start %s\n", child_argv[0]);
        return 2;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return 2;
        }
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

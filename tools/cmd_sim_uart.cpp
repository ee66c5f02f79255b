// strix-bno055 sim-uart: a virtual BNO055 on a pseudo-terminal.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "core.hpp"

namespace strix::tool {

namespace {

int cmdSimUart(const Options& o, ToolLog&) {
    auto chip = makeVirtualChip(o);
    SignalWatch signals;  // before the terminal's thread starts
    std::unique_ptr<sim::PtyChip> pty;
    try {
        pty = std::make_unique<sim::PtyChip>(chip);
    } catch (const std::exception& e) {
        throw Failure(std::string("cannot start the virtual chip on a pseudo-terminal: ") + e.what());
    }
    out(pty->path() + "\n");
    if (::isatty(STDERR_FILENO))
        std::fprintf(stderr, "Serving a virtual BNO055 on %s; Ctrl-C to stop.\n", pty->path().c_str());

    // A parent that gave us a pipe ends the chip by closing it; a terminal or
    // /dev/null on stdin means nothing.
    struct stat st {};
    bool watch_stdin = ::fstat(STDIN_FILENO, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
    for (;;) {
        bool stdin_ready = false;
        if (signals.wait(std::chrono::milliseconds(-1), watch_stdin ? STDIN_FILENO : -1, &stdin_ready)) break;
        if (stdin_ready) {
            char buf[256];
            if (::read(STDIN_FILENO, buf, sizeof buf) <= 0) break;
        }
    }
    return EXIT_OK;
}

}  // namespace

extern const Command sim_uart_command = {
    "sim-uart",
    "sim-uart",
    "serve a virtual BNO055 on a pseudo-terminal",
    false,
    0,
    0,
    nullptr,
    {"--sim-chip-id"},
    R"(Usage: strix-bno055 sim-uart

Start a virtual BNO055 on a pseudo-terminal, print the terminal's path on one
line on standard output, and serve the chip's UART protocol until Ctrl-C or
SIGTERM, or until standard input closes when it is a pipe. Any program can
then talk to it as to a real chip, for instance:
  strix-bno055 --uart /dev/pts/3 stream

The virtual chip turns slowly, and its calibration levels rise over a few
seconds after each reset. It keeps its state between connections.

Testing aid (also valid with --sim):
  --sim-chip-id ID       answer ID instead of 0xA0 to CHIP_ID, to see how a
                         wrong chip is reported
)",
    cmdSimUart,
};

}  // namespace strix::tool

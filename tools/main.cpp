// strix-bno055: check, watch and calibrate a BNO055 from the command line,
// over I2C, UART or the virtual chip. Each command lives in cmd_<name>.cpp.
#include <csignal>
#include <cstdio>

#include "core.hpp"

#ifndef STRIX_VERSION
#define STRIX_VERSION "unknown"
#endif

namespace strix::tool {

namespace {

int toolMain(int argc, const char* const* argv) {
    // A closed pipe shows up as a failed write, which the stream ends on.
    std::signal(SIGPIPE, SIG_IGN);
    Options o;
    try {
        o = parseCommandLine(argc, argv);
    } catch (const UsageError& e) {
        const std::string help = e.command.empty() ? "strix-bno055 --help" : "strix-bno055 " + e.command + " --help";
        std::fprintf(stderr, "strix-bno055: %s; see '%s'\n", e.what(), help.c_str());
        return EXIT_USAGE;
    }
    if (o.version) {
        std::printf("strix-bno055 %s\n", STRIX_VERSION);
        return EXIT_OK;
    }
    if (o.help) {
        out(o.command.empty() ? toolHelp() : commandHelp(o.command));
        return EXIT_OK;
    }
    try {
        const Command* command = findCommand(o.command);
        if (!command) throw Failure("unknown command '" + o.command + "'", EXIT_USAGE);
        ToolLog log(o.verbose);  // outlives the sensor, whose logger refers to it
        return command->run(o, log);
    } catch (const Failure& e) {
        std::fprintf(stderr, "strix-bno055: %s\n", e.what());
        return e.code;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "strix-bno055: %s\n", e.what());
        return EXIT_FAILED;
    }
}

}  // namespace

}  // namespace strix::tool

int main(int argc, char** argv) {
    return strix::tool::toolMain(argc, argv);
}

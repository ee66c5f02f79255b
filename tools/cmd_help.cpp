// strix-bno055 help: the tool's help, or one command's.
#include "core.hpp"

namespace strix::tool {

namespace {

int cmdHelp(const Options& o, ToolLog&) {
    out(o.args.empty() ? toolHelp() : commandHelp(o.args[0]));
    return EXIT_OK;
}

}  // namespace

extern const Command help_command = {
    "help",
    "help [COMMAND]",
    "show this help, or the help of COMMAND",
    false,
    0,
    1,
    nullptr,
    {},
    R"(Usage: strix-bno055 help [COMMAND]

Show the tool's help, or the help of COMMAND.
)",
    cmdHelp,
};

}  // namespace strix::tool

// The commands of strix-bno055: one file each (cmd_<name>.cpp), each
// defining one Command, listed once in commands.def.
#pragma once

#include <string_view>
#include <vector>

#include "cli.hpp"

namespace strix::tool {

class ToolLog;

struct Command {
    const char* name;
    const char* synopsis;  // as the tool's help lists it: "save-calibration FILE"
    const char* summary;   // one line in the tool's help
    bool sensor;           // takes the options that choose and bring up a sensor
    int min_args;
    int max_args;
    const char* arg_name;                   // for the missing-argument message
    std::vector<std::string_view> options;  // the command's own options, as "--rate"
    const char* help;                       // the text of `COMMAND --help`
    int (*run)(const Options& options, ToolLog& log);
};

// Every command, in the order of the tool's help.
const std::vector<const Command*>& commands();
const Command* findCommand(std::string_view name);

}  // namespace strix::tool

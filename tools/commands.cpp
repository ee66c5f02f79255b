// The command table, built from commands.def.
#include "command.hpp"

namespace strix::tool {

// Builds one table of pointers to the command objects by including commands.def twice, first for
// declarations and then for addresses; lookups scan that table.
#define STRIX_TOOL_COMMAND(id) extern const Command id##_command;
#include "commands.def"
#undef STRIX_TOOL_COMMAND

const std::vector<const Command*>& commands() {
    static const std::vector<const Command*> table = {
#define STRIX_TOOL_COMMAND(id) &id##_command,
#include "commands.def"
#undef STRIX_TOOL_COMMAND
    };
    return table;
}

const Command* findCommand(std::string_view name) {
    for (const Command* c : commands()) {
        // Compares the text, not the pointers, and is case-sensitive.
        if (name == c->name) return c;
    }
    return nullptr;
}

}  // namespace strix::tool

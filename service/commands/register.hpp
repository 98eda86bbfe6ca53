#pragma once
// Registration of the command files into the registry (internal to the
// command layer): one function per file, called once by the registry.

#include "service/commands/command.hpp"

namespace varrowick::commands {

void register_connect_commands(CommandRegistry& registry);
void register_message_commands(CommandRegistry& registry);
void register_transfer_commands(CommandRegistry& registry, const CommandHooks& hooks);
void register_profile_commands(CommandRegistry& registry);
void register_pause_commands(CommandRegistry& registry);

}  // namespace varrowick::commands

#pragma once
// Registration of the command files into the registry (internal to the
// command layer): one function per file, called once by the registry, and
// the few helpers the command files share.

#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "core/error.hpp"
#include "service/commands/command.hpp"

namespace varrowick::commands {

void register_device_commands(CommandRegistry& registry);
void register_connect_commands(CommandRegistry& registry);
void register_message_commands(CommandRegistry& registry);
void register_transfer_commands(CommandRegistry& registry, const CommandHooks& hooks);
void register_profile_commands(CommandRegistry& registry, const CommandOptions& options);
void register_pause_commands(CommandRegistry& registry);
void register_diagnostics_commands(CommandRegistry& registry);
void register_favorite_commands(CommandRegistry& registry);

// The logger of the command bodies.
[[nodiscard]] const std::shared_ptr<spdlog::logger>& command_logger();

// Null for success, else the error's display text.
[[nodiscard]] CommandResult null_or_error(const Result<void>& result);

}  // namespace varrowick::commands

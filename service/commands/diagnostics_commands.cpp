// The network self-check for the front end.

#include <utility>

#include "service/app/diagnostics.hpp"
#include "service/commands/register.hpp"
#include "service/commands/responses.hpp"

namespace varrowick::commands {

namespace {

namespace asio = boost::asio;

// Always three records ("UDP Broadcast", "TCP Listen", "Network
// Interfaces"): the page names no peer to reach. Never fails; a check that
// went wrong says so in its record.
asio::awaitable<CommandResult> run_diagnostics(std::shared_ptr<AppService>, json::Value arguments) {
  auto args = Args::of(arguments, "run_diagnostics");
  if (!args) co_return tl::unexpected(std::move(args).error());
  CommandValue out = CommandValue::array();
  for (const auto& check : co_await diagnostics::run_diagnostics()) out.push_back(diagnostic_check_response(check));
  co_return out;
}

}  // namespace

void register_diagnostics_commands(CommandRegistry& registry) { registry.add("run_diagnostics", run_diagnostics); }

}  // namespace varrowick::commands

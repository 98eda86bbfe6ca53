#include "tools/node/node.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <boost/asio/co_spawn.hpp>

#include "core/async/async.hpp"
#include "core/async/block_on.hpp"
#include "core/log.hpp"
#include "service/app/app_service.hpp"
#include "service/app/bridge_host.hpp"
#include "service/app/flags.hpp"
#include "service/app/short_timings.hpp"
#include "service/commands/command.hpp"
#include "tools/node/node_io.hpp"

namespace varrowick::node {

namespace {

namespace asio = boost::asio;
using commands::CommandValue;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("varrowick_node");
  return instance;
}

constexpr std::string_view USAGE =
    "usage: varrowick-node --data-dir DIR [--port N] [--receive-dir DIR] [--device-name NAME] [--device-id ID] "
    "[--no-discovery] [--test-timings]";

// Every UI event as one line: {"event": name, "payload": {...}}. The bridge
// runs before the service has started (so that it misses no device found
// at start-up), but the ready line comes first: events are held until
// `open` and then written in their order.
class LineSink final : public EventSink {
 public:
  explicit LineSink(std::shared_ptr<LineOutput> out) : out_(std::move(out)) {}
  void emit(UiEvent event) override {
    std::string line = "{\"event\":";
    json::append_string(line, event.name());
    line += ",\"payload\":";
    line += event.payload_json();
    line += '}';
    std::lock_guard lock(mutex_);
    if (open_) {
      out_->write(line);
    } else {
      held_.push_back(std::move(line));
    }
  }
  // Writes the events held so far; later ones are written at once.
  void open() {
    std::lock_guard lock(mutex_);
    for (const std::string& line : held_) out_->write(line);
    held_.clear();
    open_ = true;
  }

 private:
  std::shared_ptr<LineOutput> out_;
  std::mutex mutex_;
  bool open_ = false;              // guarded by mutex_
  std::vector<std::string> held_;  // guarded by mutex_
};

asio::awaitable<Result<void>> no_discovery(LocalProfile /*profile*/) { co_return Result<void>{}; }

std::string ready_line(const AppService& service) {
  CommandValue line = CommandValue::object();
  line["ready"] = true;
  line["port"] = service.listening_port();
  line["device_id"] = service.identity().device_id;
  line["fingerprint"] = service.identity().fingerprint;
  return to_line(line);
}

std::string not_ready_line(std::string_view error) {
  CommandValue line = CommandValue::object();
  line["ready"] = false;
  line["error"] = std::string(error);
  return to_line(line);
}

// Reads requests until the input ends or asks to quit; each command runs as
// a task of `tasks` and writes its own answer.
void serve(async::TaskGroup& tasks, const std::shared_ptr<const commands::CommandRegistry>& registry,
           const std::shared_ptr<AppService>& service, const std::shared_ptr<LineOutput>& out) {
  LineReader input(STDIN_FILENO);
  while (auto line = input.next()) {
    if (line->too_long) {
      out->write(error_line(CommandValue(),
                            fmt::format("malformed request: line longer than {} bytes", MAX_REQUEST_LINE_BYTES)));
      continue;
    }
    if (line->text.find_first_not_of(" \t") == std::string::npos) continue;
    auto request = parse_request(line->text);
    if (!request) {
      out->write(error_line(request.error().id, request.error().error));
      continue;
    }
    if (request->cmd == "quit") {
      out->write(answer_line(request->id, CommandValue()));
      return;
    }
    tasks.spawn([registry, service, out, request = std::move(*request)]() mutable -> asio::awaitable<void> {
      asio::awaitable<commands::CommandResult> command =
          registry->invoke(service, std::move(request.cmd), std::move(request.args));
      const commands::CommandResult result = co_await std::move(command);
      out->write(answer_line(request.id, result));
    });
  }
}

// How long commands still running at the end of input may take to answer
// (a script piped into the node expects every answer); later ones are
// cancelled.
constexpr std::chrono::seconds IN_FLIGHT_GRACE{10};

// Commands still running answer first; then the desktop's confirmed quit,
// then the service's parts are closed in turn.
void shut_down(async::Runtime& runtime, const std::shared_ptr<AppService>& service, async::TaskGroup& tasks,
               async::TaskGroup& roots) {
  if (!async::block_on(runtime, async::with_timeout(tasks.wait(), IN_FLIGHT_GRACE))) {
    logger()->warn("commands still running after {}s are cancelled", IN_FLIGHT_GRACE.count());
  }
  if (auto settled = service->registry().fix_stale_transfers(); !settled) {
    logger()->warn("fix_stale_transfers during confirmed exit: {}", settled.error().display());
  }
  async::block_on(runtime, service->announce_shutdown());
  async::block_on(runtime, tasks.close());
  async::block_on(runtime, roots.close());
  async::block_on(runtime, service->close());
}

}  // namespace

tl::expected<NodeOptions, std::string> parse_options(const std::vector<std::string>& args) {
  // --test-timings is the node's own; the rest is the shared command line.
  std::vector<std::string> shared;
  bool test_timings = false;
  for (const std::string& arg : args) {
    if (arg == "--test-timings") {
      test_timings = true;
    } else {
      shared.push_back(arg);
    }
  }
  auto flags = parse_instance_flags(shared, {.usage = USAGE, .device_name = true});
  if (!flags) return tl::unexpected(std::move(flags).error());
  if (!flags->data_dir) return tl::unexpected(fmt::format("--data-dir is required\n{}", USAGE));
  NodeOptions options;
  options.data_dir = std::move(*flags->data_dir);
  options.port = flags->port.value_or(0);
  options.receive_dir = std::move(flags->receive_dir);
  if (flags->device_name) options.device_name = std::move(*flags->device_name);
  options.discovery = flags->discovery;
  options.device_id = std::move(flags->device_id);
  options.test_timings = test_timings;
  return options;
}

int run_node(const NodeOptions& options) {
  // A reader that went away must not kill the node mid-shutdown: writes then
  // fail with EPIPE instead.
  ::signal(SIGPIPE, SIG_IGN);
  log::add_sink(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  auto out = std::make_shared<LineOutput>(STDOUT_FILENO);

  if (options.device_id) {
    if (auto made = identity::create_with_id_unless_present(options.data_dir, *options.device_id, options.device_name);
        !made) {
      logger()->error("the identity could not be made: {}", made.error().display());
      out->write(not_ready_line(made.error().display()));
      return 1;
    }
  }
  async::Runtime runtime;
  AppConfig config;
  config.data_dir = options.data_dir;
  config.device_name = options.device_name;
  config.receive_dir = options.receive_dir;
  config.port = options.port;
  auto created =
      AppService::create(std::move(config), runtime, options.test_timings ? with_short_timings({}) : ServiceOptions{});
  if (!created) {
    logger()->error("the service could not be built: {}", created.error().display());
    out->write(not_ready_line(created.error().display()));
    return 1;
  }
  std::shared_ptr<AppService> service = std::move(*created);
  if (!options.discovery) service->start_hooks().start_discovery = no_discovery;

  async::TaskGroup roots(runtime.executor(), "node");
  async::TaskGroup command_tasks(runtime.executor(), "node-commands");
  const auto sink = std::make_shared<LineSink>(out);
  roots.spawn(event_bridge::run_event_bridge(service, sink));

  auto started = async::block_on(runtime, service->start());
  if (!started) {
    logger()->error("the service did not start: {}", started.error().display());
    out->write(not_ready_line(started.error().display()));
    sink->open();
    shut_down(runtime, service, command_tasks, roots);
    return 1;
  }
  out->write(ready_line(*service));
  sink->open();

  // Tests tune the transfer settings through the node, so every key is settable.
  const auto registry = std::make_shared<const commands::CommandRegistry>(
      commands::CommandHooks{}, commands::CommandOptions{.settable = commands::SettingKeys::Any});
  serve(command_tasks, registry, service, out);
  logger()->info("input ended; shutting down");
  shut_down(runtime, service, command_tasks, roots);
  return 0;
}

}  // namespace varrowick::node

/*
 * Routes the page's commands to their handlers, forwards UI events to a poster, sets up logging
 * and decides whether a quit may go ahead. `dispatch` parses the JSON arguments, picks a plug-in,
 * synchronous or asynchronous handler and passes a responder along, so an answer may come after
 * `dispatch` has returned. The `confirm_quit` command and `QuitGuard` share one atomic flag: while
 * it is unset, active transfers block a quit; once it is set, the guard stops asking and settles
 * stale transfers instead.
 */
#include "desktop/app/interim_parts.hpp"

#include <cstdlib>
#include <system_error>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "core/log.hpp"
#include "service/app_service.hpp"
#include "service/event_bridge/event_bridge.hpp"

namespace varrowick::desktop::interim {

namespace asio = boost::asio;

namespace {

// Responders carry JSON, so a plain message has to become a quoted JSON string before it is sent.
std::string json_text(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("varrowick_desktop_lib");
  return instance;
}

// Waits on the GUI thread for a task of the runtime; nothing it awaits is
// posted back to the GUI thread.
template <class T>
T block_on(const asio::any_io_executor& runtime, asio::awaitable<T> task) {
  // `get` blocks until the task ends and rethrows what it threw. Other threads must be running
  // `runtime`, or the wait would never end.
  return asio::co_spawn(runtime, std::move(task), asio::use_future).get();
}

class PostingSink final : public EventSink {
 public:
  explicit PostingSink(EventPoster post) : post_(std::move(post)) {}
  void emit(UiEvent event) override { post_(std::string(event.name()), event.payload_json()); }

 private:
  EventPoster post_;
};

}  // namespace

// The directory error in `ec` is not reported by itself: a log file that cannot be opened makes
// the sink throw, and that text becomes the result. The console sink is already installed by then.
tl::expected<void, std::string> init_logging(const std::filesystem::path& log_dir) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  log::add_sink(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
  try {
    log::add_sink(std::make_shared<spdlog::sinks::basic_file_sink_mt>((log_dir / "varrowick.log").string()));
  } catch (const spdlog::spdlog_ex& e) {
    return tl::unexpected(std::string(e.what()));
  }
  if (const char* level = std::getenv("SPDLOG_LEVEL"); level != nullptr) {
    const auto parsed = spdlog::level::from_str(level);
    // `from_str` yields `off` for names it does not know, so `off` counts only when spelled out:
    // "debug" sets debug, while "loud" leaves the level as it was.
    if (parsed != spdlog::level::off || std::string_view(level) == "off") log::set_level(parsed);
  }
  logger()->info("Logging initialised — dir: {}, max_size: {}MB, max_files: {}", log_dir.string(), 20, 10);
  return {};
}

void flush_logging() { spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); }); }

void PluginGate::add(std::string full_name, PluginFn op) { ops_.insert_or_assign(std::move(full_name), std::move(op)); }

void PluginGate::call(std::string_view full_name, const json::Value& args, Responder respond) const {
  const auto it = ops_.find(full_name);
  if (it == ops_.end()) {
    respond(false, json_text("Command " + std::string(full_name) + " not allowed by ACL"));
    return;
  }
  it->second(args, std::move(respond));
}

Dispatcher::Dispatcher(std::shared_ptr<AppService> service, const commands::CommandRegistry& registry,
                       PluginGate& plugins)
    : service_(std::move(service)), registry_(registry), plugins_(plugins) {
  // The bridge sends every event; listening only hands out an id.
  auto next_id = std::make_shared<std::uint32_t>(0);
  // The counter is shared by all copies of the handler, so ids run 1, 2, 3 and so on. It has no
  // lock: listen calls must not overlap.
  plugins_.add("plugin:event|listen",
               [next_id](const json::Value&, Responder respond) { respond(true, std::to_string(++*next_id)); });
  plugins_.add("plugin:event|unlisten", [](const json::Value&, Responder respond) { respond(true, "null"); });
}

void Dispatcher::add_sync(std::string name, SyncBody body) { sync_.insert_or_assign(std::move(name), std::move(body)); }

void Dispatcher::add_async(std::string name, commands::CommandFn body) {
  async_.insert_or_assign(std::move(name), std::move(body));
}

// Arguments are parsed before the name is looked at, so malformed JSON is refused even for an
// unknown command. A "plugin:" name goes to the gate alone and never falls through to the command
// tables.
void Dispatcher::dispatch(std::string_view name, std::string_view args_json, Responder respond) {
  auto parsed = json::parse_strict(args_json);
  if (!parsed) {
    respond(false, json_text("invalid arguments for command " + std::string(name)));
    return;
  }
  if (name.starts_with("plugin:")) {
    plugins_.call(name, *parsed, std::move(respond));
    return;
  }
  auto answer = [respond](const commands::CommandResult& result) {
    if (result) {
      respond(true, result->dump());
    } else {
      respond(false, json_text(result.error()));
    }
  };
  if (const auto it = sync_.find(name); it != sync_.end()) {
    answer(it->second(*parsed));
    return;
  }
  const commands::CommandFn* body = nullptr;
  if (const auto it = async_.find(name); it != async_.end()) body = &it->second;
  // The dispatcher's own tables come first, so a command added here hides one of the same name in
  // the registry.
  if (body == nullptr) body = registry_.find(name);
  if (body == nullptr) {
    respond(false, json_text("Command " + std::string(name) + " not found"));
    return;
  }
  // The task owns copies of the handler and the service pointer and takes over the arguments,
  // because `dispatch` returns before it finishes. Its answer is given on the service's executor,
  // not on the caller's thread.
  asio::co_spawn(
      service_->executors().io,
      [body = *body, service = service_, args = std::move(*parsed), answer]() -> asio::awaitable<void> {
        answer(co_await body(service, args));
      },
      asio::detached);
}

asio::awaitable<void> Dispatcher::close() { co_return; }

void add_confirm_quit(Dispatcher& dispatcher, std::shared_ptr<std::atomic<bool>> quit_confirmed,
                      std::function<void()> request_exit) {
  dispatcher.add_sync("confirm_quit", [quit_confirmed = std::move(quit_confirmed),
                                       request_exit = std::move(request_exit)](const json::Value&) {
    // `exchange` returns the old value, so only the call that sets the flag requests the exit; a
    // repeated confirmation still gets a success answer.
    if (!quit_confirmed->exchange(true)) request_exit();
    return commands::CommandResult(commands::CommandValue());
  });
}

asio::awaitable<void> start_event_forwarding(std::shared_ptr<AppService> service, EventPoster post) {
  co_await event_bridge::run_event_bridge(std::move(service), std::make_shared<PostingSink>(std::move(post)));
}

QuitGuard::QuitGuard(std::shared_ptr<std::atomic<bool>> quit_confirmed, Hooks hooks)
    : quit_confirmed_(std::move(quit_confirmed)), hooks_(std::move(hooks)) {}

QuitGuard::Hooks QuitGuard::service_hooks(std::shared_ptr<AppService> service,
                                          std::function<void(std::uint32_t)> emit_quit_confirm_needed,
                                          std::function<void()> exit_event_loop) {
  Hooks hooks;
  hooks.runtime = service->executors().io;
  // Each service hook holds a shared pointer, so the service lives at least as long as the hooks.
  hooks.count_active_transfers = [service] { return commands::active_transfer_count(*service); };
  hooks.announce_shutdown = [service] { return service->announce_shutdown(); };
  hooks.settle_stale_transfers = [service]() -> tl::expected<void, std::string> {
    if (auto settled = service->fix_stale_transfers(); !settled) return tl::unexpected(settled.error().display());
    return {};
  };
  hooks.emit_quit_confirm_needed = std::move(emit_quit_confirm_needed);
  hooks.exit_event_loop = std::move(exit_event_loop);
  return hooks;
}

// True means the exit is under way, false that the user must be asked. With two active transfers
// and no confirmation it emits 2 and returns false; after a confirmation the count is skipped.
bool QuitGuard::request_exit() {
  if (exiting_) return true;
  if (quit_confirmed_->load()) {
    if (auto settled = hooks_.settle_stale_transfers(); !settled) {
      // A failed settling is only logged; a confirmed exit goes on regardless.
      logger()->warn("fix_stale_transfers during confirmed exit: {}", settled.error());
    }
  } else {
    const std::uint32_t count = block_on(hooks_.runtime, hooks_.count_active_transfers());
    if (count > 0) {
      logger()->info("Quit blocked: {} active transfer(s) — emitting quit-confirm-needed", count);
      hooks_.emit_quit_confirm_needed(count);
      return false;
    }
  }
  block_on(hooks_.runtime, hooks_.announce_shutdown());
  // Set only once the announcement has finished, so if that throws, a later request can try again.
  exiting_ = true;
  hooks_.exit_event_loop();
  return true;
}

bool QuitGuard::confirm_and_exit() {
  // False here means the quit was confirmed earlier, and whoever set the flag has the exit to
  // request.
  if (quit_confirmed_->exchange(true)) return false;
  return request_exit();
}

}  // namespace varrowick::desktop::interim

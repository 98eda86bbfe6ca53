#include "desktop/commands/log_commands.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/log_text.hpp"

namespace varrowick::desktop {

namespace {

namespace asio = boost::asio;

const std::shared_ptr<spdlog::logger>& frontend_logger() {
  static const auto instance = log::get("frontend");
  return instance;
}

const std::shared_ptr<spdlog::logger>& commands_logger() {
  static const auto instance = log::get("varrowick_desktop_lib::commands");
  return instance;
}

// Compact JSON already escapes quotes, backslashes and C0 controls inside
// strings; DEL and the C1 controls (U+0080 to U+009F) it writes raw.
std::string escape_raw_controls(const std::string& json_text) {
  std::string out;
  out.reserve(json_text.size());
  for (std::size_t i = 0; i < json_text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(json_text[i]);
    if (byte == 0x7F) {
      out += "\\u{7f}";
    } else if (byte == 0xC2 && i + 1 < json_text.size() && static_cast<unsigned char>(json_text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(json_text[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{{{:02x}}}", static_cast<unsigned char>(json_text[++i]));
    } else {
      out += json_text[i];
    }
  }
  return out;
}

}  // namespace

std::string log_diag_line(std::string_view tag, std::string_view payload) {
  return fmt::format("[{}] {}", log::escape(tag), log::escape(payload));
}

std::string ui_log_line(std::string_view tag, const json::Value& payload) {
  // Text from parsed JSON is valid UTF-8; replace, never throw, regardless.
  const std::string compact = payload.dump(-1, ' ', false, json::Value::error_handler_t::replace);
  return fmt::format("[ui:{}] {}", log::escape(tag), escape_raw_controls(compact));
}

void add_log_commands(Dispatcher& dispatcher) {
  dispatcher.add_sync("log_diag", {{"tag", Param::Kind::Text}, {"payload", Param::Kind::Text}},
                      [](const json::Value& args) -> commands::CommandResult {
                        frontend_logger()->info("{}", log_diag_line(args.at("tag").get<std::string>(),
                                                                    args.at("payload").get<std::string>()));
                        return commands::CommandValue();
                      });
  dispatcher.add_async("ui_log", {{"tag", Param::Kind::Text}},
                       [](std::shared_ptr<AppService>, json::Value args) -> asio::awaitable<commands::CommandResult> {
                         auto parsed = commands::Args::of(args, "ui_log");
                         if (!parsed) co_return tl::unexpected(std::move(parsed).error());
                         // Any JSON value, null included; only a missing key is refused.
                         if (!args.contains("payload")) {
                           auto missing = parsed->value("payload");
                           co_return tl::unexpected(std::move(missing).error());
                         }
                         commands_logger()->info("{}",
                                                 ui_log_line(args.at("tag").get<std::string>(), args.at("payload")));
                         co_return commands::CommandValue();
                       });
}

}  // namespace varrowick::desktop

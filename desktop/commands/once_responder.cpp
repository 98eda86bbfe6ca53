#include "desktop/commands/once_responder.hpp"

#include <exception>

#include <fmt/format.h>

#include "core/log.hpp"

namespace varrowick::desktop {

OnceResponder::~OnceResponder() {
  if (!claim()) return;
  try {
    answer_error(respond_, fmt::format("command \"{}\" ended without an answer", name_));
  } catch (const std::exception& e) {
    log::get("varrowick_desktop_lib")->warn("an answer could not be sent: {}", e.what());
  }
}

void OnceResponder::send(bool ok, std::string json) {
  if (claim()) respond_(ok, std::move(json));
}

void OnceResponder::send(const commands::CommandResult& result) {
  if (claim()) answer(respond_, result);
}

void OnceResponder::fail_unexpectedly() {
  if (claim()) answer_error(respond_, fmt::format("command \"{}\" failed unexpectedly", name_));
}

}  // namespace varrowick::desktop

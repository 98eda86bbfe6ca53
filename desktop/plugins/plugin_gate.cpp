#include "desktop/plugins/plugin_gate.hpp"

#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/log_text.hpp"
#include "desktop/commands/once_responder.hpp"

namespace varrowick::desktop {

std::string not_allowed_text(std::string_view full_name) {
  return fmt::format("Command {} not allowed by ACL", full_name);
}

void PluginGate::add(std::string full_name, PluginFn op) { ops_.insert_or_assign(std::move(full_name), std::move(op)); }

bool PluginGate::allows(std::string_view full_name) const { return ops_.find(full_name) != ops_.end(); }

std::vector<std::string> PluginGate::names() const {
  std::vector<std::string> out;
  out.reserve(ops_.size());
  for (const auto& entry : ops_) out.push_back(entry.first);
  return out;
}

void PluginGate::call(std::string_view full_name, const json::Value& args, Responder respond) const {
  const auto it = ops_.find(full_name);
  if (it == ops_.end()) {
    answer_error(respond, not_allowed_text(full_name));
    return;
  }
  auto once = std::make_shared<OnceResponder>(std::move(respond), std::string(full_name));
  try {
    it->second(args, [once](bool ok, std::string json) { once->send(ok, std::move(json)); });
  } catch (const std::exception& e) {
    log::get("varrowick_desktop_lib")->error("plug-in operation {} threw: {}", log::escape(full_name), e.what());
    once->fail_unexpectedly();
  }
}

}  // namespace varrowick::desktop

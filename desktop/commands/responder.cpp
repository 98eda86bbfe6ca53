#include "desktop/commands/responder.hpp"

#include "core/json.hpp"

namespace varrowick::desktop {

std::string to_json_text(const commands::CommandValue& value) {
  return value.dump(-1, ' ', false, commands::CommandValue::error_handler_t::replace);
}

std::string error_json(std::string_view text) {
  std::string out;
  json::append_string(out, text);
  return out;
}

void answer(const Responder& respond, const commands::CommandResult& result) {
  if (result) {
    respond(true, to_json_text(*result));
  } else {
    respond(false, error_json(result.error()));
  }
}

void answer_error(const Responder& respond, std::string_view text) { respond(false, error_json(text)); }

}  // namespace varrowick::desktop

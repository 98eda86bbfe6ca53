// Offers refused as they arrive (see refusal.hpp), and the receiver's part
// in them: the row, the page and the peer.

#include "service/receive/refusal.hpp"

#include <fmt/format.h>

#include "core/async/blocking.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/session/control_action.hpp"
#include "core/storage.hpp"
#include "service/event_bridge/incoming.hpp"
#include "service/receive/receiver.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"

namespace varrowick {

namespace {

auto logger() { return log::get("varrowick_service::api"); }

constexpr const char* REFUSED_MARKER_KEY = "__refused__";

api::OfferRefusal name_refusal(const VarrowickError& error) {
  const auto* failed = error.as<error::FileWriteFailed>();
  return {std::string(api::NAME_REFUSED_CODE), failed ? failed->message : error.display()};
}

const std::string* text_field(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace

namespace api {

VarrowickError refusal_error(const OfferRefusal& refusal) {
  return VarrowickError(error::FileWriteFailed{fmt::format("offer refused: {}", refusal.reason)});
}

bool is_offer_refusal_code(std::string_view code) {
  return code == NAME_REFUSED_CODE || code == MANIFEST_TOO_LARGE_CODE;
}

std::optional<OfferRefusal> offer_name_refusal(const json::Value& payload, storage::NameRules rules) {
  if (!payload.is_object()) return std::nullopt;
  const auto folder = payload.find("is_folder");
  if (folder != payload.end() && folder->is_boolean() && folder->get<bool>()) {
    const std::string* name = text_field(payload, "folder_name");
    if (!name) return std::nullopt;
    if (auto valid = storage::validate_file_name(*name, rules); !valid) return name_refusal(valid.error());
    return std::nullopt;
  }
  const std::string* name = text_field(payload, "file_name");
  if (!name) return std::nullopt;
  if (auto valid = storage::validate_relative_path(*name, rules); !valid) return name_refusal(valid.error());
  return std::nullopt;
}

void defuse_offer_names(json::Value& payload) {
  if (!payload.is_object()) return;
  for (const char* key : {"file_name", "folder_name"}) {
    const auto name = payload.find(key);
    if (name != payload.end() && name->is_string()) *name = log::escape(name->get_ref<const std::string&>());
  }
}

std::optional<OfferRefusal> manifest_refusal(const json::Value& manifest, storage::NameRules rules) {
  if (!manifest.is_object()) return std::nullopt;
  std::size_t entries = 0;
  for (const char* key : {"files", "empty_dirs"}) {
    if (const auto list = manifest.find(key); list != manifest.end() && list->is_array()) entries += list->size();
  }
  if (entries > FOLDER_MANIFEST_MAX_ENTRIES) {
    return OfferRefusal{
        std::string(MANIFEST_TOO_LARGE_CODE),
        fmt::format("folder manifest lists {} entries, more than {}", entries, FOLDER_MANIFEST_MAX_ENTRIES)};
  }
  if (!event_bridge::stored_manifest_form(manifest)) {
    return OfferRefusal{std::string(MANIFEST_TOO_LARGE_CODE),
                        fmt::format("folder manifest is larger than {} bytes", FOLDER_MANIFEST_MAX_BYTES)};
  }
  if (const auto files = manifest.find("files"); files != manifest.end() && files->is_array()) {
    for (const auto& entry : *files) {
      if (!entry.is_object()) continue;
      const std::string* path = text_field(entry, "path");
      if (!path) continue;
      if (auto valid = storage::validate_relative_path(*path, rules); !valid) return name_refusal(valid.error());
    }
  }
  if (const auto dirs = manifest.find("empty_dirs"); dirs != manifest.end() && dirs->is_array()) {
    for (const auto& entry : *dirs) {
      if (!entry.is_string()) continue;
      if (auto valid = storage::validate_relative_path(entry.get_ref<const std::string&>(), rules); !valid) {
        return name_refusal(valid.error());
      }
    }
  }
  return std::nullopt;
}

json::Value refused_manifest_marker(const OfferRefusal& refusal) {
  return {{REFUSED_MARKER_KEY, {{"code", refusal.code}, {"reason", refusal.reason}}}};
}

std::optional<OfferRefusal> read_refused_manifest_marker(const json::Value& held) {
  if (!held.is_object()) return std::nullopt;
  const auto marker = held.find(REFUSED_MARKER_KEY);
  if (marker == held.end() || !marker->is_object()) return std::nullopt;
  const std::string* code = text_field(*marker, "code");
  const std::string* reason = text_field(*marker, "reason");
  if (!code || !reason || !is_offer_refusal_code(*code)) return std::nullopt;
  return OfferRefusal{*code, *reason};
}

}  // namespace api

boost::asio::awaitable<void> Receiver::refuse_offer(std::string session_id, std::string task_id,
                                                    api::OfferRefusal refusal, bool tell_peer) {
  logger()->warn("Refusing offer task_id={}: {} ({})", log::escape(task_id), refusal.code, log::escape(refusal.reason));
  co_await async::run_blocking(parts_.executors.blocking, [&] {
    auto row = parts_.db->find_incoming_file_by_task_id(session_id, task_id);
    if (!row || !*row) return;
    TransferRegistry::update_status_with_error_and_emit(
        *parts_.db, parts_.events,
        {.message_id = (*row)->id, .session_id = session_id, .status = MessageStatus::Failed},
        {.code = refusal.code, .reason = refusal.reason});
  });
  // An acceptance waiting for this folder's manifest learns of the refusal
  // now rather than at the end of its wait.
  manifest_arrivals_->stored(task_id);
  if (!tell_peer) co_return;
  json::Value extra = {{"code", refusal.code}, {"reason", refusal.reason}};
  auto sent = co_await parts_.sessions->send_system_message(session_id, wire_text(ControlAction::FileError), task_id,
                                                            std::move(extra));
  if (!sent) {
    logger()->warn("Refusal of offer task_id={} not sent to the peer: {}", log::escape(task_id),
                   sent.error().display());
  }
}

std::optional<api::OfferRefusal> Receiver::volume_name_refusal(std::string_view session_id, std::string_view task_id,
                                                               storage::NameRules rules) const {
  if (rules == storage::NameRules::Posix) return std::nullopt;  // the rules every offer was checked by
  auto row = parts_.db->find_incoming_file_by_task_id(session_id, task_id);
  if (!row || !*row) return std::nullopt;
  auto payload = json::parse_strict((*row)->payload_json);
  if (!payload || !payload->is_object()) return std::nullopt;
  if (auto refused = api::offer_name_refusal(*payload, rules)) return refused;
  const auto folder = payload->find("is_folder");
  if (folder == payload->end() || !folder->is_boolean() || !folder->get<bool>()) return std::nullopt;
  auto manifest = parts_.db->get_folder_manifest(std::string(task_id));
  if (!manifest || !*manifest) return std::nullopt;
  return api::manifest_refusal(**manifest, rules);
}

boost::asio::awaitable<std::optional<api::OfferRefusal>> Receiver::offer_refusal_of(std::string session_id,
                                                                                    std::string task_id) const {
  co_return co_await async::run_blocking(parts_.executors.blocking, [&]() -> std::optional<api::OfferRefusal> {
    auto row = parts_.db->find_incoming_file_by_task_id(session_id, task_id);
    if (!row || !*row) return std::nullopt;
    auto payload = json::parse_strict((*row)->payload_json);
    if (!payload || !payload->is_object()) return std::nullopt;
    if (auto refused = api::offer_name_refusal(*payload)) return refused;
    if ((*row)->status != MessageStatus::Failed) return std::nullopt;
    const auto error = payload->find("error_reason");
    if (error == payload->end() || !error->is_object()) return std::nullopt;
    const std::string* code = text_field(*error, "code");
    if (!code || !api::is_offer_refusal_code(*code)) return std::nullopt;
    const std::string* message = text_field(*error, "message");
    return api::OfferRefusal{*code, message ? *message : *code};
  });
}

}  // namespace varrowick

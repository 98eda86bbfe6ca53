/*
 * Cuts a peer's message payloads down to what may be stored and shown, decides whether an offered
 * file gets a new card or refreshes an old one, and attaches folder lists to their offers. The
 * payload helpers work on a parsed value or on text, and the text ones hand back their input when
 * it does not parse as an object. A manifest goes through apply_folder_manifest; when that answers
 * NotStored it can wait in PendingManifests, and the offer's arrival takes it out for another try.
 * PendingManifests and UnsavedMessages each keep a running byte total beside their entries,
 * changed under the same lock, and drop the oldest entries to stay within their caps.
 */
#include "service/event_bridge/incoming.hpp"

#include <algorithm>
#include <array>

#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/uuid.hpp"
#include "service/receive/refusal.hpp"
#include "service/receive/task.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"

namespace varrowick::event_bridge {

namespace {

auto incoming_logger() { return log::get("varrowick_service::event_bridge"); }

// A key that this device starts writing into offer rows needs an entry here, or a peer could
// supply it. Two of them steer code below: detect_and_apply_file_retry reads RECV_ACCEPTED_KEY
// back as this device's own acceptance, and apply_folder_manifest sets "manifest_ready".
constexpr std::array<std::string_view, 10> RECEIVER_OWNED_KEYS = {
    "saved_path",   "saved_name",     "source_path",  "thumbnail_path", "pending_thumbnail_path",
    "error_reason", "finished_at_ms", "folder_stats", "manifest_ready", RECV_ACCEPTED_KEY,
};

// A peer's request that this device accept an offer without asking.
constexpr const char* AUTO_ACCEPT_KEY = "auto_accept";

// The first `limit` code points of valid UTF-8 text.
std::string first_chars(const std::string& text, std::size_t limit) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a code point, so only the others are counted. The cut
    // falls on the first byte of the code point after the limit, never inside one: "aéb" with
    // limit 2 stops at byte 3 and gives "aé", three bytes long.
    if ((byte & 0xC0U) != 0x80U) {
      if (chars == limit) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

// The result points into `object`, so it is valid only while that value lives and is not changed.
// A missing key and a value of another type both give null.
const json::Value* string_field(const json::Value& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? &*it : nullptr;
}

// Whether `value` has the type that the readers of the kept offer key `key`
// take.
bool of_its_type(std::string_view key, const json::Value& value) {
  if (key == "file_name" || key == "folder_name" || key == "task_id") return value.is_string();
  if (key == "file_size") return value.is_number();
  if (key == "file_count") {
    // The library keeps signed and unsigned integers apart, so a non-negative signed one is let
    // through as well: 3 passes, while -1 and 2.0 do not.
    return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
  }
  if (key == "is_folder" || key == "auto_accept") return value.is_boolean();
  // A key not named above is refused, so adding one to OFFER_KEPT_KEYS has no effect until its
  // type is given here too.
  return false;
}

}  // namespace

std::string extract_incoming_preview(std::string_view msg_type, const json::Value& payload) {
  if (msg_type == "text") {
    const json::Value* text = string_field(payload, "text");
    // A text message without a string "text" gets an empty preview, not the "[message]" of unknown
    // types.
    return text ? first_chars(text->get_ref<const std::string&>(), PREVIEW_MAX_CHARS) : std::string();
  }
  if (msg_type == "file") {
    const json::Value* name = string_field(payload, "file_name");
    return "[" + (name ? name->get<std::string>() : std::string("file")) + "]";
  }
  return "[message]";
}

std::string slim_folder_payload_for_emit(std::string_view msg_type, std::string payload_text) {
  if (msg_type != "file") return payload_text;
  auto parsed = json::parse_strict(payload_text);
  if (!parsed || !parsed->is_object()) return payload_text;
  json::Value& value = *parsed;
  auto folder = value.find("is_folder");
  if (folder == value.end() || !folder->is_boolean() || !folder->get<bool>()) return payload_text;
  auto files = value.find("files");
  // The count has to be taken before "files" is erased below. A count already in the payload wins;
  // without one, a list of three files gives 3.
  if (!value.contains("file_count") && files != value.end() && files->is_array()) {
    value["file_count"] = files->size();
  }
  value.erase("files");
  value.erase("empty_dirs");
  return json::dump(value);
}

void strip_receiver_owned_keys(json::Value& payload) {
  if (!payload.is_object()) return;
  for (std::string_view key : RECEIVER_OWNED_KEYS) payload.erase(std::string(key));
  // The page reads this mark as "this device could not store the message", so a peer must not be
  // able to set it.
  payload.erase(std::string(NOT_SAVED_KEY));
}

void keep_offer_keys(json::Value& payload) {
  json::Value kept = json::Value::object();
  if (payload.is_object()) {
    for (const std::string_view key : OFFER_KEPT_KEYS) {
      const auto found = payload.find(std::string(key));
      if (found != payload.end() && of_its_type(key, *found)) kept[std::string(key)] = std::move(*found);
    }
  }
  // The kept values were moved out of the old payload, which is replaced as a whole. Keys meant
  // only for the intake must therefore be read before this call.
  payload = std::move(kept);
}

std::string with_not_saved_mark(const std::string& payload_text) {
  auto parsed = json::parse_strict(payload_text);
  if (!parsed || !parsed->is_object()) return payload_text;
  (*parsed)[std::string(NOT_SAVED_KEY)] = true;
  return json::dump(*parsed);
}

std::vector<std::string> UnsavedMessages::hold(Entry entry) {
  std::vector<std::string> given_up;
  const std::size_t bytes = bytes_of(entry);
  std::lock_guard lock(mutex_);
  // The same message again (the peer sent it once more) replaces its entry.
  if (const auto same =
          std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.row.id == entry.row.id; });
      same != entries_.end()) {
    // The old copy leaves first, so its bytes do not count against the new one. The new entry
    // joins at the back and loses the old one's place in the order.
    bytes_ -= bytes_of(*same);
    entries_.erase(same);
  }
  // Checked before making room: an entry too big for an empty store would otherwise push out the
  // others for nothing.
  if (bytes > BYTES_CAP) {
    given_up.push_back(std::move(entry.row.id));
    return given_up;
  }
  // The loop ends at the latest with an empty store, where the entry is known to fit. With 15 MiB
  // held and 2 MiB coming, the oldest go until at most 14 MiB remain.
  while (!entries_.empty() && (entries_.size() >= CAP || bytes_ + bytes > BYTES_CAP)) {
    bytes_ -= bytes_of(entries_.front());
    given_up.push_back(std::move(entries_.front().row.id));
    entries_.pop_front();
  }
  bytes_ += bytes;
  entries_.push_back(std::move(entry));
  return given_up;
}

std::optional<UnsavedMessages::Entry> UnsavedMessages::oldest() const {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  // The entry stays held while the caller tries to store its copy, so a failed attempt loses
  // nothing; release() removes it afterwards.
  return entries_.front();
}

void UnsavedMessages::release(std::string_view message_id) {
  std::lock_guard lock(mutex_);
  const auto found =
      std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.row.id == message_id; });
  // The entry may have been given up by hold() since the caller copied it, so a missing id is no
  // error.
  if (found == entries_.end()) return;
  bytes_ -= bytes_of(*found);
  entries_.erase(found);
}

std::size_t UnsavedMessages::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

bool is_valid_message_id(std::string_view id) {
  constexpr std::string_view prefix = "msg_";
  // Four characters of prefix and 36 of hyphenated UUID make exactly 40.
  return id.size() == prefix.size() + 36 && id.starts_with(prefix) && Uuid::parse(id.substr(prefix.size()));
}

std::string without_auto_accept(std::string payload_text) {
  auto parsed = json::parse_strict(payload_text);
  if (!parsed || !parsed->is_object() || !parsed->contains(AUTO_ACCEPT_KEY)) return payload_text;
  parsed->erase(AUTO_ACCEPT_KEY);
  return json::dump(*parsed);
}

FileRetryOutcome detect_and_apply_file_retry(const Database& db, std::string_view msg_type, std::string_view session_id,
                                             const json::Value& payload, std::string_view message_id,
                                             std::string& payload_text) {
  const bool asks_auto_accept = payload.is_object() && payload.contains(AUTO_ACCEPT_KEY);
  // The shared way out for everything that becomes a new card: the envelope's id is kept and the
  // peer's "auto_accept" is taken out of the text. A failed lookup ends here too, so the offer is
  // still shown.
  const auto fresh = [&] {
    if (asks_auto_accept) payload_text = without_auto_accept(std::move(payload_text));
    return FileRetryOutcome{FileRetryOutcome::Kind::NewMessage, std::string(message_id), false};
  };
  const json::Value* task = msg_type == "file" ? string_field(payload, "task_id") : nullptr;
  if (!task) return fresh();
  const std::string& task_id = task->get_ref<const std::string&>();
  auto row = db.find_incoming_file_by_task_id(session_id, task_id);
  if (!row || !*row) return fresh();
  const MessageRecord& existing = **row;
  if (!reset_by_re_offer(existing.status)) {
    incoming_logger()->info("re-offer of task {} leaves message {} ({}) as it is; storing a new card",
                            log::escape(task_id), log::escape(existing.id), existing.status);
    return fresh();
  }
  // Read from the old payload before the store below overwrites it. The mark alone is not enough,
  // the row's status must also allow resuming without asking; an old payload that does not parse
  // counts as not accepted.
  bool accepted = false;
  if (auto old = json::parse_strict(existing.payload_json); old && old->is_object()) {
    auto mark = old->find(std::string(RECV_ACCEPTED_KEY));
    accepted = mark != old->end() && mark->is_boolean() && mark->get<bool>() && resumes_without_asking(existing.status);
  }
  if (asks_auto_accept && !accepted) payload_text = without_auto_accept(std::move(payload_text));
  const auto guard = api::lock_message_payload(existing.id);
  if (auto stored = TransferRegistry::store_status_and_payload_without_event(db, existing.id, MessageStatus::Received,
                                                                             payload_text);
      !stored) {
    incoming_logger()->error("Failed to refresh retry file message: {}", stored.error().display());
    // The row was not refreshed, so its acceptance must not carry over: fresh() removes an
    // "auto_accept" that was left in for it.
    return fresh();
  }
  incoming_logger()->info(
      "Refreshed existing file message {} for retry of task {} (re-using row id for emit to avoid duplicate card on "
      "receiver)",
      log::escape(existing.id), log::escape(task_id));
  return {FileRetryOutcome::Kind::ReusedRow, existing.id, accepted};
}

// --- pending manifests -----------------------------------------------------------------------------

void PendingManifests::prune_locked(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // An entry exactly 30 s old is already dropped. The time comes from the caller, which lets a
    // test choose it.
    if (now - it->second.arrived_at >= TTL) {
      bytes_ -= it->second.bytes;
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

bool PendingManifests::stash(std::string task_id, std::string session_id, json::Value manifest, Clock::time_point now) {
  // Built before the lock is taken, as serialising a long list takes time. Its length is what the
  // byte cap counts, though the parsed value is what is held.
  auto form = api::stored_manifest_form(manifest);
  if (!form) return false;
  const std::size_t bytes = form->size();
  std::lock_guard lock(mutex_);
  prune_locked(now);
  Key key{std::move(task_id), std::move(session_id)};
  // Removing the earlier manifest first means that a repeat for the same task and session does not
  // push out another entry when the store is full.
  if (auto held = entries_.find(key); held != entries_.end()) {
    bytes_ -= held->second.bytes;
    entries_.erase(held);
  }
  while (!entries_.empty() && (entries_.size() >= CAP || bytes_ + bytes > BYTES_CAP)) {
    // The map is ordered by key, not by age, so the oldest is found by a scan, over at most 32
    // entries.
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.arrived_at < b.second.arrived_at;
    });
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - oldest->second.arrived_at);
    // The age can come out negative: callers read the clock before waiting for the lock, so
    // another thread may have stashed with a later time. It is logged as 0 then.
    incoming_logger()->warn("pending_manifests cap reached ({}); evicting oldest task_id={} (age={}ms)", CAP,
                            log::escape(oldest->first.first), std::max<std::int64_t>(age.count(), 0));
    bytes_ -= oldest->second.bytes;
    entries_.erase(oldest);
  }
  bytes_ += bytes;
  entries_.insert_or_assign(std::move(key), Entry{std::move(manifest), bytes, now});
  return true;
}

std::optional<json::Value> PendingManifests::take(std::string_view task_id, std::string_view session_id,
                                                  Clock::time_point now) {
  std::lock_guard lock(mutex_);
  // Pruning before the lookup keeps an expired manifest from being handed out, even when nothing
  // was stashed since it expired.
  prune_locked(now);
  auto it = entries_.find(Key{std::string(task_id), std::string(session_id)});
  if (it == entries_.end()) return std::nullopt;
  json::Value manifest = std::move(it->second.manifest);
  bytes_ -= it->second.bytes;
  entries_.erase(it);
  return manifest;
}

std::size_t PendingManifests::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

PendingManifests& pending_manifests() {
  // Created at the first call; the language makes that initialisation happen once even when
  // threads race for it.
  static PendingManifests store;
  return store;
}

bool stash_pending_manifest(std::string task_id, std::string session_id, json::Value manifest) {
  return pending_manifests().stash(std::move(task_id), std::move(session_id), std::move(manifest),
                                   PendingManifests::Clock::now());
}

std::optional<json::Value> take_pending_manifest(std::string_view task_id, std::string_view session_id) {
  return pending_manifests().take(task_id, session_id, PendingManifests::Clock::now());
}

// --- applying a manifest ---------------------------------------------------------------------------

ManifestApplied apply_folder_manifest(const Database& db, EventSinkDyn& sink, std::string_view session_id,
                                      std::string_view task_id, const json::Value& manifest) {
  // Starts as NotStored, so the early returns below report that unless they set another kind.
  ManifestApplied applied;
  // The offer row first: a manifest is written into the history only for an
  // offer this conversation holds.
  auto row = db.find_incoming_file_by_task_id(session_id, task_id);
  if (!row) {
    incoming_logger()->error("find_incoming_file_by_task_id failed: {}", row.error().display());
    return applied;
  }
  if (!*row) return applied;
  const MessageRecord& offer = **row;
  auto offered = json::parse_strict(offer.payload_json);
  const bool is_folder = offered && offered->is_object() && offered->value("is_folder", false) == true;
  if (!is_folder) {
    incoming_logger()->warn("folder_manifest for task={} not stored: its offer is no folder", log::escape(task_id));
    return applied;
  }
  auto form = api::stored_manifest_form(manifest);
  if (!form) return applied;
  if (waits_for_answer(offer.status)) {
    // Unanswered: held beside the history until the folder is accepted.
    auto held = db.hold_folder_manifest(task_id, session_id, *form);
    if (!held) {
      incoming_logger()->error("Failed to hold folder manifest for task={}: {}", log::escape(task_id),
                               held.error().display());
      return applied;
    }
    // Taken over before the room check, so the caller learns of displaced folders with NoRoom as
    // well.
    applied.displaced = std::move(held->displaced);
    if (!held->held) {
      applied.kind = ManifestApplied::Kind::NoRoom;
      return applied;
    }
    // An acceptance given while it was being held found nothing to store:
    // the folder takes it now.
    auto now = db.find_incoming_file_by_task_id(session_id, task_id);
    // The status is read again because the first read may be out of date: the row is read as
    // unanswered, the user accepts and no manifest is found, then the manifest is held. Without
    // this second look it would stay held with nobody coming for it.
    if (now && *now && !waits_for_answer((*now)->status)) {
      if (auto promoted = db.promote_held_folder_manifest(task_id, session_id); !promoted) {
        incoming_logger()->error("Failed to store folder manifest for task={}: {}", log::escape(task_id),
                                 promoted.error().display());
      }
    }
  } else if (auto stored = db.store_folder_manifest(task_id, session_id, *form); !stored) {
    incoming_logger()->error("Failed to store folder manifest for task={}: {}", log::escape(task_id),
                             stored.error().display());
    return applied;
  }
  std::string text = offer.payload_json;
  // The mark is set only after the manifest was stored or held, so whoever sees "manifest_ready"
  // can expect to find the list. The callback also copies the changed payload into `text`, so that
  // the event below shows the row as it now stands.
  auto refreshed = api::modify_message_payload(db, offer.id, [&text](nlohmann::json& payload) {
    payload["manifest_ready"] = true;
    text = json::dump(payload);
  });
  if (!refreshed) {
    incoming_logger()->error("Failed to refresh message payload after folder_manifest: {}",
                             refreshed.error().display());
  }
  sink.emit_message_updated(MessageUpdatedPayload{offer.id, std::string(session_id), offer.status, text});
  incoming_logger()->info("folder_manifest applied: task={} message_id={}", log::escape(task_id),
                          log::escape(offer.id));
  applied.kind = ManifestApplied::Kind::Applied;
  return applied;
}

}  // namespace varrowick::event_bridge

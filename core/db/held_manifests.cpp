/*
 * Keeps folder manifests in a directory, one file each, until they are taken over, dropped or
 * pushed out. A file is one header line of JSON naming task and session, followed by the stored
 * text as given. An index in memory, keyed by task id, carries sizes and ages; it is built from
 * the headers on first use and afterwards changed together with the files. Public methods take the
 * mutex and load the index before they touch it, and the `_locked` helpers rely on both. New
 * manifests must fit a bound per session and one in total, and the caller's callback decides which
 * old ones may go to make room.
 */
#include "core/db/held_manifests.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/db/db_log.hpp"
#include "core/log_text.hpp"
#include "core/uuid.hpp"

namespace varrowick::db {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".held";
// A header is two ids of at most MAX_TASK_ID_BYTES and their JSON around
// them; a longer first line is no header of ours.
constexpr std::size_t kHeaderMax = 1'024;

// The dump escapes line breaks inside the ids, so the first newline of a file is the end of the
// header. `read_header` and `read_locked` both depend on that.
std::string header_of(const HeldManifestKey& key) {
  return nlohmann::json{{"task_id", key.task_id}, {"session_id", key.session_id}}.dump() + "\n";
}

// Reads byte by byte up to the first newline, so loading the index does not pull whole manifests
// into memory.
std::optional<HeldManifestKey> read_header(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string line;
  char c = 0;
  while (line.size() <= kHeaderMax && in.get(c) && c != '\n') line.push_back(c);
  // `c` still holds the last byte read. It is no newline when the file is empty, ends early or
  // runs past the limit: a header of 1,024 bytes passes, one of 1,025 does not.
  if (c != '\n') return std::nullopt;
  const auto header = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!header.is_object()) return std::nullopt;
  const auto task = header.find("task_id");
  const auto session = header.find("session_id");
  if (task == header.end() || !task->is_string() || session == header.end() || !session->is_string()) {
    return std::nullopt;
  }
  return HeldManifestKey{task->get<std::string>(), session->get<std::string>()};
}

}  // namespace

HeldManifests::HeldManifests(fs::path dir, HeldManifestBounds bounds) : dir_(std::move(dir)), bounds_(bounds) {}

void HeldManifests::load_locked() {
  if (loaded_) return;
  // Set before the scan, so a missing directory is looked for only once. Nothing is lost by that,
  // since `hold` enters each new file in the index itself.
  loaded_ = true;
  std::error_code ec;
  if (!fs::is_directory(dir_, ec)) return;
  struct Found {
    HeldManifestKey key;
    fs::path file;
    std::uint64_t bytes;
    fs::file_time_type written;
  };
  std::vector<Found> found;
  for (auto it = fs::directory_iterator(dir_, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& file = it->path();
    if (!it->is_regular_file(ec)) continue;
    if (file.extension() == ".tmp") {
      fs::remove(file, ec);
      continue;
    }
    if (file.extension() != kSuffix) continue;
    auto key = read_header(file);
    const auto bytes = fs::file_size(file, ec);
    const auto written = fs::last_write_time(file, ec);
    if (!key || ec) {
      db_logger()->warn("held manifest {} unreadable; removed", log::escape(file.string()));
      fs::remove(file, ec);
      continue;
    }
    found.push_back({std::move(*key), file, bytes, written});
  }
  // Sorted oldest first, so the order numbers given below repeat the age of the files. Without
  // this, the choice of the oldest manifest in `hold` would follow the directory's listing after a
  // restart.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) { return a.written < b.written; });
  for (Found& each : found) {
    // Two files of one task: the later one is what the task holds.
    if (auto older = entries_.find(each.key.task_id); older != entries_.end()) remove_locked(older);
    // The size of the whole file, header included; `hold` counts in the same way, so the total is
    // the same before and after a restart.
    total_bytes_ += each.bytes;
    entries_.emplace(std::move(each.key.task_id),
                     Entry{std::move(each.key.session_id), each.file, each.bytes, next_order_++});
  }
}

// The entry leaves the index and the total even if its file cannot be removed; such a file is
// found again by the next load. Only iterators to this entry become invalid.
void HeldManifests::remove_locked(std::map<std::string, Entry, std::less<>>::iterator entry) {
  std::error_code ec;
  fs::remove(entry->second.file, ec);
  if (ec) db_logger()->warn("held manifest {} not removed: {}", log::escape(entry->second.file.string()), ec.message());
  total_bytes_ -= entry->second.bytes;
  entries_.erase(entry);
}

HeldManifests::Totals HeldManifests::totals_of_locked(std::string_view session_id) const {
  Totals totals;
  for (const auto& [task, entry] : entries_) {
    if (entry.session_id != session_id) continue;
    totals.bytes += entry.bytes;
    ++totals.count;
  }
  return totals;
}

void HeldManifests::sweep_locked(const LetGo& let_go,
                                 const std::function<bool(const std::string&, const Entry&)>& pick) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Taken before the removal, which ends `it`.
    auto next = std::next(it);
    if (pick(it->first, it->second)) {
      const HeldManifestKey key{it->first, it->second.session_id};
      const fs::path& file = it->second.file;
      // The file is read only if the callback asks for it, so a decision made from the key alone
      // costs no disk access. `file` refers into the entry, which is why the removal comes after
      // the callback has returned.
      if (let_go(key, [this, &file] { return read_locked(file); })) remove_locked(it);
    }
    it = next;
  }
}

// Returns exactly the text that was given to `hold`, with the header cut off. None stands for a
// file that cannot be opened or has no header line.
std::optional<std::string> HeldManifests::read_locked(const fs::path& file) const {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto end_of_header = content.find('\n');
  if (end_of_header == std::string::npos) return std::nullopt;
  content.erase(0, end_of_header + 1);
  return content;
}

// A refusal for lack of room is a normal outcome with `held` unset; errors are left for the
// directory and the file. The order matters: first the task's own old manifest, then the session's
// bound, then the total, and the write last.
Result<HoldOutcome> HeldManifests::hold(const HeldManifestKey& key, std::string_view stored, const LetGo& let_go) {
  std::lock_guard lock(mutex_);
  load_locked();
  const std::string header = header_of(key);
  const std::uint64_t bytes = header.size() + stored.size();
  // What the task held goes first: a manifest sent again replaces its own.
  // One held for the task by another conversation stays until its own end.
  if (auto same = entries_.find(key.task_id); same != entries_.end() && same->second.session_id == key.session_id) {
    // Freed before the bounds are checked, so a replacement does not compete with the manifest it
    // replaces.
    remove_locked(same);
  }
  const auto of_session = [&](const std::string&, const Entry& entry) { return entry.session_id == key.session_id; };
  const auto fits_session = [&] {
    const Totals own = totals_of_locked(key.session_id);
    // The count is compared with `<` because the new manifest is still to be added, the bytes with
    // `<=` because it is already in the sum. With bounds of 4 and 100, three manifests of 60 bytes
    // together leave room for one of 40, but not of 41.
    return own.count < bounds_.session_count && own.bytes + bytes <= bounds_.session_bytes;
  };
  HoldOutcome outcome;
  // The callback may query the database, so the sweep runs only when room is short, and here only
  // over this session's own manifests. A session still over its bound is refused and displaces
  // nobody.
  if (!fits_session()) sweep_locked(let_go, of_session);
  if (!fits_session()) return outcome;

  const auto fits_total = [&] {
    return entries_.size() < bounds_.total_count && total_bytes_ + bytes <= bounds_.total_bytes;
  };
  if (!fits_total()) sweep_locked(let_go, [](const std::string&, const Entry&) { return true; });
  // Each round removes one entry, so the loop ends. Example with a total of 100 bytes: A holds 70,
  // B holds 20 and brings 30, which makes 120; A holds the most, so A's oldest goes, and the sum
  // is tested again.
  while (!fits_total()) {
    // The conversation that holds the most bytes, and its oldest manifest.
    std::map<std::string_view, std::uint64_t> held_by;
    // Rebuilt in each round: the sums change with each removal, and the keys are views into the
    // entries' own session ids.
    for (const auto& [task, entry] : entries_) held_by[entry.session_id] += entry.bytes;
    const auto most = std::max_element(held_by.begin(), held_by.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
    // A session that itself holds the most is refused and does not push out smaller ones.
    // Manifests displaced in earlier rounds stay gone, and the outcome returned here still lists
    // them.
    if (most == held_by.end() || most->first == key.session_id) return outcome;
    auto oldest = entries_.end();
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->second.session_id != most->first) continue;
      if (oldest == entries_.end() || it->second.order < oldest->second.order) oldest = it;
    }
    db_logger()->warn("held manifests full: task_id={} of session {} gives its place up", log::escape(oldest->first),
                      log::escape(oldest->second.session_id));
    // Both ids are copied into the outcome before the removal destroys the entry they come from.
    outcome.displaced.push_back({oldest->first, oldest->second.session_id});
    remove_locked(oldest);
  }

  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return tl::unexpected(VarrowickError::io(ec, "create held manifests folder"));
  // The name is random and the ids stand only in the header, so ids chosen by a peer never become
  // part of a path.
  const fs::path file = dir_ / (Uuid::new_v4().to_simple() + std::string(kSuffix));
  std::string content = header;
  content.append(stored);
  // Written before the index is touched: if it fails, no entry points to a missing file and the
  // total stays right. Mode 0600 leaves the file to its owner alone.
  if (auto written = write_file_atomically(file, content, 0600); !written) return tl::unexpected(written.error());
  // Another conversation's manifest of this task id is no longer reachable
  // by its task id alone; it goes, as its offer can no longer be received
  // beside this one.
  if (auto other = entries_.find(key.task_id); other != entries_.end()) remove_locked(other);
  total_bytes_ += bytes;
  entries_.emplace(key.task_id, Entry{key.session_id, file, bytes, next_order_++});
  outcome.held = true;
  return outcome;
}

Result<std::optional<std::string>> HeldManifests::read(const HeldManifestKey& key) {
  std::lock_guard lock(mutex_);
  load_locked();
  const auto found = entries_.find(key.task_id);
  // Not held, and held by another session, look the same to the caller. An indexed file that
  // cannot be read is an error instead, so it is not mistaken for "nothing held".
  if (found == entries_.end() || found->second.session_id != key.session_id) return std::optional<std::string>();
  auto stored = read_locked(found->second.file);
  if (!stored) {
    return fail(
        error::Io{std::make_error_code(std::errc::io_error), "read held manifest of task " + log::escape(key.task_id)});
  }
  return stored;
}

bool HeldManifests::drop(const HeldManifestKey& key) {
  std::lock_guard lock(mutex_);
  load_locked();
  const auto found = entries_.find(key.task_id);
  if (found == entries_.end() || found->second.session_id != key.session_id) return false;
  remove_locked(found);
  return true;
}

std::size_t HeldManifests::sweep(const LetGo& let_go) {
  std::lock_guard lock(mutex_);
  load_locked();
  const std::size_t before = entries_.size();
  sweep_locked(let_go, [](const std::string&, const Entry&) { return true; });
  // The lock is kept throughout, so nothing can be added in between and the difference is exactly
  // the number let go.
  return before - entries_.size();
}

HeldManifests::Totals HeldManifests::totals() {
  std::lock_guard lock(mutex_);
  load_locked();
  return {total_bytes_, entries_.size()};
}

HeldManifests::Totals HeldManifests::totals_of(std::string_view session_id) {
  std::lock_guard lock(mutex_);
  load_locked();
  return totals_of_locked(session_id);
}

}  // namespace varrowick::db

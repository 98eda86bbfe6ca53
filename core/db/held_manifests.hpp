#pragma once
// Folder manifests that wait for their offer's answer, held in files of
// their own beside the history instead of in it.
//
// A folder's file list may take megabytes and 100,000 child rows. Stored in
// the history as it arrives, every unanswered folder offer of a peer would
// grow the database by that much; held here, the history gets the manifest
// (and its child index) only once the folder is accepted, and what a peer
// can make this device keep for offers it never answers is bounded by
// HELD_MANIFEST_* (core/limits.hpp), per conversation and in all.
//
// One file a manifest, named from a local id (never from a peer's text),
// in the folder given: a header line (the task and session ids as JSON)
// and then the manifest's stored form as the caller passes it (the
// database's encrypted text). Files are replaced atomically; a folder made
// by an earlier run is read back on first use.
//
// What the store decides: whether a new manifest fits. A conversation past
// its own bounds is refused; when the store as a whole is full, the oldest
// manifest of the conversation that holds the most bytes gives its place up
// (unless that conversation is the newcomer's own, which is then refused).
// Before it refuses or displaces anything it asks the caller, through
// `LetGo`, which of the entries it would count no longer wait for an answer
// (a row answered, removed or ended meanwhile): those leave first.
//
// Threads: every call is synchronous and blocking (file I/O), safe from
// any thread; one mutex is held for a whole call.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/limits.hpp"

namespace varrowick::db {

struct HeldManifestBounds {
  std::uint64_t session_bytes = HELD_MANIFEST_BYTES_PER_SESSION;
  std::size_t session_count = HELD_MANIFESTS_PER_SESSION;
  std::uint64_t total_bytes = HELD_MANIFEST_BYTES;
  std::size_t total_count = HELD_MANIFESTS;
};

struct HeldManifestKey {
  std::string task_id;
  std::string session_id;
  friend bool operator==(const HeldManifestKey&, const HeldManifestKey&) = default;
};

struct HoldOutcome {
  // False: the conversation holds as much as it may, nothing was written.
  bool held = false;
  // Manifests of other conversations removed to make room: their offers
  // can no longer be accepted.
  std::vector<HeldManifestKey> displaced;
};

class HeldManifests {
 public:
  // Reads an entry's stored form; none when its file cannot be read.
  using ReadStored = std::function<std::optional<std::string>()>;
  // True when the entry no longer waits for an answer and may go (the
  // callee has done whatever the entry's end needs, such as storing what
  // `read` gives). Most entries are decided by their key alone, so the file
  // is read only when the callee asks for it.
  using LetGo = std::function<bool(const HeldManifestKey&, const ReadStored& read)>;

  explicit HeldManifests(std::filesystem::path dir, HeldManifestBounds bounds = {});

  // Holds `stored` for the task of that conversation, replacing what the
  // task held. Errors are the folder's or the file's (error::Io).
  [[nodiscard]] Result<HoldOutcome> hold(const HeldManifestKey& key, std::string_view stored, const LetGo& let_go);
  // What the task holds for that conversation, if anything.
  [[nodiscard]] Result<std::optional<std::string>> read(const HeldManifestKey& key);
  // Removes what the task holds for that conversation. True when it held
  // something.
  bool drop(const HeldManifestKey& key);
  // Asks `let_go` of every entry and removes those it lets go. Returns how
  // many went.
  std::size_t sweep(const LetGo& let_go);

  struct Totals {
    std::uint64_t bytes = 0;
    std::size_t count = 0;
  };
  [[nodiscard]] Totals totals();
  [[nodiscard]] Totals totals_of(std::string_view session_id);

 private:
  struct Entry {
    std::string session_id;
    std::filesystem::path file;
    std::uint64_t bytes = 0;
    std::uint64_t order = 0;  // arrival order: lower is older
  };

  void load_locked();
  void remove_locked(std::map<std::string, Entry, std::less<>>::iterator entry);
  [[nodiscard]] Totals totals_of_locked(std::string_view session_id) const;
  [[nodiscard]] std::optional<std::string> read_locked(const std::filesystem::path& file) const;
  // Lets go of the entries `pick` names that `let_go` lets go.
  void sweep_locked(const LetGo& let_go, const std::function<bool(const std::string&, const Entry&)>& pick);

  const std::filesystem::path dir_;
  const HeldManifestBounds bounds_;
  std::mutex mutex_;
  bool loaded_ = false;
  std::uint64_t next_order_ = 0;
  std::uint64_t total_bytes_ = 0;
  std::map<std::string, Entry, std::less<>> entries_;  // by task id
};

}  // namespace varrowick::db

#pragma once
// Live transfer contexts. Every task in flight on this device (a send of a
// file or folder, a received file, a received folder) has one `Transfer`,
// shared between the service's live map (`TransferMap`, keyed by
// task id) and the tasks that work for it. The context ties the task to its
// message row and session, carries the cancellation token that stops every
// task of the transfer, the state cell and the data of its kind.
//
// The state cell, `AtomicState`, is the one source of truth for whether a
// task is pending, running, paused or over. It is one 64-bit word changed
// only by compare-and-swap, so racing paths (a completion and a cancel, two
// pauses) agree on exactly one outcome without a lock, and the first terminal
// reason written stays. The word packs three fields:
//
//   bits 0-7    tag: low three bits select the state (0 Pending, 1 Active,
//               2 PausedLocal, 3 PausedPeer, 4 Terminal, 5
//               PausedNetworkUnstable); a Terminal tag holds its reason in
//               bits 3-7 (tag = 4 + 8 * reason)
//   bits 8-15   pause reason byte of the current (or last) pause
//   bits 16-63  Unix ms at which the current pause began; 0 when not paused
//
// Because start time, reason and tag change together, two callers pausing
// at once cannot mix their values: the winner's stand. A paused tag whose
// start time is 0 (reachable only through `compare_exchange`, which never
// writes a start time) reads as Active.
//
// Threads: every operation here may be called from any thread or task; none
// waits or allocates except construction and the diagnostic text. The
// counters of the kinds are atomics; their maps sit behind plain mutexes
// held only for one update.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "core/async/cancellation.hpp"
#include "core/async/watch.hpp"
#include "core/envelope.hpp"
#include "core/manifest.hpp"
#include "core/message_status.hpp"
#include "core/parallel_transfer/chunk_committer.hpp"
#include "core/time.hpp"
#include "core/transfer/progress.hpp"

namespace varrowick {

enum class TerminalReason : std::uint8_t {
  Completed = 0,
  CancelledByLocal = 1,
  CancelledByPeer = 2,
  Rejected = 3,
  SessionDropped = 4,
  Failed = 5,
  PauseTimeout = 6,
  NetworkUnstableTimeout = 7,
};

// "Completed", "CancelledByLocal", ... for logs.
[[nodiscard]] std::string_view debug_name(TerminalReason reason);
// The message status a transfer ended for `reason` settles as: the one of
// the same name, or `MessageStatus::Interrupted` for a lost session and the
// pause time-outs.
[[nodiscard]] MessageStatus terminal_status(TerminalReason reason);

// The decoded value of a state cell.
struct State {
  enum class Kind : std::uint8_t { Pending, Active, PausedLocal, PausedPeer, PausedNetworkUnstable, Terminal };

  Kind kind = Kind::Pending;
  std::uint64_t since_ms = 0;                           // paused kinds: when the pause began (Unix ms)
  PauseReason reason = PauseReason::ScreenLocked;       // paused kinds
  TerminalReason terminal = TerminalReason::Completed;  // Terminal only

  [[nodiscard]] static constexpr State pending() { return {}; }
  [[nodiscard]] static constexpr State active() { return {.kind = Kind::Active}; }
  [[nodiscard]] static constexpr State paused_local(std::uint64_t since_ms, PauseReason reason) {
    return {.kind = Kind::PausedLocal, .since_ms = since_ms, .reason = reason};
  }
  [[nodiscard]] static constexpr State paused_peer(std::uint64_t since_ms, PauseReason reason) {
    return {.kind = Kind::PausedPeer, .since_ms = since_ms, .reason = reason};
  }
  [[nodiscard]] static constexpr State paused_network_unstable(std::uint64_t since_ms, PauseReason reason) {
    return {.kind = Kind::PausedNetworkUnstable, .since_ms = since_ms, .reason = reason};
  }
  [[nodiscard]] static constexpr State terminal_with(TerminalReason reason) {
    return {.kind = Kind::Terminal, .terminal = reason};
  }

  [[nodiscard]] constexpr bool is_paused() const {
    return kind == Kind::PausedLocal || kind == Kind::PausedPeer || kind == Kind::PausedNetworkUnstable;
  }
  [[nodiscard]] constexpr bool is_terminal() const { return kind == Kind::Terminal; }
  [[nodiscard]] SystemTime since() const { return SystemTime{} + std::chrono::milliseconds(since_ms); }

  // The variant name, with "since" and "reason" for a pause and the reason
  // of a terminal state: "PausedPeer { since: 1700000000000, reason: SystemSleep }".
  [[nodiscard]] std::string debug_text() const;

  friend constexpr bool operator==(const State&, const State&) = default;
};

// The message status of a running or paused state (`Transferring`, the
// pause's own status); none for Pending and for an ended one.
[[nodiscard]] std::optional<MessageStatus> live_state_status(const State& state);

namespace transfer_ctx {

inline constexpr std::uint8_t TAG_PENDING = 0;
inline constexpr std::uint8_t TAG_ACTIVE = 1;
inline constexpr std::uint8_t TAG_PAUSED_LOCAL = 2;
inline constexpr std::uint8_t TAG_PAUSED_PEER = 3;
inline constexpr std::uint8_t TAG_TERMINAL = 4;
inline constexpr std::uint8_t TAG_PAUSED_NETWORK_UNSTABLE = 5;

// The tag byte that stands for a state (its start time and reason aside).
[[nodiscard]] std::uint8_t encode_tag(const State& state);

// Reads one tag with its start time and reason byte. A paused tag with start
// time 0 is Active; reason bytes other than 1 and 2 are ScreenLocked; a
// Terminal tag of 64 or more is Failed. Low bits 6 and 7 are never written:
// they give none.
[[nodiscard]] std::optional<State> decode(std::uint8_t tag, std::uint64_t since_ms, std::uint8_t reason_byte);

// Wall-clock Unix milliseconds; 0 when the clock reads before 1970.
[[nodiscard]] std::uint64_t now_unix_ms();

}  // namespace transfer_ctx

// The lock-free state cell of one context. Starts Pending unless given a
// start state.
class AtomicState {
 public:
  AtomicState() noexcept = default;
  explicit AtomicState(const State& initial) noexcept;
  AtomicState(const AtomicState&) = delete;
  AtomicState& operator=(const AtomicState&) = delete;

  // A tag that cannot occur (low bits 6 or 7) is a broken invariant: it is
  // logged and the process stops.
  [[nodiscard]] State load() const;
  // The same, with none for such a tag.
  [[nodiscard]] std::optional<State> try_load() const noexcept;

  // Moves from `expected` to `desired` when the tag is `expected`'s (start
  // time and reason of an expected pause are not compared). The start time
  // is cleared and the reason byte kept: entering a pause this way reads as
  // Active, so pauses go through the try_enter_paused_* calls. On a mismatch
  // the state found is returned.
  [[nodiscard]] tl::expected<void, State> compare_exchange(const State& expected, const State& desired);

  // Active -> the paused state, stamped now (at least 1 ms) with `reason`.
  [[nodiscard]] bool try_enter_paused_local(PauseReason reason);
  [[nodiscard]] bool try_enter_paused_peer(PauseReason reason);
  [[nodiscard]] bool try_enter_paused_network_unstable(PauseReason reason);

  // Any paused tag -> Active; the reason byte is kept.
  [[nodiscard]] bool try_resume_to_active();

  // Pending or Active (never a pause, never a second terminal) -> Terminal.
  [[nodiscard]] bool enter_terminal(TerminalReason reason);
  // Any state but Terminal -> Terminal.
  [[nodiscard]] bool enter_terminal_override_paused(TerminalReason reason);

  // A reader of the cell's changes: every change bumps its version after the
  // word changed, so a waiter that takes a reader before it looks at the
  // state misses none (waits without polling; see `wait_while_paused`).
  [[nodiscard]] async::WatchReceiver<std::uint64_t> changes() const { return changes_.subscribe(); }

  // The raw fields, for diagnostics.
  [[nodiscard]] std::uint8_t tag() const noexcept;
  [[nodiscard]] std::uint64_t since_ms() const noexcept;
  [[nodiscard]] std::uint8_t pause_reason_byte() const noexcept;

 private:
  [[nodiscard]] bool try_enter_paused(std::uint8_t target_tag, PauseReason reason);
  [[nodiscard]] bool enter_terminal_impl(TerminalReason reason, bool override_paused);

  void changed();

  std::atomic<std::uint64_t> word_{0};
  async::WatchSender<std::uint64_t> changes_ = async::watch_channel<std::uint64_t>(0).first;
};

struct Transfer;

// Waits while the context is paused, woken by its state changes (there is no
// poll period); true when it came back Active, false once it ended or its
// token fired. Runs on any executor.
[[nodiscard]] boost::asio::awaitable<bool> wait_while_paused(const Transfer& context);

// A value behind a plain mutex, reached only through `with_lock`, so the
// lock is held for exactly one short update and never across a wait.
template <class T>
class Synchronized {
 public:
  Synchronized() = default;
  explicit Synchronized(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) with_lock(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with_lock(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// One child file of a folder send.
struct SendChildEntry {
  std::string task_id;        // the child's own task id
  std::string relative_path;  // below the folder root
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;  // the source file's modification time, Unix ms

  friend bool operator==(const SendChildEntry&, const SendChildEntry&) = default;
};

// The progress of one running child of a folder send: inserted when the
// child starts, refreshed by its workers, removed when it ends.
struct SendChildProgress {
  std::string relative_path;  // shown as the child's current file name
  std::uint64_t bytes_sent = 0;
  std::uint64_t total_bytes = 0;
};

// The live numbers of one folder send, shared by the fan-out, its child
// workers, cancel (the finish time) and the folder queries.
struct SendFolderLive {
  explicit SendFolderLive(std::uint32_t total_folders);
  [[nodiscard]] static std::shared_ptr<SendFolderLive> create(std::uint32_t total_folders) {
    return std::make_shared<SendFolderLive>(total_folders);
  }

  Synchronized<std::unordered_map<std::string, SendChildProgress>> child_progress;  // by child task id
  const std::uint64_t started_at_ms;
  std::atomic<std::uint64_t> finished_at_ms{0};
  std::atomic<std::uint64_t> bytes_succeeded{0};
  std::atomic<std::uint64_t> bytes_transferred{0};
  const std::uint32_t total_folders;
  std::atomic<std::uint32_t> succeeded_files{0};
  std::atomic<std::uint32_t> failed_files{0};
  std::atomic<std::uint32_t> succeeded_folders{0};
  std::atomic<std::uint32_t> failed_folders{0};
};

struct SendFolderMeta {
  std::string folder_name;
  std::vector<SendChildEntry> children;
  std::shared_ptr<SendFolderLive> live;
};

// The last settle result of one child file of a received folder: a failure,
// or a success with the child's byte count.
struct ChildOutcome {
  bool succeeded = false;
  std::uint64_t bytes = 0;

  [[nodiscard]] static constexpr ChildOutcome failure() { return {}; }
  [[nodiscard]] static constexpr ChildOutcome success(std::uint64_t bytes) { return {true, bytes}; }
  friend constexpr bool operator==(const ChildOutcome&, const ChildOutcome&) = default;
};

// The data of a context's kind.
struct TransferKind {
  // An outgoing file or folder.
  struct Send {
    std::filesystem::path source_path;
    std::string file_name;                 // the name sent in the offer
    std::optional<SendFolderMeta> folder;  // present for a folder send
    std::uint64_t file_size = 0;
  };

  // An incoming file, alone or as a child of a received folder. The three
  // counters are shared with the slot loop (which adds bytes and stamps
  // advances), the progress publisher and the stall watchdog.
  struct RecvFile {
    std::optional<std::string> parent_task_id;  // the receive folder it belongs to
    std::string offered_name;
    std::string saved_name;
    std::shared_ptr<ChunkManifest> manifest;
    std::filesystem::path partial_path;  // "<name>.downloading"
    std::filesystem::path final_path;
    std::filesystem::path manifest_path;
    async::WatchSender<TransferProgress> progress_tx;
    std::shared_ptr<std::atomic<std::uint64_t>> inflight_bytes;
    std::shared_ptr<std::atomic<std::uint64_t>> last_byte_advance_at_ms;  // 0: no byte yet
    std::shared_ptr<std::atomic<bool>> watchdog_interrupted;
    // The durable steps of the file's chunks, for every slot serving it.
    std::shared_ptr<parallel_transfer::ChunkCommitter> commits;

    // Removes the partial file and the manifest, each reached from the
    // committer's root without following a link (a link put in their way
    // leads no removal elsewhere); failures are ignored. Blocking.
    void remove_partial_data() const;
  };

  // An incoming folder, the parent of its RecvFile children.
  struct RecvFolder {
    RecvFolder(std::string folder_name, std::filesystem::path folder_path, std::vector<std::string> child_task_ids,
               std::uint64_t total_bytes, std::uint32_t total_folders);

    const std::string folder_name;  // after de-duplication
    const std::filesystem::path folder_path;
    const std::vector<std::string> child_task_ids;
    // Whether a task id is one of `child_task_ids`, in constant time (a
    // folder of many children asks once per child). Views of the strings
    // above, which never change or move: the context is made in place and
    // neither copied nor moved.
    [[nodiscard]] bool has_child(std::string_view task_id) const { return child_ids_.contains(task_id); }
    // A child's later outcome replaces its earlier one.
    Synchronized<std::unordered_map<std::string, ChildOutcome>> child_outcomes;
    Synchronized<std::chrono::steady_clock::time_point> last_progress_emit;
    const std::uint64_t total_bytes;
    const std::uint64_t started_at_ms;
    std::atomic<std::uint64_t> finished_at_ms{0};
    std::atomic<std::uint64_t> bytes_transferred{0};
    std::atomic<std::uint64_t> bytes_succeeded{0};
    const std::uint32_t total_files;
    const std::uint32_t total_folders;
    std::atomic<std::uint32_t> settled{0};
    std::atomic<std::uint32_t> succeeded_files{0};
    std::atomic<std::uint32_t> failed_files{0};
    std::atomic<std::uint32_t> succeeded_folders{0};
    std::atomic<std::uint32_t> failed_folders{0};

   private:
    const std::unordered_set<std::string_view> child_ids_;
  };

  template <class K, class... Args>
  explicit TransferKind(std::in_place_type_t<K> kind, Args&&... args) : value(kind, std::forward<Args>(args)...) {}
  TransferKind(const TransferKind&) = delete;
  TransferKind& operator=(const TransferKind&) = delete;

  [[nodiscard]] Send* send() noexcept { return std::get_if<Send>(&value); }
  [[nodiscard]] const Send* send() const noexcept { return std::get_if<Send>(&value); }
  [[nodiscard]] RecvFile* recv_file() noexcept { return std::get_if<RecvFile>(&value); }
  [[nodiscard]] const RecvFile* recv_file() const noexcept { return std::get_if<RecvFile>(&value); }
  [[nodiscard]] RecvFolder* recv_folder() noexcept { return std::get_if<RecvFolder>(&value); }
  [[nodiscard]] const RecvFolder* recv_folder() const noexcept { return std::get_if<RecvFolder>(&value); }

  [[nodiscard]] std::shared_ptr<std::atomic<std::uint64_t>> clone_last_byte_advance_at() const;
  [[nodiscard]] std::shared_ptr<std::atomic<bool>> clone_recv_watchdog_interrupted() const;

  std::variant<Send, RecvFile, RecvFolder> value;
};

// The live context of one task. Built by the factories below and shared
// (std::shared_ptr) between the live map and the task's workers.
struct Transfer {
  template <class K, class... Args>
  Transfer(std::string task, std::string message, std::string session, async::CancellationToken token,
           const State& initial, std::in_place_type_t<K> data_kind, Args&&... args)
      : task_id(std::move(task)),
        message_id(std::move(message)),
        session_id(std::move(session)),
        cancel(std::move(token)),
        state(initial),
        kind(data_kind, std::forward<Args>(args)...) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // A send of a file or folder: a new token, state Pending.
  [[nodiscard]] static std::shared_ptr<Transfer> new_send(std::string task_id, std::string message_id,
                                                          std::string session_id, std::filesystem::path source_path,
                                                          std::string file_name, std::uint64_t file_size,
                                                          std::optional<SendFolderMeta> folder);
  // A received file, Active, with the caller's token. The in-flight count
  // starts at the manifest's acknowledged bytes (0 when they cannot be read:
  // this reads the manifest file, so call it off the I/O threads).
  // `partial_fd`: a write descriptor of the partial file that the file's
  // committer takes over (-1: none). `root`: the directory the file's paths
  // lie beneath, reached from there without following links (the
  // committer's root; empty: the paths are used as named).
  [[nodiscard]] static std::shared_ptr<Transfer> new_recv_file(
      std::string task_id, std::string message_id, std::string session_id, std::optional<std::string> parent_task_id,
      std::string offered_name, std::string saved_name, std::shared_ptr<ChunkManifest> manifest,
      std::filesystem::path partial_path, std::filesystem::path final_path, std::filesystem::path manifest_path,
      async::WatchSender<TransferProgress> progress_tx, async::CancellationToken cancel, int partial_fd = -1,
      std::filesystem::path root = {});
  // A received folder, Active, started now, with the caller's token.
  [[nodiscard]] static std::shared_ptr<Transfer> new_recv_folder(
      std::string task_id, std::string message_id, std::string session_id, std::string folder_name,
      std::filesystem::path folder_path, std::uint64_t total_bytes, std::vector<std::string> child_task_ids,
      std::uint32_t total_folders, async::CancellationToken cancel);

  [[nodiscard]] tl::expected<void, State> try_transition(const State& expected, const State& desired) {
    return state.compare_exchange(expected, desired);
  }
  [[nodiscard]] bool enter_terminal(TerminalReason reason) { return state.enter_terminal(reason); }
  [[nodiscard]] bool enter_terminal_override_paused(TerminalReason reason) {
    return state.enter_terminal_override_paused(reason);
  }

  // Whether the context counts against the concurrency limit: it reads
  // Active and is not a received child file of a folder.
  [[nodiscard]] bool counts_for_admission() const;

  const std::string task_id;     // "task_" + UUID, the key in the live map
  const std::string message_id;  // the message row whose status the task drives
  const std::string session_id;
  const async::CancellationToken cancel;  // stops every task of this transfer
  // When the context was made (monotonic clock): tells a context of the
  // session a peer had before it restarted from one made since.
  const std::chrono::steady_clock::time_point created_at = std::chrono::steady_clock::now();
  AtomicState state;
  TransferKind kind;
};

}  // namespace varrowick

/*
 * Implements the state word that decides whether a transfer is pending, running, paused or over,
 * together with the factories that build transfer contexts around it. Each transition loads the
 * word, checks its tag, and swaps in a freshly packed word, retrying when another thread changed
 * it in between. A successful swap is followed by a version bump, which is what wakes coroutines
 * parked in `wait_while_paused`. Sends start Pending and need a later transition to run, while
 * received files and folders are born Active and so can count towards the admission limit at once.
 */
#include "service/transfers/transfer.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "core/beneath.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"

namespace varrowick {

namespace {

// The logger is looked up on first use and kept, since a function-local static is initialised once
// even when several threads get here together.
auto transfer_logger() {
  static const auto instance = log::get("varrowick_service::transfer_ctx");
  return instance;
}

// Tag and reason take the low 16 bits, which leaves 48 for the start time. In milliseconds that
// reaches roughly 8,900 years past 1970.
constexpr std::uint64_t SINCE_BITS = 48;
constexpr std::uint64_t SINCE_MAX = (std::uint64_t{1} << SINCE_BITS) - 1;

// The start time is clamped before the shift because larger values would lose their high bits and
// come back as an unrelated time. For example, tag 3, reason 1 and start 1000 give 3 + 256 +
// 65,536,000 = 65,536,259, from which the three readers below recover the same fields.
constexpr std::uint64_t pack(std::uint8_t tag, std::uint8_t reason, std::uint64_t since_ms) {
  return std::uint64_t{tag} | (std::uint64_t{reason} << 8) | (std::min(since_ms, SINCE_MAX) << 16);
}
constexpr std::uint8_t tag_of(std::uint64_t word) { return static_cast<std::uint8_t>(word & 0xff); }
constexpr std::uint8_t reason_of(std::uint64_t word) { return static_cast<std::uint8_t>((word >> 8) & 0xff); }
constexpr std::uint64_t since_of(std::uint64_t word) { return word >> 16; }

// Looks at the tag alone, unlike `State::is_paused`, which works on a decoded value. A paused tag
// with start time 0 is therefore paused here although `decode` reports it as Active.
constexpr bool is_paused_tag(std::uint8_t tag) {
  const std::uint8_t low = tag & 0b111;
  return low == transfer_ctx::TAG_PAUSED_LOCAL || low == transfer_ctx::TAG_PAUSED_PEER ||
         low == transfer_ctx::TAG_PAUSED_NETWORK_UNSTABLE;
}

std::optional<State> decode_word(std::uint64_t word) {
  return transfer_ctx::decode(tag_of(word), since_of(word), reason_of(word));
}

// For callers that have no sensible way to continue with an undecodable word. `try_load` goes
// through `decode_word` instead and leaves the choice to its caller.
State decode_or_die(std::uint64_t word) {
  if (auto state = decode_word(word)) return *state;
  transfer_logger()->critical("3-bit tag field exhausted (impossible with u8 & 0b111) tag={}", tag_of(word));
  std::abort();
}

// The last enumerator breaks out to the final return, so every path yields a name without a
// `default` label that would silence compiler warnings about a newly added enumerator. The other
// name functions here follow the same pattern.
std::string_view pause_reason_name(PauseReason reason) {
  switch (reason) {
    case PauseReason::SystemSleep:
      return "SystemSleep";
    case PauseReason::NetworkUnstable:
      return "NetworkUnstable";
    case PauseReason::ScreenLocked:
      break;
  }
  return "ScreenLocked";
}

std::string_view kind_name(State::Kind kind) {
  switch (kind) {
    case State::Kind::Pending:
      return "Pending";
    case State::Kind::Active:
      return "Active";
    case State::Kind::PausedLocal:
      return "PausedLocal";
    case State::Kind::PausedPeer:
      return "PausedPeer";
    case State::Kind::PausedNetworkUnstable:
      return "PausedNetworkUnstable";
    case State::Kind::Terminal:
      break;
  }
  return "Terminal";
}

}  // namespace

std::string_view debug_name(TerminalReason reason) {
  switch (reason) {
    case TerminalReason::Completed:
      return "Completed";
    case TerminalReason::CancelledByLocal:
      return "CancelledByLocal";
    case TerminalReason::CancelledByPeer:
      return "CancelledByPeer";
    case TerminalReason::Rejected:
      return "Rejected";
    case TerminalReason::SessionDropped:
      return "SessionDropped";
    case TerminalReason::Failed:
      return "Failed";
    case TerminalReason::PauseTimeout:
      return "PauseTimeout";
    case TerminalReason::NetworkUnstableTimeout:
      break;
  }
  return "NetworkUnstableTimeout";
}

// `Interrupted` covers the endings that neither side chose: a dropped session or a pause that ran
// too long. The return after the switch is reached only by a value outside the enumerators.
MessageStatus terminal_status(TerminalReason reason) {
  switch (reason) {
    case TerminalReason::Completed:
      return MessageStatus::Completed;
    case TerminalReason::CancelledByLocal:
      return MessageStatus::Cancelled;
    case TerminalReason::CancelledByPeer:
      return MessageStatus::CancelledByPeer;
    case TerminalReason::Rejected:
      return MessageStatus::Rejected;
    case TerminalReason::Failed:
      return MessageStatus::Failed;
    case TerminalReason::SessionDropped:
    case TerminalReason::PauseTimeout:
    case TerminalReason::NetworkUnstableTimeout:
      return MessageStatus::Interrupted;
  }
  return MessageStatus::Failed;
}

// Callers must handle the empty result: a Pending context has no live status to report, and an
// ended one gets its status from `terminal_status`, which needs the reason.
std::optional<MessageStatus> live_state_status(const State& state) {
  switch (state.kind) {
    case State::Kind::Active:
      return MessageStatus::Transferring;
    case State::Kind::PausedLocal:
      return MessageStatus::PausedLocal;
    case State::Kind::PausedPeer:
      return MessageStatus::PausedPeer;
    case State::Kind::PausedNetworkUnstable:
      return MessageStatus::PausedNetworkUnstable;
    case State::Kind::Pending:
    case State::Kind::Terminal:
      break;
  }
  return std::nullopt;
}

std::string State::debug_text() const {
  if (is_paused()) {
    return fmt::format("{} {{ since: {}, reason: {} }}", kind_name(kind), since_ms, pause_reason_name(reason));
  }
  if (is_terminal()) return fmt::format("Terminal({})", debug_name(terminal));
  return std::string(kind_name(kind));
}

namespace transfer_ctx {

// Start time and pause reason are dropped here, so two pauses of the same kind encode alike;
// `compare_exchange` relies on this when it matches by tag.
std::uint8_t encode_tag(const State& state) {
  switch (state.kind) {
    case State::Kind::Pending:
      return TAG_PENDING;
    case State::Kind::Active:
      return TAG_ACTIVE;
    case State::Kind::PausedLocal:
      return TAG_PAUSED_LOCAL;
    case State::Kind::PausedPeer:
      return TAG_PAUSED_PEER;
    case State::Kind::PausedNetworkUnstable:
      return TAG_PAUSED_NETWORK_UNSTABLE;
    case State::Kind::Terminal:
      break;
  }
  // The reason sits above the three state bits. CancelledByPeer (2) gives 4 + 16 = 20, and reading
  // back, 20 & 7 = 4 selects Terminal and 20 >> 3 = 2 restores the reason.
  return static_cast<std::uint8_t>(TAG_TERMINAL + 8 * static_cast<std::uint8_t>(state.terminal));
}

std::optional<State> decode(std::uint8_t tag, std::uint64_t since_ms, std::uint8_t reason_byte) {
  const std::uint8_t low = tag & 0b111;
  switch (low) {
    case TAG_PENDING:
      return State::pending();
    case TAG_ACTIVE:
      return State::active();
    case TAG_TERMINAL:
      // Eight reasons exist, 0 to 7, so the largest tag written is 4 + 56 = 60. The bound keeps
      // the cast from producing a value that is no enumerator.
      return State::terminal_with(tag < 64 ? static_cast<TerminalReason>(tag >> 3) : TerminalReason::Failed);
    case TAG_PAUSED_LOCAL:
    case TAG_PAUSED_PEER:
    case TAG_PAUSED_NETWORK_UNSTABLE: {
      // Zero is reserved for "not paused", which is why `try_enter_paused` never stamps less than
      // 1.
      if (since_ms == 0) return State::active();
      PauseReason reason = PauseReason::ScreenLocked;
      if (reason_byte == 1) reason = PauseReason::SystemSleep;
      if (reason_byte == 2) reason = PauseReason::NetworkUnstable;
      if (low == TAG_PAUSED_LOCAL) return State::paused_local(since_ms, reason);
      if (low == TAG_PAUSED_PEER) return State::paused_peer(since_ms, reason);
      return State::paused_network_unstable(since_ms, reason);
    }
    default:
      return std::nullopt;
  }
}

std::uint64_t now_unix_ms() { return now_ms(); }

}  // namespace transfer_ctx

// A start time is stored only for a paused state, which keeps the bits zero for the others. No
// version bump is needed, as nobody can have subscribed yet.
AtomicState::AtomicState(const State& initial) noexcept
    : word_(pack(transfer_ctx::encode_tag(initial), static_cast<std::uint8_t>(initial.reason),
                 initial.is_paused() ? initial.since_ms : 0)) {}

// One atomic load supplies all three fields, so the decoded state is one that really existed at a
// single moment.
State AtomicState::load() const { return decode_or_die(word_.load()); }

std::optional<State> AtomicState::try_load() const noexcept { return decode_word(word_.load()); }

// Each of these three getters loads the word anew. Values from separate calls may belong to
// different states, so decisions should rest on one `load` or `try_load`.
std::uint8_t AtomicState::tag() const noexcept { return tag_of(word_.load()); }
std::uint64_t AtomicState::since_ms() const noexcept { return since_of(word_.load()); }
std::uint8_t AtomicState::pause_reason_byte() const noexcept { return reason_of(word_.load()); }

// The tag comparison includes a terminal reason, as that is part of the tag: expecting
// Terminal(Failed), tag 44, does not match Terminal(Completed), tag 4.
tl::expected<void, State> AtomicState::compare_exchange(const State& expected, const State& desired) {
  const std::uint8_t expected_tag = transfer_ctx::encode_tag(expected);
  const std::uint8_t desired_tag = transfer_ctx::encode_tag(desired);
  std::uint64_t current = word_.load();
  for (;;) {
    if (tag_of(current) != expected_tag) return tl::unexpected(decode_or_die(current));
    // The weak form may fail without a real change; either way it refreshes `current`, so the next
    // round checks the tag again before trying. The reason byte is taken from that same `current`,
    // never from an older read.
    if (word_.compare_exchange_weak(current, pack(desired_tag, reason_of(current), 0))) {
      changed();
      return {};
    }
  }
}

// Only Active can be paused. When two pauses race, the loser finds a paused tag on its next round
// and returns false, leaving the winner's kind, reason and start time untouched.
bool AtomicState::try_enter_paused(std::uint8_t target_tag, PauseReason reason) {
  std::uint64_t current = word_.load();
  for (;;) {
    if (tag_of(current) != transfer_ctx::TAG_ACTIVE) return false;
    // Taken inside the loop so a retry stamps the time of the attempt that succeeds. The floor of
    // 1 matters when the clock yields 0, because a paused tag with start 0 would decode as Active.
    const std::uint64_t since = std::max<std::uint64_t>(transfer_ctx::now_unix_ms(), 1);
    if (word_.compare_exchange_weak(current, pack(target_tag, static_cast<std::uint8_t>(reason), since))) {
      changed();
      return true;
    }
  }
}

bool AtomicState::try_enter_paused_local(PauseReason reason) {
  return try_enter_paused(transfer_ctx::TAG_PAUSED_LOCAL, reason);
}
bool AtomicState::try_enter_paused_peer(PauseReason reason) {
  return try_enter_paused(transfer_ctx::TAG_PAUSED_PEER, reason);
}
bool AtomicState::try_enter_paused_network_unstable(PauseReason reason) {
  return try_enter_paused(transfer_ctx::TAG_PAUSED_NETWORK_UNSTABLE, reason);
}

// Accepts all three paused kinds, so a caller that must resume only its own kind of pause has to
// check that beforehand.
bool AtomicState::try_resume_to_active() {
  std::uint64_t current = word_.load();
  for (;;) {
    if (!is_paused_tag(tag_of(current))) return false;
    if (word_.compare_exchange_weak(current, pack(transfer_ctx::TAG_ACTIVE, reason_of(current), 0))) {
      changed();
      return true;
    }
  }
}

// If a completion and a cancel race from Active, one swap wins; the other caller reloads, finds a
// terminal state and gets false. The return value thus tells a caller whether its reason is the
// one that stands.
bool AtomicState::enter_terminal_impl(TerminalReason reason, bool override_paused) {
  const std::uint8_t target = transfer_ctx::encode_tag(State::terminal_with(reason));
  std::uint64_t current = word_.load();
  for (;;) {
    const State found = decode_or_die(current);
    // Tested before the pause check, so even the overriding form cannot replace an earlier
    // terminal reason.
    if (found.is_terminal()) return false;
    if (found.is_paused() && !override_paused) {
      transfer_logger()->debug(
          "enter_terminal refused: caller would clobber paused state — use enter_terminal_override_paused if "
          "this is a legit force state={} target_reason={}",
          found.debug_text(), debug_name(reason));
      return false;
    }
    // The whole word is compared, so a change of start time or reason in
    // between sends the loop round again instead of being overwritten.
    if (word_.compare_exchange_weak(current, pack(target, reason_of(current), 0))) {
      changed();
      return true;
    }
  }
}

// Must run after the swap, never before: a waiter woken early would still read the old state, go
// back to sleep and miss the change.
void AtomicState::changed() {
  changes_.send_modify([](std::uint64_t& version) { ++version; });
}

bool AtomicState::enter_terminal(TerminalReason reason) { return enter_terminal_impl(reason, false); }

bool AtomicState::enter_terminal_override_paused(TerminalReason reason) { return enter_terminal_impl(reason, true); }

SendFolderLive::SendFolderLive(std::uint32_t folders)
    : started_at_ms(transfer_ctx::now_unix_ms()), total_folders(folders) {}

// Members are initialised in declaration order, so `total_files` and `child_ids_` read the member
// `child_task_ids`, already filled, and not the moved-from parameter. The set holds views into
// that vector's strings, so its declaration must stay after it. The last emit is set one second
// back, so the folder does not look as if it had just reported progress.
TransferKind::RecvFolder::RecvFolder(std::string name, std::filesystem::path path, std::vector<std::string> children,
                                     std::uint64_t bytes, std::uint32_t folders)
    : folder_name(std::move(name)),
      folder_path(std::move(path)),
      child_task_ids(std::move(children)),
      last_progress_emit(std::chrono::steady_clock::now() - std::chrono::seconds(1)),
      total_bytes(bytes),
      started_at_ms(transfer_ctx::now_unix_ms()),
      total_files(static_cast<std::uint32_t>(child_task_ids.size())),
      total_folders(folders),
      child_ids_(child_task_ids.begin(), child_task_ids.end()) {}

// Hands out the shared counter itself, not a snapshot, so the holder sees later updates and may
// outlive the context. Null for sends and folders; callers must check.
std::shared_ptr<std::atomic<std::uint64_t>> TransferKind::clone_last_byte_advance_at() const {
  const auto* file = recv_file();
  return file != nullptr ? file->last_byte_advance_at_ms : nullptr;
}

std::shared_ptr<std::atomic<bool>> TransferKind::clone_recv_watchdog_interrupted() const {
  const auto* file = recv_file();
  return file != nullptr ? file->watchdog_interrupted : nullptr;
}

std::shared_ptr<Transfer> Transfer::new_send(std::string task_id, std::string message_id, std::string session_id,
                                             std::filesystem::path source_path, std::string file_name,
                                             std::uint64_t file_size, std::optional<SendFolderMeta> folder) {
  return std::make_shared<Transfer>(
      std::move(task_id), std::move(message_id), std::move(session_id), async::CancellationToken(), State::pending(),
      std::in_place_type<TransferKind::Send>,
      TransferKind::Send{std::move(source_path), std::move(file_name), std::move(folder), file_size});
}

void TransferKind::RecvFile::remove_partial_data() const {
  // Without a committer, or with one whose root is empty, the partial file's own directory serves
  // as the root, for the manifest as well.
  const std::filesystem::path root = commits && !commits->root().empty() ? commits->root() : partial_path.parent_path();
  (void)storage::remove_beneath(root, partial_path);
  (void)storage::remove_beneath(root, manifest_path);
}

std::shared_ptr<Transfer> Transfer::new_recv_file(std::string task_id, std::string message_id, std::string session_id,
                                                  std::optional<std::string> parent_task_id, std::string offered_name,
                                                  std::string saved_name, std::shared_ptr<ChunkManifest> manifest,
                                                  std::filesystem::path partial_path, std::filesystem::path final_path,
                                                  std::filesystem::path manifest_path,
                                                  async::WatchSender<TransferProgress> progress_tx,
                                                  async::CancellationToken cancel, int partial_fd,
                                                  std::filesystem::path root) {
  std::uint64_t acked = 0;
  // A resumed file starts its in-flight count at what is already acknowledged: with 3,000 bytes
  // recorded, progress begins at 3,000 and not at 0. A missing manifest counts as 0, like an
  // unreadable one.
  if (manifest) acked = manifest->acked_bytes().value_or(0);
  // Built before the fields below, because `manifest` and `partial_path` are still needed here and
  // are moved away in the next statement.
  auto commits = std::make_shared<parallel_transfer::ChunkCommitter>(
      manifest, partial_path, parallel_transfer::ChunkCommitter::Syncs{}, partial_fd, std::move(root));
  // The braces fill the fields by position, so the order must follow the declaration. The
  // in-flight count and the last-advance time share one type, and swapping them would still
  // compile.
  TransferKind::RecvFile file{std::move(parent_task_id),
                              std::move(offered_name),
                              std::move(saved_name),
                              std::move(manifest),
                              std::move(partial_path),
                              std::move(final_path),
                              std::move(manifest_path),
                              std::move(progress_tx),
                              std::make_shared<std::atomic<std::uint64_t>>(acked),
                              std::make_shared<std::atomic<std::uint64_t>>(0),
                              std::make_shared<std::atomic<bool>>(false),
                              std::move(commits)};
  return std::make_shared<Transfer>(std::move(task_id), std::move(message_id), std::move(session_id), std::move(cancel),
                                    State::active(), std::in_place_type<TransferKind::RecvFile>, std::move(file));
}

std::shared_ptr<Transfer> Transfer::new_recv_folder(std::string task_id, std::string message_id, std::string session_id,
                                                    std::string folder_name, std::filesystem::path folder_path,
                                                    std::uint64_t total_bytes, std::vector<std::string> child_task_ids,
                                                    std::uint32_t total_folders, async::CancellationToken cancel) {
  // The folder's parts are forwarded and assembled inside the context, since its atomics and
  // mutexes make a finished `RecvFolder` impossible to move in, as is done for a file.
  return std::make_shared<Transfer>(std::move(task_id), std::move(message_id), std::move(session_id), std::move(cancel),
                                    State::active(), std::in_place_type<TransferKind::RecvFolder>,
                                    std::move(folder_name), std::move(folder_path), std::move(child_task_ids),
                                    total_bytes, total_folders);
}

// Uses `try_load` so that one corrupt context is logged and skipped rather than ending the process
// in the middle of a count. Paused tasks give up their slot: two Active sends, one paused send and
// an Active received folder with five Active children count as 3.
bool Transfer::counts_for_admission() const {
  const auto found = state.try_load();
  if (!found) {
    transfer_logger()->error("live count skips a context with an impossible state tag task_id={} tag={}",
                             log::escape(task_id), state.tag());
    return false;
  }
  if (found->kind != State::Kind::Active) return false;
  const auto* file = kind.recv_file();
  // A child file is covered by its folder's own context, so counting it too would let one folder
  // use up the whole limit.
  return file == nullptr || !file->parent_task_id.has_value();
}

boost::asio::awaitable<bool> wait_while_paused(const Transfer& context) {
  // Subscribing comes before the first look at the state. The other way round, a resume landing
  // between the two would go unnoticed and the wait could last until some later change.
  async::WatchReceiver<std::uint64_t> changes = context.state.changes();
  while (!context.cancel.is_cancelled() && context.state.load().is_paused()) {
    // A wake-up does not mean the pause is over, as any transition bumps the version; the loop
    // condition reads the state again. The context is held by reference, so the caller must keep
    // it alive across this suspension.
    auto changed = co_await async::with_cancel(context.cancel, changes.changed());
    if (!changed || !*changed) break;
  }
  // Read afresh because the loop can end through cancellation or a closed channel as well as a
  // resume. A context that was Active all along yields true without suspending, and a Pending one
  // yields false.
  co_return !context.cancel.is_cancelled() && context.state.load().kind == State::Kind::Active;
}

}  // namespace varrowick

#include "core/parallel_transfer/pool_send.hpp"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/async/mpsc.hpp"
#include "core/parallel_transfer/reverse_slots.hpp"
#include "core/parallel_transfer/slot_worker.hpp"
#include "core/parallel_transfer/transfer_log.hpp"

namespace varrowick::parallel_transfer {

namespace {

namespace asio = boost::asio;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using worker_pool::ClaimedSlot;
using worker_pool::SlotHandle;
using worker_pool::SlotState;

using detail::logger;

// Cancels the link monitor when the send ends, however it ends.
class HeartbeatStopper {
 public:
  explicit HeartbeatStopper(async::CancellationToken token) : token_(std::move(token)) {}
  HeartbeatStopper(const HeartbeatStopper&) = delete;
  HeartbeatStopper& operator=(const HeartbeatStopper&) = delete;
  ~HeartbeatStopper() { token_.cancel(); }

 private:
  async::CancellationToken token_;
};

// Gives claimed slots back that no slot task took over: Idle again with
// their stream, Dead without one.
asio::awaitable<void> release_claimed(worker_pool::SharedPool pool, std::vector<SlotHandle> slots) {
  for (const auto& slot : slots) {
    auto guard = co_await slot->mutex.lock();
    auto& state = slot->slot;
    if (state.state != SlotState::Busy) continue;
    state.inflight.reset();
    state.state = state.stream ? SlotState::Idle : SlotState::Dead;
  }
  pool->note_slot_change();
}

// The slots this send holds Busy while no slot task has them yet. Should the
// caller abandon the send before they are dispatched (its coroutine
// cancelled or destroyed), they are released rather than left Busy for ever,
// which would keep later sends waiting for them.
class HeldSlots {
 public:
  HeldSlots(std::weak_ptr<async::TaskGroup> tasks, worker_pool::SharedPool pool)
      : tasks_(std::move(tasks)), pool_(std::move(pool)) {}
  HeldSlots(const HeldSlots&) = delete;
  HeldSlots& operator=(const HeldSlots&) = delete;
  ~HeldSlots() {
    if (slots_.empty()) return;
    auto group = tasks_.lock();
    if (group && group->spawn(release_claimed(pool_, slots_))) return;
    for (const auto& slot : slots_) {
      if (auto guard = slot->mutex.try_lock(); guard && slot->slot.state == SlotState::Busy) {
        slot->slot.state = SlotState::Dead;
        slot->slot.inflight.reset();
      }
    }
  }

  void add(const SlotHandle& slot) { slots_.push_back(slot); }
  void handed_over(const SlotHandle& slot) { std::erase(slots_, slot); }

 private:
  std::weak_ptr<async::TaskGroup> tasks_;
  worker_pool::SharedPool pool_;
  std::vector<SlotHandle> slots_;
};

VarrowickError no_slots(const std::string& task_id) {
  return error::DeviceUnreachable{fmt::format("no pool slots available for task {}", task_id)};
}

// What one gathering phase works on.
struct Gathering {
  const PoolSendEnv& env;
  const PoolFile& file;
  const async::CancellationToken& cancel;
  std::uint8_t wanted = 1;
  std::vector<ClaimedSlot> claimed;
  HeldSlots& held;
  // Set when another request for reverse slots of the session was open: its
  // slots may still arrive, so the idle wait does not give up on an empty
  // pool before this.
  std::optional<std::chrono::steady_clock::time_point> reverse_pending_until;

  [[nodiscard]] const std::string& session_id() const { return env.pool->session_id(); }

  void take(ClaimedSlot slot) {
    held.add(slot.slot);
    claimed.push_back(std::move(slot));
  }
  void take_all(std::vector<ClaimedSlot> slots) {
    for (auto& slot : slots) take(std::move(slot));
  }
};

// A slot index reserved for a dial; given back unless a slot took it, also
// when the dial is abandoned.
class IndexReservation {
 public:
  IndexReservation(worker_pool::WorkerPool& pool, std::uint8_t index) : pool_(pool), index_(index) {}
  IndexReservation(const IndexReservation&) = delete;
  IndexReservation& operator=(const IndexReservation&) = delete;
  ~IndexReservation() {
    if (!taken_) pool_.release_slot_index(index_);
  }
  void taken() { taken_ = true; }

 private:
  worker_pool::WorkerPool& pool_;
  std::uint8_t index_;
  bool taken_ = false;
};

asio::awaitable<std::size_t> headroom(worker_pool::WorkerPool& pool) {
  const std::size_t max = pool.config().pool_max();
  const std::size_t count = co_await pool.slot_count();
  co_return count < max ? max - count : 0;
}

// New slots, one dial after the other; the first failure ends dialling.
asio::awaitable<void> dial_extra_slots(Gathering& g) {
  auto& pool = *g.env.pool;
  if (!g.env.dial) co_return;
  const std::size_t missing = g.wanted - g.claimed.size();
  const std::size_t to_dial = std::min(co_await headroom(pool), missing);
  for (std::size_t i = 0; i < to_dial; ++i) {
    if (g.cancel.is_cancelled()) {
      logger()->info("send_file_via_pool: cancel observed mid-warmup for session {}; stopping dial loop",
                     g.session_id());
      co_return;
    }
    const auto index = co_await pool.reserve_slot_index();
    if (!index) {
      logger()->warn("send_file_via_pool: no free slot index left in the pool of session {}", g.session_id());
      co_return;
    }
    IndexReservation reservation(pool, *index);
    auto stream = co_await g.env.dial(*index, std::nullopt);
    if (!stream) {
      logger()->warn("send_file_via_pool: dial extra slot {} for session {} failed: {}", *index, g.session_id(),
                     stream.error().display());
      co_return;
    }
    auto slot = co_await pool.register_extra_slot(std::move(*stream), *index);
    reservation.taken();
    g.take({*index, std::move(slot)});
  }
}

// Slots the peer dials back, asked for only when the pool has none alive.
asio::awaitable<void> request_reverse_slots(Gathering& g) {
  auto& pool = *g.env.pool;
  const std::size_t count = std::min<std::size_t>(g.wanted, co_await headroom(pool));
  if (count == 0) {
    logger()->info("send_file_via_pool: pool of session {} is at its maximum; no reverse slots requested",
                   g.session_id());
    co_return;
  }
  logger()->info("send_file_via_pool: outbound exhausted for session {}; requesting {} reverse slots", g.session_id(),
                 count);
  const auto asked_at = std::chrono::steady_clock::now();
  auto reverse =
      co_await request_reverse_pool_slots(*g.env.manager, g.session_id(), g.env.peer.id,
                                          static_cast<std::uint32_t>(count), g.env.timing.reverse_slot_wait, g.cancel);
  if (!reverse) {
    logger()->warn("request_reverse_pool_slots failed for session {}: {}", g.session_id(), reverse.error().display());
    if (is_reverse_request_already_open(reverse.error())) {
      g.reverse_pending_until = asked_at + g.env.timing.reverse_slot_wait;
    }
    co_return;
  }
  for (auto& [index, stream] : *reverse) {
    auto slot = co_await pool.register_extra_slot(std::move(stream), index);
    g.take({index, std::move(slot)});
  }
}

// Idle slots that free up later, while any slot of the pool is alive (or
// another request's reverse slots may still come). Woken by the pool's slot
// changes, with no poll period; the reader is taken before the first look.
// It also wakes when another request's reverse slots are due and for its
// progress report.
asio::awaitable<void> wait_for_idle_slots(Gathering& g) {
  using Clock = std::chrono::steady_clock;
  auto& pool = *g.env.pool;
  const auto& timing = g.env.timing;
  async::WatchReceiver<std::uint64_t> changes = pool.slot_changes();
  const auto started = Clock::now();
  auto next_report = started + timing.idle_wait_report_every;
  while (g.claimed.empty() && !g.cancel.is_cancelled()) {
    const bool reverse_pending = g.reverse_pending_until && Clock::now() < *g.reverse_pending_until;
    if (!reverse_pending && co_await pool.live_slot_count() == 0) co_return;
    g.take_all(co_await pool.try_claim_idle_slots(g.wanted));
    if (!g.claimed.empty()) {
      logger()->info("send_file_via_pool: claimed {} slot(s) for task {} after waiting {}ms", g.claimed.size(),
                     g.file.task_id, duration_cast<milliseconds>(Clock::now() - started).count());
      co_return;
    }
    auto wake = next_report;
    if (reverse_pending) wake = std::min(wake, *g.reverse_pending_until);
    const auto now = Clock::now();
    auto changed = co_await async::with_cancel(
        g.cancel, async::with_timeout(changes.changed(), wake > now ? wake - now : async::Duration::zero()));
    if (!changed) co_return;  // cancelled
    if (Clock::now() >= next_report) {
      logger()->info("send_file_via_pool: waiting for idle slot for task {} (waited {}s, live_slots={})",
                     g.file.task_id, duration_cast<std::chrono::seconds>(Clock::now() - started).count(),
                     co_await pool.live_slot_count());
      next_report = Clock::now() + timing.idle_wait_report_every;
    }
  }
}

// A gathered slot whose stream has been taken out for the file.
struct ReadySlot {
  std::uint8_t index = 0;
  SlotHandle slot;
  TlsStream stream;
  std::optional<std::uint64_t> connected_at_ms;
};

// Takes every claimed slot's stream out; a slot without one is set Dead and
// left out, so that the worker numbering covers only slots that will run.
asio::awaitable<std::vector<ReadySlot>> take_streams(worker_pool::WorkerPool& pool, std::vector<ClaimedSlot> claimed,
                                                     HeldSlots& held) {
  std::vector<ReadySlot> ready;
  ready.reserve(claimed.size());
  for (auto& [index, slot] : claimed) {
    std::optional<TlsStream> stream;
    std::optional<std::uint64_t> connected_at;
    {
      auto guard = co_await slot->mutex.lock();
      auto& state = slot->slot;
      stream = std::exchange(state.stream, std::nullopt);
      connected_at = state.connected_at_ms;
      if (stream) {
        state.state = SlotState::Busy;
      } else {
        state.state = SlotState::Dead;
        state.inflight.reset();
      }
    }
    if (!stream) {
      held.handed_over(slot);
      pool.note_slot_change();
      logger()->warn("send_file_via_pool: slot {} writer absent at dispatch", index);
      continue;
    }
    ready.push_back(ReadySlot{index, std::move(slot), std::move(*stream), connected_at});
  }
  co_return ready;
}

using SlotReport = std::pair<std::size_t, SlotOutcome>;

// One slot's task: its outcome goes to the send, tagged with its worker id.
// The dispatch (and with it the progress sender) is gone before the outcome
// is reported.
asio::awaitable<void> run_slot(std::size_t worker, SlotDispatch dispatch, worker_pool::SharedPool pool,
                               async::MpscSender<SlotReport> results) {
  SlotOutcome outcome = co_await supervise_slot_send(std::move(dispatch));
  pool->note_slot_change();
  (void)results.try_send(SlotReport{worker, std::move(outcome)});
}

// Starts the redial of a slot in the engine's task group. When the group no
// longer takes tasks (shutdown) or nothing can dial, the slot is given up
// instead of being left Reconnecting for ever.
RedialHook redial_hook(const PoolSendEnv& env) {
  return [tasks = std::weak_ptr<async::TaskGroup>(env.tasks), manager = env.manager, pool = env.pool, dial = env.dial,
          schedule = env.timing.reconnect](SlotHandle slot, std::uint8_t index) {
    auto group = tasks.lock();
    if (!dial || !group || !group->spawn(try_reconnect_slot(SlotRedial{manager, pool, slot, index, dial, schedule}))) {
      if (auto guard = slot->mutex.try_lock(); guard && slot->slot.state == SlotState::Reconnecting) {
        slot->slot.state = SlotState::Dead;
      }
    }
    pool->note_slot_change();
  };
}

// Raises the published progress to the whole file.
void publish_complete(const async::WatchSender<TransferProgress>& progress, const PoolFile& file) {
  const TransferProgress current = progress.borrow();
  std::uint64_t chunks = current.total_chunks;
  if (chunks == 0) {
    const std::uint64_t size = std::max<std::uint64_t>(file.chunk_size, 1);
    chunks = std::max<std::uint64_t>(1, file.file_size / size + (file.file_size % size != 0));
  }
  publish_progress(progress, PoolSendCounters(file.file_size, chunks));
}

// Gathers up to `g.wanted` slots: idle ones, dialled ones, reverse ones,
// and idle ones that free up later.
asio::awaitable<void> gather_slots(Gathering& g) {
  auto& pool = *g.env.pool;
  g.take_all(co_await pool.try_claim_idle_slots(g.wanted));
  if (g.claimed.size() < g.wanted) co_await dial_extra_slots(g);
  if (g.claimed.empty() && !g.cancel.is_cancelled() && co_await pool.live_slot_count() == 0) {
    co_await request_reverse_slots(g);
  }
  if (g.claimed.empty()) co_await wait_for_idle_slots(g);
}

// Runs one task per ready slot and the link monitor, and waits for every
// slot's outcome; the first failure in worker order decides.
asio::awaitable<Result<void>> run_workers(const PoolSendEnv& env, const PoolFile& file,
                                          const async::CancellationToken& cancel,
                                          const async::WatchSender<TransferProgress>& progress,
                                          std::vector<ReadySlot> ready, HeldSlots& held) {
  auto& pool = *env.pool;
  const std::string& task_id = file.task_id;
  const auto num_workers = static_cast<std::uint8_t>(ready.size());
  const std::uint32_t file_seq = pool.next_file_seq();
  for (std::size_t worker = 0; worker < ready.size(); ++worker) {
    auto guard = co_await ready[worker].slot->mutex.lock();
    ready[worker].slot->slot.inflight =
        worker_pool::InflightFile{task_id, cancel, file_seq, static_cast<std::uint8_t>(worker), num_workers};
  }

  const TransferProgress start = progress.borrow();
  auto counters = std::make_shared<PoolSendCounters>(start.bytes_sent, start.completed_chunks);
  counters->expect_assignments(file.file_size, ready.size());
  auto link = std::make_shared<LinkCounters>();
  const async::CancellationToken monitor_token = cancel.child();
  const HeartbeatStopper stopper(monitor_token);
  env.tasks->spawn(
      link_health_monitor(LinkHealthWatch{task_id, pool.session_id(), fmt::format("{}:{}", env.peer.ip, env.peer.port),
                                          monitor_token, link, env.timing.link_health_interval}));

  const RedialHook on_redial = redial_hook(env);
  const SlotSendEnv slot_env{cancel, progress, counters, link, env.blocking, env.timing.slot, env.hold};
  auto [results_tx, results_rx] = async::mpsc_channel<SlotReport>(ready.size());
  std::vector<std::optional<SlotOutcome>> outcomes(ready.size());
  std::size_t started = 0;
  for (std::size_t worker = 0; worker < ready.size(); ++worker) {
    ReadySlot& r = ready[worker];
    SlotFile slot_file;
    slot_file.file_path = file.file_path;
    slot_file.task_id = task_id;
    slot_file.file_seq = file_seq;
    slot_file.file_size = file.file_size;
    slot_file.chunk_size = file.chunk_size;
    slot_file.worker_id = static_cast<std::uint8_t>(worker);
    slot_file.num_workers = num_workers;
    slot_file.verification = file.verification;
    slot_file.slot_index = r.index;
    slot_file.slot_connected_at_ms = r.connected_at_ms;
    SlotDispatch dispatch{r.index, r.slot, std::move(r.stream), std::move(slot_file), slot_env, on_redial};
    if (env.tasks->spawn(run_slot(worker, std::move(dispatch), env.pool, results_tx))) {
      held.handed_over(r.slot);
      ++started;
      continue;
    }
    // The engine is shutting down: the stream went with the task that never
    // started.
    held.handed_over(r.slot);
    {
      auto guard = co_await r.slot->mutex.lock();
      r.slot->slot.state = SlotState::Dead;
      r.slot->slot.inflight.reset();
    }
    pool.note_slot_change();
    VarrowickError refused = error::Cancelled{};
    outcomes[worker] = SlotOutcome{r.index, tl::unexpected(std::move(refused))};
  }
  {
    // Only the slot tasks hold senders now: should one vanish without a
    // report, the channel closes instead of leaving this wait hanging.
    [[maybe_unused]] const auto released = std::move(results_tx);
  }
  for (std::size_t received = 0; received < started; ++received) {
    auto report = co_await results_rx.receive();
    if (!report) break;
    outcomes[report->first] = std::move(report->second);
  }

  std::optional<VarrowickError> first_failure;
  for (auto& outcome : outcomes) {
    if (!outcome) {
      logger()->warn("send_file_via_pool: slot task panicked: {}", "task ended without a result");
      if (!first_failure) first_failure = error::FileWriteFailed{"pool slot panic: task ended without a result"};
      continue;
    }
    if (outcome->result) continue;
    logger()->warn("send_file_via_pool: slot {} failed for task {}: {}", outcome->slot_index, task_id,
                   outcome->result.error().display());
    if (!first_failure) first_failure = std::move(outcome->result.error());
  }
  if (first_failure) co_return tl::unexpected(std::move(*first_failure));
  co_return Result<void>{};
}

}  // namespace

// The phases run as coroutines of their own, which keeps each frame small:
// g++ 12 wrongly warns about the deallocation of coroutine frames of more
// than about 1 KiB (-Wmismatched-new-delete).
asio::awaitable<Result<void>> send_file_via_pool(PoolSendEnv env, PoolFile file, async::CancellationToken cancel,
                                                 async::WatchSender<TransferProgress> progress) {
  auto& pool = *env.pool;
  const std::string& session_id = pool.session_id();
  const std::uint32_t classified = pool.config().classify(file.file_size).workers;
  HeldSlots held(env.tasks, env.pool);
  Gathering g{env, file, cancel, static_cast<std::uint8_t>(std::clamp<std::uint32_t>(classified, 1, 255)),
              {},  held, {}};

  // The snapshot takes every slot's lock in turn: only for a log that shows
  // it, and at debug, as it comes once per file.
  if (logger()->should_log(spdlog::level::debug)) {
    const std::string snapshot = co_await pool.diag_slot_snapshot();
    logger()->debug(
        "send_file_via_pool entry — pool slot snapshot before claim+ping diag_tag=POOL_AUDIT_AT_SEND_ENTRY task_id={} "
        "session_id={} n_workers={} snapshot={}",
        file.task_id, session_id, g.wanted, snapshot);
  }
  if (const std::size_t pruned = co_await pool.prune_dead_slots(); pruned > 0) {
    logger()->info("send_file_via_pool: pruned {} Dead slot(s) from session {} pool", pruned, session_id);
  }

  co_await gather_slots(g);
  std::vector<ReadySlot> ready = co_await take_streams(pool, std::move(g.claimed), held);
  if (ready.empty()) co_return tl::unexpected(no_slots(file.task_id));
  auto sent = co_await run_workers(env, file, cancel, progress, std::move(ready), held);
  if (sent) publish_complete(progress, file);
  co_return sent;
}

}  // namespace varrowick::parallel_transfer

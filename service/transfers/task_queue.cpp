// The admission queue, the live count, the drain loop and the lookups of a
// received offer that deferred admission needs.

#include "service/transfers/task_queue.hpp"
#include "core/session/control_action.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/async/blocking.hpp"
#include "core/async/timeout.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "core/storage.hpp"
#include "service/transfers/child_size_bound.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {

namespace asio = boost::asio;

namespace {

// The logger is looked up on the first call and kept in a function-local static, so the lookup
// does not run during static initialization and later calls reuse its result.
auto task_queue_logger() {
  static const auto instance = log::get("varrowick_service::transfers");
  return instance;
}

// The newest messages of a session searched for an offer.
constexpr std::uint32_t OFFER_SEARCH_PAGE = 200;

// Saturates instead of wrapping: a count of 4294967296 becomes 4294967295, where a bare cast would
// give 0.
std::uint32_t clamp_u32(std::size_t n) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

// A matched message row together with its payload already parsed, so callers do not parse
// payload_json a second time.
struct OfferRow {
  MessageRecord record;
  json::Value payload;
};

// The first "file" row, oldest first among the session's newest 200
// messages, whose payload is an object with "task_id" equal to `task_id`
// (and "is_folder": true when `folder_only`).
Result<std::optional<OfferRow>> find_offer_row(const Database& db, std::string_view session_id,
                                               std::string_view task_id, bool folder_only) {
  auto page = db.list_messages(session_id, OFFER_SEARCH_PAGE, 0);
  // A failed read is returned as an error and stays distinct from an empty optional, which means
  // that the read succeeded but no row matched.
  if (!page) return tl::unexpected(std::move(page.error()));
  for (auto& record : *page) {
    // The substring search is a cheap filter that spares most rows a JSON parse. It proves nothing
    // by itself, since the id may stand under another key, so the exact comparison with "task_id"
    // below still decides.
    if (record.msg_type != "file" || record.payload_json.find(task_id) == std::string::npos) continue;
    auto payload = json::parse_strict(record.payload_json);
    // A payload that does not parse is skipped rather than returned as an error, so one bad row
    // cannot hide the offer in a later one.
    if (!payload || !payload->is_object()) continue;
    const auto id = payload->find("task_id");
    if (id == payload->end() || !id->is_string() || id->get_ref<const std::string&>() != task_id) continue;
    if (folder_only) {
      const auto is_folder = payload->find("is_folder");
      if (is_folder == payload->end() || !is_folder->is_boolean() || !is_folder->get<bool>()) continue;
    }
    return OfferRow{std::move(record), std::move(*payload)};
  }
  return std::nullopt;
}

// A size that is missing, negative, fractional or stored as text reads as 0, so a caller cannot
// tell an unknown size from an empty file.
std::uint64_t offer_file_size(const json::Value& payload) {
  const auto size = payload.find("file_size");
  return size != payload.end() && size->is_number_unsigned() ? size->get<std::uint64_t>() : 0;
}

// What the database hands out for a manifest it cannot decrypt.
bool is_corrupted_marker(const json::Value& value) {
  // The marker must be the sole key. An object that carries "__corrupted__" beside other keys is
  // treated as an ordinary manifest.
  if (!value.is_object() || value.size() != 1) return false;
  const auto flag = value.find("__corrupted__");
  return flag != value.end() && flag->is_boolean() && flag->get<bool>();
}

// The quotes keep an empty text visible in the log and set a stored status apart from the bare
// none that admit_queued prints when it has no status.
std::string quoted_for_log(std::string_view text) { return fmt::format("\"{}\"", log::escape(text)); }

// Ends a context whose start failed, so that it neither holds an admission
// slot nor stays `Sending` with no task behind it: Terminal Failed, token
// fired, status `Failed` with the error's code, removed from the live map
// (when the map still holds this context). None when another path owns its
// end: it is paused or already over.
asio::awaitable<std::optional<api::ErrorReason>> end_failed_start(const ServiceParts& parts,
                                                                  const TransferRegistry& registry,
                                                                  std::shared_ptr<Transfer> context,
                                                                  const VarrowickError& error,
                                                                  std::string_view caller) {
  // This call decides who owns the end, so it comes before any write. Storing Failed first would
  // overwrite the status of a transfer that was paused or had already ended by another path.
  if (!end_transfer(*context, TerminalReason::Failed, caller)) {
    task_queue_logger()->info("context not ended after its failed start task_id={} state={} caller={}",
                              log::escape(context->task_id), context->state.load().debug_text(), caller);
    co_return std::nullopt;
  }

  api::ErrorReason reason = api::extract_error_reason(error);
  // The lambda and the string views it builds refer to context and reason in this coroutine's
  // frame. That holds because the call is awaited here; context may be moved away only afterwards.
  co_await async::run_blocking(parts.executors.blocking, [&] {
    TransferRegistry::update_status_with_error_and_emit(
        *parts.db, parts.events,
        {.message_id = context->message_id, .session_id = context->session_id, .status = MessageStatus::Failed},
        {.code = reason.code, .reason = reason.message});
  });
  (void)co_await registry.remove_transfer_if(std::move(context));
  co_return reason;
}

}  // namespace

// --- the queue ----------------------------------------------------------------------------

const std::string& QueuedTask::task_id() const {
  // Both request forms carry a task_id. The reference points into this task, so copy the id before
  // moving the task, as admit_or_enqueue does.
  return std::visit([](const auto& r) -> const std::string& { return r.task_id; }, request);
}

// Returns the 1-based position at the moment of insertion: the first entry of an empty queue gets
// 1. It does not wake the drain loop.
asio::awaitable<std::uint32_t> TaskQueue::push_back(QueuedTask task) {
  auto guard = co_await mutex_.lock();
  tasks_.push_back(std::move(task));
  co_return clamp_u32(tasks_.size());
}

asio::awaitable<std::optional<QueuedTask>> TaskQueue::pop_front() {
  auto guard = co_await mutex_.lock();
  if (tasks_.empty()) co_return std::nullopt;
  std::optional<QueuedTask> front(std::move(tasks_.front()));
  tasks_.pop_front();
  co_return front;
}

// Takes out every entry with this id and keeps the order of the rest: from A, B, A, removing A
// returns two tasks and leaves B. The new deque replaces the old one while the lock is still held,
// so no other user of the queue sees it half moved.
asio::awaitable<std::vector<QueuedTask>> TaskQueue::remove_task(std::string task_id) {
  std::vector<QueuedTask> removed;
  auto guard = co_await mutex_.lock();
  std::deque<QueuedTask> kept;
  for (auto& task : tasks_) {
    if (task.task_id() == task_id) {
      removed.push_back(std::move(task));
    } else {
      kept.push_back(std::move(task));
    }
  }
  tasks_ = std::move(kept);
  co_return removed;
}

// The count can be out of date as soon as the lock is released, so drain_pass uses it as a budget
// and still handles an empty pop.
asio::awaitable<std::size_t> TaskQueue::size() {
  auto guard = co_await mutex_.lock();
  co_return tasks_.size();
}

// The result is dropped because a notification and an elapsed idle time lead to the same thing,
// another drain pass.
asio::awaitable<void> TaskQueue::wait(std::chrono::steady_clock::duration idle) {
  (void)co_await async::with_timeout(notify_.notified(), idle);
}

// --- admission ----------------------------------------------------------------------------

asio::awaitable<std::uint32_t> TransferRegistry::enqueue_task(QueuedTask task) const {
  // Appends without checking the limit, announcing a position or waking the drain loop;
  // admit_or_enqueue is the path that checks and announces.
  co_return co_await task_queue_->push_back(std::move(task));
}

void TransferRegistry::notify_drain() const { task_queue_->notify(); }

// Counts the contexts in the map that report themselves as counting for admission, so the result
// can be smaller than the map. The local shared pointer keeps the map alive while the coroutine is
// suspended.
asio::awaitable<std::uint32_t> TransferRegistry::live_task_count() const {
  const std::shared_ptr<TransferMap> map = transfers_;
  std::uint32_t live = 0;
  for (const std::shared_ptr<Transfer>& context : co_await map->contexts()) {
    if (context->counts_for_admission()) ++live;
  }
  co_return live;
}

// The gate is held from the count until start has finished, so two callers cannot both claim the
// last slot. With limit 3 and 2 live, the first caller starts; the second waits at the gate, then
// counts 3 and is queued. This requires start to have its context in the live map before it
// returns.
asio::awaitable<Admission> TransferRegistry::admit_or_enqueue(QueuedTask request,
                                                              std::function<asio::awaitable<bool>()> start) const {
  // Declared before the guard, so it is destroyed after it: the queue that owns the gate outlives
  // the lock taken on it.
  const std::shared_ptr<TaskQueue> queue = task_queue_;
  auto gate = co_await queue->admission_gate().lock();
  const std::uint32_t live = co_await live_task_count();
  const std::uint32_t limit =
      co_await async::run_blocking(parts_.executors.blocking, [this] { return parts_.tuning.max_concurrent_tasks(); });
  // The comparison is not an equality because the limit can be lower than the live count: 3 live
  // under a limit of 2 must still queue. A limit of 0 queues every request.
  if (live >= limit) {
    // The id is copied first because the request is moved into the queue before the event is
    // built.
    std::string task_id = request.task_id();
    const std::uint32_t position = co_await queue->push_back(std::move(request));
    AppEvent queued{AppEvent::TaskQueued{std::move(task_id), position}};
    parts_.broadcast(std::move(queued));
    co_return Admission{Admission::Outcome::Queued, position};
  }
  // An empty start function counts as a refusal. Refused means that a slot was free but nothing
  // was started, and the request is not queued.
  const bool started = start ? co_await start() : false;
  co_return Admission{started ? Admission::Outcome::Admitted : Admission::Outcome::Refused, 0};
}

// Sends one TaskDequeued event however many entries were removed. A result of 0 means that nothing
// was queued under this id, and then no event goes out.
asio::awaitable<std::size_t> TransferRegistry::remove_queued_task(std::string task_id) const {
  const std::vector<QueuedTask> removed = co_await task_queue_->remove_task(task_id);
  if (!removed.empty()) {
    task_queue_logger()->info("removed queued admission request task_id={} count={}", log::escape(task_id),
                              removed.size());
    AppEvent dequeued{AppEvent::TaskDequeued{task_id}};
    parts_.broadcast(std::move(dequeued));
  }
  co_return removed.size();
}

// Does nothing unless the id belongs to a live send. Otherwise it ends the context first, then
// tells the app, then the peer, and last wakes the drain loop, so everyone is told about a
// transfer that is already over.
asio::awaitable<void> TransferRegistry::fail_accepted_dispatch(std::string task_id, VarrowickError error) const {
  const std::shared_ptr<Transfer> context = co_await find_transfer(task_id);
  if (!context || context->kind.send() == nullptr) co_return;
  const std::optional<api::ErrorReason> reason =
      co_await end_failed_start(parts_, *this, context, error, "fail_accepted_dispatch");
  // Without a reason another path owns the end of this transfer, so neither the app nor the peer
  // may be told here that it failed.
  if (!reason) co_return;
  // accepted stays unset because this event reports a failed start, not the answer to an offer.
  AppEvent response{AppEvent::FileResponse{.task_id = task_id,
                                           .session_id = context->session_id,
                                           .accepted = std::nullopt,
                                           .cancelled = false,
                                           .failed = true,
                                           .code = reason->code}};
  parts_.broadcast(std::move(response));
  // The peer has accepted and waits for data that will not come.
  auto told =
      co_await parts_.sessions->send_system_message(context->session_id, wire_text(ControlAction::FileCancel), task_id);
  // A failed send to the peer is logged and not returned: the local transfer has already ended and
  // its slot still has to be offered to the queue.
  if (!told) {
    task_queue_logger()->debug("file_cancel after failed start not sent task_id={}: {}", log::escape(task_id),
                               told.error().display());
  }
  // Ending the context freed an admission slot, so a queued request may now fit.
  notify_drain();
}

// Replaces both callbacks at once, including any installed earlier through the two single setters.
void TransferRegistry::set_drain_dispatch(DrainDispatch dispatch) {
  std::lock_guard lock(drain_dispatch_mutex_);
  drain_dispatch_ = std::move(dispatch);
}

// Changes the sender callback and leaves the receiver one alone, so the two sides can be installed
// separately and in either order.
void TransferRegistry::set_sender_admit(decltype(DrainDispatch::sender_admit) admit) {
  std::lock_guard lock(drain_dispatch_mutex_);
  drain_dispatch_.sender_admit = std::move(admit);
}

void TransferRegistry::set_receiver_admit(decltype(DrainDispatch::receiver_admit) admit) {
  std::lock_guard lock(drain_dispatch_mutex_);
  drain_dispatch_.receiver_admit = std::move(admit);
}

// Returns a copy so that the callbacks run without the mutex held. A callback replaced meanwhile
// takes effect from the next queued request.
DrainDispatch TransferRegistry::drain_dispatch() const {
  std::lock_guard lock(drain_dispatch_mutex_);
  return drain_dispatch_;
}

// --- the drain loop -----------------------------------------------------------------------

void TransferRegistry::init_drain_task() {
  // The once flag keeps repeated calls from starting a second loop. The registry must already be
  // owned by a shared_ptr: otherwise the weak pointer is empty and the loop ends at its first
  // wake-up.
  std::call_once(drain_started_, [this] { (void)drain_tasks_.spawn(run_drain_loop(weak_from_this(), task_queue_)); });
}

asio::awaitable<void> TransferRegistry::close_drain() { co_await drain_tasks_.close(); }

// The loop holds the registry weakly so that it does not keep it alive, but owns the queue,
// because it waits there while the registry may be destroyed.
asio::awaitable<void> TransferRegistry::run_drain_loop(std::weak_ptr<TransferRegistry> weak,
                                                       std::shared_ptr<TaskQueue> queue) {
  for (;;) {
    // The idle limit gives a pass even without a notification, and bounds how long the loop
    // lingers after the registry is gone.
    co_await queue->wait(TaskQueue::IDLE_WAKE);
    // The strong reference lives for one round and is released before the next wait.
    const std::shared_ptr<TransferRegistry> registry = weak.lock();
    if (!registry) co_return;
    // The failure text is carried out of the handler because co_await is not allowed inside a
    // catch block, and the cancellation check below needs it.
    std::optional<std::string> failure;
    try {
      co_await registry->drain_pass();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure) continue;
    // A pass cut short by the group's close is no fault; the loop ends.
    const asio::cancellation_state own = co_await asio::this_coro::cancellation_state;
    if (own.cancelled() != asio::cancellation_type::none) co_return;
    // One faulty admission must not end admission for the process.
    task_queue_logger()->error("admission drain pass failed: {}", *failure);
  }
}

// Handles at most as many requests as were queued at the start. With 3 queued and the first one
// queued again, the pass stops after 3 and leaves the returned one waiting.
asio::awaitable<void> TransferRegistry::drain_pass() {
  // Requests queued again during this pass wait for the next wake-up, so a
  // pass always ends.
  std::size_t budget = co_await task_queue_->size();
  for (; budget > 0; --budget) {
    // Counted anew for each request because the previous one may have taken a slot. With limit 3,
    // 1 live and 3 queued, two are started, the third count finds 3 live, and the last request
    // stays in the queue.
    const std::uint32_t live = co_await live_task_count();
    const std::uint32_t limit = co_await async::run_blocking(parts_.executors.blocking,
                                                             [this] { return parts_.tuning.max_concurrent_tasks(); });
    if (live >= limit) co_return;
    std::optional<QueuedTask> next = co_await task_queue_->pop_front();
    // The queue can run empty before the budget does, since remove_queued_task may take entries
    // out during the pass.
    if (!next) co_return;
    // Announced before admission, so listeners see the request leave the queue ahead of any event
    // its start causes. It is sent even when admit_queued then drops the request.
    AppEvent dequeued{AppEvent::TaskDequeued{next->task_id()}};
    parts_.broadcast(std::move(dequeued));
    co_await admit_queued(std::move(*next));
  }
}

// The request has already left the queue, so an early return here drops it for good. Sends go
// straight to their callback, while receives first have their stored offer checked again.
asio::awaitable<void> TransferRegistry::admit_queued(QueuedTask task) {
  const DrainDispatch dispatch = drain_dispatch();
  if (const auto* sender = std::get_if<QueuedTask::SenderAdmit>(&task.request)) {
    const std::string task_id = sender->task_id;
    if (!dispatch.sender_admit) {
      task_queue_logger()->warn("drain: no sender dispatch installed; dropping queued send task_id={}",
                                log::escape(task_id));
      co_return;
    }
    Result<void> admitted = co_await dispatch.sender_admit(task_id);
    if (!admitted) {
      VarrowickError error = std::move(admitted.error());
      task_queue_logger()->warn("F13 queued sender admit failed for {}: {}", log::escape(task_id), error.display());
      // The accepted send may already have a context in the live map. Leaving it there after the
      // failure would keep a slot occupied with nothing running.
      co_await fail_accepted_dispatch(task_id, std::move(error));
    }
    co_return;
  }

  const auto receiver = std::get<QueuedTask::ReceiverAdmit>(std::move(task.request));
  // The offer may have ended while the request waited, so its stored status is read again now. A
  // failed read and a missing row both give no status, and the request is then skipped.
  const auto status = co_await async::run_blocking(parts_.executors.blocking, [&]() -> std::optional<std::string> {
    auto row = find_offer_row(*parts_.db, receiver.session_id, receiver.task_id, false);
    if (!row || !*row) return std::nullopt;
    return (*row)->record.status;
  });
  if (!status || ends_queued_receive(*status)) {
    task_queue_logger()->info("F13 drain: skipping queued recv-accept for task_id={} (offer status: {})",
                              log::escape(receiver.task_id), status ? quoted_for_log(*status) : std::string("none"));
    co_return;
  }
  if (!dispatch.receiver_admit) {
    task_queue_logger()->warn("drain: no receiver dispatch installed; dropping queued accept task_id={}",
                              log::escape(receiver.task_id));
    co_return;
  }
  // Remembered so that a context made by this dispatch can be told from an older one. If none
  // existed before and one exists after a failure, the dispatch made it; if both lookups give the
  // same pointer, it is left alone.
  const std::shared_ptr<Transfer> before = co_await find_transfer(receiver.task_id);
  Result<void> admitted = co_await dispatch.receiver_admit(receiver);
  if (admitted) co_return;
  const VarrowickError error = std::move(admitted.error());
  task_queue_logger()->warn("F13 queued receiver admit failed for {}: {}", log::escape(receiver.task_id),
                            error.display());
  // A folder accept that failed after it made its context (its answer to the
  // peer could not be sent) would leave that context counting for ever.
  const std::shared_ptr<Transfer> after = co_await find_transfer(receiver.task_id);
  if (after && after != before && after->kind.recv_folder() != nullptr) {
    // The loop is woken only when the context was really ended here; otherwise this call has freed
    // no slot.
    if (co_await end_failed_start(parts_, *this, after, error, "drain_receiver_admit")) notify_drain();
  }
}

// --- offer lookups ------------------------------------------------------------------------

Result<std::optional<OfferSize>> TransferRegistry::find_offer_size(std::string_view session_id,
                                                                   std::string_view task_id) const {
  // The last argument is false, so a folder offer matches as well as a single file.
  auto row = find_offer_row(*parts_.db, session_id, task_id, false);
  if (!row) return tl::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  return OfferSize{offer_file_size((*row)->payload), (*row)->record.id};
}

// Has three outcomes: an empty optional when no folder offer is found, an error when the manifest
// is not ready or an entry is refused, and otherwise the full lookup. One bad entry fails the
// whole offer; no partial result is returned.
Result<std::optional<FolderOfferLookup>> TransferRegistry::find_folder_offer(std::string_view session_id,
                                                                             std::string_view task_id,
                                                                             storage::NameRules rules) const {
  auto row = find_offer_row(*parts_.db, session_id, task_id, true);
  if (!row) return tl::unexpected(std::move(row.error()));
  if (!*row) return std::nullopt;
  // Refers into row, which must stay alive and unmoved for the rest of the function.
  const json::Value& offer = (*row)->payload;

  FolderOfferLookup lookup;
  lookup.message_id = (*row)->record.id;
  lookup.total_size = offer_file_size(offer);
  lookup.folder_name = "folder";
  if (const auto name = offer.find("folder_name"); name != offer.end() && name->is_string()) {
    lookup.folder_name = name->get<std::string>();
  }
  // Only an explicit false refuses the offer. An absent or non-boolean "manifest_ready" passes,
  // and the stored manifest checked below decides.
  if (const auto ready = offer.find("manifest_ready");
      ready != offer.end() && ready->is_boolean() && !ready->get<bool>()) {
    return fail(error::FolderManifestNotReady{std::string(task_id)});
  }

  auto stored = parts_.db->get_folder_manifest(task_id);
  if (!stored) return tl::unexpected(std::move(stored.error()));
  // A manifest that cannot be decrypted is as good as none: accepting it
  // would make an empty folder and refuse every child.
  if (!*stored || !(*stored)->is_object() || is_corrupted_marker(**stored)) {
    return fail(error::FolderManifestNotReady{std::string(task_id)});
  }
  const json::Value& manifest = **stored;

  // Storing the offer stores its (empty) file list as the manifest; a folder
  // is never offered without a file, so a manifest that lists none is the
  // offer's own and the real one is still on its way.
  const auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array() || files->empty()) {
    return fail(error::FolderManifestNotReady{std::string(task_id)});
  }
  api::ChildSizeBound bound(lookup.total_size);
  for (const auto& entry : *files) {
    if (!entry.is_object()) continue;
    // The bound keeps its state across the loop and sees each object entry before its path and id
    // are looked at, so an entry lacking those still goes through the size check.
    if (auto within = bound.add(entry); !within) {
      task_queue_logger()->warn("Rejecting folder offer task_id={}: {}", log::escape(task_id),
                                within.error().display());
      return tl::unexpected(std::move(within.error()));
    }
    // An entry without a textual path is not refused here; a path that is present must pass the
    // caller's name rules.
    if (const auto path = entry.find("path"); path != entry.end() && path->is_string()) {
      const auto& text = path->get_ref<const std::string&>();
      if (auto valid = storage::validate_relative_path(text, rules); !valid) {
        task_queue_logger()->warn("Rejecting folder offer task_id={} due to unsafe child path={}: {}",
                                  log::escape(task_id), quoted_for_log(text), valid.error().display());
        return tl::unexpected(std::move(valid.error()));
      }
    }
    // Ids are collected in manifest order, and entries without one add nothing. The list can
    // therefore be shorter than "files" and must not be matched to it by index.
    if (const auto child = entry.find("task_id"); child != entry.end() && child->is_string()) {
      lookup.child_task_ids.push_back(child->get<std::string>());
    }
  }
  const auto dirs = manifest.find("empty_dirs");
  // The key is optional: when it is absent or not an array, the folder simply has no empty
  // directories.
  if (dirs != manifest.end() && dirs->is_array()) {
    for (const auto& entry : *dirs) {
      if (!entry.is_string()) continue;
      const auto& text = entry.get_ref<const std::string&>();
      if (auto valid = storage::validate_relative_path(text, rules); !valid) {
        task_queue_logger()->warn("Rejecting folder offer task_id={} due to unsafe empty_dir={}: {}",
                                  log::escape(task_id), quoted_for_log(text), valid.error().display());
        return tl::unexpected(std::move(valid.error()));
      }
      // Reached after validation, so the result holds no directory path that the name rules
      // refused.
      lookup.empty_dirs.push_back(text);
    }
  }
  return lookup;
}

}  // namespace varrowick

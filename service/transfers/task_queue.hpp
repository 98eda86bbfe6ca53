#pragma once
// Admission of transfer tasks. At most "transfer.max_concurrent_tasks"
// transfers run at once; a transfer that would start at the limit leaves a
// request in the `TaskQueue` instead, and the drain loop
// (`TransferRegistry::init_drain_task`) admits queued requests in arrival order
// whenever the live count falls below the limit: woken by
// `TransferRegistry::notify_drain`, else once a second.
//
// Deciding is exact under contention. Every admission runs under the
// queue's admission gate: the live count is taken with the live map's read
// lock (waited for, never skipped), and the caller's `start` step, which
// makes the task count (Pending -> Active, or a context inserted), runs
// before the gate opens for the next caller. So racing callers can never
// admit more tasks than the limit allows; a received single file, whose
// context appears only with its first chunk stream, is the one kind that
// does not count until then.
//
// Ownership: one `TaskQueue` per `TransferRegistry`, shared with the drain loop.
// The queue's mutex is held only to push, pop or remove; the gate is held
// across the count and the `start` step, never across network or disk I/O.
// Requests live in memory only and are lost when the process ends.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/mutex.hpp"
#include "core/async/notify.hpp"
#include "core/error.hpp"

namespace varrowick {

// One admission request.
struct QueuedTask {
  // An accepted send waiting to start; its context stays Pending meanwhile.
  struct SenderAdmit {
    std::string task_id;
    friend bool operator==(const SenderAdmit&, const SenderAdmit&) = default;
  };
  // A local accept of an incoming offer waiting to be answered.
  struct ReceiverAdmit {
    std::string session_id;
    std::string task_id;
    std::optional<std::string> save_as_target;  // directory chosen by "save as"
    friend bool operator==(const ReceiverAdmit&, const ReceiverAdmit&) = default;
  };

  std::variant<SenderAdmit, ReceiverAdmit> request;

  [[nodiscard]] const std::string& task_id() const;
  friend bool operator==(const QueuedTask&, const QueuedTask&) = default;
};

// The queue, its drain notifier and the admission gate.
class TaskQueue {
 public:
  // How long the drain loop sleeps without a notification.
  static constexpr std::chrono::seconds IDLE_WAKE{1};

  // Appends; returns the queue length after the push (the task's 1-based
  // position). Does not wake the drain loop.
  [[nodiscard]] boost::asio::awaitable<std::uint32_t> push_back(QueuedTask task);
  [[nodiscard]] boost::asio::awaitable<std::optional<QueuedTask>> pop_front();
  // Takes every request of the task out of the queue and returns them.
  [[nodiscard]] boost::asio::awaitable<std::vector<QueuedTask>> remove_task(std::string task_id);
  [[nodiscard]] boost::asio::awaitable<std::size_t> size();

  // One wake-up for the drain loop; a wake-up given while it is busy is kept
  // (at most one).
  void notify() { notify_.notify_one(); }
  // Returns on a notification or once `idle` has passed.
  [[nodiscard]] boost::asio::awaitable<void> wait(std::chrono::steady_clock::duration idle);

  // Held by `TransferRegistry::admit_or_enqueue` across one decision.
  [[nodiscard]] async::AsyncMutex& admission_gate() noexcept { return gate_; }

 private:
  async::Notify notify_;
  async::AsyncMutex mutex_;
  std::deque<QueuedTask> tasks_;  // guarded by mutex_
  async::AsyncMutex gate_;
};

// The outcome of one admission decision.
struct Admission {
  enum class Outcome {
    Admitted,  // below the limit and `start` made the task count
    Queued,    // at the limit: the request was appended
    Refused,   // below the limit but `start` declined (e.g. no longer Pending)
  };
  Outcome outcome = Outcome::Refused;
  std::uint32_t position = 0;  // Queued: the queue length after the push

  friend bool operator==(const Admission&, const Admission&) = default;
};

// Where the drain loop hands admitted requests. The sending side fills
// `sender_admit` with its accepted-offer dispatch (it starts the send, or
// queues it again at the limit); the receiving side fills `receiver_admit`
// with its accept of an offer (accept set, the queued save-as target). An
// error returned means the request could not be admitted.
struct DrainDispatch {
  std::function<boost::asio::awaitable<Result<void>>(std::string task_id)> sender_admit;
  std::function<boost::asio::awaitable<Result<void>>(QueuedTask::ReceiverAdmit)> receiver_admit;
};

// A stored offer's size with the id of its message row.
struct OfferSize {
  std::uint64_t size = 0;
  std::string message_id;
  friend bool operator==(const OfferSize&, const OfferSize&) = default;
};

// The receiver's view of a stored folder offer and its manifest.
struct FolderOfferLookup {
  std::string folder_name;                  // "folder" when the offer names none
  std::vector<std::string> child_task_ids;  // the manifest's "files" entries, in order
  std::vector<std::string> empty_dirs;      // the manifest's "empty_dirs", in order
  std::string message_id;
  std::uint64_t total_size = 0;

  friend bool operator==(const FolderOfferLookup&, const FolderOfferLookup&) = default;
};

}  // namespace varrowick

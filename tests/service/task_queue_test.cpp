/*
 * Tests how transfers share a limit of three running tasks, and how the wait queue and the offers
 * behind it behave. A request goes through admit_or_enqueue, which either starts its context,
 * moving it from Pending to Active, or queues it with a position. Once a slot is free and
 * notify_drain has been called, the drain takes requests off the queue and hands them to the
 * callbacks given to set_drain_dispatch, which the tests replace with their own. The results are
 * read from the live map, the message rows and the events. The last tests look up offers in the
 * stored messages.
 */
#include "service/transfers/task_queue.hpp"

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/async/async.hpp"
#include "service/app/app_service.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/service/live_transfers.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// Holds a service, its subscription and the events read so far. Tests put contexts straight into
// the live map and so control how many slots are taken without running a real transfer.
class AdmissionTest : public test::ServiceFixture {
 protected:
  void SetUp() override {
    service_ = make_service();
    ASSERT_TRUE(service_);
    events_.emplace(service_->subscribe());
  }

  // A send context in `state` (Pending, Active or Terminal) in the live
  // map, with its outgoing message row "m_<task>".
  std::shared_ptr<Transfer> add_send(const std::string& task, State::Kind state) {
    auto context = Transfer::new_send(task, "m_" + task, "sess_1", "/src/" + task, task, 10, std::nullopt);
    // A context starts as Pending and gets to Terminal by way of Active, so the Terminal case
    // needs both steps.
    if (state != State::Kind::Pending) {
      EXPECT_TRUE(context->try_transition(State::pending(), State::active()));
    }
    if (state == State::Kind::Terminal) {
      EXPECT_TRUE(context->enter_terminal(TerminalReason::Completed));
    }
    const std::string payload = Json{{"task_id", task}}.dump();
    // The row starts as "pending_accept" whatever the state of the context, so a later "sending"
    // or "failed" must come from the code under test.
    EXPECT_TRUE(service_->db()->insert_message(MessageRecord{"m_" + task, "sess_1", "file", payload, "pending_accept",
                                                             "2025-01-01T00:00:00+00:00", "outgoing"}));
    put(task, context);
    return context;
  }
  // A null context removes the entry, which lets a test play the end of a transfer with the same
  // helper.
  void put(const std::string& task, std::shared_ptr<Transfer> context) {
    if (context) {
      LiveMapForTests::put(*service_, task, std::move(context));
    } else {
      LiveMapForTests::erase(*service_, task);
    }
  }
  bool in_map(const std::string& task) { return LiveMapForTests::contains(*service_, task); }

  // The accepted-offer dispatch as the sending side runs it: admission
  // against the limit, Pending -> Active, then "sending".
  static asio::awaitable<Result<void>> accept(std::shared_ptr<AppService> service, std::string task) {
    // Both parameters are taken by value: a coroutine keeps them in its own frame, so they stay
    // valid after the caller's temporaries are gone.
    const std::shared_ptr<Transfer> context = co_await service->registry().find_transfer(task);
    // A task that has left the map by now is not an error; there is nothing to start, so the drain
    // sees a success.
    if (!context) co_return Result<void>{};
    QueuedTask request{QueuedTask::SenderAdmit{task}};
    // Built apart from the co_await: g++ 12 mishandles a capturing closure
    // temporary inside a co_await expression.
    std::function<asio::awaitable<bool>()> start = [context]() -> asio::awaitable<bool> {
      // Returns false if the context has left Pending in the meantime, for example through a
      // cancel, so admission can tell that nothing was started.
      co_return context->try_transition(State::pending(), State::active()).has_value();
    };
    const Admission admission = co_await service->registry().admit_or_enqueue(std::move(request), std::move(start));
    // When the request was queued, nothing is written and the context stays Pending. The drain
    // calls this function again later, and the status changes on that second pass.
    if (admission.outcome == Admission::Outcome::Admitted) {
      // The database call blocks, so it runs on the blocking executor. Capturing by reference
      // works because this coroutine stays suspended, with its locals alive, until the call has
      // returned.
      co_await async::run_blocking(service->executors().blocking, [&] {
        TransferRegistry::update_status_and_emit(
            *service->db(), service->event_sender(),
            {.message_id = context->message_id, .session_id = context->session_id, .status = MessageStatus::Sending});
      });
    }
    co_return Result<void>{};
  }

  // The fallback of 999 matches no expected count, so a run without a result cannot pass as a
  // valid answer.
  std::uint32_t live() { return test::run_coro(runtime, service_->registry().live_task_count()).value_or(999); }

  // Reads events until `done` holds for everything seen so far.
  ::testing::AssertionResult see(const std::function<bool(const std::vector<AppEvent>&)>& done) {
    // Events go into seen_ and stay there, so a later see or index_of can still find what an
    // earlier wait has already read.
    return test::eventually("the events the case expects", [&] {
      while (auto got = events_->try_recv()) seen_.push_back(std::move(*got));
      return done(seen_);
    });
  }
  // Gives the position of the first matching event in order of arrival, or -1 for none. Tests
  // compare two positions to check which event came first.
  template <class E, class P>
  static std::ptrdiff_t index_of(const std::vector<AppEvent>& events, P matches) {
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (const auto* e = std::get_if<E>(&events[i].event); e != nullptr && matches(*e)) return std::ptrdiff_t(i);
    }
    return -1;
  }

  std::shared_ptr<AppService> service_;
  std::optional<async::BroadcastReceiver<AppEvent>> events_;
  std::vector<AppEvent> seen_;
};

// Pending, ended and properly paused contexts hold no slot. An active one does, and so does
// "unstamped", whose paused tag has a start time of 0. Of the two received files, the one inside a
// folder is not counted, because the folder already is. That leaves four.
TEST_F(AdmissionTest, LiveCountIsExactEvenWhileTheMapIsBeingWritten) {
  add_send("pending", State::Kind::Pending);
  add_send("active", State::Kind::Active);
  add_send("ended", State::Kind::Terminal);
  auto paused = add_send("paused", State::Kind::Active);
  ASSERT_TRUE(paused->state.try_enter_paused_local(PauseReason::ScreenLocked));
  auto unstamped = add_send("unstamped", State::Kind::Active);  // paused tag without a start time
  // Sets the paused state directly with a start of 0, instead of going through
  // try_enter_paused_peer.
  ASSERT_TRUE(unstamped->try_transition(State::active(), State::paused_peer(0, PauseReason::ScreenLocked)));
  auto [tx, rx] = async::watch_channel<TransferProgress>({});
  // The first round makes a received file that stands alone, and the second makes one that names
  // "folder" as its parent.
  for (auto parent : {std::optional<std::string>(), std::optional<std::string>("folder")}) {
    const std::string id = parent ? "child" : "file";
    put(id, Transfer::new_recv_file(id, "m", "s", parent, "a", "a", nullptr, "p", "f", "m", tx,
                                    async::CancellationToken()));
  }
  put("folder", Transfer::new_recv_folder("folder", "m", "s", "d", "/d", 1, {"child"}, 0, async::CancellationToken()));
  EXPECT_EQ(live(), 4u);  // active, unstamped, file, folder

  // A writer holds the map: the count waits for it instead of reading 0.
  std::optional<std::uint32_t> counted;
  ASSERT_TRUE(test::run_coro(runtime, [&]() -> asio::awaitable<void> {
    auto& lock = LiveMapForTests::lock(*service_);
    auto write = co_await lock.write();
    async::TaskGroup group(co_await asio::this_coro::executor, "count");
    group.spawn([&]() -> asio::awaitable<void> { counted = co_await service_->registry().live_task_count(); });
    // One waiter on the lock shows that the count has reached the map and is blocked. Without this
    // wait, the lines below might run before the count had even started.
    EXPECT_TRUE(CO_EVENTUALLY(lock.waiting() == 1));
    auto late = Transfer::new_send("late", "m", "s", "/a", "a", 1, std::nullopt);
    EXPECT_TRUE(late->try_transition(State::pending(), State::active()));
    LiveMapForTests::put_while_held(*service_, "late", late);
    // The lock has to go before the wait below: the counting coroutine needs it to finish, so
    // waiting while holding it would hang.
    write.unlock();
    co_await group.wait();
  }()));
  // Five rather than four, since the count got the lock after "late" was added. An empty optional
  // would mean that it never finished.
  EXPECT_EQ(counted, 5u);
}

// 24 requests compete for 3 slots. Checking the limit and starting the context must be one step:
// otherwise two requests could both see the last free slot and both take it.
TEST_F(AdmissionTest, ConcurrentAdmissionsNeverExceedTheLimit) {
  constexpr int kTasks = 24;
  for (int i = 0; i < kTasks; ++i) add_send("t" + std::to_string(i), State::Kind::Pending);
  // Sized up front so that each coroutine writes to its own element. The vector is read only after
  // the group has finished, so it needs no lock.
  std::vector<Admission> outcomes(kTasks);
  ASSERT_TRUE(test::run_coro(runtime, [&]() -> asio::awaitable<void> {
    async::TaskGroup group(runtime.executor(), "admit");
    for (int i = 0; i < kTasks; ++i) {
      group.spawn([&, i]() -> asio::awaitable<void> {
        std::string task = "t" + std::to_string(i);
        const std::shared_ptr<Transfer> context = co_await service_->registry().find_transfer(std::move(task));
        // task was moved into the lookup above, so the id is taken from the context.
        QueuedTask request{QueuedTask::SenderAdmit{context->task_id}};
        std::function<asio::awaitable<bool>()> start = [context]() -> asio::awaitable<bool> {
          co_return context->try_transition(State::pending(), State::active()).has_value();
        };
        outcomes[i] = co_await service_->registry().admit_or_enqueue(std::move(request), std::move(start));
      });
    }
    co_await group.wait();
  }()));

  const auto admitted = std::count_if(outcomes.begin(), outcomes.end(),
                                      [](const Admission& a) { return a.outcome == Admission::Outcome::Admitted; });
  EXPECT_EQ(admitted, 3);
  std::vector<std::uint32_t> positions;
  for (const auto& a : outcomes) {
    if (a.outcome == Admission::Outcome::Queued) positions.push_back(a.position);
  }
  // Coroutines may finish in any order, so the positions are sorted before they are compared. The
  // 21 queued requests must hold 1 to 21 with no gap and no repeat.
  std::sort(positions.begin(), positions.end());
  std::vector<std::uint32_t> expected(kTasks - 3);
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = std::uint32_t(i + 1);
  EXPECT_EQ(positions, expected);
  EXPECT_EQ(live(), 3u);
  EXPECT_EQ(test::run_coro(runtime, service_->registry().task_queue().size()), std::size_t(kTasks - 3));
}

TEST_F(AdmissionTest, FourthSendQueuesAndStartsWhenOneIsCancelled) {
  std::vector<std::shared_ptr<Transfer>> running;
  for (int i = 1; i <= 3; ++i) running.push_back(add_send("t" + std::to_string(i), State::Kind::Active));
  auto fourth = add_send("t4", State::Kind::Pending);
  // The first callback handles queued sends and the second queued receives. This test queues no
  // receives, so the second is left null.
  service_->registry().set_drain_dispatch(
      {[service = service_](std::string task) { return accept(service, std::move(task)); }, nullptr});

  ASSERT_TRUE(test::run_coro(runtime, accept(service_, "t4")));
  // Being queued must not touch the context: it has to be Pending still, or the start in a later
  // accept would fail.
  EXPECT_EQ(fourth->state.load(), State::pending());
  ASSERT_TRUE(see([](const auto& events) {
    return index_of<AppEvent::TaskQueued>(events, [](const auto& e) { return e.task_id == "t4" && e.position == 1; }) >=
           0;
  }));

  service_->registry().init_drain_task();
  // Ends a running send by hand: the context is closed and taken out of the map, then the queue is
  // searched. t1 was running and not queued, so no entry is removed. notify_drain then has the
  // drain look at the freed slot.
  ASSERT_TRUE(running[0]->enter_terminal_override_paused(TerminalReason::CancelledByLocal));
  put("t1", nullptr);
  EXPECT_EQ(test::run_coro(runtime, service_->registry().remove_queued_task("t1")), std::size_t(0));
  service_->registry().notify_drain();

  // This update is the last step of a start, so once it is there the TaskDequeued event must
  // already be in seen_.
  ASSERT_TRUE(see([](const auto& events) {
    return index_of<AppEvent::MessageUpdated>(events, [](const auto& e) { return e.message_id == "m_t4"; }) >= 0;
  }));
  const auto dequeued = index_of<AppEvent::TaskDequeued>(seen_, [](const auto& e) { return e.task_id == "t4"; });
  const auto started = index_of<AppEvent::MessageUpdated>(seen_, [](const auto& e) { return e.message_id == "m_t4"; });
  EXPECT_GE(dequeued, 0);
  // The queue entry is announced as gone before the message turns to "sending"; a listener would
  // otherwise see a task both waiting and running.
  EXPECT_LT(dequeued, started);
  EXPECT_EQ(std::get<AppEvent::MessageUpdated>(seen_[started].event).status, "sending");
  EXPECT_EQ(fourth->state.load(), State::active());
  // t2, t3 and t4: the freed slot was filled once and not exceeded.
  EXPECT_EQ(live(), 3u);
}

TEST_F(AdmissionTest, CancelledTaskLeavesNoEntryBehind) {
  // The callback may run on a runtime thread while the test thread polls the list, so both take
  // this mutex.
  std::mutex mutex;
  std::vector<std::string> dispatched;
  service_->registry().set_drain_dispatch({[&](std::string task) -> asio::awaitable<Result<void>> {
                                             std::lock_guard lock(mutex);
                                             dispatched.push_back(task);
                                             co_return Result<void>{};
                                           },
                                           nullptr});
  // The same id is queued twice on purpose. Removal must take out both entries, hence the 2 below,
  // and leave "other" alone.
  for (const char* task : {"cancelled", "other", "cancelled"}) {
    ASSERT_TRUE(test::run_coro(runtime, service_->registry().enqueue_task(QueuedTask{QueuedTask::SenderAdmit{task}})));
  }
  EXPECT_EQ(test::run_coro(runtime, service_->registry().remove_queued_task("cancelled")), std::size_t(2));
  EXPECT_EQ(test::run_coro(runtime, service_->registry().task_queue().size()), std::size_t(1));
  ASSERT_TRUE(see([](const auto& events) {
    return index_of<AppEvent::TaskDequeued>(events, [](const auto& e) { return e.task_id == "cancelled"; }) >= 0;
  }));

  // A retry puts a new Pending context under the same id before the drain
  // runs: the old acceptance must not start it.
  add_send("cancelled", State::Kind::Pending);
  service_->registry().init_drain_task();
  service_->registry().notify_drain();
  ASSERT_TRUE(test::eventually("a dispatched acceptance", [&] {
    std::lock_guard lock(mutex);
    return !dispatched.empty();
  }));
  std::lock_guard lock(mutex);
  // "cancelled" was queued ahead of "other", so an entry left behind would have come up first and
  // be in this list.
  EXPECT_EQ(dispatched, std::vector<std::string>{"other"});
}

// The callback activates the context and then fails, so by then a slot is taken. The drain has to
// undo this: it ends the context, sets its cancel token, stores the error on the message, tells
// listeners and removes the map entry.
TEST_F(AdmissionTest, FailedStartAfterAcceptanceEndsTheContext) {
  auto context = add_send("tf", State::Kind::Pending);
  service_->registry().set_drain_dispatch({[service = service_](std::string task) -> asio::awaitable<Result<void>> {
                                             const std::shared_ptr<Transfer> found =
                                                 co_await service->registry().find_transfer(task);
                                             EXPECT_TRUE(found->try_transition(State::pending(), State::active()));
                                             co_return fail(error::SessionNotReady{});
                                           },
                                           nullptr});
  ASSERT_TRUE(test::run_coro(runtime, service_->registry().enqueue_task(QueuedTask{QueuedTask::SenderAdmit{"tf"}})));
  test::LogCapture logs;
  service_->registry().init_drain_task();
  service_->registry().notify_drain();

  ASSERT_TRUE(see([](const auto& events) {
    return index_of<AppEvent::FileResponse>(events, [](const auto& e) { return e.task_id == "tf"; }) >= 0;
  }));
  // Looked up without a further wait, so the update has to be there by the time the FileResponse
  // has been seen.
  const auto failed = index_of<AppEvent::MessageUpdated>(seen_, [](const auto& e) { return e.message_id == "m_tf"; });
  ASSERT_GE(failed, 0);
  EXPECT_EQ(std::get<AppEvent::MessageUpdated>(seen_[failed].event).status, "failed");
  const auto& response = std::get<AppEvent::FileResponse>(
      seen_[index_of<AppEvent::FileResponse>(seen_, [](const auto&) { return true; })].event);
  // The response separates a failed start from a cancelled one, and the code comes from the error
  // the callback returned.
  EXPECT_EQ(response.failed, true);
  EXPECT_EQ(response.cancelled, false);
  EXPECT_EQ(response.code, "SESSION_NOT_READY");

  EXPECT_EQ(context->state.load(), State::terminal_with(TerminalReason::Failed));
  EXPECT_TRUE(context->cancel.is_cancelled());
  // Polled, because the entry may leave the map slightly after the events are sent. Only then is
  // the live count checked.
  ASSERT_TRUE(EVENTUALLY(!in_map("tf")));
  EXPECT_EQ(live(), 0u);
  auto rows = service_->db()->get_messages_by_ids({"m_tf"});
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->front().status, "failed");
  // The stored code and message are those extract_error_reason gives for SessionNotReady, so the
  // row and the event name the same cause.
  EXPECT_EQ(Json::parse(rows->front().payload_json)["error_reason"],
            Json({{"code", "SESSION_NOT_READY"}, {"message", "Session not ready"}}));
  EXPECT_TRUE(logs.contains("F13 queued sender admit failed for tf: Session not ready"));
}

// Whether a queued accept is still worth answering depends on its offer row. tr1 was cancelled by
// the peer and tr2 has no row at all, so both are skipped. tr3 is answered although its message is
// recalled.
TEST_F(AdmissionTest, QueuedReceiveIsDroppedOnceItsOfferEnded) {
  auto offer = [&](const std::string& id, const std::string& task, const std::string& status) {
    ASSERT_TRUE(service_->db()->insert_message(MessageRecord{id, "sess_r", "file",
                                                             R"({"file_size":5,"task_id":")" + task + R"("})", status,
                                                             "2025-01-01T00:00:00+00:00", "incoming"}));
  };
  offer("o1", "tr1", "cancelled_by_peer");
  offer("o3", "tr3", "recalled");
  std::mutex mutex;
  std::vector<QueuedTask::ReceiverAdmit> answered;
  // This is the reverse of the send tests: only the receive callback is set.
  service_->registry().set_drain_dispatch(
      {nullptr, [&](QueuedTask::ReceiverAdmit request) -> asio::awaitable<Result<void>> {
         std::lock_guard lock(mutex);
         answered.push_back(std::move(request));
         co_return Result<void>{};
       }});
  for (const auto& request : {QueuedTask::ReceiverAdmit{"sess_r", "tr1", std::nullopt},
                              QueuedTask::ReceiverAdmit{"sess_r", "tr2", std::nullopt},
                              QueuedTask::ReceiverAdmit{"sess_r", "tr3", "/save/here"}}) {
    ASSERT_TRUE(test::run_coro(runtime, service_->registry().enqueue_task(QueuedTask{request})));
  }
  test::LogCapture logs;
  service_->registry().init_drain_task();
  service_->registry().notify_drain();
  // tr3 was queued last, so once an answer is there the two requests ahead of it have been dealt
  // with.
  ASSERT_TRUE(test::eventually("an answer to the peer", [&] {
    std::lock_guard lock(mutex);
    return !answered.empty();
  }));
  {
    std::lock_guard lock(mutex);
    // The whole request is compared, which also shows that the chosen save path came through the
    // queue unchanged.
    EXPECT_EQ(answered, (std::vector<QueuedTask::ReceiverAdmit>{{"sess_r", "tr3", "/save/here"}}));
  }
  EXPECT_TRUE(
      logs.contains(R"(F13 drain: skipping queued recv-accept for task_id=tr1 (offer status: "cancelled_by_peer"))"));
  EXPECT_TRUE(logs.contains("F13 drain: skipping queued recv-accept for task_id=tr2 (offer status: none)"));
  // Every request taken off the queue is announced, skipped ones too.
  ASSERT_TRUE(see([](const auto& events) {
    return index_of<AppEvent::TaskDequeued>(events, [](const auto& e) { return e.task_id == "tr3"; }) >= 0;
  }));
  // No further wait is needed, since tr1 left the queue before tr3.
  EXPECT_GE(index_of<AppEvent::TaskDequeued>(seen_, [](const auto& e) { return e.task_id == "tr1"; }), 0);
}

// A folder accept that made its context and then failed (its answer could
// not be sent) must not leave that context holding an admission slot; a
// context that was there before the attempt is not the drain's to end.
TEST_F(AdmissionTest, FailedFolderAcceptLeavesNoContextBehind) {
  // Both offers meet the same failure. They differ in one point: t_old has its context before the
  // drain starts, while the callback makes the one for t_new.
  for (const char* task : {"t_old", "t_new"}) {
    const std::string payload = Json{{"task_id", task}, {"is_folder", true}}.dump();
    ASSERT_TRUE(service_->db()->insert_message(MessageRecord{std::string("o_") + task, "sess_r", "file", payload,
                                                             "received", "2025-01-01T00:00:00+00:00", "incoming"}));
  }
  auto folder = [](const std::string& task) {
    return Transfer::new_recv_folder(task, "o_" + task, "sess_r", "d", "/d", 1, {}, 0, async::CancellationToken());
  };
  auto old_context = folder("t_old");
  // Put in the map before the drain starts, so it is there when the attempt for t_old begins.
  put("t_old", old_context);
  service_->registry().set_drain_dispatch(
      {nullptr, [&, service = service_](QueuedTask::ReceiverAdmit request) -> asio::awaitable<Result<void>> {
         if (request.task_id == "t_new") {
           auto context = folder(request.task_id);
           (void)co_await service->registry().insert_transfer(context);
         }
         co_return fail(error::SessionNotReady{});
       }});
  for (const char* task : {"t_old", "t_new"}) {
    ASSERT_TRUE(test::run_coro(
        runtime, service_->registry().enqueue_task(QueuedTask{QueuedTask::ReceiverAdmit{"sess_r", task, {}}})));
  }
  service_->registry().init_drain_task();
  service_->registry().notify_drain();

  // t_new was queued second, so its update also means that t_old has been handled. That is what
  // gives weight to the check at the end that no update for t_old was sent.
  ASSERT_TRUE(see([](const auto& events) {
    return index_of<AppEvent::MessageUpdated>(events, [](const auto& e) { return e.message_id == "o_t_new"; }) >= 0;
  }));
  ASSERT_TRUE(EVENTUALLY(!in_map("t_new")));
  // The checks below count on this order: index 0 is the new offer and index 1 the old one.
  auto rows = service_->db()->get_messages_by_ids({"o_t_new", "o_t_old"});
  ASSERT_TRUE(rows && rows->size() == 2);
  EXPECT_EQ((*rows)[0].status, "failed");
  EXPECT_EQ(Json::parse((*rows)[0].payload_json)["error_reason"]["code"], "SESSION_NOT_READY");
  EXPECT_EQ((*rows)[1].status, "received");
  EXPECT_TRUE(in_map("t_old"));
  // A folder receive is Active from the moment it is made, so this shows that the failed attempt
  // left the old context alone.
  EXPECT_EQ(old_context->state.load(), State::active());
  EXPECT_EQ(index_of<AppEvent::MessageUpdated>(seen_, [](const auto& e) { return e.message_id == "o_t_old"; }), -1);
}

// Reuses the service of AdmissionTest but fills only message rows. The time is a parameter because
// the lookups depend on the age of a row.
class OfferLookupTest : public AdmissionTest {
 protected:
  void row(const std::string& id, const std::string& type, const Json& payload, const std::string& created_at) {
    ASSERT_TRUE(service_->db()->insert_message(
        MessageRecord{id, "sess_o", type, payload.dump(), "received", created_at, "incoming"}));
  }
};

// Of the first four rows just two match "tx". "mention" has the text in its note, not as its task
// id, and "text" has the id but the wrong type. Of "first" and "retry" the earlier one wins,
// giving 100. A size of -4 is read as 0.
TEST_F(OfferLookupTest, OfferSizeComesFromTheEarliestMatchingFileRow) {
  row("mention", "file", {{"task_id", "other"}, {"note", "tx"}}, "2025-01-01T00:00:01+00:00");
  row("text", "text", {{"task_id", "tx"}}, "2025-01-01T00:00:02+00:00");
  row("first", "file", {{"task_id", "tx"}, {"file_size", 100}}, "2025-01-01T00:00:03+00:00");
  row("retry", "file", {{"task_id", "tx"}, {"file_size", 200}}, "2025-01-01T00:00:04+00:00");
  row("negative", "file", {{"task_id", "tn"}, {"file_size", -4}}, "2025-01-01T00:00:05+00:00");
  EXPECT_EQ(service_->registry().find_offer_size("sess_o", "tx").value(), (OfferSize{100, "first"}));
  EXPECT_EQ(service_->registry().find_offer_size("sess_o", "tn").value(), (OfferSize{0, "negative"}));
  EXPECT_EQ(service_->registry().find_offer_size("sess_o", "unknown").value(), std::nullopt);
  EXPECT_EQ(service_->registry().find_offer_size("sess_other", "tx").value(), std::nullopt);
  EXPECT_EQ(service_->registry().find_folder_offer("sess_o", "tx").value(), std::nullopt);  // a plain file offer

  // Pushed out of the newest 200 messages of the session.
  for (int i = 0; i < 200; ++i) {
    // The time rises with i: 0 gives 00:00:00.000 and 199 gives 00:00:19.199. All of these are a
    // day after the offers, so together they fill the newest 200 places.
    row("later" + std::to_string(i), "text", {{"text", "hi"}},
        fmt::format("2025-01-02T00:00:{:02}.{:03}+00:00", i / 10, i));
  }
  // An offer outside that window counts as not found, which is an empty result and not an error.
  EXPECT_EQ(service_->registry().find_offer_size("sess_o", "tx").value(), std::nullopt);
}

// Covers a complete folder offer, one whose manifest is not ready, and two with paths that are
// refused.
TEST_F(OfferLookupTest, FolderOfferWithItsManifest) {
  row("fo", "file",
      {{"task_id", "tf"},
       {"is_folder", true},
       {"folder_name", "photos"},
       {"file_size", 30},
       {"files",
        {{{"path", "a/1.jpg"}, {"task_id", "c1"}, {"size", 10}},
         {{"path", "b.jpg"}, {"task_id", "c2"}, {"size", 20}},
         {{"path", "c.jpg"}, {"size", 0}}}},
       {"empty_dirs", {"e1", "e2/x", 7}}},
      "2025-01-01T00:00:01+00:00");
  auto lookup = service_->registry().find_folder_offer("sess_o", "tf");
  ASSERT_TRUE(lookup) << lookup.error().debug();
  // Entries that do not fit are left out without an error: c.jpg has no task id, so there are two
  // ids for three files, and the 7 among the empty directories is not a string.
  EXPECT_EQ(*lookup, (FolderOfferLookup{"photos", {"c1", "c2"}, {"e1", "e2/x"}, "fo", 30}));

  row("nr", "file", {{"task_id", "tnr"}, {"is_folder", true}, {"manifest_ready", false}, {"files", Json::array()}},
      "2025-01-01T00:00:02+00:00");
  // Not ready is an error, not an empty result, so a caller can tell it from an offer that does
  // not exist. The first offer has no "manifest_ready" key and still counts as ready.
  auto not_ready = service_->registry().find_folder_offer("sess_o", "tnr");
  ASSERT_FALSE(not_ready);
  EXPECT_EQ(not_ready.error().display(), "Folder manifest not ready for task tnr");

  row("bad", "file",
      {{"task_id", "tb"},
       {"is_folder", true},
       {"files", {{{"path", "ok.txt"}, {"task_id", "k"}}}},
       {"empty_dirs", {"a/../b"}}},
      "2025-01-01T00:00:03+00:00");
  test::LogCapture logs;
  // "a/../b" would resolve to plain "b", but the ".." part alone is enough to refuse it. The whole
  // offer is turned down, although its one file has a fine path.
  auto unsafe = service_->registry().find_folder_offer("sess_o", "tb");
  ASSERT_FALSE(unsafe);
  EXPECT_EQ(unsafe.error().kind(), ErrorKind::FileWriteFailed);
  EXPECT_TRUE(logs.contains(R"(Rejecting folder offer task_id=tb due to unsafe empty_dir="a/../b")"));

  row("badchild", "file",
      {{"task_id", "tc"}, {"is_folder", true}, {"files", {{{"path", "/etc/passwd"}, {"task_id", "k"}}}}},
      "2025-01-01T00:00:04+00:00");
  // File paths are checked like empty directories: an absolute one refuses the offer too, with its
  // own log line.
  EXPECT_FALSE(service_->registry().find_folder_offer("sess_o", "tc"));
  EXPECT_TRUE(logs.contains(R"(Rejecting folder offer task_id=tc due to unsafe child path="/etc/passwd")"));
}

}  // namespace
}  // namespace varrowick

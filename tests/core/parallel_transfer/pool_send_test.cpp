// One file over a session's worker pool, against scripted receivers on real
// loopback TLS connections. Slot dials go through a scripted dialler that
// hands out prepared connections (or fails); reverse slots go through a real
// session manager with a registered session, whose peer end the test reads.
#include <algorithm>
#include <deque>
#include <fstream>
#include <future>
#include <iterator>
#include <set>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "core/async/both.hpp"
#include "core/async/task_group.hpp"
#include "core/parallel_transfer/link_health.hpp"
#include "core/parallel_transfer/pool_send.hpp"
#include "core/parallel_transfer/reverse_slots.hpp"
#include "core/parallel_transfer/slot_reconnect.hpp"
#include "core/time.hpp"
#include "tests/core/parallel_transfer/scripted_receiver.hpp"
#include "tests/core/session/session_test_support.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scoped_log_level.hpp"

namespace varrowick::parallel_transfer {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Bytes;
using test::pattern;
using test::ScriptedReceiver;
using worker_pool::PoolConfig;
using worker_pool::SlotHandle;
using worker_pool::SlotState;

// Connections the scripted dialler hands out, in order; an empty entry is a
// failed dial. Every call is recorded.
struct DialScript {
  bool hang = false;  // dials never complete
  std::deque<std::optional<TlsStream>> answers;
  // The first number is the index the dial is for. The second names the slot being replaced and is
  // empty when the dial is for a new slot.
  std::vector<std::pair<std::uint8_t, std::optional<std::uint8_t>>> calls;
};

// The closure shares the script with the fixture, so a test can queue answers or clear the record
// between sends although env() hands out a new function for each send.
SlotDialFn scripted_dial(std::shared_ptr<DialScript> script) {
  return [script](std::uint8_t index, std::optional<std::uint8_t> reconnect) -> asio::awaitable<Result<TlsStream>> {
    // Recorded before the first suspension, so a test can wait for a dial that hangs by watching
    // `calls`.
    script->calls.emplace_back(index, reconnect);
    if (script->hang) co_await async::sleep_for(1h);
    std::optional<TlsStream> answer;
    // A used-up queue and an empty entry end the same way: `answer` stays empty and the dial
    // fails.
    if (!script->answers.empty()) {
      answer = std::move(script->answers.front());
      script->answers.pop_front();
    }
    if (!answer) {
      VarrowickError refused = error::DeviceUnreachable{"scripted dial failure"};
      co_return tl::unexpected(std::move(refused));
    }
    co_return std::move(*answer);
  };
}

// With one file at a time the pool's maximum equals the number of workers a big file wants. A test
// therefore decides by the number of slots it adds whether anything is left to dial.
PoolConfig config_for(std::uint32_t workers) {
  PoolConfig config;
  config.big_file_threshold = 0;  // every non-empty file is big
  config.big_file_workers = workers;
  config.max_concurrent_files = 1;  // pool_max == workers
  config.pool_base_workers = workers;
  return config;
}

// A copy of the slot fields the tests compare, taken under the slot's mutex so that the checks
// themselves run without it.
struct SlotView {
  SlotState state = SlotState::Idle;
  bool has_stream = false;
  bool has_inflight = false;
  std::uint8_t index = 0;
};

SlotView view(const SlotHandle& slot) {
  // Tries the lock instead of waiting for it: by the time a test looks, nobody should be holding
  // the slot, and a held lock is reported as a failure.
  auto guard = slot->mutex.try_lock();
  EXPECT_TRUE(guard) << "slot still locked";
  return {slot->slot.state, slot->slot.stream.has_value(), slot->slot.inflight.has_value(), slot->slot.slot_index};
}

// The slot events of one slot, in order, as text: "R0" reconnecting with
// attempt 0, "OK" reconnected, "FAIL" given up.
std::vector<std::string> slot_events(const std::vector<SessionEvent>& events, std::uint8_t index) {
  // Events of other slots and of other kinds are skipped. One failed redial followed by a good one
  // gives R0, R1, OK.
  std::vector<std::string> out;
  for (const auto& event : events) {
    if (const auto* e = event.get<SessionEvent::SlotReconnecting>(); e && e->slot_index == index) {
      out.push_back("R" + std::to_string(e->attempt));
    } else if (const auto* ok = event.get<SessionEvent::SlotReconnected>(); ok && ok->slot_index == index) {
      out.push_back("OK");
    } else if (const auto* no = event.get<SessionEvent::SlotReconnectFailed>(); no && no->slot_index == index) {
      out.push_back("FAIL");
    }
  }
  return out;
}

// The receiver's fast refusal of a BeginFile.
Bytes rejection() { return *EndFile{"task_1", 1, false}.encode(); }

// Gives the expected event lists the same type as the result of slot_events(), so that the two
// compare directly.
std::vector<std::string> texts(std::initializer_list<const char*> items) { return {items.begin(), items.end()}; }

// Holds what a send needs during one test. The usual course is make_pool(), then connect() and
// add_slot() for each connection the pool starts with, then exchange() with a script that plays
// the receiver on the other ends. make_pool() may be called again for the next case; links, the
// event subscription and captured log lines stay until the test ends.
class PoolSend : public test::SessionFixture {
 protected:
  void SetUp() override {
    manager_ = make_manager(nullptr);
    tasks_ = std::make_shared<async::TaskGroup>(io_.get_executor(), "pool_send_test");
    // Subscribed before any send starts, so that no slot event of the test is missed.
    events_.emplace(manager_->subscribe());
  }
  void TearDown() override {
    // Redials started by a send can outlive it. They are ended here, before the base class tears
    // down and while the members they use still exist.
    EXPECT_TRUE(run(tasks_->close()));
    SessionFixture::TearDown();
  }

  // Reverse-slot tests must pass the id of their registered session, because the waiter for
  // incoming slots is looked up by session id. The other tests need no such session.
  void make_pool(PoolConfig config, std::string session_id = "sess_test") {
    pool_ =
        std::make_shared<worker_pool::WorkerPool>(std::move(session_id), worker_pool::DIRECTION_OUTGOING, config, 0);
  }

  // A fresh loopback connection; this side holds `server`... the pool gets
  // `ours`, the scripted receiver plays on `theirs`.
  struct Link {
    TlsStream ours;
    TlsStream theirs;
  };
  // The returned reference stays valid when further links are made, because push_back on a deque
  // leaves existing elements where they are. Tests rely on this by holding two or three links at
  // once.
  Link& connect() {
    auto pair = test::connect_tls_stream_pair(io_, peer_, local_);
    EXPECT_TRUE(pair);
    links_.push_back(Link{std::move(pair->client), std::move(pair->server)});
    return links_.back();
  }

  // Without a stream the slot still holds its index in the pool but cannot carry a file; tests use
  // that for slots that are busy elsewhere, broken or waiting for a redial.
  SlotHandle add_slot(std::uint8_t index, std::optional<TlsStream> stream, SlotState state = SlotState::Idle) {
    worker_pool::PoolSlot slot;
    slot.connected_at_ms = now_ms();
    slot.stream = std::move(stream);
    slot.state = state;
    slot.slot_index = index;
    auto handle = run(pool_->add_slot(std::move(slot)));
    return handle ? *handle : nullptr;
  }

  // Built anew for each send, so a change to reverse_wait_, report_every_ or chunks_in_flight_
  // takes effect with the next send, while pool, dial script and task group are shared between
  // sends.
  PoolSendEnv env() {
    PoolSendTiming timing;
    // An hour keeps the monitor's periodic ticks out of the sends; the monitor has its own test
    // with a 1ms interval.
    timing.link_health_interval = 1h;
    timing.reverse_slot_wait = reverse_wait_;
    timing.idle_wait_report_every = report_every_;
    // Four delays give a redial four attempts, seen in the events as R0 to R3, before the slot is
    // given up.
    timing.reconnect.backoff = {1ms, 1ms, 1ms, 1ms};
    timing.slot.frame_io_timeout = 5s;
    timing.slot.ack_drain_timeout = test::kMustNotFire;
    timing.slot.pre_send_ping_timeout = test::kMustNotFire;
    timing.slot.chunk_retry_backoff = {1ms, 2ms, 3ms};
    timing.slot.chunks_in_flight = chunks_in_flight_;
    return PoolSendEnv{manager_, pool_, peer_info_, scripted_dial(dials_), tasks_, blocking_.get_executor(), timing};
  }

  // The task id also names the file on disk, so two files of one test need different ids. The 4 is
  // the sender's chunk size, which the receiver finds in BeginFile.
  PoolFile file_of(const Bytes& content, std::string task_id = "task_1") {
    const auto path = dir_ / (task_id + ".bin");
    // The stream is a temporary and closes at the end of this statement, so the whole content is
    // on disk before the path is handed to a send.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    return PoolFile{std::move(task_id), path, content.size(), 4, std::nullopt};
  }

  static async::WatchSender<TransferProgress> progress_for(const PoolFile& file) {
    // Rounds up: 30 bytes give (30 + 3) / 4 = 8 chunks and 10 bytes give 3. An empty file still
    // counts as one chunk.
    const std::uint64_t chunks = std::max<std::uint64_t>(1, (file.file_size + 3) / 4);
    return async::watch_channel(TransferProgress{file.task_id, 0, chunks, 0, file.file_size}).first;
  }

  // Reads cancel_ and progress_ from the fixture, so progress_ must describe this file before the
  // call; exchange() sees to that.
  asio::awaitable<Result<void>> send(PoolFile file) {
    return send_file_via_pool(env(), std::move(file), cancel_, progress_);
  }

  // Runs the receiving script beside the send; the send's result. The
  // progress starts at `start`, or at nothing done.
  template <class Receive>
  Result<void> exchange(PoolFile file, Receive receive, std::optional<TransferProgress> start = std::nullopt) {
    // Replaced before the send begins, so counts left by an earlier exchange in the same test
    // cannot leak into this one.
    progress_ = start ? async::watch_channel(*start).first : progress_for(file);
    auto scenario = [&]() -> asio::awaitable<Result<void>> {
      // Shared rather than a plain local, because the detached receiver may still hold it when the
      // deadline cuts the scenario short.
      auto done = std::make_shared<bool>(false);
      asio::co_spawn(
          io_,
          [&, done]() -> asio::awaitable<void> {
            co_await receive();
            *done = true;
          },
          asio::detached);
      auto result = co_await send(file);
      // A send can return before the script has taken its last frame. Waiting here makes the
      // script's own checks and the bytes it stored count before the test looks at them.
      EXPECT_TRUE(CO_EVENTUALLY(*done)) << "receiver script did not finish";
      co_return result;
    };
    // A run that misses the deadline is turned into an ordinary error named "deadline", so callers
    // have one result to check.
    auto outcome = run(scenario(), 20s);
    return outcome ? *outcome : Result<void>(fail(error::Protocol{"deadline"}));
  }

  // Two idle slots, both receivers waiting for their BeginFile first so they
  // learn which worker each one is: worker 1's assigns nothing and takes its
  // EndFile, then worker 0's runs `share` and takes its EndFile.
  using ShareScript = std::function<asio::awaitable<void>(ScriptedReceiver&, const BeginFile&)>;
  Result<void> exchange_beside_an_empty_share(PoolFile file, ShareScript share,
                                              std::optional<TransferProgress> start = std::nullopt) {
    make_pool(config_for(2));
    const std::vector<Link*> links{&connect(), &connect()};
    add_slot(0, links[0]->ours);
    add_slot(1, links[1]->ours);
    // Set once worker 1 has taken its EndFile, and awaited by worker 0's script; this is what puts
    // the two shares in order.
    auto empty_done = std::make_shared<bool>(false);
    return exchange(
        std::move(file),
        [&]() -> asio::awaitable<void> {
          std::vector<std::function<asio::awaitable<void>()>> scripts;
          for (Link* link : links) {
            scripts.push_back([&, link]() -> asio::awaitable<void> {
              ScriptedReceiver r{link->theirs};
              co_await r.answer_ping();
              const BeginFile begin = co_await r.begin_file();
              if (begin.worker_id == 1) {
                const WorkerAssignment nothing{begin.task_id, begin.file_size, 4, test::ids()};
                co_await r.assign(nothing);
              } else {
                // Worker 0 has read its BeginFile but gets no assignment yet. What `share` sees
                // first is therefore the progress after the empty share alone.
                EXPECT_TRUE(CO_EVENTUALLY(*empty_done));
                co_await share(r, begin);
              }
              const EndFile end = co_await r.end_file();
              EXPECT_TRUE(end.ok);
              if (begin.worker_id == 1) *empty_done = true;
            });
          }
          co_await all(std::move(scripts));
        },
        start);
  }

  // Runs several receiver scripts at once and waits for all of them.
  static asio::awaitable<void> all(std::vector<std::function<asio::awaitable<void>()>> scripts) {
    // Shared with the spawned scripts, which are detached and could outlast this coroutine if the
    // wait below gives up.
    auto done = std::make_shared<std::size_t>(0);
    const auto executor = co_await asio::this_coro::executor;
    for (auto& script : scripts) {
      // Each spawned closure takes its own copy of the script. The script's coroutine refers to
      // the captures of its closure, so the closure has to live as long as the coroutine runs.
      asio::co_spawn(
          executor,
          [script, done]() -> asio::awaitable<void> {
            co_await script();
            ++*done;
          },
          asio::detached);
    }
    const std::size_t count = scripts.size();
    // A script that stops early through a failed check still has to return to be counted, so a
    // script that hangs shows up here rather than as a silent success.
    EXPECT_TRUE(CO_EVENTUALLY(*done == count));
  }

  // No test here clears logs_, so text that is waited for in one case of a loop must differ from
  // what earlier cases logged.
  bool logged(std::string_view fragment) const { return logs_.contains(fragment); }

  std::shared_ptr<SessionManager> manager_;
  std::shared_ptr<async::TaskGroup> tasks_;
  std::optional<test::Events> events_;
  worker_pool::SharedPool pool_;
  std::deque<Link> links_;
  std::shared_ptr<DialScript> dials_ = std::make_shared<DialScript>();
  DeviceInfo peer_info_ = test::info_of(peer_, "10.0.0.2");
  async::CancellationToken cancel_;
  async::WatchSender<TransferProgress> progress_ = async::watch_channel(TransferProgress{}).first;
  async::Duration reverse_wait_ = 2s;
  async::Duration report_every_ = 1h;
  // How many chunks may be on the wire without an ack. A test that needs a fixed moment between
  // data and ack sets it to 1.
  std::size_t chunks_in_flight_ = parallel_transfer::CHUNKS_IN_FLIGHT;
  // The per-file lines the tests wait for (a slot's assignment, the pool at a
  // send's entry) are debug.
  test::ScopedLogLevel debug_lines_{spdlog::level::debug};
  test::LogCapture logs_;
};

TEST_F(PoolSend, SpreadsABigFileOverTheIdleSlots) {
  // The receiver's chunk size rules the geometry, equal to the sender's or not.
  for (const std::uint64_t receiver_chunk : {4u, 3u}) {
    SCOPED_TRACE(receiver_chunk);
    // Each round gets its own pool and three new connections. The pool is full from the start,
    // which is why no dial may be recorded at the end.
    make_pool(config_for(3));
    std::vector<SlotHandle> slots;
    std::vector<Link*> links;
    for (std::uint8_t i = 0; i < 3; ++i) {
      links.push_back(&connect());
      slots.push_back(add_slot(i, links.back()->ours));
    }
    const Bytes content = pattern(30);
    // All three scripts store into this one buffer, so it equals the content only if the shares
    // together cover every byte.
    Bytes rebuilt;
    std::vector<BeginFile> begins(3);
    auto result = exchange(file_of(content), [&]() -> asio::awaitable<void> {
      std::vector<std::function<asio::awaitable<void>()>> scripts;
      for (std::size_t i = 0; i < 3; ++i) {
        scripts.push_back([&, i]() -> asio::awaitable<void> {
          ScriptedReceiver r{links[i]->theirs};
          begins[i] = co_await r.serve_file(receiver_chunk, rebuilt);
        });
      }
      co_await all(std::move(scripts));
    });
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(rebuilt, content);
    // Which slot gets which number is left open; the set check demands that 0, 1 and 2 are each
    // used once, since a repeated number would leave the set too small.
    std::set<std::uint8_t> workers;
    for (const auto& begin : begins) {
      EXPECT_EQ(begin.num_workers, 3);
      EXPECT_EQ(begin.chunk_size, 4u);
      // The common sequence number marks the three BeginFile messages as parts of one transfer.
      EXPECT_EQ(begin.file_seq, begins[0].file_seq);
      workers.insert(begin.worker_id);
    }
    EXPECT_EQ(workers, (std::set<std::uint8_t>{0, 1, 2}));
    // A slot that finished its share must be ready for the next file: idle, still connected and
    // with nothing recorded as under way.
    for (const auto& slot : slots) {
      const SlotView v = view(slot);
      EXPECT_EQ(v.state, SlotState::Idle);
      EXPECT_TRUE(v.has_stream);
      EXPECT_FALSE(v.has_inflight);
    }
    EXPECT_TRUE(dials_->calls.empty());
    const TransferProgress done = progress_.borrow();
    EXPECT_EQ(done.bytes_sent, 30u);
    // 30 bytes are 8 chunks by the sender's size of 4 but 10 by a receiver's size of 3. In that
    // round ten acks arrive, and the count still has to stop at 8.
    EXPECT_EQ(done.completed_chunks, 8u) << "never more chunks than the total, however the receiver cuts them";
    EXPECT_TRUE(
        logged("diag_tag=POOL_AUDIT_AT_SEND_ENTRY task_id=task_1 session_id=sess_test n_workers=3 "
               "snapshot=slot[0]=Idle(have_writer) slot[1]=Idle(have_writer) slot[2]=Idle(have_writer)"));
  }
}

// Ten bytes make chunks 0, 1 and 2 of 4, 4 and 2 bytes, and all of them go to worker 0. Worker 1
// finishes first without sending anything, and that must not be taken for the end of the file.
TEST_F(PoolSend, AnEmptyShareDoesNotCompleteTheFile) {
  const Bytes content = pattern(10);
  // Sized in advance because the script copies each chunk to its offset instead of appending.
  Bytes rebuilt(10);
  std::optional<TransferProgress> seen_after_empty;
  auto result = exchange_beside_an_empty_share(
      file_of(content), [&](ScriptedReceiver& r, const BeginFile& begin) -> asio::awaitable<void> {
        // Taken after worker 1's share was closed and before worker 0 has an assignment. Both
        // counts must be 0 at this moment.
        seen_after_empty = progress_.borrow();
        const WorkerAssignment all_chunks{begin.task_id, begin.file_size, 4, test::ids(0, 1, 2)};
        co_await r.assign(all_chunks);
        for (const std::uint64_t index : all_chunks.chunks) {
          const auto seen = co_await r.chunk();
          std::copy(seen.data.begin(), seen.data.end(),
                    rebuilt.begin() + static_cast<std::ptrdiff_t>(seen.meta.offset));
          co_await r.ack(index);
        }
      });
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_TRUE(seen_after_empty);
  EXPECT_EQ(seen_after_empty->bytes_sent, 0u);
  EXPECT_EQ(seen_after_empty->completed_chunks, 0u);
  EXPECT_EQ(rebuilt, content);
  EXPECT_EQ(progress_.borrow().bytes_sent, 10u);
  EXPECT_EQ(progress_.borrow().completed_chunks, 3u);
}

TEST_F(PoolSend, AResumedFileGoesOnFromWhatTheReceiverHolds) {
  // 30 bytes in chunks of 4 (the last one 2): worker 0's block is chunks 0-3,
  // worker 1's chunks 4-7. The receiver holds chunk 0 and worker 1's whole
  // block, 18 bytes in 5 chunks, so it assigns worker 0 chunks 1-3 and
  // worker 1 nothing. The earlier attempt's count may be above that (it took
  // in chunks in flight when the receiver died) or below (acks lost).
  struct Case {
    const char* name;
    std::uint64_t counted_bytes;
    std::uint64_t counted_chunks;
  };
  // The counts are read between a chunk's data and its ack: one chunk at a
  // time on the wire makes that moment the same in every run.
  chunks_in_flight_ = 1;
  // 26 bytes in 6 chunks is more than the 18 in 5 that the receiver holds, and 4 in 1 is less.
  // Both starts must lead to the same numbers from the first new chunk on.
  for (const Case& c : {Case{"counted_more_than_held", 26, 6}, Case{"counted_less_than_held", 4, 1}}) {
    SCOPED_TRACE(c.name);
    const Bytes content = pattern(30);
    // The receiver's copy starts complete except for bytes 4 to 15, which are chunks 1 to 3. The
    // zeroes make the final comparison depend on data that really arrived.
    Bytes rebuilt = content;
    std::fill(rebuilt.begin() + 4, rebuilt.begin() + 16, std::uint8_t{0});
    std::vector<TransferProgress> while_sending;  // after each chunk was written, before its ack
    auto result = exchange_beside_an_empty_share(
        file_of(content),
        [&](ScriptedReceiver& r, const BeginFile& begin) -> asio::awaitable<void> {
          const WorkerAssignment rest{begin.task_id, begin.file_size, 4, test::ids(1, 2, 3)};
          co_await r.assign(rest);
          // What the receiver already holds follows from the assignments: 30 bytes less the 12 it
          // still asks for.
          std::uint64_t expected = 18;
          for (const std::uint64_t index : rest.chunks) {
            const auto seen = co_await r.chunk();
            std::copy(seen.data.begin(), seen.data.end(),
                      rebuilt.begin() + static_cast<std::ptrdiff_t>(seen.meta.offset));
            expected += seen.data.size();
            // Sent bytes are counted before their ack. Holding the ack back until the count has
            // risen makes the value stored next a settled one.
            EXPECT_TRUE(CO_EVENTUALLY(progress_.borrow().bytes_sent >= expected));
            while_sending.push_back(progress_.borrow());
            co_await r.ack(index);
          }
        },
        TransferProgress{"task_1", c.counted_chunks, 8, c.counted_bytes, 30});
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(rebuilt, content);
    ASSERT_EQ(while_sending.size(), 3u);
    for (std::size_t k = 0; k < while_sending.size(); ++k) {
      // Bytes go 22, 26, 30: the 18 held plus each chunk written. Completed chunks go 5, 6, 7,
      // because the chunk on the wire counts as complete only with its ack.
      EXPECT_EQ(while_sending[k].bytes_sent, 22 + 4 * k) << "after chunk " << k + 1;
      EXPECT_EQ(while_sending[k].completed_chunks, 5 + k) << "after chunk " << k + 1;
    }
    // The end must be exact whichever count the attempt started from: neither too high after 26
    // nor short after 4.
    EXPECT_EQ(progress_.borrow(), (TransferProgress{"task_1", 8, 8, 30, 30}));
  }
}

// Four workers are wanted and two slots exist, one of them without a stream. The send has to dial
// for the rest, and then split the file by the streams it really has.
TEST_F(PoolSend, DialsTheShortfallAndNumbersOnlySlotsWithAStream) {
  make_pool(config_for(4));
  Link& idle = connect();
  Link& dialled = connect();
  const SlotHandle with_stream = add_slot(0, idle.ours);
  const SlotHandle without = add_slot(1, std::nullopt);
  // One good dial, then a failed one: the file is left with two usable streams out of the four
  // wanted.
  dials_->answers.push_back(dialled.ours);
  dials_->answers.push_back(std::nullopt);

  const Bytes content = pattern(20);
  Bytes rebuilt;
  std::vector<BeginFile> begins(2);
  auto result = exchange(file_of(content), [&]() -> asio::awaitable<void> {
    std::vector<std::function<asio::awaitable<void>()>> scripts;
    scripts.push_back([&]() -> asio::awaitable<void> {
      ScriptedReceiver r{idle.theirs};
      begins[0] = co_await r.serve_file(4, rebuilt);
    });
    scripts.push_back([&]() -> asio::awaitable<void> {
      ScriptedReceiver r{dialled.theirs};
      begins[1] = co_await r.serve_file(4, rebuilt);
    });
    co_await all(std::move(scripts));
  });
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(rebuilt, content) << "every worker position was served";
  // Worker numbers are given out after the slot without a stream was dropped. Had it kept a
  // number, the chunks of that share would have gone to nobody and the rebuilt file would have a
  // gap.
  EXPECT_EQ(begins[0].num_workers, 2);
  EXPECT_EQ(begins[1].num_workers, 2);
  EXPECT_EQ(begins[0].worker_id, 0);
  EXPECT_EQ(begins[1].worker_id, 1);
  // Indexes 0 and 1 are held; the dial after the first success takes 3 and
  // fails, which ends dialling.
  using Call = std::pair<std::uint8_t, std::optional<std::uint8_t>>;
  EXPECT_EQ(dials_->calls, (std::vector<Call>{{2, std::nullopt}, {3, std::nullopt}}));
  EXPECT_EQ(view(without).state, SlotState::Dead) << "a slot without its stream is given up at dispatch";
  EXPECT_EQ(view(with_stream).state, SlotState::Idle);
}

// At the moment of cancelling, the send holds slot 0 and has reserved index 1 for a dial that does
// not finish. Both have to be returned although the send never got as far as a BeginFile.
TEST_F(PoolSend, AnAbandonedSendGivesItsSlotsAndIndexesBack) {
  make_pool(config_for(2));
  Link& link = connect();
  const SlotHandle slot = add_slot(0, link.ours);
  dials_->hang = true;
  // The caller gives up once the send dials its second slot.
  async::CancellationToken give_up;
  // Named: the coroutine's frame refers to the lambda's captures.
  const auto give_up_once_dialling = [&]() -> asio::awaitable<bool> {
    // Waiting for the recorded dial makes sure that slot and index are both taken before the
    // cancel; an earlier cancel would leave nothing to give back.
    const bool dialling = CO_EVENTUALLY(!dials_->calls.empty());
    give_up.cancel();
    co_return dialling;
  };
  auto abandoned = run([&]() -> asio::awaitable<Result<void>> {
    auto sending = async::with_cancel(give_up, send(file_of(pattern(10))));
    auto outcome = co_await async::both(std::move(sending), give_up_once_dialling());
    EXPECT_TRUE(outcome.second.value_or(false));
    // If the send yielded no outcome at all, a success is returned, which the check for a failed
    // send below then rejects.
    co_return outcome.first.value_or(Result<void>{});
  }());
  ASSERT_TRUE(abandoned);
  ASSERT_FALSE(*abandoned) << "the send was still dialling";
  EXPECT_EQ(abandoned->error().kind(), ErrorKind::Cancelled);
  ASSERT_EQ(dials_->calls.size(), 1u);
  EXPECT_EQ(dials_->calls[0].first, 1);
  // The slot may be given back shortly after the cancelled send has returned, hence a wait instead
  // of a direct check.
  ASSERT_TRUE(*run(test::co_eventually("the slot Idle", [&] { return view(slot).state == SlotState::Idle; })));
  EXPECT_TRUE(view(slot).has_stream);
  // Index 0 still belongs to the slot, so the lowest free one is 1. A leaked reservation would
  // make the pool offer another number here.
  EXPECT_EQ(*run(pool_->reserve_slot_index()), std::optional<std::uint8_t>(1)) << "the dial's index is free again";
}

// Worker 1 fails first in time and worker 0 after it, yet the file's error must be worker 0's. The
// result then depends on the worker order and not on which stream was faster.
TEST_F(PoolSend, TheFirstFailureInWorkerOrderDecidesAndFailedSlotsAreRedialled) {
  struct Case {
    std::function<asio::awaitable<void>(ScriptedReceiver&)> worker0;  // answers after worker 1 failed
    std::function<asio::awaitable<void>(ScriptedReceiver&)> worker1;
    std::string worker1_failed;  // log line showing worker 1's failure
    std::string error_start;     // the file's error: worker 0's
  };
  // Builds a script that takes chunk 0 and refuses it with the given reason. Without a reason the
  // sender reports a failed verification.
  const auto nack = [](std::optional<ChunkNackReason> reason) {
    return [reason](ScriptedReceiver& r) -> asio::awaitable<void> {
      const WorkerAssignment first_chunk{"task_1", 10, 4, test::ids(0)};
      co_await r.assign(first_chunk);
      co_await r.chunk();
      co_await r.ack(0, false, reason);
    };
  };
  const std::vector<Case> cases{
      {[](ScriptedReceiver& r) -> asio::awaitable<void> { co_await r.send_raw(rejection()); },
       [](ScriptedReceiver& r) -> asio::awaitable<void> {
         const WorkerAssignment second_chunk{"task_1", 10, 4, test::ids(1)};
         co_await r.assign(second_chunk);
         co_await r.chunk();
         // Acknowledges chunk 7 although chunk 1 was sent, which the sender must treat as a
         // failure of the slot.
         co_await r.ack(7);
       },
       "ack chunk_index mismatch: expected 1, got 7", "Task not found: task_1"},
      {nack(std::nullopt), nack(ChunkNackReason::RecvWatchdogInterrupted),
       "NACK reason=RecvWatchdogInterrupted on pool slot 1", "Chunk verification failed: task=task_1, chunk=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error_start);
    make_pool(config_for(2));
    Link& first = connect();
    Link& second = connect();
    const std::vector<SlotHandle> slots{add_slot(0, first.ours), add_slot(1, second.ours)};
    auto result = exchange(file_of(pattern(10)), [&]() -> asio::awaitable<void> {
      std::vector<std::function<asio::awaitable<void>()>> scripts;
      scripts.push_back([&]() -> asio::awaitable<void> {
        ScriptedReceiver r{first.theirs};
        co_await r.answer_ping();
        co_await r.begin_file();
        // Worker 0's answer is held back until worker 1's failure is in the log, which fixes the
        // order of the two failures without any sleep.
        EXPECT_TRUE(CO_EVENTUALLY(logged(c.worker1_failed)));
        co_await c.worker0(r);
      });
      scripts.push_back([&]() -> asio::awaitable<void> {
        ScriptedReceiver r{second.theirs};
        co_await r.answer_ping();
        co_await r.begin_file();
        co_await c.worker1(r);
      });
      co_await all(std::move(scripts));
    });
    ASSERT_FALSE(result);
    // A match at position 0 means the text starts with the expected words; what follows them is
    // left open.
    EXPECT_EQ(result.error().display().rfind(c.error_start, 0), 0u) << result.error().display();

    // No dial answers: both redials spend their budget and give the slots up.
    ASSERT_TRUE(*run(test::co_eventually("both slots Dead", [&] {
      return view(slots[0]).state == SlotState::Dead && view(slots[1]).state == SlotState::Dead;
    })));
    // The redials run as tasks of their own after the send has returned. Once none is left, no
    // further event can come, and the lists read below are complete.
    ASSERT_TRUE(*run(test::co_eventually("no task running", [&] { return tasks_->active() == 0; })));
    // Taking the events out here also leaves the next case with none from this one.
    const auto events = test::drain(*events_);
    for (std::uint8_t index : {0, 1}) {
      EXPECT_EQ(slot_events(events, index), texts({"R0", "R1", "R2", "R3", "FAIL"})) << int(index);
    }
    dials_->calls.clear();
  }
}

// A rejected file costs the slot its connection, but not its place in the pool. The first redial
// fails and the second brings a new stream, and the next file must travel over that one.
TEST_F(PoolSend, ARedialledSlotCarriesTheNextFile) {
  make_pool(config_for(1));
  Link& original = connect();
  Link& replacement = connect();
  const SlotHandle slot = add_slot(0, original.ours);
  dials_->answers.push_back(std::nullopt);
  dials_->answers.push_back(replacement.ours);

  auto rejected = exchange(file_of(pattern(10)), [&]() -> asio::awaitable<void> {
    ScriptedReceiver r{original.theirs};
    co_await r.answer_ping();
    co_await r.begin_file();
    co_await r.send_raw(rejection());
  });
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().display().rfind("Task not found: task_1", 0), 0u);
  // The rejected send returns while the redial is still under way; starting the next file before
  // the slot is idle would test something else.
  ASSERT_TRUE(*run(test::co_eventually("the slot Idle", [&] { return view(slot).state == SlotState::Idle; })));
  EXPECT_EQ(slot_events(test::drain(*events_), 0), texts({"R0", "R1", "OK"}));
  using Call = std::pair<std::uint8_t, std::optional<std::uint8_t>>;
  EXPECT_EQ(dials_->calls, (std::vector<Call>{{0, 0}, {0, 0}})) << "redials name the slot they replace";

  const Bytes content = pattern(10);
  Bytes rebuilt;
  auto sent = exchange(file_of(content, "task_2"), [&]() -> asio::awaitable<void> {
    // Played on the replacement's far end: had the slot kept its old stream, this script would
    // wait in vain.
    ScriptedReceiver r{replacement.theirs};
    co_await r.serve_file(4, rebuilt);
  });
  ASSERT_TRUE(sent) << sent.error().display();
  EXPECT_EQ(rebuilt, content);
}

TEST_F(PoolSend, CancellingBetweenChunksKeepsTheSlot) {
  make_pool(config_for(1));
  Link& link = connect();
  const SlotHandle slot = add_slot(0, link.ours);
  // Both blocking threads are held, so the sender waits to open the source
  // until the token has been cancelled.
  std::promise<void> gate;
  // A shared future lets both blocked jobs wait for the one promise.
  auto opened = gate.get_future().share();
  for (int i = 0; i < 2; ++i) asio::post(blocking_, [opened] { opened.wait(); });
  // Starts with ok set to true, so the later check for false shows that an EndFile was really
  // read.
  EndFile end{"", 0, true};
  auto result = exchange(file_of(pattern(10)), [&]() -> asio::awaitable<void> {
    ScriptedReceiver r{link.theirs};
    co_await r.answer_ping();
    co_await r.begin_file();
    const WorkerAssignment two{"task_1", 10, 4, test::ids(0, 1)};
    co_await r.assign(two);
    // At this point the assignment has arrived but the source is not open yet, so the cancel falls
    // before the first chunk and the error says 0 chunks.
    EXPECT_TRUE(CO_EVENTUALLY(logged("assigned 2 chunks")));
    // Cancel first, then open the gate. The other way round the sender could open the file and
    // write a chunk before it saw the token.
    cancel_.cancel();
    gate.set_value();
    end = co_await r.end_file();
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Device unreachable: pool slot 0 cancelled after 0 chunks");
  EXPECT_FALSE(end.ok);
  const SlotView v = view(slot);
  EXPECT_EQ(v.state, SlotState::Idle) << "the closing EndFile kept the stream in step";
  EXPECT_TRUE(v.has_stream);
  EXPECT_TRUE(dials_->calls.empty());
}

// A send that finds its only slot busy takes it once the pool says it came
// back, and not before: the wait looks again on the pool's notice and after
// its log report, on no clock of its own. A slot back unannounced is taken
// right after the next report (a poll would take it sooner); one that is
// announced is taken on the notice, with the report an hour off.
TEST_F(PoolSend, ASendWaitingForAnIdleSlotIsWokenByThePool) {
  make_pool(config_for(1));  // at its maximum: nothing is dialled
  Link& link = connect();
  const SlotHandle slot = add_slot(0, std::move(link.ours), SlotState::Busy);
  for (const bool announced : {false, true}) {
    SCOPED_TRACE(announced ? "announced" : "unannounced");
    const std::string task_id = announced ? "task_2" : "task_1";
    // For the announced round the report is an hour off, far beyond the deadline of exchange(), so
    // finishing at all shows that the notice woke the send.
    report_every_ = announced ? 1h : 400ms;
    {
      // The lock is dropped again at the end of this block, before the send starts and needs the
      // slot itself.
      auto guard = slot->mutex.try_lock();
      ASSERT_TRUE(guard);
      slot->slot.state = SlotState::Busy;  // carrying another file
    }
    const Bytes content = pattern(10);
    Bytes rebuilt;
    auto result = exchange(file_of(content, task_id), [&]() -> asio::awaitable<void> {
      // The slot is freed only after the send has registered as a waiter. Freed earlier, it could
      // be claimed at the first look and the waiting would go untested.
      EXPECT_TRUE(CO_EVENTUALLY(pool_->slot_change_waiters() == 1));
      {
        auto guard = co_await slot->mutex.lock();
        slot->slot.state = SlotState::Idle;
      }
      if (announced) pool_->note_slot_change();
      ScriptedReceiver r{link.theirs};
      co_await r.serve_file(4, rebuilt);
    });
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(rebuilt, content);
    if (!announced) {
      std::vector<std::string> waits;
      for (const auto& line : logs_.lines()) {
        // The log also holds lines of the other round, so lines are picked by task id.
        if (line.text.find("for task " + task_id) == std::string::npos) continue;
        if (line.text.find("waiting for idle slot") != std::string::npos) waits.emplace_back("report");
        if (line.text.find("claimed 1 slot(s)") != std::string::npos) waits.emplace_back("claimed");
      }
      // Reports that came while the slot was still busy may precede these.
      const std::vector<std::string> last(waits.end() - std::min<std::ptrdiff_t>(2, std::ssize(waits)), waits.end());
      EXPECT_EQ(last, texts({"report", "claimed"})) << ::testing::PrintToString(waits);
    }
  }
}

TEST_F(PoolSend, CancellingWhileWaitingForAnIdleSlotEndsWithoutSlots) {
  make_pool(config_for(1));
  // Its index is taken and the pool holds at most one slot, so the send can neither claim nor dial
  // and has to wait.
  add_slot(0, std::nullopt, SlotState::Busy);  // alive, but carrying another file
  // A short interval makes the log line that the cancel waits for appear at once.
  report_every_ = 1ms;
  const PoolFile file = file_of(pattern(10));
  // Runs without exchange(), since no receiver takes part: no stream exists on which a script
  // could read.
  auto result = run([&]() -> asio::awaitable<Result<void>> {
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          // Only after this line is the send known to be waiting. A cancel before that would end
          // it by another path.
          EXPECT_TRUE(CO_EVENTUALLY(logged("waiting for idle slot for task task_1")));
          cancel_.cancel();
        },
        asio::detached);
    co_return co_await send(file);
  }());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().display(), "Device unreachable: no pool slots available for task task_1");
  EXPECT_TRUE(dials_->calls.empty()) << "the pool is at its maximum";
}

// The session's peer end: reads one system message.
asio::awaitable<std::optional<json::Value>> system_payload(TlsStream& remote) {
  auto frame = co_await async::with_timeout(remote.read_frame(), 5s);
  // The first test covers the time-out and the second a read that failed; either way the caller
  // gets an empty value.
  if (!frame || !*frame) co_return std::nullopt;
  auto envelope =
      MessageEnvelope::parse(std::string_view(reinterpret_cast<const char*>((*frame)->data()), (*frame)->size()));
  EXPECT_TRUE(envelope);
  if (!envelope) co_return std::nullopt;
  EXPECT_EQ(envelope->type, MessageType::System);
  co_return envelope->payload;
}

// With no slot in the pool and no dial that succeeds, the send asks the peer over the session to
// open connections in the other direction, and those then carry the file.
TEST_F(PoolSend, ReverseSlotsCarryTheFileWhenThePoolIsEmpty) {
  auto session = connect_inbound(*manager_, peer_, peer_info_);
  ASSERT_TRUE(session);
  const std::string session_id = session->session_id;
  make_pool(config_for(2), session_id);
  Link& first = connect();
  Link& second = connect();

  const Bytes content = pattern(10);
  Bytes rebuilt;
  std::optional<json::Value> request;
  std::vector<BeginFile> begins(2);
  auto result = exchange(file_of(content), [&]() -> asio::awaitable<void> {
    // The request is read first because the waiter is registered by the time it is sent; from here
    // on the lookup below has to succeed.
    request = co_await system_payload(session->remote);
    // This device's listener would route the peer's worker connections of
    // the session here; the test does it in its place.
    auto waiter = co_await manager_->reverse_slot_waiter(session_id, peer_.device_id);
    EXPECT_TRUE(waiter);
    if (!waiter) co_return;
    // The indexes come with the incoming connections and are kept, as the snapshot below shows
    // with slot[7] and slot[9]. Worker numbers are independent of them and start at 0.
    ReverseSlot slot7{7, first.ours};
    ReverseSlot slot9{9, second.ours};
    EXPECT_TRUE(co_await waiter->send(std::move(slot7)));
    EXPECT_TRUE(co_await waiter->send(std::move(slot9)));
    std::vector<std::function<asio::awaitable<void>()>> scripts;
    scripts.push_back([&]() -> asio::awaitable<void> {
      ScriptedReceiver r{first.theirs};
      begins[0] = co_await r.serve_file(4, rebuilt);
    });
    scripts.push_back([&]() -> asio::awaitable<void> {
      ScriptedReceiver r{second.theirs};
      begins[1] = co_await r.serve_file(4, rebuilt);
    });
    co_await all(std::move(scripts));
  });
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_TRUE(request);
  // The task_id field carries the session id and not task_1, as the request concerns the session's
  // pool and not a single file.
  EXPECT_EQ(json::dump(*request),
            fmt::format(R"({{"action":"pool_slot_request","slots":2,"task_id":"{}"}})", session_id));
  EXPECT_EQ(rebuilt, content);
  EXPECT_EQ(begins[0].num_workers, 2);
  EXPECT_EQ(begins[0].worker_id, 0);
  EXPECT_EQ(begins[1].worker_id, 1);
  EXPECT_FALSE(*run(manager_->reverse_slot_waiter(session_id, peer_.device_id))) << "the request cleaned up";
  EXPECT_EQ(*run(pool_->diag_slot_snapshot()), "slot[7]=Idle(have_writer) slot[9]=Idle(have_writer)");

  // The pool loses its slots and the peer opens none this time.
  ASSERT_TRUE(run(pool_->mark_alive_slots_dead()));
  reverse_wait_ = 50ms;
  auto unanswered = exchange(file_of(content, "task_2"),
                             [&]() -> asio::awaitable<void> { request = co_await system_payload(session->remote); });
  ASSERT_FALSE(unanswered);
  EXPECT_EQ(unanswered.error().display(), "Device unreachable: no pool slots available for task task_2");
  // The second script overwrites this value with what it read, so it also shows that the peer was
  // asked again rather than holding the first answer.
  EXPECT_TRUE(request);
  EXPECT_TRUE(
      logged(fmt::format("request_reverse_pool_slots failed for session {}: Device unreachable: peer did not "
                         "open reverse pool slots",
                         session_id)));
  EXPECT_FALSE(*run(manager_->reverse_slot_waiter(session_id, peer_.device_id)));
}

// A request its caller abandons (cut off here while it waits for the peer)
// takes its registration with it before the caller goes on, so the next
// request of the session is not refused as if the first were still open.
TEST_F(PoolSend, AnAbandonedReverseRequestLeavesNoRegistration) {
  auto session = connect_inbound(*manager_, peer_, peer_info_);
  ASSERT_TRUE(session);
  const std::string session_id = session->session_id;
  auto registered_after = run([&]() -> asio::awaitable<bool> {
    // The request itself would wait 10s. The 50ms limit around it therefore always cuts in first,
    // and the ending is the caller's doing and not the request's own time-out.
    auto request = request_reverse_pool_slots(*manager_, session_id, peer_.device_id, 1, 10s);
    auto abandoned = co_await async::with_timeout(std::move(request), 50ms);
    EXPECT_FALSE(abandoned) << "the peer never answers";
    // At once, giving no other task a turn first.
    co_return (co_await manager_->reverse_slot_waiter(session_id, peer_.device_id)).has_value();
  }());
  ASSERT_TRUE(registered_after);
  EXPECT_FALSE(*registered_after);
}

TEST_F(PoolSend, AReverseRequestStaysWithinThePoolsMaximum) {
  auto session = connect_inbound(*manager_, peer_, peer_info_);
  ASSERT_TRUE(session);
  PoolConfig config = config_for(0);  // one worker wanted, room for none
  make_pool(config, session->session_id);
  ASSERT_EQ(config.pool_max(), 0u);
  // Starts as true, so only a read that really timed out can turn it to false.
  bool asked = true;
  auto result = exchange(file_of(pattern(10)), [&]() -> asio::awaitable<void> {
    asked = (co_await async::with_timeout(session->remote.read_frame(), 100ms)).has_value();
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().display(), "Device unreachable: no pool slots available for task task_1");
  EXPECT_FALSE(asked) << "no pool_slot_request for slots the pool could not hold";
}

// Two sends meet an empty pool that may hold one slot. The second finds a request already open; it
// must wait for that one's slot and use it afterwards, without asking the peer again.
TEST_F(PoolSend, ASecondReverseRequestWaitsForTheSlotsOfTheFirst) {
  auto session = connect_inbound(*manager_, peer_, peer_info_);
  ASSERT_TRUE(session);
  const std::string session_id = session->session_id;
  PoolConfig config = config_for(1);
  config.big_file_threshold = 1'000;  // both files small: one worker each
  make_pool(config, session_id);
  Link& link = connect();

  const Bytes content = pattern(10);
  const PoolFile first = file_of(content, "task_1");
  const PoolFile second = file_of(content, "task_2");
  auto first_progress = progress_for(first);
  auto second_progress = progress_for(second);
  Bytes first_rebuilt;
  Bytes second_rebuilt;
  bool second_request = true;
  auto outcome = run(
      [&]() -> asio::awaitable<std::pair<Result<void>, Result<void>>> {
        // Results are stored in the order in which the sends finish. With a single slot, served
        // task_1 first and task_2 second, that is also the order in which they were started.
        auto results = std::make_shared<std::vector<Result<void>>>();
        auto start = [&, results](PoolFile file, async::WatchSender<TransferProgress> progress) {
          asio::co_spawn(
              io_,
              [&, results, file, progress]() -> asio::awaitable<void> {
                // Each send gets its own environment and progress, but pool, session manager and
                // cancel token are common to both.
                PoolSendEnv e = env();
                auto result = co_await send_file_via_pool(std::move(e), file, cancel_, progress);
                results->push_back(std::move(result));
              },
              asio::detached);
        };
        start(first, first_progress);
        // Reading the request before the second send starts makes certain that it belongs to the
        // first.
        EXPECT_TRUE(co_await system_payload(session->remote));
        start(second, second_progress);
        // Shows that the second send has met the open request; offering the slot before that could
        // let it skip the case under test.
        EXPECT_TRUE(CO_EVENTUALLY(logged("reverse pool slot request is already open")));

        auto waiter = co_await manager_->reverse_slot_waiter(session_id, peer_.device_id);
        EXPECT_TRUE(waiter);
        ReverseSlot slot3{3, link.ours};
        if (waiter) {
          EXPECT_TRUE(co_await waiter->send(std::move(slot3)));
        }
        ScriptedReceiver r{link.theirs};
        // Both files arrive on the same connection one after the other, so the slot was handed on
        // between the sends.
        const BeginFile one = co_await r.serve_file(4, first_rebuilt);
        const BeginFile two = co_await r.serve_file(4, second_rebuilt);
        EXPECT_EQ(one.task_id, "task_1");
        EXPECT_EQ(two.task_id, "task_2");
        EXPECT_TRUE(CO_EVENTUALLY(results->size() == 2));
        // Listens a little longer for a second request. Nothing within 100ms means that the peer
        // was asked once.
        second_request = (co_await async::with_timeout(session->remote.read_frame(), 100ms)).has_value();
        // The missing result has already been recorded as a failure above; returning here avoids
        // indexing past the end.
        if (results->size() != 2) co_return std::pair{Result<void>{}, Result<void>{}};
        co_return std::pair{std::move((*results)[0]), std::move((*results)[1])};
      }(),
      20s);
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->first) << outcome->first.error().display();
  EXPECT_TRUE(outcome->second) << outcome->second.error().display();
  EXPECT_EQ(first_rebuilt, content);
  EXPECT_EQ(second_rebuilt, content);
  EXPECT_FALSE(second_request) << "the peer was asked once";
}

TEST(LinkHealthTracker, JudgesEachTickAgainstThePreviousOne) {
  struct Tick {
    std::uint64_t total;
    std::uint64_t mask;
    std::uint64_t bytes;
    std::string_view reason;
  };
  // Totals are cumulative, so the bytes of a tick are the difference to the row before: 200 - 100
  // = 100. The mask has one bit for each slot heard from in this tick. Two or more slots fewer
  // than in the tick before is an alarm, so 3 to 2 passes and 2 to 0 does not.
  const std::vector<Tick> ticks{
      {100, 0b11, 100, ""},                  // first tick: nothing to compare with
      {100, 0, 0, LINK_SLOTS_DROPPED},       // two slots went quiet (2 >= 0 + 2)
      {100, 0b1, 0, LINK_STALLED},           // a slot marked, yet no bytes
      {200, 0b111, 100, ""},                 // healthy
      {300, 0b11, 100, ""},                  // one slot fewer is no alarm
      {400, 0, 100, LINK_SLOTS_DROPPED},     // bytes counted, but both slots gone
      {50, 0, 0, ""},                        // a smaller total counts as nothing
      {60, std::uint64_t{1} << 40, 10, ""},  // slots from 32 up are not watched
  };
  // One tracker runs through all rows, so each row depends on the ones before it; inserting or
  // moving a row changes what is expected of the next.
  LinkHealthTracker tracker;
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    const LinkHealthTick got = tracker.evaluate(ticks[i].total, ticks[i].mask);
    // Ticks are numbered from 1, which also makes the first one, with nothing to compare against,
    // easy to spot in a log.
    EXPECT_EQ(got.tick, i + 1);
    EXPECT_EQ(got.bytes, ticks[i].bytes) << i;
    EXPECT_EQ(got.reason, ticks[i].reason) << i;
  }
}

TEST_F(PoolSend, TheLinkMonitorReportsUntilStopped) {
  auto counters = std::make_shared<LinkCounters>();
  counters->link_bytes_sent = 5;
  // Bits 0 and 2 stand for two live slots. The first tick takes the mask and nobody sets it again,
  // so the second tick sees 0 slots and 5 - 5 = 0 bytes and reports slot_mask_dropped_2plus.
  counters->slot_alive_mask = 0b101;
  async::CancellationToken stop;
  auto ended = run([&]() -> asio::awaitable<bool> {
    auto finished = std::make_shared<bool>(false);
    asio::co_spawn(
        io_,
        [&, finished]() -> asio::awaitable<void> {
          LinkHealthWatch watch{"task_1", "sess_test", "10.0.0.2:42425", stop, counters, 1ms};
          co_await link_health_monitor(std::move(watch));
          *finished = true;
        },
        asio::detached);
    // The stop comes after the degraded line, which guarantees that at least two ticks have run by
    // then.
    EXPECT_TRUE(CO_EVENTUALLY(logged("LINK_HEALTH_DEGRADED")));
    stop.cancel();
    co_return CO_EVENTUALLY(*finished);
  }());
  ASSERT_TRUE(ended && *ended) << "the monitor ends once stopped";
  EXPECT_TRUE(
      logged("LINK_HEALTH tick=1 bytes_5s=5 mask=0b00000000000000000000000000000101 diag_tag=LINK_HEALTH "
             "task_id=task_1 session_id=sess_test tick_id=1 local_ip= peer_addr=10.0.0.2:42425 bytes_sent_5s=5"));
  EXPECT_TRUE(logged("LINK_HEALTH_DEGRADED reason=slot_mask_dropped_2plus bytes_5s=0"));
  EXPECT_EQ(counters->slot_alive_mask.load(), 0u) << "the mask is taken at every tick";
}

// Each case starts from a slot in state Reconnecting and changes the slot or the pool before the
// redial begins. The result must be the state somebody else set, and not one forced by the redial.
TEST_F(PoolSend, ARedialStopsWhenTheSlotOrThePoolMovedOn) {
  struct Case {
    const char* name;
    std::function<void(worker_pool::WorkerPool&, worker_pool::PoolSlot&)> before;
    SlotState after;
    // R0 appears even in the two aborted cases: the attempt is announced first and the slot and
    // pool are checked before the dial. That is why these cases show R0 and FAIL with 0 dials.
    std::vector<std::string> events;
    std::size_t dials;
    const char* line;
  };
  const std::vector<Case> cases{
      {"budget spent", [](auto&, auto&) {}, SlotState::Dead, texts({"R0", "R1", "R2", "R3", "FAIL"}), 4,
       "Pool slot 4 reconnect budget exhausted for session sess_test; marking Dead. attempts=4"},
      {"slot given up meanwhile", [](auto&, worker_pool::PoolSlot& slot) { slot.state = SlotState::Dead; },
       SlotState::Dead, texts({"R0", "FAIL"}), 0, "Pool slot 4 reconnect aborted: state changed to Dead"},
      {"pool cancelled", [](worker_pool::WorkerPool& pool, auto&) { pool.cancel_token().cancel(); },
       SlotState::Reconnecting, texts({"R0", "FAIL"}), 0, "Pool slot 4 reconnect aborted: pool cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new pool for each case is needed because the last case cancels the pool's token.
    make_pool(config_for(1));
    const SlotHandle slot = add_slot(4, std::nullopt, SlotState::Reconnecting);
    c.before(*pool_, slot->slot);
    dials_->calls.clear();
    ReconnectSchedule quick;
    quick.backoff = {1ms, 1ms, 1ms, 1ms};
    // Awaited directly instead of being started by a send, so all events are in when the call
    // returns.
    ASSERT_TRUE(run(try_reconnect_slot(SlotRedial{manager_, pool_, slot, 4, scripted_dial(dials_), quick})));
    EXPECT_EQ(view(slot).state, c.after);
    EXPECT_EQ(slot_events(test::drain(*events_), 4), c.events);
    EXPECT_EQ(dials_->calls.size(), c.dials);
    EXPECT_TRUE(logged(c.line)) << c.line;
  }
}

TEST(ReconnectJitter, SpreadsTheDelayByAFifth) {
  // A fixed seed makes the drawn delays the same in each run on the same build.
  std::mt19937_64 random(7);
  std::set<std::int64_t> seen;
  // There are 101 whole values from 200 to 300, so 2000 draws make it very likely that both ends
  // turn up.
  for (int i = 0; i < 2000; ++i) {
    const auto delay = jittered_delay(std::chrono::milliseconds(250), random).count();
    EXPECT_GE(delay, 200);
    EXPECT_LE(delay, 300);
    seen.insert(delay);
  }
  EXPECT_TRUE(seen.contains(200) && seen.contains(300)) << "both ends can be drawn";
  // A fifth of 4ms is less than one millisecond, so nothing is left to add or take away.
  EXPECT_EQ(jittered_delay(std::chrono::milliseconds(4), random).count(), 4) << "too short to spread";
}

}  // namespace
}  // namespace varrowick::parallel_transfer

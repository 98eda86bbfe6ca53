// The receiving worker slot's loop between files: the frames it answers, and
// the caps by which it refuses longer ones before reading them.

#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/async/timeout.hpp"
#include "core/envelope.hpp"
#include "core/parallel_transfer/records.hpp"
#include "core/parallel_transfer/slot_receiver.hpp"
#include "service/app/app_service.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/tls_pair.hpp"

namespace varrowick {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

class ReceiveSlotLoop : public test::ServiceFixture {
 protected:
  void SetUp() override {
    service_ = make_service();
    ASSERT_TRUE(service_);
  }

  void TearDown() override {
    (void)test::run_coro(runtime, service_->receiver().close_receiving());
    work_.reset();
    if (io_thread_.joinable()) io_thread_.join();
  }

  // The sending end of a fresh slot whose receiving end runs the loop.
  std::optional<TlsStream> open_slot() {
    auto pair = test::connect_tls_stream_pair(pair_io_, service_->identity(), peer_);
    if (!pair) return std::nullopt;
    if (!io_thread_.joinable()) io_thread_ = std::thread([this] { pair_io_.run(); });
    EXPECT_TRUE(test::run_coro(
        runtime, service_->receiver().install_recv_pool_slot("sess_slots", "device_peer", 0, std::move(pair->server))));
    return std::move(pair->client);
  }

  // What the slot answers to `frames`: the first reply, or none when the
  // slot closed the connection instead.
  std::optional<Bytes> answer(TlsStream& stream, std::vector<Bytes> frames) {
    auto reply = test::run_coro(runtime, [&]() -> asio::awaitable<std::optional<Bytes>> {
      for (const Bytes& frame : frames) {
        // A refused frame may leave this writer waiting on a full socket.
        auto written = co_await async::with_timeout(stream.write_frame(frame), 2s);
        if (!written || !*written) break;
      }
      auto read = co_await async::with_timeout(stream.read_frame(), 5s);
      EXPECT_TRUE(read) << "the slot neither answered nor closed";
      if (!read || !*read) co_return std::nullopt;
      co_return std::move(**read);
    }());
    return reply ? *reply : std::nullopt;
  }

  // Slots of the loop's pool that are not Dead.
  std::size_t live_slots() {
    auto count = test::run_coro(runtime, [&]() -> asio::awaitable<std::size_t> {
      const auto pool = co_await worker_pool::find_pool(service_->session_manager()->pools(), "sess_slots");
      co_return pool ? co_await pool->live_slot_count() : 0;
    }());
    return count.value_or(99);
  }

  std::shared_ptr<AppService> service_;
  const Identity peer_ = *Identity::generate_with_id("device_peer", "peer");
  asio::io_context pair_io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(pair_io_);
  std::thread io_thread_;
};

Bytes chunk_header(std::uint32_t length) {
  const auto meta = WorkerChunkMeta{7, 0, length}.encode();
  return {meta.begin(), meta.end()};
}

TEST_F(ReceiveSlotLoop, AnswersShortFramesAndClosesOnOnesPastTheirCap) {
  auto slot = open_slot();
  ASSERT_TRUE(slot);
  EXPECT_EQ(answer(*slot, {envelope::build_pool_ping(5)}), envelope::build_pool_pong(5));
  // What is left of a cancelled file is read and refused.
  const auto nack = answer(*slot, {chunk_header(10), Bytes(10, 0xAB)});
  ASSERT_TRUE(nack);
  const auto ack = ChunkAck::decode(*nack);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->chunk_index, 7u);
  EXPECT_FALSE(ack->ok);

  // A ping padded past the control cap is refused by its length.
  Bytes long_ping = envelope::build_pool_ping(6);
  long_ping.resize(parallel_transfer::RECV_CONTROL_FRAME_CAP + 1);
  EXPECT_EQ(answer(*slot, {long_ping}), std::nullopt);

  // Residue data longer than its header says.
  auto other = open_slot();
  ASSERT_TRUE(other);
  EXPECT_EQ(answer(*other, {chunk_header(10), Bytes(11, 0xAB)}), std::nullopt);
}

// A BeginFile for a task this device never agreed to is turned away with
// EndFile ok=false and a frame that has no place between files closes the
// slot; either way the slot then counts as Dead in the pool.
TEST_F(ReceiveSlotLoop, TurnsAwayAnUnknownTaskAndClosesOnAStrayFrame) {
  auto slot = open_slot();
  ASSERT_TRUE(slot);
  const BeginFile begin{"task_unknown", 4, 10, 4, 1, 0};
  const EndFile refusal{"task_unknown", 4, false};
  EXPECT_EQ(answer(*slot, {*begin.encode()}), refusal.encode().value());
  EXPECT_EQ(answer(*slot, {}), std::nullopt) << "the slot closes after turning the file away";

  auto other = open_slot();
  ASSERT_TRUE(other);
  EXPECT_EQ(answer(*other, {Bytes{envelope::TAG_PAUSE, '{', '}'}}), std::nullopt);
  EXPECT_EQ(live_slots(), 0u);
}

}  // namespace
}  // namespace varrowick

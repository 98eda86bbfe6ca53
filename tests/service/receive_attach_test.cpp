// Worker slots reaching the receive side: parked streams attached and
// reattached under the ids they were parked with, and slots dialled back on
// the peer's request.

#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

#include "core/envelope.hpp"
#include "core/parallel_transfer/reverse_slots.hpp"
#include "service/transfers/status.hpp"
#include "tests/service/service_pair.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;

// Drives the receiving half of a service pair through worker slots. A slot is dialled from the
// sender's session manager, then probed from outside: a ping echoed with its nonce shows that a
// receive loop runs on it, a stream that ends without a frame shows that it was turned away, and
// the pool lookup shows what the receiver registered under the sender's session id. The tests
// combine these probes with parked streams, pool generations and slots dialled back on request.
// Async calls go through run_coro on the fixture's runtime, and an empty result from it is treated
// as a timeout.
class ReceiveAttachTest : public test::ServicePairTest {
 protected:
  // True when the receive loop on the other end of `stream` answers a ping.
  bool answers_ping(TlsStream& stream, std::uint64_t nonce) {
    auto exchange = [&]() -> boost::asio::awaitable<bool> {
      const std::vector<std::uint8_t> ping = envelope::build_pool_ping(nonce);
      if (!co_await stream.write_frame(ping)) co_return false;
      auto frame = co_await stream.read_frame();
      if (!frame) co_return false;
      auto tagged = envelope::split_tag(*frame);
      if (!tagged || tagged->tag != envelope::TAG_POOL_PONG) co_return false;
      // The nonce has to come back unchanged, so a pong that answers some other ping does not
      // count; a body that cannot be decoded counts as no answer either.
      auto echoed = envelope::decode_pool_ping_pong(tagged->rest);
      co_return echoed&&* echoed == nonce;
    };
    auto answered = test::run_coro(runtime, exchange());
    return answered.value_or(false);
  }

  // True when the other end closed `stream` without a word.
  bool closed_by_receiver(TlsStream& stream) {
    // The outer layer is empty when the read did not finish in time, the inner one when it
    // finished without a frame. Only the second passes, so a stream left open and silent is not
    // taken for a closed one.
    auto read = test::run_coro(runtime, stream.read_frame());
    return read && !*read;
  }

  // Without `replaces` this is a first attach; a slot index there asks to take over that slot. A
  // timeout becomes an ordinary error, so callers have one failure to check.
  Result<TlsStream> dial_slot(std::uint8_t slot_index, std::optional<std::uint8_t> replaces = std::nullopt) {
    auto dialled = test::run_coro(runtime, sender_->session_manager()->dial_pool_slot_inner(
                                               sender_session_, receiver_as_peer(), slot_index, replaces));
    if (!dialled) return fail(error::Protocol{"timed out"});
    return std::move(*dialled);
  }

  // The receiver's pool of the sender's session id.
  worker_pool::SharedPool receiver_pool() {
    // Null stands for no pool under that id and for a lookup that timed out alike.
    auto pool = test::run_coro(runtime, worker_pool::find_pool(receiver_->session_manager()->pools(), sender_session_));
    return pool.value_or(nullptr);
  }
};

TEST_F(ReceiveAttachTest, AttachedSlotsCarryAFile) {
  const fs::path source = dir / "notes.bin";
  std::string data(2 * (1 << 20) + 777, '\0');
  // The product alone repeats every 256 bytes; the shifted term makes neighbouring 2048-byte
  // blocks differ.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 37) ^ (i >> 11));
  // The temporary stream is closed at the end of this statement, so the file is complete on disk
  // before it is sent.
  std::ofstream(source, std::ios::binary) << data;
  nlohmann::json payload = {{"task_id", "task_notes"}, {"file_name", "notes.bin"}, {"file_size", data.size()}};
  MessageRecord row{"msg_notes", receiver_session_, "file", payload.dump(), "received", api::now_iso(), "incoming"};
  ASSERT_TRUE(receiver_->db()->insert_message(row));
  ASSERT_TRUE(test::run_coro(runtime,
                             receiver_->receiver().respond_to_file(receiver_session_, "task_notes", true, std::nullopt))
                  .value_or(fail(error::Protocol{"timed out"})));

  auto sent = send("task_notes", source);
  ASSERT_TRUE(sent) << sent.error().debug();
  ASSERT_TRUE(EVENTUALLY(status_of("msg_notes") == "completed"));
  std::ifstream in(receiver_->storage()->receive_dir() / "notes.bin", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), data);
  const auto pool = receiver_pool();
  ASSERT_TRUE(pool);
  EXPECT_EQ(pool->direction(), worker_pool::DIRECTION_INCOMING);
}

TEST_F(ReceiveAttachTest, ParkedStreamIsTakenOnlyUnderItsOwnSessionAndDevice) {
  // With the hand-over off, a dialled stream stays parked until the test attaches it itself.
  hand_over_slots_ = false;
  auto stream = dial_slot(0);
  ASSERT_TRUE(stream) << stream.error().debug();
  ASSERT_TRUE(EVENTUALLY(!slot_events().empty()));
  const auto parked = std::get<SessionEvent::PoolSlotConnected>(slot_events().front());
  EXPECT_EQ(parked.device_id, sender_id());

  // Each pair has one wrong half while slot and stream id stay right. The assertion on the call
  // says only that it finished; the refusal shows in the pool that was not made.
  for (const auto& [session, device] : {std::pair<std::string, std::string>{parked.session_id, "device_intruder"},
                                        std::pair<std::string, std::string>{"sess_other", parked.device_id}}) {
    ASSERT_TRUE(
        test::run_coro(runtime, receiver_->receiver().attach_pool_slot_stream(session, device, 0, parked.stream_id)));
    EXPECT_FALSE(receiver_pool()) << session << " " << device;
  }
  // Still parked for the rightful owner.
  ASSERT_TRUE(test::run_coro(runtime, receiver_->receiver().attach_pool_slot_stream(parked.session_id, parked.device_id,
                                                                                    0, parked.stream_id)));
  ASSERT_TRUE(receiver_pool());
  EXPECT_TRUE(answers_ping(*stream, 41));
}

TEST_F(ReceiveAttachTest, ReattachNeedsAKnownSlotAndNoOlderGeneration) {
  // The session's pool is of generation 5; the first slot joins it.
  auto made = std::make_shared<worker_pool::WorkerPool>(sender_session_, worker_pool::DIRECTION_INCOMING,
                                                        receiver_->tuning().pool_config(), 5);
  auto registered = test::run_coro(runtime, worker_pool::register_pool(receiver_->session_manager()->pools(), made));
  ASSERT_TRUE(registered && *registered == made);
  auto first = dial_slot(0);
  ASSERT_TRUE(first) << first.error().debug();
  ASSERT_TRUE(answers_ping(*first, 1));
  // The slot joined the registered pool; a pool made afresh for it would be another object without
  // generation 5.
  ASSERT_EQ(receiver_pool(), made);

  struct Case {
    std::uint64_t sender_generation;
    std::uint8_t slot;
    bool reattached;
  };
  // Against generation 5: 4 is older and refused, 9 names a slot that was never attached, while 5
  // and 6 for slot 0 are equal and newer and go through.
  for (const Case& c : {Case{4, 0, false}, Case{5, 9, false}, Case{5, 0, true}, Case{6, 0, true}}) {
    SCOPED_TRACE(testing::Message() << "generation " << c.sender_generation << " slot " << int(c.slot));
    ASSERT_TRUE(
        test::run_coro(runtime, sender_->session_manager()->set_pool_generation(receiver_id(), c.sender_generation)));
    auto redialled = dial_slot(c.slot, c.slot);
    ASSERT_TRUE(redialled) << redialled.error().debug();
    if (c.reattached) {
      EXPECT_TRUE(answers_ping(*redialled, c.sender_generation));
    } else {
      EXPECT_TRUE(closed_by_receiver(*redialled));
    }
  }
}

TEST_F(ReceiveAttachTest, PoolSlotRequestDialsTheRequestedSlotsBackInOrder) {
  auto slots = test::run_coro(runtime, parallel_transfer::request_reverse_pool_slots(
                                           *sender_->session_manager(), sender_session_, receiver_id(), 3));
  ASSERT_TRUE(slots && *slots) << (slots ? slots->error().debug() : "timed out");
  ASSERT_EQ((*slots)->size(), 3u);
  // The listener may hand them over in any order.
  std::set<std::uint8_t> indexes;
  // Every slot gets a nonce of its own, 100 to 102, so an answer is tied to the stream it was
  // asked on.
  for (auto& [index, stream] : **slots) {
    indexes.insert(index);
    // The receiver installed each one under the requesting side's session.
    EXPECT_TRUE(answers_ping(stream, 100 + index));
  }
  // Three entries were counted above, so a set equal to 0, 1 and 2 also rules out an index handed
  // over twice.
  EXPECT_EQ(indexes, (std::set<std::uint8_t>{0, 1, 2}));
  // It dialled and installed them one after the other.
  const auto pool = receiver_pool();
  ASSERT_TRUE(pool);
  const std::string slots_in_pool = test::run_coro(runtime, pool->diag_slot_snapshot()).value_or("");
  // Gives the text offset of a slot in the snapshot, so the comparisons below read the order in
  // which the pool lists its slots; npos means that the slot is not listed.
  const auto at = [&](const char* slot) { return slots_in_pool.find(slot); };
  EXPECT_LT(at("slot[0]"), at("slot[1]")) << slots_in_pool;
  EXPECT_LT(at("slot[1]"), at("slot[2]")) << slots_in_pool;
  EXPECT_EQ(at("slot[3]"), std::string::npos) << slots_in_pool;
}

}  // namespace
}  // namespace varrowick

// Receiving: which slots may fill which task, resume, and the final rename.

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/manifest.hpp"
#include "service/app_service.hpp"
#include "service/status.hpp"
#include "service/transfer.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPeer = "dev_peer";
constexpr const char* kSession = "sess_peer";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class ReceiveTest : public test::ServiceFixture {
 protected:
  void SetUp() override {
    service_ = make_service();
    ASSERT_TRUE(service_);
    ASSERT_TRUE(service_->db()->upsert_session(SessionRecord{kSession, kPeer, std::nullopt, std::nullopt, false}));
  }

  // An incoming single-file offer of the peer's conversation.
  void store_offer(const std::string& task_id, const std::string& name, std::uint64_t size, bool accepted,
                   const std::string& message_id = "msg_1") {
    nlohmann::json payload = {{"task_id", task_id}, {"file_name", name}, {"file_size", size}};
    if (accepted) payload[std::string(RECV_ACCEPTED_KEY)] = true;
    MessageRecord row{message_id, kSession, "file", payload.dump(), "received", api::now_iso(), "incoming"};
    ASSERT_TRUE(service_->db()->insert_message(row));
  }

  Result<std::shared_ptr<RecvTaskState>> begin(const std::string& task_id, const std::string& device = kPeer) {
    RecvTaskRequest request{task_id, 1, 0, device};
    auto got = test::run_coro(runtime, service_->get_or_init_recv_task_with_workers(std::move(request)));
    if (!got) return fail(error::Protocol{"timed out"});
    return std::move(*got);
  }

  fs::path receive_dir() const { return service_->storage()->receive_dir(); }

  std::shared_ptr<AppService> service_;
};

TEST_F(ReceiveTest, SlotsAreServedOnlyForAnAcceptedOfferOfTheSlotsDevice) {
  store_offer("task_open", "open.txt", 4, false, "msg_open");
  store_offer("task_ok", "ok.txt", 4, true, "msg_ok");
  struct Case {
    const char* task;
    const char* device;
    bool served;
  };
  for (const Case& c : {Case{"task_open", kPeer, false}, Case{"task_ok", "dev_intruder", false},
                        Case{"task_unknown", kPeer, false}, Case{"task_ok", kPeer, true}}) {
    SCOPED_TRACE(std::string(c.task) + " " + c.device);
    auto task = begin(c.task, c.device);
    EXPECT_EQ(task.has_value(), c.served);
  }
  EXPECT_FALSE(fs::exists(receive_dir() / "open.txt.downloading"));
  EXPECT_TRUE(fs::exists(receive_dir() / "ok.txt.downloading"));
  EXPECT_TRUE(fs::exists(receive_dir() / "ok.txt.downloading.manifest"));
  // A second BeginFile of the live task shares its objects; another
  // device still gets nothing.
  auto first = begin("task_ok");
  auto second = begin("task_ok");
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)->manifest, (*second)->manifest);
  EXPECT_EQ((*first)->slot_deaths, (*second)->slot_deaths);
  EXPECT_FALSE(begin("task_ok", "dev_intruder"));
}

TEST_F(ReceiveTest, ResumesFromItsManifestAndDropsOneOfAnotherSize) {
  store_offer("task_r", "x.pdf", 3 << 20, true);
  const fs::path dir = receive_dir();
  {
    auto manifest = ChunkManifest::create(dir / "x.pdf.downloading.manifest", "task_r", "x.pdf", 3 << 20, 1 << 20, 1);
    ASSERT_TRUE(manifest);
    ASSERT_TRUE(manifest->set_state(0, ChunkManifest::ACKED));
    auto stale = ChunkManifest::create(dir / "y.bin.downloading.manifest", "task_s", "y.bin", 99, 1 << 20, 1);
    ASSERT_TRUE(stale);
  }
  std::ofstream(dir / "x.pdf.downloading") << "partial";
  std::ofstream(dir / "y.bin.downloading") << "stale";
  auto task = begin("task_r");
  ASSERT_TRUE(task) << task.error().debug();
  EXPECT_EQ((*task)->saved_name, "x.pdf");
  EXPECT_EQ((*task)->partial_path, dir / "x.pdf.downloading");
  EXPECT_EQ((*task)->manifest->acked_count().value_or(0), 1u);

  // Same task id, different size: the old manifest and partial file go.
  store_offer("task_s", "y.bin", 5, true, "msg_s");
  auto other = begin("task_s");
  ASSERT_TRUE(other) << other.error().debug();
  EXPECT_EQ((*other)->manifest->header().file_size, 5u);
  EXPECT_EQ((*other)->manifest->acked_count().value_or(9), 0u);
  EXPECT_EQ(read_file((*other)->partial_path), "");
}

TEST_F(ReceiveTest, FinishingNeverReplacesAnExistingFile) {
  store_offer("task_f", "a.txt", 5, true);
  auto task = begin("task_f");
  ASSERT_TRUE(task) << task.error().debug();
  const RecvTaskState& state = **task;
  std::ofstream(state.partial_path, std::ios::binary) << "hello";
  // Someone saved an a.txt meanwhile: it must survive.
  std::ofstream(receive_dir() / "a.txt") << "mine";
  // Not complete yet: nothing happens.
  ASSERT_TRUE(test::run_coro(runtime, service_->finalize_recv_file_if_complete(*task)));
  EXPECT_TRUE(fs::exists(state.partial_path));
  ASSERT_TRUE(state.manifest->set_state(0, ChunkManifest::ACKED));
  ASSERT_TRUE(test::run_coro(runtime, service_->finalize_recv_file_if_complete(*task)));
  ASSERT_TRUE(test::run_coro(runtime, service_->finalize_recv_file_if_complete(*task)));  // second call: no effect

  EXPECT_EQ(read_file(receive_dir() / "a.txt"), "mine");
  EXPECT_EQ(read_file(receive_dir() / "a (1).txt"), "hello");
  EXPECT_FALSE(fs::exists(state.partial_path));
  EXPECT_FALSE(fs::exists(state.manifest_path));
  auto rows = service_->db()->get_messages_by_ids({"msg_1"});
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(rows->front().status, "completed");
  const auto payload = nlohmann::json::parse(rows->front().payload_json);
  EXPECT_EQ(payload.value("saved_name", ""), "a (1).txt");
  EXPECT_EQ(payload.value("saved_path", ""), (receive_dir() / "a (1).txt").string());
  EXPECT_FALSE(test::run_coro(runtime, service_->find_transfer("task_f")).value_or(nullptr));
}

}  // namespace
}  // namespace varrowick

#include "tests/service/service_pair.hpp"

namespace varrowick {
namespace {

// Two services on loopback: A sends with the transfer engine, B receives.
class ReceiveLoopbackTest : public test::ServicePairTest {
 protected:
  void store_offer(const std::string& task_id, const std::string& name, std::uint64_t size, const std::string& id) {
    nlohmann::json payload = {{"task_id", task_id}, {"file_name", name}, {"file_size", size}};
    MessageRecord row{id, receiver_session_, "file", payload.dump(), "received", api::now_iso(), "incoming"};
    ASSERT_TRUE(receiver_->db()->insert_message(row));
  }
};

TEST_F(ReceiveLoopbackTest, AcceptedFileArrivesByteIdenticalAndUnacceptedOneIsRefused) {
  const fs::path source = dir / "photo.bin";
  std::string data(3 * (1 << 20) + 12345, '\0');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  std::ofstream(source, std::ios::binary) << data;

  // Not accepted yet: the slots are turned away and nothing lands.
  store_offer("task_photo", "photo.bin", data.size(), "msg_photo");
  EXPECT_FALSE(send("task_photo", source));
  const fs::path received = receiver_->storage()->receive_dir();
  EXPECT_FALSE(fs::exists(received / "photo.bin"));

  ASSERT_TRUE(test::run_coro(runtime, receiver_->respond_to_file(receiver_session_, "task_photo", true, std::nullopt))
                  .value_or(fail(error::Protocol{"timed out"})));
  auto sent = send("task_photo", source);
  ASSERT_TRUE(sent) << sent.error().debug();
  for (int i = 0; i < 500 && status_of("msg_photo") != "completed"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(status_of("msg_photo"), "completed");
  EXPECT_EQ(read_file(received / "photo.bin"), data);
  auto rows = receiver_->db()->get_messages_by_ids({"msg_photo"});
  ASSERT_TRUE(rows && rows->size() == 1);
  const auto payload = nlohmann::json::parse(rows->front().payload_json);
  EXPECT_EQ(payload.value("saved_name", ""), "photo.bin");
  EXPECT_EQ(payload.value("saved_path", ""), (received / "photo.bin").string());
}

TEST_F(ReceiveLoopbackTest, RejectAndInsufficientSpace) {
  store_offer("task_huge", "huge.iso", std::numeric_limits<std::uint64_t>::max() - 5, "msg_huge");
  auto accepted = test::run_coro(runtime, receiver_->respond_to_file(receiver_session_, "task_huge", true, std::nullopt));
  ASSERT_TRUE(accepted);
  ASSERT_FALSE(*accepted);
  EXPECT_EQ(accepted->error().kind(), ErrorKind::InsufficientDiskSpace);
  EXPECT_EQ(status_of("msg_huge"), "failed");

  auto rejected = test::run_coro(runtime, receiver_->respond_to_file(receiver_session_, "task_huge", false, std::nullopt));
  ASSERT_TRUE(rejected);
  EXPECT_TRUE(*rejected);
  auto gone = test::run_coro(runtime, receiver_->respond_to_file("sess_gone", "task_huge", false, std::nullopt));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace varrowick

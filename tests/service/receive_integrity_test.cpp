// A received file completes only as what was offered: chunks the partial
// file no longer holds are asked for again, a file cut short under the
// receive fails with its own code and is resumed by the retry, and a volume
// that fills up ends the receive on that cause with the data kept, which a
// retry resumes once there is room.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/envelope.hpp"
#include "core/manifest.hpp"
#include "core/parallel_transfer/chunk_committer.hpp"
#include "service/app/app_service.hpp"
#include "service/receive/task.hpp"
#include "service/transfers/status.hpp"
#include "tests/service/service_pair.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/ext4_volume.hpp"
#include "tests/support/private_mounts.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/sanitizers.hpp"
#include "tests/support/sha256.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;
using test::MIB;

// Random bytes at `path`; their SHA-256.
std::string write_source(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  test::write_file(path, bytes);
  return test::sha256_file(path);
}

class ReceiveIntegrityTest : public test::ServicePairTest {
 protected:
  void SetUp() override {
    test::ServicePairTest::SetUp();
    if (HasFatalFailure()) return;
    // What the sender's session hears from the receiver.
    auto events = std::make_shared<async::BroadcastReceiver<SessionEvent>>(sender_->session_manager()->subscribe());
    pump_.spawn([this, events]() -> boost::asio::awaitable<void> {
      for (;;) {
        auto event = co_await events->recv();
        if (!event) continue;
        if (auto* message = std::get_if<SessionEvent::MessageReceived>(&event->event)) {
          if (message->envelope.type != MessageType::System) continue;
          std::lock_guard lock(heard_mutex_);
          heard_.push_back(message->envelope.payload);
        }
      }
    });
    ASSERT_TRUE(receiver_->db()->upsert_session(
        SessionRecord{receiver_session_, sender_id(), std::nullopt, std::nullopt, false}));
    acks_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    observe({});
  }

  // Counts the acks the receiver sends, and passes every step to `also`.
  void observe(parallel_transfer::RecvFileOpObserver also) {
    receiver_->receiver().set_recv_file_op_observer(
        [acks = acks_, also = std::move(also)](const parallel_transfer::RecvFileStep& step) {
          if (step.op == parallel_transfer::RecvFileOp::AckSent) ++*acks;
          if (also) also(step);
        });
  }

  // An accepted single-file offer, as the answer command leaves it.
  void accept_offer(const std::string& task_id, const std::string& name, std::uint64_t size, const std::string& id) {
    nlohmann::json payload = {{"task_id", task_id}, {"file_name", name}, {"file_size", size}};
    MessageRecord row{id, receiver_session_, "file", payload.dump(), "received", api::now_iso(), "incoming"};
    ASSERT_TRUE(receiver_->db()->insert_message(row));
    accept_again(task_id, id);
  }
  // What a retry does on this side: the row is an offer again and is
  // accepted by itself.
  void accept_again(const std::string& task_id, const std::string& id) {
    ASSERT_TRUE(receiver_->db()->update_message_status(id, "received"));
    auto accepted =
        test::run_coro(runtime, receiver_->receiver().respond_to_file(receiver_session_, task_id, true, std::nullopt));
    ASSERT_TRUE(accepted);
    ASSERT_TRUE(*accepted) << accepted->error().display();
    ASSERT_TRUE(receiver_->db()->update_message_status(id, "sending"));
  }

  ::testing::AssertionResult settles_as(const std::string& id, const std::string& status) {
    return EVENTUALLY(status_of(id) == status);
  }
  std::string code_of(const std::string& id) {
    const json::Value payload = payload_of(id);
    return payload.is_object() && payload.contains("error_reason") ? payload["error_reason"].value("code", "") : "";
  }
  // The "file_error" the sender was told for `task_id`, or null.
  json::Value file_error_heard(const std::string& task_id) {
    json::Value found;
    (void)test::eventually("the sender told of a file_error", [&] {
      std::lock_guard lock(heard_mutex_);
      for (const json::Value& payload : heard_) {
        if (payload.value("action", "") == "file_error" && payload.value("task_id", "") == task_id) found = payload;
      }
      return !found.is_null();
    });
    return found;
  }

  fs::path received() const { return receiver_dir_ / "received"; }

  // The manifest of `name` for `task_id` in the receive folder, in chunks
  // of 1 MiB over three workers, with every chunk acked.
  ::testing::AssertionResult every_chunk_acked(const std::string& name, const std::string& task_id,
                                               std::uint64_t size) {
    auto manifest = ChunkManifest::create(received() / (name + ".downloading.manifest"), task_id, name, size, MIB, 3);
    if (!manifest) return ::testing::AssertionFailure() << manifest.error().display();
    for (std::uint64_t i = 0; i < manifest->total_chunks(); ++i) {
      if (!manifest->set_state(i, ChunkManifest::ACKED)) return ::testing::AssertionFailure() << "chunk " << i;
    }
    return ::testing::AssertionSuccess();
  }

  std::shared_ptr<std::atomic<std::uint64_t>> acks_;
  std::mutex heard_mutex_;
  std::vector<json::Value> heard_;  // guarded by heard_mutex_
};

// A manifest that calls every chunk acked beside a partial file holding the
// first two of six: the four the file lacks travel again, and the file is
// the offered one.
TEST_F(ReceiveIntegrityTest, AckedChunksThePartialFileDoesNotHoldAreAskedForAgain) {
  const fs::path source = dir / "cut.bin";
  const std::uint64_t size = 6 * MIB;
  const std::string digest = write_source(source, size, 3);
  accept_offer("task_cut", "cut.bin", size, "msg_cut");
  ASSERT_TRUE(every_chunk_acked("cut.bin", "task_cut", size));
  test::write_file(received() / "cut.bin.downloading", test::read_file(source).substr(0, 2 * MIB));

  auto sent = send("task_cut", source);
  ASSERT_TRUE(sent) << sent.error().display();
  ASSERT_TRUE(settles_as("msg_cut", "completed")) << status_of("msg_cut");
  EXPECT_EQ(test::sha256_file(received() / "cut.bin"), digest);
  EXPECT_EQ(acks_->load(), 4u) << "only the chunks past the partial file's end travel again";
  EXPECT_EQ(test::listing(received()), std::vector<std::string>{"cut.bin"});
}

// The partial file cut short after its last chunk was acked: the file does
// not complete; its row fails with its own code and reason, the sender is
// told, and the retry brings exactly the chunks the file lost.
TEST_F(ReceiveIntegrityTest, AFileCutShortUnderTheReceiveFailsAndTheRetryBringsWhatItLost) {
  const fs::path source = dir / "short.bin";
  const std::uint64_t size = 5 * MIB;
  const std::string digest = write_source(source, size, 4);
  accept_offer("task_short", "short.bin", size, "msg_short");
  const fs::path partial = received() / "short.bin.downloading";
  auto synced = std::make_shared<std::atomic<std::uint64_t>>(0);
  observe([synced, partial](const parallel_transfer::RecvFileStep& step) {
    // Another program cuts the file once the last chunk is durable.
    if (step.op == parallel_transfer::RecvFileOp::ManifestSynced && ++*synced == 5) {
      std::error_code ec;
      fs::resize_file(partial, MIB + 10, ec);
    }
  });
  ASSERT_TRUE(send("task_short", source));
  ASSERT_TRUE(settles_as("msg_short", "failed")) << status_of("msg_short");
  EXPECT_EQ(code_of("msg_short"), "FILE_INCOMPLETE");
  EXPECT_EQ(payload_of("msg_short")["error_reason"].value("message", ""),
            "received file holds 1048586 of 5242880 bytes");
  EXPECT_EQ(file_error_heard("task_short").value("code", ""), "FILE_INCOMPLETE");
  EXPECT_EQ(test::listing(received()),
            (std::vector<std::string>{"short.bin.downloading", "short.bin.downloading.manifest"}));
  {
    auto kept = ChunkManifest::load(received() / "short.bin.downloading.manifest");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->acked_count(), 1u);
  }

  observe({});
  acks_->store(0);
  accept_again("task_short", "msg_short");
  ASSERT_TRUE(send("task_short", source));
  ASSERT_TRUE(settles_as("msg_short", "completed")) << status_of("msg_short");
  EXPECT_EQ(test::sha256_file(received() / "short.bin"), digest);
  EXPECT_EQ(acks_->load(), 4u);
  EXPECT_EQ(test::listing(received()), std::vector<std::string>{"short.bin"});
}

// The receive directory on a volume of its own (a tmpfs in the test
// process's own mount namespace), of `volume()` bytes.
class ReceiveOnTmpfsTest : public ReceiveIntegrityTest {
 protected:
  void SetUp() override {
    if (!test::private_mounts_refused().empty()) GTEST_SKIP() << test::private_mounts_refused();
    fs::create_directories(receiver_dir_ / "received");
    const std::string options = "size=" + std::to_string(volume());
    ASSERT_EQ(::mount("tmpfs", (receiver_dir_ / "received").c_str(), "tmpfs", 0, options.c_str()), 0)
        << std::strerror(errno);
    mounted_ = true;
    ReceiveIntegrityTest::SetUp();
  }
  void TearDown() override {
    ReceiveIntegrityTest::TearDown();
    if (mounted_) (void)::umount2((receiver_dir_ / "received").c_str(), MNT_DETACH);
  }

  virtual std::uint64_t volume() const { return 64 * MIB; }
  bool mounted_ = false;
};

// A small volume, which the receive fills.
class ReceiveDiskFullTest : public ReceiveOnTmpfsTest {
 protected:
  std::uint64_t volume() const override { return VOLUME; }
  static constexpr std::uint64_t VOLUME = 16 * MIB;
};

// A manifest that calls every chunk acked beside a partial file that holds
// four of ten, two at its start and two after a hole of three, and ends
// there: the chunks in the hole travel again as well as those past the end
// (tmpfs tells holes through SEEK_DATA, and the receiver never preallocates
// a partial file), and the file is the offered one.
TEST_F(ReceiveOnTmpfsTest, AckedChunksInAHoleOfThePartialFileAreAskedForAgain) {
  const fs::path source = dir / "holes.bin";
  const std::uint64_t size = 10 * MIB;
  const std::string digest = write_source(source, size, 6);
  accept_offer("task_holes", "holes.bin", size, "msg_holes");
  ASSERT_TRUE(every_chunk_acked("holes.bin", "task_holes", size));
  {
    const std::string bytes = test::read_file(source);
    std::fstream out(received() / "holes.bin.downloading", std::ios::binary | std::ios::out | std::ios::trunc);
    for (const std::uint64_t chunk : {0, 1, 5, 6}) {
      out.seekp(static_cast<std::streamoff>(chunk * MIB));
      out.write(bytes.data() + chunk * MIB, static_cast<std::streamsize>(MIB));
    }
  }
  ASSERT_EQ(fs::file_size(received() / "holes.bin.downloading"), 7 * MIB);

  auto sent = send("task_holes", source);
  ASSERT_TRUE(sent) << sent.error().display();
  ASSERT_TRUE(settles_as("msg_holes", "completed")) << status_of("msg_holes");
  EXPECT_EQ(test::sha256_file(received() / "holes.bin"), digest);
  EXPECT_EQ(acks_->load(), 6u) << "the three chunks in the hole and the three past the end travel again";
  EXPECT_EQ(test::listing(received()), std::vector<std::string>{"holes.bin"});
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(receiver_dir_.path())) {
    beside.push_back(entry.path().filename().string());
  }
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"data", "received"})) << "nothing new beside the receive folder";
}

// The volume fills up under the receive: the row fails with the disk-space
// code, the sender is told so, and the partial data stays. Once room is
// made, the acceptance counts what is already held (the whole file and the
// margin would not fit), and the retry brings only the rest.
TEST_F(ReceiveDiskFullTest, AFullVolumeEndsTheReceiveOnThatCauseAndTheRetryResumes) {
  const fs::path source = dir / "big.bin";
  const std::uint64_t size = 5 * MIB;
  const std::string digest = write_source(source, size, 5);
  accept_offer("task_full", "big.bin", size, "msg_full");
  // Taken by something else between the answer and the data.
  const fs::path filler = received() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(MIB, 'f');
    for (int i = 0; i < 13; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  ASSERT_LE(fs::space(received()).available, 3 * MIB);

  // The sender's own bridge ends its send on the receiver's word; here the
  // test does.
  async::CancellationToken cancel;
  std::thread sending([&] { (void)send("task_full", source, cancel); });
  const bool failed = settles_as("msg_full", "failed");
  const json::Value told = file_error_heard("task_full");
  cancel.cancel();
  sending.join();
  ASSERT_TRUE(failed) << status_of("msg_full");
  EXPECT_EQ(code_of("msg_full"), "INSUFFICIENT_DISK_SPACE");
  EXPECT_EQ(payload_of("msg_full")["error_reason"].value("message", ""), "INSUFFICIENT_DISK_SPACE");
  EXPECT_EQ(told.value("code", ""), "INSUFFICIENT_DISK_SPACE");
  EXPECT_EQ(test::listing(received()),
            (std::vector<std::string>{"big.bin.downloading", "big.bin.downloading.manifest", "filler"}));
  std::uint64_t held = 0;
  {
    auto kept = ChunkManifest::load(received() / "big.bin.downloading.manifest");
    ASSERT_TRUE(kept);
    held = kept->acked_count().value_or(0);
  }
  ASSERT_GT(held, 0u);
  ASSERT_LT(held, 5u);

  fs::remove(filler);
  // Room for the rest and the margin, not for the whole file and the margin.
  const std::uint64_t available = fs::space(received()).available;
  ASSERT_LT(available, size + 10 * MIB);
  acks_->store(0);
  accept_again("task_full", "msg_full");
  ASSERT_TRUE(send("task_full", source));
  ASSERT_TRUE(settles_as("msg_full", "completed")) << status_of("msg_full");
  EXPECT_EQ(test::sha256_file(received() / "big.bin"), digest);
  EXPECT_EQ(acks_->load(), 5u - held);
  EXPECT_EQ(test::listing(received()), std::vector<std::string>{"big.bin"});
}

// The volume turns read-only between the answer and the data: the first
// slot's set-up cannot make the manifest, so the receive ends at once on
// that cause on both sides, every slot's BeginFile is answered with the
// file's EndFile ok=false (which the sender reads as a refusal, not as a
// garbled assignment), nothing is made, and the retry once the volume is
// writable again completes.
TEST_F(ReceiveOnTmpfsTest, AVolumeThatTurnedReadOnlyEndsTheReceiveOnThatCauseOnBothSides) {
  const fs::path source = dir / "ro.bin";
  const std::uint64_t size = 5 * MIB;
  const std::string digest = write_source(source, size, 7);
  accept_offer("task_ro", "ro.bin", size, "msg_ro");
  ASSERT_EQ(::mount(nullptr, received().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);

  auto sent = send("task_ro", source);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind(), ErrorKind::TaskNotFound) << sent.error().display();
  ASSERT_TRUE(settles_as("msg_ro", "failed")) << status_of("msg_ro");
  EXPECT_EQ(code_of("msg_ro"), "READ_ONLY_FS");
  EXPECT_EQ(file_error_heard("task_ro").value("code", ""), "READ_ONLY_FS");
  {
    std::lock_guard lock(heard_mutex_);
    EXPECT_EQ(std::count_if(heard_.begin(), heard_.end(),
                            [](const json::Value& told) { return told.value("action", "") == "file_error"; }),
              1)
        << "the slots that met the fault tell the sender once";
  }
  EXPECT_TRUE(test::listing(received()).empty());

  ASSERT_EQ(::mount(nullptr, received().c_str(), nullptr, MS_REMOUNT, nullptr), 0) << std::strerror(errno);
  accept_again("task_ro", "msg_ro");
  ASSERT_TRUE(send("task_ro", source));
  ASSERT_TRUE(settles_as("msg_ro", "completed")) << status_of("msg_ro");
  EXPECT_EQ(test::sha256_file(received() / "ro.bin"), digest);
  EXPECT_EQ(test::listing(received()), std::vector<std::string>{"ro.bin"});
}

// Sets or clears the immutable flag of a directory: no name in it can be
// made, changed or removed while it is set (root included).
bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return done;
}

// The receive directory on an ext4 volume of its own, which the test can
// shut down.
class ReceiveOnExt4Test : public ReceiveIntegrityTest {
 protected:
  void SetUp() override {
    volume_.emplace(received());
    if (!volume_->refused().empty()) GTEST_SKIP() << volume_->refused();
    ReceiveIntegrityTest::SetUp();
  }
  void TearDown() override {
    ReceiveIntegrityTest::TearDown();
    volume_.reset();
  }

  bool shut_down() const { return volume_->shut_down(); }
  bool remount() { return volume_->remount(); }

  std::optional<test::Ext4Volume> volume_;
};

// The disk dies mid-transfer: the next write of the partial file fails with
// an I/O error, and the receive ends within that write on its own code,
// here and at the sender (no slot-death quorum, no session dropped). What
// was acked before stays on the volume, and a retry resumes from it.
TEST_F(ReceiveOnExt4Test, AnIoErrorOfTheDiskEndsTheReceiveOnItsCauseAndKeepsWhatWasAcked) {
  const fs::path source = dir / "eio.bin";
  const std::uint64_t size = 8 * MIB;
  const std::string digest = write_source(source, size, 8);
  accept_offer("task_eio", "eio.bin", size, "msg_eio");
  auto synced = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto shut = std::make_shared<std::atomic<bool>>(false);
  observe([this, synced, shut](const parallel_transfer::RecvFileStep& step) {
    if (step.op == parallel_transfer::RecvFileOp::ManifestSynced && ++*synced == 2) shut->store(shut_down());
  });

  async::CancellationToken cancel;
  std::thread sending([&] { (void)send("task_eio", source, cancel); });
  const bool failed = settles_as("msg_eio", "failed");
  const json::Value told = file_error_heard("task_eio");
  cancel.cancel();
  sending.join();
  ASSERT_TRUE(shut->load()) << "the volume was shut down";
  ASSERT_TRUE(failed) << status_of("msg_eio");
  EXPECT_EQ(code_of("msg_eio"), "FILE_WRITE_FAILED");
  EXPECT_EQ(told.value("code", ""), "FILE_WRITE_FAILED");

  observe({});
  ASSERT_TRUE(remount());
  EXPECT_EQ(test::listing(received()),
            (std::vector<std::string>{"eio.bin.downloading", "eio.bin.downloading.manifest"}));
  std::uint64_t held = 0;
  {
    auto kept = ChunkManifest::load(received() / "eio.bin.downloading.manifest");
    ASSERT_TRUE(kept) << kept.error().display();
    held = kept->acked_count().value_or(0);
  }
  EXPECT_GE(held, 2u);
  EXPECT_LT(held, 8u);
  acks_->store(0);
  accept_again("task_eio", "msg_eio");
  ASSERT_TRUE(send("task_eio", source));
  ASSERT_TRUE(settles_as("msg_eio", "completed")) << status_of("msg_eio");
  EXPECT_EQ(test::sha256_file(received() / "eio.bin"), digest);
  EXPECT_EQ(acks_->load(), 8u - held);
  EXPECT_EQ(test::listing(received()), std::vector<std::string>{"eio.bin"});
}

// The directory refuses the finished file its name (made immutable once the
// last chunk is durable): the row fails on that cause, and the complete
// data stays with its manifest rather than being deleted, so the retry
// once the directory takes names again finishes the file without sending
// a chunk.
TEST_F(ReceiveOnExt4Test, AFileThatCannotTakeItsNameKeepsItsDataForTheRetry) {
  const fs::path source = dir / "named.bin";
  const std::uint64_t size = 3 * MIB;
  const std::string digest = write_source(source, size, 9);
  accept_offer("task_named", "named.bin", size, "msg_named");
  const fs::path manifest = received() / "named.bin.downloading.manifest";
  auto locked = std::make_shared<std::atomic<bool>>(false);
  observe([this, manifest, locked](const parallel_transfer::RecvFileStep& step) {
    if (step.op != parallel_transfer::RecvFileOp::ManifestSynced || locked->load()) return;
    auto held = ChunkManifest::load(manifest);
    if (held && held->is_complete().value_or(false)) locked->store(set_immutable(received(), true));
  });

  async::CancellationToken cancel;
  std::thread sending([&] { (void)send("task_named", source, cancel); });
  const bool failed = settles_as("msg_named", "failed");
  const json::Value told = file_error_heard("task_named");
  cancel.cancel();
  sending.join();
  ASSERT_TRUE(locked->load()) << "the directory was made immutable";
  ASSERT_TRUE(set_immutable(received(), false));
  ASSERT_TRUE(failed) << status_of("msg_named");
  EXPECT_EQ(code_of("msg_named"), "FILE_WRITE_FAILED");
  EXPECT_EQ(told.value("code", ""), "FILE_WRITE_FAILED");
  EXPECT_EQ(test::listing(received()),
            (std::vector<std::string>{"named.bin.downloading", "named.bin.downloading.manifest"}));
  EXPECT_EQ(test::sha256_file(received() / "named.bin.downloading"), digest);

  observe({});
  acks_->store(0);
  accept_again("task_named", "msg_named");
  ASSERT_TRUE(send("task_named", source));
  ASSERT_TRUE(settles_as("msg_named", "completed")) << status_of("msg_named");
  EXPECT_EQ(acks_->load(), 0u) << "every chunk was there";
  EXPECT_EQ(test::sha256_file(received() / "named.bin"), digest);
  EXPECT_EQ(test::listing(received()), std::vector<std::string>{"named.bin"});
}

}  // namespace
}  // namespace varrowick

// Receiving: which slots may fill which task, resume, and the final rename.

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/error.hpp>

#include "core/envelope.hpp"
#include "core/file_fault.hpp"
#include "core/manifest.hpp"
#include "core/parallel_transfer/chunk_committer.hpp"
#include "core/parallel_transfer/records.hpp"
#include "service/app/app_service.hpp"
#include "service/receive/disk_names.hpp"
#include "service/receive/task.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"
#include "tests/service/peer_ids.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/fd_limit.hpp"
#include "tests/support/run_coro.hpp"
#include "tests/support/sha256.hpp"

namespace varrowick {
namespace {

using test::kPeer;
using test::kSession;

namespace fs = std::filesystem;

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
    auto got = test::run_coro(runtime, service_->receiver().get_or_init_recv_task_with_workers(std::move(request)));
    if (!got) return fail(error::Protocol{"timed out"});
    return std::move(*got);
  }

  fs::path receive_dir() const { return service_->storage()->receive_dir(); }
  std::string status_of(const std::string& message_id) {
    auto rows = service_->db()->get_messages_by_ids({message_id});
    return rows && rows->size() == 1 ? rows->front().status : "";
  }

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
  // The partial file holds the acked chunk: a chunk counts as held only
  // as far as the file goes.
  test::write_file(dir / "x.pdf.downloading", std::string(1 << 20, 'p'));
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

// A process out of descriptors while a resume opens its files: whichever
// open fails (the directory's listing, the manifest's header, the manifest,
// the partial file), that attempt fails with its cause and leaves the
// partial file and the manifest as they were, and the row as it was; with
// descriptors again, the next attempt resumes with the chunks kept. A fatal
// local fault on a slot later ends the row on its code and keeps the files
// for the next attempt too.
TEST_F(ReceiveTest, ATransientOpenFailureFailsTheAttemptAndKeepsTheResumableData) {
  constexpr std::uint64_t MIB = 1 << 20;
  store_offer("task_fd", "keep.bin", 8 * MIB, true, "msg_fd");
  ASSERT_TRUE(service_->db()->update_message_status("msg_fd", "sending"));
  const fs::path received = receive_dir();
  fs::create_directories(received);
  {
    auto manifest =
        ChunkManifest::create(received / "keep.bin.downloading.manifest", "task_fd", "keep.bin", 8 * MIB, MIB, 1);
    ASSERT_TRUE(manifest);
    for (std::uint64_t i = 0; i < 4; ++i) ASSERT_TRUE(manifest->set_state(i, ChunkManifest::ACKED));
  }
  const std::string held(4 * MIB, 'k');
  test::write_file(received / "keep.bin.downloading", held);
  const std::vector<std::string> files{"keep.bin.downloading", "keep.bin.downloading.manifest"};
  const auto acked = [&] {
    auto manifest = ChunkManifest::load(received / "keep.bin.downloading.manifest");
    return manifest ? manifest->acked_count().value_or(99) : 99;
  };
  // The database's connections are open already (it opens them at start).
  ASSERT_TRUE(service_->db()->get_messages_by_ids({"msg_fd"}));

  std::shared_ptr<RecvTaskState> task;
  int failures = 0;
  for (int spare = 0; spare <= 16 && !task; ++spare) {
    SCOPED_TRACE("descriptors to spare: " + std::to_string(spare));
    Result<std::shared_ptr<RecvTaskState>> got = fail(error::Protocol{"not run"});
    {
      test::SpareDescriptors limit(spare);
      ASSERT_TRUE(limit.ok());
      got = begin("task_fd");
    }
    if (got) {
      task = *got;
      break;
    }
    ++failures;
    EXPECT_THAT(got.error().display(), ::testing::HasSubstr("Too many open files"));
    EXPECT_EQ(test::listing(received), files);
    EXPECT_EQ(read_file(received / "keep.bin.downloading"), held);
    EXPECT_EQ(acked(), 4u);
    EXPECT_EQ(status_of("msg_fd"), "sending");
  }
  EXPECT_GT(failures, 1) << "the attempts fail at more than one open";
  ASSERT_TRUE(task) << "an attempt with descriptors enough resumes";
  EXPECT_EQ(task->partial_path, received / "keep.bin.downloading");
  EXPECT_EQ(task->manifest->acked_count().value_or(0), 4u);
  EXPECT_EQ(test::listing(received), files);
  EXPECT_EQ(read_file(received / "keep.bin.downloading"), held);

  // A slot that then runs out of descriptors ends the receive on that
  // cause: the row says so and the files stay for the retry.
  (void)test::run_coro(runtime, service_->receiver().abort_recv_task_fatal_local(task, "INSUFFICIENT_FD"));
  EXPECT_EQ(status_of("msg_fd"), "failed");
  EXPECT_EQ(test::listing(received), files);
  EXPECT_EQ(acked(), 4u);
  ASSERT_TRUE(service_->db()->update_message_status("msg_fd", "sending"));  // the retry's acceptance
  auto retried = begin("task_fd");
  ASSERT_TRUE(retried) << retried.error().display();
  EXPECT_EQ((*retried)->manifest->acked_count().value_or(0), 4u);
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(dir.path())) beside.push_back(entry.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{"data", "received"})) << "nothing new beside the receive folder";
}

// A size no set of workers could be assigned gets no manifest: its chunk
// states would be a file (and reads) as large as the peer's number says.
TEST_F(ReceiveTest, AFileTooLargeForItsWorkersGetsNoManifest) {
  store_offer("task_huge", "huge.bin", 1ULL << 62, true);
  auto task = begin("task_huge");
  ASSERT_FALSE(task);
  EXPECT_EQ(task.error().kind(), ErrorKind::FileWriteFailed);
  EXPECT_THAT(task.error().display(), ::testing::HasSubstr("more than 1 workers can be assigned"));
  EXPECT_FALSE(fs::exists(receive_dir() / "huge.bin.downloading.manifest"));
}

TEST(ReceiveNames, FreeNamesSavedNamesAndTheFreeSpaceBoundary) {
  struct Numbered {
    const char* name;
    std::uint32_t n;
    const char* want;
  };
  for (const auto& c : {Numbered{"a.txt", 1, "a (1).txt"}, Numbered{"a.txt", 12, "a (12).txt"},
                        Numbered{"archive.tar.gz", 2, "archive.tar (2).gz"}, Numbered{".bashrc", 1, ".bashrc (1)"},
                        Numbered{"README", 3, "README (3)"}}) {
    EXPECT_EQ(api::numbered_name(c.name, c.n), c.want) << c.name;
  }
  struct Saved {
    const char* offered;
    const char* want;
  };
  for (const auto& c :
       {Saved{"a.txt", "a.txt"}, Saved{"docs/a.txt", "a.txt"}, Saved{"..", "unknown"}, Saved{"", "unknown"},
        Saved{"notes.downloading", "notes.downloading_"}, Saved{"x.downloading.manifest", "x.downloading.manifest_"},
        Saved{"x.downloading.bak", "x.downloading.bak"}}) {
    EXPECT_EQ(api::single_file_saved_name(c.offered), c.want) << c.offered;
  }

  constexpr std::uint64_t margin = RECV_FREE_SPACE_MARGIN;
  constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
  struct Space {
    std::uint64_t size, available;
    bool fits;
  };
  for (const auto& c : {Space{1000, 1000 + margin, true}, Space{1000, 1000 + margin - 1, false}, Space{0, margin, true},
                        Space{0, margin - 1, false}, Space{most - 5, most - 1, false}}) {
    auto room = api::check_free_space(c.size, c.available);
    EXPECT_EQ(room.has_value(), c.fits) << c.size << " in " << c.available;
    if (!room) {
      EXPECT_EQ(room.error().kind(), ErrorKind::InsufficientDiskSpace);
    }
  }
}

TEST(ReceiveQuorum, FiveSlotDeathsWithinFiveSecondsInterruptTheTask) {
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    std::vector<int> at_ms;  // failure instants
    std::size_t last_count;  // failures in the window after the last one
  };
  for (const auto& c :
       {Case{"five_in_a_burst", {0, 10, 20, 30, 40}, 5},
        Case{"spread_over_exactly_five_seconds", {0, 1000, 2000, 3000, 5000}, 5},
        Case{"first_just_outside", {0, 1000, 2000, 3000, 5001}, 4},
        Case{"slow_trickle", {0, 3000, 6000, 9000, 12000, 15000}, 2}, Case{"four_only", {0, 1, 2, 3}, 4}}) {
    std::vector<std::chrono::steady_clock::time_point> at;
    const std::chrono::steady_clock::time_point start{};
    std::size_t count = 0;
    for (int ms : c.at_ms) count = api::count_slot_death(at, start + milliseconds(ms));
    EXPECT_EQ(count, c.last_count) << c.name;
    EXPECT_EQ(count >= Receiver::SLOT_DEATH_THRESHOLD, c.last_count >= 5) << c.name;
  }
}

// A slot that died without a word from the peer (its connection timed out,
// or this device's stack gave it up) is how a lost link looks; the quorum
// reads the link as lost only while every death in its window was silent.
TEST(ReceiveQuorum, OnlySilentSlotDeathsReadAsALostLink) {
  using std::chrono::milliseconds;
  const auto io = [](std::errc code) { return VarrowickError::io(std::make_error_code(code), "frame read"); };
  const boost::system::error_code asio_timeout(ETIMEDOUT, boost::system::system_category());
  struct Silence {
    const char* name;
    VarrowickError error;
    bool silent;
  };
  for (const Silence& c : {
           Silence{"keep_alive_timed_out", io(std::errc::timed_out), true},
           Silence{"asio_timed_out", VarrowickError::io(asio_timeout, "frame read"), true},
           Silence{"aborted_by_this_stack", io(std::errc::connection_aborted), true},
           Silence{"no_route", io(std::errc::host_unreachable), true},
           Silence{"network_down", io(std::errc::network_down), true},
           Silence{"reset_by_the_peer", io(std::errc::connection_reset), false},
           Silence{"closed_by_the_peer", VarrowickError::io(boost::asio::error::eof, "frame read"), false},
           Silence{"garbled", error::Protocol{"unexpected frame tag"}, false},
           Silence{"frame_wait", error::FrameIoTimeout{"t", "chunk_meta"}, false},
       }) {
    EXPECT_EQ(api::died_silent(c.error), c.silent) << c.name;
  }

  struct Window {
    const char* name;
    std::vector<std::pair<int, bool>> deaths;  // instant in ms, silent
    std::size_t count;
    bool all_silent;
  };
  for (const Window& c : {
           Window{"all_silent", {{0, true}, {1, true}, {2, true}, {3, true}, {4, true}}, 5, true},
           Window{"one_spoken", {{0, true}, {1, false}, {2, true}, {3, true}, {4, true}}, 5, false},
           Window{"spoken_one_left_the_window", {{0, false}, {5001, true}, {5002, true}}, 2, true},
       }) {
    SlotDeaths deaths;
    api::SlotDeathCount count;
    const std::chrono::steady_clock::time_point start{};
    for (const auto& [ms, silent] : c.deaths) count = api::count_slot_death(deaths, start + milliseconds(ms), silent);
    EXPECT_EQ(count.deaths, c.count) << c.name;
    EXPECT_EQ(count.all_silent, c.all_silent) << c.name;
  }
}

// A failure of this device's disk or descriptors ends a receive on its own
// code; one of the link or the peer is left to the slot-death quorum.
TEST(ReceiveFaults, TheDevicesOwnFaultsEndTheReceiveOnTheirCode) {
  struct Case {
    const char* name;
    VarrowickError error;
    std::optional<std::string> code;
  };
  const Case cases[] = {
      {"read_only", file_fault("write partial file", EROFS), "READ_ONLY_FS"},
      {"full", file_fault("write partial file", ENOSPC), "INSUFFICIENT_DISK_SPACE"},
      {"over_quota", file_fault("manifest sync_data", EDQUOT), "INSUFFICIENT_DISK_SPACE"},
      {"refused", file_fault("write partial file", EACCES), "PERMISSION_DENIED"},
      {"no_descriptor", file_fault("open manifest", EMFILE), "INSUFFICIENT_FD"},
      {"disk_io_error", file_fault("sync partial file", EIO), "FILE_WRITE_FAILED"},
      {"no_room_at_set_up", error::InsufficientDiskSpace{10, 1}, "INSUFFICIENT_DISK_SPACE"},
      {"stream_reset", VarrowickError::io(std::make_error_code(std::errc::connection_reset), "frame read"),
       std::nullopt},
      {"stream_timeout", error::FrameIoTimeout{"t", "chunk_meta"}, std::nullopt},
      {"peer_protocol", error::Protocol{"unexpected frame tag"}, std::nullopt},
      {"closing", error::Cancelled{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(api::local_fault_code(c.error), c.code) << c.name;
  EXPECT_EQ(file_fault("write partial file", EIO).display(),
            "File write failed: write partial file: Input/output error");
}

TEST_F(ReceiveTest, AnOfferedNameLikeAPartialFileResumesUnderItsOwnName) {
  store_offer("task_d", "notes.downloading", 3 << 20, true);
  auto first = begin("task_d");
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ((*first)->saved_name, "notes.downloading_");
  EXPECT_EQ((*first)->partial_path, receive_dir() / "notes.downloading_.downloading");
  ASSERT_TRUE((*first)->manifest->set_state(1, ChunkManifest::ACKED));
  // As the chunks' writes left it: data, not a file stretched over holes.
  test::write_file((*first)->partial_path, std::string(3 << 20, 'n'));
  auto ctx = test::run_coro(runtime, service_->registry().find_transfer("task_d")).value_or(nullptr);
  ASSERT_TRUE(ctx);
  // As after a restart: no live context, the files stay.
  auto forget = [this]() -> boost::asio::awaitable<void> {
    std::vector<std::string> gone{"task_d"};
    co_await service_->registry().remove_transfers(std::move(gone));
  };
  ASSERT_TRUE(test::run_coro(runtime, forget()));
  auto again = begin("task_d");
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ((*again)->saved_name, "notes.downloading_");
  EXPECT_EQ((*again)->partial_path, receive_dir() / "notes.downloading_.downloading");
  EXPECT_EQ((*again)->manifest->acked_count().value_or(0), 1u);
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
  ASSERT_TRUE(test::run_coro(runtime, service_->receiver().finalize_recv_file_if_complete(*task)));
  EXPECT_TRUE(fs::exists(state.partial_path));
  ASSERT_TRUE(state.manifest->set_state(0, ChunkManifest::ACKED));
  ASSERT_TRUE(test::run_coro(runtime, service_->receiver().finalize_recv_file_if_complete(*task)));
  ASSERT_TRUE(
      test::run_coro(runtime, service_->receiver().finalize_recv_file_if_complete(*task)));  // second call: no effect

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
  EXPECT_FALSE(test::run_coro(runtime, service_->registry().find_transfer("task_f")).value_or(nullptr));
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
  // The sender's execute bits never travel: a received file is no program.
  fs::permissions(source, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);

  // Not accepted yet: the slots are turned away and nothing lands.
  store_offer("task_photo", "photo.bin", data.size(), "msg_photo");
  EXPECT_FALSE(send("task_photo", source));
  const fs::path received = receiver_->storage()->receive_dir();
  EXPECT_FALSE(fs::exists(received / "photo.bin"));

  ASSERT_TRUE(test::run_coro(runtime,
                             receiver_->receiver().respond_to_file(receiver_session_, "task_photo", true, std::nullopt))
                  .value_or(fail(error::Protocol{"timed out"})));
  auto sent = send("task_photo", source);
  ASSERT_TRUE(sent) << sent.error().debug();
  EXPECT_TRUE(EVENTUALLY(status_of("msg_photo") == "completed"));
  EXPECT_EQ(read_file(received / "photo.bin"), data);
  constexpr auto exec_bits = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  EXPECT_EQ(fs::status(received / "photo.bin").permissions() & exec_bits, fs::perms::none);
  auto rows = receiver_->db()->get_messages_by_ids({"msg_photo"});
  ASSERT_TRUE(rows && rows->size() == 1);
  const auto payload = nlohmann::json::parse(rows->front().payload_json);
  EXPECT_EQ(payload.value("saved_name", ""), "photo.bin");
  EXPECT_EQ(payload.value("saved_path", ""), (received / "photo.bin").string());
}

// A file of random bytes written at `path`; returns its SHA-256.
std::string write_random_file(const fs::path& path, std::uint64_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
  std::ofstream out(path, std::ios::binary);
  test::Sha256 digest;
  for (std::uint64_t left = size; left > 0;) {
    for (auto& word : block) word = random();
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size() * sizeof(std::uint64_t)));
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    digest.update(block.data(), n);
    left -= n;
  }
  return digest.hex();
}

TEST_F(ReceiveLoopbackTest, ABigRandomFileOverThreeSlotsArrivesWithTheSameDigest) {
  ASSERT_TRUE(sender_->set_setting("transfer.pool_base_workers", "3"));
  ASSERT_TRUE(sender_->set_setting("transfer.big_file_workers", "3"));
  const fs::path source = dir / "big.bin";
  const std::string digest = write_random_file(source, 300ULL << 20, 11);
  store_offer("task_big", "big.bin", fs::file_size(source), "msg_big");
  ASSERT_TRUE(
      test::run_coro(runtime, receiver_->receiver().respond_to_file(receiver_session_, "task_big", true, std::nullopt))
          .value_or(fail(error::Protocol{"timed out"})));

  auto sent = send("task_big", source);
  ASSERT_TRUE(sent) << sent.error().debug();
  ASSERT_TRUE(EVENTUALLY(status_of("msg_big") == "completed"));
  const fs::path received = receiver_->storage()->receive_dir() / "big.bin";
  EXPECT_EQ(test::sha256_file(received), digest);
  auto pool = test::run_coro(runtime, worker_pool::find_pool(sender_->session_manager()->pools(), sender_session_));
  ASSERT_TRUE(pool && *pool);
  EXPECT_EQ(test::run_coro(runtime, (*pool)->slot_count()).value_or(0), 3u);
}

// The chunk geometry of a file: the receiver takes the sender's BeginFile
// chunk size when it lies between 1 and 16 MiB, else its own setting; the
// sender cuts its chunks by the receiver's assignment either way. The two
// sides' settings differ in every case, and the file arrives intact in each.
TEST_F(ReceiveLoopbackTest, TheChunkSizeIsTheSendersWithinRangeElseTheReceiversOwn) {
  constexpr std::uint64_t MIB = 1 << 20;
  struct Case {
    const char* sender_setting;    // "transfer.chunk_size_mb" of the sender
    std::uint64_t offered;         // its BeginFile chunk size; 0: what its setting gives
    const char* receiver_setting;  // "transfer.chunk_size_mb" of the receiver
    std::uint64_t chunks;          // of the 6 MiB + 1 byte file, in the receiver's manifest
  };
  const Case cases[] = {
      {"1", 0, "2", 7},         // 1 MiB against 2 MiB: the sender's 1 MiB
      {"2", 0, "1", 4},         // 2 MiB against 1 MiB: the sender's 2 MiB
      {"1", MIB / 2, "2", 4},   // below the range: the receiver's 2 MiB
      {"2", 32 * MIB, "1", 7},  // above the range: the receiver's 1 MiB
  };
  const fs::path source = dir / "chunks.bin";
  const std::string digest = write_random_file(source, 6 * MIB + 1, 5);
  const fs::path received = receiver_->storage()->receive_dir() / "chunks.bin";
  int round = 0;
  for (const Case& c : cases) {
    const std::string task = "task_chunks_" + std::to_string(++round);
    SCOPED_TRACE(task);
    ASSERT_TRUE(sender_->set_setting("transfer.chunk_size_mb", c.sender_setting));
    ASSERT_TRUE(receiver_->set_setting("transfer.chunk_size_mb", c.receiver_setting));
    ASSERT_NE(sender_->tuning().parallel_chunk_size(), receiver_->tuning().parallel_chunk_size());
    store_offer(task, "chunks.bin", fs::file_size(source), "msg_" + task);
    ASSERT_TRUE(
        test::run_coro(runtime, receiver_->receiver().respond_to_file(receiver_session_, task, true, std::nullopt))
            .value_or(fail(error::Protocol{"timed out"})));
    auto events = receiver_->subscribe();

    const std::uint64_t offered = c.offered != 0 ? c.offered : sender_->tuning().parallel_chunk_size();
    auto sent = send(task, source, async::CancellationToken(), offered);
    ASSERT_TRUE(sent) << sent.error().debug();
    ASSERT_TRUE(EVENTUALLY(status_of("msg_" + task) == "completed"));
    EXPECT_EQ(test::sha256_file(received), digest);

    // The receiver's first progress of the task counts its manifest's chunks.
    std::optional<std::uint64_t> total_chunks;
    for (auto next = events.try_recv(); next && !total_chunks; next = events.try_recv()) {
      if (const auto* p = std::get_if<AppEvent::TransferProgress>(&next->event); p && p->progress.task_id == task) {
        total_chunks = p->progress.total_chunks;
      }
    }
    EXPECT_EQ(total_chunks, std::optional<std::uint64_t>(c.chunks));
    fs::remove(received);
  }
}

TEST_F(ReceiveLoopbackTest, AReceiverRestartedMidwayResumesFromItsManifest) {
  const fs::path source = dir / "resume.bin";
  const std::uint64_t size = 48ULL << 20;  // 48 chunks of 1 MiB
  const std::string digest = write_random_file(source, size, 5);
  // The conversation row the event bridge keeps for the session.
  ASSERT_TRUE(receiver_->db()->upsert_session(
      SessionRecord{receiver_session_, sender_->identity().device_id, std::nullopt, std::nullopt, false}));
  store_offer("task_resume", "resume.bin", size, "msg_resume");
  ASSERT_TRUE(test::run_coro(
                  runtime, receiver_->receiver().respond_to_file(receiver_session_, "task_resume", true, std::nullopt))
                  .value_or(fail(error::Protocol{"timed out"})));
  ASSERT_TRUE(receiver_->db()->update_message_status("msg_resume", "sending"));  // as the accept command does

  // The receiver goes away once a few chunks are on its disk.
  auto synced = std::make_shared<std::atomic<int>>(0);
  receiver_->receiver().set_recv_file_op_observer([synced](const parallel_transfer::RecvFileStep& step) {
    if (step.op == parallel_transfer::RecvFileOp::ManifestSynced) ++*synced;
  });
  async::CancellationToken cancel;
  std::thread sending([&] { (void)send("task_resume", source, cancel); });
  const bool midway = EVENTUALLY(synced->load() >= 6);
  // The file's durable steps: a group being synced when the slots are closed
  // still marks its chunks acked afterwards.
  std::shared_ptr<parallel_transfer::ChunkCommitter> commits;
  if (auto live = test::run_coro(runtime, receiver_->registry().find_transfer("task_resume")); live && *live) {
    if (const auto* file = (*live)->kind.recv_file()) commits = file->commits;
  }
  (void)test::run_coro(runtime, receiver_->receiver().close_receiving());
  (void)test::run_coro(runtime, receiver_->session_manager()->close());
  (void)test::run_coro(runtime, receiver_->discovery().close());
  cancel.cancel();
  sending.join();
  ASSERT_TRUE(midway);
  ASSERT_TRUE(commits);
  // The manifest is read once nothing writes to it any more.
  ASSERT_TRUE(EVENTUALLY(commits->settled()));
  stopped_.push_back(receiver_);
  receiver_.reset();

  const fs::path received_dir = receiver_dir_ / "received";
  auto manifest = ChunkManifest::load(received_dir / "resume.bin.downloading.manifest");
  ASSERT_TRUE(manifest) << manifest.error().debug();
  const std::uint64_t kept = manifest->acked_count().value_or(0);
  const std::uint64_t total = manifest->total_chunks();
  ASSERT_GT(kept, 0u);
  ASSERT_LT(kept, total);

  // Started again on the same data: the start-up repair keeps the partial
  // file, whose manifest the accepted offer still names.
  receiver_ = make_service(test::test_config(receiver_dir_, "Receiver"));
  ASSERT_TRUE(receiver_);
  ASSERT_TRUE(receiver_->registry().fix_stale_transfers());
  ASSERT_TRUE(test::run_coro(runtime, receiver_->start()).value_or(fail(error::Protocol{"start"})));
  auto acks = std::make_shared<std::atomic<std::uint64_t>>(0);
  receiver_->receiver().set_recv_file_op_observer([acks](const parallel_transfer::RecvFileStep& step) {
    if (step.op == parallel_transfer::RecvFileOp::AckSent) ++*acks;
  });
  pump_receiver();
  // The sender has seen its old session end before it dials again.
  ASSERT_TRUE(
      EVENTUALLY(!test::run_coro(runtime, sender_->session_manager()->get_session(sender_session_)).value_or(nullptr)));
  // What the sender's event bridge does when a session ends: its pool's
  // slots are marked dead, so the next send dials fresh ones.
  auto pool = test::run_coro(runtime, worker_pool::find_pool(sender_->session_manager()->pools(), sender_session_));
  ASSERT_TRUE(pool && *pool);
  (void)test::run_coro(runtime, (*pool)->mark_alive_slots_dead());
  connect();
  ASSERT_TRUE(receiver_->db()->upsert_session(
      SessionRecord{receiver_session_, sender_->identity().device_id, std::nullopt, std::nullopt, false}));

  EXPECT_EQ(status_of("msg_resume"), "interrupted");
  auto resent = send("task_resume", source);
  ASSERT_TRUE(resent) << resent.error().debug();
  ASSERT_TRUE(EVENTUALLY(status_of("msg_resume") == "completed"));
  EXPECT_EQ(test::sha256_file(received_dir / "resume.bin"), digest);
  EXPECT_EQ(acks->load(), total - kept) << "only the chunks missing after the restart travel again";
}

// The receiving side pauses while the sender's last chunk is on its way:
// that chunk still lands, and the file, complete while paused, keeps its
// partial name. This side never sent anything to its peer (it has no slot
// that holds a stream), yet its resume goes out at once and finishes it.
TEST_F(ReceiveLoopbackTest, AFileCompletedWhilePausedIsFinishedByTheReceiversResume) {
  ASSERT_TRUE(sender_->set_setting("transfer.pool_base_workers", "1"));
  ASSERT_TRUE(sender_->set_setting("transfer.big_file_workers", "1"));
  const fs::path source = dir / "late.bin";
  const std::string digest = write_random_file(source, 3 << 20, 5);
  store_offer("task_late", "late.bin", fs::file_size(source), "msg_late");
  ASSERT_TRUE(
      test::run_coro(runtime, receiver_->receiver().respond_to_file(receiver_session_, "task_late", true, std::nullopt))
          .value_or(fail(error::Protocol{"timed out"})));

  // The last chunk's write waits until the pause is in.
  std::promise<void> reached;
  std::promise<void> paused;
  std::shared_future<void> go = paused.get_future().share();
  receiver_->receiver().set_recv_file_op_observer([&reached, go](const parallel_transfer::RecvFileStep& step) {
    if (step.op == parallel_transfer::RecvFileOp::DataWritten && step.chunk_index == 2) {
      reached.set_value();
      go.wait();
    }
  });
  std::optional<Result<void>> sent;
  std::thread sending([&] { sent = send("task_late", source); });
  reached.get_future().wait();
  auto pause =
      test::run_coro(runtime, receiver_->control().mark_paused_local(receiver_session_, PauseReason::ScreenLocked));
  paused.set_value();
  sending.join();
  ASSERT_TRUE(pause && *pause);
  ASSERT_TRUE(sent && *sent) << "every chunk is acknowledged while paused";
  const fs::path received = receiver_->storage()->receive_dir();
  EXPECT_EQ(status_of("msg_late"), "paused_local");
  EXPECT_FALSE(fs::exists(received / "late.bin"));

  auto resumed = test::run_coro(runtime, receiver_->control().mark_resumed_local(receiver_session_));
  ASSERT_TRUE(resumed && *resumed);
  EXPECT_TRUE(EVENTUALLY(status_of("msg_late") == "completed"));
  EXPECT_EQ(test::sha256_file(received / "late.bin"), digest);
  EXPECT_FALSE(fs::exists(received / "late.bin.downloading"));
  EXPECT_FALSE(fs::exists(received / "late.bin.downloading.manifest"));
}

TEST_F(ReceiveLoopbackTest, AChunkRecordWithABadOffsetIsRefusedAndWritesNothing) {
  constexpr std::uint64_t chunk = 1 << 20;
  const std::uint64_t size = 3 * chunk;
  store_offer("task_bad", "bad.bin", size, "msg_bad");
  ASSERT_TRUE(
      test::run_coro(runtime, receiver_->receiver().respond_to_file(receiver_session_, "task_bad", true, std::nullopt))
          .value_or(fail(error::Protocol{"timed out"})));
  auto manager = sender_->session_manager();
  auto session = test::run_coro(runtime, manager->get_session(sender_session_));
  ASSERT_TRUE(session && *session);
  const DeviceInfo peer = (*session)->peer();

  // A sender that follows the slot protocol up to its first chunk record,
  // which names chunk 1 at an offset five bytes past its own.
  using Bytes = std::vector<std::uint8_t>;
  auto scripted = [&]() -> boost::asio::awaitable<Bytes> {
    auto stream = co_await manager->dial_pool_slot(sender_session_, peer, 0);
    if (!stream) co_return Bytes{};
    const Bytes ping = envelope::build_pool_ping(7);
    if (!co_await stream->write_frame(std::span<const std::uint8_t>(ping))) co_return Bytes{};
    if (!co_await stream->read_frame()) co_return Bytes{};
    const BeginFile begin{"task_bad", 1, size, chunk, 1, 0};
    const Bytes begin_frame = *begin.encode();
    if (!co_await stream->write_frame(std::span<const std::uint8_t>(begin_frame))) co_return Bytes{};
    if (!co_await stream->read_frame()) co_return Bytes{};  // the assignment
    const WorkerChunkMeta meta{1, chunk + 5, static_cast<std::uint32_t>(chunk)};
    const auto header = meta.encode();
    const Bytes data(chunk, 0xAB);
    if (!co_await stream->write_frame(std::span<const std::uint8_t>(header))) co_return Bytes{};
    if (!co_await stream->write_frame(std::span<const std::uint8_t>(data))) co_return Bytes{};
    auto answer = co_await stream->read_frame();
    co_return answer ? *answer : Bytes{};
  };
  auto answer = test::run_coro(runtime, scripted());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, ChunkAck({1, false, std::nullopt}).encode()) << "a negative ack";

  const fs::path received = receiver_->storage()->receive_dir();
  EXPECT_EQ(fs::file_size(received / "bad.bin.downloading"), 0u);
  auto manifest = ChunkManifest::load(received / "bad.bin.downloading.manifest");
  ASSERT_TRUE(manifest) << manifest.error().debug();
  EXPECT_EQ(manifest->acked_count().value_or(9), 0u);
  EXPECT_FALSE(fs::exists(received / "bad.bin"));
}

// An acceptance given before the folder's manifest is in waits for it: it
// answers once the manifest is stored, or fails after its bound, leaving the
// offer to be answered again.
// A folder offer stored as the event bridge stores one, and its manifest.
class FolderManifestWaitTest : public ReceiveLoopbackTest {
 protected:
  void store_folder_offer(const std::string& task_id, const std::string& id) {
    nlohmann::json payload = {{"task_id", task_id}, {"is_folder", true}, {"folder_name", "Album"}, {"file_size", 30}};
    MessageRecord row{id, receiver_session_, "file", payload.dump(), "sending", api::now_iso(), "incoming"};
    ASSERT_TRUE(receiver_->db()->insert_message(row));
  }
  const std::string manifest_ =
      R"({"files":[{"task_id":"task_c1","path":"a.txt","size":10},{"task_id":"task_c2","path":"b/c.txt","size":20}],)"
      R"("empty_dirs":["d"]})";
};

TEST_F(FolderManifestWaitTest, AFolderAcceptedBeforeItsManifestWaitsForIt) {
  store_folder_offer("task_album", "msg_album");
  std::thread bridge([&] {
    // The acceptance is waiting before the manifest is stored.
    ASSERT_TRUE(EVENTUALLY(receiver_->receiver().manifest_arrivals().waiting("task_album") == 1));
    ASSERT_TRUE(receiver_->db()->store_folder_manifest("task_album", receiver_session_, manifest_));
    receiver_->receiver().manifest_arrivals().stored("task_album");
  });
  auto accepted = test::run_coro(
      runtime, receiver_->receiver().respond_to_file(receiver_session_, "task_album", true, std::nullopt));
  bridge.join();
  ASSERT_TRUE(accepted && *accepted) << (accepted ? accepted->error().display() : "timed out");
  auto ctx = test::run_coro(runtime, receiver_->registry().find_transfer("task_album")).value_or(nullptr);
  ASSERT_TRUE(ctx && ctx->kind.recv_folder());
  EXPECT_EQ(ctx->kind.recv_folder()->child_task_ids, (std::vector<std::string>{"task_c1", "task_c2"}));
  EXPECT_EQ(receiver_->receiver().manifest_arrivals().waiting("task_album"), 0u);
}

// The receiver waits 100 ms for a folder's manifest.
class ShortFolderManifestWaitTest : public FolderManifestWaitTest {
 protected:
  ServiceOptions receiver_options() const override {
    ServiceOptions options = test::test_options();
    options.timings.folder_manifest_wait = std::chrono::milliseconds(100);
    return options;
  }
};

// No manifest within the bound: a clear refusal, nothing made, and the
// offer waits for an answer again.
TEST_F(ShortFolderManifestWaitTest, AFolderWhoseManifestDoesNotComeIsRefusedAndWaitsForAnAnswerAgain) {
  store_folder_offer("task_late", "msg_late");
  auto late = test::run_coro(runtime,
                             receiver_->receiver().respond_to_file(receiver_session_, "task_late", true, std::nullopt));
  ASSERT_TRUE(late && !*late);
  EXPECT_EQ(late->error().kind(), ErrorKind::FolderManifestNotReady);
  EXPECT_EQ(late->error().display(), "Folder manifest not ready for task task_late");
  EXPECT_EQ(status_of("msg_late"), "received");
  EXPECT_FALSE(test::run_coro(runtime, receiver_->registry().find_transfer("task_late")).value_or(nullptr));
  EXPECT_EQ(receiver_->receiver().manifest_arrivals().waiting("task_late"), 0u);
}

TEST_F(ReceiveLoopbackTest, RejectAndInsufficientSpace) {
  store_offer("task_huge", "huge.iso", std::numeric_limits<std::uint64_t>::max() - 5, "msg_huge");
  auto accepted = test::run_coro(
      runtime, receiver_->receiver().respond_to_file(receiver_session_, "task_huge", true, std::nullopt));
  ASSERT_TRUE(accepted);
  ASSERT_FALSE(*accepted);
  EXPECT_EQ(accepted->error().kind(), ErrorKind::InsufficientDiskSpace);
  EXPECT_EQ(status_of("msg_huge"), "failed");

  auto rejected = test::run_coro(
      runtime, receiver_->receiver().respond_to_file(receiver_session_, "task_huge", false, std::nullopt));
  ASSERT_TRUE(rejected);
  EXPECT_TRUE(*rejected);
  auto gone =
      test::run_coro(runtime, receiver_->receiver().respond_to_file("sess_gone", "task_huge", false, std::nullopt));
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
}

}  // namespace
}  // namespace varrowick

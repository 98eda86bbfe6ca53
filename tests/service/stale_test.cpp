// Settling what an earlier run left behind: message rows still in flight and
// orphan partial files, manifests and folder trees in the receive directory.

#include "service/transfers/stale.hpp"

#include <fstream>
#include <future>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/manifest.hpp"
#include "service/app/app_service.hpp"
#include "tests/service/live_transfers.hpp"
#include "tests/service/service_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/run_coro.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

void write_file(const fs::path& path, std::string_view content = "data") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class StaleTransfersTest : public test::ServiceFixture {
 protected:
  void SetUp() override {
    service_ = make_service();
    ASSERT_TRUE(service_);
    receive_ = service_->storage()->receive_dir();
  }

  // A partial file with its manifest for `task_id`, under `dir`.
  void partial(const fs::path& dir, std::string_view name, std::string_view task_id) {
    const fs::path file = dir / (std::string(name) + ".downloading");
    write_file(file);
    ASSERT_TRUE(ChunkManifest::create(StorageManager::manifest_path_for(file), task_id, name, 4, 4, 1));
  }

  void message(std::string id, std::string status, nlohmann::json payload, std::string direction = "incoming") {
    MessageRecord record{std::move(id),       "sess_1",          "file",
                         payload.dump(),      std::move(status), "2025-01-01T00:00:00+00:00",
                         std::move(direction)};
    ASSERT_TRUE(service_->db()->insert_message(record));
  }

  std::string status_of(const std::string& id) {
    auto found = service_->db()->get_messages_by_ids({id});
    return found && found->size() == 1 ? (*found)[0].status : "<none>";
  }

  // Puts a context under `task_id` into the live map (its content is never
  // looked at by the clean-up).
  void make_live(const std::string& task_id) { LiveMapForTests::put(*service_, task_id, nullptr); }

  std::shared_ptr<AppService> service_;
  fs::path receive_;
};

TEST_F(StaleTransfersTest, RemovesOrphanPartialsAndKeepsThoseAMessageCarries) {
  LogCapture logs;
  partial(receive_, "a.bin", "task_orphan");
  partial(receive_, "b.bin", "task_kept");
  // Mentioned only as text inside another task's payload: an exact look-up
  // does not count that.
  partial(receive_, "c.bin", "task_sub");
  write_file(receive_ / "x.downloading.manifest", "not a manifest");
  write_file(receive_ / "x.downloading");
  write_file(receive_ / "y.downloading");
  write_file(receive_ / "done.txt");
  message("msg_kept", "sending", {{"task_id", "task_kept"}});
  message("msg_other", "completed", {{"task_id", "task_sub_2"}, {"file_name", "task_sub"}});
  // A row that ended for good resumes nothing: its task's partial file is
  // nobody's any more.
  partial(receive_, "d.bin", "task_done");
  message("msg_done", "completed", {{"task_id", "task_done"}});

  const auto count = service_->registry().fix_stale_transfers();
  ASSERT_TRUE(count) << count.error().debug();
  EXPECT_EQ(*count, 1u + 4u);  // one row interrupted, four pairs removed

  EXPECT_EQ(status_of("msg_kept"), "interrupted");
  EXPECT_EQ(status_of("msg_other"), "completed");
  for (const char* gone :
       {"a.bin.downloading", "a.bin.downloading.manifest", "c.bin.downloading", "c.bin.downloading.manifest",
        "d.bin.downloading", "d.bin.downloading.manifest", "x.downloading", "x.downloading.manifest"}) {
    EXPECT_FALSE(fs::exists(receive_ / gone)) << gone;
  }
  for (const char* kept : {"b.bin.downloading", "b.bin.downloading.manifest", "y.downloading", "done.txt"}) {
    EXPECT_TRUE(fs::exists(receive_ / kept)) << kept;
  }
  // The one trace of why a file that may have been the user's went.
  EXPECT_TRUE(logs.contains("Removing unreadable manifest " + (receive_ / "x.downloading.manifest").string() +
                                ": File write failed: read header: unexpected end of file",
                            spdlog::level::warn));

  // Running it again finds nothing more to do.
  EXPECT_EQ(service_->registry().fix_stale_transfers(), 0u);
}

TEST_F(StaleTransfersTest, RemovesOnlyFolderTreesOfOrphanPartials) {
  fs::create_directories(receive_ / "empty");
  write_file(receive_ / "partials" / "f.txt.downloading");
  fs::create_directories(receive_ / "partials" / "sub");
  partial(receive_ / "orphan_tree" / "deep" / "er", "g.bin", "task_gone");
  write_file(receive_ / "finished" / "f.txt");
  write_file(receive_ / "finished_deep" / "sub" / "f.txt.downloading");
  write_file(receive_ / "finished_deep" / "sub" / "photo.jpg");
  write_file(receive_ / "odd_name" / "\xff.downloading");
  // A folder receive whose message still stands: its children's task ids
  // are in the folder's manifest, not in any message.
  partial(receive_ / "folder", "h.bin", "task_child");
  message("msg_folder", "interrupted",
          {{"task_id", "task_folder"},
           {"is_folder", true},
           {"files", nlohmann::json::array({{{"task_id", "task_child"}, {"path", "h.bin"}, {"size", 4}}})}});

  // Links are neither followed nor removed: a tree holding one stays, and so
  // does what the links point at, although it holds only orphan partials.
  const fs::path outside = dir / "outside";
  partial(outside, "o.bin", "task_outside");
  fs::create_directories(receive_ / "linked");
  fs::create_directory_symlink(outside, receive_ / "linked" / "to_outside");
  fs::create_directory_symlink(outside, receive_ / "top_link");
  fs::create_symlink(outside / "o.bin.downloading.manifest", receive_ / "l.bin.downloading.manifest");

  const auto count = service_->registry().fix_stale_transfers();
  ASSERT_TRUE(count) << count.error().debug();
  EXPECT_EQ(*count, 2u);  // "partials" and "orphan_tree"; the empty directory is not counted

  for (const char* gone : {"empty", "partials", "orphan_tree"}) EXPECT_FALSE(fs::exists(receive_ / gone)) << gone;
  for (const char* kept : {"finished/f.txt", "finished_deep/sub/f.txt.downloading", "finished_deep/sub/photo.jpg",
                           "odd_name/\xff.downloading", "folder/h.bin.downloading", "folder/h.bin.downloading.manifest",
                           "linked/to_outside"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(receive_ / kept))) << kept;
  }
  EXPECT_TRUE(fs::is_symlink(receive_ / "top_link"));
  EXPECT_TRUE(fs::is_symlink(receive_ / "l.bin.downloading.manifest"));
  EXPECT_TRUE(fs::exists(outside / "o.bin.downloading"));
  EXPECT_TRUE(fs::exists(outside / "o.bin.downloading.manifest"));
}

TEST_F(StaleTransfersTest, OrphanSubtreeRules) {
  const Database& db = *service_->db();
  fs::create_directories(receive_ / "empty");
  partial(receive_ / "live", "l.bin", "task_live");
  write_file(receive_ / "unreadable" / "u.downloading.manifest", "short");
  // While a task runs no tree is touched.
  EXPECT_EQ(remove_orphan_partials(db, receive_, {"task_live"}), 0u);
  for (const char* kept : {"empty", "live", "unreadable"}) EXPECT_TRUE(fs::exists(receive_ / kept)) << kept;
  // Without one, an empty tree, one whose manifest cannot be read and one
  // whose task has no message all go; the empty one is not counted.
  EXPECT_EQ(remove_orphan_partials(db, receive_, {}), 2u);
  for (const char* gone : {"empty", "live", "unreadable"}) EXPECT_FALSE(fs::exists(receive_ / gone)) << gone;
}

// A transfer running in this process keeps its rows and files; and while any
// runs, nothing that cannot be tied to a task is touched.
TEST_F(StaleTransfersTest, LeavesLiveTransfersAlone) {
  make_live("task_live");
  make_live("task_live_offer");
  message("msg_live", "sending", {{"task_id", "task_live"}}, "outgoing");
  message("msg_live_offer", "pending_accept", {{"task_id", "task_live_offer"}}, "outgoing");
  message("msg_old", "sending", {{"task_id", "task_old"}}, "outgoing");
  partial(receive_, "live.bin", "task_live");
  partial(receive_, "unknown.bin", "task_unknown");
  write_file(receive_ / "x.downloading.manifest", "being written");
  fs::create_directories(receive_ / "new_folder" / "empty_sub");

  const auto count = service_->registry().fix_stale_transfers();
  ASSERT_TRUE(count) << count.error().debug();
  EXPECT_EQ(*count, 2u);  // msg_old, and the unknown task's pair
  EXPECT_EQ(status_of("msg_live"), "sending");
  EXPECT_EQ(status_of("msg_live_offer"), "pending_accept");
  EXPECT_EQ(status_of("msg_old"), "interrupted");
  EXPECT_TRUE(fs::exists(receive_ / "live.bin.downloading"));
  EXPECT_TRUE(fs::exists(receive_ / "live.bin.downloading.manifest"));
  EXPECT_FALSE(fs::exists(receive_ / "unknown.bin.downloading"));
  EXPECT_TRUE(fs::exists(receive_ / "x.downloading.manifest"));
  EXPECT_TRUE(fs::exists(receive_ / "new_folder" / "empty_sub"));
}

// The clean-up takes its turn at the live map's lock, queued behind the
// holder, and goes on once it is released, however long that took; a map
// that stays locked is reported, not guessed around.
TEST_F(StaleTransfersTest, WaitsItsTurnAtTheLiveMap) {
  message("msg_old", "sending", {{"task_id", "task_old"}}, "outgoing");
  auto& lock = LiveMapForTests::lock(*service_);
  auto writer = lock.try_write();
  ASSERT_TRUE(writer);
  auto settled = std::async(std::launch::async, [&] { return service_->registry().fix_stale_transfers(); });
  ASSERT_TRUE(EVENTUALLY(lock.waiting() == 1)) << "the clean-up queues for the lock";
  EXPECT_EQ(status_of("msg_old"), "sending") << "nothing is settled before the map is read";
  writer->unlock();
  const auto count = settled.get();
  ASSERT_TRUE(count) << count.error().debug();
  EXPECT_EQ(*count, 1u);
  EXPECT_EQ(status_of("msg_old"), "interrupted");
  EXPECT_EQ(lock.waiting(), 0u);

  writer = lock.try_write();
  ASSERT_TRUE(writer);
  const auto busy = service_->registry().fix_stale_transfers();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), ErrorKind::Io);
  EXPECT_EQ(lock.waiting(), 0u) << "the clean-up that gave up left the queue";
  writer->unlock();
  EXPECT_TRUE(lock.try_write());
}

}  // namespace
}  // namespace varrowick

// A receiver that dies mid-transfer and comes back: B is killed (SIGKILL)
// while a file or a folder is on its way and started again on the same data
// directory; A reconnects, sees the restart, and a retry resumes from what B
// had already written.

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/manifest.hpp"
#include "tests/integration/node_pair.hpp"
#include "tests/support/bytes.hpp"
#include "tests/support/sha256.hpp"

namespace varrowick::test {
namespace {

using test::MIB;

using namespace std::chrono_literals;

// The one manifest in `dir`.
fs::path only_manifest(const fs::path& dir) {
  fs::path found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().filename().string().ends_with(".downloading.manifest")) {
      EXPECT_TRUE(found.empty()) << "two manifests";
      found = entry.path();
    }
  }
  EXPECT_FALSE(found.empty()) << "no manifest";
  return found;
}

class NodeRetryTest : public NodePair {
 protected:
  // Waits until B has taken `at_least` bytes of the task and made a chunk
  // of them durable, then kills it. The bytes alone may all still be in
  // flight (every slot has two chunks on the wire), and a restart then
  // finds nothing acked.
  void kill_b_during(const std::string& task, std::uint64_t at_least) {
    const Json progress = b.wait_event("transfer-progress", [&](const Json& p) {
      return p.value("taskId", "") == task && p.value("bytesSent", 0ULL) >= at_least &&
             p.value("completedChunks", 0ULL) >= 1;
    });
    ASSERT_FALSE(progress.is_null());
    ASSERT_LT(progress.value("bytesSent", 0ULL), progress.value("totalBytes", 0ULL)) << "finished before the kill";
    b.process().kill();
  }

  // B again, on the same data directory and under the same name; A dials
  // the new instance.
  void restart_b() {
    b_again.emplace(dir, "Bravo");
    ASSERT_TRUE(b_again->wait_ready());
    const Json connected = a.call("connect_by_ip", {{"ip", "127.0.0.2"}, {"port", b_again->ready.value("port", 0)}});
    ASSERT_TRUE(connected.contains("ok")) << connected.dump();
    a_session_again = connected["ok"].value("session_id", "");
  }

  // A's row of the task reads "interrupted". A kill on loopback resets the
  // connections at once, so A sees the session drop before the restarted
  // B's handshake: a file's send ends with "SESSION_DROPPED", a folder's
  // children find the peer gone ("DEVICE_UNREACHABLE"). The restart
  // clean-up then finds the row already settled (it flips only rows still
  // in flight, to "PEER_RESTARTED").
  void expect_interrupted(const std::string& task) {
    const Json updated = a.wait_event("message-updated", [&](const Json& p) {
      if (p.value("status", "") != "interrupted") return false;
      const Json payload = Json::parse(p.value("payload", ""), nullptr, false);
      if (!payload.is_object() || payload.value("task_id", "") != task) return false;
      const std::string code = payload.contains("error_reason") ? payload["error_reason"].value("code", "") : "";
      return code == "SESSION_DROPPED" || code == "DEVICE_UNREACHABLE" || code == "PEER_RESTARTED";
    });
    EXPECT_FALSE(updated.is_null());
  }

  // The rows `node` keeps of `task` in its conversation with `peer`.
  static std::vector<Json> rows_of(Node& node, const std::string& peer, const std::string& task) {
    const Json listed = node.call("list_messages_by_device", {{"deviceId", peer}, {"limit", 500}, {"offset", 0}});
    std::vector<Json> rows;
    if (!listed.contains("ok") || !listed["ok"].is_array()) return rows;
    for (const Json& row : listed["ok"]) {
      const Json payload = Json::parse(row.value("payload", ""), nullptr, false);
      if (payload.is_object() && payload.value("task_id", "") == task) rows.push_back(row);
    }
    return rows;
  }

  // Retries once the restarted B is up: it settled the row the kill left
  // "sending" at start-up, before A could reach it, so the retry is known
  // for the resume of an acceptance and needs no answer.
  void retry(const std::string& task, const std::string& message_id) {
    const std::vector<Json> rows = rows_of(*b_again, "device_test_alpha", task);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows.front().value("status", ""), "interrupted");
    const Json retried = a.call("retry_transfer", {{"sessionId", a_session_again}, {"messageId", message_id}});
    ASSERT_TRUE(retried.contains("ok")) << retried.dump();
  }

  // The offer A answered with (`offered`: its task and message ids) is
  // accepted on B; B is killed once it holds `at_least` bytes and started
  // again, A's row reads "interrupted", and A retries. Returns the task id.
  // `while_down` runs between the kill and the restart.
  std::string restart_b_during_and_retry(const Json& offered, std::uint64_t at_least,
                                         const std::function<void()>& while_down = {}) {
    const std::string task = offered.value("task_id", "");
    const std::string message = offered.value("message_id", "");
    (void)incoming(b, "file", task);
    respond(task, true);
    kill_b_during(task, at_least);
    if (HasFatalFailure()) return task;
    if (while_down) while_down();
    if (HasFatalFailure()) return task;
    restart_b();
    if (HasFatalFailure()) return task;
    expect_interrupted(task);
    retry(task, message);
    return task;
  }

  // A and the restarted B each keep one row of the task, "completed".
  void expect_one_completed_row_each(const std::string& task) {
    for (auto [node, peer] : {std::pair{&*b_again, "device_test_alpha"}, std::pair{&a, "device_test_bravo"}}) {
      const std::vector<Json> rows = rows_of(*node, peer, task);
      ASSERT_EQ(rows.size(), 1u) << peer;
      EXPECT_EQ(rows.front().value("status", ""), "completed") << peer;
    }
  }

  // Both sides end with one "completed" row for the task, B's file is the
  // sent one, and nothing else lies in B's receive folder.
  void expect_one_completed_file(const std::string& task, const std::string& name, const std::string& digest) {
    (void)status_update(*b_again, "completed", task);
    (void)status_update(a, "completed", task);
    expect_one_completed_row_each(task);
    EXPECT_EQ(sha256_file(b_received / name), digest);
    EXPECT_EQ(listing(b_received), std::vector<std::string>{name});
  }

  std::optional<Node> b_again;
  std::string a_session_again;
};

TEST_F(NodeRetryTest, AFileResumesFromWhatTheRestartedReceiverHolds) {
  const fs::path source = dir / "big.bin";
  const std::uint64_t size = 256 * MIB;
  const std::string digest = write_random(source, size, 7);
  const Json sent = a.call("send_file", {{"sessionId", a_session}, {"filePath", source.string()}});
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  const std::string task = restart_b_during_and_retry(sent["ok"], 16 * MIB);
  ASSERT_FALSE(HasFatalFailure());
  // The restarted receiver accepts by itself and starts from its manifest.
  const Json first =
      b_again->wait_event("transfer-progress", [&](const Json& p) { return p.value("taskId", "") == task; });
  EXPECT_GT(first.value("bytesSent", 0ULL), 0u) << first.dump();
  EXPECT_LT(first.value("bytesSent", size), size) << first.dump();
  (void)status_update(*b_again, "completed", task);
  (void)status_update(a, "completed", task);
  EXPECT_EQ(sha256_file(b_received / "big.bin"), digest);
  EXPECT_FALSE(has_partial_files(b_received));
  // A counted the chunks in flight at the kill, which B asks for again: the
  // retry's progress goes on from what B holds, never past the file.
  for (const Json& p : a.payloads_of("transfer-progress")) {
    if (p.value("taskId", "") != task) continue;
    EXPECT_LE(p.value("bytesSent", 0ULL), p.value("totalBytes", 0ULL)) << p.dump();
    EXPECT_LE(p.value("completedChunks", 0ULL), p.value("totalChunks", 0ULL)) << p.dump();
  }
}

// A folder of 36 files of some MiB, in a root and a sub-directory, sent by
// A to B; B is killed midway, `while_down` runs, B is started again and A
// retries. Both sides end with one completed row; B holds every file of
// the folder once, in the one root "album" the killed B made, and the
// children B had finished (by inode, as `while_down` left them) were not
// received again.
class NodeFolderRetryTest : public NodeRetryTest {
 protected:
  void retry_album_after_restart(const std::function<void(const fs::path& root)>& while_down) {
    const fs::path root = dir / "album";
    std::vector<std::pair<std::string, std::string>> files;  // relative path, digest
    for (int i = 0; i < 36; ++i) {
      const std::string relative = (i % 3 == 0 ? "sub/" : "") + std::string("photo") + std::to_string(i) + ".raw";
      fs::create_directories((root / relative).parent_path());
      files.emplace_back(relative,
                         write_random(root / relative, 4 * MIB + static_cast<std::uint64_t>(i) * 4099, 50 + i));
    }
    const Json sent = a.call("send_folder", {{"sessionId", a_session}, {"folderPath", root.string()}});
    ASSERT_TRUE(sent.contains("ok")) << sent.dump();
    // The children B had finished when it was killed, by inode: one sent
    // again would arrive as a new file.
    std::map<std::string, ino_t> finished;
    const std::string task = restart_b_during_and_retry(sent["ok"], 24 * MIB, [&] {
      while_down(b_received / "album");
      for (const auto& entry : fs::recursive_directory_iterator(b_received / "album")) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_regular_file() || name.ends_with(".downloading") || name.ends_with(".manifest")) continue;
        struct stat st {};
        ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
        finished[fs::relative(entry.path(), b_received / "album").string()] = st.st_ino;
      }
    });
    ASSERT_FALSE(HasFatalFailure());
    (void)status_update(*b_again, "completed", task);
    (void)status_update(a, "completed", task);
    expect_one_completed_row_each(task);
    // What was received stays, no second root is made, nothing partial is
    // left, and every file is there once.
    const fs::path again = b_received / "album";
    std::vector<std::string> expected;
    for (const auto& [relative, digest] : files) {
      EXPECT_EQ(sha256_file(again / relative), digest) << relative;
      expected.push_back(relative);
    }
    EXPECT_FALSE(has_partial_files(b_received));
    std::vector<std::string> top;
    for (const auto& entry : fs::directory_iterator(b_received)) top.push_back(entry.path().filename().string());
    EXPECT_EQ(top, std::vector<std::string>{"album"});
    std::vector<std::string> held;
    for (const auto& entry : fs::recursive_directory_iterator(again)) {
      if (entry.is_regular_file()) held.push_back(fs::relative(entry.path(), again).string());
    }
    std::sort(expected.begin(), expected.end());
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, expected);
    for (const auto& [relative, inode] : finished) {
      struct stat st {};
      ASSERT_EQ(::stat((again / relative).c_str(), &st), 0) << relative;
      EXPECT_EQ(st.st_ino, inode) << relative << " was received again";
    }
  }
};

// The restarted B goes on in the root the killed one made; a child killed
// between putting its file in place and removing its manifest (its whole
// file under the final name, every chunk acked, no partial file) counts as
// received like the others.
TEST_F(NodeFolderRetryTest, AFolderRetriedAfterTheReceiverRestartedGoesOnInItsRoot) {
  retry_album_after_restart([&](const fs::path& album) {
    for (const auto& entry : fs::recursive_directory_iterator(album)) {
      const fs::path manifest = entry.path();
      if (!manifest.filename().string().ends_with(".downloading.manifest")) continue;
      const fs::path partial = manifest.parent_path() / manifest.stem();
      const fs::path final_file = partial.parent_path() / partial.stem();
      auto loaded = ChunkManifest::load(manifest);
      if (!loaded) continue;  // made as the kill came, before its header was written
      for (std::uint64_t i = 0; i < loaded->total_chunks(); ++i) {
        ASSERT_TRUE(loaded->set_state(i, ChunkManifest::ACKED));
      }
      fs::copy_file(dir / "album" / fs::relative(final_file, album), final_file, fs::copy_options::overwrite_existing);
      fs::remove(partial);
      break;
    }
  });
}

// Nothing of the children under way is left in the root (the kill came
// between two children, or the partial files went): the root is still the
// one the acceptance made, as B's history holds it, and the retry goes on
// there with only the finished files in it.
TEST_F(NodeFolderRetryTest, AFolderRetriedWithNoPartialFileLeftGoesOnInItsRoot) {
  retry_album_after_restart([&](const fs::path& album) {
    std::vector<fs::path> partials;
    for (const auto& entry : fs::recursive_directory_iterator(album)) {
      const std::string name = entry.path().filename().string();
      if (name.ends_with(".downloading") || name.ends_with(".downloading.manifest")) partials.push_back(entry.path());
    }
    for (const fs::path& partial : partials) fs::remove(partial);
    EXPECT_FALSE(has_partial_files(album));
  });
}

// B's state is damaged while it is down: the partial file is cut to the
// chunks it held from its start and its manifest calls every chunk acked. A retry must not take that for
// a finished file: what the cut file still holds is kept, the rest travels
// again. A partial file and manifest no row names, left beside it, are
// gone after the restart.
TEST_F(NodeRetryTest, ADamagedStateResumesOnlyWhatThePartialFileHolds) {
  const fs::path source = dir / "big.bin";
  const std::uint64_t size = 64 * MIB;
  const std::string digest = write_random(source, size, 11);
  const Json sent = a.call("send_file", {{"sessionId", a_session}, {"filePath", source.string()}});
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  std::uint64_t kept = 0;  // the bytes of the chunks at the file's start that B really held
  const std::string task = restart_b_during_and_retry(sent["ok"], 2 * MIB, [&] {
    const fs::path manifest_path = only_manifest(b_received);
    ASSERT_EQ(manifest_path.filename(), "big.bin.downloading.manifest");
    {
      auto manifest = ChunkManifest::load(manifest_path);
      ASSERT_TRUE(manifest);
      std::uint64_t chunks = 0;
      while (chunks < manifest->total_chunks() && manifest->get_state(chunks) == ChunkManifest::ACKED) ++chunks;
      kept = chunks * manifest->header().chunk_size;
      for (std::uint64_t i = 0; i < manifest->total_chunks(); ++i) {
        ASSERT_TRUE(manifest->set_state(i, ChunkManifest::ACKED));
      }
    }
    fs::resize_file(b_received / "big.bin.downloading", kept);
    auto stray =
        ChunkManifest::create(b_received / "gone.bin.downloading.manifest", "task_no_row", "gone.bin", 10, 4, 1);
    ASSERT_TRUE(stray);
    std::ofstream(b_received / "gone.bin.downloading") << "gone";
  });
  ASSERT_FALSE(HasFatalFailure());
  const Json first =
      b_again->wait_event("transfer-progress", [&](const Json& p) { return p.value("taskId", "") == task; });
  EXPECT_EQ(first.value("bytesSent", size), kept) << "only what the cut file holds is kept: " << first.dump();
  expect_one_completed_file(task, "big.bin", digest);
}

// A manifest found damaged after a crash can resume nothing: the file
// starts over under its own name, and the old partial file goes with it.
class NodeDamagedManifestTest : public NodeRetryTest, public ::testing::WithParamInterface<int> {};

TEST_P(NodeDamagedManifestTest, StartsTheFileOverUnderItsOwnName) {
  const fs::path source = dir / "photo.raw";
  const std::uint64_t size = 64 * MIB;
  const std::string digest = write_random(source, size, 12);
  const Json sent = a.call("send_file", {{"sessionId", a_session}, {"filePath", source.string()}});
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  const std::string task = restart_b_during_and_retry(sent["ok"], 2 * MIB, [&] {
    const fs::path manifest = only_manifest(b_received);
    if (GetParam() == 0) {
      fs::resize_file(manifest, 100);  // cut inside its header
    } else {
      std::fstream header(manifest, std::ios::in | std::ios::out | std::ios::binary);
      header.write("XXXX", 4);  // its magic scribbled
    }
  });
  ASSERT_FALSE(HasFatalFailure());
  const Json first =
      b_again->wait_event("transfer-progress", [&](const Json& p) { return p.value("taskId", "") == task; });
  EXPECT_EQ(first.value("bytesSent", size), 0u) << first.dump();
  expect_one_completed_file(task, "photo.raw", digest);
}

INSTANTIATE_TEST_SUITE_P(CutOrScribbled, NodeDamagedManifestTest, ::testing::Values(0, 1));

// A name as long as the volume allows: the partial file and its manifest
// take a shortened name, the received file keeps the sender's, also
// across a restart of the receiver.
TEST_F(NodeRetryTest, ANameAsLongAsTheVolumeAllowsIsReceivedWholeAndResumes) {
  const std::string name = std::string(251, 'n') + ".bin";
  ASSERT_EQ(name.size(), 255u);
  const fs::path source = dir / name;
  const std::uint64_t size = 64 * MIB;
  const std::string digest = write_random(source, size, 13);
  const Json sent = a.call("send_file", {{"sessionId", a_session}, {"filePath", source.string()}});
  ASSERT_TRUE(sent.contains("ok")) << sent.dump();
  const std::string task = restart_b_during_and_retry(sent["ok"], 2 * MIB, [&] {
    const fs::path manifest = only_manifest(b_received);
    EXPECT_LE(manifest.filename().string().size(), 255u);
    EXPECT_NE(manifest.filename().string().find('~'), std::string::npos) << manifest;
  });
  ASSERT_FALSE(HasFatalFailure());
  const Json first =
      b_again->wait_event("transfer-progress", [&](const Json& p) { return p.value("taskId", "") == task; });
  EXPECT_GT(first.value("bytesSent", 0ULL), 0u) << "resumed: " << first.dump();
  expect_one_completed_file(task, name, digest);
}

}  // namespace
}  // namespace varrowick::test

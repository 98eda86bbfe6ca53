// The folder receive tables on their own: what they hold belongs to one
// folder context, so a retry of a folder (a new context under the same task
// id) or a folder that is gone never finds what an earlier one left. How
// the receiver keeps them small over a whole folder:
// receive_folder_test.cpp.

#include "service/receive/folder_tables.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/async/cancellation.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {
namespace {

std::shared_ptr<Transfer> folder_context() {
  return Transfer::new_recv_folder("task_dir", "msg_dir", "sess_a", "dir", "/recv/dir", 10, {"task_c1", "task_c2"}, 0,
                                   async::CancellationToken());
}

std::shared_ptr<const FolderChildIndex> index_of(const char* child) {
  return std::make_shared<const FolderChildIndex>(
      FolderChildIndex::of({{"files", {{{"task_id", child}, {"path", "a.txt"}, {"size", 1U}}}}}));
}

TEST(FolderReceiveTables, WhatIsHeldBelongsToOneFolderContext) {
  FolderReceiveTables tables;
  auto first = folder_context();
  tables.store_index("task_dir", first, index_of("task_c1"));
  tables.note_root("task_dir", first, true);
  ASSERT_TRUE(tables.defer_dir_sync("task_dir", first, "/recv/dir/sub"));
  ASSERT_TRUE(tables.known_child("task_c1"));
  EXPECT_EQ(tables.known_child("task_c1")->parent, first);
  EXPECT_FALSE(tables.known_child("task_c2"));
  EXPECT_TRUE(tables.cached_index("task_dir", first));
  EXPECT_TRUE(tables.setup_cache("task_dir", first));
  EXPECT_TRUE(tables.root_resumed("task_dir", first));

  // A second first child stores its own index: the first stays, with the
  // directory recorded for it.
  tables.store_index("task_dir", first, index_of("task_c2"));
  EXPECT_FALSE(tables.known_child("task_c2"));

  // A retry of the folder: another context of the same task finds nothing
  // of the first, and forgetting it leaves the first alone.
  auto retry = folder_context();
  EXPECT_FALSE(tables.cached_index("task_dir", retry));
  EXPECT_FALSE(tables.setup_cache("task_dir", retry));
  EXPECT_FALSE(tables.root_resumed("task_dir", retry));
  EXPECT_FALSE(tables.defer_dir_sync("task_dir", retry, "/recv/dir/other"));
  tables.forget_folder("task_dir", retry);
  EXPECT_TRUE(tables.cached_index("task_dir", first));
  EXPECT_EQ(tables.take_deferred_dirs("task_dir"), std::set<std::filesystem::path>{"/recv/dir/sub"});
  EXPECT_TRUE(tables.take_deferred_dirs("task_dir").empty());  // each is synced once

  // Once the first context is gone its children are no longer known, and
  // the retry's index replaces its entry.
  first.reset();
  EXPECT_FALSE(tables.known_child("task_c1"));
  tables.store_index("task_dir", retry, index_of("task_c1"));
  EXPECT_EQ(tables.known_child("task_c1")->parent, retry);
  tables.forget_folder("task_dir", retry);
  EXPECT_EQ(tables.sizes().folder_indexes, 0u);
}

TEST(FolderReceiveTables, ASetUpGateIsSharedWhileHeldAndThenForgotten) {
  FolderReceiveTables tables;
  auto gate = tables.setup_gate_for("task_1");
  EXPECT_EQ(tables.setup_gate_for("task_1"), gate);
  EXPECT_NE(tables.setup_gate_for("task_2"), gate);
  tables.forget_setup_gate("task_1");  // still held: kept
  EXPECT_EQ(tables.setup_gate_for("task_1"), gate);
  gate.reset();
  tables.forget_setup_gate("task_1");
  tables.forget_setup_gate("task_2");
  EXPECT_EQ(tables.sizes().setup_gates, 0u);
}

}  // namespace
}  // namespace varrowick

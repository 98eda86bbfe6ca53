#include "core/beneath.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/manifest.hpp"
#include "core/parallel_transfer/chunk_committer.hpp"
#include "tests/support/fd_limit.hpp"
#include "tests/support/temp_dir.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;

class BeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "a" / "b");
    fs::create_directories(outside_);
    std::ofstream(root_ / "a" / "file") << "plain";
    fs::create_symlink(outside_, root_ / "a" / "link");
    fs::create_symlink(outside_, root_ / "top");
    fs::create_symlink(dir_ / "nowhere", root_ / "a" / "dangling");
  }

  test::TempDir dir_;
  fs::path root_ = dir_ / "received";
  fs::path outside_ = dir_ / "outside";
};

// Every component below the root is made or opened without following a
// link; a link or a file on the way refuses the path and nothing is made
// where it points.
TEST_F(BeneathTest, ComponentsBelowTheRootAreNeverFollowedThroughALink) {
  struct Case {
    fs::path dir;
    bool create;
    std::string refusal;  // empty: opened
  };
  const Case cases[] = {
      {root_, false, ""},
      {root_ / "a" / "b", false, ""},
      {root_ / "a" / "b" / "new" / "deeper", true, ""},
      {root_ / "a" / "." / "b", false, ""},
      {root_ / "top" / "x", true, "\"top\" is a symbolic link"},
      {root_ / "a" / "link", false, "\"a/link\" is a symbolic link"},
      {root_ / "a" / "link" / "x" / "y", true, "\"a/link\" is a symbolic link"},
      {root_ / "a" / "dangling" / "x", true, "\"a/dangling\" is a symbolic link"},
      {root_ / "a" / "file" / "x", true, "\"a/file\" is not a directory"},
      {root_ / ".." / "outside", true, "does not hold it"},
      {dir_ / "elsewhere", true, "does not hold it"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir.string());
    auto opened = storage::open_dir_beneath(root_, c.dir, c.create);
    if (c.refusal.empty()) {
      ASSERT_TRUE(opened) << opened.error().display();
      struct stat st {};
      ASSERT_EQ(::fstat(opened->get(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(c.dir)));
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ErrorKind::FileWriteFailed);
    EXPECT_THAT(opened.error().display(), ::testing::HasSubstr(c.refusal));
  }
  EXPECT_TRUE(fs::is_empty(outside_));
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere"));

  // A root that is itself a link is the user's choice and is followed.
  fs::create_symlink(root_, dir_ / "chosen");
  EXPECT_TRUE(storage::open_dir_beneath(dir_ / "chosen", dir_ / "chosen" / "a" / "b", false));
  // What is missing without making, or cannot be opened, is an I/O error
  // with its cause.
  auto missing = storage::open_dir_beneath(root_, root_ / "a" / "gone", false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().source(), std::error_code(ENOENT, std::system_category()));
  {
    test::SpareDescriptors none(0);
    ASSERT_TRUE(none.ok());
    auto starved = storage::open_dir_beneath(root_, root_ / "a" / "b", false);
    ASSERT_FALSE(starved);
    EXPECT_EQ(starved.error().source(), std::error_code(EMFILE, std::system_category()));
  }
}

TEST_F(BeneathTest, RemovalReachesOnlyFilesBeneathTheRoot) {
  std::ofstream(outside_ / "kept") << "theirs";
  std::ofstream(root_ / "a" / "b" / "mine") << "ours";
  auto removed = storage::remove_beneath(root_, root_ / "a" / "b" / "mine");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  auto again = storage::remove_beneath(root_, root_ / "a" / "b" / "mine");
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  auto through = storage::remove_beneath(root_, root_ / "a" / "link" / "kept");
  ASSERT_FALSE(through);
  EXPECT_THAT(through.error().display(), ::testing::HasSubstr("is a symbolic link"));
  EXPECT_EQ(test::read_file(outside_ / "kept"), "theirs");
}

// A received file's directory replaced by a link after its receive began:
// the committer's next open of the partial file is refused, and nothing is
// made where the link points.
TEST_F(BeneathTest, APartialFileIsNeverOpenedThroughALinkPutInItsWay) {
  const fs::path partial = root_ / "a" / "b" / "x.bin.downloading";
  auto made = ChunkManifest::create(root_ / "a" / "b" / "x.bin.downloading.manifest", "task_x", "x.bin", 8, 4, 1);
  ASSERT_TRUE(made);
  auto manifest = std::make_shared<const ChunkManifest>(std::move(*made));
  auto commits = std::make_shared<parallel_transfer::ChunkCommitter>(
      manifest, partial, parallel_transfer::ChunkCommitter::Syncs{}, -1, root_);
  ASSERT_TRUE(commits->ensure_partial_file());
  EXPECT_TRUE(fs::is_regular_file(partial));

  fs::rename(root_ / "a" / "b", root_ / "a" / "b.moved");
  fs::create_symlink(outside_, root_ / "a" / "b");
  auto refused = commits->ensure_partial_file();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::FileWriteFailed);
  EXPECT_THAT(refused.error().display(), ::testing::HasSubstr("\"a/b\" is a symbolic link"));
  EXPECT_TRUE(fs::is_empty(outside_));
  EXPECT_EQ(test::listing(root_ / "a" / "b.moved"),
            (std::vector<std::string>{"x.bin.downloading", "x.bin.downloading.manifest"}));
}

}  // namespace
}  // namespace varrowick

// The receive set-up's decisions, taken from the plan alone: where a task's
// files lie and under which names, how a folder child starts, which listed
// manifest a single file resumes or drops, and how the manifest at a task's
// name is used. What the set-up then does on disk: receive_test.cpp,
// receive_folder_test.cpp and receive_integrity_test.cpp.

#include "service/receive/setup_plan.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/parallel_transfer/records.hpp"
#include "core/storage.hpp"
#include "service/receive/task.hpp"

namespace varrowick {
namespace {

namespace fs = std::filesystem;
using api::ListedManifestVerdict;
using api::ManifestAtName;
using api::ManifestUse;
using api::RecvSetupFacts;
using api::RecvSetupPlan;
using Start = RecvSetupPlan::Start;

RecvSetupFacts single_file(std::string name, std::uint64_t size = 100) {
  RecvSetupFacts facts;
  facts.task_id = "task_1";
  facts.file_name = std::move(name);
  facts.size = size;
  facts.landing_dir = "/recv";
  return facts;
}

RecvSetupFacts folder_child(std::string path, bool settled = false, bool root_resumed = false, bool ended = false) {
  RecvSetupFacts facts;
  facts.task_id = "task_c";
  facts.file_name = std::move(path);
  facts.size = 100;
  facts.folder_root = fs::path("/recv/Photos (1)");
  facts.child_settled = settled;
  facts.root_resumed = root_resumed;
  facts.ended_context = ended;
  return facts;
}

RecvSetupPlan plan_of(const RecvSetupFacts& facts) {
  auto plan = api::plan_recv_setup(facts);
  EXPECT_TRUE(plan) << facts.file_name << ": " << plan.error().display();
  return plan ? *plan : RecvSetupPlan{};
}

TEST(RecvSetupPlan, PlacesASingleFileUnderTheNameItWants) {
  struct Case {
    std::string offered;
    std::string wanted;
    std::string own_manifest;
  };
  const Case cases[] = {
      {"report.pdf", "report.pdf", "report.pdf.downloading.manifest"},
      {"docs/report.pdf", "report.pdf", "report.pdf.downloading.manifest"},
      // Never another receive's partial file or manifest.
      {"x.downloading", "x.downloading_", "x.downloading_.downloading.manifest"},
      {"x.downloading.manifest", "x.downloading.manifest_", "x.downloading.manifest_.downloading.manifest"},
  };
  for (const Case& c : cases) {
    const RecvSetupPlan plan = plan_of(single_file(c.offered));
    EXPECT_FALSE(plan.folder_child()) << c.offered;
    EXPECT_EQ(plan.root, fs::path("/recv")) << c.offered;
    EXPECT_EQ(plan.dir, fs::path("/recv")) << c.offered;
    EXPECT_EQ(plan.wanted_name, c.wanted) << c.offered;
    EXPECT_EQ(plan.own_manifest, c.own_manifest) << c.offered;
    EXPECT_EQ(plan.start, Start::LookFirst) << c.offered;
  }
}

TEST(RecvSetupPlan, NamesAFolderChildInsideItsRootAndChoosesHowItStarts) {
  const RecvSetupPlan plan = plan_of(folder_child("docs/a.txt"));
  ASSERT_TRUE(plan.folder_child());
  // The root is one of the components opened without following a link.
  EXPECT_EQ(plan.root, fs::path("/recv"));
  EXPECT_EQ(plan.dir, fs::path("/recv/Photos (1)/docs"));
  EXPECT_EQ(plan.names->saved_name, "a.txt");
  EXPECT_EQ(plan.names->final_path, fs::path("/recv/Photos (1)/docs/a.txt"));
  EXPECT_EQ(plan.names->partial_path, fs::path("/recv/Photos (1)/docs/a.txt.downloading"));
  EXPECT_EQ(plan.names->manifest_path, fs::path("/recv/Photos (1)/docs/a.txt.downloading.manifest"));
  // "f.downloading" beside "f": its files are never its sibling's partial file.
  const RecvSetupPlan sibling = plan_of(folder_child("docs/a.txt.downloading"));
  EXPECT_EQ(sibling.names->final_path, fs::path("/recv/Photos (1)/docs/a.txt.downloading_"));
  EXPECT_NE(sibling.names->final_path, plan.names->partial_path);

  struct Case {
    bool settled;
    bool root_resumed;
    bool ended;
    Start start;
  };
  const Case cases[] = {
      {false, false, false, Start::MakeExclusively},  // new to a root its folder's acceptance made
      {false, false, true, Start::LookFirst},         // an ended receive of it may have left files
      {false, true, false, Start::TakeBackFinished},  // its folder went on in an earlier root
      {false, true, true, Start::TakeBackFinished},
      // Settled and sent again (its last ack lost on the way): its file,
      // when in place, is taken back as received.
      {true, false, false, Start::TakeBackFinished},
      {true, true, false, Start::TakeBackFinished},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_of(folder_child("a.txt", c.settled, c.root_resumed, c.ended)).start, c.start)
        << c.settled << c.root_resumed << c.ended;
  }
}

TEST(RecvSetupPlan, RefusesWhatTheNameRulesOfTheVolumeRefuse) {
  struct Case {
    RecvSetupFacts facts;
    storage::NameRules rules;
    bool refused;
  };
  const Case cases[] = {
      {single_file("a\\b.txt"), storage::NameRules::Posix, false},
      {single_file("a\\b.txt"), storage::NameRules::Windows, true},
      {folder_child("dir\\a.txt"), storage::NameRules::Windows, true},
      {folder_child("../a.txt"), storage::NameRules::Posix, true},
      {single_file("../a.txt"), storage::NameRules::Posix, true},
  };
  for (Case c : cases) {
    c.facts.rules = c.rules;
    EXPECT_EQ(!api::plan_recv_setup(c.facts), c.refused) << c.facts.file_name;
  }
}

TEST(RecvSetupPlan, NewManifestGeometry) {
  EXPECT_FALSE(api::is_sane_chunk_size(0));
  EXPECT_FALSE(api::is_sane_chunk_size(RECV_MIN_CHUNK_SIZE - 1));
  EXPECT_TRUE(api::is_sane_chunk_size(RECV_MIN_CHUNK_SIZE));
  EXPECT_TRUE(api::is_sane_chunk_size(RECV_MAX_CHUNK_SIZE));
  EXPECT_FALSE(api::is_sane_chunk_size(RECV_MAX_CHUNK_SIZE + 1));

  constexpr std::uint64_t MAX = WorkerAssignment::MAX_CHUNKS;
  struct Case {
    std::uint64_t size;
    std::uint64_t workers;
    std::uint64_t chunk_size;
    std::uint64_t chunks;
    std::uint32_t num_workers;
    bool fits;
  };
  const Case cases[] = {
      {0, 4, 1 << 20, 1, 1, true},  // an empty file has one chunk
      {10 << 20, 8, 4 << 20, 3, 3, true},
      {12 << 20, 2, 4 << 20, 3, 2, true},
      {100, 0, 10, 10, 1, true},  // at least one worker
      {2 * MAX, 2, 1, 2 * MAX, 2, true},
      {2 * MAX + 1, 2, 1, 2 * MAX + 1, 2, false},  // one worker would be given MAX + 1
  };
  for (const Case& c : cases) {
    RecvSetupFacts facts = single_file("f", c.size);
    facts.workers = c.workers;
    facts.chunk_size = c.chunk_size;
    const RecvSetupPlan plan = plan_of(facts);
    EXPECT_EQ(plan.chunks, c.chunks) << c.size;
    EXPECT_EQ(plan.num_workers, c.num_workers) << c.size;
    EXPECT_EQ(static_cast<bool>(plan.fits()), c.fits) << c.size;
  }
}

ChunkManifest::Opened<ManifestHeader> header(std::string task_id, std::uint64_t size, std::string file_name) {
  ManifestHeader h;
  h.task_id = std::move(task_id);
  h.file_size = size;
  h.file_name = std::move(file_name);
  return h;
}

ChunkManifest::Opened<ManifestHeader> unread(bool damaged) {
  return tl::unexpected(ChunkManifest::OpenFailure{VarrowickError(error::FileWriteFailed{"bad manifest"}), damaged});
}

TEST(RecvSetupPlan, ASingleFileResumesOnlyItsOwnManifestOfItsSize) {
  const RecvSetupPlan plan = plan_of(single_file("report.pdf"));
  const std::string long_name = std::string(250, 'n') + ".pdf";
  const std::string long_partial = storage::partial_name_for(long_name);
  using Kind = ListedManifestVerdict::Kind;
  struct Case {
    std::string listed;
    ChunkManifest::Opened<ManifestHeader> header;
    bool live;
    Kind kind;
    std::string partial;
    std::string saved;
  };
  const Case cases[] = {
      {"report.pdf.downloading.manifest", header("task_1", 100, "report.pdf"), false, Kind::Resume,
       "report.pdf.downloading", "report.pdf"},
      // An earlier attempt had to number its name: it goes on under it.
      {"report (1).pdf.downloading.manifest", header("task_1", 100, "report (1).pdf"), false, Kind::Resume,
       "report (1).pdf.downloading", "report (1).pdf"},
      // A long name's partial file is a shortened one; the header keeps the name whole.
      {long_partial + ".manifest", header("task_1", 100, long_name), false, Kind::Resume, long_partial, long_name},
      // A header whose name is not the partial file's: the partial file names it.
      {"other.pdf.downloading.manifest", header("task_1", 100, "report.pdf"), false, Kind::Resume,
       "other.pdf.downloading", "other.pdf"},
      {"report.pdf.downloading.manifest", header("task_1", 99, "report.pdf"), false, Kind::DropOtherSize,
       "report.pdf.downloading", ""},
      {"report.pdf.downloading.manifest", header("task_2", 100, "report.pdf"), false, Kind::Skip, "", ""},
      {"report.pdf.downloading.manifest", unread(true), false, Kind::DropDamaged, "report.pdf.downloading", ""},
      // A running receive's manifest is never taken for a damaged one.
      {"report.pdf.downloading.manifest", unread(true), true, Kind::Skip, "", ""},
      {"notes.txt.downloading.manifest", unread(true), false, Kind::Skip, "", ""},
      // One that cannot be read may be this task's: nothing is dropped.
      {"report.pdf.downloading.manifest", unread(false), false, Kind::Fail, "report.pdf.downloading", ""},
      {"notes.txt.downloading.manifest", unread(false), false, Kind::Skip, "", ""},
  };
  for (const Case& c : cases) {
    const ListedManifestVerdict verdict = api::judge_listed_manifest(plan, c.listed, c.header, c.live);
    EXPECT_EQ(verdict.kind, c.kind) << c.listed;
    EXPECT_EQ(verdict.partial_name, c.partial) << c.listed;
    EXPECT_EQ(verdict.saved_name, c.saved) << c.listed;
  }
}

TEST(RecvSetupPlan, TheManifestAtATasksNameResumesItOrIsReplaced) {
  const RecvSetupPlan child = plan_of(folder_child("a.txt"));
  EXPECT_EQ(api::manifest_at_name(child, *header("task_c", 100, "a.txt")), ManifestAtName::Own);
  EXPECT_EQ(api::manifest_at_name(child, *header("task_c", 99, "a.txt")), ManifestAtName::OwnOtherSize);
  EXPECT_EQ(api::manifest_at_name(child, *header("task_x", 100, "a.txt")), ManifestAtName::Foreign);

  const RecvSetupPlan single = plan_of(single_file("report.pdf"));
  using Kind = ManifestUse::Kind;
  struct Case {
    const char* what;
    const RecvSetupPlan& plan;
    ManifestAtName found;
    bool resumed;
    bool finished_before;
    Kind kind;
    bool claim;
    bool drop;
  };
  const Case cases[] = {
      {"child, nothing there", child, ManifestAtName::Absent, false, false, Kind::StartOver, true, false},
      {"child, its own", child, ManifestAtName::Own, false, false, Kind::Resume, false, false},
      {"child, own of another size", child, ManifestAtName::OwnOtherSize, false, false, Kind::StartOver, true, true},
      {"child, damaged", child, ManifestAtName::Damaged, false, false, Kind::StartOver, true, true},
      // Another task's partial file is never dropped: the claim then refuses it.
      {"child, another task's", child, ManifestAtName::Foreign, false, false, Kind::StartOver, true, false},
      {"child, unreadable", child, ManifestAtName::Unreadable, false, false, Kind::Fail, false, false},
      // Its finished file is its partial file now.
      {"child, taken back", child, ManifestAtName::Absent, false, true, Kind::StartOver, false, false},
      // A new single file claimed its partial file with its name.
      {"single, new", single, ManifestAtName::Absent, false, false, Kind::StartOver, false, false},
      {"single, resumed", single, ManifestAtName::Own, true, false, Kind::Resume, false, false},
      {"single, resumed, damaged", single, ManifestAtName::Damaged, true, false, Kind::StartOver, true, true},
      {"single, resumed, gone", single, ManifestAtName::Absent, true, false, Kind::StartOver, true, false},
      {"single, unreadable", single, ManifestAtName::Unreadable, true, false, Kind::Fail, false, false},
  };
  for (const Case& c : cases) {
    const ManifestUse use = api::use_of_manifest(c.plan, c.found, c.resumed, c.finished_before);
    EXPECT_EQ(use.kind, c.kind) << c.what;
    EXPECT_EQ(use.claim_partial, c.claim) << c.what;
    EXPECT_EQ(use.drop_partial, c.drop) << c.what;
  }
}

}  // namespace
}  // namespace varrowick

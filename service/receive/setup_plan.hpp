#pragma once
// The decisions of a receive task's set-up, made without touching the disk
// or the database. `plan_recv_setup` takes what is known of the offer, the
// volume and the BeginFile and says where the task's files lie, under which
// names (a folder child's) or which wanted name (a single file's), how its
// set-up starts and the geometry of a new manifest; the verdicts below
// judge each fact the set-up meets on disk as it meets it: a manifest listed
// beside a single file's name, and the manifest at the task's own name. The
// blocking set-up (service/receive/setup.cpp) gathers the facts, asks these
// functions and carries out their answers, so it looks at no more of the
// disk than its decisions need (a folder child new to its root looks at
// nothing before it makes its files).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/manifest.hpp"
#include "core/storage.hpp"
#include "service/receive/disk_names.hpp"

namespace varrowick::api {

// What the set-up knows before it looks at the disk.
struct RecvSetupFacts {
  std::string task_id;
  std::string file_name;  // as offered; a folder child's path inside its folder
  std::uint64_t size = 0;
  // A folder child: its folder's root on disk, and what the folder knows of it.
  std::optional<std::filesystem::path> folder_root;
  bool child_settled = false;  // the folder holds the child's outcome
  bool root_resumed = false;   // the folder went on in the root an earlier acceptance made
  bool ended_context = false;  // the live map holds an ended receive of the task
  // A single file: the "save as" directory chosen for it, else the receive directory.
  std::filesystem::path landing_dir;
  storage::NameRules rules = storage::NameRules::Posix;  // of the volume the files land on
  std::uint64_t workers = 1;                             // the BeginFile's number, else this device's setting
  std::uint64_t chunk_size = 1;  // the BeginFile's when `is_sane_chunk_size`, else this device's setting
};

// Whether a BeginFile's chunk size is taken for a new manifest.
[[nodiscard]] bool is_sane_chunk_size(std::uint64_t chunk_size);

struct RecvSetupPlan {
  enum class Start : std::uint8_t {
    // Looks at what lies at its names first: a single file, a child seen
    // before (a retry, or one whose earlier receive ended).
    LookFirst,
    // A child of a folder that went on in an earlier root, or one sent
    // again after it settled: a finished file of its own there is taken
    // back as received (the sender then has nothing to send).
    TakeBackFinished,
    // A child new to a root its folder's own acceptance made: nothing of it
    // can be there, so its files are made exclusively without a look first.
    MakeExclusively,
  };

  std::string task_id;
  std::uint64_t size = 0;
  // Every file of the task lies in `dir`, opened from `root` one component
  // at a time without following a link (a folder's root is one of them).
  std::filesystem::path root;
  std::filesystem::path dir;
  Start start = Start::LookFirst;
  // A folder child's names. A single file's come from the manifest it
  // resumes (`judge_listed_manifest`) or from the name it claims,
  // `wanted_name` or a numbered one.
  std::optional<RecvFileNames> names;
  std::string wanted_name;
  std::string own_manifest;  // a single file: the manifest name of `wanted_name`
  // A new manifest's geometry.
  std::uint64_t chunk_size = 1;
  std::uint64_t chunks = 1;
  std::uint32_t num_workers = 1;

  [[nodiscard]] bool folder_child() const { return names.has_value(); }
  // `error::FileWriteFailed` when a new manifest of this geometry would give
  // some worker more chunks than an assignment carries: such a file could
  // never arrive, and its manifest is not made.
  [[nodiscard]] Result<void> fits() const;
};

// The plan; the name rules' refusal of the offered name (a folder child's
// path, a single file's name) when they refuse it.
[[nodiscard]] Result<RecvSetupPlan> plan_recv_setup(const RecvSetupFacts& facts);

// What a single file's set-up does with one manifest listed in its
// directory (`is_manifest_name`), as read by `ChunkManifest::inspect`.
struct ListedManifestVerdict {
  enum class Kind : std::uint8_t {
    Skip,           // another receive's, or one that says nothing of this task
    Resume,         // this task's, of the offered size: the set-up goes on with it
    DropDamaged,    // its own name's, damaged and of no running receive: dropped with its partial file
    DropOtherSize,  // this task's, of another size (another offer of the task id): dropped with its partial file
    Fail,           // its own name's, unreadable: it may be this task's, so the attempt fails and both stay
  };
  Kind kind = Kind::Skip;
  std::string partial_name;  // Resume, Drop*: the partial file beside it
  std::string saved_name;    // Resume
};
// `live`: the manifest of a receive running now, which a set-up never takes
// for a damaged one of its own.
[[nodiscard]] ListedManifestVerdict judge_listed_manifest(const RecvSetupPlan& plan, std::string_view name,
                                                          const ChunkManifest::Opened<ManifestHeader>& header,
                                                          bool live);

// What lies at the task's manifest name when its set-up looks there.
enum class ManifestAtName : std::uint8_t {
  Absent,
  Unreadable,    // an errno while opening or reading it: it proves nothing
  Damaged,       // read whole and found malformed
  Own,           // this task's, of the offered size
  OwnOtherSize,  // this task's, of another size
  Foreign,       // another task's
};
[[nodiscard]] ManifestAtName manifest_at_name(const RecvSetupPlan& plan, const ManifestHeader& header);

// How the set-up goes on from the manifest at its name.
struct ManifestUse {
  enum class Kind : std::uint8_t {
    Fail,       // the files stay for the next attempt
    Resume,     // the manifest serves: the chunks the partial file holds are kept
    StartOver,  // a new manifest is made
  };
  Kind kind = Kind::StartOver;
  // StartOver: the partial file is claimed here, exclusively (a folder
  // child, or a single file whose resume failed: a new single file's was
  // claimed with its name), after dropping the one its own manifest (of
  // another size, or damaged) was made for.
  bool claim_partial = false;
  bool drop_partial = false;
};
// `resumed`: a single file that found its manifest in the listing;
// `finished_before`: a folder child whose finished file was taken back as
// its partial file.
[[nodiscard]] ManifestUse use_of_manifest(const RecvSetupPlan& plan, ManifestAtName found, bool resumed,
                                          bool finished_before);

}  // namespace varrowick::api

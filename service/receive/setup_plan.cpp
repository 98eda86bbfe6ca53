#include "service/receive/setup_plan.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/parallel_transfer/records.hpp"
#include "service/receive/task.hpp"

namespace varrowick::api {

bool is_sane_chunk_size(std::uint64_t chunk_size) {
  return chunk_size >= RECV_MIN_CHUNK_SIZE && chunk_size <= RECV_MAX_CHUNK_SIZE;
}

Result<void> RecvSetupPlan::fits() const {
  if (chunks / num_workers + (chunks % num_workers != 0) <= WorkerAssignment::MAX_CHUNKS) return {};
  return fail(error::FileWriteFailed{
      fmt::format("{} bytes in chunks of {} make {} chunks, more than {} workers can be assigned", size, chunk_size,
                  chunks, num_workers)});
}

Result<RecvSetupPlan> plan_recv_setup(const RecvSetupFacts& facts) {
  if (auto valid = storage::validate_relative_path(facts.file_name, facts.rules); !valid) {
    return tl::unexpected(std::move(valid.error()));
  }
  RecvSetupPlan plan;
  plan.task_id = facts.task_id;
  plan.size = facts.size;
  if (facts.folder_root) {
    RecvFileNames names = child_file_names(*facts.folder_root, facts.file_name);
    // The folder's root is one component of the path: a root replaced by a
    // link is refused as any directory inside it is.
    plan.root = facts.folder_root->parent_path();
    plan.dir = names.partial_path.parent_path();
    plan.names = std::move(names);
    // A child sent again once it settled (the sender lost its last ack
    // with the link, say) is taken back when its file is in place, as a
    // child of a root an earlier acceptance made is.
    if (facts.child_settled || facts.root_resumed) {
      plan.start = RecvSetupPlan::Start::TakeBackFinished;
    } else if (!facts.ended_context) {
      plan.start = RecvSetupPlan::Start::MakeExclusively;
    }
  } else {
    plan.root = facts.landing_dir;
    plan.dir = facts.landing_dir;
    plan.wanted_name = single_file_saved_name(facts.file_name);
    plan.own_manifest = own_manifest_name(facts.file_name);
  }
  plan.chunk_size = std::max<std::uint64_t>(1, facts.chunk_size);
  plan.chunks = std::max<std::uint64_t>(1, facts.size / plan.chunk_size + (facts.size % plan.chunk_size != 0));
  plan.num_workers = static_cast<std::uint32_t>(std::max<std::uint64_t>(1, std::min(plan.chunks, facts.workers)));
  return plan;
}

ListedManifestVerdict judge_listed_manifest(const RecvSetupPlan& plan, std::string_view name,
                                            const ChunkManifest::Opened<ManifestHeader>& header, bool live) {
  using Kind = ListedManifestVerdict::Kind;
  // The manifest this offer's file has under its own name: found damaged,
  // it can serve no resume (it no longer says whose it is), and the file
  // starts over under that name rather than beside it. One that cannot be
  // read proves nothing.
  if (!header && name == plan.own_manifest && !live) {
    return {header.error().damaged ? Kind::DropDamaged : Kind::Fail, partial_name_of_manifest(name), {}};
  }
  if (!header || header->task_id != plan.task_id) return {};
  std::string partial = partial_name_of_manifest(name);
  // Left by another offer of the same task id: its chunks do not fit this
  // file.
  if (header->file_size != plan.size) return {Kind::DropOtherSize, std::move(partial), {}};
  std::string saved = resumed_saved_name(header->file_name, partial);
  return {Kind::Resume, std::move(partial), std::move(saved)};
}

ManifestAtName manifest_at_name(const RecvSetupPlan& plan, const ManifestHeader& header) {
  if (header.task_id != plan.task_id) return ManifestAtName::Foreign;
  return header.file_size == plan.size ? ManifestAtName::Own : ManifestAtName::OwnOtherSize;
}

ManifestUse use_of_manifest(const RecvSetupPlan& plan, ManifestAtName found, bool resumed, bool finished_before) {
  if (found == ManifestAtName::Unreadable) return {ManifestUse::Kind::Fail};
  if (found == ManifestAtName::Own) return {ManifestUse::Kind::Resume};
  const bool claim = (plan.folder_child() || resumed) && !finished_before;
  const bool made_for_it = found == ManifestAtName::OwnOtherSize || found == ManifestAtName::Damaged;
  return {ManifestUse::Kind::StartOver, claim, claim && made_for_it};
}

}  // namespace varrowick::api

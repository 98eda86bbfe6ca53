#pragma once
// The blocking half of a receive task's set-up: it gathers what the plan
// needs (the name rules of the volume, the settings), asks the plan
// (service/receive/setup_plan.hpp), and carries the plan out on disk: the
// task's directory opened without following a link, its manifest resumed or
// made, its partial file claimed, and the receive-file context built for the
// caller to register. It runs on the blocking pool; it reads the database
// only for the transfer settings, and never the live map.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "core/async/watch.hpp"
#include "core/error.hpp"
#include "core/parallel_transfer/slot_receiver.hpp"
#include "core/transfer/progress.hpp"
#include "service/app/service_parts.hpp"
#include "service/receive/offer_lookup.hpp"
#include "service/receive/task.hpp"

namespace varrowick {

struct Transfer;

struct RecvSetup {
  std::shared_ptr<Transfer> ctx;
  TransferProgress initial;
  async::WatchReceiver<TransferProgress> progress_rx;
  bool made_new = false;                              // its manifest and partial file were made here, exclusively
  std::optional<parallel_transfer::RecvShare> share;  // the asking slot's, prepared with the files
};

// Names, manifest and context of a task whose offer is known. Blocking.
// `save_as`: the directory "save as" chose for a single file.
// `live_manifests`: the manifests of the receives running now, which a
// set-up never takes for damaged ones of its own.
//
// Every file operation is made relative to the task's directory. A failure
// to open or read (an errno) fails this attempt with its cause and leaves
// the partial file and the manifest as they are: only a manifest read whole
// and found malformed is replaced.
[[nodiscard]] Result<RecvSetup> set_up_recv_task(const ServiceParts& service, const std::string& task_id,
                                                 const FoundOffer& offer, std::optional<std::filesystem::path> save_as,
                                                 const RecvTaskRequest& request,
                                                 const std::set<std::filesystem::path>& live_manifests);

}  // namespace varrowick

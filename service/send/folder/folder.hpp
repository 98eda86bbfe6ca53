#pragma once
// Folder sends, sending side. A folder travels as one task whose children
// are its files:
//
//   offer      `send_folder_offer` stores a placeholder card and returns; a
//              task of the folder-send group walks the folder on the blocking pool, stores
//              the manifest, the intent and the full context, writes the
//              offer ("manifest_ready": false) and then the file list as the
//              system message "folder_manifest" (three attempts).
//   fan-out    on acceptance `run_folder_fanout` waits (bounded) for the
//              receiver's MANIFEST_APPLIED, sends the children over the
//              session's worker pool (at most four small files and one
//              large file at a time, each child with its own retries),
//              waits for the receiver's "folder_complete" and settles one
//              final status.
//   children   `run_folder_child`, its progress forwarders and the folder's
//              stall watchdog share a few atomics with the monitor
//              (`FolderRun`), and the live record `SendFolderLive` with the
//              folder queries.
//
// Everything here runs on the service's I/O executor; walks and database
// calls hop to the blocking pool. The tasks hold shared handles to what they
// use (database, session manager, live map, event sender, registries),
// never the service itself. Definitions: service/send/folder/offer.cpp,
// send_folder_fanout.cpp, send_folder_child.cpp, send_folder_queries.cpp.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/async/oneshot.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "service/receive/folder.hpp"

namespace varrowick {

// --- the walk ---------------------------------------------------------------------------

struct WalkedFile {
  std::string relative_path;  // "/"-separated, lossy UTF-8
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;  // 0 when unknown

  friend bool operator==(const WalkedFile&, const WalkedFile&) = default;
};

struct FolderWalk {
  std::vector<WalkedFile> files;        // in listing order, depth first
  std::uint64_t total = 0;              // sum of the sizes
  std::vector<std::string> empty_dirs;  // innermost first; never the root
  // (device, inode) of every directory entered, so that a link back into
  // one of them is skipped instead of walked again.
  std::set<std::pair<std::uint64_t, std::uint64_t>> entered;
};

// Walks the whole folder (blocking). Links are followed: a link to a file is
// that file, a link to a directory is walked unless it leads back into a
// directory already entered. Sockets, devices and dangling links are skipped.
[[nodiscard]] Result<FolderWalk> walk_folder(const std::filesystem::path& root);

// "folder_name": the last component when it is UTF-8, else "folder".
[[nodiscard]] std::string folder_display_name(const std::filesystem::path& folder);

// One child file of the offer, with the task id it travels under.
struct FolderFileEntry {
  std::string task_id;
  std::string relative_path;
  std::uint64_t size = 0;
  std::uint64_t mtime_ms = 0;
};
// A fresh "task_" id per file, in walk order.
[[nodiscard]] std::vector<FolderFileEntry> assign_child_task_ids(const std::vector<WalkedFile>& files);

// {"files": [{"task_id", "path", "size"}...], "empty_dirs": [...]}, as stored
// and as sent (the message id is added for the wire).
[[nodiscard]] json::Value folder_manifest_json(const std::vector<FolderFileEntry>& entries,
                                               const std::vector<std::string>& empty_dirs);

// The three payloads of a folder card: the placeholder the command stores,
// the offer stored after the walk, and the offer written to the peer.
enum class FolderPayloadForm { Placeholder, Stored, Wire };
struct FolderOfferFacts {
  std::string folder_name;
  std::string task_id;
  std::string source_path;  // lossy UTF-8
  std::uint64_t total = 0;
  std::uint64_t file_count = 0;
  std::uint64_t empty_dir_count = 0;
};
[[nodiscard]] json::Value folder_offer_payload(FolderPayloadForm form, const FolderOfferFacts& facts);

// --- the manifest message ---------------------------------------------------------------

// Waits before attempts 1, 2 and 3 of "folder_manifest".
inline constexpr std::array<std::chrono::milliseconds, 3> MANIFEST_RETRY_WAITS{
    std::chrono::milliseconds(0), std::chrono::milliseconds(2000), std::chrono::milliseconds(5000)};

class SessionManager;

// One attempt's send, and the wait between attempts (tests fake both).
using ManifestSendFn = std::function<boost::asio::awaitable<Result<void>>(json::Value manifest)>;
using RetrySleepFn = std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)>;

// Up to three attempts with the waits above; success or the last error. The
// tag only goes into the log. No token is consulted.
[[nodiscard]] boost::asio::awaitable<Result<void>> send_folder_manifest_with_retry(
    std::shared_ptr<SessionManager> manager, std::string session_id, std::string task_id, std::string tag,
    json::Value manifest);
[[nodiscard]] boost::asio::awaitable<Result<void>> send_manifest_attempts(ManifestSendFn send, RetrySleepFn sleep,
                                                                          std::string task_id, std::string tag,
                                                                          json::Value manifest);

// --- the manifest acknowledgement registry -----------------------------------------------

// Holds MANIFEST_APPLIED marks that came while nobody waited, and the
// waiting folder monitors. A plain mutex held for one map operation; safe
// from any thread.
class ManifestAppliedInner {
 public:
  struct Applied {};

  // The peer applied the task's manifest: wakes the waiter, or leaves a
  // mark for a monitor that has not looked yet.
  void mark_applied(std::string_view task_id);
  // None when a mark was there (consumed); else a receiver registered under
  // the task (an older waiter is dropped, which wakes it as closed).
  [[nodiscard]] std::optional<async::OneshotReceiver<Applied>> consume_or_wait(std::string_view task_id);
  void drop_waiter(std::string_view task_id);
  // Removes a mark that arrived after the monitor stopped waiting.
  void forget(std::string_view task_id);
  [[nodiscard]] bool has_mark(std::string_view task_id) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> applied_;                                 // guarded by mutex_
  std::unordered_map<std::string, async::OneshotSender<Applied>> waiters_;  // guarded by mutex_
};

// --- waits of one folder send ------------------------------------------------------------

// The product's waits; tests shorten them.
struct FolderSendLimits {
  std::chrono::milliseconds manifest_wait{15'000};
  std::chrono::milliseconds completion_wait{120'000};
  std::uint64_t stall_soft_ms = 60'000;
  std::uint64_t stall_hard_ms = 120'000;
  // Back-off after a child's failed attempt n is base * 2^(n-1).
  std::chrono::milliseconds child_retry_base{1000};
  // One stall check per tick: a quarter of the soft limit, at least 50 ms.
  [[nodiscard]] std::chrono::milliseconds stall_tick() const {
    return std::chrono::milliseconds(std::max<std::uint64_t>(stall_soft_ms / 4, 50));
  }
};

// A child of at least this size takes the single large-file permit.
inline constexpr std::uint64_t FOLDER_LARGE_CHILD_BYTES = 50ULL * 1024 * 1024;
inline constexpr std::size_t FOLDER_SMALL_PERMITS = 4;
inline constexpr std::size_t FOLDER_LARGE_PERMITS = 1;

// The folder queries answer with FolderTransferStats and WorkerSnapshot
// (service/receive/folder.hpp).

}  // namespace varrowick

#pragma once
// FileDialogs for tests: every dialog takes the next answer the test queued
// and records what it was asked. An answer is a JSON value: null (cancelled),
// a path, or a list of paths. An empty queue answers "cancelled".
// Thread-safe: a test may queue from any thread.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "desktop/platform/file_dialogs.hpp"

namespace varrowick::desktop::platform {

class QueuedFileDialogs final : public FileDialogs {
 public:
  void push(json::Value answer);
  std::optional<std::vector<std::string>> open(const OpenDialogOptions& options) override;
  std::optional<std::string> save(const SaveDialogOptions& options) override;

  // "open" or "save" per dialog shown, in order.
  [[nodiscard]] std::vector<std::string> asked() const;

 private:
  json::Value pop(const char* kind);

  mutable std::mutex mutex_;
  std::deque<json::Value> answers_;
  std::vector<std::string> asked_;
};

}  // namespace varrowick::desktop::platform

#pragma once
// FileDialogs for tests: every dialog takes the next answer the test queued
// and records what it was asked. An answer is a JSON value: null (cancelled),
// a path, or a list of paths. An empty queue answers "cancelled", after
// waiting up to `answer_wait` for the test's answer to arrive (a test that
// writes its answer to a pipe just before it calls may race the reader).
// Thread-safe: a test may queue from any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "desktop/platform/file_dialogs.hpp"

namespace varrowick::desktop::platform {

class QueuedFileDialogs final : public FileDialogs {
 public:
  explicit QueuedFileDialogs(std::chrono::milliseconds answer_wait = std::chrono::milliseconds{0})
      : answer_wait_(answer_wait) {}

  void push(json::Value answer);
  std::optional<std::vector<std::string>> open(const OpenDialogOptions& options) override;
  std::optional<std::string> save(const SaveDialogOptions& options) override;

  // "open" or "save" per dialog shown, in order.
  [[nodiscard]] std::vector<std::string> asked() const;

 private:
  json::Value pop(const char* kind);

  const std::chrono::milliseconds answer_wait_;
  mutable std::mutex mutex_;
  std::condition_variable answered_;
  std::deque<json::Value> answers_;
  std::vector<std::string> asked_;
};

}  // namespace varrowick::desktop::platform

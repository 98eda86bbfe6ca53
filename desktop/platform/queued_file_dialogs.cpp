/*
 * Plays the user for code that opens file dialogs: `push` queues scripted answers and `open` and
 * `save` take them in order through `pop`, which also logs the kind of dialog. The queue and the
 * log share one mutex.
 */
#include "desktop/platform/queued_file_dialogs.hpp"

namespace varrowick::desktop::platform {

void QueuedFileDialogs::push(json::Value answer) {
  {
    const std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  answered_.notify_all();
}

json::Value QueuedFileDialogs::pop(const char* kind) {
  std::unique_lock lock(mutex_);
  asked_.emplace_back(kind);
  // The wait releases the mutex, so `push` can get in. With a wait of 0 ms it just tests the queue
  // once; null then reads as cancelled.
  if (!answered_.wait_for(lock, answer_wait_, [this] { return !answers_.empty(); })) return nullptr;
  json::Value answer = std::move(answers_.front());
  answers_.pop_front();
  return answer;
}

std::optional<std::vector<std::string>> QueuedFileDialogs::open(const OpenDialogOptions& options) {
  const json::Value answer = pop("open");
  std::vector<std::string> paths;
  if (answer.is_string()) {
    paths.push_back(answer.get<std::string>());
  } else if (answer.is_array()) {
    for (const json::Value& p : answer) {
      if (p.is_string()) paths.push_back(p.get<std::string>());
    }
  }
  if (paths.empty()) return std::nullopt;
  // The list is not empty here, so this can only cut it down.
  if (!options.multiple) paths.resize(1);
  return paths;
}

std::optional<std::string> QueuedFileDialogs::save(const SaveDialogOptions& /*options*/) {
  const json::Value answer = pop("save");
  if (answer.is_string()) return answer.get<std::string>();
  if (answer.is_array() && !answer.empty() && answer.front().is_string()) return answer.front().get<std::string>();
  return std::nullopt;
}

std::vector<std::string> QueuedFileDialogs::asked() const {
  const std::lock_guard lock(mutex_);
  return asked_;
}

}  // namespace varrowick::desktop::platform

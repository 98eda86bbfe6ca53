#pragma once
// The hop from another thread (the blocking pool) to the GUI thread, for
// work only the GUI thread may do, such as the system clipboard: the work is
// posted to the application object as a queued call and the caller blocks
// until it has run.
//
//   std::optional<bool> done = hop.run([&] { clipboard.set_text(text); return true; });
//
// None means the hop was closed and the work did not run. The shell closes
// the hop before it waits for the runtime's work at shutdown, when the event
// loop no longer turns: a caller waiting then, or coming later, gets none
// instead of waiting for ever (a plain blocking queued call would hang).
// On the GUI thread itself the work runs at once.
//
// `run` from any thread; `close` on the GUI thread only (where the queued
// work runs too, so work that has started always finishes first).

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace varrowick::desktop::platform {

class GuiThreadHop {
 public:
  GuiThreadHop() = default;
  GuiThreadHop(const GuiThreadHop&) = delete;
  GuiThreadHop& operator=(const GuiThreadHop&) = delete;
  ~GuiThreadHop() { close(); }

  template <class F>
  std::optional<std::invoke_result_t<F&>> run(F work) {
    using R = std::invoke_result_t<F&>;
    static_assert(!std::is_void_v<R>, "the work answers a value");
    QCoreApplication* app = QCoreApplication::instance();
    if (app == nullptr) return std::nullopt;
    if (QThread::currentThread() == app->thread()) {
      if (closed()) return std::nullopt;
      return work();
    }
    auto result = std::make_shared<std::optional<R>>();
    QMetaObject::invokeMethod(
        app,
        [shared = shared_, result, work = std::move(work)]() mutable {
          {
            std::lock_guard lock(shared->mutex);
            if (shared->closed) return;
          }
          R value = work();
          std::lock_guard lock(shared->mutex);
          result->emplace(std::move(value));
          shared->changed.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(shared_->mutex);
    ++shared_->waiting;
    shared_->changed.wait(lock, [&] { return result->has_value() || shared_->closed; });
    --shared_->waiting;
    return std::move(*result);
  }

  void close() {
    std::lock_guard lock(shared_->mutex);
    shared_->closed = true;
    shared_->changed.notify_all();
  }

  [[nodiscard]] bool closed() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->closed;
  }

  // Callers waiting for their work right now (for tests).
  [[nodiscard]] std::size_t waiting() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->waiting;
  }

 private:
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;      // guarded by mutex
    std::size_t waiting = 0;  // guarded by mutex
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

}  // namespace varrowick::desktop::platform

#pragma once
// Lease: the shared shape of the toolkit's RAII guards (a mutex guard, a
// read or write guard, a semaphore permit). It holds the primitive's state
// alive and calls `release(state)` exactly once: on destruction, on reset(),
// or when another lease is moved into it. Internal to core/async.

#include <memory>
#include <utility>

namespace varrowick::async::detail {

class Lease {
 public:
  using Release = void (*)(void* state) noexcept;

  Lease(Lease&& other) noexcept : state_(std::move(other.state_)), release_(other.release_) {}
  Lease& operator=(Lease&& other) noexcept {
    if (this != &other) {
      reset();
      state_ = std::move(other.state_);
      release_ = other.release_;
    }
    return *this;
  }
  ~Lease() { reset(); }

  // Gives the lease back early; afterwards it holds nothing.
  void reset() noexcept {
    if (auto state = std::move(state_)) release_(state.get());
  }

  [[nodiscard]] bool held() const noexcept { return state_ != nullptr; }

 protected:
  Lease(std::shared_ptr<void> state, Release release) noexcept : state_(std::move(state)), release_(release) {}

 private:
  std::shared_ptr<void> state_;
  Release release_ = nullptr;
};

}  // namespace varrowick::async::detail

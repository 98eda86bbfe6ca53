#pragma once
// Opening a local file with its default application and showing it in the
// file manager, for the file commands. The program uses the desktop's own
// handlers (`DesktopFileOpener`); tests use `RecordingFileOpener`.
//
// Linux: opening is QDesktopServices::openUrl on a file:// address (the
// desktop's handler, xdg-open on most desktops), never a shell; revealing
// asks the file manager over the session bus
// (org.freedesktop.FileManager1.ShowItems) and, when no file manager
// answers, opens the enclosing folder instead.
//
// Failures are texts the page shows as they stand, naming the program that
// was asked: "error spawning command(s) 'xdg-open'". Callable from any
// thread; a reveal may block for the bus call (bounded by REVEAL_TIMEOUT).

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace varrowick::desktop::platform {

class FileOpener {
 public:
  virtual ~FileOpener() = default;
  // `path` is absolute.
  [[nodiscard]] virtual tl::expected<void, std::string> open(const std::filesystem::path& path) = 0;
  // Shows the item selected in its folder.
  [[nodiscard]] virtual tl::expected<void, std::string> reveal(const std::filesystem::path& path) = 0;
};

// The opener's program, as the error texts name it.
inline constexpr std::string_view SYSTEM_OPENER = "xdg-open";
inline constexpr std::chrono::milliseconds REVEAL_TIMEOUT{3000};

// Held around every QDesktopServices call: the platform's handler fills in
// its launcher lazily and is no safer than that across threads.
[[nodiscard]] std::mutex& desktop_services_mutex();

// "error spawning command(s) 'xdg-open'".
[[nodiscard]] std::string opener_failure_text();

class DesktopFileOpener final : public FileOpener {
 public:
  tl::expected<void, std::string> open(const std::filesystem::path& path) override;
  tl::expected<void, std::string> reveal(const std::filesystem::path& path) override;
};

// Remembers every call ("open <path>", "reveal <path>") and answers from
// `failure` (empty: success). Thread-safe.
class RecordingFileOpener final : public FileOpener {
 public:
  tl::expected<void, std::string> open(const std::filesystem::path& path) override;
  tl::expected<void, std::string> reveal(const std::filesystem::path& path) override;

  [[nodiscard]] std::vector<std::string> calls() const;
  void clear();
  void fail_with(std::string failure);

 private:
  tl::expected<void, std::string> record(std::string call);

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::string failure_;
};

}  // namespace varrowick::desktop::platform
